// Panel tree in memory (panels, keys, event entries, gateway entries, targets) under the panel
// lock, the "readPanelRes" reply, and the key-event engine: a key event applies its entry's key
// mode to every target on this gateway and is relayed to the peer gateways that own the rest.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "biorhythm/biorhythm.h"
#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/uart2.h"
#include "device/device_control.h"
#include "device/device_poll.h"
#include "group/group.h"
#include "panel/panel.h"
#include "platform/owners.h"
#include "quickRun/quickRun.h"
#include "scene/scene.h"
#include "sensor/sensor.h"
#include "udp/udp.h"

// Holds the panel tree as linked lists (panel, key, event entry, gateway entry, target) below
// panel_public and runs key events against it. panel_action_handle looks up the panel, key and
// entry, builds an event_t and hands it to scene_panel or control_panel, which drive the targets
// that carry this gateway's serial. If the event came from the device and the entry has targets
// elsewhere, it is also multicast; an event that arrived by relay is not sent on. The helpers in
// the unnamed namespaces take no lock and expect the caller to hold the panel mutex. That mutex is
// not recursive, so a function that takes it must not be called with it held.
panel_public_t panel_public;
// Atomic, so that it can be read without the panel lock. panel_action_handle sets it for a long
// press and clears it before returning.
std::atomic<uint8_t> panelKeyLongPressFlag{0};

