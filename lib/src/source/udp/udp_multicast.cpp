// UDP multicast protocol of both programs (see udp_multicast.h). No key, password, private key
// or decrypted credential is ever logged.
#include "udp/udp_multicast.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encrypt/encrypt.h"
#include "platform/owners.h"
#include "platform/paths.h"
#include "platform/text.h"

// Receives JSON datagrams from a multicast group, answers discovery requests and passes other
// commands to callbacks the host program supplies. udp_protocol_configure() must run first;
// multicast_net_ip_init() then loads the settings, joins the group and starts the receiving
// thread, which queues datagrams and hands them one at a time to udp_handle_datagram(). Replies
// are built by discover_reply() and leave through send_frame_mulicast(). A home-automation
// discovery may take two steps: its key is kept and this flag raised, and makeHASystemUdpFrame()
// then issues the login under that key.
std::atomic<uint8_t> g_discover_udp_flag{0};

namespace {

constexpr const char* kDefaultGroup = "239.255.255.250";
constexpr int kAnnouncePort = 50560;
constexpr int kSendFirstPort = 13062;
constexpr const char* kGroupTag = "writeGroupMulicast";
constexpr size_t kGroupTagLen = 18;
// The 18 tag bytes and a two-byte length, high byte first.
constexpr size_t kGroupHeader = 20;
// Counted after decoding, so it stands for 512 hex digits.
constexpr size_t kMaxHexBytes = 256;

// Written once by udp_protocol_configure() and read without a lock, so it must be in place before
// other threads use this code.
udp_program_t program{};
bool configured = false;
// Read by senders on any thread, replaced once by the start-up.
std::mutex settings_mutex;
udp_settings_t settings;

struct multicast_net_t {
    int sock = -1;
    std::thread thread;
};
// Allocated and never deleted, so no destructor runs on it at process exit while the detached
// thread still reads sock.
multicast_net_t& multicast_net = *new multicast_net_t;  // the thread runs for the life of the process

// Private key of the latest home-automation discovery; written before the flag is raised.
std::mutex ha_key_mutex;
// Sixteen key characters and a closing zero; guarded by ha_key_mutex.
char udpHAPrivatePwd[17] = {};

using JsonPtr = cjson_ptr;
// cJSON_Print() takes memory from cJSON's own allocator, which a program may replace, so the text
// goes back through cJSON_free().
struct TextDeleter {
    void operator()(char* p) const { cJSON_free(p); }
};
using TextPtr = std::unique_ptr<char, TextDeleter>;

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Does nothing without a log callback, and cuts text past 511 characters.
void log_line(const char* format, ...) {
    if (!program.log) return;
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    program.log(buf);
}

size_t datagram_size() { return program.datagram_size ? program.datagram_size : 2048; }
// Received datagrams may be as large as the largest either program sends.
constexpr size_t kReceiveSize = 16384;

// cJSON_GetObjectItem() ignores case and gives null for a null object, so a missing document reads
// as one without the field.
const cJSON* item(const cJSON* object, const char* name) { return cJSON_GetObjectItem(object, name); }
// The text belongs to the cJSON tree and must not be used after the tree is freed.
const char* string_item(const cJSON* object, const char* name) {
    const cJSON* it = item(object, name);
    return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr;
}

bool sn_list_holds(const cJSON* request, const std::string& sn) {
    const cJSON* list = item(request, "snList");
    if (!cJSON_IsArray(list)) return false;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, list) {
        if (cJSON_IsString(e) && e->valuestring && sn == e->valuestring) return true;
    }
    return false;
}

// Asked anew for each use, so a changed address or name shows up in the next reply. Without the
// callback the view keeps its initial values.
udp_gateway_view_t view() {
    udp_gateway_view_t v;
    if (program.gateway_view) program.gateway_view(&v);
    return v;
}

// Minute of the local day.
struct local_now_t {
    struct tm tm;
    long ms;
};
local_now_t local_now() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    local_now_t n{};
    time_t t = tv.tv_sec;
    localtime_r(&t, &n.tm);
    n.ms = tv.tv_usec / 1000;
    return n;
}

// False when the gateway has no address or its text is not dotted IPv4. Callers pass in a zeroed
// address, which is INADDR_ANY.
bool own_address(in_addr* out) {
    udp_gateway_view_t v = view();
    return !v.ip.empty() && inet_pton(AF_INET, v.ip.c_str(), out) == 1;
}

