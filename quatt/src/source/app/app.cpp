// Start-up order, network services and the main loop of the four-channel program.
#include "app/app.h"

#include <cjson/cJSON.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "app/login.h"
#include "app/mqtt_handle.h"
#include "automation/automation_quatt.h"
#include "bacnet/bacnet.h"
#include "biorhythm/biorhythm.h"
#include "board/board.h"
#include "board/channel.h"
#include "board/network.h"
#include "board/can.h"
#include "board/lorawan.h"
#include "board/nfc.h"
#include "board/rs485.h"
#include "common/common.h"
#include "common/log.h"
#include "common/timer.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/uart2.h"
#include "device/device.h"
#include "device/device_poll.h"
#include "device/device_report.h"
#include "device/device_search.h"
#include "emergency/emergency.h"
#include "energy/energy.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "key_oled/key_led.h"
#include "key_oled/key_oled.h"
#include "mqttServer/mqtt_server.h"
#include "mqttServer/mqtts_server.h"
#include "ota/ota.h"
#include "panel/panel.h"
#include "platform/db.h"
#include "platform/paths.h"
#include "platform/test_knobs.h"
#include "quickRun/quickRun_quatt.h"
#include "scene/scene.h"
#include "sensor/sensor.h"
#include "tcp/httpServer.h"
#include "tcp/tcp_server.h"
#include "udp/udp.h"
#include "platform/text.h"
#include "platform/owners.h"
#include "ota/ota_core.h"

// Brings the gateway up in a fixed order, then runs the main loop, whose work is spread over pass
// counters. gateway_main calls gateway_startup and then alternates full passes with sleeps in
// which idle passes are only counted. The loop reaches the other modules through the main_loop_ops
// table. Requests reach the loop through shared state: mqttSearchBusFlag and bus_cmd_t start a bus
// search, and resetting busTimeCount restarts the 3-second count. The network services start at
// the end of start-up or, without an address by then, from the 3-second step.
std::atomic<uint8_t> entrySystemFlag{0};
std::atomic<uint8_t> network_services_started{0};
std::atomic<uint16_t> busTimeCount{0};

namespace {

// More control gear on the channel than before its last clear-out.
int channel_gear_grew(uint16_t channel) {
    // Held across the look-up and both reads through ch, so that the two sums are compared as one
    // consistent pair.
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    const bus_channel_t* ch = find_bus_channel(channel);
    // An unknown channel answers 0, as does an equal or smaller sum; 12 gears after 10 give 1.
    return ch && ch->gearSum > ch->gearSumOld ? 1 : 0;
}

void network_services_once_entry() {
    if (!network_services_started.load()) network_services_init_once();
}

// The 3-second step: deferred replies, then the address.
void three_second_step(const main_loop_ops& ops) {
    // Runs before the network part because that part has early returns, which must not hold the
    // replies back.
    ops.mqtt_cmd_status_route();
    if (network_services_started.load()) {
        // Once the services run, this step only refreshes the address state. A failed refresh
        // clears gwGetIpFlag but does not stop the services.
        board_common_infor.gwGetIpFlag = ops.gateway_network_refresh() == 0 ? 1 : 0;
        return;
    }
    printf_log(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "gwGetIpFlag:%d, retry get ip",
               board_common_infor.gwGetIpFlag);
    // A failure leaves everything as it is, so the next attempt comes with the next 3-second step.
    if (ops.get_local_network() < 0) {
        printf_log(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "retry get ip failed");
        return;
    }
    board_common_infor.gwGetIpFlag = 1;
    ops.clear_gateway_ip_retry_count();
    if (!network_services_started.load()) ops.network_services_init_once();
}

void report_step(main_loop_counters& c, const main_loop_ops& ops) {
    // Two calls out of three end here and the third reads at most one record, so a backlog of 4
    // records needs 12 passes.
    if (++c.reportCount < 3) return;
    c.reportCount = 0;
    uint8_t record[FRAME_MQTT_PAYLOAD];
    uint16_t size = 0;
    uint8_t flag = 0;
    // The size is checked against the buffer before the record is handed on; a read that is not
    // FRAME_RING_OK sends nothing.
    if (ops.mqttTxFrameRead(record, &size, &flag) == FRAME_RING_OK && size <= sizeof record)
        ops.report_device_status_iot(record, static_cast<uint8_t>(size));
}

void search_finished_reply(const main_loop_ops& ops) {
    cjson_ptr msg(cJSON_CreateObject());
    cJSON_AddStringToObject(msg.get(), "cmd", "searchDevRes");
    // One byte larger than the source field and zeroed, which leaves room for a terminator after
    // an id that fills msgid.
    char msgid[sizeof bus_cmd_t.msgid + 1] = {};
    safe_str_copy(msgid, sizeof msgid, bus_cmd_t.msgid);
    cJSON_AddStringToObject(msg.get(), "msgId", msgid);
    cJSON_AddStringToObject(msg.get(), "searchFlag", "busDevice");
    cJSON_AddStringToObject(msg.get(), "gwSn", board_common_infor.boardSn);
    cJSON_AddNumberToObject(msg.get(), "searchStatus", 1);
    // cJSON_Print hands over a heap string, and the unique_ptr frees it on every way out of the
    // function.
    std::unique_ptr<char, decltype(&free)> text(cJSON_Print(msg.get()), &free);
    if (!text) return;
    std::string body(text.get());
    // A descriptor of 0 or less means there is no client to answer; the reply is still printed
    // below.
    if (bus_cmd_t.ClientFd > 0)
        ops.mqtt_publish_with_qos(bus_cmd_t.ClientFd, mqtt_server_public.clientSubTopic, body.c_str(),
                                  static_cast<int>(body.size()));
    printf("%s\n", body.c_str());
}

// The two flags are cleared together: the first stops main_loop_bus_search_step from polling the
// search again, the second lets automation go on.
void search_ended() {
    mqttSearchBusFlag.store(0);
    automation_search_hold.store(0);
}

}  // namespace

