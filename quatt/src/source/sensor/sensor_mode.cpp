// Sensor modes: setting and storing a sensor's mode, restoring a running suspension after a
// restart, and keeping the mode of a sensor the same on the peer gateways that hold a copy.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "platform/effect_hold.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"
#include "sensor/sensor_rules.h"
#include "udp/udp.h"

namespace {

using Lock = sensor_lock;

// Looks at 16 bytes at most, so a serial that fills its field without a terminating zero still
// compares within bounds.
bool sn_eq(const char* a, const char* b) { return strncmp(a, b, 16) == 0; }

// The length is capped at 16 because the board's serial may fill that space with no terminator.
std::string own_sn() { return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, 16)); }

// Both manual types give "manual", so the text alone loses the delay variant; sensor_mode_attach
// sends it as a separate flag. sensor_mode_apply_remote accepts exactly these three words, so keep
// the two in step.
const char* mode_text(char type) {
    return type == SENSOR_MODE_AUTO                                              ? "auto"
           : type == SENSOR_MODE_MANUAL || type == SENOSR_MODE_MANUAL_DELAY ? "manual"
                                                                                  : "ordinary";
}

// A number item with an integral value in lo..hi.
bool whole(const cJSON* it, double lo, double hi, long long* out) {
    if (!cJSON_IsNumber(it) || !std::isfinite(it->valuedouble)) return false;
    const double v = it->valuedouble;
    // The range test comes before the cast, which is undefined for a double too large for the
    // target. 3.5 fails because its floor is 3. On failure *out keeps its old value.
    if (v < lo || v > hi || v != std::floor(v)) return false;
    *out = static_cast<long long>(v);
    return true;
}

}  // namespace

// Returns -1 when no sensor matches. An instanceNo of 0 matches any instance, and the first hit in
// the list wins. Only tag 1 stores the mode and tells the peers; other tags change memory alone.
int set_sensor_mode(sensor_t sensor, sensor_mode_t mode, uint8_t tag) {
    sensor_t copy{};
    {
        Lock lk;
        sensor_t* s = pulbicSenor.sensor;
        for (; s; s = s->next)
            if (s->devType == sensor.devType && s->channel == sensor.channel && s->address == sensor.address &&
                sn_eq(s->gwSn, sensor.gwSn) && (sensor.instanceNo == 0 || s->instanceNo == sensor.instanceNo))
                break;
        if (!s) return -1;
        if (function_infor.sensor_debug_flag) LOG_DEBUG("in sensor_mode:%d,time value:%d", mode.type, mode.timeValue);
        // timeValue is the configured time and timeValueOld the time left, so setting a mode also
        // restarts the remaining time at its full length.
        s->sensor_mode.timeValue = s->sensor_mode.timeValueOld = mode.timeValue;
        s->sensor_mode.type = mode.type;
        if (tag != 1) return 0;
        insert_sensor_mode_db(*s, s->sensor_mode);
        // Only a running suspension is a remaining time: stored for an idle sensor, its time value
        // would suspend it at every start (a manual-mode sensor for good).
        insert_sensor_mode_remaintime(*s, s->runStatus == SENSOR_RUN_STATUS_SUSPEND ? s->sensor_mode.timeValueOld : 0);
        // Publishing happens after the lock is released and may be deferred past this call, so it
        // works on a copy. The pointers are cleared so that the copy can't lead back into the
        // shared list.
        copy = *s;
        copy.sensorDpid = nullptr;
        copy.link_sensor = nullptr;
        copy.next = nullptr;
    }
    // The peers hear of a stored mode only once it is on disk.
    if (!effect_hold_defer([copy] { sensor_mode_publish(&copy); })) sensor_mode_publish(&copy);
    return 0;
}

// Walks the sensor list, so the sensors must be loaded first. A stored 0, which set_sensor_mode
// writes for a sensor that isn't suspended, leaves the sensor as it is.
void sensor_runStatusInit() {
    Lock lk;
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        int left = 0;
        getSensorRemainTime(*s, &left);
        if (left <= 0) continue;
        LOG_DEBUG("[%s]sensor addr:%d RemainTime:%d", __func__, s->address, left);
        s->runStatus = SENSOR_RUN_STATUS_SUSPEND;
        s->sensor_mode.timeValueOld = left;
    }
}

