// The bus monitor's record cutter, fed byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dali/uart7.h"

namespace {

// The records the cutter completes from text, and how many it dropped as oversized.
struct Cut {
    std::vector<std::string> records;
    int oversized = 0;
};
Cut cut(const std::string& text) {
    dali_monitor_record_t r;
    Cut c;
    for (char ch : text) {
        int e = dali_monitor_cut(r, static_cast<uint8_t>(ch));
        if (e == MONITOR_CUT_COMPLETE) c.records.push_back(r.text);
        if (e == MONITOR_CUT_OVERSIZE) ++c.oversized;
    }
    return c;
}

}  // namespace

TEST(MonitorCutter, RecordsCompleteAtTheirTimeField) {
    using V = std::vector<std::string>;
    struct Case {
        std::string in;
        V out;
    } cases[] = {
        {"#x|12ms", {"#x|12ms"}},
        {"#DALI16 >> FF 25| \t 7ms\r\n", {"#DALI16 >> FF 25| \t 7ms"}},
        {"noise#a|1msmore#b|2ms", {"#a|1ms", "#b|2ms"}},
        {"#x 12ms\n", {}},          // no bar
        {"#x|ms\n", {}},            // no digit
        {"#|5ms", {"#|5ms"}},       // the bar may follow the "#"
        {"#12ms", {}},              // digits reaching back to the start
        {"#a|1", {}},               // not finished
        {"#a#b|1ms", {"#b|1ms"}},   // a new "#" abandons the first
        {"#a|1\rms#c|3ms", {"#c|3ms"}},  // a line end abandons
        {std::string("#a|", 3) + std::string(1, '\0') + "1ms", {}},
        {"#a|12msms", {"#a|12ms"}},  // bytes after a complete record wait for the next "#"
    };
    for (const auto& c : cases) EXPECT_EQ(cut(c.in).records, c.out) << c.in;
}

TEST(MonitorCutter, OversizedRecordsAreDroppedAtTheNextByte) {
    std::string big = "#" + std::string(958, 'a');  // 959 characters
    Cut c = cut(big);
    EXPECT_TRUE(c.records.empty());
    EXPECT_EQ(c.oversized, 0);
    c = cut(big + "|1ms#ok|2ms");
    EXPECT_EQ(c.oversized, 1);
    EXPECT_EQ(c.records, std::vector<std::string>{"#ok|2ms"});
    // A record of exactly 959 characters still completes.
    std::string edge = "#" + std::string(953, 'b') + "| 1m";  // 958
    EXPECT_EQ(cut(edge + "s").records.size(), 1u);
}
