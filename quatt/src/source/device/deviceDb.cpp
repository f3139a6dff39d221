// Device databases: device.db and devParamer.db, their tables, start-up upgrade and load, and
// the statements the registry, search and recovery run on them. Every value is bound.
#include "device/deviceDb.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/log.h"
#include "device/device_search.h"
#include "platform/db_savepoint.h"
#include "platform/paths.h"
#include "platform/db.h"

// Two separate connections, one per database file, both null until device_sql_init and
// dev_paramer_db_init open them. A db_savepoint is taken on one of them, so it covers writes to
// that file only; a change that touches both files is not one unit.
sqlite3* devSql = nullptr;
sqlite3* paramerSql = nullptr;

namespace {

enum Trace { TRACE_NONE, TRACE_CMD, TRACE_CMD_ARROW, TRACE_PLAIN };

// Logs the statement with its bound values filled in, so it has to run after binding. TRACE_NONE
// returns before the expansion, which allocates a string on each call.
void trace_stmt(sqlite3_stmt* s, Trace trace) {
    if (trace == TRACE_NONE) return;
    // sqlite3_expanded_sql returns null when it runs out of memory or the text exceeds the length
    // limit. The log then shows the statement with its question marks instead.
    char* sql = sqlite3_expanded_sql(s);
    const char* text = sql ? sql : sqlite3_sql(s);
    if (trace == TRACE_CMD)
        LOG_DEBUG("cmd:%s", text);
    else if (trace == TRACE_CMD_ARROW)
        LOG_DEBUG("cmd --->%s", text);
    else
        LOG_DEBUG("%s", text);
    // The expanded text belongs to the caller and must go back through sqlite3_free, which does
    // nothing for null. The text from sqlite3_sql belongs to the statement, so sql is freed here
    // and not text.
    sqlite3_free(sql);
}

// Runs a statement that returns no rows with the statement's trace line first.
int exec_traced(sqlite3* db, const char* name, int line, const char* sql, std::initializer_list<sql_arg> args,
                Trace trace) {
    return exec_bound(db, name, line, sql, args, [trace](sqlite3_stmt* st) { trace_stmt(st, trace); });
}

// For fixed statements without values, mostly table creation. A failure is printed and returned
// but stops nothing, so a caller that depends on the result has to check it, as device_sql_init
// does before its column upgrade.
int exec_plain(sqlite3* db, const char* name, int line, const char* sql) {
    if (!db) {
        printf("[%s][%d]sqlite3_exec failed:%d\n", name, line, SQLITE_MISUSE);
        return SQLITE_MISUSE;
    }
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) printf("[%s][%d]sqlite3_exec failed:%d\n", name, line, rc);
    return rc;
}

// Rounds to two decimals, halves away from zero: 0.456 becomes 45.6, then 46, then 0.46. It also
// removes the tail a float gains when widened to double, so a power of 0.3f, about 0.3000000119,
// is stored as 0.3.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// Columns 3 to 22 of devParamerTable into the parameter record.
void read_paramer_columns(sqlite3_stmt* s, device_parame_t& p) {
    // The numbers are positions in a "select *" row, so they follow the column order of the create
    // statement in dev_paramer_db_init. Columns 0 to 2 are channel, type and address. New columns
    // can only go at the end; one inserted earlier would shift each field after it. The serial
    // (23) and drivingCurrent (24) are left to the callers, which put the serial in different
    // places.
    p.fadeTime = static_cast<uint8_t>(sql_column_int(s, 3));
    p.fadeRate = static_cast<uint8_t>(sql_column_int(s, 4));
    p.powerStatus = static_cast<uint8_t>(sql_column_int(s, 5));
    p.systemFailStatus = static_cast<uint8_t>(sql_column_int(s, 6));
    p.maxBrightness = static_cast<uint16_t>(sql_column_int(s, 7));
    p.minBrightness = static_cast<uint16_t>(sql_column_int(s, 8));
    p.powerCCT = static_cast<uint16_t>(sql_column_int(s, 9));
    p.systemFailCCT = static_cast<uint16_t>(sql_column_int(s, 10));
    // The table keeps cool before warm in both pairs, while device_parame_t declares phyWarmCCT
    // before phyCoolCCT. Follow the table order here, not the struct.
    p.coolCCT = static_cast<uint16_t>(sql_column_int(s, 11));
    p.warmCCT = static_cast<uint16_t>(sql_column_int(s, 12));
    p.phyCoolCCT = static_cast<uint16_t>(sql_column_int(s, 13));
    p.phyWarmCCT = static_cast<uint16_t>(sql_column_int(s, 14));
    p.cctStep = static_cast<uint8_t>(sql_column_int(s, 15));
    p.standbyPower = static_cast<float>(sql_column_real(s, 16));
    p.maxPower = static_cast<float>(sql_column_real(s, 17));
    sql_column_text(s, 18, p.powerHSV, sizeof p.powerHSV);
    sql_column_text(s, 19, p.systemFailHSV, sizeof p.systemFailHSV);
    p.runningTimeMax = static_cast<uint32_t>(sql_column_int(s, 20));
    p.runningTimeThreshold = static_cast<uint32_t>(sql_column_int(s, 21));
    p.tempMax = static_cast<uint16_t>(sql_column_int(s, 22));
}


}  // namespace

