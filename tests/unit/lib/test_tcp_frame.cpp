// The TCP frame reader: frames cut at "endl\r\n" however the bytes are split, the bound on what a
// client may leave unfinished, and a frame too long dropped whole with its tail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcp/tcp_frame.h"

namespace {

struct Collect {
    std::vector<std::string> frames;
    std::function<void(const char*, size_t)> fn() {
        return [this](const char* t, size_t n) {
            EXPECT_EQ(t[n], '\0');
            frames.emplace_back(t, n);
        };
    }
};

// Feeds the stream in pieces of chunk bytes.
std::vector<std::string> split_feed(const std::string& stream, size_t chunk, size_t limit, int* overflows = nullptr) {
    tcp_frame_reader r(limit);
    Collect c;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        auto res = r.feed(stream.data() + at, std::min(chunk, stream.size() - at), c.fn());
        if (overflows && res.overflow) ++*overflows;
    }
    return c.frames;
}

TEST(TcpFrame, EncodeAppendsTheSixBytes) {
    EXPECT_EQ(tcp_frame_encode("{}", 2), std::string("{}endl\r\n"));
    EXPECT_EQ(tcp_frame_encode("", 0), std::string("endl\r\n"));
}

TEST(TcpFrame, FramesComeOutInOrderHoweverTheBytesAreSplit) {
    const std::string stream = "{\"a\":1}endl\r\n{\"b\":\"endl\"}endl\r\nendl\r\n{\"c\":3}endl\r\n{\"partial\"";
    for (size_t chunk : {1u, 2u, 3u, 5u, 6u, 7u, 13u, 1000u}) {
        SCOPED_TRACE(chunk);
        auto f = split_feed(stream, chunk, 1 << 20);
        // An empty frame between two terminators is no frame.
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0], "{\"a\":1}");
        EXPECT_EQ(f[1], "{\"b\":\"endl\"}");
        EXPECT_EQ(f[2], "{\"c\":3}");
    }
}

TEST(TcpFrame, BytesWithoutTerminatorAreKeptAndNeverHanded) {
    tcp_frame_reader r(100);
    Collect c;
    r.feed("{\"a\":1}endl\r", 12, c.fn());
    EXPECT_TRUE(c.frames.empty());
    EXPECT_TRUE(r.partial());
    EXPECT_EQ(r.kept(), 12u);
    r.feed("\n", 1, c.fn());
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_FALSE(r.partial());
}

TEST(TcpFrame, ANulByteDoesNotHideTheTerminator) {
    std::string stream("{\"a\":\0 1}endl\r\n{\"b\":2}endl\r\n", 28);
    auto f = split_feed(stream, 4, 100);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].size(), 9u);
    EXPECT_EQ(f[1], "{\"b\":2}");
}

TEST(TcpFrame, AFrameLongerThanTheLimitIsDroppedWholeAndTheNextOneHandled) {
    const size_t limit = 1000;
    // The tail of the long frame holds what would parse as a command of its own.
    const std::string big = std::string(limit + 1 - 13, 'x') + "{\"cmd\":\"bad\"}";
    ASSERT_EQ(big.size(), limit + 1);
    const std::string stream = "{\"a\":1}endl\r\n" + big + "endl\r\n{\"b\":2}endl\r\n";
    for (size_t chunk : {1u, 7u, 100u, 999u, 1000u, 1001u, 5000u}) {
        SCOPED_TRACE(chunk);
        int overflows = 0;
        auto f = split_feed(stream, chunk, limit, &overflows);
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0], "{\"a\":1}");
        EXPECT_EQ(f[1], "{\"b\":2}");
        EXPECT_EQ(overflows, 1);
    }
    // A frame of exactly the limit is a frame.
    auto f = split_feed(std::string(limit, 'y') + "endl\r\n", 333, limit);
    ASSERT_EQ(f.size(), 1u);
}

TEST(TcpFrame, KeptBytesNeverPassTheLimit) {
    tcp_frame_reader r(64);
    Collect c;
    const std::string junk(50, 'z');
    for (int i = 0; i < 100; ++i) {
        r.feed(junk.data(), junk.size(), c.fn());
        EXPECT_LE(r.kept(), 64u);
    }
    EXPECT_TRUE(c.frames.empty());
    EXPECT_TRUE(r.partial());
    // The terminator ends the dropped frame; what follows is read afresh.
    r.feed("endl\r\n{}endl\r\n", 14, c.fn());
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], "{}");
    EXPECT_FALSE(r.partial());
}

}  // namespace
