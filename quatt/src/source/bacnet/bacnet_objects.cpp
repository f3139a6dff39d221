// The objects of the virtual devices: which objects each device type gets, their present values
// from the registry, and the device control a write of one asks for.
#include <cstring>

#include "bacnet/bacnet.h"
#include "device/device.h"

bool bacnet_real_write_control(uint32_t object, float value, uint8_t data[32], uint32_t* mask, uint8_t* type) {
    memset(data, 0, 32);
    *type = 0;  // CONTRL_BY_OBJCT_IDLE
    auto put16 = [&](int at, uint32_t v) {
        data[at] = static_cast<uint8_t>(v >> 8);
        data[at + 1] = static_cast<uint8_t>(v);
    };
    switch (object) {
        case OBJECT_INSTANCE_CurrentLevel: put16(1, static_cast<uint32_t>(value)); *mask = 1u << BIT_DPID_DIMMER; return true;
        case OBJECT_INSTANCE_ColorTemperature: put16(3, static_cast<uint32_t>(value)); *mask = 1u << BIT_DPID_CCT; return true;
        case OBJECT_INSTANCE_WhiteColor: data[5] = static_cast<uint8_t>(value); *mask = 1u << BIT_DPID_W; return true;
        case OBJECT_INSTANCE_AmberColor: data[6] = static_cast<uint8_t>(value); *mask = 1u << BIT_DPID_AMBER; return true;
        case OBJECT_INSTANCE_RedColor:
        case OBJECT_INSTANCE_GreenColor:
        case OBJECT_INSTANCE_BlueColor:
            data[13] = static_cast<uint8_t>(value);
            *mask = 1u << (BIT_DPID_R + (object - OBJECT_INSTANCE_RedColor));
            *type = 9;  // CONTRL_BACNET
            return true;
        case OBJECT_INSTANCE_XColor:
        case OBJECT_INSTANCE_YColor:
            put16(13, static_cast<uint32_t>(value * 65535.0f));
            *mask = 1u << (object == OBJECT_INSTANCE_XColor ? BIT_DPID_X : BIT_DPID_Y);
            *type = 9;
            return true;
        default: return false;
    }
}

bool bacnet_reported_value(uint32_t object, const device_data_class& d, float* value) {
    switch (object) {
        case OBJECT_INSTANCE_OnOff:
        case OBJECT_INSTANCE_OccupancyState:
        case OBJECT_INSTANCE_KeyId: *value = d.status; return true;
        case OBJECT_INSTANCE_CurrentLevel: *value = static_cast<float>(d.dimmer) * 10.0f; return true;
        case OBJECT_INSTANCE_ColorTemperature:  // the registry holds mirek
            *value = d.ctValue ? 1000000.0f / static_cast<float>(d.ctValue) : 0.0f;
            return true;
        case OBJECT_INSTANCE_RedColor: *value = d.rValue; return true;
        case OBJECT_INSTANCE_GreenColor: *value = d.gValue; return true;
        case OBJECT_INSTANCE_BlueColor: *value = d.bValue; return true;
        case OBJECT_INSTANCE_WhiteColor: *value = d.wValue; return true;
        case OBJECT_INSTANCE_AmberColor: *value = d.amber; return true;
        case OBJECT_INSTANCE_XColor: *value = static_cast<float>(d.xValue) / 65535.0f; return true;
        case OBJECT_INSTANCE_YColor: *value = static_cast<float>(d.yValue) / 65535.0f; return true;
        case OBJECT_INSTANCE_IllumMeasuredValue: *value = d.dataValue; return true;
        default: return false;
    }
}
