/*
 * Brings a double into a caller's integer range by truncating it and testing it while still a
 * double. number_to_int refuses what does not fit and json_int_in relies on it, while number_clamp
 * saturates.
 */
#include "platform/number.h"

#include <cjson/cJSON.h>

#include <cmath>

namespace {
constexpr double kTwo63 = 9223372036854775808.0;
}

bool number_to_int(double v, long long lo, long long hi, long long* out) {
    if (!std::isfinite(v)) return false;
    double t = std::trunc(v);
    // 2^63 and beyond cannot be held by long long, whatever hi says.
    if (t < static_cast<double>(lo) || t > static_cast<double>(hi) || t >= kTwo63 || t < -kTwo63) return false;
    long long n = static_cast<long long>(t);
    // A large bound rounds when made a double: hi = 2^62 - 1 becomes 2^62, so t = 2^62 passes the
    // test above and is refused here.
    if (n < lo || n > hi) return false;
    *out = n;
    return true;
}

bool json_int_in(const cJSON* it, long long lo, long long hi, long long* out) {
    if (!it || !cJSON_IsNumber(it)) return false;
    return number_to_int(it->valuedouble, lo, hi, out);
}

long long number_clamp(double v, long long lo, long long hi) {
    if (std::isnan(v)) return lo;
    double t = std::trunc(v);
    if (t <= static_cast<double>(lo) || t < -kTwo63) return lo;
    if (t >= static_cast<double>(hi) || t >= kTwo63) return hi;
    long long n = static_cast<long long>(t);
    return n < lo ? lo : (n > hi ? hi : n);
}
