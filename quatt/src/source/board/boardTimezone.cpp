// System time zone: the label kept in /DALI/tzConfig ("UTC+08:00") and the system zone each label
// stands for, which /etc/localtime follows (daylight saving included, as installations expect).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "board/board.h"
#include "board/boardDb.h"
#include "common/common.h"
#include "common/log.h"
#include "platform/paths.h"
#include "platform/staged_files.h"
#include "platform/text.h"

namespace {

const char* const kTzConfig = "/DALI/tzConfig";
const char* const kDefaultLabel = "UTC+08:00";
const char* const kZoneDir = "/usr/share/zoneinfo";

// The labels clients exchange, in the order they were always listed, and the zone of each.
struct zone_label_t {
    // Compared byte for byte by find_label, so a client has to send exactly this spelling.
    const char* label;
    // Path below kZoneDir, not an absolute path; stage_system_timezone joins the two.
    const char* zone;
};
const zone_label_t timeZoneTable[] = {
    {"UTC+00:00", "Europe/London"},      {"UTC+01:00", "Europe/Malta"},        {"UTC+02:00", "Europe/Mariehamn"},
    {"UTC+03:00", "Europe/Minsk"},       {"UTC+03:30", "Asia/Tehran"},         {"UTC+04:00", "Europe/Astrakhan"},
    {"UTC+04:30", "Asia/Kabul"},         {"UTC+05:00", "Asia/Karachi"},        {"UTC+05:30", "Asia/Colombo"},
    {"UTC+05:45", "Asia/Kathmandu"},     {"UTC+06:00", "Asia/Dhaka"},          {"UTC+06:30", "Asia/Yangon"},
    {"UTC+07:00", "Asia/Phnom_Penh"},    {"UTC+08:00", "Asia/Shanghai"},       {"UTC+08:30", "Asia/Pyongyang"},
    {"UTC+08:45", "Australia/Eucla"},    {"UTC+09:00", "Asia/Tokyo"},          {"UTC+09:30", "Australia/Darwin"},
    {"UTC+10:00", "Australia/Brisbane"}, {"UTC+10:30", "Australia/Broken_Hill"}, {"UTC+11:00", "Australia/Hobart"},
    {"UTC+12:00", "Pacific/Fiji"},       {"UTC+13:00", "Pacific/Tongatapu"},   {"UTC+13:45", "Pacific/Chatham"},
    {"UTC+14:00", "Pacific/Apia"},       {"UTC-01:00", "America/Scoresbysund"}, {"UTC-02:00", "America/Noronha"},
    {"UTC-03:00", "America/Santiago"},   {"UTC-04:00", "America/La_Paz"},      {"UTC-05:00", "America/Toronto"},
    {"UTC-06:00", "America/Chicago"},    {"UTC-07:00", "America/Edmonton"},    {"UTC-08:00", "America/Vancouver"},
    {"UTC-09:00", "America/Anchorage"},  {"UTC-10:00", "Pacific/Honolulu"},    {"UTC-11:00", "Pacific/Niue"},
};

// Gives the row of an exact, case-sensitive match, or -1 for a null or unlisted label. "UTC+08:00"
// gives 13, while "UTC+8:00" gives -1 because the hour needs both digits.
int find_label(const char* label) {
    if (!label) return -1;
    for (size_t i = 0; i < sizeof timeZoneTable / sizeof timeZoneTable[0]; ++i)
        if (std::strcmp(timeZoneTable[i].label, label) == 0) return static_cast<int>(i);
    return -1;
}

}  // namespace

// Loads the stored label into board_common_infor.timeZone: 1 when a label is in place, 0 when
// there was none and the default could not be written. The label is taken as it stands, without a
// look at timeZoneTable; only stage_system_timezone rejects an unlisted one.
int get_system_timezone() {
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    LOG_DEBUG("%d-%d-%d %d:%d\n", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);

    std::string path = plat_path(kTzConfig);
    std::string line;
    {
        std::ifstream in(path, std::ios::binary);
        // A missing file and an empty first line both leave line empty, so they share the default
        // branch below.
        if (in) std::getline(in, line);
    }
    // getline removes only the newline. A CR left by a CRLF file would become part of the label
    // and make find_label miss it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
        // The file is written before the field is set: on failure timeZone keeps its earlier
        // content and the next call tries again.
        if (board_write_file(kTzConfig, std::string(kDefaultLabel) + "\n") != 0) {
            LOG_DEBUG("open file %s is erro", path.c_str());
            return 0;
        }
        // The result of this copy is not used; it does not change what the function returns.
        board_copy_file("/etc/profile", "/DALI/");
        safe_str_copy(board_common_infor.timeZone, sizeof board_common_infor.timeZone, kDefaultLabel);
        return 1;
    }
    // One byte is kept for the terminator, so an overlong line is cut to what the field can hold.
    if (line.size() > sizeof board_common_infor.timeZone - 1) line.resize(sizeof board_common_infor.timeZone - 1);
    LOG_DEBUG("len:%d", static_cast<int>(line.size()));
    LOG_DEBUG("system timeZone:%s", line.c_str());
    safe_str_copy(board_common_infor.timeZone, sizeof board_common_infor.timeZone, line.c_str());
    LOG_DEBUG("board_common_infor timeZone:%s", board_common_infor.timeZone);
    return 1;
}

// Prepares both system files in files without replacing them; the caller decides when to commit.
// Returns -1 for an unlisted label, a missing zone file or a failed staging step.
int stage_system_timezone(const char* label, staged_files& files) {
    int index = find_label(label);
    LOG_DEBUG("index:%d", index);
    if (index < 0) return -1;
    const zone_label_t& z = timeZoneTable[index];
    LOG_DEBUG("timeZone:%s", z.zone);

    // For "UTC+05:45" this is /usr/share/zoneinfo/Asia/Kathmandu, as mapped by plat_path.
    std::string zone_file = plat_path(std::string(kZoneDir) + "/" + z.zone);
    struct stat st;
    // A symbolic link can be made to a target that does not exist, so the zone file is checked
    // before anything is staged.
    if (stat(zone_file.c_str(), &st) != 0) {
        std::fprintf(stderr, "Error: Timezone file '%s' not found.\n", zone_file.c_str());
        return -1;
    }
    if (!files.stage("/etc/timezone", std::string(z.label) + "\n")) {
        std::perror("Failed to open /etc/timezone");
        return -1;
    }
    // The link is made beside /etc/localtime and renamed over it: there is never a moment without one.
    if (!files.stage_symlink(zone_file, "/etc/localtime")) {
        std::perror("Failed to create symlink");
        return -1;
    }
    return 0;
}

// Stages and commits in one call. It changes only the system files: /DALI/tzConfig and
// board_common_infor.timeZone are not written here, so a caller that wants the label remembered
// has to store it as well.
int update_system_timezone(const char* label) {
    staged_files files;
    if (stage_system_timezone(label, files) != 0) return -1;
    if (!files.commit()) {
        std::perror("Failed to replace /etc/localtime");
        return -1;
    }
    std::printf("Timezone set to %s successfully.\n", label);
    return 0;
}
