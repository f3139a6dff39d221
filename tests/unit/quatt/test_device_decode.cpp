// Reply and event decoding: bus answers and input events go into the registry, and the status
// record they produce becomes the exact report record and JSON text a client receives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dali/dali_cmd.h"
#include "dali/dali_dispatch.h"
#include "device/deviceDb.h"
#include "report_fixture.h"
#include "testutil/mcu_frames.h"

using namespace devtest;
using namespace rpt;

namespace {

// The object is left open here. The text that follows it has to close both this object and its
// data object, as dev_json does with its last two braces.
constexpr const char* MSG = "{\"msgId\":\"2026-12-21 10:20:30:45\",\"gwSn\":\"GW0001\"";

// What the MCU dispatcher reports, recorded as the report ring's records.
std::vector<std::vector<uint8_t>> g_records;
// Turns the callback's arguments into a record at once, so the test can compare it after the
// dispatch has returned. The result 0 tells the dispatcher that the report was taken.
int rec_report(device_infor_class dev, uint8_t dpid, uint8_t* data, uint8_t len) {
    g_records.push_back(record_of(dev, dpid, data, len));
    return 0;
}
// Just the report callback is filled in. The frames sent in this file must get by with the other
// entries null.
const dali_dispatch_ops_t kDispatch = {nullptr, rec_report, nullptr, nullptr, nullptr, nullptr};

// Code, declared length and payload, in an exact-size buffer.
int dispatch(uint16_t cmd, const std::string& payload) {
    // The vector has no spare bytes behind the frame, so a read past the declared length leaves
    // the allocation, where a sanitizer can see it.
    const std::vector<uint8_t> f = mcu_frame_inner(cmd, unhex(payload));
    return dali_cmd_handle(f.data(), static_cast<uint16_t>(f.size()));
}

// Builds the expected text for one property. Each record in the golden table carries one property,
// so a device with three changed values needs three of these texts.
std::string dev_json(const char* type, int ch, int addr, const std::string& prop) {
    return std::string(MSG) + ",\"cmd\":\"devStatus\",\"data\":{\"devType\":\"" + type + "\",\"channel\":" +
           std::to_string(ch) + ",\"address\":" + std::to_string(addr) + ",\"property\":[" + prop + "]}}";
}

// Packs channel, extra byte and address into one word: word(0, 10, 1) is 0x0000010A. Replies from
// wired gear carry the bus form 2 * address + 1, so 7 stands for gear 3, while input events and
// radio nodes carry the plain address.
uint32_t word(uint16_t channel, uint8_t addr, uint8_t extra = 0) {
    return static_cast<uint32_t>(channel) << 16 | static_cast<uint32_t>(extra) << 8 | addr;
}

class Decode : public ReportSide {
protected:
    // Skips the dispatcher, so the payload starts after the master and channel bytes, and the
    // channel comes from ca instead. For plain queries standby holds the query's opcode, and for
    // input events the instance type.
    device_status_bak_t decode(uint32_t ca, const std::string& payload, uint8_t standby, uint16_t cmd) {
        std::vector<uint8_t> q = unhex(payload);
        return update_device_status_checked(ca, q.data(), q.size(), standby, cmd);
    }
};

// ---- the golden table: one decoded frame each, its registry state, records and JSON texts ----

struct GoldenCase {
    const char* name;
    device_infor_class dev;
    // May be empty, which the loop tests before calling it.
    std::function<void()> before;  // state the frame meets
    uint16_t cmd;
    const char* frame;  // MCU payload: master, channel, data
    // Looks at the registry after the frame has been handled and before its records are compared.
    std::function<void(channel_device_t*)> check;
    // Records and JSON texts are paired by index, so both lists need the same length and order.
    // Two empty lists mean that the frame must report nothing.
    std::vector<const char*> records;
    std::vector<std::string> json;
};

TEST_F(Decode, GoldenTableMcuFrameToRegistryToRecordToJson) {
    // Value 1 marks a read-back as awaited. A real level moves it to 2, as the dimmer case checks,
    // and a masked level leaves it at 1.
    auto readback = [] { get_status_from_bus_flag = 1; };
    // The clock counts milliseconds, so this is ten seconds of allowed energy use.
    auto later10s = [] { g_mono += 10000; };
    std::vector<GoldenCase> cases = {
        {"switch read-back off: on/off from the arc, not the address byte",
         gear(DEV_TYPE_SWITCH, 0, 0), readback, 0x2101, "00 00 01 07 00 A0 00",
         [](channel_device_t* d) {
             // The address byte of gear 0 is 01, which would read as on. The level is the last
             // byte, 00, so both status and dimmer must be 0.
             EXPECT_EQ(d->mDeviceData.status, 0);
             EXPECT_EQ(d->mDeviceData.dimmer, 0);
         },
         {"01 00 00 00 00 14 00"},
         {dev_json("0100", 0, 0, "{\"dpid\":20,\"dataType\":\"bool\",\"value\":false}")}},
        {"dimmer read-back full", gear(DEV_TYPE_DIMMER, 1, 3), readback, 0x2101, "00 01 07 06 00 A0 FE",
         [](channel_device_t* d) {
             // Level byte FE is 254, the top of the arc scale: 100 % in the control data, 1000 in
             // the report data, which counts tenths of a percent. The record carries it as 03 E8.
             EXPECT_EQ(d->mDeviceData.status, 1);
             EXPECT_EQ(d->mDeviceData.dimmer, 100);
             EXPECT_EQ(d->mDeviceIotData.brightValue, 1000);
             EXPECT_EQ(get_status_from_bus_flag.load(), 2);
         },
         {"01 01 00 01 03 14 01", "01 01 00 01 03 16 03 E8"},
         {dev_json("0101", 1, 3, "{\"dpid\":20,\"dataType\":\"bool\",\"value\":true}"),
          dev_json("0101", 1, 3, "{\"dpid\":22,\"dataType\":\"uint16\",\"value\":1000}")}},
        {"colour-temperature read-back", gear(DEV_TYPE_CCT, 2, 5), readback, 0x2101,
         "00 02 0B 08 02 A0 A0 01 72",
         [](channel_device_t* d) {
             // The last two bytes, 01 72, are 370 mirek. The registry keeps mirek, but the record
             // and the JSON carry kelvin: 1000000 / 370 = 2702.7, cut to 2702, or 0A 8E.
             EXPECT_EQ(d->mDeviceData.dimmer, 11);  // arc 160 is 11 %
             EXPECT_EQ(d->mDeviceIotData.brightValue, 110);
             EXPECT_EQ(d->mDeviceData.ctValue, 370);  // mirek, as device control keeps it
             EXPECT_EQ(d->mDeviceIotData.cct_value, 370);
         },
         {"01 02 00 02 05 14 01", "01 02 00 02 05 16 00 6E", "01 02 00 02 05 17 0A 8E"},
         {dev_json("0102", 2, 5, "{\"dpid\":20,\"dataType\":\"bool\",\"value\":true}"),
          dev_json("0102", 2, 5, "{\"dpid\":22,\"dataType\":\"uint16\",\"value\":110}"),
          dev_json("0102", 2, 5, "{\"dpid\":23,\"dataType\":\"uint16\",\"value\":2702}")}},
        {"RGB read-back", gear(DEV_TYPE_RGB, 0, 1), readback, 0x2101, "00 00 03 08 60 A0 FE FF 00 00",
         [](channel_device_t* d) {
             // FF 00 00 is pure red: hue 0 and saturation 1000. The colour record holds hue,
             // saturation and value as three 16-bit numbers, here 0000 03E8 03E8, and the JSON
             // shows the same digits as a string.
             EXPECT_EQ(d->mDeviceData.rValue, 255);
             EXPECT_EQ(d->mDeviceData.gValue, 0);
             EXPECT_EQ(d->mDeviceIotData.h_value, 0);
             EXPECT_EQ(d->mDeviceIotData.s_value, 1000);
         },
         {"01 03 00 00 01 14 01", "01 03 00 00 01 16 03 E8", "01 03 00 00 01 18 00 00 03 E8 03 E8"},
         {dev_json("0103", 0, 1, "{\"dpid\":20,\"dataType\":\"bool\",\"value\":true}"),
          dev_json("0103", 0, 1, "{\"dpid\":22,\"dataType\":\"uint16\",\"value\":1000}"),
          dev_json("0103", 0, 1, "{\"dpid\":24,\"dataType\":\"string\",\"value\":\"000003E803E8\"}")}},
        {"RGBW read-back", gear(DEV_TYPE_RGBW, 3, 7), readback, 0x2101, "00 03 0F 08 80 A0 FE 00 FF 00 80",
         [](channel_device_t* d) {
             // The colour bytes are 00 FF 00 80. Green gives hue 120, or 00 78, and the white byte
             // 80 stays out of the hue and goes into a record of its own, dpid 21.
             EXPECT_EQ(d->mDeviceData.gValue, 255);
             EXPECT_EQ(d->mDeviceData.wValue, 128);
             EXPECT_EQ(d->mDeviceIotData.white, 128);
             EXPECT_EQ(d->mDeviceIotData.h_value, 120);
         },
         {"01 05 00 03 07 14 01", "01 05 00 03 07 16 03 E8", "01 05 00 03 07 18 00 78 03 E8 03 E8",
          "01 05 00 03 07 15 80"},
         {dev_json("0105", 3, 7, "{\"dpid\":20,\"dataType\":\"bool\",\"value\":true}"),
          dev_json("0105", 3, 7, "{\"dpid\":22,\"dataType\":\"uint16\",\"value\":1000}"),
          dev_json("0105", 3, 7, "{\"dpid\":24,\"dataType\":\"string\",\"value\":\"007803E803E8\"}"),
          dev_json("0105", 3, 7, "{\"dpid\":21,\"dataType\":\"uint8\",\"value\":128}")}},
        {"RGBWA read-back", gear(DEV_TYPE_RGBWA, 0, 2), readback, 0x2101,
         "00 00 05 08 A0 A0 FE 00 00 FF 40 20",
         [](channel_device_t* d) {
             // Blue gives hue 240, or 00 F0. White 40 and amber 20 follow as separate records, so
             // this gear type produces five where RGB has three.
             EXPECT_EQ(d->mDeviceData.bValue, 255);
             EXPECT_EQ(d->mDeviceData.wValue, 64);
             EXPECT_EQ(d->mDeviceData.amber, 32);
         },
         {"01 06 00 00 02 14 01", "01 06 00 00 02 16 03 E8", "01 06 00 00 02 18 00 F0 03 E8 03 E8",
          "01 06 00 00 02 15 40", "01 06 00 00 02 1B 20"},
         {dev_json("0106", 0, 2, "{\"dpid\":20,\"dataType\":\"bool\",\"value\":true}"),
          dev_json("0106", 0, 2, "{\"dpid\":22,\"dataType\":\"uint16\",\"value\":1000}"),
          dev_json("0106", 0, 2, "{\"dpid\":24,\"dataType\":\"string\",\"value\":\"00F003E803E8\"}"),
          dev_json("0106", 0, 2, "{\"dpid\":21,\"dataType\":\"uint8\",\"value\":64}"),
          dev_json("0106", 0, 2, "{\"dpid\":27,\"dataType\":\"uint8\",\"value\":32}")}},
        {"energy bank: first reading only sets the baseline", gear(DEV_TYPE_DIMMER, 1, 4), nullptr, 0x2201,
         "00 01 09 34 CB 00 00 00 00 00 00 13 88",
         [](channel_device_t* d) {
             // After the bank bytes come an exponent, 00, and a six-byte counter, 13 88 = 5000 Wh.
             // With no earlier reading there is no difference to report, so the record list is
             // empty.
             EXPECT_EQ(d->energyCounterGuard.initialized, 1);
             EXPECT_DOUBLE_EQ(d->energyCounterGuard.baseline, 5000.0);
             EXPECT_EQ(d->energyFlag & 1, 1);
         },
         {},
         {}},
        {"energy bank: 0.5 Wh ten seconds later", gear(DEV_TYPE_DIMMER, 1, 4), later10s, 0x2201,
         "00 01 09 34 CB 00 FF 00 00 00 00 C3 55",
         [](channel_device_t* d) {
             // Works on the gear and baseline left by the case before, so the two must stay in
             // this order. Exponent FF is -1 and C3 55 is 50005, which makes 5000.5 Wh. The 0.5 Wh
             // increase is recorded in thousandths as 01 F4 = 500.
             EXPECT_DOUBLE_EQ(d->energyCounterGuard.baseline, 5000.5);
             EXPECT_DOUBLE_EQ(d->energyCounterGuard.pending_wh, 0.5);
             EXPECT_DOUBLE_EQ(d->mDeviceIotData.energyNew, 0.5);
         },
         {"01 01 00 01 04 1E 00 00 00 00 00 00 00 00 01 F4"},
         {std::string(MSG) +
          ",\"cmd\":\"reportEnergy\",\"data\":{\"devType\":\"0101\",\"channel\":1,\"address\":4,\"property\":[{"
          "\"dpid\":30,\"value\":\"0.500\",\"time\":\"2026-12-21 10:20:30\"}]}}"}},
        {"gear diagnostics: every alarm bit", gear(DEV_TYPE_DIMMER, 0, 6), nullptr, 0x2201,
         "00 00 0D 35 CD 00 00 F4 24 00 00 00 00 00 00 32 00 01 03 00 00 00 00 00 00 00 00 00 00 87 00 00",
         [](channel_device_t* d) {
             // The running time 00 F4 24 00 is 16000000 s, above the default limit of 15552000 s,
             // and the temperature byte 87 is 135 - 60 = 75 degrees. The record opens with the
             // alarm mask 00 40 0D, whose four set bits become the four codes in the JSON.
             EXPECT_EQ(d->gearFailure, 1);
             EXPECT_EQ(d->alarmInfoFlag, 1);
         },
         {"01 01 00 00 06 1F 00 40 0D 00 F4 24 00 00 00 09 03 00 00 00 00 00 00 00 00 00 00 4B 00 00 00 00 00 00 00 "
          "00 00 00"},
         {std::string(MSG) +
          ",\"cmd\":\"alarmCodeReport\",\"time\":\"2026-12-21 10:20:30\",\"data\":{\"devType\":\"0101\",\"channel\":"
          "0,\"address\":6,\"alarmCode\":[{\"code\":\"gearFailure\"},{\"code\":\"gearFailureNumber\"},{\"code\":"
          "\"gearRunningTime\",\"value\":16000000},{\"code\":\"overTemperature\",\"value\":75}]}}"}},
        {"motion: vacant", input(DEV_TYPE_MOTION, 0, 10), nullptr, 0x0103, "00 00 0A 00 03 00 00 08",
         [](channel_device_t* d) { EXPECT_EQ(d->mDeviceData.status, 1); },
         {"02 01 00 00 0A 01 00 00"},
         {dev_json("0201", 0, 10, "{\"dpid\":1}")}},
        {"motion: occupied", input(DEV_TYPE_MOTION, 0, 10), nullptr, 0x0103, "00 00 0A 00 03 00 00 03",
         [](channel_device_t* d) { EXPECT_EQ(d->mDeviceData.status, 2); },
         {"02 01 00 00 0A 02 00 00"},
         {dev_json("0201", 0, 10, "{\"dpid\":2}")}},
        {"illuminance 500 lx", input(DEV_TYPE_ILLUMINANCE, 1, 11), nullptr, 0x0103, "00 01 0B 00 04 00 01 F4",
         [](channel_device_t* d) {
             // The last two bytes are the reading: 01 F4 = 500. It is kept in both the report data
             // and the control data.
             EXPECT_EQ(d->mDeviceIotData.brightValue, 500);
             EXPECT_EQ(d->mDeviceData.dataValue, 500);
         },
         {"02 02 00 01 0B 04 01 F4"},
         {dev_json("0202", 1, 11, "{\"dpid\":4,\"dataType\":\"uint16\",\"value\":500}")}},
        {"four-key panel: key 3 short press", input(DEV_TYPE_PANEL_4, 2, 12, 255, 4), nullptr, 0x0103,
         "00 02 0C 02 01 00 00 02",
         [](channel_device_t* d) {
             // Instances count from 0 and keys from 1, so instance byte 02 is key 3. The status
             // field holds the key, and dataValue holds the dpid of the press, 1.
             EXPECT_EQ(d->mDeviceData.status, 3);
             EXPECT_EQ(d->mDeviceData.dataValue, 1);
         },
         {"03 04 00 02 0C 01 03 00"},
         {dev_json("0304", 2, 12, "{\"dpid\":1,\"keyNo\":3}")}},
        {"rotary panel: knob position", input(DEV_TYPE_PANEL_ROTARY, 0, 13), nullptr, 0x0103,
         "00 00 0D 01 02 00 00 40", [](channel_device_t* d) { EXPECT_EQ(d->mDeviceData.dataValue, 4); },
         {"03 00 00 00 0D 04 01 40"},
         {dev_json("0300", 0, 13, "{\"dpid\":4,\"keyNo\":1,\"value\":64}")}},
    };

    // Global state, put back to 0 after the loop so that later tests do not inherit it.
    gloable_device_init_finish = 1;
    dali_dispatch_ops_set(&kDispatch);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Adds a device once. The second energy case and the second motion case must meet the
        // state that the first one left behind.
        if (!find(c.dev.channel, c.dev.mDevType, c.dev.mDevAddr, c.dev.instanceNo)) add(c.dev);
        if (c.before) c.before();
        // Clears what earlier frames recorded, so the count below belongs to this frame.
        g_records.clear();
        EXPECT_EQ(dispatch(c.cmd, c.frame), 0);
        channel_device_t* d = find(c.dev.channel, c.dev.mDevType, c.dev.mDevAddr, c.dev.instanceNo);
        // Fatal, because the check dereferences the pointer.
        ASSERT_NE(d, nullptr);
        c.check(d);
        auto& recs = g_records;
        // Fatal as well, since the loop indexes the expected lists by the number of records
        // received.
        ASSERT_EQ(recs.size(), c.records.size());
        for (size_t i = 0; i < recs.size(); ++i) {
            EXPECT_EQ(hex(recs[i].data(), recs[i].size()), c.records[i]);
            // Feeds the record on to the reporting side, so one table row covers the way from the
            // bus frame to the client's text.
            std::vector<std::string> sent = report(recs[i]);
            ASSERT_EQ(sent.size(), 1u) << c.records[i];
            EXPECT_EQ(sent[0], c.json[i]);
        }
        // Cases that start with a read-back leave the flag at 2, and the next case must not begin
        // with it.
        get_status_from_bus_flag = 0;
    }
    dali_dispatch_ops_set(nullptr);
    gloable_device_init_finish = 0;
}

