// System and maintenance commands of the single-bus program (see mqtt_system_cmd.h).
#include "app/mqtt_system_cmd.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/mqtt_handle.h"
#include "app/mqtt_search_cmd.h"
#include "board/board.h"
#include "board/channel.h"
#include "board/key_led.h"
#include "board/network.h"
#include "common/log.h"
#include "common/timer.h"
#include "device/device.h"
#include "device/device_report.h"
#include "device/device_search.h"
#include "energy/energy.h"
#include "group/group.h"
#include "http/http_server.h"
#include "platform/db.h"
#include "platform/owners.h"
#include "platform/paths.h"
#include "platform/test_knobs.h"
#include "platform/text.h"
#include "scene/sceneDb.h"
#include "tcp/http_server.h"
#include "ota/ota_core.h"

namespace {

// Turns one named request into a maintenance action on the gateway and answers with JSON on the
// client descriptor the request came from. The handler at the end compares the name and passes the
// request to one helper; it reports only that the name was known, so success or failure shows in
// the reply alone. Replies are cJSON trees owned by cjson_ptr, printed to text that is freed after
// sending. Serial number, address and project identity come from the shared board_common_infor,
// which project binding changes only after its row was stored. Log and database files are not sent
// here: the client gets an HTTP URL with a newly issued token.
constexpr int kHttpPort = 8080;

// Gives -1 when the tree cannot be printed, otherwise the result of sendMQTTdata. The tree stays
// with the caller; only the printed text is freed here.
int send_obj(int fd, cJSON* o) {
    char* text = cJSON_Print(o);
    if (!text) return -1;
    const int r = sendMQTTdata(fd, text, static_cast<int>(std::strlen(text)));
    cJSON_free(text);
    return r;
}

// {"cmd", "msgId" (when the request has one), "gwSn", "ack": true}.
void ack_reply(int fd, const char* cmd, const cJSON* msgIdItem, const char* msgid, bool ok = true) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", cmd);
    // The item decides whether the id is echoed, so msgid is read only when the request really
    // carried one.
    if (msgIdItem) cJSON_AddStringToObject(o.get(), "msgId", msgid);
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    cJSON_AddBoolToObject(o.get(), "ack", ok);
    send_obj(fd, o.get());
}

int number(const cJSON* obj, const char* key) { return mqtt_json_number_value(cJSON_GetObjectItem(obj, key), 0); }

// A missing devType, or one sent as a number instead of text, gives type 0 and does not reject the
// request.
uint16_t hex_type(const cJSON* obj) {
    const cJSON* t = cJSON_GetObjectItem(obj, "devType");
    return cJSON_IsString(t) && t->valuestring ? static_cast<uint16_t>(hexStrToInt(t->valuestring, 4)) : 0;
}

// One second and 100 ms on a board; tests shorten the main-loop pass and with it these waits.
void wait_ticks(long hundred_ms) { usleep(static_cast<useconds_t>(hundred_ms * 10 * plat_loop_sleep_us())); }

