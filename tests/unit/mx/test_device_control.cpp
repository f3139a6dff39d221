// Single-bus device control: the DALI frames each data point gives per lamp type (batched per
// caller and flushed as one MCU frame, or broadcast at once), the record and report updates, the
// clamping of client values to a lamp's stored limits, the energy estimate, and the rules for a
// busy registry, a key reset and calls from several threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "dali/dali_level.h"
#include "dali/mcu_frame.h"
#include "device/device_control.h"
#include "device/device_decode.h"
#include "device_support.h"

namespace {

using namespace devtest;

// Turns a data point's bit number into its mask, so several can be or-ed into one control. The
// shift needs b from 0 to 31.
constexpr uint32_t bit(int b) { return 1u << b; }

class Control : public Fixture {
protected:
    // In these tests the result is 1 for a batched entry and 0 for a refused control, but also 0
    // for a broadcast that went out, so a broadcast has to be judged by its frames.
    int deal(const device_infor_class& d, const Bytes& b, uint32_t dpid, uint8_t flag, uint8_t inType = 0) {
        return device_frame_deal(d, b.data(), dpid, flag, inType);
    }
    // One batched control of one device, flushed.
    std::vector<Sent> one(const device_infor_class& d, const Bytes& b, uint32_t dpid) {
        clear_sent();
        EXPECT_EQ(deal(d, b, dpid, CONTRL_CMD_PACKAGE), 1);
        // The flag alone makes this a flush: data point 0 adds no entry, and the frame is built
        // from what was batched before.
        deal(d, b, 0, CONTRL_CMD_PACKAGE_END);
        return sent();
    }
};

struct BatchCase {
    const char* what;
    uint16_t type;
    uint32_t dpid;
    Bytes block;
    // Brightness in percent put in the record before the control. Colour frames depend on it: 50
    // ends them with the arc level 06 E5, while 0 ends the colour-temperature frame with the
    // activation C1 08 07 E2 instead.
    uint8_t recordDimmer;
    uint16_t cmd;
    std::string pairs;  // AD = 06, AC = 07 (short address 3)
};

TEST_F(Control, BatchEntriesByTypeAndDataPoint) {
    // block() takes brightness in tenths of a percent, so 5 is 0.5 %, and colour temperature in
    // kelvin, which is sent as mirek in two bytes: 1000000 / 2700 gives 370, or 0x0172, hence C3
    // 01 A3 72. The colour string holds hue, saturation and value as four hex digits each: 0168 is
    // hue 360, red, so the first channel is FE and the next two are 00.
    const BatchCase cases[] = {
        {"dimmer on goes to its last level", 0x0101, bit(BIT_DPID_ONOFF), block(1), 0, 0x0603, "07 0A"},
        {"switch on", 0x0100, bit(BIT_DPID_ONOFF), block(1), 0, 0x0603, "06 FE"},
        {"off", 0x0101, bit(BIT_DPID_ONOFF), block(0), 0, 0x0603, "06 00"},
        {"up", 0x0101, bit(BIT_DPID_UP), block(0), 0, 0x0603, "07 01"},
        {"down", 0x0101, bit(BIT_DPID_DOWN), block(0), 0, 0x0603, "07 02"},
        {"step up", 0x0101, bit(BIT_DPID_STEP_UP), block(0), 0, 0x0603, "07 03"},
        {"step down", 0x0101, bit(BIT_DPID_STEP_DOWN), block(0), 0, 0x0603, "07 04"},
        {"0.5 % is level 1", 0x0101, bit(BIT_DPID_DIMMER), block(0, 5), 0, 0x0603, "06 01"},
        {"0.3 % is not off", 0x0101, bit(BIT_DPID_DIMMER), block(0, 3), 0, 0x0603, "06 01"},
        {"100 % is level 254", 0x0101, bit(BIT_DPID_DIMMER), block(0, 1000), 0, 0x0603, "06 FE"},
        {"above 100 % is 100 %", 0x0101, bit(BIT_DPID_DIMMER), block(0, 5000), 0, 0x0603, "06 FE"},
        {"level 0 is off", 0x0101, bit(BIT_DPID_DIMMER), block(1, 0), 0, 0x0603, "06 00"},
        {"colour temperature 2700 K at 50 %", 0x0102, bit(BIT_DPID_CCT), block(0, 0, 2700), 50, 0x3103,
         "C3 01 A3 72 C1 08 07 E7 06 E5"},
        {"0 K is 1000 mirek", 0x0102, bit(BIT_DPID_CCT), block(0, 0, 0), 50, 0x3103, "C3 03 A3 E8 C1 08 07 E7 06 E5"},
        {"colour temperature of a lamp at unknown level activates", 0x0102, bit(BIT_DPID_CCT), block(0, 0, 2700), 0,
         0x3103, "C3 01 A3 72 C1 08 07 E7 C1 08 07 E2"},
        {"level of a colour-temperature lamp", 0x0102, bit(BIT_DPID_DIMMER), block(0, 500), 0, 0x0603, "06 E5"},
        {"red on RGBWA with amber", 0x0106, bit(BIT_DPID_RGB) | bit(BIT_DPID_AMBER), block(0, 0, 0, 0, 7, "016803E803E8"),
         50, 0x3203, "A3 FE C3 00 C5 00 C1 08 07 EB A3 00 C3 07 C5 00 C1 08 07 EC 06 E5"},
        {"white on RGBW", 0x0105, bit(BIT_DPID_W), block(0, 0, 0, 100), 50, 0x3203,
         "A3 00 C3 00 C5 00 C1 08 07 EB A3 64 C3 00 C5 00 C1 08 07 EC 06 E5"},
        {"amber only on RGBWA", 0x0106, bit(BIT_DPID_AMBER), block(0, 0, 0, 0, 9), 50, 0x3203,
         "A3 00 C3 00 C5 00 C1 08 07 EB A3 00 C3 09 C5 00 C1 08 07 EC 06 E5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from an empty registry, so no type or level is left from the row before.
        device_registry_clear_for_test();
        device_registry_init();
        public_device_t* r = add(c.type, 3);
        ASSERT_NE(r, nullptr);
        r->mDeviceData.dimmer = c.recordDimmer;
        const auto s = one(dev(c.type, 3), c.block, c.dpid);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_TRUE(s[0].queued);
        EXPECT_EQ(s[0].cmd(), c.cmd);
        EXPECT_EQ(s[0].pairs(), c.pairs);
        // A pair prints as five characters with a space between pairs, so n pairs take 6n - 1:
        // five pairs are 29 characters, and (29 + 1) / 6 is 5.
        EXPECT_EQ(s[0].count(), (s[0].pairs().size() + 1) / 6);
    }
}

// Entries of different devices share a frame when their command code is the same, and another code
// gets its own frame at the flush: the two switch-on entries travel as 0x0603, the colour as
// 0x3303.
TEST_F(Control, FlushedFrameCarriesEveryEntryAndItsCount) {
    add(0x0101, 3);
    add(0x0101, 4);
    add(0x0104, 5);
    const Bytes on = block(1);
    EXPECT_EQ(deal(dev(0x0101, 3), on, bit(BIT_DPID_ONOFF), CONTRL_CMD_PACKAGE), 1);
    EXPECT_EQ(deal(dev(0x0101, 4), on, bit(BIT_DPID_ONOFF), CONTRL_CMD_PACKAGE), 1);
    EXPECT_EQ(deal(dev(0x0101, 9), on, bit(BIT_DPID_ONOFF), CONTRL_CMD_PACKAGE), 0);  // no such device
    find(0x0104, 5)->mDeviceData.dimmer = 50;
    deal(dev(0x0104, 5), block(0, 0, 0, 0, 0, "016803E803E8"), bit(BIT_DPID_RGB), CONTRL_CMD_PACKAGE);
    EXPECT_TRUE(sent().empty());
    // The device named in the closing call plays no part: no record exists for type 0 at address
    // 0, yet the whole batch goes out.
    deal(dev(0, 0), on, 0, CONTRL_CMD_PACKAGE_END);
    const auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    // The entry count in two bytes, high byte first, then the pairs: commands to address 3 use 3 *
    // 2 + 1 = 07, those to address 4 use 09.
    const uint8_t payload[] = {0x00, 0x02, 0x07, 0x0A, 0x09, 0x0A};
    uint8_t want[32];
    const size_t n = mcu_frame_pack(0xA1, 0x1A, 0x0603, payload, sizeof payload, want, sizeof want);
    EXPECT_EQ(hex(s[0].frame), hex(Bytes(want, want + n)));
    EXPECT_EQ(s[0].pacing, 2);
    EXPECT_EQ(s[1].cmd(), 0x3303);  // xy: x, y, then the level
    EXPECT_EQ(s[1].count(), 9);
    EXPECT_EQ(s[1].pacing, 9);
    EXPECT_EQ(s[1].pairs().substr(s[1].pairs().size() - 5), "0A E5");
}

// A full batch does not wait for the flush. Each entry adds two bytes, so 191 entries hold 382 and
// stay, and the 192nd makes 384 and sends the frame from inside the control call.
TEST_F(Control, BatchPassing383BytesGoesOutAtOnce) {
    add(0x0101, 1);
    const Bytes b = block(0, 500);
    for (int i = 0; i < 192; ++i) deal(dev(0x0101, 1), b, bit(BIT_DPID_DIMMER), CONTRL_CMD_PACKAGE);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);  // 384 bytes of DALI frames
    EXPECT_EQ(s[0].count(), 192);
    EXPECT_EQ(s[0].frame.size(), 384u + 12u);
    // The batch is empty again after the early send, so the flush carries this entry alone. sent()
    // still lists the earlier frame, hence two.
    deal(dev(0x0101, 1), b, bit(BIT_DPID_DIMMER), CONTRL_CMD_PACKAGE);
    deal(dev(0, 0), b, 0, CONTRL_CMD_PACKAGE_END);
    s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].count(), 1);
}

