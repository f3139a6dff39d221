// Panel database /DALI/panel.db: the panel tree (panels, keys, event entries, targets), the key
// timings of panel devices, the start-up load and the write-through statements. Every write
// replaces its row (delete, then insert) and binds its values.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "device/deviceDb.h"
#include "panel/panel.h"
#include "platform/db.h"
#include "platform/text.h"

// Keeps the panel tree in four SQLite tables (panels, keys, event entries, targets) and the key
// timings of panel devices in a fifth. The tables are tied together only by repeating the identity
// columns of the level above, so each delete or select has to name the full path. Most writers go
// through run(), which binds, steps once and prints a failure. panel_gloable_init has to come
// first: it empties the tree in memory, opens the database, creates the tables, repairs stored
// modes and then lets panel_db_load hand each target row to insert_panel_device. That call takes
// the panel lock, so the load must not run with the lock held.
sqlite3* panelSql = nullptr;

namespace {

// Prepares and binds a statement on panelSql and logs it with its values filled in. The expanded
// text belongs to SQLite and needs sqlite3_free; it can be null when memory is short, and then the
// text with its question marks is logged instead.
int prepare(const char* sql, std::initializer_list<sql_arg> args, sql_stmt& st) {
    int rc = sql_prepare(panelSql, sql, args, st);
    if (rc != SQLITE_OK) return rc;
    char* x = sqlite3_expanded_sql(st.s);
    LOG_DEBUG("cmd:%s", x ? x : sql);
    sqlite3_free(x);
    return SQLITE_OK;
}

// One statement without rows; the SQLite code, printed on failure with the operation's name.
int run(const char* name, int line, const char* sql, std::initializer_list<sql_arg> args) {
    sql_stmt st;
    int rc = prepare(sql, args, st);
    if (rc == SQLITE_OK) {
        // One step completes an insert or delete. A returned row also counts as success.
        rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) printf("[%s][%d]sqlite3_exec failed:%d\n", name, line, rc);
    return rc;
}

// Binds a null serial as empty text, because gwSn=? compared with an SQL null would match no row.
const char* sn_of(const char* s) { return s ? s : ""; }

// The high byte comes first: the bytes 0x03, 0xE8 give 1000.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The reverse of be16, keeping the low 16 bits: 1000 is stored as 0x03, 0xE8.
void put16(uint8_t* p, int v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// dst must have room for 17 bytes, 16 characters and the terminator. Longer text is cut and an SQL
// null becomes an empty string.
void copy_sn(char* dst, const unsigned char* src) {
    snprintf(dst, 17, "%s", src ? reinterpret_cast<const char*>(src) : "");
}

// Compares the first 16 characters. A null or empty serial does not count as this gateway's own.
bool own_sn(const char* sn) { return sn && sn[0] && strncmp(sn, board_common_infor.boardSn, 16) == 0; }

// Accepts exactly 12 hexadecimal digits; the length is tested first, so the loop stays inside the
// string.
bool is_hex12(const char* s) {
    if (!s || strlen(s) != 12) return false;
    for (int i = 0; i < 12; ++i)
        if (hex_value(s[i]) < 0) return false;
    return true;
}

// Turns each stored timing row into a device record and passes it to insert_bus_device_public, so
// the timings are registered again at start-up. A failed select is printed and leaves the devices
// as they are.
void panel_paramer_db_init() {
    if (!panelSql) return;  // nothing to read without the database
    sql_stmt st;
    if (sql_prepare(panelSql, "select type,channel,address,instanceNo,shortTime,doubleTime,longTime from tb_panel_paramer",
                    {}, st) != SQLITE_OK) {
        printf("tb_panel_paramer Can't open statement: %s\n", sqlite3_errmsg(panelSql));
        return;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        device_infor_class inf{};
        inf.mDevType = static_cast<uint16_t>(sqlite3_column_int(st.s, 0));
        inf.channel = static_cast<uint16_t>(sqlite3_column_int(st.s, 1));
        inf.mDevAddr = static_cast<uint16_t>(sqlite3_column_int(st.s, 2));
        inf.instanceNo = static_cast<uint8_t>(sqlite3_column_int(st.s, 3));
        inf.dt = 2;
        inf.mCode = 254;
        device_parame_t par{};
        par.keyShortTime = static_cast<int16_t>(sqlite3_column_int(st.s, 4));
        par.keyDoubleTime = static_cast<int16_t>(sqlite3_column_int(st.s, 5));
        par.keyLongTime = static_cast<int16_t>(sqlite3_column_int(st.s, 6));
        // The timing table has no serial column, so the serial is looked up by channel and
        // address, and this must happen before par is passed on.
        get_sn_from_db(inf.channel, inf.mDevAddr, 2, par.sn, sizeof par.sn);
        device_data_class data{};
        insert_bus_device_public(inf, par, data, 0);
    }
}

}  // namespace


// The table has no unique key, so without the delete a second save of the same panel would leave
// two rows. There is no begin or commit here: inside a transaction opened by the caller, both
// statements belong to it.
void panel_insert_sqlitedb(panel_t p) {
    const char* sn = sn_of(p.gwSn);
    run(__func__, __LINE__, "delete from panelTable where type=? and channel=? and address=? and gwSn=?",
        {p.devType, p.channel, p.address, sn});
    run(__func__, __LINE__, "insert into panelTable (type,channel,address,panelType,gwSn) values (?,?,?,?,?)",
        {p.devType, p.channel, p.address, p.type, sn});
}

// A key row is identified by the panel's identity plus keyNo. The status is only carried along, so
// a new status replaces the old row.
void key_insert_sqlitedb(panel_t p, panelKey_t k) {
    const char* sn = sn_of(p.gwSn);
    run(__func__, __LINE__, "delete from keyTable where type=? and channel=? and address=? and gwSn=? and keyNo=?",
        {p.devType, p.channel, p.address, sn, k.keyNo});
    run(__func__, __LINE__, "insert into keyTable (type,channel,address,gwSn,keyNo,status) values (?,?,?,?,?,?)",
        {p.devType, p.channel, p.address, sn, k.keyNo, k.status});
}

void dpid_insert_sqlitedb(panel_t p, panelKey_t k, pane_dpid_t e) {
    // Leaving before the delete means that an invalid mode keeps the row already stored.
    if (!panel_mode_valid(e.mode)) return;
    const char* sn = sn_of(p.gwSn);
    run(__func__, __LINE__,
        "delete from dpidTable where type=? and channel=? and address=? and gwSn=? and keyNo=? and keyDpid=?",
        {p.devType, p.channel, p.address, sn, k.keyNo, e.dpid});
    run(__func__, __LINE__,
        "insert into dpidTable (type,channel,address,gwSn,keyNo,keyDpid,mode) values (?,?,?,?,?,?,?)",
        {p.devType, p.channel, p.address, sn, k.keyNo, e.dpid, e.mode});
}

// Without a target this removes the targets of the whole entry; with one, four more columns narrow
// it to a single row. gwSn is the gateway of the panel and gwObjSn the gateway of the target, and
// the two may differ.
void obj_delete_sqlitedb(panel_t p, panelKey_t k, pane_dpid_t e, const panel_device_t* d) {
    const char* sn = sn_of(p.gwSn);
    int rc;
    if (!d)
        rc = run(__func__, __LINE__,
                 "delete from objTable where type=? and channel=? and address=? and gwSn=? and keyNo=? and keyDpid=?",
                 {p.devType, p.channel, p.address, sn, k.keyNo, e.dpid});
    else
        rc = run(__func__, __LINE__,
                 "delete from objTable where type=? and channel=? and address=? and gwSn=? and keyNo=? and keyDpid=? "
                 "and devType=? and devChannel=? and devAddr=? and gwObjSn=?",
                 {p.devType, p.channel, p.address, sn, k.keyNo, e.dpid, d->devType, d->channel, d->address,
                  sn_of(d->gwSn)});
    if (rc != SQLITE_OK) LOG_DEBUG("sqlite3_exec failed:%d\n", rc);
}

// With a null target only the delete takes effect, which empties the entry in the table.
void obj_insert_sqlitedb(panel_t p, panelKey_t k, pane_dpid_t e, const panel_device_t* d, const property_t prop) {
    obj_delete_sqlitedb(p, k, e, d);
    if (!d) return;
    char hsv[20];
    // The colour text fills bytes 13 to 31, the last 19 of the 32, and may lack a terminator
    // there. The twentieth byte of the buffer supplies it.
    memcpy(hsv, prop.value + 13, 19);
    hsv[19] = 0;
    const uint8_t* v = prop.value;
    // The two-byte values are stored as plain numbers. Bytes 9 and 12 of the value have no column,
    // so they read as 0 after a reload. The mask is widened to 64 bits so that its top bit cannot
    // turn it negative.
    run(__func__, __LINE__,
        "insert into objTable (type,channel,address,gwSn,keyNo,keyDpid,devType,devChannel,devAddr,gwObjSn,dpid,onoff,"
        "dimmer,cct,white,amber,step,stepcct,hsv) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {p.devType, p.channel, p.address, sn_of(p.gwSn), k.keyNo, e.dpid, d->devType, d->channel, d->address,
         sn_of(d->gwSn), static_cast<long long>(prop.dpid), v[0], be16(v + 1), be16(v + 3), v[5], v[6], be16(v + 7),
         be16(v + 10), hsv});
}

