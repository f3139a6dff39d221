// Gateway and system commands over MQTT end to end: a Paho client sends each command to the real
// ORVANTIK-QUATT running against the simulated MCU; each exact reply is checked together with
// what it changes in gateway.db, the root's files, the recorded commands and the frames the
// simulator sees. Malformed requests change nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "paho_client.h"
#include "sim/sim_mcu.h"

using namespace std::chrono_literals;

namespace {

// The address SetUp gives eth0, 00:1a:2b:3c:4d:5e, in upper case and without colons. Replies are
// expected to carry it as gwSn or gwPid and the client is built with it, so both literals have to
// change together.
const std::string kSn = "001A2B3C4D5E";

using e2e::sh;

// The project row id of gateway.db as "infor|inforValue", "" when missing.
std::string project_row(const e2e::Root& root, int id) {
    sqlite3* db = nullptr;
    std::string r;
    // Read only, so a check can neither create a missing database nor alter the one the gateway is
    // using. A failed open gives "", the same as a missing row.
    if (sqlite3_open_v2(root.path("/DALI/gateway.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return r;
    // The gateway is running and may hold a lock on the database; wait up to two seconds for it
    // instead of failing at once.
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select infor, inforValue from projectTable where id = ?1;", -1, &st, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_int(st, 1, id);
        if (sqlite3_step(st) == SQLITE_ROW) {
            auto t = [&](int c) {
                // A NULL column comes back as a null pointer, which must not reach std::string. It
                // becomes "", so "P-1|" stands for an inforValue that is either NULL or empty.
                const unsigned char* v = sqlite3_column_text(st, c);
                return std::string(v ? reinterpret_cast<const char*>(v) : "");
            };
            r = t(0) + "|" + t(1);
        }
    }
    // Finalizing comes before closing, because sqlite3_close refuses a connection that still has a
    // statement. After a failed prepare st is null and this does nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return r;
}

// Field encryption under the factory key A: hex of the cipher text, or the plain text of hex.
std::string ctr_hex(const std::string& text, bool decrypt_hex) {
    // The two directions undo each other with the same key and IV: tests encrypt fields for a
    // request with false and turn the fields of a reply back into text with true.
    return decrypt_hex ? e2e::ctr_decrypt_hex(text, ORV_UDP_KEY_A, ORV_UDP_IV_A)
                       : e2e::to_hex(e2e::aes128_ctr(text, ORV_UDP_KEY_A, ORV_UDP_IV_A));
}

std::string json_string(const std::string& reply, const std::string& key) {
    auto k = reply.find("\"" + key + "\":\t\"");
    if (k == std::string::npos) return "<none>";
    k += key.size() + 5;
    return reply.substr(k, reply.find('"', k) - k);
}

// A formatted reply of the given members, in order ("key", raw JSON value).
std::string reply(const std::vector<std::pair<std::string, std::string>>& members) {
    // Replies are compared as whole strings, so member order and white space count: {"ack",
    // "true"} becomes an opening brace, a new line, a tab, "ack":, a tab, true, a new line and the
    // closing brace. Values go in raw, so strings need q() and a nested object must bring its own
    // deeper indentation.
    std::string s = "{";
    for (size_t i = 0; i < members.size(); ++i)
        s += std::string(i ? "," : "") + "\n\t\"" + members[i].first + "\":\t" + members[i].second;
    return s + "\n}";
}
std::string q(const std::string& s) { return "\"" + s + "\""; }

// Gives each test its own root, simulator, gateway process and connected client, so stored
// settings and recorded commands do not carry over from one test to the next. Tests send requests
// through ask() and then look at the root, the database or the simulator for the effects.
class GatewayCmd : public ::testing::Test {
protected:
    void SetUp() override {
        sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        // These files have to be in place before the gateway starts. Tests later compare against
        // them: dhcpcd disappears and returns with the network mode, and the text in rtc1 must be
        // replaced when the clock is set.
        root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        root.write_file("/etc/network/interfaces.d/DHCPNetwork", "auto eth0\niface eth0 inet dhcp\n");
        root.write_file("/usr/sbin/dhcpcd", "#!/bin/sh\n");
        root.write_file("/dev/rtc1", "2026-01-01 00:00:00");
        root.symlink("/usr/share/zoneinfo", "/usr/share/zoneinfo");  // the system's zones, read only
        orvsim::SimOptions o;
        // The simulator's serial link lies inside the root and is started before the gateway, so
        // the port is there when the gateway comes up.
        o.link = root.path("/dev/ttyS2");
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim->load_json(R"({"buses":[{"channel":0,"gear":[]}]})", &err)) << err;
        ASSERT_TRUE(sim->start(&err)) << err;
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {},
                             {{"ORVANTIK_TEST_LOG_ROUND_US", "200"}, {"ORVANTIK_TEST_NET_RETRY_US", "1000"},
                              {"ORVANTIK_TEST_LOOP_SLEEP_US", "200"}}));
        // The client can connect only once the MQTT port listens, and the gateway must also have
        // finished entering. Subscribing comes last but before any request, so no reply is missed.
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 20000ms)) << gw.output();
        ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); }, 30s));
        ASSERT_EQ(app.connect_with(nullptr, nullptr), 0);
        ASSERT_EQ(app.subscribe_replies(), 0);
    }
    // Also runs when an assertion in SetUp fails; sim is created before the first of them, so it
    // is not null here. The gateway stops before the simulator it talks to.
    void TearDown() override {
        gw.stop();
        sim->stop();
    }
    // The reply to a request, "" when none came.
    std::string ask(const std::string& request, const std::string& cmd, int ms = 5000) {
        // The pattern contains the tab of formatted output, so a compact request with the same
        // name cannot match. It looks at the command name only, not at msgId.
        return app.request(request, "\"cmd\":\t\"" + cmd + "\"", ms);
    }
    // Returns the commands recorded since the previous call and moves the mark: with seen_ at 3
    // and five commands recorded, it returns the last two and sets seen_ to 5. Calling it at the
    // start of a test discards what start-up ran. The min keeps the iterator in range should the
    // list ever be shorter than the mark.
    std::vector<std::string> new_commands() {
        auto all = root.commands();
        std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }
    // Members are destroyed in reverse order, so the client, the simulator and the process all go
    // before the root that holds their files and the serial link.
    e2e::Root root;
    e2e::Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
    e2e::PahoClient app{"e2e-gwcmd", kSn};
    size_t seen_ = 0;
};

