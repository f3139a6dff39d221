// System and maintenance commands of ORVANTIK-MX end to end: a Paho client binds the gateway to a
// project, edits the radio channel list (kept over a restart), identifies gear (frames at the
// simulated MCU), clears a device's DALI groups and scenes (the simulated gear loses them), asks
// for the log and database URLs, restarts the gateway (the recorded "reboot") and resets it (the
// databases go, the process ends with status 0). Malformed requests change nothing.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mx_lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Sends JSON commands to the running gateway over MQTT and checks each one twice: by its reply,
// and by its effect on the database, the simulated gear, the bus transcript, the files or the
// process. The JSON helpers accept a reply that is missing or does not parse, so a lost answer
// fails an expectation instead of crashing the test. The fixture has the gateway running when a
// test begins. Tests that end the program start it again as their last step, after storing the
// gear table anew.
Json parse(const std::string& text) { return Json(cJSON_Parse(text.c_str()), cJSON_Delete); }

std::string str(const Json& j, const char* key) {
    const cJSON* it = j ? cJSON_GetObjectItem(j.get(), key) : nullptr;
    return cJSON_IsString(it) ? it->valuestring : "<none>";
}

// Presence alone counts: a member whose value is null is still there.
bool has_key(const Json& j, const char* key) { return j && cJSON_GetObjectItem(j.get(), key) != nullptr; }

// Only the JSON literal true passes. A missing member, 1 or "true" gives false, so EXPECT_FALSE on
// it does not prove that the member was sent.
bool is_true(const Json& j, const char* key) { return j && cJSON_IsTrue(cJSON_GetObjectItem(j.get(), key)); }

// [5,6] becomes "5,6,", and an empty or missing array becomes "". An element that is no number
// would show as 0, because cJSON leaves its valuedouble at zero.
std::string data_list(const Json& j) {
    const cJSON* d = j ? cJSON_GetObjectItem(j.get(), "data") : nullptr;
    std::string s;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, d) s += std::to_string(static_cast<int>(e->valuedouble)) + ",";
    return s;
}

// The path after "http://<IPv4 address>:8080" and before the access token "?token=<32 hex
// digits>", or "<bad>" when the URL is not so.
std::string service_path(const std::string& url) {
    const std::string head = "http://";
    if (url.rfind(head, 0) != 0) return "<bad>";
    // The search starts behind the scheme, otherwise it would stop at the colon of "http:".
    const size_t colon = url.find(':', head.size());
    if (colon == std::string::npos) return "<bad>";
    int dots = 0;
    for (size_t i = head.size(); i < colon; ++i) {
        if (url[i] == '.') ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(url[i]))) return "<bad>";
    }
    if (dots != 3 || url.compare(colon, 6, ":8080/") != 0) return "<bad>";
    const size_t q = url.find("?token=");
    // 7 is the length of "?token=". Asking for the exact total length also rules out anything
    // after the 32 digits.
    if (q == std::string::npos || url.size() != q + 7 + 32) return "<bad>";
    for (size_t i = q + 7; i < url.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(url[i]))) return "<bad>";
    return url.substr(colon + 5, q - colon - 5);
}

// text is prefix + digits digits + suffix.
bool stamped(const std::string& text, const std::string& prefix, size_t digits, const std::string& suffix) {
    // The length is checked first, which keeps the indexes below inside the text. With prefix
    // "_001A2B3C4D5E_", 8 digits and ".tar" it must be 14 + 8 + 4 = 26. The digits are not checked
    // to be a real date.
    if (text.size() != prefix.size() + digits + suffix.size() || text.rfind(prefix, 0) != 0) return false;
    for (size_t i = 0; i < digits; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[prefix.size() + i]))) return false;
    return text.compare(prefix.size() + digits, suffix.size(), suffix) == 0;
}

