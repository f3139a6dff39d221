// Sensor commands of the single-bus program through the real command chain, model and database:
// the sensor key with its instance digits, the time texts of run conditions and the default
// condition, the output property table, the mode texts, the on/off value table, the parameter
// frames and the refusal during a bus search.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "broker_support.h"
#include "device/device_search.h"
#include "device_support.h"
#include "mqttServer/mqtt_server.h"
#include "platform/model_change.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

namespace {

using devtest::sent;
using mxtest::Client;

// Commands are built as JSON text, run through MqttMessageHandle and followed to three places: the
// reply, the sensor list in memory and the sensor database. view() copies records out of the
// shared list under its mutex, and parameter tests also look at the frames sent to the bus. The
// search flags, the list and the database handle belong to the whole process, so the fixture sets
// them up and clears them around each test. The last two tests hold a model_change open on a
// second thread while a command runs, then check what remains after that change has ended.
std::string cmd(const std::string& name, const std::string& type, int address, const std::string& rest = "") {
    return "{\"cmd\":\"" + name + "\",\"msgId\":\"m\",\"gwSn\":\"SN0031\",\"devType\":\"" + type +
           "\",\"channel\":0,\"address\":" + std::to_string(address) + (rest.empty() ? "" : "," + rest) + "}";
}

class SensorCmd : public devtest::Fixture {
protected:
    void SetUp() override {
        devtest::Fixture::SetUp();
        ASSERT_EQ(mxtest::serve_as("SN0031"), 0);
        mqttSearchBusFlag.store(0);
        bus_cmd_t.flag.store(0);
        sensor_db_init();
        sensor_gloable_init();
        // Cleared last, so that frames sent during the set-up are not counted by a test that
        // compares the whole list.
        devtest::clear_sent();
        client = std::make_unique<Client>();
    }
    void TearDown() override {
        client.reset();
        mqttSearchBusFlag.store(0);
        bus_cmd_t.flag.store(0);
        sensor_init();
        sensor_db_close_for_test();
        devtest::Fixture::TearDown();
    }
    // One publish is read for each command, so a reply left unread would be taken as the answer to
    // the next command.
    std::string ask(const std::string& json) {
        MqttMessageHandle(client->client, json.c_str());
        return client->next_publish(2000);
    }
    // The sensor record of the key, with its first dpid node's first condition and output copied.
    struct View {
        bool found = false;
        sensor_t s{};
        std::vector<runCondition_t> conds;
        std::vector<outObj_t> outs;
    };
    // Records match on type and address alone; channel and serial are not compared. Conditions and
    // outputs are gathered in list order from the nodes of the given dpid, and tests that need
    // only the sensor pass 0. The copies stay valid after the lock is released, but the pointers
    // inside them still lead into the live list and must not be followed.
    View view(uint16_t type, uint16_t addr, uint8_t dpid) {
        View v;
        std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
        for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
            if (s->devType != type || s->address != addr) continue;
            v.found = true;
            v.s = *s;
            for (sensorDpid_t* d = s->sensorDpid; d; d = d->next) {
                if (d->dpid != dpid) continue;
                for (runCondition_t* c = d->runCondition; c; c = c->next) v.conds.push_back(*c);
                for (sensorGwobj_t* g = d->sensorGwobj; g; g = g->next)
                    for (outObj_t* o = g->outObj; o; o = o->next) v.outs.push_back(*o);
            }
        }
        return v;
    }
    std::unique_ptr<Client> client;
};

