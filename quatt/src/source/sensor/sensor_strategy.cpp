// Sensor strategies and output hold: manual controls of lights that motion sensors drive are
// queued as strategies and applied one per sensor-thread tick by the sensor's mode; enabled
// sensors hold the properties of their outputs against the automatic controls.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "group/group.h"
#include "sensor/sensor.h"
#include "platform/owners.h"

namespace {

// Decides which fields of a queued entry count. By channel only channel is used, by output the
// target type, channel and address, and by group the address holds the group id. By sensor is the
// zero value, and set_sensor_strategy handles it in its final else branch, together with any value
// not listed here.
enum sensor_strategy_type_e : uint8_t {
    SENSOR_STRATEGY_BY_SENSOR = 0,
    SENSOR_STRATEGY_BY_CHANNEL = 1,
    SENSOR_STRATEGY_BY_OUTPUT = 2,
    SENSOR_STRATEGY_BY_GROUP = 3,
};

constexpr uint8_t SENSOR_OCCUPY = 0;
constexpr uint32_t kColourBits = 0x7E068;

// The mutex guards the head pointer and every node behind it. Nodes are allocated in
// add_sensor_strategy_data and owned by the list until remove_applied or sensor_strategy_clear
// frees them.
struct public_sensor_strategy_t {
    std::mutex mutex;
    sensor_strategy_t* sensor_strategy = nullptr;
};
public_sensor_strategy_t public_sensor_strategy;

// The control source is SENSOR while a strategy is applied, and restored on every return.
struct SensorSource {
    // Keeping the previous value makes nesting work: when set_sensor_strategy calls
    // set_sensor_run_status, the inner object saves and restores 1, and the outer one then puts
    // back the original flag.
    uint8_t old;
    SensorSource() : old(gDaliCmdFlagObj.sensorContrlFlag) { gDaliCmdFlagObj.sensorContrlFlag = 1; }
    ~SensorSource() { gDaliCmdFlagObj.sensorContrlFlag = old; }
};

bool sn_eq(const char* a, const char* b) { return strncmp(a, b, 16) == 0; }

// The length is capped at 16, so a serial that fills those 16 bytes without a terminator is still
// read correctly.
std::string own_sn() { return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, 16)); }

bool is_group_member(uint16_t type, uint16_t addr, uint16_t ch, uint16_t groupId) {
    g_device_t d{};
    d.deviceType = type;
    d.address = addr;
    d.channel = ch;
    const int r = tryFindDeviceFromGroup(d, groupId, ch);
    return r == 1 || r == -2;  // a busy group model counts as a match
}

// Moves one sensor to the run state its mode calls for after a manual control. The caller must
// hold the sensor mutex. Modes other than auto and manual are left untouched.
void mode_rule(sensor_t* s, uint16_t brightness) {
    if (s->sensor_mode.type == SENSOR_MODE_AUTO) {
        s->runStatus = SENSOR_RUN_STATUS_IDLE;
        // Auto mode ignores the brightness: with a time value of 0 the sensor just goes idle, with
        // a positive one it is suspended. Both run timers are zeroed here, so a caller that wants
        // them set has to do so after this call.
        if (s->sensor_mode.timeValue > 0) {
            s->sensor_mode.timeValueOld = s->sensor_mode.timeValue;
            s->runTimeFirst = s->runTimeEnd = 0;
            s->runStatus = SENSOR_RUN_STATUS_SUSPEND;
        }
    } else if (s->sensor_mode.type == SENSOR_MODE_MANUAL) {
        // In manual mode switching on suspends the sensor. Switching off either starts the delayed
        // mode, when a time value is set, or enables the sensor at once with its step state and
        // timers reset.
        if (brightness != 0) {
            s->runStatus = SENSOR_RUN_STATUS_SUSPEND;
        } else if (s->sensor_mode.timeValue > 0) {
            s->sensor_mode.timeValueOld = s->sensor_mode.timeValue;
            s->runStatus = SENSOR_RUN_STATUS_SUSPEND;
            // From here on the sensor no longer passes the auto-or-manual tests of the channel,
            // output and group strategies, and mode_rule itself does nothing for it until its mode
            // is set again.
            s->sensor_mode.type = SENOSR_MODE_MANUAL_DELAY;
        } else {
            s->runStatus = SENSOR_RUN_STATUS_ENABLE;
            s->threeStepStatus = SENSOR_OCCUPY;
            s->luxRunStatus = 0;
            s->runTimeFirst = s->runTimeEnd = 0;
        }
    }
}

