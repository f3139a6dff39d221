// Transcript of the device poll route over the running link: a round through a small
// installation (two lights and an input device on channel 0) asks each light for its status,
// reads its energy counter and both diagnostics banks in 2-byte background steps, then asks the
// input device for its status. A command in the middle of the round holds the background frames
// back; after 500 ms of quiet the walk asks the interrupted light again and finishes the round.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "common/timer.h"
#include "dali/dali_poll.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_poll.h"
#include "transcript.h"

namespace {

using orvsim::Bytes;

const char* kBuses = R"({"buses":[{"channel":0,"gear":[
    {"short":0,"type":6,"level":0},
    {"short":1,"type":8,"level":0}],
    "inputs":[{"short":2,"instances":[3]}]}]})";

class PollRoute : public transcript::LinkFixture {
protected:
    void SetUp() override {
        setenv("ORVANTIK_TEST_POLL_WAIT_CALLS", "3", 1);
        root_.mkdir("/DALI");
        board_common_infor.boardBusType = 1;
        start_link(115200, kBuses);
        public_bus_device_init();
        device_sql_init();
        dev_paramer_db_init();
        device_poll_reset();
        poll_runtime_reset();
        system_timer_reset();
        for (auto [type, addr] : std::vector<std::pair<uint16_t, uint16_t>>{{DEV_TYPE_DIMMER, 0}, {DEV_TYPE_CCT, 1}}) {
            device_infor_class d{};
            d.dt = 1;
            d.mDevType = type;
            d.mCode = device_mcode_by_type(type);
            d.mDevAddr = addr;
            insert_bus_device_public(d, device_parame_t{}, device_data_class{}, 2);
        }
        device_infor_class in{};
        in.dt = 2;
        in.mDevType = DEV_TYPE_MOTION;
        in.mCode = DT_INPUT_E;
        in.mDevAddr = 2;
        in.instanceValue = 1;
        insert_bus_device_public(in, device_parame_t{}, device_data_class{}, 2);
        sim().with_bus(0, [](orvsim::DaliBus& b, uint64_t) {
            for (auto& g : b.gear) {
                g.energy_counter = 1000 + g.short_addr;  // Wh
                g.bank205[9] = 50;                       // 50 Hz supply
                g.bank206[19] = 0;                       // no lamp failure
            }
        });
        usleep(100000);
        sim().clear_transcript();
    }
    void TearDown() override {
        unsetenv("ORVANTIK_TEST_POLL_WAIT_CALLS");
        transcript::LinkFixture::TearDown();
    }
    // One call of the route (100 ms apart on a board, 20 ms here), then until every frame the
    // gateway sent has been answered.
    void call() {
        system_handle();
        sim().wait_for(
            [](const std::vector<orvsim::TranscriptLine>& lines) {
                size_t out = 0, in = 0;
                for (auto& l : lines) {
                    if (l.text.rfind(">> ", 0) == 0) ++out;
                    if (l.text.rfind("<< ", 0) == 0) ++in;
                }
                return in >= out;
            },
            2000);
        usleep(20000);
    }
    // Calls until the transcript holds n lines starting with prefix (at most limit calls).
    bool call_until(const std::string& prefix, size_t n, int limit = 400) {
        for (int i = 0; i < limit; ++i) {
            if (sim().count(prefix) >= n) return true;
            call();
        }
        return sim().count(prefix) >= n;
    }
    void step(const std::string& what) { steps_.push_back({sim().transcript().size(), "-- " + what}); }
    std::vector<std::string> with_steps() {
        std::vector<std::string> out;
        const std::vector<std::string> lines = sim().transcript_text();
        size_t s = 0;
        for (size_t i = 0; i <= lines.size(); ++i) {
            while (s < steps_.size() && steps_[s].first == i) out.push_back(steps_[s++].second);
            if (i < lines.size()) out.push_back(lines[i]);
        }
        return out;
    }
    uint64_t ms_of(const std::string& prefix, size_t nth) {
        size_t k = 0;
        for (auto& l : sim().transcript())
            if (l.text.rfind(prefix, 0) == 0 && k++ == nth) return l.ms;
        return 0;
    }
    std::vector<std::pair<size_t, std::string>> steps_;
};

const std::string kQueryGear0 = ">> A3 3A 20 00 00 04 00 00 01 90";
const std::string kBankStep = ">> A3 3A 22 81";

TEST_F(PollRoute, RoundIsHeldBackByCommandsAndResumesAfterQuiet) {
    step("after its wait the round asks light 0 for its status, reads its energy counter (bank 203, "
         "offset 4, 7 bytes) and starts on its diagnostics bank 205");
    ASSERT_TRUE(call_until(kBankStep, 6)) << transcript::join(sim().transcript_text());
    call();

    step("a command goes out: the bank read is dropped and nothing is polled for 500 ms");
    const Bytes on = orvsim::pack_frame(0xA3, 0x3A, 0x1F02, {0x00, 0x00, 0x02, 0xFE});
    const uint64_t control_ms = sim().now_ms();
    ASSERT_EQ(uart_dali_write_with_source(on.data(), static_cast<uint16_t>(on.size()), DALI_CONTROL_SOURCE_MQTT),
              static_cast<int>(on.size()));
    ASSERT_TRUE(wait_lines("<< A2 2A 1F 02", 1, 2000));
    const size_t sent = sim().count(">> ");
    for (int i = 0; i < 15; ++i) call();  // 300 ms and more of calls
    EXPECT_EQ(sim().count(">> "), sent);

    step("after 500 ms of quiet light 0 is asked again, then light 1, then the input device");
    ASSERT_TRUE(call_until(kQueryGear0, 2));
    EXPECT_GE(ms_of(kQueryGear0, 1), control_ms + 500);
    ASSERT_TRUE(call_until(">> A3 3A 30 00 00 05 00 00 05 FE 30", 1, 600));
    call();  // its answer ends the round
    transcript::expect_golden(with_steps());
}

}  // namespace
