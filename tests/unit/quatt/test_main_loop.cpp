// The main loop: cadences counted over many passes with recording fakes, the 3-second network
// step, the report step, the bus-search step, and the bus-count file.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/app.h"
#include "board/board.h"
#include "common/common.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "device/device_search.h"
#include "mqttServer/mqtt_server.h"
#include "testutil/mqtt_topics.h"
#include "testutil/temp_root.h"
#include "platform/text.h"

namespace {

// Calls of each fake, and the pass of its first call.
std::map<std::string, long> calls;
std::map<std::string, long> first_pass;
std::vector<std::pair<long, std::string>> events;  // every call with its pass
// Set by the run helpers before each full pass, so that hit() can stamp a call with the pass it
// came from.
long current_pass = 0;
// The count goes up after the comparison, so first_pass is written only on the call that finds the
// count at 0; clearing calls alone is enough to have it written anew.
void hit(const char* name) {
    if (calls[name]++ == 0) first_pass[name] = current_pass;
    events.emplace_back(current_pass, name);
}

// The fakes capture nothing, so the results they return live here, where a case can change them
// between two runs. For the network calls 0 is success and -1 is failure.
int local_network_result = -1;
int network_refresh_result = 0;
int ota_active = 0;
// A bus job's step returns 0 while it has more to do and 1 when it is finished; the device search
// can also return -1 for a failure.
int search_result = 0;
int group_result = 0;
int scene_result = 0;
int gear_grew = 0;
std::vector<uint16_t> broadcast_channels;
std::vector<std::string> published;
int search_flag_at_publish = -1;  // the bus job flag when the last reply went out
std::vector<long> report_passes;
std::vector<uint8_t> led_values;

main_loop_ops recording_ops() {
    main_loop_ops o{};
    o.mqtt_cmd_status_route = [] { hit("mqtt_cmd_status_route"); };
    o.gateway_network_refresh = [] {
        hit("gateway_network_refresh");
        return network_refresh_result;
    };
    o.get_local_network = [] {
        hit("get_local_network");
        return local_network_result;
    };
    o.clear_gateway_ip_retry_count = [] {
        hit("clear_gateway_ip_retry_count");
        return 0;
    };
    // Raises the started flag itself, in place of a real start of the services; SetUp lowers it
    // again for the next case.
    o.network_services_init_once = [] {
        hit("network_services_init_once");
        network_services_started = 1;
    };
    o.uart_mcu_ota_is_active = [] {
        hit("uart_mcu_ota_is_active");
        return ota_active;
    };
    o.system_handle = [] { hit("system_handle"); };
    o.get_device_data_from_bus = [] { hit("get_device_data_from_bus"); };
    o.mcu_update_process = [] { hit("mcu_update_process"); };
    // The only fake that hands on to the real function: reports travel through the real frame
    // ring, and the count covers looks at an empty ring too.
    o.mqttTxFrameRead = [](uint8_t* f, uint16_t* n, uint8_t* flag) -> uint8_t {
        hit("mqttTxFrameRead");
        return mqttTxFrameRead(f, n, flag);
    };
    o.report_device_status_iot = [](uint8_t*, uint8_t) {
        hit("report_device_status_iot");
        report_passes.push_back(current_pass);
        return 1;
    };
    o.clc_objcet_route = [] { hit("clc_objcet_route"); };
    o.bilogical_rhythm_route = [] { hit("bilogical_rhythm_route"); };
    o.quickRunRoute = [] { hit("quickRunRoute"); };
    o.check_invalid_username_pwd_route = [] { hit("check_invalid_username_pwd_route"); };
    o.send_gateway_infor_timer = [] { hit("send_gateway_infor_timer"); };
    o.clear_client_nopwd = [] { hit("clear_client_nopwd"); };
    o.frame_udp_rf_handle = [] { hit("frame_udp_rf_handle"); };
    o.get_all_bus_device = [] {
        hit("get_all_bus_device");
        return search_result;
    };
    o.get_bus_group = [] {
        hit("get_bus_group");
        return group_result;
    };
    o.get_bus_scene = [] {
        hit("get_bus_scene");
        return scene_result;
    };
    o.set_sensor_init = [] {
        hit("set_sensor_init");
        return 1;
    };
    o.contrl_led_status = [](uint8_t v) {
        hit("contrl_led_status");
        led_values.push_back(v);
    };
    o.bacnetRequestRefresh = [] { hit("bacnetRequestRefresh"); };
    o.device_channel_gear_grew = [](uint16_t) {
        hit("device_channel_gear_grew");
        return gear_grew;
    };
    o.broadcast2Group = [](uint16_t ch) {
        hit("broadcast2Group");
        broadcast_channels.push_back(ch);
        return 0;
    };
    // Takes a copy of the bus job flag at the moment of publishing, because the order of ending
    // the job and replying cannot be seen afterwards. Topic and message are kept as one text
    // joined by a bar, the message cut to the given length.
    o.mqtt_publish_with_qos = [](int, const char* topic, const char* msg, int len) {
        hit("mqtt_publish_with_qos");
        search_flag_at_publish = mqttSearchBusFlag.load();
        published.push_back(std::string(topic) + "|" + std::string(msg, static_cast<size_t>(len)));
        return len;
    };
    return o;
}

class MainLoop : public ::testing::Test {
protected:
    // Puts back the state the cases share through globals. Two cases also call it in mid-run to
    // start over; the counters member is not touched here, so they have to set it themselves.
    void SetUp() override {
        calls.clear();
        first_pass.clear();
        events.clear();
        broadcast_channels.clear();
        published.clear();
        report_passes.clear();
        led_values.clear();
        current_pass = 0;
        local_network_result = -1;
        network_refresh_result = 0;
        ota_active = search_result = group_result = scene_result = gear_grew = 0;
        // The count towards the 300-pass step is a global outside main_loop_counters, so it would
        // carry over from case to case.
        busTimeCount = 0;
        network_services_started = 0;
        mqttSearchBusFlag = 0;
        bus_cmd_t = mqtt_search_bus_cmd_t{};
        automation_search_hold = 0;
        function_infor.enableSystemTimer = 1;
        function_infor.enable_automation_time = 1;
        gDaliCmdFlagObj.onlineSearchDevice = 0;
        gDaliCmdFlagObj.deleteGearFlag = 0;
        board_common_infor = board_common_t{};
        // Empties the report ring; records left unread by an earlier case would otherwise shorten
        // the quiet stretches and show up as reports.
        mqtt_frame_init();
        ops = recording_ops();
    }
    // Pass numbers and counters go on from one call to the next within a case, so run(900)
    // followed by run(300) ends at pass 1200.
    void run(long passes) {
        for (long i = 0; i < passes; ++i) {
            ++current_pass;
            main_loop_pass(counters, ops);
        }
    }
    // As the board's loop runs: the passes with nothing to do are only counted, and a record
    // written to the report ring (before the pass named in writes) ends the quiet passes early.
    void run_sleeping(long passes, const std::map<long, int>& writes) {
        long p = 0;
        while (p < passes) {
            current_pass = ++p;
            write_reports(writes, p);
            main_loop_pass(counters, ops);
            // Capped at the passes still to go, so that both ways of running stop at the same
            // pass.
            long quiet = std::min(main_loop_quiet_passes(counters), passes - p);
            auto next = writes.upper_bound(p);
            // The pass that brings the next record has to be a full one, so the quiet stretch
            // stops just before it. After pass 1 eight quiet passes are possible, up to 9; with a
            // record due at pass 5 the stretch shrinks to 5 - 1 - 1 = 3, passes 2 to 4.
            if (next != writes.end() && next->first <= p + quiet) quiet = next->first - p - 1;
            // A quiet pass gets the counters but not the ops, so no fake can be called and
            // current_pass need not follow.
            for (long i = 0; i < quiet; ++i) main_loop_quiet_pass(counters);
            p += quiet;
        }
    }
    // The yardstick for run_sleeping: the same writes at the same passes, with each pass run in
    // full. Numbering starts at 1 on every call, unlike run().
    void run_every_pass(long passes, const std::map<long, int>& writes) {
        for (long p = 1; p <= passes; ++p) {
            current_pass = p;
            write_reports(writes, p);
            main_loop_pass(counters, ops);
        }
    }
    static void write_reports(const std::map<long, int>& writes, long pass) {
        auto it = writes.find(pass);
        if (it == writes.end()) return;
        const uint8_t rec[7] = {0x01, 0x02, 0, 0, 0, 5, 20};
        // A failed ASSERT leaves only this helper, not the case that called it; the failure is
        // still recorded.
        for (int i = 0; i < it->second; ++i) ASSERT_EQ(mqttTxFrameWrite(rec, 7, 0), FRAME_RING_OK);
    }
    // The calls that do work, with their passes (the per-pass looks at empty rings left out).
    static std::vector<std::pair<long, std::string>> work() {
        // How often these two are called depends on how many passes run in full, so they differ
        // between sleeping and not sleeping. A report that was read still appears, through
        // report_device_status_iot.
        std::vector<std::pair<long, std::string>> w;
        for (const auto& e : events)
            if (e.second != "frame_udp_rf_handle" && e.second != "mqttTxFrameRead") w.push_back(e);
        return w;
    }
    main_loop_ops ops{};
    main_loop_counters counters;
};

TEST_F(MainLoop, CadencesOverManyPasses) {
    // 36000 is a multiple of every cadence in the table, so the counts come out exact: 36000 / 300
    // = 120, and 36000 / 18000 = 2 for the slowest one.
    run(36000);
    struct cadence {
        const char* name;
        long count;
        long first;
    };
    const std::vector<cadence> table = {
        {"frame_udp_rf_handle", 36000, 1},
        {"mqttTxFrameRead", 12000, 3},  // every 3rd pass
        {"uart_mcu_ota_is_active", 3600, 10},  // every 10th
        {"system_handle", 3600, 10},
        {"get_device_data_from_bus", 3600, 10},
        {"mcu_update_process", 3600, 10},
        {"clc_objcet_route", 360, 100},  // every 100th
        {"bilogical_rhythm_route", 360, 100},
        {"quickRunRoute", 360, 100},
        {"mqtt_cmd_status_route", 120, 300},  // every 300th
        {"get_local_network", 120, 300},
        {"send_gateway_infor_timer", 36, 1000},  // every 10th block of 100
        {"clear_client_nopwd", 36, 1000},
        {"check_invalid_username_pwd_route", 2, 18000},  // every 180th block
    };
    for (const auto& c : table) {
        // Indexing the map yields 0 for a fake that was not called, so a missing call shows up as
        // a wrong count under its name.
        EXPECT_EQ(calls[c.name], c.count) << c.name;
        EXPECT_EQ(first_pass[c.name], c.first) << c.name;
    }
    // The address fetch kept returning -1, and without an address the services must not start.
    EXPECT_EQ(calls["network_services_init_once"], 0);
    EXPECT_EQ(calls["get_all_bus_device"], 0);
    EXPECT_EQ(calls["report_device_status_iot"], 0);  // the ring was empty
}

TEST_F(MainLoop, SleepingThroughQuietPassesKeepsEveryCadenceAndReport) {
    // Reports arrive now and then, a few at a time; one arrives while the others still wait.
    const std::map<long, int> writes = {{5, 1}, {17, 3}, {18, 1}, {250, 2}, {301, 1}, {9999, 4}, {18005, 1}};
    run_every_pass(20000, writes);
    const auto expected = work();
    const std::vector<long> expected_reports = report_passes;
    // The writes add up to 1 + 3 + 1 + 2 + 1 + 4 + 1 = 13; fewer would mean the reference run
    // itself lost a report. Both expected lists are copies, since SetUp clears the recordings.
    ASSERT_EQ(expected_reports.size(), 13u);
    SetUp();
    // SetUp leaves the counters as the first run ended them; the second has to start from zero for
    // its pass numbers to match.
    counters = main_loop_counters{};
    run_sleeping(20000, writes);
    EXPECT_EQ(work(), expected);
    EXPECT_EQ(report_passes, expected_reports);
    // What is left for the board: one look at each tenth pass and at each pass a record waits.
    EXPECT_LT(calls["frame_udp_rf_handle"], 2100);
}

TEST_F(MainLoop, QuietPassesEndBeforeAnyStep) {
    // No route, report or 3-second step falls in the passes the loop may sleep through.
    struct state_case {
        uint16_t ten, hundred, report, bus;
        bool record;
        long quiet;
    };
    // The expected value is the smallest distance to a next step, less one. With 3 of 10 counted
    // that is 10 - 3 - 1 = 6; a waiting record with 1 of 3 counted cuts it to 3 - 1 - 1 = 1; 295
    // of 300 leaves 4, and so does 95 of 100.
    const std::vector<state_case> table = {
        {0, 0, 0, 0, false, 9},     {9, 9, 0, 9, false, 0},   {3, 53, 1, 20, false, 6},
        {3, 53, 1, 20, true, 1},    {3, 53, 2, 20, true, 0},  {0, 0, 0, 295, false, 4},
        {0, 95, 0, 0, false, 4},
    };
    for (const auto& c : table) {
        SetUp();
        counters.tenCount = c.ten;
        counters.hundredCount = c.hundred;
        counters.reportCount = c.report;
        busTimeCount = c.bus;
        // Puts one record into the ring without running a pass, so the counters set above stay as
        // they are.
        if (c.record) write_reports({{1, 1}}, 1);
        EXPECT_EQ(main_loop_quiet_passes(counters), c.quiet) << c.ten << "/" << c.hundred << "/" << c.report;
    }
}

TEST_F(MainLoop, PollRouteNeedsTheSwitchAndAFreeLink) {
    function_infor.enableSystemTimer = 0;
    run(100);
    EXPECT_EQ(calls["system_handle"], 0);
    // The tenth-pass step itself still ran: only the poll depends on the switch, not the reading
    // of data from the bus.
    EXPECT_EQ(calls["get_device_data_from_bus"], 10);
    function_infor.enableSystemTimer = 1;
    ota_active = 1;
    run(100);
    EXPECT_EQ(calls["system_handle"], 0);
    ota_active = 0;
    run(100);
    // Calls are not cleared between the runs, so these 10 all come from the last one, with the
    // switch on and no transfer active.
    EXPECT_EQ(calls["system_handle"], 10);
}

TEST_F(MainLoop, OneReportEveryThirdPass) {
    uint8_t rec[8] = {1, 0, 0, 0, 1, 22, 50, 0};
    // The ring has to take all 100 records before the first pass, so that the pace measured is
    // that of the loop and not of the writer.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(mqttTxFrameWrite(rec, 7, 0), FRAME_RING_OK);
    // 100 more passes than the 300 needed, so a report sent twice would push the count above 100.
    run(400);
    ASSERT_EQ(report_passes.size(), 100u);
    EXPECT_EQ(report_passes.front(), 3);
    EXPECT_EQ(report_passes.back(), 300);  // about 3 s later
}

TEST_F(MainLoop, NetworkServicesStartOnceWhenTheAddressComes) {
    run(900);
    // Tried at passes 300, 600 and 900 without success; the fetch at 1200 below brings the address
    // and makes the fourth.
    EXPECT_EQ(calls["get_local_network"], 3);
    EXPECT_EQ(calls["network_services_init_once"], 0);
    EXPECT_EQ(board_common_infor.gwGetIpFlag, 0);
    local_network_result = 0;
    run(300);
    EXPECT_EQ(calls["network_services_init_once"], 1);
    EXPECT_EQ(calls["clear_gateway_ip_retry_count"], 1);
    EXPECT_EQ(board_common_infor.gwGetIpFlag, 1);
    // From now on the address is refreshed, never fetched again, and nothing starts twice.
    network_refresh_result = -1;
    run(300);
    // A failed refresh takes the address flag down but does not stop or restart the services; the
    // next good refresh raises it again.
    EXPECT_EQ(board_common_infor.gwGetIpFlag, 0);
    network_refresh_result = 0;
    run(3000);
    EXPECT_EQ(board_common_infor.gwGetIpFlag, 1);
    EXPECT_EQ(calls["network_services_init_once"], 1);
    EXPECT_EQ(calls["get_local_network"], 4);
    // One failed refresh at pass 1500 and ten good ones in the 3000 passes after it.
    EXPECT_EQ(calls["gateway_network_refresh"], 11);
}

TEST_F(MainLoop, SearchHoldsAutomationOffWithoutTouchingTheSwitch) {
    mqttSearchBusFlag = 1;
    bus_cmd_t.busFlag = DEVICE_BUS;
    // Ten passes contain one bus step. The search reports that it is not finished, so the job
    // stays and the hold stays with it.
    run(10);
    EXPECT_EQ(calls["get_all_bus_device"], 1);
    EXPECT_EQ(automation_time_enabled(), 0);
    // The hold is kept apart from the user's switch. If the search wrote to the switch, its end
    // would have to guess the old setting, which the second half of this case checks.
    EXPECT_EQ(function_infor.enable_automation_time.load(), 1);
    search_result = 1;
    run(10);
    EXPECT_EQ(mqttSearchBusFlag.load(), 0);
    EXPECT_EQ(automation_time_enabled(), 1);
    // A user who switched automation off keeps it off across a search.
    function_infor.enable_automation_time = 0;
    mqttSearchBusFlag = 1;
    search_result = 0;
    run(20);
    search_result = 1;
    run(20);
    EXPECT_EQ(function_infor.enable_automation_time.load(), 0);
    EXPECT_EQ(automation_time_enabled(), 0);
}

TEST_F(MainLoop, FailedSearchEndsWithoutAReply) {
    mqttSearchBusFlag = 1;
    // The value 5 also leads to get_all_bus_device, as the count at the end of the case shows.
    bus_cmd_t.busFlag = 5;
    bus_cmd_t.ClientFd = 7;
    gDaliCmdFlagObj.onlineSearchDevice = 1;
    search_result = -1;
    run(10);
    // A failure still cleans up: job flag, online-search flag and automation hold are released,
    // the LED is set once and the BACnet data refreshed. Only the reply and the sensor set-up are
    // left out.
    EXPECT_EQ(mqttSearchBusFlag.load(), 0);
    EXPECT_EQ(gDaliCmdFlagObj.onlineSearchDevice.load(), 0);
    EXPECT_EQ(led_values, std::vector<uint8_t>{1});
    EXPECT_EQ(calls["bacnetRequestRefresh"], 1);
    EXPECT_EQ(calls["mqtt_publish_with_qos"], 0);
    EXPECT_EQ(calls["set_sensor_init"], 0);
    EXPECT_EQ(automation_time_enabled(), 1);
    // Ten more bus steps, to show that a failed search is not tried again.
    run(100);
    EXPECT_EQ(calls["get_all_bus_device"], 1);
}

TEST_F(MainLoop, FinishedSearchRepliesAndRegroupsAGrownChannel) {
    // Both rounds share one fixture, so the recordings that are compared have to be cleared and
    // the job filled in again each time.
    for (int grew : {1, 0}) {
        SCOPED_TRACE(grew);
        calls.clear();
        published.clear();
        broadcast_channels.clear();
        mqttSearchBusFlag = 1;
        bus_cmd_t.busFlag = DEVICE_BUS;
        bus_cmd_t.ClientFd = 9;
        bus_cmd_t.channel = 2;
        // Serial number, topic and message id are set to known values because the reply has to
        // carry them back to the client that asked.
        safe_str_copy(bus_cmd_t.msgid, sizeof bus_cmd_t.msgid, "m-42");
        safe_str_copy(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "SN123");
        safe_str_copy(mqtt_server_public.clientSubTopic, sizeof mqtt_server_public.clientSubTopic,
                      reply_topic("SN123").c_str());
        gDaliCmdFlagObj.onlineSearchDevice = 1;
        gDaliCmdFlagObj.deleteGearFlag = 1;
        gear_grew = grew;
        search_result = 1;
        run(10);
        EXPECT_EQ(mqttSearchBusFlag.load(), 0);
        EXPECT_EQ(gDaliCmdFlagObj.onlineSearchDevice.load(), 0);
        EXPECT_EQ(gDaliCmdFlagObj.deleteGearFlag.load(), 0);
        EXPECT_EQ(calls["set_sensor_init"], 1);
        EXPECT_EQ(calls["bacnetRequestRefresh"], 1);
        // Only a channel whose gear count grew is regrouped, and with the channel number of the
        // job; either way deleteGearFlag ends at 0.
        EXPECT_EQ(broadcast_channels, grew ? std::vector<uint16_t>{2} : std::vector<uint16_t>{});
        // An ASSERT, since published[0] is read below and must exist.
        ASSERT_EQ(published.size(), 1u);
        // The job has ended when its reply goes out, so a request sent on the reply is served.
        EXPECT_EQ(search_flag_at_publish, 0);
        const std::string& p = published[0];
        // rfind from position 0 tests for a prefix: the text must begin with the reply topic, the
        // bar and the opening brace of the message.
        EXPECT_EQ(p.rfind(reply_topic("SN123") + "|{", 0), 0u) << p;
        // The parts include the tab after each colon, so they match the formatted JSON layout and
        // not a compact one.
        for (const char* part : {"\"cmd\":\t\"searchDevRes\"", "\"msgId\":\t\"m-42\"", "\"searchFlag\":\t\"busDevice\"",
                                 "\"gwSn\":\t\"SN123\"", "\"searchStatus\":\t1"})
            EXPECT_NE(p.find(part), std::string::npos) << part << " in " << p;
    }
}

TEST_F(MainLoop, ReadBacksAndUnknownRequests) {
    struct row {
        uint8_t busFlag;
        int result;
        bool cleared;
        const char* step;
    };
    // A read-back that returns 0 keeps the job for the next bus step, and 1 ends it. Values with
    // no step of their own end at the first bus step, so an unknown request cannot hold automation
    // off for good.
    const std::vector<row> rows = {
        {GROUP_BUS, 0, false, "get_bus_group"}, {GROUP_BUS, 1, true, "get_bus_group"},
        {SCENE_BUS, 0, false, "get_bus_scene"}, {SCENE_BUS, 1, true, "get_bus_scene"},
        {EXITED, 0, true, nullptr},             {ABORT_BUS, 0, true, nullptr},
        {0, 0, true, nullptr},                  {200, 0, true, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.busFlag) + "/" + std::to_string(r.result));
        calls.clear();
        mqttSearchBusFlag = 1;
        bus_cmd_t.busFlag = r.busFlag;
        group_result = scene_result = r.result;
        // Each row runs twice ten passes, so every run starts on a multiple of ten and contains
        // exactly one bus step.
        run(10);
        EXPECT_EQ(mqttSearchBusFlag.load(), r.cleared ? 0 : 1);
        EXPECT_EQ(automation_time_enabled(), r.cleared ? 1 : 0);
        if (r.step) {
            EXPECT_EQ(calls[r.step], 1);
        }
        // Sensors are set up again only after a read-back that finished, not for a request that
        // was merely dropped.
        EXPECT_EQ(calls["set_sensor_init"], r.step && r.result ? 1 : 0);
        EXPECT_EQ(calls["get_all_bus_device"], 0);
        // Ends a job the row left open and lets one bus step pass without it, so the next row does
        // not start in the middle of a job.
        mqttSearchBusFlag = 0;
        run(10);
    }
}

