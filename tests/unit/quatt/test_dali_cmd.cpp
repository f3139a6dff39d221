// DALI command layer: byte-exact frames of every builder and of dali_bus_cmd_send for each
// address type, the routing of direct, queued and background frames, the payload limit, and
// the colour conversions at their edges. Expected CRCs were computed independently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "dali/dali_cmd.h"
#include "dali_bytes_support.h"
#include "common/shared_setup.h"
#include "dali/frame_ring.h"
#include "testutil/dali_request.h"

namespace {

// One recorded call to the command layer's hooks. The meaning of a to e depends on what: a queued
// frame has cmdSum in a and cmdType in b, a poll-write has its source in a, a bank read has its
// five arguments in order, and a status call has channel and address in a and b. Unused numbers
// stay 0.
struct Call {
    std::string what;  // "write", "poll-write", "queue", "bank", "status", "input-status", "bank-failed", "abort"
    std::vector<uint8_t> frame;
    int a = 0, b = 0, c = 0, d = 0, e = 0;
};

// The hooks are plain functions without a context argument, so the record and the chosen results
// have to live at namespace scope.
std::vector<Call> calls;
int write_result = -2;  // -2: echo the frame length
int tx_result = 1;
int bank_result = 1;

int rec_write(const uint8_t* f, uint16_t n) {
    // The bytes are copied during the call, so the record does not depend on how long the sender's
    // buffer lives.
    calls.push_back({"write", std::vector<uint8_t>(f, f + n)});
    return write_result == -2 ? n : write_result;
}
int rec_write_src(const uint8_t* f, uint16_t n, uint8_t src) {
    calls.push_back({"poll-write", std::vector<uint8_t>(f, f + n), src});
    return write_result == -2 ? n : write_result;
}
int rec_tx(const uint8_t* f, uint16_t n, uint16_t sum, uint8_t type) {
    calls.push_back({"queue", std::vector<uint8_t>(f, f + n), sum, type});
    return tx_result;
}
// Takes no frame: a background bank read arrives as separate values, so its record has an empty
// frame.
int rec_bank(uint8_t ch, uint8_t addr, uint8_t bank, uint8_t off, uint8_t len) {
    calls.push_back({"bank", {}, ch, addr, bank, off, len});
    return bank_result;
}
void rec_status(uint8_t ch, uint8_t addr, uint64_t) { calls.push_back({"status", {}, ch, addr}); }
void rec_input_status(uint8_t ch, uint8_t addr, uint64_t) { calls.push_back({"input-status", {}, ch, addr}); }
void rec_bank_failed() { calls.push_back({"bank-failed", {}}); }
void rec_abort() { calls.push_back({"abort", {}}); }

// Filled by position, so the order must follow the members of dali_cmd_ops_t. It has static
// lifetime because the command layer is handed its address.
const dali_cmd_ops_t kRecorder = {rec_write,  rec_write_src,    rec_tx,          rec_bank,
                                  rec_status, rec_input_status, rec_bank_failed, rec_abort};

// The cmdFlag picks the route in dali_bus_cmd_send: 0 writes directly, 1 and 2 queue, and 0xFE is
// background polling.
DaliWriteFrame_t request(uint8_t cmdFlag, uint16_t cmd, const std::vector<uint8_t>& payload) {
    return dali_request(cmdFlag, cmd, payload);
}

// Puts the recorder in place of the real outputs, so each test sees which hook was called, in what
// order and with which bytes. The results are reset too, since tests change them to simulate
// refusals.
class DaliCmd : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        write_result = -2;
        tx_result = 1;
        bank_result = 1;
        dali_cmd_ops_set(&kRecorder);
    }
    // A null table ends the recording; without this, later tests would still be sent to the
    // recorder.
    void TearDown() override { dali_cmd_ops_set(nullptr); }
};

