// One stored change, written first: the rows of a change go into one savepoint, and what the
// change does to the bus, the radio and the clients waits (see effect_hold) until the savepoint
// is committed. A change whose commit fails leaves nothing on disk and drops what it held; the
// caller then puts its in-memory model back (or changes it only after commit() succeeded).
//
// After a full disk or an I/O error SQLite ends the whole transaction itself; the statements a
// change runs after that would each commit on their own. While a change is open, the outermost
// one on a connection refuses every commit but its own, so a change is on disk whole or not at
// all.
#pragma once
#include <sqlite3.h>

#include "platform/db.h"
#include "platform/db_savepoint.h"
#include "platform/effect_hold.h"

class db_change {
public:
    explicit db_change(sqlite3* db);
    ~db_change();  // rolls back and drops what was not committed
    db_change(const db_change&) = delete;
    db_change& operator=(const db_change&) = delete;

    // False when the savepoint could not be opened; the change then writes nothing.
    bool open() const { return point_.open(); }
    // Marks the change as failed (a statement did not take): commit() rolls it back.
    void fail() { point_.fail(); }
    // SQLITE_OK when every row is on disk; then the held effects go out (or pass to an outer
    // change). Otherwise (a statement of the change failed on this thread, or the commit did)
    // nothing of it is on disk and its effects are dropped.
    int commit();
    // True when commit() gave SQLITE_OK.
    bool committed() const { return committed_; }

private:
    sqlite3* db_;
    bool guard_ = false;       // this change holds the connection's commit guard
    bool own_commit_ = false;  // the guard lets this commit through
    bool committed_ = false;
    db_write_check checked_;
    effect_hold hold_;
    db_savepoint point_;
};
