// Push-button panel model of the four-channel program and its stored key timings.
#pragma once
#include <atomic>
#include <cstdint>

#include "device/device.h"

struct panel_t {
    uint16_t devType;
    uint16_t channel;
    uint8_t address;
    char gwSn[17];
};

struct panel_paramer_t {
    uint8_t enableStatus;
    int16_t keyShortTime, keyDoubleTime, keyLongTime;
};

// 1 row found, 0 none, -1 database error.
int sync_panel_paramer(panel_t panel, panel_paramer_t* panel_paramer);
void panel_paramer_insert_db(device_infor_class device_infor, device_parame_t device_paramer);
void panel_paramer_delete_db(device_infor_class device_infor);
// Removes the panel's own rows (keys and their targets).
void panel_delete_sqlitedb(panel_t panel);
void panel_gloable_init();
// 1 while a panel key's long press drives its targets step by step.
extern std::atomic<uint8_t> panelKeyLongPressFlag;

struct pane_dpid_t;
struct gw_obj_t;

// One key of a panel.
struct panelKey_t {
    uint8_t keyNo;  // instance number + 1
    uint8_t configFlag;
    uint8_t mixStatus;
    uint8_t keyPressFlag;
    int16_t status;
    pane_dpid_t* pane_dpid;
    panelKey_t* next;
};

// One event entry of a key: 1 short, 2 long, 3 double press, 4 knob.
struct pane_dpid_t {
    uint8_t dpid;
    int16_t mode;
    uint8_t value;
    uint8_t sendMulicastFlag;
    uint8_t remoteToggleOn;
    gw_obj_t* gw_obj;
    pane_dpid_t* next;
};

// Runs the targets of one key event; 0 handled or ignored, -1 no panel at all.
int panel_action_handle(panel_t panel_in, panelKey_t panelKeyIn, pane_dpid_t pane_dpid, uint16_t udpValue,
                        uint8_t contrlType);
// Deletes the stored panel settings of one channel (a device reset); 0, or -1 on failure.
int clear_panel_channel_data(const char* gwSn, uint16_t channel);
