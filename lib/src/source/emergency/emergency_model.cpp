/*
 * Keeps the emergency model in memory: channels with their online units and 16 DALI group slots,
 * emergency groups, and test plans, and stores the plans in SQLite. When a group is created or
 * given new members, its list is filled from online units. The channel is then rebuilt, which
 * decides which groups get a DALI group address, and synced, which sends the membership frames for
 * what changed. One lock in the model guards its lists; functions ending in _locked, the rebuild
 * and the sync expect the caller to hold it. Plans asked to persist go to the database first and
 * to memory after. Date helpers at the end work out when a plan runs next.
 */
#include "emergency/emergency_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/db.h"
#include "platform/db_change.h"
#include "platform/text.h"

namespace {

// Values in force until emergency_platform_set is called. With no queue_frame, membership frames
// are printed instead of sent.
emergency_platform_t g_platform = {"/DALI/emergency.db", "emergency_db_init", nullptr};
sqlite3* emergencySql = nullptr;

// The buffer is zeroed first, so a null source gives an empty string and no old bytes stay behind
// the text. The plan upsert relies on this when it copies whole arrays.
void copy_text(char* dst, size_t size, const char* src) {
    std::memset(dst, 0, size);
    if (src) safe_str_copy(dst, size, src);
}

// The caller holds emg->lock. A channel comes with all its 16 slots or not at all, so the rebuild
// never meets a partly built slot list.
dali_emergency_channel_t* channel_create_locked(public_emergency_t* emg, uint8_t channel_id) {
    auto* ch = new (std::nothrow) dali_emergency_channel_t{};
    if (!ch) return nullptr;
    ch->channel_id = channel_id;
    dali_emergency_slot_t** tail = &ch->slot_head;
    for (uint8_t i = 0; i < 16; ++i) {
        auto* s = new (std::nothrow) dali_emergency_slot_t{};
        if (!s) {
            // Out of memory part way: the slots linked so far are released along with the channel,
            // which is not yet in the model.
            while (ch->slot_head) {
                auto* n = ch->slot_head->next;
                delete ch->slot_head;
                ch->slot_head = n;
            }
            delete ch;
            return nullptr;
        }
        s->slot_id = i;
        *tail = s;
        // Appending at the tail keeps slot ids ascending from 0, and the rebuild hands out
        // addresses in that order.
        tail = &s->next;
    }
    ch->next = emg->channel_head;
    emg->channel_head = ch;
    return ch;
}

// Addresses arrive as 16-bit values, so anything above 63, the last DALI short address, is refused
// before the search.
bool unit_online(dali_emergency_channel_t* ch, uint16_t addr) {
    if (addr > 63) return false;
    for (auto* d = ch->online_device_head; d; d = d->next)
        if (d->short_addr == addr) return true;
    return false;
}

bool has_member(const dali_emergency_group_t* g, uint16_t addr) {
    for (auto* m = g->member_head; m; m = m->next)
        if (m->short_addr == addr) return true;
    return false;
}

void free_members(dali_emergency_group_t* g) {
    while (g->member_head) {
        auto* n = g->member_head->next;
        delete g->member_head;
        g->member_head = n;
    }
    g->member_count = 0;
}

// Adds the valid addresses (online on the channel, once each); -1 out of memory, else the
// number of valid addresses met.
int add_members(dali_emergency_channel_t* ch, dali_emergency_group_t* g, const uint16_t* addrs, uint16_t count) {
    int valid = 0;
    for (uint16_t i = 0; i < count; ++i) {
        if (!unit_online(ch, addrs[i])) continue;
        ++valid;
        // A repeated address counts as valid but is stored once: with 5 and 9 online, {5, 5, 9}
        // returns 3 and leaves member_count at 2. The rebuild depends on members being unique.
        if (has_member(g, addrs[i])) continue;
        auto* m = new (std::nothrow) dali_emergency_group_member_t{};
        if (!m) return -1;
        m->short_addr = addrs[i];
        m->next = g->member_head;
        g->member_head = m;
        ++g->member_count;
    }
    return valid;
}

// Takes the group out of the list but does not free it; that stays with the caller. Walking by
// pointer to link lets the head be removed like any other node.
void unlink_group(public_emergency_t* emg, dali_emergency_group_t* g) {
    for (auto** p = &emg->group_head; *p; p = &(*p)->next)
        if (*p == g) {
            *p = g->next;
            return;
        }
}

// Ranking of the candidates for a DALI group address (see the rebuild).
bool ranks_before(const dali_emergency_group_t* cand, const dali_emergency_group_t* entry) {
    // More members rank first. On a tie, a group that held a DALI address before the rebuild goes
    // ahead of one that did not, which avoids needless frames, and between equals the lower id
    // wins. With 4 members each, a formerly real group 9 ranks before a formerly virtual group 2.
    if (cand->member_count != entry->member_count) return cand->member_count > entry->member_count;
    if (cand->prev_type == EMERGENCY_GROUP_TYPE_REAL)
        return entry->prev_type != EMERGENCY_GROUP_TYPE_REAL || entry->emergency_group_id > cand->emergency_group_id;
    return entry->prev_type == cand->prev_type && entry->emergency_group_id > cand->emergency_group_id;
}

// Makes a deep copy that shares nothing with the source and is not linked into any list. Groups
// keep their order, and group_count is counted afresh from the list, not taken from the source.
dali_emergency_test_plan_t* plan_copy(const dali_emergency_test_plan_t* src) {
    auto* p = new (std::nothrow) dali_emergency_test_plan_t{};
    if (!p) return nullptr;
    p->id = src->id;
    copy_text(p->gwSn, sizeof p->gwSn, src->gwSn);
    copy_text(p->name, sizeof p->name, src->name);
    copy_text(p->startTime, sizeof p->startTime, src->startTime);
    copy_text(p->testMethod, sizeof p->testMethod, src->testMethod);
    copy_text(p->testInterval, sizeof p->testInterval, src->testInterval);
    dali_emergency_test_plan_group_t** tail = &p->group_head;
    for (auto* g = src->group_head; g; g = g->next) {
        auto* c = new (std::nothrow) dali_emergency_test_plan_group_t{};
        if (!c) {
            dali_emergency_test_plan_free(p);
            return nullptr;
        }
        c->group_id = g->group_id;
        *tail = c;
        tail = &c->next;
        ++p->group_count;
    }
    return p;
}

// Releases only the group list, so it also suits a plan that lives on the stack, as in the
// database load.
void free_plan_groups(dali_emergency_test_plan_t* p) {
    while (p->group_head) {
        auto* n = p->group_head->next;
        delete p->group_head;
        p->group_head = n;
    }
    p->group_count = 0;
}

// Opens the database on first use, so saving, deleting and loading work without an earlier
// emergency_db_init.
int db_ready() {
    if (emergencySql) return 0;
    return emergency_db_init() == 0 ? 0 : -2;
}

}  // namespace

