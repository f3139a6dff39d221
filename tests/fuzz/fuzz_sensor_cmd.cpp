// Fuzz target of the sensor commands: the first input byte picks the command (byte % 10:
// addSensorObj to getSensorArgv), the rest is the request text, run against a real sensor database under a
// private root. After each input the sensor model is checked: every sensor has a valid identity,
// no condition holds more than eight values, and the count matches the list.
#include <cjson/cJSON.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_cmd.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

namespace {

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "A1B2C3D4E5F6");
    fuzz_registry_init();
    sensor_init();
    sensor_device_db_init();
    if (sensorSql) sqlite3_exec(sensorSql, "pragma synchronous=off;", nullptr, nullptr, nullptr);
}

void check_model() {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    unsigned n = 0;
    for (const sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        ++n;
        if (!sensor_identity_valid(s->gwSn, s->devType, s->channel, s->address, s->instanceNo)) abort();
        for (const sensorDpid_t* d = s->sensorDpid; d; d = d->next)
            for (const runCondition_t* c = d->runCondition; c; c = c->next)
                if (c->valueNum > 8) abort();
    }
    if (n != pulbicSenor.number) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size < 1) return 0;
    const int code = 21 + data[0] % 10;
    fuzz_request req(data, size);
    if (!req.root) return 0;
    const cJSON* sn = cJSON_GetObjectItem(req.root.get(), "gwSn");
    mqtt_handle_sensor_cmd(3, req.root.get(), req.msg_id, req.msgid,
                           cJSON_IsString(sn) && sn->valuestring ? sn->valuestring : "FUZZ", 0, code);
    if (mqtt_cmd_status.mqttSensorHandle.load() != 0) abort();
    fuzz_drain_rings();
    check_model();
    return 0;
}
