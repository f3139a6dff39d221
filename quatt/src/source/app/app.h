// Process start-up and main loop of the four-channel program: the fixed start-up order, the
// bus-count file, the network services (started once the gateway has an address) and the 10 ms
// loop whose cadences are counted in passes.
#pragma once
#include <atomic>
#include <cstdint>

// 1 once start-up has finished; no reports are queued before.
extern std::atomic<uint8_t> entrySystemFlag;
// 1 once the network services have been started (at most once per process).
extern std::atomic<uint8_t> network_services_started;
// Main-loop passes towards the 3-second step (0 .. 299).
extern std::atomic<uint16_t> busTimeCount;

// Reads /DALI/gwBus.json into boardBusType and gwType (0 for anything but 1 or 4).
void gatewayExeNameInit();
// Multicast, BACnet model, TCP and HTTP servers, topics and the brokers; does nothing when
// they already run.
void network_services_init_once();
// The whole start-up, up to the main loop.
void gateway_startup();
// Start-up, then the main loop; returns only when the test knob limits the passes.
int gateway_main();

// What one pass calls; the board uses main_loop_board_ops(), tests count calls with fakes.
struct main_loop_ops {
    // every 300th pass
    void (*mqtt_cmd_status_route)();
    int (*gateway_network_refresh)();
    int (*get_local_network)();
    int (*clear_gateway_ip_retry_count)();
    void (*network_services_init_once)();
    // every 10th pass
    int (*uart_mcu_ota_is_active)();
    void (*system_handle)();
    void (*get_device_data_from_bus)();
    void (*mcu_update_process)();
    // report step, every 3rd pass
    uint8_t (*mqttTxFrameRead)(uint8_t* frame, uint16_t* size, uint8_t* flag);
    int (*report_device_status_iot)(uint8_t* dataBuf, uint8_t dataLen);
    // every 100th pass, and every 10th and 180th such block
    void (*clc_objcet_route)();
    void (*bilogical_rhythm_route)();
    void (*quickRunRoute)();
    void (*check_invalid_username_pwd_route)();
    void (*send_gateway_infor_timer)();
    void (*clear_client_nopwd)();
    // every pass
    void (*frame_udp_rf_handle)();
    // bus-search step
    int (*get_all_bus_device)();
    int (*get_bus_group)();
    int (*get_bus_scene)();
    int (*set_sensor_init)();
    void (*contrl_led_status)(uint8_t value);
    void (*bacnetRequestRefresh)();
    int (*device_channel_gear_grew)(uint16_t channel);
    int (*broadcast2Group)(uint16_t channel);
    int (*mqtt_publish_with_qos)(int sockfd, const char* topic, const char* msg, int msgl);
};
main_loop_ops main_loop_board_ops();

// Pass counters other than busTimeCount.
struct main_loop_counters {
    uint16_t tenCount = 0;
    uint16_t reportCount = 0;
    uint16_t hundredCount = 0;
    uint16_t loginBlocks = 0;
    uint16_t announceBlocks = 0;
};

// One pass of the main loop, without its sleep.
void main_loop_pass(main_loop_counters& counters, const main_loop_ops& ops);
// The passes after this one that have nothing to do (no record on the report or RF-UDP ring, no
// route due): the loop sleeps through them, woken early by a record, and counts each with
// main_loop_quiet_pass, so that every cadence stays counted in passes.
long main_loop_quiet_passes(const main_loop_counters& counters);
void main_loop_quiet_pass(main_loop_counters& counters);
// The bus-search step (every tenth pass).
void main_loop_bus_search_step(const main_loop_ops& ops);
