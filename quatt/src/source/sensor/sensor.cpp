// Sensor model: the list of configured sensors with their event nodes, run conditions, output
// sets and links, and the configuration operations over it. Every list is touched only under
// pulbicSenor.mutex; the sensor database calls of an operation run while it holds the mutex.
#include "sensor/sensor.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "biorhythm/biorhythm.h"
#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "group/group.h"
#include "platform/effect_hold.h"
#include "platform/text.h"
#include "scene/scene.h"
#include "sensor/sensorDb.h"
#include "platform/owners.h"

// Holds the sensor list and the operations that build, change, switch, copy and delete it. A
// typical change takes the lock, finds the sensor and its node by identity, edits the linked lists
// and then calls the database function for the same row. Helpers in the unnamed namespace work on
// raw pointers into the model and expect the lock to be held already. Effects outside the model
// are passed to after_commit with a copy of the identity and look the sensor up again when they
// run. LinkFlag is shared by the insert, delete and switch paths: bit 0 is the sensor's own
// enabled state, and bits 1 to 31 count its enabled links.
pulbicSenor_t pulbicSenor;

namespace {

using Lock = sensor_lock;


// What a change does to other modules (device bindings, circadian holds) waits for the commit
// of a stored change that is open on this thread; the sensor lock is taken for it then.
void after_commit(std::function<void()> fn) {
    // The deferred call may run with or without the sensor lock on this thread, so it checks
    // first; the mutex is not recursive and must not be taken twice. Captures have to be values,
    // because the caller's frame, and even the sensor, may be gone by then.
    if (effect_hold_defer([fn] {
            if (sensor_lock_held_here()) {
                fn();
            } else {
                Lock lk;
                fn();
            }
        }))
        return;
    // With nothing to defer to, the effect runs at once under whatever lock the caller holds.
    fn();
}

// Serial fields have 17 bytes, so at most 16 characters count and the comparison stops earlier at
// a terminator.
bool sn_eq(const char* a, const char* b) { return strncmp(a, b, 16) == 0; }

// Identity match; instance 0 in the request matches any instance.
bool same_sensor(const sensor_t* s, const sensor_t& q) {
    // The wildcard works in one direction only: a stored instance 0 does not match a request for
    // instance 3.
    return s->devType == q.devType && s->channel == q.channel && s->address == q.address && sn_eq(s->gwSn, q.gwSn) &&
           (q.instanceNo == 0 || s->instanceNo == q.instanceNo);
}

// Instance 0 is an ordinary value here, so insertion can keep instance 0 and instance 2 of one
// address as separate entries.
bool exact_sensor(const sensor_t* s, const sensor_t& q) {
    return s->devType == q.devType && s->channel == q.channel && s->address == q.address && sn_eq(s->gwSn, q.gwSn) &&
           s->instanceNo == q.instanceNo;
}

// With instance 0 in the request, the earliest entry in list order wins. The pointer is good only
// while the lock stays held.
sensor_t* find_sensor(const sensor_t& q) {
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next)
        if (same_sensor(s, q)) return s;
    return nullptr;
}

sensorDpid_t* find_node(sensor_t* s, uint8_t dpid) {
    for (sensorDpid_t* n = s->sensorDpid; n; n = n->next)
        if (n->dpid == dpid) return n;
    return nullptr;
}

bool same_link(const link_sensor_t* a, const link_sensor_t& b) {
    return a->devType == b.devType && a->channel == b.channel && a->address == b.address &&
           a->instanceNo == b.instanceNo && sn_eq(a->gwSn, b.gwSn);
}

// Starts at bit 1 because bit 0 belongs to the sensor itself. A flag of 0x3 becomes 0x7; when bits
// 1 to 31 are all set, nothing changes.
void set_lowest_clear_bit(uint32_t* flag) {
    for (int b = 1; b < 32; ++b)
        if (!(*flag & (1u << b))) {
            *flag |= 1u << b;
            return;
        }
}

// The bits are a tally and do not name a particular link: 0x7 becomes 0x5, which still says that
// the sensor is on and one link is enabled. The next enabled link fills bit 1 again.
void clear_lowest_set_bit(uint32_t* flag) {
    for (int b = 1; b < 32; ++b)
        if (*flag & (1u << b)) {
            *flag &= ~(1u << b);
            return;
        }
}

// Frees the conditions, then every gateway set with its outputs. The caller must have unlinked the
// node first.
void free_node(sensorDpid_t* n) {
    free_list(n->runCondition);
    for (sensorGwobj_t* g = n->sensorGwobj; g;) {
        // The successor is read before the set is deleted, since it lives inside it.
        sensorGwobj_t* gn = g->next;
        free_list(g->outObj);
        delete g;
        g = gn;
    }
    delete n;
}

void free_sensor(sensor_t* s) {
    for (sensorDpid_t* n = s->sensorDpid; n;) {
        sensorDpid_t* nn = n->next;
        free_node(n);
        n = nn;
    }
    free_list(s->link_sensor);
    delete s;
}