// ---------------------------------------------------------------- device.db

void device_sql_init() {
    // Any result but 0 from db_open_once skips the table set-up and the column upgrade altogether.
    if (db_open_once(&devSql, "/DALI/device.db", "device_sql_init") != 0) return;
    exec_plain(devSql, "device_sql_init", __LINE__,
               "create table if not exists devicetable (deviceType int,channel int,address int,"
               "name text,gwsn text);");
    // On a file that already has this table the statement succeeds without changing it, even if
    // instanceNo is absent. That is why the column is checked separately below, and only when this
    // result is SQLITE_OK.
    int rc = exec_plain(devSql, "device_sql_init", __LINE__,
                        "create table if not exists tb_bindAtuomate (deviceType int,channel int,"
                        "address int,bindType int,bindChannel int,bindAddr int,sn text,"
                        "instanceNo int default 0);");
    if (rc == SQLITE_OK) {
        // Asking for the column first keeps a current file from running an alter that must fail,
        // so a failure printed below is a real one. Existing rows read 0 for the new column, which
        // is the first instance.
        if (!sql_has_column(devSql, "tb_bindAtuomate", "instanceNo")) {
            char* err = nullptr;
            rc = sqlite3_exec(devSql,
                              "alter table tb_bindAtuomate add column instanceNo int default 0;",
                              nullptr, nullptr, &err);
            if (rc == SQLITE_OK)
                LOG_DEBUG("tb_bindAtuomate add instanceNo column success");
            else
                printf("[%s][%d]sqlite3_exec failed:%d err:%s\n",
                       "device_db_migrate_bind_automate_table", __LINE__, rc, err ? err : "");
            sqlite3_free(err);
        }
    }
    exec_plain(devSql, "device_sql_init", __LINE__,
               "create table if not exists tbDeviceNum (channel int,number int);");
    // The two-column key allows one row for a given channel and address, so a plain insert of a
    // pair already listed fails instead of adding a second row.
    rc = sqlite3_exec(devSql,
                      "create table if not exists tb_fade_restore_pending (channel int,address int,"
                      "primary key(channel,address));",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        printf("[%s][%d]create tb_fade_restore_pending failed:%d\n", "device_sql_init", __LINE__, rc);
}

// Looks up a stored name by type, channel and address. Returns 1 when a row was found, 0 when
// stepping gave no row and -1 when the statement could not be prepared. The name buffer is written
// only in the first case, so the caller's text survives the others.
int find_device_name_sql(device_infor_class deviceInfor, char* name) {
    sql_stmt st;
    int rc = sql_prepare(devSql,
                     "select name from devicetable where deviceType=? and channel=? and address=?;",
                     {deviceInfor.mDevType, deviceInfor.channel, deviceInfor.mDevAddr}, st);
    if (rc != SQLITE_OK) {
        fprintf(stderr, "Can't open statement: %s\n", devSql ? sqlite3_errmsg(devSql) : "null");
        return -1;
    }
    if (sqlite3_step(st.s) != SQLITE_ROW) return 0;
    // The size is fixed at 64 to match devName, so a caller must pass a buffer of at least that
    // length. A null name turns the call into a plain existence test.
    if (name) sql_column_text(st.s, 0, name, 64);
    return 1;
}

// Replaces the row of a device by delete and insert, because devicetable has no unique key that
// could make an insert overwrite. Returns 0 only when the savepoint commits, otherwise -1.
int insert_devicedb(device_infor_class deviceInfor) {
    // The record arrives by value, so forcing the terminators changes this copy and not the
    // caller's. Both arrays are bound as text below and need an end within their own bounds.
    deviceInfor.devName[sizeof deviceInfor.devName - 1] = 0;
    deviceInfor.devSn[sizeof deviceInfor.devSn - 1] = 0;
    // The old row and the new one go together: a crash between them must not lose the name.
    db_savepoint sp(devSql);
    if (!sp.open()) return -1;
    // The || skips the insert when the delete fails, so a second row for the same device is not
    // added beside the old one.
    if (exec_traced(devSql, "insert_devicedb", __LINE__,
                   "delete from devicetable where deviceType=? and channel=? and address=?;",
                   {deviceInfor.mDevType, deviceInfor.channel, deviceInfor.mDevAddr}, TRACE_CMD) != SQLITE_OK ||
        exec_traced(devSql, "insert_devicedb", __LINE__,
                   "insert into devicetable (deviceType,channel,address,name,gwsn) values (?,?,?,?,?);",
                   {deviceInfor.mDevType, deviceInfor.channel, deviceInfor.mDevAddr, deviceInfor.devName,
                    deviceInfor.devSn},
                   TRACE_CMD) != SQLITE_OK)
        sp.fail();
    return sp.commit() == SQLITE_OK ? 0 : -1;
}

void del_device_name_db(device_infor_class deviceInfor) {
    exec_traced(devSql, "del_device_name_db", __LINE__,
               "delete from devicetable where deviceType=? and channel=? and address=?;",
               {deviceInfor.mDevType, deviceInfor.channel, deviceInfor.mDevAddr}, TRACE_CMD_ARROW);
}

// Keeps one count per channel. tbDeviceNum has no key, so an insert without the delete would add a
// row on each call and get_device_sum would depend on the row order.
void insert_device_sum(uint16_t channel, int sum) {
    db_savepoint sp(devSql);
    if (!sp.open()) return;
    if (exec_traced(devSql, "insert_device_sum", __LINE__, "delete from tbDeviceNum where channel=?;", {channel},
                   TRACE_CMD_ARROW) != SQLITE_OK ||
        exec_traced(devSql, "insert_device_sum", __LINE__, "insert into tbDeviceNum (channel,number) values (?,?);",
                   {channel, sum}, TRACE_CMD) != SQLITE_OK)
        sp.fail();
    sp.commit();
}

// Returns 0 for a missing connection, a failed statement and a channel without a row, so the
// caller cannot tell these from a stored count of 0.
int get_device_sum(uint16_t channel) {
    if (!devSql) {
        LOG_DEBUG("[%s]devSql is null\n", "get_device_sum");
        return 0;
    }
    sql_stmt st;
    if (sql_prepare(devSql, "select number from tbDeviceNum where channel=?;", {channel}, st) !=
        SQLITE_OK) {
        fprintf(stderr, "Can't open statement: %s\n", sqlite3_errmsg(devSql));
        return 0;
    }
    trace_stmt(st.s, TRACE_PLAIN);
    // Should a channel have several rows, the last one stepped wins.
    int number = 0;
    while (sqlite3_step(st.s) == SQLITE_ROW) number = sqlite3_column_int(st.s, 0);
    return number;
}

// Merges the stored bindings of a device into the list at *list. Entries already there stay, and
// rows that match one are skipped, so repeated calls do not grow the list. New nodes are allocated
// with new and belong to the list from then on; they must be released with delete.
void sync_device_bind_automate_db(device_infor_class deviceInfor, bind_automate_t** list) {
    if (!list) return;
    sql_stmt st;
    if (sql_prepare(devSql,
                "select bindType,bindChannel,bindAddr,sn,instanceNo from tb_bindAtuomate where "
                "channel=? and deviceType=? and address=?;",
                {deviceInfor.channel, deviceInfor.mDevType, deviceInfor.mDevAddr},
                st) != SQLITE_OK) {
        fprintf(stderr, "Can't open statement: %s\n", devSql ? sqlite3_errmsg(devSql) : "null");
        return;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        // Value-initialised because brightness has no column in the query and would otherwise hold
        // garbage. The column numbers follow the select list, which starts with bindType, not with
        // the channel.
        bind_automate_t entry{};
        entry.devType = static_cast<uint16_t>(sqlite3_column_int(st.s, 0));
        entry.channel = static_cast<uint16_t>(sqlite3_column_int(st.s, 1));
        entry.address = static_cast<uint16_t>(sqlite3_column_int(st.s, 2));
        sql_column_text(st.s, 3, entry.sn, sizeof entry.sn);
        entry.instanceNo = static_cast<uint8_t>(sqlite3_column_int(st.s, 4));
        LOG_DEBUG("[%s] bind type:%04x,addr:%d,instanceNo:%d,sn:%s", "add_bind_automate",
                  entry.devType, entry.address, entry.instanceNo, entry.sn);
        // tail points at a link, not at a node: first the head, then each next field. When the
        // loop ends, *tail is the null link at the end of the list, so the same assignment appends
        // to an empty and to a filled list. For that reason the loop must not stop early unless
        // the entry is dropped.
        bind_automate_t** tail = list;
        bool dup = false;
        for (; *tail; tail = &(*tail)->next) {
            const bind_automate_t* e = *tail;
            // Two bindings are the same only if type, address, channel, instance and serial all
            // agree. Two instances of one input device, say instanceNo 0 and 1, are therefore kept
            // as two entries. Brightness is not compared.
            if (e->devType == entry.devType && e->address == entry.address &&
                e->channel == entry.channel && e->instanceNo == entry.instanceNo &&
                strcmp(e->sn, entry.sn) == 0)
                dup = true;
        }
        if (dup) continue;
        auto* node = new (std::nothrow) bind_automate_t(entry);
        if (!node) {
            perror("malloc");
            LOG_DEBUG("[%s],malloc error!", "add_bind_automate");
            // When memory runs out only this row is dropped; the list stays valid and the
            // remaining rows are still tried.
            continue;
        }
        node->next = nullptr;
        *tail = node;
    }
}

// Stores the list as the full set of bindings of the device: its old rows are deleted first, then
// one row is written per node. A null list therefore just removes the bindings. The list is only
// read and stays with the caller.
void rewrite_device_bind_automate_db(device_infor_class deviceInfor, const bind_automate_t* list) {
    // A device's bindings are one set: all of the new ones or the old ones, never a part.
    db_savepoint sp(devSql);
    if (!sp.open()) return;
    if (exec_traced(devSql, "delete_device_bind_automate_db", __LINE__,
                   "delete from tb_bindAtuomate where deviceType=? and channel=? and address=?;",
                   {deviceInfor.mDevType, deviceInfor.channel, deviceInfor.mDevAddr}, TRACE_PLAIN) != SQLITE_OK)
        sp.fail();
    for (const bind_automate_t* e = list; e; e = e->next) {
        char sn[32];
        snprintf(sn, sizeof sn, "%s", e->sn);
        if (exec_traced(devSql, "insert_device_bind_automate_db", __LINE__,
                       "insert into tb_bindAtuomate (deviceType,channel,address,bindType,bindChannel,"
                       "bindAddr,sn,instanceNo) values (?,?,?,?,?,?,?,?);",
                       {deviceInfor.mDevType, deviceInfor.channel, deviceInfor.mDevAddr, e->devType, e->channel,
                        e->address, sn, e->instanceNo},
                       TRACE_CMD) != SQLITE_OK)
            sp.fail();
    }
    sp.commit();
}

// ---------------------------------------------------------------- devParamer.db

namespace {

// Start-up load of the gear: reads each row of devParamerTable into memory, then hands the rows
// one by one to device_paramer_database_init.
void load_stored_gear() {
    sql_stmt st;
    if (sqlite3_prepare_v2(paramerSql, "select * from devParamerTable;", -1, &st.s, nullptr) !=
        SQLITE_OK) {
        printf("[%s][%d] error : %s\n", "dev_paramer_db_init", __LINE__, sqlite3_errmsg(paramerSql));
        return;
    }
    // Taken from the prepared statement, so it shows what this file really has. It decides below
    // whether column 24 may be read.
    int ncolumn = sqlite3_column_count(st.s);
    // Collect first: inserting runs further statements on the same connection.
    struct Row {
        device_infor_class info;
        device_parame_t par;
    };
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        Row r{};
        device_infor_class& info = r.info;
        device_parame_t& par = r.par;
        // devParamerTable holds control gear only, since insert_dev_paramer_db sends records with
        // dt 2 to tb_dali2_sn. The kind can thus be set without a column for it.
        info.dt = 1;
        // tempThreshold has no column in the table, so each gear starts with 40 here. tempMax is
        // stored and comes from column 22.
        par.tempThreshold = 40;
        info.channel = static_cast<uint16_t>(sql_column_int(st.s, 0));
        info.mDevType = static_cast<uint16_t>(sql_column_int(st.s, 1));
        info.mDevAddr = static_cast<uint16_t>(sql_column_int(st.s, 2));
        read_paramer_columns(st.s, par);
        // The serial goes into the identity record here and par.sn stays empty, whereas
        // sync_device_paramer returns the same column in p.sn.
        sql_column_text(st.s, 23, info.devSn, sizeof info.devSn);
        // Column 24 exists only if the upgrade in dev_paramer_db_init worked or the table was
        // created with it. Without it drivingCurrent keeps the 0 from the initialisation.
        if (ncolumn > 24) par.drivingCurrent = static_cast<uint16_t>(sql_column_int(st.s, 24));
        // mCode is not stored either; it is worked out again from the type, so the type must be
        // set before this call.
        info.mCode = device_mcode_by_type(info.mDevType);
        rows.push_back(r);
    }
    // A read that breaks off is reported, but the rows collected up to then are still inserted
    // below.
    if (rc != SQLITE_DONE)
        printf("[%s][%d] error : %s\n", "dev_paramer_db_init", __LINE__, sqlite3_errmsg(paramerSql));
    // Finalized by hand so that the read on this table has ended before the inserts run. Clearing
    // the handle keeps st from pointing at a finalized statement.
    sqlite3_finalize(st.s);
    st.s = nullptr;
    LOG_DEBUG("ncolumn:%d,nrow:%d\n", ncolumn, static_cast<int>(rows.size()));
    for (const Row& r : rows) {
        LOG_DEBUG("devSn:%s", r.info.devSn);
        device_paramer_database_init(r.info, r.par);
    }
}

}  // namespace

