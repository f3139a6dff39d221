// The four-channel gateway on BACnet/IP against a real BACnet client (@bacnet-js/client under
// node), which runs in a namespace of its own on the far end of the gateway's veth: the client
// ignores I-Am from loopback, and the gateway's broadcasts reach it as they would on a LAN.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "harness/bacnet_fixture.h"

namespace {

using namespace std::chrono_literals;
using bacnet_e2e::BacnetE2E;
using bacnet_e2e::kMain;
using bacnet_e2e::run;
using bacnet_e2e::udp_bound;

TEST_F(BacnetE2E, ClientDiscoversReadsAndIsRefusedWhereItShouldBe) {
    // The main device (instance base 1) and one virtual device per stored DALI device: three on
    // network 1 (channel 0), three on network 2, each with its SNET and its instance as SADR.
    auto found = who_is(1, 7);
    ASSERT_EQ(found.size(), 7u) << last_output << gw.output();
    std::map<int, int> per_net;
    for (auto& [inst, d] : found) {
        cJSON* net = cJSON_GetObjectItem(d, "net");
        if (inst == 1) {
            EXPECT_FALSE(cJSON_IsNumber(net) && net->valueint != 0) << last_output;
            continue;
        }
        ASSERT_TRUE(cJSON_IsNumber(net)) << last_output;
        ++per_net[net->valueint];
        cJSON* adr = cJSON_GetObjectItem(d, "adr");
        ASSERT_EQ(cJSON_GetArraySize(adr), 3) << last_output;
        EXPECT_EQ(cJSON_GetArrayItem(adr, 2)->valueint, static_cast<int>(inst & 0xFF));
    }
    EXPECT_EQ(per_net[1], 3);
    EXPECT_EQ(per_net[2], 3);

    // Object_List and Object_Name of the main device.
    cJSON* list = client_request("read", "{" + kMain + R"(,"type":8,"instance":1,"property":76})");
    ASSERT_TRUE(list) << last_output;
    keep.push_back(list);
    std::set<std::pair<int, int>> objects;
    cJSON* v;
    cJSON_ArrayForEach(v, cJSON_GetObjectItem(list, "values"))
        objects.insert({cJSON_GetObjectItem(v, "type")->valueint, cJSON_GetObjectItem(v, "instance")->valueint});
    // The device, its port, a port per virtual network, and the 23 group and scene objects.
    EXPECT_EQ(objects.size(), 4u + 23u) << last_output;
    for (auto want : std::set<std::pair<int, int>>{{8, 1}, {56, 1}, {56, 20000}, {56, 20001}, {2, 900022}})
        EXPECT_TRUE(objects.count(want)) << want.second << last_output;
    const std::string name = read_text(kMain, 8, 1, 77);
    EXPECT_NE(name.find(":" + lighting::kSn + "__192.0.2.10"), std::string::npos) << name;
    // A virtual device through the router: network 1, its MAC.
    const uint32_t first = found.begin()->first == 1 ? std::next(found.begin())->first : found.begin()->first;
    const std::string routed = kMain + R"(,"net":1,"adr":[0,0,)" + std::to_string(first) + "]";
    EXPECT_EQ(read_text(routed, 8, first, 77).rfind("dimmer_CH0_A0", 0), 0u) << last_output;

    // ReadPropertyMultiple of the name and model.
    cJSON* rpm = client_request(
        "rpm", "{" + kMain + R"(,"specs":[{"objectId":{"type":8,"instance":1},"properties":[{"id":77},{"id":70}]}]})");
    ASSERT_TRUE(rpm) << last_output;
    keep.push_back(rpm);
    const std::string rpm_text = last_output;
    EXPECT_NE(rpm_text.find(lighting::kSn), std::string::npos) << rpm_text;
    EXPECT_NE(rpm_text.find("\"gateway\""), std::string::npos) << rpm_text;

    // A write to a read-only property (property, write-access-denied), a reinitialisation with a
    // wrong password (security, password-failure).
    cJSON* w = client_request("write", "{" + kMain + R"(,"type":8,"instance":1,"property":121,"valueType":7,"value":"x"})");
    ASSERT_TRUE(w) << last_output;
    keep.push_back(w);
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(w, "ok")));
    EXPECT_NE(last_output.find("Class:2 - Code:40"), std::string::npos) << last_output;
    cJSON* ri = client_request("reinit", "{" + kMain + R"(,"state":1,"password":"guess"})");
    ASSERT_TRUE(ri) << last_output;
    keep.push_back(ri);
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(ri, "ok")));
    EXPECT_NE(last_output.find("Class:4 - Code:26"), std::string::npos) << last_output;

    // A storm of Who-Is and bad datagrams: the gateway still answers, and keeps running.
    cJSON* storm = client_request("flood", "{" + kMain + R"(,"count":2000,"type":8,"instance":1,"property":77})");
    ASSERT_TRUE(storm) << last_output;
    keep.push_back(storm);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(storm, "ok"))) << last_output;
    EXPECT_NE(last_output.find(lighting::kSn), std::string::npos) << last_output;
    EXPECT_TRUE(gw.running());
}

