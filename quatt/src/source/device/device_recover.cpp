// Address recovery (see device_recover.h).
#include "device/device_recover.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "dali/dali_search.h"
#include "device/deviceDb.h"

// Plan for one address change, filled by set_source_addr_by_sn and carried out over later calls of
// set_recover_addr_step. flag 1 is a direct move from mAddr to sourceAddr. flag 2 is a swap, where
// mAddr equals sourceAddr and its occupant has to step aside first. Both kinds share this one
// plan, so a plan must be finished or dropped before another is made.
set_out_addr_t g_set_out_addr{};
// Address used as the parking place during a swap; 255 means there is none.
// get_tmp_addr_device_list chooses it, a direct move replaces it with the address just left, and
// drop_recovery sets it back to 255.
uint8_t g_modify_address = 255;

namespace {

// Polls of the deletion acknowledgement before a full-bus deletion is given up (one per step).
constexpr int kDeletePolls = 50;

// Progress of one device kind between calls of set_recover_addr_step, which does a little work and
// returns instead of waiting. timeOut counts steps without an acknowledgement, and timeCount
// counts how often the current change ran out of them. searchFlag remembers that records were
// pending, which decides between results 1 and 2 at the end.
struct recover_machine_t {
    uint32_t generation = 0;
    uint8_t searchFlag = 0, recoverStatus = MODITFY_RECOVER_START, recoverOldStatus = 0, timeOut = 0, timeCount = 0,
            recoverCommandFailed = 0;
    // A deletion that frees the temporary address: waited for step by step.
    bool deleting = false;
    // deletePolls, deleteAddr, reassigned, target and sn mean something only while deleting is
    // set. get_tmp_addr_device_list fills them before setting or right after it, so
    // sync_generation need not clear them.
    int deletePolls = 0;
    uint8_t deleteAddr = 0;
    bool reassigned = false;
    uint16_t target = 0;
    char sn[32] = {};
};
// Indexed by type - 1: gear (type 1) uses entry 0, input devices (type 2) entry 1. Callers check
// the type before indexing. There is no entry per channel, so one kind works on one channel at a
// time.
recover_machine_t g_machines[2];

// A new search generation starts the sub-machine afresh (a deletion of an older run included).
void sync_generation(recover_machine_t& m) {
    // Cheap on the usual path: the reset happens once per generation, on the first call that sees
    // the new number.
    if (m.generation == recover_runtime_generation.load()) return;
    m.generation = recover_runtime_generation.load();
    m.searchFlag = m.recoverStatus = m.recoverOldStatus = m.timeOut = m.timeCount = m.recoverCommandFailed = 0;
    m.deleting = false;
}

// These strings are the key clear_recover_addr takes, whereas the other record functions take the
// numeric type.
const char* kind_text(uint16_t type) { return type == 2 ? "dali2" : "dali"; }

// Addresses 0 to 31 live in lo and 32 to 63 in hi. Address 37, for example, is bit 5 of hi.
bool bit_of(uint32_t lo, uint32_t hi, unsigned a) { return ((a < 32 ? lo : hi) >> (a % 32)) & 1u; }

// Reads fields of the shared registry, so the caller holds public_bus_device.mutex. The layout
// matches mcu_bitmap, which lets the two be compared word by word.
void registry_bitmap(const bus_channel_t* ch, uint16_t type, uint32_t* lo, uint32_t* hi) {
    *lo = type == 1 ? ch->gearAddrL : ch->deviceAddrL;
    *hi = type == 1 ? ch->gearAddrH : ch->deviceAddrH;
}

// The MCU bitmap of a channel and kind; false when it is not known.
bool mcu_bitmap(uint16_t channel, uint16_t type, uint32_t* lo, uint32_t* hi) {
    *lo = *hi = 0;
    for (unsigned a = 0; a < 64; ++a) {
        int o = mcu_address_occupied(channel, static_cast<uint8_t>(type), static_cast<uint8_t>(a));
        // One unknown address spoils the whole map. The outputs are then partly filled and must
        // not be used, which is why callers look at the result first.
        if (o < 0) return false;
        if (o) (a < 32 ? *lo : *hi) |= 1u << (a % 32);
    }
    return true;
}

bool kind_of(const channel_device_t* d, uint16_t type) { return d->mDeviceInfor.dt == type; }

// The end of a deletion that made room: the records at the address leave the registry.
void finish_delete(uint16_t channel, uint16_t type, recover_machine_t& m) {
    // Transaction states as written here: 1 before the delete command goes out, 2 once it is
    // acknowledged, 3 when the wait ran out. Only a device that still has a saved target gets a
    // transaction.
    if (m.reassigned) save_recover_transaction(channel, type, m.deleteAddr, m.target, m.sn, 2);
    {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        bus_channel_t* ch = find_bus_channel(channel);
        bool found = false;
        for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next)
            if (kind_of(d, type) && d->mDeviceInfor.mDevAddr == m.deleteAddr) found = true;
        // A missing record is merely logged; the database deletion below runs either way, by
        // channel, address and kind.
        if (!found)
            FLOG(HISTORY_TYPE_DEVCIE, "full address restore cache target missing channel:%d,type:%d,address:%d",
                 channel, type, m.deleteAddr);
        device_infor_class d{};
        d.channel = channel;
        d.mDevAddr = m.deleteAddr;
        d.dt = static_cast<uint8_t>(type);
        delete_public_device_database(d);
    }
    FLOG(HISTORY_TYPE_DEVCIE,
         "full address restore: removed %s device channel:%d,type:%d,address:%d,target:%d,sn:%s,temp:%d",
         m.reassigned ? "reassigned" : "new", channel, type, m.deleteAddr, m.reassigned ? m.target : 65535, m.sn,
         g_modify_address);
    // g_modify_address still equals deleteAddr at this point, so the address just freed serves as
    // the temporary one.
    m.deleting = false;
}