void send_datagram(int sock, const uint8_t* data, size_t len, const char* group, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // A group that is not a valid IPv4 text is replaced by the default one, so a bad setting does
    // not stop the sending.
    if (inet_pton(AF_INET, group, &to.sin_addr) != 1) inet_pton(AF_INET, kDefaultGroup, &to.sin_addr);
    if (sendto(sock, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        log_line("sendto mulicast failed port:%d,length:%zu", port, len);
}

// "discoverRes" as the table gives it; username/passwd already encrypted (or null).
char* discover_reply(const char* user_enc, const char* pass_enc, bool ha_reply, bool normalise_mode,
                     bool with_name = true) {
    // The returned text is the caller's to free with cJSON_free(); null means that the reply could
    // not be built.
    udp_gateway_view_t v = view();
    JsonPtr root(cJSON_CreateObject());
    if (!root) return nullptr;
    cJSON_AddStringToObject(root.get(), "cmd", "discoverRes");
    cJSON* data = cJSON_AddObjectToObject(root.get(), "data");
    if (!data) return nullptr;
    // Both conditions are needed for TLS: a reply with ha_reply false names port 1883 even when
    // the gateway has TLS on, and leaves isMqttTls out.
    bool tls = ha_reply && v.tls;
    cJSON_AddStringToObject(data, "gwIp", v.ip.c_str());
    cJSON_AddNumberToObject(data, "port", tls ? 8883 : 1883);
    cJSON_AddStringToObject(data, "gwSn", v.sn.c_str());
    if (!v.devType.empty()) cJSON_AddStringToObject(data, "devType", v.devType.c_str());
    // A login is written whole or not at all.
    if (user_enc && pass_enc) {
        cJSON_AddStringToObject(data, "username", user_enc);
        cJSON_AddStringToObject(data, "passwd", pass_enc);
    }
    if (with_name) cJSON_AddStringToObject(data, "name", v.name.c_str());
    cJSON_AddStringToObject(data, "gatewayType", v.gatewayType.c_str());
    cJSON_AddStringToObject(data, "projUuid", v.projUuid.c_str());
    const char* mode = v.ipMode.c_str();
    // Normalising turns every mode other than "static", an empty one included, into "dhcp". A
    // program with keep_ip_mode set gets its own text through unchanged.
    if (normalise_mode && !program.keep_ip_mode) mode = v.ipMode == "static" ? "static" : "dhcp";
    cJSON_AddStringToObject(data, "gwIpMode", mode);
    if (tls) cJSON_AddBoolToObject(data, "isMqttTls", 1);
    cJSON* channels = cJSON_AddArrayToObject(data, "channelTotal");
    if (!channels) return nullptr;
    for (unsigned char c : v.channels) cJSON_AddItemToArray(channels, cJSON_CreateNumber(c));
    return cJSON_Print(root.get());
}

// Sends the bytes without the closing zero, to the port in the current settings. Null is accepted
// because the reply builders return it on failure.
void send_text_to_reply_port(const char* text) {
    if (!text) return;
    send_frame_mulicast(reinterpret_cast<const uint8_t*>(text), static_cast<int>(strlen(text)),
                        udp_settings().sendPort, NOENCRYPT_TYPE);
}

// Issues a login, stores it and returns the reply carrying it (encrypted), or nullptr.
char* issue_login_reply(const char* privateKey, bool ha, bool normalise_mode) {
    // These sizes match the bounds make_user_passwd() writes with, which it cannot check itself.
    char user[64] = {}, pass[128] = {};
    make_user_passwd(user, pass);
    if (!user[0] || !pass[0]) return nullptr;  // an empty login would let anyone in
    char* out = nullptr;
    // The login is stored before it is sent, so no client receives one the program has not
    // accepted. A missing callback counts as a failure, and nothing is answered.
    if (program.store_login && program.store_login(user, pass, privateKey, ha) == 0) {
        const unsigned char* key = ha ? program.keys.keyB : program.keys.keyA;
        const unsigned char* iv = ha ? program.keys.ivB : program.keys.ivA;
        std::string u = udp_encrypt_value(user, key, iv), p = udp_encrypt_value(pass, key, iv);
        // udp_encrypt_value() reports failure as an empty string; a reply with a blank field must
        // not go out.
        if (!u.empty() && !p.empty()) out = discover_reply(u.c_str(), p.c_str(), ha, normalise_mode);
    } else {
        log_line("login not stored, discovery not answered");
    }
    // OPENSSL_cleanse() is used because a plain memset() on a buffer that is not read again may be
    // optimised away.
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(pass, sizeof pass);
    return out;
}

// Cloud-broker fields of a discovery, all decoded before any is kept; false when the request
// must not be answered (a field that does not decode, or a password carried).
bool discovery_cloud_fields(const cJSON* request) {
    const unsigned char* key = program.keys.keyA;
    const unsigned char* iv = program.keys.ivA;
    char user[64] = {}, pass[64] = {}, addr[128] = {};
    const char* u = string_item(request, "clientUserName");
    const char* p = string_item(request, "clientPasswd");
    // The address is looked at only beside a password; an EmqAddress on its own is ignored.
    const char* a = p ? string_item(request, "EmqAddress") : nullptr;
    // The limits 63 and 127 leave one byte in each buffer for the closing zero.
    bool ok = (!u || udp_decrypt_value(u, key, iv, user, 63) == 0) && (!p || udp_decrypt_value(p, key, iv, pass, 63) == 0) &&
              (!a || udp_decrypt_value(a, key, iv, addr, 127) == 0);
    // Absent fields are passed as null, so the callback can tell "not sent" from a value. The
    // buffers are wiped right after, so it has to copy what it keeps.
    if (ok && (u || p) && program.cloud_settings)
        program.cloud_settings(u ? user : nullptr, p ? pass : nullptr, a ? addr : nullptr);
    OPENSSL_cleanse(user, sizeof user);
    OPENSSL_cleanse(pass, sizeof pass);
    OPENSSL_cleanse(addr, sizeof addr);
    // A request carrying only clientUserName is handed to the program and still answered; one
    // carrying clientPasswd is handed over and gets no reply.
    return ok && !p;
}

// Cloud fields come first, as they can rule out a reply. The program's rule then picks the answer,
// with the four-channel rule as the default; UDP_NO_ANSWER leaves text null and nothing is sent.
void discovery(const cJSON* request, const char* privateKey) {
    if (!discovery_cloud_fields(request)) return;
    udp_gateway_view_t v = view();
    udp_discover_answer_e a =
        program.discover_rule ? program.discover_rule(request, v.sn) : udp_discover_rule_four_channel(request, v.sn);
    char* text = nullptr;
    if (a == UDP_ANSWER_PLAIN)
        text = discover_reply(nullptr, nullptr, false, true);
    else if (a == UDP_ANSWER_WITH_LOGIN)
        text = issue_login_reply(privateKey, false, true);
    if (!text) return;
    send_text_to_reply_port(text);
    cJSON_free(text);
}

// A home-automation word; true when it is done with here (otherwise it goes on as an app's).
bool home_automation_word(const cJSON* request, const char* word, const char* privateKey) {
    {
        std::lock_guard<std::mutex> lk(ha_key_mutex);
        // Runs for any decoded home-automation word, not only "discover", so each one replaces the
        // key kept before it.
        memcpy(udpHAPrivatePwd, privateKey, sizeof udpHAPrivatePwd);
    }
    // False sends the word on to the handling encrypted_command() gives an app's words; true drops
    // it here.
    if (strcmp(word, "discover") != 0) return !program.ha_other_words_as_apps;
    udp_gateway_view_t v = view();
    // Only UDP_ANSWER_PLAIN is answered on the spot, without a name. Any other result,
    // UDP_NO_ANSWER included, raises the flag instead, and so does a missing rule.
    if (program.ha_discover_rule && program.ha_discover_rule(request, v.sn) == UDP_ANSWER_PLAIN) {
        char* text = discover_reply(nullptr, nullptr, false, true, false);
        send_text_to_reply_port(text);
        if (text) cJSON_free(text);
    } else {
        g_discover_udp_flag.store(1);  // after the key: the key handler reads both
    }
    return true;
}

// Decodes the word and dispatches it: home-automation words first, then discovery, then the three
// management words. A word that does not decode or is not known gets no reply.
void encrypted_command(const cJSON* request, const char* cmdhex, bool ha) {
    char privateKey[17] = {}, word[256] = {};
    if (udp_decode_command_word(cmdhex, ha, privateKey, word) != 0) return;
    log_line("Decrypted cmd is:%s,decryptedtext_len:%d\n", word, static_cast<int>(strlen(word)));
    const bool done = ha && home_automation_word(request, word, privateKey);
    if (done) {
        // answered, waiting for the key, or dropped
    } else if (strcmp(word, "discover") == 0) {
        discovery(request, privateKey);
    } else if (strcmp(word, "setGwIpInfor") == 0 || strcmp(word, "restartGw") == 0 || strcmp(word, "resetGw") == 0) {
        // privateKey and word are wiped once the callback returns, so it must copy them if it
        // needs them later.
        if (program.management) program.management(word, request, privateKey);
    }
    OPENSSL_cleanse(privateKey, sizeof privateKey);
    OPENSSL_cleanse(word, sizeof word);
}

}  // namespace

// ---- discovery rules ----

udp_discover_answer_e udp_discover_rule_four_channel(const cJSON* request, const std::string& sn) {
    // A gateway the client already knows, by list or by gwSn, answers without a login; otherwise a
    // new login is issued.
    const char* gw = string_item(request, "gwSn");
    if (sn_list_holds(request, sn) || (gw && sn == gw)) return UDP_ANSWER_PLAIN;
    return UDP_ANSWER_WITH_LOGIN;
}

// UDP_NO_ANSWER does not mean silence here: home_automation_word() takes it as a reason to raise
// the flag.
udp_discover_answer_e udp_ha_discover_rule_single_bus(const cJSON* request, const std::string& sn) {
    return sn_list_holds(request, sn) ? UDP_ANSWER_PLAIN : UDP_NO_ANSWER;
}

udp_discover_answer_e udp_discover_rule_single_bus(const cJSON* request, const std::string& sn) {
    // A listed gateway stays silent. Of the others, one answers when gwSn is absent or names it:
    // with gwSn "A", gateway "A" issues a login and gateway "B" does not reply.
    if (sn_list_holds(request, sn)) return UDP_NO_ANSWER;
    const char* gw = string_item(request, "gwSn");
    if (gw && sn != gw) return UDP_NO_ANSWER;
    return UDP_ANSWER_WITH_LOGIN;
}

// ---- configuration and settings ----

void udp_protocol_configure(const udp_program_t& p) {
    program = p;
    configured = true;
}

// Returns a copy, so a caller can go on using the group text after the lock is released.
udp_settings_t udp_settings() {
    std::lock_guard<std::mutex> lk(settings_mutex);
    return settings;
}

// Starts from the defaults and replaces only the fields that are usable. A missing file is created
// with the defaults; one that exists but does not parse is left as it is, and the defaults apply.
udp_settings_t udp_load_settings(const char* path) {
    udp_settings_t s;
    if (!path) return s;
    std::string file = plat_path(path);
    std::ifstream in(file, std::ios::binary);
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        if (text.size() > 5) {
            JsonPtr root(cJSON_ParseWithLength(text.data(), text.size()));
            if (root) {
                const cJSON* port = item(root.get(), "port");
                // Tested as a double before the cast: 70000 is refused and keeps the default
                // instead of wrapping onto another port, which it would do in 16 bits.
                if (cJSON_IsNumber(port) && port->valuedouble >= 1 && port->valuedouble <= 65535)
                    s.port = static_cast<int>(port->valuedouble);
                const cJSON* send = item(root.get(), "sendPort");
                if (cJSON_IsNumber(send) && send->valuedouble >= 1 && send->valuedouble <= 65535)
                    s.sendPort = static_cast<int>(send->valuedouble);
                // Longer text is cut to 31 characters; whether it is an address is only found out
                // when it is used.
                if (const char* ip = string_item(root.get(), "ipAddr")) s.group = std::string(ip).substr(0, 31);
            }
        }
        return s;
    }
    JsonPtr root(cJSON_CreateObject());
    if (!root) return s;
    cJSON_AddStringToObject(root.get(), "ipAddr", s.group.c_str());
    cJSON_AddNumberToObject(root.get(), "port", s.port);
    cJSON_AddNumberToObject(root.get(), "sendPort", s.sendPort);
    TextPtr text(cJSON_Print(root.get()));
    if (!text) return s;
    // A failed write is ignored, since the defaults are returned either way and the next load
    // tries again.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out << text.get();
    return s;
}

