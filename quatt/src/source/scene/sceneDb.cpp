// Scene database: schema, the start-up load into the scene model and the write-through
// statements. Every value is bound; an assignment replaces its conflicting rows in one savepoint.
#include "scene/sceneDb.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/common.h"
#include "common/log.h"
#include "platform/db.h"
#include "device/device.h"

// The one connection that the load and the write statements share. It is null until
// scene_gloable_init opens the file; insert_dali_scene_db and move_scenedb_member test for that
// and return -1.
sqlite3* sceneSql = nullptr;

namespace {

// Prepares, binds and steps the statement once, and counts a returned row as success too. The
// result tells only whether the statement ran: an update or delete that matches no row also gives
// 0. fn and line serve only the failure message.
int run(const char* fn, int line, const char* sql, std::initializer_list<sql_arg> args, const char* trace = "cmd:%s") {
    sql_stmt st;
    int rc = sql_prepare(sceneSql, sql, args, st);
    if (rc == SQLITE_OK) {
        // The expanded text is a copy owned by SQLite's allocator, hence sqlite3_free. It can be
        // null, and then the SQL with its question marks is logged.
        char* x = sqlite3_expanded_sql(st.s);
        LOG_DEBUG(trace, x ? x : sql);
        sqlite3_free(x);
        rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) printf("[%s][%d]sqlite3_exec failed:%d\n", fn, line, rc);
    return rc;
}

// Holds the connection's own mutex, so that no statement of another thread on this connection
// lands between a savepoint and its release and gets undone with it. That mutex is recursive, so
// the SQLite calls made inside may take it again. It is null when SQLite runs without serialized
// threading, and then nothing is locked.
struct ConnLock {
    sqlite3_mutex* m;
    ConnLock() : m(sceneSql ? sqlite3_db_mutex(sceneSql) : nullptr) {
        if (m) sqlite3_mutex_enter(m);
    }
    ~ConnLock() {
        if (m) sqlite3_mutex_leave(m);
    }
};

int column_int(sqlite3_stmt* s, int col) { return sqlite3_column_int(s, col); }

// Members are loaded before the DALI assignments, because an assignment is kept only when its
// scene is already in the model. virtualSceneInit comes last, after the assignments are in place.
void load() {
    {
        sql_stmt st;
        if (sqlite3_prepare_v2(sceneSql,
                               "select channelScene,id,name,deviceSum,deviceType,channel,address,propType,status,"
                               "dimmer,cct,white,amber,hsv from sceneTable;",
                               -1, &st.s, nullptr) != SQLITE_OK) {
            printf("[%s][%d] error : %s\n", "scene_sqlite_db_init", __LINE__, sqlite3_errmsg(sceneSql));
        } else {
            int n = 0;
            while (sqlite3_step(st.s) == SQLITE_ROW) {
                ++n;
                scene_t s{};
                s.scene_id = column_int(st.s, 1);
                const unsigned char* name = sqlite3_column_text(st.s, 2);
                // The name is cut to 63 bytes to leave room for the terminator, and a NULL column
                // becomes an empty name.
                snprintf(s.sceneName, sizeof s.sceneName, "%.63s", name ? reinterpret_cast<const char*>(name) : "");
                s.deviceSum = static_cast<uint8_t>(column_int(st.s, 3));
                s.devType = static_cast<uint16_t>(column_int(st.s, 4));
                s.xyFlag = s.devType == DEV_TYPE_XY ? 1 : 0;
                scene_device_t m{};
                m.devType = s.devType;
                m.channel = static_cast<uint16_t>(column_int(st.s, 5));
                m.address = static_cast<uint16_t>(column_int(st.s, 6));
                m.propType = static_cast<uint32_t>(sqlite3_column_int64(st.s, 7));
                scene_property p{};
                p.status = static_cast<uint8_t>(column_int(st.s, 8));
                // A restored archive is outside input: the level stays within the table.
                const int v = column_int(st.s, 9);
                p.value = static_cast<uint16_t>(v < 0 ? 0 : v > 1000 ? 1000 : v);
                // The dimmer column holds the level in 0.1 %, not the arc level, so the arc level
                // is derived again: 505 takes table entry 50, and 9 gives 0.
                p.dimmer = scene_load_level(p.value);
                p.cctValue = static_cast<uint16_t>(column_int(st.s, 10));
                p.white = static_cast<uint16_t>(column_int(st.s, 11));
                p.amber = static_cast<uint16_t>(column_int(st.s, 12));
                const unsigned char* hsv = sqlite3_column_text(st.s, 13);
                snprintf(p.hsv, sizeof p.hsv, "%.15s", hsv ? reinterpret_cast<const char*>(hsv) : "");
                // Type 0 updates the model only; any other type would write the row just read back
                // to the file.
                insert_scene_device(static_cast<uint16_t>(column_int(st.s, 0)), s, m, p, 0);
            }
            LOG_DEBUG("nrow :%d,ncolumn:%d\n", n, 14);
        }
        show_scene_device_list();
    }
    struct row_t {
        int channel, sceneid, daliSid, deviceSum;
    };
    // Rows are gathered first because the loop below may delete from the table this select reads.
    std::vector<row_t> rows;
    {
        sql_stmt st;
        if (sqlite3_prepare_v2(sceneSql, "select channel,sceneid,daliSid,deviceSum from daliScene;", -1, &st.s,
                               nullptr) != SQLITE_OK) {
            printf("[%s][%d] error : %s\n", "scene_sqlite_db_init", __LINE__, sqlite3_errmsg(sceneSql));
            return;
        }
        while (sqlite3_step(st.s) == SQLITE_ROW)
            rows.push_back({column_int(st.s, 0), column_int(st.s, 1), column_int(st.s, 2), column_int(st.s, 3)});
    }
    if (rows.empty()) daliSceneInit(0, 0, 0, 0);
    for (const row_t& r : rows) {
        // A number beyond 15 would become another DALI command; a scene without members on the
        // channel would hold its number for ever.
        entry_lock_scene();
        // The scene must be in the model on the row's own channel; the same id on another channel
        // does not count.
        bool present = false;
        for (ChannelScene_t* c = scene_public.ChannelScene; c; c = c->next)
            if (c->channel == r.channel)
                for (scene_t* s = c->scene; s; s = s->next) present = present || s->scene_id == r.sceneid;
        entry_unlock_scene();
        if (r.daliSid < 0 || r.daliSid > 15 || !present) {
            LOG_INFO("drop dali scene:%d of scene:%d on channel:%d", r.daliSid, r.sceneid, r.channel);
            // All three columns are matched, so another row of the same scene with a usable number
            // survives.
            run("scene_sqlite_db_init", __LINE__, "delete from daliScene where channel=? and sceneid=? and daliSid=?;",
                {r.channel, r.sceneid, r.daliSid});
            continue;
        }
        // A scene whose members were all removed still holds its number in the gear.
        const int sum = r.deviceSum <= 0 ? 1 : r.deviceSum > 255 ? 255 : r.deviceSum;
        // The sum is limited to 1-255 before the cast; 300 would otherwise wrap to 44.
        daliSceneInit(static_cast<uint16_t>(r.channel), r.sceneid, static_cast<uint8_t>(r.daliSid),
                      static_cast<uint8_t>(sum));
    }
    virtualSceneInit();
}

}  // namespace

