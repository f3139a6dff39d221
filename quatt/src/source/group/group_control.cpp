// Group control: one request for a group becomes, channel by channel, one group-addressed DALI
// sequence (the group holds a DALI group there), one broadcast sequence (the group holds all
// gear of the channel) or one request per member; the members' records and reports follow.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "biorhythm/biorhythm.h"
#include "common/common.h"
#include "common/log.h"
#include "platform/text.h"
#include "dali/colour.h"
#include "dali/dali_cmd.h"
#include "device/device_control.h"
#include "group/group.h"
#include "panel/panel.h"
#include "quickRun/quickRun_quatt.h"
#include "sensor/sensor.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The masks serve two kinds of test: dpid == M_X asks for a request with that one bit, dpid & M_X
// for a request that contains it among others. run_plan depends on the difference.
constexpr uint32_t M_ONOFF = 1u << BIT_DPID_ONOFF;
constexpr uint32_t M_DIMMER = 1u << BIT_DPID_DIMMER;
constexpr uint32_t M_CCT = 1u << BIT_DPID_CCT;
constexpr uint32_t M_W = 1u << BIT_DPID_W;
constexpr uint32_t M_AMBER = 1u << BIT_DPID_AMBER;
constexpr uint32_t M_UP = 1u << BIT_DPID_UP;
constexpr uint32_t M_DOWN = 1u << BIT_DPID_DOWN;
constexpr uint32_t M_CCT_DOWN = 1u << BIT_DPID_CCT_DOWN;
constexpr uint32_t M_CCT_UP = 1u << BIT_DPID_CCT_UP;
constexpr uint32_t M_STEP_UP = 1u << BIT_DPID_STEP_UP;
constexpr uint32_t M_STEP_DOWN = 1u << BIT_DPID_STEP_DOWN;
constexpr uint32_t M_RGB = 1u << BIT_DPID_RGB;
// Tested in group_device_control: a request with one of these bits holds or suspends the group's
// biorhythm, depending on where the request came from.
constexpr uint32_t MASK_MANUAL = 0x1F8B;
// Number of bytes copied from the request for each channel, so a caller of group_device_control
// must pass at least 32 readable bytes, even if its dpid uses only the first few.
constexpr int kBlock = 32;

// Turns a percentage into the gear level of the dimming curve. The cap at 100 keeps the index
// within the part of the table meant for percentages.
uint8_t level_of(uint8_t p) { return dimmer_curve[std::min<int>(p, 100)]; }

