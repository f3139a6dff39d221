// Device commands of the single-bus program through the real command chain, registry and broker:
// the writeDev property table and its carry-over between entries, input events, the busy
// answers, setDevParam with its deferred acknowledgement, renaming and deletion; and the
// acknowledgement route answering each requester.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "broker_support.h"
#include "dali/frame_ring.h"
#include "device/deviceDb.h"
#include "device/device_search.h"
#include "device_support.h"
#include "mqttServer/mqtt_report.h"
#include "mqttServer/mqtt_server.h"

namespace {

using devtest::sent;
using mxtest::Client;

std::string lamp(uint16_t addr, const std::string& props, const std::string& type = "0102") {
    return "{\"devType\":\"" + type + "\",\"address\":" + std::to_string(addr) + ",\"channel\":0,\"property\":[" +
           props + "]}";
}

std::string write_dev(const std::string& entries, const std::string& msgId = "w1") {
    return "{\"cmd\":\"writeDev\",\"msgId\":\"" + msgId + "\",\"gwSn\":\"SN0031\",\"data\":[" + entries + "]}";
}

// Every DALI frame the commands put on the bus, as "AA DD" pairs in order.
std::string bus_pairs() {
    std::string out;
    for (const auto& s : sent()) {
        if (s.frame.size() < 12) continue;
        if (!out.empty()) out += " | ";
        out += s.pairs();
    }
    return out;
}

class DeviceCmd : public devtest::Fixture {
protected:
    void SetUp() override {
        devtest::Fixture::SetUp();
        ASSERT_EQ(mxtest::serve_as("SN0031"), 0);
        mqttSearchBusFlag.store(0);
        bus_cmd_t.flag.store(0);
        drain_pending();
        uint8_t b[256];
        uint16_t n = 0;
        while (sensorFrameRead(b, &n) == FRAME_RING_OK && n) {
        }
    }
    void TearDown() override {
        mqttSearchBusFlag.store(0);
        bus_cmd_t.flag.store(0);
        drain_pending();
        devtest::Fixture::TearDown();
    }
    static void drain_pending() {
        mqtt_cmd_status_t who{};
        for (int i = 0; i < 16; ++i) mqtt_cmd_status_take(static_cast<uint16_t>(1u << i), &who);
        gDaliCmdFlagObj.uartFrameFlag.store(0);
        mqtt_cmd_status_route();  // leaves the route idle whatever state a test left it in
        mqtt_cmd_status_route();
    }
    std::string ask(Client& c, const std::string& json) {
        MqttMessageHandle(c.client, json.c_str());
        return c.next_publish(2000);
    }
};

const char* kAck = "{\n\t\"cmd\":\t\"writeDevRes\",\n\t\"msgId\":\t\"w1\",\n\t\"gwSn\":\t\"SN0031\",\n\t\"ack\":\ttrue\n}";

TEST_F(DeviceCmd, WriteDevPropertiesCarryOverAndActionsReplaceTheMask) {
    add(0x0102, 5);
    add(0x0102, 6);
    add(0x0102, 0x0305);
    add(0x0101, 8);
    struct Case {
        const char* what;
        std::string entries;
        std::string pairs;  // control frames of the batch
    } cases[] = {
        // The second entry sets only the switch but inherits the first entry's brightness.
        {"carry-over", lamp(5, "{\"dpid\":22,\"value\":500}") + "," + lamp(6, "{\"dpid\":20,\"value\":true}"),
         "0A E5 0C E5"},
        {"switch alone", lamp(6, "{\"dpid\":20,\"value\":true}"), "0D 0A"},
        {"switch off", lamp(6, "{\"dpid\":20,\"value\":false}"), "0C 00"},
        // An action after a value: only the action.
        {"dim then up", lamp(5, "{\"dpid\":22,\"value\":500},{\"dpid\":25}"), "0B 01"},
        {"step down", lamp(5, "{\"dpid\":32}"), "0B 04"},
        // A value after an action adds its bit: no longer a lone action, the level is sent.
        {"up then dim", lamp(5, "{\"dpid\":25},{\"dpid\":22,\"value\":500}"), "0A E5"},
        // Instance 3 in the type's last two digits moves the address to 0x0305; 0x21 (33) does not.
        {"instance 3", lamp(5, "{\"dpid\":20,\"value\":false}", "010203"), "0A 00"},
        {"instance 33", lamp(5, "{\"dpid\":20,\"value\":false}", "010221"), "0A 00"},
        // dpid 30, 33 and 0 are ignored, 24 with a text that is no colour too: with nothing to carry
        // out the dimmer is not sent its recorded level (which would switch it off).
        {"ignored", lamp(8, "{\"dpid\":30,\"value\":1},{\"dpid\":33,\"value\":1},{\"dpid\":0},{\"dpid\":24,\"value\":\"12\"}", "0101"),
         ""},
        {"no property", lamp(8, "", "0101"), ""},
    };
    Client c;
    for (const auto& k : cases) {
        devtest::clear_sent();
        EXPECT_EQ(ask(c, write_dev(k.entries)), kAck) << k.what;
        std::string got = bus_pairs();
        EXPECT_EQ(got, k.pairs) << k.what;
    }
    // Instance 3 reached the record at 0x0305, instance 33 the one at 5.
    ASSERT_NE(devtest::find(0x0102, 0x0305), nullptr);
    EXPECT_EQ(devtest::find(0x0102, 0x0305)->mDeviceData.status, 0);
}

TEST_F(DeviceCmd, BroadcastOnlyAsTheLastEntry) {
    add(0x0102, 5);
    Client c;
    ASSERT_EQ(ask(c, write_dev(lamp(5, "{\"dpid\":20,\"value\":false}") + "," +
                               lamp(0xFF, "{\"dpid\":20,\"value\":false}", "FFFF"))),
              kAck);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u) << bus_pairs();
    EXPECT_EQ(s[0].cmd(), 0x0601);  // the broadcast goes at once
    EXPECT_EQ(s[0].pairs(), "FE 00");
    EXPECT_EQ(s[1].cmd(), 0x0603);  // then the batch of the lamp
    EXPECT_EQ(s[1].pairs(), "0A 00");
    devtest::clear_sent();
    // In the middle of the list the broadcast type names no device.
    ASSERT_EQ(ask(c, write_dev(lamp(0xFF, "{\"dpid\":20,\"value\":false}", "FFFF") + "," +
                               lamp(5, "{\"dpid\":20,\"value\":true}"))),
              kAck);
    s = sent();
    ASSERT_EQ(s.size(), 1u) << bus_pairs();
    EXPECT_EQ(s[0].cmd(), 0x0603);
}

