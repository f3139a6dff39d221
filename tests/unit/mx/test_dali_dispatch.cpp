// MCU reply dispatcher: every reply code reaches its consumer (one table), the search replies
// (gear types, input-device instances, address maps in and out of a recovery search), the
// emergency answers, and short or random frames dropped without harm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dali/dali_cmd.h"
#include "dali/dali_dispatch.h"
#include "dali/uart.h"
#include "testutil/mcu_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds built MCU frames to dali_cmd_deal and checks what comes out: calls to the registered
// sinks, recorded as text lines in g_calls, and the flags and lists kept in globals such as
// gDaliCmdFlagObj and DeleteAddr. The sinks also answer the dispatcher from g_state, g_bak, g_sn
// and g_sn_ret, so a test sets these first, calls deal() and then compares. Loops call SetUp by
// hand to give a case a clean start.
Bytes fr(uint16_t cmd, const Bytes& p) {
    return mcu_frame_inner(cmd, p);
}
void deal(const Bytes& f) { dali_cmd_deal(f.data(), static_cast<uint16_t>(f.size()), 3); }

// Records every consumer call as one line of text.
std::vector<std::string> g_calls;
// Handed out by the state sink as a copy, so a change made by a test takes effect when the
// dispatcher next asks.
dali_dispatch_state_t g_state{};
device_status_bak_t g_bak{};
// The get_sn sink returns this: the tests use 1 for a stored serial and -1 for none.
int g_sn_ret = -1;
std::string g_sn;
bool g_unit_online = true;
dali_emergency_fields_t g_unit{};

