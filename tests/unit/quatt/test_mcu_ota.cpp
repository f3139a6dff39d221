// The MCU firmware transfer against a scripted MCU: frames, sequences, acknowledgement rules,
// resends and time limits on an injected clock, and the refusals before a transfer starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ota/ota.h"
#include "testutil/temp_root.h"
#include "testutil/mcu_frames.h"

namespace {

uint64_t fake_now = 0;
std::vector<std::vector<uint8_t>> sent;
std::vector<std::string> events;
int exclusive_calls = 0;

uint64_t clock_ms() { return fake_now; }
int exclusive(int on) {
    exclusive_calls += on ? 1 : 0;
    return 0;
}
int write_frame(const uint8_t* f, uint16_t n) {
    sent.emplace_back(f, f + n);
    return n;
}
void log_event(const char* e, uint16_t, uint32_t, const char* d) { events.push_back(std::string(e) + " " + d); }
const mcu_ota_link_ops kOps = {clock_ms, exclusive, write_frame, log_event};

uint16_t cmd_of(const std::vector<uint8_t>& f) { return static_cast<uint16_t>(f[2] << 8 | f[3]); }
uint16_t seq_of(const std::vector<uint8_t>& f) { return static_cast<uint16_t>(f[9] << 8 | f[10]); }
size_t data_bytes(const std::vector<uint8_t>& f) { return f.size() - 10 - 5; }

// An MCU answer frame (code, length, payload) as the serial link hands it over.
void answer(uint16_t cmd, std::vector<uint8_t> payload) {
    const std::vector<uint8_t> f = mcu_frame_inner(cmd, payload);
    mcu_ota_receive(f.data(), static_cast<uint16_t>(f.size()));
}

// Acknowledges the last frame sent the way a working MCU does.
struct Mcu {
    uint8_t device = 1, model = 7, buses = 4, major = 1, minor = 5;
    uint16_t capacity_kib = 64;
    void ack_last() {
        const auto& f = sent.back();
        const uint16_t cmd = cmd_of(f);
        if (cmd == 0x0301) {
            answer(cmd, {device, 0, model, buses});
            return;
        }
        std::vector<uint8_t> p = {device, 0, 0, f[9], f[10], 0xF1, 0xF1};
        if (cmd == 0xFE82) p.insert(p.end(), {major, minor});
        if (cmd == 0xFE80) p.insert(p.end(), {0, 0, 0, 0, static_cast<uint8_t>(capacity_kib >> 8),
                                              static_cast<uint8_t>(capacity_kib), 0, 0, 0, 0});
        answer(cmd, p);
    }
};

class McuOta : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now = 1000;
        sent.clear();
        events.clear();
        exclusive_calls = 0;
        root.mkdir("/DALI");
    }
    void TearDown() override {
        // Leave no transfer running for the next case.
        mcu_ota_transport_failed();
    }
    // An image file under the root: a four-channel head with the version when id is set.
    std::string image(size_t size, bool id = true, int major = 1, int minor = 5) {
        std::string p(size, 'x');
        if (id && size >= 40) {
            p[0] = static_cast<char>(major);
            p[1] = static_cast<char>(minor);
            p.replace(10, 30, "ZQ-7931-NET-DALI-4Ch_(UserApp)");
        }
        root.write("/DALI/img", p);
        return "/DALI/img";
    }
    // Ticks until the transfer ends or limit ticks passed, the MCU answering every frame.
    int run(Mcu& mcu, int limit = 2000, const std::function<bool(const std::vector<uint8_t>&)>& answer_it = nullptr) {
        int r = 0;
        size_t answered = 0;
        for (int i = 0; i < limit && r == 0; ++i) {
            r = mcu_ota_tick(nullptr);
            if (r == 0 && sent.size() > answered) {
                answered = sent.size();
                if (!answer_it || answer_it(sent.back())) mcu.ack_last();
            }
            fake_now += 10;
        }
        return r;
    }
    TempRoot root;
};

