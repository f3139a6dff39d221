// Sensor queries: the "readSensorRes" and "getSensorOnOffRes" replies built from the sensor model
// under its mutex and sent to the asking client.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "mqttServer/mqtt_report.h"
#include "platform/owners.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"
#include "sensor/sensor_rules.h"

namespace {

using Lock = sensor_lock;

// cJSON copies the string it is given, so the temporary std::string behind c_str() only has to
// live until this call returns.
void add_type(cJSON* o, const char* key, uint16_t type, uint8_t instance) {
    cJSON_AddStringToObject(o, key, sensor_type_text(type, instance).c_str());
}

void add_head(cJSON* r, const char* cmd, const sensor_t& q, const char* msgid) {
    cJSON_AddStringToObject(r, "cmd", cmd);
    cJSON_AddStringToObject(r, "gwSn", q.gwSn);
    // A null or empty msgid leaves the key out altogether, so the reply does not carry an empty
    // "msgId".
    if (msgid && *msgid) cJSON_AddStringToObject(r, "msgId", msgid);
}

cJSON* condition_values(const runCondition_t* c) {
    cJSON* a = cJSON_CreateArray();
    // Emission stops at eight values even if valueNum is larger, and a zero or negative valueNum
    // gives an empty array.
    for (int i = 0; i < c->valueNum && i < 8; ++i) {
        const uint32_t v = c->value[i];
        // Time conditions are sent as text that depends on the condition's dpid; values of other
        // device types go out as plain numbers.
        if (c->devType == SENSOR_COND_TIME) {
            cJSON_AddItemToArray(a, cJSON_CreateString(sensor_time_value_text(c->dpid, v).c_str()));
        } else {
            cJSON_AddItemToArray(a, cJSON_CreateNumber(v));
        }
    }
    return a;
}

// Takes over value: it is attached to the new property object, which is attached to a, so deleting
// the root later frees the whole chain. The caller must not delete value itself.
void add_property(cJSON* a, int dpid, const char* dataType, cJSON* value) {
    cJSON* p = cJSON_CreateObject();
    cJSON_AddNumberToObject(p, "dpid", dpid);
    cJSON_AddStringToObject(p, "dataType", dataType);
    cJSON_AddItemToObject(p, "value", value);
    cJSON_AddItemToArray(a, p);
}

cJSON* output_object(const sensorGwobj_t* g, const outObj_t* o) {
    cJSON* j = cJSON_CreateObject();
    char t[8];
    // The type is sent as at least four upper-case hex digits, so 0x1F becomes "001F".
    snprintf(t, sizeof t, "%04X", o->devType);
    cJSON_AddStringToObject(j, "devType", t);
    cJSON_AddNumberToObject(j, "channel", o->channel);
    cJSON_AddNumberToObject(j, "address", o->address);
    cJSON_AddStringToObject(j, "gwSnObj", g->gwSn);
    cJSON* props = cJSON_AddArrayToObject(j, "property");
    // proDpid is a bit mask that selects which stored values are reported. For example 0x0009 has
    // bits 0x0001 and 0x0008 set, so the array gets dpid 20 and then dpid 23. Bits that are not
    // tested below add nothing, and a mask of 0 leaves "property" an empty array.
    const uint32_t m = o->proDpid;
    if (m & 0x0001) add_property(props, 20, "bool", cJSON_CreateBool(o->status != 0));
    if (m & 0x0002) add_property(props, 22, "uint16", cJSON_CreateNumber(o->brightness));
    if (m & 0x0008) add_property(props, 23, "uint16", cJSON_CreateNumber(o->cctValue));
    if (m & 0x0020) add_property(props, 21, "uint8", cJSON_CreateNumber(o->white));
    if (m & 0x0040) add_property(props, 27, "uint8", cJSON_CreateNumber(o->amber));
    if (m & 0x2000) add_property(props, 24, "string", cJSON_CreateString(o->colour));
    return j;
}

// Both callers pass the query rather than the list entry, so the reply repeats the identity the
// client asked with, including an instance number of 0.
void add_identity(cJSON* r, const sensor_t& q) {
    add_type(r, "devType", q.devType, q.instanceNo);
    cJSON_AddNumberToObject(r, "channel", q.channel);
    cJSON_AddNumberToObject(r, "address", q.address);
}

// Takes ownership of text, which comes from cJSON_Print and therefore goes back through
// cJSON_free. A null text, the result of a failed build, is skipped without sending anything.
void send_text(int ClientFd, char* text) {
    if (!text) return;
    // With a ClientFd of 0 or below nothing is sent, but the text is still freed below.
    if (ClientFd > 0)
        sendMQTTdata(ClientFd, text, static_cast<int>(strlen(text)), mqtt_cmd_status.mqttisTls.load());
    cJSON_free(text);
}

}  // namespace