// Call this before the database is first opened: a handle that is already open stays on the old
// path, while emergency_db_close would use the new one.
void emergency_platform_set(const emergency_platform_t& p) { g_platform = p; }

// Only resets the list heads and frees nothing, so it is meant for a model that holds no nodes
// yet. public_emergency_clear is the call that empties a filled one.
int public_emergency_init(public_emergency_t* emg) {
    if (!emg) return -1;
    std::lock_guard<std::mutex> lock(emg->lock);
    emg->group_head = nullptr;
    emg->channel_head = nullptr;
    emg->test_plan_head = nullptr;
    return 0;
}

// Releases every node and leaves the model empty and ready for use again. Stored plans in the
// database are not touched.
void public_emergency_clear(public_emergency_t* emg) {
    if (!emg) return;
    std::lock_guard<std::mutex> lock(emg->lock);
    // Each head is moved on before its node is deleted, so the list never points at freed memory.
    while (auto* g = emg->group_head) {
        emg->group_head = g->next;
        free_members(g);
        delete g;
    }
    while (auto* c = emg->channel_head) {
        emg->channel_head = c->next;
        while (auto* d = c->online_device_head) {
            c->online_device_head = d->next;
            delete d;
        }
        while (auto* s = c->slot_head) {
            c->slot_head = s->next;
            delete s;
        }
        delete c;
    }
    while (auto* p = emg->test_plan_head) {
        emg->test_plan_head = p->next;
        dali_emergency_test_plan_free(p);
    }
}

// The caller holds the lock, and the returned pointer is only good while it does, since
// public_emergency_clear frees channels.
dali_emergency_channel_t* dali_emergency_channel_find_locked(public_emergency_t* emg, uint8_t channel_id) {
    if (!emg) return nullptr;
    for (auto* c = emg->channel_head; c; c = c->next)
        if (c->channel_id == channel_id) return c;
    return nullptr;
}

