// Device configuration: the exact frames each parameter kind sends (direct or queued), on the
// single-gear and channel paths, and what the registry and devParamer.db keep; address changes
// carry the device's rows and the rest of the request to the new address.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <string>
#include <vector>

#include "dali/dali_cmd.h"
#include "device/device_config.h"
#include "device/device_fade.h"
#include "device_fixture.h"
#include "group/group.h"
#include "panel/panel.h"
#include "platform/db.h"
#include "platform/model_change.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

using namespace devtest;

namespace {

std::vector<std::string> g_frames;

std::string text(const uint8_t* f, uint16_t size, bool queued) {
    std::string s = queued ? "Q " : "";
    char b[4];
    for (uint16_t i = 2; i + 4 < size; ++i) {  // code, length, payload (start pair, CRC, end pair off)
        if (i == 4 || i == 5) continue;
        snprintf(b, sizeof b, "%02X ", f[i]);
        s += b;
    }
    if (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
int cap_write(const uint8_t* f, uint16_t size) {
    g_frames.push_back(text(f, size, false));
    return size;
}
int cap_write_src(const uint8_t* f, uint16_t size, uint8_t) { return cap_write(f, size); }
int cap_tx(const uint8_t* f, uint16_t size, uint16_t, uint8_t) {
    g_frames.push_back(text(f, size, true));
    return 1;
}

using Strings = std::vector<std::string>;

class Configure : public DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        start_device_side();
        static dali_cmd_ops_t ops{};
        ops.write = cap_write;
        ops.write_with_source = cap_write_src;
        ops.tx_write = cap_tx;
        dali_cmd_ops_set(&ops);
        insert_bus_device_public(gear(DEV_TYPE_CCT, 0, 3, "SN3"), device_parame_t{}, device_data_class{}, 2);
        insert_bus_device_public(gear(DEV_TYPE_DIMMER, 0, 4), device_parame_t{}, device_data_class{}, 2);
        // The input devices' records are stored in these.
        sensor_device_db_init();
        panel_gloable_init();
        g_frames.clear();
    }
    void TearDown() override {
        panel_model_clear();
        db_close_file("/DALI/panel.db");
        panelSql = nullptr;
        db_close_file("/DALI/sensor.db");
        dali_cmd_ops_set(nullptr);
        DeviceSide::TearDown();
    }
    Strings take() {
        Strings s;
        s.swap(g_frames);
        return s;
    }
};

device_infor_class target(uint16_t type, uint16_t addr) {
    device_infor_class d{};
    d.dt = 1;
    d.mDevType = type;
    d.mDevAddr = addr;
    return d;
}

TEST_F(Configure, EachKindSendsItsSequence) {
    struct Row {
        const char* what;
        uint32_t mask;
        device_parame_t p;
        uint16_t type, addr;
        Strings frames;
    };
    device_parame_t p{};
    p.fadeTime = 0;
    p.maxBrightness = 1000;
    p.minBrightness = 5;
    p.coolCCT = 6500;
    p.phyWarmCCT = 2700;
    p.drivingCurrent = 350;
    p.cctStep = 9;
    p.fadeRate = 4;
    const std::vector<Row> rows = {
        {"max and min", UPDATE_MAX_BRIGHTNESS | UPDATE_MIN_BRIGHTNESS, p, DEV_TYPE_CCT, 3,
         {"1F 02 00 00 A3 FE 07 2A 07 2A", "1F 02 00 00 A3 01 07 2B 07 2B"}},
        // A user limit is written alone: the physical limit of the gear stays.
        {"coolest", UPDATE_COOL_CCT, p, DEV_TYPE_CCT, 3, {"Q 1F 02 00 00 C5 00 C3 00 A3 99 C1 08 07 F2 07 F2"}},
        {"physical warmest", UPDATE_PHY_WARM_CCT, p, DEV_TYPE_CCT, 3,
         {"Q 1F 02 00 00 C5 03 C3 01 A3 72 C1 08 07 F2 07 F2"}},
        // Kelvin 0: the coolest end for a cool limit, the warmest for a warm one.
        {"zero kelvin", UPDATE_WARM_CCT | UPDATE_PHY_COOL_CCT, device_parame_t{}, DEV_TYPE_CCT, 3,
         {"Q 1F 02 00 00 C5 02 C3 00 A3 64 C1 08 07 F2 07 F2", "Q 1F 02 00 00 C5 01 C3 03 A3 E8 C1 08 07 F2 07 F2"}},
        {"fade time 0 kept", UPDATE_FADE_TIME, p, DEV_TYPE_CCT, 3, {"1F 02 00 00 A3 00 07 2E 07 2E"}},
        {"step and fade rate", UPDATE_CCT_STEP | UPDATE_FADE_RATE, p, DEV_TYPE_CCT, 3,
         {"1F 02 00 00 A3 09 C1 08 07 EF", "1F 02 00 00 A3 04 07 2F 07 2F"}},
        {"driving current", UPDATE_DRIVE_CURRENT, p, DEV_TYPE_CCT, 3, {"22 02 00 00 07 00 80 F0 02 0D AC"}},
        {"stored only", UPDATE_MAX_POWER | UPDATE_STANDBY_POWER | UPDATE_TEMP_THRESHOLDS, p, DEV_TYPE_CCT, 3, {}},
        {"channel", UPDATE_FADE_TIME | UPDATE_PHY_COOL_CCT, device_parame_t{}, DEV_TYPE_CHANNEL_ALL, 255,
         {"Q 1F 02 00 00 C5 02 C3 03 A3 E8 C1 08 FF F2 FF F2", "1F 02 00 00 A3 00 FF 2E FF 2E"}},
        {"unknown device", UPDATE_FADE_TIME, p, DEV_TYPE_CCT, 9, {}},
        {"wrong type", UPDATE_FADE_TIME, p, DEV_TYPE_RGB, 3, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        int rc = device_configure(target(r.type, r.addr), r.p, r.mask);
        EXPECT_EQ(rc, r.addr == 9 || r.type == DEV_TYPE_RGB ? -1 : 0);
        EXPECT_EQ(take(), r.frames);
    }
}

TEST_F(Configure, ChannelPathStoresEveryGearFadeRateIncluded) {
    device_parame_t p{};
    p.fadeRate = 11;
    p.cctStep = 3;
    ASSERT_EQ(device_configure(target(DEV_TYPE_CHANNEL_ALT, 255), p, UPDATE_FADE_RATE | UPDATE_CCT_STEP), 0);
    EXPECT_EQ(find(0, DEV_TYPE_CCT, 3)->device_paramer.fadeRate, 11);
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 4)->device_paramer.fadeRate, 11);
    EXPECT_EQ(query_int(pardb(), "select count(*) from devParamerTable where fadeRate=11 and cctStep=3"), 2);
    // A channel without records still gets the frames, and is told it has no devices.
    take();
    device_infor_class none = target(DEV_TYPE_CHANNEL_ALL, 255);
    none.channel = 9;
    EXPECT_EQ(device_configure(none, p, UPDATE_FADE_RATE), -1);
    EXPECT_EQ(take(), Strings{"1F 02 00 09 A3 0B FF 2F FF 2F"});
}

