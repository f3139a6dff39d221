// Fuzz target of the four-channel program's handlers of what the UDP receive thread hands on:
// the first input byte picks the path, the rest is JSON. 0: a gateway-to-gateway frame (its
// text sealed as a group frame), into the sensor and panel engines, the status questions and
// answers and the reset notice; 1: a plain command ("addGwToProject", "identifyDev",
// "udpOtaSend", "restartGw"). Datagrams are captured, never sent; no command is on PATH.
// replay-runs: 20000
#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>

#include "fuzz_env.h"  // logging off, private root, no commands
#include "fuzz_cmd.h"
#include "board/board.h"
#include "group/groupDb.h"
#include "panel/panel.h"
#include "scene/scene.h"
#include "sensor/sensor.h"
#include "sensor/sensorDb.h"
#include "udp/udp.h"
#include "fuzz_udp_peer_input.h"

namespace {

void set_up_once() {
    if (!fuzz_udp_peer_first_call(board_common_infor)) return;
    fuzz_registry_init();
    gateway_db_init();
    if (gwSql) sqlite3_exec(gwSql, "pragma synchronous = off;", nullptr, nullptr, nullptr);
    group_db_init();
    scene_gloable_init();
    fuzz_add_gear(0, 4, 3);
    group_memory_init();
    panel_gloable_init();
    if (panelSql) sqlite3_exec(panelSql, "pragma synchronous=off;", nullptr, nullptr, nullptr);
    sensor_init();
    sensor_device_db_init();
    fuzz_udp_peer_configure(quatt_udp_program());
}

void drain_sensor_ring() {
    uint8_t frame[256];
    uint16_t n = 0;
    while (sensorFrameRead(frame, &n) == 1) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    fuzz_udp_peer_input(data, size, 2048);
    fuzz_drain_rings();
    drain_sensor_ring();
    return 0;
}
