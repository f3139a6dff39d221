// Reply and event decoding: writes every bus answer and input-device event into the registry
// and hands back what the caller should report; group, scene, panel and sensor follow-ups run
// after the registry lock is released, since they take their own locks.
#include "device/device_decode.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bacnet/bacnet.h"
#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/dali_poll.h"
#include "dali/frame_ring.h"
#include "device/deviceDb.h"
#include "device/device_search.h"
#include "group/group.h"
#include "panel/panel.h"
#include "scene/scene.h"
#include "platform/text.h"
#include "dali/mcu_cmd.h"

// Handshake with whoever wants a fresh lamp state: 1 means a caller is waiting, and
// decode_status_read moves it to 2 when it claims a reply as the answer. Any other value leaves
// replies as ordinary reports.
std::atomic<uint8_t> get_status_from_bus_flag{0};

namespace {

// Read-back value layout (bakType 6), by DALI meaning; the dispatcher slices the same offsets.
constexpr int RB_ONOFF = 0;
// All multi-byte values in the record are big-endian, written through put16.
constexpr int RB_LEVEL = 1;  // 0.1 %, 2 bytes
constexpr int RB_CCT = 3;    // kelvin, 2 bytes
constexpr int RB_HSV = 5;    // hue, saturation, value, 2 bytes each
constexpr int RB_WHITE = 11;
constexpr int RB_AMBER = 12;

// Alarm value bytes (the report record carries them 6 bytes further on).
constexpr int AL_RUNNING_TIME = 3;  // 4 bytes, seconds
// The AL_ positions are indexes into the record's value array and are filled only when the
// matching bit of the alarm mask is set.
constexpr int AL_FAILURE = 9;
constexpr int AL_FAILURE_COUNT = 10;
constexpr int AL_TEMPERATURE = 21;

// MASK in DALI means "no value". It has to be tested before a byte is used as a level, count or
// temperature, or 255 would pass for a real reading.
constexpr uint8_t DALI_MASK = 0xFF;
constexpr int GEAR_TEMP_OFFSET = 60;  // bank 205 temperatures are degrees C + 60

// Last knob position handed to the panel code. It is read and written only in decode_event, which
// runs under the registry lock, so it needs no lock of its own.
uint8_t knobValue = 0;

// The steady clock keeps a wall-clock adjustment from stretching or shrinking the interval that
// decode_energy uses to bound a counter step.
uint64_t real_now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
int real_find_device_from_scene(uint16_t channel, int sceneId, const scene_device_t& m) {
    return find_device_from_scene(channel, sceneId, m);
}
int real_panel_action(const panel_t& p, const panelKey_t& k, const pane_dpid_t& e, uint16_t udpValue, uint8_t type) {
    return panel_action_handle(p, k, e, udpValue, type);
}

int real_insert_group_device(const channel_group_t& c, const group_t& g, const g_device_t& m, uint8_t type) {
    return insert_group_device(c, g, m, type);
}
int real_insert_scene_device(uint16_t channel, const scene_t& s, const scene_device_t& m, const scene_property& p,
                             uint8_t type) {
    return insert_scene_device(channel, s, m, p, type);
}

// The initialiser is positional, so its entries must stay in the field order of
// device_decode_ops_t.
const device_decode_ops_t real_ops = {real_now_ms,
                                      poll_presence_supported,
                                      findDaliScene,
                                      real_find_device_from_scene,
                                      delete_gear_scene,
                                      real_panel_action,
                                      findLocalGrpByDaliGrp,
                                      real_insert_group_device,
                                      real_insert_scene_device};

// Optional replacement table; null selects real_ops. Only the pointer is kept, so the table must
// outlive its use.
std::atomic<const device_decode_ops_t*> test_ops{nullptr};

// Chooses the function entry by entry: a null entry in the replacement table falls back to the
// real one, so a test may fill in only what it needs. The table is looked up again on each call.
template <typename F>
F op(F device_decode_ops_t::*member) {
    const device_decode_ops_t* t = test_ops.load();
    if (t && t->*member) return t->*member;
    return real_ops.*member;
}

uint64_t now_ms() { return op(&device_decode_ops_t::now_ms)(); }
int presence_supported(uint16_t channel) {
    return op(&device_decode_ops_t::presence_supported)(static_cast<uint8_t>(channel));
}

// Stores the low 16 bits, high byte first, and drops anything above them: 1000 (0x03E8) becomes 03
// E8.
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Work that needs other locks than the registry's, collected while it is held.
struct follow_up_t {
    // Set when a gear answered a scene level query with a real level; run_follow_ups then checks
    // that the device really belongs to that scene.
    bool scene_check = false;
    uint8_t scene_n = 0;
    bool sensor_frame = false;
    uint8_t sensor_dpid = 0;
    // Raw event bytes, passed on unchanged in the sensor frame.
    uint8_t ev_hi = 0, ev_lo = 0;
    bool panel = false;
    // knob carries a position only when event is 4; for button events it stays 0.
    uint8_t key = 0, event = 0, knob = 0;
    // Radio node: DALI groups it reported (bit n = group base + n) and a scene it holds.
    uint8_t rf_group_bits = 0, rf_group_base = 0;
    bool rf_scene = false;
    uint8_t rf_scene_bytes[6] = {};
    // A copy, not a pointer into the device list, because the node may change or go away once the
    // lock is released.
    device_infor_class dev{};
};

// Colour decoded from one reply. A has_ flag tells whether its group of fields was filled, so
// callers can keep the stored values otherwise. kelvin and mirek are both 0 when there is no
// colour temperature, and valid turns false only for impossible chromaticity.
struct colour_t {
    bool valid = true;
    uint16_t kelvin = 0, mirek = 0;
    bool has_hsv = false;
    float h = 0, s = 0, v = 0;
    uint8_t r = 0, g = 0, b = 0, w = 0, a = 0;
    bool has_rgb = false;
    uint16_t x = 0, y = 0;
    bool has_xy = false;
};

bool is_rgbwaf(uint16_t t) { return t == DEV_TYPE_RGB || t == DEV_TYPE_RGBW || t == DEV_TYPE_RGBWA; }

// Colour part of a status read (q[5] onward) by device type.
colour_t decode_colour(uint16_t type, const uint8_t* q) {
    colour_t c;
    if (type == DEV_TYPE_XY) {
        c.x = static_cast<uint16_t>(q[5] << 8 | q[6]);
        c.y = static_cast<uint16_t>(q[7] << 8 | q[8]);
        float x = c.x / 65535.0f, y = c.y / 65535.0f;
        // x and y are fractions whose sum must stay below 1. A coordinate of 0xFFFF gives exactly
        // 1.0, so a MASK answer is rejected here too and never reaches the RGB conversion.
        if (x >= 1.0f || y >= 1.0f || x + y >= 1.0f) {
            c.valid = false;
            return c;
        }
        float R = 0, G = 0, B = 0;
        xyz_to_rgb(&R, &G, &B, x, y);
        // The value is clamped before the cast because converting an out-of-range float to an
        // 8-bit integer is undefined. For example, 270.4 becomes 255 and -3 becomes 0.
        c.r = static_cast<uint8_t>(std::lround(std::fmin(std::fmax(R, 0.0f), 255.0f)));
        c.g = static_cast<uint8_t>(std::lround(std::fmin(std::fmax(G, 0.0f), 255.0f)));
        c.b = static_cast<uint8_t>(std::lround(std::fmin(std::fmax(B, 0.0f), 255.0f)));
        rgb_to_hsv(&c.h, &c.s, &c.v, c.r, c.g, c.b);
        c.has_rgb = c.has_hsv = c.has_xy = true;
    } else if (is_rgbwaf(type)) {
        c.r = q[5];
        c.g = q[6];
        c.b = q[7];
        // Types without a white or amber channel keep 0 in those fields, so whatever the reply
        // holds at those positions is not taken for colour.
        if (type != DEV_TYPE_RGB) c.w = q[8];
        if (type == DEV_TYPE_RGBWA) c.a = q[9];
        rgb_to_hsv(&c.h, &c.s, &c.v, c.r, c.g, c.b);
        c.has_rgb = c.has_hsv = true;
    } else if (type == DEV_TYPE_CCT) {
        // The reply carries mirek, one million divided by kelvin: 0x00FA is 250 mirek, which gives
        // 4000 K.
        c.mirek = static_cast<uint16_t>(q[5] << 8 | q[6]);
        // 0 and 0xFFFF (MASK) carry no colour temperature.
        c.kelvin = (c.mirek == 0 || c.mirek == 0xFFFF) ? 0 : static_cast<uint16_t>(1000000u / c.mirek);
        // Clearing mirek as well turns MASK into 0, so callers can test mirek alone for "no colour
        // temperature".
        if (c.kelvin == 0) c.mirek = 0;
    }
    return c;
}

// Writes hue, saturation and value as four hex digits each: 120, 50 and 100 give "007800320064".
// The 0xFFFF masks hold each field to four digits. The value is passed separately, so the caller
// decides its source; out needs 13 bytes for the full text.
void hsv_text(char* out, size_t size, const colour_t& c, uint16_t value) {
    snprintf(out, size, "%04X%04X%04X", static_cast<unsigned>(std::lround(c.h)) & 0xFFFF,
             static_cast<unsigned>(std::lround(c.s)) & 0xFFFF, static_cast<unsigned>(value));
}

// Gear replies carry the address byte of the command frame, which is twice the short address plus
// one: short address 5 matches byte 11. With need_gear, entries whose dt is not 1 are skipped,
// since a control device may have the same short address as a gear.
bool gear_addr_match(const channel_device_t* d, uint8_t addr, bool need_gear) {
    if (need_gear && d->mDeviceInfor.dt != 1) return false;
    return addr == static_cast<uint8_t>(2 * d->mDeviceInfor.mDevAddr + 1);
}

// Events carry the plain short address, unlike gear replies. The instance type must fit the device
// type as well: 1 is a push button, 2 an absolute input, 3 occupancy and 4 light. This separates
// several registry entries that share one address, such as a motion and a light sensor in one
// housing.
bool event_match(const channel_device_t* d, uint8_t addr, const uint8_t* q, uint8_t instType) {
    const device_infor_class& i = d->mDeviceInfor;
    if (addr != static_cast<uint8_t>(i.mDevAddr)) return false;
    uint8_t inst = q[0];
    switch (i.mDevType) {
        case DEV_TYPE_MOTION: return instType == 3 && inst == i.instanceNo;
        case DEV_TYPE_ILLUMINANCE: return instType == 4 && inst == i.instanceNo;
        case DEV_TYPE_PANEL_ROTARY:
            // The push button of a rotary panel is expected at instance 0 only.
            if (instType == 1) return inst == 0 && i.instanceNo == 0;
            // The knob is also accepted from instance 1 when the panel is registered under
            // instance 0, so one entry receives both the button and the knob.
            if (instType == 2) return inst == i.instanceNo || (i.instanceNo == 0 && inst == 1);
            return false;
        default:
            // An entry registered with instance 255 stands for the whole panel and takes the
            // button events of every instance.
            if (is_button_panel_type(i.mDevType)) return instType == 1 && (inst == i.instanceNo || i.instanceNo == 255);
            return false;
    }
}

// A reply proves presence only on channels where presence polling is not supported. Elsewhere the
// online state is left alone here, so that replies and polling do not both write it.
void mark_present(channel_device_t* d) {
    if (!presence_supported(d->mDeviceInfor.channel)) {
        d->onoffline = 1;
        d->deviceOnoffCount = 0;
    }
}

// ---- per-code decoders; each runs under the registry lock ----

void decode_query(channel_device_t* d, const uint8_t* q, uint8_t op) {
    uint8_t ans = q[0];
    device_parame_t& p = d->device_paramer;
    LOG_DEBUG("[%s]device channel:%d,addr:%d,value:%d,standbyParm:%02X", "update_device_status",
              d->mDeviceInfor.channel, d->mDeviceInfor.mDevAddr, ans, op);
    d->paramerInit = 1;
    // QUERY STATUS is a bit field: bit 0 gear failure, bit 1 lamp failure, bit 2 lamp on. An
    // answer of 0x06 therefore means a lit lamp with a lamp failure and no gear failure.
    if (op == 0x90) {
        mark_present(d);
        d->mDeviceData.status = (ans >> 2) & 1;
        d->gearFailure = ans & 1;
        d->lampFailure = (ans >> 1) & 1;
        update_bacnet_device_fault_status(*d);
    } else if (op == 0x91) {
        // Only a clear YES (0xFF) marks the gear online; any other answer leaves the state as it
        // was and does not mark it offline.
        if (!presence_supported(d->mDeviceInfor.channel) && ans == 0xFF) d->onoffline = 1;
    } else if (op == 0xA1 || op == 0xA2) {
        // Limits are kept in 0.1 %, so arc 254, which is 100 %, is stored as 1000.
        int pct = device_arc_to_percent(ans);
        if (pct < 0) return;  // MASK is no level
        uint16_t v = static_cast<uint16_t>(pct * 10);
        (op == 0xA1 ? p.maxBrightness : p.minBrightness) = v;
    } else if (op == 0xA3) {
        p.powerStatus = ans;
    } else if (op == 0xA4) {
        p.systemFailStatus = ans;
    } else if (op == 0xA5) {
        // One answer byte holds both settings, time in the high half and rate in the low half:
        // 0x47 gives fade time 4 and fade rate 7.
        p.fadeTime = ans >> 4;
        p.fadeRate = ans & 0x0F;
    } else if (op >= 0xB0 && op <= 0xBF) {
        // The low four bits of the opcode are the scene number, which is also the bit in sceneId:
        // 0xB3 concerns scene 3 and mask 0x0008.
        uint16_t bit = static_cast<uint16_t>(1u << (op - 0xB0));
        // MASK: the gear holds no level for this scene.
        if (ans != DALI_MASK)
            p.sceneId |= bit;
        else
            p.sceneId &= static_cast<uint16_t>(~bit);
    } else if (op == 0xC0) {
        // This answer covers groups 0 to 7 and replaces the whole mask, which drops old
        // memberships. It has to be decoded before 0xC1, which only adds its bits.
        p.groupId = ans;
        d->groupInitFlag = 1;
        LOG_DEBUG("groupi id:%04x", p.groupId);
    } else if (op == 0xC1) {
        // Groups 8 to 15 go into the high byte: after a first answer of 0x05, an answer of 0x01
        // gives 0x0105, that is groups 0, 2 and 8.
        p.groupId = static_cast<uint16_t>(p.groupId | ans << 8);
        d->groupInitFlag = 1;
        LOG_DEBUG("groupi id:%04x", p.groupId);
    }
}

void decode_colour_value(channel_device_t* d, const uint8_t* q, uint8_t dtr) {
    uint16_t mirek = static_cast<uint16_t>(q[0] << 8 | q[1]);
    device_parame_t& p = d->device_paramer;
    LOG_DEBUG("[%s]--standbyParm:%d,cctValue:%d", "update_device_status", dtr, mirek);
    // Converts mirek to kelvin and avoids a division by zero: 250 gives 4000 K, while 0 gives the
    // fallback, 10000 K for the cool limits and 1000 K for the warm ones.
    auto k = [&](uint16_t dflt) { return mirek ? static_cast<uint16_t>(1000000u / mirek) : dflt; };
    // dtr is the selector the query was sent with; it alone tells which of the four limits the
    // answer belongs to.
    if (dtr == 128) p.coolCCT = k(10000);
    if (dtr == 129) p.phyCoolCCT = k(10000);
    if (dtr == 130) p.warmCCT = k(1000);
    if (dtr == 131) p.phyWarmCCT = k(1000);
    d->paramerInit = 1;
}

// 0x2101: q[0] address byte, q[1] mCode high, q[2] colour selector, q[3] opcode, q[4] arc,
// q[5..] colour. Returns false when the reply is dropped.
bool decode_status_read(channel_device_t* d, const uint8_t* q, device_status_bak_t& r, follow_up_t& f) {
    const uint16_t type = d->mDeviceInfor.mDevType;
    const uint8_t op = q[3], arc = q[4];
    colour_t c = decode_colour(type, q);
    // Nothing has been written to the registry at this point, so a reply with impossible colour is
    // dropped whole and the caller returns an empty record.
    if (!c.valid) return false;
    int pct = device_arc_to_percent(arc);
    device_parame_t& p = d->device_paramer;
    device_data_class& st = d->mDeviceData;
    device_iot_data_class& iot = d->mDeviceIotData;

    // A scene level says what is stored in the gear, not what the lamp is doing, so this branch
    // returns before any lamp state is touched. The membership check needs the scene code's locks
    // and is left to run_follow_ups.
    if (op >= 0xB0 && op <= 0xBF) {
        LOG_DEBUG("device_attri dimmer:%d", pct);
        d->sceneInitFlag = 1;
        if (arc != DALI_MASK) {
            f.scene_check = true;
            f.scene_n = static_cast<uint8_t>(op - 0xB0);
            f.dev = d->mDeviceInfor;
        }
        return true;
    }
    // MASK is kept as 0xFF instead of a percentage. Percentages end at 100, so the two cannot be
    // confused.
    uint8_t stored_pct = pct < 0 ? DALI_MASK : static_cast<uint8_t>(pct);
    if (op == 0xA3) {
        p.powerStatus = stored_pct;
        p.powerCCT = c.kelvin;
        // The stored text is rewritten only for types that have a colour; for the others it stays
        // as it was.
        if (c.has_hsv) hsv_text(p.powerHSV, sizeof p.powerHSV, c, static_cast<uint16_t>(std::lround(c.v)));
    } else if (op == 0xA4) {
        p.systemFailStatus = stored_pct;
        p.systemFailCCT = c.kelvin;
        if (c.has_hsv) hsv_text(p.systemFailHSV, sizeof p.systemFailHSV, c, static_cast<uint16_t>(std::lround(c.v)));
    }
    d->paramerInit = 1;
    mark_present(d);
    d->gearInitFlag = 1;
    r.mDeviceInfor = d->mDeviceInfor;
    // Only QUERY ACTUAL LEVEL tells the lamp's state, and MASK tells no level at all.
    if (op != 0xA0 || pct < 0) return true;

    // On or off comes from the raw arc level, so a lamp at a very low level counts as on whatever
    // percentage it rounds to.
    st.status = arc != 0;
    st.dimmer = st.dimmerOnOff = static_cast<uint8_t>(pct);
    iot.brightValue = static_cast<uint16_t>(pct * 10);
    // The registry keeps mirek, not kelvin. The test on mirek keeps the last known colour
    // temperature when the reply carried none.
    if (type == DEV_TYPE_CCT && c.mirek) st.ctValue = iot.cct_value = c.mirek;
    if (c.has_rgb) {
        st.rValue = c.r;
        st.gValue = c.g;
        st.bValue = c.b;
    }
    if (c.has_xy) {
        st.xValue = c.x;
        st.yValue = c.y;
    }
    if (is_rgbwaf(type)) {
        // These are written for all three RGB types, which resets white and amber to 0 where the
        // type has no such channel.
        st.wValue = iot.white = c.w;
        st.amber = iot.amber = c.a;
    }
    if (c.has_hsv) {
        iot.h_value = static_cast<uint16_t>(std::lround(c.h));
        iot.s_value = static_cast<uint16_t>(std::lround(c.s));
        iot.v_value = static_cast<uint16_t>(std::lround(c.v));
    }
    LOG_DEBUG("addr:%d,current dimmer:%d", d->mDeviceInfor.mDevAddr, st.dimmer);
    r.dpid = 20;
    r.value[RB_ONOFF] = st.status;
    if (d->updateFlag)
        r.bakType = 2;
    else
        d->updateFlag = 1;  // the first reply after start-up reports nothing
    update_bacnet_device_status(*d);
    uint8_t waiting = 1;
    // The exchange succeeds for one reply only, even if several arrive while the flag is 1. That
    // reply becomes the full read-back (bakType 6), also when it is the first one after start-up
    // and would otherwise report nothing.
    if (get_status_from_bus_flag.compare_exchange_strong(waiting, 2)) {
        r.bakType = 6;
        put16(r.value + RB_LEVEL, iot.brightValue);
        // The read-back gives kelvin although the registry holds mirek; 0 means the reply had no
        // colour temperature.
        put16(r.value + RB_CCT, c.kelvin);
        if (c.has_hsv) {
            put16(r.value + RB_HSV, iot.h_value);
            put16(r.value + RB_HSV + 2, iot.s_value);
            put16(r.value + RB_HSV + 4, iot.v_value);
        }
        r.value[RB_WHITE] = c.w;
        r.value[RB_AMBER] = c.a;
    }
    return true;
}

// Turns a meter reading into a checked increase. q[0] is a signed power of ten and q[1..6] a
// 48-bit big-endian counter, so scale -1 with counter 12345 means 1234.5 Wh. Each reading is
// compared with the last accepted one, and a step larger than the gear could have used in that
// time is discarded.
void decode_energy(channel_device_t* d, const uint8_t* q, device_status_bak_t& r) {
    int s = static_cast<int8_t>(q[0]);
    uint64_t raw = 0;
    for (int i = 1; i <= 6; ++i) raw = raw << 8 | q[i];
    // The two highest counter values are the standard's "temporarily unavailable" and MASK codes,
    // not readings.
    if (s < -6 || s > 6 || raw == 0xFFFFFFFFFFFEull || raw == 0xFFFFFFFFFFFFull) return;
    double value = static_cast<double>(raw) * std::pow(10.0, s);
    if (!std::isfinite(value) || value > 1e9) return;
    uint64_t now = now_ms();
    energy_counter_guard_t& g = d->energyCounterGuard;
    device_iot_data_class& iot = d->mDeviceIotData;
    // The first reading only sets the baseline. It is the gear's running total, and counting it as
    // an increase would book all earlier consumption at once.
    if (!g.initialized) {
        g.baseline = value;
        g.last_ms = now;
        g.initialized = 1;
        iot.energyOld = value;
        iot.energyNew = g.pending_wh;
        d->energyFlag |= 1;
        return;
    }
    double diff = value - g.baseline;
    float maxPower = d->device_paramer.maxPower;
    // Highest power assumed for the plausibility check: twice the rated maximum, held between 1000
    // W and 10000 W. A rating of 800 W gives 1600 W; a missing or invalid one gives 1000 W.
    double P = (std::isfinite(maxPower) && maxPower > 0) ? std::fmin(std::fmax(1000.0, 2.0 * maxPower), 10000.0)
                                                         : 1000.0;
    // A counter or clock that runs backwards is refused first, because the unsigned time
    // difference below would wrap to a huge allowance.
    bool ok = now >= g.last_ms && value >= g.baseline && std::isfinite(diff);
    if (ok) {
        // Energy possible since the last accepted reading, plus 1 Wh of slack and capped at 100
        // Wh. At 1600 W and 60000 ms this is 26.7 + 1 = 27.7 Wh, so a step of 30 Wh would be
        // discarded.
        double limit = std::fmin(100.0, P * static_cast<double>(now - g.last_ms) / 3600000.0 + 1.0);
        ok = diff <= limit;
    }
    // Baseline and time stay unchanged on a discard, so the allowance keeps growing up to its cap
    // and a later reading is still measured from the last good one.
    if (!ok) {
        LOG_INFO("discard energy counter channel:%d addr:%d value:%.3f baseline:%.3f", d->mDeviceInfor.channel,
                 d->mDeviceInfor.mDevAddr, value, g.baseline);
        return;
    }
    g.baseline = value;
    g.last_ms = now;
    iot.energyOld = value;
    d->energyFlag |= 1;
    // Increases are added up here, and energyNew shows this sum, not the meter's own total, which
    // is in energyOld.
    g.pending_wh += diff;
    iot.energyNew = g.pending_wh;
    // An unchanged counter still moves the baseline time forward but produces no report.
    if (diff > 0) {
        r.mDeviceInfor = d->mDeviceInfor;
        r.dpid = 30;
        r.bakType = 3;
        // The report splits the increase into whole Wh in bytes 1 to 7 and thousandths in bytes 8
        // and 9: 12.345 Wh is sent as 12 and 345.
        uint64_t whole = static_cast<uint64_t>(std::floor(diff));
        uint64_t milli = static_cast<uint64_t>(std::llround(diff * 1000.0)) % 1000;
        r.value[0] = 0;
        for (int i = 0; i < 7; ++i) r.value[1 + i] = static_cast<uint8_t>(whole >> (8 * (6 - i)));
        put16(r.value + 8, static_cast<uint32_t>(milli));
    }
}

// Checks one diagnostics block against the device's limits and gathers the alarms as bits in a
// mask. The record is returned with bakType 5 even when no bit is set, so the caller also learns
// that there is no alarm.
void decode_gear_diagnostics(channel_device_t* d, const uint8_t* q, device_status_bak_t& r) {
    uint32_t seconds = static_cast<uint32_t>(q[0]) << 24 | q[1] << 16 | q[2] << 8 | q[3];
    const uint8_t hz = q[9], fault = q[11], count = q[12], rawTemp = q[23];
    LOG_DEBUG("[%s] HZValue:%d,fault:%d,gearTemp:%d", "update_device_status", hz, fault, rawTemp);
    // The bank holds degrees C + 60; MASK is no reading.
    int temp = rawTemp == DALI_MASK ? 0 : rawTemp - GEAR_TEMP_OFFSET;
    LOG_DEBUG("[%s] gearTemp:%d", "update_device_status", temp);
    const device_parame_t& p = d->device_paramer;
    r.mDeviceInfor = d->mDeviceInfor;
    r.dpid = 31;
    r.bakType = 5;
    uint32_t mask = 0;
    // Both sides in seconds.
    if (seconds / 3600 != 0 && seconds >= p.runningTimeMax) {
        // At least one full hour must have passed, so a limit of 0 does not raise the alarm on
        // gear with 3599 s or less. The four bytes are copied in the order they arrived.
        mask |= 0x0001;
        memcpy(r.value + AL_RUNNING_TIME, q, 4);
    }
    // Only 0 and 1 are real answers. Any other value keeps the earlier flag, and the alarm below
    // follows that kept flag.
    if (fault <= 1) d->gearFailure = fault;
    if (d->gearFailure) {
        mask |= 0x0004;
        r.value[AL_FAILURE] = 9;
    }
    // 0 means no failures and 255 is MASK, so neither raises the alarm.
    if (count >= 1 && count <= 254) {
        mask |= 0x0008;
        r.value[AL_FAILURE_COUNT] = count;
    }
    // A MASK reading was turned into 0 above, and the test for a positive value keeps it from
    // alarming when tempMax is 0. A raw value of 145 is 85 degrees and alarms when the limit is 85
    // or lower.
    if (temp > 0 && temp >= p.tempMax) {
        mask |= 0x4000;
        r.value[AL_TEMPERATURE] = static_cast<uint8_t>(temp);
    }
    r.waringType = mask;
    d->alarmInfoFlag = 1;
    update_bacnet_device_fault_status(*d);
}

void decode_light_diagnostics(channel_device_t* d, const uint8_t* q, device_status_bak_t& r) {
    LOG_DEBUG("[%s] LightSourceVoltage:%d,LightSourceCurrent:%d", "update_device_status", q[15] << 8 | q[16],
              q[17] << 8 | q[18]);
    // As with the gear fault, values other than 0 and 1 leave the stored lamp failure untouched.
    if (q[19] <= 1) {
        d->lampFailure = q[19];
        update_bacnet_device_fault_status(*d);
    }
    d->alarmInfoFlag = 1;
    r.dpid = 31;
}

// One serial format for every path: 28 hex digits (GTIN, 6 bytes, then the identification
// number, 8 bytes), as the bus search writes it. This read carries the identification number
// only, so a known GTIN is kept and an unknown one is written as zeros.
void decode_serial(channel_device_t* d, const uint8_t* q) {
    const std::string id_text = hex_digits(q, 8);
    const char* id = id_text.c_str();
    // The new text is built in a separate buffer because old points into devSn, and formatting
    // devSn from itself would overlap source and target.
    char sn[29];
    const char* old = d->mDeviceInfor.devSn;
    // Only a complete 28-digit serial is known to begin with a GTIN; its first 12 digits are kept.
    // A shorter text may have another layout, so none of it is reused.
    if (strnlen(old, sizeof d->mDeviceInfor.devSn) == 28)
        snprintf(sn, sizeof sn, "%.12s%s", old, id);
    else
        snprintf(sn, sizeof sn, "000000000000%s", id);
    snprintf(d->mDeviceInfor.devSn, sizeof d->mDeviceInfor.devSn, "%s", sn);
    snprintf(d->device_paramer.sn, sizeof d->device_paramer.sn, "%s", sn);
    // Both copies of the serial are updated before the database write, so the stored record
    // matches the registry.
    insert_dev_paramer_db(d->mDeviceInfor, d->device_paramer);
    d->gearInitFlag = 1;
}

void decode_instance_param(channel_device_t* d, const uint8_t* q, uint8_t op) {
    // standbyParm carries just the low byte of the parameter code; putting 0x30 in front restores
    // the full one, so 0x2A becomes 0x302A.
    uint16_t code = static_cast<uint16_t>(op | 0x3000);
    uint16_t type = d->mDeviceInfor.mDevType;
    device_parame_t& p = d->device_paramer;
    uint8_t v = q[3];
    LOG_DEBUG("paramerCmd :%04X,cur devType:%04X,instanceNo:%d", code, type, d->mDeviceInfor.instanceNo);
    bool sensor = type == DEV_TYPE_MOTION || type == DEV_TYPE_ILLUMINANCE;
    bool panel = is_panel_type(type);
    // The codes are accepted by device type, so a reply cannot write a motion setting into a light
    // sensor or a panel.
    if (type == DEV_TYPE_MOTION) {
        if (code == 0x302A) p.coverage = v;
        if (code == 0x302B) p.sensitivity = v;
        if (code == 0x302C) p.downTime = v;
        if (code == 0x302D) p.occpyTime = v;
        if (code == 0x302E) p.reportTime = v;
    }
    if (type == DEV_TYPE_ILLUMINANCE && code == 0x303E) p.reportTime = v;
    // The enable state is kept in three places, which must change together.
    if (sensor && code == 0x3083) {
        d->mDeviceData.status = v;
        d->mDeviceIotData.status = v;
        p.enableStatus = static_cast<char>(v);
    }
    if (panel) {
        if (code == 0x300A) p.keyShortTime = v;
        if (code == 0x300C) p.keyDoubleTime = v;
        if (code == 0x300E) p.keyLongTime = v;
    }
    if (code == 0x308B) p.eventSource = static_cast<char>(v);
    if (code == 0x3090) p.eventFilter = v;
    d->paramerInit = 1;
}

void decode_event(channel_device_t* d, const uint8_t* q, uint8_t instType, device_status_bak_t& r,
                  follow_up_t& f) {
    const device_infor_class& i = d->mDeviceInfor;
    device_data_class& st = d->mDeviceData;
    const uint8_t hi = q[1], lo = q[2];
    const uint16_t type = i.mDevType;
    if (type == DEV_TYPE_MOTION) {
        // Sorts the event code into a state, and the order of the tests matters. 12 (binary 1100)
        // also has a bit of 0x06 set, so it must be matched before that test or it would become
        // state 2. Examples: 8 gives 1, 9 and 10 give 2, 12 gives 3, and 0 gives 0.
        uint8_t e = lo, t;
        if (e == 8)
            t = 1;
        else if (e & 1)
            t = 2;
        else if (e == 12)
            t = 3;
        else if (e & 0x06)
            t = 2;
        else
            t = 0;
        r.mDeviceInfor = i;
        r.dpid = t;
        r.value[0] = 0;
        if (t == 3) {
            // State 3 is reported once, on entry, and its repeats are silent. The comparison needs
            // the previous state, so st.status may only be overwritten after it.
            if (st.status != 3) r.bakType = 2;
        } else {
            r.bakType = 2;
        }
        st.status = t;
        f.sensor_frame = true;
        f.sensor_dpid = t;
    } else if (type == DEV_TYPE_ILLUMINANCE) {
        uint16_t lux = static_cast<uint16_t>(hi << 8 | lo);
        d->mDeviceIotData.brightValue = lux;
        st.dataValue = lux;
        r.mDeviceInfor = i;
        r.dpid = 4;
        r.value[0] = hi;
        r.value[1] = lo;
        r.bakType = 2;
        LOG_INFO("mDevType:%04X,addr:%d,bright_value:%d", type, i.mDevAddr, lux);
        f.sensor_frame = true;
        // The sensor frame numbers light as 3, while the report record above uses dpid 4.
        f.sensor_dpid = 3;
    } else if (type == DEV_TYPE_PANEL_ROTARY && instType == 2) {
        // Absolute input instance: the knob position.
        uint8_t pos = lo;
        st.status = 1;
        st.dataValue = 4;
        r.mDeviceInfor = i;
        r.dpid = 4;
        r.value[0] = 1;
        r.value[1] = pos;
        r.bakType = 2;
        // A repeated position still goes into the report but does not trigger the panel action
        // again.
        if (pos != knobValue) {
            knobValue = pos;
            f.panel = true;
            f.key = 1;
            f.event = 4;
            f.knob = pos;
        }
    } else {
        // Keys are counted from 1 while instances start at 0, so instance 2 is key 3. A rotary
        // panel has one key.
        uint8_t key = type == DEV_TYPE_PANEL_ROTARY ? 1 : static_cast<uint8_t>(q[0] + 1);
        // Button codes fit in the low byte. This return and the one for unknown codes leave the
        // record and the follow-ups empty, so the event has no effect.
        if (hi != 0) return;
        uint8_t event;
        uint16_t bak;
        // Maps DALI push-button codes to panel events: 2 short press, 9 long press start, 5 double
        // press, 11 long press repeat, 12 long press stop. Repeat and stop get bak 0: they still
        // drive the panel action, so dimming can go on and end, but the caller sees no report
        // type.
        switch (lo) {
            case 2: event = 1, bak = 2; break;
            case 9: event = 2, bak = 2; break;
            case 5: event = 3, bak = 2; break;
            case 11: event = 2, bak = 0; break;
            case 12: event = 5, bak = 0; break;
            default: return;
        }
        st.status = key;
        st.dataValue = event;
        r.mDeviceInfor = i;
        r.dpid = event;
        r.value[0] = key;
        r.bakType = bak;
        LOG_INFO("channel:%d,addr:%d,keyNo:%d,dpid:%d", i.channel, i.mDevAddr, key, event);
        f.panel = true;
        f.key = key;
        f.event = event;
    }
    f.dev = i;
    f.ev_hi = hi;
    f.ev_lo = lo;
    update_bacnet_device_status(*d);
}

// RF node answers (codes of the radio frame handler).
void decode_rf(channel_device_t* d, const uint8_t* q, uint16_t cmd, device_status_bak_t& r, follow_up_t& f) {
    device_parame_t& p = d->device_paramer;
    device_data_class& st = d->mDeviceData;
    device_iot_data_class& iot = d->mDeviceIotData;
    const uint16_t type = d->mDeviceInfor.mDevType;
    // Unlike the wired path, a MASK level is taken as 0 % here, so callers need no check for a
    // negative result.
    auto level_pct = [](uint8_t arc) {
        int pct = device_arc_to_percent(arc);
        return pct < 0 ? 0 : pct;
    };
    switch (cmd) {
        case 0x0300:
            d->onoffline = 1;
            st.status = q[0];
            LOG_DEBUG("[%s]addr:%d value:%d", "update_device_status", d->mDeviceInfor.mDevAddr, q[0]);
            r.mDeviceInfor = d->mDeviceInfor;
            r.dpid = 20;
            r.value[0] = q[0];
            // As on the wired path, the first answer after start-up only sets the flag and carries
            // no report type.
            if (d->updateFlag)
                r.bakType = 2;
            else
                d->updateFlag = 1;
            return;
        case 0x0301: d->onoffline = q[0] == 0xFF; return;
        case 0x030E: p.maxBrightness = q[0]; return;
        case 0x030F: p.minBrightness = q[0]; return;
        case 0x0310: p.fadeTime = q[0]; return;
        case 0x0311:
        case 0x0312:
            // The node sends its groups as two bytes, 0x0311 for groups 0 to 7 and 0x0312 for 8 to
            // 15. They are only noted here, since adding the device to a group is work for
            // run_follow_ups.
            f.rf_group_bits = q[0];
            f.rf_group_base = cmd == 0x0311 ? 0 : 8;
            f.dev = d->mDeviceInfor;
            d->groupInitFlag = 1;
            return;
        case 0x0316: p.coolCCT = static_cast<uint16_t>(q[0] << 8 | q[1]); return;
        case 0x0318: p.warmCCT = static_cast<uint16_t>(q[0] << 8 | q[1]); return;
        // Full state of the node: q[0] is the level and the bytes after it are the colour, laid
        // out by device type.
        case 0x0330: {
            int pct = level_pct(q[0]);
            st.dimmer = static_cast<uint8_t>(pct);
            st.status = st.dimmer != 0;
            iot.brightValue = static_cast<uint16_t>(pct * 10);
            LOG_DEBUG("bright_value:%d", iot.brightValue);
            iot.v_value = iot.brightValue;
            if (type == DEV_TYPE_CCT || type == DEV_TYPE_RGBW) {
                // The radio node sends kelvin, so the conversion runs the other way from the wired
                // path: 4000 K is stored as 250 mirek, and 0 stays 0.
                uint16_t k = static_cast<uint16_t>(q[1] << 8 | q[2]);
                // The registry keeps colour temperature in mirek.
                st.ctValue = iot.cct_value = k ? static_cast<uint16_t>(1000000u / k) : 0;
            }
            if (type == DEV_TYPE_RGB || type == DEV_TYPE_RGBWA) {
                float h, s, v;
                st.rValue = q[1];
                st.gValue = q[2];
                st.bValue = q[3];
                st.wValue = iot.white = q[4];
                st.amber = iot.amber = q[5];
                rgb_to_hsv(&h, &s, &v, q[1], q[2], q[3]);
                iot.h_value = static_cast<uint16_t>(std::lround(h));
                iot.s_value = static_cast<uint16_t>(std::lround(s));
            }
            if (type == DEV_TYPE_XY) {
                uint16_t x = static_cast<uint16_t>(q[1] << 8 | q[2]), y = static_cast<uint16_t>(q[3] << 8 | q[4]);
                float fx = x / 65535.0f, fy = y / 65535.0f;
                if (fx >= 1.0f || fy >= 1.0f || fx + fy >= 1.0f) return;
                float R, G, B, h, s, v;
                xyz_to_rgb(&R, &G, &B, fx, fy);
                rgb_to_hsv(&h, &s, &v, static_cast<int>(R), static_cast<int>(G), static_cast<int>(B));
                st.xValue = x;
                st.yValue = y;
                iot.h_value = static_cast<uint16_t>(std::lround(h));
                iot.s_value = static_cast<uint16_t>(std::lround(s));
            }
            d->onoffline = 1;
            d->gearInitFlag = 1;
            r.mDeviceInfor = d->mDeviceInfor;
            r.dpid = 20;
            r.value[0] = q[0];
            r.bakType = 2;
            return;
        }
        case 0x0334:
        case 0x0338: {
            uint8_t v = static_cast<uint8_t>(level_pct(q[0]));
            uint16_t k = static_cast<uint16_t>(q[1] << 8 | q[2]);
            // Both commands share one layout and differ only in the target: power-on values for
            // 0x0334, system-failure values for 0x0338.
            bool power = cmd == 0x0334;
            (power ? p.powerStatus : p.systemFailStatus) = v;
            LOG_DEBUG(power ? "powerStatus:%d" : "systemFailStatus:%d", v);
            if (type == DEV_TYPE_CCT || type == DEV_TYPE_RGBW) {
                (power ? p.powerCCT : p.systemFailCCT) = k;
            } else {
                char* text = power ? p.powerHSV : p.systemFailHSV;
                // Hue and saturation come from the last known lamp state; only the level comes
                // from this reply. The size is that of powerHSV for both texts, so the two arrays
                // must keep the same length.
                snprintf(text, sizeof p.powerHSV, "%04X%04X%04X", iot.h_value, iot.s_value, v);
            }
            return;
        }
        case 0x033C:
            f.rf_scene = true;
            memcpy(f.rf_scene_bytes, q, sizeof f.rf_scene_bytes);
            f.dev = d->mDeviceInfor;
            d->sceneInitFlag = 1;
            d->paramerInit = 1;
            return;
        default:
            // Any other answer from the node still proves that it is there.
            d->onoffline = 1;
            d->gearInitFlag = 1;
            return;
    }
}

void write_sensor_frame(const follow_up_t& f) {
    // No sensor frames are written while a bus search or an MCU upgrade is running.
    if (mqttSearchBusFlag.load() != 0 || gDaliCmdFlagObj.upgradeMcuFlag.load() != 0) return;
    uint8_t frame[FRAME_SENSOR_PAYLOAD] = {};
    put16(frame, f.dev.mDevType);
    put16(frame + 2, f.dev.channel);
    frame[4] = static_cast<uint8_t>(f.dev.mDevAddr);
    frame[5] = static_cast<uint8_t>(f.dev.instanceNo + 1);
    frame[6] = f.sensor_dpid;
    frame[7] = f.ev_hi;
    frame[8] = f.ev_lo;
    frame[9] = 0;
    // The frame is a 10-byte head followed by the board serial. The serial is cut to the room
    // left, and the length passed on counts only the bytes used, so a reader must derive the
    // serial's length from the frame length.
    size_t n = strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn);
    if (n > sizeof frame - 10) n = sizeof frame - 10;
    memcpy(frame + 10, board_common_infor.boardSn, n);
    sensorFrameWrite(frame, static_cast<uint16_t>(10 + n));
}

