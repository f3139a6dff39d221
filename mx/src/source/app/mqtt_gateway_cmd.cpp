// Gateway settings commands of the single-bus program (see mqtt_gateway_cmd.h). Every setting is
// checked before anything changes: a refused request leaves files, services and memory as they
// were.
#include "app/mqtt_gateway_cmd.h"
#include "ota/ota.h"

#include <linux/rtc.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/mqtt_handle.h"
#include "app/mqtt_version_cmd.h"
#include "board/board.h"
#include "board/network.h"
#include "common/log.h"
#include "common/timer.h"
#include "mqttClient/mqtt_client.h"
#include "platform/command.h"
#include "platform/db_change.h"
#include "platform/owners.h"
#include "platform/paths.h"
#include "platform/staged_files.h"
#include "platform/text.h"
#include "udp/udp_multicast.h"

namespace {

struct ctx_t {
    int client;
    cJSON* root;
    const char* msgIdItem;  // the request's "msgId" text, null when it carried none
    const char* msgid;      // the dispatcher's message id text ("" when none)
};

template <size_t N>
std::string field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

const char* str_item(const cJSON* o, const char* name) {
    const cJSON* it = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr;
}

std::string sn() { return field(board_common_infor.boardSn); }

cjson_ptr reply(const char* cmd) {
    cjson_ptr r(cJSON_CreateObject());
    if (r) cJSON_AddStringToObject(r.get(), "cmd", cmd);
    return r;
}

void add_msgid_item(cJSON* r, const ctx_t& c) {
    if (c.msgIdItem) cJSON_AddStringToObject(r, "msgId", c.msgIdItem);
}

void send(const ctx_t& c, cJSON* r, const char* log_format = nullptr) {
    if (!r) return;
    char* out = cJSON_Print(r);
    if (!out) return;
    if (log_format) LOG_DEBUG(log_format, out);
    sendMQTTdata(c.client, out, static_cast<int>(std::strlen(out)));
    cJSON_free(out);
}

bool read_file(const char* path, std::string* text) {
    std::ifstream in(plat_path(path), std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return !in.bad();
}

// ---- name, dummy devices ----

// The name is stored first; the gateway takes it (and says so) only once it is on disk.
void cmd_set_name(const ctx_t& c) {
    auto& b = board_common_infor;
    char next[sizeof b.gwName];
    const char* name = str_item(c.root, "name");
    safe_str_copy(next, sizeof next, name ? name : field(b.gwName).c_str());
    const bool ok = add_project_infor(5, next, "") == 0;
    if (ok) safe_str_copy(b.gwName, sizeof b.gwName, next);
    cjson_ptr r = reply("setGatewayNameRes");
    if (r) {
        cJSON_AddStringToObject(r.get(), "gwPid", sn().c_str());
        cJSON_AddBoolToObject(r.get(), "ack", ok);
        send(c, r.get(), "%s");
    }
}

void cmd_create_dummy(const ctx_t& c) {
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(c.root, "data")) {}  // read, nothing is created
    cjson_ptr r = reply("createDummyDevRes");
    if (!r) return;
    add_msgid_item(r.get(), c);
    cJSON_AddStringToObject(r.get(), "gwSn", sn().c_str());
    cJSON_AddBoolToObject(r.get(), "ack", true);
    send(c, r.get());
}

// ---- clock and time zone ----

// The system clock to the local time of a checked text, the hardware clock from it, and the RTC
// with the same local fields.
void set_clock(const char* text, const struct tm& t) {
    plat_run({"date", "-s", text});
    plat_run({"hwclock", "-w"});
    const time_t now = time(nullptr);
    struct tm cur{};
    localtime_r(&now, &cur);
    struct rtc_time rt{};
    rt.tm_year = t.tm_year >= 0 ? t.tm_year : cur.tm_year;
    rt.tm_mon = t.tm_mon >= 0 ? t.tm_mon : cur.tm_mon;
    rt.tm_mday = t.tm_mday;
    rt.tm_hour = t.tm_hour;
    rt.tm_min = t.tm_min;
    rt.tm_sec = t.tm_sec;
    rt.tm_wday = cur.tm_wday;
    rt.tm_isdst = 0;
    set_rtc_time(rt);
}

std::string system_config(const std::string& zone_line) {
    static const char* const ntp[] = {ORV_MX_NTP0, ORV_MX_NTP1, ORV_MX_NTP2, ORV_MX_NTP3};
    std::string s = "\tconfig system\n\toption hostname trovadine\n\toption timezone " + zone_line + "\n\n";
    s += "\tconfig timeserver ntp\n";
    for (const char* n : ntp) s += std::string("\tlist server     ") + n + "\n";
    s += "\toption enabled 1\n\toption enable_server 0\n";
    return s;
}

// The zone as the OS reads it: a UTC offset's sign turned round ("UTC+8" is written "UTC-8");
// a zone without a sign there (a rule or a name) is written as it is. False for a text that
// cannot be a zone (it would reach the configuration files as lines of their own).
bool zone_valid(const char* zone) {
    const size_t len = strnlen(zone, 64);
    if (len > 63 || !timezone_label_valid(zone, len)) {
        LOG_INFO("invalid timezone, len:%d", static_cast<int>(len));
        return false;
    }
    return true;
}

// The three zone files are written beside their places together; false (nothing changed) when
// one of them does not fit.
bool stage_zone(const char* zone, staged_files& files) {
    const size_t len = strnlen(zone, 64);
    std::string os(zone, len);
    if (len > 3 && (os[3] == '+' || os[3] == '-')) os[3] = os[3] == '+' ? '-' : '+';
    os += "\n";
    for (const auto& [path, text] : {std::pair<const char*, std::string>{"/etc/TZ", os}, {"/tzConfig", os},
                                     {"/etc/config/system", system_config(os)}}) {
        if (!files.stage(path, text)) {
            LOG_INFO("open file %s is erro", path);
            return false;
        }
    }
    return true;
}

// The zone's files first, then the clock, then the zone in memory: a zone that cannot be
// written leaves the clock, the files and memory as they were.
void cmd_update_time_zone(const ctx_t& c) {
    bool ok = true;
    const char* t = str_item(c.root, "time");
    struct tm local{};
    const bool time_ok = t && parse_datetime_ymdhms(t, &local) == 0;
    if (t && !time_ok) LOG_INFO("invalid time:%.32s", t);
    const char* z = str_item(c.root, "timezone");
    bool written = true;
    if (z) {
        staged_files files;
        ok = zone_valid(z);
        if (ok) written = stage_zone(z, files) && files.commit();
        if (!written) ok = false;
    }
    if (written) {
        if (time_ok) set_clock(t, local);
        if (z && ok) safe_str_copy(board_common_infor.timeZone, sizeof board_common_infor.timeZone, z);
    }
    cjson_ptr r = reply("updateTimeZoneRes");
    if (!r) return;
    add_msgid_item(r.get(), c);
    cJSON_AddStringToObject(r.get(), "gwPid", sn().c_str());
    cJSON_AddBoolToObject(r.get(), "ack", ok);
    send(c, r.get());
}

void cmd_get_time_zone(const ctx_t& c) {
    const time_t now = time(nullptr);
    struct tm l{};
    localtime_r(&now, &l);
    char buf[32];
    if (!std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &l)) buf[0] = '\0';
    cjson_ptr r = reply("getTimeZoneRes");
    if (!r) return;
    add_msgid_item(r.get(), c);
    cJSON_AddStringToObject(r.get(), "gwSn", sn().c_str());
    cJSON_AddStringToObject(r.get(), "time", buf);
    cJSON_AddStringToObject(r.get(), "timezone", field(board_common_infor.timeZone).c_str());
    send(c, r.get(), "out:%s");
}