// Copies level by level, so that the result shares no node with the live model and either one can
// be freed alone. Source and copy are walked in step, with the copy ending the loops. One ok flag
// collects the outcome of all the list copies.
sensor_t* copy_sensors(const sensor_t* from, bool* ok) {
    sensor_t* head = copy_list(from, ok);
    for (sensor_t* s = head; s; s = s->next, from = from->next) {
        s->link_sensor = copy_list(from->link_sensor, ok);
        s->sensorDpid = copy_list(from->sensorDpid, ok);
        const sensorDpid_t* fn = from->sensorDpid;
        for (sensorDpid_t* n = s->sensorDpid; n; n = n->next, fn = fn->next) {
            n->runCondition = copy_list(fn->runCondition, ok);
            n->sensorGwobj = copy_list(fn->sensorGwobj, ok);
            const sensorGwobj_t* fg = fn->sensorGwobj;
            for (sensorGwobj_t* g = n->sensorGwobj; g; g = g->next, fg = fg->next) g->outObj = copy_list(fg->outObj, ok);
        }
    }
    return head;
}

// Finds the node with the dpid and replaces its light limits, or appends a new empty node.
void sensor_add_dpid(sensor_t* s, const sensorDpid_t& node) {
    if (sensorDpid_t* n = find_node(s, node.dpid)) {
        n->luxValue[0] = node.luxValue[0];
        n->luxValue[1] = node.luxValue[1];
        return;
    }
    auto* n = new (std::nothrow) sensorDpid_t{};
    if (!n) {
        LOG_DEBUG("[%s]--malloc error!", "sensor_add_dpid");
        return;
    }
    // Only the dpid and the limits are taken over. The condition and output pointers of the
    // caller's node are ignored and start null, so no list gets two owners.
    n->dpid = node.dpid;
    n->luxValue[0] = node.luxValue[0];
    n->luxValue[1] = node.luxValue[1];
    // Appending at the end keeps the nodes in the order they were added.
    sensorDpid_t** tail = &s->sensorDpid;
    while (*tail) tail = &(*tail)->next;
    *tail = n;
}

// Unlinks and frees the first condition of equal identity; 1 when one was removed.
int delete_sensor_condition_data(sensorDpid_t* n, const runCondition_t& c) {
    // Walking the address of each link lets the head and a middle entry be unlinked by the same
    // assignment.
    for (runCondition_t** p = &n->runCondition; *p; p = &(*p)->next) {
        runCondition_t* r = *p;
        if (r->devType == c.devType && r->channel == c.channel && r->address == c.address && r->dpid == c.dpid &&
            r->instanceNo == c.instanceNo && sn_eq(r->gwSn, c.gwSn)) {
            *p = r->next;
            delete r;
            return 1;
        }
    }
    return 0;
}

// Returns 1 only when a link was really removed, which delete_sensor_link uses to decide whether a
// row and a LinkFlag bit must go too.
int delete_link_data(sensor_t* s, const link_sensor_t& l) {
    for (link_sensor_t** p = &s->link_sensor; *p; p = &(*p)->next) {
        link_sensor_t* r = *p;
        if (same_link(r, l)) {
            *p = r->next;
            delete r;
            return 1;
        }
    }
    return 0;
}

// Adds or updates the object in the output set; with tag 1 also its row.
void sensor_device_add(sensor_t* s, sensorDpid_t* n, sensorGwobj_t* g, const outObj_t& o, uint8_t tag) {
    // If no entry matches, tail ends on the null link at the end of the list, which is where the
    // new object is attached.
    outObj_t** tail = &g->outObj;
    for (; *tail; tail = &(*tail)->next) {
        outObj_t* x = *tail;
        if (x->devType == o.devType && x->channel == o.channel && x->address == o.address && sn_eq(x->gwSn, o.gwSn)) {
            x->status = o.status;
            x->white = o.white;
            x->amber = o.amber;
            x->brightness = o.brightness;
            x->cctValue = o.cctValue;
            // The bits are replaced, not merged: a stored 3 updated with 4 becomes 4.
            x->proDpid = o.proDpid;
            memcpy(x->colour, o.colour, sizeof x->colour);
            x->colour[sizeof x->colour - 1] = 0;
            // An update resets this flag but leaves luxFlag and luxOtherFlag as they were; a new
            // object starts with all three at zero.
            x->DimmerCtrlflag = 0;
            if (tag == 1) Sensor_update_output_db(*s, *n, *x);
            return;
        }
    }
    auto* x = new (std::nothrow) outObj_t(o);
    if (!x) {
        LOG_DEBUG("[%s]--malloc error!", "sensor_device_add");
        return;
    }
    x->colour[sizeof x->colour - 1] = 0;
    x->gwSn[sizeof x->gwSn - 1] = 0;
    x->luxFlag = x->DimmerCtrlflag = x->luxOtherFlag = 0;
    // The copy brought the caller's next pointer along, and it must be cleared before the object
    // joins this list.
    x->next = nullptr;
    *tail = x;
    if (tag == 1) Sensor_insert_output_db(*s, *n, *x);
}

