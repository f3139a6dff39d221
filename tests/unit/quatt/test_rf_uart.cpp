// The RF radio module: the answer-frame cutter, the handling of answers into the registry, and
// the port against the simulated module (destination switches, waits, recovery).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/channel.h"
#include "dali/frame_ring.h"
#include "dali/rf.h"
#include "device_fixture.h"
#include "sim/sim_radio.h"
#include "testutil/hex.h"

using namespace devtest;

namespace {

template <class F>
bool e2e_wait(F pred, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

std::vector<uint8_t> from_hex_spaced(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

using Frames = std::vector<std::string>;

// What the cutter makes of bytes; "|" in the input stands for the line going quiet.
struct Cut {
    Frames frames;
    int bad = 0;
};
Cut cut(const std::vector<int>& in) {
    rf_frame_cutter_t c;
    Cut r;
    uint8_t out[RF_FRAME_LEN];
    for (int b : in) {
        const int e = b < 0 ? rf_frame_quiet(c) : rf_frame_cut(c, static_cast<uint8_t>(b), out);
        if (e == RF_CUT_FRAME) r.frames.push_back(hex_spaced(out, RF_FRAME_LEN));
        if (e == RF_CUT_SHORT) ++r.bad;
    }
    return r;
}
constexpr int Q = -1;  // quiet line

TEST(RfCutter, TheTenthByteClosesAFrame) {
    const std::string f1 = "5A 00 05 04 00 00 00 00 00 00", f2 = "5A 80 03 FF FF FF FF FF FF FF";
    struct Case {
        const char* name;
        std::vector<int> in;
        Frames out;
        int bad;
    } cases[] = {
        {"noise before a frame is ignored",
         {0x11, 0x22, 0x5A, 0x00, 0x05, 0x04, 0, 0, 0, 0, 0, 0, Q}, {f1}, 0},
        {"two frames back to back",
         {0x5A, 0x00, 0x05, 0x04, 0, 0, 0, 0, 0, 0, 0x5A, 0x80, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, Q},
         {f1, f2}, 0},
        {"a 5A inside a frame is data", {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, Q},
         {"5A 5A 5A 5A 5A 5A 5A 5A 5A 5A"}, 0},
        {"cut short, then a good frame", {0x5A, 0x00, 0x05, Q, 0x5A, 0x00, 0x05, 0x04, 0, 0, 0, 0, 0, 0, Q}, {f1}, 1},
        {"a stray byte right after a frame is ignored",
         {0x5A, 0x00, 0x05, 0x04, 0, 0, 0, 0, 0, 0, 0x33, Q, 0x5A, 0x00, 0x05, 0x04, 0, 0, 0, 0, 0, 0, Q}, {f1, f1}, 0},
        {"nothing but noise", {0x01, 0x02, Q, 0xFF, Q}, {}, 0},
        {"out at its tenth byte, before the line is quiet", {0x5A, 0x00, 0x05, 0x04, 0, 0, 0, 0, 0, 0}, {f1}, 0},
        {"a lost byte shifts the frame onto the next one's first byte",
         {0x5A, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0x5A, 0x80, 0x03, 0xFF, Q}, {"5A 00 05 00 00 00 00 00 00 5A"}, 0},
    };
    for (const auto& c : cases) {
        Cut r = cut(c.in);
        EXPECT_EQ(r.frames, c.out) << c.name;
        EXPECT_EQ(r.bad, c.bad) << c.name;
    }
}

// A four-bus gateway with radio channel 7 listed and a registry in a private root.
class RfAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdir("/DALI");
        board_common_infor.boardBusType = FOUR_BUS;
        channel_gloabl_init();
        channel_insert(7, 1);
        start_device_side();
        g_rfChannelNo.store(7);
    }
    void TearDown() override {
        registry_drop();
        db_close();
        if (channelSql) sqlite3_close(channelSql);
        channelSql = nullptr;
        g_rfChannelNo.store(0);
    }
    static void handle(const std::string& hex) {
        std::vector<uint8_t> f = from_hex_spaced(hex);
        ASSERT_EQ(f.size(), RF_FRAME_LEN);
        rf_dali_cmd_handel(f.data());
    }
    static void add_lamp(uint16_t channel, uint8_t addr) {
        insert_bus_device_public(gear(DEV_TYPE_DIMMER, channel, addr), device_parame_t{}, device_data_class{}, 0);
    }
    TempRoot root;
};

TEST_F(RfAnswers, StatusAndLevelAnswersReachTheLampOfTheCurrentNode) {
    add_lamp(7, 3);
    channel_device_t* d = find(7, DEV_TYPE_DIMMER, 3);
    ASSERT_NE(d, nullptr);
    d->mDeviceData.status = 1;
    handle("5A 00 03 00 00 FF FF FF FF FF");  // status byte without bit 2: off
    EXPECT_EQ(d->mDeviceData.status, 0);
    handle("5A 00 03 04 00 FF FF FF FF FF");
    EXPECT_EQ(d->mDeviceData.status, 1);
    // Types 0x30 to 0x33 are all the level answer.
    handle("5A 31 03 00 FF FF FF FF FF FF");
    EXPECT_EQ(d->mDeviceData.dimmer, 0);
    EXPECT_EQ(d->mDeviceData.status, 0);
    handle("5A 0E 03 C8 FF FF FF FF FF FF");  // maximum level
    EXPECT_EQ(d->device_paramer.maxBrightness, 0xC8);
    d->onoffline = 0;
    handle("5A 01 03 FF FF FF FF FF FF FF");
    EXPECT_EQ(d->onoffline, 1);
}

TEST_F(RfAnswers, AnswersOfAnUnknownNodeOrAddressChangeNothing) {
    add_lamp(7, 3);
    add_lamp(9, 3);  // a registry channel that is no listed radio channel
    channel_device_t* d7 = find(7, DEV_TYPE_DIMMER, 3);
    channel_device_t* d9 = find(9, DEV_TYPE_DIMMER, 3);
    d7->mDeviceData.status = d9->mDeviceData.status = 1;
    for (uint16_t node : {0, 2, 9, 300}) {
        g_rfChannelNo.store(node);
        handle("5A 00 03 00 00 FF FF FF FF FF");
        handle("5A A0 04 FF 32 FE 01 00 FE FE");
        handle("5A B2 01 02 03 04 05 06 07 08");
    }
    EXPECT_EQ(d7->mDeviceData.status, 1);
    EXPECT_EQ(d9->mDeviceData.status, 1);
    EXPECT_EQ(count_records(9), 1);
    EXPECT_EQ(rf_search_flag(), 0);
    g_rfChannelNo.store(7);
    handle("5A 00 05 00 00 FF FF FF FF FF");  // no lamp 5 on the node
    handle("5A A0 40 FF 32 FE 01 00 FE FE");  // no short address 64
    handle("5A B2 01 02 03 04 05 06 07 08");  // a serial that no search answer announced
    EXPECT_EQ(d7->mDeviceData.status, 1);
    EXPECT_EQ(count_records(7), 1);
    EXPECT_FALSE(rf_found_device(7, 0x40, nullptr));
}

TEST_F(RfAnswers, SearchAnswersAndTheirSerialsRegisterTheNodesLamps) {
    handle("5A A0 04 FF 32 FE 01 20 FE FE");  // dimmable: level 50 %, max FE, min 1, fade 2
    EXPECT_EQ(rf_search_flag(), RF_UART_RECIVE_SUCCESS);
    device_infor_class found{};
    ASSERT_TRUE(rf_found_device(7, 4, &found));
    EXPECT_EQ(found.mDevType, DEV_TYPE_DIMMER);
    EXPECT_EQ(count_records(7), 0);  // not yet in the registry
    handle("5A B2 01 02 03 04 05 06 A7 F8");
    channel_device_t* d = find(7, DEV_TYPE_DIMMER, 4);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->mDeviceInfor.devSn, "010203040506a7f8");
    EXPECT_EQ(d->device_paramer.minBrightness, 1);
    handle("5A AF FF FF FF FF FF FF FF FF");
    EXPECT_EQ(rf_search_flag(), RF_UART_FLAG_FINISHED);
}

