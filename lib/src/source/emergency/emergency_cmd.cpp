// Emergency units from the outside: the ten MQTT commands, the device-type-1 frames they send
// and the slow query round that reads every online unit again. Both programs run this code; their
// frame start bytes, channel count, reply path, serial number and busy flags come in at start-up.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"
#include "emergency/emergency_cmd.h"
#include "platform/db.h"
#include "platform/owners.h"
#include "platform/test_knobs.h"
#include "platform/text.h"

namespace {

// The one record behind public_emergency. Its unit, group and plan lists are walked under its
// lock, and pointers into them are used while that lock is held.
public_emergency_t emergency_record;

long real_now() { return static_cast<long>(std::time(nullptr)); }
// Next-time texts, plan start delays and plan replies read the time through this pointer, so one
// call to emergency_set_clock moves them all together.
long (*g_now)() = real_now;

void no_reply(int, const char*, int, int) {}
void no_sn(char* out, size_t size) {
    if (size) out[0] = 0;
}
bool never_busy() { return false; }
// Until a program sets its own: the four-channel frame start, one channel, replies dropped.
emergency_cmd_platform_t g_plat{0xA3, 0x3A, 1, true, true, no_reply, no_sn, never_busy};
void (*g_reply)(int, const char*, int, int) = nullptr;  // test override of g_plat.reply

// The buffer starts zeroed and its last byte is zeroed again after the call, so a callback that
// fills all 64 bytes still yields a terminated text of 63 characters.
std::string own_sn() {
    char b[64] = {};
    g_plat.gw_sn(b, sizeof b);
    b[sizeof b - 1] = 0;
    return b;
}

// Returns 255 when the frame does not fit the buffer, the same value sent_t and the plan code
// treat as a refusal by the transmit queue. With 10 bytes of frame overhead the payload may have
// up to 118 bytes.
int queue_frame(uint16_t cmd, const uint8_t* payload, uint16_t len, uint16_t cmdSum) {
    uint8_t buf[128];  // the longest frame here is 36 bytes
    size_t n = mcu_frame_pack(g_plat.start_h, g_plat.start_l, cmd, payload, len, buf, sizeof buf);
    if (n == 0) return 255;
    return uartTxFrameWrite(buf, static_cast<uint16_t>(n), cmdSum, 1);
}

int send_dt1(uint16_t cmd, std::vector<uint8_t> p, uint16_t cmdSum) {
    return queue_frame(cmd, p.data(), static_cast<uint16_t>(p.size()), cmdSum);
}

// The pair C1 01 enables device type 1 for the command that follows it, so it must stand directly
// before the opcode. a is the finished DALI address byte, not the short address.
int emergency_send_dt1_query(uint8_t ch, uint8_t a, uint8_t op) { return send_dt1(0x2002, {0, ch, 0xC1, 1, a, op}, 1); }
// The value loaded into DTR0 with A3 selects what query 0xF2 answers, so both travel in the same
// frame and no other frame can change the register in between.
int emergency_send_dt1_query_dtr_addr(uint8_t ch, uint8_t a, uint8_t d) {
    return send_dt1(0x2002, {0, ch, 0xA3, d, 0xC1, 1, a, 0xF2}, 1);
}
// The opcode pair appears twice because DALI gear carries out a configuration command only when it
// receives it twice in short succession.
int emergency_send_dt1_config_no_dtr_addr(uint8_t ch, uint8_t a, uint8_t op) {
    return send_dt1(0x1F02, {0, ch, 0xC1, 1, a, op, a, op}, 2);
}
// DTR0 is loaded before the device type is enabled: the enable holds for the next command only, so
// a load placed between the two would use it up.
int emergency_send_dt1_config_dtr_addr(uint8_t ch, uint8_t a, uint8_t v, uint8_t op) {
    return send_dt1(0x1F02, {0, ch, 0xA3, v, 0xC1, 1, a, op, a, op}, 4);
}
int emergency_send_dt1_test_timing_addr(uint8_t ch, uint8_t a, uint16_t delay, uint8_t interval, uint8_t op) {
    // The 16-bit delay goes out in halves through DTR0: 672 (0x02A0) sends 0x02 for opcode 0xEA,
    // then 0xA0 for 0xEB. The interval follows with the caller's opcode. One frame carries all
    // three parts, so they are queued or refused together; its 26 payload bytes make the 36-byte
    // maximum.
    const uint8_t hi = static_cast<uint8_t>(delay >> 8), lo = static_cast<uint8_t>(delay);
    return send_dt1(0x1F02, {0, ch, 0xA3, hi, 0xC1, 1, a, 0xEA, a, 0xEA, 0xA3, lo, 0xC1, 1, a, 0xEB, a, 0xEB,
                             0xA3, interval, 0xC1, 1, a, op, a, op},
                    9);
}
int emergency_send_dt1_perform(uint8_t ch, uint8_t a, uint8_t d0, bool has_d1, uint8_t d1) {
    // Both registers are loaded before the enable, C3 being the load of DTR1. Without a d1 that
    // pair is left out and the gear works with whatever its DTR1 already holds.
    if (has_d1) return send_dt1(0x1F02, {0, ch, 0xA3, d0, 0xC3, d1, 0xC1, 1, a, 0xFE, a, 0xFE}, 5);
    return send_dt1(0x1F02, {0, ch, 0xA3, d0, 0xC1, 1, a, 0xFE, a, 0xFE}, 4);
}

// ---- request values ----

// A number's integer part, held to a range every caller's checks can handle (a huge or
// infinite number would not convert).
long num_value(const cJSON* it) {
    const double v = it->valuedouble;
    // Written as a negated comparison because every ordering test on NaN is false: NaN enters
    // here, fails v > 0 as well and comes out as the lower limit.
    if (!(v > -1e15)) return v > 0 ? 1000000000000000L : -1000000000000000L;  // NaN too
    if (v > 1e15) return 1000000000000000L;
    return static_cast<long>(v);
}

// An id field: its value when it is a number from 1 to max, else 0 (no such id), so that an
// out-of-range id cannot wrap onto another record's.
long id_value(const cJSON* it, long max) {
    if (!cJSON_IsNumber(it)) return 0;
    // With max 65535 the value 65537 gives 0, where a bare 16-bit cast would give 1. Fractions are
    // cut first, so 0.5 gives 0 and 1.9 gives 1.
    const long v = num_value(it);
    return v >= 1 && v <= max ? v : 0;
}

// A number as an integer, or a text read with strtol (ignored when no digit was read).
bool int_of(const cJSON* it, long* v, int base = 0) {
    // *v is written only on success, so a caller's default survives a missing or unreadable item.
    // Base 0 lets a text choose its own base: "0x1F" is 31 and "010" is 8.
    if (cJSON_IsNumber(it)) {
        *v = num_value(it);
        return true;
    }
    if (cJSON_IsString(it) && it->valuestring) {
        char* end = nullptr;
        long r = std::strtol(it->valuestring, &end, base);
        if (end == it->valuestring) return false;
        *v = r;
        return true;
    }
    return false;
}

// Minutes: a number, or a text "h:m", else base 10.
bool minutes_of(const cJSON* it, long* v) {
    if (cJSON_IsString(it) && it->valuestring) {
        unsigned h = 0, m = 0;
        // "1:30" gives 90. A text without a colon fills one field only and falls through to
        // int_of, where "90" is also 90; base 10 there keeps a leading zero from meaning octal.
        if (std::sscanf(it->valuestring, "%u:%u", &h, &m) == 2) {
            *v = static_cast<long>(h) * 60 + m;
            return true;
        }
    }
    return int_of(it, v, 10);
}

// Limits instead of wrapping: 300 becomes 255 and -1 becomes 0.
uint8_t clamp8(long v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

bool is_true(const cJSON* it) { return cJSON_IsTrue(it); }

// Records whether every frame was queued: a refused frame must not be acknowledged as done.
struct sent_t {
    // Latches: once a frame has been refused, later successes do not clear it. The command code
    // turns it into a negative acknowledgement.
    bool refused = false;
    void operator()(int r) {
        if (r == 255) refused = true;
    }
};

void emergency_apply_property(dali_emergency_device_t* u, const cJSON* prop, sent_t& sent) {
    // The caller holds the record's lock, because u points into the online list. Keys are handled
    // independently in the order below, which is also the order their frames are queued; a missing
    // key leaves its field and the gear alone.
    if (!cJSON_IsObject(prop)) return;
    // A DALI short address is sent as twice its value, with the low bit set to mark a command
    // instead of a light level: address 5 gives 11, address 63 gives 127.
    const uint8_t ch = u->channel_id, a = static_cast<uint8_t>(2 * u->short_addr + 1);
    if (const cJSON* it = cJSON_GetObjectItem(prop, "emergencyMode")) {
        const char* t = cJSON_IsString(it) ? it->valuestring : nullptr;
        static const char* const kModes[] = {"REST", "INHIBIT", "RESET_INHIBIT"};
        // The index gives both numbers: REST stores 1 and sends 224, INHIBIT 2 and 225,
        // RESET_INHIBIT 3 and 226. An unknown text leaves mode 0 and sends nothing. cmd_get_params
        // turns the same numbers back into text.
        u->mode = 0;
        for (uint8_t i = 0; t && i < 3; ++i)
            if (std::strcmp(t, kModes[i]) == 0) {
                u->mode = static_cast<uint8_t>(i + 1);
                sent(emergency_send_dt1_config_no_dtr_addr(ch, a, static_cast<uint8_t>(224 + i)));
            }
    }
    static const struct {
        const char* key;
        uint8_t op;
    } kFlags[] = {{"requestFunctionTest", 227},
                  {"requestDurationTest", 228},
                  {"stopTest", 229},
                  {"resetFunctionTestDoneFlag", 230},
                  {"resetDurationTestDoneFlag", 231}};
    // Only a JSON true triggers a command; the number 1 or the text "true" does not. Several flags
    // in one request go out in table order.
    for (const auto& f : kFlags)
        if (is_true(cJSON_GetObjectItem(prop, f.key))) sent(emergency_send_dt1_config_no_dtr_addr(ch, a, f.op));
    if (is_true(cJSON_GetObjectItem(prop, "resetLampTime"))) {
        // The stored counters are cleared along with the command, so a read before the next query
        // round already shows zero.
        u->emergencyWorkTime = 0;
        u->sumWorkTime = 0;
        sent(emergency_send_dt1_config_no_dtr_addr(ch, a, 232));
    }
    long v = 0;
    if (minutes_of(cJSON_GetObjectItem(prop, "restoredContinueTime"), &v)) {
        u->prolongTime = static_cast<uint32_t>(v);
        // The gear takes this time in half minutes, hence the doubling: 5 minutes are sent as 10.
        // 127 is the largest value whose double, 254, fits a byte; negative or longer times are
        // sent as that maximum.
        long m = (v < 0 || v > 127) ? 127 : v;
        sent(emergency_send_dt1_config_dtr_addr(ch, a, static_cast<uint8_t>(2 * m), 239));
    }
    if (int_of(cJSON_GetObjectItem(prop, "emergencyLevel"), &v)) {
        u->emergencyLevel = clamp8(v);
        sent(emergency_send_dt1_config_dtr_addr(ch, a, clamp8(v), 233));
    }
    const cJSON* tmo = cJSON_GetObjectItem(prop, "testExecutionTimeout");
    if (!tmo) tmo = cJSON_GetObjectItem(prop, "TestExecutionTimeout");
    if (int_of(tmo, &v)) {
        u->TestExecutionTimeout = clamp8(v);
        sent(emergency_send_dt1_config_dtr_addr(ch, a, clamp8(v), 238));
    }
    long fi = 0, di = 0;
    // The second key is tried when the first is missing or cannot be read as a number.
    bool hasFi = int_of(cJSON_GetObjectItem(prop, "functionTestIntervalTime"), &fi) ||
                 int_of(cJSON_GetObjectItem(prop, "functionIntervalTime"), &fi);
    bool hasDi = int_of(cJSON_GetObjectItem(prop, "durationIntervalTime"), &di);
    // Stored before the timing frames are built, since those take from the record whichever of
    // delay and interval the request left out.
    if (hasFi) u->functionTestInterval = clamp8(fi);
    if (hasDi) u->durationTestInterval = clamp8(di);
    long fd = 0, dd = 0;
    bool hasFd = minutes_of(cJSON_GetObjectItem(prop, "functionTestDelayTime"), &fd);
    bool hasDd = minutes_of(cJSON_GetObjectItem(prop, "durationDelayTime"), &dd);
    if (hasFd) u->functionTestDelay = static_cast<uint32_t>(fd);
    if (hasDd) u->durationTestDelay = static_cast<uint32_t>(dd);
    auto units = [](long minutes) -> uint16_t {
        // Delays go out in quarter hours, rounded up: 1 to 15 minutes give 1, 16 give 2. 983025
        // minutes are exactly 65535 quarter hours, the most the 16-bit field holds; longer or
        // negative delays end at 65535 instead of wrapping.
        if (minutes < 0 || minutes > 983024) return 65535;
        return static_cast<uint16_t>((minutes + 14) / 15);
    };
    const bool fnKeys = cJSON_GetObjectItem(prop, "functionTestDelayTime") ||
                        cJSON_GetObjectItem(prop, "functionTestIntervalTime") ||
                        cJSON_GetObjectItem(prop, "functionIntervalTime");
    // A request with just one of the two values still sends the full timing sequence. With
    // interval 7 given and a stored delay of 60 minutes, the frame carries delay 4 and interval 7.
    // The stored interval is limited to a byte because the field is wider.
    if (fnKeys) {
        uint16_t d = units(hasFd ? fd : static_cast<long>(u->functionTestDelay));
        uint8_t iv = hasFi ? clamp8(fi) : static_cast<uint8_t>(u->functionTestInterval > 255 ? 255 : u->functionTestInterval);
        sent(emergency_send_dt1_test_timing_addr(ch, a, d, iv, 236));
    }
    // Works like the function test above with opcode 237 in place of 236, and the interval sent is
    // capped at 97 while the record keeps the value as given, up to 255.
    if (cJSON_GetObjectItem(prop, "durationDelayTime") || cJSON_GetObjectItem(prop, "durationIntervalTime")) {
        uint16_t d = units(hasDd ? dd : static_cast<long>(u->durationTestDelay));
        uint32_t iv = hasDi ? clamp8(di) : u->durationTestInterval;
        sent(emergency_send_dt1_test_timing_addr(ch, a, d, static_cast<uint8_t>(iv > 97 ? 97 : iv), 237));
    }
    const cJSON* cmd = cJSON_GetObjectItem(prop, "dt1ConfigCommand");
    if (!cmd) cmd = cJSON_GetObjectItem(prop, "dt1ConfigCmd");
    if (int_of(cmd, &v)) {
        // Only device-type-1 commands: after ENABLE DEVICE TYPE 1 a lower opcode would be an
        // ordinary gear command (reset, addressing, groups) chosen by the client.
        const uint8_t op = clamp8(v);
        // The value is clamped before this test, so a negative opcode becomes 0 and is refused
        // here instead of wrapping into the accepted range. Nothing is queued, and the flag makes
        // the acknowledgement negative.
        if (op < 224) {
            sent.refused = true;
        } else {
            const cJSON* dtr = cJSON_GetObjectItem(prop, "dtr");
            if (!dtr) dtr = cJSON_GetObjectItem(prop, "DTR");
            long dv = 0;
            // Without a readable DTR value the frame omits the register load, so the command works
            // with what the gear's DTR0 already holds.
            if (int_of(dtr, &dv))
                sent(emergency_send_dt1_config_dtr_addr(ch, a, clamp8(dv), op));
            else
                sent(emergency_send_dt1_config_no_dtr_addr(ch, a, op));
        }
    }
    // Stops at the first key present, even if its value is unreadable; the later names are then
    // not tried and the result is false.
    auto first = [&](const char* k1, const char* k2, const char* k3, long* out) {
        for (const char* k : {k1, k2, k3})
            if (const cJSON* it = cJSON_GetObjectItem(prop, k)) return int_of(it, out);
        return false;
    };
    long d0 = 0, d1 = 0;
    // DTR0 is required: a request that gives only DTR1 sends nothing.
    if (first("dt1PerformDtr0", "performDtr0", "dtr0", &d0)) {
        bool h1 = first("dt1PerformDtr1", "performDtr1", "dtr1", &d1);
        sent(emergency_send_dt1_perform(ch, a, clamp8(d0), h1, clamp8(d1)));
    }
}

// ---- replies ----

cjson_ptr reply_head(const char* cmd, const char* msgid) {
    // The returned pointer owns the object and is null when memory runs out, which callers test
    // before adding fields. A request without a message id gets a reply without msgId.
    cjson_ptr j(cJSON_CreateObject());
    if (!j) return j;
    cJSON_AddStringToObject(j.get(), "cmd", cmd);
    if (msgid) cJSON_AddStringToObject(j.get(), "msgId", msgid);
    cJSON_AddStringToObject(j.get(), "gwSn", own_sn().c_str());
    return j;
}

void send_reply(int client, cJSON* j, int type) {
    // The caller keeps j. The printed text is freed as soon as the callback returns, so a callback
    // that needs it longer must copy it. If printing fails, no reply goes out.
    char* out = cJSON_Print(j);
    if (!out) return;
    (g_reply ? g_reply : g_plat.reply)(client, out, static_cast<int>(std::strlen(out)), type);
    cJSON_free(out);
}

int emergency_send_ack(int client, const char* cmd, const char* msgid, int type, bool ack, int result) {
    // ack is what the client sees, result what the caller gets back, which lets a handler answer
    // and return in one statement. If the reply cannot be built, -1 replaces result.
    cjson_ptr j = reply_head(cmd, msgid);
    if (!j) return -1;
    cJSON_AddBoolToObject(j.get(), "ack", ack);
    send_reply(client, j.get(), type);
    return result;
}

std::string time_text(uint32_t n) {
    char b[24];
    // Minutes as hours and two-digit minutes: 125 gives "2:05". Hours do not roll over into days,
    // so 1500 gives "25:00".
    std::snprintf(b, sizeof b, "%u:%02u", n / 60, n % 60);
    return b;
}

std::string next_text(uint32_t delay, uint32_t interval) {
    // Both values zero mean no test is scheduled, shown as an empty text. Otherwise the delay in
    // minutes is added to the present and printed in local time; the interval takes no part in the
    // sum.
    if (delay == 0 && interval == 0) return "";
    time_t t = static_cast<time_t>(g_now() + 60L * delay);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    if (!std::strftime(b, sizeof b, "%Y-%m-%d %H:%M", &tm)) b[0] = '\0';
    return b;
}

void emergency_add_failure_json(cJSON* obj, uint8_t status) {
    cJSON* f = cJSON_AddObjectToObject(obj, "failureStatus");
    // The gear's failure status bits: 0 circuit, 1 battery duration, 2 battery, 3 emergency lamp,
    // 4/5 function/duration test delay exceeded, 6/7 function/duration test failed. Read one to
    // one, a failed lamp would come out as a test timeout and a failed duration test not at all.
    auto bit = [&](int b) { return ((status >> b) & 1) != 0; };
    cJSON_AddBoolToObject(f, "controGearFailure", bit(0));
    // Two status bits share this key: 0x02, 0x04 and 0x06 all report a battery failure. A status
    // of 0x48 sets lampFailure and functionTestFailure.
    cJSON_AddBoolToObject(f, "batteryFaliure", bit(1) || bit(2));
    cJSON_AddBoolToObject(f, "lampFailure", bit(3));
    cJSON_AddBoolToObject(f, "functionTestTimeout", bit(4));
    cJSON_AddBoolToObject(f, "durationTestTimeout", bit(5));
    cJSON_AddBoolToObject(f, "functionTestFailure", bit(6));
    cJSON_AddBoolToObject(f, "durationTestFailure", bit(7));
}

void add_unit_head(cJSON* j, long channel, long address) {
    cJSON_AddStringToObject(j, "devType", "0107");
    cJSON_AddNumberToObject(j, "channel", static_cast<double>(channel));
    cJSON_AddNumberToObject(j, "address", static_cast<double>(address));
}

long channel_of(cJSON* root) {
    const cJSON* c = cJSON_GetObjectItem(root, "channel");
    // A missing or non-numeric channel means channel 0. Other values are passed on unchecked, so
    // callers test the range before casting to a byte.
    return cJSON_IsNumber(c) ? num_value(c) : 0;
}

long address_of(cJSON* root, long dflt) {
    const cJSON* c = cJSON_GetObjectItem(root, "address");
    // Readers pass 65535 as the default, which fails their test for below 64, so a request without
    // an address ends as not found.
    return cJSON_IsNumber(c) ? num_value(c) : dflt;
}

// ---- commands ----

int cmd_set(int client, cJSON* root, const char* msgid, int type) {
    const char* rc = "setEmergencyRes";
    cJSON* data = cJSON_GetObjectItem(root, "data");
    // Every entry of data is tried: the unit is put on the online list, looked up again under the
    // lock and given the property object. A bad entry marks the request as failed without stopping
    // the others, and a single acknowledgement covers them all.
    if (!cJSON_IsArray(data)) return emergency_send_ack(client, rc, msgid, type, false, -1);
    cJSON* prop = cJSON_GetObjectItem(root, "property");
    bool failed = false;
    cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data) {
        const cJSON* ad = cJSON_GetObjectItem(e, "address");
        long ch = channel_of(e);
        // The order of the conditions matters: the range tests come first, so the byte casts in
        // the add call cannot turn address 256 into 0.
        if (!cJSON_IsNumber(ad) || ad->valuedouble < 0 || ad->valuedouble > 63 || ch < 0 || ch >= g_plat.channels ||
            dali_emergency_online_device_add(public_emergency, static_cast<uint8_t>(ch),
                                             static_cast<uint8_t>(ad->valuedouble)) != 0) {
            failed = true;
            continue;
        }
        // Fresh for each unit, so one unit's refusal is counted once and does not carry over to
        // the next.
        sent_t sent;
        {
            // Held while the properties are applied and their frames queued, because u is valid
            // only under it. The mutex is not recursive, so nothing called from here may lock it
            // again.
            std::lock_guard<std::mutex> lock(public_emergency->lock);
            auto* u = dali_emergency_online_device_find_locked(public_emergency, static_cast<uint8_t>(ch),
                                                               static_cast<uint8_t>(ad->valuedouble));
            if (!u) {
                failed = true;
                continue;
            }
            // An array is applied element by element to the same unit, in order, so a later
            // element overrides an earlier one. Programs without property_array accept the object
            // form only.
            if (cJSON_IsArray(prop) && g_plat.property_array) {
                cJSON* p = nullptr;
                cJSON_ArrayForEach(p, prop) emergency_apply_property(u, p, sent);
            } else if (cJSON_IsObject(prop)) {
                emergency_apply_property(u, prop, sent);
            }
        }
        if (sent.refused) failed = true;
    }
    return emergency_send_ack(client, rc, msgid, type, !failed, failed ? -1 : 0);
}

bool wanted(const cJSON* data, const char* key) {
    // No list in the request means all fields; an empty list matches none. Names are compared with
    // exact case.
    if (!cJSON_IsArray(data)) return true;
    const cJSON* it = nullptr;
    cJSON_ArrayForEach(it, data) if (cJSON_IsString(it) && std::strcmp(it->valuestring, key) == 0) return true;
    return false;
}

int cmd_get_params(int client, cJSON* root, const char* msgid, int type) {
    long ch = channel_of(root), ad = address_of(root, 65535);
    dali_emergency_device_t u{};
    bool found = false;
    // The limit of 256 keeps the cast from folding a larger channel onto an existing one, so the
    // lookup sees the channel the client asked for.
    if (ad >= 0 && ad < 64 && ch >= 0 && ch < 256) {
        std::lock_guard<std::mutex> lock(public_emergency->lock);
        if (auto* p = dali_emergency_online_device_find_locked(public_emergency, static_cast<uint8_t>(ch),
                                                               static_cast<uint8_t>(ad))) {
            // Copied so that the reply can be built and sent after the lock is released.
            u = *p;
            found = true;
        }
    }
    cjson_ptr j = reply_head("getEmergencyPramersRes", msgid);
    if (!j) return -1;
    add_unit_head(j.get(), ch, ad);
    cJSON* arr = cJSON_AddArrayToObject(j.get(), "data");
    // The array takes ownership at once, so later returns need no clean-up for it. For an unknown
    // unit the object stays empty: the client still gets a reply, while the caller gets -1.
    cJSON* o = cJSON_CreateObject();
    cJSON_AddItemToArray(arr, o);
    if (found) {
        const cJSON* d = cJSON_GetObjectItem(root, "data");
        auto num = [&](const char* k, double v) {
            if (wanted(d, k)) cJSON_AddNumberToObject(o, k, v);
        };
        auto txt = [&](const char* k, const std::string& v) {
            if (wanted(d, k)) cJSON_AddStringToObject(o, k, v.c_str());
        };
        // The name "nextTime" selects both next-test fields at once; each also answers to its own
        // name.
        auto next = [&](const char* k, const std::string& v) {
            if (wanted(d, k) || wanted(d, "nextTime")) cJSON_AddStringToObject(o, k, v.c_str());
        };
        num("batteryLevel", u.batteryLevel);
        num("durationTestResualt", u.durationTestResualt);
        txt("emergencyWorkTime", time_text(u.emergencyWorkTime));
        txt("sumWorkTime", time_text(u.sumWorkTime));
        num("emergencyLevel", u.emergencyLevel);
        num("emergencyPhyMinLevel", u.emergencyPhyMinLevel);
        num("emergencyPhyMaxLevel", u.emergencyPhyMaxLevel);
        num("ratedDuration", u.ratedDuration);
        // The field can be asked for under either name but is returned as "mode". Stored modes 0
        // and 1 both read as REST.
        if (wanted(d, "emergencyMode") || wanted(d, "mode"))
            cJSON_AddStringToObject(o, "mode", u.mode == 2 ? "INHIBIT" : u.mode == 3 ? "RESET_INHIBIT" : "REST");
        if (wanted(d, "failureStatus")) emergency_add_failure_json(o, u.failureStatus);
        txt("functionTestDelay", time_text(u.functionTestDelay));
        next("functionTestNextTime", next_text(u.functionTestDelay, u.functionTestInterval));
        txt("durationTestDelay", time_text(u.durationTestDelay));
        next("durationTestNextTime", next_text(u.durationTestDelay, u.durationTestInterval));
        txt("functionTestInterval", time_text(u.functionTestInterval));
        txt("durationTestInterval", time_text(u.durationTestInterval));
        txt("TestExecutionTimeout", time_text(u.TestExecutionTimeout));
        txt("prolongTime", time_text(u.prolongTime));
    }
    send_reply(client, j.get(), type);
    return found ? 0 : -1;
}

int cmd_get_failure(int client, cJSON* root, const char* msgid, int type) {
    long ch = channel_of(root), ad = address_of(root, 65535);
    uint8_t status = 0;
    bool found = false;
    if (ad >= 0 && ad < 64 && ch >= 0 && ch < 256) {
        std::lock_guard<std::mutex> lock(public_emergency->lock);
        if (auto* p = dali_emergency_online_device_find_locked(public_emergency, static_cast<uint8_t>(ch),
                                                               static_cast<uint8_t>(ad))) {
            // Only the status byte is taken out under the lock. An unknown unit keeps the initial
            // 0, so its reply has every flag false and the return value of -1 tells the
            // difference.
            status = p->failureStatus;
            found = true;
        }
    }
    cjson_ptr j = reply_head("getEmergencyFailureRes", msgid);
    if (!j) return -1;
    add_unit_head(j.get(), ch, ad);
    emergency_add_failure_json(j.get(), status);
    send_reply(client, j.get(), type);
    return found ? 0 : -1;
}

int cmd_add_group(int client, cJSON* root, const char* msgid, int type) {
    const char* rc = "addEmergencyGroupRes";
    const cJSON* gi = cJSON_GetObjectItem(root, "groupId");
    // A missing or out-of-range id becomes 0, which is tested below before any group is created.
    const uint16_t id = static_cast<uint16_t>(id_value(gi, 65535));
    const cJSON* nm = cJSON_GetObjectItem(root, "name");
    const char* name = cJSON_IsString(nm) ? nm->valuestring : "";
    cJSON* data = cJSON_GetObjectItem(root, "data");
    if (!cJSON_IsArray(data)) return emergency_send_ack(client, rc, msgid, type, false, -1);
    uint16_t addrs[64];
    uint16_t n = 0;
    long channel = -1;
    cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data) {
        if (n >= 64) break;
        const cJSON* ad = cJSON_GetObjectItem(e, "address");
        if (!cJSON_IsNumber(ad) || ad->valuedouble < 0 || ad->valuedouble > 63) continue;
        long ch = channel_of(e);
        if (ch < 0 || ch >= g_plat.channels) continue;
        // The first usable entry fixes the group's channel and entries on other channels are
        // skipped: channels 0, 1, 0 give a group of two members on channel 0.
        if (channel < 0) channel = ch;
        if (ch != channel) continue;
        addrs[n++] = static_cast<uint16_t>(ad->valuedouble);
        // Members are also put on the online list, so the query round will read them.
        dali_emergency_online_device_add(public_emergency, static_cast<uint8_t>(ch), static_cast<uint8_t>(addrs[n - 1]));
    }
    int r = -1;
    if (n > 0 && id != 0) {
        const uint8_t ch = static_cast<uint8_t>(channel);
        r = dali_emergency_group_create(public_emergency, ch, id, addrs, n);
        // On -2 the same members go to the update call, so a repeated request for an existing id
        // can change that group instead of failing.
        if (r == -2) r = dali_emergency_group_update_members(public_emergency, ch, id, addrs, n);
        // Locked only after create and update have returned; the group is then searched by id
        // because neither call hands back a pointer.
        std::lock_guard<std::mutex> lock(public_emergency->lock);
        if (auto* g = dali_emergency_group_find_locked(public_emergency, ch, id)) {
            std::memset(g->name, 0, sizeof g->name);
            safe_str_copy(g->name, sizeof g->name, name ? name : "");
        }
    }
    return emergency_send_ack(client, rc, msgid, type, r == 0, r);
}

