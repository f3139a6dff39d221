// Sensor rule tree of the single-bus program: one list of sensors under one lock, each with its
// event dpids (run conditions, outputs grouped per owning gateway) and its linked sensors.
#include "sensor/sensor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "device/device_report.h"
#include "group/group.h"
#include "platform/effect_hold.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "scene/scene.h"
#include "sensor/sensorDb.h"

// Edits the in-memory sensor model and, where the operation calls for it, the matching database
// rows in the same step. The records passed in serve as keys: an operation finds the sensor, then
// the dpid, then the gateway group, and changes nodes that are allocated and freed by hand.
// Parents must be inserted before their children, since a condition, output or link whose sensor
// is not held is dropped with result 0. The mutex is not recursive and stays locked during the
// database calls, so nothing called under it may lock it again. Deletes free the leaves before the
// nodes that own them, and sensor_model_backup can swap a whole earlier tree back in.
pulbicSenor_t pulbicSenor{};

namespace {

// The flag is tested at every use, so output can be switched while the program runs, and the
// arguments are evaluated only when it is on. The do/while form makes it one statement, which the
// unbraced if/else pairs below depend on.
#define SENSOR_DEBUG(...)                                                  \
    do {                                                                   \
        if (function_infor.sensor_debug_flag.load()) LOG_DEBUG(__VA_ARGS__); \
    } while (0)

// calloc leaves every pointer, counter and flag of the node zero, and the inserts rely on that for
// the fields they do not set. Nodes made here must be released with free, not delete. Null comes
// back when memory runs out, so each caller has to test it.
template <typename T>
T* new_node(const char* fail = "sensor_t pNew! \n") {
    T* n = static_cast<T*>(calloc(1, sizeof(T)));
    if (!n) fprintf(stderr, "%s", fail);
    return n;
}

// Walks the links themselves rather than the nodes, so an empty list needs no special case: head
// then is the link that gets written. The next pointer of n must already be null, because it is
// not cleared here.
template <typename T>
void append(T** head, T* n) {
    while (*head) head = &(*head)->next;
    *head = n;
}

// The caller holds the sensor lock, and the pointer is good only as long as that lock is kept. The
// key is type, channel, address and gateway serial together.
sensor_t* find_sensor(const sensor_t& k) {
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next)
        if (sensor_same(*s, k)) return s;
    return nullptr;
}

// Takes a null sensor and gives null for it, so callers can pass the result of find_sensor
// straight in and test only the dpid.
sensorDpid_t* find_dpid(sensor_t* s, uint8_t dpid) {
    for (sensorDpid_t* d = s ? s->sensorDpid : nullptr; d; d = d->next)
        if (d->dpid == dpid) return d;
    return nullptr;
}

// The values are left out on purpose of the key: a condition that differs only in its values
// counts as the same one and gets updated instead of added twice.
bool cond_same(const runCondition_t& a, const runCondition_t& b) {
    return a.dpid == b.dpid && a.address == b.address && a.devType == b.devType && a.channel == b.channel &&
           sn_eq(a.gwSn, b.gwSn);
}

void sensor_add_dpid(sensor_t* s, const sensorDpid_t& in) {
    SENSOR_DEBUG("sensor randge:[%d %d]", in.luxValue[0], in.luxValue[1]);
    // A dpid already held only takes the new light range; its conditions and outputs stay
    // attached.
    if (sensorDpid_t* d = find_dpid(s, in.dpid)) {
        d->luxValue[0] = in.luxValue[0];
        d->luxValue[1] = in.luxValue[1];
        return;
    }
    auto* n = new_node<sensorDpid_t>();
    if (!n) return;
    n->dpid = in.dpid;
    n->luxValue[0] = in.luxValue[0];
    n->luxValue[1] = in.luxValue[1];
    if (!s->sensorDpid) SENSOR_DEBUG("sensorDpid head dpid:%d,tag:%d", in.dpid, 0);
    else SENSOR_DEBUG("add new sensorDpid dpid:%d", in.dpid);
    append(&s->sensorDpid, n);
}

