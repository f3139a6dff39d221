// Circadian schedules of the single-bus program: the registry, its database and the route.
#include "biorhythm/biorhythm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "biorhythm/circadian.h"
#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/dali_level.h"
#include "dali/frame_ring.h"
#include "dali/mcu_cmd.h"
#include "dali/mcu_frame.h"
#include "device/device_control.h"
#include "group/group.h"
#include "mqttServer/mqtt_report.h"
#include "mqttServer/mqtt_server.h"
#include "platform/owners.h"
#include "platform/db.h"
#include "platform/db_change.h"
#include "platform/paths.h"
#include "platform/text.h"

// Keeps a list of lighting targets, each with a week mask and timed nodes, and moves their
// brightness and colour temperature from node to node through the day. Commands change the list in
// memory and the matching rows in an SQLite table, from which the list is rebuilt at start. Each
// route pass finds the current segment between two nodes, and sends one interpolated step with a
// fade time to the bus and reports it. The schedule lock guards the list and db_mutex the
// database; where both are needed the schedule lock comes first. The route does nothing until
// public_blg_rhm_init has run.
public_blg_rhm__t public_blg_rhm;
sqlite3* rhythmSql = nullptr;
// Statements are let through only while this is true and the handle is set.
bool rhythmSqlReady = false;

// Whole seconds for fade codes 0 to 15. The values never fall from one code to the next, which
// biorhythm_fade_code relies on when it searches from the top.
const uint8_t fade_seconds[16] = {0, 1, 1, 1, 2, 2, 4, 5, 8, 11, 16, 22, 32, 45, 64, 90};
// The registry's curve holds the same values; one copy serves both.
const uint8_t* const biorhythm_dimmer_curve = dimmer_curve;

