// Single-bus device configuration: the DALI frames of each parameter for one device (batched),
// a local group and all devices (at once), address changes and their refusals, the driving
// current write and answer, and that every configured value is stored and back after a restart.
#include <gtest/gtest.h>

#include <cstring>

#include "dali/mcu_frame.h"
#include "device/device_config.h"
#include "device_support.h"

namespace {

using namespace devtest;

// Expected strings hold DALI forward frames as byte pairs. A command to one lamp starts with
// address * 2 + 1, so short address 3 reads 07 and address 9 reads 13 in hex. A3, C3 and C5 load
// DTR0, DTR1 and DTR2, and configuration commands appear twice because DALI acts on them only when
// repeated.
class Config : public Fixture {
protected:
    // The second call carries no update bits and follows so that whatever the first one batched
    // for a single device is in the result. The list is returned by value, so a later clear_sent()
    // leaves it intact.
    std::vector<Sent> configure(const device_infor_class& d, const device_paramer_t& p, uint32_t cmd) {
        clear_sent();
        device_configure(d, p, cmd);
        device_configure(d, p, 0);
        return sent();
    }
    // Clearing the registry and reopening the database means that a value found afterwards can
    // only have come from stored rows. Record pointers taken earlier must be looked up again with
    // find(). The frames sent up to this point are dropped at the end.
    void restart() {
        device_registry_clear_for_test();
        device_db_close_for_test();
        ASSERT_EQ(device_db_open(), 0);
        device_registry_init();
        clear_sent();
    }
};

TEST_F(Config, OneDeviceGetsItsParametersInOneBatch) {
    add(0x0102, 3);
    device_paramer_t p{};
    p.fadeTime = 4;
    p.maxBrightness = 1000;
    p.minBrightness = 5;
    p.coolCCT = 2700;
    p.warmCCT = 0;
    // UPDATE_POWERCCT is requested while its value is still zero, and it adds no pairs to the
    // batch.
    const auto s = configure(dev(0x0102, 3), p,
                             UPDATE_FADE_TIME | UPDATE_MAX_BRIGHTNESS | UPDATE_MIN_BRIGHTNESS | UPDATE_COOL_CCT |
                                 UPDATE_WARM_CCT | UPDATE_POWERCCT);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].cmd(), 0x0703);
    // Level 1000 is sent as FE (254) and 5 as 01. Colour limits travel in mirek, high byte in DTR1
    // and low byte in DTR0: 1000000 / 2700 = 370 = 0x0172, sent as C3 01 A3 72. DTR2 picks the
    // limit, 0 for coolest and 1 for warmest, and a warm limit of 0 K becomes 1000 mirek, 0x03E8.
    // C1 08 has to precede F2, since it enables the colour command that follows.
    EXPECT_EQ(s[0].pairs(),
              "A3 04 07 2E 07 2E A3 FE 07 2A 07 2A A3 01 07 2B 07 2B "
              "C5 00 C3 01 A3 72 C1 08 07 F2 07 F2 C5 01 C3 03 A3 E8 C1 08 07 F2 07 F2");
    // Three level or time settings of 3 pairs and two colour limits of 6 make 9 + 12 = 21; the
    // pacing value equals the number of pairs.
    EXPECT_EQ(s[0].count(), 21);
    EXPECT_EQ(s[0].pacing, 21);
    public_device_t* r = find(0x0102, 3);
    EXPECT_EQ(r->device_paramer.maxBrightness, 1000);
    EXPECT_EQ(r->updateParamerFlag, 1);
}

TEST_F(Config, LevelsAboveTheTableAndZeroKelvinOnASingleDevice) {
    add(0x0101, 1);
    device_paramer_t p{};
    p.maxBrightness = 4000;  // above 100 %: 100 %
    p.coolCCT = 0;           // no limit
    const auto s = configure(dev(0x0101, 1), p, UPDATE_MAX_BRIGHTNESS | UPDATE_COOL_CCT);
    ASSERT_EQ(s.size(), 1u);
    // The 0 K cool limit goes out as 0x0064, which is 100 mirek or 10000 K.
    EXPECT_EQ(s[0].pairs(), "A3 FE 03 2A 03 2A C5 00 C3 00 A3 64 C1 08 03 F2 03 F2");
    // The record keeps the limited value, not the 4000 that was asked for.
    EXPECT_EQ(find(0x0101, 1)->device_paramer.maxBrightness, 1000);
}

