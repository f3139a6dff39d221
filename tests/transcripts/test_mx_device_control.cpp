// Transcripts of single-bus device control and configuration over the real MCU link against
// the simulator in its single-bus variant: switch, dim, colour temperature and colour for one
// device and as broadcasts, and parameter writes, each step checked on the simulated gear.
// Golden files: tests/transcripts/golden/mx_device_control.txt, mx_device_config.txt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "dali/dali_cmd.h"
#include "dali/dali_dispatch.h"
#include "dali/dali_level.h"
#include "dali/frame_ring.h"
#include "dali/uart.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/devParamerDb.h"
#include "device/device_config.h"
#include "device/device_control.h"
#include "sim/sim_mcu.h"
#include "testutil/temp_root.h"
#include "transcripts/golden.h"

namespace {

using Bytes = std::vector<uint8_t>;

// All four lamps start at level 0, so a non-zero level seen later comes from a step. The
// colour-temperature limits are in mireds (1,000,000 / kelvin): 153 is about 6536 K and 370 about
// 2703 K.
const char* kBus = R"({"buses":[{"channel":0,"gear":[
  {"name":"dimmer","short":0,"type":6,"level":0},
  {"name":"tc","short":1,"type":8,"colour":"tc","level":0,"tc_coolest":153,"tc_warmest":370},
  {"name":"rgbwa","short":2,"type":8,"colour":"rgbwa","level":0},
  {"name":"xy","short":3,"type":8,"colour":"xy","level":0}]}]})";

// Value-initialised, so every field other than type and address is zero.
device_infor_class dev(uint16_t type, uint16_t addr) {
    device_infor_class d{};
    d.mDevType = type;
    d.mDevAddr = addr;
    return d;
}

// Builds a 32-byte control payload with 16-bit values high byte first: 300 tenths (30 %) is
// 0x012C, stored as 0x01 in b[1] and 0x2C in b[2]. The colour stays as text, one ASCII hex digit
// per byte in b[13] to b[24]; hsv must hold at least 12 characters because the loop does not check
// its length. The dpid passed alongside selects which field is meant, so unused ones may stay 0.
Bytes block(uint8_t on, uint16_t tenths = 0, uint16_t kelvin = 0, const char* hsv = "000000000000") {
    Bytes b(32, 0);
    b[0] = on;
    b[1] = static_cast<uint8_t>(tenths >> 8);
    b[2] = static_cast<uint8_t>(tenths);
    b[3] = static_cast<uint8_t>(kelvin >> 8);
    b[4] = static_cast<uint8_t>(kelvin);
    for (int i = 0; i < 12; ++i) b[13 + i] = static_cast<uint8_t>(hsv[i]);
    return b;
}

class MxDevice : public ::testing::Test {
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
        dali_cmd_flags_clear();
        // Global state that outlives the fixture, so TearDown puts it back to 0.
        entrySystemFlag = 1;
        ASSERT_EQ(device_db_open(), 0);
        device_registry_init();  // queues the default colour-temperature step (no stored steps)
        // Types and addresses must pair up with the short addresses in kBus, since control goes by
        // these records while the checks look at the simulated gear.
        for (auto [t, a] : {std::pair<uint16_t, uint16_t>{0x0101, 0}, {0x0102, 1}, {0x0106, 2}, {0x0104, 3}})
            insert_device_db(dev(t, a), device_paramer_t{}, device_data_class{}, 0);
        ASSERT_EQ(uart_dali_init(o.link.c_str()), 0);
    }
    // The link stops before the simulator it talks to, and the registry is emptied before its
    // database closes. This also runs when an assertion in SetUp fails.
    void TearDown() override {
        uart_dali_stop();
        if (sim_) sim_->stop();
        entrySystemFlag = 0;
        device_registry_clear_for_test();
        device_db_close_for_test();
    }
    size_t frames_in() {
        size_t n = 0;
        for (const auto& l : sim_->transcript_text()) n += l.compare(0, 3, ">> ") == 0;
        return n;
    }
    // Runs one step and waits until its frames have gone out and been acknowledged; the
    // transcript gets a "-- " line naming the step, then the frames.
    void step(const std::string& what, size_t frames, const std::function<void()>& action) {
        // Cleared before the action so that the counts below cover this step alone.
        sim_->clear_transcript();
        action();
        // Waits for both directions, as a frame sent but not yet acknowledged may not have reached
        // the gear. A timeout here leaves only step(), not the calling test.
        ASSERT_TRUE(sim_->wait_for(
            [&](const std::vector<orvsim::TranscriptLine>& lines) {
                size_t in = 0, out = 0;
                for (const auto& l : lines) {
                    in += l.text.compare(0, 3, ">> ") == 0;
                    out += l.text.compare(0, 3, "<< ") == 0;
                }
                return in >= frames && out >= frames;
            },
            20000))
            << what;
        // The frame count is a minimum; the pause lets a surplus or late line land in this step's
        // part of the golden text instead of being cleared by the next step.
        usleep(30000);
        lines_.push_back("-- " + what);
        for (const auto& l : sim_->transcript_text()) lines_.push_back(l);
    }
    // Control of one device takes two calls: the first hands over the data, the second, with no
    // dpid bits, closes the package.
    void one(uint16_t type, uint16_t addr, const Bytes& b, uint32_t dpid) {
        device_frame_deal(dev(type, addr), b.data(), dpid, CONTRL_CMD_PACKAGE, 0);
        device_frame_deal(dev(type, addr), b.data(), 0, CONTRL_CMD_PACKAGE_END, 0);
    }
    // Address and type 0xFFFF mean every device; a broadcast needs no closing call.
    void all(const Bytes& b, uint32_t dpid) { device_frame_deal(dev(0xFFFF, 0xFFFF), b.data(), dpid, CONTRL_CMD_BROADCAST, 0); }
    // Returns a copy taken inside the bus callback, with actual worked out for the present moment
    // so a running fade is accounted for. The result of find is dereferenced directly, so sa must
    // be an address in kBus.
    orvsim::ControlGear gear(uint8_t sa) {
        orvsim::ControlGear g;
        sim_->with_bus(0, [&](orvsim::DaliBus& b, uint64_t now) {
            g = *b.find(sa);
            g.actual = g.level_at(now);
        });
        return g;
    }

    TempRoot root_;
    std::unique_ptr<orvsim::Simulator> sim_;
    std::vector<std::string> lines_;
};

