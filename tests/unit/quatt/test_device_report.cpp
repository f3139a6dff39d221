// Device status reports and device queries: record checks, the routing to the plain broker, the
// TLS broker and TCP clients, the read and identify commands and the state copies.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "dali/dali_cmd.h"
#include "common/shared_setup.h"
#include "report_fixture.h"
#include "testutil/mcu_frames.h"

using namespace devtest;
using namespace rpt;

namespace {

// The common start of the expected texts, left without a closing brace so that each test appends
// its own fields. Time and serial number have to match the fixture's fixed clock and board.
constexpr const char* MSG = "{\"msgId\":\"2026-12-21 10:20:30:45\",\"gwSn\":\"GW0001\"";

class Report : public ReportSide {};

// Reduces the recorded messages to their transports in sending order, so one comparison checks
// which routes were used, how often and in which order.
std::vector<std::string> kinds() {
    std::vector<std::string> k;
    for (auto& s : g_sent) k.push_back(s.kind);
    return k;
}

TEST_F(Report, EnergyRecordChecks) {
    // result is the return value and value the text sent. They are separate because a record can
    // be accepted and still send nothing, as the zero reading does.
    struct E {
        const char* rec;
        int result;
        const char* value;  // null: nothing sent
    };
    // A record has 16 bytes: type, channel, address, data point, then eight bytes of whole units
    // and two of thousandths. 0C is 12 and 0159 is 345, giving 12.345. The limit is 10000.000
    // inclusive, so one more thousandth is refused, as is a non-zero upper half.
    std::vector<E> es = {
        {"01 01 00 01 04 1E 00 00 00 00 00 00 00 0C 01 59", 1, "12.345"},
        {"01 01 00 01 04 1E 00 00 00 00 00 00 27 10 00 00", 1, "10000.000"},
        {"01 01 00 01 04 1E 00 00 00 00 00 00 00 0C 01", -1, nullptr},         // 15 bytes
        {"01 01 00 01 04 1E 00 00 00 00 00 00 00 0C 03 E8", -1, nullptr},      // thousandths 1000
        {"01 01 00 01 04 1E 00 00 00 00 00 00 27 11 00 00", -1, nullptr},      // 10001 Wh
        {"01 01 00 01 04 1E 00 00 00 00 00 00 27 10 00 01", -1, nullptr},      // above 10000
        {"01 01 00 01 04 1E 00 00 00 01 00 00 00 01 00 00", -1, nullptr},      // upper 32 bits
        {"01 01 00 05 04 1E 00 00 00 00 00 00 00 01 00 00", -1, nullptr},      // channel 5
        {"01 01 00 01 04 1E 00 00 00 00 00 00 00 00 00 00", 1, nullptr},       // zero
    };
    // TLS is switched on so that its absence from the routes below is due to the kind of report
    // and not to the setting.
    function_infor.enable_mqtts_flag = 1;
    for (auto& e : es) {
        int ret = 0;
        auto sent = report(unhex(e.rec), &ret);
        EXPECT_EQ(ret, e.result) << e.rec;
        if (!e.value) {
            // report() starts with an empty list for every record; otherwise the messages of the
            // accepted rows before would still be found here.
            EXPECT_TRUE(g_sent.empty()) << e.rec;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        // Data point 1E is 30. The value travels as a string, which keeps its three decimals:
        // 10000.000 as a JSON number would lose them.
        EXPECT_EQ(sent[0], std::string(MSG) +
                               ",\"cmd\":\"reportEnergy\",\"data\":{\"devType\":\"0101\",\"channel\":1,\"address\":4,"
                               "\"property\":[{\"dpid\":30,\"value\":\"" +
                               e.value + "\",\"time\":\"2026-12-21 10:20:30\"}]}}");
        // QoS 2, then TCP; never over TLS.
        EXPECT_EQ(kinds(), (std::vector<std::string>{"mqtt", "tcp"}));
        EXPECT_EQ(g_sent[0].qos, 2);
        EXPECT_EQ(g_sent[0].topic, reply_topic("GW0001"));
        EXPECT_EQ(g_sent[1].text, sent[0]);
    }
}

TEST_F(Report, StatusAndAlarmGoToTlsOnlyWhenItIsOnGroupReportsNever) {
    // Data point 16 is 22 and 01F4 is 500. The group record has another layout: group id 7,
    // channel 2, DALI group 5 and a last byte that does not appear in the text.
    const std::vector<uint8_t> status = unhex("01 01 00 00 03 16 01 F4");
    const std::vector<uint8_t> group = unhex("00 07 00 02 05 64");
    function_infor.enable_mqtts_flag = 0;
    report(status);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"mqtt", "tcp"}));
    EXPECT_EQ(g_sent[0].qos, 0);
    function_infor.enable_mqtts_flag = 1;
    report(status);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"mqtt", "tls", "tcp"}));
    EXPECT_EQ(g_sent[1].text, g_sent[0].text);
    EXPECT_EQ(g_sent[1].qos, 0);
    // The TLS flag is still 1 here, so the missing tls entry shows that a group report skips that
    // broker even when it is enabled.
    auto sent = report(group);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"mqtt", "tcp"}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::string(MSG) + ",\"cmd\":\"daliGroupReport\",\"channel\":2,\"groupId\":7,\"daliGroupId\":5}");
}

