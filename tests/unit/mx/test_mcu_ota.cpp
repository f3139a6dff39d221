// The single-bus MCU transfer against a scripted MCU on an injected clock: frames with device
// byte 0 and no handshake, the 512-byte blocks and their progress, the waits and resends counted
// in 100 ms steps, the answers that do not acknowledge, and the version the MCU answers at the
// end deciding the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dali/mcu_ota.h"
#include "testutil/temp_root.h"

namespace {

uint64_t fake_now = 0;
std::vector<std::vector<uint8_t>> sent;
uint8_t mcu_version[2] = {2, 7};  // what the scripted MCU answers to a version query

uint64_t clock_ms() { return fake_now; }
int no_exclusive(int) { return 0; }
int write_frame(const uint8_t* f, uint16_t n) {
    sent.emplace_back(f, f + n);
    return n;
}
const mcu_ota_link_ops kOps = {clock_ms, no_exclusive, write_frame, nullptr};

uint16_t cmd_of(const std::vector<uint8_t>& f) { return static_cast<uint16_t>(f[2] << 8 | f[3]); }

void answer(const std::vector<uint8_t>& f, uint8_t s1 = 0xF1, uint8_t s2 = 0xF1) {
    std::vector<uint8_t> p = {0, 0, 0, f[9], f[10], s1, s2};
    if (cmd_of(f) == 0xFE82) p.insert(p.end(), {mcu_version[0], mcu_version[1]});
    std::vector<uint8_t> a = {f[2], f[3], 0, static_cast<uint8_t>(p.size())};
    a.insert(a.end(), p.begin(), p.end());
    mcu_ota_receive(a.data(), static_cast<uint16_t>(a.size()));
}

class McuOtaSingleBus : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now = 1000;
        sent.clear();
        mcu_version[0] = 2;
        mcu_version[1] = 7;
    }
    void TearDown() override { mcu_ota_transport_failed(); }
    // An image whose bytes 0-1 (its version) are major and minor.
    void start(size_t size, uint8_t major = 2, uint8_t minor = 7) {
        std::string image(size, 'x');
        image[0] = static_cast<char>(major);
        image[1] = static_cast<char>(minor);
        root.write("/TASKOVINERA", image);
        ASSERT_EQ(mcu_ota_start_with("/TASKOVINERA", nullptr, 1, &kOps, mcu_ota_single_bus()), 0);
    }
    // Steps of 100 ms with every frame answered; the data frames and the progress after each.
    int run(std::vector<std::pair<uint16_t, size_t>>* blocks, std::vector<int>* progress) {
        int r = 0;
        size_t answered = 0;
        for (int i = 0; i < 500 && r == 0; ++i) {
            int p = 0;
            r = mcu_ota_tick(&p);
            if (r == 0 && sent.size() > answered) {
                answered = sent.size();
                const auto& f = sent.back();
                if (cmd_of(f) == 0xFE13) {
                    blocks->push_back({static_cast<uint16_t>(f[9] << 8 | f[10]), f.size() - 15});
                    progress->push_back(p);
                }
                answer(f);
            }
            fake_now += 100;
        }
        return r;
    }
    TempRoot root;
};

TEST_F(McuOtaSingleBus, BlocksAndTheirProgress) {
    struct Case {
        size_t size;
        std::vector<std::pair<uint16_t, size_t>> blocks;
        std::vector<int> progress;
    };
    const Case cases[] = {
        {1024, {{0, 512}, {1, 512}}, {50, 100}},
        {1030, {{0, 512}, {1, 512}, {2, 6}}, {50, 100, 100}},
        {300, {{0, 300}}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        sent.clear();
        start(c.size);
        std::vector<std::pair<uint16_t, size_t>> blocks;
        std::vector<int> progress;
        EXPECT_EQ(run(&blocks, &progress), 1) << mcu_ota_error();
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(progress, c.progress);
        std::vector<uint16_t> cmds;
        for (const auto& f : sent)
            if (cmd_of(f) != 0xFE13) cmds.push_back(cmd_of(f));
        // No handshake before, no ready check after; device byte 0 throughout.
        EXPECT_EQ(cmds, (std::vector<uint16_t>{0xFE82, 0xFE80, 0xFE12, 0xFE14, 0xFE15, 0xFE81, 0xFE82}));
        for (const auto& f : sent) EXPECT_EQ(f[6], 0);
        EXPECT_STREQ(mcu_ota_error(), "mcu finished upgrade");
    }
}

TEST_F(McuOtaSingleBus, SilenceAndAnswersThatDoNotAcknowledge) {
    // Nobody answers: the version query is sent again after 3 s and the transfer fails after 6 s.
    start(1024);
    int r = 0, ticks = 0;
    while (r == 0 && ticks < 200) {
        r = mcu_ota_tick(nullptr);
        ++ticks;
        fake_now += 100;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_NEAR(ticks, 61, 1);
    // F8 F8 moves nothing on: the capacity request keeps waiting, then goes out again.
    sent.clear();
    start(1024);
    ASSERT_EQ(mcu_ota_tick(nullptr), 0);
    answer(sent.back());
    ASSERT_EQ(mcu_ota_tick(nullptr), 0);
    ASSERT_EQ(cmd_of(sent.back()), 0xFE80);
    answer(sent.back(), 0xF8, 0xF8);
    for (int i = 0; i < 29; ++i) {
        fake_now += 100;
        ASSERT_EQ(mcu_ota_tick(nullptr), 0);
    }
    EXPECT_EQ(sent.size(), 2u);
    fake_now += 100;
    ASSERT_EQ(mcu_ota_tick(nullptr), 0);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(cmd_of(sent.back()), 0xFE80);
}

TEST_F(McuOtaSingleBus, TheVersionTheMcuAnswersAfterTheTransferDecides) {
    // The result query goes unanswered 30 times, then the version is asked: the image says 9.9.
    struct Case {
        const char* what;
        uint8_t answered[2];
        int result;
        const char* text;
    };
    const Case cases[] = {
        {"still the old version", {6, 1}, -1, "running version differs from requested version"},
        {"the image's version", {9, 9}, 1, "mcu finished upgrade"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sent.clear();
        mcu_version[0] = c.answered[0];
        mcu_version[1] = c.answered[1];
        start(300, 9, 9);
        int r = 0, p = 0;
        size_t answered = 0;
        for (int i = 0; i < 2000 && r == 0; ++i) {
            r = mcu_ota_tick(&p);
            if (r == 0 && sent.size() > answered) {
                answered = sent.size();
                if (cmd_of(sent.back()) != 0xFE81) answer(sent.back());
            }
            fake_now += 100;
        }
        EXPECT_EQ(r, c.result);
        EXPECT_STREQ(mcu_ota_error(), c.text);
        EXPECT_EQ(p == 100, c.result == 1) << p;
        size_t results = 0;
        for (const auto& f : sent) results += cmd_of(f) == 0xFE81;
        EXPECT_EQ(results, 30u);
        EXPECT_EQ(cmd_of(sent.back()), 0xFE82);
    }
}

}  // namespace
