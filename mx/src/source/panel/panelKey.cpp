// Panel tree, key timings, the few DALI-2 frames that concern panels, the two read replies and
// the key-event engine of the single-bus program.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <new>
#include <utility>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/mcu_frame.h"
#include "dali/uart.h"
#include "device/device_config.h"
#include "device/device_control.h"
#include "group/group.h"
#include "panel/panel.h"
#include "platform/number.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "scene/scene.h"
#include "sensor/sensor.h"
#include "udp/multicast.h"

// Keeps the panel configuration as a linked tree (panel, key, event entry, gateway object, target)
// beside a separate list of key timings, and turns key events into device, group and scene
// commands. Events enter through panel_key_event or panel_udp_event and meet in
// panel_action_handle, which finds the key and entry and passes them to scene_panel or
// control_panel. Those serve this gateway's own targets and, for events from its own bus, may
// relay the event to other gateways. Each list has its own mutex; the unnamed-namespace helpers
// that touch the shared tree expect the caller to hold panel_public.mutex.
panel_public_t panel_public{};
panel_paramer_public_t panel_paramer_public{};

#define PLOG(...) FLOG(HISTORY_TYPE_PANEL, __VA_ARGS__)

namespace {

// Bits of property.dpid, which say what data points a target's value bytes carry. They are not the
// data point numbers themselves: add_target reports M_UP as 25 and M_DOWN as 26, for example, and
// several bits can be set in one mask.
constexpr uint32_t M_ONOFF = 0x0001, M_DIMMER = 0x0002, M_CCT = 0x0008, M_UP = 0x0080, M_DOWN = 0x0100,
                   M_CCT_DOWN = 0x0200, M_CCT_UP = 0x0400, M_STEP_UP = 0x0800, M_STEP_DOWN = 0x1000;
constexpr uint16_t T_GROUP = 0x0401, T_SCENE = 0x0501;

bool has_updown(uint32_t m) { return m & (M_UP | M_DOWN); }
bool has_step(uint32_t m) { return m & (M_STEP_UP | M_STEP_DOWN); }
bool has_colour(uint32_t m) { return m & (M_CCT_DOWN | M_CCT_UP); }
// TOGGLE_CYCLE is left out on purpose of this test, because it steps through targets instead of
// switching one target back and forth; toggle_cycle handles it.
bool toggle_mode(int m) { return m == DEFAULT_TOGGLE || m == TOGGLE_FOLLOW || m == TOGGLE_OPPOSITE; }
bool debug_on() { return function_infor.panel_debug_flag.load() != 0; }

const char* own_sn() { return board_common_infor.boardSn; }
// Compares at most 16 characters, so longer strings that agree in the first 16 count as equal.
// Neither pointer may be null.
bool same_sn(const char* a, const char* b) { return strncmp(a, b, 16) == 0; }

// Levels and colour values are stored high byte first: 0x03 0xE8 reads as 1000. put16 is the
// inverse and keeps only the low 16 bits of its argument.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Type, channel, address and gateway serial together identify a panel. The type field is not part
// of the identity, so insert_locked can change it on an existing panel.
bool same_panel(const panel_t* a, const panel_t& b) {
    return a->devType == b.devType && a->channel == b.channel && a->address == b.address && same_sn(a->gwSn, b.gwSn);
}

// The returned pointer refers to a node of the shared tree and stays valid only while the caller
// keeps panel_public.mutex.
panel_t* find_panel(const panel_t& p) {
    for (panel_t* c = panel_public.panel; c; c = c->next)
        if (same_panel(c, p)) return c;
    return nullptr;
}
// This finder and the two below accept a null parent and then return null, so lookups can be
// nested without a test at each level.
panelKey_t* find_key(panel_t* p, uint8_t keyNo) {
    for (panelKey_t* k = p ? p->panelKey : nullptr; k; k = k->next)
        if (k->keyNo == keyNo) return k;
    return nullptr;
}
pane_dpid_t* find_entry(panelKey_t* k, uint8_t dpid) {
    for (pane_dpid_t* e = k ? k->pane_dpid : nullptr; e; e = e->next)
        if (e->dpid == dpid) return e;
    return nullptr;
}
gw_obj_t* find_gwobj(pane_dpid_t* e, const char* sn) {
    for (gw_obj_t* g = e ? e->gw_obj : nullptr; g; g = g->next)
        if (same_sn(g->gwSn, sn)) return g;
    return nullptr;
}
// Compares without the gateway serial, because the targets searched already hang below the gateway
// object for that serial.
bool same_target(const panel_device_t* d, const panel_device_t& t) {
    return d->devType == t.devType && d->channel == t.channel && d->address == t.address;
}

template <class T>
void append(T*& head, T* n) {
    // Walks the links rather than the nodes, so an empty list needs no special case. Adding at the
    // tail keeps insertion order, which is also the order in which targets are served, cycled and
    // reported. The new node's next must be null.
    T** at = &head;
    while (*at) at = &(*at)->next;
    *at = n;
}

// Unlinks the node n from the list head (it must be there) and frees it.
template <class T>
void unlink_free(T*& head, T* n) {
    // Only the node itself is deleted. Whatever hangs below it must have been freed or found empty
    // first, otherwise its children would be lost.
    for (T** at = &head; *at; at = &(*at)->next)
        if (*at == n) {
            *at = n->next;
            delete n;
            return;
        }
}

void free_targets(panel_device_t* d) {
    free_list(d);
}
void free_gwobjs(gw_obj_t* g) {
    while (g) {
        // The next pointer is read before the delete, since the node can't be touched afterwards.
        // The same order is used in the other free loops.
        gw_obj_t* n = g->next;
        free_targets(g->panel_device);
        delete g;
        g = n;
    }
}
// The entry owns its gateway objects but not cycleNext, which merely points at one of the targets
// freed with them.
void free_entries(pane_dpid_t* e) {
    while (e) {
        pane_dpid_t* n = e->next;
        free_gwobjs(e->gw_obj);
        delete e;
        e = n;
    }
}
void free_keys(panelKey_t* k) {
    while (k) {
        panelKey_t* n = k->next;
        free_entries(k->pane_dpid);
        delete k;
        k = n;
    }
}

// Rebuilds the tree level by level with source and copy walked in step. Each child pointer of a
// copied node is overwritten with a list of its own, so the two trees don't share children. The
// loops end with the copy, so a list that came out shorter doesn't run the source pointer past its
// partner.
panel_t* copy_panels(const panel_t* from, bool* ok) {
    panel_t* head = copy_list(from, ok);
    for (panel_t* p = head; p; p = p->next, from = from->next) {
        p->panelKey = copy_list(from->panelKey, ok);
        const panelKey_t* fk = from->panelKey;
        for (panelKey_t* k = p->panelKey; k; k = k->next, fk = fk->next) {
            k->pane_dpid = copy_list(fk->pane_dpid, ok);
            const pane_dpid_t* fe = fk->pane_dpid;
            for (pane_dpid_t* e = k->pane_dpid; e; e = e->next, fe = fe->next) {
                e->gw_obj = copy_list(fe->gw_obj, ok);
                const gw_obj_t* fg = fe->gw_obj;
                for (gw_obj_t* g = e->gw_obj; g; g = g->next, fg = fg->next)
                    g->panel_device = copy_list(fg->panel_device, ok);
            }
        }
    }
    return head;
}

void free_panels(panel_t* p) {
    while (p) {
        panel_t* n = p->next;
        free_keys(p->panelKey);
        delete p;
        p = n;
    }
}

// Finds or creates each level from panel down to target, updating the levels that exist. A tag of
// 0 clears configFlag on the panel and key, any other tag sets it, and tag 2 stops at the entry
// without adding a target. If an allocation fails, the function returns and the levels made so far
// stay in the tree.
void insert_locked(const panel_t& panel, const panelKey_t& key, const pane_dpid_t& ev, const panel_device_t& dev,
                   const property_t& prop, uint8_t tag) {
    const uint8_t cfg = tag ? 1 : 0;
    panel_t* p = find_panel(panel);
    if (p) {
        p->type = panel.type;
        p->configFlag = cfg;
    } else {
        p = new (std::nothrow) panel_t{};
        if (!p) {
            PLOG("panel_t pNew \n");
            return;
        }
        p->devType = panel.devType;
        p->channel = panel.channel;
        p->address = panel.address;
        p->type = panel.type;
        p->configFlag = cfg;
        safe_str_copy(p->gwSn, sizeof p->gwSn, panel.gwSn);
        append(panel_public.panel, p);
        ++panel_public.panelNum;
        PLOG("panel_num:%d", panel_public.panelNum);
        if (debug_on()) PLOG("panel add head...type:%04X", panel.devType);
    }
    // Safe for a panel just created above: its key list is empty, so the lookup gives null and a
    // new key is appended.
    panelKey_t* k = find_key(p, key.keyNo);
    if (k) {
        k->status = key.status;
        k->configFlag = cfg;
    } else {
        k = new (std::nothrow) panelKey_t{};
        if (!k) return;
        k->keyNo = key.keyNo;
        k->status = key.status;
        k->mixStatus = 1;
        k->configFlag = cfg;
        append(p->panelKey, k);
        if (debug_on()) PLOG("panel key head.. keyNo:%d", key.keyNo);
    }
    pane_dpid_t* e = find_entry(k, ev.dpid);
    if (e) {
        e->mode = ev.mode;
        e->sendMulicastFlag = ev.sendMulicastFlag;
    } else {
        e = new (std::nothrow) pane_dpid_t{};
        if (!e) return;
        e->dpid = ev.dpid;
        e->mode = ev.mode;
        e->sendMulicastFlag = ev.sendMulicastFlag;
        append(k->pane_dpid, e);
        if (debug_on()) PLOG("panel add child dpid:%d", ev.dpid);
    }
    // With tag 2 the caller configures just the key and its mode, as set_panel_key_status does, so
    // dev and prop are ignored.
    if (tag == 2) return;
    // There is one gateway object per serial below an entry; targets on the same gateway share it.
    gw_obj_t* g = find_gwobj(e, dev.gwSn);
    if (!g) {
        g = new (std::nothrow) gw_obj_t{};
        if (!g) return;
        safe_str_copy(g->gwSn, sizeof g->gwSn, dev.gwSn);
        append(e->gw_obj, g);
        if (debug_on()) PLOG("panel gwobj new--- gwSn:%s", dev.gwSn);
    }
    // A target that is already present keeps its place in the list and gets the new property
    // instead of a duplicate node. Its ctrlStatus returns to 0, so the next toggled long press
    // starts in the upward direction again.
    for (panel_device_t* d = g->panel_device; d; d = d->next)
        if (same_target(d, dev)) {
            d->ctrlStatus = 0;
            std::memset(&d->property, 0, sizeof d->property);
            d->property = prop;
            return;
        }
    panel_device_t* d = new (std::nothrow) panel_device_t{};
    if (!d) return;
    d->devType = dev.devType;
    d->channel = dev.channel;
    d->address = dev.address;
    safe_str_copy(d->gwSn, sizeof d->gwSn, dev.gwSn);
    d->property = prop;
    append(g->panel_device, d);
    if (debug_on()) PLOG("device input--- devType:%04X,addr:%d", dev.devType, dev.address);
}

// Empty levels on the path are removed, in memory and database.
void cascade_locked(panel_t* p, panelKey_t* k, pane_dpid_t* e) {
    // Works from the bottom up, because emptying one level can empty the one above. Each database
    // call comes before the unlink, as it reads the nodes that are about to be deleted. p must not
    // be null, while k and e may be; after the call none of the three may be used, since each may
    // have been freed.
    if (k && e && !e->gw_obj) {
        dpid_delete_sqlitedb(*p, *k, *e);
        unlink_free(k->pane_dpid, e);
    }
    if (k && !k->pane_dpid) {
        key_delete_sqlitedb(*p, *k);
        unlink_free(p->panelKey, k);
    }
    if (!p->panelKey) {
        panel_delete_sqlitedb(*p);
        unlink_free(panel_public.panel, p);
    }
}

// Takes ownership of value: it is either attached to the new object or deleted here when that
// object can't be created, so callers needn't keep the pointer.
void add_prop(cJSON* arr, int dpid, const char* type, cJSON* value) {
    cJSON* o = cJSON_CreateObject();
    if (!o) {
        cJSON_Delete(value);
        return;
    }
    cJSON_AddNumberToObject(o, "dpid", dpid);
    cJSON_AddStringToObject(o, "dataType", type);
    cJSON_AddItemToObject(o, "value", value);
    cJSON_AddItemToArray(arr, o);
}

void add_target(cJSON* outObj, const gw_obj_t* g, const panel_device_t* d) {
    cJSON* o = cJSON_CreateObject();
    if (!o) return;
    char t[12];
    // A sensor address carries an instance number in its high byte. For 0x0203 the instance is 2
    // and the reported address is 3, and the type text gets the suffix 02. Outside 1 to 32, or for
    // other device types, the text is the plain four-digit type.
    const unsigned inst = d->address >> 8;
    if (is_sensor_type(d->devType) && inst >= 1 && inst <= 32)
        snprintf(t, sizeof t, "%04X%02X", d->devType, inst);
    else
        snprintf(t, sizeof t, "%04X", d->devType);
    cJSON_AddNumberToObject(o, "address", d->address & 0xFF);
    cJSON_AddStringToObject(o, "devType", t);
    cJSON_AddNumberToObject(o, "channel", d->channel);
    cJSON_AddStringToObject(o, "gwSnObj", g->gwSn);
    cJSON* props = cJSON_AddArrayToObject(o, "property");
    const uint32_t m = d->property.dpid;
    // Fixed layout of the value bytes: on/off in 0, dimmer level in 1 and 2, colour temperature in
    // 3 and 4, then 7 and 8 shared by up and down, and 10 and 11 shared by the two colour
    // directions. The mask decides which of them are reported.
    const uint8_t* v = d->property.value;
    if (props) {
        if (m & M_ONOFF) add_prop(props, 20, "bool", cJSON_CreateBool(v[0] != 0));
        if (m & M_DIMMER) add_prop(props, 22, "uint16", cJSON_CreateNumber(be16(v + 1)));
        if (m & M_CCT) add_prop(props, 23, "uint16", cJSON_CreateNumber(be16(v + 3)));
        if (m & 0x0020) add_prop(props, 21, "uint8", cJSON_CreateNumber(v[5]));
        if (m & 0x0040) add_prop(props, 27, "uint8", cJSON_CreateNumber(v[6]));
        if (m & 0x2000) {
            // Copies 19 bytes from offset 13 and leaves the twentieth at zero, so the text is
            // terminated even when the stored bytes hold no terminator. The copy reads up to byte
            // 31 of the value.
            char hsv[20] = {0};
            std::memcpy(hsv, v + 13, sizeof hsv - 1);
            add_prop(props, 24, "string", cJSON_CreateString(hsv));
        }
        if (m & M_UP) add_prop(props, 25, "uint16", cJSON_CreateNumber(be16(v + 7)));
        if (m & M_DOWN) add_prop(props, 26, "uint16", cJSON_CreateNumber(be16(v + 7)));
        if (m & M_CCT_UP) add_prop(props, 29, "uint16", cJSON_CreateNumber(be16(v + 10)));
        if (m & M_CCT_DOWN) add_prop(props, 28, "uint16", cJSON_CreateNumber(be16(v + 10)));
    }
    cJSON_AddItemToArray(outObj, o);
}

// Consumes the object in every case. The returned text is allocated by cJSON and belongs to the
// caller, who has to release it; null means that there was no object or that printing failed.
char* print_free(cJSON* o) {
    if (!o) return nullptr;
    char* s = cJSON_Print(o);
    cJSON_Delete(o);
    return s;
}

// ---- engine ----

struct event_t {
    // A copy of what the caller passed, used for relaying and logging. The key member further down
    // points into the shared tree instead, so an event_t must not outlive the lock under which it
    // was filled.
    panel_t in;            // the event's panel
    uint8_t keyNo;
    uint8_t evDpid;        // the event kind as received
    uint8_t position;      // knob position
    uint16_t udpValue;
    uint8_t contrlType;
    bool local;            // from this gateway's bus
    panelKey_t* key;
    // Differs from evDpid only at the end of a long press: evDpid stays LONG_PRESS_END so that a
    // relay passes on what really happened, while kind becomes LONG_PRESS_PID, under which the
    // entry is stored.
    uint8_t kind;          // working kind
    // Levels worked out once per event in panel_action_handle: two from the knob position and one
    // from the high byte of a relayed value.
    uint16_t knobB, knobCct, relayB;
};

// Last level, 0 or 100, relayed for a toggle key without targets on this gateway. One value serves
// all control panels and the other all mixed panels. Both are changed under panel_public.mutex.
uint8_t relayToggleCtrl = 0, relayToggleMix = 0;
std::atomic<void (*)(const std::string&)> g_relaySink{nullptr};

// Sends the event on under its received kind and position, not the working kind, so the receiving
// gateway can tell the start of a long press from its end.
void relay(const event_t& ev, uint16_t udpValue, uint8_t type) {
    panelKey_t k{};
    k.keyNo = ev.keyNo;
    pane_dpid_t e{};
    e.dpid = ev.evDpid;
    e.value = ev.position;
    makeFramePanelUdp(ev.in, k, e, udpValue, type);
}

device_infor_class identity_of(const panel_device_t* d) {
    device_infor_class dev{};
    dev.mDevType = d->devType;
    dev.channel = d->channel;
    dev.mDevAddr = d->address;
    return dev;
}

// Adds one device command to the current package. send_batch closes the package, so a caller that
// queues commands has to call it after the last target.
void queue_device(const panel_device_t* d, const uint8_t* value, uint32_t mask, uint8_t source) {
    device_frame_deal(identity_of(d), value, mask, CONTRL_CMD_PACKAGE, source);
}

void send_batch(uint8_t kind) {
    // The closing call names no device and carries an empty mask. The zeroed buffer just gives it
    // a valid value pointer of full length.
    uint8_t zero[32] = {0};
    device_infor_class none{};
    device_frame_deal(none, zero, 0, CONTRL_CMD_PACKAGE_END,
                      kind == LONG_PRESS_PID ? CONTRL_BY_OBJCT_PANEL_LONG : CONTRL_BY_OBJCT_IDLE);
}

// Used at the end of a long press for sensor targets in place of a dimming command: the sensor is
// identified by type, channel, address and serial and passed to reback_sensor_clc.
void hand_back_sensor(const panel_device_t* d) {
    sensor_t s{};
    s.devType = d->devType;
    s.channel = d->channel;
    s.address = d->address;
    copy_sn(s.gwSn, reinterpret_cast<const uint8_t*>(d->gwSn));
    reback_sensor_clc(s);
}

// One TOGGLE_CYCLE step over the gateway object g, with the entry's own position.
void toggle_cycle(pane_dpid_t* e, gw_obj_t* g, bool sceneForm) {
    // A null position means either that no step was taken yet or that the last one ended at the
    // tail, so the cycle wraps to the first target. With targets A and B, three presses serve A, B
    // and A. Deleting a target resets cycleNext to null as well, as it could point at the freed
    // node.
    if (!e->cycleNext) e->cycleNext = g->panel_device;
    panel_device_t* t = e->cycleNext;
    if (!t) return;
    if (sceneForm) {
        scene_device_control(t->channel, t->address, CONTRL_BY_OBJCT_IDLE);
    } else {
        // Works on a copy of the property, so the values stored in the tree are not handed out for
        // change.
        property_t p = t->property;
        if (t->devType == T_GROUP)
            group_device_control(t->channel, t->address, p.dpid, p.value, CONTRL_BY_OBJCT_IDLE);
        else
            queue_device(t, p.value, p.dpid, CONTRL_BY_OBJCT_IDLE);
    }
    e->cycleNext = t->next;
}

// A toggle switches off with the on/off data point: a level of 0 would also clear the last
// level, and the next toggle could not bring it back.
uint32_t toggle_mask(uint16_t level) { return level ? M_DIMMER : M_ONOFF; }

// The rules for one target of a control or mixed panel; R (relay direction) and D (device
// direction) carry over between targets as the engine's state does; the level the target took.
uint16_t target_rules(const event_t& ev, pane_dpid_t* e, panel_device_t* t, bool mixed, uint16_t& R, uint32_t& D) {
    // Points into the tree, so levels written through v remain stored in the target after the
    // event and are the ones add_target reports later.
    uint8_t* v = t->property.value;
    const uint32_t m = t->property.dpid;
    uint16_t B = be16(v + 1);
    LOG_DEBUG("panel cur brightness:%d", B);
    LOG_DEBUG("panel cur cctValue:%d", be16(v + 3));
    LOG_DEBUG("panel cur devType:%04X,contrlType:%d", t->devType, ev.contrlType);
    if (mixed)
        LOG_DEBUG("out devType:%d,address:%d,brightness:%d\n", t->devType, t->address, B);
    else
        LOG_DEBUG("out devType:%d,address:%d,mode:%d,brightness:%d,contrlType:%d\n", t->devType, t->address, e->mode,
                  B, ev.contrlType);
    // A relayed toggle brings the level reached on the sending gateway, and 0 means off. Taking it
    // over instead of toggling locally keeps both gateways in the same state even if they differed
    // before.
    if (ev.contrlType == PANEL_CONTRL_BY_UDP_TOOGLE) {
        v[0] = ev.udpValue ? 1 : 0;
        B = ev.udpValue;
    } else if (ev.contrlType == PANEL_CONTRL_BY_UDP_TOOGLE_NULL) {
        // The low byte 255 marks a value whose high byte holds a level in percent. 25855 is 100 *
        // 256 + 255, so relayB is 100 * 10 = 1000; a plain 255 gives 0 and switches off. With
        // another low byte, the level stored in the target is used.
        if ((ev.udpValue & 0xFF) == 255) {
            LOG_DEBUG("udp udpDpid:%d", ev.udpValue);
            B = ev.relayB;
        }
        v[0] = B ? 1 : 0;
    } else if (ev.contrlType == PANEL_CONTRL_BY_UDP_LONG) {
        R = ev.udpValue;
    }
    const bool longKind = ev.kind == LONG_PRESS_PID;
    const bool longEnd = ev.key->keyPressFlag == PANEL_PRESS_LONG_END;
    const bool toggle = toggle_mode(e->mode);

    if (t->devType == T_GROUP) {
        auto gdc = [&](uint32_t mask, uint8_t src) { group_device_control(t->channel, t->address, mask, v, src); };
        if (longKind && ev.contrlType == PANEL_CONTRL_BY_UDP_LONG) {
            gdc(R, CONTRL_BY_OBJCT_IDLE);
        } else if (longKind && toggle) {
            LOG_DEBUG("ctrlStatus:%d,panelKeyLongPressFlag:%d", t->ctrlStatus, ev.key->keyPressFlag);
            // ctrlStatus remembers the direction of the next hold: 0 is up and 1 is down. A target
            // with any other value is left alone.
            if (t->ctrlStatus == 0 || t->ctrlStatus == 1) {
                const bool up = t->ctrlStatus == 0;
                if (has_updown(m))
                    R = up ? M_UP : M_DOWN;
                else if (has_step(m))
                    R = up ? M_STEP_UP : M_STEP_DOWN;
                else if (has_colour(m))
                    R = up ? M_CCT_UP : M_CCT_DOWN;
                // The direction flips only when the key is released, so repeated start events
                // during one hold keep moving the group the same way.
                uint8_t src = CONTRL_BY_OBJCT_PANEL_LONG_START;
                if (longEnd) {
                    t->ctrlStatus = up ? 1 : 0;
                    src = CONTRL_BY_OBJCT_PANEL_LONG_END;
                }
                gdc(R, src);
            }
            LOG_DEBUG("ctrlStatus:%d", t->ctrlStatus);
        } else if (longKind) {
            R = static_cast<uint16_t>(m);
            gdc(m, longEnd ? CONTRL_BY_OBJCT_PANEL_LONG_END : CONTRL_BY_OBJCT_PANEL_LONG_START);
        } else if (toggle) {
            // Only an event from this gateway's bus looks at the current state. For a relayed one,
            // B and v[0] were settled above from the received value.
            if (ev.local) {
                const group_t g = getGroupInfor(t->channel, t->address, 0);
                if (g.brightness) {
                    v[0] = 0;
                    B = 0;
                } else {
                    v[0] = 1;
                    // The group's last level is multiplied by 10 to reach the scale used in the
                    // value bytes: 60 becomes 600, stored as 0x02 0x58. Without a last level the
                    // group comes on at 1000.
                    B = g.brightnessOld ? static_cast<uint16_t>(g.brightnessOld * 10) : 1000;
                }
            }
            LOG_DEBUG("out brightness:%d", B);
            put16(v + 1, B);
            gdc(toggle_mask(B), CONTRL_BY_OBJCT_IDLE);
        } else if (ev.kind == KNOB_PRESS_PID) {
            // The two tests are independent, so one knob turn can set both brightness and colour
            // temperature when the target's mask has both bits.
            if (m & M_DIMMER) {
                put16(v + 1, ev.knobB);
                gdc(M_DIMMER, CONTRL_BY_OBJCT_IDLE);
                B = ev.knobB;
            }
            if (m & M_CCT) {
                put16(v + 3, ev.knobCct);
                gdc(M_CCT, CONTRL_BY_OBJCT_IDLE);
            }
        } else {
            gdc(m, CONTRL_BY_OBJCT_IDLE);
        }
        return B;
    }

    // From here on the target is a single device. The commands are queued and go out with the
    // package that control_panel closes after the last target.
    if (ev.kind == KNOB_PRESS_PID) {
        if (m & M_DIMMER) {
            put16(v + 1, ev.knobB);
            queue_device(t, v, M_DIMMER, CONTRL_BY_OBJCT_IDLE);
            B = ev.knobB;
        }
        if (m & M_CCT) {
            put16(v + 3, ev.knobCct);
            queue_device(t, v, M_CCT, CONTRL_BY_OBJCT_IDLE);
        }
    } else if (longKind && ev.contrlType == PANEL_CONTRL_BY_UDP_LONG) {
        if (has_updown(m)) {
            if (R == 25) D = M_UP;
            else if (R == 26) D = M_DOWN;
            else if (R == 31) D = M_STEP_UP;
            else if (R == 32) D = M_STEP_DOWN;
        }
        // Translates the relayed data point number back into a mask bit: 28 becomes M_CCT_DOWN and
        // 29 becomes M_CCT_UP. It is done only for targets that have a colour direction; otherwise
        // D keeps what an earlier target left.
        if (has_colour(m)) {
            if (R == 28) D = M_CCT_DOWN;
            else if (R == 29) D = M_CCT_UP;
        }
        if (longEnd) {
            // On release a sensor is handed back, while other devices get the direction command
            // once more with the idle source in place of the long-press one.
            if (is_sensor_type(t->devType))
                hand_back_sensor(t);
            else
                queue_device(t, v, D, CONTRL_BY_OBJCT_IDLE);
        } else {
            queue_device(t, v, D, CONTRL_BY_OBJCT_PANEL_LONG_START);
        }
    } else if (longKind && toggle) {
        if (t->ctrlStatus == 0 || t->ctrlStatus == 1) {
            const bool up = t->ctrlStatus == 0;
            PLOG("panle addr:%d,keyNo:%d,ctrlstatus:%d", ev.in.address, ev.keyNo, t->ctrlStatus);
            // Picks D for the local command and R for the relay together, so both describe the
            // same movement. For ctrlStatus 0 and a target with up and down bits, D is M_UP and R
            // is 25; after release ctrlStatus is 1, and the next hold gives M_DOWN and 26. Up/down
            // takes precedence over steps, and steps over colour.
            if (has_updown(m)) {
                D = up ? M_UP : M_DOWN;
                R = up ? 25 : 26;
            } else if (has_step(m)) {
                D = up ? M_STEP_UP : M_STEP_DOWN;
                R = up ? 31 : 32;
            } else if (has_colour(m)) {
                D = up ? M_CCT_UP : M_CCT_DOWN;
                R = up ? 29 : 28;
            } else {
                D = 0;
            }
            if (longEnd) {
                t->ctrlStatus = up ? 1 : 0;
                queue_device(t, v, D, CONTRL_BY_OBJCT_IDLE);
            } else {
                queue_device(t, v, D, CONTRL_BY_OBJCT_PANEL_LONG_START);
            }
        }
    } else if (longKind) {
        LOG_DEBUG("ctrlStatus:%d", t->ctrlStatus);
        D = 0;
        // Without a toggle mode the target's own mask fixes the direction, and the first match in
        // this order wins: a mask with both M_DOWN and M_CCT_UP yields M_DOWN. If none is set, D
        // stays 0.
        for (uint32_t bit : {M_UP, M_DOWN, M_STEP_UP, M_STEP_DOWN, M_CCT_UP, M_CCT_DOWN})
            if (m & bit) {
                D = bit;
                break;
            }
        if (longEnd) {
            if (is_sensor_type(t->devType))
                hand_back_sensor(t);
            else
                queue_device(t, v, D, CONTRL_BY_OBJCT_IDLE);
        } else if (is_gear_type(t->devType)) {
            queue_device(t, v, D, CONTRL_BY_OBJCT_PANEL_LONG_START);
        }
    } else if (toggle) {
        if (ev.local) {
            const device_iot_data_class st = get_device_data_status(identity_of(t));
            LOG_DEBUG("[%s]--bright_value:%d", "panel_action_handle", st.bright_value);
            // Lit means switch off, dark means return to the last level. A device with level 0 and
            // an old level of 450 gets 450 with M_DIMMER; one at 450 gets 0 with M_ONOFF.
            if (st.bright_value) {
                v[0] = 0;
                B = 0;
            } else {
                v[0] = 1;
                B = st.bright_valueOld ? st.bright_valueOld : 1000;
            }
        }
        put16(v + 1, B);
        queue_device(t, v, toggle_mask(B), CONTRL_BY_OBJCT_IDLE);
    } else {
        queue_device(t, v, m, CONTRL_BY_OBJCT_IDLE);
    }
    // control_panel keeps the value from the last target served and relays it after a toggle, so
    // other gateways follow the level chosen here.
    return B;
}

void scene_panel(event_t& ev, pane_dpid_t* e) {
    // Only events from the own bus are relayed; passing on a received one would let gateways send
    // it back and forth. The relay doesn't depend on whether this gateway has scenes of its own
    // for the key.
    if (e->sendMulicastFlag && ev.local) relay(ev, 255, PANEL_CONTRL_BY_UDP);
    for (gw_obj_t* g = e->gw_obj; g; g = g->next) {
        if (!same_sn(g->gwSn, own_sn())) continue;
        if (e->mode == TOGGLE_CYCLE) {
            toggle_cycle(e, g, true);
            continue;
        }
        LOG_DEBUG("paneDpidCur mode:%d", e->mode);
        for (panel_device_t* t = g->panel_device; t; t = t->next)
            if (same_sn(t->gwSn, own_sn()) && t->devType == T_SCENE)
                scene_device_control(t->channel, t->address, CONTRL_BY_OBJCT_IDLE);
    }
}

// Serves own targets first and relays afterwards, because the relayed level or direction is a
// result of target_rules. An entry with no own targets takes the part after the loop, where the
// relayed state has to come from elsewhere.
void control_panel(event_t& ev, pane_dpid_t* e, bool mixed) {
    bool ownTargets = false;
    uint16_t R = 0;
    for (gw_obj_t* g = e->gw_obj; g; g = g->next) {
        if (!same_sn(g->gwSn, own_sn()) || !g->panel_device) continue;
        ownTargets = true;
        LOG_DEBUG("panelKey keyNo:%d,mode:%d", ev.keyNo, e->mode);
        // A cycle step closes its package itself and skips the relay code below. As ownTargets is
        // already set, the part after the loop doesn't relay it either.
        if (!mixed && e->mode == TOGGLE_CYCLE) {
            toggle_cycle(e, g, false);
            send_batch(ev.kind);
            continue;
        }
        // D and lastB start afresh for each gateway object, while R lives for the whole event.
        uint32_t D = 0;
        uint16_t lastB = 0;
        for (panel_device_t* t = g->panel_device; t; t = t->next) {
            if (!same_sn(t->gwSn, own_sn())) continue;
            if (mixed && t->devType == T_SCENE) {
                scene_device_control(t->channel, t->address, CONTRL_BY_OBJCT_IDLE);
                continue;
            }
            lastB = target_rules(ev, e, t, mixed, R, D);
        }
        PLOG("panel addr:%d, keyNo:%d,keyPressFlag:%d,sendMulicastFlag:%d", ev.in.address, ev.keyNo,
             ev.key->keyPressFlag, e->sendMulicastFlag);
        if (e->sendMulicastFlag == 1 && ev.local) {
            // The order matters: a held or released key is relayed as a long press even when the
            // entry has a toggle mode, so the receiver gets a direction in place of a level.
            if (ev.key->keyPressFlag)
                relay(ev, R, PANEL_CONTRL_BY_UDP_LONG);
            else if (toggle_mode(e->mode))
                relay(ev, lastB, PANEL_CONTRL_BY_UDP_TOOGLE);
            else
                relay(ev, 0, PANEL_CONTRL_BY_UDP);
        }
        send_batch(ev.kind);
    }
    // Reached without a return only when the key controls nothing on this gateway but its events
    // are to be relayed, so no device state is at hand to toggle from.
    if (ownTargets || !e->sendMulicastFlag || !ev.local) return;
    uint8_t& toggle = mixed ? relayToggleMix : relayToggleCtrl;
    if (e->mode == DEFAULT_TOGGLE || e->mode == TOGGLE_FOLLOW ||
        (e->mode == TOGGLE_OPPOSITE && ev.key->keyPressFlag == 0)) {
        // Keeps its own on/off state for the receivers. Starting from 0, the first press sends 100
        // * 256 + 255 = 25855, which they read as level 1000, and the next sends 255, which they
        // read as off.
        toggle = toggle == 0 ? 100 : 0;
        relay(ev, static_cast<uint16_t>(toggle * 256 + 255), PANEL_CONTRL_BY_UDP_TOOGLE_NULL);
    } else {
        relay(ev, 0, PANEL_CONTRL_BY_UDP_NULL);
    }
}

}  // namespace

