// Circadian schedules: the registry, its database, the hold operations, the commands' model
// operations and the once-a-second route (see biorhythm.h).
#include "biorhythm/biorhythm.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "biorhythm/circadian.h"
#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/mcu_cmd.h"
#include "dali/uart2.h"
#include "device/device.h"
#include "device/device_control.h"
#include "device/device_fade.h"
#include "group/group.h"
#include "mqttServer/mqtt_report.h"
#include "platform/db.h"
#include "platform/db_change.h"
#include "platform/owners.h"
#include "sensor/sensor.h"
#include "ota/ota_core.h"

// Moves lamps through brightness and colour temperature over the day by interpolating between
// timed nodes. Targets sit in a circular list behind a sentinel head in public_blg_rhm, guarded by
// its mutex and mirrored in SQLite tables that are read back at start-up. A pass of the route
// plans under the mutex and queues copies of what is due, then sends the queue after releasing it.
// Commands and holds edit the same targets and reset their fade state, which makes the next pass
// work out its output afresh. public_blg_rhm_init() has to run first: without the head, inserts
// fail and a pass ends early.
public_blg_rhm__t public_blg_rhm;
// Stays null until sqlite_biorhythm_init() opens it. The row helpers check for null, so the
// schedules still work in memory when the database could not be opened.
sqlite3* rhythmSql = nullptr;

