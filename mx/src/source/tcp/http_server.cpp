// HTTP database and log server of the single-bus program (see http_server.h).
#include "tcp/http_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "board/board.h"
#include "common/log.h"
#include "http/http_server.h"
#include "ota/ota_core.h"
#include "platform/paths.h"
#include "tcp/tcp_server.h"

namespace {

// Describes this program to the shared HTTP server: which databases it handles, how archives are
// named, which log files it exports and which functions it calls back. program() collects all of
// this in one http_program_t, and both http_server_init and http_server_recover pass on such a
// description. Names and type come from board_common_infor at the time of the call. log_members
// hands over open file descriptors on success and closes them itself on failure.
constexpr uint64_t kLogExportLimit = 0x4000000;  // 64 MiB

// The array size is deduced from the argument, so a field filled to its last byte without a
// terminator is still read within its bounds.
template <size_t N>
std::string field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

std::string serial_part() { return http_name_part(field(board_common_infor.boardSn).c_str(), 17, "unknown"); }

// "date" gives eight digits, any other word fourteen. If the local time cannot be had, the result
// is "unknown", so a file name can still be formed.
std::string local_stamp(const char* format_kind) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    char out[32] = "unknown";
    if (!localtime_r(&now, &tm)) return out;
    if (std::strcmp(format_kind, "date") == 0)
        std::snprintf(out, sizeof out, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    else
        std::snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

// The line goes through "%s", so a percent sign in it is not read as a format.
void log_line(const char* line) { FLOG(HISTORY_TYPE_INFO, "%s", line); }

// Accepts letters, digits, "-", "." and "_" with the ending ".tar" and no leading dot. "a.tar"
// passes, ".tar" is too short, and "a/b.tar" fails on the slash. refusal is written on failure
// alone.
bool log_name_ok(const std::string& name, http_answer_t& refusal) {
    bool ok = name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".tar") == 0;
    for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_');
    if (!ok) refusal = {400, "{\"ack\":false,\"error\":\"invalid log filename\"}"};
    return ok;
}

// Snapshots of the eleven log files: the log folder's, and /tmp/log's for one missing in /tmp/.
bool log_members(std::vector<http_log_member_t>& out, http_answer_t& refusal) {
    char base[512];
    get_log_base_path(base, sizeof base);
    const bool in_tmp = plat_path("/tmp/") == base;
    const std::string fallback = plat_path("/tmp/log");
    // Starts with the two 512-byte blocks that end a tar archive.
    uint64_t total = 1024;
    // Closes every descriptor collected so far and empties the list, so a failed export leaves
    // nothing open for the caller. It returns false so that callers can return its result
    // directly.
    auto give_up = [&](const http_answer_t& a) {
        for (auto& m : out)
            if (m.fd >= 0) ::close(m.fd);
        out.clear();
        refusal = a;
        return false;
    };
    for (int i = 0; const char* name = gateway_log_file_name(i); ++i) {
        struct stat st {};
        int fd = open_gateway_log_snapshot(base, name, &st);
        if (fd < 0 && errno == ENOENT && in_tmp) fd = open_gateway_log_snapshot(fallback.c_str(), name, &st);
        if (fd < 0) {
            // A log file that does not exist is skipped; any other error ends the export.
            if (errno == ENOENT) continue;
            FLOG(HISTORY_TYPE_INFO, "[LOG_EXPORT][FAILED] stage:snapshot errno:%d", errno);
            return give_up({500, "{\"ack\":false,\"error\":\"open log snapshot failed\"}"});
        }
        http_log_member_t m;
        m.name = std::string("log/") + name;
        m.fd = fd;
        m.mode = st.st_mode & 07777;
        m.mtime = st.st_mtime;
        m.size = static_cast<uint64_t>(st.st_size);
        // Added before the size check, so that give_up also closes this descriptor.
        out.push_back(m);
        // One header block plus the contents rounded up to whole blocks: 1000 bytes add 512 + 1024
        // = 1536.
        total += 512 + ((m.size + 511) / 512) * 512;
        // The file's own size is tested as well, because rounding up a huge value could wrap and
        // make the total look small.
        if (m.size > kLogExportLimit || total > kLogExportLimit)
            return give_up({413, "{\"ack\":false,\"error\":\"log export exceeds 64 MiB\"}"});
    }
    if (out.empty()) return give_up({404, "{\"ack\":false,\"error\":\"no log files\"}"});
    FLOG(HISTORY_TYPE_INFO, "[LOG_EXPORT][START] files:%d bytes:%llu", static_cast<int>(out.size()),
         static_cast<unsigned long long>(total));
    return true;
}

int sync_identity() { return sync_gateway_infor_to_db(); }

}  // namespace

std::string http_db_archive_name() {
    const board_common_t& b = board_common_infor;
    const std::string sn = serial_part();
    return http_name_part(field(b.gatewayType).c_str(), 7, "ZEL") + "_" +
           http_name_part(field(b.gwName).c_str(), 63, sn.c_str()) + "_" + sn + "_" + local_stamp("date") + ".tar";
}

std::string http_log_archive_name() { return serial_part() + "_log_" + local_stamp("time") + ".tar"; }

std::string http_gateway_own_type() {
    const std::string stored = field(board_common_infor.gatewayType);
    return stored.empty() ? "ZEL" : stored;
}

namespace {

// The server as this program runs it.
http_program_t program() {
    // Built anew on each call, so the running server and the start-up recovery work from the same
    // database list and callbacks.
    http_program_t p;
    p.db_dir = "/";
    p.log_members = log_members;
    p.kept_databases = {"automate.db", "biorhythm.db", "devParamer.db", "device.db",    "emergency.db",
                        "gateway.db",  "group.db",     "panel.db",      "quickRun.db",  "rfChannel.db",
                        "scene.db",    "sensor.db",    "tcpServer.db",  "udpPrivatePwd.db"};
    p.archive_name = http_db_archive_name;
    p.log_name = http_log_archive_name;
    p.log_name_ok = log_name_ok;
    p.log_name_failed = {400, "{\"ack\":false,\"error\":\"invalid log filename\"}"};
    p.own_type = http_gateway_own_type;
    p.sync_identity = sync_identity;
    p.stamp_identity = stamp_gateway_infor;
    p.end_process = ota_end_process;  // the other threads still hold the databases
    p.log = log_line;
    return p;
}

}  // namespace

void http_server_init() { http_server_start(program()); }

void http_server_recover() { http_restore_recover(program()); }