// Each builder queues exactly these frames (cmdSum, cmdType 1).
TEST_F(DaliCmd, Dali2BuildersQueueByteExactFrames) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        int (*run)();
        std::vector<std::pair<std::string, int>> frames;  // frame text, cmdSum
    };
    // A frame is A3 3A, the command, a two-byte payload length, the payload, two CRC bytes and 0D
    // 13. In the first row the length 00 08 covers 00 02 05 01 62 05 01 62: channel 2, then the
    // three-byte command 05 01 62 given twice. The setDali2PanelTime rows differ in two ways: the
    // address is encoded as 2 x 4 + 1 = 09 and 2 x 63 + 1 = 7F, and cmdSum is 3 although the
    // payload has 11 bytes. In the priority rows the 61 frame comes before the 62 frame, and a
    // type without a priority gets the 62 frame alone.
    const std::vector<Case> cases = {
        {"set_onoff_dali2_event enable", [] { return set_onoff_dali2_event(5, 2, 1, 0x62); },
         {{"A3 3A 1F 03 00 08 00 02 05 01 62 05 01 62 F8 48 0D 13", 8}}},
        {"set_onoff_dali2_event disable", [] { return set_onoff_dali2_event(0x0B, 0, 3, 0x63); },
         {{"A3 3A 1F 03 00 08 00 00 0B 03 63 0B 03 63 49 B3 0D 13", 8}}},
        {"setSenosrPanelParamer", [] { return setSenosrPanelParamer(0x36, 7, 1, 2, 0x0A); },
         {{"A3 3A 1F 03 00 0B 00 01 C1 30 0A 07 02 36 07 02 36 63 1B 0D 13", 11}}},
        {"modify_dali2_event_source", [] { return modify_dali2_event_source(0x44, 9, 0xE0, 0x6C, 3); },
         {{"A3 3A 1F 03 00 0B 00 03 C1 30 44 09 E0 6C 09 E0 6C 15 56 0D 13", 11}}},
        {"setDali2PanelTime addr 4", [] { return setDali2PanelTime(0x31, 2, 4, 0x10); },
         {{"A3 3A 1F 03 00 0B 00 02 C1 30 10 09 FF 31 09 FF 31 B2 5D 0D 13", 3}}},
        {"setDali2PanelTime addr 63", [] { return setDali2PanelTime(0x32, 0, 63, 0x05); },
         {{"A3 3A 1F 03 00 0B 00 00 C1 30 05 7F FF 32 7F FF 32 70 12 0D 13", 3}}},
        {"enable_dali2_event", [] { return enable_dali2_event(3); },
         {{"A3 3A 1F 03 00 08 00 03 FF FF 62 FF FF 62 E7 05 0D 13", 8}}},
        {"priority occupancy 0x0201", [] { return set_onoff_dali2_event_with_priority(0x0201, 0x11, 1, 4, 0x62); },
         {{"A3 3A 1F 03 00 0B 00 01 C1 30 03 11 04 61 11 04 61 7B BB 0D 13", 11},
          {"A3 3A 1F 03 00 08 00 01 11 04 62 11 04 62 B8 F7 0D 13", 8}}},
        {"priority light 0x0202", [] { return set_onoff_dali2_event_with_priority(0x0202, 0x11, 1, 4, 0x62); },
         {{"A3 3A 1F 03 00 0B 00 01 C1 30 05 11 04 61 11 04 61 7B DD 0D 13", 11},
          {"A3 3A 1F 03 00 08 00 01 11 04 62 11 04 62 B8 F7 0D 13", 8}}},
        {"priority rotary 0x0300", [] { return set_onoff_dali2_event_with_priority(0x0300, 0x11, 1, 4, 0x62); },
         {{"A3 3A 1F 03 00 0B 00 01 C1 30 02 11 C2 61 11 C2 61 0A 70 0D 13", 11},
          {"A3 3A 1F 03 00 08 00 01 11 04 62 11 04 62 B8 F7 0D 13", 8}}},
        {"no priority for gear 0x0101", [] { return set_onoff_dali2_event_with_priority(0x0101, 0x11, 1, 4, 0x62); },
         {{"A3 3A 1F 03 00 08 00 01 11 04 62 11 04 62 B8 F7 0D 13", 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        EXPECT_EQ(c.run(), 1);
        // Must stop the test on a mismatch, because the loop below indexes both lists by the same
        // counter.
        ASSERT_EQ(calls.size(), c.frames.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].what, "queue");
            EXPECT_EQ(hex_text(calls[i].frame), c.frames[i].first);
            EXPECT_EQ(calls[i].a, c.frames[i].second) << "cmdSum";
            EXPECT_EQ(calls[i].b, 1) << "cmdType";
        }
    }
}