// Brightness limits are in tenths of a percent: 1000 against a maximum of 800 gives 80 %, and 50
// against a minimum of 200 gives 200. The frame must carry the clamped value, as the record does.
TEST_F(Control, ClientValuesAreClampedToTheLampsLimits) {
    public_device_t* r = add(0x0102, 3);
    r->device_paramer.minBrightness = 200;
    r->device_paramer.maxBrightness = 800;
    r->device_paramer.warmCCT = 2700;
    r->device_paramer.coolCCT = 6500;
    auto s = one(dev(0x0102, 3), block(0, 1000), bit(BIT_DPID_DIMMER));
    EXPECT_EQ(r->mDeviceIotData.bright_value, 800);
    EXPECT_EQ(r->mDeviceData.dimmer, 80);
    EXPECT_EQ(s[0].pairs(), "06 " + hex(Bytes{dali_arc_of_percent(80)}));
    s = one(dev(0x0102, 3), block(0, 50), bit(BIT_DPID_DIMMER));
    EXPECT_EQ(r->mDeviceIotData.bright_value, 200);
    s = one(dev(0x0102, 3), block(0, 0), bit(BIT_DPID_DIMMER));  // off stays off
    EXPECT_EQ(r->mDeviceIotData.bright_value, 0);
    EXPECT_EQ(r->mDeviceIotData.status, 0);
    EXPECT_EQ(s[0].pairs(), "06 00");
    // The off above left the level at 0; with 50 the colour-temperature frames end in 06 E5 and
    // not in an activation.
    r->mDeviceData.dimmer = 50;
    s = one(dev(0x0102, 3), block(0, 0, 2000), bit(BIT_DPID_CCT));
    EXPECT_EQ(r->mDeviceIotData.cct_value, 2700);
    EXPECT_EQ(s[0].pairs(), "C3 01 A3 72 C1 08 07 E7 06 E5");
    s = one(dev(0x0102, 3), block(0, 0, 9000), bit(BIT_DPID_CCT));
    EXPECT_EQ(r->mDeviceIotData.cct_value, 6500);
    EXPECT_EQ(s[0].pairs(), "C3 00 A3 99 C1 08 07 E7 06 E5");  // 153 mirek
    const auto rep = reports();
    ASSERT_FALSE(rep.empty());
    // A report holds the type code, two zero bytes, the short address, the data point and its
    // value, high byte first: 0x1964 is 6500.
    EXPECT_EQ(rep.back(), (Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x03, 23, 0x19, 0x64}));  // 6500 K reported
}

