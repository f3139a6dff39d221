// One-touch sequence commands of the single-bus program (see mqtt_one_click_cmd.h). A request is
// parsed into a transient record that the model copies; the record's lists are always freed here.
#include "app/mqtt_one_click_cmd.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/log.h"
#include "mqtt/mqtt_reply.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "platform/db.h"
#include "quickRun/quickRun.h"

namespace {

struct req_t {
    int client;
    cJSON* root;
    const char* msgid;  // null when the request carried no text "msgId"
    const db_write_check* check = nullptr;  // a change answers true only while this holds
};

cJSON* item(const cJSON* o, const char* k) { return cJSON_IsObject(o) ? cJSON_GetObjectItem(o, k) : nullptr; }

uint16_t low16(const cJSON* it) { return static_cast<uint16_t>(mqtt_json_number_value(it, 0) & 0xFFFF); }

// "oneClickExeId", 0 when missing or not a number.
uint16_t run_id(const cJSON* root) { return low16(item(root, "oneClickExeId")); }

template <typename T>
T* append_new(T** head) {
    T** pp = head;
    while (*pp) pp = &(*pp)->next;
    *pp = static_cast<T*>(calloc(1, sizeof(T)));
    return *pp;
}

// Frees the record's objects and steps and leaves both lists empty.
void mqtt_one_click_free_payload(quick_run_t* r) {
    quick_run_free_objs(r->quick_run_obj);
    quick_run_free_steps(r->cycleData);
    r->quick_run_obj = nullptr;
    r->cycleData = nullptr;
    r->number = 0;
}

struct payload_owner {
    quick_run_t run{};
    ~payload_owner() { mqtt_one_click_free_payload(&run); }
};

// One "data" element: text "devType" (four hexadecimal digits) and a numeric "address" are
// required, "channel" is optional. 0 when appended, -1 when refused.
int mqtt_one_click_append_obj(const cJSON* e, quick_run_t* r) {
    const cJSON* type = item(e, "devType");
    const cJSON* addr = item(e, "address");
    if (!cJSON_IsString(type) || !type->valuestring || !cJSON_IsNumber(addr)) return -1;
    quick_run_obj_t* o = append_new(&r->quick_run_obj);
    if (!o) return -1;
    o->device_infor.mDevType = static_cast<uint16_t>(hexStrToInt(type->valuestring, 4));
    o->device_infor.mDevAddr = low16(addr);
    o->device_infor.channel = low16(item(e, "channel"));
    ++r->number;
    return 0;
}

// One "cycleData" element at position index, appended to the record with its values; false when
// it is refused (what was built of it goes with the record's lists).
bool append_step(const cJSON* e, uint16_t index, quick_run_t* r) {
    const cJSON* props = item(e, "property");
    if (!cJSON_IsArray(props)) return false;
    cycleData_t* step = append_new(&r->cycleData);
    if (!step) return false;
    step->index = index;
    step->fadeTime = low16(item(e, "fadeTime"));
    step->pauseTime = low16(item(e, "pauseTime"));
    const cJSON* p = nullptr;
    cJSON_ArrayForEach(p, props) {
        const cJSON* dpid = item(p, "dpid");
        if (!cJSON_IsNumber(dpid)) return false;
        run_obj_property_t* q = append_new(&step->run_obj_property);
        if (!q) return false;
        q->dpid = static_cast<uint8_t>(mqtt_json_number_value(dpid, 0) & 0xFF);
        const cJSON* v = item(p, "value");
        if (q->dpid == 24) {
            if (cJSON_IsString(v) && v->valuestring) mqtt_copy_text(q->hsv, sizeof q->hsv, v->valuestring);
        } else if (cJSON_IsNumber(v)) {
            (q->dpid == 23 ? q->cctValue : q->dimmer) = low16(v);
        }
    }
    return true;
}

bool parse_add(const cJSON* root, quick_run_t* r) {
    const cJSON* id = item(root, "oneClickExeId");
    if (!cJSON_IsNumber(id)) return false;
    r->id = low16(id);
    r->status = 1;
    const cJSON* name = item(root, "name");
    if (cJSON_IsString(name)) mqtt_copy_text(r->name, sizeof r->name, name->valuestring);
    const cJSON* mode = item(root, "mode");
    mqtt_copy_text(r->mode, sizeof r->mode, cJSON_IsString(mode) ? mode->valuestring : "single");
    const cJSON* data = item(root, "data");
    if (!cJSON_IsArray(data)) return false;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data) if (mqtt_one_click_append_obj(e, r) != 0) return false;
    const cJSON* steps = item(root, "cycleData");
    if (!cJSON_IsArray(steps)) return false;
    uint16_t index = 0;
    cJSON_ArrayForEach(e, steps) if (!append_step(e, index++, r)) return false;
    return r->quick_run_obj && r->cycleData;
}