// The length is bounded at 16, so a serial number that fills the field without a terminator is
// still read within it.
std::string own_sn() { return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, 16)); }

// Binds the occupancy outputs of this gateway to the sensor when its mode is not ordinary.
void bind_outputs(const sensor_t& q) {
    // The search ignores the instance: the first sensor at this type, channel, address and serial
    // number supplies both the mode and the outputs.
    sensor_t* s = nullptr;
    for (sensor_t* x = pulbicSenor.sensor; x; x = x->next)
        if (x->devType == q.devType && x->channel == q.channel && x->address == q.address && sn_eq(x->gwSn, q.gwSn)) {
            s = x;
            break;
        }
    if (!s || s->sensor_mode.type == SENSOR_MODE_ORDINARY) return;
    // Only the node with dpid 2 is bound; outputs under other nodes are left alone.
    sensorDpid_t* n = find_node(s, 2);
    if (!n) return;
    const std::string me = own_sn();
    for (sensorGwobj_t* g = n->sensorGwobj; g; g = g->next) {
        // Output sets of other gateways are skipped, as this gateway binds only its own devices.
        if (me != g->gwSn) continue;
        for (outObj_t* o = g->outObj; o; o = o->next) {
            // For a group or a scene the output's address field is the group or scene number, so
            // no device record is built for them.
            if (o->devType == DEV_TYPE_LOCAL_GROUP) {
                set_group_device_beyond_automate(s, o->address, o->brightness, 1);
            } else if (o->devType == SENSOR_OUT_SCENE) {
                set_scene_device_beyond_automate(s, o->address, o->brightness, 1);
            } else {
                device_infor_class d{};
                d.mDevType = o->devType;
                d.channel = o->channel;
                d.mDevAddr = o->address;
                bind_automate_t b{};
                b.address = s->address;
                b.channel = s->channel;
                b.devType = s->devType;
                b.instanceNo = s->instanceNo;
                b.brightness = o->brightness;
                snprintf(b.sn, sizeof b.sn, "%.16s", s->gwSn);
                set_device_beyond_automate(d, b);
            }
        }
    }
}

// Needs the lock held. Returns -1 for an invalid identity and 0 otherwise. The tag only affects
// logging here; set_sensor_onoff writes the row itself after a 0.
int insert_sensor_locked(const sensor_t& sensor, const sensorDpid_t& node, uint8_t tag) {
    if (!sensor_identity_valid(sensor.gwSn, sensor.devType, sensor.channel, sensor.address, sensor.instanceNo)) {
        FLOG(HISTORY_TYPE_DEVCIE, "reject invalid sensor before memory update:%.16s/%u/%u/%u/%u", sensor.gwSn,
             sensor.devType, sensor.channel, sensor.address, sensor.instanceNo);
        return -1;
    }
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        if (!exact_sensor(s, sensor)) continue;
        // Adding a known sensor restarts its timers and run state but keeps its status, links and
        // mode. With a node given, its limits are refreshed or the node is added.
        s->runTimeFirst = s->runTimeFirstOld = s->runTimeEnd = s->runTimeEndOld = 0;
        s->runStatus = 0;
        s->threeStepStatus = 0;
        // A dpid of 0 means that the caller has no node to add, as when a sensor is created by
        // switching it on.
        if (node.dpid != 0) sensor_add_dpid(s, node);
        return 0;
    }
    auto* s = new (std::nothrow) sensor_t{};
    if (!s) {
        fprintf(stderr, "sensor_t pNew! \n");
        LOG_DEBUG("[%s]--malloc error!", "insert_Sensor");
        return 0;
    }
    s->devType = sensor.devType;
    s->channel = sensor.channel;
    s->address = sensor.address;
    s->instanceNo = sensor.instanceNo;
    s->status = sensor.status;
    snprintf(s->gwSn, sizeof s->gwSn, "%.16s", sensor.gwSn);
    s->luxAddress = sensor.luxAddress;
    s->luxChannel = sensor.luxChannel;
    s->luxRange[0] = sensor.luxRange[0];
    s->luxRange[1] = sensor.luxRange[1];
    // A new sensor has no links yet, so the flag is either 1 or 0.
    s->LinkFlag = sensor.status == 1 ? 1 : 0;
    if (sensor.status != 1 && tag == 0 && function_infor.sensor_debug_flag)
        LOG_DEBUG("sensor  address:%d disable", sensor.address);
    s->sensor_mode.type = SENSOR_MODE_ORDINARY;
    // -1 stands for "not set", which keeps it apart from a time of 0.
    s->sensor_mode.timeValue = s->sensor_mode.timeValueOld = -1;
    sensor_t** tail = &pulbicSenor.sensor;
    if (!*tail)
        LOG_DEBUG("sensor head devType:%04X", s->devType);
    else
        LOG_DEBUG("add new sensor devType:%04X", s->devType);
    while (*tail) tail = &(*tail)->next;
    *tail = s;
    if (node.dpid != 0) sensor_add_dpid(s, node);
    ++pulbicSenor.number;
    LOG_DEBUG("sensor_num:%d\n", pulbicSenor.number);
    return 0;
}