// A radio node's scene: q[0] scene number, q[1] level, then the colour by type.
void rf_scene_member(const follow_up_t& f) {
    const uint8_t* q = f.rf_scene_bytes;
    int sid = op(&device_decode_ops_t::find_dali_scene)(f.dev.channel, q[0]);
    // The node's scene number is a DALI number; without a local scene for it there is nothing to
    // join.
    if (sid < 0) return;
    const uint16_t type = f.dev.mDevType;
    int pct = device_arc_to_percent(q[1]);
    if (pct < 0) pct = 0;
    scene_property prop{};
    // status and dimmer come from the raw arc level, while value is the percentage in 0.1 % steps.
    prop.status = q[1] != 0;
    prop.dimmer = q[1];
    prop.value = static_cast<uint16_t>(pct * 10);
    scene_device_t m{};
    m.devType = type;
    m.channel = f.dev.channel;
    m.address = f.dev.mDevAddr;
    // propType tells which properties are filled: 0x1 and 0x2 are set for every type, 0x8 is added
    // with a colour temperature and 0x2000 with the hsv text.
    m.propType = 0x1 | 0x2;
    float h = 0, s = 0, v = 0;
    if (type == DEV_TYPE_CCT || type == DEV_TYPE_RGBW) {
        prop.cctValue = static_cast<uint16_t>(q[2] << 8 | q[3]);
        m.propType |= 0x8;
    } else if (type == DEV_TYPE_RGB || type == DEV_TYPE_RGBWA) {
        rgb_to_hsv(&h, &s, &v, q[2], q[3], q[4]);
        m.propType |= 0x2000;
    } else if (type == DEV_TYPE_XY) {
        float fx = (q[2] << 8 | q[3]) / 65535.0f, fy = (q[4] << 8 | q[5]) / 65535.0f;
        // With impossible chromaticity the device is not added to the scene at all.
        if (fx >= 1.0f || fy >= 1.0f || fx + fy >= 1.0f) return;
        float R, G, B;
        xyz_to_rgb(&R, &G, &B, fx, fy);
        rgb_to_hsv(&h, &s, &v, static_cast<int>(R), static_cast<int>(G), static_cast<int>(B));
        m.propType |= 0x2000;
    }
    if (m.propType & 0x2000)
        snprintf(prop.hsv, sizeof prop.hsv, "%04X%04X%04X", static_cast<unsigned>(std::lround(h)) & 0xFFFF,
                 static_cast<unsigned>(std::lround(s)) & 0xFFFF, static_cast<unsigned>(prop.value));
    scene_t scene{};
    scene.scene_id = sid;
    op(&device_decode_ops_t::insert_scene_device)(f.dev.channel, scene, m, prop, 1);
}