namespace {

// Takes the registry mutex unless open_here() reports an open change. In that case
// biorhythm_model::lock() already holds it, and a std::mutex must not be locked twice by one
// thread. m_ is then null and the destructor leaves the mutex to biorhythm_model::unlock().
struct Lock {
    explicit Lock(std::mutex& m) : m_(biorhythm_change::open_here() ? nullptr : &m) {
        if (m_) m_->lock();
    }
    ~Lock() {
        if (m_) m_->unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    std::mutex* m_;
};

constexpr const char* kDbPath = "/DALI/biorhythm.db";
constexpr int kDaySeconds = 86400;
constexpr int kStepMax = 900;       // a long segment is walked in steps of at most 15 min
constexpr int kNodesMax = 32;       // enabled nodes one pass considers per target
constexpr size_t kActionsMax = 256; // actions one pass queues
// A node time passed between two passes counts as reached when the passes are at most this far
// apart on the local clock (a late pass, or the hour skipped when summer time begins).
constexpr int kCatchUpSeconds = 3660;
constexpr uint32_t kSensorLevelBits = 0x1983;  // on/off, level, up, down, step up, step down
constexpr uint32_t kSensorCctBits = 0x608;     // colour temperature, its down and up

// Has 101 entries because the index is brightness / 10 limited to 100, so the table must keep that
// length if it is ever changed.
const uint8_t biorhythm_dimmer_curve[101] = {
    0,   1,   27,  42,  52,  60,  68,  73,  78,  82,  146, 174, 177, 180, 182, 185, 187, 190, 192, 194, 196,
    197, 199, 201, 202, 204, 205, 207, 208, 209, 210, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 221,
    222, 223, 224, 225, 226, 227, 227, 228, 229, 230, 230, 231, 232, 232, 233, 233, 234, 235, 235, 236, 237,
    237, 238, 238, 239, 239, 240, 241, 241, 241, 242, 242, 243, 243, 244, 244, 245, 245, 246, 246, 247, 247,
    248, 248, 248, 249, 249, 250, 250, 250, 251, 251, 252, 252, 253, 253, 253, 253, 254};

// One queued output. It holds copies instead of a pointer to the target, because it is sent after
// the mutex is released, when another thread may already have freed the target.
struct biorhythm_action_t {
    device_blg_infor_t deviceBlgInfor;
    uint16_t brightness;
    uint16_t cct;
    uint8_t sendDimmer, sendCct;
    uint8_t setFade;
    uint8_t fadeCode;
};

// Local seconds of the previous pass, so node times between two passes are not missed.
struct last_pass_t {
    // False until a pass has finished. Until then only a node due in exactly the current second
    // counts as reached, as there is no interval to look back over.
    bool valid = false;
    int seconds = 0;
};
last_pass_t g_last_pass;

// Reads at most 64 characters, so an id that fills the field without a terminator is still
// bounded.
std::string id_of(const device_blg_infor_t& i) { return std::string(i.rhythmId, strnlen(i.rhythmId, 64)); }

// The id is not part of the identity. A device, channel and address therefore have one target at
// most, and inserting the same identity under a second id adds the node to the existing target.
bool same_identity(const device_blg_infor_t& a, const device_blg_infor_t& b) {
    return a.devType == b.devType && a.channel == b.channel && a.address == b.address;
}

// -1 and 255 match no real segment key, step or fade code, so the next pass sees a change in all
// three and sends again, including the fade time. Call it after any change that should show at
// once.
void reset_fade(device_blg_rhm_t* t) {
    t->fade_segment_key = -1;
    t->fade_last_step = -1;
    t->fade_last_code = 255;
}

// Iteration over the circular list; the caller holds the mutex.
template <typename F>
void each_target(F&& f) {
    device_blg_rhm_t* head = public_blg_rhm.device_blg_rhm;
    if (!head) return;
    for (device_blg_rhm_t* t = head->node_device.next; t && t != head;) {
        // Read before the callback runs, so the callback may remove and free t itself. Returning
        // false from the callback ends the walk. The head is a sentinel and is never passed on.
        device_blg_rhm_t* next = t->node_device.next;
        if (!f(t)) return;
        t = next;
    }
}

device_blg_rhm_t* find_target(const device_blg_infor_t& i) {
    device_blg_rhm_t* found = nullptr;
    each_target([&](device_blg_rhm_t* t) {
        if (!same_identity(t->deviceBlgInfor, i)) return true;
        found = t;
        return false;
    });
    return found;
}

bool has_id(const device_blg_rhm_t* t, const char* id) {
    // Ids are kept to their first 64 characters.
    return id && t->deviceBlgInfor.rhythmId[0] && strncmp(t->deviceBlgInfor.rhythmId, id, 64) == 0;
}

char* dup_name(const char* s) {
    if (!s) return nullptr;
    char* c = strdup(s);
    if (!c) FLOG(HISTORY_TYPE_INFO, "malloc biorhythm node name failed");
    return c;
}

// ---- database ----

int node_time(const blg_rhm_node_t& n) { return n.hour_m * 256 + n.minute_m; }

// Stores the time as hour * 256 + minute: 06:30 becomes 6 * 256 + 30 = 1566, or 0x061E. The loader
// splits it again with / 256 and % 256, so both sides must change together. The table has no
// unique key, which is why callers that replace a node delete its row first.
void insert_blgrhm_nodeInfoTable(const device_blg_infor_t& i, const blg_rhm_node_t& n) {
    LOG_DEBUG("timeValue:%04X,week:%x", node_time(n), i.week);
    if (!rhythmSql) return;
    const std::string id = id_of(i);
    exec_bound(rhythmSql, "insert_blgrhm_nodeInfoTable", __LINE__,
               "insert into nodeInfortable (onOff,week,devType,channel,address,nodeOnOFF,nodeId,name,time,dpid1,"
               "value1,dpid2,value2,id) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
               {i.on_off, i.week, i.devType, i.channel, i.address, n.nodeOnoff, n.nodeId,
                n.nodeName ? n.nodeName : "", node_time(n), n.dpidDimmer, n.brightness, n.dpidCct, n.cctvalue,
                id.c_str()});
}

// Rows of one node: keyed by identity and nodeId, and by the id when the target has one.
void delete_node_row(const device_blg_infor_t& i, uint8_t nodeId) {
    if (!rhythmSql) return;
    const std::string id = id_of(i);
    // Without an id the row is matched by identity and nodeId alone, whatever its id column holds.
    if (id.empty())
        exec_bound(rhythmSql, "delete_data_nodeInfoTable", __LINE__,
                   "delete from nodeInfortable where devType=? and channel=? and address=? and nodeId=?;",
                   {i.devType, i.channel, i.address, nodeId});
    else
        exec_bound(rhythmSql, "delete_data_nodeInfoTable", __LINE__,
                   "delete from nodeInfortable where devType=? and channel=? and address=? and nodeId=? and id=?;",
                   {i.devType, i.channel, i.address, nodeId, id.c_str()});
}

// Matches on identity only, so every node row of the device goes, under whatever id it was stored.
void delete_target_rows(const device_blg_infor_t& i) {
    if (!rhythmSql) return;
    exec_bound(rhythmSql, "delete_data_deviceInfoTable", __LINE__,
               "delete from nodeInfortable where devType=? and channel=? and address=?;",
               {i.devType, i.channel, i.address});
}

// The id is part of the key even when it is empty, so this has to run while the target still
// carries the id its hold was stored with. A failure is logged and the hold in memory is not
// affected.
void delete_hold_row(const device_blg_infor_t& i) {
    if (!rhythmSql) return;
    const std::string id = id_of(i);
    if (exec_bound(rhythmSql, "biorhythm_manual_hold", __LINE__,
                   "delete from manualHoldTable where id=? and devType=? and channel=? and address=?;",
                   {id.c_str(), i.devType, i.channel, i.address}) != SQLITE_OK)
        FLOG(HISTORY_TYPE_INFO, "delete biorhythm manual hold failed");
}

// The primary key covers id and identity, so a target has one hold row and a new day replaces the
// old one.
void persist_hold_row(const device_blg_infor_t& i, int day) {
    const std::string id = id_of(i);
    if (!rhythmSql ||
        exec_bound(rhythmSql, "biorhythm_manual_hold", __LINE__,
                   "insert or replace into manualHoldTable (id,devType,channel,address,holdDay) values (?,?,?,?,?);",
                   {id.c_str(), i.devType, i.channel, i.address, day}) != SQLITE_OK)
        FLOG(HISTORY_TYPE_INFO, "persist biorhythm manual hold failed");
}

void clear_manual_hold(device_blg_rhm_t* t) {
    // Remembers whether there was a hold, so the database is touched only when a row may exist.
    // The fade state is reset either way, and callers rely on that to have the current value sent
    // again.
    const bool was = t->manual_hold != 0;
    t->manual_hold = 0;
    t->manual_hold_yday = -1;
    reset_fade(t);
    if (was) delete_hold_row(t->deviceBlgInfor);
}

// Changes memory only. The loader uses it for rows that are already stored, while
// biorhythm_suspend_device_today_at() writes the row itself.
void set_manual_hold(device_blg_rhm_t* t, int day) {
    t->manual_hold = 1;
    t->manual_hold_yday = day;
    reset_fade(t);
}

// ---- nodes and targets ----

void free_node(blg_rhm_node_t* n) {
    // The name comes from strdup and the node from new, so each needs its matching release.
    free(n->nodeName);
    delete n;
}

// Does not touch the neighbours' links. The target must be unlinked first, unless the whole list
// is being thrown away.
void free_target(device_blg_rhm_t* t) {
    for (blg_rhm_node_t* n = t->blg_rhm_node; n;) {
        blg_rhm_node_t* next = n->next;
        free_node(n);
        n = next;
    }
    delete t;
}

void unlink_target(device_blg_rhm_t* t) {
    // The sentinel makes the list circular, so prev and next are never null and no end case is
    // needed. For the last remaining target both are the head, which ends up pointing at itself.
    t->node_device.prev->node_device.next = t->node_device.next;
    t->node_device.next->node_device.prev = t->node_device.prev;
    if (public_blg_rhm.deviceNum > 0) --public_blg_rhm.deviceNum;
}

// Removes a target with all its rows and its hold row.
void remove_target(device_blg_rhm_t* t) {
    // The rows go first because their keys are read from the target, which free_target() destroys.
    // The caller holds the mutex and must not use t afterwards.
    delete_target_rows(t->deviceBlgInfor);
    delete_hold_row(t->deviceBlgInfor);
    unlink_target(t);
    free_target(t);
}

// A registry of its own: a copy of every target with its nodes behind a new head.
device_blg_rhm_t* copy_registry(const device_blg_rhm_t* head) {
    auto* out = new (std::nothrow) device_blg_rhm_t{};
    if (!out) return nullptr;
    out->node_device.next = out->node_device.prev = out;
    bool whole = true;
    for (const device_blg_rhm_t* t = head->node_device.next; t && t != head && whole; t = t->node_device.next) {
        // This copies the list links, the node chain and the node names as plain pointers. All of
        // them are replaced below, so that the two registries share no memory and can be freed
        // independently.
        auto* c = new (std::nothrow) device_blg_rhm_t(*t);
        if (!c) {
            whole = false;
            break;
        }
        // Must be cleared before any node allocation can fail. Otherwise the clean-up would free
        // the nodes of the original target through this copy.
        c->blg_rhm_node = nullptr;
        blg_rhm_node_t** at = &c->blg_rhm_node;
        for (const blg_rhm_node_t* n = t->blg_rhm_node; n; n = n->next) {
            auto* m = new (std::nothrow) blg_rhm_node_t(*n);
            if (!m) {
                whole = false;
                break;
            }
            m->nodeName = n->nodeName ? strdup(n->nodeName) : nullptr;
            m->next = nullptr;
            *at = m;
            at = &m->next;
        }
        // A target whose nodes were only partly copied is linked in as well, so that the clean-up
        // loop below finds it and frees it.
        c->node_device.prev = out->node_device.prev;
        c->node_device.next = out;
        out->node_device.prev->node_device.next = c;
        out->node_device.prev = c;
    }
    if (!whole) {
        for (device_blg_rhm_t* t = out->node_device.next; t != out;) {
            device_blg_rhm_t* next = t->node_device.next;
            free_target(t);
            t = next;
        }
        delete out;
        return nullptr;
    }
    return out;
}

// Accepts null, which lets restore() and drop() run without checking whether there is a registry
// to free.
void free_registry(device_blg_rhm_t* head) {
    if (!head) return;
    for (device_blg_rhm_t* t = head->node_device.next; t != head;) {
        device_blg_rhm_t* next = t->node_device.next;
        free_target(t);
        t = next;
    }
    delete head;
}

blg_rhm_node_t* find_node(device_blg_rhm_t* t, uint8_t nodeId) {
    for (blg_rhm_node_t* n = t->blg_rhm_node; n; n = n->next)
        if (n->nodeId == nodeId) return n;
    return nullptr;
}

// Adds or updates a node; a command's new or changed node is stored with the target's own
// identity, so its rows always follow the target (and its id) they belong to.
void add_device_blg_node(device_blg_rhm_t* t, const blg_rhm_node_t& in, uint8_t type) {
    if (blg_rhm_node_t* n = find_node(t, in.nodeId)) {
        // The new name is copied before the old one is freed, so an input that points at the
        // stored name can still be read.
        char* name = in.nodeName ? dup_name(in.nodeName) : nullptr;
        free(n->nodeName);
        // The assignment below overwrites the whole node, including the link and the name pointer.
        // Both are put back afterwards, or the rest of the chain would be lost and the caller's
        // string would be taken as owned.
        blg_rhm_node_t* next = n->next;
        *n = in;
        n->nodeName = name;
        n->next = next;
        n->runFlag = 1;
        LOG_DEBUG("update node %d", in.nodeId);
        // Only a command writes the row. With BLG_LOAD the node has just been read from the table,
        // and writing it again would alter the table while it is being read.
        if (type == BLG_COMMAND) {
            delete_node_row(t->deviceBlgInfor, n->nodeId);
            insert_blgrhm_nodeInfoTable(t->deviceBlgInfor, *n);
        }
        return;
    }
    blg_rhm_node_t* n = new (std::nothrow) blg_rhm_node_t(in);
    if (!n) {
        FLOG(HISTORY_TYPE_INFO, "malloc biorhythm node failed");
        return;
    }
    n->nodeName = in.nodeName ? dup_name(in.nodeName) : nullptr;
    n->runFlag = 1;
    // Keeps the chain in ascending nodeId order. Walking the links instead of the nodes makes
    // inserting at the front the same as inserting in the middle: with nodes 1 and 3, a new node 2
    // stops at the link that leads to 3.
    blg_rhm_node_t** at = &t->blg_rhm_node;
    while (*at && (*at)->nodeId < in.nodeId) at = &(*at)->next;
    n->next = *at;
    *at = n;
    ++t->node_num;
    LOG_DEBUG("add pnew node...");
    if (type == BLG_COMMAND) insert_blgrhm_nodeInfoTable(t->deviceBlgInfor, *n);
}

// Deletes one node and its row; true when the target had it.
bool delete_node(device_blg_rhm_t* t, uint8_t nodeId) {
    // Walks the links, so removing the first node needs no special case. The row is deleted only
    // if the node was found in memory. A target left without nodes is the caller's concern.
    for (blg_rhm_node_t** at = &t->blg_rhm_node; *at; at = &(*at)->next) {
        if ((*at)->nodeId != nodeId) continue;
        blg_rhm_node_t* n = *at;
        *at = n->next;
        free_node(n);
        delete_node_row(t->deviceBlgInfor, nodeId);
        LOG_DEBUG("delete nodeId:%d success!", nodeId);
        if (t->node_num > 0) --t->node_num;
        return true;
    }
    LOG_INFO("no device deleted!\n");
    return false;
}

void update_rows_on_off_week(const device_blg_infor_t& i) {
    if (!rhythmSql) return;
    const std::string id = id_of(i);
    // With an id the id alone selects the rows, so the rows of each target that shares the
    // schedule take the same switch and week.
    if (!id.empty())
        exec_bound(rhythmSql, "update_blgrhm_deviceInfoTable", __LINE__,
                   "update nodeInfortable set onOff=?,week=? where id=?;", {i.on_off, i.week, id.c_str()});
    else
        exec_bound(rhythmSql, "update_blgrhm_deviceInfoTable", __LINE__,
                   "update nodeInfortable set onOff=?,week=? where devType=? and channel=? and address=?;",
                   {i.on_off, i.week, i.devType, i.channel, i.address});
}

// The switch is kept twice: plan_target() reads t->on_off, while rows are written from
// deviceBlgInfor. Both must be set before the rows are updated. Clearing the hold lets the switch
// take effect on the next pass instead of the next day.
void switch_target(device_blg_rhm_t* t, uint8_t on) {
    clear_manual_hold(t);
    t->on_off = on;
    t->deviceBlgInfor.on_off = on;
    reset_fade(t);
    update_rows_on_off_week(t->deviceBlgInfor);
    LOG_DEBUG("on off:%d", on);
}

void rewrite_node(device_blg_rhm_t* t, uint8_t nodeId, uint8_t onoff) {
    blg_rhm_node_t* n = find_node(t, nodeId);
    if (!n) return;
    // Only the enable flag is taken from the request. The row is then rewritten from the stored
    // node, so its time and values stay as they were.
    n->nodeOnoff = onoff;
    clear_manual_hold(t);
    reset_fade(t);
    delete_node_row(t->deviceBlgInfor, nodeId);
    insert_blgrhm_nodeInfoTable(t->deviceBlgInfor, *n);
}

// Expects the caller to hold the mutex, as show_device_blg_rhm_list() does.
void show_locked() {
    each_target([](device_blg_rhm_t* t) {
        LOG_DEBUG("deviceType:%04X", t->deviceBlgInfor.devType);
        LOG_DEBUG("channel:%d", t->deviceBlgInfor.channel);
        LOG_DEBUG("address:%d", t->deviceBlgInfor.address);
        for (blg_rhm_node_t* n = t->blg_rhm_node; n; n = n->next) {
            LOG_DEBUG("nodeId:%d,nodeName:%s", n->nodeId, n->nodeName ? n->nodeName : "");
            LOG_DEBUG("hour_m:%d,minute_m:%d", n->hour_m, n->minute_m);
            LOG_DEBUG("brightness:%d,cctvalue:%d", n->brightness, n->cctvalue);
        }
        return true;
    });
}

// ---- holds ----

bool matches_direct(const device_blg_infor_t& t, uint16_t devType, uint16_t channel, uint16_t address) {
    // The two all-channel types match every target, groups included, whatever channel and address
    // were given.
    if (devType == DEV_TYPE_CHANNEL_ALL || devType == DEV_TYPE_CHANNEL_ALT) return true;
    if (t.devType != devType || t.address != address) return false;
    // A group is identified by its address alone, so its channel is ignored.
    return devType == DEV_TYPE_LOCAL_GROUP || t.channel == channel;
}

// Group targets holding the given device, resolved before the registry mutex is taken so that the
// group lock always comes first.
std::vector<uint16_t> groups_holding(uint16_t devType, uint16_t channel, uint16_t address) {
    std::vector<uint16_t> candidates, out;
    // These types are matched directly by matches_direct(), so no group has to be searched for
    // them.
    if (devType == DEV_TYPE_LOCAL_GROUP || devType == DEV_TYPE_CHANNEL_ALL || devType == DEV_TYPE_CHANNEL_ALT)
        return out;
    {
        Lock lock(public_blg_rhm.mutex);
        each_target([&](device_blg_rhm_t* t) {
            if (t->deviceBlgInfor.devType == DEV_TYPE_LOCAL_GROUP) candidates.push_back(t->deviceBlgInfor.address);
            return true;
        });
    }
    // Runs without the registry mutex, on a copy of the group addresses. Callers lock again and
    // match by address, so a group target removed in between is simply not met.
    for (uint16_t g : candidates) {
        g_device_t d{};
        d.deviceType = devType;
        d.address = address;
        d.channel = channel;
        if (findDeviceFromGroup(d, g, channel) == 1) out.push_back(g);
    }
    return out;
}

bool target_matches(const device_blg_infor_t& t, uint16_t devType, uint16_t channel, uint16_t address,
                    const std::vector<uint16_t>& groups) {
    if (matches_direct(t, devType, channel, address)) return true;
    return t.devType == DEV_TYPE_LOCAL_GROUP && std::find(groups.begin(), groups.end(), t.address) != groups.end();
}

// ---- route maths ----

int node_seconds(const blg_rhm_node_t& n) { return n.hour_m * 3600 + n.minute_m * 60; }

// a - b on the day's circle, 0..86399.
int seconds_diff(int a, int b) {
    // Both inputs must lie in 0..86399. From 23:00 to 01:00 gives 3600 - 82800 = -79200, and
    // adding 86400 makes it 7200 seconds.
    int d = a - b;
    if (d < 0) d += kDaySeconds;
    return d;
}

struct parts_t {
    bool level, cct;
};

// A part is sent only if the node carries its dpid and neither the target's own sensor mask (1
// level, 2 colour) nor the device's sensor output mask (0x3 level, 0x8 colour) holds it. Colour
// also needs a colour temperature device or a group. Level and colour are judged apart, so holding
// one leaves the other running.
parts_t allowed_parts(const device_blg_rhm_t* t, const blg_rhm_node_t& n, uint32_t sensorHeld) {
    parts_t p{};
    p.level = n.dpidDimmer == BLG_DPID_DIMMER && !(t->sensor_hold_mask & 1) && !(sensorHeld & 0x3);
    const uint16_t type = t->deviceBlgInfor.devType;
    p.cct = n.dpidCct == BLG_DPID_CCT && (type == DEV_TYPE_CCT || type == DEV_TYPE_LOCAL_GROUP) &&
            !(t->sensor_hold_mask & 2) && !(sensorHeld & 0x8);
    return p;
}

void append(std::vector<biorhythm_action_t>& q, const biorhythm_action_t& a) {
    // The limit equals the capacity reserved by the route, so the vector does not reallocate while
    // a pass is planned.
    if (q.size() >= kActionsMax) {
        FLOG(HISTORY_TYPE_INFO, "biorhythm action queue full, target dropped");
        return;
    }
    q.push_back(a);
}

biorhythm_action_t node_action(const device_blg_rhm_t* t, const blg_rhm_node_t& n, parts_t p) {
    biorhythm_action_t a{};
    a.deviceBlgInfor = t->deviceBlgInfor;
    // 0 is also a real level, so an unused part is marked by its send flag and not by its value.
    a.brightness = p.level ? n.brightness : 0;
    a.cct = p.cct ? n.cctvalue : 0;
    a.sendDimmer = p.level;
    a.sendCct = p.cct;
    // Fade code 0 is always sent with a node action, so that the value is not stretched over the
    // long fade left by the last step.
    a.setFade = 1;
    a.fadeCode = 0;
    return a;
}

device_infor_class identity_of(const device_blg_infor_t& i) {
    device_infor_class d{};
    d.mDevType = i.devType;
    d.channel = i.channel;
    d.mDevAddr = i.address;
    return d;
}

// The day of the year (local) of the moment `ago` seconds before t.
int yday_before(time_t t, int ago) {
    // Gives the day on which a node was due. A 23:59:59 node caught by a pass at 00:00:01 has ago
    // = 2 and belongs to the day before.
    const time_t at = t - ago;
    struct tm lt {};
    if (!localtime_r(&at, &lt)) return -1;
    return lt.tm_yday;
}

// How long ago (0 = this second) the node time was reached since the previous pass, or -1.
int reached_ago(int nodeSec, int now, const last_pass_t& prev) {
    // With passes at 08:00:00 and 08:00:03, a node at 08:00:01 has ago 2 and gap 3 and is caught.
    // A node at 08:00:00 has ago 3, which is not below the gap, as the earlier pass already took
    // it. A clock set back by one second gives a gap of 86399, beyond the catch-up limit, so
    // nothing is caught up.
    const int ago = seconds_diff(now, nodeSec);
    // Every pass within the same second gets 0 here, so plan_target() has to remember what it has
    // already sent.
    if (ago == 0) return 0;
    if (!prev.valid) return -1;
    const int gap = seconds_diff(now, prev.seconds);
    if (gap == 0 || gap > kCatchUpSeconds) return -1;
    return ago < gap ? ago : -1;
}

void plan_target(device_blg_rhm_t* t, time_t tnow, int now, int day, uint8_t dayBit,
                 std::vector<biorhythm_action_t>& q) {
    if (t->manual_hold) {
        // A hold lasts for the day key it was set with. On any other day it is cleared, its row is
        // deleted, and planning goes on in the same pass.
        if (t->manual_hold_yday == day) return;
        clear_manual_hold(t);
    }
    if (!t->on_off || !(t->week & dayBit)) {
        // Forgets the position, so that a schedule that is switched on again, or whose weekday
        // comes round, sends its current step even if the segment is the same as before.
        t->fade_segment_key = -1;
        t->fade_last_step = -1;
        return;
    }
    const blg_rhm_node_t* nodes[kNodesMax];
    int n = 0;
    // The chain is in nodeId order, so when more than 32 nodes are enabled those with the lowest
    // ids are used, not the earliest ones.
    for (blg_rhm_node_t* p = t->blg_rhm_node; p && n < kNodesMax; p = p->next)
        if (p->nodeOnoff) nodes[n++] = p;
    if (n == 0) return;
    // Segments run between neighbours, so the nodes must be in time order. The nodeId settles
    // equal times and gives the same order on each pass.
    std::stable_sort(nodes, nodes + n, [](const blg_rhm_node_t* a, const blg_rhm_node_t* b) {
        if (node_seconds(*a) != node_seconds(*b)) return node_seconds(*a) < node_seconds(*b);
        return a->nodeId < b->nodeId;
    });
    const uint32_t held = sensor_output_hold_mask(identity_of(t->deviceBlgInfor));

    // Node time reached: the most recently reached node (the lower nodeId among equal times).
    int hit = -1, hitAgo = -1;
    for (int k = 0; k < n; ++k) {
        const int ago = reached_ago(node_seconds(*nodes[k]), now, g_last_pass);
        // The strict comparison keeps the first of several nodes reached equally long ago, which
        // after the sort is the one with the lower nodeId.
        if (ago >= 0 && (hit < 0 || ago < hitAgo)) {
            hit = k;
            hitAgo = ago;
        }
    }
    // A single node has nothing to interpolate towards, so it acts once a day at its time.
    // fade_last_step is reused here for the day of the year on which it was handled. That mark is
    // set even if sensors hold both parts, so the node is not made up for later that day.
    if (n == 1) {
        if (hit < 0) return;
        const int yday = yday_before(tnow, hitAgo);
        if (t->fade_last_step == yday) return;
        const parts_t p = allowed_parts(t, *nodes[0], held);
        if (p.level || p.cct) append(q, node_action(t, *nodes[0], p));
        t->fade_last_step = yday;
        return;
    }
    if (hit >= 0) {
        const parts_t p = allowed_parts(t, *nodes[hit], held);
        if (!p.level && !p.cct) return;
        // Segment keys are at most 255 * 256 + 255 = 65535. The offset of 0x10000 therefore keeps
        // a reached node from being mistaken for a segment.
        const int key = nodes[hit]->nodeId + 0x10000;
        // Sends the node's exact value once, even when several passes fall within the same second.
        // The next pass finds a segment key instead, sees that it differs, and starts the first
        // step towards the following node.
        if (key != t->fade_segment_key) {
            append(q, node_action(t, *nodes[hit], p));
            t->fade_segment_key = key;
            t->fade_last_step = -1;
            t->fade_last_code = 0;
        }
        return;
    }

    // k % n closes the circle, so the last node leads to the first one of the next day. With nodes
    // at 08:00 and 20:00, the time 02:00 lies in the second segment: elapsed is 7200 - 72000 +
    // 86400 = 21600, below its length of 43200.
    for (int k = 1; k <= n; ++k) {
        const blg_rhm_node_t& s = *nodes[k - 1];
        const blg_rhm_node_t& e = *nodes[k % n];
        const int segLen = seconds_diff(node_seconds(e), node_seconds(s));
        const int elapsed = seconds_diff(now, node_seconds(s));
        if (segLen <= 0 || elapsed >= segLen) continue;  // two nodes at one time: never current
        // The end node decides what is driven, as the segment moves towards it. The start node
        // only supplies the starting values.
        const parts_t p = allowed_parts(t, e, held);
        if (!p.level && !p.cct) return;
        const int key = s.nodeId * 256 + e.nodeId;
        if (key != t->fade_segment_key) {
            t->fade_segment_key = key;
            t->fade_last_step = -1;
            t->fade_last_code = 255;
        }
        // Both divisions round up, so no step exceeds 900 seconds and the steps cover the segment.
        // For 6000 seconds: 6899 / 900 = 7 steps of 6006 / 7 = 858 seconds. The last one starts at
        // 5148 and would end at 6006, so stepEnd is cut to 6000.
        const int steps = (segLen + kStepMax - 1) / kStepMax;
        const int stepLen = (segLen + steps - 1) / steps;
        const int step = elapsed / stepLen;
        // Each step is sent once and the lamp's own fade covers the time until the next. The
        // passes in between stop here.
        if (step == t->fade_last_step) return;
        const int stepEnd = std::min(step * stepLen + stepLen, segLen);

        biorhythm_action_t a{};
        a.deviceBlgInfor = t->deviceBlgInfor;
        if (p.level) {
            // A start node that does not drive the level gives no starting value, so the end level
            // is used for the whole segment.
            const long long from = s.dpidDimmer == BLG_DPID_DIMMER ? s.brightness : e.brightness;
            long long level = 0;
            // Starting from 0, the lamp stays off for the whole segment and takes the new level
            // when the end node itself is reached.
            if (from != 0) {
                level = circadian_interpolate(from, e.brightness, stepEnd, segLen);
                // When fading towards 0, the level is kept at 10, or at the starting level if that
                // is lower. The lamp goes off only when the end node is reached, not during the
                // last step.
                if (e.brightness == 0) level = std::max(level, std::min(from, 10LL));
            }
            a.brightness = static_cast<uint16_t>(std::clamp(level, 0LL, 65535LL));
        }
        if (p.cct) {
            const long long cct = s.dpidCct == BLG_DPID_CCT
                                      ? circadian_interpolate(s.cctvalue, e.cctvalue, stepEnd, segLen)
                                      : e.cctvalue;
            a.cct = static_cast<uint16_t>(std::clamp(cct, 0LL, 65535LL));
        }
        a.sendDimmer = p.level;
        a.sendCct = p.cct;
        // The value sent is the one due at the end of the step, so the fade lasts for what remains
        // of it. In the 6000 second segment at elapsed 900, step 1 ends at 1716, which leaves 816
        // seconds and gives code 0x4C.
        const uint8_t code = dali_extended_fade_time_code_from_seconds(std::min(stepEnd - elapsed, kStepMax));
        a.fadeCode = code;
        // Equal steps have equal codes, so the fade time is usually sent once per segment. After a
        // reset the stored 255 differs from any code and forces it out again.
        a.setFade = code != t->fade_last_code;
        append(q, a);
        t->fade_last_step = step;
        t->fade_last_code = code;
        LOG_DEBUG("biorhythm id:%s seg:%d step:%d fade:%d brt:%d cct:%d", t->deviceBlgInfor.rhythmId, key, step,
                  code, a.brightness, a.cct);
        return;
    }
}

// DTR1, DTR0, ENABLE DEVICE TYPE 8 and SET TEMPORARY COLOUR TEMPERATURE, then the direct arc
// power level (which also activates the colour); without a level, ENABLE DEVICE TYPE 8 and
// ACTIVATE, so the colour takes effect on its own.
void biorhythm_send_target(const device_blg_infor_t& i, bool level, uint16_t brightness, bool cct, uint16_t kelvin) {
    if (i.channel > 4) return;  // radio-linked: no bus frame
    DaliWriteFrame_t w{};
    w.cmdFlag = DALI_SEND_DIRECT;
    w.cmdHeader1 = 0xA3;
    w.cmdHeader2 = 0x3A;
    w.cmd = MCU_CMD_FORWARD_16;
    int len = 0;
    w.dataBuf[len++] = 0;
    w.dataBuf[len++] = static_cast<uint8_t>(i.channel);
    const uint8_t a = static_cast<uint8_t>(i.address & 0x3F);
    if (cct) {
        // Below 16 K the mirek would not fit its 16 bits: the warmest value that does.
        const uint32_t mirek = kelvin == 0 ? 1000u : std::min<uint32_t>(1000000u / kelvin, 0xFFFE);
        // The order matters: both DTR bytes must be loaded before the command that reads them, and
        // ENABLE DEVICE TYPE applies only to the command right after it. That is why 0xC1, 0x08 is
        // repeated before the activate command.
        const uint8_t bytes[] = {0xC3, static_cast<uint8_t>(mirek >> 8), 0xA3, static_cast<uint8_t>(mirek & 0xFF),
                                 0xC1, 0x08, static_cast<uint8_t>(a * 2 + 1), 0xE7};
        for (uint8_t b : bytes) w.dataBuf[len++] = b;
        if (!level) {
            const uint8_t act[] = {0xC1, 0x08, static_cast<uint8_t>(a * 2 + 1), 0xE2};
            for (uint8_t b : act) w.dataBuf[len++] = b;
        }
    }
    if (level) {
        // An address byte of a * 2 announces a direct level, whereas a * 2 + 1 above announces a
        // command.
        w.dataBuf[len++] = static_cast<uint8_t>(a * 2);
        // A brightness of 455 uses entry 45, and anything above 1000 uses entry 100.
        w.dataBuf[len++] = biorhythm_dimmer_curve[std::min(brightness / 10, 100)];
    }
    w.dataLength = static_cast<uint16_t>(len);
    dali_bus_cmd_send(w);
}

void biorhythm_action_execute(biorhythm_action_t a) {
    const device_infor_class who = identity_of(a.deviceBlgInfor);
    // Checked again because the queue runs after the mutex was released, and a sensor may have
    // taken over the output since planning.
    const uint32_t held = sensor_output_hold_mask(who);
    if (held & 0x3) a.sendDimmer = 0;
    if (held & 0x8) a.sendCct = 0;
    if (!a.sendDimmer && !a.sendCct) return;
    // Has to go out before the level or colour, since a lamp uses the fade time it holds when the
    // new value arrives.
    if (a.setFade) device_send_temporary_fade_time(who, a.fadeCode, DALI_SET_EXTENDED_FADE_TIME);
    if (a.deviceBlgInfor.devType == DEV_TYPE_LOCAL_GROUP) {
        uint8_t buf[32] = {};
        buf[1] = static_cast<uint8_t>(a.brightness >> 8);
        buf[2] = static_cast<uint8_t>(a.brightness);
        buf[3] = static_cast<uint8_t>(a.cct >> 8);
        buf[4] = static_cast<uint8_t>(a.cct);
        // The mask tells which fields of buf count: 2 for the level in bytes 1 and 2, 8 for the
        // colour in bytes 3 and 4, high byte first. A field without its bit is 0 and must not be
        // read as a value.
        const uint32_t mask = (a.sendDimmer ? 2u : 0u) | (a.sendCct ? 8u : 0u);
        group_device_control(a.deviceBlgInfor.address, mask, buf, CONTRL_BY_OBJCT_RHYTHM);
        return;
    }
    biorhythm_send_target(a.deviceBlgInfor, a.sendDimmer, a.brightness, a.sendCct, a.cct);
    if (a.sendDimmer) {
        const uint8_t v[2] = {static_cast<uint8_t>(a.brightness >> 8), static_cast<uint8_t>(a.brightness)};
        mqttReportData(who, BLG_DPID_DIMMER, v, 2);
    }
    if (a.sendCct) {
        const uint8_t v[2] = {static_cast<uint8_t>(a.cct >> 8), static_cast<uint8_t>(a.cct)};
        mqttReportData(who, BLG_DPID_CCT, v, 2);
    }
}

// ---- replies ----

std::string hex4(uint16_t v) {
    char b[8];
    snprintf(b, sizeof b, "%04X", v);
    return b;
}

void add_week(cJSON* o, uint8_t week) {
    // Bit 0 is Monday, as in the route, so a week of 0x1F gives [0,1,2,3,4], Monday to Friday. A
    // week of 0 gives an empty array.
    cJSON* w = cJSON_AddArrayToObject(o, "week");
    for (int d = 0; d < 7 && w; ++d)
        if (week & (1u << d)) cJSON_AddItemToArray(w, cJSON_CreateNumber(d));
}

cJSON* dpid_value(int dpid, int value) {
    cJSON* o = cJSON_CreateObject();
    if (!o) return nullptr;
    cJSON_AddNumberToObject(o, "dpid", dpid);
    cJSON_AddNumberToObject(o, "value", value);
    return o;
}

cJSON* reply_head(const char* msgId) {
    cJSON* r = cJSON_CreateObject();
    if (!r) return nullptr;
    cJSON_AddStringToObject(r, "cmd", "getBiorhythmRes");
    if (msgId) cJSON_AddStringToObject(r, "msgId", msgId);
    // The length is bounded by the field, so a serial number that fills it without a terminator is
    // not read past its end.
    cJSON_AddStringToObject(r, "gwSn", std::string(board_common_infor.boardSn,
                                                   strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn))
                                           .c_str());
    return r;
}

// Takes ownership of text, which must come from cJSON_Print. Null, the result of a reply that
// could not be built, sends nothing.
void send_text(char* text, int clientFd, uint8_t type) {
    if (!text) return;
    sendMQTTdata(clientFd, text, static_cast<int>(strlen(text)), type);
    cJSON_free(text);
}

int local_now(time_t t, struct tm* lt) { return localtime_r(&t, lt) ? 0 : -1; }

}  // namespace

