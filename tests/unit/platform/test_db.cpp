// SQLite helpers: the open-once registry, statement owners and bound execution, on real files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/db.h"
#include "testutil/db_read.h"
#include "testutil/temp_root.h"

namespace {

// Run first: the 64-handle test below fills the registry for the rest of the process.
TEST(SqlHelpers, ExecBoundBindsEveryKindAndReportsFailures) {
    TempRoot root;
    static sqlite3* db = nullptr;
    ASSERT_EQ(db_open_once(&db, "/bound.db", "t"), 0);
    ASSERT_EQ(exec_bound(db, "create", __LINE__, "create table t(i int, r real, s text, n text);", {}), SQLITE_OK);
    std::string seen;
    EXPECT_EQ(exec_bound(db, "insert", __LINE__, "insert into t values(?,?,?,?);", {7, 2.5, "x'y", nullptr},
                         [&](sqlite3_stmt* st) { seen = sqlite3_sql(st); }),
              SQLITE_OK);
    EXPECT_EQ(seen, "insert into t values(?,?,?,?);");
    {
        sql_stmt st(db, "select i, r, s, n is null from t;");
        ASSERT_TRUE(st);
        ASSERT_EQ(sqlite3_step(st.s), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(st.s, 0), 7);
        EXPECT_DOUBLE_EQ(sqlite3_column_double(st.s, 1), 2.5);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 2)), "x'y");
        EXPECT_EQ(sqlite3_column_int(st.s, 3), 1);
    }
    EXPECT_FALSE(sql_stmt(db, "select nothing from nowhere;"));
    EXPECT_FALSE(sql_stmt(nullptr, "select 1;"));
    testing::internal::CaptureStdout();
    EXPECT_NE(exec_bound(db, "bad", 42, "insert into missing values(?);", {1}), SQLITE_OK);
    EXPECT_NE(exec_bound(nullptr, "nodb", 43, "select 1;", {}), SQLITE_OK);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[bad][42]sqlite3_exec failed:"), std::string::npos) << out;
    EXPECT_NE(out.find("[nodb][43]sqlite3_exec failed:"), std::string::npos) << out;
}