std::string own_sn() {
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
}

void send_text(const req_t& rq, char* out) {
    if (!out) return;
    sendMQTTdata(rq.client, out, static_cast<int>(std::strlen(out)));
    cJSON_free(out);
}

cjson_ptr head(const req_t& rq, const char* cmd) { return mqtt_reply_head(cmd, rq.msgid, own_sn().c_str()); }

void ack_reply(const req_t& rq, const char* cmd, bool ok) {
    ok = ok && (!rq.check || rq.check->ok());
    cjson_ptr r = head(rq, cmd);
    if (!r) return;
    cJSON_AddBoolToObject(r.get(), "ack", ok);
    send_text(rq, cJSON_Print(r.get()));
}

void cmd_add(const req_t& rq) {
    payload_owner p;
    const bool ok = parse_add(rq.root, &p.run) && insertQuickRun(p.run, 1) == 0;
    ack_reply(rq, "addOneClickExeRes", ok);
}

// By objects: each listed object leaves the sequence (the last one takes the sequence with it);
// without a list the whole sequence goes. True when everything named was found and removed.
void cmd_delete(const req_t& rq) {
    const uint16_t id = run_id(rq.root);
    const cJSON* data = item(rq.root, "data");
    bool ok = true;
    if (cJSON_IsArray(data) && cJSON_GetArraySize(data) > 0) {
        payload_owner p;
        int listed = 0;
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, data) {
            if (mqtt_one_click_append_obj(e, &p.run) != 0)
                ok = false;
            else
                ++listed;
        }
        // The objects leave the sequence as one stored change.
        if (listed > 0 && deleteQuickRunObjs(id, p.run.quick_run_obj) != listed) ok = false;
    } else {
        ok = deleteQuickRunById(id) == 0;
    }
    ack_reply(rq, "deleteOneClickExeRes", ok);
}

bool one_of(const char* cmd, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (std::strcmp(cmd, n) == 0) return true;
    return false;
}

}  // namespace

uint8_t mqtt_handle_one_click_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char*, const char*,
                                  const char* cmd) {
    if (!cmd || !one_of(cmd, {"addOneClickExe", "getOneClickExe", "readOneClickExe", "deleteOneClickExe",
                              "enableOneClickExe", "setOneClickExeName"}))
        return 0;
    const db_write_check check;
    const req_t rq{ClientFd, root, cJSON_IsString(msgIdJson) ? msgIdJson->valuestring : nullptr, &check};
    // Each change is written first by the one-click module: true once it is stored.
    if (std::strcmp(cmd, "addOneClickExe") == 0) {
        cmd_add(rq);
    } else if (std::strcmp(cmd, "getOneClickExe") == 0) {
        char* out = getQuickRun(rq.msgid);
        if (!out) {
            cjson_ptr r = head(rq, "getOneClickExeRes");
            if (r && cJSON_AddArrayToObject(r.get(), "data")) out = cJSON_Print(r.get());
        }
        send_text(rq, out);
    } else if (std::strcmp(cmd, "readOneClickExe") == 0) {
        send_text(rq, readQuickRunById(run_id(root), rq.msgid));  // an unknown id gets no answer
    } else if (std::strcmp(cmd, "deleteOneClickExe") == 0) {
        cmd_delete(rq);
    } else if (std::strcmp(cmd, "enableOneClickExe") == 0) {
        ack_reply(rq, "enableOneClickExeRes", enableQuickRun(run_id(root)) == 0);
    } else {
        const cJSON* n = item(root, "name");
        char name[64];
        if (cJSON_IsString(n)) mqtt_copy_text(name, sizeof name, n->valuestring);
        ack_reply(rq, "setOneClickExeNameRes",
                  setQuickRunName(run_id(root), cJSON_IsString(n) ? name : nullptr) == 0);
    }
    return 1;
}
