// MCU frame dispatcher: the version answer and update frames, the length checks, the queue
// acknowledgement, which consumer each answer code reaches with which arguments, the
// read-back reports by device type, the emergency answers, and malformed frames of every
// length (exact-size buffers, so the sanitizer catches any read past the frame).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "dali/dali_cmd.h"
#include "dali_bytes_support.h"
#include "dali/dali_dispatch.h"
#include "common/shared_setup.h"
#include "dali/frame_ring.h"
#include "dali/uart2.h"
#include "device/device.h"
#include "device/device_search.h"

namespace {

// The test doubles below append one of these for a consumer the dispatcher calls, so a test feeds
// in a frame and then compares this list. The fields are shared between consumers and mean
// different things by kind. The emergency lookup leaves no record; its effect is read from the
// unit it returns.
struct Call {
    std::string what;  // "update", "report", "group", "search", "ota"
    // Channel-address word for "update", channel for "group", and the length argument for "search"
    // and "ota". A report leaves it 0.
    uint32_t word = 0;
    std::vector<uint8_t> bytes;
    // An update's extra parameter and code. A report puts its dpid in cmd, and a search puts the
    // channel in standby and the code in cmd.
    int standby = 0, cmd = 0;
    uint16_t devType = 0;
};

// In call order, so when a frame causes an update and then a report, the update is calls[0] and
// the report calls[1].
std::vector<Call> calls;
// What the update double hands back. Its bakType and device type steer whether the dispatcher goes
// on to report, so tests set them before sending the frame.
device_status_bak_t next_result{};

device_status_bak_t rec_update(uint32_t word, uint8_t* in, uint8_t standby, uint16_t cmd) {
    // The dispatcher promises a zero-filled buffer behind every pointer: 32 bytes are readable.
    calls.push_back({"update", word, std::vector<uint8_t>(in, in + 32), standby, cmd});
    return next_result;
}
// Copies exactly len bytes, so the size of the recorded vector is the length the dispatcher passed
// and can be checked as such.
int rec_report(device_infor_class dev, uint8_t dpid, uint8_t* data, uint8_t len) {
    Call c{"report", 0, std::vector<uint8_t>(data, data + len), 0, dpid};
    c.devType = dev.mDevType;
    calls.push_back(c);
    return 0;
}
int rec_group(uint16_t ch, uint8_t grp, uint8_t*) {
    calls.push_back({"group", static_cast<uint32_t>(ch), {grp}});
    return 1;
}

// The single emergency unit these tests know, at channel 1, short address 5. Frames address it
// with byte 0x0B, which is 2 * 5 + 1.
dali_emergency_device_t unit{};
uint8_t unit_channel = 1, unit_addr = 5;
bool lock_was_held = false;
// Runs while the dispatcher looks up the unit. A failed try_lock is taken as the dispatcher
// already holding the lock; if it succeeds, the lock is released at once, so the probe leaves it
// as found.
dali_emergency_device_t* rec_find_emergency(public_emergency_t* emg, uint8_t ch, uint8_t addr) {
    lock_was_held = !emg->lock.try_lock();
    if (!lock_was_held) emg->lock.unlock();
    return ch == unit_channel && addr == unit_addr ? &unit : nullptr;
}
// Keeps the first four data bytes, whatever the frame's length; the length itself goes into word.
void rec_search(const dali_frame_t* f, uint16_t len) {
    Call c{"search", len, std::vector<uint8_t>(f->dataBuf, f->dataBuf + 4), f->channel, f->cmd};
    calls.push_back(c);
}
void rec_ota(const uint8_t* frame, uint16_t len) { calls.push_back({"ota", len, std::vector<uint8_t>(frame, frame + len)}); }

// The initialiser is positional, so the order must follow the members of dali_dispatch_ops_t.
const dali_dispatch_ops_t kRecorder = {rec_update, rec_report, rec_group, rec_find_emergency, rec_search, rec_ota};


// Sends one frame through the dispatcher and returns its result. An empty frame goes in as a null
// pointer with length 0.
int handle(const std::vector<uint8_t>& f) {
    // A heap copy of exactly the frame's size: any read past it is caught by the sanitizer.
    std::vector<uint8_t> exact(f);
    return dali_cmd_handle(exact.empty() ? nullptr : exact.data(), static_cast<uint16_t>(exact.size()));
}

// Lines queued for the log files since the last call.
std::vector<std::string> drain_log() {
    // Empties the ring, so a second call returns just what was logged in between. Lines are built
    // from the returned size, not from a terminator.
    std::vector<std::string> out;
    uint8_t buf[FRAME_LOG_PAYLOAD];
    uint16_t size = 0;
    uint8_t type = 0;
    while (logFrameRead(buf, &size, &type) == FRAME_RING_OK) out.emplace_back(reinterpret_cast<char*>(buf), size);
    return out;
}

// Counts lines that contain the text, not occurrences: a line holding it twice adds 1.
int count_containing(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

// Clamps n to the vector's size, so a record that is too short comes back short and fails the
// comparison instead of being read past its end.
std::vector<uint8_t> head(const std::vector<uint8_t>& v, size_t n) {
    return std::vector<uint8_t>(v.begin(), v.begin() + static_cast<long>(std::min(n, v.size())));
}

class Dispatch : public ::testing::Test {
protected:
    // The dispatcher works on globals, so the ones used here are put back to a known start:
    // registry loaded, no bus search, no acknowledgement. A zeroed next_result has bakType 0, for
    // which the tests expect no report. The version string and initUartBaudFlag are not reset
    // here; tests that check them set them first.
    void SetUp() override {
        calls.clear();
        next_result = device_status_bak_t{};
        unit = dali_emergency_device_t{};
        lock_was_held = false;
        gloable_device_init_finish = 1;
        mqttSearchBusFlag = 0;
        mcuResFlag = 0;
        mcuCacheLength = 0;
        gDaliCmdFlagObj.searchGroupFlag = 0;
        dali_dispatch_ops_set(&kRecorder);
    }
    void TearDown() override { dali_dispatch_ops_set(nullptr); }
};

// The version is the two bytes after F1 F1, printed in decimal: 01 1B gives "1.27". The second
// identical answer is still offered to the update consumer, so there are two calls but one log
// line.
TEST_F(Dispatch, VersionAnswerSetsVersionAndConfirmsOnce) {
    logFrameInit();
    drain_log();
    initUartBaudFlag = 0;
    memset(board_common_infor.mcu_s_ver, 0, sizeof board_common_infor.mcu_s_ver);
    auto f = code_frame(0xFE82, "00 00 00 00 00 F1 F1 01 1B");
    EXPECT_EQ(handle(f), 0);
    EXPECT_STREQ(board_common_infor.mcu_s_ver, "1.27");
    EXPECT_EQ(initUartBaudFlag.load(), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "ota");
    EXPECT_EQ(calls[0].bytes, f) << "the update sees the frame as received";
    EXPECT_EQ(handle(f), 0);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(count_containing(drain_log(), "UART2 valid MCU version response:1.27"), 1) << "logged once";

    // The receiver's A8 8A road, with the 11-byte form.
    calls.clear();
    // Here N = 11 and two more bytes follow the version. FF FF gives "255.255", the longest text
    // two bytes can produce.
    std::vector<uint8_t> g = code_frame(0xFE82, "03 00 00 00 00 F1 F1 FF FF 00 02");
    EXPECT_EQ(dali_mcu_ota_receive_frame(g.data(), static_cast<uint16_t>(g.size())), 1);
    EXPECT_STREQ(board_common_infor.mcu_s_ver, "255.255");
    EXPECT_EQ(calls.size(), 1u);
}

// Separates three outcomes: the code belongs to the update (taken), the frame was passed on
// (offered), and it changed the version. A wrong length still counts as taken but is not passed
// on.
TEST_F(Dispatch, UpdateFramesAreTakenOnlyWithTheirDeclaredLength) {
    initUartBaudFlag = 0;
    // A marker that no version answer could produce; finding it intact at the end shows that none
    // of the cases wrote the version.
    strcpy(board_common_infor.mcu_s_ver, "old");
    struct Case {
        std::vector<uint8_t> f;
        int taken;  // dali_mcu_ota_receive_frame
        bool offered;
        bool version;
    };
    // A valid version answer that would read "2.3". It is used just as the base for the variants
    // one byte short and one byte over.
    auto good = code_frame(0xFE82, "00 00 00 00 00 F1 F1 02 03");
    auto longer = good;
    longer.push_back(0x00);
    const std::vector<Case> cases = {
        {head(good, good.size() - 1), 1, false, false},    // one byte short of N + 4
        {longer, 1, false, false},                         // one byte over
        {code_frame(0xFE82, "00 01 00 00 00 F1 F1 02 03"), 1, true, false},  // not a version answer
        {code_frame(0xFE82, "00 00 00 00 00 F1 F8 02 03"), 1, true, false},  // status not F1 F1
        {code_frame(0xFE82, "00 00 00 00 00 F1 F1 02 03 00"), 1, true, false},  // N = 10
        {code_frame(0xFE13, "00 00 00 00 F1 F1"), 1, true, false},
        {code_frame(0x0301, "00 01"), 1, true, false},
        {hex_bytes("FE 82 00"), 0, false, false},  // too short to carry a code
        {code_frame(0x2000, "00 01 0B 90 FE"), 0, false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        calls.clear();
        // This call bypasses handle(), so it makes its own exact-size copy.
        std::vector<uint8_t> exact(c.f);
        EXPECT_EQ(dali_mcu_ota_receive_frame(exact.data(), static_cast<uint16_t>(exact.size())), c.taken);
        EXPECT_EQ(calls.size(), c.offered ? 1u : 0u);
        // The same frame through the full dispatcher must give 0 even when it is a byte short.
        // There N + 4 = 13 exceeds the 12 received bytes, which for another code would give -1.
        if (c.taken) {
            calls.clear();
            EXPECT_EQ(handle(c.f), 0) << "the dispatcher takes update codes before its length checks";
            EXPECT_EQ(calls.size(), c.offered ? 1u : 0u);
        }
    }
    EXPECT_STREQ(board_common_infor.mcu_s_ver, "old");
    EXPECT_EQ(initUartBaudFlag.load(), 0);
}

TEST_F(Dispatch, LengthChecksRefuseMalformedFrames) {
    struct Case {
        const char* name;
        std::vector<uint8_t> f;
        int want;
    };
    // The limit is on N - 2. N = 0x0202 = 514 leaves 512 and passes; N = 0x0203 = 515 leaves 513
    // and is refused. Both buffers really hold N + 4 bytes, so the upper limit is the one check
    // that can refuse them.
    std::vector<uint8_t> n514(4 + 514, 0x00), n515(4 + 515, 0x00);
    n514[0] = 0x21, n514[1] = 0x01, n514[2] = 0x02, n514[3] = 0x02;
    n515[0] = 0x21, n515[1] = 0x01, n515[2] = 0x02, n515[3] = 0x03;
    auto trailing = code_frame(0x2101, "00 01 0B 00 02 A0 FE");
    trailing.push_back(0xEE);
    const std::vector<Case> cases = {
        {"empty", {}, -1},
        {"5 bytes", hex_bytes("21 01 00 01 00"), -1},
        {"N = 1", code_frame(0x2101, "00"), -1},
        {"N = 0", hex_bytes("21 01 00 00 00 00"), -1},
        {"N + 4 beyond the received bytes", head(code_frame(0x2101, "00 01 0B 00 02 A0 FE"), 10), -1},
        {"N - 2 = 513", n515, -1},
        {"N - 2 = 512", n514, 0},
        {"N = 2", code_frame(0x2101, "00 01"), 0},
        {"bytes after the frame are ignored", trailing, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        EXPECT_EQ(handle(c.f), c.want);
        // A refused frame must leave no trace: no consumer called and no acknowledgement flagged.
        if (c.want < 0) {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(mcuResFlag.load(), 0);
        }
    }
}

// With N = 3 the last two payload bytes are a big-endian count: 01 F4 is 500. The code plays no
// part in that, so the test uses unrelated ones.
TEST_F(Dispatch, ThreeBytePayloadIsQueueAcknowledgementWhateverItsCode) {
    for (uint16_t code : {0x1F02, 0x1F03, 0x7777}) {
        mcuResFlag = 0;
        EXPECT_EQ(handle(code_frame(code, "00 01 F4")), 0);
        EXPECT_EQ(mcuResFlag.load(), 1);
        EXPECT_EQ(mcuCacheLength.load(), 0x01F4);
    }
    // And it is still dispatched by its code.
    calls.clear();
    mcuResFlag = 0;
    // The same two bytes serve twice: 02 0B is the count 0x020B, and also channel 2 with address
    // byte 0x0B, giving the word 0x02000B.
    EXPECT_EQ(handle(code_frame(0x2101, "00 02 0B")), 0);
    EXPECT_EQ(mcuCacheLength.load(), 0x020B);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "update");
    EXPECT_EQ(calls[0].word, 0x02000Bu);
    EXPECT_EQ(calls[0].cmd, 0x2101);
}

// Which consumer each code reaches, with which channel-address word, value bytes, extra
// parameter and code.
TEST_F(Dispatch, EachCodeReachesItsConsumer) {
    // For gear replies the word is channel << 16 plus the address byte. An input event also puts
    // instance + 1 in the middle byte: channel 2, instance 3, address 5 give 0x020405. For
    // "search" rows word is N + 4, for example 6 + 4 = 10 for the bitmap.
    struct Case {
        const char* name;
        std::vector<uint8_t> f;
        std::string what;  // "" = nothing
        uint32_t word;
        std::string in;  // leading value bytes expected behind pInValue
        int standby, cmd;
    };
    // Value bytes start at a different payload offset by code: at 4 for the gear query, at 2 for
    // status, at 6 for the banks. The diagnostics banks also arrive at the decoder under replaced
    // codes, 0xCD as 0x35FF and 0xCE as 0x35FE, while the energy bank keeps 0x2201.
    const std::vector<Case> cases = {
        {"input event", code_frame(0x0103, "00 02 05 03 01 00 0A 0B"), "update", 0x020405, "03 0A 0B 00", 0x01, 0x0103},
        {"gear query", code_frame(0x2000, "00 01 0B 90 FE"), "update", 0x01000B, "FE 00", 0x90, 0x2000},
        {"gear query other length", code_frame(0x2000, "00 01 0B 90 FE 00"), "", 0, "", 0, 0},
        {"colour query", code_frame(0x2009, "00 02 80 0B 00 01 2C"), "update", 0x02000B, "01 2C 00", 0x80, 0x2009},
        {"status", code_frame(0x2101, "00 01 0B 00 02 A0 FE"), "update", 0x01000B, "0B 00 02 A0 FE 00", 0, 0x2101},
        {"energy bank", code_frame(0x2201, "00 01 0B 34 CB 00 FD 00 00 12 34 56 78"), "update", 0x01000B,
         "FD 00 00 12 34 56 78 00", 0, 0x2201},
        {"energy bank wrong length", code_frame(0x2201, "00 01 0B 34 CB 00 FD 00 00 12 34 56"), "", 0, "", 0, 0},
        {"diagnostics bank 205", code_frame(0x2201, "00 03 0D 35 CD 00 01 02 03"), "update", 0x03000D, "01 02 03 00", 0,
         0x35FF},
        {"diagnostics bank 206", code_frame(0x2201, "00 03 0D 35 CE 00 04 05"), "update", 0x03000D, "04 05 00", 0,
         0x35FE},
        {"bank of another tag", code_frame(0x2201, "00 03 0D 36 CD 00 04 05"), "", 0, "", 0, 0},
        {"special bank answer", code_frame(0x2201, "07 66 AA BB CC DD"), "update", 0x07, "CC DD 00", 0, 0x70FF},
        {"device query 0x3000", code_frame(0x3000, "00 03 05 FE 30 02"), "update", 0x030005, "05 FE 30 02 00", 0x30,
         0x3000},
        {"device query 0x3004", code_frame(0x3004, "00 00 07 01 8C 11 22"), "update", 0x000007, "07 01 8C 11 22", 0x8C,
         0x3004},
        {"group answer", code_frame(0x1208, "00 01 00 03"), "group", 1, "03", 0, 0},
        {"search bitmap", code_frame(0x1201, "00 02 01 02 03 04"), "search", 10, "01 02 03 04", 2, 0x1201},
        {"search finished", code_frame(0x1207, "00 01"), "search", 6, "00 00 00 00", 1, 0x1207},
        {"search gear", code_frame(0x5001, "00 00 00 05 06 00 02"), "search", 11, "00 05 06 00", 0, 0x5001},
        {"unknown code", code_frame(0x7777, "00 01 02 03 04"), "", 0, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        EXPECT_EQ(handle(c.f), 0);
        if (c.what.empty()) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].what, c.what);
        EXPECT_EQ(calls[0].word, c.word);
        // Compares as many bytes as the row lists. A trailing 00 in a row checks the zero fill
        // behind the last payload byte, as in "FE 00" where the frame carried just FE.
        auto want = hex_bytes(c.in);
        EXPECT_EQ(head(calls[0].bytes, want.size()), want);
        EXPECT_EQ(calls[0].standby, c.standby);
        EXPECT_EQ(calls[0].cmd, c.cmd);
    }
    // For these codes the test checks just that the search consumer is reached, not its arguments.
    for (uint16_t code : {0x1301, 0x5002, 0x5101, 0x5102}) {
        calls.clear();
        handle(code_frame(code, "00 01 02"));
        ASSERT_EQ(calls.size(), 1u) << code;
        EXPECT_EQ(calls[0].what, "search");
    }
}

// A report needs the right pairing of frame and bakType: 2 for input events, 3 for the energy
// bank, 5 for diagnostics bank 205. The same frame with another kind, or bank 206 with kind 5,
// stays silent. The reported length depends on the pairing too: 2, 10 or 32 bytes.
TEST_F(Dispatch, ResultsAreReportedOnlyForTheirKind) {
    next_result.mDeviceInfor.mDevType = 0x0201;
    next_result.dpid = 1;
    next_result.value[0] = 0x42;
    next_result.value[1] = 0x43;
    struct Case {
        std::vector<uint8_t> f;
        uint16_t kind;
        int reports;
        int len;
    };
    const std::vector<Case> cases = {
        {code_frame(0x0103, "00 02 05 03 01 00 0A 0B"), 2, 1, 2},
        {code_frame(0x0103, "00 02 05 03 01 00 0A 0B"), 3, 0, 0},
        {code_frame(0x2201, "00 01 0B 34 CB 00 FD 00 00 12 34 56 78"), 3, 1, 10},
        {code_frame(0x2201, "00 01 0B 34 CB 00 FD 00 00 12 34 56 78"), 2, 0, 0},
        {code_frame(0x2201, "00 03 0D 35 CD 00 01 02 03"), 5, 1, 32},
        {code_frame(0x2201, "00 03 0D 35 CE 00 01 02 03"), 5, 0, 0},
        {code_frame(0x2000, "00 01 0B 90 FE"), 2, 0, 0},
        {code_frame(0x3000, "00 03 05 FE 30 02"), 2, 0, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        calls.clear();
        next_result.bakType = cases[i].kind;
        handle(cases[i].f);
        int reports = 0;
        // The update is recorded as well, so reports are picked out by name rather than by the
        // size of the list.
        for (auto& c : calls)
            if (c.what == "report") {
                ++reports;
                EXPECT_EQ(static_cast<int>(c.bytes.size()), cases[i].len);
                EXPECT_EQ(c.cmd, 1) << "the result's dpid";
            }
        EXPECT_EQ(reports, cases[i].reports);
    }
}

// The low 24 bits of waringType go out high byte first over value[0..2], so 0x00A1B2C3 becomes A1
// B2 C3. The 77 in value[3] must survive, which shows that three bytes are overwritten and not
// four.
TEST_F(Dispatch, DiagnosticsAlarmCarriesWarningTypeInFirstBytes) {
    next_result.bakType = 5;
    next_result.dpid = 31;
    next_result.waringType = 0x00A1B2C3;
    next_result.value[3] = 0x77;
    handle(code_frame(0x2201, "00 03 0D 35 CD 00 01 02 03"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].what, "report");
    EXPECT_EQ(head(calls[1].bytes, 4), hex_bytes("A1 B2 C3 77"));
}

// Dropped events still return 0, because the result speaks for the frame's length and not for its
// content.
TEST_F(Dispatch, InputEventsAreGatedAndRangeChecked) {
    struct Case {
        const char* name;
        std::vector<uint8_t> f;
        uint8_t loaded, searching;
    };
    // Each row spoils one condition of an otherwise accepted event, so a failure points at a
    // single check. The bounds are 4 for the channel, 63 for the address and 31 for the instance.
    const std::vector<Case> cases = {
        {"registry not loaded", code_frame(0x0103, "00 02 05 03 01 00 0A 0B"), 0, 0},
        {"bus search running", code_frame(0x0103, "00 02 05 03 01 00 0A 0B"), 1, 1},
        {"N = 7", code_frame(0x0103, "00 02 05 03 01 00 0A"), 1, 0},
        {"channel 5", code_frame(0x0103, "00 05 05 03 01 00 0A 0B"), 1, 0},
        {"address 64", code_frame(0x0103, "00 02 40 03 01 00 0A 0B"), 1, 0},
        {"instance 32", code_frame(0x0103, "00 02 05 20 01 00 0A 0B"), 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        gloable_device_init_finish = c.loaded;
        mqttSearchBusFlag = c.searching;
        EXPECT_EQ(handle(c.f), 0);
        EXPECT_TRUE(calls.empty());
    }
    // The edges that pass: channel 4, address 63, instance 31, search byte other than 1.
    calls.clear();
    gloable_device_init_finish = 1;
    mqttSearchBusFlag = 2;
    handle(code_frame(0x0103, "00 04 3F 1F 01 00 0A 0B"));
    ASSERT_EQ(calls.size(), 1u);
    // Instance 31 shows up as 0x20 in the middle byte, since the word carries instance + 1.
    EXPECT_EQ(calls[0].word, 0x04203Fu);
}

// The flag is a side effect: groups 14 and 15 both reach the group consumer, and only 15 sets
// searchGroupFlag.
TEST_F(Dispatch, GroupAnswerFifteenOrAboveMarksSearchGroup) {
    handle(code_frame(0x1208, "00 01 00 0E"));
    EXPECT_EQ(gDaliCmdFlagObj.searchGroupFlag.load(), 0);
    handle(code_frame(0x1208, "00 01 00 0F"));
    EXPECT_EQ(gDaliCmdFlagObj.searchGroupFlag.load(), 1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].bytes, hex_bytes("0F"));
    calls.clear();
    handle(code_frame(0x1208, "00 01 00"));  // no group byte
    EXPECT_TRUE(calls.empty());
}

// Reports after a full status read-back: value layout on/off [0], level [1..2], kelvin [3..4],
// hue/saturation/value [5..10], white [11], amber [12].
TEST_F(Dispatch, StatusReadBackReportsByDeviceType) {
    // Each byte names its own index, so a reported slice shows where it was cut: "A1 A2" is
    // value[1..2] and "AB" is value[11].
    for (int i = 0; i < 32; ++i) next_result.value[i] = static_cast<uint8_t>(0xA0 + i);
    next_result.bakType = 6;
    const std::string hsv = "A5 A6 A7 A8 A9 AA";
    struct Case {
        uint16_t type;
        std::vector<std::pair<int, std::string>> reports;
    };
    // Pairs are dpid and bytes, in the order the reports must be sent. Types 0x0103 and 0x0104
    // report alike, and a type outside 0x0100 to 0x0106 reports nothing.
    const std::vector<Case> cases = {
        {0x0100, {{20, "A0"}}},
        {0x0101, {{20, "A0"}, {22, "A1 A2"}}},
        {0x0102, {{20, "A0"}, {22, "A1 A2"}, {23, "A3 A4"}}},
        {0x0103, {{20, "A0"}, {22, "A1 A2"}, {24, hsv}}},
        {0x0104, {{20, "A0"}, {22, "A1 A2"}, {24, hsv}}},
        {0x0105, {{20, "A0"}, {22, "A1 A2"}, {24, hsv}, {21, "AB"}}},
        {0x0106, {{20, "A0"}, {22, "A1 A2"}, {24, hsv}, {21, "AB"}, {27, "AC"}}},
        {0x0107, {}},
        {0x0201, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        calls.clear();
        next_result.mDeviceInfor.mDevType = c.type;
        handle(code_frame(0x2101, "00 01 0B 00 02 A0 FE"));
        std::vector<std::pair<int, std::string>> got;
        for (auto& k : calls)
            if (k.what == "report") {
                EXPECT_EQ(k.devType, c.type);
                got.push_back({k.cmd, hex_text(k.bytes)});
            }
        EXPECT_EQ(got, c.reports);
    }
    // Other kinds report nothing.
    calls.clear();
    // Type 0x0106 gives five reports under kind 6, so the single remaining call, the update, shows
    // that the kind alone holds them back.
    next_result.bakType = 2;
    next_result.mDeviceInfor.mDevType = 0x0106;
    handle(code_frame(0x2101, "00 01 0B 00 02 A0 FE"));
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Dispatch, EmergencyQueryAnswersScaleIntoTheUnit) {
    // The target fields have two widths, so a row sets one of the two member pointers and leaves
    // the other null; the check reads through the one that is set.
    struct Case {
        uint8_t opcode, answer;
        uint32_t dali_emergency_device_t::*field32;
        uint8_t dali_emergency_device_t::*field8;
        uint32_t want;
    };
    using U = dali_emergency_device_t;
    // Some answers are scaled: F3 doubles (100 to 200), F4 multiplies by 60 (255 to 15300) and F5
    // by 240 (255 to 61200). Those three use 32-bit fields, as 15300 and 61200 would not fit in a
    // byte. The other rows are stored as received.
    const std::vector<Case> cases = {
        {0xF1, 77, nullptr, &U::batteryLevel, 77},
        {0xF3, 100, &U::durationTestResualt, nullptr, 200},
        {0xF4, 255, &U::emergencyWorkTime, nullptr, 15300},
        {0xF5, 255, &U::sumWorkTime, nullptr, 61200},
        {0xF6, 200, nullptr, &U::emergencyLevel, 200},
        {0xF7, 10, nullptr, &U::emergencyPhyMinLevel, 10},
        {0xF8, 254, nullptr, &U::emergencyPhyMaxLevel, 254},
        {0xFA, 0x81, nullptr, &U::mode, 0x81},
        {0xFC, 0x12, nullptr, &U::failureStatus, 0x12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcode);
        unit = dali_emergency_device_t{};
        char payload[32];
        snprintf(payload, sizeof payload, "00 01 0B %02X %02X", c.opcode, c.answer);
        handle(code_frame(0x2002, payload));
        EXPECT_TRUE(lock_was_held);
        EXPECT_EQ(c.field32 ? unit.*c.field32 : unit.*c.field8, c.want);
    }
    unit = dali_emergency_device_t{};
    handle(code_frame(0x2002, "00 01 0B F9 FF"));
    EXPECT_EQ(unit.ratedDuration, 510);
    // The copy already holds 510 in ratedDuration, so the comparison also shows that an unknown
    // opcode does not wipe earlier answers.
    dali_emergency_device_t before = unit;
    handle(code_frame(0x2002, "00 01 0B F0 FF"));  // unknown opcode
    EXPECT_EQ(memcmp(&unit, &before, sizeof unit), 0);
}

// Delays are held in minutes but arrive as one byte of a 16-bit count of quarter hours. The answer
// must replace its half and keep the other: from 15 * 0x0102 = 3870, selector 0 with 05 gives 15 *
// 0x0502 = 19230, and selector 1 with 05 gives 15 * 0x0105 = 3915.
TEST_F(Dispatch, EmergencyTestTimingAnswers) {
    struct Case {
        uint8_t selector, answer;
        uint32_t fd, dd, fi, di, timeout, prolong;  // after, from the start values below
    };
    // Start: function delay 15 x 0x0102 minutes, duration delay 15 x 0x0304 minutes.
    const std::vector<Case> cases = {
        {0, 0x05, 15 * 0x0502, 15 * 0x0304, 0, 0, 0, 0},
        {1, 0x05, 15 * 0x0105, 15 * 0x0304, 0, 0, 0, 0},
        {2, 0x07, 15 * 0x0102, 15 * 0x0704, 0, 0, 0, 0},
        {3, 0x07, 15 * 0x0102, 15 * 0x0307, 0, 0, 0, 0},
        {4, 30, 15 * 0x0102, 15 * 0x0304, 30, 0, 0, 0},
        {5, 52, 15 * 0x0102, 15 * 0x0304, 0, 52, 0, 0},
        {6, 0, 15 * 0x0102, 15 * 0x0304, 0, 0, 15, 0},
        {6, 2, 15 * 0x0102, 15 * 0x0304, 0, 0, 2880, 0},
        {7, 9, 15 * 0x0102, 15 * 0x0304, 0, 0, 0, 4},
        {8, 9, 15 * 0x0102, 15 * 0x0304, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        unit = dali_emergency_device_t{};
        // Both bytes of both delays are nonzero and different, so swapping halves or mixing up the
        // two delays would show.
        unit.functionTestDelay = 15 * 0x0102;
        unit.durationTestDelay = 15 * 0x0304;
        char payload[40];
        snprintf(payload, sizeof payload, "00 01 %02X 0B F2 %02X", c.selector, c.answer);
        handle(code_frame(0x2002, payload));
        EXPECT_EQ(unit.functionTestDelay, c.fd);
        EXPECT_EQ(unit.durationTestDelay, c.dd);
        EXPECT_EQ(unit.functionTestInterval, c.fi);
        EXPECT_EQ(unit.durationTestInterval, c.di);
        EXPECT_EQ(unit.TestExecutionTimeout, c.timeout);
        EXPECT_EQ(unit.prolongTime, c.prolong);
    }
}

// These frames have valid outer lengths, so the dispatcher returns 0 and must drop them on
// content. The two accepted shapes are N = 5 with the address byte third, and N = 6 with a
// selector before the address byte and F2 as the opcode.
TEST_F(Dispatch, EmergencyAnswersForNoUnitOrBadAddressChangeNothing) {
    const std::vector<std::vector<uint8_t>> frames = {
        code_frame(0x2002, "00 01 0D F1 50"),     // short address 6: no unit there
        code_frame(0x2002, "00 02 0B F1 50"),     // other channel
        code_frame(0x2002, "00 01 0A F1 50"),     // even address byte
        code_frame(0x2002, "00 01 81 F1 50"),     // short address 64
        code_frame(0x2002, "00 01 0B F1"),        // N = 4
        code_frame(0x2002, "00 01 0B F1 50 00 00"),  // N = 7
        code_frame(0x2002, "00 01 04 0B F3 50"),  // N = 6 without F2
        code_frame(0x2002, "00 01 04 0A F2 50"),  // timing answer, even address byte
    };
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        unit = dali_emergency_device_t{};
        EXPECT_EQ(handle(frames[i]), 0);
        dali_emergency_device_t zero{};
        EXPECT_EQ(memcmp(&unit, &zero, sizeof unit), 0);
    }
}

// Every code at every short length with random bytes: nothing is read past the frame (the
// sanitizer watches the exact-size buffers) and the result follows the length checks alone.
TEST_F(Dispatch, MalformedFramesAreHarmless) {
    const uint16_t codes[] = {0x0103, 0x1201, 0x1207, 0x1208, 0x1301, 0x2000, 0x2002, 0x2009, 0x2101, 0x2201,
                              0x3000, 0x3004, 0x5001, 0x5002, 0x5101, 0x5102, 0xFE82, 0x0301, 0xFE12, 0x7777};
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    // Kind 6 with type 0x0106 is the pairing with the most reports, so status frames that pass the
    // length checks also run the report slicing.
    next_result.bakType = 6;
    next_result.mDeviceInfor.mDevType = 0x0106;
    gloable_device_init_finish = 1;
    for (uint16_t code : codes) {
        // Declared and received lengths vary independently, which covers frames that claim more
        // than they hold as well as frames with bytes left over.
        for (int declared = 0; declared < 40; ++declared) {
            for (int received = 0; received < 48; ++received) {
                std::vector<uint8_t> f(static_cast<size_t>(received));
                for (auto& b : f) b = static_cast<uint8_t>(rng());
                if (received > 0) f[0] = static_cast<uint8_t>(code >> 8);
                if (received > 1) f[1] = static_cast<uint8_t>(code);
                if (received > 2) f[2] = 0;
                if (received > 3) f[3] = static_cast<uint8_t>(declared);
                // 0x66 in the second payload byte selects the special bank answer. Random data
                // would hit it about once in 256 frames, so it is forced in about half of them.
                if (received > 5 && code == 0x2201 && (rng() & 1)) f[5] = 0x66;
                int r = handle(f);
                // Restates the dispatcher's length rule: at least 6 bytes received, N at least 2,
                // and N + 4 within what was received. Declared 2 passes with 6 bytes and is
                // refused with 5. The 512 limit cannot be reached here.
                bool ok_len = received >= 6 && declared >= 2 && declared + 4 <= received;
                // Update codes are taken before the length checks, so this rule does not predict
                // their result; their frames are still run for the sanitizer.
                bool ota = code == 0xFE82 || code == 0x0301 || code == 0xFE12;
                if (!ota) {
                    ASSERT_EQ(r, ok_len ? 0 : -1) << code << " " << declared << " " << received;
                }
            }
        }
    }
}

}  // namespace
