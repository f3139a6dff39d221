// Single-bus sensor commands end to end: a Paho client builds a sensor rule on the real
// ORVANTIK-MX (event range, time window, outputs on this and another gateway, a link, a mode),
// reads it back, switches the sensor off (the simulated DALI-2 instance is disabled), reads its
// trigger counts, restarts the gateway and finds the rule again, and deletes it. Occupancy
// parameters are written to a simulated DALI-2 occupancy sensor and read back across a restart.
// Malformed commands change neither the database nor the device.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "lighting_fixture.h"
#include "mx_rig.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

// The bus that all three tests share. The lamp at short address 0 is the target of the rule's
// first output. The input device at short address 5 has a single instance, read as inst[0] by
// instance(). Address 5 is repeated in key(), in the seeded trigger row and in instance(), so they
// have to change together.
const char* kBus = R"({"buses":[{"channel":0,"gear":[{"short":0,"type":6,"level":0}],
    "inputs":[{"short":5,"instances":[3]}]}]})";

// Returns members without the enclosing braces, so callers can splice them into a larger object
// and add more after a comma. The type is hexadecimal text here but a number in the database:
// "0201" is 0x0201 = 513, the value used in the SQL below.
std::string key(int address = 5, const std::string& type = "0201") {
    return "\"gwSn\":\"" + kSn + "\",\"devType\":\"" + type + "\",\"channel\":0,\"address\":" + std::to_string(address);
}

// Every row of every sensor table, as text.
std::string dump(const std::string& file) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return "no database";
    // Each table starts with its name, so a difference between two dumps shows where it arose. The
    // result of sqlite3_exec is not looked at: a table that does not exist adds just its name and
    // an empty list.
    for (const char* t : {"sensorTable", "linkSensorTable", "linkStatus", "sensorMode", "dpidTable", "conditionTable",
                          "condIllumTable", "outputTable", "sensorParamer"}) {
        out += std::string(t) + ":";
        sqlite3_exec(
            db, (std::string("select * from ") + t).c_str(),
            [](void* p, int n, char** v, char**) {
                auto* s = static_cast<std::string*>(p);
                // SQLite passes a null pointer for an SQL NULL, and a std::string must not be
                // built from one.
                for (int i = 0; i < n; ++i) *s += std::string(v[i] ? v[i] : "NULL") + ",";
                *s += ";";
                // Any other value would make sqlite3_exec stop after this row.
                return 0;
            },
            &out, nullptr);
        out += "\n";
    }
    sqlite3_close(db);
    return out;
}