TEST_F(DaliCmd, PushButtonTypesSetPriorityTwoOnAllButtonInstances) {
    // Each of these types must give the same first frame, with value 02.
    for (uint16_t type : {0x0301, 0x0302, 0x0304, 0x0306, 0x0308}) {
        SCOPED_TRACE(type);
        calls.clear();
        set_onoff_dali2_event_with_priority(type, 0x11, 1, 4, 0x62);
        ASSERT_EQ(calls.size(), 2u);
        // The instance byte is C1 instead of the 04 passed in, so the priority frame does not
        // depend on the instance given.
        EXPECT_EQ(hex_text(calls[0].frame), "A3 3A 1F 03 00 0B 00 01 C1 30 02 11 C1 61 11 C1 61 FA 34 0D 13");
    }
}

TEST_F(DaliCmd, BuilderReportsRingRefusal) {
    // 255 is the value the transmit hook returns for a refusal; the builders must hand it on
    // instead of reporting 1.
    tx_result = 255;
    EXPECT_EQ(enable_dali2_event(1), 255);
    EXPECT_EQ(setDali2PanelTime(0x31, 2, 4, 0x10), 255);
}

// dali_bus_cmd_send frames for short, group and broadcast addresses, DT8 colour temperature,
// and the query codes, each sent directly and queued.
TEST_F(DaliCmd, SendBuildsByteExactFramesForEachAddressType) {
    struct Case {
        const char* name;
        uint16_t cmd;
        std::string payload, frame;
    };
    // The second payload byte is the channel and the address byte follows. Short address 5 with a
    // command is 2 x 5 + 1 = 0B, short address 63 with a direct level is 2 x 63 = 7E, and group 3
    // with a command is 80 + 2 x 3 + 1 = 87 in hex. Colour temperature travels in mirek, low byte
    // first: 1000000 / 4000 = 250 = 00FA gives A3 FA C3 00, and 2700 K gives 370 = 0172, so A3 72
    // C3 01. C1 08 is repeated because it applies only to the next command.
    const std::vector<Case> cases = {
        {"short address 5 RECALL MAX", 0x1F02, "00 01 0B 05", "A3 3A 1F 02 00 04 00 01 0B 05 B4 45 0D 13"},
        {"short address 63 DAPC 254", 0x1F02, "00 01 7E FE", "A3 3A 1F 02 00 04 00 01 7E FE A7 22 0D 13"},
        {"group 3 OFF", 0x1F02, "00 02 87 00", "A3 3A 1F 02 00 04 00 02 87 00 77 11 0D 13"},
        {"broadcast DAPC 128", 0x1F02, "00 00 FE 80", "A3 3A 1F 02 00 04 00 00 FE 80 87 92 0D 13"},
        {"broadcast IDENTIFY twice", 0x1F02, "00 03 FF 25 FF 25",
         "A3 3A 1F 02 00 06 00 03 FF 25 FF 25 36 DB 0D 13"},
        {"DT8 Tc 4000 K to short 5", 0x1F02, "00 01 A3 FA C3 00 C1 08 0B E7 C1 08 0B E2",
         "A3 3A 1F 02 00 0E 00 01 A3 FA C3 00 C1 08 0B E7 C1 08 0B E2 88 71 0D 13"},
        {"DT8 Tc 2700 K to group 15", 0x1F02, "00 02 A3 72 C3 01 C1 08 9F E7 C1 08 9F E2",
         "A3 3A 1F 02 00 0E 00 02 A3 72 C3 01 C1 08 9F E7 C1 08 9F E2 6D 88 0D 13"},
        {"gear QUERY STATUS", 0x2000, "00 01 0B 90", "A3 3A 20 00 00 04 00 01 0B 90 4F E5 0D 13"},
        {"device QUERY DEVICE STATUS", 0x3000, "00 02 05 FE 30", "A3 3A 30 00 00 05 00 02 05 FE 30 69 0F 0D 13"},
        {"bank read", 0x2201, "00 01 0B 34 CB 04 07", "A3 3A 22 01 00 07 00 01 0B 34 CB 04 07 63 2E 0D 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = hex_bytes(c.payload);
        calls.clear();
        // The frame adds ten bytes to the payload: two each for the start, the command, the
        // length, the CRC and the end. The recorder echoes that size.
        EXPECT_EQ(dali_bus_cmd_send(request(0, c.cmd, payload)), static_cast<int>(payload.size() + 10));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].what, "write");
        EXPECT_EQ(hex_text(calls[0].frame), c.frame);

        // The queued routes must carry the same bytes as the direct one; only the hook and the
        // return value differ.
        for (uint8_t flag : {1, 2}) {
            calls.clear();
            EXPECT_EQ(dali_bus_cmd_send(request(flag, c.cmd, payload)), 1);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].what, "queue");
            EXPECT_EQ(hex_text(calls[0].frame), c.frame);
            EXPECT_EQ(calls[0].a, static_cast<int>(payload.size())) << "cmdSum is the payload length";
            EXPECT_EQ(calls[0].b, flag) << "cmdType is the cmdFlag";
        }
    }
}