namespace {

constexpr uint16_t TYPE_GROUP = 0x0401;
constexpr uint16_t TYPE_SCENE = 0x0501;
constexpr uint16_t TYPE_QUICK_RUN = 0x0801;
constexpr uint16_t TYPE_SCHEDULE = 0x0802;
constexpr uint16_t TYPE_MOTION = 0x0201;
constexpr uint16_t TYPE_ILLUMINANCE = 0x0202;

constexpr uint32_t M_ONOFF = 1u << BIT_DPID_ONOFF;
constexpr uint32_t M_DIMMER = 1u << BIT_DPID_DIMMER;
constexpr uint32_t M_CCT = 1u << BIT_DPID_CCT;
// These are bits 7 to 12 of the mask. Level has up on the lower bit, while colour temperature has
// down on the lower bit.
constexpr uint32_t M_UP = 0x0080, M_DOWN = 0x0100, M_CCT_DOWN = 0x0200, M_CCT_UP = 0x0400, M_STEP_UP = 0x0800,
                   M_STEP_DOWN = 0x1000;
// Continuous and stepwise level changes count as one kind. Where a target stores both level and
// colour-temperature directions, the level kind wins throughout the long-press code.
constexpr uint32_t M_LEVEL_KIND = M_UP | M_DOWN | M_STEP_UP | M_STEP_DOWN;
constexpr uint32_t M_CCT_KIND = M_CCT_DOWN | M_CCT_UP;

// Mask bits in the order a mask is turned into a code.
struct code_bit_t {
    uint32_t mask;
    uint8_t code;
};
constexpr code_bit_t kCodeBits[] = {{M_UP, 25},      {M_DOWN, 26},   {M_STEP_UP, 31},
                                    {M_STEP_DOWN, 32}, {M_CCT_UP, 29}, {M_CCT_DOWN, 28}};

// Returns 0 for a number that is no long-press code, which callers use as the validity test.
uint32_t mask_of_code(uint8_t code) {
    for (auto& c : kCodeBits)
        if (c.code == code) return c.mask;
    return 0;
}
// The first table entry that matches wins, so a mask with several bits still gives one code:
// 0x0300 holds level down and colour temperature down and gives 26.
uint8_t code_of_mask(uint32_t mask) {
    for (auto& c : kCodeBits)
        if (mask & c.mask) return c.code;
    return 0;
}
bool level_code(uint8_t c) { return c == 25 || c == 26 || c == 31 || c == 32; }
bool cct_code(uint8_t c) { return c == 28 || c == 29; }

// TOGGLE_CYCLE is left out because it steps through the targets and does not invert a state; it
// has branches of its own.
bool toggle_mode(int m) { return m == DEFAULT_TOGGLE || m == TOGGLE_FOLLOW || m == TOGGLE_OPPOSITE; }

const char* own_sn() { return board_common_infor.boardSn; }
bool same_sn(const char* a, const char* b) { return strncmp(a, b, 16) == 0; }
// An empty serial is not foreign, so a target without one does not cause relaying.
bool foreign_sn(const char* sn) { return sn[0] && !same_sn(sn, own_sn()); }

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// A panel is identified by type, channel, address and serial together. The returned pointer is
// good only while the lock is held.
panel_t* find_panel(const panel_t& p) {
    for (panel_t* c = panel_public.panel; c; c = c->next)
        if (c->devType == p.devType && c->channel == p.channel && c->address == p.address && same_sn(c->gwSn, p.gwSn))
            return c;
    return nullptr;
}
// Accepts a null panel, as find_entry accepts a null key, so the look-ups can be chained and
// checked once at the end.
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

// Adds at the tail, so a list keeps its insertion order. TOGGLE_CYCLE steps through the targets in
// that order.
template <typename T>
void append(T*& head, T* n) {
    T** pp = &head;
    while (*pp) pp = &(*pp)->next;
    *pp = n;
}

// The next pointers are read before each free, because the node is gone afterwards.
void free_targets(gw_obj_t* g) {
    while (g) {
        gw_obj_t* gn = g->next;
        for (panel_device_t* d = g->panel_device; d;) {
            panel_device_t* dn = d->next;
            free(d);
            d = dn;
        }
        free(g);
        g = gn;
    }
}
void free_entries(pane_dpid_t* e) {
    while (e) {
        pane_dpid_t* n = e->next;
        free_targets(e->gw_obj);
        free(e);
        e = n;
    }
}
void free_keys(panelKey_t* k) {
    while (k) {
        panelKey_t* n = k->next;
        free_entries(k->pane_dpid);
        free(k);
        k = n;
    }
}

// panelNum has 8 bits, so the count stops at 255; without the cap, 300 panels would show as 44.
uint8_t recount() {
    unsigned n = 0;
    for (panel_t* p = panel_public.panel; p; p = p->next) ++n;
    return static_cast<uint8_t>(n > 255 ? 255 : n);
}

uint8_t relay_flag_of(const pane_dpid_t* e) {
    for (const gw_obj_t* g = e->gw_obj; g; g = g->next)
        if (foreign_sn(g->gwSn)) return 1;
    return 0;
}

// What insert_panel_device found or created.
struct insert_result_t {
    bool panelNew = false, keyNew = false, entryNew = false;
};

// Finds or creates each level on the way down to the target. Levels that exist take over the new
// type, status and mode, so adding the same thing again acts as an update. If memory runs out it
// returns early, and the levels created so far stay linked and are reported in the result.
insert_result_t insert_locked(const panel_t& panel, const panelKey_t& key, const pane_dpid_t& ev,
                              const panel_device_t& dev, const property_t& prop, uint8_t tag) {
    insert_result_t r;
    panel_t* p = find_panel(panel);
    if (p) {
        p->type = panel.type;
        p->configFlag = tag != 0;
    } else {
        // calloc leaves the child and next pointers null, which append and the list walks rely on.
        // The nodes are plain data and are released with free().
        p = static_cast<panel_t*>(calloc(1, sizeof(panel_t)));
        if (!p) {
            LOG_INFO("[%s]--malloc error!", "panel");
            return r;
        }
        p->devType = panel.devType;
        p->channel = panel.channel;
        p->address = panel.address;
        p->type = panel.type;
        p->configFlag = tag != 0;
        snprintf(p->gwSn, sizeof p->gwSn, "%s", panel.gwSn);
        append(panel_public.panel, p);
        panel_public.panelNum = recount();
        LOG_DEBUG("panel_num:%d", panel_public.panelNum);
        r.panelNew = true;
    }
    panelKey_t* k = find_key(p, key.keyNo);
    if (k) {
        k->status = key.status;
        k->configFlag = tag != 0;
    } else {
        k = static_cast<panelKey_t*>(calloc(1, sizeof(panelKey_t)));
        if (!k) {
            LOG_INFO("[%s]--malloc error!", "panelKey");
            return r;
        }
        k->keyNo = key.keyNo;
        k->status = key.status;
        k->mixStatus = 1;
        k->configFlag = tag != 0;
        append(p->panelKey, k);
        r.keyNew = true;
    }
    LOG_INFO("panel  mode:%d", ev.mode);
    int16_t mode = ev.mode;
    if (!panel_mode_valid(mode)) {
        LOG_INFO("invalid panel mode:%d; use MASK_MODE", mode);
        mode = MASK_MODE;
    }
    // With tag 2 no target is passed, so the serial in dev has no meaning and must not raise the
    // relay flag.
    const bool foreign = tag != 2 && foreign_sn(dev.gwSn);
    pane_dpid_t* e = find_entry(k, ev.dpid);
    if (e) {
        e->mode = mode;
        // The flag is only raised here, since other foreign targets may remain.
        // delete_panel_device works it out again after a removal.
        if (foreign) e->sendMulicastFlag = 1;
    } else {
        e = static_cast<pane_dpid_t*>(calloc(1, sizeof(pane_dpid_t)));
        if (!e) {
            LOG_INFO("[%s]--malloc error!", "pane_dpid");
            return r;
        }
        e->dpid = ev.dpid;
        e->mode = mode;
        e->sendMulicastFlag = foreign ? 1 : ev.sendMulicastFlag;
        append(k->pane_dpid, e);
        r.entryNew = true;
    }
    // A change of key settings ends here, before a gateway entry or target would be made from the
    // empty dev.
    if (tag == 2) return r;
    gw_obj_t* g = e->gw_obj;
    while (g && !same_sn(g->gwSn, dev.gwSn)) g = g->next;
    if (!g) {
        g = static_cast<gw_obj_t*>(calloc(1, sizeof(gw_obj_t)));
        if (!g) {
            LOG_INFO("[%s]--malloc error!", "gw_obj");
            return r;
        }
        snprintf(g->gwSn, sizeof g->gwSn, "%s", dev.gwSn);
        append(e->gw_obj, g);
    }
    panel_device_t* d = g->panel_device;
    while (d && !(d->devType == dev.devType && d->channel == dev.channel && d->address == dev.address)) d = d->next;
    // A target that is already present keeps its place in the cycle order. Its stored control is
    // replaced and its next toggle long press starts upwards again.
    if (d) {
        d->property = prop;
        d->ctrlStatus = 0;
        return r;
    }
    d = static_cast<panel_device_t*>(calloc(1, sizeof(panel_device_t)));
    if (!d) {
        LOG_INFO("[%s]--malloc error!", "panel_device");
        return r;
    }
    d->devType = dev.devType;
    d->channel = dev.channel;
    d->address = dev.address;
    snprintf(d->gwSn, sizeof d->gwSn, "%s", dev.gwSn);
    d->property = prop;
    append(g->panel_device, d);
    return r;
}

// Copies level by level, walking each copied list in step with its source. Every child pointer is
// replaced by a copy of the source's child list, so that changing or freeing one tree cannot touch
// the other. A failed allocation at some level is reported through ok.
panel_t* copy_panels(const panel_t* from, bool* ok) {
    panel_t* head = copy_list_malloc(from, ok);
    for (panel_t* p = head; p; p = p->next, from = from->next) {
        p->panelKey = copy_list_malloc(from->panelKey, ok);
        const panelKey_t* fk = from->panelKey;
        for (panelKey_t* k = p->panelKey; k; k = k->next, fk = fk->next) {
            k->pane_dpid = copy_list_malloc(fk->pane_dpid, ok);
            const pane_dpid_t* fe = fk->pane_dpid;
            for (pane_dpid_t* e = k->pane_dpid; e; e = e->next, fe = fe->next) {
                e->gw_obj = copy_list_malloc(fe->gw_obj, ok);
                const gw_obj_t* fg = fe->gw_obj;
                for (gw_obj_t* g = e->gw_obj; g; g = g->next, fg = fg->next)
                    g->panel_device = copy_list_malloc(fg->panel_device, ok);
            }
        }
    }
    return head;
}

// Unlinks and frees one panel; the list position is given by pp.
void drop_panel(panel_t** pp) {
    panel_t* p = *pp;
    *pp = p->next;
    free_keys(p->panelKey);
    free(p);
}

}  // namespace

// Takes the panel lock, so it must not be created by code that already holds it.
panel_model_backup::panel_model_backup() {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    list_ = copy_panels(panel_public.panel, &ok_);
    number_ = panel_public.panelNum;
}

// Frees whatever list_ holds by then: the unused copy when the change went through, or the
// replaced tree after restore(). That list is no longer reachable from panel_public, so no lock is
// needed.
panel_model_backup::~panel_model_backup() {
    while (list_) drop_panel(&list_);
}

// Swaps the two trees and frees nothing under the lock. Call it at most once: a second call would
// put the changed tree back. Pointers taken from the changed tree become invalid when the backup
// is destroyed.
void panel_model_backup::restore() {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    panel_t* now = panel_public.panel;
    panel_public.panel = list_;
    panel_public.panelNum = number_;
    list_ = now;  // freed with the backup
}

// Accepts 1 to 4, 128 to 130, 133 and 255. PANEL_MODE_NONE fails the test, so set_panel_key_status
// checks for it first.
bool panel_mode_valid(int m) {
    return (m >= FOLLOW && m <= MUTEX_MODE) || toggle_mode(m) || m == TOGGLE_CYCLE || m == MASK_MODE;
}

