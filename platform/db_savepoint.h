// Groups the statements of one write-through (a row replaced by DELETE and INSERT, rows that
// belong together) so that a crash or a failed statement never leaves half of it on disk.
// Savepoints nest: a write-through that calls another one inside its own group works as one.
#pragma once
#include <sqlite3.h>

class db_savepoint {
public:
    explicit db_savepoint(sqlite3* db);
    ~db_savepoint();  // rolls back what was not committed
    db_savepoint(const db_savepoint&) = delete;
    db_savepoint& operator=(const db_savepoint&) = delete;

    // False when the savepoint could not be opened (no database, busy, read-only).
    bool open() const { return open_; }
    // Marks the group as failed: the destructor (or commit) rolls it back.
    void fail() { failed_ = true; }
    // Releases the savepoint (at the outermost level: commits). SQLITE_OK when it is on disk;
    // a failed group is rolled back and gives SQLITE_ABORT.
    int commit();

private:
    void roll_back();
    sqlite3* db_;
    bool open_ = false;
    bool failed_ = false;
};