// ---- network ----

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

const char* ipv4_item(const cJSON* root, const char* name) {
    const char* t = str_item(root, name);
    return t && is_valid_ipv4_string(t) ? t : nullptr;
}

}  // namespace

bool gateway_set_static_address(const cJSON* root) {
    const char* ip = ipv4_item(root, "ipAddr");
    const char* mask = ipv4_item(root, "mask");
    const char* gw = ipv4_item(root, "defaultGateway");
    // Nothing changes unless all three are good: a half-applied address can cut the gateway off.
    if (!ip || !mask || !gw) return false;
    std::string net, edited;
    if (!read_file("/etc/config/network", &net) || !gateway_network_static_text(net, ip, mask, &edited)) {
        LOG_INFO("no lan interface in %s", "/etc/config/network");
        return false;
    }
    // The files are written beside their places, then the row; only with both on disk do the
    // files take their places and the services, the route and memory change.
    const std::string resolv = std::string("search lan\nnameserver ") + gw + "\nnameserver " ORV_MX_DNS1 "\nnameserver " +
                               ORV_MX_DNS2 "\n";
    staged_files files;
    if (!files.stage("/etc/config/network", edited)) {
        LOG_INFO("open file %s is erro", "/etc/config/network");
        return false;
    }
    if (!files.stage("/resolv.conf", resolv) || !files.stage("/etc/resolv.conf", resolv)) {
        LOG_INFO("open file %s is erro", "/resolv.conf");
        return false;
    }
    {
        db_change change(gwSql);
        if (add_project_infor(4, "static", gw) != 0) change.fail();
        if (change.commit() != SQLITE_OK) return false;
    }
    if (!files.commit()) LOG_INFO("open file %s is erro", "/etc/config/network");
    plat_run({"/etc/init.d/dnsmasq", "stop"});
    plat_run({"/etc/init.d/dnsmasq", "disable"});
    auto& b = board_common_infor;
    // The mode in memory is cleared, not set: the stored row says what the next start takes.
    b.dhcpType[0] = '\0';
    safe_str_copy(b.defaultGwAddr, sizeof b.defaultGwAddr, gw);
    plat_run({"route", "add", "default", "gw", gw});
    return true;
}

