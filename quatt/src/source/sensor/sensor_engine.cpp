// Sensor event engine and run route: events from the sensor ring (own bus and peer gateways)
// step each matching sensor's occupancy state and decide its output controls; once a second the
// run route counts the mode countdowns and hold timers, regulates constant light and ends blink
// acknowledgements; the blink route flashes the queued outputs.
//
// Locking: the engine and the run route hold the sensor mutex only while they read and change
// the sensor model. The controls they decide on are collected and carried out after the mutex
// has been released, so a control (which may ask sensor_output_hold_mask, queue a strategy or
// switch an input device, each taking the sensor mutex) never runs on a thread that holds it.
#include <cjson/cJSON.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "dali/mcu_cmd.h"
#include "dali/mcu_frame.h"
#include "dali/uart2.h"
#include "device/device_control.h"
#include "device/device_poll.h"
#include "device/device_report.h"
#include "device/device_search.h"
#include "group/group.h"
#include "mqttServer/mqtt_report.h"
#include "platform/owners.h"
#include "scene/scene.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"
#include "sensor/sensor_rules.h"
#include "udp/udp_multicast.h"

namespace {

// Used as a devType value: outputs of this type go to the group functions by address, while other
// non-scene outputs are addressed as a single device on a channel.
constexpr uint16_t kGroup = DEV_TYPE_LOCAL_GROUP;
// Bits of an output's property mask (proDpid). The regulation code adds or strips the dimmer bit
// to send the level apart from the other properties.
constexpr uint32_t kOnOff = 1u << 0, kDimmer = 1u << 1;
constexpr uint32_t kColourBits = 0x2068;  // CCT, W, AMBER, RGB
// Limit on colour resends in one pass of the run route, shared by all sensors because
// SensorRunRoute passes a single counter to each motion_regulation call.
constexpr int kColourActionsMax = 128;
constexpr size_t kPeerLightMax = 128;

using SensorLock = sensor_lock;

// Marks the controls made during its lifetime as sensor controls. The destructor puts back the
// source that was set before, so nested scopes unwind correctly on every return path.
struct SourceScope {
    uint8_t old;
    SourceScope() : old(dali_control_source_set(DALI_CONTROL_SOURCE_SENSOR)) {}
    ~SourceScope() { dali_control_source_set(old); }
};

// Replacement functions for the clock, controls, light readings and output. Null means that the
// real ones are used, and a table may also leave single entries null.
std::atomic<const sensor_engine_ops_t*> test_ops{nullptr};

int real_local_time() { return sensor_local_hhmm(); }

// Milliseconds on a clock that does not jump when the wall time is set. A failed read gives 0,
// which motion_regulation treats as no usable time and so ends its wait.
uint64_t real_monotonic_ms() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The length is capped at 16, so a serial number that fills its field without a terminator is
// still read correctly.
std::string own_sn() { return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, 16)); }
bool sn_eq(const char* a, const char* b) { return strncmp(a, b, 16) == 0; }
bool is_own(const char* sn) { return own_sn() == std::string(sn, strnlen(sn, 16)); }

// Carries out one action by output kind. A scene takes only its address and the origin. Groups and
// devices get a writable copy of the block, so the queued action itself stays unchanged.
void real_control(const sensor_action_t& a) {
    uint8_t block[32];
    memcpy(block, a.block, sizeof block);
    if (a.devType == SENSOR_OUT_SCENE) {
        scene_device_control(a.address, a.origin);
    } else if (a.devType == kGroup) {
        group_device_control(a.address, a.dpid, block, a.origin);
    } else {
        device_infor_class d{};
        d.mDevType = a.devType;
        d.channel = a.channel;
        d.mDevAddr = a.address;
        device_frame_deal(d, block, a.dpid, 0, a.origin);
    }
}

// A peer's answer counts only when it came (flag 1) and names the device asked for.
int real_light_level(const char* gwSn, uint16_t channel, uint16_t address, uint8_t instanceNo) {
    device_infor_class d{};
    d.mDevType = DEV_TYPE_ILLUMINANCE;
    d.channel = channel;
    d.mDevAddr = address;
    d.instanceNo = instanceNo;
    if (is_own(gwSn)) {
        device_iot_data_udp_g.brightValue = 0;
        return get_device_data_status_by_instance(d).brightValue;
    }
    // The peer is selected by serial number. A lookup without an answer returns -1, which callers
    // take as no reading and keep apart from a true level of 0.
    snprintf(d.devSn, sizeof d.devSn, "%.16s", gwSn);
    device_iot_data_class r = get_device_status_byUdp(d);
    if (r.flag != 1) return -1;
    return r.brightValue;
}

void real_multicast(const char* text) {
    // The copy gives the sender writable bytes. Its size leaves out the terminating null, so only
    // the text itself is sent.
    std::string t(text);
    send_frame_mulicast(reinterpret_cast<uint8_t*>(t.data()), static_cast<int>(t.size()), 1900, 1);
}

// Picks the replacement entry if a table is set and that entry is filled, otherwise the fallback.
// The pointer is loaded once, so the check and the use see the same table.
template <class F>
F op(F sensor_engine_ops_t::*m, F fallback) {
    const sensor_engine_ops_t* o = test_ops.load();
    return o && o->*m ? o->*m : fallback;
}

int local_time() { return op(&sensor_engine_ops_t::local_time, real_local_time)(); }
uint64_t monotonic_ms() { return op(&sensor_engine_ops_t::monotonic_ms, real_monotonic_ms)(); }
int light_level(const char* sn, uint16_t ch, uint16_t addr, uint8_t inst) {
    return op(&sensor_engine_ops_t::light_level, real_light_level)(sn, ch, addr, inst);
}

// The level of an output in tenths of a percent.
int output_level(const outObj_t* o) {
    // The group status is scaled by ten to match the 0 to 1000 range used by regulation: a status
    // of 55 becomes 550.
    if (o->devType == kGroup) return getGroupStatus(o->address) * 10;
    device_infor_class d{};
    d.mDevType = o->devType;
    d.channel = o->channel;
    d.mDevAddr = o->address;
    return get_device_data_status(d).brightValue;
}

// Controls decided under the sensor mutex, carried out after it.
struct Actions {
    // Holds copies of the output fields rather than pointers into the sensor model, because the
    // model may change as soon as the mutex is released.
    std::vector<sensor_action_t> list;
    bool abort_poll = false;
    // A null block leaves the action's block zeroed, as used for scenes. Any other block must be
    // at least as long as the action's block field, since that whole length is copied.
    void add(const outObj_t* o, uint32_t dpid, const uint8_t* block, uint8_t origin) {
        sensor_action_t a{};
        a.devType = o->devType;
        a.channel = o->channel;
        a.address = o->address;
        a.dpid = dpid;
        a.origin = origin;
        if (block) memcpy(a.block, block, sizeof a.block);
        list.push_back(a);
    }
    // Call only after the sensor mutex has been released. The poll abort is requested before the
    // first control, then the actions run in the order they were decided.
    void run() {
        if (abort_poll) gateway_poll_request_abort();
        auto f = op(&sensor_engine_ops_t::control, real_control);
        for (const sensor_action_t& a : list) f(a);
        list.clear();
    }
};

// Lays out the 32-byte control block. Two-byte values go high byte first, so brightness 750
// (0x02EE) becomes 0x02, 0xEE in bytes 1 and 2. Bytes 7 to 12 and 25 to 31 stay zero.
void fill_block(uint8_t* b, const outObj_t* o) {
    memset(b, 0, 32);
    b[0] = o->status;
    b[1] = static_cast<uint8_t>(o->brightness >> 8);
    b[2] = static_cast<uint8_t>(o->brightness);
    b[3] = static_cast<uint8_t>(o->cctValue >> 8);
    b[4] = static_cast<uint8_t>(o->cctValue);
    b[5] = o->white;
    b[6] = o->amber;
    memcpy(b + 13, o->colour, 12);
}

// A regulated level: on/off follows the level so that an ONOFF bit in the mask never switches a
// lit output off.
void fill_level_block(uint8_t* b, const outObj_t* o, uint16_t level) {
    fill_block(b, o);
    // Only bytes 0 to 2 are replaced by the regulated level. The colour, white and amber bytes
    // keep the output's stored values.
    b[0] = level != 0;
    b[1] = static_cast<uint8_t>(level >> 8);
    b[2] = static_cast<uint8_t>(level);
}

