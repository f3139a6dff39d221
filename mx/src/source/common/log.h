// Logging of the single-bus program: console trace lines (append_history) and file log lines
// queued on the log ring (printf_log) for the writer thread, one file per log type, on the SD
// card when it is mounted and in order, else under /tmp/.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

enum enum_history_type {
    HISTORY_TYPE_DEBUG = 0,
    HISTORY_TYPE_INFO = 1,
    HISTORY_TYPE_DEVICE = 2,
    HISTORY_TYPE_MQTT_SERVER = 3,
    HISTORY_TYPE_SENSOR = 4,
    HISTORY_TYPE_SENSORHANDLE = 5,
    HISTORY_TYPE_SENSOR_OTHER = 6,
    HISTORY_TYPE_SENSOR_CONTRL = 7,
    HISTORY_TYPE_SENSOR_ROUTE = 8,
    HISTORY_TYPE_PANEL = 9,
    HISTORY_TYPE_SYSTEM = 10,
    HISTORY_TYPE_AUTOMATIC = 11,

    // Names the modules shared with the four-channel program use. Those with a file here map
    // onto it; the others have no file of their own and go to "gateway.log".
    HISTORY_TYPE_DEVCIE = HISTORY_TYPE_DEVICE,
    HISTORY_TYPE_SENSOR_HANDLE = HISTORY_TYPE_SENSORHANDLE,
    HISTROY_TYPE_SENSOR_CONTRL = HISTORY_TYPE_SENSOR_CONTRL,
    HISTORY_TYPE_MQTTS_SERVER = 12,
    HISTORY_TYPE_MONITOR = 13,
    HISTORY_TYPE_DALI = 14,
    HISTORY_TYPE_UART2_W = 15,
};

// Console trace line; only DEBUG, INFO and type 5 (printed as URGENT) are shown.
void append_history(const char* file, int lineno, int type, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Queues one line for the log file of its type; 1 when queued, 255 when dropped (a message of
// more than 200 characters, a line of more than 320 bytes, or a full ring).
int printf_log(const char* file, int lineno, int type, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Creates the log ring and starts the writer thread; first thing main does.
void log_file_init();

// Writes one record from the log ring to its file; 0 when the ring was empty, else 1.
int write_log_route();
// Writes the queued lines out before the process ends; returns when no line taken from the ring
// is still on its way to its file.
void log_flush();

// Log folder, ending in "/": the SD card's mount point while the card is in order, else /tmp/.
void get_log_base_path(char* path, size_t size);
// base + "/" (when missing and there is room) + name; -1 on a null argument, size 0 or no fit.
int build_log_path(char* path, size_t size, const char* base, const char* name);
int dir_exists(const char* path);
// Names served for download and measured by the disk clean-up (index 0..10), NULL above.
const char* gateway_log_file_name(int index);
// Opens one of the eleven log files read-only for the HTTP download; -1 with errno set.
int open_gateway_log_snapshot(const char* base, const char* name, struct stat* status);

// Shorthands used throughout the tree.
#define LOG_DEBUG(...) append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, __VA_ARGS__)
#define FLOG(type, ...) printf_log(__FILE__, __LINE__, (type), __VA_ARGS__)