TEST_F(DeviceCmd, InputEventsGoToTheSensorRingNotTheBus) {
    add(0x0102, 5);
    Client c;
    ASSERT_EQ(ask(c, write_dev(lamp(7, "{\"dpid\":1,\"value\":200},{\"dpid\":22,\"value\":100}", "0201"))), kAck);
    EXPECT_EQ(bus_pairs(), "");
    uint8_t b[256];
    uint16_t n = 0;
    ASSERT_EQ(sensorFrameRead(b, &n), FRAME_RING_OK);
    EXPECT_EQ(devtest::hex(devtest::Bytes(b, b + n)), "02 01 00 00 00 07 01 00 C8 00 53 4E 30 30 33 31");
    EXPECT_NE(sensorFrameRead(b, &n), FRAME_RING_OK);
}

TEST_F(DeviceCmd, BadRequestsAreAcknowledgedAndChangeNothing) {
    add(0x0102, 5);
    Client c;
    for (const std::string& data : {std::string(""), std::string("{}"), lamp(5, "") ,
                                    std::string("{\"address\":5,\"property\":[{\"dpid\":20,\"value\":true}]}"),
                                    std::string("{\"devType\":\"0102\",\"property\":[{\"dpid\":20,\"value\":true}]}"),
                                    std::string("{\"devType\":102,\"address\":5,\"property\":[{\"dpid\":20}]}"),
                                    std::string("{\"devType\":\"0102\",\"address\":5,\"property\":{\"dpid\":20}}")}) {
        devtest::clear_sent();
        EXPECT_EQ(ask(c, write_dev(data)), kAck) << data;
        EXPECT_EQ(bus_pairs(), "") << data;
    }
    // "data" that is no array.
    EXPECT_EQ(ask(c, "{\"cmd\":\"writeDev\",\"msgId\":\"w1\",\"data\":{\"devType\":\"0102\"}}"),
              "{\n\t\"cmd\":\t\"writeDevRes\",\n\t\"msgId\":\t\"w1\",\n\t\"gwSn\":\t\"SN0031\",\n\t\"ack\":\ttrue\n}");
    EXPECT_EQ(bus_pairs(), "");
    // A msgId that is not text is left out of the reply.
    EXPECT_EQ(ask(c, "{\"cmd\":\"delDev\",\"msgId\":7}"),
              "{\n\t\"cmd\":\t\"delDevRes\",\n\t\"gwSn\":\t\"SN0031\",\n\t\"ack\":\ttrue\n}");
    EXPECT_NE(devtest::find(0x0102, 5), nullptr);
}

