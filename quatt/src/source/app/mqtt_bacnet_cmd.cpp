// BACnet settings over MQTT (see mqtt_bacnet_cmd.h).
#include "app/mqtt_bacnet_cmd.h"

#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "bacnet/bacnet.h"
#include "board/board.h"
#include "common/log.h"
#include "http/http_server.h"
#include "mqttServer/mqtt_report.h"
#include "platform/owners.h"
#include "platform/paths.h"

namespace {

// Prints the reply to text and sends it to the client. cJSON_Print allocates that text, so it is
// freed here once sent; the reply tree stays with the caller. If printing fails, nothing is sent.
void send_reply(int client, cJSON* reply, uint8_t type) {
    char* out = cJSON_Print(reply);
    if (!out) return;
    sendMQTTdata(client, out, static_cast<int>(std::strlen(out)), type);
    cJSON_free(out);
}

// Reads at most 33 bytes, so a serial stored without a terminating zero does not run on into the
// memory behind it.
std::string serial() { return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, 33)); }

// The position is the bit: device is 1, group 2, scene 4. mask_array and parse_mask both rely on
// this order, so changing it changes what a mask means.
const char* const kFamilies[] = {"device", "group", "scene"};

// Mask 5 gives ["device","scene"]; bits above the third are ignored. The caller takes over the new
// array.
cJSON* mask_array(uint8_t mask) {
    cJSON* a = cJSON_CreateArray();
    for (int k = 0; k < 3; ++k)
        if (mask & (1 << k)) cJSON_AddItemToArray(a, cJSON_CreateString(kFamilies[k]));
    return a;
}

// The mask of 1 to 3 distinct family names; 0 when anything else.
uint8_t parse_mask(const cJSON* a) {
    if (!cJSON_IsArray(a)) return 0;
    const int n = cJSON_GetArraySize(a);
    // An empty list is refused, so an accepted mask is never 0 and 0 can stand for a refusal.
    if (n < 1 || n > 3) return 0;
    uint8_t mask = 0;
    for (const cJSON* e = a->child; e; e = e->next) {
        if (!cJSON_IsString(e)) return 0;
        uint8_t bit = 0;
        for (int k = 0; k < 3; ++k)
            if (strcmp(e->valuestring, kFamilies[k]) == 0) bit = static_cast<uint8_t>(1 << k);
        // An unknown name leaves bit at 0, and a repeated one is already in the mask; both refuse
        // the whole list. ["group","scene"] gives 2 | 4 = 6.
        if (!bit || (mask & bit)) return 0;
        mask |= bit;
    }
    return mask;
}

// The caller passes base and mask holding the current values, and only members present in the
// request replace them. valid turns true once all checks pass, which lets the caller's log tell a
// refused request from a failed store.
bool configure(const cJSON* root, uint32_t oldBase, uint8_t oldMask, uint32_t& base, uint8_t& mask, bool& valid) {
    const cJSON* data = cJSON_GetObjectItem(root, "data");
    if (!cJSON_IsObject(data)) return false;
    const cJSON* b = cJSON_GetObjectItem(data, "bacnetBaseAddr");
    const cJSON* m = cJSON_GetObjectItem(data, "bacnetDataBack");
    if (!b && !m) return false;
    if (m) {
        mask = parse_mask(m);
        if (!mask) return false;
    }
    if (b) {
        // Checked before the cast, so the conversion to uint32_t is exact: 0, 12.5 and anything
        // above BACNET_MAX_INSTANCE are refused.
        if (!cJSON_IsNumber(b) || !std::isfinite(b->valuedouble) || b->valuedouble != std::floor(b->valuedouble) ||
            b->valuedouble < 1 || b->valuedouble > BACNET_MAX_INSTANCE)
            return false;
        base = static_cast<uint32_t>(b->valuedouble);
    }
    valid = true;
    // A new base and a new mask are stored in one change: both are taken or neither.
    if (base != oldBase) return update_bacnet_start_instance(base, mask != oldMask ? mask : 0);
    // Reached only with an unchanged base. A request that repeats both current values stores
    // nothing and still succeeds.
    if (mask != oldMask) return bacnet_set_data_back(mask);
    return true;
}

