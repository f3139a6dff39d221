// Enable state and mode of a sensor: the model flags, the links of other sensors that name it,
// the registry's enable state and the DALI-2 instance on the bus change together.
#include <cstring>
#include <memory>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "device/device_config.h"
#include "device/device_report.h"
#include "platform/db.h"
#include "platform/model_change.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

namespace {

constexpr uint8_t kEnableInstance = 0x62;
constexpr uint8_t kDisableInstance = 0x63;
constexpr uint8_t kSetEventFilter = 0x68;

void send_enable_frames(const sensor_t& s, uint8_t instance) {
    const uint8_t sa = static_cast<uint8_t>(s.address & 0xFF);
    set_onoff_dali2_event(sa, instance, s.status == 1 ? kEnableInstance : kDisableInstance, 1);
    const uint8_t addrByte = static_cast<uint8_t>(sa * 2 + 1);
    if (s.devType == SENSOR_TYPE_OCCUPY) {
        if (s.status == 1) modify_dali2_event_source(0x1F, addrByte, instance, kSetEventFilter, 1);
    } else {
        modify_dali2_event_source(s.status == 1 ? 1 : 0, addrByte, instance, kSetEventFilter, 1);
    }
}

// Every sensor that links to the identity gets the new link state, whatever its place in the
// list; LinkFlag is recomputed from the record, so enabling twice or disabling a link that was
// never enabled cannot leave stray bits that keep a disabled sensor running. The caller holds
// the sensor lock; true when the identity is a sensor of the model.
bool apply_onoff_locked(const sensor_t& in, uint8_t type, bool* linkMatched) {
    bool own = false;
    for (sensor_t* r = pulbicSenor.sensor; r; r = r->next) {
        for (link_sensor_t* l = r->link_sensor; l; l = l->next) {
            if (l->devType == in.devType && l->channel == in.channel && l->address == in.address &&
                sn_eq(l->gwSn, in.gwSn)) {
                l->status = in.status;
                if (type != 0) LinkSensor_update_db(*l);
                r->LinkFlag = sensor_link_flag(*r);
                LOG_DEBUG("linkFlag:%04X", r->LinkFlag);
                if (linkMatched) *linkMatched = true;
                break;
            }
        }
        if (sensor_same(*r, in)) {
            r->status = in.status;
            r->LinkFlag = sensor_link_flag(*r);
            if (type != 0) Sensor_update_db(*r);
            own = true;
        }
    }
    return own;
}

void create_sensor(const sensor_t& in) {
    sensor_t n{};
    n.devType = in.devType;
    n.channel = in.channel;
    n.address = in.address;
    n.status = in.status;
    std::memcpy(n.gwSn, in.gwSn, sizeof n.gwSn);
    insert_Sensor(n, sensorDpid_t{}, 0);
    Sensor_update_db(n);
}

}  // namespace

int set_sensor_onoff(sensor_t in, uint8_t type) {
    in.gwSn[sizeof in.gwSn - 1] = 0;
    // A switch that is stored is one change: its frames and the registry's state wait for its
    // rows' commit, and a failed commit puts the model back, so nothing of it is left.
    std::unique_ptr<model_change<sensor_model_backup>> change;
    if (type != 0) {
        change = std::make_unique<model_change<sensor_model_backup>>(sensorSql);
        if (!change->open()) return -1;
    }
    device_infor_class dev{};
    dev.mDevType = in.devType;
    dev.channel = in.channel;
    dev.mDevAddr = in.address;
    int instance = getDevcieInstanceType(dev);
    if (instance < 0) instance = 0;
    LOG_DEBUG("instanceNo:%d", instance);
    if (!effect_hold_defer([dev, in] { set_device_status_enable(dev, in.status); }))
        set_device_status_enable(dev, in.status);
    bool own = false;
    {
        std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
        send_enable_frames(in, static_cast<uint8_t>(instance));
        own = apply_onoff_locked(in, type, nullptr);
    }
    if (!own && type != 0) create_sensor(in);
    return change && !change->commit() ? -1 : 0;
}

int set_sensor_onoff_by_panel(sensor_t in, uint8_t type, uint8_t instanceNo) {
    in.gwSn[sizeof in.gwSn - 1] = 0;
    bool own = false, link = false;
    {
        std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
        send_enable_frames(in, instanceNo);
        own = apply_onoff_locked(in, type, &link);
    }
    if (!own && !link && type != 0) create_sensor(in);
    return 0;
}

void sensor_onoff_panel_hook(uint16_t devType, uint16_t channel, uint16_t address, uint8_t status, uint8_t type,
                             uint8_t instanceNo) {
    sensor_t s{};
    s.devType = devType;
    s.channel = channel;
    s.address = address;
    s.status = status;
    copy_sn(s.gwSn, reinterpret_cast<const uint8_t*>(board_common_infor.boardSn));
    set_sensor_onoff_by_panel(s, type, instanceNo);
}

void set_sensor_mode(sensor_t in, sensor_mode_t mode, uint8_t type) {
    in.gwSn[sizeof in.gwSn - 1] = 0;
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    for (sensor_t* r = pulbicSenor.sensor; r; r = r->next) {
        if (!sensor_same(*r, in)) continue;
        LOG_DEBUG("in sensor_mode:%d,time value:%d", mode.type, mode.timeValue);
        r->sensor_mode.timeValue = r->sensor_mode.timeValueOld = mode.timeValue;
        r->sensor_mode.type = mode.type;
        if (type != 0) insert_sensor_mode_db(in, mode);
        return;
    }
}

int get_sensor_status(uint16_t devType, uint16_t channel, uint16_t address, const char* gwSn) {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    for (sensor_t* r = pulbicSenor.sensor; r; r = r->next)
        if (r->devType == devType && r->channel == channel && r->address == address && sn_eq_text(r->gwSn, gwSn ? gwSn : ""))
            return r->status ? 1 : 0;
    return -1;
}