// The port against the simulated module with node 7 (lamps 1 and 2) and node 8 (lamp 1).
class RfPort : public RfAnswers {
protected:
    void SetUp() override {
        RfAnswers::SetUp();
        channel_insert(8, 1);
        g_rfChannelNo.store(0);
        frame_init();
        radio = std::make_unique<orvsim::RadioModule>(root.path("/dev/ttyS5"), "708092");
        std::map<uint16_t, orvsim::DaliBus> nodes;
        for (auto [node, sa] : {std::pair<uint16_t, uint8_t>{7, 1}, {7, 2}, {8, 1}}) {
            orvsim::ControlGear g;
            g.short_addr = sa;
            g.serial[13] = static_cast<uint8_t>(node * 10 + sa);
            nodes[node].gear.push_back(g);
        }
        radio->set_nodes(std::move(nodes));
        std::string err;
        ASSERT_TRUE(radio->start(&err)) << err;
        ASSERT_EQ(rfInit("/dev/ttyS5"), 0);
    }
    void TearDown() override {
        rfStop();
        radio->stop();
        RfAnswers::TearDown();
    }
    // Waits for n lines of the module's transcript that start with prefix.
    bool seen(const std::string& prefix, size_t n = 1, int ms = 10000) {
        return radio->wait_for(
            [&](const std::vector<orvsim::RadioLine>& lines) {
                size_t k = 0;
                for (const auto& l : lines) k += l.text.rfind(prefix, 0) == 0;
                return k >= n;
            },
            ms);
    }
    uint64_t ms_of(const std::string& prefix, size_t nth = 0) {
        for (const auto& l : radio->transcript())
            if (l.text.rfind(prefix, 0) == 0 && nth-- == 0) return l.ms;
        return 0;
    }
    std::unique_ptr<orvsim::RadioModule> radio;
};

