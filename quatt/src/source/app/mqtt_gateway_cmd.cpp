// Gateway and system commands of the MQTT dispatcher: project binding, name, area, clock and
// time zone, network and cloud-broker settings, restart, channel and factory reset, and the poll
// and energy-gather switches. Every setting is checked before anything is changed.
#include <cjson/cJSON.h>
#include <linux/rtc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "board/boardDb.h"
#include "board/channel.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/mcu_frame.h"
#include "dali/uart2.h"
#include "device/device.h"
#include "device/device_search.h"
#include "encrypt/encrypt.h"
#include "energy/energy.h"
#include "panel/panel.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/db_change.h"
#include "platform/owners.h"
#include "platform/paths.h"
#include "platform/rtc.h"
#include "platform/staged_files.h"
#include "platform/test_knobs.h"
#include "platform/text.h"
#include "sensor/sensor.h"
#include "udp/udp.h"
#include "ota/ota_core.h"

namespace {

using JsonPtr = cjson_ptr;

// One command's arguments, bundled for the handlers. Every pointer is borrowed from the
// dispatcher's caller and nothing is freed through it, so a handler must not keep a copy beyond
// its own call.
struct ctx_t {
    int client;
    cJSON* root;
    cJSON* msgIdJson;
    const char* msgid;
    const char* gwSn;
    int type;
    int code;
};

// The array size is deduced from the field, so text that fills the whole field without a
// terminator is read up to its end and no further. It works only on real arrays, not on pointers.
template <size_t N>
std::string field_text(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

// Returns a pointer into the parsed request, valid only as long as that tree lives. A missing item
// and one of another type both give null, which the handlers treat as "not given".
const char* str_item(const cJSON* o, const char* name) {
    const cJSON* it = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr;
}

// A reply object with "cmd" = name + "Res".
JsonPtr reply_for(const ctx_t& c) {
    JsonPtr r(cJSON_CreateObject());
    if (r) cJSON_AddStringToObject(r.get(), "cmd", (std::string(mqttCmdName(c.code)) + "Res").c_str());
    return r;
}

// Echoes msgId only when the request carried one. Handlers that add msgId directly always include
// it in their reply.
void add_msgid_if_given(cJSON* r, const ctx_t& c) {
    if (c.msgIdJson) cJSON_AddStringToObject(r, "msgId", c.msgid);
}

// The caller keeps the reply object; only the printed text is freed here.
void send(const ctx_t& c, cJSON* r) {
    if (!r) return;
    char* out = cJSON_Print(r);
    if (!out) return;
    sendMQTTdata(c.client, out, static_cast<int>(strlen(out)), c.type);
    cJSON_free(out);
}

std::string gw_sn() { return field_text(board_common_infor.boardSn); }

// The project and floor rows are stored first; the gateway takes them only once they are on disk.
void cmd_add_gw_to_project(const ctx_t& c) {
    JsonPtr r = reply_for(c);
    if (!r) return;
    auto& b = board_common_infor;
    bool ok = true;
    // An absent or non-string projUuid leaves ok true, so a request carrying only floor fields
    // still goes through.
    if (const char* p = str_item(c.root, "projUuid")) {
        char uuid[sizeof b.projUuid];
        safe_str_copy(uuid, sizeof uuid, p);
        LOG_DEBUG("projUuid:%s", uuid);
        ok = add_project_infor(1, uuid, "") == 0;
        if (ok) safe_str_copy(b.projUuid, sizeof b.projUuid, uuid);
    }
    const char* floorId = str_item(c.root, "floorId");
    const char* floorName = str_item(c.root, "floorName");
    // A failed project row skips the floor step, so memory keeps the old floor as well.
    if (ok && (floorId || floorName)) {
        char id[sizeof b.floorId], name[sizeof b.floorName];
        // When only one of the two floor fields is given, the other is filled from memory, so the
        // stored row always holds a pair. The temporary string behind c_str() lives until the end
        // of the statement, long enough for the copy.
        safe_str_copy(id, sizeof id, floorId ? floorId : field_text(b.floorId).c_str());
        safe_str_copy(name, sizeof name, floorName ? floorName : field_text(b.floorName).c_str());
        ok = add_project_infor(2, id, name) == 0;
        if (ok) {
            safe_str_copy(b.floorId, sizeof b.floorId, id);
            safe_str_copy(b.floorName, sizeof b.floorName, name);
        }
    }
    cJSON_AddStringToObject(r.get(), "gwSn", c.gwSn);
    cJSON_AddStringToObject(r.get(), "msgId", c.msgid);
    cJSON_AddBoolToObject(r.get(), "ack", ok ? 1 : 0);
    char* out = cJSON_Print(r.get());
    if (!out) return;
    sendMQTTdata(c.client, out, static_cast<int>(strlen(out)), c.type);
    LOG_DEBUG("mqtt send data:%s", out);
    cJSON_free(out);
}

// The name is stored first; the gateway takes it (and says so) only once it is on disk.
void cmd_set_gateway_name(const ctx_t& c) {
    bool ok = true;
    if (const char* name = str_item(c.root, "name")) {
        char cut[sizeof board_common_infor.gwName];
        safe_str_copy(cut, sizeof cut, name);
        // The check object is created before the write so that it covers it. Both the call's
        // result and check.ok() must be good before the name in memory changes.
        db_write_check check;
        ok = add_project_infor(7, cut, "") == 0 && check.ok();
        if (ok) safe_str_copy(board_common_infor.gwName, sizeof board_common_infor.gwName, cut);
    }
    JsonPtr r = reply_for(c);
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "gwPid", gw_sn().c_str());
    cJSON_AddBoolToObject(r.get(), "ack", ok ? 1 : 0);
    send(c, r.get());
}

// Creates nothing: the request is just acknowledged with the gateway's serial.
void cmd_create_dummy_dev(const ctx_t& c) {
    JsonPtr r = reply_for(c);
    if (!r) return;
    add_msgid_if_given(r.get(), c);
    cJSON_AddStringToObject(r.get(), "gwSn", gw_sn().c_str());
    cJSON_AddBoolToObject(r.get(), "ack", 1);
    send(c, r.get());
}

// Either field may be given alone; the other keeps its value. Only the copies in memory are
// written here, and the reply always acknowledges.
void cmd_update_area_name(const ctx_t& c) {
    if (const char* n = str_item(c.root, "areaName"))
        safe_str_copy(board_common_infor.areaName, sizeof board_common_infor.areaName, n);
    if (const char* i = str_item(c.root, "areaId"))
        safe_str_copy(board_common_infor.areaId, sizeof board_common_infor.areaId, i);
    JsonPtr r = reply_for(c);
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "gwPid", gw_sn().c_str());
    cJSON_AddBoolToObject(r.get(), "ack", 1);
    send(c, r.get());
}