// Ties the rig to an MQTT client. SetUp seeds the database and the bus, then start_gateway
// launches the gateway and connects the client. The tests send JSON through reply_to or command,
// and look at the effect in three places: the reply, the tables in sensor.db and the simulated
// instance. The first two can be read once a reply is in; the instance is polled, because the bus
// may lag behind the reply.
class MxSensorCmd : public e2e::MxRig {
protected:
    // The seed has to exist before the gateway starts. Its row says type 513, channel 0, address
    // 5, 1 December 2026, 17 triggers, and viewSensorPercent later has to report that 17.
    void SetUp() override {
        // Trigger counts a restored database brought.
        rig_up({.seeds = {{"/sensor.db",
                           "create table msTriggerTable (type int,channel int,addr int,year int,month int,day int,value int);"
                           "insert into msTriggerTable values(513,0,5,2026,12,1,17);"}},
                .bus = kBus});
        // A fatal assertion returns only from the function it stands in, so the caller must look
        // for it before going on. start_gateway does the same after launch.
        if (HasFatalFailure()) return;
        start_gateway();
    }
    // The client is a member of this class and not of the rig, so the base can reach it only
    // through this override.
    void disconnect_client() override { client.disconnect(); }
    void start_gateway() {
        launch();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(client.connect());
    }
    // Only the client connection and the gateway are cycled here. Whatever is read back afterwards
    // must come from what the gateway stored.
    void restart() {
        client.disconnect();
        gw.stop();
        start_gateway();
    }
    // The next reply; "" when none came.
    std::string reply_to(const std::string& request) {
        // EXPECT and not ASSERT, since ASSERT_* cannot be used in a function that returns a value.
        EXPECT_TRUE(client.publish(request)) << request;
        return client.next_matching(is_reply, 15000);
    }
    // A comma always follows msgId, so rest must hold at least one member and no enclosing braces.
    std::string command(const std::string& cmd, const std::string& msgId, const std::string& rest) {
        return reply_to("{\"cmd\":\"" + cmd + "\",\"msgId\":\"" + msgId + "\"," + rest + "}");
    }
    // A copy of the instance's state in plain values, so two moments can be compared without
    // holding on to the bus.
    struct InputInstance_view {
        bool enabled = false;
        int hold = 0, report = 0, dead = 0, coverage = 0, sensitivity = 0;
        bool operator==(const InputInstance_view& o) const {
            return enabled == o.enabled && hold == o.hold && report == o.report && dead == o.dead &&
                   coverage == o.coverage && sensitivity == o.sensitivity;
        }
    };
    // Copies the values inside the callback, where the bus is available, and does not let the
    // device pointer out. find_input must succeed, which holds as long as kBus has an input device
    // at 5.
    InputInstance_view instance() {
        InputInstance_view v;
        sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t) {
            const orvsim::InputDevice* d = b.find_input(5);
            // The initialiser is positional: 0x21, 0x22, 0x23, 0x25 and 0x26 must stay in the
            // order of hold, report, dead, coverage and sensitivity. The occupancy test writes
            // five different values, so a swapped pair would show.
            v = {d->inst[0].enabled, d->inst[0].params[0x21], d->inst[0].params[0x22], d->inst[0].params[0x23],
                 d->inst[0].params[0x25], d->inst[0].params[0x26]};
        });
        return v;
    }
    // Waits for the whole state at once and gives up after 15 seconds.
    bool instance_becomes(const InputInstance_view& want) {
        return e2e::wait_until([&] { return instance() == want; }, 15s);
    }

    PahoClient client{"e2e-mx-sensor"};
};

// Covers the parts a rule can have in one request: a lux range, a time window, an output without
// gwSnObj and one with it, a linked sensor at address 6 and a mode. The mode carries no timeValue,
// and no enable state is given, so the read shows what the gateway fills in.
const std::string kRule = "{\"cmd\":\"addSensorObj\",\"msgId\":\"a1\"," + key() + R"(,
    "data":{"dpid":2,"luxRange":[10,200],
        "runCondition":[{"devType":"0701","dpid":2,"address":1,"channel":0,"value":["08:30-18:00"]}],
        "outputObj":[
            {"devType":"0101","channel":0,"address":0,"property":[{"dpid":20,"value":true},{"dpid":22,"value":800}]},
            {"devType":"0401","address":3,"gwSnObj":"00AABBCCDDEE","property":[{"dpid":21,"value":40}]}]},
    "linkSensor":[{"devType":"0201","channel":0,"address":6,"gwSn":")" + kSn + R"("}],
    "mode":{"type":"manual"}})";

