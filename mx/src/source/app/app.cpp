// Start-up order, network service start and the 10 ms main loop of the single-bus program.
#include "app/app.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/app_shared.h"
#include "app/login.h"
#include "app/mqtt_gateway_cmd.h"
#include "biorhythm/biorhythm.h"
#include "board/board.h"
#include "board/channel.h"
#include "board/key_led.h"
#include "board/network.h"
#include "board/sda.h"
#include "common/common.h"
#include "common/log.h"
#include "common/timer.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"
#include "dali/mcu_ota.h"
#include "dali/uart.h"
#include "device/device.h"
#include "device/device_search.h"
#include "energy/energy.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "mqttClient/mqtt_client.h"
#include "mqttServer/mqtt_server.h"
#include "ota/ota.h"
#include "device/device_decode.h"
#include "panel/panel.h"
#include "platform/command.h"
#include "platform/paths.h"
#include "platform/test_knobs.h"
#include "device/device_decode.h"
#include "scene/scene.h"
#include "scene/sceneDb.h"
#include "sensor/sensor.h"
#include "tcp/tcp_server.h"
#include "platform/text.h"
#include "ota/ota_core.h"

// Takes the gateway from process start to its endless main loop. mx_main sets up signals, stores,
// modules and the MCU link in a fixed order, tries network_services_init once and then repeats
// main_loop_pass. A pass raises the counters in main_loop_state and runs a step when its counter
// reaches a limit. main_loop_quiet_passes and main_loop_quiet_pass work out and count the passes
// that can be slept through, so their limits must match those of the full pass. Steps reach much
// of the other modules through the mx_ops table, and shared atomics carry requests into the loop.
std::atomic<uint8_t> networkServicesReady{0};
// Set after the first pipe_ota_init, so the pipe is not opened a second time.
std::atomic<uint8_t> otaPipeReady{0};
// Two separate flags with similar names. This one becomes 1 only right before the main loop;
// entrySystemFlag becomes 1 earlier, as soon as the broker has started, if it does.
std::atomic<uint8_t> entry_system_flag{0};
std::atomic<uint8_t> entrySystemFlag{0};
// Passes since the count was last restarted. Other threads may set it to 0 at any moment, hence
// the atomic operations wherever the loop raises it.
std::atomic<uint16_t> busTimeCount{0};