TEST_F(RfPort, TheDestinationIsSwitchedOnlyWhenTheNodeChanges) {
    uint8_t v = 0x80;
    ASSERT_EQ(controlRfCmd({7, 1, 0x0200, 0}, &v, 1), 10);
    ASSERT_EQ(controlRfCmd({7, 2, 0x0200, 0}, &v, 1), 10);
    ASSERT_TRUE(seen(">> A5 02 02 00 80 FF FF FF FF FF"));
    ASSERT_EQ(controlRfCmd({8, 1, 0x0200, 0}, &v, 1), 10);
    ASSERT_TRUE(seen(">> A5 02 01 00 80 FF FF FF FF FF", 2));
    ASSERT_EQ(controlRfCmd({7, 1, 0x0200, 0}, &v, 1), 10);
    ASSERT_TRUE(seen(">> A5 02 01 00 80 FF FF FF FF FF", 3));
    std::vector<std::string> order;
    for (const auto& l : radio->transcript())
        if (l.text.rfind("AT> ", 0) == 0 || l.text.rfind(">> ", 0) == 0) order.push_back(l.text);
    const std::vector<std::string> want = {
        "AT> ### (entry code accepted)", "AT> AT+DstAddr=0x7", "AT> AT+EXIT",
        ">> A5 02 01 00 80 FF FF FF FF FF", ">> A5 02 02 00 80 FF FF FF FF FF",
        "AT> ### (entry code accepted)", "AT> AT+DstAddr=0x8", "AT> AT+EXIT",
        ">> A5 02 01 00 80 FF FF FF FF FF",
        "AT> ### (entry code accepted)", "AT> AT+DstAddr=0x7", "AT> AT+EXIT",
        ">> A5 02 01 00 80 FF FF FF FF FF"};
    EXPECT_EQ(order, want);
    // 50 ms between the AT blocks, a second after the exit before the first frame. The module
    // stamps each line in whole milliseconds as it reads it, so a line read late makes the next
    // gap look a little shorter than the one the gateway kept.
    EXPECT_GE(ms_of("AT> AT+DstAddr") - ms_of("AT> ###"), 45u);
    EXPECT_GE(ms_of("AT> AT+EXIT") - ms_of("AT> AT+DstAddr"), 45u);
    EXPECT_GE(ms_of(">> A5") - ms_of("AT> AT+EXIT"), 990u);
    // The lamps' status answers came from node 7 and were attributed to it.
    EXPECT_EQ(radio->destination(), 7);
    EXPECT_EQ(g_rfChannelNo.load(), 7);
}