TEST_F(DeviceCmd, BusyAnswersWhileASearchRunsOrAnAcknowledgementWaits) {
    add(0x0102, 5);
    Client c;
    mqttSearchBusFlag.store(1);
    bus_cmd_t.flag.store(3);
    const std::string group_busy =
        "{\n\t\"cmd\":\t\"getGroupRes\",\n\t\"msgId\":\t\"b1\",\n\t\"searchFlag\":\t\"busDevice\",\n\t\"gwSn\":\t"
        "\"SN0031\",\n\t\"searchStatus\":\t2\n}";
    for (const char* cmd : {"writeDev", "setDevParam", "setDevName", "delDev", "readDev", "getDevParam"}) {
        EXPECT_EQ(ask(c, std::string("{\"cmd\":\"") + cmd + "\",\"msgId\":\"b1\",\"data\":[{\"devType\":\"0102\","
                                                             "\"address\":5,\"name\":\"x\",\"property\":[{\"dpid\":20,"
                                                             "\"value\":true}]}]}"),
                  group_busy)
            << cmd;
    }
    bus_cmd_t.flag.store(2);
    EXPECT_NE(ask(c, "{\"cmd\":\"writeDev\",\"msgId\":\"b1\"}").find("\"cmd\":\t\"searchDevRes\""), std::string::npos);
    EXPECT_EQ(bus_pairs(), "");
    EXPECT_NE(devtest::find(0x0102, 5), nullptr);
    EXPECT_EQ(mqtt_cmd_status_pending(), 0);

    // A stop requested (2) is no running search; a pending acknowledgement makes the bus busy.
    mqttSearchBusFlag.store(2);
    mqtt_cmd_status_store(mqttCmdAddGroup, c.client, "g1", 0, 3);
    const std::string bus_busy =
        "{\n\t\"cmd\":\t\"statusBus\",\n\t\"msgId\":\t\"b2\",\n\t\"gwSn\":\t\"SN0031\",\n\t\"value\":\ttrue\n}";
    EXPECT_EQ(ask(c, write_dev(lamp(5, "{\"dpid\":20,\"value\":true}"), "b2")), bus_busy);
    EXPECT_EQ(ask(c, "{\"cmd\":\"setDevParam\",\"msgId\":\"b2\",\"data\":[]}"), bus_busy);
    EXPECT_EQ(bus_pairs(), "");
    // Renaming does not wait for the bus.
    EXPECT_NE(ask(c, "{\"cmd\":\"setDevName\",\"msgId\":\"b3\",\"data\":[]}").find("setDevNameRes"), std::string::npos);
}

// While a stop is processed the reads get the search-busy reply, not silence.
TEST_F(DeviceCmd, ReadsAreAnsweredWhileASearchStopIsProcessed) {
    add(0x0102, 5);
    Client c;
    mqttSearchBusFlag.store(2);
    bus_cmd_t.flag.store(5);
    const std::string busy = "{\n\t\"msgId\":\t\"r1\",\n\t\"searchFlag\":\t\"busDevice\",\n\t\"gwSn\":\t"
                             "\"SN0031\",\n\t\"searchStatus\":\t2\n}";
    EXPECT_EQ(ask(c, "{\"cmd\":\"readDev\",\"msgId\":\"r1\",\"data\":[{\"devType\":\"0102\",\"address\":5,"
                     "\"channel\":0}]}"),
              busy);
    EXPECT_EQ(ask(c, "{\"cmd\":\"getDevParam\",\"msgId\":\"r1\",\"devType\":\"0102\",\"channel\":0,"
                     "\"address\":5,\"fromBus\":false}"),
              busy);
    EXPECT_EQ(bus_pairs(), "");
}

TEST_F(DeviceCmd, SetDevParamChecksTheDrivingCurrentAndAnswersWhenTheBusIsQuiet) {
    add(0x0102, 5);
    Client c, other;
    struct {
        int current;
        uint16_t stored;
    } cases[] = {{99, 0}, {100, 100}, {5000, 5000}, {5001, 5000}};
    for (const auto& k : cases) {
        MqttMessageHandle(c.client, ("{\"cmd\":\"setDevParam\",\"msgId\":\"p" + std::to_string(k.current) +
                                     "\",\"data\":[{\"devType\":\"0102\",\"channel\":0,\"address\":5,\"paramer\":{"
                                     "\"drivingCurrent\":" +
                                     std::to_string(k.current) + ",\"maxPower\":12.5}}]}")
                                        .c_str());
        EXPECT_EQ(c.next_publish(200), "") << "the reply waits for the bus";
        EXPECT_EQ(devtest::find(0x0102, 5)->device_paramer.drivingCurrent, k.stored) << k.current;
        EXPECT_FLOAT_EQ(devtest::find(0x0102, 5)->device_paramer.maxPower, 12.5f);
        // Not on the first route call, not while frames wait for the MCU, then once.
        mqtt_cmd_status_route();
        EXPECT_EQ(c.next_publish(100), "");
        gDaliCmdFlagObj.uartFrameFlag.store(1);
        mqtt_cmd_status_route();
        EXPECT_EQ(c.next_publish(100), "");
        gDaliCmdFlagObj.uartFrameFlag.store(0);
        mqtt_cmd_status_route();
        EXPECT_EQ(c.next_publish(),
                  "{\n\t\"cmd\":\t\"setDevParamRes\",\n\t\"msgId\":\t\"p" + std::to_string(k.current) +
                      "\",\n\t\"channel\":\t0,\n\t\"gwSn\":\t\"SN0031\",\n\t\"ack\":\ttrue\n}");
        EXPECT_EQ(mqtt_cmd_status_pending(), 0);
    }
    EXPECT_EQ(other.next_publish(100), "");
    // Without "data" nothing is configured, and the acknowledgement still follows.
    MqttMessageHandle(c.client, "{\"cmd\":\"setDevParam\",\"msgId\":\"e\"}");
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
    EXPECT_NE(c.next_publish().find("\"msgId\":\t\"e\""), std::string::npos);
}

