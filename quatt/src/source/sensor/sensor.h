// Sensor model of the four-channel program: for every configured DALI-2 input sensor its events
// (run conditions and, per gateway, outputs), its linked sensors and its mode; the operations
// that change it, the replies that read it, and the strategy queue that manual controls feed.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>
#include <mutex>

#include "dali/frame_ring.h"
#include "device/device.h"

enum : uint8_t {
    SENSOR_RUN_STATUS_IDLE = 0,
    SENSOR_RUN_STATUS_ENABLE = 1,
    SENSOR_RUN_STATUS_SUSPEND = 2,
};

// Three-step occupancy state of a motion sensor.
enum : uint8_t {
    SENSOR_OCCUPY = 0,         // idle, waiting for occupancy
    SENSOR_UNOCCUPY = 1,       // occupied, waiting for vacancy
    SENSOR_UNOCCUPY_WAIT = 2,  // vacant, first hold timer running
    SENSOR_INVALID = 3,        // vacancy outputs applied, waiting for the still-vacant report
    SENSOR_INVALID_WAIT = 4,   // second hold timer running or done
    SENSOR_MODE_WAIT_END = 5,
};

enum : char {
    SENSOR_MODE_ORDINARY = 0,
    SENSOR_MODE_AUTO = 1,
    SENSOR_MODE_MANUAL = 2,
    SENOSR_MODE_MANUAL_DELAY = 3,
};

constexpr uint16_t SENSOR_COND_TIME = 0x0701;
constexpr uint16_t SENSOR_COND_LUX = 0x0202;
constexpr uint16_t SENSOR_OUT_SCENE = 0x0501;

struct sensor_mode_t {
    char type;
    int timeValue;     // -1 when not set
    int timeValueOld;  // -1 when not set
};

struct runCondition_t {
    uint8_t dpid;
    uint8_t valueNum;  // at most 8
    uint8_t instanceNo;
    uint16_t address;
    uint16_t devType;
    uint16_t channel;
    char gwSn[17];
    uint32_t value[8];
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
    uint8_t luxOtherFlag;
    uint16_t brightness;
    uint16_t cctValue;
    uint32_t proDpid;
    char colour[13];
    char gwSn[17];
    outObj_t* next;
};

struct sensorGwobj_t {
    char gwSn[17];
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
    uint8_t instanceNo;
    uint8_t status;
    uint8_t dpid;
    uint16_t address;
    uint16_t channel;
    uint16_t devType;
    char gwSn[17];
    link_sensor_t* next;
};

struct sensor_t {
    uint8_t updateRemiantimeFlag;
    uint8_t rebackClcFlag, rebackClcCount;
    uint8_t sendMulicastFlag;
    uint8_t runDpid;
    uint8_t luxRunFlag;
    uint8_t luxRunStatus;
    uint8_t luxColourSettleState;
    uint8_t contrlOtherPro;
    uint8_t instanceNo;
    uint8_t status;
    uint8_t runStatus;
    uint8_t threeStepStatus;
    uint8_t occpySendFlag;
    uint8_t luxInstanceNo;
    uint16_t luxAddress;
    uint16_t address;
    uint16_t curLuxValue;
    uint16_t devType;
    uint16_t channel;
    uint16_t luxChannel;
    uint16_t luxRange[2];
    uint32_t runTimeFirst, runTimeFirstOld, runTimeEnd, runTimeEndOld;
    uint32_t LinkFlag;
    uint64_t luxColourSettleDeadlineMs;
    char luxgwSn[17];
    char gwSn[17];
    sensor_mode_t sensor_mode;
    link_sensor_t link_sensor_mem;
    sensorDpid_t* sensorDpid;
    link_sensor_t* link_sensor;
    sensor_t* next;
};

struct pulbicSenor_t {
    sensor_t* sensor = nullptr;
    std::mutex mutex;
    uint16_t number = 0;
};
extern pulbicSenor_t pulbicSenor;

struct sensor_strategy_t {
    uint16_t address;
    uint16_t channel;
    uint16_t devType;
    uint16_t brightness;
    uint8_t instanceNo;
    uint8_t strategyType;
    uint16_t targetDevType;
    char gwSn[17];
    sensor_strategy_t* next;
};

