// The gateway-to-gateway frames and plain management commands both programs handle alike, with
// a fake program side and the datagrams captured: which frames are answered or handed on, the
// status answer's form, and what "addGwToProject" stores and replies.
#include "udp/udp_peer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

#include "platform/owners.h"

namespace {

// Frames that carry this serial as gwSn are for the gateway under test; PEER01 and the like stand
// for other gateways.
const char kOwn[] = "0A1B2C3D4E5F";

// One datagram as it was handed to transmit. The bytes are copied by length, because a sealed
// group frame is binary and may hold zero bytes.
struct Sent {
    std::string data;
    int port;
};
// The fake's callbacks capture nothing, so they record into these variables at namespace level.
// configure() empties them, which keeps one test's records out of the next.
std::vector<Sent> sent;
std::vector<std::string> calls;  // what the program side was asked, in order
std::vector<std::string> logged;
bool searching = false;
// The device reference last passed to device_values, kept so a test can check how the question's
// fields were read.
udp_dev_ref_t asked;

std::string text_of(const cJSON* it) { return cJSON_IsString(it) ? it->valuestring : "<none>"; }

udp_peer_program_t fake_program(bool text_types) {
    // unaddressed_command is not set here; configure() assigns it before the program side is
    // attached.
    udp_peer_program_t p;
    p.dev_type_text = text_types;
    p.own_sn = [] { return std::string(kOwn); };
    p.search_running = [] { return searching; };
    // Fixed values, all different, so an answer that mixed up status, brightness and colour
    // temperature would be noticed.
    p.device_values = [](const udp_dev_ref_t& d) {
        asked = d;
        udp_dev_values_t v;
        v.status = 1;
        v.bright = 500;
        v.cct = 4000;
        return v;
    };
    // Recorded as "answer from type/instance/channel/address status,bright,cct". from is null when
    // the frame has no FromSn; building a std::string from null is undefined, hence the "-".
    p.device_answer = [](const char* from, const udp_dev_ref_t& d, const udp_dev_values_t& v) {
        calls.push_back("answer " + std::string(from ? from : "-") + " " + std::to_string(d.type) + "/" +
                        std::to_string(d.instance) + "/" + std::to_string(d.channel) + "/" +
                        std::to_string(d.address) + " " + std::to_string(v.status) + "," + std::to_string(v.bright) +
                        "," + std::to_string(v.cct));
    };
    p.peer_reset = [](const char* sn) { calls.push_back(std::string("reset ") + sn); };
    p.peer_frame = [](const cJSON* r, const char* sn) {
        calls.push_back(std::string("frame ") + sn + " " + text_of(cJSON_GetObjectItem(r, "cmd")));
    };
    // The setting is written as its enum number: 1 for the project, 2 for the floor, 3 for the
    // gateway type. Only name may be null here; value is appended unchecked.
    p.project_setting = [](udp_project_setting_e which, const char* value, const char* name) {
        calls.push_back("setting " + std::to_string(which) + " " + value + " " + (name ? name : "-"));
        return true;
    };
    p.private_key_known = [](const char* key) { return strcmp(key, "0123456789abcdef") == 0; };
    p.management = [](const char* word, const cJSON*) { calls.push_back(std::string("manage ") + word); };
    p.log = [](const char* line) { logged.push_back(line); };
    p.identify = [] { calls.push_back("identify"); };
    p.restart = [] { calls.push_back("restart"); };
    return p;
}

class UdpPeer : public ::testing::Test {
protected:
    // Joins the datagram settings and the fake program side, then installs them as the protocol's
    // program. A test may call it again halfway to change the options, which also drops everything
    // recorded so far.
    void configure(bool text_types, bool (*unaddressed)(const char*, const cJSON*) = nullptr) {
        udp_program_t p{};
        p.settings_path = "/multicastInfor.json";
        p.datagram_size = 2048;
        p.keys = udp_factory_keys();
        p.transmit = [](const uint8_t* d, size_t n, const char*, int port) {
            sent.push_back({std::string(reinterpret_cast<const char*>(d), n), port});
        };
        udp_peer_program_t peer = fake_program(text_types);
        peer.unaddressed_command = unaddressed;
        p = udp_peer_attach(p, peer);
        // A failed ASSERT returns from configure() at once, so the protocol is never configured
        // with a program whose callbacks were not filled in by udp_peer_attach.
        ASSERT_EQ(p.group_frame, udp_peer_group_frame);
        ASSERT_EQ(p.plain_command, udp_peer_plain_command);
        ASSERT_EQ(p.management, udp_peer_management);
        ASSERT_EQ(p.log, peer.log);
        udp_protocol_configure(p);
        // Cleared after configuring, so a log line or datagram produced by the configuration
        // itself is not counted in the test.
        sent.clear();
        calls.clear();
        logged.clear();
        searching = false;
        asked = udp_dev_ref_t{};
    }
    void SetUp() override { configure(false); }