// Returns null when the sensor has no node for this dpid. If several share it, the first in the
// list wins and the others are not used.
sensorDpid_t* first_node(sensor_t* s, uint8_t dpid) {
    for (sensorDpid_t* n = s->sensorDpid; n; n = n->next)
        if (n->dpid == dpid) return n;
    return nullptr;
}

// Calls f for the outputs in all sets that carry this gateway's serial number. A null node is
// accepted and does nothing. A return inside the callback skips just that output, not the walk.
template <class F>
void for_own_outputs(sensorDpid_t* n, F f) {
    if (!n) return;
    for (sensorGwobj_t* g = n->sensorGwobj; g; g = g->next) {
        if (!is_own(g->gwSn)) continue;
        for (outObj_t* o = g->outObj; o; o = o->next) f(o);
    }
}


// Stops a running hold and reloads both counters with their configured values. The idle status
// keeps the run route from counting them until a vacancy enables it again. Returns false, changing
// nothing, if neither counter is set.
bool cancel_timers(sensor_t* s) {
    if (!s->runTimeFirst && !s->runTimeEnd) return false;
    s->runStatus = SENSOR_RUN_STATUS_IDLE;
    s->runTimeFirst = s->runTimeFirstOld;
    s->runTimeEnd = s->runTimeEndOld;
    return true;
}

// ---- driving the outputs of a node ----

uint16_t regulate(sensor_t* s, outObj_t* o, int lo, int hi, int lux) {
    // Starts from the level the output has now, not the last one computed, so a manual change in
    // between is taken into account.
    int level = output_level(o);
    int v = sensor_pid_handle(lo, hi, lux, level, &o->DimmerCtrlflag, &o->luxFlag);
    // The step is added without an upper limit, so the result is capped here: level 900 with a
    // shortfall of 500 gives 1100 and becomes 1000.
    if (v > 1000) v = 1000;
    if (v < 0) v = 0;
    o->brightness = static_cast<uint16_t>(v);
    FLOG(HISTROY_TYPE_SENSOR_CONTRL, "[%s] sensor addr:%d,out obj addr:%d brightness:%d,proDpid:%d", "sensor_handle",
         s->address, o->address, v, o->proDpid);
    return o->brightness;
}

// Drives the outputs of this gateway's output set for a sensor event.
void drive_set(sensor_t* s, sensorDpid_t* n, sensorGwobj_t* set, uint16_t lux, Actions& acts) {
    const bool motion = s->devType == DEV_TYPE_MOTION;
    // Outputs driven by a vacancy node of a motion sensor carry their own origin, which lets the
    // receiver tell the end of an occupancy from its start.
    const uint8_t origin =
        motion && (n->dpid == 1 || n->dpid == 3) ? CONTRL_BY_OBJCT_SENSOR_END : CONTRL_BY_OBJCT_SENSOR;
    // Only noted here, because the sensor mutex is still held. Actions::run makes the request
    // later.
    if (gDaliCmdFlagObj.routeStatusFlag) acts.abort_poll = true;
    uint8_t block[32] = {};
    const outObj_t* last_device = nullptr;
    // Light sensors are regulated in every case, motion sensors only while luxRunStatus is 1.
    // Otherwise the stored values of each output are sent as they are.
    if (!motion || s->luxRunStatus == 1) {
        // Occupancy is over, so the run route must stop regulating this sensor. The current drive
        // still finishes with regulated levels, as the branch has already been chosen.
        if (s->threeStepStatus == SENSOR_INVALID) s->luxRunStatus = 0;
        const int lo = motion ? s->luxRange[0] : n->luxValue[0];
        const int hi = motion ? s->luxRange[1] : n->luxValue[1];
        // A motion sensor uses the reading taken from its light condition, while a light sensor
        // uses the value that came with the event itself.
        const int cur = motion ? s->curLuxValue : lux;
        for (outObj_t* o = set->outObj; o; o = o->next) {
            if (o->devType == SENSOR_OUT_SCENE) continue;  // a scene has no level to regulate
            const uint16_t level = regulate(s, o, lo, hi, cur);
            fill_level_block(block, o, level);
            // Both flags at 1 mean that the limit level was already sent. A lamp that reached 1000
            // and still lacks light is skipped on later calls, until sensor_pid_handle clears the
            // flags because the light calls for a change.
            if (!(o->luxFlag == 1 && o->DimmerCtrlflag == 1)) {
                // The dimmer bit is added whatever the stored mask holds, so the regulated level
                // is part of the control.
                acts.add(o, o->devType == kGroup && o->proDpid == 0 ? kDimmer : (o->proDpid | kDimmer), block, origin);
                if (o->devType != kGroup) last_device = o;
            }
            // Set after the check above, so the first 0 or 1000 still goes out and only repeats
            // are held back.
            o->luxFlag = o->DimmerCtrlflag = (level == 0 || level == 1000);
        }
    } else {
        for (outObj_t* o = set->outObj; o; o = o->next) {
            if (function_infor.sensor_debug_flag)
                FLOG(HISTROY_TYPE_SENSOR_CONTRL,
                     "[%s]--sensor addr:%d,chnanel:%d,outObjCur devType:%04X,address:%d,brightness:%d", "sensor_handle",
                     s->address, s->channel, o->devType, o->address, o->brightness);
            if (o->devType == SENSOR_OUT_SCENE) {
                // A scene brings its own values, so neither a property mask nor a block is passed
                // along.
                acts.add(o, 0, nullptr, origin);
                continue;
            }
            fill_block(block, o);
            acts.add(o, o->proDpid, block, origin);
            if (o->devType != kGroup) last_device = o;
        }
    }
    // One closing action with dpid 0 follows for the last single device that was driven. Sets made
    // up only of groups and scenes do not get it.
    if (last_device) acts.add(last_device, 0, block, CONTRL_BY_OBJCT_SENSOR);
}

// The run route's driving of a node's outputs (timer expiry): no closing call.
void drive_node(sensor_t* s, uint8_t dpid, Actions& acts) {
    sensorDpid_t* n = first_node(s, dpid);
    // Cleared before the node check, so the value set by hold_timers does not survive an expiry
    // even if the node is missing.
    s->runDpid = 0;
    if (!n) return;
    const uint8_t origin = s->devType == DEV_TYPE_MOTION && (dpid == 1 || dpid == 3) ? CONTRL_BY_OBJCT_SENSOR_END
                                                                                      : CONTRL_BY_OBJCT_SENSOR;
    for_own_outputs(n, [&](outObj_t* o) {
        FLOG(HISTROY_TYPE_SENSOR_CONTRL, "[%s]--sensor addr:%d,outObjCur devType:%04X,addr:%d,brightness:%d",
             "SensorRunRoute", s->address, o->devType, o->address, o->brightness);
        uint8_t block[32];
        fill_block(block, o);
        acts.add(o, o->devType == SENSOR_OUT_SCENE ? 0 : o->proDpid, block, origin);
    });
}

// ---- the event engine ----

struct clc_object_t {
    uint8_t cycle_status;
    // Copied values, so the blink list stays valid when the sensor or its outputs are changed or
    // deleted while it is still flashing.
    uint16_t address, devType, channel;
};
// Shared by the engine, the run route and the blink route. It is taken while the sensor mutex is
// held, so code holding this one must not go on to take the sensor mutex, or the two could
// deadlock.
struct public_clic_object_t {
    std::mutex mutex;
    std::vector<clc_object_t> clc_object;
} public_clic_object;

// Sensor mutex held: the node's outputs of this gateway go on the blink list.
void queue_blink(sensorDpid_t* n) {
    std::lock_guard<std::mutex> lk(public_clic_object.mutex);
    for_own_outputs(n, [&](outObj_t* o) {
        if (function_infor.sensor_debug_flag && o->devType == kGroup)
            LOG_DEBUG("group type:%04X, addr:%d", o->devType, o->address);
        public_clic_object.clc_object.push_back(clc_object_t{0, o->address, o->devType, o->channel});
    });
}

void relay(const sensor_t& id, uint8_t dpid, uint16_t value, const sensor_t* cur) {
    makeFrameSensorUdp(id, dpid, value, cur);
}