class MxSystemCmd : public MxLightingE2E {
protected:
    // The next reply; a request that is dropped without an answer is followed by a probe whose
    // reply must then come first.
    Json ask(const std::string& request, int ms = 15000) { return parse(reply_to(request, ms)); }
    // Had the request been answered, that reply would be read first and its name returned. A
    // dropped one gives "getRfChannelRes/probe". The probe only reads the channel list, so it
    // disturbs nothing under test.
    std::string cmd_of_next_reply_after(const std::string& request) {
        EXPECT_TRUE(client.publish(request)) << request;
        Json r = ask(R"({"cmd":"getRfChannel","msgId":"probe"})");
        return str(r, "cmd") + "/" + str(r, "msgId");
    }
    // Identify frames (MCU command 07 xx) the simulator saw since its transcript began.
    std::vector<std::string> identify_frames() {
        std::vector<std::string> out;
        // The prefix stops after "07 0" so that it takes in both kinds used below, 07 01 for all
        // gear and 07 03 for one.
        for (auto& l : sim->transcript_text())
            if (l.rfind(">> A1 1A 07 0", 0) == 0) out.push_back(l);
        return out;
    }
    bool identify_frame_seen(const std::string& kind, const std::string& body) {
        // The whole transcript is searched, so an earlier frame with the same kind and body
        // satisfies this at once. A test must therefore use an address it has not identified
        // before, as the steps below do.
        return sim->wait_for(
            [&](const std::vector<orvsim::TranscriptLine>&) {
                for (auto& l : identify_frames())
                    if (l.rfind(">> A1 1A " + kind, 0) == 0 && l.find(body) != std::string::npos) return true;
                return false;
            },
            10000);
    }
};

TEST_F(MxSystemCmd, ProjectBindingAndRadioChannelsAreStoredAndKeptOverARestart) {
    Json r = ask(R"({"cmd":"addGwToProject","msgId":"p","gwSn":"CLOUDSIDE","projUuid":"proj-42",
                     "gatayType":"ABCDEFGHIJKL"})");
    EXPECT_EQ(str(r, "cmd"), "addGwToProjectRes");
    EXPECT_EQ(str(r, "gwSn"), "CLOUDSIDE") << "the request's serial is echoed";
    EXPECT_EQ(str(r, "msgId"), "p");
    EXPECT_TRUE(is_true(r, "ack"));
    const std::string gwdb = root.path("/gateway.db");
    EXPECT_EQ(e2e::db_text(gwdb, "select infor from projectTable where id=1"), "proj-42");
    // Twelve letters were sent and seven are stored: the type is cut, not refused.
    EXPECT_EQ(e2e::db_text(gwdb, "select infor from projectTable where id=3"), "ABCDEFG");

    // Without members or serial: still acknowledged, the serial empty, nothing stored changes.
    r = ask(R"({"cmd":"addGwToProject"})");
    EXPECT_EQ(str(r, "gwSn"), "");
    EXPECT_EQ(str(r, "msgId"), "");
    EXPECT_TRUE(is_true(r, "ack"));
    EXPECT_EQ(e2e::db_text(gwdb, "select infor from projectTable where id=3"), "ABCDEFG");

    // Channels up to 4 are kept but not listed; elements that are no channel number are skipped.
    r = ask(R"({"cmd":"setRfChannel","msgId":"s","data":[5,6,3,"7",-1,70000,6]})");
    EXPECT_EQ(str(r, "cmd"), "setRfChannelRes");
    EXPECT_EQ(str(r, "msgId"), "s");
    EXPECT_TRUE(is_true(r, "ack"));
    r = ask(R"({"cmd":"getRfChannel"})");
    EXPECT_EQ(str(r, "cmd"), "getRfChannelRes");
    EXPECT_FALSE(has_key(r, "msgId")) << "no msgId in the request, none in the reply";
    EXPECT_EQ(data_list(r), "5,6,");
    // 9 was never added. Deleting it is no error, and 6 from the same request still goes.
    r = ask(R"({"cmd":"deleteRfChannel","msgId":"d","data":[6,9]})");
    EXPECT_EQ(str(r, "cmd"), "deleteRfChannelRes");
    EXPECT_TRUE(is_true(r, "ack"));
    r = ask(R"({"cmd":"setRfChannel","data":{"x":8}})");
    EXPECT_TRUE(is_true(r, "ack")) << "no array: answered, nothing added";

    client.disconnect();
    gw.stop();
    start_gateway();
    r = ask(R"({"cmd":"getRfChannel","msgId":"g"})");
    EXPECT_EQ(str(r, "msgId"), "g");
    // A single 5 after the restart shows three things: the list was stored, the deletion of 6 was
    // stored with it, and the 8 inside the object was not taken as a channel.
    EXPECT_EQ(data_list(r), "5,");
}