int cmd_get_groups(int client, const char* msgid, int type) {
    cjson_ptr j = reply_head("getEmergencyGroupRes", msgid);
    if (!j) return -1;
    cJSON* arr = cJSON_AddArrayToObject(j.get(), "group");
    {
        std::lock_guard<std::mutex> lock(public_emergency->lock);
        bool seen[256] = {};
        for (auto* g = public_emergency->group_head; g; g = g->next) {
            // The outer loop opens one channel object at the first group of each channel. The
            // inner loop can start at that group, as no earlier one shares its channel. Groups on
            // channels 0, 1, 0 give two objects, the first with two groups.
            if (seen[g->channel_id]) continue;
            seen[g->channel_id] = true;
            cJSON* c = cJSON_CreateObject();
            cJSON_AddItemToArray(arr, c);
            cJSON_AddNumberToObject(c, "channel", g->channel_id);
            cJSON* d = cJSON_AddArrayToObject(c, "data");
            for (auto* h = g; h; h = h->next) {
                if (h->channel_id != g->channel_id) continue;
                cJSON* o = cJSON_CreateObject();
                cJSON_AddStringToObject(o, "name", h->name);
                cJSON_AddNumberToObject(o, "groupId", h->emergency_group_id);
                cJSON_AddItemToArray(d, o);
            }
        }
    }
    send_reply(client, j.get(), type);
    return 0;
}

