// Device registry of the single-bus program and its start-up.
#include "device/device.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "dali/frame_ring.h"
#include "dali/uart.h"
#include "device/deviceDb.h"
#include "device/devParamerDb.h"
#include "device/device_bus_read.h"
#include "ota/ota_core.h"

// Keeps the devices of the bus as records on a circular list and runs the start-up that fills it.
// Stored rows enter through device_paramer_database_init and devices found on the bus through
// insert_device_db; both append a record and raise the totals in device_public, which removal has
// to lower again. The device mutex covers insertion from the bus and removal, while a separate
// list of read results has its own mutex. Start-up builds the list head and frame queues, loads
// the database, starts the UART and bus sequence, and raises its flags last.
public_device_mutex_t public_device_mutex;
device_t device_public;
public_get_device_t public_get_device;
std::atomic<uint8_t> read_device_init_flag{0};
std::atomic<uint8_t> gloable_device_init_finish{0};

namespace {

// Optional hooks supplied by the device model; read through device_model_ops, which copes with
// null.
std::atomic<const device_model_ops_t*> g_model{nullptr};
std::atomic<time_t (*)()> g_clock{nullptr};

// Addresses 0 to 31 go to lo and 32 to 63 to hi: address 37 sets bit 5 of hi, 0x20. From 64 on no
// bit is set, which also keeps the shift below the width of the word.
void set_addr_bit(uint32_t& hi, uint32_t& lo, uint16_t addr) {
    if (addr < 32)
        lo |= 1u << addr;
    else if (addr < 64)
        hi |= 1u << (addr - 32);
}

void stamp_period(device_data_class& d) {
    const time_t now = device_now();
    // localtime_r counts years from 1900 and months from 0, so a tm_year of 125 is recorded as
    // 2025 and a tm_mon of 0 as month 1. The time comes from device_now, so a clock that was set
    // applies here too.
    struct tm t {};
    localtime_r(&now, &t);
    d.recordYear = static_cast<uint16_t>(t.tm_year + 1900);
    d.recordMon = static_cast<uint8_t>(t.tm_mon + 1);
    d.recordDay = static_cast<uint8_t>(t.tm_mday);
    d.recordHour = static_cast<uint8_t>(t.tm_hour);
}

// Thresholds a lamp gets until it is configured: the same as a stored row with zeros.
void threshold_defaults(device_paramer_t& p) {
    // Fills zeros only, so limits the caller did supply are kept.
    if (p.runningTimeThreshold == 0) p.runningTimeThreshold = 4320;
    if (p.tempThreshold == 0) p.tempThreshold = 40;
    if (p.runningTimeMax == 0) p.runningTimeMax = 8760;
    if (p.tempMax == 0) p.tempMax = 90;
}

// The class follows the type code, whatever the caller filled in.
uint8_t class_of(uint16_t type) { return is_gear_type(type) ? GEAR_TYPE_E : DEVICE_TYPE_E; }

// The new record's own pointers are set first, and head's prev last, because the line before it
// still needs the old tail. In an empty list the old tail is head itself, so the same four steps
// work.
void link_tail(public_device_t* head, public_device_t* r) {
    r->node_device.prev = head->node_device.prev;
    r->node_device.next = &head->node_device;
    head->node_device.prev->next = &r->node_device;
    head->node_device.prev = &r->node_device;
}

void free_groups(public_device_t* r) {
    while (r->beyond_group) {
        // The successor has to be read before the entry is freed.
        beyond_group_t* n = r->beyond_group->next;
        free(r->beyond_group);
        r->beyond_group = n;
    }
}

// The stored binding rows are rewritten from the record's list, then the list is freed.
void write_back_bindings(public_device_t* r) {
    // The old rows go first, otherwise each write-back would add the same bindings again. The loop
    // leaves the record's list empty, so the free_bindings call inside unlink_free later finds
    // nothing to free twice.
    delete_device_bind_automate_db(r->mDeviceInfor);
    while (r->bind_automate) {
        bind_automate_t* n = r->bind_automate->next;
        insert_device_bind_automate_db(r->mDeviceInfor, *r->bind_automate);
        free(r->bind_automate);
        r->bind_automate = n;
    }
}

// Frees the list in memory and leaves the stored rows as they are, in contrast to
// write_back_bindings.
void free_bindings(public_device_t* r) {
    while (r->bind_automate) {
        bind_automate_t* n = r->bind_automate->next;
        free(r->bind_automate);
        r->bind_automate = n;
    }
}

// Neither adjusts the totals nor saves bindings; a caller that needs either does it beforehand.
// The record is gone afterwards, so a loop has to have read the next pointer already.
void unlink_free(public_device_t* r) {
    r->node_device.prev->next = r->node_device.next;
    r->node_device.next->prev = r->node_device.prev;
    free_groups(r);
    free_bindings(r);
    free(r);
}

// Reads the record's class, so it has to run before the record is freed. The zero checks keep an
// unsigned count from wrapping round to its largest value.
void count_removed(const public_device_t* r) {
    if (r->mDeviceInfor.dt == GEAR_TYPE_E) {
        if (device_public.gearSum) --device_public.gearSum;
    } else if (device_public.deviceNum) {
        --device_public.deviceNum;
    }
    if (device_public.allNumber) --device_public.allNumber;
}

void log_summary() {
    LOG_DEBUG("deviceNum:%d,gearSum:%d", device_public.deviceNum, device_public.gearSum);
    LOG_DEBUG("gearAddr:%04X%04X,deviceAddr:%04X%04X", device_public.gearAddrH, device_public.gearAddrL,
              device_public.deviceAddrH, device_public.deviceAddrL);
}

void load_memberships(public_device_t* r) {
    sync_device_bind_automate_db(r->mDeviceInfor, &r->bind_automate);
    // Here -1 stands for no group. Only a positive result replaces it, so a hook returning 5
    // stores 5, while 0, a negative result or a missing hook leaves -1.
    r->mDeviceInfor.owneDaliGroup = -1;
    const auto& m = device_model_ops();
    if (m.sync_group_db_device) {
        const int mask = m.sync_group_db_device(&r->beyond_group, r->mDeviceInfor);
        if (mask > 0) r->mDeviceInfor.owneDaliGroup = mask;
    }
}

}  // namespace

