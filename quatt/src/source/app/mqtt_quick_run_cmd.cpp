// One-click run commands over MQTT: requests become the records of the one-click module, which
// stores, switches and reports the runs; replies go back to the requester.
#include "app/mqtt_quick_run_cmd.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"
#include "common/log.h"
#include "mqtt/mqtt_reply.h"
#include "mqttServer/mqtt_report.h"
#include "platform/db.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "quickRun/quickRun.h"

namespace {

// Turns one-click run requests into quick_run_t records for the one-click module and sends the
// answers. The entry point packs the request into a req_t, together with a write check created
// before the command runs, and picks a handler by code. Add and delete read the JSON into lists
// held by a built_run, so nothing reaches the module until the whole request has parsed. Changes
// end in ack_reply, which joins the module's result with the write check; the get and read answers
// are text obtained from the module and passed to send_text, which frees it.
enum : int {
    E_ADD_ONE_CLICK = 59,
    E_GET_ONE_CLICK = 60,
    E_READ_ONE_CLICK = 61,
    E_DELETE_ONE_CLICK = 62,
    E_ENABLE_ONE_CLICK = 63,
    E_SET_ONE_CLICK_NAME = 64,
};

// Borrows its pointers from the caller and from the entry point's stack, so it must not outlive
// the call.
struct req_t {
    int client;
    cJSON* root;
    const char* msgid;  // null when the request had no string "msgId"
    uint8_t type;
    const db_write_check* check = nullptr;  // a change answers true only while this holds
};

// Gives null for anything but an object, so a malformed array element fails in the type checks
// that follow instead of needing its own test.
cJSON* item(const cJSON* o, const char* k) { return cJSON_IsObject(o) ? cJSON_GetObjectItem(o, k) : nullptr; }

// The range is tested on the double before the cast, because casting an out-of-range double is
// undefined. A fraction is cut off: 21.9 within 0..255 gives 21. On false, *out keeps its old
// value.
bool whole(const cJSON* it, double lo, double hi, long long* out) {
    if (!cJSON_IsNumber(it) || !std::isfinite(it->valuedouble) || it->valuedouble < lo || it->valuedouble > hi) return false;
    *out = static_cast<long long>(it->valuedouble);
    return true;
}

// A run id 1..65535 from "oneClickExeId"; 0 when it is missing, not a number or out of range.
uint16_t run_id(const cJSON* root) {
    long long v = 0;
    return whole(item(root, "oneClickExeId"), 1, 65535, &v) ? static_cast<uint16_t>(v) : 0;
}

// A string of exactly len hexadecimal digits.
bool is_hex_text(const cJSON* it, size_t len) {
    // The length is compared first, so the loop below stays inside the string.
    if (!cJSON_IsString(it) || !it->valuestring || strlen(it->valuestring) != len) return false;
    for (size_t i = 0; i < len; ++i)
        if (hex_value(it->valuestring[i]) < 0) return false;
    return true;
}

// strnlen stops at the end of the array, so a serial that fills boardSn without a terminator is
// still read within bounds.
std::string sn() {
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
}

// Takes ownership of out and frees it with cJSON_free, so the caller must not use it afterwards.
// Null sends nothing.
void send_text(const req_t& rq, char* out) {
    if (!out) return;
    LOG_DEBUG("out:%s", out);
    sendMQTTdata(rq.client, out, static_cast<int>(strlen(out)), rq.type);
    cJSON_free(out);
}

// The temporary string from sn() lives until the call returns, which is as long as its c_str() may
// be used.
cjson_ptr head(const req_t& rq, const char* cmd) { return mqtt_reply_head(cmd, rq.msgid, sn().c_str()); }

uint8_t ack_reply(const req_t& rq, const char* cmd, bool ok) {
    // The caller's change has already run when this is evaluated, so the check covers its writes;
    // it is not asked when the change itself failed.
    ok = ok && (!rq.check || rq.check->ok());
    cjson_ptr r = head(rq, cmd);
    if (r) {
        cJSON_AddBoolToObject(r.get(), "ack", ok);
        send_text(rq, cJSON_Print(r.get()));
    }
    // The result follows ok even when no reply could be built.
    return ok ? 0 : 1;
}

// One output object: "devType" four hex digits, "channel" 0..3, "address" a number.
bool parse_obj(const cJSON* e, quick_run_obj_t* o) {
    const cJSON* t = item(e, "devType");
    long long ch = 0, addr = 0;
    // All three members are checked before *o is written, so a refused element leaves it
    // untouched.
    if (!is_hex_text(t, 4) || !whole(item(e, "channel"), 0, 3, &ch) || !whole(item(e, "address"), 0, 65535, &addr))
        return false;
    *o = quick_run_obj_t{};
    // Exactly four hex digits were required, so the value fits 16 bits: "0102" gives 0x0102, which
    // is 258.
    o->device_infor.mDevType = static_cast<uint16_t>(strtoul(t->valuestring, nullptr, 16));
    o->device_infor.channel = static_cast<uint16_t>(ch);
    o->device_infor.mDevAddr = static_cast<uint16_t>(addr);
    return true;
}

// One property value of a step; false for a dpid or value outside what a step can hold.
bool parse_property(const cJSON* e, run_obj_property_t* p) {
    long long dpid = 0, v = 0;
    if (!whole(item(e, "dpid"), 0, 255, &dpid)) return false;
    const cJSON* value = item(e, "value");
    *p = run_obj_property_t{};
    p->dpid = static_cast<uint8_t>(dpid);
    // The dpid decides both the range and the field. Several dpids share dimmer, so the stored
    // dpid is needed to tell what the number means.
    switch (dpid) {
    case 21:
    case 27:
        if (!whole(value, 0, 254, &v)) return false;
        p->dimmer = static_cast<uint16_t>(v);
        return true;
    case 22:
        if (!whole(value, 0, 1000, &v)) return false;
        p->dimmer = static_cast<uint16_t>(v);
        return true;
    case 23:
        if (!whole(value, 1000, 10000, &v)) return false;
        p->cctValue = static_cast<uint16_t>(v);
        return true;
    // The value is text here: exactly twelve hex digits, copied as they stand.
    case 24:
        if (!is_hex_text(value, 12)) return false;
        snprintf(p->hsv, sizeof p->hsv, "%s", value->valuestring);
        return true;
    // An unknown dpid fails the property, and build_run then refuses the whole request.
    default:
        return false;
    }
}

// Walks to the tail, so the list keeps the order of the request. The node is a plain member copy
// with next cleared; other pointers in v are shared, not cloned. Returns the new node, or null
// with the list unchanged when memory runs out.
template <typename T>
T* append_copy(T** head, const T& v) {
    T** pp = head;
    while (*pp) pp = &(*pp)->next;
    *pp = static_cast<T*>(calloc(1, sizeof(T)));
    if (*pp) {
        **pp = v;
        (*pp)->next = nullptr;
    }
    return *pp;
}

// Owner of a run built from a request.
struct built_run {
    // The destructor frees both lists on each way out, including a parse that stopped halfway. A
    // copy would own the same lists a second time, so pass it by pointer.
    quick_run_t run{};
    ~built_run() {
        quick_run_free_objs(run.quick_run_obj);
        quick_run_free_steps(run.cycleData);
    }
};

// Stops at the first bad member and leaves *b partly filled; its destructor cleans up. The name
// may have 63 bytes, and both arrays must hold at least one element.
bool build_run(const cJSON* root, built_run* b) {
    quick_run_t& r = b->run;
    const cJSON* name = item(root, "name");
    const cJSON* mode = item(root, "mode");
    const cJSON* data = item(root, "data");
    const cJSON* steps = item(root, "cycleData");
    r.id = run_id(root);
    if (r.id == 0 || !cJSON_IsString(name) || !name->valuestring || strlen(name->valuestring) > 63 ||
        !cJSON_IsString(mode) || !mode->valuestring ||
        (strcmp(mode->valuestring, "single") != 0 && strcmp(mode->valuestring, "cycle") != 0) ||
        !cJSON_IsArray(data) || cJSON_GetArraySize(data) == 0 || !cJSON_IsArray(steps) || cJSON_GetArraySize(steps) == 0)
        return false;
    snprintf(r.name, sizeof r.name, "%s", name->valuestring);
    snprintf(r.mode, sizeof r.mode, "%s", mode->valuestring);
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data) {
        quick_run_obj_t o;
        if (!parse_obj(e, &o) || !append_copy(&r.quick_run_obj, o)) return false;
        ++r.number;
    }
    uint16_t index = 0;
    cJSON_ArrayForEach(e, steps) {
        long long fade = 0, pause = 0;
        const cJSON* props = item(e, "property");
        if (!whole(item(e, "fadeTime"), 1, 1800, &fade) || !whole(item(e, "pauseTime"), 1, 1800, &pause) ||
            !cJSON_IsArray(props) || cJSON_GetArraySize(props) == 0)
            return false;
        cycleData_t c{};
        // Steps are numbered from 0 in array order: three steps get 0, 1 and 2.
        c.index = index++;
        c.fadeTime = static_cast<uint16_t>(fade);
        c.pauseTime = static_cast<uint16_t>(pause);
        // The step joins the run before its properties are read, because they must hang on the
        // stored node and not on the local c.
        cycleData_t* step = append_copy(&r.cycleData, c);
        if (!step) return false;
        const cJSON* p = nullptr;
        cJSON_ArrayForEach(p, props) {
            run_obj_property_t v;
            if (!parse_property(p, &v) || !append_copy(&step->run_obj_property, v)) return false;
        }
    }
    r.status = 1;
    return true;
}