// ---- gear replies ----

TEST_F(Decode, FirstStatusReplyAfterStartReportsNothingTheSecondReports) {
    add(gear(DEV_TYPE_DIMMER, 0, 3));
    // With updateFlag at 0 the first reply sets the flag and is otherwise kept quiet. The same
    // frame is sent twice, so the flag is what makes the difference.
    find(0, DEV_TYPE_DIMMER, 3)->updateFlag = 0;
    EXPECT_EQ(decode(word(0, 7), "07 06 00 A0 80", 0, 0x2101).bakType, 0);
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 3)->updateFlag, 1);
    device_status_bak_t r = decode(word(0, 7), "07 06 00 A0 80", 0, 0x2101);
    EXPECT_EQ(r.bakType, 2);
    EXPECT_EQ(r.dpid, 20);
    // Level 80 is above 0, so the reported on/off value is 1.
    EXPECT_EQ(r.value[0], 1);
}

TEST_F(Decode, ActualLevelMaskLeavesTheLevelAndReportsNothing) {
    add(gear(DEV_TYPE_DIMMER, 0, 3));
    // Sets a known level of 100 % first, so that a mask stored as a level would be visible.
    decode(word(0, 7), "07 06 00 A0 FE", 0, 0x2101);
    get_status_from_bus_flag = 1;
    device_status_bak_t r = decode(word(0, 7), "07 06 00 A0 FF", 0, 0x2101);
    EXPECT_EQ(r.bakType, 0);
    channel_device_t* d = find(0, DEV_TYPE_DIMMER, 3);
    EXPECT_EQ(d->mDeviceData.dimmer, 100);
    EXPECT_EQ(d->mDeviceIotData.brightValue, 1000);
    EXPECT_EQ(get_status_from_bus_flag.load(), 1);  // still waiting for a real level
}

