// Stand-ins for group operations whose module has not landed yet.
#include "group/group.h"

void sync_group_db_device(beyond_group_t**, device_infor_class) {}  // placeholder

void set_group_status_by_device_locked(uint16_t, uint16_t) {}  // placeholder

void group_db_init() {}  // placeholder

void group_memory_init() {}  // placeholder

int broadcast2Group(uint16_t) { return 0; }  // placeholder

char* getGroupDeviceList(const char*) { return nullptr; }  // placeholder

int find_dali_group_of_group(uint16_t, int) { return -1; }  // placeholder

int findLocalGrpByDaliGrp(uint16_t, uint8_t, uint8_t*) { return -1; }  // placeholder

void delete_group_frame(uint8_t, uint8_t, uint8_t) {}  // placeholder

int insert_group_device(channel_group_t, group_t, g_device_t, uint8_t) { return 0; }  // placeholder