// The project rows are stored first; the gateway takes them only once they are on disk.
void add_gw_to_project(int fd, cJSON* root, const char* msgid, const char* gwSn) {
    auto& b = board_common_infor;
    bool ok = true;
    const cJSON* p = cJSON_GetObjectItem(root, "projUuid");
    if (cJSON_IsString(p) && p->valuestring) {
        // Sized like the board field, so the stored row and the value kept in memory are cut at
        // the same length.
        char uuid[sizeof b.projUuid];
        safe_str_copy(uuid, sizeof uuid, p->valuestring);
        LOG_INFO("projUuid:%s", uuid);
        // Row 1 takes the project id and row 3 further down the gateway type; a result of 0 means
        // stored.
        ok = add_project_infor(1, uuid, "") == 0;
        if (ok) safe_str_copy(b.projUuid, sizeof b.projUuid, uuid);
    }
    const cJSON* t = cJSON_GetObjectItem(root, "gatayType");
    // Skipped when storing the project id failed, so the type is not changed by a request that is
    // answered with ack false for its id. An absent field is no failure: a request with neither
    // field gets ack true.
    if (ok && cJSON_IsString(t) && t->valuestring) {
        char kind[sizeof b.gatewayType];
        safe_str_copy(kind, sizeof kind, t->valuestring);
        ok = add_project_infor(3, kind, "") == 0;
        if (ok) safe_str_copy(b.gatewayType, sizeof b.gatewayType, kind);
    }
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", "addGwToProjectRes");
    cJSON_AddStringToObject(o.get(), "gwSn", gwSn ? gwSn : "");
    cJSON_AddStringToObject(o.get(), "msgId", msgid ? msgid : "");
    cJSON_AddBoolToObject(o.get(), "ack", ok);
    char* text = cJSON_Print(o.get());
    if (!text) return;
    std::printf("mqtt send data:%s\n", text);
    sendMQTTdata(fd, text, static_cast<int>(std::strlen(text)));
    cJSON_free(text);
}

// The listed channels as one stored change; false when its rows could not be written.
bool rf_channels(cJSON* root, bool add) {
    const cJSON* data = cJSON_GetObjectItem(root, "data");
    // Without an array nothing is changed, and the request still counts as done and is
    // acknowledged with true.
    if (!cJSON_IsArray(data)) return true;
    std::vector<uint16_t> channels;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data) {
        if (!cJSON_IsNumber(e)) continue;
        const int v = mqtt_json_number_value(e, -1);
        // A value that is no channel number would wrap onto another channel.
        if (v < 0 || v > 0xFFFF) continue;
        if (!add) LOG_INFO("channel:%d", v);
        // The range test above makes this cast exact; without it 65537 would end up as channel 1.
        channels.push_back(static_cast<uint16_t>(v));
    }
    // Also called with an empty list, when the array held no usable number.
    const bool ok = rf_channel_change(channels, add);
    if (add) show_rf_channle();
    return ok;
}

void get_rf_channel(int fd, const cJSON* msgIdItem, const char* msgid) {
    // The returned text belongs to this function and is released with free, unlike the texts
    // printed by cJSON_Print here. Null means there is nothing to send, and the request then stays
    // without a reply.
    char* text = get_rf_channle(fd, msgIdItem ? msgid : nullptr);
    if (!text) return;
    sendMQTTdata(fd, text, static_cast<int>(std::strlen(text)));
    free(text);
}

void identify_dev(int fd, cJSON* root, const cJSON* msgIdItem, const char* msgid) {
    // While a bus search is running the client gets the search data instead, and no device is
    // identified.
    if (mqttSearchBusFlag.load() == 1) {
        sendSearchBusData(fd, msgid);
        return;
    }
    const cJSON* sn = cJSON_GetObjectItem(root, "gwSn");
    const cJSON* data = cJSON_GetObjectItem(root, "data");
    // A request for another gateway's serial number, or one without a data object, is dropped
    // without a reply.
    if (!cJSON_IsString(sn) || !sn->valuestring || std::strcmp(sn->valuestring, board_common_infor.boardSn) != 0 ||
        !cJSON_IsObject(data))
        return;
    device_infor_class d{};
    d.mDevType = hex_type(data);
    d.channel = static_cast<uint16_t>(number(data, "channel"));
    // Kept as an int for the comparison below, because mDevAddr holds only the low 16 bits.
    const int address = number(data, "address");
    d.mDevAddr = static_cast<uint16_t>(address);
    // Type FFFF stands for the gateway itself, and then only the flag is raised here. With address
    // 255 the same type goes to identifyDevice like any device.
    if (d.mDevType == 0xFFFF && address != 0xFF) {
        identifyGwLedFlag.store(1);
    } else {
        identifyDevice(d);
    }
    ack_reply(fd, "identifyDevRes", msgIdItem, msgid);
}

