// The MCU update job: an image downloaded from a URL, received in pieces over MQTT or taken
// from the cache is verified against its SHA-256 trailer, published as /DALI/TASKOVINERA-Q4
// with a digest stamp, and sent to the MCU; progress is reported to the requesting client.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/uart2.h"
#include "device/device_search.h"
#include "mqttServer/mqtt_report.h"
#include "ota/ota.h"
#include "platform/owners.h"
#include "platform/paths.h"

namespace {

// Runs one MCU update at a time as a state machine guarded by update_lock. A download goes from
// DOWNLOAD_PENDING through DOWNLOADING to PREPARED, an upload from RECEIVING to PREPARED, and a
// cached image straight to PREPARED. The process call then moves the job through STARTING to
// RUNNING, and success or failure returns it to UPDATE_IDLE. Requests only try the lock and are
// refused when it is taken. Download, start and tick run without the lock, and the phase set
// beforehand keeps other requests out meanwhile.
enum phase { UPDATE_IDLE, DOWNLOAD_PENDING, DOWNLOADING, RECEIVING, PREPARED, STARTING, RUNNING };

constexpr uint64_t kMaxPayload = 33554432;            // 32 MiB
constexpr uint64_t kMaxImage = kMaxPayload + 32;       // with the trailer
constexpr uint64_t kUploadTimeoutMs = 119999;
const char kDownload[] = "/DALI/.mcu-download.ota";
const char kTemporary[] = "/DALI/.mcu-verified.tmp";
const char kPublished[] = "/DALI/TASKOVINERA-Q4";

struct job_t {
    int phase = UPDATE_IDLE;
    int client = -1;
    int transport = 0;
    char url[513] = "";
    char version[65] = "";
    char msgid[128] = "";
    uint32_t expected = 0, total = 0, progress = 0, file_size = 0;
    uint64_t bytes = 0, touched = 0;
    // Digest and length of the last accepted piece, kept to recognise a resend of it.
    uint8_t last_hash[32] = {};
    size_t last_length = 0;
};

std::mutex update_lock;
job_t update;
std::atomic<int> legacy_busy{0};

const mcu_update_ops real_ops = {curl_get_file, mcu_ota_gateway_start, mcu_ota_tick, mcu_ota_error, nullptr};
std::atomic<const mcu_update_ops*> test_ops{nullptr};
// Looked up at each call, so a replacement set while a job is under way applies from the next
// operation on.
const mcu_update_ops& ops() {
    const mcu_update_ops* t = test_ops.load();
    return t ? *t : real_ops;
}

uint64_t now() {
    if (ops().now_ms) return ops().now_ms();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string p(const std::string& abs) { return plat_path(abs); }

// With the lock held.
void reset_job() {
    // The files may not exist, so unlink results are ignored; the published image is left alone.
    // Assigning a fresh job also makes the phase UPDATE_IDLE and the client -1, so whatever a
    // final report needs must be copied before this runs.
    unlink(p(kDownload).c_str());
    unlink(p(kTemporary).c_str());
    unlink(p(std::string(kTemporary) + ".sha256").c_str());
    update = job_t{};
}

struct report_t {
    int client = -1, transport = 0;
    std::string msgid, version;
};

report_t who() { return {update.client, update.transport, update.msgid, update.version}; }

void report(const report_t& to, const char* status, uint32_t progress, const char* reason = "") {
    // A job started from the cache has client -1 and therefore runs without any reports.
    if (to.client < 0) return;
    cjson_ptr j(cJSON_CreateObject());
    if (!j) return;
    cJSON_AddStringToObject(j.get(), "cmd", "otaUpgradeRes");
    // The serial number is bounded by its field size because the field may be full, with no
    // terminating zero.
    cJSON_AddStringToObject(j.get(), "gwSn",
                            std::string(board_common_infor.boardSn,
                                        strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn))
                                .c_str());
    cJSON_AddStringToObject(j.get(), "msgId", to.msgid.c_str());
    cJSON_AddStringToObject(j.get(), "otaFileName", "TASKOVINERA-Q4");
    if (!to.version.empty()) cJSON_AddStringToObject(j.get(), "version", to.version.c_str());
    cJSON_AddStringToObject(j.get(), "ack", status);
    cJSON_AddNumberToObject(j.get(), "progress", progress);
    if (reason && *reason) cJSON_AddStringToObject(j.get(), "reason", reason);
    char* text = cJSON_PrintUnformatted(j.get());
    if (!text) return;
    sendMQTTdata(to.client, text, static_cast<int>(strlen(text)), to.transport);
    cJSON_free(text);
}

// Bus work that keeps an update out, and a program update holding the rights.
bool others_busy() {
    return legacy_busy.load() || mqttSearchBusFlag.load() || gDaliCmdFlagObj.onlineSearchDevice ||
           gDaliCmdFlagObj.deleteHandleFlag;
}

}  // namespace

void mcu_update_ops_set(const mcu_update_ops* o) { test_ops.store(o); }

