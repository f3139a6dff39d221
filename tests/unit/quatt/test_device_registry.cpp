// Device registry: insert, clear-out and delete keep counters, occupancy maps and bindings right,
// against real device.db and devParamer.db files in a private root.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "common/common.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/uart2.h"
#include "device_fixture.h"
#include "testutil/mcu_frames.h"

using namespace devtest;

namespace {

// Common base for the registry tests. SetUp builds a four-bus registry, and the two helpers reduce
// look-ups and inserts to one line, so a test body is mostly expected counters.
class Registry : public DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        // Has to be set before start_device_side(), because the board type decides which channels
        // exist at start: 4 gives channels 0 to 3, 1 gives channel 0 alone.
        board_common_infor.boardBusType = 4;
        start_device_side();
    }
    // The lock covers just the search. The returned pointer is used after it is released, so a
    // caller must not have another thread changing the registry meanwhile. Null means the channel
    // does not exist.
    static bus_channel_t* ch(uint16_t n) {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        return find_bus_channel(n);
    }
    // Inserts with zeroed parameters and live data, so whatever a test later finds in the record
    // was filled in by the insert itself. The default cmdType 2 is the mode that looks up stored
    // rows; 0 is the start-up load.
    static void insert(device_infor_class d, uint8_t cmdType = 2) {
        insert_bus_device_public(d, device_parame_t{}, device_data_class{}, cmdType);
    }
};

TEST_F(Registry, FourBusBoardCreatesChannelsZeroToThreeInOrder) {
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    int expect = 0;
    // expect serves as both the next channel number and the count. A gap or wrong order fails
    // inside the loop, and an empty or short list fails at the final comparison with 4.
    for (bus_channel_t* c = public_bus_device.bus_channel; c; c = c->next) EXPECT_EQ(c->channel, expect++);
    EXPECT_EQ(expect, 4);
}

TEST_F(Registry, OneBusBoardHasOnlyChannelZeroAndCreatesOthersOnDemand) {
    // The base SetUp has already built four channels, so they must go before the board type is
    // changed and the registry is built again.
    registry_drop();
    board_common_infor.boardBusType = 1;
    public_bus_device_init();
    EXPECT_NE(ch(0), nullptr);
    EXPECT_EQ(ch(1), nullptr);
    insert(gear(DEV_TYPE_DIMMER, 7, 3));  // radio node
    // Channel 7 did not exist before the insert. The ASSERT stops the test here on null, since the
    // next lines dereference the result.
    ASSERT_NE(ch(7), nullptr);
    EXPECT_EQ(ch(7)->gearSum, 1);
    EXPECT_EQ(ch(7)->gearAddrL, 1u << 3);
    EXPECT_EQ(count_records(7), 1);
}