namespace {

// Logical path; plat_path turns it into the real one for the file checks.
const char* const kDbPath = "/biorhythm.db";
// The broker and the cloud client write rows from their own threads.
std::mutex db_mutex;

using target_list = std::list<device_blg_rhm_t>;

// Scoped schedule lock that does nothing when a biorhythm_change is already open here. The open
// change holds the same mutex through biorhythm_model::lock, and a std::mutex must not be locked
// twice by one thread.
class sched_lock {
public:
    explicit sched_lock(std::mutex& m) : m_(biorhythm_change::open_here() ? nullptr : &m) {
        if (m_) m_->lock();
    }
    ~sched_lock() { unlock(); }
    // May be called before the end of the scope; the pointer is cleared so that the destructor
    // does not unlock a second time.
    void unlock() {
        if (m_) m_->unlock();
        m_ = nullptr;
    }
    sched_lock(const sched_lock&) = delete;
    sched_lock& operator=(const sched_lock&) = delete;

private:
    std::mutex* m_;
};

// Type, channel and address identify a target. Switch, week and schedule id are left out, so a
// device is found again even when a request names another schedule.
bool same_device(const device_blg_infor_t& a, const device_blg_infor_t& b) {
    return a.devType == b.devType && a.channel == b.channel && a.address == b.address;
}

bool has_id(const device_blg_infor_t& d) { return d.rhythmId[0] != 0; }

// A null or empty id matches nothing, so a command by id cannot reach targets that were stored
// without one.
bool id_matches(const device_blg_rhm_t& t, const char* id) {
    return id && id[0] && std::strcmp(t.deviceBlgInfor.rhythmId, id) == 0;
}

// Makes the next pass compute the target afresh and ends a manual hold. The values can't be
// mistaken for real ones: keys and steps are never negative, and 0xFF is not a fade code, so the
// fade time is sent again too.
void clear_hold_and_segment(device_blg_rhm_t& t) {
    t.manual_hold = 0;
    t.manual_hold_yday = -1;
    t.fade_segment_key = -1;
    t.fade_last_step = -1;
    t.fade_last_code = 0xFF;
}

// The pointer leads into the list, so it may be used only under the schedule lock and until that
// element is erased.
device_blg_rhm_t* find_device(const device_blg_infor_t& d) {
    for (auto& t : public_blg_rhm.device_blg_rhm)
        if (same_device(t.deviceBlgInfor, d)) return &t;
    return nullptr;
}

blg_rhm_node_t* find_node(device_blg_rhm_t& t, uint8_t nodeId) {
    for (auto& n : t.blg_rhm_node)
        if (n.nodeId == nodeId) return &n;
    return nullptr;
}

// Runs one bound statement; refused while the database is not ready.
void run_bound(const char* name, int line, const char* sql, std::initializer_list<sql_arg> args) {
    std::lock_guard<std::mutex> lock(db_mutex);
    if (!rhythmSqlReady || !rhythmSql) {
        printf("[%s] biorhythm db is not open, sql:%s\n", "biorhythm_db_exec", sql);
        LOG_INFO("[%s] biorhythm db is not open, sql:%s", "biorhythm_db_exec", sql);
        return;
    }
    LOG_DEBUG("cmd:%s", sql);
    exec_bound(rhythmSql, name, line, sql, args);
}

// Replaces the device's rows of the node with one row of the target's identity and the node.
// Rows are matched by device and node id whatever schedule id they carry: a device has one
// target, so a row loaded under another id is still this node's row and must not stay behind.
void rewrite_node_row(const device_blg_rhm_t& t, const blg_rhm_node_t& n) {
    const device_blg_infor_t& d = t.deviceBlgInfor;
    run_bound("writeBlgRhNode", __LINE__,
              "delete from nodeInfortable where devType=? and channel=? and address=? and nodeId=?;",
              {d.devType, d.channel, d.address, n.nodeId});
    // Goes through run_bound, which locks db_mutex again, so the delete above must have released
    // it. The schedule lock held by the callers keeps other schedule commands out between the two
    // statements.
    insert_blgrhm_nodeInfoTable(d, n);
}

// One table row: the target's identity and a single node. Rows of the same target are merged when
// they are inserted into the list.
struct loaded_row {
    device_blg_infor_t d;
    blg_rhm_node_t n;
};

// Collects the rows; they are added after the statement ends, so that the database lock is never
// held while the schedule lock is taken (the commands take them the other way round).
int load_row(void* arg, int argc, char** argv, char**) {
    // A short row is skipped with 0, because any other result would make sqlite3_exec stop the
    // whole load. The fourteenth column, the schedule id, is optional.
    if (argc < 13) return 0;
    // SQLite hands over a NULL column as a null pointer; it counts as 0.
    auto num = [&](int i) { return argv[i] ? std::atoi(argv[i]) : 0; };
    loaded_row r{};
    device_blg_infor_t& d = r.d;
    blg_rhm_node_t& n = r.n;
    d.on_off = static_cast<uint8_t>(num(0));
    d.week = static_cast<uint8_t>(num(1));
    d.devType = static_cast<uint16_t>(num(2));
    d.channel = static_cast<uint16_t>(num(3));
    d.address = static_cast<uint16_t>(num(4));
    n.nodeOnoff = static_cast<uint8_t>(num(5));
    n.nodeId = static_cast<uint8_t>(num(6));
    if (argv[7]) n.nodeName = std::string(argv[7]);
    // The time is stored as hour * 256 + minute: 07:30 is 1822, which splits into 1822 / 256 = 7
    // and 1822 % 256 = 30.
    const int time = num(8);
    n.hour_m = static_cast<uint8_t>(time / 256);
    n.minute_m = static_cast<uint8_t>(time % 256);
    n.dpidDimmer = static_cast<uint8_t>(num(9));
    n.brightness = static_cast<uint16_t>(num(10));
    n.dpidCct = static_cast<uint8_t>(num(11));
    n.cctvalue = static_cast<uint16_t>(num(12));
    if (argc > 13 && argv[13]) safe_str_copy(d.rhythmId, sizeof d.rhythmId, argv[13]);
    static_cast<std::vector<loaded_row>*>(arg)->push_back(std::move(r));
    return 0;
}

// Adds the node or replaces the one with its id (lock held); falg 0 when one was added.
void add_device_blg_node(std::list<blg_rhm_node_t>& head, const blg_rhm_node_t& node,
                         const device_blg_infor_t& d, uint8_t* falg, uint8_t type) {
    *falg = 0xFF;
    // The list is kept in rising nodeId order, so the first node that is not below the new id is
    // either the one to replace or the place to insert before.
    auto it = head.begin();
    for (; it != head.end() && it->nodeId < node.nodeId; ++it) {}
    if (it != head.end() && it->nodeId == node.nodeId) {
        // A node that comes without a name leaves the old name in place.
        if (node.nodeName) it->nodeName = node.nodeName;
        it->nodeOnoff = node.nodeOnoff;
        it->hour_m = node.hour_m;
        it->minute_m = node.minute_m;
        it->dpidDimmer = node.dpidDimmer;
        it->dpidCct = node.dpidCct;
        it->brightness = node.brightness;
        it->cctvalue = node.cctvalue;
        it->runFlag = 1;
        LOG_DEBUG("update node %d", node.nodeId);
        return;
    }
    LOG_DEBUG("add pnew node...");
    blg_rhm_node_t copy = node;
    copy.runFlag = 1;
    head.insert(it, copy);
    *falg = 0;
    // Nodes that come from the table itself are not written back, or each start would add their
    // rows again.
    if (type == BLG_COMMAND) insert_blgrhm_nodeInfoTable(d, copy);
}

// Unlinks the node (lock held): 0 when removed or the list was already empty, -1 when absent.
int delete_device_node(std::list<blg_rhm_node_t>& head, uint8_t nodeId) {
    if (head.empty()) {
        printf("[%s]-->list is null\n", "delete_device_node");
        return 0;
    }
    for (auto it = head.begin(); it != head.end(); ++it)
        if (it->nodeId == nodeId) {
            head.erase(it);
            return 0;
        }
    LOG_INFO("no device deleted!\n");
    return -1;
}

// For other types the route ignores a node's colour temperature, even if the node carries one.
bool cct_capable(uint16_t type) { return type == 0x0102 || type == BLG_TYPE_GROUP; }

int node_seconds(const blg_rhm_node_t& n) { return n.hour_m * 3600 + n.minute_m * 60; }

// ok tells the route whether the bus frames were taken, so that it can repeat the step on the next
// pass.
void send_and_report(device_blg_rhm_t& t, uint16_t brt, uint16_t cct, bool sendDimmer, bool sendCct, bool* ok) {
    *ok = biorhythm_send_target(t, brt, cct, sendDimmer, sendCct);
    biorhythm_report_target(t, brt, cct, sendDimmer, sendCct);
}

// One target of a pass (lock held).
void route_target(device_blg_rhm_t& t, int now, int wday, int yday) {
    // A hold lasts for the day of the year on which it was set; the first pass on another day
    // lifts it and the schedule resumes.
    if (t.manual_hold) {
        if (t.manual_hold_yday == yday) return;
        clear_hold_and_segment(t);
    }
    // Bit 0 of week is Sunday, as in tm_wday, so 0x3E means Monday to Friday. An inactive target
    // forgets its segment and step, so that it starts afresh once it becomes active.
    if (!t.on_off || !(t.week & (1u << wday))) {
        t.fade_segment_key = -1;
        t.fade_last_step = -1;
        return;
    }
    // At most 32 switched-on nodes take part; any beyond that, in nodeId order, are left out.
    const blg_rhm_node_t* nodes[32];
    int n = 0;
    for (auto& x : t.blg_rhm_node)
        if (x.nodeOnoff && n < 32) nodes[n++] = &x;
    if (n == 0) return;
    // Stable insertion sort by time of day; the list is in nodeId order already.
    for (int i = 1; i < n; ++i) {
        const blg_rhm_node_t* k = nodes[i];
        int j = i - 1;
        while (j >= 0 && node_seconds(*nodes[j]) > node_seconds(*k)) {
            nodes[j + 1] = nodes[j];
            --j;
        }
        nodes[j + 1] = k;
    }
    const uint16_t type = t.deviceBlgInfor.devType;
    // A single node has no segment to fade along, so its values are set at its own time.
    if (n == 1) {
        const blg_rhm_node_t& x = *nodes[0];
        const bool sendCct = x.dpidCct == BLG_DPID_CCT && cct_capable(type);
        const bool sendDimmer = x.dpidDimmer == BLG_DPID_DIMMER;
        // Applied once a day in the node's minute: a pass that misses second 0 (a busy main
        // loop) must not lose the day's change.
        const int el = now - node_seconds(x);
        // For a single node fade_last_step holds the day of the year of the last successful send,
        // not a step number. A node at 07:30 is second 27000, so passes from 27000 to 27059 may
        // send it, and the stored day stops a second send.
        if (el < 0 || el >= 60 || t.fade_last_step == yday) return;
        bool ok = true;
        // Fade code 0 comes first, so that a longer fade time set earlier does not stretch this
        // change.
        if (sendDimmer) ok = biorhythm_send_fade_time(t.deviceBlgInfor, 0);
        bool sentOk = false;
        send_and_report(t, x.brightness, x.cctvalue, sendDimmer, sendCct, &sentOk);
        if (ok && sentOk) t.fade_last_step = yday;
        return;
    }
    // The nodes form a ring in which the last leads to the first across midnight. From 22:00 to
    // 06:00 the length is 21600 - 79200 = -57600, plus 86400 gives 28800 seconds.
    for (int i = 0; i < n; ++i) {
        const blg_rhm_node_t& cur = *nodes[i];
        const blg_rhm_node_t& next = *nodes[(i + 1) % n];
        int seg = node_seconds(next) - node_seconds(cur);
        if (seg < 0) seg += 86400;
        int el = now - node_seconds(cur);
        if (el < 0) el += 86400;
        // The segment includes its start and excludes its end, so at a node's exact second the
        // segment beginning there is taken. Two nodes at the same time give length 0 and are
        // passed over, which also keeps the divisions below from dividing by zero.
        if (!(seg > 0 && el < seg)) continue;
        // The node at the end of the segment decides what is driven, since the values move towards
        // it.
        const bool sendDimmer = next.dpidDimmer == BLG_DPID_DIMMER;
        const bool sendCct = next.dpidCct == BLG_DPID_CCT && cct_capable(type);
        if (!sendDimmer && !sendCct) continue;
        // Cuts the segment into steps of at most 90 seconds, the longest fade. For 200 seconds,
        // steps is 289 / 90 = 3 and len is 202 / 3 = 67. At second 140 the step is 2 and its end
        // is min(201, 200) = 200.
        const int steps = (seg + 89) / 90;
        const int len = (seg + steps - 1) / steps;
        const int step = el / len;
        const int target = std::min(len * (step + 1), seg);
        const int key = cur.nodeId * 256 + next.nodeId;
        // In a new segment the remembered step belongs to the old one, and an equal step number
        // would wrongly count as already sent.
        if (key != t.fade_segment_key) {
            t.fade_segment_key = key;
            t.fade_last_step = -1;
            t.fade_last_code = 0xFF;
        }
        // A step is sent once; the lamp carries out the fade by itself until the next step.
        if (step == t.fade_last_step) return;
        uint16_t brt = 0, cct = 0;
        if (sendDimmer) {
            // If the starting node does not carry this value, the end value is used from the start
            // and stays constant over the segment.
            const int from = cur.dpidDimmer == BLG_DPID_DIMMER ? cur.brightness : next.brightness;
            // Computed for the end of the step, because that is the level the lamp should reach
            // when its fade is over.
            brt = static_cast<uint16_t>(biorhythm_interpolate(from, next.brightness, target, seg));
        }
        if (sendCct) {
            const int from = cur.dpidCct == BLG_DPID_CCT ? cur.cctvalue : next.cctvalue;
            cct = static_cast<uint16_t>(biorhythm_interpolate(from, next.cctvalue, target, seg));
        }
        // Only the time left in the step is faded over. Entering a 67-second step 27 seconds late,
        // for example after a restart, leaves 40 seconds and gives code 12, which is 32 seconds.
        const int f = std::min(target - el, 90);
        const uint8_t code = biorhythm_fade_code(f);
        bool ok = true;
        // The fade time is sent only when it changes, which spares bus frames, and is remembered
        // only once the frames were taken, so a refused one is sent again.
        if (sendDimmer && code != t.fade_last_code) {
            ok = biorhythm_send_fade_time(t.deviceBlgInfor, code);
            if (ok) t.fade_last_code = code;
        }
        bool sentOk = false;
        send_and_report(t, brt, cct, sendDimmer, sendCct, &sentOk);
        // A frame the full ring refused is sent again on the next pass instead of waiting out
        // the step.
        if (ok && sentOk) t.fade_last_step = step;
        t.start_node_mem = static_cast<uint8_t>(i);
        t.target_node_mem = static_cast<uint8_t>((i + 1) % n);
        LOG_DEBUG("biorhythm id:%s seg:%d step:%d fade:%d brt:%d cct:%d", t.deviceBlgInfor.rhythmId, key, step, f, brt,
                  cct);
        return;
    }
}

}  // namespace