// Reached only for output and group strategies; channel strategies never look at outputs.
bool output_matches(const sensor_strategy_t& e, const outObj_t* o) {
    if (e.strategyType == SENSOR_STRATEGY_BY_OUTPUT) {
        if (o->devType == e.targetDevType && o->channel == e.channel && o->address == e.address) return true;
        // A sensor driving a group is also affected when a single member of that group is
        // controlled by hand.
        return o->devType == DEV_TYPE_LOCAL_GROUP && is_group_member(e.targetDevType, e.address, e.channel, o->address);
    }
    // For a group strategy e.address is the group id: a group output must be that very group,
    // while a single device must be a member of it.
    if (o->devType == DEV_TYPE_LOCAL_GROUP) return o->address == e.address;
    return is_group_member(o->devType, o->address, o->channel, e.address);
}

// Caller holds the sensor mutex.
void apply_to_outputs(const sensor_strategy_t& e) {
    const std::string me = own_sn();
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        if (s->devType != DEV_TYPE_MOTION || s->status != 1) continue;
        if (s->sensor_mode.type != SENSOR_MODE_AUTO && s->sensor_mode.type != SENSOR_MODE_MANUAL) continue;
        // Ends all three inner loops at the first match, so the mode rule runs at most once per
        // sensor however many of its outputs fit.
        bool hit = false;
        for (sensorDpid_t* n = s->sensorDpid; n && !hit; n = n->next) {
            // Only outputs under dpid 2 nodes are considered, and below only those that belong to
            // this gateway's own serial.
            if (n->dpid != 2) continue;
            for (sensorGwobj_t* g = n->sensorGwobj; g && !hit; g = g->next) {
                if (me != g->gwSn) continue;
                for (outObj_t* o = g->outObj; o && !hit; o = o->next) hit = output_matches(e, o);
            }
        }
        if (hit) mode_rule(s, e.brightness);
    }
}

// Strategy mutex held: the head goes to the tail when there are several entries.
void rotate() {
    // Used when the sensor model is busy, so that the next tick tries a different entry. A, B, C
    // becomes B, C, A; an empty list or a single entry stays as it is.
    sensor_strategy_t* h = public_sensor_strategy.sensor_strategy;
    if (!h || !h->next) return;
    public_sensor_strategy.sensor_strategy = h->next;
    // Cut the old head loose before it is appended, otherwise its link to the second entry would
    // close the list into a ring.
    h->next = nullptr;
    sensor_strategy_t* t = public_sensor_strategy.sensor_strategy;
    while (t->next) t = t->next;
    t->next = h;
}

// The caller holds the strategy mutex from picking the entry until this removal, so the entry
// cannot have been changed or freed in between.
void remove_applied(const sensor_strategy_t& e) {
    if (!public_sensor_strategy.sensor_strategy) {
        printf("[%s]-->local  list is null\n", "delete_sensor_strategy");
        return;
    }
    // Walking the address of each link lets the head and inner nodes be unlinked in the same way,
    // without a special case.
    for (sensor_strategy_t** p = &public_sensor_strategy.sensor_strategy; *p; p = &(*p)->next) {
        sensor_strategy_t* x = *p;
        if (x->address == e.address && x->channel == e.channel && x->devType == e.devType &&
            x->strategyType == e.strategyType && x->targetDevType == e.targetDevType && x->instanceNo == e.instanceNo) {
            *p = x->next;
            delete x;
            return;
        }
    }
}

}  // namespace

