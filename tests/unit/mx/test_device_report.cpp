// Read-back publication, device reads, parameter reads and the record helpers of the
// single-bus registry, with the frames captured and replies fed through the real dispatcher:
// report and reply texts by type, the read-back step's repeats, give-ups and busy bus, the bus
// read's frames and result, identify frames, bindings, membership clearing and the status read
// of another gateway's device.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "dali/dali_dispatch.h"
#include "dali/dali_level.h"
#include "dali/uart.h"
#include "device/device_paramer.h"
#include "device/device_report.h"
#include "device_support.h"
#include "testutil/mcu_frames.h"

namespace {

using devtest::Bytes;
using devtest::hex;

// Wraps the payload in an inner MCU frame and passes it to the dispatcher. What the reply then
// changes depends on the sinks that SetUp installs, so a test using this needs the Report fixture.
void deal(uint16_t cmd, const Bytes& p) {
    Bytes f = mcu_frame_inner(cmd, p);
    dali_cmd_deal(f.data(), static_cast<uint16_t>(f.size()), 3);
}

// A formatted text as compact JSON (members in their order).
std::string compact(const char* text) {
    // Null or unparsable text comes out as an empty string, so a bad reply shows up as a failed
    // comparison and not as a crash. Printing it again drops the whitespace, which lets the tests
    // compare against literal one-line JSON.
    cJSON* j = cJSON_Parse(text ? text : "");
    char* c = j ? cJSON_PrintUnformatted(j) : nullptr;
    std::string s = c ? c : "";
    cJSON_free(c);
    cJSON_Delete(j);
    return s;
}
// Takes ownership of the text and frees it with cJSON_free, so the caller must not touch the
// pointer afterwards. It suits the functions that return allocated text, not the ones that fill a
// caller's buffer.
std::string take(char* text) {
    std::string s = compact(text);
    cJSON_free(text);
    return s;
}

// The index is a count of frames taken earlier, so it only holds until clear_sent() is called. The
// list is fetched once, so the bound and the elements come from the same snapshot.
std::vector<std::string> frames_since(size_t from) {
    std::vector<std::string> out;
    const auto all = devtest::sent();
    for (size_t i = from; i < all.size(); ++i) out.push_back(hex(all[i].frame));
    return out;
}

class Report : public devtest::Fixture {
protected:
    // The base fixture is set up first and torn down last. The serial number GW0001 set here is
    // the gwSn that the expected texts carry.
    void SetUp() override {
        devtest::Fixture::SetUp();
        dali_dispatch_set_sinks(uart_dali_program_sinks());
        snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%s", "GW0001");
        read_device_init_flag = 1;
    }
    void TearDown() override {
        // A bus read keeps its progress between calls, so one left unfinished by a test is dropped
        // here before the next test starts.
        get_dali_device_param_abandon();
        dali_dispatch_set_sinks(nullptr);
        devtest::Fixture::TearDown();
    }
    // read_device_add returns the head of the list, which has to be stored back, and the mutex
    // covers both the read and the store.
    void readback_add(uint16_t type, uint8_t addr) {
        std::lock_guard<std::mutex> lock(public_get_device.mutex);
        iot_device_t e{};
        e.devType = type;
        e.address = addr;
        public_get_device.rDeviceData = read_device_add(public_get_device.rDeviceData, e);
    }
    // Takes the list's mutex itself, so it must not be called with that mutex already held.
    size_t readback_size() {
        std::lock_guard<std::mutex> lock(public_get_device.mutex);
        size_t n = 0;
        for (iot_device_t* e = public_get_device.rDeviceData; e; e = e->next) ++n;
        return n;
    }
};

// All rows use the same filled record, so any difference in the properties comes from the device
// type alone. The colour text is three 16-bit values in hex: 0x78 gives 0078 and saturation 1000
// gives 03E8. The last group is also 03E8 although the brightness is 500, which is reported under
// dpid 22 instead.
TEST_F(Report, DevStatusPropertiesByType) {
    struct Row {
        uint16_t type;
        const char* props;
    } rows[] = {
        {0x0100, R"([{"dpid":20,"dataType":"bool","value":true}])"},
        {0x0101, R"([{"dpid":20,"dataType":"bool","value":true},{"dpid":22,"dataType":"uint16","value":500}])"},
        {0x0102, R"([{"dpid":20,"dataType":"bool","value":true},{"dpid":22,"dataType":"uint16","value":500},)"
                 R"({"dpid":23,"dataType":"uint16","value":4000}])"},
        {0x0103, R"([{"dpid":20,"dataType":"bool","value":true},{"dpid":22,"dataType":"uint16","value":500},)"
                 R"({"dataType":"string","dpid":24,"value":"007803E803E8"}])"},
        {0x0105, R"([{"dpid":20,"dataType":"bool","value":true},{"dpid":22,"dataType":"uint16","value":500},)"
                 R"({"dpid":21,"dataType":"uint8","value":100},{"dataType":"string","dpid":24,"value":"007803E803E8"}])"},
        {0x0106, R"([{"dpid":20,"dataType":"bool","value":true},{"dpid":22,"dataType":"uint16","value":500},)"
                 R"({"dpid":21,"dataType":"uint8","value":100},{"dpid":27,"dataType":"uint8","value":7},)"
                 R"({"dataType":"string","dpid":24,"value":"007803E803E8"}])"},
        {0x0201, "[]"},
    };
    for (const Row& r : rows) {
        iot_device_t e{};
        e.devType = r.type;
        e.address = 4;
        e.status = 1;
        e.bright_value = 500;
        e.cct_value = 4000;
        e.h_value = 0x78;
        e.s_value = 1000;
        e.white = 100;
        e.amber = 7;
        char type[8];
        snprintf(type, sizeof type, "%04X", r.type);
        EXPECT_EQ(take(device_status_report_text(e)),
                  std::string(R"({"cmd":"devStatus","gwSn":"GW0001","data":{"devType":")") + type +
                      R"(","address":4,"channel":0,"property":)" + r.props + "}}");
    }
}