main_loop_ops main_loop_board_ops() {
    // Value-initialised, so an entry without a line below stays null, and a pass would call
    // through it. A new member of main_loop_ops therefore needs its line here.
    main_loop_ops o{};
    o.mqtt_cmd_status_route = mqtt_cmd_status_route;
    o.gateway_network_refresh = gateway_network_refresh;
    o.get_local_network = get_local_network;
    o.clear_gateway_ip_retry_count = clear_gateway_ip_retry_count;
    o.network_services_init_once = network_services_once_entry;
    o.uart_mcu_ota_is_active = uart_mcu_ota_is_active;
    o.system_handle = system_handle;
    o.get_device_data_from_bus = get_device_data_from_bus;
    o.mcu_update_process = mcu_update_process;
    o.mqttTxFrameRead = mqttTxFrameRead;
    o.report_device_status_iot = report_device_status_iot;
    o.clc_objcet_route = clc_objcet_route;
    o.bilogical_rhythm_route = bilogical_rhythm_route;
    o.quickRunRoute = quickRunRoute;
    o.check_invalid_username_pwd_route = check_invalid_username_pwd_route;
    o.send_gateway_infor_timer = send_gateway_infor_timer;
    o.clear_client_nopwd = clear_client_nopwd;
    o.frame_udp_rf_handle = frame_udp_rf_handle;
    o.get_all_bus_device = get_all_bus_device;
    o.get_bus_group = get_bus_group;
    o.get_bus_scene = get_bus_scene;
    o.set_sensor_init = set_sensor_init;
    o.contrl_led_status = contrl_led_status;
    o.bacnetRequestRefresh = bacnetRequestRefresh;
    o.device_channel_gear_grew = channel_gear_grew;
    o.broadcast2Group = broadcast2Group;
    o.mqtt_publish_with_qos = mqtt_publish_with_qos;
    return o;
}