// The system clock through the command runner, then the RTC (which keeps UTC).
bool set_clock(const char* text, const struct tm& local) {
    // The text goes to date as one argument of a list, and the caller has already parsed it as a
    // date and time. If date fails, the RTC is left alone too.
    if (plat_run({"date", "-s", text}) != 0) {
        FLOG(HISTORY_TYPE_INFO, "settimeofday failed:%s", "date");
        return false;
    }
    struct tm l = local;
    // With -1 mktime works out itself whether daylight saving applies at that local time. The
    // result then goes through gmtime_r: 10:00 local in a zone eight hours ahead of UTC is written
    // to the RTC as 02:00.
    l.tm_isdst = -1;
    time_t t = mktime(&l);
    struct tm u {};
    if (t == static_cast<time_t>(-1) || !gmtime_r(&t, &u)) {
        FLOG(HISTORY_TYPE_INFO, "convert local time to rtc utc failed");
        return false;
    }
    // rtc_time counts like struct tm (years from 1900, months from 0), so the fields are copied
    // without any offset.
    struct rtc_time rt {};
    rt.tm_year = u.tm_year;
    rt.tm_mon = u.tm_mon;
    rt.tm_mday = u.tm_mday;
    rt.tm_hour = u.tm_hour;
    rt.tm_min = u.tm_min;
    rt.tm_sec = u.tm_sec;
    rt.tm_wday = u.tm_wday;
    // An RTC failure is only printed: the system clock is already set by now, and the result
    // stands for that.
    if (plat_rtc_set("/dev/rtc1", &rt) != 0) printf("open %s is error\n", "/dev/rtc1");
    return true;
}

