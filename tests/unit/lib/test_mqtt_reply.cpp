// The reply head: its members in the order the apps read them, msgId only when the request had one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mqtt/mqtt_reply.h"

namespace {

// cJSON_PrintUnformatted hands over a heap string, so a unique_ptr with cJSON_free as deleter
// releases it on both paths. A failed print gives null and yields an empty string, which matches
// none of the expected texts.
std::string text(const cjson_ptr& r) {
    std::unique_ptr<char, decltype(&cJSON_free)> s(cJSON_PrintUnformatted(r.get()), cJSON_free);
    return s ? s.get() : "";
}

// An empty msgId counts as given and is written as an empty member; a null pointer leaves the
// member out. Comparing the printed text checks the order as well as the values.
TEST(MqttReply, HeadHoldsCmdMsgIdAndGwSnInThatOrder) {
    struct Case {
        const char* msgid;
        const char* want;
    } cases[] = {
        {"m-1", R"({"cmd":"addOneClickExeRes","msgId":"m-1","gwSn":"GW01"})"},
        {"", R"({"cmd":"addOneClickExeRes","msgId":"","gwSn":"GW01"})"},
        {nullptr, R"({"cmd":"addOneClickExeRes","gwSn":"GW01"})"},
    };
    for (const Case& c : cases) {
        cjson_ptr r = mqtt_reply_head("addOneClickExeRes", c.msgid, "GW01");
        ASSERT_TRUE(r);
        EXPECT_EQ(text(r), c.want) << (c.msgid ? c.msgid : "(null)");
    }
}

TEST(MqttReply, PropertyEntriesKeepDpidThenDataTypeInOrder) {
    cjson_ptr arr(cJSON_CreateArray());
    ASSERT_TRUE(arr);
    mqtt_reply_property(arr.get(), 20, "bool");
    mqtt_reply_property(arr.get(), 22, "uint16");
    EXPECT_EQ(text(arr), R"([{"dpid":20,"dataType":"bool"},{"dpid":22,"dataType":"uint16"}])");
}

}  // namespace
