// What both programs do alike with the frames of the UDP multicast protocol (udp_multicast.h):
// gateway-to-gateway status questions ("readDev") and answers ("readDevRes"), another gateway's
// reset, and the plain management commands ("addGwToProject", "identifyDev", "restartGw"). The
// program hands in its devices, its stored settings and its actions once, at start-up, as a
// udp_peer_program_t, when it builds its protocol profile (udp_peer_attach).
#pragma once
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/text.h"
#include "udp/udp_multicast.h"

// One device of a question or an answer.
struct udp_dev_ref_t {
    uint16_t type = 0;
    uint8_t instance = 0;
    bool typeAsText = false;  // "devType" came as text: answered as "%04X%02X" (type, instance)
    uint16_t channel = 0;
    uint16_t address = 0;
};

// The state a question asks for: dpid 20 (status), 22 (brightness) and 23 (colour temperature).
struct udp_dev_values_t {
    int status = 0;
    int bright = 0;
    int cct = 0;
};

// Numbers of the project settings "addGwToProject" stores (the stored project rows).
enum udp_project_setting_e { UDP_PROJECT_UUID = 1, UDP_PROJECT_FLOOR = 2, UDP_PROJECT_GATEWAY_TYPE = 3 };

struct udp_peer_program_t {
    bool dev_type_text = false;  // "devType" may also be hexadecimal text: four digits of type, two of instance
    const char* level_name = "bright_value";  // the level's name in the "readDevRes" log line
    std::string (*own_sn)() = nullptr;
    bool (*search_running)() = nullptr;  // a bus search: "readDev" goes unanswered meanwhile
    // "readDev": the state of one of this gateway's devices.
    udp_dev_values_t (*device_values)(const udp_dev_ref_t& dev) = nullptr;
    // "readDevRes": the answer of gateway fromSn (may be null) to a question of this one.
    void (*device_answer)(const char* fromSn, const udp_dev_ref_t& dev, const udp_dev_values_t& values) = nullptr;
    // "resetGateway" of another gateway: its copies here are cleared.
    void (*peer_reset)(const char* sn) = nullptr;
    // Any other frame of another gateway (sn its sender).
    void (*peer_frame)(const cJSON* request, const char* sn) = nullptr;
    // A plain command that names no gateway, asked before the gateway is checked; true when it
    // was this program's (null: none).
    bool (*unaddressed_command)(const char* cmd, const cJSON* request) = nullptr;
    // Stores one project setting (name: the floor's name, null to keep the stored one); a
    // setting the program does not keep is let go.
    // False when the setting did not reach the disk (the program then keeps its old one).
    bool (*project_setting)(udp_project_setting_e which, const char* value, const char* name) = nullptr;
    // Whether a private key belongs to a login issued by discovery.
    bool (*private_key_known)(const char* privateKey) = nullptr;
    // An encrypted management word from an app with such a key, addressed to this gateway.
    void (*management)(const char* word, const cJSON* request) = nullptr;
    void (*identify)() = nullptr;  // "identifyDev"
    void (*restart)() = nullptr;   // "restartGw"
    void (*log)(const char* line) = nullptr;  // may be null
};

// Takes the program's side; the protocol profile with this module's handlers of group frames,
// plain and management commands, and the program's log. At start-up, before the protocol runs.
udp_program_t udp_peer_attach(udp_program_t protocol, const udp_peer_program_t& program);

// A decrypted group frame (the protocol's group_frame).
void udp_peer_group_frame(const cJSON* request);
// A plain command (the protocol's plain_command).
void udp_peer_plain_command(const char* cmd, const cJSON* request);
// An encrypted management word with the requester's private key (the protocol's management).
void udp_peer_management(const char* word, const cJSON* request, const char* privateKey);
// A reply to a management command: plain, to the group at the send port.
void udp_peer_reply(const cJSON* reply);

// The string member name, or null.
const char* udp_json_string(const cJSON* object, const char* name);
// The integer member name within lo..hi, else fallback.
int udp_json_int_or(const cJSON* object, const char* name, long long lo, long long hi, int fallback);
// "devType" as a number or (when text is allowed) hexadecimal text; false (type 0) otherwise.
bool udp_read_dev_type(const cJSON* item, bool text, udp_dev_ref_t* dev);
// Whether sn names this gateway (the first 16 characters).
bool udp_peer_is_own(const char* sn);

