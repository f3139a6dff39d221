// The built-in broker with the real command dispatcher: replies, refusals, deferred
// acknowledgements and the bounded readers of command fields.
#include "broker_fixture.h"

namespace {

// ---- the real dispatcher ----



TEST_F(Dispatcher, GetVersionRoundTripWithExactReply) {
    RawClient c;
    c.connect_ok();
    c.subscribe_reply();
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"getVersion\",\"msgId\":\"m-1\",\"gwSn\":\"x\"}", 1, 1));
    EXPECT_EQ(c.next(), (Bytes{0x40, 0x02, 0x00, 0x01}));
    Bytes reply = c.next();
    EXPECT_EQ(reply[0], 0x30);  // replies are QoS 0
    EXPECT_EQ(publish_topic(reply), kReplyTopic);
    EXPECT_EQ(publish_payload(reply), kVersionReply);
    // Without a string msgId the key is left out; keys match in any case.
    c.send(publish_packet(kCmdTopic, "{\"CMD\":\"getVersion\",\"msgId\":5}", 0, 0));
    // The request went out at QoS 0, so no PUBACK comes first and the next packet is already the
    // reply.
    std::string bare = publish_payload(c.next());
    EXPECT_EQ(bare.find("msgId"), std::string::npos) << bare;
    EXPECT_NE(bare.find("getVersionRes"), std::string::npos);
}

TEST_F(Dispatcher, RequestsThatGetNoReply) {
    RawClient c;
    c.connect_ok();
    c.subscribe_reply();
    // 49 is the table index of getVersion, yet as a number it names no command: cmd has to be a
    // string. "getversion" fails because command names are matched by case, although keys are not.
    const char* silent[] = {
        "not json", "{\"msgId\":\"1\"}", "{\"cmd\":49}", "{\"cmd\":\"getversion\"}", "{\"cmd\":\"noSuchCommand\"}",
        "{\"cmd\":\"RS485Report\",\"msgId\":\"1\"}", "{\"cmd\":\"LoraWanSend\"}", "{\"cmd\":\"LoraWanReport\"}",
        "{\"cmd\":\"canReport\"}", "[1,2]",
    };
    for (const char* text : silent) c.send(publish_packet(kCmdTopic, text, 0, 0));
    // A request after them is still answered, and is the only answer.
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"getVersion\",\"msgId\":\"m-1\"}", 0, 0));
    // Commands run in the order sent, so an answer to one of the silent requests would arrive here
    // in place of the version reply. The wait after it catches a late one.
    Bytes reply = c.next(3000ms);
    EXPECT_NE(publish_payload(reply).find("getVersionRes"), std::string::npos) << publish_payload(reply);
    EXPECT_TRUE(c.next(300ms).empty());
    EXPECT_EQ(gDaliCmdFlagObj.mqttContrlFlag.load(), 0);
}

// While an MCU firmware transfer holds the link, no command runs (the busy report answers).
TEST_F(Dispatcher, NothingRunsWhileAnMcuTransferHoldsTheLink) {
    int m = -1, sl = -1;
    // The slave end of the pseudo-terminal stands in for the serial port through the link below.
    // The master end is never read or written, but it must stay open, or the slave would see a
    // hangup.
    ASSERT_EQ(openpty(&m, &sl, nullptr, nullptr, nullptr), 0);
    root->mkdir("/dev");
    ASSERT_EQ(symlink(ttyname(sl), root->path("/dev/ttyS2").c_str()), 0);
    uart2_dali_init();  // no MCU answers; the port stays open
    if (uart_mcu_ota_exclusive(1) != 0) GTEST_SKIP() << "link not reservable: " << strerror(errno);
    ASSERT_EQ(uart_mcu_ota_is_active(), 1);
    RawClient c;
    c.connect_ok();
    c.subscribe_reply();
    for (const char* text : {"{\"cmd\":\"getVersion\",\"msgId\":\"b\"}", "not json"})
        c.send(publish_packet(kCmdTopic, text, 0, 0));
    // Whatever the busy report says, the commands themselves did not run.
    for (Bytes p = c.next(500ms); !p.empty(); p = c.next(500ms))
        EXPECT_EQ(publish_payload(p).find("getVersionRes"), std::string::npos) << publish_payload(p);
    EXPECT_EQ(gDaliCmdFlagObj.mqttContrlFlag.load(), 0);
    // Releasing the link lets commands run again. The next request carries a new msgId, so its
    // reply cannot be mistaken for one to the request made during the transfer.
    uart_mcu_ota_exclusive(0);
    c.send(publish_packet(kCmdTopic, "{\"cmd\":\"getVersion\",\"msgId\":\"a\"}", 0, 0));
    EXPECT_NE(publish_payload(c.next()).find("\"msgId\":\t\"a\""), std::string::npos);
    // The UART side is stopped before the descriptors go, so that it does not lose its port while
    // still using it.
    uart2_dali_stop();
    close(m);
    close(sl);
}

