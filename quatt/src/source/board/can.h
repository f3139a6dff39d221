// CAN port can0: frames with identifier 0x11 are reported as hex and, in the short control
// format (see rs485.h), control lights.
#pragma once
#include <cstdint>

// Brings can0 up and starts the reader; 0, or -1 when the thread cannot start.
int can_init();
// Sends one frame with identifier 0x11: dataLen (at most 8) bytes, zero-padded to 8; 0 or -1.
int can_write(const uint8_t* dataBuf, uint8_t dataLen);
