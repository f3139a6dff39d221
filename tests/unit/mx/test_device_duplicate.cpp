// Duplicate and recover lists and the address moves of the single-bus program, stepped call by
// call as the search runs them, with the frames captured and the MCU's acknowledgement given (or
// withheld) by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/device_duplicate.h"
#include "device/device_search.h"
#include "device_support.h"

namespace {

using namespace devtest;

// "from -> to" of every address move sent.
std::vector<std::string> moves() {
    std::vector<std::string> out;
    for (const Sent& s : sent())
        if (s.cmd() == 0x5001 && s.frame.size() == 15 && s.frame[8] == 0x03)
            out.push_back(std::to_string((s.frame[9] - 1) / 2) + "->" + std::to_string((s.frame[10] - 1) / 2));
    return out;
}

duplicate_addr_t entry(uint16_t addr, const char* type, const char* sn = "") {
    duplicate_addr_t e{};
    e.address = addr;
    std::snprintf(e.devType, sizeof e.devType, "%s", type);
    std::snprintf(e.sn, sizeof e.sn, "%s", sn);
    return e;
}

class Recover : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        recover_reset_for_test();
    }
    void TearDown() override {
        recover_reset_for_test();
        Fixture::TearDown();
    }
    public_device_t* lamp(uint16_t addr, const char* sn) {
        public_device_t* r = add(0x0101, addr);
        std::snprintf(r->mDeviceInfor.uniqueSn, sizeof r->mDeviceInfor.uniqueSn, "%s", sn);
        return r;
    }
    // Steps until the recover list is worked off; each move is acknowledged when ack is set.
    int run(bool ack, int limit = 200) {
        int calls = 0;
        size_t seen = 0;
        while (calls < limit && !recover_list_empty()) {
            ++calls;
            recover_addr_step(1);
            if (ack && moves().size() > seen) {
                seen = moves().size();
                gDaliCmdFlagObj.recoverModitfyFlag = 1;
            }
        }
        return calls;
    }
};

TEST_F(Recover, SwapMovesTheHolderAsideAndBothRecordsFollow) {
    public_device_t* mine = lamp(9, "00000000000000A1");
    public_device_t* other = lamp(5, "00000000000000B1");
    g_modify_address = 10;
    public_duplicate_addr_add(entry(5, "dali", "00000000000000A1"), 1, 0);

    run(true);
    EXPECT_EQ(moves(), (std::vector<std::string>{"5->10", "9->5", "10->9"}));
    EXPECT_EQ(mine->mDeviceInfor.mDevAddr, 5);
    EXPECT_EQ(other->mDeviceInfor.mDevAddr, 9);
    EXPECT_TRUE(recover_list_empty());
}

TEST_F(Recover, PlansForEachCase) {
    lamp(9, "00000000000000A1");
    lamp(7, "00000000000000C1");
    lamp(3, "");  // no serial number: never taken for the device of an empty one
    struct Case {
        const char* sn;
        uint8_t to;
        int result, flag;
    } cases[] = {
        {"00000000000000A1", 5, 1, 1},  // 5 is free: one move
        {"00000000000000A1", 7, 1, 2},  // 7 is held: a swap
        {"00000000000000A1", 9, 0, 0},  // already there
        {"00000000000000FF", 5, -1, 0}, // no such device
        {"", 3, -1, 0},                 // no serial number names no device
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sn) + " to " + std::to_string(c.to));
        EXPECT_EQ(set_source_addr_by_sn(c.sn, c.to, 0x50, 1), c.result);
        EXPECT_EQ(pubulic_set_out_addr.flag, c.flag);
    }
}

TEST_F(Recover, AMoveNeverAcknowledgedIsSentTwiceThenGivenUp) {
    lamp(9, "00000000000000A1");
    public_duplicate_addr_add(entry(5, "dali", "00000000000000A1"), 1, 0);
    std::vector<int> sentAt;
    int calls = 0;
    while (!recover_list_empty() && calls < 100) {
        const size_t before = moves().size();
        recover_addr_step(1);
        ++calls;
        if (moves().size() > before) sentAt.push_back(calls);
    }
    ASSERT_EQ(sentAt.size(), 2u);
    EXPECT_EQ(sentAt[1] - sentAt[0], 16);  // 15 waits, then the second send
    EXPECT_EQ(calls - sentAt[1], 16);      // 15 waits, then the entry is dropped
    EXPECT_EQ(moves(), (std::vector<std::string>{"9->5", "9->5"}));
    // The pass is over: the class is searched again.
    EXPECT_EQ(recover_addr_step(1), RECOVER_SEARCH_AGAIN);
}

TEST(DuplicateLists, EntriesAreKeptOnceAndRecoveryNeedsASerialNumber) {
    recover_reset_for_test();
    public_duplicate_addr_add(entry(4, "dali"), 0, 0);
    public_duplicate_addr_add(entry(4, "dali"), 0, 0);
    public_duplicate_addr_add(entry(4, "dali2"), 0, 0);
    EXPECT_EQ(duplicate_list_count(), 2);
    EXPECT_EQ(judge_all_duplicate_addr(4), 1);
    EXPECT_EQ(judge_all_duplicate_addr(5), 0);

    public_duplicate_addr_add(entry(6, "dali", ""), 1, 0);                 // no serial: not kept
    public_duplicate_addr_add(entry(6, "dali", "12345"), 1, 0);            // not a serial number
    EXPECT_TRUE(recover_list_empty());
    public_duplicate_addr_add(entry(6, "dali", "00000000000000A1"), 1, 0);
    EXPECT_FALSE(recover_list_empty());

    clear_all_duplicat_device();
    EXPECT_EQ(duplicate_list_count(), 0);
    EXPECT_FALSE(recover_list_empty());  // the recover list is not a duplicate list
    recover_reset_for_test();
}

}  // namespace
