// Bus search and addressing of the single-bus program: the MQTT request record, the search step
// machine with its reports, the serial-number staging list, and the main-loop routes of a bus
// search and of the group and scene membership reads.
#pragma once
#include <atomic>
#include <cstdint>

#include "device/device_types.h"

enum mqtt_bus_type_e : uint8_t { EXITED = 1, DEVICE_BUS = 2, GROUP_BUS = 3, SCENE_BUS = 4, STOP_BUS = 5 };
enum mqtt_bus_search_e : uint8_t { INVILD = 0, SEARCH_BUS = 1, SEARCH_STOP = 2 };
enum search_bus_e : uint8_t { SEARCH_MANUAL = 1, SEARCH_AUTO = 2, SEARCH_FLULL = 3 };
enum search_bus_type : uint8_t { SEARCH_ALL = 0, SEARCH_GERA = 1, SEARCH_DEVICE = 2 };

enum search_device_infor_e : int {
    GET_GEAR = 0,
    GET_GEAR_NO_SN = 1,
    GET_GEAR_END = 2,
    SET_RECOVER_GEAR_ADDR = 3,
    SET_RECOVER_GEAR_END = 4,
    REPORT_GEAR = 5,
    GET_DEVICE = 6,
    GET_DEVICE_NO_SN = 7,
    GET_DEVICE_END = 8,
    SET_RECOVER_DEVICE_ADDR = 9,
    SET_RECOVER_DEVICE_END = 10,
    GET_GEAR_PAR_END = 11,
    GET_GEAR_ONOFF_END = 12,
    GET_GEAR_STATUS_END = 13,
    GET_RF_STATUS = 14,
    GET_RF_ARGV = 15,
    GET_RF_SN = 16,
    GET_END = 17,
    GET_EXIT = 18,
};

// Written by the command thread before a search starts (and, for a stop, while it runs); read
// by the main loop and by the receive thread's reports.
struct mqtt_search_bus_cmd_t {
    std::atomic<uint8_t> flag{0};        // mqtt_bus_type_e
    std::atomic<uint8_t> channelNum{0};
    std::atomic<uint8_t> searchFlag{0};  // search_bus_e, 0 none
    std::atomic<uint8_t> searchType{0};  // search_bus_type
    std::atomic<uint16_t> channel{0};
    std::atomic<int> ClientFd{0};
    uint16_t channelBuf[5]{};
    char msgid[64]{};
};
extern mqtt_search_bus_cmd_t bus_cmd_t;
extern std::atomic<uint8_t> mqttSearchBusFlag;

// One step of the search (a search_device_infor_e value: GET_END when finished, GET_EXIT after a
// stop). With flag EXITED one call publishes the registered devices.
int get_device_all(const mqtt_search_bus_cmd_t& bus_cmd);
// Reports one device the moment the MCU reports it (receive thread).
void search_bus_report_device(const device_infor_class& deviceInfor);

// Serial-number staging list, filled by the receive thread during a search.
void add_public_gear_devcie_sn(const device_sn_t& device_sn);
void update_all_gear_deice_sn(uint8_t type);
int delete_gear_devcie_sn(uint8_t type, uint8_t addr);
void delete_gear_device_sn_all();
int staged_sn_count();

// Publishes a search report: the cloud push topic when connected, the client when above 0.
void search_publish(int clientFd, const char* text);

// Main-loop routes; above 0 when finished.
int get_all_bus_device();
int get_bus_group();
int get_bus_scene();

// Times a search phase is searched again for conflicts before they are reported as they are.
constexpr int SEARCH_REPEAT_MAX = 3;

// Back to the state of a fresh program (tests).
void device_search_reset_for_test();