// Polls a search instead of waiting for it: each call asks the search function for its state once
// and returns, so the main loop keeps running while the bus is searched. The request stands until
// mqttSearchBusFlag is cleared.
void main_loop_bus_search_step(const main_loop_ops& ops) {
    if (!mqttSearchBusFlag.load()) {
        // Automation follows the user's switch again.
        automation_search_hold.store(0);
        return;
    }
    automation_search_hold.store(1);
    switch (bus_cmd_t.busFlag) {
        case DEVICE_BUS:
        case 5: {
            // Negative means the search failed and positive that it finished. With 0 nothing is
            // touched, so the next tenth pass asks again.
            int r = ops.get_all_bus_device();
            if (r < 0) {
                // A failure has to end the request too, otherwise the hold set above would keep
                // automation stopped.
                search_ended();
                gDaliCmdFlagObj.onlineSearchDevice.store(0);
                ops.contrl_led_status(1);
                ops.bacnetRequestRefresh();
            } else if (r > 0) {
                ops.set_sensor_init();
                ops.contrl_led_status(1);
                gDaliCmdFlagObj.deleteGearFlag.store(0);
                LOG_DEBUG("finished search bus device");
                if (ops.device_channel_gear_grew(bus_cmd_t.channel)) ops.broadcast2Group(bus_cmd_t.channel);
                gDaliCmdFlagObj.onlineSearchDevice.store(0);
                // Ended before the reply goes out: a client that sends its next request on the
                // reply must not be told the search still runs.
                search_ended();
                search_finished_reply(ops);
                ops.bacnetRequestRefresh();
            }
            break;
        }
        case GROUP_BUS:
            if (ops.get_bus_group() > 0) {
                ops.set_sensor_init();
                search_ended();
                LOG_DEBUG("finished search bus group");
            }
            break;
        case SCENE_BUS:
            if (ops.get_bus_scene() > 0) {
                ops.set_sensor_init();
                LOG_DEBUG("finished search bus scene");
                search_ended();
            }
            break;
        default:
            // No step serves this request: drop it so automation and polling resume.
            LOG_DEBUG("unknown busFlag:%d, search request cleared", bus_cmd_t.busFlag);
            search_ended();
            break;
    }
}

void main_loop_pass(main_loop_counters& c, const main_loop_ops& ops) {
    // The count runs from 0 to 299. From 299, t becomes 300, the count restarts and the step runs;
    // at 10 ms a pass that is every 3 seconds.
    uint16_t t = static_cast<uint16_t>(busTimeCount.load() + 1);
    if (t >= 300) {
        busTimeCount.store(0);
        three_second_step(ops);
    } else {
        busTimeCount.store(t);
    }

    // Kept in a variable because the work of a tenth pass is split: report_step runs between the
    // device polling and mcu_update_process.
    bool tenth = ++c.tenCount >= 10;
    if (tenth) {
        c.tenCount = 0;
        main_loop_bus_search_step(ops);
        // Both conditions gate only system_handle; the polling below is called on every tenth
        // pass.
        if (function_infor.enableSystemTimer.load() && !ops.uart_mcu_ota_is_active()) ops.system_handle();
        ops.get_device_data_from_bus();
    }
    report_step(c, ops);
    if (tenth) ops.mcu_update_process();

    // The counts below are nested in blocks of 100 passes. At 10 ms a pass a block is 1 second, so
    // 180 blocks put the login check at 3 minutes and 10 blocks put the announcement at 10
    // seconds.
    if (++c.hundredCount >= 100) {
        c.hundredCount = 0;
        ops.clc_objcet_route();
        ops.bilogical_rhythm_route();
        ops.quickRunRoute();
        if (++c.loginBlocks >= 180) {
            c.loginBlocks = 0;
            ops.check_invalid_username_pwd_route();
        }
        if (++c.announceBlocks >= 10) {
            c.announceBlocks = 0;
            ops.send_gateway_infor_timer();
            ops.clear_client_nopwd();
        }
    }
    ops.frame_udp_rf_handle();
}

long main_loop_quiet_passes(const main_loop_counters& c) {
    // Only a full pass calls frame_udp_rf_handle, so a waiting record allows no quiet pass at all.
    if (frame_ring_pending(FRAME_RING_RFUDP)) return 0;
    // Each limit is one below the count at which a pass does its work. With tenCount 4,
    // hundredCount 97 and busTimeCount 120 the limits are 5, 2 and 179: two quiet passes bring
    // hundredCount to 99, and the full pass after them reaches 100.
    long quiet = std::min<long>(9 - c.tenCount, 99 - c.hundredCount);
    quiet = std::min<long>(quiet, 299 - static_cast<long>(busTimeCount.load()));
    // The report count matters only while a record waits. From reportCount 1 one quiet pass is
    // left, and the full pass after it reaches 3 and reads the ring.
    if (frame_ring_pending(FRAME_RING_MQTT)) quiet = std::min<long>(quiet, 2 - c.reportCount);
    // A counter beyond its limit must give no negative number of passes.
    return std::max<long>(quiet, 0);
}

