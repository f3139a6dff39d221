// Device commands of ORVANTIK-MX end to end: the real program in its br-lan namespace against
// the simulator in single-bus mode, driven by a Paho client and by mosquitto_pub/mosquitto_sub
// (getVersion, writeDev, readDev, setDevName, delDev, setDevParam).
// One table of good requests checks the exact replies, the frames at the simulator, the
// simulated gear's state and the "devStatus" reports; then bad requests get their reply or
// silence and change nothing on the bus, in the registry or in the files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db_util.h"
#include "harness.h"
#include "paho_client.h"
#include "mx_rig.h"
#include "sim/sim_mcu.h"
#include "sim_gear.h"

using namespace std::chrono_literals;

namespace {

const std::string kSn = "021122334431";
const std::string kCmd = e2e::cmd_topic(kSn);
const std::string kReplyTopic = e2e::reply_topic(kSn);

// Dimmer at 0, colour-temperature lamp at 1, dimmer at 2, stored so the program registers them.
const char* kBuses = R"({"buses":[{"channel":0,"gear":[
    {"short":0,"type":6,"level":0},
    {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
    {"short":2,"type":6,"level":0}]}]})";

const std::string kParamerFile =
    std::string(e2e::mx_dev_paramer_table()) +
    "insert into devParamerTable values(0,257,0,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');"
    "insert into devParamerTable values(0,258,1,0,7,254,254,1000,1,0,0,6500,2500,0,0,0,0,'','',0,0,'');"
    "insert into devParamerTable values(0,257,2,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');";

std::string e2e_lines(const orvsim::Simulator& sim) {
    std::string out;
    for (const auto& l : sim.transcript_text()) out += l + "\n";
    return out;
}

// A reply is a formatted object whose "cmd" comes first; reports are compact.
bool is_reply(const std::string& m) { return m.rfind("{\n\t\"cmd\":", 0) == 0; }

std::string ack(const std::string& cmd, const std::string& msgId) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n" + (msgId.empty() ? "" : "\t\"msgId\":\t\"" + msgId + "\",\n") +
           "\t\"gwSn\":\t\"" + kSn + "\",\n\t\"ack\":\ttrue\n}";
}

std::string status(const std::string& type, int addr, int dpid, const std::string& kind, const std::string& value) {
    return "\"gwSn\":\"" + kSn + "\",\"cmd\":\"devStatus\",\"data\":{\"devType\":\"" + type +
           "\",\"channel\":0,\"address\":" + std::to_string(addr) + ",\"property\":[{\"dpid\":" +
           std::to_string(dpid) + ",\"dataType\":\"" + kind + "\",\"value\":" + value + "}]}}";
}

std::string write(const std::string& msgId, const std::string& type, int addr, const std::string& props) {
    return "{\"cmd\":\"writeDev\",\"msgId\":\"" + msgId + "\",\"gwSn\":\"" + kSn + "\",\"data\":[{\"devType\":\"" +
           type + "\",\"address\":" + std::to_string(addr) + ",\"channel\":0,\"property\":[" + props + "]}]}";
}

