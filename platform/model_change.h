// A stored change of an in-memory model: Backup copies the model when the change begins (its
// ok() says whether the copy is whole) and restore() puts the copy back; the change's rows go into
// one db_change on the model's file. A commit that fails leaves the model as it was.
#pragma once
#include <sqlite3.h>

#include "platform/db_change.h"

template <class Backup>
class model_change {
public:
    explicit model_change(sqlite3* db) : db_(db) {}
    model_change(const model_change&) = delete;
    model_change& operator=(const model_change&) = delete;

    // False when the change cannot start (no whole copy, or no savepoint): change nothing.
    bool open() const { return backup_.ok() && db_.open(); }
    // True when every row is on disk (its held effects then go out); otherwise the model is put
    // back and the effects are dropped.
    bool commit() {
        if (db_.commit() == SQLITE_OK) return true;
        backup_.restore();
        return false;
    }

private:
    Backup backup_;  // first: the copy is taken before the savepoint opens
    db_change db_;
};
