// DALI command builders (byte-exact frames, queued or direct), the MCU search step driven by
// scripted reply flags, and the colour conversions with their defined edge results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"
#include "testutil/hex.h"

namespace {

// Compares the DALI command builders with fixed frames, steps the MCU search and checks the colour
// conversions. Two capture functions installed through dali_cmd_ops_set stand in for the direct
// write and the queued transmit; both append a Sent to g_sent, whose queued field tells the path
// taken. The search step keeps its state between calls, so tests call it repeatedly, raise flags
// in gDaliCmdFlagObj in between as replies would, and count the calls. The fixture resets flags
// and search state first.
struct Sent {
    std::string hex;
    bool queued;
    uint16_t cmdSum;
    uint8_t cmdType;
};
std::vector<Sent> g_sent;

std::string to_hex(const uint8_t* f, uint16_t n) { return hex_spaced(f, n); }

// The direct path carries no cmdSum or cmdType, so both are recorded as 0.
int cap_write(const uint8_t* f, uint16_t n) {
    g_sent.push_back({to_hex(f, n), false, 0, 0});
    return n;
}
uint8_t cap_tx(const uint8_t* f, uint16_t n, uint16_t cmdSum, uint8_t cmdType) {
    g_sent.push_back({to_hex(f, n), true, cmdSum, cmdType});
    return 1;
}
const dali_cmd_ops_t kCapture{cap_write, cap_tx};

class DaliCmd : public ::testing::Test {
protected:
    void SetUp() override {
        g_sent.clear();
        dali_cmd_ops_set(&kCapture);
        dali_cmd_flags_clear();
        DeleteAddrValue = 0;
        // All-zero arguments reset the search step left over from an earlier test. The capture
        // functions must be installed by then, and g_sent is emptied again afterwards in case the
        // call sent something.
        search_gear_dali_task(0, 0, 0, 0);
        g_sent.clear();
    }
    void TearDown() override { dali_cmd_ops_set(nullptr); }
};

// 0x4B37 is the published check value of CRC-16/MODBUS for these nine digits, so another
// polynomial, start value or bit order would fail here before the frame tests do.
TEST(Crc, CheckValue) {
    const uint8_t s[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Modbus_CRC16(s, sizeof s), 0x4B37);
}

// Expected frames computed independently (CRC-16/MODBUS over code, length and payload).
TEST_F(DaliCmd, EveryBuilderFrameIsByteExact) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string frame;
        bool queued;
        uint16_t cmdSum;
    };
    // A frame is two lead bytes, code, payload length, payload, CRC and 0D 13; in the first row 00
    // 0B announces the eleven bytes from 00 03 to the second 31. Short addresses are sent as 2 x
    // address + 1, so 5 becomes 0B and 3 becomes 07, while 255 is sent as FF for broadcast.
    const std::vector<Case> cases = {
        {"setDali2SenosrMovParamer", [] { setDali2SenosrMovParamer(0x31, 5, 0x20, 1); },
         "A1 1A C0 01 00 0B 00 03 C1 30 20 0B 01 31 0B 01 31 78 69 0D 13", true, 3},
        {"setDali2SenosrILLUMParamer", [] { setDali2SenosrILLUMParamer(0x31, 5, 0x20, 1); },
         "A1 1A C0 01 00 0B 00 03 C1 30 20 0B 01 31 0B 01 31 78 69 0D 13", true, 3},
        {"setDali2PanelTime broadcast", [] { setDali2PanelTime(0x31, 255, 7, 2); },
         "A1 1A C0 01 00 0B 00 03 C1 30 07 FF 02 31 FF 02 31 0C 2E 0D 13", true, 3},
        {"setDali2PanelTime address 5", [] { setDali2PanelTime(0x31, 5, 7, 2); },
         "A1 1A C0 01 00 0B 00 03 C1 30 07 0B 02 31 0B 02 31 8A 7A 0D 13", true, 3},
        {"modify_dali2_event_source queued", [] { modify_dali2_event_source(9, 0x0B, 0x81, 0x6B, 1); },
         "A1 1A C0 01 00 0B 00 03 C1 30 09 0B 81 6B 0B 81 6B 47 23 0D 13", true, 3},
        {"modify_dali2_event_source direct", [] { modify_dali2_event_source(9, 0x0B, 0x81, 0x6B, 0); },
         "A1 1A C0 01 00 0B 00 03 C1 30 09 0B 81 6B 0B 81 6B 47 23 0D 13", false, 0},
        {"set_onoff_dali2_event broadcast queued", [] { set_onoff_dali2_event(255, 0xFE, 0x62, 1); },
         "A1 1A C0 01 00 08 00 02 FF FE 62 FF FE 62 65 F4 0D 13", true, 3},
        {"set_onoff_dali2_event address 3 direct", [] { set_onoff_dali2_event(3, 0x80, 0x63, 0); },
         "A1 1A C0 01 00 08 00 02 07 80 63 07 80 63 BA A9 0D 13", false, 0},
        {"enable_dali2_event", [] { enable_dali2_event(0xFF, 0xFE); },
         "A1 1A C0 01 00 08 00 02 FF FE 62 FF FE 62 65 F4 0D 13", false, 0},
        {"control_cct_up_down", [] { control_cct_up_down(0x0B, 0xE2); },
         "A1 1A 1F 02 00 06 00 00 C1 08 0B E2 85 05 0D 13", false, 0},
        {"modify_addr_to_new_addr", [] { modify_addr_to_new_addr(3, 7, 0x50, 0x01); },
         "A7 7A 50 01 00 05 00 00 03 07 0F 5E 85 0D 13", false, 0},
        {"delete_dali_gear_addr", [] { delete_dali_gear_addr(9, 0x50, 0x02); },
         "A7 7A 50 02 00 05 00 00 02 13 00 8F DB 0D 13", false, 0},
        {"read_mcu_sw_ver", [] { read_mcu_sw_ver(); }, "A7 7A FE 82 00 07 00 00 00 00 00 80 02 CA 36 0D 13", false,
         0},
    };
    for (const auto& c : cases) {
        g_sent.clear();
        c.call();
        // Fatal on a mismatch, because the next lines read element 0.
        ASSERT_EQ(g_sent.size(), 1u) << c.name;
        EXPECT_EQ(g_sent[0].hex, c.frame) << c.name;
        EXPECT_EQ(g_sent[0].queued, c.queued) << c.name;
        if (c.queued) {
            EXPECT_EQ(g_sent[0].cmdSum, c.cmdSum) << c.name;
            EXPECT_EQ(g_sent[0].cmdType, 1) << c.name;
        }
    }
}

