// Updates of the single-bus program: its own program or the BACnet variant, and the MCU image,
// downloaded from a URL by the update thread ("otaUpgrade") or pushed in pieces over MQTT
// ("otaLocalUpgrade"); progress goes to the requester as "otaUpgradeRes".
#pragma once
#include <cjson/cJSON.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ota/ota_core.h"

enum ota_type_e : uint8_t { OTA_TYPE_UNKNOWN = 0, OTA_TYPE_PROGRAM = 1, OTA_TYPE_MCU = 2 };

// The update request. The command threads (broker and cloud) fill it and the update thread
// copies it out, both under ota_lock(); upgradeFalg is raised last.
struct ota_t {
    int mqttClientFd = -1;
    char fileName[128] = "";
    char bacnetFileName[128] = "";
    char linkAddress[513] = "";
    char version[16] = "";
    uint8_t otaType = OTA_TYPE_UNKNOWN;
    std::atomic<uint8_t> upgradeFalg{0};
    uint32_t indexSum = 0, curIndexNo = 0, otaFileSize = 0;
    char msgid[128] = "";
};
extern ota_t ota_g;
std::mutex& ota_lock();

// Makes the key FIFOs and starts the update thread.
void pipe_ota_init();
// Tells the update thread that upgradeFalg was raised (it sleeps until then).
void ota_wake();
// 1 when the disk (useSda 1: the SD card, else the root file system) has room for an image of
// fileSize bytes (0: 6 MiB), 3 MiB more, and a second copy with keepSourceCopy; else 0.
int mqtt_ota_storage_enough(int useSda, uint64_t fileSize, int keepSourceCopy);
// The SD card's mount path, "/" and name; 0, or -1 without a usable card.
int mqtt_build_mount_file_path(char* path, size_t size, const char* name);
// The directory of path (up to its last "/") followed by name; 0 or -1.
int ota_build_same_dir_file_path(char* buffer, size_t size, const char* path, const char* name);
// 0 on success, the transfer's error code, or -1 (the file cannot be written or is too short).
int curl_get_file(const char* url, const char* path);
// "otaUpgradeRes" with the request's name and version (the caller holds ota_lock()).
void send_ota_progress(const char* status, int progress, const char* msgid, int client);
// 1 while an update request waits for the update thread or runs there, or an MCU transfer runs.
int ota_busy();
// The answer that refuses an update request while another one runs.
void send_ota_refused(int client, const char* msgid);
// What the update thread does every 10 ms: one pending request, if any.
void ota_thread_pass();
// "otaUpgrade" and "otaLocalUpgrade".
void mqtt_ota_upgrade(int client, const cJSON* root, const char* msgid);
void mqtt_ota_local_upgrade(int client, const cJSON* root, const char* msgid);