TEST_F(Decode, PowerOnAndFailureLevelReadsSetParametersNotTheLampState) {
    add(gear(DEV_TYPE_CCT, 0, 3));
    channel_device_t* d = find(0, DEV_TYPE_CCT, 3);
    d->mDeviceData.status = 0;
    // Byte A3 asks for the power-on level and A4 for the failure level, while A0 is the actual
    // level. FE becomes 100 % and 00 FA is 250 mirek, 1000000 / 250 = 4000 K. The lamp was set to
    // off before, and a full power-on level must not turn it on in the registry.
    device_status_bak_t r = decode(word(0, 7), "07 08 02 A3 FE 00 FA", 0, 0x2101);
    EXPECT_EQ(r.bakType, 0);
    EXPECT_EQ(d->mDeviceData.status, 0);
    EXPECT_EQ(d->device_paramer.powerStatus, 100);
    EXPECT_EQ(d->device_paramer.powerCCT, 4000);
    decode(word(0, 7), "07 08 02 A4 FF 00 00", 0, 0x2101);
    EXPECT_EQ(d->device_paramer.systemFailStatus, 0xFF);  // MASK kept as such, not as 255 %
    // A colour temperature of 0 mirek has no kelvin value, so it stays 0 instead of being used as
    // a divisor.
    EXPECT_EQ(d->device_paramer.systemFailCCT, 0);
}