void sensor_strategy_clear() {
    std::lock_guard<std::mutex> lk(public_sensor_strategy.mutex);
    free_list(public_sensor_strategy.sensor_strategy);
    // The head is reset under the same lock that covered the freeing, so no other thread can pick
    // up a freed node.
    public_sensor_strategy.sensor_strategy = nullptr;
}

void add_sensor_strategy_data(sensor_strategy_t st) {
    st.gwSn[sizeof st.gwSn - 1] = 0;
    {
        std::lock_guard<std::mutex> lk(public_sensor_strategy.mutex);
        // tail points at the link to be filled: the head pointer for an empty list, otherwise the
        // next field of the last node once the walk has ended.
        sensor_strategy_t** tail = &public_sensor_strategy.sensor_strategy;
        for (; *tail; tail = &(*tail)->next) {
            sensor_strategy_t* x = *tail;
            // Two instances of one input device are two sensors: each keeps its own entry.
            if (x->address == st.address && x->devType == st.devType && x->channel == st.channel &&
                x->strategyType == st.strategyType && x->targetDevType == st.targetDevType && sn_eq(x->gwSn, st.gwSn) &&
                x->instanceNo == st.instanceNo) {
                // A repeated control of the same target overwrites the brightness and keeps its
                // place in the queue. Brightness 0 followed by 80 before the next tick leaves one
                // entry with 80, and the 0 is never applied.
                x->brightness = st.brightness;
                // A null tail marks the duplicate case, so the append below is skipped.
                tail = nullptr;
                break;
            }
        }
        if (tail) {
            auto* n = new (std::nothrow) sensor_strategy_t(st);
            if (!n) {
                LOG_DEBUG("[%s],malloc error!", "add_sensor_strategy");
                return;
            }
            // st was copied whole, including whatever next it carried, and the new node has to end
            // the list.
            n->next = nullptr;
            *tail = n;
        }
    }
    // A command's strategy waits for its reply: the sensor thread applies one per tick anyway.
    frame_ring_kick(sensor_thread_waker());
    FLOG(HISTORY_TYPE_SENSOR_OTHER, "bind automate devType:%04X,address:%d,gwSn:%s,inBrightness:%d", st.devType,
         st.address, st.gwSn, st.brightness);
}

frame_ring_waker& sensor_thread_waker() {
    // Never destroyed: the sensor thread may still wait on it while the process exits.
    static frame_ring_waker& w = *new frame_ring_waker;
    return w;
}

// The answer is a snapshot: other threads may add or remove entries as soon as the lock is
// dropped.
int sensor_strategy_waiting() {
    std::lock_guard<std::mutex> lk(public_sensor_strategy.mutex);
    return public_sensor_strategy.sensor_strategy ? 1 : 0;
}

// All other fields stay zero, so repeated controls of one channel compare equal in
// add_sensor_strategy_data and share one entry.
void add_sensor_channel_strategy(uint16_t channel, uint16_t brightness) {
    sensor_strategy_t s{};
    s.strategyType = SENSOR_STRATEGY_BY_CHANNEL;
    s.channel = channel;
    s.brightness = brightness;
    add_sensor_strategy_data(s);
}

void add_sensor_output_strategy(device_infor_class target, uint16_t brightness) {
    sensor_strategy_t s{};
    s.strategyType = SENSOR_STRATEGY_BY_OUTPUT;
    // The controlled light goes into address, channel and targetDevType, while devType, which
    // names the input device in sensor strategies, stays 0.
    s.address = target.mDevAddr;
    s.channel = target.channel;
    s.targetDevType = target.mDevType;
    s.brightness = brightness;
    add_sensor_strategy_data(s);
}

void add_sensor_group_strategy(uint16_t groupId, uint16_t brightness) {
    sensor_strategy_t s{};
    s.strategyType = SENSOR_STRATEGY_BY_GROUP;
    s.address = groupId;
    s.brightness = brightness;
    add_sensor_strategy_data(s);
}

