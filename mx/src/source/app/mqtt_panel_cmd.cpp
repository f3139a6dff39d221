// Panel commands of the single-bus program. A request whose panel, key or targets cannot be read
// changes nothing and is answered with "ack" false ("addPanelObj" without a "data" object gets no
// answer).
#include "app/mqtt_panel_cmd.h"

#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "device/device_report.h"
#include "panel/panel.h"
#include "platform/db.h"
#include "platform/model_change.h"
#include "platform/number.h"
#include "platform/owners.h"
#include "platform/test_knobs.h"
#include "platform/text.h"

namespace {

// Turns panel requests into changes of the stored panel model and into JSON replies.
// mqtt_handle_panel_cmd picks a function by command name; the changing ones first check the panel,
// the numbers and the list shapes, and only then open a panel_change, so a refused request leaves
// the model alone. The model and database calls run between open() and commit(), and the result of
// commit() becomes the "ack" of the reply. The two reading commands need no change and send the
// text that the panel module builds.
const cJSON* item(const cJSON* o, const char* key) { return o ? cJSON_GetObjectItem(o, key) : nullptr; }
const char* text_of(const cJSON* it) { return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr; }

// A whole number member within lo..hi.
bool whole(const cJSON* o, const char* key, long lo, long hi, long* out) {
    // On failure out is left untouched; cmd_read and cmd_set rely on this to keep a default or an
    // earlier value.
    const cJSON* it = item(o, key);
    long long v = 0;
    // The comparison with the original double turns down fractions, since 2.5 can equal no whole
    // v.
    if (!json_int_in(it, lo, hi, &v) || it->valuedouble != static_cast<double>(v)) return false;
    *out = static_cast<long>(v);
    return true;
}

// Leading hexadecimal digits, exactly n of them (more are allowed after); -1 when fewer.
long hex_digits(const char* s, size_t n) {
    // The length test keeps the loop inside the text.
    if (!s || strlen(s) < n) return -1;
    long v = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = hex_value(s[i]);
        if (d < 0) return -1;
        // The shift binds tighter than the OR, so "0501" grows as 0, 5, 0x50, 0x501.
        v = v << 4 | d;
    }
    return v;
}

// The panel named by the request: "devType" (4 hexadecimal digits), "channel", "address" (the
// short address 0..63, an instance number in the high byte), without "gwSn".
bool panel_identity(const cJSON* root, panel_t* p) {
    *p = panel_t{};
    const char* t = text_of(item(root, "devType"));
    // The length is tested here because hex_digits alone would accept the first four digits of a
    // longer text.
    const long type = t && strlen(t) == 4 ? hex_digits(t, 4) : -1;
    long ch = 0, addr = 0;
    // The limit applies to the low byte only: 0x0205 is short address 5 with instance 2, while
    // 0x0040 is refused because its low byte is 64.
    if (type < 0 || !whole(root, "channel", 0, 0xFFFF, &ch) || !whole(root, "address", 0, 0xFFFF, &addr) ||
        (addr & 0xFF) > 63)
        return false;
    // Filled in only after every check has passed, so a refused request leaves p zeroed.
    p->devType = static_cast<uint16_t>(type);
    p->channel = static_cast<uint16_t>(ch);
    p->address = static_cast<uint16_t>(addr);
    return true;
}

// The same with "gwSn" (up to 16 characters; this gateway's when the request has none).
bool panel_of(const cJSON* root, const char* gwSn, panel_t* p) {
    if (!gwSn || !gwSn[0]) gwSn = board_common_infor.boardSn;
    if (!panel_identity(root, p)) return false;
    // A serial over 16 characters is refused rather than cut, as a cut one could name another
    // gateway. p is cleared again, so the refusal that cmd_add, cmd_del or cmd_set sends shows
    // type "0000" and address 0.
    if (!gwSn || !gwSn[0] || strlen(gwSn) > 16) {
        *p = panel_t{};
        return false;
    }
    safe_str_copy(p->gwSn, sizeof p->gwSn, gwSn);
    return true;
}

// The panel a read asks for: with a "gwSn" that cannot be used it matches no stored panel, but
// the reply still names the panel as requested.
void panel_to_read(const cJSON* root, const char* gwSn, panel_t* p) {
    if (!panel_of(root, gwSn, p)) panel_identity(root, p);
}

