// Group fault objects: four binary inputs per group on the main device that say whether any gear
// of the group has a fault, a lamp failure, a gear failure or has stopped answering. A poll on the
// service thread rebuilds them from a snapshot of the group lists and the registry's fault flags,
// taken with single lock tries so that the service thread never waits for either.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "bacnet/bacnet.h"
#include "common/log.h"
#include "dali/dali_search.h"
#include "dali/uart2.h"
#include "group/group.h"
#include "platform/text.h"

namespace {

// The BACnet object type number of a binary input.
constexpr uint16_t BI = 3;
// Each group id owns four instances in a row, so id 65535 ends at the base + 262143.
constexpr uint32_t kLastInstance = BACNET_GROUP_FAULT_BASE + 4 * 65535 + 3;
// The index is the kind: the bit number in a faults byte and also the offset from the group's
// first instance.
const char* const faultNames[] = {"Fault", "Lamp Failure", "Gear Failure", "Communication Failure"};

// What is known of one group between polls. Only the poll and the reset link or free entries; the
// stack's callbacks read them under the mutex.
struct fault_cache_t {
    uint16_t id;
    uint8_t faults;
    uint8_t registered, configured;  // one bit per kind
    uint8_t notify;                  // fault bits changed in the last poll
    // The group was in the last snapshot. An entry without it is hidden from reads and goes once
    // its objects are removed.
    bool seen;
    bool reliabilityChanged;
    bool faultFlagChanged;  // the reliability went to or from no-fault
    char name[64];
    fault_cache_t* next;
};

// Guards the list and the fields that callbacks read. It is not recursive, so it must be free
// whenever the stack is called.
std::mutex faultCacheMutex;
fault_cache_t* faultCache = nullptr;
// Starts true, so the first poll does not wait for the refresh interval.
std::atomic<bool> faultDirty{true};
uint64_t nextFaultAttemptMs = 0, lastFaultSnapshotMs = 0;

bool search_active() { return dali_search_transaction_is_active() || dali_search_bus_exclusive_is_active(); }

// The entries of every group and member, under a single try of the group lock each time.
bool fault_group_snapshot(std::vector<fault_group_t>& entries) {
    // Counts first, then copies in a second lock, so that the memory is reserved while the group
    // lock is free.
    size_t count = 0;
    if (!group_public.mutex.try_lock()) return false;
    for (auto* c = group_public.channel_group; c; c = c->next)
        for (auto* g = c->group; g; g = g->next) {
            if (g->group_id < 0 || g->group_id > 65535) continue;
            // The group itself takes an entry, so a group without members still gets its objects.
            ++count;
            for (auto* m = g->g_device; m; m = m->next) ++count;
        }
    group_public.mutex.unlock();
    entries.clear();
    entries.reserve(count);
    if (!group_public.mutex.try_lock()) return false;
    bool ok = true;
    for (auto* c = group_public.channel_group; c && ok; c = c->next)
        for (auto* g = c->group; g && ok; g = g->next) {
            if (g->group_id < 0 || g->group_id > 65535) continue;
            fault_group_t e{};
            e.id = static_cast<uint16_t>(g->group_id);
            safe_str_copy(e.name, sizeof e.name, g->groupName);
            // More entries than counted means that the groups grew between the two locks. The
            // whole snapshot then fails, as a group with some members missing could show a wrong
            // state.
            if (entries.size() >= count) ok = false;
            else entries.push_back(e);
            for (auto* m = g->g_device; m && ok; m = m->next) {
                fault_group_t x = e;
                x.type = m->deviceType;
                x.channel = m->channel;
                x.address = m->address;
                if (entries.size() >= count) ok = false;
                else entries.push_back(x);
            }
        }
    group_public.mutex.unlock();
    return ok;
}

bool fault_device_snapshot(std::vector<fault_device_t>& devices) {
    size_t count = 0;
    if (!public_bus_device.mutex.try_lock()) return false;
    // Only gear is counted and copied; other bus devices do not contribute to a group's faults.
    for (auto* b = public_bus_device.bus_channel; b; b = b->next)
        for (auto* d = b->channel_device; d; d = d->next)
            if (is_gear_type(d->mDeviceInfor.mDevType)) ++count;
    public_bus_device.mutex.unlock();
    devices.clear();
    devices.reserve(count);
    if (!public_bus_device.mutex.try_lock()) return false;
    for (auto* b = public_bus_device.bus_channel; b; b = b->next)
        for (auto* d = b->channel_device; d; d = d->next) {
            // Stops at the counted number, so the vector never has to grow while the registry is
            // locked.
            if (!is_gear_type(d->mDeviceInfor.mDevType) || devices.size() >= count) continue;
            uint8_t f = 0;
            if (d->lampFailure) f |= BACNET_GROUP_LAMP_FAILURE;
            if (d->gearFailure) f |= BACNET_GROUP_GEAR_FAILURE;
            // A device that is not online counts as a communication failure, in addition to its
            // lamp and gear flags.
            if (!d->onoffline) f |= BACNET_GROUP_COMMUNICATION_FAILURE;
            devices.push_back({d->mDeviceInfor.channel, d->mDeviceInfor.mDevAddr, f});
        }
    public_bus_device.mutex.unlock();
    return true;
}

uint32_t main_instance() { return publicDatabase.mainDevice.instance; }

// Bit 2 of the visibility mask is the group family, as in the table of the main device's own
// objects.
bool groups_visible() { return (bacnet_get_data_back() & 2) != 0; }

// Finds the entry behind an instance. The caller must hold faultCacheMutex for as long as it uses
// the pointer.
fault_cache_t* cached(uint32_t device, uint16_t type, uint32_t instance) {
    if (!groups_visible() || device != main_instance() || type != BI || instance < BACNET_GROUP_FAULT_BASE ||
        instance > kLastInstance)
        return nullptr;
    // An offset of 41 from the base is group 10, as 41 / 4 = 10, and the remainder 1 is the lamp
    // failure input.
    const uint32_t id = (instance - BACNET_GROUP_FAULT_BASE) / 4;
    for (auto* e = faultCache; e; e = e->next)
        if (e->id == id) return e->seen ? e : nullptr;
    return nullptr;
}

void release_objects(fault_cache_t* e) {
    for (uint8_t k = 0; k < 4; ++k) {
        const uint8_t bit = static_cast<uint8_t>(1u << k);
        if (!(e->registered & bit)) continue;
        const uint32_t inst = BACNET_GROUP_FAULT_BASE + 4u * e->id + k;
        bacnetStack.RemoveObject(main_instance(), BI, inst);
        // With no bit left in registered, the poll may free the entry.
        e->registered &= static_cast<uint8_t>(~bit);
        e->configured &= static_cast<uint8_t>(~bit);
    }
}

// Adds, sets up, notifies or removes the objects of one entry; true when the object list changed.
// Called without the cache mutex: the stack reads the objects back through the callbacks.
bool sync_objects(fault_cache_t* e) {
    const auto& c = bacnetConstants;
    const uint32_t dev = main_instance();
    bool changed = false;
    if (!e->seen) {
        // Read before the release, which clears the bits.
        changed = e->registered != 0;
        release_objects(e);
        return changed;
    }
    for (uint8_t k = 0; k < 4; ++k) {
        const uint8_t bit = static_cast<uint8_t>(1u << k);
        const uint32_t inst = BACNET_GROUP_FAULT_BASE + 4u * e->id + k;
        if (!(e->registered & bit)) {
            if (!bacnetStack.AddObject(dev, BI, inst)) {
                LOG_INFO("BACnet group fault object add failed:%u", inst);
                // The bit stays clear, so the next poll tries this object again, while the other
                // kinds go on.
                continue;
            }
            e->registered |= bit;
            changed = true;
        }
        if (!(e->configured & bit)) {
            bool ok = true;
            for (uint32_t p : {c.PROPERTY_IDENTIFIER_PRESENT_VALUE, c.PROPERTY_IDENTIFIER_RELIABILITY,
                               c.PROPERTY_IDENTIFIER_STATUS_FLAGS}) {
                // The call stands before ok, so each property is still set up after an earlier one
                // has failed.
                ok = bacnetStack.SetPropertyEnabled(dev, BI, inst, p, true) && ok;
                ok = bacnetStack.SetPropertyWritable(dev, BI, inst, p, false) && ok;
                ok = bacnetStack.SetPropertySubscribable(dev, BI, inst, p, true) && ok;
            }
            ok = bacnetStack.SetPropertyEnabled(dev, BI, inst, c.PROPERTY_IDENTIFIER_OBJECT_NAME, true) && ok;
            ok = bacnetStack.SetPropertyEnabled(dev, BI, inst, c.PROPERTY_IDENTIFIER_DESCRIPTION, true) && ok;
            if (!ok) {
                LOG_INFO("BACnet group fault object setup failed:%u", inst);
                // The object stays registered but not configured, so the next poll repeats only
                // the set-up.
                continue;
            }
            e->configured |= bit;
            continue;  // nothing to tell about an object nobody could watch yet
        }
        // The notification function is optional in the loaded stack; without it clients still see
        // changes when they read.
        if (!bacnetStack.ValueUpdated) continue;
        // The value is in-alarm and a reliability is the fault flag: a change of either is a
        // change of Status_Flags, which the stack tells every subscriber of the object once.
        if ((e->notify & bit) || e->faultFlagChanged)
            bacnetStack.ValueUpdated(dev, BI, inst, c.PROPERTY_IDENTIFIER_STATUS_FLAGS);
        else if (e->reliabilityChanged)
            bacnetStack.ValueUpdated(dev, BI, inst, c.PROPERTY_IDENTIFIER_RELIABILITY);
    }
    return changed;
}

}  // namespace

