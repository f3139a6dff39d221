// Shared set-up of the device registry and database tests: a private root with /DALI, an empty
// registry, and a simulated restart that drops the registry and closes both database files.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "device/device.h"
#include "device/deviceDb.h"
#include "testutil/temp_root.h"

namespace devtest {

// Frees the whole registry from the inside out: the groups and bindings of a device, then the
// device, then its channel. The lock is held throughout so that no other user of the mutex meets a
// half-freed list. Pointers obtained from find are invalid afterwards.
inline void registry_drop() {
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* ch = public_bus_device.bus_channel;
    while (ch) {
        channel_device_t* d = ch->channel_device;
        while (d) {
            // The link is read before the device is deleted, as are the links of the inner lists
            // and of the channels.
            channel_device_t* n = d->next;
            for (beyond_group_t* g = d->beyond_group; g;) {
                beyond_group_t* gn = g->next;
                delete g;
                g = gn;
            }
            for (bind_automate_t* b = d->bind_automate; b;) {
                bind_automate_t* bn = b->next;
                delete b;
                b = bn;
            }
            delete d;
            d = n;
        }
        bus_channel_t* n = ch->next;
        delete ch;
        ch = n;
    }
    // Without this the head would still point at freed channels and the next look-up would follow
    // it.
    public_bus_device.bus_channel = nullptr;
}

// Setting the handles to null makes a second call do nothing, which matters because SetUp,
// TearDown and restart_device_side all call this.
inline void db_close() {
    if (devSql) sqlite3_close(devSql);
    devSql = nullptr;
    if (paramerSql) sqlite3_close(paramerSql);
    paramerSql = nullptr;
}

// A gateway start as far as the device side goes: registry, device.db, devParamer.db + load.
inline void start_device_side() {
    // The registry comes first because the last step loads stored records into it.
    public_bus_device_init();
    device_sql_init();
    dev_paramer_db_init();
}

// Memory is dropped and the files stay, so whatever a test finds afterwards must have come from
// the databases.
inline void restart_device_side() {
    registry_drop();
    db_close();
    start_device_side();
}

// Builds a record with dt 1. The code is derived from the type by device_mcode_by_type, so the two
// agree without the test naming it.
inline device_infor_class gear(uint16_t type, uint16_t channel, uint16_t addr, const char* sn = "") {
    device_infor_class d{};
    d.dt = 1;
    d.mDevType = type;
    d.mCode = device_mcode_by_type(type);
    d.channel = channel;
    d.mDevAddr = addr;
    snprintf(d.devSn, sizeof d.devSn, "%s", sn);
    return d;
}

// Builds a record with dt 2, by default instance 0 of 1. Here the code is a parameter and is not
// derived from the type.
inline device_infor_class input(uint16_t type, uint16_t channel, uint16_t addr, uint8_t inst = 0,
                                uint8_t instances = 1, uint16_t mCode = DT_INPUT_E) {
    device_infor_class d{};
    d.dt = 2;
    d.mDevType = type;
    d.mCode = mCode;
    d.channel = channel;
    d.mDevAddr = addr;
    d.instanceNo = inst;
    d.instanceValue = instances;
    return d;
}

// Caller holds nothing; the registry lock is taken for the look-up only.
inline channel_device_t* find(uint16_t channel, uint16_t type, uint16_t addr, uint8_t inst = 0) {
    // The lock ends with the return, so the pointer stays usable only as long as nobody removes
    // the device. The instance number is part of the match: two instances at one address are
    // separate records.
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(channel);
    // An unknown channel gives a null list, so the loop does not run and the result is null.
    for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next)
        if (d->mDeviceInfor.mDevType == type && d->mDeviceInfor.mDevAddr == addr &&
            d->mDeviceInfor.instanceNo == inst)
            return d;
    return nullptr;
}

// Counts records, not addresses, so a device stored with three instances counts three times. An
// unknown channel gives 0.
inline int count_records(uint16_t channel) {
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(channel);
    int n = 0;
    for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next) ++n;
    return n;
}

// Reads one integer (or -1) from a database file with a connection of the test's own.
inline long long query_int(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    long long v = -1;
    // Opened read-only so that asking about a missing file does not create it; the result is then
    // -1.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        // The statement has to be finalized before the close, since sqlite3_close refuses a
        // connection with open statements. A null statement is accepted.
        sqlite3_finalize(st);
    }
    // SQLite usually hands out a handle even when opening fails, so the close stands outside the
    // success branch.
    sqlite3_close(db);
    return v;
}

inline std::string query_text(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string v = "<none>";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            // The text belongs to the statement, so it is copied before the finalize below.
            v = t ? reinterpret_cast<const char*>(t) : "<null>";
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
}

// Unlike the query helpers this creates the file when it is missing, so a test can prepare a
// database before the device side starts. A failed ASSERT leaves just this helper.
inline void exec_file(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
    sqlite3_close(db);
}

// Private root with /DALI, empty registry and closed databases around each test.
class DeviceSide : public ::testing::Test {
protected:
    void SetUp() override {
        root_.mkdir("/DALI");
        // The registry and the handles are process-wide, so leftovers of another test in the same
        // binary are cleared here too.
        registry_drop();
        db_close();
    }
    // Runs before root_ is destroyed, so the databases are closed while their files still exist.
    void TearDown() override {
        registry_drop();
        db_close();
    }
    std::string devdb() const { return root_.path("/DALI/device.db"); }
    std::string pardb() const { return root_.path("/DALI/devParamer.db"); }
    TempRoot root_;
};

}  // namespace devtest