class MxDeviceCmd : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::mx_root_up(root, "02:11:22:33:44:31", {"/tmp", "/usr", "/dev"});
        if (HasFatalFailure()) return;
        // Clients without a login may command (the login switch is the broker's own test); the
        // system timer with its poll stays off unless a fixture needs it, so that the frames the
        // simulator sees are the commands'.
        root.write_file("/usr/enableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0},"
                                                 "{\"debugType\":\"enableSystemTimer\",\"deugValue\":" +
                                                     std::string(poll() ? "1" : "0") + "}]");
        e2e::db_exec(root.path("/devParamer.db"), kParamerFile);
        if (HasFatalFailure()) return;
        e2e::mx_sim_up(root, kBuses, &sim);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(gw.start(root, e2e::mx_binary(), {}, e2e::mx_env(extra_env())));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 30s)) << gw.output().substr(0, 4000);
        ASSERT_TRUE(e2e::wait_until([&] { return gw.output().find("entry main loop") != std::string::npos; }, 30s));
        ASSERT_TRUE(client.connect());
        // Start-up traffic (colour-temperature steps, reads) settles before the table counts frames.
        ASSERT_EQ(version_reply("v0").rfind("{\n\t\"cmd\":\t\"getVersionRes\"", 0), 0u)
            << gw.output().substr(gw.output().size() > 6000 ? gw.output().size() - 6000 : 0);
    }
    void TearDown() override {
        EXPECT_TRUE(gw.running()) << gw.output().substr(0, 4000);
        gw.stop();
        sim->stop();
        e2e::sh("ip link del br-lan");
    }

    virtual bool poll() const { return false; }
    // What a fixture adds to the program's environment.
    virtual const std::map<std::string, std::string>& extra_env() const {
        static const std::map<std::string, std::string> none;
        return none;
    }
    std::string version_reply(const std::string& msgId) {
        return client.request("{\"cmd\":\"getVersion\",\"msgId\":\"" + msgId + "\"}", "\"msgId\":\t\"" + msgId + "\"",
                              10000);
    }
    // Sends a request and returns its reply ("" for none), collecting the reports that came
    // before a getVersion marker's reply: on one connection the gateway answers in order, so
    // the marker's reply proves that no reply to the request is still on its way.
    std::string ask(const std::string& request) {
        reports.clear();
        std::string reply;
        EXPECT_TRUE(client.publish(request)) << request;
        const std::string marker = "mk" + std::to_string(++markers);
        EXPECT_TRUE(client.publish("{\"cmd\":\"getVersion\",\"msgId\":\"" + marker + "\"}"));
        auto marker_reply = [&](const std::string& m) {
            if (!is_reply(m)) {
                reports.push_back(m);
                return false;
            }
            if (m.find("\"msgId\":\t\"" + marker + "\"") != std::string::npos) return true;
            EXPECT_TRUE(reply.empty()) << "second reply: " << m;
            reply = m;
            return false;
        };
        if (client.next_matching(marker_reply, 15000).empty()) ADD_FAILURE() << "no marker reply after " << request;
        return reply;
    }
    // Waits for a report holding part (reports come from the main loop after the reply).
    bool report(const std::string& part) {
        for (const auto& m : reports)
            if (m.find(part) != std::string::npos) return true;
        auto kept = [&](const std::string& m) {
            reports.push_back(m);
            return m.find(part) != std::string::npos;
        };
        return !client.next_matching(kept, 10000).empty();
    }
    orvsim::ControlGear gear(uint8_t sa) { return e2e::gear_of(*sim, 0, sa); }
    uint8_t level(uint8_t sa) { return e2e::level_of(*sim, 0, sa); }
    // Control batches the simulator received.
    size_t batches() const { return sim->count(">> A1 1A 06 03"); }
    bool batch_seen(const std::string& frame) {
        return sim->wait_for(
            [&](const std::vector<orvsim::TranscriptLine>& lines) {
                for (const auto& l : lines)
                    if (l.text.rfind(frame, 0) == 0) return true;
                return false;
            },
            10000);
    }

    e2e::Root root;
    e2e::Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
    e2e::PahoClient client{"mx-device-cmd", kSn};
    std::vector<std::string> reports;
    int markers = 0;
};

