// Gateway identity and settings against real SQLite files under a private root: tables and their
// upgrade, settings rows, the stored serial number, time zones, the factory reset.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "board_support.h"
#include "testutil/temp_root.h"

namespace fs = std::filesystem;

namespace {

// A second connection to the database file, as an outside tool would see it.
struct FileDb {
    // Owned by this object, which closes it in the destructor. The type stays copyable, so a copy
    // would close the same handle twice; create it in place, as the tests do.
    sqlite3* db = nullptr;
    // sqlite3_open creates the database when none exists, which lets a test lay down an old schema
    // before gateway_db_init runs. The result is not checked here: a failed open shows up later in
    // exec or rows.
    explicit FileDb(const std::string& path) { sqlite3_open(path.c_str(), &db); }
    ~FileDb() { sqlite3_close(db); }
    // ASSERT_EQ needs a function returning void, and on failure it leaves this function, not the
    // calling test. The test is marked failed but runs on with whatever rows there are.
    void exec(const std::string& sql) const { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
    // Rows as "a|b|c" lines.
    std::vector<std::string> rows(const std::string& sql) const {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        // A bad query or an absent table yields one marker row instead of an empty list, so a
        // check for "no rows" cannot pass by accident.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {"<prepare failed>"};
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) line += "|";
                // SQLite hands numbers back as text and an SQL NULL as a null pointer, which is
                // spelled out as "NULL". The text belongs to the statement and is gone after the
                // next step, hence the copy into line.
                const unsigned char* t = sqlite3_column_text(st, i);
                line += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out.push_back(line);
        }
        // sqlite3_close refuses to close a connection that still has an unfinalized statement, so
        // skipping this would leak the handle and its hold on the database.
        sqlite3_finalize(st);
        return out;
    }
    // Column names in table order, taken from the second field of each table_info row. For a row
    // starting "1|gwSn|", a is 1 and b is 6, so substr(2, 4) gives "gwSn". A table that does not
    // exist gives an empty list.
    std::vector<std::string> columns(const std::string& table) const {
        std::vector<std::string> out;
        for (const auto& r : rows("pragma table_info(" + table + ")")) {
            auto a = r.find('|');
            auto b = r.find('|', a + 1);
            out.push_back(r.substr(a + 1, b - a - 1));
        }
        return out;
    }
};

// Each test gets its own fixture object and so its own root, but gwSql and board_common_infor are
// process globals that outlive it. The fixture resets the handle only; a test that skips
// gateway_db_init has to set the record fields it depends on.
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdir("/DALI");
        close_db();
    }
    // Runs before the members are destroyed, so the connection is closed while root still exists.
    void TearDown() override { close_db(); }
    static void close_db() {
        // sqlite3_close accepts a null pointer, so this can be called with nothing open. Clearing
        // gwSql afterwards keeps a second call from closing the same handle again.
        sqlite3_close(gwSql);
        gwSql = nullptr;
    }
    // A process restart as far as this module sees it: handle closed, record reloaded.
    void restart() {
        close_db();
        gateway_db_init();
    }
    std::string db_path() const { return root.path("/DALI/gateway.db"); }

    TempRoot root;
};

}  // namespace

// With no settings rows to read, the address mode falls back to "dhcp". The tables are read
// through a second connection while gwSql is still open, so they must have been committed, not
// just pending in the gateway's own connection.
TEST_F(BoardTest, CreatesEveryTableOnAnEmptyRoot) {
    gateway_db_init();
    ASSERT_NE(gwSql, nullptr);
    EXPECT_STREQ(board_common_infor.dhcpType, "dhcp");
    FileDb f(db_path());
    EXPECT_EQ(f.columns("projectTable"), (std::vector<std::string>{"id", "infor", "inforValue"}));
    EXPECT_EQ(f.columns("areatable"), (std::vector<std::string>{"areaId", "name"}));
    EXPECT_EQ(f.columns("tb_ipCount"), (std::vector<std::string>{"id", "ipNumber"}));
    EXPECT_EQ(f.columns("tb_gw_infor"), (std::vector<std::string>{"id", "gwSn", "gatewayType"}));
}