// Unlink routines: the first node with the key goes; 1 when one went.
int delete_sensor_condition_data(runCondition_t** head, const runCondition_t& k) {
    if (!*head) {
        printf("[%s]-->list is null\n", "delete_sensor_condition_data");
        return 0;
    }
    // p points at the link that leads to the node, either the head or a next field, so taking out
    // the first node works like any other. The other unlink routines walk the same way.
    for (runCondition_t** p = head; *p; p = &(*p)->next) {
        if (cond_same(**p, k)) {
            runCondition_t* n = *p;
            SENSOR_DEBUG("delete condition type:%04X", n->devType);
            SENSOR_DEBUG("delete condition dpid:%d", n->dpid);
            *p = n->next;
            free(n);
            return 1;
        }
    }
    SENSOR_DEBUG("[%s]---no outObj delete!\n", "delete_sensor_condition_data");
    return 0;
}

// The gateway serial is not compared, because the list handed in belongs to one gateway group.
// Type, channel and address are enough within it.
int delete_sensor_obj(outObj_t** head, const outObj_t& k) {
    if (!*head) {
        printf("[%s]-->list is null\n", "delete_sensor_obj");
        return 0;
    }
    for (outObj_t** p = head; *p; p = &(*p)->next) {
        if ((*p)->devType == k.devType && (*p)->channel == k.channel && (*p)->address == k.address) {
            outObj_t* n = *p;
            *p = n->next;
            free(n);
            return 1;
        }
    }
    LOG_INFO("no outObj delete!\n");
    return 0;
}

// Frees the group node alone. Its output list has to be emptied first, or those nodes would be
// lost.
int delete_sensor_gwObj(sensorGwobj_t** head, const sensorGwobj_t* g) {
    if (!*head) {
        printf("[%s]-->list is null\n", "delete_sensor_gwObj");
        return 0;
    }
    for (sensorGwobj_t** p = head; *p; p = &(*p)->next) {
        if (sn_eq((*p)->gwSn, g->gwSn)) {
            sensorGwobj_t* n = *p;
            *p = n->next;
            free(n);
            return 1;
        }
    }
    return 0;
}

// A delete names the link by its place (channel, address, gateway); the command carries no type.
int delete_link_data(link_sensor_t** head, const link_sensor_t& k) {
    if (!*head) {
        printf("[%s]-->list is null\n", "delete_link_data");
        return 0;
    }
    for (link_sensor_t** p = head; *p; p = &(*p)->next) {
        if (link_same_place(**p, k)) {
            link_sensor_t* n = *p;
            *p = n->next;
            free(n);
            return 1;
        }
    }
    return 0;
}

// Matches by pointer, not by key, so k must be a node of this list. Only the node itself is freed;
// its dpids and links must be gone before the call.
int delete_sensor(sensor_t** head, const sensor_t* k) {
    if (!*head) {
        printf("[%s]-->list is null\n", "delete_sensor");
        return 0;
    }
    for (sensor_t** p = head; *p; p = &(*p)->next) {
        if (*p == k) {
            sensor_t* n = *p;
            *p = n->next;
            free(n);
            return 1;
        }
    }
    LOG_INFO("no sensor deleted!\n");
    return 0;
}

// Matches by pointer like delete_sensor, and expects clear_dpid to have emptied the node already.
int delete_sensor_dpid(sensorDpid_t** head, const sensorDpid_t* d) {
    if (!*head) {
        printf("[%s]-->list is null\n", "delete_sensor_dpid");
        return 0;
    }
    for (sensorDpid_t** p = head; *p; p = &(*p)->next) {
        if (*p == d) {
            *p = d->next;
            free(const_cast<sensorDpid_t*>(d));
            return 1;
        }
    }
    return 0;
}

// Empties a dpid node; with rows, each row is deleted as its record goes.
void clear_dpid(const sensor_t& s, sensorDpid_t* d, bool rows) {
    // Each row is deleted while its record still exists, as the record supplies the key. The dpid
    // node itself stays linked, and the caller removes it.
    while (runCondition_t* c = d->runCondition) {
        if (rows) Sensor_delete_condition_db(s, *d, *c);
        d->runCondition = c->next;
        free(c);
    }
    while (sensorGwobj_t* g = d->sensorGwobj) {
        while (outObj_t* o = g->outObj) {
            if (rows) Sensor_delete_output_db(s, *d, o);
            g->outObj = o->next;
            free(o);
        }
        d->sensorGwobj = g->next;
        free(g);
    }
}

