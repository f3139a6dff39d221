// The shared UDP protocol module with the four-channel profile and test keys: the field and
// command-word encryption limits, group frames, the settings file, the discovery decisions and
// the logins they issue. Datagrams are captured, never sent.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encrypt/encrypt.h"
#include "testutil/temp_root.h"
#include "udp/udp_multicast.h"

namespace {

// Each key and start vector has 16 characters; profile() copies exactly those and leaves out the
// closing zero of the literal.
const char kKeyA[] = "TestKeyA-16chars";
const char kIvA[] = "1111222233334444";
const char kKeyB[] = "TestKeyB-16chars";
const char kIvB[] = "5555666677778888";
const char kSn[] = "SN0000000001";

struct Sent {
    std::string data;
    std::string group;
    int port;
};
// The callbacks write what the module sends, stores and passes on into these globals. SetUp clears
// them, since they outlive a single test.
std::vector<Sent> sent;
struct Stored {
    std::string user, pass, key;
    bool ha;
};
std::vector<Stored> stored;
std::string cloud_user, cloud_pass, cloud_addr;
int cloud_calls = 0;
// Read by the callbacks at the time of each call, so a test can flip them after the module has
// been configured.
bool enc_on = true, mcu_busy = false, tls_on = false;
std::vector<std::string> management;

// The gateway as the module sees it. The address given here is also the one whose datagrams are
// dropped as the gateway's own.
void view(udp_gateway_view_t* v) {
    v->ip = "192.0.2.10";
    v->sn = kSn;
    v->name = "Hall";
    v->gatewayType = "ZEDUVI4VO";
    v->projUuid = "p-1";
    v->ipMode = "dhcp";
    v->devType = "FFF4";
    // The length has to be given: the first channel number is 0, and a plain literal would end
    // there and leave the list empty.
    v->channels = std::string("\x00\x01\x02\x03", 4);
    v->tls = tls_on;
}


// Builds the settings and callbacks handed to the module. The lambdas capture nothing and work on
// the globals above.
udp_program_t profile() {
    udp_program_t p{};
    p.settings_path = "/DALI/multicastInfor.json";
    // With a 20-byte group header, this size leaves 2,028 bytes for the ciphertext.
    p.datagram_size = 2048;
    memcpy(p.keys.keyA, kKeyA, 16);
    memcpy(p.keys.ivA, kIvA, 16);
    memcpy(p.keys.keyB, kKeyB, 16);
    memcpy(p.keys.ivB, kIvB, 16);
    memcpy(p.keys.moduleKey, "ModuleKey-16char", 16);
    p.gateway_view = view;
    p.discover_rule = udp_discover_rule_four_channel;
    p.encryption_on = [] { return enc_on; };
    p.mcu_update_running = [] { return mcu_busy; };
    p.store_login = [](const char* u, const char* pw, const char* k, bool ha) {
        // The key may come as null and is then kept as empty text, as a std::string cannot be
        // built from a null pointer.
        stored.push_back({u, pw, k ? k : "", ha});
        return 0;
    };
    p.cloud_settings = [](const char* u, const char* pw, const char* a) {
        ++cloud_calls;
        // A null argument leaves the earlier value in place, so the discovery test can check the
        // last value given for each field.
        if (u) cloud_user = u;
        if (pw) cloud_pass = pw;
        if (a) cloud_addr = a;
    };
    p.management = [](const char* w, const cJSON*, const char* k) { management.push_back(std::string(w) + "/" + k); };
    p.transmit = [](const uint8_t* d, size_t n, const char* g, int port) {
        sent.push_back({std::string(reinterpret_cast<const char*>(d), n), g, port});
    };
    return p;
}

// The hex text has two digits per byte of the input, which the length cases below rely on: 16
// characters give 32 digits.
std::string enc_hex(const std::string& text, const char* key, const char* iv) {
    std::vector<unsigned char> out(text.size());
    encrypt(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
            reinterpret_cast<const unsigned char*>(key), reinterpret_cast<const unsigned char*>(iv), out.data());
    return udp_bytes_to_hex(out.data(), out.size());
}

// A failed decryption returns a marker that no expected value equals, so it shows up as a plain
// mismatch. The limit of 255 leaves one byte of the buffer for the closing zero.
std::string dec_hex(const std::string& hex, const char* key, const char* iv) {
    char out[256];
    if (udp_decrypt_value(hex.c_str(), reinterpret_cast<const unsigned char*>(key),
                          reinterpret_cast<const unsigned char*>(iv), out, 255) != 0)
        return "<bad>";
    return out;
}

// The app's two-layer command word.
std::string word_hex(const std::string& pk, const std::string& word, bool ha = false) {
    const char* key = ha ? kKeyB : kKeyA;
    const char* iv = ha ? kIvB : kIvA;
    // The word is encrypted under the private key, and its hex is put behind that key and
    // encrypted again under key A or B. For "discover" the inner hex has 16 digits, with the
    // 16-character key that makes 32 bytes, and the result has 64 digits. The private key must
    // have 16 characters, because the reader splits the first layer at that point.
    return enc_hex(pk + enc_hex(word, pk.c_str(), iv), key, iv);
}

// The default sender differs from the gateway's own address; otherwise the datagram would be
// dropped.
void datagram(const std::string& text, const char* from = "192.0.2.20") {
    udp_handle_datagram(reinterpret_cast<const uint8_t*>(text.data()), text.size(), from);
}

// The extra text is put straight behind the command value, so it has to begin with a comma.
std::string discover_json(const std::string& extra = "", const std::string& pk = "PrivateKey-0001x") {
    return "{\"cmd\":\"" + word_hex(pk, "discover") + "\"" + extra + "}";
}

// Reads one field of the reply's "data" object as text. A field that is absent gives an empty
// string, as cJSON looks up and type-checks null pointers without harm, and the value is copied
// before the tree is freed.
std::string member(const std::string& json, const std::string& key) {
    cJSON* r = cJSON_Parse(json.c_str());
    const cJSON* d = cJSON_GetObjectItem(r, "data");
    const cJSON* v = cJSON_GetObjectItem(d, key.c_str());
    std::string s = cJSON_IsString(v) ? v->valuestring : cJSON_IsNumber(v) ? std::to_string(v->valueint) : "";
    cJSON_Delete(r);
    return s;
}

class UdpProtocol : public ::testing::Test {
protected:
    // The directory is made first because the settings file lies in it. g_discover_udp_flag is not
    // reset here; the test that needs it does so itself.
    void SetUp() override {
        root_.mkdir("/DALI");
        udp_protocol_configure(profile());
        sent.clear();
        stored.clear();
        management.clear();
        cloud_user = cloud_pass = cloud_addr = "";
        cloud_calls = 0;
        enc_on = true;
        mcu_busy = false;
        tls_on = false;
    }
    TempRoot root_;
};

TEST_F(UdpProtocol, CommandWordLayersAndLimits) {
    // Room for the 16 characters of the private key and a closing zero.
    char pk[17], word[256];
    ASSERT_EQ(udp_decode_command_word(word_hex("PrivateKey-0001x", "discover").c_str(), false, pk, word), 0);
    EXPECT_STREQ(pk, "PrivateKey-0001x");
    EXPECT_STREQ(word, "discover");
    // Upper-case hex is the same word; the home-automation pair is another key.
    std::string upper = word_hex("PrivateKey-0001x", "setGwIpInfor");
    for (auto& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(udp_decode_command_word(upper.c_str(), false, pk, word), 0);
    EXPECT_STREQ(word, "setGwIpInfor");
    EXPECT_EQ(udp_decode_command_word(word_hex("PrivateKey-0001x", "discover", true).c_str(), true, pk, word), 0);
    std::string p1_16 = enc_hex("PrivateKey-0001x", kKeyA, kIvA);  // a key and no word
    std::string p1_256 = enc_hex(std::string(256, 'a'), kKeyA, kIvA);
    // The rows go from the outer text inwards: hex form, size of the first layer, then the inner
    // hex. Each breaks one rule where it can: 514 digits are valid hex but stand for 257 bytes,
    // and "zz" replaces two digits so that the length stays even.
    struct Case {
        const char* what;
        std::string hex;
    } cases[] = {
        {"odd length", word_hex("PrivateKey-0001x", "discover").substr(1)},
        {"not hex", "zz" + word_hex("PrivateKey-0001x", "discover").substr(2)},
        {"more than 256 bytes", std::string(514, 'a')},
        {"first layer of 16 bytes", p1_16},
        {"first layer of 256 bytes", p1_256},
        {"inner layer not hex", enc_hex("PrivateKey-0001xQQ", kKeyA, kIvA)},
        {"first layer too long for a 120-character word", word_hex("PrivateKey-0001x", std::string(120, 'w'))},
        {"empty", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(udp_decode_command_word(c.hex.c_str(), false, pk, word), -1) << c.what;
    // The longest word that passes: 119 characters give 238 inner digits, 254 bytes with the key.
    // One character more gives 256 bytes, which the table above expects to be refused.
    EXPECT_EQ(udp_decode_command_word(word_hex("PrivateKey-0001x", std::string(119, 'w')).c_str(), false, pk, word), 0);
}

TEST_F(UdpProtocol, GroupFramesRoundTripAndMalformedOnesAreRefused) {
    std::string json = "{\"cmd\":\"readDev\",\"gwSn\":\"X\"}";
    uint8_t frame[2048];
    int n = udp_build_group_frame(reinterpret_cast<const uint8_t*>(json.data()), static_cast<int>(json.size()), frame,
                                  sizeof frame);
    // The JSON has 28 bytes and is padded to the next multiple of 16, so 32 bytes of ciphertext
    // follow the 20-byte header.
    ASSERT_EQ(n, 20 + 32);
    // The tag is compared letter by letter on receipt, so its spelling is part of the format. The
    // two bytes behind it hold the ciphertext length, high byte first.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 18), "writeGroupMulicast");
    EXPECT_EQ(frame[18], 0);
    EXPECT_EQ(frame[19], 32);
    std::string text;
    ASSERT_EQ(udp_parse_group_frame(frame, static_cast<size_t>(n), &text), 0);
    EXPECT_EQ(text, json);
    // Exactly 16 bytes of JSON, no zero byte of its own.
    std::string sixteen = "{\"a\":\"123456789\"}";
    // The text has 17 characters; cutting it to 15 and closing it again gives 16. It is no longer
    // valid JSON, which does not matter here, as the frame parser returns the text without reading
    // it.
    sixteen = sixteen.substr(0, 15) + "}";
    ASSERT_EQ(sixteen.size(), 16u);
    n = udp_build_group_frame(reinterpret_cast<const uint8_t*>(sixteen.data()), 16, frame, sizeof frame);
    // Sixteen bytes fill a block and get no padding, so the frame has 36 bytes. The end of the
    // text must then come from the stated length, not from a zero byte.
    ASSERT_EQ(n, 36);
    ASSERT_EQ(udp_parse_group_frame(frame, 36, &text), 0);
    EXPECT_EQ(text, sixteen);
    // Stated length 0, beyond the bytes received, a short header, a wrong tag.
    uint8_t bad[64];
    // A copy is damaged so that the good frame stays available for the short-header check. The
    // length is set back to 16 before the tag is changed, which leaves the tag as the one fault.
    memcpy(bad, frame, 36);
    bad[19] = 0;
    EXPECT_EQ(udp_parse_group_frame(bad, 36, &text), -1);
    bad[19] = 17;
    EXPECT_EQ(udp_parse_group_frame(bad, 36, &text), -1);
    EXPECT_EQ(udp_parse_group_frame(frame, 19, &text), -1);
    bad[19] = 16;
    bad[0] = 'W';
    EXPECT_EQ(udp_parse_group_frame(bad, 36, &text), -1);
    // A payload whose ciphertext exceeds the 2,028 bytes after the header is not built.
    std::string big(2029, 'x');
    // The buffer itself would hold the header and more, so the refusal has to come from the size
    // of the padded text: 2,029 bytes are already one over the limit.
    EXPECT_EQ(udp_build_group_frame(reinterpret_cast<const uint8_t*>(big.data()), 2029, frame, sizeof frame), -1);
    // Sent as ENCRYPT_TYPE, the frame goes to the given port.
    send_frame_mulicast(reinterpret_cast<uint8_t*>(json.data()), static_cast<int>(json.size()), 1900, ENCRYPT_TYPE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 1900);
    ASSERT_EQ(udp_parse_group_frame(reinterpret_cast<const uint8_t*>(sent[0].data.data()), sent[0].data.size(), &text),
              0);
    EXPECT_EQ(text, json);
}

TEST_F(UdpProtocol, SettingsFile) {
    // Missing: created with the defaults, in order.
    udp_settings_t s = udp_load_settings("/DALI/multicastInfor.json");
    EXPECT_EQ(s.group, "239.255.255.250");
    EXPECT_EQ(s.port, 1900);
    EXPECT_EQ(s.sendPort, 50569);
    EXPECT_EQ(root_.read("/DALI/multicastInfor.json"),
              "{\n\t\"ipAddr\":\t\"239.255.255.250\",\n\t\"port\":\t1900,\n\t\"sendPort\":\t50569\n}");
    // Fields are judged one by one: a port given as text falls back to 1900 while the send port
    // beside it is still used. Text that is too short or does not parse gives the defaults
    // throughout.
    struct Case {
        const char* text;
        const char* group;
        int port, sendPort;
    } cases[] = {
        {"{\"a\"}", "239.255.255.250", 1900, 50569},  // 5 bytes: ignored
        {"not json at all", "239.255.255.250", 1900, 50569},
        {"{\"port\":\"1901\",\"sendPort\":50000}", "239.255.255.250", 1900, 50000},
        {"{\"ipAddr\":\"239.1.2.3\",\"port\":2000}", "239.1.2.3", 2000, 50569},
        {"{\"ipAddr\":\"239.255.255.250.and-far-too-long-for-the-field\"}", "239.255.255.250.and-far-too-long-for-the-field", 1900,
         50569},
    };
    for (const auto& c : cases) {
        root_.write("/DALI/multicastInfor.json", c.text);
        s = udp_load_settings("/DALI/multicastInfor.json");
        // A group address is cut to 31 characters, not refused; the shorter expected values pass
        // through substr unchanged.
        EXPECT_EQ(s.group, std::string(c.group).substr(0, 31)) << c.text;
        EXPECT_EQ(s.port, c.port) << c.text;
        EXPECT_EQ(s.sendPort, c.sendPort) << c.text;
    }
}

TEST_F(UdpProtocol, DiscoveryDecisions) {
    // A request that names this gateway gets a reply without a login; one that does not name it
    // gets a new login. A cloud user with a password is stored without a reply, a cloud user alone
    // does not stop the normal answer, and one that cannot be decoded or has 64 characters ends
    // the request. The number 5 in a serial list is passed over.
    struct Case {
        const char* what;
        std::string extra;
        bool answered, login;
    } cases[] = {
        {"no gwSn", "", true, true},
        {"snList holds us", ",\"snList\":[\"OTHER\",\"" + std::string(kSn) + "\"]", true, false},
        {"gwSn names us", ",\"gwSn\":\"" + std::string(kSn) + "\"", true, false},
        {"gwSn names another", ",\"gwSn\":\"OTHER\"", true, true},
        {"snList of others", ",\"snList\":[\"OTHER\",5]", true, true},
        {"cloud user alone", ",\"clientUserName\":\"" + enc_hex("cloud-user", kKeyA, kIvA) + "\"", true, true},
        {"cloud user and password", ",\"clientUserName\":\"" + enc_hex("u2", kKeyA, kIvA) + "\",\"clientPasswd\":\"" +
                                        enc_hex("p2", kKeyA, kIvA) + "\",\"EmqAddress\":\"" +
                                        enc_hex("broker.example", kKeyA, kIvA) + "\"",
         false, false},
        {"cloud user that does not decode", ",\"clientUserName\":\"abc\"", false, false},
        {"cloud user too long", ",\"clientUserName\":\"" + enc_hex(std::string(64, 'u'), kKeyA, kIvA) + "\"", false,
         false},
    };
    for (const auto& c : cases) {
        // Replies and logins are emptied for each row, but the cloud values are left to add up and
        // are checked after the loop.
        sent.clear();
        stored.clear();
        datagram(discover_json(c.extra));
        // Stops the test on a wrong count, since the lines below read the first element.
        ASSERT_EQ(sent.size(), c.answered ? 1u : 0u) << c.what;
        EXPECT_EQ(stored.size(), c.login ? 1u : 0u) << c.what;
        if (!c.answered) continue;
        // Replies go to the send port of the settings, here its default, and not to the port the
        // group listens on.
        EXPECT_EQ(sent[0].port, 50569) << c.what;
        EXPECT_EQ(member(sent[0].data, "gwSn"), kSn);
        EXPECT_EQ(member(sent[0].data, "username").empty(), !c.login) << c.what;
        if (c.login) {
            // The reply carries the stored login, encrypted under key A; the row keeps the app's key.
            EXPECT_EQ(dec_hex(member(sent[0].data, "username"), kKeyA, kIvA), stored[0].user);
            EXPECT_EQ(dec_hex(member(sent[0].data, "passwd"), kKeyA, kIvA), stored[0].pass);
            EXPECT_EQ(stored[0].key, "PrivateKey-0001x");
            EXPECT_FALSE(stored[0].ha);
        }
    }
    EXPECT_EQ(cloud_user, "u2");
    EXPECT_EQ(cloud_pass, "p2");
    EXPECT_EQ(cloud_addr, "broker.example");
    // Two rows reach the cloud settings: the user alone and the user with a password. The two with
    // a bad user must leave them untouched.
    EXPECT_EQ(cloud_calls, 2);
}

TEST(UdpDiscoverRules, SingleBusStaysSilentWhenNamedOrNotMeant) {
    // Both rules get the same requests. They part when the gateway is listed, named or passed
    // over: listed, the four-channel rule answers plainly and the single-bus rule is silent; with
    // another serial, the first issues a login and the second is silent. A serial that is not text
    // counts as none given.
    struct Case {
        const char* request;
        udp_discover_answer_e four, single;
    } cases[] = {
        {"{}", UDP_ANSWER_WITH_LOGIN, UDP_ANSWER_WITH_LOGIN},
        {"{\"snList\":[\"SN0000000001\"]}", UDP_ANSWER_PLAIN, UDP_NO_ANSWER},
        {"{\"gwSn\":\"SN0000000001\"}", UDP_ANSWER_PLAIN, UDP_ANSWER_WITH_LOGIN},
        {"{\"gwSn\":\"OTHER\"}", UDP_ANSWER_WITH_LOGIN, UDP_NO_ANSWER},
        {"{\"gwSn\":5}", UDP_ANSWER_WITH_LOGIN, UDP_ANSWER_WITH_LOGIN},
    };
    for (const auto& c : cases) {
        cJSON* r = cJSON_Parse(c.request);
        EXPECT_EQ(udp_discover_rule_four_channel(r, kSn), c.four) << c.request;
        EXPECT_EQ(udp_discover_rule_single_bus(r, kSn), c.single) << c.request;
        cJSON_Delete(r);
    }
}

TEST_F(UdpProtocol, RequestsLongerThanThisProgramSendsAreReadWhole) {
    // The single-bus program sends datagrams of up to 16,384 bytes.
    datagram(discover_json(",\"note\":\"" + std::string(3000, 'n') + "\""));
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(UdpProtocol, DiscoverReplyKeysInOrder) {
    // The request names the gateway so that the reply has no login, whose changing values would
    // rule out a comparison of the whole text.
    datagram(discover_json(",\"gwSn\":\"" + std::string(kSn) + "\""));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data,
              "{\n\t\"cmd\":\t\"discoverRes\",\n\t\"data\":\t{\n\t\t\"gwIp\":\t\"192.0.2.10\",\n\t\t\"port\":\t1883,\n\t\t"
              "\"gwSn\":\t\"SN0000000001\",\n\t\t\"devType\":\t\"FFF4\",\n\t\t\"name\":\t\"Hall\",\n\t\t"
              "\"gatewayType\":\t\"ZEDUVI4VO\",\n\t\t\"projUuid\":\t\"p-1\",\n\t\t\"gwIpMode\":\t\"dhcp\",\n\t\t"
              "\"channelTotal\":\t[0, 1, 2, 3]\n\t}\n}");
}

TEST_F(UdpProtocol, DatagramsThatAreDropped) {
    // Each row brings its own encryption and update state, so the two discover forms can be tried
    // against the setting that does not fit them.
    struct Case {
        const char* what;
        std::string text;
        const char* from;
        bool encryption, busy;
    } cases[] = {
        {"our own address", discover_json(), "192.0.2.10", true, false},
        {"during an MCU update", discover_json(), "192.0.2.20", true, true},
        {"plain discover while encryption is on", "{\"cmd\":\"discover\"}", "192.0.2.20", true, false},
        {"encrypted discover while encryption is off", discover_json(), "192.0.2.20", false, false},
        {"cmd not a string", "{\"cmd\":5}", "192.0.2.20", true, false},
        {"not JSON", "discover", "192.0.2.20", true, false},
        {"unknown word", "{\"cmd\":\"" + word_hex("PrivateKey-0001x", "format") + "\"}", "192.0.2.20", true, false},
    };
    for (const auto& c : cases) {
        sent.clear();
        enc_on = c.encryption;
        mcu_busy = c.busy;
        datagram(c.text, c.from);
        EXPECT_TRUE(sent.empty()) << c.what;
    }
    // The list is not emptied inside the loop, so one check covers all rows: a dropped datagram
    // must not issue a login either.
    EXPECT_TRUE(stored.empty());
    // With encryption off a plain "discover" is answered, without a login.
    enc_on = false;
    mcu_busy = false;
    datagram("{\"cmd\":\"discover\"}");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(member(sent[0].data, "username").empty());
    // Management words go on with the private key.
    enc_on = true;
    datagram("{\"cmd\":\"" + word_hex("PrivateKey-0002x", "setGwIpInfor") + "\"}");
    ASSERT_EQ(management.size(), 1u);
    // The word is passed on in decoded form, together with the private key taken from the same
    // command.
    EXPECT_EQ(management[0], "setGwIpInfor/PrivateKey-0002x");
}

TEST_F(UdpProtocol, HomeAutomationDiscoveryWaitsForTheKey) {
    g_discover_udp_flag = 0;
    // The datagram just raises the flag; the reply and its login are made by the separate call
    // below.
    datagram("{\"type\":\"HA\",\"cmd\":\"" + word_hex("HomeAutoKey-0001", "discover", true) + "\"}");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(g_discover_udp_flag.load(), 1);
    // Switched on after the request has come in, so the secure port in the reply shows that the
    // gateway's state is read when the reply is built.
    tls_on = true;
    EXPECT_EQ(makeHASystemUdpFrame(), 0);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].ha);
    EXPECT_EQ(stored[0].key, "HomeAutoKey-0001");
    EXPECT_EQ(member(sent[0].data, "port"), "8883");
    EXPECT_NE(sent[0].data.find("\"isMqttTls\":\ttrue"), std::string::npos);
    // The reply to a home-automation request is encrypted under key B, unlike the app's, which
    // uses key A.
    EXPECT_EQ(dec_hex(member(sent[0].data, "username"), kKeyB, kIvB), stored[0].user);
    EXPECT_EQ(dec_hex(member(sent[0].data, "passwd"), kKeyB, kIvB), stored[0].pass);
}

TEST_F(UdpProtocol, GeneratedLoginsAreTimeNamedWithRandomPasswords) {
    char u1[64], p1[128], u2[64], p2[128];
    make_user_passwd(u1, p1);
    // Two logins made one right after the other must differ in their passwords. The names are not
    // compared, as both may fall in the same millisecond.
    make_user_passwd(u2, p2);
    // "YYYY-MMDD-HHMM-SSmmm" in upper-case hex: dashes at 4, 9 and 14, 19 or 20 characters.
    std::string n = u1;
    ASSERT_TRUE(n.size() == 19 || n.size() == 20) << n;
    for (size_t i = 0; i < n.size(); ++i) {
        if (i == 4 || i == 9 || i == 14)
            EXPECT_EQ(n[i], '-') << n;
        else
            EXPECT_TRUE(isdigit(n[i]) || (n[i] >= 'A' && n[i] <= 'F')) << n;
    }
    std::string p = p1;
    // 32 lower-case hex digits, whereas the user name uses upper case.
    EXPECT_EQ(p.size(), 32u);
    EXPECT_EQ(p.find_first_not_of("0123456789abcdef"), std::string::npos) << p;
    EXPECT_STRNE(p1, p2);
    EXPECT_EQ(std::string(p1).find(kSn), std::string::npos);
}

TEST_F(UdpProtocol, AnnouncementEncryptsUnderTheModuleKey) {
    send_gateway_infor_timer();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].group, "239.255.255.250");
    // The announcement has a port of its own, next to but not the same as the 50569 used for
    // discovery replies.
    EXPECT_EQ(sent[0].port, 50560);
    cJSON* r = cJSON_Parse(sent[0].data.c_str());
    ASSERT_NE(r, nullptr);
    // The module key is used with start vector A. The field names stay readable, and the serial
    // and address are encrypted one by one.
    EXPECT_EQ(dec_hex(cJSON_GetObjectItem(r, "gwSn")->valuestring, "ModuleKey-16char", kIvA), kSn);
    EXPECT_EQ(dec_hex(cJSON_GetObjectItem(r, "ip")->valuestring, "ModuleKey-16char", kIvA), "192.0.2.10");
    cJSON_Delete(r);
}

}  // namespace
