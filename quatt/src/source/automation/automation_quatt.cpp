// Callbacks of the shared automation engine for the four-channel program.
#include "automation/automation_quatt.h"

#include <cstring>
#include <string>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/uart2.h"
#include "device/device_control.h"
#include "device/device_report.h"
#include "group/group.h"
#include "mqttServer/mqtt_report.h"
#include "mqttServer/mqtt_server.h"
#include "mqttServer/mqtts_server.h"
#include "quickRun/quickRun.h"
#include "scene/scene.h"

namespace {

// Fills the table of callbacks through which the shared rule engine reaches this gateway, then
// starts the engine with it. Rules act through the drive callbacks, which call the device, group,
// scene and quick-run modules, while device_level reads back the status held for a device. Text
// leaves in two ways: reply answers one client over the transport in use, and report publishes on
// a topic built from boardSn.
std::string sn_text() {
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
}

const char* gw_sn() {
    // The caller gets a bare pointer, so the text must outlive this call. One string per thread
    // keeps threads apart; the pointer holds until the same thread calls gw_sn again.
    static thread_local std::string sn;
    sn = sn_text();
    return sn.c_str();
}

time_t now() { return time(nullptr); }

bool local_time(time_t t, struct tm* out) { return localtime_r(&t, out) != nullptr; }

bool device_level(uint16_t devType, uint16_t channel, uint8_t address, uint16_t* level) {
    device_infor_class d{};
    d.mDevType = devType;
    d.channel = channel;
    d.mDevAddr = address;
    device_iot_data_class s = get_device_data_status(d);
    *level = s.brightValue;
    return true;
}

void drive_device(uint16_t devType, uint16_t channel, uint8_t address, const uint8_t* block, uint32_t mask) {
    device_infor_class d{};
    d.mDevType = devType;
    d.channel = channel;
    d.mDevAddr = address;
    device_frame_deal(d, block, mask, 0, 0);
}

void drive_group(uint16_t, uint16_t group, uint32_t mask, uint8_t* block) { group_device_control(group, mask, block, 0); }
void drive_scene(uint16_t, uint16_t scene) { scene_device_control(scene, 0); }
void drive_quick_run(uint16_t run, bool on) {
    if (on)
        enableQuickRun(run);
    else
        setQuickRunStatus(run, 0);
}

uint8_t source_set(uint8_t s) { return dali_control_source_set(s); }

std::string reply_topic() { return "/" + sn_text() + "/client/reciver/"; }

// Over the transport the request came by, so a client of the TLS broker gets it through TLS.
void reply(int client, const char* text) {
    sendMQTTdata(client, text, static_cast<int>(strlen(text)), mqtt_cmd_status.mqttisTls.load());
}

void report(const char* text) {
    const std::string topic = reply_topic();
    mqtt_publish(topic.c_str(), text, static_cast<int>(strlen(text)), 0, 2);
    // The TLS broker gets a copy of its own, and only while its flag is on.
    if (function_infor.enable_mqtts_flag.load())
        mqtts_publish(topic.c_str(), text, static_cast<uint32_t>(strlen(text)), 0, 0);
}

// The text is an argument and not the format, so a percent sign in it is logged as it stands.
void log_line(const char* text) { LOG_DEBUG("%s", text); }

}  // namespace

void automation_init() {
    automation_ops_t ops{};
    ops.db_path = "/DALI/automate.db";
    ops.gw_sn = gw_sn;
    ops.now = now;
    ops.local_time = local_time;
    ops.device_level = device_level;
    ops.drive_device = drive_device;
    ops.drive_group = drive_group;
    ops.drive_scene = drive_scene;
    ops.drive_quick_run = drive_quick_run;
    ops.control_source_set = source_set;
    ops.reply = reply;
    ops.report = report;
    ops.log = log_line;
    // This calls the overload that takes the table, so the table must be complete by now.
    automation_init(ops);
}