// The attribute lets the compiler check the arguments against the format, counting the format as
// parameter 1.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 255 characters is cut; vsnprintf still ends it with a null byte, so the result stays
// a valid string.
std::string fmt(const char* f, ...) {
    char b[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}
// Type, address, instance and vendor are printed in hex but dt and the value in decimal, which
// matters when reading the expected lines below.
std::string dev_text(const device_infor_class& d) {
    return fmt("dt%d type%04X addr%04X inst%02X val%d vendor%04X", d.dt, d.mDevType, d.mDevAddr, d.instanceNo,
               d.instanceValue, d.mVendorCode);
}

// Built once by a lambda that is called on the spot. The sinks capture nothing and therefore
// record into the globals above, which SetUp clears.
const dali_dispatch_sinks_t kSinks = [] {
    dali_dispatch_sinks_t s{};
    s.insert_device = [](const device_infor_class& d) {
        g_calls.push_back("insert " + dev_text(d));
        return 0;
    };
    // The return value steers the dispatcher: with a bakType such as STATUS_BAK, ENERGY_VALUE or
    // WARING_VALUE in g_bak a report call follows the update, and with the default 0 none does.
    s.update_status = [](uint32_t ca, const uint8_t* data, uint16_t parm, uint16_t cmd) {
        g_calls.push_back(fmt("update cmd%04X ca%06X parm%04X d0=%02X", cmd, ca, parm, data[0]));
        return g_bak;
    };
    s.add_sn = [](const device_sn_t& sn) {
        g_calls.push_back(fmt("sn type%d addr%d %02X..%02X", sn.type, sn.addr, sn.sn[0], sn.sn[7]));
    };
    s.search_report = [](const device_infor_class& d) { g_calls.push_back("search_report " + dev_text(d)); };
    s.duplicate_add = [](const duplicate_addr_t& e, uint8_t type, uint8_t flag) {
        g_calls.push_back(fmt("dup addr%d %s sn'%s' type%d flag%d", e.address, e.devType, e.sn, type, flag));
    };
    // The call is logged whether or not a serial is found. The limit of 17 leaves room for 16
    // characters and the terminator.
    s.get_sn = [](uint16_t addr, char* sn, uint8_t type) {
        g_calls.push_back(fmt("get_sn addr%d type%d", addr, type));
        snprintf(sn, 17, "%s", g_sn.c_str());
        return g_sn_ret;
    };
    s.driving_current = [](uint8_t addr, const uint8_t* data) {
        g_calls.push_back(fmt("driving addr%d d0=%02X", addr, data[0]));
    };
    s.emergency_online_add = [](uint8_t ch, uint8_t a) { g_calls.push_back(fmt("emergency_add ch%d addr%d", ch, a)); };
    // Logs first, then applies the answer to g_unit, so tests can check both the decoded bytes and
    // the converted values. False tells the dispatcher that the unit is not online.
    s.emergency_answer = [](const dali_emergency_answer_t& a) {
        g_calls.push_back(fmt("emergency ch%d addr%d q%02X sel%d ans%d", a.channel, a.shortAddr, a.query, a.selector,
                              a.answer));
        if (!g_unit_online) return false;
        dali_emergency_apply(g_unit, a);
        return true;
    };
    s.report = [](const device_infor_class& d, uint8_t dpid, const uint8_t* v, uint8_t len) {
        g_calls.push_back(fmt("report %s dpid%d len%d v0=%02X", dev_text(d).c_str(), dpid, len, v[0]));
        return 1;
    };
    s.set_mcu_version = [](const char* t) { g_calls.push_back(std::string("mcu_version ") + t); };
    s.state = [] { return g_state; };
    s.set_recover_target = [] { g_calls.push_back("recover_target"); };
    return s;
}();

class Dispatch : public ::testing::Test {
protected:
    // Called by the framework and again from inside loops, so it must put back everything that a
    // case may have changed, including the flags and lists held outside this file.
    void SetUp() override {
        dali_dispatch_set_sinks(&kSinks);
        dali_cmd_flags_clear();
        dali_search_found_clear();
        DeleteAddrValue = 0;
        g_calls.clear();
        g_state = dali_dispatch_state_t{};
        // Input events are dropped while this is 0, so the tests start with it set and clear it
        // only to check that gate.
        g_state.gloable_device_init_finish = 1;
        g_bak = device_status_bak_t{};
        g_sn_ret = -1;
        g_sn.clear();
        g_unit_online = true;
        g_unit = dali_emergency_fields_t{};
    }
    void TearDown() override { dali_dispatch_set_sinks(nullptr); }
};

using Flag = std::atomic<uint8_t> dali_cmd_flag_class::*;

TEST_F(Dispatch, EveryReplyCodeReachesItsConsumer) {
    struct Case {
        uint16_t cmd;
        Bytes payload;
        std::vector<Flag> flags;          // flags it sets
        std::vector<std::string> calls;   // consumer calls it makes
        // SetUp leaves g_bak at 0; rows that expect a report line name the type the update sink
        // shall answer with.
        uint16_t bakType = 0;             // what the decoder answers
    };
    auto& O = gDaliCmdFlagObj;
    (void)O;
    // First and last byte differ from the rest, so the recorded 11..88 shows that the serial was
    // taken from the right place at both ends.
    const Bytes sn8{0x11, 2, 3, 4, 5, 6, 7, 0x88};
    // The address is at offset 3 and the eight serial bytes fill offsets 10 to 17, exactly the end
    // of the 18 bytes.
    Bytes p5101(18, 0);
    p5101[3] = 9;
    std::copy(sn8.begin(), sn8.end(), p5101.begin() + 10);
    Bytes p5102 = p5101;
    // Address bytes are not treated alike. In 0x2002 the byte 0B is halved to short address 5, and
    // an extra byte ahead of it is the selector; in 0x7092 it is passed on as 0B, or 11. An input
    // event combines address and instance: address 5 with instance 1 gives 0x0205, the high byte
    // being instance + 1. For 0x7092 the second byte picks the route, 34 energy, 35 warning and 66
    // driver data, and 36 reaches no sink.
    const std::vector<Case> cases = {
        {0x0002, {0, 0}, {&dali_cmd_flag_class::time_wait_200ms_flag}, {}},
        {0x0602, {0, 0}, {&dali_cmd_flag_class::time_wait_200ms_flag}, {}},
        {0x0603, {0, 0}, {&dali_cmd_flag_class::time_wait_200ms_flag}, {}},
        {0x0702, {0, 0}, {&dali_cmd_flag_class::time_wait_200ms_flag}, {}},
        {0x0801, {0, 0}, {&dali_cmd_flag_class::time_wait_200ms_flag}, {}},
        {0x0903, {0, 0}, {&dali_cmd_flag_class::time_wait_200ms_flag}, {}},
        {0x0601, {0, 0},
         {&dali_cmd_flag_class::time_wait_100ms_flag, &dali_cmd_flag_class::time_wait_200ms_flag}, {}},
        {0x0703, {0, 0}, {&dali_cmd_flag_class::time_wait_300ms_flag}, {}},
        {0x3102, {0, 0}, {&dali_cmd_flag_class::time_wait_300ms_flag}, {}},
        {0x3103, {0, 0}, {&dali_cmd_flag_class::time_wait_300ms_flag}, {}},
        {0x3203, {0, 0}, {&dali_cmd_flag_class::time_wait_600ms_flag}, {}},
        {0x3302, {0, 0}, {&dali_cmd_flag_class::time_wait_600ms_flag}, {}},
        // input event: address 5, instance 1, type 3, value 0x0102; published as a status change
        {0x0103, {0, 0, 5, 1, 3, 0, 0x01, 0x02}, {},
         {"update cmd0103 ca000205 parm0003 d0=01", "report dt0 type0000 addr0000 inst00 val0 vendor0000 dpid0 len2 v0=00"},
         STATUS_BAK},
        {0x2002, {0, 1, 0x0B, 0xF1, 77}, {}, {"emergency ch1 addr5 qF1 sel0 ans77"}},
        {0x2002, {0, 1, 3, 0x0B, 0xF2, 9}, {}, {"emergency ch1 addr5 qF2 sel3 ans9"}},
        {0x2101, {0, 0, 0x0B, 0, 0, 0x23, 0x44}, {}, {"update cmd2101 ca00000B parm0023 d0=44"}},
        {0x4103, {1, 0, 7, 0}, {}, {"update cmd4103 ca000008 parm0000 d0=01"}},
        {0x7003, {6, 0, 0, 0, 0x99}, {}, {"update cmd7003 ca000006 parm0001 d0=99"}},
        {0x7004, {6, 0, 0, 0, 0x98, 1}, {}, {"update cmd7004 ca000006 parm0002 d0=98"}},
        {0x7005, {6, 0, 0, 0, 0x97, 1}, {}, {"update cmd7005 ca000006 parm0002 d0=97"}},
        {0x7006, {1, 2}, {}, {}},
        {0x7091, {0, 0, 9, 0x04}, {}, {"update cmd7091 ca000009 parm0000 d0=01"}},
        {0x7092, {0x0B, 0x34, 0x01, 0x02, 0xAA, 0, 0, 0, 0}, {},
         {"update cmd7092 ca00000B parm0102 d0=AA", "report dt0 type0000 addr0000 inst00 val0 vendor0000 dpid0 len8 v0=00"},
         ENERGY_VALUE},
        {0x7092, {0x0B, 0x66, 0x80, 0xF0, 0x12, 0x34}, {}, {"driving addr11 d0=12"}},
        {0x7092, {0x0B, 0x66, 0x01, 0x00, 0x12, 0x34, 0, 0, 0}, {}, {"update cmd70FF ca00000B parm0000 d0=12"}},
        {0x7092, {0x0B, 0x35, 0x00, 0x00, 0x01, 0x02}, {},
         {"update cmd35FF ca00000B parm0002 d0=01", "report dt0 type0000 addr0000 inst00 val0 vendor0000 dpid0 len32 v0=00"},
         WARING_VALUE},
        {0x7092, {0x0B, 0x36, 0x00, 0x00, 0x01, 0x02}, {}, {}},
        {0x5001, {0, 0, 0, 4, 0x00, 0x12, 0x02}, {&dali_cmd_flag_class::searchDaliFlag},
         {"insert dt1 type0102 addr0004 inst00 val0 vendor0012"}},
        {0x5101, p5101, {&dali_cmd_flag_class::searchDaliFlag}, {"sn type1 addr9 11..88"}},
        {0x5102, p5102, {}, {"sn type2 addr9 11..88"}},
        {0x5002, {0, 0}, {&dali_cmd_flag_class::searchDaliFlag}, {}},
        {0x5901, {0, 0}, {&dali_cmd_flag_class::searchDaliFlag}, {}},
        {0x50B1, {0, 0}, {&dali_cmd_flag_class::searchDaliFlag}, {}},
        {0x50B4, {0, 0}, {&dali_cmd_flag_class::searchDaliFlag}, {}},
        {0x50B5, {0, 0}, {&dali_cmd_flag_class::searchDaliFlag}, {}},
        {0x59B4, {0, 0}, {&dali_cmd_flag_class::searchDaliFlag}, {}},
        {0x59B5, {0, 0}, {&dali_cmd_flag_class::searchDaliFlag}, {}},
        {0x59B1, {0, 0}, {&dali_cmd_flag_class::searchDaliFlag}, {}},
        {0x50B2, {0, 1, 2, 3, 4, 5, 6}, {}, {}},
        {0x6043, {0, 0}, {&dali_cmd_flag_class::searchDaliFlag, &dali_cmd_flag_class::searchAddrFinish}, {}},
        {0xFE12, {0, 0, 0, 0, 0, 0xF1, 0xF1}, {&dali_cmd_flag_class::OTA_ACK_FLAG}, {}},
        {0xFE13, {0, 0, 0, 0, 0, 0xF1, 0xF1}, {&dali_cmd_flag_class::OTA_ACK_FLAG}, {}},
        {0xFE14, {0, 0, 0, 0, 0, 0xF1, 0xF1}, {&dali_cmd_flag_class::OTA_ACK_FLAG}, {}},
        {0xFE15, {0, 0, 0, 0, 0, 0xF1, 0xF1}, {&dali_cmd_flag_class::OTA_ACK_FLAG}, {}},
        {0xFE80, {0, 0, 0, 0, 0, 0xF1, 0xF1}, {&dali_cmd_flag_class::OTA_ACK_FLAG}, {}},
        {0xFE81, {0, 0, 0, 0, 0, 0xF1, 0xF1}, {&dali_cmd_flag_class::OTA_ACK_FLAG}, {}},
        {0xFE13, {0, 0, 0, 0, 0, 0xF1, 0xF8}, {}, {}},  // refused: no flag
        {0xFE82, {0, 0, 0, 0, 0, 0xF1, 0xF1, 1, 39}, {&dali_cmd_flag_class::OTA_ACK_FLAG}, {"mcu_version 1.39"}},
        {0x1234, {0, 0}, {}, {}},  // unknown code: ignored
    };
    // Only flags in this list are compared, so a new flag must be added here as well as to its
    // row, or the row's expectation is not checked.
    const std::vector<Flag> all = {
        &dali_cmd_flag_class::time_wait_100ms_flag, &dali_cmd_flag_class::time_wait_200ms_flag,
        &dali_cmd_flag_class::time_wait_300ms_flag, &dali_cmd_flag_class::time_wait_600ms_flag,
        &dali_cmd_flag_class::searchDaliFlag,       &dali_cmd_flag_class::searchAddrFinish,
        &dali_cmd_flag_class::OTA_ACK_FLAG,
    };
    for (const auto& c : cases) {
        // Must come before the bakType assignment, since it resets g_bak along with the calls and
        // flags of the previous row.
        SetUp();
        g_bak.bakType = c.bakType;
        deal(fr(c.cmd, c.payload));
        char name[16];
        snprintf(name, sizeof name, "%04X", c.cmd);
        EXPECT_EQ(g_calls, c.calls) << name;
        for (Flag f : all) {
            // A flag not named in the row must be 0, so a reply that raises one flag too many
            // fails as well.
            const bool want = std::find(c.flags.begin(), c.flags.end(), f) != c.flags.end();
            EXPECT_EQ((gDaliCmdFlagObj.*f).load(), want ? 1 : 0) << name;
        }
        // This flag is raised even by the unknown code 0x1234; among the rows, 0x50B4 and 0x7091
        // are the two that leave it at 0.
        EXPECT_EQ(gDaliCmdFlagObj.deviceStatusFlag.load(), (c.cmd == 0x50B4 || c.cmd == 0x7091) ? 0 : 1) << name;
    }
}

// The last two bytes of the 0x1F02 reply are the queue length, high byte first: 0x012C = 300.
TEST_F(Dispatch, QueueAcknowledgementAndInputEventGating) {
    mcuResFlag = 0;
    deal(fr(0x1F02, {0x00, 0x01, 0x2C}));
    EXPECT_EQ(mcuResFlag.load(), 1);
    EXPECT_EQ(mcuCacheLength.load(), 300);
    mcuResFlag = 0;

    const Bytes ev = fr(0x0103, {0, 0, 5, 1, 3, 0, 0, 1});
    // Each gate is tried by itself: first the registry flag is 0, then it is 1 again with the MQTT
    // search running. The same event passes in the reply table, where neither gate is closed.
    g_state.gloable_device_init_finish = 0;
    deal(ev);
    g_state.gloable_device_init_finish = 1;
    g_state.mqttSearchBusFlag = 1;
    deal(ev);
    EXPECT_TRUE(g_calls.empty()) << "ignored before the registry is loaded and during an MQTT search";
    g_state.mqttSearchBusFlag = 0;
    deal(fr(0x0103, {0, 0, 5, 1, 9, 0, 0, 1}));  // instance type 9: not an event the decoder takes
    EXPECT_TRUE(g_calls.empty());
}

// With a colour byte of 0 the dt value picks the type; in the other rows dt is 0 and the colour
// byte decides. Combinations such as 0x03 and 0x10 have no type of their own and end up as 0x0101,
// the same as dt 6.
TEST_F(Dispatch, GearTypeTable) {
    struct Case { uint8_t colour, dt; uint16_t type; };
    const std::vector<Case> cases = {
        {0x00, 7, 0x0100}, {0x00, 1, 0x0107}, {0x00, 6, 0x0101}, {0x01, 0, 0x0104}, {0x02, 0, 0x0102},
        {0x20, 0, 0x0103}, {0x40, 0, 0x0103}, {0x60, 0, 0x0103}, {0x80, 0, 0x0105}, {0xA0, 0, 0x0106},
        {0xC0, 0, 0x0106}, {0xE0, 0, 0x0106}, {0x03, 0, 0x0101}, {0x10, 0, 0x0101},
    };
    for (const auto& c : cases) EXPECT_EQ(dali_gear_type_from_report(c.colour, c.dt), c.type) << int(c.colour);

    // Payload byte 4 carries the dt value and byte 6 the colour byte. Bytes 4 and 5 together also
    // form the recorded vendor code, hence 0100 here.
    deal(fr(0x5001, {0, 0, 0, 4, 0x01, 0x00, 0x00}));  // emergency unit
    EXPECT_EQ(g_calls, (std::vector<std::string>{"insert dt1 type0107 addr0004 inst00 val0 vendor0100",
                                                 "emergency_add ch0 addr4"}));
    g_calls.clear();
    // 0xFF and 64 lie outside the short addresses 0 to 63, so nothing is inserted. The search flag
    // still rises, as the reply shows that the MCU is answering the search.
    deal(fr(0x5001, {0, 0, 0, 0xFF, 0, 0, 0}));
    deal(fr(0x5001, {0, 0, 0, 64, 0, 0, 0}));
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(gDaliCmdFlagObj.searchDaliFlag.load(), 1);
    // During a recovery search with an address move running: reported, not registered.
    g_state.searchFlag = 2;
    g_state.recoverFlag = 1;
    g_state.mqttSearchBusFlag = 1;
    deal(fr(0x5001, {0, 0, 0, 4, 0x00, 0x00, 0xE0}));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"search_report dt1 type0106 addr0004 inst00 val0 vendor0000"}));
}