// One target of "outObj": "devType" (4 hexadecimal digits, or 6 with an instance number 1..32 in
// the last two, kept in the address's high byte), "channel", "address", "gwSnObj". An omitted
// field (or one of another JSON type) keeps prev's value (delPanelObj), or without prev its
// default: channel and address 0, this gateway. False for a target that cannot be used: no
// type, or a value that does not fit.
bool target_of(const cJSON* o, const panel_device_t* prev, panel_device_t* d) {
    if (!cJSON_IsObject(o)) return false;
    *d = prev ? *prev : panel_device_t{};
    // The copy of prev may carry a list link, which must not travel with a record that stands
    // alone.
    d->next = nullptr;
    if (!prev) safe_str_copy(d->gwSn, sizeof d->gwSn, board_common_infor.boardSn);
    const char* t = text_of(item(o, "devType"));
    if (t) {
        const size_t n = strlen(t);
        const long type = n == 4 || n == 6 ? hex_digits(t, 4) : -1;
        if (type < 0) return false;
        d->devType = static_cast<uint16_t>(type);
        // A type given anew drops the instance inherited from prev; only a six-digit type or an
        // address above 0xFF sets one again.
        d->address &= 0xFF;
        if (n == 6) {
            const long inst = hex_digits(t + 4, 2);
            if (inst < 0) return false;
            // The last two digits are hexadecimal: "12340A" gives type 0x1234 and instance 10, so
            // the high byte becomes 0x0A. "20" is the highest instance, 32; "00" or "21" is
            // accepted but sets none.
            if (inst >= 1 && inst <= 32) d->address = static_cast<uint16_t>(inst << 8 | (d->address & 0xFF));
        }
    } else if (!prev) {
        return false;
    }
    long v = 0;
    if (cJSON_IsNumber(item(o, "address"))) {
        if (!whole(o, "address", 0, 0xFFFF, &v)) return false;
        // An address up to 0xFF replaces only the low byte and keeps the instance: 0x0300 with 7
        // becomes 0x0307. A larger one brings its own high byte, so the next line lets 0x0407
        // replace both.
        d->address = static_cast<uint16_t>((d->address & 0xFF00) | (v & 0xFF));
        if (v > 0xFF) d->address = static_cast<uint16_t>(v);
    }
    if (cJSON_IsNumber(item(o, "channel"))) {
        if (!whole(o, "channel", 0, 0xFFFF, &v)) return false;
        d->channel = static_cast<uint16_t>(v);
    }
    const char* sn = text_of(item(o, "gwSnObj"));
    if (sn && sn[0]) {
        if (strlen(sn) > 16) return false;
        safe_str_copy(d->gwSn, sizeof d->gwSn, sn);
    }
    return true;
}

// Stores the high byte first and keeps only the low 16 bits: 1000 becomes 03 E8, and 70000 is
// stored as 4464 (11 70).
void put16(uint8_t* p, long long v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The stored action of a target from its "property" items. Step values share bytes 7-8 with the
// up/down values, so none of them overwrites the colour-step bytes or the colour text.
property_t property_of(const cJSON* list) {
    // prop.dpid gathers one flag for each recognised item, while the values go to fixed places in
    // prop.value. Items that share a place overwrite each other but keep both flags: dpid 25 with
    // 5 followed by dpid 26 with 9 leaves 9 in bytes 7-8 and the flags 0x0180.
    property_t prop{};
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, list) {
        long dpid = 0;
        if (!whole(e, "dpid", 0, 0xFFFF, &dpid)) continue;
        const cJSON* v = item(e, "value");
        // An item whose value is not a finite number still sets its flag below; only its bytes
        // stay as they were. The clamp keeps a huge number convertible to long long.
        const bool isNum = cJSON_IsNumber(v) && std::isfinite(v->valuedouble);
        const long long n = isNum ? number_clamp(v->valuedouble, LLONG_MIN, LLONG_MAX) : 0;
        uint8_t* b = prop.value;
        switch (dpid) {
            // Only JSON true stores 1; the number 1 stores 0.
            case 20: prop.dpid |= 0x0001; b[0] = cJSON_IsTrue(v) ? 1 : 0; break;
            case 21: prop.dpid |= 0x0020; if (isNum) b[5] = static_cast<uint8_t>(n); break;
            case 22: prop.dpid |= 0x0002; if (isNum) put16(b + 1, n); break;
            case 23: prop.dpid |= 0x0008; if (isNum) put16(b + 3, n); break;
            case 24: {
                prop.dpid |= 0x2000;
                // The text may use what remains of the array after byte 13, so its limit follows
                // the size of prop.value.
                if (const char* s = text_of(v)) safe_str_copy(reinterpret_cast<char*>(b + 13), sizeof prop.value - 13, s);
                break;
            }
            case 25: prop.dpid |= 0x0080; if (isNum) put16(b + 7, n); break;
            case 26: prop.dpid |= 0x0100; if (isNum) put16(b + 7, n); break;
            case 27: prop.dpid |= 0x0040; if (isNum) b[6] = static_cast<uint8_t>(n); break;
            case 28: prop.dpid |= 0x0200; if (isNum) put16(b + 10, n); break;
            case 29: prop.dpid |= 0x0400; if (isNum) put16(b + 10, n); break;
            case 31: prop.dpid |= 0x0800; if (isNum) put16(b + 7, n); break;
            case 32: prop.dpid |= 0x1000; if (isNum) put16(b + 7, n); break;
            // This continue belongs to the item loop, not to the switch: an unknown dpid sets no
            // flag and skips the log line.
            default: continue;
        }
        LOG_DEBUG("devcieProp dpid:%d", static_cast<int>(prop.dpid));
    }
    return prop;
}

