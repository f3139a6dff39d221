// MCU firmware transfer of the single-bus program: the shared transfer without handshake and
// ready check, device byte 0, its waits counted in 100 ms steps of the main loop.
#include "dali/mcu_ota.h"

#include <chrono>
#include <cstdio>

#include "common/log.h"
#include "dali/dali_cmd.h"
#include "ota/ota_core.h"

namespace {

const char kImage[] = "/TASKOVINERA";

// Its waits are the main loop's 100 ms steps. The MCU takes the image's bytes 0-1 as its new
// version: the version it answers afterwards decides, a result it never confirms does not.
const mcu_ota_profile_t kSingleBus = {
    .identity = false,
    .mcu_errors = false,
    .check_capacity = false,
    .check_version = true,
    .image_version = true,
    .block_progress = true,
    .total_timeout_ms = 0,
    .result_window_ms = 0,
    .wait =
        {
            {.wait_ms = 0, .retries = 0, .resend = false, .on_limit = MCU_OTA_LIMIT_FAIL},     // handshake: none
            {.wait_ms = 3000, .retries = 1, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},   // version-before: 30 steps
            {.wait_ms = 3000, .retries = 1, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},   // capacity
            {.wait_ms = 3000, .retries = 2, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},   // begin: two resends
            {.wait_ms = 3000, .retries = 2, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},   // each block
            {.wait_ms = 5000, .retries = 2, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},   // end: 50 steps
            {.wait_ms = 3000, .retries = 2, .resend = false, .on_limit = MCU_OTA_LIMIT_FAIL},  // apply: sent once
            // result: asked 30 times, then the version anyway
            {.wait_ms = 2000, .retries = 29, .resend = true, .on_limit = MCU_OTA_LIMIT_SKIP},
            {.wait_ms = 2000, .retries = 1, .resend = true, .on_limit = MCU_OTA_LIMIT_FAIL},   // version-after
            {.wait_ms = 0, .retries = 0, .resend = false, .on_limit = MCU_OTA_LIMIT_FAIL},     // ready: none
        },
    .success_text = "mcu finished upgrade",
};

uint64_t monotonic_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
int shared_link(int) { return 0; }  // frames interleave with other traffic at frame boundaries
int write_frame(const uint8_t* frame, uint16_t size) { return dali_send_direct(frame, size); }
void log_event(const char* event, uint16_t cmd, uint32_t seq, const char* detail) {
    LOG_INFO("MCU OTA %s cmd:%04X seq:%u %s", event ? event : "", cmd, seq, detail ? detail : "");
}
const mcu_ota_link_ops kLink = {monotonic_ms, shared_link, write_frame, log_event};

bool running = false;

}  // namespace

const mcu_ota_profile_t* mcu_ota_single_bus() { return &kSingleBus; }

int upgrad_mcu_route(uint16_t* progress) {
    if (!running) {
        if (mcu_ota_start_with(kImage, nullptr, 1, &kLink, &kSingleBus) != 0) {
            LOG_INFO("open %s is failed", kImage);
            return -1;
        }
        running = true;
    }
    int p = 0;
    const int r = mcu_ota_tick(&p);
    if (progress) *progress = static_cast<uint16_t>(p);
    if (r != 0) {
        running = false;
        if (r > 0) LOG_INFO("mcu finished upgrade");
        else LOG_INFO("OTA_MCU FAILED! %s", mcu_ota_error());
    }
    return r;
}
