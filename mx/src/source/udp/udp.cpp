// The single-bus program's side of the UDP services (see udp.h).
#include "udp/udp.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/login.h"
#include "app/mqtt_gateway_cmd.h"
#include "common/timer.h"
#include "platform/command.h"
#include "board/board.h"
#include "board/channel.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "encrypt/encrypt.h"
#include "mqttClient/mqtt_client.h"
#include "device/device_search.h"
#include "mqttServer/mqtt_server.h"
#include "dali/frame_ring.h"
#include "device/device_config.h"
#include "device/device_report.h"
#include "panel/panel.h"
#include "platform/number.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

// The factory keys come from the build (ORV_MODULE_KEY, ORV_UDP_KEY_A, ...).
static_assert(sizeof(ORV_MODULE_KEY) == 17 && sizeof(ORV_UDP_KEY_A) == 17 && sizeof(ORV_UDP_IV_A) == 17 &&
                  sizeof(ORV_UDP_KEY_B) == 17 && sizeof(ORV_UDP_IV_B) == 17,
              "factory keys and IVs are 16 characters");

std::atomic<uint8_t> udp_thread_flag{1};

namespace {

constexpr const char* kKeyFile = "/udpKeys.json";
constexpr int kUnicastPort = 8586;
constexpr size_t kDatagramSize = 16384;

template <size_t N>
std::string field_text(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

void gateway_view(udp_gateway_view_t* v) {
    const auto& b = board_common_infor;
    v->ip = field_text(b.ipAddr);
    v->sn = field_text(b.boardSn);
    v->name = field_text(b.gwName);
    v->gatewayType = field_text(b.gatewayType);
    v->projUuid = field_text(b.projUuid);
    v->ipMode = field_text(b.dhcpType);
    v->devType = "FFFF";
    uint16_t channels[RF_CHANNEL_MAX];
    int n = get_board_channel_all(channels);
    for (int i = 0; i < n && i < static_cast<int>(RF_CHANNEL_MAX); ++i)
        v->channels.push_back(static_cast<char>(channels[i] & 0xFF));
    v->tls = false;  // this program has no TLS broker
}

bool encryption_on() { return function_infor.enable_udp_encrpyt.load() != 0; }
bool mcu_update_running() { return gDaliCmdFlagObj.upgradeMcuFlag.load() != 0; }

// A login issued by discovery is stored as new (sTime 0): the expiry counts from its first use.
int store_login(const char* username, const char* passwd, const char* privateKey, bool ha) {
    mqtt_user_passwd_t l{};
    safe_str_copy(l.username, sizeof l.username, username);
    safe_str_copy(l.passwd, sizeof l.passwd, passwd);
    safe_str_copy(l.privatePwd, sizeof l.privatePwd, privateKey ? privateKey : "");
    l.mqttFd = 0;
    int r = ha ? insert_ha_username_pwd_db(&l) : insert_username_pwd_db(&l);
    OPENSSL_cleanse(l.passwd, sizeof l.passwd);
    return r == 0 ? 0 : -1;
}

void cloud_settings(const char* username, const char* passwd, const char* addr) {
    auto& c = mqtt_client_public;
    if (username) safe_str_copy(c.username, sizeof c.username, username);
    if (passwd) safe_str_copy(c.passwd, sizeof c.passwd, passwd);
    if (addr) {
        safe_str_copy(c.serverAddr, sizeof c.serverAddr, addr);
        c.flag = 1;
    }
}

void log_line(const char* line) { LOG_DEBUG("%s", line); }

udp_keys_t factory_keys() {
    udp_keys_t k{};
    memcpy(k.keyA, ORV_UDP_KEY_A, 16);
    memcpy(k.ivA, ORV_UDP_IV_A, 16);
    memcpy(k.keyB, ORV_UDP_KEY_B, 16);
    memcpy(k.ivB, ORV_UDP_IV_B, 16);
    memcpy(k.moduleKey, ORV_MODULE_KEY, 16);
    return k;
}

const char* json_string(const cJSON* o, const char* name) {
    const cJSON* it = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr;
}

bool is_own(const char* sn) { return sn && strncmp(sn, board_common_infor.boardSn, 16) == 0; }

int number_or(const cJSON* o, const char* name, int fallback) {
    long long v = 0;
    return json_int_in(cJSON_GetObjectItem(o, name), 0, 0xFFFF, &v) ? static_cast<int>(v) : fallback;
}

// "readDev": another gateway asks for the state of one of this gateway's devices.
void read_dev(const cJSON* r) {
    const cJSON* data = cJSON_GetObjectItem(r, "data");
    if (mqttSearchBusFlag.load() || !cJSON_IsObject(data)) return;
    const uint16_t type = static_cast<uint16_t>(number_or(data, "devType", 0));
    const uint16_t address = static_cast<uint16_t>(number_or(data, "address", 0));
    const uint16_t channel = static_cast<uint16_t>(number_or(data, "channel", 0));
    const int status = type == 0x0202 ? get_sensor_status(type, channel, address, board_common_infor.boardSn) : 0;
    device_infor_class d{};
    d.mDevType = type;
    d.channel = channel;
    d.mDevAddr = address;
    const device_iot_data_class st = get_device_data_status(d);
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return;
    if (const char* from = json_string(r, "FromSn")) cJSON_AddStringToObject(root.get(), "gwSn", from);
    cJSON_AddStringToObject(root.get(), "cmd", "readDevRes");
    cJSON* out = cJSON_AddObjectToObject(root.get(), "data");
    cJSON_AddNumberToObject(out, "devType", type);
    cJSON_AddNumberToObject(out, "channel", channel);
    cJSON_AddNumberToObject(out, "address", address);
    cJSON* prop = cJSON_AddArrayToObject(out, "property");
    const int values[3][2] = {{20, status}, {22, st.bright_value}, {23, st.cct_value}};
    for (const auto& v : values) {
        cJSON* e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "dpid", v[0]);
        cJSON_AddNumberToObject(e, "value", v[1]);
        cJSON_AddItemToArray(prop, e);
    }
    // The answerer's own serial number, so that the asker can tell whose answer it is.
    cJSON_AddStringToObject(root.get(), "FromSn", board_common_infor.boardSn);
    if (char* text = cJSON_Print(root.get())) {
        send_frame_mulicast(reinterpret_cast<const uint8_t*>(text), static_cast<int>(strlen(text)), 1900,
                            ENCRYPT_TYPE);
        cJSON_free(text);
    }
}

// "readDevRes": the answer to a question this gateway asked.
void read_dev_res(const cJSON* r) {
    const cJSON* data = cJSON_GetObjectItem(r, "data");
    if (!cJSON_IsObject(data)) return;
    const uint16_t type = static_cast<uint16_t>(number_or(data, "devType", 0));
    const uint16_t address = static_cast<uint16_t>(number_or(data, "address", 0));
    const uint16_t channel = static_cast<uint16_t>(number_or(data, "channel", 0));
    const cJSON* prop = cJSON_GetObjectItem(data, "property");
    if (!cJSON_IsArray(prop)) return;
    LOG_DEBUG("[%d] arrysize:%d", __LINE__, cJSON_GetArraySize(prop));
    device_iot_data_class v{};
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, prop) {
        long long value = 0;
        if (!cJSON_IsObject(e) || !json_int_in(cJSON_GetObjectItem(e, "value"), 0, 0xFFFF, &value)) continue;
        switch (number_or(e, "dpid", 0)) {
            case 22: v.bright_value = static_cast<uint16_t>(value); break;
            case 20: v.status = static_cast<uint8_t>(value); break;
            case 23: v.cct_value = static_cast<uint16_t>(value); break;
            default: break;
        }
    }
    device_udp_status_answer(json_string(r, "FromSn"), type, channel, address, v);
    LOG_DEBUG("++++++++udp res devType:%d,channel:%d,addr:%d,bright_value:%d\n", type, channel, address,
              v.bright_value);
}