    // Calls the group handler with the parsed JSON directly, without sealing. The tree lives only
    // until this returns, so the callbacks copy the text they want to keep.
    static void group(const std::string& json) {
        cjson_ptr r(cJSON_Parse(json.c_str()));
        ASSERT_TRUE(r) << json;
        udp_peer_group_frame(r.get());
    }
    static void plain(const std::string& json) {
        cjson_ptr r(cJSON_Parse(json.c_str()));
        ASSERT_TRUE(r) << json;
        // The command word is passed beside the tree it came from. The temporary string lives
        // until the call ends, so its c_str() stays valid throughout.
        udp_peer_plain_command(text_of(cJSON_GetObjectItem(r.get(), "cmd")).c_str(), r.get());
    }
    // The JSON of the one datagram sent (a group frame unsealed when sealed).
    static cjson_ptr only_sent(bool sealed) {
        // ASSERT needs a function returning void, so a wrong count is reported here and null is
        // returned; the caller's ASSERT_TRUE then stops the test.
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1) return cjson_ptr(nullptr);
        std::string text = sent[0].data;
        if (sealed) {
            // Zero means the frame was opened; the JSON then replaces the sealed bytes in text.
            EXPECT_EQ(udp_parse_group_frame(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &text), 0);
        }
        return cjson_ptr(cJSON_Parse(text.c_str()));
    }
};

// The first case is answered. Each later one breaks one condition: another gwSn, the asker being
// this gateway, a running search, or data that is an array instead of an object.
TEST_F(UdpPeer, StatusQuestionsAreAnsweredOnlyWhenAskedOfThisGatewayByAnother) {
    struct Case {
        const char* what;
        std::string json;
        bool search;
        bool answered;
    } cases[] = {
        {"asked of this gateway", R"({"cmd":"readDev","gwSn":"0A1B2C3D4E5F","FromSn":"PEER01",
            "data":{"devType":257,"channel":0,"address":7}})", false, true},
        {"asked of another", R"({"cmd":"readDev","gwSn":"PEER02","FromSn":"PEER01","data":{"devType":257}})", false,
         false},
        {"asked by itself", R"({"cmd":"readDev","gwSn":"0A1B2C3D4E5F","FromSn":"0A1B2C3D4E5F","data":{}})", false,
         false},
        {"during a search", R"({"cmd":"readDev","gwSn":"0A1B2C3D4E5F","FromSn":"PEER01","data":{}})", true, false},
        {"no data object", R"({"cmd":"readDev","gwSn":"0A1B2C3D4E5F","FromSn":"PEER01","data":[]})", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so the count below belongs to this question alone.
        sent.clear();
        searching = c.search;
        group(c.json);
        EXPECT_EQ(sent.size(), c.answered ? 1u : 0u);
    }
    // An unanswered question is not handed to the program either: the readDev naming PEER02 leaves
    // no "frame" entry.
    EXPECT_TRUE(calls.empty());
}

