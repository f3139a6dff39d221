// The circadian step both programs take between two schedule nodes. The step lengths, fade
// tables and what is sent stay with each program.
#pragma once

// The value at `at` seconds into a segment of `len` seconds running from `from` to `to`,
// rounded half away from `from`; `to` for a segment of no length. Wide enough for a day-long
// segment between the extremes of a 16-bit value.
long long circadian_interpolate(long long from, long long to, long long at, long long len);
