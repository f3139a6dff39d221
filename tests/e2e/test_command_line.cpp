// The real programs' command line: on a board they take no arguments, so any argument but
// --version and --help gets a usage on stderr and status 2, and neither touches a file before it
// has checked its arguments (a `--help` on a development machine must not start a gateway on the
// host).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;  // exit status, -1 when it did not exit by itself
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs binary with the given (already quoted) arguments in an empty working directory under an
// empty root; a program that starts the gateway instead is ended by the timeout.
Outcome run(const std::string& binary, const std::string& args, const fs::path& root, const fs::path& cwd,
        const fs::path& outs) {
    std::string cmd = "cd " + quote(cwd) + " && ORVANTIK_ROOT=" + quote(root) + " timeout -s KILL 20 " +
                      quote(binary) + " " + args + " >" + quote(outs / "out") + " 2>" + quote(outs / "err");
    int w = std::system(cmd.c_str());
    Outcome r;
    if (WIFEXITED(w) && WEXITSTATUS(w) != 137 && WEXITSTATUS(w) != 124) r.status = WEXITSTATUS(w);
    r.out = slurp(outs / "out");
    r.err = slurp(outs / "err");
    return r;
}

struct Program {
    std::string name;
    std::string binary;
    std::string version;
    std::string demo;
};
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class CommandLine : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        if (GetParam().binary.empty()) GTEST_SKIP() << "not built";
        char t[] = "/tmp/orv-cli-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        base = t;
        fs::create_directories(base / "root");
        fs::create_directories(base / "cwd");
        fs::create_directories(base / "outs");
    }
    void TearDown() override {
        std::error_code ec;
        if (!base.empty()) fs::remove_all(base, ec);
    }
    bool nothing_created() const { return fs::is_empty(base / "root") && fs::is_empty(base / "cwd"); }
    fs::path base;
};

TEST_P(CommandLine, UnknownArgumentsGetUsageAndStatus2CreatingNothing) {
    const Program& p = GetParam();
    struct Case {
        std::string args;
        const char* blamed;
    };
    const Case cases[] = {{"--bogus", "--bogus"},       {"start", "start"},           {"--version=1", "--version=1"},
                          {"-V", "-V"},                 {"--version extra", "extra"}, {"--help extra", "extra"},
                          {"--version --version", "--version"}};
    for (const auto& c : cases) {
        Outcome r = run(p.binary, c.args, base / "root", base / "cwd", base / "outs");
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_NE(r.err.find("unknown argument '" + std::string(c.blamed) + "'"), std::string::npos)
            << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find("usage: " + p.name), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_TRUE(nothing_created()) << c.args;
    }
}

TEST_P(CommandLine, HelpPrintsUsageOnStdoutAndStatus0CreatingNothing) {
    const Program& p = GetParam();
    for (const char* arg : {"--help", "-h"}) {
        Outcome r = run(p.binary, arg, base / "root", base / "cwd", base / "outs");
        EXPECT_EQ(r.status, 0) << arg << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, "") << arg;
        EXPECT_NE(r.out.find("usage: " + p.name), std::string::npos) << arg << "\n" << r.out;
        EXPECT_NE(r.out.find("ORVANTIK_ROOT"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("README.md"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(" + p.demo + ")"), std::string::npos) << r.out;
        EXPECT_TRUE(nothing_created()) << arg;
    }
}

TEST_P(CommandLine, VersionPrintsNameAndVersionAndStatus0CreatingNothing) {
    const Program& p = GetParam();
    Outcome r = run(p.binary, "--version", base / "root", base / "cwd", base / "outs");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, p.name + " " + p.version + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(nothing_created());
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLine,
                         ::testing::Values(Program{"ORVANTIK-QUATT", e2e::quatt_binary(), "1.27", "scripts/demo"},
                                           Program{"ORVANTIK-MX", e2e::mx_binary(), "3.87", "scripts/demo mx"}),
                         [](const auto& param_info) { return param_info.index == 0 ? std::string("Quatt") : std::string("Mx"); });

}  // namespace
