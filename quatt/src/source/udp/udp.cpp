// The four-channel program's side of the UDP multicast protocol (see udp.h).
#include "udp/udp.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "board/board.h"
#include "board/channel.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "encrypt/encrypt.h"
#include "mqttServer/mqtt_server.h"
#include "platform/paths.h"
#include "platform/text.h"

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

}  // namespace

void udp_program_init() {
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
    p.log = log_line;
    udp_protocol_configure(p);
}

void frame_udp_rf_handle() {}

void send_gateway_infor_to_client(int client, mqtt_user_passwd_t login) {
    char* text = udp_discover_reply_with_login(login.username, login.passwd, false, false);
    if (!text) return;
    static const char topic[] = "/client/reciver/";
    MqttSendPublishMessage(client, text, static_cast<int>(strlen(text)), topic, static_cast<int>(sizeof topic - 1));
    cJSON_free(text);
}