// One 0x1F02 command on a channel. A plan that has queued one sequence sends the rest of its
// sequences queued too, so that they reach the gear in the order of the plan.
struct Plan {
    // The high byte of the channel is kept here and handed on whole to dali_pairs_send.
    uint16_t channel;
    // A is the address byte for commands and D the one for direct levels. They name the same
    // target and D is A - 1: 0xFF and 0xFE for broadcast, 0x87 and 0x86 for DALI group 3.
    uint8_t A, D;
    // Goes from false to true once and stays there, so a Plan must serve one request on one
    // channel and not be reused.
    bool queued = false;
    // pairs is a flat list of address byte and data byte, in bus order. Its length must be even.
    void send(std::initializer_list<uint8_t> pairs, bool wants_queue) {
        // Set before the send, so that the sequence asking for the queue is itself queued.
        // Sequences sent earlier by the same plan have already gone out directly.
        if (wants_queue) queued = true;
        dali_pairs_send(MCU_CMD_FORWARD_16, channel, pairs.begin(), static_cast<uint16_t>(pairs.size()),
                        queued ? DALI_SEND_QUEUED : DALI_SEND_DIRECT);
    }
    void level(uint8_t p) { send({D, level_of(p)}, false); }
    void cmd(uint8_t op) { send({A, op}, false); }
    // 0xC1, 0x08 enables device type 8 for the command that follows it and no further, which is
    // why the pair is repeated before each colour command here and below.
    void tcstep(uint8_t op) { send({0xC1, 0x08, A, op}, false); }
    // Loads X as high and low byte and stores it with 0xE0, does the same for Y with 0xE1, then
    // activates both with 0xE2. X = 0x1234 goes out as 0xC3 0x12, 0xA3 0x34. Activating before
    // both are stored would mix a new coordinate with an old one.
    void xy(uint16_t X, uint16_t Y) {
        send({0xC3, static_cast<uint8_t>(X >> 8), 0xA3, static_cast<uint8_t>(X), 0xC1, 0x08, A, 0xE0, 0xC3,
              static_cast<uint8_t>(Y >> 8), 0xA3, static_cast<uint8_t>(Y), 0xC1, 0x08, A, 0xE1, 0xC1, 0x08, A, 0xE2},
             false);
    }
    // end < 0: ACTIVATE, else the level of percent end.
    void rgbwaf(uint8_t r, uint8_t g, uint8_t b, uint8_t w, uint8_t a, int end) {
        // Both forms load red, green and blue, then white, amber and a zero, as two stored
        // triples. They differ in the last step: activation leaves the level alone, while the
        // level form closes with a direct level. Since both ask for the queue, whatever the plan
        // sends afterwards is queued too.
        if (end < 0)
            send({0xA3, r, 0xC3, g, 0xC5, b, 0xC1, 0x08, A, 0xEB, 0xA3, w, 0xC3, a, 0xC5, 0x00, 0xC1, 0x08, A, 0xEC,
                  0xC1, 0x08, A, 0xE2},
                 true);
        else
            send({0xA3, r, 0xC3, g, 0xC5, b, 0xC1, 0x08, A, 0xEB, 0xA3, w, 0xC3, a, 0xC5, 0x00, 0xC1, 0x08, A, 0xEC, D,
                  level_of(static_cast<uint8_t>(end))},
                 true);
    }
    // The colour temperature and the level travel in one queued sequence, so the caller must have
    // a valid brightness ready; a stored 0 would be sent as level 0.
    void tc(uint16_t mirek, uint8_t p) {
        send({0xC3, static_cast<uint8_t>(mirek >> 8), 0xA3, static_cast<uint8_t>(mirek), 0xC1, 0x08, A, 0xE7, D,
              level_of(p)},
             true);
    }
};

// The decoded request.
struct request_t {
    // Request bits that remain after the sensor's held bits were taken out.
    uint32_t dpid;
    uint8_t inType;
    uint8_t on;
    uint16_t level;   // 0.1 %
    uint16_t kelvin;  // 1000 for 0
    uint8_t white, amber;
    // These and X, Y stay 0 unless the request contains M_RGB, since the colour text is decoded
    // for that bit alone.
    uint8_t r = 0, g = 0, b = 0;
    uint16_t X = 0, Y = 0;
    bool colour = false;
};

// Request numbers are big-endian: bytes 0x03, 0xE8 give 1000.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The reverse of be16, used to write levels and colour temperatures back into a channel's copy of
// the request: 600 becomes 0x02, 0x58.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The colour text takes bytes 13 to 24 of the request and has no terminator of its own, so it is
// copied into a 13-byte buffer that adds one.
void decode_colour(const uint8_t* data, request_t& q) {
    char text[13];
    memcpy(text, data + 13, 12);
    text[12] = 0;
    group_colour_of_text(text, &q.r, &q.g, &q.b, &q.X, &q.Y);
    q.colour = true;
}

// 4000 K gives 250. The floor of 16 prevents a division by zero and keeps the result within 16
// bits: 1000000 / 16 is 62500, while 15 would give 66666.
uint16_t mirek_of(uint16_t kelvin) { return static_cast<uint16_t>(1000000u / std::max<uint16_t>(kelvin, 16)); }

// The fields both an entry and a record carry.
struct level_state_t {
    // The pointers lead straight into an entry or a record, so run_plan changes the stored values
    // through them. They hold only as long as that object exists, which is why they are made and
    // used under the group lock.
    uint8_t* brightness;
    // Last percentage above 0, kept while the group is off so that a later ON can return to it.
    uint8_t* brightnessOld;
    uint16_t* cct;
    uint8_t *r, *g, *b, *w, *a;
};
level_state_t state_of(localGroup_t* e) { return {&e->brightness, &e->brightnessOld, &e->cct, &e->r, &e->g, &e->b, &e->w, &e->a}; }
level_state_t state_of(group_t* g) { return {&g->brightness, &g->brightnessOld, &g->cct, &g->r, &g->g, &g->b, &g->w, &g->a}; }