TEST_F(MxDeviceCmd, GoodRequestsReplyDriveTheGearAndReport) {
    // getVersion: the program's and the MCU's versions.
    std::string v = version_reply("v1");
    EXPECT_EQ(v.substr(0, v.find("\"fwVersion\"")), "{\n\t\"cmd\":\t\"getVersionRes\",\n\t\"msgId\":\t\"v1\",\n\t\"gwSn\":\t\"" +
                                                        kSn + "\",\n\t\"data\":\t{\n\t\t\"swVersion\":\t\"3.87\",\n\t\t");

    // A mosquitto_sub on the reply topic sees the reports every client gets.
    const std::string sub_out = root.path("/tmp/sub.txt");
    FILE* sub = popen(("timeout 120 stdbuf -oL mosquitto_sub -d -h 127.0.0.1 -p 1883 -t '" + kReplyTopic + "' > " + sub_out +
                       " 2>&1 & echo $!")
                          .c_str(),
                      "r");
    ASSERT_NE(sub, nullptr);
    char pid[32] = {};
    ASSERT_NE(fgets(pid, sizeof pid, sub), nullptr);
    pclose(sub);
    ASSERT_TRUE(e2e::wait_until([&] { return root.read_file("/tmp/sub.txt").find("SUBACK") != std::string::npos; }))
        << root.read_file("/tmp/sub.txt");

    struct Step {
        const char* what;
        std::string request;
        std::string reply;
        std::string frame;   // control batch at the simulator ("" none)
        std::string report;  // a "devStatus" report
        std::function<bool()> gear_ok;
    } steps[] = {
        {"switch on", write("s1", "0101", 0, "{\"dpid\":20,\"value\":true}"), ack("writeDevRes", "s1"),
         ">> A1 1A 06 03 00 04 00 01 01 0A", status("0101", 0, 20, "bool", "true"),
         [&] { return level(0) > 0; }},
        {"dim to 50 %", write("s2", "0101", 0, "{\"dpid\":22,\"value\":500}"), ack("writeDevRes", "s2"),
         ">> A1 1A 06 03 00 04 00 01 00 E5", status("0101", 0, 22, "uint16", "500"),
         [&] { return level(0) == 0xE5; }},
        // The registry's state of the lamp, read back.
        {"readDev", "{\"cmd\":\"readDev\",\"msgId\":\"r1\",\"gwSn\":\"" + kSn +
                        "\",\"data\":[{\"devType\":\"0101\",\"address\":0,\"channel\":0}]}",
         "{\n\t\"cmd\":\t\"readDevRes\",\n\t\"msgId\":\t\"r1\",\n\t\"gwSn\":\t\"" + kSn +
             "\",\n\t\"data\":\t{\n\t\t\"devType\":\t\"0101\",\n\t\t\"address\":\t0,\n\t\t\"channel\":\t0,\n\t\t"
             "\"devSn\":\t\"\",\n\t\t\"onlineStatus\":\ttrue,\n\t\t\"property\":\t[{\n\t\t\t\t\"dpid\":\t20,\n\t\t\t\t"
             "\"value\":\ttrue\n\t\t\t}, {\n\t\t\t\t\"dpid\":\t22,\n\t\t\t\t\"value\":\t500\n\t\t\t}]\n\t}\n}",
         "", "", [] { return true; }},
        {"colour temperature 5000 K", write("s3", "0102", 1, "{\"dpid\":23,\"value\":5000}"), ack("writeDevRes", "s3"),
         // 200 mirek into DTR1/DTR0, SET TEMPORARY COLOUR TEMPERATURE, ACTIVATE.
         ">> A1 1A 31 03 00 0E 00 06 C3 00 A3 C8 C1 08 03 E7 C1 08 03 E2", status("0102", 1, 23, "uint16", "5000"), [&] { return gear(1).tc == 200; }},
        {"switch off", write("s4", "0101", 0, "{\"dpid\":20,\"value\":false}"), ack("writeDevRes", "s4"),
         ">> A1 1A 06 03 00 04 00 01 00 00", status("0101", 0, 20, "bool", "false"),
         [&] { return level(0) == 0; }},
    };
    for (auto& s : steps) {
        sim->clear_transcript();
        EXPECT_EQ(ask(s.request), s.reply) << s.what;
        if (!s.frame.empty()) {
            EXPECT_TRUE(batch_seen(s.frame)) << s.what << "\n" << e2e_lines(*sim);
        }
        EXPECT_TRUE(e2e::wait_until(s.gear_ok)) << s.what;
        if (!s.report.empty()) {
            EXPECT_TRUE(report(s.report)) << s.what;
        }
    }
    EXPECT_TRUE(e2e::wait_until([&] { return root.read_file("/tmp/sub.txt").find(status("0101", 0, 22, "uint16", "500")) != std::string::npos; }))
        << root.read_file("/tmp/sub.txt");

    // mosquitto_pub as a client: its command drives the lamp; its reply goes only to it.
    EXPECT_TRUE(e2e::sh("mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -t '" + kCmd + "' -m '" +
                        write("p1", "0101", 2, "{\"dpid\":22,\"value\":1000}") + "'"));
    EXPECT_TRUE(e2e::wait_until([&] { return level(2) == 254; }));
    EXPECT_TRUE(report(status("0101", 2, 22, "uint16", "1000")));
    EXPECT_TRUE(e2e::wait_until([&] { return root.read_file("/tmp/sub.txt").find(status("0101", 2, 22, "uint16", "1000")) != std::string::npos; }));
    EXPECT_EQ(root.read_file("/tmp/sub.txt").find("writeDevRes"), std::string::npos);
    e2e::sh(std::string("kill ") + pid);

    // setDevName: the name is in the registry's file.
    EXPECT_EQ(ask("{\"cmd\":\"setDevName\",\"msgId\":\"n1\",\"gwSn\":\"" + kSn +
                  "\",\"data\":[{\"devType\":\"0102\",\"address\":1,\"channel\":0,\"name\":\"Desk lamp\"}]}"),
              ack("setDevNameRes", "n1"));
    EXPECT_EQ(e2e::db_text(root.path("/device.db"), "select name from devicetable where deviceType=258 and address=1"),
              "Desk lamp");

    // delDev: the lamp leaves the registry and the parameter file, and is no longer controlled.
    EXPECT_EQ(ask("{\"cmd\":\"delDev\",\"msgId\":\"d1\",\"data\":[{\"devType\":\"0101\",\"address\":2,\"channel\":0}]}"),
              ack("delDevRes", "d1"));
    EXPECT_EQ(e2e::db_text(root.path("/devParamer.db"), "select count(*) from devParamerTable where address=2"), "0");
    EXPECT_EQ(e2e::db_text(root.path("/devParamer.db"), "select count(*) from devParamerTable"), "2");
    const size_t before = batches();
    EXPECT_EQ(ask(write("d2", "0101", 2, "{\"dpid\":20,\"value\":false}")), ack("writeDevRes", "d2"));
    EXPECT_EQ(ask(write("d3", "0101", 0, "{\"dpid\":20,\"value\":true}")), ack("writeDevRes", "d3"));
    EXPECT_TRUE(e2e::wait_until([&] { return level(0) > 0; }));
    EXPECT_EQ(batches(), before + 1);  // only lamp 0's
    EXPECT_EQ(level(2), 254);

    // setDevParam: the answer comes once the bus is quiet.
    EXPECT_TRUE(client.publish("{\"cmd\":\"setDevParam\",\"msgId\":\"c1\",\"data\":[{\"devType\":\"0101\","
                               "\"address\":0,\"channel\":0,\"paramer\":{\"fadeTime\":3}}]}"));
    std::string deferred;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (deferred.empty() && std::chrono::steady_clock::now() < end) {
        std::string m = client.receive(500);
        if (m.find("setDevParamRes") != std::string::npos) deferred = m;
    }
    EXPECT_EQ(deferred, "{\n\t\"cmd\":\t\"setDevParamRes\",\n\t\"msgId\":\t\"c1\",\n\t\"channel\":\t0,\n\t\"gwSn\":\t\"" +
                            kSn + "\",\n\t\"ack\":\ttrue\n}");
    EXPECT_EQ(gear(0).fade_time, 3);
}

