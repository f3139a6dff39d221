// Gateway identity and settings database of the single-bus program.
#include "board/board.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/common.h"
#include "common/log.h"
#include "common/timer.h"
#include "platform/command.h"
#include "platform/db_savepoint.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/db.h"

// Keeps the gateway's settings and identity in one SQLite file and mirrors them in
// board_common_infor, which the rest of the program reads. gateway_db_init opens the shared handle
// gwSql, creates the tables, then loads the two switches and the project rows before it acts on
// the network mode found there. The later writers work through the same handle and do nothing
// useful until it is open, reporting 0 or -1 where they return a value. Serial number and type
// live in a separate table, which can also be stamped into another database file through a
// connection of its own.
board_common_t board_common_infor{};
sqlite3* gwSql = nullptr;

namespace {

constexpr const char* kGatewayDb = "/gateway.db";
constexpr const char* kDefaultType = "ZEL";

// The message text SQLite allocates is freed unread, and only the result code goes back. Freeing
// is harmless on success, when the pointer stays null.
int exec_sql(sqlite3* db, const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    sqlite3_free(err);
    return rc;
}

// Value of column col of row id 1, or -1 when there is none; -2 when the query fails to prepare.
int read_switch_row(const char* sql) {
    sql_stmt st;
    if (sqlite3_prepare_v2(gwSql, sql, -1, &st.s, nullptr) != SQLITE_OK) return -2;
    if (sqlite3_step(st.s) != SQLITE_ROW) return -1;
    return sqlite3_column_int(st.s, 0);
}

// Returns 1 when the row is stored, otherwise 0 with the cause in code: negative when the prepare
// failed, positive when the step did. SQLITE_ERROR (1) thus arrives as -1 from the prepare and as
// 1 from the step. Without a database it returns 0 and leaves code untouched, so callers test
// gwSql before they log.
int write_switch_row(const char* sql, uint8_t enable, int* code) {
    if (!gwSql) return 0;
    sql_stmt st;
    int rc = sqlite3_prepare_v2(gwSql, sql, -1, &st.s, nullptr);
    if (rc != SQLITE_OK) {
        *code = -rc;
        return 0;
    }
    // Stores 0 or 1 whatever non-zero value came in: 7 is written as 1.
    sqlite3_bind_int(st.s, 1, enable != 0);
    rc = sqlite3_step(st.s);
    if (rc != SQLITE_DONE) {
        *code = rc;
        return 0;
    }
    return 1;
}

// A NULL column reads as an empty string, so callers can compare and copy without a null test. The
// pointer belongs to the statement and holds only until its next step or its end, so copy the text
// before then.
const char* column_text(sqlite3_stmt* st, int col) {
    const unsigned char* t = sqlite3_column_text(st, col);
    return t ? reinterpret_cast<const char*>(t) : "";
}

void load_poll_switch() {
    if (exec_sql(gwSql,
                 "create table if not exists tb_gateway_config(id integer primary key, pollEnable int not null)") !=
        SQLITE_OK) {
        LOG_INFO("create tb_gateway_config failed:%d", sqlite3_errcode(gwSql));
        return;
    }
    int v = read_switch_row("select pollEnable from tb_gateway_config where id = 1");
    if (v >= 0) {
        set_gateway_poll_enable(v != 0);
        LOG_INFO("load gateway device poll:%d", v != 0);
        return;
    }
    if (v == -2) LOG_INFO("load gateway poll config failed:%s", sqlite3_errmsg(gwSql));
    // Reached when no value was read: polling defaults to on, and the row is written so that the
    // next start finds it. The switch in memory stays on even if that write fails.
    set_gateway_poll_enable(1);
    if (gateway_poll_enable_write(1) != 1) LOG_INFO("write default gateway poll config failed");
}

void load_energy_switch() {
    if (exec_sql(gwSql,
                 "create table if not exists tb_gateway_energy_config(id integer primary key, enable integer not "
                 "null)") != SQLITE_OK) {
        FLOG(HISTORY_TYPE_DEVICE, "[ENERGY_GATHER][DB_ERROR] stage:create code:%d", sqlite3_errcode(gwSql));
        return;
    }
    int v = read_switch_row("select enable from tb_gateway_energy_config where id = 1");
    if (v >= 0) {
        set_gateway_energy_gather_enable(v != 0);
        return;
    }
    // Unlike the poll switch, a failed query leaves both the switch in memory and the stored row
    // alone; the default of 1 is applied and written only when no row was read.
    if (v == -2) {
        FLOG(HISTORY_TYPE_DEVICE, "[ENERGY_GATHER][DB_ERROR] stage:load code:%d", sqlite3_errcode(gwSql));
        return;
    }
    set_gateway_energy_gather_enable(1);
    gateway_energy_gather_enable_write(1);
}

// Each row id has a fixed meaning, and the infor and inforValue columns change theirs with it: row
// 2 holds floor id and floor name, row 4 the address mode and the default gateway. Rows with other
// ids are counted and skipped. The table has no unique key, so if an id occurs twice the row read
// last wins.
void load_project_rows() {
    sql_stmt st;
    if (sqlite3_prepare_v2(gwSql, "select id, infor, inforValue from projectTable", -1, &st.s, nullptr) !=
        SQLITE_OK) {
        LOG_INFO("error : %s\n", sqlite3_errmsg(gwSql));
        return;
    }
    // Defaults go in before the rows are read, so that row 3 or row 4 can overwrite them. After a
    // failed query they are not set at all, which is why the stamping functions fall back to
    // kDefaultType themselves.
    safe_str_copy(board_common_infor.gatewayType, sizeof board_common_infor.gatewayType, kDefaultType);
    safe_str_copy(board_common_infor.dhcpType, sizeof board_common_infor.dhcpType, "dhcp");
    int nrow = 0;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        ++nrow;
        int id = sqlite3_column_int(st.s, 0);
        const char* infor = column_text(st.s, 1);
        const char* value = column_text(st.s, 2);
        LOG_INFO("id:%d", id);
        auto& b = board_common_infor;
        switch (id) {
            case 1:
                safe_str_copy(b.projUuid, sizeof b.projUuid, infor);
                LOG_INFO("projUuid:%s\n", b.projUuid);
                break;
            case 2:
                safe_str_copy(b.floorId, sizeof b.floorId, infor);
                safe_str_copy(b.floorName, sizeof b.floorName, value);
                LOG_INFO("floorId:%s", b.floorId);
                LOG_INFO("floorName:%s\n", b.floorName);
                break;
            case 3:
                safe_str_copy(b.gatewayType, sizeof b.gatewayType, infor);
                LOG_INFO("gatewayType:%s\n", b.gatewayType);
                break;
            case 4:
                safe_str_copy(b.dhcpType, sizeof b.dhcpType, infor);
                safe_str_copy(b.defaultGwAddr, sizeof b.defaultGwAddr, value);
                break;
            case 5:
                safe_str_copy(b.gwName, sizeof b.gwName, infor);
                LOG_INFO("gwName:%s\n", b.gwName);
                break;
            default:
                break;
        }
    }
    if (rc != SQLITE_DONE) LOG_INFO("error : %s\n", sqlite3_errmsg(gwSql));
    LOG_INFO("[%s]  nrow:%d", "gateway_db_init", nrow);
}

