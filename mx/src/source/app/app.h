// Start-up and the 10 ms main loop of the single-bus program, and the start of its network
// services. The loop's work is reached through mx_loop_ops so that tests can count calls.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

extern std::atomic<uint8_t> networkServicesReady;
extern std::atomic<uint8_t> otaPipeReady;
extern std::atomic<uint8_t> entry_system_flag;
extern std::atomic<uint8_t> entrySystemFlag;
extern std::atomic<uint16_t> busTimeCount;

// What the loop and the network start call; mx_default_ops() gives the real modules.
struct mx_loop_ops {
    int (*board_network_refresh)();
    int (*mqtt_server_init)(int port, const char* topic, int topicLen, const char* cmdTopic, int cmdTopicLen);
    void (*netip_udp_init)();
    void (*multicast_net_ip_init)();
    void (*pipe_ota_init)();
    void (*tcp_server_init)(uint8_t flag);
    void (*tcp_server_destroy)();
    void (*http_server_init)();
    int (*run)(const std::vector<std::string>& argv);  // the command runner
    void (*pause_ms)(int ms);                          // pause between broker attempts
    void (*clc_objcet_route)();
    void (*check_invalid_username_pwd_route)();
    void (*bilogical_rhythm_route)();
    void (*mqtt_cmd_status_route)();
    void (*send_gateway_infor_timer)();
    void (*clear_client_nopwd)();
    int (*get_all_bus_device)();
    int (*get_bus_group)();
    int (*get_bus_scene)();
    int (*set_sensor_init)();
    void (*clear_all_duplicat_device)();
    void (*contrl_led_status)(uint8_t on);
    void (*system_handle)();
    int (*upgrad_mcu_route)(uint16_t* progress);
    uint8_t (*report_read)(uint8_t* frame, uint16_t* size, uint8_t* flag);
    int (*report_device_status_iot)(uint8_t* buffer, uint8_t length);
    // Sends one MCU progress message to the cloud and the requesting client.
    void (*send_ota_progress)(const char* text);
};
mx_loop_ops mx_default_ops();
// The ops in force (the defaults unless a test set others).
mx_loop_ops& mx_ops();

// Local and static counters of the loop, all 0 at start.
struct main_loop_state {
    uint32_t network_retry = 0;
    uint32_t pass50 = 0;
    uint32_t login_check = 0;
    uint32_t pass1000 = 0;
    uint32_t pass10 = 0;
    uint32_t pass2 = 0;
    uint16_t last_progress = 0;
    uint8_t tcp_state = 0;
    uint32_t tcp_wait = 0;
};

// One pass of the main loop (without its sleep).
void main_loop_pass(main_loop_state& st);
// The passes after this one that have nothing to do (no report record, no route due, no TCP
// restart in progress): the loop sleeps through them, woken early by a report record, and
// counts each with main_loop_quiet_pass, so that every cadence stays counted in passes.
long main_loop_quiet_passes(const main_loop_state& st);
void main_loop_quiet_pass(main_loop_state& st);

// 0 when the services run (also when they already ran), -1 when the gateway has no valid address
// yet, the broker could not start within this call's attempts or the port listing failed.
int network_services_init();

// The frame written to the MCU at start-up: command 0xC001 carrying one DALI frame FF FC 11.
void mx_startup_frame(uint8_t out[15]);

// Composes the "otaUpgradeRes" progress message; progress < 0 leaves it out.
std::string mcu_ota_progress_message(const char* ack, int progress);

// Processes listening on TCP port 1883 from the socket table and the process table; false when
// the socket table cannot be read.
bool list_port_1883_holders(std::vector<std::string>* pids);

// The whole start-up (logs, switches, board, link, databases, services), then the loop, which
// runs until the process ends.
[[noreturn]] void mx_main();
