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

// Every two hex digits of source (sourceLen characters, even) give one byte of dest, which holds
// destLen bytes. 0, or -1 for a missing argument, an odd length, a text that does not fit dest or
// a character that is not a hex digit (nothing is written past dest).
int HexStrToByte(const char* source, uint8_t* dest, int sourceLen, int destLen);
// Value of the first len characters of text read as hex digits, stopping at the end of the text;
// any other character adds its code minus that of '0'.
int hexStrToInt(const char* text, int len);

// Opens the database once into *handle; 0 when *handle holds an open connection, else -1.
int db_open_once(sqlite3** handle, const char* path, const char* tag);

// Bounded copy that always terminates; 0 when it fitted, -1 when cut or an argument is missing.
int safe_str_copy(char* dst, size_t dst_size, const char* src);
// 1 when text is a dotted-quad IPv4 address of 7 to 15 characters, else 0.
int is_valid_ipv4_string(const char* text);
// Copies a file in C++ (no command); 0 or -1.
int copy_file(const std::string& from, const std::string& to);

// Owner of a prepared statement.
struct stmt_owner {
    sqlite3_stmt* stmt = nullptr;
    stmt_owner() = default;
    stmt_owner(const stmt_owner&) = delete;
    stmt_owner& operator=(const stmt_owner&) = delete;
    ~stmt_owner() { sqlite3_finalize(stmt); }
};