// Keeps the pointer and not a copy, so the table has to stay alive for as long as it is installed.
void device_model_ops_set(const device_model_ops_t* ops) { g_model.store(ops); }

const device_model_ops_t& device_model_ops() {
    // With nothing installed an empty table is returned, so callers can test a single hook for
    // null without first testing the table.
    static const device_model_ops_t none{};
    const device_model_ops_t* m = g_model.load();
    return m ? *m : none;
}

void device_set_clock(time_t (*now)()) { g_clock.store(now); }

// Falls back to the system time until a clock is set, and again once null is set.
time_t device_now() {
    time_t (*c)() = g_clock.load();
    return c ? c() : time(nullptr);
}

void device_lock_entry() { public_device_mutex.device_mutex.lock(); }
// The result is 0 when the lock was taken and non-zero when it was busy, the reverse of try_lock.
// Only after 0 must device_unlock_entry follow.
int device_trylock_entry() { return public_device_mutex.device_mutex.try_lock() ? 0 : 1; }
void device_unlock_entry() { public_device_mutex.device_mutex.unlock(); }

// Returns 0 for a new record, 1 when the device was known and has been refreshed, and -1 when the
// registry is not ready or memory ran out. It works on the list in memory, and the last argument
// is not used.
int insert_device_db(device_infor_class info, device_paramer_t paramer, device_data_class data, uint16_t) {
    public_device_t* head = public_device_mutex.public_device;
    // Both are set up by device_registry_init; without the head there is no list to walk or append
    // to.
    if (!device_public.public_device_mutex || !head) {
        FLOG(HISTORY_TYPE_DEVICE, "[STARTUP][DEVICE_NOT_READY] action:skip_insert type:%04X addr:%u", info.mDevType,
             info.mDevAddr);
        return -1;
    }
    // The class decides which totals and address bits change below, so it is derived from the type
    // before anything uses it.
    info.dt = class_of(info.mDevType);
    info.uniqueSn[sizeof info.uniqueSn - 1] = 0;
    int result = 0;
    device_lock_entry();
    public_device_t* found = nullptr;
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        public_device_t* r = device_of(n);
        if (r->mDeviceInfor.channel == info.channel && r->mDeviceInfor.mDevAddr == info.mDevAddr &&
            r->mDeviceInfor.mDevType == info.mDevType) {
            found = r;
            break;
        }
    }
    if (found) {
        // A known device is back online with its miss counter cleared. Its parameters and measured
        // data stay; those passed in are ignored apart from the fields set below.
        found->onoffline = 1;
        found->deviceOnoffCount = 0;
        found->cheakFlag = 0;
        if (info.dt == GEAR_TYPE_E) {
            found->daliGrpAndSceneFlag = 0;
        } else {
            found->mDeviceInfor.instanceNo = info.instanceNo;
            found->_dev_source_state_ = FROM_BUS_DALI;
            // For these two sensor types the status delivered now replaces the one on record;
            // other input types keep theirs.
            if (info.mDevType == 0x0201 || info.mDevType == 0x0202) found->mDeviceIotData.status = data.status;
        }
        result = 1;
    } else {
        LOG_DEBUG("device type:%04X,channel:%d,addr:%d,instanceNo:%d", info.mDevType, info.channel, info.mDevAddr,
                  info.instanceNo);
        // Zeroed memory gives empty group and binding lists and cleared flags, which
        // load_memberships and the freeing code rely on.
        auto* r = static_cast<public_device_t*>(calloc(1, sizeof(public_device_t)));
        if (!r) {
            printf("new: %s\n", strerror(errno));
            device_unlock_entry();
            return -1;
        }
        ++device_public.allNumber;
        device_infor_class& d = r->mDeviceInfor;
        d.mVendorCode = info.mVendorCode;
        d.mDevType = info.mDevType;
        d.channel = info.channel;
        d.mDevAddr = info.mDevAddr;
        d.instanceNo = info.instanceNo;
        d.instanceValue = info.instanceValue;
        d.isUniqueId = info.isUniqueId;
        d.dt = info.dt;
        std::memcpy(d.uniqueSn, info.uniqueSn, sizeof d.uniqueSn);
        r->_dev_source_state_ = FROM_BUS_DALI;
        r->device_paramer = paramer;
        r->mDeviceData = data;
        if (d.dt == GEAR_TYPE_E) {
            ++device_public.gearSum;
            set_addr_bit(device_public.gearAddrH, device_public.gearAddrL, d.mDevAddr);
            // A newly found gear starts from these two power figures whatever the caller passed.
            // This has to follow the copy of paramer, which would otherwise overwrite them.
            r->device_paramer.maxPower = 10.0f;
            r->device_paramer.standbyPower = 0.01f;
            threshold_defaults(r->device_paramer);
            // Replaces the FROM_BUS_DALI mark set above, so a new gear can be told apart from one
            // restored from the database.
            r->_dev_source_state_ = FROM_NEW_INSERT;
        } else {
            if (d.mDevType == 0x0201 || d.mDevType == 0x0202) {
                LOG_DEBUG("############### sensor maddr:%04X,addr:%d,instanceNo:%d", d.mDevAddr, d.mDevAddr & 0xFF,
                          d.instanceNo);
                r->mDeviceIotData.status = data.status;
            }
            set_addr_bit(device_public.deviceAddrH, device_public.deviceAddrL, d.mDevAddr);
            ++device_public.deviceNum;
        }
        // Comes after data was copied in, so the recording period starts now and not at whatever
        // date the caller's structure held.
        stamp_period(r->mDeviceData);
        r->mDeviceData.timeOpen = 0;
        r->mDeviceData.cTimedown = 0;
        r->mDeviceData.xH = r->mDeviceData.xS = 0;
        r->mDeviceData.mode_switch = 0;
        r->deviceOnoffCount = 0;
        r->onoffline = 1;
        r->updateFlag = 1;
        d.owneDaliGroup = -1;
        load_memberships(r);
        // Linked as the last step, when identity, parameters and memberships are complete.
        link_tail(head, r);
    }
    device_unlock_entry();
    log_summary();
    return result;
}

