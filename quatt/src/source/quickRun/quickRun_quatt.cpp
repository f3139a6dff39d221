// The four-channel program's side of the one-click runs: outputs through device and group
// control with origin CONTRL_QUICK, temporary fades through the device fade functions, sensor
// priority and group membership from their modules.
#include "quickRun/quickRun_quatt.h"

#include <cstring>
#include <string>

#include "board/board.h"
#include "common/log.h"
#include "device/device_control.h"
#include "device/device_fade.h"
#include "group/group.h"
#include "sensor/sensor.h"

namespace {

// Only type, channel and address are carried over; the other fields of the device identity stay
// zero from the value initialisation.
device_infor_class identity(const quick_run_device_t& d) {
    device_infor_class i{};
    i.mDevType = d.mDevType;
    i.channel = d.channel;
    i.mDevAddr = d.mDevAddr;
    return i;
}

const char* gw_sn() {
    // The text lives in a buffer per thread, so the returned pointer stays good until the same
    // thread calls again. The length is bounded because the serial field may fill its array
    // without a terminator.
    static thread_local std::string sn;
    sn.assign(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
    return sn.c_str();
}

void log_line(const char* text) { LOG_DEBUG("%s", text); }

void send_fade(const quick_run_device_t& d, uint8_t code) {
    device_send_temporary_fade_time(identity(d), code, DALI_SET_FADE_TIME);
}

void drive_device(const quick_run_device_t& d, const uint8_t* block, uint32_t mask) {
    device_frame_deal(identity(d), block, mask, CONTRL_CMD_APP, CONTRL_QUICK);
}

void drive_group(uint16_t group, uint32_t mask, uint8_t* block) { group_device_control(group, mask, block, CONTRL_QUICK); }

uint32_t hold_mask(const quick_run_device_t& d) { return sensor_output_hold_mask(identity(d)); }

bool in_group(uint16_t group, uint16_t devType, uint16_t address, uint16_t channel) {
    g_device_t g{};
    g.deviceType = devType;
    g.address = address;
    g.channel = channel;
    // Only a result of exactly 1 counts as membership, so a negative or zero result reads as "not
    // in the group".
    return findDeviceFromGroup(g, group, channel) == 1;
}

}  // namespace

void quickRun_gloable_init() {
    quick_run_ops_t ops{};
    ops.db_path = "/DALI/quickRun.db";
    ops.executes = true;
    ops.gw_sn = gw_sn;
    ops.log = log_line;
    ops.send_fade = send_fade;
    ops.drive_device = drive_device;
    ops.drive_group = drive_group;
    ops.hold_mask = hold_mask;
    ops.in_group = in_group;
    // The argument selects the engine's overload, which receives the filled table; the table has
    // to be complete before this call.
    quickRun_gloable_init(ops);
}

void quickRunPauseObjByControl(device_infor_class device_infor, uint32_t dpid, uint8_t inType) {
    // Wrapping the three identity fields in quick_run_device_t selects the engine's overload.
    // Passing device_infor on unchanged would call this function again without end.
    quickRunPauseObjByControl(quick_run_device_t{device_infor.mDevType, device_infor.channel, device_infor.mDevAddr}, dpid,
                              inType);
}
