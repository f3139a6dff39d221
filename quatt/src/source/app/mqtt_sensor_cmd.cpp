// Sensor commands over MQTT (codes 21 to 30): build and edit the sensor model, read it back,
// switch sensors, report trigger counts and read or write the sensors' own parameters. They send
// no DALI frames themselves.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/mqtt_device_cmd.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/dali_search.h"
#include "dali/frame_ring.h"
#include "dali/uart2.h"
#include "device/device.h"
#include "device/device_config.h"
#include "device/device_paramer.h"
#include "device/device_search.h"
#include "platform/db.h"
#include "platform/model_change.h"
#include "platform/number.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"
#include "sensor/sensor_rules.h"

namespace {

// Each command code has a handler that reads the JSON request, edits or queries the sensor model
// and sends its own reply; mqtt_handle_sensor_cmd only picks the handler. The handlers share one
// sensor_req_t, which carries the request, the reply address and the database write check. The
// handlers that edit the model open a sensor_change, make their edits and commit, and the commit
// result goes into the "ack" of the reply. Adding and deleting also hold a SensorHandleBit
// meanwhile. Parameter commands build a device record and a field mask for device_configure, or
// read the parameters back.
enum : int {
    E_ADD_SENSOR_OBJ = 21,
    E_DEL_SENSOR_OBJ = 22,
    E_DEL_SENSOR_CONDITION = 23,
    E_READ_SENSOR = 24,
    E_DEL_SENSOR = 25,
    E_SET_SENSOR_ONOFF = 26,
    E_GET_SENSOR_ONOFF = 27,
    E_VIEW_SENSOR_PERCENT = 28,
    E_SET_SENSOR_ARGV = 29,
    E_GET_SENSOR_ARGV = 30,
};

// Holds borrowed pointers only, so it must not outlive the call of mqtt_handle_sensor_cmd that
// builds it. msgid and gwSn are not null there: missing texts become empty strings. msgIdJson
// stays null when the request has no msgId, which is how the replies know to leave the key out.
struct sensor_req_t {
    int client;
    cJSON* root;
    cJSON* msgIdJson;
    const char* msgid;
    const char* gwSn;
    uint8_t type;
    const db_write_check* check = nullptr;  // a change answers true only while this holds
};

// One stored change of the sensor model on its file (see model_change).
struct sensor_change : model_change<sensor_model_backup> {
    sensor_change() : model_change(sensorSql) {}
};

// Accepts a null object, so lookups can be chained without testing each level.
const cJSON* item(const cJSON* o, const char* k) { return o ? cJSON_GetObjectItem(o, k) : nullptr; }
const char* text_of(const cJSON* it) { return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr; }

// A number item into out (cut to its integer, then to the width of the field); false when
// missing or not a number.
template <class T>
bool num(const cJSON* o, const char* k, T* out) {
    const cJSON* it = item(o, k);
    // On failure out is left untouched, and callers rely on that: the field keeps the default it
    // was given before. A number too large for the field wraps in the outer cast, so 300 read into
    // a uint8_t becomes 44.
    if (!cJSON_IsNumber(it) || !std::isfinite(it->valuedouble)) return false;
    *out = static_cast<T>(number_clamp_to<long long>(it->valuedouble));
    return true;
}

// Reads at most 16 characters, so a serial number that fills all 16 needs no terminator.
std::string own_sn() {
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, 16));
}

// "devType": four hexadecimal digits of the type, then optionally two of the instance.
bool dev_type_text(const char* t, uint16_t* type, uint8_t* instance) {
    if (!t) return false;
    *type = static_cast<uint16_t>(hexStrToInt(t, 4));
    // Texts shorter than six characters give instance 0, so the caller need not clear it first.
    // With a null text neither output is written.
    if (instance) *instance = strlen(t) >= 6 ? static_cast<uint8_t>(hexStrToInt(t + 4, 2)) : 0;
    return true;
}

// The sensor identity of a request (or of an element, with fallback serial number).
sensor_t identity_of(const cJSON* o, const char* sn) {
    // Missing or unusable items leave zeros. Nothing is judged here; callers that need a usable
    // identity ask valid() afterwards.
    sensor_t s{};
    snprintf(s.gwSn, sizeof s.gwSn, "%.16s", sn ? sn : "");
    dev_type_text(text_of(item(o, "devType")), &s.devType, &s.instanceNo);
    num(o, "channel", &s.channel);
    num(o, "address", &s.address);
    return s;
}

bool valid(const sensor_t& s) { return sensor_identity_valid(s.gwSn, s.devType, s.channel, s.address, s.instanceNo); }

void add_type(cJSON* r, uint16_t type, uint8_t instance) {
    cJSON_AddStringToObject(r, "devType", sensor_type_text(type, instance).c_str());
}

