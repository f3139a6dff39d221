// Circadian schedules of the single-bus program: a lamp or a local group follows a daily curve of
// level and colour temperature. Targets (one per device or local group) hold a week mask, a
// switch and nodes sorted by node id; the route steps each running target from one enabled node
// to the next in steps of at most 90 s, each with a DALI fade time that covers it. Kept in memory
// under the schedule lock and in /biorhythm.db; manual holds live in memory only.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "platform/nested_change.h"

constexpr uint8_t BLG_DPID_DIMMER = 22;
constexpr uint8_t BLG_DPID_CCT = 23;
constexpr uint8_t BLG_LOAD = 1;     // insert_device_blg_rhm_db while loading: nothing written
constexpr uint8_t BLG_COMMAND = 2;  // from a command: a new node's row is inserted
constexpr uint16_t BLG_TYPE_GROUP = 0x0401;
constexpr int BIORHYTHM_DB_NOT_READY = 21;

enum CYCLE_STATUS : uint8_t { RUN_IDLE = 0, RUN_S1 = 1, RUN_S2 = 2, RUN_S3 = 3, RUN_S4 = 4, RUN_S5 = 5 };

// One node of a schedule.
struct blg_rhm_node_t {
    uint8_t nodeId = 0;
    std::optional<std::string> nodeName;
    uint8_t nodeOnoff = 0;
    uint8_t hour_m = 0, minute_m = 0;
    uint8_t dpidDimmer = 0;   // 22 when the node carries a level
    uint8_t dpidCct = 0;      // 23 when the node carries a colour temperature
    uint16_t brightness = 0;  // 0.1 %
    uint16_t cctvalue = 0;    // kelvin
    uint8_t runFlag = 0;
};

// Identity of a target: a device, or a local group (0x0401, its id in address), with the schedule
// id (empty for schedules addressed by device), the week mask (bit 0 Sunday .. bit 6 Saturday)
// and the switch.
struct device_blg_infor_t {
    char rhythmId[65];
    uint16_t devType;
    uint16_t channel;
    uint16_t address;
    uint8_t week;
    uint8_t on_off;
};

// One target with its nodes and the route's stepping state.
struct device_blg_rhm_t {
    uint8_t onoffline = 1;
    uint8_t week = 0;    // working copies, read by the route
    uint8_t on_off = 0;
    uint8_t node_num = 0;
    uint8_t cycle_status = RUN_IDLE;
    uint8_t start_node_mem = 0, target_node_mem = 0;
    uint8_t fade_last_code = 0xFF;  // 0xFF: none sent
    int fade_segment_key = -1;      // start node id * 256 + end node id
    int fade_last_step = -1;        // one-node schedules: the day of the year last applied
    uint8_t manual_hold = 0;
    int manual_hold_yday = -1;
    device_blg_infor_t deviceBlgInfor{};
    std::list<blg_rhm_node_t> blg_rhm_node;  // ascending nodeId
};

// The registry; targets in creation order.
struct public_blg_rhm__t {
    bool ready = false;  // set by public_blg_rhm_init
    uint8_t deviceNum = 0;
    std::mutex mutex;
    std::list<device_blg_rhm_t> device_blg_rhm;
};
extern public_blg_rhm__t public_blg_rhm;
extern sqlite3* rhythmSql;
extern bool rhythmSqlReady;

// Whole seconds of the DALI fade time codes 0..15, and the percent-to-arc curve.
extern const uint8_t fade_seconds[16];
extern const uint8_t* const biorhythm_dimmer_curve;

// Start-up and storage.
void public_blg_rhm_init();
void sqlite_biorhythm_init();
int biorhythm_db_exec(const char* sql, int (*callback)(void*, int, char**, char**), void* arg);
void insert_blgrhm_nodeInfoTable(device_blg_infor_t deviceBlgInfor, const blg_rhm_node_t& node);
void update_blgrhm_nodeInfoTable(device_blg_infor_t deviceBlgInfor, const blg_rhm_node_t& node, uint8_t dpid);
void update_blgrhm_deviceInfoTable(device_blg_infor_t deviceBlgInfor, uint8_t nodeNum);
void delete_data_nodeInfoTable(device_blg_infor_t deviceBlgInfor, uint8_t nodeId);
void delete_data_deviceInfoTable(device_blg_infor_t deviceBlgInfor);