void restart_gateway(int fd, const char* msgid) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", "restartGatewayRes");
    cJSON_AddStringToObject(o.get(), "msgId", msgid ? msgid : "");
    cJSON_AddBoolToObject(o.get(), "ack", true);
    // Sent before the reboot call, since no reply could leave the gateway after it.
    send_obj(fd, o.get());
    reboot_device();
}

// Works in a fixed order: announce the reset, delete the stored files, clear and search the bus if
// asked, wait until reset_gateway_loop reports the end, reply, and end the process. The caller's
// thread is blocked for all of it, which can take minutes when deviceReset is true.
void reset_gateway(int fd, cJSON* root, const char* msgid) {
    makeFrameGwResetUdp();
    process_exit_flag.store(0);
    LOG_INFO("sw reset gateway start...");
    remove_db_files("/");
    remove_db_files("/mnt");
    unlink(plat_path("/gwProjUuid.json").c_str());
    // The energy database may sit on the storage card, outside both directories.
    if (energyDbPath[0] == '/') unlink(plat_path(energyDbPath).c_str());
    if (cJSON_IsTrue(cJSON_GetObjectItem(root, "deviceReset"))) {
        clear_device_all_cache(3);
        // The search request is filled in completely before the flag is raised, because a thread
        // that sees the flag at 1 must find all of its fields set.
        bus_cmd_t.searchType = SEARCH_ALL;
        bus_cmd_t.flag = DEVICE_BUS;
        bus_cmd_t.searchFlag = SEARCH_FLULL;
        bus_cmd_t.ClientFd = fd;
        mqttSearchBusFlag.store(1);
        // Waits at most 359 rounds of ten ticks, about 359 seconds at 100 ms a tick. The reset
        // goes on after that even if the search has not ended.
        for (int s = 0; s < 359 && mqttSearchBusFlag.load() != 0; ++s) wait_ticks(10);
    }
    while (!reset_gateway_loop()) wait_ticks(1);
    cjson_ptr o(cJSON_CreateObject());
    // A tree that could not be created must not end the function here: the files are already
    // deleted, so the process still has to be ended below.
    if (o) {
        cJSON_AddStringToObject(o.get(), "cmd", "resetGatewayRes");
        cJSON_AddStringToObject(o.get(), "msgId", msgid ? msgid : "");
        cJSON_AddBoolToObject(o.get(), "ack", true);
        send_obj(fd, o.get());
    }
    LOG_INFO("sw reset gateway end...\n");
    // Gives the reply a second to leave before the process ends.
    wait_ticks(10);
    // The other threads still hold the databases: end without running destructors under them.
    ota_end_process(0);
}

