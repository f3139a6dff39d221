// The head both programs' command replies start with.
#pragma once
#include "platform/owners.h"

// A new reply object holding "cmd", then "msgId" (left out when msgid is null), then "gwSn";
// null when out of memory.
cjson_ptr mqtt_reply_head(const char* cmd, const char* msgid, const char* gwSn);

// Appends {"dpid": dpid, "dataType": type} to arr: one entry of a device's property list.
void mqtt_reply_property(cJSON* arr, int dpid, const char* type);
