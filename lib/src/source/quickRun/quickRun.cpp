// The one-click run list, its tick and its operations (see quickRun.h).
#include "quickRun/quickRun.h"

#include <cjson/cJSON.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quickRun/quickRun_ops.h"

// The mutex guards the list and everything hanging from it, run states included.
public_quick_run_t public_quick_run = {nullptr, PTHREAD_MUTEX_INITIALIZER};

namespace {

// Hooks into the rest of the program. The code here tests each one for null before calling it, so
// a program may leave out those it does not need.
quick_run_ops_t g_ops{};

// Holds the list mutex for a scope, early returns included. The mutex is not recursive, so code
// running under it, hooks included, must not call a public function that locks again.
struct run_lock {
    run_lock() { pthread_mutex_lock(&public_quick_run.mutex); }
    ~run_lock() { pthread_mutex_unlock(&public_quick_run.mutex); }
    run_lock(const run_lock&) = delete;
    run_lock& operator=(const run_lock&) = delete;
};

// Data-point bits of the control blocks.
constexpr uint32_t BIT_ONOFF = 1u << 0, BIT_DIMMER = 1u << 1, BIT_CCT = 1u << 3, BIT_W = 1u << 5,
                   BIT_AMBER = 1u << 6, BIT_UP = 1u << 7, BIT_RGB = 1u << 13;
// A control with one of these stops the runs that drive its object.
constexpr uint32_t quick_run_control_dpid = BIT_ONOFF | BIT_DIMMER | BIT_CCT | BIT_W | BIT_AMBER | BIT_UP;
// A control carrying one of these types names no single object and stops each running run.
constexpr uint16_t TYPE_CHANNEL_ALT = 0xFFFE, TYPE_CHANNEL_ALL = 0xFFFF;
constexpr int BLOCK_SIZE = 32;

// An empty mode counts as "single".
const char* mode_of(const quick_run_t& r) { return r.mode[0] ? r.mode : "single"; }
bool is_cycle(const quick_run_t& r) { return strcmp(r.mode, "cycle") == 0; }

// The caller must hold the lock, also for as long as it uses the returned pointer.
quick_run_t* find_run(uint16_t id) {
    for (quick_run_t* r = public_quick_run.head; r; r = r->next)
        if (r->id == id) return r;
    return nullptr;
}

void free_props(run_obj_property_t* p) {
    while (p) {
        // The link is read before the node is freed.
        run_obj_property_t* n = p->next;
        free(p);
        p = n;
    }
}

void free_runtime(quick_run_t& r) {
    for (quick_run_runtime_t* s = r.runtime; s;) {
        quick_run_runtime_t* n = s->next;
        free(s);
        s = n;
    }
    // A null runtime tells the tick to build new run states for an active run.
    r.runtime = nullptr;
}

void free_run(quick_run_t* r) {
    if (!r) return;
    free_runtime(*r);
    quick_run_free_objs(r->quick_run_obj);
    quick_run_free_steps(r->cycleData);
    free(r);
}

// Type, channel and address together identify an object.
bool same_obj(const quick_run_device_t& a, const quick_run_device_t& b) {
    return a.mDevType == b.mDevType && a.channel == b.channel && a.mDevAddr == b.mDevAddr;
}

// ---- copying ----

quick_run_t* clone_quick_run(const quick_run_t& src) {
    // The copy is deep and shares no node with src. calloc leaves next and runtime null, so the
    // copy is in no list and has no run states until they are started.
    auto* r = static_cast<quick_run_t*>(calloc(1, sizeof(quick_run_t)));
    if (!r) return nullptr;
    r->id = src.id;
    r->status = src.status;
    snprintf(r->name, sizeof r->name, "%.63s", src.name);
    snprintf(r->mode, sizeof r->mode, "%.7s", src.mode[0] ? src.mode : "single");
    quick_run_obj_t** ot = &r->quick_run_obj;
    // ot points at the link to fill next, which keeps the order of the list without a special case
    // for its first node.
    for (const quick_run_obj_t* o = src.quick_run_obj; o; o = o->next) {
        auto* n = static_cast<quick_run_obj_t*>(calloc(1, sizeof(quick_run_obj_t)));
        if (!n) break;
        n->device_infor = o->device_infor;
        *ot = n;
        ot = &n->next;
        // Counted from the objects copied, not taken from src.
        ++r->number;
    }
    cycleData_t** ct = &r->cycleData;
    for (const cycleData_t* c = src.cycleData; c; c = c->next) {
        auto* n = static_cast<cycleData_t*>(calloc(1, sizeof(cycleData_t)));
        if (!n) break;
        n->index = c->index;
        n->fadeTime = c->fadeTime;
        n->pauseTime = c->pauseTime;
        run_obj_property_t** pt = &n->run_obj_property;
        for (const run_obj_property_t* p = c->run_obj_property; p; p = p->next) {
            auto* q = static_cast<run_obj_property_t*>(calloc(1, sizeof(run_obj_property_t)));
            if (!q) break;
            q->dimmer = p->dimmer;
            q->cctValue = p->cctValue;
            q->dpid = p->dpid;
            snprintf(q->hsv, sizeof q->hsv, "%.15s", p->hsv);
            *pt = q;
            pt = &q->next;
        }
        *ct = n;
        ct = &n->next;
    }
    return r;
}

// ---- run states ----

int quick_run_start_runtime(quick_run_t& r) {
    const bool log = g_ops.executes;
    if (log)
        quick_run_log("[OneClickExe] id:%u start_runtime mode:%s status:%u objects:%u firstStep:%s", r.id, mode_of(r),
                      r.status, r.number, r.cycleData ? "yes" : "no");
    // Old states go first, so a start on a running run begins again at the first step.
    free_runtime(r);
    if (!r.quick_run_obj) {
        if (log) quick_run_log("[OneClickExe] id:%u start_runtime failed: no output object", r.id);
        return -1;
    }
    quick_run_runtime_t** tail = &r.runtime;
    for (quick_run_obj_t* o = r.quick_run_obj; o; o = o->next) {
        auto* s = static_cast<quick_run_runtime_t*>(calloc(1, sizeof(quick_run_runtime_t)));
        if (!s) {
            if (log) quick_run_log("[OneClickExe] id:%u start_runtime calloc failed", r.id);
            free_runtime(r);
            return -1;
        }
        // The state borrows the object and the step from the run. Whoever frees those lists must
        // drop the run states with them.
        s->obj = o;
        s->cycleData = r.cycleData;
        // Each object has its own position and timing, and all begin at the first step with its
        // whole fade ahead. A run without steps gets null here, and its first tick ends the
        // object.
        s->fadeRemain = r.cycleData ? r.cycleData->fadeTime : 0;
        *tail = s;
        tail = &s->next;
        if (log)
            quick_run_log("[OneClickExe] id:%u runtime added devType:%04X channel:%u address:%u step:%u fadeRemain:%u", r.id,
                          o->device_infor.mDevType, o->device_infor.channel, o->device_infor.mDevAddr,
                          r.cycleData ? r.cycleData->index : 65535u, s->fadeRemain);
    }
    return 0;
}

#define DEV_FMT "dev:%04X/%u/%u"
#define DEV_ARGS(s) (s).obj->device_infor.mDevType, (s).obj->device_infor.channel, (s).obj->device_infor.mDevAddr

// Moves one object to its next step. With steps 1 and 2, a "cycle" run goes from 2 back to 1,
// while a single run marks the object finished. In the log, 65535 stands for no step.
void quick_run_advance_runtime(const quick_run_t& r, quick_run_runtime_t& s) {
    const uint16_t old = s.cycleData ? s.cycleData->index : 65535;
    cycleData_t* next = s.cycleData ? s.cycleData->next : nullptr;
    // A following step without properties ends the sequence just as the end of the list does.
    if (!(next && next->run_obj_property)) {
        if (!is_cycle(r)) {
            s.finished = 1;
            s.fadeRemain = 0;
            s.waitTime = 0;
            s.advanceFlag = 0;
            s.cycleData = nullptr;
            quick_run_log("[OneClickExe] id:%u " DEV_FMT " finished after step:%u", r.id, DEV_ARGS(s), old);
            return;
        }
        next = r.cycleData;
        quick_run_log("[OneClickExe] id:%u " DEV_FMT " wrap step:%u -> %u", r.id, DEV_ARGS(s), old,
                      next ? next->index : 65535u);
    }
    s.cycleData = next;
    // The new step starts with its full fade, and the cleared flag keeps it from being skipped
    // before it was sent.
    s.fadeRemain = next ? next->fadeTime : 0;
    s.advanceFlag = 0;
    quick_run_log("[OneClickExe] id:%u " DEV_FMT " advance step:%u -> %u fadeRemain:%u", r.id, DEV_ARGS(s), old,
                  next ? next->index : 65535u, s.fadeRemain);
}

// ---- sending a step ----

uint32_t quick_run_property_to_frame(const run_obj_property_t& p, uint8_t* fade, uint8_t* colour, uint32_t* fadeDpid,
                                     uint32_t* colourDpid) {
    quick_run_log("[OneClickExe] property_to_frame dpid:%u dimmer:%u cct:%u hsv:%s", p.dpid, p.dimmer, p.cctValue, p.hsv);
    // Each property writes its bytes into one of two blocks and sets its bit in that block's mask.
    // The bits say which bytes count, so bytes without a bit are just zeros.
    uint32_t mask = 0;
    switch (p.dpid) {
    case 21:
        colour[5] = static_cast<uint8_t>(p.dimmer & 0xFF);
        mask = BIT_W;
        *colourDpid |= mask;
        break;
    case 27:
        colour[6] = static_cast<uint8_t>(p.dimmer & 0xFF);
        mask = BIT_AMBER;
        *colourDpid |= mask;
        break;
    case 24:
        // Clearing the rest of the block first ends the text with zeros and removes a longer one
        // written by an earlier property of the same step.
        memset(colour + 13, 0, BLOCK_SIZE - 13);
        memcpy(colour + 13, p.hsv, strnlen(p.hsv, sizeof p.hsv - 1));
        mask = BIT_RGB;
        *colourDpid |= mask;
        break;
    case 22:
        // High byte first: a value of 1000 becomes 0x03 and 0xE8.
        fade[1] = static_cast<uint8_t>(p.dimmer >> 8);
        fade[2] = static_cast<uint8_t>(p.dimmer & 0xFF);
        mask = BIT_DIMMER;
        *fadeDpid |= mask;
        break;
    case 23:
        fade[3] = static_cast<uint8_t>(p.cctValue >> 8);
        fade[4] = static_cast<uint8_t>(p.cctValue & 0xFF);
        mask = BIT_CCT;
        *fadeDpid |= mask;
        break;
    // An unknown data point sets no bit, so it is logged and left out while the rest of the step
    // is still sent.
    default:
        quick_run_log("[OneClickExe] property_to_frame unsupported dpid:%u", p.dpid);
        break;
    }
    quick_run_log("[OneClickExe] property_to_frame result mask:0x%08X", mask);
    return mask;
}

void quick_run_config_fade_time(const quick_run_device_t& d, uint16_t chunk) {
    const uint8_t code = quick_run_fade_second_to_dali(chunk);
    quick_run_log("[OneClickExe] config_fade devType:%04X channel:%u address:%u requested:%us daliCode:%u", d.mDevType,
                  d.channel, d.mDevAddr, chunk, code);
    if (g_ops.send_fade) g_ops.send_fade(d, code);
}

void send_part(const quick_run_device_t& d, uint8_t* block, uint32_t mask, uint16_t chunk) {
    // Scene objects get neither a fade time nor values; their steps only use up time.
    if (d.mDevType == QUICK_RUN_TYPE_SCENE) {
        quick_run_log("[OneClickExe] config_fade skipped obj:%p devType:%04X", static_cast<const void*>(&d), d.mDevType);
        return;
    }
    // The fade time goes out before the values, so that it already applies when they arrive.
    quick_run_config_fade_time(d, chunk);
    if (d.mDevType == QUICK_RUN_TYPE_GROUP) {
        // A group is driven by its address alone, a device by its full identity.
        if (g_ops.drive_group) g_ops.drive_group(d.mDevAddr, mask, block);
    } else if (g_ops.drive_device) {
        g_ops.drive_device(d, block, mask);
    }
}

void quick_run_send_cycle(const quick_run_device_t& d, const cycleData_t& step, uint16_t chunk) {
    quick_run_log("[OneClickExe] send_cycle devType:%04X channel:%u address:%u step:%u fade:%us pause:%us", d.mDevType,
                  d.channel, d.mDevAddr, step.index, step.fadeTime, step.pauseTime);
    uint8_t fade[BLOCK_SIZE] = {}, colour[BLOCK_SIZE] = {};
    uint32_t fadeDpid = 0, colourDpid = 0;
    // All properties are gathered before anything is sent. If a step lists the same data point
    // twice, the later one wins.
    for (const run_obj_property_t* p = step.run_obj_property; p; p = p->next)
        quick_run_property_to_frame(*p, fade, colour, &fadeDpid, &colourDpid);
    // Bits held for this device are taken out of both masks. If 22 and 23 are set and the dimmer
    // bit is held, only the colour temperature goes out.
    const uint32_t held = g_ops.hold_mask ? g_ops.hold_mask(d) : 0;
    if (held) {
        fadeDpid &= ~held;
        colourDpid &= ~held;
        quick_run_log("[OneClickExe] sensor owns dev:%04X/%u/%u mask:0x%08X; runtime advances without DALI output",
                      d.mDevType, d.channel, d.mDevAddr, held);
    }
    // Nothing is sent, but the caller still counts the fade and pause, so this object stays in
    // time with the others.
    if (!fadeDpid && !colourDpid) {
        quick_run_log("[OneClickExe] send_cycle step:%u has no supported property", step.index);
        return;
    }
    quick_run_log("[OneClickExe] send_cycle step:%u fadeMask:0x%08X colourMask:0x%08X dimmer:%u cct:%u", step.index,
                  fadeDpid, colourDpid, fade[1] << 8 | fade[2], fade[3] << 8 | fade[4]);
    // The two blocks go out as separate commands, each preceded by the fade time.
    if (colourDpid) send_part(d, colour, colourDpid, chunk);
    if (fadeDpid) send_part(d, fade, fadeDpid, chunk);
}

// ---- the tick ----

// False when the object is still running after this tick.
bool quick_run_tick_obj(const quick_run_t& r, quick_run_runtime_t& s) {
    quick_run_log("[OneClickExe] id:%u tick_obj " DEV_FMT " step:%u wait:%u fadeRemain:%u pause:%u finished:%u advance:%u",
                  r.id, DEV_ARGS(s), s.cycleData ? s.cycleData->index : 65535u, s.waitTime, s.fadeRemain, 0u, s.finished,
                  s.advanceFlag);
    if (s.finished) return true;
    // A state without a usable step can never progress, so it is finished here; otherwise a single
    // run would stay active for good.
    if (!s.cycleData || !s.cycleData->run_obj_property) {
        quick_run_log("[OneClickExe] id:%u " DEV_FMT " stopped: missing cycle/property", r.id, DEV_ARGS(s));
        s.finished = 1;
        return true;
    }
    // One tick counts off one unit of the fade and pause times. After a wait of 3, the next two
    // ticks only count, and the third reaches 0 and goes on to send in that same tick.
    if (s.waitTime > 0) {
        if (--s.waitTime > 0) return false;
        // A clear flag means that the step still has fade left, so the same step is sent again
        // with its next part.
        if (s.advanceFlag) {
            quick_run_log("[OneClickExe] id:%u " DEV_FMT " wait complete, advancing", r.id, DEV_ARGS(s));
            quick_run_advance_runtime(r, s);
            if (s.finished) return true;
            if (!s.cycleData || !s.cycleData->run_obj_property) return false;
        }
    }
    // A fade longer than the limit is sent in parts. With a limit L and a fade of L + 5, the step
    // goes out with L, waits L ticks, then goes out again with 5 and waits 5 plus the pause.
    const uint16_t chunk = s.fadeRemain < QUICK_RUN_MAX_FADE_CHUNK ? s.fadeRemain : QUICK_RUN_MAX_FADE_CHUNK;
    quick_run_log("[OneClickExe] id:%u " DEV_FMT " execute step:%u fadeChunk:%u fadeRemainBefore:%u", r.id, DEV_ARGS(s),
                  s.cycleData->index, chunk, s.fadeRemain);
    quick_run_send_cycle(s.obj->device_infor, *s.cycleData, chunk);
    if (chunk < s.fadeRemain) {
        s.advanceFlag = 0;
        s.waitTime = chunk;
        s.fadeRemain = static_cast<uint16_t>(s.fadeRemain - chunk);
        quick_run_log("[OneClickExe] id:%u step:%u split fade, remain:%u wait:%u", r.id, s.cycleData->index, s.fadeRemain,
                      s.waitTime);
    } else {
        // This was the last part of the fade, so the wait now includes the pause and the flag lets
        // the next step follow it.
        s.fadeRemain = 0;
        s.waitTime = static_cast<uint32_t>(chunk) + s.cycleData->pauseTime;
        s.advanceFlag = 1;
        quick_run_log("[OneClickExe] id:%u step:%u dispatched, wait:%u then advance", r.id, s.cycleData->index, s.waitTime);
        // Without a fade or pause there is no wait to end, so the advance happens now. Otherwise
        // the next tick would send the same step again, and so on without end. The new step is
        // sent on the next tick, not in this one.
        if (s.waitTime == 0) quick_run_advance_runtime(r, s);
    }
    return s.finished != 0;
}

void quick_run_tick_one(quick_run_t& r) {
    if (r.status != 1) return;
    quick_run_log("[OneClickExe] id:%u tick_one mode:%s status:%u runtime:%s objects:%u", r.id, mode_of(r), r.status,
                  r.runtime ? "ready" : "null", r.number);
    // A run can be active without run states, so they are built on its first tick. If that fails,
    // the next tick tries again.
    if (!r.runtime && quick_run_start_runtime(r) != 0) {
        quick_run_log("[OneClickExe] id:%u tick_one failed to start runtime", r.id);
        return;
    }
    bool allFinished = true;
    // Each object is ticked even when an earlier one is still running, because the call also does
    // the sending and counting.
    for (quick_run_runtime_t* s = r.runtime; s; s = s->next)
        if (!quick_run_tick_obj(r, *s)) allFinished = false;
    // A single run switches itself off once its slowest object is done, in memory and in the
    // store. A cycle run goes on until it is switched off.
    if (!is_cycle(r) && allFinished) {
        quick_run_log("[OneClickExe] id:%u all objects finished, disabling single run", r.id);
        r.status = 0;
        free_runtime(r);
        update_quickRun_statusDb(r.id, 0);
    }
}

// ---- external control ----

bool origin_passes(uint8_t inType) {
    // Controls from these origins leave the runs alone.
    return inType == QUICK_RUN_ORIGIN_QUICK || inType == 2 || inType == 3 || inType == 11 || inType == 12;
}

bool member(uint16_t group, uint16_t devType, uint16_t address, uint16_t channel) {
    // Without the hook nothing is a member of a group, so a group then matches only a control of
    // the same group.
    return g_ops.in_group && g_ops.in_group(group, devType, address, channel);
}

// Tells whether a control touches the object of a run. Two groups match by address only. A group
// and a device match by membership, whichever side the group is on.
bool quick_run_match_device(const quick_run_device_t& obj, const quick_run_device_t& ctl) {
    if (obj.mDevType == QUICK_RUN_TYPE_GROUP) {
        if (ctl.mDevType == QUICK_RUN_TYPE_GROUP) return ctl.mDevAddr == obj.mDevAddr;
        return member(obj.mDevAddr, ctl.mDevType, ctl.mDevAddr, ctl.channel);
    }
    if (ctl.mDevType == QUICK_RUN_TYPE_GROUP) return member(ctl.mDevAddr, obj.mDevType, obj.mDevAddr, obj.channel);
    // A scene control matches its address on any channel.
    return obj.mDevType == ctl.mDevType && obj.mDevAddr == ctl.mDevAddr &&
           (obj.channel == ctl.channel || ctl.mDevType == QUICK_RUN_TYPE_SCENE);
}

// The body of "readOneClickExeRes" after its head.
void add_run_detail(cJSON* root, const quick_run_t& r) {
    cJSON_AddNumberToObject(root, "oneClickExeId", r.id);
    cJSON_AddStringToObject(root, "mode", mode_of(r));
    cJSON_AddStringToObject(root, "name", r.name);
    cJSON_AddBoolToObject(root, "status", r.status != 0);
    cJSON* data = cJSON_AddArrayToObject(root, "data");
    for (const quick_run_obj_t* o = r.quick_run_obj; o; o = o->next) {
        cJSON* e = cJSON_CreateObject();
        char t[8];
        // Always at least four digits: 0x12 is written as "0012".
        snprintf(t, sizeof t, "%04X", o->device_infor.mDevType);
        cJSON_AddStringToObject(e, "devType", t);
        cJSON_AddNumberToObject(e, "channel", o->device_infor.channel);
        cJSON_AddNumberToObject(e, "address", o->device_infor.mDevAddr);
        cJSON_AddItemToArray(data, e);
    }
    cJSON* steps = cJSON_AddArrayToObject(root, "cycleData");
    for (const cycleData_t* c = r.cycleData; c; c = c->next) {
        cJSON* e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "fadeTime", c->fadeTime);
        cJSON_AddNumberToObject(e, "pauseTime", c->pauseTime);
        cJSON* props = cJSON_AddArrayToObject(e, "property");
        for (const run_obj_property_t* p = c->run_obj_property; p; p = p->next) {
            cJSON* v = cJSON_CreateObject();
            cJSON_AddNumberToObject(v, "dpid", p->dpid);
            // The data point decides which field holds the value: 23 the colour temperature, 24
            // the colour text, and the others the dimmer field.
            if (p->dpid == 23)
                cJSON_AddNumberToObject(v, "value", p->cctValue);
            else if (p->dpid == 24)
                cJSON_AddStringToObject(v, "value", p->hsv);
            else
                cJSON_AddNumberToObject(v, "value", p->dimmer);
            cJSON_AddItemToArray(props, v);
        }
        cJSON_AddItemToArray(steps, e);
    }
}

