// Common services: the switch file, the data directory and the file and date helpers.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "testutil/temp_root.h"

namespace {

using F = function_infor_class;

// Every switch with its key and built-in default.
struct switch_row {
    // The key must match the debugType text in the switch file exactly as spelled here; it also
    // labels a failed default check.
    const char* key;
    // A pointer to member, so one table can both clear and read the switches of the global
    // function_infor.
    std::atomic<uint8_t> F::*field;
    int def;
};
// The table has 35 rows, while the default file is expected to hold 37 entries: dali2Enable and
// debugSystemTime appear in the file without a row here. A new switch needs a row, or neither the
// clearing nor the default check covers it.
const std::vector<switch_row>& switch_rows() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static const std::vector<switch_row> rows = {
        {"enableSystemTimer", &F::enableSystemTimer, 1},     {"uart2Log", &F::uart2_debug_falg, 0},
        {"uart7Log", &F::uart7_debug_falg, 1},               {"debugDaliGear", &F::dali_gear_flag, 1},
        {"enableRfUart", &F::dali_rf_flag, 1},               {"debugDaliDev", &F::dali_device_flag, 1},
        {"debugRhy", &F::biorhy_debug_flag, 0},              {"debugGroup", &F::group_debug_flag, 1},
        {"devStatusInit", &F::dali_status_init_flag, 1},     {"enableSearchSn", &F::enable_device_sn_flag, 1},
        {"debugScene", &F::scene_debug_flag, 0},             {"enableGearSceneInit", &F::enable_scene_init, 0},
        {"debugPanel", &F::panel_debug_flag, 1},             {"debugSensor", &F::sensor_debug_flag, 1},
        {"enableRtc", &F::enable_rtc_flag, 1},               {"enableAutomationTime", &F::enable_automation_time, 1},
        {"enableMqttInfor", &F::enable_mqtt_infor, 0},       {"enableMqttHandle", &F::enable_mqtt_handle, 1},
        {"enableUdpEncrypt", &F::enable_udp_encrpyt, 1},     {"enableSda", &F::enable_sda_flag, 0},
        {"enableDebugReport", &F::enable_report_flag, 0},    {"enableMqtts", &F::enable_mqtts_flag, 0},
        {"debugAutomation", &F::automation_debug_flag, 0},   {"debugTcp", &F::tcp_debug_flag, 0},
        {"debugHttp", &F::http_debug_flag, 0},               {"debugUdp", &F::udp_debug_flag, 0},
        {"debugOta", &F::ota_debug_flag, 0},                 {"debugEnergy", &F::energy_debug_flag, 0},
        {"debugBacnet", &F::bacnet_debug_flag, 0},           {"debugBoard", &F::board_debug_flag, 0},
        {"debugCommon", &F::common_debug_flag, 0},           {"debugDali", &F::dali_debug_flag, 0},
        {"debugMqttClient", &F::mqtt_client_debug_flag, 0},  {"debugQuickRun", &F::quickrun_debug_flag, 0},
        {"debugEmergency", &F::emergency_debug_flag, 0},
    };
    return rows;
}

// function_infor is global and outlives each test. With the switches at 0 beforehand, a 1 seen
// after debug_init must have been stored by that call.
void clear_switches() {
    for (const auto& r : switch_rows()) (function_infor.*(r.field)).store(0);
}

// The file as key -> value (-1 for an entry without a number), in order.
std::vector<std::pair<std::string, int>> file_items(const std::string& text) {
    std::vector<std::pair<std::string, int>> items;
    // Unparsable text gives a null array; the loop then runs zero times and the result is empty,
    // so callers see a size mismatch instead of a crash.
    cJSON* arr = cJSON_Parse(text.c_str());
    cJSON* obj = nullptr;
    cJSON_ArrayForEach(obj, arr) {
        cJSON* k = cJSON_GetObjectItem(obj, "debugType");
        // "deugValue" is the spelling used in the file itself; correcting it here alone would turn
        // each value into -1.
        cJSON* v = cJSON_GetObjectItem(obj, "deugValue");
        // The key is copied into a std::string, so the items stay valid after the tree is deleted
        // below. The -1 keeps an entry without a number distinct from a stored 0.
        items.emplace_back(cJSON_IsString(k) ? k->valuestring : "?", cJSON_IsNumber(v) ? v->valueint : -1);
    }
    cJSON_Delete(arr);
    return items;
}

// Gives each test zeroed switches and a root that holds /DALI but no switch file; a test that
// needs a file writes it before calling debug_init.
class DebugInit : public ::testing::Test {
protected:
    void SetUp() override {
        clear_switches();
        root.mkdir("/DALI");
    }
    // Clears again, so that values loaded here do not leak into tests outside this fixture.
    void TearDown() override { clear_switches(); }
    TempRoot root;
};