// Forgets the list without freeing it, so it suits only a start with no tree built yet;
// panel_model_clear is the one that frees.
void panel_init() {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    panel_public.panel = nullptr;
    panel_public.panelNum = 0;
    panel_public.flag = 0;
}

void panel_model_clear() {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    while (panel_public.panel) drop_panel(&panel_public.panel);
    panel_public.panelNum = 0;
}

// Changes memory only and writes no row, which is why panel_db_load can use it while reading the
// tables.
int insert_panel_device(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, panel_device_t panel_device,
                        property_t property, uint8_t tag) {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    insert_locked(panel, panelKey, pane_dpid, panel_device, property, tag);
    return 0;
}

// Removes the target and then prunes upwards: a gateway entry, event entry, key or panel left
// empty goes too. Deleting the last target of a panel with one key and one entry therefore removes
// the panel and its rows in all four tables. The walk keeps the address of the link that leads to
// each node, so unlinking needs no previous node. If some level is not found, nothing changes and
// the result is still 0.
int delete_panel_device(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, const panel_device_t* dev) {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    LOG_DEBUG("[%s] panel gwSn:%s,keyNo:%d,dpid:%d", __func__, panel.gwSn, panelKey.keyNo, pane_dpid.dpid);
    if (!panel_public.panel) {
        printf("[%s]-->list is null\n", __func__);
        return 0;
    }
    panel_t** pp = &panel_public.panel;
    while (*pp && !((*pp)->devType == panel.devType && (*pp)->channel == panel.channel &&
                    (*pp)->address == panel.address && same_sn((*pp)->gwSn, panel.gwSn)))
        pp = &(*pp)->next;
    if (!*pp) {
        LOG_INFO("no pannel deleted!\n");
        return 0;
    }
    panel_t* p = *pp;
    LOG_DEBUG("panel_cur gwsn:%s", p->gwSn);
    panelKey_t** kp = &p->panelKey;
    while (*kp && (*kp)->keyNo != panelKey.keyNo) kp = &(*kp)->next;
    if (!*kp) {
        LOG_INFO("no pannel deleted!\n");
        return 0;
    }
    panelKey_t* k = *kp;
    LOG_DEBUG("cur key no:%d", k->keyNo);
    pane_dpid_t** ep = &k->pane_dpid;
    while (*ep && (*ep)->dpid != pane_dpid.dpid) ep = &(*ep)->next;
    if (!*ep) {
        LOG_INFO("no pannel deleted!\n");
        return 0;
    }
    pane_dpid_t* e = *ep;
    LOG_DEBUG("cur dpid no:%d", e->dpid);
    if (!dev) {
        LOG_DEBUG("delete all obj");
        free_targets(e->gw_obj);
        e->gw_obj = nullptr;
        obj_delete_sqlitedb(*p, *k, *e, nullptr);
    } else {
        gw_obj_t** gp = &e->gw_obj;
        while (*gp && !same_sn((*gp)->gwSn, dev->gwSn)) gp = &(*gp)->next;
        panel_device_t** dp = *gp ? &(*gp)->panel_device : nullptr;
        while (dp && *dp &&
               !((*dp)->devType == dev->devType && (*dp)->channel == dev->channel && (*dp)->address == dev->address))
            dp = &(*dp)->next;
        if (!dp || !*dp) {
            LOG_INFO("no pannel gwObj deleted!\n");
            return 0;
        }
        // The row is deleted first, because the statement takes its values from the node that is
        // freed next.
        obj_delete_sqlitedb(*p, *k, *e, *dp);
        panel_device_t* d = *dp;
        *dp = d->next;
        free(d);
        // Gateway entries must not stay behind empty: the test for an empty entry below looks only
        // at whether a gateway entry exists.
        if (!(*gp)->panel_device) {
            gw_obj_t* g = *gp;
            *gp = g->next;
            free(g);
        }
    }
    // Removing the last foreign target stops the relaying for this entry. This has to happen
    // before the entry itself may be freed.
    e->sendMulicastFlag = relay_flag_of(e);
    if (!e->gw_obj) {
        dpid_delete_sqlitedb(*p, *k, *e);
        *ep = e->next;
        free(e);
    }
    if (!k->pane_dpid) {
        key_delete_sqlitedb(*p, *k);
        *kp = k->next;
        free(k);
    }
    if (!p->panelKey) {
        // The row goes before the node for the same reason as above, and p must not be used after
        // drop_panel.
        panel_delete_sqlitedb(*p);
        drop_panel(pp);
        panel_public.panelNum = recount();
    }
    return 0;
}

// The lock is held from the database delete to the end of the memory pass, so no key event can run
// on panels whose rows are already gone. clear_panel_channel_db opens a transaction, so this must
// not be called inside another one.
int clear_panel_channel_data(const char* gwsn, uint16_t channel) {
    if (channel > 3 || !gwsn || !gwsn[0]) return -1;
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    // The database first: when it fails, memory keeps what the database still holds.
    if (clear_panel_channel_db(gwsn, channel) != 0) return -1;
    int removed = 0;
    // After a drop, *pp already points to the next panel, so pp advances only when a panel is
    // kept.
    for (panel_t** pp = &panel_public.panel; *pp;) {
        if ((*pp)->channel == channel && same_sn((*pp)->gwSn, gwsn)) {
            drop_panel(pp);
            removed = 1;
        } else {
            pp = &(*pp)->next;
        }
    }
    panel_public.panelNum = recount();
    return removed;
}

// Works on memory alone; the rows are removed by clear_panel_db_byGwsn. A null serial matches
// nothing.
int delete_panel_data_byGwsn(const char* gwsn) {
    if (!gwsn) return 0;
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    // Every panel of that gateway goes: its rows are all deleted together.
    int removed = 0;
    for (panel_t** pp = &panel_public.panel; *pp;) {
        if (same_sn((*pp)->gwSn, gwsn)) {
            drop_panel(pp);
            removed = 1;
        } else {
            pp = &(*pp)->next;
        }
    }
    panel_public.panelNum = recount();
    return removed;
}

