// "otaUpgrade" (a download for the update thread) and "otaLocalUpgrade" (an image pushed in
// pieces, handled on the command's own thread).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/mqtt_device_cmd.h"
#include "app/mqtt_gateway_cmd.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "board/sda.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "encrypt/encrypt.h"
#include "ota/ota.h"
#include "platform/owners.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

// Takes update requests on the command threads in two ways. A download request is written into
// ota_g and handed to the update thread by raising upgradeFalg and waking it; nothing is fetched
// here. A pushed image arrives one piece per message: each is decoded, checked for order, appended
// to a staging file and acknowledged, and the last one leads to the digest check and installation.
// What must survive between messages lives in ota_g and upload, so both commands hold ota_lock()
// while they touch it and refuse to start while ota_busy().
constexpr size_t kPieceBuffer = 220000;  // a "data" text holds at most 219999 characters
const char kMcuStaging[] = "/localMCUFile";
const char kMcuImage[] = "/TASKOVINERA";

// The pointer belongs to the JSON tree and is valid only as long as that tree; callers copy the
// text into ota_g. A missing item and one that is not a string both give null.
const char* str_item(const cJSON* o, const char* name) {
    const cJSON* it = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr;
}

// A whole number from 1 to maximum, else 0.
uint32_t count_item(const cJSON* o, const char* name, double maximum) {
    const cJSON* it = cJSON_GetObjectItem(o, name);
    // The range is tested before the cast because converting a double outside uint32_t is
    // undefined, and NaN would slip through the two comparisons alone. A fraction is cut off: 2.7
    // gives 2.
    if (!cJSON_IsNumber(it) || !std::isfinite(it->valuedouble) || it->valuedouble < 1 || it->valuedouble > maximum)
        return 0;
    return static_cast<uint32_t>(it->valuedouble);
}

// Adapter with the signature ota_piece_decode expects of its decrypt callback; key and IV are
// fetched anew for each call.
int field_decrypt(const unsigned char* in, int len, unsigned char* out, int out_size) {
    unsigned char key[16], iv[16];
    mqtt_gateway_field_key(key, iv);
    return decrypt(in, len, key, iv, out, out_size);
}

// The upload in progress (guarded by ota_lock()).
struct upload_t {
    // Kept from piece to piece so that the whole image goes to one file, even if the SD card comes
    // or goes meanwhile. It is the unmapped path; plat_path() is applied where the file is
    // touched.
    std::string staging;  // of a "GwSw" upload
    ota_piece_order_t order;
} upload;

// Answers a single piece, apart from the overall progress messages. With ack false the sender
// learns that the piece of this index was not taken.
void chunk_reply(int client, const char* msgid, uint32_t index, bool ack) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", "otaLocalUpgradeRes");
    cJSON_AddStringToObject(o.get(), "msgId", msgid);
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    cJSON_AddNumberToObject(o.get(), "indexCurNo", index);
    cJSON_AddBoolToObject(o.get(), "ack", ack);
    // The printed text is a separate allocation that cjson_ptr does not cover, hence the
    // cJSON_free below.
    char* text = cJSON_Print(o.get());
    if (!text) return;
    sendMQTTdata(client, text, static_cast<int>(strlen(text)));
    cJSON_free(text);
}

// Prefers the SD card and falls back to the root file system. mqtt_ota_local_upgrade compares the
// result with the fallback name to know which disk to measure, so both literals must stay equal.
std::string program_staging() {
    char path[256];
    if (mqtt_build_mount_file_path(path, sizeof path, "localGwSwFile") == 0) return path;
    return "/localGwSwFile";
}