TEST_F(DeviceCmd, EachDeferredAcknowledgementGoesToItsOwnRequesterInOrder) {
    Client a, b;
    mqtt_cmd_status_store(mqttCmdAddScene, b.client, "s1", 0, 9);
    mqtt_cmd_status_store(mqttCmdAddGroup, a.client, "g1", 0, 4);
    mqtt_cmd_status_store(mqttCmdConfigDevice, b.client, "c1", 0, 0);
    mqtt_cmd_status_store(mqttCmdGetdevParamer, a.client, "x1", 0, 0);
    mqtt_cmd_status_route();
    mqtt_cmd_status_route();
    EXPECT_EQ(a.next_publish(), "{\n\t\"cmd\":\t\"addGroupRes\",\n\t\"msgId\":\t\"g1\",\n\t\"channel\":\t0,\n\t"
                                "\"groupId\":\t4,\n\t\"gwSn\":\t\"SN0031\",\n\t\"ack\":\ttrue\n}");
    EXPECT_NE(a.next_publish().find("\"cmd\":\t\"clearDaliGroupAndSceneRes\",\n\t\"msgId\":\t\"x1\""),
              std::string::npos);
    EXPECT_NE(b.next_publish().find("\"cmd\":\t\"setDevParamRes\",\n\t\"msgId\":\t\"c1\""), std::string::npos);
    EXPECT_EQ(b.next_publish(), "{\n\t\"cmd\":\t\"addSceneRes\",\n\t\"msgId\":\t\"s1\",\n\t\"channel\":\t0,\n\t"
                                "\"sceneId\":\t9,\n\t\"gwSn\":\t\"SN0031\",\n\t\"ack\":\ttrue\n}");
    EXPECT_EQ(a.next_publish(100), "");
    EXPECT_EQ(b.next_publish(100), "");
}

TEST_F(DeviceCmd, RenameAndDeleteReachTheRegistryAndTheFiles) {
    add(0x0102, 5);
    add(0x0102, 6);
    Client c;
    EXPECT_EQ(ask(c, "{\"cmd\":\"setDevName\",\"msgId\":\"n1\",\"gwSn\":\"SN0031\",\"data\":[{\"devType\":\"0102\","
                     "\"address\":5,\"channel\":0,\"name\":\"Hall\"},{\"address\":6,\"name\":\"Desk\"},"
                     "{\"address\":6,\"name\":7}]}"),
              "{\n\t\"cmd\":\t\"setDevNameRes\",\n\t\"msgId\":\t\"n1\",\n\t\"gwSn\":\t\"SN0031\",\n\t\"ack\":\ttrue\n}");
    EXPECT_STREQ(devtest::find(0x0102, 5)->mDeviceInfor.devName, "Hall");
    EXPECT_STREQ(devtest::find(0x0102, 6)->mDeviceInfor.devName, "Desk");  // the type carried over
    char name[128] = {};
    ASSERT_EQ(find_device_name_sql(devtest::dev(0x0102, 5), name, 0), 1);
    EXPECT_STREQ(name, "Hall");

    EXPECT_EQ(ask(c, "{\"cmd\":\"delDev\",\"msgId\":\"d1\",\"data\":[{\"devType\":\"0102\",\"address\":5,"
                     "\"channel\":0},{\"devType\":\"0102\",\"address\":9}]}"),
              "{\n\t\"cmd\":\t\"delDevRes\",\n\t\"msgId\":\t\"d1\",\n\t\"gwSn\":\t\"SN0031\",\n\t\"ack\":\ttrue\n}");
    EXPECT_EQ(devtest::find(0x0102, 5), nullptr);
    EXPECT_NE(devtest::find(0x0102, 6), nullptr);
    name[0] = 0;
    find_device_name_sql(devtest::dev(0x0102, 5), name, 0);
    EXPECT_STREQ(name, "");
}

}  // namespace