// Leaves the item unchanged unless the sensor is a motion sensor of this gateway, so copies held
// for peers are never passed on as our own.
void sensor_mode_attach(cJSON* item, const sensor_t* s) {
    if (!item || !s || s->devType != DEV_TYPE_MOTION || own_sn() != s->gwSn) return;
    cJSON* m = cJSON_AddObjectToObject(item, "sensorMode");
    if (!m) return;
    cJSON_AddStringToObject(m, "type", mode_text(s->sensor_mode.type));
    cJSON_AddNumberToObject(m, "timeValue", s->sensor_mode.timeValue);
    // An idle sensor's timeValueOld can hold the full configured time, so it counts only during a
    // suspension. With 300 configured and 120 left, the peers get timeValue 300 and holdSeconds
    // 120.
    const int hold = s->runStatus == SENSOR_RUN_STATUS_SUSPEND && s->sensor_mode.timeValueOld > 0
                         ? s->sensor_mode.timeValueOld
                         : 0;
    cJSON_AddNumberToObject(m, "holdSeconds", hold);
    cJSON_AddBoolToObject(m, "manualDelay", s->sensor_mode.type == SENOSR_MODE_MANUAL_DELAY);
}

// Returns null when there is nothing to send or memory runs out. Otherwise the caller owns the
// text and must release it with cJSON_free.
char* sensor_mode_sync_text(const sensor_t* s) {
    if (!s || !s->sendMulicastFlag || s->devType != DEV_TYPE_MOTION || own_sn() != s->gwSn) return nullptr;
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return nullptr;
    cJSON_AddStringToObject(r.get(), "cmd", "sensorModeSync");
    cJSON_AddStringToObject(r.get(), "gwSn", s->gwSn);
    cJSON* data = cJSON_AddArrayToObject(r.get(), "data");
    cJSON* it = cJSON_CreateObject();
    if (!data || !it) {
        // The item isn't in the tree yet, so the smart pointer wouldn't free it; cJSON_Delete
        // accepts null.
        cJSON_Delete(it);
        return nullptr;
    }
    cJSON_AddStringToObject(it, "devType", sensor_type_text(s->devType, s->instanceNo).c_str());
    cJSON_AddNumberToObject(it, "channel", s->channel);
    cJSON_AddNumberToObject(it, "address", s->address);
    sensor_mode_attach(it, s);
    cJSON_AddItemToArray(data, it);
    return cJSON_PrintUnformatted(r.get());
}

void sensor_mode_publish(const sensor_t* s) {
    char* text = sensor_mode_sync_text(s);
    if (!text) return;
    send_frame_mulicast(reinterpret_cast<uint8_t*>(text), static_cast<int>(strlen(text)), 1900, 1);
    cJSON_free(text);
}