TEST_F(Report, ReadBackAsksEachLampRepeatsOnceAndGivesUp) {
    public_device_t* a = add(0x0101, 1);
    add(0x0101, 2);
    ASSERT_NE(a, nullptr);
    readback_add(0x0101, 1);
    readback_add(0x0101, 2);
    // A busy bus sends nothing and loses nothing.
    gDaliCmdFlagObj.upgradeMcuFlag = 1;
    // The step returns 0 both when the bus is busy and when the list is empty, so the list size is
    // checked as well to tell the two apart.
    EXPECT_EQ(get_device_data_bus(), 0);
    gDaliCmdFlagObj.upgradeMcuFlag = 0;
    EXPECT_TRUE(devtest::sent().empty());
    EXPECT_EQ(readback_size(), 2u);

    EXPECT_EQ(get_device_data_bus(), 1);
    EXPECT_EQ(frames_since(0), (std::vector<std::string>{"A1 1A 21 01 00 07 00 00 03 06 00 A0 00 73 85 0D 13"}));
    // The answer repeats the query's bytes 00 00 03 06 00 A0 and adds the level 0x80. Address byte
    // 03 is 2 * 1 + 1, the lamp at short address 1.
    deal(0x2101, {0x00, 0x00, 0x03, 0x06, 0x00, 0xA0, 0x80});
    EXPECT_EQ(get_device_data_bus(), 1);  // published and dropped
    EXPECT_EQ(readback_size(), 1u);
    // Brightness is kept in tenths of a percent, hence ten times the percentage that belongs to
    // arc level 0x80.
    EXPECT_EQ(a->mDeviceIotData.bright_value, 10 * dali_percent_of_arc(0x80));

    // The second lamp stays silent: asked again after 10 calls, dropped after 10 more.
    get_device_data_bus();
    for (int i = 0; i < 10; ++i) get_device_data_bus();
    // One frame went to the first lamp and two to the second, the later one being the repeat sent
    // within these ten calls.
    EXPECT_EQ(devtest::sent().size(), 3u);
    EXPECT_EQ(devtest::sent()[1].frame, devtest::sent()[2].frame);
    for (int i = 0; i < 10; ++i) get_device_data_bus();
    EXPECT_EQ(readback_size(), 0u);
    EXPECT_EQ(get_device_data_bus(), 0);
}