// A level of 0 leaves brightnessOld alone. After 60 % and then 0 the pair is 0 and 60, and restore
// brings back 60.
void set_percent(const level_state_t& s, uint16_t level) {
    uint8_t p = group_level_percent(level);
    *s.brightness = p;
    if (p != 0) *s.brightnessOld = p;
}

// Uses the remembered percentage if it lies in 1..100 and 50 otherwise, so an ON never ends at
// level 0. brightnessOld itself is not changed.
uint8_t restore(const level_state_t& s) {
    *s.brightness = (*s.brightnessOld >= 1 && *s.brightnessOld <= 100) ? *s.brightnessOld : 50;
    return *s.brightness;
}

// True for a single step bit alone. A step bit combined with others is not treated as a step.
bool exactly_step(uint32_t dpid) { return dpid == M_UP || dpid == M_DOWN || dpid == M_STEP_UP || dpid == M_STEP_DOWN; }
// Answers 0x04 for whatever is not one of the first three masks, so it may be called only after
// exactly_step has said yes.
uint8_t step_op(uint32_t dpid) {
    return dpid == M_UP ? 0x01 : dpid == M_DOWN ? 0x02 : dpid == M_STEP_UP ? 0x03 : 0x04;
}

// The frames of one plan. dali: the DALI-group plan with the entry's values; else the
// broadcast plan with the record's values (already updated). tables: DALI tables exist for the
// channel (the broadcast plan without them always answers ON with GO TO LAST ACTIVE LEVEL).
void run_plan(Plan& plan, const level_state_t& s, const request_t& q, bool dali, bool tables, int group_id) {
    // The branches go from exact masks to contained bits, and the first match ends the plan.
    // DIMMER with CCT, for example, passes the exact DIMMER test and lands in the CCT branch.
    // Moving a contained-bit test upwards would take requests away from the exact ones.
    const uint32_t dpid = q.dpid;
    const int end = q.inType == CONTRL_QUICK ? -1 : -2;  // -2: the level of brightness
    // Evaluated when called, not here, because set_percent may still change the brightness before
    // the sequence is built. A quick-run request activates the colour without a level.
    auto rgbwaf_end = [&]() { return end == -1 ? -1 : static_cast<int>(*s.brightness); };
    if (dpid == M_ONOFF) {
        if (dali) LOG_DEBUG("dali group status:%d, brightness:%d", q.on, *s.brightness);
        // brightnessOld is left as it is, so the next ON finds the level to return to.
        if (!q.on) {
            *s.brightness = 0;
            plan.level(0);
        } else if (!tables && !dali) {
            // Without tables update_record has already restored the record, so the gear is simply
            // told to return to its own last level.
            plan.cmd(0x0A);
        } else if (*s.brightness == 0) {
            uint8_t old = *s.brightnessOld;
            // A stored 0 means the group was off: the remembered percentage is restored and sent
            // as an explicit level. If the stored value is above 0, the gear is asked for its last
            // active level instead.
            restore(s);
            if (dali)
                LOG_DEBUG("[%s]group:%d local restore brightness:%d(old:%d)", "local_group_restore_brightness", group_id,
                          *s.brightness, old);
            plan.level(*s.brightness);
        } else {
            plan.cmd(0x0A);
        }
        return;
    }
    // With DIMMER present the ON/OFF bit is not looked at; the level decides, and 0 switches off.
    // In the broadcast plan update_record has already stored the level, so only the entry needs it
    // set here.
    if (dpid == M_DIMMER || dpid == (M_ONOFF | M_DIMMER)) {
        if (dali) set_percent(s, q.level);
        plan.level(*s.brightness);
        return;
    }
    // Steps are carried out by the gear from where it stands. The stored brightness is not
    // changed, and the same holds for the stored colour temperature in the branch below.
    if (exactly_step(dpid)) {
        plan.cmd(step_op(dpid));
        return;
    }
    if (dpid == M_CCT_UP || dpid == M_CCT_DOWN) {
        plan.tcstep(dpid == M_CCT_UP ? 0xE8 : 0xE9);
        return;
    }
    const bool dim = dpid & M_DIMMER;
    if (dpid & M_CCT) {
        // The sequence for a colour temperature ends with a level. If the request has none and the
        // stored brightness is 0, the remembered one is restored first, so that a colour change
        // with tables does not send level 0.
        if (dali && dim)
            set_percent(s, q.level);
        else if (!dim && *s.brightness == 0 && (dali || tables))
            restore(s);
        if (dali) {
            *s.cct = q.kelvin;
            if (function_infor.group_debug_flag.load() & 1) LOG_DEBUG("cct_value:%d", q.kelvin);
        }
        // With CCT and RGB together the colour is activated without a level, because the colour
        // temperature sequence that follows brings it.
        if (dpid & M_RGB) {
            if (dali) {
                *s.r = q.r;
                *s.g = q.g;
                *s.b = q.b;
                // White and amber change only when asked for. The stored values are sent in any
                // case, as the sequence carries the whole set.
                if (dpid & M_W) *s.w = q.white;
                if (dpid & M_AMBER) *s.a = q.amber;
            }
            plan.xy(q.X, q.Y);
            plan.rgbwaf(*s.r, *s.g, *s.b, *s.w, *s.a, -1);
        }
        plan.tc(mirek_of(q.kelvin), *s.brightness);
        if (!dali) LOG_DEBUG("leve:%d,brightness:%d", q.level, *s.brightness);
        return;
    }
    // The order differs by plan. For a DALI group the channel levels come first and queue the
    // coordinates behind them; for broadcast the coordinates go out directly and the channel
    // levels are queued after them.
    if (dpid & M_RGB) {
        if (dali) {
            if (dim) set_percent(s, q.level);
            *s.r = q.r;
            *s.g = q.g;
            *s.b = q.b;
            if (dpid & M_W) *s.w = q.white;
            if (dpid & M_AMBER) *s.a = q.amber;
            plan.rgbwaf(*s.r, *s.g, *s.b, *s.w, *s.a, rgbwaf_end());
            plan.xy(q.X, q.Y);
        } else {
            plan.xy(q.X, q.Y);
            plan.rgbwaf(*s.r, *s.g, *s.b, *s.w, *s.a, rgbwaf_end());
            LOG_DEBUG("leve:%d,brightness:%d", q.level, *s.brightness);
        }
        return;
    }
    // A request for white or amber alone resends the stored red, green and blue, because the
    // sequence has a place for them and zeros there would put them out.
    if (dpid & (M_W | M_AMBER)) {
        if (dali) {
            if (dim) set_percent(s, q.level);
            if (dpid & M_W) *s.w = q.white;
            if (dpid & M_AMBER) *s.a = q.amber;
        }
        plan.rgbwaf(*s.r, *s.g, *s.b, *s.w, *s.a, rgbwaf_end());
        return;
    }
    // Reached by mixtures such as UP with DIMMER: no frame is sent, and a DALI group's entry just
    // takes over the level.
    if (dali && dim) set_percent(s, q.level);
}

