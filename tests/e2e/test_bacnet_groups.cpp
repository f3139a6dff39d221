// The gateway's own BACnet objects end to end: a real BACnet client switches, dims and recalls
// groups and scenes through the main device's objects and edits group members with them (the
// levels and memberships checked in the simulated gear), reads the group fault inputs go active
// when a member's lamp fails, and the point-list CSV fetched over HTTP lists every object the
// client reads.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "harness/bacnet_fixture.h"

namespace {

using namespace std::chrono_literals;
using bacnet_e2e::BacnetE2E;
using bacnet_e2e::kMain;
using bacnet_e2e::run;

constexpr int AV = 2, BI = 3, BV = 5, CSV = 40;
constexpr int REAL = 4, TEXT = 7, ENUM = 9;

// Group 5 "Hall": the dimmers 0 and 2 of channel 0 and the dimmer 0 of channel 1.
const char* kHallCh0 = R"({"cmd":"addGroup","msgId":"g0","channel":0,"groupId":5,"name":"Hall",
    "data":[{"devType":"0101","address":0},{"devType":"0101","address":2}]})";
const char* kHallCh1 = R"({"cmd":"addGroup","msgId":"g1","channel":1,"groupId":5,"name":"Hall",
    "data":[{"devType":"0101","address":0}]})";
const char* kEvening = R"({"cmd":"addScene","msgId":"s0","channel":0,"sceneId":40,"name":"Evening",
    "data":{"objType":"device","device":[
      {"devType":"0101","channel":0,"address":0,"property":[{"dpid":22,"value":300}]},
      {"devType":"0102","channel":0,"address":1,"property":[{"dpid":22,"value":800}]}]}})";

class BacnetGroupsE2E : public BacnetE2E {
protected:
    // The main device answers once the network services have created it.
    void wait_main() {
        ASSERT_TRUE(e2e::wait_until([&] { return read_text(kMain, 8, 1, 77).find(lighting::kSn) != std::string::npos; },
                                    60s))
            << last_output << gw.output();
    }
    void make_hall() {
        for (const char* rq : {kHallCh0, kHallCh1}) {
            const std::string r = reply_to(rq);
            ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
        }
    }
    // The virtual device of stored gear: instances follow the stored order from base + 1.
    std::string lamp(int ch, int addr, uint32_t* instance) {
        *instance = static_cast<uint32_t>(2 + 3 * ch + addr);
        return kMain + ",\"net\":" + std::to_string(ch + 1) + ",\"adr\":[0,0," + std::to_string(*instance) + "]";
    }
    bool levels_are(const std::vector<std::tuple<int, int, int>>& want) {
        return e2e::wait_until(
            [&] {
                for (auto& [ch, sa, l] : want)
                    if (level(static_cast<uint8_t>(ch), static_cast<uint8_t>(sa)) != l) return false;
                return true;
            },
            10s);
    }
};

