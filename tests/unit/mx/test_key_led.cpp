// The key line's value file, read every 10 ms through a file kept open: writes in place are seen
// at the next read, and a file replaced or removed at its path is followed within about a second.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "board/key_led.h"
#include "testutil/temp_root.h"

using namespace std::chrono_literals;

namespace {

constexpr int kPin = 11;
const std::string kValue = "/sys/class/gpio/gpio11/value";

bool soon(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// Written where the reader has it open, as a board's line changes its value.
void write_in_place(const TempRoot& root, const char* text) {
    std::fstream f(root.path(kValue), std::ios::in | std::ios::out);
    f << text;
}

// A new file at the path: the old one the reader may hold is gone from it.
void replace(const TempRoot& root, const char* text) {
    const std::string tmp = root.path(kValue + ".new");
    std::ofstream(tmp) << text;
    ASSERT_EQ(rename(tmp.c_str(), root.path(kValue).c_str()), 0);
}

TEST(KeyLine, ReadsFollowTheFileAtItsPath) {
    TempRoot root;
    root.mkdir("/sys/class/gpio/gpio11");
    EXPECT_EQ(gpio_read(kPin), -1);  // not there yet
    root.write(kValue, "1\n");
    EXPECT_EQ(gpio_read(kPin), 1);
    for (const char* v : {"0\n", "1\n", "0\n"}) {
        write_in_place(root, v);
        EXPECT_EQ(gpio_read(kPin), v[0] - '0') << "a write in place is seen at the next read";
    }
    replace(root, "1\n");
    EXPECT_TRUE(soon([] { return gpio_read(kPin) == 1; })) << "a replaced file is followed";
    write_in_place(root, "0\n");
    EXPECT_EQ(gpio_read(kPin), 0) << "and read in place from then on";
    ASSERT_EQ(unlink(root.path(kValue).c_str()), 0);
    EXPECT_TRUE(soon([] { return gpio_read(kPin) == -1; })) << "a removed line reads as failed";
    root.write(kValue, "1\n");
    EXPECT_TRUE(soon([] { return gpio_read(kPin) == 1; })) << "and comes back when it is there again";
}

}  // namespace
