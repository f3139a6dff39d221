// Helpers of the BACnet unit tests: forgetting the model of virtual devices, and a stand-in for
// the BACnet stack's object calls (bacnetStack) that records the objects and the
// value updates the program makes. With calls_back set, each value update reads the object back
// through the program's property callbacks on the calling thread, as the real stack does for its
// change-of-value subscribers; a lock held across the update then shows as a hang, which
// returns_in_time turns into a failed test.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bacnet/bacnet.h"

namespace bacnet_test {

// Forgets every virtual network, device and object, as a restart of the process does.
inline void drop_model() {
    std::lock_guard<std::recursive_mutex> lock(PublicBacnetBase.mutex);
    for (auto* n = PublicBacnetBase.BacnetVirtualNetWork; n;) {
        for (auto* d = n->BacnetDevice; d;) {
            for (auto* o = d->DeviceObjInstance; o;) {
                auto* next = o->next;
                delete o;
                o = next;
            }
            auto* next = d->next;
            delete d;
            d = next;
        }
        auto* next = n->next;
        delete n;
        n = next;
    }
    PublicBacnetBase.BacnetVirtualNetWork = nullptr;
}

}  // namespace bacnet_test

namespace fake_stack {

struct update_t {
    uint32_t device;
    uint16_t type;
    uint32_t instance;
    uint32_t property;
    bool operator==(const update_t& o) const {
        return device == o.device && type == o.type && instance == o.instance && property == o.property;
    }
};

inline std::set<std::pair<uint16_t, uint32_t>> objects;
inline std::vector<update_t> updates;
inline uint32_t refuse_add = 0;
inline bool calls_back = false;
// What the read-backs found: Present_Value (as a number) of each update.
inline std::vector<double> read_values;

inline bool add(uint32_t, uint16_t type, uint32_t instance) {
    return instance != refuse_add && objects.insert({type, instance}).second;
}
inline bool remove(uint32_t, uint16_t type, uint32_t instance) { return objects.erase({type, instance}) == 1; }
inline bool property(uint32_t, uint16_t, uint32_t, uint32_t, bool) { return true; }

// Present_Value by the object's kind, Status_Flags and the updated property, as a notification
// carries them.
inline void read_back(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop) {
    const auto& c = bacnetConstants;
    double pv = -1;
    if (type == c.OBJECT_TYPE_ANALOG_VALUE || type == c.OBJECT_TYPE_ANALOG_INPUT) {
        float f = 0;
        if (CallbackGetPropertyReal(dev, type, obj, c.PROPERTY_IDENTIFIER_PRESENT_VALUE, &f, false, 0)) pv = f;
    } else if (type == c.OBJECT_TYPE_BINARY_VALUE || type == c.OBJECT_TYPE_BINARY_INPUT) {
        uint32_t e = 0;
        if (CallbackGetPropertyEnumerated(dev, type, obj, c.PROPERTY_IDENTIFIER_PRESENT_VALUE, &e, false, 0)) pv = e;
    }
    read_values.push_back(pv);
    bool flags[4] = {false};
    uint32_t n = 0;
    CallbackGetPropertyBitString(dev, type, obj, c.PROPERTY_IDENTIFIER_STATUS_FLAGS, flags, &n, 4, false, 0);
    if (prop == c.PROPERTY_IDENTIFIER_RELIABILITY) {
        uint32_t r = 0;
        CallbackGetPropertyEnumerated(dev, type, obj, prop, &r, false, 0);
    }
    char name[256];
    uint8_t encoding = 0;
    CallbackGetPropertyCharString(dev, type, obj, c.PROPERTY_IDENTIFIER_OBJECT_NAME, name, &n, sizeof name, &encoding,
                                  false, 0);
}

inline bool value_updated(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop) {
    updates.push_back({dev, type, obj, prop});
    if (calls_back) read_back(dev, type, obj, prop);
    return true;
}

// Binds the stand-in; every other operation of the stack stays unset.
inline void install(bool with_call_back) {
    objects.clear();
    updates.clear();
    read_values.clear();
    refuse_add = 0;
    calls_back = with_call_back;
    bacnetStack = bacnet_stack_api_t{};
    bacnetStack.AddObject = add;
    bacnetStack.RemoveObject = remove;
    bacnetStack.SetPropertyEnabled = bacnetStack.SetPropertyWritable = bacnetStack.SetPropertySubscribable = property;
    bacnetStack.ValueUpdated = value_updated;
}

// Runs f on a thread of its own; a call that has not returned after a generous deadline is a
// deadlock, and the test binary ends with that message rather than hanging the suite.
inline void returns_in_time(const char* what, std::function<void()> f) {
    std::packaged_task<void()> task(std::move(f));
    auto done = task.get_future();
    std::thread t(std::move(task));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        fprintf(stderr, "%s did not return: a lock is held while the stack reads back\n", what);
        fflush(stderr);
        std::_Exit(1);
    }
    t.join();
    done.get();
}

}  // namespace fake_stack