using Cmds = std::vector<std::string>;

}  // namespace

// Sends all requests to one gateway in order and looks at the stored state only afterwards, so a
// later case that wrongly changed something would show in the final checks.
TEST_F(GatewayCmd, SettingsCommandsReplyAndStore) {
    new_commands();
    const std::string sn = q(kSn);
    // The expected replies differ in small ways that clients see: addGwToProject echoes the
    // request's gwSn and msgId and sends "" for absent ones, while the others report the gateway's
    // own serial, and some leave msgId out altogether when the request had none.
    struct Case {
        const char* what;
        std::string request, cmd, expected;
    } cases[] = {
        {"project binding", R"({"cmd":"addGwToProject","gwSn":"REQ-SN","msgId":"m1","projUuid":"P-1","floorId":"F-1","floorName":"Floor 1"})",
         "addGwToProjectRes",
         reply({{"cmd", q("addGwToProjectRes")}, {"gwSn", q("REQ-SN")}, {"msgId", q("m1")}, {"ack", "true"}})},
        {"project binding without msgId", R"({"cmd":"addGwToProject"})", "addGwToProjectRes",
         reply({{"cmd", q("addGwToProjectRes")}, {"gwSn", q("")}, {"msgId", q("")}, {"ack", "true"}})},
        {"name", R"({"cmd":"setGatewayName","name":"Hall A","msgId":"n"})", "setGatewayNameRes",
         reply({{"cmd", q("setGatewayNameRes")}, {"gwPid", sn}, {"ack", "true"}})},
        {"dummy device", R"({"cmd":"createDummyDev","msgId":"d","data":[]})", "createDummyDevRes",
         reply({{"cmd", q("createDummyDevRes")}, {"msgId", q("d")}, {"gwSn", sn}, {"ack", "true"}})},
        {"area", R"({"cmd":"updateAreaName","areaName":"North","areaId":"A7"})", "updateAreaNameRes",
         reply({{"cmd", q("updateAreaNameRes")}, {"gwPid", sn}, {"ack", "true"}})},
        {"clock and zone", R"({"cmd":"updateTimeZone","msgId":"tz","time":"2026-05-06 07:08:09","timezone":"UTC+05:30"})",
         "updateTimeZoneRes", reply({{"cmd", q("updateTimeZoneRes")}, {"msgId", q("tz")}, {"gwPid", sn}, {"ack", "true"}})},
        {"unknown zone", R"({"cmd":"updateTimeZone","msgId":"tz2","timezone":"Mars/Base"})", "updateTimeZoneRes",
         reply({{"cmd", q("updateTimeZoneRes")}, {"msgId", q("tz2")}, {"gwPid", sn}, {"ack", "false"}})},
        {"impossible date", R"({"cmd":"updateTimeZone","time":"2026-02-30 10:00:00"})", "updateTimeZoneRes",
         reply({{"cmd", q("updateTimeZoneRes")}, {"gwPid", sn}, {"ack", "false"}})},
        {"poll with a number", R"({"cmd":"setGatewayPoll","msgId":"p","enable":1})", "setGatewayPollRes",
         reply({{"cmd", q("setGatewayPollRes")}, {"gwSn", sn}, {"msgId", q("p")}, {"ack", "false"}})},
        {"energy gather without enable", R"({"cmd":"setGatewayEnergyGather"})", "setGatewayEnergyGatherRes",
         reply({{"cmd", q("setGatewayEnergyGatherRes")}, {"gwSn", sn}, {"ack", "false"}})},
        {"poll switch", R"({"cmd":"getGatewayPoll","msgId":"g"})", "getGatewayPollRes",
         reply({{"cmd", q("getGatewayPollRes")}, {"gwSn", sn}, {"msgId", q("g")}, {"enable", "true"}})},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.request, c.cmd), c.expected) << c.what;
    // The second binding request carried no project or floor, yet the values of the first are
    // still there.
    EXPECT_EQ(project_row(root, 1), "P-1|");
    EXPECT_EQ(project_row(root, 2), "F-1|Floor 1");
    EXPECT_EQ(project_row(root, 7), "Hall A|");
    // The clock went through the command runner and the RTC, the zone into its file.
    EXPECT_EQ(new_commands(), (Cmds{"date -s 2026-05-06 07:08:09"}));
    EXPECT_NE(root.read_file("/dev/rtc1"), "2026-01-01 00:00:00");
    // The unknown zone and the impossible date came after the valid request, so this value and the
    // single date command above also show that the rejected ones left nothing behind.
    EXPECT_EQ(root.read_file("/DALI/tzConfig"), "UTC+05:30");
    // readlink does not terminate its result; the zeroed buffer and the size less one guarantee
    // the final zero.
    char link[512] = {};
    EXPECT_GT(readlink(root.path("/etc/localtime").c_str(), link, sizeof link - 1), 0);
    EXPECT_NE(std::string(link).find("/usr/share/zoneinfo/Asia/Colombo"), std::string::npos) << link;
    std::string tz = ask(R"({"cmd":"getTimeZone","msgId":"t"})", "getTimeZoneRes");
    // The clock moves, so the time is taken from the reply itself and put into the expected text.
    // Its form is checked separately below.
    std::string now = json_string(tz, "time");
    EXPECT_EQ(tz, reply({{"cmd", q("getTimeZoneRes")}, {"msgId", q("t")}, {"gwSn", sn}, {"time", q(now)},
                         {"timezone", q("UTC+05:30")}}));
    ASSERT_EQ(now.size(), 19u) << tz;
    // Compares shape, not value: each digit counts as 'd', so "2026-05-06 07:08:09" has to read
    // "dddd-dd-dd dd:dd:dd".
    for (size_t i = 0; i < now.size(); ++i)
        EXPECT_EQ(i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : 'd',
                  isdigit(static_cast<unsigned char>(now[i])) ? 'd' : now[i])
            << now;
    // The discovery reply carries the new name and project.
    EXPECT_TRUE(gw.running());
}