void run_follow_ups(const follow_up_t& f) {
    for (int b = 0; b < 8; ++b) {
        // Bit b stands for DALI group base + b: bit 3 with base 8 is group 11.
        if (!(f.rf_group_bits & (1u << b))) continue;
        uint8_t sum = 0;
        int gid = op(&device_decode_ops_t::find_local_group)(f.dev.channel, static_cast<uint8_t>(f.rf_group_base + b),
                                                             &sum);
        // A DALI group without a local counterpart is skipped, and the remaining bits are still
        // handled.
        if (gid < 0) continue;
        channel_group_t ch{};
        ch.channel = f.dev.channel;
        group_t g{};
        g.group_id = gid;
        g_device_t m{f.dev.mDevType, f.dev.mDevAddr, f.dev.channel, nullptr};
        op(&device_decode_ops_t::insert_group_device)(ch, g, m, 1);
    }
    if (f.rf_scene) rf_scene_member(f);
    if (f.scene_check) {
        int sid = op(&device_decode_ops_t::find_dali_scene)(f.dev.channel, f.scene_n);
        scene_device_t m{};
        m.devType = f.dev.mDevType;
        m.channel = f.dev.channel;
        m.address = f.dev.mDevAddr;
        // The gear holds a scene that is unknown here or does not list this device, so the entry
        // is deleted from the gear; otherwise a scene call on the bus would still move the lamp.
        // The test on sid comes first, so the lookup never gets a negative id.
        if (sid < 0 || op(&device_decode_ops_t::find_device_from_scene)(f.dev.channel, sid, m) != 1) {
            op(&device_decode_ops_t::delete_gear_scene)(f.scene_n, static_cast<uint8_t>(f.dev.channel), static_cast<uint8_t>(f.dev.mDevAddr), 3);
            // The gear no longer holds that scene.
            std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
            // The registry lock was released in between, so the device is searched for again by
            // address and may no longer be there.
            bus_channel_t* ch = find_bus_channel(f.dev.channel);
            for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next)
                if (d->mDeviceInfor.dt == 1 && d->mDeviceInfor.mDevAddr == f.dev.mDevAddr) {
                    // Clears the bit that decode_query sets for a held scene: scene 3 clears
                    // 0x0008.
                    d->device_paramer.sceneId &= static_cast<uint16_t>(~(1u << f.scene_n));
                    break;
                }
        }
    }
    if (f.sensor_frame) write_sensor_frame(f);
    if (f.panel) {
        panel_t panel{};
        panel.devType = f.dev.mDevType;
        panel.channel = f.dev.channel;
        panel.address = static_cast<uint8_t>(f.dev.mDevAddr);
        panelKey_t key{};
        key.keyNo = f.key;
        pane_dpid_t ev{};
        ev.dpid = f.event;
        // Only the knob event has a value; for key presses it stays 0.
        if (f.event == 4) ev.value = f.knob;
        op(&device_decode_ops_t::panel_action)(panel, key, ev, 0, 1);
    }
}

