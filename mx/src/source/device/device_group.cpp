// Group memberships kept on the registry's records.
#include "device/device_group.h"

#include <unistd.h>

#include <vector>

#include "common/log.h"
#include "device/device.h"
#include "group/group.h"

namespace {

bool lock_bounded() {
    for (int i = 0; i < 200; ++i) {
        if (device_trylock_entry() == 0) return true;
        usleep(1000);
    }
    return false;
}

}  // namespace

void set_all_group_status_by_device() {
    public_device_t* head = public_device_mutex.public_device;
    if (!head || !lock_bounded()) return;
    std::vector<uint16_t> off;
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next)
        for (beyond_group_t* b = device_of(n)->beyond_group; b; b = b->next)
            if (b->status == 0) {
                off.push_back(b->groupId);
                b->status = 1;
            }
    device_unlock_entry();
    // The group lock is re-entrant, so a caller that holds it may come through here.
    for (uint16_t id : off) set_group_status_by_device(id, 0, 0);
}
