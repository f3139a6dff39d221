// Transcript of a one-click run over the running link: a step with a 100 s fade goes out as a
// temporary fade time (DTR0, SET FADE TIME twice) with the level, in two pieces 90 ticks apart;
// a manual level to the light stops the run (the light's own fade time is written back) and
// later ticks send nothing.
#include <unistd.h>

#include "board/board.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_control.h"
#include "quickRun/quickRun_quatt.h"
#include "transcript.h"

namespace {

const char* kBuses = R"({"buses":[{"channel":0,"gear":[{"short":2,"type":6,"level":0}]}]})";

class QuickRunLink : public transcript::LinkFixture {
protected:
    void SetUp() override {
        root_.mkdir("/DALI");
        board_common_infor.boardBusType = 1;
        start_sim(1500000, kBuses);
        uart2_dali_init();
        public_bus_device_init();
        device_sql_init();
        dev_paramer_db_init();
        device_infor_class d{};
        d.dt = 1;
        d.mDevType = DEV_TYPE_DIMMER;
        d.mCode = device_mcode_by_type(DEV_TYPE_DIMMER);
        d.mDevAddr = 2;
        insert_bus_device_public(d, device_parame_t{}, device_data_class{}, 2);
        quickRun_gloable_init();
        usleep(100000);
        sim().clear_transcript();
    }
    void TearDown() override {
        quickRunInit();
        LinkFixture::TearDown();
    }
    // Runs n ticks, then waits until the MCU has acknowledged `frames` more frames.
    void ticks(int n, size_t frames) {
        for (int i = 0; i < n; ++i) quickRunRoute();
        acked_ += frames;
        ASSERT_TRUE(wait_lines(">> ", acked_, 3000)) << "frames sent: " << sim().count(">> ");
        ASSERT_TRUE(wait_lines("<< ", acked_, 3000));
    }
    size_t acked_ = 0;
};

TEST_F(QuickRunLink, LongFadeInPiecesThenAManualLevelStopsTheRun) {
    run_obj_property_t half{500, 0, "", 22, nullptr};
    cycleData_t step1{0, 100, 5, &half, nullptr};
    quick_run_obj_t light{{DEV_TYPE_DIMMER, 0, 2}, nullptr};
    quick_run_t run{};
    run.id = 1;
    snprintf(run.name, sizeof run.name, "dawn");
    snprintf(run.mode, sizeof run.mode, "single");
    run.status = 1;
    run.number = 1;
    run.quick_run_obj = &light;
    run.cycleData = &step1;
    ASSERT_EQ(insertQuickRun(run, 1), 0);

    step("tick 1: fade time code 15 (90 s), then the level 50 %");
    ticks(1, 2);
    step("ticks 2-90 send nothing; tick 91: fade time code 9 (the last 10 s), the level again");
    ticks(89, 0);
    ticks(1, 2);
    step("a manual level stops the run: the gear's own fade time back, then the level");
    uint8_t full[DEVICE_CONTROL_DATA_SIZE] = {};
    full[1] = 0x03;
    full[2] = 0xE8;
    device_infor_class d{};
    d.mDevType = DEV_TYPE_DIMMER;
    d.mDevAddr = 2;
    d.mCode = device_mcode_by_type(DEV_TYPE_DIMMER);
    device_frame_deal(d, full, 1u << BIT_DPID_DIMMER, CONTRL_CMD_APP, CONTRL_BY_OBJCT_IDLE);
    acked_ += 3;
    ASSERT_TRUE(wait_lines("<< ", acked_, 3000)) << "frames sent: " << sim().count(">> ");
    step("twenty more ticks send nothing: the next frame is that of a manual off");
    for (int i = 0; i < 20; ++i) quickRunRoute();
    uint8_t off[DEVICE_CONTROL_DATA_SIZE] = {};
    device_frame_deal(d, off, 1u << BIT_DPID_ONOFF, CONTRL_CMD_APP, CONTRL_BY_OBJCT_IDLE);
    acked_ += 1;
    ASSERT_TRUE(wait_lines("<< ", acked_, 3000)) << "frames sent: " << sim().count(">> ");
    transcript::expect_golden(transcript::exchange(sim()));
}

}  // namespace
