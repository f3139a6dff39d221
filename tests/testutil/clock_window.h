// A text that holds a wall-clock time read somewhere between two readings of the test's own:
// true when make(t) equals text for one millisecond t of that window.
#pragma once
#include <ctime>
#include <functional>
#include <string>

inline bool matches_in_window(const std::string& text, const timespec& t0, const timespec& t1,
                              const std::function<std::string(const timespec&)>& make) {
    const long long first = t0.tv_sec * 1000LL + t0.tv_nsec / 1000000, last = t1.tv_sec * 1000LL + t1.tv_nsec / 1000000;
    for (long long ms = first; ms <= last; ++ms) {
        timespec t{};
        t.tv_sec = static_cast<time_t>(ms / 1000);
        t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        if (make(t) == text) return true;
    }
    return false;
}
