// The board's battery-backed clock. On a board the path names the RTC character device and the
// kernel's RTC ioctls are used. A regular file at that path stands in for the clock chip on a
// machine without one: it holds the time as text "YYYY-MM-DD HH:MM:SS".
#pragma once
#include <linux/rtc.h>

// Reads the clock at path (through plat_path); 0 or -1.
int plat_rtc_read(const char* path, struct rtc_time* tm);
// Sets the clock at path; 0 or -1.
int plat_rtc_set(const char* path, const struct rtc_time* tm);
