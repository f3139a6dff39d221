// Shared set-up of the single-bus device tests: a private root with both device databases, the
// registry rebuilt from them, the frames the device side sends captured (direct and queued), and
// small builders of identities and control value blocks.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/devParamerDb.h"
#include "testutil/temp_root.h"

namespace devtest {

using Bytes = std::vector<uint8_t>;

struct Sent {
    bool queued;
    Bytes frame;
    uint16_t pacing;
    uint16_t cmd() const { return static_cast<uint16_t>(frame[2] << 8 | frame[3]); }
    // The DALI frames after the 2-byte count (control frames), as "AA DD" pairs.
    std::string pairs() const;
    uint16_t count() const { return static_cast<uint16_t>(frame[6] << 8 | frame[7]); }
};

std::vector<Sent> sent();
void clear_sent();
std::string hex(const Bytes& b);

inline device_infor_class dev(uint16_t type, uint16_t addr, uint16_t channel = 0) {
    device_infor_class d{};
    d.mDevType = type;
    d.mDevAddr = addr;
    d.channel = channel;
    return d;
}

// Control value block: level in 0.1 %, kelvin, white, amber, colour text (12 hex digits).
Bytes block(uint8_t on, uint16_t tenths = 0, uint16_t kelvin = 0, uint8_t w = 0, uint8_t a = 0,
            const char* hsv = "000000000000");

public_device_t* find(uint16_t type, uint16_t addr, uint16_t channel = 0);
// Report records queued since the last call: [type 2][channel 2][address 2][dpid][value].
std::vector<Bytes> reports();

class Fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    public_device_t* add(uint16_t type, uint16_t addr, uint16_t channel = 0);
    TempRoot root_;
};

}  // namespace devtest
