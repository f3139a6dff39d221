// Real-time clock of the four-channel board (see rtc.h).
#include "board/rtc.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/log.h"
#include "platform/command.h"
#include "platform/rtc.h"

namespace {

// Moves time between the clock chip, which holds UTC fields, and the system time. Readings pass a
// year check and a conversion to epoch seconds, then go to the date command; the periodic sync and
// the date query share that path, so a reading that fails either test leaves the system time
// alone. Writing runs the other way: local fields become UTC before they reach the chip. No state
// is kept between calls.
constexpr const char* kRtcPath = "/dev/rtc1";
// Bounds each snprintf into rtcData, so the caller's buffer must be at least this long.
constexpr int kRtcTextSize = 64;

// tm_year counts from 1900, so stored values 124 to 160 pass, both ends included. The other fields
// are left to utc_seconds.
bool valid_year(const struct rtc_time& t) { return t.tm_year + 1900 >= 2024 && t.tm_year + 1900 <= 2060; }

// The outcome is only printed: callers go on with their reading when switching the charge on
// fails.
void battery_charge_on() {
    if (plat_rtc_charge(kRtcPath, 1, 2) == 0)
        printf("===========battery charge ,enable=%d,resistance=%d\n\n", 1, 2);
    else
        printf("battery enchange error\n");
}

// UTC fields to seconds since the epoch; false for an impossible date.
bool utc_seconds(const struct rtc_time& r, time_t* out) {
    struct tm u{};
    u.tm_year = r.tm_year;
    u.tm_mon = r.tm_mon;
    u.tm_mday = r.tm_mday;
    u.tm_hour = r.tm_hour;
    u.tm_min = r.tm_min;
    u.tm_sec = r.tm_sec;
    // timegm normalises its argument in place, so it gets a copy to compare with the input: 31
    // April comes back as 1 May and is refused. *out is written only when every field survived.
    struct tm check = u;
    time_t t = timegm(&check);
    if (t == static_cast<time_t>(-1) || check.tm_year != u.tm_year || check.tm_mon != u.tm_mon ||
        check.tm_mday != u.tm_mday || check.tm_hour != u.tm_hour || check.tm_min != u.tm_min ||
        check.tm_sec != u.tm_sec)
        return false;
    *out = t;
    return true;
}

void print_reading(const struct rtc_time& r) {
    printf("get rtc time: %d-%02d-%02d,%02d:%02d:%02d\n", r.tm_year + 1900, r.tm_mon + 1, r.tm_mday, r.tm_hour,
           r.tm_min, r.tm_sec);
}

}  // namespace

void set_rtc_time(struct rtc_time timeRtc) {
    struct tm l{};
    l.tm_year = timeRtc.tm_year;
    l.tm_mon = timeRtc.tm_mon;
    l.tm_mday = timeRtc.tm_mday;
    l.tm_hour = timeRtc.tm_hour;
    l.tm_min = timeRtc.tm_min;
    l.tm_sec = timeRtc.tm_sec;
    // -1 lets the C library decide whether daylight saving applies on that date; 0 would put
    // summer times an hour off in zones that have it.
    l.tm_isdst = -1;
    time_t t = mktime(&l);
    struct tm u{};
    if (t == static_cast<time_t>(-1) || !gmtime_r(&t, &u)) {
        LOG_INFO("convert local time to rtc utc failed");
        return;
    }
    // In a UTC+8 zone, local 2025-01-01 07:30 is written as 2024-12-31 23:30, so even the weekday
    // and the day of the year must come from the UTC fields.
    struct rtc_time r{};
    r.tm_year = u.tm_year;
    r.tm_mon = u.tm_mon;
    r.tm_mday = u.tm_mday;
    r.tm_hour = u.tm_hour;
    r.tm_min = u.tm_min;
    r.tm_sec = u.tm_sec;
    r.tm_wday = u.tm_wday;
    r.tm_yday = u.tm_yday;
    if (plat_rtc_set(kRtcPath, &r) != 0) {
        printf("open %s is error\n", kRtcPath);
        return;
    }
    printf("set time: %d-%d-%d %d %02d:%02d:%02d\n", r.tm_year + 1900, r.tm_mon + 1, r.tm_mday, r.tm_wday, r.tm_hour,
           r.tm_min, r.tm_sec);
    // The reading taken back is only shown and logged; if it fails, the clock has already been
    // set.
    struct rtc_time back{};
    if (plat_rtc_read(kRtcPath, &back) != 0) {
        printf("get rtc time error\n");
        LOG_INFO("get rtc time error");
        return;
    }
    print_reading(back);
    LOG_INFO("get rtc time: %d-%02d-%02d,%02d:%02d:%02d", back.tm_year + 1900, back.tm_mon + 1, back.tm_mday,
             back.tm_hour, back.tm_min, back.tm_sec);
}

