// Parameter reads (single-bus).
#include "device/device_paramer.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/mcu_frame.h"
#include "device/device.h"
#include "platform/owners.h"

namespace {

// Answers parameter requests for a device as JSON, either from the stored record or after a fresh
// read over the bus. A bus read spans many calls of get_dali_device_param: each one runs a single
// step, which sends a query or checks whether a flag on the device record shows the reply, and
// compose builds the text once the last step is done. The position is kept in g_read between
// calls, so one read runs at a time. The device record is used under the device lock throughout.
struct read_state_t {
    uint8_t status = 0;
    uint8_t timeOut = 0;
    uint8_t sceneId = 0;
    bool running = false;
    device_infor_class dev{};  // the lamp the running read is for
};
read_state_t g_read;

void send(uint16_t cmd, const uint8_t* p, uint16_t len) {
    uint8_t f[80];
    const size_t n = mcu_frame_pack(0xA1, 0x1A, cmd, p, len, f, sizeof f);
    if (n) dali_send_direct(f, static_cast<uint16_t>(n));
}

void bank_query(uint8_t type, uint8_t bank, uint8_t offset, uint8_t count, uint8_t ac) {
    const uint8_t p[5] = {type, bank, offset, count, ac};
    send(0x7092, p, sizeof p);
}

// Sets both bytes for every type; unlisted types pass the low byte of the vendor code as the
// second one.
void type_bytes(const device_infor_class& d, uint8_t* p1, uint8_t* p2) {
    const uint8_t v = static_cast<uint8_t>(d.mVendorCode & 0xFF);
    switch (d.mDevType) {
        case 0x0100: *p1 = 0x07; *p2 = 0x00; break;
        case 0x0101: *p1 = 0x06; *p2 = 0x00; break;
        case 0x0102: *p1 = 0x08; *p2 = 0x02; break;
        case 0x0104: *p1 = 0x08; *p2 = 0x01; break;
        default: *p1 = 0x08; *p2 = v; break;
    }
}

void params_and_groups(const device_infor_class& d) {
    // A DALI command address is the short address shifted left with the lowest bit set: 5 gives
    // 0x0B.
    const uint8_t ad = static_cast<uint8_t>(d.mDevAddr), ac = static_cast<uint8_t>(ad * 2 + 1);
    uint8_t p1 = 0, p2 = 0;
    type_bytes(d, &p1, &p2);
    // The sixth byte equals the number of two-byte pairs after it, here 2; scene_query follows the
    // same pattern.
    const uint8_t p[10] = {ad, 0x01, p1, p2, 0x00, 0x02, ac, 0xC0, ac, 0xC1};
    send(0x7085, p, sizeof p);
}

void scene_query(const device_infor_class& d, uint8_t s) {
    const uint8_t ad = static_cast<uint8_t>(d.mDevAddr), ac = static_cast<uint8_t>(ad * 2 + 1);
    const uint8_t lvl = static_cast<uint8_t>(0xB0 + s);
    // The longest case fills 38 bytes, 8 plus five groups of 6; put does not check the bound, so a
    // longer sequence needs a larger array.
    uint8_t p[40];
    uint16_t n = 0;
    auto put = [&](std::initializer_list<uint8_t> b) {
        for (uint8_t x : b) p[n++] = x;
    };
    switch (d.mDevType) {
        case 0x0100: case 0x0101:
            put({ad, 0x01, static_cast<uint8_t>(d.mVendorCode & 0xFF), 0x00, 0x00, 0x01, ac, lvl});
            break;
        case 0x0102:
            put({ad, 0x02, 0x08, 0x02, 0x00, 0x05, ac, lvl, 0xA3, 0xE2, 0xC1, 0x08, ac, 0xFA, ac, 0x98});
            break;
        case 0x0103: case 0x0105: case 0x0106:
            put({ad, 0x03, 0x08, 0x80, 0x00, 0x10, ac, lvl});
            for (uint8_t sel : {0xE9, 0xEA, 0xEB, 0xEC, 0xED}) put({0xA3, sel, 0xC1, 0x08, ac, 0xFA});
            break;
        case 0x0104:
            put({ad, 0x04, 0x08, 0x01, 0x00, 0x09, ac, lvl, 0xA3, 0xE0, 0xC1, 0x08, ac, 0xFA, ac, 0x98, 0xA3, 0xE1, 0xC1,
                 0x08, ac, 0xFA, ac, 0x98});
            break;
        default:
            return;
    }
    send(0x7084, p, n);
}

// Lists the set bits by number: 0x0005 gives [0, 2], and 0 gives an empty array.
void add_bits(cJSON* obj, const char* key, uint16_t bits) {
    cJSON* arr = cJSON_AddArrayToObject(obj, key);
    for (int i = 0; i < 16; ++i)
        if (bits & (1u << i)) cJSON_AddItemToArray(arr, cJSON_CreateNumber(i));
}

// Writes the reply into out without a terminating zero; the length in len is what counts. A text
// longer than cap, or a failed print, leaves len at 0 and out untouched. The caller holds the
// device lock.
void compose(const public_device_t* r, const char* msgid, char* out, int* len, size_t cap, bool stored) {
    const device_infor_class& d = r->mDeviceInfor;
    const device_paramer_t& p = r->device_paramer;
    cjson_ptr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "cmd", "getDevParamRes");
    cJSON_AddStringToObject(root.get(), "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(root.get(), "gwSn", board_common_infor.boardSn);
    char type[8];
    snprintf(type, sizeof type, "%02X%02X", d.mDevType >> 8, d.mDevType & 0xFF);
    cJSON_AddStringToObject(root.get(), "devType", type);
    cJSON_AddNumberToObject(root.get(), "channel", d.channel);
    cJSON_AddNumberToObject(root.get(), "address", d.mDevAddr);
    cJSON* pa = cJSON_AddObjectToObject(root.get(), "paramer");
    cJSON_AddNumberToObject(pa, "fadeTime", p.fadeTime);
    cJSON_AddNumberToObject(pa, "fadeRate", p.fadeRate);
    cJSON_AddNumberToObject(pa, "powerStatus", p.powerStatus);
    cJSON_AddNumberToObject(pa, "systemFailureStatus", p.systemFailStatus);
    cJSON_AddNumberToObject(pa, "maxBrightness", p.maxBrightness);
    cJSON_AddNumberToObject(pa, "minBrightness", p.minBrightness);
    if (d.mDevType == 0x0102) {
        cJSON_AddNumberToObject(pa, "cctCool", p.coolCCT);
        cJSON_AddNumberToObject(pa, "cctWarm", p.warmCCT);
        cJSON_AddNumberToObject(pa, "phyCctCool", p.phyCoolCCT);
        cJSON_AddNumberToObject(pa, "phyCctWarm", p.phyWarmCCT);
        if (stored) cJSON_AddNumberToObject(pa, "cctStep", p.cctStep);
    }
    cJSON_AddNumberToObject(pa, "standbyPower", p.standbyPower);
    // A bus read reports what the lamp measured, when it answered.
    cJSON_AddNumberToObject(pa, "maxPower", !stored && r->meteredPower >= 0 ? r->meteredPower : p.maxPower);
    cJSON_AddNumberToObject(pa, "waringRuntimeMax", p.runningTimeMax);
    cJSON_AddNumberToObject(pa, "runtimeThresholds", p.runningTimeThreshold);
    cJSON_AddNumberToObject(pa, "waringTemperatureMax", p.tempMax);
    cJSON_AddNumberToObject(pa, "tempThresholds", p.tempThreshold);
    cJSON_AddNumberToObject(pa, "drivingCurrent", p.drivingCurrent);
    LOG_DEBUG("groupId:%04x", p.groupId);
    LOG_DEBUG("sceneId:%04x", p.sceneId);
    add_bits(root.get(), "daliGroup", p.groupId);
    add_bits(root.get(), "daliScene", p.sceneId);
    char* text = cJSON_Print(root.get());
    *len = 0;
    if (!text) return;
    const size_t n = std::strlen(text);
    if (n <= cap) {
        std::memcpy(out, text, n);
        *len = static_cast<int>(n);
    }
    cJSON_free(text);
}

public_device_t* find_locked(const device_infor_class& d) {
    public_device_t* head = public_device_mutex.public_device;
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        public_device_t* r = device_of(n);
        if (r->mDeviceInfor.mDevType == d.mDevType && r->mDeviceInfor.channel == d.channel &&
            r->mDeviceInfor.mDevAddr == d.mDevAddr)
            return r;
    }
    return nullptr;
}

