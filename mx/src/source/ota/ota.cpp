// Program, BACnet-variant and MCU image updates of the single-bus program. The update thread
// downloads an image, checks its SHA-256 trailer before anything is moved, installs a program
// with a backup and ends the process, or stages an MCU image for the transfer on the main loop.
#include "ota/ota.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "board/key_led.h"
#include "board/sda.h"
#include "common/log.h"
#include "common/timer.h"
#include "dali/dali_cmd.h"
#include "platform/owners.h"
#include "platform/paths.h"
#include "platform/test_knobs.h"
#include "platform/text.h"

// One request at a time passes through here. A raised upgradeFalg is picked up by the detached
// thread that pipe_ota_init starts, which copies the request out of ota_g under ota_lock and then
// works on the copy alone. The type of the request picks the download target and the step that
// follows it: a program ends the process after the attempt, while an MCU image is handed over
// through flags in gDaliCmdFlagObj. Progress goes back to the requesting client as JSON. ota_busy
// joins the three flags that together cover a request from its arrival to the end of the MCU
// transfer.
ota_t ota_g;

namespace {

// The update thread holds a request (from taking it until its pass ends).
std::atomic<bool> request_running{false};

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kMaxPayload = 64 * kMiB;
// Paths are kept in their plain form: the ota_* helpers receive them as they stand, and plat_path
// is applied only where a system call is made directly. A new direct call needs the same mapping.
const char kProgram[] = "/bin/ORVANTIK-MX";
const char kBackup[] = "/usr/ORVANTIK-MX";
const char kRootDownload[] = "/ORVANTIK-MX";
const char kMcuDownload[] = "/TASKOVINERA.download";
const char kMcuStaging[] = "/localMCUFile";
const char kMcuImage[] = "/TASKOVINERA";
const char kCheckFile[] = "/usr/checkOTA.txt";
const char kInitScript[] = "/etc/init.d/orvantikScript";
const char kBacnetMarker[] = "ORVANTIK-BACNET-MX\n";


void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void log_line(const char* line) { LOG_INFO("%s", line); }
void download_block(int phase) { contrl_led_status(phase ? 1 : 0); }
// Downloads of this program: two minutes for the whole transfer, the LED blinks per block.
const ota_program_t kOtaProgram = {120, download_block, log_line};

// A failed write is only logged, so the update goes on without the mark.
void check_mark(const char* text) {
    if (ota_write_text(kCheckFile, text, 0644) != 0) LOG_INFO("write %s failed:%s", kCheckFile, strerror(errno));
}

// The start-up script of the service manager: it runs the program on the SD card when the card
// holds the BACNET marker and an executable program there, else /bin/ORVANTIK-MX.
const char kScript[] = R"(#!/bin/sh /etc/rc.common
# Written by the gateway update: starts the BACnet variant from the SD card when it is there.
START=85
USE_PROCD=1

log() { logger -t orvantikScript "$1"; }

usb_mount() {
    USB_MOUNT=/mnt/sda
    USB_DEV=
    while read -r dev mnt rest; do
        if [ "$dev" = "/dev/sda" ] || [ "$dev" = "/dev/sda1" ]; then
            USB_DEV=$dev
            USB_MOUNT=$mnt
            break
        fi
    done </proc/mounts
}

usb_ready() {
    usb_mount
    if [ -z "$USB_DEV" ]; then
        log "USB disk is not mounted on $USB_MOUNT"
        return 1
    fi
    TEST_FILE="$USB_MOUNT/.gw_usb_test.$$"
    if ! (umask 077 && : >"$TEST_FILE") 2>/dev/null; then
        log "USB disk $USB_DEV is not writable"
        return 1
    fi
    rm -f "$TEST_FILE"
    log "USB disk $USB_DEV is ready"
    return 0
}

start_service() {
    GW_EXEC=/bin/ORVANTIK-MX
    if usb_ready; then
        BACNET_EXEC="$USB_MOUNT/ORVANTIK-MX"
        if [ -f "$USB_MOUNT/BACNET" ]; then
            if [ -x "$BACNET_EXEC" ]; then
                GW_EXEC=$BACNET_EXEC
                log "BACNET marker found, starting $GW_EXEC"
            else
                log "BACNET marker found but $BACNET_EXEC is not executable; using /bin/ORVANTIK-MX"
            fi
        fi
    fi
    echo "$GW_EXEC start!"
    procd_open_instance
    procd_set_param command "$GW_EXEC"
    procd_set_param respawn
    procd_close_instance
}

stop_service() {
    echo "ORVANTIK-MX stop!"
}

restart() {
    stop
    start
}
)";

