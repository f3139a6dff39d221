// Automation and energy commands over MQTT: createAutomation, delAutomateById, setAutomateName,
// setAutomate, getAutomate, readAutomate and getEnergy; the one-click codes go on to their own
// handler. Requests become the records of the automation and energy modules; replies go back to
// the requester.
#include "app/mqtt_automation_cmd.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/mqtt_quick_run_cmd.h"
#include "automation/automation.h"
#include "board/board.h"
#include "common/log.h"
#include "energy/energy.h"
#include "mqtt/mqtt_reply.h"
#include "mqttServer/mqtt_report.h"
#include "platform/number.h"
#include "platform/owners.h"
#include "platform/text.h"

namespace {

// Turns decoded MQTT commands into calls on the automation and energy modules and answers the
// client. mqtt_handle_automation_cmd packs the request into a req_t, switches on these command
// codes and hands other codes to mqtt_handle_quick_run_cmd. JSON values pass through checking
// helpers such as whole and hex4 before they reach narrower fields, and build_trigger and
// build_ref make module records of them. Creating a rule runs inside one automation_change, while
// deleting, renaming and switching are single calls. Replies are printed and sent by send, except
// for reading a rule, where read_automation is given the client.
enum : int {
    E_CREATE_AUTOMATION = 36,
    E_DEL_AUTOMATION = 37,
    E_SET_AUTOMATION_NAME = 38,
    E_SET_AUTOMATION = 39,
    E_GET_AUTOMATION = 40,
    E_READ_AUTOMATION = 41,
    E_GET_ENERGY = 48,
};

// Borrowed pointers for the length of one call: the caller keeps root, msgIdJson and msgid. msgid
// is never null here, and msgIdJson tells whether the request had an id.
struct req_t {
    int client;
    cJSON* root;
    cJSON* msgIdJson;
    const char* msgid;
    uint8_t type;
};

// strnlen stops at the end of the array, so a serial number that fills boardSn without a
// terminator is still read within it.
std::string sn() {
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
}

// Gives null for a missing key or a null object. The cJSON type checks answer false for null, so
// callers can chain look-ups without testing each one.
cJSON* item(const cJSON* o, const char* k) { return cJSON_GetObjectItem(o, k); }

// The range is checked on the double, before the cast, so no value outside long long is converted.
// A fraction is not refused but cut: 3.7 gives 3. On false, out is left as it was.
bool whole(const cJSON* it, double lo, double hi, long long* out) {
    if (!cJSON_IsNumber(it) || !std::isfinite(it->valuedouble) || it->valuedouble < lo || it->valuedouble > hi) return false;
    *out = static_cast<long long>(it->valuedouble);
    return true;
}

// Missing, non-numeric and out-of-range values all read as 0, so a caller cannot tell them from a
// real 0.
long long number_or0(const cJSON* o, const char* k) {
    long long v = 0;
    return whole(item(o, k), -1e15, 1e15, &v) ? v : 0;
}

// Exactly four hex digits; -1 otherwise.
int hex4(const cJSON* it) {
    // The exact length is required, so "601" and "0x0601" are both refused.
    if (!cJSON_IsString(it) || !it->valuestring || strlen(it->valuestring) != 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = it->valuestring[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        // Each digit moves the earlier ones up by four bits: "0601" goes through 0, 6 and 0x60 to
        // 0x601.
        v = v << 4 | d;
    }
    return v;
}

// A request without an id passes null and not the empty msgid. The text from sn() lives only until
// this call returns.
cjson_ptr head(const req_t& rq, const char* cmd) {
    return mqtt_reply_head(cmd, rq.msgIdJson ? rq.msgid : nullptr, sn().c_str());
}

// Frees only the printed text; r stays with the caller. A null reply or a failed print sends
// nothing.
void send(const req_t& rq, cJSON* r) {
    if (!r) return;
    char* out = cJSON_Print(r);
    if (!out) return;
    LOG_DEBUG("out:%s", out);
    sendMQTTdata(rq.client, out, static_cast<int>(strlen(out)), rq.type);
    cJSON_free(out);
}

void ack_reply(const req_t& rq, const char* cmd, int id, bool ok) {
    cjson_ptr r = head(rq, cmd);
    if (!r) return;
    // Callers pass -1 when the request held no usable id, and the reply then goes out without the
    // field.
    if (id >= 0) cJSON_AddNumberToObject(r.get(), "autoMateId", id);
    cJSON_AddBoolToObject(r.get(), "ack", ok);
    send(rq, r.get());
}

// "autoMateId": a number whose low byte is 0..127; -1 otherwise.
int rule_id(const cJSON* root) {
    const cJSON* it = item(root, "autoMateId");
    if (!cJSON_IsNumber(it) || !std::isfinite(it->valuedouble)) return -1;
    // Only the low byte counts: 261 is taken as rule 5, while 200 is refused below. The limit of
    // 127 is also the largest id the int8_t in create_parts can hold.
    const int low = static_cast<int>(number_clamp_to<long long>(it->valuedouble) & 0xFF);
    return low <= 127 ? low : -1;
}

// The digits are stored as one hex number, not turned into minutes: "0830" becomes 0x0830.
bool hex_time(const cJSON* it, uint16_t* out) {
    const int v = hex4(it);
    if (v < 0) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// Sets bit v - 1 in both masks for each listed number v and skips entries that do not fit: [1, 3,
// 9] with bits 8 gives 0x05. A missing list leaves the masks unchanged.
void calendar(const cJSON* e, const char* key, uint32_t* a, uint32_t* b, int bits) {
    const cJSON* arr = item(e, key);
    const cJSON* n = nullptr;
    cJSON_ArrayForEach(n, arr) {
        long long v = 0;
        // The bounds 1 and 32 keep the shift below within 0 to 31, as a 32-bit mask needs.
        if (!whole(n, 1, 32, &v) || v > bits) continue;
        *a |= 1u << (v - 1);
        *b |= 1u << (v - 1);
    }
}

// One trigger; false when the element is not a usable time trigger.
bool build_trigger(const cJSON* e, timeTask_t* t) {
    const int type = hex4(item(e, "devType"));
    LOG_DEBUG("deviceType:%04X", type < 0 ? 0 : type);
    // The -1 that hex4 gives for a bad or missing devType is below the range as well, so it is
    // refused here.
    if (type < 0x0601 || type > 0x0604) return false;
    *t = timeTask_t{};
    t->devType = static_cast<uint16_t>(type);
    t->dpid = static_cast<uint8_t>(number_or0(e, "dpid"));
    t->nodeNo = static_cast<uint8_t>(number_or0(e, "timeNo"));
    const cJSON* tv = item(e, "timeValue");
    const cJSON* tr = item(e, "timeRange");
    // A usable timeValue list wins over timeRange, which is looked at only when this test fails.
    if (cJSON_IsArray(tv) && cJSON_GetArraySize(tv) >= 1 && cJSON_GetArraySize(tv) <= 64) {
        const int n = cJSON_GetArraySize(tv);
        LOG_DEBUG("arrSize:%d", n);
        for (int i = 0; i < n; ++i) {
            const cJSON* s = cJSON_GetArrayItem(tv, i);
            // One bad time refuses the whole trigger. t is partly filled by then, so the caller
            // must not use it after false.
            if (!hex_time(s, &t->timeValue[i])) return false;
            LOG_DEBUG("dataArry:%s", s->valuestring);
            LOG_DEBUG("timeValue:%d", t->timeValue[i]);
            if (i < 32) t->runFinishedFlag_L |= 1u << i;
        }
        t->valueNumber = static_cast<uint8_t>(n);
    } else if (cJSON_IsArray(tr) && cJSON_GetArraySize(tr) >= 1 && cJSON_GetArraySize(tr) <= 32) {
        // Range j is stored as the pair (2j, 2j+1); its run bit is that of its start.
        const int n = cJSON_GetArraySize(tr);
        // Two ranges fill timeValue[0] to [3], set run bits 0 and 2 (0x5) and give valueNumber 4.
        // The limit of 32 ranges comes to the same 64 values as for single times.
        for (int j = 0; j < n; ++j) {
            const cJSON* v = item(cJSON_GetArrayItem(tr, j), "value");
            if (!cJSON_IsArray(v) || cJSON_GetArraySize(v) != 2 || !hex_time(cJSON_GetArrayItem(v, 0), &t->timeValue[2 * j]) ||
                !hex_time(cJSON_GetArrayItem(v, 1), &t->timeValue[2 * j + 1]))
                return false;
            if (2 * j < 32) t->runFinishedFlag_L |= 1u << (2 * j);
        }
        t->valueNumber = static_cast<uint8_t>(2 * n);
        // Bit 1 is added to the requested dpid on this branch only, so a dpid of 1 is stored as 3
        // for ranges.
        t->dpid |= 0x02;
    } else {
        return false;
    }
    t->runFinishedFlagOld_L = t->runFinishedFlag_L;
    t->runFinishedFlagOld_H = t->runFinishedFlag_H;
    // calendar writes 32-bit masks, so week and month are gathered here first. The limits of 8 and
    // 16 bits make sure the narrowing casts below lose nothing.
    uint32_t w = 0, mw = 0, m = 0, mm = 0;
    calendar(e, "weekRange", &w, &mw, 8);
    calendar(e, "dateRange", &t->date, &t->memoryDate, 32);
    calendar(e, "monRange", &m, &mm, 16);
    t->week = static_cast<uint8_t>(w);
    t->memoryWeek = static_cast<uint8_t>(mw);
    t->month = static_cast<uint16_t>(m);
    t->memoryMonth = static_cast<uint16_t>(mm);
    LOG_DEBUG("runFinishedFlag:%04x,valueNumber:%d", t->runFinishedFlag_L, t->valueNumber);
    LOG_DEBUG("week:%02x,memoryWeek:%02x", t->week, t->memoryWeek);
    LOG_DEBUG("data:%08x", t->date);
    LOG_DEBUG("month:%04x,memoryMonth:%04x", t->month, t->memoryMonth);
    return true;
}

bool build_ref(const cJSON* e, devicePublic_t* d) {
    const int type = hex4(item(e, "devType"));
    long long ch = 0, addr = 0;
    // d is written only after the three fields have passed, so a refused element leaves it
    // untouched.
    if (type < 0 || !whole(item(e, "channel"), 0, 65535, &ch) || !whole(item(e, "address"), 0, 255, &addr)) return false;
    *d = devicePublic_t{};
    d->devType = static_cast<uint16_t>(type);
    d->channel = static_cast<uint16_t>(ch);
    d->address = static_cast<uint8_t>(addr);
    return true;
}

bool create_parts(const req_t& rq, int id);

uint8_t cmd_create(const req_t& rq) {
    const int id = rule_id(rq.root);
    if (id < 0) {
        ack_reply(rq, "createAutomationRes", -1, false);
        return 1;
    }
    bool ok = false;
    {
        // The whole rule is one stored change: the rules change only when all its rows are stored.
        automation_change change;
        // The order matters: the parts are stored only inside an open change, and the commit is
        // reached only when create_parts succeeded. The block closes the change before the reply
        // goes out.
        ok = change.open() && create_parts(rq, id) && change.commit();
    }
    ack_reply(rq, "createAutomationRes", id, ok);
    return ok ? 0 : 1;
}

// The parts of a new rule; false when none was taken or the last one failed.
bool create_parts(const req_t& rq, int id) {
    // The rule's own data, sent along with each insert below, so each stored part carries the same
    // id, name and enable state.
    automation_t a{};
    a.id = static_cast<int8_t>(id);
    const cJSON* nm = item(rq.root, "name");
    if (cJSON_IsString(nm)) safe_str_copy(a.name, sizeof a.name, nm->valuestring);  // a longer name is cut
    a.enable = 1;
    int last = -1;
    bool any = false;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, item(rq.root, "inputEvent")) {
        timeTask_t t;
        // An unusable element is left out without failing the request; the usable ones still make
        // up the rule.
        if (!build_trigger(e, &t)) continue;
        last = insert_automation(a, t.devType, &t, INPUT_EVENT, 2);
        any = true;
    }
    cJSON_ArrayForEach(e, item(rq.root, "condition")) {
        devicePublic_t d;
        if (!build_ref(e, &d)) continue;
        devicePro_t p{};
        p.dpid = static_cast<uint8_t>(number_or0(e, "dpid"));
        const cJSON* v = item(e, "value");
        // Two numbers fill value[0] and value[1]; a list of another length gives only its first
        // entry. An entry outside 0 to 65535 leaves its place at 0, and devType 0x0201 takes no
        // value.
        if (d.devType != 0x0201 && cJSON_IsArray(v)) {
            long long x = 0;
            if (cJSON_GetArraySize(v) == 2) {
                if (whole(cJSON_GetArrayItem(v, 0), 0, 65535, &x)) p.value[0] = static_cast<uint16_t>(x);
                if (whole(cJSON_GetArrayItem(v, 1), 0, 65535, &x)) p.value[1] = static_cast<uint16_t>(x);
            } else if (whole(cJSON_GetArrayItem(v, 0), 0, 65535, &x)) {
                p.value[0] = static_cast<uint16_t>(x);
            }
        }
        // p lives on the stack for this turn of the loop only, so insert_automation must be done
        // with it when it returns.
        d.deviceProperty = &p;
        last = insert_automation(a, d.devType, &d, CONDITION, 2);
        any = true;
    }
    const cJSON* outs = item(rq.root, "outputObj");
    LOG_DEBUG("arrySize:%d", cJSON_GetArraySize(outs));
    const std::string me = sn();
    cJSON_ArrayForEach(e, outs) {
        devicePublic_t d;
        if (!build_ref(e, &d)) continue;
        const cJSON* g = item(e, "gwSnObj");
        if (cJSON_IsString(g) && g->valuestring) snprintf(d.gwSn, sizeof d.gwSn, "%.31s", g->valuestring);
        // 0 when the output names this gateway's own serial number, 1 when it names another. The
        // comparison uses the text as cut to 31 characters.
        d.gwSnFlag = strcmp(d.gwSn, me.c_str()) != 0 ? 1 : 0;
        // Storage for one output's properties, chained through next and valid only until the end
        // of this turn. Entries beyond 64 are dropped.
        devicePro_t props[64];
        int n = 0;
        if (d.devType != 0x0501) {
            const cJSON* pa = item(e, "property");
            LOG_DEBUG("size:%d", cJSON_GetArraySize(pa));
            const cJSON* p = nullptr;
            cJSON_ArrayForEach(p, pa) {
                if (n >= 64) break;
                devicePro_t& q = props[n];
                q = devicePro_t{};
                q.dpid = static_cast<uint8_t>(number_or0(p, "dpid"));
                const cJSON* v = item(p, "value");
                long long x = 0;
                // The dpid decides how the value is read: a boolean for 20, a number for 21, 22,
                // 23 and 27, a text for 24. Another dpid keeps a value of 0 but still takes its
                // place in the chain.
                if (q.dpid == 20) {
                    q.value[0] = cJSON_IsTrue(v) ? 1 : 0;
                } else if (q.dpid == 21 || q.dpid == 22 || q.dpid == 23 || q.dpid == 27) {
                    if (whole(v, 0, 65535, &x)) q.value[0] = static_cast<uint16_t>(x);
                } else if (q.dpid == 24) {
                    // Copies 12 raw characters without a terminator. The length test keeps the
                    // read inside the string, and a shorter text leaves the value at 0.
                    if (cJSON_IsString(v) && v->valuestring && strlen(v->valuestring) >= 12) memcpy(q.value, v->valuestring, 12);
                }
                // Linked from the previous entry, so the last one keeps the null next of its
                // initialisation.
                if (n > 0) props[n - 1].next = &q;
                ++n;
            }
        }
        d.deviceProperty = n ? &props[0] : nullptr;
        last = insert_automation(a, d.devType, &d, OUTPUT_OBJ, 2);
        any = true;
        set_automation(static_cast<uint8_t>(id), 1);
    }
    return any && last >= 0;
}

// Callback for automation_list; ctx is the reply's "data" array, which takes ownership of the new
// object.
void add_rule(void* ctx, int id, const char* name, bool enable) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "autoMateId", id);
    cJSON_AddStringToObject(o, "name", name);
    cJSON_AddBoolToObject(o, "value", enable);
    cJSON_AddItemToArray(static_cast<cJSON*>(ctx), o);
}

