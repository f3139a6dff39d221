// Main loop of the single-bus program: every route at its cadence counted in passes, the search
// step, the MCU firmware messages, the TCP restart, and the network start with its bounded
// broker retry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/app.h"
#include "board/board.h"
#include "common/common.h"
#include "common/shared_setup.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "device/device_search.h"
#include "ota/ota.h"
#include "tcp/tcp_server.h"
#include "testutil/temp_root.h"

namespace {

std::map<std::string, int> calls;
std::vector<std::vector<std::string>> commands;
std::vector<std::string> messages;
int network_result = 0;
// Results are taken from the front, so {-1} means one failure followed by success.
std::vector<int> broker_results;  // consumed one per attempt; empty = success
int all_bus_result = 0;
int ota_result = 0;
uint16_t ota_progress = 0;
int report_records = 0;

// The macro turns the function's name into the key of the count, so a misspelt name in a check
// reads as 0 calls.
#define COUNT(name) [] { ++calls[#name]; }

mx_loop_ops counting_ops() {
    // Starts from the real table, so an entry not replaced below still runs the program's own
    // function.
    mx_loop_ops o = mx_default_ops();
    o.board_network_refresh = [] { ++calls["board_network_refresh"]; return network_result; };
    o.mqtt_server_init = [](int port, const char*, int, const char*, int) {
        ++calls["mqtt_server_init"];
        EXPECT_EQ(port, 1883);
        if (broker_results.empty()) return 0;
        int r = broker_results.front();
        broker_results.erase(broker_results.begin());
        return r;
    };
    o.netip_udp_init = COUNT(netip_udp_init);
    o.multicast_net_ip_init = COUNT(multicast_net_ip_init);
    o.pipe_ota_init = COUNT(pipe_ota_init);
    // The two ways of starting get separate keys: 0 for the first start with the services, 1 for a
    // restart.
    o.tcp_server_init = [](uint8_t flag) { ++calls[flag ? "tcp_server_init(1)" : "tcp_server_init(0)"]; };
    o.tcp_server_destroy = COUNT(tcp_server_destroy);
    o.http_server_init = COUNT(http_server_init);
    // Commands are recorded with their arguments and reported as successful, so no process is
    // touched.
    o.run = [](const std::vector<std::string>& argv) {
        commands.push_back(argv);
        return 0;
    };
    // Counts the pause instead of sleeping, which keeps the retry cases fast and lets them check
    // the pacing.
    o.pause_ms = [](int) { ++calls["pause"]; };
    o.clc_objcet_route = COUNT(clc_objcet_route);
    o.check_invalid_username_pwd_route = COUNT(check_invalid_username_pwd_route);
    o.bilogical_rhythm_route = COUNT(bilogical_rhythm_route);
    o.mqtt_cmd_status_route = COUNT(mqtt_cmd_status_route);
    o.send_gateway_infor_timer = COUNT(send_gateway_infor_timer);
    o.clear_client_nopwd = COUNT(clear_client_nopwd);
    o.get_all_bus_device = [] { ++calls["get_all_bus_device"]; return all_bus_result; };
    // Group and scene read-backs report that they are done at their first step; the device search
    // follows all_bus_result instead.
    o.get_bus_group = [] { ++calls["get_bus_group"]; return 1; };
    o.get_bus_scene = [] { ++calls["get_bus_scene"]; return 1; };
    o.set_sensor_init = [] { ++calls["set_sensor_init"]; return 0; };
    o.clear_all_duplicat_device = COUNT(clear_all_duplicat_device);
    o.contrl_led_status = [](uint8_t on) { ++calls[on ? "led_on" : "led_off"]; };
    o.system_handle = COUNT(system_handle);
    o.upgrad_mcu_route = [](uint16_t* p) {
        ++calls["upgrad_mcu_route"];
        *p = ota_progress;
        return ota_result;
    };
    o.report_read = [](uint8_t* f, uint16_t* size, uint8_t* flag) -> uint8_t {
        ++calls["report_read"];
        // An empty ring must report failure, since the loop would otherwise publish a record that
        // was never filled in.
        if (report_records == 0) return FRAME_RING_FAIL;
        --report_records;
        f[0] = 0xAB;
        *size = 9;
        *flag = 0;
        return FRAME_RING_OK;
    };
    o.report_device_status_iot = [](uint8_t* b, uint8_t len) {
        EXPECT_EQ(b[0], 0xAB);
        EXPECT_EQ(len, 9);
        ++calls["report_device_status_iot"];
        return 0;
    };
    o.send_ota_progress = [](const char* text) { messages.push_back(text); };
    return o;
}

class MainLoop : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        commands.clear();
        messages.clear();
        network_result = 0;
        broker_results.clear();
        all_bus_result = 0;
        ota_result = 0;
        ota_progress = 0;
        report_records = 0;
        // Replaces the table in the running program, so TearDown has to put the default one back
        // for cases outside this fixture.
        mx_ops() = counting_ops();
        // Most cases start with the services up; otherwise network attempts would mix into their
        // counts.
        networkServicesReady.store(1);
        otaPipeReady.store(0);
        busTimeCount.store(0);
        mqttSearchBusFlag.store(0);
        bus_cmd_t.flag.store(0);
        gDaliCmdFlagObj.upgradeMcuFlag.store(0);
        server.resetFlag.store(0);
        server.endFlag.store(0);
        function_infor.enableSystemTimer.store(1);
        function_infor.enable_automation_time.store(0);
        std::snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "0211223344AA");
    }
    void TearDown() override { mx_ops() = mx_default_ops(); }

    void run(int passes) {
        for (int i = 0; i < passes; ++i) main_loop_pass(st);
    }
    // As the program's loop runs when nothing wakes it: the passes with nothing to do are only
    // counted.
    void run_sleeping(long passes) {
        for (long p = 0; p < passes;) {
            main_loop_pass(st);
            ++p;
            // The number of passes to skip is cut to what is left, so the total is exact: with 3
            // left and 7 quiet, only 3 are counted.
            const long quiet = std::min(main_loop_quiet_passes(st), passes - p);
            // A quiet pass must move the same counters as a full one, or the routes would come
            // late after a sleep.
            for (long i = 0; i < quiet; ++i) main_loop_quiet_pass(st);
            p += quiet;
        }
    }
    // Holds the loop's pass counters. The framework makes a new fixture for each case, but SetUp
    // itself does not reset this.
    main_loop_state st;
};