uint8_t cmd_add(const req_t& rq) {
    built_run b;
    // The insert is skipped when the request does not parse, and b keeps its lists until the reply
    // has gone.
    const bool ok = build_run(rq.root, &b) && insertQuickRun(b.run, 1) == 0;
    return ack_reply(rq, "addoneClickExeRes", ok);
}

// Without a non-empty "data" array the whole run is deleted; with one, only the listed objects
// are.
uint8_t cmd_delete(const req_t& rq) {
    const uint16_t id = run_id(rq.root);
    if (id == 0) return ack_reply(rq, "deleteOneClickExeRes", false);
    const cJSON* data = item(rq.root, "data");
    if (!cJSON_IsArray(data) || cJSON_GetArraySize(data) == 0)
        return ack_reply(rq, "deleteOneClickExeRes", deleteQuickRunById(id) == 0);
    // Every element is read before any is removed, so a malformed list changes nothing.
    built_run objs;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data) {
        quick_run_obj_t o;
        if (!parse_obj(e, &o) || !append_copy(&objs.run.quick_run_obj, o)) return ack_reply(rq, "deleteOneClickExeRes", false);
    }
    // The module's count must equal the number of elements listed: with three listed and two
    // removed, the answer is false.
    int listed = 0;
    for (const quick_run_obj_t* o = objs.run.quick_run_obj; o; o = o->next) ++listed;
    // The objects leave the run as one stored change.
    return ack_reply(rq, "deleteOneClickExeRes", deleteQuickRunObjs(id, objs.run.quick_run_obj) == listed);
}

}  // namespace

