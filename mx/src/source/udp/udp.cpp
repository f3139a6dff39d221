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
#include "board/board.h"
#include "board/channel.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "encrypt/encrypt.h"
#include "mqttClient/mqtt_client.h"
#include "device/device_search.h"
#include "mqttServer/mqtt_server.h"
#include "panel/panel.h"
#include "platform/owners.h"
#include "platform/text.h"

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

// Gateway-to-gateway messages: another gateway's reset clears its copies here; its relayed
// panel events act on this gateway's targets (not while a search, the start-up or an MCU
// update runs).
void group_frame(const cJSON* r) {
    const cJSON* cmd = cJSON_GetObjectItem(r, "cmd");
    const cJSON* sn = cJSON_GetObjectItem(r, "gwSn");
    if (!cJSON_IsString(cmd) || !cJSON_IsString(sn) || !sn->valuestring) return;
    if (strcmp(cmd->valuestring, "resetGateway") == 0) {
        if (strncmp(sn->valuestring, board_common_infor.boardSn, 16) == 0) return;
        clear_panel_db_byGwsn(sn->valuestring);
        delete_panel_data_byGwsn(sn->valuestring);
        return;
    }
    if (mqttSearchBusFlag.load() || entry_system_flag.load() != 1 || mcu_update_running()) return;
    const cJSON* data = cJSON_GetObjectItem(r, "data");
    const cJSON* e = nullptr;
    if (cJSON_IsArray(data)) cJSON_ArrayForEach(e, data) panel_udp_event(e, sn->valuestring);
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
