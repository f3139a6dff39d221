// Real gateways side by side: each in a network namespace of its own on one bridge of this
// test's namespace, each with its own simulated MCU and bus. A key of a panel on gateway B
// recalls a scene on gateway A (B relays the event, A acts on its own copy of B's panel); A's
// occupancy sensor switches B's lamps and its hold time dims them; a four-channel panel key
// switches a single-bus gateway's lamp; a reset of one gateway makes the other forget its panels.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lighting_fixture.h"
#include "mx_lighting_fixture.h"
#include "paho_client.h"

using namespace std::chrono_literals;

namespace {

const std::string kAppAddr = "198.51.100.1";

// Gear on channel 0 as in the lighting tests, and a four-key panel at short address 5.
const char* kBus = R"({"buses":[
    {"channel":0,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
                         {"short":2,"type":6,"level":0}],
     "inputs":[{"short":5,"instances":[1,1,1,1]}]}]})";

// The same gear, and an occupancy sensor (one instance) that a search finds.
const char* kSensorBus = R"({"buses":[
    {"channel":0,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
                         {"short":2,"type":6,"level":0}],
     "inputs":[{"instances":[3]}]}]})";

struct Gateway {
    Gateway(const std::string& tag, const std::string& mac_tail, const std::string& addr, bool encrypted,
            const char* bus = kBus)
        : sn("001A2B3C4D" + mac_tail), ip(addr) {
        root.write_file("/DALI/EableDebug.json", std::string("[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":") +
                                                     (encrypted ? "1" : "0") + "}]");
        lighting::store_gear(root);
        lighting::exec(root.path("/DALI/panel.db"),
                       "create table tb_panel_paramer(type int,channel int,address int,instanceNo int,shortTime int,"
                       "doubleTime int,longTime int);"
                       "insert into tb_panel_paramer values (772,0,5,255,20,20,5);");
        ok = net.up(tag, "00:1a:2b:3c:4d:" + mac_tail, ip + "/24");
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS2");
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ok = ok && sim->load_json(bus, &err) && sim->start(&err);
        // A run-route second of 0.1 s: hold times run ten times faster.
        auto env = e2e::kQuick;
        env["ORVANTIK_TEST_TIMER_PASS_US"] = "1000";
        ok = ok && net.start(gw, root, e2e::quatt_binary(), env);
        ok = ok && e2e::wait_until([&] { return e2e::quatt_entered(root); }, 30s);
        ok = ok && e2e::wait_until([&] { return sim->count("<< A2 2A 21 01") >= 3; }, 30s);
        if (!encrypted) {
            mqtt = std::make_unique<e2e::PahoClient>(("e2e-" + tag).c_str(), e2e::cmd_topic(sn),
                                                     e2e::reply_topic(sn), "tcp://" + ip + ":1883");
            ok = ok && e2e::wait_until([&] { return mqtt->connect(); }, 20s);
        }
    }
    ~Gateway() {
        mqtt.reset();
        gw.stop();
        sim->stop();
    }
    std::string ask(const std::string& request) { return mqtt->request(request, "Res\"", 12000); }
    uint8_t level(uint8_t sa) { return e2e::level_of(*sim, 0, sa); }
    int panel_rows(const std::string& owner) {
        return lighting::query_int(root.path("/DALI/panel.db"), "select count(*) from panelTable where gwSn='" + owner + "'");
    }

    std::string sn, ip;
    bool ok = false;
    e2e::Root root;
    e2e::PeerNamespace net;
    e2e::Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
    std::unique_ptr<e2e::PahoClient> mqtt;
};

// A single-bus gateway beside them: br-lan in its namespace, its own simulated MCU with
// dimmer 0, colour-temperature gear 1 and dimmer 2.
struct MxGateway {
    MxGateway(const std::string& mac_tail, const std::string& addr, const std::string& stored = lighting::kMxStored,
              const char* bus = lighting::kMxBus)
        : sn("001A2B3C4D" + mac_tail), ip(addr) {
        root.add_stub("/etc/init.d/brisvelScript");
        for (const char* d : {"/tmp", "/usr", "/dev"}) root.mkdir(d);
        root.write_file("/usr/enableDebug.json", e2e::kMxPlainLogins);
        e2e::db_exec(root.path("/devParamer.db"), stored);
        ok = net.up("m", "00:1a:2b:3c:4d:" + mac_tail, ip + "/24", true);
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS1");
        o.variant = orvsim::variant_mx();
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ok = ok && sim->load_json(bus, &err) && sim->start(&err);
        ok = ok && net.start(gw, root, e2e::mx_binary(), e2e::mx_env());
        ok = ok && e2e::wait_until([&] { return gw.output().find("entry main loop") != std::string::npos; }, 30s);
        mqtt = std::make_unique<e2e::PahoClient>("e2e-m", e2e::cmd_topic(sn), e2e::reply_topic(sn),
                                                 "tcp://" + ip + ":1883");
        ok = ok && e2e::wait_until([&] { return mqtt->connect(); }, 20s);
    }
    ~MxGateway() {
        mqtt.reset();
        gw.stop();
        sim->stop();
    }
    std::string ask(const std::string& request) { return mqtt->request(request, "Res\"", 12000); }
    uint8_t level(uint8_t sa) { return e2e::level_of(*sim, 0, sa); }
    int panel_rows(const std::string& owner) {
        return lighting::query_int(root.path("/panel.db"), "select count(*) from panelTable where gwSn='" + owner + "'");
    }