TEST_F(MxSystemCmd, IdentifySendsTheFramesOfAllGearOneGearOrBlinksTheGateway) {
    Json r = ask(R"({"cmd":"identifyDev","msgId":"i1","gwSn":"001A2B3C4D5E",
                     "data":{"devType":"FFFF","channel":0,"address":255}})");
    EXPECT_EQ(str(r, "cmd"), "identifyDevRes");
    EXPECT_EQ(str(r, "msgId"), "i1");
    EXPECT_TRUE(is_true(r, "ack"));
    EXPECT_TRUE(identify_frame_seen("07 01", "FF 25 FF 25")) << ::testing::PrintToString(identify_frames());

    r = ask(R"({"cmd":"identifyDev","gwSn":"001A2B3C4D5E","data":{"devType":"0101","channel":0,"address":2}})");
    EXPECT_TRUE(is_true(r, "ack"));
    EXPECT_FALSE(has_key(r, "msgId"));
    // A DALI short address is sent as address * 2 + 1, so gear 2 appears as 05 and gear 0 further
    // down as 01. The body holds the command twice.
    EXPECT_TRUE(identify_frame_seen("07 03", "05 25 05 25")) << ::testing::PrintToString(identify_frames());

    // The gateway itself: its LED, no bus frame.
    const size_t before = identify_frames().size();
    // The devType is the same as in the request for all gear. Here the address is 3 instead of 255
    // and no channel is given, and that selects the gateway.
    r = ask(R"({"cmd":"identifyDev","msgId":"i3","gwSn":"001A2B3C4D5E","data":{"devType":"FFFF","address":3}})");
    EXPECT_TRUE(is_true(r, "ack"));
    // A later identify goes out after anything the gateway's own identify would have queued.
    ask(R"({"cmd":"identifyDev","gwSn":"001A2B3C4D5E","data":{"devType":"0101","channel":0,"address":0}})");
    EXPECT_TRUE(identify_frame_seen("07 03", "01 25 01 25"));
    // The one new frame is that of gear 0. A second one would have come from the gateway's own
    // identify.
    EXPECT_EQ(identify_frames().size(), before + 1) << ::testing::PrintToString(identify_frames());
}

TEST_F(MxSystemCmd, ClearingADevicesGroupsOrScenesRemovesThemFromTheGearAndAnswersOnceSent) {
    // 0x8005 sets groups 0, 2 and 15, and the scenes include 15, so a clear that stops short of
    // the last group or scene is noticed. Gear 1 shares group 0 and is the control for clearing
    // the wrong device.
    sim->with_bus(0, [](orvsim::DaliBus& b, uint64_t) {
        b.find(0)->groups = 0x8005;
        b.find(0)->scenes[2] = 100;
        b.find(0)->scenes[15] = 30;
        b.find(1)->groups = 0x0001;
    });
    Json r = ask(R"({"cmd":"clearDaliGroupAndScene","msgId":"c1",
                     "data":{"channel":0,"address":0,"devType":"0101","clearType":"group"}})");
    EXPECT_EQ(str(r, "cmd"), "clearDaliGroupAndSceneRes");
    EXPECT_EQ(str(r, "msgId"), "c1");
    EXPECT_TRUE(is_true(r, "ack"));
    EXPECT_TRUE(e2e::wait_until([&] { return gear(0).groups == 0; }));
    EXPECT_EQ(gear(1).groups, 0x0001) << "other gear keeps its groups";

    r = ask(R"({"cmd":"clearDaliGroupAndScene","msgId":"c2",
                "data":{"channel":0,"address":0,"devType":"0101","clearType":"scene"}})");
    EXPECT_TRUE(is_true(r, "ack"));
    // 255 is the DALI value for a gear that takes no part in a scene.
    EXPECT_TRUE(e2e::wait_until([&] { return gear(0).scenes[2] == 255 && gear(0).scenes[15] == 255; }));

    struct Case {
        const char* what;
        const char* request;
    };
    // Answered at once with "ack" false and the device named.
    for (const Case& c : {Case{"unregistered address", R"({"cmd":"clearDaliGroupAndScene","msgId":"n",
                              "data":{"channel":0,"address":9,"devType":"0101","clearType":"group"}})"},
                          Case{"unknown clear type", R"({"cmd":"clearDaliGroupAndScene","msgId":"n",
                              "data":{"channel":0,"address":2,"devType":"0101","clearType":"both"}})"}}) {
        // Each request has a single wrong member, so the refusal can be traced to it: an address
        // without stored gear, or a clear type that is neither group nor scene.
        r = ask(c.request);
        EXPECT_EQ(str(r, "cmd"), "clearDaliGroupAndSceneRes") << c.what;
        EXPECT_FALSE(is_true(r, "ack")) << c.what;
        EXPECT_EQ(str(r, "devType"), "0101") << c.what;
        EXPECT_TRUE(has_key(r, "address")) << c.what;
    }
}

