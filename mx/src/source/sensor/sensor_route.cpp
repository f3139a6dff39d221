// The parts of the sensor run route that other modules call: the reset after a bus operation,
// the start-up restore of stored suspensions and the report filter of "no movement" events.
#include "common/log.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

int set_sensor_init() {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        s->threeStepStatus = 0;
        s->occpySendFlag = 0;
        s->runTimeFirst = 0;
        s->runTimeEnd = 0;
        s->rebackClcCount = 0;
        s->rebackClcFlag = 0;
        s->contrlOtherPro = 0;
        s->luxRunStatus = 0;
    }
    return 1;
}

void sensor_runStatusInit() {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        int remain = 0;
        getSensorRemainTime(*s, &remain);
        if (remain <= 0) continue;
        LOG_DEBUG("[%s]sensor addr:%d RemainTime:%d", "sensor_runStatusInit", s->address, remain);
        s->sensor_mode.timeValueOld = remain;
        s->runStatus = SENSOR_RUN_STATUS_SUSPEND;
    }
}

// A "no movement" report of a sensor whose event has a hold time is left to the hold's end.
int sensorMove_is_report_status(uint16_t devType, uint16_t channel, uint16_t address, uint8_t dpid) {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    const sensor_t* s = pulbicSenor.sensor;
    while (s && !(s->devType == devType && s->channel == channel && s->address == address)) s = s->next;
    const sensorDpid_t* d = s ? s->sensorDpid : nullptr;
    while (d && d->dpid != dpid) d = d->next;
    for (const runCondition_t* c = d ? d->runCondition : nullptr; c; c = c->next)
        if (c->devType == SENSOR_COND_TIME && c->dpid == 1) return c->value[0] != 0 ? 0 : 1;
    return 1;
}
