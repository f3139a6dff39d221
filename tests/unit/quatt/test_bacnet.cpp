#include "bacnet/bacnet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/bacnet_stack.h"
#include "platform/db.h"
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
        {{0x81, 0x0B, 0x00, 0x0F, 0x01, 0x28, 0xFF, 0xFF, 0x00, 0x00, 0x05, 0x01, 0x0A, 0xFF, 0x10, 0x08}, 1},
        {{0x81, 0x0B, 0x00, 0x08, 0x01, 0x80, 0x10, 0x08}, 0},        // network-layer message
        {{0x81, 0x0B, 0x00, 0x09, 0x01, 0x00, 0x10, 0x08}, 0},        // BVLC length beyond the bytes
        {{0x81, 0x0B, 0x00, 0x0A, 0x01, 0x20, 0x00, 0x01, 0x09, 0x00}, 0},  // DADR past the end
        {{0x81, 0x0A, 0x00, 0x09, 0x01, 0x04, 0x00, 0x05, 0x01}, 0},  // a confirmed request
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
    {
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        for (auto* net = PublicBacnetBase.BacnetVirtualNetWork; net;) {
            for (auto* d = net->BacnetDevice; d;) {
                auto* next = d->next;
                delete d;
                d = next;
            }
            auto* next = net->next;
            delete net;
            net = next;
        }
        PublicBacnetBase.BacnetVirtualNetWork = nullptr;
    }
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
    char name[128] = {0};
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
