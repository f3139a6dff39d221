// Panels end to end: a Paho client configures a four-key panel (a group, a scene, a toggled
// device and an up/down dimming key) and a rotary knob on the real ORVANTIK-QUATT; key presses,
// long presses and a knob turn injected in the simulator drive the simulated gear, the panel's
// event reports reach the client, and the configuration is read back before and after a restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

// Channel 0 as in the other lighting tests, plus a four-key panel (short address 5) and a
// rotary knob (short address 6).
const char* kPanelBuses = R"({"buses":[
    {"channel":0,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":100,"tc_warmest":1000},
                         {"short":2,"type":6,"level":0}],
     "inputs":[{"short":5,"instances":[1,1,1,1]},{"short":6,"instances":[2]}]},
    {"channel":1,"gear":[{"short":0,"type":6,"level":0},
                         {"short":1,"type":8,"colour":"rgb","level":0},
                         {"short":2,"type":6,"level":0}]}]})";

// DALI-2 push-button events (IEC 62386-301).
constexpr uint8_t kShort = 2, kLongStart = 9, kLongRepeat = 11, kLongStop = 12;

std::string add_obj(const std::string& msgId, const std::string& panel, int addr, int type, int key, int dpid,
                    int mode, const std::string& targets) {
    return R"({"cmd":"addPanelObj","msgId":")" + msgId + R"(","gwSn":")" + kSn + R"(","devType":")" + panel +
           R"(","channel":0,"address":)" + std::to_string(addr) + R"(,"type":)" + std::to_string(type) +
           R"(,"data":{"dpid":)" + std::to_string(dpid) + R"(,"keyNo":)" + std::to_string(key) +
           R"(,"mode":)" + std::to_string(mode) + R"(,"outObj":[)" + targets + "]}}";
}

std::string obj(const std::string& type, int addr, const std::string& property = "") {
    std::string o = R"({"devType":")" + type + R"(","channel":0,"address":)" + std::to_string(addr) +
                    R"(,"gwSnObj":")" + kSn + "\"";
    if (!property.empty()) o += R"(,"property":)" + property;
    return o + "}";
}

class PanelE2E : public LightingE2E {
protected:
    const char* buses() const override { return kPanelBuses; }
    // The two input devices as a search leaves them: their key timings in panel.db.
    void prepare_root() override {
        exec(root.path("/DALI/panel.db"),
             "create table tb_panel_paramer(type int,channel int,address int,instanceNo int,shortTime int,"
             "doubleTime int,longTime int);"
             "insert into tb_panel_paramer values (772,0,5,255,20,20,5);"
             "insert into tb_panel_paramer values (768,0,6,0,20,20,5);");
    }
    void press(uint8_t addr, uint8_t inst, uint8_t ev) { sim->send_input_event(0, addr, inst, 1, 0, ev); }
    bool level_is(uint8_t sa, const std::function<bool(uint8_t)>& ok) {
        return e2e::wait_until([&] { return ok(level(0, sa)); }, 10s);
    }
    std::string read_panel(const std::string& panel, int addr, int key, int dpid) {
        return reply_to(R"({"cmd":"readPanel","msgId":"r","gwSn":")" + kSn + R"(","devType":")" + panel +
                        R"(","channel":0,"address":)" + std::to_string(addr) + R"(,"keyNo":)" + std::to_string(key) +
                        R"(,"dpid":)" + std::to_string(dpid) + "}");
    }
};