// 1 when the identity may name a sensor: a 12-digit hexadecimal serial number, type 0x0201 or
// 0x0202, channel 0..3, address 0..63, instance 0..31.
bool sensor_identity_valid(const char* gwSn, uint32_t devType, uint32_t channel, uint32_t address,
                           uint32_t instanceNo);

// ---- start-up ----
void sensor_init();
void sensor_gloable_init();
void show_sensor_list();

// ---- configuration (tag / type 1: also stored in the database) ----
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

int insert_Sensor(sensor_t sensor, sensorDpid_t node, uint8_t tag);
int insert_sensor_link(sensor_t sensor, link_sensor_t link, uint8_t type);
int insert_Sensor_obj(sensor_t sensor, sensorDpid_t node, outObj_t object, uint8_t tag);
int insert_Sensor_condition(sensor_t sensor, sensorDpid_t node, runCondition_t condition, uint8_t tag);
// A null condition / object / link: all of them.
int delete_sensor_condition(sensor_t sensor, sensorDpid_t node, const runCondition_t* condition);
int delete_sensor_device(sensor_t sensor, sensorDpid_t node, const outObj_t* object);
int delete_sensor_link(sensor_t sensor, const link_sensor_t* link);
int delete_sensor_all(sensor_t sensor);
// Deletes the stored sensor settings of one channel (a device reset); 0, or -1 on failure.
int clear_sensor_channel_data(const char* gwsn, uint16_t channel);
int delete_sensor_data_byGwsn(const char* gwsn);
int set_sensor_onoff(sensor_t sensor, uint8_t type);
int set_sensor_onoff_by_panel(sensor_t sensor, uint8_t type, uint8_t instanceNo);
// status of the first matching sensor, or -1.
int get_sensor_status(sensor_t sensor);
// The same for a registry entry (its 0-based instance taken as instance + 1 when it has several).
int get_sensor_status(device_infor_class device_infor);
// Sets the sensor's mode; tag 1 also stores it with its remaining time and publishes it to the
// peer gateways. 0, -1 when no sensor matches.
int set_sensor_mode(sensor_t sensor, sensor_mode_t mode, uint8_t tag);
// Start-up: sensors with a stored remaining time start suspended for it.
void sensor_runStatusInit();
// Adds the "sensorMode" object to item for a motion sensor of this gateway.
void sensor_mode_attach(cJSON* item, const sensor_t* sensor);
// The unformatted "sensorModeSync" text of a relayed motion sensor of this gateway (freed with
// cJSON_free), or null; sensor_mode_publish multicasts it.
char* sensor_mode_sync_text(const sensor_t* sensor);
void sensor_mode_publish(const sensor_t* sensor);
// Applies one peer's "sensorMode" to this gateway's copy of its sensor: -1 rejected, 0 nothing
// found or changed, 1 changed.
int sensor_mode_apply_remote(sensor_t identity, const cJSON* mode);
// A received "sensorModeSync": -1 when malformed, else the number of sensors that changed.
int sensor_mode_sync_receive(const cJSON* root);

// Marks (hold 1) or releases the sensor's outputs on this gateway in the circadian schedules.
void sensor_set_biorhythm_output_hold(sensor_t* sensor, uint8_t hold);

// ---- queries (replies sent to ClientFd when it is above 0) ----
int mqttGetSensor(int ClientFd, sensor_t sensor, sensorDpid_t sensorDpid, const char* msgid);
int mqttGetSensorOnoff(int ClientFd, sensor_t sensor, const char* msgid);
// The reply texts themselves (freed with cJSON_free), for the two functions above.
char* sensor_read_reply(sensor_t sensor, sensorDpid_t sensorDpid, const char* msgid);
char* sensor_onoff_reply(sensor_t sensor, const char* msgid);

// ---- strategies and the engine ----
// Data-point bits that enabled sensors hold on a device or group (all bits when busy).
uint32_t sensor_output_hold_mask(device_infor_class device_infor);
void add_sensor_output_strategy(device_infor_class target, uint16_t brightness);
void add_sensor_channel_strategy(uint16_t channel, uint16_t brightness);
void add_sensor_group_strategy(uint16_t groupId, uint16_t brightness);
void add_sensor_strategy_data(sensor_strategy_t strategy);
// Applies a by-sensor strategy to the matching sensor by its mode; 0 when the sensor mutex was busy.
int set_sensor_run_status(sensor_t sensor, uint16_t brightness);
// Empties the strategy queue (start-up).
void sensor_strategy_clear();
// 1 while a strategy waits in the queue.
int sensor_strategy_waiting();

