// Fuzz target of the sensor commands: the first input byte picks the command (byte % 10:
// addSensorObj to getSensorArgv), the rest is the request text, run against a real sensor database under a
// private root. After each input the sensor model is checked: every sensor has a valid identity,
// no condition holds more than eight values, and the count matches the list.
#include <cjson/cJSON.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

namespace {

std::string g_root;

void remove_root() {
    std::error_code ec;
    if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    char tmpl[] = "/tmp/orv-fuzz-sensorcmd-XXXXXX";
    if (mkdtemp(tmpl)) {
        g_root = tmpl;
        std::filesystem::create_directories(g_root + "/DALI/log");
        setenv("ORVANTIK_ROOT", g_root.c_str(), 1);
        atexit(remove_root);
    }
    snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "A1B2C3D4E5F6");
    frame_init();
    mqtt_frame_init();
    deviceBusFrameInit();
    deviceStatusFrameInit();
    sensor_frame_init();
    public_bus_device_init();
    device_sql_init();
    dev_paramer_db_init();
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
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    cJSON* root = cJSON_Parse(text.c_str());
    if (!root) return 0;
    cJSON* m = cJSON_GetObjectItem(root, "msgId");
    char msgid[128] = {};
    if (cJSON_IsString(m) && m->valuestring) snprintf(msgid, sizeof msgid, "%s", m->valuestring);
    const cJSON* sn = cJSON_GetObjectItem(root, "gwSn");
    mqtt_handle_sensor_cmd(3, root, cJSON_IsString(m) ? m : nullptr, msgid,
                           cJSON_IsString(sn) && sn->valuestring ? sn->valuestring : "FUZZ", 0, code);
    cJSON_Delete(root);
    if (mqtt_cmd_status.mqttSensorHandle.load() != 0) abort();
    uint8_t frame[256];
    uint16_t n = 0;
    uint8_t flag = 0;
    while (mqttTxFrameRead(frame, &n, &flag) == 1) {
    }
    while (deviceBusFrameRead(frame, &n) == 1) {
    }
    check_model();
    return 0;
}