int cmd_get_group_infor(int client, cJSON* root, const char* msgid, int type) {
    const cJSON* gi = cJSON_GetObjectItem(root, "groupId");
    // Kept as a long so that the reply repeats the id the client sent; the range test before the
    // lookup stops 65537 from finding group 1.
    long id = cJSON_IsNumber(gi) ? num_value(gi) : 0;
    cjson_ptr j = reply_head("getEmergencyGroupInforRes", msgid);
    if (!j) return -1;
    cJSON_AddNumberToObject(j.get(), "groupId", static_cast<double>(id));
    cJSON* d = cJSON_AddArrayToObject(j.get(), "data");
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(public_emergency->lock);
        // The request carries no channel, so the group is searched by id alone and its own channel
        // is reported for each member.
        auto* g = (id > 0 && id <= 65535) ? dali_emergency_group_find_any_locked(public_emergency, static_cast<uint16_t>(id))
                                          : nullptr;
        if (g) {
            found = true;
            cJSON_AddStringToObject(j.get(), "name", g->name);
            for (auto* m = g->member_head; m; m = m->next) {
                cJSON* o = cJSON_CreateObject();
                add_unit_head(o, g->channel_id, m->short_addr);
                cJSON_AddItemToArray(d, o);
            }
        }
    }
    send_reply(client, j.get(), type);
    return found ? 0 : -1;
}

