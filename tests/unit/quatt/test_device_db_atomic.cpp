// Write-throughs that replace rows are all or nothing: when the new row cannot be written the
// old one stays, and a rename says so, so that "ack" true is never given for a lost name.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "device_fixture.h"
#include "platform/db_savepoint.h"

using namespace devtest;

namespace {

class DeviceDbAtomic : public DeviceSide {};

// ASSERT_EQ returns from the function it stands in, so a statement that fails ends this helper but
// not the test that called it.
void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Gives -1 when the query does not prepare or has no row, so a broken query cannot pass for a
// count of 0. Finalizing a null statement does nothing.
int rows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
}

// Every insert into the table fails, as a full disk or a damaged page would make it.
void refuse_inserts(sqlite3* db, const char* table) {
    // The trigger stops inserts but lets deletes through, so a store that deletes the old row and
    // then fails to insert would show up as a missing row. Trigger names are unique within a
    // database, so a second table in the same one needs another name.
    std::string sql = std::string("create trigger refuse before insert on ") + table +
                      " begin select raise(abort, 'refused'); end;";
    exec(db, sql.c_str());
}

}  // namespace

TEST_F(DeviceDbAtomic, RenameThatCannotBeStoredKeepsTheOldNameAndFails) {
    start_device_side();
    device_infor_class g = gear(DEV_TYPE_DIMMER, 0, 4);
    insert_bus_device_public(g, device_parame_t{}, device_data_class{}, 0);
    snprintf(g.devName, sizeof g.devName, "%s", "hall");
    ASSERT_EQ(update_device_name(g), 0);
    // This has to come after the first rename, which stores "hall" as the row that could be lost.
    refuse_inserts(devSql, "devicetable");
    snprintf(g.devName, sizeof g.devName, "%s", "kitchen");
    EXPECT_EQ(update_device_name(g), -1);
    char name[64] = {};
    // The name is read back from the table, because g already holds "kitchen" whether or not the
    // store worked.
    ASSERT_EQ(find_device_name_sql(g, name), 1);
    EXPECT_STREQ(name, "hall");
    // Nothing is left open: later writes work once the cause is gone.
    exec(devSql, "drop trigger refuse;");
    EXPECT_EQ(update_device_name(g), 0);
    ASSERT_EQ(find_device_name_sql(g, name), 1);
    EXPECT_STREQ(name, "kitchen");
    // Autocommit is off while a transaction or an outermost savepoint is open, so true means that
    // the failed rename and the later one both closed theirs.
    EXPECT_TRUE(sqlite3_get_autocommit(devSql));
}

TEST_F(DeviceDbAtomic, ReplacedRowsStayWhenTheirReplacementFails) {
    start_device_side();
    device_infor_class g = gear(DEV_TYPE_CCT, 1, 7, "00112233445566778899AABBCCDD");
    device_parame_t p{};
    // The first round stores 900 and 5, the second tries 500 and 9, so the value read back tells
    // which row survived.
    p.maxBrightness = 900;
    insert_dev_paramer_db(g, p);
    insert_device_sum(1, 5);
    insert_recover_sn_db(g);
    insert_copy_addr_sn_db(g, 1);
    refuse_inserts(paramerSql, "devParamerTable");
    refuse_inserts(devSql, "tbDeviceNum");
    // The name refuse is already taken in this database by the trigger on devParamerTable.
    exec(paramerSql, "create trigger refuse2 before insert on tb_recover_sn begin select raise(abort, 'x'); end;");
    exec(paramerSql,
         "create trigger refuse3 before insert on tb_copy_gear_addr_sn begin select raise(abort, 'x'); end;");
    p.maxBrightness = 500;
    insert_dev_paramer_db(g, p);
    insert_device_sum(1, 9);
    insert_recover_sn_db(g);
    insert_copy_addr_sn_db(g, 1);
    int found = 0;
    EXPECT_EQ(sync_device_paramer(g, &found).maxBrightness, 900);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(get_device_sum(1), 5);
    // Both rounds write the same serial rows, so a count is compared: 0 would mean the old row was
    // deleted without a replacement.
    EXPECT_EQ(rows(paramerSql, "select count(*) from tb_recover_sn where channel=1;"), 1);
    EXPECT_EQ(rows(paramerSql, "select count(*) from tb_copy_gear_addr_sn where channel=1 and address=7;"), 1);
    EXPECT_TRUE(sqlite3_get_autocommit(devSql));
    EXPECT_TRUE(sqlite3_get_autocommit(paramerSql));
}

TEST(DbSavepoint, NestedGroupsCommitTogetherAndAFailedOneRollsBackOnlyItself) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    exec(db, "create table t (v int);");
    {
        db_savepoint outer(db);
        ASSERT_TRUE(outer.open());
        exec(db, "insert into t values (1);");
        {
            db_savepoint inner(db);
            exec(db, "insert into t values (2);");
            // Marks the group as failed though its insert worked. The commit then returns
            // SQLITE_ABORT and undoes row 2, while row 1 of the outer group stays.
            inner.fail();
            EXPECT_EQ(inner.commit(), SQLITE_ABORT);
        }
        {
            db_savepoint inner(db);
            exec(db, "insert into t values (3);");
            EXPECT_EQ(inner.commit(), SQLITE_OK);
        }
        EXPECT_FALSE(sqlite3_get_autocommit(db));  // still inside the outer group
        EXPECT_EQ(outer.commit(), SQLITE_OK);
    }
    EXPECT_TRUE(sqlite3_get_autocommit(db));
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select group_concat(v) from t;", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Row 2 is gone with its own group, and row 3 shows that a new inner group works after a
    // failed one.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "1,3");
    sqlite3_finalize(st);
    {
        db_savepoint dropped(db);  // never committed: rolled back
        exec(db, "insert into t values (4);");
    }
    EXPECT_EQ(rows(db, "select count(*) from t;"), 2);
    // A null connection gives a savepoint that reports itself as not open, and its destructor must
    // cope with that too.
    EXPECT_FALSE(db_savepoint(nullptr).open());
    sqlite3_close(db);
}