// An offline lamp is still answered from its record, with onlineStatus false. Here the last group
// of the colour text is the brightness: 0x0258 is 600, after hue 0x10 and saturation 0x20.
TEST_F(Report, ReadDevReplies) {
    public_device_t* lamp = add(0x0106, 3);
    snprintf(lamp->mDeviceInfor.uniqueSn, sizeof lamp->mDeviceInfor.uniqueSn, "%s", "0011223344556677");
    lamp->onoffline = 0;
    lamp->mDeviceData.status = 1;
    lamp->mDeviceIotData.bright_value = 600;
    lamp->mDeviceIotData.white = 5;
    lamp->mDeviceIotData.amber = 6;
    lamp->mDeviceIotData.h_value = 0x10;
    lamp->mDeviceIotData.s_value = 0x20;
    EXPECT_EQ(take(mqttReadDevice(0x0106, 3, 0, "m-1")),
              R"({"cmd":"readDevRes","msgId":"m-1","gwSn":"GW0001","data":{"devType":"0106","address":3,"channel":0,)"
              R"("devSn":"0011223344556677","onlineStatus":false,"property":[{"dpid":20,"value":true},)"
              R"({"dpid":22,"value":600},{"dpid":21,"value":5},{"dpid":27,"value":6},{"dpid":24,"value":"001000200258"}]}})");
    public_device_t* lux = add(0x0202, 8);
    lux->mDeviceIotData.bright_value = 321;
    EXPECT_NE(take(mqttReadDevice(0x0202, 8, 0, "m")).find(R"("property":[{"dpid":4,"value":321}])"), std::string::npos);
    // For this input type the status becomes the dpid itself and no value is sent: status 3 gives
    // {"dpid":3}.
    public_device_t* motion = add(0x0201, 9);
    motion->mDeviceData.status = 3;
    EXPECT_NE(take(mqttReadDevice(0x0201, 9, 0, "m")).find(R"("property":[{"dpid":3}])"), std::string::npos);
    // Address 3 is in use, but by a 0x0106 lamp. The type has to match too, so the result is null.
    EXPECT_EQ(mqttReadDevice(0x0101, 3, 0, "m"), nullptr);
}