std::string text_or(const cJSON* o, const char* k, const char* dflt) {
    const cJSON* it = cJSON_GetObjectItem(o, k);
    // Returned as a string of its own, so the result does not depend on the JSON tree or on the
    // default's lifetime.
    return cJSON_IsString(it) && it->valuestring ? it->valuestring : dflt;
}

int send_plan_timing_locked(const dali_emergency_group_t* g, uint16_t units, uint8_t iv, uint8_t op) {
    // The caller holds the lock. Broadcast and real DALI groups need a single frame; other groups
    // get one for each member. Any refusal gives -1.
    if (g->type == EMERGENCY_GROUP_TYPE_BROADCAST)
        return emergency_send_dt1_test_timing_addr(g->channel_id, 0xFF, units, iv, op) == 255 ? -1 : 0;
    // Group address bytes start at 0x80, with the low bit marking a command: group 3 gives 0x87.
    // If the program keeps no DALI groups on the bus, the members are addressed one by one
    // instead.
    if (g->type == EMERGENCY_GROUP_TYPE_REAL && g->dali_group_addr < 16 && g_plat.dali_groups_on_bus)
        return emergency_send_dt1_test_timing_addr(g->channel_id, static_cast<uint8_t>(0x80 + 2 * g->dali_group_addr + 1),
                                                   units, iv, op) == 255
                   ? -1
                   : 0;
    // Without members no frame would go out, so this counts as a failure and not as a plan
    // delivered.
    if (!g->member_head) return -1;
    int r = 0;
    // The loop goes on after a refusal, so the remaining members still get their timings, but the
    // result stays -1.
    for (auto* m = g->member_head; m; m = m->next)
        if (emergency_send_dt1_test_timing_addr(g->channel_id, static_cast<uint8_t>(2 * m->short_addr + 1), units, iv,
                                                op) == 255)
            r = -1;
    return r;
}

