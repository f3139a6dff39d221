// Device control: turns one control request into DALI forward frames written to the MCU at once,
// brings the registry records up to date and queues the status reports or read-back requests.
#include "device/device_control.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "bacnet/bacnet.h"
#include "biorhythm/biorhythm.h"
#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/colour.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/mcu_cmd.h"
#include "dali/mcu_frame.h"
#include "dali/rf.h"
#include "device/device_search.h"
#include "mqttServer/mqtt_report.h"
#include "quickRun/quickRun_quatt.h"
#include "sensor/sensor.h"
#include "platform/text.h"

namespace {

// Requests with a bit from this set make device_frame_deal hold or suspend the biorhythm of the
// target. It is MASK_RELATIVE (0x1F80) plus 0x0B.
constexpr uint32_t MASK_MANUAL = 0x1F8B;
// Relative changes: the request names no resulting value, so entry_reports queues a 7-byte
// read-back record for these instead of reporting values.
constexpr uint32_t MASK_RELATIVE = 0x1F80;
// The part of MASK_RELATIVE (without 0x0600) that entry_frame turns into a single DALI level
// opcode for every gear type.
constexpr uint32_t MASK_STEPPING = 0x1980;
constexpr uint32_t MASK_COLOUR = 0x1E060;
// Shares bit 0x2000 with MASK_COLOUR, so a request with that bit drives RGB-type gear and XY gear
// alike, each through its own branch in entry_frame.
constexpr uint32_t MASK_CHROMA = 0x62000;
constexpr uint32_t MASK_RGB_PARTS = (1u << BIT_DPID_RGB) | (1u << BIT_DPID_R) | (1u << BIT_DPID_G) |
                                    (1u << BIT_DPID_B);
constexpr uint32_t MASK_WAF_PARTS = (1u << BIT_DPID_W) | (1u << BIT_DPID_AMBER);
// Example: a request carrying only red sends green and blue as 0xFF, and the gear keeps both.
constexpr uint8_t DALI_MASK = 0xFF;  // a DT8 temporary value that leaves the colour part unchanged

// The control record: the values of the current request. Read and written only under the
// registry lock.
device_data_class device_data;

// Both depths are counters, so begin/end pairs may nest, and thread_local, so a group control on
// one thread does not change how requests on other threads are handled.
thread_local uint8_t device_group_member_control_depth = 0;
thread_local uint8_t device_group_member_bus_suppress_depth = 0;

inline bool has(uint32_t dpid, int bit) { return (dpid >> bit) & 1u; }
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// One 0x1F02 command: payload 00, channel, then address/opcode pairs.
using Forward = mcu_pairs_t<64>;

// An empty frame is dropped here, so callers may build one for a type or request that yields no
// commands and still pass it on.
void send_forward(uint16_t channel, const Forward& f) {
    if (f.n == 0) return;
    dali_pairs_send(MCU_CMD_FORWARD_16, channel, f.b, static_cast<uint16_t>(f.n), DALI_SEND_DIRECT);
}

// Everything the request itself carries, worked out once.
struct request_t {
    uint32_t dpid;
    // Layout as read here: [0] on/off, [1..2] level, [3..4] Kelvin, [5] white, [6] amber, and from
    // [13] either the 12-character HSV text, one primary byte or one 16-bit coordinate. Words are
    // big-endian. The buffer is the caller's and must outlive the call.
    const uint8_t* data;
    uint16_t mCode;     // of the request, for read-back requests
    uint16_t raw;       // level in 0.1 %, clamped to 0..1000
    uint16_t kelvin;    // 0 stands for 1000 mirek
    uint16_t h, s, v;   // colour request
    uint16_t X, Y;      // chromaticity of the colour request (x, y times 65535)
    uint8_t r, g, b;    // primaries carried by the request (MASK where not carried)
    uint8_t w, a;       // white and amber carried by the request (MASK where not carried)
};

// Mirek is 1,000,000 / Kelvin and must fit 16 bits: 16 K gives 62500, while 15 K would give 66666.
// Zero passes through because it has its own meaning.
uint16_t clamp_kelvin(uint16_t k) { return k == 0 ? 0 : std::max<uint16_t>(k, 16); }
uint16_t mirek_of(uint16_t k) { return dali_mirek_of_kelvin(k, 1000); }

// The device's own colour-temperature limits, user limits first; false when none are known.
bool device_kelvin_limits(const device_parame_t& p, uint16_t* warm, uint16_t* cool) {
    return dali_kelvin_limits(p.warmCCT, p.coolCCT, p.phyWarmCCT, p.phyCoolCCT, warm, cool);
}

// Limits differ from gear to gear, so this runs per entry and not on the shared request. Zero and
// gear without known limits pass unchanged. std::clamp requires warm <= cool, the order expected
// from the helper.
uint16_t entry_kelvin(const channel_device_t* d, uint16_t k) {
    uint16_t warm, cool;
    if (k != 0 && device_kelvin_limits(d->device_paramer, &warm, &cool)) k = std::clamp(k, warm, cool);
    return k;
}

uint8_t element_of(uint16_t raw) { return dali_percent_of_tenths(raw); }

// A level request within the device's own max/min levels (0.1 %); 0 stays off.
uint16_t entry_raw(const channel_device_t* d, uint16_t raw) {
    const device_parame_t& p = d->device_paramer;
    return dali_clamp_tenths(raw, p.minBrightness, p.maxBrightness);
}

// Loads the DT8 temporary colour, then ends with either ACTIVATE or a direct level. A level shows
// the new colour only through the gear's automatic activation. With activate set, level_addr and
// level are ignored.
void colour_frame(Forward& f, uint8_t dapc_or_cmd_addr, uint8_t activate_addr, const request_t& q,
                  bool activate, uint8_t level_addr, uint8_t level) {
    // The three primaries go into DTR0, DTR1 and DTR2, and opcode 0xEB takes them together. The
    // pair C1 08 enables device type 8 for the next command only, so it must stand directly before
    // each DT8 opcode.
    if (q.dpid & MASK_RGB_PARTS) {
        f.add(0xA3, q.r);
        f.add(0xC3, q.g);
        f.add(0xC5, q.b);
        f.add(0xC1, 0x08);
        f.add(dapc_or_cmd_addr, 0xEB);
    }
    if (q.dpid & MASK_WAF_PARTS) {
        // White travels in DTR0 and amber in DTR1; the third register, free colour, is set to 0. A
        // request with only one of the two leaves the other at 0xFF, meaning unchanged.
        f.add(0xA3, q.w);
        f.add(0xC3, q.a);
        f.add(0xC5, 0x00);
        f.add(0xC1, 0x08);
        f.add(dapc_or_cmd_addr, 0xEC);
    }
    if (activate) {
        f.add(0xC1, 0x08);
        f.add(activate_addr, 0xE2);
    } else {
        f.add(level_addr, level);
    }
}

// X and Y use the same two registers, so X must be taken over by opcode 0xE0 before Y is loaded.
// The high byte goes to DTR1 and the low byte to DTR0: X = 0x5012 is sent as C3 50, A3 12. The
// caller must add an activation or a level afterwards.
void chroma_frame(Forward& f, uint8_t cmd_addr, bool sendX, uint16_t X, bool sendY, uint16_t Y) {
    if (sendX) {
        f.add(0xC3, static_cast<uint8_t>(X >> 8));
        f.add(0xA3, static_cast<uint8_t>(X));
        f.add(0xC1, 0x08);
        f.add(cmd_addr, 0xE0);
    }
    if (sendY) {
        f.add(0xC3, static_cast<uint8_t>(Y >> 8));
        f.add(0xA3, static_cast<uint8_t>(Y));
        f.add(0xC1, 0x08);
        f.add(cmd_addr, 0xE1);
    }
}

// Sets only the temporary colour temperature; the caller must end the sequence with a level or an
// activation. Example: 4000 K is 250 mirek, 0x00FA, sent as C3 00, A3 FA.
void tc_frame(Forward& f, uint8_t cmd_addr, uint16_t mirek) {
    f.add(0xC3, static_cast<uint8_t>(mirek >> 8));
    f.add(0xA3, static_cast<uint8_t>(mirek));
    f.add(0xC1, 0x08);
    f.add(cmd_addr, 0xE7);
}

// Channel-wide frames of a broadcast request.
void channel_frames(uint16_t channel, const request_t& q, uint8_t inType) {
    // Reads level and mirek from device_data, so the control record must already hold this
    // request's values and the registry lock must be held. 0xFE is the broadcast address for a
    // direct level, 0xFF the one for commands.
    const uint32_t dpid = q.dpid;
    const uint32_t onoff = 1u << BIT_DPID_ONOFF, dimmer = 1u << BIT_DPID_DIMMER;
    const bool carries_level = dpid & (onoff | dimmer);
    // An explicit off overrides the level in device_data, which may still be the one from before,
    // when a colour or colour-temperature sequence ends with a level.
    const bool off = has(dpid, BIT_DPID_ONOFF) && q.data[0] == 0;
    const bool cct = has(dpid, BIT_DPID_CCT);
    const bool colour = dpid & (MASK_WAF_PARTS | (1u << BIT_DPID_RGB));
    // The level that ends a colour or colour-temperature sequence: the request's own, or an
    // activation when the request carries none (another device's level is not sent).
    auto finish = [&](Forward& f) {
        if (carries_level) {
            f.add(0xFE, off ? 0 : dimmer_curve[std::min<int>(device_data.dimmer, 100)]);
        } else {
            f.add(0xC1, 0x08);
            f.add(0xFF, 0xE2);
        }
    };
    const bool sendXY = has(dpid, BIT_DPID_RGB);
    // Exact comparison: on/off together with any other bit falls through to a later branch.
    if (dpid == onoff) {
        device_data.dimmer = 0;
        // Switching on returns to the remembered level, or 50 % when none is remembered;
        // update_entry applies the same default to each entry. Switching off leaves dimmerOnOff
        // alone, so the level survives until the next on.
        if (q.data[0] != 0) device_data.dimmer = device_data.dimmerOnOff ? device_data.dimmerOnOff : 50;
        if (channel <= 4) {
            Forward f;
            f.add(0xFE, dimmer_curve[std::min<int>(device_data.dimmer, 100)]);
            send_forward(channel, f);
        }
    } else if (dpid == dimmer || dpid == (onoff | dimmer)) {
        Forward f;
        f.add(0xFE, dimmer_curve[std::min<int>(device_data.dimmer, 100)]);
        send_forward(channel, f);
    } else if (cct && colour) {
        // Each colour form goes out as a sequence of its own: chromaticity, then primaries with
        // white and amber, then colour temperature. Only the last one carries the request's level.
        if (sendXY) {
            Forward f;
            chroma_frame(f, 0xFF, true, q.X, true, q.Y);
            f.add(0xC1, 0x08);
            f.add(0xFF, 0xE2);
            send_forward(channel, f);
        }
        Forward c;
        colour_frame(c, 0xFF, 0xFF, q, true, 0xFE, 0);
        send_forward(channel, c);
        Forward t;
        tc_frame(t, 0xFF, device_data.ctValue);
        finish(t);
        send_forward(channel, t);
    } else if (cct) {
        Forward t;
        tc_frame(t, 0xFF, device_data.ctValue);
        finish(t);
        send_forward(channel, t);
    } else if (colour) {
        Forward c;
        // A quick-run colour, or one without a level, ends in an activation, which leaves each
        // gear at its own brightness. Otherwise the level closes the sequence.
        if (inType == CONTRL_QUICK || !carries_level) {
            colour_frame(c, 0xFF, 0xFF, q, true, 0xFE, 0);
        } else {
            colour_frame(c, 0xFF, 0xFF, q, false, 0xFE,
                         off ? 0 : dimmer_curve[std::min<int>(device_data.dimmer, 100)]);
        }
        send_forward(channel, c);
        if (sendXY) {
            Forward f;
            chroma_frame(f, 0xFF, true, q.X, true, q.Y);
            f.add(0xC1, 0x08);
            f.add(0xFF, 0xE2);
            send_forward(channel, f);
        }
    }
}

uint16_t minute_of_hour() {
    time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    return static_cast<uint16_t>(tmv.tm_min);
}

void report(const channel_device_t* d, uint8_t dpid, const uint8_t* bytes, uint8_t len) {
    mqttReportData(d->mDeviceInfor, dpid, bytes, len);
}

// Queues a strategy for each motion sensor bound to this gear; bindings of other types are
// skipped. The brightness is in percent, not in tenths.
void tell_bound_sensors(const channel_device_t* d, uint16_t brightness) {
    LOG_DEBUG("[%s]---bind automate start!", "device_frame_deal");
    for (const bind_automate_t* b = d->bind_automate; b; b = b->next) {
        LOG_DEBUG("bind automate devType:%04X,addr:%d,sn:%s,inBrightness:%d", b->devType, b->address,
                  b->sn, brightness);
        if (b->devType != DEV_TYPE_MOTION) continue;
        sensor_strategy_t s{};
        s.address = b->address;
        s.channel = b->channel;
        s.devType = DEV_TYPE_MOTION;
        s.brightness = brightness;
        s.instanceNo = b->instanceNo;
        s.strategyType = 0;
        s.targetDevType = 0;
        snprintf(s.gwSn, sizeof s.gwSn, "%.16s", b->sn);
        add_sensor_strategy_data(s);
    }
    LOG_DEBUG("[%s]---bind automate end!", "device_frame_deal");
}

// State update of one driven gear entry; returns the level it was given (0.1 %) for reports.
void update_entry(channel_device_t* d, const request_t& q, uint16_t* level_report,
                  uint16_t* kelvin_report) {
    // st is the control state with its level in percent, iot the reported state with its level in
    // tenths of a percent. Both must change together: 50 in st.dimmer goes with 500 in
    // iot.brightValue.
    device_data_class& st = d->mDeviceData;
    device_iot_data_class& iot = d->mDeviceIotData;
    const uint32_t dpid = q.dpid;
    const uint16_t addr = d->mDeviceInfor.mDevAddr;
    auto switch_off = [&] {
        if (st.timeOpen != 0) {
            // Only the minute of the hour is stored, so a switch-on before the full hour gives a
            // negative difference: on at minute 50 and off at minute 10 gives -40, corrected to
            // 20.
            int elapsed = static_cast<int>(minute_of_hour()) - static_cast<int>(st.timeOpen);
            if (elapsed <= 0) elapsed += 60;
            // Must run before brightValue is cleared below. Example: level 500, maxPower 40 and 30
            // minutes give 0.5 * 40 * 0.5 = 10. A second call in the same request finds timeOpen
            // at 0 and keeps this figure.
            iot.energyNew = iot.brightValue / 1000.0 * d->device_paramer.maxPower * elapsed / 60.0;
            st.timeBrightness = 0;
        }
        st.dimmer = 0;
        st.reportOnoffFlag = 0;
        st.timeOpen = 0;
        st.status = 0;
        iot.brightValue = 0;
    };
    if (has(dpid, BIT_DPID_ONOFF)) {
        if (q.data[0] == 0) {
            switch_off();
            LOG_DEBUG("addr:%d,status:%d", addr, 0);
        } else {
            st.reportOnoffFlag = 1;
            st.status = 1;
            st.timeOpen = minute_of_hour();
            // dimmerOnOff survives switch_off, so an off and on through the on/off bit restores
            // the last level; without one the lamp is recorded at 50 %.
            st.dimmer = st.dimmerOnOff ? st.dimmerOnOff : 50;
            iot.brightValue = static_cast<uint16_t>(st.dimmer * 10);
            LOG_DEBUG("addr:%d,status:%d", addr, 1);
        }
    }
    // Handled after on/off, so when a request carries both, its level replaces the one the on
    // branch restored.
    if (has(dpid, BIT_DPID_DIMMER)) {
        // The percentage is worked out anew only if this gear's limits changed the level;
        // otherwise the shared value is used. With minBrightness 100, a request for 50 becomes
        // 100, that is 10 %.
        uint16_t raw = entry_raw(d, q.raw);
        uint8_t level = raw != q.raw ? element_of(raw) : device_data.dimmer;
        // A level of 0 also clears the remembered level, so the next plain on starts at 50 %.
        st.dimmer = st.dimmerOnOff = level;
        if (level == 0) {
            // A level of 0 switches the lamp off: record it as off.
            switch_off();
            *level_report = 0;
        } else {
            iot.brightValue = raw ? raw : static_cast<uint16_t>(level * 10);
            st.status = 1;
            st.timeOpen = minute_of_hour();
            st.reportOnoffFlag = 1;
            *level_report = iot.brightValue;
        }
        LOG_DEBUG("addr:%d,status:%d,dimmer:%d", addr, st.status, st.dimmer);
    }
    if (has(dpid, BIT_DPID_CCT)) {
        uint16_t k = entry_kelvin(d, q.kelvin);
        *kelvin_report = k;
        // Both fields hold mirek, not Kelvin; the Kelvin value after this gear's limits goes back
        // through kelvin_report for the status report.
        iot.cct_value = st.ctValue = mirek_of(k);
    }
    if (has(dpid, BIT_DPID_RGB)) {
        iot.h_value = q.h;
        iot.s_value = q.s;
        // Placed after the level handling, so V replaces the reported brightness when the request
        // has both. st.dimmer, which entry_frame uses for the level byte, is not touched.
        iot.v_value = iot.brightValue = q.v;
    }
    // Only the primaries this request carries change the entry.
    if (has(dpid, BIT_DPID_RGB) || has(dpid, BIT_DPID_R)) st.rValue = q.r;
    if (has(dpid, BIT_DPID_RGB) || has(dpid, BIT_DPID_G)) st.gValue = q.g;
    if (has(dpid, BIT_DPID_RGB) || has(dpid, BIT_DPID_B)) st.bValue = q.b;
    if (has(dpid, BIT_DPID_W)) st.wValue = q.data[5];
    if (has(dpid, BIT_DPID_AMBER)) st.amber = q.data[6];
}

void entry_reports(channel_device_t* d, const request_t& q, uint8_t inType, uint16_t level_report,
                   uint16_t kelvin_report) {
    const uint32_t dpid = q.dpid;
    // One relative bit is enough to skip all the value reports below: update_entry computes no
    // level or colour for such a change. The record holds type, channel, address and mCode, each
    // word high byte first.
    if (dpid & MASK_RELATIVE) {
        uint8_t rec[7];
        const device_infor_class& i = d->mDeviceInfor;
        rec[0] = static_cast<uint8_t>(i.mDevType >> 8);
        rec[1] = static_cast<uint8_t>(i.mDevType);
        rec[2] = static_cast<uint8_t>(i.channel >> 8);
        rec[3] = static_cast<uint8_t>(i.channel);
        rec[4] = static_cast<uint8_t>(i.mDevAddr);
        rec[5] = static_cast<uint8_t>(q.mCode >> 8);
        rec[6] = static_cast<uint8_t>(q.mCode);
        deviceStatusFrameWrite(rec, sizeof rec);
        // Stepping leaves no computed level, so the bound sensors are given 100.
        if ((dpid & MASK_STEPPING) && (inType == CONTRL_BY_OBJCT_IDLE ||
                                       inType == CONTRL_BY_OBJCT_PANEL_LONG_END || inType == CONTRL_QUICK))
            tell_bound_sensors(d, 100);
        return;
    }
    if (has(dpid, BIT_DPID_ONOFF)) {
        report(d, 20, &q.data[0], 1);
        // Uses the entry's level after update_entry, so a plain on also reports the restored
        // brightness: 70 % becomes 700, sent as 02 BC.
        uint16_t lv = static_cast<uint16_t>(d->mDeviceData.dimmer * 10);
        uint8_t b[2] = {static_cast<uint8_t>(lv >> 8), static_cast<uint8_t>(lv)};
        report(d, 22, b, 2);
    }
    if (has(dpid, BIT_DPID_DIMMER)) {
        // This is the level after the gear's own limits, which may differ from the one requested.
        uint8_t b[2] = {static_cast<uint8_t>(level_report >> 8), static_cast<uint8_t>(level_report)};
        report(d, 22, b, 2);
    }
    if (has(dpid, BIT_DPID_CCT)) {
        uint8_t b[2] = {static_cast<uint8_t>(kelvin_report >> 8), static_cast<uint8_t>(kelvin_report)};
        report(d, 23, b, 2);
    }
    if (has(dpid, BIT_DPID_W)) report(d, 21, &q.data[5], 1);
    if (has(dpid, BIT_DPID_AMBER)) report(d, 27, &q.data[6], 1);
    if (has(dpid, BIT_DPID_RGB)) {
        const device_iot_data_class& iot = d->mDeviceIotData;
        uint8_t b[6] = {static_cast<uint8_t>(iot.h_value >> 8), static_cast<uint8_t>(iot.h_value),
                        static_cast<uint8_t>(iot.s_value >> 8), static_cast<uint8_t>(iot.s_value),
                        0x03, 0xE8};
        report(d, 24, b, 6);
    }
    if ((dpid & ((1u << BIT_DPID_ONOFF) | (1u << BIT_DPID_DIMMER))) &&
        (inType == CONTRL_BY_OBJCT_IDLE || inType == CONTRL_QUICK))
        tell_bound_sensors(d, d->mDeviceData.dimmer);
}

// The per-device frame of one driven entry.
void entry_frame(channel_device_t* d, const request_t& q, uint8_t inType) {
    // Must run after update_entry, since level and mirek are read from the entry and not from the
    // request.
    const uint32_t dpid = q.dpid;
    const uint16_t addr = d->mDeviceInfor.mDevAddr;
    // A DALI short address fills the upper bits of the address byte, and the lowest bit tells a
    // direct level (0) from a command (1). Address 5 gives 0x0A and 0x0B.
    const uint8_t dapc = static_cast<uint8_t>(addr * 2);
    const uint8_t cmd = static_cast<uint8_t>(addr * 2 + 1);
    const uint16_t channel = d->mDeviceInfor.channel;
    Forward f;
    if (dpid & MASK_STEPPING) {
        // These are the DALI opcodes UP, DOWN, STEP UP and STEP DOWN. Only one is sent; with
        // several bits set the first in this order wins.
        uint8_t op = has(dpid, BIT_DPID_UP) ? 0x01 : has(dpid, BIT_DPID_DOWN) ? 0x02
                                                 : has(dpid, BIT_DPID_STEP_UP) ? 0x03 : 0x04;
        f.add(cmd, op);
        send_forward(channel, f);
        return;
    }
    const uint16_t type = d->mDeviceInfor.mDevType;
    LOG_DEBUG("mDevType:%04x", type);
    const bool level_bits = dpid & ((1u << BIT_DPID_ONOFF) | (1u << BIT_DPID_DIMMER));
    // The curve is indexed by percent, and the cap at 100 keeps the index within it.
    const uint8_t level = dimmer_curve[std::min<int>(d->mDeviceData.dimmer, 100)];
    if (inType == CONTRL_BACNET && type >= DEV_TYPE_RGB && type <= DEV_TYPE_RGBWA)
        device_data.dimmer = d->mDeviceData.dimmer;
    if (channel > 4 && level_bits) {
        // A radio node takes its level as one radio command; the MCU has no bus for it.
        uint8_t v = level;
        controlRfCmd(_rf_frame_t{channel, static_cast<uint8_t>(addr), 0x0200, 0}, &v, 1);
        return;
    }
    switch (type) {
        case DEV_TYPE_SWITCH:
        case DEV_TYPE_DIMMER:
            f.add(dapc, level);
            break;
        case DEV_TYPE_CCT:
            if (has(dpid, BIT_DPID_CCT)) {
                // The stored level follows even when the request carries none: it keeps the
                // brightness and lets gear with automatic activation take over the new colour
                // temperature.
                tc_frame(f, cmd, d->mDeviceData.ctValue);
                f.add(dapc, level);
            } else if (level_bits) {
                f.add(dapc, level);
            } else if (has(dpid, BIT_DPID_CCT_UP)) {
                // 0xE8 steps cooler (higher Kelvin) and 0xE9 warmer. These branches are reached
                // only when the request has neither an absolute colour temperature nor a level.
                f.add(0xC1, 0x08);
                f.add(cmd, 0xE8);
            } else if (has(dpid, BIT_DPID_CCT_DOWN)) {
                f.add(0xC1, 0x08);
                f.add(cmd, 0xE9);
            }
            break;
        case DEV_TYPE_RGB:
        case DEV_TYPE_RGBW:
        case DEV_TYPE_RGBWA:
            if (dpid & MASK_COLOUR)
                colour_frame(f, cmd, cmd, q, inType == CONTRL_QUICK, dapc, level);
            else if (level_bits)
                f.add(dapc, level);
            break;
        case DEV_TYPE_XY:
            if (dpid & MASK_CHROMA) {
                // A coordinate the request does not carry is not sent; the gear keeps its own.
                bool sendX = has(dpid, BIT_DPID_RGB) || has(dpid, BIT_DPID_X);
                // A single X and a single Y would both come from bytes 13 and 14, so only one can
                // be carried and X wins if both bits are set. An RGB request has both coordinates
                // already worked out.
                bool sendY = has(dpid, BIT_DPID_RGB) || (has(dpid, BIT_DPID_Y) && !has(dpid, BIT_DPID_X));
                uint16_t X = q.X, Y = q.Y;
                if (!has(dpid, BIT_DPID_RGB)) {
                    if (has(dpid, BIT_DPID_X))
                        X = be16(q.data + 13);
                    else
                        Y = be16(q.data + 13);
                }
                chroma_frame(f, cmd, sendX, X, sendY, Y);
                f.add(dapc, level);
                // Only a coordinate that was sent is recorded, so the entry matches what the gear
                // now holds.
                if (sendX) d->mDeviceData.xValue = X;
                if (sendY) d->mDeviceData.yValue = Y;
            } else if (level_bits) {
                f.add(dapc, level);
            }
            break;
        default:
            break;
    }
    send_forward(channel, f);
}

// Switches an input device in the registry; the sensor model follows with the record returned,
// once the registry mutex is released (the sensor mutex comes first in the lock order).
sensor_t switch_input_device(channel_device_t* d, const uint8_t* data) {
    uint8_t on = data[0] ? 1 : 0;
    d->mDeviceData.status = on;
    d->mDeviceIotData.status = on;
    sensor_t s{};
    snprintf(s.gwSn, sizeof s.gwSn, "%.16s", board_common_infor.boardSn);
    s.devType = d->mDeviceInfor.mDevType;
    s.status = on;
    s.channel = d->mDeviceInfor.channel;
    s.address = d->mDeviceInfor.mDevAddr;
    // The registry counts instances from 0 and the sensor model from 1, so instanceNo 0 becomes 1.
    // A device without several instances keeps 0.
    if (d->mDeviceInfor.instanceValue > 1) s.instanceNo = static_cast<uint8_t>(d->mDeviceInfor.instanceNo + 1);
    return s;
}

// Panel long press: the configured type of a gear may differ from the gear at that address.
void correct_long_press_type(device_infor_class& info, uint32_t dpid) {
    // The entry walk in device_frame_deal needs an exact type match, so a wrongly configured type
    // would drive nothing. An entry of the configured type at this address leaves info as it is;
    // otherwise the last gear found there supplies the type.
    bus_channel_t* ch = find_bus_channel(info.channel);
    channel_device_t* last = nullptr;
    for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next) {
        if (d->mDeviceInfor.mDevAddr != info.mDevAddr || d->mDeviceInfor.dt != 1 ||
            !is_gear_type(d->mDeviceInfor.mDevType))
            continue;
        if (d->mDeviceInfor.mDevType == info.mDevType) return;
        last = d;
    }
    if (!last) {
        LOG_INFO("panel long gear not found channel:%u addr:%u type:%04X dpid:%08X", info.channel,
                 info.mDevAddr, info.mDevType, dpid);
        return;
    }
    LOG_INFO("panel long gear type corrected channel:%u addr:%u configured:%04X actual:%04X",
             info.channel, info.mDevAddr, info.mDevType, last->mDeviceInfor.mDevType);
    info.mDevType = last->mDeviceInfor.mDevType;
}

}  // namespace