// The caller keeps ownership of r. When printing fails, no reply goes out.
void send(const sensor_req_t& rq, cJSON* r, bool formatted = true) {
    char* out = formatted ? cJSON_Print(r) : cJSON_PrintUnformatted(r);
    if (!out) return;
    LOG_DEBUG("out:%s", out);
    sendMQTTdata(rq.client, out, static_cast<int>(strlen(out)), rq.type);
    cJSON_free(out);
}

// {"cmd", "gwSn", "msgId" (when the request has one), "devType", "address", "channel"[, "dpid"], "ack"}.
void answer(const sensor_req_t& rq, const char* cmd, const char* gwSn, const sensor_t& s, const int* dpid, bool ack) {
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "cmd", cmd);
    cJSON_AddStringToObject(r.get(), "gwSn", gwSn);
    if (rq.msgIdJson) cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
    add_type(r.get(), s.devType, s.instanceNo);
    cJSON_AddNumberToObject(r.get(), "address", s.address);
    cJSON_AddNumberToObject(r.get(), "channel", s.channel);
    if (dpid) cJSON_AddNumberToObject(r.get(), "dpid", *dpid);
    // A handler's success is not enough: if the request's write check does not hold, the client is
    // told false.
    cJSON_AddBoolToObject(r.get(), "ack", ack && (!rq.check || rq.check->ok()));
    send(rq, r.get());
}

// Sets mqttSensorHandle for its scope: the engine holds its events while the model changes.
struct SensorHandleBit {
    // A plain flag, not a counter: a second object inside the scope of the first would clear it
    // too early. The destructor also covers the early returns of the handlers.
    SensorHandleBit() { mqtt_cmd_status.mqttSensorHandle = 1; }
    ~SensorHandleBit() { mqtt_cmd_status.mqttSensorHandle = 0; }
};

// Two-digit decimal group at position i of t.
uint32_t two_digits(const char* t, int i) {
    // A character that is not a digit counts as 0, so "1x" gives 10. Reads t[i] and t[i + 1]
    // without a bounds test; time_value checks the length first.
    auto d = [](char c) { return c >= '0' && c <= '9' ? static_cast<uint32_t>(c - '0') : 0u; };
    return d(t[i]) * 10 + d(t[i + 1]);
}

// One run condition value; false when the text does not have the form its dpid needs.
bool time_value(const cJSON* v, uint8_t dpid, uint32_t* out) {
    const char* t = text_of(v);
    if (!t) return false;
    const size_t n = strlen(t);
    // With dpid 1 the text is a time of day, turned into seconds: "07:30:15" gives 7 * 3600 + 30 *
    // 60 + 15 = 27015. The separators are skipped, not checked.
    if (dpid == 1) {
        if (n < 8) return false;
        *out = two_digits(t, 0) * 3600 + two_digits(t, 3) * 60 + two_digits(t, 6);
        return true;
    }
    // With other dpids the text holds four two-digit groups, packed one per byte with the first on
    // top: "08:30-17:45" gives 0x081E112D (8, 30, 17, 45).
    if (n < 11) return false;
    *out = two_digits(t, 0) << 24 | two_digits(t, 3) << 16 | two_digits(t, 6) << 8 | two_digits(t, 9);
    return true;
}

// Fills c completely, so callers may pass it uninitialised. devType and dpid must be read before
// the values, since they decide how each value is parsed. A missing gwSn means this board.
void parse_condition(const cJSON* e, runCondition_t* c, const std::string& me) {
    *c = runCondition_t{};
    const char* sn = text_of(item(e, "gwSn"));
    snprintf(c->gwSn, sizeof c->gwSn, "%.16s", sn ? sn : me.c_str());
    num(e, "address", &c->address);
    num(e, "channel", &c->channel);
    dev_type_text(text_of(item(e, "devType")), &c->devType, &c->instanceNo);
    num(e, "dpid", &c->dpid);
    const cJSON* vals = item(e, "value");
    if (!cJSON_IsArray(vals)) return;
    int n = cJSON_GetArraySize(vals);
    // Limits the entries looked at, not the entries kept: unusable ones among the first eight are
    // not made up for by later ones.
    if (n > 8) n = 8;
    LOG_DEBUG("condition dpid:%d", c->dpid);
    int used = 0;
    for (int i = 0; i < n; ++i) {
        const cJSON* v = cJSON_GetArrayItem(vals, i);
        uint32_t x = 0;
        if (c->devType == SENSOR_COND_TIME) {
            if (!time_value(v, c->dpid, &x)) continue;
        } else if (c->devType == SENSOR_COND_LUX) {
            if (!cJSON_IsNumber(v)) continue;
            x = number_clamp_to<uint32_t>(v->valuedouble);
            LOG_DEBUG("runCondition.value[%d]:%d", used, static_cast<int>(x));
        } else {
            // Other condition types take no values, so valueNum ends at 0.
            continue;
        }
        // Kept values are stored without gaps: a lux list of 100, "x", 300 becomes value[0] = 100,
        // value[1] = 300 and valueNum 2.
        c->value[used++] = x;
    }
    c->valueNum = static_cast<uint8_t>(used);
}