// Has two ways to answer. If the device has matching entries, the removals are issued and the
// request is stored with its client and msgId, with no reply from here; otherwise the request
// reaches the ack false reply at the end.
void clear_group_and_scene(int fd, cJSON* root, const char* msgid) {
    if (mqttSearchBusFlag.load() == 1) {
        sendSearchBusData(fd, msgid);
        return;
    }
    const cJSON* data = cJSON_GetObjectItem(root, "data");
    if (!cJSON_IsObject(data)) return;
    device_infor_class d{};
    d.channel = static_cast<uint16_t>(number(data, "channel"));
    const int address = number(data, "address");
    d.mDevAddr = static_cast<uint16_t>(address);
    d.mDevType = hex_type(data);
    LOG_INFO("devType:%04X,channel:%d,addr:%d", d.mDevType, d.channel, address);
    const cJSON* ct = cJSON_GetObjectItem(data, "clearType");
    // A missing clearType ends the request without a reply, while an unknown text goes on to the
    // ack false reply.
    if (!cJSON_IsString(ct) || !ct->valuestring) return;
    LOG_INFO("clearType:%s", ct->valuestring);
    const bool group = std::strcmp(ct->valuestring, "group") == 0;
    const bool scene = std::strcmp(ct->valuestring, "scene") == 0;
    // A short address is 0..63; any other value would address other gear.
    const bool addressable = address >= 0 && address <= 63;
    int found = 0;
    // 1 selects groups and 2 scenes. A bad address or an unknown clearType leaves found at 0, so
    // no frame is issued.
    if (addressable && (group || scene)) found = clear_device_group_scene(d, group ? 1 : 2);
    if (found == 1) {
        // DALI gear knows 16 groups and 16 scenes, and the removal is issued for each number
        // instead of only for those in use.
        for (uint8_t i = 0; i < 16; ++i) {
            // The group call takes the DALI command form of the short address, 2 * address + 1, so
            // address 5 becomes 11. The scene call takes the plain address.
            if (group) delete_group_frame(i, 3, static_cast<uint8_t>(2 * address + 1));
            else delete_gear_scene(i, static_cast<uint8_t>(address), 3);
        }
        mqtt_cmd_status_store(mqttCmdGetdevParamer, fd, msgid, d.channel, 0);
        return;
    }
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    // Room for the four hex digits of a 16-bit type and the terminator.
    char type[8];
    std::snprintf(type, sizeof type, "%04X", d.mDevType);
    cJSON_AddStringToObject(o.get(), "cmd", "clearDaliGroupAndSceneRes");
    cJSON_AddStringToObject(o.get(), "msgId", msgid ? msgid : "");
    cJSON_AddNumberToObject(o.get(), "channel", d.channel);
    cJSON_AddStringToObject(o.get(), "devType", type);
    cJSON_AddNumberToObject(o.get(), "address", address);
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    cJSON_AddBoolToObject(o.get(), "ack", false);
    char* text = cJSON_Print(o.get());
    if (!text) return;
    LOG_INFO("out:%s", text);
    sendMQTTdata(fd, text, static_cast<int>(std::strlen(text)));
    cJSON_free(text);
}

void db_url_reply(int fd, const char* cmd, const cJSON* msgIdItem, const char* msgid, bool upload) {
    char url[1024];
    const char* why = nullptr;
    const bool ok = upload ? mqtt_make_gateway_db_upload_url(url, sizeof url, &why)
                           : mqtt_make_gateway_db_download_url(url, sizeof url, &why);
    // Can be printed after a failure too, because both URL makers leave an empty string in the
    // buffer then.
    std::printf("[%s]------%s\n", cmd, url);
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    // The reply name is the command plus "Res", for example "exportGatewayDataRes".
    const std::string res = std::string(cmd) + "Res";
    cJSON_AddStringToObject(o.get(), "cmd", res.c_str());
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    if (ok) cJSON_AddStringToObject(o.get(), "url", url);
    if (msgIdItem) cJSON_AddStringToObject(o.get(), "msgId", msgid);
    cJSON_AddBoolToObject(o.get(), "ack", ok);
    if (!ok) cJSON_AddStringToObject(o.get(), "error", why);
    send_obj(fd, o.get());
}

// Host part of the database URLs. They are built even without an address, with the word "unknown"
// as host, while the log URL is refused in that case.
const char* address_text() { return board_common_infor.ipAddr[0] ? board_common_infor.ipAddr : "unknown"; }

}  // namespace

void mqtt_url_encode_path_segment(const char* text, char* out, size_t size) {
    http_url_encode_path_segment(text, out, size);
}

bool mqtt_make_gateway_db_download_url(char* buf, size_t size, const char** why) {
    const std::string token = http_issue_token(HTTP_TOKEN_DATABASE, why);
    if (token.empty()) {
        // With size 0 there is no room even for the terminator, so the buffer is left alone.
        if (size) buf[0] = 0;
        return false;
    }
    // The name is escaped before it enters the path: a "?" in it would otherwise start the query
    // and cut the path short.
    char enc[512];
    mqtt_url_encode_path_segment(http_db_archive_name().c_str(), enc, sizeof enc);
    std::snprintf(buf, size, "http://%s:%d/GatewayDb/download/%s?token=%s", address_text(), kHttpPort, enc,
                  token.c_str());
    return true;
}

