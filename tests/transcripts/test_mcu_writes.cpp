// Transcripts of writes over a running link: a direct write, queued frames paced by the MCU's
// acknowledgements, search exclusivity (queued frames held, not lost) and update exclusivity.
#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <set>

#include "dali/dali_cmd.h"
#include "transcript.h"
#include "dali/mcu_frame.h"

namespace {

using orvsim::Bytes;
using orvsim::pack_frame;
using transcript::LinkFixture;

const char* kBuses = R"({"buses":[{"channel":1,"gear":[{"short":0,"level":0},{"short":1,"level":0}]}]})";

Bytes dapc(uint8_t sa, uint8_t level) { return pack_frame(0xA3, 0x3A, 0x1F02, {0x00, 0x01, uint8_t(sa << 1), level}); }

// An MCU at 1,500,000 baud: the link finds it after the 3 s at 115200.
class Writes : public transcript::LinkFixture {
protected:
    void SetUp() override {
        start_sim(1500000, kBuses);
        uart2_dali_init();
        // Let the send thread settle, then compare only what the scenario exchanges.
        usleep(100000);
        sim().clear_transcript();
    }
    int write(const Bytes& f) { return uart_dali_write(f.data(), static_cast<uint16_t>(f.size())); }
    int queue(const Bytes& f, uint16_t cmdSum, uint8_t cmdType) {
        return uartTxFrameWrite(f.data(), static_cast<uint16_t>(f.size()), cmdSum, cmdType);
    }
    uint8_t level(uint8_t sa) {
        uint8_t l = 0;
        sim().with_bus(1, [&](orvsim::DaliBus& b, uint64_t now) { l = b.find(sa)->level_at(now); });
        return l;
    }
    std::vector<uint64_t> times_of(const std::string& prefix) {
        std::vector<uint64_t> t;
        for (auto& l : sim().transcript())
            if (l.text.compare(0, prefix.size(), prefix) == 0) t.push_back(l.ms);
        return t;
    }
};

// This process's descriptors open on the terminal that path names.
std::set<int> fds_on(const std::string& path) {
    std::set<int> fds;
    char want[PATH_MAX];
    char got[PATH_MAX];
    const ssize_t wn = readlink(path.c_str(), want, sizeof want - 1);
    if (wn <= 0) return fds;
    want[wn] = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return fds;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), got, sizeof got - 1);
        if (n <= 0) continue;
        got[n] = 0;
        if (std::string(got) == want) fds.insert(std::stoi(e->d_name));
    }
    closedir(d);
    return fds;
}

}  // namespace

