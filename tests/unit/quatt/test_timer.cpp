// Timer threads and the poll route: the energy value of a report and the rows a poll result
// stores, and the parameter-request machine of the system timer thread with a fake read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "app/mqtt_device_cmd.h"
#include "common/common.h"
#include "common/timer.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "device/device_paramer.h"
#include "energy/energy.h"

namespace {

std::vector<energy_store_call_t> stored;
// Adds to the shared list that the lambda in RowsStoredByTheClearFlag empties before each pass, so
// a string it builds covers one pass.
void record(const energy_store_call_t& c) { stored.push_back(c); }

TEST(TimerEnergy, ReportValueBytes) {
    struct Row {
        double wh;
        int reported;
        std::vector<uint8_t> bytes;
    };
    // The value is rounded to thousandths and split: 12.3456 gives 12346, whose whole part 12
    // lands in bytes 6 and 7 and whose rest 346 (0x015A) lands in bytes 8 and 9, high byte first.
    // The upper bound 10000 is itself accepted, 10000.0005 is not; zero, negative, infinite and
    // not-a-number readings return 0.
    const Row rows[] = {
        {12.3456, 1, {0, 0, 0, 0, 0, 0, 0, 0x0C, 0x01, 0x5A}},  // v = 12346
        {10000, 1, {0, 0, 0, 0, 0, 0, 0x27, 0x10, 0, 0}},
        {0.0005, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {0, 0, {}},
        {-1, 0, {}},
        {10000.0005, 0, {}},
        {std::numeric_limits<double>::quiet_NaN(), 0, {}},
        {std::numeric_limits<double>::infinity(), 0, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.wh);
        uint8_t out[10] = {};
        EXPECT_EQ(system_energy_value(r.wh, out), r.reported);
        // The output buffer is compared just for accepted readings; for the refused ones the
        // return value alone counts.
        if (r.reported) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + 10), r.bytes);
        }
    }
}

TEST(TimerEnergy, RowsStoredByTheClearFlag) {
    energy_store_recorder_set(record);
    // struct tm counts years from 1900 and months from 0, so tm_mon 11 must come out as month 12
    // in the stored rows.
    struct tm now {};
    now.tm_year = 2026 - 1900;
    now.tm_mon = 11;
    now.tm_mday = 27;
    now.tm_hour = 5;
    device_status_bak_t r{};
    r.mDeviceInfor.mDevType = 0x0101;
    r.mDeviceInfor.channel = 2;
    r.mDeviceInfor.mDevAddr = 17;
    r.hourEnergy = 1.5;
    r.dayEnergy = 15;
    r.monthEnergy = 150;
    r.yearEnergy = 1500;
    // Runs one poll result through the store step and writes each recorded call as "operation
    // flag:value", so the expected strings check the order of the calls as well as their values.
    auto calls = [&](uint8_t flag, double hour) {
        stored.clear();
        r.clearEnergyFlag = flag;
        r.hourEnergy = hour;
        system_energy_result(r, now);
        std::string s;
        for (auto& c : stored) {
            char b[48];
            snprintf(b, sizeof b, "%c%u:%g ", c.op, c.flag, c.energy.value);
            s += b;
            EXPECT_EQ(c.device.mDevAddr, 17);
            if (c.op == 'y') continue;  // a new year's rows carry no value
            EXPECT_EQ(c.energy.year, 2026);
            EXPECT_EQ(c.energy.month, 12);
            EXPECT_EQ(c.energy.day, 27);
            EXPECT_EQ(c.energy.hour, 5);
        }
        return s;
    };
    EXPECT_EQ(calls(0, 1.5), "u1:1.5 u2:15 u3:150 u4:1500 ");
    // A period that begins gets its rows at once, uncached; the totals above it wait for the next
    // pass (and its slot).
    EXPECT_EQ(calls(1, 1.5), "i1:1.5 ");
    // A new day opens its day row with the hour's 1.5 and not with dayEnergy, which is still 15 in
    // the record; the hour row follows. Flag 3 does the same one level higher.
    EXPECT_EQ(calls(2, 1.5), "i2:1.5 i1:1.5 ");
    EXPECT_EQ(calls(3, 1.5), "i3:1.5 i2:1.5 i1:1.5 ");
    // The first call is there so that the size can be asserted before the element is read; the
    // second repeats the same input and must give the same single row.
    calls(4, 1.5);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].op, 'y');
    EXPECT_EQ(calls(4, 1.5), "y4:0 ");
    // Nothing used this time: nothing to store.
    EXPECT_EQ(calls(0, 0), "");
    // Above the hour bound or not a number is no reading: it is neither reported nor stored.
    EXPECT_EQ(calls(0, 20000), "");
    EXPECT_EQ(calls(0, std::numeric_limits<double>::quiet_NaN()), "");
    // The recorder is global, so it is taken out again before other tests run.
    energy_store_recorder_set(nullptr);
}

