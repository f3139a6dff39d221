// RS-485 ports A (/dev/ttyS3) and B (/dev/ttyS4): everything received is reported as hex, and
// a message in the short control format controls lights.
#pragma once
#include <cstddef>
#include <cstdint>

#include "device/device.h"

enum RS485_TYPE_E { RS485A = 1, RS485B = 2 };

// One light control carried by an RS-485 message or a CAN frame: channel (2 bytes), device type
// (2), address, an unused byte, the property code 20-27 and the control data block from its start
// up to the last byte the property uses. A message shorter than that is no control: the block's
// missing bytes would be read as zeros (a level or colour of 0).
struct relay_control_t {
    device_infor_class device;
    uint32_t dpid;
    uint8_t flag;  // CONTRL_CMD_BROADCAST for device type FFFF, else CONTRL_CMD_APP
    uint8_t data[32];
};
// The length of the control message at the start of bytes (what follows it is not read), or 0
// when they do not start with one.
size_t relay_control_parse(const uint8_t* bytes, size_t len, relay_control_t* out);
// Parses the messages one after another and, for each on a listed channel, controls the lights;
// bytes after the last whole message (a line end, say) are left alone.
void relay_control_apply(const uint8_t* bytes, size_t len);

// Opens both ports and starts their readers; 0 when port B runs, else -1.
int RS485InitGloable();
// Writes to port A (1) or B (2); size when written, 0 for size 0, else -1.
int rs485_write(const uint8_t* frame, uint16_t size, int type);
// Publishes {"cmd", ["type"], "msgId", "data": the bytes as hex, "ack": true} to the broker's clients.
void relay_publish_report(const char* cmd, const char* type, const uint8_t* bytes, size_t n);
