// Client login store of the built-in brokers (see login.h). No password, private key or
// statement holding one is ever logged.
#include "app/login.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/common.h"
#include "common/log.h"
#include "platform/paths.h"
#include "platform/db.h"

namespace {

// Keeps the brokers' client logins in two SQLite tables behind this one connection, which
// gloable_username_passwd_init must open before the other functions can work. A row's mqttfd names
// the connection using the login, and 0 marks it as free. release_username_pwd_db frees a row of
// tb_uname_pwd_time and stamps the minute in sTime; check_invalid_username_pwd_route later deletes
// rows that have been free for 30 minutes. Rows of tb_ha_pwd_time do not expire, and only the
// limit on free rows removes them. Password look-ups in find_username_passwd try the first table,
// then the second.
sqlite3* passwdSql = nullptr;

// A statement on the login database; a failure to prepare is printed.
struct Stmt : sql_stmt {
    Stmt(const char* sql, const char* who) : sql_stmt(passwdSql, sql) {
        (void)who;
        if (!s) printf("Failed to prepare statement: %s\n", passwdSql ? sqlite3_errmsg(passwdSql) : "no database");
    }
    // strnlen ends the read at the size of the field, so a field without a terminator is bound up
    // to max bytes. SQLITE_TRANSIENT makes SQLite copy the text, so v need not outlive the call.
    void text(int i, const char* v, size_t max) {
        sqlite3_bind_text(s, i, v, static_cast<int>(strnlen(v, max)), SQLITE_TRANSIENT);
    }
    void integer(int i, int v) { sqlite3_bind_int(s, i, v); }
};

// Runs a statement without rows; 0 or the SQLite result code.
int exec_done(Stmt& st, const char* who) {
    // Gives -1 for an unprepared statement, so a caller may pass one in unchecked, as
    // check_invalid_username_pwd_at does with its first delete.
    if (!st) return -1;
    int rc = sqlite3_step(st.s);
    // An update or delete that matches no row also ends in SQLITE_DONE: a result of 0 says the
    // statement ran, not that a row changed.
    if (rc != SQLITE_DONE) {
        printf("[%s][%d]sqlite3_exec failed:%d\n", who, __LINE__, rc);
        return rc;
    }
    return 0;
}

void copy_col(char* dst, size_t size, sqlite3_stmt* s, int col) {
    const unsigned char* v = sqlite3_column_text(s, col);
    // Emptied first, so that an SQL NULL leaves an empty string; a value too long for dst is cut
    // to size - 1 characters.
    dst[0] = 0;
    if (v) snprintf(dst, size, "%s", reinterpret_cast<const char*>(v));
}

// One row look-up; copies privatePwd when asked, and sTime. 0 found, -1 not.
int lookup(Stmt& st, mqtt_user_passwd_t* login, bool copy_private) {
    // Relies on the column order of the queries in this file: privatePwd is column 0 and sTime
    // column 1. login is written only when a row is found.
    if (!st) return -1;
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) {
        if (copy_private) copy_col(login->privatePwd, sizeof login->privatePwd, st.s, 0);
        login->sTime = sqlite3_column_int(st.s, 1);
        return 0;
    }
    // SQLITE_DONE is the ordinary "no such login" and is not logged.
    if (rc != SQLITE_DONE) FLOG(HISTORY_TYPE_INFO, "Execution failed: %s\n", sqlite3_errmsg(passwdSql));
    return -1;
}

int by_name_and_password(const char* table, mqtt_user_passwd_t* login, bool copy_private) {
    // A table name cannot be a bound parameter, so it is joined into the text, and callers pass
    // fixed names. The username and password are bound.
    std::string sql = std::string("select privatePwd, sTime from ") + table +
                      " where username = ?1 and passwd = ?2 limit 1;";
    Stmt st(sql.c_str(), "find_username_passwd");
    if (!st) return -1;
    st.text(1, login->username, sizeof login->username);
    st.text(2, login->passwd, sizeof login->passwd);
    return lookup(st, login, copy_private);
}

// Local time as 0 to 1439; 14:05 gives 845.
int minute_of_day() {
    time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    return tmv.tm_hour * 60 + tmv.tm_min;
}