// The zone's files are written beside their places first (tzConfig, /etc/timezone and the
// /etc/localtime link); only when all of them are there do they take their places, and then the
// clock and the zone in memory change. A file that cannot be written changes nothing.
void cmd_update_time_zone(const ctx_t& c) {
    bool ok = true;
    const char* t = str_item(c.root, "time");
    struct tm local {};
    // The parsed time is kept in local for set_clock. An absent time is no error; one that does
    // not parse makes the ack false.
    const bool time_ok = t && parse_datetime_ymdhms(t, &local) == 0;
    if (t && !time_ok) {
        LOG_DEBUG("invalid time:%.32s", t);
        ok = false;
    }
    const char* z = str_item(c.root, "timezone");
    bool zone_ok = false, written = true;
    staged_files config, system;
    if (z) {
        // Only a label of the table is applied and stored.
        zone_ok = strnlen(z, 10) <= 9 && stage_system_timezone(z, system) == 0;
        // A label of ten or more characters is refused before the table is consulted, because
        // strnlen stops at 10 and the limit is 9. Staging the system files has not yet put them in
        // place.
        if (!zone_ok) {
            LOG_DEBUG("invalid timezone:%.16s", z);
            ok = false;
        } else if (!config.stage("/DALI/tzConfig", z) || !config.commit() || !system.commit()) {
            FLOG(HISTORY_TYPE_INFO, "write timezone failed:%s", "/DALI/tzConfig");
            written = false;
        }
    }
    // Time and zone are judged separately. A valid time sent with an unknown zone still sets the
    // clock, yet the ack is false; only a failed write of the zone files holds the clock back.
    if (!written) {
        ok = false;
    } else {
        // set_clock stands on the left of && so that it runs even when ok is already false because
        // of a bad zone. Swapping the operands would skip the clock in that case.
        if (time_ok) ok = set_clock(t, local) && ok;
        if (zone_ok) safe_str_copy(board_common_infor.timeZone, sizeof board_common_infor.timeZone, z);
    }
    JsonPtr r = reply_for(c);
    if (!r) return;
    add_msgid_if_given(r.get(), c);
    cJSON_AddStringToObject(r.get(), "gwPid", gw_sn().c_str());
    cJSON_AddBoolToObject(r.get(), "ack", ok);
    send(c, r.get());
}

void cmd_get_time_zone(const ctx_t& c) {
    time_t now = time(nullptr);
    struct tm l {};
    localtime_r(&now, &l);
    char buf[32];
    // strftime leaves the buffer undefined when it returns 0, so the text is emptied then. The
    // normal result takes 19 characters and a terminator.
    if (!strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &l)) buf[0] = '\0';
    JsonPtr r = reply_for(c);
    if (!r) return;
    add_msgid_if_given(r.get(), c);
    cJSON_AddStringToObject(r.get(), "gwSn", gw_sn().c_str());
    cJSON_AddStringToObject(r.get(), "time", buf);
    cJSON_AddStringToObject(r.get(), "timezone", field_text(board_common_infor.timeZone).c_str());
    send(c, r.get());
}