// ---- key settings ----

namespace {

// One 16-character setting; the IVs are 16 decimal digits.
void key_setting(const cJSON* root, const char* name, const unsigned char fallback[16], bool digits,
                 unsigned char out[16], void (*log)(const char*)) {
    // The fallback goes in first, so out is complete whatever the setting looks like.
    memcpy(out, fallback, 16);
    const cJSON* it = cJSON_GetObjectItem(root, name);
    // Exactly 16 characters, as the loop below reads all 16 and they are copied without a closing
    // zero.
    bool ok = cJSON_IsString(it) && it->valuestring && strlen(it->valuestring) == 16;
    for (int i = 0; ok && i < 16; ++i) {
        unsigned char ch = static_cast<unsigned char>(it->valuestring[i]);
        // Printable ASCII only for a key. The cast to unsigned char above matters because
        // isdigit() is undefined for negative values.
        ok = digits ? isdigit(ch) != 0 : (ch >= 0x20 && ch <= 0x7E);
    }
    if (ok) {
        memcpy(out, it->valuestring, 16);
    } else if (it && log) {
        char line[64];
        // Names the setting but not its value, and is written only when the setting is present; an
        // absent one takes the fallback silently.
        snprintf(line, sizeof line, "udp key setting %s ignored", name);
        log(line);
    }
}

}  // namespace

