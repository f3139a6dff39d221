// Device control: one table of requests (type, mask, value, origin, single device and whole
// channel) gives the exact DALI frames written to the MCU link, the registry state and the
// report and read-back records queued; plus the gates, depths and the bounded registry try.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "board/board.h"
#include "common/common.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"
#include "device/device_control.h"
#include "device/device_search.h"
#include "device_fixture.h"
#include "testutil/hex.h"

using namespace devtest;

namespace {

// Sends control requests through device_frame_deal and compares what comes out: the frames written
// to the link, the report and read-back records queued, and the registry entry. The fixture
// installs write functions that collect frames in g_writes, fills the registry with gear of
// different types and opens the gates that would drop a request. The take functions turn the
// collected output into short texts and empty its source, so output left untaken turns up in the
// next comparison. Data builds the request bytes, while the mask passed beside it selects which of
// them count.
std::vector<std::vector<uint8_t>> g_writes;

int capture_write(const uint8_t* frame, uint16_t size) {
    // The bytes are copied into the list, and the returned size tells the caller that the whole
    // frame was written.
    g_writes.emplace_back(frame, frame + size);
    return size;
}
// The source argument is dropped, so frames from both write paths land in one list in the order
// sent.
int capture_write_src(const uint8_t* frame, uint16_t size, uint8_t) { return capture_write(frame, size); }

std::string hex(const uint8_t* p, size_t n) { return hex_spaced(p, n); }

// The 0x1F02 frames written since the last call, as "ch: pairs" texts; checks the framing.
std::vector<std::string> take_frames() {
    std::vector<std::string> out;
    for (const auto& f : g_writes) {
        EXPECT_GE(f.size(), 12u);
        // Ten framing bytes and the two leading payload bytes make 12; a shorter frame has failed
        // already and must not be indexed below.
        if (f.size() < 12) continue;
        EXPECT_EQ(f[0], 0xA3);
        EXPECT_EQ(f[1], 0x3A);
        EXPECT_EQ((f[2] << 8) | f[3], 0x1F02);
        // The length counts the two leading payload bytes and the pairs. For "0: 04 E5" it is 4,
        // which makes a frame of 14 bytes.
        size_t n = static_cast<size_t>((f[4] << 8) | f[5]);
        EXPECT_EQ(f.size(), n + 10);
        EXPECT_EQ(f[f.size() - 2], 0x0D);
        EXPECT_EQ(f[f.size() - 1], 0x13);
        // The checksum runs from the command to the end of the payload, leaving out the start
        // pair: with a length of 4 that is 8 bytes from offset 2. It is stored high byte first.
        uint16_t crc = Modbus_CRC16(f.data() + 2, n + 4);
        EXPECT_EQ(f[6 + n], crc >> 8);
        EXPECT_EQ(f[7 + n], crc & 0xFF);
        EXPECT_EQ(f[6], 0);
        // f[7] is the channel; the n - 2 bytes after it are the DALI pairs.
        out.push_back(std::to_string(f[7]) + ": " + hex(f.data() + 8, n - 2));
    }
    g_writes.clear();
    return out;
}

// Report records queued since the last call, as "type/ch/addr dpid:value".
std::vector<std::string> take_reports() {
    std::vector<std::string> out;
    uint8_t rec[FRAME_MQTT_PAYLOAD];
    uint16_t size = 0;
    uint8_t flag = 0;
    // Reads until the ring gives anything but OK, which leaves it empty for the next request.
    while (mqttTxFrameRead(rec, &size, &flag) == FRAME_RING_OK) {
        // The head uses six bytes: type (2), channel (2), address and dpid. A shorter record would
        // be read past its end, and size - 6 would wrap.
        if (size < 6) continue;
        char head[40];
        snprintf(head, sizeof head, "%04X/%d/%d %d:", (rec[0] << 8) | rec[1], (rec[2] << 8) | rec[3], rec[4],
                 rec[5]);
        // The value stays in hex: "0101/0/2 22:01 F4" is dpid 22 with 0x01F4 = 500.
        out.push_back(head + hex(rec + 6, size - 6u));
    }
    return out;
}

// Read-back requests as plain hex. RequestTable's loop does not drain this queue, so a row that
// causes one has to take it in its own check.
std::vector<std::string> take_readbacks() {
    std::vector<std::string> out;
    uint8_t rec[FRAME_DEVICE_STATUS_PAYLOAD];
    uint16_t size = 0;
    while (deviceStatusFrameRead(rec, &size) == FRAME_RING_OK) out.push_back(hex(rec, size));
    return out;
}

using Strings = std::vector<std::string>;

// Request buffer with chained setters, multi-byte numbers high byte first. Bytes not set stay 0,
// and a 0 counts as a value once its mask bit is set: Data{} with the colour temperature bit asks
// for 0 K.
struct Data {
    uint8_t b[DEVICE_CONTROL_DATA_SIZE] = {};
    Data& on(uint8_t v) { b[0] = v; return *this; }
    Data& level(uint16_t v) { b[1] = v >> 8; b[2] = v & 0xFF; return *this; }
    Data& kelvin(uint16_t v) { b[3] = v >> 8; b[4] = v & 0xFF; return *this; }
    Data& white(uint8_t v) { b[5] = v; return *this; }
    Data& amber(uint8_t v) { b[6] = v; return *this; }
    // Twelve hex characters as text, without the terminator: "016803E803E8" is hue 360, then 1000
    // and 1000. They start at byte 13, which primary() and coord() use too, so one request can
    // carry just one of the three.
    Data& hsv(const char* text) { memcpy(b + 13, text, 12); return *this; }
    Data& primary(uint8_t v) { b[13] = v; return *this; }
    // Used for x as well as y; the mask bit tells which coordinate is meant.
    Data& coord(uint16_t v) { b[13] = v >> 8; b[14] = v & 0xFF; return *this; }
};

// Turns a dpid bit number into its mask, so that several can be joined with |.
constexpr uint32_t M(int bit) { return 1u << bit; }

// Gives the tests a registry with known gear and a link that records instead of sending. The
// addresses chosen in SetUp are visible in the expected frames, so changing one changes those
// texts.
class Control : public DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        board_common_infor.boardBusType = 4;
        snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "A1B2C3D4E5F6");
        mqtt_frame_init();
        deviceStatusFrameInit();
        start_device_side();
        // Static, so the pointer passed to dali_cmd_ops_set stays valid after SetUp returns.
        static dali_cmd_ops_t ops{};
        ops.write = capture_write;
        ops.write_with_source = capture_write_src;
        dali_cmd_ops_set(&ops);
        for (auto [type, addr] : std::vector<std::pair<uint16_t, uint16_t>>{
                 {DEV_TYPE_SWITCH, 1}, {DEV_TYPE_DIMMER, 2}, {DEV_TYPE_CCT, 3}, {DEV_TYPE_RGB, 4},
                 {DEV_TYPE_XY, 5}, {DEV_TYPE_RGBW, 6}, {DEV_TYPE_RGBWA, 7}, {DEV_TYPE_CCT, 8}})
            insert_bus_device_public(gear(type, 0, addr), device_parame_t{}, device_data_class{}, 2);
        // Gear on channel 5 for the row about channels above 4.
        insert_bus_device_public(gear(DEV_TYPE_DIMMER, 5, 1), device_parame_t{}, device_data_class{}, 2);
        insert_bus_device_public(input(DEV_TYPE_MOTION, 0, 10), device_parame_t{}, device_data_class{}, 2);
        // Address 8 gets limits of its own while address 3, of the same type, has none; the
        // clamping rows compare the two.
        channel_device_t* limited = find(0, DEV_TYPE_CCT, 8);
        limited->device_paramer.warmCCT = 2700;
        limited->device_paramer.coolCCT = 6500;
        // Either of these flags, when set, makes control requests drop, as
        // GatesDropTheRequestWithoutTouchingTheFlag shows.
        gDaliCmdFlagObj.keyResetFlag = 0;
        mqttSearchBusFlag = 0;
        // The report queue only runs once start-up has finished.
        entrySystemFlag = 1;
        // Setting up may leave records and frames behind, so everything is emptied before the test
        // body starts.
        take_reports();
        take_readbacks();
        g_writes.clear();
    }
    void TearDown() override {
        // The capturing functions are taken out before the base class tears the device side down.
        dali_cmd_ops_set(nullptr);
        DeviceSide::TearDown();
    }
    // Builds the identification a caller would supply, with mCode derived from the type, and
    // passes the request on. By default it looks like an app request without a special origin.
    static void control(uint16_t type, uint16_t channel, uint16_t addr, const Data& d, uint32_t dpid,
                        uint8_t flag = CONTRL_CMD_APP, uint8_t inType = CONTRL_BY_OBJCT_IDLE) {
        device_infor_class i{};
        i.mDevType = type;
        i.channel = channel;
        i.mDevAddr = addr;
        i.mCode = device_mcode_by_type(type);
        device_frame_deal(i, d.b, dpid, flag, inType);
    }
    // A whole channel is addressed as type DEV_TYPE_CHANNEL_ALL, address 255 and the broadcast
    // flag together.
    static void broadcast(uint16_t channel, const Data& d, uint32_t dpid, uint8_t inType = CONTRL_BY_OBJCT_IDLE) {
        control(DEV_TYPE_CHANNEL_ALL, channel, 255, d, dpid, CONTRL_CMD_BROADCAST, inType);
    }
};

