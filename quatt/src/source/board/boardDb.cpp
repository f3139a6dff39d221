// The gateway database /DALI/gateway.db: settings rows, the stored serial number and gateway
// type, the address retry counter, and the file helpers of the board module.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "board/board.h"
#include "board/boardDb.h"
#include "common/common.h"
#include "common/log.h"
#include "platform/db_savepoint.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/db.h"

// One long-lived connection, gwSql, serves the settings rows, and gateway_db_open_and_load must
// run before the functions that use it: it opens the file, prepares the tables and copies the
// project rows into board_common_infor. Writing a project row changes the database alone; the
// record sees it at the next load. The serial number and gateway type go from the record through
// write_gw_infor, either into a file opened just for that or also through gwSql. The file helpers
// at the end map their paths through plat_path and report 0 or -1 rather than throwing file-system
// errors.
sqlite3* gwSql = nullptr;

namespace {

const char* const kGatewayDb = "/DALI/gateway.db";

// Closes the connection on every return path. SQLite can hand out a handle even when opening
// fails, and closing a null one does nothing.
struct Db {
    sqlite3* db = nullptr;
    ~Db() { sqlite3_close(db); }
};

// N is deduced from the destination field, so a bare pointer does not compile here; null is stored
// as empty text.
template <size_t N>
void set_text(char (&dst)[N], const char* src) {
    safe_str_copy(dst, N, src ? src : "");
}

// Turns SQL NULL into empty text. The pointer belongs to the statement and is valid only until its
// next step or finalisation, so callers copy the text first.
const char* column_text(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// Address values: leading blanks and tabs skipped, then the run of digits and dots, at most 16.
std::string address_value(const char* text) {
    std::string out;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    while (out.size() < 16 && ((*p >= '0' && *p <= '9') || *p == '.')) out += *p++;
    return out;
}

// Runs one statement without values; logs failures the way every database module does.
int exec_logged(sqlite3* db, const char* sql, const char* op, int line) {
    // A null handle is reported as misuse instead of being passed to SQLite. Any failure comes
    // back as -1; the SQLite code appears only in the printed line.
    if (!db) {
        std::printf("[%s][%d]sqlite3_exec failed:%d\n", op, line, SQLITE_MISUSE);
        return -1;
    }
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        std::printf("[%s][%d]sqlite3_exec failed:%d\n", op, line, rc);
        return -1;
    }
    return 0;
}

bool has_column(sqlite3* db, const char* table, const char* column) {
    std::string sql = std::string("pragma table_info(") + table + ")";
    sql_stmt st(db, sql.c_str());
    if (!st) return false;
    while (sqlite3_step(st.s) == SQLITE_ROW)
        if (std::strcmp(column_text(st.s, 1), column) == 0) return true;
    return false;
}

// Creates tb_gw_infor or adds the gatewayType column an older file lacks.
int prepare_gw_infor_table(sqlite3* db, bool verbose) {
    int rc = sqlite3_exec(db, "create table if not exists tb_gw_infor(id int, gwSn text, gatewayType text)", nullptr,
                          nullptr, nullptr);
    if (rc != SQLITE_OK) {
        if (verbose) LOG_DEBUG("create tb_gw_infor failed:%d", rc);
        return -1;
    }
    // "create if not exists" leaves an older two-column table untouched, so the missing column has
    // to be added separately.
    if (!has_column(db, "tb_gw_infor", "gatewayType")) {
        rc = sqlite3_exec(db, "alter table tb_gw_infor add column gatewayType text", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            if (verbose) LOG_DEBUG("alter tb_gw_infor failed:%d", rc);
            return -1;
        }
    }
    return 0;
}

// Replaces row 0 of tb_gw_infor in one transaction, so a failed insert keeps the old row.
int write_gw_infor(sqlite3* db, const char* sn, const char* type) {
    if (prepare_gw_infor_table(db, true) != 0) return -1;
    // A savepoint, unlike "begin", also works when a transaction is already open on this
    // connection.
    if (sqlite3_exec(db, "savepoint gw_infor", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
    int rc = SQLITE_OK;
    {
        // The inner scopes finalise each statement before the savepoint is rolled back or
        // released. From here rc means success only as SQLITE_DONE, which a delete that matches no
        // row also returns.
        sql_stmt del(db, "delete from tb_gw_infor where id = 0");
        rc = del ? sqlite3_step(del.s) : sqlite3_errcode(db);
        if (rc != SQLITE_DONE) LOG_DEBUG("delete tb_gw_infor failed:%d", rc);
    }
    if (rc == SQLITE_DONE) {
        sql_stmt ins(db, "insert into tb_gw_infor(id, gwSn, gatewayType) values(0, ?, ?)");
        if (ins) {
            // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffers need not
            // outlive the call.
            sqlite3_bind_text(ins.s, 1, sn, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins.s, 2, type, -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(ins.s);
        } else {
            rc = sqlite3_errcode(db);
        }
        if (rc != SQLITE_DONE) LOG_DEBUG("insert tb_gw_infor failed:%d", rc);
    }
    if (rc != SQLITE_DONE) {
        // "rollback to" undoes the changes but keeps the savepoint open, so the release must
        // follow or the transaction would stay open.
        sqlite3_exec(db, "rollback to gw_infor; release gw_infor", nullptr, nullptr, nullptr);
        return -1;
    }
    // When this savepoint is the outermost, its release is the actual commit and can still fail,
    // so its result decides the return value.
    return sqlite3_exec(db, "release gw_infor", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : -1;
}

void load_project_rows() {
    sql_stmt st(gwSql, "select id, infor, inforValue from projectTable");
    if (!st) {
        LOG_DEBUG("error : %s\n", sqlite3_errmsg(gwSql));
        return;
    }
    board_common_t& b = board_common_infor;
    // Rows arrive in no set order, and the table does not forbid duplicate ids; with duplicates,
    // the one read last stays in the record.
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        int id = sqlite3_column_int(st.s, 0);
        const char* infor = column_text(st.s, 1);
        const char* value = column_text(st.s, 2);
        // The id decides which of the two texts carries the setting. Rows 5 and 6 hold just a
        // label in infor and their address in inforValue, while rows 2 and 4 use both. Ids without
        // a case are ignored.
        switch (id) {
            case 1:
                set_text(b.projUuid, infor);
                LOG_DEBUG("projUuid:%s\n", b.projUuid);
                break;
            case 2:
                set_text(b.floorId, infor);
                set_text(b.floorName, value);
                LOG_DEBUG("floorId:%s", b.floorId);
                LOG_DEBUG("floorName:%s\n", b.floorName);
                break;
            case 4:
                set_text(b.dhcpType, infor);  // at most 7 characters by its size
                set_text(b.ipAddr, address_value(value).c_str());
                LOG_DEBUG("dhcpType:%s,ipAddr:%s", b.dhcpType, b.ipAddr);
                break;
            case 5:
                set_text(b.netmask, address_value(value).c_str());
                LOG_DEBUG("netmask:%s", b.netmask);
                break;
            case 6:
                set_text(b.defaultGwAddr, address_value(value).c_str());
                LOG_DEBUG("defaultGwAddr:%s", b.defaultGwAddr);
                break;
            case 7:
                set_text(b.gwName, infor);
                LOG_DEBUG("gwName:%s\n", b.gwName);
                break;
            default:
                break;
        }
    }
}

// The statement must have exactly one placeholder, for the id. All rows with that id go, and
// finding none still counts as success.
int delete_row(const char* sql, int id) {
    sql_stmt st(gwSql, sql);
    int rc = st ? SQLITE_OK : sqlite3_errcode(gwSql);
    if (st) {
        sqlite3_bind_int(st.s, 1, id);
        rc = sqlite3_step(st.s);
    }
    if (rc != SQLITE_DONE) {
        std::printf("sqlite3_exec failed:%d\n", rc);
        return -1;
    }
    return 0;
}

}  // namespace

int gateway_db_open_and_load() {
    std::string path = plat_path(kGatewayDb);
    if (db_open_once(&gwSql, path.c_str(), "gateway_db_init") != 0) return -1;
    static const char* const kCreate[] = {
        "create table if not exists projectTable(id int, infor text, inforValue text)",
        "create table if not exists areatable(areaId text, name text)",
        "create table if not exists tb_ipCount(id int, ipNumber int)",
    };
    // A failed create is only logged, and loading is still attempted: the tables may exist from an
    // earlier start.
    for (const char* sql : kCreate) exec_logged(gwSql, sql, "gateway_db_init", __LINE__);
    prepare_gw_infor_table(gwSql, true);
    load_project_rows();
    return 0;
}

int clear_gateway_ip_retry_count() {
    const char* del = "delete from tb_ipCount where id = 0";
    const char* ins = "insert into tb_ipCount(id, ipNumber) values(0, 0)";
    // Groups the delete and the insert, so row 0 is replaced as one change. The table has no
    // unique key, which is why an insert alone would add a second row.
    db_savepoint sp(gwSql);
    LOG_DEBUG("cmd:%s", del);
    // exec_logged returns 0 or -1, not an SQLite code; the comparison works because SQLITE_OK is
    // 0.
    if (exec_logged(gwSql, del, "clear_gateway_ip_retry_count", __LINE__) != SQLITE_OK) sp.fail();
    LOG_DEBUG("cmd:%s", ins);
    if (exec_logged(gwSql, ins, "clear_gateway_ip_retry_count", __LINE__) != SQLITE_OK) sp.fail();
    sp.commit();
    // Returned whatever happened, so a failure shows only in the printed output.
    return 0;
}

int add_project_infor(int index, const char* infor, const char* inforValue) {
    if (!infor) infor = "";
    if (!inforValue) inforValue = "";
    // The id column has no unique constraint an upsert could rely on, so a lookup decides between
    // update and insert. If the lookup cannot be prepared, the row is treated as new.
    bool exists = false;
    {
        sql_stmt look(gwSql, "select id from projectTable where id = ?");
        if (!look) {
            std::printf("Failed to prepare statement: %s\n", gwSql ? sqlite3_errmsg(gwSql) : "null");
        } else {
            sqlite3_bind_int(look.s, 1, index);
            exists = sqlite3_step(look.s) == SQLITE_ROW;
        }
    }
    // The numbered parameters keep the same meaning in both statements, so a single set of binds
    // below serves either one.
    const char* sql = exists ? "update projectTable set infor = ?1, inforValue = ?2 where id = ?3"
                             : "insert into projectTable(infor, inforValue, id) values(?1, ?2, ?3)";
    LOG_DEBUG("cmd:%s", sql);
    sql_stmt st(gwSql, sql);
    // The error code is read only from an existing handle; a null gwSql is reported as misuse.
    int rc = st ? SQLITE_OK : (gwSql ? sqlite3_errcode(gwSql) : SQLITE_MISUSE);
    if (st) {
        sqlite3_bind_text(st.s, 1, infor, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st.s, 2, inforValue, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st.s, 3, index);
        rc = sqlite3_step(st.s);
    }
    if (rc != SQLITE_DONE) {
        std::printf("sqlite3_exec failed:%d\n", rc);
        return -1;
    }
    return 0;
}

void delete_project_infor(int index) { delete_row("delete from projectTable where id = ?", index); }

int load_gateway_sn_from_db() {
    sql_stmt st(gwSql, "select gwSn from tb_gw_infor where id = 0");
    if (!st) {
        LOG_DEBUG("select tb_gw_infor failed:%s", gwSql ? sqlite3_errmsg(gwSql) : "null");
        return -1;
    }
    if (sqlite3_step(st.s) != SQLITE_ROW) return -1;
    const char* sn = column_text(st.s, 0);
    size_t len = std::strlen(sn);
    // 32 is what boardSn holds besides its terminator. A missing, empty or longer number leaves
    // the field alone, so the serial number derived from the MAC remains.
    if (len < 1 || len > 32) return -1;
    set_text(board_common_infor.boardSn, sn);
    LOG_DEBUG("load gateway sn:%s", board_common_infor.boardSn);
    return 0;
}

namespace {
// A type text in the record has priority; otherwise the bus count picks a default, and any count
// but FOUR_BUS gets the second one. The pointer leads into the record or to a literal, so it must
// not be freed.
const char* own_gateway_type() {
    const board_common_t& b = board_common_infor;
    return b.gatewayType[0] ? b.gatewayType : (b.boardBusType == FOUR_BUS ? "ZEDUVI4VO" : "DEDIRE");
}
}  // namespace

int stamp_gateway_infor(const char* host_path) {
    const board_common_t& b = board_common_infor;
    const char* type = own_gateway_type();
    // Bounded by the field size, so the scan ends even without a terminator. Lengths outside 1 to
    // 32 for the serial number and 1 to 15 for the type are refused before the file is opened.
    size_t sn_len = strnlen(b.boardSn, sizeof b.boardSn);
    size_t type_len = strnlen(type, 16);
    if (sn_len < 1 || sn_len > 32 || type_len < 1 || type_len > 15) return -1;
    Db file;
    // The path is used as given, without plat_path, so callers map it first. SQLite creates the
    // file if it does not exist.
    int rc = sqlite3_open(host_path, &file.db);
    if (rc != SQLITE_OK) {
        LOG_DEBUG("sqlite3_open %s failed:%d", host_path, rc);
        return -1;
    }
    if (write_gw_infor(file.db, b.boardSn, type) != 0) {
        LOG_DEBUG("write gateway infor to file db failed:%s", sqlite3_errmsg(file.db));
        return -1;
    }
    return 0;
}

int sync_gateway_infor_to_db() {
    const board_common_t& b = board_common_infor;
    const char* type = own_gateway_type();
    // Goes first because it also checks the lengths, so the write through gwSql is reached only
    // with acceptable values. Without an open gwSql, this write alone is enough.
    if (stamp_gateway_infor(plat_path(kGatewayDb).c_str()) != 0) return -1;
    if (gwSql && write_gw_infor(gwSql, b.boardSn, type) != 0) {
        LOG_DEBUG("write gateway infor to current db handle failed");
        return -1;
    }
    LOG_DEBUG("sync gateway infor sn:%s,type:%s", b.boardSn, type);
    return 0;
}

int gateway_db_factory_rows() {
    int result = 0;
    // The factory rows replace the settings as one change.
    db_savepoint sp(gwSql);
    // Only these ids are cleared; the floor row (2) and the gateway name (7) survive. A failed
    // delete marks the result but does not stop the remaining steps.
    for (int id : {1, 4, 5, 6})
        if (delete_row("delete from projectTable where id = ?", id) != 0) result = -1;
    // With the stored serial number gone, the next address read finds none and falls back to the
    // one built from the MAC.
    if (delete_row("delete from tb_gw_infor where id = ?", 0) != 0) result = -1;
    // These reach the database only; board_common_infor keeps its current values until the rows
    // are loaded again.
    add_project_infor(4, "static", "10.10.10.100");
    add_project_infor(5, "netmask", "255.255.255.0");
    add_project_infor(6, "gw", "10.10.10.1");
    if (sp.commit() != SQLITE_OK && sp.open()) result = -1;
    return result;
}

// ---- file helpers ----

namespace fs = std::filesystem;

int board_copy_file(const std::string& from_abs, const std::string& to_abs) {
    std::error_code ec;
    fs::path to = plat_path(to_abs);
    // A directory as destination receives the file under its source name, the way cp does it.
    if (fs::is_directory(to, ec)) to /= fs::path(from_abs).filename();
    fs::copy_file(plat_path(from_abs), to, fs::copy_options::overwrite_existing, ec);
    return ec ? -1 : 0;
}

int board_move_file(const std::string& from_abs, const std::string& to_abs) {
    std::error_code ec;
    fs::path from = plat_path(from_abs);
    fs::path to = plat_path(to_abs);
    if (fs::is_directory(to, ec)) to /= from.filename();
    // Within one file system the rename replaces an existing target in a single step, so readers
    // see either the old file or the new one.
    fs::rename(from, to, ec);
    if (!ec) return 0;
    // Another file system: copy, then remove the original.
    ec.clear();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return -1;
    // Gives the copy the mode bits of the original, which must still exist at this point. Errors
    // from here on are not reported: once the content is copied, the move counts as done.
    fs::permissions(to, fs::status(from, ec).permissions(), ec);
    fs::remove(from, ec);
    return 0;
}

int board_write_file(const std::string& abs, const std::string& text) {
    std::string path = plat_path(abs);
    // Mode "w" empties an existing file at once, so its old content is lost even when the write
    // then fails.
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return -1;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the disk only at the close, so a full disk can show up here after
    // fwrite reported success.
    if (std::fclose(f) != 0) ok = false;
    return ok ? 0 : -1;
}
