// Fuzz target of the UDP protocol's parsers: the first input byte picks the path. 0: a whole
// datagram as the receive thread routes it; 1: a group frame; 2: the rest is a command word,
// encrypted as an app would, with a discovery request's members after its first zero byte.
// Replies are captured, never sent, and issued logins go nowhere.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "encrypt/encrypt.h"
#include "udp/udp_multicast.h"

namespace {

const char kKey[] = "FuzzKeyA-16chars";
const char kIv[] = "1234123412341234";

void view(udp_gateway_view_t* v) {
    v->ip = "192.0.2.10";
    v->sn = "FUZZSN";
    v->devType = "FFF1";
    v->channels = std::string(1, '\0');
}


void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    udp_program_t p{};
    p.datagram_size = 2048;
    memcpy(p.keys.keyA, kKey, 16);
    memcpy(p.keys.ivA, kIv, 16);
    memcpy(p.keys.keyB, kKey, 16);
    memcpy(p.keys.ivB, kIv, 16);
    memcpy(p.keys.moduleKey, kKey, 16);
    p.gateway_view = view;
    p.discover_rule = udp_discover_rule_four_channel;
    p.encryption_on = [] { return true; };
    p.store_login = [](const char*, const char*, const char*, bool) { return 0; };
    p.cloud_settings = [](const char*, const char*, const char*) {};
    p.management = [](const char*, const cJSON*, const char*) {};
    p.plain_command = [](const char*, const cJSON*) {};
    p.group_frame = [](const cJSON*) {};
    p.transmit = [](const uint8_t*, size_t, const char*, int) {};
    udp_protocol_configure(p);
}

std::string enc_hex(const std::string& text, const char* key) {
    std::vector<unsigned char> out(text.size() + 1);
    encrypt(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
            reinterpret_cast<const unsigned char*>(key), reinterpret_cast<const unsigned char*>(kIv), out.data());
    return udp_bytes_to_hex(out.data(), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    const uint8_t* rest = data + 1;
    size_t n = size - 1;
    switch (data[0] % 3) {
        case 0:
            udp_handle_datagram(rest, n, "192.0.2.20");
            break;
        case 1: {
            std::string text;
            udp_parse_group_frame(rest, n, &text);
            udp_handle_datagram(rest, n, "192.0.2.20");
            break;
        }
        default: {
            std::string in(reinterpret_cast<const char*>(rest), n);
            size_t z = in.find('\0');
            std::string word = in.substr(0, z), members = z == std::string::npos ? "" : in.substr(z + 1);
            const std::string pk = "FuzzPrivateKey16";
            std::string req = "{\"cmd\":\"" + enc_hex(pk + enc_hex(word, pk.c_str()), kKey) + "\"" +
                              (members.empty() ? "" : "," + members) + "}";
            udp_handle_datagram(reinterpret_cast<const uint8_t*>(req.data()), req.size(), "192.0.2.20");
            char pko[17], w[256];
            udp_decode_command_word(req.c_str(), false, pko, w);
            break;
        }
    }
    return 0;
}