// Has to compare the same fields as find_locked, or a read could go on with another lamp's record.
bool same(const device_infor_class& a, const device_infor_class& b) {
    return a.mDevType == b.mDevType && a.channel == b.channel && a.mDevAddr == b.mDevAddr;
}

// One step of the bus read; true when the reply is ready.
bool step(read_state_t& s, public_device_t* r) {
    const device_infor_class& d = r->mDeviceInfor;
    const uint8_t ac = static_cast<uint8_t>(d.mDevAddr * 2 + 1);
    // With a lamp that stays silent a read takes 130 calls: 22 up to the groups, 96 for the scenes
    // (16 times one send and five waits), 11 for the last query and 1 to finish.
    switch (s.status) {
        case 0:
            bank_query(0x34, 0xCB, 0x0B, 0x05, ac);
            r->paramerInit = 0;
            r->meteredPower = -1;  // none yet in this read
            s.status = 1;
            break;
        case 1:
            if (r->paramerInit) {
                r->paramerInit = 0;
                s.timeOut = 0;
                s.status = 2;
            } else if (++s.timeOut > 9) {
                // The tenth silent call moves on as well; the values stored so far are then
                // reported.
                s.timeOut = 0;
                s.status = 2;
            }
            break;
        case 2:
            r->groupInitFlag = 0;
            // Cleared before the query, so a lamp that does not answer is reported without groups
            // instead of with old ones.
            r->device_paramer.groupId = 0;
            params_and_groups(d);
            s.status = 3;
            break;
        case 3:
            if (r->groupInitFlag) {
                r->groupInitFlag = 0;
                s.timeOut = 0;
                // Cleared once before the first scene query, not in step 4, which runs for all 16
                // scenes and would wipe earlier results.
                r->device_paramer.sceneId = 0;
                s.status = 4;
            } else if (++s.timeOut > 9) {
                s.timeOut = 0;
                r->device_paramer.sceneId = 0;
                s.status = 4;
            }
            break;
        case 4:
            r->sceneInitFlag = 0;
            scene_query(d, s.sceneId);
            s.status = 5;
            break;
        case 5: {
            bool next = false;
            if (r->sceneInitFlag) {
                r->sceneInitFlag = 0;
                // The next scene starts at 1, so after an answered scene a silent one is left on
                // its fourth wait, otherwise on its fifth.
                s.timeOut = 1;
                next = true;
            } else if (++s.timeOut > 4) {
                s.timeOut = 0;
                next = true;
            }
            if (next) {
                if (++s.sceneId < 16) {
                    s.status = 4;
                } else {
                    s.sceneId = 0;
                    s.status = 6;
                }
            }
            break;
        }
        case 6:
            r->paramerInit = 0;
            bank_query(0x66, 0x80, 0xF0, 0x02, ac);
            // Drops the 1 that an answered last scene leaves behind, so the wait below gets its
            // full ten calls.
            s.timeOut = 0;
            s.status = 7;
            break;
        case 7:
            if (r->paramerInit) {
                r->paramerInit = 0;
                s.timeOut = 0;
                s.status = 8;
            } else if (++s.timeOut > 9) {
                s.timeOut = 0;
                s.status = 8;
            }
            break;
        default:
            return true;
    }
    return false;
}

}  // namespace