// Claims the rights for a program update. Both this and the MCU requests test the other side under
// update_lock, so the two kinds of update cannot both start. Each successful claim needs a
// matching mcu_update_legacy_end, or MCU requests stay refused.
int mcu_update_legacy_begin() {
    std::unique_lock<std::mutex> g(update_lock, std::try_to_lock);
    if (!g.owns_lock() || update.phase != UPDATE_IDLE || legacy_busy.load()) return -1;
    legacy_busy.store(1);
    return 0;
}

void mcu_update_legacy_end() {
    std::lock_guard<std::mutex> g(update_lock);
    legacy_busy.store(0);
}

// A lock held elsewhere counts as not idle, so the answer can be 0 for a moment without a job. A
// running program update is not considered here.
int mcu_update_is_idle() {
    std::unique_lock<std::mutex> g(update_lock, std::try_to_lock);
    return g.owns_lock() && update.phase == UPDATE_IDLE;
}

// The report carries the job's message id, version and progress but goes to the client that asked.
// If the lock is taken, the id is empty, the version is left out and progress is 0.
void mcu_update_report_busy(int client, int transport) {
    report_t to;
    uint32_t progress = 0;
    {
        std::unique_lock<std::mutex> g(update_lock, std::try_to_lock);
        if (g.owns_lock()) {
            to = who();
            progress = update.progress;
        }
    }
    to.client = client;
    to.transport = transport;
    report(to, "UPDATING", progress, "MCU OTA in progress");
}

int mcu_update_download_request(const char* url, const char* version, const char* msgid, int client, int transport) {
    if (!url || !version || !msgid) return -1;
    const size_t ul = strlen(url), vl = strlen(version);
    // These limits match the job's buffers with their terminating zero, so the copies below never
    // cut a value short.
    if (ul < 1 || ul > 512 || vl < 1 || vl > 64 || strlen(msgid) >= 128) return -1;
    std::unique_lock<std::mutex> g(update_lock, std::try_to_lock);
    if (!g.owns_lock() || update.phase != UPDATE_IDLE || others_busy()) return -1;
    reset_job();
    snprintf(update.url, sizeof update.url, "%s", url);
    snprintf(update.version, sizeof update.version, "%s", version);
    snprintf(update.msgid, sizeof update.msgid, "%s", msgid);
    update.client = client;
    update.transport = transport;
    update.touched = now();
    update.phase = DOWNLOADING;
    // Sent with the lock still held; the worker needs that lock to pick up the job, so this report
    // precedes any result of the download.
    report(who(), "DOWNLOADING", 0);
    update.phase = DOWNLOAD_PENDING;
    return 0;
}

// Accepts pieces strictly in order, starting at 1. The first one opens the job and fixes client,
// transport, total, size and version; later ones must agree, though a size of 0 or an empty
// version is not compared. The message id is not compared either, so each piece may bring its own.
int mcu_update_chunk(int client, const char* msgid, uint32_t index, uint32_t total, uint32_t file_size,
                     const char* version, const uint8_t* data, size_t length, int transport) {
    if (!data || !length || !msgid || index == 0 || total == 0 || total > 65536 || index > total ||
        strlen(msgid) >= 128 || (version && strlen(version) > 64) || file_size > kMaxImage || length > kMaxImage)
        return -1;
    std::unique_lock<std::mutex> g(update_lock, std::try_to_lock);
    if (!g.owns_lock()) return -1;
    const std::string ver = version ? version : "";
    if (update.phase == UPDATE_IDLE) {
        if (index != 1 || others_busy()) return -1;
        reset_job();
        update.client = client;
        update.transport = transport;
        update.total = total;
        update.file_size = file_size;
        snprintf(update.version, sizeof update.version, "%s", ver.c_str());
        update.expected = 1;
        update.phase = RECEIVING;
    } else if (update.phase != RECEIVING || legacy_busy.load() || client != update.client ||
               transport != update.transport || total != update.total ||
               (file_size && update.file_size && file_size != update.file_size) ||
               (!ver.empty() && ver != update.version)) {
        return -1;
    }
    uint8_t hash[32];
    if (!ota_sha256(data, length, hash)) return -1;
    // A sender that missed the answer may repeat the last piece. After piece 3 expected is 4, so
    // an identical piece 3 returns 0 and renews the timeout without being appended twice.
    if (index + 1 == update.expected && length == update.last_length && !memcmp(hash, update.last_hash, 32)) {
        update.touched = now();
        return 0;
    }
    if (index != update.expected) return -1;
    const std::string file = p(kDownload);
    if (update.bytes + length > kMaxImage) return -1;
    {
        // Piece 1 truncates leftovers and the others append. The inner scope closes the descriptor
        // before the verification opens the file by its path.
        unique_fd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (index == 1 ? O_TRUNC : O_APPEND), 0600));
        if (fd.get() < 0 || !ota_write_all(fd.get(), data, length) || fsync(fd.get()) != 0) {
            reset_job();
            return -1;
        }
    }
    update.bytes += length;
    if (index == total) {
        const uint64_t size = update.bytes;
        // The smallest image is one payload byte plus the 32-byte trailer. The announced size may
        // leave the trailer out: for 1000, both 1000 and 1032 received bytes pass, and 0 means no
        // size was announced.
        const bool size_ok = size >= 33 && (!update.file_size || size == update.file_size || size == update.file_size + 32ull);
        if (!size_ok || mcu_image_verify_publish(kDownload, kTemporary, kPublished) != 0) {
            FLOG(HISTORY_TYPE_INFO, "MCU OTA upload validation failed");
            reset_job();
            return -1;
        }
        unlink(file.c_str());
        update.phase = PREPARED;
    }
    // Later reports answer the newest accepted piece. State advances only here, after the data is
    // on disk, so a refused piece leaves expected unchanged.
    snprintf(update.msgid, sizeof update.msgid, "%s", msgid);
    memcpy(update.last_hash, hash, 32);
    update.last_length = length;
    ++update.expected;
    update.touched = now();
    return 0;
}