TEST_F(DaliCmd, DirectWriteResultIsPassedBack) {
    // -2 cannot be used as a failure here, because the recorder takes it as the order to echo the
    // length.
    for (int r : {0, -1}) {
        calls.clear();
        write_result = r;
        EXPECT_EQ(dali_bus_cmd_send(request(0, 0x1F02, hex_bytes("00 01 0B 05"))), r);
        EXPECT_EQ(calls.size(), 1u) << "a refused direct write is not retried or queued";
    }
}

TEST_F(DaliCmd, QueueRefusalIsNeverReportedAsQueued) {
    tx_result = 255;
    EXPECT_EQ(dali_bus_cmd_send(request(1, 0x1F02, hex_bytes("00 01 0B 05"))), 255);
}

TEST_F(DaliCmd, BackgroundBankReadGoesToPollingRuntimeOnly) {
    // Channel 02, address 0B, then CB 04 07 reach the bank hook; the 34 in between is not passed
    // on.
    auto payload = hex_bytes("00 02 0B 34 CB 04 07");
    for (int accepted : {1, 0}) {
        calls.clear();
        bank_result = accepted;
        // The answer of the polling runtime is returned as it is, and a 0 does not fall back to
        // writing the frame.
        EXPECT_EQ(dali_bus_cmd_send(request(0xFE, 0x2201, payload)), accepted);
        ASSERT_EQ(calls.size(), 1u) << "nothing is written to the MCU";
        EXPECT_EQ(calls[0].what, "bank");
        EXPECT_EQ((std::vector<int>{calls[0].a, calls[0].b, calls[0].c, calls[0].d, calls[0].e}),
                  (std::vector<int>{2, 0x0B, 0xCB, 4, 7}));
    }
    // Another length is an ordinary background frame.
    calls.clear();
    // One byte short of the seven that a bank read needs, so the same command takes the poll-write
    // route.
    dali_bus_cmd_send(request(0xFE, 0x2201, hex_bytes("00 02 0B 34 CB 04")));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "poll-write");
}