// Stricter than the match in handle_locked: the instance number must agree too, so two instances
// at one address count as different reporters.
bool same_identity(const link_sensor_t& m, const sensor_t& id) {
    return m.devType == id.devType && m.channel == id.channel && m.address == id.address &&
           m.instanceNo == id.instanceNo && sn_eq(m.gwSn, id.gwSn);
}

// Remembers who reported; false when a vacancy comes from another sensor than the last occupant.
bool note_reporter(sensor_t* s, const sensor_t& id, uint8_t dpid) {
    if (dpid == 2) {
        link_sensor_t& m = s->link_sensor_mem;
        m.devType = id.devType;
        m.channel = id.channel;
        m.address = id.address;
        m.instanceNo = id.instanceNo;
        snprintf(m.gwSn, sizeof m.gwSn, "%.16s", id.gwSn);
        m.dpid = 2;
        // New occupancy restarts a running mode countdown: with 600 configured and 250 left, it
        // goes back to 600. A finished countdown at 0 stays finished.
        if (s->sensor_mode.timeValueOld > 0) s->sensor_mode.timeValueOld = s->sensor_mode.timeValue;
    } else if (dpid == 1 || dpid == 3) {
        if (!same_identity(s->link_sensor_mem, id)) return false;
        // Replacing the stored 2 marks the area as vacant, which lets the mode countdown in the
        // run route move again.
        s->link_sensor_mem.dpid = dpid;
    }
    return true;
}

void trace_motion(const sensor_t* s, uint8_t inFlag) {
    FLOG(HISTORY_TYPE_SENSOR_OTHER,
         "[%s]msensor address:%d,channel:%d,sendMulicastFlag:%d,inFlag:%d,threeStepStatus:%d,runStatus:%d,mode:%d,"
         "runTimeFirst:%d,luxRunStatus:%d",
         "sensor_handle", s->address, s->channel, s->sendMulicastFlag, inFlag, s->threeStepStatus, s->runStatus,
         s->sensor_mode.type, s->runTimeFirst, s->luxRunStatus);
}

// Occupancy path; true when the outputs are to be driven.
bool occupancy(sensor_t* s, sensorDpid_t* n) {
    bool lux_inside = false, has_lux = false;
    for (runCondition_t* c = n->runCondition; c; c = c->next) {
        if (c->devType == SENSOR_COND_TIME && c->dpid == 2) {
            // Each time-window condition must hold. The first one that does not contain the
            // current time resets the run state and ends the call, before any later condition is
            // looked at.
            const int now = local_time();
            const bool hold = sensor_windows_contain(c->value, c->valueNum, 8, now);
            FLOG(HISTORY_TYPE_SENSOR, "timecur:%04X,condition num:%d,temPFlag:%d", now, c->valueNum, hold ? 1 : 0);
            if (!hold) {
                s->luxRunStatus = s->threeStepStatus = s->occpySendFlag = 0;
                s->runStatus = SENSOR_RUN_STATUS_IDLE;
                return false;
            }
            s->runStatus = SENSOR_RUN_STATUS_ENABLE;
        } else if (c->devType == SENSOR_COND_LUX) {
            // The light source and range are copied into the sensor so that the run route can keep
            // regulating later without reading the conditions again.
            s->luxChannel = c->channel;
            s->luxAddress = c->address;
            s->luxInstanceNo = c->instanceNo;
            snprintf(s->luxgwSn, sizeof s->luxgwSn, "%.16s", c->gwSn);
            s->luxRange[0] = static_cast<uint16_t>(c->value[0]);
            s->luxRange[1] = static_cast<uint16_t>(c->value[1]);
            // Remembers that this sensor has a light condition. Later steps use it to choose
            // regulation instead of the stored brightness.
            s->luxRunFlag = 1;
            s->curLuxValue = 0;
            has_lux = true;
            // Runs with the sensor mutex held, so a replacement for this function must not take
            // that mutex.
            const int lux = light_level(c->gwSn, c->channel, c->address, c->instanceNo);
            // An unreadable level is taken as too dark: the lights come on rather than staying off.
            const bool inside = lux >= 0 && s->luxRange[0] <= lux && lux <= s->luxRange[1];
            // Without a reading the value stays at 0. With a range of 300 to 500, regulation then
            // sees a shortfall of 300 and raises the level by 50.
            if (lux >= 0) s->curLuxValue = static_cast<uint16_t>(lux);
            // With a range of 300 to 500, a reading of 120 turns regulation on and 400 turns it
            // off. If there are several light conditions, the last one sets this status and the
            // range.
            s->luxRunStatus = inside ? 0 : 1;
            lux_inside = lux_inside || inside;
            FLOG(HISTORY_TYPE_SENSOR_HANDLE,
                 "get sensor addr:%d, status:%d,sensor illum:%d,Range[0]:%d,Range[1]:%d,luxRunStatus:%d,runFlag:%d",
                 s->address, s->status, lux, s->luxRange[0], s->luxRange[1], s->luxRunStatus, inside ? 1 : 3);
        }
    }
    bool drive = false;
    // The state names the step awaited next. OCCUPY waits for occupancy and UNOCCUPY for vacancy.
    // UNOCCUPY_WAIT is the first hold time, INVALID waits for the second vacancy step, and
    // INVALID_WAIT is its hold time.
    switch (s->threeStepStatus) {
        case SENSOR_OCCUPY:
            s->threeStepStatus = SENSOR_UNOCCUPY;
            s->occpySendFlag = 0;
            cancel_timers(s);
            // If there is already enough light, the lamps are left alone, but the sensor still
            // counts as occupied and a later vacancy is handled normally.
            drive = !(has_lux && lux_inside);
            break;
        case SENSOR_UNOCCUPY:
            if (s->runTimeFirst) cancel_timers(s);
            // Repeated occupancy only switches regulation back on. The run route then adjusts the
            // level from where it is, without sending the stored brightness again.
            if (s->luxRunFlag == 1) {
                s->luxRunStatus = 1;
                return false;
            }
            if (s->occpySendFlag >= 3) return false;
            // Limits repeats during one occupancy. The first and second repeat raise the counter
            // to 1 and 2 and drive the outputs again; the third makes it 3 and is dropped, as are
            // all later ones.
            if (++s->occpySendFlag == 3) return false;
            drive = true;
            break;
        case SENSOR_UNOCCUPY_WAIT:
        case SENSOR_INVALID:
            s->threeStepStatus = SENSOR_UNOCCUPY;
            s->occpySendFlag = 0;
            // Someone came back during or after the first hold time. A count still running is
            // stopped and reloaded, so the old vacancy cannot switch the outputs later.
            if (s->runTimeFirst) {
                s->runStatus = SENSOR_RUN_STATUS_IDLE;
                s->runTimeFirst = s->runTimeFirstOld;
            }
            if (s->luxRunFlag == 1) {
                s->luxRunStatus = 1;
                return false;
            }
            drive = true;
            break;
        case SENSOR_INVALID_WAIT:
            s->threeStepStatus = SENSOR_UNOCCUPY;
            s->occpySendFlag = 0;
            s->runTimeFirst = s->runTimeFirstOld;
            s->runTimeEnd = s->runTimeEndOld;
            s->runStatus = SENSOR_RUN_STATUS_IDLE;
            // Unlike the cases above, this one still drives the outputs. With the status at 1,
            // drive_set sends regulated levels instead of the stored ones.
            if (s->luxRunFlag == 1) s->luxRunStatus = 1;
            drive = true;
            break;
        case SENSOR_MODE_WAIT_END:
            s->runTimeFirst = s->runTimeFirstOld;
            // With no configured end time the counter gets 1, the smallest value that hold_timers
            // can still count down to zero and so drive node 3.
            if (s->runTimeEndOld == 0) s->runTimeEnd = 1;
            if (s->runTimeFirstOld == 0 || s->runTimeFirst == 0)
                s->threeStepStatus = SENSOR_OCCUPY;
            else
                s->luxRunStatus = 0;
            return false;
        default:
            return false;
    }
    if (drive && s->luxRunStatus == 1) {
        // Asks motion_regulation to resend the colour before it starts dimming. State 1 means
        // requested, 2 waiting for the deadline and 3 done.
        s->luxColourSettleState = 1;
        s->luxColourSettleDeadlineMs = 0;
    }
    return drive;
}