udp_keys_t udp_load_keys(const char* path, const udp_keys_t& factory, void (*log)(const char* line)) {
    std::string text;
    if (path) {
        std::ifstream in(plat_path(path), std::ios::binary);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            text = ss.str();
        }
    }
    // A missing or empty file gives a null root. key_setting() then finds no field, and each key
    // takes its factory value.
    JsonPtr root(cJSON_ParseWithLength(text.data(), text.size()));
    udp_keys_t k{};
    key_setting(root.get(), "keyA", factory.keyA, false, k.keyA, log);
    key_setting(root.get(), "ivA", factory.ivA, true, k.ivA, log);
    key_setting(root.get(), "keyB", factory.keyB, false, k.keyB, log);
    key_setting(root.get(), "ivB", factory.ivB, true, k.ivB, log);
    key_setting(root.get(), "moduleKey", factory.moduleKey, false, k.moduleKey, log);
    // The file text can hold keys, so it is overwritten before the string gives its memory back.
    OPENSSL_cleanse(text.data(), text.size());
    return k;
}

// ---- codec ----

int udp_hex_to_bytes(const char* hex, size_t hex_len, unsigned char* out, size_t max) {
    // INT_MAX is tested before the casts to int below. Half the digit count must fit the output:
    // 32 digits need 16 bytes.
    if (hex_len == 0 || hex_len > static_cast<size_t>(INT_MAX) || hex_len / 2 > max) return -1;
    if (HexStrToByteSafe(hex, out, static_cast<int>(hex_len), static_cast<int>(hex_len / 2)) != 0) return -1;
    return static_cast<int>(hex_len / 2);
}

std::string udp_bytes_to_hex(const unsigned char* data, size_t len) { return hex_digits_lower(data, len); }

// Returns lower-case hex, or an empty string for null or empty text and for a failed encryption.
// The ciphertext must be as long as the text, so 5 characters give 10 digits; any other length
// counts as a failure.
std::string udp_encrypt_value(const char* text, const unsigned char key[16], const unsigned char iv[16]) {
    if (!text) return "";
    size_t n = strlen(text);
    if (n == 0) return "";
    std::vector<unsigned char> out(n);
    int r = encrypt(reinterpret_cast<const unsigned char*>(text), static_cast<int>(n), key, iv, out.data());
    if (r != static_cast<int>(n)) return "";
    return udp_bytes_to_hex(out.data(), n);
}

