#include "bacnet/bacnet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bacnet_test_support.h"
#include "board/board.h"
#include "platform/bacnet_stack.h"
#include "platform/db.h"
#include "platform/db_change.h"
#include "platform/model_change.h"
#include "testutil/temp_root.h"

namespace {

TEST(BacnetWhoIsFilter, PerSenderAndGlobalIntervals) {
    bacnet_who_is_filter_reset();
    const char* why = "";
    struct Step {
        uint32_t sender;
        bool global;
        uint64_t at;
        bool dropped;
        const char* why;
    } steps[] = {
        {1, true, 10000, false, ""},
        {2, false, 11000, false, ""},                              // ranged from a new sender 1 s later passes
        {3, true, 12000, true, "drop-who-is-global-interval"},     // another global 2 s later
        {1, false, 10999, true, "drop-who-is-source-interval"},    // same sender within 999 ms
        {1, false, 11000, false, ""},
        {4, true, 15000, false, ""},                               // 5 s after the last global one
    };
    for (const auto& s : steps) {
        why = "";
        EXPECT_EQ(bacnet_drop_repeated_who_is(s.sender, s.global, s.at, &why), s.dropped) << s.sender << "@" << s.at;
        EXPECT_STREQ(why, s.why);
    }
    // Sixteen slots: a seventeenth sender evicts the one heard from longest ago.
    bacnet_who_is_filter_reset();
    for (uint32_t k = 0; k < 16; ++k) EXPECT_FALSE(bacnet_drop_repeated_who_is(100 + k, false, 1000 + k, &why));
    EXPECT_FALSE(bacnet_drop_repeated_who_is(200, false, 1500, &why));      // takes sender 100's slot
    EXPECT_FALSE(bacnet_drop_repeated_who_is(100, false, 1600, &why));      // 100 is new again: no interval
    EXPECT_TRUE(bacnet_drop_repeated_who_is(115, false, 1700, &why));       // 115 still remembered
}

TEST(BacnetWhoIsFilter, RecognisesWhoIsWithTheStandardNpduLayout) {
    struct Case {
        std::vector<uint8_t> d;
        int type;
    } cases[] = {
        {{0x81, 0x0B, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08}, 1},
        {{0x81, 0x0B, 0x00, 0x0C, 0x01, 0x00, 0x10, 0x08, 0x09, 0x01, 0x19, 0x05}, 2},
        // DNET 0xFFFF with no DADR, SNET 5 with a 1-byte SADR, then the hop count.
        {{0x81, 0x0B, 0x00, 0x10, 0x01, 0x28, 0xFF, 0xFF, 0x00, 0x00, 0x05, 0x01, 0x0A, 0xFF, 0x10, 0x08}, 1},
        {{0x81, 0x0B, 0x00, 0x08, 0x01, 0x80, 0x10, 0x08}, 0},        // network-layer message
        {{0x81, 0x0B, 0x00, 0x09, 0x01, 0x00, 0x10, 0x08}, 0},        // BVLC length beyond the bytes
        {{0x81, 0x0B, 0x00, 0x0A, 0x01, 0x20, 0x00, 0x01, 0x09, 0x00}, 0},  // DADR past the end
        {{0x81, 0x0A, 0x00, 0x09, 0x01, 0x04, 0x00, 0x05, 0x01}, 0},  // a confirmed request
        // Forwarded-NPDU: the NPDU follows the originating address and port.
        {{0x81, 0x04, 0x00, 0x0E, 192, 0, 2, 99, 0xBA, 0xC0, 0x01, 0x00, 0x10, 0x08}, 1},
        {{0x81, 0x04, 0x00, 0x12, 192, 0, 2, 99, 0xBA, 0xC0, 0x01, 0x00, 0x10, 0x08, 0x09, 0x01, 0x19, 0x05}, 2},
        // Bytes past the BVLC length are no range: the stack reads a global Who-Is.
        {{0x81, 0x0B, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08, 0x09, 0x01, 0x19, 0x05}, 1},
        // Distribute-Broadcast-To-Network is refused by a device that is no BBMD: never answered.
        {{0x81, 0x09, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08}, 0},
        // One limit only, or limits past the largest instance: the stack does not answer.
        {{0x81, 0x0B, 0x00, 0x0A, 0x01, 0x00, 0x10, 0x08, 0x09, 0x01}, 0},
        {{0x81, 0x0B, 0x00, 0x0F, 0x01, 0x00, 0x10, 0x08, 0x0C, 0x00, 0x40, 0x00, 0x00, 0x19, 0x05}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(bacnet_who_is_type(c.d.data(), c.d.size()), c.type) << c.d.size();
}

class BacnetDatabase : public ::testing::Test {
protected:
    TempRoot root;
    void SetUp() override {
        db_close_all();
        root.mkdir("/DALI");
    }
    void TearDown() override {
        db_close_all();
        bacnetSql = nullptr;
    }
    void store_base(long long base) {
        bacnet_database_init();
        sqlite3_exec(bacnetSql, ("insert into tb_bacnet_baseaddr values (0, " + std::to_string(base) + ")").c_str(),
                     nullptr, nullptr, nullptr);
        db_close_all();
        bacnetSql = nullptr;
    }
};

TEST_F(BacnetDatabase, StoredBaseOutsideTheRangeStartsAsOne) {
    for (long long stored : {0LL, 4194303LL, 5LL}) {
        SCOPED_TRACE(stored);
        TempRoot fresh;
        db_close_all();
        bacnetSql = nullptr;
        fresh.mkdir("/DALI");
        store_base(stored);
        bacnet_database_init();
        const uint32_t want = stored == 5 ? 5 : 1;
        EXPECT_EQ(board_common_infor.bacnetInstanceBase, want);
        EXPECT_EQ(baseDeviceInstance, want + 1);
    }
}

// The model of n dimmers on channel 0, registered with the stack from base 1.
void build_model(int n) {
    BACnetStack_Reset();
    bacnetStack.UpdateDeviceInstance = BACnetStack_UpdateDeviceInstance;
    bacnet_test::drop_model();
    board_common_infor.bacnetInstanceBase = 1;
    baseDeviceInstance = 2;
    publicDatabase.mainDevice.instance = 1;
    ASSERT_TRUE(BACnetStack_AddDevice(1));
    ASSERT_TRUE(BACnetStack_AddVirtualNetwork(1, 1, 20000));
    for (int k = 0; k < n; ++k) {
        device_infor_class info{};
        info.mDevType = 0x0101;
        info.channel = 0;
        info.mDevAddr = static_cast<uint16_t>(k);
        add_bacnet_base_db(info);
    }
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    for (auto* d = PublicBacnetBase.BacnetVirtualNetWork->BacnetDevice; d; d = d->next) {
        ASSERT_TRUE(BACnetStack_AddDeviceToVirtualNetwork(d->instance, 1));
        d->isAddDeviceNo = 1;
    }
}

std::vector<uint32_t> model_instances() {
    std::vector<uint32_t> out{publicDatabase.mainDevice.instance};
    for (auto* d = PublicBacnetBase.BacnetVirtualNetWork->BacnetDevice; d; d = d->next) out.push_back(d->instance);
    return out;
}

TEST_F(BacnetDatabase, BaseChangeRenumbersEveryDeviceAndKeepsTheNames) {
    bacnet_database_init();
    insert_bacnet_instance_db(2, "hall");
    insert_bacnet_instance_db(4, "lamp");  // its device moves to 6 while the one at 2 moves to 4
    build_model(4);
    ASSERT_EQ(model_instances(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    ASSERT_TRUE(bacnet_apply_start_instance(3));
    EXPECT_EQ(model_instances(), (std::vector<uint32_t>{3, 4, 5, 6, 7}));
    for (uint32_t inst : {3u, 4u, 5u, 6u, 7u}) EXPECT_TRUE(BACnetStack_SetServiceEnabled(inst, 14, true)) << inst;
    for (uint32_t inst : {1u, 2u}) EXPECT_FALSE(BACnetStack_SetServiceEnabled(inst, 14, true)) << inst;
    char name[BACNET_NAME_ROOM] = {0};
    ASSERT_EQ(get_bacnet_instance_db(4, name), 1);
    EXPECT_STREQ(name, "hall");
    ASSERT_EQ(get_bacnet_instance_db(6, name), 1);
    EXPECT_STREQ(name, "lamp");
    EXPECT_EQ(get_bacnet_instance_db(2, name), 255);
    EXPECT_EQ(board_common_infor.bacnetInstanceBase, 3u);
    EXPECT_EQ(baseDeviceInstance, 8u);
    // Stored for the next start.
    db_close_all();
    bacnetSql = nullptr;
    bacnet_database_init();
    EXPECT_EQ(board_common_infor.bacnetInstanceBase, 3u);
}

// A written name is stored before the device takes it: a file that refuses the write refuses the
// name, and the device and its stored name stay as they were.
TEST_F(BacnetDatabase, ANameTheFileDoesNotTakeIsRefusedAndKept) {
    bacnet_database_init();
    build_model(2);
    uint32_t dev = 0;
    std::string before;
    {
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        dev = PublicBacnetBase.BacnetVirtualNetWork->BacnetDevice->instance;
        before = PublicBacnetBase.BacnetVirtualNetWork->BacnetDevice->name;
    }
    auto name_of = [&] {
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        return std::string(PublicBacnetBase.BacnetVirtualNetWork->BacnetDevice->name);
    };
    // A new name keeps the default's ending.
    const std::string name = "Hall" + before.substr(before.size() - 4);
    const bacnetConstants_t& c = bacnetConstants;
    auto write = [&](const char* text) {
        uint32_t code = 0;
        return CallbackSetPropertyCharString(dev, c.OBJECT_TYPE_DEVICE, dev, c.PROPERTY_IDENTIFIER_OBJECT_NAME, text,
                                             static_cast<uint32_t>(strlen(text)), 0, false, 0, 16, &code);
    };
    char stored[BACNET_NAME_ROOM] = {0};
    ASSERT_EQ(sqlite3_exec(bacnetSql, "pragma query_only = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(write(name.c_str()));
    EXPECT_EQ(name_of(), before);
    EXPECT_EQ(get_bacnet_instance_db(dev, stored), 255);
    ASSERT_EQ(sqlite3_exec(bacnetSql, "pragma query_only = 0", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(write(name.c_str()));
    EXPECT_EQ(name_of(), name);
    ASSERT_EQ(get_bacnet_instance_db(dev, stored), 1);
    EXPECT_STREQ(stored, name.c_str());
}

// The new numbering (with a new mask) is stored before the model takes it: a file that refuses the
// rows refuses the base, the stack keeps its numbers and the model and the mask stay.
TEST_F(BacnetDatabase, ABaseTheFileDoesNotTakeIsRefusedAndTheStackKeepsItsNumbers) {
    bacnet_database_init();
    insert_bacnet_instance_db(2, "hall");
    build_model(4);
    const uint8_t mask = bacnet_get_data_back();
    ASSERT_EQ(sqlite3_exec(bacnetSql, "pragma query_only = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(bacnet_apply_start_instance(3, 1));
    EXPECT_EQ(model_instances(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    for (uint32_t inst : {1u, 2u, 3u, 4u, 5u}) EXPECT_TRUE(BACnetStack_SetServiceEnabled(inst, 14, true)) << inst;
    for (uint32_t inst : {6u, 7u}) EXPECT_FALSE(BACnetStack_SetServiceEnabled(inst, 14, true)) << inst;
    EXPECT_EQ(board_common_infor.bacnetInstanceBase, 1u);
    EXPECT_EQ(baseDeviceInstance, 6u);
    EXPECT_EQ(bacnet_get_data_back(), mask);
    char name[BACNET_NAME_ROOM] = {0};
    ASSERT_EQ(get_bacnet_instance_db(2, name), 1);
    EXPECT_STREQ(name, "hall");
    // With the file writable again the same change is taken, the mask with it.
    ASSERT_EQ(sqlite3_exec(bacnetSql, "pragma query_only = 0", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(bacnet_apply_start_instance(3, 1));
    EXPECT_EQ(model_instances(), (std::vector<uint32_t>{3, 4, 5, 6, 7}));
    EXPECT_EQ(bacnet_get_data_back(), 1u);
    db_close_all();
    bacnetSql = nullptr;
    bacnet_database_init();
    EXPECT_EQ(board_common_infor.bacnetInstanceBase, 3u);
    EXPECT_EQ(bacnet_get_data_back(), 1u);
}

TEST_F(BacnetDatabase, BaseRangeMustHoldEveryDevice) {
    bacnet_database_init();
    build_model(10);
    EXPECT_FALSE(bacnet_apply_start_instance(4194293));
    EXPECT_EQ(model_instances().front(), 1u);
    EXPECT_TRUE(bacnet_apply_start_instance(4194292));
    EXPECT_EQ(model_instances().back(), 4194302u);
    // Without a running service thread a request from another thread is refused.
    EXPECT_FALSE(update_bacnet_start_instance(5));
}

TEST_F(BacnetDatabase, VisibilityMaskIsCheckedAndStored) {
    bacnet_database_init();
    EXPECT_FALSE(bacnet_set_data_back(0));
    EXPECT_FALSE(bacnet_set_data_back(8));
    EXPECT_TRUE(bacnet_set_data_back(3));
    db_close_all();
    bacnetSql = nullptr;
    bacnetDataBack.store(7);
    bacnet_database_init();
    EXPECT_EQ(bacnet_get_data_back(), 3);
}

// The visibility mask is stored by the command thread, the base by the BACnet service thread: a
// change stored while the other thread's change of bacnet.db is open must not join it, where it
// would be answered as stored and leave the disk with the other change.
void store_beside_open_change(const std::function<bool()>& store) {
    std::promise<void> opened, ours_ended;
    std::shared_future<void> ours = ours_ended.get_future().share();
    std::thread other([&] {
        std::lock_guard<std::recursive_mutex> turn(model_change_turn(bacnetSql));
        db_change change(bacnetSql);
        EXPECT_TRUE(change.open());
        opened.set_value();
        ours.wait_for(std::chrono::seconds(2));  // till the store below ended, or a while if it waits
    });  // not stored
    opened.get_future().wait();
    EXPECT_TRUE(store());
    ours_ended.set_value();
    other.join();
}

TEST_F(BacnetDatabase, AMaskAndABaseStoredBesideAnotherThreadsOpenChangeStayStored) {
    bacnet_database_init();
    build_model(2);
    store_beside_open_change([] { return bacnet_set_data_back(5); });
    store_beside_open_change([] { return bacnet_apply_start_instance(3); });
    EXPECT_EQ(model_instances(), (std::vector<uint32_t>{3, 4, 5}));
    db_close_all();
    bacnetSql = nullptr;
    bacnetDataBack.store(7);
    bacnet_database_init();
    EXPECT_EQ(bacnet_get_data_back(), 5);
    EXPECT_EQ(board_common_infor.bacnetInstanceBase, 3u);
}

TEST(BacnetValueUpdates, QueueHolds1023AndDeliversInOrder) {
    bacnet_value_update_queue_clear();
    publicDatabase.mainDevice.instance = 1;
    bacnetDataBack.store(7);
    for (int k = 0; k < 1023; ++k) ASSERT_TRUE(bacnet_queue_value_updated(2, 5, static_cast<uint32_t>(k))) << k;
    EXPECT_FALSE(bacnet_queue_value_updated(2, 5, 1023));
    EXPECT_EQ(bacnet_deliver_value_updates(64), 64);
    EXPECT_TRUE(bacnet_queue_value_updated(2, 5, 1023));
    EXPECT_EQ(bacnet_deliver_value_updates(2000), 1023 - 64 + 1);
    EXPECT_EQ(bacnet_deliver_value_updates(10), 0);
    // Devices hidden: only the main device's updates are queued.
    bacnetDataBack.store(6);
    EXPECT_FALSE(bacnet_queue_value_updated(2, 5, 0));
    EXPECT_TRUE(bacnet_queue_value_updated(1, 2, 0));
    bacnetDataBack.store(7);
    bacnet_value_update_queue_clear();
}

TEST(BacnetReinitialize, RefusedWithoutTheConfiguredPassword) {
    TempRoot root;
    root.mkdir("/DALI");
    publicDatabase.mainDevice.instance = 1;
    uint32_t code = 0;
    EXPECT_FALSE(CallbackReinitializeDevice(1, 7, "", 0, &code));  // no password configured
    EXPECT_EQ(code, 26u);
    // sha256("secret")
    root.write("/DALI/bacnetReinitPassword.sha256", "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b\n");
    EXPECT_FALSE(CallbackReinitializeDevice(1, 7, "wrong", 5, &code));
    EXPECT_EQ(code, 26u);
    code = 0;
    EXPECT_FALSE(CallbackReinitializeDevice(1, 3, "secret", 6, &code));  // a state it does not serve
    EXPECT_EQ(code, 45u);
    EXPECT_FALSE(CallbackReinitializeDevice(2, 7, "secret", 6, &code));  // not the main device
    EXPECT_EQ(code, 45u);
    // With the database: activate-changes applies the pending settings; foreign-device mode before
    // the first I-Am batch has nowhere to register and is refused.
    db_close_all();
    bacnetSql = nullptr;
    bacnet_database_init();
    publicDatabase.mainDevice.instance = 1;
    publicDatabase.networkPort.ipMode = 0;
    publicDatabase.networkPort.fdSubscriptionLifetime = 900;
    EXPECT_TRUE(CallbackReinitializeDevice(1, 7, "secret", 6, &code));
    EXPECT_EQ(publicDatabase.networkPort.appliedFdSubscriptionLifetime, 900);
    publicDatabase.networkPort.ipMode = 1;
    code = 0;
    EXPECT_FALSE(CallbackReinitializeDevice(1, 7, "secret", 6, &code));
    EXPECT_EQ(code, 46u);
    EXPECT_EQ(publicDatabase.networkPort.appliedIpMode, 1u);  // what changed stays changed
    db_close_all();
    bacnetSql = nullptr;
    bacnet_network_config_defaults();
}

}  // namespace

TEST(BacnetObjectValues, WritesBecomeTheControlTheLampsTake) {
    struct row {
        uint32_t object;
        float value;
        std::vector<std::pair<int, uint8_t>> bytes;  // offset, value; every other byte 0
        uint32_t mask;
        uint8_t type;
    } rows[] = {
        {OBJECT_INSTANCE_CurrentLevel, 500, {{1, 0x01}, {2, 0xF4}}, 0x2, 0},
        {OBJECT_INSTANCE_CurrentLevel, 1000, {{1, 0x03}, {2, 0xE8}}, 0x2, 0},
        {OBJECT_INSTANCE_CurrentLevel, 0, {}, 0x2, 0},
        {OBJECT_INSTANCE_CurrentLevel, 333.7f, {{1, 0x01}, {2, 0x4D}}, 0x2, 0},  // tenths, fraction dropped
        {OBJECT_INSTANCE_ColorTemperature, 4000, {{3, 0x0F}, {4, 0xA0}}, 0x8, 0},
        {OBJECT_INSTANCE_WhiteColor, 254, {{5, 254}}, 0x20, 0},
        {OBJECT_INSTANCE_AmberColor, 17, {{6, 17}}, 0x40, 0},
        {OBJECT_INSTANCE_RedColor, 200, {{13, 200}}, 0x4000, 9},
        {OBJECT_INSTANCE_GreenColor, 1, {{13, 1}}, 0x8000, 9},
        {OBJECT_INSTANCE_BlueColor, 254, {{13, 254}}, 0x10000, 9},
        {OBJECT_INSTANCE_XColor, 0.5f, {{13, 0x7F}, {14, 0xFF}}, 0x20000, 9},
        {OBJECT_INSTANCE_YColor, 0.9999f, {{13, 0xFF}, {14, 0xF8}}, 0x40000, 9},
    };
    for (const auto& r : rows) {
        uint8_t data[32];
        memset(data, 0xAA, sizeof data);
        uint32_t mask = 0;
        uint8_t type = 0xFF;
        ASSERT_TRUE(bacnet_real_write_control(r.object, r.value, data, &mask, &type)) << r.object;
        uint8_t want[32] = {0};
        for (auto [at, v] : r.bytes) want[at] = v;
        EXPECT_EQ(std::vector<uint8_t>(data, data + 32), std::vector<uint8_t>(want, want + 32)) << r.object << " " << r.value;
        EXPECT_EQ(mask, r.mask) << r.object;
        EXPECT_EQ(type, r.type) << r.object;
    }
    // Objects with no action on the lamp.
    uint8_t data[32];
    uint32_t mask = 0;
    uint8_t type = 0;
    for (uint32_t o : {OBJECT_INSTANCE_OnOff, OBJECT_INSTANCE_DeviceIdentify, OBJECT_INSTANCE_OccupancyState,
                       OBJECT_INSTANCE_ShortPressEvent})
        EXPECT_FALSE(bacnet_real_write_control(o, 1, data, &mask, &type)) << o;
}

TEST(BacnetObjectValues, ReportedValuesInTheObjectsUnits) {
    device_data_class d{};
    d.status = 1;
    d.dimmer = 40;
    d.ctValue = 250;  // mirek
    d.rValue = 10;
    d.gValue = 20;
    d.bValue = 30;
    d.wValue = 40;
    d.amber = 50;
    d.xValue = 65535;
    d.yValue = 0;
    d.dataValue = 812;
    const struct {
        uint32_t object;
        float want;
    } rows[] = {{OBJECT_INSTANCE_OnOff, 1},         {OBJECT_INSTANCE_CurrentLevel, 400},
                {OBJECT_INSTANCE_ColorTemperature, 4000}, {OBJECT_INSTANCE_RedColor, 10},
                {OBJECT_INSTANCE_GreenColor, 20},   {OBJECT_INSTANCE_BlueColor, 30},
                {OBJECT_INSTANCE_WhiteColor, 40},   {OBJECT_INSTANCE_AmberColor, 50},
                {OBJECT_INSTANCE_XColor, 1},        {OBJECT_INSTANCE_YColor, 0},
                {OBJECT_INSTANCE_IllumMeasuredValue, 812}, {OBJECT_INSTANCE_OccupancyState, 1}};
    for (const auto& r : rows) {
        float v = -1;
        ASSERT_TRUE(bacnet_reported_value(r.object, d, &v)) << r.object;
        EXPECT_FLOAT_EQ(v, r.want) << r.object;
    }
    float v = 0;
    EXPECT_FALSE(bacnet_reported_value(OBJECT_INSTANCE_LampFailure, d, &v));
}

namespace {

DeviceObjInstance_t* model_object(uint32_t device, uint16_t type, uint32_t object) {
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    return bacnet_model_object(bacnet_model_device(device), type, object);
}

channel_device_t gear_record(uint16_t channel, uint16_t addr, uint8_t online, uint8_t gear, uint8_t lamp) {
    channel_device_t cd{};
    cd.mDeviceInfor.mDevType = 0x0101;
    cd.mDeviceInfor.channel = channel;
    cd.mDeviceInfor.mDevAddr = addr;
    cd.onoffline = online;
    cd.gearFailure = gear;
    cd.lampFailure = lamp;
    return cd;
}

}  // namespace

TEST_F(BacnetDatabase, FaultFlagsBecomeFailureObjectsAndReliability) {
    bacnet_database_init();
    build_model(1);  // dimmer_CH0_A00, instance 2
    const struct {
        uint8_t online, gear, lamp;
        float lampObj, gearObj, commObj;
        uint32_t reliability;
    } rows[] = {
        {1, 0, 0, 0, 0, 0, 0},
        {1, 0, 1, 1, 0, 0, 14},  // monitored-object-fault
        {1, 1, 1, 1, 1, 0, 8},   // process-error outranks a lamp failure
        {0, 1, 1, 1, 1, 1, 12},  // communication-failure outranks both
        {0, 0, 0, 0, 0, 1, 12},
        {1, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.online) << int(r.gear) << int(r.lamp));
        update_bacnet_device_fault_status(gear_record(0, 0, r.online, r.gear, r.lamp));
        EXPECT_EQ(model_object(2, 3, OBJECT_INSTANCE_LampFailure)->presentValue, r.lampObj);
        EXPECT_EQ(model_object(2, 3, OBJECT_INSTANCE_GearFailure)->presentValue, r.gearObj);
        EXPECT_EQ(model_object(2, 3, OBJECT_INSTANCE_CommunicationFailure)->presentValue, r.commObj);
        // Every object of the device carries the reliability.
        EXPECT_EQ(model_object(2, 5, OBJECT_INSTANCE_OnOff)->reliability, r.reliability);
        EXPECT_EQ(model_object(2, 2, OBJECT_INSTANCE_CurrentLevel)->reliability, r.reliability);
    }
    // A gear on a radio channel has no failure objects and takes no fault update; its network is
    // its channel index + 1.
    device_infor_class rf{};
    rf.mDevType = 0x0101;
    rf.channel = 6;
    rf.mDevAddr = 3;
    add_bacnet_base_db(rf);
    update_bacnet_device_fault_status(gear_record(6, 3, 0, 1, 1));
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    BacnetVirtualNetWork_t* net = PublicBacnetBase.BacnetVirtualNetWork->next;
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->networkNo, 7);
    EXPECT_EQ(bacnet_model_object(net->BacnetDevice, 3, OBJECT_INSTANCE_CommunicationFailure), nullptr);
    EXPECT_NE(bacnet_model_object(net->BacnetDevice, 5, OBJECT_INSTANCE_DeviceIdentify), nullptr);
    EXPECT_EQ(bacnet_model_object(net->BacnetDevice, 5, OBJECT_INSTANCE_OnOff)->reliability, 0u);
}

TEST_F(BacnetDatabase, IdentifyGoesBackToZeroOnceItsTimeHasPassed) {
    bacnet_database_init();
    build_model(1);
    bacnetDataBack.store(7);
    bacnet_value_update_queue_clear();
    DeviceObjInstance_t* id = model_object(2, 5, OBJECT_INSTANCE_DeviceIdentify);
    ASSERT_NE(id, nullptr);
    id->presentValue = 1;
    id->identifyResetDeadlineMs = 5000;
    bacnet_identify_expiry(4999, true);
    EXPECT_EQ(id->presentValue, 1.0f);
    EXPECT_EQ(bacnet_deliver_value_updates(10), 0);
    bacnet_identify_expiry(5000, true);
    EXPECT_EQ(id->presentValue, 0.0f);
    EXPECT_EQ(id->identifyResetDeadlineMs, 0u);
    EXPECT_EQ(bacnet_deliver_value_updates(10), 1);  // its change-of-value update
}

TEST_F(BacnetDatabase, NetworkPortWritesCheckTheirRangesAndStayPending) {
    bacnet_database_init();
    build_model(1);
    device_infor_class second{};
    second.mDevType = 0x0101;
    second.channel = 1;
    add_bacnet_base_db(second);  // network 2, port 20001
    auto uint_write = [](uint32_t object, uint32_t prop, uint32_t value, bool index = false, uint32_t at = 0) {
        uint32_t code = 0xFFFFFFFF;
        const bool ok = CallbackSetPropertyUInt(1, 56, object, prop, value, index, at, 16, &code);
        return ok ? 0u : code;
    };
    const uint32_t refused = 0xFFFFFFFF, range = 37;
    const struct {
        uint32_t object, prop, value;
        bool index;
        uint32_t at, result;
    } rows[] = {
        {20000, 425, 0, false, 0, range},       {20000, 425, 65535, false, 0, range},
        {20000, 425, 2, false, 0, range},       // network 2 has that number pending already
        {20000, 425, 9, false, 0, 0},           {20001, 425, 9, false, 0, range},
        {20005, 425, 4, false, 0, refused},     // no such network
        {1, 419, 0, false, 0, range},           {1, 419, 65536, false, 0, range},
        {1, 419, 600, false, 0, 0},             {1, 418, 0, true, 2, range},
        {1, 418, 47809, true, 2, 0},            {1, 425, 3, false, 0, refused},
    };
    for (const auto& r : rows)
        EXPECT_EQ(uint_write(r.object, r.prop, r.value, r.index, r.at), r.result) << r.object << "/" << r.prop << "=" << r.value;
    EXPECT_EQ(publicDatabase.networkPort.fdSubscriptionLifetime, 600);
    EXPECT_EQ(publicDatabase.networkPort.fdBbmdPort, 47809);
    EXPECT_TRUE(publicDatabase.networkPort.changesPending);
    {
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        BacnetVirtualNetWork_t* n = bacnet_model_network_by_port(20000);
        EXPECT_EQ(n->networkNo, 1);  // in use until the activation
        EXPECT_EQ(n->pendingNetworkNo, 9);
        EXPECT_TRUE(n->changesPending);
    }
    // The BBMD address: exactly four bytes.
    uint32_t code = 0;
    const uint8_t addr[5] = {192, 0, 2, 30, 1};
    EXPECT_FALSE(CallbackSetPropertyOctetString(1, 56, 1, 418, addr, 5, true, 1, 16, &code));
    EXPECT_EQ(code, range);
    EXPECT_TRUE(CallbackSetPropertyOctetString(1, 56, 1, 418, addr, 4, true, 1, 16, &code));
    EXPECT_EQ(publicDatabase.networkPort.fdBbmdHostType, 1);
    EXPECT_EQ(publicDatabase.networkPort.fdBbmdAddress[3], 30);
    // Stored for the next start: the pending number and the pending settings.
    BacnetVirtualNetWork_t loaded{};
    bacnet_virtual_network_config_load(&loaded, 1);
    EXPECT_EQ(loaded.pendingNetworkNo, 9);
    EXPECT_TRUE(loaded.changesPending);
    bacnet_network_config_defaults();
}

TEST_F(BacnetDatabase, NameWritesKeepTheAddressEndingAndAreStored) {
    bacnet_database_init();
    build_model(6);  // dimmer_CH0_A05 is instance 7
    auto name_write = [](uint32_t dev, uint16_t type, uint32_t object, const std::string& name) {
        uint32_t code = 0xFFFFFFFF;
        const bool ok = CallbackSetPropertyCharString(dev, type, object, 77, name.data(),
                                                      static_cast<uint32_t>(name.size()), 0, false, 0, 16, &code);
        return ok ? 0u : code;
    };
    const uint32_t refused = 0xFFFFFFFF, range = 37;
    const struct {
        std::string name;
        uint32_t result;
    } rows[] = {
        {"Hall", refused},
        {"Hall_A04", refused},
        {"_A05", 0},
        {"Hall_A05", 0},
        {std::string(252, 'x') + "_A05", range},  // 256 characters
        {std::string(251, 'x') + "_A05", 0},
        {"Stair_A05", 0},
    };
    for (const auto& r : rows) EXPECT_EQ(name_write(7, 8, 7, r.name), r.result) << r.name.size();
    // Through any object of the device; the name is kept for its instance.
    EXPECT_EQ(name_write(7, 2, OBJECT_INSTANCE_CurrentLevel, "Hall_A05"), 0u);
    char stored[BACNET_NAME_ROOM] = {0};
    ASSERT_EQ(get_bacnet_instance_db(7, stored), 1);
    EXPECT_STREQ(stored, "Hall_A05");
    EXPECT_EQ(name_write(99, 8, 99, "Hall_A05"), refused);
    // A long name comes back whole from the database.
    EXPECT_EQ(name_write(7, 8, 7, std::string(250, 'y') + "_A05"), 0u);
    ASSERT_EQ(get_bacnet_instance_db(7, stored), 1);
    EXPECT_EQ(strlen(stored), 254u);
    // The main device and its port: up to 127 characters, not stored.
    EXPECT_EQ(name_write(1, 8, 1, std::string(128, 'm')), range);
    EXPECT_EQ(name_write(1, 8, 1, "Plant room gateway"), 0u);
    EXPECT_STREQ(publicDatabase.mainDevice.name, "Plant room gateway");
    EXPECT_EQ(name_write(1, 56, 1, std::string(127, 'p')), 0u);
    EXPECT_EQ(name_write(1, 56, 1, std::string(128, 'p')), range);
}

TEST(BacnetValueUpdates, AnUpdateAlreadyWaitingIsNotQueuedTwice) {
    bacnet_value_update_queue_clear();
    publicDatabase.mainDevice.instance = 1;
    bacnetDataBack.store(7);
    // A lamp changing 2000 times between two passes: one entry, delivered once.
    for (int k = 0; k < 2000; ++k) ASSERT_TRUE(bacnet_queue_value_updated(2, 2, 1));
    EXPECT_TRUE(bacnet_queue_property_updated(2, 2, 1, 111));  // another property is another entry
    EXPECT_EQ(bacnet_deliver_value_updates(64), 2);
    // Full of other objects: an object already waiting still gets its latest value out.
    for (int k = 0; k < 1023; ++k) ASSERT_TRUE(bacnet_queue_value_updated(3, 5, static_cast<uint32_t>(k)));
    EXPECT_TRUE(bacnet_queue_value_updated(3, 5, 1022));
    EXPECT_FALSE(bacnet_queue_value_updated(3, 5, 2000));
    bacnet_value_update_queue_clear();
}

TEST(BacnetObjectValues, PanelEventsSetTheirOwnObjectAndClearTheOthers) {
    const uint32_t events[] = {OBJECT_INSTANCE_ShortPressEvent, OBJECT_INSTANCE_LongPressStartEvent,
                               OBJECT_INSTANCE_LongPressStopEvent, OBJECT_INSTANCE_DoublePressEvent};
    const struct {
        int dpid;
        int own;  // index into events, -1: no change
    } rows[] = {{1, 0}, {2, 1}, {5, 2}, {3, 3}, {4, -1}, {0, -1}, {6, -1}};
    for (const auto& r : rows) {
        device_data_class d{};
        d.dataValue = r.dpid;
        for (int k = 0; k < 4; ++k) {
            float v = -1;
            EXPECT_EQ(bacnet_reported_value(events[k], d, &v), r.own >= 0) << r.dpid;
            if (r.own >= 0) {
                EXPECT_EQ(v, k == r.own ? 1.0f : 0.0f) << r.dpid << " " << k;
            }
        }
    }
}

namespace {

using bacnet_test::drop_model;

void add_device(uint16_t type, uint16_t channel, uint16_t addr) {
    device_infor_class info{};
    info.mDevType = type;
    info.channel = channel;
    info.mDevAddr = addr;
    add_bacnet_base_db(info);
}

uint32_t instance_of(uint16_t type, uint16_t channel, uint16_t addr) {
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    for (auto* n = PublicBacnetBase.BacnetVirtualNetWork; n; n = n->next)
        for (auto* d = n->BacnetDevice; d; d = d->next)
            if (d->devType == type && d->channel == channel && d->addr == addr) return d->instance;
    return 0;
}

std::string name_of(uint32_t instance) {
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    BacnetDevice_t* d = bacnet_model_device(instance);
    return d ? d->name : "";
}

}  // namespace

TEST_F(BacnetDatabase, DevicesKeepTheirInstancesAndNamesAcrossRestartsWhateverTheOrder) {
    drop_model();
    bacnet_database_init();
    publicDatabase.mainDevice.instance = 1;
    // A new installation numbers its devices from base + 1 in the order they come.
    add_device(0x0101, 0, 0);
    add_device(0x0101, 0, 1);
    add_device(0x0101, 1, 0);
    add_device(0x0201, 1, 5);
    EXPECT_EQ(instance_of(0x0101, 0, 0), 2u);
    EXPECT_EQ(instance_of(0x0101, 0, 1), 3u);
    EXPECT_EQ(instance_of(0x0101, 1, 0), 4u);
    EXPECT_EQ(instance_of(0x0201, 1, 5), 5u);
    uint32_t code = 0xFFFFFFFF;
    ASSERT_TRUE(CallbackSetPropertyCharString(3, 8, 3, 77, "Desk_A01", 8, 0, false, 0, 0, &code));
    // Restarts with the registry rebuilt in other orders (a search of one channel puts its
    // devices last), and a device on a channel searched anew: the others keep theirs.
    const std::vector<std::vector<std::tuple<uint16_t, uint16_t, uint16_t>>> starts = {
        {{0x0101, 1, 0}, {0x0201, 1, 5}, {0x0101, 0, 1}, {0x0101, 0, 0}},
        {{0x0101, 0, 1}, {0x0101, 2, 7}, {0x0101, 1, 0}, {0x0101, 0, 0}, {0x0201, 1, 5}},
    };
    for (const auto& order : starts) {
        SCOPED_TRACE(order.size());
        drop_model();
        db_close_all();
        bacnetSql = nullptr;
        bacnet_database_init();
        for (auto [type, ch, addr] : order) add_device(type, ch, addr);
        EXPECT_EQ(instance_of(0x0101, 0, 0), 2u);
        EXPECT_EQ(instance_of(0x0101, 0, 1), 3u);
        EXPECT_EQ(instance_of(0x0101, 1, 0), 4u);
        EXPECT_EQ(instance_of(0x0201, 1, 5), 5u);
        EXPECT_EQ(name_of(3), "Desk_A01");
        EXPECT_EQ(name_of(2), "dimmer_CH0_A00");
    }
    // The device new in the second start took the next instance no device had.
    EXPECT_EQ(instance_of(0x0101, 2, 7), 6u);
    // The same address with another device type is another device.
    add_device(0x0102, 0, 0);
    EXPECT_EQ(instance_of(0x0102, 0, 0), 7u);
}

TEST_F(BacnetDatabase, ABaseChangeRenumbersTheStoredInstancesToo) {
    bacnet_database_init();
    build_model(3);  // instances 2, 3, 4 for the dimmers 0, 1, 2 of channel 0
    ASSERT_TRUE(bacnet_apply_start_instance(10));
    drop_model();
    db_close_all();
    bacnetSql = nullptr;
    bacnet_database_init();
    publicDatabase.mainDevice.instance = board_common_infor.bacnetInstanceBase;
    ASSERT_EQ(board_common_infor.bacnetInstanceBase, 10u);
    for (uint16_t addr : {2, 0, 1}) add_device(0x0101, 0, addr);
    EXPECT_EQ(instance_of(0x0101, 0, 0), 11u);
    EXPECT_EQ(instance_of(0x0101, 0, 1), 12u);
    EXPECT_EQ(instance_of(0x0101, 0, 2), 13u);
}

TEST_F(BacnetDatabase, RefusedWritesLeaveTheValueAndTakenOnesTellTheSubscribers) {
    bacnet_database_init();
    build_model(1);  // dimmer_CH0_A00, instance 2
    add_device(0x0102, 0, 1);  // CCT, 3
    add_device(0x0201, 0, 2);  // motion sensor, 4
    add_device(0x0202, 0, 3);  // illuminance sensor, 5
    add_device(0x0301, 0, 4);  // one-key panel, 6
    bacnetDataBack.store(7);
    bacnet_value_update_queue_clear();
    fake_stack::install(true);
    const uint32_t kDenied = 0xFFFFFFFF, kRange = bacnetConstants.ERROR_VALUE_OUT_OF_RANGE;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        uint32_t device, object;
        float value;
        uint32_t code;
    } refused[] = {
        {2, OBJECT_INSTANCE_CurrentLevel, nan, kRange},
        {2, OBJECT_INSTANCE_CurrentLevel, inf, kRange},
        {2, OBJECT_INSTANCE_CurrentLevel, -inf, kRange},
        {2, OBJECT_INSTANCE_CurrentLevel, 1000.5f, kRange},
        {3, OBJECT_INSTANCE_ColorTemperature, nan, kRange},
        {3, OBJECT_INSTANCE_ColorTemperature, inf, kRange},
        {4, OBJECT_INSTANCE_OccupancyState, 2, kDenied},  // in range, but a sensor takes no control
        {5, OBJECT_INSTANCE_IllumMeasuredValue, 999, kDenied},
        {6, OBJECT_INSTANCE_ShortPressEvent, 1, kDenied},
        {6, OBJECT_INSTANCE_ShortPressEvent, nan, kRange},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << r.device << "/" << r.object << "=" << r.value);
        float before = -1, after = -2;
        ASSERT_TRUE(CallbackGetPropertyReal(r.device, 2, r.object, 85, &before, false, 0));
        uint32_t code = kDenied;
        EXPECT_FALSE(CallbackSetPropertyReal(r.device, 2, r.object, 85, r.value, false, 0, 0, &code));
        EXPECT_EQ(code, r.code);
        ASSERT_TRUE(CallbackGetPropertyReal(r.device, 2, r.object, 85, &after, false, 0));
        EXPECT_EQ(after, before);
    }
    EXPECT_EQ(bacnet_deliver_value_updates(64), 0);
    // Taken writes each tell the object's subscribers once, with the value written.
    uint32_t code = kDenied;
    ASSERT_TRUE(CallbackSetPropertyReal(2, 2, OBJECT_INSTANCE_CurrentLevel, 85, 500, false, 0, 0, &code));
    EXPECT_EQ(bacnet_deliver_value_updates(64), 1);
    ASSERT_TRUE(CallbackSetPropertyEnum(2, 5, OBJECT_INSTANCE_OnOff, 85, 0, false, 0, 0, &code));
    EXPECT_EQ(bacnet_deliver_value_updates(64), 1);
    ASSERT_TRUE(CallbackSetPropertyBool(2, 5, OBJECT_INSTANCE_DeviceIdentify, 85, true, false, 0, 0, &code));
    ASSERT_TRUE(CallbackSetPropertyReal(3, 2, OBJECT_INSTANCE_ColorTemperature, 85, 4000, false, 0, 0, &code));
    EXPECT_EQ(bacnet_deliver_value_updates(64), 2);
    EXPECT_EQ(fake_stack::updates, (std::vector<fake_stack::update_t>{{2, 2, OBJECT_INSTANCE_CurrentLevel, 85},
                                                                        {2, 5, OBJECT_INSTANCE_OnOff, 85},
                                                                        {2, 5, OBJECT_INSTANCE_DeviceIdentify, 85},
                                                                        {3, 2, OBJECT_INSTANCE_ColorTemperature, 85}}));
    EXPECT_EQ(fake_stack::read_values, (std::vector<double>{500, 0, 1, 4000}));
    // The same value again is no change.
    ASSERT_TRUE(CallbackSetPropertyEnum(2, 5, OBJECT_INSTANCE_OnOff, 85, 0, false, 0, 0, &code));
    EXPECT_EQ(bacnet_deliver_value_updates(64), 0);
}
