// Sensor model of the single-bus program: the rule tree of every sensor (event dpids, run
// conditions, outputs per gateway, links, mode), the occupancy-sensor parameter list, the two
// read replies, enable and mode, the start-up loaders and the main-loop routes.
#pragma once
#include <cstdint>
#include <mutex>

#include "dali/frame_ring.h"

#include "device/device_types.h"

enum sensor_run_status_e : uint8_t {
    SENSOR_RUN_STATUS_IDLE = 0,
    SENSOR_RUN_STATUS_ENABLE = 1,
    SENSOR_RUN_STATUS_SUSPEND = 2,
};
enum sensor_three_step_e : uint8_t {
    SENSOR_OCCUPY = 0,
    SENSOR_UNOCCUPY = 1,
    SENSOR_UNOCCUPY_WAIT = 2,
    SENSOR_INVALID = 3,
    SENSOR_INVALID_WAIT = 4,
    SENSOR_MODE_WAIT_END = 5,
};
enum sensor_mode_e : char {
    SENSOR_MODE_ORDINARY = 0,
    SENSOR_MODE_AUTO = 1,
    SENSOR_MODE_MANUAL = 2,
    SENOSR_MODE_MANUAL_DELAY = 3,
};
// Tag of the model operations: 0 loading (nothing written), others write through.
enum insert_init_e : uint8_t { INSERT_INIT = 0, INSERT_DB = 1, ARGV_INSERT = 4 };

constexpr uint16_t SENSOR_TYPE_OCCUPY = 0x0201;
constexpr uint16_t SENSOR_TYPE_LIGHT = 0x0202;
constexpr uint16_t SENSOR_COND_TIME = 0x0701;
constexpr uint16_t SENSOR_OUT_GROUP = 0x0401;
constexpr uint16_t SENSOR_OUT_SCENE = 0x0501;
constexpr int SENSOR_COND_VALUES = 8;

struct sensor_mode_t {
    char type;
    int timeValue;
    int timeValueOld;
};

struct runCondition_t {
    uint8_t dpid;
    uint8_t valueNum;
    uint16_t address;
    uint16_t devType;
    uint16_t channel;
    uint8_t gwSn[17];
    uint32_t value[SENSOR_COND_VALUES];
    runCondition_t* next;
};

struct outObj_t {
    uint16_t devType;
    uint16_t channel;
    uint16_t address;
    uint8_t status;
    uint8_t white;
    uint8_t amber;
    uint8_t luxFlag;
    uint8_t DimmerCtrlflag;
    uint16_t brightness;
    uint16_t cctValue;
    uint32_t proDpid;
    uint8_t colour[13];
    uint8_t gwSn[17];
    uint8_t luxOtherFlag;
    outObj_t* next;
};

struct sensorGwobj_t {
    uint8_t gwSn[17];
    outObj_t* outObj;
    sensorGwobj_t* next;
};

struct sensorDpid_t {
    uint8_t dpid;
    uint16_t luxValue[2];
    runCondition_t* runCondition;
    sensorGwobj_t* sensorGwobj;
    sensorDpid_t* next;
};

struct link_sensor_t {
    uint8_t status;
    uint8_t dpid;
    uint16_t address;
    uint16_t channel;
    uint16_t devType;
    uint8_t gwSn[17];
    link_sensor_t* next;
};

struct sensor_t {
    uint8_t updateRemiantimeFlag;
    uint8_t rebackClcFlag;
    uint8_t rebackClcCount;
    uint8_t sendMulicastFlag;
    uint8_t runDpid;
    uint8_t luxRunFlag;
    uint8_t luxRunStatus;
    uint8_t contrlOtherPro;
    uint8_t status;
    uint8_t runStatus;
    uint8_t threeStepStatus;
    uint8_t occpySendFlag;
    uint16_t luxAddress;
    uint16_t address;  // low byte short address, high byte DALI-2 instance (0 none)
    uint16_t curLuxValue;
    uint16_t devType;
    uint16_t channel;
    uint16_t luxChannel;
    uint16_t luxRange[2];
    uint32_t runTimeFirst;
    uint32_t runTimeFirstOld;
    uint32_t runTimeEnd;
    uint32_t runTimeEndOld;
    uint32_t LinkFlag;  // bit 0 own enable, bits 1.. one per enabled link
    uint8_t luxgwSn[17];
    uint8_t gwSn[17];
    sensor_mode_t sensor_mode;
    link_sensor_t link_sensor_mem;
    sensorDpid_t* sensorDpid;
    link_sensor_t* link_sensor;
    sensor_t* next;
};

struct pulbicSenor_t {
    sensor_t* sensor;
    std::mutex mutex;
    uint16_t number;
};
extern pulbicSenor_t pulbicSenor;

// Occupancy and light-sensor settings last written to a sensor.
struct sensor_argv_t {
    uint8_t enableFlag;
    uint8_t instanceNo;  // addressing only, not kept
    uint16_t devType;
    uint16_t channel;
    uint16_t address;
    int16_t occpyTime;
    int16_t reportTime;
    int16_t downTime;
    int16_t coverage;
    int16_t sensitivity;
    sensor_argv_t* next;
};
struct sensor_argv_public_t {
    sensor_argv_t* sensor_argv;
    std::mutex mutex;
};
extern sensor_argv_public_t sensor_argv_public;