// A time condition with dpid 1 carries a duration in value[0], while dpid 2 marks a daily window.
// The duration is in seconds, as the run route counts it down once a second.
const runCondition_t* hold_condition(const sensorDpid_t* n) {
    for (const runCondition_t* c = n->runCondition; c; c = c->next)
        if (c->devType == SENSOR_COND_TIME && c->dpid == 1) return c;
    return nullptr;
}

// Vacancy path (node dpid 1 or 3); true when the outputs are to be driven.
bool vacancy(sensor_t* s, sensorDpid_t* n) {
    switch (s->threeStepStatus) {
        case SENSOR_UNOCCUPY: {
            if (n->dpid != 1) return false;
            s->threeStepStatus = SENSOR_INVALID;
            const runCondition_t* c = hold_condition(n);
            if (!c) return true;
            s->runStatus = SENSOR_RUN_STATUS_IDLE;
            // The configured value is cleared as well, so a hold time of zero leaves no older
            // duration that cancel_timers could bring back.
            s->runTimeFirst = s->runTimeFirstOld = 0;
            if (function_infor.sensor_debug_flag)
                FLOG(HISTORY_TYPE_SENSOR_HANDLE, "cur sensor:%d prolong timeValue:%d", s->address, c->value[0]);
            if (c->value[0] == 0) return true;
            s->runTimeFirst = s->runTimeFirstOld = c->value[0];
            s->runStatus = SENSOR_RUN_STATUS_ENABLE;
            s->threeStepStatus = SENSOR_UNOCCUPY_WAIT;
            // Constant light goes on during the hold time, and hold_timers stops it when the count
            // runs out.
            if (s->luxRunFlag == 1) s->luxRunStatus = 1;
            return false;
        }
        case SENSOR_UNOCCUPY_WAIT:
            // No hold time is configured, so there is no counter that would drive the node later
            // and it has to be done now.
            if (s->runTimeFirstOld == 0) {
                s->luxRunStatus = 0;
                s->threeStepStatus = SENSOR_INVALID;
                return true;
            }
            // The run route already drove node 1 when the count reached zero. This event only
            // moves the state on, so the outputs are not switched a second time.
            if (s->runTimeFirst == 0) {
                s->luxRunStatus = 0;
                s->threeStepStatus = SENSOR_INVALID;
            }
            return false;
        case SENSOR_INVALID: {
            // The second step needs its own vacancy node. Repeats of dpid 1 are ignored in this
            // state.
            if (n->dpid != 3) return false;
            s->threeStepStatus = SENSOR_INVALID_WAIT;
            if (!n->runCondition) {
                s->luxRunStatus = 0;
                return true;
            }
            const runCondition_t* c = hold_condition(n);
            s->runStatus = SENSOR_RUN_STATUS_IDLE;
            // Clears the previous end time before the condition is read, so a missing or zero
            // duration leads to an immediate drive with no counter left over.
            s->runTimeEnd = s->runTimeEndOld = 0;
            FLOG(HISTORY_TYPE_SENSOR, "cur sensor threeStepStatus:%d,runCondition timeValue:%d", s->threeStepStatus,
                 c ? c->value[0] : 0);
            if (!c || c->value[0] == 0) return true;
            s->runTimeEnd = s->runTimeEndOld = c->value[0];
            s->runStatus = SENSOR_RUN_STATUS_ENABLE;
            return false;
        }
        case SENSOR_INVALID_WAIT:
            // While the end count is running, further vacancy events change nothing. Once it is
            // over, the cycle closes and the sensor waits for new occupancy.
            if (s->runTimeEnd != 0) return false;
            s->luxRunStatus = 0;
            s->threeStepStatus = SENSOR_OCCUPY;
            return true;
        case SENSOR_MODE_WAIT_END:
            if (s->runTimeFirstOld == 0 || s->runTimeFirst == 0)
                s->threeStepStatus = SENSOR_OCCUPY;
            else
                s->luxRunStatus = 0;
            return false;
        default:
            return false;
    }
}

// Light-level event of a light sensor: arms its regulation inside its time windows.
void light_event(sensor_t* s, uint8_t dpid) {
    sensorDpid_t* n = first_node(s, dpid);
    if (!n) {
        // Without a node for this dpid there are no time windows to check, so regulation is armed
        // unconditionally.
        s->luxRunStatus = 1;
        return;
    }
    if (!n->runCondition) return;
    bool last = false;  // the last time condition decides
    for (runCondition_t* c = n->runCondition; c; c = c->next) {
        if (c->devType != SENSOR_COND_TIME || c->dpid != 2) continue;
        const int now = local_time();
        last = sensor_windows_contain(c->value, c->valueNum, 8, now);
        FLOG(HISTORY_TYPE_SENSOR, "devType:%04X, timecur:%d,condition num:%d", DEV_TYPE_ILLUMINANCE, now, c->valueNum);
    }
    // This function only sets the status. An event outside the windows leaves it as it was and
    // does not clear it.
    if (last && n->sensorGwobj) s->luxRunStatus = 1;
}

// Raises the command flags at the first sensor that is to be processed and lowers them when the
// scope ends. If set() was not called, the destructor leaves the flags alone, as they may belong
// to another control.
struct CmdFlags {
    bool on = false;
    void set() {
        on = true;
        gDaliCmdFlagObj.sensorContrlFlag = 1;
        gDaliCmdFlagObj.deviceContrlFlag = 1;
    }
    ~CmdFlags() {
        if (!on) return;
        gDaliCmdFlagObj.deviceContrlFlag = 0;
        gDaliCmdFlagObj.sensorContrlFlag = 0;
    }
};

// Walks the sensors that an event reached, directly or through a linked sensor; the sensor mutex is held.
void handle_locked(const sensor_t& id, uint8_t dpid, uint16_t value, uint8_t inFlag, Actions& acts, CmdFlags& flags) {
    // The value 0xFFFF in a relayed event is the flash request that reback_sensor_clc sends to
    // peers. Only the first matching sensor is flagged, and the event does not reach the occupancy
    // logic.
    if (value == 0xFFFF && inFlag) {
        for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
            if (s->devType != id.devType || s->channel != id.channel || s->address != id.address ||
                !sn_eq(s->gwSn, id.gwSn))
                continue;
            s->rebackClcCount = 0;
            s->rebackClcFlag = 1;
            queue_blink(first_node(s, 2));
            return;
        }
        return;
    }
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        link_sensor_t* l = s->link_sensor;
        // The link match leaves out the instance number. Only note_reporter, further down,
        // compares it.
        while (l && !(l->devType == id.devType && l->channel == id.channel && l->address == id.address &&
                      sn_eq(l->gwSn, id.gwSn)))
            l = l->next;
        // A link that is switched off is treated as no link, so the sensor can still match by its
        // own identity below.
        if (l && l->status == 1) {
            // Ends the whole walk, not just this sensor: a refused vacancy is not offered to
            // sensors later in the list.
            if (!note_reporter(s, id, dpid)) return;
            if (id.devType == DEV_TYPE_MOTION) trace_motion(s, inFlag);
        } else {
            if (s->devType != id.devType || s->channel != id.channel || s->address != id.address ||
                !sn_eq(s->gwSn, id.gwSn) || s->status != 1)
                continue;
            if (s->devType == DEV_TYPE_MOTION) {
                if (!note_reporter(s, id, dpid)) return;
                trace_motion(s, inFlag);
            } else if (s->devType == DEV_TYPE_ILLUMINANCE) {
                light_event(s, dpid);
                continue;
            }
        }
        // Common processing of a matched sensor.
        if (s->sendMulicastFlag == 1 && inFlag == 0) relay(id, dpid, value, s);
        if (function_infor.sensor_debug_flag)
            LOG_DEBUG("[%s]msensor address:%d,runStatus:%d,mode:%d", "sensor_handle", s->address, s->runStatus,
                      s->sensor_mode.type);
        const char mode = s->sensor_mode.type;
        // A suspended sensor or one in delayed manual mode drives nothing. The reporter has been
        // noted by now, so the mode countdown still sees whether someone is present.
        if (((mode == SENSOR_MODE_AUTO || mode == SENSOR_MODE_MANUAL) && s->runStatus == SENSOR_RUN_STATUS_SUSPEND) ||
            mode == SENOSR_MODE_MANUAL_DELAY)
            return;
        flags.set();
        uint8_t want = dpid;
        // A sensor may report the second vacancy step while it still counts as occupied. It is
        // then handled as the first step, so the first hold time is not skipped.
        if (s->devType == DEV_TYPE_MOTION && dpid == 3 && s->threeStepStatus == SENSOR_UNOCCUPY) want = 1;
        sensorDpid_t* n = first_node(s, want);
        if (!n) return;
        if (!n->sensorGwobj) {
            // A node with no output sets does not use up the event: the walk goes on and another
            // sensor linked to the same reporter may still handle it.
            if (function_infor.sensor_debug_flag) LOG_DEBUG("no obj contrl");
            continue;
        }
        sensorGwobj_t* set = n->sensorGwobj;
        while (set && !is_own(set->gwSn)) set = set->next;
        // The outputs all belong to other gateways, so there is nothing to drive here and the walk
        // ends.
        if (!set) return;
        // A light sensor linked to another sensor gets as far as being relayed, but only motion
        // events step the occupancy state.
        if (id.devType != DEV_TYPE_MOTION) return;
        const bool drive = dpid == 2 ? occupancy(s, n) : vacancy(s, n);
        if (drive) drive_set(s, n, set, value, acts);
        return;
    }
}