TEST_F(Config, AddressChangeMovesTheLampAndItsRows) {
    add(0x0102, 3);
    add(0x0101, 5);
    device_paramer_t step{};
    // The step and the name are stored under address 3 first, so that there are rows to carry over
    // when the lamp moves.
    step.cctStep = 30;
    configure(dev(0x0102, 3), step, UPDATE_CCT_STEP);
    device_infor_class named = dev(0x0102, 3);
    snprintf(named.devName, sizeof named.devName, "%s", "Desk");
    update_device_name(named);
    device_paramer_t p{};
    p.address = 9;
    p.fadeTime = 2;
    auto s = configure(dev(0x0102, 3), p, UPDATE_ADDR | UPDATE_FADE_TIME);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_FALSE(s[0].queued);
    // The last two bytes are the old and new addresses in command form: 3 * 2 + 1 = 0x07 and 9 * 2
    // + 1 = 0x13.
    const uint8_t move[] = {0x00, 0x00, 0x03, 0x07, 0x13};
    uint8_t want[32];
    const size_t n = mcu_frame_pack(0xA7, 0x7A, 0x5001, move, sizeof move, want, sizeof want);
    EXPECT_EQ(hex(s[0].frame), hex(Bytes(want, want + n)));
    EXPECT_EQ(s[1].pairs(), "A3 02 13 2E 13 2E");  // the fade time goes to the new address
    ASSERT_NE(find(0x0102, 9), nullptr);
    EXPECT_EQ(find(0x0102, 3), nullptr);
    // One bit per short address in use: bit 3 is released and bit 9 taken, while bit 5 of the
    // other lamp stays.
    EXPECT_EQ(device_public.gearAddrL, (1u << 5) | (1u << 9));
    char name[128] = {0};
    EXPECT_EQ(find_device_name_sql(dev(0x0102, 9), name, 0), 1);
    EXPECT_STREQ(name, "Desk");

    // A used or impossible address is refused; the other parameters still go to the lamp.
    p.address = 5;
    // Address 5 belongs to a lamp of another type, so the check for a used address goes across
    // lamp types.
    s = configure(dev(0x0102, 9), p, UPDATE_ADDR | UPDATE_FADE_TIME);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].pairs(), "A3 02 13 2E 13 2E");
    // DALI short addresses run from 0 to 63, which makes 64 the first value out of range. With no
    // other parameter requested, nothing is sent and the lamp stays at 9.
    p.address = 64;
    s = configure(dev(0x0102, 9), p, UPDATE_ADDR);
    EXPECT_TRUE(s.empty());
    EXPECT_NE(find(0x0102, 9), nullptr);

    restart();  // the lamp comes back at its new address only, with its step
    ASSERT_NE(find(0x0102, 9), nullptr);
    EXPECT_EQ(find(0x0102, 3), nullptr);
    EXPECT_EQ(find(0x0102, 9)->device_paramer.cctStep, 30);
}

TEST_F(Config, InputDevicesTakeOnlyANewAddress) {
    add(0x0201, 4);
    device_paramer_t p{};
    p.address = 12;
    p.fadeTime = 3;
    auto s = configure(dev(0x0201, 4), p, UPDATE_FADE_TIME);
    EXPECT_TRUE(s.empty());
    // Only the address frame goes out, under 0x5002 instead of the 0x5001 used for lamps; the fade
    // time asked for alongside is dropped.
    s = configure(dev(0x0201, 4), p, UPDATE_ADDR | UPDATE_FADE_TIME);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].cmd(), 0x5002);
    EXPECT_NE(find(0x0201, 12), nullptr);
}

TEST_F(Config, ColourTemperatureStepOnlyForColourTemperatureLamps) {
    add(0x0102, 3);
    add(0x0101, 4);
    device_paramer_t p{};
    p.cctStep = 5;
    auto s = configure(dev(0x0102, 3), p, UPDATE_CCT_STEP);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_FALSE(s[0].queued);
    EXPECT_EQ(s[0].frame.size(), 20u);
    // The step sits in DTR0 (A3 05). Only 16 of the 20 bytes are compared, leaving out the four
    // that close the frame.
    EXPECT_EQ(hex(Bytes(s[0].frame.begin(), s[0].frame.begin() + 16)),
              "A1 1A 1F 02 00 0A 00 00 A3 05 C1 08 07 EF 07 EF");
    EXPECT_EQ(find(0x0102, 3)->device_paramer.cctStep, 5);
    EXPECT_EQ(find(0x0102, 3)->updatCCTStepFlag, 1);
    s = configure(dev(0x0101, 4), p, UPDATE_CCT_STEP);
    // A lamp of the wrong type gets neither the frame nor the stored value.
    EXPECT_TRUE(s.empty());
    EXPECT_NE(find(0x0101, 4)->device_paramer.cctStep, 5);
}