void parse_output(const cJSON* e, outObj_t* o, const std::string& me) {
    *o = outObj_t{};
    num(e, "address", &o->address);
    num(e, "channel", &o->channel);
    const char* t = text_of(item(e, "devType"));
    // Here the whole text is read as one number, with no instance part; cmd_del_obj reads it the
    // same way, so both build the same key for an output.
    if (t) o->devType = static_cast<uint16_t>(hexStrToInt(t, static_cast<int>(strlen(t))));
    const char* sn = text_of(item(e, "gwSnObj"));
    snprintf(o->gwSn, sizeof o->gwSn, "%.16s", sn ? sn : me.c_str());
    // A scene output carries no properties, so proDpid stays 0.
    if (o->devType == SENSOR_OUT_SCENE) return;
    const cJSON* props = item(e, "property");
    const cJSON* p = nullptr;
    cJSON_ArrayForEach(p, props) {
        int dpid = 0;
        if (!num(p, "dpid", &dpid)) continue;
        const cJSON* v = item(p, "value");
        // Each accepted property stores its value and sets its own bit in proDpid, which tells a
        // given 0 from a value that was not sent. The bits do not follow the dpid order: dpid 20
        // sets bit 0 and dpid 22 sets bit 1, so both together give 3, while dpid 21 sets bit 5. A
        // value of the wrong JSON type sets neither value nor bit.
        switch (dpid) {
        case 20:
            if (cJSON_IsBool(v)) {
                o->status = cJSON_IsTrue(v) ? 1 : 0;
                o->proDpid |= 1u << 0;
            }
            break;
        case 21:
            if (cJSON_IsNumber(v)) {
                o->white = number_clamp_to<uint8_t>(v->valuedouble);
                o->proDpid |= 1u << 5;
            }
            break;
        case 22:
            if (cJSON_IsNumber(v)) {
                o->brightness = number_clamp_to<uint16_t>(v->valuedouble);
                o->proDpid |= 1u << 1;
            }
            break;
        case 23:
            if (cJSON_IsNumber(v)) {
                o->cctValue = number_clamp_to<uint16_t>(v->valuedouble);
                o->proDpid |= 1u << 3;
            }
            break;
        case 24:
            if (text_of(v)) {
                snprintf(o->colour, sizeof o->colour, "%.12s", v->valuestring);
                o->proDpid |= 1u << 13;
            }
            break;
        case 27:
            if (cJSON_IsNumber(v)) {
                o->amber = number_clamp_to<uint8_t>(v->valuedouble);
                o->proDpid |= 1u << 6;
            }
            break;
        default:
            break;
        }
    }
}

link_sensor_t link_of(const cJSON* e, const std::string& me) {
    link_sensor_t l{};
    const char* t = text_of(item(e, "devType"));
    uint8_t inst = 0;
    // dev_type_text must come first: it returns false for a null text, which keeps strlen from
    // being called on it.
    if (dev_type_text(t, &l.devType, &inst) && strlen(t) >= 6) {
        l.instanceNo = inst;
        LOG_DEBUG("link_sensor instanceNo:%d", inst);
    }
    num(e, "address", &l.address);
    num(e, "channel", &l.channel);
    const char* sn = text_of(item(e, "gwSn"));
    snprintf(l.gwSn, sizeof l.gwSn, "%.16s", sn ? sn : me.c_str());
    l.status = 1;
    return l;
}

