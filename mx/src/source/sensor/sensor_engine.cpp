// Sensor event engine of the single-bus program: one event from the sensor ring per 10 ms pass
// steps the occupancy state of the sensors it concerns and drives their outputs on this gateway;
// once a second the run route counts the suspensions and hold timers down, regulates outputs
// towards their light range and ends blink acknowledgements; every 50 main-loop ticks the blink
// pass flashes the outputs a panel handed back to their sensor.
//
// Locking: the engine and the run route hold the sensor lock only while they read and change the
// model. The controls, the UDP forwards and the replayed events they decide on are collected and
// carried out once the lock is released, so that no device, group or scene path (nor a 2 s UDP
// wait of a forward) runs under it.
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/app.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"
#include "dali/uart.h"
#include "device/device_config.h"
#include "device/device_control.h"
#include "device/device_report.h"
#include "device/device_search.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "mqttServer/mqtt_report.h"
#include "platform/owners.h"
#include "scene/scene.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"
#include "sensor/sensor_rules.h"
#include "udp/udp_multicast.h"

namespace {

// The flag is read at each use, so debug output can be switched while running. The do/while
// wrapper makes the macro a single statement, usable in an if without braces.
#define SENSOR_DEBUG(...)                                                    \
    do {                                                                     \
        if (function_infor.sensor_debug_flag.load()) LOG_DEBUG(__VA_ARGS__); \
    } while (0)

// The level property is split from an output's other properties with this mask, because regulation
// repeats the level step by step while the others need sending less often.
constexpr uint32_t kDimmer = 1u << BIT_DPID_DIMMER;
// Reserved event value: together with a nonzero inFlag it asks for the blink acknowledgement and
// is not taken as a sensor reading. reback_sensor_clc sends it to the other gateways.
constexpr uint16_t kBlinkRequest = 0xFFFF;

// Optional replacements for the clock, the light reading and the multicast. Each member is tested
// for null on its own, so a partly filled table works. Only the pointer is kept, so the table must
// outlive its use.
std::atomic<const sensor_engine_ops_t*> g_ops{nullptr};

int local_hhmm() {
    const sensor_engine_ops_t* o = g_ops.load();
    return o && o->local_hhmm ? o->local_hhmm() : sensor_local_hhmm();
}

bool is_own(const uint8_t* sn) { return sn_eq_text(sn, board_common_infor.boardSn); }

// ---- controls decided under the sensor lock ----

struct action_t {
    enum kind_e : uint8_t { SCENE, GROUP, DEVICE, END } kind;
    uint16_t devType, channel, address;
    uint32_t mask;
    uint8_t buf[32];
};

// One event to multicast. The id is that of the sensor that reported, which for a linked sensor
// differs from the record it acted on.
struct forward_t {
    sensor_t id;
    uint8_t dpid;
    uint16_t value;
};

// Everything decided under the sensor lock, in the order decided. Fill it while holding the lock
// and call run() after releasing it.
struct Work {
    std::vector<action_t> acts;
    std::vector<forward_t> forwards;
    std::vector<sensor_t> replays;  // occupied then vacant of a sensor after a blink
    bool clearFifo = false;
    // Set when act_on raised the two control flags of gDaliCmdFlagObj; run() lowers them again
    // after the controls and forwards are done.
    bool cmdFlags = false;

