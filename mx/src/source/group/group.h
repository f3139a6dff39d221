// Group model of the single-bus program (start-up loaders).
#pragma once

void group_db_init();
void group_gloable_init();
// Removes every device of the bus from that DALI group (broadcast REMOVE FROM GROUP).
void delete_group_all_channel(int group);
// The "getGroupRes" text for the request (malloc'd; the caller frees it), null for none.
char* getGroupDeviceList(const char* msgid);
