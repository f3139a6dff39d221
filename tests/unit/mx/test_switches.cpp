// Debug and feature switches from the two JSON files, and the bounded hex helpers.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "common/common.h"
#include "dali/frame_ring.h"
#include "testutil/temp_root.h"
#include "platform/text.h"

namespace {

// These switches are globals that outlive a test, so a value loaded by one test would still be
// there in the next. Storing 0 first also means that a 1 seen later must have come from
// debug_init.
void clear_switches() {
    // The list holds pointers, so the loop writes to the real switches and not to copies.
    for (auto* s : {&function_infor.enable_mqtt_infor, &function_infor.enableSystemTimer,
                    &function_infor.uart_debug_falg, &function_infor.panel_debug_flag,
                    &function_infor.enable_automation_time, &function_infor.enable_udp_encrpyt,
                    &function_infor.dali_status_init_flag, &function_infor.enable_report_flag,
                    &function_infor.enable_mqtt_contrl_flag, &function_infor.enable_udp_sensor_flag,
                    &function_infor.scene_debug_flag, &function_infor.group_debug_flag})
        s->store(0);
}

class Switches : public ::testing::Test {
protected:
    void SetUp() override {
        logFrameInit();
        clear_switches();
        // Both JSON files live in this directory of the temporary root, so it is made before a
        // test writes there.
        root.mkdir("/usr");
    }
    TempRoot root;
};

TEST_F(Switches, MissingAndEmptyFilesGetTheDefaultsAtOnce) {
    // Only this file is created and enableDebug.json stays absent, so one debug_init call covers
    // both the empty and the missing file.
    root.write("/usr/udpDebug.json", "");
    debug_init();
    // The four 1s prove that the defaults were loaded, since SetUp left 0. The three 0s below also
    // hold for a switch that nobody touched.
    EXPECT_EQ(function_infor.enableSystemTimer.load(), 1);
    EXPECT_EQ(function_infor.enable_automation_time.load(), 1);
    EXPECT_EQ(function_infor.enable_udp_encrpyt.load(), 1);
    EXPECT_EQ(function_infor.dali_status_init_flag.load(), 1);
    EXPECT_EQ(function_infor.uart_debug_falg.load(), 0);
    EXPECT_EQ(function_infor.enable_report_flag.load(), 0);
    EXPECT_EQ(function_infor.enable_mqtt_contrl_flag.load(), 0);

    // Nothing in the test wrote this file, so what is read here is the default list that
    // debug_init saved.
    cJSON* arr = cJSON_Parse(root.read("/usr/enableDebug.json").c_str());
    // cJSON_Parse gives null for text it can't parse, and cJSON_IsArray is false for null, so the
    // test ends here before an item is dereferenced.
    ASSERT_TRUE(cJSON_IsArray(arr));
    EXPECT_EQ(cJSON_GetArraySize(arr), 20);
    cJSON* first = cJSON_GetArrayItem(arr, 0);
    EXPECT_STREQ(cJSON_GetObjectItem(first, "debugType")->valuestring, "enableMqttInfor");
    // The key must be spelled deugValue as in the file; another spelling finds no item and would
    // dereference null.
    EXPECT_EQ(cJSON_GetObjectItem(first, "deugValue")->valueint, 0);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(arr, 19), "debugType")->valuestring, "enableDebugReport");
    // The tree owns the strings compared above, so it is freed only after the last check on it.
    cJSON_Delete(arr);
    EXPECT_NE(root.read("/usr/enableDebug.json").find("\t"), std::string::npos);  // formatted print

    cJSON* udp = cJSON_Parse(root.read("/usr/udpDebug.json").c_str());
    ASSERT_TRUE(cJSON_IsArray(udp));
    EXPECT_EQ(cJSON_GetArraySize(udp), 3);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(udp, 2), "debugType")->valuestring, "enableMqttContrl");
    cJSON_Delete(udp);
}

