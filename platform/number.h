// Numbers from outside (JSON commands, MCU frames, files) become integers only through these.
// A double outside the target's range is refused or saturated, never cast: such a cast is
// undefined behaviour, and on a board it yields whatever the FPU gives.
#pragma once
#include <cstdint>
#include <limits>

struct cJSON;

// v truncated toward zero into lo..hi: true and *out set, or false (NaN, infinite, outside)
// and *out untouched.
bool number_to_int(double v, long long lo, long long hi, long long* out);

// The same for a cJSON number item; false for a missing item or one that is not a number.
bool json_int_in(const cJSON* it, long long lo, long long hi, long long* out);

// v truncated toward zero and clamped into lo..hi; NaN gives lo.
long long number_clamp(double v, long long lo, long long hi);

// The same into an integer type's own range.
template <class T>
T number_clamp_to(double v) {
    static_assert(std::numeric_limits<T>::is_integer, "integer target");
    return static_cast<T>(number_clamp(v, static_cast<long long>(std::numeric_limits<T>::min()),
                                       static_cast<long long>(std::numeric_limits<T>::max())));
}