// Resets the run state of every sensor; 1.
int set_sensor_init();
// Timer-thread steps: the queued sensor strategies (every tick), one step of the sensor engine
// (one frame of the sensor ring), and the run route (once a second: countdowns, hold timers,
// constant-light regulation, the end of a blink acknowledgement).
void set_sensor_strategy();
void SensorCacheRouteHandl();
// The sensor thread's waker: the sensor ring is bound to it at start-up, and every new strategy
// kicks it.
frame_ring_waker& sensor_thread_waker();
// 1 while the engine holds an event for its next pass, a strategy waits, or the sensor ring has
// a record: the sensor thread must go on taking ticks.
int sensor_thread_has_work();
void SensorRunRoute();
// Handles one event; 0 while an MQTT command changes the sensor configuration (nothing done,
// the caller holds the event for another try), else 1.
int sensor_handle(sensor_t identity, sensorDpid_t node, uint16_t inputValue, uint8_t inFlag);
// The next level (0..1000 in practice) of a regulated output for the measured light.
uint16_t sensor_pid_handle(int LuxMin, int LuxMax, int curLux, int curObjValue, uint8_t* dimCtrlflag,
                           uint8_t* luxFlag);
// Multicasts one "devStatus" event of a sensor to the peer gateways; current (may be null) adds
// its "sensorMode" when it is the event's own motion sensor of this gateway.
void makeFrameSensorUdp(sensor_t identity, uint8_t dpid, uint16_t value, const sensor_t* current);
// UDP service: an event of a peer gateway's sensor goes on the sensor ring with in-flag 1.
// 1 queued, 0 refused (a serial number of this gateway, a bad identity or a full ring).
int sensor_peer_event(const char* gwSn, uint16_t devType, uint8_t instanceNo, uint16_t channel, uint16_t address,
                      uint8_t dpid, uint16_t value);
// UDP service: the light level (curLuxValue) a peer's light sensor reported.
void insert_udp_sensor(sensor_t sensor);
// One step of the sensor blink acknowledgement (main loop, every second).
void clc_objcet_route();
// Starts the acknowledge blink of a sensor that a panel long press ended on; the sensor's
// sendMulicastFlag, or 0 when no sensor matches.
int reback_sensor_clc(uint16_t devType, uint16_t channel, uint16_t address, const char* gwSn);

// One output control the engine or run route decided on; they are carried out after the sensor
// mutex has been released, so no control runs while this thread holds it.
struct sensor_action_t {
    uint16_t devType, channel, address;  // a scene (0x0501: address is its id), a group (0x0401) or a device
    uint32_t dpid;
    uint8_t origin;
    uint8_t block[32];
};
// Test seam of the engine: its clocks, its reads and where its controls and relays go. A null
// table or entry uses the real one.
struct sensor_engine_ops_t {
    int (*local_time)();                 // hour << 8 | minute
    uint64_t (*monotonic_ms)();          // 0 when unreadable
    void (*control)(const sensor_action_t& action);
    // Light level of a light sensor, or -1 when it cannot be read (a silent peer).
    int (*light_level)(const char* gwSn, uint16_t channel, uint16_t address, uint8_t instanceNo);
    void (*multicast)(const char* text);
    int (*write_frame)(const uint8_t* frame, uint16_t size);  // blink frames
};
void sensor_engine_ops_set(const sensor_engine_ops_t* ops);

// The sensor mutex of pulbicSenor, marked as held by the calling thread for its scope, so that
// code reached while it is held (the output hold mask, a by-sensor strategy) uses the model
// without locking again. Every holder of the sensor mutex takes it through this.
class sensor_lock {
public:
    enum try_tag { try_once };
    sensor_lock();
    sensor_lock(try_tag);
    ~sensor_lock();
    sensor_lock(const sensor_lock&) = delete;
    sensor_lock& operator=(const sensor_lock&) = delete;
    bool owns() const { return owns_; }
    void release();

private:
    bool owns_ = false;
};
// True while the calling thread holds the sensor mutex.
bool sensor_lock_held_here();
