// A bus search as a user starts it: mosquitto_pub sends "searchDev" to the real ORVANTIK-QUATT,
// which searches channel 1 of the simulated MCU; every device found, the final "searchDevRes"
// and the registry listing ("exited") arrive on the reply topic, and a restarted gateway lists
// the same installation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include "harness.h"
#include "paho_client.h"

using namespace std::chrono_literals;

namespace {

using e2e::sh;

using e2e::kQuick;
const std::string kSn = e2e::kTestSn;

const char* kBus = R"({"buses":[
  {"channel":0,"gear":[{"type":6},{"type":8}],"inputs":[{"instances":[3,4]}]},
  {"channel":1,"gear":[{"short":3,"type":6,"serial":"0102030405060708090A0B0C0D0E"},{"type":8},{"type":6}]},
  {"channel":2,"inputs":[{"instances":[1,1]}]},
  {"channel":3,"gear":[{"type":6}]}]})";

class SearchOverMqtt : public ::testing::Test {
protected:
    void SetUp() override {
        sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        root.write_file("/DALI/gwBus.json", "{\"busNumber\":4}");
        root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        root.write_file("/sim-bus.json", bus_);
        ASSERT_TRUE(sim.start(root, e2e::sim_binary(),
                              {"--root", root.dir(), "--log", root.path("/sim.log"), "--quiet", "--bus",
                               root.path("/sim-bus.json")}));
        ASSERT_TRUE(e2e::wait_until([&] { return root.exists("/dev/ttyS2"); }, 5s));
        start_gateway();
    }
    void TearDown() override {
        app.reset();
        gw.stop();
        sim.stop();
    }
    void start_gateway() {
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, kQuick));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 15s)) << gw.output();
        // The MCU is confirmed before anything is asked of the bus.
        ASSERT_TRUE(e2e::wait_until(
            [&] { return root.read_file("/sim.log").find("<< A8 8A FE 82") != std::string::npos; }, 10s));
        app = std::make_unique<e2e::CollectingClient>("e2e-app", kSn);
        ASSERT_TRUE(app->connect());
    }
    void publish(const std::string& json) { ASSERT_TRUE(app->publish(json)); }
    std::string replies() const { return app->all(); }
    bool replied(const std::string& part, std::chrono::milliseconds t = 60s) { return app->wait_for(part, t); }
    std::string bus_ = kBus;  // the simulated installation
    e2e::Root root;
    e2e::Process sim, gw;
    std::unique_ptr<e2e::CollectingClient> app;  // one client that asks and hears, as an app does
};

// Channel 1 with gear the search cannot separate: two of them share address 5 (as found after a
// bad install), and, in the automatic case, two share their random address, so every search
// gives them one short address again.
class ConflictSearch : public SearchOverMqtt {
protected:
    ConflictSearch() {
        bus_ = R"({"buses":[{"channel":1,"duplicates":true,"gear":[
          {"short":5,"random":4660},{"short":5,"random":4660},{"short":7}]}]})";
    }
};

const char* kFinal = "\"searchFlag\":\t\"busDevice\",\n\t\"gwSn\":\t\"001A2B3C4D5E\",\n\t\"searchStatus\":\t1";

}  // namespace

TEST_F(SearchOverMqtt, SearchFindsReportsStoresAndLists) {
    publish(R"({"cmd":"searchDev","msgId":"s-1","gwSn":"001A2B3C4D5E","searchFlag":"busDevice",)"
            R"("searchType":"gear","channel":[1]})");
    ASSERT_TRUE(replied(kFinal)) << replies() << root.read_file("/sim.log");
    std::string r = replies();
    // Each gear reported as it was found, with its type and data points.
    EXPECT_EQ(e2e::count_of(r, "\"searchStatus\":\t3"), 4u) << r;  // three found, one channel report
    EXPECT_NE(r.find("\"devType\":\t\"0102\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"msgId\":\t\"s-1\""), std::string::npos);

    // A second search while none runs is accepted; the registry listing shows the installation.
    publish(R"({"cmd":"searchDev","msgId":"l-1","gwSn":"001A2B3C4D5E","searchFlag":"exited"})");
    ASSERT_TRUE(replied("\"searchFlag\":\t\"exited\",\n\t\"gwSn\":\t\"001A2B3C4D5E\",\n\t\"searchStatus\":\t1"))
        << replies();
    r = replies();
    EXPECT_NE(r.find("\"devSn\":\t\"0102030405060708090A0B0C0D0E\""), std::string::npos) << r;

    // After a restart the same installation is listed from the stored databases.
    app.reset();
    gw.stop();
    start_gateway();
    publish(R"({"cmd":"searchDev","msgId":"l-2","gwSn":"001A2B3C4D5E","searchFlag":"exited"})");
    ASSERT_TRUE(replied("\"searchFlag\":\t\"exited\",\n\t\"gwSn\":\t\"001A2B3C4D5E\",\n\t\"searchStatus\":\t1"))
        << replies();
    r = replies();
    EXPECT_EQ(e2e::count_of(r, "\"address\":"), 3u) << r;
    EXPECT_NE(r.find("\"devSn\":\t\"0102030405060708090A0B0C0D0E\""), std::string::npos) << r;
}