bool apply_plan(const cJSON* e) {
    // Runs in a fixed order: read and check the request, remember the stored plan, save the new
    // one, send the timings, and last update the list in memory. A failure at any step returns
    // false.
    if (!cJSON_IsObject(e)) return false;
    dali_emergency_test_plan_t plan{};
    const cJSON* idj = cJSON_GetObjectItem(e, "id");
    plan.id = static_cast<uint32_t>(id_value(idj, 0xFFFFFFFFL));
    safe_str_copy(plan.gwSn, sizeof plan.gwSn, text_or(e, "gwSn", own_sn().c_str()).c_str());
    safe_str_copy(plan.name, sizeof plan.name, text_or(e, "name", "").c_str());
    safe_str_copy(plan.startTime, sizeof plan.startTime, text_or(e, "startTime", "").c_str());
    safe_str_copy(plan.testMethod, sizeof plan.testMethod, text_or(e, "testMethod", "").c_str());
    safe_str_copy(plan.testInterval, sizeof plan.testInterval, text_or(e, "testInterval", "").c_str());
    std::vector<dali_emergency_test_plan_group_t> groups;
    const cJSON* gl = cJSON_GetObjectItem(e, "groupId");
    const cJSON* g = nullptr;
    // Ids that are not numbers from 1 to 65535 are skipped; the plan is refused further down if
    // none remain.
    if (cJSON_IsArray(gl))
        cJSON_ArrayForEach(g, gl) if (cJSON_IsNumber(g) && g->valuedouble >= 1 && g->valuedouble <= 65535)
            groups.push_back({static_cast<uint16_t>(g->valuedouble), nullptr});
    // Linked only once the vector is complete, because push_back may move the elements and leave
    // earlier pointers dangling. The last node keeps its null.
    for (size_t i = 0; i + 1 < groups.size(); ++i) groups[i].next = &groups[i + 1];
    plan.group_head = groups.empty() ? nullptr : &groups[0];
    plan.group_count = static_cast<uint16_t>(groups.size());
    uint8_t iv = 0, op = 0;
    // A plan that could not be stored (no id) programs no gear either.
    if (plan.id == 0) return false;
    // Turns the method and interval texts into the interval byte and the opcode that closes the
    // timing sequence. A text it does not accept stops the plan before anything is stored.
    if (emergency_plan_interval_value(plan.testMethod, plan.testInterval, &iv, &op) != 0 || groups.empty())
        return false;
    long start = 0, now = g_now();
    uint16_t units = 0;
    if (emergency_parse_local_time(plan.startTime, &start) && start > now) {
        // Seconds are rounded up to minutes, then to quarter hours: 1000 s give 17 minutes and 2
        // units. A start that is past or unreadable leaves the delay at 0.
        long u = (((start - now) + 59) / 60 + 14) / 15;
        units = static_cast<uint16_t>(u > 65535 ? 65535 : u);
    }
    // The plan as it is stored now, to put back when the gear refuses its timings.
    dali_emergency_test_plan_t before{};
    std::vector<dali_emergency_test_plan_group_t> before_groups;
    bool had = false;
    {
        std::lock_guard<std::mutex> lock(public_emergency->lock);
        // One unknown group refuses the whole plan while nothing has been saved or sent yet.
        for (auto& pg : groups)
            if (!dali_emergency_group_find_any_locked(public_emergency, pg.group_id)) return false;
        if (const auto* old = dali_emergency_test_plan_find_locked(public_emergency, plan.id)) {
            had = true;
            before = *old;
            // The copy must not point into the live list, which may change once the lock is
            // released; its group ids are therefore copied too and linked again below.
            before.next = nullptr;
            for (auto* pg = old->group_head; pg; pg = pg->next) before_groups.push_back({pg->group_id, nullptr});
        }
    }
    for (size_t i = 0; i + 1 < before_groups.size(); ++i) before_groups[i].next = &before_groups[i + 1];
    before.group_head = before_groups.empty() ? nullptr : &before_groups[0];
    // Stored first: the gear is given only a plan that is on disk.
    if (emergency_test_plan_db_save(&plan) != 0) return false;
    bool sent = true;
    {
        std::lock_guard<std::mutex> lock(public_emergency->lock);
        for (auto& pg : groups) {
            // Looked up a second time because the lock was released during the save and the group
            // may have been removed since.
            const auto* eg = dali_emergency_group_find_any_locked(public_emergency, pg.group_id);
            if (!eg || send_plan_timing_locked(eg, units, iv, op) != 0) {
                sent = false;
                break;
            }
        }
    }
    if (!sent) {
        // A refused frame: the stored plan goes back to what it was.
        if (had)
            emergency_test_plan_db_save(&before);
        else
            emergency_test_plan_db_delete(plan.id);
        return false;
    }
    // The list in memory changes last, so until this point replies about plans show the previous
    // state.
    return dali_emergency_test_plan_upsert(public_emergency, &plan, 0) == 0;
}

