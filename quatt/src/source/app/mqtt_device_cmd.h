// Device commands over MQTT (delete, read back, control, parameter read and write, rename);
// the handler itself, mqtt_handle_device_cmd, is declared with the other domain handlers in
// app/mqtt_handle.h. The bus search command lives in app/mqtt_search.h.
#pragma once
#include <cstddef>
#include <cstdint>

// Size of one parameter-read request record on the device-bus ring.
constexpr size_t MQTT_PARAM_READ_RECORD_MAX = 128;
// Longest msgId a record carries (the rest of the text is cut).
constexpr size_t MQTT_PARAM_READ_MSGID_MAX = MQTT_PARAM_READ_RECORD_MAX - 9;

// Builds the parameter-read request record [client u32][type u16][channel u16][address u8]
// [msgId text], all high byte first, into out (at least MQTT_PARAM_READ_RECORD_MAX bytes);
// returns its length.
size_t mqtt_param_read_record(uint8_t* out, int clientFd, uint16_t devType, uint16_t channel, uint8_t address,
                              const char* msgid);