TEST_F(SensorCmd, TheKeyTakesAnInstanceFromTheTypeDigits) {
    // The last two type digits are read as hex and become the high byte of the address: "03" with
    // address 5 gives 0x0305, which is 773. 0x20 is still accepted and gives 0x2005, while 0x21
    // and 0x40 leave the address at 5.
    struct Case {
        const char* type;
        int address;
    } cases[] = {{"020103", 773}, {"020140", 5}, {"0201", 5}, {"020120", 0x2005}, {"020121", 5}};
    for (const Case& k : cases) {
        // The reply names the sensor by its four-digit type and the combined address, which is
        // also the key it is stored under.
        const std::string r = ask(cmd("addSensorObj", k.type, 5));
        EXPECT_NE(r.find("\"devType\":\t\"0201\",\n\t\"address\":\t" + std::to_string(k.address)), std::string::npos)
            << k.type << "\n" << r;
        EXPECT_TRUE(view(0x0201, static_cast<uint16_t>(k.address), 0).found) << k.type;
    }
    EXPECT_EQ(mqtt_cmd_status_pending() & mqttSensorHandle, 0) << "the rule flag is clear after the reply";
}

TEST_F(SensorCmd, RunConditionsAreReadFromTheirTexts) {
    struct Case {
        const char* what;
        uint8_t dpid;
        // An absent list and an empty one differ: on dpid 1 "[]" stores the default condition,
        // while leaving the member out stores none.
        std::string conditions;  // "" = no "runCondition" member
        // A time of day is stored in seconds: 08:30:15 is 30615. A window is packed one byte per
        // hour and minute, so 08:00-18:48 is 08 00 12 30 in hex. 22:05-06:10 runs past midnight
        // and is stored in the order given. Light bounds are held to 32 bits without sign: -7
        // becomes 0 and 1e20 becomes 4294967295.
        std::vector<std::vector<uint32_t>> values;  // per stored condition
    } cases[] = {
        {"time of day", 2, R"([{"devType":"0701","dpid":1,"value":["08:30:15"]}])", {{8 * 3600 + 30 * 60 + 15}}},
        {"time window", 2, R"([{"devType":"0701","dpid":2,"value":["08:00-18:48","22:05-06:10"]}])",
         {{0x08001230, 0x1605060A}}},
        {"light bounds", 2, R"([{"devType":"0202","dpid":3,"address":9,"value":[100,500]}])", {{100, 500}}},
        {"light bounds out of range saturate", 2,
         R"([{"devType":"0202","dpid":3,"address":9,"value":[-7,1e20]}])", {{0, 4294967295u}}},
        {"empty list on the vacant event: the default condition", 1, "[]", {{1}}},
        {"empty list on the still-vacant event", 3, "[]", {{1}}},
        {"empty list on the occupied event: none", 2, "[]", {}},
        {"no list: none", 1, "", {}},
        {"a time text cut short is not stored", 2, R"([{"devType":"0701","dpid":2,"value":["08:00-18"]}])", {}},
        {"a time text of other separators is not stored", 2, R"([{"devType":"0701","dpid":1,"value":["08.30.15"]}])",
         {}},
    };
    // Each case gets an address of its own, so conditions stored by an earlier case cannot be
    // counted in a later one.
    uint16_t addr = 1;
    for (const Case& k : cases) {
        std::string data = "\"data\":{\"dpid\":" + std::to_string(k.dpid);
        if (!k.conditions.empty()) data += ",\"runCondition\":" + k.conditions;
        ask(cmd("addSensorObj", "0201", addr, data + "}"));
        View v = view(0x0201, addr, k.dpid);
        // The sizes are asserted first because the loops below index both lists. A text that
        // cannot be read leaves no condition behind, so its expected list is empty.
        ASSERT_EQ(v.conds.size(), k.values.size()) << k.what;
        for (size_t i = 0; i < v.conds.size(); ++i) {
            ASSERT_EQ(v.conds[i].valueNum, k.values[i].size()) << k.what;
            for (size_t j = 0; j < k.values[i].size(); ++j) EXPECT_EQ(v.conds[i].value[j], k.values[i][j]) << k.what;
        }
        // These checks are chosen by the word "default" in the case's name; a case renamed without
        // it would skip them.
        if (std::string(k.what).find("default") != std::string::npos) {
            EXPECT_EQ(v.conds[0].devType, SENSOR_COND_TIME);
            EXPECT_EQ(v.conds[0].dpid, 1);
            EXPECT_EQ(v.conds[0].address, 1);
        }
        ++addr;
    }
}

