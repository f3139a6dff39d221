// Program update and MCU firmware update of the four-channel program.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ota/ota_core.h"

// ---- program update (update thread) ----

enum { OTA_SERVER = 1 };

// The program update request, filled by "otaUpgrade" before upgradeFalg is raised.
struct ota_t {
    int mqttClientFd = -1;
    int transport = 0;  // of the request, so progress goes back the way it came
    char* fileName = nullptr;
    char* linkAddress = nullptr;
    char* version = nullptr;
    char msgid[128] = "";
    uint8_t otaType = 0;
    // Raised by the command once the request is filled, cleared by the update thread.
    std::atomic<uint8_t> upgradeFalg{0};
    uint32_t indexSum = 0, curIndexNo = 0, otaFileSize = 0;
};
extern ota_t ota_g;

// Makes sure of the key FIFOs and starts the update thread; 0, or -1 when it cannot.
int pipe_ota_init();
// Frees the strings of ota_g and clears its type and flag.
void ota_request_clear();
// Downloads url into the file at path (under the path root); 0, or -1 on any failure or for a
// file under 10,240 bytes.
int curl_get_file(const char* url, const char* path);
// One pass of the update thread (it runs every 10 ms).
void ota_thread_pass();
// The gateway program image at path (payload and SHA-256 trailer) installed as
// /DALI/ORVANTIK-QUATT with the old program kept in /usr/; progress goes to ota_g's client.
// Returns 0 installed, -1 refused (the running program stays).
int ota_install_program(const char* path);
// Puts /DALI/localGwSwFile in place as the program (keep_old: the old one goes to /usr/) and
// marks the install in /usr/checkOTA.txt; 0, or -1 when the new program is not in place.
int ota_put_program(bool keep_old);

// ---- MCU update job ----

// Operations of the job (a test replaces them; now_ms may be null).
struct mcu_update_ops {
    int (*download)(const char* url, const char* path);
    int (*start)(const char* path, const char* version);
    int (*tick)(int* progress);
    const char* (*error)();
    uint64_t (*now_ms)();
};
void mcu_update_ops_set(const mcu_update_ops* ops);

int mcu_update_legacy_begin();
void mcu_update_legacy_end();
// "UPDATING" report with the reason "MCU OTA in progress" to one client (the dispatcher's
// answer to every command while an MCU transfer runs).
void mcu_update_report_busy(int client, int transport);
int mcu_update_download_request(const char* url, const char* version, const char* msgid, int client, int transport);
int mcu_update_chunk(int client, const char* msgid, uint32_t index, uint32_t total, uint32_t file_size,
                     const char* version, const uint8_t* data, size_t length, int transport);
int mcu_update_cached_request();
// Update thread: performs a pending download.
void mcu_update_worker();
// Drives a requested MCU firmware update (main loop, every 100 ms).
void mcu_update_process();
// ---- MCU firmware transfer ----

int mcu_ota_trace_begin(unsigned baud);
int mcu_ota_trace_end();
void mcu_ota_trace_tx(const uint8_t* data, size_t written, size_t requested, int result, int error);
void mcu_ota_trace_rx(const uint8_t* data, size_t length);
void mcu_ota_trace_event(const char* event, uint16_t command, uint32_t sequence, const char* detail);
