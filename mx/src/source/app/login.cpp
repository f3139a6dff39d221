// Client login store of the single-bus program.
#include "app/login.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/common.h"
#include "common/log.h"
#include "platform/db_savepoint.h"
#include "platform/text.h"
#include "platform/db.h"

// Keeps login rows in two SQLite tables with the same columns, one for clients and one for home
// automation, and ties each row to a broker connection id. gloable_username_passwd_init has to run
// first, because the other database functions share passwdSql and give up while it is null. A row
// is inserted with sTime 0, bound or unbound by an update that sets id and time together, and
// removed by connection id or by the expiry pass. That pass deletes from the client table alone.
sqlite3* passwdSql = nullptr;

namespace {

// Starts at 1 because mqttfd 0 means "not bound". The count begins again with each process, so a
// stored id from an earlier run could equal a new one; the init clears stored ids for that reason.
std::atomic<int64_t> g_next_connection{1};

// SQLite cannot bind a table name as a parameter, so the name is formatted into the SQL text. It
// comes from these two literals, while the login's values are bound.
const char* table_of(uint8_t ha) { return ha ? "tb_ha_pwd_time" : "tb_uname_pwd_time"; }

// sTime is written as a literal 0, whatever login->sTime holds, so a new row counts as never
// bound. The tables have no unique key: inserting the same username twice leaves two rows.
int insert_login(const mqtt_user_passwd_t* login, uint8_t ha) {
    if (!passwdSql || !login) return -1;
    char sql[160];
    snprintf(sql, sizeof sql, "insert into %s(mqttfd, username, passwd, privatePwd, sTime) values(?, ?, ?, ?, 0)",
             table_of(ha));
    sql_stmt st;
    // A failed prepare skips the binding and ends in the same error branch as a failed step.
    int rc = sqlite3_prepare_v2(passwdSql, sql, -1, &st.s, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(st.s, 1, login->mqttFd);
        sqlite3_bind_text(st.s, 2, login->username, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st.s, 3, login->passwd, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st.s, 4, login->privatePwd, -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(st.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(passwdSql);
    }
    if (rc != SQLITE_OK) {
        printf("sqlite3_exec failed:%d\n", rc);
        return -1;
    }
    return 0;
}

// Runs a prepared statement to its end; false (and the message printed) on an error.
bool run_statement(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    printf("sqlite3_exec failed:%d\n", rc);
    return false;
}

// Local time, not UTC: 14:05 gives 14 * 60 + 5 = 845.
int minute_of_day_now() {
    time_t now = time(nullptr);
    struct tm tmv{};
    localtime_r(&now, &tmv);
    return tmv.tm_hour * 60 + tmv.tm_min;
}

// Deletes the client logins with that connection and time (home-automation logins stay).
void delete_client_logins(int64_t fd, int time_value) {
    sql_stmt st;
    if (sqlite3_prepare_v2(passwdSql, "delete from tb_uname_pwd_time where mqttfd = ? and sTime = ?", -1, &st.s,
                           nullptr) != SQLITE_OK) {
        printf("Failed to prepare statement: %s\n", sqlite3_errmsg(passwdSql));
        return;
    }
    sqlite3_bind_int64(st.s, 1, fd);
    sqlite3_bind_int(st.s, 2, time_value);
    run_statement(st.s);
}

}  // namespace

void gloable_username_passwd_init() {
    if (db_open_once(&passwdSql, "/udpPrivatePwd.db", "gloable_username_passwd_init") != 0) {
        printf("sqlite3_open failed:%d\n", -1);
        return;
    }
    const char* tables[] = {
        "create table if not exists tb_uname_pwd_time(mqttfd int, username text, passwd text, privatePwd text, "
        "sTime int)",
        "create table if not exists tb_ha_pwd_time(mqttfd int, username text, passwd text, privatePwd text, "
        "sTime int)",
        // No connection survives a restart: a login still marked bound was cut off by it.
        "update tb_uname_pwd_time set mqttfd = 0 where mqttfd <> 0",
        "update tb_ha_pwd_time set mqttfd = 0 where mqttfd <> 0",
    };
    // The order matters, since the updates need the tables to exist. A failing statement is
    // printed and the loop goes on with the next.
    for (const char* sql : tables) {
        char* err = nullptr;
        int rc = sqlite3_exec(passwdSql, sql, nullptr, nullptr, &err);
        sqlite3_free(err);
        if (rc != SQLITE_OK) printf("sqlite3_exec failed:%d\n", rc);
    }
}

int64_t login_connection_id_next() { return g_next_connection.fetch_add(1); }

int insert_username_pwd_db(const mqtt_user_passwd_t* login) { return insert_login(login, 0); }

int insert_ha_username_pwd_db(const mqtt_user_passwd_t* login) { return insert_login(login, 1); }

// Sets connection and time on all rows with this username, in the home-automation table when flag
// is not 0. An update that matches no row also ends in SQLITE_DONE, so 0 does not prove that the
// username exists.
int update_username_pwd_db(const mqtt_user_passwd_t* login, uint8_t flag) {
    if (!passwdSql || !login) return -1;
    char sql[128];
    snprintf(sql, sizeof sql, "update %s set mqttfd = ?, sTime = ? where username = ?", table_of(flag));
    sql_stmt st;
    if (sqlite3_prepare_v2(passwdSql, sql, -1, &st.s, nullptr) != SQLITE_OK) {
        printf("Failed to prepare statement: %s\n", sqlite3_errmsg(passwdSql));
        return -1;
    }
    sqlite3_bind_int64(st.s, 1, login->mqttFd);
    sqlite3_bind_int(st.s, 2, login->sTime);
    sqlite3_bind_text(st.s, 3, login->username, -1, SQLITE_TRANSIENT);
    return run_statement(st.s) ? 0 : -1;
}

// The client row goes only if its sTime equals time_value as well; the home-automation row is
// matched by connection id alone.
void delete_username_pwd_db(int64_t fd, int time_value) {
    if (!passwdSql) return;
    db_savepoint sp(passwdSql);  // both logins of the connection go together
    delete_client_logins(fd, time_value);
    sql_stmt st;
    if (sqlite3_prepare_v2(passwdSql, "delete from tb_ha_pwd_time where mqttfd = ?", -1, &st.s, nullptr) !=
        SQLITE_OK) {
        printf("Failed to prepare statement: %s\n", sqlite3_errmsg(passwdSql));
        return;
    }
    sqlite3_bind_int64(st.s, 1, fd);
    run_statement(st.s);
    sp.commit();
}

// With type not 0 it searches by username and passwd and fills in privatePwd; with type 0 it
// searches by privatePwd. Both set sTime on a match. No match and a database error both return -1,
// but only the error is logged.
int find_username_passwd(mqtt_user_passwd_t* login, uint8_t type) {
    if (!passwdSql || !login) return -1;
    const char* sql = type ? "select privatePwd, sTime from tb_uname_pwd_time where username = ? and passwd = ?"
                           : "select privatePwd, sTime from tb_uname_pwd_time where privatePwd = ?";
    sql_stmt st;
    if (sqlite3_prepare_v2(passwdSql, sql, -1, &st.s, nullptr) != SQLITE_OK) {
        printf("Failed to prepare statement: %s\n", sqlite3_errmsg(passwdSql));
        return -1;
    }
    if (type) {
        sqlite3_bind_text(st.s, 1, login->username, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st.s, 2, login->passwd, -1, SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_text(st.s, 1, login->privatePwd, -1, SQLITE_TRANSIENT);
    }
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) {
        if (type) {
            // The column text belongs to the statement and is valid only until that is stepped,
            // reset or finalized, hence the copy. An SQL NULL becomes an empty string.
            const unsigned char* p = sqlite3_column_text(st.s, 0);
            safe_str_copy(login->privatePwd, sizeof login->privatePwd, p ? reinterpret_cast<const char*>(p) : "");
        }
        login->sTime = sqlite3_column_int(st.s, 1);
        LOG_INFO("sTime:%d", login->sTime);
        return 0;
    }
    if (rc != SQLITE_DONE) LOG_INFO("Execution failed: %s\n", sqlite3_errmsg(passwdSql));
    return -1;
}

// Only tests for existence: login is left unchanged, and -1 means either no match or a database
// error.
int get_ha_username_passwd(const mqtt_user_passwd_t* login) {
    if (!passwdSql || !login) return -1;
    sql_stmt st;
    if (sqlite3_prepare_v2(passwdSql, "select 1 from tb_ha_pwd_time where username = ? and passwd = ?", -1,
                           &st.s, nullptr) != SQLITE_OK) {
        printf("Failed to prepare statement: %s\n", sqlite3_errmsg(passwdSql));
        return -1;
    }
    sqlite3_bind_text(st.s, 1, login->username, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.s, 2, login->passwd, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) return 0;
    if (rc != SQLITE_DONE) LOG_INFO("Execution failed: %s\n", sqlite3_errmsg(passwdSql));
    return -1;
}

void check_invalid_username_pwd_route() { check_invalid_username_pwd_at(minute_of_day_now()); }

void check_invalid_username_pwd_at(int minute_of_day) {
    if (!passwdSql) return;
    // Client logins never bound go. Home-automation logins are registered by their system and
    // leave only with their connection (delete_username_pwd_db), not while the system is away.
    delete_client_logins(0, 0);
    sql_stmt st;
    // Picks one unbound row that was bound before; a row still tied to a connection is never a
    // candidate here.
    if (sqlite3_prepare_v2(passwdSql, "select sTime from tb_uname_pwd_time where sTime > 0 and mqttfd = 0 limit 1",
                           -1, &st.s, nullptr) != SQLITE_OK) {
        printf("Failed to prepare statement: %s\n", sqlite3_errmsg(passwdSql));
        return;
    }
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) {
        int stime = sqlite3_column_int(st.s, 0);
        // Ends the read before the delete changes the same table; stime has already been copied
        // out.
        sqlite3_reset(st.s);
        // With stime 600, the login stays at minute 629 (difference 29) and goes at 630. The
        // delete takes all unbound client rows sharing that stime, not just the row read.
        if (std::abs(minute_of_day - stime) > 29) delete_client_logins(0, stime);
    } else if (rc != SQLITE_DONE) {
        LOG_INFO("Execution failed: %s\n", sqlite3_errmsg(passwdSql));
    }
}