// The two serials change places: the asker's FromSn becomes the answer's gwSn, and this gateway's
// own serial becomes FromSn.
TEST_F(UdpPeer, TheStatusAnswerNamesAskerDeviceValuesAndAnswerer) {
    group(R"({"cmd":"readDev","gwSn":"0A1B2C3D4E5F","FromSn":"PEER01",
              "data":{"devType":257,"channel":2,"address":7}})");
    cjson_ptr r = only_sent(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(sent[0].port, 1900);
    EXPECT_EQ(text_of(cJSON_GetObjectItem(r.get(), "gwSn")), "PEER01");
    EXPECT_EQ(text_of(cJSON_GetObjectItem(r.get(), "cmd")), "readDevRes");
    EXPECT_EQ(text_of(cJSON_GetObjectItem(r.get(), "FromSn")), kOwn);
    const cJSON* data = cJSON_GetObjectItem(r.get(), "data");
    EXPECT_EQ(cJSON_GetObjectItem(data, "devType")->valueint, 257);
    EXPECT_EQ(cJSON_GetObjectItem(data, "channel")->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItem(data, "address")->valueint, 7);
    // Pairs of dpid and value in the order they are sent: 20 is the status, 22 the brightness, 23
    // the colour temperature, with the values the fake device_values returns.
    const int want[3][2] = {{20, 1}, {22, 500}, {23, 4000}};
    const cJSON* prop = cJSON_GetObjectItem(data, "property");
    ASSERT_EQ(cJSON_GetArraySize(prop), 3);
    for (int i = 0; i < 3; ++i) {
        const cJSON* e = cJSON_GetArrayItem(prop, i);
        EXPECT_EQ(cJSON_GetObjectItem(e, "dpid")->valueint, want[i][0]);
        EXPECT_EQ(cJSON_GetObjectItem(e, "value")->valueint, want[i][1]);
    }
    EXPECT_EQ(asked.type, 257);
    EXPECT_EQ(asked.channel, 2);
    EXPECT_EQ(asked.address, 7);
}

TEST_F(UdpPeer, ATextDeviceTypeCarriesAnInstanceWhereTheProgramTakesText) {
    const std::string q = R"({"cmd":"readDev","gwSn":"0A1B2C3D4E5F","FromSn":"PEER01",
                              "data":{"devType":"020203","channel":1,"address":4}})";
    // Without text types the question is still answered, but the text is not read: both the lookup
    // and the answer carry type 0.
    group(q);
    cjson_ptr untyped = only_sent(true);
    ASSERT_TRUE(untyped);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(untyped.get(), "data"), "devType")->valueint, 0);
    EXPECT_EQ(asked.type, 0);

    // Configuring again also empties sent, so only_sent() sees just the second answer.
    configure(true);
    group(q);
    cjson_ptr r = only_sent(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(cJSON_GetObjectItem(cJSON_GetObjectItem(r.get(), "data"), "devType")), "020203");
    // "020203" is read as hex: the first four digits give type 0x0202, the last two instance 3.
    // typeAsText records that form, and the answer repeats the text instead of a number.
    EXPECT_EQ(asked.type, 0x0202);
    EXPECT_EQ(asked.instance, 3);
    EXPECT_TRUE(asked.typeAsText);
}

// Numbers are read in both modes if they fit 16 bits, so 70000 and -1 are refused. Text needs text
// mode and four or six hex digits: "0202ff" gives type 0x0202 and instance 255, while "020" and
// "02g2" are refused. Only the six-digit form sets asText.
TEST_F(UdpPeer, DeviceTypes) {
    struct Case {
        const char* json;
        bool text;
        bool ok;
        uint16_t type;
        uint8_t instance;
        bool asText;
    } cases[] = {
        {"513", false, true, 513, 0, false},     {"513", true, true, 513, 0, false},
        {"\"0202\"", false, false, 0, 0, false}, {"\"0202\"", true, true, 0x0202, 0, false},
        {"\"0202ff\"", true, true, 0x0202, 0xFF, true}, {"\"02g2\"", true, false, 0, 0, false},
        {"\"020\"", true, false, 0, 0, false},   {"70000", true, false, 0, 0, false},
        {"-1", true, false, 0, 0, false},        {"null", true, false, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json) + (c.text ? " text" : ""));
        cjson_ptr it(cJSON_Parse(c.json));
        udp_dev_ref_t d;
        // Starting from 9 shows that a refused value resets the type to 0 instead of leaving the
        // old one.
        d.type = 9;
        EXPECT_EQ(udp_read_dev_type(it.get(), c.text, &d), c.ok);
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.instance, c.instance);
        EXPECT_EQ(d.typeAsText, c.asText);
    }
}