// The requests run in this order against one registry; the control record carries over from
// row to row the way it does in the gateway.
TEST_F(Control, RequestTable) {
    // The check is optional. It runs after the frames are compared and before the reports are, so
    // a check that calls take_reports() discards them and its row expects none.
    struct Row {
        const char* what;
        std::function<void()> request;
        Strings frames;
        Strings reports;
        std::function<void()> check;
    };
    // In the frames gear is addressed by 2 x address for a direct level and 2 x address + 1 for a
    // command: address 3 gives 06 and 07, the whole channel FE and FF. A3, C3 and C5 load DTR0,
    // DTR1 and DTR2, and C1 08 enables device type 8 (colour) for the command after it. So 370
    // mirek, 0x0172, goes out as C3 01 A3 72.
    const Row rows[] = {
        {"mask 0 to a switch sends its current level",
         [] { control(DEV_TYPE_SWITCH, 0, 1, Data{}, 0); }, {"0: 02 00"}, {}, nullptr},
        {"mask 0 to colour-temperature gear sends nothing",
         [] { control(DEV_TYPE_CCT, 0, 3, Data{}, 0); }, {}, {}, nullptr},
        {"switching on without a last level gives 50 %",
         [] { control(DEV_TYPE_DIMMER, 0, 2, Data{}.on(1), M(BIT_DPID_ONOFF)); }, {"0: 04 E5"},
         {"0101/0/2 20:01", "0101/0/2 22:01 F4"},
         [] {
             // Three scales meet here: dimmer is in percent (50), brightValue in thousandths
             // (500), and the frame has arc level E5 = 229 from the logarithmic DALI curve.
             channel_device_t* d = find(0, DEV_TYPE_DIMMER, 2);
             EXPECT_EQ(d->mDeviceData.status, 1);
             EXPECT_EQ(d->mDeviceData.dimmer, 50);
             EXPECT_EQ(d->mDeviceIotData.brightValue, 500);
         }},
        {"level 1000 is arc 254",
         [] { control(DEV_TYPE_DIMMER, 0, 2, Data{}.level(1000), M(BIT_DPID_DIMMER)); }, {"0: 04 FE"},
         {"0101/0/2 22:03 E8"}, [] { EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 2)->mDeviceIotData.brightValue, 1000); }},
        {"level 5 is 1 % and arc 1",
         [] { control(DEV_TYPE_DIMMER, 0, 2, Data{}.level(5), M(BIT_DPID_DIMMER)); }, {"0: 04 01"},
         {"0101/0/2 22:00 05"}, nullptr},
        {"level 5000 is clamped to 1000",
         [] { control(DEV_TYPE_DIMMER, 0, 2, Data{}.level(5000), M(BIT_DPID_DIMMER)); }, {"0: 04 FE"},
         {"0101/0/2 22:03 E8"},
         [] { EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 2)->mDeviceIotData.brightValue, 1000); }},
        {"level 0 switches off and is recorded as off",
         [] { control(DEV_TYPE_DIMMER, 0, 2, Data{}.level(0), M(BIT_DPID_DIMMER)); }, {"0: 04 00"},
         {"0101/0/2 22:00 00"},
         [] {
             // A level of 0 also clears the status, although the request never set the on/off bit.
             channel_device_t* d = find(0, DEV_TYPE_DIMMER, 2);
             EXPECT_EQ(d->mDeviceData.status, 0);
             EXPECT_EQ(d->mDeviceData.dimmer, 0);
             EXPECT_EQ(d->mDeviceIotData.brightValue, 0);
         }},
        {"2700 K is 370 mirek",
         [] { control(DEV_TYPE_CCT, 0, 3, Data{}.kelvin(2700), M(BIT_DPID_CCT)); },
         {"0: C3 01 A3 72 C1 08 07 E7 06 00"}, {"0102/0/3 23:0A 8C"},
         [] { EXPECT_EQ(find(0, DEV_TYPE_CCT, 3)->mDeviceIotData.cct_value, 370); }},
        {"0 K stands for 1000 mirek",
         [] { control(DEV_TYPE_CCT, 0, 3, Data{}.kelvin(0), M(BIT_DPID_CCT)); },
         {"0: C3 03 A3 E8 C1 08 07 E7 06 00"}, {"0102/0/3 23:00 00"}, nullptr},
        {"10 K is clamped to 16 K (62500 mirek) on gear without limits",
         [] { control(DEV_TYPE_CCT, 0, 3, Data{}.kelvin(10), M(BIT_DPID_CCT)); },
         {"0: C3 F4 A3 24 C1 08 07 E7 06 00"}, {"0102/0/3 23:00 10"},
         [] { EXPECT_EQ(find(0, DEV_TYPE_CCT, 3)->mDeviceData.ctValue, 62500); }},
        {"kelvin is clamped to the gear's own limits",
         [] { control(DEV_TYPE_CCT, 0, 8, Data{}.kelvin(9000), M(BIT_DPID_CCT)); },
         {"0: C3 00 A3 99 C1 08 11 E7 10 00"}, {"0102/0/8 23:19 64"}, nullptr},
        {"one step cooler asks for a read-back instead of a report",
         [] { control(DEV_TYPE_CCT, 0, 3, Data{}, M(BIT_DPID_CCT_UP)); }, {"0: C1 08 07 E8"}, {}, [] {
             // The record starts with type 0102, channel 0 and address 3. Taking it here also
             // keeps it out of later rows.
             EXPECT_EQ(take_readbacks(), Strings{"01 02 00 00 03 08 02"});
         }},
        {"colour 03E8 value is handled as 990; white and amber are not sent",
         [] { control(DEV_TYPE_RGB, 0, 4, Data{}.hsv("000003E803E8"), M(BIT_DPID_RGB)); },
         {"0: A3 FC C3 00 C5 00 C1 08 09 EB 08 00"}, {"0103/0/4 24:00 00 03 E8 03 E8"},
         [] {
             // 255 x 990 / 1000 is 252.45, kept as 252, the FC in the frame. The report still
             // repeats the requested 03E8.
             channel_device_t* d = find(0, DEV_TYPE_RGB, 4);
             EXPECT_EQ(d->mDeviceData.rValue, 252);
             EXPECT_EQ(d->mDeviceIotData.v_value, 990);
         }},
        {"full red converts to exactly 255, which is MASK: 254 goes out",
         [] { control(DEV_TYPE_RGB, 0, 4, Data{}.hsv("016803E803E8"), M(BIT_DPID_RGB)); },
         {"0: A3 FE C3 00 C5 00 C1 08 09 EB 08 00"}, {"0103/0/4 24:01 68 03 E8 03 E8"},
         [] { EXPECT_EQ(find(0, DEV_TYPE_RGB, 4)->mDeviceData.rValue, 254); }},
        {"white only to another device carries no red, green or blue of the last request",
         [] { control(DEV_TYPE_RGBW, 0, 6, Data{}.white(0x80), M(BIT_DPID_W)); },
         {"0: A3 80 C3 FF C5 00 C1 08 0D EC 0C 00"}, {"0105/0/6 21:80"},
         [] {
             // The row before left red at 254 for address 4. A 0 here shows that it did not pass
             // to this gear through the control record.
             channel_device_t* d = find(0, DEV_TYPE_RGBW, 6);
             EXPECT_EQ(d->mDeviceData.wValue, 0x80);
             EXPECT_EQ(d->mDeviceData.rValue, 0);
         }},
        {"colour to RGBWA from a one-click run activates instead of a level",
         [] {
             // With CONTRL_QUICK the sequence ends in the activate command E2 at 0F instead of a
             // direct level at 0E.
             control(DEV_TYPE_RGBWA, 0, 7, Data{}.white(1).amber(2), M(BIT_DPID_W) | M(BIT_DPID_AMBER),
                     CONTRL_CMD_APP, CONTRL_QUICK);
         },
         {"0: A3 01 C3 02 C5 00 C1 08 0F EC C1 08 0F E2"}, {"0106/0/7 21:01", "0106/0/7 27:02"}, nullptr},
        {"one chromaticity coordinate: the other is not sent",
         [] { control(DEV_TYPE_XY, 0, 5, Data{}.coord(0x5000), M(BIT_DPID_X)); },
         {"0: C3 50 A3 00 C1 08 0B E0 0A 00"}, {},
         [] { EXPECT_EQ(find(0, DEV_TYPE_XY, 5)->mDeviceData.xValue, 0x5000); }},
        {"UP sends the step and asks for a read-back",
         [] { control(DEV_TYPE_DIMMER, 0, 2, Data{}, M(BIT_DPID_UP)); }, {"0: 05 01"}, {},
         [] { EXPECT_EQ(take_readbacks(), Strings{"01 01 00 00 02 06 00"}); }},
        {"UP at the start of a long press: the step but no read-back",
         [] {
             // The same step as in the row above; the origin alone makes the difference for the
             // read-back.
             control(DEV_TYPE_DIMMER, 0, 2, Data{}, M(BIT_DPID_UP), CONTRL_CMD_APP, CONTRL_BY_OBJCT_PANEL_LONG_START);
         },
         {"0: 05 01"}, {}, [] { EXPECT_TRUE(take_readbacks().empty()); }},
        {"long press with a wrong configured type drives the gear at that address",
         [] {
             // Address 3 is registered as DEV_TYPE_CCT, not as a dimmer. The request still goes
             // out, to 2 x 3 + 1 = 07.
             control(DEV_TYPE_DIMMER, 0, 3, Data{}, M(BIT_DPID_STEP_DOWN), CONTRL_CMD_APP,
                     CONTRL_BY_OBJCT_PANEL_LONG_START);
         },
         {"0: 07 04"}, {}, nullptr},
        {"STEP UP, DOWN and STEP DOWN opcodes",
         [] {
             // Three requests in one row: their frames are compared in call order and each queues
             // a read-back. Address 2 appears as 05, address 1 as 03.
             control(DEV_TYPE_DIMMER, 0, 2, Data{}, M(BIT_DPID_STEP_UP));
             control(DEV_TYPE_DIMMER, 0, 2, Data{}, M(BIT_DPID_DOWN));
             control(DEV_TYPE_SWITCH, 0, 1, Data{}, M(BIT_DPID_STEP_DOWN));
         },
         {"0: 05 03", "0: 05 02", "0: 03 04"}, {}, [] { EXPECT_EQ(take_readbacks().size(), 3u); }},
        {"one step warmer",
         [] { control(DEV_TYPE_CCT, 0, 3, Data{}, M(BIT_DPID_CCT_DOWN)); }, {"0: C1 08 07 E9"}, {},
         [] { take_readbacks(); }},
        {"one primary: the others are masked",
         [] { control(DEV_TYPE_RGB, 0, 4, Data{}.primary(0x40), M(BIT_DPID_R)); },
         {"0: A3 40 C3 FF C5 FF C1 08 09 EB 08 00"}, {},
         [] {
             // The FF bytes in the frame mean "leave unchanged" for green and blue. They are not
             // stored as colour values, so gValue is 0 rather than 255.
             channel_device_t* d = find(0, DEV_TYPE_RGB, 4);
             EXPECT_EQ(d->mDeviceData.rValue, 0x40);
             EXPECT_EQ(d->mDeviceData.gValue, 0);
         }},
        {"a BACnet y coordinate",
         [] {
             control(DEV_TYPE_XY, 0, 5, Data{}.coord(0x3000), M(BIT_DPID_Y), CONTRL_CMD_APP, CONTRL_BACNET);
         },
         {"0: C3 30 A3 00 C1 08 0B E1 0A 00"}, {},
         [] {
             // x is still 0x5000 from the earlier coordinate row, so this check depends on the
             // order of the table.
             EXPECT_EQ(find(0, DEV_TYPE_XY, 5)->mDeviceData.yValue, 0x3000);
             EXPECT_EQ(find(0, DEV_TYPE_XY, 5)->mDeviceData.xValue, 0x5000);
         }},
        {"unknown address: nothing", [] { control(DEV_TYPE_DIMMER, 0, 40, Data{}.on(1), M(BIT_DPID_ONOFF)); },
         {}, {}, nullptr},
        {"channel-wide on with a value other than 1 switches on",
         [] { broadcast(0, Data{}.on(2), M(BIT_DPID_ONOFF)); }, {"0: FE E5"},
         {"0100/0/1 20:02", "0100/0/1 22:01 F4", "0101/0/2 20:02", "0101/0/2 22:01 F4", "0102/0/3 20:02",
          "0102/0/3 22:01 F4", "0103/0/4 20:02", "0103/0/4 22:01 F4", "0104/0/5 20:02", "0104/0/5 22:01 F4",
          "0105/0/6 20:02", "0105/0/6 22:01 F4", "0106/0/7 20:02", "0106/0/7 22:01 F4", "0102/0/8 20:02",
          "0102/0/8 22:01 F4"},
         [] {
             // The status is stored as 1 although the request and its reports carry 2. The level
             // again comes from the 50 % default.
             EXPECT_EQ(find(0, DEV_TYPE_SWITCH, 1)->mDeviceData.status, 1);
             EXPECT_EQ(find(0, DEV_TYPE_RGBWA, 7)->mDeviceIotData.brightValue, 500);
         }},
        {"channel-wide off with colour temperature sends the off",
         [] { broadcast(0, Data{}.on(0).kelvin(2700), M(BIT_DPID_ONOFF) | M(BIT_DPID_CCT)); },
         {"0: C3 01 A3 72 C1 08 FF E7 FE 00"}, {},
         [] {
             // The reports of this row are taken and dropped; what matters is the frame and the
             // stored state.
             take_reports();
             EXPECT_EQ(find(0, DEV_TYPE_CCT, 3)->mDeviceData.dimmer, 0);
             EXPECT_EQ(find(0, DEV_TYPE_CCT, 3)->mDeviceData.status, 0);
             // 2700 K is just inside this gear's own limits, so it gets the same 370 mirek as the
             // others.
             EXPECT_EQ(find(0, DEV_TYPE_CCT, 8)->mDeviceIotData.cct_value, 370);
         }},
        {"channel-wide white only: no stale colour, no chromaticity, no stale level",
         [] { broadcast(0, Data{}.white(0x40), M(BIT_DPID_W)); },
         {"0: A3 40 C3 FF C5 00 C1 08 FF EC C1 08 FF E2"}, {},
         [] { take_reports(); }},
        {"channel-wide level", [] { broadcast(0, Data{}.level(100), M(BIT_DPID_DIMMER)); }, {"0: FE 92"}, {},
         [] { take_reports(); }},
        {"channel-wide on/off above channel 4 sends nothing but updates the entries",
         [] { broadcast(5, Data{}.on(1), M(BIT_DPID_ONOFF)); }, {}, {"0101/5/1 20:01", "0101/5/1 22:01 F4"},
         [] { EXPECT_EQ(find(5, DEV_TYPE_DIMMER, 1)->mDeviceData.status, 1); }},
        {"a group member: registry and reports, no frame",
         [] { control(DEV_TYPE_DIMMER, 0, 2, Data{}.level(300), M(BIT_DPID_DIMMER), CONTRL_CMD_GROUP); }, {},
         {"0101/0/2 22:01 2C"}, [] { EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 2)->mDeviceData.dimmer, 30); }},
        {"a motion sensor switched off by a client",
         [] { control(DEV_TYPE_MOTION, 0, 10, Data{}.on(0), M(BIT_DPID_ONOFF)); }, {}, {},
         [] {
             // The status is put back to 1, otherwise the next row could not tell an ignored
             // request from one that was carried out.
             EXPECT_EQ(find(0, DEV_TYPE_MOTION, 10)->mDeviceData.status, 0);
             find(0, DEV_TYPE_MOTION, 10)->mDeviceData.status = 1;
         }},
        {"the same request from the sensor engine changes nothing",
         [] {
             // Differs from the row before in its origin alone, and that is enough for the request
             // to be ignored.
             control(DEV_TYPE_MOTION, 0, 10, Data{}.on(0), M(BIT_DPID_ONOFF), CONTRL_CMD_APP, CONTRL_BY_OBJCT_SENSOR);
         },
         {}, {}, [] { EXPECT_EQ(find(0, DEV_TYPE_MOTION, 10)->mDeviceData.status, 1); }},
    };
    for (const Row& r : rows) {
        // Names the row in a failure, since all rows share the checks below.
        SCOPED_TRACE(r.what);
        r.request();
        EXPECT_EQ(take_frames(), r.frames);
        if (r.check) r.check();
        EXPECT_EQ(take_reports(), r.reports);
        // The control flag must be down again after a request, including the ones that sent
        // nothing.
        EXPECT_EQ(gDaliCmdFlagObj.deviceContrlFlag.load(), 0);
    }
}