TEST_F(Report, DevStatusTexts) {
    struct S {
        const char* rec;
        const char* prop;  // null: nothing sent
        const char* type;
    };
    // The data point decides the JSON type of the value: 14 is 20 and becomes a bool, 17 is 23 and
    // 0FA0 becomes 4000, 18 is 24 and its six bytes stay a hex string. The panel rows read a key
    // number from the byte after the data point.
    std::vector<S> ss = {
        {"01 01 00 00 03 14 05", "{\"dpid\":20,\"dataType\":\"bool\",\"value\":true}", "0101"},
        {"01 06 00 00 03 1B 11", "{\"dpid\":27,\"dataType\":\"uint8\",\"value\":17}", "0106"},
        {"01 02 00 00 03 17 0F A0", "{\"dpid\":23,\"dataType\":\"uint16\",\"value\":4000}", "0102"},
        {"01 03 00 00 03 18 01 2C 02 00 00 10", "{\"dpid\":24,\"dataType\":\"string\",\"value\":\"012C02000010\"}",
         "0103"},
        {"03 00 00 00 03 04 01 7F", "{\"dpid\":4,\"keyNo\":1,\"value\":127}", "0300"},
        {"03 08 00 00 03 03 08 00", "{\"dpid\":3,\"keyNo\":8}", "0308"},
        {"02 01 00 00 03 02 00 00", "{\"dpid\":2}", "0201"},
        {"02 02 00 00 03 04 00 2A", "{\"dpid\":4,\"dataType\":\"uint16\",\"value\":42}", "0202"},
        {"01 01 00 00 03 16", "{\"dpid\":22,\"dataType\":\"uint16\",\"value\":0}", "0101"},  // bytes beyond are 0
        {"01 01 00 00 03 19 01", nullptr, nullptr},                                        // dpid 25
        {"01 01 00 00 03 00 01", nullptr, nullptr},
        {"01 01 00 00 03 05 01", nullptr, nullptr},
        {"01 01 00 00 03 65 01", nullptr, nullptr},
    };
    for (auto& s : ss) {
        int ret = 0;
        auto sent = report(unhex(s.rec), &ret);
        // Unsupported data points also return 1. They count as handled without a message, unlike
        // the record below that is too short to hold a data point and returns -1.
        EXPECT_EQ(ret, 1) << s.rec;
        if (!s.prop) {
            EXPECT_TRUE(g_sent.empty()) << s.rec;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << s.rec;
        EXPECT_EQ(sent[0], std::string(MSG) + ",\"cmd\":\"devStatus\",\"data\":{\"devType\":\"" + s.type +
                               "\",\"channel\":0,\"address\":3,\"property\":[" + s.prop + "]}}");
        EXPECT_EQ(sent[0].find(' '), sent[0].rfind(' '));  // the one blank is inside the time text
    }
    int ret = 0;
    report(unhex("01 01 00 00 03"), &ret);
    EXPECT_EQ(ret, -1);
    // A null record is refused by its pointer, although the length given would be long enough.
    EXPECT_EQ(report_device_status_iot(nullptr, 8), -1);
}

TEST_F(Report, AlarmEntriesInOrderAndNothingWithoutOne) {
    // Builds a 38-byte alarm record with the other fields zero. The mask is 24 bits in bytes 6 to
    // 8 and the seconds are 32 bits in bytes 9 to 12, both with the high byte first; disk and
    // temperature have one byte each, at 13 and 27.
    auto alarm = [](uint32_t mask, uint32_t seconds, uint8_t disk, uint8_t temp) {
        std::vector<uint8_t> r(38, 0);
        r[0] = 0x01, r[1] = 0x01, r[4] = 0x06, r[5] = 31;
        r[6] = static_cast<uint8_t>(mask >> 16), r[7] = static_cast<uint8_t>(mask >> 8), r[8] = static_cast<uint8_t>(mask);
        for (int i = 0; i < 4; ++i) r[9 + i] = static_cast<uint8_t>(seconds >> (24 - 8 * i));
        r[13] = disk;
        r[27] = temp;
        return r;
    };
    // A set bit is not enough for a report: bit 0 on its own yields no entry. The next line is the
    // reverse case, where a running time without its mask bit yields none either.
    EXPECT_TRUE(report(alarm(0x0001, 0, 0, 0)).empty());
    EXPECT_TRUE(report(alarm(0x0000, 99, 0, 0)).empty());
    // The mask 0x8C00D sets bits 0, 2, 3, 14, 15 and 19. The seconds use four different bytes, so
    // a wrong byte order would show: 0x01020304 is 16909060.
    auto sent = report(alarm(0x8C00D, 0x01020304, 77, 80));
    ASSERT_EQ(sent.size(), 1u);
    // The disk value has its own byte: the running time is not read into it.
    EXPECT_EQ(sent[0],
              std::string(MSG) +
                  ",\"cmd\":\"alarmCodeReport\",\"time\":\"2026-12-21 10:20:30\",\"data\":{\"devType\":\"0101\","
                  "\"channel\":0,\"address\":6,\"alarmCode\":[{\"code\":\"openCircuit\"},{\"code\":\"gearFailure\"},{"
                  "\"code\":\"gearFailureNumber\"},{\"code\":\"gearRunningTime\",\"value\":16909060},{\"code\":"
                  "\"overTemperature\",\"value\":80},{\"code\":\"gwUsbDisk\",\"value\":77}]}}");
    function_infor.enable_mqtts_flag = 1;
    report(alarm(0x0004, 0, 0, 0));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"mqtt", "tls", "tcp"}));
}