TEST_F(Decode, InvalidChromaticityIsDroppedAndChangesNothing) {
    add(gear(DEV_TYPE_XY, 0, 3));
    get_status_from_bus_flag = 1;
    device_status_bak_t r = decode(word(0, 7), "07 08 01 A0 FE 80 00 80 00", 0, 0x2101);
    EXPECT_EQ(r.bakType, 0);
    EXPECT_EQ(r.mDeviceInfor.mDevType, 0);
    // The frame also carries level FE. It is not applied, so the colour has to be checked before
    // anything from the frame is stored.
    EXPECT_EQ(find(0, DEV_TYPE_XY, 3)->mDeviceData.dimmer, 0);
    EXPECT_EQ(get_status_from_bus_flag.load(), 1);
    r = decode(word(0, 7), "07 08 01 A0 FE 50 00 54 00", 0, 0x2101);
    // A usable pair from the same gear is accepted and reported as type 6, with x and y kept as
    // raw 16-bit values.
    EXPECT_EQ(r.bakType, 6);
    channel_device_t* d = find(0, DEV_TYPE_XY, 3);
    EXPECT_EQ(d->mDeviceData.xValue, 0x5000);
    EXPECT_EQ(d->mDeviceData.yValue, 0x5400);
}

TEST_F(Decode, PlainQueryTable) {
    struct Q {
        const char* name;
        // Copied to g_presence, which says whether presence polling looks after the online state.
        int presence;
        uint8_t op, answer;
        std::function<void(channel_device_t*)> check;
    };
    std::vector<Q> qs = {
        {"status without presence polling", 0, 0x90, 0x07,
         [](channel_device_t* d) {
             // Answer 07 has its three lowest bits set: gear failure, lamp failure and lamp on.
             // Without polling the reply itself proves that the gear is there, so it goes online
             // and its miss count drops from 5 to 0.
             EXPECT_EQ(d->onoffline, 1);
             EXPECT_EQ(d->deviceOnoffCount, 0);
             EXPECT_EQ(d->mDeviceData.status, 1);
             EXPECT_EQ(d->gearFailure, 1);
             EXPECT_EQ(d->lampFailure, 1);
         }},
        {"status with presence polling keeps online state", 1, 0x90, 0x00,
         [](channel_device_t* d) {
             // Polling owns these two fields here, so the reply leaves them at the values set
             // before the query.
             EXPECT_EQ(d->onoffline, 0);
             EXPECT_EQ(d->deviceOnoffCount, 5);
             EXPECT_EQ(d->gearFailure, 0);
             EXPECT_EQ(d->lampFailure, 0);
         }},
        {"max level", 0, 0xA1, 0xFE, [](channel_device_t* d) { EXPECT_EQ(d->device_paramer.maxBrightness, 1000); }},
        {"max level MASK is no level", 0, 0xA1, 0xFF,
         [](channel_device_t* d) { EXPECT_EQ(d->device_paramer.maxBrightness, 777); }},
        {"min level arc 1", 0, 0xA2, 0x01, [](channel_device_t* d) { EXPECT_EQ(d->device_paramer.minBrightness, 10); }},
        {"min level arc 0", 0, 0xA2, 0x00, [](channel_device_t* d) { EXPECT_EQ(d->device_paramer.minBrightness, 0); }},
        {"power-on level raw", 0, 0xA3, 0xFF, [](channel_device_t* d) { EXPECT_EQ(d->device_paramer.powerStatus, 255); }},
        {"fade", 0, 0xA5, 0x47,
         [](channel_device_t* d) {
             // One byte holds both: the high half of 47 is the fade time 4, the low half the fade
             // rate 7.
             EXPECT_EQ(d->device_paramer.fadeTime, 4);
             EXPECT_EQ(d->device_paramer.fadeRate, 7);
         }},
        {"scene 3 held", 0, 0xB3, 0x80,
         [](channel_device_t* d) { EXPECT_EQ(d->device_paramer.sceneId, 0x0009); }},
        {"scene 0 no longer held is cleared", 0, 0xB0, 0xFF,
         [](channel_device_t* d) { EXPECT_EQ(d->device_paramer.sceneId, 0x0000); }},
        {"groups 0-7", 0, 0xC0, 0x21,
         [](channel_device_t* d) {
             // 21 has bits 0 and 5 set, so the gear is in groups 0 and 5.
             EXPECT_EQ(d->device_paramer.groupId, 0x0021);
             EXPECT_EQ(d->groupInitFlag, 1);
         }},
    };
    add(gear(DEV_TYPE_DIMMER, 2, 9));
    for (auto& q : qs) {
        SCOPED_TRACE(q.name);
        channel_device_t* d = find(2, DEV_TYPE_DIMMER, 9);
        // Every row starts from the same state. 777 is no value that a level answer here gives, so
        // it shows that a mask was ignored. Scene mask 0001 lets scene 3 be added, 0001 | 0008 =
        // 0009, and scene 0 be cleared to 0000.
        d->onoffline = 0;
        d->deviceOnoffCount = 5;
        d->device_paramer.maxBrightness = 777;
        d->device_paramer.sceneId = 0x0001;
        g_presence = q.presence;
        // Room for two hex digits and the end of the string.
        char payload[4];
        snprintf(payload, sizeof payload, "%02X", q.answer);
        device_status_bak_t r = decode(word(2, 19), payload, q.op, 0x2000);
        EXPECT_EQ(r.bakType, 0);
        EXPECT_EQ(d->paramerInit, 1);
        q.check(d);
    }
    // Groups 8-15 join the low byte.
    decode(word(2, 19), "80", 0xC1, 0x2000);
    // The last table row left 0021 in place. 80 is shifted up by eight bits and joined to it,
    // which gives 8021 and keeps groups 0 and 5.
    EXPECT_EQ(find(2, DEV_TYPE_DIMMER, 9)->device_paramer.groupId, 0x8021);
}