// The first unit on a channel creates the channel; adding a unit twice succeeds and changes
// nothing. Groups are not ranked again here, so a broadcast group keeps its type until the next
// rebuild of the channel.
int dali_emergency_online_device_add(public_emergency_t* emg, uint8_t channel_id, uint8_t short_addr) {
    if (!emg || short_addr >= 64) return -1;
    std::lock_guard<std::mutex> lock(emg->lock);
    auto* ch = dali_emergency_channel_find_locked(emg, channel_id);
    if (!ch && !(ch = channel_create_locked(emg, channel_id))) return -2;
    if (unit_online(ch, short_addr)) return 0;
    auto* d = new (std::nothrow) dali_emergency_device_t{};
    if (!d) return -2;
    d->short_addr = short_addr;
    d->channel_id = channel_id;
    d->online = 1;
    d->next = ch->online_device_head;
    ch->online_device_head = d;
    // Must match the length of the list, because the rebuild compares it with a group's member
    // count to recognise a broadcast group.
    ++ch->online_device_count;
    return 0;
}

dali_emergency_device_t* dali_emergency_online_device_find_locked(public_emergency_t* emg, uint8_t channel_id,
                                                                  uint8_t short_addr) {
    if (short_addr >= 64) return nullptr;
    auto* ch = dali_emergency_channel_find_locked(emg, channel_id);
    if (!ch) return nullptr;
    for (auto* d = ch->online_device_head; d; d = d->next)
        if (d->short_addr == short_addr) return d;
    return nullptr;
}

// Group ids are unique per channel only, so the channel is part of the key. Id 0 means no group
// and is never found.
dali_emergency_group_t* dali_emergency_group_find_locked(public_emergency_t* emg, uint8_t channel_id,
                                                         uint16_t emergency_group_id) {
    if (!emg || emergency_group_id == 0) return nullptr;
    for (auto* g = emg->group_head; g; g = g->next)
        if (g->channel_id == channel_id && g->emergency_group_id == emergency_group_id) return g;
    return nullptr;
}

// If several channels use the same id, the most recently created group is returned, as new groups
// go to the front of the list.
dali_emergency_group_t* dali_emergency_group_find_any_locked(public_emergency_t* emg, uint16_t emergency_group_id) {
    if (!emg || emergency_group_id == 0) return nullptr;
    for (auto* g = emg->group_head; g; g = g->next)
        if (g->emergency_group_id == emergency_group_id) return g;
    return nullptr;
}

dali_emergency_test_plan_t* dali_emergency_test_plan_find_locked(public_emergency_t* emg, uint32_t id) {
    if (!emg || id == 0) return nullptr;
    for (auto* p = emg->test_plan_head; p; p = p->next)
        if (p->id == id) return p;
    return nullptr;
}

// Builds the DALI command that adds a unit to a group (base 0x60) or removes it (base 0x70). The
// range check matters: group 16 on base 0x60 would give 0x70, turning an add into a remove.
int dali_drv_group_member_frame(uint8_t channel_id, uint8_t short_addr, uint8_t dali_group_addr, uint8_t base_cmd) {
    if (dali_group_addr > 15 || short_addr >= 64) return -1;
    const uint8_t a = static_cast<uint8_t>(2 * short_addr + 1);
    const uint8_t op = static_cast<uint8_t>(base_cmd + dali_group_addr);
    if (!g_platform.queue_frame) {
        std::printf("[EMG-DALI] CH%u %s short=%u -> group=%u\n", channel_id, base_cmd == 0x70 ? "DEL" : "ADD",
                    short_addr, dali_group_addr);
        return 0;
    }
    // Address byte and opcode appear twice because DALI acts on configuration commands only when
    // they are received twice in quick succession. Adding unit 5 to group 3 gives 2*5+1 = 11 and
    // 0x60+3 = 0x63, so the payload ends in 11, 0x63, 11, 0x63.
    const uint8_t payload[6] = {0x00, channel_id, a, op, a, op};
    g_platform.queue_frame(0x1F02, payload, 6, 6);
    return 0;
}

