// Device commands over MQTT end to end: a Paho client sends delDev, readDev, writeDev,
// getDevParam, setDevParam and setDevName to the real ORVANTIK-QUATT running against the
// simulated MCU and DALI bus; the replies, the "devStatus" reports, the frames at the simulator
// and the simulated gear's state are checked, and bad requests change nothing.
#include <MQTTClient.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db_util.h"
#include "harness.h"
#include "paho_client.h"
#include "sim/sim_mcu.h"
#include "sim_gear.h"

using namespace std::chrono_literals;

namespace {

using e2e::kCmdTopic;
using e2e::kReplyTopic;
using e2e::sh;
// The expected replies embed this as their "gwSn" and are compared as whole strings, so it must
// equal what the running gateway reports.
const std::string kSn = e2e::kTestSn;

// The installation: on channel 0 a dimmer at 0, a colour-temperature gear at 1 and an RGB gear
// at 2, all stored in devParamer.db so the gateway registers them at start-up.
const char* kBuses = R"({"buses":[{"channel":0,"gear":[
    {"short":0,"type":6,"level":0},
    {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
    {"short":2,"type":8,"colour":"rgb","level":0}]}]})";

// Creates the parameter table and one row per gear, for addresses 0, 1 and 2 of channel 0. It must
// run before the gateway starts, since that is when the rows are read. The getDevParam test
// expects these values back word for word (fade rate 7, levels 254, brightness 1000 and 1, power
// 0.1 and 10), so changing one here means changing it there.
void store_gear(const e2e::Root& root) {
    root.mkdir("/DALI");
    std::string sql = e2e::dev_paramer_table();
    // The decimal form of the hexadecimal "devType" strings: 257 is 0x0101, 258 is 0x0102 and 259
    // is 0x0103. The type at index a belongs to the gear that kBuses puts at short address a.
    const int types[3] = {257, 258, 259};
    for (int a = 0; a < 3; ++a)
        sql += "insert into devParamerTable values (0," + std::to_string(types[a]) + "," + std::to_string(a) +
               ",0,7,254,254,1000,1,0,0,0,0,0,0,0,0.1,10,'','',0,0,0,'',0);";
    // The table definition and the three inserts go in as one script.
    e2e::db_exec(root.path("/DALI/devParamer.db"), sql);
}


using e2e::is_reply;

// Each test gets a fresh instance, and so its own root directory, simulator, gateway process and
// client; nothing a test stores or switches is seen by the next one. A test talks to the gateway
// through ask or reply_to, then looks at the simulator and the databases under root for the
// effect.
class DeviceCmd : public ::testing::Test {
protected:
    // The order matters: the files and databases come first because the gateway reads them at
    // start-up, then the simulator so that the serial side is there, then the gateway, and the
    // client last because it needs a listening broker. A failed ASSERT ends the set-up and skips
    // the test body, but TearDown still runs.
    void SetUp() override {
        sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        store_gear(root);
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS2");
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        // The bus is loaded before start, so the three gear are already there for the gateway's
        // first query.
        ASSERT_TRUE(sim->load_json(kBuses, &err)) << err;
        ASSERT_TRUE(sim->start(&err)) << err;
        // No background poll round: these tests count the frames their commands cause.
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {},
                             {{"ORVANTIK_TEST_LOG_ROUND_US", "200"},
                              {"ORVANTIK_TEST_NET_RETRY_US", "1000"},
                              {"ORVANTIK_TEST_POLL_WAIT_CALLS", "1000000"}}));
        // 1883 is the standard MQTT port; the client can only connect once something listens
        // there.
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 20000ms)) << gw.output();
        ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); }, 30s));
        // The start-up level query of the stored gear runs beside the network services: let it
        // finish, so each test sees only its own frames.
        ASSERT_TRUE(e2e::wait_until([&] { return sim->count("<< A2 2A 21 01") >= 3; }, 30s)) << gw.output();
        ASSERT_TRUE(client.connect());
    }
    // A gateway that died during any test of the fixture is caught here, even if that test looked
    // at nothing but replies. The check is an EXPECT so that both stops still run, and the gateway
    // goes first so that it has its simulated bus until the end.
    void TearDown() override {
        EXPECT_TRUE(gw.running()) << gw.output();
        gw.stop();
        sim->stop();
    }
    // Sends a request and collects what comes back within ms: the replies and the reports.
    void ask(const std::string& request, int ms = 1500) {
        // Both lists are emptied first, so afterwards they hold only what came in after this
        // request.
        replies.clear();
        reports.clear();
        ASSERT_TRUE(client.publish(request)) << request;
        client.next_matching(
            [&](const std::string& m) {
                (is_reply(m) ? replies : reports).push_back(m);
                // Refusing every message keeps next_matching collecting until ms has passed. ask
                // therefore takes its full time, 1500 ms by default, but it can show that two
                // replies came, where reply_to stops at the first.
                return false;
            },
            ms);
    }
    // Waits for the first reply only.
    std::string reply_to(const std::string& request, int ms = 3000) {
        // The reply is returned and not stored, so replies stays empty after this call; messages
        // passed over while waiting go to reports. When no reply comes in time the result is an
        // empty string, which tests compare with "" to prove silence.
        replies.clear();
        reports.clear();
        EXPECT_TRUE(client.publish(request)) << request;
        return client.next_matching(is_reply, ms, &reports);
    }
    // Reads the simulated gear on channel 0 directly, so it shows what the bus did and not what
    // the gateway believes.
    uint8_t level(uint8_t sa) { return e2e::level_of(*sim, 0, sa); }
    // Returns a copy: it is the state at the moment of the call and does not follow later frames.
    orvsim::ControlGear gear(uint8_t sa) { return e2e::gear_of(*sim, 0, sa); }
    std::string transcript() {
        std::string t;
        for (auto& l : sim->transcript_text()) t += l + "\n";
        return t;
    }
    // Transcript lines starting with ">> " are frames from the gateway; the simulator's own are
    // marked "<< ". Counting the former before and after a request shows whether it reached the
    // bus.
    size_t frames_sent() { return sim->count(">> "); }

    // Members are destroyed in reverse order, so root is declared first to outlive the process,
    // the simulator and the client that use it.
    e2e::Root root;
    e2e::Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
    e2e::PahoClient client{"e2e-devcmd", kCmdTopic, kReplyTopic};
    // Replies and reports arrive through the same client and are told apart by is_reply. Only ask
    // fills replies; reports is filled by ask, by reply_to and by tests that go on receiving
    // afterwards.
    std::vector<std::string> replies, reports;
};

