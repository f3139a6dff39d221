// Callbacks of the shared automation engine for the single-bus program: rules in "/automate.db",
// each new local minute evaluated once (minutes the clock skipped are not replayed), device
// outputs through the registry, group outputs through group control once per property and scene
// outputs through scene recall, all with the automation control origin.
#include <cstring>
#include <ctime>
#include <string>

#include "app/app_shared.h"
#include "app/mqtt_handle.h"
#include "automation/automation.h"
#include "board/board.h"
#include "common/log.h"
#include "device/device_config.h"
#include "device/device_control.h"
#include "group/group.h"
#include "mqttServer/mqtt_server.h"
#include "scene/scene.h"

namespace {

const char* gw_sn() {
    static thread_local std::string sn;
    sn.assign(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
    return sn.c_str();
}

time_t now() { return time(nullptr); }

bool local_time(time_t t, struct tm* out) { return localtime_r(&t, out) != nullptr; }

device_infor_class identity(uint16_t devType, uint16_t channel, uint8_t address) {
    device_infor_class d{};
    d.mDevType = devType;
    d.channel = channel;
    d.mDevAddr = address;
    return d;
}

// A condition on a device the registry does not know (or has no reported state for) never holds.
bool device_level(uint16_t devType, uint16_t channel, uint8_t address, uint16_t* level) {
    const device_iot_data_class s = get_device_data_status(identity(devType, channel, address));
    if (!s.flag) return false;
    *level = s.bright_value;
    return true;
}

void drive_device(uint16_t devType, uint16_t channel, uint8_t address, const uint8_t* block, uint32_t mask) {
    const device_infor_class d = identity(devType, channel, address);
    if (devType == 0xFFFF) {
        device_frame_deal(d, block, mask, CONTRL_CMD_BROADCAST, CONTRL_BY_OBJCT_AUTOMATE);
        return;
    }
    if (!is_gear_type(devType)) return;
    device_frame_deal(d, block, mask, CONTRL_CMD_PACKAGE, CONTRL_BY_OBJCT_AUTOMATE);
    device_frame_deal(d, block, 0, CONTRL_CMD_PACKAGE_END, CONTRL_BY_OBJCT_AUTOMATE);
}

void drive_group(uint16_t channel, uint16_t group, uint32_t mask, uint8_t* block) {
    for (uint32_t bit = 1; bit != 0; bit <<= 1)
        if (mask & bit) group_device_control(channel, group, bit, block, CONTRL_BY_OBJCT_AUTOMATE);
}

void drive_scene(uint16_t channel, uint16_t scene) { scene_device_control(channel, scene, CONTRL_BY_OBJCT_AUTOMATE); }

void reply(int client, const char* text) { sendMQTTdata(client, text, static_cast<int>(std::strlen(text))); }

void report(const char* text) {
    mqtt_publish(mqtt_server_public.clientSubTopic, text, static_cast<int>(std::strlen(text)), 0, 0);
}

void log_line(const char* text) { LOG_DEBUG("%s", text); }

}  // namespace

void automation_init() {
    automation_ops_t ops{};
    ops.db_path = "/automate.db";
    ops.gw_sn = gw_sn;
    ops.now = now;
    ops.local_time = local_time;
    ops.device_level = device_level;
    ops.drive_device = drive_device;
    ops.drive_group = drive_group;
    ops.drive_scene = drive_scene;
    ops.reply = reply;
    ops.report = report;
    ops.log = log_line;
    ops.skip_missed_minutes = true;
    automation_init(ops);
}
