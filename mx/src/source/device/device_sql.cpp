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

int prepare(sqlite3* db, const char* sql, std::initializer_list<Arg> args, stmt_owner& st) {
    if (!db) return SQLITE_MISUSE;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st.stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    int n = 1;
    for (const Arg& a : args) {
        if (a.kind == Arg::INT)
            sqlite3_bind_int64(st.stmt, n, a.i);
        else if (a.kind == Arg::REAL)
            sqlite3_bind_double(st.stmt, n, a.d);
        else if (a.t)
            sqlite3_bind_text(st.stmt, n, a.t, -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st.stmt, n);
        ++n;
    }
    return SQLITE_OK;
}

int exec(sqlite3* db, const char* tag, int line, const char* sql, std::initializer_list<Arg> args, bool log) {
    std::lock_guard<std::recursive_mutex> lock(write_mutex());
    stmt_owner st;
    int rc = prepare(db, sql, args, st);
    if (rc == SQLITE_OK) {
        if (log) {
            char* text = sqlite3_expanded_sql(st.stmt);
            LOG_DEBUG("cmd:%s", text ? text : sql);
            sqlite3_free(text);
        }
        rc = sqlite3_step(st.stmt);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) printf("[%s][%d]sqlite3_exec failed:%d\n", tag, line, rc);
    return rc;
}

long long col_int(sqlite3_stmt* s, int col) {
    const unsigned char* t = sqlite3_column_text(s, col);
    return t ? strtoll(reinterpret_cast<const char*>(t), nullptr, 10) : 0;
}

double col_real(sqlite3_stmt* s, int col) {
    const unsigned char* t = sqlite3_column_text(s, col);
    if (!t) return 0;
    const double v = strtod(reinterpret_cast<const char*>(t), nullptr);
    return std::isfinite(v) ? v : 0;
}

void col_text(sqlite3_stmt* s, int col, char* out, size_t size) {
    if (!out || size == 0) return;
    const unsigned char* t = sqlite3_column_text(s, col);
    snprintf(out, size, "%s", t ? reinterpret_cast<const char*>(t) : "");
}

bool has_column(sqlite3* db, const char* table, const char* column) {
    stmt_owner st;
    // Table names are this module's constants; nothing from outside reaches this text.
    const std::string sql = std::string("pragma table_info(") + table + ")";
    if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &st.stmt, nullptr) != SQLITE_OK) return false;
    while (sqlite3_step(st.stmt) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(st.stmt, 1);
        if (name && std::strcmp(reinterpret_cast<const char*>(name), column) == 0) return true;
    }
    return false;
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