TEST_F(Control, RecordsAndReportsFollowTheControl) {
    public_device_t* r = add(0x0101, 2);
    one(dev(0x0101, 2), block(0, 750), bit(BIT_DPID_DIMMER));
    EXPECT_EQ(r->mDeviceIotData.status, 1);
    EXPECT_EQ(r->mDeviceData.dimmer, 75);
    EXPECT_EQ(r->mDeviceData.dimmerOnOff, 75);
    EXPECT_EQ(r->reportFlag, 1);
    auto rep = reports();
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_EQ(rep[0], (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 22, 0x02, 0xEE}));
    one(dev(0x0101, 2), block(0), bit(BIT_DPID_ONOFF));
    EXPECT_EQ(r->mDeviceIotData.status, 0);
    // The off clears dimmer, yet the on below comes back to 750, so the level to return to has to
    // be kept apart from this field.
    EXPECT_EQ(r->mDeviceData.dimmer, 0);
    rep = reports();
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_EQ(rep[0].back(), 0);
    one(dev(0x0101, 2), block(1), bit(BIT_DPID_ONOFF));  // back to 75 %
    EXPECT_EQ(r->mDeviceIotData.bright_value, 750);
    rep = reports();
    ASSERT_EQ(rep.size(), 2u);
    EXPECT_EQ(rep[1], (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 22, 0x02, 0xEE}));

    // The colour of an RGB lamp is reported like that of the other colour lamps.
    add(0x0103, 4)->mDeviceData.dimmer = 50;
    one(dev(0x0103, 4), block(0, 0, 0, 0, 0, "00F003E803E8"), bit(BIT_DPID_RGB));
    rep = reports();
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_EQ(rep[0], (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x04, 24, 0x00, 0xF0, 0x03, 0xE8, 0x03, 0xE8}));
    // The report passes the client's 03E8 on unchanged while the record holds 990, so the two
    // differ here.
    EXPECT_EQ(find(0x0103, 4)->mDeviceIotData.v_value, 990);  // "03E8" is taken as 990
}