// The "readDevRes" of this gateway (own serial number ownSn) to a question, heap text or null.
char* udp_read_dev_reply(const cJSON* question, const udp_dev_ref_t& dev, const udp_dev_values_t& values,
                         const std::string& ownSn);
// The values of an answer's "property" list (members left out stay 0); false when it has none.
bool udp_read_dev_values(const cJSON* data, udp_dev_values_t* values);

// The build's factory keys (ORV_UDP_KEY_A, ORV_UDP_IV_A, ORV_UDP_KEY_B, ORV_UDP_IV_B, ORV_MODULE_KEY).
udp_keys_t udp_factory_keys();

// A fixed-size text field of a program's settings as a string (up to its first zero byte).
template <size_t N>
std::string udp_field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The identity fields of a discovery reply from a program's board settings (same member names
// in both programs), and its channel numbers.
template <class Board>
void udp_view_from_board(const Board& b, const uint16_t* channels, int count, udp_gateway_view_t* v) {
    v->ip = udp_field_text(b.ipAddr);
    v->sn = udp_field_text(b.boardSn);
    v->name = udp_field_text(b.gwName);
    v->gatewayType = udp_field_text(b.gatewayType);
    v->projUuid = udp_field_text(b.projUuid);
    v->ipMode = udp_field_text(b.dhcpType);
    for (int i = 0; i < count; ++i) v->channels.push_back(static_cast<char>(channels[i] & 0xFF));
}

// The status a question asks for from a program's device records (members mDevType, channel,
// mDevAddr, instanceNo; status and cct_value beside its brightness member), and back.
template <class Info>
Info udp_dev_info(const udp_dev_ref_t& d) {
    Info i{};
    i.mDevType = d.type;
    i.channel = d.channel;
    i.mDevAddr = d.address;
    i.instanceNo = d.instance;
    return i;
}
template <class Rec, class B>
udp_dev_values_t udp_dev_values_of(const Rec& r, int status, B Rec::*bright) {
    return {status, static_cast<int>(r.*bright), static_cast<int>(r.cct_value)};
}
template <class Rec, class B>
Rec udp_dev_record(const udp_dev_values_t& v, B Rec::*bright) {
    Rec r{};
    r.status = static_cast<decltype(r.status)>(v.status);
    r.*bright = static_cast<B>(v.bright);
    r.cct_value = static_cast<decltype(r.cct_value)>(v.cct);
    return r;
}

// The cloud-broker fields a discovery carries, into a program's cloud settings (same member
// names in both programs); pass and addr may be null.
template <class Cloud>
void udp_store_cloud_settings(Cloud& c, const char* username, const char* passwd, const char* addr) {
    if (username) safe_str_copy(c.username, sizeof c.username, username);
    if (passwd) safe_str_copy(c.passwd, sizeof c.passwd, passwd);
    if (addr) {
        safe_str_copy(c.serverAddr, sizeof c.serverAddr, addr);
        c.flag = 1;
    }
}

// Stores one "addGwToProject" setting: the bounded text goes to store(index, text, name) for the
// program's project row first, and into its board settings (same member names in both programs)
// only when store says it is on disk. False when it is not.
template <class Board, class Store>
bool udp_store_project_setting(Board& b, udp_project_setting_e which, const char* value, const char* name,
                               Store store) {
    if (which == UDP_PROJECT_UUID) {
        char v[sizeof b.projUuid];
        safe_str_copy(v, sizeof v, value);
        if (!store(1, v, "")) return false;
        safe_str_copy(b.projUuid, sizeof b.projUuid, v);
    } else if (which == UDP_PROJECT_GATEWAY_TYPE) {
        char v[sizeof b.gatewayType];
        safe_str_copy(v, sizeof v, value);
        if (!store(3, v, "")) return false;
        safe_str_copy(b.gatewayType, sizeof b.gatewayType, v);
    } else if (which == UDP_PROJECT_FLOOR) {
        char id[sizeof b.floorId], floor[sizeof b.floorName];
        safe_str_copy(id, sizeof id, value);
        safe_str_copy(floor, sizeof floor, name ? name : b.floorName);
        if (!store(2, id, floor)) return false;
        safe_str_copy(b.floorId, sizeof b.floorId, id);
        safe_str_copy(b.floorName, sizeof b.floorName, floor);
    }
    return true;
}
