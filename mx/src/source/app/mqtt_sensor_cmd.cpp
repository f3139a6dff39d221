// Sensor commands of the single-bus program: requests become sensor records and model calls.
#include "app/mqtt_sensor_cmd.h"

#include <climits>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "app/mqtt_device_cmd.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "device/device_report.h"
#include "device/device_search.h"
#include "platform/db.h"
#include "platform/db_change.h"
#include "platform/model_change.h"
#include "platform/effect_hold.h"
#include "platform/number.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"

namespace {

// A null object gives a null item, so lookups can be chained on a missing parent; cJSON matches
// the key name without regard to case.
const cJSON* item(const cJSON* o, const char* name) { return o ? cJSON_GetObjectItem(o, name) : nullptr; }

// *out is written only on success. Callers rely on this: a missing, non-numeric or out-of-range
// member keeps the default they set beforehand, or the value read from the previous array element.
bool num(const cJSON* o, const char* name, int* out) {
    const cJSON* it = item(o, name);
    if (!cJSON_IsNumber(it)) return false;
    long long v = 0;
    if (!json_int_in(it, INT_MIN, INT_MAX, &v)) return false;
    *out = static_cast<int>(v);
    return true;
}

// The returned pointer belongs to the request tree, so it is valid only while that tree lives;
// what has to last longer is copied. Null stands for a missing member and for one that is not a
// string.
const char* text(const cJSON* o, const char* name) {
    const cJSON* it = item(o, name);
    return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr;
}

bool is_hex(const char* t, size_t n) {
    // The terminator counts as a non-hex character, so a text shorter than n fails at its end and
    // nothing behind it is read.
    for (size_t i = 0; i < n; ++i)
        if (!t[i] || !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    return true;
}

// "devType": the first four hex digits; an instance 1-32 in the next two moves into the high
// byte of the address.
bool take_type(const cJSON* o, uint16_t* type, uint16_t* address) {
    const char* t = text(o, "devType");
    if (!t || !is_hex(t, 4)) return false;
    *type = static_cast<uint16_t>(hexStrToInt(t, 4));
    if (std::strlen(t) > 4) {
        const int inst = hexStrToInt(t + 4, 2);
        // Only the low byte of the address survives, so the caller must have stored the address
        // first. Instance 5 with address 7 gives 5 << 8 | 7 = 0x0507, decimal 1287. An instance
        // outside 1-32 leaves the address as it was.
        if (inst >= 1 && inst <= 32) *address = static_cast<uint16_t>(inst << 8 | (*address & 0xFF));
    }
    return true;
}

// The sensor named by a request; false when it names none (no "devType" of four hex digits or
// no numeric "address"), so that a malformed request creates no sensor of type or address 0.
bool sensor_key(const cJSON* o, const char* gwSn, size_t snMax, sensor_t* s) {
    *s = sensor_t{};
    // The zero defaults matter: a missing channel is accepted as channel 0, whereas a missing
    // address fails the key through have_addr. *s is filled as far as possible even on failure,
    // because the refusing replies still echo it.
    int ch = 0, addr = 0;
    num(o, "channel", &ch);
    const bool have_addr = num(o, "address", &addr);
    s->channel = static_cast<uint16_t>(ch);
    s->address = static_cast<uint16_t>(addr);
    // This has to follow the address assignment, since the instance is merged into the address
    // already stored. The result is kept rather than returned at once, so that the serial number
    // is copied for a bad type too.
    const bool have_type = take_type(o, &s->devType, &s->address);
    mqtt_copy_text(reinterpret_cast<char*>(s->gwSn), snMax, gwSn ? gwSn : "");
    return have_type && have_addr;
}

// Taking the array by reference makes the compiler refuse any destination that is not exactly 17
// bytes. The board's own serial is the default gateway wherever a condition or an output names
// none.
void copy_own_sn(uint8_t (&dst)[17]) { copy_sn(dst, reinterpret_cast<const uint8_t*>(board_common_infor.boardSn)); }

// Gives -1 when the object cannot be printed, otherwise the result of sendMQTTdata. The object
// stays with the caller; only the printed text is released here, after the log line that still
// uses it.
int send(int fd, cJSON* o) {
    char* t = cJSON_Print(o);
    if (!t) return -1;
    const int r = sendMQTTdata(fd, t, static_cast<int>(std::strlen(t)));
    LOG_DEBUG("out:%s", t);
    LOG_DEBUG("ret:%d", r);
    cJSON_free(t);
    return r;
}

// The writes of the change being answered: a reply says true only while they all reached the file.
thread_local const db_write_check* change_writes = nullptr;

// One stored change of the sensor model on its file (see model_change).
struct sensor_change : model_change<sensor_model_backup> {
    // Binds the change to the sensor database, so handlers only have to open it, make their model
    // calls and commit.
    sensor_change() : model_change(sensorSql) {}
};

// The writes of one command, watched for its replies.
struct ChangeScope {
    // The thread-local pointer refers to this member, which is why the scope cannot be copied and
    // clears the pointer when it ends. Scopes must not be nested on one thread: the inner one
    // would leave null behind instead of restoring the outer check.
    db_write_check check;
    ChangeScope() { change_writes = &check; }
    ~ChangeScope() { change_writes = nullptr; }
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;
};

// The reply of the adding and deleting commands; ok false for a request that names no sensor or
// a change the file did not take.
void reply(int fd, const char* cmd, const char* gwSn, const cJSON* msgIdItem, const sensor_t& s, const int* dpid,
           bool ok) {
    // A handler's own success is lowered here if any watched write has failed, so the reply must
    // come after the commit whose result it reports. With no scope active, ok is taken as given.
    ok = ok && (!change_writes || change_writes->ok());
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", cmd);
    cJSON_AddStringToObject(o.get(), "gwSn", gwSn);
    // The id is echoed only when the request carried one.
    if (msgIdItem) cJSON_AddStringToObject(o.get(), "msgId", msgIdItem->valuestring);
    char t[8];
    // devType is 16 bits wide, so four digits and the terminator fit the buffer. The address sent
    // below already contains the instance: address 7 with instance 5 is answered as 1287.
    snprintf(t, sizeof t, "%04X", s.devType);
    cJSON_AddStringToObject(o.get(), "devType", t);
    cJSON_AddNumberToObject(o.get(), "address", s.address);
    cJSON_AddNumberToObject(o.get(), "channel", s.channel);
    if (dpid) cJSON_AddNumberToObject(o.get(), "dpid", *dpid);
    cJSON_AddBoolToObject(o.get(), "ack", ok);
    send(fd, o.get());
}

// Two-digit number at p (digits only).
bool two(const char* p, uint32_t* v) {
    // The order of the tests matters: if p[0] is the terminator, the second test is skipped and
    // p[1] is never read.
    if (!std::isdigit(static_cast<unsigned char>(p[0])) || !std::isdigit(static_cast<unsigned char>(p[1])))
        return false;
    *v = static_cast<uint32_t>((p[0] - '0') * 10 + (p[1] - '0'));
    return true;
}

// "hh:mm:ss" as seconds of the day, "hh:mm-hh:mm" packed a<<24|b<<16|c<<8|d; false for a text
// of another shape (never read past its end).
bool parse_time(const char* t, bool timeOfDay, uint32_t* out) {
    if (!t) return false;
    const size_t n = std::strlen(t);
    uint32_t a, b, c, d;
    if (timeOfDay) {
        // The length is checked before any index is used. "01:30:15" gives 1 * 3600 + 30 * 60 + 15
        // = 5415. Text after the eighth character is ignored.
        if (n < 8 || t[2] != ':' || t[5] != ':' || !two(t, &a) || !two(t + 3, &b) || !two(t + 6, &c)) return false;
        *out = a * 3600 + b * 60 + c;
        return true;
    }
    // The four numbers sit at offsets 0, 3, 6 and 9; the character at offset 5 is not examined.
    // "08:30-17:45" packs to the bytes 8, 30, 17, 45, which is 0x081E112D. Two digits give at most
    // 99, so no number spills into its neighbour's byte.
    if (n < 11 || t[2] != ':' || t[8] != ':' || !two(t, &a) || !two(t + 3, &b) || !two(t + 6, &c) || !two(t + 9, &d))
        return false;
    *out = a << 24 | b << 16 | c << 8 | d;
    return true;
}

// One run condition of a request; false when its time values are malformed (then not stored).
bool read_condition(const cJSON* e, runCondition_t* c) {
    *c = runCondition_t{};
    // The own serial goes in first and is replaced only when the request names another gateway.
    copy_own_sn(c->gwSn);
    if (const char* g = text(e, "gwSn")) mqtt_copy_text(reinterpret_cast<char*>(c->gwSn), sizeof c->gwSn, g);
    int v = 0;
    if (num(e, "address", &v)) c->address = static_cast<uint16_t>(v);
    if (num(e, "channel", &v)) c->channel = static_cast<uint16_t>(v);
    if (const char* t = text(e, "devType")) c->devType = static_cast<uint16_t>(hexStrToInt(t, 4));
    if (num(e, "dpid", &v)) c->dpid = static_cast<uint8_t>(v);
    const cJSON* values = item(e, "value");
    if (cJSON_IsArray(values)) {
        const int n = cJSON_GetArraySize(values);
        // Extra values are dropped. valueNum bounds the loop below and therefore the writes into
        // c->value, so it must never exceed SENSOR_COND_VALUES. Without an array it stays 0 and
        // the condition carries no values.
        c->valueNum = static_cast<uint8_t>(n > SENSOR_COND_VALUES ? SENSOR_COND_VALUES : n);
    }
    LOG_DEBUG("condition dpid:%d", c->dpid);
    for (int i = 0; i < c->valueNum; ++i) {
        const cJSON* x = cJSON_GetArrayItem(values, i);
        // The form of a time value depends on dpid: 1 means a time of day in seconds, anything
        // else a packed range. devType and dpid must therefore be read before the values. One
        // malformed time rejects the whole condition.
        if (c->devType == SENSOR_COND_TIME) {
            if (!parse_time(cJSON_IsString(x) ? x->valuestring : nullptr, c->dpid == 1, &c->value[i])) {
                LOG_INFO("bad time value in condition dpid:%d", c->dpid);
                return false;
            }
        } else if (c->devType == SENSOR_TYPE_LIGHT && cJSON_IsNumber(x)) {
            // A number outside the 32-bit unsigned range is clamped, not wrapped. Entries that
            // neither branch converts keep the 0 from the reset above.
            c->value[i] = number_clamp_to<uint32_t>(x->valuedouble);
            LOG_DEBUG("runCondition.value[%d]:%d", i, static_cast<int>(c->value[i]));
        }
    }
    return true;
}

// Groups count as light outputs, so their "property" list is read and stored just like that of a
// single gear.
bool is_light_output(uint16_t t) { return is_gear_type(t) || t == SENSOR_OUT_GROUP; }

// Each recognised dpid fills one field and sets its own bit in proDpid, which records the
// properties the request named. A request with dpid 20 and 22 ends with 0x1 | 0x2 = 0x3. The bits
// are only added, so the caller clears proDpid before each output.
void read_properties(const cJSON* props, outObj_t* o) {
    const cJSON* p = nullptr;
    cJSON_ArrayForEach(p, props) {
        int dpid = 0;
        // An entry without a numeric dpid cannot be assigned to a field and is skipped; the rest
        // of the list is still read.
        if (!num(p, "dpid", &dpid)) continue;
        const cJSON* v = item(p, "value");
        int n = 0;
        const bool isNum = num(p, "value", &n);
        switch (dpid) {
            case 20:
                if (cJSON_IsBool(v)) o->status = cJSON_IsTrue(v) ? 1 : 0;
                o->proDpid |= 0x1;
                break;
            case 21:
                if (isNum) o->white = static_cast<uint8_t>(n);
                o->proDpid |= 0x20;
                break;
            case 22:
                if (isNum) o->brightness = static_cast<uint16_t>(n);
                o->proDpid |= 0x2;
                break;
            case 23:
                if (isNum) o->cctValue = static_cast<uint16_t>(n);
                o->proDpid |= 0x8;
                break;
            case 24:
                if (cJSON_IsString(v)) mqtt_copy_text(reinterpret_cast<char*>(o->colour), sizeof o->colour, v->valuestring);
                o->proDpid |= 0x2000;
                break;
            case 27:
                if (isNum) o->amber = static_cast<uint8_t>(n);
                o->proDpid |= 0x40;
                break;
            default:
                break;
        }
    }
}

// Records who is being answered while a sensor command works. The handlers that store this entry
// remove it with clear_handle on each of their return paths, so a new early return needs the same
// call.
void set_handle(int fd, const char* msgid) { mqtt_cmd_status_store(mqttSensorHandle, fd, msgid, 0, 0); }
void clear_handle() { mqtt_cmd_status_take(mqttSensorHandle, nullptr); }

// Works from the outside in within one stored change: the sensor, its dpid record, the run
// conditions, the outputs, then linked sensors and mode. The reply comes last, because its "ack"
// depends on the commit.
void add_sensor_obj(int fd, const cJSON* root, const cJSON* msgIdItem, const char* msgid, const char* gwSn) {
    set_handle(fd, msgid);
    sensor_t s;
    if (!sensor_key(root, gwSn, sizeof s.gwSn, &s)) {
        LOG_INFO("addSensorObj invalid params");
        reply(fd, "addSensorObjRes", board_common_infor.boardSn, msgIdItem, s, nullptr, false);
        clear_handle();
        return;
    }
    // Opened only after the key has been accepted, so a malformed request does not start a change.
    // If it cannot be opened, the request is refused before any model call.
    sensor_change change;
    if (!change.open()) {
        reply(fd, "addSensorObjRes", board_common_infor.boardSn, msgIdItem, s, nullptr, false);
        clear_handle();
        return;
    }
    s.status = 1;
    sensorDpid_t d{};
    const cJSON* data = item(root, "data");
    if (!cJSON_IsObject(data)) {
        // Without a "data" object only the sensor itself is added, with an all-zero dpid record;
        // no dpid row is stored and no conditions or outputs are read.
        Sensor_insert_db(s);
        insert_Sensor(s, d, INSERT_DB);
    } else {
        int v = 0;
        if (num(data, "dpid", &v)) d.dpid = static_cast<uint8_t>(v);
        const cJSON* range = item(data, "luxRange");
        // Only an array of exactly two entries counts as a range; otherwise both limits stay 0.
        // The limits and luxRunFlag are set here because the inserts below take s and d. A limit
        // of 70000 is clamped to 65535.
        if (cJSON_IsArray(range) && cJSON_GetArraySize(range) == 2) {
            for (int i = 0; i < 2; ++i) {
                const cJSON* x = cJSON_GetArrayItem(range, i);
                if (cJSON_IsNumber(x)) d.luxValue[i] = number_clamp_to<uint16_t>(x->valuedouble);
            }
            if (s.devType == SENSOR_TYPE_LIGHT) s.luxRunFlag = 1;
        }
        LOG_DEBUG("sensor dpid:%d", d.dpid);
        LOG_DEBUG("sensor luxRange:[%d,%d]", d.luxValue[0], d.luxValue[1]);
        // The sensor and its dpid go in before the conditions and outputs, which are inserted
        // under both of them.
        Sensor_insert_db(s);
        insert_Sensor(s, d, INSERT_DB);
        SensorDpid_insert_db(s, d);
        const cJSON* conds = item(data, "runCondition");
        if (cJSON_IsArray(conds)) {
            // An empty list differs from a missing one. For an occupancy sensor with dpid 1 or 3
            // it adds a default time condition, whose value 1 in the time-of-day form is one
            // second past midnight. A missing "runCondition" adds nothing.
            if (cJSON_GetArraySize(conds) == 0) {
                if (s.devType == SENSOR_TYPE_OCCUPY && (d.dpid == 1 || d.dpid == 3)) {
                    runCondition_t c{};
                    c.dpid = 1;
                    c.valueNum = 1;
                    c.address = 1;
                    c.devType = SENSOR_COND_TIME;
                    copy_own_sn(c.gwSn);
                    c.value[0] = 1;
                    insert_Sensor_condition(s, d, c, INSERT_DB);
                }
            } else {
                const cJSON* e = nullptr;
                cJSON_ArrayForEach(e, conds) {
                    runCondition_t c;
                    // A malformed condition is left out by itself; the remaining ones are still
                    // inserted and the command goes on.
                    if (read_condition(e, &c)) insert_Sensor_condition(s, d, c, INSERT_DB);
                }
            }
        }
        const cJSON* outs = item(data, "outputObj");
        if (cJSON_IsArray(outs)) {
            // One record serves the whole list, so an output that omits its address, channel or
            // devType takes over those of the entry before it. Only the gateway, proDpid and
            // brightness are set afresh, the last two just for light outputs.
            outObj_t o{};
            const cJSON* e = nullptr;
            cJSON_ArrayForEach(e, outs) {
                if (num(e, "address", &v)) o.address = static_cast<uint16_t>(v);
                if (num(e, "channel", &v)) o.channel = static_cast<uint16_t>(v);
                if (const char* t = text(e, "devType")) o.devType = static_cast<uint16_t>(hexStrToInt(t, 4));
                copy_own_sn(o.gwSn);
                if (const char* g = text(e, "gwSnObj")) mqtt_copy_text(reinterpret_cast<char*>(o.gwSn), sizeof o.gwSn, g);
                // Any output on another gateway makes the sensor forward, whatever its place in the list.
                if (!sn_eq_text(o.gwSn, board_common_infor.boardSn)) s.sendMulicastFlag = 1;
                // A scene is stored without looking at "property". Outputs that are neither a
                // scene nor a light output are not inserted.
                if (o.devType == SENSOR_OUT_SCENE) {
                    insert_Sensor_obj(s, d, o, INSERT_DB);
                } else if (is_light_output(o.devType)) {
                    o.proDpid = 0;
                    o.brightness = 0;
                    const cJSON* props = item(e, "property");
                    if (cJSON_IsArray(props)) read_properties(props, &o);
                    insert_Sensor_obj(s, d, o, INSERT_DB);
                }
            }
        }
    }
    const cJSON* links = item(root, "linkSensor");
    if (cJSON_IsArray(links)) {
        // Links share one record as well: a field missing from an entry keeps the value of the
        // previous one. The gateway starts empty here and is not preset to the board's own serial.
        link_sensor_t l{};
        l.status = 1;
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, links) {
            int v = 0;
            if (num(e, "address", &v)) l.address = static_cast<uint16_t>(v);
            if (const char* t = text(e, "devType")) {
                l.devType = static_cast<uint16_t>(hexStrToInt(t, 4));
                // Same merge as in take_type, and again after the address has been read: address 7
                // with instance 3 becomes 0x0307, decimal 775.
                if (std::strlen(t) > 4) {
                    const int inst = hexStrToInt(t + 4, 2);
                    if (inst >= 1 && inst <= 32) {
                        l.address = static_cast<uint16_t>(inst << 8 | (l.address & 0xFF));
                        LOG_DEBUG("instanceValue:%d", inst);
                    }
                }
            }
            if (num(e, "channel", &v)) l.channel = static_cast<uint16_t>(v);
            if (const char* g = text(e, "gwSn")) mqtt_copy_text(reinterpret_cast<char*>(l.gwSn), sizeof l.gwSn, g);
            insert_sensor_link(s, l, INSERT_DB);
            // Adding a link also switches the linked sensor on, so the link record is turned into
            // a sensor key with status 1.
            sensor_t ls{};
            ls.devType = l.devType;
            ls.address = l.address;
            ls.channel = l.channel;
            std::memcpy(ls.gwSn, l.gwSn, sizeof ls.gwSn);
            ls.status = 1;
            set_sensor_onoff(ls, 1);
        }
    }
    const cJSON* mode = item(root, "mode");
    if (cJSON_IsObject(mode)) {
        LOG_DEBUG("mode.....");
        sensor_mode_t m{};
        // "manual" and "auto" start from a time value of 30, and an explicit "timeValue" replaces
        // it afterwards. The order matters, as the default would otherwise overwrite the requested
        // value. timeValue and timeValueOld are always set together here.
        if (const char* t = text(mode, "type")) {
            if (std::strcmp(t, "manual") == 0) m.type = SENSOR_MODE_MANUAL;
            else if (std::strcmp(t, "auto") == 0) m.type = SENSOR_MODE_AUTO;
            if (m.type != SENSOR_MODE_ORDINARY) m.timeValue = m.timeValueOld = 30;
        }
        int v = 0;
        if (num(mode, "timeValue", &v)) m.timeValue = m.timeValueOld = v;
        set_sensor_mode(s, m, 1);
    }
    // The commit runs while the arguments are evaluated, before the body of reply asks the write
    // check, so a failed commit is already known when "ack" is built.
    reply(fd, "addSensorObjRes", board_common_infor.boardSn, msgIdItem, s, nullptr, change.commit());
    show_sensor_list();
    clear_handle();
}

void del_sensor_obj(int fd, const cJSON* root, const cJSON* msgIdItem, const char* msgid, const char* gwSn) {
    set_handle(fd, msgid);
    sensor_t s;
    sensor_change change;
    // The short circuit keeps the change closed when the request names no sensor; the deletions
    // below then do not run.
    bool ok = sensor_key(root, gwSn, sizeof s.gwSn, &s) && change.open();
    int dpid = 0;
    num(root, "dpid", &dpid);
    sensorDpid_t d{};
    d.dpid = static_cast<uint8_t>(dpid);
    const cJSON* outs = item(root, "outputObj");
    // An empty array deletes without naming an output, which the null pointer expresses; a filled
    // one deletes output by output. A missing array deletes nothing.
    if (ok && cJSON_IsArray(outs)) {
        if (cJSON_GetArraySize(outs) == 0) {
            delete_sensor_device(s, d, nullptr);
        } else {
            outObj_t o{};
            const cJSON* e = nullptr;
            cJSON_ArrayForEach(e, outs) {
                int v = 0;
                if (const char* g = text(e, "gwSnObj")) mqtt_copy_text(reinterpret_cast<char*>(o.gwSn), sizeof o.gwSn, g);
                if (const char* t = text(e, "devType")) o.devType = static_cast<uint16_t>(hexStrToInt(t, 4));
                if (num(e, "channel", &v)) o.channel = static_cast<uint16_t>(v);
                if (num(e, "address", &v)) o.address = static_cast<uint16_t>(v);
                LOG_DEBUG("delet obj devtype:%04X", o.devType);
                LOG_DEBUG("delet obj addr:%d", o.address);
                delete_sensor_device(s, d, &o);
            }
        }
    }
    // The commit stands first so that it runs even when ok is already false; swapping the operands
    // would skip it.
    ok = change.commit() && ok;
    show_sensor_list();
    clear_handle();
    reply(fd, "delSensorObjRes", board_common_infor.boardSn, msgIdItem, s, &dpid, ok);
}

// Follows the same course as del_sensor_obj, but here a missing "runCondition" means the same as
// an empty one: all conditions of this sensor and dpid are deleted.
void del_sensor_condition(int fd, const cJSON* root, const cJSON* msgIdItem, const char* msgid, const char* gwSn) {
    set_handle(fd, msgid);
    sensor_t s;
    sensor_change change;
    bool ok = sensor_key(root, gwSn, sizeof s.gwSn, &s) && change.open();
    int dpid = 0;
    num(root, "dpid", &dpid);
    sensorDpid_t d{};
    d.dpid = static_cast<uint8_t>(dpid);
    const cJSON* conds = item(root, "runCondition");
    if (ok && (!cJSON_IsArray(conds) || cJSON_GetArraySize(conds) == 0)) {
        // The two deletes express "all" differently: the database call gets a record with address
        // 0xFF and the light type, the other call a null pointer. A change to one form must not be
        // carried over to the other.
        runCondition_t all{};
        all.address = 0xFF;
        all.devType = SENSOR_TYPE_LIGHT;
        Sensor_delete_condition_db(s, d, all);
        delete_sensor_condition(s, d, nullptr);
    } else if (ok) {
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, conds) {
            // The record is fresh for each entry, so nothing carries over from the previous
            // condition. "value" is not read: a condition is identified by gateway, devType,
            // channel, address and dpid alone.
            runCondition_t c{};
            copy_own_sn(c.gwSn);
            if (const char* g = text(e, "gwSn")) mqtt_copy_text(reinterpret_cast<char*>(c.gwSn), sizeof c.gwSn, g);
            int v = 0;
            if (const char* t = text(e, "devType")) c.devType = static_cast<uint16_t>(hexStrToInt(t, 4));
            if (num(e, "channel", &v)) c.channel = static_cast<uint16_t>(v);
            if (num(e, "address", &v)) c.address = static_cast<uint16_t>(v);
            if (num(e, "dpid", &v)) c.dpid = static_cast<uint8_t>(v);
            LOG_DEBUG("delete sensor: %s ,condition type:%04X,address:%d", reinterpret_cast<char*>(s.gwSn), c.devType,
                      c.address);
            LOG_DEBUG("delete condition %s,dpid:%d", reinterpret_cast<char*>(c.gwSn), c.dpid);
            delete_sensor_condition(s, d, &c);
            Sensor_delete_condition_db(s, d, c);
        }
    }
    ok = change.commit() && ok;
    show_sensor_list();
    clear_handle();
    reply(fd, "delSensorConditionRes", board_common_infor.boardSn, msgIdItem, s, &dpid, ok);
}

