// "/panel.db" of the single-bus program: the four tables of the shared panel format and the
// key-timing table, written through row by row, and the start-up load into the panel tree.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "device/device.h"
#include "panel/panel.h"
#include "platform/db.h"
#include "platform/text.h"

// Stores the panel tree and the key timings in SQLite and rebuilds both at start-up. The tree is
// flattened into four tables whose rows repeat the panel's type, channel, address and gateway
// serial, each deeper level adding its own key columns. The writers turn model structs into bound
// statements on the shared handle panelSql, so panel_db_open() has to come first. Loading runs the
// other way: panel_gloable_init reads the panels and descends through keys and entries to the
// targets, where insert_panel_device builds the branch in memory.
sqlite3* panelSql = nullptr;

#define PLOG(...) FLOG(HISTORY_TYPE_PANEL, __VA_ARGS__)

namespace {

// The inserts below name no columns, so the column order here must match their value lists. An
// existing table is left as it is: a column added here would not appear in a database already on
// disk, and the inserts would then fail there.
const char* const kTables[] = {
    "create table if not exists panelTable(type int,channel int,address int,panelType char,gwSn text)",
    "create table if not exists keyTable(type int,channel int,address int,gwSn text,keyNo char,status char)",
    "create table if not exists dpidTable(type int,channel int,address int,gwSn text,keyNo char,keyDpid int,"
    "mode int)",
    "create table if not exists objTable(type int,channel int,address int,gwSn text,keyNo char,keyDpid int,"
    "devType int,devChannel int,devAddr int,gwObjSn text,dpid int,onoff char(1),dimmer int,cct int,white int,"
    "amber int,step int,stepcct int,hsv text)",
};
// Has no gateway column: a timing record is identified by type, channel and address alone.
const char* const kParamerTable =
    "create table if not exists panelParamerTable(type int,channel int,address int,shortTime int,doubleTime int,"
    "longTime int)";

// Takes four bound values in this order: type, channel, address, gwSn. Conditions appended after
// it bind theirs behind these.
#define PANEL_KEY "type=? and channel=? and address=? and gwSn=?"

// Values bind to the question marks by position. __LINE__ is this line for every caller, so name
// is what tells the callers apart.
int run(const char* name, const char* sql, std::initializer_list<sql_arg> args) {
    PLOG("cmd:%s", sql);
    return exec_bound(panelSql, name, __LINE__, sql, args);
}

// High byte first, as the numbers in property_t.value are kept: the bytes 03 E8 give 1000.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The reverse of be16; only the low 16 bits survive, so 1000 becomes 03 E8 and 65536 becomes 00
// 00.
void put16(uint8_t* p, long long v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

// Only a failure to open gives -1. A table that cannot be created is reported on the console and
// the result is still 0.
int panel_db_open() {
    if (db_open_once(&panelSql, "/panel.db", "panel_gloable_init") != 0) return -1;
    for (const char* t : kTables) {
        int rc = sqlite3_exec(panelSql, t, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) printf("sqlite3_exec failed:%d\n", rc);
    }
    int rc = sqlite3_exec(panelSql, kParamerTable, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) printf("[%s][%d]sqlite3_exec failed:%d\n", "panel_paramer_db_init", __LINE__, rc);
    return 0;
}

// Delete and insert together act as a replace. The tables have no unique constraint, so an insert
// alone would add a second row for a panel stored before.
void panel_insert_sqlitedb(panel_t p) {
    run("panel_insert_sqlitedb", "delete from panelTable where " PANEL_KEY, {p.devType, p.channel, p.address, p.gwSn});
    run("panel_insert_sqlitedb", "insert into panelTable values(?,?,?,?,?)",
        {p.devType, p.channel, p.address, p.type, p.gwSn});
}

// Removes the panel's own row only; the rows of its keys, entries and targets have their own
// delete functions.
void panel_delete_sqlitedb(panel_t p) {
    run("panel_delete_sqlitedb", "delete from panelTable where " PANEL_KEY, {p.devType, p.channel, p.address, p.gwSn});
}

// Replaces the row of this key, so a changed status is stored by calling it again.
void key_insert_sqlitedb(panel_t p, panelKey_t k) {
    run("key_insert_sqlitedb", "delete from keyTable where " PANEL_KEY " and keyNo=?",
        {p.devType, p.channel, p.address, p.gwSn, k.keyNo});
    run("key_insert_sqlitedb", "insert into keyTable values(?,?,?,?,?,?)",
        {p.devType, p.channel, p.address, p.gwSn, k.keyNo, static_cast<int>(k.status)});
}

void key_delete_sqlitedb(panel_t p, panelKey_t k) {
    run("key_delete_sqlitedb", "delete from keyTable where " PANEL_KEY " and keyNo=?",
        {p.devType, p.channel, p.address, p.gwSn, k.keyNo});
}

// Looks the entry up first, then changes the mode in place or adds a row. An entry is identified
// by panel, key number and keyDpid; the mode is not part of that key.
void dpid_insert_sqlitedb(panel_t p, panelKey_t k, pane_dpid_t e) {
    sql_stmt st;
    int rc = sql_prepare(panelSql, "select mode from dpidTable where " PANEL_KEY " and keyNo=? and keyDpid=?",
                         {p.devType, p.channel, p.address, p.gwSn, k.keyNo, e.dpid}, st);
    // panelSql is null when the database was never opened, and the message tells that case from an
    // SQL error.
    if (rc != SQLITE_OK) {
        printf("Failed to prepare statement: %s\n", panelSql ? sqlite3_errstr(rc) : "no database");
        return;
    }
    rc = sqlite3_step(st.s);
    // The select is still open while the update runs; SQLite allows this on the same connection.
    if (rc == SQLITE_ROW) {
        printf("panel Data exists.\n");
        run("dpid_insert_sqlitedb", "update dpidTable set mode=? where " PANEL_KEY " and keyNo=? and keyDpid=?",
            {static_cast<int>(e.mode), p.devType, p.channel, p.address, p.gwSn, k.keyNo, e.dpid});
    } else if (rc == SQLITE_DONE) {
        run("dpid_insert_sqlitedb", "insert into dpidTable values(?,?,?,?,?,?,?)",
            {p.devType, p.channel, p.address, p.gwSn, k.keyNo, e.dpid, static_cast<int>(e.mode)});
    } else {
        printf("SQL error: %s\n", sqlite3_errstr(rc));
    }
}

void dpid_delete_sqlitedb(panel_t p, panelKey_t k, pane_dpid_t e) {
    run("dpid_delete_sqlitedb", "delete from dpidTable where " PANEL_KEY " and keyNo=? and keyDpid=?",
        {p.devType, p.channel, p.address, p.gwSn, k.keyNo, e.dpid});
}

// A target is identified by the entry plus its own type, channel, address and gateway. Storing the
// same target again therefore replaces its action, while the same device under another key keeps
// its own row.
void obj_insert_sqlitedb(panel_t p, panelKey_t k, pane_dpid_t e, panel_device_t d, property_t prop) {
    run("obj_insert_sqlitedb",
        "delete from objTable where " PANEL_KEY
        " and keyNo=? and keyDpid=? and devType=? and devChannel=? and devAddr=? and gwObjSn=?",
        {p.devType, p.channel, p.address, p.gwSn, k.keyNo, e.dpid, d.devType, d.channel, d.address, d.gwSn});
    const uint8_t* v = prop.value;
    // The colour text is value[13] to value[31], 19 bytes that need not end in a zero; the
    // twentieth byte of hsv stays 0 and ends the string.
    char hsv[20] = {0};
    std::memcpy(hsv, v + 13, sizeof hsv - 1);
    // The column holds the text "0" or "1"; any value[0] other than 0 is stored as "1".
    char onoff[2] = {static_cast<char>('0' + (v[0] ? 1 : 0)), 0};
    // The 32-byte value is split into columns, two-byte numbers being joined first: level bytes 01
    // F4 are stored as 500. value[9] and value[12] have no column, so they come back as 0 after a
    // restart.
    run("obj_insert_sqlitedb", "insert into objTable values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {p.devType, p.channel, p.address, p.gwSn, k.keyNo, e.dpid, d.devType, d.channel, d.address, d.gwSn,
         static_cast<unsigned long>(prop.dpid), onoff, be16(v + 1), be16(v + 3), v[5], v[6], be16(v + 7),
         be16(v + 10), hsv});
}

void obj_delete_sqlitedb(panel_t p, panelKey_t k, pane_dpid_t e, const panel_device_t* d) {
    if (d)
        run("obj_delete_sqlitedb",
            "delete from objTable where " PANEL_KEY
            " and keyNo=? and keyDpid=? and devType=? and devChannel=? and devAddr=? and gwObjSn=?",
            {p.devType, p.channel, p.address, p.gwSn, k.keyNo, e.dpid, d->devType, d->channel, d->address, d->gwSn});
    else  // every target of this panel's entry, not the same key and kind of other panels
        run("obj_delete_sqlitedb", "delete from objTable where " PANEL_KEY " and keyNo=? and keyDpid=?",
            {p.devType, p.channel, p.address, p.gwSn, k.keyNo, e.dpid});
}

// Unlike the writers of the tree it deletes nothing first, so a second call for the same panel
// adds a second row. Changes to a stored record go through panel_paramer_update_db.
void panel_paramer_insert_db(panel_paramer_t r) {
    run("panel_paramer_insert_db", "insert into panelParamerTable values(?,?,?,?,?,?)",
        {r.devType, r.channel, r.address, r.shortPressTime, r.doublePressTime, r.longPressTime});
}

// Touches existing rows only: without a record for this panel the statement matches nothing, which
// SQLite does not treat as an error.
void panel_paramer_update_db(panel_paramer_t r) {
    run("panel_paramer_update_db",
        "update panelParamerTable set shortTime=?,doubleTime=?,longTime=? where type=? and channel=? and address=?",
        {r.shortPressTime, r.doublePressTime, r.longPressTime, r.devType, r.channel, r.address});
}

void panel_paramer_delete_db(panel_paramer_t r) {
    run("panel_paramer_delete_db", "delete from panelParamerTable where type=? and channel=? and address=?",
        {r.devType, r.channel, r.address});
}

// Clears the panels owned by that gateway. Targets on this gateway that belong to other gateways'
// panels stay, since gwObjSn is not compared, and so do the timings, which carry no serial.
int clear_panel_db_byGwsn(const char* gwSn) {
    if (!gwSn) return -1;
    int result = 0;
    for (const char* sql : {"delete from panelTable where gwSn=?", "delete from keyTable where gwSn=?",
                            "delete from dpidTable where gwSn=?", "delete from objTable where gwSn=?"}) {
        PLOG("cmd:%s", sql);
        int rc = exec_bound(panelSql, "clear_panel_db_byGwsn", __LINE__, sql, {gwSn});
        // One failed table does not stop the loop; the others are still cleared and the result is
        // -1. A serial without rows counts as success.
        if (rc != SQLITE_OK) {
            PLOG("[%s]----sqlite3_exec failed:%d\n", "clear_panel_db_byGwsn", rc);
            result = -1;
        }
    }
    return result;
}

namespace {

// Adds the targets of one entry to the tree, one insert_panel_device call per row. entry is taken
// by value because its multicast flag is set anew for each row.
void load_targets(const panel_t& panel, const panelKey_t& key, pane_dpid_t entry) {
    sql_stmt st;
    int rc = sql_prepare(panelSql,
                         "select devType,devChannel,devAddr,gwObjSn,dpid,onoff,dimmer,cct,white,amber,step,stepcct,hsv "
                         "from objTable where " PANEL_KEY " and keyNo=? and keyDpid=?",
                         {panel.devType, panel.channel, panel.address, panel.gwSn, key.keyNo, entry.dpid}, st);
    // Tells whether a target was found; if not, the entry itself still has to be created below.
    bool objFlag = false;
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
            panel_device_t d{};
            d.devType = static_cast<uint16_t>(sql_column_int(st.s, 0));
            d.channel = static_cast<uint16_t>(sql_column_int(st.s, 1));
            d.address = static_cast<uint16_t>(sql_column_int(st.s, 2));
            sql_column_text(st.s, 3, d.gwSn, sizeof d.gwSn);
            // 1 when the target belongs to another gateway, judged by the first 16 characters of
            // the serial.
            entry.sendMulicastFlag = std::strncmp(d.gwSn, board_common_infor.boardSn, 16) != 0 ? 1 : 0;
            property_t prop{};
            prop.dpid = static_cast<uint32_t>(sql_column_int(st.s, 4));
            prop.value[0] = sql_column_int(st.s, 5) ? 1 : 0;
            // From here the columns go back to the byte positions obj_insert_sqlitedb took them
            // from; the two sets of offsets must change together.
            put16(prop.value + 1, sql_column_int(st.s, 6));
            put16(prop.value + 3, sql_column_int(st.s, 7));
            prop.value[5] = static_cast<uint8_t>(sql_column_int(st.s, 8));
            prop.value[6] = static_cast<uint8_t>(sql_column_int(st.s, 9));
            put16(prop.value + 7, sql_column_int(st.s, 10));
            put16(prop.value + 10, sql_column_int(st.s, 11));
            sql_column_text(st.s, 12, reinterpret_cast<char*>(prop.value + 13), sizeof prop.value - 13);
            // Tag 0 marks a database load, as the row being inserted comes from the table itself.
            insert_panel_device(panel, key, entry, d, prop, 0);
            objFlag = true;
        }
    }
    // rc holds either the prepare error or the result of the last step, so this one test covers
    // both. Only SQLITE_DONE means that all rows were read.
    if (rc != SQLITE_DONE) {
        printf("SQL error: %s\n", sqlite3_errstr(rc));
        PLOG("zErrMsg:%s", sqlite3_errstr(rc));
    }
    // Tag 2 creates panel, key and entry without a target. Without this call an entry that has no
    // targets would be missing from the tree after a restart.
    if (!objFlag) {
        PLOG("panelCur type:%d", panel.devType);
        insert_panel_device(panel, key, entry, panel_device_t{}, property_t{}, 2);
    }
}

