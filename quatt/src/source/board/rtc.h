// The board's real-time clock on /dev/rtc1: it keeps UTC; the system time is set from it.
#pragma once
#include <linux/rtc.h>

enum RTC_DATA_E {
    R_RTC_ID = 0,
    R_RTC_BAT_VOL = 1,
    R_RTC_DATE = 2,
    W_RTC_DATE = 3,
};

// Writes a local date and time to the clock as UTC, then reads it back.
void set_rtc_time(struct rtc_time timeRtc);
// Switches battery charging on and sets the system time from a valid clock reading (every 300 s).
void Sync_rtc_time_system();
// Sets the system clock from UTC fields; 0, or -1 (no input, impossible date, refused).
int set_system_time_from_rtc_utc(const struct rtc_time* rtcTime);
// Identity, battery voltage or date as text into rtcData (at least 64 bytes); 0 or -1.
int handl_rtc_data(char* rtcData, int type);