// Recomputes type and DALI address for every group of the channel from its current members. It
// sends nothing; the sync that follows compares the new values with the prev_ fields set here. The
// caller holds the lock.
int dali_emergency_group_rebuild_channel(public_emergency_t* emg, uint8_t channel_id) {
    auto* ch = dali_emergency_channel_find_locked(emg, channel_id);
    if (!ch) return -2;
    // Units no longer online are dropped first, so that the counts used for ranking and the
    // broadcast test below cover online units only.
    for (auto* g = emg->group_head; g; g = g->next) {
        if (g->channel_id != channel_id) continue;
        for (auto** m = &g->member_head; *m;) {
            if (!unit_online(ch, (*m)->short_addr)) {
                auto* dead = *m;
                *m = dead->next;
                delete dead;
                if (g->member_count) --g->member_count;
            } else {
                m = &(*m)->next;
            }
        }
    }
    // Candidates, ranked, kept in a fixed array: at most one entry per group of the channel.
    size_t n = 0;
    for (auto* g = emg->group_head; g; g = g->next) n += g->channel_id == channel_id;
    auto** ranked = new (std::nothrow) dali_emergency_group_t*[n ? n : 1];
    // Returning here leaves types and addresses as they were, because they are reset only in the
    // loop below.
    if (!ranked) return -3;
    size_t count = 0;
    for (auto* g = emg->group_head; g; g = g->next) {
        if (g->channel_id != channel_id) continue;
        g->score = g->member_count;
        // The old type and address are saved before the reset: ranks_before uses the type to
        // favour groups that held an address, and the sync uses both to find what changed.
        g->prev_type = g->type;
        g->prev_dali_group_addr = g->dali_group_addr;
        g->type = EMERGENCY_GROUP_TYPE_VIRTUAL;
        g->dali_group_addr = 255;
        if (g->member_count == 0) continue;
        // Members are unique and online, so equal counts mean the group holds every online unit of
        // the channel. It can be reached by broadcast and takes up no DALI group address.
        if (g->member_count == ch->online_device_count) {
            g->type = EMERGENCY_GROUP_TYPE_BROADCAST;
            continue;
        }
        // Groups of one or two units stay virtual with address 255, leaving the 16 addresses to
        // larger groups.
        if (g->member_count < 3) continue;
        // Insertion into the ranked array: the group goes before the first entry it outranks, or
        // at the end if there is none.
        size_t pos = count;
        for (size_t i = 0; i < count; ++i)
            if (ranks_before(g, ranked[i])) {
                pos = i;
                break;
            }
        // Shifts from the back, so no entry is overwritten before it has been moved.
        for (size_t i = count; i > pos; --i) ranked[i] = ranked[i - 1];
        ranked[pos] = g;
        ++count;
    }
    for (auto* s = ch->slot_head; s; s = s->next) {
        s->used = 0;
        s->emergency_group_id = 0;
    }
    size_t next = 0;
    // Slots run from 0 to 15 and take the groups in rank order, so groups with 5, 4 and 3 members
    // get addresses 0, 1 and 2. From the seventeenth candidate on, groups remain virtual with
    // address 255.
    for (auto* s = ch->slot_head; s && next < count; s = s->next, ++next) {
        s->used = 1;
        s->emergency_group_id = ranked[next]->emergency_group_id;
        ranked[next]->type = EMERGENCY_GROUP_TYPE_REAL;
        ranked[next]->dali_group_addr = s->slot_id;
    }
    delete[] ranked;
    return 0;
}

// Sends the frames that bring the units in line with the last rebuild. The prev_ fields are not
// updated here, so a second call without a rebuild would send the same frames again.
int dali_emergency_group_sync_channel(public_emergency_t* emg, uint8_t channel_id) {
    if (!dali_emergency_channel_find_locked(emg, channel_id)) return -1;
    int result = 0;
    for (auto* g = emg->group_head; g; g = g->next) {
        if (g->channel_id != channel_id) continue;
        if (g->dali_group_addr == g->prev_dali_group_addr && g->type == g->prev_type) continue;
        for (auto* m = g->member_head; m; m = m->next) {
            const uint8_t a = static_cast<uint8_t>(m->short_addr);
            // A group moving from address 2 to 5 sends each member 0x72 and then 0x65. One that
            // loses its address sends only the removal, one that gains its first only the
            // addition; 255 stands for no address.
            if (g->prev_dali_group_addr != 255 && g->prev_dali_group_addr != g->dali_group_addr)
                result |= dali_drv_group_member_frame(channel_id, a, g->prev_dali_group_addr, 0x70);
            if (g->dali_group_addr != 255 && g->prev_dali_group_addr != g->dali_group_addr)
                result |= dali_drv_group_member_frame(channel_id, a, g->dali_group_addr, 0x60);
        }
        std::printf(
            "[EMG-SYNC] CH%u emergency_group=%u members=%u old_type=%u old_addr=%u -> new_type=%u new_addr=%u\n",
            channel_id, g->emergency_group_id, g->member_count, g->prev_type, g->prev_dali_group_addr, g->type,
            g->dali_group_addr);
    }
    return result;
}