// Each encrypted cloud field that is a string replaces its setting (emptied first).
void cloud_fields(const cJSON* root) {
    auto& m = mqtt_client_public;
    struct field_t {
        const char* key;
        char* dst;
        size_t size;
    } fields[] = {
        {"emqAddr", m.serverAddr, sizeof m.serverAddr}, {"emqPort", m.port, sizeof m.port},
        {"emqUsername", m.username, sizeof m.username}, {"emqPasswd", m.passwd, sizeof m.passwd},
        {"emqClientId", m.clientId, sizeof m.clientId},
    };
    // A field that is absent or not a string keeps its current value. One that fails to decrypt
    // ends up all zero, so neither the old value nor a half-written one remains.
    for (auto& f : fields) {
        const char* hex = str_item(root, f.key);
        if (!hex) continue;
        memset(f.dst, 0, f.size);
        if (mqtt_decrypt_hex_to_buffer(hex, f.dst, f.size, f.key) != 0) memset(f.dst, 0, f.size);
    }
}

}  // namespace

// Returns 1 when the static settings were applied and 0 when the request was refused before
// anything took its place. cmd_set_gw_ip_infor passes the result straight on as the ack.
int gateway_set_static_address(const cJSON* root, bool hotplugLine) {
    char* ip = mqtt_dup_json_ipv4(root, "ipAddr");
    char* mask = mqtt_dup_json_ipv4(root, "mask");
    char* gw = mqtt_dup_json_ipv4(root, "defaultGateway");
    // The three strings are owned from here on, so every early return below frees them; a null
    // among them does no harm.
    std::unique_ptr<char, decltype(&free)> a(ip, free), b(mask, free), g(gw, free);
    // Nothing changes unless all three are valid: the gateway must stay reachable.
    if (!ip || !mask || !gw) return 0;
    // With hotplugLine the "allow-hotplug eth0" line goes between "auto eth0" and the iface line;
    // without it nothing is inserted, not even a blank line.
    char text[256];
    snprintf(text, sizeof text, "auto eth0\n%siface eth0 inet static\naddress %s\nnetmask %s\ngateway %s\n",
             hotplugLine ? "allow-hotplug eth0\n" : "", ip, mask, gw);
    // The files are written beside their places first, the rows next; only with both on disk do
    // the files take their places and the DHCP client go.
    staged_files files;
    if (!files.stage("/etc/network/interfaces.d/eth0", text)) {
        LOG_DEBUG("write eth0 config failed");
        return 0;
    }
    if (!files.stage("/DALI/netDefaultGw.txt", std::string(gw) + "\n")) {
        LOG_DEBUG("write default gw failed");
        return 0;
    }
    if (!files.stage("/resolv.conf", ipv4_resolv_conf_text(gw))) {
        LOG_DEBUG("write resolv.conf failed");
        return 0;
    }
    {
        // Rows 4, 5 and 6 hold the address, mask and gateway and are replaced as one change. If
        // one of the adds fails, the change is marked failed, and the return on a bad commit
        // leaves the staged files uncommitted.
        db_change change(gwSql);
        delete_project_infor(4);
        delete_project_infor(5);
        delete_project_infor(6);
        if (add_project_infor(4, "static", ip) != 0 || add_project_infor(5, "mask", mask) != 0 ||
            add_project_infor(6, "gw", gw) != 0)
            change.fail();
        if (change.commit() != SQLITE_OK) return 0;
    }
    if (!files.commit()) LOG_DEBUG("write eth0 config failed");
    // The service is disabled before its program is moved away to /DALI/. gateway_set_dhcp_address
    // undoes this in the reverse order: it moves the program back first and enables the service
    // after.
    plat_run({"systemctl", "disable", "dhcpcd"});
    board_move_file("/usr/sbin/dhcpcd", "/DALI/");
    safe_str_copy(board_common_infor.dhcpType, sizeof board_common_infor.dhcpType, "static");
    return 1;
}

// The list names the targets of the staged writes in this source: three for the network and three
// for the time zone. A new staged target has to be added here too, or its leftovers are not swept.
void gateway_files_sweep() {
    for (const char* f : {"/etc/network/interfaces.d/eth0", "/DALI/netDefaultGw.txt", "/resolv.conf", "/etc/timezone",
                          "/etc/localtime", "/DALI/tzConfig"})
        staged_files_sweep(f);
}