TEST_F(Report, StoredParameters) {
    public_device_t* dim = add(0x0101, 1);
    // Groups and scenes are bit masks that the reply lists as numbers: 0x0021 has bits 0 and 5
    // set, 0x8002 has bits 1 and 15.
    dim->device_paramer.groupId = 0x0021;
    dim->device_paramer.sceneId = 0x8002;
    char out[DEVICE_PARAM_REPLY_MAX] = {0};
    int len = 0;
    ASSERT_EQ(get_dali_device_param(dim->mDeviceInfor, "p-1", out, &len, 0), 0);
    const std::string d = compact(std::string(out, static_cast<size_t>(len)).c_str());
    EXPECT_EQ(d.substr(0, 83), R"({"cmd":"getDevParamRes","msgId":"p-1","gwSn":"GW0001","devType":"0101","channel":0,)");
    EXPECT_EQ(d.find("cctCool"), std::string::npos);
    EXPECT_EQ(d.find("cctStep"), std::string::npos);
    EXPECT_NE(d.find(R"("daliGroup":[0,5],"daliScene":[1,15]})"), std::string::npos) << d;
    // The standby power is a float of 0.01 widened to double, which is why it prints as
    // 0.00999999977648258. Changing the field's type would change this text.
    EXPECT_NE(d.find(R"("standbyPower":0.00999999977648258,"maxPower":10,"waringRuntimeMax":8760,)"
                     R"("runtimeThresholds":4320,"waringTemperatureMax":90,"tempThresholds":40,"drivingCurrent":0})"),
              std::string::npos) << d;

    public_device_t* cct = add(0x0102, 2);
    cct->device_paramer.coolCCT = 6000;
    cct->device_paramer.cctStep = 4;
    len = 0;
    ASSERT_EQ(get_dali_device_param(cct->mDeviceInfor, "p-2", out, &len, 0), 0);
    EXPECT_NE(compact(std::string(out, static_cast<size_t>(len)).c_str())
                  .find(R"("minBrightness":0,"cctCool":6000,"cctWarm":0,"phyCctCool":0,"phyCctWarm":0,"cctStep":4,)"),
              std::string::npos);
    // The return value is 0 for a stored reply and for a missing record alike, so only the length
    // tells them apart. It is cleared first so that a length from the previous call cannot hide
    // the difference.
    len = 0;
    EXPECT_EQ(get_dali_device_param(devtest::dev(0x0101, 9), "p-3", out, &len, 0), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(get_dali_device_param(devtest::dev(0x0201, 9), "p-4", out, &len, 1), 0) << "no bus read of an input";
}

// A bus read with every answer given: power, parameters and groups, 16 scenes, driving current.
TEST_F(Report, BusReadFramesAndResult) {
    public_device_t* dim = add(0x0101, 2);
    dim->mDeviceInfor.mVendorCode = 0x0006;
    char out[DEVICE_PARAM_REPLY_MAX] = {0};
    int len = 0, ret = 1, calls = 0;
    size_t seen = 0;
    // Each call advances the read by one step and returns 1 while it is unfinished, 2 once the
    // text is ready. Frames written by a step are answered before the next call, and the limit of
    // 400 keeps a stuck read from hanging the test.
    while (ret == 1 && calls < 400) {
        ret = get_dali_device_param(dim->mDeviceInfor, "b-1", out, &len, 1);
        ++calls;
        // The count of frames already handled goes up with each one, so no frame is answered
        // twice.
        for (const std::string& f : frames_since(seen)) {
            ++seen;
            // Each byte takes three characters in the hex text, so the command's two bytes start
            // at 6 and 9: "A1 1A 70 85" gives 0x7085.
            const uint16_t cmd = static_cast<uint16_t>(std::stoul(f.substr(6, 2) + f.substr(9, 2), nullptr, 16));
            if (cmd == 0x7092 && f.find("34 CB 0B 05 05") != std::string::npos)
                deal(0x7092, {0x05, 0x34, 0xCB, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x05});
            if (cmd == 0x7085) {
                EXPECT_EQ(f, "A1 1A 70 85 00 0A 02 01 06 00 00 02 05 C0 05 C1 2D 9F 0D 13");
                // One query frame gets two answers. In the first, 0x25 holds fade time 2 and fade
                // rate 5 in its two nibbles, and the two 0xFE bytes are the 254s expected below.
                // In the second, 0x21 sets groups 0 and 5.
                deal(0x7003, {0x02, 0x01, 0x06, 0x00, 0xC8, 0x14, 0x25, 0xFE, 0xFE});
                deal(0x7005, {0x02, 0x01, 0x06, 0x00, 0x21, 0x00});
            }
            if (cmd == 0x7084) {
                // Byte 13 of the frame is 0xB0 plus the scene number, so B3 asks for scene 3.
                const uint8_t s = static_cast<uint8_t>(std::stoul(f.substr(3 * 13, 2), nullptr, 16) - 0xB0);
                if (s == 3) {
                    EXPECT_EQ(f.substr(0, 41), "A1 1A 70 84 00 08 02 01 06 00 00 01 05 B3");
                }
                // Level 0xFF means the lamp is not in that scene, so only 1 and 15, which answer
                // 0x80, end up in daliScene.
                deal(0x7004, {0x02, 0x01, 0x06, 0x00, s, static_cast<uint8_t>(s == 1 || s == 15 ? 0x80 : 0xFF)});
            }
            if (cmd == 0x7092 && f.find("66 80 F0 02 05") != std::string::npos)
                deal(0x7092, {0x05, 0x66, 0x80, 0xF0, 0x00, 0x64});
        }
    }
    ASSERT_EQ(ret, 2);
    EXPECT_LT(calls, 60) << "every answer came";
    const std::string d = compact(std::string(out, static_cast<size_t>(len)).c_str());
    EXPECT_NE(d.find(R"("fadeTime":2,"fadeRate":5,"powerStatus":254,"systemFailureStatus":254,"maxBrightness":)"),
              std::string::npos) << d;
    EXPECT_NE(d.find(R"("daliGroup":[0,5],"daliScene":[1,15]})"), std::string::npos) << d;
    EXPECT_EQ(dim->onBusGroupSceneFlag, 0);
    EXPECT_NE(d.find(R"("maxPower":5,)"), std::string::npos) << "the bus read reports what the lamp measured\n" << d;
    EXPECT_FLOAT_EQ(dim->device_paramer.maxPower, 10.0f) << "the measured 5 W is not the rating";
}

TEST_F(Report, SilentLampCompletesAndAnAbandonedReadDoesNotCarryOver) {
    public_device_t* a = add(0x0101, 1);
    public_device_t* b = add(0x0101, 2);
    a->device_paramer.groupId = 0x0004;
    char out[DEVICE_PARAM_REPLY_MAX] = {0};
    int len = 0, ret = 1, calls = 0;
    while (ret == 1 && calls < 400) {
        ret = get_dali_device_param(a->mDeviceInfor, "s", out, &len, 1);
        ++calls;
    }
    EXPECT_EQ(ret, 2);
    // With no answers each query has to run out its wait, so the read takes over 100 calls, yet it
    // still ends with 2 and a text. The upper bound catches waits that grow.
    EXPECT_GT(calls, 100);
    EXPECT_LT(calls, 200);
    EXPECT_GT(len, 0);

    // A read given up after a few scenes: the next read, for another lamp, starts with its own
    // power query.
    for (int i = 0; i < 30; ++i) get_dali_device_param(a->mDeviceInfor, "x", out, &len, 1);
    const size_t before = devtest::sent().size();
    get_dali_device_param(b->mDeviceInfor, "y", out, &len, 1);
    // Address byte 05 is 2 * 2 + 1, the second lamp, so nothing of the first lamp's read is
    // continued.
    EXPECT_EQ(frames_since(before), (std::vector<std::string>{"A1 1A 70 92 00 05 34 CB 0B 05 05 A3 DA 0D 13"}));
}

// The lamp and the input device share short address 3, and the type decides which frame is sent.
// Address bytes are 2 * 3 + 1 = 07 for a short address, 0x80 + 2 * 2 + 1 = 85 for group 2 and FF
// for broadcast. The instance in the high byte of the address does not reach the frame: 5 with
// instance 2 gives 0B, as 5 alone would.
TEST_F(Report, IdentifyFrames) {
    add(0x0101, 3);
    add(0x0201, 3);
    add(0x0201, 5 | 2 << 8);  // instance 2 of a multi-instance input device
    add(0x0101, 4, 6);
    struct Row {
        device_infor_class dev;
        const char* frame;  // null: nothing sent
    } rows[] = {
        {devtest::dev(0x0101, 3), "A1 1A 07 03 00 06 00 02 07 25 07 25"},
        {devtest::dev(0x0401, 2), "A1 1A 07 02 00 06 00 02 85 25 85 25"},
        {devtest::dev(0xFFFF, 0), "A1 1A 07 01 00 06 00 02 FF 25 FF 25"},
        {devtest::dev(0x0201, 3), "A1 1A C0 01 00 08 00 02 07 FE 00 07 FE 00"},
        {devtest::dev(0x0201, 5 | 2 << 8), "A1 1A C0 01 00 08 00 02 0B FE 00 0B FE 00"},
        {devtest::dev(0x0401, 16), nullptr},  // not a DALI group
        {devtest::dev(0x0101, 4, 6), nullptr},  // radio node
        {devtest::dev(0x0101, 9), nullptr},     // no record
    };
    for (const Row& r : rows) {
        devtest::clear_sent();
        identifyDevice(r.dev);
        const auto s = devtest::sent();
        if (!r.frame) {
            EXPECT_TRUE(s.empty()) << r.dev.mDevType << "/" << r.dev.mDevAddr;
            continue;
        }
        ASSERT_EQ(s.size(), 1u);
        EXPECT_TRUE(s[0].queued);
        EXPECT_EQ(s[0].pacing, 2);
        // Only the start and the closing 0D 13 are compared, which leaves out the two bytes
        // between the payload and the end.
        EXPECT_EQ(hex(s[0].frame).substr(0, std::string(r.frame).size()), r.frame);
        EXPECT_EQ(hex(s[0].frame).substr(hex(s[0].frame).size() - 5), "0D 13");
    }
}

TEST_F(Report, RecordHelpers) {
    public_device_t* d = add(0x0101, 1);
    d->device_paramer.groupId = 5;
    d->device_paramer.sceneId = 6;
    // Selector 2 clears the scenes and leaves the groups. Selector 3 below also returns 1 but
    // leaves the groups as they are, while a device without a record gives 0.
    EXPECT_EQ(clear_device_group_scene(d->mDeviceInfor, 2), 1);
    EXPECT_EQ(d->device_paramer.sceneId, 0);
    EXPECT_EQ(d->device_paramer.groupId, 5);
    EXPECT_EQ(clear_device_group_scene(d->mDeviceInfor, 3), 1);
    EXPECT_EQ(d->device_paramer.groupId, 5);
    EXPECT_EQ(clear_device_group_scene(devtest::dev(0x0101, 7), 1), 0);

    bind_automate_t b{};
    b.devType = 0x0201;
    b.address = 4;
    snprintf(b.sn, sizeof b.sn, "%s", "S1");
    set_device_beyond_automate(d->mDeviceInfor, b);
    // Adding the same type, address and serial number again leaves the list unchanged. A different
    // serial number alone makes a new entry, so three calls give two.
    set_device_beyond_automate(d->mDeviceInfor, b);
    snprintf(b.sn, sizeof b.sn, "%s", "S2");
    set_device_beyond_automate(d->mDeviceInfor, b);
    int n = 0;
    for (bind_automate_t* p = d->bind_automate; p; p = p->next) ++n;
    EXPECT_EQ(n, 2);

    public_device_t* m = add(0x0201, 4);
    m->mDeviceInfor.instanceNo = 2;
    EXPECT_EQ(getDevcieInstanceType(m->mDeviceInfor), 2);
    EXPECT_EQ(getDevcieInstanceType(devtest::dev(0x0201, 30)), 0);
}

TEST_F(Report, RemoteStatusTakesOnlyTheAnswerAskedFor) {
    // With a single wait step and nobody answering, the call returns quickly with flag 0.
    device_udp_status_set_wait_steps(1);
    device_infor_class q = devtest::dev(0x0101, 7);
    snprintf(q.devSn, sizeof q.devSn, "%s", "OTHERGW");
    EXPECT_EQ(get_device_status_byUdp(q).flag, 0) << "no answer";

    device_udp_status_set_wait_steps(6000);  // long enough for the answer below
    device_iot_data_class st{};
    st.status = 1;
    st.bright_value = 700;
    std::atomic<bool> done{false};
    // The status call blocks its caller, so the answers must come from another thread. They are
    // repeated because one that arrives before the wait has begun may be lost. The wrong ones
    // carry brightness 700 and the right one 701, so accepting a wrong one would show in the
    // result.
    std::thread answers([&] {
        // Answers that do not match are dropped; the matching one ends the wait.
        while (!done) {
            device_udp_status_answer("FORGED", 0x0101, 0, 7, st);
            device_udp_status_answer("OTHERGW", 0x0101, 0, 8, st);
            device_iot_data_class right = st;
            right.bright_value = 701;
            device_udp_status_answer("OTHERGW", 0x0101, 0, 7, right);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const device_iot_data_class r = get_device_status_byUdp(q);
    // The flag must be set before the join, since the thread loops until it sees it. The join
    // comes before the captured locals go out of scope.
    done = true;
    answers.join();
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(r.bright_value, 701);
    // The wait length outlives the test, so the long one is not left in place for whatever runs
    // next.
    device_udp_status_set_wait_steps(200);
}

}  // namespace