TEST_F(BacnetE2E, LampObjectsReadAndWriteThroughToTheBus) {
    uint32_t lamp = 0;
    const std::string at = discover(1, "dimmer_CH0_A00", lamp);
    ASSERT_NE(lamp, 0u) << last_output;
    EXPECT_EQ(read_text(at, 5, 0, 77), "OnOff");
    EXPECT_EQ(read_text(at, 2, 1, 77), "CurrentLevel");
    EXPECT_EQ(read_text(at, 3, 55, 77), "CommunicationFailure");
    auto number = [&](int type, uint32_t instance) { return read_number(at, type, instance); };
    auto write = [&](int type, uint32_t instance, int value_type, const std::string& value) {
        return write_value(at, type, instance, value_type, value);
    };
    EXPECT_EQ(number(2, 1), 0.0) << last_output;

    // CurrentLevel 500: the lamp goes to 50 % (arc 229 on the dimming curve).
    ASSERT_TRUE(write(2, 1, 4, "500")) << last_output;
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == 229; }, 10s)) << int(level(0, 0)) << transcript();
    EXPECT_EQ(number(2, 1), 500.0) << last_output;
    EXPECT_EQ(number(5, 0), 1.0) << last_output;
    // The level reports changes of value: its COV_Increment is answered (with the level).
    EXPECT_EQ(read_number(at, 2, 1, 22), 500.0) << last_output;

    // Refusals: above the maximum and past the two states (value-out-of-range); a failure input
    // (write-access-denied). The lamp stays where it is.
    EXPECT_FALSE(write(2, 1, 4, "1000.5"));
    EXPECT_NE(last_output.find("Code:37"), std::string::npos) << last_output;
    EXPECT_FALSE(write(5, 0, 9, "2"));
    EXPECT_NE(last_output.find("Code:37"), std::string::npos) << last_output;
    EXPECT_FALSE(write(3, 55, 9, "1"));
    EXPECT_NE(last_output.find("Code:40"), std::string::npos) << last_output;
    for (const char* odd : {R"("NaN")", R"("Infinity")", R"("-Infinity")"}) {
        EXPECT_FALSE(write(2, 1, 4, odd)) << odd;
        EXPECT_NE(last_output.find("Code:37"), std::string::npos) << odd << last_output;
    }
    EXPECT_EQ(number(2, 1), 500.0) << last_output;
    EXPECT_EQ(level(0, 0), 229);

    // OnOff 0 switches it off; OnOff 1 brings back the last level.
    ASSERT_TRUE(write(5, 0, 9, "0")) << last_output;
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == 0; }, 10s)) << transcript();
    EXPECT_EQ(number(2, 1), 0.0) << last_output;
    EXPECT_EQ(number(5, 0), 0.0) << last_output;
    ASSERT_TRUE(write(5, 0, 9, "1")) << last_output;
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == 229; }, 10s)) << int(level(0, 0)) << transcript();
    EXPECT_EQ(number(2, 1), 500.0) << last_output;
    // The other lamps were not touched.
    EXPECT_EQ(level(0, 2), 0);
}

