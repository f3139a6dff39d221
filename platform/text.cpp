// Text helpers; see text.h.
#include "platform/text.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

int safe_str_copy(char* dst, size_t dst_size, const char* src) {
    if (!dst || dst_size == 0) return -1;
    if (!src) {
        dst[0] = 0;
        return 0;
    }
    // Looks at no more than dst_size bytes, so a longer source needs no terminator. With dst_size
    // 4, "abc" (n = 3) fits with its terminator, while "abcd" (n = 4) is cut to "abc" with -1.
    size_t n = strnlen(src, dst_size);
    if (n >= dst_size) {
        memcpy(dst, src, dst_size - 1);
        dst[dst_size - 1] = 0;
        return -1;
    }
    memcpy(dst, src, n + 1);
    return 0;
}

char* safe_strdup_limited(const char* src, size_t max_len) {
    if (!src) return nullptr;
    // One character past the limit is looked at to tell a text of exactly max_len from a longer
    // one: with max_len 3, "abc" gives 3 and "abcd" gives 4, which is refused.
    size_t n = strnlen(src, max_len + 1);
    if (n > max_len) return nullptr;
    char* p = static_cast<char*>(malloc(n + 1));
    if (!p) return nullptr;
    memcpy(p, src, n);
    p[n] = 0;
    return p;
}

int is_valid_ipv4_string(const char* text) {
    if (!text) return 0;
    size_t n = strnlen(text, 16);
    if (n < 7 || n > 15) return 0;
    struct in_addr a{};
    return inet_pton(AF_INET, text, &a) == 1 ? 1 : 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int HexStrToByteSafe(const char* source, uint8_t* dest, int sourceLen, int destLen) {
    if (!source || !dest || sourceLen < 0 || destLen < 0 || sourceLen % 2 != 0) return -1;
    if (sourceLen == 0) return 0;
    if (destLen < sourceLen / 2) return -1;
    for (int i = 0; i < sourceLen; i += 2) {
        int hi = hex_value(source[i]);
        // The second digit is read only after a valid first one, so a text that ends early is not
        // read past its terminator.
        int lo = hi < 0 ? -1 : hex_value(source[i + 1]);
        if (hi < 0 || lo < 0) return -1;
        dest[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 0;
}

int HexStrToByte(const char* source, uint8_t* dest, int sourceLen) {
    return HexStrToByteSafe(source, dest, sourceLen, sourceLen / 2);
}

int hexStrToInt(const char* text, int len) {
    if (!text) return 0;
    unsigned value = 0;
    for (int i = 0; i < len && text[i]; ++i) {
        int v = hex_value(text[i]);
        // Unsigned, so extra digits shift out at the top: with a 32-bit int the last eight count,
        // and "FFFFFFFF" gives -1. "1G2" gives 0x102, 258.
        value = value << 4 | static_cast<unsigned>(v < 0 ? 0 : v);
    }
    return static_cast<int>(value);
}

namespace {
std::string hex_of(const uint8_t* data, size_t len, bool blank, const char* digits = "0123456789ABCDEF") {
    std::string s;
    if (!data) return s;
    s.reserve(len * (blank ? 3 : 2));
    for (size_t i = 0; i < len; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 0x0F];
        // The last byte gets its blank too, so the text is always three characters per byte.
        if (blank) s += ' ';
    }
    return s;
}
}  // namespace

std::string hex_text(const uint8_t* data, size_t len) { return hex_of(data, len, true); }
std::string hex_digits(const uint8_t* data, size_t len) { return hex_of(data, len, false); }
std::string hex_digits_lower(const uint8_t* data, size_t len) { return hex_of(data, len, false, "0123456789abcdef"); }

int parse_datetime_ymdhms(const char* text, struct tm* out) {
    if (!text || !out) return -1;
    if (strnlen(text, 20) != 19) return -1;
    for (int i = 0; i < 19; ++i) {
        char c = text[i];
        // want is the separator due at this place, or 0 where a digit must stand. sscanf alone
        // would be too lenient, as %2d also takes " 5" or "+5".
        char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : 0;
        if (want ? c != want : (c < '0' || c > '9')) return -1;
    }
    int y, mo, d, h, mi, s;
    if (sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
    if (y < 2000 || y > 2099 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 59)
        return -1;
    struct tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // -1 lets mktime work out whether summer time applies.
    t.tm_isdst = -1;
    if (mktime(&t) == static_cast<time_t>(-1)) return -1;
    // mktime moves a date that does not exist instead of failing: 2023-02-30 becomes 2 March. Any
    // changed field therefore means the input was not real, including an hour skipped when summer
    // time starts.
    if (t.tm_year != y - 1900 || t.tm_mon != mo - 1 || t.tm_mday != d || t.tm_hour != h || t.tm_min != mi ||
        t.tm_sec != s)
        return -1;
    *out = t;
    return 0;
}
