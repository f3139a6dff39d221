// RF channel table (list, store, replies) and the RF frame output.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/channel.h"
#include "dali/frame_ring.h"
#include "testutil/temp_root.h"

namespace {

// Exercises the RF channel list and the frames sent to the RF port. The list lives in memory, and
// channels inserted with a flag of 1 also go to rfchanneltable behind the global rfChannelSql;
// channels() reads the first, rows() the second and reply_data() the JSON reply, so a test can
// tell them apart. For output, a pipe is attached in place of the port and drained after
// controlRfCmd. Database handle and port are global, so tests close or detach them at the end.
std::vector<uint16_t> channels() {
    uint16_t buf[RF_CHANNEL_MAX];
    int n = get_board_channel_all(buf);
    return std::vector<uint16_t>(buf, buf + n);
}

// The reply text belongs to the caller and is released with free; that may happen before the tree
// is read, as cJSON copies what it parses.
std::vector<int> reply_data() {
    char* text = get_rf_channle(0, "m1");
    cJSON* j = cJSON_Parse(text);
    free(text);
    std::vector<int> out;
    cJSON* el = nullptr;
    cJSON_ArrayForEach(el, cJSON_GetObjectItem(j, "data")) out.push_back(el->valueint);
    cJSON_Delete(j);
    return out;
}

class RfChannels : public ::testing::Test {
protected:
    void SetUp() override {
        logFrameInit();
        restart();
    }
    void TearDown() override {
        sqlite3_close(rfChannelSql);
        rfChannelSql = nullptr;
        rf_uart_attach(-1);
    }
    // Running the init again on the same root rebuilds the list from the table, so channels that
    // were not stored drop out.
    void restart() {
        sqlite3_close(rfChannelSql);
        rfChannelSql = nullptr;
        rf_channel_gloabl_init();
    }
    int rows() {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(rfChannelSql, "select count(*) from rfchanneltable", -1, &st, nullptr);
        int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        return n;
    }
    TempRoot root;
};

// Channel 0 is in the list without having a row, and the reply leaves it out. With a null message
// id the msgId key is missing altogether.
TEST_F(RfChannels, FreshTableHoldsTheWiredBusOnly) {
    EXPECT_EQ(channels(), std::vector<uint16_t>{0});
    EXPECT_TRUE(reply_data().empty());
    EXPECT_EQ(rows(), 0);
    std::snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "SN1");
    char* text = get_rf_channle(0, "m1");
    cJSON* j = cJSON_Parse(text);
    free(text);
    EXPECT_STREQ(cJSON_GetObjectItem(j, "cmd")->valuestring, "getRfChannelRes");
    EXPECT_STREQ(cJSON_GetObjectItem(j, "msgId")->valuestring, "m1");
    EXPECT_STREQ(cJSON_GetObjectItem(j, "gwSn")->valuestring, "SN1");
    cJSON_Delete(j);
    text = get_rf_channle(0, nullptr);
    EXPECT_EQ(std::string(text).find("msgId"), std::string::npos);
    free(text);
}

// The repeated 6 adds neither a row nor a list entry, and the list keeps the order of insertion.
// After the restart 9 is gone, because it was inserted with flag 0.
TEST_F(RfChannels, AddedChannelsAreStoredOnceAndSurviveARestart) {
    rf_channel_insert(6, 1);
    rf_channel_insert(6, 1);
    rf_channel_insert(3, 1);
    rf_channel_insert(9, 0);  // listed, not stored
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(channels(), (std::vector<uint16_t>{0, 6, 3, 9}));
    EXPECT_EQ(reply_data(), (std::vector<int>{6, 9}));  // only channels above 4
    restart();
    EXPECT_EQ(channels(), (std::vector<uint16_t>{0, 6, 3}));
}

TEST_F(RfChannels, DeletingAnAbsentChannelChangesNothing) {
    rf_channel_insert(6, 1);
    rf_channel_delete(7);
    EXPECT_EQ(channels(), (std::vector<uint16_t>{0, 6}));
    EXPECT_EQ(rows(), 1);
    rf_channel_delete(6);
    EXPECT_EQ(channels(), std::vector<uint16_t>{0});
    EXPECT_EQ(rows(), 0);
}