    // A null output or buffer leaves those fields zero, which is what scenes (no buffer) and the
    // end marker (neither) use.
    void add(action_t::kind_e k, const outObj_t* o, uint32_t mask, const uint8_t* buf) {
        action_t a{};
        a.kind = k;
        if (o) {
            a.devType = o->devType;
            a.channel = o->channel;
            a.address = o->address;
        }
        a.mask = mask;
        if (buf) std::memcpy(a.buf, buf, sizeof a.buf);
        acts.push_back(a);
    }
    void end() { add(action_t::END, nullptr, 0, nullptr); }
    void run();
};

// Puts an event on the sensor ring in the layout SensorCacheRouteHandl reads: a 10-byte head with
// the high byte first, then up to 16 serial characters without a terminator. Address 0x0105
// becomes f[4] = 0x01 and f[5] = 0x05. Change both functions together.
void write_event_frame(const sensor_t& s, uint8_t dpid, uint16_t value, uint8_t inFlag) {
    uint8_t f[10 + 16] = {};
    f[0] = static_cast<uint8_t>(s.devType >> 8);
    f[1] = static_cast<uint8_t>(s.devType);
    f[2] = static_cast<uint8_t>(s.channel >> 8);
    f[3] = static_cast<uint8_t>(s.channel);
    f[4] = static_cast<uint8_t>(s.address >> 8);
    f[5] = static_cast<uint8_t>(s.address);
    f[6] = dpid;
    f[7] = static_cast<uint8_t>(value >> 8);
    f[8] = static_cast<uint8_t>(value);
    f[9] = inFlag;
    const size_t n = strnlen(reinterpret_cast<const char*>(s.gwSn), 16);
    std::memcpy(f + 10, s.gwSn, n);
    sensorFrameWrite(f, static_cast<uint16_t>(10 + n));
}

void Work::run() {
    // This comes before the controls; done after them it could discard the very frames they queue.
    if (clearFifo) dali_clear_fifo();
    for (const action_t& a : acts) {
        switch (a.kind) {
            case action_t::SCENE:
                scene_device_control(a.channel, a.address, CONTRL_BY_OBJCT_SENSOR);
                break;
            case action_t::GROUP:
                group_device_control(a.channel, a.address, a.mask, a.buf, CONTRL_BY_OBJCT_SENSOR);
                break;
            case action_t::DEVICE: {
                device_infor_class d{};
                d.mDevType = a.devType;
                d.channel = a.channel;
                d.mDevAddr = a.address;
                device_frame_deal(d, a.buf, a.mask, CONTRL_CMD_PACKAGE, CONTRL_BY_OBJCT_SENSOR);
                break;
            }
            case action_t::END: {
                device_infor_class none{};
                device_frame_deal(none, a.buf, 0, CONTRL_CMD_PACKAGE_END, CONTRL_BY_OBJCT_SENSOR);
                break;
            }
        }
    }
    acts.clear();
    for (const forward_t& f : forwards) {
        sensorDpid_t d{};
        d.dpid = f.dpid;
        makeFrameSensorUdp(f.id, d, f.value);
    }
    forwards.clear();
    // The occupied event goes first because accept_reporter takes a vacancy only from the sensor
    // that last reported an occupancy. With inFlag 0 these count as local events, so act_on
    // forwards them when the sensor multicasts.
    for (const sensor_t& s : replays) {
        write_event_frame(s, 2, 0, 0);
        write_event_frame(s, 1, 0, 0);
    }
    replays.clear();
    if (cmdFlags) {
        gDaliCmdFlagObj.deviceContrlFlag.store(0);
        gDaliCmdFlagObj.sensorContrlFlag.store(0);
        cmdFlags = false;
    }
}

// The buffer of an output: on/off, level, colour temperature, white, amber, colour.
void fill_buf(uint8_t* b, const outObj_t* o, uint16_t level, uint8_t onoff) {
    // Clearing first keeps the bytes between amber and colour at zero. Two-byte values go high
    // byte first: level 750 (0x02EE) gives b[1] = 0x02 and b[2] = 0xEE.
    std::memset(b, 0, 32);
    b[0] = onoff;
    b[1] = static_cast<uint8_t>(level >> 8);
    b[2] = static_cast<uint8_t>(level);
    b[3] = static_cast<uint8_t>(o->cctValue >> 8);
    b[4] = static_cast<uint8_t>(o->cctValue);
    b[5] = o->white;
    b[6] = o->amber;
    std::memcpy(b + 13, o->colour, 12);
}

// A regulated level switches an output whose properties include on/off on, never off, while
// it is lit.
void fill_regulated(uint8_t* b, const outObj_t* o, uint16_t level) { fill_buf(b, o, level, level != 0 ? 1 : 0); }

// With several nodes of the same dpid, the first in list order wins. Null means the sensor has
// nothing configured for that dpid.
sensorDpid_t* first_node(sensor_t* s, uint8_t dpid) {
    for (sensorDpid_t* d = s->sensorDpid; d; d = d->next)
        if (d->dpid == dpid) return d;
    return nullptr;
}

// Returns the outputs that sit on this gateway, or null. A null node is accepted, so the result of
// first_node can be passed straight in.
sensorGwobj_t* own_group(sensorDpid_t* d) {
    for (sensorGwobj_t* g = d ? d->sensorGwobj : nullptr; g; g = g->next)
        if (is_own(g->gwSn)) return g;
    return nullptr;
}

// The hold time is the time condition marked dpid 1, and its value[0] counts passes of the run
// route, so seconds. Time conditions marked dpid 2 are windows of the day and are handled in
// act_on.
const runCondition_t* hold_condition(const sensorDpid_t* d) {
    for (const runCondition_t* c = d->runCondition; c; c = c->next)
        if (c->devType == SENSOR_COND_TIME && c->dpid == 1) return c;
    return nullptr;
}

// Level of a light sensor: this gateway's from the registry, another's asked by UDP.
int light_reading(const uint8_t* gwSn, uint16_t channel, uint16_t address) {
    const sensor_engine_ops_t* o = g_ops.load();
    if (o && o->light_level) return o->light_level(reinterpret_cast<const char*>(gwSn), channel, address);
    device_infor_class d{};
    d.mDevType = SENSOR_TYPE_LIGHT;
    d.channel = channel;
    d.mDevAddr = address;
    if (is_own(gwSn)) return get_device_data_status(d).bright_value;
    copy_sn(d.devSn, gwSn);
    const device_iot_data_class r = get_device_status_byUdp(d);
    return r.bright_value;
}

// Current level of an output in per mille.
int output_level(const outObj_t* o) {
    if (o->devType == SENSOR_OUT_GROUP) {
        const group_t g = getGroupInfor(o->channel, o->address, 0);
        FLOG(HISTORY_TYPE_SENSOR_ROUTE, "[%s] group.brightness:%d", "output_level", g.brightness);
        // Groups keep their brightness in percent, devices in per mille, so a group at 75 is
        // returned as 750.
        return g.brightness * 10;
    }
    device_infor_class d{};
    d.mDevType = o->devType;
    d.channel = o->channel;
    d.mDevAddr = o->address;
    return get_device_data_status(d).bright_value;
}

uint16_t regulate(outObj_t* o, int lo, int hi, int lux, int level) {
    // The two flags live in the output object and carry over from one step to the next. The clamp
    // is needed because a step can overshoot: level 950 with a step of 200 gives 1150, which
    // becomes 1000.
    int v = sensor_pid_handle(lo, hi, lux, level, &o->DimmerCtrlflag, &o->luxFlag);
    if (v > 1000) v = 1000;
    if (v < 0) v = 0;
    return static_cast<uint16_t>(v);
}

// ---- blink list ----

// What a blink entry flashes. A group is kept apart from a device, and a group without DALI
// group (flashed member by member) from a DALI group of the same number.
enum clc_kind_e : uint8_t { CLC_DEVICE = 0, CLC_BROADCAST = 1, CLC_DALI_GROUP = 2, CLC_MEMBERS = 3 };

struct clc_object_t {
    uint8_t cycle_status, dimmer, dimmerOld;
    uint8_t kind;
    uint16_t address, devType, channel;
};

// add_blink_entries takes this mutex while the sensor lock is held. Code that holds this one must
// therefore not ask for the sensor lock, or the two threads can block each other.
struct public_clic_object_t {
    std::mutex mutex;
    std::vector<clc_object_t> clc_object;
} public_clic_object;

// The caller holds the blink mutex. An entry already present is dropped, so an output shared by
// two sensors flashes once per pass.
void add_clc_objct(const clc_object_t& e) {
    for (const clc_object_t& x : public_clic_object.clc_object)
        if (x.kind == e.kind && x.address == e.address && x.channel == e.channel && x.devType == e.devType) return;
    public_clic_object.clc_object.push_back(e);
}

// Sensor lock held: the blink entries of the node's outputs on this gateway.
void add_blink_entries(sensorDpid_t* d) {
    for (sensorGwobj_t* g = d ? d->sensorGwobj : nullptr; g; g = g->next) {
        LOG_DEBUG("obj gwsn:%s", reinterpret_cast<char*>(g->gwSn));
        if (!is_own(g->gwSn)) continue;
        for (const outObj_t* o = g->outObj; o; o = o->next) {
            clc_object_t e{};
            e.channel = o->channel;
            e.address = o->address;
            e.devType = o->devType;
            e.kind = CLC_DEVICE;
            if (o->devType == SENSOR_OUT_GROUP) {
                // The group lookups are done before the blink mutex is taken, which keeps that
                // lock short.
                const int dali = get_dali_group_db(o->channel, o->address);
                const group_t grp = getGroupInfor(o->channel, o->address, 0);
                if (grp.groupType == 1) {
                    e.kind = CLC_BROADCAST;
                    // All broadcast groups of a channel get the same address here, so
                    // add_clc_objct folds them into one entry.
                    e.address = 0xFFFF;
                } else if (dali >= 0 && dali < 16) {
                    e.kind = CLC_DALI_GROUP;
                    // The address changes meaning: from here on it is the DALI group number, 0 to
                    // 15, and no longer the group's own number.
                    e.address = static_cast<uint16_t>(dali);
                } else {
                    // The group's own number stays in the address, because clc_objcet_route looks
                    // the members up with it at every pass.
                    e.kind = CLC_MEMBERS;
                }
                LOG_DEBUG("group type:%04X, addr:%d", e.devType, e.address);
            }
            std::lock_guard<std::mutex> lk(public_clic_object.mutex);
            add_clc_objct(e);
        }
    }
}

void blink_frame(uint16_t cmd, uint8_t addressByte, uint8_t daliCmd) {
    const uint8_t payload[4] = {0x00, 0x01, addressByte, daliCmd};
    uint8_t frame[16];
    const size_t n = mcu_frame_pack(0xA1, 0x1A, cmd, payload, sizeof payload, frame, sizeof frame);
    // A length of zero means no frame was packed, and nothing is sent.
    if (n) dali_send_direct(frame, static_cast<uint16_t>(n));
}

// ---- the event engine ----

// The reporting sensor (own identity or a link) accepted as the one the sensor follows: an
// occupancy takes its place, a vacancy counts only from the sensor that reported the last
// occupancy. False ends the handling of the event.
bool accept_reporter(sensor_t* r, uint16_t devType, uint16_t channel, uint16_t address, const uint8_t* gwSn,
                     uint8_t dpid) {
    // link_sensor_mem remembers who reported last and what. Its dpid is also read by suspension(),
    // where 2 means the area is still occupied.
    link_sensor_t& m = r->link_sensor_mem;
    if (dpid == 2) {
        m.devType = devType;
        m.channel = channel;
        m.address = address;
        copy_sn(m.gwSn, gwSn);
        m.dpid = 2;
        // A new occupancy restarts a running suspension at its full length: with timeValue 600 and
        // 240 left, the count goes back to 600. A count that has reached 0 stays there, so an
        // expired suspension is not revived.
        if (r->sensor_mode.timeValueOld > 0) r->sensor_mode.timeValueOld = r->sensor_mode.timeValue;
        return true;
    }
    if (dpid == 1 || dpid == 3) {
        // If sensor A and then sensor B report an occupancy, a vacancy from A is refused and one
        // from B counts. Otherwise the outputs would go down while B still sees someone.
        if (!(m.devType == devType && m.channel == channel && m.address == address && sn_eq(m.gwSn, gwSn)))
            return false;
        m.dpid = dpid;
    }
    return true;
}

void light_condition(sensor_t* r, const runCondition_t* c) {
    // The range and the identity of the light sensor are copied into the record, so the run route
    // can take a new reading every second without searching the conditions again.
    r->luxRange[0] = static_cast<uint16_t>(c->value[0]);
    r->luxRange[1] = static_cast<uint16_t>(c->value[1]);
    r->luxRunFlag = 1;
    r->luxChannel = c->channel;
    r->luxAddress = c->address;
    copy_sn(r->luxgwSn, c->gwSn);
    r->curLuxValue = 0;
    const int lux = light_reading(c->gwSn, c->channel, c->address);
    // A negative reading is stored as 0, since the field is unsigned.
    r->curLuxValue = static_cast<uint16_t>(lux < 0 ? 0 : lux);
    // Both ends belong to the range. With 300 to 500, a reading of 500 leaves regulation off and
    // 501 turns it on.
    const bool inside = r->luxRange[0] <= r->curLuxValue && r->curLuxValue <= r->luxRange[1];
    r->luxRunStatus = inside ? 0 : 1;
}

// Plain control of the output group, or light-level control when it runs.
void control(sensor_t* r, uint8_t dpid, sensorGwobj_t* g, Work& w) {
    // The request to clear the FIFO is only noted here and carried out in Work::run(). The flag is
    // lowered at once, so one request clears once.
    if (gDaliCmdFlagObj.routeStatusFlag.load()) {
        w.clearFifo = true;
        gDaliCmdFlagObj.routeStatusFlag.store(0);
    }
    uint8_t buf[32];
    // Without regulation each output gets its stored level and all its properties in one control.
    // Scenes carry their own settings and need no buffer.
    if (r->luxRunStatus != 1) {
        for (const outObj_t* o = g->outObj; o; o = o->next) {
            FLOG(HISTORY_TYPE_SENSOR_CONTRL, "[%s]--sensor addr:%d,outObjCur devType:%04X,address:%d,brightness:%d,",
                 "sensor_handle", r->address, o->devType, o->address, o->brightness);
            if (o->devType == SENSOR_OUT_SCENE) {
                w.add(action_t::SCENE, o, 0, nullptr);
                continue;
            }
            fill_buf(buf, o, o->brightness, o->status);
            w.add(o->devType == SENSOR_OUT_GROUP ? action_t::GROUP : action_t::DEVICE, o, o->proDpid, buf);
        }
        w.end();
        return;
    }
    // In the vacant stage this is the last regulated step: the flag is cleared for the run route,
    // while the rest of this call still regulates.
    if (g->outObj && r->threeStepStatus == SENSOR_INVALID) r->luxRunStatus = 0;
    FLOG(HISTORY_TYPE_SENSORHANDLE, "cur sensor:%04X,addr:%d,dpid:%d,threeStepStatus:%d,luxRunStatus:%d", r->devType,
         r->address, dpid, r->threeStepStatus, r->luxRunStatus);
    for (outObj_t* o = g->outObj; o; o = o->next) {
        const int level = output_level(o);
        const uint16_t v = regulate(o, r->luxRange[0], r->luxRange[1], r->curLuxValue, level);
        LOG_DEBUG("mov sensor addr:%d,cur iLLum:%d,DimmerCtrlflag:%d,luxFlag:%d", r->address, r->curLuxValue,
                  o->DimmerCtrlflag, o->luxFlag);
        FLOG(HISTORY_TYPE_SENSORHANDLE, "[%s] sensor addr:%d,out obj addr:%d brightness:%d", "sensor_handle",
             r->address, o->address, v);
        fill_regulated(buf, o, v);
        SENSOR_DEBUG("devType:%04X,address:%d,proDpid:%d", o->devType, o->address, o->proDpid);
        // The level goes out on each step until the output has settled at a limit. The other
        // properties go out once, until contrlOtherPro is cleared again. A group with no property
        // set still gets its level.
        const uint32_t rest = o->proDpid & ~kDimmer;
        const bool settled = o->luxFlag == 1 && o->DimmerCtrlflag == 1;
        const action_t::kind_e k = o->devType == SENSOR_OUT_GROUP ? action_t::GROUP : action_t::DEVICE;
        if (k == action_t::GROUP && o->proDpid == 0) {
            w.add(k, o, kDimmer, buf);
        } else {
            if (!settled) w.add(k, o, kDimmer, buf);
            if (r->contrlOtherPro == 0 && rest != 0) w.add(k, o, rest, buf);
        }
        // Both flags at 1 mean the output sits at 0 or 1000 and that limit has been sent. At 1000
        // with too little light, sensor_pid_handle returns early without clearing them, so the
        // same level is not sent again. Any value in between clears both.
        o->DimmerCtrlflag = o->luxFlag = (v == 0 || v == 1000) ? 1 : 0;
    }
    w.end();
    r->contrlOtherPro = 1;
}

enum step_e { STEP_END, STEP_NEXT_RECORD, STEP_ACT };

// The occupancy state table: true when the event node's outputs are to be driven.
bool three_step(sensor_t* r, sensorDpid_t* node, uint8_t dpid, int runFlag) {
    // The stage is named after what the table waits for, not after the state of the area: an
    // accepted occupancy normally leads to SENSOR_UNOCCUPY. runFlag is 3 for an occupancy that
    // passed its conditions in act_on. st keeps the stage from before the event, while the record
    // is changed below.
    const uint8_t st = r->threeStepStatus;
    if (dpid == 2) {
        switch (st) {
            case SENSOR_OCCUPY:
                r->threeStepStatus = SENSOR_UNOCCUPY;
                r->occpySendFlag = 0;
                for (const runCondition_t* c = node->runCondition; c; c = c->next) {
                    if (c->devType != SENSOR_TYPE_LIGHT) continue;
                    const bool inside = r->luxRange[0] <= r->curLuxValue && r->curLuxValue <= r->luxRange[1];
                    // The light is already within its range, so runFlag drops from 3 to 1 and the
                    // return below leaves the outputs as they are.
                    if (inside) runFlag = 1;
                    FLOG(HISTORY_TYPE_SENSORHANDLE,
                         "get sensor addr:%d, status:%d,sensor illum:%d,Range[0]:%d,Range[1]:%d,luxRunStatus:%d,"
                         "runFlag:%d",
                         r->address, r->status, r->curLuxValue, r->luxRange[0], r->luxRange[1], r->luxRunStatus,
                         runFlag);
                }
                // Somebody is back: the hold is stopped and its counters are reloaded from their
                // start values, so hold_timers does not act on a half-finished count.
                if (r->runTimeFirst != 0 || r->runTimeEnd != 0) {
                    r->runStatus = SENSOR_RUN_STATUS_IDLE;
                    r->runTimeFirst = r->runTimeFirstOld;
                    r->runTimeEnd = r->runTimeEndOld;
                }
                return runFlag == 3;
            case SENSOR_UNOCCUPY:
                if (r->runTimeFirst != 0) {
                    r->runStatus = SENSOR_RUN_STATUS_IDLE;
                    r->runTimeFirst = r->runTimeFirstOld;
                    r->runTimeEnd = r->runTimeEndOld;
                }
                // With a light condition a repeated occupancy sends no stored level; it only
                // switches regulation on, and the run route does the stepping.
                if (r->luxRunFlag == 1) {
                    r->luxRunStatus = 1;
                    return false;
                }
                // Repeats of an occupancy drive the outputs again twice, at counts 1 and 2, which
                // covers a lost frame. From the third on nothing is sent, and the counter is held
                // at 3 so that it cannot wrap round and start sending again.
                if (++r->occpySendFlag < 3) return true;
                r->occpySendFlag = 3;
                return false;
            case SENSOR_UNOCCUPY_WAIT:
            case SENSOR_INVALID:
                // An occupancy during the first hold, or after the vacant stage, returns to the
                // occupied stage. Clearing occpySendFlag allows the repeats again.
                r->threeStepStatus = SENSOR_UNOCCUPY;
                if (r->runTimeFirst != 0) {
                    r->runStatus = SENSOR_RUN_STATUS_IDLE;
                    r->runTimeFirst = r->runTimeFirstOld;
                }
                r->occpySendFlag = 0;
                if (r->luxRunFlag == 1) {
                    r->luxRunStatus = 1;
                    return false;
                }
                return true;
            case SENSOR_INVALID_WAIT:
                r->threeStepStatus = SENSOR_UNOCCUPY;
                if (r->runTimeEnd != 0) {
                    r->runStatus = SENSOR_RUN_STATUS_IDLE;
                    r->runTimeFirst = r->runTimeFirstOld;
                    r->runTimeEnd = r->runTimeEndOld;
                }
                // Here regulation is switched on and true is returned as well, so control() takes
                // its first regulated step at once instead of waiting for the run route.
                if (r->luxRunFlag == 1) r->luxRunStatus = 1;
                r->occpySendFlag = 0;
                return true;
            case SENSOR_MODE_WAIT_END:
                r->runTimeFirst = r->runTimeFirstOld;
                // The first occupancy after a suspension drives nothing. Without a first hold the
                // stage goes to SENSOR_OCCUPY, so the next occupancy is handled in full.
                if (r->runTimeFirstOld == 0 || r->runTimeFirst == 0)
                    r->threeStepStatus = SENSOR_OCCUPY;
                else
                    r->luxRunStatus = 0;
                return false;
            default:
                return runFlag == 3;
        }
    }
    if (dpid != 1 && dpid != 3) return false;
    // A still-vacant event is a vacant one outside the first stage.
    if (dpid == 3 && st != SENSOR_INVALID) dpid = 1;
    if (dpid == 3) {
        r->threeStepStatus = SENSOR_INVALID_WAIT;
        // Without conditions there is nothing to wait for: regulation stops and the outputs of
        // this stage are driven immediately.
        if (!node->runCondition) {
            r->luxRunStatus = 0;
            return true;
        }
        const runCondition_t* c = hold_condition(node);
        if (!c) return true;
        // The counters are cleared before the new hold is read, so a hold of 0 leaves no old count
        // running.
        r->runTimeEnd = r->runTimeEndOld = 0;
        r->runStatus = SENSOR_RUN_STATUS_IDLE;
        if (function_infor.sensor_debug_flag.load())
            FLOG(HISTORY_TYPE_SENSOR, "cur sensor threeStepStatus:%d,runCondition timeValue:%d", r->threeStepStatus,
                 c->value[0]);
        if (c->value[0] == 0) return true;
        // The outputs are not driven now. With a value of 30, hold_timers counts this down and
        // drives the dpid 3 outputs when it reaches 0.
        r->runTimeEnd = r->runTimeEndOld = c->value[0];
        r->runStatus = SENSOR_RUN_STATUS_ENABLE;
        return false;
    }
    switch (st) {
        case SENSOR_UNOCCUPY: {
            // This is the stage when no hold is configured or the hold is 0; the outputs are then
            // driven at once. A hold above 0 replaces it with SENSOR_UNOCCUPY_WAIT below.
            r->threeStepStatus = SENSOR_INVALID;
            const runCondition_t* c = hold_condition(node);
            if (!c) return true;
            r->runStatus = SENSOR_RUN_STATUS_IDLE;
            r->runTimeFirst = r->runTimeFirstOld = 0;
            if (function_infor.sensor_debug_flag.load())
                FLOG(HISTORY_TYPE_SENSORHANDLE, "cur sensor threeStepStatus:%d,runCondition timeValue:%d",
                     r->threeStepStatus, c->value[0]);
            if (c->value[0] == 0) return true;
            r->runTimeFirst = r->runTimeFirstOld = c->value[0];
            r->runStatus = SENSOR_RUN_STATUS_ENABLE;
            r->threeStepStatus = SENSOR_UNOCCUPY_WAIT;
            // Regulation goes on during the hold, because the outputs still show the occupied
            // state until it ends.
            if (r->luxRunFlag == 1) r->luxRunStatus = 1;
            return false;
        }
        case SENSOR_UNOCCUPY_WAIT:
            // No first hold is set, so no timer will drive the outputs and this event has to.
            if (r->runTimeFirstOld == 0) {
                r->luxRunStatus = 0;
                r->threeStepStatus = SENSOR_INVALID;
                return true;
            }
            // The count has run out and hold_timers has already driven the vacant outputs. Only
            // the stage moves on here, hence false.
            if (r->runTimeFirst == 0) {
                r->luxRunStatus = 0;
                r->threeStepStatus = SENSOR_INVALID;
            }
            return false;
        case SENSOR_INVALID_WAIT:
            // A vacancy during the second hold changes nothing. Once that hold is over, the
            // outputs are driven and the cycle is back at SENSOR_OCCUPY.
            if (r->runTimeEnd != 0) return false;
            r->luxRunStatus = 0;
            r->threeStepStatus = SENSOR_OCCUPY;
            return true;
        case SENSOR_MODE_WAIT_END:
            if (r->runTimeFirstOld == 0 || r->runTimeFirst == 0)
                r->threeStepStatus = SENSOR_OCCUPY;
            else
                r->luxRunStatus = 0;
            return false;
        default:
            return false;
    }
}

// Acts on the sensor record the event reached: relay, mode and time conditions, then the three-step control.
step_e act_on(sensor_t* r, const sensor_t& ev, uint8_t dpid, uint16_t value, uint8_t inFlag, Work& w) {
    if (ev.devType == SENSOR_TYPE_OCCUPY)
        FLOG(HISTORY_TYPE_SENSOR_OTHER,
             "[%s]msensor address:%d,sendMulicastFlag:%d,inFlag:%d,threeStepStatus:%d,runStatus:%d,mode:%d,"
             "runTimeFirst:%d,luxRunStatus:%d",
             "sensor_handle", r->address, r->sendMulicastFlag, inFlag, r->threeStepStatus, r->runStatus,
             r->sensor_mode.type, r->runTimeFirst, r->luxRunStatus);
    // An event that arrives with inFlag set is not passed on again, which keeps it from circling
    // between gateways. This stands before the mode check, so other gateways hear of events that
    // this one ignores during a suspension.
    if (r->sendMulicastFlag == 1 && inFlag == 0) w.forwards.push_back(forward_t{ev, dpid, value});
    const char mode = r->sensor_mode.type;
    // During a manual override the event drives nothing here. accept_reporter has already noted
    // it, though, so the suspension count still knows whether the area is occupied.
    if (((mode == SENSOR_MODE_AUTO || mode == SENSOR_MODE_MANUAL) && r->runStatus == SENSOR_RUN_STATUS_SUSPEND) ||
        mode == SENOSR_MODE_MANUAL_DELAY)
        return STEP_END;
    gDaliCmdFlagObj.deviceContrlFlag.store(1);
    gDaliCmdFlagObj.sensorContrlFlag.store(1);
    // From here on each way out leaves the flags raised; Work::run() lowers them, even when no
    // control was added.
    w.cmdFlags = true;
    if (!r->sensorDpid) return STEP_END;
    uint8_t want = dpid;
    // A still-vacant report while the stage is occupied is treated as a vacancy and uses the
    // outputs of dpid 1.
    if (r->devType == SENSOR_TYPE_OCCUPY && r->threeStepStatus == SENSOR_UNOCCUPY && dpid == 3) want = 1;
    sensorDpid_t* node = first_node(r, want);
    if (!node) return STEP_END;
    if (!node->sensorGwobj) {
        SENSOR_DEBUG("no obj contrl");
        // A node without any output group is the one case in which the walk goes on to later
        // records for the same event. All other outcomes end it.
        return STEP_NEXT_RECORD;
    }
    sensorGwobj_t* g = own_group(node);
    // Outputs that exist only on other gateways are not driven here, and a reporting sensor of
    // another type stops at this point.
    if (!g || ev.devType != SENSOR_TYPE_OCCUPY) return STEP_END;
    int runFlag = 0;
    if (want == 2) {
        // Starting value for an occupancy; three_step compares against it when deciding whether to
        // drive the outputs.
        runFlag = 3;
        for (const runCondition_t* c = node->runCondition; c; c = c->next) {
            if (c->devType == SENSOR_COND_TIME && c->dpid == 2) {
                const int now = local_hhmm();
                const bool in = sensor_windows_contain(c->value, c->valueNum, SENSOR_COND_VALUES, now);
                FLOG(HISTORY_TYPE_SENSOR, "timecur:%d,condition num:%d,temPFlag:%d", now, c->valueNum, in ? 1 : 0);
                if (!in) {
                    // Outside its time windows the sensor goes back to its first stage, so the
                    // next occupancy inside a window is handled as a new one. Further conditions
                    // are not looked at.
                    r->luxRunStatus = r->threeStepStatus = r->occpySendFlag = 0;
                    r->runStatus = SENSOR_RUN_STATUS_IDLE;
                    return STEP_END;
                }
            } else if (c->devType == SENSOR_TYPE_LIGHT) {
                light_condition(r, c);
            }
        }
    }
    if (three_step(r, node, want, runFlag)) control(r, want, g, w);
    return STEP_END;
}

// The caller holds the sensor lock. For each record the links are tried before the record's own
// identity, and the first record that handles the event ends the walk unless act_on asks for the
// next one.
void handle_locked(const sensor_t& ev, uint8_t dpid, uint16_t value, uint8_t inFlag, Work& w) {
    if (!pulbicSenor.sensor) return;
    if (ev.devType == SENSOR_TYPE_OCCUPY)
        LOG_DEBUG("input sensor gwSn:%s,devType:%04X,channel:%d,addr:%d,Vaddr:%d,instanceValue:%d,dpid:%d,"
                  "inputValue:%d,inFlag:%d",
                  reinterpret_cast<const char*>(ev.gwSn), ev.devType, ev.channel, ev.address & 0xFF, ev.address,
                  ev.address >> 8, dpid, value, inFlag);
    for (sensor_t* r = pulbicSenor.sensor; r; r = r->next) {
        if (value == kBlinkRequest && inFlag != 0) {
            if (!sensor_same(*r, ev)) continue;
            r->rebackClcFlag = 1;
            // Starting at 0 gives the blink its full time, even when a request arrives while an
            // earlier one is still running.
            r->rebackClcCount = 0;
            add_blink_entries(first_node(r, 2));
            return;
        }
        bool viaLink = false;
        for (link_sensor_t* l = r->link_sensor; l; l = l->next) {
            LOG_DEBUG("++++++++++link_sensor addr:%d,sn:%s", l->address, reinterpret_cast<char*>(l->gwSn));
            if (!(l->devType == ev.devType && l->channel == ev.channel && l->address == ev.address &&
                  sn_eq(l->gwSn, ev.gwSn)))
                continue;
            // A link that is switched off does not count, but the record's own identity is still
            // compared below.
            if (l->status != 1) break;
            // A refused vacancy ends the event for all records, not just for this one.
            if (!accept_reporter(r, l->devType, l->channel, l->address, ev.gwSn, dpid)) return;
            viaLink = true;
            break;
        }
        if (!viaLink) {
            if (!sensor_same(*r, ev) || r->status != 1) continue;
            if (r->devType == SENSOR_TYPE_OCCUPY) {
                if (!accept_reporter(r, r->devType, r->channel, r->address, r->gwSn, dpid)) return;
            } else if (r->devType == SENSOR_TYPE_LIGHT) {
                if (sensorDpid_t* d = first_node(r, dpid))
                    for (const runCondition_t* c = d->runCondition; c; c = c->next)
                        if (c->devType == SENSOR_COND_TIME && c->dpid == 2)
                            FLOG(HISTORY_TYPE_SENSOR, "devType:%04X, timecur:%d,condition num:%d", SENSOR_TYPE_LIGHT,
                                 local_hhmm(), c->valueNum);
                // An event of a light sensor drives nothing directly. Its outputs are regulated
                // once a second by light_sensor_loop.
                return;
            }
        }
        if (act_on(r, ev, dpid, value, inFlag, w) != STEP_NEXT_RECORD) return;
    }
}

// ---- the cache route's retry slot (timer thread only) ----

struct held_t {
    uint8_t state = 0;  // 0 take a new frame, 1 a frame waits for a retry
    sensor_t id{};
    uint8_t dpid = 0;
    uint16_t value = 0;
    uint8_t inFlag = 0;
} g_held;

bool engine_blocked() {
    return mqttSearchBusFlag.load() != 0 || entry_system_flag.load() != 1 || gDaliCmdFlagObj.upgradeMcuFlag.load() != 0;
}

// ---- the run route ----

void report(const sensor_t* r, uint8_t dpid, uint8_t first) {
    device_infor_class d{};
    d.mDevType = r->devType;
    d.channel = r->channel;
    d.mDevAddr = r->address;
    const uint8_t v[2] = {first, 0};
    mqttReportData(d, dpid, v, 2);
}

void blink_follow_up(sensor_t* r, Work& w) {
    LOG_DEBUG("type:%04X,address:%d,rebackClcFlag:%d,rebackClcCount:%d", r->devType, r->address, r->rebackClcFlag,
              r->rebackClcCount);
    // Called once a second, so the acknowledgement ends on the third pass. Until then
    // SensorRunRoute skips the record's timers and regulation.
    if (++r->rebackClcCount < 3) return;
    // Stage, hold timers and regulation start from zero, so the replayed events below meet a fresh
    // record and set the outputs anew after the flashing.
    r->rebackClcCount = r->runStatus = r->threeStepStatus = r->luxRunStatus = 0;
    r->runTimeFirst = r->runTimeEnd = 0;
    r->rebackClcFlag = r->contrlOtherPro = 0;
    sensor_t id{};
    id.devType = r->devType;
    id.channel = r->channel;
    id.address = r->address;
    copy_sn(id.gwSn, reinterpret_cast<const uint8_t*>(board_common_infor.boardSn));
    w.replays.push_back(id);
}

// Suspensions of manual overrides; true when the record is done for this second.
bool suspension(sensor_t* r) {
    sensor_mode_t& m = r->sensor_mode;
    // Both suspension counts stand still while the last accepted report is an occupancy, so the
    // override does not run out while someone is present.
    const bool occupied = r->link_sensor_mem.dpid == 2;
    if (r->runStatus == SENSOR_RUN_STATUS_SUSPEND && m.type == SENSOR_MODE_AUTO) {
        if (m.timeValueOld < 1) return false;
        // The database is written at the start and at the end of a suspension, not every second,
        // which spares the storage. updateRemiantimeFlag marks that the start has been stored.
        if (r->updateRemiantimeFlag == 0) {
            insert_sensor_mode_remaintime(*r, m.timeValueOld);
            r->updateRemiantimeFlag = 1;
        }
        if (!occupied) --m.timeValueOld;
        if (m.timeValueOld == 0) {
            insert_sensor_mode_remaintime(*r, 0);
            r->threeStepStatus = SENSOR_MODE_WAIT_END;
            r->runStatus = SENSOR_RUN_STATUS_ENABLE;
            r->luxRunStatus = 0;
            // The next suspension stores its own start again, so a restart during it resumes it.
            r->updateRemiantimeFlag = 0;
        }
        FLOG(HISTORY_TYPE_SENSOR_ROUTE, "[%s]-----sensor:%d,automode time old:%d,runStatus:%d,luxRunStatus:%d",
             "SensorRunRoute", r->address, m.timeValueOld, r->runStatus, r->luxRunStatus);
        SENSOR_DEBUG("#######sensor:%d,automode time old:%d,runStatus:%d,luxRunStatus:%d", r->address, m.timeValueOld,
                     r->runStatus, r->luxRunStatus);
        return true;
    }
    // A manual suspension has no count of its own, so the record is passed over for as long as it
    // lasts.
    if (r->runStatus == SENSOR_RUN_STATUS_SUSPEND && m.type == SENSOR_MODE_MANUAL) return true;
    if (m.type == SENOSR_MODE_MANUAL_DELAY) {
        if (m.timeValueOld > 0) {
            if (!occupied) --m.timeValueOld;
            if (m.timeValueOld == 0) {
                // The delay has run out: the next occupancy is handled as a new one.
                r->threeStepStatus = SENSOR_OCCUPY;
                r->runStatus = SENSOR_RUN_STATUS_ENABLE;
            }
            FLOG(HISTORY_TYPE_SENSOR_ROUTE, "[%s]-----sensor:%d,manual mode time old:%d,runStatus:%d",
                 "SensorRunRoute", r->address, m.timeValueOld, r->runStatus);
            return true;
        }
        // Reached one pass after the count came to 0. As runStatus is then
        // SENSOR_RUN_STATUS_ENABLE and not suspended, act_on accepts events again even though the
        // mode reads manual.
        m.type = SENSOR_MODE_MANUAL;
    }
    return false;
}

// Light-level loop of an occupancy sensor on its occupied outputs.
void occupancy_light_loop(sensor_t* r, Work& w) {
    const int lux = light_reading(r->luxgwSn, r->luxChannel, r->luxAddress);
    FLOG(HISTORY_TYPE_SENSOR_ROUTE, "[%s]move sensor addr:%d,brightness:%d,status:%d,flag:%d", "SensorRunRoute",
         r->luxAddress, lux, r->status, 0);
    // Both ends of the range count as reached, as in light_condition. Regulation then stays off
    // until an event switches it on again.
    if (r->luxRange[0] <= lux && lux <= r->luxRange[1]) {
        r->luxRunStatus = 0;
        return;
    }
    sensorDpid_t* node = first_node(r, 2);
    if (!node) return;
    uint8_t buf[32];
    for (sensorGwobj_t* g = node->sensorGwobj; g; g = g->next) {
        if (!is_own(g->gwSn)) continue;
        for (outObj_t* o = g->outObj; o; o = o->next) {
            // One step per output and second. The fresh reading of the next pass shows the effect,
            // so the light approaches the range gradually.
            const uint16_t v = regulate(o, r->luxRange[0], r->luxRange[1], lux, output_level(o));
            FLOG(HISTORY_TYPE_SENSOR_ROUTE,
                 "[%s]sensor addr:%d, out obj addr:%d,brightness:%d,cur illum:%d,DimmerCtrlflag:%d,luxFlag:%d,"
                 "luxRange[0]:%d,luxRange[1]:%d\n",
                 "SensorRunRoute", r->address, o->address, v, lux, o->DimmerCtrlflag, o->luxFlag, r->luxRange[0],
                 r->luxRange[1]);
            fill_regulated(buf, o, v);
            FLOG(HISTORY_TYPE_SENSOR_CONTRL, "devType:%04X,address:%d,brightness:%d,DimmerCtrlflag:%d,luxFlag:%d",
                 o->devType, o->address, v, o->DimmerCtrlflag, o->luxFlag);
            // An output that has settled at 0 or 1000 is not sent again. Otherwise a group gets
            // its other properties once, remembered in luxOtherFlag, while a device gets them with
            // each step.
            if (!(o->luxFlag == 1 && o->DimmerCtrlflag == 1)) {
                const uint32_t rest = o->proDpid & ~kDimmer;
                if (o->devType == SENSOR_OUT_GROUP) {
                    w.add(action_t::GROUP, o, kDimmer, buf);
                    if (o->proDpid != 0 && o->luxOtherFlag == 0) {
                        if (rest) w.add(action_t::GROUP, o, rest, buf);
                        o->luxOtherFlag = 1;
                    }
                } else {
                    w.add(action_t::DEVICE, o, kDimmer, buf);
                    if (rest) w.add(action_t::DEVICE, o, rest, buf);
                }
            }
            o->DimmerCtrlflag = o->luxFlag = (v == 0 || v == 1000) ? 1 : 0;
        }
        w.end();
    }
}

// The stage outputs of the node of runDpid when a hold has run out.
void stage_outputs(sensor_t* r, Work& w) {
    sensorDpid_t* node = first_node(r, r->runDpid);
    if (!node) return;
    // Cleared once the node is found, so that the same stage is not driven a second time.
    r->runDpid = 0;
    uint8_t buf[32];
    for (sensorGwobj_t* g = node->sensorGwobj; g; g = g->next) {
        if (!is_own(g->gwSn)) continue;
        for (const outObj_t* o = g->outObj; o; o = o->next) {
            FLOG(HISTORY_TYPE_SENSOR_CONTRL, "[%s]--sensor addr:%d,outObjCur devType:%04X,addr:%d,brightness:%d,",
                 "SensorRunRoute", r->address, o->devType, o->address, o->brightness);
            if (o->devType == SENSOR_OUT_SCENE) {
                w.add(action_t::SCENE, o, 0, nullptr);
                continue;
            }
            // At the end of a hold the stored level is sent; the light range plays no part here.
            fill_buf(buf, o, o->brightness, o->status);
            w.add(o->devType == SENSOR_OUT_GROUP ? action_t::GROUP : action_t::DEVICE, o, o->proDpid, buf);
        }
        w.end();
    }
}

// Runs once a second while runStatus is SENSOR_RUN_STATUS_ENABLE. The first hold is counted down
// before the second, and a pass counts only one of them.
void hold_timers(sensor_t* r, Work& w) {
    r->runDpid = 0;
    SENSOR_DEBUG("sensor move addr :%d ,runTimeFirst value:%d,runTimeEnd:%d", r->address, r->runTimeFirst,
                 r->runTimeEnd);
    if (r->runTimeFirst == 0 && r->runTimeEnd == 0) {
        // No hold is left, so regulation ends as well.
        r->luxRunStatus = 0;
        return;
    }
    FLOG(HISTORY_TYPE_SENSOR_ROUTE, "sensor move addr :%d ,runTimeFirst value:%d,runTimeEnd:%d", r->address,
         r->runTimeFirst, r->runTimeEnd);
    if (r->runTimeFirst != 0) {
        // With runTimeFirst at 2, the first pass leaves 1 and reports dpid 2. The second pass
        // reaches 0, reports dpid 2 and then dpid 1, and drives the dpid 1 outputs. The stage
        // itself is moved on by the next vacancy in three_step.
        --r->runTimeFirst;
        r->runDpid = 1;
        // The next regulated control has to send the other properties again, since the stage
        // outputs may have changed them.
        r->contrlOtherPro = 0;
        report(r, 2, 1);
        if (r->runTimeFirst == 0) {
            r->luxRunStatus = 0;
            report(r, 1, 1);
            stage_outputs(r, w);
        }
        return;
    }
    // While the second hold runs, dpid 1 is reported with 0. At its end dpid 3 is reported with 1
    // and the dpid 3 outputs are driven.
    --r->runTimeEnd;
    report(r, 1, 0);
    if (r->runTimeEnd == 0) {
        report(r, 3, 1);
        r->runDpid = 3;
        r->luxRunStatus = 0;
        r->contrlOtherPro = 0;
        stage_outputs(r, w);
    }
}

// A light sensor regulating the outputs of its light-range node.
void light_sensor_loop(sensor_t* r, Work& w) {
    device_infor_class d{};
    d.mDevType = SENSOR_TYPE_LIGHT;
    d.channel = r->channel;
    d.mDevAddr = r->address;
    const sensor_engine_ops_t* ops = g_ops.load();
    const int lux = ops && ops->light_level ? ops->light_level(reinterpret_cast<const char*>(r->gwSn), r->channel,
                                                                r->address)
                                            : get_device_data_status(d).bright_value;
    if (function_infor.sensor_debug_flag.load())
        FLOG(HISTORY_TYPE_SENSOR_ROUTE, "iulum sensor brightness:%d,status:%d", lux, r->status);
    // For a light sensor the node of dpid 3 carries both the range, in luxValue, and the outputs
    // to regulate.
    sensorDpid_t* node = first_node(r, 3);
    if (!node) return;
    uint8_t buf[32];
    for (sensorGwobj_t* g = node->sensorGwobj; g; g = g->next) {
        if (!is_own(g->gwSn)) continue;
        for (outObj_t* o = g->outObj; o; o = o->next) {
            const int level = output_level(o);
            SENSOR_DEBUG("[%s] obj brightness:%d,Range[0]:%d,Range[1]:%d", "SensorRunRoute", level, node->luxValue[0],
                         node->luxValue[1]);
            const uint16_t v = regulate(o, node->luxValue[0], node->luxValue[1], lux, level);
            FLOG(HISTORY_TYPE_SENSOR_ROUTE, "[%s]sensor addr:%d, out obj addr:%d, brightness:%d,cur illum:%d\n",
                 "SensorRunRoute", r->address, o->address, v, lux);
            fill_regulated(buf, o, v);
            FLOG(HISTORY_TYPE_SENSOR_CONTRL, "devType:%04X,address:%d,brightness:%d,DimmerCtrlflag:%d,luxFlag:%d",
                 o->devType, o->address, v, o->DimmerCtrlflag, o->luxFlag);
            // The flag is 1 when the output stands at a limit that was already sent.
            // sensor_pid_handle clears it as soon as the level has to move, and sending resumes.
            if (o->DimmerCtrlflag != 1) {
                const action_t::kind_e k = o->devType == SENSOR_OUT_GROUP ? action_t::GROUP : action_t::DEVICE;
                const uint32_t rest = o->proDpid & ~kDimmer;
                w.add(k, o, kDimmer, buf);
                if (!(k == action_t::GROUP && o->proDpid == 0) && rest) w.add(k, o, rest, buf);
            }
            // The flag is only set here, unlike in the occupancy loops; clearing it is left to
            // sensor_pid_handle.
            if (v == 0 || v == 1000) o->DimmerCtrlflag = 1;
        }
        w.end();
    }
}

sensor_blink_pass_t g_blink;  // main thread only

}  // namespace