TEST_F(DebugInit, MissingFileGetsTheDefaultListAndDefaultSwitches) {
    debug_init();
    auto items = file_items(root.read("/DALI/EableDebug.json"));
    ASSERT_EQ(items.size(), 37u);
    EXPECT_EQ(items.front(), (std::pair<std::string, int>{"enableMqttInfor", 0}));
    // The positions are checked too, because the order of the default list decides the order in
    // the written file.
    EXPECT_EQ(items[12], (std::pair<std::string, int>{"dali2Enable", 0}));
    EXPECT_EQ(items[14], (std::pair<std::string, int>{"debugSystemTime", 1}));
    EXPECT_EQ(items.back(), (std::pair<std::string, int>{"debugEmergency", 0}));
    for (const auto& r : switch_rows()) EXPECT_EQ((function_infor.*(r.field)).load(), r.def) << r.key;
    // cJSON's formatted print.
    EXPECT_NE(root.read("/DALI/EableDebug.json").find("[{\n\t\t\"debugType\":\t\"enableMqttInfor\",\n\t\t\"deugValue\":\t0\n\t}, {"),
              std::string::npos);
}

TEST_F(DebugInit, EmptyFileIsFilledLikeAMissingOne) {
    // A file of zero length exists but has no array to extend, so the full default list is
    // expected.
    root.write("/DALI/EableDebug.json", "");
    debug_init();
    EXPECT_EQ(file_items(root.read("/DALI/EableDebug.json")).size(), 37u);
}

TEST_F(DebugInit, MissingKeysAreAppendedAndValuesRead) {
    // Five entries: four known keys, with the values 3, 2, 1 and none, and one unknown key.
    root.write("/DALI/EableDebug.json",
               "[{\"debugType\":\"debugTcp\",\"deugValue\":3},"
               "{\"debugType\":\"enableSystemTimer\",\"deugValue\":2},"
               "{\"debugType\":\"noSuchKey\",\"deugValue\":1},"
               "{\"debugType\":\"debugDali\",\"deugValue\":1},"
               "{\"debugType\":\"enableMqtts\"}]");
    debug_init();
    auto items = file_items(root.read("/DALI/EableDebug.json"));
    // Four of the five entries match default keys, so 37 - 4 = 33 are appended and 38 are in the
    // file.
    ASSERT_EQ(items.size(), 5u + 37u - 4u);
    EXPECT_EQ(items[2].first, "noSuchKey");  // unknown entries stay in the file
    // An entry with a known key counts as present even without a number: it is neither completed
    // nor appended a second time.
    EXPECT_EQ(items[4], (std::pair<std::string, int>{"enableMqtts", -1}));
    // The appended entries start right after the five existing ones and follow the order of the
    // default list.
    EXPECT_EQ(items[5], (std::pair<std::string, int>{"enableMqttInfor", 0}));
    EXPECT_EQ(function_infor.tcp_debug_flag.load(), 1);      // 3: lowest bit set
    EXPECT_EQ(function_infor.enableSystemTimer.load(), 0);   // 2: lowest bit clear
    EXPECT_EQ(function_infor.dali_debug_flag.load(), 1);
    // No number after an entry with 1: the switch keeps its own default, not the 1 before it.
    EXPECT_EQ(function_infor.enable_mqtts_flag.load(), 0);
    EXPECT_EQ(function_infor.enable_rtc_flag.load(), 1);     // appended default
}

TEST_F(DebugInit, CompleteFileIsNotRewritten) {
    // The first run only produces a complete file; the second, after the edit, is the one under
    // test.
    debug_init();
    std::string first = root.read("/DALI/EableDebug.json");
    std::string edited = first;
    // Matches cJSON's formatted layout including the tabs, so a change in how the file is printed
    // makes the assertion below fail.
    auto pos = edited.find("\"enableAutomationTime\",\n\t\t\"deugValue\":\t1");
    ASSERT_NE(pos, std::string::npos);
    // The value sits at offset 39 of the match. Starting at offset 30 lands inside the deugValue
    // key, so the first 1 found is the value.
    edited.replace(edited.find("1", pos + 30), 1, "0");
    root.write("/DALI/EableDebug.json", edited);
    // Removes what the first run stored, so the checks below see only what is read from the edited
    // file.
    clear_switches();
    debug_init();
    // Compares the whole text: nothing was appended or reordered, and the edited 0 was not put
    // back to its default of 1.
    EXPECT_EQ(root.read("/DALI/EableDebug.json"), edited);
    EXPECT_EQ(function_infor.enable_automation_time.load(), 0);
    EXPECT_EQ(function_infor.enableSystemTimer.load(), 1);
}

TEST_F(DebugInit, TextThatIsNotAnArrayChangesNothing) {
    // This is valid JSON, but an object at the top. It takes the same error path as text that
    // cannot be parsed.
    root.write("/DALI/EableDebug.json", "{\"debugTcp\":1}");
    testing::internal::CaptureStdout();
    debug_init();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("cJSON_Parse FILE is error!"), std::string::npos) << out;
    EXPECT_EQ(root.read("/DALI/EableDebug.json"), "{\"debugTcp\":1}");
    // The default of this switch is 1, so a 0 shows that not even the defaults were applied.
    EXPECT_EQ(function_infor.enableSystemTimer.load(), 0);
}