TEST_F(LinkFixture, TheLinkIsNonBlockingFromItsOpenAndAWriteChangesNoFlags) {
    // A frame written costs no flag changes: the link's descriptor is non-blocking from its
    // open and stays so across writes, while its reads still follow poll.
    start_sim(115200, kBuses);
    const std::string port = root_.path("/dev/ttyS2");
    const std::set<int> before = fds_on(port);
    ASSERT_EQ(uart2_dali_init(), 0);
    std::set<int> link;
    for (int fd : fds_on(port))
        if (!before.count(fd)) link.insert(fd);
    ASSERT_EQ(link.size(), 1u);
    const int fd = *link.begin();
    const Bytes on = dapc(0, 200);
    EXPECT_EQ(uart_dali_write(on.data(), static_cast<uint16_t>(on.size())), static_cast<int>(on.size()));
    ASSERT_TRUE(wait_lines("<< A2", 1, 1000));
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // The MCU's answers are still read.
    EXPECT_EQ(uartTxFrameWrite(on.data(), static_cast<uint16_t>(on.size()), 4, 1), FRAME_RING_OK);
    ASSERT_TRUE(wait_lines("<< A2", 2, 1000));
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(Writes, DirectAndQueuedFramesWithTheirAcknowledgements) {
    step("a direct write: level 200 to short address 0");
    const Bytes on = dapc(0, 200);
    EXPECT_EQ(write(on), static_cast<int>(on.size()));
    ASSERT_TRUE(wait_lines("<< ", 1, 1000));
    EXPECT_EQ(level(0), 200);

    // Queued, cmdType 1 and a short frame list: written once, then the acknowledgement.
    step("a queued frame: level 0 to short address 0, written once");
    const Bytes off = dapc(0, 0);
    EXPECT_EQ(queue(off, 4, 1), FRAME_RING_OK);
    ASSERT_TRUE(wait_lines("<< ", 2, 1000));
    usleep(400000);  // no second write follows
    EXPECT_EQ(level(0), 0);

    // cmdType 1 with more than 64 bytes of payload goes out a second time 300 ms later.
    Bytes many{0x00, 0x01};
    for (int i = 0; i < 40; ++i) {
        many.push_back(0x03);  // short address 1, then alternating arc levels
        many.push_back(static_cast<uint8_t>(i % 2 ? 100 : 50));
    }
    step("a queued frame of 80 payload bytes, written twice");
    const Bytes big = pack_frame(0xA3, 0x3A, 0x1F02, many);
    EXPECT_EQ(queue(big, static_cast<uint16_t>(many.size()), 1), FRAME_RING_OK);
    ASSERT_TRUE(wait_lines("<< ", 4, 2000));
    auto sent = times_of(">> A3 3A 1F 02 00 52");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GE(sent[1] - sent[0], 250u);
    EXPECT_LE(sent[1] - sent[0], 1000u);
    transcript::expect_golden(transcript::exchange(sim()));
}

TEST_F(Writes, SearchExclusivityPassesMaintenanceFramesAndHoldsQueuedOnes) {
    dali_search_bus_exclusive_set(1);
    step("during a search: a direct write refused, a maintenance probe passes, a queued frame waits");
    const Bytes on = dapc(1, 150);
    EXPECT_EQ(write(on), 0);  // not sent, by rule
    uint8_t probe[17];
    const uint8_t pl[7] = {0, 0, 0, 0, 0, 0x80, 0x02};
    mcu_frame_pack(0xA7, 0x7A, 0xFE82, pl, 7, probe, sizeof probe);
    EXPECT_EQ(uart_dali_write(probe, sizeof probe), 17);
    EXPECT_EQ(queue(on, 4, 1), FRAME_RING_OK);
    usleep(300000);
    EXPECT_EQ(sim().count(">> A3"), 0u);  // held while the search has the link
    step("the search ends: the queued frame goes out");
    dali_search_bus_exclusive_set(0);
    ASSERT_TRUE(wait_lines(">> A3", 1, 1000));
    ASSERT_TRUE(wait_lines("<< A2", 1, 1000));
    EXPECT_EQ(level(1), 150);
    transcript::expect_golden(transcript::exchange(sim()));
}

TEST_F(Writes, UpdateExclusivityRefusesNormalWrites) {
    dali_search_bus_exclusive_set(1);
    errno = 0;
    EXPECT_EQ(uart_mcu_ota_exclusive(1), -1);  // not during a search
    EXPECT_EQ(errno, EBUSY);
    dali_search_bus_exclusive_set(0);
    gDaliCmdFlagObj.deleteHandleFlag = 1;
    EXPECT_EQ(uart_mcu_ota_exclusive(1), -1);  // nor during a device deletion
    gDaliCmdFlagObj.deleteHandleFlag = 0;

    ASSERT_EQ(uart_mcu_ota_exclusive(1), 0);
    EXPECT_EQ(uart_mcu_ota_is_active(), 1);
    EXPECT_EQ(uart_mcu_ota_exclusive(1), -1);  // already held
    const Bytes on = dapc(0, 254);
    errno = 0;
    EXPECT_EQ(write(on), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(queue(on, 4, 1), FRAME_RING_FAIL);
    step("during an update: only update frames are written");
    const Bytes ota = pack_frame(0xA7, 0x7A, 0xFE10, {0x00, 0x00, 0x00, 0x00, 0x01, 0x02});
    EXPECT_EQ(uart_mcu_ota_write(ota.data(), static_cast<uint16_t>(ota.size())), static_cast<int>(ota.size()));
    ASSERT_TRUE(wait_lines(">> A7 7A FE 10", 1, 1000));
    ASSERT_EQ(uart_mcu_ota_exclusive(0), 0);
    EXPECT_EQ(uart_mcu_ota_is_active(), 0);
    errno = 0;
    EXPECT_EQ(uart_mcu_ota_write(ota.data(), static_cast<uint16_t>(ota.size())), -1);  // only while held
    EXPECT_EQ(errno, EBUSY);
    step("the update ends: a normal write goes out");
    EXPECT_EQ(write(on), static_cast<int>(on.size()));
    ASSERT_TRUE(wait_lines("<< A2", 1, 1000));
    transcript::expect_golden(transcript::exchange(sim()));
}

TEST_F(Writes, PollFramesGiveWayToControlTraffic) {
    const Bytes q = pack_frame(0xA3, 0x3A, 0x2000, {0x00, 0x01, 0x01, 0x90});
    gDaliCmdFlagObj.mqttContrlFlag = 1;
    EXPECT_EQ(uart_dali_write_with_source(q.data(), static_cast<uint16_t>(q.size()), DALI_CONTROL_SOURCE_POLL), 0);
    gDaliCmdFlagObj.mqttContrlFlag = 0;
    gDaliCmdFlagObj.uartFrameFlag = 1;
    EXPECT_EQ(uart_dali_write_with_source(q.data(), static_cast<uint16_t>(q.size()), DALI_CONTROL_SOURCE_POLL), 0);
    gDaliCmdFlagObj.uartFrameFlag = 0;
    EXPECT_EQ(uart_dali_write_with_source(q.data(), static_cast<uint16_t>(q.size()), DALI_CONTROL_SOURCE_POLL),
              static_cast<int>(q.size()));
    // The MCU answers a background status query with the poll start pair.
    ASSERT_TRUE(wait_lines("<< A4 4A 20 00", 1, 1000));
    EXPECT_EQ(sim().count(">> "), 1u);
}