// Switched on alone a lamp is sent GO TO LAST ACTIVE LEVEL: the report says the level it goes to.
TEST_F(Control, SwitchingOnAloneReportsTheLevelTheLampGoesBackTo) {
    public_device_t* r = add(0x0101, 2);
    // With no earlier level known, the maximum stands in for it: 800, or 0x0320, is reported
    // although the frame itself names no level.
    r->device_paramer.maxBrightness = 800;
    const auto sent_on = one(dev(0x0101, 2), block(1), bit(BIT_DPID_ONOFF));
    ASSERT_EQ(sent_on.size(), 1u);
    EXPECT_EQ(sent_on[0].pairs(), "05 0A");
    auto rep = reports();
    ASSERT_EQ(rep.size(), 2u);
    EXPECT_EQ(rep[1], (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 22, 0x03, 0x20})) << "never seen on: its maximum";

    // At 60 %, switched off, then polled while off: on again it goes back to 60 %.
    one(dev(0x0101, 2), block(0, 600), bit(BIT_DPID_DIMMER));
    one(dev(0x0101, 2), block(0), bit(BIT_DPID_ONOFF));
    const uint8_t off[] = {0x00};
    // A poll answer of level 0 for address 2. If it replaced the remembered level, the on below
    // would not report 600, or 0x0258.
    update_device_status_n(2 * 2 + 1, off, sizeof off, 0, 0x2101);
    reports();
    one(dev(0x0101, 2), block(1), bit(BIT_DPID_ONOFF));
    rep = reports();
    ASSERT_EQ(rep.size(), 2u);
    EXPECT_EQ(rep[1], (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 22, 0x02, 0x58}));
}