// Opens devParamer.db and brings it up to date before any gear is loaded. The order matters:
// tables first, then added columns, then the clean-up of the recovery rows, which reads the copy
// tables and the new deviceType column, and last the load, which relies on the final column
// layout.
void dev_paramer_db_init() {
    if (db_open_once(&paramerSql, "/DALI/devParamer.db", "dev_paramer_db_init") !=
        0)
        return;
    const char* name = "dev_paramer_db_init";
    exec_plain(paramerSql, name, __LINE__,
               "create table if not exists devParamerTable (channel int,deviceType int,address int,"
               "fadeTime int,fadeRate int,powerStatus int,systemFailStatus int,maxBrightness int,"
               "minBrightness int,powerCCT int,systemFailCCT int,coolCCT int,warmCCT int,"
               "phyCoolCCT int,phyWarmCCT int,cctStep int,standbyPower float,maxPower float,"
               "powerHSV text,systemFailHSV text,runningTime int,runningTimeThreshold int,"
               "tempMax int,sn text,drivingCurrent int default 0);");
    // Upgrades of older files; on a current file the column exists and the statement fails.
    sqlite3_exec(paramerSql, "alter table devParamerTable add column drivingCurrent int default 0;",
                 nullptr, nullptr, nullptr);
    exec_plain(paramerSql, name, __LINE__,
               "create table if not exists tb_dali2_sn (channel int,deviceType int,address int,"
               "sn text);");
    exec_plain(paramerSql, name, __LINE__,
               "create table if not exists tb_recover_sn (channel int,address int,sn text,"
               "deviceType int default 0);");
    // The key on channel, kind and serial is what lets the "insert or replace" in
    // save_recover_transaction overwrite the earlier state of a device. Without it each saved
    // state would add a row.
    exec_plain(paramerSql, name, __LINE__,
               "create table if not exists tb_recover_transaction (channel int,deviceType int,"
               "address int,targetAddress int,sn text,state int,"
               "primary key(channel,deviceType,sn));");
    exec_plain(paramerSql, name, __LINE__,
               "create table if not exists tb_copy_gear_addr_sn (channel int,address int,sn text);");
    exec_plain(paramerSql, name, __LINE__,
               "create table if not exists tb_copy_device_addr_sn (channel int,address int,"
               "sn text);");
    // Fails on a file that already has the column, and the result is ignored for that reason. On
    // an older file the existing rows get 0, the mark for "not classified" that the next three
    // statements work on.
    sqlite3_exec(paramerSql, "alter table tb_recover_sn add column deviceType int default 0;",
                 nullptr, nullptr, nullptr);
    // Recovery rows written before the kind was stored: classify them by the last search
    // report, drop what cannot be classified.
    sqlite3_exec(paramerSql,
                 "update tb_recover_sn set deviceType=1 where deviceType=0 and exists (select 1 "
                 "from tb_copy_gear_addr_sn c where c.channel=tb_recover_sn.channel and "
                 "c.sn=tb_recover_sn.sn);",
                 nullptr, nullptr, nullptr);
    // Runs after the gear pass and only sees rows still at 0, so a serial found in both copy
    // tables stays gear. For example, a row whose serial is only in tb_copy_device_addr_sn skips
    // the first update and becomes 2 here.
    sqlite3_exec(paramerSql,
                 "update tb_recover_sn set deviceType=2 where deviceType=0 and exists (select 1 "
                 "from tb_copy_device_addr_sn c where c.channel=tb_recover_sn.channel and "
                 "c.sn=tb_recover_sn.sn);",
                 nullptr, nullptr, nullptr);
    // Has to come last: before the two updates it would remove the rows they are meant to
    // classify.
    sqlite3_exec(paramerSql,
                 "delete from tb_recover_sn where deviceType is null or deviceType not in (1,2);",
                 nullptr, nullptr, nullptr);
    load_stored_gear();
}