// Reads the entries of one key. The tree is filled only from load_targets, so a key without entry
// rows adds nothing to it here.
void load_entries(const panel_t& panel, const panelKey_t& key) {
    sql_stmt st;
    int rc = sql_prepare(panelSql, "select keyDpid,mode from dpidTable where " PANEL_KEY " and keyNo=?",
                         {panel.devType, panel.channel, panel.address, panel.gwSn, key.keyNo}, st);
    if (rc == SQLITE_OK) {
        // This statement stays open while load_targets runs its own; each level has a separate
        // sql_stmt, so the cursors do not disturb each other.
        while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
            pane_dpid_t e{};
            e.dpid = static_cast<uint8_t>(sql_column_int(st.s, 0));
            e.mode = static_cast<int16_t>(sql_column_int(st.s, 1));
            load_targets(panel, key, e);
        }
    }
    if (rc != SQLITE_DONE) {
        printf("SQL error: %s\n", sqlite3_errstr(rc));
        PLOG("zErrMsg:%s", sqlite3_errstr(rc));
    }
}

// Passes the key number and status down with each key, since the insert at the bottom needs the
// whole path from the panel on.
void load_keys(const panel_t& panel) {
    sql_stmt st;
    int rc = sql_prepare(panelSql, "select keyNo,status from keyTable where " PANEL_KEY,
                         {panel.devType, panel.channel, panel.address, panel.gwSn}, st);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
            panelKey_t k{};
            k.keyNo = static_cast<uint8_t>(sql_column_int(st.s, 0));
            k.status = static_cast<int16_t>(sql_column_int(st.s, 1));
            load_entries(panel, k);
        }
    }
    if (rc != SQLITE_DONE) {
        printf("SQL error: %s\n", sqlite3_errstr(rc));
        PLOG("zErrMsg:%s", sqlite3_errstr(rc));
    }
}