bool append(const std::string& path, const uint8_t* data, size_t n) {
    FILE* f = fopen(plat_path(path).c_str(), "ab+");
    if (!f) return false;
    // fflush moves the data from the stdio buffer to the kernel and fsync from there to the disk,
    // so the order matters. With n 0 this still succeeds, which a last piece holding nothing but
    // its digest needs.
    bool ok = fwrite(data, 1, n, f) == n && fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose stands first so that the file is closed even when the write failed.
    return fclose(f) == 0 && ok;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// An upload that failed: its order is forgotten and what it wrote removed.
void end_upload(const std::string& staging) {
    upload.order = ota_piece_order_t{};
    unlink(plat_path(staging).c_str());
}

// The last piece of an upload written: check it and hand it on.
void finish_upload(bool program, const std::string& staging, const uint8_t digest[32]) {
    const std::string real = plat_path(staging);
    // The digest covers the staged file as a whole, so it can be checked only after the last piece
    // is appended.
    if (check_ota_file_spot(real.c_str(), digest) != 0) {
        unlink(real.c_str());
        send_ota_progress("FAILED", 0, ota_g.msgid, ota_g.mqttClientFd);
        return;
    }
    if (!program) {
        struct stat st {};
        if (rename(real.c_str(), plat_path(kMcuImage).c_str()) != 0 || stat(plat_path(kMcuImage).c_str(), &st) != 0) {
            LOG_INFO("install local mcu ota failed:%s", strerror(errno));
            unlink(real.c_str());
            send_ota_progress("FAILED", 0, ota_g.msgid, ota_g.mqttClientFd);
            return;
        }
        // The acknowledge flag is cleared before the transfer flag is raised, so whoever reacts to
        // the raised flag does not find an old acknowledgement. No SUCCESS is sent from here for
        // an MCU image.
        gDaliCmdFlagObj.OTA_ACK_FLAG.store(0);
        gDaliCmdFlagObj.upgradeMcuFlag.store(1);
        return;
    }
    // The marker turns to Yes only after the digest matched, and goes back to NO if the
    // installation fails.
    ota_write_text("/usr/checkOTA.txt", "Yes\n", 0644);
    if (ota_install(staging.c_str(), "/bin/ORVANTIK-MX", "/usr/ORVANTIK-MX", 0755) != 0) {
        LOG_INFO("install gateway ota failed:%s", strerror(errno));
        unlink(real.c_str());
        ota_write_text("/usr/checkOTA.txt", "NO\n", 0644);
        send_ota_progress("FAILED", 0, ota_g.msgid, ota_g.mqttClientFd);
        return;
    }
    sleep_ms(200);
    // SUCCESS is sent before ota_end_process(0), with a second in between. The caller's ota_lock()
    // stays held during both pauses.
    send_ota_progress("SUCCESS", 100, ota_g.msgid, ota_g.mqttClientFd);
    sleep_ms(1000);
    FLOG(HISTORY_TYPE_INFO, "GW OTA finished!");
    ota_end_process(0);
}

}  // namespace