namespace {

// The deletes of delete_dev_paramer_db; false when one failed.
bool delete_dev_paramer_rows(device_infor_class deviceInfor) {
    const char* name = "delete_dev_paramer_db";
    // DEV_TYPE_CHANNEL_ALL clears a whole channel, gear and input devices alike; address and
    // serial are ignored.
    if (deviceInfor.mDevType == DEV_TYPE_CHANNEL_ALL) {
        if (exec_traced(paramerSql, name, __LINE__, "delete from devParamerTable where channel=?;",
                       {deviceInfor.channel}, TRACE_CMD) != SQLITE_OK)
            return false;
        return exec_traced(paramerSql, name, __LINE__, "delete from tb_dali2_sn where channel=?;",
                          {deviceInfor.channel}, TRACE_CMD) == SQLITE_OK;
    }
    // Input devices have only a serial row in this database, so the gear table is not touched. The
    // address must be confined to this table, because gear and input devices may use the same
    // short address on one channel.
    if (is_input_type(deviceInfor.mDevType)) {
        return exec_traced(paramerSql, name, __LINE__,
                          "delete from tb_dali2_sn where channel=? and address=?;",
                          {deviceInfor.channel, deviceInfor.mDevAddr}, TRACE_CMD) == SQLITE_OK;
    }
    // The type is left out of the condition on purpose of the address: whatever gear type was
    // stored there goes, so a gear that changed its type leaves no second row.
    if (exec_traced(paramerSql, name, __LINE__,
                   "delete from devParamerTable where channel=? and address=?;",
                   {deviceInfor.channel, deviceInfor.mDevAddr}, TRACE_CMD) != SQLITE_OK)
        return false;
    deviceInfor.devSn[sizeof deviceInfor.devSn - 1] = 0;
    // Removes the gear by serial as well, on any channel and address. A gear stored at channel 0
    // address 5 and now written to channel 1 address 9 loses its old row this way. The test for an
    // empty serial is essential, as the delete would otherwise match each gear stored without one.
    if (deviceInfor.devSn[0])
        return exec_bound(paramerSql, name, __LINE__, "delete from devParamerTable where sn=?;",
                          {deviceInfor.devSn}) == SQLITE_OK;
    return true;
}

}  // namespace