cJSON* reply_head(const char* cmd, const char* msgid) {
    cJSON* r = cJSON_CreateObject();
    if (!r) return nullptr;
    cJSON_AddStringToObject(r, "cmd", cmd);
    // The reply carries a message id only if the request had one.
    if (msgid) cJSON_AddStringToObject(r, "msgId", msgid);
    cJSON_AddStringToObject(r, "gwSn", g_ops.gw_sn ? g_ops.gw_sn() : "");
    return r;
}

// Takes over the tree and frees it even when printing fails. The caller owns the returned text,
// which may be null.
char* print_and_free(cJSON* r) {
    char* out = cJSON_Print(r);
    cJSON_Delete(r);
    return out;
}

}  // namespace

// ---- module-private ----

quick_run_ops_t& quick_run_ops() { return g_ops; }

void quick_run_log(const char* fmt, ...) {
    if (!g_ops.log) return;
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    // Lines longer than 511 characters are cut.
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    g_ops.log(b);
}

// ---- public ----

uint8_t quick_run_fade_second_to_dali(uint16_t chunk) {
    // Indexed by fade code, in seconds. The search takes the first code at least as long as asked,
    // so 5 gives code 7 (6 seconds), and anything above 90 gives 15.
    static const uint8_t seconds[16] = {0, 1, 1, 2, 2, 3, 4, 6, 8, 12, 16, 23, 32, 46, 64, 90};
    // Handled apart because codes 1 and 2 both stand for 1 in the table, and 0 must remain "no
    // fade".
    if (chunk <= 1) return static_cast<uint8_t>(chunk);
    for (uint8_t c = 2; c < 16; ++c)
        if (seconds[c] >= chunk) return c;
    return 15;
}

