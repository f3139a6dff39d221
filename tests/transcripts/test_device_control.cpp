// Transcript of device control over the running link: each request's DALI frames reach the
// simulated bus, whose gear then shows the level, colour temperature, xy point and RGBWAF
// levels asked for; a property a request does not carry is left as the gear has it.
#include <unistd.h>

#include "board/board.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_control.h"
#include "transcript.h"

namespace {

// The four short addresses match the devices SetUp registers, and every gear starts at level 0, so
// a non-zero level later can only come from a request. The 153 to 400 range of gear 3 has to
// contain the 370 the test expects for 2700 K.
const char* kBuses = R"({"buses":[{"channel":0,"gear":[
    {"short":2,"type":6,"level":0},
    {"short":3,"type":8,"level":0,"tc_coolest":153,"tc_warmest":400},
    {"short":5,"type":8,"colour":"xy","level":0},
    {"short":7,"type":8,"colour":"rgbwa","level":0}]}]})";

// Zero-filled request payload. A test sets just the bytes of the property its mask names; left
// untouched, it reads as "off" for the on/off bit.
struct Data {
    uint8_t b[DEVICE_CONTROL_DATA_SIZE] = {};
};

class DeviceControl : public transcript::LinkFixture {
protected:
    void SetUp() override {
        root_.mkdir("/DALI");
        board_common_infor.boardBusType = 1;
        // The simulator has to be up before the link is initialised, since the link opens the
        // simulated port and probes the MCU on it.
        start_sim(1500000, kBuses);
        uart2_dali_init();
        public_bus_device_init();
        device_sql_init();
        dev_paramer_db_init();
        for (auto [type, addr] : std::vector<std::pair<uint16_t, uint16_t>>{
                 {DEV_TYPE_DIMMER, 2}, {DEV_TYPE_CCT, 3}, {DEV_TYPE_XY, 5}, {DEV_TYPE_RGBWA, 7}}) {
            device_infor_class d{};
            d.dt = 1;
            d.mDevType = type;
            d.mCode = device_mcode_by_type(type);
            d.mDevAddr = addr;
            insert_bus_device_public(d, device_parame_t{}, device_data_class{}, 2);
        }
        // Start-up traffic gets time to finish before the transcript is cleared, because acked_
        // counts from zero and the golden comparison starts here.
        usleep(100000);
        sim().clear_transcript();
    }
    // One request of `frames` MCU frames; returns once the MCU has acknowledged each of them.
    void control(uint16_t type, uint16_t addr, const Data& d, uint32_t dpid, uint8_t flag = CONTRL_CMD_APP,
                 size_t frames = 1) {
        device_infor_class i{};
        i.mDevType = type;
        i.mDevAddr = addr;
        i.mCode = device_mcode_by_type(type);
        device_frame_deal(i, d.b, dpid, flag, CONTRL_BY_OBJCT_IDLE);
        // Running total over the whole test, as wait_lines counts matching lines since the last
        // clear: the third single-frame request waits for three lines each way.
        acked_ += frames;
        ASSERT_TRUE(wait_lines(">> ", acked_, 2000)) << "frames sent: " << sim().count(">> ");
        ASSERT_TRUE(wait_lines("<< ", acked_, 2000));
    }
    size_t acked_ = 0;
    // Copies the gear's state inside with_bus, so the caller holds a snapshot. The address must
    // exist in kBuses, as the result of find is dereferenced unchecked.
    orvsim::ControlGear gear(uint8_t sa) {
        orvsim::ControlGear g;
        sim().with_bus(0, [&](orvsim::DaliBus& b, uint64_t) { g = *b.find(sa); });
        return g;
    }
    uint8_t level(uint8_t sa) {
        uint8_t l = 0;
        sim().with_bus(0, [&](orvsim::DaliBus& b, uint64_t now) { l = b.find(sa)->level_at(now); });
        return l;
    }
};

constexpr uint32_t M(int bit) { return 1u << bit; }

TEST_F(DeviceControl, RequestsReachTheGearAndLeaveUncarriedPropertiesAlone) {
    Data on;
    on.b[0] = 1;
    Data full;
    full.b[1] = 0x03;
    full.b[2] = 0xE8;  // 1000 = 100 %
    step("dimmer 2: on, then 100 %");
    control(DEV_TYPE_DIMMER, 2, on, M(BIT_DPID_ONOFF));
    EXPECT_EQ(level(2), 229);  // 50 % when no level was set before
    control(DEV_TYPE_DIMMER, 2, full, M(BIT_DPID_DIMMER));
    EXPECT_EQ(level(2), 254);

    Data warm;
    // High byte first: 2700 is 0x0A8C, so b[3] is 0x0A and b[4] is 0x8C.
    warm.b[3] = 2700 >> 8;
    warm.b[4] = 2700 & 0xFF;
    step("colour-temperature gear 3: on, then 2700 K");
    control(DEV_TYPE_CCT, 3, on, M(BIT_DPID_ONOFF));
    control(DEV_TYPE_CCT, 3, warm, M(BIT_DPID_CCT));
    // 1,000,000 / 2700 = 370.37, cut to 370.
    EXPECT_EQ(gear(3).tc, 370);
    EXPECT_EQ(level(3), 229);

    Data green;
    // Colour travels as twelve hex digits in ASCII, not as binary: "0078" is 120. The length of 12
    // leaves out the terminating zero.
    memcpy(green.b + 13, "007803E803E8", 12);  // hue 120, full saturation, value 990
    Data white;
    white.b[5] = 0x80;
    step("RGBWA gear 7: on, green, then white 0x80");
    control(DEV_TYPE_RGBWA, 7, on, M(BIT_DPID_ONOFF));
    control(DEV_TYPE_RGBWA, 7, green, M(BIT_DPID_RGB));
    EXPECT_EQ(gear(7).rgbwaf[0], 0);
    EXPECT_EQ(gear(7).rgbwaf[1], 252);
    EXPECT_EQ(gear(7).rgbwaf[2], 0);
    control(DEV_TYPE_RGBWA, 7, white, M(BIT_DPID_W));
    EXPECT_EQ(gear(7).rgbwaf[3], 0x80);
    EXPECT_EQ(gear(7).rgbwaf[1], 252);  // the colour of the last request is not sent again
    EXPECT_EQ(gear(7).rgbwaf[4], 0);
    EXPECT_EQ(level(7), 229);

    Data x;
    // Here b[13] is a binary high byte; with b[14] left at 0 the value is 0x5000.
    x.b[13] = 0x50;
    step("xy gear 5: on, then x 0x5000");
    control(DEV_TYPE_XY, 5, on, M(BIT_DPID_ONOFF));
    control(DEV_TYPE_XY, 5, x, M(BIT_DPID_X));
    EXPECT_EQ(gear(5).x, 0x5000);
    EXPECT_EQ(gear(5).y, 0);

    Data off;
    step("broadcast off on the channel");
    // A single frame switches off all four gear, so the default count of one acknowledgement
    // holds.
    control(DEV_TYPE_CHANNEL_ALL, 255, off, M(BIT_DPID_ONOFF), CONTRL_CMD_BROADCAST);
    for (uint8_t sa : {2, 3, 5, 7}) EXPECT_EQ(level(sa), 0) << int(sa);
    EXPECT_EQ(gear(3).tc, 370);

    transcript::expect_golden(transcript::exchange(sim()));
}

}  // namespace
