// Pieces of a console trace line's prefix (see log_line.h).
#include "platform/log_line.h"

#include <cstring>

// Formats numbers and times straight into the caller's buffer. Each function writes at out and
// returns the position after its last character, so a line is built by handing that pointer to the
// next call.
char* log_put_int(char* out, long v) {
    char digits[24];
    int n = 0;
    // Negating as unsigned keeps the most negative long defined, where -v would overflow.
    unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *out++ = '-';
    while (n) *out++ = digits[--n];
    return out;
}

char* log_put_date(char* out, time_t t) {
    thread_local time_t last_sec = -1;
    thread_local char text[14];
    if (t != last_sec) {
        struct tm tm{};
        localtime_r(&t, &tm);
        // Every field is below 100 (a second may be 60).
        const int parts[5] = {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        // The closing 0 means no separator, so five pairs and four separators fill text exactly.
        static const char kSep[5] = {'-', ' ', ':', ':', 0};
        char* p = text;
        for (int i = 0; i < 5; ++i) {
            const int v = parts[i] < 0 ? 0 : parts[i] % 100;
            *p++ = static_cast<char>('0' + v / 10);
            *p++ = static_cast<char>('0' + v % 10);
            if (kSep[i]) *p++ = kSep[i];
        }
        last_sec = t;
    }
    memcpy(out, text, sizeof text);
    return out + sizeof text;
}