void quick_run_free_objs(quick_run_obj_t* o) {
    while (o) {
        quick_run_obj_t* n = o->next;
        free(o);
        o = n;
    }
}

void quick_run_free_steps(cycleData_t* c) {
    while (c) {
        cycleData_t* n = c->next;
        // A step owns its properties, so they go before the step itself.
        free_props(c->run_obj_property);
        free(c);
        c = n;
    }
}

// Empties the list in memory; the stored runs are not touched.
void quickRunInit() {
    run_lock lk;
    while (public_quick_run.head) {
        quick_run_t* n = public_quick_run.head->next;
        free_run(public_quick_run.head);
        public_quick_run.head = n;
    }
}

// Adds a run or replaces the one with the same id. The list gets its own deep copy, so the caller
// keeps its lists and must free them. A type of 0 leaves the store alone.
int insertQuickRun(quick_run_t quick_run, uint8_t type) {
    quick_run_t* copy = clone_quick_run(quick_run);
    if (!copy) return -1;
    copy->next = nullptr;
    // Run states are built before the list is locked or changed. An active run without objects
    // cannot start and is refused here.
    if (copy->status != 0 && quick_run_start_runtime(*copy) != 0) {
        free_run(copy);
        return -1;
    }
    run_lock lk;
    // The rewrite is one stored change: the list takes the new run only once it is on disk.
    if (type != 0 && !quick_run_rewrite_Db(*copy)) {
        free_run(copy);
        return -1;
    }
    // Walking the links instead of the nodes lets one assignment replace the head or a later run.
    // A replaced run keeps its place, and a new id goes to the end.
    quick_run_t** pp = &public_quick_run.head;
    while (*pp && (*pp)->id != copy->id) pp = &(*pp)->next;
    if (*pp) {
        quick_run_t* old = *pp;
        copy->next = old->next;
        *pp = copy;
        free_run(old);
    } else {
        *pp = copy;
    }
    return 0;
}

