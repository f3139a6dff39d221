// Program update: the update thread downloads a new program image from a URL, checks its
// SHA-256 trailer, installs it as /DALI/ORVANTIK-QUATT and ends the process, so the service
// manager starts the new program. The same thread drives the MCU update job's downloads.
#include "ota/ota.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "encrypt/encrypt.h"
#include "mqttServer/mqtt_report.h"
#include "platform/owners.h"
#include "platform/paths.h"

ota_t ota_g;

namespace {

// Probed when a request names no host; a setting of this build.
const char kProbeTarget[] = "8.8.8.8";
constexpr long kMinDownload = 10240;

std::atomic<void (*)(int)> exit_fn{nullptr};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

size_t append_block(char* data, size_t size, size_t n, void* user) {
    FILE* f = static_cast<FILE*>(user);
    const size_t wrote = fwrite(data, size, n, f);
    printf("fsize=%ld\r\n", ftell(f));
    return wrote * size;
}

// A download lands in /DALI under the request's file name, which must be a plain name.
bool plain_name(const char* name) {
    if (!name || !*name || strlen(name) > 128 || !strcmp(name, ".") || !strcmp(name, "..")) return false;
    for (const char* c = name; *c; ++c)
        if (*c == '/' || *c == '\\' || static_cast<unsigned char>(*c) < 0x20) return false;
    return true;
}

void progress(const char* stage, int value) {
    send_ota_progress(stage, value, ota_g.msgid, ota_g.mqttClientFd);
}

}  // namespace

void ota_exit_set(void (*fn)(int)) { exit_fn.store(fn); }

void ota_end_process(int status) {
    if (auto f = exit_fn.load()) {
        f(status);
        return;
    }
    // Other threads keep running: no static destructors under them, only what stdio holds.
    fflush(nullptr);
    _exit(status);
}

void ota_request_clear() {
    free(ota_g.fileName);
    free(ota_g.linkAddress);
    free(ota_g.version);
    ota_g.fileName = ota_g.linkAddress = ota_g.version = nullptr;
    ota_g.otaType = 0;
    ota_g.upgradeFalg = 0;
}

int connect_network_judge(const char* target) {
    if (!target) {
        LOG_INFO("invalid connect target:%s", "null");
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
        LOG_INFO("invalid connect target:%s", target);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        LOG_INFO("resolve server:%s failed:%s", host.c_str(), gai_strerror(rc));
        return -1;
    }
    bool ok = false;
    for (addrinfo* a = res; a && !ok; a = a->ai_next) {
        unique_fd s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (s.get() < 0) continue;
        timeval tv{5, 0};
        setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ok = connect(s.get(), a->ai_addr, a->ai_addrlen) == 0;
    }
    freeaddrinfo(res);
    if (ok) {
        LOG_INFO("connect server:%s:%s successed!", host.c_str(), port.c_str());
        return 0;
    }
    LOG_INFO("connect server:%s:%s timeout", host.c_str(), port.c_str());
    return -1;
}

int curl_get_file(const char* url, const char* path) {
    if (!url || !path) return -1;
    const std::string file = plat_path(path);
    FILE* f = fopen(file.c_str(), "wb");
    if (!f) return -1;
    CURL* c = curl_easy_init();
    if (!c) {
        fclose(f);
        return -1;
    }
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // No verbose trace: it would print the request's headers, credentials of the URL included.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_block);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
    const CURLcode res = curl_easy_perform(c);
    curl_easy_cleanup(c);
    bool ok = res == CURLE_OK;
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    const long length = ftell(f);
    ok = fclose(f) == 0 && ok;
    const int result = ok && length >= kMinDownload ? 0 : -1;
    LOG_INFO("OTA download curl:%d bytes:%ld result:%d", static_cast<int>(res), length, result);
    return result;
}

