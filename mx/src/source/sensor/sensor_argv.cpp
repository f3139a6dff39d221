// Occupancy and light-sensor settings: the last values written to each DALI-2 sensor, kept in a
// list backed by the sensorParamer rows; defaults go to a sensor that has none.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "mqttClient/mqtt_client.h"
#include "mqttServer/mqtt_server.h"
#include "platform/owners.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"
#include "sensor/sensor_rules.h"

sensor_argv_public_t sensor_argv_public{};

namespace {

// The whole 16-bit address takes part in the key. Its low byte is the short address and its high
// byte tells the instances of one device apart, so 0x0105 and 0x0205 keep separate settings.
bool same_key(const sensor_argv_t& a, const sensor_argv_t& b) {
    return a.devType == b.devType && a.channel == b.channel && a.address == b.address;
}

// The caller holds sensor_argv_public.mutex, and the returned pointer is good only while it does,
// because delete_sensor_argv and sensor_argv_clear free the nodes.
sensor_argv_t* find_locked(const sensor_argv_t& k) {
    for (sensor_argv_t* p = sensor_argv_public.sensor_argv; p; p = p->next)
        if (same_key(*p, k)) return p;
    return nullptr;
}

// The text goes to the upstream broker when a client handle exists, and also to the local
// requester when ClientFd is above 0. A request without a local connection passes 0 or less.
void publish(int ClientFd, const char* text) {
    const int len = static_cast<int>(std::strlen(text));
    if (mqtt_client_public.handle) mqtt_client_publish(mqtt_client_public.handle, mqtt_client_public.pushTopic, text, len, 0);
    if (ClientFd > 0) mqtt_publish_with_qos(ClientFd, mqtt_server_public.clientSubTopic, text, len, 0, 0);
}

}  // namespace

void sensor_argv_clear() {
    std::lock_guard<std::mutex> lk(sensor_argv_public.mutex);
    while (sensor_argv_t* p = sensor_argv_public.sensor_argv) {
        // The head moves on before the node is freed, so the loop never reads freed memory. The
        // stored rows are left alone.
        sensor_argv_public.sensor_argv = p->next;
        free(p);
    }
}

// A known key has its settings overwritten in place, an unknown one is appended at the tail, so a
// key appears once in the list. A nonzero tag also writes the row, still under the lock, so that
// list and rows change in the same order.
int insert_sensor_argv(sensor_argv_t a, uint8_t tag) {
    std::lock_guard<std::mutex> lk(sensor_argv_public.mutex);
    if (sensor_argv_t* p = find_locked(a)) {
        p->enableFlag = a.enableFlag;
        p->occpyTime = a.occpyTime;
        p->reportTime = a.reportTime;
        p->downTime = a.downTime;
        p->coverage = a.coverage;
        p->sensitivity = a.sensitivity;
    } else {
        auto* n = static_cast<sensor_argv_t*>(calloc(1, sizeof(sensor_argv_t)));
        if (!n) {
            fprintf(stderr, "sensor_t pNew! \n");
            return 0;
        }
        *n = a;
        n->instanceNo = 0;
        // The struct copy also brought the caller's next pointer along, which must not become part
        // of this list.
        n->next = nullptr;
        sensor_argv_t** tail = &sensor_argv_public.sensor_argv;
        while (*tail) tail = &(*tail)->next;
        *tail = n;
    }
    if (tag != 0) sensor_insert_argv_sqlitedb(a);
    return 0;
}

// The set is copied out under the lock, so the caller holds no pointer into the list; the copied
// next must not be followed. A null out turns the call into a plain existence test.
bool find_sensor_argv(uint16_t devType, uint16_t channel, uint16_t address, sensor_argv_t* out) {
    sensor_argv_t k{};
    k.devType = devType;
    k.channel = channel;
    k.address = address;
    std::lock_guard<std::mutex> lk(sensor_argv_public.mutex);
    const sensor_argv_t* p = find_locked(k);
    if (p && out) *out = *p;
    return p != nullptr;
}