TEST_F(BacnetE2E, LampObjectsReadTogetherIdentifyAndTakeANewName) {
    uint32_t lamp = 0;
    const std::string at = discover(2, "dimmer_CH1_A02", lamp);
    ASSERT_NE(lamp, 0u) << last_output;
    // ReadPropertyMultiple of the lamp's objects.
    cJSON* rpm = client_request("rpm", "{" + at + R"(,"specs":[)"
                                R"({"objectId":{"type":5,"instance":0},"properties":[{"id":85},{"id":77}]},)"
                                R"({"objectId":{"type":2,"instance":1},"properties":[{"id":85},{"id":65},{"id":69}]},)"
                                R"({"objectId":{"type":3,"instance":55},"properties":[{"id":85},{"id":103}]},)"
                                R"({"objectId":{"type":5,"instance":38},"properties":[{"id":85},{"id":77}]}]})");
    ASSERT_TRUE(rpm) << last_output;
    keep.push_back(rpm);
    std::map<std::pair<int, int>, std::string> got;  // (object instance, property) -> first value as text
    cJSON* obj;
    cJSON_ArrayForEach(obj, cJSON_GetObjectItem(rpm, "values")) {
        const int inst = cJSON_GetObjectItem(cJSON_GetObjectItem(obj, "objectId"), "instance")->valueint;
        cJSON* prop;
        cJSON_ArrayForEach(prop, cJSON_GetObjectItem(obj, "values")) {
            cJSON* v = cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(prop, "value"), 0), "value");
            char* text = cJSON_PrintUnformatted(v);
            cJSON* id = cJSON_GetObjectItem(prop, "id");
            got[{inst, id ? id->valueint : -1}] = text ? text : "";
            cJSON_free(text);
        }
    }
    const std::map<std::pair<int, int>, std::string> want = {
        {{0, 85}, "0"},  {{0, 77}, "\"OnOff\""}, {{1, 85}, "0"},  {{1, 65}, "1000"}, {{1, 69}, "0"},
        {{55, 85}, "0"}, {{55, 103}, "0"},     {{38, 85}, "0"}, {{38, 77}, "\"DeviceIdentify\""}};
    EXPECT_EQ(got, want) << last_output;

    // DeviceIdentify 1: the lamp is told to identify itself, the object reads 1, and about 2 s
    // later it is back at 0.
    sim->clear_transcript();
    ASSERT_TRUE(write_property(at, 5, 38, 85, 9, "1")) << last_output;
    EXPECT_EQ(read_number(at, 5, 38), 1.0) << last_output;
    EXPECT_TRUE(e2e::wait_until([&] { return sent().size() > 0; }, 10s)) << transcript();
    EXPECT_TRUE(e2e::wait_until([&] { return read_number(at, 5, 38) == 0.0; }, 15s)) << last_output;
    EXPECT_FALSE(write_property(at, 5, 38, 85, 9, "2"));
    EXPECT_NE(last_output.find("Code:37"), std::string::npos) << last_output;

    // A new name keeps the address ending; it is there again after a restart.
    EXPECT_FALSE(write_property(at, 8, lamp, 77, 7, R"("Hall")"));
    EXPECT_TRUE(write_property(at, 8, lamp, 77, 7, R"("Hall_A02")")) << last_output;
    EXPECT_EQ(read_text(at, 8, lamp, 77), "Hall_A02");
    restart_gateway();
    ASSERT_TRUE(e2e::wait_until([] { return udp_bound(47808); }, 20s));
    EXPECT_EQ(instance_named(who_is(1, 7), 2, "Hall_A02"), lamp) << last_output;
}