void mqtt_ota_upgrade(int client, const cJSON* root, const char* msgid) {
    // Checked before the lock is taken: during a bus search the requester gets the search data
    // instead of a refusal, and ota_g stays untouched.
    if (mqtt_bus_search_running()) {
        sendSearchBusData(client, msgid);
        return;
    }
    std::lock_guard<std::mutex> g(ota_lock());
    // One update at a time: the running one keeps its request and its requester.
    if (ota_busy()) {
        LOG_INFO("ota busy, request %s refused", msgid);
        send_ota_refused(client, msgid);
        return;
    }
    // Cleared first because a request without "linkAddress" would otherwise inherit the URL of the
    // previous one.
    ota_g.linkAddress[0] = 0;
    ota_g.mqttClientFd = client;
    ota_g.otaType = OTA_TYPE_UNKNOWN;
    ota_g.upgradeFalg.store(0);
    if (const char* name = str_item(root, "otaFileName")) {
        safe_str_copy(ota_g.fileName, sizeof ota_g.fileName, name);
        if (!strcmp(ota_g.fileName, "ORVANTIK-MX") || !strcmp(ota_g.fileName, "ORVANTIK-BACNET-MX"))
            ota_g.otaType = OTA_TYPE_PROGRAM;
        else if (!strcmp(ota_g.fileName, "TASKOVINERA"))
            ota_g.otaType = OTA_TYPE_MCU;
        LOG_INFO("ota_g.fileName:%s, ota_g.otaType:%d", ota_g.fileName, ota_g.otaType);
    }
    if (const char* url = str_item(root, "linkAddress")) safe_str_copy(ota_g.linkAddress, sizeof ota_g.linkAddress, url);
    if (const char* v = str_item(root, "version")) safe_str_copy(ota_g.version, sizeof ota_g.version, v);
    // A missing or invalid size becomes 0, which the room check counts as 6 MiB: with the 3 MiB
    // reserve and the second copy that asks for about 15 MiB.
    ota_g.otaFileSize = count_item(root, "fileSize", 4294967295.0);
    safe_str_copy(ota_g.msgid, sizeof ota_g.msgid, msgid);
    // Reset for each request, so that the SD card choice of an earlier one does not carry over; it
    // is set again below only when the card is chosen.
    board_common_infor.otaFileSdaPathFlag = 0;
    board_common_infor.otaVerFalg = 0;
    // The flag goes up after all fields are filled, since it marks the request as complete, and
    // the wake-up follows because the thread sleeps until then.
    auto start = [&] {
        send_ota_progress("DOWNLOADING", 0, ota_g.msgid, client);
        ota_g.upgradeFalg.store(1);
        ota_wake();
    };
    // Refuses for lack of room; upgradeFalg stays 0, so the update thread has nothing to run.
    auto low = [&] {
        send_ota_progress("LowDiskSpace", 0, ota_g.msgid, client);
        send_ota_progress("FAILED", 0, ota_g.msgid, client);
    };
    if (ota_g.otaType == OTA_TYPE_MCU) {
        start();
        return;
    }
    const uint64_t size = ota_g.otaFileSize;
    // The BACnet variant goes to the SD card or nowhere: there is no fallback to the root file
    // system.
    if (!strcmp(ota_g.fileName, "ORVANTIK-BACNET-MX")) {
        if (mqtt_ota_storage_enough(1, size, 1) &&
            mqtt_build_mount_file_path(ota_g.bacnetFileName, sizeof ota_g.bacnetFileName, "ORVANTIK-BACNET-MX") == 0) {
            board_common_infor.otaFileSdaPathFlag = 1;
            start();
        } else {
            low();
        }
        return;
    }
    bool room = false;
    // Despite its name, bacnetFileName also carries the SD card path of the gateway's own program.
    if (mqtt_build_mount_file_path(ota_g.bacnetFileName, sizeof ota_g.bacnetFileName, "ORVANTIK-MX") == 0 &&
        mqtt_ota_storage_enough(1, size, 1)) {
        board_common_infor.otaFileSdaPathFlag = 1;
        room = true;
    } else {
        // The path may already be filled in when the card merely lacks room, so it is emptied
        // before the root file system is tried.
        ota_g.bacnetFileName[0] = 0;
        room = mqtt_ota_storage_enough(0, size, 1) == 1;
    }
    if (room)
        start();
    else
        low();
}