// Gives up the pending records of this channel and kind together, not just the current one.
// searchFlag is kept: if records had been worked on, the next step that finds none still asks for
// another search.
void drop_recovery(uint16_t channel, uint16_t type, recover_machine_t& m) {
    clear_recover_addr(channel, kind_text(type));
    m.recoverStatus = MODITFY_RECOVER_START;
    m.timeOut = m.timeCount = m.recoverCommandFailed = 0;
    g_modify_address = 255;
}

// Sends one change and goes to the matching wait state. timeOut restarts for the new wait, but
// timeCount is left alone; clearing it here would make a resend look like a first try and repeat
// without end.
void request_change(uint8_t from, uint8_t to, uint16_t channel, uint16_t type, recover_machine_t& m, uint8_t wait) {
    modify_addr_to_new_addr(from, to, channel, 0x50, static_cast<uint8_t>(type));
    m.timeOut = 0;
    m.recoverStatus = wait;
}

}  // namespace

// Compares the saved targets with the registry after a search. Returns 0 when nothing is left to
// move, 1 when a device sits at the wrong address, -1 when two serial numbers claim one address,
// and -2 when a saved device was not found.
int judge_source_recover_addr(uint16_t channel, uint16_t type) {
    FLOG(HISTORY_TYPE_DEVCIE, "[%s]-------start....channel:%d,type:%d", "judge_source_recover_addr", channel, type);
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    // The loop walks this returned list, while settled records are deleted through
    // delete_recover_addr_record.
    std::vector<duplicate_addr_t> entries = recover_addr_entries(channel, type);
    bus_channel_t* ch = find_bus_channel(channel);
    int records = 0, found = 0, missing = 0;
    bool ambiguous = false, move = false;
    for (size_t i = 0; i < entries.size() && !ambiguous; ++i) {
        const duplicate_addr_t& e = entries[i];
        ++records;
        // Looks at later entries only, since earlier pairs were compared already. Two entries for
        // address 7 with the same serial number are accepted; with different ones the check stops,
        // because no move could satisfy both.
        for (size_t j = i + 1; j < entries.size(); ++j)
            if (entries[j].address == e.address && std::strcmp(entries[j].sn, e.sn) != 0) {
                FLOG(HISTORY_TYPE_DEVCIE,
                     "reject ambiguous recover target channel:%d,type:%d,address:%d,sn1:%s,sn2:%s", channel, type,
                     e.address, e.sn, entries[j].sn);
                ambiguous = true;
            }
        if (ambiguous) break;
        // One serial number may have several registry records. It counts as verified only if they
        // agree: with_sn 2 and at_target 2 is done, with_sn 2 and at_target 1 is a mismatch that
        // needs a move. An empty serial number matches nothing and ends up as missing.
        int with_sn = 0, at_target = 0;
        for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next) {
            if (!kind_of(d, type) || !e.sn[0] || std::strcmp(d->mDeviceInfor.devSn, e.sn) != 0) continue;
            ++with_sn;
            if (d->mDeviceInfor.mDevAddr == e.address) ++at_target;
        }
        if (with_sn == 0) {
            delete_recover_addr_record(&e);
            FLOG(HISTORY_TYPE_DEVCIE, "recover target missing channel:%d,type:%d,address:%d,sn:%s (record retained)",
                 channel, type, e.address, e.sn);
            ++missing;
        } else if (at_target == with_sn) {
            device_infor_class d{};
            d.channel = channel;
            d.dt = static_cast<uint8_t>(type);
            d.mDevAddr = e.address;
            std::snprintf(d.devSn, sizeof d.devSn, "%s", e.sn);
            delete_recover_sn_db(d);
            delete_recover_transaction(channel, type, e.sn);
            FLOG(HISTORY_TYPE_DEVCIE, "recover verified channel:%d,type:%d,address:%d,sn:%s", channel, type,
                 e.address, e.sn);
            delete_recover_addr_record(&e);
            ++found;
        } else {
            FLOG(HISTORY_TYPE_DEVCIE, "recover address mismatch channel:%d,type:%d,address:%d,sn:%s", channel, type,
                 e.address, e.sn);
            ++found;
            move = true;
        }
    }
    FLOG(HISTORY_TYPE_DEVCIE, "[%s]-------end!\n", "judge_source_recover_addr");
    if (ambiguous) return -1;
    // Missing devices outrank a needed move: with one mismatch and one missing device the result
    // is -2, not 1.
    if (missing) {
        FLOG(HISTORY_TYPE_DEVCIE, "recover snapshot incomplete: channel:%d,type:%d,records:%d,found:%d,missing:%d",
             channel, type, records, found, missing);
        return -2;
    }
    return move ? 1 : 0;
}