// Lists the commands answered by control gear, whose address byte has the 2a + 1 form. A new gear
// command needs an entry here and a case in update_device_status, or its reply is ignored.
bool is_gear_code(uint16_t cmd) {
    return cmd == MCU_CMD_GEAR_QUERY || cmd == MCU_CMD_GEAR_QUERY_PARAM || cmd == MCU_CMD_STATUS || cmd == MCU_CMD_BANK_READ || cmd == 0x35FE || cmd == 0x35FF ||
           cmd == 0x70FF;
}

}  // namespace

// Passing null brings back the real functions.
void device_decode_ops_set(const device_decode_ops_t* ops) { test_ops.store(ops); }

int device_arc_to_percent(uint8_t arc) { return dali_percent_of_arc(arc); }

// channelAddr holds the channel in bits 16 to 23 and the address byte in the low 8 bits:
// 0x0002000B is channel 2, byte 11, so gear address 5. The decoders read up to q[23] without a
// length, so shorter input belongs in the checked variant. Callers should not hold the registry
// lock: the mutex is recursive, and the follow-ups would then run with it still held.
device_status_bak_t update_device_status(uint32_t channelAddr, uint8_t* pInValue, uint8_t standbyParm, uint16_t cmd) {
    device_status_bak_t r{};
    if (!pInValue) return r;
    const uint8_t* q = pInValue;
    const uint8_t addr = static_cast<uint8_t>(channelAddr);
    const uint16_t channel = static_cast<uint16_t>((channelAddr >> 16) & 0xFF);
    follow_up_t f;
    {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        bus_channel_t* ch = find_bus_channel(channel);
        if (!ch || !ch->channel_device) return r;
        channel_device_t* d = ch->channel_device;
        // Channels from 5 up are radio; their nodes are matched by plain address, and the command
        // codes have their own decoder.
        if (channel >= 5) {
            for (; d; d = d->next)
                if (d->mDeviceInfor.mDevAddr == addr && d->mDeviceInfor.channel == channel) break;
            if (!d) return r;
            LOG_DEBUG("RF channel:%X,addr:%d", channel, addr);
            decode_rf(d, q, cmd, r, f);
        } else if (is_gear_code(cmd)) {
            for (; d; d = d->next)
                if (d->mDeviceInfor.channel == channel && gear_addr_match(d, addr, cmd != 0x2009)) break;
            if (!d) return r;
            switch (cmd) {
                case MCU_CMD_GEAR_QUERY: decode_query(d, q, standbyParm); break;
                case MCU_CMD_GEAR_QUERY_PARAM: decode_colour_value(d, q, standbyParm); break;
                case MCU_CMD_STATUS:
                    // Returns a fresh empty record and skips the follow-ups, so a dropped reply
                    // leaves no trace with the caller.
                    if (!decode_status_read(d, q, r, f)) return device_status_bak_t{};
                    break;
                case MCU_CMD_BANK_READ: decode_energy(d, q, r); break;
                case 0x35FF: decode_gear_diagnostics(d, q, r); break;
                case 0x35FE: decode_light_diagnostics(d, q, r); break;
                case 0x70FF: decode_serial(d, q); break;
                default: break;
            }
        } else if (cmd >= 0x3000 && cmd <= 0x3004) {
            for (; d; d = d->next)
                if (d->mDeviceInfor.channel == channel && gear_addr_match(d, addr, false) &&
                    is_input_type(d->mDeviceInfor.mDevType) && q[1] == d->mDeviceInfor.instanceNo)
                    break;
            if (!d) return r;
            decode_instance_param(d, q, standbyParm);
        } else if (cmd == MCU_CMD_INPUT_EVENT) {
            // For events standbyParm carries the instance type, which event_match needs to pick
            // the right entry.
            for (; d; d = d->next)
                if (d->mDeviceInfor.channel == channel && event_match(d, addr, q, standbyParm)) break;
            if (!d) return r;
            decode_event(d, q, standbyParm, r, f);
        }
    }
    // This has to stay outside the block above, whose end releases the registry lock. For a
    // command that matched no branch f is empty and nothing runs.
    run_follow_ups(f);
    return r;
}