// Builds the exact text of a plain acknowledgement, tabs and line breaks included, because tests
// compare whole strings. An empty msgId leaves the whole line out, as the gateway does when the
// request had none or one that is not a string.
std::string ack(const std::string& cmd, const std::string& msgId, bool ok) {
    std::string s = "{\n\t\"cmd\":\t\"" + cmd + "\",\n";
    if (!msgId.empty()) s += "\t\"msgId\":\t\"" + msgId + "\",\n";
    return s + "\t\"gwSn\":\t\"" + kSn + "\",\n\t\"ack\":\t" + (ok ? "true" : "false") + "\n}";
}

// The refusal sent while a parameter write is still in progress. It carries "value" in place of
// "ack" and replaces the normal reply of the refused command.
std::string status_bus(const std::string& msgId) {
    return "{\n\t\"cmd\":\t\"statusBus\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"gwSn\":\t\"" + kSn +
           "\",\n\t\"value\":\ttrue\n}";
}

// A fragment to search for, not a whole message: it has no opening brace and, unlike the replies,
// no white space. The value is pasted in as raw JSON, so a string must bring its own quotes, as in
// "\"000003E803E8\"", while true or 500 goes in bare.
std::string dev_status(const std::string& type, int addr, int dpid, const std::string& dataType,
                       const std::string& value) {
    return "\"cmd\":\"devStatus\",\"data\":{\"devType\":\"" + type + "\",\"channel\":0,\"address\":" +
           std::to_string(addr) + ",\"property\":[{\"dpid\":" + std::to_string(dpid) + ",\"dataType\":\"" + dataType +
           "\",\"value\":" + value + "}]}}";
}

// Matches part of a message, so fields around the wanted fragment do not matter. An empty list
// gives false.
bool has(const std::vector<std::string>& v, const std::string& part) {
    for (auto& m : v)
        if (m.find(part) != std::string::npos) return true;
    return false;
}