TEST_F(Control, BroadcastFramesAndEveryGearRecord) {
    // Three lamps marked offline and one sensor: the broadcast must bring the lamps online and
    // leave the sensor out of the read-back list.
    for (uint16_t a = 0; a < 3; ++a) add(0x0102, a)->onoffline = 0;
    add(0x0201, 9);
    // A broadcast "on" returns to the last level any control gave: 50 % here.
    one(dev(0x0102, 0), block(0, 500), bit(BIT_DPID_DIMMER));
    find(0x0102, 0)->onoffline = 0;
    clear_sent();
    // A broadcast goes out without a closing call, and returns 0 although its frame was sent.
    EXPECT_EQ(deal(dev(0xFFFF, 0xFFFF), block(1), bit(BIT_DPID_ONOFF), CONTRL_CMD_BROADCAST), 0);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].cmd(), 0x0601);
    EXPECT_EQ(s[0].pairs(), "FE E5");
    EXPECT_EQ(s[0].pacing, 1);
    for (uint16_t a = 0; a < 3; ++a) {
        EXPECT_EQ(find(0x0102, a)->mDeviceIotData.status, 1);
        EXPECT_EQ(find(0x0102, a)->onoffline, 1);  // provisionally online
    }
    {
        std::lock_guard<std::mutex> lock(public_get_device.mutex);
        int n = 0;
        for (iot_device_t* e = public_get_device.rDeviceData; e; e = e->next) ++n;
        EXPECT_EQ(n, 3);
    }
    clear_sent();
    deal(dev(0xFFFF, 0xFFFF), block(0, 0, 0, 100, 0), bit(BIT_DPID_W), CONTRL_CMD_BROADCAST);
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].cmd(), 0x3201);
    EXPECT_EQ(s[0].count(), 12);
    EXPECT_EQ(s[0].pairs(), "A3 00 C3 00 C5 00 C1 08 FF EB A3 64 C3 00 C5 00 C1 08 FF EC C1 08 FF E2");
    clear_sent();
    deal(dev(0xFFFF, 0xFFFF), block(0, 0, 4000, 0, 0, "016803E803E8"), bit(BIT_DPID_RGB) | bit(BIT_DPID_CCT),
         CONTRL_CMD_BROADCAST);
    s = sent();
    // One control with two data points gives three frames in a fixed order: a ten-pair and a
    // twelve-pair colour frame under the same code, then the colour temperature.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].cmd(), 0x3201);
    EXPECT_EQ(s[0].count(), 10);
    EXPECT_EQ(s[0].pacing, 10);
    EXPECT_EQ(s[1].cmd(), 0x3201);
    EXPECT_EQ(s[1].count(), 12);
    EXPECT_EQ(s[1].pacing, 12);
    EXPECT_EQ(s[1].pairs(), "A3 FE C3 00 C5 00 C1 08 FF EB A3 00 C3 00 C5 00 C1 08 FF EC C1 08 FF E2");
    EXPECT_EQ(s[2].cmd(), 0x3101);
    EXPECT_EQ(s[2].pairs(), "C3 00 A3 FA C1 08 FF E7 FE E5");  // 250 mirek at the last level, 50 %
    EXPECT_EQ(s[2].pacing, 6);
    EXPECT_EQ(find(0x0102, 1)->mDeviceIotData.cct_value, 4000);
    clear_sent();
    deal(dev(0xFFFF, 0xFFFF), block(0, 0, 0), bit(BIT_DPID_UP), CONTRL_CMD_BROADCAST);
    EXPECT_TRUE(sent().empty());  // no broadcast frame for a relative step
}