namespace {

constexpr int kBrokerPort = 1883;
constexpr int kBrokerAttemptsPerCall = 4;  // then the loop's 10 s retry takes over
constexpr int kBrokerPauseMs = 250;

uint8_t read_report(uint8_t* frame, uint16_t* size, uint8_t* flag) { return mqttTxFrameRead(frame, size, flag); }

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void send_ota_progress(const char* text) {
    // The two routes are independent: the text goes to the cloud, to the local client whose
    // descriptor the upgrade recorded, to both or to neither.
    if (mqtt_client_public.handle)
        mqtt_client_publish(mqtt_client_public.handle, mqtt_client_public.pushTopic, text,
                            static_cast<int>(std::strlen(text)), 0);
    if (ota_g.mqttClientFd > 0) {
        std::string topic = std::string("/") + board_common_infor.boardSn + "/client/reciver/";
        mqtt_publish_with_qos(ota_g.mqttClientFd, topic.c_str(), text, static_cast<int>(std::strlen(text)), 0, 0);
    }
}

// Picks the process directories out of the process table, whose other entries have names such as
// "self" or "net". Null and empty text are refused.
bool is_decimal(const char* s) {
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Socket inodes listening on the port, from one socket table file; false when unreadable.
bool listening_inodes(const std::string& table, int port, std::set<std::string>* inodes) {
    std::ifstream in(table);
    if (!in) return false;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        // The row is split at blanks, and the inode is the tenth field. A row with fewer fields is
        // skipped.
        if (!(ls >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        auto colon = local.rfind(':');
        // State 0A is a listening socket. Connections that merely use the port have other states
        // and are left out, so a client of the broker is not taken for its holder.
        if (colon == std::string::npos || state != "0A") continue;
        // The port stands in hexadecimal after the last colon: "00000000:075B" is 1883.
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        // Inode 0 belongs to no open descriptor, so it could not lead to a process.
        if (inode != "0") inodes->insert(inode);
    }
    return true;
}

// Process ids (decimal entries of the process table) whose descriptors hold one of the inodes.
std::vector<std::string> holders_of(const std::set<std::string>& inodes) {
    std::vector<std::string> pids;
    std::string proc = plat_path("/proc");
    DIR* d = opendir(proc.c_str());
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
        if (!is_decimal(e->d_name)) continue;
        std::string fddir = proc + "/" + e->d_name + "/fd";
        DIR* fd = opendir(fddir.c_str());
        // The process may have ended since the listing, or its descriptors may not be readable; it
        // is then passed over.
        if (!fd) continue;
        bool holds = false;
        while (dirent* f = readdir(fd)) {
            char target[128];
            // readlink adds no closing zero byte, so one byte of the buffer is kept free for it.
            ssize_t n = readlink((fddir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            std::string t(target);
            // A socket descriptor links to text such as "socket:[12345]". Of these 14 characters,
            // 8 stand before the number and 1 after it, so substr(8, 5) gives "12345". The flag
            // makes a process count once even if it holds several of the sockets.
            if (t.rfind("socket:[", 0) == 0 && t.back() == ']' && inodes.count(t.substr(8, t.size() - 9))) holds = true;
        }
        closedir(fd);
        if (holds) pids.push_back(e->d_name);
    }
    closedir(d);
    return pids;
}

// Processes named exactly name in the process table.
std::vector<std::string> processes_named(const char* name) {
    std::vector<std::string> pids;
    std::string proc = plat_path("/proc");
    DIR* d = opendir(proc.c_str());
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
        if (!is_decimal(e->d_name)) continue;
        // The kernel keeps at most 15 characters of a process name here, so a longer name would
        // not match. getline removes the line end before the comparison.
        std::ifstream comm(proc + "/" + e->d_name + "/comm");
        std::string c;
        if (comm && std::getline(comm, c) && c == name) pids.push_back(e->d_name);
    }
    closedir(d);
    return pids;
}

bool is_own_process(const std::string& pid) { return pid == std::to_string(getpid()); }

// The kill round after a failed broker start; -1 when the port listing cannot be read.
int broker_kill_round(int* failures) {
    auto& ops = mx_ops();
    // The count lives in network_services_init and goes on across its calls. Failures 1 to 3 skip
    // the search for port holders; the fourth runs it and starts the count again.
    ++*failures;
    if (*failures >= 4) {
        LOG_INFO("mqtt_server_init count:%d ", *failures);
        *failures = 0;
        std::vector<std::string> pids;
        if (!list_port_1883_holders(&pids)) {
            LOG_INFO("open mqtt_1883_output is error");
            return -1;
        }
        for (const auto& pid : pids) {
            if (is_own_process(pid)) continue;  // a socket of our own never costs us our life
            LOG_INFO("kill 1883 holder pid:%s", pid.c_str());
            ops.run({"kill", "-9", pid});
        }
    }
    // This part follows each failed attempt unless the port listing could not be read. Without an
    // option, kill sends the ordinary terminate signal.
    for (const char* name : {"sh", "top"})
        for (const auto& pid : processes_named(name))
            if (!is_own_process(pid)) ops.run({"kill", pid});
    return 0;
}

// Runs on every tenth pass. While a bus search is on, it takes one search step and holds back
// automation and the regular system_handle polling; otherwise it enables both again.
void search_step_or_poll(main_loop_state&) {
    auto& ops = mx_ops();
    if (mqttSearchBusFlag.load()) {
        function_infor.enable_automation_time.store(0);
        // The flag tells which kind of search is running. A step result above 0 means that the
        // search has finished; with 0 or less mqttSearchBusFlag stays set and the next call goes
        // on.
        switch (bus_cmd_t.flag.load()) {
            case 2:
            case 5:
                if (ops.get_all_bus_device() > 0) {
                    ops.set_sensor_init();
                    mqttSearchBusFlag.store(0);
                    bus_cmd_t.searchFlag.store(0);
                    ops.clear_all_duplicat_device();
                    LOG_INFO("finished search bus device");
                }
                break;
            case 3:
                if (ops.get_bus_group() > 0) {
                    ops.set_sensor_init();
                    mqttSearchBusFlag.store(0);
                    LOG_INFO("finished search bus group");
                }
                break;
            case 4:
                if (ops.get_bus_scene() > 0) {
                    LOG_INFO("finished search bus scene");
                    mqttSearchBusFlag.store(0);
                    ops.set_sensor_init();
                }
                break;
            default:
                break;
        }
        ops.contrl_led_status(1);
        return;
    }
    function_infor.enable_automation_time.store(1);
    if (function_infor.enableSystemTimer.load()) ops.system_handle();
}

// Takes one step of the MCU upgrade and reads its result: above 0 is finished, below 0 is failed,
// 0 is still going on. The first two clear upgradeMcuFlag, so this step is not entered again.
void mcu_firmware_step(main_loop_state& st) {
    auto& ops = mx_ops();
    ops.contrl_led_status(0);
    uint16_t progress = 0;
    int r = ops.upgrad_mcu_route(&progress);
    if (r > 0) {
        st.last_progress = 0;
        // The file is removed only on success; a failed upgrade leaves it in place.
        unlink(plat_path("/TASKOVINERA").c_str());
        gDaliCmdFlagObj.upgradeMcuFlag.store(0);
        std::string out = mcu_ota_progress_message("SUCCESS", 100);
        LOG_INFO("out:%s", out.c_str());
        ops.send_ota_progress(out.c_str());
    } else if (r < 0) {
        gDaliCmdFlagObj.upgradeMcuFlag.store(0);
        ops.send_ota_progress(mcu_ota_progress_message("FAILED", -1).c_str());
    } else if (progress != 0 && progress != st.last_progress) {
        st.last_progress = progress;
        std::string out = mcu_ota_progress_message("UPDATING", progress);
        LOG_INFO("out:%s", out.c_str());
        ops.send_ota_progress(out.c_str());
    }
    ops.contrl_led_status(1);
}

// Works in two states, one call a pass while resetFlag is 1. State 0 asks the server to stop and
// returns; state 1 waits for endFlag and then starts it again. The loop is not blocked while the
// server's thread winds down.
void tcp_restart_step(main_loop_state& st) {
    auto& ops = mx_ops();
    if (st.tcp_state == 0) {
        ops.tcp_server_destroy();
        st.tcp_wait = 0;
        LOG_INFO("server run falg:%d", server.server_thread_run.load());
        st.tcp_state = 1;
        return;
    }
    if (server.endFlag.load() == 1) {
        st.tcp_wait = 0;
        server.resetFlag.store(0);
        server.endFlag.store(0);
        st.tcp_state = 0;
        ops.tcp_server_init(1);
    } else if (++st.tcp_wait >= 1000) {
        st.tcp_state = 0;
        server.resetFlag.store(0);
        st.tcp_wait = 0;
        ops.tcp_server_init(1);
    }
}

// Waits ten intervals, then polls until uartFrameFlag has been clear three times in a row. A set
// flag starts the count again: clear, clear, set, clear, clear, clear takes six polls. After 100
// polls start-up goes on anyway, so a busy link cannot hold it up for ever.
void wait_quiet_mcu_link() {
    long poll_us = plat_startup_wait_us();
    usleep(static_cast<useconds_t>(poll_us * 10));
    int quiet = 0;
    for (int polls = 0; polls < 100 && quiet < 3; ++polls) {
        usleep(static_cast<useconds_t>(poll_us));
        quiet = gDaliCmdFlagObj.uartFrameFlag.load() ? 0 : quiet + 1;
    }
}

void write_exe_name() {
    FILE* f = fopen(plat_path("/usr/GwExeName.txt").c_str(), "wb");
    if (!f) return;
    // 11 is the length of the text without its closing zero, so the two must be changed together.
    fwrite("ORVANTIK-MX", 1, 11, f);
    fclose(f);
}


// Filled before main runs. mx_ops returns a reference to it, so an entry replaced there takes
// effect at the next call through the table.
mx_loop_ops g_ops = mx_default_ops();

}  // namespace

mx_loop_ops mx_default_ops() {
    // Entries start as null, and the loop calls them without a test. A new member of mx_loop_ops
    // therefore needs its line here.
    mx_loop_ops o{};
    o.board_network_refresh = board_network_refresh;
    o.mqtt_server_init = mqtt_server_init;
    o.netip_udp_init = netip_udp_init;
    o.multicast_net_ip_init = multicast_net_ip_init;
    o.pipe_ota_init = pipe_ota_init;
    o.tcp_server_init = tcp_server_init;
    o.tcp_server_destroy = tcp_server_destroy;
    o.http_server_init = http_server_init;
    o.run = plat_run;
    o.pause_ms = pause_ms;
    o.clc_objcet_route = clc_objcet_route;
    o.check_invalid_username_pwd_route = check_invalid_username_pwd_route;
    o.bilogical_rhythm_route = bilogical_rhythm_route;
    o.mqtt_cmd_status_route = mqtt_cmd_status_route;
    o.send_gateway_infor_timer = send_gateway_infor_timer;
    o.clear_client_nopwd = clear_client_nopwd;
    o.get_all_bus_device = get_all_bus_device;
    o.get_bus_group = get_bus_group;
    o.get_bus_scene = get_bus_scene;
    o.set_sensor_init = set_sensor_init;
    o.clear_all_duplicat_device = clear_all_duplicat_device;
    o.contrl_led_status = contrl_led_status;
    o.system_handle = system_handle;
    o.upgrad_mcu_route = upgrad_mcu_route;
    o.report_read = read_report;
    o.report_device_status_iot = report_device_status_iot;
    o.send_ota_progress = send_ota_progress;
    return o;
}

mx_loop_ops& mx_ops() { return g_ops; }

// IPv6 listeners appear only in the second table, so both are read into one set. One readable
// table is enough; false means that neither could be read. True with an empty list means that no
// holder was found.
bool list_port_1883_holders(std::vector<std::string>* pids) {
    std::set<std::string> inodes;
    bool v4 = listening_inodes(plat_path("/proc/net/tcp"), kBrokerPort, &inodes);
    bool v6 = listening_inodes(plat_path("/proc/net/tcp6"), kBrokerPort, &inodes);
    if (!v4 && !v6) return false;
    *pids = inodes.empty() ? std::vector<std::string>{} : holders_of(inodes);
    return true;
}

// out must have room for 15 bytes, and mx_main writes all 15 to the UART.
void mx_startup_frame(uint8_t out[15]) {
    const uint8_t payload[5] = {0x00, 0x01, 0xFF, 0xFC, 0x11};
    mcu_frame_pack(0xA1, 0x1A, 0xC001, payload, sizeof payload, out, 15);
}

// ack "UPDATING" puts "progress" behind "ack", other words put it before, and cJSON prints members
// in the order they were added. A negative progress leaves the member out, as the "FAILED" message
// does with -1. If printing fails, the result is an empty string.
std::string mcu_ota_progress_message(const char* ack, int progress) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "cmd", "otaUpgradeRes");
    cJSON_AddStringToObject(root, "gwSn", board_common_infor.boardSn);
    cJSON_AddStringToObject(root, "msgId", ota_g.msgid);
    cJSON_AddStringToObject(root, "otaFileName", ota_g.fileName);
    cJSON_AddStringToObject(root, "version", ota_g.version);
    bool updating = std::strcmp(ack, "UPDATING") == 0;
    if (progress >= 0 && !updating) cJSON_AddNumberToObject(root, "progress", progress);
    cJSON_AddStringToObject(root, "ack", ack);
    if (progress >= 0 && updating) cJSON_AddNumberToObject(root, "progress", progress);
    char* text = cJSON_Print(root);
    std::string out = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

// Can be called again and again: it returns 0 at once when the services are up, and after a -1
// main_loop_pass calls it again 1000 passes later.
int network_services_init() {
    // Kept between calls, so failures of an earlier call count towards the next kill of port
    // holders.
    static int failures = 0;
    auto& ops = mx_ops();
    if (networkServicesReady.load() == 1) return 0;
    // Without a valid address nothing below is started, and the broker attempts are not used up.
    if (ops.board_network_refresh() != 0) {
        LOG_INFO("network ip is invalid, wait timer retry");
        FLOG(HISTORY_TYPE_INFO, "network ip is invalid, wait timer retry");
        return -1;
    }
    auto& b = board_common_infor;
    LOG_INFO("cpu_s_ver:%s,mcu_s_ver:%s", b.cpu_s_ver, b.mcu_s_ver);
    // With the serial number SN1 the two topics are "/SN1/client/reciver/" and
    // "/SN1/server/publish/".
    std::string topic = std::string("/") + b.boardSn + "/client/reciver/";
    LOG_INFO("topicBuf:%s", topic.c_str());
    std::string cmd_topic = std::string("/") + b.boardSn + "/server/publish/";
    safe_str_copy(mqtt_server_public.clientNoSnSubTopic, sizeof mqtt_server_public.clientNoSnSubTopic,
                  "/client/reciver/");
    mqtt_server_public.clientNoSnTopicLen = static_cast<int>(std::strlen(mqtt_server_public.clientNoSnSubTopic));
    LOG_INFO("serverSubTopicBuf:%s", cmd_topic.c_str());

    // Four attempts have three pauses of 250 ms between them. Starting from a count of 0, the
    // fourth failure is the one that kills the port holders, and the loop then ends. The freed
    // port is therefore first tried in the next call.
    for (int attempt = 0; attempt < kBrokerAttemptsPerCall; ++attempt) {
        if (attempt > 0) ops.pause_ms(kBrokerPauseMs);
        if (ops.mqtt_server_init(kBrokerPort, topic.c_str(), static_cast<int>(topic.size()), cmd_topic.c_str(),
                                 static_cast<int>(cmd_topic.size())) >= 0) {
            LOG_INFO("mqtt_server_init successed!");
            // The other services start only after the broker. A failed broker start therefore
            // leaves none of them half started, and a later retry does not start them twice.
            ops.netip_udp_init();
            ops.multicast_net_ip_init();
            entrySystemFlag.store(1);
            if (otaPipeReady.load() != 1) {
                ops.pipe_ota_init();
                otaPipeReady.store(1);
            }
            ops.tcp_server_init(0);
            ops.http_server_init();
            // Set last, when the whole chain has run, because it ends the retries.
            networkServicesReady.store(1);
            LOG_INFO("network services init success, ip:%s", b.ipAddr);
            FLOG(HISTORY_TYPE_INFO, "network services init success, ip:%s", b.ipAddr);
            return 0;
        }
        LOG_INFO("mqtt_server_init port already bind ");
        FLOG(HISTORY_TYPE_INFO, "mqtt_server_init port already bind ");
        if (broker_kill_round(&failures) != 0) return -1;
    }
    return -1;
}

// Does one pass, about 10 ms long. The counters are independent, so several steps can fall due in
// the same pass, and they then run in the order written here.
void main_loop_pass(main_loop_state& st) {
    auto& ops = mx_ops();
    // The retry count rises only while the services are down, because the second condition is not
    // evaluated once they are up.
    if (networkServicesReady.load() != 1 && ++st.network_retry >= 1000) {
        st.network_retry = 0;
        LOG_INFO("retry get network ip");
        FLOG(HISTORY_TYPE_INFO, "retry get network ip");
        network_services_init();
    }
    if (++st.pass50 >= 50) {
        st.pass50 = 0;
        ops.clc_objcet_route();
        // Counted inside the 50-pass step: 180 times 50 is 9000 passes, about 90 s.
        if (++st.login_check >= 180) {
            st.login_check = 0;
            ops.check_invalid_username_pwd_route();
        }
        ops.bilogical_rhythm_route();
    }
    // The command handlers restart this count too, so deferred replies wait for a quiet 3 s.
    if (busTimeCount.fetch_add(1) + 1 >= 300) {
        busTimeCount.store(0);
        ops.mqtt_cmd_status_route();
    }
    // 1000 passes are about 10 s.
    if (++st.pass1000 >= 1000) {
        st.pass1000 = 0;
        ops.send_gateway_infor_timer();
        ops.clear_client_nopwd();
    }
    if (++st.pass10 >= 10) {
        st.pass10 = 0;
        // The search or poll comes first, so an upgrade step in the same pass follows it.
        search_step_or_poll(st);
        if (gDaliCmdFlagObj.upgradeMcuFlag.load()) mcu_firmware_step(st);
    }
    // Takes at most one report in two passes, about 50 a second, however many are waiting.
    if (++st.pass2 >= 2) {
        st.pass2 = 0;
        uint8_t buf[128];
        uint16_t size = 0;
        uint8_t flag = 0;
        // The upper bound of 128 bytes also guarantees that the size survives the cast to uint8_t
        // in the call.
        if (ops.report_read(buf, &size, &flag) == FRAME_RING_OK && size > 0 && size <= sizeof buf)
            ops.report_device_status_iot(buf, static_cast<uint8_t>(size));
    }
    if (server.resetFlag.load() == 1) tcp_restart_step(st);
}

// Returns how many passes can go by before a step falls due, as the smallest of limit - 1 - count.
// With pass10 at 3 it is at most 6: six quiet passes bring the count to 9 and the next full pass
// runs the step. A changed limit in main_loop_pass must be changed here too.
long main_loop_quiet_passes(const main_loop_state& st) {
    // tcp_restart_step counts passes and checks endFlag in each one, so no pass may be skipped
    // during a restart.
    if (server.resetFlag.load() == 1) return 0;
    long quiet = std::min<long>(9 - static_cast<long>(st.pass10), 49 - static_cast<long>(st.pass50));
    quiet = std::min<long>(quiet, 999 - static_cast<long>(st.pass1000));
    // If a handler restarts this count during the sleep, the step only falls due later, so waking
    // by the old figure is merely early.
    quiet = std::min<long>(quiet, 299 - static_cast<long>(busTimeCount.load()));
    if (networkServicesReady.load() != 1) quiet = std::min<long>(quiet, 999 - static_cast<long>(st.network_retry));
    // A waiting report is due when pass2 reaches 2: at once if the count is 1, after one more pass
    // if it is 0. An empty ring sets no limit.
    if (frame_ring_pending(FRAME_RING_MQTT)) quiet = std::min<long>(quiet, 1 - static_cast<long>(st.pass2));
    // A count already at its limit would give a negative number; 0 asks for a full pass.
    return std::max<long>(quiet, 0);
}

void main_loop_quiet_pass(main_loop_state& st) {
    // The counts of a pass that finds nothing due; none of them reaches its step here.
    if (networkServicesReady.load() != 1 && st.network_retry < 999) ++st.network_retry;
    // The counts stop one short of their limits, so that the step itself is left to
    // main_loop_pass.
    if (st.pass50 < 49) ++st.pass50;
    // A command may restart the count meanwhile: its 0 is never written over.
    uint16_t b = busTimeCount.load();
    // If a handler stores 0 after 120 was read, the exchange fails, loads the 0 into b and the
    // next round stores 1 instead of 121. At 299 the loop stops, leaving the due step to the full
    // pass.
    while (b + 1 < 300 && !busTimeCount.compare_exchange_weak(b, static_cast<uint16_t>(b + 1))) {
    }
    if (st.pass1000 < 999) ++st.pass1000;
    if (st.pass10 < 9) ++st.pass10;
    if (++st.pass2 >= 2) st.pass2 = 0;  // the ring was empty
}

void mx_main() {
    // A peer hanging up in the middle of a write must cost that write, not the process, from the
    // first socket or pipe on.
    signal(SIGPIPE, SIG_IGN);
    // Only the timer thread takes SIGALRM; every thread started from here inherits the mask.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);

    entry_system_flag.store(0);
    // The log comes up first, since the steps below write to it.
    log_file_init();
    // Before any database is opened: a restore the last run ended inside is finished or undone.
    http_server_recover();
    debug_init();
    udp_program_init();

    board_common_infor.sda_status = sda_init();
    LOG_INFO("sda status:%d", board_common_infor.sda_status);
    FLOG(HISTORY_TYPE_INFO, "sda status:%d", board_common_infor.sda_status);
    write_exe_name();
    get_gw_sw_version();
    key_led_init();

    public_blg_rhm_init();
    energy_init();
    // A failure of these three is logged and start-up goes on without them.
    if (public_emergency_init() != 0) LOG_INFO("public_emergency_init failed");
    if (emergency_db_init() != 0) LOG_INFO("emergency_db_init failed");
    if (emergency_test_plan_db_load() != 0) LOG_INFO("emergency_test_plan_db_load failed");
    rf_channel_gloabl_init();
    group_db_init();
    sensor_db_init();
    // Static, so that the address handed to device_model_ops_set stays valid for the whole run.
    // Both hook tables are set before device_gloable_init, so the device code already has its way
    // into groups, sensors and scenes when it starts.
    static device_model_ops_t model_ops{};
    model_ops.sync_group_db_device = sync_group_db_device;
    model_ops.entry_lock_group = entry_lock_group;
    model_ops.entry_unlock_group = entry_unlock_group;
    model_ops.find_local_group = group_find_local_group;
    model_ops.add_sensor_strategy_data = sensor_strategy_hook;
    model_ops.set_sensor_onoff_by_panel = sensor_onoff_panel_hook;
    model_ops.device_energy_init = [](device_iot_data_class* out, const device_infor_class& dev) {
        *out = device_energy_init(dev);
    };
    device_model_ops_set(&model_ops);
    static device_decode_model_t decode_model{};
    decode_model.scene_lists_device = scene_lists_device;
    decode_model.delete_gear_scene = scene_remove_from_gear;
    // A DALI group a lamp reports is kept only when the local group owning it lists the lamp.
    decode_model.group_lists_device = [](uint8_t daliGroup, const device_infor_class& dev) {
        // A negative id means that no local group owns this DALI group, so the reported membership
        // is not kept.
        const int id = findLocalGrpByDaliGrp(0, daliGroup, nullptr);
        if (id < 0) return 0;
        return findDeviceFromGroup(g_device_t{dev.mDevType, dev.mDevAddr, dev.channel}, static_cast<uint16_t>(id),
                                   dev.channel) == 1
                   ? 1
                   : 0;
    };
    decode_model.delete_group_frame = [](uint8_t group, uint8_t addrByte) { delete_group_frame(group, 3, addrByte); };
    decode_model.panel_action = [](const device_infor_class& dev, uint8_t keyNo, uint8_t event, uint8_t position) {
        panel_key_event(dev, nullptr, keyNo, event, position, PANEL_CONTRL_BY_DEVICE);
    };
    device_decode_model_set(&decode_model);
    device_gloable_init();
    scene_gloable_init();
    quickRun_gloable_init();

    system_init();
    gateway_files_sweep();
    gateway_db_init();
    plat_run({"/etc/init.d/brisvelScript", "stop"});
    board_comm_init();

    panel_gloable_init();
    group_gloable_init();
    sensor_gloable_init();
    dali2_device_sync_init();
    uint8_t startup_frame[15];
    mx_startup_frame(startup_frame);
    // Sent only after board_comm_init and the module set-up above, so the modules are ready when
    // the MCU answers.
    uart_dali_write(startup_frame, sizeof startup_frame);
    control_panel_led(17, 252, 255);

    gloable_username_passwd_init();
    automation_init();
    device_list_show(0, nullptr);

    wait_quiet_mcu_link();
    // The result is not needed: without a network the main loop starts all the same and tries
    // again from there.
    network_services_init();
    mqtt_infor_init();  // the cloud connection of the last settings
    while (entry_system_led() != 1) usleep(static_cast<useconds_t>(plat_startup_wait_us()));
    // Repeated here for the case that the network start failed, as network_services_init sets it
    // only after the broker has started.
    entrySystemFlag.store(1);
    entry_system_flag.store(1);
    LOG_INFO("entry main loop");

    main_loop_state st;
    // A value of 0 or less means no limit.
    long max_passes = plat_max_passes();
    long sleep_us = plat_loop_sleep_us();
    // Woken by report records; never destroyed, as nothing is at exit.
    frame_ring_waker& waker = *new frame_ring_waker;
    // Bound before the first pass, so that a report arriving during the very first sleep can
    // already wake the loop.
    frame_ring_bind(FRAME_RING_MQTT, &waker);
    for (long pass = 0;;) {
        // Checked before the pass, so a limit of 100 runs exactly 100 passes, quiet ones included.
        if (max_passes > 0 && pass >= max_passes) ota_end_process(0);
        main_loop_pass(st);
        ++pass;
        // Passes with nothing to do are slept through and counted; each counts towards the limit.
        waker.sleep_quiet_passes(
            sleep_us,
            [&] {
                const long quiet = main_loop_quiet_passes(st);
                // The sleep may not run past the limit: with a limit of 100, 97 passes done and 9
                // quiet ones possible, only 3 are slept through.
                return max_passes > 0 ? std::min(quiet, max_passes - pass) : quiet;
            },
            [&] {
                main_loop_quiet_pass(st);
                ++pass;
            });
    }
}
