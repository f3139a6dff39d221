// Scene database of the single-bus program. Every value is bound; the connection is opened once
// in serialized mode, so the rename that runs without the scene lock is safe on it.
#include "scene/sceneDb.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/mcu_frame.h"
#include "platform/db.h"
#include "platform/effect_hold.h"
#include "platform/text.h"

// Keeps scene members and the DALI scene numbers of scenes in two SQLite tables, and sends the
// DALI frames that recall a scene, remove it from gear or store it there again. The database
// functions share the connection sceneSql, which is null until scene_gloable_init has opened it;
// with a null handle the row writers print and return -1, and the lookups return without touching
// their arguments. Start-up fills the model in a fixed order: member rows first, then the DALI
// numbers that have members behind them, then the virtual scenes. The two functions that only
// recall or remove a scene need no database and pass their address and command bytes to
// send_pairs.
sqlite3* sceneSql = nullptr;

namespace {

// One row per DALI scene number in use on a channel; sceneid refers to sceneTable.id of the same
// channel.
const char* kDaliTable = "create table if not exists daliScene (channel int,sceneid int,daliSid int,deviceSum int);";
// One row per member, so name and deviceSum repeat on each row of a scene. insert_data_sceneDb
// fills the columns by position, and "if not exists" leaves an existing table as it is: a column
// added only here makes that insert fail on databases already in the field. The type char gives
// status text affinity, so a bound 1 is kept as '1' and has to be read back as an integer.
const char* kSceneTable =
    "create table if not exists sceneTable   (channelScene int,id int,name text,deviceSum int,deviceType int,"
    "channel int,address int,  propType int,status char,dimmer int,cct int,white int,amber int,hsv text);";

// Runs one statement with its values bound in the order of the question marks; fn only names the
// caller in the message for a missing connection. Returns 0 once the step succeeds, also when an
// update or delete matched no row, so 0 does not prove that something changed.
int write(const char* fn, const char* sql, std::initializer_list<sql_arg> args) {
    if (!sceneSql) {
        printf("[%s]sqlite3_exec failed:%d\n", fn, SQLITE_MISUSE);
        return -1;
    }
    sql_stmt st;
    int rc = sql_prepare(sceneSql, sql, args, st);
    if (rc == SQLITE_OK) {
        // The expanded text is allocated by SQLite and can be null when memory is short, hence the
        // fallback to the raw statement and the release with sqlite3_free.
        char* x = sqlite3_expanded_sql(st.s);
        LOG_DEBUG("cmd:%s", x ? x : sql);
        sqlite3_free(x);
        rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) return 0;
    }
    printf("sqlite3_exec failed:%d\n", rc);
    return -1;
}

void open_db() {
    if (sceneSql) return;
    if (db_open_once(&sceneSql, "/scene.db", "scene_gloable_init") != 0) printf("sqlite3_open failed:%d\n", -1);
}

// pairs holds count couples of address byte and command byte. The frame buffer has room for four
// couples; a frame that cannot be packed gives length 0 and nothing is sent. queued selects the
// transmit ring, and cmdSum is used only there.
void send_pairs(uint16_t cmd, const uint8_t* pairs, uint8_t count, bool queued, uint16_t cmdSum) {
    uint8_t frame[2 + 2 * 4 + MCU_FRAME_OVERHEAD];
    const size_t n = mcu_pairs_frame_pack(0xA1, 0x1A, cmd, count, pairs, static_cast<uint16_t>(2 * count), frame,
                                          sizeof frame);
    if (!n) return;
    if (queued) {
        dali_send_queued(frame, static_cast<uint16_t>(n), cmdSum);
        return;
    }
    // Written straight to the MCU, past the held transmit ring: a change not yet stored sends it
    // in its place among the held frames, once it is.
    const std::vector<uint8_t> bytes(frame, frame + n);
    // The closure owns a copy of the bytes because frame is gone once this function returns. A
    // false result means the closure was not taken, so the frame goes out at once.
    if (!effect_hold_defer([bytes] { dali_send_direct(bytes.data(), static_cast<uint16_t>(bytes.size())); }))
        dali_send_direct(frame, static_cast<uint16_t>(n));
}

}  // namespace