bool mqtt_make_gateway_db_upload_url(char* buf, size_t size, const char** why) {
    const std::string token = http_issue_token(HTTP_TOKEN_UPLOAD, why);
    if (token.empty()) {
        if (size) buf[0] = 0;
        return false;
    }
    std::snprintf(buf, size, "http://%s:%d/GatewayDb/upload/?token=%s", address_text(), kHttpPort, token.c_str());
    return true;
}

void mqtt_reply_gateway_log_url(int fd, const char* gwSn, const cJSON* msgIdItem, const char* replyName) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    const char* ip = board_common_infor.ipAddr;
    cJSON_AddStringToObject(o.get(), "cmd", replyName);
    cJSON_AddStringToObject(o.get(), "gwSn", gwSn ? gwSn : "");
    const bool text_id = cJSON_IsString(msgIdItem) && msgIdItem->valuestring;
    // The all-zero and the broadcast address are well-formed, but no client could open a URL with
    // them.
    const bool have_ip =
        is_valid_ipv4_string(ip) && std::strcmp(ip, "0.0.0.0") != 0 && std::strcmp(ip, "255.255.255.255") != 0;
    // Reason given when no token is even requested; the token call gets the pointer and can
    // replace it with its own.
    const char* why = "gateway ip is invalid";
    const std::string token = have_ip ? http_issue_token(HTTP_TOKEN_LOG, &why) : "";
    // The two replies differ in shape: success carries a url and no ack, and a msgId only if the
    // request had a text one. Failure carries ack false, the reason, and a msgId that is empty
    // when there was none.
    if (!token.empty()) {
        if (text_id) cJSON_AddStringToObject(o.get(), "msgId", msgIdItem->valuestring);
        char enc[256];
        mqtt_url_encode_path_segment(http_log_archive_name().c_str(), enc, sizeof enc);
        char url[512];
        std::snprintf(url, sizeof url, "http://%s:%d/log/%s?token=%s", ip, kHttpPort, enc, token.c_str());
        cJSON_AddStringToObject(o.get(), "url", url);
    } else {
        cJSON_AddStringToObject(o.get(), "msgId", text_id ? msgIdItem->valuestring : "");
        cJSON_AddBoolToObject(o.get(), "ack", false);
        cJSON_AddStringToObject(o.get(), "error", why);
    }
    send_obj(fd, o.get());
}

uint8_t mqtt_handle_system_cmd(int fd, cJSON* root, cJSON* msgIdItem, const char* msgid, const char* gwSn,
                               const char* cmd) {
    // A null cmd becomes the empty name, matches nothing and gives 0.
    const std::string c(cmd ? cmd : "");
    if (c == "addGwToProject") add_gw_to_project(fd, root, msgid, gwSn);
    else if (c == "setRfChannel" || c == "deleteRfChannel") {
        // Both commands share one path. rf_channels is evaluated as an argument, so it has
        // finished before the reply is built and its result becomes the ack.
        const bool add = c == "setRfChannel";
        // The list is stored: its rows are written first, the list changed after.
        ack_reply(fd, add ? "setRfChannelRes" : "deleteRfChannelRes", msgIdItem, msgid, rf_channels(root, add));
    } else if (c == "getRfChannel") get_rf_channel(fd, msgIdItem, msgid);
    else if (c == "identifyDev") identify_dev(fd, root, msgIdItem, msgid);
    else if (c == "restartGateway") restart_gateway(fd, msgid);
    else if (c == "resetGateway") reset_gateway(fd, root, msgid);
    else if (c == "clearDaliGroupAndScene") clear_group_and_scene(fd, root, msgid);
    else if (c == "downGatewayLog" || c == "downloadGatewayLog")
        mqtt_reply_gateway_log_url(fd, gwSn, msgIdItem, "downGatewayLogRes");
    else if (c == "exportGatewayData") db_url_reply(fd, "exportGatewayData", msgIdItem, msgid, false);
    else if (c == "importGatewayData") db_url_reply(fd, "importGatewayData", msgIdItem, msgid, true);
    else return 0;
    return 1;
}
