// The single-bus program's side of the UDP services (see udp.h).
#include "udp/udp.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "udp/udp_peer.h"
#include "ota/ota_core.h"

// Tested at the top of each listener pass, so a clear takes effect once the current select wait,
// at most about a second, or the datagram in hand is done. netip_udp_init does not set it: a start
// after a stop needs it back at a non-zero value first, or the new thread ends at once.
std::atomic<uint8_t> udp_thread_flag{1};

namespace {

constexpr const char* kKeyFile = "/udpKeys.json";
constexpr int kUnicastPort = 8586;
// Sizes both the profile's datagrams and the listener's receive buffer, which adds one byte for a
// terminator.
constexpr size_t kDatagramSize = 16384;

// Built from the live board record at each call. The channel count is capped at RF_CHANNEL_MAX so
// that the helper is not told of more entries than the array holds, and devType and tls are set
// after the helper so that these values stand.
void gateway_view(udp_gateway_view_t* v) {
    uint16_t channels[RF_CHANNEL_MAX];
    const int n = get_board_channel_all(channels);
    udp_view_from_board(board_common_infor, channels, std::min(n, static_cast<int>(RF_CHANNEL_MAX)), v);
    v->devType = "FFFF";
    v->tls = false;  // this program has no TLS broker
}

// Read at each call, so a changed setting applies without configuring the protocol module again.
bool encryption_on() { return function_infor.enable_udp_encrpyt.load() != 0; }
bool mcu_update_running() { return gDaliCmdFlagObj.upgradeMcuFlag.load() != 0; }

// A login issued by discovery is stored as new (sTime 0): the expiry counts from its first use.
int store_login(const char* username, const char* passwd, const char* privateKey, bool ha) {
    // The zero sTime comes from this initialisation; no line below assigns it.
    mqtt_user_passwd_t l{};
    safe_str_copy(l.username, sizeof l.username, username);
    safe_str_copy(l.passwd, sizeof l.passwd, passwd);
    // A login without a private key is stored with an empty one, since the copy needs a string.
    safe_str_copy(l.privatePwd, sizeof l.privatePwd, privateKey ? privateKey : "");
    l.mqttFd = 0;
    int r = ha ? insert_ha_username_pwd_db(&l) : insert_username_pwd_db(&l);
    // Wipes the clear password from the stack. OPENSSL_cleanse is used because a plain memset on a
    // variable about to go out of scope may be optimised away.
    OPENSSL_cleanse(l.passwd, sizeof l.passwd);
    return r == 0 ? 0 : -1;
}

void cloud_settings(const char* username, const char* passwd, const char* addr) {
    udp_store_cloud_settings(mqtt_client_public, username, passwd, addr);
}

void log_line(const char* line) { LOG_DEBUG("%s", line); }

std::string own_sn() { return udp_field_text(board_common_infor.boardSn); }
bool search_running() { return mqttSearchBusFlag.load() != 0; }

udp_dev_values_t device_values(const udp_dev_ref_t& dev) {
    // Type 0x0202 alone has its status looked up among the sensors; other types report 0.
    const int status =
        dev.type == 0x0202 ? get_sensor_status(dev.type, dev.channel, dev.address, board_common_infor.boardSn) : 0;
    // The member pointer names the brightness field of this program's record; device_answer passes
    // the same one for the way back.
    return udp_dev_values_of(get_device_data_status(udp_dev_info<device_infor_class>(dev)), status,
                             &device_iot_data_class::bright_value);
}

void device_answer(const char* fromSn, const udp_dev_ref_t& dev, const udp_dev_values_t& values) {
    device_udp_status_answer(fromSn, dev.type, dev.channel, dev.address,
                             udp_dev_record(values, &device_iot_data_class::bright_value));
}

// A sensor event of another gateway onto the sensor ring, marked as coming from that gateway.
void peer_sensor_record(const udp_peer_item_t& it, const char* gwSn) {
    LOG_DEBUG("udp sensor sn:%s, type:%04X, address:%d,dpid:%d illum value:%d", gwSn, it.type, it.address, it.dpid,
              it.value);
    // At most 16 characters of the serial are used, which is what the 26-byte frame has room for
    // after its ten fixed bytes. Those are type, channel and address (two bytes each, high byte
    // first), dpid, value (two bytes) and the mark 1. Type 0x0202, channel 1, address 5, dpid 1
    // and value 300 give 02 02 00 01 00 05 01 01 2C 01.
    const size_t n = strnlen(gwSn, 16);
    uint8_t f[26] = {static_cast<uint8_t>(it.type >> 8), static_cast<uint8_t>(it.type),
                     static_cast<uint8_t>(it.channel >> 8), static_cast<uint8_t>(it.channel),
                     static_cast<uint8_t>(it.address >> 8), static_cast<uint8_t>(it.address),
                     it.dpid, static_cast<uint8_t>(it.value >> 8),
                     static_cast<uint8_t>(it.value), 1};
    memcpy(f + 10, gwSn, n);
    // The serial goes without a terminator, so its length follows from the frame length: 16
    // characters make 26 bytes.
    sensorFrameWrite(f, static_cast<uint16_t>(10 + n));
}

void peer_panel_event(const udp_peer_item_t& it, const char* gwSn) { panel_udp_event(it, gwSn); }

// Another gateway's reset clears its copies here.
void peer_reset(const char* sn) {
    // Room for 16 characters and the terminator; all four calls below are keyed by this copy.
    char gwSn[17];
    safe_str_copy(gwSn, sizeof gwSn, sn);
    clear_panel_db_byGwsn(gwSn);
    clear_sensor_db_byGwsn(gwSn);
    delete_panel_data_byGwsn(gwSn);
    delete_sensor_data_byGwsn(gwSn);
}

// Another gateway's relayed sensor and panel events act on this gateway's targets (not while a
// search, the start-up or an MCU update runs).
void peer_frame(const cJSON* r, const char* sn) {
    // Frames arriving in one of these states are dropped, not kept for later.
    if (mqttSearchBusFlag.load() || entry_system_flag.load() != 1 || mcu_update_running()) return;
    char gwSn[17];
    safe_str_copy(gwSn, sizeof gwSn, sn);
    LOG_DEBUG("udp gwsn :%s,boardSn:%s", gwSn, board_common_infor.boardSn);
    // The type's first four digits only: a single-bus device has no instance number.
    udp_peer_events(cJSON_GetObjectItem(r, "data"), gwSn,
                    {.instance_digits = false, .is_panel = is_panel_type, .panel = peer_panel_event,
                     .sensor = peer_sensor_record});
}

// ---- management commands ----

// Project settings of "addGwToProject", each stored as its project row.
bool project_setting(udp_project_setting_e which, const char* value, const char* name) {
    return udp_store_project_setting(board_common_infor, which, value, name, [](int index, const char* text, const char* n) {
        return add_project_infor(index, text, n) == 0;  // replaces the row in one transaction
    });
}

// Raises a flag and returns, so the calling thread is not held up.
void identify() { identifyGwLedFlag.store(1); }

void restart() {
    FLOG(HISTORY_TYPE_SYSTEM, "system restart.....");
    ota_reboot();
}

bool private_key_known(const char* privateKey) {
    // The search record has just the private key filled in; a result of 0 counts as known.
    mqtt_user_passwd_t l{};
    safe_str_copy(l.privatePwd, sizeof l.privatePwd, privateKey);
    return find_username_passwd(&l, 0) == 0;
}

// "setGwIpInfor": the only encrypted management word of this program.
void management(const char* word, const cJSON* r) {
    const char* mode = udp_json_string(r, "mode");
    // Another word, or a request without a mode string, ends here without any reply.
    if (strcmp(word, "setGwIpInfor") != 0 || !mode) return;
    cjson_ptr reply(cJSON_CreateObject());
    if (!reply) return;
    cJSON_AddStringToObject(reply.get(), "cmd", "setGwIpInforRes");
    if (const char* msgId = udp_json_string(r, "msgId")) cJSON_AddStringToObject(reply.get(), "msgId", msgId);
    cJSON_AddStringToObject(reply.get(), "gwPid", board_common_infor.boardSn);
    // Stays false for a mode other than "static" or "dhcp": the reply then goes out without an
    // "ack" field and nothing restarts.
    bool ack = false;
    if (strcmp(mode, "static") == 0) {
        ack = gateway_set_static_address(r);
        cJSON_AddBoolToObject(reply.get(), "ack", ack);
    } else if (strcmp(mode, "dhcp") == 0) {
        ack = gateway_set_dhcp_address();
        cJSON_AddBoolToObject(reply.get(), "ack", ack);
    }
    // The reply has to leave before the reboot, which would otherwise cut it off. A refused
    // address change is answered with ack false and the gateway keeps running.
    udp_peer_reply(reply.get());
    if (ack) ota_reboot();
}

// The listener's socket; the thread closes it when udp_thread_flag is cleared.
int unicast_sock = -1;

// Gathers the handlers above into one table, through which the shared peer code reaches this
// program's board, panels, sensors and logins.
udp_peer_program_t peer_program() {
    return {.own_sn = own_sn, .search_running = search_running, .device_values = device_values,
            .device_answer = device_answer, .peer_reset = peer_reset, .peer_frame = peer_frame,
            .project_setting = project_setting, .private_key_known = private_key_known,
            .management = management, .identify = identify, .restart = restart, .log = log_line};
}

}  // namespace

