/*
 * Scales a knob byte with integer arithmetic and turns a panel event into JSON text. The JSON tree
 * has one owner that frees it on each return path, and the printed text is copied into a string
 * before its buffer is released.
 */
#include "panel/panel_relay.h"

#include <cjson/cJSON.h>

#include <cstdio>

#include "platform/owners.h"

// The division drops the fraction: 128 gives 501 and 255 gives 1000.
uint16_t panel_knob_level(uint8_t v) { return static_cast<uint16_t>(v * 1000 / 255); }
// Here 128 gives 4517 + 1000 = 5517.
uint16_t panel_knob_cct(uint8_t v) { return static_cast<uint16_t>(v * 9000 / 255 + 1000); }

std::string panel_relay_json(const char* gwSn, const panel_relay_event_t& e) {
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return {};
    cJSON_AddStringToObject(root.get(), "gwSn", gwSn ? gwSn : "");
    cJSON_AddStringToObject(root.get(), "cmd", "devStatus");
    cJSON* data = cJSON_AddArrayToObject(root.get(), "data");
    cJSON* o = cJSON_CreateObject();
    if (!data || !o) {
        // The object is not yet part of the tree, so the owner of root would not free it.
        cJSON_Delete(o);
        return {};
    }
    cJSON_AddItemToArray(data, o);
    char t[8];
    snprintf(t, sizeof t, "%04X", e.devType);
    cJSON_AddStringToObject(o, "devType", t);
    cJSON_AddNumberToObject(o, "channel", e.channel);
    cJSON_AddNumberToObject(o, "address", e.address);
    cJSON_AddNumberToObject(o, "udpDpid", e.udpDpid);
    cJSON_AddNumberToObject(o, "type", e.type);
    if (e.withMode) cJSON_AddNumberToObject(o, "mode", e.mode);
    cJSON* prop = cJSON_AddObjectToObject(o, "property");
    if (prop) {
        cJSON_AddNumberToObject(prop, "keyNo", e.keyNo);
        cJSON_AddNumberToObject(prop, "dpid", e.dpid);
        // Without the position a receiving gateway would take a knob turn as position 0.
        if (e.dpid == PANEL_RELAY_KNOB_DPID) cJSON_AddNumberToObject(prop, "value", e.value);
    }
    char* s = cJSON_Print(root.get());
    if (!s) return {};
    std::string text(s);
    cJSON_free(s);
    return text;
}