// Adds a group and ranks the whole channel again, so other groups may change address too. The
// result is -3 when none of the addresses is online, which is always so on a channel created by
// this very call.
int dali_emergency_group_create(public_emergency_t* emg, uint8_t channel_id, uint16_t emergency_group_id,
                                const uint16_t* short_addrs, uint16_t count) {
    if (!emg || !short_addrs || count == 0) return -1;
    std::lock_guard<std::mutex> lock(emg->lock);
    auto* ch = dali_emergency_channel_find_locked(emg, channel_id);
    if (!ch && !(ch = channel_create_locked(emg, channel_id))) return -3;
    if (emergency_group_id == 0) return -1;
    if (dali_emergency_group_find_locked(emg, channel_id, emergency_group_id)) return -2;
    auto* g = new (std::nothrow) dali_emergency_group_t{};
    if (!g) return -4;
    g->emergency_group_id = emergency_group_id;
    g->channel_id = channel_id;
    g->type = g->prev_type = EMERGENCY_GROUP_TYPE_VIRTUAL;
    g->dali_group_addr = g->prev_dali_group_addr = 255;
    g->next = emg->group_head;
    emg->group_head = g;
    // Zero means no listed unit is online and -1 that memory ran out; both undo the group
    // completely before the channel is ranked.
    if (add_members(ch, g, short_addrs, count) <= 0) {
        unlink_group(emg, g);
        free_members(g);
        delete g;
        return -3;
    }
    // The rebuild must come first, since it produces the old and new addresses that the sync
    // compares.
    int r = dali_emergency_group_rebuild_channel(emg, channel_id);
    if (r == 0) r = dali_emergency_group_sync_channel(emg, channel_id);
    return r;
}

int dali_emergency_group_update_members(public_emergency_t* emg, uint8_t channel_id, uint16_t emergency_group_id,
                                        const uint16_t* short_addrs, uint16_t count) {
    if (!emg || !short_addrs || count == 0) return -1;
    std::lock_guard<std::mutex> lock(emg->lock);
    auto* g = dali_emergency_group_find_locked(emg, channel_id, emergency_group_id);
    if (!g) return -2;
    auto* ch = dali_emergency_channel_find_locked(emg, channel_id);
    const bool was_real = g->type == EMERGENCY_GROUP_TYPE_REAL && g->dali_group_addr < 255;
    // Kept aside because the rebuild may give the group another address.
    const uint8_t old_addr = g->dali_group_addr;
    // The old members must leave the DALI group now: their list is freed next, and the sync would
    // see only the new members.
    if (was_real)
        for (auto* m = g->member_head; m; m = m->next)
            dali_drv_group_member_frame(channel_id, static_cast<uint8_t>(m->short_addr), old_addr, 0x70);
    free_members(g);
    if (!ch || add_members(ch, g, short_addrs, count) <= 0) return -3;
    int r = dali_emergency_group_rebuild_channel(emg, channel_id);
    if (r == 0) r = dali_emergency_group_sync_channel(emg, channel_id);
    // The old members were taken out of the DALI group above; when the group keeps its
    // address the sync sends nothing, so the new members are put into it here.
    if (r == 0 && was_real && g->type == EMERGENCY_GROUP_TYPE_REAL && g->dali_group_addr == old_addr &&
        g->prev_type == g->type)
        for (auto* m = g->member_head; m; m = m->next)
            r |= dali_drv_group_member_frame(channel_id, static_cast<uint8_t>(m->short_addr), old_addr, 0x60);
    return r;
}

// Deletes the plan itself, so it must have been allocated with new and already be out of the
// model's list.
void dali_emergency_test_plan_free(dali_emergency_test_plan_t* plan) {
    if (!plan) return;
    free_plan_groups(plan);
    delete plan;
}

