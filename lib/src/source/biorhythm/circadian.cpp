/*
 * Linear interpolation in integers; splitting by sign rounds rises and falls alike, so halfway
 * from 0 to 5 gives 3 and from 0 to -5 gives -3.
 */
#include "biorhythm/circadian.h"

long long circadian_interpolate(long long from, long long to, long long at, long long len) {
    if (len <= 0) return to;
    const long long half = len / 2;
    const long long delta = to - from;
    if (delta >= 0) return from + (delta * at + half) / len;
    return from - (-delta * at + half) / len;
}
