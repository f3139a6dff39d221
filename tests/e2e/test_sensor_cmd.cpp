// Sensor commands end to end: the real ORVANTIK-QUATT searches a simulated bus holding gear and
// a DALI-2 occupancy/light sensor; a Paho client configures the occupancy sensor to drive a
// group, reads the configuration back, restarts the gateway and reads the same text, and sends
// malformed sensor commands that get their replies (or none) and change nothing.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <chrono>
#include <string>

#include "lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

using e2e::kQuick;

// Two gear at short addresses 0 and 1, and one input device with two instances: type 3 is an
// occupancy sensor and type 4 a light sensor in DALI-2. The row counts and addresses in the tests
// depend on this layout.
const char* kBus = R"({"buses":[
  {"channel":0,"gear":[{"short":0,"type":6},{"short":1,"type":6}],"inputs":[{"instances":[3,4]}]}]})";

// Parses and prints again without whitespace, so expected texts can be laid out over several
// lines. Key order is kept and still counts in a comparison. Text that does not parse, such as the
// "" of a timeout, comes back with a marker, so the comparison fails and shows what was received.
std::string compact(const std::string& json) {
    cJSON* j = cJSON_Parse(json.c_str());
    if (!j) return "<not json> " + json;
    char* t = cJSON_PrintUnformatted(j);
    // The printed text is a separate allocation that the caller must free, so it is copied into
    // the string first.
    std::string s = t;
    cJSON_free(t);
    cJSON_Delete(j);
    return s;
}

// Runs the simulator, the gateway and an MQTT client around one temporary root. The simulator must
// be up before the gateway, as it provides the serial device, and it keeps running through a
// gateway restart.
class SensorCmd : public ::testing::Test {
protected:
    void SetUp() override {
        // This MAC address gives the serial number 001A2B3C4D5E, which the requests carry as gwSn
        // and the replies repeat. Changing it means changing those texts too.
        sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        root.write_file("/sim-bus.json", kBus);
        ASSERT_TRUE(sim.start(root, e2e::sim_binary(),
                              {"--root", root.dir(), "--log", root.path("/sim.log"), "--quiet", "--bus",
                               root.path("/sim-bus.json")}));
        // Waits for the serial device to appear before the gateway is started on the same root.
        ASSERT_TRUE(e2e::wait_until([&] { return root.exists("/dev/ttyS2"); }, 5s));
        start_gateway();
    }
    void TearDown() override {
        // Checked before anything is stopped, so that a gateway that died during the test is
        // reported along with its output.
        EXPECT_TRUE(gw.running()) << gw.output();
        client.disconnect();
        gw.stop();
        sim.stop();
    }
    // The ASSERT macros leave the function by a plain return, so it has to return void, and a
    // failed wait skips the steps after it. The client connects last, once the MQTT port is open
    // and the expected frame is in the simulator's log.
    void start_gateway() {
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {}, kQuick));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 20s)) << gw.output();
        ASSERT_TRUE(e2e::wait_until(
            [&] { return root.read_file("/sim.log").find("<< A8 8A FE 82") != std::string::npos; }, 15s));
        ASSERT_TRUE(client.connect());
    }
    // The simulator and the files under root are left alone, so the new gateway process finds the
    // same bus and the databases the old one wrote.
    void restart_gateway() {
        client.disconnect();
        gw.stop();
        start_gateway();
    }
    // The first message containing part, within t; "" when none came.
    std::string wait_for(const std::string& part, std::chrono::milliseconds t = 15s) {
        return client.next_matching(e2e::holding(part), static_cast<int>(t.count()));
    }
    // part is looked for anywhere in a message, so callers pass something the wanted reply
    // contains, mostly its command name. If nothing matches, the result is "" after 15 seconds,
    // and the caller's comparison fails.
    std::string ask(const std::string& request, const std::string& part) {
        EXPECT_TRUE(client.publish(request)) << request;
        return wait_for(part);
    }
    std::string db() { return root.path("/DALI/sensor.db"); }

    // Declared first and so destroyed last: the directory outlives the processes and the client
    // that follow.
    e2e::Root root;
    e2e::Process sim, gw;
    PahoClient client{"e2e-sensor"};
};