int cmd_set_plan(int client, cJSON* root, const char* msgid, int type) {
    const char* rc = "setEmergencyTestPlanRes";
    cJSON* data = cJSON_GetObjectItem(root, "data");
    // More than 128 plans are refused as a whole, before the first one is touched.
    if (!cJSON_IsArray(data) || cJSON_GetArraySize(data) > 128)
        return emergency_send_ack(client, rc, msgid, type, false, -1);
    // Each plan is stored before its timings go to the gear: a file that cannot take it changes
    // neither.
    bool failed = false;
    cJSON* e = nullptr;
    // Plans are independent: one that fails does not stop or undo the others, but it makes the
    // common acknowledgement negative.
    cJSON_ArrayForEach(e, data) if (!apply_plan(e)) failed = true;
    return emergency_send_ack(client, rc, msgid, type, !failed, failed ? -1 : 0);
}

int cmd_delete_plan(int client, cJSON* root, const char* msgid, int type) {
    const char* rc = "deleteEmergencyTestPlanRes";
    const cJSON* idj = cJSON_GetObjectItem(root, "id");
    if (!cJSON_IsNumber(idj)) return emergency_send_ack(client, rc, msgid, type, false, -1);
    // An id outside 1 to 4294967295 becomes 0 and is refused, so it cannot wrap onto another plan
    // and delete that one.
    const long id = id_value(idj, 0xFFFFFFFFL);
    if (id == 0) return emergency_send_ack(client, rc, msgid, type, false, -1);
    int r = dali_emergency_test_plan_delete(public_emergency, static_cast<uint32_t>(id), 1);
    return emergency_send_ack(client, rc, msgid, type, r == 0, r);
}

