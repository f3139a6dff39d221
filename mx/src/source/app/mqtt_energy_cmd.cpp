// "getEnergy" (see mqtt_energy_cmd.h). It only reads: no table or row is created.
#include "app/mqtt_energy_cmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "energy/energy.h"
#include "platform/owners.h"
#include "platform/text.h"

namespace {

// {"time": time, "value": the value with two decimals, 0.00 when not stored}.
cJSON* period_value(const device_infor_class& d, const energy_t& e, int time) {
    double v = 0;
    // Anything but 1.0 counts as not stored, and v is set back to 0 in case the call wrote to it.
    if (get_energy_device(d, e, &v) != 1.0) v = 0;
    char text[48];
    snprintf(text, sizeof text, "%.2f", v);
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "time", time);
    // Sent as text, so both decimals survive: 2.5 goes out as "2.50", where a JSON number would
    // lose the zero.
    cJSON_AddStringToObject(o, "value", text);
    return o;
}

// Expects e to hold the year, month and day already, and changes only its hour and dateFlag. A
// list of hours is answered in the order asked; an empty list asks for what is stored of that day.
void add_hours(cJSON* item, const device_infor_class& d, energy_t& e, const cJSON* hours, int hour_max) {
    cJSON* out = cJSON_AddArrayToObject(item, "hourEnergy");
    // Tested after the array was added, so the reply has "hourEnergy" even when the list is
    // refused. An hour_max of 0 sets no limit.
    if (hour_max > 0 && cJSON_GetArraySize(hours) > hour_max) return;
    e.dateFlag = HOUR_DB_WRITE;
    e.hour = 0;
    if (cJSON_GetArraySize(hours) == 0) {
        // These values arrive as text and are passed on unchanged, without the two-decimal
        // formatting of period_value.
        for (const auto& h : energy_day_hours(d, e.year, e.month, e.day)) {
            cJSON* o = cJSON_CreateObject();
            cJSON_AddNumberToObject(o, "time", h.first);
            cJSON_AddStringToObject(o, "value", h.second.c_str());
            cJSON_AddItemToArray(out, o);
        }
        return;
    }
    const cJSON* h = nullptr;
    cJSON_ArrayForEach(h, hours) {
        if (!cJSON_IsNumber(h)) continue;
        // The number is cut to a byte, and the reply's "time" is taken from e.hour, so it shows
        // the hour that was really looked up.
        e.hour = static_cast<uint8_t>(h->valueint);
        cJSON_AddItemToArray(out, period_value(d, e, e.hour));
    }
}

}  // namespace

// Works from the widest period to the narrowest, with one energy_t filled in on the way. For year
// 2024 and month 5, the year is looked up while month is still 0, then the month with both set.
// This order must stay, or the narrower fields would already be filled in for the wider lookups.
// The caller owns the returned object.
cJSON* energy_reply_entry(const device_infor_class& d, const cJSON* cond, int hour_max) {
    cJSON* o = cJSON_CreateObject();
    if (!o) return nullptr;
    char type[8];
    snprintf(type, sizeof type, "%04X", d.mDevType);
    cJSON_AddStringToObject(o, "devType", type);
    cJSON_AddNumberToObject(o, "channel", d.channel);
    cJSON_AddNumberToObject(o, "address", d.mDevAddr);
    energy_t e{};
    // Stays 24 for the year, month and day lookups; add_hours replaces it.
    e.hour = 24;
    // Without a condition object the entry holds just the device's identification.
    if (!cJSON_IsObject(cond)) return o;
    const cJSON* y = cJSON_GetObjectItem(cond, "year");
    if (cJSON_IsNumber(y)) {
        e.year = static_cast<uint16_t>(y->valueint);
        e.dateFlag = YEAR_DB_WRITE;
        cJSON_AddItemToObject(o, "yearEnergy", period_value(d, e, e.year));
    }
    const cJSON* m = cJSON_GetObjectItem(cond, "month");
    if (cJSON_IsNumber(m)) {
        e.month = static_cast<uint8_t>(m->valueint);
        e.dateFlag = MON_DB_WRITE;
        cJSON_AddItemToObject(o, "monthEnergy", period_value(d, e, e.month));
    }
    const cJSON* dy = cJSON_GetObjectItem(cond, "day");
    if (cJSON_IsNumber(dy)) {
        e.day = static_cast<uint8_t>(dy->valueint);
        e.dateFlag = DAY_DB_WRITE;
        cJSON_AddItemToObject(o, "dayEnergy", period_value(d, e, e.day));
    }
    const cJSON* hours = cJSON_GetObjectItem(cond, "hour");
    if (cJSON_IsArray(hours)) add_hours(o, d, e, hours, hour_max);
    return o;
}

// Answers all requested devices in one message. Once the name matches it returns 1 even if no
// reply could be built, because the command was still recognised.
uint8_t mqtt_handle_energy_cmd(int ClientFd, cJSON* root, cJSON*, const char* msgid_g, const char*, const char* cmd) {
    if (!cmd || std::strcmp(cmd, "getEnergy") != 0) return 0;
    cjson_ptr reply(cJSON_CreateObject());
    if (!reply) return 1;
    cJSON_AddStringToObject(reply.get(), "cmd", "getEnergyRes");
    cJSON_AddStringToObject(reply.get(), "msgId", msgid_g ? msgid_g : "");
    cJSON_AddStringToObject(reply.get(), "gwSn", board_common_infor.boardSn);
    cJSON* data = cJSON_AddArrayToObject(reply.get(), "data");
    const cJSON* items = cJSON_GetObjectItem(root, "data");
    // A member absent or of the wrong type keeps the previous item's value (0 for the first).
    device_infor_class d{};
    const cJSON* it = nullptr;
    // Without a "data" array the reply still goes out, with an empty list.
    if (cJSON_IsArray(items)) cJSON_ArrayForEach(it, items) {
        const cJSON* t = cJSON_GetObjectItem(it, "devType");
        const cJSON* c = cJSON_GetObjectItem(it, "channel");
        const cJSON* a = cJSON_GetObjectItem(it, "address");
        if (cJSON_IsString(t) && t->valuestring)
            d.mDevType = static_cast<uint16_t>(hexStrToInt(t->valuestring, 4));
        if (cJSON_IsNumber(c)) d.channel = static_cast<uint16_t>(c->valueint);
        if (cJSON_IsNumber(a)) d.mDevAddr = static_cast<uint16_t>(a->valueint);
        // The 0 lifts the limit on the number of hours asked for. The new entry becomes part of
        // the reply and is freed with it.
        cJSON_AddItemToArray(data, energy_reply_entry(d, cJSON_GetObjectItem(it, "condition"), 0));
    }
    char* text = cJSON_Print(reply.get());
    if (!text) return 1;
    // The cloud gets it while connected, and the local requester too (see sendMQTTdata).
    sendMQTTdata(ClientFd, text, static_cast<int>(std::strlen(text)));
    // The printed text is separate from the reply tree: it is freed here, the tree by cjson_ptr on
    // return.
    cJSON_free(text);
    return 1;
}