void gateway_files_sweep() {
    for (const char* f : {"/etc/config/network", "/resolv.conf", "/etc/resolv.conf", "/etc/TZ", "/tzConfig",
                          "/etc/config/system"})
        staged_files_sweep(f);
}

bool gateway_set_dhcp_address() {
    staged_files files;
    if (!files.stage_copy("/etc/config/DHCPNetwork", "/etc/config/network")) {
        LOG_INFO("copy %s failed", "/etc/config/DHCPNetwork");
        return false;
    }
    {
        db_change change(gwSql);
        if (add_project_infor(4, "dhcp", "") != 0) change.fail();
        if (change.commit() != SQLITE_OK) return false;
    }
    if (!files.commit()) LOG_INFO("copy %s failed", "/etc/config/DHCPNetwork");
    plat_run({"/etc/init.d/dnsmasq", "enable"});
    board_common_infor.dhcpType[0] = '\0';
    return true;
}

namespace {

// ---- cloud fields ----

// The field key and IV: key A and IV A of the UDP protocol (an installation setting).
void field_key(unsigned char key[16], unsigned char iv[16]) {
    if (udp_field_key_a(key, iv) == 0) return;
    std::memcpy(key, ORV_UDP_KEY_A, 16);  // before the UDP module has its settings
    std::memcpy(iv, ORV_UDP_IV_A, 16);
}

// A protected field's text: hexadecimal (either case, even length, at most 512 digits) of the
// AES-128-CTR cipher text. 0 with the clear text (cut to the field), -1 when malformed.
int decipher_field(const char* hex, const unsigned char key[16], const unsigned char iv[16], char* out, size_t size) {
    if (strnlen(hex, 513) > 512) return -1;
    char plain[257];
    if (udp_decrypt_value(hex, key, iv, plain, 256) != 0) return -1;
    safe_str_copy(out, size, plain);
    return 0;
}

// The five protected fields of a request. They are taken only all together: a partial or
// malformed set changes nothing, so what is in memory always matches the running client.
void cloud_fields(const cJSON* root) {
    mqtt_client_public_t next = mqtt_client_public;
    struct {
        const char* key;
        char* dst;
        size_t size;
        uint8_t bit;
        const char* log;
    } fields[] = {
        {"emqAddr", next.serverAddr, sizeof next.serverAddr, 0x01, "Decrypted serverAddr is:%s\n"},
        {"emqPort", next.port, sizeof next.port, 0x02, "Decrypted emqPort is:%s\n"},
        {"emqUsername", next.username, sizeof next.username, 0x04, "Decrypted username is:%s\n"},
        {"emqPasswd", next.passwd, sizeof next.passwd, 0x08, nullptr},
        {"emqClientId", next.clientId, sizeof next.clientId, 0x10, "Decrypted clientId is:%s\n"},
    };
    unsigned char key[16], iv[16];
    field_key(key, iv);
    uint8_t bits = 0;
    for (auto& f : fields) {
        const char* hex = str_item(root, f.key);
        if (!hex) continue;
        // The password is never shown, so a client sends back an empty one to keep it.
        if (f.bit == 0x08 && hex[0] == 0) {
            if (next.passwd[0]) bits |= f.bit;
            continue;
        }
        if (decipher_field(hex, key, iv, f.dst, f.size) != 0) continue;
        bits |= f.bit;
        if (f.log) LOG_DEBUG(f.log, f.dst);
    }
    if (bits != 0x1F) {
        if (bits) LOG_INFO("cloud settings incomplete:%02x, nothing changed", bits);
        return;
    }
    next.flag = 1;
    void* running = mqtt_client_public.handle;
    if (running) mqtt_destroy(running);
    next.handle = nullptr;
    mqtt_client_public = next;
    mqtt_infor_write(mqtt_client_public);
    mqtt_client_init();
}

void cmd_set_ip(const ctx_t& c) {
    const char* mode = str_item(c.root, "mode");
    int ack = -1;  // -1: no "ack" (an unknown mode)
    if (mode && std::strcmp(mode, "static") == 0) ack = gateway_set_static_address(c.root) ? 1 : 0;
    else if (mode && std::strcmp(mode, "dhcp") == 0) ack = gateway_set_dhcp_address() ? 1 : 0;
    cloud_fields(c.root);
    if (!mode) return;
    cjson_ptr r = reply("setGwIpInforRes");
    if (!r) return;
    add_msgid_item(r.get(), c);
    cJSON_AddStringToObject(r.get(), "gwPid", sn().c_str());
    if (ack >= 0) cJSON_AddBoolToObject(r.get(), "ack", ack == 1);
    send(c, r.get());
}

std::string enciphered(const char* text, size_t max) {
    unsigned char key[16], iv[16];
    field_key(key, iv);
    return udp_encrypt_value(std::string(text, strnlen(text, max)).c_str(), key, iv);
}

void cmd_get_ip(const ctx_t& c) {
    cjson_ptr r = reply("getGwIpInforRes");
    if (!r) return;
    const auto& b = board_common_infor;
    cJSON_AddStringToObject(r.get(), "msgId", c.msgid);
    if (field(b.dhcpType) == "static") {
        cJSON_AddStringToObject(r.get(), "mode", "static");
        cJSON_AddStringToObject(r.get(), "ipAddr", field(b.ipAddr).c_str());
        cJSON_AddStringToObject(r.get(), "mask", field(b.netmask).c_str());
        cJSON_AddStringToObject(r.get(), "defaultGateway", field(b.defaultGwAddr).c_str());
    } else {
        cJSON_AddStringToObject(r.get(), "mode", "dhcp");
    }
    const auto& m = mqtt_client_public;
    cJSON_AddStringToObject(r.get(), "emqAddr", enciphered(m.serverAddr, sizeof m.serverAddr).c_str());
    cJSON_AddStringToObject(r.get(), "emqPort", enciphered(m.port, sizeof m.port).c_str());
    cJSON_AddStringToObject(r.get(), "emqUsername", enciphered(m.username, sizeof m.username).c_str());
    cJSON_AddStringToObject(r.get(), "emqPasswd", "");  // a secret is never handed out
    cJSON_AddStringToObject(r.get(), "emqClientId", enciphered(m.clientId, sizeof m.clientId).c_str());
    send(c, r.get());
}

// ---- switches ----

void cmd_switch(const ctx_t& c, const char* res, bool set, int (*write)(uint8_t), void (*apply)(uint8_t),
                uint8_t (*get)()) {
    cjson_ptr r = reply(res);
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "gwSn", sn().c_str());
    cJSON_AddStringToObject(r.get(), "msgId", c.msgid);
    if (!set) {
        cJSON_AddBoolToObject(r.get(), "enable", get() != 0);
    } else {
        const cJSON* e = cJSON_GetObjectItem(c.root, "enable");
        bool ok = false;
        if (cJSON_IsBool(e)) {
            const uint8_t v = cJSON_IsTrue(e) ? 1 : 0;
            ok = write(v) == 1;
            if (ok) apply(v);
        }
        cJSON_AddBoolToObject(r.get(), "ack", ok);
    }
    send(c, r.get());
}

}  // namespace

