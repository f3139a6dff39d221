// Automation commands of the single-bus program (see mqtt_automation_cmd.h). "createAutomation"
// adds its parts one at a time inside one stored change; the answer is true when the last part
// was taken and the change is stored (otherwise nothing of it stays).
#include "app/mqtt_automation_cmd.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/mqtt_handle.h"
#include "automation/automation.h"
#include "board/board.h"
#include "common/log.h"
#include "mqtt/mqtt_reply.h"
#include "platform/owners.h"
#include "platform/text.h"

namespace {

// Stands in for a missing "autoMateId"; bit 7 is set, so id_valid refuses it without a separate
// check for absence.
constexpr uint8_t kInvalidId = 255;

// One request as the handlers see it. msgIdJson is either null or a JSON string, so its
// valuestring may be read after a null test alone.
struct req_t {
    int client;
    cJSON* root;
    cJSON* msgIdJson;
};

// Gives null for a null or non-object parent, so lookups can be chained without a check at each
// level.
cJSON* item(const cJSON* o, const char* k) { return cJSON_IsObject(o) ? cJSON_GetObjectItem(o, k) : nullptr; }

int number(const cJSON* o, const char* k, int def = 0) { return mqtt_json_number_value(item(o, k), def); }

// The pointer belongs to the JSON tree and is valid only as long as the request is.
const char* text(const cJSON* o, const char* k) {
    const cJSON* it = item(o, k);
    return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr;
}

// Low eight bits of "autoMateId"; ids with bit 7 set (and a missing one) are invalid.
uint8_t rule_id(const cJSON* root) { return static_cast<uint8_t>(number(root, "autoMateId", kInvalidId) & 0xFF); }
// Leaves 0..127 as the usable ids, which is also what the int8_t id in create_parts can hold
// without turning negative.
bool id_valid(uint8_t id) { return (id & 0x80) == 0; }

// A missing type gives 0, which lies outside the range parse_trigger accepts.
uint16_t hex_type(const char* t) { return t ? static_cast<uint16_t>(hexStrToInt(t, 4)) : 0; }

// A time of day "HHMM" in hexadecimal digits (hour byte, minute byte).
bool hex_time(const cJSON* it, uint16_t* out) {
    // The length must be exactly four, because two bytes are always read from the text below.
    if (!cJSON_IsString(it) || !it->valuestring || std::strlen(it->valuestring) != 4) return false;
    uint8_t b[2];
    // "081E" gives the bytes 0x08 and 0x1E, joined as 0x081E (2078), which is 08:30. On a refusal
    // the caller's value is left as it was.
    if (HexStrToByte(it->valuestring, b, 4) != 0) return false;
    *out = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
}

// Positions from 32 up are ignored, since shifting a 32-bit value that far is undefined.
// parse_trigger subtracts 32 itself for the high word.
void set_bit(uint32_t* flag, int j) {
    if (j < 32) *flag |= 1u << j;
}

// Bits d - 1 of the numbers d in 1..bits of the array.
uint32_t day_mask(const cJSON* e, const char* key, int bits) {
    uint32_t m = 0;
    const cJSON* n = nullptr;
    // A missing array runs the loop zero times, so the mask is 0.
    cJSON_ArrayForEach(n, item(e, key)) {
        const int d = mqtt_json_number_value(n, 0);
        // The days 1 and 3 give binary 101, that is 5. A repeated day sets the same bit again, and
        // a number outside 1..bits is dropped.
        if (d >= 1 && d <= bits) m |= 1u << (d - 1);
    }
    return m;
}

// One "inputEvent" element; false when it is not a time trigger. Points keep request order;
// range j takes positions 2j (start) and 2j + 1 (end), the pairs the evaluation reads, and
// valueNumber counts positions. Entries that are not four hexadecimal digits are left out.
bool parse_trigger(const cJSON* e, timeTask_t* t) {
    const uint16_t type = hex_type(text(e, "devType"));
    LOG_DEBUG("deviceType:%04X", type);
    // Leaves before *t is written, so a caller may use the trigger only after a true result.
    if (type < 0x0601 || type > 0x0604) return false;
    *t = timeTask_t{};
    t->devType = type;
    t->dpid = static_cast<uint8_t>(number(e, "dpid"));
    t->nodeNo = static_cast<uint8_t>(number(e, "timeNo"));
    const cJSON* tv = item(e, "timeValue");
    const cJSON* tr = item(e, "timeRange");
    const int nv = cJSON_IsArray(tv) ? cJSON_GetArraySize(tv) : 0;
    const int nr = cJSON_IsArray(tr) ? cJSON_GetArraySize(tr) : 0;
    int n = 0;
    // Points win when both forms are usable. Sixty-four entries are as many as the two 32-bit flag
    // words can mark. A longer list is not cut to 64: this branch is simply not taken.
    if (nv >= 1 && nv <= 64) {
        LOG_DEBUG("arrSize:%d", nv);
        const cJSON* s = nullptr;
        cJSON_ArrayForEach(s, tv) {
            uint16_t v = 0;
            // n does not advance for a refused entry, so the accepted times stay packed from
            // position 0 and n remains their count.
            if (!hex_time(s, &v)) continue;
            LOG_DEBUG("dataArry:%s", s->valuestring);
            LOG_DEBUG("timeValue:%d", v);
            t->timeValue[n] = v;
            set_bit(&t->runFinishedFlag_L, n);
            // Position 35, for example, is ignored by the call above and sets bit 3 of the high
            // word here.
            if (n >= 32) set_bit(&t->runFinishedFlag_H, n - 32);
            ++n;
        }
    } else if (nr >= 2 && nr <= 32) {
        LOG_DEBUG("arrSize:%d", nr);
        const cJSON* r = nullptr;
        cJSON_ArrayForEach(r, tr) {
            const cJSON* v = item(r, "value");
            uint16_t start = 0, end = 0;
            const cJSON* a = cJSON_IsArray(v) ? cJSON_GetArrayItem(v, 0) : nullptr;
            const cJSON* b = cJSON_IsArray(v) ? cJSON_GetArrayItem(v, 1) : nullptr;
            // Both ends must be readable or the pair is dropped whole; that keeps each start on an
            // even position. A missing element is null, which hex_time refuses.
            if (!hex_time(a, &start) || !hex_time(b, &end)) continue;
            LOG_DEBUG("dataArry:%s", a->valuestring);
            LOG_DEBUG("dataArry:%s", b->valuestring);
            t->timeValue[n] = start;
            t->timeValue[n + 1] = end;
            set_bit(&t->runFinishedFlag_L, n);
            n += 2;
        }
        // Only the range form adds this bit: a requested dpid of 1 becomes 3, while the point form
        // keeps the number as sent.
        t->dpid |= 0x02;
    }
    // n is at most 64 in either form, so the narrowing loses nothing.
    t->valueNumber = static_cast<uint8_t>(n);
    // The old flags start equal to the current ones, so a new trigger begins with no difference
    // between them.
    t->runFinishedFlagOld_L = t->runFinishedFlag_L;
    t->runFinishedFlagOld_H = t->runFinishedFlag_H;
    LOG_DEBUG("runFinishedFlag:%04x,valueNumber:%d", t->runFinishedFlag_L, t->valueNumber);
    // The limits 8, 32 and 16 passed to day_mask match the widths of the three fields, so the
    // casts cut no bits. Week days 1 and 7 give 0x41.
    t->week = t->memoryWeek = static_cast<uint8_t>(day_mask(e, "weekRange", 8));
    t->date = t->memoryDate = day_mask(e, "dateRange", 32);
    t->month = t->memoryMonth = static_cast<uint16_t>(day_mask(e, "monRange", 16));
    LOG_DEBUG("week:%02x,memoryWeek:%02x", t->week, t->memoryWeek);
    LOG_DEBUG("data:%08x", t->date);
    LOG_DEBUG("month:%04x,memoryMonth:%04x", t->month, t->memoryMonth);
    return true;
}

// Levels (per mille) and kelvin do not fit a byte: a value keeps its low sixteen bits.
uint16_t value16(const cJSON* it) { return static_cast<uint16_t>(mqtt_json_number_value(it, 0) & 0xFFFF); }

// Fills d and p as a pair: d ends up pointing at p, so p has to live until d has been used.
void parse_condition(const cJSON* e, devicePublic_t* d, devicePro_t* p) {
    *d = devicePublic_t{};
    *p = devicePro_t{};
    d->devType = hex_type(text(e, "devType"));
    d->address = static_cast<uint8_t>(number(e, "address") & 0xFF);
    d->channel = static_cast<uint16_t>(number(e, "channel") & 0xFFFF);
    p->dpid = static_cast<uint8_t>(number(e, "dpid") & 0xFF);
    const cJSON* v = item(e, "value");
    // Type 0x0201 keeps its values at zero even when the request carries some.
    if (d->devType != 0x0201 && cJSON_IsArray(v)) {
        p->value[0] = value16(cJSON_GetArrayItem(v, 0));
        // The second value is taken only from an array of exactly two; with three elements just
        // the first one counts.
        if (cJSON_GetArraySize(v) == 2) p->value[1] = value16(cJSON_GetArrayItem(v, 1));
    }
    d->deviceProperty = p;
}

// The caller owns props, and d->deviceProperty points into it. The result is therefore good only
// until props is changed or passed in again for the next output.
void parse_output(const cJSON* e, uint16_t type, const char* own_sn, devicePublic_t* d, std::vector<devicePro_t>* props) {
    *d = devicePublic_t{};
    d->devType = type;
    const char* sn = text(e, "gwSnObj");
    if (sn) {
        mqtt_copy_text(d->gwSn, 17, sn);
        // The flag is 1 only for an output that names another gateway; a missing "gwSnObj" leaves
        // it 0.
        d->gwSnFlag = std::strcmp(sn, own_sn) != 0 ? 1 : 0;
    }
    d->address = static_cast<uint8_t>(number(e, "address") & 0xFF);
    d->channel = static_cast<uint16_t>(number(e, "channel") & 0xFFFF);
    props->clear();
    // This type carries no property list, and props has already been cleared of the previous
    // output's entries.
    if (type == 0x0501) return;
    const cJSON* pa = item(e, "property");
    LOG_DEBUG("size:%d", cJSON_IsArray(pa) ? cJSON_GetArraySize(pa) : 0);
    const cJSON* p = nullptr;
    cJSON_ArrayForEach(p, pa) {
        devicePro_t q{};
        q.dpid = static_cast<uint8_t>(number(p, "dpid") & 0xFF);
        const cJSON* v = item(p, "value");
        switch (q.dpid) {
            case 20:
                // Only JSON true counts as on; the number 1 gives 0.
                q.value[0] = cJSON_IsTrue(v) ? 1 : 0;
                break;
            case 21:
            case 22:
            case 23:
            case 27:
                q.value[0] = value16(v);
                break;
            case 24:
                // The text is copied as raw bytes over the zeroed value array, and anything past
                // 15 bytes is cut off.
                if (cJSON_IsString(v) && v->valuestring)
                    std::memcpy(q.value, v->valuestring, strnlen(v->valuestring, 15));
                break;
            default:
                break;
        }
        // A dpid without a case above is still added, with a zero value.
        props->push_back(q);
    }
    // The links are made only once the vector is complete, because push_back may move the elements
    // and leave earlier pointers dangling. Three entries are linked 0 to 1 to 2.
    for (size_t i = 0; i + 1 < props->size(); ++i) (*props)[i].next = &(*props)[i + 1];
    d->deviceProperty = props->empty() ? nullptr : props->data();
}

// The length is bounded by the field, so a serial number that fills it without a terminating zero
// is still read correctly.
std::string own_sn() {
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
}

cjson_ptr head(const req_t& rq, const char* cmd) {
    return mqtt_reply_head(cmd, rq.msgIdJson ? rq.msgIdJson->valuestring : nullptr, own_sn().c_str());
}

// Only borrows r, which the caller's cjson_ptr frees; the printed text is owned and freed here.
void send(const req_t& rq, cJSON* r, bool log_out = false) {
    if (!r) return;
    char* out = cJSON_Print(r);
    if (!out) return;
    if (log_out) LOG_DEBUG("out:%s", out);
    sendMQTTdata(rq.client, out, static_cast<int>(std::strlen(out)));
    cJSON_free(out);
}

// {"cmd", "msgId"?, "gwSn", "autoMateId" (valid ids only), "ack"}.
void ack_reply(const req_t& rq, const char* cmd, uint8_t id, bool ok, bool log_out = false) {
    cjson_ptr r = head(rq, cmd);
    if (!r) return;
    if (id_valid(id)) cJSON_AddNumberToObject(r.get(), "autoMateId", id);
    cJSON_AddBoolToObject(r.get(), "ack", ok);
    send(rq, r.get(), log_out);
}

bool create_parts(const req_t& rq, uint8_t id);

void cmd_create(const req_t& rq) {
    const uint8_t id = rule_id(rq.root);
    if (!id_valid(id)) {
        ack_reply(rq, "createAutomationRes", id, false);
        return;
    }
    bool ok = false;
    {
        // The whole rule is one stored change: the rules change only when all its rows are stored.
        automation_change change;
        // The order matters: no part is added unless the change opened, and commit is reached only
        // when create_parts agrees. The change object is gone before the reply below is sent.
        ok = change.open() && create_parts(rq, id) && change.commit();
    }
    ack_reply(rq, "createAutomationRes", id, ok);
}

// The parts of a new rule; false when the last part was not taken.
bool create_parts(const req_t& rq, uint8_t id) {
    automation_t a{};
    // cmd_create has already refused ids with bit 7 set, so the cast cannot give a negative id.
    a.id = static_cast<int8_t>(id);
    mqtt_copy_text(a.name, sizeof a.name, text(rq.root, "name"));
    a.enable = 1;
    // Stays -1 when the request holds no usable part, so an empty rule is answered false and never
    // committed.
    int r = -1;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, item(rq.root, "inputEvent")) {
        timeTask_t t;
        if (parse_trigger(e, &t)) r = insert_automation(a, t.devType, &t, INPUT_EVENT, 2);
    }
    cJSON_ArrayForEach(e, item(rq.root, "condition")) {
        // A condition without a type is skipped, unlike an output, which takes over an earlier
        // type.
        if (!text(e, "devType")) continue;
        devicePublic_t d;
        devicePro_t p;
        parse_condition(e, &d, &p);
        r = insert_automation(a, d.devType, &d, CONDITION, 2);
    }
    const cJSON* outs = item(rq.root, "outputObj");
    LOG_DEBUG("outputobj arrySize:%d", cJSON_IsArray(outs) ? cJSON_GetArraySize(outs) : 0);
    const std::string me = own_sn();
    uint16_t type = 0;
    // Declared outside the loop to be reused; the device built in each round points into it, and
    // is inserted before the next parse_output clears it.
    std::vector<devicePro_t> props;
    cJSON_ArrayForEach(e, outs) {
        // The type carries over: after an output of type "0101", one without "devType" is also
        // treated as 0x0101.
        if (const char* t = text(e, "devType")) type = hex_type(t);
        devicePublic_t d;
        parse_output(e, type, me.c_str(), &d, &props);
        if (type != 0x0501)
            LOG_DEBUG("automation id:%d,devicePublic devtyp:%04x,addr:%d", id, d.devType, d.address);
        r = insert_automation(a, type, &d, OUTPUT_OBJ, 2);
        set_automation(id, 1);
    }
    return r >= 0;
}