TEST_F(Control, SwitchingOffEstimatesTheEnergySinceSwitchOn) {
    // Local minute of the hour, the form in which timeOpen holds the moment of switching on.
    auto minute = [] {
        time_t now = time(nullptr);
        struct tm t {};
        localtime_r(&now, &t);
        return t.tm_min;
    };
    int m0 = minute();
    if (m0 == 0) GTEST_SKIP() << "a switch-on at minute 0 gives no estimate";
    channel_device_t* d = find(0, DEV_TYPE_DIMMER, 2);
    // Puts the gear in the state of having been switched on this minute at 500 of 1000, with a
    // maximum power of 12.
    d->mDeviceData.timeOpen = static_cast<uint16_t>(m0);
    d->mDeviceIotData.brightValue = 500;
    d->device_paramer.maxPower = 12.0f;
    control(DEV_TYPE_DIMMER, 0, 2, Data{}.on(0), M(BIT_DPID_ONOFF));
    // The minute can change while the test runs. From 59 to 0 the difference is -59, and adding 60
    // gives the one minute that passed.
    int elapsed = minute() - m0;
    if (elapsed <= 0) elapsed += 60;  // the same minute counts a whole hour
    // Half level times 12 over the elapsed share of an hour: within the same minute that is 0.5 x
    // 12 x 60 / 60 = 6.
    EXPECT_DOUBLE_EQ(d->mDeviceIotData.energyNew, 0.5 * 12.0 * elapsed / 60.0);
    // Back to 0, the value for which no estimate is made.
    EXPECT_EQ(d->mDeviceData.timeOpen, 0);
    EXPECT_EQ(d->mDeviceIotData.brightValue, 0);
    EXPECT_EQ(take_frames(), Strings{"0: 04 00"});
}

