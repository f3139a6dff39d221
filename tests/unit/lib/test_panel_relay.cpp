// The panel arithmetic and relay text both gateways share.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "panel/panel_relay.h"
#include "platform/owners.h"

namespace {

// Walks the child list, so the names come in the order they stand in the text. The argument must
// be an object, since array elements have no name; null gives an empty list.
std::vector<std::string> member_names(const cJSON* o) {
    std::vector<std::string> out;
    for (const cJSON* c = o ? o->child : nullptr; c; c = c->next) out.emplace_back(c->string);
    return out;
}

// The expected values follow position * 1000 / 255 for the level and 1000 + position * 9000 / 255
// for kelvin, both rounded down. Position 128 gives 501.96, so 501, and 1000 + 4517.6, so 5517.
TEST(PanelRelay, KnobPositionToLevelAndKelvin) {
    struct {
        uint8_t position;
        uint16_t level, kelvin;
    } cases[] = {{0, 0, 1000}, {1, 3, 1035}, {128, 501, 5517}, {254, 996, 9964}, {255, 1000, 10000}};
    for (const auto& c : cases) {
        EXPECT_EQ(panel_knob_level(c.position), c.level) << int(c.position);
        EXPECT_EQ(panel_knob_cct(c.position), c.kelvin) << int(c.position);
    }
}

TEST(PanelRelay, TextCarriesTheMembersInOrderAndModeOnlyWhenAsked) {
    panel_relay_event_t e{};
    e.devType = 0x0302;
    e.channel = 1;
    e.address = 9;
    e.udpDpid = 300;
    e.type = 4;
    e.keyNo = 2;
    e.dpid = 1;
    // Set although the first text must leave it out: with dpid 1 the value is dropped, and with
    // the knob's dpid further down the same 77 appears.
    e.value = 77;
    cjson_ptr j(cJSON_Parse(panel_relay_json("GW0001", e).c_str()));
    ASSERT_TRUE(j);
    EXPECT_EQ(member_names(j.get()), (std::vector<std::string>{"gwSn", "cmd", "data"}));
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "gwSn")->valuestring, "GW0001");
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "cmd")->valuestring, "devStatus");
    const cJSON* data = cJSON_GetObjectItem(j.get(), "data");
    ASSERT_EQ(cJSON_GetArraySize(data), 1);
    const cJSON* o = cJSON_GetArrayItem(data, 0);
    EXPECT_EQ(member_names(o),
              (std::vector<std::string>{"devType", "channel", "address", "udpDpid", "type", "property"}));
    // The type is written as four hex digits in a string, while udpDpid is a number.
    EXPECT_STREQ(cJSON_GetObjectItem(o, "devType")->valuestring, "0302");
    EXPECT_EQ(cJSON_GetObjectItem(o, "udpDpid")->valueint, 300);
    const cJSON* prop = cJSON_GetObjectItem(o, "property");
    EXPECT_EQ(member_names(prop), (std::vector<std::string>{"keyNo", "dpid"})) << "no position for a key press";

    e.withMode = true;
    e.mode = -1;
    e.dpid = PANEL_RELAY_KNOB_DPID;
    // The reset frees the first tree, so the pointers borrowed from it are dead and are looked up
    // again below. A null serial becomes an empty string, not a missing member.
    j.reset(cJSON_Parse(panel_relay_json(nullptr, e).c_str()));
    ASSERT_TRUE(j);
    EXPECT_STREQ(cJSON_GetObjectItem(j.get(), "gwSn")->valuestring, "");
    o = cJSON_GetArrayItem(cJSON_GetObjectItem(j.get(), "data"), 0);
    EXPECT_EQ(member_names(o),
              (std::vector<std::string>{"devType", "channel", "address", "udpDpid", "type", "mode", "property"}));
    // A negative mode is still written; withMode decides whether the member appears, not the
    // value.
    EXPECT_EQ(cJSON_GetObjectItem(o, "mode")->valueint, -1);
    prop = cJSON_GetObjectItem(o, "property");
    EXPECT_EQ(member_names(prop), (std::vector<std::string>{"keyNo", "dpid", "value"}));
    EXPECT_EQ(cJSON_GetObjectItem(prop, "value")->valueint, 77);
}

}  // namespace
