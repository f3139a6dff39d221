// Client login store on a real SQLite file: look-ups by name and password or by private key,
// with the home-automation fallback, and the expiry of generated logins nobody uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <sqlite3.h>

#include <string>

#include "app/login.h"
#include "platform/paths.h"
#include "testutil/db_read.h"
#include "testutil/temp_root.h"

namespace {

// Starts from a zeroed record and copies with snprintf, which cuts a text too long for its field
// and still terminates it.
mqtt_user_passwd_t login(const char* user, const char* pass, const char* key, int fd, int sTime) {
    mqtt_user_passwd_t l{};
    snprintf(l.username, sizeof l.username, "%s", user);
    snprintf(l.passwd, sizeof l.passwd, "%s", pass);
    snprintf(l.privatePwd, sizeof l.privatePwd, "%s", key);
    l.mqttFd = fd;
    l.sTime = sTime;
    return l;
}

// Looks up on a throwaway record, because a successful find writes the stored key and time back
// into the record it is given.
bool exists(const char* user, const char* pass) {
    mqtt_user_passwd_t l = login(user, pass, "", 0, 0);
    return find_username_passwd(&l, 1) == 0;
}

class LoginStore : public ::testing::Test {
protected:
    // The whole suite shares one database: rows left by one case are still there for the next, so
    // each case uses names of its own. The directory has to exist first, since SQLite creates a
    // file but no directory.
    static void SetUpTestSuite() {
        root_ = new TempRoot();
        root_->mkdir("/DALI");
        gloable_username_passwd_init();
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    static TempRoot* root_;
};
TempRoot* LoginStore::root_ = nullptr;

TEST_F(LoginStore, LookupsByNameAndByPrivateKey) {
    ASSERT_EQ(insert_username_pwd_db(login("gen-a", "pw-a", "key-a", 0, 300)), 0);
    insert_ha_username_pwd_db(login("ha-a", "ha-pw", "", 0, 0));
    // Key and time go in empty, so the values checked below can only have come from the store.
    mqtt_user_passwd_t l = login("gen-a", "pw-a", "", 0, 0);
    ASSERT_EQ(find_username_passwd(&l, 1), 0);
    EXPECT_STREQ(l.privatePwd, "key-a");
    EXPECT_EQ(l.sTime, 300);
    // A second argument of 0 selects the search by private key.
    mqtt_user_passwd_t byKey = login("", "", "key-a", 0, 0);
    ASSERT_EQ(find_username_passwd(&byKey, 0), 0);
    EXPECT_STREQ(byKey.privatePwd, "key-a");
    // This login was added only to the home-automation ones, so the general look-up has to fall
    // back to them; get_ha_username_passwd in turn does not see gen-a.
    mqtt_user_passwd_t ha = login("ha-a", "ha-pw", "", 0, 0);
    EXPECT_EQ(find_username_passwd(&ha, 1), 0);
    EXPECT_EQ(get_ha_username_passwd(ha), 0);
    EXPECT_EQ(get_ha_username_passwd(login("gen-a", "pw-a", "", 0, 0)), -1);
    EXPECT_FALSE(exists("gen-a", "wrong"));
    // Quotes are plain data: joined into SQL text this pair would match rows, so it has to find
    // nothing.
    EXPECT_FALSE(exists("gen-a' or '1'='1", "x' or '1'='1"));
}

TEST_F(LoginStore, ExpiryKeepsBoundAndRecentLogins) {
    insert_username_pwd_db(login("unused", "p", "", 0, 0));     // issued, never bound
    insert_username_pwd_db(login("late", "p", "", 0, 1430));    // 23:50
    insert_username_pwd_db(login("early", "p", "", 0, 5));      // 00:05
    insert_username_pwd_db(login("bound", "p", "", 5, 1430));   // on a connection
    // Ages wrap at midnight: late is 19 + 1440 - 1430 = 29 minutes old and stays, early is 14.
    check_invalid_username_pwd_at(19);                          // 00:19
    EXPECT_FALSE(exists("unused", "p"));
    EXPECT_TRUE(exists("late", "p"));
    EXPECT_TRUE(exists("early", "p"));
    check_invalid_username_pwd_at(20);                          // 00:20: 30 minutes after 23:50
    EXPECT_FALSE(exists("late", "p"));
    EXPECT_TRUE(exists("early", "p"));
    check_invalid_username_pwd_at(35);
    EXPECT_FALSE(exists("early", "p"));
    EXPECT_TRUE(exists("bound", "p"));
    // Let go by its connection, it ages like the others; a delete needs the socket and time.
    mqtt_user_passwd_t b = login("bound", "p", "", 0, 100);
    EXPECT_EQ(update_username_pwd_db(b), 0);
    // The row now holds socket 0 and minute 100, so a delete for 5 and 1430 matches nothing.
    delete_username_pwd_db(5, 1430);
    EXPECT_TRUE(exists("bound", "p"));
    check_invalid_username_pwd_at(130);
    EXPECT_FALSE(exists("bound", "p"));
}

// Reads the database file directly, so a case can check columns that exists() does not show; the
// default condition 1 counts every row.
int count_rows(const char* table, const char* where = "1") {
    return db_first_int(plat_path("/DALI/udpPrivatePwd.db"),
                        std::string("select count(*) from ") + table + " where " + where + ";");
}

TEST_F(LoginStore, StampsNeverReadAsUnusedAndMidnightAgesLikeZero) {
    // Time 0 marks a login not yet bound, so the clock runs from 1 to 1440 and midnight is 1440.
    int m = login_minute_now();
    EXPECT_GE(m, 1);
    EXPECT_LE(m, 1440);
    // A login let go at midnight (1440) survives the first passes and goes 30 minutes later.
    insert_username_pwd_db(login("midnight", "p", "", 0, 1440));
    check_invalid_username_pwd_at(3);
    EXPECT_TRUE(exists("midnight", "p"));
    check_invalid_username_pwd_at(29);
    EXPECT_TRUE(exists("midnight", "p"));
    check_invalid_username_pwd_at(30);
    EXPECT_FALSE(exists("midnight", "p"));
}

TEST_F(LoginStore, ReleaseLetsGoOnlyTheLoginStillWaitingOnThatConnection) {
    insert_username_pwd_db(login("waiting", "p", "", 41, 0));
    insert_username_pwd_db(login("inuse", "p", "", 42, 600));
    // Both releases name the right socket, but only the row whose time is still 0 is let go and
    // stamped 700.
    release_username_pwd_db(41, 700);
    release_username_pwd_db(42, 700);
    mqtt_user_passwd_t w = login("waiting", "p", "", 0, 0);
    ASSERT_EQ(find_username_passwd(&w, 1), 0);
    EXPECT_EQ(w.sTime, 700);
    EXPECT_EQ(count_rows("tb_uname_pwd_time", "username = 'inuse' and mqttfd = 42 and sTime = 600"), 1);
    check_invalid_username_pwd_at(729);
    EXPECT_TRUE(exists("waiting", "p"));
    check_invalid_username_pwd_at(730);
    EXPECT_FALSE(exists("waiting", "p"));
}

TEST_F(LoginStore, TablesAreBoundedByDroppingTheOldestUnused) {
    insert_ha_username_pwd_db(login("ha-bound", "p", "", 7, 0));
    update_username_pwd_db(login("ha-bound", "p", "", 7, 0));
    for (int i = 0; i < LOGIN_HA_MAX + 5; ++i)
        insert_ha_username_pwd_db(login(("ha-" + std::to_string(i)).c_str(), "p", "", 0, 0));
    // Of the LOGIN_HA_MAX + 5 added, ha-0 to ha-4 make room, so ha-5 is the oldest left.
    EXPECT_EQ(count_rows("tb_ha_pwd_time", "mqttfd = 0"), LOGIN_HA_MAX);
    EXPECT_TRUE(exists("ha-bound", "p"));  // in use: never dropped
    EXPECT_FALSE(exists("ha-0", "p"));
    EXPECT_FALSE(exists("ha-4", "p"));
    EXPECT_TRUE(exists("ha-5", "p"));
    EXPECT_TRUE(exists(("ha-" + std::to_string(LOGIN_HA_MAX + 4)).c_str(), "p"));
    for (int i = 0; i < LOGIN_UNUSED_MAX + 3; ++i)
        insert_username_pwd_db(login(("flood-" + std::to_string(i)).c_str(), "p", "", 0, 500));
    // All carry the stamp 500, so the order of insertion decides: three too many push out flood-0
    // to flood-2.
    EXPECT_EQ(count_rows("tb_uname_pwd_time", "mqttfd = 0"), LOGIN_UNUSED_MAX);
    EXPECT_FALSE(exists("flood-2", "p"));
    EXPECT_TRUE(exists("flood-3", "p"));
}

}  // namespace
