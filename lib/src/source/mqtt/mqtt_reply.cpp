/*
 * Builds the opening fields of a JSON reply and the entries of its property list; the returned
 * pointer owns the head, while each entry passes to its array.
 */
#include "mqtt/mqtt_reply.h"

cjson_ptr mqtt_reply_head(const char* cmd, const char* msgid, const char* gwSn) {
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return r;
    cJSON_AddStringToObject(r.get(), "cmd", cmd);
    if (msgid) cJSON_AddStringToObject(r.get(), "msgId", msgid);
    cJSON_AddStringToObject(r.get(), "gwSn", gwSn);
    return r;
}

void mqtt_reply_property(cJSON* arr, int dpid, const char* type) {
    cJSON* p = cJSON_CreateObject();
    cJSON_AddNumberToObject(p, "dpid", dpid);
    cJSON_AddStringToObject(p, "dataType", type);
    cJSON_AddItemToArray(arr, p);
}
