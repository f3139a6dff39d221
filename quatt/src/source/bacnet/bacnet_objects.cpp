// The objects of the virtual devices: which objects each device type gets, their present values
// from the registry, and the device control a write of one asks for.
#include <cstring>

#include "bacnet/bacnet.h"
#include "device/device.h"

#include <vector>

// Carries state between the device registry and the BACnet object model. One direction turns a
// present-value write into a control buffer, a mask and a type. The other copies a registry record
// into the objects of its virtual device and works out their reliability. The update functions
// find the device under PublicBacnetBase.mutex, change the objects, note what changed, and queue
// the notes once the lock is released. The bacnet_model_* lookups take no lock themselves and
// return pointers into the linked lists, so a caller holds the lock for as long as it uses the
// result.
bool bacnet_real_write_control(uint32_t object, float value, uint8_t data[32], uint32_t* mask, uint8_t* type) {
    memset(data, 0, 32);
    *type = 0;  // CONTRL_BY_OBJCT_IDLE
    // High byte first: 1000 is 0x03E8, so put16(1, 1000) stores 0x03 in data[1] and 0xE8 in
    // data[2].
    auto put16 = [&](int at, uint32_t v) {
        data[at] = static_cast<uint8_t>(v >> 8);
        data[at + 1] = static_cast<uint8_t>(v);
    };
    switch (object) {
        case OBJECT_INSTANCE_CurrentLevel: put16(1, static_cast<uint32_t>(value)); *mask = 1u << BIT_DPID_DIMMER; return true;
        case OBJECT_INSTANCE_ColorTemperature: put16(3, static_cast<uint32_t>(value)); *mask = 1u << BIT_DPID_CCT; return true;
        case OBJECT_INSTANCE_WhiteColor: data[5] = static_cast<uint8_t>(value); *mask = 1u << BIT_DPID_W; return true;
        case OBJECT_INSTANCE_AmberColor: data[6] = static_cast<uint8_t>(value); *mask = 1u << BIT_DPID_AMBER; return true;
        // The three colours share byte 13, and the mask bit alone tells them apart. The
        // subtraction gives 0, 1 or 2, so the object instances and the BIT_DPID_R bits must both
        // stay consecutive in the order red, green, blue.
        case OBJECT_INSTANCE_RedColor:
        case OBJECT_INSTANCE_GreenColor:
        case OBJECT_INSTANCE_BlueColor:
            data[13] = static_cast<uint8_t>(value);
            *mask = 1u << (BIT_DPID_R + (object - OBJECT_INSTANCE_RedColor));
            *type = 9;  // CONTRL_BACNET
            return true;
        case OBJECT_INSTANCE_XColor:
        case OBJECT_INSTANCE_YColor:
            // A coordinate from 0 to 1 becomes a 16-bit fraction and is truncated: 0.5 gives
            // 32767, stored as 0x7F and 0xFF in bytes 13 and 14.
            put16(13, static_cast<uint32_t>(value * 65535.0f));
            *mask = 1u << (object == OBJECT_INSTANCE_XColor ? BIT_DPID_X : BIT_DPID_Y);
            *type = 9;
            return true;
        // The mask is left untouched here, so the caller must go by the return value before
        // reading it.
        default: return false;
    }
}

// Maps one object instance to its field in the registry data. On false *value is not written, and
// update_bacnet_device_status() leaves such an object as it is.
bool bacnet_reported_value(uint32_t object, const device_data_class& d, float* value) {
    switch (object) {
        case OBJECT_INSTANCE_OnOff:
        case OBJECT_INSTANCE_OccupancyState:
        case OBJECT_INSTANCE_KeyId: *value = d.status; return true;
        case OBJECT_INSTANCE_CurrentLevel: *value = static_cast<float>(d.dimmer) * 10.0f; return true;
        // A million divided by mirek gives kelvin: 250 mirek reads as 4000. A stored 0 is reported
        // as 0 to avoid dividing by it.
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
        // The four event objects are judged against the same data point, so the one that matches
        // reads 1 and the other three read 0. A new event thereby clears the previous one.
        case OBJECT_INSTANCE_ShortPressEvent:
        case OBJECT_INSTANCE_LongPressStartEvent:
        case OBJECT_INSTANCE_LongPressStopEvent:
        case OBJECT_INSTANCE_DoublePressEvent: {
            // The event code is the data point less one: 0 short, 1 long, 2 double, 4 end of long.
            uint32_t own;
            // A data value of 3 gives code 2, a double press. A value of 0 gives -1 and ends in
            // the default, which leaves the event objects as they were.
            switch (static_cast<int>(d.dataValue) - 1) {
                case 0: own = OBJECT_INSTANCE_ShortPressEvent; break;
                case 1: own = OBJECT_INSTANCE_LongPressStartEvent; break;
                case 2: own = OBJECT_INSTANCE_DoublePressEvent; break;
                case 4: own = OBJECT_INSTANCE_LongPressStopEvent; break;
                default: return false;
            }
            *value = object == own ? 1.0f : 0.0f;
            return true;
        }
        default: return false;
    }
}