TEST_F(SensorCmd, LuxRangesOutOfRangeSaturate) {
    // The stored bounds are 16 bits wide: -1e12 is raised to 0 and 1e9 is lowered to 65535, so
    // neither wraps round.
    ask(cmd("addSensorObj", "0202", 4, R"("data":{"dpid":4,"luxRange":[-1e12,1e9]})"));
    // Taken after the command has answered and held to the end of the test, because found points
    // into the live list and is not a copy.
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    const sensorDpid_t* found = nullptr;
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next)
        if (s->devType == 0x0202 && s->address == 4)
            for (sensorDpid_t* d = s->sensorDpid; d; d = d->next)
                if (d->dpid == 4) found = d;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->luxValue[0], 0);
    EXPECT_EQ(found->luxValue[1], 65535);
}

TEST_F(SensorCmd, OutputPropertiesSetTheirFieldAndBit) {
    struct Case {
        const char* what;
        std::string output;
        bool stored;
        // The bits do not follow the order of the dpids: 21 sets 0x20 and 22 sets 0x2. A bit tells
        // that the property was named, so a level of 0 with its bit set differs from a level that
        // was never given.
        uint32_t mask;
        uint8_t white;
        uint16_t brightness;
        const char* colour;
    } cases[] = {
        {"white alone", R"({"devType":"0101","address":7,"property":[{"dpid":21,"value":40}]})", true, 0x20, 40, 0, ""},
        {"level without a value still sets its bit", R"({"devType":"0101","address":7,"property":[{"dpid":22}]})",
         true, 0x2, 0, 0, ""},
        {"switch, level and colour cut to twelve",
         R"({"devType":"0401","address":3,"property":[{"dpid":20,"value":true},{"dpid":22,"value":800},
             {"dpid":24,"value":"0123456789ABCDEF"},{"dpid":25}]})",
         true, 0x2003, 0, 800, "0123456789AB"},
        {"a scene is stored as it is", R"({"devType":"0501","address":4})", true, 0, 0, 0, ""},
        {"a panel type is skipped", R"({"devType":"0300","address":4,"property":[{"dpid":21,"value":40}]})", false,
         0, 0, 0, ""},
    };
    uint16_t addr = 20;
    for (const Case& k : cases) {
        ask(cmd("addSensorObj", "0201", addr, "\"data\":{\"dpid\":2,\"outputObj\":[" + k.output + "]}"));
        View v = view(0x0201, addr, 2);
        // Asserted before outs[0] is read; a skipped output leaves the list empty.
        ASSERT_EQ(v.outs.size(), k.stored ? 1u : 0u) << k.what;
        if (k.stored) {
            EXPECT_EQ(v.outs[0].proDpid, k.mask) << k.what;
            EXPECT_EQ(v.outs[0].white, k.white) << k.what;
            EXPECT_EQ(v.outs[0].brightness, k.brightness) << k.what;
            EXPECT_STREQ(reinterpret_cast<const char*>(v.outs[0].colour), k.colour) << k.what;
        }
        ++addr;
    }
    // An output on another gateway makes the sensor's events travel to it.
    ask(cmd("addSensorObj", "0201", 40,
            "\"data\":{\"dpid\":2,\"outputObj\":[{\"devType\":\"0101\",\"address\":1,\"gwSnObj\":\"OTHER\"}]}"));
    EXPECT_EQ(view(0x0201, 40, 2).s.sendMulicastFlag, 1);
}