// Passing null restores sending by multicast in makeFramePanelUdp.
void panel_relay_sink_set(void (*sink)(const std::string&)) { g_relaySink.store(sink); }

// Only resets the pointers and frees nothing, so it belongs before the first insert. To empty a
// filled tree, use panel_model_clear.
void panel_init() {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    panel_public.panel = nullptr;
    panel_public.panelNum = 0;
    panel_public.flag = 0;
}

// Frees the tree and the timings in memory and doesn't touch the database. The two mutexes are
// taken one after the other and not nested, so no lock order arises between them.
void panel_model_clear() {
    {
        std::lock_guard<std::mutex> lk(panel_public.mutex);
        for (panel_t* p = panel_public.panel; p;) {
            panel_t* n = p->next;
            free_keys(p->panelKey);
            delete p;
            p = n;
        }
        panel_public.panel = nullptr;
        panel_public.panelNum = 0;
        relayToggleCtrl = relayToggleMix = 0;
    }
    std::lock_guard<std::mutex> lk(panel_paramer_public.mutex);
    free_list(panel_paramer_public.panel_paramer);
    panel_paramer_public.panel_paramer = nullptr;
}

// Takes a deep copy of the tree and the timings, each under its own mutex. A change made between
// the two locked sections can therefore show in one copy and not in the other.
panel_model_backup::panel_model_backup() {
    {
        std::lock_guard<std::mutex> lk(panel_public.mutex);
        list_ = copy_panels(panel_public.panel, &ok_);
        number_ = panel_public.panelNum;
    }
    std::lock_guard<std::mutex> lk(panel_paramer_public.mutex);
    timings_ = copy_list(panel_paramer_public.panel_paramer, &ok_);
}