namespace {

// On (status 1, run states afresh) or off; -1 for an unknown id, a run that cannot start or a
// status that was not stored.
int switch_run(uint16_t id, int want) {
    run_lock lk;
    quick_run_t* r = find_run(id);
    if (!r) return -1;
    // A negative want toggles the status; 0 and 1 set it.
    const bool on = want < 0 ? r->status == 0 : want != 0;
    // Refused before the store is written, since such a run could not start.
    if (on && !r->quick_run_obj) return -1;
    const uint8_t was = r->status;
    // Stored first: if that fails, the run in memory stays as it was.
    if (!update_quickRun_statusDb(id, on ? 1 : 0)) return -1;
    if (on) {
        // Switching on a run that is already active restarts it from its first step.
        r->status = 1;
        if (quick_run_start_runtime(*r) != 0) {
            r->status = 0;
            update_quickRun_statusDb(id, was);
            return -1;
        }
    } else {
        r->status = 0;
        free_runtime(*r);
    }
    return 0;
}

}  // namespace

int enableQuickRun(uint16_t id) { return switch_run(id, 1); }
int setQuickRunStatus(uint16_t id, uint8_t status) { return switch_run(id, status != 0 ? 1 : 0); }
int toggleQuickRunStatus(uint16_t id) { return switch_run(id, -1); }