// Keeps at most keep unused rows of table, dropping the oldest first.
void trim_unused(const char* table, int keep) {
    // The newest keep free rows are skipped and the older ones deleted: with keep 2 and free
    // rowids 3, 5, 8 and 9, rows 3 and 5 go. SQLite takes an offset only after a limit, hence
    // limit -1, which means no limit.
    std::string sql = std::string("delete from ") + table + " where rowid in (select rowid from " + table +
                      " where mqttfd = 0 order by rowid desc limit -1 offset ?1);";
    Stmt st(sql.c_str(), "trim_unused");
    if (!st) return;
    st.integer(1, keep);
    exec_done(st, "trim_unused");
}

}  // namespace

void gloable_username_passwd_init() {
    if (db_open_once(&passwdSql, plat_path("/DALI/udpPrivatePwd.db").c_str(), "data_db_init") != 0) return;
    const char* tables[] = {
        "create table if not exists tb_uname_pwd_time(mqttfd int, username text, passwd text, "
        "privatePwd text, sTime int);",
        "create table if not exists tb_ha_pwd_time(mqttfd int, username text, passwd text, "
        "privatePwd text, sTime int);",
    };
    for (const char* sql : tables) {
        int rc = sqlite3_exec(passwdSql, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) printf("[%s][%d]sqlite3_exec failed:%d\n", "data_db_init", __LINE__, rc);
    }
    // Connections of an earlier run are gone: their logins are let go now and age from here.
    {
        // The stamp gives a client of the earlier run the full 30 minutes to come back. Rows that
        // were already free keep their older stamp.
        Stmt rel("update tb_uname_pwd_time set mqttfd = 0, sTime = ?1 where mqttfd != 0;", "data_db_init");
        if (rel) {
            rel.integer(1, login_minute_now());
            exec_done(rel, "data_db_init");
        }
        // No minute is stamped here because the expiry does not look at this table; a cleared
        // mqttfd only makes the row count in trim_unused.
        Stmt ha("update tb_ha_pwd_time set mqttfd = 0 where mqttfd != 0;", "data_db_init");
        exec_done(ha, "data_db_init");
    }
    Stmt st("select count(*) from tb_uname_pwd_time;", "data_db_init");
    if (st && sqlite3_step(st.s) == SQLITE_ROW)
        LOG_DEBUG("nrow:%d", sqlite3_column_int(st.s, 0));
    else
        printf("[%s][%d] error : %s\n", "data_db_init", __LINE__, passwdSql ? sqlite3_errmsg(passwdSql) : "");
}

int insert_username_pwd_db(mqtt_user_passwd_t login) {
    Stmt st("insert into tb_uname_pwd_time(mqttfd, username, passwd, privatePwd, sTime) values(?1, ?2, ?3, ?4, ?5);",
            "insert_username_pwd_db");
    if (!st) return -1;
    st.integer(1, login.mqttFd);
    st.text(2, login.username, sizeof login.username);
    st.text(3, login.passwd, sizeof login.passwd);
    st.text(4, login.privatePwd, sizeof login.privatePwd);
    st.integer(5, login.sTime);
    int rc = exec_done(st, "insert_username_pwd_db") == 0 ? 0 : -1;
    // Trimmed only after a stored insert, as that is when the number of free rows can have grown.
    if (rc == 0) trim_unused("tb_uname_pwd_time", LOGIN_UNUSED_MAX);
    return rc;
}

int insert_ha_username_pwd_db(mqtt_user_passwd_t login) {
    Stmt st("insert into tb_ha_pwd_time(mqttfd, username, passwd, privatePwd, sTime) values(?1, ?2, ?3, ?4, 0);",
            "insert_ha_username_pwd_db");
    if (!st) return 0;
    st.integer(1, login.mqttFd);
    st.text(2, login.username, sizeof login.username);
    st.text(3, login.passwd, sizeof login.passwd);
    st.text(4, login.privatePwd, sizeof login.privatePwd);
    if (exec_done(st, "insert_ha_username_pwd_db") == 0) trim_unused("tb_ha_pwd_time", LOGIN_HA_MAX);
    return 0;
}

