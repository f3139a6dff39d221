// The frame dispatcher with the real reply decoder behind it: MCU frames for registered
// devices become the report records a client receives. Full status read-backs check that the
// dispatcher's slices and the decoder's value layout agree by DALI meaning (on/off from the
// arc level, level in tenths of a percent, kelvin, hue/saturation/value, white, amber).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dali/dali_dispatch.h"
#include "dali_bytes_support.h"
#include "report_fixture.h"

using namespace devtest;
using namespace rpt;

namespace {

std::vector<std::string> records;

// The report record mqttReportData queues: type, channel, address, dpid, value bytes.
int rec_report(device_infor_class d, uint8_t dpid, uint8_t* data, uint8_t len) {
    std::vector<uint8_t> r = {static_cast<uint8_t>(d.mDevType >> 8), static_cast<uint8_t>(d.mDevType),
                              static_cast<uint8_t>(d.channel >> 8),  static_cast<uint8_t>(d.channel),
                              static_cast<uint8_t>(d.mDevAddr),      dpid};
    r.insert(r.end(), data, data + len);
    records.push_back(hex_text(r));
    return 0;
}
const dali_dispatch_ops_t kReports = {nullptr, rec_report, nullptr, nullptr, nullptr, nullptr};


class DispatchDecode : public ReportSide {
protected:
    void SetUp() override {
        ReportSide::SetUp();
        records.clear();
        gloable_device_init_finish = 1;
        dali_dispatch_ops_set(&kReports);
    }
    void TearDown() override {
        dali_dispatch_ops_set(nullptr);
        ReportSide::TearDown();
    }
};

TEST_F(DispatchDecode, StatusReadBackReportsEveryPropertyOfItsType) {
    struct Case {
        const char* name;
        device_infor_class dev;
        std::string payload;  // 0x2101: master, channel, address byte, mCode high, selector, opcode, arc, colour
        std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        {"switch off: on/off from the arc", gear(DEV_TYPE_SWITCH, 0, 0), "00 00 01 07 00 A0 00",
         {"01 00 00 00 00 14 00"}},
        {"dimmer full", gear(DEV_TYPE_DIMMER, 1, 3), "00 01 07 06 00 A0 FE",
         {"01 01 00 01 03 14 01", "01 01 00 01 03 16 03 E8"}},
        {"colour temperature 2702 K at 11 %", gear(DEV_TYPE_CCT, 2, 5), "00 02 0B 08 02 A0 A0 01 72",
         {"01 02 00 02 05 14 01", "01 02 00 02 05 16 00 6E", "01 02 00 02 05 17 0A 8E"}},
        {"RGB red", gear(DEV_TYPE_RGB, 0, 1), "00 00 03 08 60 A0 FE FF 00 00",
         {"01 03 00 00 01 14 01", "01 03 00 00 01 16 03 E8", "01 03 00 00 01 18 00 00 03 E8 03 E8"}},
        {"RGBW green with white 128", gear(DEV_TYPE_RGBW, 3, 7), "00 03 0F 08 80 A0 FE 00 FF 00 80",
         {"01 05 00 03 07 14 01", "01 05 00 03 07 16 03 E8", "01 05 00 03 07 18 00 78 03 E8 03 E8",
          "01 05 00 03 07 15 80"}},
        {"RGBWA blue with white 64 and amber 32", gear(DEV_TYPE_RGBWA, 0, 2), "00 00 05 08 A0 A0 FE 00 00 FF 40 20",
         {"01 06 00 00 02 14 01", "01 06 00 00 02 16 03 E8", "01 06 00 00 02 18 00 F0 03 E8 03 E8",
          "01 06 00 00 02 15 40", "01 06 00 00 02 1B 20"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add(c.dev);
        records.clear();
        get_status_from_bus_flag = 1;  // a read-back waits for this reply
        std::vector<uint8_t> f = code_frame(0x2101, c.payload);
        EXPECT_EQ(dali_cmd_handle(f.data(), static_cast<uint16_t>(f.size())), 0);
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(get_status_from_bus_flag.load(), 2);
        get_status_from_bus_flag = 0;
    }
}

TEST_F(DispatchDecode, InputEventsAndPlainRepliesReachTheRegistry) {
    add(input(DEV_TYPE_MOTION, 0, 10));
    add(input(DEV_TYPE_ILLUMINANCE, 1, 11));
    add(gear(DEV_TYPE_DIMMER, 1, 3));
    struct Case {
        const char* name;
        uint16_t cmd;
        std::string payload;
        std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        // Event: master, channel, short address, instance, instance type, -, event bytes.
        {"motion vacant", 0x0103, "00 00 0A 00 03 00 00 08", {"02 01 00 00 0A 01 00 00"}},
        {"motion occupied", 0x0103, "00 00 0A 00 03 00 00 03", {"02 01 00 00 0A 02 00 00"}},
        {"illuminance 500 lx", 0x0103, "00 01 0B 00 04 00 01 F4", {"02 02 00 01 0B 04 01 F4"}},
        {"event for nobody", 0x0103, "00 01 0C 00 04 00 01 F4", {}},
        // A plain level query answer updates the registry and reports nothing itself.
        {"gear QUERY ACTUAL LEVEL", 0x2000, "00 01 07 A0 FE", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        std::vector<uint8_t> f = code_frame(c.cmd, c.payload);
        EXPECT_EQ(dali_cmd_handle(f.data(), static_cast<uint16_t>(f.size())), 0);
        EXPECT_EQ(records, c.records);
    }
    channel_device_t* motion = find(0, DEV_TYPE_MOTION, 10);
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ(motion->mDeviceData.status, 2);
    channel_device_t* light = find(1, DEV_TYPE_ILLUMINANCE, 11);
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(light->mDeviceIotData.brightValue, 500);
}

}  // namespace