TEST_F(Decode, ArcToPercentFollowsTheCurveAndMaskIsNoLevel) {
    EXPECT_EQ(device_arc_to_percent(0), 0);
    // The lowest arc level is 1 % and not 0, so a lit lamp does not read as off. 146 and 147 lie
    // on both sides of the step from 10 % to 11 %, and 255 is the mask, answered with -1.
    EXPECT_EQ(device_arc_to_percent(1), 1);
    EXPECT_EQ(device_arc_to_percent(2), 2);
    EXPECT_EQ(device_arc_to_percent(146), 10);
    EXPECT_EQ(device_arc_to_percent(147), 11);
    EXPECT_EQ(device_arc_to_percent(254), 100);
    EXPECT_EQ(device_arc_to_percent(255), -1);
}

TEST_F(Decode, ColourValueQueriesSetTheColourTemperatureLimits) {
    add(gear(DEV_TYPE_CCT, 1, 2));
    // The number in the standby place picks the limit: 128 sets coolCCT, 130 warmCCT and 131
    // phyWarmCCT. 1000000 / 153 = 6535.9 is cut to 6535, and 01 F4 = 500 mirek gives 2000 K.
    decode(word(1, 5), "00 99", 128, 0x2009);  // 153 mirek
    decode(word(1, 5), "00 00", 130, 0x2009);
    decode(word(1, 5), "01 F4", 131, 0x2009);
    const device_parame_t& p = find(1, DEV_TYPE_CCT, 2)->device_paramer;
    EXPECT_EQ(p.coolCCT, 6535);
    // The answer was 0 mirek, which cannot be divided by. The limit reads 1000 K afterwards.
    EXPECT_EQ(p.warmCCT, 1000);
    EXPECT_EQ(p.phyWarmCCT, 2000);
}

TEST_F(Decode, SceneReadOfASceneTheGatewayDoesNotKeepRemovesItFromTheGear) {
    add(gear(DEV_TYPE_DIMMER, 1, 3));
    channel_device_t* d = find(1, DEV_TYPE_DIMMER, 3);
    // Bit 3 says that the gear holds scene 3, the scene that opcode B3 asks about.
    d->device_paramer.sceneId = 0x0008;
    // -1 means that the gateway has no scene of its own for this DALI scene.
    g_dali_scene = -1;
    EXPECT_EQ(decode(word(1, 7), "07 06 00 B3 80", 0, 0x2101).bakType, 0);
    ASSERT_EQ(g_scene_removed.size(), 1u);
    // The request names the DALI scene number, 3, and the plain gear address, 3, not the bus form
    // 7. The scene bit is cleared in the same step.
    EXPECT_EQ(g_scene_removed[0].n, 3);
    EXPECT_EQ(g_scene_removed[0].channel, 1);
    EXPECT_EQ(g_scene_removed[0].address, 3);
    EXPECT_EQ(g_scene_removed[0].type, 3);
    EXPECT_EQ(d->device_paramer.sceneId, 0);
    EXPECT_EQ(d->sceneInitFlag, 1);

    // A member of the gateway's scene keeps it; a scene the gear does not hold needs no removal.
    g_scene_removed.clear();
    // The bit was cleared above and has to be set again for the second half.
    d->device_paramer.sceneId = 0x0008;
    g_dali_scene = 7;
    g_member = 1;
    decode(word(1, 7), "07 06 00 B3 80", 0, 0x2101);
    g_dali_scene = -1;
    decode(word(1, 7), "07 06 00 B4 FF", 0, 0x2101);
    EXPECT_TRUE(g_scene_removed.empty());
    EXPECT_EQ(d->device_paramer.sceneId, 0x0008);
}

// ---- energy guard ----

TEST_F(Decode, EnergyGuardRejectsJumpsBackwardsCountersAndInvalidReadings) {
    device_parame_t p{};
    p.maxPower = 60;
    add(gear(DEV_TYPE_DIMMER, 0, 4), p);
    // The payload is an exponent byte and a six-byte counter, so 00 ... 13 88 means 5000 * 10^0
    // Wh. The clock is moved outside, so several readings can share one time.
    auto reading = [&](const char* q) { return decode(word(0, 9), q, 0, 0x2201); };
    EXPECT_EQ(reading("00 00 00 00 00 13 88").bakType, 0);  // 5000 Wh baseline
    g_mono += 10000;
    EXPECT_EQ(reading("00 00 00 00 00 14 50").bakType, 0);  // 5200 Wh: above 3.78 Wh in 10 s
    channel_device_t* d = find(0, DEV_TYPE_DIMMER, 4);
    // A refused reading must not move the baseline, or the next good one would be measured from a
    // false value.
    EXPECT_DOUBLE_EQ(d->energyCounterGuard.baseline, 5000.0);
    // 13 87 is 4999 Wh, one below the baseline.
    EXPECT_EQ(reading("00 00 00 00 00 13 87").bakType, 0);  // counter went back
    EXPECT_EQ(reading("07 00 00 00 00 00 01").bakType, 0);  // exponent 7
    EXPECT_EQ(reading("FA FF FF FF FF FF FE").bakType, 0);  // marked invalid
    EXPECT_EQ(reading("00 FF FF FF FF FF FF").bakType, 0);
    // The clock now stands 10 s before the baseline. The counter shows 1 Wh more, less than ten
    // seconds would allow, so the time is what makes the reading unacceptable.
    g_mono -= 20000;
    EXPECT_EQ(reading("00 00 00 00 00 13 89").bakType, 0);  // time went back
    EXPECT_DOUBLE_EQ(d->energyCounterGuard.baseline, 5000.0);
    // Leaves the clock 20 s after the baseline. Exponent FD is -3 and 4C 4B 7B is 5000059, so the
    // increase is 0.059 Wh. The record counts thousandths: 59, or 3B.
    g_mono += 30000;
    device_status_bak_t r = reading("FD 00 00 00 4C 4B 7B");  // 5000.059 Wh
    EXPECT_EQ(r.bakType, 3);
    EXPECT_EQ(hex(r.value, 10), "00 00 00 00 00 00 00 00 00 3B");
    EXPECT_EQ(reading("00 00 00 00 00 13 88").bakType, 0);  // back below the new baseline
    // No increase: accepted, nothing to report.
    EXPECT_EQ(reading("FD 00 00 00 4C 4B 7B").bakType, 0);
}