// A sensor event of another gateway onto the sensor ring, marked as coming from that gateway.
void peer_sensor_record(const cJSON* item, const char* gwSn) {
    const cJSON* dt = cJSON_GetObjectItem(item, "devType");
    const cJSON* prop = cJSON_GetObjectItem(item, "property");
    if (!cJSON_IsString(dt) || !dt->valuestring || strlen(dt->valuestring) < 4 || !cJSON_IsObject(prop)) return;
    for (int i = 0; i < 4; ++i)
        if (hex_value(dt->valuestring[i]) < 0) return;
    const uint16_t type = static_cast<uint16_t>(hexStrToInt(dt->valuestring, 4));
    const uint16_t channel = static_cast<uint16_t>(number_or(item, "channel", 0));
    const uint16_t address = static_cast<uint16_t>(number_or(item, "address", 0));
    long long dpid = 0;
    json_int_in(cJSON_GetObjectItem(prop, "dpid"), 0, 255, &dpid);
    const uint16_t value = static_cast<uint16_t>(number_or(prop, "value", 0));
    LOG_DEBUG("udp sensor sn:%s, type:%04X, address:%d,dpid:%d illum value:%d", gwSn, type, address,
              static_cast<int>(dpid), value);
    const size_t n = strnlen(gwSn, 16);
    uint8_t f[26] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                     static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel),
                     static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                     static_cast<uint8_t>(dpid), static_cast<uint8_t>(value >> 8),
                     static_cast<uint8_t>(value), 1};
    memcpy(f + 10, gwSn, n);
    sensorFrameWrite(f, static_cast<uint16_t>(10 + n));
}