// ---- storage ----

int biorhythm_db_exec(const char* sql, int (*callback)(void*, int, char**, char**), void* arg) {
    // The callback runs with this lock held, so it must not run another statement through these
    // functions: that would lock the same mutex again.
    std::lock_guard<std::mutex> lock(db_mutex);
    if (!rhythmSqlReady || !rhythmSql) {
        printf("[%s] biorhythm db is not open, sql:%s\n", "biorhythm_db_exec", sql ? sql : "");
        LOG_INFO("[%s] biorhythm db is not open, sql:%s", "biorhythm_db_exec", sql ? sql : "");
        return BIORHYTHM_DB_NOT_READY;
    }
    char* err = nullptr;
    const int rc = sqlite3_exec(rhythmSql, sql, callback, arg, &err);
    if (rc != SQLITE_OK) {
        printf("[%s] sqlite3_exec failed:%d err:%s sql:%s\n", "biorhythm_db_exec", rc, err ? err : "", sql);
        LOG_INFO("[%s] sqlite3_exec failed:%d err:%s sql:%s", "biorhythm_db_exec", rc, err ? err : "", sql);
    }
    // sqlite3_free accepts null, so the successful case needs no test.
    sqlite3_free(err);
    return rc;
}

// Opens the file, brings the table to its present columns and loads the rows. An early return at
// first start leaves rhythmSqlReady false; schedules can then still be set and run, but are not
// stored.
void sqlite_biorhythm_init() {
    const std::string real = plat_path(kDbPath);
    struct stat st{};
    if (stat(real.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            LOG_INFO("stat %s failed:%s", kDbPath, std::strerror(errno));
            return;
        }
    } else if (S_ISDIR(st.st_mode)) {
        // rmdir removes only an empty directory. One with content stays, and the program goes on
        // without this database.
        if (rmdir(real.c_str()) != 0) {
            LOG_INFO("rmdir %s failed:%s", kDbPath, std::strerror(errno));
            return;
        }
        LOG_INFO("remove invalid biorhythm db directory:%s", kDbPath);
    } else if (!S_ISREG(st.st_mode)) {
        LOG_INFO("%s is not regular file", kDbPath);
        return;
    }
    if (db_open_once(&rhythmSql, kDbPath, "sqlite_biorhythm_init") != 0) {
        LOG_INFO("sqlite3_open %s failed:%d err:%s", kDbPath, -1, "open");
        return;
    }
    // Has to be set before the create statement, because biorhythm_db_exec refuses to run while it
    // is false.
    rhythmSqlReady = true;
    const int rc = biorhythm_db_exec(
        "create table if not exists nodeInfortable(onOff char(1),week int,   devType int,channel int,address "
        "int,nodeOnOFF char(1),nodeId int,name text,   time int,dpid1 int,value1 int,dpid2 int,value2 int);",
        nullptr, nullptr);
    if (rc != SQLITE_OK) printf("[%s][%d]sqlite3_exec failed:%d\n", "sqlite_biorhythm_init", __LINE__, rc);
    {
        // Run directly instead of through biorhythm_db_exec, which would log an error at each
        // start that finds the column present. The create statement above has no id column, so a
        // new table gets it here as well.
        std::lock_guard<std::mutex> lock(db_mutex);
        char* err = nullptr;
        const char* sql = "alter table nodeInfortable add column id text default '';";
        const int a = sqlite3_exec(rhythmSql, sql, nullptr, nullptr, &err);
        if (a != SQLITE_OK && !(err && std::strstr(err, "duplicate column name"))) {
            printf("[%s] sqlite3_exec failed:%d err:%s sql:%s\n", "biorhythm_db_exec_ignore_duplicate_column", a,
                   err ? err : "", sql);
            LOG_INFO("[%s] sqlite3_exec failed:%d err:%s sql:%s", "biorhythm_db_exec_ignore_duplicate_column", a,
                     err ? err : "", sql);
        }
        sqlite3_free(err);
    }
    std::vector<loaded_row> rows;
    biorhythm_db_exec(
        "select onOff,week,devType,channel,address,nodeOnOFF,nodeId,name,time,dpid1,value1,dpid2,value2,ifnull(id,'') "
        "from nodeInfortable order by id,channel,address,nodeId;",
        load_row, &rows);
    for (const auto& r : rows) insert_device_blg_rhm_db(r.d, r.n, BLG_LOAD);
}