TEST_F(Decode, EnergyAccumulateCheckedBounds) {
    struct A {
        // The four counters before the call and the energy to add to them.
        double hour, day, month, year, delta;
        int result;
    };
    // 9900 + 100 = 10000 is still accepted for the hour and 9950 + 100 = 10050 is not. The larger
    // rows fit the same limit over 24 hours, 31 days and 366 days: 240000, 7440000 and 87840000. A
    // step of 100 passes, while 100.5, a negative step and NaN are refused.
    std::vector<A> as = {
        {9950, 0, 0, 0, 100, 0}, {9900, 0, 0, 0, 100, 1},         {0, 0, 0, 0, -1, 0},
        {0, 0, 0, 0, NAN, 0},    {0, 0, 0, 0, 100.5, 0},          {0, 239950, 0, 0, 60, 0},
        {0, 0, 7440000, 0, 1, 0}, {0, 0, 0, 87839999, 2, 0},      {NAN, 0, 0, 0, 1, 0},
        {1, 2, 3, 4, 0.5, 1},
    };
    for (auto& a : as) {
        double h = a.hour, dd = a.day, m = a.month, y = a.year;
        EXPECT_EQ(energy_accumulate_checked(&h, &dd, &m, &y, a.delta), a.result) << a.hour << " " << a.delta;
        if (a.result) {
            // An accepted step is added to the long counters as well as to the hour.
            EXPECT_DOUBLE_EQ(h, a.hour + a.delta);
            EXPECT_DOUBLE_EQ(y, a.year + a.delta);
        } else {
            // A refusal must leave the counters as they were. NaN does not equal itself, so that
            // row needs isnan instead of a comparison.
            EXPECT_TRUE((std::isnan(a.hour) && std::isnan(h)) || h == a.hour);
            EXPECT_EQ(y, a.year);
        }
    }
    double h = 0;
    // One missing counter refuses the call, though the other three pointers are usable.
    EXPECT_EQ(energy_accumulate_checked(&h, nullptr, &h, &h, 1), 0);
}

// ---- diagnostics ----

TEST_F(Decode, RunningTimeAlarmComparesSecondsWithSeconds) {
    add(gear(DEV_TYPE_DIMMER, 0, 6));  // runningTimeMax defaults to 180 days in seconds
    // Exactly 180 days of operation.
    device_status_bak_t r =
        decode(word(0, 13), "00 ED 4E 00 00 00 00 00 00 32 00 00 00 00 00 00 00 00 00 00 00 00 00 FF", 0, 0x35FF);
    EXPECT_EQ(r.bakType, 5);
    // 00 ED 4E 00 is 15552000 = 180 * 86400, so the alarm starts at the limit itself. The
    // temperature byte FF counts as no reading, which keeps its alarm bit out of the mask.
    EXPECT_EQ(r.waringType, 0x0001u);
    EXPECT_EQ(hex(r.value + 3, 4), "00 ED 4E 00");
    // One second short of it.
    r = decode(word(0, 13), "00 ED 4D FF 00 00 00 00 00 32 00 00 00 00 00 00 00 00 00 00 00 00 00 FF", 0, 0x35FF);
    EXPECT_EQ(r.waringType, 0u);
}

TEST_F(Decode, GearTemperatureIsDegreesAboveTheOffset) {
    device_parame_t p{};
    // With a limit of 1 the first degree above the offset already raises the alarm.
    p.tempMax = 1;
    add(gear(DEV_TYPE_DIMMER, 0, 6), p);
    find(0, DEV_TYPE_DIMMER, 6)->device_paramer.tempMax = 1;
    struct T {
        uint8_t raw;
        uint32_t mask;
        uint8_t value;
    };
    // The offset is 60: 3D is 61 - 60 = 1 and FE is 254 - 60 = 194. 32 and 00 lie below it and
    // must give 0, not wrap round to a large unsigned value. FF is no reading.
    for (T t : {T{0x3C, 0, 0}, T{0x32, 0, 0}, T{0x00, 0, 0}, T{0x3D, 0x4000, 1}, T{0xFF, 0, 0}, T{0xFE, 0x4000, 194}}) {
        char q[80];
        // The temperature is the last byte, and the rest stays the same so that no other alarm
        // joins the mask.
        snprintf(q, sizeof q, "00 00 00 00 00 00 00 00 00 32 00 00 00 00 00 00 00 00 00 00 00 00 00 %02X", t.raw);
        device_status_bak_t r = decode(word(0, 13), q, 0, 0x35FF);
        EXPECT_EQ(r.waringType, t.mask) << int(t.raw);
        // Bytes 0 to 2 of the value hold the mask and bytes 3 to 6 the running time. The
        // temperature stands at 21.
        EXPECT_EQ(r.value[21], t.value) << int(t.raw);
    }
}

TEST_F(Decode, LightSourceDiagnosticsSetLampFailureOnly) {
    add(gear(DEV_TYPE_DIMMER, 0, 6));
    device_status_bak_t r = decode(
        word(0, 13), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 E6 01 F4 01 00 00 00 00 00 00 00 00 00 00", 0,
        0x35FE);
    // The failure is kept in the registry with alarmInfoFlag set, and nothing is returned for
    // reporting.
    EXPECT_EQ(r.bakType, 0);
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 6)->lampFailure, 1);
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 6)->alarmInfoFlag, 1);
}

// ---- serial numbers ----

TEST_F(Decode, SerialReadKeepsTheSearchFormat) {
    add(gear(DEV_TYPE_DIMMER, 0, 1, "0123456789AB1111111111111111"));
    add(gear(DEV_TYPE_DIMMER, 0, 2));
    // The reply holds eight bytes, 16 of the serial's 28 digits. The first 12 stay as a search
    // left them, 0123456789AB, and the rest is replaced.
    decode(word(0, 3), "A1 B2 C3 D4 E5 F6 07 18", 0, 0x70FF);
    decode(word(0, 5), "00 11 22 33 44 55 66 77", 0, 0x70FF);
    EXPECT_STREQ(find(0, DEV_TYPE_DIMMER, 1)->mDeviceInfor.devSn, "0123456789ABA1B2C3D4E5F60718");
    EXPECT_STREQ(find(0, DEV_TYPE_DIMMER, 1)->device_paramer.sn, "0123456789ABA1B2C3D4E5F60718");
    // This gear was added without a serial, so the first 12 digits are filled with zeros to keep
    // the length.
    EXPECT_STREQ(find(0, DEV_TYPE_DIMMER, 2)->mDeviceInfor.devSn, "0000000000000011223344556677");
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 2)->gearInitFlag, 1);
    int found = 0;
    // Reads the parameters back from storage, which shows that the serial was written there and
    // not just to the registry.
    device_parame_t stored = sync_device_paramer(find(0, DEV_TYPE_DIMMER, 2)->mDeviceInfor, &found);
    EXPECT_EQ(found, 1);
    EXPECT_STREQ(stored.sn, "0000000000000011223344556677");
}

// ---- input devices ----