// Decrypts a hex field into a C string. out needs room for max_chars + 1 bytes and is written only
// on success.
int udp_decrypt_value(const char* hex, const unsigned char key[16], const unsigned char iv[16], char* out,
                      size_t max_chars) {
    if (!hex || !out) return -1;
    // Stops counting at 513, so an over-long field is not scanned to its end.
    size_t n = strnlen(hex, 2 * kMaxHexBytes + 1);
    unsigned char bytes[kMaxHexBytes];
    int len = udp_hex_to_bytes(hex, n, bytes, sizeof bytes);
    if (len < 0) return -1;
    unsigned char plain[kMaxHexBytes + 1];
    int plen = decrypt(bytes, len, key, iv, plain, sizeof plain);
    // A zero byte inside the plain text is refused, because callers treat the result as a C string
    // and would see only its start.
    if (plen < 0 || static_cast<size_t>(plen) > max_chars || memchr(plain, 0, static_cast<size_t>(plen))) {
        OPENSSL_cleanse(plain, sizeof plain);
        return -1;
    }
    memcpy(out, plain, static_cast<size_t>(plen));
    out[plen] = 0;
    OPENSSL_cleanse(plain, sizeof plain);
    return 0;
}

// Undoes two layers. The outer one, under the program's key, holds a 16-byte private key followed
// by hex; that hex is the word encrypted under the private key with the same IV. With lengths
// kept, "discover" is 8 bytes, 16 inner digits, 32 outer bytes and 64 digits on the wire. Both
// outputs are written only on success.
int udp_decode_command_word(const char* hex, bool ha, char privateKey[17], char word[256]) {
    if (!hex) return -1;
    const unsigned char* key = ha ? program.keys.keyB : program.keys.keyA;
    const unsigned char* iv = ha ? program.keys.ivB : program.keys.ivA;
    size_t n = strnlen(hex, 2 * kMaxHexBytes + 1);
    unsigned char c1[kMaxHexBytes];
    int len = udp_hex_to_bytes(hex, n, c1, sizeof c1);
    if (len < 0) return -1;
    unsigned char p1[kMaxHexBytes + 1];
    int plen = decrypt(c1, len, key, iv, p1, sizeof p1);
    int result = -1;
    // At least one character must follow the 16 key bytes.
    if (plen >= 17 && plen <= 255) {
        unsigned char pk[16];
        memcpy(pk, p1, 16);
        unsigned char c2[kMaxHexBytes];
        int len2 = udp_hex_to_bytes(reinterpret_cast<const char*>(p1) + 16, static_cast<size_t>(plen - 16), c2,
                                    sizeof c2);
        unsigned char w[kMaxHexBytes + 1];
        int wlen = len2 < 0 ? -1 : decrypt(c2, len2, pk, iv, w, sizeof w);
        // The word needs 1 to 255 characters, which with its zero fill word[256]. A zero byte in
        // the word or key would shorten the C strings the callers get.
        if (wlen > 0 && wlen <= 255 && !memchr(w, 0, static_cast<size_t>(wlen)) && !memchr(pk, 0, sizeof pk)) {
            memcpy(privateKey, pk, 16);
            privateKey[16] = 0;
            memcpy(word, w, static_cast<size_t>(wlen));
            word[wlen] = 0;
            result = 0;
        }
        OPENSSL_cleanse(pk, sizeof pk);
    }
    OPENSSL_cleanse(p1, sizeof p1);
    return result;
}

// Checks tag and length before decrypting. text may be null when only the validity matters.
int udp_parse_group_frame(const uint8_t* data, size_t len, std::string* text) {
    if (!data || len < kGroupHeader || memcmp(data, kGroupTag, kGroupTagLen) != 0) return -1;
    // High byte first: 0x01 and 0x20 state 288 bytes.
    size_t stated = static_cast<size_t>((data[18] << 8) | data[19]);
    // No underflow in the subtraction, as len was checked against the header size above. Bytes
    // beyond the stated length are ignored.
    if (stated == 0 || stated > len - kGroupHeader) return -1;
    // Rounds up to whole 16-byte blocks: 20 becomes 32, and 32 stays 32.
    size_t rounded = (stated + 15) / 16 * 16;
    // The last block may run past the received bytes: those bytes count as zero.
    std::vector<unsigned char> in(rounded, 0), out(rounded + 1, 0);
    memcpy(in.data(), data + kGroupHeader, stated);
    int r = aes_decrypt(in.data(), static_cast<int>(stated), out.data(), static_cast<int>(rounded));
    if (r <= 0) return -1;
    // The sender pads with zeros, so the text ends at the first zero, or at the last block when
    // there is none.
    if (text) text->assign(reinterpret_cast<const char*>(out.data()), strnlen(reinterpret_cast<const char*>(out.data()), rounded));
    return 0;
}