TEST_F(Config, DrivingCurrentWriteAndAnswer) {
    add(0x0101, 3);
    device_paramer_t p{};
    p.drivingCurrent = 350;
    const auto s = configure(dev(0x0101, 3), p, UPDATE_DRIVE_CURRENT);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].frame.size(), 38u);
    EXPECT_EQ(s[0].cmd(), 0x0703);
    // The current is written in tenths: 350 * 10 = 3500 = 0x0DAC, high byte at location F0 and low
    // byte at F1 of memory bank 0x80. Writing 55 to location 2 unlocks the bank, so it must come
    // first, and each write is preceded by the repeated write-enable command 81.
    EXPECT_EQ(s[0].pairs(), "C3 80 A3 02 07 81 07 81 C9 55 A3 F0 07 81 07 81 C9 0D A3 F1 07 81 07 81 C9 AC");
    EXPECT_EQ(s[0].pacing, 13);
    public_device_t* r = find(0x0101, 3);
    // Zeroed so that the 350 checked below can only come from decoding the answer, 0x0DAC / 10.
    r->device_paramer.drivingCurrent = 0;
    const uint8_t answer[] = {0x0D, 0xAC};
    // The first argument is the address byte 0x07, not the short address 3.
    update_device_driving_current(0x07, answer);
    EXPECT_EQ(r->device_paramer.drivingCurrent, 350);
    EXPECT_EQ(r->paramerInit, 1);
    // A null answer leaves the last known current in place.
    update_device_driving_current(0x07, nullptr);
    EXPECT_EQ(r->device_paramer.drivingCurrent, 350);
}

TEST_F(Config, BroadcastFramesAndEveryLamp) {
    add(0x0101, 1);
    add(0x0104, 2);  // XY lamps are configured like the others
    add(0x0202, 3);
    device_paramer_t p{};
    p.fadeTime = 4;
    p.coolCCT = 0;
    p.warmCCT = 0;
    p.tempThreshold = 60;
    clear_sent();
    device_configure(dev(0xFFFF, 0xFFFF), p, UPDATE_FADE_TIME | UPDATE_COOL_CCT | UPDATE_WARM_CCT | UPDATE_TEMP_THRESHOLDS);
    const auto s = sent();
    // Four parameters give three frames: the temperature threshold is only kept in the records. A
    // single call is enough here, with no closing call as in configure().
    ASSERT_EQ(s.size(), 3u);
    // Limits first; 0 K means no limit, as for one device (coolest 100, warmest 1000 mirek).
    EXPECT_EQ(s[0].cmd(), 0x0701);
    EXPECT_EQ(s[0].frame.size(), 24u);
    EXPECT_EQ(s[0].pairs(), "C5 00 C3 00 A3 64 C1 08 FF F2 FF F2");
    EXPECT_EQ(s[0].pacing, 6);
    EXPECT_EQ(s[1].pairs(), "C5 01 C3 03 A3 E8 C1 08 FF F2 FF F2");
    EXPECT_EQ(s[2].frame.size(), 18u);
    EXPECT_EQ(s[2].pairs(), "A3 04 FF 2E FF 2E");
    EXPECT_EQ(s[2].pacing, 3);
    EXPECT_EQ(find(0x0101, 1)->device_paramer.fadeTime, 4);
    EXPECT_EQ(find(0x0104, 2)->device_paramer.tempThreshold, 60);
    EXPECT_EQ(find(0x0104, 2)->updateParamerFlag, 1);
}

struct FakeGroups {
    static int find(uint16_t, uint8_t id, uint8_t* daliGroup, char* name, size_t size, device_infor_class* m, int,
                    int* count) {
        if (id == 7) {
            *daliGroup = 2;
            snprintf(name, size, "%s", "Office");
            m[0] = dev(0x0101, 1);
            m[1] = dev(0x0101, 2);
            *count = 2;
            return 1;
        }
        if (id == 8) {
            *daliGroup = 0xFF;  // no DALI group of its own
            *count = 0;
            return 1;
        }
        return 0;
    }
};