// The counterpart of gateway_set_static_address, with the same order: stage the file, store the
// row, commit the file, then switch the DHCP client and the type in memory.
bool gateway_set_dhcp_address() {
    staged_files files;
    if (!files.stage_copy("/etc/network/interfaces.d/DHCPNetwork", "/etc/network/interfaces.d/eth0")) {
        LOG_DEBUG("copy DHCPNetwork failed");
        return false;
    }
    {
        db_change change(gwSql);
        // Only row 4 is written; the mask and gateway rows are not touched here.
        if (add_project_infor(4, "dhcp", "") != 0) change.fail();
        if (change.commit() != SQLITE_OK) return false;
    }
    if (!files.commit()) LOG_DEBUG("copy DHCPNetwork failed");
    board_move_file("/DALI/dhcpcd", "/usr/sbin/");
    plat_run({"systemctl", "enable", "dhcpcd"});
    safe_str_copy(board_common_infor.dhcpType, sizeof board_common_infor.dhcpType, "dhcp");
    return true;
}

namespace {

void cmd_set_gw_ip_infor(const ctx_t& c) {
    const char* mode = str_item(c.root, "mode");
    // The cloud fields are applied before the mode is looked at, so a request without a mode can
    // still change them; it then gets no reply.
    cloud_fields(c.root);
    if (!mode) return;
    JsonPtr r = reply_for(c);
    if (!r) return;
    add_msgid_if_given(r.get(), c);
    cJSON_AddStringToObject(r.get(), "gwPid", gw_sn().c_str());
    // Only these two modes change the network. Any other text is answered without an "ack" item.
    if (strcmp(mode, "static") == 0) {
        cJSON_AddBoolToObject(r.get(), "ack", gateway_set_static_address(c.root, false));
    } else if (strcmp(mode, "dhcp") == 0) {
        cJSON_AddBoolToObject(r.get(), "ack", gateway_set_dhcp_address());
    }
    send(c, r.get());
}

// Returns two lower-case hex digits for each byte, so a four-character port gives eight digits.
// Empty text, a missing key and a failed encryption all give an empty string.
std::string encrypted_hex(const char* text, size_t max) {
    size_t n = strnlen(text, max);
    if (n == 0) return "";
    unsigned char key[16], iv[16];
    if (udp_field_key_a(key, iv) != 0) return "";
    unsigned char out[256];
    // The length is checked against the output buffer before encrypt writes to it. The result must
    // be exactly as long as the input; any other length counts as a failure.
    if (n > sizeof out || encrypt(reinterpret_cast<const unsigned char*>(text), static_cast<int>(n), key, iv, out) !=
                              static_cast<int>(n))
        return "";
    std::string hex;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", out[i]);
        hex += b;
    }
    return hex;
}

void cmd_get_gw_ip_infor(const ctx_t& c) {
    JsonPtr r = reply_for(c);
    if (!r) return;
    auto& b = board_common_infor;
    cJSON_AddStringToObject(r.get(), "msgId", c.msgid);
    // Addresses are reported only for "static"; any other stored type, an empty one included, is
    // reported as "dhcp".
    if (field_text(b.dhcpType) == "static") {
        cJSON_AddStringToObject(r.get(), "mode", "static");
        cJSON_AddStringToObject(r.get(), "ipAddr", field_text(b.ipAddr).c_str());
        cJSON_AddStringToObject(r.get(), "mask", field_text(b.netmask).c_str());
        cJSON_AddStringToObject(r.get(), "defaultGateway", field_text(b.defaultGwAddr).c_str());
    } else {
        cJSON_AddStringToObject(r.get(), "mode", "dhcp");
    }
    auto& m = mqtt_client_public;
    cJSON_AddStringToObject(r.get(), "emqAddr", encrypted_hex(m.serverAddr, sizeof m.serverAddr).c_str());
    cJSON_AddStringToObject(r.get(), "emqPort", encrypted_hex(m.port, sizeof m.port).c_str());
    cJSON_AddStringToObject(r.get(), "emqUsername", encrypted_hex(m.username, sizeof m.username).c_str());
    cJSON_AddStringToObject(r.get(), "emqPasswd", encrypted_hex(m.passwd, sizeof m.passwd).c_str());
    cJSON_AddStringToObject(r.get(), "emqClientId", encrypted_hex(m.clientId, sizeof m.clientId).c_str());
    send(c, r.get());
}

