// Program update and MCU firmware update of the four-channel program.
#pragma once
#include <cstddef>
#include <cstdint>

int pipe_ota_init();
// Drives a requested MCU firmware update (main loop, every 100 ms).
void mcu_update_process();

// Link operations the MCU update needs (all but log must be given).
struct mcu_ota_link_ops {
    uint64_t (*monotonic_ms)();
    int (*exclusive)(int enable);
    int (*write)(const uint8_t* frame, uint16_t size);
    void (*log)(const char* event, uint16_t cmd, uint32_t seq, const char* detail);
};

int mcu_ota_start(const char* path, const char* version, unsigned buses, const mcu_ota_link_ops* ops);
// MCU answer frame (code, length, payload) offered to the running update.
void mcu_ota_receive(const uint8_t* frame, uint16_t length);
void mcu_ota_transport_failed();
int mcu_ota_trace_begin(unsigned baud);
int mcu_ota_trace_end();
void mcu_ota_trace_tx(const uint8_t* data, size_t written, size_t requested, int result, int error);
void mcu_ota_trace_rx(const uint8_t* data, size_t length);
void mcu_ota_trace_event(const char* event, uint16_t command, uint32_t sequence, const char* detail);

// "UPDATING" report with the reason "MCU OTA in progress" to one client (the dispatcher's
// answer to every command while an MCU transfer runs).
void mcu_update_report_busy(int client, int transport);
