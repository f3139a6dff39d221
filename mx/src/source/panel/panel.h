// Push-button panel model of the single-bus program: the tree of panels (this gateway's and
// copies of other gateways'), their keys, the event entries of each key and the targets of each
// entry grouped by owning gateway (panel/panelKey.cpp); the key timings of panel devices; the
// database "/panel.db" (panel/panelDb.cpp); and the key-event engine that turns presses and knob
// turns into control of the targets and relays them to the other gateways.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "device/device_types.h"
#include "panel/panel_relay.h"
#include "udp/udp_peer.h"

struct cJSON;
struct panelKey_t;
struct pane_dpid_t;
struct gw_obj_t;
struct panel_device_t;

enum panel_type_e : uint8_t { PANLE_SCENE_E = 1, PANLE_CONTRL_E = 2, PANEL_MIX_E = 3 };

enum panel_key_mode_e : int16_t {
    FOLLOW = 0,
    OPPOSITE = 1,
    ALL_CLOSE = 2,
    MUTEX_MODE = 3,
    DEFAULT_TOGGLE = 128,
    TOGGLE_FOLLOW = 129,
    TOGGLE_OPPOSITE = 130,
    TOGGLE_CYCLE = 133,
    MASK_MODE = 255,
};

enum KEY_PID_STATUS_E : uint8_t {
    SHORT_PRESS_PID = 1,
    LONG_PRESS_PID = 2,
    DOUBLE_PRESS_PID = 3,
    KNOB_PRESS_PID = 4,
    LONG_PRESS_END = 5,
};

// keyPressFlag of a key.
enum : uint8_t { PANEL_PRESS_LONG_START = 1, PANEL_PRESS_LONG_END = 2 };

// Where an event comes from (contrlType of panel_action_handle).
enum panel_contrl_type_e : uint8_t {
    PANEL_CONTRL_BY_DEVICE = 1,           // this gateway's bus (or a client's simulated key event)
    PANEL_CONTRL_BY_UDP_LONG = 2,         // relayed long press; udpValue is the direction
    PANEL_CONTRL_BY_UDP_TOOGLE = 3,       // relayed toggle; udpValue is the sender's level
    PANEL_CONTRL_BY_UDP = 4,              // relayed plain event
    PANEL_CONTRL_BY_UDP_TOOGLE_NULL = 5,  // relayed toggle of a sender without own targets
    PANEL_CONTRL_BY_UDP_NULL = 6,
};

// Stored action of a target: data-point mask and the 32-byte value ([0] on/off, [1..2] level
// per mille, [3..4] kelvin, [5] white, [6] amber, [7..8] up/down and step values, [10..11]
// colour-temperature step, [13..31] colour text), numbers big-endian.
struct property_t {
    uint32_t dpid;
    uint8_t value[32];
};

struct panel_device_t {
    uint8_t ctrlStatus;  // long-press direction of a toggle entry: 0 up, 1 down
    uint16_t devType;    // a device type, 0x0401 group, 0x0501 scene, 0x0201/0x0202 sensor
    uint16_t channel;
    uint16_t address;  // low byte address or id, high byte instance of an input device
    char gwSn[17];
    property_t property;
    panel_device_t* next;
};

struct gw_obj_t {
    char gwSn[17];
    panel_device_t* panel_device;
    gw_obj_t* next;
};

struct pane_dpid_t {
    uint8_t dpid;  // KEY_PID_STATUS_E
    int16_t mode;  // panel_key_mode_e
    uint8_t value;  // knob position of an incoming event
    uint8_t sendMulicastFlag;
    // TOGGLE_CYCLE position of this entry: the next target of its local gateway object (null:
    // the first). Kept per entry so two cycling keys do not drive each other's lights.
    panel_device_t* cycleNext;
    gw_obj_t* gw_obj;
    pane_dpid_t* next;
};

struct panelKey_t {
    uint8_t keyNo;  // from 1; instance keyNo - 1
    uint8_t configFlag;
    uint8_t mixStatus;
    uint8_t keyPressFlag;  // 0, PANEL_PRESS_LONG_START, PANEL_PRESS_LONG_END
    int16_t status;        // 0 disabled
    pane_dpid_t* pane_dpid;
    panelKey_t* next;
};

struct panel_t {
    uint16_t devType;
    uint16_t channel;
    uint16_t address;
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
    uint8_t channel;
    uint8_t address;
    uint16_t devType;
    uint16_t shortPressTime;
    uint16_t doublePressTime;
    uint16_t longPressTime;
    panel_paramer_t* next;
};

struct panel_paramer_public_t {
    panel_paramer_t* panel_paramer;
    std::mutex mutex;
};
extern panel_paramer_public_t panel_paramer_public;

