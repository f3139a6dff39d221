// How the single-bus device databases use the shared SQLite helpers (platform/db.h): writers
// one at a time, each statement logged with its values, and transactions.
#pragma once
#include <sqlite3.h>

#include <cstddef>
#include <initializer_list>
#include <mutex>

#include "platform/db.h"
#include "platform/db_savepoint.h"

namespace devsql {

using Arg = sql_arg;

inline int prepare(sqlite3* db, const char* sql, std::initializer_list<Arg> args, sql_stmt& st) {
    return sql_prepare(db, sql, args, st);
}
// Runs a statement that returns no rows (exec_bound) under the writer lock; SQLITE_OK or the
// failure. The statement is logged as "cmd:%s" with its values.
int exec(sqlite3* db, const char* tag, int line, const char* sql, std::initializer_list<Arg> args, bool log = true);

// Serialises writers on the device connections (exec and Tx take it).
std::recursive_mutex& write_mutex();

// One write-through held for the scope: the writer lock and a savepoint, committed by commit(),
// rolled back otherwise.
class Tx {
public:
    explicit Tx(sqlite3* db) : lock_(write_mutex()), sp_(db) {}
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    int commit() { return sp_.commit(); }

private:
    std::lock_guard<std::recursive_mutex> lock_;
    db_savepoint sp_;
};

}  // namespace devsql
