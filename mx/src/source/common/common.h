// Common services of the single-bus program: the feature and debug switches read from
// /usr/enableDebug.json and /usr/udpDebug.json (function_infor), the hex-text helpers of the
// command protocols, and small database and text helpers.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Process-wide switches. Each is its own atomic: several threads read them and a few write them.
struct function_infor_class {
    std::atomic<uint8_t> enable_mqtt_infor{0};
    std::atomic<uint8_t> enableSystemTimer{0};
    std::atomic<uint8_t> uart_debug_falg{0};
    std::atomic<uint8_t> dali_gear_flag{0};
    std::atomic<uint8_t> enable_device_sn_flag{0};
    std::atomic<uint8_t> dali_device_flag{0};
    std::atomic<uint8_t> dali_rf_flag{0};
    std::atomic<uint8_t> biorhy_debug_flag{0};
    std::atomic<uint8_t> group_debug_flag{0};
    std::atomic<uint8_t> dali_status_init_flag{0};
    std::atomic<uint8_t> system_time_debug_flag{0};
    std::atomic<uint8_t> scene_debug_flag{0};
    std::atomic<uint8_t> enable_scene_init{0};
    std::atomic<uint8_t> panel_debug_flag{0};
    std::atomic<uint8_t> sensor_debug_flag{0};
    std::atomic<uint8_t> enable_automation_time{0};
    std::atomic<uint8_t> enable_udp_encrpyt{0};
    std::atomic<uint8_t> enable_sda_flag{0};
    std::atomic<uint8_t> enable_report_flag{0};
    std::atomic<uint8_t> enable_udp_sensor_flag{0};
    std::atomic<uint8_t> enable_udp_panel_flag{0};
    std::atomic<uint8_t> enable_mqtt_contrl_flag{0};
    std::atomic<uint8_t> search_device_sn{0};
};
extern function_infor_class function_infor;

// Reads both switch files, writing a missing or empty one with the defaults first.
void debug_init();

// Copies a file in C++ (no command); 0 or -1.
int copy_file(const std::string& from, const std::string& to);