// Updates the key and entry when both exist and otherwise creates the missing levels without a
// target. An invalid mode is refused before anything changes. The control source is switched to
// the panel for the duration and put back on both ways out.
int set_panel_key_status(panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid) {
    const bool modeGiven = pane_dpid.mode != PANEL_MODE_NONE;
    if (modeGiven && !panel_mode_valid(pane_dpid.mode)) return -1;
    uint8_t prev = dali_control_source_set(DALI_CONTROL_SOURCE_PANEL);
    std::unique_lock<std::mutex> lk(panel_public.mutex);
    panel_t* p = find_panel(panel);
    panelKey_t* k = find_key(p, panelKey.keyNo);
    pane_dpid_t* e = pane_dpid.dpid ? find_entry(k, pane_dpid.dpid) : nullptr;
    if (p && k && e) {
        LOG_DEBUG("in status:%d", panelKey.status);
        // A negative status means leave it as it is, and an unchanged status saves a database
        // write.
        if (panelKey.status >= 0 && panelKey.status != k->status) {
            k->status = panelKey.status;
            LOG_DEBUG("panelKey status:%d", k->status);
            key_insert_sqlitedb(*p, *k);
        }
        if (modeGiven) {
            e->mode = pane_dpid.mode;
            dpid_insert_sqlitedb(*p, *k, *e);
        } else if (!panel_mode_valid(e->mode)) {
            // No mode was asked for, but the one in memory is invalid, so it is repaired in both
            // memory and database.
            e->mode = MASK_MODE;
            dpid_insert_sqlitedb(*p, *k, *e);
        }
        lk.unlock();
        dali_control_source_set(prev);
        return 1;
    }
    // Created under the same lock hold, so no delete can come between the look-up and the insert.
    pane_dpid_t ev = pane_dpid;
    if (!modeGiven) ev.mode = MASK_MODE;
    panel_device_t none{};
    property_t noProp{};
    // Tag 2 returns before the target and property are used, so the empty ones serve only to fill
    // the parameters.
    insert_result_t r = insert_locked(panel, panelKey, ev, none, noProp, 2);
    // The rows below are written from the arguments and not from the tree, so the lock can be
    // released first.
    lk.unlock();
    if (r.panelNew) panel_insert_sqlitedb(panel);
    if (r.panelNew || r.keyNew) key_insert_sqlitedb(panel, panelKey);
    // An entry row is written only for a real event number; dpid 0 stays out of dpidTable.
    if ((r.panelNew || r.keyNew || r.entryNew) && ev.dpid != 0) dpid_insert_sqlitedb(panel, panelKey, ev);
    dali_control_source_set(prev);
    return 0;
}

// Counts the targets of all gateway entries, local and foreign. An entry without targets gives 0,
// which is different from a missing one.
int panel_entry_target_count(const panel_t& panel, uint8_t keyNo, uint8_t dpid) {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    pane_dpid_t* e = find_entry(find_key(find_panel(panel), keyNo), dpid);
    if (!e) return -1;
    int n = 0;
    for (gw_obj_t* g = e->gw_obj; g; g = g->next)
        for (panel_device_t* d = g->panel_device; d; d = d->next) ++n;
    return n;
}

namespace {

// With a null value the member is left out of the object, as for the two colour-temperature
// directions. The array takes ownership of the object and the object that of the value, so freeing
// the root frees them.
void add_prop(cJSON* arr, int dpid, const char* type, cJSON* value) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "dpid", dpid);
    cJSON_AddStringToObject(o, "dataType", type);
    if (value) cJSON_AddItemToObject(o, "value", value);
    cJSON_AddItemToArray(arr, o);
}

void add_target(cJSON* outObj, const gw_obj_t* g, const panel_device_t* d) {
    cJSON* o = cJSON_CreateObject();
    char type[16];
    const unsigned hi = d->address >> 8;
    uint16_t address = d->address;
    // For motion and illuminance sensors a high address byte from 1 to 32 is moved into the type
    // text. Type 0x0201 with address 0x0305 is reported as "020103" with address 5; outside that
    // range the address is reported whole.
    if ((d->devType == TYPE_MOTION || d->devType == TYPE_ILLUMINANCE) && hi >= 1 && hi <= 32) {
        snprintf(type, sizeof type, "%04X%02X", d->devType, hi);
        address = d->address & 0xFF;
    } else {
        snprintf(type, sizeof type, "%04X", d->devType);
    }
    cJSON_AddStringToObject(o, "devType", type);
    cJSON_AddNumberToObject(o, "address", address);
    cJSON_AddNumberToObject(o, "channel", d->channel);
    cJSON_AddStringToObject(o, "gwSnObj", g->gwSn);
    cJSON* pr = cJSON_AddArrayToObject(o, "property");
    const uint32_t m = d->property.dpid;
    const uint8_t* v = d->property.value;
    if (m & M_ONOFF) add_prop(pr, 20, "bool", cJSON_CreateBool(v[0]));
    if (m & M_DIMMER) add_prop(pr, 22, "uint16", cJSON_CreateNumber(be16(v + 1)));
    if (m & M_CCT) add_prop(pr, 23, "uint16", cJSON_CreateNumber(be16(v + 3)));
    if (m & (1u << BIT_DPID_W)) add_prop(pr, 21, "uint8", cJSON_CreateNumber(v[5]));
    if (m & (1u << BIT_DPID_AMBER)) add_prop(pr, 27, "uint8", cJSON_CreateNumber(v[6]));
    if (m & (1u << BIT_DPID_RGB)) {
        char hsv[20];
        memcpy(hsv, v + 13, 19);
        hsv[19] = 0;
        add_prop(pr, 24, "string", cJSON_CreateString(hsv));
    }
    // The four level directions share one step value in bytes 7 and 8, so a target that stores
    // both up and down reports the same number twice.
    if (m & M_UP) add_prop(pr, 25, "uint16", cJSON_CreateNumber(be16(v + 7)));
    if (m & M_DOWN) add_prop(pr, 26, "uint16", cJSON_CreateNumber(be16(v + 7)));
    if (m & M_STEP_UP) add_prop(pr, 31, "uint16", cJSON_CreateNumber(be16(v + 7)));
    if (m & M_STEP_DOWN) add_prop(pr, 32, "uint16", cJSON_CreateNumber(be16(v + 7)));
    if (m & M_CCT_DOWN) add_prop(pr, 28, "uint16", nullptr);
    if (m & M_CCT_UP) add_prop(pr, 29, "uint16", nullptr);
    cJSON_AddItemToArray(outObj, o);
}

}  // namespace