// Each control command of the table: its golden reply, the frame the simulator sees, the
// simulated gear afterwards and the "devStatus" reports every subscriber gets.
TEST_F(DeviceCmd, ControlCommandsReachTheGearAndAreReported) {
    // One request with all its effects. The reply is compared in full, the frames by their
    // beginning, and the reports as fragments that may arrive in any order.
    struct Row {
        const char* request;
        std::string reply;
        std::vector<std::string> frames;  // the frames at the simulator (their starts)
        std::function<void()> check;
        std::vector<std::string> reports;
    };
    // The rows run in this order against one gateway and build on each other. The first gets 50 %
    // only because no level was set before it, and the readDev after the loop expects what the
    // later rows left behind. A row added or moved can change the expectations of those after it.
    const std::vector<Row> rows = {
        {R"({"cmd":"writeDev","msgId":"on","data":[{"devType":"0101","channel":0,"address":0,"property":[{"dpid":20,"value":true}]}]})",
         ack("writeDevRes", "on", true), {">> A3 3A 1F 02 00 04 00 00 00 E5 CC 12 0D 13"},
         [&] { EXPECT_EQ(level(0), 229); },  // 50 % when no level was set before
         {dev_status("0101", 0, 20, "bool", "true"), dev_status("0101", 0, 22, "uint16", "500")}},
        {R"({"cmd":"writeDev","msgId":"dim","data":[{"devType":"0101","channel":"0","address":0,"property":[{"dpid":22,"value":1000}]}]})",
         ack("writeDevRes", "dim", true), {">> A3 3A 1F 02 00 04 00 00 00 FE"},
         [&] { EXPECT_EQ(level(0), 254); }, {dev_status("0101", 0, 22, "uint16", "1000")}},
        {R"({"cmd":"writeDev","msgId":"off","data":[{"devType":"0101","channel":0,"address":0,"property":[{"dpid":20,"value":false}]}]})",
         ack("writeDevRes", "off", true), {">> A3 3A 1F 02 00 04 00 00 00 00 47 D3 0D 13"},
         [&] { EXPECT_EQ(level(0), 0); },
         {dev_status("0101", 0, 20, "bool", "false"), dev_status("0101", 0, 22, "uint16", "0")}},
        {R"({"cmd":"writeDev","msgId":"warm","data":[{"devType":"0102","channel":0,"address":1,"property":[{"dpid":22,"value":1000},{"dpid":23,"value":2700}]}]})",
         ack("writeDevRes", "warm", true), {">> A3 3A 1F 02 00 0C 00 00 C3 01 A3 72 C1 08 03 E7 02 FE"},
         [&] {
             EXPECT_EQ(level(1), 254);
             // Colour temperature travels as 1000000 / kelvin, cut to a whole number: 1000000 /
             // 2700 gives 370, or 0x0172, seen as 72 and 01 in the frame. Converted back, 1000000
             // / 370 gives 2702, which is why the readDev below expects 2702 and not 2700.
             EXPECT_EQ(gear(1).tc, 370);  // 2700 K
         },
         {dev_status("0102", 1, 22, "uint16", "1000"), dev_status("0102", 1, 23, "uint16", "2700")}},
        {R"({"cmd":"writeDev","msgId":"red","data":[{"devType":"0103","channel":0,"address":2,"property":[{"dpid":24,"value":"000003E803E8"}]}]})",
         ack("writeDevRes", "red", true), {">> A3 3A 1F 02 00 0E 00 00 A3 FC C3 00 C5 00 C1 08 05 EB"},
         [&] {
             // One copy serves all three checks. The request's value is three four-digit
             // hexadecimal numbers, 0, 1000 and 1000: hue 0 at full saturation and brightness, so
             // red is high and the other two are zero.
             auto g = gear(2);
             EXPECT_GT(g.rgbwaf[0], 200);
             EXPECT_EQ(g.rgbwaf[1], 0);
             EXPECT_EQ(g.rgbwaf[2], 0);
         },
         {dev_status("0103", 2, 24, "string", "\"000003E803E8\"")}},
        // The second item starts from an empty block: the colour temperature alone, no level.
        {R"({"cmd":"writeDev","msgId":"two","data":[{"devType":"0101","channel":0,"address":0,"property":[{"dpid":22,"value":1000}]},
            {"devType":"0102","channel":0,"address":1,"property":[{"dpid":20,"value":false}]}]})",
         ack("writeDevRes", "two", true), {">> A3 3A 1F 02 00 04 00 00 00 FE", ">> A3 3A 1F 02 00 04 00 00 02 00 27 D2"},
         [&] {
             // Both gear are checked because each item makes its own frame. The second frame has
             // 02 where the first has 00, since DALI puts short address a on the wire as 2 * a.
             EXPECT_EQ(level(0), 254);
             EXPECT_EQ(level(1), 0);
         },
         {dev_status("0101", 0, 22, "uint16", "1000"), dev_status("0102", 1, 20, "bool", "false")}},
        // Two whole-channel items: only the first is carried out.
        {R"({"cmd":"writeDev","msgId":"all","data":[{"devType":"FFFF","channel":0,"address":255,"property":[{"dpid":20,"value":false}]},
            {"devType":"FFFF","channel":0,"address":255,"property":[{"dpid":20,"value":true}]}]})",
         ack("writeDevRes", "all", true), {">> A3 3A 1F 02 00 04 00 00 FE 00 27 93 0D 13"},
         [&] {
             // The gear at 0 was at full level before this row, so zero shows that the first item
             // worked. Had the second item been carried out as well, the levels would not be zero.
             for (uint8_t a = 0; a < 3; ++a) EXPECT_EQ(level(a), 0) << int(a);
         },
         {dev_status("0101", 0, 20, "bool", "false"), dev_status("0102", 1, 20, "bool", "false"),
          dev_status("0103", 2, 20, "bool", "false")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        // Without this, the frames of earlier rows would count towards this row's number.
        sim->clear_transcript();
        EXPECT_EQ(reply_to(row.request), row.reply);
        const size_t n = row.frames.size();
        // Every frame has an answer line in the transcript, so n frames make 2 * n lines: four for
        // the row with two items. A timeout is not fatal here because the exact count is checked
        // below.
        EXPECT_TRUE(sim->wait_for([&](const std::vector<orvsim::TranscriptLine>& l) { return l.size() >= 2 * n; }, 3000));
        // A pause after the expected traffic gives a surplus frame time to show up; the equality
        // check below would otherwise pass too early.
        usleep(200000);
        std::vector<std::string> sent;
        for (auto& l : sim->transcript_text())
            if (l.rfind(">> ", 0) == 0) sent.push_back(l);
        // Fatal on a mismatch, because the next loop reads sent[k] for every k below n. Equality
        // also catches extra frames.
        ASSERT_EQ(sent.size(), n) << transcript();
        // rfind with position 0 gives 0 only if the line starts with the text, so a row may leave
        // out the last bytes of a frame.
        for (size_t k = 0; k < n; ++k) EXPECT_EQ(sent[k].rfind(row.frames[k], 0), 0u) << sent[k];
        row.check();
        // Reports may come before the reply, where reply_to has already kept them, or after it.
        // The loop reads on for the late ones, for 3 s at most, and stops as soon as the row's
        // list is complete.
        auto end = std::chrono::steady_clock::now() + 3s;
        auto all_in = [&] {
            for (auto& r : row.reports)
                if (!has(reports, r)) return false;
            return true;
        };
        while (!all_in() && std::chrono::steady_clock::now() < end) {
            // An empty result means that nothing came within 100 ms; it is skipped and the
            // deadline is checked again.
            std::string m = client.receive(100);
            if (!m.empty()) reports.push_back(m);
        }
        // Checks each report again on its own so that a failure names the missing one.
        for (auto& r : row.reports) EXPECT_TRUE(has(reports, r)) << r;
    }
    // readDev gives back what the registry recorded.
    EXPECT_EQ(reply_to(R"({"cmd":"readDev","msgId":"r","data":[{"devType":"0102","channel":0,"address":1}]})"),
              "{\n\t\"cmd\":\t\"readDevRes\",\n\t\"msgId\":\t\"r\",\n\t\"gwSn\":\t\"" + kSn +
                  "\",\n\t\"data\":\t{\n\t\t\"devType\":\t\"0102\",\n\t\t\"address\":\t1,\n\t\t\"channel\":\t0,\n\t\t"
                  "\"devSn\":\t\"\",\n\t\t\"onlineStatus\":\ttrue,\n\t\t\"property\":\t[{\n\t\t\t\t\"dpid\":\t20,\n\t\t\t\t"
                  "\"value\":\tfalse\n\t\t\t}, {\n\t\t\t\t\"dpid\":\t22,\n\t\t\t\t\"value\":\t0\n\t\t\t}, {\n\t\t\t\t"
                  "\"dpid\":\t23,\n\t\t\t\t\"value\":\t2702\n\t\t\t}]\n\t}\n}");
    // An instance of an input device is answered with its identity alone, one reply per item.
    ask(R"({"cmd":"readDev","msgId":"i","data":[{"devType":"020103","channel":0,"address":4},{"devType":"0101","channel":0,"address":0}]})");
    // Fatal because both elements are read below. This needs ask and not reply_to, as the single
    // request brings two replies, in the order of its items.
    ASSERT_EQ(replies.size(), 2u);
    // Neither the database nor the simulated bus has anything at address 4, yet the reply has the
    // type, address and channel and an empty property list. An unregistered gear is treated
    // differently: it gets an empty "data" object, as the deletion tests show.
    EXPECT_EQ(replies[0], "{\n\t\"cmd\":\t\"readDevRes\",\n\t\"msgId\":\t\"i\",\n\t\"gwSn\":\t\"" + kSn +
                              "\",\n\t\"data\":\t{\n\t\t\"devType\":\t\"020103\",\n\t\t\"address\":\t4,\n\t\t"
                              "\"channel\":\t0,\n\t\t\"property\":\t[]\n\t}\n}");
    // A part is enough here; the full text of such a reply was compared above.
    EXPECT_NE(replies[1].find("\"devType\":\t\"0101\""), std::string::npos) << replies[1];
}