// Lock of the tree; anything outside this module that reads or changes it holds it.
void entry_lock_sensor();
void entry_unlock_sensor();

// A copy of the whole sensor list, taken before a stored change; restore() puts it back when the
// change's commit failed. Each takes the sensor lock itself.
class sensor_model_backup {
public:
    sensor_model_backup();
    ~sensor_model_backup();
    sensor_model_backup(const sensor_model_backup&) = delete;
    sensor_model_backup& operator=(const sensor_model_backup&) = delete;
    // False when memory ran out for the copy: the change must not start.
    bool ok() const { return ok_; }
    void restore();

private:
    bool ok_ = true;
    sensor_t* list_ = nullptr;
    uint16_t number_ = 0;
};

// Model operations. Records are taken by value; tag 0 = loading, else write through.
int insert_Sensor(sensor_t sensor, sensorDpid_t dpid, uint8_t tag);
int insert_Sensor_condition(sensor_t sensor, sensorDpid_t dpid, runCondition_t condition, uint8_t tag);
int insert_Sensor_obj(sensor_t sensor, sensorDpid_t dpid, outObj_t obj, uint8_t tag);
int insert_sensor_link(sensor_t sensor, link_sensor_t link, uint8_t type);
int delete_sensor_condition(sensor_t sensor, sensorDpid_t dpid, const runCondition_t* condition);
int delete_sensor_device(sensor_t sensor, sensorDpid_t dpid, const outObj_t* obj);
int delete_sensor_link(sensor_t sensor, link_sensor_t link);
int delete_sensor_all(sensor_t sensor);
// Removes the sensor of the identity with its strategies (a device deleted by a client).
void delete_sensor_all(uint16_t devType, uint16_t channel, uint16_t address, const char* gwSn);
// The rows delete_sensor_all removes, and nothing in memory: a caller that deletes the rows in its
// own change first, and the sensor from memory once that is on disk.
void delete_sensor_rows(uint16_t devType, uint16_t channel, uint16_t address, const char* gwSn);
// Removes the first sensor of that gateway from memory; 1 when one was removed.
int delete_sensor_data_byGwsn(const char* gwsn);
void show_sensor_list();
// Empties the model and the parameter list (start-up; tests).
void sensor_init();

// Enable and mode. set_sensor_onoff: sensor.status is the new state; type 0 = do not store.
int set_sensor_onoff(sensor_t sensor, uint8_t type);
void set_sensor_mode(sensor_t sensor, sensor_mode_t mode, uint8_t type);
// The sensor's enable state in the model: 1 on, 0 off, below 0 not held.
int get_sensor_status(uint16_t devType, uint16_t channel, uint16_t address, const char* gwSn);

// Read replies, sent to the cloud (when connected) and to the local client (ClientFd > 0).
int mqttGetSensor(int ClientFd, sensor_t sensor, const char* msgid);
void mqttGetSensorOnoff(int ClientFd, sensor_t sensor, const char* msgid);
// The texts of the two replies (the caller frees them with cJSON_free); tests and the senders.
char* sensor_read_text(const sensor_t& sensor, const char* msgid);
char* sensor_onoff_text(const sensor_t& sensor, const char* msgid);

// Parameter list.
int insert_sensor_argv(sensor_argv_t argv, uint8_t tag);
// 1 when the sensor has a record; otherwise writes the defaults to it, stores them and gives 0.
int judge_sensor_argv(sensor_argv_t argv);
void judge_sensor_argv(uint16_t devType, uint16_t channel, uint16_t address, uint8_t instanceNo);
void read_sensor_argv(int ClientFd, sensor_argv_t argv, const char* msgid);
char* sensor_argv_text(const sensor_argv_t& argv, const char* msgid);
int delete_sensor_argv(sensor_argv_t argv);
// Copy of the record of the key; false when there is none.
bool find_sensor_argv(uint16_t devType, uint16_t channel, uint16_t address, sensor_argv_t* out);

// Start-up: open the database early, load the model later.
void sensor_db_init();
void sensor_gloable_init();

void clc_objcet_route();
int set_sensor_init();
// 1 when a movement sensor's "no movement" event may be reported now.
int sensorMove_is_report_status(uint16_t devType, uint16_t channel, uint16_t address, uint8_t dpid);
// Restores remaining hold times after loading.
void sensor_runStatusInit();
// Sensor engine routes the timer threads drive: the run route once a second, the cache feed on
// every 10 ms pass, the strategy step on every third.
void SensorRunRoute();
void SensorCacheRouteHandl();
// Applies the oldest hand-control override: 0 nothing done or the queue busy, 1 otherwise.
int set_sensor_strategy();