int mcu_update_cached_request() {
    // The image check comes last in the condition, so it runs only when a job could start. It runs
    // under the lock, and other requests are refused until it finishes.
    std::unique_lock<std::mutex> g(update_lock, std::try_to_lock);
    if (!g.owns_lock() || update.phase != UPDATE_IDLE || others_busy() || mcu_image_verify_cached(kPublished) != 0)
        return -1;
    reset_job();
    update.client = -1;
    snprintf(update.msgid, sizeof update.msgid, "udpOtaSend");
    update.touched = now();
    update.phase = PREPARED;
    FLOG(HISTORY_TYPE_INFO, "MCU OTA cached image verified; udpOtaSend queued");
    return 0;
}

void mcu_update_worker() {
    std::string url;
    {
        // Waits for the lock instead of trying it. The URL is copied so the transfer can run
        // unlocked, while DOWNLOADING keeps a second job from replacing the files.
        std::lock_guard<std::mutex> g(update_lock);
        if (update.phase != DOWNLOAD_PENDING) return;
        update.phase = DOWNLOADING;
        url = update.url;
    }
    const int got = ops().download(url.c_str(), kDownload);
    int verified = -1;
    if (got == 0) verified = mcu_image_verify_publish(kDownload, kTemporary, kPublished);
    FLOG(HISTORY_TYPE_INFO, "MCU OTA download verification result:%d", got == 0 ? verified : got);
    std::lock_guard<std::mutex> g(update_lock);
    // Taken before reset_job, which would otherwise leave client -1 and suppress the failure
    // report.
    const report_t to = who();
    if (got != 0) {
        reset_job();
        report(to, "DOWNLOAD_FAILED", 0, "download failed");
    } else if (verified != 0) {
        reset_job();
        report(to, "FAILED", 0, "image verification failed");
    } else {
        unlink(p(kDownload).c_str());
        update.phase = PREPARED;
        update.touched = now();
        report(to, "DOWNLOAD_OK", 0);
    }
}

void mcu_update_process() {
    std::unique_lock<std::mutex> g(update_lock, std::try_to_lock);
    if (!g.owns_lock()) return;
    // The time counts from the last accepted or repeated piece, so a slow upload survives as long
    // as pieces keep coming. With the limit at 119999, a gap of 120000 ms is the first to fail.
    if (update.phase == RECEIVING && now() - update.touched > kUploadTimeoutMs) {
        const report_t to = who();
        reset_job();
        report(to, "FAILED", 0, "upload timeout");
        return;
    }
    if (update.phase == PREPARED) {
        // Leaving PREPARED before unlocking keeps a second call from starting the same image
        // again.
        update.phase = STARTING;
        const std::string version = update.version;
        g.unlock();
        const int started = ops().start(kPublished, version.c_str());
        g.lock();
        const report_t to = who();
        if (started != 0) {
            // Copied into a string, so the text does not depend on the operation's own buffer
            // while the job is reset and reported.
            const std::string why = ops().error();
            reset_job();
            report(to, "FAILED", 0, why.c_str());
            return;
        }
        update.phase = RUNNING;
        update.progress = 0;
        gDaliCmdFlagObj.upgradeMcuFlag = 1;
        report(to, "UPDATING", 0);
        return;
    }
    if (update.phase == RUNNING) {
        g.unlock();
        int progress = 0;
        // The tick result is 0 while the transfer goes on, negative on failure and positive when
        // it is complete.
        const int r = ops().tick(&progress);
        g.lock();
        const report_t to = who();
        if (r != 0) {
            // Cleared on both outcomes, before the job becomes idle, to undo what the start set.
            gDaliCmdFlagObj.upgradeMcuFlag = 0;
            const std::string why = ops().error();
            reset_job();
            if (r < 0)
                report(to, "FAILED", static_cast<uint32_t>(progress), why.c_str());
            else
                report(to, "SUCCESS", 100);
        } else if (static_cast<uint32_t>(progress) != update.progress) {
            update.progress = static_cast<uint32_t>(progress);
            report(to, "UPDATING", update.progress);
        }
    }
}
