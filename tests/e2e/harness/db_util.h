// SQLite helpers of the end-to-end tests: statements on a gateway's database file with a
// connection of the test's own, and the devParamer.db tables as the gateways keep them.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "harness.h"
#include "testutil/db_read.h"

namespace e2e {

// Runs the statements; a failure fails the test.
inline void db_exec(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

// The first column of the first row as an integer; -1 when there is none.
inline int db_int(const std::string& file, const std::string& sql) { return db_first_int(file, sql); }

// The first column of the first row as text; "" when there is none.
inline std::string db_text(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
            sqlite3_column_text(st, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Every row as its columns joined by "|", rows ended by a line feed ("" when none or on error).
inline std::string db_rows(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                out += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "");
            }
            out += "\n";
        }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// A home-automation login in the login store, as it stands before the gateway starts.
inline void store_ha_login(const Root& root, const char* user, const char* pass) {
    root.mkdir("/DALI");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root.path("/DALI/udpPrivatePwd.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "create table if not exists tb_ha_pwd_time(mqttfd int, username text, passwd text, "
                           "privatePwd text, sTime int);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "insert into tb_ha_pwd_time values(0, ?1, ?2, '', 0);", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, user, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, pass, -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// The stored-gear table of devParamer.db.
inline const char* dev_paramer_table() {
    return "create table devParamerTable (channel int,deviceType int,address int,fadeTime int,fadeRate int,"
           "powerStatus int,systemFailStatus int,maxBrightness int,minBrightness int,powerCCT int,"
           "systemFailCCT int,coolCCT int,warmCCT int,phyCoolCCT int,phyWarmCCT int,cctStep int,"
           "standbyPower float,maxPower float,powerHSV text,systemFailHSV text,runningTime int,"
           "runningTimeThreshold int,tempMax int,sn text,drivingCurrent int default 0);";
}

// The stored-gear table of the single-bus devParamer.db (no cctStep, running-time threshold or
// driving current).
inline const char* mx_dev_paramer_table() {
    return "create table devParamerTable (channel int,deviceType int,address int,fadeTime int,fadeRate int,"
           "powerStatus int,systemFailStatus int,maxBrightness int,minBrightness int,powerCCT int,systemFailCCT int,"
           "coolCCT int,warmCCT int,phyCoolCCT int,phyWarmCCT int,standbyPower float,maxPower float,powerHSV text,"
           "systemFailHSV text,runningTime int,tempMax int,sn text);";
}

}  // namespace e2e