TEST_F(MainLoop, EveryRouteRunsAtItsCadenceCountedInPasses) {
    // The number is a multiple of every cadence in the table, so each division below is exact; the
    // longest, 50 * 180 = 9,000 passes, gives 4 calls.
    const int passes = 36000;  // six minutes of 10 ms passes
    run(passes);
    struct row {
        const char* route;
        int every;
    };
    const row table[] = {
        {"clc_objcet_route", 50},          {"bilogical_rhythm_route", 50},
        {"check_invalid_username_pwd_route", 50 * 180},
        {"mqtt_cmd_status_route", 300},    {"send_gateway_infor_timer", 1000},
        {"clear_client_nopwd", 1000},      {"system_handle", 10},
        {"report_read", 2},
    };
    for (const auto& r : table) EXPECT_EQ(calls[r.route], passes / r.every) << r.route;
    // Nothing else runs while the services are up, no search and no update is on.
    for (const char* idle : {"board_network_refresh", "get_all_bus_device", "upgrad_mcu_route", "tcp_server_destroy",
                             "report_device_status_iot"})
        EXPECT_EQ(calls[idle], 0) << idle;
    // SetUp left this at 0, so the loop itself switched automation on.
    EXPECT_EQ(function_infor.enable_automation_time.load(), 1);
}