// A sensor without a stored set gets the defaults. The dead time is written too, so the stored
// set is what the device holds.
int judge_sensor_argv(sensor_argv_t a) {
    // Returns 1 when a set exists and 0 once defaults were sent. The lock is not held across the
    // commands below, but insert_sensor_argv looks the key up again, so a set added meanwhile is
    // updated instead of duplicated.
    if (find_sensor_argv(a.devType, a.channel, a.address, nullptr)) return 1;
    const uint8_t sa = static_cast<uint8_t>(a.address & 0xFF);
    if (a.devType == SENSOR_TYPE_OCCUPY) {
        setDali2SenosrMovParamer(0x21, sa, 0, a.instanceNo);
        setDali2SenosrMovParamer(0x22, sa, 3, a.instanceNo);
        setDali2SenosrMovParamer(0x23, sa, 3, a.instanceNo);
        setDali2SenosrMovParamer(0x25, sa, 3, a.instanceNo);
        setDali2SenosrMovParamer(0x26, sa, 10, a.instanceNo);
    } else {
        setDali2SenosrILLUMParamer(0x30, sa, 3, a.instanceNo);
        setDali2SenosrILLUMParamer(0x32, sa, 3, a.instanceNo);
    }
    // For an occupancy sensor these are the values just sent above: 0, 3, 3, 3 and 10. Change both
    // places together, or the stored set no longer matches the device.
    a.occpyTime = 0;
    a.reportTime = 3;
    a.downTime = 3;
    a.coverage = 3;
    a.sensitivity = 10;
    insert_sensor_argv(a, INSERT_DB);
    return 0;
}

void judge_sensor_argv(uint16_t devType, uint16_t channel, uint16_t address, uint8_t instanceNo) {
    sensor_argv_t a{};
    a.devType = devType;
    a.channel = channel;
    a.address = address;
    a.instanceNo = instanceNo;
    judge_sensor_argv(a);
}

// The caller frees the returned text with cJSON_free. Null means that no text could be built.
char* sensor_argv_text(const sensor_argv_t& a, const char* msgid) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return nullptr;
    cJSON_AddStringToObject(o.get(), "cmd", "getSensorArgvRes");
    cJSON_AddStringToObject(o.get(), "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    const std::string type = sensor_type_text(a.devType, static_cast<uint8_t>(a.address >> 8));
    cJSON_AddStringToObject(o.get(), "dataType", type.c_str());
    cJSON_AddNumberToObject(o.get(), "channel", a.channel);
    cJSON_AddNumberToObject(o.get(), "address", a.address & 0xFF);
    LOG_DEBUG("devType:%s,address:%d", type.c_str(), a.address & 0xFF);
    cJSON* data = cJSON_AddObjectToObject(o.get(), "data");
    sensor_t key{};
    key.devType = a.devType;
    key.channel = a.channel;
    key.address = a.address;
    copy_sn(key.gwSn, reinterpret_cast<const uint8_t*>(board_common_infor.boardSn));
    // "enable" reflects the status of the sensor record in the database, not the enableFlag of the
    // parameter set.
    cJSON_AddBoolToObject(data, "enable", getSensorDbStatus(key) != 0);
    sensor_argv_t v{};
    // Fallback values for the reply alone: nothing is stored or sent to the sensor here.
    if (!find_sensor_argv(a.devType, a.channel, a.address, &v)) {
        v.occpyTime = 3;
        v.reportTime = 3;
        v.downTime = 5;
        v.coverage = 3;
        v.sensitivity = 10;
    }
    cJSON_AddNumberToObject(data, "occpyTime", v.occpyTime);
    cJSON_AddNumberToObject(data, "reportTime", v.reportTime);
    cJSON_AddNumberToObject(data, "downTime", v.downTime);
    cJSON_AddNumberToObject(data, "coverage", v.coverage);
    cJSON_AddNumberToObject(data, "sensitivity", v.sensitivity);
    return cJSON_Print(o.get());
}

void read_sensor_argv(int ClientFd, sensor_argv_t a, const char* msgid) {
    LOG_DEBUG("clientFd:%d", ClientFd);
    LOG_DEBUG("msgid:%s", msgid ? msgid : "");
    char* text = sensor_argv_text(a, msgid);
    if (!text) return;
    publish(ClientFd, text);
    cJSON_free(text);
}

int delete_sensor_argv(sensor_argv_t a) {
    std::lock_guard<std::mutex> lk(sensor_argv_public.mutex);
    if (!sensor_argv_public.sensor_argv) {
        printf("[%s]-->list is null\n", "delete_sensor_argv_obj");
        return 0;
    }
    // p points at the link that leads to the node, so removing the head needs no case of its own.
    for (sensor_argv_t** p = &sensor_argv_public.sensor_argv; *p; p = &(*p)->next) {
        if (same_key(**p, a)) {
            sensor_argv_t* n = *p;
            *p = n->next;
            free(n);
            // The row is deleted only when the key was found in the list.
            sensor_delete_argv_sqlitedb(a);
            return 0;
        }
    }
    printf("no sensor_argv delete!\n");
    return 0;
}

void sensor_publish_text(int ClientFd, const char* text) { publish(ClientFd, text); }