// One table of inserts on channel 1, each checked against the channel's counters and maps.
TEST_F(Registry, InsertTableKeepsCountersAndMaps) {
    // The expected values are running totals on one channel, not the effect of the single row, so
    // the order of the rows matters. gearL holds one bit for each gear address 0 to 31, gearH for
    // 32 to 63, and devL does the same for low input device addresses.
    struct Case {
        const char* what;
        device_infor_class dev;
        uint8_t cmdType;
        int records, gearSum, deviceNum;
        uint32_t gearL, gearH, devL;
    };
    // Address 40 sets bit 40 - 32 = 8 of the high map. Two instances at input address 5 add two
    // records but share one bit, which is why records grows from 3 to 4 while devL stays at 1u <<
    // 5. Repeating an insert changes nothing.
    const Case cases[] = {
        {"new gear", gear(DEV_TYPE_DIMMER, 1, 3), 2, 1, 1, 0, 1u << 3, 0, 0},
        {"same gear again", gear(DEV_TYPE_DIMMER, 1, 3), 2, 1, 1, 0, 1u << 3, 0, 0},
        {"gear at 40", gear(DEV_TYPE_CCT, 1, 40), 2, 2, 2, 0, 1u << 3, 1u << 8, 0},
        {"input instance (mCode 254) not counted", input(DEV_TYPE_MOTION, 1, 5, 0, 2), 2, 3, 2, 0,
         1u << 3, 1u << 8, 1u << 5},
        {"second instance of it", input(DEV_TYPE_MOTION, 1, 5, 1, 2), 2, 4, 2, 0, 1u << 3, 1u << 8,
         1u << 5},
        {"same instance again", input(DEV_TYPE_MOTION, 1, 5, 1, 2), 2, 4, 2, 0, 1u << 3, 1u << 8,
         1u << 5},
        {"search-found input device counted", input(DEV_TYPE_PANEL_4, 1, 6, 0, 1, 0x104), 2, 5, 2, 1,
         1u << 3, 1u << 8, (1u << 5) | (1u << 6)},
        {"start-up load (cmdType 0) counts too", gear(DEV_TYPE_SWITCH, 1, 0), 0, 6, 3, 1,
         (1u << 3) | 1u, 1u << 8, (1u << 5) | (1u << 6)},
    };
    for (const Case& c : cases) {
        // Adds the row's text to a failure message; without it, a failed check inside the loop
        // would not tell which insert caused it.
        SCOPED_TRACE(c.what);
        insert(c.dev, c.cmdType);
        // Looked up again after the insert, because the first row may be what creates the
        // channel's contents and the counters are read live from it.
        bus_channel_t* c1 = ch(1);
        ASSERT_NE(c1, nullptr);
        EXPECT_EQ(count_records(1), c.records);
        EXPECT_EQ(c1->gearSum, c.gearSum);
        EXPECT_EQ(c1->deviceNum, c.deviceNum);
        EXPECT_EQ(c1->gearAddrL, c.gearL);
        EXPECT_EQ(c1->gearAddrH, c.gearH);
        EXPECT_EQ(c1->deviceAddrL, c.devL);
        EXPECT_EQ(c1->deviceAddrH, 0u);
    }
    // The gear count is stored on each counted insert with look-up (not by the start-up load).
    EXPECT_EQ(get_device_sum(1), 2);
    // Several inserts stored the gear count, yet one row exists for the channel: the stored count
    // is replaced, not appended. Its value is 2 although gearSum ended at 3, since the last gear
    // came in with cmdType 0.
    EXPECT_EQ(query_int(devdb(), "select count(*) from tbDeviceNum where channel=1"), 1);
}

// With both databases holding nothing for this gear, the insert must supply values itself. The
// zeroed parameters passed by insert() show that the non-zero results below are defaults and not
// copies of the argument.
TEST_F(Registry, NewGearWithoutStoredParametersTakesDefaults) {
    insert(gear(DEV_TYPE_CCT, 0, 9));
    channel_device_t* d = find(0, DEV_TYPE_CCT, 9);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->device_source_state_e, FROM_NEW_INSERT);
    EXPECT_FLOAT_EQ(d->device_paramer.maxPower, 10.0f);
    EXPECT_FLOAT_EQ(d->device_paramer.standbyPower, 0.1f);
    EXPECT_EQ(d->device_paramer.runningTimeMax, 15552000u);
    EXPECT_EQ(d->device_paramer.runningTimeThreshold, 15552000u);
    EXPECT_EQ(d->device_paramer.tempMax, 50);
    EXPECT_STREQ(d->mDeviceInfor.devName, "CCT");
    EXPECT_EQ(d->onoffline, 1);
    EXPECT_EQ(d->updateFlag, 1);
    // A lower bound is enough here: it rules out a zero year and a year counted from 1900, without
    // tying the test to the day it runs.
    EXPECT_GE(d->mDeviceData.recordYear, 2000);
}