// The first match wins, so the order sets the priority: a device that is offline and also has a
// lamp failure gives 12, not 14. Zero means no fault.
uint32_t bacnet_device_reliability(const channel_device_t& d) {
    if (!d.onoffline) return 12;   // communication-failure
    if (d.gearFailure) return 8;   // process-error
    if (d.lampFailure) return 14;  // monitored-object-fault
    return 0;
}

// The result has three meanings: 0 accepts the name, a negative value refuses it without an error
// code, and a positive value is the error code to report. With the current name "Lamp_A05",
// "Hall_A05" passes and "Hall_A06" gives -1. Both lengths are tested first so that the pointers to
// the last four characters stay inside the strings.
int bacnet_device_name_check(const char* current, const char* name, size_t length) {
    const size_t have = strlen(current);
    // The default names end in "_A" and the short address: a new name keeps that ending.
    if (length < 4 || have < 4 || memcmp(current + have - 4, name + length - 4, 4) != 0) return -1;
    if (length >= BACNET_NAME_ROOM) return static_cast<int>(bacnetConstants.ERROR_VALUE_OUT_OF_RANGE);
    return 0;
}

bool bacnet_main_port(uint32_t dev, uint16_t type, uint32_t obj) {
    return dev == publicDatabase.mainDevice.instance && type == bacnetConstants.OBJECT_TYPE_NETWORK_PORT &&
           obj == BACNET_MAIN_PORT_INSTANCE;
}

BacnetDevice_t* bacnet_model_device(uint32_t instance) {
    for (auto* n = PublicBacnetBase.BacnetVirtualNetWork; n; n = n->next)
        for (auto* d = n->BacnetDevice; d; d = d->next)
            if (d->instance == instance) return d;
    return nullptr;
}

// A null device is accepted, so the result of bacnet_model_device() can be passed on unchecked.
// Type and instance are both compared, because BACnet instance numbers are unique only within one
// object type.
DeviceObjInstance_t* bacnet_model_object(BacnetDevice_t* d, uint16_t type, uint32_t obj) {
    if (!d) return nullptr;
    for (auto* o = d->DeviceObjInstance; o; o = o->next)
        if (o->instance == obj && o->Constants == type) return o;
    return nullptr;
}

BacnetVirtualNetWork_t* bacnet_model_network_by_port(uint32_t port) {
    for (auto* n = PublicBacnetBase.BacnetVirtualNetWork; n; n = n->next)
        if (n->networkPortInstance == port) return n;
    return nullptr;
}

namespace {

// Holds plain identifiers instead of pointers, so a note remains usable after the model lock is
// released, whatever then happens to the lists.
struct noted_update {
    uint32_t device;
    uint16_t type;
    uint32_t object;
    uint32_t property;
};

// The virtual device of a registry record; the caller holds the model lock.
BacnetDevice_t* device_of(const device_infor_class& info) {
    for (auto* n = PublicBacnetBase.BacnetVirtualNetWork; n; n = n->next) {
        // The source network number counts from 1 and the channel from 0, so channel 0 belongs to
        // network 1.
        if (n->sourceNetworkNo != info.channel + 1) continue;
        for (auto* d = n->BacnetDevice; d; d = d->next)
            if (d->addr == info.mDevAddr && d->channel == info.channel && d->devType == info.mDevType) return d;
    }
    return nullptr;
}

}  // namespace

void bacnet_identify_expiry(uint64_t now, bool queue) {
    std::vector<noted_update> due;
    {
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        for (auto* n = PublicBacnetBase.BacnetVirtualNetWork; n; n = n->next)
            for (auto* d = n->BacnetDevice; d; d = d->next)
                for (auto* o = d->DeviceObjInstance; o; o = o->next) {
                    // A deadline of 0 means that no reset is pending. The reset happens once now
                    // reaches the deadline, and clearing the deadline below makes it happen once.
                    if (o->instance != OBJECT_INSTANCE_DeviceIdentify || !o->identifyResetDeadlineMs ||
                        now < o->identifyResetDeadlineMs)
                        continue;
                    o->presentValue = 0;
                    o->identifyResetDeadlineMs = 0;
                    // The value is reset in any case; the flag and the device's isAddDeviceNo
                    // decide only whether the change is queued.
                    if (queue && d->isAddDeviceNo)
                        due.push_back({d->instance, bacnetConstants.OBJECT_TYPE_BINARY_VALUE, o->instance,
                                       bacnetConstants.PROPERTY_IDENTIFIER_PRESENT_VALUE});
                }
    }
    for (const auto& u : due) bacnet_queue_value_updated(u.device, u.type, u.object);
}

