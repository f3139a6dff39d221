// System time zone: the label kept in /DALI/tzConfig ("UTC+08:00") and the local-time file that
// makes the clock follow the fixed offset the label names, all year round.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "board/board.h"
#include "board/boardDb.h"
#include "common/common.h"
#include "common/log.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

const char* const kTzConfig = "/DALI/tzConfig";
const char* const kDefaultLabel = "UTC+08:00";
// Our own fixed-offset zone files; the system's named zones keep daylight saving.
const char* const kZoneDir = "/DALI/zoneinfo";

// The labels clients exchange, in the order they were always listed.
const char* const utcTable[] = {
    "UTC+00:00", "UTC+01:00", "UTC+02:00", "UTC+03:00", "UTC+03:30", "UTC+04:00", "UTC+04:30", "UTC+05:00",
    "UTC+05:30", "UTC+05:45", "UTC+06:00", "UTC+06:30", "UTC+07:00", "UTC+08:00", "UTC+08:30", "UTC+08:45",
    "UTC+09:00", "UTC+09:30", "UTC+10:00", "UTC+10:30", "UTC+11:00", "UTC+12:00", "UTC+13:00", "UTC+13:45",
    "UTC+14:00", "UTC-01:00", "UTC-02:00", "UTC-03:00", "UTC-04:00", "UTC-05:00", "UTC-06:00", "UTC-07:00",
    "UTC-08:00", "UTC-09:00", "UTC-10:00", "UTC-11:00",
};

int find_label(const char* label) {
    if (!label) return -1;
    for (size_t i = 0; i < sizeof utcTable / sizeof utcTable[0]; ++i)
        if (std::strcmp(utcTable[i], label) == 0) return static_cast<int>(i);
    return -1;
}

// East-positive offset of a table label in minutes.
int label_offset_minutes(const char* label) {
    int sign = label[3] == '-' ? -1 : 1;
    int hours = (label[4] - '0') * 10 + (label[5] - '0');
    int minutes = (label[7] - '0') * 10 + (label[8] - '0');
    return sign * (hours * 60 + minutes);
}

// "+08", "+0530", "-03": the designation the fixed zones of the tz database use.
std::string designation(int offset) {
    char buf[16];
    int a = offset < 0 ? -offset : offset;
    if (a % 60)
        std::snprintf(buf, sizeof buf, "%c%02d%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
    else
        std::snprintf(buf, sizeof buf, "%c%02d", offset < 0 ? '-' : '+', a / 60);
    return buf;
}

// POSIX TZ rule of the fixed offset, west-positive: "<+0530>-5:30".
std::string posix_rule(int offset) {
    int west = -offset;
    int a = west < 0 ? -west : west;
    std::string rule = "<" + designation(offset) + ">";
    if (west < 0) rule += "-";
    rule += std::to_string(a / 60);
    if (a % 60) {
        char mm[4];
        std::snprintf(mm, sizeof mm, ":%02d", a % 60);
        rule += mm;
    }
    return rule;
}

void put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

// A TZif (version 2) file with one local-time type and no transitions, plus the POSIX rule.
std::string fixed_zone_tzif(int offset) {
    std::string abbr = designation(offset);
    std::string block;
    auto header = [&](std::string& s) {
        s += "TZif2";
        s.append(15, '\0');
        put32(s, 0);  // isutcnt
        put32(s, 0);  // isstdcnt
        put32(s, 0);  // leapcnt
        put32(s, 0);  // timecnt
        put32(s, 1);  // typecnt
        put32(s, static_cast<uint32_t>(abbr.size() + 1));
    };
    auto data = [&](std::string& s) {
        put32(s, static_cast<uint32_t>(offset * 60));
        s += '\0';  // isdst
        s += '\0';  // designation index
        s += abbr;
        s += '\0';
    };
    header(block);
    data(block);
    header(block);
    data(block);
    block += "\n" + posix_rule(offset) + "\n";
    return block;
}

}  // namespace

int get_system_timezone() {
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    LOG_DEBUG("%d-%d-%d %d:%d\n", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);

    std::string path = plat_path(kTzConfig);
    std::string line;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) std::getline(in, line);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
        if (board_write_file(kTzConfig, std::string(kDefaultLabel) + "\n") != 0) {
            LOG_DEBUG("open file %s is erro", path.c_str());
            return 0;
        }
        board_copy_file("/etc/profile", "/DALI/");
        safe_str_copy(board_common_infor.timeZone, sizeof board_common_infor.timeZone, kDefaultLabel);
        return 1;
    }
    if (line.size() > sizeof board_common_infor.timeZone - 1) line.resize(sizeof board_common_infor.timeZone - 1);
    LOG_DEBUG("len:%d", static_cast<int>(line.size()));
    LOG_DEBUG("system timeZone:%s", line.c_str());
    safe_str_copy(board_common_infor.timeZone, sizeof board_common_infor.timeZone, line.c_str());
    LOG_DEBUG("board_common_infor timeZone:%s", board_common_infor.timeZone);
    return 1;
}

int update_system_timezone(const char* label) {
    int index = find_label(label);
    LOG_DEBUG("index:%d", index);
    if (index < 0) return -1;
    int offset = label_offset_minutes(utcTable[index]);
    std::string rule = posix_rule(offset);
    LOG_DEBUG("timeZone:%s", rule.c_str());

    namespace fs = std::filesystem;
    std::error_code ec;
    std::string zone_abs = std::string(kZoneDir) + "/" + utcTable[index];
    std::string zone_file = plat_path(zone_abs);
    fs::create_directories(plat_path(kZoneDir), ec);
    if (board_write_file(zone_abs, fixed_zone_tzif(offset)) != 0) {
        std::fprintf(stderr, "Error: Timezone file '%s' not found.\n", zone_file.c_str());
        return -1;
    }
    if (board_write_file("/etc/timezone", std::string(utcTable[index]) + "\n") != 0) {
        std::perror("Failed to open /etc/timezone");
        return -1;
    }
    std::string localtime_path = plat_path("/etc/localtime");
    if (unlink(localtime_path.c_str()) != 0 && errno != ENOENT) {
        std::perror("Failed to remove /etc/localtime");
        return -1;
    }
    if (symlink(zone_file.c_str(), localtime_path.c_str()) != 0) {
        std::perror("Failed to create symlink");
        return -1;
    }
    std::printf("Timezone set to %s successfully.\n", utcTable[index]);
    return 0;
}