TEST_F(PanelE2E, KeysAndKnobDriveTheirTargetsAndSurviveARestart) {
    ASSERT_NE(reply_to(R"({"cmd":"addGroup","msgId":"g","gwSn":"c","channel":0,"groupId":300,"name":"Hall",
        "data":[{"devType":"0101","address":0},{"devType":"0101","address":2}]})"),
              "");
    ASSERT_NE(reply_to(R"({"cmd":"addScene","msgId":"s","channel":0,"sceneId":40,"name":"Evening",
        "data":{"objType":"device","device":[{"devType":"0102","channel":0,"address":1,"property":[{"dpid":22,"value":600}]}]}})"),
              "");
    struct Add {
        std::string request;
        std::string key;
    } adds[] = {
        {add_obj("k1", "0304", 5, 3, 1, 1, 1, obj("0401", 300, R"([{"dpid":22,"value":1000}])")), "k1"},
        {add_obj("k2", "0304", 5, 3, 2, 1, 1, obj("0501", 40)), "k2"},
        {add_obj("k3", "0304", 5, 3, 3, 1, 129, obj("0101", 2)), "k3"},
        {add_obj("k4", "0304", 5, 3, 4, 2, 1, obj("0101", 0, R"([{"dpid":25,"value":1},{"dpid":26,"value":1}])")), "k4"},
        {add_obj("n1", "0300", 6, 2, 1, 4, 1, obj("0102", 1, R"([{"dpid":22,"value":0},{"dpid":23,"value":0}])")), "n1"},
    };
    for (auto& a : adds) {
        std::string r = reply_to(a.request);
        EXPECT_NE(r.find("\"cmd\":\t\"addPanelObjRes\""), std::string::npos) << r;
        EXPECT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    }

    // Key 3 toggles gear 2 on, then off again.
    press(5, 2, kShort);
    EXPECT_TRUE(level_is(2, [](uint8_t l) { return l > 0; })) << transcript();
    expect_reports({"\"devType\":\"0304\""});
    press(5, 2, kShort);
    EXPECT_TRUE(level_is(2, [](uint8_t l) { return l == 0; })) << transcript();

    // Key 1 sets the group (gear 0 and 2) to full.
    press(5, 0, kShort);
    EXPECT_TRUE(level_is(0, [](uint8_t l) { return l == 254; })) << transcript();
    EXPECT_TRUE(level_is(2, [](uint8_t l) { return l == 254; }));

    // Key 2 recalls the scene on gear 1.
    press(5, 1, kShort);
    EXPECT_TRUE(level_is(1, [](uint8_t l) { return l > 150 && l < 254; })) << transcript();

    // Key 4 held: the first long press dims up (already at full), the second one down.
    press(5, 3, kLongStart);
    press(5, 3, kLongStop);
    press(5, 3, kLongStart);
    press(5, 3, kLongRepeat);
    press(5, 3, kLongRepeat);
    press(5, 3, kLongStop);
    EXPECT_TRUE(level_is(0, [](uint8_t l) { return l < 254 && l > 0; })) << transcript();
    EXPECT_EQ(level(0, 2), 254);  // the group's other member is not on that key

    // The knob at about half sets gear 1's level and colour temperature.
    const uint16_t tcBefore = gear(0, 1).tc;
    sim->send_input_event(0, 6, 0, 2, 0, 128);
    EXPECT_TRUE(e2e::wait_until([&] { return gear(0, 1).tc != tcBefore; }, 10s)) << transcript();
    EXPECT_TRUE(level_is(1, [](uint8_t l) { return l > 100 && l < 254; }));

    std::string before = read_panel("0304", 5, 4, 2);
    EXPECT_NE(before.find("\"dpid\":\t25"), std::string::npos) << before;
    EXPECT_NE(before.find("\"type\":\t3"), std::string::npos) << before;

    restart_gateway();
    EXPECT_EQ(read_panel("0304", 5, 4, 2), before);
    std::string knob = read_panel("0300", 6, 1, 4);
    EXPECT_NE(knob.find("\"devType\":\t\"0102\""), std::string::npos) << knob;
    // The knob still drives gear 1 after the restart. Input events count only once the
    // gateway has finished its start-up reads, so the knob is turned until the gear follows.
    uint8_t pos = 254;
    EXPECT_TRUE(e2e::wait_until(
        [&] {
            pos = pos == 254 ? 255 : 254;
            sim->send_input_event(0, 6, 0, 2, 0, pos);
            return level(0, 1) >= 250;
        },
        20s))
        << transcript();

    // Deleting key 3's targets leaves the key without an entry.
    std::string del = reply_to(R"({"cmd":"delPanelObj","msgId":"d","gwSn":")" + kSn +
                               R"(","devType":"0304","channel":0,"address":5,"data":{"dpid":1,"keyNo":3,"outObj":[]}})");
    EXPECT_NE(del.find("\"ack\":\ttrue"), std::string::npos) << del;
    std::string gone = read_panel("0304", 5, 3, 1);
    EXPECT_NE(gone.find("\"outObj\":\t[]"), std::string::npos) << gone;
}

