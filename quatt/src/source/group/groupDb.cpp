// Group database: schema and start-up repair of /DALI/group.db, the load into the group model
// and the write-through statements. Every value is bound; the two multi-statement writes run
// in a savepoint under the connection's own mutex.
#include "group/groupDb.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "platform/db.h"
#include "platform/db_savepoint.h"

// Keeps group membership and DALI group assignments in two SQLite tables on one shared connection
// and rebuilds the in-memory group model from them. Opening creates and repairs the tables, then
// the load feeds member rows into the model, followed by the DALI assignments and finally the
// virtual groups. Later writes change only the tables; the model is left to the callers.
// Single-statement writes go straight through run, while those that need several statements hold
// the connection mutex and a savepoint so that they succeed or fail together.
sqlite3* sqlGrp = nullptr;
// Set at the end of group_memory_init; while it is nonzero a further call returns at once, so rows
// are not inserted into the model twice.
uint8_t group_memory_loaded = 0;

namespace {

// Prepares and binds; logs the statement as "cmd:%s" when trace is set.
int prepare(const char* sql, std::initializer_list<sql_arg> args, sql_stmt& st, bool trace) {
    int rc = sql_prepare(sqlGrp, sql, args, st);
    if (rc != SQLITE_OK) return rc;
    if (trace) {
        char* x = sqlite3_expanded_sql(st.s);
        // The expanded text shows the bound values; when SQLite cannot build it, the statement
        // with its placeholders is logged instead.
        LOG_DEBUG("cmd:%s", x ? x : sql);
        sqlite3_free(x);
    }
    return SQLITE_OK;
}

// One statement that returns no rows; the SQLite code.
int run(const char* sql, std::initializer_list<sql_arg> args, bool trace = true) {
    // A single step is enough because the statements passed here are deletes, inserts and updates,
    // which finish their work in it.
    sql_stmt st;
    int rc = prepare(sql, args, st, trace);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(st.s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Turns a SQLite code into the 0 or -1 the public writes return. A delete or update that matches
// no row is still SQLITE_OK and so gives 0.
int report(const char* fn, int line, int rc) {
    if (rc == SQLITE_OK) return 0;
    printf("[%s][%d]sqlite3_exec failed:%d\n", fn, line, rc);
    return -1;
}

// Statements of one write run together: no statement of another thread falls between them.
struct ConnLock {
    // SQLite's connection mutex is recursive, so the thread holding it can run statements and take
    // a nested ConnLock. It stays null, and nothing is locked, without a connection or when SQLite
    // runs without connection mutexes.
    sqlite3_mutex* m;
    ConnLock() : m(sqlGrp ? sqlite3_db_mutex(sqlGrp) : nullptr) {
        if (m) sqlite3_mutex_enter(m);
    }
    ~ConnLock() {
        if (m) sqlite3_mutex_leave(m);
    }
};

// The length is bounded by the field size, so a serial number that fills the field without a
// terminating zero is not read past its end.
std::string serial() {
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
}

// Stores one assignment and keeps both rules of the table: on a channel a group has one DALI
// group, and a DALI group has one owner.
int dali_row(const char* fn, uint16_t channel, uint8_t daliGrpId, int groupId, uint8_t deviceSum) {
    if (daliGrpId > 15) {
        LOG_DEBUG("invalid daliGrpId:%d,groupId:%d", daliGrpId, groupId);
        return -1;
    }
    if (!sqlGrp) return -1;
    // Declared before the savepoint, so it is destroyed after it and the mutex is still held while
    // the savepoint ends.
    ConnLock lock;
    db_savepoint sp(sqlGrp);
    if (!sp.open()) {
        LOG_INFO("dali group savepoint failed:%d", sqlite3_errcode(sqlGrp));
        return -1;
    }
    // Clears whatever clashes with the new row on either key, otherwise the unique indexes would
    // refuse the insert. With rows 3 for group 10 and 5 for group 20 on a channel, storing 3 for
    // group 20 deletes both and leaves the single row 3 for group 20.
    int rc = run("delete from daliGroup where channel=? and (groupId=? or daliGid=?);", {channel, groupId, daliGrpId});
    if (rc == SQLITE_OK)
        rc = run("insert into daliGroup values(?,?,?,?);", {channel, daliGrpId, groupId, deviceSum});
    if (rc != SQLITE_OK) sp.fail();
    if (sp.commit() != SQLITE_OK) {
        printf("[%s][%d]sqlite3_exec failed:%d\n", fn, __LINE__, rc);
        return -1;
    }
    return 0;
}

}  // namespace

int group_sqlite_db_prepare() {
    if (db_open_once(&sqlGrp, "/DALI/group.db", "group_sqlite_db_prepare") != 0) return -1;
    int rc = sqlite3_exec(sqlGrp,
                          "create table if not exists grouptable (channel int,gid int,name text,deviceType int,"
                          "address int,gwSn text);",
                          nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        printf("[%s][%d]sqlite3_exec failed:%d\n", "group_sqlite_db_prepare", __LINE__, rc);
        return -1;
    }
    rc = sqlite3_exec(sqlGrp, "create table if not exists daliGroup(channel int,daliGid int,groupId int,deviceSum int);",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        LOG_INFO("sqlite3_exec failed:%d\n", rc);
        return -1;
    }
    // The order matters: the duplicates have to go before the unique indexes are created, since
    // SQLite refuses such an index over duplicate keys. Of several clashing rows the one with the
    // highest rowid stays.
    static const struct {
        const char* label;
        const char* sql;
    } repair[] = {
        {"delete invalid daliGroup", "delete from daliGroup where daliGid < 0 or daliGid > 15;"},
        {"dedupe daliGroup groupId",
         "delete from daliGroup where rowid not in (select max(rowid) from daliGroup group by channel,groupId);"},
        {"dedupe daliGroup daliGid",
         "delete from daliGroup where rowid not in (select max(rowid) from daliGroup group by channel,daliGid);"},
        {"create daliGroup group index",
         "create unique index if not exists daliGroup_channel_group_idx on daliGroup(channel,groupId);"},
        {"create daliGroup dali index",
         "create unique index if not exists daliGroup_channel_dali_idx on daliGroup(channel,daliGid);"},
    };
    // A failed repair step is logged and the next one still runs; the function returns 0 all the
    // same. The steps can be repeated on a table that is already in order, which happens because
    // both start-up functions call this one.
    for (const auto& r : repair) {
        char* err = nullptr;
        rc = sqlite3_exec(sqlGrp, r.sql, nullptr, nullptr, &err);
        if (rc != SQLITE_OK) LOG_INFO("%s failed:%d err:%s", r.label, rc, err ? err : "");
        sqlite3_free(err);
    }
    return 0;
}

void group_db_init() {
    group_init();
    if (group_sqlite_db_prepare() == 0) LOG_DEBUG("group_db_init successed!\n");
}

void group_memory_init() {
    if (group_memory_loaded || group_sqlite_db_prepare() != 0) return;
    {
        sql_stmt st;
        if (prepare("select channel,gid,name,deviceType,address from grouptable;", {}, st, false) != SQLITE_OK) {
            printf("[%s][%d] error : %s\n", "group_memory_init", __LINE__, sqlite3_errmsg(sqlGrp));
        } else {
            int n = 0;
            while (sqlite3_step(st.s) == SQLITE_ROW) {
                ++n;
                channel_group_t c{};
                c.channel = static_cast<uint16_t>(sqlite3_column_int(st.s, 0));
                group_t g{};
                g.group_id = sqlite3_column_int(st.s, 1);
                const unsigned char* name = sqlite3_column_text(st.s, 2);
                // At most 63 characters are kept, which leaves room for the terminating zero in
                // the 64-byte name; a NULL name becomes empty.
                snprintf(g.groupName, sizeof g.groupName, "%.63s", name ? reinterpret_cast<const char*>(name) : "");
                g_device_t m{};
                m.deviceType = static_cast<uint16_t>(sqlite3_column_int(st.s, 3));
                m.address = static_cast<uint16_t>(sqlite3_column_int(st.s, 4));
                m.channel = c.channel;
                // The table has no column for this flag, so it is derived from the member's device
                // type.
                g.xyFlag = m.deviceType == DEV_TYPE_XY ? 1 : 0;
                // Type 0 keeps a loaded member from being counted as an addition in groupSum.
                insert_group_device(c, g, m, 0);
            }
            LOG_DEBUG("nrow:%d,ncolumn :%d\n", n, 6);
        }
    }
    show_group_device_list();
    {
        struct row_t {
            uint16_t channel;
            int daliGid, groupId, deviceSum;
        };
        // The rows are collected before they are handled, because the loop below may delete from
        // the same table, which would disturb a select still being stepped.
        std::vector<row_t> rows;
        sql_stmt st;
        if (prepare("select channel,daliGid,groupId,deviceSum from daliGroup;", {}, st, false) != SQLITE_OK) {
            printf("[%s][%d] error : %s\n", "group_memory_init", __LINE__, sqlite3_errmsg(sqlGrp));
        } else {
            while (sqlite3_step(st.s) == SQLITE_ROW)
                rows.push_back({static_cast<uint16_t>(sqlite3_column_int(st.s, 0)), sqlite3_column_int(st.s, 1),
                                sqlite3_column_int(st.s, 2), sqlite3_column_int(st.s, 3)});
        }
        for (const row_t& r : rows) {
            // An assignment whose group has no member on the channel would hold a DALI group for ever.
            g_device_t one{};
            // Relies on the members having been loaded above: before that, this count would be 0
            // for the assignments and they would be deleted. One slot is enough to tell empty from
            // not empty.
            if (group_members_on_channel(r.channel, r.groupId, &one, 1) == 0) {
                LOG_INFO("drop dali group:%d of group:%d without members on channel:%d", r.daliGid, r.groupId, r.channel);
                delete_daliGroupdb(r.channel, r.groupId);
                continue;
            }
            // The member count is limited to what uint8_t holds, so a stored 300 becomes 255 and a
            // negative value 0; a plain cast would turn 300 into 44.
            initLocalGroup(r.channel, static_cast<uint8_t>(r.daliGid), r.groupId,
                           static_cast<uint8_t>(r.deviceSum < 0 ? 0 : r.deviceSum > 255 ? 255 : r.deviceSum));
        }
    }
    initVirtualGroup();
    show_local_group_list();
    group_memory_loaded = 1;
}

int insert_data_groupdb(uint16_t channel, group_t group, g_device_t device) {
    if (!sqlGrp) return -1;
    // The group is passed by value, so ending the name here changes only the local copy and bounds
    // the text that is bound below.
    group.groupName[sizeof group.groupName - 1] = 0;
    const std::string sn = serial();
    ConnLock lock;
    db_savepoint sp(sqlGrp);
    if (!sp.open()) {
        LOG_INFO("group member persistence failed:%d %s", sqlite3_errcode(sqlGrp), sqlite3_errmsg(sqlGrp));
        return -1;
    }
    // The table has no unique index on members, so the old row is removed first. Adding the same
    // member again therefore replaces its name and serial number instead of leaving a second row.
    int rc = run("delete from grouptable where channel=? and gid=? and deviceType=? and address=?;",
                 {channel, group.group_id, device.deviceType, device.address});
    if (rc == SQLITE_OK)
        rc = run("insert into grouptable values(?,?,?,?,?,?);",
                 {channel, group.group_id, group.groupName, device.deviceType, device.address, sn.c_str()});
    if (rc != SQLITE_OK) sp.fail();
    const int done = sp.commit();
    if (done != SQLITE_OK) {
        // Logs the code of the failing statement if there was one, otherwise that of the commit.
        LOG_INFO("group member persistence failed:%d %s", rc != SQLITE_OK ? rc : done, sqlite3_errmsg(sqlGrp));
        return -1;
    }
    return 0;
}

// The savepoint here encloses the one insert_data_groupdb opens per member, so members already
// written are undone when a later one fails. An empty list writes nothing and gives 0 if the
// savepoint opens and commits.
int store_group_members(uint16_t channel, const group_t& group, const std::vector<g_device_t>& members) {
    if (!sqlGrp) return -1;
    ConnLock lock;
    db_savepoint sp(sqlGrp);
    if (!sp.open()) return -1;
    for (const g_device_t& m : members)
        if (insert_data_groupdb(channel, group, m) != 0) {
            sp.fail();
            break;
        }
    return sp.commit() == SQLITE_OK ? 0 : -1;
}

int delete_group_rows(int groupId) {
    if (!sqlGrp) return -1;
    ConnLock lock;
    db_savepoint sp(sqlGrp);
    if (!sp.open()) return -1;
    // The second delete is skipped when the first fails, and either failure marks the savepoint as
    // failed, so member rows and assignments do not part.
    if (run("delete from grouptable where gid=?;", {groupId}) != SQLITE_OK ||
        run("delete from daliGroup where groupId=?;", {groupId}) != SQLITE_OK)
        sp.fail();
    FLOG(HISTORY_TYPE_INFO, "delete grouptable id:%d", groupId);
    return report("delete_group_rows", __LINE__, sp.commit());
}

// Renames the group's rows on one channel only; a null name is stored as empty text.
int update_groupdb(uint16_t channel, int groupId, const char* name) {
    return report("update_groupdb", __LINE__,
                  run("update grouptable set name=? where channel=? and gid=?;", {name ? name : "", channel, groupId}));
}

int update_groupdb_by_group_id(int groupId, const char* name) {
    int rc = run("update grouptable set name=? where gid=?;", {name ? name : "", groupId});
    if (rc != SQLITE_OK) {
        LOG_INFO("[%s]sqlite3_exec failed:%d", "update_groupdb_by_group_id", rc);
        return -1;
    }
    return 0;
}

int delete_groupdb(uint16_t channel, int groupId, g_device_t device) {
    int rc;
    // With 0xFFFF the channel and address are ignored. Rows in daliGroup are not touched in either
    // case; delete_daliGroupdb or delete_group_rows removes those.
    if (device.deviceType == 0xFFFF)
        rc = run("delete from grouptable where gid=?;", {groupId});
    else
        rc = run("delete from grouptable where channel=? and gid=? and deviceType=? and address=?;",
                 {channel, groupId, device.deviceType, device.address});
    FLOG(HISTORY_TYPE_INFO, "delete grouptable id:%d", groupId);
    return report("delete_groupdb", __LINE__, rc);
}

// Inserting and updating are the same operation, since dali_row replaces any row that holds the
// group or the DALI group on the channel.
int insert_daliGrp_db(uint16_t channel, uint8_t daliGrpId, int groupId, uint8_t deviceSum) {
    return dali_row("insert_daliGrp_db", channel, daliGrpId, groupId, deviceSum);
}

int update_daliGroupdb(uint16_t channel, uint8_t daliGrpId, int groupId, uint8_t deviceSum) {
    return dali_row("insert_daliGrp_db", channel, daliGrpId, groupId, deviceSum);
}

int delete_daliGroupdb(uint16_t channel, int groupId) {
    LOG_DEBUG("delete grouptable id:%d\n", groupId);
    return report("delete_daliGroupdb", __LINE__,
                  run("delete from daliGroup where channel=? and groupId=?;", {channel, groupId}));
}

// Only adds to the list: entries already there stay, even when the table has no row for them. The
// new nodes belong to the caller's list.
void sync_group_db_device(beyond_group_t** head, device_infor_class device) {
    if (!head) return;
    if (!sqlGrp) {
        LOG_DEBUG("[%s] group db is not ready", "sync_group_db_device");
        return;
    }
    sql_stmt st;
    if (prepare("select gid from grouptable where channel=? and deviceType=? and address=?;",
                {device.channel, device.mDevType, device.mDevAddr}, st, true) != SQLITE_OK) {
        fprintf(stderr, "Can't open statement: %s\n", sqlite3_errmsg(sqlGrp));
        return;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        const int gid = sqlite3_column_int(st.s, 0);
        LOG_DEBUG("[%s] group_id:%d", "add_beyond_group", gid);
        beyond_group_t** p = head;
        bool present = false;
        // The walk runs to the end even after a match, so p finishes on the null link where a new
        // node is attached; for an empty list that is head itself. With 4 and 7 listed and rows 7
        // and 9, 7 is skipped and 9 is appended.
        for (; *p; p = &(*p)->next)
            if ((*p)->groupId == gid) present = true;
        if (present) continue;
        auto* b = new (std::nothrow) beyond_group_t{};
        // When memory runs out the groups appended so far remain in the list.
        if (!b) return;
        b->status = 1;
        b->groupId = static_cast<uint16_t>(gid);
        *p = b;
    }
}

// Matches on channel, device type and old address without naming a group, so one update moves the
// gear in the groups that list it. A gear without memberships gives 0 as well.
int move_groupdb_member(uint16_t channel, uint16_t deviceType, uint16_t from, uint16_t to) {
    if (!sqlGrp) return -1;
    return report(__func__, __LINE__,
                  run("update grouptable set address=? where channel=? and deviceType=? and address=?;",
                      {to, channel, deviceType, from}));
}
