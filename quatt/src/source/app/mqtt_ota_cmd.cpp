// otaUpgrade and otaLocalUpgrade: program and MCU images from a URL or in pieces over MQTT.
#include <cjson/cJSON.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/log.h"
#include "device/device_search.h"
#include "encrypt/encrypt.h"
#include "ota/ota.h"
#include "platform/owners.h"
#include "platform/paths.h"

namespace {

// Starts gateway updates requested over MQTT, by two routes. The URL route checks the request and
// either hands it to the MCU downloader or fills the shared ota_g record and raises its upgrade
// flag. The piece route decodes hex data and gives it to mcu_update_chunk, or appends it to a
// program file that is checked and installed after the last piece. The program routes use ota_g
// only after mcu_update_legacy_begin returns 0, and each early exit after that calls
// mcu_update_legacy_end.
constexpr int kOtaUpgrade = 50;
constexpr uint32_t kMaxImage = 33554464;  // 32 MiB and the trailer
// local_mcu_piece also asks for an even number of digits, so the longest text it accepts is
// 219998.
constexpr size_t kMaxHex = 219999;
constexpr size_t kMaxPiece = 220000;

// The returned pointer lies inside the request tree and lives only as long as that tree. A missing
// item and one of another type both give nullptr.
const char* str_item(const cJSON* o, const char* name) {
    const cJSON* it = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr;
}

// The third argument tells the two commands apart, 0 for otaUpgrade and 1 for otaLocalUpgrade; a
// refusal carries piece index 0 and result 0.
void refuse(int client, const char* msgid, int type) { mqtt_mcu_ota_reply(client, msgid, 0, 0, 0, type); }
void refuse_local(int client, const char* msgid, int type) { mqtt_mcu_ota_reply(client, msgid, 1, 0, 0, type); }

void ota_upgrade(int client, cJSON* root, const char* msgid, int type) {
    if (mqttSearchBusFlag.load() == 1) {
        sendSearchBusData(client, msgid, static_cast<uint8_t>(type));
        return;
    }
    const char* file = str_item(root, "otaFileName");
    if (!file) {
        refuse(client, msgid, type);
        return;
    }
    if (!strcmp(file, "TASKOVINERA-Q4")) {
        const char* url = str_item(root, "linkAddress");
        const char* version = str_item(root, "version");
        // The tests run left to right, so the downloader is not called without both texts, and its
        // own nonzero result is refused the same way.
        if (!url || !version || mcu_update_download_request(url, version, msgid, client, type) != 0)
            refuse(client, msgid, type);
        return;
    }
    if (strcmp(file, "ORVANTIK-QUATT") != 0) {
        refuse(client, msgid, type);
        return;
    }
    if (mcu_update_legacy_begin() != 0) {
        refuse(client, msgid, type);
        return;
    }
    ota_request_clear();
    ota_g.mqttClientFd = client;
    ota_g.transport = type;
    ota_g.fileName = mqtt_dup_json_string_limited(root, "otaFileName", 128);
    if (!ota_g.fileName) LOG_INFO("invalid ota fileName");
    // Each copy is made only if the one before it succeeded, so the single test of version below
    // covers all three. A link of 600 characters, over the limit of 512, gives nullptr, leaves
    // version null and logs only the link.
    ota_g.linkAddress = ota_g.fileName ? mqtt_dup_json_string_limited(root, "linkAddress", 512) : nullptr;
    if (ota_g.fileName && !ota_g.linkAddress) LOG_INFO("invalid ota linkAddress");
    ota_g.version = ota_g.linkAddress ? mqtt_dup_json_string_limited(root, "version", 64) : nullptr;
    if (ota_g.linkAddress && !ota_g.version) LOG_INFO("invalid ota version");
    if (!ota_g.version) {
        ota_request_clear();
        mcu_update_legacy_end();
        return;
    }
    ota_g.otaType = OTA_SERVER;
    LOG_INFO("ota_g.fileName:%s, ota_g.otaType:%d", ota_g.fileName, ota_g.otaType);
    snprintf(ota_g.msgid, sizeof ota_g.msgid, "%s", msgid ? msgid : "");
    send_ota_progress("DOWNLOADING", 0, ota_g.msgid, client);
    // Raised last, once the names, client, transport and message id are all in ota_g.
    ota_g.upgradeFalg = 1;
}

void local_mcu_piece(int client, cJSON* root, const char* msgid, int type) {
    uint32_t index = 0, total = 0, size = 0;
    const cJSON* version = cJSON_GetObjectItem(root, "version");
    const char* data = str_item(root, "data");
    const size_t dlen = data ? strlen(data) : 0;
    std::vector<uint8_t> bytes;
    // Pieces count from 1 and may not pass the total: piece 3 of 2 is refused. A missing fileSize
    // reads as 0 and version may be absent, but a version that is not text is refused. Decoding
    // stands last, so it runs only on requests that passed the cheaper checks.
    if (mqtt_ota_uint(root, "indexCurNo", 65536, &index, 1) != 0 || index < 1 ||
        mqtt_ota_uint(root, "indexSum", 65536, &total, 1) != 0 || total < 1 || total < index ||
        mqtt_ota_uint(root, "fileSize", kMaxImage, &size, 0) != 0 || (version && !cJSON_IsString(version)) || !data ||
        dlen < 1 || dlen > kMaxHex || dlen % 2 || mqtt_ota_piece_decode(data, kMaxHex, kMaxPiece, &bytes) != OTA_PIECE_OK) {
        mqtt_mcu_ota_reply(client, msgid, 1, 0, 0, type);
        return;
    }
    const int r = mcu_update_chunk(client, msgid, index, total, size, version ? version->valuestring : nullptr,
                                   bytes.data(), bytes.size(), type);
    mqtt_mcu_ota_reply(client, msgid, 1, index, r == 0, type);
}

void local_program_piece(int client, cJSON* root, const char* msgid, int type) {
    static const char* const kFn = "mqtt_handle_ota_cmd";
    if (mcu_update_legacy_begin() != 0) {
        refuse_local(client, msgid, type);
        return;
    }
    snprintf(ota_g.msgid, sizeof ota_g.msgid, "%s", msgid ? msgid : "");
    ota_g.mqttClientFd = client;
    ota_g.transport = type;
    // Each number, when it is one, is taken as it stands.
    uint32_t v = 0;
    // v is used only on success, so a missing or invalid number leaves the field in ota_g as it
    // was.
    if (mqtt_ota_uint(root, "fileSize", kMaxImage, &v, 1) == 0) ota_g.otaFileSize = v;
    if (mqtt_ota_uint(root, "indexSum", 65536, &v, 1) == 0) ota_g.indexSum = v;
    if (mqtt_ota_uint(root, "indexCurNo", 65536, &v, 1) == 0) ota_g.curIndexNo = v;
    // Index 0 counts as the first piece, so it also removes the old file below.
    if (ota_g.curIndexNo == 0) ota_g.curIndexNo = 1;
    const std::string local = plat_path("/DALI/localGwSwFile");
    // Pieces are appended in the order they arrive, so bytes left from an earlier transfer would
    // end up in front of the new image.
    if (ota_g.curIndexNo == 1) unlink(local.c_str());
    const char* data = str_item(root, "data");
    std::vector<uint8_t> bytes;
    const int d = data ? mqtt_ota_piece_decode(data, kMaxHex, kMaxPiece, &bytes) : OTA_PIECE_TOO_LONG;
    const int dlen = data ? static_cast<int>(strlen(data)) : 0;
    if (d != OTA_PIECE_OK) {
        if (d == OTA_PIECE_TOO_LONG) LOG_INFO("[%s] ota data too long:%d", kFn, dlen);
        if (d == OTA_PIECE_BAD_CIPHER) LOG_INFO("[%s] invalid ota encrypted data,len:%d", kFn, dlen);
        if (d == OTA_PIECE_PLAIN_TOO_LONG) LOG_INFO("[%s] ota decrypted data too long:%d", kFn, dlen);
        if (d == OTA_PIECE_BAD_PLAIN) LOG_INFO("[%s] invalid ota decrypted hex,len:%d", kFn, dlen);
        mcu_update_legacy_end();
        return;
    }
    LOG_INFO("indexSum:%d,curIndexNo:%d,decryLen:%d", ota_g.indexSum, ota_g.curIndexNo, static_cast<int>(bytes.size()));
    const bool last = ota_g.indexSum == ota_g.curIndexNo;
    FILE* f = fopen(local.c_str(), "ab+");
    bool ok = f != nullptr;
    size_t keep = bytes.size();
    // The last 32 bytes of the final piece are not part of the program; they go to
    // check_ota_file_spot. A final piece of 1000 bytes writes 968, and one shorter than 32 writes
    // none and fails further down.
    if (last) keep = keep >= 32 ? keep - 32 : 0;
    // fflush must come before fsync, because fsync does not see bytes still in the stdio buffer.
    if (ok) ok = fwrite(bytes.data(), 1, keep, f) == keep && fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose stands first in the expression so that the file is closed even after a failed write.
    if (f) ok = fclose(f) == 0 && ok;
    // A piece is acknowledged once it is on the disk; one that could not be written is refused.
    if (!ok) {
        mqtt_mcu_ota_reply(client, msgid, 1, ota_g.curIndexNo, 0, type);
        mcu_update_legacy_end();
        return;
    }
    {
        // This confirms storage only; the verdict on the whole image follows as a progress
        // message.
        cjson_ptr r(cJSON_CreateObject());
        cJSON_AddStringToObject(r.get(), "cmd", "otaLocalUpgradeRes");
        cJSON_AddStringToObject(r.get(), "msgId", msgid ? msgid : "");
        cJSON_AddStringToObject(r.get(), "gwSn",
                                std::string(board_common_infor.boardSn,
                                            strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn))
                                    .c_str());
        cJSON_AddNumberToObject(r.get(), "indexCurNo", ota_g.curIndexNo);
        cJSON_AddBoolToObject(r.get(), "ack", 1);
        char* out = cJSON_Print(r.get());
        if (out) sendMQTTdata(client, out, static_cast<int>(strlen(out)), type);
        cJSON_free(out);
    }
    if (!last) {
        mcu_update_legacy_end();
        return;
    }
    // The size test guards the pointer arithmetic after it, and the program is installed only if
    // the check passed.
    if (bytes.size() < 32 || check_ota_file_spot(local.c_str(), bytes.data() + bytes.size() - 32) != 0 ||
        ota_put_program(true) != 0) {
        send_ota_progress("FAILED", 0, ota_g.msgid, client);
        mcu_update_legacy_end();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send_ota_progress("SUCCESS", 100, ota_g.msgid, client);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    FLOG(HISTORY_TYPE_INFO, "GW OTA finished!");
    ota_end_process(0);
}

void ota_local_upgrade(int client, cJSON* root, const char* msgid, int type) {
    const char* kind = str_item(root, "otaFileType");
    if (kind && !strcmp(kind, "GwMcu"))
        local_mcu_piece(client, root, msgid, type);
    else if (kind && !strcmp(kind, "GwSw"))
        local_program_piece(client, root, msgid, type);
    else
        refuse_local(client, msgid, type);
}

}  // namespace

// Any code other than 50 is taken as otaLocalUpgrade, so the caller must pass only these two
// commands.
void mqtt_handle_ota_cmd(int client, cJSON* root, const char* msgid, int type, int code) {
    if (code == kOtaUpgrade)
        ota_upgrade(client, root, msgid, type);
    else
        ota_local_upgrade(client, root, msgid, type);
}
