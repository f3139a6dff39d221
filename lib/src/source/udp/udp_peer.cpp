// Gateway-to-gateway frames and plain management commands (see udp_peer.h).
#include "udp/udp_peer.h"

#include <cstdio>

#include "platform/number.h"
#include "platform/owners.h"
#include "platform/text_format.h"

// The factory keys come from the build (ORV_MODULE_KEY, ORV_UDP_KEY_A, ...).
static_assert(sizeof(ORV_MODULE_KEY) == 17 && sizeof(ORV_UDP_KEY_A) == 17 && sizeof(ORV_UDP_IV_A) == 17 &&
                  sizeof(ORV_UDP_KEY_B) == 17 && sizeof(ORV_UDP_IV_B) == 17,
              "factory keys and IVs are 16 characters");

namespace {

// Keeps the program's hooks in one shared object, which udp_peer_attach fills before the handlers
// below use it. A group frame enters at udp_peer_group_frame, a plain command at
// udp_peer_plain_command and an encrypted management word at udp_peer_management. These compare
// serial numbers through udp_peer_is_own, then call a hook or answer the frame themselves. The
// JSON readers turn missing or out-of-range members into defaults, so a malformed frame gives
// zeros or is dropped. The optional hooks are tested for null before they are called.
udp_peer_program_t peer{};

void say(const std::string& line) {
    if (peer.log) peer.log(line.c_str());
}

// Without the own_sn hook the serial number is an empty string.
std::string own_sn() { return peer.own_sn ? peer.own_sn() : std::string(); }

// The device a question or an answer names ("data": "devType", "channel", "address").
udp_dev_ref_t dev_of(const cJSON* data) {
    // The result of udp_read_dev_type is not looked at: an unreadable "devType" leaves type 0.
    // Address and channel fall back in the same way, so an address of 70000 is read as 0.
    udp_dev_ref_t d;
    udp_read_dev_type(cJSON_GetObjectItem(data, "devType"), peer.dev_type_text, &d);
    d.address = static_cast<uint16_t>(udp_json_int_or(data, "address", 0, 0xFFFF, 0));
    d.channel = static_cast<uint16_t>(udp_json_int_or(data, "channel", 0, 0xFFFF, 0));
    return d;
}

// "readDev": another gateway asks for the state of one of this gateway's devices.
void read_dev(const cJSON* r) {
    const cJSON* data = cJSON_GetObjectItem(r, "data");
    // The question is dropped without a reply during a bus search, when "data" is not an object,
    // or when no hook can supply the values.
    if ((peer.search_running && peer.search_running()) || !cJSON_IsObject(data) || !peer.device_values) return;
    const udp_dev_ref_t d = dev_of(data);
    char* text = udp_read_dev_reply(r, d, peer.device_values(d), own_sn());
    if (!text) return;
    // Answers between gateways go out encrypted on port 1900, while udp_peer_reply sends plain
    // text to the configured send port.
    send_frame_mulicast(reinterpret_cast<const uint8_t*>(text), static_cast<int>(strlen(text)), 1900, ENCRYPT_TYPE);
    cJSON_free(text);
}

// "readDevRes": the answer to a question this gateway asked.
void read_dev_res(const cJSON* r) {
    const cJSON* data = cJSON_GetObjectItem(r, "data");
    if (!cJSON_IsObject(data)) return;
    const udp_dev_ref_t d = dev_of(data);
    udp_dev_values_t v;
    // An answer without a "property" array is dropped here, before device_answer could take zeros
    // for a real state.
    if (!udp_read_dev_values(data, &v)) return;
    if (peer.device_answer) peer.device_answer(udp_json_string(r, "FromSn"), d, v);
    say(text_printf("++++++++udp res devType:%d,channel:%d,addr:%d,%s:%d\n", d.type, d.channel, d.address,
                    peer.level_name ? peer.level_name : "bright_value", v.bright));
}

void add_gw_to_project(const cJSON* r) {
    cjson_ptr reply(cJSON_CreateObject());
    if (!reply) return;
    cJSON_AddStringToObject(reply.get(), "cmd", "addGwToProjectRes");
    cJSON_AddStringToObject(reply.get(), "gwSn", own_sn().c_str());
    // "ack" true only when every setting given reached the disk.
    bool ok = true;
    if (peer.project_setting) {
        // The settings are stored one after another, and a member that is missing or not a string
        // is skipped without spoiling the "ack".
        if (const char* uuid = udp_json_string(r, "projUuid")) {
            say(text_printf("projUuid:%s", uuid));
            ok = peer.project_setting(UDP_PROJECT_UUID, uuid, nullptr);
        }
        // The test of ok stops the chain at the first failure. If the project id is stored but the
        // gateway type fails, the floor is not tried and "ack" is false, yet the project id stays
        // stored.
        if (const char* type = udp_json_string(r, "gatayType"); ok && type)
            ok = peer.project_setting(UDP_PROJECT_GATEWAY_TYPE, type, nullptr);
        if (const char* floor = udp_json_string(r, "floorId"); ok && floor)
            ok = peer.project_setting(UDP_PROJECT_FLOOR, floor, udp_json_string(r, "floorName"));
    }
    cJSON_AddBoolToObject(reply.get(), "ack", ok ? 1 : 0);
    udp_peer_reply(reply.get());
}

}  // namespace