TEST(EnsureDaliDir, CreatesDataAndLogDirectories) {
    TempRoot root;
    EXPECT_EQ(ensure_dali_dir(), 0);
    EXPECT_TRUE(root.exists("/DALI/log"));
    // The second call finds both directories in place and must still report success.
    EXPECT_EQ(ensure_dali_dir(), 0);
}

TEST(EnsureDaliDir, AFileInTheWayFails) {
    TempRoot root;
    // A regular file takes the name of the directory, so the path exists but cannot hold
    // /DALI/log.
    root.write("/DALI", "not a dir");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ensure_dali_dir(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("exists but is not a directory"), std::string::npos);
}

TEST(Helpers, ParseDatetimeTable) {
    struct row {
        const char* text;
        int rc;
    };
    // The accepted rows mark the ends of the year range, 2000 to 2099, and a real leap day. The
    // rejected ones cover a one-digit month, years just outside the range, days the month lacks, a
    // T separator, hour 24, month 13, a letter in the seconds and a trailing space.
    const std::vector<row> rows = {
        {"2024-02-29 23:59:59", 0}, {"2000-01-01 00:00:00", 0}, {"2099-12-31 12:00:00", 0},
        {"2024-2-29 23:59:59", -1}, {"1999-12-31 23:59:59", -1}, {"2100-01-01 00:00:00", -1},
        {"2023-02-29 10:00:00", -1}, {"2024-02-30 10:00:00", -1}, {"2024-01-01T00:00:00", -1},
        {"2024-01-01 24:00:00", -1}, {"2024-13-01 00:00:00", -1}, {"2024-01-01 00:00:0a", -1},
        {"2024-01-01 00:00:00 ", -1},
    };
    for (const auto& r : rows) {
        struct tm t {};
        EXPECT_EQ(parse_datetime_ymdhms(r.text, &t), r.rc) << r.text;
        if (r.rc == 0) {
            // tm_year counts from 1900, so 2024 is stored as 124.
            EXPECT_EQ(t.tm_year + 1900, std::stoi(std::string(r.text, 4)));
        }
    }
    struct tm t {};
    ASSERT_EQ(parse_datetime_ymdhms("2024-02-29 23:59:59", &t), 0);
    EXPECT_EQ(t.tm_wday, 4);  // a Thursday
    // tm_yday counts from 0: 31 days of January plus 28 earlier days of February give 59.
    EXPECT_EQ(t.tm_yday, 59);
}

TEST(Helpers, WriteTextFileAndResolvConf) {
    TempRoot root;
    // The last argument chooses between replacing the content (0) and appending to it (1).
    EXPECT_EQ(write_text_file("/t.txt", "one\n", 0), 0);
    EXPECT_EQ(write_text_file("/t.txt", "two\n", 1), 0);
    EXPECT_EQ(root.read("/t.txt"), "one\ntwo\n");
    // Empty text in replace mode is a valid write that leaves an empty file, not an error.
    EXPECT_EQ(write_text_file("/t.txt", "", 0), 0);
    EXPECT_EQ(root.read("/t.txt"), "");
    // A missing parent directory is reported as -1, not created.
    EXPECT_EQ(write_text_file("/no/dir/t.txt", "x", 0), -1);
    EXPECT_EQ(write_text_file(nullptr, "x", 0), -1);

    root.write("/resolv.conf", "old\n");
    // The argument must be an address and nothing more; a valid address followed by other text is
    // refused and the old file stays as it was.
    EXPECT_EQ(write_ipv4_resolv_conf("192.0.2.1; rm -rf /"), -1);
    EXPECT_EQ(root.read("/resolv.conf"), "old\n");
    EXPECT_EQ(write_ipv4_resolv_conf("192.0.2.1"), 0);
    std::string conf = root.read("/resolv.conf");
    // rfind with position 0 matches only at the start, so this is a prefix test. It leaves the
    // further nameserver addresses open.
    EXPECT_EQ(conf.rfind("search lan\nnameserver 192.0.2.1\nnameserver ", 0), 0u) << conf;
    EXPECT_EQ(std::count(conf.begin(), conf.end(), '\n'), 4);
    // A leftover temporary file would mean that the new content was not moved into place.
    EXPECT_FALSE(root.exists("/resolv.conf.tmp"));
}

TEST(Helpers, MakeMsgid) {
    // make_msgid is given no size, so the caller must provide room for the whole text.
    char buf[32];
    make_msgid(buf);
    int mo, d, h, mi, s;
    long ms;
    // All six fields must parse: month-day, a space, then hours, minutes, seconds and milliseconds
    // joined by colons.
    EXPECT_EQ(sscanf(buf, "%2d-%2d %2d:%2d:%2d:%ld", &mo, &d, &h, &mi, &s, &ms), 6) << buf;
    EXPECT_LT(ms, 1000);
}

}  // namespace