TEST_F(SearchOverMqtt, FourBusInstallationIsFoundAndItsGearReloaded) {
    const std::string listed = "\"searchFlag\":\t\"exited\",\n\t\"gwSn\":\t\"001A2B3C4D5E\",\n\t\"searchStatus\":\t1";
    publish(R"({"cmd":"searchDev","msgId":"all","searchFlag":"busDevice","channel":[0,1,2,3]})");
    ASSERT_TRUE(replied(kFinal, 120s)) << replies();
    publish(R"({"cmd":"searchDev","msgId":"l-3","searchFlag":"exited"})");
    ASSERT_TRUE(replied(listed)) << replies();
    std::string r = replies().substr(replies().find("\"msgId\":\t\"l-3\""));
    // 6 gear, the sensor's two instances and the two-key panel, on their channels.
    EXPECT_EQ(e2e::count_of(r, "\"address\":"), 9u) << r;
    EXPECT_EQ(e2e::count_of(r, "\"devType\":\t\"0201"), 1u) << r;
    EXPECT_EQ(e2e::count_of(r, "\"devType\":\t\"0202"), 1u) << r;
    EXPECT_EQ(e2e::count_of(r, "\"devType\":\t\"0302\""), 1u) << r;
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_NE(r.find("\"channel\":\t" + std::to_string(ch) + ",\n\t\t\t\"address\""), std::string::npos)
            << "channel " << ch << "\n" << r;

    // The stored gear comes back after a restart.
    app.reset();
    gw.stop();
    start_gateway();
    publish(R"({"cmd":"searchDev","msgId":"l-4","searchFlag":"exited"})");
    ASSERT_TRUE(replied(listed)) << replies();
    r = replies();
    EXPECT_EQ(e2e::count_of(r, "\"devType\":\t\"0101\"") + e2e::count_of(r, "\"devType\":\t\"0102\""), 6u) << r;
}

TEST_F(SearchOverMqtt, SecondRequestWhileSearchingIsToldAndStopIsAnswered) {
    publish(R"({"cmd":"searchDev","msgId":"s-1","searchFlag":"busDevice","searchType":"gear","channel":[1]})");
    publish(R"({"cmd":"searchDev","msgId":"s-2","searchFlag":"busDevice","channel":[1]})");
    ASSERT_TRUE(replied("\"msgId\":\t\"s-2\",\n\t\"searchFlag\":\t\"busDevice\",\n\t\"gwSn\":\t\"001A2B3C4D5E\",\n\t"
                        "\"searchStatus\":\t2"))
        << replies();
    publish(R"({"cmd":"searchDev","msgId":"x-1","searchFlag":"stop","channel":[1,5,"a"]})");
    ASSERT_TRUE(replied("\"msgId\":\t\"x-1\",\n\t\"searchFlag\":\t\"stop\"")) << replies();
    ASSERT_TRUE(replied(kFinal));  // the running search still ends with its reply
    EXPECT_TRUE(e2e::wait_until(
        [&] { return root.read_file("/sim.log").find(">> A7 7A 50 F3 00 05 00 01 00 00 00") != std::string::npos; },
        5s));
    EXPECT_EQ(root.read_file("/sim.log").find(">> A7 7A 50 F3 00 05 00 05"), std::string::npos);
}

TEST_F(SearchOverMqtt, BadSearchRequestsChangeNothing) {
    for (const char* bad : {R"({"cmd":"searchDev","searchFlag":"busDevice","channel":"1"})",
                            R"({"cmd":"searchDev","searchFlag":"busDevice","channel":[]})",
                            R"({"cmd":"searchDev","searchFlag":7,"channel":[1]})",
                            R"({"cmd":"searchDev","searchFlag":"busDevice","channel":[-1,"x",{}]})"})
        publish(bad);
    usleep(1500000);
    EXPECT_EQ(root.read_file("/sim.log").find(">> A7 7A 50 01"), std::string::npos);  // no search started
    EXPECT_TRUE(gw.running());
    publish(R"({"cmd":"searchDev","msgId":"ok","searchFlag":"busDevice","searchType":"gear","channel":[1]})");
    ASSERT_TRUE(replied(kFinal)) << replies();
}