void cmd_restart_gateway(const ctx_t& c) {
    JsonPtr r = reply_for(c);
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "msgId", c.msgid);
    cJSON_AddBoolToObject(r.get(), "ack", 1);
    // The reply has to go out before the reboot, since this process cannot answer afterwards.
    send(c, r.get());
    ota_reboot();
}

// The MCU's reset frame of one channel: 50 01 control gear, 50 02 input devices.
int send_reset_frame(uint8_t channel, bool devices, bool with_source) {
    // The second byte selects the channel; the rest is fixed for both kinds of reset. For channel
    // 2 the payload is 0, 2, 1, 0, 1.
    uint8_t payload[5] = {0, channel, 1, 0, 1};
    uint8_t frame[32];
    size_t n = mcu_frame_pack(0xA7, 0x7A, devices ? 0x5002 : 0x5001, payload, sizeof payload, frame, sizeof frame);
    // Five payload bytes make a frame of 15, so the packing adds 10. Any other length means
    // packing failed, and nothing is sent.
    if (n != 15) return -1;
    // A scoped reset marks the frame as coming from MQTT; the factory reset sends it without a
    // source.
    int w = with_source ? uart_dali_write_with_source(frame, 15, DALI_CONTROL_SOURCE_MQTT) : uart_dali_write(frame, 15);
    return w >= 15 ? 0 : -1;
}

// Resets the control gear or the input devices of one channel, then answers. Unlike factory_reset
// it does not wait for the MCU: the ack says that the frame was written and the configuration
// cleanup succeeded.
void scoped_reset(const ctx_t& c, const cJSON* data) {
    const char* type = str_item(data, "type");
    const cJSON* ch = cJSON_GetObjectItem(data, "channel");
    bool ok = false;
    int channel = -1;
    // The type and number checks come first because the later terms read ch. The range is tested
    // before the cast, and the last comparison refuses fractions: 2.5 is cast to 2, which differs.
    // So only 0, 1, 2 and 3 pass.
    bool valid = type && (strcmp(type, "gear") == 0 || strcmp(type, "device") == 0) && cJSON_IsNumber(ch) &&
                 ch->valuedouble >= 0 && ch->valuedouble <= 3 && ch->valuedouble == static_cast<int>(ch->valuedouble);
    if (valid) {
        channel = static_cast<int>(ch->valuedouble);
        const cJSON* dr = cJSON_GetObjectItem(c.root, "deviceReset");
        // An explicit false is acknowledged without touching anything. A missing or non-boolean
        // deviceReset matches neither branch, so the ack stays false.
        if (cJSON_IsFalse(dr)) {
            ok = true;
        } else if (cJSON_IsTrue(dr)) {
            bool devices = strcmp(type, "device") == 0;
            if (send_reset_frame(static_cast<uint8_t>(channel), devices, true) == 0) {
                gDaliCmdFlagObj.searchAddrFinish.store(0);
                ok = true;
                // Sensor and panel settings belong to input devices, so a gear reset leaves them
                // alone. A failed cleanup turns the ack false, but the device records below are
                // still deleted.
                if (devices) {
                    if (clear_sensor_channel_data(gw_sn().c_str(), static_cast<uint16_t>(channel)) != 0 ||
                        clear_panel_channel_data(gw_sn().c_str(), static_cast<uint16_t>(channel)) != 0) {
                        FLOG(HISTORY_TYPE_INFO, "mqtt scoped device reset configuration cleanup failed channel:%d",
                             channel);
                        ok = false;
                    }
                }
                device_infor_class d{};
                // The kind follows the request: 2 for input devices, 1 for control gear.
                // factory_reset passes 0 instead.
                d.dt = devices ? 2 : 1;
                d.channel = static_cast<uint16_t>(channel);
                d.mDevAddr = 255;
                delete_public_device_database(d);
                FLOG(HISTORY_TYPE_INFO, "mqtt scoped reset channel:%d,type:%s", channel, type);
            }
        }
    }
    JsonPtr r = reply_for(c);
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "msgId", c.msgid);
    cJSON* d = cJSON_AddObjectToObject(r.get(), "data");
    // Type and channel are echoed as they came, even when they were refused, so a channel of 2.5
    // is returned as 2.5.
    if (d) {
        if (type) cJSON_AddStringToObject(d, "type", type);
        if (cJSON_IsNumber(ch)) cJSON_AddNumberToObject(d, "channel", ch->valuedouble);
    }
    cJSON_AddBoolToObject(r.get(), "ack", ok);
    send(c, r.get());
}