// Takes ownership of text, which must come from cJSON because cJSON_free releases it after the log
// line has used it. A null text sends nothing.
void send_text(int fd, char* text) {
    if (!text) return;
    sendMQTTdata(fd, text, static_cast<int>(strlen(text)));
    LOG_DEBUG("mqtt publish:%s", text);
    cJSON_free(text);
}

// {"cmd", "gwSn", "msgId", "devType", "address", "channel", then "dpid" and "keyNo" or "type",
// "ack"}.
void answer(int fd, const char* name, const char* gwSn, const cJSON* msgIdJson, const char* msgid, const panel_t& p,
            const long* dpid, const long* keyNo, const long* type, bool ack) {
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return;
    char t[8];
    snprintf(t, sizeof t, "%04X", p.devType);
    cJSON_AddStringToObject(r.get(), "cmd", name);
    cJSON_AddStringToObject(r.get(), "gwSn", gwSn ? gwSn : "");
    // Decided by the JSON item and not by the text, so a request without a usable "msgId" gets a
    // reply without that member.
    if (msgIdJson) cJSON_AddStringToObject(r.get(), "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(r.get(), "devType", t);
    cJSON_AddNumberToObject(r.get(), "address", p.address);
    cJSON_AddNumberToObject(r.get(), "channel", p.channel);
    // Null pointers leave members out: cmd_add and cmd_del pass dpid and keyNo, cmd_set passes
    // type.
    if (dpid) cJSON_AddNumberToObject(r.get(), "dpid", *dpid);
    if (keyNo) cJSON_AddNumberToObject(r.get(), "keyNo", *keyNo);
    if (type) cJSON_AddNumberToObject(r.get(), "type", *type);
    cJSON_AddBoolToObject(r.get(), "ack", ack);
    send_text(fd, cJSON_Print(r.get()));
}

// For the three types listed here cmd_add stores a zeroed action and ignores any "property" sent
// with the target.
bool needs_property(uint16_t t) { return t != 0x0501 && t != 0x0201 && t != 0x0202; }

// One stored change of the panel model on its file (see model_change).
struct panel_change : model_change<panel_model_backup> {
    panel_change() : model_change(panelSql) {}
};

// Lets cmd_add finish reading all targets before it opens the change.
struct add_target_t {
    panel_device_t dev;
    property_t prop;
};

void cmd_add(int fd, cJSON* root, cJSON* msgIdJson, const char* msgid, const char* gwSn) {
    panel_t panel{};
    // A bad panel is only remembered here, because the test for a missing "data" object comes
    // first and ends without a reply.
    const bool panelOk = panel_of(root, gwSn, &panel);
    long type = 1, dpid = 0, keyNo = 0, mode = MASK_MODE;
    const cJSON* data = item(root, "data");
    // Without a "data" object there is no entry to add: no row, no reply.
    if (!cJSON_IsObject(data)) return;
    // A key number the request omits is key 0, as the key rows know it.
    bool ok = !cJSON_IsNumber(item(data, "keyNo")) || whole(data, "keyNo", 0, 255, &keyNo);
    // For these three members only absence gives the default; one that is present but unusable
    // refuses the whole request.
    if (item(root, "type") && !whole(root, "type", 0, 255, &type)) ok = false;
    if (item(data, "dpid") && !whole(data, "dpid", 0, 255, &dpid)) ok = false;
    if (item(data, "mode") && !whole(data, "mode", 0, 255, &mode)) ok = false;
    ok = ok && panelOk;
    std::vector<add_target_t> targets;
    const cJSON* out = item(data, "outObj");
    if (ok && out && !cJSON_IsArray(out)) ok = false;
    const cJSON* o = nullptr;
    if (ok && out) cJSON_ArrayForEach(o, out) {
            add_target_t t{};
            if (!target_of(o, nullptr, &t.dev)) {  // that target alone is left out
                LOG_INFO("addPanelObj: unusable target left out");
                continue;
            }
            const cJSON* props = item(o, "property");
            if (needs_property(t.dev.devType)) {
                if (!cJSON_IsArray(props)) continue;  // a device or group target without an action is not added
                t.prop = property_of(props);
            }
            targets.push_back(t);
        }
    if (!ok) {
        answer(fd, "addPanelObjRes", gwSn, msgIdJson, msgid, panel, &dpid, &keyNo, nullptr, false);
        return;
    }
    panel_change change;
    if (!change.open()) {
        answer(fd, "addPanelObjRes", gwSn, msgIdJson, msgid, panel, &dpid, &keyNo, nullptr, false);
        return;
    }
    panel.type = static_cast<uint8_t>(type);
    // The calls go from the outside in: panel, key, dpid entry, then the targets, each naming its
    // parents by the records filled so far. They run even when no target is left, so an empty
    // "outObj" still adds the key and its entry.
    panel_insert_sqlitedb(panel);
    panelKey_t key{};
    key.keyNo = static_cast<uint8_t>(keyNo);
    key.status = 1;
    pane_dpid_t entry{};
    entry.dpid = static_cast<uint8_t>(dpid);
    entry.mode = static_cast<int16_t>(mode);
    LOG_DEBUG("pane dpid:%d", entry.dpid);
    key_insert_sqlitedb(panel, key);
    dpid_insert_sqlitedb(panel, key, entry);
    LOG_DEBUG("pane devType:%04X", panel.devType);
    LOG_DEBUG("pane address:%d", panel.address);
    if (out) LOG_DEBUG("arrySize:%d", cJSON_GetArraySize(out));
    for (const add_target_t& t : targets) {
        // Sixteen characters is the longest serial target_of accepts. entry outlives the
        // iteration, so the flag raised by a target on another gateway also goes with the targets
        // after it.
        if (strncmp(t.dev.gwSn, board_common_infor.boardSn, 16) != 0) entry.sendMulicastFlag = 1;
        insert_panel_device(panel, key, entry, t.dev, t.prop, 1);
        obj_insert_sqlitedb(panel, key, entry, t.dev, t.prop);
    }
    // commit() is an argument and therefore runs before answer builds the reply, so "ack" reports
    // the outcome of the commit.
    answer(fd, "addPanelObjRes", gwSn, msgIdJson, msgid, panel, &dpid, &keyNo, nullptr, change.commit());
}

void cmd_del(int fd, cJSON* root, cJSON* msgIdJson, const char* msgid, const char* gwSn) {
    panel_t panel{};
    const bool panelOk = panel_of(root, gwSn, &panel);
    long dpid = 0, keyNo = 0;
    const cJSON* data = item(root, "data");
    bool ok = cJSON_IsObject(data) && (!cJSON_IsNumber(item(data, "keyNo")) || whole(data, "keyNo", 0, 255, &keyNo));
    if (item(data, "dpid") && !whole(data, "dpid", 0, 255, &dpid)) ok = false;
    ok = ok && panelOk;
    // item() returns null for a null data, so a missing object needs no extra guard here and ends
    // in the refusal below.
    const cJSON* out = item(data, "outObj");
    if (ok && out && !cJSON_IsArray(out)) ok = false;
    std::vector<panel_device_t> targets;
    panel_device_t prev{};
    const cJSON* o = nullptr;
    bool havePrev = false;
    if (ok && out) cJSON_ArrayForEach(o, out) {
            panel_device_t d{};
            if (!target_of(o, havePrev ? &prev : nullptr, &d)) {  // that target alone is left out
                LOG_INFO("delPanelObj: unusable target left out");
                continue;
            }
            targets.push_back(d);
            // prev is the last usable target after its own gaps were filled, so values carry on
            // down the list: type "0101", channel 1, address 3 followed by a target with only
            // address 4 gives type 0x0101, channel 1, address 4. A target left out passes nothing
            // on.
            prev = d;
            havePrev = true;
        }
    panel_change change;
    // The order matters: a request already found bad must not open the change.
    if (!ok || !change.open()) {
        answer(fd, "delPanelObjRes", board_common_infor.boardSn, msgIdJson, msgid, panel, &dpid, &keyNo, nullptr,
               false);
        return;
    }
    panelKey_t key{};
    key.keyNo = static_cast<uint8_t>(keyNo);
    pane_dpid_t entry{};
    entry.dpid = static_cast<uint8_t>(dpid);
    // Without "outObj" no delete call is made, yet the change is still committed and its result
    // answered.
    if (out) {
        // Blocks the calling thread while the change is already open; the 200000 microseconds
        // given here are 0.2 s.
        std::this_thread::sleep_for(std::chrono::microseconds(plat_test_knob("PANEL_DEL_WAIT_US", 200000)));
        // Tests the request's array, not targets. When every listed target was unusable, targets
        // is empty too, and testing it would turn that request into the delete call with a null
        // target.
        if (cJSON_GetArraySize(out) == 0)
            delete_panel_device(panel, key, entry, nullptr);
        else
            for (const panel_device_t& d : targets) delete_panel_device(panel, key, entry, &d);
    }
    LOG_DEBUG("delete panel device end...");
    answer(fd, "delPanelObjRes", board_common_infor.boardSn, msgIdJson, msgid, panel, &dpid, &keyNo, nullptr,
           change.commit());
}

void cmd_read(int fd, cJSON* root, cJSON* msgIdJson, const char* gwSn) {
    // The reply needs the id text, so a request without a text "msgId" ends here unanswered.
    if (!cJSON_IsString(msgIdJson)) return;
    panel_t panel{};
    panel_to_read(root, gwSn, &panel);
    long dpid = 0, keyNo = 0;
    // The results are ignored on purpose: a missing or unusable number is read as 0.
    whole(root, "dpid", 0, 255, &dpid);
    whole(root, "keyNo", 0, 255, &keyNo);
    send_text(fd, readPanel(panel, static_cast<uint8_t>(keyNo), static_cast<uint8_t>(dpid), msgIdJson->valuestring));
}

uint16_t time_of(const cJSON* par, const char* key, uint16_t keep) {
    // A time outside 0..65535, a fraction or an omitted member keeps the old value and does not
    // refuse the request.
    long v = 0;
    return whole(par, key, 0, 0xFFFF, &v) ? static_cast<uint16_t>(v) : keep;
}

void cmd_set(int fd, cJSON* root, cJSON* msgIdJson, const char* msgid, const char* gwSn) {
    panel_t panel{};
    bool ok = panel_of(root, gwSn, &panel);
    long type = 1;
    if (ok && item(root, "type")) ok = whole(root, "type", 0, 255, &type);
    const cJSON* par = item(root, "paramer");
    const cJSON* data = item(root, "data");
    if (ok && par && !cJSON_IsObject(par)) ok = false;
    if (ok && data && !cJSON_IsArray(data)) ok = false;
    const cJSON* e = nullptr;
    // All elements are checked before the change is opened, so a bad third key cannot leave the
    // first two applied. "keyNo" is required here and starts at 1, whereas addPanelObj also takes
    // key 0.
    if (ok && data) cJSON_ArrayForEach(e, data) {
            long k = 0;
            if (!cJSON_IsObject(e) || !whole(e, "keyNo", 1, 255, &k)) {
                ok = false;
                break;
            }
        }
    if (!ok) {
        answer(fd, "setPanelArgRes", gwSn, msgIdJson, msgid, panel, nullptr, nullptr, &type, false);
        return;
    }
    panel.type = static_cast<uint8_t>(type);
    LOG_DEBUG("pane devType:%04X", panel.devType);
    // The timings and the key states are one change: the frames wait for its commit.
    panel_change change;
    if (!change.open()) {
        answer(fd, "setPanelArgRes", gwSn, msgIdJson, msgid, panel, nullptr, nullptr, &type, false);
        return;
    }
    // An omitted time keeps the panel's stored one (the defaults of a new panel device when none).
    panel_paramer_t tm{};
    tm.shortPressTime = 20;
    tm.doublePressTime = 20;
    tm.longPressTime = 5;
    find_panel_paramer(panel.devType, panel.channel, panel.address, &tm);
    // Whatever the lookup filled in, the record must hang on no list and name this panel. The
    // casts keep the low bytes only, so address 0x0205 is filed as 5.
    tm.next = nullptr;
    tm.channel = static_cast<uint8_t>(panel.channel);
    tm.address = static_cast<uint8_t>(panel.address);
    tm.devType = panel.devType;
    if (par) {
        tm.shortPressTime = time_of(par, "shortPressTime", tm.shortPressTime);
        tm.doublePressTime = time_of(par, "doublePressTime", tm.doublePressTime);
        tm.longPressTime = time_of(par, "longPressTime", tm.longPressTime);
        device_infor_class dev{};
        dev.mDevType = panel.devType;
        dev.channel = panel.channel;
        dev.mDevAddr = panel.address;
        int inst = getDevcieInstanceType(dev);
        // A negative result must not reach the cast to uint8_t below, which would turn -1 into
        // instance 255.
        if (inst < 0) inst = 0;
        const uint8_t a = static_cast<uint8_t>(panel.address & 0xFF);
        // The first argument tells the times apart: 0 short, 1 double, 2 long press. All three are
        // sent even when the request gave one, with the kept values for the others; a time of 200
        // goes out as 20.
        setDali2PanelTime(0, a, panel_press_timer_value(tm.shortPressTime), static_cast<uint8_t>(inst));
        setDali2PanelTime(1, a, panel_press_timer_value(tm.doublePressTime), static_cast<uint8_t>(inst));
        setDali2PanelTime(2, a, panel_press_timer_value(tm.longPressTime), static_cast<uint8_t>(inst));
        insert_panel_paramer(tm, 1);
    }
    // Declared outside the loop, so an element that gives no usable "dpid" or "mode" takes over
    // that of the element before it: after key 1 with dpid 21, a key 2 without "value" is also set
    // with 21.
    long kind = 0, mode = MASK_MODE;
    if (data) cJSON_ArrayForEach(e, data) {
            long k = 0;
            // The result can be ignored because the first pass has already checked the same member
            // against the same range.
            whole(e, "keyNo", 1, 255, &k);
            panelKey_t key{};
            key.keyNo = static_cast<uint8_t>(k);
            // Anything but JSON true, including a missing "enable", gives status 0.
            key.status = cJSON_IsTrue(item(e, "enable")) ? 1 : 0;
            const cJSON* v = item(e, "value");
            if (cJSON_IsObject(v)) {
                whole(v, "dpid", 0, 255, &kind);
                whole(v, "mode", 0, 255, &mode);
            }
            pane_dpid_t entry{};
            entry.dpid = static_cast<uint8_t>(kind);
            entry.mode = static_cast<int16_t>(mode);
            set_panel_key_status(panel, key, entry, tm);
        }
    answer(fd, "setPanelArgRes", gwSn, msgIdJson, msgid, panel, nullptr, nullptr, &type, change.commit());
}

void cmd_get(int fd, cJSON* root, cJSON* msgIdJson, const char* gwSn) {
    panel_t panel{};
    panel_to_read(root, gwSn, &panel);
    // Unlike readPanel this goes on without a "msgId": the id passed is null when the item is
    // absent and an empty text when it is not text.
    send_text(fd, get_panel_key_status(panel, msgIdJson ? (text_of(msgIdJson) ? text_of(msgIdJson) : "") : nullptr));
}

}  // namespace

uint8_t panel_press_timer_value(unsigned time) {
    // Whole division, so 45 gives 4 and anything below 10 gives 0. The cap matters from 2560 on:
    // 3000 gives 300, which the cast alone would turn into 44.
    const unsigned v = time / 10;
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

uint8_t mqtt_handle_panel_cmd(int fd, cJSON* root, cJSON* msgIdJson, const char* msgid, const char* gwSn,
                              const char* cmd) {
    if (!cmd) return 0;
    if (strcmp(cmd, "addPanelObj") == 0)
        cmd_add(fd, root, msgIdJson, msgid, gwSn);
    else if (strcmp(cmd, "delPanelObj") == 0)
        cmd_del(fd, root, msgIdJson, msgid, gwSn);
    else if (strcmp(cmd, "readPanel") == 0)
        cmd_read(fd, root, msgIdJson, gwSn);
    else if (strcmp(cmd, "setPanelArg") == 0)
        cmd_set(fd, root, msgIdJson, msgid, gwSn);
    else if (strcmp(cmd, "getPanelArg") == 0)
        cmd_get(fd, root, msgIdJson, gwSn);
    else
        return 0;
    // Means that the name was taken, not that the command succeeded or was answered.
    return 1;
}