TEST_F(BacnetE2E, SubscriberIsNotifiedWhenMqttChangesTheLamp) {
    uint32_t lamp = 0;
    const std::string at = discover(1, "dimmer_CH0_A00", lamp);
    ASSERT_NE(lamp, 0u) << last_output;
    const uint32_t other = instance_named(discovered, 1, "dimmer_CH0_A02");
    ASSERT_NE(other, 0u) << last_output;
    // A client subscribes to CurrentLevel in the background and waits for the value until.
    auto subscribe = [&](const std::string& file, const std::string& where, int until) {
        run("nsenter -t " + std::to_string(ns_pid) + " -n node " + e2e::source_dir() +
            "/tests/bacnet-client/probe.js subscribe '{" + where + R"(,"type":2,"instance":1,"until":)" +
            std::to_string(until) + R"(,"wait":30000}' > )" + root.path(file) + " 2>&1 &");
        return e2e::wait_until([&] { return root.read_file(file).find("subscribed") != std::string::npos; }, 20s);
    };
    auto outcome = [&](const std::string& file) {
        e2e::wait_until([&] { return root.read_file(file).find("\"ok\"") != std::string::npos; }, 40s);
        return root.read_file(file);
    };
    auto write_dev = [&](int address, int level) {
        return client.publish(R"({"cmd":"writeDev","gwSn":")" + lighting::kSn + R"(","msgId":"w","data":[)"
                              R"({"devType":"0101","channel":0,"address":)" + std::to_string(address) +
                              R"(,"property":[{"dpid":22,"value":)" + std::to_string(level) + "}]}]}");
    };
    ASSERT_TRUE(subscribe("/cov.json", at, 500)) << root.read_file("/cov.json");
    ASSERT_TRUE(write_dev(0, 500));
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == 229; }, 10s)) << transcript();
    std::string cov = outcome("/cov.json");
    EXPECT_NE(cov.find("\"ok\":true"), std::string::npos) << cov << gw.output();

    // Under a burst of changes of two lamps, the subscriber still gets each lamp's last level.
    // (One client: a second one on the same port would take the other's datagrams.)
    auto sub = [&](uint32_t inst, int until) {
        return R"({"net":1,"adr":[0,0,)" + std::to_string(inst) + R"(],"type":2,"instance":1,"until":)" +
               std::to_string(until) + "}";
    };
    ASSERT_TRUE(subscribe("/cov1.json", R"("address":"192.0.2.10","subs":[)" + sub(lamp, 300) + "," + sub(other, 700) + "]",
                          0));
    for (int k = 0; k < 20; ++k) {
        ASSERT_TRUE(write_dev(0, 400 + 10 * k));
        ASSERT_TRUE(write_dev(2, 100 + 10 * k));
    }
    ASSERT_TRUE(write_dev(0, 300));
    ASSERT_TRUE(write_dev(2, 700));
    cov = outcome("/cov1.json");
    EXPECT_NE(cov.find("\"ok\":true"), std::string::npos) << cov;
}

TEST_F(BacnetE2E, WritesOfOneClientReachAnotherClientsSubscription) {
    uint32_t lamp = 0;
    const std::string at = discover(1, "dimmer_CH0_A00", lamp);
    ASSERT_NE(lamp, 0u) << last_output;
    // The writer is a second client on a port of its own; the subscriber keeps 47808.
    auto write = [&](int type, uint32_t instance, int tag, const std::string& value) {
        cJSON* r = client_request("write", "{" + at + R"(,"localPort":47809,"type":)" + std::to_string(type) +
                                               ",\"instance\":" + std::to_string(instance) +
                                               R"(,"property":85,"valueType":)" + std::to_string(tag) +
                                               ",\"value\":" + value + "}");
        if (r) keep.push_back(r);
        return r && cJSON_IsTrue(cJSON_GetObjectItem(r, "ok"));
    };
    auto subscribe = [&](const std::string& file, const std::string& subs) {
        run("nsenter -t " + std::to_string(ns_pid) + " -n node " + e2e::source_dir() +
            R"(/tests/bacnet-client/probe.js subscribe '{"address":"192.0.2.10","wait":30000,"subs":[)" + subs +
            "]}' > " + root.path(file) + " 2>&1 &");
        return e2e::wait_until([&] { return root.read_file(file).find("subscribed") != std::string::npos; }, 20s);
    };
    auto outcome = [&](const std::string& file) {
        e2e::wait_until([&] { return root.read_file(file).find("\"ok\"") != std::string::npos; }, 40s);
        return root.read_file(file);
    };
    auto sub = [&](int type, int instance, int until) {
        return R"({"net":1,"adr":[0,0,)" + std::to_string(lamp) + R"(],"type":)" + std::to_string(type) +
               R"(,"instance":)" + std::to_string(instance) + R"(,"until":)" + std::to_string(until) + "}";
    };
    ASSERT_TRUE(write(2, 1, 4, "500")) << last_output;
    ASSERT_TRUE(e2e::wait_until([&] { return level(0, 0) == 229; }, 10s)) << transcript();
    // The level and the identify state as written, and the lamp switched off.
    ASSERT_TRUE(subscribe("/cov-level.json", sub(2, 1, 300) + "," + sub(5, 38, 1))) << root.read_file("/cov-level.json");
    ASSERT_TRUE(write(2, 1, 4, "300")) << last_output;
    ASSERT_TRUE(write(5, 38, 9, "1")) << last_output;
    std::string cov = outcome("/cov-level.json");
    EXPECT_NE(cov.find("\"ok\":true"), std::string::npos) << cov << gw.output();
    ASSERT_TRUE(e2e::wait_until([&] { return level(0, 0) == 210; }, 10s)) << int(level(0, 0)) << transcript();
    ASSERT_TRUE(subscribe("/cov-onoff.json", sub(5, 0, 0))) << root.read_file("/cov-onoff.json");
    ASSERT_TRUE(write(5, 0, 9, "0")) << last_output;
    cov = outcome("/cov-onoff.json");
    EXPECT_NE(cov.find("\"ok\":true"), std::string::npos) << cov << gw.output();
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == 0; }, 10s)) << transcript();
}