TEST_F(SensorCmd, SearchedSensorIsConfiguredReadBackAndSurvivesARestart) {
    // The search finds the two gear and both instances of the input device.
    std::string fin = ask(R"({"cmd":"searchDev","msgId":"s-1","searchFlag":"busDevice","channel":[0]})",
                          "\"searchStatus\":\t1");
    // Fatal, because the commands below need the input device that the search finds.
    ASSERT_FALSE(fin.empty()) << root.read_file("/sim.log");
    // One row per instance of the input device, so two; the two gear do not count. Polled, since
    // the rows may be written after the search reply.
    ASSERT_TRUE(e2e::wait_until([&] { return query_int(db(), "select count(*) from tb_sensor_paramer") == 2; }, 10s));

    // The condition has no gwSn and the properties have no dataType. Both are left out on purpose
    // here, as the read-back is expected to supply them.
    const std::string add = R"({"cmd":"addSensorObj","msgId":"a-1","gwSn":"001A2B3C4D5E","devType":"020101",
        "channel":0,"address":0,
        "data":{"dpid":2,"luxRange":[0,0],
          "runCondition":[{"devType":"0701","channel":0,"address":1,"dpid":2,"value":["07:30-18:00"]}],
          "outputObj":[{"devType":"0401","channel":0,"address":300,"gwSnObj":"001A2B3C4D5E",
                        "property":[{"dpid":20,"value":true},{"dpid":22,"value":750}]}]},
        "mode":{"type":"manual","timeValue":120}})";
    std::string r = ask(add, "addSensorObjRes");
    EXPECT_EQ(compact(r), compact(R"({"cmd":"addSensorObjRes","gwSn":"001A2B3C4D5E","msgId":"a-1",
        "devType":"020101","address":0,"channel":0,"ack":true})"));

    const std::string read = R"({"cmd":"readSensor","msgId":"r-1","gwSn":"001A2B3C4D5E","devType":"020101",
        "channel":0,"address":0,"dpid":2})";
    // Differs from the request where the gateway fills in or reorders: the condition gains gwSn,
    // the properties gain "bool" and "uint16", enable is true without having been set, and mode
    // comes before data with timeValue first. The text is used three times: after the add, after
    // the restart and after the malformed commands.
    const std::string expected = compact(R"({"cmd":"readSensorRes","gwSn":"001A2B3C4D5E","msgId":"r-1",
        "mode":{"timeValue":120,"type":"manual"},"devType":"020101","channel":0,"address":0,"dpid":2,"enable":true,
        "data":[{"dpid":2,"luxRange":[0,0],
          "runCondition":[{"gwSn":"001A2B3C4D5E","devType":"0701","channel":0,"address":1,"dpid":2,
                           "value":["07:30-18:00"]}],
          "outputObj":[{"devType":"0401","channel":0,"address":300,"gwSnObj":"001A2B3C4D5E",
                        "property":[{"dpid":20,"dataType":"bool","value":true},
                                    {"dpid":22,"dataType":"uint16","value":750}]}]}]})");
    EXPECT_EQ(compact(ask(read, "readSensorRes")), expected);
    // Asks with the four-digit type 0201 for the sensor that was configured as 020101. The reply
    // must repeat the short type and still report it enabled.
    EXPECT_EQ(compact(ask(R"({"cmd":"getSensorOnOff","msgId":"o-1","gwSn":"001A2B3C4D5E","devType":"0201",
                              "channel":0,"address":0})",
                          "getSensorOnOffRes")),
              compact(R"({"cmd":"getSensorOnOffRes","gwSn":"001A2B3C4D5E","msgId":"o-1","devType":"0201",
                          "channel":0,"address":0,"enable":true})"));

    restart_gateway();
    // The same request and the same full text as before the restart, so any field that was not
    // stored would show up as a difference.
    EXPECT_EQ(compact(ask(read, "readSensorRes")), expected);
    // The searched input devices are in the registry again: their parameters answer from it.
    std::string p = ask(R"({"cmd":"getSensorArgv","msgId":"g-1","devType":"020101","channel":0,"address":0})",
                        "\"msgId\"");
    EXPECT_NE(p.find("g-1"), std::string::npos) << p;

    // Malformed commands: an invalid identity gets no reply and stores nothing; delSensor of an
    // invalid identity and an invalid setSensorArgv answer "ack" false.
    const int rows = query_int(db(), "select count(*) from tb_sensor");
    // The serial is one character short: 11 instead of 12.
    EXPECT_TRUE(client.publish(R"({"cmd":"addSensorObj","msgId":"bad-1","gwSn":"001A2B3C4D5","devType":"0201",
                                   "channel":0,"address":9})"));
    // DALI short addresses run from 0 to 63, so 64 is the first one out of range.
    EXPECT_TRUE(client.publish(R"({"cmd":"addSensorObj","msgId":"bad-2","gwSn":"001A2B3C4D5E","devType":"0201",
                                   "channel":0,"address":64})"));
    // The serial, channel and address are those of the configured sensor; the type 0203 is what
    // gets this refused.
    std::string d = ask(R"({"cmd":"delSensor","msgId":"bad-3","gwSn":"001A2B3C4D5E","devType":"0203","channel":0,
                            "address":0})",
                        "delSensorRes");
    EXPECT_EQ(d.find("bad-1"), std::string::npos);
    EXPECT_EQ(d.find("bad-2"), std::string::npos);
    EXPECT_NE(d.find("\"ack\":\tfalse"), std::string::npos) << d;
    std::string a = ask(R"({"cmd":"setSensorArgv","msgId":"bad-4","devType":"0202","channel":0,"address":0,
                            "data":{"coverage":50}})",
                        "setSensorArgvRes");
    // Compared without compact because this reply is expected with no whitespace at all, unlike
    // the ones searched for "ack" followed by a tab.
    EXPECT_EQ(a, R"({"cmd":"setSensorArgvRes","gwSn":"001A2B3C4D5E","msgId":"bad-4","devType":"0202",)"
                 R"("channel":0,"address":0,"ack":false})");
    EXPECT_EQ(query_int(db(), "select count(*) from tb_sensor"), rows);
    // The row count alone would miss a changed row, so the whole configuration is compared again.
    EXPECT_EQ(compact(ask(read, "readSensorRes")), expected);

    // Deleting the sensor leaves the short form.
    EXPECT_NE(ask(R"({"cmd":"delSensor","msgId":"d-1","gwSn":"001A2B3C4D5E","devType":"020101","channel":0,
                      "address":0})",
                  "delSensorRes")
                  .find("\"ack\":\ttrue"),
              std::string::npos);
    // The outputs live in a table of their own and must go together with the sensor.
    EXPECT_EQ(query_int(db(), "select count(*) from outputTable"), 0);
    // For a sensor without a configuration the reply has no mode, dpid or data, and enable is
    // false.
    EXPECT_EQ(compact(ask(read, "readSensorRes")),
              compact(R"({"cmd":"readSensorRes","gwSn":"001A2B3C4D5E","msgId":"r-1","devType":"020101","channel":0,
                          "address":0,"enable":false})"));
}