TEST_F(SensorCmd, ModeTextsAndOnOffValues) {
    // Manual without a time gets 30, and a type that is not known becomes the ordinary mode with
    // time 0. The three modes go to the same sensor, so each must replace the type and both time
    // fields of the one before.
    struct Mode {
        std::string mode;
        char type;
        int time;
    } modes[] = {{R"({"type":"manual"})", SENSOR_MODE_MANUAL, 30},
                 {R"({"type":"auto","timeValue":600})", SENSOR_MODE_AUTO, 600},
                 {R"({"type":"party"})", SENSOR_MODE_ORDINARY, 0}};
    for (const Mode& m : modes) {
        ask(cmd("addSensorObj", "0201", 5, "\"mode\":" + m.mode));
        const sensor_t s = view(0x0201, 5, 0).s;
        EXPECT_EQ(s.sensor_mode.type, m.type) << m.mode;
        EXPECT_EQ(s.sensor_mode.timeValue, m.time) << m.mode;
        EXPECT_EQ(s.sensor_mode.timeValueOld, m.time) << m.mode;
    }
    // Only a JSON false switches the sensor off; the number 0 and an absent value both switch it
    // on. The "false" entries in between bring the status back to 0, so that each following 1 is a
    // real change.
    struct OnOff {
        const char* value;  // "" = absent
        uint8_t status;
    } values[] = {{"false", 0}, {"true", 1}, {"false", 0}, {"0", 1}, {"false", 0}, {"", 1}};
    for (const OnOff& v : values) {
        const std::string r =
            ask(cmd("setSensorOnOff", "0201", 5, *v.value ? std::string("\"value\":") + v.value : std::string()));
        EXPECT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
        EXPECT_EQ(view(0x0201, 5, 0).s.status, v.status) << v.value;
        // The lookup used by other code must agree with the record in the list.
        EXPECT_EQ(get_sensor_status(0x0201, 0, 5, "SN0031"), v.status) << v.value;
    }
}

TEST_F(SensorCmd, ParametersGoToTheDeviceAsBytesAndNotDuringASearch) {
    auto frames = [] {
        std::vector<std::string> out;
        // Six bytes in front and four at the end are cut off, leaving the part compared below. A
        // frame must have at least ten bytes for this range to be valid.
        for (const auto& s : sent()) out.push_back(devtest::hex(devtest::Bytes(s.frame.begin() + 6, s.frame.end() - 4)));
        return out;
    };
    std::string r = ask(cmd("setSensorArgv", "0201", 5, R"("data":{"reportTime":4,"sensitivity":300,"coverage":2})"));
    // The reply to setSensorArgv carries the name of the addSensorObj answer.
    EXPECT_NE(r.find("\"cmd\":\t\"addSensorObjRes\""), std::string::npos) << r;
    // No hold time given: none is sent; 300 does not fit the device's byte and is not sent either.
    EXPECT_EQ(frames(), (std::vector<std::string>{"00 03 C1 30 04 0B 00 22 0B 00 22", "00 03 C1 30 02 0B 00 25 0B 00 25"}));
    sensor_argv_t a{};
    ASSERT_TRUE(find_sensor_argv(0x0201, 0, 5, &a));
    // -1 marks a parameter without a usable value, whether it was not given, as here, or did not
    // fit, as the sensitivity of 300.
    EXPECT_EQ(a.occpyTime, -1);
    EXPECT_EQ(a.reportTime, 4);
    EXPECT_EQ(a.sensitivity, -1);
    EXPECT_EQ(a.coverage, 2);
    devtest::clear_sent();
    // The type decides which parameters are sent and under which code: the report time goes out
    // with 30 here instead of 22, and the coverage given for this type makes no frame.
    ask(cmd("setSensorArgv", "0202", 6, R"("data":{"reportTime":7,"downTime":8,"coverage":2})"));
    EXPECT_EQ(frames(), (std::vector<std::string>{"00 03 C1 30 07 0D 00 30 0D 00 30", "00 03 C1 30 08 0D 00 32 0D 00 32"}));
    devtest::clear_sent();
    mqttSearchBusFlag.store(SEARCH_BUS);
    bus_cmd_t.flag.store(DEVICE_BUS);
    r = ask(cmd("setSensorArgv", "0201", 5, R"("data":{"reportTime":9})"));
    EXPECT_NE(r.find("\"cmd\":\t\"searchDevRes\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"searchStatus\":\t2"), std::string::npos) << r;
    // The refusal comes before any effect: no frame is sent, and the stored report time is still
    // the 4 from the first command.
    EXPECT_TRUE(sent().empty());
    ASSERT_TRUE(find_sensor_argv(0x0201, 0, 5, &a));
    EXPECT_EQ(a.reportTime, 4);
}

