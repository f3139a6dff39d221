// UDP multicast protocol of both gateway programs: the settings file, the listening socket and
// its receive thread, the datagram and field encryption formats, discovery with its generated
// logins, the periodic announcement and the home-automation discovery. What differs between the
// programs (paths, buffer sizes, the discovery rule, the gateway's identity, the login store and
// the handlers of the management and gateway-to-gateway messages) comes in once, at start-up,
// as a udp_program_t.
#pragma once
#include <cjson/cJSON.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

enum udp_data_type_e : uint8_t {
    NOENCRYPT_TYPE = 0,  // the datagram is the text itself
    ENCRYPT_TYPE = 1,    // a group frame: "writeGroupMulicast", length, AES-128-ECB ciphertext
};

// Installation settings: key A / IV A (apps), key B / IV B (home-automation systems) and the
// module key (announcement, with IV A). Never logged.
struct udp_keys_t {
    unsigned char keyA[16], ivA[16];
    unsigned char keyB[16], ivB[16];
    unsigned char moduleKey[16];
};

// What a discovery reply tells about the gateway, read fresh for every reply.
struct udp_gateway_view_t {
    std::string ip;           // own IP address text
    std::string sn;           // serial number
    std::string name;
    std::string gatewayType;
    std::string projUuid;
    std::string ipMode;       // stored address mode text
    std::string devType;      // "FFF1", "FFF4", "FFFF" or "" (key left out)
    std::string channels;     // the channel numbers, as bytes (each 0..255)
    bool tls = false;         // the TLS broker is switched on
};

// Answer of the discovery rule.
enum udp_discover_answer_e { UDP_NO_ANSWER = 0, UDP_ANSWER_PLAIN = 1, UDP_ANSWER_WITH_LOGIN = 2 };

struct udp_program_t {
    const char* settings_path = nullptr;  // "/DALI/multicastInfor.json" (through the path root)
    size_t datagram_size = 0;  // 2048 or 16384: the largest datagram sent (any program's are received)
    udp_keys_t keys{};
    void (*gateway_view)(udp_gateway_view_t* out) = nullptr;
    // Whether and how an encrypted "discover" is answered (request, own serial number).
    udp_discover_answer_e (*discover_rule)(const cJSON* request, const std::string& sn) = nullptr;
    bool (*encryption_on)() = nullptr;          // enable_udp_encrpyt
    bool (*mcu_update_running)() = nullptr;     // upgradeMcuFlag: every datagram is dropped meanwhile
    // Stores an issued login; ha selects the home-automation table. 0 or -1.
    int (*store_login)(const char* username, const char* passwd, const char* privateKey, bool ha) = nullptr;
    // Cloud-broker fields of a discovery (already decrypted; pass and addr may be null).
    void (*cloud_settings)(const char* username, const char* passwd, const char* addr) = nullptr;
    // Management words of an encrypted command ("setGwIpInfor", "restartGw", "resetGw") with the
    // request and the requester's private key; null: dropped.
    void (*management)(const char* word, const cJSON* request, const char* privateKey) = nullptr;
    // Plain commands handed on whatever the encryption switch ("addGwToProject", "identifyDev",
    // "udpOtaSend", and "restartGw" while encryption is off); null: dropped.
    void (*plain_command)(const char* cmd, const cJSON* request) = nullptr;
    // A decrypted group frame; null: dropped.
    void (*group_frame)(const cJSON* request) = nullptr;
    void (*log)(const char* line) = nullptr;    // may be null
    // Where datagrams go; null: a socket of their own to the group (tests capture them here).
    void (*transmit)(const uint8_t* data, size_t len, const char* group, int port) = nullptr;
    // Home-automation "discover": UDP_ANSWER_PLAIN answers at once (no login, no "name"), any
    // other answer waits for the key press; null: always waits.
    udp_discover_answer_e (*ha_discover_rule)(const cJSON* request, const std::string& sn) = nullptr;
    bool ha_other_words_as_apps = false;  // other home-automation words are routed as an app's; else dropped
    bool keep_ip_mode = false;            // "gwIpMode" is the stored text; else "static" or "dhcp"
    bool log_sends = false;               // log each datagram sent and each plain discovery reply
};