// Adds or updates a sensor in a fixed order: identity, sensor and dpid record, conditions,
// outputs, links, mode. All of it belongs to one sensor_change that is committed at the end. A
// request without "data" still registers the sensor and still handles its links and mode.
void cmd_add(const sensor_req_t& rq) {
    // Declared before the change, so it is destroyed after it: the engine's events stay held until
    // the change object is gone.
    SensorHandleBit bit;
    const std::string me = own_sn();
    sensor_t s = identity_of(rq.root, rq.gwSn);
    LOG_DEBUG("instanceNo:%d", s.instanceNo);
    // An invalid identity is only logged; the client gets no reply.
    if (!valid(s)) {
        FLOG(HISTORY_TYPE_DEVCIE, "reject invalid MQTT sensor identity:%s/%u/%u/%u/%u", s.gwSn, s.devType, s.channel,
             s.address, s.instanceNo);
        return;
    }
    sensor_change change;
    if (!change.open()) {
        answer(rq, "addSensorObjRes", me.c_str(), s, nullptr, false);
        return;
    }
    s.status = 1;
    sensorDpid_t node{};
    const cJSON* data = item(rq.root, "data");
    if (!cJSON_IsObject(data)) {
        Sensor_insert_db(s);
        insert_Sensor(s, node, 1);
    } else {
        num(data, "dpid", &node.dpid);
        LOG_DEBUG("sensor dpid:%d", node.dpid);
        const cJSON* lux = item(data, "luxRange");
        // Only an array of exactly two numbers is taken; anything else leaves both limits at 0.
        if (cJSON_IsArray(lux) && cJSON_GetArraySize(lux) == 2 && cJSON_IsNumber(cJSON_GetArrayItem(lux, 0)) &&
            cJSON_IsNumber(cJSON_GetArrayItem(lux, 1))) {
            node.luxValue[0] = static_cast<uint16_t>(cJSON_GetArrayItem(lux, 0)->valuedouble);
            node.luxValue[1] = static_cast<uint16_t>(cJSON_GetArrayItem(lux, 1)->valuedouble);
            // Must be set before Sensor_insert_db and insert_Sensor below, which receive s with
            // this flag.
            if (s.devType == DEV_TYPE_ILLUMINANCE) s.luxRunFlag = 1;
            LOG_DEBUG("sensor luxRange:[%d,%d]", node.luxValue[0], node.luxValue[1]);
        }
        Sensor_insert_db(s);
        insert_Sensor(s, node, 1);
        SensorDpid_insert_db(s, node);
        const cJSON* conds = item(data, "runCondition");
        if (cJSON_IsArray(conds)) {
            if (cJSON_GetArraySize(conds) == 0) {
                // An empty list, as opposed to a missing one, gives a motion sensor with dpid 1 or
                // 3 a built-in time condition on this board. Its value 1 is the number time_value
                // yields for "00:00:01". Other sensors get no condition.
                if (s.devType == DEV_TYPE_MOTION && (node.dpid == 1 || node.dpid == 3)) {
                    runCondition_t c{};
                    c.dpid = 1;
                    c.valueNum = 1;
                    c.address = 1;
                    c.devType = SENSOR_COND_TIME;
                    snprintf(c.gwSn, sizeof c.gwSn, "%s", me.c_str());
                    c.value[0] = 1;
                    insert_Sensor_condition(s, node, c, 1);
                }
            } else {
                const cJSON* e = nullptr;
                cJSON_ArrayForEach(e, conds) {
                    runCondition_t c;
                    parse_condition(e, &c, me);
                    insert_Sensor_condition(s, node, c, 1);
                }
            }
        }
        const cJSON* outs = item(data, "outputObj");
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, outs) {
            outObj_t o;
            parse_output(e, &o, me);
            // An output on another gateway marks the sensor before insert_Sensor_obj sees it. The
            // mark stays in s for the outputs, links and mode that follow.
            if (me != o.gwSn) s.sendMulicastFlag = 1;
            insert_Sensor_obj(s, node, o, 1);
        }
    }
    const cJSON* links = item(rq.root, "linkSensor");
    if (cJSON_IsArray(links)) {
        // An empty list calls for deletion without naming a link; a missing "linkSensor" leaves
        // the links as they are.
        if (cJSON_GetArraySize(links) == 0) {
            delete_sensor_link(s, nullptr);
        } else {
            unsigned idx = 0;
            const cJSON* e = nullptr;
            cJSON_ArrayForEach(e, links) {
                link_sensor_t l = link_of(e, me);
                // A refused link is logged and passed over; the others are still stored and the
                // ack does not change.
                if (insert_sensor_link(s, l, 1) != 0) {
                    FLOG(HISTORY_TYPE_DEVCIE, "ignore invalid MQTT sensor link at index:%u", idx);
                } else {
                    sensor_t t{};
                    snprintf(t.gwSn, sizeof t.gwSn, "%s", l.gwSn);
                    t.devType = l.devType;
                    t.channel = l.channel;
                    t.address = l.address;
                    t.instanceNo = l.instanceNo;
                    t.status = 1;
                    // A stored link also switches the linked sensor on, using an identity copied
                    // from the link.
                    set_sensor_onoff(t, 1);
                }
                // Counts refused links too, so the logged index is the position in the request.
                ++idx;
            }
        }
    }
    const cJSON* mode = item(rq.root, "mode");
    if (cJSON_IsObject(mode)) {
        LOG_DEBUG("mode.....");
        const char* t = text_of(item(mode, "type"));
        if (t) {
            sensor_mode_t m{};
            // Manual and auto start from a time of 30, any other text means ordinary with -1 and
            // 0. A "timeValue" in the request then replaces both time fields in every mode.
            // Without a text "type" the stored mode is left alone.
            if (strcmp(t, "manual") == 0 || strcmp(t, "auto") == 0) {
                m.type = strcmp(t, "manual") == 0 ? SENSOR_MODE_MANUAL : SENSOR_MODE_AUTO;
                m.timeValue = m.timeValueOld = 30;
            } else {
                m.type = SENSOR_MODE_ORDINARY;
                m.timeValue = -1;
                m.timeValueOld = 0;
            }
            int tv = 0;
            if (num(mode, "timeValue", &tv)) m.timeValue = m.timeValueOld = tv;
            set_sensor_mode(s, m, 1);
        }
    }
    // The commit runs while the arguments are evaluated, before the reply is built, so the ack
    // tells whether the change was stored.
    answer(rq, "addSensorObjRes", me.c_str(), s, nullptr, change.commit());
    LOG_DEBUG("ret:%d", 0);
    show_sensor_list();
}

