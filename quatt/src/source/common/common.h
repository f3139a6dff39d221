// Common services of the four-channel program: the open-once database registry, the
// process-wide switch record function_infor with /DALI/EableDebug.json, process preparation
// and small text helpers.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/text.h"  // parse_datetime_ymdhms

// Process-wide switches. Each is its own atomic: several threads read them and a few write them.
struct function_infor_class {
    std::atomic<uint8_t> enableSystemTimer{0};
    std::atomic<uint8_t> uart2_debug_falg{0};
    std::atomic<uint8_t> uart7_debug_falg{0};
    std::atomic<uint8_t> dali_gear_flag{0};
    std::atomic<uint8_t> dali_rf_flag{0};
    std::atomic<uint8_t> dali_device_flag{0};
    std::atomic<uint8_t> biorhy_debug_flag{0};
    std::atomic<uint8_t> group_debug_flag{0};
    std::atomic<uint8_t> dali_status_init_flag{0};
    std::atomic<uint8_t> enable_device_sn_flag{0};
    std::atomic<uint8_t> scene_debug_flag{0};
    std::atomic<uint8_t> enable_scene_init{0};
    std::atomic<uint8_t> panel_debug_flag{0};
    std::atomic<uint8_t> sensor_debug_flag{0};
    std::atomic<uint8_t> enable_rtc_flag{0};
    std::atomic<uint8_t> enable_automation_time{0};
    std::atomic<uint8_t> enable_mqtt_infor{0};
    std::atomic<uint8_t> enable_mqtt_handle{0};
    std::atomic<uint8_t> enable_udp_encrpyt{0};
    std::atomic<uint8_t> enable_sda_flag{0};
    std::atomic<uint8_t> enable_report_flag{0};
    std::atomic<uint8_t> enable_mqtts_flag{0};
    std::atomic<uint8_t> automation_debug_flag{0};
    std::atomic<uint8_t> tcp_debug_flag{0};
    std::atomic<uint8_t> http_debug_flag{0};
    std::atomic<uint8_t> udp_debug_flag{0};
    std::atomic<uint8_t> ota_debug_flag{0};
    std::atomic<uint8_t> energy_debug_flag{0};
    std::atomic<uint8_t> bacnet_debug_flag{0};
    std::atomic<uint8_t> board_debug_flag{0};
    std::atomic<uint8_t> common_debug_flag{0};
    std::atomic<uint8_t> dali_debug_flag{0};
    std::atomic<uint8_t> mqtt_client_debug_flag{0};
    std::atomic<uint8_t> quickrun_debug_flag{0};
    std::atomic<uint8_t> emergency_debug_flag{0};
};
extern function_infor_class function_infor;

// Set by the main loop while a bus search runs: automation then stays off whatever
// enable_automation_time says, and follows the switch again afterwards.
extern std::atomic<uint8_t> automation_search_hold;
// 1 when automation may run now (the switch is on and no search holds it off).
int automation_time_enabled();

void debug_init();
void raise_fd_limit();
int ensure_dali_dir();

int write_text_file(const char* path, const char* text, int append);
int write_ipv4_resolv_conf(const char* gateway);
// The resolver file's text with the gateway as first name server.
std::string ipv4_resolv_conf_text(const char* gateway);
void make_msgid(char* buffer);  // at least 32 bytes
