// A stored change written first: its rows commit whole or not at all, and what it does outside
// its file waits for the commit. A full file is made with max_page_count on a real database.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/db_change.h"
#include "platform/effect_hold.h"
#include "platform/model_change.h"
#include "testutil/temp_root.h"

namespace {

class DbChange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(root.path("/change.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(exec("create table t(k int primary key, v text); insert into t values(1,'one');"), SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(db); }
    int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
    // The file can grow by no page: a row that needs one fails with SQLITE_FULL.
    void fill() {
        ASSERT_EQ(exec("pragma max_page_count = " + std::to_string(pages())), SQLITE_OK);
    }
    int pages() {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "pragma page_count", -1, &st, nullptr);
        sqlite3_step(st);
        const int n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    std::string rows() {
        std::string out;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "select k, v from t order by k", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            out += std::to_string(sqlite3_column_int(st, 0)) + "=" +
                   reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + ";";
        sqlite3_finalize(st);
        return out;
    }
    void effect(std::vector<std::string>& done, const std::string& what) {
        if (!effect_hold_defer([&done, what] { done.push_back(what); })) done.push_back(what);
    }

    TempRoot root;
    sqlite3* db = nullptr;
};

TEST_F(DbChange, EffectsWaitForTheCommitAndGoOutInOrder) {
    std::vector<std::string> done;
    {
        db_change change(db);
        ASSERT_TRUE(change.open());
        EXPECT_EQ(exec("insert into t values(2,'two')"), SQLITE_OK);
        effect(done, "frame");
        effect(done, "report");
        EXPECT_TRUE(done.empty());
        EXPECT_EQ(change.commit(), SQLITE_OK);
        EXPECT_TRUE(change.committed());
    }
    EXPECT_EQ(done, (std::vector<std::string>{"frame", "report"}));
    EXPECT_EQ(rows(), "1=one;2=two;");
    effect(done, "later");  // no change open: at once
    EXPECT_EQ(done.back(), "later");
}

// Whether SQLite ends only the statement or the whole transaction after SQLITE_FULL, the change
// leaves the file as it was: the statements after the failed one must not commit on their own.
TEST_F(DbChange, AChangeThatDoesNotFitLeavesTheFileAndDropsItsEffects) {
    fill();
    std::vector<std::string> done;
    {
        db_change change(db);
        ASSERT_TRUE(change.open());
        EXPECT_EQ(exec("update t set v = 'changed' where k = 1"), SQLITE_OK);
        effect(done, "frame");
        EXPECT_NE(exec("insert into t values(2,'" + std::string(20000, 'x') + "')"), SQLITE_OK);
        exec("update t set v = 'after' where k = 1");  // would commit alone once SQLite ended the transaction
        EXPECT_NE(change.commit(), SQLITE_OK);
        EXPECT_FALSE(change.committed());
    }
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(rows(), "1=one;");
    // The guard is gone with the change: a later write is taken.
    EXPECT_EQ(exec("update t set v = 'later' where k = 1"), SQLITE_OK);
    EXPECT_EQ(rows(), "1=later;");
}

TEST_F(DbChange, AnInnerChangeReleasesIntoTheOuterOneAndFailsWithIt) {
    std::vector<std::string> done;
    {
        db_change outer(db);
        {
            db_change inner(db);
            EXPECT_EQ(exec("insert into t values(2,'two')"), SQLITE_OK);
            effect(done, "inner");
            EXPECT_EQ(inner.commit(), SQLITE_OK);
        }
        EXPECT_TRUE(done.empty());  // nothing leaves before the outer change is stored
        outer.fail();
        EXPECT_NE(outer.commit(), SQLITE_OK);
    }
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(rows(), "1=one;");
    {
        db_change outer(db);
        {
            db_change inner(db);
            EXPECT_EQ(exec("insert into t values(3,'three')"), SQLITE_OK);
            effect(done, "inner");
            EXPECT_EQ(inner.commit(), SQLITE_OK);
        }
        effect(done, "outer");
        EXPECT_EQ(outer.commit(), SQLITE_OK);
    }
    EXPECT_EQ(done, (std::vector<std::string>{"inner", "outer"}));
    EXPECT_EQ(rows(), "1=one;3=three;");
}

TEST_F(DbChange, AChangeLeftWithoutCommitRollsBack) {
    std::vector<std::string> done;
    {
        db_change change(db);
        EXPECT_EQ(exec("delete from t"), SQLITE_OK);
        effect(done, "frame");
    }
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(rows(), "1=one;");
    EXPECT_FALSE(effect_hold_active());
}

// A model with nothing to put back: the test looks at the file only.
struct no_copy {
    bool ok() const { return true; }
    void restore() {}
};

// Commands run on several threads. A change opened beside another thread's open change on the
// same file would nest in it: its commit would end only its own savepoint and answer "stored",
// and the other change, left without commit, would then take its rows off the disk.
TEST_F(DbChange, ModelChangesOfTwoThreadsOnOneFileTakeTurns) {
    std::promise<void> opened, ours_ended;
    std::shared_future<void> ours = ours_ended.get_future().share();
    std::thread other([&] {
        model_change<no_copy> change(db);
        EXPECT_TRUE(change.open());
        EXPECT_EQ(exec("insert into t values(9,'other')"), SQLITE_OK);
        opened.set_value();
        // Until the change below has ended (nested in this one), or for a while (it waits its turn).
        ours.wait_for(std::chrono::seconds(2));
    });  // not stored
    opened.get_future().wait();
    bool stored = false;
    {
        model_change<no_copy> change(db);
        EXPECT_TRUE(change.open());
        EXPECT_EQ(exec("insert into t values(2,'two')"), SQLITE_OK);
        stored = change.commit();
    }
    ours_ended.set_value();
    other.join();
    EXPECT_TRUE(stored);
    EXPECT_EQ(rows(), "1=one;2=two;");
}

}  // namespace
