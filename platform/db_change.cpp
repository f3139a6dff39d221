#include "platform/db_change.h"

namespace {
// Commits while a change is open are refused, but for the change's own.
int guard_commit(void* change) { return *static_cast<bool*>(change) ? 0 : 1; }
}  // namespace

db_change::db_change(sqlite3* db)
    : db_(db), guard_(db && sqlite3_get_autocommit(db)), point_(db) {
    if (!point_.open())
        guard_ = false;
    else if (guard_)
        sqlite3_commit_hook(db_, guard_commit, &own_commit_);
}

db_change::~db_change() {
    if (guard_) sqlite3_commit_hook(db_, nullptr, nullptr);
}

int db_change::commit() {
    if (!checked_.ok()) point_.fail();  // a statement of the change did not reach the file
    own_commit_ = true;
    const int rc = point_.commit();
    own_commit_ = false;
    if (guard_) {
        sqlite3_commit_hook(db_, nullptr, nullptr);
        guard_ = false;
    }
    if (rc == SQLITE_OK) {
        committed_ = true;
        hold_.release();
    } else {
        hold_.drop();
    }
    return rc;
}
