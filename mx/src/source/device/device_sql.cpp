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
    sql_stmt st;
    // Table names are this module's constants; nothing from outside reaches this text.
    const std::string sql = std::string("pragma table_info(") + table + ")";
    if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) return false;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(st.s, 1);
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