// ---- start-up ----

void public_blg_rhm_init() {
    {
        // This scope ends before the database is loaded, because the loader takes the same mutex
        // for each row. An existing head is kept, so calling this again does not discard the
        // targets.
        Lock lock(public_blg_rhm.mutex);
        if (!public_blg_rhm.device_blg_rhm) {
            device_blg_rhm_t* head = new (std::nothrow) device_blg_rhm_t{};
            if (!head) {
                std::perror("head");
                ota_end_process(1);
            }
            head->node_device.next = head->node_device.prev = head;
            public_blg_rhm.device_blg_rhm = head;
            public_blg_rhm.deviceNum = 0;
        }
    }
    sqlite_biorhythm_init();
    show_device_blg_rhm_list();
}

void sqlite_biorhythm_init() {
    if (db_open_once(&rhythmSql, kDbPath, "sqlite_biorhythm_init") != 0) return;
    char* err = nullptr;
    sqlite3_exec(rhythmSql,
                 "create table if not exists nodeInfortable (onOff char(1),week int,devType int,channel int,"
                 "address int,nodeOnOFF char(1),nodeId int,name text,time int,dpid1 int,value1 int,dpid2 int,"
                 "value2 int);",
                 nullptr, nullptr, &err);
    sqlite3_free(err);
    err = nullptr;
    // The create statement above has no id column, so a new table gets it here as well. Rows
    // without an id then read as an empty string.
    sqlite3_exec(rhythmSql, "alter table nodeInfortable add column id text default '';", nullptr, nullptr, &err);
    sqlite3_free(err);  // the column is there already
    err = nullptr;
    sqlite3_exec(rhythmSql,
                 "create table if not exists manualHoldTable (id text,devType int,channel int,address int,"
                 "holdDay int,primary key (id,devType,channel,address));",
                 nullptr, nullptr, &err);
    sqlite3_free(err);

    {
        // The first row of an identity creates the target and so sets its id, week and switch.
        // Later rows of that identity only add nodes, which makes the sort order decide when rows
        // disagree.
        sql_stmt st(rhythmSql,
                    "select onOff,week,devType,channel,address,nodeOnOFF,nodeId,name,time,dpid1,value1,dpid2,value2,"
                    "id from nodeInfortable order by id,channel,address,nodeId;");
        if (!st) {
            fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(rhythmSql));
        } else {
            while (sqlite3_step(st.s) == SQLITE_ROW) {
                device_blg_infor_t i{};
                i.on_off = static_cast<uint8_t>(sql_column_int(st.s, 0));
                i.week = static_cast<uint8_t>(sql_column_int(st.s, 1));
                i.devType = static_cast<uint16_t>(sql_column_int(st.s, 2));
                i.channel = static_cast<uint16_t>(sql_column_int(st.s, 3));
                i.address = static_cast<uint16_t>(sql_column_int(st.s, 4));
                sql_column_text(st.s, 13, i.rhythmId, sizeof i.rhythmId);
                char name[256];
                sql_column_text(st.s, 7, name, sizeof name);
                blg_rhm_node_t n{};
                n.nodeOnoff = static_cast<uint8_t>(sql_column_int(st.s, 5));
                n.nodeId = static_cast<uint8_t>(sql_column_int(st.s, 6));
                // Points into the local buffer, which is enough because add_device_blg_node()
                // makes its own copy.
                n.nodeName = name[0] ? name : nullptr;
                const long long tm = sql_column_int(st.s, 8);
                n.hour_m = static_cast<uint8_t>(tm / 256);
                n.minute_m = static_cast<uint8_t>(tm % 256);
                n.dpidDimmer = static_cast<uint8_t>(sql_column_int(st.s, 9));
                n.brightness = static_cast<uint16_t>(sql_column_int(st.s, 10));
                n.dpidCct = static_cast<uint8_t>(sql_column_int(st.s, 11));
                n.cctvalue = static_cast<uint16_t>(sql_column_int(st.s, 12));
                insert_device_blg_rhm_db(i, n, BLG_LOAD);
            }
        }
    }
    // Holds are read after the nodes for two reasons: a hold needs its target to exist, and
    // inserting a node clears the target's hold together with its row.
    sql_stmt st(rhythmSql, "select id,devType,channel,address,holdDay from manualHoldTable;");
    if (!st) {
        fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(rhythmSql));
        return;
    }
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        device_blg_infor_t i{};
        sql_column_text(st.s, 0, i.rhythmId, sizeof i.rhythmId);
        i.devType = static_cast<uint16_t>(sql_column_int(st.s, 1));
        i.channel = static_cast<uint16_t>(sql_column_int(st.s, 2));
        i.address = static_cast<uint16_t>(sql_column_int(st.s, 3));
        const int day = static_cast<int>(sql_column_int(st.s, 4));
        Lock lock(public_blg_rhm.mutex);
        device_blg_rhm_t* t = find_target(i);
        // The id must match as well as the identity, so a hold stored under another schedule is
        // not applied. Days already past are loaded too, and the first pass clears them.
        if (t && id_of(t->deviceBlgInfor) == id_of(i)) set_manual_hold(t, day);
    }
}

