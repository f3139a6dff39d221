// A test's own read of a database file: the first column of the first row as an integer.
#pragma once
#include <sqlite3.h>

#include <string>

// -1 when the file cannot be opened or the statement gives no row (a missing table included).
inline int db_first_int(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);  // the program under test may be writing the file just then
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}
