// Emergency lighting end to end: the real four-channel gateway against simulated device-type-1
// gear and a Paho client. Two units form a group, a test plan is configured, a function test and
// a duration test run at the gear (one with a failed battery), the query round reads the results
// and the replies show them exactly; the plan survives a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "harness.h"
#include "lighting_fixture.h"
#include "sim/sim_mcu.h"

namespace {

using namespace std::chrono_literals;
using lighting::kSn;

// The short addresses 0 and 1 are the ones the requests, the injected fault and the expected
// replies below name, so a change here has to be carried through all of them.
const char* kBuses = R"({"buses":[
    {"channel":0,"gear":[{"short":0,"type":1,"test_ms":300},{"short":1,"type":1,"test_ms":300}]}]})";

// Gives each test its own root, simulator, gateway and MQTT client. The expected replies are built
// as whole strings and compared with ==, so key order, tabs, line breaks and the odd key spellings
// are part of what is tested.
class EmergencyE2E : public ::testing::Test {
protected:
    void SetUp() override {
        lighting::sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        orvsim::SimOptions o;
        // The simulator's link lies at /dev/ttyS2 inside the root the gateway is given, and it has
        // to be there before the gateway starts, hence the order in SetUp.
        o.link = root.path("/dev/ttyS2");
        // Created before the first assertion: googletest runs TearDown even after a fatal failure
        // in SetUp, and TearDown dereferences sim.
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim->load_json(kBuses, &err)) << err;
        ASSERT_TRUE(sim->start(&err)) << err;
        start_gateway();
    }
    void TearDown() override {
        // Checked before anything is stopped, so a gateway that died during the test fails it and
        // shows its output. The simulator goes last, leaving the gateway its serial peer until it
        // has ended.
        EXPECT_TRUE(gw.running()) << gw.output();
        client.disconnect();
        gw.stop();
        sim->stop();
    }
    // Also used for the restart in the middle of a test: root is not renewed, so the gateway finds
    // what its previous run stored. It returns void because the ASSERT macros need that.
    void start_gateway() {
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {},
                             {{"ORVANTIK_TEST_LOG_ROUND_US", "200"},
                              {"ORVANTIK_TEST_NET_RETRY_US", "1000"},
                              {"ORVANTIK_TEST_POLL_WAIT_CALLS", "1000000"},
                              {"ORVANTIK_TEST_EMERGENCY_ROUND_CALLS", "20"}}));
        // The client can connect only once port 1883 listens; quatt_entered is awaited as well, so
        // no request is sent before both hold.
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 20000ms)) << gw.output();
        ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); }, 30s));
        ASSERT_TRUE(client.connect());
    }
    // The request is not passed to the matcher, so request and reply are paired by order alone:
    // send one at a time and take its reply before the next. A failed publish is recorded, and the
    // wait still takes place.
    std::string reply_to(const std::string& request) {
        EXPECT_TRUE(client.publish(request)) << request;
        return client.next_matching(lighting::is_reply, 12000);
    }
    std::string ack(const std::string& cmd, const std::string& msgId, bool ok) {
        return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"" + msgId + "\",\n\t\"gwSn\":\t\"" + kSn +
               "\",\n\t\"ack\":\t" + (ok ? "true" : "false") + "\n}";
    }
    static std::string b(bool v) { return v ? "true" : "false"; }
    // Only two flags vary. The other five are fixed to false, so a match also proves that no
    // further failure is reported. The msgId is fixed too: a request compared with this must send
    // "f".
    std::string failure(int addr, bool battery, bool duration) {
        return "{\n\t\"cmd\":\t\"getEmergencyFailureRes\",\n\t\"msgId\":\t\"f\",\n\t\"gwSn\":\t\"" + kSn +
               "\",\n\t\"devType\":\t\"0107\",\n\t\"channel\":\t0,\n\t\"address\":\t" + std::to_string(addr) +
               ",\n\t\"failureStatus\":\t{\n\t\t\"controGearFailure\":\tfalse,\n\t\t\"batteryFaliure\":\t" + b(battery) +
               ",\n\t\t\"lampFailure\":\tfalse,\n\t\t\"functionTestTimeout\":\tfalse,\n\t\t\"durationTestTimeout\":\t"
               "false,\n\t\t\"functionTestFailure\":\tfalse,\n\t\t\"durationTestFailure\":\t" +
               b(duration) + "\n\t}\n}";
    }
    // Expects the msgId "p" and the three values in the order ask_params lists them; params(1, 0,
    // 60) stands for level 0, result 60 and the fixed rated duration 180.
    std::string params(int addr, int battery, int result) {
        return "{\n\t\"cmd\":\t\"getEmergencyPramersRes\",\n\t\"msgId\":\t\"p\",\n\t\"gwSn\":\t\"" + kSn +
               "\",\n\t\"devType\":\t\"0107\",\n\t\"channel\":\t0,\n\t\"address\":\t" + std::to_string(addr) +
               ",\n\t\"data\":\t[{\n\t\t\t\"batteryLevel\":\t" + std::to_string(battery) +
               ",\n\t\t\t\"durationTestResualt\":\t" + std::to_string(result) +
               ",\n\t\t\t\"ratedDuration\":\t180\n\t\t}]\n}";
    }
    std::string ask_params(int addr) {
        return reply_to("{\"cmd\":\"getEmergencyPramers\",\"msgId\":\"p\",\"channel\":0,\"address\":" +
                        std::to_string(addr) +
                        ",\"data\":[\"batteryLevel\",\"durationTestResualt\",\"ratedDuration\"]}");
    }

    // Declared first and so destroyed last, after the gateway and the simulator that work with its
    // paths.
    e2e::Root root;
    e2e::Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
    lighting::PahoClient client{"e2e-emergency"};
};