// Both stored rows must be written before the insert, as the look-up happens during it. The gear
// inserted afterwards is built without the serial number, so finding the serial in the record
// proves that it came from storage.
TEST_F(Registry, NewGearWithStoredParametersTakesThemAndItsStoredName) {
    device_infor_class g = gear(DEV_TYPE_DIMMER, 2, 11, "0102030405060708090A0B0C0D0E");
    device_parame_t p{};
    p.fadeTime = 7;
    p.maxBrightness = 900;
    p.maxPower = 42.5f;
    p.standbyPower = 0.25f;
    insert_dev_paramer_db(g, p);
    // The name contains double and single quotes, so it returns unchanged only if it is passed to
    // SQL without being cut or altered at a quote.
    snprintf(g.devName, sizeof g.devName, "%s", "Hall \"north\" 'A'");
    insert_devicedb(g);
    insert(gear(DEV_TYPE_DIMMER, 2, 11));
    channel_device_t* d = find(2, DEV_TYPE_DIMMER, 11);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->device_source_state_e, FROM_DATEBASE);
    EXPECT_EQ(d->device_paramer.fadeTime, 7);
    EXPECT_EQ(d->device_paramer.maxBrightness, 900);
    EXPECT_FLOAT_EQ(d->device_paramer.maxPower, 42.5f);
    EXPECT_STREQ(d->device_paramer.sn, "0102030405060708090A0B0C0D0E");
    EXPECT_STREQ(d->mDeviceInfor.devName, "Hall \"north\" 'A'");
}

// Storage holds fadeTime 9 and the caller passes 3. Ending with 3 shows that this mode takes the
// caller's parameters as they are and does not replace them with the stored ones.
TEST_F(Registry, StartUpInsertDoesNoDatabaseLookUp) {
    device_infor_class g = gear(DEV_TYPE_DIMMER, 0, 4);
    device_parame_t stored{};
    stored.fadeTime = 9;
    insert_dev_paramer_db(g, stored);
    device_parame_t given{};
    given.fadeTime = 3;
    insert_bus_device_public(g, given, device_data_class{}, DEVCIE_PARAMER_INIT);
    channel_device_t* d = find(0, DEV_TYPE_DIMMER, 4);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->device_paramer.fadeTime, 3);
    // The record is still marked as coming from the database, although no look-up was made: in
    // this mode the caller is taken to have loaded the parameters already.
    EXPECT_EQ(d->device_source_state_e, FROM_DATEBASE);
    EXPECT_EQ(query_int(devdb(), "select count(*) from tbDeviceNum"), 0);
}

// The two update modes must not disturb each other's half of the record, and neither may count the
// gear a second time.
TEST_F(Registry, UpdateModesReplaceParametersOrLiveStateOfExistingGear) {
    insert(gear(DEV_TYPE_DIMMER, 0, 4));
    device_parame_t p{};
    p.fadeRate = 5;
    insert_bus_device_public(gear(DEV_TYPE_DIMMER, 0, 4), p, device_data_class{}, DEVCIE_PARAMER_UPDATE);
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 4)->device_paramer.fadeRate, 5);
    device_data_class data{};
    data.dimmer = 77;
    // Zeroed parameters are passed on purpose with the live data. If this mode copied them too,
    // fadeRate would fall from 5 to 0 and the check below would fail.
    insert_bus_device_public(gear(DEV_TYPE_DIMMER, 0, 4), device_parame_t{}, data, DEVCIE_DATA_UPDATE);
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 4)->mDeviceData.dimmer, 77);
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 4)->device_paramer.fadeRate, 5);
    EXPECT_EQ(count_records(0), 1);
    EXPECT_EQ(ch(0)->gearSum, 1);
}