// The group record before a broadcast or member plan. Returns the member mask.
uint32_t update_record(group_t* g, const request_t& q, bool tables, uint8_t* data) {
    // The returned mask is the request, plus DIMMER when a plain ON had to be given a level. In
    // that case data carries the level too.
    const uint32_t dpid = q.dpid;
    const level_state_t s = state_of(g);
    uint32_t mask = dpid;
    if (dpid & M_DIMMER) set_percent(s, q.level);
    if (dpid & M_CCT) g->cct = q.kelvin;
    if (dpid & M_W) g->w = q.white;
    if (dpid & M_AMBER) g->a = q.amber;
    if (dpid & M_RGB) {
        g->r = q.r;
        g->g = q.g;
        g->b = q.b;
    }
    // Without tables the level of a plain ON is settled here: stored 0 with a remembered 60 gives
    // 60, written to data as 600. With tables the caller does this after the plan, so that
    // run_plan can still see the stored 0.
    if (dpid == M_ONOFF && !tables) {
        if (!q.on) {
            g->brightness = 0;
        } else {
            uint8_t old = g->brightnessOld;
            if (g->brightness == 0) {
                restore(s);
                LOG_DEBUG("[%s]group:%d restore brightness:%d(old:%d)", "group_restore_brightness", g->group_id,
                          g->brightness, old);
            }
            mask |= M_DIMMER;
            put16(data + 1, static_cast<uint16_t>(g->brightness * 10));
        }
    }
    return mask;
}