void delete_dev_paramer_db(device_infor_class deviceInfor) {
    db_savepoint sp(paramerSql);
    if (!sp.open()) return;
    if (!delete_dev_paramer_rows(deviceInfor)) sp.fail();
    sp.commit();
}

void insert_dev_paramer_db(device_infor_class deviceInfor, device_parame_t p) {
    // The old rows go only when the new one is written.
    db_savepoint sp(paramerSql);
    if (!sp.open()) return;
    // Uses the row deletes directly, inside the savepoint opened here, so that the deletes and the
    // insert share one commit.
    if (!delete_dev_paramer_rows(deviceInfor)) sp.fail();
    deviceInfor.devSn[sizeof deviceInfor.devSn - 1] = 0;
    const char* name = "insert_dev_paramer_db";
    // This branch goes by dt, while the deletes above choose their table by mDevType. The two must
    // agree in the record, or the delete clears one table and the insert fills the other. The
    // parameters in p are not used for input devices.
    if (deviceInfor.dt == 2) {
        if (exec_traced(paramerSql, name, __LINE__,
                   "insert into tb_dali2_sn (channel,deviceType,address,sn) values (?,?,?,?);",
                   {deviceInfor.channel, deviceInfor.mDevType, deviceInfor.mDevAddr,
                    deviceInfor.devSn},
                   TRACE_CMD) != SQLITE_OK)
            sp.fail();
        sp.commit();
        return;
    }
    // Local copies hold at most 12 characters and the terminator, the size of the fields they are
    // later read back into.
    char powerHSV[13], systemFailHSV[13];
    snprintf(powerHSV, sizeof powerHSV, "%s", p.powerHSV);
    snprintf(systemFailHSV, sizeof systemFailHSV, "%s", p.systemFailHSV);
    // Column list, question marks and values are three lists of 25 that must stay in step. The
    // running times are widened because a uint32_t such as 3000000000 does not fit a 32-bit int.
    // The serial comes from deviceInfor, not from p.sn.
    if (exec_traced(paramerSql, name, __LINE__,
               "insert into devParamerTable (channel,deviceType,address,fadeTime,fadeRate,"
               "powerStatus,systemFailStatus,maxBrightness,minBrightness,powerCCT,systemFailCCT,"
               "coolCCT,warmCCT,phyCoolCCT,phyWarmCCT,cctStep,standbyPower,maxPower,powerHSV,"
               "systemFailHSV,runningTime,runningTimeThreshold,tempMax,sn,drivingCurrent) values "
               "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
               {deviceInfor.channel, deviceInfor.mDevType, deviceInfor.mDevAddr, p.fadeTime,
                p.fadeRate, p.powerStatus, p.systemFailStatus, p.maxBrightness, p.minBrightness,
                p.powerCCT, p.systemFailCCT, p.coolCCT, p.warmCCT, p.phyCoolCCT, p.phyWarmCCT,
                p.cctStep, round2(p.standbyPower), round2(p.maxPower), powerHSV, systemFailHSV,
                static_cast<long long>(p.runningTimeMax),
                static_cast<long long>(p.runningTimeThreshold), p.tempMax, deviceInfor.devSn,
                p.drivingCurrent},
               TRACE_CMD) != SQLITE_OK)
        sp.fail();
    sp.commit();
}