// Serves both delete commands: conditions selects the list key, the delete function and the name
// of the reply.
void cmd_del_obj(const sensor_req_t& rq, bool conditions) {
    const std::string me = own_sn();
    sensor_t s = identity_of(rq.root, rq.gwSn);
    sensorDpid_t node{};
    int dpid = 0;
    num(rq.root, "dpid", &dpid);
    // The model uses the low eight bits, while the reply repeats the number as received: 258
    // deletes under dpid 2 and is answered as 258.
    node.dpid = static_cast<uint8_t>(dpid);
    bool ack = false;
    {
        // The inner block ends the change and clears the sensor bit before the reply is sent.
        SensorHandleBit bit;
        sensor_change change;
        const cJSON* list = item(rq.root, conditions ? "runCondition" : "outputObj");
        if (change.open() && cJSON_IsArray(list)) {
            // An empty list passes a null pointer instead of a particular entry; the loop below
            // then has nothing to do.
            if (cJSON_GetArraySize(list) == 0) {
                if (conditions)
                    delete_sensor_condition(s, node, nullptr);
                else
                    delete_sensor_device(s, node, nullptr);
            }
            const cJSON* e = nullptr;
            cJSON_ArrayForEach(e, list) {
                if (conditions) {
                    runCondition_t c{};
                    // The condition to delete is described by serial number, type, instance,
                    // channel, address and dpid; its values are not read.
                    const char* sn = text_of(item(e, "gwSn"));
                    snprintf(c.gwSn, sizeof c.gwSn, "%.16s", sn ? sn : me.c_str());
                    dev_type_text(text_of(item(e, "devType")), &c.devType, &c.instanceNo);
                    num(e, "channel", &c.channel);
                    num(e, "address", &c.address);
                    num(e, "dpid", &c.dpid);
                    LOG_DEBUG("delete sensor: %s ,condition type:%04X", s.gwSn, c.devType);
                    LOG_DEBUG("delete condition %s,dpid:%d", c.gwSn, c.dpid);
                    delete_sensor_condition(s, node, &c);
                } else {
                    outObj_t o{};
                    const char* sn = text_of(item(e, "gwSnObj"));
                    snprintf(o.gwSn, sizeof o.gwSn, "%.16s", sn ? sn : me.c_str());
                    const char* t = text_of(item(e, "devType"));
                    if (t) o.devType = static_cast<uint16_t>(hexStrToInt(t, static_cast<int>(strlen(t))));
                    num(e, "channel", &o.channel);
                    num(e, "address", &o.address);
                    LOG_DEBUG("delet obj devtype:%04X", o.devType);
                    LOG_DEBUG("delet obj addr:%d", o.address);
                    delete_sensor_device(s, node, &o);
                }
            }
        }
        // open() is asked again because the first call may have failed or the list may have been
        // missing; the ack depends on open and commit, not on the single deletions.
        ack = change.open() && change.commit();
        show_sensor_list();
    }
    answer(rq, conditions ? "delSensorConditionRes" : "delSensorObjRes", me.c_str(), s, &dpid, ack);
}

// With a non-empty "linkSensor" only the named links are removed and the sensor stays; without one
// the whole sensor is deleted.
void cmd_del_sensor(const sensor_req_t& rq) {
    const std::string me = own_sn();
    SensorHandleBit bit;
    sensor_t s = identity_of(rq.root, rq.gwSn);
    sensor_change change;
    bool ack = valid(s) && change.open();
    if (ack) {
        const cJSON* links = item(rq.root, "linkSensor");
        if (cJSON_IsArray(links) && cJSON_GetArraySize(links) > 0) {
            const cJSON* e = nullptr;
            cJSON_ArrayForEach(e, links) {
                link_sensor_t l = link_of(e, me);
                if (!sensor_identity_valid(l.gwSn, l.devType, l.channel, l.address, l.instanceNo)) {
                    // One invalid link makes the ack false, but the valid links are still deleted
                    // and committed.
                    ack = false;
                    continue;
                }
                delete_sensor_link(s, &l);
            }
        } else {
            ack = delete_sensor_all(s) == 0;
        }
    }
    // commit() stands on the left so that it runs even when ack is already false; the other way
    // round, the links deleted above would not be committed.
    ack = change.commit() && ack;
    answer(rq, "delSensorRes", rq.gwSn, s, nullptr, ack);
}