struct member_call_t {
    // recordFlag goes with reports that send nothing to the members, memberFlag with requests that
    // drive them. memberOrigin is the source the members are told.
    uint8_t recordFlag, memberFlag, memberOrigin, inType;
};

// Records and reports of the members after a group or broadcast plan: no member frame.
void report_members(const group_t* g, const uint8_t* data, uint32_t mask, const member_call_t& mc) {
    LOG_DEBUG("[%s]--report status", "group_device_control");
    // Begin and end must stay paired. An early return between them would skip the end call.
    device_group_member_bus_suppress_begin();
    for (const g_device_t* m = g->g_device; m; m = m->next) {
        device_infor_class d{};
        d.dt = 1;
        d.mDevType = m->deviceType;
        d.mDevAddr = m->address;
        d.channel = m->channel;
        d.mCode = device_mcode_by_type(m->deviceType);
        device_frame_deal(d, data, mask, mc.recordFlag, mc.memberOrigin);
    }
    device_group_member_bus_suppress_end();
}

void drive_members(const group_t* g, const uint8_t* data, uint32_t mask, const member_call_t& mc) {
    // The end of a long panel press is passed to the members with the record flag; other sources
    // use the member flag.
    const uint8_t flag = mc.inType == CONTRL_BY_OBJCT_PANEL_LONG_END ? mc.recordFlag : mc.memberFlag;
    for (const g_device_t* m = g->g_device; m; m = m->next) {
        device_infor_class d{};
        d.dt = 1;
        d.mDevType = m->deviceType;
        d.mDevAddr = m->address;
        d.channel = m->channel;
        d.mCode = device_mcode_by_type(m->deviceType);
        device_frame_deal(d, data, mask, flag, mc.memberOrigin);
    }
}

// A null result means the channel has no DALI tables, and that is what the tables flag of the
// plans stands for.
localChannelGroup_t* table_of(uint16_t channel) {
    for (localChannelGroup_t* t = group_public.localChannelGroup; t; t = t->next)
        if (t->channel == channel) return t;
    return nullptr;
}

// Accepts a null table and then finds nothing, so the caller can chain it to table_of without a
// check.
localGroup_t* entry_of(localChannelGroup_t* t, int groupId) {
    for (localGroup_t* e = t ? t->DaliGroup : nullptr; e; e = e->next)
        if (e->group_id == groupId) return e;
    return nullptr;
}

}  // namespace

// Writes all five results, so none of the pointers may be null.
void group_colour_of_text(const char* in, uint8_t* r, uint8_t* g, uint8_t* b, uint16_t* X, uint16_t* Y) {
    const colour_text_levels c = colour_of_hsv_text(in);
    LOG_DEBUG("h:%d,s:%d,v:%d\n", c.h, c.s, c.v);
    *r = c.r;
    *g = c.g;
    *b = c.b;
    *X = c.X;
    *Y = c.Y;
}

// Rounds 0.1 % steps to whole percent, halves upwards: 455 gives 46, 5 gives 1 and 4 gives 0.
// Values over 1000 end at 100.
uint8_t group_level_percent(uint16_t level) {
    return static_cast<uint8_t>(std::min<unsigned>(static_cast<unsigned>(level / 10.0 + 0.5), 100u));
}

// address must be the command form of the address byte, since the level form is taken as one less:
// 0xFF gives 0xFE.
void group_send_dt8_xy_actual_colour(uint16_t channel, uint8_t address, uint8_t xh, uint8_t xl, uint8_t yh,
                                     uint8_t yl) {
    Plan p{channel, address, static_cast<uint8_t>(address - 1)};
    p.xy(static_cast<uint16_t>(xh << 8 | xl), static_cast<uint16_t>(yh << 8 | yl));
}