panel_model_backup::~panel_model_backup() {
    free_panels(list_);
    free_list(timings_);
}

// Swaps the saved lists in rather than copying them, so no memory is needed and the step can't
// fail for lack of it. A second call would swap the changed lists back in, so it is meant to be
// called once.
void panel_model_backup::restore() {
    {
        std::lock_guard<std::mutex> lk(panel_public.mutex);
        std::swap(panel_public.panel, list_);  // the changed tree is freed with the backup
        panel_public.panelNum = number_;
    }
    std::lock_guard<std::mutex> lk(panel_paramer_public.mutex);
    std::swap(panel_paramer_public.panel_paramer, timings_);
}

// Lets outside code walk the tree over several steps. The mutex is a plain std::mutex, so between
// lock and unlock the same thread must not call functions that take it themselves, such as
// insert_panel_device, readPanel or panel_action_handle.
void entry_lock_panel() { panel_public.mutex.lock(); }
void entry_unlock_panel() { panel_public.mutex.unlock(); }

int insert_panel_device(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, panel_device_t panel_device,
                        property_t property, uint8_t tag) {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    insert_locked(panel, panelKey, pane_dpid, panel_device, property, tag);
    return 0;
}

// With a null target all targets of the entry go, otherwise just the matching one. cascade_locked
// then removes the entry, key and panel if they became empty. The result is 0 whether or not
// something was deleted.
int delete_panel_device(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, const panel_device_t* target) {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    PLOG("[%s] panel gwSn:%s,keyNo:%d,dpid:%d", "delete_panel_device", panel.gwSn, panelKey.keyNo, pane_dpid.dpid);
    panel_t* p = find_panel(panel);
    if (!p) return 0;
    PLOG("panel_cur gwsn:%s", p->gwSn);
    panelKey_t* k = find_key(p, panelKey.keyNo);
    pane_dpid_t* e = find_entry(k, pane_dpid.dpid);
    if (k) PLOG("cur key no:%d", k->keyNo);
    if (e) {
        PLOG("cur dpid no:%d", e->dpid);
        if (!target) {
            PLOG("delete all obj");
            free_gwobjs(e->gw_obj);
            e->gw_obj = nullptr;
            e->cycleNext = nullptr;
            obj_delete_sqlitedb(*p, *k, *e, nullptr);
        } else if (gw_obj_t* g = find_gwobj(e, target->gwSn)) {
            panel_device_t* hit = nullptr;
            for (panel_device_t* d = g->panel_device; d; d = d->next)
                if (same_target(d, *target)) {
                    hit = d;
                    break;
                }
            if (hit) {
                // The row is deleted while hit is still valid; after unlink_free its fields can't
                // be read any more.
                obj_delete_sqlitedb(*p, *k, *e, hit);
                unlink_free(g->panel_device, hit);
                e->cycleNext = nullptr;
            } else if (g->panel_device) {
                PLOG("no device deleted!\n");
            }
            // Drops the gateway object with its last target, as cascade_locked judges an entry to
            // be empty by its gw_obj list alone.
            if (!g->panel_device) unlink_free(e->gw_obj, g);
        } else {
            PLOG("no pannel gwObj deleted!\n");
        }
    }
    // Runs even when the key or entry wasn't found, so a panel already without keys is removed
    // here too.
    cascade_locked(p, k, e);
    return 0;
}

