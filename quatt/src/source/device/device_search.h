// Bus search and commissioning of the four-channel program: the running search request and
// its step.
#pragma once
#include <atomic>
#include <cstdint>

enum mqtt_bus_type_e : uint8_t {
    EXITED = 1,
    DEVICE_BUS = 2,
    GROUP_BUS = 3,
    SCENE_BUS = 4,
    ABORT_BUS = 6,
};

// The running bus-search request, filled by the search command.
struct mqtt_search_bus_cmd_t {
    int ClientFd;
    uint8_t mqtt_type;
    uint8_t channelSum;
    uint8_t busFlag;
    uint8_t searchFlag;
    uint8_t searchType;
    uint16_t channel;
    uint16_t channelBuf[32];
    char msgid[64];
};
extern mqtt_search_bus_cmd_t bus_cmd_t;
// 1 while a search request runs; written by the command handlers, read by the main loop.
extern std::atomic<uint8_t> mqttSearchBusFlag;

// One step of the device search; 0 while running, above 0 when finished, below 0 when failed.
int get_all_bus_device();