TEST_F(BacnetGroupsE2E, GroupAndSceneObjectsDriveEveryMember) {
    make_hall();
    wait_main();
    EXPECT_EQ(read_text(kMain, AV, 900000, 77), "Group Select");
    EXPECT_EQ(read_text(kMain, CSV, 900020, 85), "5|Hall");

    // Select group 5 and dim it: every member on both channels goes to 50 % (arc 229), the rest
    // stays off.
    ASSERT_TRUE(write_value(kMain, AV, 900000, REAL, "5")) << last_output;
    ASSERT_TRUE(write_value(kMain, AV, 900002, REAL, "500")) << last_output;
    EXPECT_TRUE(levels_are({{0, 0, 229}, {0, 2, 229}, {1, 0, 229}, {0, 1, 0}, {1, 2, 0}})) << transcript();
    EXPECT_EQ(read_number(kMain, AV, 900002), 500.0) << last_output;
    EXPECT_EQ(read_number(kMain, AV, 900000), 5.0) << last_output;

    // Group OnOff 0 switches all three off, 1 brings back the level.
    ASSERT_TRUE(write_value(kMain, BV, 900001, ENUM, "0")) << last_output;
    EXPECT_TRUE(levels_are({{0, 0, 0}, {0, 2, 0}, {1, 0, 0}})) << transcript();
    EXPECT_EQ(read_number(kMain, BV, 900001), 0.0) << last_output;
    ASSERT_TRUE(write_value(kMain, BV, 900001, ENUM, "1")) << last_output;
    EXPECT_TRUE(levels_are({{0, 0, 229}, {0, 2, 229}, {1, 0, 229}})) << transcript();
    ASSERT_TRUE(write_value(kMain, BV, 900001, ENUM, "0")) << last_output;
    EXPECT_TRUE(levels_are({{0, 0, 0}, {0, 2, 0}, {1, 0, 0}})) << transcript();

    // Refusals: a group id past 65535, a level past 1000 (value-out-of-range); a level for a
    // group that does not exist is refused and leaves the last level readable.
    EXPECT_FALSE(write_value(kMain, AV, 900000, REAL, "70000"));
    EXPECT_NE(last_output.find("Code:37"), std::string::npos) << last_output;
    EXPECT_FALSE(write_value(kMain, AV, 900002, REAL, "1000.5"));
    EXPECT_NE(last_output.find("Code:37"), std::string::npos) << last_output;
    ASSERT_TRUE(write_value(kMain, AV, 900000, REAL, "99")) << last_output;
    EXPECT_FALSE(write_value(kMain, AV, 900002, REAL, "300"));
    EXPECT_EQ(read_number(kMain, AV, 900002), 500.0) << last_output;
    EXPECT_FALSE(write_value(kMain, AV, 900027, REAL, "1"));  // a result is read-only
    EXPECT_NE(last_output.find("Code:40"), std::string::npos) << last_output;

    // A scene stored over MQTT, recalled over BACnet.
    const std::string stored = reply_to(kEvening);
    ASSERT_NE(stored.find("\"ack\":\ttrue"), std::string::npos) << stored;
    const uint8_t l30 = gear(0, 0).scenes[0], l80 = gear(0, 1).scenes[0];
    ASSERT_NE(l30, 0xFF);
    ASSERT_TRUE(levels_are({{0, 0, 0}, {0, 1, 0}}));
    EXPECT_EQ(read_text(kMain, CSV, 900021, 85), "40|Evening");
    ASSERT_TRUE(write_value(kMain, AV, 900010, REAL, "40")) << last_output;
    ASSERT_TRUE(write_value(kMain, BV, 900011, ENUM, "1")) << last_output;
    EXPECT_TRUE(levels_are({{0, 0, l30}, {0, 1, l80}, {0, 2, 0}})) << transcript();
    EXPECT_EQ(read_number(kMain, BV, 900011), 0.0) << last_output;
    // A scene that does not exist is refused.
    ASSERT_TRUE(write_value(kMain, AV, 900010, REAL, "41")) << last_output;
    EXPECT_FALSE(write_value(kMain, BV, 900011, ENUM, "1"));
}