// Empties memory only and leaves the rows in place, so public_blg_rhm_init() can build the list
// again. Until then inserts return -1 and walks over the list find nothing.
void biorhythm_drop() {
    Lock lock(public_blg_rhm.mutex);
    device_blg_rhm_t* head = public_blg_rhm.device_blg_rhm;
    if (!head) return;
    for (device_blg_rhm_t* t = head->node_device.next; t != head;) {
        device_blg_rhm_t* next = t->node_device.next;
        free_target(t);
        t = next;
    }
    delete head;
    public_blg_rhm.device_blg_rhm = nullptr;
    public_blg_rhm.deviceNum = 0;
    g_last_pass = {};
}

// ---- engine ----

int biorhythm_local_day_key(const struct tm& local) { return (local.tm_year + 1900) * 1000 + local.tm_yday; }

// The high nibble selects units of 1 s, 10 s or 1 min, and the low nibble is the count less one.
// 90 s gives 90 / 10 - 1 = 8, so 0x38, and 900 s gives 0x4E. Counts round down and stop at 15, so
// 18 s becomes 0x2E, which is 15 s. The fade is never longer than asked for.
uint8_t dali_extended_fade_time_code_from_seconds(int s) {
    if (s < 1) return 0;
    if (s < 20) return static_cast<uint8_t>(0x20 | (std::min(s, 15) - 1));
    if (s < 180) return static_cast<uint8_t>(0x30 | (std::min(s / 10, 15) - 1));
    return static_cast<uint8_t>(0x40 | (std::min(s / 60, 15) - 1));
}