// A panel, key or entry that does not exist still gives a complete reply: an empty outObj, mode
// 255, enable false and type 1. If the key exists without the entry, enable comes from the key and
// the mode is 255. The result is null when the JSON object or its text cannot be allocated, so the
// caller must check it.
char* readPanel(int, panel_t panel, panelKey_t panelKey, pane_dpid_t pane_dpid, const char* msgid) {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return nullptr;
    char type[8];
    snprintf(type, sizeof type, "%04X", panel.devType);
    cJSON_AddStringToObject(root.get(), "cmd", "readPanelRes");
    cJSON_AddStringToObject(root.get(), "gwSn", own_sn());
    cJSON_AddStringToObject(root.get(), "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(root.get(), "devType", type);
    cJSON_AddNumberToObject(root.get(), "address", panel.address);
    cJSON_AddNumberToObject(root.get(), "channel", panel.channel);
    cJSON* data = cJSON_AddObjectToObject(root.get(), "data");
    cJSON_AddNumberToObject(data, "keyNo", panelKey.keyNo);
    cJSON_AddNumberToObject(data, "dpid", pane_dpid.dpid);
    cJSON* outObj = cJSON_AddArrayToObject(data, "outObj");
    panel_t* p = find_panel(panel);
    panelKey_t* k = find_key(p, panelKey.keyNo);
    pane_dpid_t* e = find_entry(k, pane_dpid.dpid);
    if (e)
        for (gw_obj_t* g = e->gw_obj; g; g = g->next)
            for (panel_device_t* d = g->panel_device; d; d = d->next) add_target(outObj, g, d);
    if (k) {
        cJSON_AddBoolToObject(data, "enable", k->status != 0);
        cJSON_AddNumberToObject(data, "mode", e ? e->mode : static_cast<int>(MASK_MODE));
    } else {
        cJSON_AddNumberToObject(data, "mode", MASK_MODE);
        cJSON_AddFalseToObject(data, "enable");
    }
    cJSON_AddNumberToObject(root.get(), "type", p ? p->type : 1);
    char* out = cJSON_Print(root.get());
    if (out && function_infor.panel_debug_flag.load()) LOG_DEBUG("[%s][%d]out:%s", __func__, __LINE__, out);
    return out;
}

void show_panel_device_list() {
    std::lock_guard<std::mutex> lk(panel_public.mutex);
    if (!panel_public.panel) {
        printf("[%s]-->panel is null\n", __func__);
        return;
    }
    for (panel_t* p = panel_public.panel; p; p = p->next) {
        LOG_DEBUG("panel channel:%d,configFlag:%d", p->channel, p->configFlag);
        for (panelKey_t* k = p->panelKey; k; k = k->next) {
            LOG_DEBUG("key keyNo:%d,configFlag:%d", k->keyNo, k->configFlag);
            for (pane_dpid_t* e = k->pane_dpid; e; e = e->next) {
                LOG_DEBUG("key sendMulicastFlag:%d", e->sendMulicastFlag);
                for (gw_obj_t* g = e->gw_obj; g; g = g->next) {
                    LOG_DEBUG("gw sn:%s", g->gwSn);
                    for (panel_device_t* d = g->panel_device; d; d = d->next)
                        LOG_DEBUG("panel_device devType:%04X,address:%d", d->devType, d->address);
                }
            }
        }
    }
}

// ---- key-event engine ----

uint32_t panel_single_long_dpid(uint8_t ctrlStatus, uint32_t mask, uint8_t* code, bool* hasPair) {
    struct pair_t {
        uint32_t a, b;
        uint8_t ca, cb;
    };
    // The order sets the priority: continuous level, then level steps, then colour temperature.
    // Only the first kind found in the mask is used. The first member of each pair is the upward
    // one.
    static const pair_t pairs[] = {{M_UP, M_DOWN, 25, 26}, {M_STEP_UP, M_STEP_DOWN, 31, 32}, {M_CCT_UP, M_CCT_DOWN, 29, 28}};
    uint8_t c = 0;
    bool pair = false;
    uint32_t out = 0;
    for (const pair_t& p : pairs) {
        if (!(mask & (p.a | p.b))) continue;
        pair = (mask & p.a) && (mask & p.b);
        // ctrlStatus decides only when both directions are stored. Mask 0x0180 with ctrlStatus 1
        // gives down and code 26, while mask 0x0100 gives down whatever ctrlStatus says.
        bool first = pair ? ctrlStatus == 0 : (mask & p.a) != 0;
        out = first ? p.a : p.b;
        c = first ? p.ca : p.cb;
        break;
    }
    if (code) *code = c;
    if (hasPair) *hasPair = pair;
    return out;
}

// Acts only on the short press and the double press. It returns 1 even when nothing was switched,
// for example in a plain mode without a stored on/off value, so that the caller does not go on to
// treat the id as a device address.
uint8_t panel_schedule_handle(panel_device_t* d, uint8_t keyDpid, int16_t mode) {
    if (!d || (d->devType != TYPE_QUICK_RUN && d->devType != TYPE_SCHEDULE) || (keyDpid != 1 && keyDpid != 3))
        return 0;
    const bool quick = d->devType == TYPE_QUICK_RUN;
    char id[16];
    // The schedule functions take their id as text, the quick-run ones as a number.
    snprintf(id, sizeof id, "%u", d->address);
    auto on = [&] {
        if (quick)
            enableQuickRun(d->address);
        else
            writeBlgRhDeviceById(id, 1);
    };
    auto off = [&] {
        if (quick)
            setQuickRunStatus(d->address, 0);
        else
            writeBlgRhDeviceById(id, 0);
    };
    const bool hasOnoff = d->property.dpid & M_ONOFF;
    const bool wantOn = d->property.value[0] != 0;
    // A toggle ignores the stored on/off value and inverts the current state.
    if (toggle_mode(mode)) {
        if (quick)
            toggleQuickRunStatus(d->address);
        else
            toggleBlgRhDeviceById(id);
    } else if (mode == TOGGLE_CYCLE) {
        // In a cycle, a target without a stored on/off value is switched on, so that its turn has
        // an effect; in the plain modes below it is left alone.
        if (!hasOnoff || wantOn)
            on();
        else
            off();
    } else if (hasOnoff) {
        if (wantOn)
            on();
        else
            off();
    }
    return 1;
}

// Puts this gateway's own serial into the message, whichever gateway owns the panel.
std::string panel_udp_text(uint16_t devType, uint16_t channel, uint8_t address, uint8_t keyNo, uint8_t dpid,
                           int16_t mode, uint8_t value, uint16_t udpDpid, uint8_t type) {
    return panel_relay_json(own_sn(), {devType, channel, address, udpDpid, type, true, mode, keyNo, dpid, value});
}

void makeFramePanelUdp(uint16_t devType, uint16_t channel, uint8_t address, uint8_t keyNo, uint8_t dpid, int16_t mode,
                       uint8_t value, uint16_t udpDpid, uint8_t type) {
    std::string text = panel_udp_text(devType, channel, address, keyNo, dpid, mode, value, udpDpid, type);
    // An empty text means there is nothing to send.
    if (text.empty()) return;
    send_frame_mulicast(reinterpret_cast<uint8_t*>(text.data()), static_cast<int>(text.size()), 1900, 1);
}

namespace {

// One event as the engine sees it.
struct event_t {
    // These three point into the live tree, so an event must not outlive the lock hold in which it
    // was built.
    panel_t* panel;
    panelKey_t* key;
    pane_dpid_t* entry;
    uint8_t inEvent;  // the incoming event (5 for a long-press end)
    // The entry's stored mode, or the sender's mode for a relayed event that carries a valid one.
    int16_t mode;
    uint8_t kind;
    uint8_t code;  // relayed long-press action code
    uint16_t udpValue;
    uint8_t knob;
};

device_infor_class identity_of(const panel_device_t* d) {
    device_infor_class i{};
    i.mDevType = d->devType;
    i.channel = d->channel;
    i.mDevAddr = d->address;
    i.dt = is_gear_type(d->devType) ? 1 : 2;
    snprintf(i.gwSn, sizeof i.gwSn, "%s", d->gwSn);
    return i;
}

// Sends the incoming event number and not the entry's, so that the end of a long press goes out as
// 5 and can be told from its start, 2.
void relay(const event_t& ev, uint16_t udpDpid, uint8_t type) {
    makeFramePanelUdp(ev.panel->devType, ev.panel->channel, ev.panel->address, ev.key->keyNo, ev.inEvent, ev.mode,
                      ev.knob, udpDpid, type);
}

// Direction mask of a toggle-mode long press by ctrlStatus.
uint32_t toggle_long_mask(uint8_t ctrlStatus, uint32_t m) {
    // One stored direction is enough to allow both: a target that stores only up still goes down
    // when ctrlStatus is 1. This differs from panel_single_long_dpid, which keeps to the
    // directions stored.
    if (m & (M_UP | M_DOWN)) return ctrlStatus ? M_DOWN : M_UP;
    if (m & (M_STEP_UP | M_STEP_DOWN)) return ctrlStatus ? M_STEP_DOWN : M_STEP_UP;
    if (m & (M_CCT_UP | M_CCT_DOWN)) return ctrlStatus ? M_CCT_DOWN : M_CCT_UP;
    return 0;
}

// A position past the end falls back to the first target. This keeps cycleNext usable after
// targets were deleted: position 3 in a list of two gives the first. The gateway entry must have
// at least one target.
panel_device_t* nth_target(gw_obj_t* g, uint16_t n) {
    panel_device_t* d = g->panel_device;
    for (uint16_t i = 0; d && i < n; ++i) d = d->next;
    return d ? d : g->panel_device;
}
uint16_t index_of(gw_obj_t* g, panel_device_t* t) {
    uint16_t i = 0;
    for (panel_device_t* d = g->panel_device; d && d != t; d = d->next) ++i;
    return i;
}

// Applies a copy of a target's stored property.
void apply_stored(panel_device_t* t) {
    uint8_t values[32];
    memcpy(values, t->property.value, sizeof values);
    if (t->devType == TYPE_GROUP)
        group_device_control(t->address, t->property.dpid, values, 0);
    else
        device_frame_deal(identity_of(t), values, t->property.dpid, 0, 0);
}

// Recalls the scenes of this gateway's own entry, either all of them or, in TOGGLE_CYCLE, one per
// event. The relay goes out before the local recalls.
void scene_panel(event_t& ev) {
    pane_dpid_t* e = ev.entry;
    if (e->sendMulicastFlag && ev.kind == PANEL_CONTRL_BY_DEVICE) relay(ev, 255, 4);
    for (gw_obj_t* g = e->gw_obj; g; g = g->next) {
        if (!same_sn(g->gwSn, own_sn()) || !g->panel_device) continue;
        if (ev.mode == TOGGLE_CYCLE) {
            panel_device_t* t = nth_target(g, e->cycleNext);
            // Only scene targets are recalled: another target's address is no scene number.
            if (t->devType == TYPE_SCENE) scene_device_control(t->address, 0);
            // The next position is counted from the target really used and not from the old
            // cycleNext, so it is right after a wrap too. With three targets the positions run 0,
            // 1, 2, 0. A target that is no scene still uses up its turn.
            e->cycleNext = static_cast<uint16_t>(t->next ? index_of(g, t) + 1 : 0);
            continue;
        }
        LOG_DEBUG("paneDpidCur mode:%d", ev.mode);
        for (panel_device_t* t = g->panel_device; t; t = t->next)
            if (same_sn(t->gwSn, own_sn()) && t->devType == TYPE_SCENE) scene_device_control(t->address, 0);
    }
}

// Runs one event on the local targets and then relays it if needed. Each target passes the filter
// for relayed long presses, then the quick-run and schedule handling, then the scene recall of
// mixed panels; what is left is driven as a group or as a single device. A mixed panel has no
// cycle: with TOGGLE_CYCLE stored, it applies the stored control to all its targets.
void control_panel(event_t& ev, bool mixed) {
    pane_dpid_t* e = ev.entry;
    panelKey_t* k = ev.key;
    // This is the stored entry's event. The end of a long press arrives as 5 but uses entry 2, and
    // keyPressFlag tells the two phases apart.
    const uint8_t entryEvent = e->dpid;
    const bool longEntry = entryEvent == 2;
    const bool running = k->keyPressFlag == 1;
    const bool ended = k->keyPressFlag == 2;
    bool anyLocal = false;
    bool cycled = false;
    uint8_t lastCode = 0;
    uint16_t lastB = 0;
    for (gw_obj_t* g = e->gw_obj; g; g = g->next) {
        if (!same_sn(g->gwSn, own_sn()) || !g->panel_device) continue;
        anyLocal = true;
        if (!mixed) LOG_DEBUG("panelKey keyNo:%d,mode:%d", k->keyNo, ev.mode);
        // One target per event takes its turn, and the loop over the other targets is skipped.
        if (!mixed && ev.mode == TOGGLE_CYCLE) {
            panel_device_t* t = nth_target(g, e->cycleNext);
            if (!panel_schedule_handle(t, entryEvent, TOGGLE_CYCLE)) apply_stored(t);
            e->cycleNext = static_cast<uint16_t>(t->next ? index_of(g, t) + 1 : 0);
            cycled = true;
            continue;
        }
        uint32_t prevMask = 0;
        for (panel_device_t* t = g->panel_device; t; t = t->next) {
            if (!same_sn(t->gwSn, own_sn())) continue;
            const uint32_t stored = t->property.dpid;
            const bool groupOrGear = t->devType == TYPE_GROUP || is_gear_type(t->devType);
            // A relayed long press names one action, so groups and gear that do not store that
            // kind stay still. A colour-temperature code also skips targets that store a level
            // direction, since a local press would have dimmed those. A rejected code is 0 and
            // skips all groups and gear.
            if (ev.kind == PANEL_CONTRL_UDP_LONG && groupOrGear) {
                if (level_code(ev.code)) {
                    if (!(stored & M_LEVEL_KIND)) continue;
                } else if (cct_code(ev.code)) {
                    if (!(stored & M_CCT_KIND) || (stored & M_LEVEL_KIND)) continue;
                } else {
                    continue;
                }
            }
            if (panel_schedule_handle(t, entryEvent, ev.mode)) continue;
            if (mixed && t->devType == TYPE_SCENE) {
                scene_device_control(t->address, 0);
                continue;
            }
            // The target is driven from a copy, so level, knob and on/off changes reach the stored
            // control only where do_toggle writes them back.
            uint8_t values[32];
            memcpy(values, t->property.value, sizeof values);
            uint16_t b = be16(values + 1);
            uint8_t onoff = values[0];
            LOG_DEBUG("panel cur brightness:%d", b);
            LOG_DEBUG("panel cur cctValue:%d", be16(values + 3));
            LOG_DEBUG("devType:%04X,contrlType:%d", t->devType, ev.kind);
            // The sender's resulting level is taken over and not inverted here, so targets on both
            // gateways end in the same state: 1000 means on and 0 means off.
            if (ev.kind == PANEL_CONTRL_UDP_TOGGLE) {
                b = ev.udpValue;
                onoff = ev.udpValue != 0;
            } else if (ev.kind == PANEL_CONTRL_UDP_REMOTE_TOGGLE) {
                // The low byte 0xFF marks a value that carries a level, with the percentage in the
                // high byte: 0x64FF gives 100 * 10 = 1000 and 0x00FF gives 0. Other values leave
                // the stored level in place.
                if ((ev.udpValue & 0xFF) == 0xFF) {
                    LOG_DEBUG("udp udpDpid:%d", ev.udpValue);
                    b = static_cast<uint16_t>((ev.udpValue >> 8) * 10);
                }
                onoff = b != 0;
            }
            uint8_t actionCode = 0;
            // A local press decides by the stored level: 0 becomes 1000 and anything else becomes
            // 0. A target stored at 300 goes off first and then comes back at 1000, not at 300. A
            // relayed toggle keeps the level set above. The new state is kept in memory only, and
            // lastB remembers it for the relay.
            auto do_toggle = [&] {
                if (ev.kind == PANEL_CONTRL_BY_DEVICE) {
                    if (b == 0) {
                        onoff = 1;
                        b = 1000;
                    } else {
                        onoff = 0;
                        b = 0;
                    }
                }
                values[0] = onoff;
                put16(values + 1, b);
                // The next press goes on from the new state.
                t->property.value[0] = onoff;
                put16(t->property.value + 1, b);
                lastB = b;
                LOG_DEBUG("out brightness:%d", b);
            };
            // The knob position replaces only the values the target has stored; a dimmer-only
            // target keeps its colour temperature bytes.
            auto knob_values = [&] {
                if (stored & M_DIMMER) put16(values + 1, panel_knob_level(ev.knob));
                if (stored & M_CCT) put16(values + 3, panel_knob_cct(ev.knob));
            };
            if (t->devType == TYPE_GROUP) {
                if (longEntry) {
                    if (ev.kind == PANEL_CONTRL_UDP_LONG) {
                        uint32_t m = mask_of_code(ev.code);
                        if (!m) continue;
                        group_device_control(t->address, m, values, ended ? CONTRL_BY_OBJCT_PANEL_LONG_END
                                                                           : CONTRL_BY_OBJCT_PANEL_LONG_START);
                        actionCode = ev.code;
                    } else if (toggle_mode(ev.mode)) {
                        LOG_DEBUG("ctrlStatus:%d,panelKeyLongPressFlag:%d", t->ctrlStatus, k->keyPressFlag);
                        uint32_t m = toggle_long_mask(t->ctrlStatus, stored);
                        if (ended) {
                            // The direction turns round only at the end of the press and after m
                            // was computed, so the end command names the direction that was
                            // running and the next press goes the other way.
                            t->ctrlStatus = t->ctrlStatus ? 0 : 1;
                            group_device_control(t->address, m, values, CONTRL_BY_OBJCT_PANEL_LONG_END);
                            LOG_DEBUG("ctrlStatus:%d", t->ctrlStatus);
                        } else {
                            group_device_control(t->address, m, values, CONTRL_BY_OBJCT_PANEL_LONG_START);
                        }
                        actionCode = code_of_mask(m);
                    } else {
                        // Here the whole stored mask goes to the group code, so no direction is
                        // chosen and ctrlStatus stays as it is.
                        group_device_control(t->address, stored, values,
                                             ended ? CONTRL_BY_OBJCT_PANEL_LONG_END : CONTRL_BY_OBJCT_PANEL_LONG_START);
                        actionCode = code_of_mask(stored);
                    }
                } else if (toggle_mode(ev.mode)) {
                    do_toggle();
                    // Groups are toggled through the level and single devices further down through
                    // on/off; do_toggle has set both values to match.
                    group_device_control(t->address, M_DIMMER, values, 0);
                } else if (entryEvent == 4) {
                    knob_values();
                    group_device_control(t->address, stored, values, 0);
                } else {
                    group_device_control(t->address, stored, values, 0);
                }
            } else {
                const device_infor_class id = identity_of(t);
                if (entryEvent == 4) {
                    knob_values();
                    device_frame_deal(id, values, stored, 0, 0);
                } else if (longEntry && ev.kind == PANEL_CONTRL_UDP_LONG) {
                    // Groups and gear without a matching kind were skipped above, so the fallback
                    // to the previous target's mask concerns only other types, such as sensors.
                    // For the first target that mask is 0.
                    uint32_t m = prevMask;
                    if ((level_code(ev.code) && (stored & M_LEVEL_KIND)) ||
                        (cct_code(ev.code) && !(stored & M_LEVEL_KIND) && (stored & M_CCT_KIND)))
                        m = mask_of_code(ev.code);
                    prevMask = m;
                    // At the end of the press no further step is sent to a device; only sensors
                    // get a call.
                    if (!ended)
                        device_frame_deal(id, values, m, 0, CONTRL_BY_OBJCT_PANEL_LONG_START);
                    else if (is_sensor_type(t->devType))
                        reback_sensor_clc(t->devType, t->channel, t->address, t->gwSn);
                    actionCode = code_of_mask(m);
                } else if (longEntry && toggle_mode(ev.mode)) {
                    LOG_DEBUG("panle addr:%d,keyNo:%d,ctrlstatus:%d", t->address, k->keyNo, t->ctrlStatus);
                    uint32_t m = toggle_long_mask(t->ctrlStatus, stored);
                    // Start drives the target, and the end only reverses the direction for the
                    // next press.
                    if (ended)
                        t->ctrlStatus = t->ctrlStatus ? 0 : 1;
                    else
                        device_frame_deal(id, values, m, 0, CONTRL_BY_OBJCT_PANEL_LONG_START);
                    actionCode = code_of_mask(m);
                } else if (longEntry) {
                    LOG_DEBUG("cur devType:%04X,ctrlStatus:%d", t->devType, t->ctrlStatus);
                    uint8_t c = 0;
                    bool pair = false;
                    uint32_t m = panel_single_long_dpid(t->ctrlStatus, stored, &c, &pair);
                    if (!ended) {
                        device_frame_deal(id, values, m, 0, CONTRL_BY_OBJCT_PANEL_LONG_START);
                    } else {
                        // With a single stored direction there is nothing to alternate, so
                        // ctrlStatus is left alone.
                        if (pair) t->ctrlStatus = t->ctrlStatus ? 0 : 1;
                        if (is_sensor_type(t->devType)) reback_sensor_clc(t->devType, t->channel, t->address, t->gwSn);
                    }
                    actionCode = c;
                } else if (toggle_mode(ev.mode)) {
                    do_toggle();
                    device_frame_deal(id, values, M_ONOFF, 0, 0);
                } else {
                    device_frame_deal(id, values, stored, 0, 0);
                }
            }
            // The relay carries a single code, so the last target that reached this point decides
            // it.
            if (longEntry) lastCode = actionCode;
        }
    }
    (void)running;
    // Only the gateway that saw the key event itself sends it on; otherwise two gateways could
    // pass it back and forth.
    if (!e->sendMulicastFlag || ev.kind != PANEL_CONTRL_BY_DEVICE) return;
    if (anyLocal) {
        // A cycle step concerns just the one target whose turn it was, so nothing is relayed.
        if (cycled) return;
        // A long press sends its action code both while it runs and when it ends, a toggle sends
        // the level reached, and other events send no value.
        if (k->keyPressFlag == 1 || k->keyPressFlag == 2)
            relay(ev, lastCode, 2);
        else if (toggle_mode(ev.mode))
            relay(ev, lastB, 3);
        else
            relay(ev, 0, 4);
        return;
    }
    // Every target lives on other gateways: only the event goes out.
    if (longEntry) {
        // No local target has supplied a code, so it comes from the stored mask of the first
        // target of a gateway entry; the first entry that gives one ends the search.
        for (gw_obj_t* g = e->gw_obj; g; g = g->next) {
            uint8_t c = g->panel_device ? code_of_mask(g->panel_device->property.dpid) : 0;
            if (c) {
                relay(ev, c, 2);
                break;
            }
        }
    } else if (toggle_mode(ev.mode)) {
        // There is no local level to invert, so the entry keeps an on/off state of its own. It
        // starts at 0, so the first press sends on.
        e->remoteToggleOn = e->remoteToggleOn ? 0 : 1;
        relay(ev, e->remoteToggleOn ? 0x64FF : 0x00FF, 5);
    } else {
        relay(ev, 0, 6);
    }
}

}  // namespace

// Holds the panel lock while the targets are driven, so the tree cannot change under the event. An
// unknown panel, a disabled key or an event without an entry also returns 0; only an empty tree
// gives -1.
int panel_action_handle(panel_t panel_in, panelKey_t panelKeyIn, pane_dpid_t pane_dpid, uint16_t udpValue,
                        uint8_t contrlType) {
    uint8_t code = 0;
    if (contrlType == PANEL_CONTRL_UDP_LONG) {
        uint8_t c = static_cast<uint8_t>(udpValue);
        // A relayed long press may carry an action code or a mask with one bit set. 25 is taken as
        // it is; 0x0080 is no code, so it is read as a mask and also gives 25. 0x0180 has two bits
        // and is rejected, because the direction would be unclear.
        if (udpValue <= 0xFF && mask_of_code(c))
            code = c;
        else if ((code = code_of_mask(udpValue)) == 0 || (udpValue & (udpValue - 1)) != 0) {
            // The event still runs with code 0, which makes control_panel pass over groups and
            // gear.
            code = 0;
            if (udpValue) LOG_INFO("reject invalid panel UDP long action:%u", udpValue);
        }
    }
    // Events from the bus carry no serial number: they are this gateway's own panels.
    if (!panel_in.gwSn[0])
        snprintf(panel_in.gwSn, sizeof panel_in.gwSn, "%.*s", static_cast<int>(sizeof panel_in.gwSn - 1), own_sn());
    const uint8_t prevSource = dali_control_source_set(DALI_CONTROL_SOURCE_PANEL);
    std::unique_lock<std::mutex> lk(panel_public.mutex);
    if (!panel_public.panel) {
        printf("[%s]-->panel is null\n", __func__);
        lk.unlock();
        dali_control_source_set(prevSource);
        return -1;
    }
    LOG_DEBUG("panel_in devtype:%04X,channel:%d,address:%d,dpid:%d,gwsn:%s", panel_in.devType, panel_in.channel,
              panel_in.address, pane_dpid.dpid, panel_in.gwSn);
    panel_t* p = find_panel(panel_in);
    panelKey_t* k = find_key(p, panelKeyIn.keyNo);
    if (p && k && k->status != 0) {
        // Each event starts from idle, so a short press arriving during a long press also ends
        // that state.
        k->keyPressFlag = 0;
        if (gDaliCmdFlagObj.routeStatusFlag.load()) gateway_poll_request_abort();
        gDaliCmdFlagObj.panelContrlFlag = 1;
        gDaliCmdFlagObj.deviceContrlFlag = 1;
        uint8_t sought = pane_dpid.dpid;
        if (pane_dpid.dpid == 2) k->keyPressFlag = 1;
        // The end of a long press has no entry of its own; it runs on the long-press entry with
        // the flag at 2.
        if (pane_dpid.dpid == 5) {
            k->keyPressFlag = 2;
            sought = 2;
        }
        panelKeyLongPressFlag = k->keyPressFlag == 1 ? 1 : 0;
        pane_dpid_t* e = k->pane_dpid ? find_entry(k, sought) : nullptr;
        if (e) {
            event_t ev{p, k, e, pane_dpid.dpid, e->mode, contrlType, code, udpValue, pane_dpid.value};
            // A relayed event follows the sender's mode when that is valid, since the entry stored
            // here may have another one. Events of the device itself use the stored mode.
            if (contrlType != PANEL_CONTRL_BY_DEVICE && panel_mode_valid(pane_dpid.mode)) ev.mode = pane_dpid.mode;
            LOG_DEBUG("pane tempDpid:%d,mode:%d,sendMulicastFlag:%d,panelKeyLongPressFlag:%d", e->dpid, ev.mode,
                      e->sendMulicastFlag, k->keyPressFlag);
            switch (p->type) {
                case PANLE_SCENE_E: scene_panel(ev); break;
                case PANLE_CONTRL_E: control_panel(ev, false); break;
                case PANEL_MIX_E: control_panel(ev, true); break;
                default: break;
            }
        }
        // The ended state lasts for this one event, while a running press stays at 1 until the
        // next event for the key.
        if (k->keyPressFlag == 2) k->keyPressFlag = 0;
    }
    lk.unlock();
    // Cleared even when no key was found, so none of these flags stays set after the event.
    panelKeyLongPressFlag = 0;
    gDaliCmdFlagObj.deviceContrlFlag = 0;
    gDaliCmdFlagObj.panelContrlFlag = 0;
    dali_control_source_set(prevSource);
    return 0;
}
