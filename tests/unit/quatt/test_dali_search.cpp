// The MCU's search answers as the parse thread hands them over: input-device instance lists,
// short frames, and the confirmation of address changes and deletions by the next bitmaps.
#include <gtest/gtest.h>

#include <cstring>

#include "dali/dali_cmd.h"
#include "dali/dali_search.h"
#include "device/device.h"
#include "device/device_search.h"
#include "device_fixture.h"
#include "testutil/temp_root.h"

namespace {

// Hands hand-built answer frames to dali_search_answer_handle and checks what they leave in the
// registry or in the pending address confirmations. SetUp plays the part of a running search on
// channel 0 for command 0x5002, because the instance list tests depend on those globals. Instance
// lists are read back through inputs(); address changes and deletions are armed first, then judged
// by later bitmap frames through the consume functions.
[[maybe_unused]] dali_frame_t frame(uint16_t cmd, uint8_t channel, std::initializer_list<uint8_t> data) {
    dali_frame_t f{};
    f.cmd = cmd;
    f.channel = channel;
    f.dataLen = static_cast<uint16_t>(data.size() + 2);
    std::memcpy(f.dataBuf, data.begin(), data.size());
    return f;
}

void deliver(const dali_frame_t& f) { dali_search_answer_handle(&f, static_cast<uint16_t>(f.dataLen + 4)); }

class SearchAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory and an empty registry come first; the active flag is raised after the
        // channel and command it applies to.
        root.mkdir("/DALI");
        devtest::registry_drop();
        public_bus_device_init();
        bus_cmd_t = mqtt_search_bus_cmd_t{};
        search_transaction_channel.store(0);
        search_transaction_cmd.store(0x5002);
        search_transaction_active.store(1);
        gDaliCmdFlagObj.deleteGearFlag.store(0);
    }
    void TearDown() override {
        search_transaction_active.store(0);
        devtest::registry_drop();
    }
    // Returns the entries in list order, so comparisons also fix the order of registration. A
    // missing channel 0 gives an empty list, just as a channel without devices does.
    std::vector<std::pair<uint16_t, uint8_t>> inputs() {
        std::vector<std::pair<uint16_t, uint8_t>> v;
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        bus_channel_t* bc = find_bus_channel(0);
        for (channel_device_t* d = bc ? bc->channel_device : nullptr; d; d = d->next)
            v.emplace_back(d->mDeviceInfor.mDevType, d->mDeviceInfor.instanceNo);
        return v;
    }
    TempRoot root;
};

// data: [0] -, [1] address, [2] code, ..., [10] instance count, then (type, byte) pairs.
dali_frame_t input_device(uint8_t addr, std::initializer_list<uint8_t> types) {
    std::vector<uint8_t> d = {0, addr, 0x10, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(types.size())};
    for (uint8_t t : types) {
        d.push_back(t);
        d.push_back(0);
    }
    dali_frame_t f{};
    f.cmd = 0x5002;
    // Two more than the bytes copied: types {3, 4} make 11 + 4 = 15 data bytes and a dataLen of
    // 17.
    f.dataLen = static_cast<uint16_t>(d.size() + 2);
    std::memcpy(f.dataBuf, d.data(), d.size());
    return f;
}

TEST_F(SearchAnswers, InputDeviceInstancesByKind) {
    struct Case {
        std::initializer_list<uint8_t> types;
        std::vector<std::pair<uint16_t, uint8_t>> registered;
    } cases[] = {
        {{1}, {{DEV_TYPE_PANEL_1, 0}}},
        {{1, 1, 1, 1}, {{DEV_TYPE_PANEL_4, 0xFF}}},
        {{1, 1, 1}, {}},  // three buttons: nothing
        {{3, 4}, {{DEV_TYPE_MOTION, 0}, {DEV_TYPE_ILLUMINANCE, 1}}},
        {{3, 3}, {{DEV_TYPE_MOTION, 0}, {DEV_TYPE_MOTION, 1}}},
    };
    uint8_t addr = 0;
    // The registry is rebuilt per case, so entries of one case cannot show up in the next.
    for (const auto& c : cases) {
        devtest::registry_drop();
        public_bus_device_init();
        deliver(input_device(addr++, c.types));
        EXPECT_EQ(inputs(), c.registered) << "case " << int(addr);
    }
}

TEST_F(SearchAnswers, IncompleteOrForeignFramesRegisterNothing) {
    dali_frame_t f = input_device(4, {3, 3, 3});
    // Three instances need 13 + 6 = 19; 18 is one byte short.
    f.dataLen = 13 + 2 * 3 - 1;  // the instance list is cut short
    deliver(f);
    // The frame is rebuilt before the next defect, so the previous one cannot be the reason for
    // the refusal.
    f = input_device(4, {3});
    f.dataBuf[10] = 40;  // more instances than a device can have
    deliver(f);
    f = input_device(4, {3});
    f.channel = 2;  // not the channel being searched
    deliver(f);
    search_transaction_active.store(0);
    deliver(input_device(5, {3}));  // no search running
    // Nothing is cleared in between, so this one check covers all the frames above.
    EXPECT_TRUE(inputs().empty());
}

TEST_F(SearchAnswers, AddressChangeIsConfirmedOnlyByAConsistentBitmap) {
    search_transaction_active.store(0);
    modify_addr_to_new_addr(3, 9, 0, 0x50, 1);
    // Address a is bit a % 8 of byte a / 8: 9 sets 0x02 in byte 1, and in byte 9 when shared.
    // dataLen 18 is these 16 bytes plus 2.
    auto bitmap = [](std::initializer_list<int> answering, std::initializer_list<int> shared) {
        dali_frame_t f{};
        f.cmd = 0x1201;
        f.dataLen = 18;
        for (int a : answering) f.dataBuf[a / 8] |= static_cast<uint8_t>(1 << (a % 8));
        for (int a : shared) f.dataBuf[8 + a / 8] |= static_cast<uint8_t>(1 << (a % 8));
        return f;
    };
    // A bitmap that does not confirm leaves the request armed, which is why the third one can
    // still succeed.
    deliver(bitmap({3, 9}, {}));  // the source still answers
    EXPECT_EQ(consume_modify_addr_ack(), 0);
    deliver(bitmap({9}, {9}));  // the target is shared
    EXPECT_EQ(consume_modify_addr_ack(), 0);
    deliver(bitmap({9}, {}));
    EXPECT_EQ(consume_modify_addr_ack(), 1);

    delete_dali_addr_for_restore(12, 0, 1);
    deliver(bitmap({12}, {}));
    EXPECT_EQ(consume_delete_addr_ack(), 0);
    deliver(bitmap({}, {}));
    EXPECT_EQ(consume_delete_addr_ack(), 1);
    EXPECT_EQ(consume_delete_addr_ack(), 0);  // consumed once
}

TEST_F(SearchAnswers, InvalidAddressRequestsArmNothing) {
    modify_addr_to_new_addr(5, 5, 0, 0x50, 1);
    EXPECT_EQ(modify_addr_ack_context.active, 0);
    // Short addresses run from 0 to 63, so 64 is the first value out of range.
    modify_addr_to_new_addr(5, 64, 0, 0x50, 1);
    EXPECT_EQ(modify_addr_ack_context.active, 0);
    modify_addr_to_new_addr(5, 6, 0, 0x50, 3);
    EXPECT_EQ(modify_addr_ack_context.active, 0);
    delete_dali_addr_for_restore(64, 0, 1);
    EXPECT_EQ(delete_addr_ack_context.active, 0);
}

}  // namespace