void add_next_time(cJSON* o, const dali_emergency_test_plan_t* p) {
    char next[32];
    // Worked out afresh for each reply from the plan's texts and the current time. The caller
    // holds the lock, since p is a list node.
    emergency_plan_next_time(p->startTime, p->testMethod, p->testInterval, next, g_now());
    cJSON_AddStringToObject(o, "nextTime", next);
}

int cmd_get_plans(int client, const char* msgid, int type) {
    cjson_ptr j = reply_head("getEmergencyTestPlanRes", msgid);
    if (!j) return -1;
    cJSON* arr = cJSON_AddArrayToObject(j.get(), "data");
    {
        std::lock_guard<std::mutex> lock(public_emergency->lock);
        // Gives a summary for each plan; start time, method, interval and groups come from
        // cmd_get_plan_data.
        for (auto* p = public_emergency->test_plan_head; p; p = p->next) {
            cJSON* o = cJSON_CreateObject();
            cJSON_AddNumberToObject(o, "id", p->id);
            cJSON_AddStringToObject(o, "name", p->name);
            add_next_time(o, p);
            cJSON_AddItemToArray(arr, o);
        }
    }
    send_reply(client, j.get(), type);
    return 0;
}

int cmd_get_plan_data(int client, cJSON* root, const char* msgid, int type) {
    const cJSON* idj = cJSON_GetObjectItem(root, "id");
    // A bad id becomes 0, an id apply_plan refuses to store. If no plan is found, the reply
    // carries an empty data object and the return value is -1.
    const uint32_t id = static_cast<uint32_t>(id_value(idj, 0xFFFFFFFFL));
    cjson_ptr j = reply_head("getEmergencyTestPlanDataRes", msgid);
    if (!j) return -1;
    cJSON* o = cJSON_AddObjectToObject(j.get(), "data");
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(public_emergency->lock);
        if (auto* p = dali_emergency_test_plan_find_locked(public_emergency, id)) {
            found = true;
            cJSON_AddNumberToObject(o, "id", p->id);
            cJSON_AddStringToObject(o, "gwSn", p->gwSn);
            cJSON_AddStringToObject(o, "name", p->name);
            cJSON_AddStringToObject(o, "testMethod", p->testMethod);
            cJSON_AddStringToObject(o, "startTime", p->startTime);
            cJSON_AddStringToObject(o, "testInterval", p->testInterval);
            add_next_time(o, p);
            cJSON* g = cJSON_AddArrayToObject(o, "groupId");
            for (auto* pg = p->group_head; pg; pg = pg->next) cJSON_AddItemToArray(g, cJSON_CreateNumber(pg->group_id));
        }
    }
    send_reply(client, j.get(), type);
    return found ? 0 : -1;
}

