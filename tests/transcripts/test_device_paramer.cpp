// Transcript of the parameter read of a DALI-2 motion sensor from the bus (one instance query
// per step, each answer stored before the next query) and of the input-device configuration
// after a search: the sensor unknown to the sensor model gets its events enabled with filter 31,
// the panel all its instances enabled with event scheme 2 and filter 127.
#include <unistd.h>

#include <cstring>
#include <string>

#include "board/board.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_paramer.h"
#include "device/device_poll.h"
#include "transcript.h"

namespace {

const char* kBuses = R"({"buses":[{"channel":0,"inputs":[{"short":5,"instances":[3]},{"short":6,"instances":[1,1,1,1]}]}]})";

class ParamerRead : public transcript::LinkFixture {
protected:
    void SetUp() override {
        root_.mkdir("/DALI");
        board_common_infor.boardBusType = 1;
        snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "GW0001");
        start_link(115200, kBuses);
        public_bus_device_init();
        device_sql_init();
        dev_paramer_db_init();
        motion_.dt = 2;
        motion_.mDevType = DEV_TYPE_MOTION;
        motion_.mCode = DT_INPUT_E;
        motion_.mDevAddr = 5;
        motion_.instanceValue = 1;
        insert_bus_device_public(motion_, device_parame_t{}, device_data_class{}, 2);
        device_infor_class panel = motion_;
        panel.mDevType = DEV_TYPE_PANEL_4;
        panel.mDevAddr = 6;
        insert_bus_device_public(panel, device_parame_t{}, device_data_class{}, 2);
        sim().with_bus(0, [](orvsim::DaliBus& b, uint64_t) {
            orvsim::InputInstance& i = b.find_input(5)->inst[0];
            i.event_scheme = 1;
            i.event_filter = 7;
            i.params[0x2E] = 30;  // report timer
            i.params[0x2A] = 2;   // coverage
            i.params[0x2B] = 4;   // sensitivity
            i.params[0x2C] = 5;   // deadtime
            i.params[0x2D] = 60;  // hold timer
        });
        usleep(50000);
        sim().clear_transcript();
    }
    device_infor_class motion_{};
};

TEST_F(ParamerRead, MotionSensorFromTheBusThenConfiguredAfterASearch) {
    char out[DEV_PARAMER_TEXT_MAX] = {};
    int len = 0, ret = 1;
    step("read the motion sensor's parameters from the bus, one query after another");
    for (int i = 0; i < 400 && ret == 1; ++i) {
        ret = get_dali_device_paramer(motion_, "m-7", out, &len, 1);
        usleep(10000);
    }
    ASSERT_EQ(ret, 2);
    ASSERT_EQ(len, static_cast<int>(strlen(out)));
    EXPECT_STREQ(out,
                 "{\n\t\"cmd\":\t\"getSensorArgvRes\",\n\t\"msgId\":\t\"m-7\",\n\t\"gwSn\":\t\"GW0001\",\n\t"
                 "\"devType\":\t\"0201\",\n\t\"channel\":\t0,\n\t\"address\":\t5,\n\t\"data\":\t{\n\t\t"
                 "\"occpyTime\":\t60,\n\t\t\"reportTime\":\t30,\n\t\t\"downTime\":\t5,\n\t\t\"coverage\":\t2,\n\t\t"
                 "\"sensitivity\":\t4,\n\t\t\"eventSource\":\t1,\n\t\t\"eventFilter\":\t7\n\t}\n}");
    // The next read starts at the first query again.
    EXPECT_EQ(get_dali_device_paramer(motion_, "m-8", out, &len, 1), 1);
    get_dali_device_paramer_abandon();
    ASSERT_TRUE(wait_lines("<< ", 11, 2000));

    step("configure the input devices of channel 0 as after a search");
    dali2_device_paramer_sync(0);
    ASSERT_TRUE(wait_lines("<< A2 2A 1F 03", 6, 5000)) << transcript::join(sim().transcript_text());
    sim().with_bus(0, [](orvsim::DaliBus& b, uint64_t) {
        const orvsim::InputInstance& m = b.find_input(5)->inst[0];
        EXPECT_EQ(m.event_scheme, 2);
        EXPECT_TRUE(m.enabled);
        EXPECT_EQ(m.event_filter, 31);
        for (const orvsim::InputInstance& k : b.find_input(6)->inst) {
            EXPECT_EQ(k.event_scheme, 2);
            EXPECT_EQ(k.event_filter, 127);
        }
    });
    transcript::expect_golden(transcript::exchange(sim()));
}

// A push-button panel read from the bus answers with the key timers it was asked for; from the
// record it answers with the timing keys of setPanelArg.
TEST_F(ParamerRead, PanelFromTheBusAnswersItsKeyTimers) {
    device_infor_class panel = motion_;
    panel.mDevType = DEV_TYPE_PANEL_4;
    panel.mDevAddr = 6;
    sim().with_bus(0, [](orvsim::DaliBus& b, uint64_t) {
        orvsim::InputInstance& i = b.find_input(6)->inst[0];
        i.params[0x00] = 25;  // short timer
        i.params[0x01] = 40;  // double timer
        i.params[0x02] = 9;   // repeat timer
        i.event_scheme = 2;
        i.event_filter = 127;
    });
    char out[DEV_PARAMER_TEXT_MAX] = {};
    int len = 0, ret = 1;
    for (int i = 0; i < 400 && ret == 1; ++i) {
        ret = get_dali_device_paramer(panel, "p-1", out, &len, 1);
        usleep(10000);
    }
    ASSERT_EQ(ret, 2);
    EXPECT_STREQ(out,
                 "{\n\t\"cmd\":\t\"getPanelArgRes\",\n\t\"msgId\":\t\"p-1\",\n\t\"gwSn\":\t\"GW0001\",\n\t"
                 "\"devType\":\t\"0304\",\n\t\"channel\":\t0,\n\t\"address\":\t6,\n\t\"paramer\":\t{\n\t\t"
                 "\"shortTime\":\t25,\n\t\t\"doubleTime\":\t40,\n\t\t\"longTime\":\t9,\n\t\t\"eventSource\":\t2,\n\t\t"
                 "\"eventFilter\":\t127\n\t}\n}");
    ASSERT_EQ(get_dali_device_paramer(panel, "p-2", out, &len, 0), 0);
    EXPECT_NE(strstr(out, "\"shortPressTime\":\t25"), nullptr) << out;
    EXPECT_EQ(strstr(out, "\"shortTime\""), nullptr) << out;
}

}  // namespace
