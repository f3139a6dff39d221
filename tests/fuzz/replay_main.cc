// Runs a fuzz target without libFuzzer: over the files named on the command line, then over a
// fixed number of generated inputs (deterministic, so a failure reproduces). The sanitizers of
// the test build catch what the target does wrong.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    long runs = 20000;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "-runs=", 6) == 0) {
            runs = strtol(argv[i] + 6, nullptr, 10);
            continue;
        }
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::mt19937 rng(20261221);
    for (long r = 0; r < runs; ++r) {
        // Mostly short inputs, where the length checks live; now and then a long one.
        size_t size = (r % 16 == 0) ? rng() % 1100 : rng() % 64;
        std::vector<uint8_t> data(size);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    printf("%ld generated inputs run\n", runs);
    return 0;
}