// Renaming, parameters and deletion, with their replies and what they leave stored.
TEST_F(DeviceCmd, RenameParametersAndDelete) {
    // Names live in device.db and parameters in devParamer.db, so both have to be looked at after
    // a change.
    const std::string device_db = root.path("/DALI/device.db"), param_db = root.path("/DALI/devParamer.db");
    // The first item names the gear "hall", then the second, with neither type nor address,
    // renames the same gear. The name left is thus the 300 x's cut to 63, and one acknowledgement
    // covers both items.
    EXPECT_EQ(reply_to(R"({"cmd":"setDevName","msgId":"n","data":[{"devType":"0101","channel":0,"address":0,"name":"hall"},
        {"channel":0,"name":")" + std::string(300, 'x') + R"("}]})"),
              ack("setDevNameRes", "n", true));
    // The second item takes the first one's type and address; the name is cut to 63 characters.
    EXPECT_EQ(e2e::db_int(device_db, "select count(*) from devicetable where address = 0 and name = '" +
                                        std::string(63, 'x') + "'"),
              1);

    // setDevParam answers once the MCU queue has drained; meanwhile control is refused.
    sim->clear_transcript();
    // Published without waiting, because the answer comes late and the next two requests must
    // arrive while this one is still being worked on.
    ASSERT_TRUE(client.publish(
        R"({"cmd":"setDevParam","msgId":"p","data":[{"devType":"0101","channel":0,"address":0,"paramer":{"fadeTime":3,"maxBrightness":900}}]})"));
    // reply_to returns the first reply of any kind, so this also shows that the answer to "p" has
    // not been sent yet.
    EXPECT_EQ(reply_to(R"({"cmd":"writeDev","msgId":"w","data":[{"devType":"0101","channel":0,"address":0,"property":[{"dpid":20,"value":true}]}]})"),
              status_bus("w"));
    // The same empty "data" gets "ack" false further down. Here the busy reply wins, so the busy
    // check comes before the content is looked at.
    EXPECT_EQ(reply_to(R"({"cmd":"setDevParam","msgId":"p2","data":[]})"), status_bus("p2"));
    // The empty object serves only to have something to publish; the reply awaited is the one to
    // "p", which is still outstanding. Hence the longer limit of 8 s.
    EXPECT_EQ(reply_to("{}", 8000), "{\n\t\"cmd\":\t\"setDevParamRes\",\n\t\"msgId\":\t\"p\",\n\t\"channel\":\t0,\n\t\"gwSn\":\t\"" +
                                        kSn + "\",\n\t\"ack\":\ttrue\n}");
    // The write refused as busy was dropped, not kept for later: the gear is still off after the
    // queue has drained.
    EXPECT_EQ(level(0), 0);
    EXPECT_EQ(gear(0).fade_time, 3);
    // Brightness is in tenths of a percent, so 900 is 90 %. The DALI curve gives 253 / 3 *
    // (log10(90) + 1) + 1, about 250.1, hence 250.
    EXPECT_EQ(gear(0).max_level, 250);  // 90 % on the dimming curve
    // From here on the transcript covers only the refused requests, which the zero count after the
    // loop depends on.
    sim->clear_transcript();
    // With nothing to configure, or a value out of range, the reply says so.
    for (const char* bad : {R"({"cmd":"setDevParam","msgId":"p3","data":[]})",
                            R"({"cmd":"setDevParam","msgId":"p3"})",
                            R"({"cmd":"setDevParam","msgId":"p3","data":[{"devType":"0101","channel":0,"address":0,"paramer":{"fadeTime":16}}]})",
                            R"({"cmd":"setDevParam","msgId":"p3","data":[{"devType":"0101","channel":0,"address":0,"paramer":{"drivingCurrent":99}}]})",
                            R"({"cmd":"setDevParam","msgId":"p3","data":[{"devType":"0101","channel":0,"address":0,"paramer":"x"}]})",
                            R"({"cmd":"setDevParam","msgId":"p3","data":[{"devType":"0101","channel":7,"address":0,"paramer":{"fadeTime":1}}]})"}) {
        // The reply says channel 0 in every case, even for the request that names channel 7 and
        // for those that have no item at all.
        EXPECT_EQ(reply_to(bad, 8000), "{\n\t\"cmd\":\t\"setDevParamRes\",\n\t\"msgId\":\t\"p3\",\n\t\"channel\":\t0,\n\t\"gwSn\":\t\"" +
                                           kSn + "\",\n\t\"ack\":\tfalse\n}")
            << bad;
    }
    // Checked once after the loop, so a frame caused by any of the six requests fails it.
    EXPECT_EQ(sim->count(">> "), 0u) << transcript();

    // Without "fromBus" nothing is done and nothing answered.
    EXPECT_EQ(reply_to(R"({"cmd":"getDevParam","msgId":"g","devType":"0101","channel":0,"address":0})", 800), "");
    // From the record: the stored parameters.
    EXPECT_EQ(reply_to(R"({"cmd":"getDevParam","msgId":"g","devType":"0102","channel":0,"address":1,"fromBus":false})"),
              "{\n\t\"cmd\":\t\"getDevParamRes\",\n\t\"msgId\":\t\"g\",\n\t\"gwSn\":\t\"" + kSn +
                  "\",\n\t\"devType\":\t\"0102\",\n\t\"channel\":\t0,\n\t\"address\":\t1,\n\t\"paramer\":\t{\n"
                  "\t\t\"fadeTime\":\t0,\n\t\t\"fadeRate\":\t7,\n\t\t\"powerStatus\":\t254,\n\t\t"
                  "\"systemFailureStatus\":\t254,\n\t\t\"maxBrightness\":\t1000,\n\t\t\"minBrightness\":\t1,\n\t\t"
                  "\"cctCool\":\t0,\n\t\t\"cctWarm\":\t0,\n\t\t\"phyCctCool\":\t0,\n\t\t\"phyCctWarm\":\t0,\n\t\t"
                  "\"standbyPower\":\t0.1,\n\t\t\"maxPower\":\t10,\n\t\t\"drivingCurrent\":\t0,\n\t\t"
                  "\"waringRuntimeMax\":\t15552000,\n\t\t\"runtimeThresholds\":\t15552000,\n\t\t"
                  "\"waringTemperatureMax\":\t50,\n\t\t\"tempThresholds\":\t40,\n\t\t\"daliGroup\":\t[],\n\t\t"
                  "\"daliScene\":\t[]\n\t}\n}");
    // A device that is not registered gets nothing.
    EXPECT_EQ(reply_to(R"({"cmd":"getDevParam","msgId":"g","devType":"0101","channel":0,"address":9,"fromBus":false})", 800), "");

    // delDev removes the device from the registry and the databases, and nothing else.
    EXPECT_EQ(reply_to(R"({"cmd":"delDev","msgId":"d","data":[{"devType":"0103","channel":0,"address":2}]})"),
              ack("delDevRes", "d", true));
    // The two counts belong together: the row of address 2 is gone, and the total of two shows
    // that it was the only one removed.
    EXPECT_EQ(e2e::db_int(param_db, "select count(*) from devParamerTable where address = 2"), 0);
    EXPECT_EQ(e2e::db_int(param_db, "select count(*) from devParamerTable"), 2);
    EXPECT_EQ(reply_to(R"({"cmd":"readDev","msgId":"r","data":[{"devType":"0103","channel":0,"address":2}]})"),
              "{\n\t\"cmd\":\t\"readDevRes\",\n\t\"msgId\":\t\"r\",\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"data\":\t{\n\t}\n}");
    // One item object in place of an array, without a msgId.
    EXPECT_EQ(reply_to(R"({"cmd":"delDev","data":{"devType":"0102","channel":0,"address":1}})"), ack("delDevRes", "", true));
    // Leaves the dimmer at address 0 alone, so a single object was handled like an array of one.
    EXPECT_EQ(e2e::db_int(param_db, "select count(*) from devParamerTable"), 1);
    // The renamed gear keeps its row in device.db while its two neighbours are deleted.
    EXPECT_EQ(e2e::db_int(device_db, "select count(*) from devicetable where address = 0"), 1);
}