// Replaces four members of the given profile and passes the rest through unchanged. The hooks are
// copied into peer without a lock, so this has to run before another thread can deliver frames.
udp_program_t udp_peer_attach(udp_program_t protocol, const udp_peer_program_t& program) {
    peer = program;
    protocol.group_frame = udp_peer_group_frame;
    protocol.plain_command = udp_peer_plain_command;
    protocol.management = udp_peer_management;
    protocol.log = program.log;
    return protocol;
}

// The private key is checked first and the address second. An empty key, an unknown key or a
// missing private_key_known hook refuses the word with a log line; a word for another gateway is
// dropped silently. privateKey must not be null, because its first character is read at once.
void udp_peer_management(const char* word, const cJSON* r, const char* privateKey) {
    if (!privateKey[0] || !peer.private_key_known || !peer.private_key_known(privateKey)) {
        say(text_printf("[%s]----find no private pwd", "udp_mulicast_handl"));
        return;
    }
    if (!udp_peer_is_own(udp_json_string(r, "gwSn"))) return;
    if (peer.management) peer.management(word, r);
}

// The returned pointer belongs to the JSON tree: it must not be freed and is valid only as long as
// the tree is. A member of another type counts as missing.
const char* udp_json_string(const cJSON* o, const char* name) {
    const cJSON* it = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr;
}

// lo and hi must themselves fit an int, since the accepted value is narrowed to one.
int udp_json_int_or(const cJSON* o, const char* name, long long lo, long long hi, int fallback) {
    long long v = 0;
    return json_int_in(cJSON_GetObjectItem(o, name), lo, hi, &v) ? static_cast<int>(v) : fallback;
}

// The fields are reset first, so a failed read leaves type 0 and instance 0 rather than old
// values. A number is tried before text, even when text is allowed.
bool udp_read_dev_type(const cJSON* it, bool text, udp_dev_ref_t* d) {
    d->type = 0;
    d->instance = 0;
    d->typeAsText = false;
    long long v = 0;
    if (json_int_in(it, 0, 0xFFFF, &v)) {
        d->type = static_cast<uint16_t>(v);
        return true;
    }
    if (!text || !cJSON_IsString(it) || !it->valuestring) return false;
    const char* t = it->valuestring;
    // Looking at no more than 8 characters is enough, as only the first six are used.
    const size_t n = strnlen(t, 8);
    if (n < 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if (hex_value(t[i]) < 0) return false;
    d->type = static_cast<uint16_t>(hexStrToInt(t, 4));
    // The instance needs both of its digits. "00A102" gives type 161, instance 2 and typeAsText;
    // "00A1" or "00A10" gives type 161, instance 0 and typeAsText false, so the reply then carries
    // a plain number.
    if (n >= 6 && hex_value(t[4]) >= 0 && hex_value(t[5]) >= 0) {
        d->instance = static_cast<uint8_t>(hexStrToInt(t + 4, 2));
        d->typeAsText = true;
    }
    return true;
}

// Only sn is cut to 16 characters; the own serial number is compared whole. A null sn is not this
// gateway's, so a question or answer without "FromSn" passes as coming from another one.
bool udp_peer_is_own(const char* sn) {
    return sn && own_sn() == std::string(sn, strnlen(sn, 16));
}

char* udp_read_dev_reply(const cJSON* question, const udp_dev_ref_t& d, const udp_dev_values_t& values,
                         const std::string& ownSn) {
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return nullptr;
    // The reply is addressed by turning the question round: the asker's "FromSn" becomes "gwSn",
    // which is what udp_peer_group_frame on the asker's side compares with its own serial number.
    if (const char* from = udp_json_string(question, "FromSn")) cJSON_AddStringToObject(root.get(), "gwSn", from);
    cJSON_AddStringToObject(root.get(), "cmd", "readDevRes");
    cJSON* out = cJSON_AddObjectToObject(root.get(), "data");
    if (d.typeAsText) {
        char t[8];
        // Four digits of type, two of instance and the zero byte take 7 of the 8 bytes. Type 161
        // with instance 2 becomes "00A102", the same form that udp_read_dev_type accepts.
        snprintf(t, sizeof t, "%04X%02X", d.type, d.instance);
        cJSON_AddStringToObject(out, "devType", t);
    } else {
        cJSON_AddNumberToObject(out, "devType", d.type);
    }
    cJSON_AddNumberToObject(out, "channel", d.channel);
    cJSON_AddNumberToObject(out, "address", d.address);
    cJSON* prop = cJSON_AddArrayToObject(out, "property");
    const int list[3][2] = {{20, values.status}, {22, values.bright}, {23, values.cct}};
    for (const auto& v : list) {
        cJSON* e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "dpid", v[0]);
        cJSON_AddNumberToObject(e, "value", v[1]);
        cJSON_AddItemToArray(prop, e);
    }
    // The answerer's own serial number, so that the asker can tell whose answer it is.
    cJSON_AddStringToObject(root.get(), "FromSn", ownSn.c_str());
    // The caller owns this text and releases it with cJSON_free, as read_dev does.
    return cJSON_Print(root.get());
}