TEST_F(RfPort, AQueuedCommandWaitsForItsAcknowledgementAndValuesAreChecked) {
    uint8_t v[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(controlRfCmd({7, 1, 0x0101, 10}, v, 7), -1);  // more than six value bytes
    EXPECT_EQ(controlRfCmd({7, 1, 0x0101, 0}, nullptr, 1), -1);
    ASSERT_EQ(controlRfCmd({7, 1, 0x0101, 10}, v, 1), 10);  // maximum level: acknowledged
    ASSERT_EQ(controlRfCmd({7, 3, 0x0102, 10}, v, 1), 10);  // no lamp 3: no acknowledgement
    ASSERT_EQ(controlRfCmd({7, 2, 0x0105, 10}, v, 6), 10);
    ASSERT_TRUE(seen(">> A5 01 02 05 01 02 03 04 05 06"));
    ASSERT_TRUE(seen("<< 5A 80 01"));
    // The acknowledged frame let the next one go soon; the unanswered one held the queue ~1 s.
    const uint64_t ack = ms_of("<< 5A 80 01"), second = ms_of(">> A5 01 03 02"), third = ms_of(">> A5 01 02 05");
    EXPECT_LT(second - ack, 500u);
    EXPECT_GE(third - second, 900u);
    bool max_set = radio->with_node(7, [](orvsim::DaliBus& b, uint64_t) { EXPECT_EQ(b.find(1)->max_level, 1); });
    EXPECT_TRUE(max_set);
}

TEST_F(RfPort, TheSearchOfANodeRegistersItsLampsAndEnds) {
    int r = 0;
    for (int i = 0; i < 200 && r == 0; ++i) {
        r = search_rf_device(7);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r, 1);
    channel_device_t* a = find(7, DEV_TYPE_DIMMER, 1);
    channel_device_t* b = find(7, DEV_TYPE_DIMMER, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->mDeviceInfor.devSn, "0000000000000047");
    EXPECT_EQ(count_records(8), 0);
}

TEST_F(RfPort, ALineThatHangsUpIsReopenedAndTheNodeSwitchedAgain) {
    uint8_t v = 0;
    ASSERT_EQ(controlRfCmd({7, 1, 0x0200, 0}, &v, 1), 10);
    ASSERT_TRUE(seen(">> A5 02 01 00 00"));
    radio->hangup();
    // Commands meanwhile are refused, not written into a dead line.
    ASSERT_TRUE(e2e_wait([&] { return controlRfCmd({7, 1, 0x0200, 0}, &v, 1) == -1; }));
    ASSERT_TRUE(radio->replug());
    ASSERT_TRUE(e2e_wait([&] { return controlRfCmd({7, 2, 0x0200, 0}, &v, 1) == 10; }));
    ASSERT_TRUE(seen(">> A5 02 02 00 00"));
    EXPECT_EQ(radio->count("AT> AT+DstAddr=0x7"), 2u);
    // Noise, a split frame and an oversized one from the module: the good frame still counts.
    channel_device_t* d = find(7, DEV_TYPE_DIMMER, 1);
    ASSERT_EQ(d, nullptr);
    add_lamp(7, 1);
    d = find(7, DEV_TYPE_DIMMER, 1);
    d->mDeviceData.status = 0;
    radio->send_raw({0x13, 0x37, 0x5A, 0x00, 0x01, 0x04, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});  // one too many
    radio->send_raw({0x5A, 0x00, 0x01, 0x04});
    radio->send_raw({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_TRUE(e2e_wait([&] { return d->mDeviceData.status == 1; }));
}

}  // namespace