void bilogical_rhythm_route() { bilogical_rhythm_route_at(time(nullptr)); }

void bilogical_rhythm_route_at(time_t tnow) {
    // The previous source is put back on each way out, so that later commands are not attributed
    // to the schedule.
    const uint8_t previous = dali_control_source_set(DALI_CONTROL_SOURCE_BIORHYTHM);
    std::vector<biorhythm_action_t> q;
    q.reserve(kActionsMax);
    {
        Lock lock(public_blg_rhm.mutex);
        struct tm lt {};
        if (!public_blg_rhm.device_blg_rhm || local_now(tnow, &lt) != 0) {
            if (!public_blg_rhm.device_blg_rhm) LOG_DEBUG("public_device_blg_rhm_t data is null\n");
            dali_control_source_set(previous);
            return;
        }
        // A leap second may be reported as 60. Limiting it keeps now within 0..86399, as
        // seconds_diff() needs.
        const int now = lt.tm_hour * 3600 + lt.tm_min * 60 + std::min(lt.tm_sec, 59);
        // tm_wday counts from Sunday = 0. Monday gives (1 + 6) % 7 = 0 and bit 0x01, Sunday gives
        // 6 and bit 0x40.
        const uint8_t dayBit = static_cast<uint8_t>(1u << ((lt.tm_wday + 6) % 7));
        // The key is year * 1000 + day of the year, so 1 February 2025 is 2025031. With the year
        // included, a stored hold cannot match the same day of a later year.
        const int day = biorhythm_local_day_key(lt);
        each_target([&](device_blg_rhm_t* t) {
            plan_target(t, tnow, now, day, dayBit, q);
            return true;
        });
        // Set after all targets are planned, so that each of them is compared with the same
        // previous pass.
        g_last_pass.valid = true;
        g_last_pass.seconds = now;
    }
    // Sent without the registry mutex. Commands need not wait for the bus, and group control can
    // take the group lock without reversing the order of the two locks.
    for (const biorhythm_action_t& a : q) biorhythm_action_execute(a);
    dali_control_source_set(previous);
}

