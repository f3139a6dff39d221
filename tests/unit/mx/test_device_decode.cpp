// Reply decoding of the single-bus registry through the real dispatcher: MCU frame bytes in,
// the record's state and the report records out, for every reply kind and device type; the
// energy, alarm and parameter arithmetic; membership replies with and without a bus read; and
// the DALI-2 input events with their sensor-ring records and panel actions.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "board/board.h"
#include "common/timer.h"
#include "dali/dali_dispatch.h"
#include "dali/dali_level.h"
#include "dali/frame_ring.h"
#include "dali/uart.h"
#include "device/devParamerDb.h"
#include "device/device_decode.h"
#include "device_support.h"
#include "testutil/mcu_frames.h"

namespace {

using devtest::Bytes;
using devtest::hex;

// Wraps the payload as a complete inner frame and runs it through the dispatcher in the calling
// thread, so a test can check records, rings and model calls as soon as this returns.
void deal(uint16_t cmd, const Bytes& p) {
    Bytes f = mcu_frame_inner(cmd, p);
    dali_cmd_deal(f.data(), static_cast<uint16_t>(f.size()), 3);
}

// Reading the reports also takes them off the queue. Tests therefore call devtest::reports() on
// its own to drop what earlier steps queued, and a second read with nothing new in between gives
// an empty list.
std::vector<std::string> report_texts() {
    std::vector<std::string> out;
    for (const Bytes& r : devtest::reports()) out.push_back(hex(r));
    return out;
}

// Model callbacks append one line each, in call order. Entries pile up until cleared, so a test
// that checks several steps clears this between them.
std::vector<std::string> g_model_calls;
int g_lists = 0;  // what the model answers for membership questions
// Filled by position: scene question, group question, scene removal, group removal, panel action.
// The two questions take the same parameter types, as do the two removals, so swapping a pair
// would still compile and only the logged text would show it. The lambdas capture nothing and
// reach the tests through the globals above.
const device_decode_model_t kModel = {
    [](uint8_t scene, const device_infor_class&) {
        g_model_calls.push_back("scene? " + std::to_string(scene));
        return g_lists;
    },
    [](uint8_t group, const device_infor_class&) {
        g_model_calls.push_back("group? " + std::to_string(group));
        return g_lists;
    },
    [](uint8_t scene, uint8_t sa) {
        g_model_calls.push_back("remove scene " + std::to_string(scene) + " from " + std::to_string(sa));
    },
    [](uint8_t group, uint8_t ac) {
        g_model_calls.push_back("remove group " + std::to_string(group) + " ac " + std::to_string(ac));
    },
    [](const device_infor_class& d, uint8_t key, uint8_t event, uint8_t pos) {
        // The registry lock must be free while the panel model runs.
        EXPECT_EQ(device_trylock_entry(), 0);
        // A trylock result of 0 means this callback now holds the lock, so it has to give it back
        // before returning or the next user of the registry would block.
        device_unlock_entry();
        g_model_calls.push_back("panel " + std::to_string(d.mDevType) + " key " + std::to_string(key) + " event " +
                                std::to_string(event) + " pos " + std::to_string(pos));
    },
};

// Fixture that puts the decoder into its running state: sinks and model installed, flags set,
// energy collection on, rings empty. All of this is process-wide, so what one test leaves behind
// would reach the next one.
class Decode : public devtest::Fixture {
protected:
    void SetUp() override {
        devtest::Fixture::SetUp();
        dali_dispatch_set_sinks(uart_dali_program_sinks());
        device_decode_model_set(&kModel);
        g_model_calls.clear();
        g_lists = 0;
        read_device_init_flag = 1;
        entry_system_flag = 1;
        // Needed for every test, because the energy test ends with collection switched off.
        set_gateway_energy_gather_enable(1);
        // This serial closes each sensor-ring record; "GW0001" is the 47 57 30 30 30 31 that the
        // occupancy test expects.
        snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "GW0001");
        uint8_t b[256];
        uint16_t n = 0;
        // Throws away sensor records left by earlier tests, since the ring outlives the fixture
        // and one test counts its records exactly. A read that gives no bytes ends the loop as
        // well.
        while (sensorFrameRead(b, &n) == FRAME_RING_OK && n) {}
        gloable_device_init_finish = 1;
    }
    // Undoes SetUp before the base fixture takes its own part down, so neither the model nor the
    // sinks stay installed once the test is over.
    void TearDown() override {
        gloable_device_init_finish = 0;
        entry_system_flag = 0;
        device_decode_model_set(nullptr);
        dali_dispatch_set_sinks(nullptr);
        devtest::Fixture::TearDown();
    }
    // Drains the sensor ring into hex texts, oldest first. A second call returns only records
    // written since the first.
    static std::vector<std::string> sensor_records() {
        std::vector<std::string> out;
        uint8_t b[256];
        uint16_t n = 0;
        while (sensorFrameRead(b, &n) == FRAME_RING_OK && n) out.push_back(hex(Bytes(b, b + n)));
        return out;
    }
};

