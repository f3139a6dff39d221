// Golden files of the MCU transcript tests (tests/transcripts/golden/<Suite>.<Test>.txt, named
// after the test that writes them): comparison, or with ORV_UPDATE_GOLDEN=1 rewriting. A
// mismatch writes what the test saw to <name>.out beside the golden file, for a diff; a changed
// transcript is reviewed like code.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace transcript {

inline std::string golden_path(const std::string& name, const char* ext = ".txt") {
    return std::string(ORV_SOURCE_DIR) + "/tests/transcripts/golden/" + name + ext;
}

// "<Suite>.<Test>" of the running test.
inline std::string current_test_name() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : "unknown";
}

inline std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
}

// Single-bus frames on a four-channel line ("?? A1 1A ... (garbage)") cannot come from the
// program under test: another test's program reopened a pty number this test was given later.
inline std::vector<std::string> without_foreign_frames(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    const std::string tail = "(garbage)";
    for (const auto& l : lines)
        if (!(l.rfind("?? A1 1A ", 0) == 0 && l.size() >= tail.size() &&
              l.compare(l.size() - tail.size(), tail.size(), tail) == 0))
            out.push_back(l);
    return out;
}

inline void expect_golden_named(const std::string& name, const std::vector<std::string>& all_lines) {
    const std::vector<std::string> lines = without_foreign_frames(all_lines);
    const std::string got = join(lines);
    const std::string path = golden_path(name);
    const std::string out_path = golden_path(name, ".out");
    if (const char* u = std::getenv("ORV_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        std::ofstream(path, std::ios::binary) << got;
        std::remove(out_path.c_str());
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    if (in.good()) ss << in.rdbuf();
    if (in.good() && ss.str() == got) {
        std::remove(out_path.c_str());
        return;
    }
    std::ofstream(out_path, std::ios::binary) << got;
    ASSERT_TRUE(in.good()) << "missing golden file " << path << "; transcript written to " << out_path;
    EXPECT_EQ(ss.str(), got) << "transcript differs from " << path << "; see " << out_path;
}

// The golden file of the running test.
inline void expect_golden(const std::vector<std::string>& lines) { expect_golden_named(current_test_name(), lines); }

}  // namespace transcript
