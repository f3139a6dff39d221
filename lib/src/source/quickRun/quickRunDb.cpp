// The one-click run database: one table, one row per output object and one per property value
// of a step (see quickRun.h).
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/db.h"
#include "platform/db_change.h"
#include "quickRun/quickRun.h"
#include "quickRun/quickRun_ops.h"

namespace {

// Stays null until quickRun_gloable_init opens the database; the statements in this file run on
// this one handle.
sqlite3* quickSql = nullptr;
constexpr int kSchemaVersion = 2;

void exec_sql(const char* name, int line, const char* sql, std::initializer_list<sql_arg> args) {
    exec_bound(quickSql, name, line, sql, args);
}

// Flattens a run into rows: rowType 1 for an output object, rowType 2 for one property value of a
// step. Each row repeats the run's id, name, mode and status, and a value row also its step's
// index and times. Two objects and three steps of two values each give 2 + 3 * 2 = 8 rows. Opens
// no change itself, so the caller's change must span it.
void write_rows(const quick_run_t& r) {
    const char* mode = r.mode[0] ? r.mode : "single";
    const char* sql =
        "insert into quickRunTable (id,rowType,name,mode,status,deviceType,channel,address,cycleIndex,fadeTime,"
        "pauseTime,dpid,dimmer,cct,hsv) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);";
    for (const quick_run_obj_t* o = r.quick_run_obj; o; o = o->next)
        exec_sql("insert_quickRun_Db", __LINE__, sql,
                 {r.id, 1, r.name, mode, r.status, o->device_infor.mDevType, o->device_infor.channel,
                  o->device_infor.mDevAddr, 0, 0, 0, 0, 0, 0, ""});
    for (const cycleData_t* c = r.cycleData; c; c = c->next)
        for (const run_obj_property_t* p = c->run_obj_property; p; p = p->next)
            exec_sql("insert_quickRun_Db", __LINE__, sql,
                     {r.id, 2, r.name, mode, r.status, 0, 0, 0, c->index, c->fadeTime, c->pauseTime, p->dpid, p->dimmer,
                      p->cctValue, p->hsv});
}

// Whether the table has the current layout at the current version. *readable is false when the
// layout could not be read at all.
bool table_current(bool* readable) {
    *readable = true;
    // 0 is also what SQLite reports for a database that was never stamped, so a failed read and a
    // new file both count as not current.
    int version = 0;
    {
        sql_stmt st(quickSql, "pragma user_version;");
        if (st && sqlite3_step(st.s) == SQLITE_ROW) version = sqlite3_column_int(st.s, 0);
    }
    sql_stmt st(quickSql, "pragma table_info(quickRunTable);");
    if (!st) {
        *readable = false;
        return false;
    }
    bool mode = false, index = false, rowType = false, old = false;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        const char* c = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 1));
        if (!c) continue;
        mode = mode || strcmp(c, "mode") == 0;
        index = index || strcmp(c, "cycleIndex") == 0;
        rowType = rowType || strcmp(c, "rowType") == 0;
        old = old || strcmp(c, "isSn") == 0 || strcmp(c, "gwSn") == 0;
    }
    // A loop that ended early saw only part of the columns; judging by those could set a good
    // table aside.
    if (rc != SQLITE_DONE) {
        *readable = false;
        return false;
    }
    return mode && index && rowType && !old && version == kSchemaVersion;
}

void migrate() {
    bool readable = true;
    if (table_current(&readable)) return;
    if (!readable) {
        // A layout that cannot be read now may be read at the next start: keep the rows where
        // they are rather than setting every stored run aside.
        printf("[%s][%d] quickRunTable layout unreadable: %s\n", "quickRun_sqlite_db_init", __LINE__, sqlite3_errmsg(quickSql));
        return;
    }
    // The rename fails while its target name is taken, so an earlier set-aside table goes first
    // and at most one is kept.
    sqlite3_exec(quickSql, "drop table if exists quickRunTableLegacy;", nullptr, nullptr, nullptr);
    // On a new database there is nothing to rename; the statement fails, nothing is logged, and
    // the create below does the work.
    if (sqlite3_exec(quickSql, "alter table quickRunTable rename to quickRunTableLegacy;", nullptr, nullptr, nullptr) ==
        SQLITE_OK)
        quick_run_log("quickRun table of an older layout set aside as quickRunTableLegacy; its runs are not loaded");
    const int rc = sqlite3_exec(quickSql,
                                "create table if not exists quickRunTable (id int, rowType int, name text, mode text, "
                                "status int, deviceType int, channel int, address int, cycleIndex int, fadeTime int, "
                                "pauseTime int, dpid int, dimmer int, cct int, hsv text);",
                                nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        printf("[%s][%d]sqlite3_exec failed:%d\n", "quickRun_create_table", __LINE__, rc);
        return;
    }
    // Stamped only after the create succeeded, so a failed create is tried again at the next
    // start.
    sqlite3_exec(quickSql, "pragma user_version=2;", nullptr, nullptr, nullptr);
}