// readSensor, getSensorOnOff, getSensorArgv: a key of numeric "channel" and "address" and a
// "devType" text of at least four characters.
bool read_key(const cJSON* root) {
    // v is only scratch space for the type checks; the values themselves are read again by
    // sensor_key. Unlike sensor_key, this test insists on a channel.
    int v = 0;
    const char* t = text(root, "devType");
    return num(root, "channel", &v) && num(root, "address", &v) && t && std::strlen(t) >= 4;
}

void del_sensor(int fd, const cJSON* root, const cJSON* msgIdItem, const char* msgid, const char* gwSn) {
    set_handle(fd, msgid);
    sensor_t s;
    sensor_change change;
    bool ok = sensor_key(root, gwSn, sizeof s.gwSn, &s) && change.open();
    const cJSON* links = item(root, "linkSensor");
    // A filled "linkSensor" removes just those links and keeps the sensor. With a missing or empty
    // list the sensor itself is deleted, so the difference between the two requests is large.
    if (ok && cJSON_IsArray(links) && cJSON_GetArraySize(links) > 0) {
        link_sensor_t l{};
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, links) {
            int v = 0;
            if (num(e, "address", &v)) l.address = static_cast<uint16_t>(v);
            if (num(e, "channel", &v)) l.channel = static_cast<uint16_t>(v);
            if (const char* g = text(e, "gwSn")) mqtt_copy_text(reinterpret_cast<char*>(l.gwSn), sizeof l.gwSn, g);
            delete_sensor_link(s, l);
        }
    } else if (ok) {
        delete_sensor_all(s);
    }
    ok = change.commit() && ok;
    clear_handle();
    reply(fd, "delSensorRes", gwSn, msgIdItem, s, nullptr, ok);
}

