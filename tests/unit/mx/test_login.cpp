// Client login store: lookups with bound values, binding to connections and the expiry pass.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "app/login.h"
#include "dali/frame_ring.h"
#include "testutil/temp_root.h"

namespace {

// The cases drive a login store kept in SQLite, with one table for client logins and one for home
// automation logins. A login is inserted, then bound to a connection by storing its id and a
// minute of the day, and later unbound by storing id 0. The expiry pass takes the current minute
// as an argument, so the cases choose the time instead of waiting. All of them share the global
// handle passwdSql, which is opened anew under a temporary root for each case.
mqtt_user_passwd_t login(const char* user, const char* pass, const char* priv) {
    mqtt_user_passwd_t l{};
    std::snprintf(l.username, sizeof l.username, "%s", user);
    std::snprintf(l.passwd, sizeof l.passwd, "%s", pass);
    std::snprintf(l.privatePwd, sizeof l.privatePwd, "%s", priv);
    return l;
}

class Logins : public ::testing::Test {
protected:
    void SetUp() override {
        logFrameInit();
        reopen();
    }
    void TearDown() override {
        // Closing a null handle does nothing in SQLite, so this holds even when opening failed.
        sqlite3_close(passwdSql);
        passwdSql = nullptr;
    }
    // Closes and opens the store on the same root, so the rows stay: this is how a case plays a
    // restart of the program.
    void reopen() {
        sqlite3_close(passwdSql);
        passwdSql = nullptr;
        gloable_username_passwd_init();
        ASSERT_NE(passwdSql, nullptr);
    }
    int count(const char* table) {
        // SQLite cannot bind a table name, so it is put into the text; the callers pass only fixed
        // names.
        std::string sql = std::string("select count(*) from ") + table;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(passwdSql, sql.c_str(), -1, &st, nullptr);
        // If the statement could not be prepared, st is null, the step fails and the result is -1,
        // which no expected count equals.
        int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        return n;
    }
    bool exists(const char* user, const char* pass) {
        auto l = login(user, pass, "");
        // Flag 1 compares user name and password; flag 0 looks for the private key instead.
        return find_username_passwd(&l, 1) == 0;
    }
    // Bound at some minute, then unbound when the connection ended.
    void bind_then_unbind(const char* user, int minute) {
        auto l = login(user, "pw", "");
        l.mqttFd = login_connection_id_next();
        l.sTime = minute;
        ASSERT_EQ(update_username_pwd_db(&l, 0), 0);
        // Id 0 means no connection. The minute is kept from the binding, and the expiry pass
        // measures from it.
        l.mqttFd = 0;
        ASSERT_EQ(update_username_pwd_db(&l, 0), 0);
    }
    TempRoot root;
};

TEST_F(Logins, LookupsMatchExactlyWhateverTheTextHolds) {
    // Quotes and comment marks would change the meaning of a statement built from text. As bound
    // values they are plain characters and must be found again unchanged.
    auto l = login("x' or '1'='1", "p\"w';--", "0123456789abcdef");
    ASSERT_EQ(insert_username_pwd_db(&l), 0);
    auto found = login("x' or '1'='1", "p\"w';--", "");
    EXPECT_EQ(find_username_passwd(&found, 1), 0);
    // The lookup also fills in the stored key, which the caller had left empty.
    EXPECT_STREQ(found.privatePwd, "0123456789abcdef");
    auto by_key = login("", "", "0123456789abcdef");
    EXPECT_EQ(find_username_passwd(&by_key, 0), 0);
    auto wrong = login("x", "' or '1'='1", "");
    EXPECT_EQ(find_username_passwd(&wrong, 1), -1);
    auto other = login("anyone", "x' or '1'='1", "");
    EXPECT_EQ(find_username_passwd(&other, 1), -1);
}

TEST_F(Logins, HomeAutomationLoginsHaveTheirOwnTable) {
    auto ha = login("ha-user", "ha-pass", "k");
    ASSERT_EQ(insert_ha_username_pwd_db(&ha), 0);
    EXPECT_EQ(get_ha_username_passwd(&ha), 0);
    EXPECT_FALSE(exists("ha-user", "ha-pass"));  // the client table does not hold it
    auto bad = login("ha-user", "nope", "");
    EXPECT_EQ(get_ha_username_passwd(&bad), -1);
    // The flag picks the table that is updated.
    ha.mqttFd = 77;
    ha.sTime = 600;
    // With flag 1 the home automation row gets the connection and the minute, and the query below
    // reads them straight from that table.
    ASSERT_EQ(update_username_pwd_db(&ha, 1), 0);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(passwdSql, "select mqttfd, sTime from tb_ha_pwd_time", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), 77);
    EXPECT_EQ(sqlite3_column_int(st, 1), 600);
    sqlite3_finalize(st);
}