// Passing null goes back to the real clock, light readings and multicast.
void sensor_engine_ops_set(const sensor_engine_ops_t* ops) { g_ops.store(ops); }

// Returns the next level in per mille, one step from the present one. The step grows with the
// distance from the range; no sum or slope of past errors is kept. The two flags tell the callers
// whether an output has come to rest at a limit.
uint16_t sensor_pid_handle(int LuxMin, int LuxMax, int curLux, int curObjValue, uint8_t* dimCtrlflag,
                           uint8_t* luxFlag) {
    const int v = curObjValue;
    if (curLux < LuxMin) {
        // Already at full level. The flags stay as they are, which lets the callers see that the
        // limit was sent.
        if (v >= 1000) return static_cast<uint16_t>(v);
        *dimCtrlflag = *luxFlag = 0;
        // With a lower limit of 300, a reading of 180 and a level of 400, the distance is 120, the
        // step 30 and the new level 430. The result may pass 1000 and is clamped in regulate().
        const int d = LuxMin - curLux;
        const int step = d >= 500 ? 200 : d >= 400 ? 150 : d >= 300 ? 100 : d >= 200 ? 50 : d >= 100 ? 30 : d >= 50 ? 20 : 10;
        return static_cast<uint16_t>(v + step);
    }
    // Inside the range the level is kept and neither flag is touched.
    if (curLux <= LuxMax) return static_cast<uint16_t>(v);
    LOG_DEBUG("[%s]---luxFlag:%d,curObjValue:%d", "sensor_pid_handle", *luxFlag, v);
    // luxFlag 1 means that regulation brought the output to 0 itself, so it stays dark. Otherwise
    // the step-down starts from 100.
    if (v <= 0) return *luxFlag == 1 ? 0 : 100;
    *dimCtrlflag = 0;
    const int e = curLux - LuxMax;
    auto off = [&]() -> int {
        *luxFlag = 1;
        return 0;
    };
    // The fine ladder of a level at or below its band's threshold.
    auto fine = [&]() -> int {
        // Near the bottom the steps shrink, so the light does not drop out suddenly: 120 goes to
        // 70, 70 to 50, 50 to 40, and a level below 30 goes to 0.
        if (v >= 101) return v - 50;
        if (v >= 51) return v - 20;
        if (v >= 30) return v - 10;
        return off();
    };
    struct band_t {
        int above, threshold, step;
    };
    // Ordered from the largest excess down, because the first match is used. No step exceeds its
    // threshold, so the subtraction stays above 0. An excess of 350 takes the row {300, 150, 150}:
    // level 180 becomes 30, while level 120 is handled by fine() and becomes 70.
    static const band_t bands[] = {{500, 300, 250}, {400, 200, 200}, {300, 150, 150},
                                   {200, 100, 100}, {100, 50, 50},   {50, 30, 30}};
    for (const band_t& b : bands)
        if (e > b.above) return static_cast<uint16_t>(v > b.threshold ? v - b.step : fine());
    // An excess of 50 or less lowers the level by 10 per step; 9 or below goes straight to 0.
    return static_cast<uint16_t>(v > 9 ? v - 10 : off());
}