// The control has to give up by itself: the other thread frees the registry only after deal() has
// returned, so a control that waited without limit would hang the test.
TEST_F(Control, BusyRegistryDropsTheControl) {
    public_device_t* r = add(0x0101, 1);
    std::atomic<bool> held{false}, done{false};
    std::thread t([&] {  // holds the registry until the control has given up
        device_lock_entry();
        held = true;
        while (!done) usleep(1000);
        device_unlock_entry();
    });
    while (!held) usleep(1000);
    EXPECT_EQ(deal(dev(0x0101, 1), block(0, 500), bit(BIT_DPID_DIMMER), CONTRL_CMD_PACKAGE), 0);
    done = true;
    t.join();
    deal(dev(0, 0), block(0), 0, CONTRL_CMD_PACKAGE_END);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(r->mDeviceData.dimmer, 0);
    EXPECT_EQ(gDaliCmdFlagObj.deviceContrlFlag.load(), 0);
}

TEST_F(Control, KeyResetRefusesEveryControl) {
    add(0x0101, 1);
    gDaliCmdFlagObj.keyResetFlag = 1;
    EXPECT_EQ(deal(dev(0x0101, 1), block(1), bit(BIT_DPID_ONOFF), CONTRL_CMD_PACKAGE), 0);
    EXPECT_EQ(deal(dev(0xFFFF, 0xFFFF), block(1), bit(BIT_DPID_ONOFF), CONTRL_CMD_BROADCAST), 0);
    // Cleared before the flush, so that an entry batched by a refused control would show up as a
    // frame. The broadcast's 0 proves little by itself, since a sent broadcast returns 0 too.
    gDaliCmdFlagObj.keyResetFlag = 0;
    deal(dev(0, 0), block(0), 0, CONTRL_CMD_PACKAGE_END);
    EXPECT_TRUE(sent().empty());
}

// The sensor model is called only after the registry is released (its lock comes first).
TEST_F(Control, SensorModelCallsComeAfterTheRegistryIsReleased) {
    // Static, because the callbacks are plain function pointers, whose lambdas can capture
    // nothing. The reset below covers a repeated run in one process.
    static std::atomic<int> strategies{0}, onoffs{0}, locked{0};
    strategies = onoffs = locked = 0;
    static device_model_ops_t ops{};
    ops.add_sensor_strategy_data = [](uint16_t, uint16_t, uint16_t devType, uint16_t brightness, const char*) {
        // Probes the lock from inside the callback: a failed trylock means that the registry is
        // still held, and a successful one must be undone at once or the next control would find
        // it busy.
        if (device_trylock_entry() != 0) ++locked; else device_unlock_entry();
        EXPECT_EQ(devType, 0x0201);
        EXPECT_EQ(brightness, 60);
        ++strategies;
    };
    ops.set_sensor_onoff_by_panel = [](uint16_t, uint16_t, uint16_t, uint8_t status, uint8_t, uint8_t) {
        if (device_trylock_entry() != 0) ++locked; else device_unlock_entry();
        EXPECT_EQ(status, 1);
        ++onoffs;
    };
    device_model_ops_set(&ops);
    public_device_t* r = add(0x0101, 1);
    // Ties the lamp to the sensor at address 9, so that dimming the lamp to 60 % reaches
    // add_sensor_strategy_data.
    auto* b = static_cast<bind_automate_t*>(calloc(1, sizeof(bind_automate_t)));
    b->devType = 0x0201;
    b->address = 9;
    r->bind_automate = b;
    add(0x0201, 9);
    one(dev(0x0101, 1), block(0, 600), bit(BIT_DPID_DIMMER));
    deal(dev(0x0201, 9), block(1), bit(BIT_DPID_ONOFF), CONTRL_CMD_PACKAGE);
    EXPECT_EQ(strategies.load(), 1);
    EXPECT_EQ(onoffs.load(), 1);
    EXPECT_EQ(locked.load(), 0);
    EXPECT_EQ(find(0x0201, 9)->mDeviceIotData.status, 1);
}

time_t g_now = 0;
time_t fake_now() { return g_now; }

