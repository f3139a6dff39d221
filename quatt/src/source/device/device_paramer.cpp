// Device parameter reads: the "getDevParamRes", "getSensorArgvRes" and "getPanelArgRes" answers
// built from a device's record (see device_paramer.h).
#include "device/device_paramer.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "board/board.h"
#include "common/log.h"
#include "platform/owners.h"

namespace {

void add_bits(cJSON* obj, const char* key, uint16_t mask) {
    cJSON* a = cJSON_AddArrayToObject(obj, key);
    for (int n = 0; n < 16 && a; ++n)
        if (mask & (1u << n)) cJSON_AddItemToArray(a, cJSON_CreateNumber(n));
}

// The answer for one record; nullptr for a type that has none.
cJSON* answer(const channel_device_t& d, const char* msgid) {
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
    if (i.dt == 2 && i.instanceValue >= 2)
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

int get_dali_device_paramer(device_infor_class device_infor, const char* msgid, char* out, int* len, uint8_t flag) {
    if (len) *len = 0;
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(device_infor.channel);
    if (!ch) return -1;
    const channel_device_t* d = ch->channel_device;
    for (; d; d = d->next)
        if (d->mDeviceInfor.mDevType == device_infor.mDevType && d->mDeviceInfor.mDevAddr == device_infor.mDevAddr)
            break;
    if (!d) return 0;
    if (flag != 0) return 1;  // the step-by-step read from the bus is not built yet
    cjson_ptr reply(answer(*d, msgid));
    if (!reply || !out) return 0;
    char* text = cJSON_Print(reply.get());
    if (!text) return 0;
    size_t n = strlen(text);
    if (n < static_cast<size_t>(DEV_PARAMER_TEXT_MAX)) {
        memcpy(out, text, n + 1);
        if (len) *len = static_cast<int>(n);
    }
    cJSON_free(text);
    return 0;
}