TEST_F(Report, SerialNumberIsEscapedInHandBuiltTexts) {
    snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "A\"B\\C");
    auto sent = report(unhex("01 01 00 00 03 14 00"));
    ASSERT_EQ(sent.size(), 1u);
    // Parsing is the real check: an unescaped quote or backslash in the serial number would end
    // the string early or make the text invalid, and the parser would return null.
    cJSON* root = cJSON_Parse(sent[0].c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(root, "gwSn")->valuestring, "A\"B\\C");
    cJSON_Delete(root);
}

TEST_F(Report, MillisecondsInMsgIdAreNotPadded) {
    // Replaces just the clock and keeps the recording hooks. 7999 microseconds are 7 whole
    // milliseconds, so the value also shows that the rest is cut off and not rounded up to 8.
    // Static, as its address is handed over.
    static const device_report_ops_t early = {[](timeval* tv) {
                                                  tv->tv_sec = 1797848430;
                                                  tv->tv_usec = 7999;
                                              },
                                              rec_publish, rec_tls, rec_tcp, rec_one, rec_rf, rec_multicast};
    device_report_ops_set(&early);
    auto sent = report(unhex("01 01 00 00 03 14 00"));
    ASSERT_EQ(sent.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this is a test for a prefix.
    EXPECT_EQ(sent[0].rfind("{\"msgId\":\"2026-12-21 10:20:30:7\",", 0), 0u);
}

// ---- read command ----

TEST_F(Report, ReadDeviceListsDataPointsByType) {
    device_infor_class d = gear(DEV_TYPE_RGBWA, 1, 9, "0123456789ABCDEF0123456789AB");
    add(d);
    {
        // The block ends the lock before the read command runs; the direct writes to the record
        // are made under it like those of any other user of the registry.
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        channel_device_t* r = find(1, DEV_TYPE_RGBWA, 9);
        r->mDeviceData.status = 1;
        r->mDeviceIotData.brightValue = 500;
        r->mDeviceIotData.white = 12;
        r->mDeviceIotData.amber = 34;
        r->mDeviceIotData.h_value = 0x78;
        r->mDeviceIotData.s_value = 0x3E8;
    }
    // Takes address before channel, the reverse of gear(): 9 is the address and 1 the channel.
    char* text = mqttReadDevice(DEV_TYPE_RGBWA, 9, 1, "m-1");
    ASSERT_NE(text, nullptr);
    cJSON* root = cJSON_Parse(text);
    // The text belongs to the caller and is released at once, since the parsed tree holds its own
    // copies of the strings.
    free(text);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(root, "cmd")->valuestring, "readDevRes");
    EXPECT_STREQ(cJSON_GetObjectItem(root, "msgId")->valuestring, "m-1");
    EXPECT_STREQ(cJSON_GetObjectItem(root, "gwSn")->valuestring, "GW0001");
    cJSON* data = cJSON_GetObjectItem(root, "data");
    EXPECT_STREQ(cJSON_GetObjectItem(data, "devType")->valuestring, "0106");
    EXPECT_STREQ(cJSON_GetObjectItem(data, "devSn")->valuestring, "0123456789ABCDEF0123456789AB");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(data, "onlineStatus")));
    cJSON* prop = cJSON_GetObjectItem(data, "property");
    std::vector<int> dpids;
    // Collects the data points in the order in which they are sent, because the checks below pick
    // the values by position.
    for (cJSON* p = prop->child; p; p = p->next) dpids.push_back(cJSON_GetObjectItem(p, "dpid")->valueint);
    EXPECT_EQ(dpids, (std::vector<int>{20, 22, 21, 27, 24}));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetArrayItem(prop, 0), "value")));
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(prop, 1), "value")->valueint, 500);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(prop, 2), "value")->valueint, 12);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(prop, 3), "value")->valueint, 34);
    // Three 16-bit values in hex: hue 0x0078, saturation 0x03E8 and the brightness 500, which is
    // 01F4.
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(prop, 4), "value")->valuestring, "007803E801F4");
    cJSON_Delete(root);

    // Colour temperature is kept in mirek and read out in kelvin; unknown devices leave data empty.
    add(gear(DEV_TYPE_CCT, 1, 10));
    find(1, DEV_TYPE_CCT, 10)->mDeviceIotData.cct_value = 250;
    text = mqttReadDevice(DEV_TYPE_CCT, 10, 1, "m-2");
    root = cJSON_Parse(text);
    free(text);
    prop = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "property");
    ASSERT_EQ(cJSON_GetArraySize(prop), 3);
    // 1000000 / 250 = 4000 kelvin.
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(prop, 2), "value")->valueint, 4000);
    cJSON_Delete(root);
    text = mqttReadDevice(DEV_TYPE_CCT, 11, 1, "m-3");
    root = cJSON_Parse(text);
    free(text);
    // The answer keeps its data object even when the device is unknown; it just has no members, so
    // a reader must not expect devType in it.
    EXPECT_EQ(cJSON_GetObjectItem(root, "data")->child, nullptr);
    cJSON_Delete(root);
}

