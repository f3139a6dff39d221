// Device parameter reads: the "getDevParamRes", "getSensorArgvRes" and "getPanelArgRes" answers
// built from a device's record (see device_paramer.h).
#include "device/device_paramer.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "board/board.h"
#include "common/log.h"
#include "platform/owners.h"
#include "dali/dali_cmd.h"
#include "dali/uart2.h"
#include "device/deviceDb.h"
#include "device/device_poll.h"
#include "sensor/sensor.h"
#include "dali/mcu_frame.h"

namespace {

void add_bits(cJSON* obj, const char* key, uint16_t mask) {
    cJSON* a = cJSON_AddArrayToObject(obj, key);
    for (int n = 0; n < 16 && a; ++n)
        if (mask & (1u << n)) cJSON_AddItemToArray(a, cJSON_CreateNumber(n));
}

// The answer for one record; nullptr for a type that has none. An input device read from the bus
// answers with the keys of the values the read queried.
cJSON* answer(const channel_device_t& d, const char* msgid, bool from_bus) {
    const device_infor_class& i = d.mDeviceInfor;
    const device_parame_t& p = d.device_paramer;
    const uint16_t t = i.mDevType;
    const char* cmd = nullptr;
    if (is_gear_type(t))
        cmd = "getDevParamRes";
    else if (t == DEV_TYPE_MOTION || t == DEV_TYPE_ILLUMINANCE)
        cmd = "getSensorArgvRes";
    else if (is_panel_type(t))
        cmd = "getPanelArgRes";
    else
        return nullptr;
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return nullptr;
    cJSON* r = root.get();
    cJSON_AddStringToObject(r, "cmd", cmd);
    cJSON_AddStringToObject(r, "msgId", msgid ? msgid : "");
    char sn[sizeof board_common_infor.boardSn + 1] = {};
    memcpy(sn, board_common_infor.boardSn, sizeof board_common_infor.boardSn);
    cJSON_AddStringToObject(r, "gwSn", sn);
    char type[8];
    if (i.dt == 2 && i.instanceValue >= 2 && !from_bus)
        snprintf(type, sizeof type, "%04X%02X", t, static_cast<unsigned>((i.instanceNo + 1) & 0xFF));
    else
        snprintf(type, sizeof type, "%04X", t);
    cJSON_AddStringToObject(r, "devType", type);
    cJSON_AddNumberToObject(r, "channel", i.channel);
    cJSON_AddNumberToObject(r, "address", i.mDevAddr);
    if (is_gear_type(t)) {
        cJSON* o = cJSON_AddObjectToObject(r, "paramer");
        if (!o) return nullptr;
        cJSON_AddNumberToObject(o, "fadeTime", p.fadeTime);
        cJSON_AddNumberToObject(o, "fadeRate", p.fadeRate);
        cJSON_AddNumberToObject(o, "powerStatus", p.powerStatus);
        cJSON_AddNumberToObject(o, "systemFailureStatus", p.systemFailStatus);
        cJSON_AddNumberToObject(o, "maxBrightness", p.maxBrightness);
        cJSON_AddNumberToObject(o, "minBrightness", p.minBrightness);
        if (t == DEV_TYPE_CCT) {
            cJSON_AddNumberToObject(o, "cctCool", p.coolCCT);
            cJSON_AddNumberToObject(o, "cctWarm", p.warmCCT);
            cJSON_AddNumberToObject(o, "phyCctCool", p.phyCoolCCT);
            cJSON_AddNumberToObject(o, "phyCctWarm", p.phyWarmCCT);
        }
        // Watts as stored, to two decimals, without the float's tail.
        cJSON_AddNumberToObject(o, "standbyPower", std::round(p.standbyPower * 100.0) / 100.0);
        cJSON_AddNumberToObject(o, "maxPower", std::round(p.maxPower * 100.0) / 100.0);
        cJSON_AddNumberToObject(o, "drivingCurrent", p.drivingCurrent);
        cJSON_AddNumberToObject(o, "waringRuntimeMax", p.runningTimeMax);
        cJSON_AddNumberToObject(o, "runtimeThresholds", p.runningTimeThreshold);
        cJSON_AddNumberToObject(o, "waringTemperatureMax", p.tempMax);
        cJSON_AddNumberToObject(o, "tempThresholds", p.tempThreshold);
        add_bits(o, "daliGroup", p.groupId);
        add_bits(o, "daliScene", p.sceneId);
        LOG_DEBUG("groupId:%04x", p.groupId);
        LOG_DEBUG("sceneId:%04x", p.sceneId);
    } else if (from_bus && (t == DEV_TYPE_MOTION || t == DEV_TYPE_ILLUMINANCE)) {
        cJSON* o = cJSON_AddObjectToObject(r, "data");
        if (!o) return nullptr;
        if (t == DEV_TYPE_MOTION) cJSON_AddNumberToObject(o, "occpyTime", p.occpyTime);
        cJSON_AddNumberToObject(o, "reportTime", p.reportTime);
        cJSON_AddNumberToObject(o, "downTime", p.downTime);
        if (t == DEV_TYPE_MOTION) {
            cJSON_AddNumberToObject(o, "coverage", p.coverage);
            cJSON_AddNumberToObject(o, "sensitivity", p.sensitivity);
        }
        cJSON_AddNumberToObject(o, "eventSource", p.eventSource);
        cJSON_AddNumberToObject(o, "eventFilter", p.eventFilter);
    } else if (from_bus) {
        cJSON* o = cJSON_AddObjectToObject(r, "paramer");
        if (!o) return nullptr;
        cJSON_AddNumberToObject(o, "shortTime", p.keyShortTime);
        cJSON_AddNumberToObject(o, "doubleTime", p.keyDoubleTime);
        cJSON_AddNumberToObject(o, "longTime", p.keyLongTime);
        cJSON_AddNumberToObject(o, "eventSource", p.eventSource);
        cJSON_AddNumberToObject(o, "eventFilter", p.eventFilter);
    } else if (t == DEV_TYPE_MOTION || t == DEV_TYPE_ILLUMINANCE) {
        cJSON* o = cJSON_AddObjectToObject(r, "data");
        if (!o) return nullptr;
        cJSON_AddNumberToObject(o, "enable", p.enableStatus);
        cJSON_AddNumberToObject(o, "eventSource", p.eventSource);
        cJSON_AddNumberToObject(o, "eventFilter", p.eventFilter);
        cJSON_AddNumberToObject(o, "reportTime", p.reportTime);
        cJSON_AddNumberToObject(o, "downTime", p.downTime);
        if (t == DEV_TYPE_MOTION) {
            cJSON_AddNumberToObject(o, "occpyTime", p.occpyTime);
            cJSON_AddNumberToObject(o, "sensitivity", p.sensitivity);
            cJSON_AddNumberToObject(o, "coverage", p.coverage);
        }
    } else {
        cJSON* o = cJSON_AddObjectToObject(r, "paramer");
        if (!o) return nullptr;
        cJSON_AddNumberToObject(o, "enable", p.enableStatus);
        cJSON_AddNumberToObject(o, "eventSource", p.eventSource);
        cJSON_AddNumberToObject(o, "eventFilter", p.eventFilter);
        cJSON_AddNumberToObject(o, "shortPressTime", p.keyShortTime);
        cJSON_AddNumberToObject(o, "doublePressTime", p.keyDoubleTime);
        cJSON_AddNumberToObject(o, "longPressTime", p.keyLongTime);
        if (t == DEV_TYPE_PANEL_ROTARY) {
            cJSON_AddNumberToObject(o, "reportTime", p.reportTime);
            cJSON_AddNumberToObject(o, "downTime", p.downTime);
        }
    }
    return root.release();
}

}  // namespace