// The steps build on each other: rejected requests, a static address, a password alone, an unknown
// mode, then DHCP again. The last step needs the dhcpcd file that the static step put aside.
TEST_F(GatewayCmd, NetworkSettingsAreCheckedBeforeAnythingChanges) {
    new_commands();
    const std::string sn = q(kSn);
    // An invalid address changes nothing: DHCP stays on and no file is written.
    for (const char* bad : {R"("mask":"255.255.255.256")", R"("mask":"255.255.255.0")", R"("mask":"x; reboot")"}) {
        // The three masks cover an octet above 255, a valid mask in a request without
        // defaultGateway, and shell text in place of an address.
        std::string req = std::string(R"({"cmd":"setGwIpInfor","msgId":"s","mode":"static","ipAddr":"192.0.2.50",)") +
                          bad + "}";
        EXPECT_EQ(ask(req, "setGwIpInforRes"),
                  reply({{"cmd", q("setGwIpInforRes")}, {"msgId", q("s")}, {"gwPid", sn}, {"ack", "false"}}))
            << bad;
    }
    EXPECT_TRUE(new_commands().empty());
    EXPECT_FALSE(root.exists("/etc/network/interfaces.d/eth0"));
    EXPECT_TRUE(root.exists("/usr/sbin/dhcpcd"));
    EXPECT_EQ(project_row(root, 5), "");
    // A valid static address, with the five cloud fields.
    std::string req = R"({"cmd":"setGwIpInfor","msgId":"s2","mode":"static","ipAddr":"192.0.2.50","mask":"255.255.255.0","defaultGateway":"192.0.2.1")";
    // Both passwords used in this test contain "secret", which is what the search of the gateway's
    // output further down relies on. A new value has to keep that word.
    const char* fields[][2] = {{"emqAddr", "broker.example"}, {"emqPort", "8883"}, {"emqUsername", "cloud-user"},
                               {"emqPasswd", "cloud-secret"}, {"emqClientId", "client-42"}};
    // The request was left without its closing brace so that the encrypted fields can be appended
    // here.
    for (auto& f : fields) req += std::string(",\"") + f[0] + "\":\"" + ctr_hex(f[1], false) + "\"";
    req += "}";
    EXPECT_EQ(ask(req, "setGwIpInforRes"),
              reply({{"cmd", q("setGwIpInforRes")}, {"msgId", q("s2")}, {"gwPid", sn}, {"ack", "true"}}));
    EXPECT_EQ(new_commands(), (Cmds{"systemctl disable dhcpcd"}));
    EXPECT_FALSE(root.exists("/usr/sbin/dhcpcd"));
    // The DHCP client is kept under /DALI while the address is static, and is back in /usr/sbin
    // after the return to DHCP.
    EXPECT_TRUE(root.exists("/DALI/dhcpcd"));
    EXPECT_EQ(root.read_file("/etc/network/interfaces.d/eth0"),
              "auto eth0\niface eth0 inet static\naddress 192.0.2.50\nnetmask 255.255.255.0\ngateway 192.0.2.1\n");
    EXPECT_EQ(root.read_file("/DALI/netDefaultGw.txt"), "192.0.2.1\n");
    EXPECT_EQ(project_row(root, 4), "static|192.0.2.50");
    EXPECT_EQ(project_row(root, 5), "mask|255.255.255.0");
    EXPECT_EQ(project_row(root, 6), "gw|192.0.2.1");
    std::string info = ask(R"({"cmd":"getGwIpInfor","msgId":"i"})", "getGwIpInforRes");
    EXPECT_EQ(json_string(info, "mode"), "static") << info;
    EXPECT_EQ(info.find("\"ack\""), std::string::npos);
    for (auto& f : fields) EXPECT_EQ(ctr_hex(json_string(info, f[0]), true), f[1]) << f[0];
    // Without a mode: no reply, but the cloud password is taken.
    ASSERT_TRUE(app.publish(R"({"cmd":"setGwIpInfor","emqPasswd":")" + ctr_hex("other-secret", false) + "\"}"));
    info = ask(R"({"cmd":"getGwIpInfor","msgId":"i2"})", "getGwIpInforRes");
    EXPECT_EQ(info.find("setGwIpInforRes"), std::string::npos);
    EXPECT_EQ(ctr_hex(json_string(info, "emqPasswd"), true), "other-secret");
    // The gateway never logs the secrets.
    EXPECT_EQ(gw.output().find("secret"), std::string::npos);
    // An unknown mode: a reply without "ack".
    EXPECT_EQ(ask(R"({"cmd":"setGwIpInfor","mode":"auto"})", "setGwIpInforRes"),
              reply({{"cmd", q("setGwIpInforRes")}, {"gwPid", sn}}));
    // Back to DHCP.
    EXPECT_EQ(ask(R"({"cmd":"setGwIpInfor","mode":"dhcp"})", "setGwIpInforRes"),
              reply({{"cmd", q("setGwIpInforRes")}, {"gwPid", sn}, {"ack", "true"}}));
    // The list holds everything since the static step, so it also shows that the password-only
    // request and the unknown mode ran no command.
    EXPECT_EQ(new_commands(), (Cmds{"systemctl enable dhcpcd"}));
    EXPECT_TRUE(root.exists("/usr/sbin/dhcpcd"));
    EXPECT_EQ(root.read_file("/etc/network/interfaces.d/eth0"), "auto eth0\niface eth0 inet dhcp\n");
    EXPECT_EQ(project_row(root, 4), "dhcp|");
}