// A sensor with several instances gets a suffix of its instance number plus one, in two digits:
// instance 1 of 2 becomes -02 and instance 2 of 3 becomes -03. The single-instance sensor and the
// panels get the bare name.
TEST_F(Registry, DefaultNamesOfInputDevices) {
    struct Case {
        device_infor_class dev;
        const char* name;
    } cases[] = {
        {input(DEV_TYPE_MOTION, 0, 1, 1, 2), "Motion Sensor -02"},
        {input(DEV_TYPE_MOTION, 0, 2, 0, 1), "Motion Sensor"},
        {input(DEV_TYPE_ILLUMINANCE, 0, 3, 2, 3), "Illuminance Sensor -03"},
        {input(DEV_TYPE_PANEL_ROTARY, 0, 4), "Rotating Panel"},
        {input(DEV_TYPE_PANEL_8, 0, 5), "Key 8 Panel"},
    };
    for (const Case& c : cases) {
        insert(c.dev);
        // The instance number is part of the key here; address and type alone would not tell the
        // instances of one sensor apart.
        channel_device_t* d = find(0, c.dev.mDevType, c.dev.mDevAddr, c.dev.instanceNo);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->mDeviceInfor.devName, c.name);
    }
    // New sensors and panels without stored rows get their defaults.
    channel_device_t* m = find(0, DEV_TYPE_MOTION, 1, 1);
    // Defaults differ by type, so one motion sensor, one illuminance sensor and one panel are
    // sampled: eventFilter is 31 for the first and 1 for the second, while the panel has a key
    // time instead.
    EXPECT_EQ(m->device_source_state_e, FROM_NEW_INSERT);
    EXPECT_EQ(m->device_paramer.eventFilter, 31);
    EXPECT_EQ(m->device_paramer.enableStatus, 1);
    EXPECT_EQ(find(0, DEV_TYPE_ILLUMINANCE, 3, 2)->device_paramer.eventFilter, 1);
    EXPECT_EQ(find(0, DEV_TYPE_PANEL_8, 5)->device_paramer.keyLongTime, 10);
}

// Channel 0 with two gear, a two-instance motion sensor and a panel, and a binding on gear 1.
class RegistryRemove : public Registry {
protected:
    // Channel 0 starts with five records: gearSum 2, deviceNum 1 (the panel), gear bits for
    // address 1 in the low map and 33 - 32 = 1 in the high map, and input bits 5 and 6. The
    // expectations of the derived tests are differences from this state.
    void SetUp() override {
        Registry::SetUp();
        insert(gear(DEV_TYPE_DIMMER, 0, 1));
        insert(gear(DEV_TYPE_CCT, 0, 33));
        insert(input(DEV_TYPE_MOTION, 0, 5, 0, 2));
        insert(input(DEV_TYPE_MOTION, 0, 5, 1, 2));
        insert(input(DEV_TYPE_PANEL_2, 0, 6, 0, 1, 0x102));
        insert(gear(DEV_TYPE_DIMMER, 1, 2));  // another channel stays untouched
        bind_automate_t b{};
        b.devType = DEV_TYPE_MOTION;
        b.channel = 0;
        b.address = 5;
        b.instanceNo = 1;
        snprintf(b.sn, sizeof b.sn, "%s", "A1B2C3D4E5F6");
        // Must follow the insert of gear 1, since a binding for a device that is not in the
        // registry is not stored. It ties the gear to instance 1 of the motion sensor.
        set_device_beyond_automate(gear(DEV_TYPE_DIMMER, 0, 1), b);
    }
    // Counts rows in device.db and not list nodes in memory, so the result stays meaningful after
    // the gear's record is gone. Type 257 is 0x0101, the dimmer.
    long long bindings() const {
        return query_int(devdb(), "select count(*) from tb_bindAtuomate where deviceType=257 and "
                                  "channel=0 and address=1");
    }
};