// Walks the links rather than the nodes, so a new run lands at the tail and an empty list needs no
// special case. Returns null only when the allocation fails, with the list unchanged.
quick_run_t* find_or_add(quick_run_t** head, uint16_t id, bool* created) {
    quick_run_t** pp = head;
    while (*pp && (*pp)->id != id) pp = &(*pp)->next;
    *created = *pp == nullptr;
    if (!*pp) *pp = static_cast<quick_run_t*>(calloc(1, sizeof(quick_run_t)));
    return *pp;
}

// Adds a zeroed node at the tail, which keeps the order of the rows; the zeroed next ends the
// list. On a failed allocation it returns null and the list stays as it was.
template <typename T>
T* append(T** head) {
    T** pp = head;
    while (*pp) pp = &(*pp)->next;
    *pp = static_cast<T*>(calloc(1, sizeof(T)));
    return *pp;
}

void free_temp(quick_run_t* r) {
    while (r) {
        quick_run_t* n = r->next;
        quick_run_free_objs(r->quick_run_obj);
        quick_run_free_steps(r->cycleData);
        free(r);
        r = n;
    }
}

// Rebuilds the runs in a temporary list, then hands each one to insertQuickRun. The sort puts a
// run's object rows before its value rows, and the value rows in step order, so steps are appended
// in ascending index.
void quickRun_load_from_db() {
    // rowid keeps the objects, and the property values of one step, in the order they were written.
    sql_stmt st(quickSql,
                "select id,name,mode,status,deviceType,channel,address,cycleIndex,fadeTime,pauseTime,dpid,dimmer,cct,"
                "hsv,rowType from quickRunTable order by id,rowType,cycleIndex,rowid;");
    if (!st) {
        printf("[%s][%d] error : %s\n", "quickRun_load_from_db", __LINE__, quickSql ? sqlite3_errmsg(quickSql) : "");
        return;
    }
    quick_run_t* runs = nullptr;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        const auto id = static_cast<uint16_t>(sql_column_int(st.s, 0));
        bool created = false;
        quick_run_t* r = find_or_add(&runs, id, &created);
        // Leaving the loop here keeps rc at SQLITE_ROW, which the check after the loop does not
        // report as a database error. The runs gathered so far are still handed over.
        if (!r) break;
        // Name, mode and status are the same in each row of a run, so the first row supplies them.
        if (created) {
            r->id = id;
            sql_column_text(st.s, 1, r->name, sizeof r->name);
            if (sqlite3_column_type(st.s, 2) == SQLITE_NULL)
                snprintf(r->mode, sizeof r->mode, "single");
            else
                sql_column_text(st.s, 2, r->mode, sizeof r->mode);
            r->status = static_cast<uint8_t>(sql_column_int(st.s, 3));
        }
        const long long rowType = sql_column_int(st.s, 14);
        if (rowType == 1) {
            quick_run_device_t d{static_cast<uint16_t>(sql_column_int(st.s, 4)), static_cast<uint16_t>(sql_column_int(st.s, 5)),
                                 static_cast<uint16_t>(sql_column_int(st.s, 6))};
            bool dup = false;
            for (const quick_run_obj_t* o = r->quick_run_obj; o && !dup; o = o->next)
                dup = o->device_infor.mDevType == d.mDevType && o->device_infor.channel == d.channel &&
                      o->device_infor.mDevAddr == d.mDevAddr;
            // A repeated object is dropped before the count, so number matches the length of the
            // object list.
            if (dup) continue;
            quick_run_obj_t* o = append(&r->quick_run_obj);
            if (!o) break;
            o->device_infor = d;
            ++r->number;
        } else if (rowType == 2) {
            const auto index = static_cast<uint16_t>(sql_column_int(st.s, 7));
            cycleData_t* c = r->cycleData;
            while (c && c->index != index) c = c->next;
            // Only the first row of a step sets its times; further rows with the same index just
            // add a property value to it.
            if (!c) {
                c = append(&r->cycleData);
                if (!c) break;
                c->index = index;
                c->fadeTime = static_cast<uint16_t>(sql_column_int(st.s, 8));
                c->pauseTime = static_cast<uint16_t>(sql_column_int(st.s, 9));
            }
            run_obj_property_t* p = append(&c->run_obj_property);
            if (!p) break;
            p->dpid = static_cast<uint8_t>(sql_column_int(st.s, 10));
            p->dimmer = static_cast<uint16_t>(sql_column_int(st.s, 11));
            p->cctValue = static_cast<uint16_t>(sql_column_int(st.s, 12));
            sql_column_text(st.s, 13, p->hsv, sizeof p->hsv);
        }
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        printf("[%s][%d] error : %s\n", "quickRun_load_from_db", __LINE__, sqlite3_errmsg(quickSql));
    for (quick_run_t* r = runs; r; r = r->next) {
        // A run needs at least one object and one step to enter the run list; its rows stay in the
        // table.
        if (!r->quick_run_obj || !r->cycleData) continue;
        quick_run_t one = *r;
        // The copy is cut from the temporary list so that it stands for one run only.
        one.next = nullptr;
        // Type 0, because the rows are already on disk. insertQuickRun copies the lists, so
        // free_temp can release all of the originals afterwards.
        insertQuickRun(one, 0);
    }
    free_temp(runs);
}

}  // namespace

