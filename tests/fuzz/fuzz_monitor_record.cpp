// Fuzz target of the bus monitor's record cutter: any byte stream gives only records that begin
// with "#", hold no line end or NUL, stay within 959 characters and end in "|", blanks, digits
// and "ms"; every record is a piece of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "dali/uart7.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dali_monitor_record_t r;
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (size_t i = 0; i < size; ++i) {
        if (dali_monitor_cut(r, data[i]) != MONITOR_CUT_COMPLETE) continue;
        const std::string rec(r.text);
        if (rec.size() < 4 || rec.size() > dali_monitor_record_t::kMax || rec[0] != '#') abort();
        if (rec.find_first_of("\r\n") != std::string::npos) abort();
        if (rec.compare(rec.size() - 2, 2, "ms") != 0) abort();
        size_t j = rec.size() - 3;
        if (rec[j] < '0' || rec[j] > '9') abort();
        while (j > 0 && rec[j] >= '0' && rec[j] <= '9') --j;
        while (j > 0 && (rec[j] == ' ' || rec[j] == '\t')) --j;
        if (j == 0 || rec[j] != '|') abort();
        if (i + 1 < rec.size() || input.compare(i + 1 - rec.size(), rec.size(), rec) != 0) abort();
    }
    return 0;
}