// 100 ms per reset step on a board; tests shorten the main-loop pass and with it this step.
void reset_step_sleep() { usleep(static_cast<useconds_t>(10 * plat_loop_sleep_us())); }

// Waits for the MCU to finish a reset: looks every 11th step, at most 120 looks.
void wait_search_finish() {
    for (int looks = 0; looks < 120; ++looks) {
        // Eleven steps of 100 ms make 1.1 s between looks, so 120 looks give up after about 132 s.
        // A timeout is not reported; the caller simply goes on.
        for (int i = 0; i < 11; ++i) reset_step_sleep();
        if (gDaliCmdFlagObj.searchAddrFinish.load()) {
            gDaliCmdFlagObj.searchAddrFinish.store(0);
            return;
        }
    }
}

// Acknowledges first, then clears the gateway and, if asked, the buses, and ends in a reboot. The
// reply cannot wait for the outcome: with deviceReset each channel may take two full waits, about
// 264 s, and four channels over 17 minutes.
void factory_reset(const ctx_t& c) {
    {
        JsonPtr r = reply_for(c);
        if (!r) return;
        cJSON_AddStringToObject(r.get(), "msgId", c.msgid);
        cJSON_AddBoolToObject(r.get(), "ack", 1);
        send(c, r.get());
    }
    makeFrameGwResetUdp();
    bool deviceReset = cJSON_IsTrue(cJSON_GetObjectItem(c.root, "deviceReset"));
    if (deviceReset) bus_cmd_t.searchFlag = 3;
    while (!reset_gateway_loop()) reset_step_sleep();
    uint16_t channels[256];
    int n = get_board_channel_all(channels);
    // The count is also held to the array size, so a larger number never leads to a read past the
    // 256 entries.
    for (int i = 0; i < n && i < 256; ++i) {
        // Radio channels (above 4) have no DALI bus to reset.
        if (channels[i] > 3) continue;
        // Only channels 0 to 3 get this far, the same range that scoped_reset accepts.
        device_infor_class d{};
        d.dt = 0;
        d.channel = channels[i];
        d.mDevAddr = 255;
        delete_public_device_database(d);
        LOG_DEBUG("isResetDeviceFlag:%d", deviceReset ? 1 : 0);
        reset_step_sleep();
        // Without deviceReset only the database records of the channel go; no frame is sent on its
        // bus.
        if (!deviceReset) continue;
        send_reset_frame(static_cast<uint8_t>(channels[i]), false, false);
        // A finish flag left over from earlier work would end the wait at its first look, so it is
        // cleared beforehand. The wait keeps the input-device frame back until the gear reset has
        // finished or timed out.
        gDaliCmdFlagObj.searchAddrFinish.store(0);
        wait_search_finish();
        send_reset_frame(static_cast<uint8_t>(channels[i]), true, false);
        gDaliCmdFlagObj.searchAddrFinish.store(0);
        wait_search_finish();
    }
    // The database is cleared after the channel loop, and the reboot comes last, once the log
    // entry is written.
    reset_gw_clear_db();
    FLOG(HISTORY_TYPE_SYSTEM, "sw reset gateway");
    ota_reboot();
}