// The figure goes out as text with two decimals: 3.5 becomes "3.50". parent owns the new object,
// so nothing is freed here.
void add_value(cJSON* parent, const char* key, int time, double v) {
    cJSON* o = cJSON_AddObjectToObject(parent, key);
    char b[40];
    snprintf(b, sizeof b, "%.2f", v);
    cJSON_AddNumberToObject(o, "time", time);
    cJSON_AddStringToObject(o, "value", b);
}

void add_hour(cJSON* arr, int hour, double v) {
    cJSON* o = cJSON_CreateObject();
    char b[40];
    snprintf(b, sizeof b, "%.2f", v);
    cJSON_AddNumberToObject(o, "time", hour);
    cJSON_AddStringToObject(o, "value", b);
    cJSON_AddItemToArray(arr, o);
}

// Each element is answered as far down as its condition goes: year, month, day, then hours. The
// first level that is missing or out of range ends that element, and the figures found so far stay
// in the reply.
void cmd_get_energy(const req_t& rq) {
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "cmd", "getEnergyRes");
    cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
    cJSON_AddStringToObject(r.get(), "gwSn", sn().c_str());
    cJSON* data = cJSON_AddArrayToObject(r.get(), "data");
    device_infor_class d{};  // an element without an identity field keeps the previous one (0 at first)
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, item(rq.root, "data")) {
        const int type = hex4(item(e, "devType"));
        long long x = 0;
        if (type >= 0) d.mDevType = static_cast<uint16_t>(type);
        if (whole(item(e, "channel"), 0, 65535, &x)) d.channel = static_cast<uint16_t>(x);
        if (whole(item(e, "address"), 0, 65535, &x)) d.mDevAddr = static_cast<uint16_t>(x);
        cJSON* o = cJSON_CreateObject();
        char b[8];
        snprintf(b, sizeof b, "%04X", d.mDevType);
        cJSON_AddStringToObject(o, "devType", b);
        cJSON_AddNumberToObject(o, "channel", d.channel);
        cJSON_AddNumberToObject(o, "address", d.mDevAddr);
        // Added before the condition is read, so an element without a usable one still comes back
        // with its identity. The array owns o from here; the pointer is only used to add to it.
        cJSON_AddItemToArray(data, o);
        const cJSON* c = item(e, "condition");
        long long year = 0, month = 0, day = 0;
        if (!cJSON_IsObject(c) || !whole(item(c, "year"), 0, 9999, &year)) continue;
        // Filled from the year downwards. dateFlag is moved to the matching level before each
        // query, which needs the date fields set by the levels above.
        energy_t q{};
        q.year = static_cast<uint16_t>(year);
        double v = 0;
        q.dateFlag = YEAR_DB_WRITE;
        // A figure is added only when the look-up returns 1; otherwise its key is missing from the
        // reply and is not sent as 0.
        if (get_energy_device(d, q, &v) == 1) add_value(o, "yearEnergy", static_cast<int>(year), v);
        if (!whole(item(c, "month"), 1, 12, &month)) continue;
        q.month = static_cast<uint8_t>(month);
        q.dateFlag = MON_DB_WRITE;
        if (get_energy_device(d, q, &v) == 1) add_value(o, "monthEnergy", static_cast<int>(month), v);
        if (!whole(item(c, "day"), 1, 31, &day)) continue;
        q.day = static_cast<uint8_t>(day);
        q.dateFlag = DAY_DB_WRITE;
        if (get_energy_device(d, q, &v) == 1) add_value(o, "dayEnergy", static_cast<int>(day), v);
        const cJSON* hours = item(c, "hour");
        if (!cJSON_IsArray(hours)) continue;
        cJSON* ha = cJSON_AddArrayToObject(o, "hourEnergy");
        // An empty list asks for the hours energy_day_hours has for that day; a filled one is
        // answered hour by hour below.
        if (cJSON_GetArraySize(hours) == 0) {
            for (const auto& hv : energy_day_hours(d, static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)))
                add_hour(ha, hv.first, hv.second);
            continue;
        }
        const cJSON* h = nullptr;
        cJSON_ArrayForEach(h, hours) {
            long long hour = 0;
            if (!whole(h, 0, 23, &hour)) continue;
            q.hour = static_cast<uint8_t>(hour);
            q.dateFlag = HOUR_DB_WRITE;
            if (get_energy_device(d, q, &v) == 1) add_hour(ha, static_cast<int>(hour), v);
        }
    }
    send(rq, r.get());
}

}  // namespace