// The enable walk of set_sensor_onoff / set_sensor_onoff_by_panel; true when something matched.
bool onoff_walk(const sensor_t& q, uint8_t type, bool compare_instance) {
    // For each sensor the links are checked before the sensor's own identity, and the first match
    // ends the walk. One request therefore changes one link or one sensor, not every entry that
    // would fit.
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        for (link_sensor_t* l = s->link_sensor; l; l = l->next) {
            if (!(sn_eq(l->gwSn, q.gwSn) && l->devType == q.devType && l->channel == q.channel &&
                  l->address == q.address))
                continue;
            // Only the panel path compares link instances, and instance 0 in the request still
            // accepts any. The sensor's own match below always respects the instance.
            if (compare_instance && q.instanceNo != 0 && l->instanceNo != q.instanceNo) continue;
            // The old state must be read before it is overwritten, because the LinkFlag change
            // depends on the transition.
            const bool was_on = l->status == 1;
            l->status = q.status;
            if (type == 1) LinkSensor_update_db(*l);
            // Only a change of the link's state moves a bit, so switching twice counts once.
            if (q.status == 1 && !was_on)
                set_lowest_clear_bit(&s->LinkFlag);
            else if (q.status != 1 && was_on)
                clear_lowest_set_bit(&s->LinkFlag);
            LOG_DEBUG("linkFlag:%04X", s->LinkFlag);
            return true;
        }
        if (same_sensor(s, q)) {
            s->status = q.status;
            // Bit 0 follows the sensor's own state, so a disabled sensor no longer counts as active.
            if (q.status == 1)
                s->LinkFlag |= 1u;
            else
                s->LinkFlag &= ~1u;
            // The request is captured by value and the sensor looked up again, because a pointer
            // could dangle if the sensor were deleted before the commit. If it is gone by then,
            // nothing is held or released.
            after_commit([q] {
                if (sensor_t* x = find_sensor(q)) sensor_set_biorhythm_output_hold(x, q.status);
            });
            if (type == 1) Sensor_update_db(*s);
            return true;
        }
    }
    return false;
}

}  // namespace

bool sensor_identity_valid(const char* gwSn, uint32_t devType, uint32_t channel, uint32_t address,
                           uint32_t instanceNo) {
    // At most 17 characters are read, and exactly 12 are required: a serial of 11 or 13 characters
    // fails, as does a null pointer.
    if (!gwSn || strnlen(gwSn, 17) != 12) return false;
    for (int i = 0; i < 12; ++i)
        if (hex_value(gwSn[i]) < 0) return false;
    return (devType == DEV_TYPE_MOTION || devType == DEV_TYPE_ILLUMINANCE) && channel <= 3 && address <= 63 &&
           instanceNo <= 31;
}

sensor_model_backup::sensor_model_backup() {
    Lock lk;
    // The list and its count are taken under one lock, so they belong to the same state.
    list_ = copy_sensors(pulbicSenor.sensor, &ok_);
    number_ = pulbicSenor.number;
}

sensor_model_backup::~sensor_model_backup() {
    // Frees whichever list the object holds at the end: the unused copy, or the replaced model
    // after restore(). Neither is reachable from pulbicSenor, so no lock is taken.
    for (sensor_t* s = list_; s;) {
        sensor_t* n = s->next;
        free_sensor(s);
        s = n;
    }
}

void sensor_model_backup::restore() {
    Lock lk;
    // Swaps the lists instead of copying, so restoring needs no memory and cannot fail for lack of
    // it. Call it once, since a second call would swap the changed list back. Pointers into the
    // replaced model die with the backup.
    sensor_t* now = pulbicSenor.sensor;
    pulbicSenor.sensor = list_;
    pulbicSenor.number = number_;
    list_ = now;  // freed with the backup
}

void sensor_init() {
    Lock lk;
    for (sensor_t* s = pulbicSenor.sensor; s;) {
        sensor_t* n = s->next;
        free_sensor(s);
        s = n;
    }
    // The head is cleared under the same lock as the frees, so no other holder of the lock can see
    // freed sensors.
    pulbicSenor.sensor = nullptr;
    pulbicSenor.number = 0;
}

void sensor_gloable_init() {
    // The order matters: the old list and queue are emptied before the database start-up calls,
    // and the run state is set up after them because it works on the sensors present. Call it
    // without the sensor lock, which sensor_init takes itself.
    sensor_init();
    sensor_strategy_clear();
    sensor_device_db_init();
    sensor_pragamer_db_init();
    sensor_runStatusInit();
    show_sensor_list();
    LOG_DEBUG("sensor_device_init successed!\n");
}