// Removes the panel row alone. delete_panel_device calls it last, after the rows of the targets,
// the entry and the key are gone.
void panel_delete_sqlitedb(panel_t p) {
    const char* sn = sn_of(p.gwSn);
    run(__func__, __LINE__, "delete from panelTable where type=? and channel=? and address=? and gwSn=?",
        {p.devType, p.channel, p.address, sn});
}

void key_delete_sqlitedb(panel_t p, panelKey_t k) {
    run(__func__, __LINE__, "delete from keyTable where type=? and channel=? and address=? and gwSn=? and keyNo=?",
        {p.devType, p.channel, p.address, sn_of(p.gwSn), k.keyNo});
}

// Removes the entry row but not its targets in objTable, which obj_delete_sqlitedb handles.
void dpid_delete_sqlitedb(panel_t p, panelKey_t k, pane_dpid_t e) {
    run(__func__, __LINE__,
        "delete from dpidTable where type=? and channel=? and address=? and gwSn=? and keyNo=? and keyDpid=?",
        {p.devType, p.channel, p.address, sn_of(p.gwSn), k.keyNo, e.dpid});
}

// Each table is cleared on its own: a failure is logged, the remaining tables are still tried and
// the result is 0 either way. The key timings are left alone.
int clear_panel_db_byGwsn(const char* gwsn) {
    const char* tables[] = {"delete from panelTable where gwSn=?", "delete from keyTable where gwSn=?",
                            "delete from dpidTable where gwSn=?", "delete from objTable where gwSn=?"};
    for (const char* sql : tables) {
        sql_stmt st;
        int rc = prepare(sql, {sn_of(gwsn)}, st);
        if (rc == SQLITE_OK) rc = sqlite3_step(st.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(panelSql);
        if (rc != SQLITE_OK) LOG_DEBUG("[%s]----sqlite3_exec failed:%d\n", __func__, rc);
    }
    return 0;
}

// Works as one unit: 0 means that every delete and the commit succeeded, and -1 that the arguments
// were refused or the database reported a failure. Channels run from 0 to 3, and the serial must
// be 12 hexadecimal digits.
int clear_panel_channel_db(const char* gwsn, uint16_t channel) {
    if (channel >= 4 || !gwsn || !gwsn[0] || !is_hex12(gwsn) || !panelSql) return -1;
    // The immediate form asks for the write lock at once, so a locked database fails here, before
    // any row is touched. SQLite does not nest transactions, so the caller must not have one open
    // on this connection.
    if (sqlite3_exec(panelSql, "begin immediate;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        printf_log(__FILE__, __LINE__, HISTORY_TYPE_DEVCIE, "clear panel channel database failed channel:%u,error:%s",
                   channel, sqlite3_errmsg(panelSql));
        return -1;
    }
    const char* tables[] = {"delete from panelTable where gwSn=? and channel=?", "delete from keyTable where gwSn=? and channel=?",
                            "delete from dpidTable where gwSn=? and channel=?", "delete from objTable where gwSn=? and channel=?"};
    bool ok = true;
    for (const char* sql : tables) {
        sql_stmt st;
        // Once one statement has failed, the && skips the remaining ones.
        ok = ok && prepare(sql, {gwsn, channel}, st) == SQLITE_OK && sqlite3_step(st.s) == SQLITE_DONE;
    }
    // The key timings belong to this gateway's own devices: clearing another gateway's panels
    // on the channel leaves them alone.
    if (ok && own_sn(gwsn)) {
        sql_stmt st;
        ok = prepare("delete from tb_panel_paramer where channel=?", {channel}, st) == SQLITE_OK &&
             sqlite3_step(st.s) == SQLITE_DONE;
    }
    if (ok && sqlite3_exec(panelSql, "commit;", nullptr, nullptr, nullptr) == SQLITE_OK) return 0;
    // A failed delete and a failed commit both end up here. The message is logged before the
    // rollback, because sqlite3_errmsg describes the latest call and the rollback would replace
    // it.
    printf_log(__FILE__, __LINE__, HISTORY_TYPE_DEVCIE, "clear panel channel database failed channel:%u,error:%s",
               channel, sqlite3_errmsg(panelSql));
    sqlite3_exec(panelSql, "rollback;", nullptr, nullptr, nullptr);
    return -1;
}

// The delete leaves out instanceNo, so saving a device under another instance number replaces its
// row and does not add a second one.
void panel_paramer_insert_db(device_infor_class d, device_parame_t p) {
    run(__func__, __LINE__, "delete from tb_panel_paramer where type=? and channel=? and address=?",
        {d.mDevType, d.channel, d.mDevAddr});
    run(__func__, __LINE__,
        "insert into tb_panel_paramer (type,channel,address,instanceNo,shortTime,doubleTime,longTime) values "
        "(?,?,?,?,?,?,?)",
        {d.mDevType, d.channel, d.mDevAddr, d.instanceNo, p.keyShortTime, p.keyDoubleTime, p.keyLongTime});
}

void panel_paramer_delete_db(device_infor_class d) {
    run(__func__, __LINE__, "delete from tb_panel_paramer where type=? and channel=? and address=?",
        {d.mDevType, d.channel, d.mDevAddr});
}

// out is written only when a row is found, so a caller can fill in defaults first and keep them on
// 0 or -1.
int sync_panel_paramer(panel_t panel, panel_paramer_t* out) {
    if (!out || !panelSql) return -1;
    sql_stmt st;
    if (sql_prepare(panelSql, "select shortTime,doubleTime,longTime from tb_panel_paramer where type=? and channel=? and address=?",
                    {panel.devType, panel.channel, panel.address}, st) != SQLITE_OK) {
        fprintf(stderr, "[%s]Failed to prepare statement: %s\n", __func__, sqlite3_errmsg(panelSql));
        return -1;
    }
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return -1;
    out->enableStatus = 1;
    out->keyShortTime = static_cast<int16_t>(sqlite3_column_int(st.s, 0));
    out->keyDoubleTime = static_cast<int16_t>(sqlite3_column_int(st.s, 1));
    out->keyLongTime = static_cast<int16_t>(sqlite3_column_int(st.s, 2));
    return 1;
}

// Four nested selects walk from panel to key to entry to target, each bound to the identity read
// by the ones around it. Each target row is inserted together with its whole path, and
// insert_panel_device creates the upper levels only the first time they appear.
void panel_db_load() {
    if (!panelSql) return;
    sql_stmt ps;
    if (sql_prepare(panelSql, "select type,channel,address,panelType,gwSn from panelTable", {}, ps) != SQLITE_OK) {
        fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(panelSql));
        return;
    }
    while (sqlite3_step(ps.s) == SQLITE_ROW) {
        panel_t p{};
        p.devType = static_cast<uint16_t>(sqlite3_column_int(ps.s, 0));
        p.channel = static_cast<uint16_t>(sqlite3_column_int(ps.s, 1));
        p.address = static_cast<uint8_t>(sqlite3_column_int(ps.s, 2));
        p.type = static_cast<uint8_t>(sqlite3_column_int(ps.s, 3));
        copy_sn(p.gwSn, sqlite3_column_text(ps.s, 4));
        sql_stmt ks;
        if (sql_prepare(panelSql, "select keyNo,status from keyTable where type=? and channel=? and address=? and gwSn=?",
                        {p.devType, p.channel, p.address, p.gwSn}, ks) != SQLITE_OK) {
            fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(panelSql));
            // A failed inner select gives up this panel only; the next one is still loaded. The
            // inner loops do the same for a key and an entry.
            continue;
        }
        while (sqlite3_step(ks.s) == SQLITE_ROW) {
            panelKey_t k{};
            k.keyNo = static_cast<uint8_t>(sqlite3_column_int(ks.s, 0));
            k.status = static_cast<int16_t>(sqlite3_column_int(ks.s, 1));
            sql_stmt es;
            if (sql_prepare(panelSql,
                            "select keyDpid,mode from dpidTable where type=? and channel=? and address=? and gwSn=? and "
                            "keyNo=?",
                            {p.devType, p.channel, p.address, p.gwSn, k.keyNo}, es) != SQLITE_OK) {
                fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(panelSql));
                continue;
            }
            while (sqlite3_step(es.s) == SQLITE_ROW) {
                pane_dpid_t e{};
                e.dpid = static_cast<uint8_t>(sqlite3_column_int(es.s, 0));
                e.mode = static_cast<int16_t>(sqlite3_column_int(es.s, 1));
                if (!panel_mode_valid(e.mode)) {
                    LOG_INFO("invalid saved panel mode:%d channel:%d address:%d key:%d dpid:%d; use MASK_MODE", e.mode,
                             p.channel, p.address, k.keyNo, e.dpid);
                    // Only the copy in memory is corrected here; the row keeps its value.
                    e.mode = MASK_MODE;
                }
                sql_stmt os;
                if (sql_prepare(panelSql,
                                "select devType,devChannel,devAddr,gwObjSn,dpid,onoff,dimmer,cct,white,amber,step,"
                                "stepcct,hsv from objTable where type=? and channel=? and address=? and gwSn=? and "
                                "keyNo=? and keyDpid=?",
                                {p.devType, p.channel, p.address, p.gwSn, k.keyNo, e.dpid}, os) != SQLITE_OK) {
                    fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(panelSql));
                    continue;
                }
                while (sqlite3_step(os.s) == SQLITE_ROW) {
                    panel_device_t d{};
                    property_t prop{};
                    d.devType = static_cast<uint16_t>(sqlite3_column_int(os.s, 0));
                    d.channel = static_cast<uint16_t>(sqlite3_column_int(os.s, 1));
                    d.address = static_cast<uint16_t>(sqlite3_column_int(os.s, 2));
                    copy_sn(d.gwSn, sqlite3_column_text(os.s, 3));
                    prop.dpid = static_cast<uint32_t>(sqlite3_column_int64(os.s, 4));
                    prop.value[0] = static_cast<uint8_t>(sqlite3_column_int(os.s, 5));
                    put16(prop.value + 1, sqlite3_column_int(os.s, 6));
                    put16(prop.value + 3, sqlite3_column_int(os.s, 7));
                    prop.value[5] = static_cast<uint8_t>(sqlite3_column_int(os.s, 8));
                    prop.value[6] = static_cast<uint8_t>(sqlite3_column_int(os.s, 9));
                    put16(prop.value + 7, sqlite3_column_int(os.s, 10));
                    put16(prop.value + 10, sqlite3_column_int(os.s, 11));
                    const unsigned char* hsv = sqlite3_column_text(os.s, 12);
                    // The limit of 19 leaves room for 18 characters and a terminator, which ends
                    // exactly at byte 31 of the value.
                    if (hsv) snprintf(reinterpret_cast<char*>(prop.value + 13), 19, "%s", hsv);
                    // Tag 0 marks a load, so configFlag becomes 0. The lock is taken anew for each
                    // target and is not held during the selects.
                    insert_panel_device(p, k, e, d, prop, 0);
                }
            }
        }
    }
}