// Returns 0 only when the sensor mutex is busy. An unknown sensor also returns 1, so
// set_sensor_strategy drops that entry instead of retrying it for ever.
int set_sensor_run_status(sensor_t q, uint16_t brightness) {
    SensorSource src;
    // Reached with the sensor mutex already held on this thread, the model is used as it is.
    const bool nested = sensor_lock_held_here();
    // Declared at function scope so that the lock, when taken here, lasts until return; in the
    // nested case it stays empty and the outer holder keeps ownership.
    std::unique_ptr<sensor_lock> lk;
    if (!nested) {
        lk = std::make_unique<sensor_lock>(sensor_lock::try_once);
        if (!lk->owns()) {
            LOG_DEBUG("[%s] ----try lock ret:%d", __func__, EBUSY);
            return 0;
        }
    }
    LOG_DEBUG("[%s] in sensor gwSn:%s, devType:%04X,channel:%d address:%d", __func__, q.gwSn, q.devType, q.channel,
              q.address);
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        if (!(sn_eq(s->gwSn, q.gwSn) && s->devType == q.devType && s->channel == q.channel && s->address == q.address &&
              (q.instanceNo == 0 || s->instanceNo == q.instanceNo)))
            continue;
        FLOG(HISTORY_TYPE_SENSOR, "[%s]sensor type:%04X,addr:%d, mode:%d,timeValue:%d,brightness:%d", __func__,
             s->devType, s->address, s->sensor_mode.type, s->sensor_mode.timeValue, brightness);
        // The run timers are loaded only for an auto sensor with a hold time that was switched on.
        // This happens after mode_rule, which zeroes them.
        const bool arm = s->sensor_mode.type == SENSOR_MODE_AUTO && s->sensor_mode.timeValue > 0 && brightness != 0;
        mode_rule(s, brightness);
        if (arm) {
            bool first_done = false;
            for (sensorDpid_t* n = s->sensorDpid; n; n = n->next) {
                // Within each node the first condition with dpid 1 supplies the time. If node 1
                // has the value 300 there and node 3 has 60, runTimeFirst becomes 300 and
                // runTimeEnd 60. A missing or zero value leaves the timer at the 0 set by
                // mode_rule, and the scan stops at node 3.
                const runCondition_t* c = n->runCondition;
                while (c && c->dpid != 1) c = c->next;
                if (n->dpid == 1 && !first_done && c) {
                    first_done = true;
                    if (c->value[0]) s->runTimeFirst = s->runTimeFirstOld = c->value[0];
                } else if (n->dpid == 3) {
                    if (c && c->value[0]) s->runTimeEnd = s->runTimeEndOld = c->value[0];
                    break;
                }
            }
            LOG_DEBUG("++++++++++++sensor move addr :%d ,runTimeFirst value:%d,runTimeEnd:%d", s->address,
                      s->runTimeFirst, s->runTimeEnd);
        }
        break;
    }
    LOG_DEBUG("[%s]---end!", __func__);
    return 1;
}