TEST_F(MainLoop, SleepingThroughQuietPassesKeepsEveryCadence) {
    // Services up, and services down with the address retried: the same routes at the same
    // counts, with or without the passes that have nothing to do.
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "services up" : "services down");
        SetUp();
        networkServicesReady.store(up ? 1 : 0);
        // With the services down each attempt must fail, or they would come up and the case would
        // no longer test that state.
        network_result = -1;
        // The plain run gives the reference counts for the sleeping run that follows.
        run(36000);
        auto expected = calls;
        SetUp();
        // SetUp leaves the pass counters alone, so they are cleared by hand; both runs must begin
        // at the same point.
        st = main_loop_state{};
        networkServicesReady.store(up ? 1 : 0);
        network_result = -1;
        run_sleeping(36000);
        // The look at the empty report ring is left to the passes that run.
        expected.erase("report_read");
        // The sleeping run looks at the ring less often by design, so this count is taken out of
        // both sides.
        calls.erase("report_read");
        EXPECT_EQ(calls, expected);
        st = main_loop_state{};
    }
}

TEST_F(MainLoop, QuietPassesEndBeforeAReportATcpRestartOrAStep) {
    frame_ring_set_profile(mx_ring_profile());
    mqtt_frame_init();
    st.pass10 = 2;
    st.pass2 = 0;
    // The counter may go from 2 to 9 without work, and the pass after that is the tenth: 7 quiet
    // passes.
    EXPECT_EQ(main_loop_quiet_passes(st), 7);
    const uint8_t rec[7] = {0x01, 0x02, 0, 0, 0, 5, 20};
    ASSERT_EQ(mqttTxFrameWrite(rec, 7, 0), FRAME_RING_OK);
    // A waiting record shortens the sleep to the next second pass: 1 with the counter at 0, and 0
    // with it at 1.
    EXPECT_EQ(main_loop_quiet_passes(st), 1);
    st.pass2 = 1;
    EXPECT_EQ(main_loop_quiet_passes(st), 0);
    mqtt_frame_init();
    server.resetFlag.store(1);
    // A requested restart allows no quiet pass at all.
    EXPECT_EQ(main_loop_quiet_passes(st), 0);
    server.resetFlag.store(0);
    busTimeCount.store(297);
    // The nearest event decides: 297 + 2 = 299, so the next pass brings the deferred replies,
    // although the tenth pass is still 7 away.
    EXPECT_EQ(main_loop_quiet_passes(st), 2);
    busTimeCount.store(0);
    st.pass50 = 46;
    // From 46 three passes lead to 49, and the next is the fiftieth.
    EXPECT_EQ(main_loop_quiet_passes(st), 3);
    networkServicesReady.store(0);
    st.network_retry = 998;
    // The retry counter is now the nearest limit: one pass to 999, then the attempt on the
    // thousandth.
    EXPECT_EQ(main_loop_quiet_passes(st), 1);
}

TEST_F(MainLoop, NetworkServicesAreRetriedEvery1000PassesUntilTheAddressCounts) {
    networkServicesReady.store(0);
    network_result = -1;
    // Attempts fall on passes 1000, 2000 and 3000. The one on pass 4000 is held back so that its
    // result can be changed first.
    run(3999);
    EXPECT_EQ(calls["board_network_refresh"], 3);
    // Without an address none of the services behind it is started.
    EXPECT_EQ(calls["mqtt_server_init"], 0);
    network_result = 0;
    run(1);
    EXPECT_EQ(calls["board_network_refresh"], 4);
    EXPECT_EQ(networkServicesReady.load(), 1);
    for (const char* s : {"mqtt_server_init", "netip_udp_init", "multicast_net_ip_init", "pipe_ota_init",
                          "tcp_server_init(0)", "http_server_init"})
        EXPECT_EQ(calls[s], 1) << s;
    EXPECT_EQ(entrySystemFlag.load(), 1);
    run(5000);  // once up, never started again
    EXPECT_EQ(calls["board_network_refresh"], 4);
    // A direct call with the services up reports success and starts nothing a second time.
    EXPECT_EQ(network_services_init(), 0);
    EXPECT_EQ(calls["mqtt_server_init"], 1);
}

