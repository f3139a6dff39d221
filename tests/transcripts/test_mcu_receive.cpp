// Broken frames from the MCU over the real receive thread: a wrong CRC, a wrong end pair or an
// impossible length are dropped without effect, a frame split over two reads and a frame after
// garbage still arrive.
#include "transcript.h"

using transcript::LinkFixture;

namespace {
const orvsim::Bytes kVersion{0x00, 0x00, 0x00, 0x00, 0x00, 0xF1, 0xF1, 0x01, 0x1B};
}

TEST_F(LinkFixture, BrokenFramesAreDroppedAndGoodOnesStillArrive) {
    start_sim(115200);
    ASSERT_EQ(uart2_dali_init(), 0);
    sim().clear_transcript();
    step("broken version answers and acknowledgements: crc, end pair, length");
    auto confirmed_within = [](int ms) {
        for (int i = 0; i < ms / 10 && !initUartBaudFlag.load(); ++i) usleep(10000);
        return initUartBaudFlag.load() == 1;
    };
    for (const char* kind : {"crc", "end", "length"}) {
        initUartBaudFlag.store(0);
        ASSERT_TRUE(sim().send_malformed(kind, 0xFE82, kVersion));
        EXPECT_FALSE(confirmed_within(300)) << kind;
        // An acknowledgement-shaped frame with a broken CRC paces nothing either.
        mcuResFlag.store(0);
        ASSERT_TRUE(sim().send_malformed(kind, 0x1F02, {0x00, 0x02, 0x00}));
        usleep(100000);
        EXPECT_EQ(mcuResFlag.load(), 0) << kind;
    }
    step("version answers split in two and behind garbage");
    for (const char* kind : {"split", "garbage"}) {
        initUartBaudFlag.store(0);
        ASSERT_TRUE(sim().send_malformed(kind, 0xFE82, kVersion));
        EXPECT_TRUE(confirmed_within(500)) << kind;
    }
    transcript::expect_golden(transcript::exchange(sim()));
}