    std::string sn, ip;
    bool ok = false;
    e2e::Root root;
    e2e::PeerNamespace net;
    e2e::Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
    std::unique_ptr<e2e::PahoClient> mqtt;
};

// The single-bus gateway's gear, and a DALI-2 occupancy sensor at short address 5 as a search
// stored it.
const std::string kMxSensorStored =
    lighting::kMxStored +
    "create table if not exists tb_dali2_sn (channel int,deviceType int,address int,sn text);"
    "insert into tb_dali2_sn values(0,513,5,'A1B2C3D4E5F60705');";
const char* kMxSensorBus = R"({"buses":[{"channel":0,"gear":[
    {"short":0,"type":6,"level":0},
    {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
    {"short":2,"type":6,"level":0}],
    "inputs":[{"short":5,"instances":[3]}]}]})";

// Key 2 of B's panel: scene 40 on A (gear 1 at 60 %). A keeps B's panel with its own target; B
// keeps it with the target on A, which makes it relay the key.
std::string key_to_scene(const std::string& owner, const std::string& target_gw) {
    return R"({"cmd":"addPanelObj","msgId":"k2","gwSn":")" + owner +
           R"(","devType":"0304","channel":0,"address":5,"type":3,"data":{"dpid":1,"keyNo":2,"mode":1,
        "outObj":[{"devType":"0501","channel":0,"address":40,"gwSnObj":")" + target_gw + R"("}]}})";
}

class TwoGateways : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::peer_bridge_up(kAppAddr + "/24")); }
    void TearDown() override { e2e::sh("ip link del br-peers"); }
};

TEST_F(TwoGateways, PanelKeyOfOneGatewayRecallsASceneOnTheOther) {
    Gateway a("a", "A1", "198.51.100.11", false), b("b", "B2", "198.51.100.12", false);
    ASSERT_TRUE(a.ok) << a.gw.output();
    ASSERT_TRUE(b.ok) << b.gw.output();
    ASSERT_NE(a.ask(R"({"cmd":"addScene","msgId":"s","channel":0,"sceneId":40,"name":"Evening",
        "data":{"objType":"device","device":[{"devType":"0102","channel":0,"address":1,"property":[{"dpid":22,"value":600}]}]}})"),
              "");
    std::string r = a.ask(key_to_scene(b.sn, a.sn));
    ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    r = b.ask(key_to_scene(b.sn, a.sn));
    ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;

    b.sim->send_input_event(0, 5, 1, 1, 0, 2);  // a short press of key 2
    EXPECT_TRUE(e2e::wait_until([&] { return a.level(1) > 150 && a.level(1) < 254; }, 15s)) << a.gw.output();
    EXPECT_EQ(b.level(1), 0);
}