// ---- the parameter-request machine ----

std::vector<int> results;  // what the fake read returns, one per call (the last one repeats)
size_t calls_made = 0;
std::vector<std::pair<int, std::string>> published;

// Stands in for one step of a parameter read: 0 is a failure, 1 means not finished yet and 2 means
// the answer text and its length have been written. The device fields and message id it checks
// come from the record that SetUp put on the ring, so they also prove that the record survives
// packing and unpacking.
int fake_read(device_infor_class d, const char* msgid, char* out, int* len, uint8_t flag) {
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(d.mDevType, 0x0102);
    EXPECT_EQ(d.channel, 3);
    EXPECT_EQ(d.mDevAddr, 9);
    EXPECT_STREQ(msgid, "m-1");
    int r = results[calls_made < results.size() ? calls_made : results.size() - 1];
    ++calls_made;
    if (r == 2) *len = snprintf(out, DEV_PARAMER_TEXT_MAX, "{\"cmd\":\"getDevParamRes\"}");
    return r;
}
int fake_publish(int client, const char* text, int len) {
    published.push_back({client, std::string(text, static_cast<size_t>(len))});
    return len;
}
// The five slots are read, publish, automation, clock and LED. This table fills the first two and
// cadence_ops the last three, so each fixture must run just the part of the timer whose slots it
// fills.
const system_timer_ops_t timer_ops = {fake_read, fake_publish, nullptr, nullptr, nullptr};

class ParamRequests : public ::testing::Test {
protected:
    // The ring has to be initialised before the request is written to it, and the machine is reset
    // so that no request of an earlier test is still in progress.
    void SetUp() override {
        deviceBusFrameInit();
        system_timer_ops_set(&timer_ops);
        system_timer_reset();
        calls_made = 0;
        published.clear();
        uint8_t rec[MQTT_PARAM_READ_RECORD_MAX];
        size_t n = mqtt_param_read_record(rec, 0x01020304, 0x0102, 3, 9, "m-1");
        ASSERT_EQ(deviceBusFrameWrite(rec, static_cast<uint16_t>(n)), FRAME_RING_OK);
    }
    void TearDown() override { system_timer_ops_set(nullptr); }
    // Passes until the machine is idle again (at most limit).
    void run(int limit) {
        // The first pass takes the request off the ring and must raise the flag at once. The loop
        // then ends when the flag drops or the limit is used up; callers check the flag afterwards
        // to tell the two apart.
        system_param_request_pass();
        EXPECT_EQ(gDaliCmdFlagObj.getDeviceParamerFlag.load(), 1);  // the background poll waits
        for (int i = 0; i < limit && gDaliCmdFlagObj.getDeviceParamerFlag.load(); ++i) system_param_request_pass();
    }
};

TEST_F(ParamRequests, FinishedReadIsPublishedToTheClient) {
    // Two unfinished steps and a finished one: three reads, but one message, sent to the client
    // number held in the record.
    results = {1, 1, 2};
    run(100);
    EXPECT_EQ(gDaliCmdFlagObj.getDeviceParamerFlag.load(), 0);
    EXPECT_EQ(calls_made, 3u);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].first, 0x01020304);
    EXPECT_EQ(published[0].second, "{\"cmd\":\"getDevParamRes\"}");
}