namespace {

// Writes the printed answer of the record into out; false when there is none.
bool write_answer(const channel_device_t& d, const char* msgid, char* out, int* len, bool from_bus) {
    cjson_ptr reply(answer(d, msgid, from_bus));
    if (!reply || !out) return false;
    char* text = cJSON_Print(reply.get());
    if (!text) return false;
    size_t n = strlen(text);
    bool ok = n < static_cast<size_t>(DEV_PARAMER_TEXT_MAX);
    if (ok) {
        memcpy(out, text, n + 1);
        if (len) *len = static_cast<int>(n);
    }
    cJSON_free(text);
    return ok;
}

// ---- the read from the bus, one step per call ----

struct bus_query_t {
    uint16_t cmd;  // 0x2000 gear, 0x3000 input device, 0x2009 colour value
    uint8_t op;    // opcode, or DTR0 of a colour-value query
    uint8_t wait;  // calls to wait for the answer
};

// A DALI answer comes within tens of milliseconds; a query waits a few calls for it (about half a
// second) and a gear that missed this many queries in a row is taken as silent: the read ends
// with the values known.
constexpr uint8_t kQueryWait = 5;
constexpr int kSilentAfter = 2;

struct read_state_t {
    int cycleCurStatus;  // index of the current query
    int waiting;         // 0 query step, 1 wait step
    uint16_t queryCmd;
    uint8_t opcode;
    int timeOut;
    int missed;
    device_infor_class device;  // the device the read belongs to
};
read_state_t rd;

std::vector<bus_query_t> queries_for(uint16_t t) {
    std::vector<bus_query_t> q;
    auto add = [&](uint16_t cmd, std::initializer_list<uint8_t> ops) {
        for (uint8_t op : ops) q.push_back({cmd, op, kQueryWait});
    };
    if (is_gear_type(t)) {
        add(0x2000, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xC0, 0xC1});
        for (uint8_t s = 0; s < 16; ++s) q.push_back({0x2000, static_cast<uint8_t>(0xB0 + s), kQueryWait});
        if (t == DEV_TYPE_CCT) add(0x2009, {131, 129, 128, 130, 132});
    } else if (t == DEV_TYPE_MOTION) {
        add(0x3000, {0x8B, 0x83, 0x90, 0x91, 0x92, 0x2E, 0x2A, 0x2B, 0x2C, 0x2D});
    } else if (t == DEV_TYPE_ILLUMINANCE) {
        add(0x3000, {0x8B, 0x83, 0x90, 0x91, 0x92, 0x3E, 0x3C});
    } else if (is_button_panel_type(t)) {
        add(0x3000, {0x8B, 0x83, 0x90, 0x91, 0x92, 0x0A, 0x0C, 0x0E});
    } else if (t == DEV_TYPE_PANEL_ROTARY) {
        add(0x3000, {0x8B, 0x83, 0x90, 0x91, 0x92, 0x1D, 0x1E});
    }
    return q;
}

