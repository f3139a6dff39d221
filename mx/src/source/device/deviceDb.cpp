// "/device.db": device names and the automation bindings that target devices.
#include "device/deviceDb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "common/log.h"
#include "device/device_sql.h"

// Keeps device names and automation bindings in two SQLite tables that share the one handle below,
// which device_db_open must fill before the rest can find or store anything. Rows are tied to a
// device by type, channel and address. Name rows are replaced by a delete and an insert in one
// transaction, while binding rows are only added, so the reader that turns them into a linked list
// drops repeats. A device that changes its address has its rows in both tables moved.
sqlite3* devSql = nullptr;

using devsql::Arg;

// A failed table creation is only printed, so 0 tells that the file is open and no more. Calling
// it again keeps existing tables because of the "if not exists" clauses.
int device_db_open() {
    if (db_open_once(&devSql, "/device.db", "device_gloable_init") != 0) {
        printf("sqlite3_open failed:%d\n", -1);
        return -1;
    }
    char* err = nullptr;
    int rc = sqlite3_exec(devSql,
                          "create table if not exists devicetable (deviceType int,channel int,address int,"
                          "name text,sn text);",
                          nullptr, nullptr, &err);
    if (rc != SQLITE_OK) printf("sqlite3_exec failed:%d %s\n", rc, err ? err : "");
    // The message belongs to SQLite and is null on success, which sqlite3_free accepts.
    sqlite3_free(err);
    err = nullptr;
    rc = sqlite3_exec(devSql,
                      "create table if not exists tb_bindAtuomate (deviceType int,channel int,address int,"
                      "bindType int,bindChannel int,bindAddr int,sn text);",
                      nullptr, nullptr, &err);
    if (rc != SQLITE_OK) printf("sqlite3_exec failed:%d %s\n", rc, err ? err : "");
    sqlite3_free(err);
    return 0;
}

// Returns 1 with the name filled in, 0 when the step yields no row (name is then left as it was),
// and -1 for a null buffer or a statement that cannot be prepared.
int find_device_name_sql(device_infor_class d, char* name, int) {
    if (!name) return -1;
    sql_stmt st;
    if (devsql::prepare(devSql, "select name from devicetable where deviceType=? and channel=? and address=?",
                        {Arg(d.mDevType), Arg(d.channel), Arg(d.mDevAddr)}, st) != SQLITE_OK) {
        LOG_DEBUG("Can't open statement: %s/n", devSql ? sqlite3_errmsg(devSql) : "no database");
        return -1;
    }
    if (sqlite3_step(st.s) != SQLITE_ROW) return 0;
    sql_column_text(st.s, 0, name, 128);
    return 1;
}

// The mutex is recursive, so a thread that already holds it can still call this. Deleting a name
// that is not stored also ends in SQLITE_DONE and prints nothing.
void del_device_name_db(device_infor_class d) {
    std::lock_guard<std::recursive_mutex> lock(devsql::write_mutex());
    sql_stmt st;
    if (devsql::prepare(devSql, "delete from devicetable where deviceType=? and channel=? and address=?",
                        {Arg(d.mDevType), Arg(d.channel), Arg(d.mDevAddr)}, st) != SQLITE_OK) {
        printf("sqlite3_exec failed:%d\n", devSql ? sqlite3_errcode(devSql) : SQLITE_MISUSE);
        return;
    }
    char* text = sqlite3_expanded_sql(st.s);
    LOG_DEBUG("cmd --->%s", text ? text : "");
    sqlite3_free(text);
    const int rc = sqlite3_step(st.s);
    if (rc != SQLITE_DONE) printf("sqlite3_exec failed:%d\n", rc);
}

int insert_devicedb(device_infor_class d) {
    // The old row and the new one change together: a crash in between keeps the old name.
    db_write_check check;
    devsql::Tx tx(devSql);
    // Both texts are bound as C strings, so a full array needs its terminator; d is a copy and the
    // caller's record is not touched.
    d.devName[sizeof d.devName - 1] = 0;
    d.devSn[sizeof d.devSn - 1] = 0;
    del_device_name_db(d);
    // The delete returns nothing, so the check is the way its failure gets here. Leaving before
    // the commit keeps the old name row.
    if (!check.ok()) return -1;
    if (devsql::exec(devSql, "insert_devicedb", __LINE__,
                     "insert into devicetable (deviceType,channel,address,name,sn) values(?,?,?,?,?)",
                     {Arg(d.mDevType), Arg(d.channel), Arg(d.mDevAddr), Arg(d.devName), Arg(d.devSn)}) != SQLITE_OK)
        return -1;
    // The commit runs first and the check is asked after it, so 0 needs both to succeed.
    return tx.commit() == SQLITE_OK && check.ok() ? 0 : -1;
}