TEST_F(MainLoop, UpdateWorkerStartsOnlyOncePerProcess) {
    networkServicesReady.store(0);
    // The update worker is marked as running already, so bringing the services up must leave it
    // alone and still succeed.
    otaPipeReady.store(1);
    EXPECT_EQ(network_services_init(), 0);
    EXPECT_EQ(calls["pipe_ota_init"], 0);
}

TEST_F(MainLoop, SearchHoldsPollAndAutomationOffUntilItEnds) {
    mqttSearchBusFlag.store(1);
    // This flag chooses the kind of search: 2 for devices, 3 for groups and 4 for scenes.
    bus_cmd_t.flag.store(2);
    bus_cmd_t.searchFlag.store(1);
    function_infor.enable_automation_time.store(1);
    run(100);
    // The search takes one step every ten passes, so 100 passes give 10 steps.
    EXPECT_EQ(calls["get_all_bus_device"], 10);
    EXPECT_EQ(calls["system_handle"], 0);
    EXPECT_EQ(function_infor.enable_automation_time.load(), 0);
    EXPECT_EQ(calls["led_on"], 10);
    // A result of 1 ends the search at its next step, while 0 kept it going.
    all_bus_result = 1;
    run(10);
    EXPECT_EQ(mqttSearchBusFlag.load(), 0);
    EXPECT_EQ(bus_cmd_t.searchFlag.load(), 0);
    EXPECT_EQ(calls["set_sensor_init"], 1);
    EXPECT_EQ(calls["clear_all_duplicat_device"], 1);
    // The pass that ends the search does not poll yet, which leaves the finishing work
    // undisturbed; polling returns ten passes later.
    EXPECT_EQ(calls["system_handle"], 0);
    run(10);  // first 10th pass after the search
    EXPECT_EQ(function_infor.enable_automation_time.load(), 1);
    EXPECT_EQ(calls["system_handle"], 1);
}

TEST_F(MainLoop, GroupAndSceneReadBacksEndTheirSearch) {
    for (int flag : {3, 4}) {
        // Both kinds run in one case, so the counts of the first must not add to the second.
        calls.clear();
        mqttSearchBusFlag.store(1);
        bus_cmd_t.flag.store(static_cast<uint8_t>(flag));
        run(10);
        EXPECT_EQ(calls[flag == 3 ? "get_bus_group" : "get_bus_scene"], 1);
        EXPECT_EQ(calls["set_sensor_init"], 1);
        EXPECT_EQ(mqttSearchBusFlag.load(), 0);
    }
}

TEST_F(MainLoop, PollRouteNeedsTheSystemTimerSwitch) {
    function_infor.enableSystemTimer.store(0);
    run(100);
    EXPECT_EQ(calls["system_handle"], 0);
    // The switch stops only the poll; automation is still turned on.
    EXPECT_EQ(function_infor.enable_automation_time.load(), 1);
}

TEST_F(MainLoop, DeferredRepliesWaitForThreeQuietSecondsAfterACommand) {
    run(299);
    // 299 passes before and 299 after make 598 without a reply, because the reset starts the 300
    // over again.
    busTimeCount.store(0);  // a command handler restarts the count
    run(299);
    EXPECT_EQ(calls["mqtt_cmd_status_route"], 0);
    run(1);
    EXPECT_EQ(calls["mqtt_cmd_status_route"], 1);
}

TEST_F(MainLoop, ReportRecordsArePublishedOnePerSecondPass) {
    report_records = 3;
    run(10);
    // Ten passes make five reads: three return a record and two find the ring empty. One read
    // never takes more than one record.
    EXPECT_EQ(calls["report_read"], 5);
    EXPECT_EQ(calls["report_device_status_iot"], 3);
}

