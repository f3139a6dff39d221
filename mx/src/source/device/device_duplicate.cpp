// Duplicate short addresses and address recovery (see device_duplicate.h).
#include "device/device_duplicate.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "dali/dali_cmd.h"
#include "device/devParamerDb.h"
#include "device/device.h"
#include "device/device_search.h"
#include "mqttServer/mqtt_server.h"

public_duplicate_addr_t public_duplicate_addr{};
set_out_addr_t pubulic_set_out_addr{};
std::atomic<uint8_t> g_modify_address{0};
std::atomic<uint8_t> recoverFlag{0};
std::atomic<uint8_t> conflictSecondFlag{0};
std::atomic<uint8_t> recoverTargetAddrFlag{0};
duplicate_addr_t duplicate_addr_63{};
uint8_t recoverSecondFlag = 0, recoverSecondCount = 0;

namespace {

// The address-move machine of one class.
struct recover_machine_t {
    moditfy_recover_e step = MODITFY_RECOVER_START;
    // Counts calls of recover_addr_step since the last send, so timeouts depend on how often the
    // caller runs it.
    int wait = 0;
    int resend = 0;
    int gaveUp = 0;  // the wait step that gave up, 0 none
    // Tells an empty recover list after work (search again) from one that was empty all along
    // (done).
    bool passTookPlace = false;
};
// Index 0 serves gear, index 1 input devices. Steps are separate, but the plan and
// g_modify_address are shared, so one class has to finish its moves before the other starts.
recover_machine_t g_machine[2];

// Takes the head by reference and leaves it null, so the caller's list is valid and empty
// afterwards. The caller holds the list mutex.
void free_list(duplicate_addr_t*& head) {
    while (head) {
        duplicate_addr_t* n = head->next;
        free(head);
        head = n;
    }
}

// Ignores the serial number: two devices with different serials at one address, channel and type
// count as a single entry.
bool same_entry(const duplicate_addr_t& a, const duplicate_addr_t& b) {
    return a.address == b.address && a.channel == b.channel && std::strcmp(a.devType, b.devType) == 0;
}

uint8_t class_of_record(const public_device_t* r) { return r->mDeviceInfor.dt; }
uint8_t low_addr(const public_device_t* r) { return static_cast<uint8_t>(r->mDeviceInfor.mDevAddr & 0xFF); }

// Walks the registry until f returns false. The caller holds the device lock, and the list head is
// an end marker that f does not see.
template <typename F>
void for_each_record(F&& f) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return;
    for (list_device_head* n = head->node_device.next; n != &head->node_device;) {
        // Read before f runs, so the walk survives f unlinking the current record.
        list_device_head* next = n->next;
        if (!f(device_of(n))) return;
        n = next;
    }
}

// Records of the class at a short address follow it to its new one (all instances of an input
// device move together), so a later plan of the same pass sees where devices are.
void move_records(uint8_t type, uint8_t from, uint8_t to) {
    device_lock_entry();
    for_each_record([&](public_device_t* r) {
        // Only the low byte changes: a move from 5 to 9 turns 0x0105 into 0x0109.
        if (class_of_record(r) == type && low_addr(r) == from)
            r->mDeviceInfor.mDevAddr = static_cast<uint16_t>((r->mDeviceInfor.mDevAddr & 0xFF00) | to);
        return true;
    });
    device_unlock_entry();
}

}  // namespace

bool sn_is_usable(const char* sn) {
    if (!sn || std::strlen(sn) != 16) return false;
    for (int i = 0; i < 16; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(sn[i]))) return false;
    return true;
}

// Appends a copy and returns the head, which differs from the argument only when the list was
// empty, so the caller has to store the result. A matching entry or a failed allocation leaves the
// list as it was. Takes no lock itself.
duplicate_addr_t* duplicate_addr_add(duplicate_addr_t* head, duplicate_addr_t entry) {
    LOG_DEBUG("[%s] devtype:%s,addr:%d\n", "duplicate_addr_add", entry.devType, entry.address);
    duplicate_addr_t** tail = &head;
    for (duplicate_addr_t* p = head; p; p = p->next) {
        if (same_entry(*p, entry)) return head;
        tail = &p->next;
    }
    auto* n = static_cast<duplicate_addr_t*>(calloc(1, sizeof(duplicate_addr_t)));
    if (!n) return head;
    *n = entry;
    n->devType[sizeof n->devType - 1] = 0;
    n->sn[sizeof n->sn - 1] = 0;
    n->deviceName[sizeof n->deviceName - 1] = 0;
    // The copied next may still point into the list the entry came from.
    n->next = nullptr;
    *tail = n;
    return head;
}