bool quick_run_rewrite_Db(const quick_run_t& run) {
    if (!quickSql) {
        printf("[%s][%d]sqlite3_exec failed:%d\n", "insert_quickRun_Db", __LINE__, SQLITE_MISUSE);
        return false;
    }
    // The delete and the inserts join this change, so they reach the disk together. The delete has
    // to come first: it goes by id and would also remove freshly written rows.
    db_change change(quickSql);
    delete_quickRunDbById(run.id);
    insert_quickRun_Db(run);
    return change.commit() == SQLITE_OK;
}

void quickRun_gloable_init(const quick_run_ops_t& ops) {
    // The callbacks are kept before anything else because logging and loading use them, and the
    // list is emptied before stored runs enter it. If the database cannot be opened, start-up goes
    // on with an empty list.
    quick_run_ops() = ops;
    quickRunInit();
    if (db_open_once(&quickSql, ops.db_path ? ops.db_path : "/DALI/quickRun.db", "quickRun_sqlite_db_init") == 0) {
        migrate();
        quickRun_load_from_db();
    }
    showQuickRunList();
    quick_run_log("quickRun_gloable_init successed!\n");
}

namespace {
// One statement as one stored change; true when it is on disk.
bool change_one(const char* name, int line, const char* sql, std::initializer_list<sql_arg> args) {
    db_change change(quickSql);
    exec_sql(name, line, sql, args);
    return change.commit() == SQLITE_OK;
}
}  // namespace

bool delete_quickRunDbById(uint16_t id) {
    return change_one("delete_quickRunDbById", __LINE__, "delete from quickRunTable where id=?;", {id});
}

void insert_quickRun_Db(quick_run_t quick_run) { write_rows(quick_run); }

// Updates all rows of the run, since each carries the status; the name update below works the same
// way.
bool update_quickRun_statusDb(uint16_t id, uint8_t status) {
    return change_one("update_quickRun_statusDb", __LINE__, "update quickRunTable set status=? where id=?;",
                      {status, id});
}

bool update_quickRun_nameDb(uint16_t id, const char* name) {
    // No name means nothing to store, which counts as success.
    if (!name) return true;
    return change_one("update_quickRun_nameDb", __LINE__, "update quickRunTable set name=? where id=?;", {name, id});
}
