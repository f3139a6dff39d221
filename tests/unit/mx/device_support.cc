// Shared set-up of the single-bus device tests.
#include "device_support.h"

#include <cstdio>
#include <cstring>

#include "dali/frame_ring.h"

namespace devtest {
namespace {
// Records the frames the device code sends and gives each test a fresh registry to send them from.
// SetUp installs kOps, whose callbacks append to g_sent; sent() and clear_sent() read and empty
// that list under the same mutex. Report records take another path: they wait in the transmit ring
// until reports() drains them.
std::mutex g_mu;
std::vector<Sent> g_sent;

// Direct sends report the whole size as written and queued ones report success, so the sender
// never sees a failure. Only queued frames carry a pacing value.
const dali_cmd_ops_t kOps = {
    [](const uint8_t* f, uint16_t size) {
        std::lock_guard<std::mutex> lock(g_mu);
        g_sent.push_back(Sent{false, Bytes(f, f + size), 0});
        return static_cast<int>(size);
    },
    [](const uint8_t* f, uint16_t size, uint16_t cmdSum, uint8_t) -> uint8_t {
        std::lock_guard<std::mutex> lock(g_mu);
        g_sent.push_back(Sent{true, Bytes(f, f + size), cmdSum});
        return FRAME_RING_OK;
    },
};
}  // namespace

std::string hex(const Bytes& b) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

// Drops the 8 bytes up to the count and the last 4: A1 1A 06 03 00 04 00 01 0A C5 D2 95 0D 13
// gives "0A C5".
std::string Sent::pairs() const {
    if (frame.size() < 12) return "";
    return hex(Bytes(frame.begin() + 8, frame.end() - 4));
}

std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_sent;
}

void clear_sent() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_sent.clear();
}

// Numbers go high byte first: 215 tenths becomes 00 D7. hsv must have at least 12 characters,
// copied without a terminator to bytes 13 to 24.
Bytes block(uint8_t on, uint16_t tenths, uint16_t kelvin, uint8_t w, uint8_t a, const char* hsv) {
    Bytes b(32, 0);
    b[0] = on;
    b[1] = static_cast<uint8_t>(tenths >> 8);
    b[2] = static_cast<uint8_t>(tenths);
    b[3] = static_cast<uint8_t>(kelvin >> 8);
    b[4] = static_cast<uint8_t>(kelvin);
    b[5] = w;
    b[6] = a;
    std::memcpy(b.data() + 13, hsv, 12);
    return b;
}

// The list is circular and its head is only a marker, so the walk ends on returning to it and
// never compares the head itself.
public_device_t* find(uint16_t type, uint16_t addr, uint16_t channel) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return nullptr;
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        public_device_t* r = device_of(n);
        if (r->mDeviceInfor.mDevType == type && r->mDeviceInfor.mDevAddr == addr && r->mDeviceInfor.channel == channel)
            return r;
    }
    return nullptr;
}

// Reading removes the records, so a second call returns only what was queued in between.
std::vector<Bytes> reports() {
    std::vector<Bytes> out;
    uint8_t buf[256];
    uint16_t size = 0;
    uint8_t flag = 0;
    while (mqttTxFrameRead(buf, &size, &flag) == FRAME_RING_OK && size > 0) out.emplace_back(buf, buf + size);
    return out;
}

void Fixture::SetUp() {
    dali_cmd_ops_set(&kOps);
    dali_cmd_flags_clear();
    device_set_clock(nullptr);
    // The registry is rebuilt from the databases, so they open first; a failure here ends SetUp.
    ASSERT_EQ(device_db_open(), 0);
    device_registry_init();
    entrySystemFlag = 1;
    // Discards reports left by an earlier test or by the set-up itself.
    reports();
    clear_sent();
}

void Fixture::TearDown() {
    entrySystemFlag = 0;
    device_model_ops_set(nullptr);
    device_registry_clear_for_test();
    device_db_close_for_test();
    dali_cmd_ops_set(nullptr);
    device_set_clock(nullptr);
}

// Stores the identity with zeroed parameters and data, then looks it up; null when it did not
// reach the registry.
public_device_t* Fixture::add(uint16_t type, uint16_t addr, uint16_t channel) {
    insert_device_db(dev(type, addr, channel), device_paramer_t{}, device_data_class{}, 0);
    return find(type, addr, channel);
}

}  // namespace devtest