void cmd_set_onoff(const sensor_req_t& rq) {
    // Without a text "devType" the request is dropped with no reply.
    if (!text_of(item(rq.root, "devType"))) return;
    sensor_t s = identity_of(rq.root, rq.gwSn);
    sensor_change change;
    if (!change.open()) {
        answer(rq, "setSensorOnOffRes", rq.gwSn, s, nullptr, false);
        return;
    }
    // Only a JSON false switches off; a missing value, a 0 or a text switches on.
    s.status = cJSON_IsFalse(item(rq.root, "value")) ? 0 : 1;
    set_sensor_onoff(s, 1);
    device_infor_class d{};
    d.dt = 2;
    d.mDevType = s.devType;
    d.channel = s.channel;
    d.mDevAddr = s.address;
    // The request counts instances from 1 with 0 for none, the device record from 0: 3 becomes 2,
    // and both 1 and 0 become 0.
    d.instanceNo = s.instanceNo ? static_cast<uint8_t>(s.instanceNo - 1) : 0;
    device_parame_t p{};
    p.enableStatus = static_cast<char>(s.status);
    p.eventSource = 2;
    p.eventFilter = s.devType == DEV_TYPE_ILLUMINANCE ? 1 : 0x1F;
    p.occpyTime = 3;
    p.reportTime = 3;
    p.downTime = 10;
    // The mask 0xC2 is 0x80 + 0x40 + 0x02, which in the table of cmd_set_argv are eventFilter,
    // eventSource and enable. The three times set above have no bit in it. The result is not used:
    // the ack reports only the model change.
    device_configure(d, p, 0xC2);
    answer(rq, "setSensorOnOffRes", rq.gwSn, s, nullptr, change.commit());
}

// Sends one message per element of "data", not one for the list. Channel, address and date parts
// are repeated only when the element has them, and an empty "data" gives no reply.
void cmd_view_percent(const sensor_req_t& rq) {
    const std::string me = own_sn();
    const cJSON* data = item(rq.root, "data");
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data) {
        cjson_ptr r(cJSON_CreateObject());
        if (!r) return;
        cJSON_AddStringToObject(r.get(), "cmd", "viewSensorPercentRes");
        if (rq.msgIdJson) cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
        cJSON_AddStringToObject(r.get(), "gwSn", me.c_str());
        sensor_t s{};
        const char* t = text_of(item(e, "devType"));
        if (t) {
            // The instance is not wanted here, so s keeps instance 0 even for a six-digit type.
            dev_type_text(t, &s.devType, nullptr);
            cJSON_AddStringToObject(r.get(), "devType", t);
        }
        if (num(e, "channel", &s.channel)) cJSON_AddNumberToObject(r.get(), "channel", s.channel);
        if (num(e, "address", &s.address)) cJSON_AddNumberToObject(r.get(), "address", s.address);
        int trig = 0;
        const cJSON* cond = item(e, "condition");
        cJSON* co = cJSON_AddObjectToObject(r.get(), "condition");
        if (cJSON_IsObject(cond)) {
            int y = 0, m = 0, d = 0;
            if (num(cond, "year", &y)) cJSON_AddNumberToObject(co, "year", y);
            if (num(cond, "month", &m)) cJSON_AddNumberToObject(co, "month", m);
            if (num(cond, "day", &d)) cJSON_AddNumberToObject(co, "day", d);
            // Date parts that were not given are passed as 0. Without a condition object the count
            // is not looked up and 0 is reported.
            trig = get_sensor_trigger_value(s, y, static_cast<uint8_t>(m), static_cast<uint8_t>(d));
        }
        cJSON_AddNumberToObject(r.get(), "numOfTrigger", trig);
        send(rq, r.get());
    }
}

// A whole number 0..maximum into out; 1, else 0.
int mqtt_sensor_argv_number(const cJSON* it, double maximum, int* out) {
    if (!cJSON_IsNumber(it)) return 0;
    const double v = it->valuedouble;
    // The finite and range tests come before the cast, because converting a double outside the
    // range of long long is undefined. 30.0 passes, 30.5 does not.
    if (!std::isfinite(v) || v < 0 || v > maximum || v != static_cast<double>(static_cast<long long>(v))) return 0;
    *out = static_cast<int>(v);
    return 1;
}