// The presence of "data" decides the scope: without it the whole gateway is reset, with an object
// only one channel.
void cmd_reset_gateway(const ctx_t& c) {
    const cJSON* data = cJSON_GetObjectItem(c.root, "data");
    if (!data) {
        factory_reset(c);
        return;
    }
    // Anything else under "data", a JSON null included, is refused, so a malformed scope never
    // turns into a factory reset.
    if (!cJSON_IsObject(data)) {
        JsonPtr r = reply_for(c);
        if (!r) return;
        cJSON_AddStringToObject(r.get(), "msgId", c.msgid);
        cJSON_AddBoolToObject(r.get(), "ack", 0);
        send(c, r.get());
        return;
    }
    scoped_reset(c, data);
}

// Serves both directions of a switch: with set it calls the setter and answers "ack", otherwise it
// calls the getter and answers "enable". The function pointers let the poll and energy-gather
// switches share it.
void cmd_switch(const ctx_t& c, bool set, int (*setter)(uint8_t), int (*getter)()) {
    JsonPtr r = reply_for(c);
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "gwSn", gw_sn().c_str());
    add_msgid_if_given(r.get(), c);
    if (set) {
        const cJSON* e = cJSON_GetObjectItem(c.root, "enable");
        // Only a JSON true or false is accepted. A number such as 1 gives a false ack, and the
        // setter is not called.
        bool ok = cJSON_IsBool(e) && setter(cJSON_IsTrue(e) ? 1 : 0) == 0;
        cJSON_AddBoolToObject(r.get(), "ack", ok);
    } else {
        cJSON_AddBoolToObject(r.get(), "enable", getter() != 0);
    }
    send(c, r.get());
}

}  // namespace

// Routes a command code to its handler, which sends its own reply. The return value is 0 for every
// code, so it does not tell a caller whether the code was known or the command succeeded.
uint8_t mqtt_handle_gateway_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                                uint8_t type, int cmdType) {
    // The context lives on this stack frame; that is enough because each handler takes it by
    // reference and finishes before this call returns.
    ctx_t c{ClientFd, root, msgIdJson, msgid_g, gwSn, type, cmdType};
    switch (cmdType) {
        case E_ADD_GW_TO_PROJ: cmd_add_gw_to_project(c); break;
        case 50:
        case 51: mqtt_handle_ota_cmd(ClientFd, root, msgid_g, type, cmdType); break;
        case 52: cmd_set_gateway_name(c); break;
        case 53: cmd_create_dummy_dev(c); break;
        case 54: cmd_update_area_name(c); break;
        case 55: cmd_update_time_zone(c); break;
        case 56: cmd_get_time_zone(c); break;
        case 57: cmd_set_gw_ip_infor(c); break;
        case 58: cmd_get_gw_ip_infor(c); break;
        case 69: cmd_restart_gateway(c); break;
        case 70: cmd_reset_gateway(c); break;
        // Codes 101 and 103 set a switch, 102 and 104 read the same one back.
        case 101: cmd_switch(c, true, set_gateway_poll, get_gateway_poll); break;
        case 102: cmd_switch(c, false, set_gateway_poll, get_gateway_poll); break;
        case 103: cmd_switch(c, true, set_gateway_energy_gather, get_gateway_energy_gather); break;
        case 104: cmd_switch(c, false, set_gateway_energy_gather, get_gateway_energy_gather); break;
        // An unknown code gets no reply and changes nothing.
        default: return 0;
    }
    return 0;
}