void makeFrameSensorUdp(sensor_t Sensor, sensorDpid_t sensorDpid, uint16_t value) {
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return;
    char sn[17];
    copy_sn(sn, Sensor.gwSn);
    cJSON_AddStringToObject(root.get(), "gwSn", sn);
    cJSON_AddStringToObject(root.get(), "cmd", "devStatus");
    cJSON* data = cJSON_AddArrayToObject(root.get(), "data");
    cJSON* item = cJSON_CreateObject();
    if (!data || !item) {
        // The item is not yet part of the tree, so the owner of root would not free it.
        // cJSON_Delete accepts null.
        cJSON_Delete(item);
        return;
    }
    cJSON_AddItemToArray(data, item);
    char type[8];
    snprintf(type, sizeof type, "%04X", Sensor.devType);
    cJSON_AddStringToObject(item, "devType", type);
    cJSON_AddNumberToObject(item, "channel", Sensor.channel);
    // The full address is sent, with the instance in its high byte, so the receiver can match the
    // same record.
    cJSON_AddNumberToObject(item, "address", Sensor.address);
    cJSON* prop = cJSON_AddObjectToObject(item, "property");
    if (!prop) return;
    cJSON_AddNumberToObject(prop, "dpid", sensorDpid.dpid);
    cJSON_AddNumberToObject(prop, "value", value);
    char* text = cJSON_Print(root.get());
    if (!text) return;
    const sensor_engine_ops_t* o = g_ops.load();
    if (o && o->multicast)
        o->multicast(text);
    else
        send_frame_mulicast(reinterpret_cast<const uint8_t*>(text), static_cast<int>(strlen(text)), 1900, 1);
    cJSON_free(text);
}