constexpr uint32_t bit(int b) { return 1u << b; }

// The steps build on each other: later checks depend on levels and colours left by earlier ones,
// so reordering them changes both the expectations and the golden text.
TEST_F(MxDevice, SwitchDimColourOneDeviceAndBroadcast) {
    step("start-up: the default colour-temperature step for every lamp", 1, [] {});

    step("switch the dimmer on: it goes to its last active level", 1, [&] { one(0x0101, 0, block(1), bit(BIT_DPID_ONOFF)); });
    EXPECT_EQ(gear(0).actual, 254);
    step("dim it to 30 %", 1, [&] { one(0x0101, 0, block(0, 300), bit(BIT_DPID_DIMMER)); });
    EXPECT_EQ(gear(0).actual, dali_arc_of_percent(30));
    step("switch it off", 1, [&] { one(0x0101, 0, block(0), bit(BIT_DPID_ONOFF)); });
    EXPECT_EQ(gear(0).actual, 0);

    step("dim the colour-temperature lamp to 50 %", 1, [&] { one(0x0102, 1, block(0, 500), bit(BIT_DPID_DIMMER)); });
    step("set it to 2700 K", 1, [&] { one(0x0102, 1, block(0, 0, 2700), bit(BIT_DPID_CCT)); });
    EXPECT_EQ(gear(1).actual, dali_arc_of_percent(50));
    // 1,000,000 / 2700 is 370.4, cut to 370 mireds, which is also this lamp's warmest limit.
    EXPECT_EQ(gear(1).tc, 370);

    step("dim the RGBWA lamp to 50 % and make it red", 2, [&] {
        one(0x0106, 2, block(0, 500), bit(BIT_DPID_DIMMER));
        // The text is three 16-bit hex values: hue 0x0168 = 360 degrees, then saturation and value
        // 0x03E8 = 1000 each, which gives full red.
        one(0x0106, 2, block(0, 0, 0, "016803E803E8"), bit(BIT_DPID_RGB));
    });
    EXPECT_EQ(gear(2).actual, dali_arc_of_percent(50));
    EXPECT_EQ(gear(2).rgbwaf[0], 254);  // 255 would be MASK, no change
    EXPECT_EQ(gear(2).rgbwaf[1], 0);
    EXPECT_EQ(gear(2).rgbwaf[2], 0);

    step("dim the xy lamp to 50 % and make it red", 2, [&] {
        one(0x0104, 3, block(0, 500), bit(BIT_DPID_DIMMER));
        one(0x0104, 3, block(0, 0, 0, "016803E803E8"), bit(BIT_DPID_RGB));
    });
    // Coordinates are stored as fractions of 65535, so x = 0.64 is about 41942. The targets are
    // the sRGB red primary.
    EXPECT_NEAR(gear(3).x / 65535.0, 0.64, 0.01);
    EXPECT_NEAR(gear(3).y / 65535.0, 0.33, 0.01);

    step("broadcast off", 1, [&] { all(block(0), bit(BIT_DPID_ONOFF)); });
    for (uint8_t a = 0; a < 4; ++a) EXPECT_EQ(gear(a).actual, 0) << int(a);
    // The level is shared, not each lamp's own: the dimmer was last dimmed to 30 %, yet it too
    // comes on at 50 %.
    step("broadcast on: the last level given, 50 %", 1, [&] { all(block(1), bit(BIT_DPID_ONOFF)); });
    for (uint8_t a = 0; a < 4; ++a) EXPECT_EQ(gear(a).actual, dali_arc_of_percent(50)) << int(a);
    step("broadcast 80 %", 1, [&] { all(block(0, 800), bit(BIT_DPID_DIMMER)); });
    for (uint8_t a = 0; a < 4; ++a) EXPECT_EQ(gear(a).actual, dali_arc_of_percent(80)) << int(a);
    step("broadcast 4000 K", 1, [&] { all(block(0, 0, 4000), bit(BIT_DPID_CCT)); });
    // 1,000,000 / 4000 = 250 mireds, inside the lamp's 153 to 370.
    EXPECT_EQ(gear(1).tc, 250);
    EXPECT_EQ(gear(0).actual, dali_arc_of_percent(80));
    step("broadcast green", 2, [&] { all(block(0, 0, 0, "007803E803E8"), bit(BIT_DPID_RGB)); });
    EXPECT_EQ(gear(2).rgbwaf[1], 252);  // the value "03E8" is taken as 990
    EXPECT_EQ(gear(2).rgbwaf[0], 0);
    EXPECT_NEAR(gear(3).x / 65535.0, 0.30, 0.01);
    EXPECT_NEAR(gear(3).y / 65535.0, 0.60, 0.01);
    EXPECT_EQ(gear(1).tc, 250);  // a colour-temperature lamp keeps its temperature

    // The records follow what the bus was given.
    public_device_t* head = public_device_mutex.public_device;
    // The list is circular with head as its sentinel, so the walk ends on returning to it. dimmer
    // holds whole percent, while the payload carried 800 tenths.
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next)
        EXPECT_EQ(device_of(n)->mDeviceData.dimmer, 80);
    transcript::expect_golden(lines_);
}