// Returns 1 when an entry was removed and -1 when none matched. One removal is enough because
// duplicate_addr_add refuses equal entries.
int duplicate_addr_delete(duplicate_addr_t** head, duplicate_addr_t entry) {
    if (!head || !*head) {
        LOG_DEBUG("[%s]-->local  list is null\n", "duplicate_addr_delete");
        return -1;
    }
    for (duplicate_addr_t** pp = head; *pp; pp = &(*pp)->next) {
        if (!same_entry(**pp, entry)) continue;
        duplicate_addr_t* gone = *pp;
        LOG_DEBUG("[%s]----addr:%d,sn:%s", "duplicate_addr_delete", gone->address, gone->sn);
        *pp = gone->next;
        free(gone);
        return 1;
    }
    return -1;
}

void public_duplicate_addr_add(const duplicate_addr_t& entry, uint8_t type, uint8_t flag) {
    duplicate_addr_t e = entry;
    e.sn[sizeof e.sn - 1] = 0;
    if (type == 1) {
        // Only a real serial number can name the device to move back.
        if (!sn_is_usable(e.sn)) {
            LOG_DEBUG("recoverAddr addr:%d without serial number, not kept", e.address);
            return;
        }
        LOG_DEBUG("recoverAddr addr:%d", e.address);
        {
            std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
            public_duplicate_addr.recoverAddr = duplicate_addr_add(public_duplicate_addr.recoverAddr, e);
        }
        // Done after the list mutex is released, so the database write does not hold up users of
        // the lists. It runs even if the entry was already listed.
        if (flag) {
            device_infor_class d{};
            d.mDevAddr = e.address;
            std::snprintf(d.uniqueSn, sizeof d.uniqueSn, "%s", e.sn);
            insert_recover_sn_db(d);
        }
        return;
    }
    std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
    public_duplicate_addr.duplicate_addr = duplicate_addr_add(public_duplicate_addr.duplicate_addr, e);
}

void clear_all_duplicate_addr(const char* type) {
    std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
    for (duplicate_addr_t** pp = &public_duplicate_addr.duplicate_addr; *pp;) {
        // The link moves on only when nothing was removed; after a removal it already leads to the
        // next entry.
        if (std::strcmp((*pp)->devType, type) == 0) {
            duplicate_addr_t* gone = *pp;
            LOG_DEBUG("[%s]--->type:%s,addr:%d\n", "clear_all_duplicate_addr", type, gone->address);
            *pp = gone->next;
            free(gone);
        } else {
            pp = &(*pp)->next;
        }
    }
}

void clear_all_duplicat_device() {
    clear_all_duplicate_addr("dali");
    clear_all_duplicate_addr("dali2");
}

void clear_recover_addr_all() {
    std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
    free_list(public_duplicate_addr.recoverAddr);
}

// Compares the address alone, so an entry of another type or channel also counts.
int judge_all_duplicate_addr(uint16_t addr) {
    std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
    for (duplicate_addr_t* p = public_duplicate_addr.duplicate_addr; p; p = p->next)
        if (p->address == addr) {
            LOG_DEBUG("[%s]----------", "judge_all_duplicate_addr");
            return 1;
        }
    return 0;
}

bool duplicate_list_empty() {
    std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
    return public_duplicate_addr.duplicate_addr == nullptr;
}

bool recover_list_empty() {
    std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
    return public_duplicate_addr.recoverAddr == nullptr;
}

int duplicate_list_count() {
    std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
    int n = 0;
    for (duplicate_addr_t* p = public_duplicate_addr.duplicate_addr; p; p = p->next) ++n;
    return n;
}

void disply_dulicate_recover_addr(const char* type, uint8_t flag) {
    LOG_DEBUG("[%s]-----", "disply_dulicate_recover_addr");
    std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
    const bool recover = type && std::strcmp(type, "recover") == 0;
    for (duplicate_addr_t* p = recover ? public_duplicate_addr.recoverAddr : public_duplicate_addr.duplicate_addr; p;
         p = p->next) {
        if (recover) {
            LOG_DEBUG("[%s]=====recover addr:%d,sn:%s", "disply_dulicate_recover_addr", p->address, p->sn);
            if (flag) FLOG(HISTORY_TYPE_DEVICE, "[%s]=====recover addr:%d,sn:%s", "disply_dulicate_recover_addr",
                           p->address, p->sn);
        } else {
            LOG_DEBUG("[%s]=====duplicat addr:%d", "disply_dulicate_recover_addr", p->address);
        }
    }
}