TEST_F(Control, EnergyOfAnOnOffCycle) {
    device_set_clock(fake_now);
    public_device_t* r = add(0x0101, 1);
    r->device_paramer.maxPower = 10.0f;
    struct tm t {};
    // Years count from 1900 and the month stays 0, so this is 1 January 2026, 10:00 local time.
    t.tm_year = 126;
    t.tm_mday = 1;
    t.tm_hour = 10;
    t.tm_isdst = -1;
    g_now = mktime(&t);  // minute 0
    one(dev(0x0101, 1), block(0, 500), bit(BIT_DPID_DIMMER));
    g_now += 30 * 60;
    one(dev(0x0101, 1), block(0), bit(BIT_DPID_ONOFF));
    EXPECT_NEAR(r->mDeviceIotData.energyNew, 2.5, 1e-9);  // 50 % of 10 W for half an hour
    one(dev(0x0101, 1), block(1), bit(BIT_DPID_ONOFF));
    g_now += 20;
    one(dev(0x0101, 1), block(0), bit(BIT_DPID_ONOFF));  // the same minute: seconds, not an hour
    // 20 s at 5 W add about 0.03, giving 2.53. Counted as a full hour they would add 5 and pass
    // the limit.
    EXPECT_LT(r->mDeviceIotData.energyNew, 2.6);
}

// Two threads controlling their own lamps: each flushed frame holds only its caller's entries.
TEST_F(Control, CallersOnSeveralThreadsKeepTheirOwnBatches) {
    add(0x0101, 1);
    add(0x0101, 2);
    // Each thread batches two entries and flushes them itself, 300 times. A batch shared between
    // threads would mix addresses or change the count of two.
    auto worker = [&](uint16_t addr, uint16_t tenths) {
        const Bytes b = block(0, tenths);
        for (int i = 0; i < 300; ++i) {
            device_frame_deal(dev(0x0101, addr), b.data(), bit(BIT_DPID_DIMMER), CONTRL_CMD_PACKAGE, 0);
            device_frame_deal(dev(0x0101, addr), b.data(), bit(BIT_DPID_DIMMER), CONTRL_CMD_PACKAGE, 0);
            device_frame_deal(dev(0, 0), b.data(), 0, CONTRL_CMD_PACKAGE_END, 0);
        }
    };
    std::thread a(worker, 1, 100), b(worker, 2, 900);
    a.join();
    b.join();
    const std::string one1 = "02 " + hex(Bytes{dali_arc_of_percent(10)});
    const std::string one2 = "04 " + hex(Bytes{dali_arc_of_percent(90)});
    const auto s = sent();
    // Two threads with 300 flushes each. They also have to wait out each other's short use of the
    // registry: a dropped control would leave a frame with one entry, or no frame.
    ASSERT_EQ(s.size(), 600u);
    for (const auto& f : s) {
        ASSERT_EQ(f.count(), 2);
        const std::string p = f.pairs();
        EXPECT_TRUE(p == one1 + " " + one1 || p == one2 + " " + one2) << p;
    }
}

TEST_F(Control, TemporaryFadeTimeChecksItsValues) {
    // The second argument travels as data in A3 04 and is refused from 16 on; the third is the
    // command itself, 46 being 2E.
    EXPECT_EQ(device_send_temporary_fade_time(dev(0x0101, 3), 4, 46), 0);
    EXPECT_EQ(device_send_temporary_fade_time(dev(0x0101, 3), 4, 47), -1);
    EXPECT_EQ(device_send_temporary_fade_time(dev(0x0101, 3), 16, 46), -1);
    EXPECT_EQ(device_send_temporary_fade_time(dev(0x0101, 82), 4, 46), -1);  // would address INITIALISE
    const auto s = sent();
    // The three refused calls send nothing. The accepted one sends its command twice, as DALI
    // requires for configuration commands: three pairs and 12 bytes of framing make 18.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].cmd(), 0x0701);
    EXPECT_EQ(s[0].frame.size(), 18u);
    EXPECT_EQ(s[0].pairs(), "A3 04 07 2E 07 2E");
    EXPECT_EQ(s[0].pacing, 3);
}

}  // namespace