TEST_F(Configure, AddressChangeCarriesTheDeviceAndTheRestOfTheRequest) {
    device_infor_class d = gear(DEV_TYPE_CCT, 0, 3, "SN3");
    snprintf(d.devName, sizeof d.devName, "%s", "desk");
    insert_devicedb(d);
    exec_bound(devSql, "t", __LINE__, "insert into tb_bindAtuomate (deviceType,channel,address,bindType,bindChannel,"
                                      "bindAddr,sn,instanceNo) values (258,0,3,513,0,7,'x',0);", {});
    exec_bound(devSql, "t", __LINE__, "insert into tb_fade_restore_pending (channel,address) values (0,3);", {});
    device_parame_t p{};
    p.address = 12;
    p.fadeTime = 6;
    ASSERT_EQ(device_configure(target(DEV_TYPE_CCT, 3), p, UPDATE_ADDR | UPDATE_FADE_TIME), 0);
    // The fade time goes to the new address (2 x 12 + 1 = 0x19); the maintenance frame of the
    // move itself goes straight to the link (checked end to end).
    EXPECT_EQ(take(), (Strings{"1F 02 00 00 A3 06 19 2E 19 2E"}));
    EXPECT_EQ(find(0, DEV_TYPE_CCT, 3), nullptr);
    ASSERT_NE(find(0, DEV_TYPE_CCT, 12), nullptr);
    EXPECT_EQ(find(0, DEV_TYPE_CCT, 12)->device_paramer.fadeTime, 6);
    EXPECT_EQ(query_int(pardb(), "select count(*) from devParamerTable where address=12 and fadeTime=6 and sn='SN3'"), 1);
    EXPECT_EQ(query_int(pardb(), "select count(*) from devParamerTable where address=3"), 0);
    EXPECT_EQ(query_int(devdb(), "select count(*) from devicetable where address=12 and name='desk'"), 1);
    EXPECT_EQ(query_int(devdb(), "select count(*) from tb_bindAtuomate where address=12"), 1);
    EXPECT_EQ(query_int(devdb(), "select count(*) from tb_fade_restore_pending where address=12"), 1);
    EXPECT_EQ(query_int(devdb(), "select count(*) from tb_fade_restore_pending where address=3"), 0);
    {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        bus_channel_t* ch = find_bus_channel(0);
        EXPECT_EQ(ch->gearAddrL & (1u << 3), 0u);
        EXPECT_NE(ch->gearAddrL & (1u << 12), 0u);
    }
    // Onto a taken address, or out of range: nothing is sent or changed.
    for (uint8_t to : {uint8_t(4), uint8_t(64)}) {
        p.address = to;
        EXPECT_EQ(device_configure(target(DEV_TYPE_CCT, 12), p, UPDATE_ADDR | UPDATE_FADE_TIME), -1);
        EXPECT_EQ(take(), Strings{});
        EXPECT_NE(find(0, DEV_TYPE_CCT, 12), nullptr);
    }
}