void mqtt_gateway_field_key(unsigned char key[16], unsigned char iv[16]) { field_key(key, iv); }

bool gateway_network_static_text(const std::string& in, const char* ip, const char* mask, std::string* out) {
    std::vector<std::string> lines;
    std::stringstream ss(in);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    const bool final_newline = !in.empty() && in.back() == '\n';
    size_t begin = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string t = trimmed(lines[i]);
        if (t == "config interface 'lan'" || t == "config interface \"lan\"" || t == "config interface lan") {
            begin = i;
            break;
        }
    }
    if (begin == lines.size()) return false;
    size_t end = begin + 1;
    while (end < lines.size() && !starts_with(trimmed(lines[end]), "config ")) ++end;
    const std::string proto_line = "         option proto 'static'";
    const std::string ip_line = std::string("        option ipaddr '") + ip + "'";
    const std::string mask_line = std::string("        option netmask '") + mask + "'";
    size_t proto = 0, addr = 0, net = 0;  // 0: not found (the header is at begin)
    for (size_t i = begin + 1; i < end; ++i) {
        const std::string t = trimmed(lines[i]);
        if (!proto && starts_with(t, "option proto")) proto = i;
        if (!addr && starts_with(t, "option ipaddr")) addr = i;
        if (!net && starts_with(t, "option netmask")) net = i;
    }
    if (proto) lines[proto] = proto_line;
    if (addr) lines[addr] = ip_line;
    if (net) lines[net] = mask_line;
    size_t at = (proto ? proto : begin) + 1;
    if (!proto) lines.insert(lines.begin() + static_cast<long>(begin) + 1, proto_line);
    if (!addr) lines.insert(lines.begin() + static_cast<long>(at++), ip_line);
    if (!net) lines.insert(lines.begin() + static_cast<long>(at), mask_line);
    LOG_DEBUG("set ip cmd :%s", ip_line.c_str());
    LOG_DEBUG("set netmask cmd :%s", mask_line.c_str());
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (i + 1 < lines.size() || final_newline) text += "\n";
    }
    *out = text;
    return true;
}