TEST_F(MxSensorCmd, RuleIsCreatedReadSwitchedKeptOverARestartAndDeleted) {
    const std::string db = root.path("/sensor.db");
    std::string r = reply_to(kRule);
    // Compared as a whole, so field order and white space count here, unlike in the later checks
    // that search for parts.
    EXPECT_EQ(r, "{\n\t\"cmd\":\t\"addSensorObjRes\",\n\t\"gwSn\":\t\"" + kSn +
                     "\",\n\t\"msgId\":\t\"a1\",\n\t\"devType\":\t\"0201\",\n\t\"address\":\t5,\n\t\"channel\":\t0,"
                     "\n\t\"ack\":\ttrue\n}");
    const std::string read = "{\"cmd\":\"readSensor\",\"msgId\":\"r\"," + key() + "}";
    const std::string rule = reply_to(read);
    // Some of these were not in the request: timeValue 30, the dataType of each property and the
    // enable state true.
    for (const std::string part :
         {"\"mode\":\t{\n\t\t\"timeValue\":\t30,\n\t\t\"type\":\t\"manual\"\n\t}",
          "\"devType\":\t\"0201\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t6,\n\t\t\t\"enable\":\ttrue",
          "\"dpid\":\t2,\n\t\t\t\"luxRange\":\t[10, 200]", "\"value\":\t[\"08:30-18:00\"]",
          "\"gwSnObj\":\t\"00AABBCCDDEE\"", "\"dpid\":\t21,\n\t\t\t\t\t\t\t\"dataType\":\t\"uint8\",\n\t\t\t\t\t\t\t\"value\":\t40",
          "\"dpid\":\t22,\n\t\t\t\t\t\t\t\"dataType\":\t\"uint16\",\n\t\t\t\t\t\t\t\"value\":\t800", "\"enable\":\ttrue\n}"})
        EXPECT_NE(rule.find(part), std::string::npos) << part << "\n" << rule;
    // The outputs themselves have addresses 0 and 3, so address in this table is that of the
    // sensor that owns them.
    EXPECT_EQ(query_int(db, "select count(*) from outputTable where type=513 and address=5"), 2);

    const std::string onoff = "{\"cmd\":\"getSensorOnOff\",\"msgId\":\"g\"," + key() + "}";
    EXPECT_NE(reply_to(onoff).find("\"enable\":\ttrue"), std::string::npos);
    r = command("setSensorOnOff", "s", key() + ",\"value\":false");
    EXPECT_NE(r.find("\"cmd\":\t\"setSensorOnOffRes\""), std::string::npos) << r;
    // No parameters are written in this test, so the five numbers stay 0 and only the enable flag
    // is of interest.
    EXPECT_TRUE(instance_becomes({false, 0, 0, 0, 0, 0})) << "DISABLE INSTANCE reached the sensor";
    EXPECT_NE(reply_to(onoff).find("\"enable\":\tfalse"), std::string::npos);

    // The second condition names just a day. The seed has no row for day 2, so its count must be 0
    // and not a missing entry.
    r = command("viewSensorPercent", "v",
                "\"data\":{\"channel\":0,\"address\":5,\"devType\":\"0201\",\"condition\":[{\"year\":2026,"
                "\"month\":12,\"day\":1},{\"day\":2}]}");
    EXPECT_NE(r.find("\"day\":\t1,\n\t\t\t\"numOfTrigger\":\t17"), std::string::npos) << r;
    EXPECT_NE(r.find("\"day\":\t2,\n\t\t\t\"numOfTrigger\":\t0"), std::string::npos) << r;

    // Taken after the sensor was switched off, so the comparison after the restart covers the
    // disabled state too.
    const std::string before = reply_to(read);
    restart();
    // Loading gives every stored sensor its three event dpids; 1 and 3 come back empty.
    auto empty = [](int dpid) {
        return "{\n\t\t\t\"dpid\":\t" + std::to_string(dpid) +
               ",\n\t\t\t\"luxRange\":\t[0, 0],\n\t\t\t\"runCondition\":\t[],\n\t\t\t\"outputObj\":\t[]\n\t\t}";
    };
    std::string after = reply_to(read);
    // The text to cut includes one separator, and on different sides: dpid 1 stands before the
    // rule's dpid 2 and dpid 3 after it. Cutting both leaves an array with dpid 2 alone, which can
    // be compared with the earlier reply.
    for (const std::string& cut : {empty(1) + ", ", ", " + empty(3)}) {
        const size_t at = after.find(cut);
        // erase would throw on npos, so a missing entry has to end the test here and show the
        // reply.
        ASSERT_NE(at, std::string::npos) << cut << "\n" << after;
        after.erase(at, cut.size());
    }
    EXPECT_EQ(after, before) << "the rule, the link, the mode and the enable state survive";
    EXPECT_NE(reply_to(onoff).find("\"enable\":\tfalse"), std::string::npos);

    r = command("delSensor", "d", key());
    EXPECT_NE(r.find("\"cmd\":\t\"delSensorRes\""), std::string::npos) << r;
    // Reading a deleted sensor still gets a reply, with empty lists in place of the rule and the
    // links.
    const std::string gone = reply_to(read);
    EXPECT_NE(gone.find("\"data\":\t[]"), std::string::npos) << gone;
    EXPECT_NE(gone.find("\"linkSensor\":\t[]"), std::string::npos) << gone;
    for (const char* t : {"sensorTable", "dpidTable", "conditionTable", "outputTable", "linkSensorTable", "sensorMode"})
        EXPECT_EQ(query_int(db, std::string("select count(*) from ") + t + " where address=5"), 0) << t;
}