void register_panel(const panel_t& p) {
    // The high byte of the address is the instance, and 0 there becomes 0xFF: address 0x0305 gives
    // instance 3, address 0x0005 gives 0xFF.
    const uint8_t inst = static_cast<uint8_t>(p.address >> 8) ? static_cast<uint8_t>(p.address >> 8) : 0xFF;
    PLOG("deviceInfor instanceNo:%d", inst);
    // Panels of other gateways are copies that belong in the tree but are not entered as devices
    // of this one.
    if (std::strncmp(p.gwSn, board_common_infor.boardSn, 16) != 0) return;
    device_infor_class dev{};
    dev.dt = 2;
    dev.mDevType = p.devType;
    dev.channel = p.channel;
    dev.mDevAddr = p.address;
    dev.instanceNo = inst;
    safe_str_copy(dev.devSn, sizeof dev.devSn, p.gwSn);
    insert_device_db(dev, device_paramer_t{}, device_data_class{}, 1);
}

}  // namespace

// Start-up entry. panel_init() runs even if the database cannot be opened; in that case nothing is
// loaded and the function returns early.
void panel_gloable_init() {
    panel_init();
    if (panel_db_open() != 0) return;
    {
        sql_stmt st;
        int rc = sql_prepare(panelSql, "select type,channel,address,panelType,gwSn from panelTable", {}, st);
        if (rc != SQLITE_OK) {
            printf("Can't open statement: %s/n", sqlite3_errstr(rc));
        } else {
            while (sqlite3_step(st.s) == SQLITE_ROW) {
                panel_t p{};
                p.devType = static_cast<uint16_t>(sql_column_int(st.s, 0));
                p.channel = static_cast<uint16_t>(sql_column_int(st.s, 1));
                p.address = static_cast<uint16_t>(sql_column_int(st.s, 2));
                p.type = static_cast<uint8_t>(sql_column_int(st.s, 3));
                sql_column_text(st.s, 4, p.gwSn, sizeof p.gwSn);
                // The device entry is made before the keys are loaded, so it exists even for a
                // panel without any stored keys.
                register_panel(p);
                load_keys(p);
            }
        }
    }
    // The timings are read after the whole tree, by a statement of their own; the one for the
    // panels ended with the block above.
    sql_stmt st;
    int rc = sql_prepare(panelSql, "select type,channel,address,shortTime,doubleTime,longTime from panelParamerTable",
                         {}, st);
    if (rc != SQLITE_OK) {
        printf("Can't open statement: %s/n", sqlite3_errstr(rc));
    } else {
        while (sqlite3_step(st.s) == SQLITE_ROW) {
            panel_paramer_t r{};
            r.devType = static_cast<uint16_t>(sql_column_int(st.s, 0));
            r.channel = static_cast<uint8_t>(sql_column_int(st.s, 1));
            r.address = static_cast<uint8_t>(sql_column_int(st.s, 2));
            r.shortPressTime = static_cast<uint16_t>(sql_column_int(st.s, 3));
            r.doublePressTime = static_cast<uint16_t>(sql_column_int(st.s, 4));
            r.longPressTime = static_cast<uint16_t>(sql_column_int(st.s, 5));
            // store 0 keeps the record in memory only; it was just read from the table and must
            // not be written back as another row.
            insert_panel_paramer(r, 0);
        }
    }
    if (function_infor.panel_debug_flag.load()) show_panel_device_list();
    PLOG("panel_device_init successed!\n");
}
