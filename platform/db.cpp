// SQLite helpers; see db.h.
#include "platform/db.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/paths.h"

namespace {

constexpr int kRegistryMax = 64;
std::mutex registry_mutex;
// Holds the addresses of the owners' handle variables, not the connections, so that closing can
// null the owner's variable. Such a variable must outlive its entry here.
sqlite3** registry[kRegistryMax];
int registry_count = 0;
bool atexit_registered = false;

// Only ever grows; each check compares against the count it started from, so checks may nest or
// overlap on a thread.
thread_local unsigned long write_failures = 0;

// SQLite reports every failed statement here, with its code, on the thread that ran it.
void on_sqlite_log(void*, int code, const char*) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778 (0x30A), and
    // 0x0A is SQLITE_IOERR.
    switch (code & 0xFF) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PERM:
        ++write_failures;
        break;
    // Other codes, such as a constraint violation or a syntax error, do not count as a failed
    // write.
    default:
        break;
    }
}

// Before the first connection: the log hook can only be set while SQLite is not initialized.
const bool log_hook_set = sqlite3_config(SQLITE_CONFIG_LOG, on_sqlite_log, nullptr) == SQLITE_OK;

// The caller holds registry_mutex. A handle closed by db_close_file keeps its entry, so opening it
// again finds that entry instead of adding a second.
void register_handle(sqlite3** handle) {
    for (int i = 0; i < registry_count; ++i)
        if (registry[i] == handle) return;
    if (registry_count >= kRegistryMax) {
        printf("[db_register_handle] registry full\n");
        return;
    }
    registry[registry_count++] = handle;
    // The flag survives db_close_all, which empties the registry, so the exit handler is
    // registered once however often databases are reopened.
    if (!atexit_registered) {
        atexit_registered = true;
        atexit(db_close_all);
    }
}

std::atomic<unsigned long> open_generation{0};

// The start-up batch: its connections, guarded by registry_mutex.
bool startup_batch = false;
sqlite3* startup_open[kRegistryMax];
int startup_count = 0;

// The caller holds registry_mutex. A connection already in the batch is left alone.
void join_startup_batch(sqlite3* db) {
    if (!startup_batch || !db || startup_count >= kRegistryMax) return;
    for (int i = 0; i < startup_count; ++i)
        if (startup_open[i] == db) return;
    // With autocommit off a transaction is already open, and a second "begin" would fail.
    if (!sqlite3_get_autocommit(db)) return;
    if (sqlite3_exec(db, "begin;", nullptr, nullptr, nullptr) == SQLITE_OK) startup_open[startup_count++] = db;
}

// A connection closed during the batch rolls its part back with it.
void leave_startup_batch(sqlite3* db) {
    // The last entry fills the hole, and i-- makes the loop look at that moved entry too. Removing
    // A from [A, B, C] leaves [C, B], and slot 0 is checked again.
    for (int i = 0; i < startup_count; ++i)
        if (startup_open[i] == db) startup_open[i--] = startup_open[--startup_count];
}

}  // namespace

db_write_check::db_write_check() : start_(write_failures) {}

bool db_write_check::ok() const { return write_failures == start_; }

int db_write_probe(sqlite3* db) {
    if (!db) return SQLITE_MISUSE;
    long long version = 0;
    {
        // The block finalizes this read before the savepoint opens.
        sql_stmt st(db, "pragma user_version");
        if (st && sqlite3_step(st.s) == SQLITE_ROW) version = sqlite3_column_int64(st.s, 0);
    }
    int rc = sqlite3_exec(db, "savepoint orv_probe", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    const std::string set = "pragma user_version = " + std::to_string(version);
    rc = sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr);
    // A failed write may have ended the transaction already.
    if (!sqlite3_get_autocommit(db)) {
        // "rollback to" undoes the write but keeps the savepoint open; "release" then ends it.
        // Inside an outer transaction, the outer one stays open.
        sqlite3_exec(db, "rollback to orv_probe", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "release orv_probe", nullptr, nullptr, nullptr);
    }
    // The code of the trial write, whatever the two clean-up statements gave.
    return rc;
}

unsigned long db_open_generation() { return open_generation.load(); }

void db_startup_begin() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    startup_batch = true;
}

void db_startup_commit() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    startup_batch = false;
    for (int i = 0; i < startup_count; ++i) {
        sqlite3* db = startup_open[i];
        // SQLite may have rolled the transaction back itself, for example on a full disk; then
        // there is nothing left to commit.
        if (sqlite3_get_autocommit(db)) continue;
        if (sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr) != SQLITE_OK)
            printf("[db_startup_commit] %s: %s\n", sqlite3_db_filename(db, "main"), sqlite3_errmsg(db));
    }
    startup_count = 0;
}

int db_open_once(sqlite3** handle, const char* path, const char* tag) {
    if (!handle || !path) return -1;
    std::lock_guard<std::mutex> lock(registry_mutex);
    // An open handle is kept and path is not looked at. The call still registers it and lets it
    // join the batch, so a connection opened before db_startup_begin can join later.
    if (!*handle) {
        sqlite3* db = nullptr;
        const std::string real = plat_path(path);
        int rc = sqlite3_open(real.c_str(), &db);
        if (rc != SQLITE_OK) {
            printf("[%s]sqlite3_open %s failed:%d err:%s\n", tag ? tag : "db_open_once", path, rc,
                   db ? sqlite3_errmsg(db) : "null");
            // A failed sqlite3_open usually still gives a connection, which carries the error text
            // and has to be closed.
            if (db) sqlite3_close_v2(db);
            *handle = nullptr;
            return -1;
        }
        // A statement that meets a lock retries for up to about 2000 ms before it gives
        // SQLITE_BUSY.
        sqlite3_busy_timeout(db, 2000);
        *handle = db;
        open_generation.fetch_add(1);
    }
    register_handle(handle);
    join_startup_batch(*handle);
    return 0;
}