// The script through its ".ota" file, so a failure never leaves half a script.
int write_init_script() {
    // The temporary file sits in the same directory as the script, so the rename stays within one
    // file system and replaces the old script in a single step.
    const std::string ota = std::string(kInitScript) + ".ota";
    // The explicit chmod gives the script 0755 whatever the umask is. The rename runs only after
    // both earlier steps have worked.
    if (ota_write_text(ota.c_str(), kScript, 0755) != 0 || chmod(plat_path(ota).c_str(), 0755) != 0 ||
        rename(plat_path(ota).c_str(), plat_path(kInitScript).c_str()) != 0) {
        unlink(plat_path(ota).c_str());
        return -1;
    }
    return 0;
}

// Builds one otaUpgradeRes reply and sends it to the given client. A null msgid becomes an empty
// string; when the object or its text cannot be allocated, the report is dropped and the update
// carries on.
void send_progress(const char* status, int value, const char* msgid, int client, const char* name,
                   const char* version) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", "otaUpgradeRes");
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    cJSON_AddStringToObject(o.get(), "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(o.get(), "otaFileName", name);
    cJSON_AddStringToObject(o.get(), "version", version);
    cJSON_AddNumberToObject(o.get(), "progress", value);
    cJSON_AddStringToObject(o.get(), "ack", status);
    LOG_INFO("OTA fileName: %s", name);
    LOG_INFO("OTA version: %s", version);
    // cJSON_Print returns a buffer of its own, separate from the object that cjson_ptr owns, so it
    // has to be released with cJSON_free after sending.
    char* text = cJSON_Print(o.get());
    if (!text) return;
    LOG_INFO("%s", text);
    sendMQTTdata(client, text, static_cast<int>(strlen(text)));
    cJSON_free(text);
}

// Private copy of a request, so a pass does not depend on ota_g once the lock is released.
struct request_t {
    int client = -1;
    std::string fileName, bacnetFileName, url, version, msgid;
    uint8_t type = OTA_TYPE_UNKNOWN;
    bool on_sda = false;
};

void progress(const request_t& r, const char* status, int value) {
    send_progress(status, value, r.msgid.c_str(), r.client, r.fileName.c_str(), r.version.c_str());
}

// Only this exact name takes the BACnet path; any other file name of the program type is installed
// as the gateway program.
bool is_bacnet(const std::string& name) { return name == "ORVANTIK-BACNET-MX"; }

// The leading number of a version text ("V2.1" and "2.1" give 2), -1 without one.
int major_of(const char* v) {
    while (*v && (*v < '0' || *v > '9')) ++v;
    return *v ? atoi(v) : -1;
}