// Gateway-to-gateway messages: status questions and answers; another gateway's reset clears its
// copies here; its relayed sensor and panel events act on this gateway's targets (not while a
// search, the start-up or an MCU update runs). Frames naming this gateway as their sender are
// its own and are not acted on again.
void group_frame(const cJSON* r) {
    const char* cmd = json_string(r, "cmd");
    const char* sn = json_string(r, "gwSn");
    if (cmd && strcmp(cmd, "readDev") == 0) {
        if (is_own(sn) && !is_own(json_string(r, "FromSn"))) read_dev(r);
        return;
    }
    if (cmd && strcmp(cmd, "readDevRes") == 0) {
        if (is_own(sn) && !is_own(json_string(r, "FromSn"))) read_dev_res(r);
        return;
    }
    if (!sn || is_own(sn)) return;
    char gwSn[17];
    safe_str_copy(gwSn, sizeof gwSn, sn);
    if (cmd && strcmp(cmd, "resetGateway") == 0) {
        clear_panel_db_byGwsn(gwSn);
        clear_sensor_db_byGwsn(gwSn);
        delete_panel_data_byGwsn(gwSn);
        delete_sensor_data_byGwsn(gwSn);
        return;
    }
    if (mqttSearchBusFlag.load() || entry_system_flag.load() != 1 || mcu_update_running()) return;
    LOG_DEBUG("udp gwsn :%s,boardSn:%s", gwSn, board_common_infor.boardSn);
    const cJSON* data = cJSON_GetObjectItem(r, "data");
    const cJSON* e = nullptr;
    if (!cJSON_IsArray(data)) return;
    cJSON_ArrayForEach(e, data) {
        if (!cJSON_IsObject(e)) continue;
        const cJSON* dt = cJSON_GetObjectItem(e, "devType");
        const bool panel = cJSON_IsString(dt) && dt->valuestring && strlen(dt->valuestring) >= 4 &&
                           is_panel_type(static_cast<uint16_t>(hexStrToInt(dt->valuestring, 4)));
        if (panel)
            panel_udp_event(e, gwSn);
        else
            peer_sensor_record(e, gwSn);
    }
}

// ---- management commands ----

void send_reply(cJSON* root) {
    char* text = cJSON_Print(root);
    if (!text) return;
    send_frame_mulicast(reinterpret_cast<const uint8_t*>(text), static_cast<int>(strlen(text)), udp_settings().sendPort,
                        NOENCRYPT_TYPE);
    cJSON_free(text);
}

void add_gw_to_project(const cJSON* r) {
    auto& b = board_common_infor;
    cjson_ptr reply(cJSON_CreateObject());
    if (!reply) return;
    cJSON_AddStringToObject(reply.get(), "cmd", "addGwToProjectRes");
    cJSON_AddStringToObject(reply.get(), "gwSn", b.boardSn);
    if (const char* uuid = json_string(r, "projUuid")) {
        safe_str_copy(b.projUuid, sizeof b.projUuid, uuid);
        LOG_DEBUG("projUuid:%s", b.projUuid);
        delete_project_infor(1);
        add_project_infor(1, b.projUuid, "");
    }
    if (const char* type = json_string(r, "gatayType")) {
        safe_str_copy(b.gatewayType, sizeof b.gatewayType, type);
        delete_project_infor(3);
        add_project_infor(3, b.gatewayType, "");
    }
    if (const char* floor = json_string(r, "floorId")) {
        safe_str_copy(b.floorId, sizeof b.floorId, floor);
        if (const char* name = json_string(r, "floorName")) safe_str_copy(b.floorName, sizeof b.floorName, name);
        delete_project_infor(2);
        add_project_infor(2, b.floorId, b.floorName);
    }
    cJSON_AddBoolToObject(reply.get(), "ack", 1);
    send_reply(reply.get());
}

void plain_command(const char* cmd, const cJSON* r) {
    if (!is_own(json_string(r, "gwSn"))) return;  // "udpOtaSend" is the four-channel program's
    if (strcmp(cmd, "addGwToProject") == 0) {
        add_gw_to_project(r);
    } else if (strcmp(cmd, "identifyDev") == 0) {
        identifyGwLedFlag.store(1);
    } else if (strcmp(cmd, "restartGw") == 0) {
        FLOG(HISTORY_TYPE_SYSTEM, "system restart.....");
        plat_run({"reboot"});
    }
}