// exportBacnetData: the point list written to /DALI/<host>_bacnet.csv, and the URL the HTTP
// server serves it under.
void export_bacnet_data(cJSON* o, const cJSON* msgIdJson, const char* msgid) {
    const std::string name = bacnet_export_file_name();
    // The name must end in "_bacnet.csv"; what stands before it becomes the host of the URL.
    const std::string host = name.substr(0, name.size() - std::strlen("_bacnet.csv"));
    const std::string path = plat_path("/DALI/" + name);
    cJSON_AddStringToObject(o, "cmd", "exportBacnetDataRes");
    const char* why = nullptr;
    const std::string token = http_issue_token(HTTP_TOKEN_DATABASE, &why);
    // The token comes first, so without one the file is not written at all.
    const bool ok = !token.empty() && export_bacnet_data_csv(path.c_str()) >= 0;
    if (ok) {
        timeval now{};
        gettimeofday(&now, nullptr);
        char url[512];
        // The microseconds are padded to six digits so that they join the seconds without
        // ambiguity: 12 s and 345 us give export=12000345.
        std::snprintf(url, sizeof url, "http://%s:%d/GatewayDb/%s?export=%ld%06ld&token=%s", host.c_str(), 8080,
                      name.c_str(), static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec), token.c_str());
        cJSON_AddStringToObject(o, "url", url);
    } else if (!token.empty()) {
        http_use_token(token, HTTP_TOKEN_DATABASE);  // its place is free again
        unlink(path.c_str());
    }
    if (msgIdJson) cJSON_AddStringToObject(o, "msgId", msgid);
    cJSON_AddBoolToObject(o, "ack", ok);
    // Only a refused token carries a reason; a failed file write answers with ack false alone.
    if (token.empty()) cJSON_AddStringToObject(o, "error", why);
}

}  // namespace

void mqtt_handle_bacnet_cmd(int client, const cJSON* root, const cJSON* msgIdJson, const char* msgid, uint8_t type,
                            int code) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    if (code == E_CMD_EXPORT_BACNET_DATA) {
        export_bacnet_data(o.get(), msgIdJson, msgid);
        char* out = cJSON_Print(o.get());
        if (!out) return;
        printf("[%s]-----%s\n", __func__, out);
        sendMQTTdata(client, out, static_cast<int>(std::strlen(out)), type);
        cJSON_free(out);
        return;
    }
    // Both are read before configure can change them, so the comparison and the rejection log show
    // the state before the request.
    const uint32_t oldBase = board_common_infor.bacnetInstanceBase;
    const uint8_t oldMask = bacnet_get_data_back();
    if (code == E_CMD_BACNET_CONFIGURE) {
        uint32_t base = oldBase;
        uint8_t mask = oldMask;
        bool valid = false;
        const bool ok = configure(root, oldBase, oldMask, base, mask, valid);
        if (!ok)
            FLOG(HISTORY_TYPE_MQTT_SERVER,
                 "bacnetConfigure rejected oldBase:%u oldMask:%u requestedBase:%u requestedMask:%u valid:%d", oldBase,
                 oldMask, base, mask, valid ? 1 : 0);
        cJSON_AddStringToObject(o.get(), "cmd", "bacnetConfigureRes");
        cJSON_AddBoolToObject(o.get(), "ack", ok);
        cJSON_AddStringToObject(o.get(), "gwSn", serial().c_str());
        if (msgIdJson) cJSON_AddStringToObject(o.get(), "msgId", msgid);
    } else if (code == E_CMD_GET_BACNET_CONFIGURE) {
        cJSON_AddStringToObject(o.get(), "cmd", "getBacnetConfigureRes");
        cJSON* data = cJSON_AddObjectToObject(o.get(), "data");
        cJSON_AddNumberToObject(data, "bacnetBaseAddr", oldBase);
        // The array passes to data, which the reply owns, so it is freed along with the reply.
        cJSON_AddItemToObject(data, "bacnetDataBack", mask_array(oldMask));
        cJSON_AddStringToObject(o.get(), "gwSn", serial().c_str());
        if (msgIdJson) cJSON_AddStringToObject(o.get(), "msgId", msgid);
    } else {
        cJSON_AddStringToObject(o.get(), "cmd", "getBacnetBaseAddrRes");
        if (msgIdJson) cJSON_AddStringToObject(o.get(), "msgId", msgid);
        cJSON_AddStringToObject(o.get(), "gwSn", serial().c_str());
        cJSON_AddNumberToObject(o.get(), "bacnetBaseAddr", oldBase);
    }
    send_reply(client, o.get(), type);
}