// Status replies 0x2101 (00 00 AC K1 K2 A0 level colour...): what the record holds afterwards
// and the report records queued (type, channel, address, dpid, value).
TEST_F(Decode, StatusRepliesByType) {
    // One reply and its expected outcome. Brightness is held in tenths of a percent and dimmer in
    // percent, so arc level 0xFE gives 1000 and 100. Colour temperature is reported in kelvin:
    // 0x0172 is 370 mirek, and 1000000 / 370 = 2702 = 0A 8E. Green becomes hue 120 (00 78) with
    // saturation and value 1000 each.
    struct Row {
        const char* what;
        uint16_t type;
        Bytes payload;  // after 00 00 AC K1 K2 A0
        uint16_t bright;
        uint8_t dimmer;
        std::vector<std::string> reports;
    } rows[] = {
        {"dimmer at full", 0x0101, {0xFE}, 1000, 100, {"01 01 00 00 00 03 16 03 E8"}},
        {"dimmer off", 0x0101, {0x00}, 0, 0, {"01 01 00 00 00 03 16 00 00"}},
        {"switch: no level report", 0x0100, {0xFE}, 1000, 100, {}},
        {"colour temperature 370 mirek", 0x0102, {0xFE, 0x01, 0x72},
         1000, 100, {"01 02 00 00 00 03 16 03 E8", "01 02 00 00 00 03 17 0A 8E"}},
        {"RGBW green with white 100", 0x0105, {0xFE, 0x00, 0xFF, 0x00, 0x64},
         1000, 100, {"01 05 00 00 00 03 16 03 E8", "01 05 00 00 00 03 18 00 78 03 E8 03 E8", "01 05 00 00 00 03 15 64"}},
        {"RGBWA amber 7", 0x0106, {0xFE, 0xFF, 0x00, 0x00, 0x00, 0x07},
         1000, 100, {"01 06 00 00 00 03 16 03 E8", "01 06 00 00 00 03 18 00 00 03 E8 03 E8", "01 06 00 00 00 03 1B 07"}},
        {"xy outside the triangle: nothing", 0x0104, {0xFE, 0x90, 0x00, 0x90, 0x00}, 1000, 100,
         {"01 04 00 00 00 03 16 03 E8"}},
    };
    uint8_t addr = 0;
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets its own address and so a fresh record; values stored by one row cannot
        // hide a report in the next.
        ++addr;
        public_device_t* d = add(r.type, addr);
        ASSERT_NE(d, nullptr);
        d->onoffline = 0;
        // A report is queued only when the value differs from the old copy. With an old copy of 0,
        // the "dimmer off" row would have no change to report.
        d->mDeviceIotData.bright_valueOld = 0xFFFF;  // anything the reply does not carry
        devtest::reports();
        // The third byte is the DALI address byte, short address times two plus one: address 1 is
        // sent as 0x03.
        Bytes p{0x00, 0x00, static_cast<uint8_t>(addr * 2 + 1), 0x08, 0x02, 0xA0};
        // The table holds 0 as the address digit. Each byte takes three characters, so the sixth
        // byte starts at index 15 and its low digit is at 16. One digit is enough while the rows
        // stay below address 10.
        for (std::string& t : r.reports) t[16] = static_cast<char>('0' + addr);  // the address byte
        p.insert(p.end(), r.payload.begin(), r.payload.end());
        deal(0x2101, p);
        EXPECT_EQ(d->mDeviceIotData.bright_value, r.bright);
        EXPECT_EQ(d->mDeviceData.dimmer, r.dimmer);
        EXPECT_EQ(d->mDeviceData.dimmerOnOff, r.dimmer);
        EXPECT_EQ(report_texts(), r.reports);
        // The same reply again queues nothing (the old copies hold the values).
        deal(0x2101, p);
        EXPECT_TRUE(report_texts().empty());
        if (r.type == 0x0104) {
            EXPECT_EQ(d->onoffline, 0) << "an invalid colour ends the reply before the online mark";
        } else {
            EXPECT_EQ(d->onoffline, 1);
        }
    }
}