void db_close_all() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (int i = registry_count - 1; i >= 0; --i) {
        sqlite3** h = registry[i];
        if (h && *h) {
            // Taken out of the batch while the pointer is still valid, so that db_startup_commit
            // does not touch a closed connection.
            leave_startup_batch(*h);
            sqlite3_close_v2(*h);
            *h = nullptr;
        }
    }
    registry_count = 0;
}

int db_close_file(const char* path) {
    if (!path) return 0;
    std::error_code ec;
    // Both sides are made canonical, so a symlink or ".." in one spelling still matches. The weak
    // form also accepts a path whose last parts do not exist.
    const std::filesystem::path want = std::filesystem::weakly_canonical(plat_path(path), ec);
    int closed = 0;
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (int i = 0; i < registry_count; ++i) {
        sqlite3** h = registry[i];
        if (!h || !*h) continue;
        const char* file = sqlite3_db_filename(*h, "main");
        // An in-memory or temporary database has no file name and cannot match.
        if (!file || !*file) continue;
        std::error_code ec2;
        if (std::filesystem::weakly_canonical(file, ec2) != want) continue;
        leave_startup_batch(*h);
        sqlite3_close_v2(*h);
        *h = nullptr;
        ++closed;
    }
    return closed;
}

sql_stmt::sql_stmt(sqlite3* db, const char* sql) {
    if (db && sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        // A failed prepare leaves s null, and finalizing null does nothing.
        sqlite3_finalize(s);
        s = nullptr;
    }
}

sql_stmt::~sql_stmt() {
    if (s) sqlite3_finalize(s);
}

int sql_prepare(sqlite3* db, const char* sql, std::initializer_list<sql_arg> args, sql_stmt& st) {
    if (!db) return SQLITE_MISUSE;
    // An st that already holds a statement can be reused: the old one is finalized first, or it
    // would leak.
    if (st.s) {
        sqlite3_finalize(st.s);
        st.s = nullptr;
    }
    int rc = sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr);
    if (rc != SQLITE_OK) return rc;
    // SQLite numbers parameters from 1. Texts are bound with SQLITE_TRANSIENT, so SQLite takes its
    // own copy and the caller's buffer need not outlive this call.
    int n = 1;
    for (const sql_arg& a : args) {
        if (a.kind == sql_arg::INT)
            sqlite3_bind_int64(st.s, n, a.i);
        else if (a.kind == sql_arg::REAL)
            sqlite3_bind_double(st.s, n, a.d);
        else if (a.t)
            sqlite3_bind_text(st.s, n, a.t, -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st.s, n);
        ++n;
    }
    return SQLITE_OK;
}

int exec_bound(sqlite3* db, const char* name, int line, const char* sql, std::initializer_list<sql_arg> args,
               const std::function<void(sqlite3_stmt*)>& before_step) {
    sql_stmt st;
    int rc = sql_prepare(db, sql, args, st);
    if (rc == SQLITE_OK) {
        // Runs after binding and before the step, so it can still bind a parameter anew.
        if (before_step) before_step(st.s);
        // Stepped once: a first row counts as success and further rows are not fetched.
        rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) printf("[%s][%d]sqlite3_exec failed:%d\n", name ? name : "", line, rc);
    return rc;
}

long long sql_column_int(sqlite3_stmt* s, int col) {
    const unsigned char* t = sqlite3_column_text(s, col);
    // Parsing stops at the first character that is no digit, so "3.9" gives 3 and "abc" gives 0.
    return t ? strtoll(reinterpret_cast<const char*>(t), nullptr, 10) : 0;
}

double sql_column_real(sqlite3_stmt* s, int col) {
    const unsigned char* t = sqlite3_column_text(s, col);
    if (!t) return 0;
    const double v = strtod(reinterpret_cast<const char*>(t), nullptr);
    // Text such as "inf" or "nan", or an overflow like "1e999", parses to a non-finite value and
    // becomes 0.
    return std::isfinite(v) ? v : 0;
}

void sql_column_text(sqlite3_stmt* s, int col, char* out, size_t size) {
    if (!out || size == 0) return;
    const unsigned char* t = sqlite3_column_text(s, col);
    // With size 4, "abcdef" is stored as "abc" and its terminator.
    snprintf(out, size, "%s", t ? reinterpret_cast<const char*>(t) : "");
}

bool sql_has_column(sqlite3* db, const char* table, const char* column) {
    if (!db || !table || !column) return false;
    const std::string sql = std::string("pragma table_info(") + table + ")";
    sql_stmt st(db, sql.c_str());
    if (!st) {
        printf("[%s][%d]sqlite3_prepare_v2 failed:%s\n", "sql_has_column", __LINE__, sqlite3_errmsg(db));
        return false;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        // Column 1 of table_info is the column's name. The comparison is exact, including case; an
        // unknown table yields no rows and so false.
        const unsigned char* name = sqlite3_column_text(st.s, 1);
        if (name && std::strcmp(reinterpret_cast<const char*>(name), column) == 0) return true;
    }
    return false;
}