TEST_F(ParamRequests, FailedOrEndlessReadIsAnsweredAckFalse) {
    // The expected text stops at the opening quote of gwSn, whose value this test does not fix;
    // the fields behind it are looked for separately.
    const std::string fail = "{\n\t\"cmd\":\t\"getDevParamRes\",\n\t\"msgId\":\t\"m-1\",\n\t\"gwSn\":\t\"";
    results = {0};
    run(100);
    EXPECT_EQ(gDaliCmdFlagObj.getDeviceParamerFlag.load(), 0);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].second.rfind(fail, 0), 0u) << published[0].second;
    EXPECT_NE(published[0].second.find("\"devType\":\t\"0102\",\n\t\"channel\":\t3,\n\t\"address\":\t9,\n\t\"ack\":\tfalse"),
              std::string::npos)
        << published[0].second;

    published.clear();
    calls_made = 0;
    uint8_t rec[MQTT_PARAM_READ_RECORD_MAX];
    size_t n = mqtt_param_read_record(rec, 0x01020304, 0x0102, 3, 9, "m-1");
    ASSERT_EQ(deviceBusFrameWrite(rec, static_cast<uint16_t>(n)), FRAME_RING_OK);
    // A single 1 repeats for good, so the read never finishes by itself. The 4400 passes leave
    // room for up to 14 passes per read before the 300th.
    results = {1};
    run(400 * 11);
    EXPECT_EQ(calls_made, 300u);  // given up at the 300th call
    ASSERT_EQ(published.size(), 1u);
    EXPECT_NE(published[0].second.find("\"ack\":\tfalse"), std::string::npos);
    EXPECT_EQ(gDaliCmdFlagObj.getDeviceParamerFlag.load(), 0);
}

// ---- the cadence of the system timer thread ----

std::vector<uint16_t> automations;
int rtc_syncs = 0;
std::string leds;
void fake_automation(uint16_t kind) { automations.push_back(kind); }
void fake_rtc() { ++rtc_syncs; }
void fake_led(uint8_t v) { leds += static_cast<char>('0' + v); }
const system_timer_ops_t cadence_ops = {nullptr, nullptr, fake_automation, fake_rtc, fake_led};

class TimerCadence : public ::testing::Test {
protected:
    void SetUp() override {
        deviceBusFrameInit();
        system_timer_ops_set(&cadence_ops);
        system_timer_reset();
        automations.clear();
        rtc_syncs = 0;
        leds.clear();
        identifyGwLedFlag = 0;
    }
    void TearDown() override {
        system_timer_ops_set(nullptr);
        function_infor.enable_automation_time = 0;
        identifyGwLedFlag = 0;
    }
    // One hundred passes count as one second in these tests. Nothing here waits for real time, so
    // the 600 seconds of the clock test are just 60,000 calls.
    void passes(int n) {
        for (int i = 0; i < n; ++i) system_timer_pass();
    }
};

TEST_F(TimerCadence, AutomationEverySecondWhileSwitchedOnAndTheClockEvery300Seconds) {
    function_infor.enable_automation_time = 0;
    passes(100);
    EXPECT_TRUE(automations.empty());
    function_infor.enable_automation_time = 1;
    // One second with automation on yields the four kinds once each, in this order.
    passes(100);
    EXPECT_EQ(automations, (std::vector<uint16_t>{0x601, 0x602, 0x603, 0x604}));
    automation_search_hold = 1;  // a bus search holds automation off
    passes(100);
    EXPECT_EQ(automations.size(), 4u);
    automation_search_hold = 0;
    EXPECT_EQ(rtc_syncs, 0);
    // Three seconds have gone by, the switched-off and the held one included, so 297 more reach
    // the 300th. The next sync is due at second 600: 299 seconds later there is still one, and one
    // second more makes two.
    passes(100 * 297);
    EXPECT_EQ(rtc_syncs, 1);  // at the 300th second
    passes(100 * 299);
    EXPECT_EQ(rtc_syncs, 1);
    passes(100);
    EXPECT_EQ(rtc_syncs, 2);
}

TEST_F(TimerCadence, IdentifyBlinksTenTimesThenLeavesTheLedOn) {
    passes(1000);
    EXPECT_EQ(leds, "");
    identifyGwLedFlag = 1;
    // Ten seconds give 20 LED writes, one per 50 passes, and a closing 1. The machine clears the
    // request flag itself, so a blink does not start over.
    passes(10 * 100);
    EXPECT_EQ(leds, "01010101010101010101" "1");  // half a second off, half on; then on
    EXPECT_EQ(identifyGwLedFlag.load(), 0);
}

}  // namespace
