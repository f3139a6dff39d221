// Factory reset: the stored data (domain databases, DHCP client, gateway rows and the fixed static
// address the gateway comes back with after the reboot), the step-by-step DALI group and scene
// clean-up, and the reset announcement to the other gateways.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "board/board.h"
#include "board/boardDb.h"
#include "board/channel.h"
#include "common/common.h"
#include "platform/db.h"
#include "platform/owners.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "group/group.h"
#include "key_oled/key_led.h"
#include "scene/scene.h"
#include "udp/udp.h"
#include "platform/command.h"
#include "platform/paths.h"
#include "device/reset_steps.h"

namespace {

const char* const kFactoryIp = "10.10.10.100";
const char* const kFactoryMask = "255.255.255.0";
const char* const kFactoryGw = "10.10.10.1";

// Each file is closed by whoever holds it open first: a removed file still open would take the
// writes made before the reboot, and nothing would see them.
void remove_files(std::initializer_list<const char*> files) {
    for (const char* f : files) {
        db_close_file(f);
        std::error_code ec;
        std::filesystem::remove(plat_path(f), ec);
    }
}

}  // namespace

int reset_gw_clear_db() {
    int result = 0;
    remove_files({"/DALI/automate.db", "/DALI/energySql.db", "/DALI/group.db", "/DALI/scene.db",
                  "/DALI/quickRun.db", "/DALI/biorhythm.db"});

    plat_run({"systemctl", "disable", "dhcpcd"});
    board_move_file("/usr/sbin/dhcpcd", "/DALI/");

    remove_files({"/DALI/devParamer.db", "/DALI/device.db", "/DALI/panel.db", "/DALI/sensor.db"});

    if (gateway_db_factory_rows() != 0) result = -1;

    char staticBuf[256];
    std::snprintf(staticBuf, sizeof staticBuf, "auto eth0\niface eth0 inet static\naddress %s\nnetmask %s\ngateway %s\n",
                  kFactoryIp, kFactoryMask, kFactoryGw);
    LOG_DEBUG("staticBuf:%s", staticBuf);
    std::error_code ec;
    std::filesystem::create_directories(plat_path("/etc/network/interfaces.d"), ec);
    if (board_write_file("/etc/network/interfaces.d/eth0", staticBuf) != 0) {
        LOG_DEBUG("write %s failed", "/etc/network/interfaces.d/eth0");
        result = -1;
    }
    if (board_write_file("/DALI/netDefaultGw.txt", std::string(kFactoryGw) + "\n") != 0) result = -1;

    if (write_ipv4_resolv_conf(kFactoryGw) != 0) {
        // Reported, not hidden: the caller reboots either way, but the resolver file is missing.
        LOG_DEBUG("write %s failed", "/resolv.conf");
        result = -1;
    }
    return result;
}

// ---- DALI group and scene clean-up of a reset ----

namespace {

// One clean-up run, cleared when it finishes.
reset_state_t resetLoop;

bool link_busy() { return gDaliCmdFlagObj.uartFrameFlag.load() != 0; }

}  // namespace

int reset_gateway_loop() {
    reset_state_t& s = resetLoop;
    switch (s.step) {
        case RESET_DELETE_GROUP:
            if (s.groupId < 16) {
                LOG_DEBUG("delete gid:%d", s.groupId);
                uint16_t channels[256];
                int n = get_board_channel_all(channels);
                for (int i = 0; i < n && i < 256; ++i) {
                    LOG_DEBUG(" channel:%d", channels[i]);
                    delete_group_frame(static_cast<uint8_t>(s.groupId), static_cast<uint8_t>(channels[i]), 255);
                }
                contrl_led_status(0);
                ++s.groupId;
                s.step = RESET_GROUP_PAUSE;
                s.tick = 0;
            } else if (!link_busy()) {
                s.step = RESET_BEFORE_SCENES;
                s.tick = 0;
            }
            return 0;
        case RESET_GROUP_PAUSE:
            if (++s.tick > 2) {
                contrl_led_status(1);
                s.step = RESET_DELETE_GROUP;
            }
            return 0;
        case RESET_BEFORE_SCENES:
            if (++s.tick > 9) {
                s.step = RESET_DELETE_SCENE;
                s.tick = 0;
            }
            return 0;
        case RESET_DELETE_SCENE:
            if (s.sceneId < 16) {
                LOG_DEBUG("[%s]delete sid:%d", "reset_gateway_loop", s.sceneId);
                delete_scene_all_channel(s.sceneId);
                contrl_led_status(0);
                ++s.sceneId;
                s.step = RESET_SCENE_PAUSE;
                s.tick = 0;
                return 0;
            }
            if (link_busy()) return 0;
            if (++s.delay < 50) return 0;
            contrl_led_status(1);
            s = reset_state_t{};
            return 1;
        case RESET_SCENE_PAUSE:
            if (link_busy()) {
                s.step = RESET_DELETE_SCENE;
                return 0;
            }
            if (++s.tick > 2) {
                contrl_led_status(1);
                s.step = RESET_DELETE_SCENE;
            }
            return 0;
        default:
            s = reset_state_t{};
            return 0;
    }
}

void makeFrameGwResetUdp() {
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return;
    cJSON_AddStringToObject(root.get(), "gwSn", board_common_infor.boardSn);
    cJSON_AddStringToObject(root.get(), "cmd", "resetGateway");
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(root.get()), cJSON_free);
    if (!text) return;
    send_frame_mulicast(reinterpret_cast<uint8_t*>(text.get()), static_cast<int>(std::strlen(text.get())), 1900, 1);
}
