// The DALI command layer and the frame dispatcher over a running link: the DALI-2 builders'
// frames paced by the MCU's acknowledgements, a gear query whose answer from the simulated bus
// reaches the decoder, and MCU answers (good, split, broken) reaching their consumers.
#include <mutex>
#include <thread>

#include "dali/dali_cmd.h"
#include "dali/dali_dispatch.h"
#include "device/device.h"
#include "transcript.h"
#include "testutil/dali_request.h"

namespace {

using orvsim::Bytes;

const char* kBuses = R"({"buses":[{"channel":1,"gear":[{"short":0,"level":0},{"short":1,"level":0}]}]})";

struct Seen {
    std::string what;
    uint32_t word;
    Bytes bytes;
    int extra, cmd;
};
std::mutex seen_mu;
std::vector<Seen> seen;

device_status_bak_t rec_update(uint32_t word, uint8_t* in, uint8_t standby, uint16_t cmd) {
    std::lock_guard<std::mutex> lk(seen_mu);
    seen.push_back({"update", word, Bytes(in, in + 4), standby, cmd});
    return device_status_bak_t{};
}
int rec_group(uint16_t channel, uint8_t grp, uint8_t*) {
    std::lock_guard<std::mutex> lk(seen_mu);
    seen.push_back({"group", channel, Bytes{grp}, 0, 0});
    return -1;
}
const dali_dispatch_ops_t kRecorder = {rec_update, nullptr, rec_group, nullptr, nullptr, nullptr};

std::vector<Seen> wait_seen(size_t n, int timeout_ms) {
    for (int waited = 0;; waited += 10) {
        {
            std::lock_guard<std::mutex> lk(seen_mu);
            if (seen.size() >= n || waited >= timeout_ms) return seen;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

DaliWriteFrame_t request(uint8_t cmdFlag, uint16_t cmd, const Bytes& payload) {
    return dali_request(cmdFlag, cmd, payload);
}

class CmdOverLink : public transcript::LinkFixture {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lk(seen_mu);
            seen.clear();
        }
        dali_dispatch_ops_set(&kRecorder);
        start_link(115200, kBuses);
    }
    void TearDown() override {
        transcript::LinkFixture::TearDown();
        dali_dispatch_ops_set(nullptr);
    }
};

}  // namespace

TEST_F(CmdOverLink, Dali2BuildersAreQueuedAndAcknowledgedInOrder) {
    step("event priority then event on/off for instance 4, then enable events on channel 1");
    EXPECT_EQ(set_onoff_dali2_event_with_priority(0x0201, 0x11, 1, 4, 0x62), 1);
    EXPECT_EQ(enable_dali2_event(1), 1);
    ASSERT_TRUE(wait_lines("<< ", 3, 2000));
    usleep(200000);  // nothing is written a second time
    transcript::expect_golden(transcript::exchange(sim()));
}

TEST_F(CmdOverLink, GearQueryAnswerReachesTheDecoder) {
    // DAPC 200 to short address 0, then QUERY ACTUAL LEVEL, both written at once.
    EXPECT_EQ(dali_bus_cmd_send(request(0, 0x1F02, {0x00, 0x01, 0x00, 0xC8})), 14);
    ASSERT_TRUE(wait_lines("<< ", 1, 1000));
    EXPECT_EQ(dali_bus_cmd_send(request(0, 0x2000, {0x00, 0x01, 0x01, 0xA0})), 14);
    auto got = wait_seen(1, 2000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].what, "update");
    EXPECT_EQ(got[0].word, 0x010001u);
    EXPECT_EQ(got[0].bytes[0], 200) << "the level the simulated gear answered";
    EXPECT_EQ(got[0].extra, 0xA0);
    EXPECT_EQ(got[0].cmd, 0x2000);
}

TEST_F(CmdOverLink, AnswersReachTheirConsumersAndBrokenOnesAreDropped) {
    gDaliCmdFlagObj.searchGroupFlag = 0;
    gloable_device_init_finish = 1;
    ASSERT_TRUE(sim().send_malformed("crc", 0x1208, {0x00, 0x01, 0x00, 0x0F}));
    ASSERT_TRUE(sim().send_malformed("length", 0x1208, {0x00, 0x01, 0x00, 0x0F}));
    ASSERT_TRUE(sim().send_malformed("end", 0x1208, {0x00, 0x01, 0x00, 0x0F}));
    ASSERT_TRUE(sim().send_malformed("split", 0x1208, {0x00, 0x02, 0x00, 0x03}));
    usleep(100000);  // the second half goes out 30 ms later
    ASSERT_TRUE(sim().send_malformed("garbage", 0x1208, {0x00, 0x01, 0x00, 0x0F}));
    sim().send_input_event(2, 5, 3, 1, 0x0A, 0x0B);
    auto got = wait_seen(3, 2000);
    ASSERT_EQ(got.size(), 3u);
    // Only the split frame and the good frame after the noise arrive, then the event.
    EXPECT_EQ(got[0].what, "group");
    EXPECT_EQ(got[0].word, 2u);
    EXPECT_EQ(got[0].bytes, Bytes{0x03});
    EXPECT_EQ(got[1].what, "group");
    EXPECT_EQ(got[1].word, 1u);
    EXPECT_EQ(got[1].bytes, Bytes{0x0F});
    EXPECT_EQ(gDaliCmdFlagObj.searchGroupFlag.load(), 1);
    EXPECT_EQ(got[2].what, "update");
    EXPECT_EQ(got[2].word, 0x020405u);
    EXPECT_EQ(got[2].bytes, (Bytes{0x03, 0x0A, 0x0B, 0x00}));
    EXPECT_EQ(got[2].extra, 0x01);
    EXPECT_EQ(got[2].cmd, 0x0103);
    usleep(100000);
    EXPECT_EQ(wait_seen(4, 0).size(), 3u) << "nothing else arrived";
}
