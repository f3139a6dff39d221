// The four-channel program's side of the UDP multicast protocol (see udp.h).
#include "udp/udp.h"

#include <cjson/cJSON.h>

#include <algorithm>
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
#include "udp/udp_peer.h"
#include "ota/ota_core.h"

// Supplies the shared UDP protocol module with this program's callbacks, which quatt_udp_program
// bundles and udp_program_init registers. The module calls back for keys, the gateway's
// description, logins and management commands. Frames of other gateways arrive in peer_frame and
// end in the panel and sensor modules. The callbacks read the board data and the atomic flags at
// the time of the call, so a changed setting needs no new registration. This object holds the
// cloud-broker settings that cloud_settings passes on to be filled.
mqtt_client_public_t mqtt_client_public{};

namespace {

constexpr const char* kKeyFile = "/DALI/udpKeys.json";

void gateway_view(udp_gateway_view_t* v) {
    uint16_t channels[256];
    const int n = get_board_channel_all(channels);
    // The count is capped at the array size, so a larger result cannot make the view read past the
    // array.
    udp_view_from_board(board_common_infor, channels, std::min(n, 256), v);
    // Other bus types keep the devType that udp_view_from_board has set.
    if (board_common_infor.boardBusType == ONE_BUS)
        v->devType = "FFF1";
    else if (board_common_infor.boardBusType == FOUR_BUS)
        v->devType = "FFF4";
    v->tls = function_infor.enable_mqtts_flag.load() != 0;
}

bool encryption_on() { return function_infor.enable_udp_encrpyt.load() != 0; }
bool mcu_update_running() { return gDaliCmdFlagObj.upgradeMcuFlag.load() != 0; }

// Text too long for its field is cut, and a null private key is stored as an empty one.
int store_login(const char* username, const char* passwd, const char* privateKey, bool ha) {
    mqtt_user_passwd_t l{};
    snprintf(l.username, sizeof l.username, "%s", username);
    snprintf(l.passwd, sizeof l.passwd, "%s", passwd);
    snprintf(l.privatePwd, sizeof l.privatePwd, "%s", privateKey ? privateKey : "");
    l.mqttFd = 0;
    // Home and cloud style logins take separate insert functions; this branch leaves before sTime
    // is set, so that field stays 0 here.
    if (ha) return insert_ha_username_pwd_db(l);
    l.sTime = login_minute_now();
    return insert_username_pwd_db(l);
}

void cloud_settings(const char* username, const char* passwd, const char* addr) {
    udp_store_cloud_settings(mqtt_client_public, username, passwd, addr);
}

void log_line(const char* line) { LOG_DEBUG("%s", line); }

udp_keys_t load_keys() {
    // The defaults from udp_factory_keys are passed in along with the path, and the result feeds
    // both the returned profile and the module key set below.
    udp_keys_t k = udp_load_keys(kKeyFile, udp_factory_keys(), log_line);
    // The group frames use the same module key as the announcement.
    aes_set_module_key(reinterpret_cast<const char*>(k.moduleKey), 16);
    return k;
}

// ---- gateway-to-gateway frames ----

std::string own_sn() { return udp_field_text(board_common_infor.boardSn); }
bool search_running() { return mqttSearchBusFlag.load() != 0; }

udp_dev_values_t device_values(const udp_dev_ref_t& dev) {
    // Just the light sensor type fills the status from the sensor module; for other types it keeps
    // its default.
    udp_dev_values_t v;
    if (dev.type == DEV_TYPE_ILLUMINANCE) {
        sensor_t id{};
        snprintf(id.gwSn, sizeof id.gwSn, "%s", own_sn().c_str());
        id.devType = dev.type;
        id.channel = dev.channel;
        id.address = dev.address;
        id.instanceNo = dev.instance;
        v.status = get_sensor_status(id);
    }
    const device_iot_data_class st = get_device_data_status_by_instance(udp_dev_info<device_infor_class>(dev));
    // The member pointer tells the shared template which field holds the level, because this
    // program calls it brightValue. device_answer passes the same one for the way back, and the
    // two must agree.
    return udp_dev_values_of(st, v.status, &device_iot_data_class::brightValue);
}

void device_answer(const char* fromSn, const udp_dev_ref_t& dev, const udp_dev_values_t& values) {
    device_udp_status_answer(fromSn, dev.type, dev.instance, dev.channel, dev.address,
                             udp_dev_record(values, &device_iot_data_class::brightValue));
}

// Modes outside this list are replaced by 0 in peer_panel_event: 133 stays 133, while 5 becomes 0.
// The event itself is still handled.
bool panel_mode_passed(int m) { return (m >= 1 && m <= 4) || (m >= 128 && m <= 130) || m == 133 || m == 255; }

void peer_panel_event(const udp_peer_item_t& it, const char* gwSn) {
    panel_t p{};
    p.devType = it.type;
    p.channel = it.channel;
    p.address = static_cast<uint8_t>(it.address);
    snprintf(p.gwSn, sizeof p.gwSn, "%s", gwSn);
    panelKey_t k{};
    k.keyNo = it.keyNo;
    pane_dpid_t e{};
    e.dpid = it.dpid;
    e.mode = static_cast<int16_t>(panel_mode_passed(it.mode) ? it.mode : 0);
    e.value = it.keyValue;
    // Logged before the check below, so events that are dropped there also appear in the debug
    // history.
    FLOG(HISTORY_TYPE_DEBUG, "keyNo:%d,dpid:%d,value:%d,brightness:%d,contrlType:%d", k.keyNo, e.dpid, e.value,
         it.udpDpid, it.ctrlType);
    // Only the relayed kinds: an event claiming to come from a bus would be relayed on.
    if (it.ctrlType < PANEL_CONTRL_UDP_LONG || it.ctrlType > PANEL_CONTRL_UDP_REMOTE_PLAIN) return;
    panel_action_handle(p, k, e, it.udpDpid, static_cast<uint8_t>(it.ctrlType));
}

void peer_sensor_event(const udp_peer_item_t& it, const char* gwSn) {
    sensor_t id{};
    id.devType = it.type;
    id.channel = it.channel;
    id.address = it.address;
    id.instanceNo = it.instance;
    id.curLuxValue = it.value;
    snprintf(id.gwSn, sizeof id.gwSn, "%s", gwSn);
    const cJSON* sensorMode = cJSON_GetObjectItem(it.item, "sensorMode");
    // The mode is applied before the event is handled, so an event that arrives together with a
    // new mode is processed after the change.
    if (sensorMode) sensor_mode_apply_remote(id, sensorMode);
    sensor_peer_event(gwSn, it.type, it.instance, it.channel, it.address, it.dpid, it.value);
    if (it.type == DEV_TYPE_ILLUMINANCE) {
        LOG_DEBUG("udp sensor sn:%s, type:%04X, address:%d,dpid:%d illum value:%d", gwSn, it.type, it.address, it.dpid,
                  it.value);
        insert_udp_sensor(id);
    }
}

// Device events of another gateway's sensors and panels ("devStatus" and any other frame).
void peer_events(const cJSON* r, const char* sn) {
    // Events of other gateways are dropped, not queued, while a bus search is running. A
    // sensorModeSync frame does not pass through here and is still handled.
    if (mqttSearchBusFlag.load()) return;
    char gwSn[17];
    // A serial longer than 16 characters is cut to fit the buffer with its NUL.
    snprintf(gwSn, sizeof gwSn, "%.16s", sn);
    udp_peer_events(cJSON_GetObjectItem(r, "data"), gwSn,
                    {.instance_digits = true, .is_panel = is_button_panel_type, .panel = peer_panel_event,
                     .sensor = peer_sensor_event});
}

// Every other frame of another gateway: a sensor mode to take over, or device events.
void peer_frame(const cJSON* r, const char* sn) {
    const char* cmd = udp_json_string(r, "cmd");
    // cmd may be null, which strcmp must not be given; such a frame is treated as device events.
    if (cmd && strcmp(cmd, "sensorModeSync") == 0)
        sensor_mode_sync_receive(r);
    else
        peer_events(r, sn);
}

// Forgets the panels and sensors recorded under that serial; the database entries are cleared
// before the data.
void peer_reset(const char* sn) {
    clear_panel_db_byGwsn(sn);
    clear_sensor_db_byGwsn(sn);
    delete_panel_data_byGwsn(sn);
    delete_sensor_data_byGwsn(sn);
}

// ---- management commands ----

void restart() {
    FLOG(HISTORY_TYPE_SYSTEM, "system restart.....");
    ota_reboot();
}

// Project settings of "addGwToProject" (this program keeps no gateway type from it).
bool project_setting(udp_project_setting_e which, const char* value, const char* name) {
    // True reports the setting as handled although nothing is stored.
    if (which == UDP_PROJECT_GATEWAY_TYPE) return true;
    return udp_store_project_setting(board_common_infor, which, value, name, [](int row, const char* text, const char* n) {
        return add_project_infor(row, text, n) == 0;  // one statement: the row is replaced or stays
    });
}

// "udpOtaSend" names no gateway: every four-channel gateway that hears it flashes its stored image.
bool unaddressed_command(const char* cmd, const cJSON*) {
    // The result says whether the command was recognised. A refused update is logged and still
    // returns true, since the word itself was dealt with.
    if (strcmp(cmd, "udpOtaSend") != 0) return false;
    if (mcu_update_cached_request() != 0)
        FLOG(HISTORY_TYPE_INFO, "MCU OTA udpOtaSend rejected: busy or no verified cached image");
    return true;
}

void identify() {
    if (board_common_infor.boardBusType == FOUR_BUS)
        identifyGwFlag.store(1);
    else
        identifyGwLedFlag.store(1);
    // Woken after the flag is set, so the timer finds the request when it runs.
    system_timer_wake();
}

bool private_key_known(const char* privateKey) {
    mqtt_user_passwd_t l{};
    safe_str_copy(l.privatePwd, sizeof l.privatePwd, privateKey);
    // Only the private key is filled in; the lookup returns 0 when it finds a matching login.
    return find_username_passwd(&l, 0) == 0;
}

void set_gw_ip_infor(const cJSON* r) {
    const char* mode = udp_json_string(r, "mode");
    // A request without a mode gets no reply and changes nothing.
    if (!mode) return;
    cjson_ptr reply(cJSON_CreateObject());
    bool changed = false;
    // The reply is optional: if it cannot be created, the address is still changed and just the
    // answer is lost.
    if (reply) {
        cJSON_AddStringToObject(reply.get(), "cmd", "setGwIpInforRes");
        cJSON_AddStringToObject(reply.get(), "gwPid", own_sn().c_str());
    }
    if (strcmp(mode, "static") == 0) {
        // Only a result of 1 counts as a change; any other is answered with ack false and causes
        // no restart.
        changed = gateway_set_static_address(r, true) == 1;
        if (reply) cJSON_AddBoolToObject(reply.get(), "ack", changed);
    } else if (strcmp(mode, "dhcp") == 0) {
        changed = gateway_set_dhcp_address();
        if (reply) cJSON_AddBoolToObject(reply.get(), "ack", changed);
    }
    // Sent before the restart below, which would otherwise end the program with the answer unsent.
    // An unknown mode is answered without an "ack".
    if (reply) udp_peer_reply(reply.get());
    // The new settings take effect at the reboot; a request that changed nothing keeps the
    // gateway running.
    if (changed) restart();
}

void reset_gateway() {
    FLOG(HISTORY_TYPE_SYSTEM, "sw reset gateway");
    // The order matters: other gateways are told first, then this thread waits, checking every 100
    // ms, until the bus reset reports that it is done. Only then are the databases cleared and the
    // process ended.
    makeFrameGwResetUdp();
    while (!reset_gateway_loop()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reset_gw_clear_db();
    ota_end_process(0);  // the service manager starts it again
}

// A word that matches none of these is ignored without an answer.
void management(const char* word, const cJSON* r) {
    if (strcmp(word, "setGwIpInfor") == 0)
        set_gw_ip_infor(r);
    else if (strcmp(word, "restartGw") == 0)
        restart();
    else if (strcmp(word, "resetGw") == 0)
        reset_gateway();
}

// Designated initialisers have to follow the order in which the struct declares its members, so a
// new callback goes in at its declared place.
udp_peer_program_t peer_program() {
    return {.dev_type_text = true, .level_name = "brightValue", .own_sn = own_sn, .search_running = search_running,
            .device_values = device_values, .device_answer = device_answer, .peer_reset = peer_reset,
            .peer_frame = peer_frame, .unaddressed_command = unaddressed_command,
            .project_setting = project_setting, .private_key_known = private_key_known, .management = management,
            .identify = identify, .restart = restart, .log = log_line};
}

}  // namespace

// Not a plain getter: load_keys runs on each call, so the key file is read again and the module
// key is set again.
udp_program_t quatt_udp_program() {
    return udp_peer_attach({.settings_path = "/DALI/multicastInfor.json", .datagram_size = 2048, .keys = load_keys(),
                            .gateway_view = gateway_view, .discover_rule = udp_discover_rule_four_channel,
                            .encryption_on = encryption_on, .mcu_update_running = mcu_update_running,
                            .store_login = store_login, .cloud_settings = cloud_settings},
                           peer_program());
}

void udp_program_init() { udp_protocol_configure(quatt_udp_program()); }

void frame_udp_rf_handle() {}

void send_gateway_infor_to_client(int client, mqtt_user_passwd_t login) {
    char* text = udp_discover_reply_with_login(login.username, login.passwd, false, false);
    // No text means nothing is published; otherwise this function owns it and frees it after the
    // publish call.
    if (!text) return;
    static const char topic[] = "/client/reciver/";
    // sizeof counts the terminating NUL, so the topic length passed is 17 - 1 = 16.
    MqttSendPublishMessage(client, text, static_cast<int>(strlen(text)), topic, static_cast<int>(sizeof topic - 1));
    cJSON_free(text);
}
