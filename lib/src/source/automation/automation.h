// Automation rules: at these times (triggers), if these devices are in these states (conditions),
// drive these targets (outputs). The rule tree lives in memory and in automate.db; what differs
// between the programs (how outputs reach devices, groups and scenes, the clock, the time zone,
// the replies) is handed in at start-up as callbacks.
#pragma once
#include <pthread.h>
#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/nested_change.h"

struct devicePro_t {
    uint8_t dpid;        // 20 on/off, 21 white, 22 level, 23 kelvin, 24 colour, 27 amber; a condition's operator
    uint16_t value[8];   // value[0] the value (condition: lower), value[1] a condition's upper value
    devicePro_t* next;
};

struct devicePublic_t {
    uint16_t devType;
    uint16_t channel;
    uint8_t address;
    char gwSn[32];
    uint8_t gwSnFlag;    // 1: the reference names another gateway
    uint8_t contrlFlag;
    devicePro_t* deviceProperty;
    devicePublic_t* next;
};

struct timeTask_t {
    uint8_t runFlag;
    uint8_t dpid;        // bit 0 points, bit 1 ranges, bit 4 limited runs
    uint8_t nodeNo;
    uint8_t comepareFlag;
    uint8_t valueNumber; // values in timeValue (ranges: two per range)
    uint8_t week;        // bit 0 Monday .. bit 6 Sunday
    uint8_t memoryWeek;
    uint16_t month;      // bit 0 January
    uint16_t memoryMonth;
    uint16_t devType;
    uint32_t date;       // bit 0 the 1st
    uint32_t memoryDate;
    uint32_t runFinishedFlag_H, runFinishedFlag_L;
    uint32_t runFinishedFlagOld_H, runFinishedFlagOld_L;
    uint16_t timeValue[64];  // hour * 256 + minute
};

struct inputEvent_t {
    uint16_t deviceType;
    timeTask_t* device;
    inputEvent_t* next;
};

struct condition_t {
    devicePublic_t mDevPublic;
    condition_t* next;
};

struct outputObj_t {
    char gwSn[32];
    uint16_t deviceNum;
    devicePublic_t* mDevPublic;
    outputObj_t* next;
};

struct automation_t {
    int8_t id;
    char name[64];
    uint8_t enable;
    uint8_t outputGwNum;
    inputEvent_t* m_inputEvent;
    condition_t* m_condition;
    outputObj_t* m_outputObj;
    automation_t* next;
};

struct automation_public_t {
    automation_t* m_automation;
    uint8_t sumNumber;
    pthread_mutex_t mutex;
};
extern automation_public_t automation_public;

enum { INPUT_EVENT = 1, CONDITION = 2, OUTPUT_OBJ = 3 };

// What the program supplies. Any callback may be null (that action is then skipped).
struct automation_ops_t {
    const char* db_path;             // "/DALI/automate.db" or "/automate.db"
    const char* (*gw_sn)();          // this gateway's serial number
    time_t (*now)();                 // the clock (seconds since the epoch)
    bool (*local_time)(time_t t, struct tm* out);  // the gateway's time zone
    // Reported level of a device for conditions; false when it has no reported state.
    bool (*device_level)(uint16_t devType, uint16_t channel, uint8_t address, uint16_t* level);
    void (*drive_device)(uint16_t devType, uint16_t channel, uint8_t address, const uint8_t* block, uint32_t mask);
    // A group or scene output; channel is the output's own (a program with one bus may ignore it).
    void (*drive_group)(uint16_t channel, uint16_t group, uint32_t mask, uint8_t* block);
    void (*drive_scene)(uint16_t channel, uint16_t scene);
    void (*drive_quick_run)(uint16_t run, bool on);
    uint8_t (*control_source_set)(uint8_t source);  // returns the previous source
    void (*reply)(int client, const char* text);    // the "readAutomateRes" reply to one client
    void (*report)(const char* text);               // "reportAutomateStatus" to every client
    void (*log)(const char* text);                  // one log line
    // true: each new minute is evaluated once and minutes the clock skipped are not replayed
    // (a clock set forward fires nothing it jumped over); false: missed minutes are caught up.
    bool skip_missed_minutes;
};

// Start-up: keeps ops, opens the database and loads the rules.
void automation_init(const automation_ops_t& ops);
// Drops the tree and closes nothing (tests re-init on the same file).
void automation_reset();

// One command's changes to the rules as one stored change, written first. While it is open it
// holds the rule lock (the evaluation waits; wait false: a busy lock refuses the change), and the
// operations below, called on this thread, write into one savepoint of the rule file. commit()
// stores it; when the commit fails, or the change ends without one, the rules in memory are put
// back as they were when it opened. Each operation called outside a change is one change itself;
// inside one it is a part of it.
struct automation_model {
    struct saved_t {
        automation_t* rules = nullptr;
        uint8_t count = 0;
    };
    static bool lock(bool wait);
    static void unlock();
    static bool save(saved_t& s);
    static void restore(saved_t& s);
    static void drop(saved_t& s);
    static sqlite3* db();
    static std::mutex* file_lock() { return nullptr; }
};
using automation_change = nested_change<automation_model>;

int insert_automation(automation_t automation, uint16_t devType, void* device, uint8_t type, uint8_t tag);
int delete_automation_all_id(uint8_t id);
int set_name_automation(uint8_t id, const uint8_t* name);
int set_automation(uint8_t id, uint8_t value);
int read_automation(uint8_t id, const uint8_t* msgid, int ClientFd);
void show_automation();
// The "readAutomateRes" text of a rule (what read_automation sends; "msgId" only when msgid is
// given); empty when busy.
std::string automation_read_text(uint8_t id, const char* msgid);
// One object per rule ("autoMateId", "name", "value"); false when the lock is busy.
bool automation_list(void (*each)(void* ctx, int id, const char* name, bool enable), void* ctx);

// The per-minute scheduler with catch-up (called each second per trigger type), one minute's
// evaluation, and the report of a rule that switched itself off.
void automation_run(uint16_t devType);
void automation_run_at(uint16_t devType, const struct tm* ptimeCur);
void report_automation(uint16_t autoId);

// Most missed minutes one call replays; an older gap is skipped (logged).
constexpr long kAutomationMaxCatchUp = 24 * 60;