void set_sensor_strategy() {
    SensorSource src;
    // Only tries the lock, so the sensor thread never waits here for a thread that is adding an
    // entry; the queue is left for a later tick.
    std::unique_lock<std::mutex> lk(public_sensor_strategy.mutex, std::try_to_lock);
    if (!lk.owns_lock()) {
        LOG_INFO("[%s]----trylock:%d,%s", __func__, EBUSY, strerror(EBUSY));
        return;
    }
    if (!public_sensor_strategy.sensor_strategy) return;
    const sensor_strategy_t e = *public_sensor_strategy.sensor_strategy;
    LOG_DEBUG("[%s]---devType:%04X,addr:%d,brightness:%d", __func__, e.devType, e.address, e.brightness);
    if (e.strategyType == SENSOR_STRATEGY_BY_CHANNEL || e.strategyType == SENSOR_STRATEGY_BY_OUTPUT ||
        e.strategyType == SENSOR_STRATEGY_BY_GROUP) {
        // The sensor mutex is taken while the strategy mutex is held. Because it is only tried, a
        // thread that holds the sensor mutex and waits to queue a strategy cannot deadlock with
        // this one.
        sensor_lock sl(sensor_lock::try_once);
        if (!sl.owns()) {
            rotate();
            return;
        }
        if (e.strategyType == SENSOR_STRATEGY_BY_CHANNEL) {
            for (sensor_t* s = pulbicSenor.sensor; s; s = s->next)
                if (s->devType == DEV_TYPE_MOTION && s->channel == e.channel && s->status == 1 &&
                    (s->sensor_mode.type == SENSOR_MODE_AUTO || s->sensor_mode.type == SENSOR_MODE_MANUAL))
                    mode_rule(s, e.brightness);
        } else {
            apply_to_outputs(e);
        }
    } else {
        // A sensor strategy is turned into a query for set_sensor_run_status, which takes the
        // sensor mutex itself; an instanceNo of 0 fits any instance.
        sensor_t q{};
        snprintf(q.gwSn, sizeof q.gwSn, "%s", e.gwSn);
        q.devType = e.devType;
        q.channel = e.channel;
        q.address = e.address;
        q.instanceNo = e.instanceNo;
        if (set_sensor_run_status(q, e.brightness) == 0) {
            rotate();
            return;
        }
    }
    // Reached whenever the model could be searched, even if no sensor matched, so each entry is
    // applied once.
    remove_applied(e);
}

uint32_t sensor_output_hold_mask(device_infor_class d) {
    // Asked from code that runs while this thread holds the sensor mutex, the mask is read
    // without locking again; any other holder makes it busy.
    std::unique_ptr<sensor_lock> lk;
    if (!sensor_lock_held_here()) {
        lk = std::make_unique<sensor_lock>(sensor_lock::try_once);
        // A busy model reports every bit as held, so the caller cannot mistake "unknown" for
        // "free"; a model without sensors reports 0.
        if (!lk->owns()) return 0xFFFFFFFFu;
    }
    if (!pulbicSenor.sensor) return 0;
    const std::string me = own_sn();
    const bool group = d.mDevType == DEV_TYPE_LOCAL_GROUP;
    uint32_t mask = 0;
    for (const sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        // Any enabled sensor holds its outputs, whatever its type, mode or node dpid, unlike the
        // motion-only search in apply_to_outputs.
        if (s->status != 1) continue;
        for (const sensorDpid_t* n = s->sensorDpid; n; n = n->next)
            for (const sensorGwobj_t* g = n->sensorGwobj; g; g = g->next) {
                if (me != g->gwSn) continue;
                for (const outObj_t* o = g->outObj; o; o = o->next) {
                    bool hit = false;
                    // The same type and address match directly, with the channel compared only for
                    // single devices. Otherwise a queried group is held through any member that is
                    // an output, and a queried device through any output group that contains it.
                    if (o->devType == d.mDevType && o->address == d.mDevAddr)
                        hit = group || o->channel == d.channel;
                    else if (group && o->devType != DEV_TYPE_LOCAL_GROUP)
                        hit = is_group_member(o->devType, o->address, o->channel, d.mDevAddr);
                    else if (!group && o->devType == DEV_TYPE_LOCAL_GROUP)
                        hit = is_group_member(d.mDevType, d.mDevAddr, d.channel, o->address);
                    if (!hit) continue;
                    mask |= o->proDpid;
                    // Holding one property widens to its companions. A proDpid of 0x0001 yields
                    // 0x3, while 0x0008 lies within kColourBits and yields 0x7E06B, which is all
                    // of those bits plus the lowest two.
                    mask |= (o->proDpid & kColourBits) ? 0x7E06Bu : 3u;
                }
            }
    }
    return mask;
}
