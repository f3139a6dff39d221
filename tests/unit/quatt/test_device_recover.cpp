// Address recovery against a registry and MCU bitmaps set up by the test: verification of the
// recovery list, and the temporary address on a full bus, where a working device gives up its
// address (the deletion waited for step by step, not by the caller).
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "dali/dali_dispatch.h"
#include "dali/dali_search.h"
#include "device/device_recover.h"
#include "device_fixture.h"

using namespace devtest;

namespace {

std::string serial(int a) {
    char s[32];
    snprintf(s, sizeof s, "SN%02d", a);
    return s;
}

// 0x1201 with the answering and the multiple bitmaps.
void mcu_bitmap(uint64_t answering) {
    dali_frame_t f{};
    f.cmd = 0x1201;
    f.channel = 0;
    f.dataLen = 16 + 2;
    for (int i = 0; i < 8; ++i) f.dataBuf[i] = static_cast<uint8_t>(answering >> (8 * i));
    dali_search_answer_handle(&f, static_cast<uint16_t>(f.dataLen + 4));
}

duplicate_addr_t entry(uint16_t address, const std::string& sn) {
    duplicate_addr_t e{};
    e.address = address;
    e.channel = 0;
    e.type = 1;
    snprintf(e.devType, sizeof e.devType, "%s", "dali");
    snprintf(e.sn, sizeof e.sn, "%s", sn.c_str());
    return e;
}

class Recover : public DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        start_device_side();
        clear_recover_addr(0, "dali");
        clear_all_duplicate_addr("dali");
        ++recover_runtime_generation;
    }
    void TearDown() override {
        clear_recover_addr(0, "dali");
        reset_delete_addr_ack();
        DeviceSide::TearDown();
    }
    void gear_at(std::initializer_list<int> addrs) {
        for (int a : addrs)
            insert_bus_device_public(gear(DEV_TYPE_DIMMER, 0, static_cast<uint16_t>(a), serial(a).c_str()),
                                     device_parame_t{}, device_data_class{}, 2);
    }
};

TEST_F(Recover, VerificationRemovesWhatIsBackAndRejectsAmbiguity) {
    gear_at({3, 4});
    // Two recorded serials for one address: ambiguous, nothing is touched.
    public_duplicate_addr_add(entry(3, serial(3)), 1, 1);
    public_duplicate_addr_add(entry(3, serial(4)), 1, 1);
    EXPECT_EQ(judge_source_recover_addr(0, 1), -1);
    EXPECT_EQ(recover_addr_entries(0, 1).size(), 2u);
    clear_recover_addr(0, "dali");

    // One at its place (verified: list and rows go), one elsewhere (must move).
    public_duplicate_addr_add(entry(3, serial(3)), 1, 1);
    public_duplicate_addr_add(entry(9, serial(4)), 1, 1);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_recover_sn where sn='SN03'"), 1);
    EXPECT_EQ(judge_source_recover_addr(0, 1), 1);
    ASSERT_EQ(recover_addr_entries(0, 1).size(), 1u);
    EXPECT_EQ(recover_addr_entries(0, 1)[0].address, 9);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_recover_sn where sn='SN03'"), 0);

    // A serial nobody has: dropped from memory, kept in the database.
    public_duplicate_addr_add(entry(7, "GONE"), 1, 1);
    EXPECT_EQ(judge_source_recover_addr(0, 1), -2);
    EXPECT_EQ(query_int(pardb(), "select count(*) from tb_recover_sn where sn='GONE'"), 1);
}

// With every address in use, a device that has no saved target gives up its address; the
// recovery steps wait for the MCU to confirm the deletion and then drop its record.
TEST_F(Recover, FullBusFreesAnAddressStepByStep) {
    for (int a = 0; a < 64; ++a) gear_at({a});
    mcu_bitmap(~0ull);
    // The device at 1 belongs at 0.
    public_duplicate_addr_add(entry(0, serial(1)), 1, 0);
    ASSERT_EQ(get_tmp_addr_device_list(0, 1), 1);  // deletion of address 2 requested
    EXPECT_EQ(g_modify_address, 2);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(set_recover_addr_step(0, 1), 0);
    EXPECT_NE(find(0, DEV_TYPE_DIMMER, 2), nullptr);
    mcu_bitmap(~0ull & ~(1ull << 2));  // the MCU reports the address gone
    EXPECT_EQ(set_recover_addr_step(0, 1), 0);
    EXPECT_EQ(find(0, DEV_TYPE_DIMMER, 2), nullptr);
    EXPECT_EQ(count_records(0), 63);
    // The recovery goes on with a swap through the freed address.
    EXPECT_EQ(set_recover_addr_step(0, 1), 0);
    EXPECT_EQ(g_set_out_addr.flag, 2);
    EXPECT_EQ(g_set_out_addr.curAddr, 1);
    EXPECT_EQ(g_set_out_addr.sourceAddr, 0);
}

TEST_F(Recover, FullBusWithOnlySavedTargetsIsDeferred) {
    for (int a = 0; a < 64; ++a) gear_at({a});
    mcu_bitmap(~0ull);
    for (int a = 0; a < 64; ++a) public_duplicate_addr_add(entry(static_cast<uint16_t>(a), serial((a + 1) % 64)), 1, 0);
    EXPECT_EQ(get_tmp_addr_device_list(0, 1), -1);
    EXPECT_EQ(count_records(0), 64);
}

TEST_F(Recover, UnconfirmedDeletionGivesUp) {
    for (int a = 0; a < 64; ++a) gear_at({a});
    mcu_bitmap(~0ull);
    public_duplicate_addr_add(entry(0, serial(1)), 1, 0);
    ASSERT_EQ(get_tmp_addr_device_list(0, 1), 1);
    int steps = 0;
    while (set_recover_addr_step(0, 1) == 0 && steps < 100) ++steps;
    EXPECT_EQ(steps, 49);
    EXPECT_EQ(count_records(0), 64);
    EXPECT_EQ(has_recover_addr(0, 1), 0);
    EXPECT_EQ(g_modify_address, 255);
}

}  // namespace
