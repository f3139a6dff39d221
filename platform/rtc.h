// The board's battery-backed clock. On a board the path names the RTC character device and the
// kernel's RTC ioctls (and the clock driver's own requests) are used. A regular file at that path
// stands in for the clock chip on a machine without one: its first line holds the time as text
// "YYYY-MM-DD HH:MM:SS"; further "key=value" lines hold what the chip would answer: "battery"
// (hundredths of a volt), "id" (16 hex digits), and "charge" ("enable,resistance", written by
// plat_rtc_charge). A request whose line is missing fails, as a driver without it would.
#pragma once
#include <linux/rtc.h>

#include <cstdint>

// Reads the clock at path (through plat_path); 0 or -1.
int plat_rtc_read(const char* path, struct rtc_time* tm);
// Sets the clock at path; 0 or -1.
int plat_rtc_set(const char* path, const struct rtc_time* tm);
// Switches the chip's battery charging; 0 or -1.
int plat_rtc_charge(const char* path, uint8_t enable, uint8_t resistance);
// The battery voltage in hundredths of a volt; 0 or -1.
int plat_rtc_battery(const char* path, int* hundredths);
// The chip's 8 identity bytes; 0 or -1.
int plat_rtc_identity(const char* path, uint8_t id[8]);
