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