// The poll route runs: a lamp taken off the bus goes offline.
class BacnetPollE2E : public BacnetE2E {
protected:
    void SetUp() override {
        gw_env["ORVANTIK_TEST_POLL_WAIT_CALLS"] = "5";
        BacnetE2E::SetUp();
    }
};

TEST_F(BacnetPollE2E, UnpluggedLampsCommunicationFailureGoesActive) {
    uint32_t lamp = 0;
    const std::string at = discover(1, "dimmer_CH0_A02", lamp);
    ASSERT_NE(lamp, 0u) << last_output;
    EXPECT_EQ(read_number(at, 3, 55), 0.0) << last_output;
    // A client watches the input, and stays a while after it went active.
    run("nsenter -t " + std::to_string(ns_pid) + " -n node " + e2e::source_dir() +
        "/tests/bacnet-client/probe.js subscribe '{" + at +
        R"(,"type":3,"instance":55,"until":1,"settle":3000,"wait":120000}' > )" + root.path("/cov.json") + " 2>&1 &");
    ASSERT_TRUE(e2e::wait_until([&] { return root.read_file("/cov.json").find("subscribed") != std::string::npos; }, 20s))
        << root.read_file("/cov.json");
    ASSERT_TRUE(sim->set_plugged(0, false, 2, false));
    // Reads from a port of their own meanwhile: the subscriber has 47808.
    const std::string beside = at + R"(,"localPort":47809)";
    EXPECT_TRUE(e2e::wait_until([&] { return read_number(beside, 3, 55) == 1.0; }, 90s)) << last_output;
    // The change is told once: the subscription's first notification (inactive), then one
    // active.
    ASSERT_TRUE(e2e::wait_until([&] { return root.read_file("/cov.json").find("\"ok\"") != std::string::npos; }, 130s));
    cJSON* cov = cJSON_Parse(root.read_file("/cov.json").substr(root.read_file("/cov.json").find("{\"ok\"")).c_str());
    ASSERT_TRUE(cov) << root.read_file("/cov.json");
    keep.push_back(cov);
    int active = 0, inactive = 0;
    cJSON* note;
    cJSON_ArrayForEach(note, cJSON_GetObjectItem(cov, "notifications")) {
        cJSON* value;
        cJSON_ArrayForEach(value, cJSON_GetObjectItem(note, "values")) {
            if (cJSON_GetObjectItem(value, "property")->valueint != 85) continue;
            (cJSON_GetArrayItem(cJSON_GetObjectItem(value, "value"), 0)->valueint == 1 ? active : inactive)++;
        }
    }
    EXPECT_EQ(active, 1) << root.read_file("/cov.json");
    EXPECT_EQ(inactive, 1) << root.read_file("/cov.json");
    // Every object of the lamp says why: communication-failure.
    cJSON* r = client_request("read", "{" + at + R"(,"type":2,"instance":1,"property":103})");
    ASSERT_TRUE(r) << last_output;
    keep.push_back(r);
    EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetObjectItem(r, "values"), 0)->valueint, 12) << last_output;
    ASSERT_TRUE(sim->set_plugged(0, false, 2, true));
    EXPECT_TRUE(e2e::wait_until([&] { return read_number(at, 3, 55) == 0.0; }, 90s)) << last_output;
}

