// The four-channel program's side of the UDP multicast protocol (see udp.h).
#include "udp/udp.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>

#include "board/board.h"
#include "board/channel.h"
#include "common/common.h"
#include "common/log.h"
#include "app/mqtt_handle.h"
#include "common/timer.h"
#include "dali/dali_cmd.h"
#include "device/device_report.h"
#include "device/device_search.h"
#include "encrypt/encrypt.h"
#include "mqttServer/mqtt_server.h"
#include "ota/ota.h"
#include "panel/panel.h"
#include "platform/command.h"
#include "platform/number.h"
#include "platform/owners.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

// The factory keys come from the build (ORV_MODULE_KEY, ORV_UDP_KEY_A, ...).

static_assert(sizeof(ORV_MODULE_KEY) == 17 && sizeof(ORV_UDP_KEY_A) == 17 && sizeof(ORV_UDP_IV_A) == 17 &&
                  sizeof(ORV_UDP_KEY_B) == 17 && sizeof(ORV_UDP_IV_B) == 17,
              "factory keys and IVs are 16 characters");

mqtt_client_public_t mqtt_client_public{};

namespace {

constexpr const char* kKeyFile = "/DALI/udpKeys.json";

template <size_t N>
std::string field_text(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

void gateway_view(udp_gateway_view_t* v) {
    v->ip = field_text(board_common_infor.ipAddr);
    v->sn = field_text(board_common_infor.boardSn);
    v->name = field_text(board_common_infor.gwName);
    v->gatewayType = field_text(board_common_infor.gatewayType);
    v->projUuid = field_text(board_common_infor.projUuid);
    v->ipMode = field_text(board_common_infor.dhcpType);
    if (board_common_infor.boardBusType == ONE_BUS)
        v->devType = "FFF1";
    else if (board_common_infor.boardBusType == FOUR_BUS)
        v->devType = "FFF4";
    uint16_t channels[256];
    int n = get_board_channel_all(channels);
    for (int i = 0; i < n && i < 256; ++i) v->channels.push_back(static_cast<char>(channels[i] & 0xFF));
    v->tls = function_infor.enable_mqtts_flag.load() != 0;
}

bool encryption_on() { return function_infor.enable_udp_encrpyt.load() != 0; }
bool mcu_update_running() { return gDaliCmdFlagObj.upgradeMcuFlag.load() != 0; }

int store_login(const char* username, const char* passwd, const char* privateKey, bool ha) {
    mqtt_user_passwd_t l{};
    snprintf(l.username, sizeof l.username, "%s", username);
    snprintf(l.passwd, sizeof l.passwd, "%s", passwd);
    snprintf(l.privatePwd, sizeof l.privatePwd, "%s", privateKey ? privateKey : "");
    l.mqttFd = 0;
    if (ha) return insert_ha_username_pwd_db(l);
    l.sTime = login_minute_now();
    return insert_username_pwd_db(l);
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


udp_keys_t load_keys() {
    udp_keys_t factory{};
    memcpy(factory.keyA, ORV_UDP_KEY_A, 16);
    memcpy(factory.ivA, ORV_UDP_IV_A, 16);
    memcpy(factory.keyB, ORV_UDP_KEY_B, 16);
    memcpy(factory.ivB, ORV_UDP_IV_B, 16);
    memcpy(factory.moduleKey, ORV_MODULE_KEY, 16);
    udp_keys_t k = udp_load_keys(kKeyFile, factory, log_line);
    // The group frames use the same module key as the announcement.
    aes_set_module_key(reinterpret_cast<const char*>(k.moduleKey), 16);
    return k;
}

// ---- gateway-to-gateway frames ----

std::string own_sn() { return field_text(board_common_infor.boardSn); }
bool is_own(const char* sn) { return sn && own_sn() == std::string(sn, strnlen(sn, 16)); }

const char* json_string(const cJSON* o, const char* name) {
    const cJSON* it = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr;
}

// "devType" as a number, or hexadecimal text: four digits of type, then two of instance.
// false for anything else (type 0).
bool read_dev_type(const cJSON* it, uint16_t* type, uint8_t* instance, bool* asText) {
    *type = 0;
    *instance = 0;
    *asText = false;
    long long v = 0;
    if (json_int_in(it, 0, 0xFFFF, &v)) {
        *type = static_cast<uint16_t>(v);
        return true;
    }
    if (!cJSON_IsString(it) || !it->valuestring) return false;
    const char* t = it->valuestring;
    const size_t n = strnlen(t, 8);
    if (n < 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if (hex_value(t[i]) < 0) return false;
    *type = static_cast<uint16_t>(hexStrToInt(t, 4));
    if (n >= 6 && hex_value(t[4]) >= 0 && hex_value(t[5]) >= 0) {
        *instance = static_cast<uint8_t>(hexStrToInt(t + 4, 2));
        *asText = true;
    }
    return true;
}

int number_or(const cJSON* o, const char* name, long long lo, long long hi, int fallback) {
    long long v = 0;
    return json_int_in(cJSON_GetObjectItem(o, name), lo, hi, &v) ? static_cast<int>(v) : fallback;
}

void send_group_frame(cJSON* root) {
    char* text = cJSON_Print(root);
    if (!text) return;
    send_frame_mulicast(reinterpret_cast<const uint8_t*>(text), static_cast<int>(strlen(text)), 1900, ENCRYPT_TYPE);
    cJSON_free(text);
}

// "readDev": another gateway asks for the state of one of this gateway's devices.
void read_dev(const cJSON* r) {
    const cJSON* data = cJSON_GetObjectItem(r, "data");
    if (mqttSearchBusFlag.load() || !cJSON_IsObject(data)) return;
    uint16_t type = 0;
    uint8_t instance = 0;
    bool asText = false;
    read_dev_type(cJSON_GetObjectItem(data, "devType"), &type, &instance, &asText);
    const uint16_t address = static_cast<uint16_t>(number_or(data, "address", 0, 0xFFFF, 0));
    const uint16_t channel = static_cast<uint16_t>(number_or(data, "channel", 0, 0xFFFF, 0));
    int status = 0;
    if (type == DEV_TYPE_ILLUMINANCE) {
        sensor_t id{};
        snprintf(id.gwSn, sizeof id.gwSn, "%s", own_sn().c_str());
        id.devType = type;
        id.channel = channel;
        id.address = address;
        id.instanceNo = instance;
        status = get_sensor_status(id);
    }
    device_infor_class d{};
    d.mDevType = type;
    d.channel = channel;
    d.mDevAddr = address;
    d.instanceNo = instance;
    const device_iot_data_class st = get_device_data_status_by_instance(d);
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return;
    if (const char* from = json_string(r, "FromSn")) cJSON_AddStringToObject(root.get(), "gwSn", from);
    cJSON_AddStringToObject(root.get(), "cmd", "readDevRes");
    cJSON* out = cJSON_AddObjectToObject(root.get(), "data");
    if (asText) {
        char t[8];
        snprintf(t, sizeof t, "%04X%02X", type, instance);
        cJSON_AddStringToObject(out, "devType", t);
    } else {
        cJSON_AddNumberToObject(out, "devType", type);
    }
    cJSON_AddNumberToObject(out, "channel", channel);
    cJSON_AddNumberToObject(out, "address", address);
    cJSON* prop = cJSON_AddArrayToObject(out, "property");
    const int values[3][2] = {{20, status}, {22, st.brightValue}, {23, st.cct_value}};
    for (const auto& v : values) {
        cJSON* e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "dpid", v[0]);
        cJSON_AddNumberToObject(e, "value", v[1]);
        cJSON_AddItemToArray(prop, e);
    }
    // The answerer's own serial number, so that the asker can tell whose answer it is.
    cJSON_AddStringToObject(root.get(), "FromSn", own_sn().c_str());
    send_group_frame(root.get());
}

// "readDevRes": the answer to a question this gateway asked.
void read_dev_res(const cJSON* r) {
    const cJSON* data = cJSON_GetObjectItem(r, "data");
    if (!cJSON_IsObject(data)) return;
    uint16_t type = 0;
    uint8_t instance = 0;
    bool asText = false;
    read_dev_type(cJSON_GetObjectItem(data, "devType"), &type, &instance, &asText);
    const uint16_t address = static_cast<uint16_t>(number_or(data, "address", 0, 0xFFFF, 0));
    const uint16_t channel = static_cast<uint16_t>(number_or(data, "channel", 0, 0xFFFF, 0));
    const cJSON* prop = cJSON_GetObjectItem(data, "property");
    if (!cJSON_IsArray(prop)) return;
    LOG_DEBUG("[%d] arrysize:%d", __LINE__, cJSON_GetArraySize(prop));
    device_iot_data_class v{};
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, prop) {
        long long value = 0;
        if (!cJSON_IsObject(e) || !json_int_in(cJSON_GetObjectItem(e, "value"), 0, 0xFFFF, &value)) continue;
        switch (number_or(e, "dpid", 0, 255, 0)) {
            case 22: v.brightValue = static_cast<uint16_t>(value); break;
            case 20: v.status = static_cast<uint8_t>(value); break;
            case 23: v.cct_value = static_cast<uint16_t>(value); break;
            default: break;
        }
    }
    device_udp_status_answer(json_string(r, "FromSn"), type, instance, channel, address, v);
    LOG_DEBUG("++++++++udp res devType:%d,channel:%d,addr:%d,brightValue:%d\n", type, channel, address,
              v.brightValue);
}

bool panel_mode_passed(int m) { return (m >= 1 && m <= 4) || (m >= 128 && m <= 130) || m == 133 || m == 255; }

// Device events of another gateway's sensors and panels ("devStatus" and any other frame).
void peer_events(const cJSON* r, const char* sn) {
    const cJSON* data = cJSON_GetObjectItem(r, "data");
    if (!cJSON_IsArray(data) || mqttSearchBusFlag.load()) return;
    char gwSn[17];
    snprintf(gwSn, sizeof gwSn, "%.16s", sn);
    // A member that an item leaves out keeps the previous item's value.
    uint16_t type = 0, address = 0, channel = 0, udpDpid = 0;
    uint8_t instance = 0;
    int ctrlType = 0, mode = 0;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, data) {
        if (!cJSON_IsObject(item)) continue;
        const cJSON* dt = cJSON_GetObjectItem(item, "devType");
        if (cJSON_IsString(dt)) {
            bool asText = false;
            read_dev_type(dt, &type, &instance, &asText);
        }
        address = static_cast<uint16_t>(number_or(item, "address", 0, 0xFFFF, address));
        channel = static_cast<uint16_t>(number_or(item, "channel", 0, 0xFFFF, channel));
        udpDpid = static_cast<uint16_t>(number_or(item, "udpDpid", 0, 0xFFFF, udpDpid));
        ctrlType = number_or(item, "type", 0, 255, ctrlType);
        mode = number_or(item, "mode", -32768, 32767, mode);
        const cJSON* prop = cJSON_GetObjectItem(item, "property");
        if (!cJSON_IsObject(prop)) continue;
        const uint8_t dpid = static_cast<uint8_t>(number_or(prop, "dpid", 0, 255, 0));
        if (is_button_panel_type(type)) {
            panel_t p{};
            p.devType = type;
            p.channel = channel;
            p.address = static_cast<uint8_t>(address);
            snprintf(p.gwSn, sizeof p.gwSn, "%s", gwSn);
            panelKey_t k{};
            k.keyNo = static_cast<uint8_t>(number_or(prop, "keyNo", 0, 255, 0));
            pane_dpid_t e{};
            e.dpid = dpid;
            e.mode = static_cast<int16_t>(panel_mode_passed(mode) ? mode : 0);
            e.value = dpid == 4 ? static_cast<uint8_t>(number_or(prop, "value", 0, 255, 0)) : 0;
            FLOG(HISTORY_TYPE_DEBUG, "keyNo:%d,dpid:%d,value:%d,brightness:%d,contrlType:%d", k.keyNo, e.dpid, e.value,
                 udpDpid, ctrlType);
            // Only the relayed kinds: an event claiming to come from a bus would be relayed on.
            if (ctrlType < PANEL_CONTRL_UDP_LONG || ctrlType > PANEL_CONTRL_UDP_REMOTE_PLAIN) continue;
            panel_action_handle(p, k, e, udpDpid, static_cast<uint8_t>(ctrlType));
            continue;
        }
        const uint16_t value = static_cast<uint16_t>(number_or(prop, "value", 0, 0xFFFF, 0));
        sensor_t id{};
        id.devType = type;
        id.channel = channel;
        id.address = address;
        id.instanceNo = instance;
        id.curLuxValue = value;
        snprintf(id.gwSn, sizeof id.gwSn, "%s", gwSn);
        const cJSON* sensorMode = cJSON_GetObjectItem(item, "sensorMode");
        if (sensorMode) sensor_mode_apply_remote(id, sensorMode);
        sensor_peer_event(gwSn, type, instance, channel, address, dpid, value);
        if (type == DEV_TYPE_ILLUMINANCE) {
            LOG_DEBUG("udp sensor sn:%s, type:%04X, address:%d,dpid:%d illum value:%d", gwSn, type, address, dpid,
                      value);
            insert_udp_sensor(id);
        }
    }
}

void group_frame(const cJSON* r) {
    const char* cmd = json_string(r, "cmd");
    const char* sn = json_string(r, "gwSn");
    if (cmd && strcmp(cmd, "readDev") == 0) {
        // Addressed to this gateway, asked by another one.
        if (is_own(sn) && !is_own(json_string(r, "FromSn"))) read_dev(r);
        return;
    }
    if (cmd && strcmp(cmd, "readDevRes") == 0) {
        if (is_own(sn) && !is_own(json_string(r, "FromSn"))) read_dev_res(r);
        return;
    }
    // Every other frame names its sender: this gateway's own frames are not acted on again.
    if (!sn || is_own(sn)) return;
    if (cmd && strcmp(cmd, "sensorModeSync") == 0) {
        sensor_mode_sync_receive(r);
    } else if (cmd && strcmp(cmd, "resetGateway") == 0) {
        clear_panel_db_byGwsn(sn);
        clear_sensor_db_byGwsn(sn);
        delete_panel_data_byGwsn(sn);
        delete_sensor_data_byGwsn(sn);
    } else {
        peer_events(r, sn);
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

void restart() {
    FLOG(HISTORY_TYPE_SYSTEM, "system restart.....");
    plat_run({"reboot"});
}

void add_gw_to_project(const cJSON* r) {
    auto& b = board_common_infor;
    cjson_ptr reply(cJSON_CreateObject());
    if (!reply) return;
    cJSON_AddStringToObject(reply.get(), "cmd", "addGwToProjectRes");
    cJSON_AddStringToObject(reply.get(), "gwSn", own_sn().c_str());
    if (const char* uuid = json_string(r, "projUuid")) {
        safe_str_copy(b.projUuid, sizeof b.projUuid, uuid);
        LOG_DEBUG("projUuid:%s", b.projUuid);
        delete_project_infor(1);
        add_project_infor(1, b.projUuid, "");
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
    if (strcmp(cmd, "udpOtaSend") == 0) {
        // Names no gateway: every four-channel gateway that hears it flashes its stored image.
        if (mcu_update_cached_request() != 0)
            FLOG(HISTORY_TYPE_INFO, "MCU OTA udpOtaSend rejected: busy or no verified cached image");
        return;
    }
    if (!is_own(json_string(r, "gwSn"))) return;
    if (strcmp(cmd, "addGwToProject") == 0) {
        add_gw_to_project(r);
    } else if (strcmp(cmd, "identifyDev") == 0) {
        if (board_common_infor.boardBusType == FOUR_BUS)
            identifyGwFlag.store(1);
        else
            identifyGwLedFlag.store(1);
        system_timer_wake();
    } else if (strcmp(cmd, "restartGw") == 0) {
        restart();
    }
}

// A login issued by discovery must carry the request's private key.
bool private_key_known(const char* privateKey) {
    mqtt_user_passwd_t l{};
    safe_str_copy(l.privatePwd, sizeof l.privatePwd, privateKey);
    if (privateKey[0] && find_username_passwd(&l, 0) == 0) return true;
    LOG_DEBUG("[%s]----find no private pwd", "udp_mulicast_handl");
    return false;
}

void set_gw_ip_infor(const cJSON* r) {
    const char* mode = json_string(r, "mode");
    if (!mode) return;
    cjson_ptr reply(cJSON_CreateObject());
    bool changed = false;
    if (reply) {
        cJSON_AddStringToObject(reply.get(), "cmd", "setGwIpInforRes");
        cJSON_AddStringToObject(reply.get(), "gwPid", own_sn().c_str());
    }
    if (strcmp(mode, "static") == 0) {
        changed = gateway_set_static_address(r) == 1;
        if (reply) cJSON_AddBoolToObject(reply.get(), "ack", changed);
    } else if (strcmp(mode, "dhcp") == 0) {
        gateway_set_dhcp_address();
        changed = true;
        if (reply) cJSON_AddBoolToObject(reply.get(), "ack", 1);
    }
    if (reply) send_reply(reply.get());
    // The new settings take effect at the reboot; a request that changed nothing keeps the
    // gateway running.
    if (changed) restart();
}

void reset_gateway() {
    FLOG(HISTORY_TYPE_SYSTEM, "sw reset gateway");
    makeFrameGwResetUdp();
    while (!reset_gateway_loop()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reset_gw_clear_db();
    ota_end_process(0);  // the service manager starts it again
}

void management(const char* word, const cJSON* r, const char* privateKey) {
    if (!private_key_known(privateKey)) return;
    if (!is_own(json_string(r, "gwSn"))) return;
    if (strcmp(word, "setGwIpInfor") == 0)
        set_gw_ip_infor(r);
    else if (strcmp(word, "restartGw") == 0)
        restart();
    else if (strcmp(word, "resetGw") == 0)
        reset_gateway();
}

}  // namespace

udp_program_t quatt_udp_program() {
    udp_program_t p{};
    p.settings_path = "/DALI/multicastInfor.json";
    p.datagram_size = 2048;
    p.keys = load_keys();
    p.gateway_view = gateway_view;
    p.discover_rule = udp_discover_rule_four_channel;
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

void udp_program_init() { udp_protocol_configure(quatt_udp_program()); }

void frame_udp_rf_handle() {}

void send_gateway_infor_to_client(int client, mqtt_user_passwd_t login) {
    char* text = udp_discover_reply_with_login(login.username, login.passwd, false, false);
    if (!text) return;
    static const char topic[] = "/client/reciver/";
    MqttSendPublishMessage(client, text, static_cast<int>(strlen(text)), topic, static_cast<int>(sizeof topic - 1));
    cJSON_free(text);
}
