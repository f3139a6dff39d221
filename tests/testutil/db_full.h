// A real database file that is full for the connection a module opened itself: db_capture keeps
// the connections opened while it is alive (an SQLite auto extension), db_fill stops one from
// growing by any page, and db_grow_on makes a statement of a table need a new page (a trigger
// that adds a large row), so that even a delete or an update in place fails with SQLITE_FULL.
#pragma once
#include <sqlite3.h>

#include <string>
#include <vector>

namespace testutil {

class db_capture {
public:
    db_capture() {
        opened().clear();
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&db_capture::keep));
    }
    ~db_capture() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&db_capture::keep)); }
    db_capture(const db_capture&) = delete;
    db_capture& operator=(const db_capture&) = delete;
    // The first connection opened since the capture began (null: none): the module's own when
    // the module is started right after.
    sqlite3* first() const { return opened().empty() ? nullptr : opened().front(); }

private:
    static std::vector<sqlite3*>& opened() {
        static std::vector<sqlite3*> v;
        return v;
    }
    static int keep(sqlite3* db, const char**, const sqlite3_api_routines*) {
        opened().push_back(db);
        return SQLITE_OK;
    }
};

inline int db_pages(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "pragma page_count", -1, &st, nullptr);
    const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
}

// full: the file can grow by no page on this connection; otherwise room again.
inline bool db_fill(sqlite3* db, bool full = true) {
    const std::string sql = "pragma max_page_count = " + std::to_string(full ? db_pages(db) : 1 << 30);
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// From now on every "delete", "update" or "insert" (event) of table adds a row of 20000 bytes to a
// table of its own: on a full file that statement fails. Written through a connection of its own.
inline bool db_grow_on(const std::string& file, const std::string& table, const std::string& event) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    const std::string sql = "create table if not exists grow_pad(x blob); create trigger grow_" + table + "_" + event +
                            " after " + event + " on " + table +
                            " begin insert into grow_pad values(randomblob(20000)); end;";
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

}  // namespace testutil