// ---- identify ----

std::vector<std::string> queued_frames() {
    std::vector<std::string> out;
    uint8_t f[FRAME_UART_PAYLOAD];
    uint16_t n = 0, sum = 0;
    uint8_t type = 0;
    // Reads until the ring has nothing more to give, which also empties it: a second call returns
    // just the frames queued since the first.
    while (uartTxFrameRead(f, &n, &sum, &type) == FRAME_RING_OK) {
        EXPECT_EQ(sum, 2);
        EXPECT_EQ(type, 1);
        out.push_back(hex(f, n));
    }
    return out;
}

// The four-channel command frame of cmd with the payload bytes written in hex.
std::string framed(uint16_t cmd, const std::string& payload) {
    // Goes through the same frame builder as other tests, so an expectation states just the
    // command and its payload.
    const std::vector<uint8_t> f = mcu_frame(0xA3, 0x3A, cmd, unhex(payload));
    return hex(f.data(), f.size());
}

TEST_F(Report, IdentifyFrames) {
    identifyDevice(gear(DEV_TYPE_CCT, 2, 5), 1);
    identifyDevice(gear(DEV_TYPE_CHANNEL_ALL, 1, 255), 1);
    identifyDevice(input(DEV_TYPE_MOTION, 3, 6), 1);
    auto frames = queued_frames();
    ASSERT_EQ(frames.size(), 3u);
    // Address 5 is sent as 2 x 5 + 1 = 0B, and the command pair is repeated within the one frame.
    // The broadcast below uses FF in that place, and the input device uses another command number
    // with three-byte groups.
    EXPECT_EQ(frames[0], framed(0x1F02, "00 02 0B 25 0B 25"));
    // Sixteen bytes take two digits each with a blank between them, hence 16 x 3 - 1 characters.
    EXPECT_EQ(frames[0].size(), 16u * 3 - 1);
    EXPECT_EQ(frames[1], framed(0x1F02, "00 01 FF 25 FF 25"));
    EXPECT_EQ(frames[2], framed(0x1F03, "00 03 0D FE 00 0D FE 00"));
    // Radio node: four level commands.
    identifyDevice(gear(DEV_TYPE_DIMMER, 6, 3), 200);
    // A channel above the wired buses goes out by radio and not through the UART ring. The level
    // alternates between the given 200, which is C8, and 0, so the lamp blinks.
    ASSERT_EQ(g_rf.size(), 4u);
    EXPECT_EQ(hex(g_rf[0].data(), g_rf[0].size()), "06 03 02 00 C8");
    EXPECT_EQ(hex(g_rf[1].data(), g_rf[1].size()), "06 03 02 00 00");
    EXPECT_EQ(hex(g_rf[2].data(), g_rf[2].size()), "06 03 02 00 C8");
}