TEST_F(BacnetGroupsE2E, EditObjectsAddRemoveAndDeleteMembersOnTheBus) {
    wait_main();
    uint32_t a1 = 0, a2 = 0;
    const std::string at1 = lamp(0, 1, &a1), at2 = lamp(0, 2, &a2);
    ASSERT_EQ(read_text(at1, 8, a1, 77), "CCT_CH0_A01") << last_output;
    ASSERT_EQ(read_text(at2, 8, a2, 77), "dimmer_CH0_A02") << last_output;
    const std::string grpdb = root.path("/DALI/group.db");

    // Group 7 "Desk": one member by Edit Action 1, the second through the pending list.
    ASSERT_TRUE(write_value(kMain, AV, 900023, REAL, "7")) << last_output;
    ASSERT_TRUE(write_value(kMain, CSV, 900026, TEXT, "\"Desk\"")) << last_output;
    ASSERT_TRUE(write_value(kMain, AV, 900024, REAL, std::to_string(a1))) << last_output;
    ASSERT_TRUE(write_value(kMain, AV, 900025, REAL, "1")) << last_output;
    EXPECT_EQ(read_number(kMain, AV, 900027), 1.0) << last_output;
    EXPECT_EQ(lighting::query_int(grpdb, "select count(*) from grouptable where gid=7"), 1);
    ASSERT_TRUE(write_value(kMain, AV, 900024, REAL, std::to_string(a2))) << last_output;
    ASSERT_TRUE(write_value(kMain, AV, 900034, REAL, "1")) << last_output;  // add to the list
    EXPECT_EQ(read_text(kMain, CSV, 900033, 85), std::to_string(a2));
    ASSERT_TRUE(write_value(kMain, AV, 900034, REAL, "4")) << last_output;  // run it
    EXPECT_EQ(read_text(kMain, CSV, 900033, 85), "NONE");
    EXPECT_EQ(lighting::query_int(grpdb, "select count(*) from grouptable where gid=7"), 2);
    // Two members: the group takes a DALI group, both gear join it.
    ASSERT_TRUE(e2e::wait_until([&] { return gear(0, 1).groups != 0 && gear(0, 1).groups == gear(0, 2).groups; }, 10s))
        << transcript();
    EXPECT_EQ(read_text(kMain, CSV, 900020, 85), "7|Desk");

    // Remove the first again; the gear leaves the DALI group.
    ASSERT_TRUE(write_value(kMain, AV, 900024, REAL, std::to_string(a1))) << last_output;
    ASSERT_TRUE(write_value(kMain, AV, 900025, REAL, "2")) << last_output;
    EXPECT_TRUE(e2e::wait_until([&] { return gear(0, 1).groups == 0; }, 10s)) << transcript();
    EXPECT_EQ(lighting::query_int(grpdb, "select count(*) from grouptable where gid=7"), 1);

    // No such virtual device: refused, result 3; a fractional instance is refused at once.
    ASSERT_TRUE(write_value(kMain, AV, 900024, REAL, "999")) << last_output;
    EXPECT_FALSE(write_value(kMain, AV, 900025, REAL, "1"));
    EXPECT_NE(last_output.find("Code:37"), std::string::npos) << last_output;
    EXPECT_EQ(read_number(kMain, AV, 900027), 3.0) << last_output;
    EXPECT_FALSE(write_value(kMain, AV, 900024, REAL, "2.5"));

    // Rename, then delete the group: its rows go and the gear leaves its DALI group.
    ASSERT_TRUE(write_value(kMain, CSV, 900026, TEXT, "\"Desk 2\"")) << last_output;
    EXPECT_EQ(read_text(kMain, CSV, 900020, 85), "7|Desk 2");
    ASSERT_TRUE(write_value(kMain, AV, 900025, REAL, "3")) << last_output;
    EXPECT_EQ(read_number(kMain, AV, 900027), 1.0) << last_output;
    EXPECT_EQ(lighting::query_int(grpdb, "select count(*) from grouptable where gid=7"), 0);
    EXPECT_TRUE(e2e::wait_until([&] { return gear(0, 2).groups == 0; }, 10s)) << transcript();
    EXPECT_EQ(read_text(kMain, CSV, 900020, 85), "NONE");

    // A scene member from the lamp's current output.
    ASSERT_TRUE(write_value(kMain, AV, 900028, REAL, "12")) << last_output;
    ASSERT_TRUE(write_value(kMain, CSV, 900031, TEXT, "\"Night\"")) << last_output;
    ASSERT_TRUE(write_value(kMain, AV, 900029, REAL, std::to_string(a2))) << last_output;
    ASSERT_TRUE(write_value(kMain, AV, 900030, REAL, "1")) << last_output;
    EXPECT_EQ(read_number(kMain, AV, 900032), 1.0) << last_output;
    EXPECT_EQ(read_text(kMain, CSV, 900021, 85), "12|Night");
    const std::string scene = reply_to(R"({"cmd":"readScene","msgId":"r","channel":0,"sceneId":12})");
    EXPECT_NE(scene.find("\"address\":\t2"), std::string::npos) << scene;
}

class BacnetGroupFaultE2E : public BacnetGroupsE2E {
protected:
    // The background poll asks the gear for its status every round.
    BacnetGroupFaultE2E() { gw_env["ORVANTIK_TEST_POLL_WAIT_CALLS"] = "5"; }
};

