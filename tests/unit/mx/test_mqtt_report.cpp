// Reports of the single-bus program: the texts made of report records (status, input events,
// alarms, group reports), their delivery to every subscribed broker client, and the online
// changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/app.h"
#include "board/board.h"
#include "broker_support.h"
#include "dali/frame_ring.h"
#include "mqttServer/mqtt_report.h"
#include "mqttServer/mqtt_server.h"
#include "testutil/mqtt_topics.h"
#include "testutil/temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Binary report records are checked on two paths. The first calls report_text_of with a fixed time
// and compares the whole JSON text. The second queues a change with mqttReportData, takes the
// record off the transmit ring, hands it to report_device_status_iot and reads the publish at the
// subscribed clients. Queueing depends on entrySystemFlag, which is shared by the process, so its
// value and the order of the calls matter. An online change needs no read of the ring and reaches
// the clients straight from its own call.
const std::string kReply = reply_topic("SN0032");

class Report : public ::testing::Test {
protected:
    void SetUp() override {
        frame_init();
        mqtt_frame_init();
        // The expected texts hold UTC times, so the zone is fixed here; otherwise a local time
        // would differ with the machine's setting. tzset makes the C library take up the new
        // value.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_EQ(mxtest::serve_as("SN0032"), 0);
        // The reports are published to this topic, so it has to be the one the clients below
        // subscribe to.
        std::snprintf(mqtt_server_public.clientSubTopic, sizeof mqtt_server_public.clientSubTopic, "%s", kReply.c_str());
    }
    // The next test must begin as before start-up, since the delivery test first checks that a
    // report is turned away then.
    void TearDown() override { entrySystemFlag.store(0); }
    TempRoot root;
};

// 2026-12-27 03:04:05.678 UTC
timespec at() {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026.
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 27;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    // timegm reads the fields as UTC whatever the zone is. The 678000000 nanoseconds become the
    // ":678" at the end of the msgId.
    return timespec{timegm(&tm), 678000000};
}

// An alarm record of lamp 0102/5: the alarm word, the running time and the temperature.
Bytes alarm_record(uint32_t word, uint32_t runtime, uint8_t temperature) {
    // Seven leading bytes: type 0102, two zero bytes, address 5 in two bytes and dpid 31. The 22
    // data bytes follow, which makes 29 in all.
    Bytes r = {0x01, 0x02, 0, 0, 0, 5, 31};
    Bytes d(22, 0);
    // Only the low 24 bits of the word are stored, high byte first; bits above them are dropped.
    d[0] = static_cast<uint8_t>(word >> 16);
    d[1] = static_cast<uint8_t>(word >> 8);
    d[2] = static_cast<uint8_t>(word);
    // The running time fills data bytes 3 to 6, high byte first: 256 becomes 0, 0, 1, 0.
    for (int i = 0; i < 4; ++i) d[3 + i] = static_cast<uint8_t>(runtime >> (24 - 8 * i));
    d[21] = temperature;
    r.insert(r.end(), d.begin(), d.end());
    return r;
}

// The msgId is the report time down to milliseconds, while the "time" member of an alarm stops at
// seconds.
const std::string kHead = "{\"msgId\":\"2026-12-27 03:04:05:678\",\"gwSn\":\"SN0032\"";

