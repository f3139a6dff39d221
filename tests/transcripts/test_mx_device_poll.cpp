// Transcript of one poll pass of the single-bus registry over the real MCU link against the
// simulator: with energy collection on, each lamp is asked for its status, its energy meter
// and its alarm block; an unplugged lamp is asked once and counted a miss. A read-back and a
// parameter read of a lamp follow. Each step waits for the answer to be decoded into the record
// before the next, so the bytes are the same on every run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/timer.h"
#include "dali/dali_cmd.h"
#include "dali/dali_dispatch.h"
#include "dali/uart.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/devParamerDb.h"
#include "device/device_paramer.h"
#include "device/device_poll.h"
#include "device/device_report.h"
#include "sim/sim_mcu.h"
#include "testutil/temp_root.h"
#include "transcripts/golden.h"

namespace {

const char* kBus = R"({"buses":[{"channel":0,"gear":[
  {"name":"dimmer","short":0,"type":6,"level":254,"groups":[2]},
  {"name":"tc","short":1,"type":8,"colour":"tc","level":100,"tc_coolest":153,"tc_warmest":370},
  {"name":"gone","short":2,"type":6,"level":0}]}]})";

uint64_t g_mono = 1000;

public_device_t* record(uint16_t addr) {
    public_device_t* head = public_device_mutex.public_device;
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next)
        if (device_of(n)->mDeviceInfor.mDevAddr == addr) return device_of(n);
    return nullptr;
}

class MxPoll : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ORVANTIK_TEST_UART_INIT_WAIT_US", "0", 1);
        orvsim::SimOptions o;
        o.link = root_.path("/dev/ttyS1");
        o.variant = orvsim::variant_mx();
        sim_ = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim_->load_json(kBus, &err)) << err;
        ASSERT_TRUE(sim_->start(&err)) << err;
        sim_->with_bus(0, [](orvsim::DaliBus& b, uint64_t) {
            b.find(0)->energy_counter = 1234;
            b.find(1)->energy_counter = 99;
        });
        ASSERT_TRUE(sim_->set_plugged(0, false, 2, false));
        dali_cmd_flags_clear();
        entrySystemFlag = 1;
        read_device_init_flag = 1;
        set_gateway_energy_gather_enable(1);
        device_poll_set_clock([] { return g_mono; });
        device_poll_reset_for_test();
        ASSERT_EQ(device_db_open(), 0);
        device_registry_init();
        for (auto [t, a] : {std::pair<uint16_t, uint16_t>{0x0101, 0}, {0x0102, 1}, {0x0101, 2}})
            insert_device_db(device_infor_class{0, 0, 0, 0, 0, 0, a, 0, t, 0, 0, 0, {}, {}, {}}, device_paramer_t{},
                             device_data_class{}, 0);
        dali_dispatch_set_sinks(uart_dali_program_sinks());
        ASSERT_EQ(uart_dali_init(o.link.c_str()), 0);
        // The start-up's colour-temperature step goes out first.
        ASSERT_TRUE(sim_->wait_for(
            [](const std::vector<orvsim::TranscriptLine>& lines) {
                for (const auto& l : lines)
                    if (l.text.compare(0, 3, "<< ") == 0) return true;
                return false;
            },
            20000));
        ASSERT_TRUE(wait([] { return gDaliCmdFlagObj.uartFrameFlag.load() == 0; }));
    }
    void TearDown() override {
        uart_dali_stop();
        if (sim_) sim_->stop();
        dali_dispatch_set_sinks(nullptr);
        device_poll_set_clock(nullptr);
        entrySystemFlag = 0;
        device_registry_clear_for_test();
        device_db_close_for_test();
    }
    static bool wait(const std::function<bool()>& cond) {
        for (int i = 0; i < 20000; ++i) {
            if (cond()) return true;
            usleep(1000);
        }
        return false;
    }
    // Does one thing and waits for what it should bring about; the transcript gets a "-- " line
    // naming the step, then the frames.
    void step(const std::string& what, const std::function<void()>& action, const std::function<bool()>& done) {
        sim_->clear_transcript();
        action();
        ASSERT_TRUE(wait(done)) << what;
        lines_.push_back("-- " + what);
        for (const auto& l : sim_->transcript_text()) lines_.push_back(l);
    }
    void poll() { bits_ |= get_device_onoffline_route().bakType; }
    // Lines sent and received since the transcript was cleared; a 0x7085 read is answered twice.
    void counts(size_t* in, size_t* answers_due, size_t* out) {
        *in = *answers_due = *out = 0;
        for (const auto& l : sim_->transcript_text()) {
            if (l.compare(0, 3, ">> ") == 0) {
                ++*in;
                *answers_due += l.compare(0, 17, ">> A1 1A 70 85 00") == 0 ? 2 : 1;
            }
            *out += l.compare(0, 3, "<< ") == 0;
        }
    }
    // Steps the route until it has written a frame. A pass that finds the answer before still
    // being taken sends nothing; one more pass after a frame went out would send the next one.
    void poll_until_sent() {
        const uint32_t before = uart_dali_get_tx_generation();
        for (int i = 0; i < 20000 && uart_dali_get_tx_generation() == before; ++i) {
            poll();
            if (uart_dali_get_tx_generation() == before) usleep(1000);
        }
    }
    // Steps the route until it sends a frame, then waits for the answer to be decoded (flag).
    void poll_step(const std::string& what, const std::function<bool()>& decoded) {
        step(what, [&] { poll_until_sent(); },
             [&] {
                 size_t in = 0, due = 0, out = 0;
                 counts(&in, &due, &out);
                 return in == 1 && out >= due && decoded();
             });
    }

    TempRoot root_;
    std::unique_ptr<orvsim::Simulator> sim_;
    std::vector<std::string> lines_;
    uint16_t bits_ = 0;
};