// Returns 1 if at least one panel was removed and 0 if none matched or the serial is null. After a
// removal, at isn't advanced, because the link it points to already leads to the next panel.
int delete_panel_data_byGwsn(const char* gwSn) {
    if (!gwSn) return 0;
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    int removed = 0;
    // Every panel of that gateway goes; its rows are cleared together (clear_panel_db_byGwsn).
    for (panel_t** at = &panel_public.panel; *at;) {
        panel_t* p = *at;
        if (!same_sn(p->gwSn, gwSn)) {
            at = &p->next;
            continue;
        }
        PLOG("panel_cur gwsn:%s", p->gwSn);
        *at = p->next;
        free_keys(p->panelKey);
        delete p;
        removed = 1;
    }
    return removed;
}

// Returns 1 when an existing entry got a new mode and 0 when something had to be created or the
// call gave no entry kind. The lock is released before events are sent to the bus and taken again
// for the insert, so the pointers of the first block aren't used later.
int set_panel_key_status(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, panel_paramer_t panel_paramer) {
    bool resend = false, panelFound = false, keyFound = false, entryFound = false;
    {
        std::lock_guard<std::mutex> lk(panel_public.mutex);
        panel_t* p = find_panel(panel);
        panelKey_t* k = find_key(p, panelKey.keyNo);
        panelFound = p != nullptr;
        keyFound = k != nullptr;
        if (k) {
            PLOG("status:%d", k->status);
            PLOG("in status:%d", panelKey.status);
            // A negative status means that the caller doesn't want to change it, so the stored one
            // is kept. Only a status of 1 sends the event configuration to the panel again.
            if (panelKey.status >= 0) {
                k->status = panelKey.status;
                key_insert_sqlitedb(*p, *k);
                resend = panelKey.status == 1;
            }
            PLOG("panelKey status:%d", k->status);
            // Kind 0 stands for no entry given, so it is not looked up and the call goes on to the
            // part that creates missing levels.
            if (pane_dpid_t* e = pane_dpid.dpid ? find_entry(k, pane_dpid.dpid) : nullptr) {
                e->mode = pane_dpid.mode;
                dpid_insert_sqlitedb(*p, *k, *e);
                entryFound = true;
            }
        }
    }
    if (resend) resend_panel_event_config(panel, panelKey.keyNo);
    if (entryFound) return 1;
    {
        // Creates what is missing. An entry of kind 0 made here is never stored, so it is not
        // kept in memory either: the path then ends at the key. One that "addPanelObj" made
        // holds targets and stays.
        std::lock_guard<std::mutex> lk(panel_public.mutex);
        // Has to be read before insert_locked, which creates an entry of kind 0 itself; afterwards
        // the two cases couldn't be told apart.
        const bool hadZero = !pane_dpid.dpid && find_entry(find_key(find_panel(panel), panelKey.keyNo), 0);
        insert_locked(panel, panelKey, pane_dpid, panel_device_t{}, property_t{}, 2);
        if (!pane_dpid.dpid && !hadZero)
            if (panelKey_t* k = find_key(find_panel(panel), panelKey.keyNo))
                if (pane_dpid_t* e = find_entry(k, 0)) {
                    free_gwobjs(e->gw_obj);
                    unlink_free(k->pane_dpid, e);
                }
    }
    // Only the missing rows are written: key and entry here, the entry alone when the key was
    // there too, and all levels plus the timings for a new panel. With an existing key, the resend
    // was already done above, so the next branch doesn't repeat it.
    if (panelFound && !keyFound) {
        key_insert_sqlitedb(panel, panelKey);
        if (pane_dpid.dpid) dpid_insert_sqlitedb(panel, panelKey, pane_dpid);
        if (panelKey.status == 1) resend_panel_event_config(panel, panelKey.keyNo);
        return 0;
    }
    if (panelFound) {
        if (pane_dpid.dpid) dpid_insert_sqlitedb(panel, panelKey, pane_dpid);
        return 0;
    }
    panel_insert_sqlitedb(panel);
    key_insert_sqlitedb(panel, panelKey);
    if (pane_dpid.dpid) dpid_insert_sqlitedb(panel, panelKey, pane_dpid);
    insert_panel_paramer(panel_paramer, 1);
    if (panelKey.status == 1) resend_panel_event_config(panel, panelKey.keyNo);
    return 0;
}