TEST_F(BacnetGroupFaultE2E, GroupFaultsGoActiveWhenAMemberLampFails) {
    make_hall();
    wait_main();
    // Fault, Lamp Failure, Gear Failure, Communication Failure of group 5.
    const uint32_t first = 1000000 + 4 * 5;
    ASSERT_TRUE(e2e::wait_until([&] { return read_text(kMain, BI, first + 1, 77) == "Group 5 Lamp Failure"; }, 20s))
        << last_output;
    EXPECT_EQ(read_text(kMain, BI, first, 28), "Group 5 (Hall): Fault");
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(read_number(kMain, BI, first + k), 0.0) << k << last_output;

    sim->with_bus(0, [](orvsim::DaliBus& b, uint64_t) { b.find(2)->lamp_failure = true; });
    EXPECT_TRUE(e2e::wait_until([&] { return read_number(kMain, BI, first + 1) == 1.0; }, 60s)) << last_output;
    EXPECT_EQ(read_number(kMain, BI, first), 1.0) << last_output;
    EXPECT_EQ(read_number(kMain, BI, first + 2), 0.0) << last_output;
    EXPECT_EQ(read_number(kMain, BI, first + 3), 0.0) << last_output;
    EXPECT_EQ(read_number(kMain, BI, first + 3, 103), 14.0) << last_output;  // monitored-object-fault

    // The lamp is replaced: the inputs fall back.
    sim->with_bus(0, [](orvsim::DaliBus& b, uint64_t) { b.find(2)->lamp_failure = false; });
    EXPECT_TRUE(e2e::wait_until([&] { return read_number(kMain, BI, first + 1) == 0.0; }, 60s)) << last_output;
    EXPECT_EQ(read_number(kMain, BI, first), 0.0) << last_output;
    EXPECT_EQ(read_number(kMain, BI, first, 103), 0.0) << last_output;
}

TEST_F(BacnetGroupFaultE2E, ASubscribedGroupFaultChangesAndTheServiceGoesOnAnswering) {
    // Group 5 of the dimmers 0 and 2 of channel 0; a client watches its Fault input.
    const std::string r = reply_to(kHallCh0);
    ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    wait_main();
    const uint32_t fault = 1000000 + 4 * 5;
    ASSERT_TRUE(e2e::wait_until([&] { return read_text(kMain, BI, fault, 77) == "Group 5 Fault"; }, 20s)) << last_output;
    run("nsenter -t " + std::to_string(ns_pid) + " -n node " + e2e::source_dir() +
        R"(/tests/bacnet-client/probe.js subscribe '{"address":"192.0.2.10","type":3,"instance":)" +
        std::to_string(fault) + R"(,"until":1,"wait":150000}' > )" + root.path("/cov.json") + " 2>&1 &");
    ASSERT_TRUE(e2e::wait_until([&] { return root.read_file("/cov.json").find("subscribed") != std::string::npos; }, 20s))
        << root.read_file("/cov.json");
    // A member is unplugged: the poll finds it offline, the group's Fault goes active and the
    // subscriber is told.
    ASSERT_TRUE(sim->set_plugged(0, false, 2, false));
    EXPECT_TRUE(e2e::wait_until([&] { return root.read_file("/cov.json").find("\"ok\"") != std::string::npos; }, 160s));
    EXPECT_NE(root.read_file("/cov.json").find("\"ok\":true"), std::string::npos) << root.read_file("/cov.json");
    // The service still answers reads, of the group's inputs and of the main device.
    EXPECT_EQ(read_number(kMain, BI, fault), 1.0) << last_output;
    EXPECT_EQ(read_number(kMain, BI, fault + 3), 1.0) << last_output;
    EXPECT_EQ(read_number(kMain, BI, fault + 3, 103), 12.0) << last_output;  // communication-failure
    EXPECT_NE(read_text(kMain, 8, 1, 77).find(lighting::kSn), std::string::npos) << last_output;
    EXPECT_TRUE(gw.running());
}

// One CSV line split into its fields (quoted fields with doubled quotes).
std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t k = 0; k < line.size(); ++k) {
        const char c = line[k];
        if (quoted && c == '"' && k + 1 < line.size() && line[k + 1] == '"') out.back() += '"', ++k;
        else if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// (device, type, instance) -> row of a point list.
std::map<std::tuple<uint32_t, int, uint32_t>, std::vector<std::string>> csv_points(const std::string& text) {
    std::map<std::tuple<uint32_t, int, uint32_t>, std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        auto f = csv_fields(line);
        if (f.size() != 15) continue;
        out[{static_cast<uint32_t>(std::stoul(f[1])), std::stoi(f[7]), static_cast<uint32_t>(std::stoul(f[9]))}] = f;
    }
    return out;
}