// ---- query round ----

struct query_round_t {
    // Position of the round between calls. started is needed because channel 0, address 0 has key
    // 0: without it a fresh round would take that unit as already done. counter counts the calls
    // between two rounds.
    bool active = false;
    uint16_t counter = 0;
    bool started = false;
    uint8_t last_channel = 0, last_addr = 0;
} g_round;

}  // namespace

public_emergency_t* const public_emergency = &emergency_record;

void emergency_cmd_platform_set(const emergency_cmd_platform_t& p) {
    // Meant for start-up, before commands or the query round run, as g_plat has no lock. Null
    // callbacks are replaced so that later calls through them are valid.
    g_plat = p;
    if (!g_plat.reply) g_plat.reply = no_reply;
    if (!g_plat.gw_sn) g_plat.gw_sn = no_sn;
    if (!g_plat.bus_busy) g_plat.bus_busy = never_busy;
}

int emergency_cmd_queue_frame(uint16_t cmd, const uint8_t* payload, uint16_t len, uint16_t cmdSum) {
    return queue_frame(cmd, payload, len, cmdSum);
}

// Null brings back the system clock; in the next function null brings back the program's own reply
// path.
void emergency_set_clock(long (*now)()) { g_now = now ? now : real_now; }
void emergency_set_reply(void (*send)(int, const char*, int, int)) { g_reply = send; }

void emergency_query_round_reset() { g_round = {}; }

void emergency_query_round_step() {
    // A busy call is not counted and sends nothing, so the pause before a round grows and a
    // running round waits at its current unit.
    if (g_plat.bus_busy()) return;
    if (!g_round.active) {
        // With a setting of 3, two calls return here and the third starts the round and queries
        // the first unit at once.
        if (++g_round.counter < plat_emergency_round_calls()) return;
        g_round = {};
        g_round.active = true;
    }
    uint8_t ch = 0, addr = 0;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(public_emergency->lock);
        for (auto* c = public_emergency->channel_head; c; c = c->next)
            for (auto* d = c->online_device_head; d; d = d->next) {
                // Channel and address form one number, 64 addresses to a channel, and the smallest
                // one above the last is chosen. After key 5, units at 5, 64 and 9 continue with 9.
                // No list pointer is kept between calls, so units may come and go, and the lists
                // need no order.
                const unsigned key = c->channel_id * 64u + d->short_addr;
                const unsigned last = g_round.last_channel * 64u + g_round.last_addr;
                if (g_round.started && key <= last) continue;
                if (!found || key < ch * 64u + addr) {
                    ch = c->channel_id;
                    addr = d->short_addr;
                    found = true;
                }
            }
    }
    // No unit is left: the round ends without sending, and the counter starts again from 0 with
    // the next call.
    if (!found) {
        g_round = {};
        return;
    }
    const uint8_t a = static_cast<uint8_t>(2 * addr + 1);
    // One unit per call keeps the load small: 10 queries here and 8 timing queries below make 18
    // frames. They are queued without the lock, and their results are not checked, as the next
    // round asks again.
    for (uint8_t op : {241, 243, 244, 245, 246, 247, 248, 249, 250, 252}) emergency_send_dt1_query(ch, a, op);
    for (uint8_t d = 0; d < 8; ++d) emergency_send_dt1_query_dtr_addr(ch, a, d);
    g_round.started = true;
    g_round.last_channel = ch;
    g_round.last_addr = addr;
}

int emergency_cmd_code(const char* name) {
    static const char* const kNames[] = {"setEmergency",         "getEmergencyPramers",     "getEmergencyFailure",
                                         "addEmergencyGroup",    "getEmergencyGroup",       "getEmergencyGroupInfor",
                                         "setEmergencyTestPlan", "deleteEmergencyTestPlan", "getEmergencyTestPlan",
                                         "getEmergencyTestPlanData"};
    // The code is 91 plus the position in the table, so "getEmergencyGroup" at position 4 gives
    // 95. The order must therefore match the cases in emergency_cmd_run. A null or unknown name
    // gives -1.
    for (int i = 0; name && i < 10; ++i)
        if (std::strcmp(name, kNames[i]) == 0) return 91 + i;
    return -1;
}

int emergency_cmd_run(int client, cJSON* root, const char* msgid, int type, int cmdType) {
    // root stays with the caller; the handlers only read it. A null root or an unknown code
    // returns -1 without a reply to the client.
    if (!root) return -1;
    switch (cmdType) {
        case 91: return cmd_set(client, root, msgid, type);
        case 92: return cmd_get_params(client, root, msgid, type);
        case 93: return cmd_get_failure(client, root, msgid, type);
        case 94: return cmd_add_group(client, root, msgid, type);
        case 95: return cmd_get_groups(client, msgid, type);
        case 96: return cmd_get_group_infor(client, root, msgid, type);
        case 97: return cmd_set_plan(client, root, msgid, type);
        case 98: return cmd_delete_plan(client, root, msgid, type);
        case 99: return cmd_get_plans(client, msgid, type);
        case 100: return cmd_get_plan_data(client, root, msgid, type);
        default: return -1;
    }
}