// Builds a record from a stored row. It does not look for an existing record, so the loaders check
// with record_exists first, and it does not take the device lock. The returned record belongs to
// the registry and must not be freed by the caller; null means there was no list head or no
// memory.
public_device_t* device_paramer_database_init(device_infor_class info, device_paramer_t paramer) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return nullptr;
    auto* r = static_cast<public_device_t*>(calloc(1, sizeof(public_device_t)));
    if (!r) {
        printf("new: %s\n", strerror(errno));
        return nullptr;
    }
    ++device_public.allNumber;
    r->device_paramer = paramer;
    device_infor_class& d = r->mDeviceInfor;
    d.mVendorCode = info.mVendorCode;
    d.mDevType = info.mDevType;
    d.channel = info.channel;
    d.mDevAddr = info.mDevAddr;
    d.instanceValue = info.instanceValue;
    // The class given in info is not used; the type code decides, as in insert_device_db.
    d.dt = class_of(info.mDevType);
    d.isUniqueId = info.isUniqueId;
    std::memcpy(d.uniqueSn, info.uniqueSn, sizeof d.uniqueSn);
    d.uniqueSn[sizeof d.uniqueSn - 1] = 0;
    if (d.dt == GEAR_TYPE_E) {
        ++device_public.gearSum;
        // Stored power figures are kept and only zeros replaced: 0 becomes 10.0 while 36.5 stays,
        // whereas a gear newly found on the bus always starts at the defaults.
        if (r->device_paramer.maxPower == 0) r->device_paramer.maxPower = 10.0f;
        if (r->device_paramer.standbyPower == 0) r->device_paramer.standbyPower = 0.01f;
        const auto& m = device_model_ops();
        // The identity has to be filled in by now, since the hook gets it to find the figures of
        // this device.
        if (m.device_energy_init) m.device_energy_init(&r->mDeviceIotData, d);
        LOG_DEBUG("yearEnergy:%.2f", r->mDeviceIotData.yearEnergy);
        LOG_DEBUG("monthEnergy:%.2f", r->mDeviceIotData.monthEnergy);
        LOG_DEBUG("dayEnergy:%.2f", r->mDeviceIotData.dayEnergy);
        LOG_DEBUG("energyWrite:%.2f", r->mDeviceIotData.energyWrite);
    } else {
        ++device_public.deviceNum;
        // A light sensor (0x0202) starts with status 0, other input devices with 1.
        r->mDeviceIotData.status = d.mDevType == 0x0202 ? 0 : 1;
    }
    stamp_period(r->mDeviceData);
    LOG_DEBUG("###############new channel:%d, paramer sn:%s,isUniqueId:%d", d.channel, d.uniqueSn, d.isUniqueId);
    FLOG(HISTORY_TYPE_DEVICE, "[STARTUP][DEVICE_RESTORED] type:%04X ch:%u addr:%u sn:%s", d.mDevType, d.channel,
         d.mDevAddr, d.uniqueSn);
    r->onoffline = 1;
    r->updateFlag = 1;
    r->_dev_source_state_ = FROM_DATEBASE;
    d.owneDaliGroup = -1;
    // Only gear gets its groups and bindings here; an input device keeps the -1 set above and
    // empty lists.
    if (d.dt == GEAR_TYPE_E) load_memberships(r);
    link_tail(head, r);
    return r;
}

