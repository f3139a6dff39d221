// Hand control of a light an occupancy sensor drives: the registry queues an override, the timer
// thread applies it by the sensor's mode (suspend, re-arm, manual delay).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "sensor/sensor.h"

// Holds pending overrides in a linked list under its own mutex and applies them to the sensor
// registry one at a time. add_sensor_strategy_data appends or merges a record and wakes the sensor
// thread; set_sensor_strategy takes the head, passes it to set_sensor_run_status and unlinks it
// once that returns 1. While applying, the queue mutex is held and the registry mutex is then
// tried. Both are try-locks, so the applying thread does not block, and a thread that takes the
// two in the other order cannot deadlock with it.
public_sensor_strategy_t public_sensor_strategy{};

namespace {

// Stays set while the registry is busy, so the next call retries the same record. It points into
// the list and must be cleared whenever that node is freed.
sensor_strategy_t* g_cursor = nullptr;  // the record being applied (timer thread only)

// Brightness is not part of the identity, so a newer override of the same sensor replaces the
// value of the queued one.
bool same(const sensor_strategy_t& a, const sensor_strategy_t& b) {
    return a.address == b.address && a.channel == b.channel && a.devType == b.devType && sn_eq(a.gwSn, b.gwSn);
}

// Hold time of an event node: its first time-of-day condition's value.
uint32_t hold_of(const sensorDpid_t* d) {
    // Needs the registry lock, since it walks the live rule list. Without a matching condition the
    // hold time is 0.
    for (const runCondition_t* c = d->runCondition; c; c = c->next)
        if (c->devType == SENSOR_COND_TIME && c->dpid == 1) return c->value[0];
    return 0;
}

}  // namespace

void add_sensor_strategy_data(sensor_strategy_t in) {
    in.gwSn[sizeof in.gwSn - 1] = 0;
    in.next = nullptr;
    std::lock_guard<std::mutex> lk(public_sensor_strategy.mutex);
    // tail points at the link and not at the node, so appending to an empty list needs no special
    // case.
    sensor_strategy_t** tail = &public_sensor_strategy.sensor_strategy;
    for (; *tail; tail = &(*tail)->next)
        if (same(**tail, in)) {
            (*tail)->brightness = in.brightness;
            // The queued record keeps its place and takes the latest brightness. Nothing is woken
            // here, because the record's first arrival already did that.
            return;
        }
    // If memory runs out, the override is dropped with a message and the list stays as it was.
    auto* n = static_cast<sensor_strategy_t*>(calloc(1, sizeof(sensor_strategy_t)));
    if (!n) {
        fprintf(stderr, "sensor_t pNew! \n");
        return;
    }
    *n = in;
    *tail = n;
    // A command's strategy waits for its reply: the sensor thread takes one per tick anyway.
    frame_ring_kick(sensor_thread_waker());
    FLOG(HISTORY_TYPE_SENSOR, "bind automate devType:%04X,address:%d,gwSn:%s,inBrightness:%d", in.devType, in.address,
         reinterpret_cast<char*>(in.gwSn), in.brightness);
}

int sensor_strategy_waiting() {
    std::lock_guard<std::mutex> lk(public_sensor_strategy.mutex);
    return public_sensor_strategy.sensor_strategy ? 1 : 0;
}

frame_ring_waker& sensor_thread_waker() {
    // Never destroyed: the timer thread may still wait on it while the process exits.
    static frame_ring_waker& w = *new frame_ring_waker;
    return w;
}

void sensor_strategy_hook(uint16_t address, uint16_t channel, uint16_t devType, uint16_t brightness, const char* sn) {
    sensor_strategy_t r{};
    r.address = address;
    r.channel = channel;
    r.devType = devType;
    r.brightness = brightness;
    // A null serial is replaced by an empty string before the copy.
    copy_sn(r.gwSn, reinterpret_cast<const uint8_t*>(sn ? sn : ""));
    add_sensor_strategy_data(r);
}