// Address 255 on a channel deletes every device of the kind there, from the registry and the
// databases; another channel keeps its own.
TEST_F(DeviceCmd, DeleteAddress255RemovesTheKindOnTheWholeChannel) {
    // Starts with a channel that has no devices: the request is still acknowledged with true, and
    // the three rows of channel 0 must survive it.
    const std::string param_db = root.path("/DALI/devParamer.db");
    EXPECT_EQ(reply_to(R"({"cmd":"delDev","msgId":"d","data":[{"devType":"0101","channel":1,"address":255}]})"),
              ack("delDevRes", "d", true));
    EXPECT_EQ(e2e::db_int(param_db, "select count(*) from devParamerTable"), 3);
    EXPECT_EQ(reply_to(R"({"cmd":"delDev","msgId":"d","data":[{"devType":"0101","channel":0,"address":255}]})"),
              ack("delDevRes", "d", true));
    // The request named only "0101", yet the colour-temperature and RGB rows go too: the kind
    // covers all three gear types, not the exact type given.
    EXPECT_EQ(e2e::db_int(param_db, "select count(*) from devParamerTable"), 0);
    for (const char* type : {"0101", "0102", "0103"}) {
        // The last digit of the type selects the address under which store_gear put it: "0101" at
        // 0, "0102" at 1 and "0103" at 2.
        const std::string address = type[3] == '1' ? "0" : type[3] == '2' ? "1" : "2";
        EXPECT_EQ(reply_to(std::string(R"({"cmd":"readDev","msgId":"r","data":[{"devType":")") + type +
                           R"(","channel":0,"address":)" + address + "}]}"),
                  "{\n\t\"cmd\":\t\"readDevRes\",\n\t\"msgId\":\t\"r\",\n\t\"gwSn\":\t\"" + kSn +
                      "\",\n\t\"data\":\t{\n\t}\n}")
            << type;
    }
    // Nothing was sent to the bus for it: 255 is no short address to release.
    EXPECT_EQ(sim->count(">> A7 7A 50 01"), 0u);
}