int set_system_time_from_rtc_utc(const struct rtc_time* rtcTime) {
    if (!rtcTime) return -1;
    time_t t = 0;
    // Refused fields end here, before a command runs. Accepted ones go to date as "@" and epoch
    // seconds, 2025-01-01 00:00:00 as @1735689600, so the local zone plays no part.
    if (!utc_seconds(*rtcTime, &t)) return -1;
    // Through the command runner: recorded by the stubs in tests, never the host's clock.
    if (plat_run({"date", "-u", "-s", "@" + std::to_string(static_cast<long long>(t))}) != 0) {
        LOG_INFO("set system time from rtc failed:%s", "date refused");
        return -1;
    }
    return 0;
}

void Sync_rtc_time_system() {
    battery_charge_on();
    struct rtc_time r{};
    if (plat_rtc_read(kRtcPath, &r) != 0) {
        printf("open %s is error\n", kRtcPath);
        return;
    }
    print_reading(r);
    // Logged ahead of the year check, so a refused reading still leaves a trace.
    FLOG(HISTORY_TYPE_SYSTEM, "sync system time: %d-%02d-%02d,%02d:%02d:%02d", r.tm_year + 1900, r.tm_mon + 1,
         r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec);
    if (valid_year(r)) set_system_time_from_rtc_utc(&r);
}

int handl_rtc_data(char* rtcData, int type) {
    if (!rtcData) return -1;
    // Starts as a failure, so an unknown type ends in the error return.
    int ret = -1;
    switch (type) {
    case R_RTC_ID: {
        // Eight bytes as hex pairs with dashes make 23 characters.
        uint8_t id[8] = {};
        ret = plat_rtc_identity(kRtcPath, id);
        LOG_DEBUG("[%s] ret:%d", "handl_rtc_data", ret);
        if (ret == 0)
            snprintf(rtcData, kRtcTextSize, "%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3], id[4],
                     id[5], id[6], id[7]);
        break;
    }
    case R_RTC_BAT_VOL: {
        battery_charge_on();
        int hundredths = 0;
        ret = plat_rtc_battery(kRtcPath, &hundredths);
        if (ret == 0) {
            // A reading of 305 becomes 3.05 and is returned as "3.05v".
            const double v = hundredths / 100.0;
            printf("battery voltage =%0.2fv\n", v);
            snprintf(rtcData, kRtcTextSize, "%0.2fv", v);
        }
        break;
    }
    case R_RTC_DATE: {
        struct rtc_time r{};
        ret = plat_rtc_read(kRtcPath, &r);
        if (ret != 0) break;
        print_reading(r);
        // The UTC text is the fallback; it stands when the date is refused or localtime_r fails.
        snprintf(rtcData, kRtcTextSize, "%d-%02d-%02d %02d:%02d:%02d", r.tm_year + 1900, r.tm_mon + 1, r.tm_mday,
                 r.tm_hour, r.tm_min, r.tm_sec);
        time_t t = 0;
        struct tm l{};
        if (valid_year(r) && utc_seconds(r, &t)) {
            // Asking for the date also sets the system time; a failure there does not change ret,
            // and the text is still replaced by local time.
            set_system_time_from_rtc_utc(&r);
            if (localtime_r(&t, &l))
                snprintf(rtcData, kRtcTextSize, "%d-%02d-%02d %02d:%02d:%02d", l.tm_year + 1900, l.tm_mon + 1,
                         l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec);
        }
        break;
    }
    case W_RTC_DATE:
        ret = 0;
        break;
    default:
        break;
    }
    if (ret != 0) {
        printf("open %s is error\n", kRtcPath);
        return -1;
    }
    LOG_DEBUG("rtcData:%s", rtcData);
    return 0;
}