// Program or BACnet variant: check, install, end the process.
void install_program(const request_t& r, const std::string& download) {
    struct stat st {};
    if (stat(plat_path(download).c_str(), &st) != 0) {
        // Only the leading numbers are compared: V2.1 to V3.0 gives 2 and 3 and removes
        // /debug.json, while V2.1 to V2.9 gives 2 twice and leaves it in place.
        const int now = major_of(board_common_infor.cpu_s_ver), next = major_of(r.version.c_str());
        if (next > now) {
            LOG_INFO("old version:%d,new version:%d", now, next);
            unlink(plat_path("/debug.json").c_str());
        }
        process_exit_flag.store(0);
        sleep_ms(5000);
        ota_end_process(0);
        return;
    }
    printf("ota file size:%lld\n", static_cast<long long>(st.st_size));
    char staging[256];
    if (r.on_sda) {
        // A path that does not fit leaves staging empty, and the test below then reports FAILED
        // without starting the check.
        if (ota_build_same_dir_file_path(staging, sizeof staging, download.c_str(), "localGwSwFile") != 0)
            staging[0] = 0;
    } else {
        safe_str_copy(staging, sizeof staging, "/localGwSwFile");
    }
    bool ok = false;
    if (!staging[0] || ota_image_verify_into(download.c_str(), staging, nullptr, 0755, kMaxPayload) != 0) {
        progress(r, "FAILED", 0);
    } else {
        // The mark turns to Yes once the image has passed its check, before the installation; a
        // failed installation sets it back to NO further down.
        check_mark("Yes\n");
        progress(r, "UPDATING", 30);
        if (!is_bacnet(r.fileName)) {
            if (ota_install(staging, kProgram, kBackup, 0755) != 0) {
                LOG_INFO("install gateway ota failed:%s", strerror(errno));
            } else {
                char marker[256];
                // With the marker gone, the start-up script no longer prefers the program on the
                // card and starts the one just installed. Without a usable card no path can be
                // built and the step is skipped.
                if (mqtt_build_mount_file_path(marker, sizeof marker, "BACNET") == 0) unlink(plat_path(marker).c_str());
                ok = true;
            }
        } else {
            char program[256], marker[256];
            // Both paths are derived from the staging file, so the program and its marker land in
            // the directory that holds the download.
            if (ota_build_same_dir_file_path(program, sizeof program, staging, "ORVANTIK-MX") != 0 ||
                ota_build_same_dir_file_path(marker, sizeof marker, staging, "BACNET") != 0) {
                LOG_INFO("build bacnet ota path failed:%s", staging);
            } else if (ota_install(staging, program, nullptr, 0755) != 0) {
                // The order matters: program first, then the start-up script, then the marker. The
                // script switches to the card only when it sees the marker, so the marker must not
                // appear before the other two are in place.
                LOG_INFO("install bacnet ota failed:%s", strerror(errno));
            } else if (write_init_script() != 0) {
                LOG_INFO("update gateway init script failed:%s", strerror(errno));
                // Removing the marker, which may stem from an earlier update, makes the start-up
                // script fall back to /bin/ORVANTIK-MX.
                unlink(plat_path(marker).c_str());
            } else if (ota_write_text(marker, kBacnetMarker, 0644) != 0) {
                LOG_INFO("create bacnet marker failed:%s", strerror(errno));
                unlink(plat_path(marker).c_str());
            } else {
                ok = true;
            }
        }
        if (ok) {
            // These two steps are sent after the installation has finished; they do not measure
            // it.
            progress(r, "UPDATING", 60);
            progress(r, "UPDATING", 90);
            sleep_ms(50);
            progress(r, "SUCCESS", 100);
        } else {
            check_mark("NO\n");
            progress(r, "FAILED", 0);
        }
    }
    // Success and failure both end here: the download is removed and the process ends, even when
    // the image did not pass its check.
    unlink(plat_path(download).c_str());
    sleep_ms(50);
    ota_end_process(0);
}

// MCU image: checked and staged; the main loop's transfer takes it from there.
void stage_mcu_image(const request_t& r) {
    if (ota_image_verify_into(kMcuDownload, kMcuStaging, kMcuImage, 0644, kMaxPayload) != 0) {
        LOG_INFO("install mcu ota file failed:%s", kMcuImage);
        // A rejected image leaves nothing staged, and upgradeMcuFlag stays untouched, so no
        // transfer begins.
        unlink(plat_path(kMcuStaging).c_str());
        progress(r, "FAILED", 0);
    } else {
        // The acknowledgement is cleared before the upgrade flag is raised, so a main loop that
        // sees the flag cannot meet an old acknowledgement. No final result is reported here,
        // because the transfer is still to come.
        gDaliCmdFlagObj.OTA_ACK_FLAG.store(0);
        gDaliCmdFlagObj.upgradeMcuFlag.store(1);
    }
    unlink(plat_path(kMcuDownload).c_str());
}

}  // namespace