// Bad requests get their reply or silence, never crash the gateway, and change nothing: no
// frame reaches the bus, the gear keeps its levels and the stored installation stays whole.
TEST_F(DeviceCmd, BadRequestsChangeNothing) {
    const std::string param_db = root.path("/DALI/devParamer.db");
    // These small builders keep each case down to the part that is wrong. Here the command and
    // msgId "b" are fixed, and the item list is put in as raw text, so it may be malformed.
    auto w = [](const std::string& item) {
        return R"({"cmd":"writeDev","msgId":"b","data":[)" + item + "]}";
    };
    // Addresses the existing dimmer correctly, so that only the property itself can be the reason
    // for a refusal.
    auto prop = [](const std::string& p) {
        return R"({"devType":"0101","channel":0,"address":0,"property":[)" + p + "]}";
    };
    auto del = [](const std::string& item) { return R"({"cmd":"delDev","msgId":"b","data":[)" + item + "]}"; };
    std::string many;
    // Items for a channel that does not exist, at 42 characters each plus a comma: about 129 kB of
    // request. It must get exactly one refusal and no frame.
    for (int i = 0; i < 3000; ++i) many += std::string(i ? "," : "") + R"({"devType":"0101","channel":9,"address":0})";
    const std::string nak_w = ack("writeDevRes", "b", false), nak_d = ack("delDevRes", "b", false);
    // Pairs of request and expected reply, where an empty string means that no reply may come.
    // "ack" false marks a request with an invalid item or value. When there was simply nothing to
    // do, as with an unknown dpid, a property that is no array or an empty list, the answer is
    // true. Text that does not parse gets silence. A msgId of 200 characters comes back cut to
    // 127, and a numeric one is left out.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {w(R"({"devType":"0101","channel":4,"address":0,"property":[{"dpid":20,"value":true}]})"), nak_w},
        {w(R"({"devType":"0101","channel":-1,"address":0,"property":[{"dpid":20,"value":true}]})"), nak_w},
        {w(R"({"devType":"0101","channel":1e300,"address":0,"property":[{"dpid":20,"value":true}]})"), nak_w},
        {w(R"({"devType":"0101","channel":0,"address":64,"property":[{"dpid":20,"value":true}]})"), nak_w},
        {w(R"({"devType":"0101","channel":0,"address":"0","property":[{"dpid":20,"value":true}]})"), nak_w},
        {w(R"({"devType":"0101","channel":0,"property":[{"dpid":20,"value":true}]})"), nak_w},
        {w(R"({"channel":0,"address":0,"property":[{"dpid":20,"value":true}]})"), nak_w},
        {w(R"({"devType":"1","channel":0,"address":0,"property":[{"dpid":20,"value":true}]})"), nak_w},
        {w(R"({"devType":257,"channel":0,"address":0,"property":[{"dpid":20,"value":true}]})"), nak_w},
        {w(R"({"devType":"0101","channel":"zero","address":0,"property":[{"dpid":20,"value":true}]})"), nak_w},
        {w(prop(R"({"dpid":22,"value":5000})")), nak_w},
        {w(prop(R"({"dpid":22,"value":-1})")), nak_w},
        {w(prop(R"({"dpid":22,"value":"500"})")), nak_w},
        {w(prop(R"({"dpid":22})")), nak_w},
        {w(prop(R"({"dpid":20,"value":1})")), nak_w},
        {w(prop(R"({"dpid":23,"value":0})")), nak_w},
        {w(prop(R"({"dpid":23,"value":70000})")), nak_w},
        {w(prop(R"({"dpid":21,"value":256})")), nak_w},
        {w(prop(R"({"dpid":24,"value":"03E803E8"})")), nak_w},
        {w(prop(R"({"dpid":24,"value":"GGGG03E803E8"})")), nak_w},
        {w(prop(R"({"dpid":24,"value":12})")), nak_w},
        {w(prop(R"({"dpid":20,"value":true},{"dpid":22,"value":5000})")), nak_w},  // one bad point: none applied
        {w(prop(R"({"dpid":99,"value":1})")), ack("writeDevRes", "b", true)},
        {w(R"({"devType":"0101","channel":0,"address":0,"property":"x"})"), ack("writeDevRes", "b", true)},
        {R"({"cmd":"writeDev","msgId":"b","data":"x"})", ack("writeDevRes", "b", true)},
        {R"({"cmd":"writeDev","msgId":7,"data":[]})", ack("writeDevRes", "", true)},
        {w(many), nak_w},
        {"{\"cmd\":\"writeDev\",\"msgId\":\"" + std::string(200, 'm') + "\",\"data\":[]}",
         ack("writeDevRes", std::string(127, 'm'), true)},
        {del(R"({"devType":"0101","channel":0,"address":64})"), nak_d},
        {del(R"({"devType":"0101","channel":0,"address":254})"), nak_d},
        {del(R"({"devType":"0101","channel":4,"address":0})"), nak_d},
        {del(R"({"devType":"0101","channel":0})"), nak_d},
        {del(R"({"devType":"0101","address":0})"), nak_d},
        {del(R"({"devType":"0101","channel":0,"address":0.5e3})"), nak_d},
        {del(R"({"devType":"FFFF","channel":0,"address":0})"), nak_d},
        {del(R"({"channel":0,"address":0})"), nak_d},
        {del(R"("0101")"), nak_d},
        {R"({"cmd":"delDev","msgId":"b","data":{"channel":0}})", nak_d},
        {R"({"cmd":"delDev","msgId":"b"})", nak_d},
        {R"({"cmd":"delDev","msgId":"b","data":[]})", ack("delDevRes", "b", true)},
        {R"({"cmd":"readDev","msgId":"b","data":[]})", ""},
        {R"({"cmd":"readDev","msgId":"b"})", ""},
        {R"({"cmd":"readDev","msgId":"b","data":[{"devType":"0101","channel":0,"address":99}]})", ""},
        {R"({"cmd":"readDev","msgId":"b","data":[{"devType":"0101","channel":"0","address":0}]})", ""},
        {R"({"cmd":"readDev","msgId":"b","data":[{"devType":"01","channel":0,"address":0}]})", ""},
        {R"({"cmd":"getDevParam","msgId":"b","devType":"0101","channel":0,"address":0})", ""},
        {R"({"cmd":"getDevParam","msgId":"b","devType":"0101","channel":9,"address":0,"fromBus":false})", ""},
        {R"({"cmd":"setDevName","msgId":"b","data":[{"devType":"0101","channel":9,"address":0,"name":"z"}]})",
         ack("setDevNameRes", "b", false)},
        {R"({"cmd":"setDevName","msgId":"b","data":[{"devType":"0101","channel":0,"address":100,"name":"z"}]})",
         ack("setDevNameRes", "b", false)},
        {R"({"cmd":"setDevName","msgId":"b","data":[{"devType":"0101","channel":0,"address":0}]})",
         ack("setDevNameRes", "b", true)},
        {std::string(5000, '[') + std::string(5000, ']'), ""},
        {R"({"cmd":"writeDev","data":[)" + std::string(3000, '{'), ""},
    };
    // The transcript is not cleared between cases; each is compared with this one starting count,
    // so a late frame from an earlier case still fails the test.
    const size_t frames = frames_sent();
    for (const auto& [request, expected] : cases) {
        // Cuts the trace text, because some requests run to many thousands of characters.
        SCOPED_TRACE(request.substr(0, 200));
        // Silence can only be shown by waiting the whole time, so those cases get 700 ms. Where a
        // reply is expected, the 3 s are a limit that normally is not used up.
        EXPECT_EQ(reply_to(request, expected.empty() ? 700 : 3000), expected);
        // A frame could follow the reply, so the count is taken a little later.
        usleep(100000);
        EXPECT_EQ(frames_sent(), frames) << transcript();
        // Fatal, because a dead gateway is silent too and would let the following cases that
        // expect no reply pass.
        ASSERT_TRUE(gw.running()) << gw.output();
    }
    // The gear start at level 0, and many of the refused requests would have switched the dimmer
    // on.
    for (uint8_t a = 0; a < 3; ++a) EXPECT_EQ(level(a), 0) << int(a);
    EXPECT_EQ(e2e::db_int(param_db, "select count(*) from devParamerTable"), 3);
    // Two of the refused requests carried the name "z"; neither may have left a row.
    EXPECT_EQ(e2e::db_int(root.path("/DALI/device.db"), "select count(*) from devicetable where name = 'z'"), 0);
    // The registry is whole: every stored gear still answers control.
    EXPECT_EQ(reply_to(w(R"({"devType":"FFFF","channel":0,"address":255,"property":[{"dpid":22,"value":1000}]})")),
              ack("writeDevRes", "b", true));
    // The reply may come before the gear have changed, so the levels are polled. All three rising
    // from 0 to 254 shows that the gateway still knows every gear.
    EXPECT_TRUE(e2e::wait_until([&] { return level(0) == 254 && level(1) == 254 && level(2) == 254; }, 3000ms));
    // The condition does its own reading: if the report is not in the list yet, it receives for up
    // to 100 ms, appends the result and yields false, so the next round searches the longer list.
    // The report may also have come in before the reply, in which case the first look finds it.
    ASSERT_TRUE(e2e::wait_until([&] { return has(reports, dev_status("0103", 2, 22, "uint16", "1000")) ||
                                             (reports.push_back(client.receive(100)), false); },
                                5000ms));
}

// While a bus search runs every device command is answered with the search-running reply and
// does nothing.
TEST_F(DeviceCmd, CommandsWaitForARunningSearch) {
    // Searches channel 1, which has no gear, so the stored gear of channel 0 are left out of it.
    // The request is only published; its own replies are not what is tested.
    ASSERT_TRUE(client.publish(R"({"cmd":"searchDev","msgId":"s","searchFlag":"busDevice","channel":[1]})"));
    // Gives the gateway time to begin the search before the first command arrives.
    usleep(300000);
    sim->clear_transcript();
    // The reply is the search's, whatever command was sent, but it carries the msgId "g" of the
    // refused command and not the "s" of the search itself. A client can therefore still match it
    // to its request.
    const std::string running = "{\n\t\"cmd\":\t\"searchDevRes\",\n\t\"msgId\":\t\"g\",\n\t\"searchFlag\":\t\"busDevice\","
                                "\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"searchStatus\":\t2\n}";
    for (const char* request : {
             R"({"cmd":"writeDev","msgId":"g","data":[{"devType":"0101","channel":0,"address":0,"property":[{"dpid":20,"value":true}]}]})",
             R"({"cmd":"delDev","msgId":"g","data":[{"devType":"0101","channel":0,"address":0}]})",
             R"({"cmd":"readDev","msgId":"g","data":[{"devType":"0101","channel":0,"address":0}]})",
             R"({"cmd":"getDevParam","msgId":"g","devType":"0101","channel":0,"address":0,"fromBus":false})",
             R"({"cmd":"setDevParam","msgId":"g","data":[{"devType":"0101","channel":0,"address":0,"paramer":{"fadeTime":1}}]})",
             R"({"cmd":"setDevName","msgId":"g","data":[{"devType":"0101","channel":0,"address":0,"name":"z"}]})"}) {
        SCOPED_TRACE(request);
        // The search has to last through all six requests, as each must get this same reply.
        EXPECT_EQ(reply_to(request), running);
    }
    EXPECT_EQ(level(0), 0);
    // Neither the deletion nor the parameter write was carried out: all three rows of channel 0
    // are still there.
    EXPECT_EQ(e2e::db_int(root.path("/DALI/devParamer.db"), "select count(*) from devParamerTable where channel = 0"), 3);
    // The search puts frames of its own on the bus, so a total of zero cannot be asked for. Only
    // frames that set the level of address 0 are counted.
    EXPECT_EQ(sim->count(">> A3 3A 1F 02 00 04 00 00 00"), 0u);
}