// A hand control of a light an occupancy sensor drives, waiting for the timer thread.
struct sensor_strategy_t {
    uint16_t address;
    uint16_t channel;
    uint16_t devType;
    uint16_t brightness;  // level set by hand, 0 switched off
    uint8_t gwSn[17];
    sensor_strategy_t* next;
};
struct public_sensor_strategy_t {
    std::mutex mutex;
    sensor_strategy_t* sensor_strategy;
};
extern public_sensor_strategy_t public_sensor_strategy;
// Queues an override; a queued one of the same sensor only takes the new level.
void add_sensor_strategy_data(sensor_strategy_t record);
// 1 while an override waits in the queue.
int sensor_strategy_waiting();
// The 10 ms timer thread's waker: the sensor and device-bus rings are bound to it at start-up,
// the tick and every new override kick it.
frame_ring_waker& sensor_thread_waker();
// Applies one override to the sensor by its mode; 0 when the sensor lock was busy (retry later).
int set_sensor_run_status(sensor_t sensor, uint16_t brightness);
// Enable or disable from a control of the sensor device itself (instance known, registry untouched).
int set_sensor_onoff_by_panel(sensor_t sensor, uint8_t type, uint8_t instanceNo);
// Empties the queue (sensor_init).
void sensor_strategy_clear();
// The registry's hooks (device_model_ops_t).
void sensor_strategy_hook(uint16_t address, uint16_t channel, uint16_t devType, uint16_t brightness, const char* sn);
void sensor_onoff_panel_hook(uint16_t devType, uint16_t channel, uint16_t address, uint8_t status, uint8_t type,
                             uint8_t instanceNo);

// Key comparisons and copies of the module (serials as NUL-terminated bytes, at most 16 characters).
#include <cstring>
inline bool sn_eq(const uint8_t* a, const uint8_t* b) {
    return std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), 16) == 0;
}
inline bool sn_eq_text(const uint8_t* a, const char* b) { return sn_eq(a, reinterpret_cast<const uint8_t*>(b)); }
template <size_t N>
inline void copy_sn(uint8_t (&dst)[N], const uint8_t* src) {
    const size_t n = strnlen(reinterpret_cast<const char*>(src), N - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}
template <size_t N>
inline void copy_sn(char (&dst)[N], const uint8_t* src) {
    const size_t n = strnlen(reinterpret_cast<const char*>(src), N - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}
// The binding a hand control of one of the sensor's outputs carries back to the sensor.
inline bind_automate_t sensor_binding(const sensor_t& s, uint16_t brightness) {
    bind_automate_t b{};
    b.address = s.address;
    b.channel = s.channel;
    b.devType = s.devType;
    b.brightness = brightness;
    copy_sn(b.sn, s.gwSn);
    return b;
}
inline bool sensor_same(const sensor_t& a, const sensor_t& b) {
    return a.devType == b.devType && a.channel == b.channel && a.address == b.address && sn_eq(a.gwSn, b.gwSn);
}
inline bool link_same(const link_sensor_t& a, const link_sensor_t& b) {
    return a.channel == b.channel && a.devType == b.devType && a.address == b.address && sn_eq(a.gwSn, b.gwSn);
}
inline bool link_same_place(const link_sensor_t& a, const link_sensor_t& b) {
    return a.channel == b.channel && a.address == b.address && sn_eq(a.gwSn, b.gwSn);
}
// LinkFlag as it follows from the record: bit 0 its own enable, then one bit per enabled link.
uint32_t sensor_link_flag(const sensor_t& s);
// Frees the parameter list (sensor_init).
void sensor_argv_clear();
// Publishes a reply text to the cloud (when connected) and to the local client (ClientFd > 0).
void sensor_publish_text(int ClientFd, const char* text);
// Sensor event engine. One event: sensor carries devType, channel, address (instance in the high
// byte) and gwSn, sensorDpid the event dpid (1 vacant, 2 occupied, 3 still vacant); inFlag 1 for
// an event heard from another gateway. 0 when the engine was busy (the caller keeps the event
// and offers it again), 1 when handled.
int sensor_handle(sensor_t sensor, sensorDpid_t sensorDpid, uint16_t inputValue, uint8_t inFlag);
// One light-level step of an output: its new level (per mille, not capped) for the light curLux
// against the range; the flags are the output's.
uint16_t sensor_pid_handle(int LuxMin, int LuxMax, int curLux, int curObjValue, uint8_t* dimCtrlflag,
                           uint8_t* luxFlag);
// Multicasts one event of the sensor to the other gateways ("devStatus", port 1900, encrypted).
void makeFrameSensorUdp(sensor_t Sensor, sensorDpid_t sensorDpid, uint16_t value);
// Test seam of the engine: a null table or entry uses the clock, the registry or UDP, and the
// multicast sender.
struct sensor_engine_ops_t {
    int (*local_hhmm)();
    int (*light_level)(const char* gwSn, uint16_t channel, uint16_t address);
    void (*multicast)(const char* text);
};
void sensor_engine_ops_set(const sensor_engine_ops_t* ops);
// Empties the retry slot and the blink list (tests).
void sensor_engine_reset_for_test();
// Hands a sensor's lights back to the sensor (blink acknowledgement) after a panel key drove
// them; the sensor carries devType, channel, address and gwSn. The sensor's relay flag when it
// was found, else 0.
int reback_sensor_clc(sensor_t sensor);