uint8_t mqtt_handle_automation_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid, uint8_t type,
                                   int cmdType) {
    // A null msgid becomes an empty text for the handlers here, while the quick-run handler gets
    // the pointer as it came.
    const req_t rq{ClientFd, root, msgIdJson, msgid ? msgid : "", type};
    switch (cmdType) {
    case E_CREATE_AUTOMATION:
        return cmd_create(rq);
    case E_DEL_AUTOMATION:
    case E_SET_AUTOMATION_NAME:
    case E_SET_AUTOMATION: {
        const char* name = cmdType == E_DEL_AUTOMATION ? "delAutomateByIdRes"
                           : cmdType == E_SET_AUTOMATION_NAME ? "setAutomateNameRes"
                                                              : "setAutomateRes";
        const int id = rule_id(root);
        if (id < 0) {
            ack_reply(rq, name, -1, false);
            return 1;
        }
        // Each operation is one stored change of its own, answered true once it is stored.
        int r = -1;
        if (cmdType == E_DEL_AUTOMATION) {
            r = delete_automation_all_id(static_cast<uint8_t>(id));
        } else if (cmdType == E_SET_AUTOMATION_NAME) {
            const cJSON* n = item(root, "name");
            // A name over 63 bytes is replaced by the empty text here, not cut as it is when a
            // rule is created.
            const char* text = cJSON_IsString(n) && n->valuestring && strlen(n->valuestring) <= 63 ? n->valuestring : "";
            r = set_name_automation(static_cast<uint8_t>(id), reinterpret_cast<const uint8_t*>(text));
        } else {
            r = set_automation(static_cast<uint8_t>(id), static_cast<uint8_t>(number_or0(root, "value") & 0xFF));
        }
        // The modules report failure as a negative number; it decides both the ack sent to the
        // client and the return value.
        ack_reply(rq, name, id, r >= 0);
        return r >= 0 ? 0 : 1;
    }
    case E_GET_AUTOMATION: {
        cjson_ptr r = head(rq, "getAutomateRes");
        if (!r) return 1;
        cJSON* data = cJSON_AddArrayToObject(r.get(), "data");
        // add_rule appends to data, which belongs to r, so the list is complete before send prints
        // it.
        automation_list(add_rule, data);
        send(rq, r.get());
        return 0;
    }
    case E_READ_AUTOMATION: {
        const int id = rule_id(root);
        if (id < 0) {
            ack_reply(rq, "readAutomateRes", -1, false);
            return 1;
        }
        // No reply is built here: read_automation gets the message id and the client descriptor.
        // Only a request without a usable id is answered above.
        return read_automation(static_cast<uint8_t>(id), reinterpret_cast<const uint8_t*>(rq.msgid), ClientFd) == 0 ? 0 : 1;
    }
    case E_GET_ENERGY:
        cmd_get_energy(rq);
        return 0;
    default:
        return mqtt_handle_quick_run_cmd(ClientFd, root, msgIdJson, msgid, type, cmdType);
    }
}