void delete_public_device_database(device_infor_class info, uint8_t type) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return;
    info.uniqueSn[sizeof info.uniqueSn - 1] = 0;
    device_lock_entry();
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        public_device_t* r = device_of(n);
        const device_infor_class& d = r->mDeviceInfor;
        // Type 0 matches by type, channel and address, any other value by serial number. An empty
        // serial number matches nothing; otherwise it would hit the first record that has none.
        const bool match = type == 0 ? (d.mDevType == info.mDevType && d.channel == info.channel &&
                                        d.mDevAddr == info.mDevAddr)
                                     : (info.uniqueSn[0] && std::strcmp(d.uniqueSn, info.uniqueSn) == 0);
        if (!match) continue;
        // Group entries go with the record; stored bindings outlive it (both removal paths).
        free_groups(r);
        // The bindings have to be saved while the record is intact, and the totals lowered before
        // the free, because both steps read the record.
        write_back_bindings(r);
        count_removed(r);
        unlink_free(r);
        LOG_DEBUG("device allNumber:%d", device_public.allNumber);
        LOG_DEBUG("delete device successed!");
        // Removes one record at most. Going on would also read the next pointer of a record that
        // was just freed.
        break;
    }
    device_unlock_entry();
}

void clear_device_all_cache(uint8_t type) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return;
    // Does not wait: when another holder has the lock, nothing is removed and the caller gets no
    // sign of it beyond the log.
    const int rc = device_trylock_entry();
    if (rc != 0) {
        LOG_DEBUG("err:%d", rc);
        return;
    }
    LOG_DEBUG("[%s]----------type:%d", "delete_all_device", type);
    // Type 1 removes gear, type 2 input devices, and any other value clears everything.
    const bool all = type != 1 && type != 2;
    for (list_device_head* n = head->node_device.next; n != &head->node_device;) {
        // Saved first because the record may be freed before the loop moves on.
        list_device_head* next = n->next;
        public_device_t* r = device_of(n);
        if (!all) LOG_DEBUG("device addr:%d,dt:%d", r->mDeviceInfor.mDevAddr, r->mDeviceInfor.dt);
        if (all || r->mDeviceInfor.dt == type) {
            LOG_DEBUG("delete addr:%d", r->mDeviceInfor.mDevAddr);
            free_groups(r);
            write_back_bindings(r);
            unlink_free(r);
        }
        n = next;
    }
    LOG_DEBUG("delete device successed!!! type:%d", type);
    device_t& p = device_public;
    if (type == 1) {
        // The totals are corrected once for the whole class and not per record. With 30 gears
        // among 42 devices 12 remain; if the class count were larger than the total, the result is
        // 0 and not a wrapped number.
        p.allNumber = p.gearSum <= p.allNumber ? static_cast<uint16_t>(p.allNumber - p.gearSum) : 0;
        p.gearSum = 0;
        p.gearAddrH = p.gearAddrL = 0;
    } else if (type == 2) {
        p.allNumber = p.deviceNum <= p.allNumber ? static_cast<uint16_t>(p.allNumber - p.deviceNum) : 0;
        p.deviceNum = 0;
        p.deviceAddrH = p.deviceAddrL = 0;
    } else {
        p.gearSum = p.deviceNum = 0;
        p.allNumber = 0;
        p.gearAddrH = p.gearAddrL = p.deviceAddrH = p.deviceAddrL = 0;
    }
    device_unlock_entry();
}