int send_query(const channel_device_t& d, const bus_query_t& q) {
    const device_infor_class& i = d.mDeviceInfor;
    const uint8_t ch = static_cast<uint8_t>(i.channel), a = static_cast<uint8_t>(2 * i.mDevAddr + 1);
    uint8_t payload[10];
    uint16_t n = 0;
    if (q.cmd == 0x2000) {
        const uint8_t p[4] = {0x00, ch, a, q.op};
        memcpy(payload, p, n = sizeof p);
    } else if (q.cmd == 0x3000) {
        const uint8_t p[5] = {0x00, ch, a, i.instanceNo, q.op};
        memcpy(payload, p, n = sizeof p);
    } else {
        // DTR0 = v, ENABLE DEVICE TYPE 8, QUERY COLOUR VALUE, QUERY CONTENT DTR0 (the low byte);
        // the last query (132) asks for the high byte only.
        const uint8_t p[10] = {0x00, ch, 0xA3, q.op, 0xC1, 0x08, a, 0xFA, a, 0x98};
        n = q.op == 132 ? 8 : 10;
        memcpy(payload, p, n);
    }
    uint8_t frame[32];
    size_t len = mcu_frame_pack(0xA3, 0x3A, q.cmd, payload, n, frame, sizeof frame);
    return len ? uart_dali_write(frame, static_cast<uint16_t>(len)) : -1;
}

channel_device_t* find_device(bus_channel_t* ch, const device_infor_class& want) {
    for (channel_device_t* d = ch->channel_device; d; d = d->next)
        if (d->mDeviceInfor.mDevType == want.mDevType && d->mDeviceInfor.mDevAddr == want.mDevAddr) return d;
    return nullptr;
}

void read_reset() { rd = read_state_t{}; }

// One step of the bus read of d; 1 running, 2 finished with the answer written, 0 failed.
int bus_read_step(channel_device_t* d, const char* msgid, char* out, int* len) {
    const uint16_t t = d->mDeviceInfor.mDevType;
    const std::vector<bus_query_t> list = queries_for(t);
    if (list.empty()) return 0;  // a type without parameters to read: answered as failed at once
    if (rd.device.mDevType != t || rd.device.channel != d->mDeviceInfor.channel ||
        rd.device.mDevAddr != d->mDeviceInfor.mDevAddr) {
        read_reset();
        rd.device = d->mDeviceInfor;
    }
    if (rd.waiting) {
        if (d->paramerInit) {
            rd.missed = 0;
        } else if (++rd.timeOut < list[static_cast<size_t>(rd.cycleCurStatus)].wait) {
            return 1;
        } else {
            ++rd.missed;  // the old value stays
        }
        rd.waiting = 0;
        rd.timeOut = 0;
        ++rd.cycleCurStatus;
    }
    if (rd.cycleCurStatus < static_cast<int>(list.size()) && rd.missed < kSilentAfter) {
        const bus_query_t& q = list[static_cast<size_t>(rd.cycleCurStatus)];
        if (is_gear_type(t))
            LOG_DEBUG("[%s] daliGrpAndSceneFlag:%d,cycleCurStatus:%d,cycleOldStatus:%d", "get_dali_device_paramer",
                      d->daliGrpAndSceneFlag, rd.cycleCurStatus, rd.cycleCurStatus - 1);
        rd.queryCmd = q.cmd;
        rd.opcode = q.op;
        d->paramerInit = 0;
        send_query(*d, q);
        rd.waiting = 1;
        return 1;
    }
    if (is_gear_type(t)) {
        LOG_DEBUG("end get scene id!!!,cycleCurStatus:%d", rd.cycleCurStatus);
        insert_dev_paramer_db(d->mDeviceInfor, d->device_paramer);
    }
    read_reset();
    return write_answer(*d, msgid, out, len, true) ? 2 : 0;
}

}  // namespace