// Channel 1 has a lamp the gateway has not stored: a search of both buses finds it.
class BacnetSearchE2E : public BacnetE2E {
protected:
    const char* buses() const override {
        return R"({"buses":[
            {"channel":0,"gear":[{"short":0,"type":6,"level":0},
                                 {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
                                 {"short":2,"type":6,"level":0}]},
            {"channel":1,"gear":[{"short":0,"type":6,"level":0},
                                 {"short":1,"type":8,"colour":"rgb","level":0},
                                 {"short":2,"type":6,"level":0},
                                 {"short":3,"type":6,"level":0}]}]})";
    }
};

TEST_F(BacnetSearchE2E, AfterASearchOfTwoBusesEveryLampHasItsVirtualDevice) {
    ASSERT_EQ(who_is(1, 7).size(), 7u) << last_output;
    client.publish(R"({"cmd":"searchDev","gwSn":")" + lighting::kSn +
                   R"(","msgId":"s1","searchFlag":"busDevice","searchType":"gear","channel":[0,1]})");
    bool done = false;
    const auto end = std::chrono::steady_clock::now() + 240s;
    while (!done && std::chrono::steady_clock::now() < end) {
        const std::string m = client.receive(200);
        done = m.find("\"searchFlag\":\t\"busDevice\"") != std::string::npos &&
               m.find("\"searchStatus\":\t1") != std::string::npos;
    }
    ASSERT_TRUE(done) << gw.output();
    auto found = who_is(1, 8);
    std::map<int, std::set<std::string>> names;  // network -> device names
    for (auto& [inst, d] : found) {
        cJSON* net = cJSON_GetObjectItem(d, "net");
        if (inst == 1 || !cJSON_IsNumber(net)) continue;
        names[net->valueint].insert(read_text(routed_to(net->valueint, inst), 8, inst, 77));
    }
    EXPECT_EQ(names[1], (std::set<std::string>{"dimmer_CH0_A00", "CCT_CH0_A01", "dimmer_CH0_A02"})) << last_output;
    EXPECT_EQ(names[2], (std::set<std::string>{"dimmer_CH1_A00", "RGB_CH1_A01", "dimmer_CH1_A02", "dimmer_CH1_A03"}))
        << last_output;
}

TEST_F(BacnetSearchE2E, LampsKeepTheirInstancesAndNamesThroughSearchesAndARestart) {
    ASSERT_EQ(who_is(1, 7).size(), 7u) << last_output;
    auto search = [&](const std::string& channels) {
        client.publish(R"({"cmd":"searchDev","gwSn":")" + lighting::kSn +
                       R"(","msgId":"s","searchFlag":"busDevice","searchType":"gear","channel":)" + channels + "}");
        const auto end = std::chrono::steady_clock::now() + 240s;
        while (std::chrono::steady_clock::now() < end) {
            const std::string m = client.receive(200);
            if (m.find("\"searchFlag\":\t\"busDevice\"") != std::string::npos &&
                m.find("\"searchStatus\":\t1") != std::string::npos)
                return true;
        }
        return false;
    };
    // Instance -> name of every virtual device.
    auto names = [&](size_t want) {
        std::map<uint32_t, std::string> out;
        for (auto& [inst, d] : who_is(1, want)) {
            cJSON* net = cJSON_GetObjectItem(d, "net");
            if (inst != 1 && cJSON_IsNumber(net)) out[inst] = read_text(routed_to(net->valueint, inst), 8, inst, 77);
        }
        return out;
    };
    ASSERT_TRUE(search("[0,1]")) << gw.output();
    std::map<uint32_t, std::string> before = names(8);
    ASSERT_EQ(before.size(), 7u) << last_output;
    // A lamp of channel 1 is named over BACnet.
    uint32_t named = 0;
    for (auto& [inst, name] : before)
        if (name == "dimmer_CH1_A03") named = inst;
    ASSERT_NE(named, 0u);
    ASSERT_TRUE(write_property(routed_to(2, named), 8, named, 77, 7, R"("Stairs_A03")")) << last_output;
    before[named] = "Stairs_A03";
    ASSERT_TRUE(search("[1]")) << gw.output();
    ASSERT_TRUE(search("[0]")) << gw.output();
    EXPECT_EQ(names(8), before) << last_output;
    restart_gateway();
    ASSERT_TRUE(e2e::wait_until([] { return udp_bound(47808); }, 20s));
    EXPECT_EQ(names(8), before) << last_output;
}