// Checks the whole request and notes faults in ok instead of returning, so the log and the reply
// can carry all that was parsed. A single bad field refuses the request as a whole; no partial set
// of parameters is written.
void cmd_set_argv(const sensor_req_t& rq) {
    const std::string me = own_sn();
    bool ok = true;
    uint16_t type = 0;
    unsigned instance = 0;
    const char* t = text_of(item(rq.root, "devType"));
    if (!t || (strlen(t) != 4 && strlen(t) != 6)) {
        ok = false;
    } else {
        for (const char* c = t; *c; ++c)
            if (hex_value(*c) < 0) ok = false;
        type = static_cast<uint16_t>(hexStrToInt(t, 4));
        if (type != DEV_TYPE_MOTION && type != DEV_TYPE_ILLUMINANCE) ok = false;
        if (strlen(t) == 6) {
            // The text may hold 0 to 32 and becomes a zero-based number: "05" gives 4, and "01"
            // and "00" both give 0.
            instance = static_cast<unsigned>(hexStrToInt(t + 4, 2));
            if (instance > 32) ok = false;
            instance = instance ? instance - 1 : 0;
        }
    }
    int channel = 0, address = 0;
    // The limit 65535 lets the later casts to uint16_t keep the full value.
    if (!mqtt_sensor_argv_number(item(rq.root, "channel"), 65535, &channel)) ok = false;
    if (!mqtt_sensor_argv_number(item(rq.root, "address"), 65535, &address)) ok = false;
    const cJSON* data = item(rq.root, "data");
    if (!cJSON_IsObject(data)) ok = false;
    device_parame_t p{};
    uint32_t mask = 0;
    // Counts the known keys present, valid or not; a request with none of them is refused below.
    int given = 0;
    // bit has two uses: it is the field's flag in the mask for device_configure, and it selects
    // the case that stores the value. A new parameter needs a table row and a case.
    struct rule_t {
        const char* key;
        int max;
        uint32_t bit;
        bool motion_only;
    };
    static const rule_t rules[] = {
        {"occpyTime", 255, 0x04, true},  {"reportTime", 255, 0x100, false}, {"downTime", 255, 0x08, false},
        {"coverage", 254, 0x10, true},   {"sensitivity", 254, 0x20, true},  {"enable", 1, 0x02, false},
        {"eventSource", 4, 0x40, false}, {"eventFilter", 255, 0x80, false},
    };
    for (const rule_t& r : rules) {
        const cJSON* it = item(data, r.key);
        if (!it) continue;
        ++given;
        int v = 0;
        // "enable" may be a JSON boolean; as a number it must be 0 or 1.
        if (r.bit == 0x02 && cJSON_IsBool(it)) {
            v = cJSON_IsTrue(it) ? 1 : 0;
        } else if (!mqtt_sensor_argv_number(it, r.max, &v)) {
            ok = false;
            // Leaves before the mask is changed, so an unreadable value sets no bit.
            continue;
        }
        // Coverage and sensitivity: 0..100 or 254.
        if ((r.bit == 0x10 || r.bit == 0x20) && v > 100 && v != 254) ok = false;
        // occpyTime, coverage and sensitivity are refused for an illuminance sensor.
        if (r.motion_only && type != DEV_TYPE_MOTION) ok = false;
        mask |= r.bit;
        switch (r.bit) {
        case 0x04: p.occpyTime = static_cast<int16_t>(v); break;
        case 0x100: p.reportTime = static_cast<int16_t>(v); break;
        case 0x08: p.downTime = static_cast<int16_t>(v); break;
        case 0x10: p.coverage = static_cast<int16_t>(v); break;
        case 0x20: p.sensitivity = static_cast<int16_t>(v); break;
        case 0x02: p.enableStatus = static_cast<char>(v); break;
        case 0x40: p.eventSource = static_cast<char>(v); break;
        case 0x80: p.eventFilter = static_cast<uint8_t>(v); break;
        }
    }
    const bool valid_rq = ok && given > 0;
    bool ack = false;
    // While a bus search or search transaction is active, a valid request is not queued but
    // answered with a false ack, and the client has to send it again.
    if (valid_rq && !mqttSearchBusFlag && !gDaliCmdFlagObj.onlineSearchDevice && !dali_search_bus_exclusive_is_active() &&
        !dali_search_transaction_is_active()) {
        device_infor_class d{};
        d.dt = 2;
        d.mDevType = type;
        d.channel = static_cast<uint16_t>(channel);
        d.mDevAddr = static_cast<uint16_t>(address);
        d.instanceNo = static_cast<uint8_t>(instance);
        ack = device_configure(d, p, mask) > 0;
    }
    // Logged for every request. valid and ack together separate a malformed request (0, 0) from
    // one refused by a search or by the device call (1, 0).
    FLOG(HISTORY_TYPE_MQTT_SERVER,
         "setSensorArgv msgId:%.100s type:%04X instance:%u channel:%u address:%u flags:%08X valid:%d ack:%d "
         "enable:%u eventSource:%u eventFilter:%u hold:%d report:%d dead:%d coverage:%d sensitivity:%d",
         rq.msgid ? rq.msgid : "", type, instance, static_cast<unsigned>(channel), static_cast<unsigned>(address), mask,
         valid_rq ? 1 : 0, ack ? 1 : 0, static_cast<unsigned>(p.enableStatus), static_cast<unsigned>(p.eventSource),
         static_cast<unsigned>(p.eventFilter), p.occpyTime, p.reportTime, p.downTime, p.coverage, p.sensitivity);
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "cmd", "setSensorArgvRes");
    cJSON_AddStringToObject(r.get(), "gwSn", me.c_str());
    // Needs msgId to be a text, unlike answer(), which only needs the key to be present.
    if (text_of(rq.msgIdJson)) cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
    if (t) cJSON_AddStringToObject(r.get(), "devType", t);
    cJSON_AddNumberToObject(r.get(), "channel", channel);
    cJSON_AddNumberToObject(r.get(), "address", address);
    cJSON_AddBoolToObject(r.get(), "ack", ack);
    send(rq, r.get(), false);
}