TEST_F(RegistryRemove, ClearOutAndDeleteTable) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing; an
        // operation that needs a local variable would not convert to it.
        void (*op)();
        int records;
        int gearSum, gearSumOld, deviceNum;
        uint32_t gearL, gearH, devL;
        // Expected presence, 1 or 0, of dimmer 1 and of instance 1 of the motion sensor after the
        // operation.
        int gear1, motion;
    };
    // Each row starts from the fixture's five records, so rows are independent. In these rows
    // gearSumOld equals the number of gear removed: 2 when both go, 1 for the single delete, 0
    // when only input devices go or nothing matches.
    const Case cases[] = {
        {"clear gear", [] { clear_device_all_cache(0, 1); }, 3, 0, 2, 1, 0, 0, (1u << 5) | (1u << 6), 0,
         1},
        {"clear input devices", [] { clear_device_all_cache(0, 2); }, 2, 2, 0, 0, 1u << 1, 1u << 1, 0, 1,
         0},
        {"clear everything", [] { clear_device_all_cache(0, 0); }, 0, 0, 2, 0, 0, 0, 0, 0, 0},
        {"delete one gear",
         [] { delete_public_device_database(gear(DEV_TYPE_DIMMER, 0, 1)); }, 4, 1, 1, 1, 0, 1u << 1,
         (1u << 5) | (1u << 6), 0, 1},
        {"delete one input address (every instance)",
         [] { delete_public_device_database(input(DEV_TYPE_MOTION, 0, 5)); }, 3, 2, 0, 0, 1u << 1,
         1u << 1, 1u << 6, 1, 0},
        {"delete all of the channel (255, dt 0)",
         [] {
             // Address 255 stands for the whole channel and dt 0 widens the delete to gear and
             // input devices alike, which is why no record is left.
             device_infor_class all{};
             all.channel = 0;
             all.mDevAddr = 255;
             all.dt = 0;
             delete_public_device_database(all);
         },
         0, 0, 2, 0, 0, 0, 0, 0, 0},
        {"delete of an unknown address changes nothing",
         [] { delete_public_device_database(gear(DEV_TYPE_DIMMER, 0, 20)); }, 5, 2, 0, 1, 1u << 1,
         1u << 1, (1u << 5) | (1u << 6), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh fixture for every row.
        TearDown();
        // The files must go between TearDown and SetUp, so that rows stored for the previous case
        // do not reach the next one. Calls stay paired: the framework's own SetUp is closed by the
        // first TearDown here, and the last SetUp by the framework's TearDown.
        std::filesystem::remove(devdb());
        std::filesystem::remove(pardb());
        SetUp();
        // Read after SetUp, because its inserts belong to the preparation; the comparison below is
        // to see just the effect of the operation.
        uint32_t gen = public_bus_device_generation.load();
        c.op();
        // The generation must move in the unknown-address row as well, where no record changes. A
        // change of the number therefore does not prove that a device was removed.
        EXPECT_NE(public_bus_device_generation.load(), gen);
        bus_channel_t* c0 = ch(0);
        EXPECT_EQ(count_records(0), c.records);
        EXPECT_EQ(c0->gearSum, c.gearSum);
        EXPECT_EQ(c0->gearSumOld, c.gearSumOld);
        EXPECT_EQ(c0->deviceNum, c.deviceNum);
        EXPECT_EQ(c0->gearAddrL, c.gearL);
        EXPECT_EQ(c0->gearAddrH, c.gearH);
        EXPECT_EQ(c0->deviceAddrL, c.devL);
        // Compares two truth values, so one line covers both the rows that expect the record to be
        // there and those that expect it gone.
        EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 1) != nullptr, c.gear1 == 1);
        EXPECT_EQ(find(0, DEV_TYPE_MOTION, 5, 1) != nullptr, c.motion == 1);
        // The binding of gear 1 is in device.db whatever happened to the record.
        EXPECT_EQ(bindings(), 1);
        // Channel 1 has a dimmer as well, at address 2. It catches an operation that removes by
        // type or address without looking at the channel.
        EXPECT_EQ(count_records(1), 1);
        EXPECT_EQ(ch(1)->gearSum, 1);
    }
}

TEST_F(RegistryRemove, BindingsComeBackWhenTheGearReturns) {
    clear_device_all_cache(0, 1);
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 1), nullptr);
    insert(gear(DEV_TYPE_DIMMER, 0, 1));
    // The record is looked up anew, since the clear-out removed the one that carried the binding
    // in memory. What is found on the new record was read back from device.db during the insert.
    channel_device_t* d = find(0, DEV_TYPE_DIMMER, 1);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->bind_automate, nullptr);
    EXPECT_EQ(d->bind_automate->address, 5);
    EXPECT_EQ(d->bind_automate->instanceNo, 1);
    EXPECT_STREQ(d->bind_automate->sn, "A1B2C3D4E5F6");
    // One node only: reloading must not add the same binding twice.
    EXPECT_EQ(d->bind_automate->next, nullptr);
    // Re-inserting after the clear-out counts the gear again; gearSumOld < gearSum tells main
    // that group assignments must be sent again.
    EXPECT_EQ(ch(0)->gearSumOld, 2);
    EXPECT_EQ(ch(0)->gearSum, 1);
}