// Nothing is deleted first and the table has no unique key, so storing the same binding twice
// gives two rows.
void insert_device_bind_automate_db(device_infor_class d, bind_automate_t b) {
    b.sn[sizeof b.sn - 1] = 0;
    devsql::exec(devSql, "insert_device_bind_automate_db", __LINE__,
                 "insert into tb_bindAtuomate (deviceType,channel,address,bindType,bindChannel,bindAddr,sn) "
                 "values(?,?,?,?,?,?,?)",
                 {Arg(d.mDevType), Arg(d.channel), Arg(d.mDevAddr), Arg(b.devType), Arg(b.channel), Arg(b.address),
                  Arg(b.sn)});
}

// Only the low address byte is compared: a row stored with address 261 (0x0105) goes when the
// device address is 5.
void delete_device_bind_automate_db(device_infor_class d) {
    devsql::exec(devSql, "delete_device_bind_automate_db", __LINE__,
                 "delete from tb_bindAtuomate where deviceType=? and channel=? and (address & 255)=?",
                 {Arg(d.mDevType), Arg(d.channel), Arg(d.mDevAddr & 0xFF)});
}

// Appends to whatever the list already holds, so calling it twice adds nothing new. The nodes come
// from calloc and belong to the list's owner.
void sync_device_bind_automate_db(device_infor_class d, bind_automate_t** list) {
    if (!list) return;
    sql_stmt st;
    if (devsql::prepare(devSql,
                        "select bindType,bindChannel,bindAddr,sn from tb_bindAtuomate where channel=? and "
                        "deviceType=? and (address & 255)=?",
                        {Arg(d.channel), Arg(d.mDevType), Arg(d.mDevAddr & 0xFF)}, st) != SQLITE_OK) {
        LOG_DEBUG("Can't open statement: %s\n", devSql ? sqlite3_errmsg(devSql) : "no database");
        return;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        bind_automate_t e{};
        e.devType = static_cast<uint16_t>(sql_column_int(st.s, 0));
        e.channel = static_cast<uint16_t>(sql_column_int(st.s, 1));
        e.address = static_cast<uint16_t>(sql_column_int(st.s, 2));
        sql_column_text(st.s, 3, e.sn, sizeof e.sn);
        LOG_DEBUG("[%s] bind type:%04x,addr:%d,sn:%s", "add_bind_automate", e.devType, e.address, e.sn);
        bind_automate_t** tail = list;
        bool dup = false;
        // Walks to the end, leaving tail on the final null link; for an empty list that is the
        // caller's head pointer, so one assignment covers both cases.
        for (; *tail; tail = &(*tail)->next)
            if ((*tail)->devType == e.devType && (*tail)->address == e.address && (*tail)->channel == e.channel &&
                std::strcmp((*tail)->sn, e.sn) == 0)
                dup = true;
        if (dup) continue;
        auto* n = static_cast<bind_automate_t*>(calloc(1, sizeof(bind_automate_t)));
        if (!n) return;
        *n = e;
        *tail = n;
    }
}

// d must still carry the old address, since it selects the rows. The lock spans both updates, so
// another writer that takes it cannot get in between.
void rekey_device_db(device_infor_class d, uint16_t newAddr) {
    std::lock_guard<std::recursive_mutex> lock(devsql::write_mutex());
    devsql::exec(devSql, "rekey_device_db", __LINE__,
                 "update devicetable set address=? where deviceType=? and channel=? and address=?",
                 {Arg(newAddr), Arg(d.mDevType), Arg(d.channel), Arg(d.mDevAddr)});
    devsql::exec(devSql, "rekey_device_db", __LINE__,
                 "update tb_bindAtuomate set address=? where deviceType=? and channel=? and address=?",
                 {Arg(newAddr), Arg(d.mDevType), Arg(d.channel), Arg(d.mDevAddr)});
}