TEST_F(RfChannels, ListIsSafeWhileOneThreadChangesItAndOthersRead) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            auto c = channels();
            ASSERT_FALSE(c.empty());
            EXPECT_EQ(c[0], 0);
        }
    });
    for (int i = 0; i < 300; ++i) {
        // Inserts run through 10 to 16 and each delete hits the number three steps on, so i = 0
        // adds 10 and removes 13. Channel 0 is never touched and must stay first for the reader.
        rf_channel_insert(static_cast<uint16_t>(10 + i % 7), 0);
        rf_channel_delete(static_cast<uint16_t>(10 + (i + 3) % 7));
    }
    // Must precede the join, as the reader loops until it sees the flag.
    stop = true;
    reader.join();
}

// The address is split around the second field: 0x1234 puts 12 in byte 1 and 34 in byte 3. Unused
// value bytes are FF, and of eight values the last two are dropped.
TEST(RfFrame, LayoutTakesAtMostSixValueBytes) {
    uint8_t f[RF_FRAME_LEN];
    const uint8_t v3[] = {1, 2, 3};
    rf_frame_build(f, 0x1234, 5, v3, 3);
    EXPECT_EQ(std::vector<uint8_t>(f, f + 10), (std::vector<uint8_t>{0xA5, 0x12, 0x05, 0x34, 1, 2, 3, 0xFF, 0xFF, 0xFF}));
    const uint8_t v8[] = {1, 2, 3, 4, 5, 6, 7, 8};
    rf_frame_build(f, 0xAB01, 9, v8, 8);
    EXPECT_EQ(std::vector<uint8_t>(f, f + 10), (std::vector<uint8_t>{0xA5, 0xAB, 0x09, 0x01, 1, 2, 3, 4, 5, 6}));
}

TEST(RfFrame, WithoutTheRfPortControlFailsAtOnce) {
    rf_uart_attach(-1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(controlRfCmd({6, 1, 0x0102, 0}, nullptr, 0), -1);
    EXPECT_EQ(controlRfCmd({6, 1, 0x0102, 5}, nullptr, 0), -1);  // never queued where nothing drains
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));  // no destination switch
}

// Ends when the empty pipe makes read return -1, which needs O_NONBLOCK on it; a blocking read
// would wait, since the write end stays open.
std::string drain(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(RfFrame, DestinationSwitchesOncePerChangeAndTheEntryCodeIsNeverTraced) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    rf_uart_attach(p[1]);
    rf_set_entry_code("482915");
    testing::internal::CaptureStdout();
    EXPECT_EQ(controlRfCmd({6, 2, 0x0110, 0}, nullptr, 0), 10);
    EXPECT_EQ(controlRfCmd({6, 3, 0x0110, 0}, nullptr, 0), 10);
    std::string first = drain(p[0]);
    EXPECT_EQ(controlRfCmd({7, 3, 0x0110, 0}, nullptr, 0), 10);
    std::string second = drain(p[0]);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first.rfind("###482915\r\nAT+DstAddr=0x6\r\nAT+EXIT\r\n", 0), 0u) << first;
    EXPECT_EQ(first.find("###", 1), std::string::npos);  // switched once for two frames
    EXPECT_EQ(first.size(), 11u + 16u + 9u + 20u);
    EXPECT_EQ(second.rfind("###482915\r\nAT+DstAddr=0x7\r\nAT+EXIT\r\n", 0), 0u);
    EXPECT_EQ(console.find("482915"), std::string::npos);
    // The same digits as hex bytes, the form in which the trace prints frames.
    EXPECT_EQ(console.find("34 38 32 39 31 35"), std::string::npos);
    EXPECT_NE(console.find("A5 01 02 10 FF"), std::string::npos) << console;
    rf_uart_attach(-1);
    close(p[0]);
    close(p[1]);
}

}  // namespace