// Returns 1 if at least one listed device, found by serial number, now sits at another address
// than the remembered one; matches are logged whether moved or not.
int judge_source_recover_addr() {
    int result = 0;
    device_lock_entry();
    {
        std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
        for_each_record([&](public_device_t* r) {
            const uint8_t cls = class_of_record(r);
            if ((cls != 1 && cls != 2) || !sn_is_usable(r->mDeviceInfor.uniqueSn)) return true;
            for (duplicate_addr_t* p = public_duplicate_addr.recoverAddr; p; p = p->next) {
                if (std::strcmp(p->sn, r->mDeviceInfor.uniqueSn) != 0) continue;
                FLOG(HISTORY_TYPE_DEVICE, cls == 1 ? "gear addr:%d--------->%d,sn:%s" : "device addr:%d--------->%d,sn:%s",
                     p->address, low_addr(r), p->sn);
                if (p->address != low_addr(r)) result = 1;
                break;
            }
            return true;
        });
    }
    device_unlock_entry();
    return result;
}

// Plans how to bring the device with this serial to sourceAddr: 1 when a plan is ready, 0 when it
// is already there, -1 when the serial is unusable or unknown in the class. Results other than 1
// clear the plan, so no earlier move can be repeated.
int set_source_addr_by_sn(const char* sn, uint8_t sourceAddr, uint8_t, uint8_t type) {
    set_out_addr_t& plan = pubulic_set_out_addr;
    LOG_DEBUG("input sourceAddr:%d,sn:%s", sourceAddr, sn ? sn : "");
    if (!sn_is_usable(sn)) {
        plan = set_out_addr_t{};
        return -1;
    }
    int result = -1;
    device_lock_entry();
    public_device_t* own = nullptr;
    for_each_record([&](public_device_t* r) {
        if (class_of_record(r) != type) return true;
        LOG_DEBUG("mDevType:%04X,mDevAddr:%d,uniqueSn:%s,cycle_status:%d", r->mDeviceInfor.mDevType,
                  r->mDeviceInfor.mDevAddr, r->mDeviceInfor.uniqueSn, 0);
        if (std::strcmp(r->mDeviceInfor.uniqueSn, sn) == 0) {
            own = r;
            return false;
        }
        return true;
    });
    if (!own) {
        plan = set_out_addr_t{};
    } else if (low_addr(own) == sourceAddr) {
        plan = set_out_addr_t{};
        result = 0;
    } else {
        const uint8_t curAddr = low_addr(own);
        public_device_t* holder = nullptr;
        for_each_record([&](public_device_t* r) {
            if (class_of_record(r) == type && low_addr(r) == sourceAddr) {
                holder = r;
                return false;
            }
            return true;
        });
        // Take a device at 5 that belongs at 9. If 9 is free, mAddr is 5 and one move from 5 to 9
        // is enough; if 9 is taken, mAddr is 9, curAddr is 5, and the holder ends up at 5.
        plan.sourceAddr = sourceAddr;
        plan.curAddr = curAddr;
        plan.mAddr = holder ? sourceAddr : curAddr;
        plan.flag = holder ? 2 : 1;
        if (holder)
            FLOG(HISTORY_TYPE_DEVICE, "source mDevAddr:%d,new addr:%d,uniqueSn:%s", sourceAddr, curAddr,
                 holder->mDeviceInfor.uniqueSn);
        result = 1;
    }
    device_unlock_entry();
    return result;
}