TEST(BusCountFile, Table) {
    struct row {
        const char* name;
        const char* text;  // null: no file
        uint8_t busType;
        uint16_t gwType;
    };
    // Only the numbers 1 and 4 are accepted, and gwType is then 0xF0 plus the count: 4 gives 0xF4.
    // Anything else gives 0 for both, including the text "4" and 4.5, which must not be rounded
    // down to 4.
    const std::vector<row> rows = {
        {"missing", nullptr, 0, 0},
        {"empty", "", 0, 0},
        {"malformed", "{\"busNumber\":", 0, 0},
        {"not an object", "[4]", 0, 0},
        {"text value", "{\"busNumber\":\"4\"}", 0, 0},
        {"no key", "{\"buses\":4}", 0, 0},
        {"one", "{\"busNumber\":1}", 1, 0xF1},
        {"two", "{\"busNumber\":2}", 0, 0},
        {"four", "{\"busNumber\":4}", 4, 0xF4},
        {"four and a half", "{\"busNumber\":4.5}", 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new root for each row, so the file of the row before cannot be read by the one that
        // has none.
        TempRoot root;
        root.mkdir("/DALI");
        if (r.text) root.write("/DALI/gwBus.json", r.text);
        // Start from 9, a value no row expects, so that a 0 afterwards shows it was written and
        // not just left over.
        board_common_infor.boardBusType = 9;
        board_common_infor.gwType = 9;
        gatewayExeNameInit();
        EXPECT_EQ(board_common_infor.boardBusType, r.busType);
        EXPECT_EQ(board_common_infor.gwType, r.gwType);
    }
}

}  // namespace