// Returns 1 when a new mode was stored, 0 when the sensor is unknown or its mode is unchanged, and
// -1 when the input is refused or storing fails. A suspension can still be taken over when the
// result is 0.
int sensor_mode_apply_remote(sensor_t id, const cJSON* mode) {
    if (!cJSON_IsObject(mode) || id.devType != DEV_TYPE_MOTION) return -1;
    // The std::string comparison below reads up to a terminator, so one is forced first.
    id.gwSn[sizeof id.gwSn - 1] = 0;
    // A gateway's own sensors are never changed by a sync message, even one carrying its own
    // serial.
    if (!sensor_identity_valid(id.gwSn, id.devType, 0, 0, 0) || own_sn() == id.gwSn) return -1;
    const cJSON* t = cJSON_GetObjectItem(mode, "type");
    if (!cJSON_IsString(t) || !t->valuestring) return -1;
    char type;
    if (strcmp(t->valuestring, "ordinary") == 0)
        type = SENSOR_MODE_ORDINARY;
    else if (strcmp(t->valuestring, "auto") == 0)
        type = SENSOR_MODE_AUTO;
    else if (strcmp(t->valuestring, "manual") == 0)
        type = SENSOR_MODE_MANUAL;
    else
        return -1;
    long long tv = 0, hold = 0;
    // Ordinary mode may carry -1. The upper limit is the largest int, so the later casts can't
    // overflow.
    if (!whole(cJSON_GetObjectItem(mode, "timeValue"), type == SENSOR_MODE_ORDINARY ? -1 : 0, 2147483647.0, &tv))
        return -1;
    const cJSON* h = cJSON_GetObjectItem(mode, "holdSeconds");
    // A missing holdSeconds counts as 0. With timeValue 300 a hold of 120 passes and 301 is
    // refused; with timeValue 0 the hold has no such limit.
    if (h && (!whole(h, 0, 2147483647.0, &hold) || (tv > 0 && hold > tv))) return -1;
    const bool delay = cJSON_IsTrue(cJSON_GetObjectItem(mode, "manualDelay"));
    Lock lk;
    sensor_t* s = pulbicSenor.sensor;
    for (; s; s = s->next)
        if (s->devType == id.devType && s->channel == id.channel && s->address == id.address &&
            s->instanceNo == id.instanceNo && sn_eq(s->gwSn, id.gwSn))
            break;
    if (!s) return 0;
    int result = 0;
    // The sender writes "manual" for the delay variant too, so it is folded here; otherwise each
    // repeated message would look like a change and be stored again.
    const char cur = s->sensor_mode.type == SENOSR_MODE_MANUAL_DELAY ? static_cast<char>(SENSOR_MODE_MANUAL) : s->sensor_mode.type;
    if (cur != type || s->sensor_mode.timeValue != tv) {
        sensor_mode_t m{type, static_cast<int>(tv), static_cast<int>(tv)};
        // Stored before memory changes: after a failure the old mode stays in place, so the next
        // message still differs and tries again.
        if (insert_sensor_mode_db(*s, m) != 1) {
            FLOG(HISTORY_TYPE_INFO, "remote sensor mode persistence failed channel:%u address:%u", s->channel,
                 s->address);
            return -1;
        }
        s->sensor_mode = m;
        FLOG(HISTORY_TYPE_INFO, "remote sensor mode synced sn:%s channel:%u address:%u mode:%d delay:%d", s->gwSn,
             s->channel, s->address, type, delay ? 1 : 0);
        result = 1;
    }
    if (type != SENSOR_MODE_ORDINARY && hold > 0) {
        // A running suspension is only ever lengthened here: with 200 left, a hold of 120 keeps
        // 200 and 250 raises it to 250.
        if (s->runStatus != SENSOR_RUN_STATUS_SUSPEND || s->sensor_mode.timeValueOld < hold)
            s->sensor_mode.timeValueOld = static_cast<int>(hold);
        s->runStatus = SENSOR_RUN_STATUS_SUSPEND;
        s->luxRunStatus = 0;
        s->runTimeFirst = s->runTimeEnd = 0;
        // The delay variant is set in memory only, during a suspension; the database row written
        // above holds plain manual.
        if (type == SENSOR_MODE_MANUAL && delay) s->sensor_mode.type = SENOSR_MODE_MANUAL_DELAY;
    }
    return result;
}

// Returns -1 for a malformed message, otherwise the number of sensors whose mode changed. A bad
// entry is skipped without stopping the rest.
int sensor_mode_sync_receive(const cJSON* root) {
    const cJSON* sn = cJSON_GetObjectItem(root, "gwSn");
    const cJSON* data = cJSON_GetObjectItem(root, "data");
    if (!cJSON_IsString(sn) || !sn->valuestring || strlen(sn->valuestring) != 12 || !cJSON_IsArray(data)) return -1;
    int changed = 0;
    const cJSON* it = nullptr;
    cJSON_ArrayForEach(it, data) {
        const cJSON* t = cJSON_GetObjectItem(it, "devType");
        if (!cJSON_IsString(t) || !t->valuestring) continue;
        const size_t n = strlen(t->valuestring);
        // Accepts the bare type or the type plus two hex digits for the instance: "0201" leaves
        // instance 0, "020103" gives 3.
        if ((n != 4 && n != 6) || strncmp(t->valuestring, "0201", 4) != 0) continue;
        sensor_t id{};
        if (n == 6) {
            if (hex_value(t->valuestring[4]) < 0 || hex_value(t->valuestring[5]) < 0) continue;
            id.instanceNo = static_cast<uint8_t>(hexStrToInt(t->valuestring + 4, 2));
        }
        long long ch = 0, addr = 0;
        // The limits match the 16-bit fields; 65536 would otherwise wrap to 0 and address a
        // different sensor.
        if (!whole(cJSON_GetObjectItem(it, "channel"), 0, 65535, &ch) ||
            !whole(cJSON_GetObjectItem(it, "address"), 0, 65535, &addr))
            continue;
        id.devType = DEV_TYPE_MOTION;
        id.channel = static_cast<uint16_t>(ch);
        id.address = static_cast<uint16_t>(addr);
        snprintf(id.gwSn, sizeof id.gwSn, "%s", sn->valuestring);
        // A missing sensorMode arrives as null and is refused there.
        if (sensor_mode_apply_remote(id, cJSON_GetObjectItem(it, "sensorMode")) == 1) ++changed;
    }
    return changed;
}