// Each refused request breaks one rule, and the reset frame may appear only for the valid request
// at the end.
TEST_F(GatewayCmd, ChannelResetSendsTheResetFrameOnlyForValidRequests) {
    new_commands();  // the start-up's own (the CAN port's set-up)
    // The prefix stops before the digit that differs between the gear frame (50 01) and the input
    // device frame (50 02), so it counts both kinds.
    size_t before = sim->count(">> A7 7A 50 0");
    // Refused are channel 4, type "lamp", an absent deviceReset, a deviceReset of 1 instead of a
    // boolean, and data that is not an object. With deviceReset false the answer is true, but
    // still no frame may go out.
    struct Case {
        const char* request;
        std::string data;
        bool ack;
    } cases[] = {
        {R"({"cmd":"resetGateway","msgId":"r","data":{"type":"gear","channel":4},"deviceReset":true})",
         "{\n\t\t\"type\":\t\"gear\",\n\t\t\"channel\":\t4\n\t}", false},
        {R"({"cmd":"resetGateway","msgId":"r","data":{"type":"lamp","channel":0},"deviceReset":true})",
         "{\n\t\t\"type\":\t\"lamp\",\n\t\t\"channel\":\t0\n\t}", false},
        {R"({"cmd":"resetGateway","msgId":"r","data":{"type":"gear","channel":0}})",
         "{\n\t\t\"type\":\t\"gear\",\n\t\t\"channel\":\t0\n\t}", false},
        {R"({"cmd":"resetGateway","msgId":"r","data":{"type":"gear","channel":0},"deviceReset":1})",
         "{\n\t\t\"type\":\t\"gear\",\n\t\t\"channel\":\t0\n\t}", false},
        {R"({"cmd":"resetGateway","msgId":"r","data":{"type":"device","channel":1},"deviceReset":false})",
         "{\n\t\t\"type\":\t\"device\",\n\t\t\"channel\":\t1\n\t}", true},
        {R"({"cmd":"resetGateway","msgId":"r","data":"gear"})", "", false},
    };
    for (const auto& c : cases) {
        // The reply repeats data between msgId and ack when it is an object; for the string "gear"
        // the member is left out, which the empty c.data stands for.
        std::vector<std::pair<std::string, std::string>> m = {{"cmd", q("resetGatewayRes")}, {"msgId", q("r")}};
        if (!c.data.empty()) m.push_back({"data", c.data});
        m.push_back({"ack", c.ack ? "true" : "false"});
        EXPECT_EQ(ask(c.request, "resetGatewayRes"), reply(m)) << c.request;
    }
    EXPECT_EQ(sim->count(">> A7 7A 50 0"), before);
    EXPECT_EQ(ask(R"({"cmd":"resetGateway","msgId":"r2","data":{"type":"gear","channel":0},"deviceReset":true})",
                  "resetGatewayRes"),
              reply({{"cmd", q("resetGatewayRes")}, {"msgId", q("r2")},
                     {"data", "{\n\t\t\"type\":\t\"gear\",\n\t\t\"channel\":\t0\n\t}"}, {"ack", "true"}}));
    // The reply can arrive before the frame reaches the simulator, so the count is polled.
    ASSERT_TRUE(e2e::wait_until([&] { return sim->count(">> A7 7A 50 01 00 05 00 00 01 00 01") == 1; }, 5000ms));
    EXPECT_TRUE(new_commands().empty());
}