TEST_F(MxDevice, ConfigurationReachesTheGear) {
    step("start-up: the default colour-temperature step for every lamp", 1, [] {});
    device_paramer_t p{};
    // Brightness limits are in tenths of a percent and colour limits in kelvin, but the power-on
    // and failure levels are raw DALI levels, written unconverted.
    p.maxBrightness = 800;
    p.minBrightness = 100;
    p.fadeTime = 4;
    p.powerStatus = 200;
    p.systemFailStatus = 100;
    p.coolCCT = 6000;
    p.warmCCT = 3000;
    step("the colour-temperature lamp: levels, fade time, power-on and failure levels, limits", 1, [&] {
        // Only the fields named in the mask are to be written; the second call, with an empty
        // mask, closes the batch.
        device_configure(dev(0x0102, 1), p,
                         UPDATE_MAX_BRIGHTNESS | UPDATE_MIN_BRIGHTNESS | UPDATE_FADE_TIME | UPDATE_POWER_STATE |
                             UPDATE_SYSTEMFAIL_STATE | UPDATE_COOL_CCT | UPDATE_WARM_CCT);
        device_configure(dev(0x0102, 1), p, 0);
    });
    orvsim::ControlGear g = gear(1);
    EXPECT_EQ(g.max_level, dali_arc_of_percent(80));
    EXPECT_EQ(g.min_level, dali_arc_of_percent(10));
    EXPECT_EQ(g.fade_time, 4);
    EXPECT_EQ(g.power_on_level, 200);
    EXPECT_EQ(g.system_failure_level, 100);
    // Kelvin limits become mireds with the fraction dropped: 6000 K gives 166.7, so 166, and 3000
    // K gives 333.3, so 333.
    EXPECT_EQ(g.tc_coolest, 166);
    EXPECT_EQ(g.tc_warmest, 333);
    p.drivingCurrent = 350;
    step("the dimmer: driving current 350 mA into memory bank 128", 1, [&] {
        device_configure(dev(0x0101, 0), p, UPDATE_DRIVE_CURRENT);
        device_configure(dev(0x0101, 0), p, 0);
    });
    g = gear(0);
    // The current is stored in tenths of a milliampere, high byte first: 350 mA is 3500 = 0x0DAC.
    EXPECT_EQ(g.memory_at(128, 240), 0x0D);
    EXPECT_EQ(g.memory_at(128, 241), 0xAC);
    p.fadeTime = 2;
    // Addressed to every device, so one call is enough, as with broadcast control.
    step("every lamp: fade time 2", 1, [&] { device_configure(dev(0xFFFF, 0xFFFF), p, UPDATE_FADE_TIME); });
    for (uint8_t a = 0; a < 4; ++a) EXPECT_EQ(gear(a).fade_time, 2) << int(a);
    // A dimming within the limits just written: 100 % is the lamp's 80 %.
    step("dim the colour-temperature lamp to 100 %", 1, [&] { one(0x0102, 1, block(0, 1000), bit(BIT_DPID_DIMMER)); });
    // Checks the fade's target, not the present level, because the fade time just written may
    // leave the lamp still moving.
    EXPECT_EQ(gear(1).fade_to, dali_arc_of_percent(80));
    public_device_t* head = public_device_mutex.public_device;
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next)
        if (device_of(n)->mDeviceInfor.mDevAddr == 1) {
            // The record keeps the limited level in tenths of a percent, 800, not the 1000
            // requested.
            EXPECT_EQ(device_of(n)->mDeviceIotData.bright_value, 800);
        }
    transcript::expect_golden(lines_);
}

}  // namespace
