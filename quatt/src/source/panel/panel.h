// Push-button panel model of the four-channel program: per panel its keys, per key its event
// entries with a key mode, per entry the targets grouped by the gateway that owns them; the
// database /DALI/panel.db (panel/panelDb.cpp), the key timings of panel devices, and the
// key-event engine that turns presses and knob turns into control of the targets
// (panel/panelKey.cpp).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "device/device.h"
#include "panel/panel_relay.h"

struct panelKey_t;
struct pane_dpid_t;
struct gw_obj_t;
struct panel_device_t;

enum panel_type_e : uint8_t { PANLE_SCENE_E = 1, PANLE_CONTRL_E = 2, PANEL_MIX_E = 3 };

enum panel_key_mode_e : int16_t {
    FOLLOW = 1,
    OPPOSITE = 2,
    ALL_CLOSE = 3,
    MUTEX_MODE = 4,
    DEFAULT_TOGGLE = 128,
    TOGGLE_FOLLOW = 129,
    TOGGLE_OPPOSITE = 130,
    TOGGLE_CYCLE = 133,
    MASK_MODE = 255,
};
// A set_panel_key_status request without a mode.
constexpr int16_t PANEL_MODE_NONE = -32768;

// Where an event comes from (contrlType of panel_action_handle).
enum panel_contrl_type_e : uint8_t {
    PANEL_CONTRL_BY_DEVICE = 1,     // the bus, or a simulated key event from MQTT or TCP
    PANEL_CONTRL_UDP_LONG = 2,      // relayed long press: udpValue is the action code or mask
    PANEL_CONTRL_UDP_TOGGLE = 3,    // relayed toggle: udpValue is the level the sender's targets took
    PANEL_CONTRL_UDP_PLAIN = 4,     // relayed plain event
    PANEL_CONTRL_UDP_REMOTE_TOGGLE = 5,  // relayed toggle without targets at the sender: 0x64FF on, 0x00FF off
    PANEL_CONTRL_UDP_REMOTE_PLAIN = 6,
};

// The stored control of one target.
struct property_t {
    uint32_t dpid;       // dpid_bit_e mask
    uint8_t value[32];   // [0] on/off [1..2] level [3..4] kelvin [5] white [6] amber [7..8] step
                         // [10..11] colour-temperature step [13..31] colour text
};

struct panel_device_t {
    uint16_t devType;
    uint16_t channel;
    uint16_t address;
    uint8_t ctrlStatus;  // long-press direction of a toggle entry: 0 up, 1 down
    char gwSn[17];
    property_t property;
    panel_device_t* next;
};

struct gw_obj_t {
    char gwSn[17];
    panel_device_t* panel_device;
    gw_obj_t* next;
};

// One event entry of a key: 1 short, 2 long, 3 double press, 4 knob.
struct pane_dpid_t {
    uint8_t dpid;
    int16_t mode;
    uint8_t value;  // knob position of an incoming event
    uint8_t sendMulicastFlag;
    uint8_t remoteToggleOn;
    uint16_t cycleNext;  // TOGGLE_CYCLE: position of the next target in the local gateway entry
    gw_obj_t* gw_obj;
    pane_dpid_t* next;
};

// One key of a panel.
struct panelKey_t {
    uint8_t keyNo;  // instance number + 1
    uint8_t configFlag;
    uint8_t mixStatus;
    uint8_t keyPressFlag;  // 0 idle, 1 long press running, 2 long press just ended
    int16_t status;        // 0 disabled
    pane_dpid_t* pane_dpid;
    panelKey_t* next;
};

struct panel_t {
    uint16_t devType;
    uint16_t channel;
    uint8_t address;
    uint8_t type;  // panel_type_e
    uint8_t configFlag;
    char gwSn[17];
    panelKey_t* panelKey;
    panel_t* next;
};

struct panel_public_t {
    panel_t* panel;
    uint8_t panelNum;
    uint8_t flag;
    std::mutex mutex;
};
extern panel_public_t panel_public;

struct panel_paramer_t {
    uint8_t enableStatus;
    int16_t keyShortTime, keyDoubleTime, keyLongTime;
};

// 1 while a panel key's long press drives its targets step by step.
extern std::atomic<uint8_t> panelKeyLongPressFlag;

