// Reports through the built-in broker: the online-status text and the records the main loop
// publishes.
#include "broker_fixture.h"

namespace {

// ---- reports ----

TEST(Reports, OnlineStatusText) {
    // Sets the serial number that every expected text below carries as gwSn.
    snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", kSn);
    // The cases pin down when devType gets a two-digit suffix. Type 0202 with 4 instances becomes
    // "020204", but with 1 instance it stays "0202", and type 0203 stays bare even with 4. The
    // suffix is the instance count, not instanceNo, which is 3 in those rows.
    struct Case {
        uint16_t type;
        uint8_t dt, instances, instanceNo;
        uint16_t channel, addr;
        uint8_t online;
        const char* text;
    };
    const Case cases[] = {
        {0x0101, 1, 0, 0, 2, 17, 1,
         "{\"cmd\":\"onlineStatus\",\"gwSn\":\"A1B2C3D4E5F6\",\"data\":[{\"devType\":\"0101\",\"channel\":2,"
         "\"address\":17,\"status\":true}]}"},
        {0x0202, 2, 4, 3, 0, 5, 0,
         "{\"cmd\":\"onlineStatus\",\"gwSn\":\"A1B2C3D4E5F6\",\"data\":[{\"devType\":\"020204\",\"channel\":0,"
         "\"address\":5,\"status\":false}]}"},
        {0x0202, 2, 1, 3, 0, 5, 0,
         "{\"cmd\":\"onlineStatus\",\"gwSn\":\"A1B2C3D4E5F6\",\"data\":[{\"devType\":\"0202\",\"channel\":0,"
         "\"address\":5,\"status\":false}]}"},
        {0x0203, 2, 4, 3, 1, 6, 1,
         "{\"cmd\":\"onlineStatus\",\"gwSn\":\"A1B2C3D4E5F6\",\"data\":[{\"devType\":\"0203\",\"channel\":1,"
         "\"address\":6,\"status\":true}]}"},
    };
    for (const auto& k : cases) {
        char buf[256];
        int n = mqtt_onoffline_text(buf, sizeof buf, k.type, k.dt, k.instances, k.instanceNo, k.channel, k.addr,
                                    k.online);
        // The string is built from the returned length, so that length has to match the text
        // exactly.
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), k.text);
    }
}

// Replies, broadcasts and protocol answers from three threads never interleave on one socket.

// ---- reports, as the main loop publishes them ----

TEST_F(Broker, ReportRecordsBecomeDevStatusAndOnlineStatusAtEverySubscriberInOrder) {
    mqtt_frame_init();
    entrySystemFlag = 1;
    gDaliCmdFlagObj.onlineSearchDevice = 0;
    RawClient a, b;
    a.connect_ok();
    // The two clients subscribe with different QoS so that the header check at the end can tell
    // their copies apart.
    a.subscribe_reply(2);
    b.connect_ok();
    b.subscribe_reply(0);
    device_infor_class dev{};
    dev.mDevType = 0x0102;
    dev.channel = 1;
    dev.mDevAddr = 9;
    // Values of two bytes are big-endian: 0x01F4 is 500 and 0x0FA0 is 4000, the numbers expected
    // in the JSON.
    uint8_t on = 1, level[2] = {0x01, 0xF4}, cct[2] = {0x0F, 0xA0};
    // These calls only put records in the ring; the loop below takes them out and publishes them.
    ASSERT_EQ(mqttReportData(dev, 20, &on, 1), 0);
    ASSERT_EQ(mqttReportData(dev, 22, level, 2), 0);
    ASSERT_EQ(mqttReportData(dev, 23, cct, 2), 0);
    // The main loop's report step: one record at a time from the ring to the publisher.
    uint8_t rec[FRAME_MQTT_PAYLOAD];
    uint16_t size = 0;
    uint8_t flag = 0;
    int n = 0;
    while (mqttTxFrameRead(rec, &size, &flag) == FRAME_RING_OK) {
        report_device_status_iot(rec, static_cast<uint8_t>(size));
        ++n;
    }
    // Three reports must give three records, neither merged nor dropped.
    EXPECT_EQ(n, 3);
    // The same object now describes an input device. Channel 1 and address 9 carry over from above
    // and reappear in the online-status text.
    dev.dt = 2;
    dev.mDevType = 0x0202;
    dev.instanceValue = 4;
    dev.instanceNo = 3;
    // This report bypasses the loop above, yet must reach each subscriber after the three device
    // reports.
    mqtt_report_onoffline(dev, 0);
    for (RawClient* c : {&a, &b}) {
        const char* want[] = {"\"dpid\":20,\"dataType\":\"bool\",\"value\":true", "\"dpid\":22,\"dataType\":\"uint16\",\"value\":500",
                              "\"dpid\":23,\"dataType\":\"uint16\",\"value\":4000"};
        for (const char* w : want) {
            std::string text = publish_payload(c->next());
            EXPECT_NE(text.find("\"cmd\":\"devStatus\""), std::string::npos) << text;
            EXPECT_NE(text.find("\"devType\":\"0102\",\"channel\":1,\"address\":9"), std::string::npos) << text;
            EXPECT_NE(text.find(w), std::string::npos) << text;
        }
        Bytes online = c->next();
        // The outgoing QoS follows the subscription: 0x34 is a PUBLISH with QoS 2 for the first
        // client, 0x30 one with QoS 0 for the second.
        EXPECT_EQ(online[0], c == &a ? 0x34 : 0x30);
        EXPECT_EQ(publish_payload(online),
                  "{\"cmd\":\"onlineStatus\",\"gwSn\":\"A1B2C3D4E5F6\",\"data\":[{\"devType\":\"020204\",\"channel\":1,"
                  "\"address\":9,\"status\":false}]}");
    }
}

}  // namespace