int sensor_handle(sensor_t sensor, sensorDpid_t sensorDpid, uint16_t inputValue, uint8_t inFlag) {
    // A result of 0 means the event was not looked at and the caller must offer it again. 1 means
    // it was taken, even if no record matched.
    if (mqtt_cmd_status_pending() & mqttSensorHandle) return 0;
    // Only tried, not waited for, so a long model change elsewhere does not hold up the calling
    // thread.
    std::unique_lock<std::mutex> lk(pulbicSenor.mutex, std::try_to_lock);
    if (!lk.owns_lock()) {
        LOG_DEBUG("[%s]----wait for mutex lock", "sensor_handle");
        return 0;
    }
    // The serial is compared and printed as text below, so it must end within its array.
    sensor.gwSn[sizeof sensor.gwSn - 1] = 0;
    Work w;
    handle_locked(sensor, sensorDpid.dpid, inputValue, inFlag, w);
    // Released before the controls run; see the locking note at the top.
    lk.unlock();
    w.run();
    return 1;
}

void SensorCacheRouteHandl() {
    if (g_held.state == 0) {
        uint8_t f[64] = {};
        uint16_t n = 0;
        if (sensorFrameRead(f, &n) != FRAME_RING_OK) return;
        // A frame shorter than its 10-byte head is dropped, and so is a fresh event while the
        // engine is blocked. An event already in the retry slot is kept instead.
        if (n < 10 || engine_blocked()) return;
        held_t e;
        e.id.devType = static_cast<uint16_t>(f[0] << 8 | f[1]);
        e.id.channel = static_cast<uint16_t>(f[2] << 8 | f[3]);
        e.id.address = static_cast<uint16_t>(f[4] << 8 | f[5]);
        e.dpid = f[6];
        e.value = static_cast<uint16_t>(f[7] << 8 | f[8]);
        e.inFlag = f[9];
        // The serial ends the frame; at most 16 characters of it count.
        size_t sn = n > sizeof f ? sizeof f - 10 : n - 10u;
        // A frame of 26 bytes carries 16 serial characters; anything longer is cut there, leaving
        // room for the terminator.
        if (sn > 16) sn = 16;
        std::memcpy(e.id.gwSn, f + 10, sn);
        e.id.gwSn[sn] = 0;
        sensorDpid_t d{};
        d.dpid = e.dpid;
        if (sensor_handle(e.id, d, e.value, e.inFlag) == 0) {
            // Only a refused event fills the slot. The next pass then tries it again before
            // reading the ring.
            e.state = 1;
            g_held = e;
        }
        return;
    }
    if (engine_blocked()) return;
    sensorDpid_t d{};
    d.dpid = g_held.dpid;
    if (sensor_handle(g_held.id, d, g_held.value, g_held.inFlag) > 0) g_held.state = 0;
}

