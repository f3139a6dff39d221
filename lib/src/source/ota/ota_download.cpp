// Image download with libcurl and the reachability test of the update host.
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "ota/ota_core.h"
#include "platform/owners.h"
#include "platform/paths.h"

namespace {

// Holds the pointer only, so the table passed to ota_program_set must stay alive while it is set.
// It is atomic because a download may read it while another thread replaces it. Null is allowed,
// and then there are no log lines and no block callbacks.
std::atomic<const ota_program_t*> program{nullptr};

void logf(const char* fmt, ...) {
    const ota_program_t* p = program.load();
    if (!p || !p->log) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    p->log(line);
}

// libcurl calls this for each received block. The hook gets 0 before the write and 1 after it,
// even when the write fails, so the two calls stay paired.
size_t append_block(char* data, size_t size, size_t n, void* user) {
    FILE* f = static_cast<FILE*>(user);
    const ota_program_t* p = program.load();
    if (p && p->download_block) p->download_block(0);
    const size_t wrote = fwrite(data, size, n, f);
    if (p && p->download_block) p->download_block(1);
    printf("fsize=%ld\r\n", ftell(f));
    // A short write (a full disk) ends the transfer with CURLE_WRITE_ERROR.
    return wrote * size;
}

}  // namespace

void ota_program_set(const ota_program_t* p) { program.store(p); }

int connect_network_judge(const char* target) {
    if (!target) {
        logf("invalid connect target:%s", "null");
        return -1;
    }
    std::string t = target, port = "53";
    const size_t scheme = t.find("://");
    if (scheme != std::string::npos) {
        const std::string s = t.substr(0, scheme);
        port = s == "https" ? "443" : s == "http" ? "80" : "53";
        t = t.substr(scheme + 3);
    }
    std::string host = t.substr(0, t.find('/'));
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty() || host.size() >= 256) {
        logf("invalid connect target:%s", target);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        logf("resolve server:%s failed:%s", host.c_str(), gai_strerror(rc));
        return -1;
    }
    bool ok = false;
    for (addrinfo* a = res; a && !ok; a = a->ai_next) {
        unique_fd s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (s.get() < 0) continue;
        // On Linux the send timeout also bounds connect(), so an address that does not answer
        // costs about 5 seconds before the next one is tried.
        timeval tv{5, 0};
        setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ok = connect(s.get(), a->ai_addr, a->ai_addrlen) == 0;
    }
    freeaddrinfo(res);
    if (ok) {
        logf("connect server:%s:%s successed!", host.c_str(), port.c_str());
        return 0;
    }
    logf("connect server:%s:%s timeout", host.c_str(), port.c_str());
    return -1;
}

int ota_download(const char* url, const char* path, long* bytes) {
    // Cleared before the first return, so the caller never reads a stale length after an early
    // failure.
    if (bytes) *bytes = 0;
    if (!url || !path) return -1;
    const ota_program_t* p = program.load();
    FILE* f = fopen(plat_path(path).c_str(), "wb");
    if (!f) return -1;
    CURL* c = curl_easy_init();
    if (!c) {
        fclose(f);
        return -1;
    }
    curl_easy_setopt(c, CURLOPT_URL, url);
    // Images come over http or https only: no file://, scp, ldap... and no redirect to them.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // An HTTP status of 400 or above becomes an error instead of an error page saved as the image.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, p && p->download_timeout_s > 0 ? p->download_timeout_s : 60L);
    // Keeps libcurl from using signals for its timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // No verbose trace: it would print the request's headers, credentials of the URL included.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_block);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
    const CURLcode res = curl_easy_perform(c);
    curl_easy_cleanup(c);
    // The order matters: fflush hands the stdio buffer to the kernel, and only then can fsync put
    // it on disk. Each call stands before "&& ok", so it runs even after an earlier failure.
    bool ok = fflush(f) == 0;
    ok = fsync(fileno(f)) == 0 && ok;
    const long length = ftell(f);
    ok = fclose(f) == 0 && ok;
    if (bytes) *bytes = length;
    // A transfer error returns libcurl's positive code, while local failures and images that are
    // too short return -1.
    if (res != CURLE_OK) return static_cast<int>(res);
    return ok && length >= OTA_MIN_DOWNLOAD ? 0 : -1;
}