int ota_put_program(bool keep_old) {
    const std::string program = plat_path("/DALI/ORVANTIK-QUATT");
    if (keep_old) rename(program.c_str(), plat_path("/usr/ORVANTIK-QUATT").c_str());  // none on a first install
    if (rename(plat_path("/DALI/localGwSwFile").c_str(), program.c_str()) != 0) return -1;
    // Owner-writable only: the program runs as root.
    if (chmod(program.c_str(), 0755) != 0) return -1;
    FILE* f = fopen(plat_path("/usr/checkOTA.txt").c_str(), "w");
    if (!f) return -1;
    const bool ok = fputs("Yes\n", f) >= 0;
    return fclose(f) == 0 && ok ? 0 : -1;
}

int ota_install_program(const char* path) {
    std::vector<unsigned char> image;
    {
        FILE* f = path ? fopen(plat_path(path).c_str(), "rb") : nullptr;
        if (f) {
            unsigned char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) image.insert(image.end(), buf, buf + n);
            fclose(f);
        }
        printf("ota image bytes:%zu\n", image.size());
    }
    if (image.size() <= 32) {
        progress("FAILED", 0);
        return -1;
    }
    const size_t payload = image.size() - 32;
    const std::string local = plat_path("/DALI/localGwSwFile");
    bool written = false;
    if (FILE* out = fopen(local.c_str(), "wb")) {
        written = fwrite(image.data(), 1, payload, out) == payload;
        written = fclose(out) == 0 && written;
    }
    if (!written || check_ota_file_spot(local.c_str(), image.data() + payload) != 0) {
        progress("FAILED", 0);
        return -1;
    }
    sleep_ms(50);
    progress("UPDATING", 30);
    const int put = ota_put_program(false);
    sleep_ms(50);
    progress("UPDATING", 60);
    if (put != 0) {
        progress("FAILED", 0);
        return -1;
    }
    progress("UPDATING", 90);
    sleep_ms(50);
    progress("SUCCESS", 100);
    return 0;
}

void ota_thread_pass() {
    mcu_update_worker();
    if (ota_g.upgradeFalg != 1) return;
    const char* target = ota_g.linkAddress ? ota_g.linkAddress : kProbeTarget;
    bool downloaded = false;
    std::string file;
    if (connect_network_judge(target) == 0 && ota_g.linkAddress && plain_name(ota_g.fileName)) {
        file = std::string("/DALI/.ota-") + ota_g.fileName;
        const int result = curl_get_file(ota_g.linkAddress, file.c_str());
        LOG_INFO("result: %d", result);
        downloaded = result == 0;
    }
    if (!downloaded) {
        progress("DOWNLOAD_FAILED", 0);
    } else {
        progress("DOWNLOAD_OK", 0);
        if (ota_g.otaType == OTA_SERVER) {
            ota_install_program(file.c_str());
            unlink(plat_path(file).c_str());
            sleep_ms(50);
            ota_end_process(0);
            return;
        }
    }
    ota_request_clear();
    mcu_update_legacy_end();
}

int pipe_ota_init() {
    const std::string wr = plat_path("/usr/writeKeyFiFo"), rd = plat_path("/usr/readKeyFiFo");
    struct stat st {};
    if (stat(wr.c_str(), &st) != 0 && mkfifo(wr.c_str(), 0666) != 0) {
        printf("the fifo file could not create\n");
        return -1;
    }
    const int fd = open(wr.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror("open() pipefdRead pipe");
        return -1;
    }
    LOG_INFO("open %s success!", "/usr/writeKeyFiFo");
    if (stat(rd.c_str(), &st) != 0 && mkfifo(rd.c_str(), 0666) != 0) {
        printf("the fifo file could not create\n");
        close(fd);
        return -1;
    }
    ota_g.upgradeFalg = 0;
    try {
        std::thread([] {
            for (;;) {
                ota_thread_pass();
                sleep_ms(10);
            }
        }).detach();
    } catch (...) {
        printf("%s --->Create pthread system_timer_handle Error\n", __func__);
        close(fd);
        return -1;
    }
    return 0;
}