// Adds the plan or replaces the one with the same id; the caller keeps ownership of plan. The copy
// is made before the write, so running out of memory cannot leave a stored row that the model
// lacks. The model lock is not held during the database write.
int dali_emergency_test_plan_upsert(public_emergency_t* emg, const dali_emergency_test_plan_t* plan, int persist) {
    if (!emg || !plan || plan->id == 0) return -1;
    auto* copy = plan_copy(plan);
    if (!copy) return -2;
    // Written first: the plans in memory change only once the row is stored.
    if (persist) {
        const int rc = emergency_test_plan_db_save(plan);
        if (rc != 0) {
            dali_emergency_test_plan_free(copy);
            return rc;
        }
    }
    {
        std::lock_guard<std::mutex> lock(emg->lock);
        auto* old = dali_emergency_test_plan_find_locked(emg, plan->id);
        if (old) {
            // The existing node is updated in place, so it keeps its position in the list and
            // pointers to it stay valid.
            std::memcpy(old->gwSn, copy->gwSn, sizeof old->gwSn);
            std::memcpy(old->name, copy->name, sizeof old->name);
            std::memcpy(old->startTime, copy->startTime, sizeof old->startTime);
            std::memcpy(old->testMethod, copy->testMethod, sizeof old->testMethod);
            std::memcpy(old->testInterval, copy->testInterval, sizeof old->testInterval);
            free_plan_groups(old);
            // The group list passes to the existing plan instead of being copied again, so only
            // the emptied copy is deleted.
            old->group_head = copy->group_head;
            old->group_count = copy->group_count;
            copy->group_head = nullptr;
            delete copy;
        } else {
            copy->next = emg->test_plan_head;
            emg->test_plan_head = copy;
        }
    }
    return 0;
}

// With persist set, a successful delete returns 0 even if the plan was not in memory; without it,
// an unknown id gives -2.
int dali_emergency_test_plan_delete(public_emergency_t* emg, uint32_t id, int persist) {
    if (!emg || id == 0) return -1;
    // Written first: the plan leaves memory only once its row is gone from the file.
    if (persist) {
        const int rc = emergency_test_plan_db_delete(id);
        if (rc != 0) return rc;
    }
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(emg->lock);
        for (auto** p = &emg->test_plan_head; *p; p = &(*p)->next)
            if ((*p)->id == id) {
                auto* dead = *p;
                *p = dead->next;
                dali_emergency_test_plan_free(dead);
                found = true;
                break;
            }
    }
    if (persist) return 0;
    return found ? 0 : -2;
}

// Opens the file and makes sure the plan table has the seven expected columns, replacing the table
// if one is absent.
int emergency_db_init() {
    if (db_open_once(&emergencySql, g_platform.db_path, g_platform.db_tag) != 0) return -1;
    static const char* const kColumns[] = {"id", "gwSn", "name", "startTime", "testMethod", "testInterval", "group"};
    // One bit per expected column, so all seven give 0x7F. Without testInterval, at index 5, the
    // result would be 0x5F.
    unsigned seen = 0;
    {
        // The inner block ends the statement before the drop below, as SQLite refuses to drop a
        // table that is still being read.
        sql_stmt st(emergencySql, "pragma table_info(tb_emergency_test_plan);");
        // A table that cannot be inspected is left alone: dropping it on a passing failure would
        // lose every stored plan.
        if (!st) return -2;
        while (sqlite3_step(st.s) == SQLITE_ROW) {
            const char* col = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 1));
            for (unsigned i = 0; col && i < 7; ++i)
                if (std::strcmp(col, kColumns[i]) == 0) seen |= 1u << i;
        }
    }
    // A missing table also ends up here with no bits set, and the drop then does nothing. Extra
    // columns do not trigger it. Dropping a table discards its plans, so adding a name to kColumns
    // would clear tables that lack it.
    if (seen != 0x7F) {
        int rc = sqlite3_exec(emergencySql, "drop table if exists tb_emergency_test_plan;", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            std::printf("sqlite3_exec failed:%d sql:%s\n", rc, "drop table if exists tb_emergency_test_plan;");
    }
    // Leaves a complete table as it is. The group column is quoted because GROUP is an SQL
    // keyword.
    int rc = sqlite3_exec(emergencySql,
                          "create table if not exists tb_emergency_test_plan(id int primary key,gwSn text,name "
                          "text,startTime text,testMethod text,testInterval text,\"group\" text);",
                          nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        std::printf("sqlite3_exec create tb_emergency_test_plan failed:%d\n", rc);
        return -2;
    }
    return 0;
}