// Differs from ack by its "channel" line, which stands between the msgId and "gwSn" and is 0 in
// every reply these tests expect.
std::string param_res(const std::string& msgId, bool ok) {
    return "{\n\t\"cmd\":\t\"setDevParamRes\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"channel\":\t0,\n\t\"gwSn\":\t\"" +
           kSn + "\",\n\t\"ack\":\t" + (ok ? "true" : "false") + "\n}";
}

// Every parameter kind of one request ends up in the simulated gear (read from the simulator)
// and in devParamer.db.
TEST_F(DeviceCmd, SetDevParamWritesEveryKindIntoTheGearAndTheDatabase) {
    const std::string param_db = root.path("/DALI/devParamer.db");
    // The reply comes only after the whole list of settings has gone to the bus, hence the limit
    // of 10 s.
    EXPECT_EQ(reply_to(R"({"cmd":"setDevParam","msgId":"all","data":[{"devType":"0102","channel":0,"address":1,"paramer":{
        "fadeTime":5,"fadeRate":3,"powerStatus":200,"systemFailureStatus":100,"maxBrightness":1000,"minBrightness":5,
        "cctCool":5000,"cctWarm":3000,"cctStep":4,"drivingCurrent":350,"maxPower":12.5,"standbyPower":0.5}}]})",
                       10000),
              param_res("all", true));
    // No polling is needed, because the reply is sent after the writes are done. One copy is taken
    // so that all checks see the same moment.
    orvsim::ControlGear g = gear(1);
    EXPECT_EQ(g.fade_time, 5);
    EXPECT_EQ(g.fade_rate, 3);
    EXPECT_EQ(g.power_on_level, 200);
    EXPECT_EQ(g.system_failure_level, 100);
    EXPECT_EQ(g.max_level, 254);
    EXPECT_EQ(g.min_level, 1);
    // 1000000 / 5000 gives 200 and 1000000 / 3000 gives 333. The cooler limit is the smaller
    // number. Each of the two settings changes both the physical limit and the working limit of
    // the gear.
    EXPECT_EQ(g.tc_phys_coolest, 200);  // 5000 K
    EXPECT_EQ(g.tc_coolest, 200);
    EXPECT_EQ(g.tc_phys_warmest, 333);  // 3000 K
    EXPECT_EQ(g.tc_warmest, 333);
    EXPECT_EQ(g.tc_step, 4);
    // The current is stored in tenths of a milliampere, high byte first: 350 mA is 3500, or
    // 0x0DAC, so 0x0D goes to 240 and 0xAC to 241.
    EXPECT_EQ(g.bank128[240], 0x0D);  // 350 mA as 3500
    EXPECT_EQ(g.bank128[241], 0xAC);
    // All conditions are in one query, so a single wrong column turns the count from 1 to 0. The
    // physical limits are expected to equal the requested ones although the request does not name
    // them.
    EXPECT_EQ(e2e::db_int(param_db,
                          "select count(*) from devParamerTable where channel=0 and address=1 and fadeTime=5 and "
                          "fadeRate=3 and powerStatus=200 and systemFailStatus=100 and maxBrightness=1000 and "
                          "minBrightness=5 and coolCCT=5000 and warmCCT=3000 and phyCoolCCT=5000 and phyWarmCCT=3000 "
                          "and cctStep=4 and drivingCurrent=350 and maxPower=12.5 and standbyPower=0.5"),
              1);
    // The other gear kept what it had.
    EXPECT_EQ(gear(0).fade_time, 0);
    EXPECT_EQ(gear(2).fade_rate, 7);

    // A whole channel: every gear of it, and every stored record, fade rate included.
    EXPECT_EQ(reply_to(R"({"cmd":"setDevParam","msgId":"ch","data":[{"devType":"FFFF","channel":0,"address":255,"paramer":{"fadeTime":2,"fadeRate":9}}]})",
                       10000),
              param_res("ch", true));
    // The gear at 1 had fade time 5 and rate 3 from the first part, so this also shows that a
    // whole-channel write replaces earlier single settings.
    for (uint8_t a = 0; a < 3; ++a) {
        EXPECT_EQ(gear(a).fade_time, 2) << int(a);
        EXPECT_EQ(gear(a).fade_rate, 9) << int(a);
    }
    // Exactly three: the write to address 255 updates the existing rows and is not itself kept as
    // a matching row.
    EXPECT_EQ(e2e::db_int(param_db, "select count(*) from devParamerTable where channel=0 and fadeTime=2 and fadeRate=9"), 3);
}