TEST_F(Report, IdentifyOfALocalGroupWithoutADaliGroupSendsNothing) {
    // The group module answers -1 until it knows the group: no DALI group numbered like the
    // local group id is blinked.
    identifyDevice(gear(DEV_TYPE_LOCAL_GROUP, 0, 3), 1);
    EXPECT_TRUE(queued_frames().empty());
}

// ---- state copies ----

TEST_F(Report, DataStatusCopiesAndInstances) {
    add(input(DEV_TYPE_ILLUMINANCE, 0, 4, 0, 2));
    add(input(DEV_TYPE_ILLUMINANCE, 0, 4, 1, 2));
    find(0, DEV_TYPE_ILLUMINANCE, 4, 0)->mDeviceIotData.brightValue = 100;
    find(0, DEV_TYPE_ILLUMINANCE, 4, 1)->mDeviceIotData.brightValue = 200;
    device_infor_class q = input(DEV_TYPE_ILLUMINANCE, 0, 4, 0);
    EXPECT_EQ(get_device_data_status_by_instance(q).brightValue, 100);
    // The query number is one above the stored one here: 2 selects the record inserted as instance
    // 1.
    q.instanceNo = 2;
    EXPECT_EQ(get_device_data_status_by_instance(q).brightValue, 200);
    // q still asks for instance 2, yet the value of the first record comes back: this function
    // does not look at the instance.
    EXPECT_EQ(get_device_data_status(q).brightValue, 100);
    q.mDevAddr = 5;
    EXPECT_EQ(get_device_data_status(q).brightValue, 0);

    // A busy registry gives zeros rather than waiting.
    std::atomic<bool> held{false}, done{false};
    // The lock has to be held by another thread, since the mutex is recursive and would let this
    // one in at once.
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        held = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Back to the address whose record holds 100. A result of 0 can then come only from the busy
    // lock and not from a missing device.
    q.mDevAddr = 4;
    EXPECT_EQ(get_device_data_status(q).brightValue, 0);
    // Set after the read, so the registry stays busy during the whole call; the holder then leaves
    // its loop and can be joined.
    done = true;
    holder.join();
}