// Copies level by level: after the sensors, each child list is copied again and its pointer
// replaced, so that freeing one tree leaves the other intact. Source and copy are walked in step,
// which needs a copied list never to be longer than its source. One ok flag is handed to every
// copy, so a shortage at any level can be reported.
sensor_t* copy_sensors(const sensor_t* from, bool* ok) {
    sensor_t* head = copy_list_malloc(from, ok);
    for (sensor_t* s = head; s; s = s->next, from = from->next) {
        s->link_sensor = copy_list_malloc(from->link_sensor, ok);
        s->sensorDpid = copy_list_malloc(from->sensorDpid, ok);
        const sensorDpid_t* fd = from->sensorDpid;
        for (sensorDpid_t* d = s->sensorDpid; d; d = d->next, fd = fd->next) {
            d->runCondition = copy_list_malloc(fd->runCondition, ok);
            d->sensorGwobj = copy_list_malloc(fd->sensorGwobj, ok);
            const sensorGwobj_t* fg = fd->sensorGwobj;
            for (sensorGwobj_t* g = d->sensorGwobj; g; g = g->next, fg = fg->next) g->outObj = copy_list_malloc(fg->outObj, ok);
        }
    }
    return head;
}

// Frees memory only; clear_dpid is told to leave the rows alone. The head is null afterwards, so
// the list can be used again at once.
void free_sensors(sensor_t** head) {
    while (sensor_t* s = *head) {
        while (sensorDpid_t* d = s->sensorDpid) {
            clear_dpid(*s, d, false);
            s->sensorDpid = d->next;
            free(d);
        }
        while (link_sensor_t* l = s->link_sensor) {
            s->link_sensor = l->next;
            free(l);
        }
        *head = s->next;
        free(s);
    }
}

// Bindings of the occupied event to the devices, groups and scenes it drives on this gateway,
// so that a hand control of them reaches the sensor.
void bind_occupied_outputs(const sensor_t& key) {
    // The sensor is looked up again by key instead of being passed as a pointer, since this may
    // run later, when the node could have been deleted. In that case the null results end the
    // function below.
    sensor_t* s = find_sensor(key);
    sensorDpid_t* d = find_dpid(s, 2);
    // Dpid 2 is the occupied event. A sensor in ordinary mode gets no bindings.
    if (!d || s->sensor_mode.type == SENSOR_MODE_ORDINARY) return;
    sensorGwobj_t* g = d->sensorGwobj;
    while (g && !sn_eq_text(g->gwSn, board_common_infor.boardSn)) g = g->next;
    // Outputs owned by other gateways are not bound here; without a group carrying this board's
    // serial there is nothing to do.
    if (!g) return;
    for (outObj_t* o = g->outObj; o; o = o->next) {
        if (o->devType == SENSOR_OUT_SCENE) {
            set_scene_device_beyond_automate(s, o->address, o->brightness, 1);
        } else if (o->devType == SENSOR_OUT_GROUP) {
            set_group_device_beyond_automate(s, o->address, o->brightness, 1);
        } else {
            device_infor_class dev{};
            dev.mDevType = o->devType;
            dev.channel = o->channel;
            dev.mDevAddr = o->address;
            set_device_beyond_automate(dev, sensor_binding(*s, o->brightness));
        }
    }
}

}  // namespace

// Enabled links are packed in list order and a disabled one takes no bit, so a bit number is not a
// link's position. With the sensor on and link states 1, 0, 1 the result is 1 + 2 + 4 = 7; states
// 1, 1, 0 give 7 as well. Any nonzero status of the sensor counts as on, but a link must hold
// exactly 1.
uint32_t sensor_link_flag(const sensor_t& s) {
    uint32_t f = s.status ? 1u : 0u;
    int bit = 1;
    // The limit keeps the shift below the width of the 32-bit flag, so enabled links after the
    // 31st are not represented.
    for (const link_sensor_t* l = s.link_sensor; l && bit < 32; l = l->next)
        if (l->status == 1) f |= 1u << bit++;
    return f;
}