// Runs in a fixed order: priority checks, biorhythm and quick-run handling, registry lock, control
// record, broadcast frames, then the walk over the channel's entries. Work for the sensor model
// and BACnet is collected during the walk and done after unlocking. Requests can be dropped
// without any result to the caller.
void device_frame_deal(device_infor_class device_infor, const uint8_t* pdataBuf, uint32_t dpid,
                       uint8_t flag, uint8_t inType) {
    if (!pdataBuf) return;
    // During a key reset or a bus search the request is dropped, not kept for later.
    if (gDaliCmdFlagObj.keyResetFlag || mqttSearchBusFlag == 1) return;
    const uint16_t channel = device_infor.channel;
    const uint16_t addr = device_infor.mDevAddr;
    if (inType == CONTRL_QUICK || inType == CONTRL_BY_OBJCT_RHYTHM) {
        uint32_t held = sensor_output_hold_mask(device_infor);
        // An automatic control yields only if every bit it carries is held by a sensor. With dpid
        // 0x03 and held 0x01, bit 0x02 remains and the request goes ahead with its dpid unchanged.
        if ((dpid & ~held) == 0) {
            LOG_DEBUG("sensor priority suppress device auto control dev:%04X/%d/%d type:%d mask:%08X",
                      device_infor.mDevType, channel, addr, inType, held);
            return;
        }
    }
    LOG_DEBUG("device type:%04X---addr:%d,channel:%d", device_infor.mDevType, addr, channel);
    // Every return from here on must clear this flag again.
    gDaliCmdFlagObj.deviceContrlFlag = 1;

    // Skipped for calls made between device_group_member_control_begin and _end on this thread, so
    // a group control does not repeat these steps for each member.
    if (device_group_member_control_depth == 0) {
        if (dpid & MASK_MANUAL) {
            // A sensor's control places a hold on the biorhythm, while a manual one suspends it
            // for the day. The sources excluded below, such as the rhythm itself, automations and
            // the end of a sensor action, do neither.
            if (inType == CONTRL_BY_OBJCT_SENSOR)
                biorhythm_set_sensor_hold(device_infor.mDevType, channel, addr, dpid, 1);
            else if (flag != CONTRL_CMD_RHYTHM && inType != CONTRL_BY_OBJCT_AUTOMATE &&
                     inType != CONTRL_QUICK && inType != CONTRL_BY_OBJCT_SENSOR_END &&
                     inType != CONTRL_BY_OBJCT_SENSOR_END_MEMBER)
                biorhythm_suspend_device_today(device_infor.mDevType, channel, addr);
        }
        quickRunPauseObjByControl(device_infor, dpid, inType);
        device_prepare_manual_fade_time(device_infor, dpid, inType);
    }

    std::unique_lock<std::recursive_mutex> lock(public_bus_device.mutex, std::defer_lock);
    bool locked = false;
    // Waits in 1 ms sleeps, about 0.2 s in total, so a long registry operation cannot block the
    // caller for good. After that the request is dropped, not queued.
    for (int i = 0; i < 200 && !locked; ++i) {
        locked = lock.try_lock();
        if (!locked) usleep(1000);
    }
    if (!locked) {
        LOG_DEBUG("device list busy, defer control addr:%d,channel:%d", addr, channel);
        gDaliCmdFlagObj.deviceContrlFlag = 0;
        return;
    }

    const uint8_t* data = pdataBuf;
    request_t q{};
    q.dpid = dpid;
    q.data = data;
    q.mCode = device_infor.mCode;
    // Bytes 0 to 4 are read whatever dpid says, so even a plain on/off needs a buffer of at least
    // 5 bytes. White needs 6, amber 7, a single primary 14, a coordinate 15 and the HSV text 25. A
    // level of 1200 is cut to 1000.
    q.raw = std::min<uint16_t>(be16(data + 1), 1000);
    q.kelvin = clamp_kelvin(be16(data + 3));
    q.r = q.g = q.b = q.w = q.a = DALI_MASK;

    // Control record.
    uint8_t element = 0;
    // Switching on from a shared level of 0 needs a level for the frames and the sensor strategy:
    // the remembered one, or 100 when that is 0 too.
    if (has(dpid, BIT_DPID_ONOFF) && data[0] != 0 && device_data.dimmer == 0) {
        device_data.dimmer = device_data.dimmerOnOff;
        if (device_data.dimmer == 0) {
            device_data.dimmer = 100;
            element = 100;
        }
    }
    LOG_DEBUG("dpid:%04X, status:%d , device_data.dimmer:%d,contrl flag:%04X", dpid, data[0],
              device_data.dimmer, flag);
    uint16_t raw_in = be16(data + 1);
    if (has(dpid, BIT_DPID_DIMMER)) {
        if (raw_in != 0) element = element_of(q.raw);
        device_data.dimmer = device_data.dimmerOnOff = element;
    }
    // A manual control's sensor strategy is queued once its frame is out (the sensor thread takes
    // it on a later tick anyway), and before the reports, whose bound sensors queue theirs after it.
    bool strategy_due = false;
    uint16_t strategy_level = 0;
    if (inType == CONTRL_BY_OBJCT_IDLE && (dpid & ((1u << BIT_DPID_ONOFF) | (1u << BIT_DPID_DIMMER)))) {
        uint16_t v = device_data.dimmer;
        // The strategy must tell on from off by its level alone, so off is forced to 0 and on to
        // at least 1.
        if (has(dpid, BIT_DPID_ONOFF)) v = data[0] == 0 ? 0 : (v ? v : 1);
        strategy_due = flag == CONTRL_CMD_BROADCAST || device_group_member_control_depth == 0;
        strategy_level = v;
    }
    // Clearing strategy_due first makes repeated calls harmless, so each path below can call this
    // as soon as its frames are out and the strategy is still queued just once.
    auto queue_strategy = [&] {
        if (!strategy_due) return;
        strategy_due = false;
        if (flag == CONTRL_CMD_BROADCAST)
            add_sensor_channel_strategy(channel, strategy_level);
        else
            add_sensor_output_strategy(device_infor, strategy_level);
    };
    if (has(dpid, BIT_DPID_CCT)) device_data.ctValue = mirek_of(q.kelvin);
    LOG_DEBUG("inBrightness:%d,element:%d,dpid:%04X,flag:%d,channel:%d", raw_in, element, dpid, flag,
              channel);
    if (has(dpid, BIT_DPID_W)) device_data.wValue = q.w = data[5];
    if (has(dpid, BIT_DPID_AMBER)) device_data.amber = q.a = data[6];
    if (has(dpid, BIT_DPID_RGB)) {
        char text[13];
        // The 12 characters have no terminator in the request, so they are copied and closed
        // before parsing.
        memcpy(text, data + 13, 12);
        text[12] = 0;
        const colour_text_levels c = colour_of_hsv_text(text);
        const int h = c.h, s = c.s, v = c.v;
        LOG_DEBUG("h:%d,s:%d,v:%d\n", h, s, v);
        q.r = device_data.rValue = c.r;
        q.g = device_data.gValue = c.g;
        q.b = device_data.bValue = c.b;
        q.X = c.X;
        q.Y = c.Y;
        q.h = static_cast<uint16_t>(h);
        q.s = static_cast<uint16_t>(s);
        q.v = static_cast<uint16_t>(v);
    }
    // Placed after the HSV decoding, so a single primary bit overrides the value derived from the
    // text. The three bits share one byte; setting two of them gives both the same value.
    if (has(dpid, BIT_DPID_R)) q.r = device_data.rValue = data[13];
    if (has(dpid, BIT_DPID_G)) q.g = device_data.gValue = data[13];
    if (has(dpid, BIT_DPID_B)) q.b = device_data.bValue = data[13];

    // One set of frames serves the whole channel, so the walk below only updates records and
    // reports. It is sent even when the registry is empty.
    if (flag == CONTRL_CMD_BROADCAST) {
        channel_frames(channel, q, inType);
        queue_strategy();
    }

    if (!public_bus_device.bus_channel) {
        LOG_DEBUG("no find device");
        queue_strategy();
        gDaliCmdFlagObj.deviceContrlFlag = 0;
        return;
    }
    if (flag == CONTRL_CMD_APP && inType == CONTRL_BY_OBJCT_PANEL_LONG_START &&
        is_gear_type(device_infor.mDevType) && (dpid & MASK_STEPPING))
        correct_long_press_type(device_infor, dpid);

    // Collected under the lock and worked off after it is released, because the sensor mutex has
    // to be taken before the registry mutex, not inside it.
    std::vector<std::pair<sensor_t, uint8_t>> switched;
    std::vector<channel_device_t> changed;  // gear whose state this control set, for BACnet
    bus_channel_t* ch = find_bus_channel(channel);
    for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next) {
        const device_infor_class& e = d->mDeviceInfor;
        if (is_gear_type(e.mDevType)) {
            if (e.channel != channel) continue;
            // A broadcast takes every gear on the channel; any other request must match both type
            // and address.
            if (flag != CONTRL_CMD_BROADCAST && (e.mDevType != device_infor.mDevType || e.mDevAddr != addr))
                continue;
            // Preset with the requested values; update_entry replaces them only for the parts the
            // request carries.
            uint16_t level_report = q.raw, kelvin_report = q.kelvin;
            update_entry(d, q, &level_report, &kelvin_report);
            // A copy, so the BACnet update after unlocking does not depend on the list entry.
            changed.push_back(*d);
            // The frame first: the reports and strategies only feed other threads.
            if (flag != CONTRL_CMD_BROADCAST && flag != CONTRL_CMD_GROUP && device_group_member_bus_suppress_depth == 0)
                entry_frame(d, q, inType);
            queue_strategy();
            LOG_DEBUG("inType:%d,dpid:%08X", inType, dpid);
            // The start of a long press reports nothing, as the level is still moving.
            if (inType != CONTRL_BY_OBJCT_PANEL_LONG_START) entry_reports(d, q, inType, level_report, kelvin_report);
            if (flag == CONTRL_CMD_BROADCAST) continue;
            break;
        }
        // A sensor or panel record is switched only on an exact match of type, address and
        // channel, even for a broadcast, and not when the control itself comes from a sensor.
        if ((e.mDevType == DEV_TYPE_MOTION || e.mDevType == DEV_TYPE_ILLUMINANCE) &&
            e.mDevType == device_infor.mDevType && e.mDevAddr == addr && e.channel == channel &&
            inType != CONTRL_BY_OBJCT_SENSOR) {
            switched.push_back({switch_input_device(d, data), e.instanceNo});
            if (flag != CONTRL_CMD_BROADCAST) break;
        }
    }
    // Covers a request that matched no gear; otherwise the strategy has already been queued.
    queue_strategy();
    lock.unlock();
    for (const auto& [sensor, instanceNo] : switched) set_sensor_onoff_by_panel(sensor, 1, instanceNo);
    for (const auto& gear : changed) update_bacnet_device_status(gear);
    gDaliCmdFlagObj.deviceContrlFlag = 0;
}

// Must be paired with the matching end on the same thread. In between, device_frame_deal skips the
// biorhythm, quick-run and fade-time steps and queues no sensor strategy unless the request is a
// broadcast.
void device_group_member_control_begin() { ++device_group_member_control_depth; }
void device_group_member_control_end() {
    // An end without a begin stays at 0; the 8-bit counter would otherwise wrap to 255 and leave
    // this thread in member mode.
    if (device_group_member_control_depth) --device_group_member_control_depth;
}
// While the depth is above 0, device_frame_deal still updates records and sends reports for the
// matched gear but leaves out its entry_frame. Broadcast frames are not affected.
void device_group_member_bus_suppress_begin() { ++device_group_member_bus_suppress_depth; }
void device_group_member_bus_suppress_end() {
    // Guarded against wrapping, which would keep this thread's per-device frames off the bus.
    if (device_group_member_bus_suppress_depth) --device_group_member_bus_suppress_depth;
}