void public_blg_rhm_init() {
    {
        // The block ends before the database is loaded, because each loaded row and the listing
        // take this lock again.
        sched_lock lock(public_blg_rhm.mutex);
        public_blg_rhm.device_blg_rhm.clear();
        public_blg_rhm.deviceNum = 0;
        public_blg_rhm.ready = true;
    }
    sqlite_biorhythm_init();
    show_device_blg_rhm_list();
}

void insert_blgrhm_nodeInfoTable(device_blg_infor_t d, const blg_rhm_node_t& n) {
    const int time = n.hour_m * 256 + n.minute_m;
    LOG_DEBUG("timeValue:%04X,week:%x", time, d.week);
    // Ends the id inside its array before it is used as a string. d is a copy, so the caller's
    // value is not changed.
    d.rhythmId[sizeof d.rhythmId - 1] = 0;
    run_bound("insert_blgrhm_nodeInfoTable", __LINE__,
              "insert into nodeInfortable(onOff,week,devType,channel,address,nodeOnOFF,nodeId,name,time,dpid1,value1,"
              "dpid2,value2,id) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
              {d.on_off, d.week, d.devType, d.channel, d.address, n.nodeOnoff, n.nodeId,
               n.nodeName ? n.nodeName->c_str() : "", time, n.dpidDimmer, n.brightness, n.dpidCct, n.cctvalue,
               d.rhythmId});
}

void update_blgrhm_nodeInfoTable(device_blg_infor_t d, const blg_rhm_node_t& n, uint8_t dpid) {
    const char* column = nullptr;
    int value = 0;
    // dpid selects the one value column to write: value2 if it is the node's colour dpid, value1
    // if it is the dimmer's. With 0 or no match nothing is written, not even time or switch.
    if (dpid == n.dpidCct && dpid) {
        column = "value2";
        value = n.cctvalue;
    } else if (dpid == n.dpidDimmer && dpid) {
        column = "value1";
        value = n.brightness;
    }
    if (!column) return;
    d.rhythmId[sizeof d.rhythmId - 1] = 0;
    const int time = n.hour_m * 256 + n.minute_m;
    // A request without a name keeps the stored one, as the node in memory does.
    const bool named = n.nodeName.has_value();
    const char* name = named ? n.nodeName->c_str() : "";
    const bool byId = has_id(d);
    const std::string sql = std::string("update nodeInfortable set nodeOnOFF=?,") + (named ? "name=?," : "") +
                            "time=?," + column + "=? where devType=? and channel=? and address=? and nodeId=?" +
                            (byId ? " and id=?;" : ";");
    const int on = n.nodeOnoff;
    const int type = d.devType, ch = d.channel, addr = d.address, id = n.nodeId;
    // The arguments must match the question marks of the statement in number and order. Name and
    // id are each optional, which makes four lists.
    if (named && byId)
        run_bound("update_blgrhm_nodeInfoTable", __LINE__, sql.c_str(),
                  {on, name, time, value, type, ch, addr, id, d.rhythmId});
    else if (named)
        run_bound("update_blgrhm_nodeInfoTable", __LINE__, sql.c_str(), {on, name, time, value, type, ch, addr, id});
    else if (byId)
        run_bound("update_blgrhm_nodeInfoTable", __LINE__, sql.c_str(),
                  {on, time, value, type, ch, addr, id, d.rhythmId});
    else
        run_bound("update_blgrhm_nodeInfoTable", __LINE__, sql.c_str(), {on, time, value, type, ch, addr, id});
}

// With a schedule id the rows of all devices in that schedule are changed, without one only those
// of the single device.
void update_blgrhm_deviceInfoTable(device_blg_infor_t d, uint8_t) {
    d.rhythmId[sizeof d.rhythmId - 1] = 0;
    if (has_id(d))
        run_bound("update_blgrhm_deviceInfoTable", __LINE__, "update nodeInfortable set onOff=?,week=? where id=?;",
                  {d.on_off, d.week, d.rhythmId});
    else
        run_bound("update_blgrhm_deviceInfoTable", __LINE__,
                  "update nodeInfortable set onOff=?,week=? where devType=? and channel=? and address=?;",
                  {d.on_off, d.week, d.devType, d.channel, d.address});
}

// Matches by schedule id when there is one, which covers this node's rows for all devices of the
// schedule, and by device otherwise.
void delete_data_nodeInfoTable(device_blg_infor_t d, uint8_t nodeId) {
    d.rhythmId[sizeof d.rhythmId - 1] = 0;
    if (has_id(d))
        run_bound("delete_data_nodeInfoTable", __LINE__, "delete from nodeInfortable where id=? and nodeId=?;",
                  {d.rhythmId, nodeId});
    else
        run_bound("delete_data_nodeInfoTable", __LINE__,
                  "delete from nodeInfortable where devType=? and channel=? and address=? and nodeId=?;",
                  {d.devType, d.channel, d.address, nodeId});
}

void delete_data_deviceInfoTable(device_blg_infor_t d) {
    d.rhythmId[sizeof d.rhythmId - 1] = 0;
    if (has_id(d))
        run_bound("delete_data_deviceInfoTable", __LINE__, "delete from nodeInfortable where id=?;", {d.rhythmId});
    else
        run_bound("delete_data_deviceInfoTable", __LINE__,
                  "delete from nodeInfortable where devType=? and channel=? and address=?;",
                  {d.devType, d.channel, d.address});
}