// Takes the sensor mutex itself and returns printed JSON that the caller must release with
// cJSON_free. The result is null when the root object cannot be created or printing fails.
char* sensor_read_reply(sensor_t q, sensorDpid_t node, const char* msgid) {
    // q is a by-value copy, so forcing the terminator does not touch the caller's data. It is
    // needed because add_head reads gwSn as a C string.
    q.gwSn[sizeof q.gwSn - 1] = 0;
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return nullptr;
    LOG_DEBUG("in devType:%04X,channel:%d,address:%d", q.devType, q.channel, q.address);
    add_head(r.get(), "readSensorRes", q, msgid);
    // Held until return, because the walks below follow raw list pointers and the text is printed
    // before the lock is released.
    Lock lk;
    const sensor_t* s = nullptr;
    for (const sensor_t* x = pulbicSenor.sensor; x; x = x->next) {
        LOG_DEBUG("cur devType:%04X,channel:%d,address:%d,gwSn:%s", x->devType, x->channel, x->address, x->gwSn);
        // An instanceNo of 0 in the query matches any instance, so the first fitting entry in list
        // order wins. With instances 1 and 2 in the list, a query for 0 finds whichever is linked
        // first, while a query for 2 finds only the second instance.
        if (x->devType == q.devType && x->channel == q.channel && x->address == q.address &&
            strncmp(x->gwSn, q.gwSn, 16) == 0 && (q.instanceNo == 0 || x->instanceNo == q.instanceNo)) {
            s = x;
            break;
        }
    }
    LOG_DEBUG("findFlag=%d", s ? 1 : 0);
    // A sensor absent from the list still gets a reply, but a short one: identity plus an enable
    // flag taken from getSensorDbStatus, with no "mode", "dpid" or "data".
    if (!s) {
        add_identity(r.get(), q);
        cJSON_AddBoolToObject(r.get(), "enable", getSensorDbStatus(q) != 0);
        return cJSON_Print(r.get());
    }
    // "linkSensor" is present only when there are links, whereas "data" below is added for every
    // sensor found, even if it stays empty.
    if (s->link_sensor) {
        cJSON* links = cJSON_AddArrayToObject(r.get(), "linkSensor");
        for (const link_sensor_t* l = s->link_sensor; l; l = l->next) {
            LOG_DEBUG("link_sensor devType:%04X,addr:%d,gwsn:%s", l->devType, l->address, l->gwSn);
            cJSON* j = cJSON_CreateObject();
            cJSON_AddStringToObject(j, "gwSn", l->gwSn);
            add_type(j, "devType", l->devType, l->instanceNo);
            cJSON_AddNumberToObject(j, "channel", l->channel);
            cJSON_AddNumberToObject(j, "address", l->address);
            // A link counts as enabled only at status 1, while the sensor's own flag further down
            // is true for any non-zero status.
            cJSON_AddBoolToObject(j, "enable", l->status == 1);
            cJSON_AddItemToArray(links, j);
        }
    }
    cJSON* mode = cJSON_AddObjectToObject(r.get(), "mode");
    cJSON_AddNumberToObject(mode, "timeValue", s->sensor_mode.timeValue);
    // The delayed manual mode, which mode_rule in the strategy code can switch a sensor to, is
    // reported as plain "manual". Any type outside the three tested becomes "ordinary".
    const char* mt = s->sensor_mode.type == SENSOR_MODE_AUTO       ? "auto"
                     : s->sensor_mode.type == SENSOR_MODE_MANUAL ||
                               s->sensor_mode.type == SENOSR_MODE_MANUAL_DELAY
                         ? "manual"
                         : "ordinary";
    cJSON_AddStringToObject(mode, "type", mt);
    add_identity(r.get(), q);
    // The requested dpid is only echoed here; it does not filter the "data" array, which lists
    // every node of the sensor.
    cJSON_AddNumberToObject(r.get(), "dpid", node.dpid);
    cJSON_AddBoolToObject(r.get(), "enable", s->status != 0);
    cJSON* data = cJSON_AddArrayToObject(r.get(), "data");
    for (const sensorDpid_t* n = s->sensorDpid; n; n = n->next) {
        LOG_DEBUG("cur dpid:%d", n->dpid);
        cJSON* j = cJSON_CreateObject();
        cJSON_AddNumberToObject(j, "dpid", n->dpid);
        cJSON* lux = cJSON_AddArrayToObject(j, "luxRange");
        cJSON_AddItemToArray(lux, cJSON_CreateNumber(n->luxValue[0]));
        cJSON_AddItemToArray(lux, cJSON_CreateNumber(n->luxValue[1]));
        cJSON* conds = cJSON_AddArrayToObject(j, "runCondition");
        for (const runCondition_t* c = n->runCondition; c; c = c->next) {
            LOG_DEBUG("runCondition devType:%04X", c->devType);
            cJSON* cj = cJSON_CreateObject();
            cJSON_AddStringToObject(cj, "gwSn", c->gwSn);
            add_type(cj, "devType", c->devType, c->instanceNo);
            cJSON_AddNumberToObject(cj, "channel", c->channel);
            cJSON_AddNumberToObject(cj, "address", c->address);
            cJSON_AddNumberToObject(cj, "dpid", c->dpid);
            cJSON_AddItemToObject(cj, "value", condition_values(c));
            cJSON_AddItemToArray(conds, cj);
        }
        cJSON* outs = cJSON_AddArrayToObject(j, "outputObj");
        // The two list levels, gateways and their outputs, are flattened into one array. Gateways
        // with two outputs and one output give three entries, and each keeps its origin in
        // "gwSnObj".
        for (const sensorGwobj_t* g = n->sensorGwobj; g; g = g->next)
            for (const outObj_t* o = g->outObj; o; o = o->next) cJSON_AddItemToArray(outs, output_object(g, o));
        cJSON_AddItemToArray(data, j);
    }
    return cJSON_Print(r.get());
}