// A write that cannot reach its file is seen by the thread's check, whichever call ran it; a
// statement refused for its text, a read, or another thread's failure is not.
TEST(DbWriteCheck, SeesFailedWritesOfItsOwnThreadOnly) {
    TempRoot root;
    const std::string file = root.path("/check.db");
    sqlite3* rw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &rw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(rw, "create table t(a int); insert into t values(1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3* ro = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &ro, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    {
        db_write_check check;
        EXPECT_EQ(sqlite3_exec(rw, "insert into t values(2);", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_NE(sqlite3_exec(rw, "insert into missing values(2);", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(ro, "select * from t;", nullptr, nullptr, nullptr), SQLITE_OK);
        std::thread other([&] { sqlite3_exec(ro, "insert into t values(3);", nullptr, nullptr, nullptr); });
        other.join();
        EXPECT_TRUE(check.ok());
    }
    {
        db_write_check check;
        testing::internal::CaptureStdout();
        EXPECT_NE(exec_bound(ro, "ro", __LINE__, "update t set a = ?;", {5}), SQLITE_OK);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(check.ok());
    }
    {
        db_write_check check;
        sql_stmt st(ro, "delete from t;");
        ASSERT_TRUE(st);
        EXPECT_NE(sqlite3_step(st.s), SQLITE_DONE);
        EXPECT_FALSE(check.ok());
    }
    sqlite3_close(ro);
    sqlite3_close(rw);
}

TEST(SqlHelpers, CloseAllClosesAndClearsRegisteredHandles) {
    TempRoot root;
    static sqlite3* db = nullptr;
    ASSERT_EQ(db_open_once(&db, "/close.db", "t"), 0);
    ASSERT_NE(db, nullptr);
    db_close_all();
    EXPECT_EQ(db, nullptr);
    ASSERT_EQ(db_open_once(&db, "/close.db", "t"), 0);  // opens again afterwards
    EXPECT_NE(db, nullptr);
}

sqlite3* exit_a = nullptr;
sqlite3* exit_b = nullptr;

// A WAL database leaves its -wal file behind unless its last connection is closed.
TEST(DbOpenOnce, ExitClosesEveryRegisteredConnection) {
    TempRoot root;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (db_open_once(&exit_a, "/a.db", "a") != 0 || db_open_once(&exit_b, "/b.db", "b") != 0) _exit(2);
        for (sqlite3* db : {exit_a, exit_b})
            if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr,
                             nullptr, nullptr) != SQLITE_OK)
                _exit(3);
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(root.exists("/a.db"));
    EXPECT_FALSE(root.exists("/a.db-wal"));
    EXPECT_FALSE(root.exists("/b.db-wal"));
}

sqlite3* batch_a = nullptr;
sqlite3* batch_b = nullptr;

int count_rows(const std::string& file, const char* table) {
    return db_first_int(file, std::string("select count(*) from ") + table + ";");
}

bool intact(const std::string& file) {
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        ok = sqlite3_prepare_v2(db, "pragma integrity_check;", -1, &st, nullptr) == SQLITE_OK &&
             sqlite3_step(st) == SQLITE_ROW &&
             std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return ok;
}

// The schema, upgrade and load statements of a start run in one transaction per database: a
// start killed half-way leaves every file as it was, and the next start's commit keeps it all.
TEST(DbStartupBatch, AKilledStartLeavesTheFilesAsTheyWereAndACommitKeepsItAll) {
    TempRoot root;
    ASSERT_EQ(db_open_once(&batch_a, "/a.db", "a"), 0);
    ASSERT_EQ(sqlite3_exec(batch_a, "create table kept(x); insert into kept values(1);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    db_close_all();
    auto start = [&](bool finish) {
        db_startup_begin();
        if (db_open_once(&batch_a, "/a.db", "a") != 0 || db_open_once(&batch_b, "/b.db", "b") != 0) return false;
        for (sqlite3* db : {batch_a, batch_b}) {
            if (sqlite3_exec(db, "create table if not exists t(x);", nullptr, nullptr, nullptr) != SQLITE_OK)
                return false;
            // A savepoint of the code under start nests inside and commits nothing yet.
            if (sqlite3_exec(db, "savepoint s; insert into t values(1); insert into t values(2); release s;", nullptr,
                             nullptr, nullptr) != SQLITE_OK)
                return false;
            if (sqlite3_get_autocommit(db)) return false;
        }
        if (sqlite3_exec(batch_a, "insert into kept values(3);", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        if (finish) db_startup_commit();
        return true;
    };
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const char ok = start(false) ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        pause();  // killed here, before the commit
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(intact(root.path("/a.db")));
    EXPECT_EQ(count_rows(root.path("/a.db"), "kept"), 1);  // the hot journal is rolled back
    EXPECT_EQ(count_rows(root.path("/a.db"), "t"), -1);
    EXPECT_EQ(count_rows(root.path("/b.db"), "t"), -1);

    ASSERT_TRUE(start(true));
    for (sqlite3* db : {batch_a, batch_b}) EXPECT_TRUE(sqlite3_get_autocommit(db));
    EXPECT_EQ(count_rows(root.path("/a.db"), "kept"), 2);
    EXPECT_EQ(count_rows(root.path("/a.db"), "t"), 2);
    EXPECT_EQ(count_rows(root.path("/b.db"), "t"), 2);
    // After the commit a connection is in autocommit again, and one opened now is not batched.
    ASSERT_EQ(sqlite3_exec(batch_a, "insert into t values(3);", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(count_rows(root.path("/a.db"), "t"), 3);
    db_close_all();
}

TEST(DbOpenOnce, RegistryHolds64AndReopenAddsNothing) {
    TempRoot root;
    // The registry keeps the variables' addresses until exit: they must live as long.
    static sqlite3* handles[65];
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(db_open_once(&handles[i], ("/db" + std::to_string(i) + ".db").c_str(), "t"), 0);
    sqlite3* first = handles[0];
    EXPECT_EQ(db_open_once(&handles[0], "/db0.db", "t"), 0);
    EXPECT_EQ(handles[0], first);
    testing::internal::CaptureStdout();
    EXPECT_EQ(db_open_once(&handles[64], "/db64.db", "t"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[db_register_handle] registry full"), std::string::npos);
    EXPECT_NE(handles[64], nullptr);
    EXPECT_TRUE(root.exists("/db64.db"));
    sqlite3_close(handles[64]);
    // Re-registering a known variable does not hit the limit.
    testing::internal::CaptureStdout();
    EXPECT_EQ(db_open_once(&handles[3], "/db3.db", "t"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DbOpenOnce, BadArgumentsAndOpenFailures) {
    TempRoot root;
    sqlite3* h = nullptr;
    EXPECT_EQ(db_open_once(nullptr, "/x.db", "t"), -1);
    EXPECT_EQ(db_open_once(&h, nullptr, "t"), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(db_open_once(&h, "/missing/dir/x.db", "tagX"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(out.find("[tagX]sqlite3_open /missing/dir/x.db failed:"), std::string::npos) << out;
}

// Cells of another tool's file (numbers as text, NULLs, over-long texts) read the same way, and
// a column check tells an older table from a newer one.
TEST(SqlHelpers, ColumnReadersAndColumnCheck) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "create table t (a int, b float, c text);"
                           "insert into t values(42, 2.5, 'abcdefghij');"
                           "insert into t values(NULL, NULL, NULL);"
                           "insert into t values('17x', 'inf', '');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
        sql_stmt st(db, "select a, b, c from t order by rowid");
        ASSERT_TRUE(st);
        char text[5];
        ASSERT_EQ(sqlite3_step(st.s), SQLITE_ROW);
        EXPECT_EQ(sql_column_int(st.s, 0), 42);
        EXPECT_DOUBLE_EQ(sql_column_real(st.s, 1), 2.5);
        sql_column_text(st.s, 2, text, sizeof text);
        EXPECT_STREQ(text, "abcd");  // cut to the buffer, terminated
        ASSERT_EQ(sqlite3_step(st.s), SQLITE_ROW);
        EXPECT_EQ(sql_column_int(st.s, 0), 0);
        EXPECT_EQ(sql_column_real(st.s, 1), 0);
        sql_column_text(st.s, 2, text, sizeof text);
        EXPECT_STREQ(text, "");
        ASSERT_EQ(sqlite3_step(st.s), SQLITE_ROW);
        EXPECT_EQ(sql_column_int(st.s, 0), 17);
        EXPECT_EQ(sql_column_real(st.s, 1), 0);  // not finite
    }
    EXPECT_TRUE(sql_has_column(db, "t", "c"));
    EXPECT_FALSE(sql_has_column(db, "t", "d"));
    EXPECT_FALSE(sql_has_column(db, "missing", "a"));
    EXPECT_FALSE(sql_has_column(nullptr, "t", "a"));
    sqlite3_close(db);
}

}  // namespace