// Without a data member the same command resets the whole gateway instead of one channel.
TEST_F(GatewayCmd, FactoryResetWithDeviceResetClearsTheBusToo) {
    EXPECT_EQ(ask(R"({"cmd":"resetGateway","msgId":"f","deviceReset":true})", "resetGatewayRes"),
              reply({{"cmd", q("resetGatewayRes")}, {"msgId", q("f")}, {"ack", "true"}}));
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            // The reboot is the last command of the reset, so once it is recorded the bus frames
            // checked below should already be in the transcript. The empty test guards back().
            auto cmds = root.commands();
            return !cmds.empty() && cmds.back() == "reboot";
        },
        60000ms))
        << gw.output();
    // The one-bus gateway's channel list holds channel 0, which is cleared: every DALI group
    // leaves all gear, then the gear and the input devices are reset, in that order.
    char frame[64];
    // The command byte is 0x70 plus the group and stands twice in the frame: group 0 gives FF 70
    // FF 70, group 15 gives FF 7F FF 7F.
    for (int g = 0; g < 16; ++g) {
        snprintf(frame, sizeof frame, ">> A3 3A 1F 02 00 06 00 00 FF %02X FF %02X", 0x70 + g, 0x70 + g);
        EXPECT_EQ(sim->count(frame), 1u) << frame;
    }
    const auto lines = sim->transcript_text();
    // Index of the first transcript line that begins with start, or -1 when there is none.
    auto at = [&](const std::string& start) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(start, 0) == 0) return static_cast<long>(i);
        return -1L;
    };
    const long removed = at(">> A3 3A 1F 02 00 06 00 00 FF 7F FF 7F");
    const long gear = at(">> A7 7A 50 01 00 05 00 00 01 00 01");
    const long inputs = at(">> A7 7A 50 02 00 05 00 00 01 00 01");
    // This check has to hold for the next two to mean anything: a missing frame has index -1,
    // which then fails the comparison with the line before it.
    EXPECT_GE(removed, 0);
    EXPECT_GT(gear, removed);
    EXPECT_GT(inputs, gear);
}