void emergency_db_close() {
    if (emergencySql) db_close_file(g_platform.db_path);
    // Clearing the handle makes db_ready open the file again on the next use.
    emergencySql = nullptr;
}

// Stores the plan as one row, with its group ids as text such as 3,17,42. An existing row with the
// same id is replaced, as id is the primary key.
int emergency_test_plan_db_save(const dali_emergency_test_plan_t* plan) {
    if (!plan || plan->id == 0) return -1;
    if (db_ready() != 0) return -2;
    char* groups = static_cast<char*>(std::calloc(1, 1024));
    if (!groups) return -3;
    size_t len = 0;
    for (auto* g = plan->group_head; g; g = g->next) {
        int n = std::snprintf(groups + len, 1024 - len, len ? ",%u" : "%u", g->group_id);
        if (n < 0 || len + static_cast<size_t>(n) >= 1024) break;
        len += static_cast<size_t>(n);
        // A further id needs at most six characters, comma included, so stopping past 999 keeps
        // the text within the 1024 bytes. Ids after that point are not stored.
        if (len > 999) break;
    }
    db_change change(emergencySql);
    sql_stmt st;
    int rc = sql_prepare(emergencySql,
                         "insert or replace into tb_emergency_test_plan(id,gwSn,name,startTime,testMethod,"
                         "testInterval,\"group\") values(?,?,?,?,?,?,?);",
                         {static_cast<long long>(plan->id), plan->gwSn, plan->name, plan->startTime, plan->testMethod,
                          plan->testInterval, static_cast<const char*>(groups)},
                         st);
    if (rc != SQLITE_OK) {
        std::free(groups);
        return -4;
    }
    rc = sqlite3_step(st.s);
    std::free(groups);
    if (rc != SQLITE_DONE) return -5;
    // Ends the finished statement before the commit.
    sqlite3_reset(st.s);
    return change.commit() == SQLITE_OK ? 0 : -6;
}

int emergency_test_plan_db_delete(uint32_t id) {
    if (id == 0) return -1;
    if (db_ready() != 0) return -2;
    db_change change(emergencySql);
    sql_stmt st;
    if (sql_prepare(emergencySql, "delete from tb_emergency_test_plan where id=?;", {static_cast<long long>(id)},
                    st) != SQLITE_OK)
        return -3;
    // Deleting an id that has no row also ends in SQLITE_DONE, so it counts as success.
    if (sqlite3_step(st.s) != SQLITE_DONE) return -4;
    sqlite3_reset(st.s);
    return change.commit() == SQLITE_OK ? 0 : -5;
}

// Merges the stored plans into the model; plans already there with other ids stay. The upsert
// takes the lock for each row, so the caller must not hold it. Rows come in id order and new plans
// go to the front, so an empty model ends up with the highest id first.
int emergency_test_plan_db_load(public_emergency_t* emg) {
    if (!emg) return -1;
    if (db_ready() != 0) return -2;
    sql_stmt st(emergencySql,
                "select id,gwSn,name,startTime,testMethod,testInterval,\"group\" from tb_emergency_test_plan order "
                "by id;");
    if (!st) return -3;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
        dali_emergency_test_plan_t plan{};
        auto text = [&](int col) { return reinterpret_cast<const char*>(sqlite3_column_text(st.s, col)); };
        plan.id = static_cast<uint32_t>(sqlite3_column_int64(st.s, 0));
        copy_text(plan.gwSn, sizeof plan.gwSn, text(1));
        copy_text(plan.name, sizeof plan.name, text(2));
        copy_text(plan.startTime, sizeof plan.startTime, text(3));
        copy_text(plan.testMethod, sizeof plan.testMethod, text(4));
        copy_text(plan.testInterval, sizeof plan.testInterval, text(5));
        dali_emergency_test_plan_group_t** tail = &plan.group_head;
        const char* s = text(6);
        // Reads the list written by the save. The text 3, 17,70000,x9 gives groups 3 and 17: 70000
        // is out of range and skipped, and x ends the reading. Since a digit is certain before
        // strtoul, s moves forward on each pass and the loop ends.
        while (s && *s) {
            while (*s == ' ' || *s == ',') ++s;
            if (*s < '0' || *s > '9') break;
            char* end = nullptr;
            unsigned long v = std::strtoul(s, &end, 10);
            s = end;
            if (v < 1 || v > 65535) continue;
            auto* g = new (std::nothrow) dali_emergency_test_plan_group_t{};
            if (!g) break;
            g->group_id = static_cast<uint16_t>(v);
            *tail = g;
            tail = &g->next;
            ++plan.group_count;
        }
        // Persist is 0 because the row has just come from the database. The upsert makes its own
        // copy, so the temporary group list is freed after each row.
        dali_emergency_test_plan_upsert(emg, &plan, 0);
        free_plan_groups(&plan);
    }
    return 0;
}