// BACnet allows one reliability per object, so the first match wins: a group with both a lamp and
// a communication failure reports 12.
uint32_t fault_reliability(uint8_t faults) {
    if (faults & BACNET_GROUP_COMMUNICATION_FAILURE) return 12;  // communication-failure
    if (faults & BACNET_GROUP_GEAR_FAILURE) return 8;            // process-error
    if (faults & BACNET_GROUP_LAMP_FAILURE) return 14;           // monitored-object-fault
    return 0;                                                    // no-fault-detected
}

// Joins group members with device faults and returns one row per group, sorted by id. Both vectors
// are taken by value because they are sorted or changed here.
std::vector<fault_group_t> fault_merge(std::vector<fault_group_t> entries, std::vector<fault_device_t> devices) {
    // The channel sits above the 16 address bits: channel 1, address 5 gives 65541.
    auto key = [](const fault_device_t& d) { return (uint32_t(d.channel) << 16) | d.address; };
    std::sort(devices.begin(), devices.end(), [&](const fault_device_t& a, const fault_device_t& b) { return key(a) < key(b); });
    std::vector<fault_device_t> merged;
    for (const auto& d : devices) {
        // Entries for the same channel and address become one, with the faults of all of them.
        if (!merged.empty() && key(merged.back()) == key(d)) merged.back().faults |= d.faults;
        else merged.push_back(d);
    }
    for (auto& e : entries) {
        // Members that are not gear keep their faults at 0 and cannot put the group into fault.
        if (!is_gear_type(e.type)) continue;
        const fault_device_t probe{e.channel, e.address, 0};
        auto it = std::lower_bound(merged.begin(), merged.end(), probe,
                                   [&](const fault_device_t& a, const fault_device_t& b) { return key(a) < key(b); });
        // A member that the registry does not know cannot be reached, so it counts as a
        // communication failure.
        e.faults = (it != merged.end() && key(*it) == key(probe)) ? it->faults
                                                                  : uint8_t{BACNET_GROUP_COMMUNICATION_FAILURE};
    }
    // Brings entries of one group together even if it lies on several channels. The sort is
    // stable, so the name comes from the first entry met.
    std::stable_sort(entries.begin(), entries.end(), [](const fault_group_t& a, const fault_group_t& b) { return a.id < b.id; });
    std::vector<fault_group_t> out;
    for (const auto& e : entries) {
        if (!out.empty() && out.back().id == e.id) {
            out.back().faults |= e.faults;
            continue;
        }
        fault_group_t g{};
        g.id = e.id;
        g.faults = e.faults;
        safe_str_copy(g.name, sizeof g.name, e.name);
        out.push_back(g);
    }
    // 0x0E covers bits 1 to 3, the three specific kinds; any one of them also sets the general
    // fault.
    for (auto& g : out)
        if (g.faults & 0x0E) g.faults |= BACNET_GROUP_FAULT;
    return out;
}

