// "readSensorRes" and "getSensorOnOffRes": the sensor's rule tree and enable state as JSON. The
// text is rendered under the sensor lock and published after it is released, so a slow cloud
// publish never holds up the engine or the registry.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "platform/owners.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"
#include "sensor/sensor_rules.h"

namespace {

// Turns one sensor of the registry into a JSON reply. sensor_read_text writes the whole rule tree
// and sensor_onoff_text just the enable state. Both take pulbicSenor.mutex, look the sensor up
// with find_locked and return a text that the caller frees with cJSON_free. The helpers above them
// take no lock, so those that read registry nodes must run while a text builder holds it. The two
// mqtt functions pass the finished text to sensor_publish_text and then free it.
const char* sn(const uint8_t* s) { return reinterpret_cast<const char*>(s); }

// The high byte of the address goes into the type text, which is why callers write the low byte
// alone as "address". For address 0x0305, sensor_type_text gets 3 and the caller writes 5.
void add_identity(cJSON* o, uint16_t devType, uint16_t address) {
    cJSON_AddStringToObject(o, "devType", sensor_type_text(devType, static_cast<uint8_t>(address >> 8)).c_str());
}

// Four upper-case digits with leading zeros, so 0x2A becomes "002A".
void add_hex4(cJSON* o, const char* name, uint16_t v) {
    char t[8];
    snprintf(t, sizeof t, "%04X", v);
    cJSON_AddStringToObject(o, name, t);
}

// Returns a detached object that the caller must attach to a tree or delete. sensorType serves the
// log line alone.
cJSON* condition_json(const runCondition_t& c, uint16_t sensorType) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "gwSn", sn(c.gwSn));
    add_hex4(o, "devType", c.devType);
    cJSON_AddNumberToObject(o, "channel", c.channel);
    cJSON_AddNumberToObject(o, "address", c.address);
    cJSON_AddNumberToObject(o, "dpid", c.dpid);
    cJSON* v = cJSON_AddArrayToObject(o, "value");
    // Bounded by the stored count and by SENSOR_COND_VALUES, so a count that is too large cannot
    // lead the loop past that limit.
    for (int i = 0; i < c.valueNum && i < SENSOR_COND_VALUES; ++i) {
        const uint32_t x = c.value[i];
        // Values of a time condition go out as strings whose form depends on the dpid, all others
        // as plain numbers. A reader of "value" has to accept both.
        if (c.devType == SENSOR_COND_TIME) {
            cJSON_AddItemToArray(v, cJSON_CreateString(sensor_time_value_text(c.dpid, x).c_str()));
        } else {
            cJSON_AddItemToArray(v, cJSON_CreateNumber(x));
        }
    }
    LOG_DEBUG("runCondition devType:%04X", sensorType);
    return o;
}

// groupSn is the serial of the gateway node that holds this output; it is passed in because the
// caller walks that level of the tree. Properties whose bit is clear in proDpid are left out.
cJSON* output_json(const outObj_t& out, const uint8_t* groupSn) {
    cJSON* o = cJSON_CreateObject();
    add_hex4(o, "devType", out.devType);
    cJSON_AddNumberToObject(o, "channel", out.channel);
    cJSON_AddNumberToObject(o, "address", out.address);
    cJSON_AddStringToObject(o, "gwSnObj", sn(groupSn));
    cJSON* props = cJSON_AddArrayToObject(o, "property");
    // Takes over value in either case. The argument is already built when the bit is tested, so it
    // must be deleted if the bit is clear or it would leak.
    auto prop = [&](uint32_t bit, int dpid, const char* type, cJSON* value) {
        if (!(out.proDpid & bit)) {
            cJSON_Delete(value);
            return;
        }
        cJSON* p = cJSON_CreateObject();
        cJSON_AddNumberToObject(p, "dpid", dpid);
        cJSON_AddStringToObject(p, "dataType", type);
        cJSON_AddItemToObject(p, "value", value);
        cJSON_AddItemToArray(props, p);
    };
    // The last byte of the copy stays zero, so the text ends even if the stored colour fills its
    // whole field.
    char colour[sizeof out.colour] = {};
    std::memcpy(colour, out.colour, sizeof colour - 1);
    // The order of these calls is the order in the reply. A proDpid of 0x2003 gives the entries
    // 20, 22 and 24.
    prop(0x1, 20, "bool", cJSON_CreateBool(out.status != 0));
    prop(0x2, 22, "uint16", cJSON_CreateNumber(out.brightness));
    prop(0x8, 23, "uint16", cJSON_CreateNumber(out.cctValue));
    prop(0x20, 21, "uint8", cJSON_CreateNumber(out.white));
    prop(0x40, 27, "uint8", cJSON_CreateNumber(out.amber));
    prop(0x2000, 24, "string", cJSON_CreateString(colour));
    return o;
}

// The caller must hold pulbicSenor.mutex for as long as it uses the returned node. Without withSn
// the gateway serial is ignored and the first sensor with the same type, channel and address wins.
// Null means no match.
const sensor_t* find_locked(const sensor_t& k, bool withSn) {
    for (const sensor_t* s = pulbicSenor.sensor; s; s = s->next)
        if (withSn ? sensor_same(*s, k) : (s->devType == k.devType && s->channel == k.channel && s->address == k.address))
            return s;
    return nullptr;
}

}  // namespace