// Reads the stored parameters of one gear, matched by type, channel and address. The record is
// returned by value and is all zeros when there is no row or an error, so found is the only way to
// tell that from a row of zeros. tempThreshold is not stored and comes back as 0.
device_parame_t sync_device_paramer(device_infor_class deviceInfor, int* found) {
    device_parame_t p{};
    if (found) *found = 0;
    sql_stmt st;
    if (sql_prepare(paramerSql,
                "select * from devParamerTable where deviceType=? and channel=? and address=?;",
                {deviceInfor.mDevType, deviceInfor.channel, deviceInfor.mDevAddr},
                st) != SQLITE_OK) {
        fprintf(stderr, "Failed to prepare statement: %s\n",
                paramerSql ? sqlite3_errmsg(paramerSql) : "null");
        return p;
    }
    trace_stmt(st.s, TRACE_CMD);
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) {
        if (found) *found = 1;
        read_paramer_columns(st.s, p);
        sql_column_text(st.s, 23, p.sn, sizeof p.sn);
        if (sqlite3_column_count(st.s) > 24)
            p.drivingCurrent = static_cast<uint16_t>(sql_column_int(st.s, 24));
    } else if (rc != SQLITE_DONE) {
        fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(paramerSql));
    }
    return p;
}

// Here devType is the kind, not a system type code: 2 reads the input device table, any other
// value the gear table. Returns 1 when a row exists for the address, otherwise -1 with sn left as
// it was.
int get_sn_from_db(uint16_t channel, uint16_t address, uint16_t devType, char* sn, size_t snSize) {
    if (snSize == 0 || !sn) return -1;
    sql_stmt st;
    int col;
    bool traced = false;
    if (devType == 2) {
        if (sql_prepare(paramerSql, "select * from tb_dali2_sn where channel=? and address=?;",
                    {channel, address}, st) != SQLITE_OK) {
            fprintf(stderr, "[%s][%d] Can't open statement: %s\n", "get_sn_from_db", __LINE__,
                    paramerSql ? sqlite3_errmsg(paramerSql) : "null");
            return -1;
        }
        // Position of sn in tb_dali2_sn, after channel, deviceType and address. Like the 23 used
        // for gear below, it depends on the column order of the create statement.
        col = 3;
    } else {
        if (sql_prepare(paramerSql, "select * from devParamerTable where channel=? and address=?;",
                    {channel, address}, st) != SQLITE_OK) {
            fprintf(stderr, "devParamerTable Can't open statement: %s\n",
                    paramerSql ? sqlite3_errmsg(paramerSql) : "null");
            return -1;
        }
        trace_stmt(st.s, TRACE_CMD);
        col = 23;
        traced = true;
    }
    int result = -1;
    // The query does not filter by type, so more than one row can match; the last one read fills
    // sn.
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        sql_column_text(st.s, col, sn, snSize);
        if (traced) LOG_DEBUG("sn:%s", sn);
        result = 1;
    }
    return result;
}

