// What the single-bus command fuzz targets share: the start-up their handlers need, gear in the
// registry to work on, and emptying the rings the handlers write into. Include fuzz_env.h first
// (private root, logging off, no commands).
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/mqtt_handle.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "mqttServer/mqtt_report.h"
#include "platform/owners.h"

// True for a payload whose command ends the process ("resetGateway" ends with _exit), read as
// the dispatcher reads it: such an input would end the whole fuzz run.
inline bool fuzz_mx_ends_process(const char* payload) {
    cjson_ptr root(cJSON_Parse(payload));
    const cJSON* cmd = root ? cJSON_GetObjectItem(root.get(), "cmd") : nullptr;
    return cJSON_IsString(cmd) && cmd->valuestring && std::strcmp(cmd->valuestring, "resetGateway") == 0;
}

// One payload through the command chain, unless it would end the process.
inline void fuzz_mx_dispatch(int client, const std::string& payload) {
    if (!fuzz_mx_ends_process(payload.c_str())) MqttMessageHandle(client, payload.c_str());
}

// The rings, the device database and registry, and the system marked as running.
inline void fuzz_mx_base_init() {
    frame_init();
    mqtt_frame_init();
    sensor_frame_init();
    deviceBusFrameInit();
    device_db_open();
    device_registry_init();
    entrySystemFlag.store(1);
}

// A device of that type on channel 0 (gear below 0x0200, input devices above).
inline void fuzz_mx_add_device(uint16_t type, uint16_t addr) {
    device_infor_class d{};
    d.dt = type < 0x0200 ? 1 : 2;
    d.mDevType = type;
    d.mDevAddr = addr;
    insert_device_db(d, device_paramer_t{}, device_data_class{}, 0);
}

// What fuzz_mx_drain empties: each ring, the commands' reply states, and whether the MQTT
// messages are run through the status report first.
enum : unsigned {
    kDrainUart = 1u << 0,
    kDrainMqtt = 1u << 1,
    kDrainSensor = 1u << 2,
    kDrainDeviceBus = 1u << 3,
    kDrainReplyStates = 1u << 4,
    kDrainReportStatus = 1u << 5,
};

inline void fuzz_mx_drain(unsigned what) {
    uint8_t buf[2048];
    uint16_t size = 0, sum = 0;
    uint8_t type = 0, flag = 0;
    if (what & kDrainUart)
        while (uartTxFrameRead(buf, &size, &sum, &type) == FRAME_RING_OK && size) {
        }
    if (what & kDrainMqtt)
        while (mqttTxFrameRead(buf, &size, &flag) == FRAME_RING_OK && size) {
            if ((what & kDrainReportStatus) && size <= 128) report_device_status_iot(buf, static_cast<uint8_t>(size));
        }
    if (what & kDrainSensor)
        while (sensorFrameRead(buf, &size) == FRAME_RING_OK && size) {
        }
    if (what & kDrainDeviceBus)
        while (deviceBusFrameRead(buf, &size) == FRAME_RING_OK && size) {
        }
    if (what & kDrainReplyStates) {
        mqtt_cmd_status_t who{};
        for (int i = 0; i < 16; ++i) mqtt_cmd_status_take(static_cast<uint16_t>(1u << i), &who);
    }
}