TEST_F(DaliCmd, BackgroundStatusQueryRegistersBeforeTheWrite) {
    struct Case {
        uint16_t cmd;
        std::string payload;
        const char* registered;  // nullptr: no registration
    };
    // Only the exact queries register: 0x2000 ending in 90, and 0x3000 with both FE and 30. The
    // other rows change one of those bytes and must be sent without registration.
    const std::vector<Case> cases = {
        {0x2000, "00 01 0B 90", "status"},
        {0x2000, "00 01 0B 91", nullptr},
        {0x3000, "00 03 05 FE 30", "input-status"},
        {0x3000, "00 03 05 FE 31", nullptr},
        {0x3000, "00 03 05 01 30", nullptr},
    };
    // -2 is a complete write; 0 and -1 are the two failures, and both must end in an abort.
    for (int wr : {-2, 0, -1}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.payload + " write " + std::to_string(wr));
            calls.clear();
            write_result = wr;
            auto payload = hex_bytes(c.payload);
            int ret = dali_bus_cmd_send(request(0xFE, c.cmd, payload));
            std::vector<std::string> seq;
            for (auto& k : calls) seq.push_back(k.what);
            std::vector<std::string> want;
            if (c.registered) want.push_back(c.registered);
            want.push_back("poll-write");
            if (wr != -2) want.push_back("abort");
            // Compares the whole sequence, so a registration made after the write, or a missing or
            // extra abort, fails here.
            EXPECT_EQ(seq, want);
            if (c.registered) {
                EXPECT_EQ(calls[0].a, payload[1]);
                EXPECT_EQ(calls[0].b, payload[2]);
            }
            // A registration takes the first place in the record and moves the write to index 1.
            size_t w = c.registered ? 1 : 0;
            EXPECT_EQ(calls[w].a, 7) << "background frames carry source POLL";
            EXPECT_EQ(ret, wr == -2 ? static_cast<int>(payload.size() + 10) : wr);
        }
    }
}

TEST_F(DaliCmd, FailedBankStepEndsTheReadAndThePoll) {
    write_result = 0;
    // The payload has the seven bytes of a bank read, but the command is 0x2281 and not 0x2201, so
    // it is written as a frame instead of going to the bank hook.
    dali_bus_cmd_send(request(0xFE, 0x2281, hex_bytes("00 01 0B C5 CB 04 02")));
    std::vector<std::string> seq;
    for (auto& k : calls) seq.push_back(k.what);
    // The bank read is marked as failed before the poll is aborted; a failed status query, by
    // contrast, gives the abort alone.
    EXPECT_EQ(seq, (std::vector<std::string>{"poll-write", "bank-failed", "abort"}));
    EXPECT_EQ(hex_text(calls[0].frame), "A3 3A 22 81 00 07 00 01 0B C5 CB 04 02 74 DB 0D 13");
}

TEST_F(DaliCmd, PayloadBeyondTheFrameBufferIsRefused) {
    // With ten bytes of framing, 118 payload bytes fill the 128-byte frame exactly, and 119 would
    // need 129.
    std::vector<uint8_t> fits(118, 0x11), over(119, 0x11);
    fits[0] = over[0] = 0;
    EXPECT_EQ(dali_bus_cmd_send(request(0, 0x1F02, fits)), 128);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].frame.size(), 128u);
    // The end marker 0D 13 takes the last two places, 126 and 127, so the largest frame is
    // complete and not cut off.
    EXPECT_EQ(calls[0].frame[126], 0x0D);
    calls.clear();
    for (uint8_t flag : {0, 1, 0xFE}) {
        EXPECT_EQ(dali_bus_cmd_send(request(flag, 0x1F02, over)), -1);
        DaliWriteFrame_t huge = request(flag, 0x1F02, over);
        // Only the length field is raised here, so it claims more than was supplied; the refusal
        // has to come before anything is copied by that length.
        huge.dataLength = 512;
        EXPECT_EQ(dali_bus_cmd_send(huge), -1);
        // 0xFFFF + 10 wraps to 9 in 16 bits, so a limit check done in that width would let this
        // length through.
        huge.dataLength = 0xFFFF;
        EXPECT_EQ(dali_bus_cmd_send(huge), -1);
    }
    // The refusal comes before any hook: nothing is written, queued or registered, and even the
    // background route sends no abort.
    EXPECT_TRUE(calls.empty());
}