TEST_F(MainLoop, McuFirmwareMessagesFollowTheProgress) {
    TempRoot root;
    // The firmware image has to exist beforehand, so that its removal after the successful update
    // can be seen.
    root.write("/TASKOVINERA", "image");
    std::snprintf(ota_g.msgid, sizeof ota_g.msgid, "%s", "m-1");
    std::snprintf(ota_g.fileName, sizeof ota_g.fileName, "%s", "mcu.bin");
    std::snprintf(ota_g.version, sizeof ota_g.version, "%s", "1.40");
    gDaliCmdFlagObj.upgradeMcuFlag.store(1);
    struct step {
        int result;
        uint16_t progress;
        const char* ack;  // nullptr: no message
    };
    // No message goes out at 0 or when the progress is unchanged, so the second 37 is silent.
    // Success is reported even though the progress reads 0 in that step.
    const step steps[] = {{0, 0, nullptr}, {0, 37, "UPDATING"}, {0, 37, nullptr}, {0, 52, "UPDATING"},
                          {1, 0, "SUCCESS"}};
    for (const auto& s : steps) {
        ota_result = s.result;
        ota_progress = s.progress;
        size_t before = messages.size();
        // Ten passes are one update step, so each row of the table gets exactly one call.
        run(10);
        // Stops the case on a wrong count, since messages.back() below would otherwise be an older
        // message or not exist.
        ASSERT_EQ(messages.size(), before + (s.ack ? 1 : 0)) << s.progress;
        if (!s.ack) continue;
        cJSON* j = cJSON_Parse(messages.back().c_str());
        ASSERT_NE(j, nullptr);
        EXPECT_STREQ(cJSON_GetObjectItem(j, "ack")->valuestring, s.ack);
        EXPECT_STREQ(cJSON_GetObjectItem(j, "msgId")->valuestring, "m-1");
        EXPECT_STREQ(cJSON_GetObjectItem(j, "gwSn")->valuestring, "0211223344AA");
        cJSON* p = cJSON_GetObjectItem(j, "progress");
        ASSERT_NE(p, nullptr);
        // Success counts as 100 whatever the route reported.
        EXPECT_EQ(p->valueint, s.result > 0 ? 100 : s.progress);
        cJSON_Delete(j);
    }
    EXPECT_EQ(gDaliCmdFlagObj.upgradeMcuFlag.load(), 0);
    EXPECT_FALSE(root.exists("/TASKOVINERA"));
    run(100);
    // The cleared flag ends the updates: 100 more passes add nothing to the five steps.
    EXPECT_EQ(calls["upgrad_mcu_route"], 5);
    EXPECT_EQ(calls["led_off"], 5);
}

TEST_F(MainLoop, McuFirmwareFailureSendsFailedWithoutProgress) {
    gDaliCmdFlagObj.upgradeMcuFlag.store(1);
    ota_result = -1;
    run(10);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].find("\"progress\""), std::string::npos);
    // The tab after the colon comes from cJSON's formatted printing, so this check depends on the
    // exact text and not only on the value.
    EXPECT_NE(messages[0].find("\"ack\":\t\"FAILED\""), std::string::npos) << messages[0];
    EXPECT_EQ(gDaliCmdFlagObj.upgradeMcuFlag.load(), 0);
}

// The frame is compared as a whole, so a change to any of its 15 bytes has to be made here too.
TEST(StartupFrame, GoldenBytes) {
    uint8_t f[15];
    mx_startup_frame(f);
    EXPECT_EQ(std::vector<uint8_t>(f, f + 15),
              (std::vector<uint8_t>{0xA1, 0x1A, 0xC0, 0x01, 0x00, 0x05, 0x00, 0x01, 0xFF, 0xFC, 0x11, 0xAC, 0x2B, 0x0D,
                                    0x13}));
}

