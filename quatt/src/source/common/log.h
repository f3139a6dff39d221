// Logging of the four-channel program: console trace lines filtered by source module and debug
// switch (append_history), and file log lines queued on the log ring for the writer thread
// (printf_log), one file per log type under /DALI/log/.
#pragma once
#include <cstddef>
#include <cstdint>

enum enum_history_type {
    HISTORY_TYPE_DEBUG = 0,
    HISTORY_TYPE_INFO = 1,
    HISTORY_TYPE_DEVCIE = 2,
    HISTORY_TYPE_MQTT_SERVER = 3,
    HISTORY_TYPE_MQTTS_SERVER = 4,
    HISTORY_TYPE_SENSOR = 5,
    HISTORY_TYPE_SENSOR_HANDLE = 6,
    HISTORY_TYPE_SENSOR_OTHER = 7,
    HISTROY_TYPE_SENSOR_CONTRL = 8,
    HISTORY_TYPE_SENSOR_ROUTE = 9,
    HISTORY_TYPE_PANEL = 10,
    HISTORY_TYPE_SYSTEM = 11,
    HISTORY_TYPE_MONITOR = 12,
    HISTORY_TYPE_DALI = 13,
    HISTORY_TYPE_UART2_W = 14,
};

// Console trace line (types DEBUG and INFO only, filtered by the caller's module switch).
void append_history(const char* file, int lineno, int type, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Text for the console as the caller laid it out (whole lines), written by the console writer in
// order with the trace lines, so that the caller does not wait on stdout.
void console_text(const char* text, size_t len);

// Queues one line for the log file of its type; returns 1 when stored, 255 when dropped.
int printf_log(const char* file, int lineno, int type, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Creates the log ring and starts the writer thread; first thing main does.
void log_file_init();

// Writes one record from the log ring to its file; 0 when the ring was empty, else 1.
int write_log_route();
// Writes the queued lines out before the process ends; returns when no line taken from the ring
// is still on its way to its file.
void log_flush();

// One pass of the writer thread's watch (the thread calls it about once a second): every 60th
// pass the free space of the root file system, restarting rsyslog when below 1 GiB and then
// resting 1,800 passes; every 1,800th pass the system log files' size rule.
void log_writer_housekeeping_pass();
// Restarts the pass count (tests).
void log_writer_housekeeping_reset();

// Shorthands used throughout the tree.
#define LOG_DEBUG(...) append_history(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) append_history(__FILE__, __LINE__, HISTORY_TYPE_INFO, __VA_ARGS__)
#define FLOG(type, ...) printf_log(__FILE__, __LINE__, (type), __VA_ARGS__)