// What readSensor lists for one data point: "cond:" the run conditions' types and addresses,
// "out:" the output objects' addresses.
std::string shape(const std::string& read) {
    cJSON* j = cJSON_Parse(read.c_str());
    if (!j) return "<not json> " + read;
    std::string cond = "cond:", out = " out:";
    // Takes the first data point only. cJSON's lookups accept a null parent and its loop runs zero
    // times over a null list, so a missing list looks the same as an empty one: "cond: out:".
    cJSON* d = cJSON_GetArrayItem(cJSON_GetObjectItem(j, "data"), 0);
    cJSON* e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(d, "runCondition")) {
        cJSON* t = cJSON_GetObjectItem(e, "devType");
        // A missing type becomes "?" and a missing address -1, so an incomplete entry shows in the
        // text and does not crash the test. A 0701 condition at address 1 gives "0701/1,".
        cond += std::string(cJSON_IsString(t) ? t->valuestring : "?") + "/" +
                std::to_string(cJSON_GetObjectItem(e, "address") ? cJSON_GetObjectItem(e, "address")->valueint : -1) + ",";
    }
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(d, "outputObj")) {
        cJSON* a = cJSON_GetObjectItem(e, "address");
        out += std::to_string(a ? a->valueint : -1) + ",";
    }
    cJSON_Delete(j);
    return cond + out;
}

