// DALI bus monitor on /dev/ttyS7: the bus controller's text trace of the bus traffic, cut into
// records, logged to the monitor log and published as "DaliMonitor" messages.
#pragma once
#include <cstddef>
#include <cstdint>

// The record cutter: "#" opens a record; it is complete when it ends in "|", spaces or tabs,
// digits and "ms". CR, LF and NUL abandon it; at most 959 characters.
struct dali_monitor_record_t {
    static constexpr size_t kMax = 959;
    char text[kMax + 1] = {};
    uint32_t len = 0;  // 0 while no record is open
};
enum dali_monitor_cut_e { MONITOR_CUT_NONE = 0, MONITOR_CUT_COMPLETE = 1, MONITOR_CUT_OVERSIZE = 2 };
// Feeds one byte; on MONITOR_CUT_COMPLETE r.text holds the record (until the next byte).
int dali_monitor_cut(dali_monitor_record_t& r, uint8_t byte);

// 0 when the monitor port is open and its thread runs (or ran), else -1 with errno.
int uart7_dali_init();
// Feeds one received byte to the monitor's record machine (what the reader does per byte).
void uart7_receive_byte(uint8_t byte);
// Stops the reader and closes the port (tests).
void uart7_dali_stop();