// Items are handled in file order and the last value read carries over to an item without one. A
// switch takes only the low bit: 3 (binary 11) gives 1 and 2 (binary 10) gives 0.
TEST_F(Switches, ValuesTakeTheLowBitAndAMissingValueTheOneBefore) {
    // The order of the items matters here: moving debugScene or debugGroup changes which value
    // each one inherits.
    root.write("/usr/enableDebug.json",
               R"([{"debugType":"debugPanel"},
                   {"debugType":"uartLog","deugValue":3},
                   {"debugType":"enableSystemTimer","deugValue":2},
                   {"debugType":"debugScene"},
                   {"debugType":"noSuchSwitch","deugValue":0},
                   {"debugType":"debugGroup"},
                   {"debugType":"enableUdpEncrypt","deugValue":"1"},
                   {"debugType":"enableDebugReport","deugValue":1.9}])");
    root.write("/usr/udpDebug.json", R"([{"debugType":"enableMqttContrl","deugValue":1}])");
    debug_init();
    EXPECT_EQ(function_infor.panel_debug_flag.load(), 0);   // nothing before it
    EXPECT_EQ(function_infor.uart_debug_falg.load(), 1);    // 3
    EXPECT_EQ(function_infor.enableSystemTimer.load(), 0);  // 2
    EXPECT_EQ(function_infor.scene_debug_flag.load(), 0);   // the 2 before it
    EXPECT_EQ(function_infor.group_debug_flag.load(), 0);   // the unknown item's 0
    EXPECT_EQ(function_infor.enable_udp_encrpyt.load(), 0); // a text is no number: keeps 0
    EXPECT_EQ(function_infor.enable_report_flag.load(), 1); // integer part 1
    EXPECT_EQ(function_infor.enable_mqtt_contrl_flag.load(), 1);
    // The first test gets 1 here from the defaults. A file that is present has no defaults filled
    // in for switches it leaves out, so the 0 from SetUp remains.
    EXPECT_EQ(function_infor.enable_automation_time.load(), 0);  // not in the file
}

// One file is valid JSON of the wrong kind and the other doesn't parse. Neither counts as empty,
// so no defaults are loaded, and enableSystemTimer, which is 1 by default, stays 0.
TEST_F(Switches, AFileThatIsNoArrayLeavesItsSwitchesOff) {
    root.write("/usr/enableDebug.json", R"({"debugType":"uartLog","deugValue":1})");
    root.write("/usr/udpDebug.json", "not json");
    debug_init();
    EXPECT_EQ(function_infor.uart_debug_falg.load(), 0);
    EXPECT_EQ(function_infor.enableSystemTimer.load(), 0);
    EXPECT_EQ(root.read("/usr/udpDebug.json"), "not json");  // not rewritten
}

TEST(HexHelpers, HexStrToByteStopsAtTheDestination) {
    // The filler 0xEE is a value that no text here decodes to, so a byte that still holds it was
    // not written.
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The third argument counts characters and the fourth counts bytes of room: 4 characters fill
    // 2 bytes, so out[2] keeps its filler.
    EXPECT_EQ(HexStrToByteSafe("0a1B", out, 4, 4), 0);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0x1B);
    EXPECT_EQ(out[2], 0xEE);
    // An odd, oversized or negative length is refused before any write, so even the good pair 0a
    // of "0a1" is not stored. A bad digit is found only when its pair is reached. The last text is
    // split after \0 because "\01" would be read as one octal escape.
    const struct {
        const char* text;
        int len;
        int dest;
        uint8_t first;  // what dest[0] holds afterwards
    } refused[] = {{"0G", 2, 4, 0xEE},
                   {"0a1", 3, 4, 0xEE},
                   {"00112233445566", 14, 4, 0xEE},
                   {"0a", -2, 4, 0xEE},
                   {"0a\0" "1b", 4, 4, 0x0A}};  // the pair before the bad one stays written
    for (const auto& r : refused) {
        uint8_t small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(HexStrToByteSafe(r.text, small, r.len, r.dest), -1) << r.text;
        EXPECT_EQ(small[0], r.first) << r.text;
        EXPECT_EQ(small[1], 0xEE) << r.text;  // nothing past the bad pair
    }
    EXPECT_EQ(HexStrToByteSafe(nullptr, out, 2, 4), -1);
    // 8 characters make 4 bytes, the whole destination, so the limit includes a full buffer.
    EXPECT_EQ(HexStrToByteSafe("00112233", out, 8, 4), 0);  // exactly fits
}

// The read ends at the given length or at the terminator, whichever comes first. "1f" gives 1 * 16
// + 15 = 31.
TEST(HexHelpers, HexStrToIntReadsNoFurtherThanTheText) {
    EXPECT_EQ(hexStrToInt("1f", 2), 31);
    EXPECT_EQ(hexStrToInt("FFFF", 4), 65535);
    EXPECT_EQ(hexStrToInt("1f", 8), 31);  // length beyond the text stops at its end
    char two[2] = {'1', 'f'};             // no terminator: len bounds the read
    EXPECT_EQ(hexStrToInt(two, 2), 31);
    EXPECT_EQ(hexStrToInt(nullptr, 4), 0);
}

}  // namespace