// Puts a temporary address into g_modify_address: the lowest free one or, with all 64 in use, one
// that a device of the class has to give up.
int get_tmp_addr_device_list(uint8_t cmd, uint8_t type) {
    const device_t& p = device_public;
    const uint32_t hi = type == 1 ? p.gearAddrH : p.deviceAddrH;
    const uint32_t lo = type == 1 ? p.gearAddrL : p.deviceAddrL;
    LOG_DEBUG(type == 1 ? "gearAddrH:%04X,gearAddrL:%04X" : "deviceAddrH:%04X,deviceAddrL:%04X", hi, lo);
    for (uint8_t a = 0; a < 64; ++a) {
        // Address 35 is bit 3 of the high word; address 5 is bit 5 of the low word.
        const bool used = a < 32 ? (lo >> a) & 1 : (hi >> (a - 32)) & 1;
        if (used) continue;
        g_modify_address = a;
        if (a >= 32) LOG_DEBUG("g_modify_address:%d", a);
        return 0;
    }
    // All 64 taken: free one by taking a device off its address.
    duplicate_addr_63 = duplicate_addr_t{};
    bool seen = false, evicted = false;
    device_infor_class candidate{};
    device_lock_entry();
    {
        for_each_record([&](public_device_t* r) {
            if (class_of_record(r) != type) return true;
            const uint8_t a = low_addr(r);
            LOG_DEBUG("cur mDevAddr:%d,sn:%s", a, r->mDeviceInfor.uniqueSn);
            // Overwritten for each record of the class, so it ends as the evicted device or, if
            // none could go, as the last one seen.
            candidate = r->mDeviceInfor;
            seen = true;
            if (get_copy_add_sn_from_db(type, a) > 0) return true;
            bool protectedByRecover = false;
            {
                std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
                for (duplicate_addr_t* e = public_duplicate_addr.recoverAddr; e; e = e->next) {
                    LOG_DEBUG("recoverAddr:%d,sn:%s", e->address, e->sn);
                    // Either match protects: the device itself is to be restored, or its address
                    // is wanted by a listed one.
                    if (std::strcmp(e->sn, r->mDeviceInfor.uniqueSn) == 0 || e->address == a) protectedByRecover = true;
                }
            }
            if (protectedByRecover) return true;
            FLOG(HISTORY_TYPE_DEVICE, "g_modify_address:%d,sn:%s", a, r->mDeviceInfor.uniqueSn);
            delete_dali_gear_addr(a, cmd, type);
            g_modify_address = a;
            evicted = true;
            return false;
        });
    }
    device_unlock_entry();
    if (!seen) return 0;  // nothing of the class to make room with
    if (evicted) {
        delete_public_device_database(candidate, 0);
        return 0;
    }
    // Every device was spared, so the last one seen still loses its address, but it is remembered
    // in duplicate_addr_63, which recover_addr_step handles when the pass ends.
    const uint8_t a = static_cast<uint8_t>(candidate.mDevAddr & 0xFF);
    g_modify_address = a;
    duplicate_addr_63.isSnFlag = 1;
    duplicate_addr_63.address = a;
    std::snprintf(duplicate_addr_63.sn, sizeof duplicate_addr_63.sn, "%s", candidate.uniqueSn);
    delete_dali_gear_addr(a, cmd, type);
    LOG_DEBUG("duplicate_addr_63 addr:%d,sn:%s", a, duplicate_addr_63.sn);
    return 0;
}

int coyp_addr_sn_to_db(uint8_t type) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return -1;
    device_lock_entry();
    for_each_record([&](public_device_t* r) {
        if (class_of_record(r) == type) insert_copy_addr_sn_db(r->mDeviceInfor, type);
        return true;
    });
    device_unlock_entry();
    return 0;
}

// Reports at most 64 devices per call. Each round restarts at the list head, which works because
// the flag of a reported record is cleared.
void report_device_online_recovery() {
    for (int i = 0; i < 64; ++i) {
        device_infor_class d{};
        bool found = false;
        device_lock_entry();
        for_each_record([&](public_device_t* r) {
            if (r->cheakFlag && r->onoffline) {
                r->cheakFlag = 0;
                // Copied under the lock so that the MQTT report below runs without holding it.
                d = r->mDeviceInfor;
                found = true;
                return false;
            }
            return true;
        });
        device_unlock_entry();
        if (!found) return;
        FLOG(HISTORY_TYPE_DEVICE, "[POLL][REPORT_ONLINE] ch:%u addr:%u type:%04X", d.channel, d.mDevAddr, d.mDevType);
        mqtt_report_onoffline(d, 1);
    }
}

