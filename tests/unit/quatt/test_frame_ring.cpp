// Frame rings with the four-channel profile: capacity, order, wrap-around, size limits, the MQTT
// lane, transmit blocking, the trace texts, a many-producer run, and the wakers that let a
// consumer wait on its ring.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/shared_setup.h"
#include "dali/frame_ring.h"
#include "dali/uart2.h"

namespace {

// Gives every ring the same write and read signature, so one test body can run over all of them.
// Rings whose functions carry extra fields are wrapped in lambdas that pass fixed values in and
// drop them on the way out.
struct ring_case {
    const char* name;
    std::function<void()> init;
    std::function<uint8_t(const uint8_t*, uint16_t)> write;
    std::function<uint8_t(uint8_t*, uint16_t*)> read;
    // Records the ring accepts before it refuses, under the four-channel profile that the fixture
    // sets. A change to that profile has to be matched in the list below.
    uint16_t slots;
    uint16_t max_record;  // largest record accepted
};

// uartTx and mqttLane are two lanes behind the same read function, each with 512 slots of its own.
// The tests that use this list run init for a ring before touching it.
std::vector<ring_case> quatt_rings() {
    return {
        {"uartRx", frame_init, uartRxFrameWrite, uartRxFrameRead, 512, 600},
        {"uartTx", frame_init,
         [](const uint8_t* f, uint16_t n) { return uartTxFrameWriteWithSource(f, n, 1, 2, 0); },
         [](uint8_t* f, uint16_t* n) {
             uint16_t s;
             uint8_t t;
             return uartTxFrameRead(f, n, &s, &t);
         },
         512, 600},
        {"mqttLane", frame_init,
         [](const uint8_t* f, uint16_t n) {
             // Null and short input goes through unchanged, so the refusal comes from the function
             // under test and the copy below never reads from a null pointer.
             if (!f || n < 8) return uartTxFrameWriteWithSource(f, n, 1, 2, DALI_CONTROL_SOURCE_MQTT);
             std::vector<uint8_t> b(f, f + n);
             // Puts on the header that sends a frame to the MQTT lane. Only bytes 0 to 3 change,
             // so the sequence number in bytes 4 to 7 survives.
             b[0] = 0xA3, b[1] = 0x3A, b[2] = 0x1F, b[3] = 0x02;
             return uartTxFrameWriteWithSource(b.data(), n, 1, 2, DALI_CONTROL_SOURCE_MQTT);
         },
         [](uint8_t* f, uint16_t* n) {
             uint16_t s;
             uint8_t t;
             return uartTxFrameRead(f, n, &s, &t);
         },
         512, 600},
        {"rfRx", frame_init, rfUartRxFrameWrite, rfUartRxFrameRead, 512, 599},
        {"rfTx", frame_init, [](const uint8_t* f, uint16_t n) { return rfUartTxFrameWrite(f, n, 3); },
         [](uint8_t* f, uint16_t* n) {
             uint16_t flag;
             return rfUartTxFrameRead(f, n, &flag);
         },
         512, 599},
        {"rfUdp", frame_init, RfUdpRxFrameWrite, RfUdpRxFrameRead, 512, 599},
        {"mqtt", mqtt_frame_init, [](const uint8_t* f, uint16_t n) { return mqttTxFrameWrite(f, n, 0); },
         [](uint8_t* f, uint16_t* n) {
             uint8_t flag;
             return mqttTxFrameRead(f, n, &flag);
         },
         4096, 128},
        {"sensor", sensor_frame_init, sensorFrameWrite, sensorFrameRead, 2048, 64},
        {"deviceBus", deviceBusFrameInit, deviceBusFrameWrite, deviceBusFrameRead, 512, 128},
        {"deviceStatus", deviceStatusFrameInit, deviceStatusFrameWrite, deviceStatusFrameRead, 1024, 16},
        {"log", logFrameInit, [](const uint8_t* f, uint16_t n) { return logFrameWrite(f, n, 5); },
         [](uint8_t* f, uint16_t* n) {
             uint8_t type;
             return logFrameRead(f, n, &type);
         },
         512, 1024},
    };
}

frame_ring_id ring_id(const std::string& name) {
    // mqttLane shares the id of uartTx: both lanes have one waker and one pending state. A ring
    // added to quatt_rings() needs an entry here too, since at() throws for an unknown name.
    static const std::map<std::string, frame_ring_id> ids = {
        {"uartRx", FRAME_RING_UART_RX},     {"uartTx", FRAME_RING_UART_TX},   {"mqttLane", FRAME_RING_UART_TX},
        {"rfRx", FRAME_RING_RF_RX},         {"rfTx", FRAME_RING_RF_TX},       {"rfUdp", FRAME_RING_RFUDP},
        {"mqtt", FRAME_RING_MQTT},          {"sensor", FRAME_RING_SENSOR},    {"deviceBus", FRAME_RING_DEVICE_BUS},
        {"deviceStatus", FRAME_RING_DEVICE_STATUS}, {"log", FRAME_RING_LOG},
    };
    return ids.at(name);
}

// A record of n bytes that carries its sequence number in bytes 4..7.
std::vector<uint8_t> record(uint32_t seq, uint16_t n) {
    // The fill is the low byte of the sequence number, which gives the bytes after the eighth a
    // known content to compare.
    std::vector<uint8_t> r(n, static_cast<uint8_t>(seq));
    if (n >= 8) std::memcpy(r.data() + 4, &seq, 4);
    return r;
}

// Needs a record of at least 8 bytes. memcpy is used because the bytes need not be aligned for a
// 32-bit read.
uint32_t seq_of(const uint8_t* r) {
    uint32_t s;
    std::memcpy(&s, r + 4, 4);
    return s;
}

class FrameRing : public ::testing::Test {
protected:
    // The profile is global, so it is set both before and after a test; neither an earlier test
    // elsewhere nor one in this fixture can leave other ring sizes behind.
    void SetUp() override { frame_ring_set_profile(quatt_ring_profile()); }
    void TearDown() override { frame_ring_set_profile(quatt_ring_profile()); }
};

// For a ring of 512 slots: records 0 to 511 go in and the next is refused, reading 0 makes room
// for record 512, the next is refused again, and then 1 to 512 come out in order. A ring that kept
// one slot empty to tell full from empty would fail the first loop.
TEST_F(FrameRing, EveryRingHoldsExactlyItsSlotsInOrderAndWraps) {
    // Larger than the largest record of any ring in the list, which is 1024 bytes.
    std::vector<uint8_t> out(2048);
    for (const auto& rc : quatt_rings()) {
        SCOPED_TRACE(rc.name);
        rc.init();
        for (uint32_t i = 0; i < rc.slots; ++i) ASSERT_EQ(rc.write(record(i, 16).data(), 16), FRAME_RING_OK) << i;
        // 9999 lies outside the sequence numbers expected below, so a refused record that got in
        // all the same would show up in the reads.
        EXPECT_EQ(rc.write(record(9999, 16).data(), 16), FRAME_RING_FAIL);
        uint16_t n = 0;
        ASSERT_EQ(rc.read(out.data(), &n), FRAME_RING_OK);
        EXPECT_EQ(n, 16);
        EXPECT_EQ(seq_of(out.data()), 0u);
        // One read frees exactly one slot: the one at the wrap point.
        EXPECT_EQ(rc.write(record(rc.slots, 16).data(), 16), FRAME_RING_OK);
        EXPECT_EQ(rc.write(record(9999, 16).data(), 16), FRAME_RING_FAIL);
        for (uint32_t i = 1; i <= rc.slots; ++i) {
            ASSERT_EQ(rc.read(out.data(), &n), FRAME_RING_OK) << i;
            ASSERT_EQ(seq_of(out.data()), i);
        }
        EXPECT_EQ(rc.read(out.data(), &n), FRAME_RING_FAIL);
    }
}

TEST_F(FrameRing, RecordsMustFitTheirSlot) {
    std::vector<uint8_t> out(2048);
    for (const auto& rc : quatt_rings()) {
        SCOPED_TRACE(rc.name);
        rc.init();
        // The pointer is valid here, so it is the length of 0 alone that is refused.
        EXPECT_EQ(rc.write(record(1, 8).data(), 0), FRAME_RING_FAIL);
        EXPECT_EQ(rc.write(nullptr, 8), FRAME_RING_FAIL);
        // One byte over the limit, for example 601 for uartRx and 600 for rfRx, paired with an
        // exact fit below to pin the limit from both sides.
        auto big = record(2, static_cast<uint16_t>(rc.max_record + 1));
        EXPECT_EQ(rc.write(big.data(), static_cast<uint16_t>(big.size())), FRAME_RING_FAIL);
        auto fits = record(3, rc.max_record);
        ASSERT_EQ(rc.write(fits.data(), rc.max_record), FRAME_RING_OK);
        uint16_t n = 0;
        ASSERT_EQ(rc.read(out.data(), &n), FRAME_RING_OK);
        EXPECT_EQ(n, rc.max_record);
        // The first 8 bytes are left out because the mqttLane wrapper overwrites part of them.
        EXPECT_EQ(0, std::memcmp(out.data() + 8, fits.data() + 8, rc.max_record - 8));
        // Only the fitting record was stored; the three refused writes before it took no slot.
        EXPECT_EQ(rc.read(out.data(), &n), FRAME_RING_FAIL);
    }
}

// Each ring is given a value unlike the others, so a field that is dropped, swapped or left over
// from the previous read is noticed.
TEST_F(FrameRing, ExtraFieldsTravelWithTheRecord) {
    frame_init();
    mqtt_frame_init();
    logFrameInit();
    uint8_t f[16] = {0xA3, 0x3A, 0x1F, 0x03, 1, 2, 3, 4};
    uint8_t out[FRAME_LOG_PAYLOAD];
    uint16_t n = 0, sum = 0;
    uint8_t type = 0, src = 0;
    // The header is 1F 03 and the source is the panel, so this frame takes the ordinary lane.
    ASSERT_EQ(uartTxFrameWriteWithSource(f, 8, 7, 2, DALI_CONTROL_SOURCE_PANEL), FRAME_RING_OK);
    ASSERT_EQ(uartTxFrameReadWithSource(out, &n, &sum, &type, &src), FRAME_RING_OK);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(sum, 7);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(src, DALI_CONTROL_SOURCE_PANEL);
    // A value with two different non-zero bytes, which would be damaged if the field were cut to 8
    // bits.
    ASSERT_EQ(rfUartTxFrameWrite(f, 5, 0x1234), FRAME_RING_OK);
    ASSERT_EQ(rfUartTxFrameRead(out, &n, &sum), FRAME_RING_OK);
    EXPECT_EQ(sum, 0x1234);
    ASSERT_EQ(mqttTxFrameWrite(f, 6, 9), FRAME_RING_OK);
    ASSERT_EQ(mqttTxFrameRead(out, &n, &type), FRAME_RING_OK);
    EXPECT_EQ(type, 9);
    ASSERT_EQ(logFrameWrite(f, 3, 14), FRAME_RING_OK);
    ASSERT_EQ(logFrameRead(out, &n, &type), FRAME_RING_OK);
    EXPECT_EQ(type, 14);
    EXPECT_EQ(n, 3);
}

// A frame enters the MQTT lane only if its source is MQTT, it starts with A3 3A 1F 02 and it has
// at least 8 bytes. Each of the negative cases breaks one of these conditions and keeps the
// others.
TEST_F(FrameRing, MqttLaneTakesOnlyMqttForwardFramesAndIsServedFirst) {
    struct lane_case {
        const char* name;
        uint8_t source;
        std::vector<uint8_t> frame;
        bool mqtt_lane;
    };
    const std::vector<lane_case> cases = {
        {"mqtt 1F02 len 8", DALI_CONTROL_SOURCE_MQTT, {0xA3, 0x3A, 0x1F, 0x02, 0, 1, 2, 3}, true},
        {"mqtt 1F03", DALI_CONTROL_SOURCE_MQTT, {0xA3, 0x3A, 0x1F, 0x03, 0, 1, 2, 3}, false},
        {"mqtt 1F02 len 7", DALI_CONTROL_SOURCE_MQTT, {0xA3, 0x3A, 0x1F, 0x02, 0, 1, 2}, false},
        {"sensor 1F02", DALI_CONTROL_SOURCE_SENSOR, {0xA3, 0x3A, 0x1F, 0x02, 0, 1, 2, 3}, false},
        {"mqtt other start", DALI_CONTROL_SOURCE_MQTT, {0xA1, 0x1A, 0x1F, 0x02, 0, 1, 2, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frame_init();
        // Stored first and in the ordinary lane. If the frame under test comes out before it, that
        // frame must have gone through the other lane.
        const uint8_t earlier[8] = {0xA3, 0x3A, 0x30, 0x01, 0, 0, 0, 0};
        ASSERT_EQ(uartTxFrameWriteWithSource(earlier, 8, 1, 1, DALI_CONTROL_SOURCE_UNKNOWN), FRAME_RING_OK);
        ASSERT_EQ(uartTxFrameWriteWithSource(c.frame.data(), static_cast<uint16_t>(c.frame.size()), 1, 1, c.source),
                  FRAME_RING_OK);
        uint8_t out[FRAME_UART_PAYLOAD];
        uint16_t n, sum;
        uint8_t type, src;
        ASSERT_EQ(uartTxFrameReadWithSource(out, &n, &sum, &type, &src), FRAME_RING_OK);
        // Length is compared first, so memcmp never reads past the end of the 7-byte case.
        bool first_is_new = n == c.frame.size() && std::memcmp(out, c.frame.data(), n) == 0;
        EXPECT_EQ(first_is_new, c.mqtt_lane);
        ASSERT_EQ(uartTxFrameReadWithSource(out, &n, &sum, &type, &src), FRAME_RING_OK);
        // Both frames have been read by now, whichever lanes they used; a frame stored in both
        // lanes would turn up here.
        EXPECT_EQ(uartTxFrameReadWithSource(out, &n, &sum, &type, &src), FRAME_RING_FAIL);
    }
}

TEST_F(FrameRing, OtaBlockingEmptiesAndRefusesBothTransmitLanes) {
    frame_init();
    const uint8_t plain[8] = {0xA3, 0x3A, 0x30, 0x01, 0, 0, 0, 0};
    // With the MQTT source this header selects the priority lane, so one frame waits in each lane
    // before the block.
    const uint8_t fwd[8] = {0xA3, 0x3A, 0x1F, 0x02, 0, 0, 0, 0};
    ASSERT_EQ(uartTxFrameWriteWithSource(plain, 8, 1, 1, 0), FRAME_RING_OK);
    ASSERT_EQ(uartTxFrameWriteWithSource(fwd, 8, 1, 1, DALI_CONTROL_SOURCE_MQTT), FRAME_RING_OK);
    // Two frames are waiting and the answer is still 1, so the result is not the number of frames.
    EXPECT_EQ(uartTxFramePending(), 1);
    // Blocking also discards what is already stored: nothing is pending afterwards, and the read
    // below finds neither frame.
    uartTxFrameSetOta(1);
    EXPECT_EQ(uartTxFramePending(), 0);
    EXPECT_EQ(uartTxFrameWrite(plain, 8, 1, 1), FRAME_RING_FAIL);
    EXPECT_EQ(uartTxFrameWriteWithSource(fwd, 8, 1, 1, DALI_CONTROL_SOURCE_MQTT), FRAME_RING_FAIL);
    uint8_t out[FRAME_UART_PAYLOAD];
    uint16_t n, sum;
    uint8_t type;
    EXPECT_EQ(uartTxFrameRead(out, &n, &sum, &type), FRAME_RING_FAIL);
    // The receive lane is not blocked.
    EXPECT_EQ(uartRxFrameWrite(plain, 8), FRAME_RING_OK);
    // Lifting the block is enough to store again; no new frame_init is needed.
    uartTxFrameSetOta(0);
    EXPECT_EQ(uartTxFrameWrite(plain, 8, 1, 1), FRAME_RING_OK);
    EXPECT_EQ(uartTxFramePending(), 1);
}

TEST_F(FrameRing, InvalidReceiveSizeIsReported) {
    frame_init();
    // The messages are printed only while this flag is set. It is global, so it is cleared again
    // once the output has been captured.
    function_infor.uart2_debug_falg = 1;  // the module's console lines
    // 601 bytes, so that the pointer is good for every length passed below and only the size check
    // can refuse.
    uint8_t f[601] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(uartRxFrameWrite(f, 0), FRAME_RING_FAIL);
    EXPECT_EQ(uartRxFrameWrite(f, 601), FRAME_RING_FAIL);
    EXPECT_EQ(uartRxFrameWrite(f, 600), FRAME_RING_OK);
    std::string out = testing::internal::GetCapturedStdout();
    function_infor.uart2_debug_falg = 0;
    EXPECT_NE(out.find("[uartRxFrameWrite] invalid frame size:0"), std::string::npos) << out;
    EXPECT_NE(out.find("[uartRxFrameWrite] invalid frame size:601"), std::string::npos) << out;
}

// Both rings refuse a record when full, but they differ in what they print: the log ring nothing,
// the sensor ring a line with the name of its write function.
TEST_F(FrameRing, FullLogRingIsSilentOthersSayNoArea) {
    function_infor.uart2_debug_falg = 1;
    logFrameInit();
    sensor_frame_init();
    uint8_t f[8] = {1};
    // These two loops use up exactly the slots of the four-channel profile, 512 and 2048, so the
    // very next write to either ring is the refused one.
    for (int i = 0; i < 512; ++i) ASSERT_EQ(logFrameWrite(f, 8, 1), FRAME_RING_OK);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(sensorFrameWrite(f, 8), FRAME_RING_OK);
    // Capturing starts only after the rings are full, and separately for each, so a line can be
    // traced to the one write that caused it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(logFrameWrite(f, 8, 1), FRAME_RING_FAIL);
    std::string log_out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_EQ(sensorFrameWrite(f, 8), FRAME_RING_FAIL);
    std::string sensor_out = testing::internal::GetCapturedStdout();
    function_infor.uart2_debug_falg = 0;
    EXPECT_EQ(log_out, "");
    EXPECT_NE(sensor_out.find("[sensorFrameWrite]no area to write"), std::string::npos) << sensor_out;
}

// Sends 4 times 20000 records through 2048 slots, so the ring wraps about 39 times while producers
// compete for slots. A full ring makes a producer yield and try again; a refusal is therefore not
// a loss.
TEST_F(FrameRing, ManyProducersOneConsumerLoseNothing) {
    sensor_frame_init();
    constexpr int kProducers = 4;
    constexpr uint32_t kEach = 20000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p] {
            for (uint32_t i = 0; i < kEach; ++i) {
                uint8_t r[8];
                // Byte 0 names the producer and bytes 4 to 7 count its records, which lets the
                // consumer check each stream on its own.
                r[0] = static_cast<uint8_t>(p);
                std::memcpy(r + 4, &i, 4);
                while (sensorFrameWrite(r, 8) != FRAME_RING_OK) std::this_thread::yield();
            }
        });
    }
    // The next number expected from each producer. Order holds within one producer only; how the
    // four streams interleave is up to the scheduler.
    std::vector<uint32_t> next(kProducers, 0);
    uint32_t total = 0;
    bool in_order = true;
    while (total < kProducers * kEach) {
        uint8_t r[64];
        uint16_t n;
        // Empty does not mean finished, because the producers may just be behind; only the total
        // ends the loop.
        if (sensorFrameRead(r, &n) != FRAME_RING_OK) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(n, 8);
        ASSERT_LT(r[0], kProducers);
        if (seq_of(r) != next[r[0]]) in_order = false;
        // Resumes from the number actually seen, so one gap does not upset every later comparison.
        // in_order keeps the failure.
        next[r[0]] = seq_of(r) + 1;
        ++total;
    }
    for (auto& t : producers) t.join();
    EXPECT_TRUE(in_order);
    // A final value of 20000 means the last record seen was number 19999.
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach);
    uint8_t r[64];
    uint16_t n;
    EXPECT_EQ(sensorFrameRead(r, &n), FRAME_RING_FAIL);
}

