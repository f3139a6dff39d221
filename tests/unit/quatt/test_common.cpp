// Common services: the database registry, the switch file and the text helpers.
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
    const char* key;
    std::atomic<uint8_t> F::*field;
    int def;
};
const std::vector<switch_row>& switch_rows() {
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

void clear_switches() {
    for (const auto& r : switch_rows()) (function_infor.*(r.field)).store(0);
}

// The file as key -> value (-1 for an entry without a number), in order.
std::vector<std::pair<std::string, int>> file_items(const std::string& text) {
    std::vector<std::pair<std::string, int>> items;
    cJSON* arr = cJSON_Parse(text.c_str());
    cJSON* obj = nullptr;
    cJSON_ArrayForEach(obj, arr) {
        cJSON* k = cJSON_GetObjectItem(obj, "debugType");
        cJSON* v = cJSON_GetObjectItem(obj, "deugValue");
        items.emplace_back(cJSON_IsString(k) ? k->valuestring : "?", cJSON_IsNumber(v) ? v->valueint : -1);
    }
    cJSON_Delete(arr);
    return items;
}

class DebugInit : public ::testing::Test {
protected:
    void SetUp() override {
        clear_switches();
        root.mkdir("/DALI");
    }
    void TearDown() override { clear_switches(); }
    TempRoot root;
};

TEST_F(DebugInit, MissingFileGetsTheDefaultListAndDefaultSwitches) {
    debug_init();
    auto items = file_items(root.read("/DALI/EableDebug.json"));
    ASSERT_EQ(items.size(), 37u);
    EXPECT_EQ(items.front(), (std::pair<std::string, int>{"enableMqttInfor", 0}));
    EXPECT_EQ(items[12], (std::pair<std::string, int>{"dali2Enable", 0}));
    EXPECT_EQ(items[14], (std::pair<std::string, int>{"debugSystemTime", 1}));
    EXPECT_EQ(items.back(), (std::pair<std::string, int>{"debugEmergency", 0}));
    for (const auto& r : switch_rows()) EXPECT_EQ((function_infor.*(r.field)).load(), r.def) << r.key;
    // cJSON's formatted print.
    EXPECT_NE(root.read("/DALI/EableDebug.json").find("[{\n\t\t\"debugType\":\t\"enableMqttInfor\",\n\t\t\"deugValue\":\t0\n\t}, {"),
              std::string::npos);
}

TEST_F(DebugInit, EmptyFileIsFilledLikeAMissingOne) {
    root.write("/DALI/EableDebug.json", "");
    debug_init();
    EXPECT_EQ(file_items(root.read("/DALI/EableDebug.json")).size(), 37u);
}

TEST_F(DebugInit, MissingKeysAreAppendedAndValuesRead) {
    root.write("/DALI/EableDebug.json",
               "[{\"debugType\":\"debugTcp\",\"deugValue\":3},"
               "{\"debugType\":\"enableSystemTimer\",\"deugValue\":2},"
               "{\"debugType\":\"noSuchKey\",\"deugValue\":1},"
               "{\"debugType\":\"debugDali\",\"deugValue\":1},"
               "{\"debugType\":\"enableMqtts\"}]");
    debug_init();
    auto items = file_items(root.read("/DALI/EableDebug.json"));
    ASSERT_EQ(items.size(), 5u + 37u - 4u);
    EXPECT_EQ(items[2].first, "noSuchKey");  // unknown entries stay in the file
    EXPECT_EQ(items[4], (std::pair<std::string, int>{"enableMqtts", -1}));
    EXPECT_EQ(items[5], (std::pair<std::string, int>{"enableMqttInfor", 0}));
    EXPECT_EQ(function_infor.tcp_debug_flag.load(), 1);      // 3: lowest bit set
    EXPECT_EQ(function_infor.enableSystemTimer.load(), 0);   // 2: lowest bit clear
    EXPECT_EQ(function_infor.dali_debug_flag.load(), 1);
    // No number after an entry with 1: the switch keeps its own default, not the 1 before it.
    EXPECT_EQ(function_infor.enable_mqtts_flag.load(), 0);
    EXPECT_EQ(function_infor.enable_rtc_flag.load(), 1);     // appended default
}

TEST_F(DebugInit, CompleteFileIsNotRewritten) {
    debug_init();
    std::string first = root.read("/DALI/EableDebug.json");
    std::string edited = first;
    auto pos = edited.find("\"enableAutomationTime\",\n\t\t\"deugValue\":\t1");
    ASSERT_NE(pos, std::string::npos);
    edited.replace(edited.find("1", pos + 30), 1, "0");
    root.write("/DALI/EableDebug.json", edited);
    clear_switches();
    debug_init();
    EXPECT_EQ(root.read("/DALI/EableDebug.json"), edited);
    EXPECT_EQ(function_infor.enable_automation_time.load(), 0);
    EXPECT_EQ(function_infor.enableSystemTimer.load(), 1);
}

TEST_F(DebugInit, TextThatIsNotAnArrayChangesNothing) {
    root.write("/DALI/EableDebug.json", "{\"debugTcp\":1}");
    testing::internal::CaptureStdout();
    debug_init();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("cJSON_Parse FILE is error!"), std::string::npos) << out;
    EXPECT_EQ(root.read("/DALI/EableDebug.json"), "{\"debugTcp\":1}");
    EXPECT_EQ(function_infor.enableSystemTimer.load(), 0);
}