TEST_F(DaliCmd, CommandFlagsAreIndependentAtomics) {
    // 32 flags, one atomic byte each, so neighbouring writers cannot lose each other's bits.
    static_assert(sizeof(dali_cmd_flag_class) == 32 * sizeof(std::atomic<uint8_t>));
    // A lock-free type needs no hidden lock, so updating one flag never waits for a writer of
    // another.
    static_assert(std::atomic<uint8_t>::is_always_lock_free);
    EXPECT_EQ(gDaliCmdFlagObj.searchDaliFlag.load(), 0);
    EXPECT_EQ(gDaliCmdFlagObj.deleteHandleFlag.load(), 0);
}

// Through the real transmit ring: builders' frames come out in order with their cmdSum and
// cmdType; a bank read queued with cmdFlag 1 is an ordinary queued frame.
TEST(DaliCmdRing, QueuedFramesReachTheTransmitRing) {
    // This test stands outside the fixture because it needs the real outputs in place of the
    // recorder.
    dali_cmd_ops_set(nullptr);
    frame_init();
    ASSERT_EQ(set_onoff_dali2_event_with_priority(0x0201, 0x11, 1, 4, 0x62), 1);
    ASSERT_EQ(dali_bus_cmd_send(request(1, 0x2201, hex_bytes("00 01 0B 34 CB 04 07"))), 1);
    ASSERT_EQ(setDali2PanelTime(0x31, 2, 4, 0x10), 1);
    // Three calls give four frames, since the priority call queues two. The bank read keeps its
    // payload length 7 as cmdSum, and setDali2PanelTime keeps its 3 through the ring.
    const std::vector<std::tuple<std::string, int, int>> want = {
        {"A3 3A 1F 03 00 0B 00 01 C1 30 03 11 04 61 11 04 61 7B BB 0D 13", 11, 1},
        {"A3 3A 1F 03 00 08 00 01 11 04 62 11 04 62 B8 F7 0D 13", 8, 1},
        {"A3 3A 22 01 00 07 00 01 0B 34 CB 04 07 63 2E 0D 13", 7, 1},
        {"A3 3A 1F 03 00 0B 00 02 C1 30 10 09 FF 31 09 FF 31 B2 5D 0D 13", 3, 1},
    };
    for (const auto& [frame, sum, type] : want) {
        uint8_t buf[FRAME_UART_PAYLOAD];
        uint16_t size = 0, cmdSum = 0;
        uint8_t cmdType = 0;
        // A failed read has to end the test, or the checks below would compare an unfilled buffer.
        ASSERT_EQ(uartTxFrameReadWithSource(buf, &size, &cmdSum, &cmdType, nullptr), FRAME_RING_OK);
        EXPECT_EQ(hex_text(std::vector<uint8_t>(buf, buf + size)), frame);
        EXPECT_EQ(cmdSum, sum);
        EXPECT_EQ(cmdType, type);
    }
    uint8_t buf[FRAME_UART_PAYLOAD];
    uint16_t size = 0, cmdSum = 0;
    uint8_t cmdType = 0;
    // The fifth read must fail, which shows that no call left an additional frame behind.
    EXPECT_EQ(uartTxFrameReadWithSource(buf, &size, &cmdSum, &cmdType, nullptr), FRAME_RING_FAIL);

    // A blocked ring refuses, and the builders say so in the log.
    logFrameInit();
    // While this is set, the ring takes no frames and both send paths must return 255.
    uartTxFrameSetOta(1);
    EXPECT_EQ(enable_dali2_event(2), 255);
    EXPECT_EQ(dali_bus_cmd_send(request(1, 0x1F02, hex_bytes("00 01 0B 05"))), 255);
    // The block is global to the ring, so it has to be lifted again or later tests could not
    // queue. The checks above are EXPECTs, so a failure there still reaches this line.
    uartTxFrameSetOta(0);
    std::vector<std::string> lines;
    uint8_t line[FRAME_LOG_PAYLOAD];
    uint8_t type = 0;
    while (logFrameRead(line, &size, &type) == FRAME_RING_OK) lines.emplace_back(reinterpret_cast<char*>(line), size);
    ASSERT_EQ(lines.size(), 2u);
    // The logged length is that of the whole frame, not of the payload: 8 + 10 = 18 here and 4 +
    // 10 = 14 in the next line.
    EXPECT_NE(lines[0].find("DALI enqueue failed cmd:1F03 channel:2 length:18"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("DALI enqueue failed cmd:1F02 channel:1 length:14"), std::string::npos) << lines[1];
}

struct Rgb {
    float r, g, b;
};
struct Hsv {
    float h, s, v;
};

TEST(DaliColour, RgbToHsv) {
    struct Case {
        int r, g, b;
        Hsv want;
    };
    // Hue is in degrees, saturation and value run from 0 to 1000. For 100,50,25 the value is 100 /
    // 255 x 1000 = 392.16, the saturation is 75 / 100 x 1000 = 750 and the hue is 60 x 25 / 75 =
    // 20. For 255,0,128 the hue would be -30.12, so 360 is added. Greys have no hue and report 0.
    const std::vector<Case> cases = {
        {255, 0, 0, {0, 1000, 1000}},      {0, 0, 0, {0, 0, 0}},
        {0, 255, 0, {120, 1000, 1000}},    {0, 0, 255, {240, 1000, 1000}},
        {255, 255, 0, {60, 1000, 1000}},   {255, 255, 255, {0, 0, 1000}},
        {128, 128, 128, {0, 0, 501.96f}},  {255, 0, 128, {329.88f, 1000, 1000}},
        {0, 255, 255, {180, 1000, 1000}},  {255, 0, 255, {300, 1000, 1000}},
        {100, 50, 25, {20, 750, 392.16f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b));
        // Starts at -1, which no expected result has, so an output that is not written shows up.
        float h = -1, s = -1, v = -1;
        rgb_to_hsv(&h, &s, &v, c.r, c.g, c.b);
        EXPECT_NEAR(h, c.want.h, 0.01);
        EXPECT_NEAR(s, c.want.s, 0.01);
        EXPECT_NEAR(v, c.want.v, 0.01);
    }
}

TEST(DaliColour, HsvToRgb) {
    struct Case {
        Hsv in;
        Rgb want;
    };
    // Hue 360 means the same as 0. The first row is an exception to plain scaling, which would
    // turn value 990 into 252.45, not 255. At hue 359 the blue part is 255 x 1 / 60 = 4.25.
    const std::vector<Case> cases = {
        {{360, 1000, 990}, {255, 0, 0}},  // the clients' full red
        {{360, 1000, 1000}, {255, 0, 0}}, {{0, 1000, 1000}, {255, 0, 0}},
        {{120, 1000, 1000}, {0, 255, 0}}, {{240, 1000, 500}, {0, 0, 127.5f}},
        {{0, 0, 500}, {127.5f, 127.5f, 127.5f}}, {{300, 1000, 1000}, {255, 0, 255}},
        {{30, 1000, 1000}, {255, 127.5f, 0}}, {{359, 1000, 1000}, {255, 0, 4.25f}},
        {{180, 500, 1000}, {127.5f, 255, 255}}, {{0, 1000, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in.h) + "," + std::to_string(c.in.s) + "," + std::to_string(c.in.v));
        float r = -1, g = -1, b = -1;
        hsv_to_rgb(c.in.h, c.in.s, c.in.v, &r, &g, &b);
        EXPECT_NEAR(r, c.want.r, 0.01);
        EXPECT_NEAR(g, c.want.g, 0.01);
        EXPECT_NEAR(b, c.want.b, 0.01);
    }
    float r, g, b;
    hsv_to_rgb(360, 1000, 990, &r, &g, &b);
    // Compared exactly, unlike the table above: full red must come out as 255 with no rounding
    // residue.
    EXPECT_EQ(r, 255.0f);
    EXPECT_EQ(g, 0.0f);
    EXPECT_EQ(b, 0.0f);
}

TEST(DaliColour, HsvRoundTripOverGrid) {
    // Steps of 15 reach both 0 and 255 and give 18 levels per channel, so 5832 colours, greys and
    // black among them.
    for (int r = 0; r <= 255; r += 15)
        for (int g = 0; g <= 255; g += 15)
            for (int b = 0; b <= 255; b += 15) {
                float h, s, v, R, G, B;
                rgb_to_hsv(&h, &s, &v, r, g, b);
                hsv_to_rgb(h, s, v, &R, &G, &B);
                // ASSERT stops at the first bad colour; otherwise one mistake could print
                // thousands of failures.
                ASSERT_NEAR(R, r, 1.0) << r << "," << g << "," << b;
                ASSERT_NEAR(G, g, 1.0) << r << "," << g << "," << b;
                ASSERT_NEAR(B, b, 1.0) << r << "," << g << "," << b;
            }
}

TEST(DaliColour, RgbToXyChromaticity) {
    struct Case {
        int r, g, b;
        float x, y, z;
    };
    // The results are shares of a sum, so x + y + z is 1 for each colour except black, which gives
    // zeros instead of a division by zero. Brightness drops out, so 10,10,10 has the same values
    // as white, even though 10 / 255 = 0.039 falls in the linear part of the sRGB curve.
    const std::vector<Case> cases = {
        {0, 0, 0, 0, 0, 0},
        {255, 255, 255, 0.3127f, 0.3291f, 0.3582f},  // D65 white
        {255, 0, 0, 0.6400f, 0.3300f, 0.0300f},
        {0, 255, 0, 0.3000f, 0.6000f, 0.1000f},
        {0, 0, 255, 0.1500f, 0.0600f, 0.7900f},
        {10, 10, 10, 0.3127f, 0.3291f, 0.3582f},  // below the linear knee
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b));
        float x = -1, y = -1, z = -1;
        rgb_to_xyz(&x, &y, &z, c.r, c.g, c.b);
        EXPECT_NEAR(x, c.x, 0.0005);
        EXPECT_NEAR(y, c.y, 0.0005);
        EXPECT_NEAR(z, c.z, 0.0005);
        float x2 = -1, y2 = -1;
        // A null z is allowed and must not change x and y, hence the exact comparison.
        rgb_to_xyz(&x2, &y2, nullptr, c.r, c.g, c.b);  // z not asked for
        EXPECT_EQ(x2, x);
        EXPECT_EQ(y2, y);
    }
}