void set_sensor_onoff_cmd(int fd, const cJSON* root, const cJSON* msgIdItem, const char* gwSn) {
    sensor_t s;
    bool ok = sensor_key(root, gwSn, sizeof s.gwSn, &s);
    // Only a JSON false switches off; a missing "value" or the number 0 counts as on.
    s.status = cJSON_IsFalse(item(root, "value")) ? 0 : 1;
    // set_sensor_onoff reports success as 0, and it is not called at all when the key is
    // incomplete.
    ok = ok && set_sensor_onoff(s, 1) == 0;
    reply(fd, "setSensorOnOffRes", gwSn, msgIdItem, s, nullptr, ok);
}

// Answers with one trigger count per requested date and echoes the key as it was sent. Without a
// "data" object there is no reply.
void view_sensor_percent(int fd, const cJSON* root, const char* msgid, const cJSON* msgIdItem) {
    const cJSON* data = item(root, "data");
    if (!cJSON_IsObject(data)) return;
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", "viewSensorPercentRes");
    if (msgIdItem) cJSON_AddStringToObject(o.get(), "msgId", msgid);
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    sensor_t s{};
    int v = 0;
    if (num(data, "channel", &v)) {
        s.channel = static_cast<uint16_t>(v);
        cJSON_AddNumberToObject(o.get(), "channel", v);
    }
    if (num(data, "address", &v)) {
        s.address = static_cast<uint16_t>(v);
        cJSON_AddNumberToObject(o.get(), "address", v);
    }
    if (const char* t = text(data, "devType")) {
        cJSON_AddStringToObject(o.get(), "devType", t);
        // Runs after the address was read and echoed: the query uses the address with the instance
        // merged in, while the reply shows the plain one.
        take_type(data, &s.devType, &s.address);
    }
    cJSON* out = cJSON_AddArrayToObject(o.get(), "condition");
    const cJSON* conds = item(data, "condition");
    // The date lives outside the loop, so an entry may give only what changes. After year 2024,
    // month 5, day 1, an entry with just day 2 is counted for 2 May 2024, though its reply object
    // contains only "day" and the count.
    int year = 0, month = 0, day = 0;
    const cJSON* e = nullptr;
    if (cJSON_IsArray(conds)) cJSON_ArrayForEach(e, conds) {
            cJSON* c = cJSON_CreateObject();
            if (num(e, "year", &year)) cJSON_AddNumberToObject(c, "year", year);
            if (num(e, "month", &month)) cJSON_AddNumberToObject(c, "month", month);
            if (num(e, "day", &day)) cJSON_AddNumberToObject(c, "day", day);
            cJSON_AddNumberToObject(c, "numOfTrigger",
                                    get_sensor_trigger_value(s, year, static_cast<uint8_t>(month), static_cast<uint8_t>(day)));
            // The array takes ownership of c, so it is freed together with the reply.
            cJSON_AddItemToArray(out, c);
        }
    send(fd, o.get());
}