// The payload is an address, a count n and n pairs of instance type and number, so it must be 2 +
// 2n bytes long. Two occupancy instances are registered separately, as 0x0105 and 0x0205 with a
// running value of 1 and 2, whereas the single light instance keeps the plain 0x0005. Four buttons
// become one device with instance FF, and one button keeps its instance number.
TEST_F(Dispatch, InputDeviceInstances) {
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<std::string> inserts;
    };
    const std::vector<Case> cases = {
        {"absolute pattern", {5, 2, 1, 1, 2, 8}, {"insert dt2 type0300 addr0005 instFF val0 vendor0100"}},
        {"four buttons", {5, 4, 1, 0, 1, 1, 1, 2, 1, 3}, {"insert dt2 type0304 addr0005 instFF val0 vendor0100"}},
        {"one button", {5, 1, 1, 0}, {"insert dt2 type0301 addr0005 inst00 val0 vendor0100"}},
        {"two occupancy and one light",
         {5, 3, 3, 0, 3, 1, 4, 2},
         {"insert dt2 type0201 addr0105 inst00 val1 vendor0100", "insert dt2 type0201 addr0205 inst01 val2 vendor0100",
          "insert dt2 type0202 addr0005 inst02 val0 vendor0100"}},
        {"absolute input", {6, 1, 2, 0}, {"insert dt2 type0300 addr0006 inst00 val0 vendor0100"}},
    };
    for (const auto& c : cases) {
        SetUp();
        deal(fr(0x6062, c.payload));
        EXPECT_EQ(g_calls, c.inserts) << c.name;
        EXPECT_EQ(gDaliCmdFlagObj.searchAddrFinish.load(), 1) << c.name;
    }
    SetUp();
    // Three pairs would need 8 bytes. The whole frame is dropped, without registering the two
    // pairs that are there.
    deal(fr(0x6062, {5, 3, 3, 0, 3, 1}));  // n = 3 but L = 6
    deal(fr(0x6062, {64, 0}));             // address out of range
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(gDaliCmdFlagObj.searchDaliFlag.load(), 0);
}