int setQuickRunName(uint16_t id, const char* name) {
    run_lock lk;
    quick_run_t* r = find_run(id);
    if (!r) return -1;
    // Without a name there is nothing to change, and that counts as success for a known id.
    if (!name) return 0;
    // The name is cut to its final form once, so the store and the list hold the same text. The
    // buffer has the size of the field, so the whole of it can be copied.
    char next[sizeof r->name];
    snprintf(next, sizeof next, "%.63s", name);
    if (!update_quickRun_nameDb(id, next)) return -1;
    memcpy(r->name, next, sizeof r->name);
    return 0;
}

int deleteQuickRunById(uint16_t id) {
    run_lock lk;
    quick_run_t** pp = &public_quick_run.head;
    while (*pp && (*pp)->id != id) pp = &(*pp)->next;
    if (!*pp) return -1;
    // The stored run goes first. If that fails, the run stays in the list and keeps working.
    if (!delete_quickRunDbById(id)) return -1;
    quick_run_t* r = *pp;
    *pp = r->next;
    free_run(r);
    return 0;
}

// Returns how many of the requested objects the run had, 0 if none, or -1 for an unknown or empty
// run or a failed store.
int deleteQuickRunObjs(uint16_t id, const quick_run_obj_t* objs) {
    run_lock lk;
    quick_run_t** pp = &public_quick_run.head;
    while (*pp && (*pp)->id != id) pp = &(*pp)->next;
    quick_run_t* r = *pp;
    if (!r || !r->quick_run_obj) return -1;
    // The run without the objects is built on a copy and swapped in once it is stored.
    quick_run_t* next = clone_quick_run(*r);
    if (!next) return -1;
    int found = 0;
    for (const quick_run_obj_t* want = objs; want; want = want->next) {
        bool had = false;
        // Looks in the unchanged run, not in the copy. An object requested twice therefore counts
        // twice in found, but is taken out of the copy once.
        for (const quick_run_obj_t* o = r->quick_run_obj; o && !had; o = o->next)
            had = same_obj(o->device_infor, want->device_infor);
        if (!had) continue;
        ++found;
        quick_run_obj_t** op = &next->quick_run_obj;
        while (*op && !same_obj((*op)->device_infor, want->device_infor)) op = &(*op)->next;
        if (!*op) continue;  // listed twice
        quick_run_obj_t* o = *op;
        *op = o->next;
        free(o);
        --next->number;
    }
    if (found == 0) {
        free_run(next);
        return 0;
    }
    // A run does not outlive its last object; it is deleted from the store and the list.
    if (!next->quick_run_obj) {
        free_run(next);
        if (!delete_quickRunDbById(id)) return -1;
        *pp = r->next;
        free_run(r);
        return found;
    }
    if (!quick_run_rewrite_Db(*next)) {
        free_run(next);
        return -1;
    }
    // The copy has no run states yet, so an active run starts over at its first step with the
    // remaining objects.
    if (next->status != 0 && quick_run_start_runtime(*next) != 0) next->status = 0;
    // The copy takes the old run's place in the list, so the order does not change.
    next->next = r->next;
    *pp = next;
    free_run(r);
    return found;
}