TEST_F(BoardTest, UnopenableDatabaseLeavesTheRecordClearedAndNothingCrashes) {
    // SQLite cannot open a directory as a database, which makes the open fail without touching
    // permissions.
    root.mkdir("/DALI/gateway.db");  // a directory where the file should be
    // Leftovers from an earlier load: a failed open must still clear the serial number and put the
    // mode back to "dhcp", or the gateway would run on stale identity.
    std::strcpy(board_common_infor.boardSn, "LEFTOVER");
    std::strcpy(board_common_infor.dhcpType, "static");
    gateway_db_init();
    EXPECT_EQ(gwSql, nullptr);
    EXPECT_STREQ(board_common_infor.boardSn, "");
    EXPECT_STREQ(board_common_infor.dhcpType, "dhcp");
    // From here each call runs with gwSql null. The project row functions return nothing and must
    // simply survive; the retry counter reports 0 even so, while loading and storing the serial
    // number report -1.
    add_project_infor(7, "name", "");
    delete_project_infor(7);
    EXPECT_EQ(load_gateway_sn_from_db(), -1);
    EXPECT_EQ(clear_gateway_ip_retry_count(), 0);
    // An empty serial number is refused by itself, so one is set here to make the absent database
    // the reason for the -1.
    std::strcpy(board_common_infor.boardSn, "SN1");
    EXPECT_EQ(sync_gateway_infor_to_db(), -1);
}

TEST_F(BoardTest, UpgradesAnOlderGatewayTableAndKeepsItsRow) {
    {
        // The inner block closes this connection before the gateway opens and alters the same
        // database.
        FileDb f(db_path());
        f.exec("create table tb_gw_infor(id int, gwSn text)");
        f.exec("insert into tb_gw_infor values(0, 'OLDSERIAL01')");
    }
    gateway_db_init();
    FileDb f(db_path());
    EXPECT_EQ(f.columns("tb_gw_infor"), (std::vector<std::string>{"id", "gwSn", "gatewayType"}));
    // The column is added to the existing table rather than the table being rebuilt empty: the old
    // row keeps its serial number and has NULL as its type, which must not stop the serial number
    // from loading.
    EXPECT_EQ(f.rows("select id, gwSn, gatewayType from tb_gw_infor"), (std::vector<std::string>{"0|OLDSERIAL01|NULL"}));
    EXPECT_EQ(load_gateway_sn_from_db(), 0);
    EXPECT_STREQ(board_common_infor.boardSn, "OLDSERIAL01");
}

TEST_F(BoardTest, LoadsSettingsRowsWithTheAddressRule) {
    {
        FileDb f(db_path());
        f.exec("create table projectTable(id int, infor text, inforValue text)");
        f.exec("insert into projectTable values(1, 'proj-uuid-1', '')");
        f.exec("insert into projectTable values(2, 'floor-7', 'Seventh floor')");
        f.exec("insert into projectTable values(3, 'ignored', 'ignored')");
        f.exec("insert into projectTable values(4, 'dhcp', ' \t192.168.1.5xyz')");
        f.exec("insert into projectTable values(5, 'netmask', '255.255.255.0;reboot')");
        f.exec("insert into projectTable values(6, 'gw', '1234567890.1234567890')");
        f.exec("insert into projectTable values(7, 'Hall gateway', '')");
    }
    gateway_db_init();
    const board_common_t& b = board_common_infor;
    EXPECT_STREQ(b.projUuid, "proj-uuid-1");
    EXPECT_STREQ(b.floorId, "floor-7");
    EXPECT_STREQ(b.floorName, "Seventh floor");
    EXPECT_STREQ(b.dhcpType, "dhcp");
    EXPECT_STREQ(b.ipAddr, "192.168.1.5");
    EXPECT_STREQ(b.netmask, "255.255.255.0");
    EXPECT_STREQ(b.defaultGwAddr, "1234567890.12345");  // cut at 16 characters
    EXPECT_STREQ(b.gwName, "Hall gateway");
}