// ---- model ----

bool biorhythm_model::lock(bool) {
    public_blg_rhm.mutex.lock();
    return true;
}
void biorhythm_model::unlock() { public_blg_rhm.mutex.unlock(); }
// Copies the whole list, so that restore can put back every target and node as it was.
bool biorhythm_model::save(saved_t& s) {
    s.registry = public_blg_rhm.device_blg_rhm;
    s.num = public_blg_rhm.deviceNum;
    return true;
}
void biorhythm_model::restore(saved_t& s) {
    // Swapping allocates nothing, so undoing a change cannot fail for lack of memory.
    public_blg_rhm.device_blg_rhm.swap(s.registry);
    public_blg_rhm.deviceNum = s.num;
}
void biorhythm_model::drop(saved_t& s) { s.registry.clear(); }
sqlite3* biorhythm_model::db() { return rhythmSqlReady ? rhythmSql : nullptr; }
// The schedule lock first, as the operations take them.
std::mutex* biorhythm_model::file_lock() { return &db_mutex; }

// Adds or replaces one node and creates the target with its first node. Only a new target takes
// week, switch and schedule id from d; for a known one those are changed by updateBlgRhDevice.
// BLG_COMMAND also writes the row, in add_device_blg_node for a new node and in rewrite_node_row
// for a replaced one.
int insert_device_blg_rhm_db(device_blg_infor_t d, const blg_rhm_node_t& node, uint8_t type) {
    d.rhythmId[sizeof d.rhythmId - 1] = 0;
    sched_lock lock(public_blg_rhm.mutex);
    uint8_t falg = 0xFF;
    if (device_blg_rhm_t* t = find_device(d)) {
        clear_hold_and_segment(*t);
        add_device_blg_node(t->blg_rhm_node, node, d, &falg, type);
        // falg is 0 only for an added node, so replacing one does not raise the count.
        if (falg == 0) ++t->node_num;
        // A replaced node is written through as well, or a restart would bring back its old values.
        if (falg != 0 && type == BLG_COMMAND)
            if (const blg_rhm_node_t* n = find_node(*t, node.nodeId)) rewrite_node_row(*t, *n);
        return 0;
    }
    device_blg_rhm_t t;
    t.deviceBlgInfor = d;
    t.week = d.week;
    t.on_off = d.on_off;
    add_device_blg_node(t.blg_rhm_node, node, d, &falg, type);
    if (falg == 0) ++t.node_num;
    public_blg_rhm.device_blg_rhm.push_back(std::move(t));
    ++public_blg_rhm.deviceNum;
    LOG_DEBUG("deviceNum:%d", public_blg_rhm.deviceNum);
    return 0;
}

// Changes the list only; the rows are written by the update_blgrhm functions. A device without a
// target is ignored.
void updateBlgRhDevice(device_blg_infor_t d, const blg_rhm_node_t& node, uint8_t dpid) {
    d.rhythmId[sizeof d.rhythmId - 1] = 0;
    sched_lock lock(public_blg_rhm.mutex);
    device_blg_rhm_t* t = find_device(d);
    if (!t) return;
    t->week = d.week;
    t->on_off = d.on_off;
    // Takes over the schedule id too, so the target belongs to the schedule named in the request
    // from here on.
    t->deviceBlgInfor = d;
    // Node id 0 means that the request concerns the target alone.
    if (node.nodeId == 0) return;
    blg_rhm_node_t* n = find_node(*t, node.nodeId);
    if (!n) return;
    clear_hold_and_segment(*t);
    // The request's name is kept whenever it has one (the row writer stores it too).
    if (node.nodeName) n->nodeName = node.nodeName;
    n->nodeOnoff = node.nodeOnoff;
    n->hour_m = node.hour_m;
    n->minute_m = node.minute_m;
    // Only the value named by dpid changes; the node's other value stays as it is.
    if (dpid && dpid == node.dpidDimmer) n->brightness = node.brightness;
    else if (dpid && dpid == node.dpidCct) n->cctvalue = node.cctvalue;
    n->runFlag = 1;
}

// Switches one node on or off. Only the id and the switch of inNode are used; the row is written
// from the node in memory, so its time, name and values are kept.
void writeBlgRhNode(device_blg_infor_t d, const blg_rhm_node_t& inNode) {
    sched_lock lock(public_blg_rhm.mutex);
    device_blg_rhm_t* t = find_device(d);
    if (!t) return;
    blg_rhm_node_t* n = find_node(*t, inNode.nodeId);
    if (!n) return;
    n->nodeOnoff = inNode.nodeOnoff;
    clear_hold_and_segment(*t);
    rewrite_node_row(*t, *n);
}

void writeBlgRhNodeById(const char* rhythmId, const blg_rhm_node_t& inNode) {
    sched_lock lock(public_blg_rhm.mutex);
    for (auto& t : public_blg_rhm.device_blg_rhm) {
        if (!id_matches(t, rhythmId)) continue;
        blg_rhm_node_t* n = find_node(t, inNode.nodeId);
        // A device of the schedule may lack this node; the others are still changed.
        if (!n) continue;
        n->nodeOnoff = inNode.nodeOnoff;
        clear_hold_and_segment(t);
        rewrite_node_row(t, *n);
    }
}

void writeBlgRhDevice(device_blg_infor_t d) {
    sched_lock lock(public_blg_rhm.mutex);
    device_blg_rhm_t* t = find_device(d);
    if (!t) return;
    // The switch is kept twice: the route reads the target's copy, the row writer the one in
    // deviceBlgInfor. Both have to change together.
    t->on_off = d.on_off;
    t->deviceBlgInfor.on_off = d.on_off;
    clear_hold_and_segment(*t);
    // Uses the stored identity with its schedule id and week, not the one the caller passed.
    update_blgrhm_deviceInfoTable(t->deviceBlgInfor, t->node_num);
}

void writeBlgRhDeviceById(const char* rhythmId, uint8_t on_off) {
    sched_lock lock(public_blg_rhm.mutex);
    for (auto& t : public_blg_rhm.device_blg_rhm) {
        if (!id_matches(t, rhythmId)) continue;
        t.on_off = on_off;
        t.deviceBlgInfor.on_off = on_off;
        clear_hold_and_segment(t);
        update_blgrhm_deviceInfoTable(t.deviceBlgInfor, t.node_num);
    }
}