TEST_F(Logins, ConnectionIdsAreNeverReused) {
    int64_t a = login_connection_id_next();
    int64_t b = login_connection_id_next();
    // Ids start above 0 because 0 stands for an unbound login.
    EXPECT_GT(a, 0);
    EXPECT_GT(b, a);
}

TEST_F(Logins, ExpiryPassDropsUnusedAndLongUnboundClientLogins) {
    auto never = login("never", "pw", "");
    insert_username_pwd_db(&never);
    auto bound = login("bound", "pw", "");
    insert_username_pwd_db(&bound);
    bound.mqttFd = login_connection_id_next();
    bound.sTime = 600;
    update_username_pwd_db(&bound, 0);
    auto unbound = login("unbound", "pw", "");
    insert_username_pwd_db(&unbound);
    bind_then_unbind("unbound", 600);  // 10:00

    // The login that was never bound goes at once. The unbound one is 629 - 600 = 29 minutes old
    // and stays; one minute later it reaches 30 and goes.
    check_invalid_username_pwd_at(629);  // 10:29
    EXPECT_FALSE(exists("never", "pw"));
    EXPECT_TRUE(exists("bound", "pw"));
    EXPECT_TRUE(exists("unbound", "pw"));
    check_invalid_username_pwd_at(630);  // 10:30
    EXPECT_FALSE(exists("unbound", "pw"));
    // At 1439 the binding is 839 minutes old, but age does not matter while a connection is set.
    check_invalid_username_pwd_at(1439);
    EXPECT_TRUE(exists("bound", "pw"));
}

TEST_F(Logins, MinuteOfTheDayWrapsAndOneStaleLoginGoesPerPass) {
    auto late = login("late", "pw", "");
    insert_username_pwd_db(&late);
    bind_then_unbind("late", 1430);  // 23:50
    // Only fifteen minutes have passed since 23:50, yet the login goes: minutes are compared as
    // plain numbers within a day.
    check_invalid_username_pwd_at(5);  // 00:05: the difference is 1,425
    EXPECT_FALSE(exists("late", "pw"));
    for (const char* u : {"old1", "old2"}) {
        auto l = login(u, "pw", "");
        insert_username_pwd_db(&l);
    }
    bind_then_unbind("old1", 100);
    bind_then_unbind("old2", 101);
    // Both are long past 30 minutes (100 and 99), but one pass removes a single row, so the second
    // needs another pass.
    check_invalid_username_pwd_at(200);
    EXPECT_EQ(count("tb_uname_pwd_time"), 1);
    check_invalid_username_pwd_at(200);
    EXPECT_EQ(count("tb_uname_pwd_time"), 0);
}

TEST_F(Logins, HomeAutomationLoginsSurviveWhileTheirSystemIsOffline) {
    auto ha = login("ha", "pw", "k");
    insert_ha_username_pwd_db(&ha);  // registered, not connected
    // Forty passes from minute 0 to 78: a client login never bound would have gone in the first.
    for (int pass = 0; pass < 40; ++pass) check_invalid_username_pwd_at(pass * 2);
    EXPECT_EQ(get_ha_username_passwd(&ha), 0);
    // They leave with their connection.
    ha.mqttFd = login_connection_id_next();
    update_username_pwd_db(&ha, 1);
    // The minute plays no part for the home automation table; the connection id alone selects the
    // rows.
    delete_username_pwd_db(ha.mqttFd, 0);
    EXPECT_EQ(get_ha_username_passwd(&ha), -1);
}

TEST_F(Logins, DeleteRemovesTheClientRowOfThatTimeAndEveryHomeAutomationRowOfTheConnection) {
    auto c = login("c", "pw", "");
    insert_username_pwd_db(&c);
    c.mqttFd = 9;
    c.sTime = 300;
    update_username_pwd_db(&c, 0);
    auto keep = login("keep", "pw", "");
    insert_username_pwd_db(&keep);
    // Same connection as the first login but one minute later, so only the minute tells the two
    // client rows apart.
    keep.mqttFd = 9;
    keep.sTime = 301;
    update_username_pwd_db(&keep, 0);
    auto ha = login("ha", "pw", "");
    // The id is set before the insert, so the row is stored as already connected.
    ha.mqttFd = 9;
    insert_ha_username_pwd_db(&ha);
    delete_username_pwd_db(9, 300);
    EXPECT_FALSE(exists("c", "pw"));
    EXPECT_TRUE(exists("keep", "pw"));
    EXPECT_EQ(count("tb_ha_pwd_time"), 0);
}

TEST_F(Logins, ARestartUnbindsLoginsWhoseConnectionWentWithIt) {
    auto c = login("c", "pw", "");
    insert_username_pwd_db(&c);
    c.mqttFd = 5;
    c.sTime = 100;
    update_username_pwd_db(&c, 0);
    // Opening the store must clear the old connection ids; a row still marked as bound would never
    // expire.
    reopen();
    check_invalid_username_pwd_at(200);  // unbound by the restart, 100 minutes ago
    EXPECT_FALSE(exists("c", "pw"));
}

}  // namespace