uint8_t mqtt_handle_quick_run_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid, uint8_t type,
                                  int cmdType) {
    const db_write_check check;
    // A null msgid means the request had no "msgId" item; an item whose text is null becomes "".
    const req_t rq{ClientFd, root, msgIdJson ? (msgid ? msgid : "") : nullptr, type, &check};
    // Each change is written first by the one-click module: true once it is stored.
    switch (cmdType) {
    case E_ADD_ONE_CLICK:
        return cmd_add(rq);
    case E_GET_ONE_CLICK: {
        char* out = getQuickRun(rq.msgid);
        // No text from the module is answered with an empty "data" array, so the requester still
        // gets a reply.
        if (!out) {
            cjson_ptr r = head(rq, "getOneClickExeRes");
            if (!r) return 1;
            cJSON_AddArrayToObject(r.get(), "data");
            out = cJSON_Print(r.get());
        }
        send_text(rq, out);
        return 0;
    }
    case E_READ_ONE_CLICK: {
        char* out = readQuickRunById(run_id(root), rq.msgid);
        // Here a missing text ends the command without a reply, unlike the list above.
        if (!out) return 1;
        send_text(rq, out);
        return 0;
    }
    case E_DELETE_ONE_CLICK:
        return cmd_delete(rq);
    case E_ENABLE_ONE_CLICK: {
        const uint16_t id = run_id(root);
        const cJSON* v = item(root, "value");
        // A missing "value" or true enables the run. Anything else sets status 0, the number 1
        // included, since only a JSON true counts.
        const int r = !v || cJSON_IsTrue(v) ? enableQuickRun(id) : setQuickRunStatus(id, 0);
        return ack_reply(rq, "enableOneClickExeRes", r == 0);
    }
    case E_SET_ONE_CLICK_NAME: {
        const uint16_t id = run_id(root);
        const cJSON* n = item(root, "name");
        // A missing or invalid id, or a name that is not text, is answered false without calling
        // the module.
        const bool ok = id != 0 && cJSON_IsString(n) && n->valuestring && setQuickRunName(id, n->valuestring) == 0;
        return ack_reply(rq, "setOneClickExeNameRes", ok);
    }
    default:
        return 1;
    }
}