TEST_F(BoardTest, ProjectRowsUpdateInPlaceAndKeepOutsideTextAsData) {
    gateway_db_init();
    add_project_infor(7, "first", "");
    // The quote would end an SQL string literal if the text were pasted into the statement. Stored
    // intact, it proves the text is handled as a value; the single row for id 7 proves the second
    // call replaced the first.
    add_project_infor(7, "x'); drop table projectTable; --", "v");
    add_project_infor(2, "f1", "name");
    FileDb f(db_path());
    EXPECT_EQ(f.rows("select id, infor, inforValue from projectTable order by id"),
              (std::vector<std::string>{"2|f1|name", "7|x'); drop table projectTable; --|v"}));
    delete_project_infor(2);
    EXPECT_EQ(f.rows("select id from projectTable"), (std::vector<std::string>{"7"}));
    restart();
    EXPECT_STREQ(board_common_infor.gwName, "x'); drop table projectTable; --");
}

TEST_F(BoardTest, SyncStoresSerialAndTypeThroughBothConnections) {
    gateway_db_init();
    // An empty type is filled in from the bus: FOUR_BUS gives ZEDUVI4VO, ONE_BUS and the unset
    // value 0 give DEDIRE. A serial number of 32 characters is still stored, while an empty one or
    // a 16-character type is refused with -1 and no row.
    struct Case {
        const char* sn;
        const char* type;
        uint8_t bus;
        int rc;
        const char* stored;  // "sn|type", nullptr: nothing written
    };
    const Case cases[] = {
        {"001A2B3C4D5E", "", FOUR_BUS, 0, "001A2B3C4D5E|ZEDUVI4VO"},
        {"001A2B3C4D5E", "", ONE_BUS, 0, "001A2B3C4D5E|DEDIRE"},
        {"001A2B3C4D5E", "", 0, 0, "001A2B3C4D5E|DEDIRE"},
        {"SN-20-CHARACTERS-XX", "DEDIRE", ONE_BUS, 0, "SN-20-CHARACTERS-XX|DEDIRE"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "ZEDUVI4VO", FOUR_BUS, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345|ZEDUVI4VO"},
        {"", "DEDIRE", ONE_BUS, -1, nullptr},
        {"001A2B3C4D5E", "SIXTEEN-CHARS-XX", ONE_BUS, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sn) + "/" + c.type);
        {
            FileDb f(db_path());
            // Without this a refused case would find the row of the case before it and the check
            // for "nothing written" would fail.
            f.exec("delete from tb_gw_infor");
        }
        // strncpy fills the rest of the range with zeros, so a short or empty serial number leaves
        // no tail of the 32-character one from an earlier case.
        std::strncpy(board_common_infor.boardSn, c.sn, sizeof board_common_infor.boardSn - 1);
        std::memset(board_common_infor.gatewayType, 0, sizeof board_common_infor.gatewayType);
        // Copies the characters without a terminator, up to the size of the field, so a type that
        // fills the field can be tried without writing past it. Shorter types end in the zeros set
        // just above.
        std::memcpy(board_common_infor.gatewayType, c.type, std::min(std::strlen(c.type), sizeof board_common_infor.gatewayType));
        board_common_infor.boardBusType = c.bus;
        EXPECT_EQ(sync_gateway_infor_to_db(), c.rc);
        FileDb f(db_path());
        auto rows = f.rows("select gwSn, gatewayType from tb_gw_infor where id = 0");
        if (c.stored)
            EXPECT_EQ(rows, (std::vector<std::string>{c.stored}));
        else
            EXPECT_TRUE(rows.empty());
    }
    // A stored serial number survives a restart, whatever the MAC says later.
    std::strcpy(board_common_infor.boardSn, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    std::memset(board_common_infor.gatewayType, 0, sizeof board_common_infor.gatewayType);
    ASSERT_EQ(sync_gateway_infor_to_db(), 0);
    restart();
    // Stands for the number derived at start-up; the stored one must replace it on load.
    std::strcpy(board_common_infor.boardSn, "001A2B3C4D5E");
    EXPECT_EQ(load_gateway_sn_from_db(), 0);
    EXPECT_STREQ(board_common_infor.boardSn, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
}

TEST_F(BoardTest, StoredSerialNumbersOutsideOneToThirtyTwoCharactersAreIgnored) {
    gateway_db_init();
    // The two lengths just outside the range: 0 and 33 characters. A refused value returns -1 and
    // leaves the serial number already in the record as it was.
    for (const char* bad : {"", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"}) {
        FileDb f(db_path());
        f.exec("delete from tb_gw_infor");
        f.exec(std::string("insert into tb_gw_infor values(0, '") + bad + "', 'DEDIRE')");
        std::strcpy(board_common_infor.boardSn, "001A2B3C4D5E");
        EXPECT_EQ(load_gateway_sn_from_db(), -1) << bad;
        EXPECT_STREQ(board_common_infor.boardSn, "001A2B3C4D5E");
    }
}

TEST_F(BoardTest, IpRetryCounterIsResetToOneZeroRow) {
    gateway_db_init();
    {
        FileDb f(db_path());
        // Two rows with the same id: the reset has to end with exactly one, so updating the
        // counters in place would not be enough.
        f.exec("insert into tb_ipCount values(0, 7)");
        f.exec("insert into tb_ipCount values(0, 9)");
    }
    EXPECT_EQ(clear_gateway_ip_retry_count(), 0);
    FileDb f(db_path());
    EXPECT_EQ(f.rows("select id, ipNumber from tb_ipCount"), (std::vector<std::string>{"0|0"}));
}

TEST_F(BoardTest, StaticModeStartUpAddsTheDefaultRouteAsArguments) {
    // The stub must exist before gateway_db_init, because the route command runs inside it when
    // the stored mode is static.
    CommandStubs stubs(root.path("/stubs"));
    stubs.add("route");
    root.mkdir("/etc");
    root.write("/resolv.conf", "search lan\nnameserver 10.10.10.1\n");
    {
        FileDb f(db_path());
        f.exec("create table projectTable(id int, infor text, inforValue text)");
        f.exec("insert into projectTable values(4, 'static', '10.10.10.100')");
        f.exec("insert into projectTable values(6, 'gw', '10.10.10.1')");
    }
    gateway_db_init();
    EXPECT_STREQ(board_common_infor.dhcpType, "static");
    EXPECT_EQ(stubs.lines(), (std::vector<std::string>{"route add default gw 10.10.10.1"}));
    // Static start-up also brings the resolver settings from /resolv.conf to /etc/resolv.conf.
    EXPECT_EQ(root.read("/etc/resolv.conf"), "search lan\nnameserver 10.10.10.1\n");

    // A stored value of digits and dots that is no address never reaches the command.
    {
        FileDb f(db_path());
        // "10.10.10.1.5" passes the digits-and-dots rule but has five parts. After the restart the
        // recorded command count is still the 1 from the first start, so no second route was
        // added.
        f.exec("update projectTable set inforValue = '10.10.10.1.5' where id = 6");
    }
    restart();
    EXPECT_EQ(stubs.lines().size(), 1u);
}

TEST_F(BoardTest, IpModeFollowsTheInterfaceFileWithoutCommentsOrBlankLines) {
    struct Case {
        const char* file;
        const char* mode;
        const char* copy;
    };
    // In the first case the word "static" appears only in a comment, so reading the mode from
    // unfiltered lines would go wrong. Comments and blanks are also recognised behind leading
    // spaces, as the second case shows.
    const Case cases[] = {
        {"auto eth0\n\n# iface eth0 inet static\niface eth0 inet dhcp\n", "dhcp", "auto eth0\niface eth0 inet dhcp\n"},
        {"auto eth0\n   # comment\niface eth0 inet static\naddress 10.0.0.5\n  \n", "static",
         "auto eth0\niface eth0 inet static\naddress 10.0.0.5\n"},
    };
    for (const Case& c : cases) {
        root.write("/etc/network/interfaces.d/eth0", c.file);
        get_ip_mode();
        EXPECT_STREQ(board_common_infor.dhcpType, c.mode);
        EXPECT_EQ(root.read("/etc/network/new_eth0"), c.copy);
    }
    // The last case left the mode at "static", so "dhcp" here shows that an absent interface
    // configuration sets the default and does not keep the old value.
    fs::remove(root.path("/etc/network/interfaces.d/eth0"));
    get_ip_mode();
    EXPECT_STREQ(board_common_infor.dhcpType, "dhcp");
}

// ---- time zone ----

namespace {
// UTC offset in seconds of local time at the given UTC instant, with /etc/localtime of the root.
long offset_at(const std::string& zone_file, int year, int mon, int day) {
    // The leading colon tells the C library to read the zone from the named path instead of
    // parsing the text as a zone rule.
    std::string tz = ":" + zone_file;
    setenv("TZ", tz.c_str(), 1);
    tzset();
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    // timegm reads the fields as UTC whatever TZ says, so the instant is fixed and only the
    // conversion below depends on the zone. For London in July, 12:00 UTC becomes 13:00 local and
    // the offset is 3600.
    time_t when = timegm(&t);
    struct tm lt;
    localtime_r(&when, &lt);
    long off = lt.tm_gmtoff;
    // TZ is process-wide, so it is removed and tzset run again; otherwise later tests would keep
    // this zone.
    unsetenv("TZ");
    tzset();
    return off;
}
}  // namespace

TEST_F(BoardTest, TimeZoneFileIsCreatedWithTheDefaultWhenMissingOrEmpty) {
    // Creating the default time zone also copies the system profile into /DALI, so it has to exist
    // beforehand.
    root.write("/etc/profile", "export PATH=/bin\n");
    for (bool empty_file : {false, true}) {
        if (empty_file) root.write("/DALI/tzConfig", "");
        std::memset(board_common_infor.timeZone, 0, sizeof board_common_infor.timeZone);
        EXPECT_EQ(get_system_timezone(), 1);
        EXPECT_STREQ(board_common_infor.timeZone, "UTC+08:00");
        EXPECT_EQ(root.read("/DALI/tzConfig"), "UTC+08:00\n");
        EXPECT_EQ(root.read("/DALI/profile"), "export PATH=/bin\n");
        fs::remove(root.path("/DALI/tzConfig"));
    }
}

TEST_F(BoardTest, TimeZoneLabelIsTheFirstLine) {
    for (const char* text : {"UTC-05:00", "UTC-05:00\n", "UTC-05:00\r\nsecond line\n", "UTC+05:45:99:99\n"}) {
        root.write("/DALI/tzConfig", text);
        EXPECT_EQ(get_system_timezone(), 1);
        // rfind with position 0 is a "starts with" test. The label is cut to nine characters, so
        // "UTC+05:45:99:99" yields "UTC+05:45"; the other texts cover no line end, a newline and a
        // carriage return.
        EXPECT_STREQ(board_common_infor.timeZone, std::string(text).rfind("UTC+05:45", 0) == 0 ? "UTC+05:45" : "UTC-05:00")
            << text;
    }
}

TEST_F(BoardTest, TimeZoneCannotBeCreatedReturnsZero) {
    fs::remove_all(root.path("/DALI"));
    // With a plain file at /DALI nothing can be created beneath it, even for a user whom
    // permissions would not stop.
    root.write("/DALI", "a file where the directory should be");
    EXPECT_EQ(get_system_timezone(), 0);
}

TEST_F(BoardTest, UnknownTimeZoneLabelChangesNothing) {
    // Labels must match the table exactly: an offset not listed, a zone name, an empty text and a
    // trailing space are all refused before anything in /etc is written.
    for (const char* label : {"UTC+08:15", "Asia/Shanghai", "", "UTC+08:00 "}) {
        EXPECT_EQ(update_system_timezone(label), -1) << label;
    }
    EXPECT_EQ(update_system_timezone(nullptr), -1);
    EXPECT_FALSE(root.exists("/etc/timezone"));
    EXPECT_FALSE(fs::is_symlink(root.path("/etc/localtime")));
}

// Every label links the system zone it stands for, daylight saving included; the zones are the
// host's tz database, seen under the root.
TEST_F(BoardTest, EveryTimeZoneLabelLinksItsNamedZone) {
    root.mkdir("/etc");
    root.mkdir("/usr/share");
    // The zone data comes from the host, so the test needs a tz database installed there.
    fs::create_directory_symlink("/usr/share/zoneinfo", root.path("/usr/share/zoneinfo"));
    const std::pair<const char*, const char*> table[] = {
        {"UTC+00:00", "Europe/London"},      {"UTC+01:00", "Europe/Malta"},        {"UTC+02:00", "Europe/Mariehamn"},
        {"UTC+03:00", "Europe/Minsk"},       {"UTC+03:30", "Asia/Tehran"},         {"UTC+04:00", "Europe/Astrakhan"},
        {"UTC+04:30", "Asia/Kabul"},         {"UTC+05:00", "Asia/Karachi"},        {"UTC+05:30", "Asia/Colombo"},
        {"UTC+05:45", "Asia/Kathmandu"},     {"UTC+06:00", "Asia/Dhaka"},          {"UTC+06:30", "Asia/Yangon"},
        {"UTC+07:00", "Asia/Phnom_Penh"},    {"UTC+08:00", "Asia/Shanghai"},       {"UTC+08:30", "Asia/Pyongyang"},
        {"UTC+08:45", "Australia/Eucla"},    {"UTC+09:00", "Asia/Tokyo"},          {"UTC+09:30", "Australia/Darwin"},
        {"UTC+10:00", "Australia/Brisbane"}, {"UTC+10:30", "Australia/Broken_Hill"}, {"UTC+11:00", "Australia/Hobart"},
        {"UTC+12:00", "Pacific/Fiji"},       {"UTC+13:00", "Pacific/Tongatapu"},   {"UTC+13:45", "Pacific/Chatham"},
        {"UTC+14:00", "Pacific/Apia"},       {"UTC-01:00", "America/Scoresbysund"}, {"UTC-02:00", "America/Noronha"},
        {"UTC-03:00", "America/Santiago"},   {"UTC-04:00", "America/La_Paz"},      {"UTC-05:00", "America/Toronto"},
        {"UTC-06:00", "America/Chicago"},    {"UTC-07:00", "America/Edmonton"},    {"UTC-08:00", "America/Vancouver"},
        {"UTC-09:00", "America/Anchorage"},  {"UTC-10:00", "Pacific/Honolulu"},    {"UTC-11:00", "Pacific/Niue"},
    };
    // An old link is replaced.
    symlink("/nowhere", root.path("/etc/localtime").c_str());
    for (const auto& [label, zone] : table) {
        SCOPED_TRACE(label);
        ASSERT_EQ(update_system_timezone(label), 0);
        // /etc/timezone holds the label, not the zone name, while the link carries the zone. Each
        // pass also replaces the link left by the previous one.
        EXPECT_EQ(root.read("/etc/timezone"), std::string(label) + "\n");
        std::string link = root.path("/etc/localtime");
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link).string(), root.path(std::string("/usr/share/zoneinfo/") + zone));
    }
    // The named zone keeps its daylight saving: London is an hour ahead in summer.
    ASSERT_EQ(update_system_timezone("UTC+00:00"), 0);
    EXPECT_EQ(offset_at(root.path("/etc/localtime"), 2026, 1, 15), 0);
    EXPECT_EQ(offset_at(root.path("/etc/localtime"), 2026, 7, 15), 3600);
    EXPECT_FALSE(root.exists("/DALI/zoneinfo"));
}

TEST_F(BoardTest, TimeZoneWithoutItsZoneFileChangesNothing) {
    // /etc is there, so the absence of both entries below means the zone was looked up before
    // either was written, not that writing failed.
    root.mkdir("/etc");
    EXPECT_EQ(update_system_timezone("UTC+08:00"), -1);  // no tz database under the root
    EXPECT_FALSE(root.exists("/etc/timezone"));
    EXPECT_FALSE(fs::is_symlink(root.path("/etc/localtime")));
}

// ---- factory reset ----

TEST_F(BoardTest, FactoryResetLeavesTheFactoryTreeRowsAndCommands) {
    CommandStubs stubs(root.path("/stubs"));
    stubs.add("systemctl");
    const char* removed[] = {"/DALI/automate.db", "/DALI/energySql.db", "/DALI/group.db",   "/DALI/scene.db",
                             "/DALI/quickRun.db", "/DALI/biorhythm.db", "/DALI/devParamer.db", "/DALI/device.db",
                             "/DALI/panel.db",    "/DALI/sensor.db"};
    const char* kept[] = {"/DALI/emergency.db", "/DALI/channel.db", "/DALI/bacnet.db", "/DALI/udpPrivatePwd.db",
                          "/DALI/tcpPort.db", "/DALI/tzConfig", "/DALI/log/devices.log"};
    for (const char* f : removed) root.write(f, "data");
    for (const char* f : kept) root.write(f, "keep");
    // The DHCP client is moved, not deleted: it must turn up in /DALI with the same content and
    // still executable, and be gone from /usr/sbin.
    root.write("/usr/sbin/dhcpcd", "#!/bin/sh\n");
    chmod(root.path("/usr/sbin/dhcpcd").c_str(), 0755);
    root.write("/resolv.conf", "nameserver 192.0.2.53\n");
    root.write("/etc/network/interfaces.d/eth0", "auto eth0\niface eth0 inet dhcp\n");

    gateway_db_init();
    // Fills all seven settings rows so the outcome per row is visible: the reset drops row 1,
    // rewrites 4 to 6 with the factory static address, and leaves 2, 3 and 7 alone.
    for (int id = 1; id <= 7; ++id) add_project_infor(id, ("infor" + std::to_string(id)).c_str(), "value");
    std::strcpy(board_common_infor.boardSn, "SERIAL42");
    ASSERT_EQ(sync_gateway_infor_to_db(), 0);

    EXPECT_EQ(reset_gw_clear_db(), 0);

    for (const char* f : removed) EXPECT_FALSE(root.exists(f)) << f;
    for (const char* f : kept) EXPECT_EQ(root.read(f), "keep") << f;
    EXPECT_FALSE(root.exists("/usr/sbin/dhcpcd"));
    EXPECT_EQ(root.read("/DALI/dhcpcd"), "#!/bin/sh\n");
    EXPECT_TRUE(access(root.path("/DALI/dhcpcd").c_str(), X_OK) == 0);
    EXPECT_EQ(stubs.lines(), (std::vector<std::string>{"systemctl disable dhcpcd"}));
    EXPECT_EQ(root.read("/etc/network/interfaces.d/eth0"),
              "auto eth0\niface eth0 inet static\naddress 10.10.10.100\nnetmask 255.255.255.0\ngateway 10.10.10.1\n");
    EXPECT_EQ(root.read("/DALI/netDefaultGw.txt"), "10.10.10.1\n");
    EXPECT_EQ(root.read("/resolv.conf"), std::string("search lan\nnameserver 10.10.10.1\nnameserver ") + DNS_RESOLVER_1 +
                                             "\nnameserver " + DNS_RESOLVER_2 + "\n");
    FileDb f(db_path());
    EXPECT_EQ(f.rows("select id, infor, inforValue from projectTable order by id"),
              (std::vector<std::string>{"2|infor2|value", "3|infor3|value", "4|static|10.10.10.100",
                                        "5|netmask|255.255.255.0", "6|gw|10.10.10.1", "7|infor7|value"}));
    EXPECT_TRUE(f.rows("select * from tb_gw_infor").empty());

    // The next start comes up static with the factory address and no stored serial number.
    restart();
    EXPECT_STREQ(board_common_infor.dhcpType, "static");
    EXPECT_STREQ(board_common_infor.ipAddr, "10.10.10.100");
    EXPECT_STREQ(board_common_infor.netmask, "255.255.255.0");
    EXPECT_STREQ(board_common_infor.defaultGwAddr, "10.10.10.1");
    EXPECT_STREQ(board_common_infor.gwName, "infor7");
    EXPECT_EQ(load_gateway_sn_from_db(), -1);

    // A second reset in the same process does its whole work again.
    root.write("/DALI/device.db", "data");
    // Puts back a settings row and a device database, so the second reset has something to remove
    // and a run-once guard would be noticed.
    add_project_infor(1, "uuid-again", "");
    EXPECT_EQ(reset_gw_clear_db(), 0);
    EXPECT_FALSE(root.exists("/DALI/device.db"));
    EXPECT_TRUE(f.rows("select * from projectTable where id = 1").empty());
}

TEST_F(BoardTest, FactoryResetReportsAResolverFileItCannotWrite) {
    CommandStubs stubs(root.path("/stubs"));
    stubs.add("systemctl");
    gateway_db_init();
    // The -1 comes from this step alone, and the gateway address written before it stays on disk:
    // a failed reset is not rolled back.
    root.mkdir("/resolv.conf");  // a directory: cannot be opened for writing
    EXPECT_EQ(reset_gw_clear_db(), -1);
    // Everything before it still happened.
    EXPECT_EQ(root.read("/DALI/netDefaultGw.txt"), "10.10.10.1\n");
}

TEST_F(BoardTest, RestartReloadsEverySetting) {
    gateway_db_init();
    add_project_infor(1, "uuid-9", "");
    add_project_infor(2, "f2", "Second");
    // Row 4 keeps the mode in infor and the address in inforValue; rows 5 and 6 carry their
    // address in inforValue as well, while rows 1 and 7 use infor only.
    add_project_infor(4, "static", "192.168.7.20");
    add_project_infor(5, "netmask", "255.255.0.0");
    add_project_infor(6, "gw", "192.168.0.1");
    add_project_infor(7, "Gw name", "");
    std::strcpy(board_common_infor.boardSn, "KEEPME");
    ASSERT_EQ(sync_gateway_infor_to_db(), 0);
    root.write("/DALI/tzConfig", "UTC-03:00\n");

    // Row 4 now says static, so the restart runs the route command and needs the stub in place
    // first.
    CommandStubs stubs(root.path("/stubs"));
    stubs.add("route");
    restart();
    get_system_timezone();
    // The serial number has its own load call, which must come after gateway_db_init because that
    // clears the record.
    load_gateway_sn_from_db();
    const board_common_t& b = board_common_infor;
    EXPECT_STREQ(b.projUuid, "uuid-9");
    EXPECT_STREQ(b.floorId, "f2");
    EXPECT_STREQ(b.floorName, "Second");
    EXPECT_STREQ(b.dhcpType, "static");
    EXPECT_STREQ(b.ipAddr, "192.168.7.20");
    EXPECT_STREQ(b.netmask, "255.255.0.0");
    EXPECT_STREQ(b.defaultGwAddr, "192.168.0.1");
    EXPECT_STREQ(b.gwName, "Gw name");
    EXPECT_STREQ(b.timeZone, "UTC-03:00");
    EXPECT_STREQ(b.boardSn, "KEEPME");
}
