// RF radio module on its own serial port: radio-linked DALI nodes (channels above 4). Command
// frames go out through one send thread, which also switches the module's destination node with
// AT commands; answer frames are cut from the stream and turned into device status, search
// progress and acknowledgements.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr size_t RF_FRAME_LEN = 10;

// Answer types (byte 1 of a frame from the module).
enum rf_answer_e : uint8_t {
    RF_ANSWER_STATUS = 0x00,
    RF_ANSWER_PRESENCE = 0x01,
    RF_ANSWER_ACK = 0x80,
    RF_ANSWER_SEARCH_DIMMER = 0xA0,
    RF_ANSWER_SEARCH_XY = 0xA1,
    RF_ANSWER_SEARCH_CCT = 0xA2,
    RF_ANSWER_SEARCH_RGBW = 0xA3,
    RF_ANSWER_SEARCH_END = 0xAF,
    RF_ANSWER_SERIAL = 0xB2,
};

// rfSearchFlag values.
enum RF_UART_FLAG_E : uint8_t {
    RF_UART_RECIVE_SUCCESS = 1,
    RF_UART_FLAG_SN = 100,
    RF_UART_FLAG_FINISHED = 200,
};

// States of the send thread after a queued frame (its wait class 1, 2, 3, 6 or 10).
enum rf_send_cycle_e : uint8_t {
    RF_SEND_IDLE = 0,
    RF_SEND_WAIT_1 = 1,   // about 200 ms
    RF_SEND_WAIT_2 = 2,   // about 400 ms
    RF_SEND_WAIT_3 = 3,   // about 600 ms
    RF_SEND_WAIT_6 = 4,   // about 600 ms
    RF_SEND_WAIT_ACK = 5,  // until an acknowledgement, at most about 1 s
};

// The module's current node (answers are attributed to it) and the node last set with AT commands.
extern std::atomic<uint16_t> g_rfChannelNo;
extern std::atomic<uint16_t> rfAddrOld;

// Opens and configures the port and starts the module's threads; 0, or -1 when the port cannot
// be opened or configured (the radio then stays off).
int rfInit(const char* uartName);
// Stops the threads and closes the port (tests).
void rfStop();

// One step of the search of a radio channel (above 4); positive when it has finished.
int search_rf_device(uint16_t channel);

// One radio command: node address, device address at the node, command (high byte = frame
// byte 1, low byte = frame byte 3) and the send thread's wait class (0 = no wait after it).
struct _rf_frame_t {
    uint16_t channel;
    uint8_t addr;
    uint16_t cmd;
    uint8_t timeout;
};
// Builds one command frame with len (at most 6) value bytes and hands it to the send thread,
// which switches the module to the frame's node first when needed. 10 when taken, -1 when
// refused (radio off or faulted, more than 6 value bytes, queue full).
int controlRfCmd(_rf_frame_t rf_frame, uint8_t* valueBuf, uint8_t len);
// The same; a command without a wait also gets its ticket, for rf_command_done.
int controlRfCmdTicket(_rf_frame_t rf_frame, const uint8_t* valueBuf, uint8_t len, uint32_t* ticket);
// The command of that ticket has been written to the module (or dropped with a line fault), so
// its answer can be waited for from now on.
bool rf_command_done(uint32_t ticket);
// Writes raw bytes to the module at once; the count written, 0 on a short or failed write.
int rfUartWrite(const uint8_t* frame, size_t size);

// The answer-frame cutter. A frame is 0x5A and nine bytes, closed by its count: its tenth byte
// hands it on at once. Bytes outside a frame are ignored; a frame the line leaves unfinished
// when it goes quiet is dropped.
struct rf_frame_cutter_t {
    uint8_t buf[RF_FRAME_LEN] = {};
    uint8_t len = 0;  // bytes of the open frame, 0 while hunting for 0x5A
};
enum rf_cut_e { RF_CUT_NONE = 0, RF_CUT_FRAME = 1, RF_CUT_SHORT = 2 };
// One received byte; on RF_CUT_FRAME out holds the frame that the byte closed.
int rf_frame_cut(rf_frame_cutter_t& c, uint8_t byte, uint8_t out[RF_FRAME_LEN]);
// The line went quiet; an unfinished frame is dropped (RF_CUT_SHORT).
int rf_frame_quiet(rf_frame_cutter_t& c);

// Handles one answer frame of RF_FRAME_LEN bytes from the current node.
void rf_dali_cmd_handel(const uint8_t* buff);

// Radio search state seen by the search step and the tests.
uint8_t rf_search_flag();
// The device found by the radio search, by channel and address; false when none.
struct device_infor_class;
bool rf_found_device(uint16_t channel, uint8_t addr, device_infor_class* out);