void panel_gloable_init() {
    // This resets the list head, so it has to run before the load fills the list.
    panel_init();
    if (db_open_once(&panelSql, "/DALI/panel.db", "panel_device_db_init") == 0) {
        sqlite3_exec(panelSql,
                     "create table if not exists panelTable(type int,channel int,address int,panelType char,gwSn text);"
                     "create table if not exists keyTable(type int,channel int,address int,gwSn text,keyNo char,status char);"
                     "create table if not exists dpidTable(type int,channel int,address int,gwSn text,keyNo char,keyDpid int,mode int);",
                     nullptr, nullptr, nullptr);
        // This runs before the load, so that the tree starts from repaired rows. The list of
        // numbers must stay equal to what panel_mode_valid accepts; a mode added there but not
        // here would be reset to 255 at every start.
        int rc = sqlite3_exec(panelSql,
                              "update dpidTable set mode=255 where mode is null or mode='' or mode not in "
                              "(1,2,3,4,128,129,130,133,255);",
                              nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) LOG_INFO("repair invalid panel mode failed:%d", rc);
        sqlite3_exec(panelSql,
                     "create table if not exists objTable(type int,channel int,address int,gwSn text,keyNo char,keyDpid int,"
                     "devType int,devChannel int,devAddr int,gwObjSn text,dpid int,onoff char(1),dimmer int,cct int,white int,"
                     "amber int,step int,stepcct int,hsv text);"
                     "create table if not exists tb_panel_paramer(type int,channel int,address int,instanceNo int,"
                     "shortTime int,doubleTime int,longTime int);",
                     nullptr, nullptr, nullptr);
        panel_db_load();
    }
    // This reads tb_panel_paramer, so it follows the table creation.
    panel_paramer_db_init();
    device_list_show();
    modify_dali2_event_source(2, 255, 255, 0x67, 0);
    modify_dali2_event_source(0x7F, 255, 255, 0x68, 0);
    if (function_infor.panel_debug_flag.load()) show_panel_device_list();
    LOG_INFO("panel_device_init successed!\n");
}
