// Bus search and address recovery of the four-channel program: the search request byte and the
// duplicate-address and recovery lists.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "device/device.h"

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
// Empties the duplicate list of one kind: "dali" control gear, "dali2" input devices.
void clear_all_duplicate_addr(const char* kind);
// Entries of the duplicate list: all, or of one channel and kind (type 1 gear, 2 input device).
int duplicate_addr_count();
int duplicate_addr_has(uint16_t channel, uint16_t type);
// Removes the duplicate-list entry of that channel, kind (1 gear, 2 input device) and address;
// nonzero when one was removed.
int take_duplicate_device_address(uint16_t channel, uint8_t kind, uint16_t address);
// The recovery list: entries of one channel and kind; removal of one channel's entries of a kind.
int has_recover_addr(uint16_t channel, uint16_t type);
void clear_recover_addr(uint16_t channel, const char* kind);
// The recovery entries of one channel and kind, in list order (copies).
std::vector<duplicate_addr_t> recover_addr_entries(uint16_t channel, uint16_t type);
// The first recovery entry of a channel and kind into out: 0, or -1 when there is none.
int copy_first_recover_addr(uint16_t channel, uint16_t type, duplicate_addr_t* out);
// Removes the recovery entry with that channel, kind, address and serial: 1, or -1 not found.
int delete_recover_addr_record(const duplicate_addr_t* entry);
int recover_target_address_exists(uint16_t channel, uint16_t type, uint16_t address);
int duplicate_address_exists(uint16_t channel, uint16_t type, uint16_t address);
// Debug dump of the recovery list ("recover") or of the duplicate list.
void disply_dulicate_recover_addr(const char* type);

// Shared with address recovery.
extern std::atomic<uint8_t> conflictSecondFlag;
extern std::atomic<uint8_t> recoverSecondFlag;
extern std::atomic<uint8_t> recoverSecondCount;
extern std::atomic<uint32_t> recover_runtime_generation;
extern std::atomic<uint8_t> pubulic_set_out_addr;

// Address recovery (device_recover.h) is used by the search machine.

enum mqtt_bus_type_e : uint8_t {
    EXITED = 1,
    DEVICE_BUS = 2,
    GROUP_BUS = 3,
    SCENE_BUS = 4,
    STOP_BUS = 5,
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
// The search-in-progress answer to a command that needs the bus while a request runs.
void sendSearchBusData(int clientFd, const char* msgId, uint8_t mqttType);

// Search states, also the step results of get_device_all.
enum search_device_infor_e : uint8_t {
    GET_GEAR = 0, GET_GEAR_NO_SN, GET_GEAR_END, SET_RECOVER_GEAR_ADDR, SET_RECOVER_GEAR_END, REPORT_GEAR,
    GET_DEVICE, GET_DEVICE_NO_SN, GET_DEVICE_END, SET_RECOVER_DEVICE_ADDR, SET_RECOVER_DEVICE_END,
    GET_GEAR_PAR_END, GET_GEAR_ONOFF_END, GET_GEAR_STATUS_END, GET_RF_STATUS, GET_RF_ARGV, GET_RF_SN,
    GET_END, GET_EXIT, GET_SEARCH_FAILED,
};

// A serial number reported by the MCU: 14 identification bytes and two zero bytes.
struct device_sn_t {
    uint8_t type;  // 1 gear, 2 input device
    uint8_t addr;
    uint16_t channel;
    uint8_t sn[16];
    device_sn_t* next;
};

// One step of the search state machine for bus_cmd.channel (results above).
int get_device_all(mqtt_search_bus_cmd_t bus_cmd);
void set_device_all_offline(uint16_t cmd, uint16_t channel);
void reset_mcu_address_bitmap(uint16_t channel, uint8_t type);
int update_mcu_address_bitmap(uint16_t channel, uint8_t type, const uint8_t* bitmap, int length);
int mcu_address_occupied(uint16_t channel, uint8_t type, uint8_t address);
int stage_search_device_sn(device_sn_t device_sn);
void discard_staged_search_sn(uint16_t channel, uint8_t type);
int commit_staged_search_sn(uint16_t channel, uint8_t type);
void update_all_gear_deice_sn(uint16_t channel, uint8_t type);
int delete_gear_device_sn_all();
int delete_gear_devcie_sn(uint8_t addr, uint16_t channel, uint8_t type);
int judge_all_duplicate_addr(uint16_t channel, uint16_t type, uint16_t addr);
void report_search_gear_device(mqtt_search_bus_cmd_t bus_cmd, device_infor_class deviceInfor);
// Tells the requester that address recovery of one kind (1 gear, 2 input devices) stayed incomplete.
void report_recovery_incomplete(mqtt_search_bus_cmd_t bus_cmd, uint8_t kind);
