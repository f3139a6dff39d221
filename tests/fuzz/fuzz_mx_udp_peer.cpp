// Fuzz target of the single-bus program's handlers of what the UDP receive thread hands on: the
// first input byte picks the path, the rest is JSON. 0: a gateway-to-gateway frame (its text
// sealed as a group frame): status questions and answers, the reset notice, relayed panel and
// sensor events; 1: a plain command ("addGwToProject", "identifyDev", "restartGw"). Datagrams
// are captured, never sent; no command is on PATH.
// replay-runs: 20000
#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_mx_cmd.h"
#include "app/app.h"
#include "board/board.h"
#include "dali/frame_ring.h"
#include "panel/panel.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"
#include "udp/udp.h"
#include "fuzz_udp_peer_input.h"

namespace {

void no_relay(const std::string&) {}

void set_up_once() {
    if (!fuzz_udp_peer_first_call(board_common_infor)) return;
    fuzz_mx_base_init();
    entry_system_flag.store(1);
    fuzz_mx_add_device(0x0101, 1);
    fuzz_mx_add_device(0x0304, 5);
    gateway_db_init();
    if (gwSql) sqlite3_exec(gwSql, "pragma synchronous = off;", nullptr, nullptr, nullptr);
    panel_gloable_init();
    if (panelSql) sqlite3_exec(panelSql, "pragma synchronous=off;", nullptr, nullptr, nullptr);
    panel_relay_sink_set(no_relay);
    sensor_db_init();
    sensor_gloable_init();
    fuzz_udp_peer_configure(mx_udp_program());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    fuzz_udp_peer_input(data, size, 16384);
    fuzz_mx_drain(kDrainUart | kDrainMqtt | kDrainSensor | kDrainDeviceBus | kDrainReplyStates);
    return 0;
}