// The ring under test gets the waker w and every other ring gets a second one, so both a missing
// kick and a kick sent to the wrong ring are seen.
TEST_F(FrameRing, EveryStoredRecordKicksTheRingsWakerAndNothingElseDoes) {
    std::vector<uint8_t> out(2048);
    for (const auto& rc : quatt_rings()) {
        SCOPED_TRACE(rc.name);
        rc.init();
        const frame_ring_id id = ring_id(rc.name);
        frame_ring_waker w, other;
        // Binds all rings to the second waker first; the line after the loop then replaces the
        // binding of the one under test.
        for (int r = 0; r < FRAME_RING_COUNT; ++r) frame_ring_bind(static_cast<frame_ring_id>(r), &other);
        frame_ring_bind(id, &w);
        EXPECT_EQ(frame_ring_pending(id), 0);
        // A wait of zero does not block: it only asks whether a kick is stored.
        EXPECT_FALSE(w.wait_for(std::chrono::microseconds(0)));
        // A refused record wakes nobody.
        EXPECT_EQ(rc.write(record(1, 8).data(), 0), FRAME_RING_FAIL);
        EXPECT_FALSE(w.wait_for(std::chrono::microseconds(0)));
        ASSERT_EQ(rc.write(record(2, 16).data(), 16), FRAME_RING_OK);
        EXPECT_EQ(frame_ring_pending(id), 1);
        // The kick is kept for the next wait, however late, and used up by it.
        EXPECT_TRUE(w.wait_for(std::chrono::microseconds(0)));
        EXPECT_FALSE(w.wait_for(std::chrono::microseconds(0)));
        EXPECT_FALSE(other.wait_for(std::chrono::microseconds(0)));
        uint16_t n = 0;
        ASSERT_EQ(rc.read(out.data(), &n), FRAME_RING_OK);
        EXPECT_EQ(frame_ring_pending(id), 0);
        // The bindings are pointers to the two local wakers, so they are removed before those go
        // out of scope at the end of each pass.
        for (int r = 0; r < FRAME_RING_COUNT; ++r) frame_ring_bind(static_cast<frame_ring_id>(r), nullptr);
    }
}