int deleteQuickRunPublic(uint16_t id, quick_run_obj_t quick_run_obj) {
    // Cuts off whatever list the caller's object was part of, so that just this one is removed.
    quick_run_obj.next = nullptr;
    // Here an object the run does not have is a failure, unlike in deleteQuickRunObjs, where it
    // gives 0.
    return deleteQuickRunObjs(id, &quick_run_obj) == 1 ? 0 : -1;
}

char* readQuickRunById(uint16_t id, const char* msgid) {
    run_lock lk;
    const quick_run_t* r = find_run(id);
    // Null stands for an unknown id as well as for a reply that could not be built.
    if (!r) return nullptr;
    cJSON* root = reply_head("readOneClickExeRes", msgid);
    if (!root) return nullptr;
    add_run_detail(root, *r);
    return print_and_free(root);
}

char* getQuickRun(const char* msgid) {
    run_lock lk;
    cJSON* root = reply_head("getOneClickExeRes", msgid);
    if (!root) return nullptr;
    cJSON* data = cJSON_AddArrayToObject(root, "data");
    // Lists only id, name and status; readQuickRunById gives the objects and steps.
    for (const quick_run_t* r = public_quick_run.head; r; r = r->next) {
        cJSON* e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "oneClickExeId", r->id);
        cJSON_AddStringToObject(e, "name", r->name);
        cJSON_AddBoolToObject(e, "status", r->status != 0);
        cJSON_AddItemToArray(data, e);
    }
    return print_and_free(root);
}