void device_mark_online_from_reply(public_device_t* r, uint16_t cmd) {
    if (!r) return;
    // Logged only when the reply changes something worth knowing, so regular polling of a healthy
    // device does not fill the log.
    if (!r->onoffline || r->deviceOnoffCount || r->cheakFlag)
        FLOG(HISTORY_TYPE_DEVICE,
             "[POLL][REPLY] ch:%u addr:%u type:%04X cmd:%04X was_online:%u misses:%u action:clear_misses",
             r->mDeviceInfor.channel, r->mDeviceInfor.mDevAddr, r->mDeviceInfor.mDevType, cmd, r->onoffline,
             r->deviceOnoffCount);
    r->onoffline = 1;
    r->gearInitFlag = 1;
    r->routeStatusFlag = 1;
    // Misses have to start again from zero, or earlier ones would count towards the next outage.
    r->deviceOnoffCount = 0;
}

// Returns 1 when an entry was removed, 0 when none matched and -1 for a null or empty list.
int beyond_group_delete(beyond_group_t** head, uint16_t groupId) {
    if (!head || !*head) {
        printf("[%s]-->local  list is null\n", "beyond_group_delete");
        return -1;
    }
    // Walks the links and not the entries, so removing the first entry updates the caller's head
    // in the same way as any other.
    for (beyond_group_t** p = head; *p; p = &(*p)->next)
        if ((*p)->groupId == groupId) {
            beyond_group_t* n = *p;
            *p = n->next;
            free(n);
            return 1;
        }
    return 0;
}