void show_sensor_list() {
    Lock lk;
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        LOG_DEBUG("[%s]---- devType:%04X,channel:%d,addr:%d,gwsn:%s,linkFlag=%04X", __func__, s->devType, s->channel,
                  s->address, s->gwSn, s->LinkFlag);
        LOG_DEBUG("[%s]----sensor status:%d,instanceNo:%d,runStatus:%d", __func__, s->status, s->instanceNo,
                  s->runStatus);
        for (link_sensor_t* l = s->link_sensor; l; l = l->next)
            LOG_DEBUG("link_sensor devType:%04X,channel:%d,addr:%d,gwsn:%s", l->devType, l->channel, l->address,
                      l->gwSn);
        for (sensorDpid_t* n = s->sensorDpid; n; n = n->next) {
            // The relay flag belongs to the sensor, so the same value is printed for each of its
            // nodes.
            LOG_DEBUG("dpid:%d,sendMulicastFlag:%d", n->dpid, s->sendMulicastFlag);
            for (runCondition_t* c = n->runCondition; c; c = c->next)
                LOG_DEBUG("runCondition devType:%04X,addr:%d,dpid:%d", c->devType, c->address, c->dpid);
            for (sensorGwobj_t* g = n->sensorGwobj; g; g = g->next) {
                LOG_DEBUG("sensorGwobj sn:%s", g->gwSn);
                for (outObj_t* o = g->outObj; o; o = o->next)
                    LOG_DEBUG("outObj devType:%04X,addr:%d", o->devType, o->address);
            }
        }
    }
}

int insert_Sensor(sensor_t sensor, sensorDpid_t node, uint8_t tag) {
    Lock lk;
    // The work sits in a separate locked function so that the switching functions can insert while
    // they already hold the lock.
    return insert_sensor_locked(sensor, node, tag);
}

int insert_sensor_link(sensor_t sensor, link_sensor_t link, uint8_t type) {
    // Both identities are checked before the model is touched, so a bad link leaves the source
    // sensor unchanged as well.
    if (!sensor_identity_valid(sensor.gwSn, sensor.devType, sensor.channel, sensor.address, sensor.instanceNo) ||
        !sensor_identity_valid(link.gwSn, link.devType, link.channel, link.address, link.instanceNo)) {
        FLOG(HISTORY_TYPE_DEVCIE,
             "reject invalid sensor link before memory update source:%.16s/%u/%u/%u/%u target:%.16s/%u/%u/%u/%u",
             sensor.gwSn, sensor.devType, sensor.channel, sensor.address, sensor.instanceNo, link.gwSn, link.devType,
             link.channel, link.address, link.instanceNo);
        return -1;
    }
    link.gwSn[sizeof link.gwSn - 1] = 0;
    Lock lk;
    LOG_DEBUG("in sensor type:%d,channel:%d,addr:%d,gwsn:%s", sensor.devType, sensor.channel, sensor.address,
              sensor.gwSn);
    // The loop does not stop at the first match: with instance 0 in the request, the link is added
    // to every instance of the source address.
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        if (!same_sensor(s, sensor)) continue;
        LOG_DEBUG("cur sensor type:%d,channel:%d,addr:%d,gwsn:%s,link_sensor status:%d", s->devType, s->channel,
                  s->address, s->gwSn, link.status);
        // A link to a sensor with another serial number turns on relaying for this sensor, even if
        // the link turns out to exist already.
        if (!sn_eq(link.gwSn, s->gwSn)) s->sendMulicastFlag = 1;
        bool have = false;
        link_sensor_t** tail = &s->link_sensor;
        // There is no early exit, so tail reaches the end of the list in the case where the link
        // has to be appended.
        for (; *tail; tail = &(*tail)->next)
            if (same_link(*tail, link)) have = true;
        // An existing link keeps its stored status; changing that is the job of the switching
        // functions.
        if (have) continue;
        auto* l = new (std::nothrow) link_sensor_t(link);
        if (!l) {
            LOG_DEBUG("[%s]--malloc error!", "sensor_add_link");
            continue;
        }
        l->next = nullptr;
        *tail = l;
        LOG_DEBUG("link_sensor address:%d", link.address);
        // One bit per enabled link: a disabled link takes no bit and clears no other link's.
        if (link.status == 1) set_lowest_clear_bit(&s->LinkFlag);
        if (type == 1) Sensor_insert_link_db(*s, link);
    }
    return 0;
}

int insert_Sensor_obj(sensor_t sensor, sensorDpid_t node, outObj_t object, uint8_t tag) {
    Lock lk;
    sensor_t* s = find_sensor(sensor);
    // Neither a sensor nor a node is created here, so both must have been inserted first;
    // otherwise the output is dropped and 0 is returned.
    if (!s) return 0;
    // Once set (a remote output or link) the relay flag stays: a later local output keeps it.
    if (sensor.sendMulicastFlag) s->sendMulicastFlag = 1;
    sensorDpid_t* n = find_node(s, node.dpid);
    if (!n) return 0;
    object.gwSn[sizeof object.gwSn - 1] = 0;
    sensorGwobj_t** tail = &n->sensorGwobj;
    sensorGwobj_t* g = nullptr;
    for (; *tail; tail = &(*tail)->next)
        if (sn_eq((*tail)->gwSn, object.gwSn)) {
            g = *tail;
            break;
        }
    // The first output for a gateway creates that gateway's set, so each serial number has one set
    // per node.
    if (!g) {
        g = new (std::nothrow) sensorGwobj_t{};
        if (!g) {
            LOG_DEBUG("[%s]--malloc error!", "sensor_add_gwobj");
            return 0;
        }
        snprintf(g->gwSn, sizeof g->gwSn, "%s", object.gwSn);
        if (!n->sensorGwobj)
            LOG_DEBUG("add gw obj head devType:%04X", object.devType);
        else
            LOG_DEBUG("add gw obj new devType:%04X,gwsn:%s", object.devType, object.gwSn);
        *tail = g;
    }
    sensor_device_add(s, n, g, object, tag);
    // The binding waits for the commit, then finds the sensor again by identity, and does nothing
    // if it is missing or in ordinary mode.
    after_commit([sensor] { bind_outputs(sensor); });
    return 0;
}