TEST_F(Decode, StatusMaskLeavesTheRecordAndReadBackCarriesWhite) {
    public_device_t* d = add(0x0101, 4);
    d->mDeviceData.dimmer = 40;
    d->mDeviceIotData.bright_value = 400;
    // Address byte 0x09 is short address 4. The level 0xFF must not be scaled like a real level,
    // so the 40 and 400 set above have to survive.
    deal(0x2101, {0x00, 0x00, 0x09, 0x06, 0x00, 0xA0, 0xFF});
    EXPECT_EQ(d->mDeviceData.dimmer, 40) << "MASK is no level";
    EXPECT_EQ(d->mDeviceIotData.bright_value, 400);
    EXPECT_TRUE(report_texts().empty());

    // The read-back entry of an RGBW lamp gets the white it reported, not 0.
    public_device_t* w = add(0x0105, 5);
    {
        // The inner block releases the mutex before deal() runs, leaving the decoder free to take
        // it; a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(public_get_device.mutex);
        iot_device_t e{};
        e.devType = 0x0105;
        e.address = 5;
        // The list head may change when an entry is added, so the returned pointer is stored back.
        public_get_device.rDeviceData = read_device_add(public_get_device.rDeviceData, e);
    }
    deal(0x2101, {0x00, 0x00, 0x0B, 0x08, 0x80, 0xA0, 0x80, 0x10, 0x20, 0x30, 0x64});
    ASSERT_NE(w, nullptr);
    std::lock_guard<std::mutex> lock(public_get_device.mutex);
    ASSERT_NE(public_get_device.rDeviceData, nullptr);
    // The entry was added zeroed, so flag 1 and white 0x64 can only come from the reply just
    // decoded.
    EXPECT_EQ(public_get_device.rDeviceData->flag, 1);
    EXPECT_EQ(public_get_device.rDeviceData->white, 0x64);
    EXPECT_EQ(public_get_device.rDeviceData->bright_value, w->mDeviceIotData.bright_value);
}

TEST_F(Decode, LampStateAndUnknownAddress) {
    public_device_t* d = add(0x0101, 2);
    // A non-zero brightness, so that the lamp-off reply below has something to clear.
    d->mDeviceIotData.bright_value = 500;
    // The last byte is the lamp's status answer, in which bit 2 (0x04) means the lamp is on.
    // Address byte 0x05 is short address 2.
    deal(0x7091, {0x66, 0x90, 0x05, 0x04});  // lamp on
    EXPECT_EQ(d->mDeviceData.status, 1);
    EXPECT_EQ(d->routeStatusFlag, 1);
    deal(0x7091, {0x66, 0x90, 0x05, 0x00});  // lamp off
    EXPECT_EQ(d->mDeviceData.status, 0);
    EXPECT_EQ(d->mDeviceIotData.bright_value, 0);
    // No record at address 9: nothing changes anywhere.
    deal(0x2101, {0x00, 0x00, 0x13, 0x06, 0x00, 0xA0, 0xFE});
    deal(0x7003, {0x09, 0x01, 0x06, 0x00, 0xFE, 0x01, 0x07, 0xFE, 0xFE});
    EXPECT_TRUE(report_texts().empty());
    // Address byte 5 does match a record, so it is the null payload of length 0 that must end the
    // call with an empty result.
    EXPECT_EQ(update_device_status(5, nullptr, 0, 0x7091).bakType, 0);
}