TEST_F(FrameRing, AConsumerThatWaitsOnItsRingMissesNoRecord) {
    // The consumer never sleeps and looks: it reads until the ring is empty, then waits. A
    // record stored between its empty read and its wait must still end the wait at once; a lost
    // wake-up would leave it waiting out the long deadline.
    sensor_frame_init();
    frame_ring_waker w;
    // Bound before the first producer starts, so that no record can be stored without a waker to
    // kick.
    frame_ring_bind(FRAME_RING_SENSOR, &w);
    constexpr int kProducers = 3;
    constexpr uint32_t kEach = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p] {
            for (uint32_t i = 0; i < kEach; ++i) {
                uint8_t r[8];
                r[0] = static_cast<uint8_t>(p);
                std::memcpy(r + 4, &i, 4);
                while (sensorFrameWrite(r, 8) != FRAME_RING_OK) std::this_thread::yield();
                // A short pause after every 64th record lets the consumer drain the ring and reach
                // its wait. Without it the ring might seldom run empty, and the gap between the
                // empty read and the wait would hardly be tried.
                if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    uint32_t total = 0;
    int timed_out = 0;
    while (total < kProducers * kEach) {
        uint8_t r[64];
        uint16_t n;
        // Goes on reading while there are records, because several writes may be covered by a
        // single kick.
        if (sensorFrameRead(r, &n) == FRAME_RING_OK) {
            ++total;
            continue;
        }
        if (!w.wait_for(std::chrono::seconds(30)) && !frame_ring_pending(FRAME_RING_SENSOR)) ++timed_out;
        if (timed_out) break;
    }
    for (auto& t : producers) t.join();
    // Comes after the joins: a producer still storing would kick the waker through this binding.
    frame_ring_bind(FRAME_RING_SENSOR, nullptr);
    EXPECT_EQ(timed_out, 0);
    EXPECT_EQ(total, kProducers * kEach);
}

// Inside a frame_ring_kick_hold, kicks caused by the holding thread are put off until a flush or
// the end of the outermost hold. The steps build on one another, since each check uses up the kick
// it finds.
TEST_F(FrameRing, HeldKicksWakeAtTheFlushOrTheEndOfTheHold) {
    frame_init();
    mqtt_frame_init();
    sensor_frame_init();
    logFrameInit();
    // console_w belongs to no ring; it is kicked directly, to show that the hold covers such kicks
    // as well.
    frame_ring_waker log_w, report_w, sensor_w, tx_w, console_w;
    frame_ring_bind(FRAME_RING_LOG, &log_w);
    frame_ring_bind(FRAME_RING_MQTT, &report_w);
    frame_ring_bind(FRAME_RING_SENSOR, &sensor_w);
    frame_ring_bind(FRAME_RING_UART_TX, &tx_w);
    // Asks and clears at once: after a true answer the next call is false unless a new kick has
    // come in.
    auto kicked = [](frame_ring_waker& w) { return w.wait_for(std::chrono::microseconds(0)); };
    const uint8_t r[16] = {0xA3, 0x3A, 0x30, 0x01, 1, 2, 3, 4};
    uint8_t out[FRAME_LOG_PAYLOAD];
    uint16_t n;
    uint8_t type;
    {
        frame_ring_kick_hold hold;
        // Two records for one ring, but the flush owes its waker just one kick.
        ASSERT_EQ(logFrameWrite(r, 16, 1), FRAME_RING_OK);
        ASSERT_EQ(logFrameWrite(r, 16, 1), FRAME_RING_OK);
        ASSERT_EQ(mqttTxFrameWrite(r, 16, 0), FRAME_RING_OK);
        ASSERT_EQ(sensorFrameWrite(r, 16), FRAME_RING_OK);
        frame_ring_kick(console_w);
        // The frame for the bus does not wait for the reply.
        ASSERT_EQ(uartTxFrameWriteWithSource(r, 16, 1, 1, 0), FRAME_RING_OK);
        EXPECT_TRUE(kicked(tx_w));
        EXPECT_FALSE(kicked(log_w));
        EXPECT_FALSE(kicked(report_w));
        EXPECT_FALSE(kicked(sensor_w));
        EXPECT_FALSE(kicked(console_w));
        // Another thread's records are not held by this one's hold.
        std::thread([&] { ASSERT_EQ(logFrameWrite(r, 16, 1), FRAME_RING_OK); }).join();
        // This is the other thread's kick, and it is used up here. The true answer after the flush
        // must then come from the two records held in this thread.
        EXPECT_TRUE(kicked(log_w));
        // The reply is out: each waker kicked meanwhile is kicked, once.
        frame_ring_kick_flush();
        EXPECT_TRUE(kicked(log_w));
        EXPECT_TRUE(kicked(report_w));
        EXPECT_TRUE(kicked(sensor_w));
        EXPECT_TRUE(kicked(console_w));
        // A flush empties the list of held kicks, so a second one straight after it has nothing to
        // deliver.
        frame_ring_kick_flush();
        EXPECT_FALSE(kicked(log_w));
        EXPECT_FALSE(kicked(console_w));
        // An urgent kick is never kept.
        frame_ring_kick(console_w, true);
        EXPECT_TRUE(kicked(console_w));
        // An inner hold's end leaves the kick to the outer one.
        {
            frame_ring_kick_hold inner;
            ASSERT_EQ(mqttTxFrameWrite(r, 16, 0), FRAME_RING_OK);
        }
        // The inner scope has ended but the outer hold is still open. The kick for this record
        // arrives only after the outer scope closes.
        EXPECT_FALSE(kicked(report_w));
        // A ring that reaches half full wakes its reader at once: the reader must not fall
        // behind a long command and let the ring overflow.
        while (logFrameRead(out, &n, &type) == FRAME_RING_OK) {
        }
        // Counting starts from the ring just emptied. 512 / 2 - 1 is 255 records, one short of
        // half, so their kick is still held; the 256th reaches half and wakes the reader despite
        // the hold.
        for (int i = 0; i < 512 / 2 - 1; ++i) ASSERT_EQ(logFrameWrite(r, 16, 1), FRAME_RING_OK);
        EXPECT_FALSE(kicked(log_w));
        ASSERT_EQ(logFrameWrite(r, 16, 1), FRAME_RING_OK);
        EXPECT_TRUE(kicked(log_w));
    }
    // The end of the hold kicks what it kept.
    EXPECT_TRUE(kicked(report_w));
    // The kick at half full did not cancel the one owed for the held records, so log_w is kicked
    // once more.
    EXPECT_TRUE(kicked(log_w));
    // Without a hold every record kicks at once.
    ASSERT_EQ(sensorFrameWrite(r, 16), FRAME_RING_OK);
    EXPECT_TRUE(kicked(sensor_w));
    frame_ring_kick(console_w);
    EXPECT_TRUE(kicked(console_w));
    // The wakers are locals of this test, so no ring may keep a pointer to one after it returns.
    for (int i = 0; i < FRAME_RING_COUNT; ++i) frame_ring_bind(static_cast<frame_ring_id>(i), nullptr);
}

TEST_F(FrameRing, ThreadsStoringWhileTheProcessExitsStillFindTheirRings) {
    // Detached threads (the log writer, the link threads) go on storing and reading while exit
    // runs the static destructors; the rings must still be there for them. Under the address
    // sanitizer a ring freed at exit ends the child with its report instead of status 0.
    for (int round = 0; round < 8; ++round) {
        // Whether a thread touches a ring in the middle of the teardown is a matter of timing, so
        // the exit is tried eight times.
        SCOPED_TRACE(round);
        // The exit has to happen in a child, because it ends the whole process; the parent stays
        // alive to judge the status.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            frame_init();
            mqtt_frame_init();
            sensor_frame_init();
            deviceBusFrameInit();
            deviceStatusFrameInit();
            logFrameInit();
            // Static, so the detached threads can use it without capturing a local. The parent
            // never raises its own copy, so each child starts from 0.
            static std::atomic<int> started{0};
            for (int t = 0; t < 4; ++t) {
                std::thread([t] {
                    uint8_t r[16] = {0xA3, 0x3A, 0x30, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
                    uint8_t out[2048];
                    uint16_t n, sum;
                    uint8_t type;
                    started.fetch_add(1);
                    for (;;) {
                        // Threads 0 and 2 write while 1 and 3 read, so both sides of the rings are
                        // busy at exit. Full and empty results are ignored, since only continued
                        // access matters here.
                        if (t % 2 == 0) {
                            logFrameWrite(r, 16, 1);
                            uartTxFrameWriteWithSource(r, 16, 1, 1, 0);
                            mqttTxFrameWrite(r, 16, 0);
                            sensorFrameWrite(r, 16);
                            deviceStatusFrameWrite(r, 16);
                        } else {
                            logFrameRead(out, &n, &type);
                            uartTxFrameRead(out, &n, &sum, &type);
                            mqttTxFrameRead(out, &n, &type);
                            sensorFrameRead(out, &n);
                            deviceStatusFrameRead(out, &n);
                        }
                    }
                }).detach();
            }
            while (started.load() < 4) std::this_thread::yield();
            // Gives the threads time to get well into their loops before the exit begins.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // std::exit runs the static destructors while the detached threads keep going; _exit
            // would skip them and test nothing.
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A crash ends the child by a signal and a sanitizer report gives a non-zero status; both
        // fail here, and the message tells which it was.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ", signal "
            << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
}

// sleep_quiet_passes takes the length of a pass in microseconds, a function that says how many
// coming passes have nothing to do, and one to call for each pass slept through. It returns the
// number of those passes, once the next pass is due.
TEST_F(FrameRing, QuietPassesAreSleptThroughButNoPassComesEarly) {
    using clock = std::chrono::steady_clock;
    auto ms_since = [](clock::time_point t) {
        // The cast cuts to whole milliseconds, so a measured time is never rounded up and the
        // lower bounds below stay strict.
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
    };
    frame_ring_waker w;
    long counted = 0;
    auto count = [&] { ++counted; };
    // Not kicked: the quiet passes are counted, and the next pass is due after them.
    auto t0 = clock::now();
    EXPECT_EQ(w.sleep_quiet_passes(2000, [] { return 3L; }, count), 3);
    EXPECT_EQ(counted, 3);
    // Three quiet passes and the pause before the due one make 4 times 2 ms.
    EXPECT_GE(ms_since(t0), 8);
    // A kick that brings no work leaves the schedule as it was: a stream of records for a later
    // pass must not make the loop run its passes faster.
    counted = 0;
    // Kicked before the sleep, so the kick is already stored when the wait begins. It must still
    // last (2 + 1) times 2 ms.
    w.kick();
    t0 = clock::now();
    EXPECT_EQ(w.sleep_quiet_passes(2000, [] { return 2L; }, count), 2);
    EXPECT_GE(ms_since(t0), 6);
    // Work arriving in the middle: the passes that went by are counted, and the pass with the
    // work comes at its own time, not at once.
    counted = 0;
    std::atomic<bool> work{false};
    t0 = clock::now();
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(35));
        // Set before the kick, so that the loop finds the work when the kick makes it ask again.
        work = true;
        w.kick();
    });
    // Until the work arrives the answer is 100000 passes of 10 ms, about 1000 s, so only the kick
    // can end the sleep in reasonable time.
    const long slept = w.sleep_quiet_passes(10000, [&] { return work ? 0L : 100000L; }, count);
    const long waited = ms_since(t0);
    producer.join();
    EXPECT_EQ(slept, counted);
    // Far above the handful of passes expected, to allow for a slow machine, yet far below the
    // 100000 that a missed kick would give.
    EXPECT_LT(slept, 1000);
    // With work arriving at about 35 ms, three passes have gone by at 10, 20 and 30 ms and the
    // fourth is due at 40, which is (3 + 1) * 10.
    EXPECT_GE(waited, (slept + 1) * 10);
    // Nothing quiet: one pass's pause, as a loop without a waker would sleep.
    t0 = clock::now();
    // With a count of 0 the call still waits one full pass of 5 ms, so a loop with constant work
    // does not spin.
    EXPECT_EQ(w.sleep_quiet_passes(5000, [] { return 0L; }, count), 0);
    EXPECT_GE(ms_since(t0), 5);
}

}  // namespace
