// SQL on a test's database files.
#include "testutil/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

void sql_exec_file(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << file;
    char* err = nullptr;
    // EXPECT, unlike ASSERT, carries on when the SQL fails, so the message is still freed and the
    // connection closed below.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}