TEST(McuProgressMessage, MembersInTheirOrder) {
    std::snprintf(ota_g.msgid, sizeof ota_g.msgid, "%s", "7");
    std::string s = mcu_ota_progress_message("UPDATING", 12);
    std::vector<std::string> keys = {"\"cmd\"", "\"gwSn\"", "\"msgId\"", "\"otaFileName\"", "\"version\"", "\"ack\"",
                                     "\"progress\""};
    size_t at = 0;
    for (const auto& k : keys) {
        // Each search starts at the key found before, so a key that is present but out of order
        // counts as missing.
        size_t p = s.find(k, at);
        ASSERT_NE(p, std::string::npos) << k << " in " << s;
        at = p;
    }
    std::string done = mcu_ota_progress_message("SUCCESS", 100);
    // In the final message the two members change places: the progress comes before the ack.
    EXPECT_LT(done.find("\"progress\""), done.find("\"ack\""));
}

TEST_F(MainLoop, TcpRestartWaitsForTheOldServerAtMostTenSeconds) {
    server.resetFlag.store(1);
    run(1);
    // The restart takes two stages: the old server is told to stop, and the new one starts only
    // once endFlag shows that it has ended.
    EXPECT_EQ(calls["tcp_server_destroy"], 1);
    server.endFlag.store(1);
    run(1);
    EXPECT_EQ(calls["tcp_server_init(1)"], 1);
    EXPECT_EQ(server.resetFlag.load(), 0);
    EXPECT_EQ(server.endFlag.load(), 0);

    server.resetFlag.store(1);
    run(1);
    // Here endFlag stays 0. After 999 further passes nothing has started; the next one completes
    // 1000 passes of 10 ms, the ten seconds.
    run(999);
    EXPECT_EQ(calls["tcp_server_init(1)"], 1);
    run(1);
    EXPECT_EQ(calls["tcp_server_init(1)"], 2);
    EXPECT_EQ(server.resetFlag.load(), 0);
    // One stop per restart: the passes spent waiting do not repeat it.
    EXPECT_EQ(calls["tcp_server_destroy"], 2);
}

// A fake process table under the test root: pid -> (name, socket inodes it holds).
void fake_process(const TempRoot& root, const std::string& pid, const std::string& name,
                  const std::vector<std::string>& inodes) {
    root.write("/proc/" + pid + "/comm", name + "\n");
    // The folder is made even without sockets, so a process that holds none can still be listed.
    root.mkdir("/proc/" + pid + "/fd");
    // Descriptors 0 to 2 are usually taken by the standard streams, so the sockets begin at 3.
    int n = 3;
    for (const auto& ino : inodes)
        std::filesystem::create_symlink("socket:[" + ino + "]", root.path("/proc/" + pid + "/fd/" + std::to_string(n++)));
}