const std::string kSearchFrame = "A7 7A 50 01 00 05 00 00 01 FF 10 96 26 0D 13";

// Calls the step until it returns non-zero or max calls pass; the number of calls made.
int run_until_done(int max, uint8_t* result) {
    for (int i = 1; i <= max; ++i) {
        // The arguments reappear in kSearchFrame: 50 01 as the code and 10 as the last payload
        // byte.
        uint8_t r = search_gear_dali_task(0x50, 1, 0x10, 1);
        if (r) {
            *result = r;
            // Counts from one and includes the call that finished. If max runs out, the result is
            // 0, which tells a timeout from a finish on the last call.
            return i;
        }
    }
    *result = 0;
    return max;
}

// 1 + 30 + 1 + 30 = 62, the last silent call being the one that returns 1. The limit of 200 just
// stops a search that would not end.
TEST_F(DaliCmd, SearchWithoutAnswerSendsTwiceThenFinishes) {
    uint8_t r = 0;
    const int calls = run_until_done(200, &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(calls, 62);  // send, 30 silent, send again, 30 silent
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].hex, kSearchFrame);
    EXPECT_EQ(g_sent[1].hex, kSearchFrame);
}

// Each flag moves the step on by one stage at the next call, and that call still returns 0. From
// the settle stage it takes 49 more calls until the 1.
TEST_F(DaliCmd, SearchFinishesAfterQuietCallsOnceAddressingIsDone) {
    EXPECT_EQ(search_gear_dali_task(0x50, 1, 0x10, 1), 0);  // sends
    gDaliCmdFlagObj.searchDaliFlag = 1;
    EXPECT_EQ(search_gear_dali_task(0x50, 1, 0x10, 1), 0);  // -> collecting
    gDaliCmdFlagObj.searchAddrFinish = 1;
    EXPECT_EQ(search_gear_dali_task(0x50, 1, 0x10, 1), 0);  // -> settle
    uint8_t r = 0;
    EXPECT_EQ(run_until_done(100, &r), 49);
    EXPECT_EQ(r, 1);
    // Reset, and the next call sends the search frame again.
    EXPECT_EQ(search_gear_dali_task(0, 0, 0, 0), 1);
    g_sent.clear();
    EXPECT_EQ(search_gear_dali_task(0x50, 1, 0x10, 1), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].hex, kSearchFrame);
}

