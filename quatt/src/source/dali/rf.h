// RF radio module on its own serial port: radio-linked DALI nodes (channels above 4).
#pragma once
#include <cstdint>

// Opens and configures the port and starts the module's threads.
int rfInit(const char* uartName);

// One step of the search of a radio channel (above 4); positive when it has finished.
int search_rf_device(uint16_t channel);

// One radio command: node address, device address at the node, command (high byte = frame
// byte 1, low byte = frame byte 3) and the send thread's wait class (0 = write at once).
struct _rf_frame_t {
    uint16_t channel;
    uint8_t addr;
    uint16_t cmd;
    uint8_t timeout;
};
// Builds and sends one command frame with len (at most 6) value bytes.
int controlRfCmd(_rf_frame_t rf_frame, uint8_t* valueBuf, uint8_t len);