// Needs group 1 to exist already. Its id, name, times and group come back in plan_data, so the two
// change together.
const char* kPlan =
    R"({"cmd":"setEmergencyTestPlan","msgId":"t","data":[{"id":7,"name":"monthly check","startTime":"2031-03-04 05:06",)"
    R"("testMethod":"functionTest","testInterval":"Monthly","groupId":[1]}]})";

// The serial number appears twice, in the envelope and in the plan itself, and nextTime is
// expected to equal the start time.
std::string plan_data() {
    return "{\n\t\"cmd\":\t\"getEmergencyTestPlanDataRes\",\n\t\"msgId\":\t\"d\",\n\t\"gwSn\":\t\"" + kSn +
           "\",\n\t\"data\":\t{\n\t\t\"id\":\t7,\n\t\t\"gwSn\":\t\"" + kSn +
           "\",\n\t\t\"name\":\t\"monthly check\",\n\t\t\"testMethod\":\t\"functionTest\",\n\t\t\"startTime\":\t"
           "\"2031-03-04 05:06\",\n\t\t\"testInterval\":\t\"Monthly\",\n\t\t\"nextTime\":\t\"2031-03-04 05:06\",\n\t\t"
           "\"groupId\":\t[1]\n\t}\n}";
}

TEST_F(EmergencyE2E, TestsRunAtTheGearAndFailuresAreReportedExactly) {
    EXPECT_EQ(reply_to(R"({"cmd":"addEmergencyGroup","msgId":"g","groupId":1,"name":"exit",)"
                       R"("data":[{"channel":0,"address":0},{"channel":0,"address":1}]})"),
              ack("addEmergencyGroupRes", "g", true));
    // A plan naming a group that does not exist is refused and not stored.
    EXPECT_EQ(reply_to(R"({"cmd":"setEmergencyTestPlan","msgId":"x","data":[{"id":8,"startTime":"2031-01-01 00:00",)"
                       R"("testMethod":"functionTest","testInterval":"Weekly","groupId":[99]}]})"),
              ack("setEmergencyTestPlanRes", "x", false));
    EXPECT_EQ(reply_to(kPlan), ack("setEmergencyTestPlanRes", "t", true));
    // Both units form a broadcast group: one timing frame to broadcast with the monthly interval.
    ASSERT_TRUE(sim->wait_for(
        [&](const std::vector<orvsim::TranscriptLine>&) {
            sim->with_bus(0, [](orvsim::DaliBus&, uint64_t) {});
            bool ok = true;
            sim->with_bus(0, [&](orvsim::DaliBus& bus, uint64_t) {
                // One unit with another interval makes ok false and the wait goes on, so it ends
                // only when both units hold 30.
                for (auto& g : bus.gear) ok = ok && g.em.function_interval == 30;
            });
            return ok;
        },
        8000));

    // Set before the duration test is requested, so that the test runs with the fault in place.
    // Unit 0 gets no fault and shows that the failure is not reported for its neighbour.
    ASSERT_TRUE(sim->set_emergency_fault(0, 1, false, true));
    // The acknowledgement answers the request, not the test; the results are awaited separately
    // below.
    EXPECT_EQ(reply_to(R"({"cmd":"setEmergency","msgId":"s","data":[{"channel":0,"address":0}],)"
                       R"("property":{"requestFunctionTest":true}})"),
              ack("setEmergencyRes", "s", true));
    EXPECT_EQ(reply_to(R"({"cmd":"setEmergency","msgId":"s","data":[{"channel":0,"address":1}],)"
                       R"("property":{"requestDurationTest":true}})"),
              ack("setEmergencyRes", "s", true));

    // The query round reads the results: unit 0 passed, unit 1's battery failed its duration test.
    const std::string want1 = failure(1, true, true);
    // Each try sends a new request, and a reply from before the results were read differs in the
    // battery or duration flag, so it only leads to another try.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            return reply_to(R"({"cmd":"getEmergencyFailure","msgId":"f","channel":0,"address":1})") == want1;
        },
        60s));
    // Unit 0 was asked for a function test only, so its duration result stays 0. On failure the
    // message sends one more request and prints that newer reply.
    ASSERT_TRUE(e2e::wait_until([&] { return ask_params(0) == params(0, 254, 0); }, 30s)) << ask_params(0);
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyFailure","msgId":"f","channel":0,"address":0})"), failure(0, false, false));
    // The result 60 is below the rated 180 in the same reply, in line with the duration failure
    // flag.
    EXPECT_EQ(ask_params(1), params(1, 0, 60));
    // The failed unit is never reported as passing, neither after further rounds.
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyFailure","msgId":"f","channel":0,"address":1})"), want1);

    // Read once before the restart, so that a mismatch afterwards points to the stored plan and
    // not to how it was set.
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyTestPlanData","msgId":"d","id":7})"), plan_data());
    client.disconnect();
    gw.stop();
    start_gateway();
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyTestPlanData","msgId":"d","id":7})"), plan_data());
    EXPECT_EQ(reply_to(R"({"cmd":"deleteEmergencyTestPlan","msgId":"r","id":7})"),
              ack("deleteEmergencyTestPlanRes", "r", true));
    // The empty list shows both that plan 7 is gone and that the refused plan 8 was not kept.
    EXPECT_EQ(reply_to(R"({"cmd":"getEmergencyTestPlan","msgId":"l"})"),
              "{\n\t\"cmd\":\t\"getEmergencyTestPlanRes\",\n\t\"msgId\":\t\"l\",\n\t\"gwSn\":\t\"" + kSn +
                  "\",\n\t\"data\":\t[]\n}");
}

// The query round does not hang on the status poll: with the gateway poll switched off the units
// are still queried, and a failed duration test is reported.
TEST_F(EmergencyE2E, UnitsAreQueriedWithThePollSwitchedOff) {
    const std::string off = reply_to(R"({"cmd":"setGatewayPoll","msgId":"p","enable":false})");
    // Ends the test if the switch was not accepted, since with the poll still on the rest would
    // prove nothing.
    ASSERT_NE(off.find("true"), std::string::npos) << off;
    ASSERT_TRUE(sim->set_emergency_fault(0, 1, false, true));
    EXPECT_EQ(reply_to(R"({"cmd":"setEmergency","msgId":"s","data":[{"channel":0,"address":1}],)"
                       R"("property":{"requestDurationTest":true}})"),
              ack("setEmergencyRes", "s", true));
    const std::string want = failure(1, true, true);
    // No group or plan is set up here, so the report depends on neither.
    EXPECT_TRUE(e2e::wait_until(
        [&] { return reply_to(R"({"cmd":"getEmergencyFailure","msgId":"f","channel":0,"address":1})") == want; }, 60s));
}

}  // namespace