TEST_F(MxSystemCmd, MalformedRequestsAreDroppedAndChangeNothing) {
    // The last two clear requests with a usable shape would hit this gear. Its group bit is the
    // evidence that they were not carried out.
    sim->with_bus(0, [](orvsim::DaliBus& b, uint64_t) { b.find(2)->groups = 0x0002; });
    const size_t frames_before = identify_frames().size();
    // These get no reply at all, unlike a well-formed request that cannot be met. The clear type
    // shows the border: the string "both" is answered with "ack" false in the test above, while
    // the number 1 is dropped here. The identify cases cover a foreign serial, no serial and data
    // that is no object.
    for (const char* bad : {
             R"({"cmd":"identifyDev","gwSn":"FFFFFFFFFFFF","data":{"devType":"FFFF","address":255}})",
             R"({"cmd":"identifyDev","data":{"devType":"FFFF","address":255}})",
             R"({"cmd":"identifyDev","gwSn":"001A2B3C4D5E","data":[1,2]})",
             R"({"cmd":"clearDaliGroupAndScene","msgId":"x"})",
             R"({"cmd":"clearDaliGroupAndScene","data":"all"})",
             R"({"cmd":"clearDaliGroupAndScene","data":{"address":2,"devType":"0101","clearType":1}})",
         })
        EXPECT_EQ(cmd_of_next_reply_after(bad), "getRfChannelRes/probe") << bad;
    // Every probe has been answered by now, so the gateway has worked past all the bad requests
    // and the count is final.
    EXPECT_EQ(identify_frames().size(), frames_before);
    EXPECT_EQ(gear(2).groups, 0x0002);
}

TEST_F(MxSystemCmd, LogAndDatabaseUrlsPointAtTheGatewaysServices) {
    // Both spellings of the command are accepted and share one reply name.
    for (const char* cmd : {"downGatewayLog", "downloadGatewayLog"}) {
        Json r = ask(std::string(R"({"cmd":")") + cmd + R"(","msgId":"l","gwSn":"001A2B3C4D5E"})");
        EXPECT_EQ(str(r, "cmd"), "downGatewayLogRes") << cmd;
        EXPECT_EQ(str(r, "msgId"), "l");
        EXPECT_TRUE(stamped(service_path(str(r, "url")), "/log/001A2B3C4D5E_log_", 14, ".tar")) << str(r, "url");
    }
    Json r = ask(R"({"cmd":"exportGatewayData","msgId":"e"})");
    EXPECT_EQ(str(r, "cmd"), "exportGatewayDataRes");
    EXPECT_TRUE(is_true(r, "ack"));
    // Gateway type and name, serial number, date: "<type>_<name>_001A2B3C4D5E_YYYYMMDD.tar".
    const std::string path = service_path(str(r, "url"));
    EXPECT_EQ(path.rfind("/GatewayDb/download/", 0), 0u) << str(r, "url");
    // Type and name can vary, so the check starts at the serial. Searching from the end finds the
    // one before the date even if the name contained the same text. The assertion has to stop the
    // test, as substr would throw on npos.
    const size_t sn = path.rfind("_001A2B3C4D5E_");
    ASSERT_NE(sn, std::string::npos) << path;
    EXPECT_TRUE(stamped(path.substr(sn), "_001A2B3C4D5E_", 8, ".tar")) << path;
    r = ask(R"({"cmd":"importGatewayData"})");
    EXPECT_EQ(str(r, "cmd"), "importGatewayDataRes");
    EXPECT_FALSE(has_key(r, "msgId"));
    // The upload address ends at the slash because the client supplies the file. service_path
    // still requires the token on it.
    EXPECT_EQ(service_path(str(r, "url")), "/GatewayDb/upload/") << str(r, "url");
}

TEST_F(MxSystemCmd, RestartAnswersThenReboots) {
    // The stub must be in place before the request: it records the call in the root's command list
    // instead of restarting the machine that runs the tests.
    root.add_stub("reboot");
    Json r = ask(R"({"cmd":"restartGateway","msgId":"r"})");
    EXPECT_EQ(str(r, "cmd"), "restartGatewayRes");
    EXPECT_EQ(str(r, "msgId"), "r");
    EXPECT_FALSE(has_key(r, "gwSn"));
    EXPECT_TRUE(is_true(r, "ack"));
    EXPECT_TRUE(e2e::wait_until([&] {
        auto c = root.commands();
        return !c.empty() && c.back() == "reboot";
    }));
}

TEST_F(MxSystemCmd, ResetRemovesTheDatabasesClearsTheBusAndEndsTheProgram) {
    root.mkdir("/mnt");
    // Each place gets a database and a text file, so the test shows both what the reset removes
    // and that it goes by kind of file rather than emptying the directory.
    root.write_file("/x.db", "x");
    root.write_file("/mnt/y.db", "y");
    root.write_file("/keep.txt", "k");
    root.write_file("/mnt/keep.txt", "k");
    root.write_file("/gwProjUuid.json", "{}");
    sim->with_bus(0, [](orvsim::DaliBus& b, uint64_t) {
        b.find(0)->groups = 0x0003;
        b.find(2)->scenes[4] = 77;
    });
    // The long limit allows for the work on the bus that the reset does as well as the files.
    Json r = ask(R"({"cmd":"resetGateway","msgId":"z"})", 120000);
    EXPECT_EQ(str(r, "cmd"), "resetGatewayRes");
    EXPECT_EQ(str(r, "msgId"), "z");
    EXPECT_TRUE(is_true(r, "ack"));
    ASSERT_TRUE(e2e::wait_until([&] { return !gw.running(); }, 30s));
    // The process has already ended, so this collects its status. WIFEXITED tells a regular end
    // with 0 from death by a signal.
    const int status = gw.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const char* gone : {"/x.db", "/mnt/y.db", "/gwProjUuid.json", "/devParamer.db", "/gateway.db"})
        EXPECT_FALSE(root.exists(gone)) << gone;
    EXPECT_TRUE(root.exists("/keep.txt"));
    EXPECT_TRUE(root.exists("/mnt/keep.txt"));
    // Read without waiting: the program has ended and can send nothing more, so the gear must have
    // been cleared before that.
    EXPECT_EQ(gear(0).groups, 0);
    EXPECT_EQ(gear(2).scenes[4], 255);

    // The service manager would start it again: it comes up on fresh databases.
    exec(root.path("/devParamer.db"), kMxStored);
    start_gateway();
}

}  // namespace