void group_send_dt8_rgbwaf_actual_colour(uint16_t channel, uint8_t address, uint8_t r, uint8_t g, uint8_t b,
                                         uint8_t w, uint8_t amber, int brightness) {
    Plan p{channel, address, static_cast<uint8_t>(address - 1)};
    // A negative brightness activates the colour without a level; larger values are cut to 100
    // percent.
    p.rgbwaf(r, g, b, w, amber, brightness >= 0 ? std::min(brightness, 100) : -1);
}

// Takes no lock of its own although it writes to the record. Without a group it answers the same
// default of 50 that restore uses.
uint8_t group_restore_brightness(group_t* group) {
    if (!group) return 50;
    uint8_t old = group->brightnessOld;
    restore(state_of(group));
    LOG_DEBUG("[%s]group:%d restore brightness:%d(old:%d)", "group_restore_brightness", group->group_id,
              group->brightness, old);
    return group->brightness;
}

// Byte 0 holds on/off, 1 and 2 the level, 3 and 4 the kelvin value, 5 white, 6 amber and 13 to 24
// the colour text. The result is 1 if at least one channel has the group, 0 if the sensor holds
// everything asked for, and -1 otherwise.
int group_device_control(uint16_t group_id, uint32_t dpid, uint8_t* dataBuf, uint8_t inType) {
    LOG_DEBUG("[%s]++++++++++group_id:%d,dpid:%04X", "group_device_control", group_id, dpid);
    if (!dataBuf) return -1;
    device_infor_class self{};
    self.mDevType = DEV_TYPE_LOCAL_GROUP;
    self.mDevAddr = group_id;
    self.channel = 0;
    // Quick runs and the biorhythm give way to a sensor. Bits it holds are removed and the rest
    // goes on, so this must come before the steps below that use dpid.
    if (inType == CONTRL_QUICK || inType == CONTRL_BY_OBJCT_RHYTHM) {
        uint32_t held = sensor_output_hold_mask(self);
        dpid &= ~held;
        if (dpid == 0) {
            LOG_DEBUG("sensor priority suppress group auto control group:%d type:%d mask:%08X", group_id, inType, held);
            return 0;
        }
    }
    quickRunPauseObjByControl(self, dpid, inType);
    member_call_t mc{};
    mc.inType = inType;
    mc.memberOrigin = inType == CONTRL_BY_OBJCT_SENSOR_END ? static_cast<uint8_t>(CONTRL_BY_OBJCT_SENSOR_END_MEMBER) : inType;
    mc.recordFlag = inType == CONTRL_BY_OBJCT_RHYTHM ? CONTRL_CMD_RHYTHM : CONTRL_CMD_GROUP;
    mc.memberFlag = inType == CONTRL_BY_OBJCT_RHYTHM ? CONTRL_CMD_RHYTHM : CONTRL_CMD_APP;
    // A sensor request sets a hold that its end request clears at the bottom. Automations and
    // quick runs leave the biorhythm as it is, and the remaining sources suspend it for the day.
    if ((dpid & MASK_MANUAL) && inType != CONTRL_BY_OBJCT_RHYTHM && inType != CONTRL_BY_OBJCT_SENSOR_END) {
        if (inType == CONTRL_BY_OBJCT_SENSOR)
            biorhythm_set_sensor_hold(DEV_TYPE_LOCAL_GROUP, 0, group_id, dpid, 1);
        else if (inType != CONTRL_BY_OBJCT_AUTOMATE && inType != CONTRL_QUICK)
            biorhythm_suspend_device_today(DEV_TYPE_LOCAL_GROUP, 0, group_id);
    }
    device_prepare_manual_fade_time(self, dpid, inType);

    int handled = 0;
    {
        // Held over the whole channel loop, because the list nodes and the pointers of
        // level_state_t are used throughout it.
        Lock lock(group_public.mutex);
        // Must be matched on each way out of the block, which is why the early return below calls
        // the end function itself.
        device_group_member_control_begin();
        if (inType == CONTRL_BY_OBJCT_IDLE && (dpid & (M_ONOFF | M_DIMMER))) {
            uint16_t v = be16(dataBuf + 1);
            // Off is passed on as 0 and on as at least 1: on with level 0 becomes 1, so that it
            // can't be mistaken for off.
            if (dpid & M_ONOFF) v = dataBuf[0] == 0 ? 0 : (v ? v : 1);
            add_sensor_group_strategy(group_id, v);
        }
        request_t q{};
        q.dpid = dpid;
        q.inType = inType;
        q.on = dataBuf[0] != 0;
        q.level = std::min<uint16_t>(be16(dataBuf + 1), 1000);
        q.kelvin = be16(dataBuf + 3);
        // The test for 0 comes before the floor of 16; the other way round a missing value would
        // become 16 instead of 1000.
        if (q.kelvin == 0) q.kelvin = 1000;
        q.kelvin = std::max<uint16_t>(q.kelvin, 16);
        q.white = dataBuf[5];
        q.amber = dataBuf[6];
        if (dpid & M_RGB) decode_colour(dataBuf, q);
        if (!group_public.channel_group) {
            printf("[%s]-->group is null\n", "group_device_control");
            device_group_member_control_end();
            return -1;
        }
        // Read once, so that the channels of one request are treated alike even if the key is
        // released meanwhile.
        const bool longPress = panelKeyLongPressFlag.load() == 1;
        for (channel_group_t* c = group_public.channel_group; c; c = c->next) {
            group_t* g = nullptr;
            for (group_t* r = c->group; r; r = r->next) {
                LOG_DEBUG("[%s]cur channel:%d, group_id:%d", "group_device_control", c->channel, r->group_id);
                if (r->group_id == group_id) {
                    g = r;
                    break;
                }
            }
            if (!g) continue;
            uint8_t data[kBlock];
            // Each channel gets a fresh copy, because levels are written into it. The request
            // itself stays unchanged for the next channel.
            memcpy(data, dataBuf, kBlock);
            localChannelGroup_t* t = table_of(c->channel);
            localGroup_t* e = entry_of(t, group_id);
            const bool tables = t != nullptr;
            Plan plan{c->channel, 0xFF, 0xFE};
            // DALI has groups 0 to 15. An entry with another number is handled like a missing one
            // and takes the broadcast or member path.
            if (e && e->daliGroupId <= 15) {
                plan.A = static_cast<uint8_t>(0x81 + 2 * e->daliGroupId);
                plan.D = static_cast<uint8_t>(0x80 + 2 * e->daliGroupId);
                // The entry and the record keep separate brightness values. The frames are built
                // from the entry, and the record is brought up to date afterwards for the reports.
                run_plan(plan, state_of(e), q, true, true, group_id);
                uint32_t mask = update_record(g, q, true, data);
                // update_record was told that tables exist and so skipped plain ON/OFF. The
                // record's level is settled here and added to the report: a brightness of 60 is
                // written as 600.
                if (dpid == M_ONOFF && q.on) {
                    if (g->brightness == 0) restore(state_of(g));
                    put16(data + 1, static_cast<uint16_t>(g->brightness * 10));
                    mask |= M_DIMMER;
                } else if (dpid == M_ONOFF) {
                    g->brightness = 0;
                }
                report_members(g, data, mask, mc);
                LOG_DEBUG("control group%d,brightness:%d finished", group_id, e->brightness);
            } else {
                LOG_DEBUG("groupType:%d", g->groupType);
                // Must come before run_plan, which for a broadcast takes its values from the
                // record.
                uint32_t mask = update_record(g, q, tables, data);
                LOG_DEBUG("daliGrpFlag:%d,groupType:%d,dpid:%08X", 0, g->groupType, dpid);
                // While a panel key is held long, even a group of type 1 is driven member by
                // member.
                if (g->groupType == 1 && !longPress) {
                    run_plan(plan, state_of(g), q, false, tables, group_id);
                    if (dpid == M_ONOFF && q.on && tables) {
                        put16(data + 1, static_cast<uint16_t>(g->brightness * 10));
                        mask |= M_DIMMER;
                    }
                    // A step request carries no value of its own, so the reports get the
                    // brightness or colour temperature stored in the record.
                    if (dpid == M_UP || dpid == M_DOWN) put16(data + 1, static_cast<uint16_t>(g->brightness * 10));
                    if (dpid == M_CCT_UP || dpid == M_CCT_DOWN) put16(data + 3, g->cct);
                    report_members(g, data, mask, mc);
                } else {
                    drive_members(g, data, mask, mc);
                }
                LOG_DEBUG("control group%d finished", group_id);
            }
            set_all_group_status_by_device(c->channel);
            handled = 1;
        }
        device_group_member_control_end();
    }
    // Clears the sensor's hold after the lock is released, whether or not a channel had the group.
    if (inType == CONTRL_BY_OBJCT_SENSOR_END) biorhythm_set_sensor_hold(DEV_TYPE_LOCAL_GROUP, 0, group_id, dpid, 0);
    return handled ? 1 : -1;
}