// A local group: its DALI group on channel 0 gets the frames once, and each member's record
// is stored; a group that does not exist is a failure.
TEST_F(Configure, LocalGroupThroughItsDaliGroup) {
    group_model_clear();
    insert_bus_device_public(gear(DEV_TYPE_DIMMER, 0, 5), device_parame_t{}, device_data_class{}, 2);  // not a member
    channel_group_t c{};
    c.channel = 0;
    group_t g{};
    g.group_id = 7;
    for (uint16_t a : {3, 4}) insert_group_device(c, g, g_device_t{DEV_TYPE_DIMMER, a, 0, nullptr}, 1);
    initLocalGroup(0, 3, 7, 2);  // DALI group 3 on channel 0
    take();
    device_parame_t p{};
    p.fadeTime = 4;
    p.warmCCT = 0;
    ASSERT_EQ(device_configure(target(DEV_TYPE_LOCAL_GROUP, 7), p, UPDATE_FADE_TIME | UPDATE_WARM_CCT), 0);
    const uint8_t G = 0x87;
    char want1[80], want2[80];
    snprintf(want1, sizeof want1, "1F 02 00 00 C5 01 C3 03 A3 E8 C1 08 %02X F2 %02X F2", G, G);  // 0 K: warmest end
    snprintf(want2, sizeof want2, "1F 02 00 00 A3 04 %02X 2E %02X 2E", G, G);
    EXPECT_EQ(take(), (Strings{want1, want2}));
    EXPECT_EQ(find(0, DEV_TYPE_CCT, 3)->device_paramer.fadeTime, 4);
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 4)->device_paramer.fadeTime, 4);
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 5)->device_paramer.fadeTime, 0);
    EXPECT_EQ(query_int(pardb(), "select count(*) from devParamerTable where fadeTime=4"), 2);
    EXPECT_EQ(device_configure(target(DEV_TYPE_LOCAL_GROUP, 8), p, UPDATE_FADE_TIME), -1);
    group_model_clear();
}

