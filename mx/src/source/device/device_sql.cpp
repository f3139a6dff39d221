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

}  // namespace devsql
