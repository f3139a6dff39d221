// Program update: the update thread downloads a new program image from a URL, checks its
// SHA-256 trailer, installs it as /DALI/ORVANTIK-QUATT and ends the process, so the service
// manager starts the new program. The same thread drives the MCU update job's downloads.
#include "ota/ota.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/log.h"
#include "encrypt/encrypt.h"
#include "mqttServer/mqtt_report.h"
#include "platform/owners.h"
#include "platform/paths.h"

ota_t ota_g;

namespace {

// Probed when a request names no host; a setting of this build.
const char kProbeTarget[] = "8.8.8.8";

void log_line(const char* line) { LOG_INFO("%s", line); }
// Downloads of this program: a minute for the whole transfer.
const ota_program_t kProgram = {60, nullptr, log_line};


void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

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

void ota_request_clear() {
    free(ota_g.fileName);
    free(ota_g.linkAddress);
    free(ota_g.version);
    ota_g.fileName = ota_g.linkAddress = ota_g.version = nullptr;
    ota_g.otaType = 0;
    ota_g.upgradeFalg = 0;
}

int curl_get_file(const char* url, const char* path) {
    long length = 0;
    const int res = ota_download(url, path, &length);
    const int result = res == 0 ? 0 : -1;
    LOG_INFO("OTA download curl:%d bytes:%ld result:%d", res > 0 ? res : 0, length, result);
    return result;
}

int ota_put_program(bool keep_old) {
    if (ota_install("/DALI/localGwSwFile", "/DALI/ORVANTIK-QUATT", keep_old ? "/usr/ORVANTIK-QUATT" : nullptr,
                    0755) != 0)
        return -1;
    return ota_write_text("/usr/checkOTA.txt", "Yes\n", 0644);
}

int ota_install_program(const char* path) {
    // The trailer is checked while the payload is written; nothing else is touched before.
    if (!path || ota_image_verify_into(path, "/DALI/localGwSwFile", nullptr, 0600, UINT32_MAX) != 0) {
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
    ota_program_set(&kProgram);
    // What a program swap cut short by a power loss left behind.
    ota_install_sweep("/DALI/ORVANTIK-QUATT", "/usr/ORVANTIK-QUATT");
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
