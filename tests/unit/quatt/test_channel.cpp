// Board channel list: the wired channels of the bus count, the stored radio channels, the
// radio-channel reply.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/channel.h"
#include "platform/db_change.h"
#include "platform/model_change.h"
#include "testutil/temp_root.h"

namespace {

std::vector<uint16_t> channels() {
    uint16_t buf[256];
    int n = get_board_channel_all(buf);
    return std::vector<uint16_t>(buf, buf + n);
}

std::vector<int> reply_data(const char* msgId = "m1") {
    char* text = get_rf_channle(0, msgId);
    cJSON* j = cJSON_Parse(text);
    free(text);
    std::vector<int> out;
    cJSON* el = nullptr;
    cJSON_ArrayForEach(el, cJSON_GetObjectItem(j, "data")) out.push_back(el->valueint);
    cJSON_Delete(j);
    return out;
}

class BoardChannels : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdir("/DALI");
        restart(FOUR_BUS);
    }
    void TearDown() override { close_db(); }
    void close_db() {
        sqlite3_close(channelSql);
        channelSql = nullptr;
    }
    void restart(int busType) {
        close_db();
        board_common_infor.boardBusType = static_cast<uint8_t>(busType);
        channel_gloabl_init();
    }
    int rows(const char* where = "") {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(channelSql, (std::string("select count(*) from channeltable") + where).c_str(), -1, &st,
                           nullptr);
        int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        return n;
    }
    TempRoot root;
};

}  // namespace

TEST_F(BoardChannels, TheBusCountGivesTheWiredChannelsWhichAreNotStored) {
    EXPECT_EQ(channels(), (std::vector<uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(reply_data().empty());
    restart(ONE_BUS);
    EXPECT_EQ(channels(), (std::vector<uint16_t>{0}));
}

TEST_F(BoardChannels, RadioChannelsAreStoredOnceAndComeBackAfterTheWiredOnes) {
    channel_insert(7, 1);
    channel_insert(7, 1);
    channel_insert(9, 1);
    channel_insert(12, 0);  // listed, not stored
    EXPECT_EQ(channels(), (std::vector<uint16_t>{0, 1, 2, 3, 7, 9, 12}));
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(reply_data(), (std::vector<int>{7, 9, 12}));
    restart(ONE_BUS);
    EXPECT_EQ(channels(), (std::vector<uint16_t>{0, 7, 9}));
    // A wired channel stored by a command is listed once.
    channel_insert(0, 1);
    restart(FOUR_BUS);
    EXPECT_EQ(channels(), (std::vector<uint16_t>{0, 1, 2, 3, 7, 9}));
}

TEST_F(BoardChannels, DeletingRemovesTheRowAndAnUnlistedChannelChangesNothing) {
    channel_insert(7, 1);
    channel_insert(8, 1);
    EXPECT_EQ(delete_channel_public(5), 0);
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(delete_channel_public(7), 0);
    EXPECT_EQ(channels(), (std::vector<uint16_t>{0, 1, 2, 3, 8}));
    restart(FOUR_BUS);
    EXPECT_EQ(channels(), (std::vector<uint16_t>{0, 1, 2, 3, 8}));
}

TEST_F(BoardChannels, ReplyNamesTheGatewayAndTheMessageIdOnlyWhenGiven) {
    std::snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "SN1");
    char* text = get_rf_channle(0, "m1");
    EXPECT_STREQ(text, "{\n\t\"cmd\":\t\"getRfChannelRes\",\n\t\"msgId\":\t\"m1\",\n\t\"gwSn\":\t\"SN1\",\n\t\"data\":\t[]\n}");
    free(text);
    text = get_rf_channle(0, nullptr);
    EXPECT_EQ(std::string(text).find("msgId"), std::string::npos);
    free(text);
}

TEST_F(BoardChannels, AtMostSixtyFourChannelsAreHandedOut) {
    for (uint16_t c = 5; c < 100; ++c) channel_insert(c, 0);
    auto list = channels();
    ASSERT_EQ(list.size(), 64u);
    EXPECT_EQ(list.back(), 64);  // 0-3, then 5-64
}

// setRfChannel and deleteRfChannel come from the plain and the TLS broker on threads of their own:
// a change stored while another thread's change of the file is open must not join it, where it
// would be answered as stored and leave the disk with the other change.
TEST_F(BoardChannels, AChangeBesideAnotherThreadsOpenChangeStaysStored) {
    channel_insert(8, 1);
    for (bool add : {true, false}) {
        std::promise<void> opened, ours_ended;
        std::shared_future<void> ours = ours_ended.get_future().share();
        std::thread other([&] {
            std::lock_guard<std::recursive_mutex> turn(model_change_turn(channelSql));
            db_change change(channelSql);
            EXPECT_TRUE(change.open());
            opened.set_value();
            ours.wait_for(std::chrono::seconds(2));  // till the change below ended, or a while if it waits
        });  // not stored
        opened.get_future().wait();
        const bool ok = channel_change({add ? uint16_t{7} : uint16_t{8}}, add);
        ours_ended.set_value();
        other.join();
        EXPECT_TRUE(ok) << add;
    }
    EXPECT_EQ(channels(), (std::vector<uint16_t>{0, 1, 2, 3, 7}));
    restart(FOUR_BUS);
    EXPECT_EQ(channels(), (std::vector<uint16_t>{0, 1, 2, 3, 7}));
}

// Two command threads adding and deleting the same channels: the list and the rows agree, each
// listed channel has one row.
TEST_F(BoardChannels, TwoThreadsChangingTheListLeaveItAsStored) {
    auto work = [](uint16_t first) {
        for (int i = 0; i < 100; ++i) {
            const uint16_t ch = static_cast<uint16_t>(first + i % 3);
            EXPECT_TRUE(channel_change({ch, static_cast<uint16_t>(ch + 1)}, i % 2 == 0));
        }
    };
    std::thread a(work, 7), b(work, 8);
    a.join();
    b.join();
    const auto listed = channels();
    for (uint16_t ch = 7; ch <= 11; ++ch) {
        const bool in = std::find(listed.begin(), listed.end(), ch) != listed.end();
        EXPECT_EQ(rows((" where channel=" + std::to_string(ch)).c_str()), in ? 1 : 0) << ch;
    }
    restart(FOUR_BUS);
    EXPECT_EQ(channels(), listed);
}