// Pads the payload with zeros to whole blocks and returns the full frame size. 100 payload bytes
// become 112, stated as 0x00 0x70, in a frame of 132 bytes.
int udp_build_group_frame(const uint8_t* payload, int len, uint8_t* out, size_t out_size) {
    if (!payload || len <= 0 || !out) return -1;
    size_t rounded = (static_cast<size_t>(len) + 15) / 16 * 16;
    // The length field has two bytes, so a larger payload could not be stated.
    if (rounded > 0xFFFF || kGroupHeader + rounded > out_size) return -1;
    std::vector<unsigned char> in(rounded, 0);
    memcpy(in.data(), payload, static_cast<size_t>(len));
    memset(out, 0, kGroupHeader + rounded);
    int r = aes_encrypt(in.data(), static_cast<int>(rounded), out + kGroupHeader, static_cast<int>(rounded));
    if (r != static_cast<int>(rounded)) return -1;
    // The header is written last, so after a failed encryption out holds no tag.
    memcpy(out, kGroupTag, kGroupTagLen);
    out[18] = static_cast<uint8_t>(rounded >> 8);
    out[19] = static_cast<uint8_t>(rounded & 0xFF);
    return static_cast<int>(kGroupHeader + rounded);
}

void udp_handle_datagram(const uint8_t* data, size_t len, const char* sender_ip) {
    if (!configured || !data || len == 0) return;
    udp_gateway_view_t v = view();
    if (sender_ip && v.ip == sender_ip) return;  // our own datagram, back over the network
    // While the update runs every datagram is dropped, commands included.
    if (program.mcu_update_running && program.mcu_update_running()) return;
    // Tagged frames are told apart before any JSON parsing, and end here even when they do not
    // decode or no callback is set.
    if (len >= kGroupTagLen && memcmp(data, kGroupTag, kGroupTagLen) == 0) {
        std::string text;
        if (udp_parse_group_frame(data, len, &text) != 0) return;
        JsonPtr root(cJSON_Parse(text.c_str()));
        if (root && program.group_frame) program.group_frame(root.get());
        return;
    }
    size_t n = len < kReceiveSize - 1 ? len : kReceiveSize - 1;
    JsonPtr root(cJSON_ParseWithLength(reinterpret_cast<const char*>(data), n));
    if (!root) return;
    bool ha = false;
    // Only a type of exactly "HA" selects the second key pair; a missing type means an app.
    if (const char* type = string_item(root.get(), "type")) ha = strcmp(type, "HA") == 0;
    const char* cmd = string_item(root.get(), "cmd");
    if (!cmd) return;
    log_line("cmdJson :%.600s", cmd);
    // These three are taken as plain words whatever the encryption setting, so they must be
    // matched before cmd is treated as hex.
    if (strcmp(cmd, "addGwToProject") == 0 || strcmp(cmd, "identifyDev") == 0 || strcmp(cmd, "udpOtaSend") == 0) {
        if (program.plain_command) program.plain_command(cmd, root.get());
        return;
    }
    // With encryption on nothing falls through to the plain words below: a plain "discover" fails
    // to decode and gets no reply.
    if (program.encryption_on && program.encryption_on()) {
        encrypted_command(root.get(), cmd, ha);
        return;
    }
    if (strcmp(cmd, "discover") == 0) {
        // A plain request gets a reply without username and passwd.
        char* text = discover_reply(nullptr, nullptr, false, true);
        if (text && program.log_sends) log_line("ploadBuf:%.400s", text);
        send_text_to_reply_port(text);
        if (text) cJSON_free(text);
    } else if (strcmp(cmd, "restartGw") == 0) {
        if (program.plain_command) program.plain_command(cmd, root.get());
    }
}

// ---- logins and replies ----

void make_user_passwd(char* username, char* passwd) {
    if (!username || !passwd) return;
    username[0] = 0;
    passwd[0] = 0;
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) return;
    local_now_t n = local_now();
    // The name is the local time in hex: hour 14 and minute 7 give 0E07, and 250 ms give FA. It
    // tells logins apart, while the secret part is the password, 16 random bytes as 32 digits.
    snprintf(username, 64, "%04X-%02X%02X-%02X%02X-%02X%02lX", n.tm.tm_year + 1900, n.tm.tm_mon + 1, n.tm.tm_mday,
             n.tm.tm_hour, n.tm.tm_min, n.tm.tm_sec, n.ms);
    std::string hex = udp_bytes_to_hex(random, sizeof random);
    snprintf(passwd, 128, "%s", hex.c_str());
    OPENSSL_cleanse(random, sizeof random);
    OPENSSL_cleanse(hex.data(), hex.size());
}

// Copies the first key pair out; on -1 the buffers are left untouched.
int udp_field_key_a(unsigned char key[16], unsigned char iv[16]) {
    if (!configured || !key || !iv) return -1;
    memcpy(key, program.keys.keyA, 16);
    memcpy(iv, program.keys.ivA, 16);
    return 0;
}

// Wraps a login the caller already has, without storing it. ha picks the key pair and tls_port
// whether the TLS port may be named, independently of each other. The caller frees the text with
// cJSON_free().
char* udp_discover_reply_with_login(const char* username, const char* passwd, bool ha, bool tls_port) {
    if (!configured || !username || !passwd) return nullptr;
    const unsigned char* key = ha ? program.keys.keyB : program.keys.keyA;
    const unsigned char* iv = ha ? program.keys.ivB : program.keys.ivA;
    std::string u = udp_encrypt_value(username, key, iv), p = udp_encrypt_value(passwd, key, iv);
    if (u.empty() || p.empty()) return nullptr;
    return discover_reply(u.c_str(), p.c_str(), tls_port, false);
}