TEST_F(Control, GatesDropTheRequestWithoutTouchingTheFlag) {
    gDaliCmdFlagObj.keyResetFlag = 1;
    gDaliCmdFlagObj.deviceContrlFlag = 1;  // owned by someone else meanwhile
    control(DEV_TYPE_DIMMER, 0, 2, Data{}.on(1), M(BIT_DPID_ONOFF));
    EXPECT_TRUE(take_frames().empty());
    // A request stopped at the gate must not lower a flag it did not raise.
    EXPECT_EQ(gDaliCmdFlagObj.deviceContrlFlag.load(), 1);
    gDaliCmdFlagObj.keyResetFlag = 0;
    // Now the second gate on its own, with the first one open again. The report and status checks
    // below cover both attempts.
    mqttSearchBusFlag = 1;
    control(DEV_TYPE_DIMMER, 0, 2, Data{}.on(1), M(BIT_DPID_ONOFF));
    EXPECT_TRUE(take_frames().empty());
    EXPECT_TRUE(take_reports().empty());
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 2)->mDeviceData.status, 0);
    mqttSearchBusFlag = 0;
    // SetUp of this fixture resets the two gates but not this flag, so it is lowered here for the
    // tests that follow.
    gDaliCmdFlagObj.deviceContrlFlag = 0;
}

