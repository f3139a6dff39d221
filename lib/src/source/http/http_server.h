// HTTP database and log server of both gateway programs on TCP port 8080, one transfer at a time:
// the index, the database archive download and its upload (a restore, after which the process
// ends), single database and CSV files (four-channel program), and the log archive. Built on
// libmicrohttpd with a header limit, a body limit, a few connections served side by side (fewer
// per address), a header deadline and a least rate for every client the server waits on,
// measured in the bytes the kernel received from it or had acknowledged by it. A transfer asked
// for while another runs is answered 503 with "Retry-After".
//
// Access: every route but the index needs a token from a URL the gateway handed out over MQTT
// ("?token=" and 32 hexadecimal digits): 128 random bits, good for one request of its kind within
// 10 minutes. Without one the answer is 403 {"ack":false,"error":"forbidden"}.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What a token opens.
enum http_token_kind_e : uint8_t {
    HTTP_TOKEN_DATABASE = 1,  // the database archive and single database and CSV files
    HTTP_TOKEN_UPLOAD = 2,    // a restore
    HTTP_TOKEN_LOG = 3,       // the log archive
};

// A new token of that kind (32 lower-case hexadecimal digits). A token handed out stays good for
// its 10 minutes: when every one of the 16 places holds a live token, or no random bytes could be
// had, the result is "" and *why (when given) names the reason for the requester's answer.
std::string http_issue_token(http_token_kind_e kind, const char** why = nullptr);
// The reason http_issue_token gives when every place holds a live token.
inline constexpr const char* HTTP_TOKENS_FULL = "too many urls handed out, try again later";
// True once for a token issued for kind and not yet used or expired; it is used up then.
bool http_use_token(const std::string& token, http_token_kind_e kind);

// An answer a program's callback gives instead of the file.
struct http_answer_t {
    int status = 500;
    std::string json;
};

// One member of the log archive: a directory (type '5', fd -1) or a file opened for reading whose
// first size bytes are sent.
struct http_log_member_t {
    std::string name;
    char type = '0';
    unsigned mode = 0644;
    long mtime = 0;
    int fd = -1;
    uint64_t size = 0;
};

// What differs between the programs, given once at start.
struct http_program_t {
    int port = 8080;
    const char* db_dir = "/";          // root path of the database folder
    const char* log_dir = nullptr;     // root path of a log folder archived whole as "log/", or
    // the log members when there is no such folder: members filled, or false with the answer
    bool (*log_members)(std::vector<http_log_member_t>& members, http_answer_t& refusal) = nullptr;
    bool serve_files = false;          // GET /GatewayDb/<name>.db and .csv
    bool no_store = false;             // file answers carry "Cache-Control: no-store"
    std::vector<std::string> kept_databases;  // the names a restore may replace
    std::string (*archive_name)() = nullptr;  // the default database archive name
    std::string (*log_name)() = nullptr;      // the current log archive name, "" when it cannot be made
    // A requested log archive name; false with the answer when it is refused.
    bool (*log_name_ok)(const std::string& name, http_answer_t& refusal) = nullptr;
    // The answer when the current log name cannot be made (the four-channel program's 500).
    http_answer_t log_name_failed;
    std::string (*own_type)() = nullptr;       // the type an uploaded gateway.db must carry
    int (*sync_identity)() = nullptr;          // stores the serial number and type before a download
    // Writes the serial number and type into a restored gateway database (a host path) before it
    // goes in place, so that an archive of another gateway of this type keeps this one's identity.
    int (*stamp_identity)(const char* path) = nullptr;
    void (*end_process)(int status) = nullptr;  // after a successful restore
    void (*log)(const char* line) = nullptr;
    uint64_t max_body = 64ull << 20;            // largest upload
};

// Starts the server thread; nothing when it already runs. 0, or -1 (logged) when it cannot start.
int http_server_start(const http_program_t& program);
// Stops it (tests); the port is free again afterwards.
void http_server_stop();
// At start-up, before any database is opened: a restore that the process ended inside is
// finished or undone, and what interrupted restores left is removed (archive_recover); logged.
void http_restore_recover(const http_program_t& program);

// Name helpers both programs' URL builders and archive names use.
// text (or fallback when empty) cut to max characters, with control characters and
// " * / : < > ? \ | replaced by '_'.
std::string http_name_part(const char* text, size_t max, const char* fallback);
// Letters, digits and - . _ ~ stay; every other byte becomes %XX (upper case); the output stops,
// terminated, where the next piece would not fit.
void http_url_encode_path_segment(const char* text, char* out, size_t size);
// %XX (either case) to the byte, '+' to a blank, a malformed '%' kept; at most 255 characters.
std::string http_url_decode(const std::string& text);
