// The search step machine over the real link, one call per search pass as the search route makes
// them, with the MCU's answers given by the test: the simulated MCU is silent and only records
// what the gateway sends. Covers the no-answer time-outs, the 300-pass give-up, the deletion of
// shared addresses and the five-round rule, and that one search's rounds do not reach the next.
#include <sqlite3.h>

#include "app/mqtt_search.h"
#include "board/board.h"
#include "dali/dali_cmd.h"
#include "dali/dali_search.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_search.h"
#include "transcript.h"

namespace {

using orvsim::Bytes;

constexpr uint8_t kCh = 1;
const std::string kSearchFrame = ">> A7 7A 50 01 00 05 00 01 01 FF 18";  // search with serial numbers
const std::string kDelete5 = ">> A7 7A 50 01 00 05 00 01 02 0B 00";     // delete short address 5

class SearchExchange : public transcript::LinkFixture {
protected:
    void SetUp() override {
        root_.mkdir("/DALI");
        board_common_infor.boardBusType = 4;
        public_bus_device_init();
        device_sql_init();
        dev_paramer_db_init();
        start_sim(115200, R"({"buses":[{"channel":1,"gear":[{"short":5}]}]})");
        ASSERT_EQ(uart2_dali_init(), 0);
        sim().set_silent(true);
        usleep(100000);
        sim().clear_transcript();
        bus_cmd_t = mqtt_search_bus_cmd_t{};
        bus_cmd_t.searchFlag = 1;  // automatic address assignment: shared addresses are deleted
    }
    // Calls the step machine up to n times; the first non-zero result, or 0.
    int step(int n, uint16_t flag = 24) {
        for (int i = 0; i < n; ++i) {
            int r = search_gear_dali_task(0x5001, kCh, flag);
            ++calls;
            if (r != 0) return r;
        }
        return 0;
    }
    // One MCU answer, as the receiver hands it to the dispatcher (code, length, payload).
    static void answer(uint16_t cmd, const Bytes& payload) {
        Bytes in{uint8_t(cmd >> 8), uint8_t(cmd), uint8_t(payload.size() >> 8), uint8_t(payload.size())};
        in.insert(in.end(), payload.begin(), payload.end());
        ASSERT_EQ(dali_cmd_handle(in.data(), static_cast<uint16_t>(in.size())), 0);
    }
    // The gear bitmaps: addresses that answer and those held by more than one gear.
    static void bitmap(std::initializer_list<int> answering, std::initializer_list<int> shared) {
        Bytes p{0x00, kCh};
        p.resize(18, 0);
        for (int a : answering) p[2 + a / 8] |= uint8_t(1u << (a % 8));
        for (int a : shared) p[10 + a / 8] |= uint8_t(1u << (a % 8));
        answer(0x1201, p);
    }
    // Frames the simulator saw that start with line, once it has seen at least expect of them
    // (the step writes at once; the simulator logs a moment later).
    size_t sent(const std::string& line, size_t expect) {
        size_t n = 0;
        sim().wait_for(
            [&](const std::vector<orvsim::TranscriptLine>& lines) {
                n = 0;
                for (auto& l : lines)
                    if (l.text.compare(0, line.size(), line) == 0) ++n;
                return n >= expect;
            },
            2000);
        return n;
    }
    // One round with address 5 shared: the search frame, the bitmap, the deletion, result 2.
    void deleting_round() {
        ASSERT_EQ(step(1), 0);  // the search frame
        bitmap({5, 7}, {5});
        ASSERT_EQ(step(20), 2);
    }
    int calls = 0;
};

}  // namespace

TEST_F(SearchExchange, NoAnswerSearchesTwiceThenGivesUp) {
    // 1 search frame, 200 passes, a pause of 10, the search frame again, 200 passes.
    EXPECT_EQ(step(1000), 1);
    EXPECT_EQ(calls, 1 + 200 + 10 + 1 + 200);
    EXPECT_EQ(dali_search_transaction_is_active(), 0);
    EXPECT_EQ(sent(kSearchFrame, 2u), 2u);
    // The next search starts afresh with its own two attempts.
    calls = 0;
    EXPECT_EQ(step(1000), 1);
    EXPECT_EQ(calls, 412);
}