TEST_F(Decode, InstanceParameterAnswers) {
    add(input(DEV_TYPE_MOTION, 1, 20, 2, 3));
    // Instance 255 stands for the panel as a whole, so an answer has to carry 255 to reach this
    // record.
    add(input(DEV_TYPE_PANEL_2, 1, 21, 255, 2));
    // The bus address 2 * addr + 1 appears twice, in the word and in the payload: address 20
    // becomes 29 in hex. The opcode is passed as standby and also stands in the payload.
    auto ans = [&](uint8_t addr, uint8_t inst, uint8_t op, uint8_t v) {
        char q[32];
        snprintf(q, sizeof q, "%02X %02X %02X %02X", 2 * addr + 1, inst, op, v);
        return decode(word(1, static_cast<uint8_t>(2 * addr + 1)), q, op, 0x3000);
    };
    ans(20, 2, 0x2D, 30);
    ans(20, 2, 0x83, 1);
    ans(20, 2, 0x90, 7);
    ans(20, 1, 0x2B, 9);  // other instance: no such record
    ans(21, 255, 0x0C, 40);
    channel_device_t* m = find(1, DEV_TYPE_MOTION, 20, 2);
    EXPECT_EQ(m->device_paramer.occpyTime, 30);
    EXPECT_EQ(m->device_paramer.enableStatus, 1);
    // One enable answer sets two fields, the stored parameter and the status in the report data.
    EXPECT_EQ(m->mDeviceIotData.status, 1);
    EXPECT_EQ(m->device_paramer.eventFilter, 7);
    EXPECT_NE(m->device_paramer.sensitivity, 9);
    EXPECT_EQ(m->paramerInit, 1);
    EXPECT_EQ(find(1, DEV_TYPE_PANEL_2, 21, 255)->device_paramer.keyDoubleTime, 40);
}

TEST_F(Decode, RepeatedStillVacantReportsOnceAndEveryEventFeedsTheSensorRing) {
    add(input(DEV_TYPE_MOTION, 0, 10));
    // 0C sent twice: the first is reported, the second changes nothing and gives type 0.
    EXPECT_EQ(decode(word(0, 10, 1), "00 00 0C", 3, 0x0103).bakType, 2);
    EXPECT_EQ(decode(word(0, 10, 1), "00 00 0C", 3, 0x0103).bakType, 0);
    EXPECT_EQ(decode(word(0, 10, 1), "00 00 04", 3, 0x0103).dpid, 2);   // bit 2: movement
    EXPECT_EQ(decode(word(0, 10, 1), "00 00 00", 3, 0x0103).dpid, 0);
    EXPECT_EQ(decode(word(0, 10, 1), "01 00 08", 3, 0x0103).bakType, 0);  // another instance
    EXPECT_EQ(decode(word(0, 10, 1), "00 00 08", 1, 0x0103).bakType, 0);  // wrong instance type
    std::vector<std::string> frames;
    uint8_t buf[FRAME_SENSOR_PAYLOAD];
    uint16_t n = 0;
    while (sensorFrameRead(buf, &n) == FRAME_RING_OK) frames.push_back(hex(buf, n));
    // The first four events count, the repeated one among them, although it was not reported. The
    // other instance and the other instance type add no frame.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], "02 01 00 00 0A 01 03 00 0C 00 47 57 30 30 30 31");
    EXPECT_EQ(frames[2], "02 01 00 00 0A 01 02 00 04 00 47 57 30 30 30 31");
}

TEST_F(Decode, NoSensorFrameDuringASearchOrAnMcuUpdate) {
    add(input(DEV_TYPE_ILLUMINANCE, 0, 11));
    // Each of the two flags is tried alone, with an event in between, and the ring must still be
    // empty at the end.
    mqttSearchBusFlag = 1;
    decode(word(0, 11, 1), "00 00 10", 4, 0x0103);
    mqttSearchBusFlag = 0;
    gDaliCmdFlagObj.upgradeMcuFlag = 1;
    // Just the sensor frame is held back. The event is still decoded and reported.
    EXPECT_EQ(decode(word(0, 11, 1), "00 00 20", 4, 0x0103).bakType, 2);
    gDaliCmdFlagObj.upgradeMcuFlag = 0;
    uint8_t buf[FRAME_SENSOR_PAYLOAD];
    uint16_t n = 0;
    EXPECT_NE(sensorFrameRead(buf, &n), FRAME_RING_OK);
}

TEST_F(Decode, PushButtonEventsTable) {
    add(input(DEV_TYPE_PANEL_2, 3, 30, 255, 2));
    struct E {
        const char* q;
        uint16_t bak;
        uint8_t dpid;
        // Whether the event must reach the panel action, which is separate from whether it is
        // reported.
        bool panel;
    };
    // Events 0B and 0C act on the panel with dpid 2 and 5 but return type 0, so holding a key does
    // not send a report again and again. 03 does nothing, and 01 02 differs from the short press
    // 00 02 in its high byte, so that must be looked at too.
    std::vector<E> es = {{"01 00 02", 2, 1, true}, {"01 00 09", 2, 2, true},  {"01 00 05", 2, 3, true},
                         {"01 00 0B", 0, 2, true}, {"01 00 0C", 0, 5, true},  {"01 00 03", 0, 0, false},
                         {"01 01 02", 0, 0, false}};
    for (auto& e : es) {
        g_panel.clear();
        device_status_bak_t r = decode(word(3, 30, 2), e.q, 1, 0x0103);
        EXPECT_EQ(r.bakType, e.bak) << e.q;
        EXPECT_EQ(r.dpid, e.dpid) << e.q;
        ASSERT_EQ(g_panel.size(), e.panel ? 1u : 0u) << e.q;
        if (e.panel) {
            // Instance 1 is key 2, and the returned value starts with the same key number.
            EXPECT_EQ(g_panel[0].keyNo, 2);
            EXPECT_EQ(g_panel[0].dpid, e.dpid);
            EXPECT_EQ(g_panel[0].devType, DEV_TYPE_PANEL_2);
            EXPECT_EQ(g_panel[0].channel, 3);
            EXPECT_EQ(g_panel[0].address, 30);
            EXPECT_EQ(r.value[0], 2);
        }
    }
}

TEST_F(Decode, RotaryPanelKnobActsOnlyWhenThePositionChangesAndItsPushIsKeyOne) {
    add(input(DEV_TYPE_PANEL_ROTARY, 0, 13));
    decode(word(0, 13, 2), "01 00 22", 2, 0x0103);
    decode(word(0, 13, 2), "01 00 22", 2, 0x0103);
    // The position 22 was sent twice and acted on once, so the last position is compared before
    // the panel is called.
    ASSERT_EQ(g_panel.size(), 1u);
    EXPECT_EQ(g_panel[0].dpid, 4);
    EXPECT_EQ(g_panel[0].value, 0x22);
    // The knob is instance 1 but counts as key 1, unlike instance 1 of a push-button panel, which
    // is key 2.
    EXPECT_EQ(g_panel[0].keyNo, 1);
    g_panel.clear();
    // The push is instance 0 with type 1. It shares key 1 with the knob, and the dpid tells them
    // apart: 1 for a press, 4 for a turn.
    device_status_bak_t r = decode(word(0, 13, 1), "00 00 02", 1, 0x0103);
    EXPECT_EQ(r.bakType, 2);
    EXPECT_EQ(r.value[0], 1);
    ASSERT_EQ(g_panel.size(), 1u);
    EXPECT_EQ(g_panel[0].dpid, 1);
}