// A's occupancy sensor drives group 300 on B: A relays its events (its rule's output is on B),
// B acts on its copy of A's sensor; the hold time after the vacancy dims the group on B.
TEST_F(TwoGateways, OccupancyOnOneGatewaySwitchesTheOthersLamps) {
    Gateway a("a", "A1", "198.51.100.11", false, kSensorBus), b("b", "B2", "198.51.100.12", false);
    ASSERT_TRUE(a.ok) << a.gw.output();
    ASSERT_TRUE(b.ok) << b.gw.output();
    ASSERT_NE(a.mqtt->request(R"({"cmd":"searchDev","msgId":"s-1","searchFlag":"busDevice","channel":[0]})",
                              "\"searchStatus\":\t1", 60000),
              "");
    uint8_t addr = 0xFF;
    a.sim->with_bus(0, [&](orvsim::DaliBus& bus, uint64_t) {
        if (!bus.inputs.empty()) addr = bus.inputs[0].short_addr;
    });
    ASSERT_LT(addr, 64);
    ASSERT_NE(b.ask(R"({"cmd":"addGroup","msgId":"g-1","channel":0,"groupId":300,"name":"Hall",
        "data":[{"devType":"0101","address":0},{"devType":"0101","address":2}]})"),
              "");
    const std::string id = R"("gwSn":")" + a.sn + R"(","devType":"0201","channel":0,"address":)" + std::to_string(addr);
    auto rule = [&](int dpid, const std::string& window, int level) {
        return R"({"cmd":"addSensorObj","msgId":"r",)" + id + R"(,"data":{"dpid":)" + std::to_string(dpid) +
               R"(,"luxRange":[0,0],"runCondition":[{"devType":"0701","channel":0,"address":1,"dpid":)" +
               std::to_string(dpid) + R"(,"value":[")" + window + R"("]}],
              "outputObj":[{"devType":"0401","channel":0,"address":300,"gwSnObj":")" + b.sn + R"(",
                            "property":[{"dpid":20,"value":true},{"dpid":22,"value":)" + std::to_string(level) +
               "}]}]},\"mode\":{\"type\":\"ordinary\",\"timeValue\":0}}";
    };
    for (Gateway* g : {&a, &b}) {
        std::string r = g->ask(rule(2, "00:00-23:59", 800));
        ASSERT_NE(r.find("addSensorObjRes"), std::string::npos) << r;
        r = g->ask(rule(1, "00:00:30", 100));  // 30 s: 3 s here
        ASSERT_NE(r.find("addSensorObjRes"), std::string::npos) << r;
    }
    a.sim->send_input_event(0, addr, 0, 3, 0x00, 0x01);  // movement
    ASSERT_TRUE(e2e::wait_until([&] { return b.level(0) > 0 && b.level(2) == b.level(0); }, 15s)) << b.gw.output();
    const uint8_t on = b.level(0);
    EXPECT_EQ(b.level(1), 0);
    EXPECT_EQ(a.level(0), 0);  // A's lamps are not the rule's
    a.sim->send_input_event(0, addr, 0, 3, 0x00, 0x08);  // vacant
    EXPECT_TRUE(e2e::wait_until([&] { return b.level(0) > 0 && b.level(0) < on; }, 30s)) << b.gw.output();
}

// A key of the four-channel gateway's panel switches a lamp on the single-bus gateway, which
// keeps a copy of that panel with its own target; the factory reset of the four-channel gateway
// makes the single-bus gateway forget that panel.
TEST_F(TwoGateways, PanelKeyOfTheFourChannelGatewaySwitchesALampOfTheSingleBusGateway) {
    Gateway a("a", "A1", "198.51.100.11", false);
    MxGateway m("C3", "198.51.100.13");
    ASSERT_TRUE(a.ok) << a.gw.output();
    ASSERT_TRUE(m.ok) << m.gw.output();
    auto key1 = [&](const std::string& extra) {
        return R"({"cmd":"addPanelObj","msgId":"k1",)" + extra + R"("gwSn":")" + a.sn +
               R"(","devType":"0304","channel":0,"address":5,"data":{"dpid":1,"keyNo":1,"mode":1,
            "outObj":[{"devType":"0101","channel":0,"address":2,"gwSnObj":")" + m.sn +
               R"(","property":[{"dpid":20,"value":true}]}]}})";
    };
    std::string r = a.ask(key1(R"("type":3,)"));
    ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    r = m.mqtt->request(key1(R"("type":2,)"), "addPanelObjRes", 12000);
    ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    ASSERT_EQ(m.level(2), 0);
    a.sim->send_input_event(0, 5, 0, 1, 0, 2);  // a short press of key 1
    EXPECT_TRUE(e2e::wait_until([&] { return m.level(2) > 0; }, 15s)) << m.gw.output().substr(0, 6000);
    EXPECT_EQ(m.level(0), 0);
    EXPECT_EQ(a.level(2), 0);

    ASSERT_GT(m.panel_rows(a.sn), 0);
    ASSERT_TRUE(a.mqtt->publish(R"({"cmd":"resetGateway","msgId":"r"})"));
    EXPECT_TRUE(e2e::wait_until([&] { return m.panel_rows(a.sn) == 0; }, 30s));
}

