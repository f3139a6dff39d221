// Group database of the single-bus program. Every value is bound; the connection is opened once
// in serialized mode, so the registry's and the sensor engine's reads without the group lock are
// safe on it.
#include "group/groupDb.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "board/board.h"
#include "common/log.h"
#include "platform/db.h"
#include "platform/text.h"

// Keeps group membership and DALI group ownership in two SQLite tables and rebuilds the in-memory
// groups from them at start-up. Changes go through one helper that binds, steps and reduces the
// outcome to 0 or -1, while the readers prepare their own statements. They share the handle below,
// and while it is null the row functions return -1. group_db_init only opens the database;
// group_gloable_init also creates the tables, so it has to run before the other functions can work
// on a new database.
sqlite3* sqlGrp = nullptr;

namespace {

// insert_data_groupdb binds its values by position, so this column order and that insert must
// change together. "if not exists" leaves an existing table as it is: a column added here does not
// reach a database created earlier.
const char* kGroupTable =
    "create table if not exists grouptable (channel int,gid int,name text,deviceType int,address int,gwSn text);";
const char* kDaliTable = "create table if not exists daliGroup(channel int,daliGid int,groupId int,deviceSum int);";

// Runs one bound statement; fn only labels the failure line. A delete or update that matches no
// row still ends in SQLITE_DONE, so 0 means that the statement ran, not that a row changed.
int write(const char* fn, const char* sql, std::initializer_list<sql_arg> args) {
    if (!sqlGrp) return -1;
    sql_stmt st;
    int rc = sql_prepare(sqlGrp, sql, args, st);
    if (rc == SQLITE_OK) {
        // The expanded text is allocated by SQLite and must be released with sqlite3_free. It can
        // be null, for instance when memory runs out; then the unexpanded sql is logged, and
        // freeing null does nothing.
        char* x = sqlite3_expanded_sql(st.s);
        LOG_DEBUG("cmd:%s", x ? x : sql);
        sqlite3_free(x);
        rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) return 0;
    }
    printf("[%s]sqlite3_exec failed:%d\n", fn, rc);
    return -1;
}

void open_db() {
    if (sqlGrp) return;
    if (db_open_once(&sqlGrp, "/group.db", "group_db_init") != 0) printf("sqlite3_open failed:%d\n", -1);
}

}  // namespace

void group_db_init() { open_db(); }

int insert_data_groupdb(uint16_t channel, const group_t& group, g_device_t device) {
    // One byte longer than boardSn, so a serial number that fills the whole field still has room
    // for its terminator.
    char sn[sizeof board_common_infor.boardSn + 1] = {};
    safe_str_copy(sn, sizeof sn, board_common_infor.boardSn);
    // Does not look for an existing row, and the table has no unique key: adding the same member
    // twice stores two rows.
    return write("insert_data_groupdb", "insert into grouptable values(?,?,?,?,?,?);",
                 {channel, group.group_id, group.groupName, device.deviceType, device.address, sn});
}

int update_groupdb(uint16_t channel, int groupId, const char* name) {
    // The name is repeated in every member row of the group, so a rename touches all of them. A
    // null name is stored as an empty string.
    return write("update_groupdb", "update grouptable set name=? where channel=? and gid=?;",
                 {name ? name : "", channel, groupId});
}

int delete_groupdb(uint16_t channel, int groupId, g_device_t device) {
    FLOG(HISTORY_TYPE_DEVICE, "delete grouptable id:%d", groupId);
    if (device.deviceType == 0xFFFF)
        return write("delete_groupdb", "delete from grouptable where channel=? and gid=?;", {channel, groupId});
    return write("delete_groupdb", "delete from grouptable where channel=? and gid=? and deviceType=? and address=?;",
                 {channel, groupId, device.deviceType, device.address});
}

int delete_daliGroupdb(uint16_t channel, int groupId) {
    LOG_DEBUG("delete grouptable id:%d\n", groupId);
    return write("delete_daliGroupdb", "delete from daliGroup where channel=? and groupId=?;", {channel, groupId});
}

int insert_daliGrp_db(uint16_t channel, uint8_t daliGrpId, int groupId, uint8_t deviceSum) {
    // The table has no key, so the old row is removed first to keep one row per channel and group.
    // The return value is that of the insert alone.
    delete_daliGroupdb(channel, groupId);
    return write("insert_daliGrp_db", "insert into daliGroup values(?,?,?,?);", {channel, daliGrpId, groupId, deviceSum});
}

int get_dali_group_db(uint16_t channel, uint16_t group_id) {
    if (!sqlGrp) return -1;
    sql_stmt st;
    if (sql_prepare(sqlGrp, "select daliGid from daliGroup where channel=? and groupId=?;", {channel, group_id}, st) !=
        SQLITE_OK) {
        fprintf(stderr, "Can't open statement: %s\n", "daliGroup");
        return -1;
    }
    if (sqlite3_step(st.s) != SQLITE_ROW) return -1;
    // The cast keeps the result within 0 to 255, so a stored -1 comes back as 255 and is not
    // mistaken for the -1 that means no row. Numbers above 15 are not filtered here.
    const int gid = static_cast<uint8_t>(sql_column_int(st.s, 0));
    LOG_DEBUG("dali gid:%d", gid);
    return gid;
}