// Returns null if the JSON cannot be built. A sensor missing from the registry still gets a full
// reply, with empty "mode", "linkSensor" and "data" and the enable state taken from the database.
char* sensor_read_text(const sensor_t& k, const char* msgid) {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    LOG_DEBUG("in devType:%04X", k.devType);
    LOG_DEBUG("in channel:%d", k.channel);
    LOG_DEBUG("in address:%d", k.address);
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return nullptr;
    cJSON_AddStringToObject(o.get(), "cmd", "readSensorRes");
    char gw[17] = {};
    copy_sn(gw, k.gwSn);
    cJSON_AddStringToObject(o.get(), "gwSn", gw);
    if (msgid) cJSON_AddStringToObject(o.get(), "msgId", msgid);
    add_identity(o.get(), k.devType, k.address);
    cJSON_AddNumberToObject(o.get(), "channel", k.channel);
    cJSON_AddNumberToObject(o.get(), "address", k.address & 0xFF);
    const sensor_t* s = find_locked(k, true);
    // Created before the lookup result is tested, so the three keys are present for an unknown
    // sensor too.
    cJSON* mode = cJSON_AddObjectToObject(o.get(), "mode");
    cJSON* links = cJSON_AddArrayToObject(o.get(), "linkSensor");
    cJSON* data = cJSON_AddArrayToObject(o.get(), "data");
    if (s) {
        cJSON_AddNumberToObject(mode, "timeValue", s->sensor_mode.timeValue);
        static const char* kTypes[] = {"ordinary", "auto", "manual"};
        const int t = s->sensor_mode.type;
        // A mode outside 0 to 2 is left out instead of indexing past kTypes.
        if (t >= 0 && t <= 2) cJSON_AddStringToObject(mode, "type", kTypes[t]);
        for (const link_sensor_t* l = s->link_sensor; l; l = l->next) {
            cJSON* j = cJSON_CreateObject();
            cJSON_AddStringToObject(j, "gwSn", sn(l->gwSn));
            add_identity(j, l->devType, l->address);
            cJSON_AddNumberToObject(j, "channel", l->channel);
            cJSON_AddNumberToObject(j, "address", l->address & 0xFF);
            // A link counts as enabled at exactly 1, while the sensor's own flag below counts as
            // enabled at any nonzero value.
            cJSON_AddBoolToObject(j, "enable", l->status == 1);
            LOG_DEBUG("link_sensor devType:%04X,addr:%d,gwsn:%s", l->devType, l->address, sn(l->gwSn));
            cJSON_AddItemToArray(links, j);
        }
        for (const sensorDpid_t* d = s->sensorDpid; d; d = d->next) {
            cJSON* j = cJSON_CreateObject();
            cJSON_AddNumberToObject(j, "dpid", d->dpid);
            cJSON* range = cJSON_AddArrayToObject(j, "luxRange");
            cJSON_AddItemToArray(range, cJSON_CreateNumber(d->luxValue[0]));
            cJSON_AddItemToArray(range, cJSON_CreateNumber(d->luxValue[1]));
            cJSON* conds = cJSON_AddArrayToObject(j, "runCondition");
            for (const runCondition_t* c = d->runCondition; c; c = c->next)
                cJSON_AddItemToArray(conds, condition_json(*c, s->devType));
            cJSON* outs = cJSON_AddArrayToObject(j, "outputObj");
            // The outputs of all gateway nodes go into one flat array; "gwSnObj" in each entry
            // keeps the link to its gateway.
            for (const sensorGwobj_t* g = d->sensorGwobj; g; g = g->next)
                for (const outObj_t* x = g->outObj; x; x = x->next) cJSON_AddItemToArray(outs, output_json(*x, g->gwSn));
            cJSON_AddItemToArray(data, j);
        }
        cJSON_AddBoolToObject(o.get(), "enable", s->status != 0);
    } else {
        const int v = getSensorDbStatus(k);
        LOG_DEBUG("value:%d", v);
        cJSON_AddBoolToObject(o.get(), "enable", v != 0);
    }
    // The printed text is an allocation of its own and stays valid after the tree is released on
    // return.
    return cJSON_Print(o.get());
}

// Finds the sensor without comparing the gateway serial, while "gwSn" in the reply repeats the
// serial of the request. If nothing matches, the reply has no "channel", "address", "devType" or
// "enable", and that absence is the caller's sign of an unknown sensor.
char* sensor_onoff_text(const sensor_t& k, const char* msgid) {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return nullptr;
    cJSON_AddStringToObject(o.get(), "cmd", "getSensorOnOffRes");
    char gw[17] = {};
    copy_sn(gw, k.gwSn);
    cJSON_AddStringToObject(o.get(), "gwSn", gw);
    if (msgid) cJSON_AddStringToObject(o.get(), "msgId", msgid);
    LOG_DEBUG("in channel:%d", k.channel);
    LOG_DEBUG("in address:%d", k.address);
    if (const sensor_t* s = find_locked(k, false)) {
        cJSON_AddNumberToObject(o.get(), "channel", s->channel);
        cJSON_AddNumberToObject(o.get(), "address", s->address & 0xFF);
        add_identity(o.get(), s->devType, s->address);
        cJSON_AddBoolToObject(o.get(), "enable", s->status != 0);
    }
    return cJSON_Print(o.get());
}

// Returns 0 whether or not a reply was published, so the result says nothing about success.
int mqttGetSensor(int ClientFd, sensor_t sensor, const char* msgid) {
    char* text = sensor_read_text(sensor, msgid);
    if (!text) return 0;
    sensor_publish_text(ClientFd, text);
    cJSON_free(text);
    return 0;
}

// Publishes nothing if the text could not be built.
void mqttGetSensorOnoff(int ClientFd, sensor_t sensor, const char* msgid) {
    char* text = sensor_onoff_text(sensor, msgid);
    if (!text) return;
    sensor_publish_text(ClientFd, text);
    cJSON_free(text);
}
