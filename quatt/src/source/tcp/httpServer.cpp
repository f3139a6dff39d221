// HTTP database and log server of the four-channel program (see httpServer.h).
#include "tcp/httpServer.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "board/board.h"
#include "common/log.h"
#include "http/http_server.h"
#include "ota/ota.h"

namespace {

// Reads a fixed-size character array that may lack a terminator. N comes from the array type, so a
// plain pointer does not compile here.
template <size_t N>
std::string field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

// The log name and its check both build on this one form of the serial, which keeps them in
// agreement.
std::string serial_part() { return http_name_part(field(board_common_infor.boardSn).c_str(), 32, "unknown"); }

bool four_bus() { return board_common_infor.boardBusType == FOUR_BUS; }

void log_line(const char* line) { FLOG(HISTORY_TYPE_INFO, "%s", line); }

std::string archive_name() {
    char b[512];
    http_make_gateway_tar_name(b, sizeof b);
    return b;
}

std::string log_name() {
    char b[256];
    // An empty string stands for failure, since a name that was built successfully is never empty.
    return http_prepare_gateway_log_download(b, sizeof b) == 0 ? std::string(b) : std::string();
}

// refusal is written only when the name is rejected; on success it keeps its previous content.
bool log_name_ok(const std::string& name, http_answer_t& refusal) {
    if (http_is_gateway_log_name(name)) return true;
    refusal = {403, "{\"ack\":false,\"error\":\"forbidden\"}"};
    return false;
}

int sync_identity() { return sync_gateway_infor_to_db(); }

}  // namespace

void http_make_gateway_tar_name(char* buf, size_t size) {
    if (!buf || size == 0) return;
    const board_common_t& b = board_common_infor;
    const std::string stored = field(b.gatewayType);
    std::string type;
    // An empty stored type on a four-bus board is named like a stored "ZEDUVI4VO". Only other
    // non-empty types go through http_name_part.
    if (stored == "ZEDUVI4VO" || (stored.empty() && four_bus())) type = "ZORUDO4";
    else if (stored.empty()) type = "ZEL";
    else type = http_name_part(stored.c_str(), 15, "ZEL");
    const std::string sn = serial_part();
    const std::string name = http_name_part(field(b.gwName).c_str(), 63, sn.c_str());
    // The text stays "unknown" if the local time cannot be had. It is written again when strftime
    // returns 0, because the buffer content is then unspecified.
    char date[16] = "unknown";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm))
        if (!std::strftime(date, sizeof date, "%Y%m%d", &tm)) std::snprintf(date, sizeof date, "unknown");
    std::snprintf(buf, size, "%s_%s_%s_%s.tar", type.c_str(), name.c_str(), sn.c_str(), date);
}

// Builds the name only and creates no archive. Returns 0 on success and -1 for an unusable buffer,
// a truncated name or one that fails the check.
int http_prepare_gateway_log_download(char* buf, size_t size) {
    if (!buf || size == 0) return -1;
    // Without a local time this stays "unknown", which is not 14 digits, so the final check turns
    // it into -1.
    char when[32] = "unknown";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm))
        std::snprintf(when, sizeof when, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
    const int n = std::snprintf(buf, size, "%s_log_%s.tar", serial_part().c_str(), when);
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return http_is_gateway_log_name(buf) ? 0 : -1;
}

bool http_is_gateway_log_name(const std::string& name) {
    const std::string prefix = serial_part() + "_log_";
    // The exact length is tested first, which keeps the later indexing in range. With the serial
    // part "AB12" the prefix has 9 characters, so the name must have 9 + 14 + 4 = 27.
    if (name.size() != prefix.size() + 14 + 4 || name.compare(0, prefix.size(), prefix) != 0) return false;
    // Checks for digits only, not for a valid date; the cast is needed because isdigit is
    // undefined for negative char values.
    for (size_t i = prefix.size(); i < prefix.size() + 14; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return name.compare(name.size() - 4, 4, ".tar") == 0;
}

std::string http_gateway_own_type() {
    const std::string stored = field(board_common_infor.gatewayType);
    if (!stored.empty()) return stored;
    return four_bus() ? "ZEDUVI4VO" : "DEDIRE";
}

namespace {

// The server as this program runs it.
http_program_t program() {
    http_program_t p;
    p.db_dir = "/DALI";
    p.log_dir = "/DALI/log";
    p.serve_files = true;
    p.no_store = true;
    p.kept_databases = {"automate.db", "bacnet.db",  "biorhythm.db", "channel.db",     "devParamer.db", "device.db",
                        "emergency.db", "energySql.db", "gateway.db", "group.db",      "panel.db",      "quickRun.db",
                        "scene.db",     "sensor.db",  "tcpServer.db", "udpPrivatePwd.db"};
    // Functions are handed over rather than their results, so serial, type and time are read when
    // each one is called.
    p.archive_name = archive_name;
    p.log_name = log_name;
    p.log_name_ok = log_name_ok;
    p.log_name_failed = {500, "{\"ack\":false,\"error\":\"create log name failed\"}"};
    p.own_type = http_gateway_own_type;
    p.sync_identity = sync_identity;
    p.stamp_identity = stamp_gateway_infor;
    p.end_process = ota_end_process;
    p.log = log_line;
    return p;
}

}  // namespace

void http_server_init() { http_server_start(program()); }

// Uses the same settings as http_server_init, so both work on the same directories and database
// list.
void http_server_recover() { http_restore_recover(program()); }