// True for the valid key modes.
bool panel_mode_valid(int mode);

// ---- memory (each takes the panel lock) ----
void panel_init();
// Frees the whole tree (a test's restart).
void panel_model_clear();
// tag 0 loading, 1 a command adding a target, 2 key settings only (no target added); 0.
int insert_panel_device(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, panel_device_t panel_device,
                        property_t property, uint8_t tag);
// Removes one target (nullptr: every target of the entry) from memory and database; 0.
int delete_panel_device(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, const panel_device_t* panel_device);
// -1 bad channel or serial or a database failure (memory then unchanged), 1 panels removed, 0 none.
int clear_panel_channel_data(const char* gwsn, uint16_t channel);
// Removes every panel owned by gwsn from memory; 1 when one went, 0 when none matched.
int delete_panel_data_byGwsn(const char* gwsn);
// 1 updated, 0 created what was missing, -1 invalid mode.
int set_panel_key_status(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid);
// The "readPanelRes" text for one key and event (heap, free with free()).
char* readPanel(int ClientFd, panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, const char* msgid);
void show_panel_device_list();
// Number of targets of one entry (tests and the debug listing); -1 when the entry is missing.
int panel_entry_target_count(const panel_t& panel, uint8_t keyNo, uint8_t dpid);

// A copy of the whole panel tree, taken before a stored change; restore() puts it back when the
// change's commit failed. Each takes the panel lock itself.
class panel_model_backup {
public:
    panel_model_backup();
    ~panel_model_backup();
    panel_model_backup(const panel_model_backup&) = delete;
    panel_model_backup& operator=(const panel_model_backup&) = delete;
    // False when memory ran out for the copy: the change must not start.
    bool ok() const { return ok_; }
    void restore();

private:
    bool ok_ = true;
    panel_t* list_ = nullptr;
    uint8_t number_ = 0;
};

// ---- database (no panel lock) ----
struct sqlite3;
extern sqlite3* panelSql;
void panel_gloable_init();
void panel_insert_sqlitedb(panel_t panel);
void key_insert_sqlitedb(panel_t panel, panelKey_t panelKey);
void dpid_insert_sqlitedb(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid);
void obj_insert_sqlitedb(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, const panel_device_t* panel_device,
                         const property_t devcieProp);
void panel_delete_sqlitedb(panel_t panel);
void key_delete_sqlitedb(panel_t panel, panelKey_t panelKey);
void dpid_delete_sqlitedb(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid);
void obj_delete_sqlitedb(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, const panel_device_t* panel_device);
int clear_panel_db_byGwsn(const char* gwsn);
int clear_panel_channel_db(const char* gwsn, uint16_t channel);
void panel_paramer_insert_db(device_infor_class device_infor, device_parame_t device_paramer);
void panel_paramer_delete_db(device_infor_class device_infor);
// 1 row found, 0 none, -1 database error.
int sync_panel_paramer(panel_t panel, panel_paramer_t* panel_paramer);
// Loads the stored tree into memory (start-up, after panel_init).
void panel_db_load();

// ---- key-event engine ----
// Runs the targets of one key event; 0 handled or ignored, -1 no panel at all.
int panel_action_handle(panel_t panel_in, panelKey_t panelKeyIn, pane_dpid_t pane_dpid, uint16_t udpValue,
                        uint8_t contrlType);
// Nonzero when the target is a one-click run or circadian schedule and was handled.
uint8_t panel_schedule_handle(panel_device_t* panel_device, uint8_t keyDpid, int16_t mode);
// Direction mask of a long press in a non-toggle mode; code gets the action code, hasPair
// whether the stored mask holds both directions of the kind used.
uint32_t panel_single_long_dpid(uint8_t ctrlStatus, uint32_t mask, uint8_t* code, bool* hasPair);
// The relay message text, and its sending to the peer gateways.
std::string panel_udp_text(uint16_t devType, uint16_t channel, uint8_t address, uint8_t keyNo, uint8_t dpid,
                           int16_t mode, uint8_t value, uint16_t udpDpid, uint8_t type);
void makeFramePanelUdp(uint16_t devType, uint16_t channel, uint8_t address, uint8_t keyNo, uint8_t dpid, int16_t mode,
                       uint8_t value, uint16_t udpDpid, uint8_t type);