TEST(DaliColour, XyToRgbClampsOutOfGamutComponents) {
    struct Case {
        float x, y;
        Rgb want;
    };
    // Components are clamped one by one: a negative one becomes 0 and one above 1 becomes 255,
    // while those in range keep their value. The last row has y = 0 and must still give finite
    // numbers.
    const std::vector<Case> cases = {
        // In gamut: component x 255.
        {1 / 3.0f, 1 / 3.0f, {56.71f, 96.25f, 102.04f}},
        // Blue slightly negative: 0, not its mirror image.
        {0.7f, 0.3f, {235.76f, 19.46f, 0}},
        // Red above 1: 255, never beyond.
        {0.8f, 0.2f, {255, 0, 0.40f}},
        // Strong green: red negative, green above 1.
        {0.1f, 0.8f, {0, 255, 27.51f}},
        {0, 0, {0, 25.58f, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        float r = -1, g = -1, b = -1;
        xyz_to_rgb(&r, &g, &b, c.x, c.y);
        EXPECT_NEAR(r, c.want.r, 0.05);
        EXPECT_NEAR(g, c.want.g, 0.05);
        EXPECT_NEAR(b, c.want.b, 0.05);
        // Holds for each row whatever its expected values: the tolerance above would accept
        // 255.04, this check does not.
        for (float o : {r, g, b}) {
            EXPECT_GE(o, 0.0f);
            EXPECT_LE(o, 255.0f);
        }
    }
}

}  // namespace