TEST_F(MxSensorCmd, OccupancyParametersReachTheSensorAndAreReadBack) {
    const std::string get = "{\"cmd\":\"getSensorArgv\",\"msgId\":\"p\"," + key() + "}";
    // Drops everything ahead of the parameters, so the comparison covers them and the end of the
    // reply. If the first parameter is missing, the whole reply is returned and appears in the
    // failure message.
    auto values = [](const std::string& r) {
        const size_t at = r.find("\"occpyTime\"");
        return at == std::string::npos ? r : r.substr(at);
    };
    EXPECT_EQ(values(reply_to(get)),
              "\"occpyTime\":\t3,\n\t\t\"reportTime\":\t3,\n\t\t\"downTime\":\t5,\n\t\t\"coverage\":\t3,\n\t\t"
              "\"sensitivity\":\t10\n\t}\n}")
        << "a sensor without a stored set shows the defaults";
    const std::string r = command(
        "setSensorArgv", "s",
        key() + ",\"data\":{\"occpyTime\":20,\"reportTime\":4,\"downTime\":6,\"coverage\":2,\"sensitivity\":12}");
    // The acknowledgement of setSensorArgv carries the name addSensorObjRes.
    EXPECT_NE(r.find("\"cmd\":\t\"addSensorObjRes\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    EXPECT_TRUE(instance_becomes({true, 20, 4, 6, 2, 12}));
    // The wanted bytes may lie anywhere within a longer frame, so the start and the content are
    // tested apart, on the same line. 14 is 20 in hexadecimal, and 0B is short address 5 in
    // command form, 5 * 2 + 1. The flag stays true once a line matches.
    bool frame = false;
    for (const auto& l : sim->transcript_text())
        frame = frame || (l.find(">> A1 1A C0 01") == 0 && l.find("C1 30 14 0B 00 21 0B 00 21") != std::string::npos);
    EXPECT_TRUE(frame) << "DTR0 20, then SET HOLD TIMER twice to instance 0 of short address 5";
    const std::string stored =
        "\"occpyTime\":\t20,\n\t\t\"reportTime\":\t4,\n\t\t\"downTime\":\t6,\n\t\t\"coverage\":\t2,\n\t\t"
        "\"sensitivity\":\t12\n\t}\n}";
    EXPECT_EQ(values(reply_to(get)), stored);
    restart();
    EXPECT_EQ(values(reply_to(get)), stored);
    // One sensor has one row, and neither reading the parameters nor the restart may add another.
    EXPECT_EQ(query_int(root.path("/sensor.db"), "select count(*) from sensorParamer"), 1);
}

TEST_F(MxSensorCmd, MalformedCommandsChangeNothing) {
    ASSERT_NE(reply_to(kRule).find("\"ack\":\ttrue"), std::string::npos);
    // Only one parameter is given, and the simulated instance must then show 20 for it and 0 for
    // the others.
    ASSERT_NE(command("setSensorArgv", "s", key() + ",\"data\":{\"occpyTime\":20}").find("\"ack\":\ttrue"),
              std::string::npos);
    // Waiting here matters for the snapshot below: a write still on its way would later look like
    // a change made by a malformed command.
    ASSERT_TRUE(instance_becomes({true, 20, 0, 0, 0, 0}));
    // Several cases expect ack true although nothing may change, so the reply is only half of the
    // test; the comparisons at the end of the loop are the other half.
    struct Case {
        const char* what;
        std::string request;
        std::string reply;  // part of the reply; "" = no reply at all
    } cases[] = {
        {"no devType", R"({"cmd":"addSensorObj","msgId":"x","channel":0,"address":7,"data":{"dpid":2}})",
         "\"ack\":\tfalse"},
        {"devType not hexadecimal", R"({"cmd":"addSensorObj","msgId":"x","devType":"zz01","address":7})",
         "\"ack\":\tfalse"},
        {"no address", R"({"cmd":"addSensorObj","msgId":"x","devType":"0201","channel":0})", "\"ack\":\tfalse"},
        {"address as text", R"({"cmd":"setSensorOnOff","msgId":"x","devType":"0201","address":"5","value":false})",
         "\"ack\":\tfalse"},
        {"time window too short",
         "{\"cmd\":\"addSensorObj\",\"msgId\":\"x\"," + key() +
             R"(,"data":{"dpid":2,"luxRange":[10,200],"runCondition":[{"devType":"0701","dpid":2,"value":["8:30"]}]}})",
         "\"ack\":\ttrue"},
        {"time of day with other separators",
         "{\"cmd\":\"addSensorObj\",\"msgId\":\"x\"," + key() +
             R"(,"data":{"dpid":2,"luxRange":[10,200],"runCondition":[{"devType":"0701","dpid":1,"value":["08-30-15"]}]}})",
         "\"ack\":\ttrue"},
        {"delete without devType", R"({"cmd":"delSensor","msgId":"x","channel":0,"address":5})", "\"ack\":\tfalse"},
        {"outputs to delete not a list", "{\"cmd\":\"delSensorObj\",\"msgId\":\"x\"," + key() + ",\"dpid\":2,\"outputObj\":{}}",
         "\"ack\":\ttrue"},
        {"parameter above a byte", "{\"cmd\":\"setSensorArgv\",\"msgId\":\"x\"," + key() + ",\"data\":{\"occpyTime\":300}}",
         "\"ack\":\tfalse"},
        {"parameters without data", "{\"cmd\":\"setSensorArgv\",\"msgId\":\"x\"," + key() + "}", "\"ack\":\ttrue"},
        {"read without channel", R"({"cmd":"readSensor","msgId":"x","devType":"0201","address":5})", ""},
        {"read with a short devType", R"({"cmd":"getSensorArgv","msgId":"x","devType":"02","channel":0,"address":5})",
         ""},
        {"counts without data", "{\"cmd\":\"viewSensorPercent\",\"msgId\":\"x\"," + key() + "}", ""},
    };
    const std::string db = root.path("/sensor.db");
    // The three baselines: the rule as a client sees it, every sensor table as text, and the
    // simulated instance. A case may change none of them, so the cases do not depend on each
    // other's order.
    const std::string rule = reply_to("{\"cmd\":\"readSensor\",\"msgId\":\"r\"," + key() + "}");
    const std::string rows = dump(db);
    const auto device = instance();
    for (const Case& c : cases) {
        if (c.reply.empty()) {
            // Nothing comes for it: the next reply is the read that follows.
            EXPECT_TRUE(client.publish(c.request)) << c.what;
        } else {
            const std::string r = reply_to(c.request);
            EXPECT_NE(r.find(c.reply), std::string::npos) << c.what << "\n" << r;
        }
        // Must be the same request as for the baseline, msgId included, because whole replies are
        // compared. After a case without a reply it also proves the silence: an unexpected answer
        // would be taken for this one and differ.
        EXPECT_EQ(reply_to("{\"cmd\":\"readSensor\",\"msgId\":\"r\"," + key() + "}"), rule) << c.what;
        // Catches rows the read does not show, such as one for address 7, which two of the cases
        // name.
        EXPECT_EQ(dump(db), rows) << c.what;
        EXPECT_TRUE(instance() == device) << c.what;
    }
}

}  // namespace
