// Runs a fuzz target without libFuzzer: over the files named on the command line (a folder
// stands for the files in it), then over a fixed number of generated inputs (deterministic, so a
// failure reproduces): random bytes, and mutations of the named files, which keep most of a
// valid frame so that the checks behind the CRC are reached too. The sanitizers of the test
// build catch what the target does wrong.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void mutate(std::vector<uint8_t>& in, const std::vector<std::vector<uint8_t>>& corpus, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < edits; ++k) {
        switch (rng() % 4) {
            case 0:
                if (!in.empty()) in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                in.insert(in.begin() + static_cast<long>(in.empty() ? 0 : rng() % in.size()),
                          static_cast<uint8_t>(rng()));
                break;
            case 2:
                if (!in.empty()) in.resize(rng() % in.size());
                break;
            default: {
                const auto& o = corpus[rng() % corpus.size()];
                in.insert(in.end(), o.begin(), o.end());
                break;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 20000;
    std::vector<std::vector<uint8_t>> corpus;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "-runs=", 6) == 0) {
            runs = strtol(argv[i] + 6, nullptr, 10);
            continue;
        }
        if (DIR* d = opendir(argv[i])) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') corpus.push_back(read_file(std::string(argv[i]) + "/" + e->d_name));
            closedir(d);
        } else {
            corpus.push_back(read_file(argv[i]));
        }
    }
    for (auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
    std::mt19937 rng(20261221);
    for (long r = 0; r < runs; ++r) {
        std::vector<uint8_t> data;
        if (!corpus.empty() && r % 2 == 1) {
            data = corpus[rng() % corpus.size()];
            mutate(data, corpus, rng);
        } else {
            // Mostly short inputs, where the length checks live; now and then a long one.
            data.resize((r % 16 == 0) ? rng() % 1100 : rng() % 64);
            for (auto& b : data) b = static_cast<uint8_t>(rng());
        }
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    // Standard output is the programs' console, which the targets switch off.
    fprintf(stderr, "%zu corpus inputs, %ld generated inputs run\n", corpus.size(), runs);
    return 0;
}