// A parameter is sent and stored when it is given as a number the device can hold (one byte);
// anything else counts as not given (stored -1, nothing sent), so device and record agree.
int16_t param(const cJSON* data, const char* name) {
    int v = 0;
    // 0 and 255 are both valid, and 300 gives -1. The wider return type is what keeps -1 distinct
    // from the byte value 255.
    if (!num(data, name, &v) || v < 0 || v > 255) return -1;
    return static_cast<int16_t>(v);
}

// Stores the parameters of one sensor and sends the given ones to the device, both tied to one
// commit. While a bus search runs, the request is answered with the search status and nothing is
// changed.
void set_sensor_argv(int fd, const cJSON* root, const cJSON* msgIdItem, const char* msgid, const char* gwSn) {
    if (mqttSearchBusFlag.load() == SEARCH_BUS) {
        printf("sensor argv refused: bus search running\n");
        sendSearchBusData(fd, msgid);
        return;
    }
    sensor_t s;
    bool ok = sensor_key(root, gwSn, sizeof s.gwSn, &s);
    const cJSON* data = item(root, "data");
    if (ok && cJSON_IsObject(data)) {
        // A set with no value the device can hold is refused: storing it would only blank the record.
        bool any = false;
        for (const char* n : {"occpyTime", "reportTime", "downTime", "coverage", "sensitivity"})
            any = any || param(data, n) >= 0;
        ok = any;
    }
    if (ok && cJSON_IsObject(data)) {
        device_infor_class dev{};
        dev.mDevType = s.devType;
        dev.channel = s.channel;
        dev.mDevAddr = s.address;
        // A negative result means no instance could be determined; instance 0 is used then.
        int inst = getDevcieInstanceType(dev);
        if (inst < 0) inst = 0;
        LOG_DEBUG("instanceNo:%d", inst);
        // The row first: the frames wait for its commit. The file's turn first, as a sensor change
        // takes it: another thread's open change on sensor.db is not joined.
        std::lock_guard<std::recursive_mutex> turn(model_change_turn(sensorSql));
        // Declared after the lock, so it is destroyed first and the change has ended before
        // another thread gets its turn.
        db_change change(sensorSql);
        sensor_argv_t a{};
        a.devType = s.devType;
        a.channel = s.channel;
        a.address = s.address;
        a.occpyTime = param(data, "occpyTime");
        a.reportTime = param(data, "reportTime");
        a.downTime = param(data, "downTime");
        a.sensitivity = param(data, "sensitivity");
        a.coverage = param(data, "coverage");
        // The frames take the short address and the instance separately, so only the low byte is
        // used here: 0x0507 is sent to address 7.
        const uint8_t sa = static_cast<uint8_t>(s.address & 0xFF), in = static_cast<uint8_t>(inst);
        // Sends nothing for a parameter stored as -1, so values that were not given leave the
        // device setting alone.
        auto put = [&](int (*f)(uint8_t, uint8_t, uint8_t, uint8_t), uint8_t code, int16_t v) {
            if (v >= 0) f(code, sa, static_cast<uint8_t>(v), in);
        };
        if (s.devType == SENSOR_TYPE_OCCUPY) {
            put(setDali2SenosrMovParamer, 0x21, a.occpyTime);
            put(setDali2SenosrMovParamer, 0x22, a.reportTime);
            put(setDali2SenosrMovParamer, 0x23, a.downTime);
            put(setDali2SenosrMovParamer, 0x25, a.coverage);
            put(setDali2SenosrMovParamer, 0x26, a.sensitivity);
        } else if (s.devType == SENSOR_TYPE_LIGHT) {
            put(setDali2SenosrILLUMParamer, 0x30, a.reportTime);
            put(setDali2SenosrILLUMParamer, 0x32, a.downTime);
        }
        sensor_insert_argv_sqlitedb(a);
        // The list is what the sensor was sent: it changes with the commit.
        effect_hold_defer([a] { insert_sensor_argv(a, INSERT_INIT); });
        // This commit returns an SQLite code, unlike the commit of sensor_change, whose result is
        // used directly as a truth value.
        ok = change.commit() == SQLITE_OK;
    }
    reply(fd, "addSensorObjRes", board_common_infor.boardSn, msgIdItem, s, nullptr, ok);
}

}  // namespace