// The dimmer column receives p.value, the level in per mille, and not p.dimmer; readers have to
// derive the arc level again.
int insert_data_sceneDb(uint16_t channel, const scene_t& scene, const scene_device_t& m, const scene_property& p) {
    LOG_DEBUG("propType:%04X", m.propType);
    return write("insert_data_sceneDb", "insert into sceneTable values(?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
                 {channel, scene.scene_id, scene.sceneName, scene.deviceSum, m.devType, m.channel, m.address,
                  static_cast<long long>(m.propType), p.status, p.value, p.cctValue, p.white, p.amber, p.hsv});
}

// The row is found by the scene's channel and id plus the member's type, channel and address. Name
// and deviceSum stay as they were.
int update_scene_propertyDb(uint16_t channel, const scene_t& scene, const scene_device_t& m,
                            const scene_property& p) {
    return write("update_scene_propertyDb",
                 "update sceneTable set propType=?,status=?,dimmer=?,cct=?,white=?,amber=?,hsv=? where "
                 "channelScene=? and id=? and deviceType=? and channel=? and address=?;",
                 {static_cast<long long>(m.propType), p.status, p.value, p.cctValue, p.white, p.amber, p.hsv, channel,
                  scene.scene_id, m.devType, m.channel, m.address});
}

// Changes the name on every member row of the scene; a null name is stored as empty text.
int update_sceneDb(uint16_t channel, int sceneId, const char* name) {
    return write("update_sceneDb", "update sceneTable set name=? where channelScene=? and id=?;",
                 {name ? name : "", channel, sceneId});
}

int delete_sceneDb(uint16_t channel, int sceneId, scene_device_t m) {
    FLOG(HISTORY_TYPE_DEVICE, "delete scene id:%d", sceneId);
    // This type selects the whole scene, whatever channel and address m carries; any other type
    // deletes just the row of that member.
    if (m.devType == SCENE_DEVTYPE_ALL)
        return write("delete_sceneDb", "delete from sceneTable where channelScene=? and id=?;", {channel, sceneId});
    return write("delete_sceneDb",
                 "delete from sceneTable where channelScene=? and id=? and deviceType=? and channel=? and address=?;",
                 {channel, sceneId, m.devType, m.channel, m.address});
}

// Returns -1 without inserting when the number is already taken on this channel, even if the same
// scene holds it, so a number has to be deleted before it is given out again.
int insert_dali_scene_db(uint16_t channel, int sceneId, uint8_t daliSid, uint8_t deviceSum) {
    if (sceneSql) {
        sql_stmt st;
        // One row per number and channel: each channel's gear hold their own sixteen scenes, and
        // a row refused for another channel's number would lose this allocation at the restart.
        if (sql_prepare(sceneSql, "select 1 from daliScene where channel=? and daliSid=?;", {channel, daliSid}, st) !=
            SQLITE_OK) {
            printf("Can't open statement: %s\n", "daliScene");
        } else if (sqlite3_step(st.s) == SQLITE_ROW) {
            FLOG(HISTORY_TYPE_DEVICE, "dali sid:%d is exited!", daliSid);
            return -1;
        }
    }
    return write("insert_dali_scene_db", "insert into daliScene values(?,?,?,?);", {channel, sceneId, daliSid, deviceSum});
}

int delete_dali_scene_db(uint16_t channel, int daliSid) {
    return write("delete_dali_scene_db", "delete from daliScene where channel=? and daliSid=?;", {channel, daliSid});
}

// Fills only the name. Without a matching row sceneName keeps its content; with several rows the
// last one read stays.
void find_scene_db(uint16_t channel, scene_t* scene, scene_device_t m) {
    if (!scene || !sceneSql) return;
    sql_stmt st;
    if (sql_prepare(sceneSql, "select name from sceneTable where channelScene=? and id=? and deviceType=? and address=?;",
                    {channel, scene->scene_id, m.devType, m.address}, st) != SQLITE_OK) {
        printf("Can't open statement: %s\n", "sceneTable");
        return;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) sql_column_text(st.s, 0, scene->sceneName, sizeof scene->sceneName);
}