bool fault_snapshot(std::vector<fault_group_t>& groups) {
    if (search_active()) return false;
    std::vector<fault_group_t> entries;
    std::vector<fault_device_t> devices;
    // The search is checked again after copying, because one that began meanwhile may have changed
    // the lists. The caller's vector is replaced only on success.
    if (!fault_group_snapshot(entries) || !fault_device_snapshot(devices) || search_active()) return false;
    groups = fault_merge(std::move(entries), std::move(devices));
    return true;
}

void bacnet_group_fault_mark_dirty() { faultDirty.store(true); }

void bacnet_group_fault_poll(bool force) {
    const uint64_t now = bacnet_monotonic_ms();
    if (!force) {
        // At most one attempt in 100 ms, even when dirty. Without a mark the snapshot is refreshed
        // once a second, and force skips both limits.
        if (now < nextFaultAttemptMs) return;
        if (!faultDirty.load() && now - lastFaultSnapshotMs < 1000) return;
    }
    nextFaultAttemptMs = now + 100;
    // Cleared before the snapshot, so that a change marked while it is being taken leads to
    // another poll.
    faultDirty.store(false);
    std::vector<fault_group_t> groups;
    // With groups hidden no snapshot is taken and groups stays empty, so every entry below loses
    // its seen flag and its objects are removed.
    if (groups_visible() && !fault_snapshot(groups)) {
        // The old values stay readable, and the mark brings the next attempt after 100 ms instead
        // of a second.
        faultDirty.store(true);
        return;
    }
    // New entries are made outside the lock.
    std::vector<uint16_t> missing;
    {
        std::lock_guard<std::mutex> lock(faultCacheMutex);
        std::unordered_set<uint16_t> known;
        for (auto* e = faultCache; e; e = e->next) known.insert(e->id);
        for (const auto& g : groups)
            if (!known.count(g.id)) missing.push_back(g.id);
    }
    std::vector<fault_cache_t*> fresh;
    for (uint16_t id : missing) {
        auto* e = new (std::nothrow) fault_cache_t{};
        if (!e) {
            // None of the new entries is in the list yet, so they can simply be freed and the poll
            // repeated later.
            for (auto* x : fresh) delete x;
            faultDirty.store(true);
            return;
        }
        e->id = id;
        fresh.push_back(e);
    }
    bool changed = false;
    std::unique_lock<std::mutex> lock(faultCacheMutex);
    for (auto* e : fresh) {
        e->next = faultCache;
        faultCache = e;
    }
    std::unordered_map<uint16_t, fault_cache_t*> byId;
    for (auto* e = faultCache; e; e = e->next) {
        // All are first taken as gone; the loop over the snapshot then marks those that still
        // exist.
        e->seen = false;
        byId[e->id] = e;
    }
    for (const auto& g : groups) {
        // Every id has an entry by now, since the missing ones were linked just above.
        fault_cache_t* e = byId[g.id];
        e->seen = true;
        // Each changed bit marks one input. Going from lamp to communication failure, 0011 to
        // 1001, gives 1010: kinds 1 and 3 changed and the general fault did not.
        e->notify = static_cast<uint8_t>(e->faults ^ g.faults);
        e->reliabilityChanged = fault_reliability(e->faults) != fault_reliability(g.faults);
        // In that example the reliability goes from 14 to 12, so it changed, but both are faults
        // and this flag stays false.
        e->faultFlagChanged = (fault_reliability(e->faults) != 0) != (fault_reliability(g.faults) != 0);
        e->faults = g.faults;
        safe_str_copy(e->name, sizeof e->name, g.name);
    }
    lastFaultSnapshotMs = now;
    // The stack reads the objects back through callbacks that take this mutex, so keeping it here
    // would deadlock.
    lock.unlock();
    // Only this thread links or unlinks entries, so the list holds still while the stack, which
    // reads back through bacnet_group_fault_read, is called.
    for (fault_cache_t* e = faultCache; e; e = e->next) changed = sync_objects(e) || changed;
    lock.lock();
    // Walks by the address of the link, so the first entry is unlinked in the same way as the
    // others.
    for (fault_cache_t** link = &faultCache; *link;) {
        fault_cache_t* e = *link;
        // An entry whose objects are still registered is kept, so that they can be removed later.
        if (!e->seen && !e->registered) {
            *link = e->next;
            delete e;
        } else {
            link = &e->next;
        }
    }
    lock.unlock();
    if (changed) bacnet_export_mark_dirty();
}