// List and count are taken under one lock, so they belong to the same state of the model.
sensor_model_backup::sensor_model_backup() {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    list_ = copy_sensors(pulbicSenor.sensor, &ok_);
    number_ = pulbicSenor.number;
}

// Frees whichever list the object holds: the unused copy, or after restore() the tree that was
// replaced. No lock is needed, as that list is no longer reachable from the model.
sensor_model_backup::~sensor_model_backup() { free_sensors(&list_); }

// Swaps the lists instead of copying, so it needs no memory and cannot fail halfway. Pointers into
// the replaced tree become invalid when the backup is destroyed. Call it once at most, since a
// second call would swap the replaced list back in.
void sensor_model_backup::restore() {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    sensor_t* now = pulbicSenor.sensor;
    pulbicSenor.sensor = list_;
    pulbicSenor.number = number_;
    list_ = now;  // freed with the backup
}

// Code that holds this lock must not call the model operations, which lock the same mutex and
// would deadlock.
void entry_lock_sensor() { pulbicSenor.mutex.lock(); }
void entry_unlock_sensor() { pulbicSenor.mutex.unlock(); }

void sensor_init() {
    sensor_strategy_clear();  // the queue's lock comes before the sensor lock
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    free_sensors(&pulbicSenor.sensor);
    pulbicSenor.number = 0;
    // Runs with the sensor lock held, so it must not take that lock itself.
    sensor_argv_clear();
}

// Returns 0 on every path, also when memory runs out, so the result does not tell whether the
// sensor was added. The sensor's own row is not written here; tag only affects a log line.
int insert_Sensor(sensor_t in, sensorDpid_t dpid, uint8_t tag) {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    // The last byte is forced to zero because the serial is later printed and compared as text; at
    // most 16 characters count.
    in.gwSn[sizeof in.gwSn - 1] = 0;
    if (sensor_t* s = find_sensor(in)) {
        // A sensor inserted again starts its run over: idle, first step, no times. Its status,
        // mode, links and existing dpids are kept; only the light-control flag is taken from the
        // input.
        s->runStatus = 0;
        s->threeStepStatus = 0;
        s->runTimeFirst = s->runTimeFirstOld = s->runTimeEnd = s->runTimeEndOld = 0;
        s->luxRunFlag = in.luxRunFlag;
        // Dpid 0 means that no event comes with the call, only the sensor itself.
        if (dpid.dpid != 0) sensor_add_dpid(s, dpid);
        return 0;
    }
    auto* n = new_node<sensor_t>();
    if (!n) return 0;
    // The fields are taken over one by one, so the caller's list pointers and run state do not get
    // into the model. What is not named here stays zero from new_node.
    n->devType = in.devType;
    n->channel = in.channel;
    n->address = in.address;
    n->status = in.status;
    n->luxAddress = in.luxAddress;
    n->luxChannel = in.luxChannel;
    n->luxRange[0] = in.luxRange[0];
    n->luxRange[1] = in.luxRange[1];
    n->luxRunFlag = in.luxRunFlag;
    copy_sn(n->gwSn, in.gwSn);
    n->sensor_mode.type = SENSOR_MODE_ORDINARY;
    n->sensor_mode.timeValue = n->sensor_mode.timeValueOld = -1;
    // A new sensor has no links yet, so only bit 0 can be set.
    n->LinkFlag = in.status == 1 ? 1 : 0;
    if (in.status != 1 && tag == 0) SENSOR_DEBUG("sensor  address:%d disable", in.address);
    if (!pulbicSenor.sensor) SENSOR_DEBUG("sensor head devType:%04X", in.devType);
    else SENSOR_DEBUG("add new sensor devType:%04X", in.devType);
    if (dpid.dpid != 0) sensor_add_dpid(n, dpid);
    append(&pulbicSenor.sensor, n);
    ++pulbicSenor.number;
    SENSOR_DEBUG("sensor_num:%d\n", pulbicSenor.number);
    return 0;
}