// Gives 1 when the command is one of those below, even if it was refused or malformed, and 0 when
// the name is not known here and the caller may look elsewhere.
uint8_t mqtt_handle_sensor_cmd(int fd, cJSON* root, cJSON* msgIdItem, const char* msgid, const char* gwSn,
                               const char* cmd) {
    // A missing gateway becomes an empty text, so the handlers can use it without a null test.
    const char* gw = gwSn ? gwSn : "";
    // Must exist before a handler runs and outlive its reply, because reply reads the check
    // through the thread's pointer.
    const ChangeScope scope;
    if (std::strcmp(cmd, "addSensorObj") == 0) {
        add_sensor_obj(fd, root, msgIdItem, msgid, gw);
    } else if (std::strcmp(cmd, "delSensorObj") == 0) {
        del_sensor_obj(fd, root, msgIdItem, msgid, gw);
    } else if (std::strcmp(cmd, "delSensorCondition") == 0) {
        del_sensor_condition(fd, root, msgIdItem, msgid, gw);
    } else if (std::strcmp(cmd, "readSensor") == 0) {
        sensor_t s;
        // An incomplete key is only logged: no reply is sent, yet the command counts as taken.
        // Printing may fail, hence the empty text for the log.
        if (!read_key(root)) {
            char* p = cJSON_PrintUnformatted(root);
            LOG_INFO("readSensor invalid params:%s", p ? p : "");
            cJSON_free(p);
            return 1;
        }
        // 17 is the size of a serial number buffer including its terminator, as in copy_own_sn.
        sensor_key(root, gw, 17, &s);
        // A null id tells the callee that the request carried none.
        mqttGetSensor(fd, s, msgIdItem ? msgid : nullptr);
    } else if (std::strcmp(cmd, "delSensor") == 0) {
        del_sensor(fd, root, msgIdItem, msgid, gw);
    } else if (std::strcmp(cmd, "setSensorOnOff") == 0) {
        set_sensor_onoff_cmd(fd, root, msgIdItem, gw);
    } else if (std::strcmp(cmd, "getSensorOnOff") == 0) {
        sensor_t s;
        sensor_key(root, gw, 17, &s);
        mqttGetSensorOnoff(fd, s, msgIdItem ? msgid : nullptr);
    } else if (std::strcmp(cmd, "viewSensorPercent") == 0) {
        view_sensor_percent(fd, root, msgid, msgIdItem);
    } else if (std::strcmp(cmd, "setSensorArgv") == 0) {
        set_sensor_argv(fd, root, msgIdItem, msgid, gw);
    } else if (std::strcmp(cmd, "getSensorArgv") == 0) {
        if (!read_key(root)) {
            char* p = cJSON_PrintUnformatted(root);
            LOG_INFO("getSensorArgv invalid params:%s", p ? p : "");
            cJSON_free(p);
            return 1;
        }
        sensor_t s;
        // Building the key here as set_sensor_argv does, with the instance in the high byte of the
        // address, makes the lookup use the same devType, channel and address the parameters were
        // stored under.
        sensor_key(root, gw, 17, &s);
        sensor_argv_t a{};
        a.devType = s.devType;
        a.channel = s.channel;
        a.address = s.address;
        LOG_DEBUG("devType:%04x,address:%d", a.devType, a.address);
        read_sensor_argv(fd, a, msgIdItem ? msgid : nullptr);
    } else {
        return 0;
    }
    return 1;
}
