// Panel commands over MQTT: addPanelObj, delPanelObj, readPanel, setPanelArg and getPanelArg.
// They fill the panel model's records from the request, store what they add row by row, and
// answer the requester at once (getPanelArg from the bus answers later, from the system timer
// thread).
#include <cjson/cJSON.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "app/mqtt_device_cmd.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/log.h"
#include "dali/frame_ring.h"
#include "device/device_config.h"
#include "device/device_paramer.h"
#include "panel/panel.h"
#include "platform/db.h"
#include "platform/model_change.h"
#include "platform/owners.h"
#include "platform/test_knobs.h"
#include "platform/text.h"

namespace {

// Turns the panel requests into calls on the panel model and its stored rows.
// mqtt_handle_panel_cmd packs the request into a panel_req_t and picks one handler, which reads
// the JSON through item, text_of and num and builds the panel, key and event records from it.
// Handlers that change targets or key states open a panel_change first and commit it before they
// answer. The answer also depends on the db_write_check that the dispatcher places in the request.
// The two reading commands change nothing here and send text made by the model, or queue a bus
// read that is answered later.
enum : int {
    E_ADD_PANEL_OBJ = 31,
    E_DEL_PANEL_OBJ = 32,
    E_READ_PANEL = 33,
    E_SET_PANEL_ARG = 34,
    E_GET_PANEL_ARG = 35,
};

// The pointers are borrowed and valid only during the dispatch call. The dispatcher replaces a
// null msgid or gwSn by empty text, so handlers use both without a test; msgIdJson may still be
// null and shows whether the request carried an id.
struct panel_req_t {
    int client;
    cJSON* root;
    cJSON* msgIdJson;
    const char* msgid;
    const char* gwSn;
    uint8_t type;
    const db_write_check* check = nullptr;  // a change answers true only while this holds
};

// One stored change of the panel model on its file (see model_change).
struct panel_change : model_change<panel_model_backup> {
    // Where a handler opens the change, it does so before its first model or row call and commits
    // after the last. If open fails, the steps in between are skipped and the answer is false.
    panel_change() : model_change(panelSql) {}
};

// A null object gives nullptr, so lookups can be chained without a test at each level.
// cJSON_GetObjectItem ignores letter case in key names.
const cJSON* item(const cJSON* o, const char* key) { return o ? cJSON_GetObjectItem(o, key) : nullptr; }
// cJSON_IsString accepts a null item, so the result of item can be passed straight in. The text
// still belongs to the request tree.
const char* text_of(const cJSON* it) { return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr; }

// A number item as a whole number; missing, of another type or far out of range: fallback.
long long num(const cJSON* o, const char* key, long long fallback = 0) {
    const cJSON* it = item(o, key);
    // The range is tested before the cast because converting a double that does not fit the
    // integer type is undefined. A number sent as text, such as "12", is not a number item and
    // gives the fallback.
    if (!cJSON_IsNumber(it) || !std::isfinite(it->valuedouble) || std::fabs(it->valuedouble) > 2147483647.0)
        return fallback;
    // Fractions are cut toward zero: 12.9 gives 12 and -12.9 gives -12.
    return static_cast<long long>(std::trunc(it->valuedouble));
}

// Hexadecimal digits of a text, at most max of them; 0 for none.
unsigned long hex_prefix(const char* s, size_t max) {
    // Reading stops at the first character that is not a hex digit, so "12G4" gives 0x12, and a
    // null text gives 0. Callers pass 4 or 8 as max, which keeps the value within 32 bits.
    unsigned long v = 0;
    for (size_t i = 0; s && s[i] && i < max; ++i) {
        int d = hex_value(s[i]);
        if (d < 0) break;
        v = v << 4 | static_cast<unsigned>(d);
    }
    return v;
}

// The reply object stays with the caller; only the printed text is freed here. If printing fails,
// nothing is sent.
void send_json(const panel_req_t& rq, cJSON* reply) {
    char* out = cJSON_Print(reply);
    if (!out) return;
    sendMQTTdata(rq.client, out, static_cast<int>(strlen(out)), rq.type);
    LOG_DEBUG("mqtt publish:%s", out);
    cJSON_free(out);
}

// The panel identity of a request: "devType" (first four hex digits), "channel", "address".
panel_t panel_of(const cJSON* root, const char* gwSn) {
    // The record starts zeroed, so a missing field reads as 0 or empty text, and snprintf cuts a
    // serial number that is too long for it.
    panel_t p{};
    p.devType = static_cast<uint16_t>(hex_prefix(text_of(item(root, "devType")), 4));
    p.channel = static_cast<uint16_t>(num(root, "channel"));
    p.address = static_cast<uint8_t>(num(root, "address"));
    snprintf(p.gwSn, sizeof p.gwSn, "%s", gwSn ? gwSn : "");
    return p;
}

// A target: "devType" (the whole text), "channel", "address", "gwSnObj". A sensor's type text
// may carry its instance as two more digits, which goes to the address's high byte.
void target_of(const cJSON* o, panel_device_t* d) {
    // Only fields present in the element are written, so callers pass a zeroed record. Without
    // "devType", the address is still taken if given.
    const char* t = text_of(item(o, "devType"));
    if (t) {
        unsigned long v = hex_prefix(t, 8);
        size_t n = strlen(t);
        d->devType = static_cast<uint16_t>(v);
        d->address = static_cast<uint16_t>(num(o, "address", d->address));
        // Type text "020103" with address 5 gives v = 0x020103. The upper digits make the type
        // 0x0201 and the last two go above the address, giving 0x0305. The length test keeps
        // shorter and longer texts out of this split.
        if (n == 6 && ((v >> 8) == 0x0201 || (v >> 8) == 0x0202)) {
            d->devType = static_cast<uint16_t>(v >> 8);
            d->address = static_cast<uint16_t>((v & 0xFF) << 8 | (d->address & 0xFF));
        }
    } else if (item(o, "address")) {
        d->address = static_cast<uint16_t>(num(o, "address"));
    }
    if (item(o, "channel")) d->channel = static_cast<uint16_t>(num(o, "channel"));
    const char* sn = text_of(item(o, "gwSnObj"));
    if (sn) snprintf(d->gwSn, sizeof d->gwSn, "%s", sn);
}

// High byte first: 1000 is stored as 03 E8.
void put16(uint8_t* p, long long v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The target's "property" list into a mask and the value block. Step values keep the model's
// layout (level steps [7..8], colour-temperature steps [10..11]) so no value overwrites another.
void property_of(const cJSON* list, property_t* prop) {
    // Declared outside the loop, so an element without a numeric "dpid" uses the one from the
    // element before it. Before any has been seen it is 0, which matches no case.
    int dpid = 0;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, list) {
        const cJSON* d = item(e, "dpid");
        if (cJSON_IsNumber(d)) dpid = static_cast<int>(num(e, "dpid"));
        LOG_DEBUG("devcieProp dpid:%d", dpid);
        const cJSON* v = item(e, "value");
        const bool isNum = cJSON_IsNumber(v);
        const long long n = num(e, "value");
        uint8_t* b = prop->value;
        switch (dpid) {
            // In all these cases the mask bit is set even if the value has the wrong type. On/off
            // then stores 0, while the number cases leave their bytes untouched, which is zero for
            // the record cmd_add_panel_obj passes in.
            case 20: prop->dpid |= 1u << BIT_DPID_ONOFF, b[0] = cJSON_IsTrue(v) ? 1 : 0; break;
            case 22: prop->dpid |= 1u << BIT_DPID_DIMMER; if (isNum) put16(b + 1, n); break;
            case 23: prop->dpid |= 1u << BIT_DPID_CCT; if (isNum) put16(b + 3, n); break;
            case 21: prop->dpid |= 1u << BIT_DPID_W; if (isNum) b[5] = static_cast<uint8_t>(n); break;
            case 27: prop->dpid |= 1u << BIT_DPID_AMBER; if (isNum) b[6] = static_cast<uint8_t>(n); break;
            // Up, down and the two step entries share bytes 7 and 8. If a list holds several of
            // them, all their mask bits are set but the last number written remains.
            case 25: prop->dpid |= 1u << BIT_DPID_UP; if (isNum) put16(b + 7, n); break;
            case 26: prop->dpid |= 1u << BIT_DPID_DOWN; if (isNum) put16(b + 7, n); break;
            case 31: prop->dpid |= 1u << BIT_DPID_STEP_UP; if (isNum) put16(b + 7, n); break;
            case 32: prop->dpid |= 1u << BIT_DPID_STEP_DOWN; if (isNum) put16(b + 7, n); break;
            case 28: prop->dpid |= 1u << BIT_DPID_CCT_DOWN; if (isNum) put16(b + 10, n); break;
            case 29: prop->dpid |= 1u << BIT_DPID_CCT_UP; if (isNum) put16(b + 10, n); break;
            case 24: {
                prop->dpid |= 1u << BIT_DPID_RGB;
                const char* s = text_of(v);
                // The first 12 characters are stored as text without a terminator, in bytes 13 to
                // 24. A shorter text is not copied at all.
                if (s && strlen(s) >= 12) memcpy(b + 13, s, 12);
                break;
            }
            default: break;
        }
    }
}

// In these modes cmd_add_panel_obj accepts a target that has no "property" list; in other modes
// such a target is skipped unless its type is 0x0501.
bool toggle_or_cycle(int m) { return m == DEFAULT_TOGGLE || m == TOGGLE_FOLLOW || m == TOGGLE_OPPOSITE || m == TOGGLE_CYCLE; }

// A null k or e leaves "keyNo" or "dpid" out of the reply. The message id is echoed only if the
// request had one, and a true ack still turns false when the request's write check does not hold.
void answer(const panel_req_t& rq, const char* name, const char* gwSn, const panel_t& p, const panelKey_t* k,
            const pane_dpid_t* e, bool ack) {
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return;
    char t[8];
    snprintf(t, sizeof t, "%04X", p.devType);
    cJSON_AddStringToObject(r.get(), "cmd", name);
    cJSON_AddStringToObject(r.get(), "gwSn", gwSn);
    if (rq.msgIdJson) cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
    cJSON_AddStringToObject(r.get(), "devType", t);
    cJSON_AddNumberToObject(r.get(), "address", p.address);
    cJSON_AddNumberToObject(r.get(), "channel", p.channel);
    if (e) cJSON_AddNumberToObject(r.get(), "dpid", e->dpid);
    if (k) cJSON_AddNumberToObject(r.get(), "keyNo", k->keyNo);
    cJSON_AddBoolToObject(r.get(), "ack", ack && (!rq.check || rq.check->ok()));
    send_json(rq, r.get());
}

uint8_t cmd_add_panel_obj(const panel_req_t& rq) {
    const cJSON* sn = item(rq.root, "gwSn");
    panel_t panel = panel_of(rq.root, text_of(sn));
    LOG_DEBUG("pane devType:%04X", panel.devType);
    LOG_DEBUG("pane address:%d", panel.address);
    panel.type = static_cast<uint8_t>(num(rq.root, "type"));
    panelKey_t key{};
    key.status = 1;
    pane_dpid_t ev{};
    ev.mode = MASK_MODE;
    const cJSON* data = item(rq.root, "data");
    panel_change change;
    if (cJSON_IsObject(data)) {
        ev.dpid = static_cast<uint8_t>(num(data, "dpid"));
        key.keyNo = static_cast<uint8_t>(num(data, "keyNo"));
        // Opened before the first row is written, so a failure here returns with the model and the
        // rows untouched.
        if (!change.open()) {
            answer(rq, "addPanelObjRes", rq.gwSn, panel, &key, &ev, false);
            return 1;
        }
    }
    panel_insert_sqlitedb(panel);
    // Without a "data" object only the panel itself is inserted: no key, event or target follows,
    // and no reply is sent.
    if (!cJSON_IsObject(data)) {
        change.commit();
        return 0;
    }
    LOG_DEBUG("pane dpid:%d", ev.dpid);
    if (cJSON_IsNumber(item(data, "mode"))) ev.mode = static_cast<int16_t>(num(data, "mode"));
    // The model keeps an invalid mode as MASK_MODE; the stored entry row must say the same, or
    // the entry and its targets would be missing after a restart.
    if (!panel_mode_valid(ev.mode)) ev.mode = MASK_MODE;
    // Rows go from the outside in: panel, key, event, then one row for each accepted target.
    key_insert_sqlitedb(panel, key);
    dpid_insert_sqlitedb(panel, key, ev);
    const cJSON* out = item(data, "outObj");
    int n = cJSON_IsArray(out) ? cJSON_GetArraySize(out) : 0;
    LOG_DEBUG("arrySize:%d", n);
    // An event without targets still enters the model, with an empty target and 2 instead of 1 as
    // the last argument. No target row is written for it.
    if (n == 0) {
        panel_device_t none{};
        property_t noProp{};
        insert_panel_device(panel, key, ev, none, noProp, 2);
    } else {
        const cJSON* o = nullptr;
        cJSON_ArrayForEach(o, out) {
            panel_device_t d{};
            property_t prop{};
            target_of(o, &d);
            // Type 0x0501 is taken without looking at its properties. For the others, continue
            // drops just this target and the loop goes on with the next.
            if (d.devType != 0x0501) {
                const cJSON* pl = item(o, "property");
                if (cJSON_IsArray(pl))
                    property_of(pl, &prop);
                else if (!toggle_or_cycle(ev.mode))
                    continue;
            }
            insert_panel_device(panel, key, ev, d, prop, 1);
            obj_insert_sqlitedb(panel, key, ev, &d, prop);
        }
    }
    // The commit runs while the arguments are evaluated, so its result is known before the reply
    // is built.
    answer(rq, "addPanelObjRes", rq.gwSn, panel, &key, &ev, change.commit());
    return 0;
}

uint8_t cmd_del_panel_obj(const panel_req_t& rq) {
    panel_t panel = panel_of(rq.root, text_of(item(rq.root, "gwSn")));
    const cJSON* data = item(rq.root, "data");
    panelKey_t key{};
    pane_dpid_t ev{};
    if (cJSON_IsObject(data)) {
        ev.dpid = static_cast<uint8_t>(num(data, "dpid"));
        key.keyNo = static_cast<uint8_t>(num(data, "keyNo"));
        const cJSON* out = item(data, "outObj");
        // Only an "outObj" array leads to a deletion; without one the model is left alone and the
        // request is answered straight away.
        if (cJSON_IsArray(out)) {
            panel_change change;
            if (!change.open()) {
                answer(rq, "delPanelObjRes", board_common_infor.boardSn, panel, &key, &ev, false);
                return 1;
            }
            // The default wait is 200000 microseconds, or 0.2 seconds, and it passes with the
            // change already open.
            std::this_thread::sleep_for(std::chrono::microseconds(plat_test_knob("PANEL_DEL_WAIT_US", 200000)));
            if (cJSON_GetArraySize(out) == 0) {
                // An empty array names no target, so nullptr is passed rather than a zeroed
                // record, which would look like a target with type and address 0.
                delete_panel_device(panel, key, ev, nullptr);
            } else {
                // Each element names its own target; what it leaves out is empty.
                const cJSON* o = nullptr;
                cJSON_ArrayForEach(o, out) {
                    panel_device_t d{};
                    target_of(o, &d);
                    delete_panel_device(panel, key, ev, &d);
                }
            }
            if (!change.commit()) {
                answer(rq, "delPanelObjRes", board_common_infor.boardSn, panel, &key, &ev, false);
                return 1;
            }
        }
    }
    LOG_DEBUG("delete panel device end...");
    answer(rq, "delPanelObjRes", board_common_infor.boardSn, panel, &key, &ev, true);
    return 0;
}

uint8_t cmd_read_panel(const panel_req_t& rq) {
    // A message id that is missing or not text ends the command without a reply.
    if (!text_of(rq.msgIdJson)) return 0;
    panel_t panel = panel_of(rq.root, text_of(item(rq.root, "gwSn")));
    panelKey_t key{};
    pane_dpid_t ev{};
    ev.dpid = static_cast<uint8_t>(num(rq.root, "dpid"));
    key.keyNo = static_cast<uint8_t>(num(rq.root, "keyNo"));
    char* out = readPanel(rq.client, panel, key, ev, rq.msgid);
    if (!out) return 0;
    sendMQTTdata(rq.client, out, static_cast<int>(strlen(out)), rq.type);
    // The text from readPanel is released with free, unlike the printed cJSON text in send_json.
    free(out);
    return 0;
}

// Reads the same type, channel and address fields as panel_of, into the record that the device
// calls take.
device_infor_class identity_of(const cJSON* root) {
    device_infor_class d{};
    d.mDevType = static_cast<uint16_t>(hex_prefix(text_of(item(root, "devType")), 4));
    d.channel = static_cast<uint16_t>(num(root, "channel"));
    d.mDevAddr = static_cast<uint16_t>(num(root, "address"));
    d.dt = 2;
    return d;
}

uint8_t cmd_set_panel_arg(const panel_req_t& rq) {
    device_infor_class d = identity_of(rq.root);
    const cJSON* par = item(rq.root, "paramer");
    bool ack = true;
    // The key timings and the key states are one change: the frames wait for its commit.
    panel_change change;
    // After a failed open the timings and the key list are skipped, but the requester still gets
    // an answer, with ack false.
    if (!change.open()) ack = false;
    if (ack && cJSON_IsObject(par)) {
        device_parame_t p{};
        uint32_t mask = 0;
        // The mask marks which timings the request gave. With only shortPressTime and
        // longPressTime it becomes 0x02 | 0x08 = 0x0A, which keeps the missing double-press time
        // from passing as a real 0.
        if (cJSON_IsNumber(item(par, "shortPressTime")))
            p.keyShortTime = static_cast<int16_t>(num(par, "shortPressTime")), mask |= 0x02;
        if (cJSON_IsNumber(item(par, "doublePressTime")))
            p.keyDoubleTime = static_cast<int16_t>(num(par, "doublePressTime")), mask |= 0x04;
        if (cJSON_IsNumber(item(par, "longPressTime")))
            p.keyLongTime = static_cast<int16_t>(num(par, "longPressTime")), mask |= 0x08;
        p.enableStatus = 1;
        // "ack" answers for the key states only: the panel need not be in the registry.
        device_configure(d, p, mask);
    }
    panel_t panel{};
    panel.devType = d.mDevType;
    panel.channel = d.channel;
    panel.address = static_cast<uint8_t>(d.mDevAddr);
    // The record keeps 16 characters; a serial number is 12.
    snprintf(panel.gwSn, sizeof panel.gwSn, "%.*s", static_cast<int>(sizeof panel.gwSn - 1), board_common_infor.boardSn);
    const cJSON* data = item(rq.root, "data");
    const cJSON* list = cJSON_IsArray(data) ? data : nullptr;
    const cJSON* e = nullptr;
    // The key lives across the loop, so an element without "keyNo" applies to the previous
    // element's key. Its status is set anew each time, and a missing "enable" means 0.
    panelKey_t key{};
    if (!ack) list = nullptr;
    cJSON_ArrayForEach(e, list) {
        pane_dpid_t ev{};
        ev.mode = PANEL_MODE_NONE;
        if (cJSON_IsNumber(item(e, "keyNo"))) key.keyNo = static_cast<uint8_t>(num(e, "keyNo"));
        key.status = cJSON_IsTrue(item(e, "enable")) ? 1 : 0;
        const cJSON* v = item(e, "value");
        if (cJSON_IsObject(v)) {
            ev.dpid = static_cast<uint8_t>(num(v, "dpid"));
            if (cJSON_IsNumber(item(v, "mode"))) {
                long long m = num(v, "mode");
                // A mode outside 16 bits cannot be one of the key modes.
                ev.mode = m >= -32767 && m <= 32767 ? static_cast<int16_t>(m) : static_cast<int16_t>(131);
            }
        }
        // One refused key makes the whole ack false, yet the remaining keys are still tried and
        // the commit is still called.
        if (set_panel_key_status(panel, key, ev) < 0) ack = false;
    }
    if (!change.commit()) ack = false;
    answer(rq, "setPanelArgRes", rq.gwSn, panel, nullptr, nullptr, ack);
    return 0;
}

uint8_t cmd_get_panel_arg(const panel_req_t& rq) {
    device_infor_class d = identity_of(rq.root);
    if (cJSON_IsTrue(item(rq.root, "fromBus"))) {
        uint8_t rec[MQTT_PARAM_READ_RECORD_MAX];
        // The reply comes later from another thread, so the record carries the client and the
        // message id along with the panel's identity.
        size_t n = mqtt_param_read_record(rec, rq.client, d.mDevType, d.channel, static_cast<uint8_t>(d.mDevAddr),
                                          rq.msgid);
        deviceBusFrameWrite(rec, static_cast<uint16_t>(n));
        return 0;
    }
    // The nothrow form gives a null pointer instead of an exception when memory is short, and the
    // command then ends without a reply.
    std::unique_ptr<char[]> out(new (std::nothrow) char[DEV_PARAMER_TEXT_MAX]);
    if (!out) return 0;
    out[0] = 0;
    int len = 0;
    get_dali_device_paramer(d, rq.msgid, out.get(), &len, 0);
    // The length must stay below the buffer size to leave room for the terminator written next. A
    // length of 0 sends nothing.
    if (len > 0 && len < DEV_PARAMER_TEXT_MAX) {
        out[len] = 0;
        LOG_DEBUG("[%s]---outData:%s", "getPanelArg", out.get());
        sendMQTTdata(rq.client, out.get(), len, rq.type);
    }
    return 0;
}

}  // namespace

uint8_t mqtt_handle_panel_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                              uint8_t type, int cmdType) {
    if (!root) return 0;
    // Made before any handler runs and kept on this stack, so the pointer in rq stays valid until
    // the handler has answered.
    const db_write_check check;
    panel_req_t rq{ClientFd, root, msgIdJson, msgid_g ? msgid_g : "", gwSn ? gwSn : "", type, &check};
    switch (cmdType) {
        case E_ADD_PANEL_OBJ: return cmd_add_panel_obj(rq);
        case E_DEL_PANEL_OBJ: return cmd_del_panel_obj(rq);
        case E_READ_PANEL: return cmd_read_panel(rq);
        case E_SET_PANEL_ARG: return cmd_set_panel_arg(rq);
        case E_GET_PANEL_ARG: return cmd_get_panel_arg(rq);
        default: return 0;
    }
}