void delete_gear_scene(uint8_t n, uint8_t address, uint8_t type) {
    // Without this check an unknown type would fall into the last branch below and be sent as a
    // short address.
    if (type < 1 || type > 3) return;
    // The low bit set marks a command rather than a direct level. Group 3 gives 0x87, short
    // address 5 gives 0x0B.
    const uint8_t B = type == 1 ? 0xFF
                      : type == 2 ? static_cast<uint8_t>(0x81 + 2 * (address & 0x0F))
                                  : static_cast<uint8_t>((address & 0x3F) * 2 + 1);
    const uint8_t op = static_cast<uint8_t>(0x50 + (n & 0x0F));
    // REMOVE FROM SCENE is a configuration command, which DALI gear carries out only when it
    // receives it twice in quick succession. Scene 3 at short address 5 becomes 0B 53 0B 53.
    const uint8_t pairs[4] = {B, op, B, op};
    LOG_DEBUG("dali sceneId:%d", n);
    // Only the short-address form goes through the ring; broadcast and group forms are written
    // directly.
    send_pairs(static_cast<uint16_t>(0x0800 | type), pairs, 2, type == 3, 2);
}

void contrl_gear_scene(uint8_t n, const scene_device_t& m) {
    uint8_t t, B;
    if (m.devType == SCENE_DEVTYPE_ALL) {
        t = 1;
        B = 0xFF;
    } else if (m.devType == SCENE_DEVTYPE_GROUP) {
        t = 2;
        B = static_cast<uint8_t>(0x81 + 2 * (m.address & 0x0F));
    } else {
        t = 3;
        B = static_cast<uint8_t>((m.address & 0x3F) * 2 + 1);
    }
    // GO TO SCENE is no configuration command, so one couple is enough: scene 4 at short address 5
    // becomes 0B 14.
    const uint8_t pairs[2] = {B, static_cast<uint8_t>(0x10 + (n & 0x0F))};
    LOG_DEBUG("sceneId:%d,devType:%04X", n, m.devType);
    send_pairs(static_cast<uint16_t>(0x0600 | t), pairs, 1, true, 1);
}

// Stores the device's scene targets in its gear again, from the database and not from the model.
// Type, channel and address come from d, while the stored properties come from each row found for
// its channel and address.
void moditfy_dali_scene_by_device(const scene_device_t& d) {
    if (!sceneSql) return;
    sql_stmt st;
    if (sql_prepare(sceneSql, "select id,dimmer,cct,white,amber,hsv,propType,status from sceneTable where channel=? and address=?;",
                    {d.channel, d.address}, st) != SQLITE_OK) {
        printf("Can't open statement: %s\n", "sceneTable");
        return;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        scene_device_t m = d;
        const int id = static_cast<int>(sql_column_int(st.s, 0));
        m.property.value = static_cast<uint16_t>(sql_column_int(st.s, 1));
        m.property.cctValue = static_cast<uint16_t>(sql_column_int(st.s, 2));
        m.property.white = static_cast<uint16_t>(sql_column_int(st.s, 3));
        m.property.amber = static_cast<uint16_t>(sql_column_int(st.s, 4));
        sql_column_text(st.s, 5, m.property.hsv, sizeof m.property.hsv);
        m.propType = static_cast<uint32_t>(sql_column_int(st.s, 6));
        m.property.status = static_cast<uint8_t>(sql_column_int(st.s, 7));
        // The dimmer column was read into value above, so the arc level is computed here; a
        // switch-only member that is on gets 254.
        m.property.dimmer = scene_arc_of_member(m.propType, m.property.status, m.property.value);
        sql_stmt dali;
        if (sql_prepare(sceneSql, "select daliSid from daliScene where sceneid=?;", {id}, dali) != SQLITE_OK) {
            printf("Can't open statement: %s\n", "daliScene");
            continue;
        }
        while (sqlite3_step(dali.s) == SQLITE_ROW) {
            const long long n = sql_column_int(dali.s, 0);
            // Gear has sixteen scenes, and the cast below would turn a number such as 256 into 0.
            if (n < 0 || n > 15) continue;
            scene_batch_t batch;
            scene_store_sequence(batch, m, static_cast<uint8_t>(n), 1000);
            // The call with flag 0 sends what the batch collected; without it the frames would be
            // lost with the local batch.
            add_scene_data_package(batch, nullptr, 0, 3, 0, 0);
        }
    }
}

