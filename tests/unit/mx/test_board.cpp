// Gateway identity and settings database: switches, project rows, the stored serial number and
// type, and the static-mode route and DNS copy.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "board/board.h"
#include "common/timer.h"
#include "dali/frame_ring.h"
#include "testutil/temp_root.h"

namespace {

// Checks that the gateway's settings and identity agree between the sqlite database behind the
// global gwSql, the global board_common_infor and the two switch getters. These globals outlive a
// test, so SetUp resets them. A test that needs old rows seeds gateway.db through its own handle
// first; gateway_db_init then opens gwSql, and the assertions read back through it or the globals.
// Route commands go to a log by way of a script placed first on PATH.
class Board : public ::testing::Test {
protected:
    void SetUp() override {
        logFrameInit();
        close_db();
        board_common_infor = board_common_t{};
        // Both start at 0, the opposite of what a fresh database gives, so a 1 seen later must
        // come from the test's own calls.
        set_gateway_poll_enable(0);
        set_gateway_energy_gather_enable(0);
        // Recording stand-in for the route command.
        cmd_log = root.path("/cmd.log");
        root.write("/stubs/route", "#!/bin/sh\necho \"route $*\" >> \"$ORVANTIK_CMD_LOG\"\n");
        // A PATH search passes over a file without execute permission and would go on to the
        // system's own route command.
        chmod(root.path("/stubs/route").c_str(), 0755);
        old_path = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (root.path("/stubs") + ":" + old_path).c_str(), 1);
        setenv("ORVANTIK_CMD_LOG", cmd_log.c_str(), 1);
    }
    void TearDown() override {
        close_db();
        setenv("PATH", old_path.c_str(), 1);
    }
    static void close_db() {
        // Closing a null handle does nothing, so this may run before a database was opened; the
        // reset to null keeps a second call off a freed handle.
        sqlite3_close(gwSql);
        gwSql = nullptr;
    }
    // The handle is closed before gateway_db_init opens the same file, so that call meets a
    // database which already existed. A failed ASSERT returns from seed, not from the calling
    // test.
    void seed(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(root.path("/gateway.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // Yields the first column of the first row, or -1 without a row. After a failed prepare st
    // stays null, which sqlite3_step rejects, so that too ends in -1.
    int query_int(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(gwSql, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        int v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        return v;
    }
    std::string query_text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(gwSql, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        // A missing row and an SQL NULL give the same placeholder. The text is copied into v
        // before sqlite3_finalize releases sqlite's buffer.
        std::string v = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)
                            ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                            : "<none>";
        sqlite3_finalize(st);
        return v;
    }
    TempRoot root;
    std::string cmd_log, old_path;
};

TEST_F(Board, FreshDatabaseSwitchesOnAndStoresThem) {
    gateway_db_init();
    ASSERT_NE(gwSql, nullptr);
    EXPECT_EQ(get_gateway_poll_enable(), 1);
    EXPECT_EQ(get_gateway_energy_gather_enable(), 1);
    EXPECT_EQ(query_int("select pollEnable from tb_gateway_config where id = 1"), 1);
    EXPECT_EQ(query_int("select enable from tb_gateway_energy_config where id = 1"), 1);
    EXPECT_STREQ(board_common_infor.gatewayType, "ZEL");
    EXPECT_STREQ(board_common_infor.dhcpType, "dhcp");
    EXPECT_EQ(root.read("/cmd.log"), "");
}

// The id of a projectTable row selects the field it fills; row 2 fills two, the floor's id from
// infor and its name from inforValue. The switches must stay at the stored 0 instead of getting
// the fresh-database 1.
TEST_F(Board, StoredSwitchesAndProjectRowsAreLoaded) {
    seed("create table tb_gateway_config(id integer primary key, pollEnable int not null);"
         "insert into tb_gateway_config values(1, 0);"
         "create table tb_gateway_energy_config(id integer primary key, enable integer not null);"
         "insert into tb_gateway_energy_config values(1, 0);"
         "create table projectTable(id int, infor text, inforValue text);"
         "insert into projectTable values(1, 'proj-uuid', '');"
         "insert into projectTable values(2, 'floor-7', 'Seventh floor');"
         "insert into projectTable values(3, 'ABCDEFGHIJ', '');"
         "insert into projectTable values(5, 'Lobby gateway', '');"
         "insert into projectTable values(9, 'ignored', 'ignored');");
    gateway_db_init();
    EXPECT_EQ(get_gateway_poll_enable(), 0);
    EXPECT_EQ(get_gateway_energy_gather_enable(), 0);
    EXPECT_STREQ(board_common_infor.projUuid, "proj-uuid");
    EXPECT_STREQ(board_common_infor.floorId, "floor-7");
    EXPECT_STREQ(board_common_infor.floorName, "Seventh floor");
    // Ten characters are stored and seven kept. Loading shortens an overlong type, whereas
    // write_gateway_infor_to_db refuses one.
    EXPECT_STREQ(board_common_infor.gatewayType, "ABCDEFG");  // cut to its field
    EXPECT_STREQ(board_common_infor.gwName, "Lobby gateway");
}

// Row 4 holds the mode in infor and the gateway address in inforValue. A bad address, such as one
// with an octet of 300 or with text after it, suppresses the route command but neither the static
// mode nor the DNS copy.
TEST_F(Board, StaticModeAddsTheRouteOnlyForAValidAddressAndCopiesTheDnsList) {
    const struct {
        const char* gw;
        const char* expected;  // recorded command, "" for none
    } table[] = {{"192.0.2.1", "route add default gw 192.0.2.1\n"},
                 {"", ""},
                 {"1.2.3.4;reboot", ""},
                 {"300.1.1.1", ""}};
    for (const auto& r : table) {
        // The handle must go before its file does, or gwSql would still refer to the deleted
        // database. The log is removed too, because the stub appends and an earlier pass would
        // show up in this one.
        close_db();
        std::remove(cmd_log.c_str());
        std::remove(root.path("/gateway.db").c_str());
        std::remove(root.path("/etc/resolv.conf").c_str());
        seed(std::string("create table projectTable(id int, infor text, inforValue text);"
                         "insert into projectTable values(4, 'static', '") +
             r.gw + "');");
        root.write("/resolv.conf", "nameserver 192.0.2.53\n");
        root.mkdir("/etc");
        gateway_db_init();
        EXPECT_STREQ(board_common_infor.dhcpType, "static");
        EXPECT_EQ(root.read("/cmd.log"), r.expected) << r.gw;
        EXPECT_EQ(root.read("/etc/resolv.conf"), "nameserver 192.0.2.53\n") << r.gw;
    }
}

// A write returns 1 once stored and 0 without a database. The 7 is stored as 1, and the final
// count shows that writing changes row 1 and adds no second row.
TEST_F(Board, SwitchWritesReportWhetherTheyWereStored) {
    EXPECT_EQ(gateway_poll_enable_write(1), 0);  // no database yet
    gateway_db_init();
    EXPECT_EQ(gateway_poll_enable_write(0), 1);
    EXPECT_EQ(query_int("select pollEnable from tb_gateway_config where id = 1"), 0);
    EXPECT_EQ(gateway_energy_gather_enable_write(7), 1);
    EXPECT_EQ(query_int("select enable from tb_gateway_energy_config where id = 1"), 1);
    EXPECT_EQ(query_int("select count(*) from tb_gateway_config"), 1);
}

// The second text holds quotes and a drop statement. It must come back unchanged, and the last two
// counts need the table to be still there.
TEST_F(Board, ProjectRowsAreReplacedWithBoundTexts) {
    gateway_db_init();
    add_project_infor(5, "first", "");
    add_project_infor(5, "it's \"quoted\"'); drop table projectTable; --", "v");
    EXPECT_EQ(query_int("select count(*) from projectTable where id = 5"), 1);
    EXPECT_EQ(query_text("select infor from projectTable where id = 5"),
              "it's \"quoted\"'); drop table projectTable; --");
    delete_project_infor(5);
    EXPECT_EQ(query_int("select count(*) from projectTable where id = 5"), 0);
}

// Sixteen characters is the longest serial taken over. The loader returns 0 in all four cases, so
// its result does not tell whether boardSn was replaced.
TEST_F(Board, StoredSerialNumberReplacesTheMacOneWhenItFits) {
    gateway_db_init();
    const struct {
        const char* stored;
        const char* expected;
    } table[] = {{"ABC", "ABC"},
                 {"", "0211223344AA"},
                 {"0123456789ABCDEF", "0123456789ABCDEF"},
                 {"0123456789ABCDEFG", "0211223344AA"}};  // 17 characters: refused, not cut
    for (const auto& r : table) {
        // Set again on each pass; otherwise the ABC of the first pass would still be there when
        // the empty serial is tried.
        std::snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "0211223344AA");
        sqlite3_exec(gwSql, "create table if not exists tb_gw_infor(id int, gwSn text, gatewayType text)", nullptr,
                     nullptr, nullptr);
        sqlite3_exec(gwSql, "delete from tb_gw_infor", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(gwSql, "insert into tb_gw_infor values(0, ?, 'ZEL')", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, r.stored, -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
        EXPECT_EQ(load_gateway_sn_from_db(), 0);
        EXPECT_STREQ(board_common_infor.boardSn, r.expected) << r.stored;
    }
}

// An empty type is refused here, while sync_gateway_infor_to_db turns it into ZEL before storing.
// The single row at the end shows that the three refused writes left nothing behind.
TEST_F(Board, WritingTheIdentityRefusesWhatDoesNotFit) {
    gateway_db_init();
    EXPECT_EQ(gateway_sn_valid("0123456789ABCDEF"), 1);
    EXPECT_EQ(gateway_sn_valid("0123456789ABCDEFG"), 0);
    EXPECT_EQ(gateway_sn_valid(""), 0);
    EXPECT_EQ(gateway_sn_valid(nullptr), 0);
    EXPECT_EQ(write_gateway_infor_to_db(gwSql, "0123456789ABCDEFG", "ZEL"), -1);
    EXPECT_EQ(write_gateway_infor_to_db(gwSql, "SN1", "TOOLONG8"), -1);
    EXPECT_EQ(write_gateway_infor_to_db(gwSql, "SN1", ""), -1);
    EXPECT_EQ(write_gateway_infor_to_db(gwSql, "O'Brien", "ZEL"), 0);
    EXPECT_EQ(query_text("select gwSn from tb_gw_infor where id = 0"), "O'Brien");
    EXPECT_EQ(query_int("select count(*) from tb_gw_infor"), 1);
}

TEST_F(Board, OldIdentityTableGainsTheTypeColumn) {
    seed("create table tb_gw_infor(id int, gwSn text); insert into tb_gw_infor values(0, 'OLDSN');");
    gateway_db_init();
    EXPECT_EQ(load_gateway_sn_from_db(), 0);
    EXPECT_STREQ(board_common_infor.boardSn, "OLDSN");
    EXPECT_EQ(query_int("select count(*) from pragma_table_info('tb_gw_infor') where name = 'gatewayType'"), 1);
}

// The serial and type are taken from board_common_infor. An empty type has a default, but an empty
// serial has none and makes the call fail.
TEST_F(Board, SyncStoresSerialAndZelForAnEmptyTypeThroughBothHandles) {
    gateway_db_init();
    std::snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "GW'01");
    board_common_infor.gatewayType[0] = 0;
    EXPECT_EQ(sync_gateway_infor_to_db(), 0);
    EXPECT_EQ(query_text("select gwSn from tb_gw_infor where id = 0"), "GW'01");
    EXPECT_EQ(query_text("select gatewayType from tb_gw_infor where id = 0"), "ZEL");
    board_common_infor.boardSn[0] = 0;
    EXPECT_EQ(sync_gateway_infor_to_db(), -1);
}

// SetUp has blanked both version fields, so these texts are filled in by the call itself and must
// be changed here along with the versions.
TEST_F(Board, SoftwareVersions) {
    EXPECT_EQ(get_gw_sw_version(), 0);
    EXPECT_STREQ(board_common_infor.cpu_s_ver, "3.87");
    EXPECT_STREQ(board_common_infor.mcu_s_ver, "1.39");
}

}  // namespace