// A new short address: the gear moves on the bus, and its record, parameters and name follow
// it; the rest of the same device's configuration goes to the new address. Impossible requests
// answer "ack" false and change nothing.
TEST_F(DeviceCmd, SetDevParamMovesTheGearToANewAddress) {
    const std::string device_db = root.path("/DALI/device.db"), param_db = root.path("/DALI/devParamer.db");
    // The name is stored first so that the test can see it move. It is fatal because the later
    // name check rests on it.
    ASSERT_EQ(reply_to(R"({"cmd":"setDevName","msgId":"n","data":[{"devType":"0101","channel":0,"address":0,"name":"hall"}]})"),
              ack("setDevNameRes", "n", true));
    sim->clear_transcript();
    // Occupied, or a device that is not there: refused before anything is sent.
    for (const char* bad :
         {R"({"cmd":"setDevParam","msgId":"x","data":[{"devType":"0101","channel":0,"address":0,"paramer":{"address":1}}]})",
          R"({"cmd":"setDevParam","msgId":"x","data":[{"devType":"0101","channel":0,"address":20,"paramer":{"fadeTime":4}}]})",
          R"({"cmd":"setDevParam","msgId":"x","data":[{"devType":"0101","channel":0,"address":0,"paramer":{"address":64}}]})"}) {
        EXPECT_EQ(reply_to(bad, 10000), param_res("x", false)) << bad;
    }
    // None of the three refusals may leave a partial address change on the bus.
    EXPECT_EQ(sim->count(">> "), 0u) << transcript();
    // The gear is still found under its old address; find gives null where no gear has the
    // address.
    sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t) { EXPECT_NE(b.find(0), nullptr); });

    EXPECT_EQ(reply_to(R"({"cmd":"setDevParam","msgId":"mv","data":[{"devType":"0101","channel":0,"address":0,"paramer":{"address":9}}]})",
                       10000),
              param_res("mv", true));
    // Address 9 goes out as 2 * 9 + 1, or 0x13, the last byte compared. The comparison with 1 also
    // rejects a second programming of the same address.
    EXPECT_TRUE(e2e::wait_until([&] { return sim->count(">> A7 7A 50 01 00 05 00 00 03 01 13") == 1; }, 10s))
        << transcript();
    // Looks up both addresses in one visit to the bus. Address 0 must be empty, otherwise the gear
    // would have been copied and not moved.
    sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t) {
        EXPECT_EQ(b.find(0), nullptr);
        EXPECT_NE(b.find(9), nullptr);
    });
    // In both databases the old address is checked as well as the new one, so a row that was
    // duplicated and not moved is noticed. The type 257 and the name "hall" show that it is the
    // same device's data.
    EXPECT_EQ(e2e::db_int(param_db, "select count(*) from devParamerTable where address=0"), 0);
    EXPECT_EQ(e2e::db_int(param_db, "select count(*) from devParamerTable where address=9 and deviceType=257"), 1);
    EXPECT_EQ(e2e::db_int(device_db, "select count(*) from devicetable where address=9 and name='hall'"), 1);
    EXPECT_EQ(e2e::db_int(device_db, "select count(*) from devicetable where address=0"), 0);
    // The device is now reached at its new address.
    EXPECT_EQ(reply_to(R"({"cmd":"setDevParam","msgId":"f","data":[{"devType":"0101","channel":0,"address":9,"paramer":{"fadeTime":6}}]})",
                       10000),
              param_res("f", true));
    EXPECT_EQ(gear(9).fade_time, 6);
    // The old address now behaves like the unknown address 20 above: the request is refused
    // because no device is registered there any more.
    EXPECT_EQ(reply_to(R"({"cmd":"setDevParam","msgId":"o","data":[{"devType":"0101","channel":0,"address":0,"paramer":{"fadeTime":6}}]})",
                       10000),
              param_res("o", false));
}


// A fade-restore mark is a row written at once: it outlives a kill -9, the restarted gateway's
// first manual control writes the gear's own fade time back (0, no fade, stays 0) and removes
// the mark, and after the next kill -9 nothing is restored again.
TEST_F(DeviceCmd, FadeRestoreMarksOutliveAKill) {
    // The row is put in by the test itself, so the case does not depend on producing a real
    // interrupted fade. It takes effect through the restart below, when a new process finds it in
    // the database.
    const std::string device_db = root.path("/DALI/device.db");
    e2e::db_exec(device_db, "insert into tb_fade_restore_pending (channel,address) values (0,0);");
    // Brings up a new gateway process on the same root, so only what is stored on disk carries
    // over. The environment and the waits match SetUp and should be changed together with it. An
    // ASSERT that fails in here leaves the lambda, not the test.
    auto restart = [&] {
        // The wait for three level answers below counts transcript lines. Without clearing, those
        // from the first start would satisfy it at once.
        sim->clear_transcript();
        ::kill(gw.pid(), SIGKILL);
        // SIGKILL cannot be caught, so no shutdown code of the gateway had a chance to save
        // anything before this.
        gw.stop();
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {},
                             {{"ORVANTIK_TEST_LOG_ROUND_US", "200"},
                              {"ORVANTIK_TEST_NET_RETRY_US", "1000"},
                              {"ORVANTIK_TEST_POLL_WAIT_CALLS", "1000000"}}));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 20000ms)) << gw.output();
        ASSERT_TRUE(e2e::wait_until([&] { return sim->count("<< A2 2A 21 01") >= 3; }, 30s)) << gw.output();
        // The new gateway process needs a new connection.
        ASSERT_TRUE(client.connect());
    };
    const std::string on = R"({"cmd":"writeDev","msgId":"on","data":[{"devType":"0101","channel":0,"address":0,"property":[{"dpid":20,"value":true}]}]})";
    restart();
    // Drops the start-up traffic, so the exact counts below concern only this one request.
    sim->clear_transcript();
    EXPECT_EQ(reply_to(on), ack("writeDevRes", "on", true));
    // E5 is 229, the 50 % used when no level was set before, as in the first row of the control
    // test.
    EXPECT_TRUE(e2e::wait_until([&] { return sim->count(">> A3 3A 1F 02 00 04 00 00 00 E5") == 1; }, 10s))
        << transcript();
    // Loads 0 into the gear's data register (A3 00) and then sends the command 2E, which stores it
    // as the fade time. 2E stands there twice because DALI gear accept a configuration command
    // only when it is repeated.
    EXPECT_EQ(sim->count(">> A3 3A 1F 02 00 08 00 00 A3 00 01 2E 01 2E"), 1u) << transcript();
    // The same pattern for command 30, the extended fade time, so that it is also back at zero.
    EXPECT_EQ(sim->count(">> A3 3A 1F 02 00 08 00 00 A3 00 01 30 01 30"), 1u) << transcript();
    // The mark must be gone once the restore was sent, or the second restart would find it again.
    EXPECT_EQ(e2e::db_int(device_db, "select count(*) from tb_fade_restore_pending"), 0);

    restart();
    sim->clear_transcript();
    EXPECT_EQ(reply_to(on), ack("writeDevRes", "on", true));
    // The prefix stops before the level byte, so only the fact that one level frame was sent is
    // checked here, not its value.
    EXPECT_TRUE(e2e::wait_until([&] { return sim->count(">> A3 3A 1F 02 00 04 00 00 00") == 1; }, 10s))
        << transcript();
    // Shorter than the prefixes above, so it rules out a restore of any value. The level frame
    // differs from it at the last byte, 04 against 08, and is not counted.
    EXPECT_EQ(sim->count(">> A3 3A 1F 02 00 08"), 0u) << transcript();
}

}  // namespace