// Needs dhcpType and defaultGwAddr from row 4, so it must run after load_project_rows. Any mode
// other than "static" leaves routes and resolver untouched. The resolver file is copied even when
// the address is refused and no route is added.
void apply_static_mode() {
    const auto& b = board_common_infor;
    if (std::strcmp(b.dhcpType, "static") != 0) return;
    LOG_INFO("default gw:%s\n", b.defaultGwAddr);
    // Only a checked dotted address reaches the command, as one argument.
    if (is_valid_ipv4_string(b.defaultGwAddr))
        plat_run({"route", "add", "default", "gw", b.defaultGwAddr});
    copy_file(plat_path("/resolv.conf"), plat_path("/etc/resolv.conf"));
}

// Deletes and inserts because id is a plain int without a key: "insert or replace" would find no
// conflict and add a second row 0. Deleting when no row exists also ends in SQLITE_DONE, so the
// first write takes the same path. The early returns leave the savepoint uncommitted.
int write_gateway_row(sqlite3* db, const char* sn, const char* type) {
    db_savepoint sp(db);  // the old row goes only with the new one written
    sql_stmt del;
    int rc = sqlite3_prepare_v2(db, "delete from tb_gw_infor where id = 0", -1, &del.s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(del.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
    if (rc != SQLITE_OK) {
        LOG_INFO("delete tb_gw_infor failed:%d", rc);
        return -1;
    }
    sql_stmt ins;
    rc = sqlite3_prepare_v2(db, "insert into tb_gw_infor(id, gwSn, gatewayType) values(0, ?, ?)", -1, &ins.s,
                            nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(ins.s, 1, sn, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins.s, 2, type, -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(ins.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
    }
    if (rc != SQLITE_OK) {
        LOG_INFO("insert tb_gw_infor failed:%d", rc);
        return -1;
    }
    return sp.commit() == SQLITE_OK ? 0 : -1;
}

bool gateway_type_valid(const char* type) {
    if (!type) return false;
    // The count stops one past the limit, so a text that is too long yields GATEWAY_TYPE_MAX + 1
    // and is refused without being read to its end. An empty text yields 0 and is refused too.
    size_t n = strnlen(type, GATEWAY_TYPE_MAX + 1);
    return n >= 1 && n <= GATEWAY_TYPE_MAX;
}

}  // namespace

void gateway_db_init() {
    if (db_open_once(&gwSql, kGatewayDb, "gateway_db_init") != 0) {
        LOG_INFO("sqlite3_open %s failed:%d", kGatewayDb, -1);
        FLOG(HISTORY_TYPE_INFO, "sqlite3_open %s failed:%d", kGatewayDb, -1);
        return;
    }
    const char* tables[] = {
        "create table if not exists projectTable(id int, infor text, inforValue text)",
        "create table if not exists areatable(areaId text, name text)",
        "create table if not exists tb_network(id int, number int)",
    };
    // A table that cannot be created is logged and start-up goes on; the loaders below report
    // their own failures.
    for (const char* sql : tables) {
        int rc = exec_sql(gwSql, sql);
        if (rc != SQLITE_OK) LOG_INFO("sqlite3_exec failed:%d", rc);
    }
    load_poll_switch();
    load_energy_switch();
    load_project_rows();
    apply_static_mode();
    LOG_INFO("dhcpType:%s\n", board_common_infor.dhcpType);
    LOG_INFO("gateway db init success!");
}

// Removes every row with this id, duplicates included. A failure is only logged, since nothing is
// returned; add_project_infor learns of it through its db_write_check.
void delete_project_infor(int index) {
    if (!gwSql) return;
    sql_stmt st;
    int rc = sqlite3_prepare_v2(gwSql, "delete from projectTable where id = ?", -1, &st.s, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int(st.s, 1, index);
        rc = sqlite3_step(st.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(gwSql);
    }
    if (rc != SQLITE_OK) LOG_INFO("sqlite3_exec failed:%d\n", rc);
}

// Changes the stored row only: board_common_infor keeps its old value until the rows are loaded
// again. Null texts are stored as empty ones, so (3, "ZEL", null) becomes the row 3, "ZEL", "".
// Returns 0 once committed, otherwise -1.
int add_project_infor(int index, const char* infor, const char* inforValue) {
    if (!gwSql) return -1;
    // Replace the row in one transaction so that a failure never leaves it missing.
    db_write_check check;
    db_savepoint sp(gwSql);
    delete_project_infor(index);
    sql_stmt st;
    // After a failed delete SQLite may have ended the transaction: an insert now would stand alone.
    int rc = !check.ok() ? SQLITE_ABORT : sqlite3_prepare_v2(gwSql, "insert into projectTable(id, infor, inforValue) values(?, ?, ?)", -1,
                                &st.s, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int(st.s, 1, index);
        sqlite3_bind_text(st.s, 2, infor ? infor : "", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st.s, 3, inforValue ? inforValue : "", -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(st.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(gwSql);
    }
    if (rc != SQLITE_OK || !check.ok()) {
        LOG_INFO("sqlite3_exec failed:%d\n", rc);
        sp.fail();
    }
    return sp.commit() == SQLITE_OK ? 0 : -1;
}

// Returns 1 when stored and 0 when not. It does not change the switch in memory; load_poll_switch
// sets that separately. The table's id is its primary key, so "insert or replace" keeps a single
// row 1.
int gateway_poll_enable_write(uint8_t enable) {
    int code = 0;
    int ok = write_switch_row("insert or replace into tb_gateway_config(id, pollEnable) values(1, ?)", enable, &code);
    if (!ok && gwSql) {
        if (code < 0)
            LOG_INFO("prepare gateway poll config failed:%s", sqlite3_errmsg(gwSql));
        else
            LOG_INFO("write gateway poll config failed:%s", sqlite3_errmsg(gwSql));
    }
    return ok;
}

int gateway_energy_gather_enable_write(uint8_t enable) {
    int code = 0;
    int ok = write_switch_row("insert or replace into tb_gateway_energy_config(id, enable) values(1, ?)", enable,
                              &code);
    if (!ok && gwSql) {
        if (code < 0)
            FLOG(HISTORY_TYPE_DEVICE, "[ENERGY_GATHER][DB_ERROR] stage:prepare code:%d", -code);
        else
            FLOG(HISTORY_TYPE_DEVICE, "[ENERGY_GATHER][DB_ERROR] stage:write code:%d", code);
    }
    return ok;
}

int get_gw_sw_version() {
    safe_str_copy(board_common_infor.cpu_s_ver, sizeof board_common_infor.cpu_s_ver, MX_CPU_SW_VERSION);
    safe_str_copy(board_common_infor.mcu_s_ver, sizeof board_common_infor.mcu_s_ver, MX_MCU_SW_VERSION);
    return 0;
}

int gateway_sn_valid(const char* sn) {
    if (!sn) return 0;
    size_t n = strnlen(sn, GATEWAY_SN_MAX + 1);
    return n >= 1 && n <= GATEWAY_SN_MAX ? 1 : 0;
}

// Brings the table to its three-column form and can be called repeatedly. A table that lacks
// gatewayType gains the column by "alter table", which keeps its rows and leaves NULL in the new
// column.
int create_gateway_infor_table_by_db(sqlite3* db) {
    if (!db) return -1;
    int rc = exec_sql(db, "create table if not exists tb_gw_infor(id int, gwSn text, gatewayType text)");
    if (rc != SQLITE_OK) {
        LOG_INFO("create tb_gw_infor failed:%d", rc);
        return -1;
    }
    bool has_type = false;
    {
        sql_stmt st;
        if (sqlite3_prepare_v2(db, "pragma table_info(tb_gw_infor)", -1, &st.s, nullptr) != SQLITE_OK) {
            LOG_INFO("create tb_gw_infor failed:%d", sqlite3_errcode(db));
            return -1;
        }
        while (sqlite3_step(st.s) == SQLITE_ROW)
            if (std::strcmp(column_text(st.s, 1), "gatewayType") == 0) has_type = true;
    }
    if (!has_type) {
        rc = exec_sql(db, "alter table tb_gw_infor add column gatewayType text");
        if (rc != SQLITE_OK) {
            LOG_INFO("alter tb_gw_infor failed:%d", rc);
            return -1;
        }
    }
    return 0;
}

// Checks both texts before touching the database, so an empty or overlong serial number or type
// returns -1 with the existing row intact.
int write_gateway_infor_to_db(sqlite3* db, const char* sn, const char* gatewayType) {
    if (!db || !gateway_sn_valid(sn) || !gateway_type_valid(gatewayType)) return -1;
    if (create_gateway_infor_table_by_db(db) != 0) return -1;
    return write_gateway_row(db, sn, gatewayType);
}

int stamp_gateway_infor(const char* host_path) {
    const char* type = board_common_infor.gatewayType[0] ? board_common_infor.gatewayType : kDefaultType;
    sqlite3* db = nullptr;
    int rc = sqlite3_open(host_path, &db);
    if (rc != SQLITE_OK) {
        LOG_INFO("sqlite3_open %s failed:%d", host_path, rc);
        // SQLite usually hands back a handle even when opening fails, and it must be closed;
        // closing null does nothing.
        sqlite3_close(db);
        return -1;
    }
    // Another connection, gwSql among them, may hold a lock on the same file, so a blocked
    // statement retries for up to 2000 ms before it fails as busy.
    sqlite3_busy_timeout(db, 2000);
    int result = write_gateway_infor_to_db(db, board_common_infor.boardSn, type);
    if (result != 0) LOG_INFO("write gateway infor to file db failed:%s", sqlite3_errmsg(db));
    sqlite3_close(db);
    return result != 0 ? -1 : 0;
}

int sync_gateway_infor_to_db() {
    const char* type = board_common_infor.gatewayType[0] ? board_common_infor.gatewayType : kDefaultType;
    const char* sn = board_common_infor.boardSn;
    if (stamp_gateway_infor(plat_path(kGatewayDb).c_str()) != 0) return -1;
    // The file was already stamped through its own connection, so a failure on the open handle is
    // logged and the result stays 0.
    if (gwSql && write_gateway_infor_to_db(gwSql, sn, type) != 0)
        LOG_INFO("write gateway infor to current db handle failed");
    LOG_INFO("sync gateway infor sn:%s,type:%s", sn, type);
    return 0;
}

// Returns -1 only when the database is not open, its table cannot be prepared or the query fails.
// A missing row or an unusable serial number returns 0 and leaves boardSn as it was, so 0 does not
// prove that a number was loaded.
int load_gateway_sn_from_db() {
    if (!gwSql || create_gateway_infor_table_by_db(gwSql) != 0) return -1;
    sql_stmt st;
    if (sqlite3_prepare_v2(gwSql, "select gwSn from tb_gw_infor where id = 0", -1, &st.s, nullptr) != SQLITE_OK) {
        LOG_INFO("select tb_gw_infor failed:%s", sqlite3_errmsg(gwSql));
        return -1;
    }
    if (sqlite3_step(st.s) != SQLITE_ROW) return 0;
    const char* sn = column_text(st.s, 0);
    if (!gateway_sn_valid(sn)) return 0;
    safe_str_copy(board_common_infor.boardSn, sizeof board_common_infor.boardSn, sn);
    LOG_INFO("load gateway sn:%s", board_common_infor.boardSn);
    return 0;
}