// ---- model (panel/panelKey.cpp) ----
// A copy of the whole panel tree and the timing list, taken before a stored change; restore()
// puts them back when the change's commit failed. Each takes the panel locks itself.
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
    panel_paramer_t* timings_ = nullptr;
};

void panel_init();
// Frees the tree and the timing list (a test's restart).
void panel_model_clear();
void entry_lock_panel();
void entry_unlock_panel();
// tag 0 database load, 1 command, 2 down to the entry only (no target); 0.
int insert_panel_device(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, panel_device_t panel_device,
                        property_t property, uint8_t tag);
// Removes one target (null: all targets of the entry) and every level left empty, in memory and
// database; 0.
int delete_panel_device(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, const panel_device_t* target);
// Removes every panel of that gateway from memory; 1 when one went, else 0.
int delete_panel_data_byGwsn(const char* gwSn);
// Key status (below 0: unchanged) and entry mode; 1 when key and entry existed, else 0.
int set_panel_key_status(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, panel_paramer_t panel_paramer);
// 0; store 1 also writes the database row.
int insert_panel_paramer(panel_paramer_t panel_paramer, uint8_t store);
int delete_panel_argv(panel_paramer_t panel_paramer);
// The timing record of a panel, 1 found (copied into out when given), 0 none.
int find_panel_paramer(uint16_t devType, uint16_t channel, uint16_t address, panel_paramer_t* out);
// 1 when the panel has a timing record; else stores and sends the defaults and returns 0.
int judge_panel_argv(panel_paramer_t panel_paramer);
void resend_panel_event_config(panel_t panel, uint8_t keyNo);
void control_panel_led(uint8_t status, uint8_t keyNo, uint8_t addr);
void show_panel_device_list();
// The "getPanelArgRes" and "readPanelRes" texts (malloc'd, the caller frees; null when out of
// memory). msgid null: the reply has none.
char* get_panel_key_status(panel_t panel, const char* msgid);
char* readPanel(panel_t panel, uint8_t keyNo, uint8_t dpid, const char* msgid);
// Targets of one entry; -1 when the entry is missing (tests).
int panel_entry_target_count(const panel_t& panel, uint8_t keyNo, uint8_t dpid);

// ---- key-event engine (panel/panelKey.cpp) ----
void panel_action_handle(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, uint16_t udpValue,
                         uint8_t contrlType);
// The relay text ("devStatus", one element) and its multicast to port 1900; a knob event (kind
// 4) carries its position as "value".
std::string panel_relay_text(const panel_t& panel, uint8_t keyNo, uint8_t dpid, uint8_t value, uint16_t udpValue,
                             uint8_t contrlType);
void makeFramePanelUdp(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, uint16_t udpValue,
                       uint8_t contrlType);
// A key event of a registered panel device (the bus decoder, a client's simulated event): builds
// the engine's arguments; gwSn null or empty means this gateway.
void panel_key_event(const device_infor_class& dev, const char* gwSn, uint8_t keyNo, uint8_t dpid, uint8_t position,
                     uint8_t contrlType);
// One item of another gateway's "devStatus" message (gwSn: the sender's), as the shared reader
// of those items gives it: a panel event (devType 0300, 0301, 0302, 0304, 0306 or 0308) goes to
// the engine; anything else is left alone. 1 when it was a panel event.
int panel_udp_event(const udp_peer_item_t& item, const char* gwSn);
// Test seam: relays go to sink in place of the multicast (null: the multicast).
void panel_relay_sink_set(void (*sink)(const std::string& text));
// Knob position as a level (panel_knob_cct: as kelvin).
inline uint16_t panel_knob_brightness(uint8_t position) { return panel_knob_level(position); }

// ---- database (panel/panelDb.cpp) ----
struct sqlite3;
extern sqlite3* panelSql;
void panel_gloable_init();
// Opens "/panel.db" and creates the tables (start-up and tests); 0 or -1.
int panel_db_open();
void panel_insert_sqlitedb(panel_t panel);
void panel_delete_sqlitedb(panel_t panel);
void key_insert_sqlitedb(panel_t panel, panelKey_t panelKey);
void key_delete_sqlitedb(panel_t panel, panelKey_t panelKey);
void dpid_insert_sqlitedb(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid);
void dpid_delete_sqlitedb(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid);
void obj_insert_sqlitedb(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, panel_device_t panel_device,
                         property_t property);
void obj_delete_sqlitedb(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, const panel_device_t* target);
void panel_paramer_insert_db(panel_paramer_t panel_paramer);
void panel_paramer_update_db(panel_paramer_t panel_paramer);
void panel_paramer_delete_db(panel_paramer_t panel_paramer);
int clear_panel_db_byGwsn(const char* gwSn);