// Energy: bank 203 from offset 4 (scale, 48-bit counter); power: from offset 0x0B.
TEST_F(Decode, EnergyScaleAndDifference) {
    public_device_t* d = add(0x0101, 1);
    // Builds a reply for address byte 0x03 (lamp 1): bank 0xCB, offset 4, the scale, then the
    // counter high byte first. 1234 becomes 00 00 00 00 04 D2. Tests for another lamp overwrite
    // byte 0.
    auto energy = [&](uint8_t scale, uint64_t v) {
        Bytes p{0x03, 0x34, 0xCB, 0x04, scale};
        for (int i = 5; i >= 0; --i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return p;
    };
    deal(0x7092, energy(0x00, 1234));
    EXPECT_DOUBLE_EQ(d->mDeviceIotData.energyOld, 1234.0) << "the first reading is the baseline";
    EXPECT_EQ(d->energyFlag & 1, 1);
    devtest::reports();
    // Only the growth since the last reading is reported: 1300 - 1234 = 66, which is the 0x42 at
    // the end of the report.
    deal(0x7092, energy(0x00, 1300));
    EXPECT_DOUBLE_EQ(d->mDeviceIotData.energyOld, 1300.0);
    EXPECT_DOUBLE_EQ(d->mDeviceIotData.energyNew, 66.0);
    // The difference as 8 bytes (integer part) on the report ring.
    EXPECT_EQ(report_texts(), (std::vector<std::string>{"01 01 00 00 00 01 1E 00 00 00 00 00 00 00 42"}));

    public_device_t* e = add(0x0101, 2);
    // The scale is a signed power of ten: 0xFD is -3, so 1234 counts as 1.234.
    Bytes milli = energy(0xFD, 1234);
    milli[0] = 0x05;
    deal(0x7092, milli);
    EXPECT_NEAR(e->mDeviceIotData.energyOld, 1.234, 1e-9);
    // All six bytes MASK, or a scale outside -6..6: no change.
    deal(0x7092, Bytes{0x05, 0x34, 0xCB, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    Bytes seven = energy(0x07, 99999);
    seven[0] = 0x05;
    deal(0x7092, seven);
    EXPECT_NEAR(e->mDeviceIotData.energyOld, 1.234, 1e-9);

    // Collection switched off: energy replies change nothing.
    // The switch itself clears the counters of every record.
    set_gateway_energy_gather_enable(0);
    EXPECT_DOUBLE_EQ(d->mDeviceIotData.energyOld, 0.0);
    EXPECT_EQ(d->energyFlag, 0);
    // With the counters just cleared, an accepted reading would become the new baseline of 5000,
    // so a value still at 0 proves that the reply was dropped.
    deal(0x7092, energy(0x00, 5000));
    EXPECT_DOUBLE_EQ(d->mDeviceIotData.energyOld, 0.0);
}

TEST_F(Decode, MeasuredPowerLeavesTheRatingAndReachesTheRow) {
    public_device_t* d = add(0x0101, 1);
    d->device_paramer.maxPower = 40.0f;
    d->device_paramer.standbyPower = 0.5f;
    // Stores 40 W and 0.5 W first. The table's maxPower column then takes the measured power,
    // while maxPower in the record keeps the rating.
    insert_dev_paramer_db(d->mDeviceInfor, d->device_paramer);
    // Starts from -1, which no expected value equals, so a failed query or missing row fails the
    // checks. Finalizing a null statement does nothing, so the failure path needs no extra branch.
    auto row = [&] {
        sqlite3_stmt* st = nullptr;
        std::pair<double, double> r{-1, -1};
        if (sqlite3_prepare_v2(paramerSql, "select maxPower,standbyPower from devParamerTable where address=1", -1,
                               &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            r = {sqlite3_column_double(st, 0), sqlite3_column_double(st, 1)};
        sqlite3_finalize(st);
        return r;
    };
    // Scale 0 and the four bytes 00 00 00 07 give 7 W.
    deal(0x7092, {0x03, 0x34, 0xCB, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00});
    EXPECT_FLOAT_EQ(d->meteredPower, 7.0f);
    EXPECT_FLOAT_EQ(d->device_paramer.maxPower, 40.0f) << "a dimmed lamp's reading is not its rating";
    EXPECT_EQ(d->paramerInit, 1);
    EXPECT_DOUBLE_EQ(row().first, 7.0);
    // Below 1 W with the 0.5 W standby default: the standby becomes 0.01 W.
    deal(0x7092, {0x03, 0x34, 0xCB, 0x0B, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00});
    EXPECT_FLOAT_EQ(d->device_paramer.standbyPower, 0.01f);
    EXPECT_NEAR(row().first, 0.3, 1e-6);
    EXPECT_NEAR(row().second, 0.01, 1e-6);
    // A lamp that draws nothing: 0.01 W for both.
    d->device_paramer.standbyPower = 0.2f;
    deal(0x7092, {0x03, 0x34, 0xCB, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_FLOAT_EQ(d->meteredPower, 0.01f);
    EXPECT_FLOAT_EQ(d->device_paramer.standbyPower, 0.01f);
    EXPECT_NEAR(row().first, 0.01, 1e-6);
    EXPECT_FLOAT_EQ(d->device_paramer.maxPower, 40.0f);
}

TEST_F(Decode, AnEnergyDifferenceBeyondTheCounterSaturates) {
    add(0x0101, 1);
    // 1 Wh, then the 48-bit counter just below MASK scaled by 10^6: about 2.8e20 Wh.
    deal(0x7092, {0x03, 0x34, 0xCB, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    devtest::reports();
    // Scale 6 is the largest accepted, and the final FE keeps the counter from being all MASK, so
    // this is a valid reading.
    deal(0x7092, {0x03, 0x34, 0xCB, 0x04, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
    // The difference is far above the largest signed 64-bit value, about 9.2e18, and converting
    // such a double to an integer is undefined in C++. The report has to carry the limit, 7F FF
    // and so on.
    EXPECT_EQ(report_texts(), (std::vector<std::string>{"01 01 00 00 00 01 1E 7F FF FF FF FF FF FF FF"}));
}

// Alarm block (bank 205 from offset 4, 25 bytes) against the lamp's thresholds. The block is
// laid out here field by field as the bank holds it, not from the decoder's own layout.
namespace alarm_block {
// Offsets count from the start of the block, which itself begins at bank offset 4, so gearTemp at
// 23 is bank offset 27. Most conditions are a flag byte followed by its count byte.
enum : size_t {
    gearRunTime1 = 0,  // 4 bytes, seconds, high byte first
    gearStartNum1 = 4,  // 3 bytes
    externVol1 = 7,
    externVol2 = 8,
    energyHz = 9,
    powerRate = 10,
    fault = 11,
    faultNum = 12,
    lowVol = 13,
    lowVolNum = 14,
    overVol = 15,
    overVolNum = 16,
    powerOver = 17,
    powerOverNum = 18,
    tempOver = 19,
    tempOverNum = 20,
    hotShutdonw = 21,
    hotShutdonwN = 22,
    gearTemp = 23,
    currentRate = 24,
    size = 25,
};
}  // namespace alarm_block

TEST_F(Decode, AlarmBitsAgainstThresholds) {
    namespace ab = alarm_block;
    // One alarm block and the bits it must raise. Bytes not listed in fields are 0. Temperatures
    // are sent with 60 added: 155 is 95 C and 110 is 50 C. Reaching a threshold is enough, as the
    // rows with exactly 4320 h and exactly 50 C show.
    struct Row {
        const char* what;
        uint32_t seconds;
        std::vector<std::pair<size_t, uint8_t>> fields;
        uint16_t tempThreshold, tempMax;
        uint32_t bits;
    } rows[] = {
        {"running time reaches 4320 h", 4320u * 3600u, {}, 40, 90, 0x1},
        {"just below 4320 h", 4320u * 3600u - 1, {}, 40, 90, 0},
        {"gear failure and count", 0, {{ab::fault, 1}, {ab::faultNum, 3}}, 40, 90, 0x4 | 0x8},
        {"gear failure alone", 0, {{ab::fault, 1}}, 40, 90, 0x4},
        {"count 255 is no count", 0, {{ab::faultNum, 255}}, 40, 90, 0},
        {"under-voltage and its count raise nothing", 0, {{ab::lowVol, 1}, {ab::lowVolNum, 2}}, 40, 90, 0},
        {"mains 50 Hz and power rate raise nothing", 0, {{ab::energyHz, 50}, {ab::powerRate, 1}}, 40, 90, 0},
        {"over-voltage, power and temperature flags raise nothing", 0,
         {{ab::overVol, 1}, {ab::overVolNum, 1}, {ab::powerOver, 1}, {ab::tempOver, 1}, {ab::hotShutdonw, 1}},
         40, 90, 0},
        {"95 C against the maximum 90", 0, {{ab::gearTemp, 155}}, 40, 90, 0x4000},
        {"50 C against threshold 50", 0, {{ab::gearTemp, 110}}, 50, 90, 0x4000},
        {"temperature MASK is no reading", 0, {{ab::gearTemp, 0xFF}}, 40, 90, 0},
    };
    public_device_t* d = add(0x0101, 6);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // All rows share one record, so the thresholds are written again for each of them.
        d->device_paramer.runningTimeThreshold = 4320;
        d->device_paramer.tempThreshold = r.tempThreshold;
        d->device_paramer.tempMax = r.tempMax;
        Bytes p{0x0D, 0x35, 0xCD, 0x04};
        Bytes blk(ab::size, 0);
        // High byte first: 4320 h is 15552000 s, sent as 00 ED 4E 00.
        for (int i = 0; i < 4; ++i) blk[ab::gearRunTime1 + i] = static_cast<uint8_t>(r.seconds >> (8 * (3 - i)));
        for (const auto& [at, v] : r.fields) blk[at] = v;
        p.insert(p.end(), blk.begin(), blk.end());
        // Cleared so that the check for 1 below proves this very block was accepted, even in rows
        // that raise no alarm.
        d->alarmInfoFlag = 0;
        devtest::reports();
        // Called directly first, because the returned structure shows the alarm bits and values
        // one by one. The dispatcher path follows with the same block.
        const device_status_bak_t bak = update_device_status_n(0x0D, blk.data(), 25, 25, 0x35FF);
        EXPECT_EQ(bak.waringType, r.bits);
        EXPECT_EQ(bak.bakType, r.bits ? WARING_VALUE : 0);
        EXPECT_EQ(d->alarmInfoFlag, 1);
        if (r.bits & 0x4) {
            EXPECT_EQ(bak.value[9], 9);
        }
        if (r.bits & 0x8) {
            EXPECT_EQ(bak.value[10], blk[ab::faultNum]);
        }
        // Through the dispatcher the alarm becomes one dpid 31 report with the bits first.
        deal(0x7092, p);
        const auto reps = report_texts();
        ASSERT_EQ(reps.size(), r.bits ? 1u : 0u);
        if (r.bits) {
            // Ten bytes in hex with single spaces are 10 * 2 + 9 = 29 characters. The three bytes
            // after dpid 31 are the alarm bits, high byte first, so 0x4000 reads 00 40 00.
            EXPECT_EQ(reps[0].substr(0, 29), hex(Bytes{0x01, 0x01, 0, 0, 0, 6, 31,
                                                     static_cast<uint8_t>(r.bits >> 16),
                                                     static_cast<uint8_t>(r.bits >> 8),
                                                     static_cast<uint8_t>(r.bits)}));
        }
    }
    // A short block is ignored.
    Bytes shortBlk(24, 0);
    // This flag would raise bit 0x4 in a full block, so an empty result shows that the missing
    // 25th byte is what stops decoding.
    shortBlk[ab::fault] = 1;
    EXPECT_EQ(update_device_status_n(0x0D, shortBlk.data(), 24, 24, 0x35FF).bakType, 0);
}

TEST_F(Decode, ParameterBlocksByType) {
    public_device_t* dim = add(0x0101, 1);
    // Parameters are stored and looked up by the device information, so the serial is set before
    // the block arrives.
    snprintf(dim->mDeviceInfor.uniqueSn, sizeof dim->mDeviceInfor.uniqueSn, "%s", "0011223344556601");
    // max 254, min 85, fade 3/7, power-on 200, failure 100
    deal(0x7003, {0x01, 0x01, 0x06, 0x00, 0xFE, 0x55, 0x37, 0xC8, 0x64});
    const device_paramer_t& p = dim->device_paramer;
    EXPECT_EQ(p.maxBrightness, 1000);
    EXPECT_EQ(p.minBrightness, 10 * dali_percent_of_arc(0x55));
    EXPECT_EQ(p.fadeTime, 3);
    EXPECT_EQ(p.fadeRate, 7);
    EXPECT_EQ(p.powerStatus, 200) << "kept as the arc level the configuration writes";
    EXPECT_EQ(p.systemFailStatus, 100);
    EXPECT_EQ(dim->paramerInit, 1);
    device_paramer_t stored{};
    ASSERT_EQ(get_device_paramer_from_db(dim->mDeviceInfor, &stored), 1);
    EXPECT_EQ(stored.maxBrightness, 1000);
    EXPECT_EQ(stored.fadeTime, 3);

    public_device_t* cct = add(0x0102, 2);
    // The failure level comes after the power-on colour, so its place depends on the lamp type:
    // byte 8 for a plain dimmer, byte 10 here after two colour bytes. Kelvin is 1000000 / mirek
    // with the fraction dropped: 153 gives 6535 and 333 gives 3003. The coolest limit therefore
    // has the smaller mirek value but the larger kelvin value.
    deal(0x7003, {0x02, 0x01, 0x08, 0x02, 0xFE, 0x01, 0x00, 0xFE,
                  0x00, 0xFA,  // power-on 250 mirek
                  0x55,        // failure level
                  0x01, 0x72,  // failure 370 mirek
                  0x00, 0x99, 0x01, 0x72,  // physical coolest 153, warmest 370
                  0x00, 0xC8, 0x01, 0x4D});  // coolest 200, warmest 333
    const device_paramer_t& c = cct->device_paramer;
    EXPECT_EQ(c.systemFailStatus, 0x55);
    EXPECT_EQ(c.powerCCT, 4000);
    EXPECT_EQ(c.systemFailCCT, 2702);
    EXPECT_EQ(c.phyCoolCCT, 6535);
    EXPECT_EQ(c.phyWarmCCT, 2702);
    EXPECT_EQ(c.coolCCT, 5000);
    EXPECT_EQ(c.warmCCT, 3003);

    public_device_t* rgb = add(0x0105, 3);
    // Five power-on colour bytes (1 to 5) move the failure level to byte 13. Reading it at the
    // colour temperature position would give 3 instead of 0x42.
    deal(0x7003, {0x03, 0x01, 0x08, 0x80, 0xFE, 0x01, 0x00, 0xFE, 1, 2, 3, 4, 5, 0x42});
    EXPECT_EQ(rgb->device_paramer.systemFailStatus, 0x42);
}

TEST_F(Decode, MembershipRepliesStoredDuringABusReadElseChecked) {
    public_device_t* d = add(0x0101, 4);
    // Marks a bus read in progress. The group reply stores its bits and clears the flag, so the
    // next reply is compared with the model instead.
    d->onBusGroupSceneFlag = 1;
    // The group bits come low byte first: 03 00 is 0x0003, groups 0 and 1.
    deal(0x7005, {0x04, 0x01, 0x06, 0x00, 0x03, 0x00});
    EXPECT_EQ(d->device_paramer.groupId, 3);
    EXPECT_EQ(d->onBusGroupSceneFlag, 0);
    EXPECT_EQ(d->groupInitFlag, 1);
    EXPECT_TRUE(g_model_calls.empty()) << "a bus read compares nothing";

    // Without the flag: DALI group 1 that no local group lists is removed from the lamp.
    deal(0x7005, {0x04, 0x01, 0x06, 0x00, 0x02, 0x00});
    // Group removal is given the address byte, 4 * 2 + 1 = 9, while scene removal further down is
    // given the short address 4.
    EXPECT_EQ(g_model_calls, (std::vector<std::string>{"group? 1", "remove group 1 ac 9"}));
    g_model_calls.clear();
    g_lists = 1;
    deal(0x7005, {0x04, 0x01, 0x06, 0x00, 0x02, 0x00});
    EXPECT_EQ(g_model_calls, (std::vector<std::string>{"group? 1"}));

    // Scenes: bits during a read; MASK (not in the scene) ends the reply; otherwise membership
    // alone decides (a value that differs by rounding does not remove the scene).
    g_model_calls.clear();
    d->onBusGroupSceneFlag = 1;
    // A scene reply carries the scene number and its stored level. Scene 0x0F sets bit 15, hence
    // 0x8000.
    deal(0x7004, {0x04, 0x01, 0x06, 0x00, 0x0F, 0x80});
    EXPECT_EQ(d->device_paramer.sceneId, 0x8000);
    EXPECT_EQ(d->daliGrpAndSceneFlag, 1);
    deal(0x7004, {0x04, 0x01, 0x06, 0x00, 0x02, 0xFF});
    EXPECT_TRUE(g_model_calls.empty());
    // g_lists is still 1 here, so the scene is asked about and kept. That the question is asked at
    // all shows the bus-read flag is no longer set.
    deal(0x7004, {0x04, 0x01, 0x06, 0x00, 0x02, 0x81});
    EXPECT_EQ(g_model_calls, (std::vector<std::string>{"scene? 2"}));
    g_lists = 0;
    g_model_calls.clear();
    deal(0x7004, {0x04, 0x01, 0x06, 0x00, 0x02, 0x81});
    EXPECT_EQ(g_model_calls, (std::vector<std::string>{"scene? 2", "remove scene 2 from 4"}));
}

// DALI-2 input events 0x0103 (00 ch addr instance type 00 e1 e2).
TEST_F(Decode, OccupancyAndLightEventsReachTheSensorRing) {
    public_device_t* m = add(0x0201, 7);
    public_device_t* l = add(0x0202, 8);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(l, nullptr);
    m->mDeviceInfor.instanceNo = 0;
    // Event value 0x0C means occupied and is stored as status 3; 0x08 means vacant and is reported
    // as 1.
    deal(0x0103, {0x00, 0x00, 0x07, 0x00, 0x03, 0x00, 0x00, 0x0C});
    deal(0x0103, {0x00, 0x00, 0x07, 0x00, 0x03, 0x00, 0x00, 0x0C});
    EXPECT_EQ(report_texts(), (std::vector<std::string>{"02 01 00 00 00 07 03 00 00"}))
        << "occupied twice is reported once";
    EXPECT_EQ(m->mDeviceData.status, 3);
    deal(0x0103, {0x00, 0x00, 0x07, 0x00, 0x03, 0x00, 0x00, 0x08});  // vacant
    EXPECT_EQ(report_texts(), (std::vector<std::string>{"02 01 00 00 00 07 01 00 00"}));
    deal(0x0103, {0x00, 0x00, 0x08, 0x00, 0x04, 0x00, 0x01, 0x2C});  // 300 lux
    EXPECT_EQ(l->mDeviceIotData.bright_value, 300);
    EXPECT_EQ(report_texts(), (std::vector<std::string>{"02 02 00 00 00 08 04 01 2C"}));
    const auto ring = sensor_records();
    // Every event is recorded, including the repeated "occupied" that queued no report: two
    // occupied, one vacant and one light event. Each record keeps the raw event bytes, such as 00
    // 0C or 01 2C, ahead of the board serial.
    ASSERT_EQ(ring.size(), 4u);
    EXPECT_EQ(ring[0], "02 01 00 00 00 07 03 00 0C 00 47 57 30 30 30 31");
    EXPECT_EQ(ring[3], "02 02 00 00 00 08 03 01 2C 00 47 57 30 30 30 31");
    // While a bus search runs no sensor record is written.
    gDaliCmdFlagObj.onlineSearchDevice = 1;
    deal(0x0103, {0x00, 0x00, 0x07, 0x00, 0x03, 0x00, 0x00, 0x01});
    // Reset before the check, because the flag is global and would otherwise stop sensor records
    // in later tests.
    gDaliCmdFlagObj.onlineSearchDevice = 0;
    EXPECT_TRUE(sensor_records().empty());
}

TEST_F(Decode, PushButtonsAndKnobs) {
    public_device_t* keys = add(0x0304, 10);
    keys->mDeviceInfor.instanceNo = 0xFF;
    // Reports and panel actions are decided separately. Event 0x0B acts on the panel like 0x09 but
    // queues no report, while 0x07 is reported and causes no panel action.
    struct Row {
        uint8_t event;
        const char* report;  // dpid and key number, or null for none
        const char* panel;
    } rows[] = {
        {0x02, "03 04 00 00 00 0A 01 03 00", "panel 772 key 3 event 1 pos 0"},
        {0x09, "03 04 00 00 00 0A 02 03 00", "panel 772 key 3 event 2 pos 0"},
        {0x05, "03 04 00 00 00 0A 03 03 00", "panel 772 key 3 event 3 pos 0"},
        {0x0B, nullptr, "panel 772 key 3 event 2 pos 0"},
        {0x0C, "03 04 00 00 00 0A 05 03 00", "panel 772 key 3 event 5 pos 0"},
        {0x07, "03 04 00 00 00 0A 00 03 00", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.event);
        g_model_calls.clear();
        // Instance numbers start at 0 and key numbers at 1, so instance 2 is key 3.
        deal(0x0103, {0x00, 0x00, 0x0A, 0x02, 0x01, 0x00, 0x00, r.event});
        auto reps = report_texts();
        // The null test comes first because building a std::string from a null pointer is
        // undefined.
        EXPECT_EQ(reps, r.report ? std::vector<std::string>{r.report} : std::vector<std::string>{});
        EXPECT_EQ(g_model_calls, r.panel ? std::vector<std::string>{r.panel} : std::vector<std::string>{});
    }
    // Knobs: an unchanged position is no new action, but still a report; each knob keeps its own.
    add(0x0300, 11);
    add(0x0300, 12);
    g_model_calls.clear();
    deal(0x0103, {0x00, 0x00, 0x0B, 0x00, 0x02, 0x00, 0x00, 0x40});
    deal(0x0103, {0x00, 0x00, 0x0B, 0x00, 0x02, 0x00, 0x00, 0x40});
    // The second knob sends the same position 0x40 (64) as the first. It must still cause an
    // action, which fails if the last position is shared between knobs.
    deal(0x0103, {0x00, 0x00, 0x0C, 0x00, 0x02, 0x00, 0x00, 0x40});
    EXPECT_EQ(g_model_calls, (std::vector<std::string>{"panel 768 key 1 event 4 pos 64", "panel 768 key 1 event 4 pos 64"}));
    EXPECT_EQ(report_texts().size(), 3u);
}

}  // namespace
