// Transcript of a small single-bus search over the real MCU link against the simulator in its
// single-bus variant: a new lamp with a serial number and a new sensor with an occupancy and a
// light instance are found, addressed and registered, the lamp with its serial number.
// Golden file: tests/transcripts/golden/MxBusSearch.NewLampAndSensor.txt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/common.h"
#include "dali/dali_cmd.h"
#include "dali/uart.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/devParamerDb.h"
#include "device/device_duplicate.h"
#include "device/device_search.h"
#include "sim/sim_mcu.h"
#include "testutil/temp_root.h"
#include "transcripts/golden.h"

namespace {

const char* kBus = R"({"buses":[{"channel":0,
  "gear":[{"name":"new lamp","type":6,"serial":"0102030405060708090A0B0C0D0E"}],
  "inputs":[{"instances":[3,4]}]}]})";

class MxBusSearch : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ORVANTIK_TEST_UART_INIT_WAIT_US", "0", 1);
        root_.mkdir("/dev");
        orvsim::SimOptions o;
        o.link = root_.path("/dev/ttyS1");
        o.variant = orvsim::variant_mx();
        sim_ = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim_->load_json(kBus, &err)) << err;
        ASSERT_TRUE(sim_->start(&err)) << err;
        dali_cmd_flags_clear();
        device_search_reset_for_test();
        recover_reset_for_test();
        ASSERT_EQ(device_db_open(), 0);
        device_registry_init();
        dali_gloable_init();
        function_infor.dali_status_init_flag = 0;  // no lamp reads after the search
    }
    void TearDown() override {
        mqttSearchBusFlag = 0;
        bus_cmd_t.flag = 0;
        uart_dali_stop();
        if (sim_) sim_->stop();
        device_search_reset_for_test();
        recover_reset_for_test();
        device_registry_clear_for_test();
        device_db_close_for_test();
    }
    TempRoot root_;
    std::unique_ptr<orvsim::Simulator> sim_;
};

TEST_F(MxBusSearch, NewLampAndSensor) {
    sim_->clear_transcript();
    sim_->note("the search starts: manual, gear and input devices");
    bus_cmd_t.searchFlag = SEARCH_MANUAL;
    bus_cmd_t.searchType = SEARCH_ALL;
    bus_cmd_t.ClientFd = 0;
    bus_cmd_t.flag = DEVICE_BUS;
    mqttSearchBusFlag = SEARCH_BUS;
    int result = 0, calls = 0;
    int last = -1;
    while (result != GET_END && calls++ < 5000) {
        result = get_device_all(bus_cmd_t);
        if (result != last) {
            last = result;
            // A step that returns 0 has just written its frames, which reach the simulator on its
            // own thread: a note after it could land either side of them.
            if (result != 0) sim_->note("the search step returns " + std::to_string(result));
        }
        usleep(10000);
    }
    ASSERT_EQ(result, GET_END);

    public_device_t* head = public_device_mutex.public_device;
    std::vector<std::string> found;
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        const device_infor_class& d = device_of(n)->mDeviceInfor;
        char t[64];
        snprintf(t, sizeof t, "%04X@%d:%s", d.mDevType, d.mDevAddr, d.uniqueSn);
        found.push_back(t);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"0101@0:0708090A0B0C0D0E", "0201@0:0000000000D20001",
                                               "0202@0:0000000000D20001"}));
    // The search's exchange only: the link's own traffic (its version probe) may fall anywhere.
    std::vector<std::string> lines;
    for (const std::string& l : sim_->transcript_text())
        for (const char* keep : {"-- the search", ">> A7 7A 50", "<< A2 2A 50", "<< A2 2A 51", "<< A2 2A 60"})
            if (l.rfind(keep, 0) == 0) lines.push_back(l);
    transcript::expect_golden(lines);
}

}  // namespace