TEST_F(Decode, TwoDevicesOnOneAddressTheFirstInListOrderTakesTheReply) {
    add(gear(DEV_TYPE_DIMMER, 1, 8));
    add(gear(DEV_TYPE_CCT, 1, 8));
    // The byte 07 is fade time 0 and fade rate 7. The reply names an address and no device type,
    // so the search stops at the dimmer, which was added first.
    device_status_bak_t r = decode(word(1, 17), "07", 0xA5, 0x2000);
    EXPECT_EQ(r.bakType, 0);
    EXPECT_EQ(find(1, DEV_TYPE_DIMMER, 8)->device_paramer.fadeTime, 0);
    EXPECT_EQ(find(1, DEV_TYPE_DIMMER, 8)->device_paramer.fadeRate, 7);
    EXPECT_EQ(find(1, DEV_TYPE_CCT, 8)->device_paramer.fadeRate, 0);
}

// ---- malformed input ----

TEST_F(Decode, ShortAndUnexpectedRepliesNeverReadPastThePayload) {
    add(gear(DEV_TYPE_RGBWA, 0, 1));
    add(input(DEV_TYPE_PANEL_1, 0, 1));
    // Known codes and two more, 1234 and FFFF, each tried with 0 to 4 bytes, less than several of
    // them need.
    const uint16_t codes[] = {0x2000, 0x2009, 0x2101, 0x2201, 0x35FE, 0x35FF, 0x70FF, 0x3000,
                              0x3004, 0x0103, 0x0300, 0x0330, 0x033C, 0x1234, 0xFFFF};
    for (uint16_t cmd : codes)
        for (size_t len = 0; len <= 4; ++len) {
            // An exact-size heap copy: the sanitizer catches any read beyond it.
            std::unique_ptr<uint8_t[]> q(new uint8_t[len ? len : 1]);
            // The first byte, 03, is the bus address of gear 1, so a decoder that reads the
            // address from the payload finds a device and goes on to the fields that are cut
            // short.
            for (size_t i = 0; i < len; ++i) q[i] = static_cast<uint8_t>(0x03 + i);
            update_device_status_checked(word(0, 3), q.get(), len, 0xA0, cmd);
            update_device_status_checked(word(7, 3), q.get(), len, 0, cmd);
        }
    EXPECT_EQ(update_device_status(word(0, 3), nullptr, 0, 0x2000).bakType, 0);
    // The length says 4 but the pointer is null, so the length alone must not be relied on.
    EXPECT_EQ(update_device_status_checked(word(0, 3), nullptr, 4, 0, 0x2000).bakType, 0);
    // update_device_status takes no length, so the tests that pass it data give it a buffer of the
    // full input size.
    uint8_t q[DEVICE_DECODE_INPUT_SIZE] = {3};
    EXPECT_EQ(update_device_status(word(9, 3), q, 0x90, 0x2000).bakType, 0);  // no such channel
    // An address that no device has gives an empty record, seen by device type 0.
    EXPECT_EQ(update_device_status(word(0, 99), q, 0x90, 0x2000).mDeviceInfor.mDevType, 0);
}

// ---- radio nodes ----

TEST_F(Decode, RadioNodeReplies) {
    add(gear(DEV_TYPE_CCT, 6, 4));
    channel_device_t* d = find(6, DEV_TYPE_CCT, 4);
    // As for wired gear, the first status after a start is kept quiet and the second is reported.
    d->updateFlag = 0;
    uint8_t q[DEVICE_DECODE_INPUT_SIZE] = {};
    q[0] = 1;
    EXPECT_EQ(update_device_status(word(6, 4), q, 0, 0x0300).bakType, 0);
    EXPECT_EQ(update_device_status(word(6, 4), q, 0, 0x0300).bakType, 2);
    q[0] = 0xFE;
    q[1] = 0x0F;
    q[2] = 0xA0;  // 4000 K
    device_status_bak_t r = update_device_status(word(6, 4), q, 0, 0x0330);
    EXPECT_EQ(r.bakType, 2);
    EXPECT_EQ(d->mDeviceIotData.brightValue, 1000);
    EXPECT_EQ(d->mDeviceData.status, 1);
    // 0F A0 is 4000 K, and 1000000 / 4000 = 250 mirek is what the registry keeps.
    EXPECT_EQ(d->mDeviceIotData.cct_value, 250);
    // Code 0301 carries the online state: 00 is offline and FF is online.
    q[0] = 0x00;
    update_device_status(word(6, 4), q, 0, 0x0301);
    EXPECT_EQ(d->onoffline, 0);
    q[0] = 0xFF;
    update_device_status(word(6, 4), q, 0, 0x0301);
    EXPECT_EQ(d->onoffline, 1);
}

TEST_F(Decode, RadioNodeGroupsAndScenesBecomeMemberships) {
    add(gear(DEV_TYPE_CCT, 6, 4));
    add(gear(DEV_TYPE_RGBWA, 6, 5));
    // Bit n is group n, so 04 is group 2. The second byte starts at group 8, so its bits 0 and 1
    // are groups 8 and 9.
    uint8_t q[DEVICE_DECODE_INPUT_SIZE] = {0x04};  // groups 0-7: DALI group 2
    update_device_status(word(6, 4), q, 0, 0x0311);
    q[0] = 0x03;  // groups 8-15: DALI groups 8 and 9; only 9 belongs to a local group
    update_device_status(word(6, 4), q, 0, 0x0312);
    EXPECT_EQ(find(6, DEV_TYPE_CCT, 4)->groupInitFlag, 1);
    // Scene 3 at full level, 4000 K; the gateway keeps DALI scene 3 as scene 7.
    g_dali_scene = 7;
    const uint8_t cct_scene[] = {3, 0xFE, 0x0F, 0xA0};
    memcpy(q, cct_scene, sizeof cct_scene);
    update_device_status(word(6, 4), q, 0, 0x033C);
    // Scene number, level and then the colour bytes. 00 FF 00 is green, hue 120, which shows as
    // 0078 in the expected text.
    const uint8_t rgb_scene[] = {3, 0xFE, 0x00, 0xFF, 0x00};
    memcpy(q, rgb_scene, sizeof rgb_scene);
    update_device_status(word(6, 5), q, 0, 0x033C);
    g_dali_scene = -1;
    update_device_status(word(6, 5), q, 0, 0x033C);  // a scene the gateway does not keep
    // Group 8 leaves no entry, and neither does the last scene reply, sent after the gateway's
    // scene was taken away. 258 is 0x0102 and 262 is 0x0106, the device types of the two nodes.
    EXPECT_EQ(g_members, (std::vector<std::string>{"group 102 258/6/4 t1", "group 109 258/6/4 t1",
                                                   "scene 7 258/6/4 mask 11 on 1 value 1000 cct 4000 hsv ",
                                                   "scene 7 262/6/5 mask 8195 on 1 value 1000 cct 0 hsv 007803E803E8"}));
    EXPECT_EQ(find(6, DEV_TYPE_CCT, 4)->sceneInitFlag, 1);
}

}  // namespace