// Start-up: the member rows in table order, then the DALI scenes of scenes that still have
// members (a row of a scene without members, or a second row for a number, is stale and dropped,
// so its number comes free and no recall sends a GO TO SCENE nothing stored).
void scene_gloable_init() {
    // Comes before the rows are read, since they are inserted into the model it prepares.
    scene_init();
    open_db();
    if (sceneSql) {
        if (sqlite3_exec(sceneSql, kDaliTable, nullptr, nullptr, nullptr) != SQLITE_OK)
            printf("sqlite3_exec failed:%d\n", sqlite3_errcode(sceneSql));
        if (sqlite3_exec(sceneSql, kSceneTable, nullptr, nullptr, nullptr) != SQLITE_OK)
            printf("sqlite3_exec failed:%d\n", sqlite3_errcode(sceneSql));
    }
    int rows = 0;
    {
        sql_stmt st(sceneSql,
                    "select channelScene,id,name,deviceSum,deviceType,channel,address,propType,status,dimmer,cct,"
                    "white,amber,hsv from sceneTable;");
        if (!st) printf("error : %s\n", "sceneTable");
        while (st && sqlite3_step(st.s) == SQLITE_ROW) {
            ++rows;
            const auto channel = static_cast<uint16_t>(sql_column_int(st.s, 0));
            scene_t s;
            s.scene_id = static_cast<int>(sql_column_int(st.s, 1));
            sql_column_text(st.s, 2, s.sceneName, sizeof s.sceneName);
            s.deviceSum = static_cast<uint8_t>(sql_column_int(st.s, 3));
            s.devType = static_cast<uint16_t>(sql_column_int(st.s, 4));
            // xyFlag has no column and is derived from the member's type on each load.
            s.xyFlag = s.devType == 0x0104 ? 1 : 0;
            scene_device_t m;
            m.devType = s.devType;
            m.channel = static_cast<uint16_t>(sql_column_int(st.s, 5));
            m.address = static_cast<uint16_t>(sql_column_int(st.s, 6));
            m.propType = static_cast<uint32_t>(sql_column_int(st.s, 7));
            scene_property p;
            p.status = static_cast<uint8_t>(sql_column_int(st.s, 8));
            p.value = static_cast<uint16_t>(sql_column_int(st.s, 9));
            // Column 9 is dimmer, which holds the level in per mille.
            p.cctValue = static_cast<uint16_t>(sql_column_int(st.s, 10));
            p.white = static_cast<uint16_t>(sql_column_int(st.s, 11));
            p.amber = static_cast<uint16_t>(sql_column_int(st.s, 12));
            sql_column_text(st.s, 13, p.hsv, sizeof p.hsv);
            // The same arc level the scene was stored with (the rows keep no arc level).
            p.dimmer = scene_arc_of_member(m.propType, p.status, p.value);
            // Type 0 changes the model only; type 1 would write the rows back into the table this
            // loop is reading.
            insert_scene_device(channel, s, m, p, 0);
        }
    }
    LOG_DEBUG("nrow :%d,ncolumn:%d\n", rows, 14);
    if (rows == 0) {
        LOG_DEBUG("sceneTable no data");
    } else {
        show_scene_device_list();
        // Runs before the numbers are read, so that the narrowing to eight bits below meets values
        // from 0 to 15.
        write("scene_gloable_init",
              "delete from daliScene where not exists (select 1 from sceneTable t where "
              "t.channelScene=daliScene.channel and t.id=daliScene.sceneid) or daliSid<0 or daliSid>15;",
              {});
        sql_stmt st(sceneSql, "select channel,sceneid,daliSid,deviceSum from daliScene;");
        int drows = 0;
        while (st && sqlite3_step(st.s) == SQLITE_ROW) {
            ++drows;
            const auto ch = static_cast<uint16_t>(sql_column_int(st.s, 0));
            const int id = static_cast<int>(sql_column_int(st.s, 1));
            const auto n = static_cast<uint8_t>(sql_column_int(st.s, 2));
            // A second row for a number or for a scene is stale.
            if (findDaliScene(ch, n) >= 0 || scene_dali_number(ch, id) >= 0) continue;
            daliSceneInit(ch, id, n, static_cast<uint8_t>(sql_column_int(st.s, 3)));
        }
        // drows counts rows before the duplicate check, so this call is made only when the table
        // gave none.
        if (drows == 0) daliSceneInit(0, 0, 0, 0);
        virtualSceneInit();
    }
    show_dali_scene_list();
    show_virtual_scene_list();
    LOG_INFO("scene_device_init successed!\n");
}

// Clearing the handle matters as much as closing it: open_db returns early while it is set.
void scene_db_close_for_test() {
    if (sceneSql) sqlite3_close(sceneSql);
    sceneSql = nullptr;
}
