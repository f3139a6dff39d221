// One-click runs ("OneClickExe"): stored light sequences, a list of output objects and a list of
// steps (fade time, pause time, property values), walked through step by step by a once-a-second
// tick, and their database "quickRun.db". What differs between the programs (the database path,
// whether runs are executed, how the outputs reach devices and groups, the serial number, the
// log) is handed in once at start-up.
#pragma once
#include <pthread.h>

#include <cstdint>

// The identity of an output object (the fields of the device record a run uses).
struct quick_run_device_t {
    uint16_t mDevType;  // a device type, 0x0401 a local group (mDevAddr its id), 0x0501 a scene
    uint16_t channel;
    uint16_t mDevAddr;
};

constexpr uint16_t QUICK_RUN_TYPE_GROUP = 0x0401;
constexpr uint16_t QUICK_RUN_TYPE_SCENE = 0x0501;

struct quick_run_obj_t {
    quick_run_device_t device_infor;
    quick_run_obj_t* next;
};

// One property value of a step; dpid 21 white, 22 level (tenths of a percent), 23 kelvin,
// 24 colour (12 hex digits), 27 amber.
struct run_obj_property_t {
    uint16_t dimmer;
    uint16_t cctValue;
    char hsv[16];
    uint8_t dpid;
    run_obj_property_t* next;
};

struct cycleData_t {
    uint16_t index;  // position as created, from 0 (the storage key)
    uint16_t fadeTime;   // seconds
    uint16_t pauseTime;  // seconds
    run_obj_property_t* run_obj_property;
    cycleData_t* next;
};

// The run state of one object while its run is on.
struct quick_run_runtime_t {
    quick_run_obj_t* obj;
    cycleData_t* cycleData;  // the current step; null once finished
    uint16_t fadeRemain;     // seconds of the current step's fade not yet sent
    uint32_t waitTime;       // ticks before the object acts again
    uint8_t finished;
    uint8_t advanceFlag;     // 1: the end of the wait moves to the next step
    quick_run_runtime_t* next;
};

struct quick_run_t {
    uint16_t id;
    char name[64];
    char mode[8];    // "single" or "cycle"; anything but "cycle" runs once
    uint8_t status;  // 0 off, 1 on
    uint16_t number; // count of output objects
    quick_run_obj_t* quick_run_obj;
    cycleData_t* cycleData;
    quick_run_runtime_t* runtime;
    quick_run_t* next;
};

struct public_quick_run_t {
    quick_run_t* head;
    pthread_mutex_t mutex;
};
extern public_quick_run_t public_quick_run;

// Origins of a control that never stop a run: the run's own output, the sensor engine,
// automation, and the end of a sensor hold.
constexpr uint8_t QUICK_RUN_ORIGIN_QUICK = 6;

// What the program supplies. Any callback may be null (that action is then skipped).
struct quick_run_ops_t {
    const char* db_path;  // "/DALI/quickRun.db" or "/quickRun.db"
    bool executes;        // false: runs are stored and switched but never driven (no start log either)
    const char* (*gw_sn)();
    void (*log)(const char* text);
    // DALI SET FADE TIME (command 46) with the code, as a temporary fade of the object.
    void (*send_fade)(const quick_run_device_t& obj, uint8_t code);
    // A 32-byte control block with its dpid mask to a device, or to a local group.
    void (*drive_device)(const quick_run_device_t& obj, const uint8_t* block, uint32_t mask);
    void (*drive_group)(uint16_t group, uint32_t mask, uint8_t* block);
    // Data-point bits a sensor holds on the object (every bit when the sensor lock is busy).
    uint32_t (*hold_mask)(const quick_run_device_t& obj);
    // Whether the device is a member of the group on the channel.
    bool (*in_group)(uint16_t group, uint16_t devType, uint16_t address, uint16_t channel);
};

// ---- the run list ----
void quickRunInit();
// Every change is written first: its rows are one stored change, and the run list changes only
// once they are on disk (a change that cannot be stored answers -1 and leaves the list as it was).
// Copies the run (the caller keeps its lists); type 1 also stores it. 0, or -1 (not stored).
int insertQuickRun(quick_run_t quick_run, uint8_t type);
int enableQuickRun(uint16_t id);
int setQuickRunStatus(uint16_t id, uint8_t status);
int toggleQuickRunStatus(uint16_t id);
int setQuickRunName(uint16_t id, const char* name);
int deleteQuickRunPublic(uint16_t id, quick_run_obj_t quick_run_obj);
// Removes the listed objects (a list linked by next) from the run as one stored change; the last
// object takes the run with it. -1 for an unknown run or a change that was not stored, else how
// many of the listed objects the run had.
int deleteQuickRunObjs(uint16_t id, const quick_run_obj_t* objs);
int deleteQuickRunById(uint16_t id);
// "readOneClickExeRes" / "getOneClickExeRes" texts (freed with cJSON_free by the caller).
char* readQuickRunById(uint16_t id, const char* msgid);
char* getQuickRun(const char* msgid);
void showQuickRunList();
// One tick of every run that is on.
void quickRunRoute();
// Stops the running runs that drive the controlled object (dpid: the control's mask, inType: its
// origin).
void quickRunPauseObjByControl(quick_run_device_t device_infor, uint32_t dpid, uint8_t inType);

// The DALI fade time code for a fade of the chunk's seconds (0..90).
uint8_t quick_run_fade_second_to_dali(uint16_t chunk);
// The longest piece of a fade sent at once (DALI fade code 15).
constexpr uint16_t QUICK_RUN_MAX_FADE_CHUNK = 90;

// Frees a list of objects, steps (with their values); for callers that build runs.
void quick_run_free_objs(quick_run_obj_t* o);
void quick_run_free_steps(cycleData_t* c);

// ---- the database ----
// Start-up: keeps ops, empties the list, opens the database, replaces a table of an older
// layout and loads the stored runs (starting those stored on).
void quickRun_gloable_init(const quick_run_ops_t& ops);
// Each one stored change (or a part of the one open on this thread); true when it is on disk.
bool delete_quickRunDbById(uint16_t id);
void insert_quickRun_Db(quick_run_t quick_run);  // the rows only, inside the caller's change
bool update_quickRun_statusDb(uint16_t id, uint8_t status);
bool update_quickRun_nameDb(uint16_t id, const char* name);
