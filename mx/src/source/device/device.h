// Device registry of the single-bus program (what the start-up and the main loop call).
#pragma once

void device_gloable_init();
void dali2_device_sync_init();
void device_list_show(int type, const char* sn);
void clear_all_duplicat_device();