// Updates the record with the same channel, address and type, or appends a new one. The database
// is written only when store is nonzero, so a caller can fill the list without writing rows back.
int insert_panel_paramer(panel_paramer_t r, uint8_t store) {
    std::lock_guard<std::mutex> lk(panel_paramer_public.mutex);
    for (panel_paramer_t* c = panel_paramer_public.panel_paramer; c; c = c->next)
        if (c->channel == r.channel && c->address == r.address && c->devType == r.devType) {
            c->shortPressTime = r.shortPressTime;
            c->doublePressTime = r.doublePressTime;
            c->longPressTime = r.longPressTime;
            PLOG("shortPressTime :%d", c->shortPressTime);
            if (store) panel_paramer_update_db(*c);
            return 0;
        }
    panel_paramer_t* n = new (std::nothrow) panel_paramer_t(r);
    if (!n) {
        PLOG("sensor_t pNew! \n");
        return 0;
    }
    // The copy took over the caller's next pointer, which has to be cleared or append would link
    // foreign nodes into the list.
    n->next = nullptr;
    append(panel_paramer_public.panel_paramer, n);
    if (store) panel_paramer_insert_db(*n);
    return 0;
}

int delete_panel_argv(panel_paramer_t r) {
    std::lock_guard<std::mutex> lk(panel_paramer_public.mutex);
    for (panel_paramer_t* c = panel_paramer_public.panel_paramer; c; c = c->next)
        if (c->channel == r.channel && c->address == r.address && c->devType == r.devType) {
            // The row is deleted first, since the record it is identified by is freed on the next
            // line.
            panel_paramer_delete_db(*c);
            unlink_free(panel_paramer_public.panel_paramer, c);
            return 0;
        }
    PLOG("no panel_paramer delete!\n");
    return 0;
}