int update_username_pwd_db(mqtt_user_passwd_t login) {
    int rc = 0;
    for (const char* table : {"tb_uname_pwd_time", "tb_ha_pwd_time"}) {
        // The username alone selects, so rows with this name change in both tables whatever their
        // password. Having no such row is not an error.
        std::string sql = std::string("update ") + table + " set mqttfd = ?1, sTime = ?2 where username = ?3;";
        Stmt st(sql.c_str(), "update_username_pwd_db");
        if (!st) {
            rc = -1;
            continue;
        }
        st.integer(1, login.mqttFd);
        st.integer(2, login.sTime);
        st.text(3, login.username, sizeof login.username);
        rc = exec_done(st, "update_username_pwd_db");
    }
    return rc;
}

void delete_username_pwd_db(int fd, int time_value) {
    // Both values must match, so a row released in the meantime, whose mqttfd is 0, is not deleted
    // through its old descriptor.
    Stmt st("delete from tb_uname_pwd_time where mqttfd = ?1 and sTime = ?2;", "delete_username_pwd_db");
    if (!st) return;
    st.integer(1, fd);
    st.integer(2, time_value);
    exec_done(st, "delete_username_pwd_db");
}

void release_username_pwd_db(int fd, int minute) {
    // Takes only rows whose sTime is still 0. The caller should pass a minute from
    // login_minute_now: a free row stamped 0 is deleted by the next check.
    Stmt st("update tb_uname_pwd_time set mqttfd = 0, sTime = ?2 where mqttfd = ?1 and sTime = 0;",
            "release_username_pwd_db");
    if (!st) return;
    st.integer(1, fd);
    st.integer(2, minute);
    exec_done(st, "release_username_pwd_db");
}

int find_username_passwd(mqtt_user_passwd_t* login, uint8_t type) {
    if (!login) return -1;
    // A non-zero type searches by username and password and fills in privatePwd. Type 0 searches
    // by the privatePwd the caller has set.
    if (type) {
        if (by_name_and_password("tb_uname_pwd_time", login, true) == 0) return 0;
    } else {
        Stmt st("select privatePwd, sTime from tb_uname_pwd_time where privatePwd = ?1 limit 1;",
                "find_username_passwd");
        if (st) {
            st.text(1, login->privatePwd, sizeof login->privatePwd);
            if (lookup(st, login, false) == 0) return 0;
        }
    }
    // The second table is searched by username and password for both types.
    return by_name_and_password("tb_ha_pwd_time", login, type != 0);
}

// login is a copy, so the caller learns only whether the pair exists.
int get_ha_username_passwd(mqtt_user_passwd_t login) {
    Stmt st("select privatePwd, sTime from tb_ha_pwd_time where username = ?1 and passwd = ?2 limit 1;",
            "get_ha_username_passwd");
    if (!st) return -1;
    st.text(1, login.username, sizeof login.username);
    st.text(2, login.passwd, sizeof login.passwd);
    return lookup(st, &login, false);
}

void check_invalid_username_pwd_at(int now_minute) {
    {
        // A free row without a release minute has no age to compare, so it goes at once.
        Stmt st("delete from tb_uname_pwd_time where mqttfd = 0 and sTime = 0;", "check_invalid_username_pwd_route");
        exec_done(st, "check_invalid_username_pwd_route");
    }
    // Adding 1440 keeps the age positive across midnight: released at minute 1430 and checked at
    // minute 20, it is (20 - 1430 + 1440) % 1440 = 30, and the row goes.
    Stmt st("delete from tb_uname_pwd_time where mqttfd = 0 and ((?1 - sTime + 1440) % 1440) >= 30;",
            "delete_mqttFd_time");
    if (!st) return;
    st.integer(1, now_minute);
    exec_done(st, "delete_mqttFd_time");
}

void check_invalid_username_pwd_route() { check_invalid_username_pwd_at(minute_of_day()); }

int login_minute_now() {
    int m = minute_of_day();
    // Midnight is stored as 1440, since 0 in a free row means "no minute". The modulo in the
    // expiry counts both alike.
    return m == 0 ? 1440 : m;
}