TEST_F(Report, UdpReadSendsTheRequestAndReturnsTheAnswer) {
    device_infor_class q = input(DEV_TYPE_ILLUMINANCE, 1, 4, 2);
    snprintf(q.devSn, sizeof q.devSn, "PEER01");
    // Plays the other gateway. The delay lets the request start first, since an answer that is
    // already there before the question would not be taken.
    std::thread peer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        device_iot_data_udp_g.brightValue = 321;
        // The flag is stored last and atomically: the waiting side acts on it, and the brightness
        // must be complete by then.
        std::atomic_ref<char>(device_iot_data_udp_g.flag).store(1);
    });
    device_iot_data_class r = get_device_status_byUdp(q);
    peer.join();
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(r.brightValue, 321);
    ASSERT_EQ(g_multicast.size(), 1u);
    const std::string& m = g_multicast[0];
    ASSERT_EQ(m.rfind("1900/1:", 0), 0u);
    // Skips the seven characters of the prefix checked above, which the recorder puts before the
    // JSON text.
    cJSON* root = cJSON_Parse(m.c_str() + 7);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(root, "FromSn")->valuestring, "GW0001");
    EXPECT_STREQ(cJSON_GetObjectItem(root, "gwSn")->valuestring, "PEER01");
    EXPECT_STREQ(cJSON_GetObjectItem(root, "cmd")->valuestring, "readDev");
    cJSON* data = cJSON_GetObjectItem(root, "data");
    // With an instance number the type is a string of six digits, type 0202 followed by instance
    // 02. Without one it is sent as a plain number, as the second request below shows.
    EXPECT_STREQ(cJSON_GetObjectItem(data, "devType")->valuestring, "020202");
    EXPECT_EQ(cJSON_GetObjectItem(data, "channel")->valueint, 1);
    EXPECT_EQ(cJSON_GetObjectItem(data, "address")->valueint, 4);
    cJSON_Delete(root);

    // No answer: about two seconds, flag 0.
    q.instanceNo = 0;
    auto t0 = std::chrono::steady_clock::now();
    r = get_device_status_byUdp(q);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.flag, 0);
    // Slightly below two seconds, to leave room for timer inaccuracy while still proving that the
    // call waited.
    EXPECT_GE(ms, 1900);
    root = cJSON_Parse(g_multicast[1].c_str() + 7);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "devType")->valueint, DEV_TYPE_ILLUMINANCE);
    cJSON_Delete(root);
}

TEST_F(Report, BusGroupAndSceneReadBacksFinishAtOnce) {
    bus_cmd_t.ClientFd = 5;
    gDaliCmdFlagObj.onlineSearchDevice = 0;
    EXPECT_EQ(get_bus_group(), 1);
    EXPECT_EQ(get_bus_scene(), 1);
    EXPECT_EQ(gDaliCmdFlagObj.onlineSearchDevice.load(), 0);
    // The object is global, so the client number is put back for the tests that follow.
    bus_cmd_t.ClientFd = 0;
}

}  // namespace

// Only the answer about the device asked, from the gateway asked (when the answer names it),
// fills the record; a late or stray answer does not.
TEST_F(Report, UdpReadTakesOnlyTheAnswerToItsQuestion) {
    device_infor_class q = input(DEV_TYPE_ILLUMINANCE, 1, 4, 2);
    snprintf(q.devSn, sizeof q.devSn, "PEER01");
    device_iot_data_class st{};
    // A value that no correct answer has: if one of the strays were accepted, 111 would appear in
    // the result in place of 432.
    st.brightValue = 111;
    device_udp_status_answer("PEER01", DEV_TYPE_ILLUMINANCE, 2, 1, 4, st);  // before any question
    // Taken before the thread starts. The peer waits for the counter to move, so its answers come
    // after the question was sent and are judged against it.
    const int sent = g_multicast_sent.load();
    std::thread peer([&] {
        while (g_multicast_sent.load() == sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Differs from the question in the address alone, and the next one in the serial number
        // alone, so each proves one part of the comparison.
        device_udp_status_answer("PEER01", DEV_TYPE_ILLUMINANCE, 2, 1, 5, st);  // another device
        device_udp_status_answer("FORGED", DEV_TYPE_ILLUMINANCE, 2, 1, 4, st);  // another gateway
        device_iot_data_class right{};
        right.brightValue = 432;
        right.cct_value = 4000;
        // A null serial means that the answer does not name its gateway. It is then accepted on
        // type, instance, channel and address.
        device_udp_status_answer(nullptr, DEV_TYPE_ILLUMINANCE, 2, 1, 4, right);  // unnamed sender
    });
    device_iot_data_class r = get_device_status_byUdp(q);
    peer.join();
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(r.brightValue, 432);
    EXPECT_EQ(r.cct_value, 4000);
}