// Only the low bytes of channel and address are compared, so address 0x0105 finds the record for
// 5. out is written on a match alone, which lets callers fill it with defaults beforehand, and it
// may be null for a mere check.
int find_panel_paramer(uint16_t devType, uint16_t channel, uint16_t address, panel_paramer_t* out) {
    std::lock_guard<std::mutex> lk(panel_paramer_public.mutex);
    for (panel_paramer_t* c = panel_paramer_public.panel_paramer; c; c = c->next)
        if (c->channel == static_cast<uint8_t>(channel) && c->address == static_cast<uint8_t>(address) &&
            c->devType == devType) {
            if (out) *out = *c;
            return 1;
        }
    return 0;
}

// Returns 1 if the panel already has timings and leaves them as they are. Otherwise it stores the
// defaults, sends timing commands to the panel and returns 0, so this happens once per panel as
// long as the record exists.
int judge_panel_argv(panel_paramer_t r) {
    if (find_panel_paramer(r.devType, r.channel, r.address, nullptr)) return 1;
    r.shortPressTime = 20;
    r.doublePressTime = 20;
    r.longPressTime = 5;
    insert_panel_paramer(r, 1);
    for (uint8_t kind = 0; kind < 3; ++kind) setDali2PanelTime(kind, r.address, 20, 0xFF);
    return 0;
}