void showQuickRunList() {
    run_lock lk;
    if (!public_quick_run.head) {
        quick_run_log("no quickRun device!");
        return;
    }
    for (const quick_run_t* r = public_quick_run.head; r; r = r->next)
        quick_run_log("quickRun id:%d, mode:%s", r->id, mode_of(*r));
}

void quickRunRoute() {
    run_lock lk;
    // One call is one tick for each run. The sending hooks are called with the lock held, so a
    // slow one delays the other list operations.
    for (quick_run_t* r = public_quick_run.head; r; r = r->next) quick_run_tick_one(*r);
}

void quickRunPauseObjByControl(quick_run_device_t device_infor, uint32_t dpid, uint8_t inType) {
    // This return comes before the lock is taken, so a control with a passing origin can be
    // reported from inside the tick without blocking on the mutex.
    if (origin_passes(inType) || !(dpid & quick_run_control_dpid)) return;
    std::vector<uint16_t> stopped;
    {
        run_lock lk;
        for (quick_run_t* r = public_quick_run.head; r; r = r->next) {
            // Only active runs with run states can be hit. One that is switched on but has not had
            // its first tick goes on.
            if (r->status != 1 || !r->runtime) continue;
            bool hit = device_infor.mDevType == TYPE_CHANNEL_ALT || device_infor.mDevType == TYPE_CHANNEL_ALL;
            // One matching object is enough to stop the whole run, its other objects included.
            for (const quick_run_runtime_t* s = r->runtime; s && !hit; s = s->next)
                hit = quick_run_match_device(s->obj->device_infor, device_infor);
            if (!hit) continue;
            r->status = 0;
            free_runtime(*r);
            quick_run_log("[OneClickExe] id:%u stopped by external control dev:%04X/%u/%u", r->id, device_infor.mDevType,
                          device_infor.channel, device_infor.mDevAddr);
            if (stopped.size() < 256) stopped.push_back(r->id);
        }
    }
    // Stored after the lock is released, so the tick does not have to wait for these writes.
    for (uint16_t id : stopped) update_quickRun_statusDb(id, 0);
}