// One command's schedule changes as one stored change, written first. While it is open it holds
// the schedule lock (the route waits: nothing is driven from a change that may not stay), and the
// operations below, called on this thread, write into one savepoint of the schedule file.
// commit() stores it and ends the change (the lock is given up); a change whose commit fails, or
// that ends without one, puts the schedules in memory back as they were when it opened.
struct biorhythm_model {
    struct saved_t {
        std::list<device_blg_rhm_t> registry;
        uint8_t num = 0;
    };
    static bool lock(bool);
    static void unlock();
    static bool save(saved_t& s);
    static void restore(saved_t& s);
    static void drop(saved_t& s);
    static sqlite3* db();
    static std::mutex* file_lock();
};
using biorhythm_change = nested_change<biorhythm_model>;

// Model operations; each takes the schedule lock itself (but inside a biorhythm_change).
int insert_device_blg_rhm_db(device_blg_infor_t deviceBlgInfor, const blg_rhm_node_t& node, uint8_t type);
void updateBlgRhDevice(device_blg_infor_t deviceBlgInfor, const blg_rhm_node_t& node, uint8_t dpid);
void writeBlgRhNode(device_blg_infor_t deviceBlgInfor, const blg_rhm_node_t& inNode);
void writeBlgRhNodeById(const char* rhythmId, const blg_rhm_node_t& inNode);
void writeBlgRhDevice(device_blg_infor_t deviceBlgInfor);
void writeBlgRhDeviceById(const char* rhythmId, uint8_t on_off);
void delete_biorhythm_device(device_blg_infor_t deviceBlgInfor, uint8_t nodeId);
void delete_biorhythm_by_id(const char* rhythmId, uint8_t nodeId);
// Suspends every matching target for the rest of today (channel not compared for local groups).
void biorhythm_suspend_device_today(uint16_t devType, uint16_t channel, uint16_t address);
void show_device_blg_rhm_list();

// Route: one pass at the current local time, or at the given one.
void bilogical_rhythm_route();
void bilogical_rhythm_route_at(const struct tm& local);
int biorhythm_interpolate(int start_value, int target_value, int elapsed, int duration);
// DALI fade time code that does not outlast f seconds (f capped at 90; 0 below 1 s).
uint8_t biorhythm_fade_code(int seconds);
// Each returns false when a frame could not be queued.
bool biorhythm_send_fade_time(device_blg_infor_t deviceBlgInfor, uint8_t fadeCode);
bool biorhythm_send_target(const device_blg_rhm_t& device, uint16_t brightness, uint16_t cct, bool sendDimmer,
                           bool sendCct);
void biorhythm_report_target(const device_blg_rhm_t& device, uint16_t brightness, uint16_t cct, bool sendDimmer,
                             bool sendCct);
// Queues cmd with its head word (channel or frame count) and pairs; 1, or -1 when not queued.
int biorhythm_send_uart_frame(uint16_t cmd, uint16_t head, const uint8_t* pairs, uint16_t len, uint16_t cmdSum);

// "getBiorhythmRes" by device and by schedule id, sent to the requesting local client.
void mqttGetBlgRhmData(device_blg_infor_t deviceBlgInfor, int clientFd, const char* msgId);
void mqttGetBlgRhmDataById(const char* rhythmId, int clientFd, const char* msgId);
// The same texts without sending them (callers free with cJSON_free; null when none is built).
char* biorhythm_device_reply_text(device_blg_infor_t deviceBlgInfor, const char* msgId);
char* biorhythm_id_reply_text(const char* rhythmId, const char* msgId);

// Tests: the registry emptied and the database closed.
void biorhythm_reset_for_test();