uint8_t mqtt_handle_gateway_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                                const char* cmd) {
    if (!cmd) return 0;
    if (std::strcmp(cmd, "getVersion") == 0) return mqtt_handle_version_cmd(ClientFd, root, msgIdJson, msgid_g, gwSn, cmd);
    const ctx_t c{ClientFd, root, cJSON_IsString(msgIdJson) ? msgIdJson->valuestring : nullptr, msgid_g ? msgid_g : ""};
    if (std::strcmp(cmd, "setGatewayName") == 0) cmd_set_name(c);
    else if (std::strcmp(cmd, "createDummyDev") == 0) cmd_create_dummy(c);
    else if (std::strcmp(cmd, "updateTimeZone") == 0) cmd_update_time_zone(c);
    else if (std::strcmp(cmd, "getTimeZone") == 0) cmd_get_time_zone(c);
    else if (std::strcmp(cmd, "setGwIpInfor") == 0) cmd_set_ip(c);
    else if (std::strcmp(cmd, "getGwIpInfor") == 0) cmd_get_ip(c);
    else if (std::strcmp(cmd, "setGatewayPoll") == 0)
        cmd_switch(c, "setGatewayPollRes", true, gateway_poll_enable_write, set_gateway_poll_enable, get_gateway_poll_enable);
    else if (std::strcmp(cmd, "getGatewayPoll") == 0)
        cmd_switch(c, "getGatewayPollRes", false, gateway_poll_enable_write, set_gateway_poll_enable, get_gateway_poll_enable);
    else if (std::strcmp(cmd, "setGatewayEnergyGather") == 0)
        cmd_switch(c, "setGatewayEnergyGatherRes", true, gateway_energy_gather_enable_write,
                   set_gateway_energy_gather_enable, get_gateway_energy_gather_enable);
    else if (std::strcmp(cmd, "getGatewayEnergyGather") == 0)
        cmd_switch(c, "getGatewayEnergyGatherRes", false, gateway_energy_gather_enable_write,
                   set_gateway_energy_gather_enable, get_gateway_energy_gather_enable);
    else if (std::strcmp(cmd, "otaUpgrade") == 0)
        mqtt_ota_upgrade(ClientFd, root, msgid_g ? msgid_g : "");
    else if (std::strcmp(cmd, "otaLocalUpgrade") == 0)
        mqtt_ota_local_upgrade(ClientFd, root, msgid_g ? msgid_g : "");
    else
        return 0;
    return 1;
}