TEST_F(Config, LocalGroupUsesItsDaliGroup) {
    add(0x0101, 1);
    add(0x0101, 2);
    add(0x0101, 3);
    device_paramer_t p{};
    p.fadeTime = 4;
    clear_sent();
    device_configure(dev(0x0401, 7), p, UPDATE_FADE_TIME);  // no group model: nothing
    EXPECT_TRUE(sent().empty());
    // Static, so the pointer handed to device_model_ops_set() remains valid after the test body
    // ends.
    static device_model_ops_t ops{};
    ops.find_local_group = FakeGroups::find;
    device_model_ops_set(&ops);
    device_configure(dev(0x0401, 7), p, UPDATE_FADE_TIME);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].cmd(), 0x0702);
    // A group address byte is 0x80 + group * 2 + 1, so DALI group 2 gives 85 and one frame serves
    // both members.
    EXPECT_EQ(s[0].pairs(), "A3 04 85 2E 85 2E");
    EXPECT_EQ(find(0x0101, 1)->device_paramer.fadeTime, 4);
    EXPECT_EQ(find(0x0101, 2)->device_paramer.fadeTime, 4);
    // Lamp 3 is not in the member list, so its record must stay unchanged.
    EXPECT_EQ(find(0x0101, 3)->device_paramer.fadeTime, 0);
    clear_sent();
    device_configure(dev(0x0401, 8), p, UPDATE_FADE_TIME);  // a group without a bus address
    device_configure(dev(0x0401, 9), p, UPDATE_FADE_TIME);  // no such group
    EXPECT_TRUE(sent().empty());
}

TEST_F(Config, EveryConfiguredValueIsStoredAndBackAfterRestart) {
    add(0x0102, 3);
    device_paramer_t p{};
    p.maxBrightness = 800;
    p.minBrightness = 100;
    p.fadeTime = 3;
    p.fadeRate = 6;
    p.powerStatus = 200;
    p.systemFailStatus = 100;
    p.coolCCT = 6000;
    p.warmCCT = 2800;
    p.phyCoolCCT = 6500;
    p.phyWarmCCT = 2700;
    p.standbyPower = 0.25f;
    p.maxPower = 18.5f;
    p.runningTimeMax = 20000;
    p.tempMax = 85;
    p.tempThreshold = 55;
    p.runningTimeThreshold = 9000;
    p.drivingCurrent = 350;
    p.cctStep = 20;
    // The mask sets bits 0 to 22. UPDATE_ADDR is taken out because p.address is 0 and would ask
    // for a move to that address.
    configure(dev(0x0102, 3), p, 0x7FFFFF & ~UPDATE_ADDR);
    restart();
    public_device_t* r = find(0x0102, 3);
    ASSERT_NE(r, nullptr);
    const device_paramer_t& q = r->device_paramer;
    EXPECT_EQ(q.maxBrightness, 800);
    EXPECT_EQ(q.minBrightness, 100);
    EXPECT_EQ(q.fadeTime, 3);
    EXPECT_EQ(q.fadeRate, 6);
    EXPECT_EQ(q.powerStatus, 200);
    EXPECT_EQ(q.systemFailStatus, 100);
    EXPECT_EQ(q.coolCCT, 6000);
    EXPECT_EQ(q.warmCCT, 2800);
    EXPECT_EQ(q.phyCoolCCT, 6500);
    EXPECT_EQ(q.phyWarmCCT, 2700);
    EXPECT_FLOAT_EQ(q.standbyPower, 0.25f);
    EXPECT_FLOAT_EQ(q.maxPower, 18.5f);
    EXPECT_EQ(q.runningTimeMax, 20000u);
    EXPECT_EQ(q.tempMax, 85);
    EXPECT_EQ(q.tempThreshold, 55);
    EXPECT_EQ(q.runningTimeThreshold, 9000u);
    EXPECT_EQ(q.drivingCurrent, 350);
    EXPECT_EQ(q.cctStep, 20);
}

TEST_F(Config, RecordSetters) {
    EXPECT_EQ(get_device_data_status(dev(0x0101, 1)).flag, 0);
    // This pointer is used again after another record is added, so the test relies on records
    // staying where they are in memory.
    public_device_t* r = add(0x0101, 1);
    r->mDeviceIotData.bright_value = 420;
    const device_iot_data_class got = get_device_data_status(dev(0x0101, 1));
    EXPECT_EQ(got.flag, 1);
    EXPECT_EQ(got.bright_value, 420);
    add(0x0202, 5);
    set_device_status_enable(dev(0x0202, 5), 1);
    EXPECT_EQ(find(0x0202, 5)->mDeviceIotData.status, 1);
    device_infor_class n = dev(0x0101, 1);
    std::memset(n.devName, 'x', sizeof n.devName);  // no terminator from the caller
    update_device_name(n);
    // The name is cut to leave room for the terminator, so a completely filled buffer loses its
    // last character.
    EXPECT_EQ(std::strlen(r->mDeviceInfor.devName), sizeof n.devName - 1);
}

}  // namespace
