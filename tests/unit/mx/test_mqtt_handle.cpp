// Command chain of the single-bus program through the real broker: names no family runs yet get
// no reply, the envelope's guards, the busy answer of a running MCU update and the reply helpers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "mqttServer/mqtt_server.h"
#include "ota/ota.h"
#include "testutil/temp_root.h"
#include "broker_support.h"

namespace {

using mxtest::Client;

// Payloads go straight into MqttMessageHandle with the descriptor of a connected client, and
// answers are read back from that client, so the handler, the broker and the socket are all on the
// path. Silence is shown by a read with a short limit that returns an empty text. The update flag
// and ota_g are globals shared by the whole process, so TearDown clears the flag; left set, it
// would turn the next test's commands into update answers. The text and number accessors are
// tested without the fixture, as they need no broker.
class Chain : public ::testing::Test {
protected:
    void SetUp() override {
        logFrameInit();
        ASSERT_EQ(mxtest::serve_as("SN0002"), 0);
    }
    void TearDown() override { gDaliCmdFlagObj.upgradeMcuFlag.store(0); }
    TempRoot root;
};

TEST_F(Chain, PayloadsNoEntryRunsGetNoReplyAndLeaveTheFlagClear) {
    Client c;
    // The payloads fail at different depths: text that does not parse, an array in place of an
    // object, a "cmd" that is a number or absent, and names that are not run. "READDEV" shows that
    // names are matched with their case.
    for (const char* p : {"not json", "[1,2]", "{\"cmd\":5}", "{\"msgId\":\"1\"}", "{\"cmd\":\"noSuchCmd\"}",
                          "{\"cmd\":\"READDEV\"}", "{\"cmd\":\"addPanelObj\",\"msgId\":\"m\"}"}) {
        MqttMessageHandle(c.client, p);
        EXPECT_EQ(gDaliCmdFlagObj.mqttContrlFlag.load(), 0) << p;
    }
    // One wait after the loop covers the whole list, because a reply to an earlier payload would
    // still be there to read.
    EXPECT_EQ(c.next_publish(200), "");
}

TEST_F(Chain, RunningMcuUpdateAnswersItsStarterOnly) {
    Client starter, other;
    // The answer is built from ota_g, not from the incoming command: it goes to the client stored
    // here and names this file, although the command comes from the other client.
    ota_g.mqttClientFd = starter.client;
    std::strcpy(ota_g.msgid, "ota-1");
    std::strcpy(ota_g.fileName, "mcu.bin");
    std::strcpy(ota_g.version, "1.2");
    gDaliCmdFlagObj.upgradeMcuFlag.store(1);
    MqttMessageHandle(other.client, "{\"cmd\":\"readDev\",\"msgId\":\"x\"}");
    std::string got = starter.next_publish();
    EXPECT_NE(got.find("\"cmd\":\t\"otaUpgradeRes\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"ack\":\t\"UPDATING\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"otaFileName\":\t\"mcu.bin\""), std::string::npos) << got;
    EXPECT_EQ(other.next_publish(200), "");
}

TEST_F(Chain, ReplyHelpersAnswerTheAskingClient) {
    Client c;
    mqtt_send_simple_ack(c.client, "delDevRes", "m1", 1);
    EXPECT_EQ(c.next_publish(), "{\n\t\"cmd\":\t\"delDevRes\",\n\t\"msgId\":\t\"m1\",\n\t\"gwSn\":\t\"SN0002\",\n\t\"ack\":\ttrue\n}");
    sendBusBusyData(c.client, "m2");
    EXPECT_EQ(c.next_publish(),
              "{\n\t\"cmd\":\t\"statusBus\",\n\t\"msgId\":\t\"m2\",\n\t\"gwSn\":\t\"SN0002\",\n\t\"value\":\ttrue\n}");
    mqtt_cmd_status_t st{};
    st.ClientFd = c.client;
    st.channel = 0;
    // The shared group or scene field comes out as "groupId":3 under this reply name.
    st.grp_scene_value = 3;
    std::strcpy(st.msgid, "m3");
    send_mqtt_bak_data(st, "writeGroupRes", 1);
    EXPECT_EQ(c.next_publish(), "{\n\t\"cmd\":\t\"writeGroupRes\",\n\t\"msgId\":\t\"m3\",\n\t\"channel\":\t0,\n\t\"groupId\":\t3,"
                                "\n\t\"gwSn\":\t\"SN0002\",\n\t\"ack\":\ttrue\n}");
}

TEST(ChainText, AccessorsAndCopy) {
    char buf[256];
    std::string longer(300, 'm');
    mqtt_copy_text(buf, sizeof buf, longer.c_str());
    // A buffer of 256 bytes keeps 255 characters and the terminator, so the 300 are cut.
    EXPECT_EQ(std::string(buf), std::string(255, 'm'));
    // A null source empties the buffer instead of leaving the 255 characters from before.
    mqtt_copy_text(buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "");
    cJSON* o = cJSON_Parse("{\"a\":true,\"b\":1,\"c\":2.9,\"d\":-2.9,\"e\":\"1\",\"f\":1e20}");
    EXPECT_EQ(mqtt_get_bool_item(o, "a", 7), 1);
    // The default is for an absent member only: a number 1 is present but not a JSON true, so it
    // gives 0 and not 7.
    EXPECT_EQ(mqtt_get_bool_item(o, "b", 7), 0);
    EXPECT_EQ(mqtt_get_bool_item(o, "zz", 7), 7);
    // Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. A string, or a number too
    // large for an int such as 1e20, gives the fallback 9.
    EXPECT_EQ(mqtt_json_number_value(cJSON_GetObjectItem(o, "c"), 9), 2);
    EXPECT_EQ(mqtt_json_number_value(cJSON_GetObjectItem(o, "d"), 9), -2);
    EXPECT_EQ(mqtt_json_number_value(cJSON_GetObjectItem(o, "e"), 9), 9);
    EXPECT_EQ(mqtt_json_number_value(cJSON_GetObjectItem(o, "f"), 9), 9);
    EXPECT_EQ(mqtt_json_is_true(cJSON_GetObjectItem(o, "a")), 1);
    // cJSON_GetObjectItem returns null for an absent member, so null has to be accepted here.
    EXPECT_EQ(mqtt_json_is_true(nullptr), 0);
    cJSON_Delete(o);
}

}  // namespace