// Answers the latest home-automation discovery with a new login. It returns 0 whether or not a
// reply went out, and leaves g_discover_udp_flag as it is.
int makeHASystemUdpFrame() {
    char key[17];
    {
        std::lock_guard<std::mutex> lk(ha_key_mutex);
        // Copied so that the lock is not held while the login callback runs and the reply is sent.
        memcpy(key, udpHAPrivatePwd, sizeof key);
    }
    char* text = issue_login_reply(key, true, false);
    OPENSSL_cleanse(key, sizeof key);
    if (!text) return 0;
    log_line("send ha udp data len:%d", static_cast<int>(strlen(text)));
    send_text_to_reply_port(text);
    cJSON_free(text);
    return 0;
}

// Null when the field is missing or is not IPv4 text. The copy comes from strdup(), so it is
// released with free(), as udp_free_network_args() does, and not with cJSON_free().
char* udp_dup_json_ipv4(const cJSON* object, const char* name) {
    const char* s = string_item(object, name);
    return s && is_valid_ipv4_string(s) ? strdup(s) : nullptr;
}

void udp_free_network_args(char* ip, char* mask, char* gateway) {
    free(ip);
    free(mask);
    free(gateway);
}

// ---- sockets ----

void send_frame_mulicast(const uint8_t* data, int length, int port, int type) {
    // Before start-up has passed in the program's profile nothing is known of where to send.
    if (!configured || !data || length <= 0) return;
    std::vector<uint8_t> frame;
    const uint8_t* bytes = data;
    size_t count = static_cast<size_t>(length);
    if (type == ENCRYPT_TYPE) {
        frame.resize(datagram_size());
        // At the default size of 2048, 2028 bytes remain after the header, which is 126 whole
        // blocks: a payload of 2016 bytes fits and one of 2017 does not.
        int n = udp_build_group_frame(data, length, frame.data(), frame.size());
        if (n < 0) {
            log_line("group frame too long:%d", length);
            return;
        }
        bytes = frame.data();
        count = static_cast<size_t>(n);
    } else if (count > datagram_size()) {
        log_line("datagram too long:%d", length);
        return;
    }
    // This copy keeps the group text alive until the datagram is sent.
    const udp_settings_t now = udp_settings();
    const char* group = now.group.size() >= 5 ? now.group.c_str() : kDefaultGroup;
    // A program with its own transmit callback bypasses the sockets here. The bytes are valid only
    // during the call, as frame is local.
    if (program.transmit) {
        program.transmit(bytes, count, group, port);
        return;
    }
    // The datagram leaves from the gateway's own address: without one it would take whatever
    // route the host has, so nothing is sent.
    in_addr own{};
    if (!own_address(&own)) {
        log_line("bind failed ! no own address, port:%d", port);
        return;
    }
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        perror("socket failed !");
        return;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = own;
    local.sin_port = htons(kSendFirstPort);
    // The usual source port; when another sender holds it, any free one.
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // Port 0 lets the kernel choose.
        local.sin_port = 0;
        if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            perror("bind failed !");
            close(sock);
            return;
        }
    }
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own);
    send_datagram(sock, bytes, count, group, port);
    if (program.log_sends) log_line("sendto mulicast socket fd:%d,port:%d, length:%d\n", sock, port, static_cast<int>(count));
    close(sock);
}

// Announces the encrypted serial number and address to the fixed group and port, not to those in
// the settings. An empty field stays empty, as udp_encrypt_value() gives no text for it.
void send_gateway_infor_timer() {
    if (!configured) return;
    udp_gateway_view_t v = view();
    std::string sn = udp_encrypt_value(v.sn.c_str(), program.keys.moduleKey, program.keys.ivA);
    std::string ip = udp_encrypt_value(v.ip.c_str(), program.keys.moduleKey, program.keys.ivA);
    JsonPtr root(cJSON_CreateObject());
    if (!root) return;
    cJSON_AddStringToObject(root.get(), "gwSn", sn.c_str());
    cJSON_AddStringToObject(root.get(), "ip", ip.c_str());
    TextPtr text(cJSON_Print(root.get()));
    if (!text) return;
    if (program.transmit) {
        program.transmit(reinterpret_cast<const uint8_t*>(text.get()), strlen(text.get()), kDefaultGroup, kAnnouncePort);
        return;
    }
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return;
    in_addr own{};
    // Unlike send_frame_mulicast(), this goes on without an own address and leaves the interface
    // to the routing table.
    if (own_address(&own)) setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own);
    size_t len = strlen(text.get());
    send_datagram(sock, reinterpret_cast<const uint8_t*>(text.get()), len, kDefaultGroup, kAnnouncePort);
    log_line("sendto mulicast socket fd:%d, length:%d\n", sock, static_cast<int>(len));
    close(sock);
}