TEST_F(RegistryRemove, BindingsAreWrittenThroughAndNotRepeated) {
    bind_automate_t b{};
    b.devType = DEV_TYPE_MOTION;
    b.address = 5;
    b.instanceNo = 1;
    snprintf(b.sn, sizeof b.sn, "%s", "A1B2C3D4E5F6");
    // A binding equal in every field is ignored. Changing just instanceNo makes it a different
    // one, so the count then rises to 2.
    set_device_beyond_automate(gear(DEV_TYPE_DIMMER, 0, 1), b);  // same again
    EXPECT_EQ(bindings(), 1);
    b.instanceNo = 0;
    set_device_beyond_automate(gear(DEV_TYPE_DIMMER, 0, 1), b);
    EXPECT_EQ(bindings(), 2);
    channel_device_t* d = find(0, DEV_TYPE_DIMMER, 1);
    // Takes the address of the list head, so that removing the first node can change the head
    // itself. The matching row in device.db goes with it, as the next count shows.
    EXPECT_EQ(deleteDeviceBindAutomate(&d->bind_automate, b), 1);
    EXPECT_EQ(bindings(), 1);
    // The result tells two misses apart: 0 when the list has nodes but none matches (the instance
    // 1 binding is still there), -1 when the list is empty.
    EXPECT_EQ(deleteDeviceBindAutomate(&d->bind_automate, b), 0);
    bind_automate_t* empty = nullptr;
    EXPECT_EQ(deleteDeviceBindAutomate(&empty, b), -1);
    // Unknown device: nothing stored.
    set_device_beyond_automate(gear(DEV_TYPE_DIMMER, 0, 30), b);
    EXPECT_EQ(query_int(devdb(), "select count(*) from tb_bindAtuomate where address=30"), 0);
}

// Mode 1 clears the group and leaves the scene, mode 2 clears the scene. The result is 1 when the
// gear was found, 0 when the address or channel is unknown, and -1 when there is no registry.
TEST_F(RegistryRemove, GroupSceneClearAndCounts) {
    channel_device_t* d = find(0, DEV_TYPE_DIMMER, 1);
    d->device_paramer.groupId = 0x8001;
    d->device_paramer.sceneId = 3;
    EXPECT_EQ(clear_device_group_scene(gear(DEV_TYPE_DIMMER, 0, 1), 1), 1);
    EXPECT_EQ(d->device_paramer.groupId, 0);
    EXPECT_EQ(d->device_paramer.sceneId, 3);
    EXPECT_EQ(clear_device_group_scene(gear(DEV_TYPE_DIMMER, 0, 1), 2), 1);
    EXPECT_EQ(d->device_paramer.sceneId, 0);
    EXPECT_EQ(clear_device_group_scene(gear(DEV_TYPE_DIMMER, 0, 9), 1), 0);
    EXPECT_EQ(clear_device_group_scene(gear(DEV_TYPE_DIMMER, 9, 1), 1), 0);
    // Two, not five: the sum covers the gear of the channel and leaves out the records of sensors
    // and panels.
    EXPECT_EQ(get_channel_device_sum(0), 2);
    EXPECT_EQ(get_channel_device_sum(9), -1);
    // From here on d must not be used, as its record belonged to the registry that is dropped.
    registry_drop();
    EXPECT_EQ(clear_device_group_scene(gear(DEV_TYPE_DIMMER, 0, 1), 1), -1);
    EXPECT_EQ(get_channel_device_sum(0), -1);
}

TEST_F(RegistryRemove, GroupStatusSkipsRgbwGear) {
    insert(gear(DEV_TYPE_RGBW, 0, 7));
    channel_device_t* rgbw = find(0, DEV_TYPE_RGBW, 7);
    channel_device_t* dim = find(0, DEV_TYPE_DIMMER, 1);
    // Both gear get the same membership values, so a different status afterwards can come only
    // from the device type. The nodes are allocated with new and not released here: they pass to
    // the records.
    rgbw->beyond_group = new beyond_group_t{0, 4, nullptr};
    dim->beyond_group = new beyond_group_t{0, 4, nullptr};
    set_all_group_status_by_device(0);
    EXPECT_EQ(dim->beyond_group->status, 1);
    EXPECT_EQ(rgbw->beyond_group->status, 0);
}

