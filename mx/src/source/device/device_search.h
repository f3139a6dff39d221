// MQTT bus search and bus read-back requests of the single-bus program.
#pragma once
#include <atomic>
#include <cstdint>

struct mqtt_search_bus_cmd_t {
    std::atomic<uint8_t> flag{0};        // 2 or 5 device search, 3 group read-back, 4 scene read-back
    std::atomic<uint8_t> searchFlag{0};
    uint16_t channel = 0;
    int ClientFd = 0;
    char msgid[64] = {};  // the requester of a read-back, for its final reply
};
extern mqtt_search_bus_cmd_t bus_cmd_t;
extern std::atomic<uint8_t> mqttSearchBusFlag;

// Main-loop routes; above 0 when finished.
int get_all_bus_device();
int get_bus_group();
int get_bus_scene();