// Each call builds a new profile and loads the keys again.
udp_program_t mx_udp_program() {
    return udp_peer_attach({.settings_path = "/multicastInfor.json", .datagram_size = kDatagramSize,
                            .keys = udp_load_keys(kKeyFile, udp_factory_keys(), log_line),
                            .gateway_view = gateway_view, .discover_rule = udp_discover_rule_single_bus,
                            .encryption_on = encryption_on, .mcu_update_running = mcu_update_running,
                            .store_login = store_login, .cloud_settings = cloud_settings,
                            .ha_discover_rule = udp_ha_discover_rule_single_bus, .ha_other_words_as_apps = true,
                            .keep_ip_mode = true, .log_sends = true},
                           peer_program());
}

void udp_program_init() {
    // Kept in a variable so that the module key set below and the configured profile come from the
    // same reading of the key file.
    udp_program_t p = mx_udp_program();
    // The group frames use the same module key as the announcement.
    aes_set_module_key(reinterpret_cast<const char*>(p.keys.moduleKey), 16);
    udp_protocol_configure(p);
}

void* udp_thread_handle(void*) {
    // The extra byte lets the terminator fit at index n even when a datagram fills all 16384
    // bytes.
    std::vector<char> buf(kDatagramSize + 1);
    while (udp_thread_flag.load()) {
        // select overwrites the set, and on Linux the timeout too, so both are prepared again on
        // each pass.
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(unicast_sock, &rd);
        timeval tv{1, 0};
        // A timeout and a failed or interrupted wait are treated alike: back to the flag test.
        if (select(unicast_sock + 1, &rd, nullptr, nullptr, &tv) <= 0 || !FD_ISSET(unicast_sock, &rd)) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(unicast_sock, buf.data(), kDatagramSize, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // Covers a receive error (-1) as well as empty and one-byte datagrams, and must come
        // before n is cast to an unsigned index.
        if (n < 2) continue;
        buf[static_cast<size_t>(n)] = 0;
        char sender[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        LOG_DEBUG("sockaddr_client :%s\n", sender);
        // Broadcasts sent by this gateway can come back to it; they are dropped by their source
        // address before any parsing.
        if (strcmp(sender, board_common_infor.ipAddr) == 0 || strcmp(sender, "0.0.0.0") == 0) continue;
        // Nothing is asked of this listener yet: the text is read and let go.
        cjson_ptr request(cJSON_ParseWithLength(buf.data(), static_cast<size_t>(n)));
    }
    // The thread closes the socket itself after its loop, so the descriptor does not vanish or get
    // reused under a running select.
    close(unicast_sock);
    unicast_sock = -1;
    printf("pthread udp_thread_handle terminating\n");
    return nullptr;
}

void netip_udp_init() {
    // An open socket means that the listener already runs, so a repeated call does nothing.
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
    // Set before the thread starts, because the thread reads it from its first pass.
    unicast_sock = sock;
    try {
        // The thread is detached, so nobody can join it. If it cannot be created the constructor
        // throws, and the handler closes the socket and restores -1 so that a later call can try
        // again.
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
    // The text is owned here and goes back through cJSON_free once published; without a text
    // nothing is sent.
    char* text = udp_discover_reply_with_login(login.username, login.passwd, false, false);
    if (!text) return;
    mqtt_publish_with_qos(client, "/client/reciver/", text, static_cast<int>(strlen(text)), 0, 0);
    cJSON_free(text);
}