TEST_F(BacnetE2E, PortSettingsAreWrittenAsPendingAndChecked) {
    ASSERT_EQ(who_is(1, 7).size(), 7u) << last_output;
    const std::string port = kMain + R"(,"type":56,"instance":1)";
    auto request = [&](const std::string& what, const std::string& params) {
        cJSON* r = client_request(what, "{" + params + "}");
        if (r) keep.push_back(r);
        return r && cJSON_IsTrue(cJSON_GetObjectItem(r, "ok"));
    };
    // The DNS servers of the gateway record: an array of two addresses.
    ASSERT_TRUE(request("read", port + R"(,"property":406,"index":0)")) << last_output;
    EXPECT_NE(last_output.find("\"values\":[2]"), std::string::npos) << last_output;
    ASSERT_TRUE(request("read", port + R"(,"property":406)")) << last_output;
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(keep.back(), "values")), 2) << last_output;
    // Refusals: IP mode 2 (optional-functionality-not-supported), a lifetime of 0 and a BBMD
    // address of 3 bytes (value-out-of-range).
    EXPECT_FALSE(request("write", port + R"(,"property":408,"valueType":9,"value":2)"));
    EXPECT_NE(last_output.find("Code:45"), std::string::npos) << last_output;
    EXPECT_FALSE(request("write", port + R"(,"property":419,"valueType":2,"value":0)"));
    EXPECT_NE(last_output.find("Code:37"), std::string::npos) << last_output;
    EXPECT_FALSE(request("write", port + R"(,"property":418,"index":1,"valueType":6,"value":[192,0,2])"));
    EXPECT_NE(last_output.find("Code:37"), std::string::npos) << last_output;
    ASSERT_TRUE(request("read", port + R"(,"property":416)")) << last_output;
    EXPECT_NE(last_output.find("\"values\":[false]"), std::string::npos) << last_output;
    // Taken: they wait for the activation, kept in the database.
    EXPECT_TRUE(request("write", port + R"(,"property":418,"index":1,"valueType":6,"value":[192,0,2,30])")) << last_output;
    EXPECT_TRUE(request("write", port + R"(,"property":418,"index":2,"valueType":2,"value":47809)")) << last_output;
    EXPECT_TRUE(request("write", port + R"(,"property":419,"valueType":2,"value":600)")) << last_output;
    ASSERT_TRUE(request("read", port + R"(,"property":418,"index":2)")) << last_output;
    EXPECT_NE(last_output.find("\"values\":[47809]"), std::string::npos) << last_output;
    ASSERT_TRUE(request("read", port + R"(,"property":416)")) << last_output;
    EXPECT_NE(last_output.find("\"values\":[true]"), std::string::npos) << last_output;
    EXPECT_TRUE(e2e::wait_until([&] {
        return lighting::query_int(root.path("/DALI/bacnet.db"),
                                   "select fd_port from tb_bacnet_network_config where id = 0") == 47809;
    }, 5s));
    // A virtual network's number: unique among the networks, pending until activated.
    const std::string net1 = kMain + R"(,"type":56,"instance":20000,"property":425)";
    EXPECT_FALSE(request("write", net1 + R"(,"valueType":2,"value":2)"));
    EXPECT_NE(last_output.find("Code:37"), std::string::npos) << last_output;
    EXPECT_TRUE(request("write", net1 + R"(,"valueType":2,"value":9)")) << last_output;
    ASSERT_TRUE(request("read", net1)) << last_output;
    EXPECT_NE(last_output.find("\"values\":[9]"), std::string::npos) << last_output;
    EXPECT_EQ(read_text(kMain, 56, 20000, 77), "Network Port for virtual network 9");
    // Still reached on network 1 until the activation.
    uint32_t lamp = 0;
    discover(1, "dimmer_CH0_A00", lamp);
    EXPECT_NE(lamp, 0u) << last_output;
}

