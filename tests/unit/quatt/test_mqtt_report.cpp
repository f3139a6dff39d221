// Device report records on the report ring: the record layout, the energy value checks, and
// nothing queued before start-up has finished or while a bus search runs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/app.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "mqttServer/mqtt_report.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The tests share one report ring and two global gate flags, so the fixture opens both gates and
// empties the ring before each test, which keeps a record left by one test from being read as the
// result of the next.
class ReportRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mqtt_frame_init(); }
    void SetUp() override {
        // TearDown does not put these flags back, so a test that closes a gate relies on this
        // reset to protect the tests after it.
        entrySystemFlag = 1;
        gDaliCmdFlagObj.onlineSearchDevice = 0;
        drain();
    }
    void TearDown() override { drain(); }
    static void drain() {
        uint8_t buf[FRAME_MQTT_PAYLOAD];
        uint16_t size = 0;
        uint8_t flag = 0;
        while (mqttTxFrameRead(buf, &size, &flag) == FRAME_RING_OK) {
        }
    }
    // The next queued record, empty when none.
    static Bytes next() {
        uint8_t buf[FRAME_MQTT_PAYLOAD];
        uint16_t size = 0;
        // Starting at 9 makes the later check for 0 prove that the read really wrote the flag.
        uint8_t flag = 9;
        if (mqttTxFrameRead(buf, &size, &flag) != FRAME_RING_OK) return {};
        EXPECT_EQ(flag, 0);
        return Bytes(buf, buf + size);
    }
    static device_infor_class device(uint16_t type, uint16_t channel, uint16_t addr) {
        device_infor_class d{};
        d.mDevType = type;
        d.channel = channel;
        d.mDevAddr = addr;
        return d;
    }
};

// Builds the ten-byte energy value: a first byte, three zeros, the whole part in four bytes and
// the thousandths in two, high byte first. For example, energy(12, 345) ends in 00 00 00 0C 01 59.
Bytes energy(uint32_t whole, uint16_t milli, uint8_t first = 0) {
    return {first, 0, 0, 0, static_cast<uint8_t>(whole >> 24), static_cast<uint8_t>(whole >> 16),
            static_cast<uint8_t>(whole >> 8), static_cast<uint8_t>(whole), static_cast<uint8_t>(milli >> 8),
            static_cast<uint8_t>(milli)};
}

TEST_F(ReportRecords, LayoutOfAControlReport) {
    uint8_t level[2] = {0x03, 0xE8};
    EXPECT_EQ(mqttReportData(device(0x0102, 3, 0x0111), 22, level, 2), 0);
    // Type and channel high byte first, the low byte of the address, the dpid, the value.
    EXPECT_EQ(next(), (Bytes{0x01, 0x02, 0x00, 0x03, 0x11, 22, 0x03, 0xE8}));
    // One report must leave exactly one record.
    EXPECT_TRUE(next().empty());
}

TEST_F(ReportRecords, EnergyValueTable) {
    struct Case {
        const char* name;
        Bytes value;
        uint16_t channel;
        int rc;
        bool queued;
    };
    // The rows sit on both sides of each limit: 10,000.000 passes and one thousandth more fails,
    // and channel 4 passes while channel 5 fails.
    const Case cases[] = {
        {"10,000.000", energy(10000, 0), 0, 0, true},
        {"12.345", energy(12, 345), 4, 0, true},
        {"10,000.001", energy(10000, 1), 0, -1, false},
        {"whole part 10,001", energy(10001, 0), 0, -1, false},
        {"thousandths 1,000", energy(1, 1000), 0, -1, false},
        {"nonzero byte 0", energy(1, 0, 1), 0, -1, false},
        {"channel 5", energy(1, 0), 5, -1, false},
        {"length 9", Bytes(9, 0), 0, -1, false},
    };
    for (const auto& c : cases) {
        int rc = mqttReportData(device(0x0101, c.channel, 1), 30, c.value.data(), static_cast<uint8_t>(c.value.size()));
        EXPECT_EQ(rc, c.rc) << c.name;
        // Reading after refused cases too keeps a wrongly queued record from being counted for the
        // following row.
        Bytes rec = next();
        EXPECT_EQ(!rec.empty(), c.queued) << c.name;
        if (c.queued) {
            // Six header bytes plus the ten-byte value.
            EXPECT_EQ(rec.size(), 16u) << c.name;
        }
    }
    EXPECT_EQ(mqttReportData(device(0x0101, 0, 1), 30, nullptr, 10), -1);
}

TEST_F(ReportRecords, NothingQueuedBeforeStartUpOrDuringASearch) {
    uint8_t on = 1;
    entrySystemFlag = 0;
    // The call returns 0 although the record is dropped, so a zero result does not prove that
    // anything was queued.
    EXPECT_EQ(mqttReportData(device(0x0101, 0, 1), 20, &on, 1), 0);
    EXPECT_TRUE(next().empty());
    entrySystemFlag = 1;
    gDaliCmdFlagObj.onlineSearchDevice = 1;
    EXPECT_EQ(mqttReportData(device(0x0101, 0, 1), 20, &on, 1), 0);
    EXPECT_TRUE(next().empty());
    // The energy check still answers during a search.
    Bytes bad = energy(20000, 0);
    EXPECT_EQ(mqttReportData(device(0x0101, 0, 1), 30, bad.data(), 10), -1);
    gDaliCmdFlagObj.onlineSearchDevice = 0;
    EXPECT_EQ(mqttReportData(device(0x0101, 0, 1), 20, &on, 1), 0);
    EXPECT_EQ(next().size(), 7u);
}

TEST_F(ReportRecords, ValueLongerThanARecordIsRefused) {
    // With the six header bytes, 123 value bytes make 129 and are refused, while 122 make exactly
    // 128 and fit.
    Bytes big(123, 0x55);
    EXPECT_EQ(mqttReportData(device(0x0101, 0, 1), 24, big.data(), static_cast<uint8_t>(big.size())), -1);
    EXPECT_TRUE(next().empty());
    Bytes fits(122, 0x55);
    EXPECT_EQ(mqttReportData(device(0x0101, 0, 1), 24, fits.data(), static_cast<uint8_t>(fits.size())), 0);
    EXPECT_EQ(next().size(), 128u);
}

}  // namespace
