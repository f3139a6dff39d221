// Stand-ins for panel operations whose module has not landed yet.
#include "panel/panel.h"

int sync_panel_paramer(panel_t, panel_paramer_t*) { return 0; }  // placeholder

void panel_paramer_insert_db(device_infor_class, device_parame_t) {}  // placeholder

void panel_paramer_delete_db(device_infor_class) {}  // placeholder

void panel_gloable_init() {}  // placeholder

int panel_action_handle(panel_t, panelKey_t, pane_dpid_t, uint16_t, uint8_t) { return 0; }  // placeholder

void panel_delete_sqlitedb(panel_t) {}  // placeholder

std::atomic<uint8_t> panelKeyLongPressFlag{0};  // placeholder: no long press runs until panels land

int clear_panel_channel_data(const char*, uint16_t) { return 0; }  // placeholder: no panel settings are stored yet