// The engine's retry state: a frame held while the configuration changes.
struct HeldEvent {
    bool held = false;
    sensor_t id{};
    sensorDpid_t node{};
    uint16_t value = 0;
    uint8_t inFlag = 0;
} held_event;

bool engine_paused() { return mqttSearchBusFlag.load() != 0 || gDaliCmdFlagObj.upgradeMcuFlag.load() != 0; }

// ---- the run route ----

void write_replay_frame(const sensor_t* s, uint8_t dpid) {
    uint8_t f[64] = {};
    f[0] = static_cast<uint8_t>(s->devType >> 8);
    f[1] = static_cast<uint8_t>(s->devType);
    f[2] = static_cast<uint8_t>(s->channel >> 8);
    f[3] = static_cast<uint8_t>(s->channel);
    f[4] = static_cast<uint8_t>(s->address);
    f[5] = s->instanceNo;
    f[6] = dpid;
    // A peer's sensor keeps its own serial number and stays a relayed event.
    f[9] = is_own(s->gwSn) ? 0 : 1;
    // The serial number is written without a terminator. The reader works out its length from the
    // frame length minus the 10 header bytes.
    const size_t n = strnlen(s->gwSn, 16);
    memcpy(f + 10, s->gwSn, n);
    sensorFrameWrite(f, static_cast<uint16_t>(10 + n));
}

bool blink_pending() {
    std::lock_guard<std::mutex> lk(public_clic_object.mutex);
    return !public_clic_object.clc_object.empty();
}

// Mode countdowns; true when the sensor is done for this pass.
bool countdowns(sensor_t* s) {
    const bool present = s->link_sensor_mem.dpid == 2;
    sensor_mode_t& m = s->sensor_mode;
    if (s->runStatus == SENSOR_RUN_STATUS_SUSPEND && m.type == SENSOR_MODE_MANUAL) return true;
    if (s->runStatus == SENSOR_RUN_STATUS_SUSPEND && m.type == SENSOR_MODE_AUTO && m.timeValueOld > 0) {
        // The remaining time is stored once when the countdown starts and again as 0 when it ends,
        // which avoids a database write every second.
        if (s->updateRemiantimeFlag == 0) {
            insert_sensor_mode_remaintime(*s, m.timeValueOld);
            s->updateRemiantimeFlag = 1;
        }
        // The countdown stands still while the last reporter still signals occupancy, so it
        // measures only the time without anyone present.
        if (!present) --m.timeValueOld;
        if (m.timeValueOld == 0) {
            insert_sensor_mode_remaintime(*s, 0);
            // Back to waiting for occupancy, so the next event starts a fresh cycle instead of
            // continuing one from before the suspension.
            s->threeStepStatus = SENSOR_OCCUPY;
            s->luxRunStatus = 0;
            s->updateRemiantimeFlag = 0;
            s->runStatus = SENSOR_RUN_STATUS_ENABLE;
        }
        FLOG(HISTORY_TYPE_SENSOR_ROUTE, "[%s]-----sensor:%d,automode time old:%d,runStatus:%d,luxRunStatus:%d",
             "SensorRunRoute", s->address, m.timeValueOld, s->runStatus, s->luxRunStatus);
        return true;
    }
    if (m.type == SENOSR_MODE_MANUAL_DELAY) {
        if (m.timeValueOld > 0) {
            if (!present) --m.timeValueOld;
            if (m.timeValueOld == 0) {
                s->threeStepStatus = SENSOR_OCCUPY;
                s->runStatus = SENSOR_RUN_STATUS_ENABLE;
            }
            FLOG(HISTORY_TYPE_SENSOR_ROUTE, "[%s]-----sensor:%d,manual mode time old:%d,runStatus:%d",
                 "SensorRunRoute", s->address, m.timeValueOld, s->runStatus);
            return true;
        }
        // Reached one pass after the delay ran out, or at once if it was zero. The sensor goes on
        // as plain manual, and since this pass returns false its other work is done too.
        m.type = SENSOR_MODE_MANUAL;
    }
    return false;
}

// Constant-light regulation of a motion sensor's occupancy outputs.
void motion_regulation(sensor_t* s, Actions& acts, int& colour_actions) {
    const int lux = light_level(s->luxgwSn, s->luxChannel, s->luxAddress, s->luxInstanceNo);
    FLOG(HISTORY_TYPE_SENSOR_ROUTE, "[%s]sensor addr:%d,brightness:%d,status:%d,flag:%d", "SensorRunRoute",
         s->address, lux, s->status, lux >= 0);
    // No fresh reading: nothing is dimmed on an old value.
    if (lux < 0) return;
    s->curLuxValue = static_cast<uint16_t>(lux);
    // The target is reached, so regulation ends here and stays off until an event switches it on
    // again.
    if (s->luxRange[0] <= lux && lux <= s->luxRange[1]) {
        s->luxRunStatus = 0;
        return;
    }
    if (s->luxColourSettleState == 1) {
        if (!s->sensorDpid) {
            s->luxColourSettleState = 3;
            return;
        }
        sensorDpid_t* n = first_node(s, 2);
        int queued = 0;
        if (n && n->sensorGwobj) {
            for_own_outputs(n, [&](outObj_t* o) {
                if (!(o->proDpid & kColourBits) || o->devType == SENSOR_OUT_SCENE || colour_actions >= kColourActionsMax)
                    return;
                uint8_t block[32];
                fill_block(block, o);
                // On/off and level are blanked and the mask is cut down to the colour bits, so
                // this resend asks for a colour change without touching the brightness.
                block[0] = block[1] = block[2] = 0;
                acts.add(o, o->proDpid & kColourBits, block, CONTRL_BY_OBJCT_SENSOR);
                // Notes that the other properties of this output have been sent, so a group does
                // not receive them again in the dimming step below.
                o->luxOtherFlag = 1;
                ++colour_actions;
                ++queued;
            });
        }
        if (queued) {
            // The lamps get two seconds to take the colour. Queued at 10000 ms, a pass at 11000 ms
            // does nothing and a pass at 12000 ms or later starts dimming.
            s->luxColourSettleDeadlineMs = monotonic_ms() + 2000;
            s->luxColourSettleState = 2;
            FLOG(HISTORY_TYPE_SENSOR_ROUTE, "sensor:%d resend occupancy colour, hold constant-lux dimming for 2s",
                 s->address);
            return;
        }
        // No colour output was queued, so there is nothing to wait for and dimming starts in this
        // same pass.
        s->luxColourSettleState = 3;
    } else if (s->luxColourSettleState == 2) {
        const uint64_t now = monotonic_ms();
        if (now != 0 && now < s->luxColourSettleDeadlineMs) return;
        s->luxColourSettleState = 3;
        s->luxColourSettleDeadlineMs = 0;
    }
    for_own_outputs(first_node(s, 2), [&](outObj_t* o) {
        if (o->devType == SENSOR_OUT_SCENE) return;
        const uint16_t level = regulate(s, o, s->luxRange[0], s->luxRange[1], lux);
        FLOG(HISTORY_TYPE_SENSOR_ROUTE,
             "[%s]sensor addr:%d, out obj addr:%d,brightness:%d,cur illum:%d,DimmerCtrlflag:%d,luxFlag:%d,"
             "luxRange[0]:%d,luxRange[1]:%d\n",
             "SensorRunRoute", s->address, o->address, level, lux, o->DimmerCtrlflag, o->luxFlag, s->luxRange[0],
             s->luxRange[1]);
        uint8_t block[32];
        fill_level_block(block, o, level);
        if (!(o->luxFlag == 1 && o->DimmerCtrlflag == 1)) {
            acts.add(o, kDimmer, block, CONTRL_BY_OBJCT_SENSOR);
            // The level goes out first as its own action, followed by the remaining properties. A
            // group gets those only until luxOtherFlag is set, a single device with each new
            // level.
            const uint32_t rest = o->proDpid & ~kDimmer;
            if (o->devType == kGroup) {
                if (o->proDpid && !o->luxOtherFlag) {
                    if (rest) acts.add(o, rest, block, CONTRL_BY_OBJCT_SENSOR);
                    o->luxOtherFlag = 1;
                }
            } else if (rest) {
                acts.add(o, rest, block, CONTRL_BY_OBJCT_SENSOR);
            }
        }
        o->luxFlag = o->DimmerCtrlflag = (level == 0 || level == 1000);
    });
}

