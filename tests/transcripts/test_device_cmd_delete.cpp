// Transcript of delDev for a gear whose short address is listed as a duplicate: the release
// frame reaches the MCU before the device leaves the registry; a channel the gateway does not
// have releases nothing and deletes nothing.
#include <cjson/cJSON.h>
#include <unistd.h>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_search.h"
#include "transcript.h"

namespace {

class DeleteDuplicate : public transcript::LinkFixture {
protected:
    void SetUp() override {
        root_.mkdir("/DALI");
        board_common_infor.boardBusType = 4;
        start_sim(1500000, R"({"buses":[{"channel":1,"gear":[{"short":5,"type":6}]}]})");
        uart2_dali_init();
        public_bus_device_init();
        device_sql_init();
        dev_paramer_db_init();
        device_infor_class d{};
        d.dt = 1;
        d.mDevType = DEV_TYPE_DIMMER;
        d.mCode = device_mcode_by_type(DEV_TYPE_DIMMER);
        d.channel = 1;
        d.mDevAddr = 5;
        insert_bus_device_public(d, device_parame_t{}, device_data_class{}, 2);
        // The duplicate list is global, so entries of earlier tests go first. Otherwise the count
        // of 2 expected later would not hold.
        clear_all_duplicate_addr("dali");
        // Address 5 is listed on both channels, so the request for channel 4 cannot be turned down
        // merely for lack of a duplicate entry.
        for (uint16_t ch : {1, 4}) {
            duplicate_addr_t dup{};
            dup.channel = ch;
            dup.address = 5;
            dup.type = 1;
            public_duplicate_addr_add(dup, 0, 0);
        }
        // Lets the start-up traffic pass before the transcript is cleared, because the test counts
        // every frame the gateway sends.
        usleep(100000);
        sim().clear_transcript();
    }
    // The parsed tree stays owned here and is freed after the handler returns. A failed ASSERT
    // leaves only this helper, not the calling test.
    void del(const char* json) {
        cJSON* root = cJSON_Parse(json);
        ASSERT_NE(root, nullptr);
        mqtt_handle_device_cmd(5, root, nullptr, "", "", 0, 2);
        cJSON_Delete(root);
    }
    int devices(uint16_t channel) { return get_channel_device_sum(channel); }
};

TEST_F(DeleteDuplicate, ReleaseFrameThenRegistryDeletion) {
    del(R"({"data":[{"devType":"0101","channel":4,"address":5}]})");
    // Nothing is expected to happen, so there is no line to wait for, and a fixed time has to pass
    // before the absence of frames means anything.
    usleep(300000);
    EXPECT_EQ(sim().count(">> "), 0u);
    EXPECT_EQ(duplicate_addr_count(), 2);
    ASSERT_EQ(devices(1), 1);
    del(R"({"data":[{"devType":"0101","channel":1,"address":5}]})");
    ASSERT_TRUE(wait_lines(">> ", 1, 2000));
    // Gives a second frame time to show up and the registry deletion time to finish.
    usleep(200000);
    std::vector<std::string> sent;
    for (auto& l : sim().transcript_text())
        if (l.rfind(">> ", 0) == 0) sent.push_back(l);
    ASSERT_EQ(sent.size(), 1u);
    // A7 7A, 0x5001, length 5: 00, channel 1, 02 (delete), 2 * 5 + 1, 00; CRC; 0D 13.
    EXPECT_EQ(sent[0].rfind(">> A7 7A 50 01 00 05 00 01 02 0B 00 ", 0), 0u) << sent[0];
    // The CRC between the two compared parts is left unchecked.
    EXPECT_EQ(sent[0].substr(sent[0].size() - 5), "0D 13");
    EXPECT_EQ(devices(1), 0);
    // Only the released channel loses its entry; the one on channel 4 remains and is cleared below
    // for the tests that follow.
    EXPECT_EQ(duplicate_addr_has(1, 1), 0);
    EXPECT_EQ(duplicate_addr_has(4, 1), 1);
    clear_all_duplicate_addr("dali");
}

}  // namespace