TEST_F(Control, BusSuppressUpdatesAndReportsWithoutFrames) {
    device_group_member_bus_suppress_begin();
    // Level 200 is 00 C8 in the report and 20 % in the registry; just the frame is held back.
    control(DEV_TYPE_DIMMER, 0, 2, Data{}.level(200), M(BIT_DPID_DIMMER));
    device_group_member_bus_suppress_end();
    EXPECT_TRUE(take_frames().empty());
    EXPECT_EQ(take_reports(), Strings{"0101/0/2 22:00 C8"});
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 2)->mDeviceData.dimmer, 20);
    // The depth belongs to the thread that raised it.
    device_group_member_bus_suppress_begin();
    // This thread has suppression raised, yet the request of the other thread reaches the link:
    // level 300 is 30 %, arc D2 = 210.
    std::thread other([] { control(DEV_TYPE_DIMMER, 0, 2, Data{}.level(300), M(BIT_DPID_DIMMER)); });
    other.join();
    device_group_member_bus_suppress_end();
    device_group_member_bus_suppress_end();  // at 0 already: stays 0
    EXPECT_EQ(take_frames(), Strings{"0: 04 D2"});
    // After the surplus end a normal request must still be sent, so the depth did not go below 0.
    control(DEV_TYPE_DIMMER, 0, 2, Data{}.level(300), M(BIT_DPID_DIMMER));
    EXPECT_EQ(take_frames(), Strings{"0: 04 D2"});
}

