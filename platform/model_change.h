// A stored change of an in-memory model: Backup copies the model when the change begins (its
// ok() says whether the copy is whole) and restore() puts the copy back; the change's rows go into
// one db_change on the model's file. A commit that fails leaves the model as it was.
#pragma once
#include <sqlite3.h>

#include <map>
#include <mutex>

#include "platform/db_change.h"

// The changes of one file take turns: commands run on several threads (the brokers, the TCP
// server), and a change opened while another thread's is open would nest its savepoint in that
// one, so that its commit would not reach the disk and the other's end would decide it. Kept for
// the life of the process, as the connections are.
inline std::recursive_mutex& model_change_turn(sqlite3* db) {
    static std::mutex& guard = *new std::mutex;
    static std::map<sqlite3*, std::recursive_mutex>& turns = *new std::map<sqlite3*, std::recursive_mutex>;
    std::lock_guard<std::mutex> lock(guard);
    return turns[db];
}

template <class Backup>
class model_change {
public:
    explicit model_change(sqlite3* db) : turn_(model_change_turn(db)), db_(db) {}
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
    std::lock_guard<std::recursive_mutex> turn_;  // held until the change has ended
    Backup backup_;  // the copy is taken before the savepoint opens
    db_change db_;
};