// Called once per pass for an enabled motion sensor. The end counter moves only after the first
// one has reached zero, so the two hold times run one after the other.
void hold_timers(sensor_t* s, Actions& acts) {
    s->runDpid = 0;
    // With neither timer set there is no hold time left, and constant light stops as well.
    if (!s->runTimeFirst && !s->runTimeEnd) {
        s->luxRunStatus = 0;
        return;
    }
    FLOG(HISTORY_TYPE_SENSOR_ROUTE, "sensor move addr :%d,channel:%d,runTimeFirst value:%d,runTimeEnd:%d", s->address,
         s->channel, s->runTimeFirst, s->runTimeEnd);
    if (s->runTimeFirst) {
        --s->runTimeFirst;
        s->runDpid = 1;
        s->contrlOtherPro = 0;
        if (s->runTimeFirst == 0) {
            s->luxRunStatus = 0;
            drive_node(s, 1, acts);
        }
    } else if (--s->runTimeEnd == 0) {
        s->luxRunStatus = 0;
        s->contrlOtherPro = 0;
        s->runDpid = 3;
        drive_node(s, 3, acts);
    }
}

// A light sensor regulating its own outputs.
void light_regulation(sensor_t* s, Actions& acts) {
    const int lux = light_level(s->gwSn, s->channel, s->address, s->instanceNo);
    if (function_infor.sensor_debug_flag)
        LOG_DEBUG("++++++++++++++++++Lulum sensor brightness:%d,status:%d", lux, s->status);
    if (lux < 0) return;
    sensorDpid_t* n = first_node(s, 3);
    if (!n) return;
    for_own_outputs(n, [&](outObj_t* o) {
        if (o->devType == SENSOR_OUT_SCENE) return;
        const uint16_t level = regulate(s, o, n->luxValue[0], n->luxValue[1], lux);
        FLOG(HISTORY_TYPE_SENSOR_ROUTE, "[%s]sensor addr:%d, out obj addr:%d, brightness:%d,cur illum:%d\n",
             "SensorRunRoute", s->address, o->address, level, lux);
        uint8_t block[32];
        fill_level_block(block, o, level);
        if (o->DimmerCtrlflag != 1) {
            acts.add(o, kDimmer, block, CONTRL_BY_OBJCT_SENSOR);
            const uint32_t rest = o->proDpid & ~kDimmer;
            if (rest) acts.add(o, rest, block, CONTRL_BY_OBJCT_SENSOR);
        }
        // Set after sending, so the limit level goes out once. sensor_pid_handle clears the flag
        // when the light calls for a move away from that limit.
        if (level == 0 || level == 1000) o->DimmerCtrlflag = 1;
    });
}

// ---- the blink route ----

sensor_blink_pass_t blink;

int write_frame(const uint8_t* f, uint16_t n) { return op(&sensor_engine_ops_t::write_frame, uart_dali_write)(f, n); }

void blink_frame(uint16_t channel, uint8_t address_byte, uint8_t cmd) {
    const uint8_t payload[4] = {0x00, static_cast<uint8_t>(channel), address_byte, cmd};
    uint8_t frame[16];
    // A length of 0 means that the frame could not be packed, and then nothing is written to the
    // bus.
    const size_t n = mcu_frame_pack(0xA3, 0x3A, MCU_CMD_FORWARD_16, payload, sizeof payload, frame, sizeof frame);
    if (n) write_frame(frame, static_cast<uint16_t>(n));
}

void blink_output(const clc_object_t& o, uint8_t cmd) {
    if (o.devType == SENSOR_OUT_SCENE) return;  // a scene has no address of its own to flash
    if (o.devType != kGroup) {
        // DALI puts a short address in bits 1 to 6 and marks a command with bit 0, so address 5
        // becomes 0x0B. Only 0 to 63 exist, so others are skipped.
        if (o.address < 64) blink_frame(o.channel, static_cast<uint8_t>(2 * o.address + 1), cmd);
        return;
    }
    if (o.address == 0xFFFF) {
        // The group address 0xFFFF stands for the whole channel and uses the DALI broadcast byte,
        // which reaches every lamp with one frame.
        blink_frame(o.channel, 0xFF, cmd);
        return;
    }
    // A group flashes through the DALI group backing it on the channel, else member by member.
    const int dali = find_dali_group_of_group(o.channel, o.address);
    if (dali >= 0 && dali < 16) {
        // The DALI group address byte starts at 0x81 and goes up by 2 per group, so group 3
        // becomes 0x87.
        blink_frame(o.channel, static_cast<uint8_t>(0x81 + 2 * dali), cmd);
        return;
    }
    if (dali == DALI_GROUP_ALL_GEAR) {
        blink_frame(o.channel, 0xFF, cmd);
        return;
    }
    // A DALI channel has 64 short addresses, so the array can hold a member for each of them.
    g_device_t members[64];
    const int n = group_members_on_channel(o.channel, o.address, members, 64);
    for (int i = 0; i < n; ++i)
        if (members[i].address < 64)
            blink_frame(members[i].channel, static_cast<uint8_t>(2 * members[i].address + 1), cmd);
}

}  // namespace

// Only the pointer is stored, so the table must outlive its use. Null brings the real functions
// back.
void sensor_engine_ops_set(const sensor_engine_ops_t* ops) { test_ops.store(ops); }

namespace {
// Counts the locks this thread holds through sensor_lock. It is per thread, so it needs no
// protection and says nothing about other threads.
thread_local int t_sensor_held = 0;
}

// Waits for the mutex. The calling thread must not hold it already, as this constructor does not
// check the count.
sensor_lock::sensor_lock() {
    pulbicSenor.mutex.lock();
    owns_ = true;
    ++t_sensor_held;
}

sensor_lock::sensor_lock(try_tag) {
    // Trying a mutex this thread already holds is undefined: it counts as busy.
    if (t_sensor_held > 0) return;
    // May end without the mutex, so the caller has to test owns() before it touches the sensor
    // model.
    owns_ = pulbicSenor.mutex.try_lock();
    if (owns_) ++t_sensor_held;
}

sensor_lock::~sensor_lock() { release(); }

// Can be called early so that controls run without the mutex. The later call from the destructor
// then finds nothing owned and does nothing.
void sensor_lock::release() {
    if (!owns_) return;
    owns_ = false;
    --t_sensor_held;
    pulbicSenor.mutex.unlock();
}

bool sensor_lock_held_here() { return t_sensor_held > 0; }

