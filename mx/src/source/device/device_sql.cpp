// Bound statements of the single-bus device databases.
#include "device/device_sql.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/log.h"

namespace devsql {

// One writer at a time on the device connections: a statement of another thread never lands
// inside a transaction it does not belong to.
std::recursive_mutex& write_mutex() {
    static std::recursive_mutex m;
    return m;
}

int exec(sqlite3* db, const char* tag, int line, const char* sql, std::initializer_list<Arg> args, bool log) {
    std::lock_guard<std::recursive_mutex> lock(write_mutex());
    return exec_bound(db, tag, line, sql, args, [&](sqlite3_stmt* st) {
        if (!log) return;
        char* text = sqlite3_expanded_sql(st);
        LOG_DEBUG("cmd:%s", text ? text : sql);
        sqlite3_free(text);
    });
}

Tx::Tx(sqlite3* db) : db_(db) {
    write_mutex().lock();
    open_ = db_ && sqlite3_exec(db_, "begin immediate", nullptr, nullptr, nullptr) == SQLITE_OK;
}

Tx::~Tx() {
    if (open_) sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
    write_mutex().unlock();
}

int Tx::commit() {
    if (!open_) return SQLITE_OK;  // statements ran on their own
    open_ = false;
    const int rc = sqlite3_exec(db_, "commit", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
    return rc;
}

}  // namespace devsql