// scene_init runs first, since the load fills the model. If the file cannot be opened, the load is
// skipped and start-up goes on.
void scene_gloable_init() {
    scene_init();
    if (db_open_once(&sceneSql, "/DALI/scene.db", "scene_sqlite_db_init") == 0) {
        const char* t1 =
            "create table if not exists sceneTable   (channelScene int,id int,name text,deviceSum int,deviceType int,"
            "channel int,address int,  propType int,status char,dimmer int,cct int,white int,amber int,hsv text);";
        const char* t2 = "create table if not exists daliScene (channel int,sceneid int,daliSid int,deviceSum int);";
        for (const char* sql : {t1, t2}) {
            int rc = sqlite3_exec(sceneSql, sql, nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) printf("[%s][%d]sqlite3_exec failed:%d\n", "scene_sqlite_db_init", __LINE__, rc);
        }
        load();
    }
    show_dali_scene_list();
    show_virtual_scene_list();
    LOG_DEBUG("scene_device_init successed!\n");
}

// The structs are copies, so terminating the strings here leaves the caller's data alone.
int insert_data_sceneDb(uint16_t channel, scene_t s, scene_device_t m, scene_property p) {
    LOG_DEBUG("propType:%04X", m.propType);
    s.sceneName[sizeof s.sceneName - 1] = 0;
    p.hsv[sizeof p.hsv - 1] = 0;
    // No column names are given, so the 14 values must keep the order of the create statement.
    // p.value goes into the dimmer column, where load() expects it.
    return run("insert_data_sceneDb", __LINE__, "insert into sceneTable values(?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
               {channel, s.scene_id, s.sceneName, s.deviceSum, m.devType, m.channel, m.address, m.propType, p.status,
                p.value, p.cctValue, p.white, p.amber, p.hsv});
}