int insert_Sensor_condition(sensor_t sensor, sensorDpid_t node, runCondition_t c, uint8_t tag) {
    Lock lk;
    sensor_t* s = find_sensor(sensor);
    if (!s) return 0;
    sensorDpid_t* n = find_node(s, node.dpid);
    if (!n) return 0;
    // The value array has 8 entries, so a count of 12 is cut to 8 before it is used as a copy
    // length.
    if (c.valueNum > 8) c.valueNum = 8;
    c.gwSn[sizeof c.gwSn - 1] = 0;
    runCondition_t** tail = &n->runCondition;
    runCondition_t* found = nullptr;
    for (; *tail; tail = &(*tail)->next) {
        runCondition_t* r = *tail;
        if (r->devType == c.devType && r->channel == c.channel && r->address == c.address && r->dpid == c.dpid &&
            r->instanceNo == c.instanceNo && sn_eq(r->gwSn, c.gwSn)) {
            found = r;
            break;
        }
    }
    if (found) {
        LOG_DEBUG("update condition num:%d", c.valueNum);
        found->valueNum = c.valueNum;
        found->instanceNo = c.instanceNo;
        // Clearing first stops old values from showing through: when 4 values are replaced by 2,
        // entries 2 to 7 end up zero.
        memset(found->value, 0, sizeof found->value);
        memcpy(found->value, c.value, c.valueNum * sizeof c.value[0]);
    } else {
        auto* r = new (std::nothrow) runCondition_t{};
        if (!r) {
            fprintf(stderr, "runCondition_t pNew! \n");
            LOG_DEBUG("[%s],malloc error!", "sensor_add_codition");
            return 0;
        }
        *r = c;
        memset(r->value, 0, sizeof r->value);
        memcpy(r->value, c.value, c.valueNum * sizeof c.value[0]);
        r->next = nullptr;
        if (!n->runCondition)
            LOG_DEBUG("add head runCondition type:%04X, dpid:%d", c.devType, c.dpid);
        else
            LOG_DEBUG("add new runCondition type:%04X, dpid:%d", c.devType, c.dpid);
        *tail = r;
        // Takes the cleaned entry back, so the row is written without leftover values beyond
        // valueNum.
        c = *r;
    }
    // Reached for a new condition and for an updated one alike, so the database call must cope
    // with a row that already exists.
    if (tag == 1) Sensor_insert_condition_db(*s, *n, found ? *found : c);
    return 0;
}

int delete_sensor_condition(sensor_t sensor, sensorDpid_t node, const runCondition_t* condition) {
    Lock lk;
    sensor_t* s = find_sensor(sensor);
    sensorDpid_t* n = s ? find_node(s, node.dpid) : nullptr;
    if (!n) return 0;
    if (condition) {
        runCondition_t c = *condition;
        c.gwSn[sizeof c.gwSn - 1] = 0;
        // The row is deleted only when the condition was found in memory; an unknown one leaves
        // both sides as they are.
        if (delete_sensor_condition_data(n, c)) Sensor_delete_condition_db(*s, *n, c);
        return 0;
    }
    while (runCondition_t* r = n->runCondition) {
        // The entry is unlinked first but freed last, since the database call still reads its
        // identity.
        n->runCondition = r->next;
        Sensor_delete_condition_db(*s, *n, *r);
        delete r;
    }
    return 0;
}

int delete_sensor_device(sensor_t sensor, sensorDpid_t node, const outObj_t* object) {
    Lock lk;
    sensor_t* s = find_sensor(sensor);
    sensorDpid_t* n = s ? find_node(s, node.dpid) : nullptr;
    if (!n) return 0;
    if (!object) {
        for (sensorGwobj_t* g = n->sensorGwobj; g;) {
            sensorGwobj_t* gn = g->next;
            free_list(g->outObj);
            delete g;
            g = gn;
        }
        // The head is cleared before the database call, which receives the node and must not find
        // freed sets in it.
        n->sensorGwobj = nullptr;
        Sensor_delete_output_db(*s, *n, nullptr);
        return 0;
    }
    for (sensorGwobj_t* g = n->sensorGwobj; g; g = g->next) {
        if (!sn_eq(g->gwSn, object->gwSn)) continue;
        for (outObj_t** p = &g->outObj; *p; p = &(*p)->next) {
            outObj_t* o = *p;
            if (o->devType == object->devType && o->channel == object->channel && o->address == object->address) {
                LOG_DEBUG("delete devType:%d", o->devType);
                *p = o->next;
                delete o;
                // The entry is already freed, so the caller's object supplies the identity. That
                // object must therefore not point into the model. A gateway set left without
                // outputs stays in the list.
                Sensor_delete_output_db(*s, *n, object);
                return 0;
            }
        }
    }
    LOG_INFO("no outObj delete!\n");
    return 0;
}

