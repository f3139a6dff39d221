// The hand-made pieces of a trace line's prefix beside what printf writes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/log_line.h"

namespace {

TEST(LogLine, NumbersAsPrintfWritesThem) {
    for (long v : {0L, 1L, -1L, 9L, 10L, -10L, 999L, 123456L, 2147483647L, -2147483648L, LONG_MAX, LONG_MIN}) {
        char want[32], got[32];
        snprintf(want, sizeof want, "%ld", v);
        const std::string g(got, log_put_int(got, v));
        EXPECT_EQ(g, want);
    }
}

TEST(LogLine, DateAsPrintfWritesItAcrossSeconds) {
    // A second after another, a day boundary and a jump back: the kept text never outlives its second.
    const time_t start = 1767225599;  // 31 Dec 2025 23:59:59 UTC
    for (time_t t : {start, start, start + 1, start + 86400 * 40 + 3725, start - 1, start}) {
        struct tm tm{};
        localtime_r(&t, &tm);
        char want[32], got[32];
        snprintf(want, sizeof want, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                 tm.tm_sec);
        const std::string g(got, log_put_date(got, t));
        EXPECT_EQ(g, want) << t;
    }
}

}  // namespace