TEST_F(RegistryRemove, RenameWritesTheNameAndSerial) {
    device_infor_class g = gear(DEV_TYPE_CCT, 0, 33);
    snprintf(g.devName, sizeof g.devName, "%s", "Desk");
    update_device_name(g);
    EXPECT_STREQ(find(0, DEV_TYPE_CCT, 33)->mDeviceInfor.devName, "Desk");
    // Type 258 is 0x0102, the CCT gear. The name is checked in memory and in storage, because the
    // rename has to reach both.
    EXPECT_EQ(query_text(devdb(), "select name from devicetable where deviceType=258 and address=33"),
              "Desk");
    // A device not in the registry: nothing stored.
    update_device_name(gear(DEV_TYPE_CCT, 0, 34));
    // The total is 1, the row written by the first rename; the fixture's inserts add none to this
    // table, so a row for the unknown address 34 would make it 2.
    EXPECT_EQ(query_int(devdb(), "select count(*) from devicetable"), 1);
}

TEST_F(Registry, RecursiveLockLetsTheHolderInsertAndOtherThreadsWait) {
    // A unique_lock and not a lock_guard, because the lock has to be released in the middle of the
    // test, before the join.
    std::unique_lock<std::recursive_mutex> held(public_bus_device.mutex);
    insert(gear(DEV_TYPE_DIMMER, 0, 1));  // same thread: passes at once
    std::atomic<bool> done{false};
    std::thread other([&] {
        insert(gear(DEV_TYPE_DIMMER, 0, 2));
        done = true;
    });
    // Gives the other thread time to reach the lock. If it starts late, done is still false, so a
    // slow machine cannot make the next check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    // Must come before join(): the other thread needs this lock to finish, and joining while
    // holding it would wait for ever.
    held.unlock();
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(count_records(0), 2);
}

}  // namespace

// ---------------------------------------------------------------- start-up level query