namespace {

TEST_F(MxSystemCmd, ResetWithDeviceResetSearchesTheBusBeforeItEnds) {
    // Published without ask(), because search messages arrive before the answer and ask() would
    // take the first of them for the reply.
    ASSERT_TRUE(client.publish(R"({"cmd":"resetGateway","msgId":"zz","deviceReset":true})"));
    std::vector<std::string> seen;
    // Starts as null with its deleter given explicitly, as the function-pointer deleter has no
    // usable default. If no answer comes, the helpers read it as a missing reply.
    Json done(nullptr, cJSON_Delete);
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            const std::string m = client.receive(100);
            // An empty text means that nothing arrived in this slice. Returning false makes
            // wait_until try again until the 180 s are over.
            if (m.empty()) return false;
            Json j = parse(m);
            // Recorded before the test for the final reply, and the loop ends with that reply.
            // Whatever else is in seen therefore arrived ahead of it, which the search check below
            // relies on.
            seen.push_back(str(j, "cmd"));
            if (str(j, "cmd") != "resetGatewayRes") return false;
            done = std::move(j);
            return true;
        },
        180s))
        << ::testing::PrintToString(seen);
    EXPECT_EQ(str(done, "msgId"), "zz");
    EXPECT_TRUE(is_true(done, "ack"));
    // The search ran for the requester before the answer.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "searchDevRes"), seen.end()) << ::testing::PrintToString(seen);
    ASSERT_TRUE(e2e::wait_until([&] { return !gw.running(); }, 30s));
    const int status = gw.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    exec(root.path("/devParamer.db"), kMxStored);
    start_gateway();
}

}  // namespace

namespace {

TEST_F(MxSystemCmd, ResetAlsoRemovesTheEnergyDatabaseKeptOnTheCard) {
    // The gateway is stopped while the card is set up, so that the mount table is already there
    // when it starts again.
    client.disconnect();
    gw.stop();
    root.mkdir("/mnt");
    root.mkdir("/mnt/card");
    root.mkdir("/proc");
    root.write_file("/dev/sda1", std::string(4096, '\0'));  // a card image standing in for the card
    root.write_file("/proc/mounts", "/dev/sda1 /mnt/card ext4 rw,relatime 0 0\n");
    start_gateway();
    // The database must be seen to exist before the reset, otherwise its absence afterwards would
    // prove nothing.
    ASSERT_TRUE(e2e::wait_until([&] { return root.exists("/mnt/card/energySql.db"); }, 30s))
        << gw.output().substr(0, 3000);
    Json r = ask(R"({"cmd":"resetGateway","msgId":"z"})", 120000);
    EXPECT_EQ(str(r, "cmd"), "resetGatewayRes");
    ASSERT_TRUE(e2e::wait_until([&] { return !gw.running(); }, 30s));
    gw.stop();
    EXPECT_FALSE(root.exists("/mnt/card/energySql.db"));
    // Only the database on the card goes. The card's device file is left alone.
    EXPECT_TRUE(root.exists("/dev/sda1"));
    exec(root.path("/devParamer.db"), kMxStored);
    start_gateway();
}

}  // namespace