// Works in three stages: copy the group under its lock, average the members under the registry
// lock, then compare and store under the group lock again. The two locks are not held together
// here. An unknown group and a busy registry both give 0.
int getGroupStatus(int groupId) {
    uint8_t brightness = 0;
    std::vector<g_device_t> members;
    bool copied = false;
    {
        Lock lock(group_public.mutex);
        for (channel_group_t* c = group_public.channel_group; c && !copied; c = c->next)
            for (group_t* g = c->group; g; g = g->next) {
                if (g->group_id != groupId) continue;
                brightness = g->brightness;
                for (g_device_t* m = g->g_device; m; m = m->next) members.push_back(*m);
                copied = true;
                break;
            }
    }
    if (!copied) return 0;
    // A stored brightness above 0 is the answer; the members are consulted only for a record that
    // says off.
    if (brightness != 0) return brightness;
    int sum = 0, count = 0;
    bool any = false;
    {
        // The sensor engine calls this under its own lock: the registry is tried once, never waited for.
        std::unique_lock<std::recursive_mutex> reg(public_bus_device.mutex, std::try_to_lock);
        if (!reg.owns_lock()) return 0;
        for (const g_device_t& m : members) {
            bus_channel_t* ch = find_bus_channel(m.channel);
            for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next) {
                if (d->mDeviceInfor.mDevType != m.deviceType || d->mDeviceInfor.mDevAddr != m.address) continue;
                // brightValue is in 0.1 % and is rounded, 455 to 46. If it is 0, the plain dimmer
                // value is used instead.
                int p = d->mDeviceIotData.brightValue ? (d->mDeviceIotData.brightValue + 5) / 10 : d->mDeviceData.dimmer;
                p = std::min(p, 100);
                sum += p;
                ++count;
                if (p > 0) any = true;
                break;
            }
        }
    }
    // Rounded mean over the members found, dark ones included: 40 and 41 give (81 + 1) / 2 = 41.
    // Members missing from the registry are not counted.
    const int estimate = (count == 0 || !any) ? 0 : (sum + count / 2) / count;
    Lock lock(group_public.mutex);
    for (channel_group_t* c = group_public.channel_group; c; c = c->next)
        for (group_t* g = c->group; g; g = g->next) {
            if (g->group_id != groupId) continue;
            size_t i = 0;
            // The lock was released in between, so the list may have changed. The estimate is
            // stored only if it still describes the same members in the same order.
            bool same = true;
            for (g_device_t* m = g->g_device; m; m = m->next, ++i)
                if (i >= members.size() || members[i].deviceType != m->deviceType || members[i].address != m->address ||
                    members[i].channel != m->channel)
                    same = false;
            // Catches a list that became shorter, which the loop over the present members can't
            // notice.
            if (i != members.size()) same = false;
            // A record that is no longer 0 was set by someone else in the meantime and is kept.
            if (same && g->brightness == 0 && estimate > 0) g->brightness = g->brightnessOld = static_cast<uint8_t>(estimate);
            return g->brightness != 0 ? g->brightness : estimate;
        }
    return estimate;
}

// Takes no lock, so the caller must hold the group mutex. brightness is in percent and cut to 100;
// brightnessOld is not touched.
void set_group_status_by_device_locked(uint16_t group_id, uint16_t brightness) {
    for (channel_group_t* c = group_public.channel_group; c; c = c->next)
        for (group_t* g = c->group; g; g = g->next)
            if (g->group_id == group_id) {
                g->brightness = static_cast<uint8_t>(std::min<uint16_t>(brightness, 100));
                return;
            }
}