void main_loop_quiet_pass(main_loop_counters& c) {
    // The counts of a pass that finds nothing due; none of them reaches its step here.
    // A command may restart the count meanwhile: its 0 is never written over.
    uint16_t b = busTimeCount.load();
    // A failed exchange reloads b, so after a reset to 0 the loop stores 1 and not the old count
    // plus one. It stops at 299, leaving the step itself to a full pass.
    while (b + 1 < 300 && !busTimeCount.compare_exchange_weak(b, static_cast<uint16_t>(b + 1))) {
    }
    // Held at 9, as hundredCount is at 99 below: only main_loop_pass may take the last count,
    // because it also runs the work that goes with it.
    if (c.tenCount < 9) ++c.tenCount;
    if (++c.reportCount >= 3) c.reportCount = 0;  // the ring was empty
    if (c.hundredCount < 99) ++c.hundredCount;
}

void gatewayExeNameInit() {
    // These zeros stand after each early return below. gateway_startup then takes the same branch
    // as for a one-bus board, the one with key_led_init.
    board_common_infor.boardBusType = 0;
    board_common_infor.gwType = 0;
    const std::string path = plat_path("/DALI/gwBus.json");
    FILE* f = fopen(path.c_str(), "rb");
    std::string text;
    if (f) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    LOG_INFO("filesize %d \n", static_cast<int>(text.size()));
    if (text.empty()) return;
    cjson_ptr root(cJSON_Parse(text.c_str()));
    if (!cJSON_IsObject(root.get())) return;
    cJSON* num = cJSON_GetObjectItemCaseSensitive(root.get(), "busNumber");
    if (!cJSON_IsNumber(num)) return;
    LOG_DEBUG("busNumber:%d", num->valueint);
    // Compared as a double because valueint drops the fraction: 4.5 would be 4 there and select
    // four buses.
    if (num->valuedouble == 1) {
        board_common_infor.boardBusType = ONE_BUS;
        board_common_infor.gwType = 0xF1;
    } else if (num->valuedouble == 4) {
        board_common_infor.boardBusType = FOUR_BUS;
        board_common_infor.gwType = 0xF4;
    }
}

void network_services_init_once() {
    uint8_t expected = 0;
    // Started at most once per process, whoever asks.
    static std::atomic<uint8_t> starting{0};
    // network_services_started becomes 1 only at the end, so two callers could both read 0 here;
    // the exchange on starting lets just one of them through. The other returns at once, possibly
    // before the services are up. starting is never put back, so the sequence below is not
    // repeated.
    if (network_services_started.load() || !starting.compare_exchange_strong(expected, 1)) return;
    multicast_net_ip_init();
    bacnetDbInit(1);
    tcp_server_init(0);
    http_server_init();
    const std::string sn = board_common_infor.boardSn;
    // With the serial number A1 the topics are /A1/server/publish/ and /A1/client/reciver/.
    // boardSn must be filled by now, and each length has to fit the uint8_t it is passed in.
    const std::string serverSubTopicBuf = "/" + sn + "/server/publish/";
    const std::string topicBuf = "/" + sn + "/client/reciver/";
    LOG_DEBUG("serverSubTopicBuf:%s", serverSubTopicBuf.c_str());
    LOG_DEBUG("topicBuf:%s", topicBuf.c_str());
    safe_str_copy(mqtt_server_public.clientNoSnSubTopic, sizeof mqtt_server_public.clientNoSnSubTopic,
                  "/client/reciver/");
    // The length of "/client/reciver/" without its terminator; the text and the number must change
    // together.
    mqtt_server_public.clientNoSnTopicLen = 16;
    mqtt_server_init(1883, topicBuf.c_str(), static_cast<uint8_t>(topicBuf.size()), serverSubTopicBuf.c_str(),
                     static_cast<uint8_t>(serverSubTopicBuf.size()));
    if (function_infor.enable_mqtts_flag.load())
        mqtts_server_init(8883, topicBuf.c_str(), static_cast<uint8_t>(topicBuf.size()),
                          serverSubTopicBuf.c_str(), static_cast<uint8_t>(serverSubTopicBuf.size()));
    // Set last, so that a reader of 1, such as three_second_step, knows the calls above have
    // returned.
    network_services_started.store(1);
    LOG_DEBUG("network services init success, ip:%s", board_common_infor.ipAddr);
}

