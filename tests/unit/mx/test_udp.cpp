// The single-bus program's profile of the shared UDP protocol, with test keys and datagrams
// captured: the home-automation routing only this program has, the discovery reply as it
// describes this gateway, and the key settings file read over the factory values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/channel.h"
#include "common/common.h"
#include "encrypt/encrypt.h"
#include "testutil/temp_root.h"
#include "udp/udp.h"

namespace {

// Each key and IV is exactly 16 characters, because SetUp copies 16 bytes without the terminator.
// The A and B pairs differ, so a word opened with the wrong pair can't come out right.
const char kKeyA[] = "TestKeyA-16chars";
const char kIvA[] = "1111222233334444";
const char kKeyB[] = "TestKeyB-16chars";
const char kIvB[] = "5555666677778888";
const char kSn[] = "021122334466";

struct Sent {
    std::string data;
    int port;
};
// The hooks set in SetUp are lambdas without captures, so they can only record into variables at
// this level. SetUp empties all three lists, since they outlive a test.
std::vector<Sent> sent;
std::vector<std::string> routed;  // management words with the requester's key
std::vector<std::string> logged;

// The output buffer is as long as the text, so the cipher must add no padding. Hex then doubles
// the length: the 8 bytes of "discover" become 16 characters.
std::string enc_hex(const std::string& text, const char* key, const char* iv) {
    std::vector<unsigned char> out(text.size());
    encrypt(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
            reinterpret_cast<const unsigned char*>(key), reinterpret_cast<const unsigned char*>(iv), out.data());
    return udp_bytes_to_hex(out.data(), out.size());
}

// Builds the two layers of a command. The word is encrypted with the requester's key pk, then pk
// and that hex text are encrypted together with the shared key, so the receiver learns pk from the
// outer layer and opens the word with it. Both layers use the same IV, and ha selects pair B
// instead of A. For "discover" the outer text is 16 + 16 = 32 bytes, giving 64 hex characters.
std::string word_hex(const std::string& pk, const std::string& word, bool ha) {
    const char* key = ha ? kKeyB : kKeyA;
    const char* iv = ha ? kIvB : kIvA;
    return enc_hex(pk + enc_hex(word, pk.c_str(), iv), key, iv);
}

void datagram(const std::string& text) {
    udp_handle_datagram(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "192.0.2.20");
}

// Runs the program's real profile with the keys and the outward calls replaced, so routing is the
// program's own while replies, management words and log lines land in the lists above.
class MxUdpProfile : public ::testing::Test {
protected:
    void SetUp() override {
        udp_program_t p = mx_udp_program();
        memcpy(p.keys.keyA, kKeyA, 16);
        memcpy(p.keys.ivA, kIvA, 16);
        memcpy(p.keys.keyB, kKeyB, 16);
        memcpy(p.keys.ivB, kIvB, 16);
        // Reports 0 without storing anything.
        p.store_login = [](const char*, const char*, const char*, bool) { return 0; };
        // Word and key are joined with a slash so that a single comparison checks both.
        p.management = [](const char* w, const cJSON*, const char* k) { routed.push_back(std::string(w) + "/" + k); };
        p.transmit = [](const uint8_t* d, size_t n, const char*, int port) {
            sent.push_back({std::string(reinterpret_cast<const char*>(d), n), port});
        };
        p.log = [](const char* line) { logged.push_back(line); };
        udp_protocol_configure(p);
        sent.clear();
        routed.clear();
        logged.clear();
        g_discover_udp_flag = 0;
        // On for the tests that send encrypted words; the plain discovery test switches it off for
        // its one datagram.
        function_infor.enable_udp_encrpyt = 1;
        auto& b = board_common_infor;
        safe_copy(b.ipAddr, "192.0.2.10");
        safe_copy(b.boardSn, kSn);
        safe_copy(b.gwName, "Hall");
        safe_copy(b.gatewayType, "MX1");
        safe_copy(b.projUuid, "p-1");
        safe_copy(b.dhcpType, "DHCP");  // kept as stored, not made "dhcp"
    }
    // The protocol set-up is global, so the real profile goes back in and the recording hooks
    // don't reach later tests.
    void TearDown() override { udp_protocol_configure(mx_udp_program()); }
    template <size_t N>
    static void safe_copy(char (&to)[N], const char* from) {
        // N is deduced from the array, so a plain pointer doesn't compile. strncpy adds no
        // terminator when the source fills the N - 1 characters, which is why the last one is set
        // by hand.
        strncpy(to, from, N - 1);
        to[N - 1] = 0;
    }
};

TEST_F(MxUdpProfile, HomeAutomationWordsRouteAsThisProgramSays) {
    // Starts with a comma because it is spliced in after the cmd value. This gateway's serial
    // comes second, so looking at the first entry alone would miss it.
    const std::string listed = ",\"snList\":[\"OTHER\",\"" + std::string(kSn) + "\"]";
    // flag is the expected g_discover_udp_flag after the datagram, and a null routed means that no
    // management word may be passed on.
    struct Case {
        const char* what;
        std::string word, extra;
        size_t replies;
        int flag;
        const char* routed;
    } cases[] = {
        {"discover naming no gateway waits for the key", "discover", "", 0, 1, nullptr},
        {"discover listing this gateway is answered at once", "discover", listed, 1, 0, nullptr},
        {"another word goes on as an app's", "setGwIpInfor", "", 0, 0, "setGwIpInfor/HomeAutoKey-0001"},
        {"a word nobody knows is dropped", "format", "", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        sent.clear();
        routed.clear();
        g_discover_udp_flag = 0;
        datagram("{\"type\":\"HA\",\"cmd\":\"" + word_hex("HomeAutoKey-0001", c.word, true) + "\"" + c.extra + "}");
        ASSERT_EQ(sent.size(), c.replies) << c.what;
        EXPECT_EQ(g_discover_udp_flag.load(), c.flag) << c.what;
        EXPECT_EQ(routed.size(), c.routed ? 1u : 0u) << c.what;
        // The EXPECT on the size doesn't end the test, so the list is checked again before its
        // first element is used.
        if (c.routed && !routed.empty()) {
            EXPECT_EQ(routed[0], c.routed) << c.what;
        }
    }
    // The answer at once: to the reply port, without a login and without the name.
    datagram("{\"type\":\"HA\",\"cmd\":\"" + word_hex("HomeAutoKey-0001", "discover", true) + "\"" + listed + "}");
    // The last case of the loop left the list empty, so this counts only the reply to the datagram
    // just sent.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 50569);
    EXPECT_EQ(sent[0].data.find("\"name\""), std::string::npos) << sent[0].data;
    EXPECT_EQ(sent[0].data.find("\"username\""), std::string::npos) << sent[0].data;
    // An app's management word goes on with its key.
    routed.clear();
    // Without the type HA the datagram is taken as an app's, so its word is built with pair A.
    datagram("{\"cmd\":\"" + word_hex("PrivateKey-0001x", "setGwIpInfor", false) + "\"}");
    EXPECT_EQ(routed, std::vector<std::string>{"setGwIpInfor/PrivateKey-0001x"});
}

TEST_F(MxUdpProfile, PlainDiscoveryReplyDescribesThisGateway) {
    TempRoot root;
    rf_channel_gloabl_init();  // the wired bus, channel 0
    // With encryption off the command is accepted as plain text. The switch is global, so it is
    // set back right after the datagram.
    function_infor.enable_udp_encrpyt = 0;
    datagram("{\"cmd\":\"discover\"}");
    function_infor.enable_udp_encrpyt = 1;
    ASSERT_EQ(sent.size(), 1u);
    // The whole text is compared, so the field order and the tab layout count as well as the
    // values. The 0 in channelTotal is the wired channel set up above.
    EXPECT_EQ(sent[0].data,
              "{\n\t\"cmd\":\t\"discoverRes\",\n\t\"data\":\t{\n\t\t\"gwIp\":\t\"192.0.2.10\",\n\t\t\"port\":\t1883,\n\t\t"
              "\"gwSn\":\t\"021122334466\",\n\t\t\"devType\":\t\"FFFF\",\n\t\t\"name\":\t\"Hall\",\n\t\t"
              "\"gatewayType\":\t\"MX1\",\n\t\t\"projUuid\":\t\"p-1\",\n\t\t\"gwIpMode\":\t\"DHCP\",\n\t\t"
              "\"channelTotal\":\t[0]\n\t}\n}");
    bool shown = false;
    // rfind with position 0 can match only at the start of the line, so this asks whether a line
    // begins with the prefix. Other log lines may come before or after it.
    for (const auto& l : logged) shown |= l.rfind("ploadBuf:{", 0) == 0;
    EXPECT_TRUE(shown);
}

// Each setting falls back to its factory value by itself. A value is taken only if it is a string
// of the right form: "short" has 5 characters instead of 16, and the IV ending in xx has the
// length but not the digits.
TEST(MxUdpKeys, SettingsFileOverridesEachWellFormedKey) {
    // One root serves all the cases, and a file written by one stays for the next. The case
    // without a file therefore has to come first, and each later one overwrites the file.
    TempRoot root;
    struct Case {
        const char* what;
        const char* file;
        const char* keyA;
        const char* ivB;
    } cases[] = {
        {"no file", nullptr, ORV_UDP_KEY_A, ORV_UDP_IV_B},
        {"not JSON", "keyA=x", ORV_UDP_KEY_A, ORV_UDP_IV_B},
        {"both set", R"({"keyA":"InstallKey-A-001","ivB":"9999888877776666"})", "InstallKey-A-001", "9999888877776666"},
        {"too short, IV not digits", R"({"keyA":"short","ivB":"99998888777766xx"})", ORV_UDP_KEY_A, ORV_UDP_IV_B},
        {"wrong type", R"({"keyA":16,"ivB":["9999888877776666"]})", ORV_UDP_KEY_A, ORV_UDP_IV_B},
    };
    for (const auto& c : cases) {
        if (c.file) root.write("/udpKeys.json", c.file);
        // The profile is fetched again for each case, after the write, because this call is what
        // picks up the settings file.
        udp_program_t p = mx_udp_program();
        // The key is 16 bytes with no terminator, so the length is given; without it the string
        // would run on into whatever follows.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.keys.keyA), 16), c.keyA) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.keys.ivB), 16), c.ivB) << c.what;
        // No case sets the module key, so it must keep its factory value whatever the file holds.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.keys.moduleKey), 16), ORV_MODULE_KEY) << c.what;
    }
}

}  // namespace