TEST_F(UdpPeer, StatusAnswersAreHandedOnWithTheValuesTheyCarry) {
    // The order of the properties does not matter. The text "x" for dpid 23 leaves the colour
    // temperature at 0, and the unknown dpid 99 and the bare 7 are skipped, which gives 1,700,0.
    group(R"({"cmd":"readDevRes","gwSn":"0A1B2C3D4E5F","FromSn":"PEER01","data":{"devType":257,"channel":1,
              "address":3,"property":[{"dpid":22,"value":700},{"dpid":20,"value":1},{"dpid":23,"value":"x"},
              {"dpid":99,"value":5},7]}})");
    // Without a property array the answer is not handed on.
    group(R"({"cmd":"readDevRes","gwSn":"0A1B2C3D4E5F","FromSn":"PEER01","data":{"devType":257}})");
    // An answer meant for another gateway is dropped; it does not reach peer_frame either.
    group(R"({"cmd":"readDevRes","gwSn":"PEER02","FromSn":"PEER01","data":{"devType":257,"property":[]}})");
    // An empty property array is enough to be handed on, with all values 0, and a missing FromSn
    // arrives as null.
    group(R"({"cmd":"readDevRes","gwSn":"0A1B2C3D4E5F","data":{"devType":258,"property":[]}})");
    EXPECT_EQ(calls, (std::vector<std::string>{"answer PEER01 257/0/1/3 1,700,0", "answer - 258/0/0/0 0,0,0"}));
    // Searched for among all logged lines, so other log output does not break the test.
    EXPECT_NE(std::find(logged.begin(), logged.end(), "++++++++udp res devType:257,channel:1,addr:3,bright_value:700\n"),
              logged.end());
    EXPECT_TRUE(sent.empty());
}

TEST_F(UdpPeer, OtherFramesOfAnotherGatewayGoToTheProgramAndOwnFramesAreDropped) {
    // A reset has its own callback, peer_reset, and does not also reach peer_frame.
    group(R"({"cmd":"resetGateway","gwSn":"PEER01"})");
    group(R"({"cmd":"devStatus","gwSn":"PEER02","data":[]})");
    // A frame without cmd is still handed on; the program side has to cope with the missing word.
    group(R"({"gwSn":"PEER03"})");
    group(R"({"cmd":"resetGateway","gwSn":"0A1B2C3D4E5F"})");
    // With no gwSn there is no gateway to report, so the frame is dropped like the one carrying
    // the own serial.
    group(R"({"cmd":"devStatus"})");
    EXPECT_EQ(calls, (std::vector<std::string>{"reset PEER01", "frame PEER02 devStatus", "frame PEER03 <none>"}));
}

// The settings are passed on in the order project, gateway type, floor, whatever their enum
// numbers. The message key is spelled gatayType, and the value is found under that spelling.
TEST_F(UdpPeer, AddToProjectStoresWhatItCarriesAndAcknowledges) {
    plain(R"({"cmd":"addGwToProject","gwSn":"0A1B2C3D4E5F","projUuid":"p-9","gatayType":"G1","floorId":"f2",
              "floorName":"Second"})");
    // Fields that are absent cause no call, so nothing stored is overwritten with an empty value;
    // a floor without a name passes a null name. The acknowledgement is sent all the same.
    plain(R"({"cmd":"addGwToProject","gwSn":"0A1B2C3D4E5F","floorId":"f3"})");
    EXPECT_EQ(calls, (std::vector<std::string>{"setting 1 p-9 -", "setting 3 G1 -", "setting 2 f2 Second",
                                               "setting 2 f3 -"}));
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& s : sent) {
        EXPECT_EQ(s.port, udp_settings().sendPort);
        cjson_ptr r(cJSON_Parse(s.data.c_str()));  // plain text
        ASSERT_TRUE(r);
        EXPECT_EQ(text_of(cJSON_GetObjectItem(r.get(), "cmd")), "addGwToProjectRes");
        EXPECT_EQ(text_of(cJSON_GetObjectItem(r.get(), "gwSn")), kOwn);
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(r.get(), "ack")));
    }
}