// Plans how to bring the device with this serial number to sourceAddr; nothing is sent from here.
// Returns 1 with g_set_out_addr filled, 0 when the device is already there, -1 for bad input or a
// serial number not found at exactly one address, and -2 when the registry and the MCU disagree or
// no free temporary address is known.
int set_source_addr_by_sn(const char* sn, uint8_t sourceAddr, uint16_t channel, uint16_t type) {
    LOG_DEBUG("input sourceAddr:%d,sn:%s", sourceAddr, sn ? sn : "");
    if (!sn || !sn[0] || sourceAddr >= 64) {
        FLOG(HISTORY_TYPE_DEVCIE, "[%s] invalid sn/source address", "set_source_addr_by_sn");
        return -1;
    }
    g_set_out_addr = {};
    int matches = 0;
    int target = -1;
    bool occupant = false;
    {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        bus_channel_t* ch = find_bus_channel(channel);
        LOG_DEBUG("channel:%d,gearSum:%d", channel, ch ? ch->gearSum : 0);
        for (channel_device_t* d = ch ? ch->channel_device : nullptr; d; d = d->next) {
            if (!kind_of(d, type)) continue;
            const int a = d->mDeviceInfor.mDevAddr;
            if (std::strcmp(d->mDeviceInfor.devSn, sn) == 0) {
                // Repeated records at the same address count once, so 5 and 5 give matches 1.
                // Records at 5 and 9 give 2, and the plan is refused because the device's real
                // address is unclear.
                if (target < 0) {
                    target = a;
                    matches = 1;
                } else if (a != target) {
                    ++matches;
                }
            } else if (a == sourceAddr) {
                // Reached only for a different serial number, so occupant means that another
                // device of this kind holds the wanted address.
                occupant = true;
            }
        }
    }
    if (matches != 1) {
        FLOG(HISTORY_TYPE_DEVCIE, "[%s] sn match count:%d,sn:%s,channel:%d", "set_source_addr_by_sn", matches, sn,
             channel);
        return -1;
    }
    const uint8_t cur = static_cast<uint8_t>(target);
    const int curMcu = mcu_address_occupied(channel, static_cast<uint8_t>(type), cur);
    const int wantMcu = mcu_address_occupied(channel, static_cast<uint8_t>(type), sourceAddr);
    // The wanted address also counts as held when the device itself is already there. Without
    // this, a device in the right place would fail the comparison with the MCU below.
    const bool wantHeld = occupant || cur == sourceAddr;
    // The MCU has to confirm that the current address is in use and agree with the registry on the
    // wanted one. A change based on a stale picture could put two devices on one address.
    if (curMcu != 1 || wantMcu < 0 || (wantMcu == 1) != wantHeld) {
        FLOG(HISTORY_TYPE_DEVCIE,
             "address restore snapshot mismatch channel:%d,type:%d,current:%d currentMcu:%d,desired:%d "
             "memoryOccupied:%d mcuOccupied:%d",
             channel, type, cur, curMcu, sourceAddr, wantHeld ? 1 : 0, wantMcu);
        g_set_out_addr = {};
        return -2;
    }
    g_set_out_addr.curAddr = cur;
    g_set_out_addr.sourceAddr = sourceAddr;
    if (sourceAddr == cur) return 0;
    if (occupant) {
        // The range check turns 255 into -1, which fails the test below just like an occupied or
        // unknown address. The MCU is asked again here because the address was chosen earlier.
        const int tmp = g_modify_address < 64 ? mcu_address_occupied(channel, static_cast<uint8_t>(type), g_modify_address) : -1;
        if (tmp != 0) {
            FLOG(HISTORY_TYPE_DEVCIE,
                 "address restore temporary address not verified free channel:%d,type:%d,address:%d,mcuOccupied:%d",
                 channel, type, g_modify_address, tmp);
            g_set_out_addr = {};
            return -2;
        }
        // Swap example: the device is at 5, wants 9, and 20 is the temporary address. The steps
        // are 9 to 20, 5 to 9, then 20 to 5, so mAddr is 9, the address to be cleared first.
        g_set_out_addr.flag = 2;
        g_set_out_addr.mAddr = sourceAddr;
    } else {
        g_set_out_addr.flag = 1;
        g_set_out_addr.mAddr = cur;
    }
    FLOG(HISTORY_TYPE_DEVCIE, "[%s] sn:%s channel:%d current:%d desired:%d occupied:%d mode:%d",
         "set_source_addr_by_sn", sn, channel, cur, sourceAddr, occupant ? 1 : 0, g_set_out_addr.flag);
    return 1;
}