// setPanelArg writes the key timings into the panel and the key states into the model; "ack"
// answers for the key states only, so a panel outside the registry still answers true. getPanelArg
// answers from the record, or from what the panel reports on the bus.
TEST_F(PanelE2E, KeyTimingsAndKeyStatesAreSetAndReadBack) {
    auto panel_arg = [&](int addr, const std::string& rest) {
        return reply_to(R"({"cmd":"setPanelArg","msgId":"a","gwSn":")" + kSn + R"(","devType":"0304","channel":0,"address":)" +
                        std::to_string(addr) + "," + rest + "}");
    };
    struct Case {
        const char* what;
        int address;
        std::string rest;
        bool ack;
    } cases[] = {
        {"the long press timing", 5, R"("paramer":{"longPressTime":80})", true},
        {"timings of a panel outside the registry", 9, R"("paramer":{"shortPressTime":500})", true},
        {"a key state with a toggle mode", 5, R"("data":[{"keyNo":2,"enable":true,"value":{"dpid":1,"mode":129}}])", true},
        {"a key disabled without a mode", 5, R"("data":[{"keyNo":3,"enable":false,"value":{"dpid":1}}])", true},
        {"a mode that is none of the key modes", 5, R"("data":[{"keyNo":2,"enable":true,"value":{"dpid":1,"mode":7}}])",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string r = panel_arg(c.address, c.rest);
        EXPECT_EQ(r, "{\n\t\"cmd\":\t\"setPanelArgRes\",\n\t\"gwSn\":\t\"" + kSn +
                         "\",\n\t\"msgId\":\t\"a\",\n\t\"devType\":\t\"0304\",\n\t\"address\":\t" +
                         std::to_string(c.address) + ",\n\t\"channel\":\t0,\n\t\"ack\":\t" + (c.ack ? "true" : "false") +
                         "\n}");
    }
    EXPECT_TRUE(e2e::wait_until([&] { return query_int(root.path("/DALI/panel.db"),
                                                       "select longTime from tb_panel_paramer where address=5") == 80; },
                                10s));
    const std::string key2 = read_panel("0304", 5, 2, 1);
    EXPECT_NE(key2.find("\"enable\":\ttrue"), std::string::npos) << key2;
    EXPECT_NE(key2.find("\"mode\":\t129"), std::string::npos) << key2;
    EXPECT_NE(read_panel("0304", 5, 3, 1).find("\"enable\":\tfalse"), std::string::npos);

    const std::string get = R"({"cmd":"getPanelArg","msgId":"g","devType":"0304","channel":0,"address":5)";
    const std::string record = reply_to(get + "}");
    EXPECT_NE(record.find("\"cmd\":\t\"getPanelArgRes\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"longPressTime\":\t80"), std::string::npos) << record;
    // From the bus: the timer keys of the read. The panel is registered for all its instances,
    // which answer no query as one, so the stored timings stay.
    const std::string bus = reply_to(get + R"(,"fromBus":true})", 30000);
    EXPECT_NE(bus.find("\"paramer\":\t{\n\t\t\"shortTime\":\t20,\n\t\t\"doubleTime\":\t20,\n\t\t\"longTime\":\t80,"),
              std::string::npos)
        << bus;
    EXPECT_EQ(bus.find("PressTime"), std::string::npos) << bus;
    // A panel that is not there gets no answer from the record.
    EXPECT_EQ(reply_to(R"({"cmd":"getPanelArg","msgId":"n","devType":"0304","channel":0,"address":9})", 3000), "");
}

}  // namespace