int insert_Sensor_condition(sensor_t sensor, sensorDpid_t dpid, runCondition_t c, uint8_t tag) {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    sensor_t* s = find_sensor(sensor);
    sensorDpid_t* d = find_dpid(s, dpid.dpid);
    // Covers both an unknown sensor and an unknown dpid: the condition is dropped, and no row is
    // written either.
    if (!d) return 0;
    // valueNum bounds the use of value, which has 8 entries, so a count of 12 becomes 8. With a
    // count of 3 the loop below clears entries 3 to 7, so leftovers from the caller are not kept.
    if (c.valueNum > SENSOR_COND_VALUES) c.valueNum = SENSOR_COND_VALUES;
    for (int i = c.valueNum; i < SENSOR_COND_VALUES; ++i) c.value[i] = 0;
    c.gwSn[sizeof c.gwSn - 1] = 0;
    // The whole record is copied into the node later, and append does not clear next; a pointer
    // left by the caller would join a foreign list to this one.
    c.next = nullptr;
    runCondition_t* found = nullptr;
    // Runs to the end of the list but keeps the first match.
    for (runCondition_t* p = d->runCondition; p; p = p->next)
        if (cond_same(*p, c)) found = found ? found : p;
    if (found) {
        found->valueNum = c.valueNum;
        std::memcpy(found->value, c.value, sizeof c.value);
        if (!found->next) LOG_DEBUG("update condition num:%d", c.valueNum);
    } else {
        auto* n = new_node<runCondition_t>("runCondition_t pNew! \n");
        if (n) {
            *n = c;
            if (!d->runCondition) SENSOR_DEBUG("add head runCondition type:%04X, dpid:%d", c.devType, c.dpid);
            else SENSOR_DEBUG("add new runCondition type:%04X, dpid:%d", c.devType, c.dpid);
            append(&d->runCondition, n);
        }
    }
    // The same insert call serves an added and an updated condition, unlike outputs, which have a
    // separate update call.
    if (tag != 0) Sensor_insert_condition_db(*s, *d, c);
    return 0;
}

int insert_Sensor_obj(sensor_t sensor, sensorDpid_t dpid, outObj_t o, uint8_t tag) {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    sensor_t* s = find_sensor(sensor);
    if (!s) return 0;
    // The flag is only ever raised here: an output sent without it leaves a flag set earlier in
    // place.
    if (sensor.sendMulicastFlag) s->sendMulicastFlag = 1;
    o.gwSn[sizeof o.gwSn - 1] = 0;
    o.colour[sizeof o.colour - 1] = 0;
    if (sensorDpid_t* d = find_dpid(s, dpid.dpid)) {
        sensorGwobj_t* g = d->sensorGwobj;
        while (g && !sn_eq(g->gwSn, o.gwSn)) g = g->next;
        // The first output for a gateway creates its group; later ones with the same serial join
        // it, so a dpid holds one group per gateway.
        if (!g) {
            g = new_node<sensorGwobj_t>();
            if (g) {
                copy_sn(g->gwSn, o.gwSn);
                if (!d->sensorGwobj) SENSOR_DEBUG("add gw obj head devType:%04X", o.devType);
                else SENSOR_DEBUG("add gw obj new devType:%04X,gwsn:%s", o.devType, reinterpret_cast<char*>(o.gwSn));
                append(&d->sensorGwobj, g);
            }
        }
        if (g) {
            SENSOR_DEBUG("pro dpid:%d,outboj addr:%d", o.proDpid, o.address);
            outObj_t* have = g->outObj;
            while (have && !(have->devType == o.devType && have->channel == o.channel &&
                             have->address == o.address && sn_eq(have->gwSn, o.gwSn)))
                have = have->next;
            if (have) {
                // Only the settings are replaced. The control flags luxFlag, DimmerCtrlflag and
                // luxOtherFlag keep their values, so an update does not reset a regulation in
                // progress.
                have->proDpid = o.proDpid;
                have->status = o.status;
                have->brightness = o.brightness;
                have->white = o.white;
                have->amber = o.amber;
                have->cctValue = o.cctValue;
                std::memcpy(have->colour, o.colour, sizeof o.colour);
                if (tag != 0) Sensor_update_output_db(*s, *d, o);
            } else if (auto* n = new_node<outObj_t>()) {
                *n = o;
                // A new output starts with clear control flags, whatever the caller's record held.
                n->luxFlag = n->DimmerCtrlflag = n->luxOtherFlag = 0;
                n->next = nullptr;
                append(&g->outObj, n);
                if (tag != 0) Sensor_insert_output_db(*s, *d, o);
            }
        }
    }
    // Other modules hear of the outputs once a stored change is on disk.
    if (!effect_hold_defer([sensor] {
            // The deferred call runs without this function's lock and so takes it itself; it must
            // not be run inside this call, where that would deadlock. The lambda keeps a copy of
            // the sensor as key, not a pointer into the tree. When nothing is deferred, the
            // binding is made at once under the lock already held.
            std::lock_guard<std::mutex> relock(pulbicSenor.mutex);
            bind_occupied_outputs(sensor);
        }))
        bind_occupied_outputs(sensor);
    return 0;
}