TEST_F(Control, BusyRegistryDropsTheRequestAfterTheBoundedTry) {
    std::atomic<bool> held{false}, release{false};
    // The mutex is recursive, so this thread could lock it again without waiting. A second thread
    // has to hold it to make the registry busy.
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The trace is switched on for this one call because the message is how the dropped request
    // becomes visible.
    function_infor.dali_device_flag = 1;  // the device module's console trace
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    control(DEV_TYPE_DIMMER, 0, 2, Data{}.on(1), M(BIT_DPID_ONOFF));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::string out = testing::internal::GetCapturedStdout();
    function_infor.dali_device_flag = 0;
    // The holder leaves its loop on this flag, so it has to be set before the join or the test
    // would hang.
    release = true;
    holder.join();
    // The lower bound proves that the call waited before giving up; the upper one leaves room for
    // a slow machine but fails a call that waits without end.
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 2000);
    EXPECT_NE(out.find("device list busy, defer control addr:2,channel:0"), std::string::npos) << out;
    EXPECT_TRUE(take_frames().empty());
    EXPECT_TRUE(take_reports().empty());
    // Giving up on the registry must lower the control flag too, or it would stay raised after the
    // request.
    EXPECT_EQ(gDaliCmdFlagObj.deviceContrlFlag.load(), 0);
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 2)->mDeviceData.status, 0);
    // A caller that already holds the registry passes at once.
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    // The lock above belongs to this thread, so the bounded try succeeds and the request goes out
    // as usual.
    control(DEV_TYPE_DIMMER, 0, 2, Data{}.on(1), M(BIT_DPID_ONOFF));
    EXPECT_EQ(take_frames(), Strings{"0: 04 E5"});
}

}  // namespace