// Returns 0 when the registry lock is busy and 1 otherwise, even if no sensor matched or its mode
// called for no change. set_sensor_strategy relies on this: 0 keeps the record queued, 1 removes
// it.
int set_sensor_run_status(sensor_t in, uint16_t brightness) {
    std::unique_lock<std::mutex> lk(pulbicSenor.mutex, std::try_to_lock);
    if (!lk.owns_lock()) {
        LOG_DEBUG("[%s] ----try lock ret:%d", "set_sensor_run_status", -1);
        return 0;
    }
    in.gwSn[sizeof in.gwSn - 1] = 0;
    LOG_DEBUG("[%s] in sensor gwSn:%s, devType:%04X,channel:%d address:%d", "set_sensor_run_status",
              reinterpret_cast<char*>(in.gwSn), in.devType, in.channel, in.address);
    sensor_t* r = pulbicSenor.sensor;
    while (r && !sensor_same(*r, in)) r = r->next;
    if (r) {
        FLOG(HISTORY_TYPE_SENSOR, "[%s]sensor type:%04X,addr:%d, mode:%d,timeValue:%d,brightness:%d",
             "set_sensor_run_status", r->devType, r->address, r->sensor_mode.type, r->sensor_mode.timeValue, brightness);
        sensor_mode_t& m = r->sensor_mode;
        if (m.type == SENSOR_MODE_AUTO) {
            r->runStatus = SENSOR_RUN_STATUS_IDLE;
            if (m.timeValue > 0) {
                // Reloads the full suspension time, so another override during a suspension starts
                // it afresh.
                m.timeValueOld = m.timeValue;
                r->runStatus = SENSOR_RUN_STATUS_SUSPEND;
                r->runTimeFirst = r->runTimeFirstOld = r->runTimeEnd = r->runTimeEndOld = 0;
                // Event 1 supplies the first hold time and event 3 the end hold time. The walk
                // stops at event 3, so event 1 has to come earlier in the list to be read.
                for (const sensorDpid_t* d = r->sensorDpid; d; d = d->next) {
                    if (d->dpid == 1) r->runTimeFirst = r->runTimeFirstOld = hold_of(d);
                    if (d->dpid == 3) {
                        r->runTimeEnd = r->runTimeEndOld = hold_of(d);
                        break;
                    }
                }
                LOG_DEBUG("++++++++++++sensor move addr :%d ,runTimeFirst value:%d,runTimeEnd:%d", r->address,
                          r->runTimeFirst, r->runTimeEnd);
            }
        } else if (m.type == SENSOR_MODE_MANUAL) {
            // In manual mode any brightness above zero suspends the sensor with no time set.
            // Switching off starts a timed suspension in the delay mode if timeValue is positive;
            // with timeValue 0 the sensor is enabled at once with its step state and hold times
            // cleared.
            if (brightness != 0) {
                r->runStatus = SENSOR_RUN_STATUS_SUSPEND;
            } else if (m.timeValue > 0) {
                m.timeValueOld = m.timeValue;
                r->runStatus = SENSOR_RUN_STATUS_SUSPEND;
                m.type = SENOSR_MODE_MANUAL_DELAY;
            } else {
                r->runStatus = SENSOR_RUN_STATUS_ENABLE;
                r->threeStepStatus = 0;
                r->luxRunStatus = 0;
                r->runTimeFirst = 0;
                r->runTimeEnd = 0;
            }
        }
    }
    LOG_DEBUG("[%s]---end!", "set_sensor_run_status");
    return 1;
}

// The applied record is removed by its whole identity, so another gateway's pending override of
// a sensor with the same address stays queued.
int set_sensor_strategy() {
    // Returns 0 if the queue is busy or empty, and 1 once a record was picked, even when it has to
    // be retried.
    std::unique_lock<std::mutex> lk(public_sensor_strategy.mutex, std::try_to_lock);
    if (!lk.owns_lock()) {
        LOG_INFO("[%s]----trylock:%d", "set_sensor_strategy", -1);
        return 0;
    }
    if (!g_cursor) g_cursor = public_sensor_strategy.sensor_strategy;
    if (!g_cursor) return 0;
    // A copy, because the node is freed below while its identity is still being compared.
    const sensor_strategy_t rec = *g_cursor;
    LOG_DEBUG("[%s]---devType:%04X,addr:%d,brightness:%d,gwSn:%s", "set_sensor_strategy", rec.devType, rec.address,
              rec.brightness, reinterpret_cast<const char*>(rec.gwSn));
    sensor_t s{};
    // The registry search uses the occupancy type, whatever type the record carries; the record's
    // own type matters for its identity in the queue.
    s.devType = SENSOR_TYPE_OCCUPY;
    s.channel = rec.channel;
    s.address = rec.address;
    std::memcpy(s.gwSn, rec.gwSn, sizeof s.gwSn);
    // The registry was busy: the record and g_cursor both stay for the next call.
    if (set_sensor_run_status(s, rec.brightness) == 0) return 1;
    sensor_strategy_t** p = &public_sensor_strategy.sensor_strategy;
    if (!*p) printf("[%s]-->local  list is null\n", "delete_sensor_strategy");
    for (; *p; p = &(*p)->next)
        if (same(**p, rec)) {
            sensor_strategy_t* n = *p;
            *p = n->next;
            free(n);
            break;
        }
    g_cursor = nullptr;
    return 1;
}

void sensor_strategy_clear() {
    std::lock_guard<std::mutex> lk(public_sensor_strategy.mutex);
    while (sensor_strategy_t* n = public_sensor_strategy.sensor_strategy) {
        public_sensor_strategy.sensor_strategy = n->next;
        free(n);
    }
    // Reset under the same lock that freed the nodes, or the next set_sensor_strategy would read
    // freed memory.
    g_cursor = nullptr;
}