TEST_F(BacnetE2E, ChangedInstanceBaseShowsAfterTheReinitialisation) {
    ASSERT_EQ(who_is(1, 7).size(), 7u) << last_output;
    const std::string ack = reply_to(R"({"cmd":"bacnetConfigure","gwSn":")" + lighting::kSn +
                                     R"(","msgId":"b1","data":{"bacnetBaseAddr":100}})");
    EXPECT_NE(ack.find("\"ack\":\ttrue"), std::string::npos) << ack;
    // Refused requests change nothing: a repeated family, a base one above the maximum.
    for (const char* data : {R"({"bacnetDataBack":["device","device"]})", R"({"bacnetBaseAddr":4194303})",
                             R"({"bacnetBaseAddr":2.5})", R"({})"}) {
        const std::string no = reply_to(R"({"cmd":"bacnetConfigure","gwSn":")" + lighting::kSn +
                                        R"(","msgId":"bx","data":)" + data + "}");
        EXPECT_NE(no.find("\"ack\":\tfalse"), std::string::npos) << data << no;
    }
    const std::string conf = reply_to(R"({"cmd":"getBacnetConfigure","gwSn":")" + lighting::kSn + R"(","msgId":"b3"})");
    EXPECT_NE(conf.find("\"bacnetBaseAddr\":\t100"), std::string::npos) << conf;
    EXPECT_NE(conf.find("\"device\", \"group\", \"scene\""), std::string::npos) << conf;
    const std::string base = reply_to(R"({"cmd":"getBacnetBaseAddr","gwSn":")" + lighting::kSn + R"(","msgId":"b2"})");
    EXPECT_NE(base.find("\"bacnetBaseAddr\":\t100"), std::string::npos) << base;
    auto now_found = who_is(100, 7);
    EXPECT_TRUE(now_found.count(100) && now_found.count(106)) << last_output;
    // A warm start, then a cold start, with the installation's password: answered, then the
    // process ends by itself with status 0, its reason written to the log first.
    for (const int state : {1, 0}) {
        cJSON* ri = client_request("reinit", "{" + kMain + R"(,"instance":100,"state":)" + std::to_string(state) +
                                                 R"(,"password":"install-pass"})");
        ASSERT_TRUE(ri) << last_output;
        keep.push_back(ri);
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(ri, "ok"))) << state << last_output;
        ASSERT_TRUE(e2e::wait_until([&] { return !gw.running(); }, 20s)) << state;
        const int status = gw.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << state << " " << status << gw.output();
        EXPECT_NE(root.read_file("/DALI/log/gateway.log").find("reinitialize device, exit for service restart"),
                  std::string::npos)
            << state;
        restart_gateway();
        ASSERT_TRUE(e2e::wait_until([] { return udp_bound(47808); }, 20s));
        auto after = who_is(100, 7);
        EXPECT_TRUE(after.count(100) && !after.count(1)) << last_output;
        EXPECT_NE(read_text(kMain, 8, 100, 77).find(lighting::kSn), std::string::npos) << last_output;
    }
}

// Foreign-device mode, set before the start: the gateway registers with the BBMD and, registered,
// sends its broadcasts to it as Distribute-Broadcast-To-Network (a local broadcast would never
// reach the BBMD's network).
class BacnetForeignE2E : public BacnetE2E {
protected:
    void prepare_root() override {
        BacnetE2E::prepare_root();
        store_foreign_mode(1, "192.0.2.20", "", 47809, 1);
    }
};

TEST_F(BacnetForeignE2E, RegistersWithTheBbmdAndBroadcastsThroughIt) {
    bool registered = false, distributed = false;
    int rounds = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!(registered && distributed) && std::chrono::steady_clock::now() < end) {
        cJSON* r = client_request("bbmd", R"({"port":47809,"wait":3000})");
        ASSERT_TRUE(r) << last_output;
        keep.push_back(r);
        cJSON* d;
        cJSON_ArrayForEach(d, cJSON_GetObjectItem(r, "datagrams")) {
            const std::string hex = d->valuestring;
            registered = registered || hex == "810500060001";  // Register-Foreign-Device, 1 s to live
            // Distribute-Broadcast-To-Network carrying the main device's I-Am.
            distributed = distributed || (hex.rfind("8109", 0) == 0 && hex.find("1000c402000001") != std::string::npos);
        }
        // Missed: a changed mask refreshes the model, which sends I-Am batches again.
        const char* mask = (++rounds % 2) ? R"(["device","group"])" : R"(["device","group","scene"])";
        if (!distributed)
            reply_to(R"({"cmd":"bacnetConfigure","gwSn":")" + lighting::kSn + R"(","msgId":"f","data":{"bacnetDataBack":)" +
                     mask + "}}");
    }
    EXPECT_TRUE(registered) << last_output;
    EXPECT_TRUE(distributed) << last_output;
}

}  // namespace
