// Circadian schedules of the four-channel program: lights and local groups follow day curves of
// level and colour temperature, with manual holds (for the rest of the day, persisted) and
// sensor holds (in memory), stored in /DALI/biorhythm.db.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <mutex>

#include "platform/nested_change.h"

constexpr uint8_t BLG_DPID_DIMMER = 22;
constexpr uint8_t BLG_DPID_CCT = 23;
constexpr uint8_t BLG_LOAD = 1;     // insert_device_blg_rhm_db while loading: nothing written
constexpr uint8_t BLG_COMMAND = 2;  // from a command: new nodes are stored

// One node of a schedule (owned by its target's list, ordered by nodeId).
struct blg_rhm_node_t {
    uint8_t nodeId;
    char* nodeName;  // owned, or none
    uint8_t nodeOnoff;
    uint8_t hour_m, minute_m;
    uint8_t dpidDimmer;  // 22 when the node sets a level
    uint8_t dpidCct;     // 23 when the node sets a colour temperature
    uint16_t brightness; // tenths of a percent
    uint16_t cctvalue;   // kelvin
    uint8_t runFlag;
    blg_rhm_node_t* next;
};

// Identity of a target: a device (type, channel, address) or a local group (0x0401, its id in
// address), with the schedule's text id (empty for device schedules), week mask and on/off.
struct device_blg_infor_t {
    char rhythmId[65];
    uint16_t devType;
    uint16_t channel;
    uint16_t address;
    uint8_t week;  // bit 0 Monday .. bit 6 Sunday
    uint8_t on_off;
};

struct device_blg_rhm_t;
struct list_device_head {
    device_blg_rhm_t* next;
    device_blg_rhm_t* prev;
};

// One target with its nodes and the route's progress.
struct device_blg_rhm_t {
    uint8_t week, on_off;
    uint8_t node_num;
    uint8_t fade_last_code;  // 255 none
    int fade_segment_key;    // -1 none
    int fade_last_step;      // -1 none; single-node schedules: the day of the year last sent
    uint8_t manual_hold;
    int manual_hold_yday;    // day key of the hold, -1 none
    uint8_t sensor_hold_mask;  // bit 0 level, bit 1 colour temperature
    device_blg_infor_t deviceBlgInfor;
    blg_rhm_node_t* blg_rhm_node;
    list_device_head node_device;
};

// The registry: a circular list behind a sentinel head (none before public_blg_rhm_init).
struct public_blg_rhm__t {
    device_blg_rhm_t* device_blg_rhm = nullptr;
    int deviceNum = 0;
    std::mutex mutex;
};
extern public_blg_rhm__t public_blg_rhm;
extern sqlite3* rhythmSql;

// ---- start-up ----
void public_blg_rhm_init();
void sqlite_biorhythm_init();
// Frees every target and the head (tests simulate a restart with it); the database stays open.
void biorhythm_drop();

// ---- the engine ----
// One pass at the current time (main loop, about once a second).
void bilogical_rhythm_route();
// One pass at an explicit time, read in the gateway's time zone.
void bilogical_rhythm_route_at(time_t now);
// DTR0 value of SET EXTENDED FADE TIME for the largest duration not above seconds (0: no fade).
uint8_t dali_extended_fade_time_code_from_seconds(int seconds);
// (year) x 1000 + day of the year from 0, of a local time.
int biorhythm_local_day_key(const struct tm& local);

// ---- holds (other modules) ----
void biorhythm_set_sensor_hold(uint16_t devType, uint16_t channel, uint16_t address, uint32_t dpid,
                               uint8_t hold);
void biorhythm_suspend_device_today(uint16_t devType, uint16_t channel, uint16_t address);
// The same for the day of an explicit time.
void biorhythm_suspend_device_today_at(uint16_t devType, uint16_t channel, uint16_t address, time_t now);

// ---- commands ----
// One command's schedule changes as one stored change, written first. While it is open it holds
// the schedule lock (the route waits: nothing is driven from a change that may not stay), and the
// operations below, called on this thread, write into one savepoint of the schedule file.
// commit() stores it; a change whose commit fails, or that ends without one, puts the schedules
// in memory back as they were when it opened.
struct biorhythm_model {
    struct saved_t {
        device_blg_rhm_t* registry = nullptr;  // its head
        int num = 0;
    };
    static bool lock(bool);
    static void unlock();
    static bool save(saved_t& s);
    static void restore(saved_t& s);
    static void drop(saved_t& s);
    static sqlite3* db();
    static std::mutex* file_lock() { return nullptr; }
};
using biorhythm_change = nested_change<biorhythm_model>;

// 255 node added to an existing target, 0 new target, -1 no registry or no memory.
int insert_device_blg_rhm_db(device_blg_infor_t deviceBlgInfor, blg_rhm_node_t blg_rhm_node, uint8_t type);
void updateBlgRhDevice(device_blg_infor_t deviceBlgInfor, blg_rhm_node_t blg_rhm_node, uint8_t dpid);
void update_blgrhm_nodeInfoTable(device_blg_infor_t deviceBlgInfor, blg_rhm_node_t blg_rhm_node, uint8_t dpid);
void update_blgrhm_deviceInfoTable(device_blg_infor_t deviceBlgInfor);
void writeBlgRhDevice(device_blg_infor_t deviceBlgInfor);
void writeBlgRhNode(device_blg_infor_t deviceBlgInfor, blg_rhm_node_t inNode);
void writeBlgRhNodeById(const char* rhythmId, blg_rhm_node_t inNode);
void delete_biorhythm_device(device_blg_infor_t deviceBlgInfor, uint8_t nodeId);
void delete_biorhythm_by_id(const char* rhythmId, uint8_t nodeId);
// Panel-key entry points: switch on (1) / off (0), or flip (0 done, -1 no such schedule), the
// schedule with the id text.
void writeBlgRhDeviceById(const char* id, int on);
int toggleBlgRhDeviceById(const char* id);
// "getBiorhythmRes" to the client over the transport it asked by (type as sendMQTTdata).
void mqttGetBlgRhmData(device_blg_infor_t deviceBlgInfor, int clientFd, const char* msgId, uint8_t type);
void mqttGetBlgRhmDataById(const char* rhythmId, int clientFd, const char* msgId, uint8_t type);
// The reply texts themselves (freed with cJSON_free; null when an object cannot be made).
char* biorhythm_get_reply(device_blg_infor_t deviceBlgInfor, const char* msgId);
char* biorhythm_get_reply_by_id(const char* rhythmId, const char* msgId);
void show_device_blg_rhm_list();