// Moves the level one step per call, with the step size taken from the distance to the range.
// Inside the range, both ends included, the level and the flags stay as they are.
uint16_t sensor_pid_handle(int LuxMin, int LuxMax, int curLux, int curObjValue, uint8_t* dimCtrlflag,
                           uint8_t* luxFlag) {
    int v = curObjValue;
    if (curLux < LuxMin) {
        // Already at full level: the flags are left alone, which lets the callers recognise the
        // repeat and send nothing.
        if (v >= 1000) return static_cast<uint16_t>(v);
        *dimCtrlflag = *luxFlag = 0;
        const int d = LuxMin - curLux;
        // A minimum of 300 and a reading of 50 give a shortfall of 250 and a step of 30, so 400
        // becomes 430. The sum may pass 1000; regulate cuts it back.
        return static_cast<uint16_t>(v + (d > 499 ? 200 : d > 399 ? 150 : d > 299 ? 50 : d > 199 ? 30 : 10));
    }
    if (curLux <= LuxMax) return static_cast<uint16_t>(v);
    LOG_DEBUG("[%s]---luxFlag:%d,curObjValue:%d", "sensor_pid_handle", *luxFlag, v);
    // An output that regulation has switched off stays at 0. One that is at 0 without that flag is
    // given 100 instead.
    if (v == 0) return *luxFlag == 1 ? 0 : 100;
    if (v < 0) return static_cast<uint16_t>(v);
    *dimCtrlflag = 0;
    const int e = curLux - LuxMax;
    // Marks that regulation itself switched the output off, which the check for level 0 above
    // relies on in the next call.
    auto off = [&]() -> int {
        *luxFlag = 1;
        return 0;
    };
    // The ladders shrink the step when the level is too low for a large one. With 600 too much
    // light, level 80 fails the tests for 300 and 100 and drops by 20 to 60, while level 25 goes
    // straight to off.
    auto ladder3 = [&]() -> int { return v > 29 ? v - 10 : off(); };
    auto ladder2 = [&]() -> int { return v > 50 ? v - 20 : ladder3(); };
    auto ladder1 = [&]() -> int { return v > 100 ? v - 50 : ladder2(); };
    int r;
    if (e > 500)
        r = v > 300 ? v - 250 : ladder1();
    else if (e > 400)
        r = v > 200 ? v - 200 : ladder1();
    else if (e > 300)
        r = v > 150 ? v - 150 : ladder1();
    else if (e > 200)
        r = v > 100 ? v - 100 : ladder2();
    else if (e > 100)
        r = v > 50 ? v - 50 : ladder3();
    else if (e > 50)
        r = v > 30 ? v - 30 : ladder3();
    else
        r = v > 9 ? v - 10 : off();
    return static_cast<uint16_t>(r);
}

// Builds and sends the status message that peers read. If memory runs out before the text is
// ready, nothing is sent and the caller is not told.
void makeFrameSensorUdp(sensor_t id, uint8_t dpid, uint16_t value, const sensor_t* cur) {
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return;
    const std::string me = own_sn();
    cJSON_AddStringToObject(root.get(), "gwSn", me.c_str());
    cJSON_AddStringToObject(root.get(), "cmd", "devStatus");
    cJSON* data = cJSON_AddArrayToObject(root.get(), "data");
    cJSON* item = cJSON_CreateObject();
    if (!data || !item) {
        // The item is not yet part of the message tree, so it has to be freed here. Deleting a
        // null item is allowed in cJSON.
        cJSON_Delete(item);
        return;
    }
    cJSON_AddItemToArray(data, item);
    cJSON_AddStringToObject(item, "devType", sensor_type_text(id.devType, id.instanceNo).c_str());
    cJSON_AddNumberToObject(item, "channel", id.channel);
    cJSON_AddNumberToObject(item, "address", id.address);
    // The mode is added only if the reporter is the sensor itself. When a linked sensor reports,
    // its message must not carry the mode of the sensor it is linked to.
    if (cur && cur->devType == id.devType && cur->channel == id.channel && cur->address == id.address &&
        cur->instanceNo == id.instanceNo && sn_eq(cur->gwSn, id.gwSn))
        sensor_mode_attach(item, cur);
    cJSON* prop = cJSON_AddObjectToObject(item, "property");
    if (!prop) return;
    cJSON_AddNumberToObject(prop, "dpid", dpid);
    cJSON_AddNumberToObject(prop, "value", value);
    char* text = cJSON_Print(root.get());
    if (!text) return;
    // The text is freed right after this call, so a replacement function must copy it if it wants
    // to keep it.
    op(&sensor_engine_ops_t::multicast, real_multicast)(text);
    cJSON_free(text);
}

// Returns 0 only when the configuration is being changed, which tells the caller to keep the event
// and try again. Dropped events and those that match no sensor return 1, as they are finished.
int sensor_handle(sensor_t id, sensorDpid_t node, uint16_t inputValue, uint8_t inFlag) {
    SourceScope source;
    if (mqtt_cmd_status.mqttSensorHandle.load()) return 0;
    // A relayed event that names this gateway's own serial number is not a peer's: dropped.
    if (inFlag && is_own(id.gwSn)) {
        LOG_INFO("relayed sensor event with own serial dropped channel:%u address:%u", id.channel, id.address);
        return 1;
    }
    if (function_infor.sensor_debug_flag && id.devType == DEV_TYPE_MOTION)
        LOG_DEBUG("input sensor gwSn:%s,devType:%04X,channel:%d,addr:%d,Vaddr:%d,instanceValue:%d,dpid:%d,"
                  "inputValue:%d,inFlag:%d",
                  id.gwSn, id.devType, id.channel, id.address & 0xFF, id.address, id.address >> 8, node.dpid,
                  inputValue, inFlag);
    Actions acts;
    {
        // Declared before the lock and kept until the controls have run, so the command flags
        // cover the actual driving and not just the decision.
        CmdFlags flags;
        SensorLock lk;
        handle_locked(id, node.dpid, inputValue, inFlag, acts, flags);
        // Has to come before run(): a control may take the sensor mutex itself and would deadlock
        // on this thread.
        lk.release();
        acts.run();
    }
    return 1;
}

// Handles at most one event per call. While an event is held, the ring is not read, so newer
// events cannot overtake it.
void SensorCacheRouteHandl() {
    if (!held_event.held) {
        uint8_t f[64] = {};
        uint16_t n = 0;
        // Ten bytes are the fixed part before the serial number; a shorter frame cannot be decoded
        // and is dropped.
        if (sensorFrameRead(f, &n) != FRAME_RING_OK || n < 10) return;
        // The frame has already left the ring, so events read during a bus search or MCU upgrade
        // are discarded rather than replayed late. An event held earlier is kept.
        if (engine_paused()) return;
        HeldEvent e;
        e.id.devType = static_cast<uint16_t>(f[0] << 8 | f[1]);
        e.id.channel = static_cast<uint16_t>(f[2] << 8 | f[3]);
        e.id.address = f[4];
        e.id.instanceNo = f[5];
        e.node.dpid = f[6];
        e.value = static_cast<uint16_t>(f[7] << 8 | f[8]);
        e.inFlag = f[9];
        // The serial number fills the rest of the frame: 26 bytes leave 16. The caps keep the copy
        // inside both the frame buffer and the 16 characters allowed.
        size_t sn = n > 64 ? 54 : n - 10;
        if (sn > 16) sn = 16;
        memcpy(e.id.gwSn, f + 10, sn);
        e.id.gwSn[sn] = 0;
        if (sensor_handle(e.id, e.node, e.value, e.inFlag) == 0) {
            e.held = true;
            held_event = e;
        }
        return;
    }
    if (engine_paused()) return;
    if (sensor_handle(held_event.id, held_event.node, held_event.value, held_event.inFlag) > 0)
        held_event.held = false;
}

int sensor_thread_has_work() {
    return held_event.held || sensor_strategy_waiting() || frame_ring_pending(FRAME_RING_SENSOR) ? 1 : 0;
}

// Queues a peer's event for the engine instead of handling it here, so it takes the same path as
// bus events. Returns 1 if it was queued, 0 if it was rejected or the ring did not accept it.
int sensor_peer_event(const char* gwSn, uint16_t devType, uint8_t instanceNo, uint16_t channel, uint16_t address,
                      uint8_t dpid, uint16_t value) {
    if (!gwSn || is_own(gwSn)) return 0;
    // Looks at 17 characters so that a serial number longer than 16 is noticed and rejected, not
    // cut down to a different identity. The address must fit in the single byte the frame has for
    // it.
    const size_t n = strnlen(gwSn, 17);
    if (n == 0 || n > 16 || address > 0xFF || (devType != DEV_TYPE_MOTION && devType != DEV_TYPE_ILLUMINANCE))
        return 0;
    uint8_t f[64] = {};
    f[0] = static_cast<uint8_t>(devType >> 8);
    f[1] = static_cast<uint8_t>(devType);
    f[2] = static_cast<uint8_t>(channel >> 8);
    f[3] = static_cast<uint8_t>(channel);
    f[4] = static_cast<uint8_t>(address);
    f[5] = instanceNo;
    f[6] = dpid;
    f[7] = static_cast<uint8_t>(value >> 8);
    f[8] = static_cast<uint8_t>(value);
    // Marks the event as relayed, which keeps handle_locked from sending it out to the peers
    // again.
    f[9] = 1;
    memcpy(f + 10, gwSn, n);
    return sensorFrameWrite(f, static_cast<uint16_t>(10 + n)) == FRAME_RING_OK ? 1 : 0;
}