sqlite3* exit_a = nullptr;
sqlite3* exit_b = nullptr;

// A WAL database leaves its -wal file behind unless its last connection is closed.
TEST(DbOpenOnce, ExitClosesEveryRegisteredConnection) {
    TempRoot root;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (db_open_once(&exit_a, "/a.db", "a") != 0 || db_open_once(&exit_b, "/b.db", "b") != 0) _exit(2);
        for (sqlite3* db : {exit_a, exit_b})
            if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr,
                             nullptr, nullptr) != SQLITE_OK)
                _exit(3);
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(root.exists("/a.db"));
    EXPECT_FALSE(root.exists("/a.db-wal"));
    EXPECT_FALSE(root.exists("/b.db-wal"));
}

TEST(DbOpenOnce, RegistryHolds64AndReopenAddsNothing) {
    TempRoot root;
    // The registry keeps the variables' addresses until exit: they must live as long.
    static sqlite3* handles[65];
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(db_open_once(&handles[i], ("/db" + std::to_string(i) + ".db").c_str(), "t"), 0);
    sqlite3* first = handles[0];
    EXPECT_EQ(db_open_once(&handles[0], "/db0.db", "t"), 0);
    EXPECT_EQ(handles[0], first);
    testing::internal::CaptureStdout();
    EXPECT_EQ(db_open_once(&handles[64], "/db64.db", "t"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[db_register_handle] registry full"), std::string::npos);
    EXPECT_NE(handles[64], nullptr);
    EXPECT_TRUE(root.exists("/db64.db"));
    sqlite3_close(handles[64]);
    // Re-registering a known variable does not hit the limit.
    testing::internal::CaptureStdout();
    EXPECT_EQ(db_open_once(&handles[3], "/db3.db", "t"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DbOpenOnce, BadArgumentsAndOpenFailures) {
    TempRoot root;
    sqlite3* h = nullptr;
    EXPECT_EQ(db_open_once(nullptr, "/x.db", "t"), -1);
    EXPECT_EQ(db_open_once(&h, nullptr, "t"), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(db_open_once(&h, "/missing/dir/x.db", "tagX"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(out.find("[tagX]sqlite3_open /missing/dir/x.db failed:"), std::string::npos) << out;
}

TEST(EnsureDaliDir, CreatesDataAndLogDirectories) {
    TempRoot root;
    EXPECT_EQ(ensure_dali_dir(), 0);
    EXPECT_TRUE(root.exists("/DALI/log"));
    EXPECT_EQ(ensure_dali_dir(), 0);
}

TEST(EnsureDaliDir, AFileInTheWayFails) {
    TempRoot root;
    root.write("/DALI", "not a dir");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ensure_dali_dir(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("exists but is not a directory"), std::string::npos);
}

TEST(Helpers, SafeStrCopy) {
    char buf[4];
    EXPECT_EQ(safe_str_copy(buf, sizeof buf, "abcdef"), -1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(safe_str_copy(buf, sizeof buf, "abc"), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(safe_str_copy(buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(safe_str_copy(buf, 0, "a"), -1);
    EXPECT_EQ(safe_str_copy(nullptr, 4, "a"), -1);
}

TEST(Helpers, SafeStrdupLimited) {
    char* p = safe_strdup_limited("abc", 3);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    free(p);
    EXPECT_EQ(safe_strdup_limited("abcd", 3), nullptr);
    EXPECT_EQ(safe_strdup_limited(nullptr, 3), nullptr);
}

TEST(Helpers, Ipv4Text) {
    struct row {
        const char* text;
        int ok;
    };
    for (const row& r : std::vector<row>{{"192.0.2.1", 1}, {"1.2.3.4", 1}, {"255.255.255.255", 1},
                                          {"1.2.3", 0}, {"1.2.3.256", 0}, {"01.2.3.4", 0}, {"1.2.3.4 ", 0},
                                          {"a.b.c.d", 0}, {"1.2.3.4;reboot", 0}, {"", 0}, {"0000:0:0:1", 0}})
        EXPECT_EQ(is_valid_ipv4_string(r.text), r.ok) << r.text;
    EXPECT_EQ(is_valid_ipv4_string(nullptr), 0);
}

TEST(Helpers, ParseDatetimeTable) {
    struct row {
        const char* text;
        int rc;
    };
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
            EXPECT_EQ(t.tm_year + 1900, std::stoi(std::string(r.text, 4)));
        }
    }
    struct tm t {};
    ASSERT_EQ(parse_datetime_ymdhms("2024-02-29 23:59:59", &t), 0);
    EXPECT_EQ(t.tm_wday, 4);  // a Thursday
    EXPECT_EQ(t.tm_yday, 59);
}

TEST(Helpers, HexConversions) {
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(HexStrToByteSafe("0aFf", out, 4, 2), 0);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    uint8_t part[2] = {0, 0};
    EXPECT_EQ(HexStrToByteSafe("120G", part, 4, 2), -1);
    EXPECT_EQ(part[0], 0x12);  // converted before the bad pair
    EXPECT_EQ(HexStrToByteSafe("abc", out, 3, 4), -1);
    EXPECT_EQ(HexStrToByteSafe("abcd", out, 4, 1), -1);
    EXPECT_EQ(HexStrToByteSafe("ab", out, -2, 4), -1);
    EXPECT_EQ(HexStrToByteSafe("", out, 0, 0), 0);
    EXPECT_EQ(HexStrToByteSafe(nullptr, out, 2, 2), -1);
    EXPECT_EQ(HexStrToByte("A1b2", out, 4), 0);
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(out[1], 0xB2);
    EXPECT_EQ(hexStrToInt("0401", 4), 0x0401);
    EXPECT_EQ(hexStrToInt("fFfE", 4), 0xFFFE);
    EXPECT_EQ(hexStrToInt("12", 4), 0x12);  // stops at the end of the text
}

TEST(Helpers, WriteTextFileAndResolvConf) {
    TempRoot root;
    EXPECT_EQ(write_text_file("/t.txt", "one\n", 0), 0);
    EXPECT_EQ(write_text_file("/t.txt", "two\n", 1), 0);
    EXPECT_EQ(root.read("/t.txt"), "one\ntwo\n");
    EXPECT_EQ(write_text_file("/t.txt", "", 0), 0);
    EXPECT_EQ(root.read("/t.txt"), "");
    EXPECT_EQ(write_text_file("/no/dir/t.txt", "x", 0), -1);
    EXPECT_EQ(write_text_file(nullptr, "x", 0), -1);

    root.write("/resolv.conf", "old\n");
    EXPECT_EQ(write_ipv4_resolv_conf("192.0.2.1; rm -rf /"), -1);
    EXPECT_EQ(root.read("/resolv.conf"), "old\n");
    EXPECT_EQ(write_ipv4_resolv_conf("192.0.2.1"), 0);
    std::string conf = root.read("/resolv.conf");
    EXPECT_EQ(conf.rfind("search lan\nnameserver 192.0.2.1\nnameserver ", 0), 0u) << conf;
    EXPECT_EQ(std::count(conf.begin(), conf.end(), '\n'), 4);
    EXPECT_FALSE(root.exists("/resolv.conf.tmp"));
}

TEST(Helpers, MakeMsgid) {
    char buf[32];
    make_msgid(buf);
    int mo, d, h, mi, s;
    long ms;
    EXPECT_EQ(sscanf(buf, "%2d-%2d %2d:%2d:%2d:%ld", &mo, &d, &h, &mi, &s, &ms), 6) << buf;
    EXPECT_LT(ms, 1000);
}

}  // namespace