namespace {

// At namespace scope because the hooks below are plain function pointers and have no other place
// to put what they receive.
std::vector<std::vector<uint8_t>> g_sent;
// Copies the bytes, since the buffer belongs to the caller and may be reused after the return.
// Returning n reports the whole frame as written.
int capture(const uint8_t* f, uint16_t n) {
    g_sent.emplace_back(f, f + n);
    return n;
}
// Drops the source byte and shares the list, so a test sees frames of both write paths in the
// order they were sent.
int capture_src(const uint8_t* f, uint16_t n, uint8_t) { return capture(f, n); }

// Captures the frames that the start-up level query sends. Channel 0 has gear at 2 and 9 with a
// sensor between them, channel 1 has none and channel 2 has gear at 63, which covers skipping, an
// empty channel and the highest address.
class StatusInit : public Registry {
protected:
    void SetUp() override {
        Registry::SetUp();
        // Static, because its address is handed over and has to stay valid after SetUp returns.
        static dali_cmd_ops_t ops{};
        ops.write = capture;
        ops.write_with_source = capture_src;
        dali_cmd_ops_set(&ops);
        g_sent.clear();
        insert(gear(DEV_TYPE_DIMMER, 0, 2));
        insert(input(DEV_TYPE_MOTION, 0, 3));
        insert(gear(DEV_TYPE_CCT, 0, 9));
        insert(gear(DEV_TYPE_RGBWA, 2, 63));
    }
    void TearDown() override {
        // The hooks are taken out before the base class tears down, so nothing sent during that
        // step or by a later test ends in the capture list.
        dali_cmd_ops_set(nullptr);
        Registry::TearDown();
    }
};

// Turns a frame into text so that a mismatch prints readable bytes. Each byte needs two digits, a
// blank and the terminator, which is exactly the four characters of b.
std::string frame_hex(const std::vector<uint8_t>& f) {
    std::string s;
    char b[4];
    for (uint8_t c : f) {
        snprintf(b, sizeof b, "%02X ", c);
        s += b;
    }
    return s;
}

// device_status_init() keeps its position between calls and does one small step in each: it
// returns 0 while a channel is in progress and 1 when one is finished. The test therefore depends
// on the exact number of calls made.
TEST_F(StatusInit, QueriesEachOnlineGearAndMovesOnByAnswerOrAfterTwentyCalls) {
    EXPECT_EQ(device_status_init(), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    const std::vector<uint8_t>& f = g_sent[0];
    ASSERT_EQ(f.size(), 17u);
    // In the payload the second byte is the channel and the third the address as 2 x address + 1,
    // so gear 2 gives 05. The seven payload bytes sit inside ten bytes of framing, which makes 17.
    EXPECT_EQ(frame_hex(f), frame_hex(mcu_frame(0xA3, 0x3A, 0x2101, {0x00, 0x00, 0x05, 0x06, 0x00, 0xA0, 0x00})));
    g_sent.clear();
    // No answer: 19 calls wait, the 20th moves on to the CCT gear (the sensor is skipped).
    for (int i = 0; i < 19; ++i) EXPECT_EQ(device_status_init(), 0);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(device_status_init(), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][8], 19);  // 2 x 9 + 1
    EXPECT_EQ(g_sent[0][9], 0x08);
    EXPECT_EQ(g_sent[0][10], 0x02);
    g_sent.clear();
    // Answered: the next call finishes channel 0.
    find(0, DEV_TYPE_CCT, 9)->gearInitFlag = 1;
    EXPECT_EQ(device_status_init(), 1);
    // The answer flag is consumed by the step that sees it, so a later query of the same gear does
    // not mistake it for a fresh answer.
    EXPECT_EQ(find(0, DEV_TYPE_CCT, 9)->gearInitFlag, 0);
    // Channel 1 has no gear: finished without a query.
    EXPECT_EQ(device_status_init(), 1);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(device_status_init(), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][7], 2);
    // 2 x 63 + 1 = 127, with channel 2 in the byte before it.
    EXPECT_EQ(g_sent[0][8], 127);
}

TEST_F(StatusInit, OfflineGearIsNotQueried) {
    find(0, DEV_TYPE_DIMMER, 2)->onoffline = 0;
    EXPECT_EQ(device_status_init(), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    // The first frame already carries 2 x 9 + 1 = 19: the offline dimmer at address 2 is passed
    // over without a query and without waiting calls.
    EXPECT_EQ(g_sent[0][8], 19);
}

TEST_F(StatusInit, StartUpDoesNotWaitForGearWhileTheMcuIsUnconfirmed) {
    registry_drop();
    db_close();
    public_bus_device_init();
    // Stored gear that would each be waited for.
    for (uint16_t a = 0; a < 8; ++a) {
        device_sql_init();
        dev_paramer_db_init();
        insert_dev_paramer_db(gear(DEV_TYPE_DIMMER, 0, a), device_parame_t{});
    }
    // Dropping the registry and closing the databases leaves the eight gear in storage only, so
    // the records counted at the end must have been loaded by device_gloable_init().
    registry_drop();
    db_close();
    public_bus_device_init();
    function_infor.dali_status_init_flag = 1;
    // 0 is the state in which the MCU is not confirmed. Together with the enabled level query it
    // creates the case where waiting for each gear would be pointless.
    initUartBaudFlag = 0;
    gloable_device_init_finish = 0;
    auto t0 = std::chrono::steady_clock::now();
    device_gloable_init();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    function_infor.dali_status_init_flag = 0;
    EXPECT_LT(ms, 3000);
    // The level query and the end of the start-up run beside the caller.
    for (int i = 0; i < 1000 && !gloable_device_init_finish.load(); ++i) usleep(10000);
    EXPECT_EQ(gloable_device_init_finish.load(), 1);
    EXPECT_EQ(count_records(0), 8);
    EXPECT_TRUE(g_sent.empty());
}

}  // namespace