// Reads a sensor's parameters in one of two ways: with "fromBus" true it queues a read record,
// otherwise it sends the text built by get_dali_device_paramer.
void cmd_get_argv(const sensor_req_t& rq) {
    device_infor_class d{};
    uint8_t inst = 0;
    dev_type_text(text_of(item(rq.root, "devType")), &d.mDevType, &inst);
    d.instanceNo = inst ? static_cast<uint8_t>(inst - 1) : 0;
    LOG_DEBUG("instanceNo:%d", d.instanceNo);
    num(rq.root, "channel", &d.channel);
    num(rq.root, "address", &d.mDevAddr);
    d.dt = 2;
    if (cJSON_IsTrue(item(rq.root, "fromBus"))) {
        uint8_t rec[MQTT_PARAM_READ_RECORD_MAX];
        // The record carries the client and the msgId, since this function returns without a reply
        // of its own. The address is cut to eight bits here.
        size_t n = mqtt_param_read_record(rec, rq.client, d.mDevType, d.channel, static_cast<uint8_t>(d.mDevAddr),
                                          rq.msgid);
        deviceBusFrameWrite(rec, static_cast<uint16_t>(n));
        return;
    }
    // nothrow turns a failed allocation into a null pointer, and the request then ends without a
    // reply.
    std::unique_ptr<char[]> out(new (std::nothrow) char[DEV_PARAMER_TEXT_MAX]);
    if (!out) return;
    out[0] = 0;
    int len = 0;
    get_dali_device_paramer(d, rq.msgid, out.get(), &len, 0);
    // A length equal to the buffer size is refused, because the terminator written at out[len]
    // would fall one past the end. A length of 0 sends nothing.
    if (len > 0 && len < DEV_PARAMER_TEXT_MAX) {
        out[len] = 0;
        LOG_DEBUG("[%s]---outData:%s", "getSensorArgv", out.get());
        sendMQTTdata(rq.client, out.get(), len, rq.type);
    }
}

}  // namespace

// Returns 0 in every case, whatever the command did; success or failure reaches the client only
// through the replies. Unknown codes and a null root do nothing.
uint8_t mqtt_handle_sensor_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                               uint8_t type, int cmdType) {
    if (!root) return 0;
    // Created before any handler runs, so it spans all the writes of the request; rq keeps a
    // pointer to it, so it must stay alive until the switch is done.
    const db_write_check check;
    const sensor_req_t rq{ClientFd, root, msgIdJson, msgid_g ? msgid_g : "", gwSn ? gwSn : "", type, &check};
    switch (cmdType) {
    case E_ADD_SENSOR_OBJ: cmd_add(rq); break;
    case E_DEL_SENSOR_OBJ: cmd_del_obj(rq, false); break;
    case E_DEL_SENSOR_CONDITION: cmd_del_obj(rq, true); break;
    // The two read commands for the model and the on/off state leave the reply to mqttGetSensor
    // and mqttGetSensorOnoff; neither receives the connection type.
    case E_READ_SENSOR: {
        sensor_t s = identity_of(root, rq.gwSn);
        LOG_DEBUG("instanceNo:%d", s.instanceNo);
        sensorDpid_t node{};
        num(root, "dpid", &node.dpid);
        mqttGetSensor(ClientFd, s, node, rq.msgid);
        break;
    }
    case E_DEL_SENSOR: cmd_del_sensor(rq); break;
    case E_SET_SENSOR_ONOFF: cmd_set_onoff(rq); break;
    case E_GET_SENSOR_ONOFF: mqttGetSensorOnoff(ClientFd, identity_of(root, rq.gwSn), rq.msgid); break;
    case E_VIEW_SENSOR_PERCENT: cmd_view_percent(rq); break;
    case E_SET_SENSOR_ARGV: cmd_set_argv(rq); break;
    case E_GET_SENSOR_ARGV: cmd_get_argv(rq); break;
    default: break;
    }
    return 0;
}