TEST_F(DaliCmd, SearchDeletesReportedDuplicatesLastFirstAndReturnsTwo) {
    search_gear_dali_task(0x50, 1, 0x10, 1);
    gDaliCmdFlagObj.searchDaliFlag = 1;
    search_gear_dali_task(0x50, 1, 0x10, 1);
    DeleteAddr[0] = 4;
    DeleteAddr[1] = 9;
    // This is the number of filled entries in DeleteAddr. It is set before deleteGearFlag, which
    // makes the step start on the list.
    DeleteAddrValue = 2;
    gDaliCmdFlagObj.deleteGearFlag = 1;
    g_sent.clear();
    std::vector<int> at;
    uint8_t r = 0;
    int i = 0;
    for (i = 1; i <= 400 && r == 0; ++i) {
        const size_t before = g_sent.size();
        r = search_gear_dali_task(0x50, 1, 0x10, 1);
        // Notes the number of each call that sent a frame, so the spacing between deletes can be
        // checked below.
        if (g_sent.size() > before) at.push_back(i);
    }
    EXPECT_EQ(r, 2);
    ASSERT_EQ(g_sent.size(), 2u);
    // The list is worked from its end: entry 1 holds address 9, sent as 2 x 9 + 1 = 0x13, then
    // entry 0 holds 4, sent as 09.
    EXPECT_EQ(g_sent[0].hex, "A7 7A 50 01 00 05 00 00 02 13 00 9A 9B 0D 13") << "address 9 first";
    EXPECT_EQ(g_sent[1].hex, "A7 7A 50 01 00 05 00 00 02 09 00 FA 90 0D 13") << "then address 4";
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[1] - at[0], 10);
    // The loop raises i once more after the finishing call, hence the - 1. That call comes 108
    // calls after the second delete.
    EXPECT_EQ(i - 1 - at[1], 9 + 99) << "nine calls to settle, then 99 before the result";
    EXPECT_EQ(gDaliCmdFlagObj.deleteGearFlag.load(), 0);
}

TEST(Colour, ConversionTable) {
    struct Hsv { int h, s, v; float r, g, b; };
    // Hue is in degrees, saturation and value run to 1000, and the outputs to 255. Hue 400 wraps
    // to 40, giving green 255 x 40 / 60 = 170. A value of 990 already gives the full 255, where
    // plain scaling would give 252.45, while 500 gives 127.5.
    const std::vector<Hsv> hsv = {
        {360, 1000, 990, 255, 0, 0},   {360, 1000, 500, 127.5f, 0, 0}, {120, 0, 500, 127.5f, 127.5f, 127.5f},
        {0, 1000, 1000, 255, 0, 0},    {120, 1000, 1000, 0, 255, 0},   {240, 1000, 1000, 0, 0, 255},
        {400, 1000, 1000, 255, 170, 0}, {-60, 1000, 1000, 255, 0, 255},  // hues outside 0..360 wrap
    };
    for (const auto& c : hsv) {
        float r = -1, g = -1, b = -1;
        hsv_to_rgb(c.h, c.s, c.v, &r, &g, &b);
        EXPECT_NEAR(r, c.r, 0.01) << c.h;
        EXPECT_NEAR(g, c.g, 0.01) << c.h;
        EXPECT_NEAR(b, c.b, 0.01) << c.h;
    }
    float h, s, v;
    // Red is the maximum and blue lies halfway, so the hue is 360 - 60 x 128 / 255 = 329.88.
    rgb_to_hsv(&h, &s, &v, 255, 0, 128);
    EXPECT_NEAR(h, 329.88, 0.01);
    EXPECT_NEAR(s, 1000, 0.01);
    rgb_to_hsv(&h, &s, &v, 0, 0, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(v, 0);

    double x = -1, y = -1;
    // A null third output is accepted. White must land on the D65 white point.
    rgb_to_xyz(255, 255, 255, &x, &y, nullptr);
    EXPECT_NEAR(x, 0.3127, 1e-3);
    EXPECT_NEAR(y, 0.3290, 1e-3);
    rgb_to_xyz(0, 0, 0, &x, &y, nullptr);
    EXPECT_EQ(x, 0);  // black has no chromaticity: a defined 0, never NaN
    EXPECT_EQ(y, 0);

    double R, G, B;
    xyz_to_rgb(&R, &G, &B, 0.3127, 0.3290);
    // The third factor applies to z = 1 - x - y = 0.3583; the sum is about 0.1847, so R comes to
    // about 47.1.
    EXPECT_NEAR(R, 255 * std::fabs(1.577 * 0.3127 - 0.5978 * 0.329 - 0.312 * (1 - 0.3127 - 0.329)), 1e-6);
    xyz_to_rgb(&R, &G, &B, 0.0, 0.0);  // z = 1 gives B = 1.2116 x 255 before clamping
    EXPECT_EQ(B, 255);
    for (double c : {R, G, B}) {
        EXPECT_GE(c, 0);
        EXPECT_LE(c, 255);
    }
}

}  // namespace