// Finds the temporary address that swaps need. Returns 0 when a free one was found, 1 when a
// deletion was started that set_recover_addr_step must see through, -1 when no device can give up
// its address, and -2 when the request is invalid or the bitmaps cannot be verified.
int get_tmp_addr_device_list(uint16_t channel, uint16_t type) {
    if (type != 1 && type != 2) return -2;
    recover_machine_t& m = g_machines[type - 1];
    sync_generation(m);
    uint32_t memLo = 0, memHi = 0, mcuLo = 0, mcuHi = 0;
    struct candidate_t {
        uint8_t address;
        char sn[32];
    };
    std::vector<candidate_t> candidates;
    {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        bus_channel_t* ch = find_bus_channel(channel);
        if (!ch || channel > 3 || !mcu_bitmap(channel, type, &mcuLo, &mcuHi)) {
            FLOG(HISTORY_TYPE_DEVCIE, "address restore deferred: MCU bitmap unavailable channel:%d,type:%d", channel,
                 type);
            return -2;
        }
        registry_bitmap(ch, type, &memLo, &memHi);
        bool seen[64] = {};
        for (channel_device_t* d = ch->channel_device; d; d = d->next) {
            const uint16_t a = d->mDeviceInfor.mDevAddr;
            // Keeps one candidate per address, the first record with a serial number. A device
            // without one could not be recognised when it is found again, so it is not offered for
            // deletion.
            if (!kind_of(d, type) || a >= 64 || !d->mDeviceInfor.devSn[0] || seen[a]) continue;
            seen[a] = true;
            candidate_t c{};
            c.address = static_cast<uint8_t>(a);
            std::snprintf(c.sn, sizeof c.sn, "%s", d->mDeviceInfor.devSn);
            candidates.push_back(c);
        }
    }
    FLOG(HISTORY_TYPE_DEVCIE, "address bitmap verify channel:%d,type:%d,memory:%08X%08X,mcu:%08X%08X", channel, type,
         memHi, memLo, mcuHi, mcuLo);
    // An address is picked only when both views match bit for bit. Otherwise an address that looks
    // free in the registry could be in use on the bus.
    if (memLo != mcuLo || memHi != mcuHi) {
        FLOG(HISTORY_TYPE_DEVCIE, "address restore deferred: memory/MCU bitmap mismatch channel:%d,type:%d", channel,
             type);
        return -2;
    }
    // Takes the lowest suitable address. Being empty is not enough: an address that is a saved
    // target or listed as a duplicate will be needed by another device. With 0 to 3 in use and 4 a
    // saved target, the result is 5.
    for (unsigned a = 0; a < 64; ++a) {
        if (bit_of(memLo, memHi, a) || recover_target_address_exists(channel, type, static_cast<uint16_t>(a)) ||
            duplicate_address_exists(channel, type, static_cast<uint16_t>(a)))
            continue;
        g_modify_address = static_cast<uint8_t>(a);
        FLOG(HISTORY_TYPE_DEVCIE, "verified temporary address channel:%d,type:%d,address:%d", channel, type, a);
        return 0;
    }
    // Every address is taken: one device gives up its address, to be found again unaddressed.
    std::vector<duplicate_addr_t> entries = recover_addr_entries(channel, type);
    const candidate_t* chosen = nullptr;
    int target = -1;
    auto usable = [&](const candidate_t& c) {
        return !recover_target_address_exists(channel, type, c.address) &&
               !duplicate_address_exists(channel, type, c.address);
    };
    // First choice is a device without a saved record, since losing its address disturbs no
    // planned recovery. Candidates whose address is itself a saved target or a duplicate are
    // passed over.
    for (const candidate_t& c : candidates) {
        if (!usable(c)) continue;
        bool listed = false;
        for (const auto& e : entries) listed = listed || std::strcmp(e.sn, c.sn) == 0;
        if (!listed) {
            chosen = &c;
            break;
        }
    }
    // Second choice is a device that has a saved target but is not there yet, so it has to move
    // anyway. The target is remembered, so that it can be stored with the transaction.
    if (!chosen) {
        for (const candidate_t& c : candidates) {
            if (!usable(c)) continue;
            for (const auto& e : entries)
                if (std::strcmp(e.sn, c.sn) == 0 && e.address != c.address) {
                    chosen = &c;
                    target = e.address;
                    break;
                }
            if (chosen) break;
        }
    }
    if (!chosen) {
        FLOG(HISTORY_TYPE_DEVCIE,
             "address restore deferred: no expendable address outside saved targets channel:%d,type:%d,cmd:%04X",
             channel, type, 0x50);
        return -1;
    }
    // chosen points into candidates, which must not grow or be reordered after the selection.
    g_modify_address = chosen->address;
    m.reassigned = target >= 0;
    m.target = static_cast<uint16_t>(target < 0 ? 65535 : target);
    std::snprintf(m.sn, sizeof m.sn, "%s", chosen->sn);
    // Written before the delete command goes out, so the target is on record by the time the
    // device loses its address.
    if (m.reassigned) save_recover_transaction(channel, type, chosen->address, m.target, chosen->sn, 1);
    delete_dali_addr_for_restore(chosen->address, channel, static_cast<uint8_t>(type));
    m.deleting = true;
    m.deletePolls = 0;
    m.deleteAddr = chosen->address;
    return 1;
}