// The function-local static is built on first use, so the lock is ready even for callers that run
// during static initialisation.
std::mutex& ota_lock() {
    static std::mutex m;
    return m;
}

namespace {
// This mutex guards no data; it only orders the raising of upgradeFalg against the wait of the
// update thread.
std::mutex wake_mu;
std::condition_variable wake_cv;
}  // namespace

// Raise upgradeFalg before calling this, since the waiting thread checks it and otherwise goes
// back to sleep. Taking and releasing the mutex ensures that the thread either has not yet tested
// the flag or is already waiting; without it, a notification could fall between its test and its
// sleep.
void ota_wake() {
    { std::lock_guard<std::mutex> g(wake_mu); }
    wake_cv.notify_all();
}

// Uses the file name and version held in ota_g at the time of the call, unlike progress(), which
// reports from the copy made by the pass.
void send_ota_progress(const char* status, int value, const char* msgid, int client) {
    send_progress(status, value, msgid, client, ota_g.fileName, ota_g.version);
}

// Returns 1 when the chosen storage can take the update, else 0; a card that is not mounted and a
// failed statvfs both count as not enough.
int mqtt_ota_storage_enough(int useSda, uint64_t fileSize, int keepSourceCopy) {
    char dir[256] = "/";
    if (useSda == 1 && (board_common_infor.sda_status != SDA_SUCCESS || get_sda_mount_path(dir, sizeof dir) != 1)) {
        LOG_INFO("ota storage dir invalid,useSda:%d", useSda);
        return 0;
    }
    if (fileSize == 0) fileSize = 6 * kMiB;
    // An unknown size counts as 6 MiB, so 9 MiB are required, or 15 MiB when the source copy is
    // kept beside the installed file.
    const uint64_t required = fileSize + 3 * kMiB + (keepSourceCopy == 1 ? fileSize : 0);
    struct statvfs v {};
    if (statvfs(plat_path(dir).c_str(), &v) != 0) {
        LOG_INFO("ota statvfs failed:%s", strerror(errno));
        return 0;
    }
    // The casts come before the multiplication, so the product is formed in 64 bits even where the
    // statvfs fields are narrower. Free space uses f_bavail, which leaves out blocks reserved for
    // root.
    uint64_t total = static_cast<uint64_t>(v.f_frsize) * v.f_blocks;
    uint64_t free_bytes = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    // A value of zero or more from these calls replaces the measured one; a negative value leaves
    // the measurement in force.
    if (plat_ota_total_bytes() >= 0) total = static_cast<uint64_t>(plat_ota_total_bytes());
    if (plat_ota_free_bytes() >= 0) free_bytes = static_cast<uint64_t>(plat_ota_free_bytes());
    // The two figures can be replaced independently, so free may exceed total; the min keeps the
    // unsigned subtraction from wrapping. A total of zero gives 0 percent instead of a division by
    // zero.
    const uint64_t used = total ? (total - std::min(total, free_bytes)) * 100 / total : 0;
    LOG_INFO("ota storage:%s,file:%llu,required:%llu,free:%llu,used:%llu%%", dir,
             static_cast<unsigned long long>(fileSize), static_cast<unsigned long long>(required),
             static_cast<unsigned long long>(free_bytes), static_cast<unsigned long long>(used));
    // Both limits must hold. With 200 MiB in total and 10 MiB free, a 9 MiB requirement fits, but
    // 95 percent is in use and the answer is 0.
    return free_bytes > required && used < 95 ? 1 : 0;
}

