// Stand-ins for the group model until it lands.
#include "group/group.h"

void group_db_init() {}  // placeholder

void group_gloable_init() {}  // placeholder

void delete_group_all_channel(int) {}  // placeholder

char* getGroupDeviceList(const char*) { return nullptr; }  // placeholder