// Five columns identify the member: channelScene is the scene's channel, channel the member's own.
// Name and deviceSum stay as stored.
int update_scene_propertyDb(uint16_t channel, scene_t s, scene_device_t m, scene_property p) {
    p.hsv[sizeof p.hsv - 1] = 0;
    return run("update_scene_propertyDb", __LINE__,
               "update sceneTable set propType=?,status=?,dimmer=?,cct=?,white=?,amber=?,hsv=? where channelScene=? "
               "and id=? and deviceType=? and channel=? and address=?;",
               {m.propType, p.status, p.value, p.cctValue, p.white, p.amber, p.hsv, channel, s.scene_id, m.devType,
                m.channel, m.address},
               "sqlilte cmd:%s");
}

// The name is repeated in each member row, so all rows of the scene on this channel change
// together.
int update_sceneDb(uint16_t channel, int id, const char* name) {
    return run("update_sceneDb", __LINE__, "update sceneTable set name=? where channelScene=? and id=?;",
               {name ? name : "", channel, id});
}

// Touches member rows only; the scene's row in daliScene needs delete_dali_scene_db.
int delete_sceneDb(uint16_t channel, int id, scene_device_t m) {
    if (m.devType == 0xFFFF)
        return run("delete_sceneDb", __LINE__, "delete from sceneTable where channelScene=? and id=? ;", {channel, id});
    return run("delete_sceneDb", __LINE__,
               "delete from sceneTable where channelScene=? and id=? and deviceType=? and channel=? and address=?;",
               {channel, id, m.devType, m.channel, m.address});
}

// Keeps one number per scene and one scene per number on a channel. With scene 5 on number 3 and
// scene 7 on number 4, assigning 4 to scene 5 deletes both rows and leaves only 5 on 4.
int insert_dali_scene_db(int channel, int sceneId, uint8_t daliSid, uint8_t deviceSum) {
    if (!sceneSql || daliSid > 15) return -1;
    ConnLock lock;
    // Both statements or neither: a failed insert must not leave the scene without its row.
    int rc = sqlite3_exec(sceneSql, "savepoint dali_scene_write;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = run("insert_dali_scene_db", __LINE__, "delete from daliScene where channel=? and (sceneid=? or daliSid=?);",
                 {channel, sceneId, daliSid});
    if (rc == SQLITE_OK)
        rc = run("insert_dali_scene_db", __LINE__, "insert into daliScene values(?,?,?,?);",
                 {channel, sceneId, daliSid, deviceSum});
    // Inside an open transaction the release leaves the rows waiting for the outer commit;
    // otherwise it commits them.
    if (rc == SQLITE_OK) rc = sqlite3_exec(sceneSql, "release dali_scene_write;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // "rollback to" undoes the changes but keeps the savepoint open, so the release must
        // follow.
        sqlite3_exec(sceneSql, "rollback to dali_scene_write; release dali_scene_write;", nullptr, nullptr, nullptr);
        return rc;
    }
    return 0;
}

int delete_dali_scene_db(int channel, int daliSid) {
    return run("delete_dali_scene_db", __LINE__, "delete from daliScene where channel=? and daliSid=? ;",
               {channel, daliSid});
}

// Matches the member's own channel and not channelScene, so one statement reaches its rows in
// every scene.
int move_scenedb_member(uint16_t channel, uint16_t devType, uint16_t from, uint16_t to) {
    if (!sceneSql) return -1;
    return run("move_scenedb_member", __LINE__,
               "update sceneTable set address=? where channel=? and deviceType=? and address=?;",
               {to, channel, devType, from});
}