bool bacnet_group_fault_read(uint32_t device, uint16_t type, uint32_t instance, uint32_t* value, uint32_t* reliability) {
    std::lock_guard<std::mutex> lock(faultCacheMutex);
    const fault_cache_t* e = cached(device, type, instance);
    if (!e) return false;
    // The remainder is the kind and thus the bit: offset 41 reads bit 1. Either output may be null
    // if the caller does not need it.
    if (value) *value = (e->faults >> ((instance - BACNET_GROUP_FAULT_BASE) % 4)) & 1;
    if (reliability) *reliability = fault_reliability(e->faults);
    return true;
}

bool bacnet_group_fault_text(uint32_t device, uint16_t type, uint32_t instance, bool description, char* text,
                             uint32_t* length, uint32_t room) {
    std::lock_guard<std::mutex> lock(faultCacheMutex);
    const fault_cache_t* e = cached(device, type, instance);
    if (!e) return false;
    const char* kind = faultNames[(instance - BACNET_GROUP_FAULT_BASE) % 4];
    char out[256];
    const int n = description ? snprintf(out, sizeof out, "Group %u (%s): %s", e->id, e->name, kind)
                              : snprintf(out, sizeof out, "Group %u %s", e->id, kind);
    // Limited to 191 characters and to the caller's room. A longer text is refused, not cut.
    if (n < 0 || n >= 192 || static_cast<uint32_t>(n) > room) return false;
    // No terminator is written; the length alone marks the end.
    memcpy(text, out, static_cast<size_t>(n));
    *length = static_cast<uint32_t>(n);
    return true;
}