int delete_sensor_link(sensor_t sensor, const link_sensor_t* link) {
    Lock lk;
    sensor_t* s = find_sensor(sensor);
    if (!s) return 0;
    if (link) {
        link_sensor_t l = *link;
        l.gwSn[sizeof l.gwSn - 1] = 0;
        // The link's state is noted before the removal frees it. Only an enabled link had a bit,
        // so removing a disabled one leaves LinkFlag alone.
        uint8_t was_on = 0;
        for (const link_sensor_t* x = s->link_sensor; x; x = x->next)
            if (same_link(x, l)) was_on = x->status == 1;
        if (delete_link_data(s, l)) {
            Sensor_delete_link_db(*s, l);
            if (was_on) clear_lowest_set_bit(&s->LinkFlag);
        }
        return 0;
    }
    while (link_sensor_t* l = s->link_sensor) {
        s->link_sensor = l->next;
        // Each row is deleted while its link still exists, because the call needs the identity.
        Sensor_delete_link_db(*s, *l);
        delete l;
    }
    // No link is left: only the sensor's own enabled state counts.
    s->LinkFlag &= 1u;
    return 0;
}

int delete_sensor_all(sensor_t sensor) {
    sensor_t ident{};
    {
        // The inner block limits the lock to the model change, so the identity clean-up at the end
        // runs after it is released.
        Lock lk;
        // Removes one sensor, the first match. With instance 0 and several instances at an
        // address, the others stay.
        sensor_t** p = &pulbicSenor.sensor;
        while (*p && !same_sensor(*p, sensor)) p = &(*p)->next;
        if (!*p) {
            LOG_INFO("no sensor deleted!\n");
            return 0;
        }
        sensor_t* s = *p;
        // Rows of conditions, outputs and nodes go before the sensor's own row, while the lists
        // that name them are still intact.
        for (sensorDpid_t* n = s->sensorDpid; n; n = n->next) {
            for (runCondition_t* c = n->runCondition; c; c = c->next) Sensor_delete_condition_db(*s, *n, *c);
            Sensor_delete_output_db(*s, *n, nullptr);
            SensorDpid_delete_db(*s, *n);
        }
        for (link_sensor_t* l = s->link_sensor; l; l = l->next) Sensor_delete_link_db(*s, *l);
        Sensor_delete_db(*s);
        delete_sensor_mode_db(*s);
        *p = s->next;
        // A copy of the identity outlives the sensor for the last clean-up step. Its pointers are
        // cleared because the lists behind them are about to be freed.
        ident = *s;
        ident.sensorDpid = nullptr;
        ident.link_sensor = nullptr;
        ident.next = nullptr;
        free_sensor(s);
        if (pulbicSenor.number) --pulbicSenor.number;
    }
    clear_sensor_identity_links_db(ident);
    return 0;
}

int clear_sensor_channel_data(const char* gwsn, uint16_t channel) {
    // The type and the zeros only fill the other arguments, so this tests the serial number alone;
    // the channel is tested separately.
    if (!sensor_identity_valid(gwsn, DEV_TYPE_MOTION, 0, 0, 0) || channel > 3) return -1;
    // Each round finds one sensor and deletes it. The lock is released in between because
    // delete_sensor_all takes it itself, and the fixed bound ends the loop even if sensors are
    // added meanwhile.
    for (int i = 0; i < 256; ++i) {
        sensor_t ident{};
        bool found = false;
        {
            Lock lk;
            for (sensor_t* s = pulbicSenor.sensor; s; s = s->next)
                if (s->channel == channel && sn_eq(s->gwSn, gwsn)) {
                    ident.devType = s->devType;
                    ident.channel = s->channel;
                    ident.address = s->address;
                    ident.instanceNo = s->instanceNo;
                    snprintf(ident.gwSn, sizeof ident.gwSn, "%s", s->gwSn);
                    found = true;
                    break;
                }
        }
        if (!found) break;
        // Exact instance: instance 0 would otherwise leave others of the address behind.
        delete_sensor_all(ident);
    }
    {
        Lock lk;
        uint16_t count = 0;
        for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
            ++count;
            // The position moves on only when a link is kept; after a removal it already refers to
            // the next one.
            for (link_sensor_t** p = &s->link_sensor; *p;) {
                link_sensor_t* l = *p;
                if (l->channel == channel && sn_eq(l->gwSn, gwsn)) {
                    *p = l->next;
                    delete l;
                } else {
                    p = &l->next;
                }
            }
            // Rebuilds the flag from the remaining links instead of clearing bits one by one. An
            // enabled sensor with links on, off and on gets bits 0, 1 and 2, which is 0x7.
            uint32_t flag = s->LinkFlag & 1u;
            int bit = 1;
            for (link_sensor_t* l = s->link_sensor; l; l = l->next)
                if (l->status != 0) {
                    // Shifting a 32-bit value by 32 is undefined, so links beyond the 31st enabled
                    // one get no bit.
                    if (bit < 32) flag |= 1u << bit;
                    ++bit;
                }
            s->LinkFlag = flag;
            if (s->link_sensor_mem.channel == channel && sn_eq(s->link_sensor_mem.gwSn, gwsn))
                s->link_sensor_mem = link_sensor_t{};
        }
        // The count is taken afresh from the list, so it agrees with what is really there.
        pulbicSenor.number = count;
    }
    // The links dropped above had no row deleted one by one; the stored side is left to this call,
    // and its result is the function's result.
    return clear_sensor_channel_db(gwsn, channel);
}