device_status_bak_t update_device_status_checked(uint32_t channelAddr, const uint8_t* pInValue, size_t length,
                                                 uint8_t standbyParm, uint16_t cmd) {
    if (!pInValue) return device_status_bak_t{};
    // Short input is padded with zeros and long input is cut, so the decoders can read their fixed
    // offsets without running past the caller's data.
    uint8_t buf[DEVICE_DECODE_INPUT_SIZE] = {};
    memcpy(buf, pInValue, length < sizeof buf ? length : sizeof buf);
    return update_device_status(channelAddr, buf, standbyParm, cmd);
}

// Adds one increase to four running totals, all or none, and returns 1 on success. The increase
// must be from 0 to 100, the same cap decode_energy uses for one step.
int energy_accumulate_checked(double* hour, double* day, double* month, double* year, double delta) {
    if (!hour || !day || !month || !year) return 0;
    if (!std::isfinite(delta) || delta < 0 || delta > 100) return 0;
    double* tot[4] = {hour, day, month, year};
    // The bounds build on 10000 per hour: 24 hours, 31 days and 366 days of it.
    const double bound[4] = {10000.0, 240000.0, 7440000.0, 87840000.0};
    for (int i = 0; i < 4; ++i) {
        double cur = *tot[i];
        if (!std::isfinite(cur) || cur < 0 || cur > bound[i]) return 0;
        // The first loop only checks. If the hour total is 9990 and the increase is 20, 10010 is
        // over the bound, so the function returns 0 with all four totals unchanged.
        double next = cur + delta;
        if (!std::isfinite(next) || next < 0 || next > bound[i]) return 0;
    }
    for (int i = 0; i < 4; ++i) *tot[i] += delta;
    return 1;
}