// Builds the 17-byte payload: bytes 1 to 8 are the bitmap of addresses that answered, bytes 9 to
// 16 that of addresses where several did. Address 40 is bit 0 of byte 6 in the first map and of
// byte 14 in the second. Addresses must be 0 to 63; 64 would spill from the first map into the
// second.
Bytes maps(std::initializer_list<int> present, std::initializer_list<int> several) {
    Bytes p(17, 0);
    for (int a : present) p[1 + a / 8] |= static_cast<uint8_t>(1 << (a % 8));
    for (int a : several) p[9 + a / 8] |= static_cast<uint8_t>(1 << (a % 8));
    return p;
}

// Walks one reply type through the search states, with SetUp between them. Outside recovery a
// conflict is only listed as a duplicate; with searchFlag at 2 it goes to DeleteAddr, and to the
// recover list if a full serial is stored.
TEST_F(Dispatch, GearAddressMapsInAndOutOfRecovery) {
    // Ordinary search: present addresses are found, conflicts go to the duplicate list.
    g_state.g_modify_address = 9;
    // Address 9 is also g_modify_address, so finding it present brings the recover_target call and
    // raises recoverModitfyFlag. Address 40 is in both maps and counts as found as well as
    // duplicate.
    deal(fr(0x6041, maps({1, 9, 40}, {40})));
    const auto found = dali_search_found();
    ASSERT_EQ(found.gearNum, 3);
    EXPECT_EQ(found.gearAddr[2], 40);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"recover_target", "dup addr40 dali sn'' type0 flag0"}));
    EXPECT_EQ(gDaliCmdFlagObj.deleteGearFlag.load(), 0);
    EXPECT_EQ(gDaliCmdFlagObj.recoverModitfyFlag.load(), 1);

    // Recovery search: conflicts are deleted; those with a stored serial join the recover list.
    SetUp();
    g_state.searchFlag = 2;
    // A result of 1 and a text of 16 characters together make the serial usable; the input-device
    // case below fails on the length alone.
    g_sn_ret = 1;
    g_sn = "0011223344556677";
    deal(fr(0x6041, maps({3}, {3, 63})));
    // Address 63 is deleted although the first map does not list it, so the conflict map counts by
    // itself. It is also the highest address, the last bit of the last byte.
    EXPECT_EQ(DeleteAddrValue.load(), 2);
    EXPECT_EQ(DeleteAddr[0], 3);
    EXPECT_EQ(DeleteAddr[1], 63);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"get_sn addr3 type0", "dup addr3 dali sn'0011223344556677' type1 flag1",
                                                 "get_sn addr63 type0",
                                                 "dup addr63 dali sn'0011223344556677' type1 flag1"}));
    EXPECT_EQ(gDaliCmdFlagObj.deleteGearFlag.load(), 1);

    // While deleting, further maps only raise the flags.
    g_calls.clear();
    deal(fr(0x6041, maps({5}, {5})));
    // No sink call and an unchanged count: address 5 must not be added to a list that the search
    // step is working through.
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(DeleteAddrValue.load(), 2);

    // After a recovery pass no more recover entries.
    SetUp();
    g_state.searchFlag = 2;
    g_state.conflictSecondFlag = 1;
    g_sn_ret = 1;
    g_sn = "0011223344556677";
    deal(fr(0x6041, maps({}, {7})));
    // The serial is still looked up, but no dup line follows, unlike in the first recovery pass
    // with the same serial.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"get_sn addr7 type0"}));

    // Input devices: serial numbers shorter than 16 characters do not count.
    SetUp();
    g_state.searchFlag = 2;
    g_sn_ret = 1;
    g_sn = "12345";
    deal(fr(0x6061, maps({2}, {2})));
    // The lookup uses type 1 for input devices where gear uses 0, so equal short addresses in the
    // two groups are told apart.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"get_sn addr2 type1"}));
    EXPECT_EQ(gDaliCmdFlagObj.searchDevice_6061.load(), 1);
    EXPECT_EQ(dali_search_found().deviceNum, 1);

    // Device types: 0xFF (several answered) goes to the delete list; 64 conflicts fit.
    SetUp();
    Bytes types(65, 0xFF);
    // One leading byte and 64 device types, all FF, give a conflict for each short address;
    // DeleteAddr has to hold the full 64.
    deal(fr(0x6042, types));
    EXPECT_EQ(DeleteAddrValue.load(), 64);
    EXPECT_EQ(gDaliCmdFlagObj.deleteGearFlag.load(), 0) << "outside a recovery search";
}