TEST_F(TwoGateways, ResetOfOneGatewayClearsItsPanelsOnTheOther) {
    Gateway a("a", "A1", "198.51.100.11", false), b("b", "B2", "198.51.100.12", true);
    ASSERT_TRUE(a.ok) << a.gw.output();
    ASSERT_TRUE(b.ok) << b.gw.output();
    std::string r = a.ask(key_to_scene(b.sn, a.sn));
    ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    ASSERT_GT(a.panel_rows(b.sn), 0);

    // The app obtains a login from B, then asks B (encrypted, with the same private key) to reset.
    const std::string client = std::string(ORV_UDP_CLIENT_BIN) + " -b " + kAppAddr + " -pk ResetAppKey01234";
    ASSERT_EQ(std::system((client + " -n 1 >/dev/null").c_str()), 0);
    // Its reply is the reset notice it multicasts (and A's, none): the exit status is not asked.
    (void)std::system((client + " -w 500 -word resetGw -send '{\"gwSn\":\"" + b.sn + "\"}' >/dev/null").c_str());
    EXPECT_TRUE(e2e::wait_until([&] { return a.panel_rows(b.sn) == 0; }, 60s));
    ASSERT_TRUE(e2e::wait_until([&] { return !b.gw.running(); }, 60s));
    const int status = b.gw.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(a.gw.running());
}

// The single-bus gateway's occupancy sensor switches a lamp of its own and one of the
// four-channel gateway, whichever of the two outputs its rule lists first: any output on
// another gateway makes it relay its events.
TEST_F(TwoGateways, SingleBusSensorSwitchesTheOthersLampWhateverTheOrderOfItsOutputs) {
    Gateway a("a", "A1", "198.51.100.11", false);
    MxGateway m("C3", "198.51.100.13", kMxSensorStored, kMxSensorBus);
    ASSERT_TRUE(a.ok) << a.gw.output();
    ASSERT_TRUE(m.ok) << m.gw.output();
    const std::string id = R"("gwSn":")" + m.sn + R"(","devType":"0201","channel":0,"address":5)";
    const std::string here = R"({"devType":"0101","channel":0,"address":0,"gwSnObj":")" + m.sn +
                             R"(","property":[{"dpid":20,"value":true}]})";
    const std::string there = R"({"devType":"0101","channel":0,"address":2,"gwSnObj":")" + a.sn +
                              R"(","property":[{"dpid":20,"value":true}]})";
    auto off = [](auto& g, int sa) {
        return g.ask(R"({"cmd":"writeDev","msgId":"o","gwSn":")" + g.sn + R"(","data":[{"devType":"0101","channel":0,
            "address":)" + std::to_string(sa) + R"(,"property":[{"dpid":20,"value":false}]}]})");
    };
    for (const std::string& outputs : {here + "," + there, there + "," + here}) {
        SCOPED_TRACE(outputs);
        const std::string rule = R"({"cmd":"addSensorObj","msgId":"r",)" + id +
                                 R"(,"data":{"dpid":2,"runCondition":[{"devType":"0701","channel":0,"address":1,"dpid":2,
                                 "value":["00:00-23:59"]}],"outputObj":[)" + outputs + "]}}";
        ASSERT_NE(m.ask(R"({"cmd":"delSensor","msgId":"d",)" + id + "}"), "");
        ASSERT_NE(a.ask(R"({"cmd":"delSensor","msgId":"d",)" + id + "}"), "");
        std::string r = m.ask(rule);
        ASSERT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
        r = a.ask(rule);  // the four-channel gateway keeps its copy of the sensor, its own lamp as target
        ASSERT_NE(r.find("addSensorObjRes"), std::string::npos) << r;
        ASSERT_NE(off(m, 0), "");
        ASSERT_NE(off(a, 2), "");
        ASSERT_TRUE(e2e::wait_until([&] { return m.level(0) == 0 && a.level(2) == 0; }, 10s));
        m.sim->send_input_event(0, 5, 0, 3, 0x00, 0x01);  // movement
        EXPECT_TRUE(e2e::wait_until([&] { return m.level(0) > 0; }, 15s)) << m.gw.output().substr(0, 4000);
        EXPECT_TRUE(e2e::wait_until([&] { return a.level(2) > 0; }, 15s)) << a.gw.output().substr(0, 4000);
        EXPECT_EQ(a.level(0), 0);
        EXPECT_EQ(m.level(2), 0);
    }
}

}  // namespace