TEST_F(SearchOverMqtt, SilentBusEndsTheSearchAndAnotherCanFollow) {
    // Channel 4 has no bus behind the simulated MCU: nothing ever answers.
    publish(R"({"cmd":"searchDev","msgId":"q-1","searchFlag":"busDevice","searchType":"gear","channel":[4]})");
    ASSERT_TRUE(replied("\"msgId\":\t\"q-1\",\n\t" + std::string(kFinal), 120s)) << replies();
    EXPECT_EQ(e2e::count_of(replies(), "\"searchStatus\":\t3"), 0u);
    publish(R"({"cmd":"searchDev","msgId":"q-2","searchFlag":"busDevice","searchType":"gear","channel":[1]})");
    ASSERT_TRUE(replied("\"msgId\":\t\"q-2\",\n\t" + std::string(kFinal), 120s)) << replies();
    EXPECT_EQ(e2e::count_of(replies(), "\"searchStatus\":\t3"), 4u) << replies();
}

TEST_F(SearchOverMqtt, SearchWithoutAUsableChannelIsAnsweredWithAckFalse) {
    int i = 0;
    for (const char* channels : {R"("1")", "[]", R"([-1,"x",{}])", "[256]"}) {
        const std::string id = "n-" + std::to_string(++i);
        publish(R"({"cmd":"searchDev","msgId":")" + id + R"(","searchFlag":"busDevice","channel":)" + channels + "}");
        EXPECT_TRUE(replied("\"msgId\":\t\"" + id + "\",\n\t\"searchFlag\":\t\"busDevice\",\n\t\"gwSn\":\t\"" + kSn +
                                "\",\n\t\"ack\":\tfalse",
                            5s))
            << channels << "\n" << replies();
    }
    EXPECT_EQ(root.read_file("/sim.log").find(">> A7 7A 50 01"), std::string::npos);  // no search started
    publish(R"({"cmd":"searchDev","msgId":"ok","searchFlag":"busDevice","searchType":"gear","channel":[1]})");
    ASSERT_TRUE(replied(kFinal)) << replies();
}

// A manual search leaves shared addresses alone and tells the client about them.
TEST_F(ConflictSearch, ManualSearchReportsTheSharedAddress) {
    publish(R"({"cmd":"searchDev","msgId":"c-1","searchFlag":"busDevice","searchType":"gear","channel":[1]})");
    ASSERT_TRUE(replied(kFinal)) << replies() << root.read_file("/sim.log");
    const std::string r = replies();
    EXPECT_NE(r.find("\"cmd\":\t\"AddrConflicts\",\n\t\"msgId\":\t\"c-1\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"devType\":\t\"dali\",\n\t\t\t\"address\":\t5"), std::string::npos) << r;
    EXPECT_EQ(root.read_file("/sim.log").find(">> A7 7A 50 01 00 05 00 01 02"), std::string::npos);  // no delete
}

// An automatic search deletes the shared address each round; gear that share it again every time
// (their random addresses are equal) stop the deleting at the fifth round in a row, and the search
// ends with the gear it could address.
TEST_F(ConflictSearch, AutoSearchStopsDeletingAfterFiveRoundsInARow) {
    publish(R"({"cmd":"searchDev","msgId":"c-2","searchFlag":"busDevice","AddrAssignment":"auto",)"
            R"("searchType":"gear","channel":[1]})");
    ASSERT_TRUE(replied("\"msgId\":\t\"c-2\",\n\t" + std::string(kFinal), 120s)) << replies();
    const std::string log = root.read_file("/sim.log");
    EXPECT_EQ(e2e::count_of(log, ">> A7 7A 50 01 00 05 00 01 02"), 4u) << log;  // rounds one to four
    // Five rounds; a start frame the MCU was slow to acknowledge on a loaded machine is sent again.
    EXPECT_GE(e2e::count_of(log, ">> A7 7A 50 01 00 05 00 01 01 FF"), 5u) << log;
    EXPECT_NE(replies().find("\"address\":\t7"), std::string::npos) << replies();
    EXPECT_TRUE(gw.running());
}