// ---- holds ----

void biorhythm_suspend_device_today(uint16_t devType, uint16_t channel, uint16_t address) {
    biorhythm_suspend_device_today_at(devType, channel, address, time(nullptr));
}

void biorhythm_suspend_device_today_at(uint16_t devType, uint16_t channel, uint16_t address, time_t tnow) {
    // Must come before the lock below, as it takes the registry mutex itself and then the group
    // lock.
    const std::vector<uint16_t> groups = groups_holding(devType, channel, address);
    struct tm lt {};
    if (local_now(tnow, &lt) != 0) return;
    const int day = biorhythm_local_day_key(lt);
    Lock lock(public_blg_rhm.mutex);
    each_target([&](device_blg_rhm_t* t) {
        if (!target_matches(t->deviceBlgInfor, devType, channel, address, groups)) return true;
        // Repeated manual commands on the same day stop here, which saves a database write for
        // each of them.
        if (t->manual_hold && t->manual_hold_yday == day) return true;
        set_manual_hold(t, day);
        LOG_DEBUG("biorhythm manual hold id:%s devType:%04X channel:%d address:%d yday:%d", t->deviceBlgInfor.rhythmId,
                  t->deviceBlgInfor.devType, t->deviceBlgInfor.channel, t->deviceBlgInfor.address, day);
        persist_hold_row(t->deviceBlgInfor, day);
        return true;
    });
}