int insert_sensor_link(sensor_t sensor, link_sensor_t link, uint8_t type) {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    link.gwSn[sizeof link.gwSn - 1] = 0;
    link.next = nullptr;
    LOG_DEBUG("in sensor type:%d,channel:%d,addr:%d,gwsn:%s", sensor.devType, sensor.channel, sensor.address,
              reinterpret_cast<char*>(sensor.gwSn));
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        LOG_DEBUG("cur sensor type:%d,channel:%d,addr:%d,gwsn:%s,link_sensor status:%d", s->devType, s->channel,
                  s->address, reinterpret_cast<char*>(s->gwSn), link.status);
        if (!sensor_same(*s, sensor)) continue;
        LOG_DEBUG("link_sensor address:%d", link.address);
        bool have = false;
        // A link with the same type, place and gateway is left as it is, and a different status in
        // the new record is not taken over.
        for (link_sensor_t* l = s->link_sensor; l; l = l->next) have = have || link_same(*l, link);
        if (have) continue;
        auto* n = new_node<link_sensor_t>();
        if (!n) continue;
        *n = link;
        n->dpid = 0;
        append(&s->link_sensor, n);
        // Computed after the append, because the flag is derived from the list as it now stands.
        s->LinkFlag = sensor_link_flag(*s);
        if (type != 0) Sensor_insert_link_db(*s, link);
    }
    return 0;
}

// An occupancy sensor runs light-level control only while a light condition is left: without
// this its occupied events would keep restarting a loop of a condition that is gone.
static void drop_light_control_without_condition(sensor_t* s) {
    // Light sensors are left untouched; the rule concerns the other types.
    if (s->devType == SENSOR_TYPE_LIGHT) return;
    for (const sensorDpid_t* d = s->sensorDpid; d; d = d->next)
        for (const runCondition_t* c = d->runCondition; c; c = c->next)
            if (c->devType == SENSOR_TYPE_LIGHT) return;
    // Reached only when no dpid of the sensor has a light condition. One that remains under
    // another event is enough to keep the control running.
    s->luxRunFlag = 0;
    s->luxRunStatus = 0;
}

// A null condition empties the whole list of the dpid; otherwise the one with the same key goes.
// Only the model is changed, and no condition row is deleted here.
int delete_sensor_condition(sensor_t sensor, sensorDpid_t dpid, const runCondition_t* c) {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    sensor_t* s = find_sensor(sensor);
    sensorDpid_t* d = find_dpid(s, dpid.dpid);
    if (!d) return 0;
    if (!c) {
        while (runCondition_t* n = d->runCondition) {
            d->runCondition = n->next;
            free(n);
        }
    } else {
        runCondition_t k = *c;
        k.gwSn[sizeof k.gwSn - 1] = 0;
        delete_sensor_condition_data(&d->runCondition, k);
    }
    // Must follow the removal, as it checks what is left. s cannot be null here, because a dpid
    // was found in it.
    drop_light_control_without_condition(s);
    return 0;
}

