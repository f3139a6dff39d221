// Device control of the single-bus program.
#include "device/device_control.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/colour.h"
#include "dali/dali_cmd.h"
#include "dali/dali_level.h"
#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"
#include "device/device.h"
#include "mqttServer/mqtt_report.h"
#include "platform/text.h"

namespace {

// A command's position here is also its index into t_batch, so both arrays must keep the same
// length and order.
constexpr uint16_t kBatchCmds[4] = {0x0603, 0x3103, 0x3203, 0x3303};
constexpr int kBatchSize = 1500;
// Pairs are two bytes, so a batch of 382 bytes stays open and one of 384 is sent.
constexpr int kBatchFlushAbove = 383;

// One caller's batches: a thread's flag 4 entries stay apart from every other thread's.
struct batch_t {
    uint8_t data[kBatchSize];
    uint16_t len = 0;
    // Running total of the DALI frames in data; it becomes the count field of the MCU frame when
    // the batch is sent.
    uint16_t cmdNumber = 0;
};
// Because the batches are thread-local, the thread that appended entries must also issue the
// closing CONTRL_CMD_PACKAGE_END; on another thread that call finds only its own batches.
thread_local batch_t t_batch[4];

// The last brightness control of any call (percent), which a broadcast "on" returns to.
std::atomic<uint8_t> g_dimmer{0};
// Written only by requests that carry a level, whereas g_dimmer also takes the level a broadcast
// "on" chooses. Zero covers both "never set" and "last set to 0".
std::atomic<uint8_t> g_dimmerOnOff{0};

// The second argument is a bit number, not a mask.
inline bool has(uint32_t dpid, int bit) { return (dpid >> bit) & 1u; }
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

int batch_index(uint16_t cmd) {
    for (int i = 0; i < 4; ++i)
        if (kBatchCmds[i] == cmd) return i;
    return -1;
}

// A frame of DALI forward frames: [count 2 bytes][pairs].
using Frames = mcu_pairs_t<64>;

// A pack result of 0 means there is no frame, and nothing is queued.
void send_now(uint16_t cmd, const Frames& f, uint16_t pacing) {
    uint8_t frame[2 + sizeof f.b + MCU_FRAME_OVERHEAD];
    const size_t n =
        mcu_pairs_frame_pack(0xA1, 0x1A, cmd, f.count, f.b, static_cast<uint16_t>(f.n), frame, sizeof frame);
    if (n) dali_send_queued(frame, static_cast<uint16_t>(n), pacing);
}

// What the request carries, worked out once per call.
struct request_t {
    uint32_t dpid;
    const uint8_t* data;
    // Taken from byte 0 even when the on/off bit is not in dpid, so check the bit before relying
    // on it.
    bool on;
    uint16_t tenths;  // level in 0.1 %, at most 1000
    uint8_t dimmer;   // percent of this call (or the last one when it carries no level)
    uint16_t kelvin;
    uint16_t mirek;
    uint8_t w, a;
    uint16_t h, s, v;
    uint8_t r, g, b;
    uint16_t X, Y;
};

// Bytes 0 to 4 are read whatever dpid says, so the buffer must hold at least those. Byte 5 is read
// only with the W bit, byte 6 only with the amber bit, and bytes 13 to 24 only with the RGB bit.
request_t derive(const uint8_t* data, uint32_t dpid) {
    request_t q{};
    q.dpid = dpid;
    q.data = data;
    q.on = data[0] != 0;
    // The level is big-endian and capped: bytes 04 B0 are 1200 and become 1000.
    q.tenths = std::min<uint16_t>(be16(data + 1), 1000);
    // Only a request with a level changes the remembered values. One without a level, such as a
    // plain colour change, borrows the last level so that its frames can end with it.
    if (has(dpid, BIT_DPID_DIMMER)) {
        q.dimmer = dali_percent_of_tenths(q.tenths);
        g_dimmer = q.dimmer;
        g_dimmerOnOff = q.dimmer;
    } else {
        q.dimmer = g_dimmer.load();
    }
    q.kelvin = be16(data + 3);
    q.mirek = dali_mirek_of_kelvin(q.kelvin, 1000);
    // The cap turns 255 into 254, because DALI reads 255 as MASK and not as a level. A channel the
    // request does not name stays 0.
    q.w = has(dpid, BIT_DPID_W) ? std::min<uint8_t>(data[5], 254) : 0;
    q.a = has(dpid, BIT_DPID_AMBER) ? std::min<uint8_t>(data[6], 254) : 0;
    if (has(dpid, BIT_DPID_RGB)) {
        // The 12 colour characters have no terminator in the request, so they are copied and
        // closed before being parsed.
        char text[13];
        std::memcpy(text, data + 13, 12);
        text[12] = 0;
        const colour_text_levels c = colour_of_hsv_text(text);
        q.h = static_cast<uint16_t>(c.h);
        q.s = static_cast<uint16_t>(c.s);
        q.v = static_cast<uint16_t>(c.v);
        LOG_DEBUG("h:%d,s:%d,v:%d", q.h, q.s, q.v);
        q.r = c.r;
        q.g = c.g;
        q.b = c.b;
        q.X = c.X;
        q.Y = c.Y;
    }
    return q;
}

// Broadcasts bypass the thread's batches and are queued at once. The blocks are not exclusive: a
// request with both RGB and colour temperature sends the two RGB frames first and the colour
// temperature last.
void broadcast_frames(const request_t& q) {
    const uint32_t dpid = q.dpid;
    const uint32_t onoff = 1u << BIT_DPID_ONOFF, dimmer = 1u << BIT_DPID_DIMMER;
    // The level that ends a colour frame: the last one given, or (none known yet and none in
    // this request) an activation, so that a colour change switches no lamp off.
    auto finish = [&](Frames& f) {
        if (q.dimmer == 0 && !(dpid & (onoff | dimmer))) {
            // The pair C1 08 enables device type 8 (colour control) for the next command only, so
            // it has to stand directly before every colour command. Separating the two makes the
            // gear ignore the command.
            f.add(0xC1, 0x08);
            f.add(0xFF, 0xE2);
        } else {
            f.add(0xFE, dali_arc_of_percent(q.dimmer));
        }
    };
    // An equality test, not a bit test: only a pure on/off request is handled here. With a level
    // the next block decides, and with a colour the level goes out through finish.
    if (dpid == onoff) {
        Frames f;
        if (!q.on) {
            f.add(0xFE, 0x00);
        } else {
            const uint8_t back = g_dimmerOnOff.load();
            // A remembered 30 gives 30 %; a remembered 0 gives 50 %. The result is stored in
            // g_dimmer so that a later colour-only broadcast ends with this level instead of an
            // activation.
            const uint8_t level = back >= 1 && back <= 100 ? back : 50;
            g_dimmer = level;
            f.add(0xFE, dali_arc_of_percent(level));
        }
        send_now(0x0601, f, 1);
    }
    // When a level is present it alone decides, and the on/off byte is not consulted: level 0
    // switches the lamps off.
    if (dpid == dimmer || dpid == (onoff | dimmer)) {
        Frames f;
        f.add(0xFE, dali_arc_of_percent(q.dimmer));
        send_now(0x0601, f, 1);
    }
    const bool cct = has(dpid, BIT_DPID_CCT), rgb = has(dpid, BIT_DPID_RGB);
    if (!cct && !rgb && (has(dpid, BIT_DPID_W) || has(dpid, BIT_DPID_AMBER))) {
        Frames f;
        // The data registers are loaded first and then copied by the command after them, so each
        // load must precede its command. Red, green and blue go out as 0 here, then white and
        // amber, and the final E2 makes the new colour take effect.
        f.add(0xA3, 0);
        f.add(0xC3, 0);
        f.add(0xC5, 0);
        f.add(0xC1, 0x08);
        f.add(0xFF, 0xEB);
        f.add(0xA3, q.w);
        f.add(0xC3, q.a);
        f.add(0xC5, 0);
        f.add(0xC1, 0x08);
        f.add(0xFF, 0xEC);
        f.add(0xC1, 0x08);
        f.add(0xFF, 0xE2);
        send_now(0x3201, f, 12);
    }
    // A broadcast cannot choose a colour form per lamp as batch_entry does, so it sends both:
    // first the xy coordinates that type 0x0104 is given there, then the channel levels used for
    // 0x0103, 0x0105 and 0x0106.
    if (rgb) {
        Frames xy;
        // A 16-bit value is split with its high byte in C3 and its low byte in A3: X = 0x1234 goes
        // out as C3 12, A3 34.
        xy.add(0xC3, static_cast<uint8_t>(q.X >> 8));
        xy.add(0xA3, static_cast<uint8_t>(q.X));
        xy.add(0xC1, 0x08);
        xy.add(0xFF, 0xE0);
        xy.add(0xC3, static_cast<uint8_t>(q.Y >> 8));
        xy.add(0xA3, static_cast<uint8_t>(q.Y));
        xy.add(0xC1, 0x08);
        xy.add(0xFF, 0xE1);
        xy.add(0xC1, 0x08);
        xy.add(0xFF, 0xE2);
        send_now(0x3201, xy, 10);
        Frames f;
        f.add(0xA3, q.r);
        f.add(0xC3, q.g);
        f.add(0xC5, q.b);
        f.add(0xC1, 0x08);
        f.add(0xFF, 0xEB);
        f.add(0xA3, q.w);
        f.add(0xC3, q.a);
        f.add(0xC5, 0);
        f.add(0xC1, 0x08);
        f.add(0xFF, 0xEC);
        // If a colour temperature frame follows, this one only activates the colour; the level is
        // left to the finish call there and so is sent once.
        if (cct) {
            f.add(0xC1, 0x08);
            f.add(0xFF, 0xE2);
        } else {
            finish(f);
        }
        send_now(0x3201, f, 12);
    }
    if (cct) {
        Frames f;
        f.add(0xC3, static_cast<uint8_t>(q.mirek >> 8));
        f.add(0xA3, static_cast<uint8_t>(q.mirek));
        f.add(0xC1, 0x08);
        f.add(0xFF, 0xE7);
        finish(f);
        send_now(0x3101, f, 6);
    }
}

// Appends first and checks afterwards: 24 bytes added to a batch of 370 make 394, which is above
// 383, so the batch is sent with this entry in it.
void append(const Frames& f, uint16_t cmd, uint8_t inType) {
    const int len = contrl_data_package(f.b, static_cast<uint16_t>(f.n), cmd, f.count, 1, inType);
    if (len > kBatchFlushAbove) contrl_data_package(nullptr, 0, cmd, 0, 0, inType);
}

// The batch entry of one matched lamp (flag 4).
void batch_entry(const public_device_t* r, const request_t& q, uint8_t inType) {
    const uint32_t dpid = q.dpid;
    const uint16_t type = r->mDeviceInfor.mDevType;
    // DALI short addresses have six bits. The even byte carries an arc level and the odd byte a
    // command: address 5 gives AD 0x0A and AC 0x0B.
    const uint8_t sa = static_cast<uint8_t>(r->mDeviceInfor.mDevAddr & 0x3F);
    const uint8_t AD = static_cast<uint8_t>(sa * 2), AC = static_cast<uint8_t>(sa * 2 + 1);
    // Levels, colour temperature and channel values come from the record, where the lamp's limits
    // have been applied, so update_record must run before this method.
    const device_data_class& dd = r->mDeviceData;
    Frames f;
    // Off is arc level 0. On is full arc level for type 0x0100, while other types get command
    // 0x0A, with which the lamp returns to its own last active level; the recorded dimmer value is
    // not sent.
    if (dpid == 1u << BIT_DPID_ONOFF) {
        if (!q.on)
            f.add(AD, 0x00);
        else if (type == 0x0100)
            f.add(AD, 0xFE);
        else
            f.add(AC, 0x0A);
        LOG_DEBUG("sendLength:%d,dimmer:%d", 2, dd.dimmer);
        append(f, 0x0603, inType);
        return;
    }
    // The order is significant, as index + 1 is the DALI command: up 1, down 2, step up 3, step
    // down 4.
    const uint8_t step[] = {BIT_DPID_UP, BIT_DPID_DOWN, BIT_DPID_STEP_UP, BIT_DPID_STEP_DOWN};
    for (int i = 0; i < 4; ++i)
        if (dpid == 1u << step[i]) {
            f.add(AC, static_cast<uint8_t>(i + 1));
            LOG_DEBUG(i == 0 ? "dimmer up....." : i == 1 ? "dimmer down....." : "sendLength:%d,dimmer:%d", 2,
                      dd.dimmer);
            append(f, 0x0603, inType);
            return;
        }
    if (dpid == 1u << BIT_DPID_CCT_UP || dpid == 1u << BIT_DPID_CCT_DOWN) {
        control_cct_up_down(AC, dpid == 1u << BIT_DPID_CCT_UP ? 0xE8 : 0xE9);
        return;
    }
    LOG_DEBUG("deviceType:%04X", type);
    const uint8_t level = dali_arc_of_percent(dd.dimmer);
    // A colour change of a lamp whose level is not known (0) activates the colour instead of
    // sending arc level 0, which would switch the lamp off.
    const bool keepLevel = dd.dimmer == 0 && !(dpid & ((1u << BIT_DPID_ONOFF) | (1u << BIT_DPID_DIMMER)));
    // Closes an entry with either the recorded level or, for a colour change at unknown level, a
    // colour activation.
    auto D = [&]() {
        if (keepLevel && (has(dpid, BIT_DPID_CCT) || has(dpid, BIT_DPID_RGB) || has(dpid, BIT_DPID_W) ||
                          has(dpid, BIT_DPID_AMBER))) {
            f.add(0xC1, 0x08);
            f.add(AC, 0xE2);
        } else {
            f.add(AD, level);
        }
    };
    const bool dim = has(dpid, BIT_DPID_DIMMER), cct = has(dpid, BIT_DPID_CCT), rgb = has(dpid, BIT_DPID_RGB),
               w = has(dpid, BIT_DPID_W), am = has(dpid, BIT_DPID_AMBER);
    // White and amber are sent as 0 unless this request names them, even if the record holds other
    // values.
    const uint8_t W = w ? dd.wValue : 0, A = am ? dd.amber : 0;
    // Loads and stores the channels in two groups of three, red/green/blue and then white/amber/0,
    // because the three data registers are reused. The closing level or activation must come after
    // both groups.
    auto waf = [&](uint8_t r0, uint8_t g0, uint8_t b0, uint8_t w0, uint8_t a0) {
        f.add(0xA3, r0);
        f.add(0xC3, g0);
        f.add(0xC5, b0);
        f.add(0xC1, 0x08);
        f.add(AC, 0xEB);
        f.add(0xA3, w0);
        f.add(0xC3, a0);
        f.add(0xC5, 0x00);
        f.add(0xC1, 0x08);
        f.add(AC, 0xEC);
        D();
    };
    // Plain levels go to the 0x0603 batch. Colour entries switch to the batch of their kind, so
    // different kinds never share an MCU frame.
    uint16_t cmd = 0x0603;
    switch (type) {
        case 0x0100:
        case 0x0101:
            D();
            break;
        case 0x0102:
            if (cct) {
                // For 4000 K, 250 mirek (0x00FA) would go out as C3 00, A3 FA.
                const uint16_t m = dali_mirek_of_kelvin(dd.ctValue, 1000);
                f.add(0xC3, static_cast<uint8_t>(m >> 8));
                f.add(0xA3, static_cast<uint8_t>(m));
                f.add(0xC1, 0x08);
                f.add(AC, 0xE7);
                D();
                cmd = 0x3103;
            } else if (dim) {
                D();
            }
            break;
        case 0x0103:
        case 0x0105:
            if (rgb) {
                waf(dd.rValue, dd.gValue, dd.bValue, W, 0);
                cmd = 0x3203;
            } else if (dim) {
                D();
            } else if (w) {
                waf(0, 0, 0, W, 0);
                cmd = 0x3203;
            }
            break;
        case 0x0104:
            if (rgb) {
                // The coordinates come from the request, since update_record stores the colour
                // only as h, s, v and r, g, b.
                f.add(0xC3, static_cast<uint8_t>(q.X >> 8));
                f.add(0xA3, static_cast<uint8_t>(q.X));
                f.add(0xC1, 0x08);
                f.add(AC, 0xE0);
                f.add(0xC3, static_cast<uint8_t>(q.Y >> 8));
                f.add(0xA3, static_cast<uint8_t>(q.Y));
                f.add(0xC1, 0x08);
                f.add(AC, 0xE1);
                D();
                cmd = 0x3303;
            } else if (dim) {
                D();
            }
            break;
        case 0x0106:
            if (rgb) {
                waf(dd.rValue, dd.gValue, dd.bValue, W, A);
                cmd = 0x3203;
            } else if (dim) {
                D();
            } else if (w) {
                waf(0, 0, 0, W, A);
                cmd = 0x3203;
            } else if (am) {
                waf(0, 0, 0, 0, dd.amber);
                cmd = 0x3203;
            }
            break;
        default:
            break;
    }
    // The entry is empty when the type has no use for the request, for example 0x0102 asked only
    // for RGB; nothing is appended then.
    if (f.count) append(f, cmd, inType);
}

void report(const public_device_t* r, uint8_t dpid, const uint8_t* v, uint8_t len) {
    mqttReportData(r->mDeviceInfor, dpid, v, len);
}

// Queues the lamp in the shared read list. The add call returns the list to keep, so its result
// must be stored back. The caller already holds the registry lock, so code holding this mutex must
// not wait for the registry.
void read_back(const public_device_t* r) {
    iot_device_t e{};
    e.address = static_cast<uint8_t>(r->mDeviceInfor.mDevAddr);
    e.devType = r->mDeviceInfor.mDevType;
    e.channel = r->mDeviceInfor.channel;
    std::lock_guard<std::mutex> lock(public_get_device.mutex);
    public_get_device.rDeviceData = read_device_add(public_get_device.rDeviceData, e);
}

// Sensor-model calls wait until the registry is released (the sensor lock comes first).
struct deferred_t {
    enum { STRATEGY, SENSOR_ONOFF } kind;
    uint16_t address, channel, devType, brightness;
    uint8_t status, instanceNo;
    char sn[17];
};

// Only bindings of type 0x0201 are queued. Their fields are copied by value, serial number
// included, because the binding list may not be touched once the registry is unlocked.
void strategies(const public_device_t* r, uint16_t brightness, std::vector<deferred_t>& out) {
    if (r->bind_automate) LOG_DEBUG("[%s]---bind automate start!", "device_frame_deal");
    for (const bind_automate_t* b = r->bind_automate; b; b = b->next) {
        LOG_DEBUG("bind automate devType:%04X,addr:%d,sn:%s,inBrightness:%d", b->devType, b->address, b->sn,
                  brightness);
        if (b->devType != 0x0201) continue;
        deferred_t d{};
        d.kind = deferred_t::STRATEGY;
        d.address = b->address;
        d.channel = b->channel;
        d.devType = 0x0201;
        d.brightness = brightness;
        snprintf(d.sn, sizeof d.sn, "%s", b->sn);
        out.push_back(d);
    }
    if (r->bind_automate) LOG_DEBUG("[%s]---bind automate end!", "device_frame_deal");
}

// Runs after update_record and reports mostly from the record it has changed. Absolute requests
// are reported at once; for stepping requests the resulting value is not known here, so the lamp
// is queued for reading instead.
void reports_and_bindings(public_device_t* r, const request_t& q, uint8_t flag, uint8_t inType,
                          std::vector<deferred_t>& out) {
    const uint32_t dpid = q.dpid;
    const uint16_t type = r->mDeviceInfor.mDevType;
    const uint32_t stepping = (1u << BIT_DPID_UP) | (1u << BIT_DPID_DOWN) | (1u << BIT_DPID_STEP_UP) |
                              (1u << BIT_DPID_STEP_DOWN) | (1u << BIT_DPID_CCT_UP) | (1u << BIT_DPID_CCT_DOWN);
    const device_iot_data_class& io = r->mDeviceIotData;
    if (!(dpid & stepping)) {
        // Group and broadcast control also queue a reading, as the record then holds only the
        // commanded state.
        if (flag == CONTRL_CMD_GROUP || flag == CONTRL_CMD_BROADCAST) read_back(r);
        const uint8_t st = io.status;
        if (dpid == 1u << BIT_DPID_ONOFF) {
            report(r, 20, &st, 1);
            if (st) {
                // Type 0x0100 is reported as 1000, full level, which matches the 0xFE arc level
                // batch_entry sends it. When the lamp is off, no level is reported.
                const uint16_t b = type == 0x0100 ? 1000 : io.bright_value;
                const uint8_t v[2] = {static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
                report(r, 22, v, 2);
            }
        } else {
            LOG_DEBUG("dpid:%04x", dpid);
            if (has(dpid, BIT_DPID_ONOFF)) report(r, 20, q.data, 1);
            if (has(dpid, BIT_DPID_DIMMER)) {
                const uint8_t v[2] = {static_cast<uint8_t>(io.bright_value >> 8), static_cast<uint8_t>(io.bright_value)};
                report(r, 22, v, 2);
            }
            if (has(dpid, BIT_DPID_CCT) && type == 0x0102) {
                const uint8_t v[2] = {static_cast<uint8_t>(io.cct_value >> 8), static_cast<uint8_t>(io.cct_value)};
                report(r, 23, v, 2);
            }
            if (has(dpid, BIT_DPID_W) && (type == 0x0105 || type == 0x0106)) report(r, 21, q.data + 5, 1);
            if (has(dpid, BIT_DPID_AMBER) && (type == 0x0105 || type == 0x0106)) report(r, 27, q.data + 6, 1);
            // The colour is reported for every lamp the colour frames reach (0x0103 too).
            if (has(dpid, BIT_DPID_RGB) && type >= 0x0103 && type <= 0x0106) {
                // Hue and saturation are big-endian, so hue 300 is 01 2C. The third value is
                // always 1000 (03 E8), whatever v the request held.
                const uint8_t v[6] = {static_cast<uint8_t>(q.h >> 8), static_cast<uint8_t>(q.h),
                                      static_cast<uint8_t>(q.s >> 8), static_cast<uint8_t>(q.s), 0x03, 0xE8};
                report(r, 24, v, 6);
            }
        }
        // Bound sensors are informed only when the call's origin is CONTRL_BY_OBJCT_IDLE. They get
        // the level just recorded, which is 0 after switching off.
        if (r->bind_automate && (has(dpid, BIT_DPID_ONOFF) || has(dpid, BIT_DPID_DIMMER)) &&
            inType == CONTRL_BY_OBJCT_IDLE)
            strategies(r, r->mDeviceData.dimmer, out);
    } else {
        read_back(r);
        const uint32_t relative = (1u << BIT_DPID_UP) | (1u << BIT_DPID_DOWN) | (1u << BIT_DPID_STEP_UP) |
                                  (1u << BIT_DPID_STEP_DOWN);
        // Colour temperature steps are left out of this mask. A brightness step has no known end
        // level, so 100 is passed on. A long press counts at its end, not while it is held.
        if ((dpid & relative) && r->bind_automate &&
            (inType == CONTRL_BY_OBJCT_IDLE || inType == CONTRL_BY_OBJCT_PANEL_LONG_END))
            strategies(r, 100, out);
    }
}

// The level a lamp goes to when switched on with no level of its own known. One switched alone is
// sent GO TO LAST ACTIVE LEVEL: a lamp never seen on holds its maximum there, as DALI starts it.
// Group and broadcast switching send 50 %.
uint8_t unknown_on_level(const public_device_t* r, const request_t& q, uint8_t flag) {
    const bool alone = flag != CONTRL_CMD_GROUP && flag != CONTRL_CMD_BROADCAST &&
                       q.dpid == 1u << BIT_DPID_ONOFF && r->mDeviceInfor.mDevType != 0x0100;
    if (!alone) return 50;
    // The limit is in 0.1 % and capped at 1000; 0 means none is stored and gives 100 %.
    const uint16_t max = r->device_paramer.maxBrightness;
    return max ? dali_percent_of_tenths(std::min<uint16_t>(max, 1000)) : 100;
}

// The commanded state of one gear record; the level and colour temperature within the lamp's
// stored limits.
void update_record(public_device_t* r, const request_t& q, uint8_t flag, time_t now, int minute) {
    // The caller must hold the registry lock. The on/off block runs before the level block, so
    // when a request has both, the level has the last word on the status.
    device_data_class& dd = r->mDeviceData;
    device_iot_data_class& io = r->mDeviceIotData;
    const device_paramer_t& p = r->device_paramer;
    const uint32_t dpid = q.dpid;
    // Gear marked offline is set online again provisionally, with its count restarted and a flag
    // raised.
    if ((flag == CONTRL_CMD_GROUP || flag == CONTRL_CMD_BROADCAST) && !r->onoffline) {
        r->onoffline = 1;
        r->deviceOnoffCount = 0;
        gDaliCmdFlagObj.resetGetStatusFlag = 1;
        FLOG(HISTORY_TYPE_DEVICE,
             "[POLL][PROVISIONAL_ONLINE] reason:group_or_broadcast ch:%u addr:%u flag:%u verification:pending",
             r->mDeviceInfor.channel, r->mDeviceInfor.mDevAddr, flag);
    }
    r->reportFlag = 1;
    if (has(dpid, BIT_DPID_ONOFF)) {
        if (!q.on) {
            dd.reportOnoffFlag = 0;
            // The energy must be added before bright_value and onSince are cleared below. The
            // level at switch-off counts for the whole time: 500 (50 %), maxPower 40 and 90
            // minutes add 0.5 x 40 x 1.5 = 30. A clock set back gives no positive time and adds
            // nothing.
            if (r->onSince) {
                const double minutes = static_cast<double>(now - r->onSince) / 60.0;
                if (minutes > 0)
                    io.energyNew += (io.bright_value / 1000.0) * p.maxPower * (minutes / 60.0);
            }
            // Zero marks "not running", so a repeated off adds no energy a second time.
            r->onSince = 0;
            dd.timeOpen = 0;
            dd.status = io.status = 0;
            dd.dimmer = 0;
            io.bright_value = 0;
        } else {
            dd.reportOnoffFlag = 1;
            // This is the minute of the hour, 0 to 59, not a duration.
            dd.timeOpen = static_cast<uint16_t>(minute);
            // A repeated on keeps the first start time, so the running period is not cut short.
            if (!r->onSince) r->onSince = now;
            dd.status = io.status = 1;
            // Off clears dimmer but leaves dimmerOnOff alone: a lamp dimmed to 30 %, switched off
            // and on again gets 30 back and a bright_value of 300.
            if (dd.dimmer == 0) dd.dimmer = dd.dimmerOnOff ? dd.dimmerOnOff : unknown_on_level(r, q, flag);
            io.bright_value = static_cast<uint16_t>(dd.dimmer * 10);
        }
    }
    if (has(dpid, BIT_DPID_DIMMER)) {
        // The limits are those of each record, so one broadcast level can leave different values
        // in different records.
        const uint16_t tenths = dali_clamp_tenths(q.tenths, p.minBrightness, p.maxBrightness);
        const uint8_t pct = dali_percent_of_tenths(tenths);
        dd.status = io.status = 0;
        io.bright_value = tenths;
        dd.dimmer = dd.dimmerOnOff = pct;
        dd.timeOpen = static_cast<uint16_t>(minute);
        if (tenths) {
            dd.status = io.status = 1;
            if (!r->onSince) r->onSince = now;
        }
        dd.reportOnoffFlag = 1;
    }
    if (has(dpid, BIT_DPID_CCT)) {
        // batch_entry later sends this limited value and not the one requested.
        const uint16_t k = dali_clamp_kelvin(q.kelvin, p.warmCCT, p.coolCCT, p.phyWarmCCT, p.phyCoolCCT);
        io.cct_value = dd.ctValue = k;
    }
    if (has(dpid, BIT_DPID_RGB)) {
        io.h_value = q.h;
        io.s_value = q.s;
        io.v_value = q.v;
        dd.rValue = q.r;
        dd.gValue = q.g;
        dd.bValue = q.b;
        LOG_DEBUG("deviceData rValue:%d,gValue:%d,bValue:%d", dd.rValue, dd.gValue, dd.bValue);
    }
    if (has(dpid, BIT_DPID_W)) dd.wValue = io.white = q.w;
    if (has(dpid, BIT_DPID_AMBER)) dd.amber = io.amber = q.a;
}

// Tries 200 times with a 1 ms pause, so a busy registry delays the caller by roughly 0.2 s or a
// little more before it gives up. After true the caller must unlock.
bool lock_bounded() {
    for (int i = 0; i < 200; ++i) {
        if (device_trylock_entry() == 0) return true;
        usleep(1000);
    }
    return false;
}

// Call this only after device_unlock_entry. A model function that is not set is skipped and its
// work dropped.
void run_deferred(const std::vector<deferred_t>& work) {
    const auto& m = device_model_ops();
    for (const deferred_t& d : work) {
        if (d.kind == deferred_t::STRATEGY) {
            if (m.add_sensor_strategy_data) m.add_sensor_strategy_data(d.address, d.channel, d.devType, d.brightness, d.sn);
        } else if (m.set_sensor_onoff_by_panel) {
            m.set_sensor_onoff_by_panel(d.devType, d.channel, d.address, d.status, 1, d.instanceNo);
        }
    }
}

}  // namespace

// With flag set it appends and returns the batch length in bytes; with flag 0 it sends the batch,
// empties it and returns 0. A command outside kBatchCmds also returns 0.
int contrl_data_package(const uint8_t* dataBuf, uint16_t len, uint16_t cmd, uint16_t cmdNo, uint8_t flag,
                        uint8_t inType) {
    const int i = batch_index(cmd);
    if (i < 0) return 0;
    batch_t& b = t_batch[i];
    if (cmd == 0x3303) LOG_DEBUG("[%s]---------flag:%d,len:%d", "contrl_data_package", flag, len);
    if (flag) {
        // A refused append (no data, odd length, or more than 1488 bytes in total) leaves the
        // batch as it was and returns its present length, so the result does not reveal the
        // refusal.
        if (!dataBuf || len == 0 || len % 2 || b.len + len > kBatchSize - 12) return b.len;
        std::memcpy(b.data + b.len, dataBuf, len);
        b.len = static_cast<uint16_t>(b.len + len);
        b.cmdNumber = static_cast<uint16_t>(b.cmdNumber + cmdNo);
        return b.len;
    }
    if (b.len == 0) return 0;
    if (cmd != 0x3303) LOG_DEBUG("cmdNumber:%d", b.cmdNumber);
    uint8_t frame[kBatchSize + MCU_FRAME_OVERHEAD];
    const size_t n = mcu_pairs_frame_pack(0xA1, 0x1A, cmd, b.cmdNumber, b.data, b.len, frame, sizeof frame);
    const uint16_t pacing = inType == CONTRL_BY_OBJCT_PANEL_LONG ? 1 : b.cmdNumber;
    if (n) dali_send_queued(frame, static_cast<uint16_t>(n), pacing);
    // The batch is emptied even if packing failed, so the same content is not tried again with the
    // next entries.
    b.len = 0;
    b.cmdNumber = 0;
    return 0;
}

// Derives the request, sends broadcasts, then updates, reports and batches under the registry
// lock, and finally runs the sensor work. The result is 1 when a matched lamp ended the search
// early; app control normally returns 0 even if the lamp was found, so 0 is not an error.
int device_frame_deal(device_infor_class info, const uint8_t* pdataBuf, uint32_t dpid, uint8_t flag,
                      uint8_t inType) {
    if (gDaliCmdFlagObj.keyResetFlag.load()) return 0;
    if (flag == CONTRL_CMD_PACKAGE_END) {
        // Sends whatever this thread has collected, in table order; an empty batch returns at
        // once.
        for (uint16_t cmd : kBatchCmds) contrl_data_package(nullptr, 0, cmd, 0, 0, inType);
        return 0;
    }
    if (!pdataBuf) return 0;
    const time_t now = device_now();
    struct tm t {};
    localtime_r(&now, &t);
    const int minute = t.tm_min;
    // Cleared again after the registry has been released. A new return in between would leave the
    // flag set.
    gDaliCmdFlagObj.deviceContrlFlag = 1;
    const request_t q = derive(pdataBuf, dpid);
    // Sent before the registry is examined, so the lamps are addressed even if it is empty or
    // stays busy. The loop below then only brings the records into line.
    if (flag == CONTRL_CMD_BROADCAST) broadcast_frames(q);

    int result = 0;
    std::vector<deferred_t> work;
    public_device_t* head = public_device_mutex.public_device;
    if (!head) {
        LOG_DEBUG("no find device");
    } else if (!lock_bounded()) {
        FLOG(HISTORY_TYPE_DEVICE, "[CONTROL][DROP] reason:registry_busy type:%04X ch:%u addr:%u flag:%u",
             info.mDevType, info.channel, info.mDevAddr, flag);
    } else {
        bool done = false;
        // The list is circular and head is only its anchor, not a device, so the walk starts at
        // its successor and stops on returning to it.
        for (list_device_head* n = head->node_device.next; n != &head->node_device && !done; n = n->next) {
            public_device_t* r = device_of(n);
            const device_infor_class& d = r->mDeviceInfor;
            const bool matched = d.mDevType == info.mDevType && d.mDevAddr == info.mDevAddr && d.channel == info.channel;
            if (is_gear_type(d.mDevType) && (matched || flag == CONTRL_CMD_BROADCAST)) {
                // This must come first, because the reports and the batch entry below read the
                // values it stores.
                update_record(r, q, flag, now, minute);
                // For these two origins only the level is batched, whatever else dpid holds, and
                // the level is reported only by the closing _END call, not at every step.
                if (inType == CONTRL_BY_PANLE_SENSOR_CLC || inType == CONTRL_BY_PANLE_SENSOR_CLC_END) {
                    if (flag == CONTRL_CMD_PACKAGE) {
                        Frames f;
                        f.add(static_cast<uint8_t>((d.mDevAddr & 0x3F) * 2), dali_arc_of_percent(r->mDeviceData.dimmer));
                        append(f, 0x0603, inType);
                    }
                    if (inType == CONTRL_BY_PANLE_SENSOR_CLC_END) {
                        const uint8_t v[2] = {static_cast<uint8_t>(r->mDeviceIotData.bright_value >> 8),
                                              static_cast<uint8_t>(r->mDeviceIotData.bright_value)};
                        report(r, 22, v, 2);
                    }
                    result = 1;
                    break;
                }
                if (inType != CONTRL_BY_OBJCT_PANEL_LONG_START) reports_and_bindings(r, q, flag, inType, work);
                if (flag == CONTRL_CMD_PACKAGE) {
                    batch_entry(r, q, inType);
                    result = 1;
                    break;
                }
                // App control adds nothing to the batches here; colour temperature steps are the
                // one thing sent from this branch, and everything else only updates and reports
                // the record.
                if (flag == CONTRL_CMD_APP && d.mDevType == 0x0102) {
                    if (has(dpid, BIT_DPID_CCT_UP))
                        control_cct_up_down(static_cast<uint8_t>((d.mDevAddr & 0x3F) * 2 + 1), 0xE8);
                    else if (has(dpid, BIT_DPID_CCT_DOWN))
                        control_cct_up_down(static_cast<uint8_t>((d.mDevAddr & 0x3F) * 2 + 1), 0xE9);
                }
                // For a group member only the record and reports are handled here; no frame is
                // sent from this loop.
                if (flag == CONTRL_CMD_GROUP) {
                    result = 1;
                    break;
                }
            } else if (matched && (d.mDevType == 0x0201 || d.mDevType == 0x0202) && inType != CONTRL_BY_OBJCT_SENSOR) {
                // Sensors get their status recorded here, but the model call is queued until the
                // registry is released. Calls that come from a sensor itself do not reach this
                // branch.
                r->mDeviceData.status = r->mDeviceIotData.status = pdataBuf[0] ? 1 : 0;
                deferred_t w{};
                w.kind = deferred_t::SENSOR_ONOFF;
                w.devType = d.mDevType;
                w.channel = d.channel;
                w.address = d.mDevAddr;
                w.status = r->mDeviceIotData.status;
                w.instanceNo = d.instanceNo;
                work.push_back(w);
            }
        }
        device_unlock_entry();
    }
    gDaliCmdFlagObj.deviceContrlFlag = 0;
    run_deferred(work);
    return result;
}

// Only DALI commands 46 (fade time, 0 to 15) and 48 (extended fade time, 0 to 0x4F) are accepted;
// other commands or values return -1 before anything is sent.
int device_send_temporary_fade_time(device_infor_class info, uint8_t fadeTime, uint8_t fadeCommand) {
    if (fadeCommand != 46 && fadeCommand != 48) return -1;
    if ((fadeCommand == 46 && fadeTime > 15) || (fadeCommand == 48 && fadeTime > 0x4F)) return -1;
    auto send_fade = [&](uint16_t channel, uint8_t addrByte) {
        // Channels from 5 up go through rf_command, which takes a plain address, so the address
        // byte is turned back: 0x0B becomes 5. Command 48 is not sent on these channels.
        if (channel >= 5) {
            if (fadeCommand != 46) return;
            const auto& m = device_model_ops();
            const uint8_t rfAddr = addrByte == 0xFF ? 255 : static_cast<uint8_t>((addrByte - 1) / 2);
            if (m.rf_command) m.rf_command(channel, rfAddr, 0x105, &fadeTime, 1);
            return;
        }
        Frames f;
        // The value must be in the data register first, and the command follows twice because DALI
        // gear carries out a configuration command only when it is repeated. Nothing may come
        // between the two.
        f.add(0xA3, fadeTime);
        f.add(addrByte, fadeCommand);
        f.add(addrByte, fadeCommand);
        send_now(0x0701, f, 3);
    };
    if (info.mDevType != 0x0401) {
        if (info.mDevAddr > 63) return -1;
        send_fade(info.channel, static_cast<uint8_t>(info.mDevAddr * 2 + 1));
        return 0;
    }
    const auto& m = device_model_ops();
    // A missing lookup function, like a group that is not found, sends nothing and still returns
    // 0.
    if (!m.find_local_group) return 0;
    if (m.entry_lock_group) m.entry_lock_group();
    // Stays 0xFF if the lookup supplies no DALI group. A number below 16 needs one group command
    // (group 3 gives address byte 0x87); otherwise each member is addressed singly.
    uint8_t daliGroup = 0xFF;
    char name[64] = {0};
    device_infor_class members[64];
    int count = 0;
    if (m.find_local_group(info.channel, static_cast<uint8_t>(info.mDevAddr & 0xFF), &daliGroup, name, sizeof name,
                           members, 64, &count) == 1) {
        if (daliGroup < 16) {
            send_fade(info.channel, static_cast<uint8_t>(0x81 + 2 * daliGroup));
        } else {
            // Bounded by the array size as well as by count; members with an address above 63 have
            // no DALI short address and are skipped.
            for (int i = 0; i < count && i < 64; ++i)
                if (members[i].mDevAddr < 64)
                    send_fade(members[i].channel, static_cast<uint8_t>(members[i].mDevAddr * 2 + 1));
        }
    }
    // The group lock is held until the last fade command has been issued, so a new early return
    // above would have to release it.
    if (m.entry_unlock_group) m.entry_unlock_group();
    return 0;
}