TEST(DispatcherTable, NamesAreExactAndComplete) {
    EXPECT_EQ(getMqttCmdType("addGwToProject"), 0);
    EXPECT_EQ(getMqttCmdType("getVersion"), 49);
    EXPECT_EQ(getMqttCmdType("getGatewayEnergyGather"), 104);
    // MQTT_CMD_COUNT, one past the last index, is the result for no match, and a null name gets it
    // too.
    EXPECT_EQ(getMqttCmdType("GetVersion"), MQTT_CMD_COUNT);
    EXPECT_EQ(getMqttCmdType(""), MQTT_CMD_COUNT);
    EXPECT_EQ(getMqttCmdType(nullptr), MQTT_CMD_COUNT);
    EXPECT_EQ(getMqttCmdType("getVersio"), MQTT_CMD_COUNT);    // a prefix
    EXPECT_EQ(getMqttCmdType("getVersion "), MQTT_CMD_COUNT);  // a longer text
    // The round trip also rules out duplicates: if two entries shared a name, the lookup would
    // return the same index for both and one of them would fail.
    for (int i = 0; i < MQTT_CMD_COUNT; ++i) EXPECT_EQ(getMqttCmdType(mqttCmdName(i)), i) << mqttCmdName(i);
}

TEST(DispatcherReaders, BoundedReaders) {
    cJSON* j = cJSON_Parse("{\"s\":\"abc\",\"n\":3,\"f\":1.5,\"neg\":-1,\"big\":70000,\"ip\":\"10.0.0.1\","
                           "\"badip\":\"10.0.0.256\",\"shortip\":\"1.2.3\"}");
    ASSERT_NE(j, nullptr);
    // "S" finds the key "s", and the limit counts characters without the terminator: "abc" fits 3
    // but is refused, not shortened, at 2. The caller frees the copy.
    char* s = mqtt_dup_json_string_limited(j, "S", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    free(s);
    EXPECT_EQ(mqtt_dup_json_string_limited(j, "s", 2), nullptr);
    EXPECT_EQ(mqtt_dup_json_string_limited(j, "n", 9), nullptr);
    uint32_t v = 99;
    EXPECT_EQ(mqtt_ota_uint(j, "n", 10, &v, 1), 0);
    EXPECT_EQ(v, 3u);
    // The last argument tells whether the field is required. A missing optional field succeeds and
    // overwrites v, here the 3 left by the call before, with 0; a missing required one gives -1.
    EXPECT_EQ(mqtt_ota_uint(j, "missing", 10, &v, 0), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(mqtt_ota_uint(j, "missing", 10, &v, 1), -1);
    EXPECT_EQ(mqtt_ota_uint(j, "f", 10, &v, 1), -1);
    EXPECT_EQ(mqtt_ota_uint(j, "neg", 10, &v, 1), -1);
    // Values out of range are refused rather than cut down: 70000 kept to 16 bits would pass as
    // 4464. Likewise 1.5 is not rounded and -1 does not wrap.
    EXPECT_EQ(mqtt_ota_uint(j, "big", 65536, &v, 1), -1);
    EXPECT_EQ(mqtt_ota_uint(j, "s", 10, &v, 1), -1);
    char* ip = mqtt_dup_json_ipv4(j, "ip");
    ASSERT_NE(ip, nullptr);
    EXPECT_STREQ(ip, "10.0.0.1");
    free(ip);
    EXPECT_EQ(mqtt_dup_json_ipv4(j, "badip"), nullptr);
    EXPECT_EQ(mqtt_dup_json_ipv4(j, "shortip"), nullptr);
    char buf[4];
    // Four bytes hold three characters and the terminator, so the text is cut to fit; a null
    // source leaves an empty string.
    safe_str_copy(buf, sizeof buf, "abcdef");
    EXPECT_STREQ(buf, "abc");
    safe_str_copy(buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "");
    cJSON_Delete(j);
}

TEST(DispatcherReaders, EncryptedFieldLimits) {
    char out[64];
    // Odd length, too long and non-hex text are refused before any decryption.
    EXPECT_EQ(mqtt_decrypt_hex_to_buffer("abc", out, sizeof out, "t"), -1);
    // 514 is even and every character is a hex digit, so only the length can be the reason for
    // this refusal.
    EXPECT_EQ(mqtt_decrypt_hex_to_buffer(std::string(514, 'a').c_str(), out, sizeof out, "t"), -1);
    EXPECT_EQ(mqtt_decrypt_hex_to_buffer("zz", out, sizeof out, "t"), -1);
    EXPECT_EQ(mqtt_decrypt_hex_to_buffer("", out, sizeof out, "t"), -1);
}

// ---- deferred acknowledgements ----

TEST_F(Broker, DeferredAcknowledgementsGoToTheirOwnRequestersAfterTheQueueDrains) {
    RawClient a, b;
    a.connect_ok();
    b.connect_ok();
    int ca = client_number(a), cb = client_number(b);
    ASSERT_GT(ca, 0);
    ASSERT_GT(cb, 0);
    // The fourth and fifth arguments come back in the reply as channel and groupId, 1 and 7 here,
    // and the last one as msgId.
    mqtt_cmd_status_defer(MQTT_WAIT_ADD_GROUP, ca, 0, 1, 7, "ga");
    mqtt_cmd_status_defer(MQTT_WAIT_ADD_GROUP, cb, 0, 2, 8, "gb");
    mqtt_cmd_status_defer(MQTT_WAIT_CONFIG_DEVICE, ca, 0, 0, 0, "cfg");
    EXPECT_EQ(mqtt_cmd_status_busy(), 1);
    // Two group requests are waiting and this still reads 1, so it is not a count of them.
    EXPECT_EQ(mqtt_cmd_status.mqttCmdAddGroup.load(), 1);
    gDaliCmdFlagObj.uartFrameFlag = 1;
    mqtt_cmd_status_route();  // state 0: noticed, nothing sent
    mqtt_cmd_status_route();  // MCU frames still queued: wait
    EXPECT_TRUE(a.next(200ms).empty());
    gDaliCmdFlagObj.uartFrameFlag = 0;
    mqtt_cmd_status_route();
    // Client a deferred "ga" before "cfg" but receives "cfg" first, so replies do not follow the
    // order of deferral. All three come from the single route call above.
    std::string first = publish_payload(a.next());
    std::string second = publish_payload(a.next());
    std::string other = publish_payload(b.next());
    EXPECT_EQ(first,
              "{\n\t\"cmd\":\t\"setDevParamRes\",\n\t\"msgId\":\t\"cfg\",\n\t\"channel\":\t0,\n\t\"gwSn\":\t"
              "\"A1B2C3D4E5F6\",\n\t\"ack\":\ttrue\n}");
    EXPECT_EQ(second,
              "{\n\t\"cmd\":\t\"addGroupRes\",\n\t\"msgId\":\t\"ga\",\n\t\"channel\":\t1,\n\t\"groupId\":\t7,\n\t"
              "\"gwSn\":\t\"A1B2C3D4E5F6\",\n\t\"ack\":\ttrue\n}");
    EXPECT_NE(other.find("\"gb\""), std::string::npos) << other;
    EXPECT_NE(other.find("\"groupId\":\t8"), std::string::npos) << other;
    EXPECT_EQ(mqtt_cmd_status_busy(), 0);
    EXPECT_EQ(mqtt_cmd_status.mqttCmdAddGroup.load(), 0);
}

TEST_F(Broker, DeferredAcknowledgementReportsARefusedFrame) {
    RawClient a;
    a.connect_ok();
    int ca = client_number(a);
    // As the dispatcher brackets a command: the reply is held until the command ends.
    mqtt_cmd_status_begin();
    mqtt_cmd_status_defer(MQTT_WAIT_DEL_SCENE, ca, 0, 3, 12, "ds");
    // This call names no client; it turns the acknowledgement deferred within the open command
    // into "ack": false.
    mqtt_cmd_status_note_refused();
    mqtt_cmd_status_route();
    // One call may only notice the waiting entry, as in the test above, so a second is needed to
    // show that it is the open command that holds the reply back.
    mqtt_cmd_status_route();
    EXPECT_TRUE(a.next(200ms).empty());  // still inside the command
    mqtt_cmd_status_end();
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
    std::string text = publish_payload(a.next());
    EXPECT_NE(text.find("\"delSceneRes\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"sceneId\":\t12"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ack\":\tfalse"), std::string::npos) << text;
}

TEST_F(Broker, BusBusyAnswer) {
    RawClient a;
    a.connect_ok();
    int ca = client_number(a);
    // The client has not subscribed to the reply topic: a direct answer is addressed by client
    // number and needs no subscription.
    sendBusBusyData(ca, "m9", 0);
    EXPECT_EQ(publish_payload(a.next()),
              "{\n\t\"cmd\":\t\"statusBus\",\n\t\"msgId\":\t\"m9\",\n\t\"gwSn\":\t\"A1B2C3D4E5F6\",\n\t\"value\":\ttrue\n}");
}

}  // namespace
