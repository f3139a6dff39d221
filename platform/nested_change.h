// A stored change of an in-memory model that nests on its thread. The outermost change takes the
// model's lock, keeps what the model was and opens a db_change on the model's file; a change
// opened inside it on the same thread is a part of it. The outermost commit() stores the whole
// and gives the lock up; a change that is not stored puts the model back as it was.
//
// Model gives, all static:
//   saved_t                     what the model was
//   bool lock(bool wait)        the model's lock (wait false: only when free); false: not taken
//   void unlock()
//   bool save(saved_t&)         false when no whole copy could be kept: the change changes nothing
//   void restore(saved_t&)      the kept model back in place (what is left in saved_t is dropped)
//   void drop(saved_t&)         frees what is kept
//   sqlite3* db()               the model's file
//   std::mutex* file_lock()     held around the file's change where other threads write to it
//                               outside of changes; nullptr: none
#pragma once
#include <sqlite3.h>

#include <mutex>
#include <optional>

#include "platform/db_change.h"

template <class Model>
class nested_change {
public:
    explicit nested_change(bool wait = true) {
        if (open_here()) {
            open_ = true;  // a part of the change this thread has open
            return;
        }
        if (!Model::lock(wait)) return;
        outer_ = true;
        open_here() = true;
        if (!Model::save(saved_)) return;
        with_db([&] {
            change_.emplace(Model::db());
            open_ = change_->open();
        });
    }
    ~nested_change() { finish(); }
    nested_change(const nested_change&) = delete;
    nested_change& operator=(const nested_change&) = delete;

    // False when the lock was busy, the model could not be kept or the savepoint not opened.
    bool open() const { return open_; }
    // True when every row of the change is on disk (a second call gives the same answer). The
    // outermost change ends here: the lock is given up, so that the reply goes out with none held.
    bool commit() {
        if (done_) return ok_;
        done_ = true;
        if (!outer_) return ok_ = open_;  // the outer change stores it
        if (open_) with_db([&] { ok_ = change_->commit() == SQLITE_OK; });
        finish();
        return ok_;
    }
    // True on a thread that has a change of this model open: its operations take the lock no
    // second time.
    static bool& open_here() {
        thread_local bool open = false;
        return open;
    }

private:
    template <class F>
    static void with_db(F f) {
        if (std::mutex* m = Model::file_lock()) {
            std::lock_guard<std::mutex> lock(*m);
            f();
        } else {
            f();
        }
    }
    void finish() {
        if (!outer_) return;
        outer_ = false;
        if (open_ && !ok_) Model::restore(saved_);  // not stored: the model it started from
        with_db([&] { change_.reset(); });          // rolls back what was not committed
        Model::drop(saved_);
        open_here() = false;
        Model::unlock();
    }

    bool outer_ = false;  // this change holds the lock
    bool open_ = false, done_ = false, ok_ = false;
    typename Model::saved_t saved_{};
    std::optional<db_change> change_;
};
