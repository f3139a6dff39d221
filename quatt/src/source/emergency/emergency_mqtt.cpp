// The four-channel program's side of the shared emergency commands: its frame start, its four
// channels, its broker's reply path, serial number and busy flags.
#include <cstring>
#include <string>

#include "board/board.h"
#include "dali/dali_cmd.h"
#include "emergency/emergency.h"
#include "mqttServer/mqtt_report.h"
#include "platform/text.h"

namespace {

void own_sn(char* out, size_t size) {
    std::string sn(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
    safe_str_copy(out, size, sn.c_str());
}

bool bus_busy() {
    auto& f = gDaliCmdFlagObj;
    return f.upgradeMcuFlag || f.mqttContrlFlag || f.uartFrameFlag || f.onlineSearchDevice || f.keyResetFlag ||
           f.panelContrlFlag || f.sensorContrlFlag || f.getDeviceParamerFlag;
}

// Once, by whichever entry comes first (tests call the commands and the round without the start-up).
void set_platform() {
    static const bool done = [] {
        emergency_cmd_platform_set({0xA3, 0x3A, 4, true, true, sendMQTTdata, own_sn, bus_busy});
        return true;
    }();
    (void)done;
}

}  // namespace

void emergency_db_init_quatt() {
    set_platform();
    emergency_platform_set({"/DALI/emergency.db", "emergency_db_init", emergency_cmd_queue_frame});
    emergency_db_init();
}

void emergency_device_query_timer_route() {
    set_platform();
    emergency_query_round_step();
}

int mqtt_handle_emergency_cmd(int client, cJSON* root, const char* msgid, int type, int cmdType) {
    set_platform();
    return emergency_cmd_run(client, root, msgid, type, cmdType);
}