// Joins the card's mount path and a name with exactly one slash added when needed: /mnt/sda and
// BACNET give /mnt/sda/BACNET. Returns -1 without a ready card or when the result would be cut
// short, so a truncated path must not be used.
int mqtt_build_mount_file_path(char* path, size_t size, const char* name) {
    if (!path || !size || !name || board_common_infor.sda_status != SDA_SUCCESS) return -1;
    char mnt[256];
    // Refusing an empty mount path also keeps the index n - 1 below in range.
    if (get_sda_mount_path(mnt, sizeof mnt) != 1 || !mnt[0]) return -1;
    const size_t n = strlen(mnt);
    const int w = snprintf(path, size, "%s%s%s", mnt, mnt[n - 1] == '/' ? "" : "/", name);
    return w > 0 && static_cast<size_t>(w) < size ? 0 : -1;
}

// Replaces the last component of path: /mnt/sda/a.download with BACNET gives /mnt/sda/BACNET, and
// a path without a slash gives the name alone. The buffer must not overlap path or name, because
// snprintf reads them while it writes.
int ota_build_same_dir_file_path(char* buffer, size_t size, const char* path, const char* name) {
    if (!buffer || !size || !path || !name) return -1;
    const char* slash = strrchr(path, '/');
    const size_t dir = slash ? static_cast<size_t>(slash - path + 1) : 0;
    const int w = snprintf(buffer, size, "%.*s%s", static_cast<int>(dir), path, name);
    return w > 0 && static_cast<size_t>(w) < size ? 0 : -1;
}

int curl_get_file(const char* url, const char* path) {
    LOG_INFO("curl version: %s", curl_version());
    LOG_INFO("url addr: %s", url ? url : "");
    long length = 0;
    const int res = ota_download(url, path, &length);
    // The switch only chooses a log text; the code is returned unchanged, and ota_thread_pass
    // treats anything but 0 as a failed download.
    switch (res) {
        case 0: case -1: break;
        case CURLE_UNSUPPORTED_PROTOCOL: LOG_INFO("unsupported protocol!"); break;
        case CURLE_COULDNT_CONNECT: LOG_INFO("couldnt connect!"); break;
        case CURLE_HTTP_RETURNED_ERROR: LOG_INFO("http returned error!"); break;
        case CURLE_READ_ERROR: LOG_INFO("read error!"); break;
        default: LOG_INFO("get error!"); break;
    }
    LOG_INFO("result: %d\r\n", res);
    LOG_INFO("fsize: %lld\r\n", static_cast<long long>(length));
    return res;
}

// The order of the tests follows the hand-over: request_running is set before upgradeFalg is
// cleared, and upgradeMcuFlag is raised before request_running drops. Reading them in this order
// leaves no gap in which a request under way looks idle.
int ota_busy() {
    return ota_g.upgradeFalg.load() == 1 || request_running.load() || gDaliCmdFlagObj.upgradeMcuFlag.load() ? 1 : 0;
}

// Carries a reason but no file name, version or progress. It reads nothing from ota_g, so a
// refusal cannot pick up details of the request that is running.
void send_ota_refused(int client, const char* msgid) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", "otaUpgradeRes");
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    cJSON_AddStringToObject(o.get(), "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(o.get(), "ack", "FAILED");
    cJSON_AddStringToObject(o.get(), "reason", OTA_REFUSED_REASON);
    char* text = cJSON_Print(o.get());
    if (!text) return;
    LOG_INFO("%s", text);
    sendMQTTdata(client, text, static_cast<int>(strlen(text)));
    cJSON_free(text);
}