// A null output removes every gateway group of the dpid with its outputs; otherwise one output
// goes. Bindings made earlier by insert_Sensor_obj are not touched here.
int delete_sensor_device(sensor_t sensor, sensorDpid_t dpid, const outObj_t* o) {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    sensor_t* s = find_sensor(sensor);
    sensorDpid_t* d = find_dpid(s, dpid.dpid);
    if (!d) return 0;
    if (!o) {
        while (sensorGwobj_t* g = d->sensorGwobj) {
            while (outObj_t* n = g->outObj) {
                g->outObj = n->next;
                free(n);
            }
            // Called once per gateway group with no particular output, so a dpid without groups
            // makes no database call.
            Sensor_delete_output_db(*s, *d, nullptr);
            // g is the head of the list, so the search by serial finds this very node first.
            delete_sensor_gwObj(&d->sensorGwobj, g);
        }
        return 0;
    }
    outObj_t k = *o;
    k.gwSn[sizeof k.gwSn - 1] = 0;
    for (sensorGwobj_t* g = d->sensorGwobj; g; g = g->next) {
        if (!sn_eq(g->gwSn, k.gwSn)) continue;
        LOG_DEBUG("delete devType:%d", s->devType);
        // The row is deleted only when the model held the output, so an unknown one leaves the
        // database alone.
        if (delete_sensor_obj(&g->outObj, k)) Sensor_delete_output_db(*s, *d, &k);
        // A group that lost its last output goes too, so that no empty group is left behind.
        if (!g->outObj) delete_sensor_gwObj(&d->sensorGwobj, g);
        // The loop has to end here: g may just have been freed, and stepping on would read its
        // next pointer.
        break;
    }
    return 0;
}

int delete_sensor_link(sensor_t sensor, link_sensor_t link) {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    sensor_t* s = find_sensor(sensor);
    if (!s) return 0;
    link.gwSn[sizeof link.gwSn - 1] = 0;
    link_sensor_t k = link;
    bool found = false;
    for (link_sensor_t* l = s->link_sensor; l; l = l->next)
        if (link_same_place(*l, link)) {
            // The request names only the place, so the stored link is copied to give the row
            // delete its type as well. The copy also outlives the node, which is freed before the
            // row is deleted.
            k = *l;
            found = true;
            break;
        }
    if (found && delete_link_data(&s->link_sensor, k)) {
        Sensor_delete_link_db(*s, k);
        // The bits of later links move down: with two enabled links and the sensor on the flag is
        // 7, and after one is deleted it is 3.
        s->LinkFlag = sensor_link_flag(*s);
    }
    return 0;
}

// Works from the leaves upward, because each row delete needs the records above it as key. An
// unknown sensor also gives 0.
int delete_sensor_all(sensor_t sensor) {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    sensor_t* s = find_sensor(sensor);
    if (!s) return 0;
    while (sensorDpid_t* d = s->sensorDpid) {
        clear_dpid(*s, d, true);
        // Comes after the dpid's conditions and outputs are gone and before its node is freed, as
        // the node is still read here.
        SensorDpid_delete_db(*s, *d);
        delete_sensor_dpid(&s->sensorDpid, d);
    }
    while (link_sensor_t* l = s->link_sensor) {
        // The copy supplies the key for the row delete, which runs after the node is freed.
        link_sensor_t k = *l;
        s->link_sensor = l->next;
        free(l);
        Sensor_delete_link_db(*s, k);
    }
    // The node is freed before the last two row deletes, so they work from this copy of its key.
    sensor_t key = *s;
    key.sensorDpid = nullptr;
    key.link_sensor = nullptr;
    delete_sensor(&pulbicSenor.sensor, s);
    Sensor_delete_db(key);
    delete_sensor_mode_db(key);
    return 0;
}