// Turns a test method and interval word into a number: days for functionTest, weeks for
// durationTest. Each method has its own words, so Weekly gives 7 for functionTest but -3 for
// durationTest. The outputs are optional and written only on success.
int emergency_plan_interval_value(const char* method, const char* interval, uint8_t* value, uint8_t* opcode) {
    struct word_t {
        const char* word;
        uint8_t value;
    };
    static const word_t kFunction[] = {{"Once", 0}, {"Weekly", 7}, {"Biweekly", 14}, {"Monthly", 30}};
    static const word_t kDuration[] = {{"Once", 0}, {"Quarterly", 13}, {"Semiyearly", 26}, {"Annually", 52}};
    if (!method || !interval) return -4;
    const bool function = std::strcmp(method, "functionTest") == 0;
    if (!function && std::strcmp(method, "durationTest") != 0) return -4;
    // Both tables must have the same number of entries: with different sizes the conditional would
    // yield a pointer, which a range-based for cannot walk.
    for (const auto& w : function ? kFunction : kDuration)
        if (std::strcmp(w.word, interval) == 0) {
            if (value) *value = w.value;
            if (opcode) *opcode = function ? 236 : 237;
            return 0;
        }
    return function ? -2 : -3;
}

// Reads a local time such as 2024-01-01 08:00; text after the minutes is ignored. *out is written
// only on success.
bool emergency_parse_local_time(const char* text, long* out) {
    int y, mo, d, h, mi;
    if (!text || std::sscanf(text, "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi) != 5) return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // Lets mktime decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    const time_t t = std::mktime(&tm);
    if (t == static_cast<time_t>(-1)) return false;
    *out = static_cast<long>(t);
    return true;
}

// Writes the first run later than now, or an empty string if the input is not understood or no run
// is left. A start still ahead is returned as it is. Weekly from 2024-01-01 08:00, asked on
// 2024-01-10, steps over 8 January and gives 2024-01-15 08:00.
void emergency_plan_next_time(const char* start, const char* method, const char* interval, char out[32], long now) {
    out[0] = '\0';
    long t = 0;
    uint8_t value = 0;
    if (!emergency_parse_local_time(start, &t)) return;
    if (emergency_plan_interval_value(method, interval, &value, nullptr) != 0) return;
    // Duration intervals are in weeks, so Quarterly is 7 * 13 = 91 days.
    const long days = std::strcmp(method, "durationTest") == 0 ? 7L * value : value;
    if (t <= now) {
        // A plan that runs once and whose start has come has no next run; without this return the
        // loop below would add zero days for ever.
        if (days == 0) return;
        // Whole days in local time, so a daylight-saving change keeps the time of day.
        std::tm tm{};
        time_t tt = static_cast<time_t>(t);
        localtime_r(&tt, &tm);
        while (t <= now) {
            tm.tm_mday += static_cast<int>(days);
            tm.tm_isdst = -1;
            // mktime normalises what it is given, so it works on a copy. The original keeps its
            // hour and minute even if one step lands on a time skipped by a clock change, and its
            // day simply counts on: 31 January plus 7 is day 38, read as 7 February.
            std::tm probe = tm;
            time_t next = std::mktime(&probe);
            if (next == static_cast<time_t>(-1)) return;
            t = static_cast<long>(next);
        }
    }
    std::tm tm{};
    time_t tt = static_cast<time_t>(t);
    localtime_r(&tt, &tm);
    if (!std::strftime(out, 32, "%Y-%m-%d %H:%M", &tm)) out[0] = '\0';
}