void delete_biorhythm_device(device_blg_infor_t d, uint8_t nodeId) {
    d.rhythmId[sizeof d.rhythmId - 1] = 0;
    sched_lock lock(public_blg_rhm.mutex);
    auto& list = public_blg_rhm.device_blg_rhm;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!same_device(it->deviceBlgInfor, d)) continue;
        if (delete_device_node(it->blg_rhm_node, nodeId) == 0) {
            delete_data_nodeInfoTable(d, nodeId);
            LOG_DEBUG("delete nodeId:%d success!", nodeId);
        } else {
            continue;
        }
        if (it->node_num == 0) {
            // The element is gone after this line, so the rows are deleted with d instead of
            // through the iterator.
            list.erase(it);
            delete_data_deviceInfoTable(d);
            printf("%s --->delete device is successed\n", "delete_biorhythm_device");
            if (public_blg_rhm.deviceNum > 0) --public_blg_rhm.deviceNum;
            // The listing takes the same lock, which is not recursive, so it must be released
            // first.
            lock.unlock();
            show_device_blg_rhm_list();
            return;
        }
        --it->node_num;
    }
}

// Node id 0 removes every target of the schedule with its rows; any other id removes just that
// node from each of them.
void delete_biorhythm_by_id(const char* rhythmId, uint8_t nodeId) {
    if (!rhythmId) return;
    sched_lock lock(public_blg_rhm.mutex);
    auto& list = public_blg_rhm.device_blg_rhm;
    for (auto it = list.begin(); it != list.end();) {
        if (!id_matches(*it, rhythmId)) {
            ++it;
            continue;
        }
        if (nodeId == 0) {
            // Must come before the erase, as it reads the identity from the element. The erase
            // then gives the next element, which is why this branch does not advance the iterator.
            delete_data_deviceInfoTable(it->deviceBlgInfor);
            it = list.erase(it);
            if (public_blg_rhm.deviceNum > 0) --public_blg_rhm.deviceNum;
            continue;
        }
        if (!it->blg_rhm_node.empty() && delete_device_node(it->blg_rhm_node, nodeId) == 0) {
            delete_data_nodeInfoTable(it->deviceBlgInfor, nodeId);
            if (it->node_num > 0) --it->node_num;
            // The remaining nodes form other segments, so the next pass has to start afresh. A
            // manual hold stays in force here.
            it->fade_segment_key = -1;
            it->fade_last_step = -1;
        }
        ++it;
    }
}

// Keeps the schedule off a target for the rest of the local day. The hold lives in memory only, so
// a restart lifts it, and so does a schedule change that calls clear_hold_and_segment.
void biorhythm_suspend_device_today(uint16_t devType, uint16_t channel, uint16_t address) {
    if (!public_blg_rhm.ready) return;
    time_t now = time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    sched_lock lock(public_blg_rhm.mutex);
    for (auto& t : public_blg_rhm.device_blg_rhm) {
        const auto& d = t.deviceBlgInfor;
        if (d.devType != devType || d.address != address) continue;
        // A group is matched by type and address alone; the channel counts only for single
        // devices.
        if (devType != BLG_TYPE_GROUP && d.channel != channel) continue;
        // Comes before the two lines below because it also resets the hold.
        clear_hold_and_segment(t);
        t.manual_hold = 1;
        t.manual_hold_yday = local.tm_yday;
        LOG_INFO("biorhythm manual hold id:%s devType:%04X channel:%d address:%d yday:%d", d.rhythmId, d.devType,
                 d.channel, d.address, local.tm_yday);
    }
}

void show_device_blg_rhm_list() {
    sched_lock lock(public_blg_rhm.mutex);
    LOG_DEBUG("[%s]....", "show_device_blg_rhm_list");
    for (const auto& t : public_blg_rhm.device_blg_rhm) {
        LOG_DEBUG("deviceType:%04X", t.deviceBlgInfor.devType);
        LOG_DEBUG("channel:%d", t.deviceBlgInfor.channel);
        LOG_DEBUG("address:%d", t.deviceBlgInfor.address);
        for (const auto& n : t.blg_rhm_node) {
            LOG_DEBUG("nodeId:%d,nodeName:%s", n.nodeId, n.nodeName ? n.nodeName->c_str() : "");
            LOG_DEBUG("hour_m:%d,minute_m:%d", n.hour_m, n.minute_m);
            LOG_DEBUG("brightness:%d,cctvalue:%d", n.brightness, n.cctvalue);
        }
    }
}

// ---- route and bus output ----

int biorhythm_interpolate(int start_value, int target_value, int elapsed, int duration) {
    return static_cast<int>(circadian_interpolate(start_value, target_value, elapsed, duration));
}

// Picks the longest fade that is not longer than f seconds, so that it ends before the next step
// begins: 60 gives code 13 with 45 seconds, 70 gives 14 with 64, and 90 or more gives 15. Below 1
// the result is 0.
uint8_t biorhythm_fade_code(int f) {
    if (f > 90) f = 90;
    if (f < 1) return 0;
    if (f == 90) return 15;
    for (int c = 14; c >= 2; --c)
        if (fade_seconds[c] <= f) return static_cast<uint8_t>(c);
    return 1;
}

// Packs two-byte bus commands into one MCU frame and queues it. The callers here pass the number
// of commands as cmdSum: 6 bytes are 3 commands.
int biorhythm_send_uart_frame(uint16_t cmd, uint16_t head, const uint8_t* pairs, uint16_t len, uint16_t cmdSum) {
    if (!pairs || len > 116) return -1;
    uint8_t frame[128 + MCU_FRAME_OVERHEAD];
    const size_t n = mcu_pairs_frame_pack(0xA1, 0x1A, cmd, head, pairs, len, frame, sizeof frame);
    if (!n) return -1;
    // 1 means that the ring took the frame, not that it has been on the bus. With -1 the route
    // leaves the step open and tries again.
    return dali_send_queued(frame, static_cast<uint16_t>(n), cmdSum) == FRAME_RING_OK ? 1 : -1;
}

bool biorhythm_send_fade_time(device_blg_infor_t d, uint8_t code) {
    if (d.devType != BLG_TYPE_GROUP) {
        // Channels above 4 are not driven. True lets the route close the step instead of repeating
        // it on each pass.
        if (d.channel > 4) return true;
        // DALI command form of a short address: address 5 becomes 11.
        const uint8_t a = static_cast<uint8_t>((d.address & 0x3F) * 2 + 1);
        // 0xA3 loads the code into the DALI data register, and 0x2E stores it as the fade time.
        // The second command is there twice because DALI gear accepts a configuration command only
        // when it is repeated.
        const uint8_t p[6] = {0xA3, code, a, 0x2E, a, 0x2E};
        return biorhythm_send_uart_frame(MCU_CMD_FORWARD_16, static_cast<uint8_t>(d.channel), p, sizeof p, 3) == 1;
    }
    bool ok = true;
    // Taken while the route already holds the schedule lock, so code that holds the group lock
    // must not ask for the schedule lock.
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    for (const auto& lc : group_public.localChannelGroup) {
        if (lc.channel > 4) continue;
        for (const auto& g : lc.DaliGroup) {
            if (g.group_id != d.address || g.daliGroupId > 15) continue;
            // DALI command form of a group address: group 3 becomes 0x81 + 6 = 0x87.
            const uint8_t ga = static_cast<uint8_t>(0x81 + 2 * g.daliGroupId);
            const uint8_t p[6] = {0xA3, code, ga, 0x2E, ga, 0x2E};
            // The send stands to the left of the old result, so a refused frame does not keep the
            // remaining groups from getting theirs.
            ok = biorhythm_send_uart_frame(MCU_CMD_FORWARD_16, static_cast<uint8_t>(lc.channel), p, sizeof p, 3) == 1 &&
                 ok;
        }
    }
    return ok;
}