void SensorRunRoute() {
    LOG_DEBUG("%s--------------", "SensorRunRoute");
    std::unique_lock<std::mutex> lk(pulbicSenor.mutex, std::try_to_lock);
    if (!lk.owns_lock()) {
        LOG_DEBUG("[%s]----wait for mutex lock", "SensorRunRoute");
        // A pass skipped here is not made up for, so the hold timers and suspensions run one
        // second longer.
        return;
    }
    Work w;
    for (sensor_t* r = pulbicSenor.sensor; r; r = r->next) {
        // The acknowledgement comes first and skips the rest, so that neither regulation nor a
        // timer changes the flashing outputs.
        if (r->rebackClcFlag) {
            blink_follow_up(r, w);
            continue;
        }
        if (suspension(r)) continue;
        if (r->devType == SENSOR_TYPE_OCCUPY) {
            if (function_infor.sensor_debug_flag.load())
                FLOG(HISTORY_TYPE_SENSOR_ROUTE,
                     "[%s]--sensor address:%d instanceNo:%d,LinkFlag:%04x,runStatus:%d,luxRunStatus:%d",
                     "SensorRunRoute", r->address & 0xFF, r->address >> 8, r->LinkFlag, r->runStatus, r->luxRunStatus);
            // A sensor that is switched off still runs when LinkFlag is set, as its linked sensors
            // may be driving it.
            if (r->LinkFlag == 0 && r->status != 1) continue;
            // Regulation goes before the hold timers. If a hold ends in this pass, its stage
            // outputs are queued after the regulated level and therefore have the last word.
            if (r->luxRunStatus == 1) occupancy_light_loop(r, w);
            if (r->runStatus == SENSOR_RUN_STATUS_ENABLE) hold_timers(r, w);
        } else if (r->devType == SENSOR_TYPE_LIGHT && r->status == 1 && r->luxRunFlag == 1) {
            light_sensor_loop(r, w);
        }
    }
    lk.unlock();
    w.run();
}