TEST_F(UdpPeer, PlainCommandsActOnlyWhenTheyNameThisGateway) {
    // This handler returns true only for the word it acted on. "everyone" carries no gwSn and
    // still acts, whereas restartGw without one does nothing.
    configure(false, [](const char* cmd, const cJSON*) {
        if (strcmp(cmd, "everyone") != 0) return false;
        calls.push_back("everyone");
        return true;
    });
    plain(R"({"cmd":"identifyDev","gwSn":"0A1B2C3D4E5F"})");
    plain(R"({"cmd":"restartGw","gwSn":"0A1B2C3D4E5F"})");
    plain(R"({"cmd":"everyone"})");
    plain(R"({"cmd":"identifyDev","gwSn":"PEER01"})");
    plain(R"({"cmd":"restartGw"})");
    // Meant for another gateway, so it neither stores nor acknowledges; that is why sent must be
    // empty below.
    plain(R"({"cmd":"addGwToProject","gwSn":"PEER01","projUuid":"p-9"})");
    plain(R"({"cmd":"unknown","gwSn":"0A1B2C3D4E5F"})");
    EXPECT_EQ(calls, (std::vector<std::string>{"identify", "restart", "everyone"}));
    EXPECT_TRUE(sent.empty());
}

TEST_F(UdpPeer, ManagementWordsNeedAKnownPrivateKeyAndThisGateway) {
    struct Case {
        const char* what;
        const char* json;
        const char* key;
        bool acted;
    } cases[] = {
        {"known key, this gateway", R"({"gwSn":"0A1B2C3D4E5F"})", "0123456789abcdef", true},
        {"unknown key", R"({"gwSn":"0A1B2C3D4E5F"})", "fedcba9876543210", false},
        {"no key", R"({"gwSn":"0A1B2C3D4E5F"})", "", false},
        {"another gateway", R"({"gwSn":"PEER01"})", "0123456789abcdef", false},
        {"no gateway named", R"({})", "0123456789abcdef", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        logged.clear();
        cjson_ptr r(cJSON_Parse(c.json));
        udp_peer_management("restartGw", r.get(), c.key);
        EXPECT_EQ(calls, c.acted ? std::vector<std::string>{"manage restartGw"} : std::vector<std::string>{});
        // empty() is tested first because back() on an empty vector is undefined.
        const bool refused = !logged.empty() && logged.back().find("find no private pwd") != std::string::npos;
        // The refusal is logged exactly when the key is not the known one. A known key with
        // another gateway, or none named, is dropped without that line.
        EXPECT_EQ(refused, std::string(c.key) != "0123456789abcdef");
    }
}

struct Board {
    char ipAddr[16] = "192.0.2.10";
    char boardSn[17] = "0123456789ABCDEF";  // full: no terminating zero needed
    char gwName[8] = "Hall";
    char gatewayType[8] = "T1";
    char projUuid[8] = "p-1";
    char dhcpType[8] = "DHCP";
};
struct Cloud {
    uint8_t flag = 0;
    char username[8] = "old";
    char passwd[8] = "old";
    char serverAddr[8] = "old";
};

TEST(UdpPeerFields, BoardViewAndCloudSettings) {
    Board b;
    // Overwrites the terminating zero too, so all 17 bytes are text. The view must stop at the
    // array's size, not at a zero.
    memcpy(b.boardSn, "0123456789ABCDEFG", 17);
    udp_gateway_view_t v;
    const uint16_t channels[] = {0x0101, 2, 0x00FF};
    udp_view_from_board(b, channels, 3, &v);
    EXPECT_EQ(v.ip, "192.0.2.10");
    EXPECT_EQ(v.sn, "0123456789ABCDEFG");
    EXPECT_EQ(v.name, "Hall");
    EXPECT_EQ(v.gatewayType, "T1");
    EXPECT_EQ(v.projUuid, "p-1");
    EXPECT_EQ(v.ipMode, "DHCP");
    // Each channel becomes its low byte, so 0x0101 gives 0x01. The length is given explicitly
    // because the result is raw bytes, not text.
    EXPECT_EQ(v.channels, std::string("\x01\x02\xFF", 3));

    Cloud c;
    // A null argument leaves its field as it was, and a user name alone does not raise flag.
    udp_store_cloud_settings(c, "user", nullptr, nullptr);
    EXPECT_STREQ(c.username, "user");
    EXPECT_STREQ(c.passwd, "old");
    EXPECT_EQ(c.flag, 0);
    udp_store_cloud_settings(c, nullptr, "a-much-longer-password", "192.0.2.1");
    // Eight bytes hold seven characters and the terminating zero, so the password and the address
    // below are both cut after seven.
    EXPECT_STREQ(c.passwd, "a-much-");  // bounded
    EXPECT_STREQ(c.serverAddr, "192.0.2");
    EXPECT_EQ(c.flag, 1);
}

struct Project {
    char projUuid[8] = "old";
    char gatewayType[8] = "old";
    char floorId[8] = "old";
    char floorName[8] = "Ground";
};

TEST(UdpPeerFields, ProjectSettingsAreStoredBoundedWithTheirRows) {
    Project b;
    std::vector<std::string> rows;
    bool disk_takes = true;
    // Stands in for the disk: it records each row and reports success or failure as disk_takes
    // says at the time of the call.
    auto store = [&](int row, const char* text, const char* name) {
        rows.push_back(std::to_string(row) + " " + text + " " + name);
        return disk_takes;
    };
    EXPECT_TRUE(udp_store_project_setting(b, UDP_PROJECT_UUID, "project-uuid", nullptr, store));
    EXPECT_TRUE(udp_store_project_setting(b, UDP_PROJECT_GATEWAY_TYPE, "G1", nullptr, store));
    EXPECT_TRUE(udp_store_project_setting(b, UDP_PROJECT_FLOOR, "f2", nullptr, store));  // the name stays
    EXPECT_TRUE(udp_store_project_setting(b, UDP_PROJECT_FLOOR, "f3", "Third", store));
    // The row holds the text already cut to the field's size, "project" for "project-uuid", so
    // disk and memory agree. A floor without a name writes the current one, "Ground"; the other
    // settings write an empty name.
    EXPECT_EQ(rows, (std::vector<std::string>{"1 project ", "3 G1 ", "2 f2 Ground", "2 f3 Third"}));
    EXPECT_STREQ(b.projUuid, "project");
    // A row the disk did not take leaves the settings as they were.
    disk_takes = false;
    EXPECT_FALSE(udp_store_project_setting(b, UDP_PROJECT_UUID, "other", nullptr, store));
    EXPECT_FALSE(udp_store_project_setting(b, UDP_PROJECT_FLOOR, "f4", "Fourth", store));
    EXPECT_STREQ(b.projUuid, "project");
    EXPECT_STREQ(b.floorId, "f3");
    EXPECT_STREQ(b.floorName, "Third");
}

// Fields start at 9 so that one the conversion failed to write would show up.
struct Info {
    uint16_t mDevType = 9, channel = 9, mDevAddr = 9;
    uint8_t instanceNo = 9;
};
struct Record {
    uint8_t status = 9;
    uint16_t brightness = 9;
    uint16_t cct_value = 9;
    uint16_t other = 9;
};

TEST(UdpPeerFields, DeviceRecordsToAndFromTheValues) {
    udp_dev_ref_t d;
    d.type = 0x0202;
    d.instance = 3;
    d.channel = 1;
    d.address = 40;
    const Info i = udp_dev_info<Info>(d);
    EXPECT_EQ(i.mDevType, 0x0202);
    EXPECT_EQ(i.channel, 1);
    EXPECT_EQ(i.mDevAddr, 40);
    EXPECT_EQ(i.instanceNo, 3);

    Record r;
    r.brightness = 700;
    r.cct_value = 4000;
    // The status comes from the argument, not from the record, whose own status is still 9. The
    // member pointer says which field holds the brightness.
    const udp_dev_values_t v = udp_dev_values_of(r, 1, &Record::brightness);
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.bright, 700);
    EXPECT_EQ(v.cct, 4000);

    const Record back = udp_dev_record(udp_dev_values_t{1, 1000, 2700}, &Record::brightness);
    EXPECT_EQ(back.status, 1);
    EXPECT_EQ(back.brightness, 1000);
    EXPECT_EQ(back.cct_value, 2700);
    EXPECT_EQ(back.other, 9);  // a fresh record: the rest as it starts
}

TEST(UdpPeerFields, FactoryKeysAreTheBuildsValues) {
    const udp_keys_t k = udp_factory_keys();
    // The key arrays are raw bytes without a terminating zero, so 16 are read explicitly. The
    // comparison covers the length too, so a build value of any other length fails.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(k.keyA), 16), ORV_UDP_KEY_A);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(k.ivA), 16), ORV_UDP_IV_A);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(k.keyB), 16), ORV_UDP_KEY_B);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(k.ivB), 16), ORV_UDP_IV_B);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(k.moduleKey), 16), ORV_MODULE_KEY);
}

}  // namespace
