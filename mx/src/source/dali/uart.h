// Serial link of the single-bus program to its bus-controller MCU: port set-up, the receive
// thread (frame assembly, checks, drop log, dispatch) and the send thread (pacing against the
// MCU's queue, resends), the direct write and the table of outstanding memory-bank queries.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// One accepted MCU start pair.
struct dali_cmd_filed_t {
    uint8_t start_cmd_h;
    uint8_t start_cmd_l;
    uint16_t end_cmd;  // not read
    dali_cmd_filed_t* next;
};
extern dali_cmd_filed_t* g_DaliCmdFiled;
// Appends the pair unless present; returns the list head.
dali_cmd_filed_t* add_dali_cmd_filed(dali_cmd_filed_t* list, uint8_t high, uint8_t low);
void dali_cmd_filed_print(const dali_cmd_filed_t* list);

// One outstanding memory-bank query.
struct dali_bank_query_t {
    uint8_t active;
    uint8_t address;  // DALI address byte as sent (2a+1)
    uint8_t type;     // 0x34 energy, 0x35 alarm
    uint8_t bank;
    uint8_t offset;
    uint8_t count;
    uint64_t started_ms;
    uint64_t deadline_ms;
};
constexpr int UART_BANK_QUERY_SLOTS = 64;

// Queue acknowledgement of the MCU (set by the reply dispatcher, read by the send thread).
extern std::atomic<uint8_t> mcuResFlag;
extern std::atomic<uint16_t> mcuCacheLength;

// The program's consumers of the reply dispatcher (registry, report ring, board record).
struct dali_dispatch_sinks_t;
const dali_dispatch_sinks_t* uart_dali_program_sinks();
// Registers the MCU start pairs, clears the command flags and opens "/dev/ttyS1".
void dali_gloable_init();
// Opens and configures the port and starts both threads; 0, or -1 when the port cannot be set up.
int uart_dali_init(const char* device);
// Stops both threads and closes the port (tests).
void uart_dali_stop();

// Writes one complete frame at once; the byte count, or 0 (errno kept) when it could not go out.
int uart_dali_write(const uint8_t* frame, size_t size);
uint32_t uart_dali_get_tx_generation();
// 1 while a memory-bank query is outstanding or a deferral has not passed (expires old ones).
int uart_dali_bank_query_busy();
// Tells the MCU to empty its command queue.
void dali_clear_fifo();

// Receive path, one byte at a time (the receive thread feeds it); exposed for tests.
void uart_dali_receive_byte(uint8_t byte);
// Drains the receive ring into the dispatcher and the bank-query table.
void uart_dali_drain_rx();

// Test seam: the monotonic millisecond clock (null: CLOCK_MONOTONIC; a result of 0 = unreadable).
void uart_dali_set_clock(uint64_t (*clock_ms)());
// Test view of the bank-query table and the drop counter.
int uart_dali_bank_query_snapshot(dali_bank_query_t* out, int max, uint64_t* overflow_until_ms);
uint32_t uart_dali_rx_drop_total();
void uart_dali_reset_for_test();  // empties the table, counters and receiver state