int delete_sensor_data_byGwsn(const char* gwsn) {
    // Only a well-formed serial number names another gateway's sensors.
    if (!sensor_identity_valid(gwsn, DEV_TYPE_MOTION, 0, 0, 0)) return 0;
    // One lock covers the whole walk, so other holders of the lock see either all of this
    // gateway's sensors or none.
    Lock lk;
    for (sensor_t** p = &pulbicSenor.sensor; *p;) {
        sensor_t* s = *p;
        if (!sn_eq(s->gwSn, gwsn)) {
            p = &s->next;
            continue;
        }
        for (link_sensor_t* l = s->link_sensor; l; l = l->next) Sensor_delete_link_db(*s, *l);
        delete_sensor_mode_db(*s);
        *p = s->next;
        free_sensor(s);
        if (pulbicSenor.number) --pulbicSenor.number;
    }
    return 0;
}

int set_sensor_onoff(sensor_t sensor, uint8_t type) {
    sensor.gwSn[sizeof sensor.gwSn - 1] = 0;
    Lock lk;
    if (onoff_walk(sensor, type, false)) return 0;
    // An unknown sensor is created only when the change is to be stored, and its row is written
    // only if the identity was accepted. The lock is held from the search to the insert, so no
    // other thread can add the same sensor in between.
    if (type == 1 && insert_sensor_locked(sensor, sensorDpid_t{}, 0) == 0) Sensor_insert_db(sensor);
    return 0;
}

int set_sensor_onoff_by_panel(sensor_t sensor, uint8_t type, uint8_t instanceNo) {
    sensor.gwSn[sizeof sensor.gwSn - 1] = 0;
    Lock lk;
    // The event goes out before the model is searched, so it is sent for an unknown sensor too.
    // Address 5 becomes 11 and the highest, 63, becomes 127, which fits the byte. The separate
    // instanceNo argument goes into the event, while matching uses sensor.instanceNo.
    set_onoff_dali2_event(static_cast<uint8_t>(2 * sensor.address + 1), static_cast<uint8_t>(sensor.channel),
                          instanceNo, sensor.status == 1 ? 0x62 : 0x63);
    if (onoff_walk(sensor, type, true)) return 0;
    // Unlike set_sensor_onoff, switching off an unknown sensor does not create it.
    if (type == 1 && sensor.status == 1 && insert_sensor_locked(sensor, sensorDpid_t{}, 0) == 0) {
        // The row must exist for its status to be written.
        Sensor_insert_db(sensor);
    }
    return 0;
}

int get_sensor_status(sensor_t sensor) {
    Lock lk;
    const sensor_t* s = find_sensor(sensor);
    // -1 keeps an unknown sensor apart from a disabled one, whose status is 0.
    return s ? s->status : -1;
}

int get_sensor_status(device_infor_class d) {
    sensor_t q{};
    snprintf(q.gwSn, sizeof q.gwSn, "%.16s", board_common_infor.boardSn);
    q.devType = d.mDevType;
    q.channel = d.channel;
    q.address = d.mDevAddr;
    // The first of two instances, number 0, is looked up as 1. A device with a single instance
    // uses 0, which matches whatever instance is stored.
    q.instanceNo = d.instanceValue > 1 ? static_cast<uint8_t>(d.instanceNo + 1) : 0;
    return get_sensor_status(q);
}


// Takes no lock itself, so a sensor from the model must be passed with the lock held, as
// after_commit arranges for onoff_walk.
void sensor_set_biorhythm_output_hold(sensor_t* sensor, uint8_t hold) {
    if (!sensor) return;
    const std::string me = own_sn();
    // Unlike bind_outputs, this covers the outputs of every node, though again only those of this
    // gateway.
    for (sensorDpid_t* n = sensor->sensorDpid; n; n = n->next)
        for (sensorGwobj_t* g = n->sensorGwobj; g; g = g->next) {
            if (me != g->gwSn) continue;
            // The two lowest bits are always added to the output's own: a proDpid of 4 is held as
            // 7, and 0 as 3.
            for (outObj_t* o = g->outObj; o; o = o->next)
                biorhythm_set_sensor_hold(o->devType, o->channel, o->address, o->proDpid | 3, hold);
        }
}
