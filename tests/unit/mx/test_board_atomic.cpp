// The single-bus gateway's row replacements are all or nothing: when the new identity row cannot
// be written the old one stays and the write says so.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "board/board.h"
#include "testutil/temp_root.h"

namespace {

// Checks that a failed replacement of the identity row leaves the old row readable and that a
// later attempt succeeds. The helper joins serial and type of row 0 into one text, so one
// comparison covers both.
std::string stored(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    std::string v = "<none>";
    if (sqlite3_prepare_v2(db, "select gwSn || '/' || gatewayType from tb_gw_infor where id = 0", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
}

}  // namespace

TEST(BoardAtomic, IdentityRowStaysWhenItsReplacementFails) {
    TempRoot root;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root.path("/gw.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(write_gateway_infor_to_db(db, "SN1", "ZEL"), 0);
    EXPECT_EQ(stored(db), "SN1/ZEL");
    // RAISE(ABORT) undoes the failing insert but leaves an open transaction running, so a delete
    // made earlier in it returns only through a rollback.
    ASSERT_EQ(sqlite3_exec(db, "create trigger refuse before insert on tb_gw_infor begin select raise(abort, 'x'); end;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(write_gateway_infor_to_db(db, "SN2", "ZEL"), -1);
    EXPECT_EQ(stored(db), "SN1/ZEL");
    // Nonzero means no transaction is open; one left behind would swallow the later write.
    EXPECT_TRUE(sqlite3_get_autocommit(db));
    ASSERT_EQ(sqlite3_exec(db, "drop trigger refuse;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(write_gateway_infor_to_db(db, "SN2", "ZEL"), 0);
    EXPECT_EQ(stored(db), "SN2/ZEL");
    sqlite3_close(db);
}