void resend_panel_event_config(panel_t panel, uint8_t keyNo) {
    // Keys count from 1 and instances from 0, so keys 1 to 8 become 0 to 7. Key 0 wraps to 255 and
    // is rejected by the same test as keys above 8.
    const uint8_t instance = static_cast<uint8_t>(keyNo - 1);
    if (instance >= 8) {
        PLOG("invalid panel key number:%d", keyNo);
        return;
    }
    const uint8_t a = static_cast<uint8_t>(panel.address & 0xFF);
    // The address byte is twice the short address plus one: address 5 gives 11. The first call
    // below takes the plain address and the other two this form.
    const uint8_t ab = static_cast<uint8_t>(a * 2 + 1);
    set_onoff_dali2_event(a, instance, 98, 1);
    modify_dali2_event_source(2, ab, instance, 103, 1);
    modify_dali2_event_source(124, ab, instance, 104, 1);
    PLOG("resend panel event config,addr:%d,key:%d,instance:%d", a, keyNo, instance);
}

void control_panel_led(uint8_t status, uint8_t keyNo, uint8_t addr) {
    uint8_t f[15] = {0xA1, 0x1A, 0xC0, 0x01, 0x00, 0x05, 0x00, 0x01, 0, 0, status, 0, 0, 0x0D, 0x13};
    // Key number 0xFC selects a fixed pair of address bytes, and addr is ignored. Otherwise
    // address 5 and key 1 give 0x0B and 0x20.
    if (keyNo == 0xFC) {
        f[8] = 0xFF;
        f[9] = 0xFC;
    } else {
        f[8] = static_cast<uint8_t>(addr * 2 + 1);
        f[9] = static_cast<uint8_t>(keyNo + 0x1F);
    }
    // Covers the nine bytes from index 2 through the status at index 10, so it must be computed
    // after the address bytes are filled in. The result is stored high byte first.
    const uint16_t crc = Modbus_CRC16(f + 2, 9);
    f[11] = static_cast<uint8_t>(crc >> 8);
    f[12] = static_cast<uint8_t>(crc);
    dali_send_direct(f, sizeof f);  // written at once, not queued
}

void show_panel_device_list() {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    if (!panel_public.panel) {
        PLOG("[%s]-->panel is null\n", "show_panel_device_list");
        return;
    }
    for (panel_t* p = panel_public.panel; p; p = p->next) {
        PLOG("panel channel:%d,configFlag:%d", p->channel, p->configFlag);
        for (panelKey_t* k = p->panelKey; k; k = k->next) {
            PLOG("key keyNo:%d,configFlag:%d", k->keyNo, k->configFlag);
            for (pane_dpid_t* e = k->pane_dpid; e; e = e->next) {
                PLOG("key sendMulicastFlag:%d", e->sendMulicastFlag);
                for (gw_obj_t* g = e->gw_obj; g; g = g->next) {
                    PLOG("gw sn:%s", g->gwSn);
                    for (panel_device_t* d = g->panel_device; d; d = d->next)
                        PLOG("panel_device devType:%04X,address:%d", d->devType, d->address);
                }
            }
        }
    }
}

// Builds the reply even for an unknown panel, with an empty data array. msgId is left out when
// null, unlike in readPanel, which sends an empty text. The caller owns the returned text; null
// means that it couldn't be built.
char* get_panel_key_status(panel_t panel, const char* msgid) {
    cJSON* r = cJSON_CreateObject();
    if (!r) return nullptr;
    char t[8];
    snprintf(t, sizeof t, "%04X", panel.devType);
    cJSON_AddStringToObject(r, "cmd", "getPanelArgRes");
    cJSON_AddStringToObject(r, "gwSn", own_sn());
    if (msgid) cJSON_AddStringToObject(r, "msgId", msgid);
    cJSON_AddStringToObject(r, "devType", t);
    cJSON_AddNumberToObject(r, "address", panel.address);
    cJSON_AddNumberToObject(r, "channel", panel.channel);
    cJSON* data = cJSON_AddArrayToObject(r, "data");
    {
        std::lock_guard<std::mutex> lk(panel_public.mutex);
        panel_t* p = find_panel(panel);
        for (panelKey_t* k = p ? p->panelKey : nullptr; k && data; k = k->next) {
            cJSON* o = cJSON_CreateObject();
            if (!o) break;
            cJSON_AddNumberToObject(o, "keyNo", k->keyNo);
            cJSON_AddBoolToObject(o, "enable", k->status != 0);
            cJSON* vals = cJSON_AddArrayToObject(o, "value");
            for (pane_dpid_t* e = k->pane_dpid; e && vals; e = e->next) {
                cJSON* v = cJSON_CreateObject();
                if (!v) break;
                cJSON_AddNumberToObject(v, "dpid", e->dpid);
                cJSON_AddNumberToObject(v, "mode", e->mode);
                cJSON_AddItemToArray(vals, v);
            }
            cJSON_AddItemToArray(data, o);
        }
    }
    // A panel without a timing record reports the defaults a new panel device gets.
    panel_paramer_t tm{};
    tm.shortPressTime = 20;
    tm.doublePressTime = 20;
    tm.longPressTime = 5;
    find_panel_paramer(panel.devType, panel.channel, panel.address, &tm);
    cJSON* par = cJSON_AddObjectToObject(r, "paramer");
    if (par) {
        cJSON_AddNumberToObject(par, "shortPressTime", tm.shortPressTime);
        cJSON_AddNumberToObject(par, "doublePressTime", tm.doublePressTime);
        cJSON_AddNumberToObject(par, "longPressTime", tm.longPressTime);
        cJSON_AddNumberToObject(par, "type", panel.devType);
    }
    return print_free(r);
}

// Answers in the same form when the panel, key or entry is missing: type 1, enable false, mode 255
// and no targets. The lock is held to the end, because the targets are read straight from the
// tree.
char* readPanel(panel_t panel, uint8_t keyNo, uint8_t dpid, const char* msgid) {
    cJSON* r = cJSON_CreateObject();
    if (!r) return nullptr;
    char t[8];
    snprintf(t, sizeof t, "%04X", panel.devType);
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    panel_t* p = find_panel(panel);
    panelKey_t* k = find_key(p, keyNo);
    pane_dpid_t* e = find_entry(k, dpid);
    cJSON_AddStringToObject(r, "cmd", "readPanelRes");
    cJSON_AddStringToObject(r, "gwSn", own_sn());
    cJSON_AddStringToObject(r, "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(r, "devType", t);
    cJSON_AddNumberToObject(r, "address", panel.address);
    cJSON_AddNumberToObject(r, "channel", panel.channel);
    cJSON_AddNumberToObject(r, "type", p ? p->type : 1);
    cJSON* data = cJSON_AddObjectToObject(r, "data");
    if (data) {
        cJSON_AddNumberToObject(data, "keyNo", keyNo);
        cJSON_AddNumberToObject(data, "dpid", dpid);
        cJSON_AddBoolToObject(data, "enable", k && k->status != 0);
        cJSON_AddNumberToObject(data, "mode", e ? e->mode : 255);
        cJSON* out = cJSON_AddArrayToObject(data, "outObj");
        for (gw_obj_t* g = e ? e->gw_obj : nullptr; g && out; g = g->next)
            for (panel_device_t* d = g->panel_device; d; d = d->next) add_target(out, g, d);
    }
    return print_free(r);
}

// Tells a missing entry, -1, from one that exists without targets, 0. Targets of all gateways are
// counted, not just those of this one.
int panel_entry_target_count(const panel_t& panel, uint8_t keyNo, uint8_t dpid) {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    pane_dpid_t* e = find_entry(find_key(find_panel(panel), keyNo), dpid);
    if (!e) return -1;
    int n = 0;
    for (gw_obj_t* g = e->gw_obj; g; g = g->next)
        for (panel_device_t* d = g->panel_device; d; d = d->next) ++n;
    return n;
}

std::string panel_relay_text(const panel_t& panel, uint8_t keyNo, uint8_t dpid, uint8_t value, uint16_t udpValue,
                             uint8_t contrlType) {
    // The single-bus text carries no "mode".
    return panel_relay_json(own_sn(), {panel.devType, panel.channel, panel.address, udpValue, contrlType, false, 0,
                                       keyNo, dpid, value});
}

void makeFramePanelUdp(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, uint16_t udpValue,
                       uint8_t contrlType) {
    const std::string text = panel_relay_text(panel, panelKey.keyNo, pane_dpid.dpid, pane_dpid.value, udpValue,
                                              contrlType);
    if (text.empty()) return;
    PLOG("panel udp type:%d,udpDpid:%d", contrlType, udpValue);
    // The pointer is loaded once, so the test and the call use the same value even if another
    // thread changes the sink in between. With a sink set, nothing is sent by multicast from here.
    if (auto sink = g_relaySink.load()) return sink(text);
    send_frame_mulicast(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), 1900, 1);
}