TEST_F(Report, TextsOfEachKindOfRecord) {
    // Values are read high byte first: 0x01, 0xF4 is 256 + 244 = 500, and the address bytes 0x01,
    // 0x05 give 261. For the panel type 0301 the first address byte is an instance instead: 2 and
    // 7 become devType "030102" and address 7. A colour keeps its six bytes as twelve hex digits.
    // With dpid 100 the leading bytes name a group, so 0x00, 0x0C is groupId 12.
    struct Case {
        const char* what;
        // In an alarm record the three bytes after dpid 31 are a bit word, and one record can give
        // several codes: 0x004009 has three bits set and lists three. The disk case passes
        // 0x00030000 as the running time, which puts 3 into data byte 4, where the disk value is
        // read. A running-time bit with no time behind it gives no report at all.
        Bytes record;
        std::string text;  // after the head; "" for no report
    } cases[] = {
        {"brightness", {0x01, 0x02, 0, 0, 0, 5, 22, 0x01, 0xF4},
         ",\"cmd\":\"devStatus\",\"data\":{\"devType\":\"0102\",\"channel\":0,\"address\":5,\"property\":[{\"dpid\":22,"
         "\"dataType\":\"uint16\",\"value\":500}]}}"},
        {"switch", {0x01, 0x02, 0, 0, 0x01, 0x05, 20, 1},
         ",\"cmd\":\"devStatus\",\"data\":{\"devType\":\"0102\",\"channel\":0,\"address\":261,\"property\":[{\"dpid\":"
         "20,\"dataType\":\"bool\",\"value\":true}]}}"},
        {"white", {0x01, 0x06, 0, 0, 0, 3, 21, 200},
         ",\"cmd\":\"devStatus\",\"data\":{\"devType\":\"0106\",\"channel\":0,\"address\":3,\"property\":[{\"dpid\":21,"
         "\"dataType\":\"uint8\",\"value\":200}]}}"},
        {"colour", {0x01, 0x06, 0, 0, 0, 3, 24, 0x00, 0x78, 0x03, 0xE8, 0x01, 0xF4},
         ",\"cmd\":\"devStatus\",\"data\":{\"devType\":\"0106\",\"channel\":0,\"address\":3,\"property\":[{\"dpid\":24,"
         "\"dataType\":\"string\",\"value\":\"007803E801F4\"}]}}"},
        {"key of a panel instance", {0x03, 0x01, 0, 0, 2, 7, 1, 3},
         ",\"cmd\":\"devStatus\",\"data\":{\"devType\":\"030102\",\"channel\":0,\"address\":7,\"property\":[{\"dpid\":1,"
         "\"keyNo\":3}]}}"},
        {"knob", {0x03, 0x00, 0, 0, 0, 8, 2, 1, 40},
         ",\"cmd\":\"devStatus\",\"data\":{\"devType\":\"0300\",\"channel\":0,\"address\":8,\"property\":[{\"dpid\":2,"
         "\"keyNo\":1,\"value\":40}]}}"},
        {"light sensor", {0x02, 0x02, 0, 0, 0, 9, 3, 0x01, 0x2C},
         ",\"cmd\":\"devStatus\",\"data\":{\"devType\":\"0202\",\"channel\":0,\"address\":9,\"property\":[{\"dpid\":3,"
         "\"dataType\":\"uint16\",\"value\":300}]}}"},
        {"open circuit and failure", {0x01, 0x02, 0, 0, 0, 5, 31, 0x00, 0x80, 0x04},
         ",\"cmd\":\"alarmCodeReport\",\"time\":\"2026-12-27 03:04:05\",\"data\":{\"devType\":\"0102\",\"channel\":0,"
         "\"address\":5,\"alarmCode\":[{\"code\":\"openCircuit\"},{\"code\":\"gearFailure\"}]}}"},
        {"running time and temperature", alarm_record(0x004009, 256, 85),
         ",\"cmd\":\"alarmCodeReport\",\"time\":\"2026-12-27 03:04:05\",\"data\":{\"devType\":\"0102\",\"channel\":0,"
         "\"address\":5,\"alarmCode\":[{\"code\":\"gearFailureNumber\"},{\"code\":\"gearRunningTime\",\"value\":256},"
         "{\"code\":\"overTemperature\",\"value\":85}]}}"},
        // The disk value shares byte 4 with the running time.
        {"storage disk", alarm_record(0x080000, 0x00030000, 0),
         ",\"cmd\":\"alarmCodeReport\",\"time\":\"2026-12-27 03:04:05\",\"data\":{\"devType\":\"0102\",\"channel\":0,"
         "\"address\":5,\"alarmCode\":[{\"code\":\"gwUsbDisk\",\"value\":3}]}}"},
        {"no alarm bit", {0x01, 0x02, 0, 0, 0, 5, 31, 0, 0, 0}, ""},
        {"running time of zero", {0x01, 0x02, 0, 0, 0, 5, 31, 0, 0, 1}, ""},
        {"group", {0x00, 0x0C, 0, 0, 0, 3, 100}, ",\"cmd\":\"daliGroupReport\",\"channel\":0,\"groupId\":12,\"daliGroupId\":3}"},
        {"unknown dpid", {0x01, 0x02, 0, 0, 0, 5, 40, 1}, ""},
        {"short record", {0x01, 0x02, 0, 0, 0}, ""},
    };
    for (const auto& k : cases) {
        // The length is passed in eight bits, so a record added to the table must stay below 256
        // bytes.
        const std::string got =
            report_text_of(k.record.data(), static_cast<uint8_t>(k.record.size()), at());
        // A record without a report gives an empty text, not a head with nothing after it.
        EXPECT_EQ(got, k.text.empty() ? "" : kHead + k.text) << k.what;
    }
}

TEST_F(Report, ReportsAndOnlineChangesReachEverySubscribedClient) {
    // The third client is connected but never subscribes, so its silence shows that delivery goes
    // by topic and not by connection.
    mxtest::Client a, b, quiet;
    ASSERT_TRUE(a.subscribe(kReply));
    ASSERT_TRUE(b.subscribe(kReply));
    // Nothing is queued before start-up has finished.
    device_infor_class d{};
    d.mDevType = 0x0102;
    d.mDevAddr = 5;
    const uint8_t level[] = {0x01, 0xF4};
    EXPECT_EQ(mqttReportData(d, 22, level, 2), 0);
    // The same call is refused before this line and accepted after it, so the flag alone makes the
    // difference.
    entrySystemFlag.store(1);
    ASSERT_EQ(mqttReportData(d, 22, level, 2), 1);
    uint8_t buf[128];
    uint16_t size = 0;
    uint8_t flag = 0;
    // The test drains the ring itself: queueing a report does not send it, and the next call needs
    // the raw record.
    ASSERT_EQ(mqttTxFrameRead(buf, &size, &flag), FRAME_RING_OK);
    EXPECT_EQ(report_device_status_iot(buf, static_cast<uint8_t>(size)), 1);
    for (auto* c : {&a, &b}) {
        const std::string got = c->next_publish();
        // The sending call is given no time, so the msgId cannot be predicted and only the parts
        // after it are compared.
        EXPECT_NE(got.find("\"gwSn\":\"SN0032\",\"cmd\":\"devStatus\""), std::string::npos) << got;
        EXPECT_NE(got.find("\"value\":500}]}}"), std::string::npos) << got;
    }
    EXPECT_EQ(quiet.next_publish(100), "");  // not subscribed

    // This text has no msgId or time, so it can be compared whole. The 0 becomes "status":false.
    mqtt_report_onoffline(d, 0);
    const std::string want =
        "{\"cmd\":\"onlineStatus\",\"gwSn\":\"SN0032\",\"data\":[{\"devType\":\"0102\",\"channel\":0,\"address\":5,"
        "\"status\":false}]}";
    EXPECT_EQ(a.next_publish(), want);
    EXPECT_EQ(b.next_publish(), want);
}

}  // namespace