void biorhythm_set_sensor_hold(uint16_t devType, uint16_t channel, uint16_t address, uint32_t dpid, uint8_t hold) {
    const std::vector<uint16_t> groups = groups_holding(devType, channel, address);
    Lock lock(public_blg_rhm.mutex);
    each_target([&](device_blg_rhm_t* t) {
        if (!target_matches(t->deviceBlgInfor, devType, channel, address, groups)) return true;
        // Setting a hold adds to the mask according to dpid, while a release clears level and
        // colour together whatever dpid says. The mask is not stored, so a restart begins without
        // sensor holds.
        if (hold) {
            if (dpid & kSensorLevelBits) t->sensor_hold_mask |= 1;
            if (dpid & kSensorCctBits) t->sensor_hold_mask |= 2;
        } else {
            t->sensor_hold_mask = 0;
        }
        reset_fade(t);
        LOG_DEBUG("biorhythm sensor hold id:%s devType:%04X channel:%d address:%d mask:0x%02X hold:%d",
                  t->deviceBlgInfor.rhythmId, t->deviceBlgInfor.devType, t->deviceBlgInfor.channel,
                  t->deviceBlgInfor.address, t->sensor_hold_mask, hold);
        return true;
    });
}

// ---- commands ----

bool biorhythm_model::lock(bool) {
    // Stays locked until unlock(), through save, the operations and restore or drop, so no pass
    // sees a half-made change.
    public_blg_rhm.mutex.lock();
    return true;
}
void biorhythm_model::unlock() { public_blg_rhm.mutex.unlock(); }
// Takes a deep copy, because the operations that follow edit and free the live targets. False
// means that there is no registry or no memory, and s then holds nothing to restore.
bool biorhythm_model::save(saved_t& s) {
    if (!public_blg_rhm.device_blg_rhm) return false;
    s.registry = copy_registry(public_blg_rhm.device_blg_rhm);
    s.num = public_blg_rhm.deviceNum;
    return s.registry != nullptr;
}
// The saved copy becomes the live registry, so pointers to earlier targets are no longer valid.
// Clearing s.registry keeps a later drop() from freeing the list now in use.
void biorhythm_model::restore(saved_t& s) {
    free_registry(public_blg_rhm.device_blg_rhm);
    public_blg_rhm.device_blg_rhm = s.registry;
    public_blg_rhm.deviceNum = s.num;
    s.registry = nullptr;
}
void biorhythm_model::drop(saved_t& s) {
    free_registry(s.registry);
    s.registry = nullptr;
}
sqlite3* biorhythm_model::db() { return rhythmSql; }

// Returns 0 for a new target, 255 when the node went to an existing one, and -1 without a registry
// or memory. For an existing target the week, switch and id in info are ignored, and only the node
// is added or updated.
int insert_device_blg_rhm_db(device_blg_infor_t info, blg_rhm_node_t node, uint8_t type) {
    info.rhythmId[64] = 0;
    Lock lock(public_blg_rhm.mutex);
    if (!public_blg_rhm.device_blg_rhm) return -1;
    if (device_blg_rhm_t* t = find_target(info)) {
        clear_manual_hold(t);
        reset_fade(t);
        add_device_blg_node(t, node, type);
        return 255;
    }
    device_blg_rhm_t* t = new (std::nothrow) device_blg_rhm_t{};
    if (!t) {
        std::perror("new");
        return -1;
    }
    t->deviceBlgInfor = info;
    t->week = info.week;
    t->on_off = info.on_off;
    reset_fade(t);
    t->manual_hold_yday = -1;
    // The node's row is written from the target's own identity, so deviceBlgInfor must be filled
    // in before this call.
    add_device_blg_node(t, node, type);
    device_blg_rhm_t* head = public_blg_rhm.device_blg_rhm;
    t->node_device.prev = head->node_device.prev;
    t->node_device.next = head;
    head->node_device.prev->node_device.next = t;
    head->node_device.prev = t;
    ++public_blg_rhm.deviceNum;
    LOG_DEBUG("deviceNum:%d", public_blg_rhm.deviceNum);
    return 0;
}

// Updates memory only. The matching rows are written by update_blgrhm_nodeInfoTable() and
// update_blgrhm_deviceInfoTable(). An unknown target or node is ignored, not created.
void updateBlgRhDevice(device_blg_infor_t info, blg_rhm_node_t node, uint8_t dpid) {
    info.rhythmId[64] = 0;
    Lock lock(public_blg_rhm.mutex);
    device_blg_rhm_t* t = find_target(info);
    if (!t) return;
    t->week = info.week;
    t->on_off = info.on_off;
    // A request without an id (the device form) keeps the target's: its rows still carry it.
    if (!info.rhythmId[0]) memcpy(info.rhythmId, t->deviceBlgInfor.rhythmId, sizeof info.rhythmId);
    t->deviceBlgInfor = info;
    // A nodeId of 0 stands for a request without a node, so only the week, the switch and the id
    // are taken over.
    if (node.nodeId == 0) return;
    blg_rhm_node_t* n = find_node(t, node.nodeId);
    if (!n) return;
    clear_manual_hold(t);
    reset_fade(t);
    if (n->nodeName && node.nodeName) {
        // The old name is released only once the copy exists, so running out of memory leaves the
        // node with its old name.
        char* c = dup_name(node.nodeName);
        if (c) {
            free(n->nodeName);
            n->nodeName = c;
        }
    }
    n->nodeOnoff = node.nodeOnoff;
    n->hour_m = node.hour_m;
    n->minute_m = node.minute_m;
    // dpid tells which of the two values the request carries. The other one keeps its stored
    // value, while time and enable flag are always taken over.
    if (dpid == node.dpidDimmer)
        n->brightness = node.brightness;
    else if (dpid == node.dpidCct)
        n->cctvalue = node.cctvalue;
}

void update_blgrhm_nodeInfoTable(device_blg_infor_t i, blg_rhm_node_t n, uint8_t dpid) {
    if (!rhythmSql) return;
    i.rhythmId[64] = 0;
    const std::string id = id_of(i);
    const char* name = n.nodeName ? n.nodeName : "";
    const char* column = nullptr;
    int value = 0;
    if (dpid == n.dpidCct) {
        column = "value2";
        value = n.cctvalue;
    } else if (dpid == n.dpidDimmer) {
        column = "value1";
        value = n.brightness;
    }
    // If dpid names neither value, nothing is written, not even the name or the time.
    if (!column) return;
    // A column name cannot be a bound parameter, so it is put into the text from one of the two
    // literals above. Everything that comes from the request is bound.
    std::string sql = std::string("update nodeInfortable set nodeOnOFF=?,name=?,time=?,") + column +
                      "=? where devType=? and channel=? and address=? and nodeId=?";
    if (!id.empty()) sql += " and id=?";
    sql += ";";
    if (id.empty())
        exec_bound(rhythmSql, "update_blgrhm_nodeInfoTable", __LINE__, sql.c_str(),
                   {n.nodeOnoff, name, node_time(n), value, i.devType, i.channel, i.address, n.nodeId});
    else
        exec_bound(rhythmSql, "update_blgrhm_nodeInfoTable", __LINE__, sql.c_str(),
                   {n.nodeOnoff, name, node_time(n), value, i.devType, i.channel, i.address, n.nodeId, id.c_str()});
}

void update_blgrhm_deviceInfoTable(device_blg_infor_t i) {
    i.rhythmId[64] = 0;
    update_rows_on_off_week(i);
}

void writeBlgRhDevice(device_blg_infor_t info) {
    LOG_DEBUG("devType:%04X,channel:%d,address:%d", info.devType, info.channel, info.address);
    Lock lock(public_blg_rhm.mutex);
    device_blg_rhm_t* found = nullptr;
    each_target([&](device_blg_rhm_t* t) {
        LOG_DEBUG("devType:%04X,channel:%d,address:%d", t->deviceBlgInfor.devType, t->deviceBlgInfor.channel,
                  t->deviceBlgInfor.address);
        if (!same_identity(t->deviceBlgInfor, info)) return true;
        found = t;
        return false;
    });
    if (found) switch_target(found, info.on_off);
}

// Several targets may share an id, and all of them are switched. Each one also loses its hold for
// today.
void writeBlgRhDeviceById(const char* id, int on) {
    if (!id) return;
    Lock lock(public_blg_rhm.mutex);
    each_target([&](device_blg_rhm_t* t) {
        if (has_id(t, id)) switch_target(t, on ? 1 : 0);
        return true;
    });
}

int toggleBlgRhDeviceById(const char* id) {
    if (!id || !id[0]) return -1;
    Lock lock(public_blg_rhm.mutex);
    int state = -1;
    each_target([&](device_blg_rhm_t* t) {
        if (!has_id(t, id)) return true;
        // The first target found decides the new state and the rest follow it. If one is on and
        // the next is off, both end up off instead of swapping.
        if (state < 0) state = t->on_off ? 0 : 1;
        switch_target(t, static_cast<uint8_t>(state));
        return true;
    });
    return state < 0 ? -1 : 0;
}

