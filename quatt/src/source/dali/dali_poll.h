// Background bus polling runtime: presence reports, reply tracking of status queries, the
// single background memory-bank read in 2-byte steps, and the 500 ms hold-off after control
// traffic. All state is guarded by one mutex that is held only for the table operations.
#pragma once
#include <cstdint>

constexpr int POLL_CHANNELS = 4;
constexpr int POLL_ADDRESSES = 64;
constexpr uint64_t POLL_REPLY_DEADLINE_MS = 3000;
constexpr uint64_t POLL_CONTROL_HOLD_MS = 500;

// Presence states of the table.
enum : uint8_t { POLL_PRESENCE_UNKNOWN = 0, POLL_PRESENCE_ABSENT = 1, POLL_PRESENCE_PRESENT = 2 };

struct poll_presence_snapshot_t {
    uint8_t state[POLL_CHANNELS][2][POLL_ADDRESSES];  // [channel][0 gear, 1 input device][address]
    uint32_t revision;
};

struct poll_bank_data_t {
    uint8_t channel, address, bank, offset, length;
    uint8_t data[30];
};

// One step of a background bank read to be sent (offset and length of this step).
struct poll_bank_request_t {
    uint8_t channel, address, bank, offset, length;
};

uint64_t poll_monotonic_ms();

// A4 4A frame from the MCU (code, length, payload).
void poll_observe_reply_frame(const uint8_t* frame, uint16_t length);

// Register a control-gear or input-device status query (address byte 2a+1) before it is sent.
void poll_status_begin(uint8_t channel, uint8_t addr, uint64_t now);
void poll_input_status_begin(uint8_t channel, uint8_t addr, uint64_t now);
// 1 answered or present, 0 still waiting (or no such query), -1 absent (or, without presence
// reports, no answer to a gear query in time), -2 timed out.
int poll_status_result(uint8_t channel, uint8_t addr, uint64_t now);
void poll_status_cancel();

// 1 when the MCU reports presence changes for the channel (the presence poll then owns the
// online state), else 0.
int poll_presence_supported(uint8_t channel);
void poll_presence_set_paused(int paused);
void poll_presence_snapshot(poll_presence_snapshot_t* out);
void poll_presence_reset();

// Takes over a background bank read: 1 accepted, 0 refused (a read is pending or the
// parameters are out of range).
int poll_bank_start(uint8_t channel, uint8_t addr, uint8_t bank, uint8_t offset, uint8_t length);
// 1 when the next step is due (written to *request), else 0.
int poll_bank_next(uint64_t now, int control_busy, poll_bank_request_t* request);
void poll_bank_reply(uint8_t channel, uint8_t addr, uint8_t bank, uint8_t offset, const uint8_t* data,
                     uint8_t length);
// 1 when a complete read was handed over (and ended).
int poll_bank_take_result(poll_bank_data_t* result);
void poll_bank_cancel();
int poll_bank_busy();
// A bank-read step could not be written: the read ends at once.
void poll_bank_send_failed();

// Background frames wait until now + 500 ms.
void poll_control_activity(uint64_t now_ms);
// 1 when no control frame went out within the last 500 ms.
int poll_background_ready(uint64_t now);
int poll_background_ready();

// One step of the background bank reads (poll route, every 100 ms): sends the next step,
// decodes and reports a complete read.
void dali_background_bank_route();

// Back to the state at process start (tests).
void poll_runtime_reset();
