// What the four-channel command fuzz targets share: the request their input carries, a
// registry of gear to work on, and emptying the rings the handlers write into. Include
// fuzz_env.h first (private root, logging off, no commands).
#pragma once
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "platform/owners.h"

// The request of one input: the bytes after the first (which picks the command) parsed as
// JSON, with its msgId as the handlers take it. The input holds at least the first byte.
struct fuzz_request {
    fuzz_request(const uint8_t* data, size_t size) {
        std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        root.reset(cJSON_Parse(text.c_str()));
        if (!root) return;
        cJSON* m = cJSON_GetObjectItem(root.get(), "msgId");
        if (cJSON_IsString(m) && m->valuestring) {
            msg_id = m;
            snprintf(msgid, sizeof msgid, "%s", m->valuestring);
        }
    }
    cjson_ptr root;
    cJSON* msg_id = nullptr;  // the msgId item when it is a string
    char msgid[128] = {};
};

// The frame rings and the device registry with its databases, as the command handlers use them.
inline void fuzz_registry_init() {
    frame_init();
    mqtt_frame_init();
    deviceBusFrameInit();
    deviceStatusFrameInit();
    sensor_frame_init();
    public_bus_device_init();
    device_sql_init();
    dev_paramer_db_init();
}

// The device rings and registry alone, as the device commands and the dispatcher use them.
inline void fuzz_device_registry_init() {
    deviceBusFrameInit();
    sensor_frame_init();
    public_bus_device_init();
    device_sql_init();
    dev_paramer_db_init();
}

// Registers count gear at addresses 0.. on one channel, cycling through kinds device types
// from the dimmer on.
inline void fuzz_add_gear(uint16_t channel, uint16_t count, uint16_t kinds) {
    for (uint16_t a = 0; a < count; ++a) {
        device_infor_class d{};
        d.dt = 1;
        d.mDevType = static_cast<uint16_t>(DEV_TYPE_DIMMER + a % kinds);
        d.mCode = device_mcode_by_type(d.mDevType);
        d.channel = channel;
        d.mDevAddr = a;
        insert_bus_device_public(d, device_parame_t{}, device_data_class{}, 0);
    }
}

// Puts three gear on channel 0 back after a delete, so later inputs still find devices.
inline void fuzz_restock_gear() {
    if (get_channel_device_sum(0) >= 3) return;
    fuzz_add_gear(0, 3, 3);
}

// Empties the transmit, MQTT, device-bus and device-status rings, so that they never fill up.
inline void fuzz_drain_rings() {
    uint8_t frame[256];
    uint16_t n = 0, sum = 0;
    uint8_t type = 0;
    while (uartTxFrameRead(frame, &n, &sum, &type) == 1) {
    }
    uint8_t flag = 0;
    while (mqttTxFrameRead(frame, &n, &flag) == 1) {
    }
    while (deviceBusFrameRead(frame, &n) == 1) {
    }
    while (deviceStatusFrameRead(frame, &n) == 1) {
    }
}