bool biorhythm_send_target(const device_blg_rhm_t& t, uint16_t brightness, uint16_t cct, bool sendDimmer,
                           bool sendCct) {
    const device_blg_infor_t& d = t.deviceBlgInfor;
    if (d.devType == BLG_TYPE_GROUP) {
        if (!sendDimmer && !sendCct) return true;
        // Each value stands high byte first at the index of its mask bit: brightness at byte 1
        // with 0x2, which is bit 1, and colour temperature at byte 3 with 0x8, which is bit 3.
        uint8_t block[32] = {};
        block[1] = static_cast<uint8_t>(brightness >> 8);
        block[2] = static_cast<uint8_t>(brightness);
        block[3] = static_cast<uint8_t>(cct >> 8);
        block[4] = static_cast<uint8_t>(cct);
        const uint32_t mask = (sendDimmer ? 0x2u : 0u) | (sendCct ? 0x8u : 0u);
        group_device_control(d.channel, d.address, mask, block, CONTRL_BY_OBJCT_RHYTHM);
        return true;
    }
    if (d.channel > 4) return true;
    const uint8_t a = static_cast<uint8_t>((d.address & 0x3F) * 2 + 1);
    bool ok = true;
    if (sendCct) {
        // Mirek is one million divided by kelvin: 4000 K gives 250, sent as the bytes 0x00 and
        // 0xFA.
        const uint16_t mirek = dali_mirek_of_kelvin(cct, 1000);
        // The two data registers take the mirek value, 0xE7 makes it the temporary colour
        // temperature and 0xE2 activates it. Both belong to DALI device type 8, and 0xC1 0x08
        // enables that type for the next command only, so it stands before each.
        const uint8_t p[12] = {0xC3, static_cast<uint8_t>(mirek >> 8), 0xA3, static_cast<uint8_t>(mirek),
                               0xC1, 0x08, a, 0xE7, 0xC1, 0x08, a, 0xE2};
        ok = biorhythm_send_uart_frame(0x3103, 6, p, sizeof p, 6) == 1;
    }
    if (sendDimmer) {
        // Capped before narrowing, so a stored level above 2559 does not wrap to a low one.
        const int percent = std::min(brightness / 10, 100);
        // a - 1 clears the lowest address bit, which makes the second byte a direct level instead
        // of a command. Brightness is in tenths of a percent: 755 gives index 75 of the curve.
        const uint8_t p[2] = {static_cast<uint8_t>(a - 1), biorhythm_dimmer_curve[percent]};
        // Sent even if the colour frame was refused; the result is true only when both were taken.
        ok = biorhythm_send_uart_frame(0x0603, 1, p, sizeof p, 1) == 1 && ok;
    }
    return ok;
}

void biorhythm_report_target(const device_blg_rhm_t& t, uint16_t brightness, uint16_t cct, bool sendDimmer,
                             bool sendCct) {
    const device_blg_infor_t& d = t.deviceBlgInfor;
    // Groups are not reported from here.
    if (d.devType == BLG_TYPE_GROUP) return;
    device_infor_class dev{};
    dev.mDevType = d.devType;
    dev.channel = d.channel;
    dev.mDevAddr = d.address;
    if (sendDimmer) {
        // High byte first: 755 is sent as 0x02 and 0xF3.
        const uint8_t v[2] = {static_cast<uint8_t>(brightness >> 8), static_cast<uint8_t>(brightness)};
        mqttReportData(dev, BLG_DPID_DIMMER, v, 2);
    }
    if (sendCct) {
        const uint8_t v[2] = {static_cast<uint8_t>(cct >> 8), static_cast<uint8_t>(cct)};
        mqttReportData(dev, BLG_DPID_CCT, v, 2);
    }
}

// Runs one pass for the given local time, so a pass can be made for any moment. The schedule lock
// is held throughout, and commands wait until all targets are done.
void bilogical_rhythm_route_at(const struct tm& local) {
    sched_lock lock(public_blg_rhm.mutex);
    if (!public_blg_rhm.ready) {
        LOG_DEBUG("public_device_blg_rhm_t data is null\n");
        return;
    }
    const int now = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    // Keeps the shift in route_target within the seven days; a value outside 0 to 6 counts as
    // Sunday.
    const int wday = local.tm_wday >= 0 && local.tm_wday <= 6 ? local.tm_wday : 0;
    for (auto& t : public_blg_rhm.device_blg_rhm) route_target(t, now, wday, local.tm_yday);
}

void bilogical_rhythm_route() {
    const time_t now = time(nullptr);
    struct tm local{};
    // localtime_r fills this function's own struct, where localtime would use a buffer shared
    // between threads.
    localtime_r(&now, &local);
    bilogical_rhythm_route_at(local);
}

// ---- read replies ----

namespace {

// Lists the set bits as day numbers with 0 for Sunday: 0x3E becomes [1,2,3,4,5].
cJSON* week_array(uint8_t week) {
    cJSON* a = cJSON_CreateArray();
    for (int i = 0; i <= 6; ++i)
        if (week & (1u << i)) cJSON_AddItemToArray(a, cJSON_CreateNumber(i));
    return a;
}

cJSON* dpid_item(int dpid, int value) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "dpid", dpid);
    cJSON_AddNumberToObject(o, "value", value);
    return o;
}

// The caller owns the returned tree; null when it could not be created.
cJSON* reply_head(const char* msgId) {
    cJSON* o = cJSON_CreateObject();
    if (!o) return nullptr;
    cJSON_AddStringToObject(o, "cmd", "getBiorhythmRes");
    if (msgId) cJSON_AddStringToObject(o, "msgId", msgId);
    cJSON_AddStringToObject(o, "gwSn", board_common_infor.boardSn);
    return o;
}

// Takes over the text and frees it after publishing; null is ignored.
void publish_text(int clientFd, char* text) {
    if (!text) return;
    printf("%s\n", text);
    mqtt_publish_with_qos(clientFd, mqtt_server_public.clientSubTopic, text, static_cast<int>(std::strlen(text)), 0,
                          0);
    cJSON_free(text);
}

}  // namespace