int deleteDeviceBindAutomate(bind_automate_t** head, bind_automate_t b) {
    if (!head || !*head) {
        printf("[%s]-->local  list is null\n", "deleteDeviceBindAutomate");
        return -1;
    }
    // The binding is a copy; terminating its serial number bounds the comparison below.
    b.sn[sizeof b.sn - 1] = 0;
    for (bind_automate_t** p = head; *p; p = &(*p)->next) {
        bind_automate_t* n = *p;
        // All four values have to agree. The same address with another serial number is a
        // different binding and stays.
        if (n->devType == b.devType && n->address == b.address && n->channel == b.channel &&
            std::strcmp(n->sn, b.sn) == 0) {
            *p = n->next;
            LOG_DEBUG("[%s]delete bind addr:%d", "deleteDeviceBindAutomate", b.address);
            free(n);
            return 1;
        }
    }
    return 0;
}

// The caller has to store the returned head, because adding to an empty list creates a new one. A
// device already listed is left unchanged, values included.
iot_device_t* read_device_add(iot_device_t* head, iot_device_t e) {
    iot_device_t** tail = &head;
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->address == e.address && (*tail)->channel == e.channel && (*tail)->devType == e.devType)
            return head;
    auto* n = static_cast<iot_device_t*>(calloc(1, sizeof(iot_device_t)));
    // Without memory the entry is dropped and the list comes back as it was.
    if (!n) return head;
    *n = e;
    // The copy brought along the caller's link, which has to be cut so that the list ends here.
    n->next = nullptr;
    *tail = n;
    LOG_DEBUG("[%s] devtype:%04X,addr:%d", "read_device_add", e.devType, e.address);
    return head;
}

// A missing entry gives -1, the same as an empty list, unlike the two delete functions above,
// which return 0 for it.
int iot_device_delete(iot_device_t** head, iot_device_t e) {
    if (!head || !*head) {
        printf("[%s]-->local  list is null\n", "iot_device_delete");
        return -1;
    }
    for (iot_device_t** p = head; *p; p = &(*p)->next) {
        iot_device_t* n = *p;
        if (n->address == e.address && n->channel == e.channel && n->devType == e.devType) {
            *p = n->next;
            free(n);
            return 1;
        }
    }
    return -1;
}