namespace {
// Caller holds the sensor mutex.
char* onoff_reply_locked(sensor_t q, const char* msgid) {
    q.gwSn[sizeof q.gwSn - 1] = 0;
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return nullptr;
    add_head(r.get(), "getSensorOnOffRes", q, msgid);
    LOG_DEBUG("in devType:%04X", q.devType);
    LOG_DEBUG("in channel:%d", q.channel);
    LOG_DEBUG("in address:%d", q.address);
    for (const sensor_t* x = pulbicSenor.sensor; x; x = x->next) {
        LOG_DEBUG("devType:%04X,channel:%d,addr:%d", x->devType, x->channel, x->address);
        if (x->devType == q.devType && x->channel == q.channel && x->address == q.address) {
            // Identity and "enable" are added only on a match. Without one the reply still goes
            // out, holding just the head fields, so a missing "enable" means no sensor was found.
            add_identity(r.get(), q);
            cJSON_AddBoolToObject(r.get(), "enable", x->status != 0);
            break;
        }
    }
    return cJSON_Print(r.get());
}
}  // namespace

// The lock covers building the text only; the returned string belongs to the caller, who frees it
// with cJSON_free.
char* sensor_onoff_reply(sensor_t q, const char* msgid) {
    Lock lk;
    return onoff_reply_locked(q, msgid);
}

int mqttGetSensor(int ClientFd, sensor_t sensor, sensorDpid_t sensorDpid, const char* msgid) {
    // The sensor mutex is already released when sending starts, since sensor_read_reply drops it
    // on return. The return value is 0 whether or not a reply went out.
    send_text(ClientFd, sensor_read_reply(sensor, sensorDpid, msgid));
    return 0;
}

int mqttGetSensorOnoff(int ClientFd, sensor_t sensor, const char* msgid) {
    // The reply is sent before the list may change again.
    Lock lk;
    // Uses the locked variant because this function already holds the mutex; sensor_onoff_reply
    // would take it a second time.
    send_text(ClientFd, onoff_reply_locked(sensor, msgid));
    return 0;
}