void writeBlgRhNode(device_blg_infor_t info, blg_rhm_node_t inNode) {
    Lock lock(public_blg_rhm.mutex);
    if (device_blg_rhm_t* t = find_target(info)) rewrite_node(t, inNode.nodeId, inNode.nodeOnoff);
}

void writeBlgRhNodeById(const char* id, blg_rhm_node_t inNode) {
    if (!id) return;
    Lock lock(public_blg_rhm.mutex);
    each_target([&](device_blg_rhm_t* t) {
        if (has_id(t, id)) rewrite_node(t, inNode.nodeId, inNode.nodeOnoff);
        return true;
    });
}

void delete_biorhythm_device(device_blg_infor_t info, uint8_t nodeId) {
    {
        Lock lock(public_blg_rhm.mutex);
        each_target([&](device_blg_rhm_t* t) {
            if (!same_identity(t->deviceBlgInfor, info)) return true;
            if (!delete_node(t, nodeId)) return true;
            // The target is removed only once its last node is gone. Until then it keeps its week,
            // its switch and its other nodes.
            if (t->blg_rhm_node) return true;
            remove_target(t);
            return false;
        });
    }
    // Outside the scope above, because it takes the registry mutex itself.
    show_device_blg_rhm_list();
}

void delete_biorhythm_by_id(const char* id, uint8_t nodeId) {
    if (!id) return;
    Lock lock(public_blg_rhm.mutex);
    each_target([&](device_blg_rhm_t* t) {
        if (!has_id(t, id)) return true;
        // nodeId 0 stands for the whole schedule, so each target with this id goes, along with its
        // rows and hold. Any other value removes that one node from each of them.
        if (nodeId != 0) {
            delete_node(t, nodeId);
            t->fade_segment_key = -1;
            t->fade_last_step = -1;
        } else {
            remove_target(t);
        }
        return true;
    });
    // The check for an empty id matters: rows without a schedule id hold an empty string, and
    // deleting by it would remove all of them.
    if (nodeId == 0 && rhythmSql && id[0]) {
        // Rows of the id that no target in memory holds any more.
        const std::string kept(id, strnlen(id, 64));
        exec_bound(rhythmSql, "delete_data_deviceInfoTable", __LINE__, "delete from nodeInfortable where id=?;",
                   {kept.c_str()});
        exec_bound(rhythmSql, "biorhythm_manual_hold", __LINE__, "delete from manualHoldTable where id=?;",
                   {kept.c_str()});
    }
}

// Returns text that the caller frees with cJSON_free, or null without memory. For an unknown
// target the reply has only the command, message id and serial number.
char* biorhythm_get_reply(device_blg_infor_t info, const char* msgId) {
    cjson_ptr r(reply_head(msgId));
    if (!r) return nullptr;
    {
        Lock lock(public_blg_rhm.mutex);
        if (device_blg_rhm_t* t = find_target(info)) {
            add_week(r.get(), t->week);
            cJSON* d = cJSON_AddObjectToObject(r.get(), "deviceObj");
            if (d) {
                cJSON_AddStringToObject(d, "devType", hex4(info.devType).c_str());
                cJSON_AddNumberToObject(d, "channel", info.channel);
                cJSON_AddNumberToObject(d, "address", info.address);
                cJSON_AddBoolToObject(d, "value", t->on_off ? 1 : 0);
            }
            cJSON* arr = cJSON_AddArrayToObject(r.get(), "nodeObj");
            for (blg_rhm_node_t* n = t->blg_rhm_node; n && arr; n = n->next) {
                cJSON* o = cJSON_CreateObject();
                if (!o) break;
                if (n->nodeName) cJSON_AddStringToObject(o, "name", n->nodeName);
                cJSON_AddNumberToObject(o, "nodeId", n->nodeId);
                cJSON_AddBoolToObject(o, "value", n->nodeOnoff ? 1 : 0);
                // The time goes out as four hex digits, hour then minute, so 06:30 is "061E". The
                // reply by id writes "06:30" instead.
                cJSON_AddStringToObject(o, "time", hex4(static_cast<uint16_t>(node_time(*n))).c_str());
                cJSON* data = cJSON_AddArrayToObject(o, "data");
                // Values follow the device type, not the node's dpids: a dimmer lists its level
                // and a colour temperature device both. Other types, groups included, get an empty
                // array.
                if (data && (info.devType == DEV_TYPE_CCT || info.devType == DEV_TYPE_DIMMER))
                    cJSON_AddItemToArray(data, dpid_value(BLG_DPID_DIMMER, n->brightness));
                if (data && info.devType == DEV_TYPE_CCT)
                    cJSON_AddItemToArray(data, dpid_value(BLG_DPID_CCT, n->cctvalue));
                cJSON_AddItemToArray(arr, o);
            }
        }
    }
    return cJSON_Print(r.get());
}

char* biorhythm_get_reply_by_id(const char* rhythmId, const char* msgId) {
    cjson_ptr r(reply_head(msgId));
    if (!r) return nullptr;
    const char* id = rhythmId ? rhythmId : "";
    cJSON_AddStringToObject(r.get(), "id", id);
    if (!id[0]) id = nullptr;  // no schedule has an empty id
    Lock lock(public_blg_rhm.mutex);
    device_blg_rhm_t* first = nullptr;
    each_target([&](device_blg_rhm_t* t) {
        if (!has_id(t, id)) return true;
        first = t;
        return false;
    });
    // The week and the enable flag come from the first target with this id. Without one the reply
    // still has all its fields: an empty week, enable false and empty lists.
    add_week(r.get(), first ? first->week : 0);
    cJSON_AddBoolToObject(r.get(), "enable", first && first->on_off ? 1 : 0);
    cJSON* outs = cJSON_AddArrayToObject(r.get(), "outputObj");
    cJSON* nodes = cJSON_AddArrayToObject(r.get(), "node");
    if (!outs || !nodes) return nullptr;
    // Targets of one schedule usually repeat the same nodes, so each nodeId is listed once, with
    // the values of the first target that has it.
    std::vector<uint8_t> seen;
    each_target([&](device_blg_rhm_t* t) {
        if (!has_id(t, id)) return true;
        cJSON* o = cJSON_CreateObject();
        if (!o) return false;
        cJSON_AddStringToObject(o, "devType", hex4(t->deviceBlgInfor.devType).c_str());
        cJSON_AddNumberToObject(o, "channel", t->deviceBlgInfor.channel);
        cJSON_AddNumberToObject(o, "address", t->deviceBlgInfor.address);
        cJSON_AddItemToArray(outs, o);
        for (blg_rhm_node_t* n = t->blg_rhm_node; n; n = n->next) {
            if (std::find(seen.begin(), seen.end(), n->nodeId) != seen.end()) continue;
            seen.push_back(n->nodeId);
            cJSON* no = cJSON_CreateObject();
            if (!no) return false;
            if (n->nodeName && n->nodeName[0]) cJSON_AddStringToObject(no, "name", n->nodeName);
            cJSON_AddNumberToObject(no, "nodeId", n->nodeId);
            cJSON_AddBoolToObject(no, "enable", n->nodeOnoff ? 1 : 0);
            char tm[16];
            snprintf(tm, sizeof tm, "%02d:%02d", n->hour_m, n->minute_m);
            cJSON_AddStringToObject(no, "time", tm);
            cJSON* prop = cJSON_AddArrayToObject(no, "property");
            if (prop && n->dpidDimmer == BLG_DPID_DIMMER)
                cJSON_AddItemToArray(prop, dpid_value(BLG_DPID_DIMMER, n->brightness));
            if (prop && n->dpidCct == BLG_DPID_CCT) cJSON_AddItemToArray(prop, dpid_value(BLG_DPID_CCT, n->cctvalue));
            cJSON_AddItemToArray(nodes, no);
        }
        return true;
    });
    return cJSON_Print(r.get());
}

void mqttGetBlgRhmData(device_blg_infor_t info, int clientFd, const char* msgId, uint8_t type) {
    send_text(biorhythm_get_reply(info, msgId), clientFd, type);
}

void mqttGetBlgRhmDataById(const char* rhythmId, int clientFd, const char* msgId, uint8_t type) {
    send_text(biorhythm_get_reply_by_id(rhythmId, msgId), clientFd, type);
}

void show_device_blg_rhm_list() {
    Lock lock(public_blg_rhm.mutex);
    show_locked();
}
