// Runs a fuzz target without libFuzzer (the g++ build): every file of the corpus folders given
// on the command line, then a fixed number of pseudo-random inputs built from them, so that the
// target runs under the sanitizers in every ctest run. A clang build with ORV_FUZZ=ON links the
// same targets against libFuzzer instead.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    std::vector<std::vector<uint8_t>> corpus;
    for (int a = 1; a < argc; ++a) {
        DIR* d = opendir(argv[a]);
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(std::string(argv[a]) + "/" + e->d_name, std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        closedir(d);
    }
    if (corpus.empty()) corpus.push_back({});
    for (auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
    std::mt19937 rng(12345);
    const int rounds = 20000;
    for (int r = 0; r < rounds; ++r) {
        std::vector<uint8_t> in = corpus[rng() % corpus.size()];
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < edits; ++k) {
            switch (rng() % 4) {
                case 0:  // flip a byte
                    if (!in.empty()) in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                    break;
                case 1:  // insert a byte
                    in.insert(in.begin() + static_cast<long>(in.empty() ? 0 : rng() % in.size()),
                              static_cast<uint8_t>(rng()));
                    break;
                case 2:  // cut
                    if (!in.empty()) in.resize(rng() % in.size());
                    break;
                default: {  // splice another corpus entry in
                    const auto& o = corpus[rng() % corpus.size()];
                    in.insert(in.end(), o.begin(), o.end());
                    break;
                }
            }
        }
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    std::printf("fuzz replay: %zu corpus inputs, %d mutated inputs\n", corpus.size(), rounds);
    return 0;
}