// Returns 0 for an unknown sensor, otherwise the record's sendMulicastFlag. Unlike the engine it
// waits for the sensor lock, since a refused request would not be tried again here.
int reback_sensor_clc(sensor_t sensor) {
    sensor.gwSn[sizeof sensor.gwSn - 1] = 0;
    const char* sn = reinterpret_cast<const char*>(sensor.gwSn);
    bool forward = false;
    int result = 0;
    {
        std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
        LOG_DEBUG("[%s]--in devType:%04X,channle:%d,addr:%d,gw:%s", "reback_sensor_clc", sensor.devType,
                  sensor.channel, sensor.address, sn);
        FLOG(HISTORY_TYPE_SENSOR_OTHER, "[%s]--in devType:%04X,channle:%d,addr:%d,gw:%s", "reback_sensor_clc",
             sensor.devType, sensor.channel, sensor.address & 0xFF, sn);
        sensor_t* r = pulbicSenor.sensor;
        for (; r; r = r->next) {
            LOG_DEBUG("[%s]--devType:%04X,channle:%d,addr:%d,gw:%s", "reback_sensor_clc", r->devType, r->channel,
                      r->address, reinterpret_cast<char*>(r->gwSn));
            if (sensor_same(*r, sensor)) break;
        }
        if (!r) return 0;
        // Set before the outputs are looked up, so a sensor without any still gets its reset and
        // the replayed events.
        r->rebackClcFlag = 1;
        r->rebackClcCount = 0;
        result = r->sendMulicastFlag;
        sensorDpid_t* node = first_node(r, 2);
        if (!node) return result;
        forward = r->sendMulicastFlag == 1;
        add_blink_entries(node);
    }
    // The multicast is sent after the lock is released. The value kBlinkRequest makes the
    // receiving engine start its own blink instead of treating this as an occupancy.
    if (forward) {
        sensorDpid_t d{};
        d.dpid = 2;
        makeFrameSensorUdp(sensor, d, kBlinkRequest);
    }
    return result;
}