// The next bus read then starts at step 0, even for the same lamp.
void get_dali_device_param_abandon() { g_read = read_state_t{}; }

// Returns -1 without a registry, 1 when the caller has to call again, 2 when a bus read is
// complete, and 0 for a stored reply. 0 also covers an unknown device and a bus read of a type
// that is not gear; out and len are then left as they were, so the caller has to preset len.
int get_dali_device_param(device_infor_class d, const char* msgid, char* out, int* len, uint8_t type, size_t cap) {
    if (!public_device_mutex.public_device) return -1;
    // Does not wait for a busy registry; 1 makes the caller try again, and the running read keeps
    // its step.
    if (device_trylock_entry() != 0) return 1;
    LOG_DEBUG("[%s]input devType:%04X,channel:%d,addr:%d", "get_dali_device_param", d.mDevType, d.channel,
              d.mDevAddr);
    public_device_t* r = find_locked(d);
    if (!r || (type != 0 && !is_gear_type(d.mDevType))) {
        device_unlock_entry();
        return 0;
    }
    if (type == 0) {
        compose(r, msgid, out, len, cap, true);
        device_unlock_entry();
        return 0;
    }
    read_state_t& s = g_read;
    // A read given up for another lamp is not continued: this one starts at its first step.
    if (!s.running || !same(s.dev, d)) {
        s = read_state_t{};
        s.running = true;
        s.dev = d;
    }
    LOG_DEBUG("[%s] daliGrpAndSceneFlag:%d,status:%d", "get_dali_device_param", r->daliGrpAndSceneFlag, s.status);
    r->onBusGroupSceneFlag = 1;
    int result = 1;
    if (step(s, r)) {
        compose(r, msgid, out, len, cap, false);
        r->onBusGroupSceneFlag = 0;
        // Without this reset the next request for the same lamp would find the finished state and
        // reply without asking the bus.
        s = read_state_t{};
        result = 2;
    }
    device_unlock_entry();
    return result;
}