namespace {
struct sensorUdp_t {
    uint8_t instanceNo, addr;
    uint16_t devType, channel, value;
    char gwSn[17];
};
struct public_sensor_udp_t {
    std::mutex mutex;
    std::vector<sensorUdp_t> sensorUdp;
} public_sensor_udp;
}  // namespace

// Stores the last light value per peer sensor. A known identity is updated in place even when the
// list is full, since the size check comes after the search.
void insert_udp_sensor(sensor_t s) {
    std::lock_guard<std::mutex> lk(public_sensor_udp.mutex);
    for (sensorUdp_t& u : public_sensor_udp.sensorUdp)
        if (sn_eq(u.gwSn, s.gwSn) && u.devType == s.devType && u.channel == s.channel && u.addr == s.address &&
            u.instanceNo == s.instanceNo) {
            u.value = s.curLuxValue;
            return;
        }
    // Bounded: a sender inventing identities cannot grow it without end.
    if (public_sensor_udp.sensorUdp.size() >= kPeerLightMax) return;
    sensorUdp_t u{};
    u.instanceNo = s.instanceNo;
    u.addr = static_cast<uint8_t>(s.address);
    u.devType = s.devType;
    u.channel = s.channel;
    u.value = s.curLuxValue;
    snprintf(u.gwSn, sizeof u.gwSn, "%.16s", s.gwSn);
    public_sensor_udp.sensorUdp.push_back(u);
}

// One pass over all sensors with the mutex held, collecting controls that are carried out after it
// is released.
void SensorRunRoute() {
    SourceScope source;
    if (function_infor.sensor_debug_flag) LOG_DEBUG("%s--------------", "SensorRunRoute");
    Actions acts;
    int colour_actions = 0;
    // Does not wait for a busy mutex. The pass is skipped, so the counters lose no value but
    // finish one pass later.
    SensorLock lk(sensor_lock::try_once);
    if (!lk.owns()) {
        LOG_DEBUG("[%s]----wait for mutex lock err:%d", "SensorRunRoute", EBUSY);
        return;
    }
    const bool blinking = blink_pending();
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        if (s->rebackClcFlag) {
            LOG_DEBUG("type:%04X,address:%d,rebackClcFlag:%d,rebackClcCount:%d", s->devType, s->address,
                      s->rebackClcFlag, s->rebackClcCount);
            // The acknowledgement ends once its flashes are over, so the replay has the last word.
            if (s->rebackClcCount + 1 < 3 || blinking) {
                if (s->rebackClcCount + 1 < 3) ++s->rebackClcCount;
                continue;
            }
            s->rebackClcCount = s->runStatus = s->threeStepStatus = s->luxRunStatus = 0;
            s->runTimeFirst = s->runTimeEnd = 0;
            s->rebackClcFlag = s->contrlOtherPro = 0;
            // Replays occupancy and then vacancy, so the outputs leave the flashing state through
            // the normal steps. The frames go through the ring because the engine needs the mutex
            // that is held here.
            write_replay_frame(s, 2);
            write_replay_frame(s, 1);
            continue;
        }
        if (countdowns(s)) continue;
        // A motion sensor with links is processed even if its own status is off, because linked
        // sensors can still trigger it.
        if (s->devType == DEV_TYPE_MOTION && (s->LinkFlag != 0 || s->status == 1)) {
            if (function_infor.sensor_debug_flag)
                FLOG(HISTORY_TYPE_SENSOR_ROUTE,
                     "[%s]--sensor address:%d,channel:%d, instanceNo:%d,LinkFlag:%04x,runStatus:%d,luxRunStatus:%d",
                     "SensorRunRoute", s->address & 0xFF, s->channel, s->address >> 8, s->LinkFlag, s->runStatus,
                     s->luxRunStatus);
            // Regulation comes before the timers, so when a hold time ends in this pass its
            // controls are queued after the dimming and decide the final state.
            if (s->luxRunStatus == 1) motion_regulation(s, acts, colour_actions);
            if (s->runStatus == SENSOR_RUN_STATUS_ENABLE) hold_timers(s, acts);
        } else if (s->devType == DEV_TYPE_ILLUMINANCE && s->status == 1 && s->luxRunFlag == 1) {
            light_regulation(s, acts);
        }
    }
    lk.release();
    acts.run();
}

// Brings the run state of all sensors back to the start. The mode, its countdown and the
// configured hold times are not touched.
int set_sensor_init() {
    SensorLock lk;
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        s->threeStepStatus = s->occpySendFlag = 0;
        s->runTimeFirst = s->runTimeEnd = 0;
        s->rebackClcCount = s->rebackClcFlag = s->contrlOtherPro = 0;
        s->luxRunStatus = s->luxColourSettleState = 0;
        s->luxColourSettleDeadlineMs = 0;
    }
    return 1;
}

// Flashes the outputs of a sensor's occupancy node so that it can be found. Returns the sensor's
// multicast flag, or 0 for a null serial number or an unknown sensor.
int reback_sensor_clc(uint16_t devType, uint16_t channel, uint16_t address, const char* gwSn) {
    if (!gwSn) return 0;
    LOG_DEBUG("[%s]--in devType:%04X,channle:%d,addr:%d,gw:%s", "reback_sensor_clc", devType, channel, address, gwSn);
    FLOG(HISTORY_TYPE_SENSOR_OTHER, "[%s]--in devType:%04X,channle:%d,addr:%d,gw:%s", "reback_sensor_clc", devType,
         channel, address & 0xFF, gwSn);
    SensorLock lk;
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        if (function_infor.sensor_debug_flag)
            LOG_DEBUG("[%s]--devType:%04X,channle:%d,addr:%d,gw:%s", "reback_sensor_clc", s->devType, s->channel,
                      s->address, s->gwSn);
        if (s->devType != devType || s->channel != channel || s->address != address || !sn_eq(s->gwSn, gwSn)) continue;
        s->rebackClcCount = 0;
        s->rebackClcFlag = 1;
        sensorDpid_t* n = first_node(s, 2);
        // Without an occupancy node there is nothing to flash here and peers are not asked, but
        // the flag set above still makes the run route replay the sensor's events.
        if (!n) return s->sendMulicastFlag;
        if (s->sendMulicastFlag == 1) {
            sensor_t id{};
            id.devType = devType;
            id.channel = channel;
            id.address = address;
            snprintf(id.gwSn, sizeof id.gwSn, "%.16s", gwSn);
            // The value 0xFFFF tells peers that this is a flash request, not a real occupancy. The
            // null sensor keeps mode data out of the message.
            makeFrameSensorUdp(id, 2, 0xFFFF, nullptr);
        }
        queue_blink(n);
        return s->sendMulicastFlag;
    }
    return 0;
}

// Sends one flash command to every queued output per call, so the spacing of the flashes follows
// from how often this is called.
void clc_objcet_route() {
    SourceScope source;
    bool last = false;
    {
        // If the list is busy, the step is left for the next call. An empty list returns before
        // blink.next(), so idle calls do not use up flash steps.
        std::unique_lock<std::mutex> lk(public_clic_object.mutex, std::try_to_lock);
        if (!lk.owns_lock() || public_clic_object.clc_object.empty()) return;
        last = blink.next();
        // The list stays locked while the frames are written, so queue_blink waits and cannot
        // change it in the middle of a pass.
        for (const clc_object_t& o : public_clic_object.clc_object) blink_output(o, blink.cmd);
        if (last) public_clic_object.clc_object.clear();
    }
    if (!last) return;
    blink.reset();
    std::lock_guard<std::mutex> lk(public_clic_object.mutex);
    public_clic_object.clc_object.clear();
}