// Brings the registry in line after the bus has acknowledged a move or a whole swap. The second
// pair is ignored when oldAddr2 is 64 or more, which is how a direct move passes 0xFFFF.
void update_recover_runtime_addresses(uint16_t channel, uint16_t type, uint16_t oldAddr1, uint16_t newAddr1,
                                      uint16_t oldAddr2, uint16_t newAddr2) {
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* ch = find_bus_channel(channel);
    if (!ch) return;
    for (channel_device_t* d = ch->channel_device; d; d = d->next) {
        if (!kind_of(d, type)) continue;
        uint16_t& a = d->mDeviceInfor.mDevAddr;
        // The else matters for swaps. With pairs 9 to 5 and 5 to 9, a record changed from 9 to 5
        // would otherwise match the second pair and go straight back to 9.
        if (a == oldAddr1)
            a = newAddr1;
        else if (oldAddr2 < 64 && a == oldAddr2)
            a = newAddr2;
    }
    uint32_t& lo = type == 1 ? ch->gearAddrL : ch->deviceAddrL;
    uint32_t& hi = type == 1 ? ch->gearAddrH : ch->deviceAddrH;
    // Built anew from the records instead of flipping single bits, because several records can
    // share an address. Addresses of 64 and above have no bit.
    lo = hi = 0;
    for (channel_device_t* d = ch->channel_device; d; d = d->next)
        if (kind_of(d, type) && d->mDeviceInfor.mDevAddr < 64)
            (d->mDeviceInfor.mDevAddr < 32 ? lo : hi) |= 1u << (d->mDeviceInfor.mDevAddr % 32);
}