TEST_F(BacnetGroupsE2E, PointListOverHttpListsEveryObjectTheClientReads) {
    make_hall();
    ASSERT_NE(reply_to(kEvening).find("\"ack\":\ttrue"), std::string::npos);
    wait_main();
    ASSERT_TRUE(e2e::wait_until([&] { return read_text(kMain, BI, 1000020, 77) == "Group 5 Fault"; }, 20s));

    const std::string reply = reply_to(R"({"cmd":"exportBacnetData","gwSn":")" + lighting::kSn + R"(","msgId":"x"})");
    cJSON* r = cJSON_Parse(reply.c_str());
    ASSERT_TRUE(r) << reply;
    keep.push_back(r);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(r, "ack"))) << reply;
    const cJSON* url = cJSON_GetObjectItem(r, "url");
    ASSERT_TRUE(cJSON_IsString(url)) << reply;
    const std::string u = url->valuestring;
    EXPECT_EQ(u.rfind("http://192.0.2.10:8080/GatewayDb/192.0.2.10_bacnet.csv?export=", 0), 0u) << u;
    EXPECT_NE(u.find("&token="), std::string::npos) << u;

    const std::string got = run("curl -s -w '\\n%{http_code}' '" + u + "'");
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.substr(got.size() - 3), "200") << got;
    const std::string csv = got.substr(0, got.size() - 4);
    EXPECT_EQ(csv.rfind("networkNo,deviceInstance,deviceName,modelName,devType,channel,address,objectType,"
                        "objectTypeName,objectInstance,objectName,presentValue,minValue,maxValue,reliability\n",
                        0),
              0u)
        << csv;
    // The token opened the file once.
    const std::string again = run("curl -s -o /dev/null -w '%{http_code}' '" + u + "'");
    EXPECT_EQ(again, "403");

    // Every object the client finds on the main device and on each virtual device has its row,
    // and there are no others.
    const auto points = csv_points(csv);
    std::set<std::tuple<uint32_t, int, uint32_t>> seen;
    auto compare = [&](const std::string& target, uint32_t device) {
        for (auto& [type, inst] : object_list(target, device)) {
            if (type == 8 || type == 56) continue;
            seen.insert({device, type, inst});
            EXPECT_TRUE(points.count({device, type, inst})) << device << " " << type << " " << inst;
        }
    };
    compare(kMain, 1);
    for (uint32_t inst = 2; inst <= 7; ++inst)
        compare(kMain + ",\"net\":" + std::to_string(inst <= 4 ? 1 : 2) + ",\"adr\":[0,0," + std::to_string(inst) + "]",
                inst);
    for (auto& [key, row] : points) EXPECT_TRUE(seen.count(key)) << row[10];
    // 23 gateway objects, 4 fault inputs; four dimmers of 6 objects, the CCT lamp 7, the RGB lamp 9.
    EXPECT_EQ(points.size(), 23u + 4u + 4u * 6u + 7u + 9u) << csv;
    // Names and values as the client reads them.
    EXPECT_EQ(points.at({1, BI, 1000021})[10], read_text(kMain, BI, 1000021, 77));
    EXPECT_EQ(points.at({1, CSV, 900020})[11], "5|Hall");
    EXPECT_EQ(points.at({1, CSV, 900021})[11], "40|Evening");
    EXPECT_EQ(points.at({1, AV, 900022})[11], "1");
    EXPECT_EQ(points.at({2, BV, 0})[2], "dimmer_CH0_A00");

    // Groups and scenes hidden: the object list changes and the file on the route follows.
    const std::string ack = reply_to(R"({"cmd":"bacnetConfigure","gwSn":")" + lighting::kSn +
                                     R"(","msgId":"m","data":{"bacnetDataBack":["device"]}})");
    ASSERT_NE(ack.find("\"ack\":\ttrue"), std::string::npos) << ack;
    const std::string file = root.path("/DALI/192.0.2.10_bacnet.csv");
    auto read_file = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_TRUE(e2e::wait_until(
        [&] {
            const auto now = csv_points(read_file());
            return !now.empty() && !now.count({1, BI, 1000020}) && !now.count({1, AV, 900000}) &&
                   now.count({1, AV, 900022}) && now.count({2, BV, 0});
        },
        20s))
        << read_file();
    std::set<std::pair<int, uint32_t>> main_objects;
    for (auto& p : object_list(kMain, 1))
        if (p.first != 56) main_objects.insert(p);
    EXPECT_EQ(main_objects, (std::set<std::pair<int, uint32_t>>{{8, 1}, {AV, 900022}})) << last_output;
}

}  // namespace