// "setGwIpInfor" (the only encrypted management word of this program), from an app whose
// private key belongs to a login issued by discovery.
void management(const char* word, const cJSON* r, const char* privateKey) {
    if (strcmp(word, "setGwIpInfor") != 0) return;
    mqtt_user_passwd_t l{};
    safe_str_copy(l.privatePwd, sizeof l.privatePwd, privateKey);
    if (!privateKey[0] || find_username_passwd(&l, 0) != 0) {
        LOG_DEBUG("[%s]----find no private pwd", "udp_mulicast_handl");
        return;
    }
    const char* mode = json_string(r, "mode");
    if (!is_own(json_string(r, "gwSn")) || !mode) return;
    cjson_ptr reply(cJSON_CreateObject());
    if (!reply) return;
    cJSON_AddStringToObject(reply.get(), "cmd", "setGwIpInforRes");
    if (const char* msgId = json_string(r, "msgId")) cJSON_AddStringToObject(reply.get(), "msgId", msgId);
    cJSON_AddStringToObject(reply.get(), "gwPid", board_common_infor.boardSn);
    bool ack = false;
    if (strcmp(mode, "static") == 0) {
        ack = gateway_set_static_address(r);
        cJSON_AddBoolToObject(reply.get(), "ack", ack);
    } else if (strcmp(mode, "dhcp") == 0) {
        ack = gateway_set_dhcp_address();
        cJSON_AddBoolToObject(reply.get(), "ack", ack);
    }
    send_reply(reply.get());
    if (ack) plat_run({"reboot"});
}

// The listener's socket; the thread closes it when udp_thread_flag is cleared.
int unicast_sock = -1;

}  // namespace

udp_program_t mx_udp_program() {
    udp_program_t p{};
    p.settings_path = "/multicastInfor.json";
    p.datagram_size = kDatagramSize;
    p.keys = udp_load_keys(kKeyFile, factory_keys(), log_line);
    p.gateway_view = gateway_view;
    p.discover_rule = udp_discover_rule_single_bus;
    p.ha_discover_rule = udp_ha_discover_rule_single_bus;
    p.ha_other_words_as_apps = true;
    p.keep_ip_mode = true;
    p.log_sends = true;
    p.encryption_on = encryption_on;
    p.mcu_update_running = mcu_update_running;
    p.store_login = store_login;
    p.cloud_settings = cloud_settings;
    p.group_frame = group_frame;
    p.plain_command = plain_command;
    p.management = management;
    p.log = log_line;
    return p;
}

void udp_program_init() {
    udp_program_t p = mx_udp_program();
    // The group frames use the same module key as the announcement.
    aes_set_module_key(reinterpret_cast<const char*>(p.keys.moduleKey), 16);
    udp_protocol_configure(p);
}

void* udp_thread_handle(void*) {
    std::vector<char> buf(kDatagramSize + 1);
    while (udp_thread_flag.load()) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(unicast_sock, &rd);
        timeval tv{1, 0};
        if (select(unicast_sock + 1, &rd, nullptr, nullptr, &tv) <= 0 || !FD_ISSET(unicast_sock, &rd)) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(unicast_sock, buf.data(), kDatagramSize, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 2) continue;
        buf[static_cast<size_t>(n)] = 0;
        char sender[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        LOG_DEBUG("sockaddr_client :%s\n", sender);
        if (strcmp(sender, board_common_infor.ipAddr) == 0 || strcmp(sender, "0.0.0.0") == 0) continue;
        // Nothing is asked of this listener yet: the text is read and let go.
        cjson_ptr request(cJSON_ParseWithLength(buf.data(), static_cast<size_t>(n)));
    }
    close(unicast_sock);
    unicast_sock = -1;
    printf("pthread udp_thread_handle terminating\n");
    return nullptr;
}

void netip_udp_init() {
    if (unicast_sock >= 0) return;
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        perror("socket");
        return;
    }
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(kUnicastPort);
    if (bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        perror("bind");
        close(sock);
        return;
    }
    unicast_sock = sock;
    try {
        std::thread([] { udp_thread_handle(nullptr); }).detach();
    } catch (...) {
        printf("Create pthread udp_client_handl Error\n");
        close(sock);
        unicast_sock = -1;
        return;
    }
    printf("Create pthread udp_client_handl Success!\n");
}

void send_gateway_infor_to_client(int client, const mqtt_user_passwd_t& login) {
    char* text = udp_discover_reply_with_login(login.username, login.passwd, false, false);
    if (!text) return;
    mqtt_publish_with_qos(client, "/client/reciver/", text, static_cast<int>(strlen(text)), 0, 0);
    cJSON_free(text);
}
