// MCU command codes: the code word of every frame either link exchanges with the MCU, and of the
// answers. The simulator uses the same names.
#pragma once
#include <cstdint>

enum mcu_cmd_e : uint16_t {
    // DALI traffic (four-channel start pair A3 3A, single-bus A1 1A) and its answers.
    MCU_CMD_INPUT_EVENT = 0x0103,       // DALI-2 input-device event
    MCU_CMD_GEAR_BITMAP = 0x1201,       // control-gear short addresses that answer / are shared
    MCU_CMD_SEARCH_STEP_DONE = 0x1207,  // the MCU finished the running search step
    MCU_CMD_GROUP_ANSWER = 0x1208,
    MCU_CMD_DEVICE_BITMAP = 0x1301,     // input-device short addresses that answer / are shared
    MCU_CMD_FORWARD_16 = 0x1F02,        // 16-bit DALI forward frames (also the queue acknowledgement)
    MCU_CMD_FORWARD_24 = 0x1F03,        // 24-bit DALI-2 device frames, four-channel link
    MCU_CMD_GEAR_QUERY = 0x2000,        // one query, answered with its backward frame
    MCU_CMD_EMERGENCY_QUERY = 0x2002,   // DT1 query answers
    MCU_CMD_GEAR_QUERY_PARAM = 0x2009,  // query answer with an extra parameter
    MCU_CMD_STATUS = 0x2101,            // status read: level and colour
    MCU_CMD_BANK_READ = 0x2201,         // memory-bank read request and answer
    MCU_CMD_BANK_WRITE = 0x2202,        // memory-bank write
    MCU_CMD_BANK_STEP = 0x2281,         // memory-bank read step
    MCU_CMD_DEVICE_QUERY = 0x3000,      // input-device query (answers 0x3000 to 0x3004)
    MCU_CMD_DEVICE_PARAMS = 0x7003,     // single-bus: device parameter block
    MCU_CMD_SCENE_DATA = 0x7004,        // single-bus: one scene level
    MCU_CMD_GROUP_DATA = 0x7005,        // single-bus: group membership
    MCU_CMD_LAMP_STATE = 0x7091,        // single-bus: lamp on/off
    MCU_CMD_BANK_REPLY = 0x7092,        // single-bus: memory-bank reply
    MCU_CMD_FORWARD_24_SINGLE_BUS = 0xC001,  // 24-bit DALI-2 device frames, single-bus link
    // Maintenance (start pair A7 7A) and answers (A8 8A).
    MCU_CMD_SEARCH_GEAR = 0x5001,       // search / delete / re-address control gear; gear found
    MCU_CMD_SEARCH_DEVICE = 0x5002,     // the same for input devices; input device found
    MCU_CMD_SEARCH_END = 0x50F3,
    MCU_CMD_GEAR_SERIAL = 0x5101,       // serial number of a control gear found
    MCU_CMD_DEVICE_SERIAL = 0x5102,     // serial number of an input device found
    MCU_CMD_GEAR_MAPS = 0x6041,         // single-bus: control-gear address maps
    MCU_CMD_GEAR_TYPES = 0x6042,        // single-bus: control-gear device types
    MCU_CMD_GEAR_TYPE_REPORT = 0x6043,  // single-bus: control-gear type report
    MCU_CMD_DEVICE_MAPS = 0x6061,       // single-bus: input-device address maps
    MCU_CMD_DEVICE_INSTANCES = 0x6062,  // single-bus: input-device instances
    MCU_CMD_CLEAR_FIFO = 0xFD02,        // single-bus: empty the MCU's command queue
    MCU_CMD_OTA_HANDSHAKE = 0x0301,     // transfer handshake and ready check
    MCU_CMD_OTA_BEGIN = 0xFE12,
    MCU_CMD_OTA_DATA = 0xFE13,
    MCU_CMD_OTA_END = 0xFE14,
    MCU_CMD_OTA_APPLY = 0xFE15,
    MCU_CMD_OTA_CAPACITY = 0xFE80,
    MCU_CMD_OTA_RESULT = 0xFE81,
    MCU_CMD_VERSION = 0xFE82,           // firmware version query and answer
};
