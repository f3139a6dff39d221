// Golden files of the MCU transcript tests (tests/transcripts/golden/<name>.txt): comparison,
// or with ORV_UPDATE_GOLDEN=1 rewriting; a changed transcript is reviewed like code.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace transcript {

inline std::string golden_path(const std::string& name) {
    return std::string(ORV_SOURCE_DIR) + "/tests/transcripts/golden/" + name + ".txt";
}

inline std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
}

inline void expect_golden(const std::string& name, const std::vector<std::string>& lines) {
    const std::string got = join(lines);
    const std::string path = golden_path(name);
    if (const char* u = std::getenv("ORV_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        std::ofstream(path, std::ios::binary) << got;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing golden file " << path << "; transcript was:\n" << got;
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), got) << "transcript " << name << " differs from " << path;
}

}  // namespace transcript
