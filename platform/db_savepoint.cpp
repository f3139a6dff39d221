#include "platform/db_savepoint.h"

namespace {
constexpr const char* kOpen = "SAVEPOINT orv_write";
constexpr const char* kRelease = "RELEASE orv_write";
constexpr const char* kRollback = "ROLLBACK TO orv_write";
}  // namespace

db_savepoint::db_savepoint(sqlite3* db) : db_(db) {
    open_ = db_ && sqlite3_exec(db_, kOpen, nullptr, nullptr, nullptr) == SQLITE_OK;
}

db_savepoint::~db_savepoint() {
    if (open_) roll_back();
}

void db_savepoint::roll_back() {
    // A full disk or an I/O error makes SQLite roll the whole transaction back itself: then
    // there is no savepoint left to name.
    if (!sqlite3_get_autocommit(db_)) {
        // ROLLBACK TO keeps the savepoint open; RELEASE then ends it with nothing in it.
        sqlite3_exec(db_, kRollback, nullptr, nullptr, nullptr);
        sqlite3_exec(db_, kRelease, nullptr, nullptr, nullptr);
    }
    open_ = false;
}

int db_savepoint::commit() {
    if (!open_) return SQLITE_MISUSE;
    if (failed_) {
        roll_back();
        return SQLITE_ABORT;
    }
    // Gone already (SQLite rolled it back after a failed statement): nothing of it is on disk.
    if (sqlite3_get_autocommit(db_)) {
        open_ = false;
        return SQLITE_ABORT;
    }
    int rc = sqlite3_exec(db_, kRelease, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        roll_back();
        return rc;
    }
    open_ = false;
    return SQLITE_OK;
}