// Outputs and run conditions of a data point are removed one by one or all at once; a list that
// is missing removes nothing. viewSensorPercent reports the day's trigger count of each sensor.
TEST_F(SensorCmd, OutputsAndConditionsAreRemovedAndTriggersCounted) {
    // The identity fields shared by the commands of this test. The dpid has to stay last and have
    // one digit, because the add request cuts it off by length.
    const std::string id = R"("gwSn":"001A2B3C4D5E","devType":"020101","channel":0,"address":0,"dpid":2)";
    // Drops the last 9 characters, which are the text ,"dpid":2 at the end of id, since
    // addSensorObj carries the dpid inside data.
    std::string r = ask(R"({"cmd":"addSensorObj","msgId":"a",)" + id.substr(0, id.size() - 9) + R"(,
        "data":{"dpid":2,"luxRange":[0,0],
          "runCondition":[{"devType":"0701","channel":0,"address":1,"dpid":2,"value":["07:30-18:00"]},
                          {"devType":"0202","channel":0,"address":3,"dpid":3,"value":[100,500]}],
          "outputObj":[{"devType":"0101","channel":0,"address":0,"gwSnObj":"001A2B3C4D5E",
                        "property":[{"dpid":22,"value":750}]},
                       {"devType":"0101","channel":0,"address":1,"gwSnObj":"001A2B3C4D5E",
                        "property":[{"dpid":22,"value":500}]}]}})",
                        "addSensorObjRes");
    ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    const std::string read = R"({"cmd":"readSensor","msgId":"r",)" + id + "}";
    // The starting point for the table below: two conditions and two outputs, in the order they
    // were added. Fatal, as each step's expected text is what remains of this one.
    ASSERT_EQ(shape(ask(read, "readSensorRes")), "cond:0701/1,0202/3, out:0,1,");

    // rest is the extra JSON field of the request, and after is what shape must give once it has
    // been handled. The steps add up: removing output 1 leaves "out:0,", which the following steps
    // expect until the empty output list clears it.
    struct Step {
        const char* what;
        const char* cmd;
        std::string rest;
        std::string after;
    } steps[] = {
        {"one output", "delSensorObj", R"("outputObj":[{"gwSnObj":"001A2B3C4D5E","devType":"0101","channel":0,"address":1}])",
         "cond:0701/1,0202/3, out:0,"},
        {"no output list", "delSensorObj", "", "cond:0701/1,0202/3, out:0,"},
        {"one condition", "delSensorCondition", R"("runCondition":[{"devType":"0202","channel":0,"address":3,"dpid":3}])",
         "cond:0701/1, out:0,"},
        {"no condition list", "delSensorCondition", "", "cond:0701/1, out:0,"},
        {"all outputs", "delSensorObj", R"("outputObj":[])", "cond:0701/1, out:"},
        {"all conditions", "delSensorCondition", R"("runCondition":[])", "cond: out:"},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        const std::string res = std::string(st.cmd) + "Res";
        // With an empty rest the comma is left out as well, so the request stays valid JSON and
        // the list is truly missing, not empty. The answer is "ack" true in both cases, even where
        // nothing was removed.
        EXPECT_EQ(compact(ask(std::string(R"({"cmd":")") + st.cmd + R"(","msgId":"d",)" + id +
                                  (st.rest.empty() ? "" : "," + st.rest) + "}",
                              res)),
                  R"({"cmd":")" + res + R"(","gwSn":"001A2B3C4D5E","msgId":"d","devType":"020101","address":0,)"
                                         R"("channel":0,"dpid":2,"ack":true})");
        // The acknowledgement is the same for each step, so only reading the sensor back shows
        // what was actually removed.
        EXPECT_EQ(shape(ask(read, "readSensorRes")), st.after);
    }
    EXPECT_EQ(query_int(db(), "select count(*) from outputTable"), 0);

    // Trigger counts as the sensor engine keeps them, one row per sensor and day.
    e2e::db_exec(db(), "insert into msTriggerTable values (513,0,0,2026,12,27,7);");
    // One request with four entries: the stored day, the day before it, no condition, and a year
    // alone without a devType. Just the first matches the stored row.
    EXPECT_TRUE(client.publish(R"({"cmd":"viewSensorPercent","msgId":"v","data":[
        {"devType":"0201","channel":0,"address":0,"condition":{"year":2026,"month":12,"day":27}},
        {"devType":"0201","channel":0,"address":0,"condition":{"year":2026,"month":12,"day":26}},
        {"devType":"0201","channel":0,"address":0},
        {"channel":0,"address":5,"condition":{"year":2026}}]})"));
    const std::string head = R"({"cmd":"viewSensorPercentRes","msgId":"v","gwSn":"001A2B3C4D5E",)";
    // One reply per entry. The condition is echoed as it was sent, a missing one becomes {}, and a
    // missing devType is left out of the reply. Entries without a matching row report 0, not an
    // error.
    const std::string want[] = {
        head + R"("devType":"0201","channel":0,"address":0,"condition":{"year":2026,"month":12,"day":27},"numOfTrigger":7})",
        head + R"("devType":"0201","channel":0,"address":0,"condition":{"year":2026,"month":12,"day":26},"numOfTrigger":0})",
        head + R"("devType":"0201","channel":0,"address":0,"condition":{},"numOfTrigger":0})",
        head + R"("channel":0,"address":5,"condition":{"year":2026},"numOfTrigger":0})",
    };
    // Each turn takes the next matching message, so the replies must come in the order of the
    // entries. A missing one yields "" and fails the comparison.
    for (const std::string& w : want) EXPECT_EQ(compact(wait_for("viewSensorPercentRes")), w);
}

}  // namespace