// The two discovery rules of the programs.
udp_discover_answer_e udp_discover_rule_four_channel(const cJSON* request, const std::string& sn);
udp_discover_answer_e udp_discover_rule_single_bus(const cJSON* request, const std::string& sn);
// Single-bus home-automation rule: answered at once when "snList" names the gateway.
udp_discover_answer_e udp_ha_discover_rule_single_bus(const cJSON* request, const std::string& sn);

// Reads the key settings file at path (through the path root: "keyA", "ivA", "keyB", "ivB",
// "moduleKey", each 16 characters, the IVs decimal digits) over the factory values; a member
// that is missing or malformed keeps its factory value (and is logged by name when present).
udp_keys_t udp_load_keys(const char* path, const udp_keys_t& factory, void (*log)(const char* line));

// Takes the program's profile; call once before anything else of this module.
void udp_protocol_configure(const udp_program_t& program);

// Reads or creates the settings file, opens the listening socket and starts the receive thread.
void multicast_net_ip_init();
// Body of the receive thread; never returns.
void* udp_multicast_thread(void* arg);
// One datagram to the multicast group at port: plain, or as a group frame.
void send_frame_mulicast(const uint8_t* data, int length, int port, int type);
// One announcement to 239.255.255.250 port 50560.
void send_gateway_infor_timer();
// Issues a home-automation login and multicasts its "discoverRes" (the key handler calls it
// while g_discover_udp_flag is set); always 0.
int makeHASystemUdpFrame();
// 1 while a home-automation discovery waits for the key press.
extern std::atomic<uint8_t> g_discover_udp_flag;

// A fresh login: user name from the local time (64 bytes), password from a cryptographic
// random source (128 bytes). Both are left empty when no random bytes can be had.
void make_user_passwd(char* username, char* passwd);
// Key A and IV A; 0, or -1 before the module is configured.
int udp_field_key_a(unsigned char key[16], unsigned char iv[16]);
// "discoverRes" with a login (user and password in plain; encrypted here under key A / IV A,
// key B / IV B when ha), "port" 1883 and "gwIpMode" the stored text; heap text or nullptr.
char* udp_discover_reply_with_login(const char* username, const char* passwd, bool ha, bool tls_port);

// Heap copy (at most 15 characters) of a dotted IPv4 string member, else nullptr.
char* udp_dup_json_ipv4(const cJSON* object, const char* name);
void udp_free_network_args(char* ip, char* mask, char* gateway);

// ---- codec (no sockets; tests and fuzz targets call these directly) ----

// Settings now in force.
struct udp_settings_t {
    std::string group = "239.255.255.250";
    int port = 1900;
    int sendPort = 50569;
};
udp_settings_t udp_settings();
// Reads the settings file at path (through the path root), creating it with the defaults when
// it is missing.
udp_settings_t udp_load_settings(const char* path);

// Hex text (either case, even length) to at most max bytes; the byte count or -1.
int udp_hex_to_bytes(const char* hex, size_t hex_len, unsigned char* out, size_t max);
std::string udp_bytes_to_hex(const unsigned char* data, size_t len);  // lower case
// Encrypted value: hex of AES-128-CTR of text; "" on a cipher failure.
std::string udp_encrypt_value(const char* text, const unsigned char key[16], const unsigned char iv[16]);
// Decrypts an encrypted value into out as text of at most max_chars characters; 0 or -1.
int udp_decrypt_value(const char* hex, const unsigned char key[16], const unsigned char iv[16], char* out,
                      size_t max_chars);
// Two-layer command word (key A / IV A, or key B / IV B when ha): 0 with the private key (16
// characters) and the word (at most 255), or -1.
int udp_decode_command_word(const char* hex, bool ha, char privateKey[17], char word[256]);
// Group frame: the JSON text it carries (up to its first zero byte), or -1 when malformed.
int udp_parse_group_frame(const uint8_t* data, size_t len, std::string* text);
// Group frame around payload into out; its length, or -1 when it does not fit.
int udp_build_group_frame(const uint8_t* payload, int len, uint8_t* out, size_t out_size);
// Routes one received datagram as the receive thread does (sender's address text).
void udp_handle_datagram(const uint8_t* data, size_t len, const char* sender_ip);