// Makes the row deletes of delete_sensor_all without freeing anything, so the two must be kept in
// step when a new kind of row is added. The rows are found through the model, so this has to run
// while the sensor is still in memory.
void delete_sensor_rows(uint16_t devType, uint16_t channel, uint16_t address, const char* gwSn) {
    sensor_t k{};
    k.devType = devType;
    k.channel = channel;
    k.address = address;
    // A null serial is looked up as empty text, which keeps copy_sn from reading through a null
    // pointer.
    copy_sn(k.gwSn, reinterpret_cast<const uint8_t*>(gwSn ? gwSn : ""));
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    const sensor_t* s = find_sensor(k);
    if (!s) return;
    for (sensorDpid_t* d = s->sensorDpid; d; d = d->next) {
        for (runCondition_t* c = d->runCondition; c; c = c->next) Sensor_delete_condition_db(*s, *d, *c);
        for (sensorGwobj_t* g = d->sensorGwobj; g; g = g->next)
            for (outObj_t* o = g->outObj; o; o = o->next) Sensor_delete_output_db(*s, *d, o);
        SensorDpid_delete_db(*s, *d);
    }
    for (link_sensor_t* l = s->link_sensor; l; l = l->next) Sensor_delete_link_db(*s, *l);
    sensor_t key = *s;
    // The child lists are still in use by the model here, so the key goes out without pointers to
    // them.
    key.sensorDpid = nullptr;
    key.link_sensor = nullptr;
    Sensor_delete_db(key);
    delete_sensor_mode_db(key);
}

void delete_sensor_all(uint16_t devType, uint16_t channel, uint16_t address, const char* gwSn) {
    sensor_t k{};
    k.devType = devType;
    k.channel = channel;
    k.address = address;
    copy_sn(k.gwSn, reinterpret_cast<const uint8_t*>(gwSn ? gwSn : ""));
    // Calls the overload that takes a record, which does the locking; a lock here would deadlock.
    delete_sensor_all(k);
}

// Takes out one sensor per call, so a caller clearing a whole gateway repeats it until it gives 0.
int delete_sensor_data_byGwsn(const char* gwsn) {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    sensor_t* s = pulbicSenor.sensor;
    while (s && !sn_eq_text(s->gwSn, gwsn ? gwsn : "")) s = s->next;
    if (!s) return 0;
    while (sensorDpid_t* d = s->sensorDpid) {
        // Conditions and outputs leave memory only, with their rows untouched, whereas the link
        // rows and the mode row below are deleted.
        clear_dpid(*s, d, false);
        s->sensorDpid = d->next;
        free(d);
    }
    while (link_sensor_t* l = s->link_sensor) {
        Sensor_delete_link_db(*s, *l);
        s->link_sensor = l->next;
        free(l);
    }
    // Needs the sensor as key and therefore comes before its node is freed.
    delete_sensor_mode_db(*s);
    delete_sensor(&pulbicSenor.sensor, s);
    return 1;
}

// Holds the lock for the whole listing, so the output shows one consistent state. The outputs
// themselves appear only when the sensor debug flag is on.
void show_sensor_list() {
    std::lock_guard<std::mutex> lk(pulbicSenor.mutex);
    LOG_DEBUG("%s", "");
    for (sensor_t* s = pulbicSenor.sensor; s; s = s->next) {
        LOG_DEBUG("sensor :%04X,channel:%d,addr:%d,gwsn:%s,linkFlag=%04X, status:%d", s->devType, s->channel,
                  s->address, reinterpret_cast<char*>(s->gwSn), s->LinkFlag, s->status);
        for (sensorDpid_t* d = s->sensorDpid; d; d = d->next) {
            LOG_DEBUG("dpid:%d,sendMulicastFlag:%d,luxValue[0]:%d,luxValue[1]:%d", d->dpid, s->sendMulicastFlag,
                      d->luxValue[0], d->luxValue[1]);
            for (sensorGwobj_t* g = d->sensorGwobj; g; g = g->next) {
                LOG_DEBUG("sensorGwobj sn:%s", reinterpret_cast<char*>(g->gwSn));
                for (outObj_t* o = g->outObj; o; o = o->next)
                    SENSOR_DEBUG("outObj devType:%04X,addr:%d", o->devType, o->address);
            }
        }
    }
}