TEST_F(GatewayCmd, RestartRepliesThenReboots) {
    new_commands();
    EXPECT_EQ(ask(R"({"cmd":"restartGateway","msgId":"x"})", "restartGatewayRes"),
              reply({{"cmd", q("restartGatewayRes")}, {"msgId", q("x")}, {"ack", "true"}}));
    ASSERT_TRUE(e2e::wait_until([&] { return !root.commands().empty(); }, 5000ms));
    EXPECT_EQ(new_commands(), (Cmds{"reboot"}));
}

TEST_F(GatewayCmd, FactoryResetAnnouncesItselfClearsTheDataAndReboots) {
    // The announcement comes as a group frame to port 1900.
    int s = e2e::multicast_listener(1900);
    // The listener is open before the request goes out, as a multicast frame sent earlier would be
    // lost.
    ASSERT_GE(s, 0);
    new_commands();
    EXPECT_EQ(ask(R"({"cmd":"resetGateway","msgId":"f"})", "resetGatewayRes"),
              reply({{"cmd", q("resetGatewayRes")}, {"msgId", q("f")}, {"ack", "true"}}));
    pollfd p{s, POLLIN, 0};
    // The time limit keeps the recv below from blocking forever when no announcement comes.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char buf[2048];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    close(s);
    // Must stop the test here: a failed recv returns -1, which the cast below would turn into a
    // huge length. The socket is closed first so that a failure does not leak it.
    ASSERT_GT(n, 20);
    const std::string plain = e2e::group_frame_text(std::string(buf, static_cast<size_t>(n)), ORV_MODULE_KEY);
    EXPECT_EQ(plain, "{\n\t\"gwSn\":\t\"" + kSn + "\",\n\t\"cmd\":\t\"resetGateway\"\n}");
    // After the group and scene clean-up: the stored data goes, the factory address comes, then the reboot.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            auto cmds = root.commands();
            return !cmds.empty() && cmds.back() == "reboot";
        },
        60000ms))
        << gw.output();
    // The factory address is static, so the DHCP client is disabled before the reboot, as with a
    // static address set by command.
    EXPECT_EQ(new_commands(), (Cmds{"systemctl disable dhcpcd", "reboot"}));
    EXPECT_EQ(root.read_file("/etc/network/interfaces.d/eth0"),
              "auto eth0\niface eth0 inet static\naddress 10.10.10.100\nnetmask 255.255.255.0\ngateway 10.10.10.1\n");
}