int sync_group_db_device(beyond_group_t** list, const device_infor_class& dev) {
    if (!sqlGrp || !list) return -1;
    sql_stmt st;
    if (sql_prepare(sqlGrp, "select gid from grouptable where channel=? and deviceType=? and address=?;",
                    {dev.channel, dev.mDevType, dev.mDevAddr}, st) != SQLITE_OK) {
        fprintf(stderr, "Can't open statement: %s\n", "grouptable");
        return -1;
    }
    // Bit n stands for DALI group n: a device whose groups own numbers 2 and 5 yields 0x24. -1 is
    // returned when no number was found, which cannot clash with a mask because only bits 0 to 15
    // are set.
    int mask = 0;
    bool any = false;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        const int gid = static_cast<int>(sql_column_int(st.s, 0));
        LOG_DEBUG("[%s] group_id:%d", "add_beyond_group", gid);
        bool present = false;
        // Walks to the end even after a match, so that tail finishes on the null link where a new
        // node is hooked in. Starting at list itself makes an empty list work the same way.
        beyond_group_t** tail = list;
        for (; *tail; tail = &(*tail)->next)
            if ((*tail)->groupId == static_cast<uint16_t>(gid)) present = true;
        if (!present) {
            // calloc leaves next null, which keeps the list terminated. The node stays in the
            // caller's list after return. If the allocation fails the group is left out of the
            // list, but its DALI numbers still count towards the mask.
            auto* n = static_cast<beyond_group_t*>(calloc(1, sizeof(beyond_group_t)));
            if (n) {
                n->status = 1;
                n->groupId = static_cast<uint16_t>(gid);
                *tail = n;
            }
        }
        sql_stmt inner;
        if (sql_prepare(sqlGrp, "select daliGid from daliGroup where groupId=?;", {gid}, inner) != SQLITE_OK) {
            fprintf(stderr, "Can't open statement: %s\n", "daliGroup");
            continue;
        }
        while (sqlite3_step(inner.s) == SQLITE_ROW) {
            const long long g = sql_column_int(inner.s, 0);
            if (g >= 0 && g < 16) {
                mask |= 1 << g;
                any = true;
            }
        }
    }
    return any ? mask : -1;
}

// Start-up load: the member rows in table order, then the DALI group rows of groups that still
// have members (rows of a group without members are dropped, so their numbers come free).
void group_gloable_init() {
    group_init();
    open_db();
    if (sqlGrp) {
        // Failures here are only logged and the load goes on; without a readable table the row
        // count stays 0.
        if (sqlite3_exec(sqlGrp, kGroupTable, nullptr, nullptr, nullptr) != SQLITE_OK)
            printf("sqlite3_exec failed:%d\n", sqlite3_errcode(sqlGrp));
        if (sqlite3_exec(sqlGrp, kDaliTable, nullptr, nullptr, nullptr) != SQLITE_OK)
            printf("sqlite3_exec failed:%d\n", sqlite3_errcode(sqlGrp));
    }
    int rows = 0;
    {
        sql_stmt st(sqlGrp, "select channel,gid,name,deviceType,address from grouptable;");
        if (!st) printf("error : %s\n", "grouptable");
        while (st && sqlite3_step(st.s) == SQLITE_ROW) {
            ++rows;
            channel_group_t ch{};
            ch.channel = static_cast<uint16_t>(sql_column_int(st.s, 0));
            group_t g;
            g.group_id = static_cast<int>(sql_column_int(st.s, 1));
            sql_column_text(st.s, 2, g.groupName, sizeof g.groupName);
            g_device_t d{};
            d.deviceType = static_cast<uint16_t>(sql_column_int(st.s, 3));
            d.address = static_cast<uint16_t>(sql_column_int(st.s, 4));
            d.channel = ch.channel;
            // Type 0x0104 is the one scene_member_block drives with xy coordinates; the flag makes
            // group control add xy frames to its colour commands.
            g.xyFlag = d.deviceType == 0x0104 ? 1 : 0;
            LOG_DEBUG("grpName:%s,group_id:%d,devType:%04X,addr:%d", g.groupName, g.group_id, d.deviceType, d.address);
            insert_group_device(ch, g, d, 0);
            LOG_DEBUG("************************");
        }
    }
    LOG_DEBUG("nrow:%d,ncolumn :%d\n", rows, 5);
    // Without any member row the DALI part is skipped altogether, including the clean-up delete,
    // so an empty or unreadable grouptable does not wipe daliGroup.
    if (rows == 0) {
        LOG_DEBUG("grouptable no data");
    } else {
        show_group_device_list();
        if (sqlGrp)
            write("group_gloable_init",
                  "delete from daliGroup where not exists (select 1 from grouptable t where "
                  "t.channel=daliGroup.channel and t.gid=daliGroup.groupId) or daliGid<0 or daliGid>15;",
                  {});
        sql_stmt st(sqlGrp, "select channel,daliGid,groupId,deviceSum from daliGroup;");
        int drows = 0;
        // One bit per DALI number, shared by all channels. The delete above removes numbers
        // outside 0 to 15, which the shift into 16 bits relies on.
        uint16_t used = 0;
        while (st && sqlite3_step(st.s) == SQLITE_ROW) {
            ++drows;
            const auto ch = static_cast<uint16_t>(sql_column_int(st.s, 0));
            const auto dali = static_cast<uint8_t>(sql_column_int(st.s, 1));
            const int gid = static_cast<int>(sql_column_int(st.s, 2));
            // One number per group and one group per number: a second row of either is stale.
            if ((used >> dali) & 1 || group_dali_slot(ch, gid) >= 0) continue;
            // Number 3 sets 0x0008, so a later row with number 3 is skipped, whichever channel it
            // belongs to.
            used = static_cast<uint16_t>(used | 1u << dali);
            initLocalGroup(ch, dali, gid, static_cast<uint8_t>(sql_column_int(st.s, 3)));
            LOG_DEBUG("************************");
        }
        LOG_DEBUG("nrow:%d,ncolumn :%d\n", drows, 4);
        if (drows == 0) LOG_DEBUG("daliGroup no data");
        initVirtualGroup();
        show_local_group_list();
    }
    LOG_INFO("group_device_init successed!\n");
}