void ota_thread_pass() {
    if (ota_g.upgradeFalg.load() != 1) return;
    request_t r;
    {
        std::lock_guard<std::mutex> g(ota_lock());
        request_running.store(true);
        r.client = ota_g.mqttClientFd;
        r.fileName = ota_g.fileName;
        r.bacnetFileName = ota_g.bacnetFileName;
        r.url = ota_g.linkAddress;
        r.version = ota_g.version;
        r.msgid = ota_g.msgid;
        r.type = ota_g.otaType;
        r.on_sda = board_common_infor.otaFileSdaPathFlag == 1;
        // Taken: until this pass ends (and an MCU image has gone to the MCU) others are refused.
        ota_g.upgradeFalg.store(0);
    }
    // The destructor clears the flag on each way out of the pass, including an exception; a flag
    // left set would make ota_busy report 1 from then on.
    struct running_t {
        ~running_t() { request_running.store(false); }
    } running;
    // The mark stays at NO through the download and the check, so an interrupted pass does not
    // leave an earlier Yes behind.
    check_mark("NO\n");
    std::string target;
    if (r.type == OTA_TYPE_MCU)
        target = kMcuDownload;
    else if (r.type == OTA_TYPE_PROGRAM)
        // On the card a name of its own: the card's "ORVANTIK-MX" is what the start-up script runs.
        target = r.on_sda ? r.bacnetFileName + ".download" : kRootDownload;
    // An unknown name is never downloaded: it would land under a name the request chose.
    int result = -1;
    // An empty address or an unknown type leaves the result at -1 and takes the same
    // DOWNLOAD_FAILED path as a transfer error.
    if (!r.url.empty() && !target.empty()) result = curl_get_file(r.url.c_str(), target.c_str());
    LOG_INFO("result: %d", result);
    if (result != 0) {
        // What a failed download wrote would only take up the disk.
        if (!target.empty()) unlink(plat_path(target).c_str());
        progress(r, "DOWNLOAD_FAILED", 0);
    } else {
        progress(r, "DOWNLOAD_OK", 0);
        if (r.type == OTA_TYPE_PROGRAM) install_program(r, target);
        if (r.type == OTA_TYPE_MCU) stage_mcu_image(r);
    }
}

// Call this once at start-up. If a fifo cannot be created it returns before the thread is started,
// and raised requests are then not picked up.
void pipe_ota_init() {
    const std::string wr = plat_path("/usr/writeKeyFiFo"), rd = plat_path("/usr/readKeyFiFo");
    struct stat st {};
    // The stat comes first because mkfifo fails on a path that already exists, as it would on a
    // second start.
    if ((stat(wr.c_str(), &st) != 0 && mkfifo(wr.c_str(), 0666) != 0) ||
        (stat(rd.c_str(), &st) != 0 && mkfifo(rd.c_str(), 0666) != 0)) {
        printf("the fifo file could not create\n");
        return;
    }
    // With O_NONBLOCK a read-only open of a fifo returns at once; without it the start-up would
    // block until some process opened the other end for writing.
    const int fd = open(wr.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) LOG_INFO("open %s success!", "/usr/writeKeyFiFo");
    ota_g.upgradeFalg.store(0);
    ota_program_set(&kOtaProgram);
    // What an update cut short by a power loss left behind.
    ota_install_sweep(kProgram, kBackup);
    // The cleaning has to come before the thread starts, or it could delete the file of a download
    // in progress.
    unlink(plat_path(kMcuDownload).c_str());
    try {
        std::thread([] {
            for (;;) {
                // The pass runs without wake_mu, so ota_wake does not have to wait for a long
                // download.
                ota_thread_pass();
                // Nothing to do until a request raises the flag; the timeout is only a safety net.
                std::unique_lock<std::mutex> l(wake_mu);
                // The condition is tested before sleeping, so a request raised during the previous
                // pass is taken at once.
                wake_cv.wait_for(l, std::chrono::seconds(1), [] { return ota_g.upgradeFalg.load() == 1; });
            }
        }).detach();
    } catch (...) {
        // std::thread throws when the system cannot create a thread; the program then keeps
        // running without updates.
        printf("%s --->Create pthread ota_thread_handle Error\n", __func__);
    }
}
