// Bound statements of the single-bus device databases: every value goes in as a parameter, a
// statement is finalised by its owner, and text columns are copied with a bound.
#pragma once
#include <sqlite3.h>

#include <cstddef>
#include <initializer_list>
#include <mutex>

#include "platform/db.h"

// The device databases' use of the shared SQLite helpers: writers one at a time, each statement
// logged with its values, bounded column reads, column checks for upgrades, and transactions.
namespace devsql {

using Arg = sql_arg;

inline int prepare(sqlite3* db, const char* sql, std::initializer_list<Arg> args, sql_stmt& st) {
    return sql_prepare(db, sql, args, st);
}
// Runs a statement that returns no rows (exec_bound) under the writer lock; SQLITE_OK or the
// failure. The statement is logged as "cmd:%s" with its values.
int exec(sqlite3* db, const char* tag, int line, const char* sql, std::initializer_list<Arg> args, bool log = true);
// Column readers: a NULL or non-numeric cell gives 0 or "".
long long col_int(sqlite3_stmt* s, int col);
double col_real(sqlite3_stmt* s, int col);
void col_text(sqlite3_stmt* s, int col, char* out, size_t size);
// Whether the table has the column ("pragma table_info").
bool has_column(sqlite3* db, const char* table, const char* column);

// Serialises writers on the device connections (exec and Tx take it).
std::recursive_mutex& write_mutex();

// A transaction held for the scope: committed by commit(), rolled back otherwise.
class Tx {
public:
    explicit Tx(sqlite3* db);
    ~Tx();
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    int commit();

private:
    sqlite3* db_;
    bool open_ = false;
};

}  // namespace devsql