// Entry point for events that name a device. A null or empty serial means this gateway. The
// relayed value is 0, as the event brings none of its own.
void panel_key_event(const device_infor_class& dev, const char* gwSn, uint8_t keyNo, uint8_t dpid, uint8_t position,
                     uint8_t contrlType) {
    panel_t p{};
    p.devType = dev.mDevType;
    p.channel = dev.channel;
    p.address = dev.mDevAddr;
    safe_str_copy(p.gwSn, sizeof p.gwSn, gwSn && gwSn[0] ? gwSn : own_sn());
    panelKey_t k{};
    k.keyNo = keyNo;
    pane_dpid_t e{};
    e.dpid = dpid;
    e.value = position;
    panel_action_handle(p, k, e, 0, contrlType);
}

// Returns 0 when the message isn't for a panel or has no serial, and 1 when it was recognised,
// even if its control type is then ignored.
int panel_udp_event(const udp_peer_item_t& it, const char* gwSn) {
    if (!gwSn || !is_panel_type(it.type)) return 0;
    panel_t p{};
    p.devType = it.type;
    p.channel = it.channel;
    p.address = it.address;
    safe_str_copy(p.gwSn, sizeof p.gwSn, gwSn);
    panelKey_t k{};
    k.keyNo = it.keyNo;
    pane_dpid_t e{};
    e.dpid = it.dpid;
    e.value = it.keyValue;
    PLOG("keyNo:%d,dpid:%d,value:%d,brightness:%d,contrlType:%d", k.keyNo, e.dpid, e.value, it.udpDpid, it.ctrlType);
    // Only relayed kinds: a message claiming to come from a bus would be relayed on again.
    if (it.ctrlType < PANEL_CONTRL_BY_UDP_LONG || it.ctrlType > PANEL_CONTRL_BY_UDP_NULL) return 1;
    panel_action_handle(p, k, e, it.udpDpid, static_cast<uint8_t>(it.ctrlType));
    return 1;
}

// Runs one event from lookup to the last command with panel_public.mutex held throughout, so the
// tree can't change under the engine. Anything called from here must not take that mutex again.
void panel_action_handle(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, uint16_t udpValue,
                         uint8_t contrlType) {
    auto& flags = gDaliCmdFlagObj;
    {
        std::lock_guard<std::mutex> lk(panel_public.mutex);
        if (!panel_public.panel) {
            LOG_DEBUG("[%s]-->panel is null\n", "panel_action_handle");
            return;
        }
        PLOG("panel_in devtype:%04X,channel:%d,address:%d,keyNo:%d, dpid:%d,gwsn:%s", panel.devType, panel.channel,
             panel.address, panelKey.keyNo, pane_dpid.dpid, panel.gwSn);
        panel_t* p = find_panel(panel);
        if (!p) goto done;
        PLOG("panel address:%d,keyNo:%d, dpid:%d,pane_dpid.value:%d,gwsn:%s", p->address, panelKey.keyNo,
             pane_dpid.dpid, pane_dpid.value, p->gwSn);
        {
            panelKey_t* k = nullptr;
            for (panelKey_t* c = p->panelKey; c; c = c->next) {
                LOG_DEBUG("keyNo:%d,status:%d", c->keyNo, c->status);
                if (c->keyNo == panelKey.keyNo) {
                    k = c;
                    break;
                }
            }
            // A disabled key, with status 0, is treated like an unknown one: no command and no
            // relay. The goto leads to the common end, and the inner block keeps it from jumping
            // over initialised variables.
            if (!k || k->status == 0) goto done;
            k->keyPressFlag = 0;
            // Discards what is queued when the route status flag is set, so the key's commands
            // don't wait behind it, and clears the flag so that this happens once.
            if (flags.routeStatusFlag.load()) {
                dali_clear_fifo();
                flags.routeStatusFlag.store(0);
            }
            flags.panelContrlFlag.store(1);
            flags.deviceContrlFlag.store(1);

            event_t ev{};
            ev.in = panel;
            ev.keyNo = panelKey.keyNo;
            ev.evDpid = pane_dpid.dpid;
            ev.position = pane_dpid.value;
            ev.udpValue = udpValue;
            ev.contrlType = contrlType;
            ev.local = contrlType == PANEL_CONTRL_BY_DEVICE;
            ev.key = k;
            ev.kind = pane_dpid.dpid;
            // The flag stays on the key for the rest of the event, where control_panel and
            // target_rules read it. The end kind is mapped to the long-press kind because that is
            // how the entry is stored; no separate entry is needed for the release.
            if (pane_dpid.dpid == LONG_PRESS_PID) {
                k->keyPressFlag = PANEL_PRESS_LONG_START;
            } else if (pane_dpid.dpid == LONG_PRESS_END) {
                k->keyPressFlag = PANEL_PRESS_LONG_END;
                ev.kind = LONG_PRESS_PID;
            }
            ev.knobB = panel_knob_brightness(pane_dpid.value);
            ev.knobCct = panel_knob_cct(pane_dpid.value);
            // The high byte is a percentage: 100 gives 1000 and 50 gives 500. target_rules uses
            // the result only when the low byte is 255.
            ev.relayB = static_cast<uint16_t>((udpValue >> 8) * 10);
            for (pane_dpid_t* e = k->pane_dpid; e; e = e->next) {
                if (e->dpid != ev.kind) continue;
                PLOG("pane tempDpid:%d,mode:%d,sendMulicastFlag:%d,panelKeyLongPressFlag:%d", e->dpid, e->mode,
                     e->sendMulicastFlag, k->keyPressFlag);
                if (p->type == PANLE_SCENE_E)
                    scene_panel(ev, e);
                else if (p->type == PANLE_CONTRL_E)
                    control_panel(ev, e, false);
                else if (p->type == PANEL_MIX_E)
                    control_panel(ev, e, true);
                if (k->keyPressFlag != PANEL_PRESS_LONG_END) break;
            }
            // Cleared only after the targets and relays have seen it, so the key doesn't look held
            // once it is released. After a start event the flag stays set until the next event for
            // this key.
            if (k->keyPressFlag == PANEL_PRESS_LONG_END) k->keyPressFlag = 0;
        }
    done:;
    }
    // Cleared after the lock is released, on the normal way and when the panel or key wasn't
    // found. The early return for an empty tree doesn't come here, as it leaves before the flags
    // are set.
    flags.deviceContrlFlag.store(0);
    flags.panelContrlFlag.store(0);
}