// Commands come from the broker, the cloud client and the TCP server on threads of their own: a
// sensor's parameters stored while another thread's sensor change is open must not join that
// change, where they would be answered as stored and leave the disk with it.
TEST_F(SensorCmd, ParametersStoredBesideAnotherThreadsOpenChangeStayStored) {
    // Two signals fix the order: the other thread's change is open before the command starts, and
    // it stays open until the command has ended or the wait runs out.
    std::promise<void> opened, ours_ended;
    std::shared_future<void> ours = ours_ended.get_future().share();
    std::thread other([&] {
        model_change<sensor_model_backup> change(sensorSql);
        EXPECT_TRUE(change.open());
        opened.set_value();
        // The limit keeps the threads from waiting for each other for ever: a command that waits
        // for the change to end can go on once this wait gives up.
        ours.wait_for(std::chrono::seconds(2));  // till the command below ended, or a while if it waits
    });  // not stored
    // Without this wait the command could finish before the change was open, and the test would
    // pass without any overlap.
    opened.get_future().wait();
    const std::string r = ask(cmd("setSensorArgv", "0201", 5, R"("data":{"reportTime":4})"));
    ours_ended.set_value();
    // Joined before the table is read, because the other change must have ended: a row that had
    // joined it would be gone by then.
    other.join();
    EXPECT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    sqlite3_stmt* st = nullptr;
    // Read from the table and not with find_sensor_argv, since the question is whether the value
    // stayed in the database.
    ASSERT_EQ(sqlite3_prepare_v2(sensorSql, "select reportTime from sensorParamer where address=5", -1, &st, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 4);
    sqlite3_finalize(st);
}

}  // namespace

// A device deleted while another thread's sensor change is open: its sensor rows must not go in
// that change, where they would be answered as deleted and come back when it ends unstored.
TEST_F(SensorCmd, ADeviceDeletedBesideAnotherThreadsOpenChangeLeavesNoSensorRows) {
    ask(cmd("addSensorObj", "0201", 5, R"("data":{"dpid":2,"outputObj":[]})"));
    auto count = [] {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(sensorSql, "select count(*) from sensorTable where address=5", -1, &st, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
        const int n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    // The row must be there first, or a count of 0 at the end would not show a deletion.
    ASSERT_EQ(count(), 1);
    std::promise<void> opened, ours_ended;
    std::shared_future<void> ours = ours_ended.get_future().share();
    std::thread other([&] {
        model_change<sensor_model_backup> change(sensorSql);
        EXPECT_TRUE(change.open());
        opened.set_value();
        ours.wait_for(std::chrono::seconds(2));  // till the command below ended, or a while if it waits
    });  // not stored
    opened.get_future().wait();
    // A device command must take the sensor rows along too, although the request names only the
    // device.
    const std::string r =
        ask(R"({"cmd":"delDev","msgId":"d1","gwSn":"SN0031","data":[{"devType":"0201","address":5,"channel":0}]})");
    ours_ended.set_value();
    // The count has to wait for the other change to end, as a deletion made inside it would be
    // undone here and the row would be back.
    other.join();
    EXPECT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    EXPECT_EQ(count(), 0);
    // The list in memory has to agree with the table, also after the other thread's change was
    // dropped.
    EXPECT_FALSE(view(0x0201, 5, 2).found);
}