void update_device_data_bus(iot_device_t e) {
    // This list is guarded by its own mutex, not by the device lock, so bus results can be stored
    // while the registry is in use.
    std::lock_guard<std::mutex> lock(public_get_device.mutex);
    for (iot_device_t* n = public_get_device.rDeviceData; n; n = n->next) {
        // Fills entries that are already listed; a result for a device nobody added is dropped.
        if (n->devType != e.devType || n->channel != e.channel || n->address != e.address) continue;
        n->status = e.status;
        n->white = e.white;
        n->amber = e.amber;
        n->bright_value = e.bright_value;
        n->cct_value = e.cct_value;
        n->h_value = e.h_value;
        n->s_value = e.s_value;
        n->v_value = e.v_value;
        // Marks that the values were filled in. It is set under the same lock as they are, so a
        // reader holding the lock never sees the flag with half the values.
        n->flag = 1;
        LOG_DEBUG("[%s]--devtype:%04X,channel:%d,addr:%d,flag:%d", "update_device_data_bus", n->devType, n->channel,
                  n->address, n->flag);
        break;
    }
}

void device_registry_init() {
    read_device_init_flag = 0;
    device_public.public_device_mutex = &public_device_mutex;
    device_public.gearSum = device_public.gearSumOld = device_public.deviceNum = 0;
    device_public.allNumber = 0;
    std::memset(device_public.grpInitBuf, 0, sizeof device_public.grpInitBuf);
    // The head is created once; a later call keeps the existing list.
    if (!public_device_mutex.public_device) {
        auto* head = static_cast<public_device_t*>(calloc(1, sizeof(public_device_t)));
        if (!head) {
            printf("head: %s\n", strerror(errno));
            ota_end_process(1);
        }
        // Linked to itself, head forms an empty circle, which lets the list walks and link_tail do
        // without a null check.
        head->node_device.next = head->node_device.prev = &head->node_device;
        public_device_mutex.public_device = head;
    }
    // The frame queues have to be ready before the database load, which may queue the default
    // colour-temperature step.
    frame_init();
    mqtt_frame_init();
    sensor_frame_init();
    deviceBusFrameInit();
    // Comes last because it appends records behind the head and needs the totals already reset.
    dev_paramer_db_init(0);
}

void device_init() {
    device_registry_init();
    FLOG(HISTORY_TYPE_DEVICE, "[STARTUP][DEVICE_RUNTIME_READY] action:start_uart");
    // Starts the UART only after the stored devices are restored, so bus traffic meets a filled
    // registry.
    dali_gloable_init();
    const auto& m = device_model_ops();
    // A model with its own start-up sequence replaces the general one entirely; the two are not
    // combined.
    if (m.startup_bus_sequence)
        m.startup_bus_sequence();
    else
        device_startup_bus_sequence();
    LOG_DEBUG("[%s] gearSum:%d", "device_init", device_public.gearSum);
    // Raised once the bus sequence has returned, so it does not signal merely that the database
    // was loaded.
    read_device_init_flag = 1;
}

void device_gloable_init() {
    // Tried before device_init; a failure is printed and start-up continues.
    if (device_db_open() != 0) printf("[%s] device.db not open\n", "device_gloable_init");
    device_init();
    sleep(1);
    LOG_DEBUG("[%s]-------gearSum:%d", "device_gloable_init", device_public.gearSum);
    gloable_device_init_finish = 1;
}

void device_registry_clear_for_test() {
    public_device_t* head = public_device_mutex.public_device;
    if (head) {
        for (list_device_head* n = head->node_device.next; n != &head->node_device;) {
            list_device_head* next = n->next;
            // Frees records without writing bindings back, so clearing the registry leaves the
            // stored rows untouched.
            unlink_free(device_of(n));
            n = next;
        }
        free(head);
    }
    public_device_mutex.public_device = nullptr;
    {
        // The list of read results has to be emptied under the mutex that update_device_data_bus
        // takes.
        std::lock_guard<std::mutex> lock(public_get_device.mutex);
        while (iot_device_t* e = public_get_device.rDeviceData) {
            public_get_device.rDeviceData = e->next;
            free(e);
        }
    }
    // Also clears the pointer that insert_device_db checks, so inserts return -1 until
    // device_registry_init has run again.
    device_public = device_t{};
    read_device_init_flag = 0;
    gloable_device_init_finish = 0;
}