// Datagrams wait here for their turn; what has waited a second is dropped unread, so that after
// a flood the next real message is not stuck behind it. The count bound is what the pace works
// through in that second.
struct pending_datagram_t {
    // udp_handle_datagram() gets size() - 1, so the extra zero is not counted as data.
    std::vector<uint8_t> bytes;  // with a zero after the last byte
    std::string sender;
    std::chrono::steady_clock::time_point at;
};
constexpr auto kBacklogAge = std::chrono::seconds(1);
constexpr auto kPace = std::chrono::milliseconds(20);
// One second divided by 20 ms is 50 datagrams.
constexpr size_t kBacklogMax = kBacklogAge / kPace;

// Reads every datagram the socket holds into backlog (the oldest go when it is full).
void take_waiting_datagrams(std::vector<uint8_t>& buf, std::deque<pending_datagram_t>& backlog) {
    for (;;) {
        char control[64] = {};
        sockaddr_in from{};
        iovec iov{buf.data(), buf.size()};
        // Built anew for each datagram, because recvmsg() overwrites the lengths and flags in it.
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(multicast_net.sock, &msg, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // Normally EAGAIN, meaning that the socket is empty; any other error also ends this pass.
        if (n < 0) return;
        // A truncated datagram would be cut JSON or a broken frame, so it is dropped whole.
        if (n == 0 || (msg.msg_flags & MSG_TRUNC)) continue;
        // Only a datagram that arrives with IP_PKTINFO data is queued, so the option set in
        // multicast_net_ip_init() is required for receiving anything.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
            char sender[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
            if (backlog.size() >= kBacklogMax) backlog.pop_front();
            pending_datagram_t d;
            d.bytes.assign(buf.begin(), buf.begin() + n);
            d.bytes.push_back(0);
            d.sender = sender;
            d.at = std::chrono::steady_clock::now();
            backlog.push_back(std::move(d));
            break;
        }
    }
}

void* udp_multicast_thread(void*) {
    std::vector<uint8_t> buf(kReceiveSize);
    std::deque<pending_datagram_t> backlog;
    for (;;) {
        // At most one datagram every 20 ms, and no pass at all while none arrives.
        if (backlog.empty()) {
            // Waits without a limit, which is fine only while the backlog is empty; with entries
            // waiting the loop keeps its pace instead.
            pollfd p{multicast_net.sock, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno == EINTR) continue;
        }
        // The socket is emptied before each message is handled, so the age limit counts from
        // arrival here and not from its turn.
        take_waiting_datagrams(buf, backlog);
        const auto now = std::chrono::steady_clock::now();
        while (!backlog.empty() && now - backlog.front().at > kBacklogAge) backlog.pop_front();
        if (backlog.empty()) {
            std::this_thread::sleep_for(kPace);  // nothing to act on (a broken socket does not spin)
            continue;
        }
        const pending_datagram_t d = std::move(backlog.front());
        backlog.pop_front();
        // Handled on this thread: while a callback takes its time, the entries behind it grow
        // older and may be dropped.
        udp_handle_datagram(d.bytes.data(), d.bytes.size() - 1, d.sender.c_str());
        std::this_thread::sleep_for(kPace);
    }
    return nullptr;
}

// Does nothing once the socket is up. After a failure sock is still -1, so the call can be
// repeated.
void multicast_net_ip_init() {
    if (!configured || multicast_net.sock >= 0) return;
    // The file is read before the lock is taken, so senders do not wait for the disk.
    const udp_settings_t loaded = udp_load_settings(program.settings_path);
    {
        std::lock_guard<std::mutex> lk(settings_mutex);
        settings = loaded;
    }
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        log_line("multicast_net socket error.\n");
        return;
    }
    int on = 1;
    int rcv = 524288;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) perror("setsockopt");
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) perror("setsockopt");
    // The kernel may grant a different size than the one asked for, so the actual one is logged.
    int got = 0;
    socklen_t gl = sizeof got;
    getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &got, &gl);
    log_line("rcv_size:%d", got);
    // take_waiting_datagrams() skips datagrams that lack this data.
    setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    unsigned char loop = 0;
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    in_addr own{};
    // Without an own address this stays INADDR_ANY, and the kernel chooses the interface for the
    // membership.
    own_address(&own);
    const char* group = loaded.group.size() >= 4 ? loaded.group.c_str() : kDefaultGroup;
    if (group != kDefaultGroup) log_line("multicastIp:%s", group);
    ip_mreq mreq{};
    if (inet_pton(AF_INET, group, &mreq.imr_multiaddr) != 1) inet_pton(AF_INET, kDefaultGroup, &mreq.imr_multiaddr);
    mreq.imr_interface = own;
    // A failed join is reported but does not end the start-up: the socket still receives datagrams
    // sent to the gateway's own address.
    if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) perror("setsockopt");
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own) != 0)
        printf("socket multicast if opt error\n");
    log_line("multicastPort:%d,multicastIp:%s", loaded.port, group);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<uint16_t>(loaded.port));
    if (bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        log_line("multicast_net bind  error.\n");
        close(sock);
        return;
    }
    int fl = fcntl(sock, F_GETFL, 0);
    if (fl >= 0) fcntl(sock, F_SETFL, fl | O_NONBLOCK);
    // Must be set before the thread starts, since the thread reads it at once.
    multicast_net.sock = sock;
    multicast_net.thread = std::thread([] { udp_multicast_thread(nullptr); });
    multicast_net.thread.detach();
    log_line("multicast_net init succcess.\n");
}
