// The simulator's live view as a user watches it: orvantik-sim --view next to the real
// ORVANTIK-QUATT; after a search, the lamps a client switches, dims and tints change on the page.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

const std::string kSn = "001A2B3C4D5E";
const char* kBus = R"({"buses":[{"channel":1,"gear":[
    {"name":"desk","short":0,"type":6,"level":0,"groups":[3]},
    {"name":"tunable","short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":370}]}]})";

int tool(const std::string& args, std::string* out) {
    const e2e::ShellResult r =
        e2e::run(std::string("timeout 200 ") + ORV_MQTT_CLIENT_BIN + " -s " + kSn + " " + args + " 2>&1");
    *out += r.out;
    return r.status;
}

// The opening tag of a lamp's element on the page, "" when it is not there.
std::string lamp_tag(const std::string& page, const std::string& id) {
    size_t at = page.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "";
    size_t begin = page.rfind('<', at), end = page.find('>', at);
    return page.substr(begin, end - begin + 1);
}

}  // namespace

TEST(SimView, LampsOnThePageFollowWhatAClientSwitches) {
    e2e::Root root;
    e2e::Process sim, gw;
    std::system("ip link set eth0 address 00:1a:2b:3c:4d:5e");
    root.write_file("/DALI/gwBus.json", "{\"busNumber\":4}");
    root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
    root.write_file("/bus.json", kBus);
    const std::string view = "/view.html";
    ASSERT_TRUE(sim.start(root, e2e::sim_binary(),
                          {"--root", root.dir(), "--bus", root.path("/bus.json"), "--view", root.path(view), "--quiet"}));
    ASSERT_TRUE(e2e::wait_until([&] { return root.exists("/dev/ttyS2") && root.exists(view); }, 10s)) << sim.output();
    std::string page = root.read_file(view);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"1\"/>"), std::string::npos) << page;
    EXPECT_NE(lamp_tag(page, "lamp-1-0").find("data-level=\"0\""), std::string::npos) << page;

    ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {},
                         {{"ORVANTIK_TEST_LOG_ROUND_US", "200"}, {"ORVANTIK_TEST_NET_RETRY_US", "1000"}}));
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); }, 30s)) << gw.output();
    std::string out;
    ASSERT_EQ(tool("-w 120 -e '\"searchStatus\":\t1' "
                   "'{\"cmd\":\"searchDev\",\"msgId\":\"s\",\"searchFlag\":\"busDevice\",\"channel\":[1]}'",
                   &out),
              0)
        << out;
    out.clear();
    ASSERT_EQ(tool("'{\"cmd\":\"writeDev\",\"msgId\":\"1\",\"data\":[{\"devType\":\"0101\",\"channel\":1,"
                   "\"address\":0,\"property\":[{\"dpid\":20,\"value\":true}]}]}'",
                   &out),
              0)
        << out;
    // On: the page shows the lamp lit (the gateway switches on to its last level).
    ASSERT_TRUE(e2e::wait_until(
        [&] { return lamp_tag(root.read_file(view), "lamp-1-0").find("data-level=\"0\"") == std::string::npos; }, 10s))
        << root.read_file(view);
    EXPECT_NE(lamp_tag(root.read_file(view), "lamp-1-0").find("data-groups=\"3\""), std::string::npos);
    out.clear();
    ASSERT_EQ(tool("'{\"cmd\":\"writeDev\",\"msgId\":\"2\",\"data\":[{\"devType\":\"0102\",\"channel\":1,"
                   "\"address\":1,\"property\":[{\"dpid\":22,\"value\":1000},{\"dpid\":23,\"value\":2700}]}]}'",
                   &out),
              0)
        << out;
    // Full level and warm white: 2700 K is about 370 mirek, the gear's warmest.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            std::string p = root.read_file(view);
            return lamp_tag(p, "lamp-1-1").find("data-level=\"254\"") != std::string::npos &&
                   p.find("level 254 (100 %), 27") != std::string::npos;
        },
        10s))
        << root.read_file(view);
    EXPECT_TRUE(gw.running()) << gw.output();
    gw.stop();
    sim.stop();
}