TEST_F(MxDeviceCmd, BadRequestsGetTheirReplyOrSilenceAndChangeNothing) {
    const std::string sn = "\"gwSn\":\"" + kSn + "\"";
    struct Bad {
        std::string request;
        std::string reply;  // "" for silence
    } bad[] = {
        {"hello", ""},
        {"[1,2]", ""},
        {"{}", ""},
        {"{\"cmd\":5}", ""},
        {"{\"cmd\":\"WRITEDEV\",\"msgId\":\"b\"}", ""},
        {"{\"cmd\":\"noSuchCmd\",\"msgId\":\"b\"}", ""},
        {"{\"cmd\":\"writeDev\",\"msgId\":\"b1\"}", ack("writeDevRes", "b1")},
        {"{\"cmd\":\"writeDev\",\"msgId\":\"b2\",\"data\":{\"devType\":\"0101\",\"address\":0}}", ack("writeDevRes", "b2")},
        {"{\"cmd\":\"writeDev\",\"msgId\":\"b3\",\"data\":[]}", ack("writeDevRes", "b3")},
        {"{\"cmd\":\"writeDev\",\"msgId\":\"b4\",\"data\":[{\"address\":0,\"property\":[{\"dpid\":20,\"value\":true}]}]}",
         ack("writeDevRes", "b4")},
        {"{\"cmd\":\"writeDev\",\"msgId\":\"b5\",\"data\":[{\"devType\":\"0101\",\"property\":[{\"dpid\":20,\"value\":true}]}]}",
         ack("writeDevRes", "b5")},
        {"{\"cmd\":\"writeDev\",\"msgId\":\"b6\",\"data\":[{\"devType\":257,\"address\":0,\"property\":[{\"dpid\":20,"
         "\"value\":true}]}]}",
         ack("writeDevRes", "b6")},
        {write("b7", "0101", 40, "{\"dpid\":20,\"value\":true}"), ack("writeDevRes", "b7")},  // no such lamp
        {"{\"cmd\":\"writeDev\",\"msgId\":\"b8\",\"data\":[{\"devType\":\"0101\",\"address\":0,\"property\":{\"dpid\":20,"
         "\"value\":true}}]}",
         ack("writeDevRes", "b8")},
        {write("b9", "0101", 0, "{\"dpid\":\"20\",\"value\":true}"), ack("writeDevRes", "b9")},
        {write("b10", "0101", 0, "{\"dpid\":99,\"value\":true}"), ack("writeDevRes", "b10")},
        {write("b11", "0101", 0, "{\"dpid\":30,\"value\":1}"), ack("writeDevRes", "b11")},
        {write("b12", "0102", 1, "{\"dpid\":24,\"value\":\"12\"}"), ack("writeDevRes", "b12")},
        {write("b13", "0201", 0, "{\"dpid\":22,\"value\":100}"), ack("writeDevRes", "b13")},  // a sensor type
        {"{\"cmd\":\"writeDev\",\"msgId\":\"b14\",\"data\":[{\"devType\":\"0101\",\"address\":1e12,\"property\":[{"
         "\"dpid\":20,\"value\":true}]}]}",
         ack("writeDevRes", "b14")},
        {"{\"cmd\":\"writeDev\",\"msgId\":7,\"data\":[]}", ack("writeDevRes", "")},
        {"{\"cmd\":\"setDevName\",\"msgId\":\"b15\"}", ack("setDevNameRes", "b15")},
        {"{\"cmd\":\"setDevName\",\"msgId\":\"b16\",\"data\":{\"name\":\"x\"}}", ack("setDevNameRes", "b16")},
        {"{\"cmd\":\"setDevName\",\"msgId\":\"b17\",\"data\":[{\"devType\":\"0102\",\"address\":1,\"name\":42}]}",
         ack("setDevNameRes", "b17")},
        {"{\"cmd\":\"delDev\",\"msgId\":\"b18\"}", ack("delDevRes", "b18")},
        {"{\"cmd\":\"delDev\",\"msgId\":\"b19\",\"data\":[{\"address\":1,\"channel\":0}]}", ack("delDevRes", "b19")},
        {"{\"cmd\":\"delDev\",\"msgId\":\"b20\",\"data\":[{\"devType\":258,\"address\":1}]}", ack("delDevRes", "b20")},
        {"{\"cmd\":\"delDev\",\"msgId\":\"b21\",\"data\":[{\"devType\":\"0102\",\"channel\":0}]}", ack("delDevRes", "b21")},
        {"{\"cmd\":\"delDev\",\"msgId\":\"b22\",\"data\":\"all\"}", ack("delDevRes", "b22")},
        {"{\"cmd\":\"getDevParam\",\"msgId\":\"b23\",\"devType\":\"0101\",\"address\":0,\"channel\":0}", ""},
        {"{\"cmd\":\"readDev\",\"msgId\":\"b24\",\"data\":[{\"devType\":\"0101\",\"address\":40,\"channel\":0}]}", ""},
    };
    const std::string names_before = e2e::db_text(root.path("/device.db"), "select count(*) from devicetable");
    const size_t frames_before = sim->transcript().size();
    const size_t batches_before = batches();
    const uint8_t levels[] = {level(0), level(1), level(2)};
    for (const auto& b : bad) EXPECT_EQ(ask(b.request), b.reply) << b.request;

    // A good command afterwards: its frame is the only one the bus saw since the bad ones.
    EXPECT_EQ(ask(write("g1", "0101", 2, "{\"dpid\":20,\"value\":false}")), ack("writeDevRes", "g1"));
    EXPECT_TRUE(batch_seen(">> A1 1A 06 03 00 04 00 01 04 00"));
    EXPECT_EQ(batches(), batches_before + 1);
    EXPECT_EQ(level(0), levels[0]);
    EXPECT_EQ(level(1), levels[1]);
    std::string seen;
    const auto lines = sim->transcript();
    for (size_t i = frames_before; i < lines.size(); ++i)
        if (lines[i].text.rfind(">>", 0) == 0) seen += lines[i].text + "\n";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 1) << seen;
    EXPECT_EQ(e2e::db_text(root.path("/devParamer.db"), "select count(*) from devParamerTable"), "3");
    EXPECT_EQ(e2e::db_text(root.path("/device.db"), "select count(*) from devicetable"), names_before);
}