void update_bacnet_device_fault_status(channel_device_t cd) {
    bacnet_group_fault_mark_dirty();
    const device_infor_class& info = cd.mDeviceInfor;
    // Types 0x0100 to 0x0106 on channels 0 to 4 go on. The group fault state has been marked dirty
    // before this test, so that happens for the other records too.
    if (info.mDevType < 0x0100 || info.mDevType > 0x0106 || info.channel > 4) return;
    const uint32_t reliability = bacnet_device_reliability(cd);
    const auto& c = bacnetConstants;
    std::vector<noted_update> noted;
    {
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        BacnetDevice_t* d = device_of(info);
        if (!d) return;
        // Until the initial I-Am has been sent, changes are stored in the model but not queued.
        const bool note = bacnet_initial_i_am_sent() && d->isAddDeviceNo;
        auto add = [&](const DeviceObjInstance_t* o, uint32_t property) {
            if (note && noted.size() < 96) noted.push_back({d->instance, static_cast<uint16_t>(o->Constants), o->instance, property});
        };
        for (auto* o = d->DeviceObjInstance; o; o = o->next) {
            // Starting from the stored value means an object that is not one of the three failure
            // objects does not count as changed in value.
            float value = o->presentValue;
            bool is_failure = true;
            if (o->instance == OBJECT_INSTANCE_LampFailure) value = cd.lampFailure ? 1.0f : 0.0f;
            else if (o->instance == OBJECT_INSTANCE_GearFailure) value = cd.gearFailure ? 1.0f : 0.0f;
            else if (o->instance == OBJECT_INSTANCE_CommunicationFailure) value = cd.onoffline ? 0.0f : 1.0f;
            else is_failure = false;
            const bool value_changed = value != o->presentValue;
            const bool reliability_changed = reliability != o->reliability;
            // A failure object's value is its in-alarm flag and a reliability other than 0 the
            // fault flag: a change of either is a change of Status_Flags, which the stack tells
            // every subscriber of the object once.
            const bool flags_changed = (is_failure && value_changed) || ((reliability != 0) != (o->reliability != 0));
            // The comparisons above need the old values, so the stores must stay below them.
            o->presentValue = value;
            o->reliability = reliability;
            if (flags_changed) {
                add(o, c.PROPERTY_IDENTIFIER_STATUS_FLAGS);
                // The flags note stands for the whole change; going on would queue further notes
                // for the same object.
                continue;
            }
            if (value_changed) add(o, c.PROPERTY_IDENTIFIER_PRESENT_VALUE);
            if (reliability_changed) add(o, c.PROPERTY_IDENTIFIER_RELIABILITY);
        }
    }
    for (const auto& u : noted) bacnet_queue_property_updated(u.device, u.type, u.object, u.property);
}

void update_bacnet_device_status(channel_device_t cd) {
    std::vector<noted_update> changed;
    {
        std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
        BacnetDevice_t* d = device_of(cd.mDeviceInfor);
        if (!d) return;
        const bool note = bacnet_initial_i_am_sent() && d->isAddDeviceNo;
        for (auto* o = d->DeviceObjInstance; o; o = o->next) {
            float v;
            if (!bacnet_reported_value(o->instance, cd.mDeviceData, &v)) continue;
            if (o->instance == OBJECT_INSTANCE_OnOff) d->status = static_cast<uint8_t>(v);
            if (o->instance == OBJECT_INSTANCE_CurrentLevel) {
                d->presentValue = v;
                // Keeps the last level above zero: after 600 and then 0, presentValue is 0 and
                // presentValueOld is still 600.
                if (v > 0) d->presentValueOld = v;
            }
            // Comes after the device fields are refreshed, so those follow the record even when
            // the object already holds the value.
            if (v == o->presentValue) continue;
            o->presentValue = v;
            if (note && changed.size() < 32)
                changed.push_back({d->instance, static_cast<uint16_t>(o->Constants), o->instance,
                                   bacnetConstants.PROPERTY_IDENTIFIER_PRESENT_VALUE});
        }
    }
    for (const auto& u : changed) bacnet_queue_value_updated(u.device, u.type, u.object);
}