// Does one small step of the recovery and is called again while it returns 0. Result 1 means there
// is nothing more to do, 2 that records were worked through and a new search should follow.
// Records are taken one by one: START plans, the numbered states send, the WAIT states watch for
// the acknowledgement, and END removes the record.
int set_recover_addr_step(uint16_t channel, uint16_t type) {
    if (type != 1 && type != 2) return 1;
    recover_machine_t& m = g_machines[type - 1];
    const char* kname = type == 1 ? "gear" : "device";
    sync_generation(m);
    // A device giving up its address to free the temporary one: one look per step.
    if (m.deleting) {
        if (consume_delete_addr_ack()) {
            // After a finished deletion the same call goes on to the pending records; a deletion
            // still under way returns 0 and keeps them waiting, since the temporary address is not
            // free yet.
            finish_delete(channel, type, m);
        } else if (++m.deletePolls >= kDeletePolls) {
            // Clears the acknowledgement state, so that a late answer to this deletion is not
            // taken for the answer to a later one.
            reset_delete_addr_ack();
            if (m.reassigned) save_recover_transaction(channel, type, m.deleteAddr, m.target, m.sn, 3);
            FLOG(HISTORY_TYPE_DEVCIE, "full address restore delete timeout channel:%d,type:%d,address:%d,sn:%s",
                 channel, type, m.deleteAddr, m.sn);
            m.deleting = false;
            drop_recovery(channel, type, m);
            return 1;
        } else {
            return 0;
        }
    }
    if (!has_recover_addr(channel, type)) {
        LOG_DEBUG("-------recover addr end...cycleStatus:%d!", 0);
        if (m.searchFlag) {
            // Cleared before returning 2, so a following call without new records returns 1 and
            // the search is not requested again.
            m.searchFlag = 0;
            conflictSecondFlag.store(1);
            LOG_DEBUG(type == 1 ? "recoverSecondCount:%d,recover addr search again!!!"
                                : "recoverSecondCount:%d,recover device addr search again!!!",
                      recoverSecondCount.load());
            return 2;
        }
        return 1;
    }
    m.searchFlag = 1;
    switch (m.recoverStatus) {
        case MODITFY_RECOVER_START: {
            duplicate_addr_t e{};
            if (copy_first_recover_addr(channel, type, &e) != 0) return 1;
            LOG_DEBUG("recover addr:%d,devType:%s,sn:%s", e.address, e.devType, e.sn);
            LOG_DEBUG("g_modify_address:%d", g_modify_address);
            // Set before planning to cover result 0: the device is already in place, nothing is
            // sent, and the next step goes through END to remove the record. The other results
            // overwrite this state or, for -2, drop the recovery.
            m.recoverStatus = MODITFY_RECOVER_END;
            const int r = set_source_addr_by_sn(e.sn, static_cast<uint8_t>(e.address), channel, type);
            LOG_DEBUG("pubulic_set_out_addr %s flag:%d,mAddr:%d,curAddr:%d", kname, g_set_out_addr.flag,
                      g_set_out_addr.mAddr, g_set_out_addr.curAddr);
            if (r == 1) {
                m.timeOut = m.timeCount = 0;
                // A swap runs through FIRST, SECOND and THREE; a direct move needs FOUR alone.
                m.recoverStatus = g_set_out_addr.flag == 2 ? MODITFY_RECOVER_FIRST : MODITFY_RECOVER_FOUR;
            } else if (r == -2) {
                FLOG(HISTORY_TYPE_DEVCIE, "recover %s deferred: address bitmap verification failed channel:%d", kname,
                     channel);
                drop_recovery(channel, type, m);
            } else if (r == -1) {
                FLOG(HISTORY_TYPE_DEVCIE, "recover %s locate sn failed channel:%d,address:%d,sn:%s", kname, channel,
                     e.address, e.sn);
                // A device that cannot be located loses just its own record, and the next step
                // starts on the following one. Result -2 above drops the whole list, because the
                // address picture itself is in doubt.
                delete_recover_addr_record(&e);
                m.recoverStatus = MODITFY_RECOVER_START;
            }
            return 0;
        }
        case MODITFY_RECOVER_FIRST:
            request_change(g_set_out_addr.mAddr, g_modify_address, channel, type, m, MODITFY_RECOVER_FIRST_WAIT);
            return 0;
        case MODITFY_RECOVER_SECOND:
            request_change(g_set_out_addr.curAddr, g_set_out_addr.sourceAddr, channel, type, m,
                           MODITFY_RECOVER_SECOND_WAIT);
            return 0;
        case MODITFY_RECOVER_THREE:
            request_change(g_modify_address, g_set_out_addr.curAddr, channel, type, m, MODITFY_RECOVER_THREE_WAIT);
            return 0;
        case MODITFY_RECOVER_FOUR:
            request_change(g_set_out_addr.mAddr, g_set_out_addr.sourceAddr, channel, type, m,
                           MODITFY_RECOVER_FOUR_WAIT);
            return 0;
        case MODITFY_RECOVER_FIRST_WAIT:
        case MODITFY_RECOVER_SECOND_WAIT:
        case MODITFY_RECOVER_THREE_WAIT:
        case MODITFY_RECOVER_FOUR_WAIT: {
            const uint8_t st = m.recoverStatus;
            if (consume_modify_addr_ack()) {
                // Both counters restart after an acknowledgement, so the next change of a swap has
                // its own full wait and its own resend.
                m.timeOut = m.timeCount = 0;
                if (st == MODITFY_RECOVER_FIRST_WAIT) {
                    m.recoverStatus = MODITFY_RECOVER_SECOND;
                } else if (st == MODITFY_RECOVER_SECOND_WAIT) {
                    m.recoverStatus = MODITFY_RECOVER_THREE;
                } else if (st == MODITFY_RECOVER_THREE_WAIT) {
                    // The registry is left untouched until the third change is acknowledged, then
                    // both devices are updated together. In the example with 5, 9 and 20, the
                    // occupant goes from 9 to 5 and the device from 5 to 9; 20 is free again and
                    // stays the temporary address.
                    update_recover_runtime_addresses(channel, type, g_set_out_addr.mAddr, g_set_out_addr.curAddr,
                                                     g_set_out_addr.curAddr, g_set_out_addr.sourceAddr);
                    m.recoverStatus = MODITFY_RECOVER_END;
                } else {
                    update_recover_runtime_addresses(channel, type, g_set_out_addr.mAddr, g_set_out_addr.sourceAddr,
                                                     0xFFFF, 0xFFFF);
                    // The address just left is known to be free, so it becomes the temporary one.
                    // After a move from 5 to 9 that is 5.
                    g_modify_address = g_set_out_addr.mAddr;
                    LOG_DEBUG("recover %s temporary address advanced to:%d", kname, g_modify_address);
                    m.recoverStatus = MODITFY_RECOVER_END;
                }
                return 0;
            }
            const int limit = (type == 2 && st == MODITFY_RECOVER_FIRST_WAIT) ? 20 : 15;
            // Counts steps, not time. With a limit of 15, the fifteenth step without an
            // acknowledgement triggers the resend, and fifteen more waiting steps end in failure.
            if (++m.timeOut < limit) return 0;
            m.timeOut = 0;
            if (++m.timeCount == 1) {
                // Relies on the numbering of the states: every WAIT state must be exactly one
                // above the state that sends its change. Keep that order when adding states.
                m.recoverStatus = static_cast<uint8_t>(st - 1);  // send the change once more
            } else {
                m.recoverCommandFailed = 1;
                m.recoverOldStatus = st;
                m.recoverStatus = MODITFY_RECOVER_END;
            }
            return 0;
        }
        case MODITFY_RECOVER_END:
        default: {
            // Drops an acknowledgement that arrives late, for instance a second one after a
            // resend, before the next record sends its own change.
            reset_modify_addr_ack();
            if (m.recoverCommandFailed) {
                LOG_DEBUG("-----------send moditfy addr timeout,recoverOldStatus:%d", m.recoverOldStatus);
                FLOG(HISTORY_TYPE_DEVCIE, "----------send moditfy addr timeout,recoverOldStatus:%d",
                     m.recoverOldStatus);
                drop_recovery(channel, type, m);
                return 0;
            }
            m.recoverStatus = MODITFY_RECOVER_START;
            m.timeOut = m.timeCount = 0;
            duplicate_addr_t e{};
            // Removes the record that START worked on. START and END both take the first entry, so
            // the order of the list must not change between them.
            if (copy_first_recover_addr(channel, type, &e) == 0) delete_recover_addr_record(&e);
            return 0;
        }
    }
}
