// Tools of the HTTP server tests: the MD5 digest of a text, a ustar
// builder that makes exactly the archives a test needs (hostile ones included) with their
// "md5.txt", databases for them (of a gateway type, broken ones), raw HTTP clients for what curl
// will not do, and the inodes of a database folder (a restore that did not happen leaves every
// one as it was).
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace e2e {

inline std::string md5_hex(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    std::string s;
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        s += two;
    }
    return s;
}

// One member as a test wants it.
struct TarMember {
    TarMember(std::string n, std::string d, char t = '0', std::string l = "", std::string p = "")
        : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)), prefix(std::move(p)) {}
    std::string name;
    std::string data;
    char type;
    std::string link;    // link name (type '1' or '2')
    std::string prefix;  // ustar prefix field
};

inline std::string tar_block(const TarMember& m) {
    std::string h(512, '\0');
    std::memcpy(&h[0], m.name.data(), std::min<size_t>(m.name.size(), 100));
    std::snprintf(&h[100], 8, "%07o", 0644);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    std::snprintf(&h[124], 12, "%011o", static_cast<unsigned>(m.data.size()));
    std::snprintf(&h[136], 12, "%011o", 1700000000u);
    h[156] = m.type;
    std::memcpy(&h[157], m.link.data(), std::min<size_t>(m.link.size(), 100));
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    std::memcpy(&h[265], "root", 4);
    std::memcpy(&h[297], "root", 4);
    std::memcpy(&h[345], m.prefix.data(), std::min<size_t>(m.prefix.size(), 155));
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(&h[148], 8, "%06o", sum);
    h[155] = ' ';
    std::string out = h + m.data;
    out.append((512 - m.data.size() % 512) % 512, '\0');
    return out;
}

// The members, then "md5.txt" with the digest of them and two zero blocks (or md5_text when
// given), then two zero blocks.
inline std::string tar_archive(const std::vector<TarMember>& members, const std::string& md5_text = "") {
    std::string body;
    for (const auto& m : members) body += tar_block(m);
    const std::string zeros(1024, '\0');
    const std::string digest = md5_text.empty() ? md5_hex(body + zeros) + "\n" : md5_text;
    return body + tar_block({"md5.txt", digest}) + zeros;
}

inline std::string file_bytes(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::string s;
    if (f) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// A gateway database whose tb_gw_infor row 0 carries type.
inline std::string gateway_db_bytes(const std::string& dir, const std::string& type) {
    const std::string path = dir + "/gw-" + type + ".db";
    ::unlink(path.c_str());
    run("sqlite3 '" + path + "' \"create table tb_gw_infor(id integer primary key, gwSn text, gatewayType text);"
        "insert into tb_gw_infor values(0,'X','" + type + "');\"");
    return file_bytes(path);
}

// A database of many pages with one of them overwritten: SQLite opens it, its integrity check
// fails.
inline std::string broken_db_bytes(const std::string& dir) {
    const std::string path = dir + "/broken.db";
    ::unlink(path.c_str());
    run("sqlite3 '" + path + "' \"create table tb_scene(v text); with recursive n(i) as (select 1 union all "
        "select i+1 from n where i<400) insert into tb_scene select printf('%0200d', i) from n;\"");
    std::string s = file_bytes(path);
    for (size_t i = 2 * 4096; i < 3 * 4096 && i < s.size(); ++i) s[i] = 'x';
    return s;
}

// Archives of a gateway of type with a member that is no whole database (a text file, an empty
// file, a database with a broken page, a short file), with what each is.
inline std::vector<std::pair<std::string, std::string>> unsound_member_archives(const std::string& dir,
                                                                                const std::string& type) {
    const std::string gw = gateway_db_bytes(dir, type);
    return {{"a text group.db", tar_archive({{"gateway.db", gw}, {"group.db", "group 1: hall\n"}})},
            {"an empty device.db", tar_archive({{"gateway.db", gw}, {"device.db", ""}})},
            {"a broken scene.db", tar_archive({{"gateway.db", gw}, {"scene.db", broken_db_bytes(dir)}})},
            {"a short scene.db after two sound members",
             tar_archive({{"group.db", gw}, {"gateway.db", gw}, {"scene.db", "x"}})}};
}

// name -> inode of the *.db files of a folder.
inline std::map<std::string, ino_t> db_inodes(const std::string& dir) {
    std::map<std::string, ino_t> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            struct stat st {};
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0 && ::lstat((dir + "/" + n).c_str(), &st) == 0)
                out[n] = st.st_ino;
        }
        ::closedir(d);
    }
    return out;
}

// A connected socket to 127.0.0.1:port, -1 on failure.
inline int http_connect(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    if (s >= 0) ::close(s);
    return -1;
}

// A connection to 127.0.0.1:port from the local address from (another peer of loopback), with a
// small receive buffer when rcvbuf > 0; -1 on failure.
inline int http_connect_from(int port, const char* from, int rcvbuf = 0) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (rcvbuf > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return s;
    ::close(s);
    return -1;
}

// The server has ended the connection (reset or closed), seen without reading what it sent.
inline bool http_ended(int s) {
    pollfd p{s, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// GETs url with curl into file until it is served (200) or limit passes, trying again a second
// after each 503; the last status ("" when none came), and whether a 503 with "Retry-After"
// was seen.
inline std::string http_get_until_served(const std::string& url, const std::string& file, int limit_s,
                                         bool* saw_busy) {
    *saw_busy = false;
    std::string code;
    const time_t end = ::time(nullptr) + limit_s;
    while (::time(nullptr) < end) {
        const std::string out = run("curl -sS --max-time " + std::to_string(limit_s) + " -D - -o '" + file +
                                    "' -w 'CODE:%{http_code}' '" + url + "' 2>&1")
                                    .out;
        const size_t at = out.rfind("CODE:");
        code = at == std::string::npos ? "" : out.substr(at + 5);
        if (code != "503") break;
        if (out.find("Retry-After: 5") != std::string::npos) *saw_busy = true;
        ::sleep(1);
    }
    return code;
}

inline bool send_all(int s, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        ssize_t w = ::send(s, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (w <= 0) return false;
        at += static_cast<size_t>(w);
    }
    return true;
}

// Everything the peer sends until it closes or timeout_s seconds pass without a byte.
inline std::string read_until_closed(int s, int timeout_s) {
    timeval tv{timeout_s, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t r = ::recv(s, buf, sizeof buf, 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

}  // namespace e2e