TEST_F(McuOta, ImageGoesOutInPiecesOf512AndTheMcuIsConfirmed) {
    Mcu mcu;
    ASSERT_EQ(mcu_ota_start(image(1300).c_str(), "V1.5", 4, &kOps), 0);
    EXPECT_EQ(exclusive_calls, 1);
    EXPECT_EQ(run(mcu), 1) << mcu_ota_error();
    EXPECT_STREQ(mcu_ota_error(), "result, version and MCU identity confirmed");
    std::vector<uint16_t> cmds;
    std::vector<std::pair<uint16_t, size_t>> data;
    for (const auto& f : sent) {
        cmds.push_back(cmd_of(f));
        if (cmd_of(f) == 0xFE13) data.push_back({seq_of(f), data_bytes(f)});
    }
    EXPECT_EQ(cmds, (std::vector<uint16_t>{0x0301, 0xFE82, 0xFE80, 0xFE12, 0xFE13, 0xFE13, 0xFE13, 0xFE14, 0xFE15,
                                           0xFE81, 0xFE82, 0x0301}));
    EXPECT_EQ(data, (std::vector<std::pair<uint16_t, size_t>>{{0, 512}, {1, 512}, {2, 276}}));
    // The handshake frame exactly; begin carries the size little-endian.
    EXPECT_EQ(sent[0].size(), 13u);
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin(), sent[0].begin() + 9),
              (std::vector<uint8_t>{0xA7, 0x7A, 0x03, 0x01, 0x00, 0x03, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(std::vector<uint8_t>(sent[3].begin() + 11, sent[3].begin() + 17),
              (std::vector<uint8_t>{0xF7, 0xF8, 0x14, 0x05, 0x00, 0x00}));
    int progress = -1;
    EXPECT_EQ(mcu_ota_tick(&progress), 1);
    EXPECT_EQ(progress, 100);
}

TEST_F(McuOta, RefusalsBeforeTheLinkIsTaken) {
    struct Case {
        const char* what;
        size_t size;
        bool id;
        const char* version;
        unsigned buses;
        const char* error;
    };
    const Case cases[] = {
        {"bad version text", 1300, true, "1.5.1", 4, "invalid requested MCU version"},
        {"version over 255", 1300, true, "V256.0", 4, "invalid requested MCU version"},
        {"four-channel image on one bus", 1300, true, "1.5", 1, "four-channel image cannot be used on this gateway"},
        {"head version differs", 1300, true, "V1.4", 4, "image header version differs from requested version"},
        {"empty image", 0, false, nullptr, 4, "invalid or unreadable MCU image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mcu_ota_start(image(c.size, c.id).c_str(), c.version, c.buses, &kOps), -1);
        EXPECT_STREQ(mcu_ota_error(), c.error);
    }
    EXPECT_EQ(exclusive_calls, 0);
    // An image without the four-channel identity is sent without those checks.
    EXPECT_EQ(mcu_ota_start(image(100, false).c_str(), nullptr, 1, &kOps), 0);
}

TEST_F(McuOta, AnswersThatDoNotFitAreIgnoredAndFramesResent) {
    Mcu mcu;
    ASSERT_EQ(mcu_ota_start(image(1300).c_str(), nullptr, 4, &kOps), 0);
    // Through the handshake, version and capacity to the first data frame.
    for (int i = 0; i < 50 && (sent.empty() || cmd_of(sent.back()) != 0xFE13); ++i) {
        ASSERT_EQ(mcu_ota_tick(nullptr), 0);
        if (cmd_of(sent.back()) != 0xFE13) mcu.ack_last();
    }
    ASSERT_EQ(cmd_of(sent.back()), 0xFE13);
    ASSERT_EQ(mcu_ota_tick(nullptr), 0);
    mcu.ack_last();  // sequence 0 acknowledged
    ASSERT_EQ(mcu_ota_tick(nullptr), 0);
    ASSERT_EQ(seq_of(sent.back()), 1);
    const size_t before = sent.size();
    // The acknowledgement of the previous piece, another device, an unknown status: ignored.
    answer(0xFE13, {1, 0, 0, 0, 0, 0xF1, 0xF1});
    answer(0xFE13, {2, 0, 0, 0, 1, 0xF1, 0xF1});
    answer(0xFE13, {1, 0, 0, 0, 1, 0xF1, 0xF2});
    for (int i = 0; i < 10; ++i) ASSERT_EQ(mcu_ota_tick(nullptr), 0);
    EXPECT_EQ(sent.size(), before);
    // After 5 s the piece goes out again, the same bytes.
    fake_now += 5000;
    ASSERT_EQ(mcu_ota_tick(nullptr), 0);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), sent[before - 1]);
    int progress = -1;
    mcu_ota_tick(&progress);
    EXPECT_EQ(progress, 512 * 95 / 1300);
    // An error status ends it.
    answer(0xFE13, {1, 0, 0, 0, 1, 0xF8, 0x21});
    EXPECT_EQ(mcu_ota_tick(nullptr), -1);
    EXPECT_STREQ(mcu_ota_error(), "MCU error F8 21");
}

TEST_F(McuOta, TimeLimits) {
    Mcu mcu;
    // Three silent resends of the begin frame: "ACK timeout" 20 s after it first went out.
    ASSERT_EQ(mcu_ota_start(image(1300).c_str(), nullptr, 4, &kOps), 0);
    int r = run(mcu, 5000, [](const std::vector<uint8_t>& f) { return cmd_of(f) != 0xFE12; });
    EXPECT_EQ(r, -1);
    EXPECT_STREQ(mcu_ota_error(), "ACK timeout");
    size_t begins = 0;
    for (const auto& f : sent) begins += cmd_of(f) == 0xFE12;
    EXPECT_EQ(begins, 4u);

    // A result query never answered: asked every 2 s, given up after 120 s.
    sent.clear();
    ASSERT_EQ(mcu_ota_start(image(1300).c_str(), nullptr, 4, &kOps), 0);
    r = run(mcu, 20000, [](const std::vector<uint8_t>& f) { return cmd_of(f) != 0xFE81; });
    EXPECT_EQ(r, -1);
    EXPECT_STREQ(mcu_ota_error(), "upgrade result timeout");
    size_t results = 0;
    for (const auto& f : sent) results += cmd_of(f) == 0xFE81;
    EXPECT_GE(results, 60u);
    EXPECT_LE(results, 62u);

    // Too small an MCU, and a running version other than the one asked for.
    sent.clear();
    mcu.capacity_kib = 64;
    ASSERT_EQ(mcu_ota_start(image(70000, false).c_str(), nullptr, 4, &kOps), 0);
    EXPECT_EQ(run(mcu), -1);
    EXPECT_STREQ(mcu_ota_error(), "image exceeds MCU application capacity");
    mcu.minor = 4;
    ASSERT_EQ(mcu_ota_start(image(1300).c_str(), "1.5", 4, &kOps), 0);
    EXPECT_EQ(run(mcu), -1);
    EXPECT_STREQ(mcu_ota_error(), "running version differs from requested version");
}

}  // namespace