// Has to be called repeatedly: each call plans an entry, sends one move, counts one wait tick or
// closes an entry. The first entry of the recover list stays listed until its END step, so one
// entry is finished before the next is planned.
int recover_addr_step(uint8_t type) {
    recover_machine_t& m = g_machine[type == 1 ? 0 : 1];
    const bool gear = type == 1;
    duplicate_addr_t head{};
    bool have = false;
    {
        std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
        if (public_duplicate_addr.recoverAddr) {
            head = *public_duplicate_addr.recoverAddr;
            have = true;
        }
    }
    if (!have) {
        int next = RECOVER_DONE;
        if (m.passTookPlace) {
            if (duplicate_addr_63.isSnFlag) {
                FLOG(HISTORY_TYPE_DEVICE,
                     gear ? "+++++++++duplicate_addr_63  address:%d, sn:%s" : "+++++++++duplicate_addr_63 device address:%d, sn:%s",
                     duplicate_addr_63.address, duplicate_addr_63.sn);
                // The device that lost its address for room gets the freed temporary one back
                // (nothing to send when the two are the same address).
                if (duplicate_addr_63.address != g_modify_address)
                    modify_addr_to_new_addr(static_cast<uint8_t>(duplicate_addr_63.address), g_modify_address, 0x50, type);
                duplicate_addr_63 = duplicate_addr_t{};
                usleep(100000);
            }
            recoverFlag = 0;
            clear_device_all_cache(type);
            clear_all_duplicat_device();
            delete_gear_device_sn_all();
            device_list_show(0, nullptr);
            if (!recoverSecondFlag) {
                // Passes one and two call copy_recover_sn_from_db for another round; the third
                // resets the counter and sets recoverSecondFlag, which ends these calls.
                if (++recoverSecondCount < 3) {
                    copy_recover_sn_from_db();
                } else {
                    recoverSecondCount = 0;
                    recoverSecondFlag = 1;
                }
            }
            LOG_DEBUG(gear ? "recoverSecondCount:%d,recover addr search again!!!" : "recoverSecondCount:%d,recover device addr search again!!!",
                      recoverSecondCount);
            // With this cleared, a next call with a still empty list returns RECOVER_DONE, which
            // ends the cycle of searches.
            m.passTookPlace = false;
            conflictSecondFlag = 1;
            next = RECOVER_SEARCH_AGAIN;
        }
        LOG_DEBUG("-------recover addr end...cycleStatus:%d!", next);
        return next;
    }
    recoverFlag = 1;
    m.passTookPlace = true;
    set_out_addr_t& plan = pubulic_set_out_addr;
    auto move = [&](uint8_t from, uint8_t to, moditfy_recover_e waitStep) {
        // Cleared before sending; clearing it afterwards could wipe out a quick reply, and leaving
        // it set would confirm the move falsely.
        gDaliCmdFlagObj.recoverModitfyFlag = 0;
        modify_addr_to_new_addr(from, to, 0x50, type);
        m.wait = 0;
        m.step = waitStep;
    };
    // Each acknowledged move is followed in the registry at once.
    auto wait = [&](int limit, uint8_t from, uint8_t to, moditfy_recover_e resendStep, moditfy_recover_e next) {
        // The flag is looked at only on the call that reaches the limit: with 15, fourteen calls
        // just count, even if the reply came at once.
        if (++m.wait < limit) return;
        m.wait = 0;
        // exchange reads and clears in one step, so a flag set by another thread in between is not
        // lost.
        if (gDaliCmdFlagObj.recoverModitfyFlag.exchange(0)) {
            m.resend = 0;
            move_records(type, from, to);
            m.step = next;
            return;
        }
        // The first timeout sends the same move again, the second gives up; a move goes out twice
        // at most.
        if (++m.resend < 2) {
            m.step = resendStep;
            return;
        }
        m.gaveUp = m.step;
        m.step = MODITFY_RECOVER_END;
    };
    switch (m.step) {
        case MODITFY_RECOVER_START: {
            // Preset, so an entry that needs no move or whose serial is not found is dropped on
            // the next call.
            m.step = MODITFY_RECOVER_END;
            m.wait = 0;
            FLOG(HISTORY_TYPE_DEVICE, "recover addr:%d,devType:%s,sn:%s", head.address, head.devType, head.sn);
            if (gear)
                LOG_DEBUG("g_modify_address:%d", g_modify_address.load());
            else
                LOG_DEBUG("g_modify_address:%d,recover addr:%d,devType:%s,sn:%s", g_modify_address.load(), head.address,
                          head.devType, head.sn);
            const int r = set_source_addr_by_sn(head.sn, static_cast<uint8_t>(head.address), 0x50, type);
            FLOG(HISTORY_TYPE_DEVICE,
                 gear ? "pubulic_set_out_addr gear flag:%d,mAddr:%d,curAddr:%d" : "pubulic_set_out_addr device flag:%d,mAddr:%d,curAddr:%d",
                 plan.flag, plan.mAddr, plan.curAddr);
            device_list_show(1, head.sn);
            if (r == 1) {
                plan.sourceAddr = static_cast<uint8_t>(head.address);
                m.resend = 0;
                m.gaveUp = 0;
                if (plan.flag == 2) {
                    m.step = MODITFY_RECOVER_FIRST;
                    if (!gear) {
                        recoverTargetAddrFlag = 0;
                        LOG_DEBUG("dali2 recover addr:%d", head.address);
                    }
                } else if (plan.flag == 1) {
                    m.step = MODITFY_RECOVER_FOUR;
                }
            }
            return RECOVER_RUNNING;
        }
        // Swap example with 5 to 9 and temporary 20: 9 goes to 20, 5 to 9, 20 to 5. The holder has
        // to leave first, or two devices would share 9.
        case MODITFY_RECOVER_FIRST: move(plan.mAddr, g_modify_address, MODITFY_RECOVER_FIRST_WAIT); return RECOVER_RUNNING;
        case MODITFY_RECOVER_FIRST_WAIT:
            wait(gear ? 15 : 20, plan.mAddr, g_modify_address, MODITFY_RECOVER_FIRST, MODITFY_RECOVER_SECOND);
            return RECOVER_RUNNING;
        case MODITFY_RECOVER_SECOND: move(plan.curAddr, plan.sourceAddr, MODITFY_RECOVER_SECOND_WAIT); return RECOVER_RUNNING;
        case MODITFY_RECOVER_SECOND_WAIT:
            wait(15, plan.curAddr, plan.sourceAddr, MODITFY_RECOVER_SECOND, MODITFY_RECOVER_THREE);
            return RECOVER_RUNNING;
        case MODITFY_RECOVER_THREE: move(g_modify_address, plan.curAddr, MODITFY_RECOVER_THREE_WAIT); return RECOVER_RUNNING;
        case MODITFY_RECOVER_THREE_WAIT:
            // After this the temporary address is free again and serves the next swap.
            wait(15, g_modify_address, plan.curAddr, MODITFY_RECOVER_THREE, MODITFY_RECOVER_END);
            return RECOVER_RUNNING;
        case MODITFY_RECOVER_FOUR: move(plan.mAddr, plan.sourceAddr, MODITFY_RECOVER_FOUR_WAIT); return RECOVER_RUNNING;
        case MODITFY_RECOVER_FOUR_WAIT:
            wait(15, plan.mAddr, plan.sourceAddr, MODITFY_RECOVER_FOUR, MODITFY_RECOVER_END);
            return RECOVER_RUNNING;
        // Reached after success, after giving up and when nothing had to move; the entry leaves
        // the list in each case, so a failing device cannot stall the ones behind it.
        case MODITFY_RECOVER_END:
        default: {
            if (m.gaveUp) {
                LOG_DEBUG("-----------send moditfy addr timeout,recoverOldStatus:%d", m.gaveUp);
                FLOG(HISTORY_TYPE_DEVICE, "----------send moditfy addr timeout,recoverOldStatus:%d", m.gaveUp);
            }
            m.wait = m.resend = m.gaveUp = 0;
            m.step = MODITFY_RECOVER_START;
            std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
            // New entries go to the tail, so the head is still the one worked on; the test covers
            // a list cleared in the meantime.
            if (public_duplicate_addr.recoverAddr) {
                duplicate_addr_t* gone = public_duplicate_addr.recoverAddr;
                public_duplicate_addr.recoverAddr = gone->next;
                free(gone);
            }
            return RECOVER_RUNNING;
        }
    }
}

// Leaves both lists alone. Clearing passTookPlace means an empty list is next reported as done
// instead of starting another search.
void recover_reset_machines() {
    g_machine[0] = g_machine[1] = recover_machine_t{};
    recoverFlag = 0;
}

void recover_reset_for_test() {
    recover_reset_machines();
    clear_recover_addr_all();
    {
        std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
        free_list(public_duplicate_addr.duplicate_addr);
    }
    pubulic_set_out_addr = set_out_addr_t{};
    g_modify_address = 0;
    recoverFlag = conflictSecondFlag = recoverTargetAddrFlag = 0;
    duplicate_addr_63 = duplicate_addr_t{};
    recoverSecondFlag = recoverSecondCount = 0;
}