// Frees the entries without calling the stack, so it does not remove registered objects. The next
// poll starts from an empty list and is due at once.
void bacnet_group_fault_reset() {
    std::lock_guard<std::mutex> lock(faultCacheMutex);
    while (faultCache) {
        fault_cache_t* next = faultCache->next;
        delete faultCache;
        faultCache = next;
    }
    faultDirty.store(true);
    nextFaultAttemptMs = lastFaultSnapshotMs = 0;
}

// Writes four rows per group and returns their number, 0 when the mask hides groups, or -1 if no
// snapshot could be had or the file reports an error.
int bacnet_group_fault_export(FILE* file, uint8_t mask) {
    if (!(mask & 2)) return 0;
    std::vector<fault_group_t> groups;
    // Takes its own snapshot and leaves the poll's cache alone, so the rows can be newer than what
    // a client reads at that moment.
    if (!fault_snapshot(groups)) return -1;
    const DatabaseDevice& m = publicDatabase.mainDevice;
    int rows = 0;
    for (const auto& g : groups)
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t inst = BACNET_GROUP_FAULT_BASE + 4u * g.id + k;
            char name[64];
            snprintf(name, sizeof name, "Group %u %s", g.id, faultNames[k]);
            fprintf(file, "0,%u,", m.instance);
            bacnet_csv_write_text(file, m.name);
            fputc(',', file);
            bacnet_csv_write_text(file, m.modelName);
            fprintf(file, ",0,0,%u,%u,\"binaryInput\",%u,", g.id, 3u, inst);
            bacnet_csv_write_text(file, name);
            fprintf(file, ",%u.000,0.000,1.000,%u\n", (g.faults >> k) & 1u, fault_reliability(g.faults));
            ++rows;
        }
    return ferror(file) ? -1 : rows;
}
