// The shell examples of docs/ as a reader runs them: every ```sh quatt (or ```sh mx) block of a
// page runs, in the page's order, in the namespace of a demo of that program (as the reader's
// second terminal does after the demo's nsenter line), with SERIAL, PASSWORD and ROOT replaced
// by what the demo printed, from a folder where build-demo/ and tests/ are at hand. A block must
// end with status 0 and print no refusal of the BACnet test client.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "demo_run.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;

struct Block {
    int line = 0;
    std::string program;  // "quatt" or "mx"
    std::string text;
};

std::vector<std::string> doc_pages() {
    std::vector<std::string> pages;
    DIR* d = opendir((e2e::source_dir() + "/docs").c_str());
    if (!d) return pages;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) pages.push_back(name);
    }
    closedir(d);
    std::sort(pages.begin(), pages.end());
    return pages;
}

// The fenced blocks of a page whose info string begins with "sh" or "bash"; program is the word
// after it ("" when there is none).
std::vector<Block> shell_blocks(const std::string& page) {
    std::ifstream in(e2e::source_dir() + "/docs/" + page);
    std::vector<Block> out;
    std::string l;
    int n = 0;
    Block* open = nullptr;
    bool fenced = false;
    while (std::getline(in, l)) {
        ++n;
        if (l.rfind("```", 0) == 0) {
            if (fenced) {
                fenced = false;
                open = nullptr;
                continue;
            }
            fenced = true;
            std::istringstream info(l.substr(3));
            std::string lang, program;
            info >> lang >> program;
            if (lang == "sh" || lang == "bash") {
                out.push_back(Block{n, program, ""});
                open = &out.back();
            }
            continue;
        }
        if (open) open->text += l + "\n";
    }
    return out;
}

struct Page {
    std::string page, program;
};
void PrintTo(const Page& p, std::ostream* os) { *os << p.page << " " << p.program; }

std::vector<Page> pages_with_blocks() {
    std::vector<Page> out;
    for (const auto& page : doc_pages())
        for (const char* program : {"quatt", "mx"})
            for (const auto& b : shell_blocks(page))
                if (b.program == program) {
                    out.push_back({page, program});
                    break;
                }
    return out;
}

// A text between two others in out, or "".
std::string between(const std::string& out, const std::string& from, const std::string& to) {
    const size_t a = out.find(from);
    if (a == std::string::npos) return "";
    const size_t b = out.find(to, a + from.size());
    return b == std::string::npos ? "" : out.substr(a + from.size(), b - a - from.size());
}

// text with every whole word `word` (not inside a longer name) replaced by `by`.
std::string replace_word(std::string text, const std::string& word, const std::string& by) {
    auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
        const size_t end = at + word.size();
        if ((at > 0 && name_char(text[at - 1])) || (end < text.size() && name_char(text[end]))) {
            at = end;
            continue;
        }
        text.replace(at, word.size(), by);
        at += by.size();
    }
    return text;
}

// Every shell block names the program whose demo runs it, so none is left unrun.
TEST(DocsCommands, EveryShellBlockNamesItsProgram) {
    size_t blocks = 0;
    for (const auto& page : doc_pages())
        for (const auto& b : shell_blocks(page)) {
            ++blocks;
            EXPECT_TRUE(b.program == "quatt" || b.program == "mx") << "docs/" << page << ":" << b.line;
        }
    EXPECT_GT(blocks, 5u);
}

class DocsCommands : public ::testing::TestWithParam<Page> {};

TEST_P(DocsCommands, EveryExampleRunsInTheDemo) {
    const Page& p = GetParam();
    e2e::DemoRun demo(p.program == "mx" ? "demo-mx-inside" : "demo-inside", true);
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.says("demo: then ask", 120s)) << demo.output();
    const std::string out = demo.output(), root = demo.root();
    const std::string serial = between(out, "orv-mqtt-client -h 192.0.2.10 -s ", " ");
    const std::string password = between(out, "login demo / ", ";");
    ASSERT_FALSE(root.empty() || serial.empty() || password.empty()) << out;
    const std::string enter = "nsenter --preserve-credentials -U -n -t " + std::to_string(demo.pid()) + " ";
    ASSERT_TRUE(e2e::wait_until(
        [&] { return e2e::run(enter + "bash -c 'exec 3<>/dev/tcp/192.0.2.10/1883' 2>/dev/null").status == 0; }, 60s))
        << demo.output();

    // The reader's folder: the demo's build and the test client at hand.
    const std::string work = root + "-docs";
    const std::string bin = e2e::quatt_binary().substr(0, e2e::quatt_binary().rfind('/'));
    ASSERT_EQ(e2e::run("mkdir -p '" + work + "' && ln -s '" + bin + "' '" + work + "/build-demo' && ln -s '" +
                       e2e::source_dir() + "/tests' '" + work + "/tests'")
                  .status,
              0);
    for (const auto& b : shell_blocks(p.page)) {
        if (b.program != p.program) continue;
        SCOPED_TRACE("docs/" + p.page + ":" + std::to_string(b.line));
        std::string text = replace_word(b.text, "SERIAL", serial);
        text = replace_word(text, "PASSWORD", password);
        text = replace_word(text, "ROOT", root);
        const std::string script = work + "/block.sh";
        // What the block leaves running in the background ends with it: it would hold the
        // output open.
        std::ofstream(script) << "set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n"
                              << "trap 'exit 1' TERM\ncd '" << work << "'\n"
                              << text;
        const e2e::ShellResult r = e2e::run("timeout 120 " + enter + "bash '" + script + "' 2>&1");
        EXPECT_EQ(r.status, 0) << text << "\n--- printed:\n" << r.out;
        EXPECT_EQ(r.out.find("\"ok\":false"), std::string::npos) << text << "\n--- printed:\n" << r.out;
    }
    e2e::run("rm -rf '" + work + "'");
    EXPECT_TRUE(demo.interrupt()) << demo.output();
}

INSTANTIATE_TEST_SUITE_P(Pages, DocsCommands, ::testing::ValuesIn(pages_with_blocks()), [](const auto& param_info) {
    std::string name = param_info.param.page.substr(0, param_info.param.page.size() - 3) + "_" + param_info.param.program;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

}  // namespace