// Raw answers are converted before they are stored. In the table 10 becomes 20, 600 and 2400, by
// factors of 2, 60 and 240; battery level and failure status are kept as they come.
TEST_F(Dispatch, EmergencyAnswers) {
    struct Case { uint8_t q, ans; uint32_t dali_emergency_fields_t::*field; uint32_t want; };
    const std::vector<Case> cases = {
        {0xF3, 10, &dali_emergency_fields_t::durationTestResualt, 20},
        {0xF4, 10, &dali_emergency_fields_t::emergencyWorkTime, 600},
        {0xF5, 10, &dali_emergency_fields_t::sumWorkTime, 2400},
    };
    for (const auto& c : cases) {
        deal(fr(0x2002, {0, 0, 0x0B, c.q, c.ans}));
        EXPECT_EQ(g_unit.*c.field, c.want) << int(c.q);
    }
    deal(fr(0x2002, {0, 0, 0x0B, 0xF1, 80}));
    deal(fr(0x2002, {0, 0, 0x0B, 0xF9, 60}));
    deal(fr(0x2002, {0, 0, 0x0B, 0xFC, 3}));
    EXPECT_EQ(g_unit.batteryLevel, 80);
    // The raw 60 is doubled, the same factor as for the duration test result.
    EXPECT_EQ(g_unit.ratedDuration, 120);
    EXPECT_EQ(g_unit.failureStatus, 3);
    // Test timing: the delay's two bytes in either order give value x 15.
    deal(fr(0x2002, {0, 0, 1, 0x0B, 0xF2, 0x34}));
    // Selector 1 brought the low byte 34 and selector 0 now brings the high byte 12. The first
    // half has to be kept until the second arrives: 0x1234 = 4660, times 15 is 69900.
    deal(fr(0x2002, {0, 0, 0, 0x0B, 0xF2, 0x12}));
    EXPECT_EQ(g_unit.functionTestDelay, 0x1234u * 15);
    // An answer of 0 stands for 15 here, while other values are multiplied by 1440, as the 2
    // giving 2880 below shows.
    deal(fr(0x2002, {0, 0, 6, 0x0B, 0xF2, 0}));
    EXPECT_EQ(g_unit.TestExecutionTimeout, 15u);
    deal(fr(0x2002, {0, 0, 6, 0x0B, 0xF2, 2}));
    EXPECT_EQ(g_unit.TestExecutionTimeout, 2880u);
    deal(fr(0x2002, {0, 0, 7, 0x0B, 0xF2, 9}));
    // The raw 9 is halved and the remainder dropped, leaving 4.
    EXPECT_EQ(g_unit.prolongTime, 4u);
    // An even address byte is not a short address: nothing happens.
    g_calls.clear();
    // Short addresses have the lowest bit set, as in 0B for 5; 0A would also halve to 5, so the
    // bit has to be tested before the shift.
    deal(fr(0x2002, {0, 0, 0x0A, 0xF1, 1}));
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Dispatch, ShortAndRandomFramesAreDroppedWithoutHarm) {
    // Declared lengths below what each code reads: nothing reaches a consumer.
    for (uint16_t cmd : {0x0103, 0x2101, 0x5001, 0x5101, 0x5102, 0x6041, 0x6042, 0x6061, 0xFE82, 0x7003, 0x7005}) {
        SetUp();
        // Two bytes are fewer than these codes need, so the length check must come before the
        // first payload access.
        deal(fr(cmd, {1, 1}));
        EXPECT_TRUE(g_calls.empty()) << std::hex << cmd;
    }
    SetUp();
    // Ten bytes of FF would look like conflicts if read one by one; the reply is refused as a
    // whole unless all 65 bytes are there.
    deal(fr(0x6042, Bytes(10, 0xFF)));
    EXPECT_EQ(DeleteAddrValue.load(), 0);
    // A declared length beyond the bytes handed over is refused before anything is read.
    Bytes lie = fr(0x6042, Bytes(10, 0xFF));
    // Byte 3 is the low byte of the length. It now claims the 65 bytes a full reply has, while
    // just 10 follow the header, so checking the claimed length alone would let the frame through.
    lie[3] = 65;
    deal(lie);
    EXPECT_EQ(DeleteAddrValue.load(), 0);

    // Random frames of every length with the codes the dispatcher knows (sanitizer-checked).
    std::mt19937 rng(12345);
    const uint16_t codes[] = {0x0103, 0x2002, 0x2101, 0x4103, 0x7003, 0x7004, 0x7005, 0x7091, 0x7092, 0x5001,
                              0x5101, 0x6041, 0x6042, 0x6043, 0x6061, 0x6062, 0xFE82, 0xFE13};
    // The generator has a fixed seed, so a failing frame comes up again at the same i on the next
    // run.
    for (int i = 0; i < 20000; ++i) {
        SetUp();
        g_state.searchFlag = static_cast<uint8_t>(rng() % 3);
        g_sn_ret = (rng() & 1) ? 1 : -1;
        g_bak.bakType = static_cast<uint16_t>(rng() % 6);
        const size_t n = rng() % 80;
        // The buffer is exactly header plus payload, so a read past the payload leaves the
        // allocation and a sanitizer can report it.
        Bytes f(4 + n);
        for (auto& b : f) b = static_cast<uint8_t>(rng());
        const uint16_t cmd = codes[rng() % (sizeof codes / sizeof codes[0])];
        // Written after the random fill, which would otherwise overwrite it. A known code gets the
        // frame past the lookup and into a handler.
        f[0] = static_cast<uint8_t>(cmd >> 8);
        f[1] = static_cast<uint8_t>(cmd);
        // About three frames in four get their true length, so the handlers run on random
        // payloads. The others keep random length bytes, which mostly claim more than the at most
        // 79 bytes present.
        if (rng() % 4) {
            f[2] = static_cast<uint8_t>(n >> 8);
            f[3] = static_cast<uint8_t>(n);
        }
        deal(f);
        // DeleteAddrValue counts the entries of DeleteAddr, so a larger count would mean writing
        // past its end.
        ASSERT_LE(DeleteAddrValue.load(), DALI_DELETE_ADDR_MAX);
    }
}

}  // namespace