TEST_F(MainLoop, BrokerRetryIsBoundedPacedAndNeverKillsTheGateway) {
    TempRoot root;
    // Ports are in hexadecimal: 075B is 1883 and 1F90 is 8080. State 0A is listening and 01 is an
    // established connection, so only the first row, with inode 4242, names a holder of the
    // broker's port.
    root.write("/proc/net/tcp",
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 00000000:075B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1\n"
               "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5151 1\n"
               "   2: 0100007F:075B 0100007F:9999 01 00000000:00000000 00:00000000 00000000     0        0 6161 1\n");
    std::string self = std::to_string(getpid());
    fake_process(root, "4100", "mosquitto", {"4242"});
    fake_process(root, self, "ORVANTIK-MX", {"4242"});  // our own half-open socket
    fake_process(root, "4200", "httpd", {"5151"});
    fake_process(root, "4300", "sh", {});
    fake_process(root, "4400", "top", {});
    // Holds a socket on the broker's port, but a connected one, so it must be spared.
    fake_process(root, "4500", "bash", {"6161"});
    root.mkdir("/proc/self");  // not a decimal entry: skipped

    networkServicesReady.store(0);
    // More failures than one call may use up: the call has to give up after four attempts and not
    // go on while the broker fails.
    broker_results = {-1, -1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(network_services_init(), -1);
    EXPECT_EQ(calls["mqtt_server_init"], 4);  // bounded per call
    EXPECT_EQ(calls["pause"], 3);             // paced between attempts
    std::vector<std::string> lines;
    for (const auto& c : commands) {
        std::string l;
        // Joins the arguments with spaces, so that a whole command can be compared as one text.
        for (const auto& a : c) l += (l.empty() ? "" : " ") + a;
        lines.push_back(l);
    }
    int sh_kills = 0, holder_kills = 0;
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(self), std::string::npos) << l;
        if (l == "kill 4300" || l == "kill 4400") ++sh_kills;
        if (l == "kill -9 4100") ++holder_kills;
        // This process listens on another port; matching by inode and not just by state keeps it
        // alive.
        EXPECT_NE(l, "kill -9 4200");
        EXPECT_NE(l, "kill -9 4500");
    }
    // Two processes after each of four failures make eight. The holder gets its kill -9 only once,
    // at the fourth.
    EXPECT_EQ(sh_kills, 8);      // "sh" and "top" after every failure
    EXPECT_EQ(holder_kills, 1);  // the port holder at the fourth failure
    EXPECT_EQ(networkServicesReady.load(), 0);

    commands.clear();
    // A later call may try again: one failure, then the empty list gives success within the same
    // call.
    broker_results = {-1};
    EXPECT_EQ(network_services_init(), 0);
    EXPECT_EQ(networkServicesReady.load(), 1);
}

TEST_F(MainLoop, KillsGoThroughTheCommandRunner) {
    TempRoot root;
    root.write("/proc/net/tcp",
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 00000000:075B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 777 1\n");
    fake_process(root, "4100", "mosquitto", {"777"});
    fake_process(root, "4300", "sh", {});
    // A small script stands in for kill and writes down its arguments, so the real command runner
    // is tested without ending any process.
    root.write("/stubs/kill", "#!/bin/sh\necho \"kill $*\" >> \"$ORVANTIK_CMD_LOG\"\n");
    std::filesystem::permissions(root.path("/stubs/kill"), std::filesystem::perms::owner_all);
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    // The folder goes in front of the old value, so this script is found before the system's own
    // kill while other commands still work.
    setenv("PATH", (root.path("/stubs") + ":" + old_path).c_str(), 1);
    setenv("ORVANTIK_CMD_LOG", root.path("/cmd.log").c_str(), 1);
    mx_ops().run = mx_default_ops().run;
    networkServicesReady.store(0);
    // The first call uses four of the seven failures, the second the other three before it
    // succeeds.
    broker_results = {-1, -1, -1, -1, -1, -1, -1};
    network_services_init();
    network_services_init();
    // Restored before the checks, so that later cases do not find the script in the search path.
    setenv("PATH", old_path.c_str(), 1);
    std::string log = root.read("/cmd.log");
    EXPECT_NE(log.find("kill 4300\n"), std::string::npos) << log;
    EXPECT_NE(log.find("kill -9 4100\n"), std::string::npos) << log;
}

TEST_F(MainLoop, BrokerRetryStopsWhenThePortListingIsMissing) {
    TempRoot root;  // no /proc/net/tcp under the root
    networkServicesReady.store(0);
    broker_results = {-1, -1, -1, -1};
    EXPECT_EQ(network_services_init(), -1);
    EXPECT_LE(calls["mqtt_server_init"], 4);
    // Three parts mean "kill", "-9" and a process id; the milder kill has only two.
    for (const auto& c : commands) EXPECT_NE(c.size(), 3u) << "no kill -9 without a listing";
}

}  // namespace