// *values is touched only once the array is found, so a false result leaves the caller's struct as
// it was.
bool udp_read_dev_values(const cJSON* data, udp_dev_values_t* values) {
    const cJSON* prop = cJSON_GetObjectItem(data, "property");
    if (!cJSON_IsArray(prop)) return false;
    say(text_printf("[%d] arrysize:%d", __LINE__, cJSON_GetArraySize(prop)));
    *values = udp_dev_values_t{};
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, prop) {
        long long value = 0;
        // An element that is no object, or whose value is outside 0..65535, is skipped and the
        // rest of the list still counts.
        if (!cJSON_IsObject(e) || !json_int_in(cJSON_GetObjectItem(e, "value"), 0, 0xFFFF, &value)) continue;
        // A missing dpid reads as 0 and matches no case. When a dpid occurs twice, the later
        // element wins.
        switch (udp_json_int_or(e, "dpid", 0, 255, 0)) {
            case 22: values->bright = static_cast<int>(value); break;
            case 20: values->status = static_cast<int>(value); break;
            case 23: values->cct = static_cast<int>(value); break;
            default: break;
        }
    }
    return true;
}

void udp_peer_group_frame(const cJSON* r) {
    const char* cmd = udp_json_string(r, "cmd");
    const char* sn = udp_json_string(r, "gwSn");
    if (cmd && strcmp(cmd, "readDev") == 0) {
        // Addressed to this gateway, asked by another one.
        if (udp_peer_is_own(sn) && !udp_peer_is_own(udp_json_string(r, "FromSn"))) read_dev(r);
        // Returns even when the question was for another gateway, so a "readDev" frame does not
        // reach peer_frame. "readDevRes" below is handled alike.
        return;
    }
    if (cmd && strcmp(cmd, "readDevRes") == 0) {
        if (udp_peer_is_own(sn) && !udp_peer_is_own(udp_json_string(r, "FromSn"))) read_dev_res(r);
        return;
    }
    // Every other frame names its sender: this gateway's own frames are not acted on again.
    if (!sn || udp_peer_is_own(sn)) return;
    // A reset is kept from peer_frame even when there is no peer_reset hook. A frame without "cmd"
    // still goes to peer_frame.
    if (cmd && strcmp(cmd, "resetGateway") == 0) {
        if (peer.peer_reset) peer.peer_reset(sn);
    } else if (peer.peer_frame) {
        peer.peer_frame(r, sn);
    }
}

// unaddressed_command is asked before "gwSn" is looked at, and its true ends the handling. After
// that the command must name this gateway, and an unknown word is ignored without a reply. cmd
// must not be null.
void udp_peer_plain_command(const char* cmd, const cJSON* r) {
    if (peer.unaddressed_command && peer.unaddressed_command(cmd, r)) return;
    if (!udp_peer_is_own(udp_json_string(r, "gwSn"))) return;
    if (strcmp(cmd, "addGwToProject") == 0) {
        add_gw_to_project(r);
    } else if (strcmp(cmd, "identifyDev") == 0) {
        if (peer.identify) peer.identify();
    } else if (strcmp(cmd, "restartGw") == 0) {
        if (peer.restart) peer.restart();
    }
}

// The caller keeps ownership of reply; only the text printed from it is released here. If printing
// fails, nothing is sent.
void udp_peer_reply(const cJSON* reply) {
    char* text = cJSON_Print(reply);
    if (!text) return;
    send_frame_mulicast(reinterpret_cast<const uint8_t*>(text), static_cast<int>(strlen(text)), udp_settings().sendPort,
                        NOENCRYPT_TYPE);
    cJSON_free(text);
}

udp_keys_t udp_factory_keys() {
    // The copies take 16 of the 17 bytes of each literal, leaving out the closing zero, so these
    // fields are raw bytes and not C strings.
    udp_keys_t k{};
    memcpy(k.keyA, ORV_UDP_KEY_A, 16);
    memcpy(k.ivA, ORV_UDP_IV_A, 16);
    memcpy(k.keyB, ORV_UDP_KEY_B, 16);
    memcpy(k.ivB, ORV_UDP_IV_B, 16);
    memcpy(k.moduleKey, ORV_MODULE_KEY, 16);
    return k;
}
