// Bus search and address recovery of the four-channel program: the search request byte and the
// duplicate-address and recovery lists.
#pragma once
#include <atomic>
#include <cstdint>

// 1 while a bus search requested by a client runs; device control does nothing meanwhile.
extern std::atomic<uint8_t> mqttSearchBusFlag;

struct duplicate_addr_t {
    uint8_t isSnFlag;
    uint16_t address;
    uint16_t channel;
    uint16_t type;  // 1 control gear, 2 input device
    char devType[8];
    char sn[32];
    char deviceName[64];
    duplicate_addr_t* next;
};

// type 0 duplicate list, 1 recovery list (flag != 0 also stores the recovery row).
int public_duplicate_addr_add(duplicate_addr_t duplicate_addr, int type, int flag);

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

// One step of the device search; 0 while running, above 0 when finished, below 0 when failed.
int get_all_bus_device();