TEST_F(SearchExchange, SearchThatStopsAnsweringEndsAfter300Passes) {
    ASSERT_EQ(step(1), 0);
    answer(0x5001, {0x00, kCh, 0x00, 5, 6, 0x00, 0x00});  // gear found at 5
    ASSERT_EQ(step(1), 0);                                 // first answer: searching
    EXPECT_EQ(dali_search_transaction_is_active(), 1);
    calls = 0;
    EXPECT_EQ(step(1000), 1);
    EXPECT_EQ(calls, 300);
    EXPECT_EQ(dali_search_transaction_is_active(), 0);
    EXPECT_EQ(sent(kSearchFrame, 1u), 1u);
}

TEST_F(SearchExchange, AnswersKeepTheSearchAliveAndTheEndOfTheStepFinishesIt) {
    ASSERT_EQ(step(1), 0);
    answer(0x5001, {0x00, kCh, 0x00, 5, 6, 0x00, 0x00});
    ASSERT_EQ(step(250), 0);
    answer(0x5001, {0x00, kCh, 0x00, 6, 6, 0x00, 0x00});  // before the 300th pass: alive again
    ASSERT_EQ(step(250), 0);
    bitmap({5, 6}, {});  // no shared address: the search is done
    calls = 0;
    EXPECT_EQ(step(100), 1);
    EXPECT_EQ(calls, 12);  // the answer, the finish, 10 passes
    EXPECT_EQ(sent(">> A7 7A 50 01 00 05 00 01 02", 0u), 0u);
}

TEST_F(SearchExchange, FiveRoundsInARowStopDeletingAndNothingIsDeletedTwice) {
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        deleting_round();
        EXPECT_EQ(sent(kDelete5, size_t(round)), size_t(round));
    }
    // The fifth round in a row with the address still shared: no deletion.
    ASSERT_EQ(step(1), 0);
    bitmap({5, 7}, {5});
    EXPECT_EQ(step(20), 0);
    EXPECT_EQ(gDaliCmdFlagObj.deleteGearFlag.load(), 0);
    EXPECT_EQ(sent(kDelete5, 4u), 4u);
    // The next round counts from one and deletes the address once, not again for the fifth.
    bitmap({5, 7}, {5});
    EXPECT_EQ(step(20), 2);
    EXPECT_EQ(sent(kDelete5, 5u), 5u) << transcript::join(transcript::exchange(sim()));
}

TEST_F(SearchExchange, RoundsOfOneSearchDoNotCountForTheNext) {
    for (int round = 1; round <= 4; ++round) deleting_round();
    // The search is ended by its caller (a stop or a time limit).
    EXPECT_EQ(search_gear_dali_task(0x50F3, kCh, 0), 1);
    EXPECT_EQ(sent(">> A7 7A 50 F3 00 05 00 01 00 00 00", 1u), 1u);
    // A new search with a shared address deletes it: its first round, not a fifth.
    deleting_round();
    EXPECT_EQ(sent(kDelete5, 5u), 5u);
}

TEST_F(SearchExchange, ManualSearchListsSharedAddressesWithoutDeleting) {
    bus_cmd_t.searchFlag = 0;
    ASSERT_EQ(step(1), 0);
    bitmap({5, 7}, {5});
    EXPECT_EQ(step(290), 0);  // still searching: a shared address is not the end of the step
    EXPECT_EQ(duplicate_addr_count(), 1);
    answer(0x1207, {0x00, kCh});  // the MCU finished the step
    EXPECT_EQ(step(20), 1);
    EXPECT_EQ(sent(">> A7 7A 50 01 00 05 00 01 02", 0u), 0u);
}