// Sensors and panels: each selected parameter becomes DTR0 and the instance command twice
// (queued 24-bit frames) at the device's instance or at all of them, and the record keeps it;
// a device, instance or type the registry does not hold changes nothing and answers failure.
TEST_F(Configure, InputDevicesGetTheirInstanceCommands) {
    insert_bus_device_public(input(DEV_TYPE_MOTION, 0, 10, 0, 2), device_parame_t{}, device_data_class{}, 2);
    insert_bus_device_public(input(DEV_TYPE_MOTION, 0, 10, 1, 2), device_parame_t{}, device_data_class{}, 2);
    insert_bus_device_public(input(DEV_TYPE_ILLUMINANCE, 0, 11), device_parame_t{}, device_data_class{}, 2);
    insert_bus_device_public(input(DEV_TYPE_PANEL_1, 0, 12, 2), device_parame_t{}, device_data_class{}, 2);
    insert_bus_device_public(input(DEV_TYPE_PANEL_4, 0, 13, 0xFF), device_parame_t{}, device_data_class{}, 2);
    take();
    device_parame_t p{};
    p.enableStatus = 1;
    p.eventSource = 3;
    p.eventFilter = 0x1F;
    p.occpyTime = 30;
    p.reportTime = 5;
    p.downTime = 2;
    p.coverage = 80;
    p.sensitivity = 254;
    p.keyShortTime = 500;
    p.keyDoubleTime = 1500;
    p.keyLongTime = 60;
    auto dtr = [](const char* a, const char* inst, const char* op, int v) {
        char b[64];
        snprintf(b, sizeof b, "Q 1F 03 00 00 C1 30 %02X %s %s %s %s %s %s", v, a, inst, op, a, inst, op);
        return std::string(b);
    };
    struct Row {
        const char* what;
        uint16_t type, addr;
        uint8_t inst;
        uint32_t mask;
        int rc;
        Strings frames;
    };
    const std::vector<Row> rows = {
        {"motion, second instance: events, scheme, filter, timers, coverage, sensitivity", DEV_TYPE_MOTION, 10, 1,
         0x1FE, 1,
         {dtr("15", "01", "61", 3), "Q 1F 03 00 00 15 01 62 15 01 62", dtr("15", "01", "67", 3),
          dtr("15", "01", "68", 0x1F), dtr("15", "01", "21", 30), dtr("15", "01", "22", 5), dtr("15", "01", "23", 2),
          dtr("15", "01", "25", 80), dtr("15", "01", "26", 254)}},
        {"light sensor: its own report and dead-time commands, hold time stored only", DEV_TYPE_ILLUMINANCE, 11, 0,
         0x10C, 1, {dtr("17", "00", "30", 5), dtr("17", "00", "32", 2)}},
        {"an instance the sensor does not have", DEV_TYPE_MOTION, 10, 3, 0x4, -1, {}},
        {"a sensor that is not registered", DEV_TYPE_MOTION, 20, 0, 0x4, -1, {}},
        {"single-key panel: timers in tens at its instance, double press capped at 1000", DEV_TYPE_PANEL_1, 12, 2,
         0xE, 1,
         {dtr("19", "C1", "61", 2), "Q 1F 03 00 00 19 FF 62 19 FF 62", dtr("19", "FF", "67", 2),
          dtr("19", "FF", "68", 0x7F), dtr("19", "02", "00", 50), dtr("19", "02", "01", 100),
          dtr("19", "02", "02", 6)}},
        {"four-key panel without events: scheme and filter reset, double press to all instances", DEV_TYPE_PANEL_4,
         13, 0, 0x4, 1, {dtr("1B", "FF", "67", 2), dtr("1B", "FF", "68", 0x7F), dtr("1B", "FF", "01", 1500 & 0xFF)}},
        {"a panel type that does not exist", 0x0303, 13, 0, 0x4, -1, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(device_configure(input(r.type, 0, r.addr, r.inst), p, r.mask), r.rc);
        EXPECT_EQ(take(), r.frames);
    }
    EXPECT_EQ(find(0, DEV_TYPE_MOTION, 10, 1)->device_paramer.occpyTime, 30);
    EXPECT_EQ(find(0, DEV_TYPE_MOTION, 10, 1)->device_paramer.sensitivity, 254);
    EXPECT_NE(find(0, DEV_TYPE_MOTION, 10, 0)->device_paramer.occpyTime, 30);  // the other instance
    EXPECT_EQ(find(0, DEV_TYPE_ILLUMINANCE, 11)->device_paramer.occpyTime, 30);
    EXPECT_EQ(find(0, DEV_TYPE_PANEL_1, 12, 2)->device_paramer.keyDoubleTime, 1000);
    EXPECT_EQ(find(0, DEV_TYPE_PANEL_1, 12, 2)->device_paramer.eventFilter, 0x7F);

    // A new address moves every instance of the sensor; the rest of the request goes there.
    p.address = 40;
    EXPECT_EQ(device_configure(input(DEV_TYPE_MOTION, 0, 10, 0), p, UPDATE_ADDR | 0x4), 1);
    EXPECT_EQ(take(), Strings{dtr("51", "00", "21", 30)});
    EXPECT_NE(find(0, DEV_TYPE_MOTION, 40, 0), nullptr);
    EXPECT_NE(find(0, DEV_TYPE_MOTION, 40, 1), nullptr);
    EXPECT_EQ(find(0, DEV_TYPE_MOTION, 10, 1), nullptr);
    // Onto another input device's address: refused, nothing sent.
    p.address = 11;
    EXPECT_EQ(device_configure(input(DEV_TYPE_MOTION, 0, 40, 0), p, UPDATE_ADDR | 0x4), -1);
    EXPECT_EQ(take(), Strings{});
    EXPECT_NE(find(0, DEV_TYPE_MOTION, 40, 0), nullptr);
}

// A record that cannot be stored is not kept: while the sensor and panel files take no write the
// answer is failure and the registry holds the old record.
TEST_F(Configure, AnInputRecordThatIsNotStoredIsNotKept) {
    insert_bus_device_public(input(DEV_TYPE_MOTION, 0, 10, 0), device_parame_t{}, device_data_class{}, 2);
    insert_bus_device_public(input(DEV_TYPE_PANEL_1, 0, 12, 0), device_parame_t{}, device_data_class{}, 2);
    const int16_t hold = find(0, DEV_TYPE_MOTION, 10, 0)->device_paramer.occpyTime;
    const int16_t longPress = find(0, DEV_TYPE_PANEL_1, 12, 0)->device_paramer.keyLongTime;
    device_parame_t p{};
    p.occpyTime = 30;
    p.keyLongTime = 60;
    for (sqlite3* db : {sensorSql, panelSql}) {
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(sqlite3_exec(db, "pragma query_only=1;", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    EXPECT_EQ(device_configure(input(DEV_TYPE_MOTION, 0, 10, 0), p, 0x4), -1);
    EXPECT_EQ(device_configure(input(DEV_TYPE_PANEL_1, 0, 12, 0), p, 0x8), -1);
    EXPECT_EQ(find(0, DEV_TYPE_MOTION, 10, 0)->device_paramer.occpyTime, hold);
    EXPECT_EQ(find(0, DEV_TYPE_PANEL_1, 12, 0)->device_paramer.keyLongTime, longPress);

    for (sqlite3* db : {sensorSql, panelSql})
        ASSERT_EQ(sqlite3_exec(db, "pragma query_only=0;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(device_configure(input(DEV_TYPE_MOTION, 0, 10, 0), p, 0x4), 1);
    EXPECT_EQ(device_configure(input(DEV_TYPE_PANEL_1, 0, 12, 0), p, 0x8), 1);
    EXPECT_EQ(find(0, DEV_TYPE_MOTION, 10, 0)->device_paramer.occpyTime, 30);
    EXPECT_EQ(find(0, DEV_TYPE_PANEL_1, 12, 0)->device_paramer.keyLongTime, 60);
}

// Commands run on more than one thread: an input record stored while another thread's sensor or
// panel command has its change open on the same file must not join that change, where it would be
// answered as stored and then leave the disk with the other change.
template <class Backup>
void store_beside_open_change(sqlite3* db, const std::function<int()>& store) {
    std::promise<void> opened, ours_ended;
    std::shared_future<void> ours = ours_ended.get_future().share();
    std::thread other([&] {
        model_change<Backup> change(db);
        EXPECT_TRUE(change.open());
        opened.set_value();
        ours.wait_for(std::chrono::seconds(2));  // till the store below ended, or a while if it waits
    });  // not stored
    opened.get_future().wait();
    EXPECT_EQ(store(), 1);
    ours_ended.set_value();
    other.join();
}

TEST_F(Configure, AnInputRecordStoredBesideAnotherThreadsOpenChangeStaysStored) {
    insert_bus_device_public(input(DEV_TYPE_MOTION, 0, 10, 0), device_parame_t{}, device_data_class{}, 2);
    insert_bus_device_public(input(DEV_TYPE_PANEL_1, 0, 12, 0), device_parame_t{}, device_data_class{}, 2);
    device_parame_t p{};
    p.occpyTime = 30;
    p.keyLongTime = 60;
    store_beside_open_change<sensor_model_backup>(
        sensorSql, [&] { return device_configure(input(DEV_TYPE_MOTION, 0, 10, 0), p, 0x4); });
    store_beside_open_change<panel_model_backup>(
        panelSql, [&] { return device_configure(input(DEV_TYPE_PANEL_1, 0, 12, 0), p, 0x8); });
    EXPECT_EQ(query_int(root_.path("/DALI/sensor.db"), "select occpyTime from tb_sensor_paramer where address=10"), 30);
    EXPECT_EQ(query_int(root_.path("/DALI/panel.db"), "select longTime from tb_panel_paramer where address=12"), 60);
}

}  // namespace