TEST_F(MxPoll, OnePassReadBackAndParameterRead) {
    for (uint16_t a : {0, 1}) {
        public_device_t* r = record(a);
        const std::string lamp = a ? "the colour-temperature lamp" : "the dimmer";
        poll_step("status query of " + lamp + ": it is on", [&] { return r->routeStatusFlag == 1; });
        poll_step("its answer taken: the energy meter is asked", [&] { return r->energyFlag == 0x11; });
        poll_step("its reading taken: the alarm block is asked", [&] { return r->alarmInfoFlag == 1; });
    }
    public_device_t* gone = record(2);
    step("status query of the unplugged lamp: no answer", [&] { poll_until_sent(); },
         [&] { return !sim_->transcript_text().empty(); });
    g_mono += 600;
    for (int i = 0; i < 50 && !(bits_ & 0x10); ++i) poll();
    EXPECT_EQ(gone->deviceOnoffCount, 1);
    EXPECT_TRUE(bits_ & 0x10) << "the pass is over";
    EXPECT_EQ(record(0)->deviceOnoffCount, 0);
    EXPECT_DOUBLE_EQ(record(0)->mDeviceIotData.energyOld, 1234.0);

    // Read-back of the colour-temperature lamp after a control.
    {
        std::lock_guard<std::mutex> lock(public_get_device.mutex);
        iot_device_t e{};
        e.devType = 0x0102;
        e.address = 1;
        public_get_device.rDeviceData = read_device_add(public_get_device.rDeviceData, e);
    }
    step("read-back of the colour-temperature lamp: level and colour temperature", [] { get_device_data_bus(); },
         [] {
             std::lock_guard<std::mutex> lock(public_get_device.mutex);
             return public_get_device.rDeviceData && public_get_device.rDeviceData->flag == 1;
         });
    get_device_data_bus();
    EXPECT_EQ(record(1)->mDeviceIotData.cct_value, 4000);

    // A parameter read of the dimmer from the bus, one step per call as the timer thread does.
    char out[DEVICE_PARAM_REPLY_MAX] = {0};
    int len = 0, ret = 1;
    device_infor_class dim{};
    dim.mDevType = 0x0101;
    step("parameter read of the dimmer: power, parameters and groups, 16 scenes, driving current",
         [] {},
         [&] {
             // The next step only once every answer to what went out has been received.
             size_t in = 0, due = 0, got = 0;
             counts(&in, &due, &got);
             if (got < due) return false;
             usleep(500);  // the receive thread decodes what it received
             if (ret == 1) ret = get_dali_device_param(dim, "p-1", out, &len, 1);
             return ret != 1;
         });
    EXPECT_EQ(ret, 2);
    EXPECT_NE(std::string(out, static_cast<size_t>(len)).find("\"daliGroup\":\t[2]"), std::string::npos);
    transcript::expect_golden(lines_);
}

}  // namespace
