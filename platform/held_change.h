// A stored change of an in-memory model that holds the model's lock and the model file's
// connection from its start to its end: no statement of another thread falls into its savepoint.
// The model is kept first, the rows go into one db_change (its held effects wait for the commit),
// and a change that is not committed puts the model back. Changes nest: the lock is recursive and
// an inner change is a savepoint inside the outer one.
//
// Model gives, all static:
//   saved_t                      what the model was
//   std::recursive_mutex& mutex()
//   sqlite3* db()                the model's file (nullptr: none open)
//   bool save(saved_t&)          false when no whole copy could be kept: the change changes nothing
//   void restore(saved_t&)       the kept model back in place (what is left in saved_t is dropped)
//   void drop(saved_t&)          frees what is kept
//   void not_stored()            says that a change was not stored (its module's log line)
#pragma once
#include <sqlite3.h>

#include <mutex>
#include <optional>

#include "platform/db_change.h"

template <class Model>
class held_change {
public:
    held_change() : lock_(Model::mutex()) {
        sqlite3* db = Model::db();
        conn_ = db ? sqlite3_db_mutex(db) : nullptr;
        if (conn_) sqlite3_mutex_enter(conn_);
        saved_ok_ = Model::save(saved_);
        if (saved_ok_) change_.emplace(db);
    }
    ~held_change() {
        if (!committed_) put_back();
        Model::drop(saved_);
        change_.reset();  // rolls back what was not committed
        if (conn_) sqlite3_mutex_leave(conn_);
    }
    held_change(const held_change&) = delete;
    held_change& operator=(const held_change&) = delete;

    // False when the file cannot take a change now: nothing is to be done.
    bool open() const { return saved_ok_ && change_ && change_->open(); }
    // True when every row is on disk; then the held effects go out. Otherwise the model is put
    // back and what was held is dropped.
    bool commit() {
        committed_ = open() && change_->commit() == SQLITE_OK;
        if (!committed_) {
            Model::not_stored();
            put_back();
        }
        return committed_;
    }

private:
    void put_back() {
        if (!saved_ok_ || restored_) return;
        restored_ = true;
        Model::restore(saved_);
    }

    std::unique_lock<std::recursive_mutex> lock_;
    sqlite3_mutex* conn_ = nullptr;
    bool saved_ok_ = false, committed_ = false, restored_ = false;
    typename Model::saved_t saved_{};
    std::optional<db_change> change_;
};