void gateway_startup() {
    raise_fd_limit();
    log_file_init();
    ensure_dali_dir();
    // Before any database is opened: a restore the last run ended inside is finished or undone.
    http_server_recover();
    debug_init();
    gateway_files_sweep();
    gateway_db_init();

    // Fills boardBusType, which the branch below needs to choose the display set-up and the
    // gatewayType text.
    gatewayExeNameInit();
    board_comm_init();
    LOG_DEBUG("boardBusType:%d", board_common_infor.boardBusType);
    if (board_common_infor.boardBusType == FOUR_BUS) {
        oled_init();
        key_oled_init();
        safe_str_copy(board_common_infor.gatewayType, sizeof board_common_infor.gatewayType, "ZEDUVI4VO");
    } else {
        key_led_init();
        safe_str_copy(board_common_infor.gatewayType, sizeof board_common_infor.gatewayType, "DEDIRE");
    }

    // Has to follow the branch above, which settles gatewayType.
    sync_gateway_infor_to_db();
    // From here to the servers, one transaction per database (gateway.db is written above
    // through a second connection as well, which the transaction would hold up).
    db_startup_begin();
    RS485InitGloable();
    can_init();
    nfc_init();
    lorawan_read_reg();
    bacnet_base_init();
    energy_public_db_init();
    gloable_username_passwd_init();
    udp_program_init();
    automation_init();
    public_blg_rhm_init();
    public_emergency_init(public_emergency);
    emergency_db_init_quatt();
    emergency_test_plan_db_load(public_emergency);

    dali_gloable_init();
    channel_gloabl_init();
    group_db_init();
    device_gloable_init();
    group_memory_init();
    scene_gloable_init();
    sensor_gloable_init();
    panel_gloable_init();
    quickRun_gloable_init();
    dali2_device_paramer_init();

    system_init();
    db_startup_commit();

    // Without an address the services are left to three_second_step, which starts them after its
    // first successful get_local_network.
    if (board_common_infor.gwGetIpFlag == 1 && !network_services_started.load())
        network_services_init_once();
    else
        LOG_DEBUG("skip network services init until ip is ready");

    // Set only after the modules are loaded and their databases committed, since reports may be
    // queued from here on.
    entrySystemFlag.store(1);
    pipe_ota_init();

    // There is no upper limit to this wait: the main loop does not begin until entry_system_led
    // answers non-zero.
    const long wait_us = plat_startup_wait_us();
    while (!entry_system_led()) usleep(static_cast<useconds_t>(wait_us));

    LOG_DEBUG("entry system....!");
    printf_log(__FILE__, __LINE__, HISTORY_TYPE_INFO, "entry system....!");
}

int gateway_main() {
    // Only the tick thread takes SIGALRM; every thread started from here inherits the mask.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    // The console is a log too: line by line, so nothing is lost when the process is ended.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    gateway_startup();
    const main_loop_ops ops = main_loop_board_ops();
    main_loop_counters counters;
    const long sleep_us = plat_loop_sleep_us();
    const long max_passes = plat_max_passes();
    // Woken by report and RF-UDP records; never destroyed, as nothing is at exit.
    frame_ring_waker& waker = *new frame_ring_waker;
    // Records queued before this binding are still noticed, because main_loop_quiet_passes asks
    // the rings themselves.
    frame_ring_bind(FRAME_RING_MQTT, &waker);
    frame_ring_bind(FRAME_RING_RFUDP, &waker);
    // The header has no increment because pass is advanced in two places: after a full pass and in
    // the callback for each quiet one.
    for (long pass = 0; max_passes == 0 || pass < max_passes;) {
        main_loop_pass(counters, ops);
        ++pass;
        // Passes with nothing to do are slept through and counted; each counts towards the limit.
        waker.sleep_quiet_passes(
            sleep_us,
            [&] {
                const long quiet = main_loop_quiet_passes(counters);
                // The sleep may not run past the limit: with 1000 passes allowed and 996 done, 7
                // quiet passes are cut to 4.
                return max_passes ? std::min(quiet, max_passes - pass) : quiet;
            },
            [&] {
                main_loop_quiet_pass(counters);
                ++pass;
            });
    }
    // Only a test run ends: the timer threads stop, then the process ends as it does for a restart.
    system_stop();
    ota_end_process(0);
    return 0;
}