void mqtt_ota_local_upgrade(int client, const cJSON* root, const char* msgid) {
    std::lock_guard<std::mutex> g(ota_lock());
    if (ota_busy()) {
        const cJSON* cur = cJSON_GetObjectItem(root, "indexCurNo");
        LOG_INFO("ota busy, piece %s refused", msgid);
        chunk_reply(client, msgid, cJSON_IsNumber(cur) ? count_item(root, "indexCurNo", 4294967295.0) : 0, false);
        return;
    }
    safe_str_copy(ota_g.msgid, sizeof ota_g.msgid, msgid);
    ota_g.mqttClientFd = client;
    char type[16] = "";
    const char* kind = str_item(root, "otaFileType");
    if (kind) safe_str_copy(type, sizeof type, kind);
    const bool program = !strcmp(type, "GwSw"), mcu = !strcmp(type, "GwMcu");
    const cJSON* size = cJSON_GetObjectItem(root, "fileSize");
    if (cJSON_IsNumber(size)) {
        ota_g.otaFileSize = count_item(root, "fileSize", 4294967295.0);
        if (program) {
            upload.staging = program_staging();
            // 1 when the staging file lies on the SD card, so that the room is measured on the
            // disk that will be written.
            const int sda = upload.staging != "/localGwSwFile";
            if (!mqtt_ota_storage_enough(sda, ota_g.otaFileSize, 0)) {
                send_ota_progress("LowDiskSpace", 0, ota_g.msgid, client);
                send_ota_progress("FAILED", 0, ota_g.msgid, client);
                return;
            }
        }
    }
    // Only a valid count replaces the stored one, so later pieces may leave "indexSum" out.
    if (const uint32_t n = count_item(root, "indexSum", 4294967295.0)) ota_g.indexSum = n;
    const cJSON* cur = cJSON_GetObjectItem(root, "indexCurNo");
    if (cJSON_IsNumber(cur)) ota_g.curIndexNo = count_item(root, "indexCurNo", 4294967295.0);
    // Without "indexCurNo" the previous index stays in force; an invalid one has become 0 and is
    // taken as piece 1.
    if (ota_g.curIndexNo == 0) ota_g.curIndexNo = 1;
    const char* data = str_item(root, "data");
    if (!data) return;
    LOG_INFO("inLen:%d", static_cast<int>(strnlen(data, kPieceBuffer)));
    std::vector<uint8_t> bytes;
    // The outcome is judged only after the file type: a message without a type gets no answer, one
    // with an unknown type gets ack false.
    const int d = ota_piece_decode(data, kPieceBuffer - 1, kPieceBuffer / 2, field_decrypt, &bytes);
    if (!kind) return;
    LOG_INFO("otaFileType:%s", type);
    if (!program && !mcu) {
        chunk_reply(client, msgid, ota_g.curIndexNo, false);
        return;
    }
    const uint32_t index = ota_g.curIndexNo;
    // The last piece ends with the 32-byte digest of the image, so fewer than 32 bytes cannot be a
    // valid one.
    const bool last = index == ota_g.indexSum;
    if (d != OTA_PIECE_OK || (last && bytes.size() < 32)) {
        LOG_INFO("invalid ota data,len:%d", static_cast<int>(strnlen(data, kPieceBuffer)));
        chunk_reply(client, msgid, index, false);
        // A bad piece in the middle leaves the upload as it is, so the sender can send that piece
        // again.
        if (last || d == OTA_PIECE_TOO_LONG) {
            // Answered FAILED, the upload is over: a later piece is refused until a new piece 1.
            end_upload(program ? (upload.staging.empty() ? program_staging() : upload.staging) : kMcuStaging);
            send_ota_progress("FAILED", 0, ota_g.msgid, client);
        }
        return;
    }
    LOG_INFO("indexSum:%d,curIndexNo:%d,decryLen:%d", ota_g.indexSum, index, static_cast<int>(bytes.size()));
    if (program && upload.staging.empty()) upload.staging = program_staging();
    const std::string staging = program ? upload.staging : kMcuStaging;
    // Pieces come in order; a repetition of the last one (its answer was lost) is answered again.
    switch (ota_piece_order_check(&upload.order, index, bytes.data(), bytes.size())) {
        case OTA_PIECE_REPEAT: chunk_reply(client, msgid, index, true); return;
        case OTA_PIECE_OUT_OF_ORDER: chunk_reply(client, msgid, index, false); return;
        default: break;
    }
    // append() only adds, so leftovers of an earlier upload must go before piece 1. A repeated
    // piece 1 has returned above and does not erase what was written.
    if (index == 1) unlink(plat_path(staging).c_str());
    if (last && program) ota_write_text("/usr/checkOTA.txt", "NO\n", 0644);
    // The digest is not part of the image: of a last piece of 1000 bytes, 968 are written and 32
    // are kept for the check.
    const size_t keep = last ? bytes.size() - 32 : bytes.size();
    // A piece is acknowledged once it is on the disk.
    if (!append(staging, bytes.data(), keep)) {
        LOG_INFO("write ota piece failed:%s", strerror(errno));
        // After a failed write the file may hold part of the piece, and sending it again would
        // double those bytes, so the whole upload is dropped.
        end_upload(staging);
        chunk_reply(client, msgid, index, false);
        return;
    }
    // Recorded only after the write succeeded, and with the full bytes including the digest, the
    // same input the order check sees when a piece is repeated.
    ota_piece_order_accept(&upload.order, index, bytes.data(), bytes.size());
    chunk_reply(client, msgid, index, true);
    if (!last) return;
    printf("the last frame:");
    for (size_t i = keep; i < bytes.size(); ++i) printf("%02x", bytes[i]);
    printf("\n");
    upload.order = ota_piece_order_t{};
    finish_upload(program, staging, bytes.data() + keep);
}