// With the poll running early: a lamp taken off the bus is reported offline to every client.
class MxOnlineChange : public MxDeviceCmd {
protected:
    bool poll() const override { return true; }
    const std::map<std::string, std::string>& extra_env() const override {
        static const std::map<std::string, std::string> env = {{"ORVANTIK_TEST_MX_POLL_WARMUP_CALLS", "5"}};
        return env;
    }
};

TEST_F(MxOnlineChange, ALampTakenOffTheBusIsReportedOfflineToEveryClient) {
    e2e::PahoClient second{"mx-device-cmd-2", kSn};
    ASSERT_TRUE(second.connect());
    // The poll has heard the lamp first.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            return client
                       .request("{\"cmd\":\"readDev\",\"msgId\":\"o1\",\"data\":[{\"devType\":\"0102\","
                                "\"address\":1,\"channel\":0}]}",
                                "\"readDevRes\"")
                       .find("\"onlineStatus\":\ttrue") != std::string::npos;
        },
        60s));
    ASSERT_TRUE(sim->set_plugged(0, false, 1, false));
    const std::string want = "{\"cmd\":\"onlineStatus\",\"gwSn\":\"" + kSn +
                             "\",\"data\":[{\"devType\":\"0102\",\"channel\":0,\"address\":1,\"status\":false}]}";
    for (e2e::PahoClient* c : {&client, &second}) {
        std::string got;
        auto end = std::chrono::steady_clock::now() + 60s;
        while (got.empty() && std::chrono::steady_clock::now() < end) {
            std::string m = c->receive(500);
            if (m.find("onlineStatus") != std::string::npos) got = m;
        }
        EXPECT_EQ(got, want);
    }
}

}  // namespace