namespace {

// Address 255 means all: of one kind when dt is 1 or 2, else of the whole channel. For any other
// address the row is found by serial and kind, and the address itself plays no part, so a device
// is matched even if its stored address differs.
int delete_recover_sn_rows(device_infor_class deviceInfor) {
    const char* name = "delete_recover_sn_db";
    if (deviceInfor.mDevAddr == 255) {
        if (deviceInfor.dt == 1 || deviceInfor.dt == 2)
            return exec_traced(paramerSql, name, __LINE__,
                              "delete from tb_recover_sn where channel=? and deviceType=?;",
                              {deviceInfor.channel, deviceInfor.dt}, TRACE_CMD);
        return exec_traced(paramerSql, name, __LINE__, "delete from tb_recover_sn where channel=?;",
                          {deviceInfor.channel}, TRACE_CMD);
    }
    deviceInfor.devSn[sizeof deviceInfor.devSn - 1] = 0;
    return exec_bound(paramerSql, name, __LINE__,
                      "delete from tb_recover_sn where channel=? and deviceType=? and sn=?;",
                      {deviceInfor.channel, deviceInfor.dt, deviceInfor.devSn});
}

}  // namespace

void delete_recover_sn_db(device_infor_class deviceInfor) { delete_recover_sn_rows(deviceInfor); }

// Replaces the recovery row of one serial. Because the delete treats mDevAddr 255 as "all of this
// kind", the record must carry a single short address here, or the other rows of the channel go
// too.
int insert_recover_sn_db(device_infor_class deviceInfor) {
    db_savepoint sp(paramerSql);
    if (!sp.open()) return 0;
    if (delete_recover_sn_rows(deviceInfor) != SQLITE_OK) sp.fail();
    deviceInfor.devSn[sizeof deviceInfor.devSn - 1] = 0;
    if (exec_bound(paramerSql, "insert_recover_sn_db", __LINE__,
                   "insert into tb_recover_sn (channel,address,sn,deviceType) values (?,?,?,?);",
                   {deviceInfor.channel, deviceInfor.mDevAddr, deviceInfor.devSn, deviceInfor.dt}) != SQLITE_OK)
        sp.fail();
    sp.commit();
    return 0;
}

// Fills the list of duplicate addresses from the stored recovery rows. Unfinished transactions are
// first turned back into recovery rows, so the query after it sees both. If that step fails it is
// logged and the rows already present are still loaded.
void copy_recover_sn_from_db(uint16_t channel, uint16_t type) {
    if (paramerSql) {
        // The restored row takes targetAddress, not address, as its address. A transaction with
        // address 3, targetAddress 7 and serial S gives a recovery row for S at 7, unless S is
        // already listed for that channel and kind. The "not exists" is needed because
        // tb_recover_sn has no key, and repeated calls would pile up copies.
        sql_stmt ins;
        int rc = sql_prepare(paramerSql,
                         "insert into tb_recover_sn (channel,address,sn,deviceType) select "
                         "t.channel,t.targetAddress,t.sn,t.deviceType from tb_recover_transaction "
                         "t where t.channel=? and t.deviceType=? and not exists (select 1 from "
                         "tb_recover_sn r where r.channel=t.channel and r.deviceType=t.deviceType "
                         "and r.sn=t.sn);",
                         {channel, type}, ins);
        if (rc == SQLITE_OK) rc = sqlite3_step(ins.s);
        if (rc != SQLITE_DONE)
            FLOG(HISTORY_TYPE_DEVCIE, "restore recover transaction failed:%s",
                 sqlite3_errmsg(paramerSql));
    }
    sql_stmt st;
    if (sql_prepare(paramerSql,
                "select channel,address,sn from tb_recover_sn where channel=? and deviceType=?;",
                {channel, type}, st) != SQLITE_OK) {
        fprintf(stderr, "[%s]Can't open statement: %s\n", "copy_recover_sn_from_db",
                paramerSql ? sqlite3_errmsg(paramerSql) : "null");
        return;
    }
    trace_stmt(st.s, TRACE_CMD);
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        duplicate_addr_t entry{};
        entry.address = static_cast<uint16_t>(sqlite3_column_int(st.s, 1));
        entry.channel = channel;
        entry.type = type;
        // The text follows the numeric kind: 1 gives "dali", any other value "dali2". Both are set
        // in the entry.
        snprintf(entry.devType, sizeof entry.devType, "%s", type == 1 ? "dali" : "dali2");
        sql_column_text(st.s, 2, entry.sn, sizeof entry.sn);
        LOG_DEBUG("[%s]--------->address:%d,sn:%s", "copy_recover_sn_from_db", entry.address,
                  entry.sn);
        public_duplicate_addr_add(entry, 1, 0);
    }
    LOG_DEBUG("[%s]---rc:%d", "copy_recover_sn_from_db", -1);
}