void clc_objcet_route() {
    bool last = false;
    {
        std::unique_lock<std::mutex> lk(public_clic_object.mutex, std::try_to_lock);
        // With an empty list the blink sequence does not advance, so a new request starts at its
        // first command.
        if (!lk.owns_lock() || public_clic_object.clc_object.empty()) return;
        last = g_blink.next();
        const uint8_t cmd = g_blink.cmd;
        for (const clc_object_t& e : public_clic_object.clc_object) {
            LOG_DEBUG("devType:%04X,addr:%d", e.devType, e.address);
            switch (e.kind) {
                case CLC_BROADCAST:
                    blink_frame(0x0601, 0xFF, cmd);
                    break;
                case CLC_DALI_GROUP:
                    // DALI group address byte with the command bit set: group 3 gives 0x81 + 6 =
                    // 0x87.
                    blink_frame(0x0602, static_cast<uint8_t>(0x81 + 2 * e.address), cmd);
                    break;
                case CLC_MEMBERS: {
                    const group_t g = getGroupInfor(e.channel, e.address, 0);
                    for (const g_device_t& m : g.g_device) {
                        // DALI short address byte with the command bit set: address 5 gives 11.
                        // The mask keeps the address within 0 to 63.
                        const uint8_t pair[2] = {static_cast<uint8_t>(2 * (m.address & 0x3F) + 1), cmd};
                        // Members are gathered into a batch. The call without data closes it, here
                        // when it has grown past 383 and once more after the loop for the
                        // remainder.
                        if (contrl_data_package(pair, 2, 0x0603, 1, 1, CONTRL_BY_PANLE_SENSOR_CLC) > 383)
                            contrl_data_package(nullptr, 0, 0x0603, 0, 0, CONTRL_BY_PANLE_SENSOR_CLC);
                    }
                    contrl_data_package(nullptr, 0, 0x0603, 0, 0, CONTRL_BY_PANLE_SENSOR_CLC);
                    break;
                }
                default:
                    blink_frame(0x0603, static_cast<uint8_t>(2 * (e.address & 0xFF) + 1), cmd);
                    break;
            }
        }
    }
    if (!last) return;
    // The next request starts the sequence from its beginning, and the entries are dropped so that
    // no output goes on flashing.
    g_blink.reset();
    std::lock_guard<std::mutex> lk(public_clic_object.mutex);
    public_clic_object.clc_object.clear();
}

// Empties the retry slot, the blink sequence and the blink list. The sensor model and the ops
// table are left as they are.
void sensor_engine_reset_for_test() {
    g_held = held_t{};
    g_blink = sensor_blink_pass_t{};
    std::lock_guard<std::mutex> lk(public_clic_object.mutex);
    public_clic_object.clc_object.clear();
}