// Called back by automation_list for a rule; ctx is the reply's "data" array, which takes
// ownership of the new object.
void add_rule(void* ctx, int id, const char* name, bool enable) {
    cJSON* o = cJSON_CreateObject();
    if (!o) return;
    cJSON_AddNumberToObject(o, "autoMateId", id);
    cJSON_AddStringToObject(o, "name", name);
    cJSON_AddBoolToObject(o, "value", enable);
    cJSON_AddItemToArray(static_cast<cJSON*>(ctx), o);
}

void cmd_list(const req_t& rq) {
    cjson_ptr r = head(rq, "getAutomateRes");
    if (!r) return;
    cJSON* data = cJSON_AddArrayToObject(r.get(), "data");
    // A single try: a command never waits behind the timer's evaluation.
    if (data && !automation_list(add_rule, data)) LOG_INFO("[%s]mutex lock:%d", "mqtt_handle_automation_cmd", EBUSY);
    // Sent even when the list could not be taken, so the client is not left waiting.
    send(rq, r.get());
}

// The comparison is exact, including letter case, and cmd must not be null.
bool one_of(const char* cmd, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (std::strcmp(cmd, n) == 0) return true;
    return false;
}

}  // namespace

uint8_t mqtt_handle_automation_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char*, const char*,
                                   const char* cmd) {
    if (!cmd || !one_of(cmd, {"createAutomation", "delAutomateById", "setAutomateName", "setAutomate",
                              "getAutomate", "readAutomate"}))
        return 0;
    // A "msgId" that is not a string is treated as absent, which is the rule req_t relies on.
    const req_t rq{ClientFd, root, cJSON_IsString(msgIdJson) ? msgIdJson : nullptr};
    const uint8_t id = rule_id(root);
    if (std::strcmp(cmd, "createAutomation") == 0) {
        cmd_create(rq);
    } else if (std::strcmp(cmd, "getAutomate") == 0) {
        cmd_list(rq);
    } else if (std::strcmp(cmd, "delAutomateById") == 0) {
        // Each operation is one stored change of its own, answered true once it is stored.
        const int r = id_valid(id) ? delete_automation_all_id(id) : -1;
        ack_reply(rq, "delAutomateByIdRes", id, r >= 0, true);
    } else if (std::strcmp(cmd, "setAutomateName") == 0) {
        char name[64];
        mqtt_copy_text(name, sizeof name, text(root, "name"));
        const int r = id_valid(id) ? set_name_automation(id, reinterpret_cast<const uint8_t*>(name)) : -1;
        ack_reply(rq, "setAutomateNameRes", id, r >= 0);
    } else if (std::strcmp(cmd, "setAutomate") == 0) {
        // A missing "value" reads as 0, and only the low eight bits are passed on.
        const int r = id_valid(id) ? set_automation(id, static_cast<uint8_t>(number(root, "value") & 0xFF)) : -1;
        ack_reply(rq, "setAutomateRes", id, r >= 0);
    } else if (!id_valid(id)) {
        ack_reply(rq, "readAutomateRes", id, false);
    } else {
        // A valid id gets no acknowledgement from here: the client and the message id are handed
        // on with the request to read the rule.
        read_automation(id, rq.msgIdJson ? reinterpret_cast<const uint8_t*>(rq.msgIdJson->valuestring) : nullptr,
                        ClientFd);
    }
    return 1;
}