void save_recover_transaction(uint16_t channel, uint16_t type, uint16_t address,
                              uint16_t targetAddress, const char* sn, uint8_t state) {
    // The serial is part of the primary key. Without this test, devices lacking a serial would
    // share one row per channel and kind and overwrite each other.
    if (!sn || !sn[0]) return;
    sql_stmt st;
    int rc = sql_prepare(paramerSql,
                     "insert or replace into tb_recover_transaction (channel,deviceType,address,"
                     "targetAddress,sn,state) values (?,?,?,?,?,?);",
                     {channel, type, address, targetAddress, sn, static_cast<unsigned>(state)}, st);
    // A failed prepare keeps its error code, which is never SQLITE_DONE, so the one test below
    // catches failures of both steps.
    if (rc == SQLITE_OK) rc = sqlite3_step(st.s);
    if (rc != SQLITE_DONE)
        FLOG(HISTORY_TYPE_DEVCIE, "save recover transaction failed:%s",
             paramerSql ? sqlite3_errmsg(paramerSql) : "null");
}

// Removes the transaction by the same key it was saved under: channel, kind and serial. A serial
// with no row is no error, since the delete still ends with SQLITE_DONE.
void delete_recover_transaction(uint16_t channel, uint16_t type, const char* sn) {
    if (!sn || !sn[0]) return;
    sql_stmt st;
    int rc = sql_prepare(paramerSql,
                     "delete from tb_recover_transaction where channel=? and deviceType=? and sn=?;",
                     {channel, type, sn}, st);
    if (rc == SQLITE_OK) rc = sqlite3_step(st.s);
    if (rc != SQLITE_DONE)
        FLOG(HISTORY_TYPE_DEVCIE, "delete recover transaction failed:%s",
             paramerSql ? sqlite3_errmsg(paramerSql) : "null");
}

namespace {

// Type 1 selects the gear table, any other value the input device table; dt in the record is not
// consulted. Rows are matched by address, unlike the recovery rows, which go by serial, and 255
// clears the channel.
int delete_copy_addr_sn_rows(device_infor_class deviceInfor, uint8_t type) {
    const char* name = "delete_copy_addr_sn_db";
    if (type == 1) {
        if (deviceInfor.mDevAddr == 255)
            return exec_traced(paramerSql, name, __LINE__, "delete from tb_copy_gear_addr_sn where channel=?;",
                              {deviceInfor.channel}, TRACE_CMD);
        return exec_traced(paramerSql, name, __LINE__,
                          "delete from tb_copy_gear_addr_sn where channel=? and address=?;",
                          {deviceInfor.channel, deviceInfor.mDevAddr}, TRACE_CMD);
    }
    if (deviceInfor.mDevAddr == 255)
        return exec_traced(paramerSql, name, __LINE__, "delete from tb_copy_device_addr_sn where channel=?;",
                          {deviceInfor.channel}, TRACE_CMD);
    return exec_traced(paramerSql, name, __LINE__,
                      "delete from tb_copy_device_addr_sn where channel=? and address=?;",
                      {deviceInfor.channel, deviceInfor.mDevAddr}, TRACE_CMD);
}

}  // namespace

void delete_copy_addr_sn_db(device_infor_class deviceInfor, uint8_t type) {
    delete_copy_addr_sn_rows(deviceInfor, type);
}

// Keeps one serial per address in the chosen table, with delete and insert in one savepoint. These
// tables are what dev_paramer_db_init uses to classify old recovery rows. An mDevAddr of 255 would
// empty the channel before the insert.
void insert_copy_addr_sn_db(device_infor_class deviceInfor, uint8_t type) {
    LOG_DEBUG("[%s]------addr:%d, type:%d", "insert_copy_addr_sn_db", deviceInfor.mDevAddr, type);
    db_savepoint sp(paramerSql);
    if (!sp.open()) return;
    if (delete_copy_addr_sn_rows(deviceInfor, type) != SQLITE_OK) sp.fail();
    deviceInfor.devSn[sizeof deviceInfor.devSn - 1] = 0;
    // The table choice must use the same test on type as delete_copy_addr_sn_rows, or the old row
    // would be removed from one table and the new one written to the other.
    if (exec_traced(paramerSql, "insert_copy_addr_sn_db", __LINE__,
                   type == 1 ? "insert into tb_copy_gear_addr_sn (channel,address,sn) values (?,?,?);"
                             : "insert into tb_copy_device_addr_sn (channel,address,sn) values (?,?,?);",
                   {deviceInfor.channel, deviceInfor.mDevAddr, deviceInfor.devSn}, TRACE_CMD) != SQLITE_OK)
        sp.fail();
    sp.commit();
}