void get_dali_device_paramer_abandon() {
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    read_reset();
}

int get_dali_device_paramer(device_infor_class device_infor, const char* msgid, char* out, int* len, uint8_t flag) {
    if (len) *len = 0;
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(device_infor.channel);
    if (!ch) return -1;
    channel_device_t* d = find_device(ch, device_infor);
    if (!d) return 0;
    if (flag != 0) return bus_read_step(d, msgid, out, len);
    write_answer(*d, msgid, out, len, false);
    return 0;
}

namespace {

constexpr uint8_t kEnableInstance = 0x62, kDisableInstance = 0x63, kSetEventScheme = 0x67, kSetEventFilter = 0x68;

bool same_input(const device_infor_class& a, const device_infor_class& b) {
    return a.mDevType == b.mDevType && a.channel == b.channel && a.mDevAddr == b.mDevAddr &&
           a.instanceNo == b.instanceNo && a.instanceValue == b.instanceValue;
}

// The sensor model's state of every sensor input of one channel (or all). The sensor mutex is
// taken before the registry mutex everywhere (sensor set-up binds outputs in the registry), so
// the states are read first, with the registry mutex only held for the list.
std::vector<std::pair<device_infor_class, int>> sensor_states(int channel) {
    std::vector<std::pair<device_infor_class, int>> out;
    {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        for (bus_channel_t* ch = public_bus_device.bus_channel; ch; ch = ch->next) {
            if (channel >= 0 && ch->channel != channel) continue;
            for (channel_device_t* d = ch->channel_device; d; d = d->next)
                if (d->mDeviceInfor.dt == 2 && is_sensor_type(d->mDeviceInfor.mDevType)) out.push_back({d->mDeviceInfor, -1});
        }
    }
    for (auto& e : out) e.second = get_sensor_status(e.first);
    return out;
}

// Configures the input devices of one channel (sync) or all (init) as the model expects them.
void configure_inputs(int channel, bool sync) {
    const auto states = sensor_states(channel);
    // A sensor that joined the registry meanwhile is not in the model yet.
    auto state_of = [&](const device_infor_class& i) {
        for (const auto& e : states)
            if (same_input(e.first, i)) return e.second;
        return -1;
    };
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    for (bus_channel_t* ch = public_bus_device.bus_channel; ch; ch = ch->next) {
        if (channel >= 0 && ch->channel != channel) continue;
        const uint8_t c = static_cast<uint8_t>(ch->channel);
        for (channel_device_t* d = ch->channel_device; d; d = d->next) {
            const device_infor_class& i = d->mDeviceInfor;
            if (i.dt != 2) continue;
            const uint8_t a = static_cast<uint8_t>(2 * i.mDevAddr + 1);
            const uint16_t t = i.mDevType;
            if (is_sensor_type(t)) {
                if (!sync) {
                    d->mDeviceIotData.status = 1;
                    if (state_of(i) <= 0) d->mDeviceIotData.status = 0;
                    continue;
                }
                modify_dali2_event_source(2, a, i.instanceNo, kSetEventScheme, c);
                if (state_of(i) >= 0) continue;  // the model keeps what it has set
                if (t == DEV_TYPE_MOTION) {
                    set_onoff_dali2_event(a, c, i.instanceNo, kEnableInstance);
                    modify_dali2_event_source(31, a, i.instanceNo, kSetEventFilter, c);
                    d->mDeviceIotData.status = 1;
                } else {
                    set_onoff_dali2_event(a, c, i.instanceNo, kDisableInstance);
                    modify_dali2_event_source(0, a, i.instanceNo, kSetEventFilter, c);
                    d->mDeviceIotData.status = 0;
                }
            } else if (is_panel_type(t)) {
                set_onoff_dali2_event(a, c, 0xFF, kEnableInstance);
                modify_dali2_event_source(2, a, 0xFF, kSetEventScheme, c);
                if (t == DEV_TYPE_PANEL_ROTARY)
                    modify_dali2_event_source(1, a, i.instanceNo ? i.instanceNo : 1, kSetEventFilter, c);
                else
                    modify_dali2_event_source(127, a, 0xFF, kSetEventFilter, c);
            }
        }
    }
}

}  // namespace

void dali2_device_paramer_init() { configure_inputs(-1, false); }

void dali2_device_paramer_sync(uint16_t channel) { configure_inputs(channel, true); }