char* biorhythm_device_reply_text(device_blg_infor_t d, const char* msgId) {
    cjson_ptr o(reply_head(msgId));
    if (!o) return nullptr;
    sched_lock lock(public_blg_rhm.mutex);
    // A device without a target still gets a reply, made of the head alone.
    if (const device_blg_rhm_t* t = find_device(d)) {
        LOG_DEBUG("week:%x", t->week);
        cJSON_AddItemToObject(o.get(), "week", week_array(t->week));
        const device_blg_infor_t& id = t->deviceBlgInfor;
        cJSON* dev = cJSON_AddObjectToObject(o.get(), "deviceObj");
        char type[8];
        snprintf(type, sizeof type, "%04X", id.devType);
        cJSON_AddStringToObject(dev, "devType", type);
        cJSON_AddNumberToObject(dev, "channel", id.channel);
        cJSON_AddNumberToObject(dev, "address", id.address);
        cJSON_AddBoolToObject(dev, "value", id.on_off != 0);
        cJSON* nodes = cJSON_AddArrayToObject(o.get(), "nodeObj");
        for (const auto& n : t->blg_rhm_node) {
            cJSON* x = cJSON_CreateObject();
            if (n.nodeName) cJSON_AddStringToObject(x, "name", n.nodeName->c_str());
            cJSON_AddNumberToObject(x, "nodeId", n.nodeId);
            cJSON_AddBoolToObject(x, "value", n.nodeOnoff != 0);
            char time[8];
            // Same packing as in the table, printed as hex: 07:30 becomes 071E.
            snprintf(time, sizeof time, "%04X", (n.hour_m * 256 + n.minute_m) & 0xFFFF);
            cJSON_AddStringToObject(x, "time", time);
            cJSON* data = cJSON_AddArrayToObject(x, "data");
            // Here the device type decides which values are listed, not the dpids stored in the
            // node.
            if (id.devType == 0x0102 || id.devType == 0x0101) cJSON_AddItemToArray(data, dpid_item(22, n.brightness));
            if (id.devType == 0x0102) cJSON_AddItemToArray(data, dpid_item(23, n.cctvalue));
            cJSON_AddItemToArray(nodes, x);
        }
    }
    return cJSON_Print(o.get());
}

// Turns the targets of one schedule round into a list of nodes: each node id appears once, with
// all devices that have it under outputObj. An unknown id gives an empty week, enable false and no
// nodes.
char* biorhythm_id_reply_text(const char* rhythmId, const char* msgId) {
    cjson_ptr o(reply_head(msgId));
    if (!o) return nullptr;
    cJSON_AddStringToObject(o.get(), "id", rhythmId ? rhythmId : "");
    sched_lock lock(public_blg_rhm.mutex);
    // Week and enable are taken from the first matching target and stand for the whole schedule.
    const device_blg_rhm_t* first = nullptr;
    for (const auto& t : public_blg_rhm.device_blg_rhm)
        if (id_matches(t, rhythmId)) {
            first = &t;
            break;
        }
    cJSON_AddItemToObject(o.get(), "week", week_array(first ? first->week : 0));
    cJSON_AddBoolToObject(o.get(), "enable", first && first->on_off);
    cJSON* nodes = cJSON_AddArrayToObject(o.get(), "node");
    // Indexed by the 8-bit node id, so 256 places cover every value. The entries belong to the
    // reply tree; the table only points to them.
    cJSON* byId[256] = {};
    for (const auto& t : public_blg_rhm.device_blg_rhm) {
        if (!id_matches(t, rhythmId)) continue;
        for (const auto& n : t.blg_rhm_node) {
            // A reference to the table place, so creating the entry below also records it for the
            // next device with this node.
            cJSON*& entry = byId[n.nodeId];
            if (!entry) {
                entry = cJSON_CreateObject();
                cJSON_AddArrayToObject(entry, "outputObj");
                // Name, switch, time and values come from the first device that has the node;
                // later devices only add themselves to outputObj.
                cJSON_AddStringToObject(entry, "name", n.nodeName ? n.nodeName->c_str() : "");
                cJSON_AddNumberToObject(entry, "nodeId", n.nodeId);
                cJSON_AddBoolToObject(entry, "enable", n.nodeOnoff != 0);
                char time[8];
                // Plain clock text such as 07:30, unlike the packed hex form of the device reply.
                snprintf(time, sizeof time, "%02d:%02d", n.hour_m, n.minute_m);
                cJSON_AddStringToObject(entry, "time", time);
                cJSON* prop = cJSON_AddArrayToObject(entry, "property");
                if (n.dpidDimmer == BLG_DPID_DIMMER) cJSON_AddItemToArray(prop, dpid_item(22, n.brightness));
                if (n.dpidCct == BLG_DPID_CCT) cJSON_AddItemToArray(prop, dpid_item(23, n.cctvalue));
                cJSON_AddItemToArray(nodes, entry);
            }
            cJSON* out = cJSON_CreateObject();
            cJSON_AddStringToObject(out, "gwSnObj", board_common_infor.boardSn);
            char type[8];
            snprintf(type, sizeof type, "%04X", t.deviceBlgInfor.devType);
            cJSON_AddStringToObject(out, "devType", type);
            cJSON_AddNumberToObject(out, "channel", t.deviceBlgInfor.channel);
            cJSON_AddNumberToObject(out, "address", t.deviceBlgInfor.address);
            cJSON_AddItemToArray(cJSON_GetObjectItem(entry, "outputObj"), out);
        }
    }
    return cJSON_Print(o.get());
}

// Built under the schedule lock, sent after it is released: a slow reader must not stall the
// route and every other schedule command.
void mqttGetBlgRhmData(device_blg_infor_t d, int clientFd, const char* msgId) {
    publish_text(clientFd, biorhythm_device_reply_text(d, msgId));
}

void mqttGetBlgRhmDataById(const char* rhythmId, int clientFd, const char* msgId) {
    publish_text(clientFd, biorhythm_id_reply_text(rhythmId, msgId));
}

void biorhythm_reset_for_test() {
    {
        // The two locks are taken one after the other, so neither is held while waiting for the
        // other.
        sched_lock lock(public_blg_rhm.mutex);
        public_blg_rhm.device_blg_rhm.clear();
        public_blg_rhm.deviceNum = 0;
        public_blg_rhm.ready = false;
    }
    std::lock_guard<std::mutex> lock(db_mutex);
    // The file is closed by its path; the handle and the flag are cleared under the same lock, so
    // no later statement can use the closed handle.
    if (rhythmSql) db_close_file(kDbPath);
    rhythmSql = nullptr;
    rhythmSqlReady = false;
}
