// Device registry of the four-channel program: one record per bus channel and under it one
// record per DALI device (control gear, or one instance of an input device), the shared device
// codes and tables, the start-up of the device side, and device control (device_control.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "dali/dali_level.h"
#include "device/device_kind.h"
#include "device/dpid_bits.h"

// Identity of a device, passed by value throughout the system.
struct device_infor_class {
    uint8_t instanceValue;  // instances of a multi-instance input device (<2: single)
    uint8_t instanceNo;     // 0-based instance number
    uint8_t dt;             // 1 control gear, 2 input device
    uint16_t mCode;         // gear: device type << 8 | DT8 colour features; 254 input devices
    uint16_t mDevType;      // system device type code (0x100 ..)
    uint16_t channel;       // 0-3 DALI buses, above 4 radio nodes
    uint16_t mDevAddr;      // short address 0-63; 255 = all of a kind (deletes)
    uint8_t rfSnFlag;
    uint8_t isDevSn;
    char devSn[32];
    char devName[64];
    char gwSn[17];
};

// Live state.
struct device_data_class {
    uint8_t status;
    uint8_t rValue, gValue, bValue;
    uint16_t xH, xS, xValue, yValue, dataValue;
    uint8_t mode_switch;
    uint8_t wValue;
    uint8_t amber;
    uint16_t ctValue;  // mirek
    uint8_t dimmer;    // percent
    uint8_t dimmerOnOff;
    uint16_t cTimedown;
    uint32_t triggerNum;
    uint16_t timeOpen;
    uint16_t timeBrightness;
    uint8_t reportOnoffFlag;
    uint8_t recordHour, recordDay, recordMon;
    uint16_t recordYear;
};

// Last reported state and energy.
struct device_iot_data_class {
    char flag;
    uint8_t status;
    uint16_t h_value, s_value, v_value, brightValue;
    uint8_t white, amber;
    uint16_t cct_value;
    uint8_t statusOld;
    uint16_t h_valueOld, s_valueOld, v_valueOld, brightValueOld;
    uint8_t whiteOld, amberOld;
    uint16_t cct_valueOld;
    double energyOld, energyNew, energyWrite, yearEnergy, monthEnergy, dayEnergy;
};

// Configuration parameters (gear in devParamer.db, input devices in the sensor/panel files).
struct device_parame_t {
    uint8_t address;
    uint8_t fadeTime;
    uint8_t fadeRate;
    uint8_t powerStatus;
    uint8_t systemFailStatus;
    uint8_t cctStep;
    char enableStatus;
    char eventSource;
    uint8_t eventFilter;
    int16_t occpyTime, reportTime, downTime, coverage, sensitivity;
    int16_t keyShortTime, keyDoubleTime, keyLongTime;
    uint16_t maxBrightness, minBrightness, powerCCT, systemFailCCT, coolCCT, warmCCT, phyWarmCCT,
        phyCoolCCT, groupId, sceneId;
    float standbyPower, maxPower;
    char powerHSV[13], systemFailHSV[13];
    uint16_t tempMax, tempThreshold;
    uint32_t runningTimeMax, runningTimeThreshold;
    uint16_t drivingCurrent, lightSourceCurrent, lightSourceVol;
    char sn[32];
};

enum _dev_source_state_ : uint8_t { FROM_DATEBASE = 0, FROM_BUS_DALI = 1, FROM_NEW_INSERT = 2 };

struct energy_counter_guard_t {
    double baseline;
    uint64_t last_ms;
    double pending_wh;
    int initialized;
};

struct beyond_group_t {
    uint8_t status;  // 0 = group state not yet applied
    uint16_t groupId;
    beyond_group_t* next;
};

struct bind_automate_t {
    uint16_t address;
    uint16_t channel;
    uint16_t devType;
    uint16_t brightness;
    uint8_t instanceNo;
    char sn[32];
    bind_automate_t* next;
};

// One device record. Every field is guarded by public_bus_device.mutex, so the state bits are
// plain bytes rather than a shared bit-field.
struct channel_device_t {
    device_infor_class mDeviceInfor;
    device_data_class mDeviceData;
    device_iot_data_class mDeviceIotData;
    device_parame_t device_paramer;
    _dev_source_state_ device_source_state_e;
    uint8_t onoffline, gearInitFlag, paramerInit, conflictFlag, sceneInitFlag, groupInitFlag,
        cheakFlag, updateFlag;
    uint8_t alarmInfoFlag, onBusGroupSceneFlag, daliGrpAndSceneFlag, lampFailure, gearFailure;
    uint8_t energyFlag;
    energy_counter_guard_t energyCounterGuard;
    uint8_t deviceOnoffCount;
    uint8_t isRecoverFlag;
    uint8_t fadeRestorePending;
    beyond_group_t* beyond_group;
    bind_automate_t* bind_automate;
    channel_device_t* next;
};

struct bus_channel_t {
    uint8_t gearSum;
    uint8_t gearSumOld;
    uint16_t channel;
    uint16_t deviceNum;
    uint16_t allNumber;
    uint32_t gearAddrH, gearAddrL;      // bit n of L = address n (<32), bit n-32 of H
    uint32_t deviceAddrH, deviceAddrL;  // the same for input devices
    uint8_t grpInitBuf[16];
    channel_device_t* channel_device;
    bus_channel_t* next;
};

struct public_bus_device_t {
    std::recursive_mutex mutex;  // the whole registry
    bus_channel_t* bus_channel;
};

extern public_bus_device_t public_bus_device;
// Advanced by every clear-out and delete (never 0) so iterators notice freed records.
extern std::atomic<uint32_t> public_bus_device_generation;
// 1 once device_gloable_init has finished.
extern std::atomic<uint8_t> gloable_device_init_finish;

// System device type codes.
enum : uint16_t {
    DEV_TYPE_SWITCH = 0x100,
    DEV_TYPE_DIMMER = 0x101,
    DEV_TYPE_CCT = 0x102,
    DEV_TYPE_RGB = 0x103,
    DEV_TYPE_XY = 0x104,
    DEV_TYPE_RGBW = 0x105,
    DEV_TYPE_RGBWA = 0x106,
    DEV_TYPE_EMERGENCY = 0x107,
    DEV_TYPE_MOTION = 0x201,
    DEV_TYPE_ILLUMINANCE = 0x202,
    DEV_TYPE_PANEL_ROTARY = 0x300,
    DEV_TYPE_PANEL_1 = 0x301,
    DEV_TYPE_PANEL_2 = 0x302,
    DEV_TYPE_PANEL_4 = 0x304,
    DEV_TYPE_PANEL_6 = 0x306,
    DEV_TYPE_PANEL_8 = 0x308,
    DEV_TYPE_LOCAL_GROUP = 0x401,
    DEV_TYPE_CHANNEL_ALL = 0xFFFF,
    DEV_TYPE_CHANNEL_ALT = 0xFFFE,
};

enum device_vendor_code_e : uint16_t { DT_INPUT_E = 254 };

enum device_add_type_e : uint8_t {
    DEVCIE_PARAMER_INIT = 0,
    DEVCIE_PARAMER_UPDATE = 1,
    DEVICE_DATA_INSERT = 4,
    DEVCIE_DATA_UPDATE = 5,
};

// Arc power level by brightness percent (index 0-100).
// dimmer_curve and the level arithmetic come from the shared module.

// is_gear_type, is_panel_type, is_input_type and their kin come from the shared module.
// mCode restored for a gear type at start-up; 0 for other types.
uint16_t device_mcode_by_type(uint16_t mDevType);

void public_bus_device_init();
void device_gloable_init();
int insert_bus_device_public(device_infor_class deviceInfor, device_parame_t device_paramer,
                             device_data_class device_data, uint8_t cmdType);
channel_device_t* insert_bus_device(channel_device_t* head, device_infor_class deviceInfor,
                                    device_parame_t device_paramer, device_data_class device_data,
                                    uint8_t cmdType, uint8_t* rflag);
void clear_device_all_cache(uint16_t channel, uint8_t type);
void delete_public_device_database(device_infor_class deviceInfor);
// Renames a listed device and stores the name: 0 (also when no such device is listed), -1 when
// the name could not be stored.
int update_device_name(device_infor_class deviceInfor);
int get_channel_device_sum(uint16_t channel);
void set_device_beyond_automate(device_infor_class deviceInfor, bind_automate_t bind_automate);
int deleteDeviceBindAutomate(bind_automate_t** head, bind_automate_t bind_automate);
void set_all_group_status_by_device(uint16_t channel);
int clear_device_group_scene(device_infor_class deviceInfor, uint8_t type);
void device_list_show();
// One step of the start-up level query: 0 running, 1 a channel finished, -1 no channel list.
int device_status_init();
// Start-up insert of one stored gear (called by the parameter database loader).
int device_paramer_database_init(device_infor_class deviceInfor, device_parame_t device_paramer);

// Registry look-ups for callers that hold public_bus_device.mutex.
bus_channel_t* find_bus_channel(uint16_t channel);

// Manual fade restore before a manual control (fade-time module).
void device_prepare_manual_fade_time(device_infor_class device_infor, uint32_t dpid, uint8_t inType);

// Result of update_device_status: what the decoded reply asks its caller to report.
struct device_status_bak_t {
    device_infor_class mDeviceInfor;
    uint8_t dpid;
    uint8_t clearEnergyFlag;
    uint32_t waringType;
    double hourEnergy, yearEnergy, monthEnergy, dayEnergy;
    uint8_t value[32];
    uint16_t bakType;  // 0 nothing, 2 status, 3 energy, 5 alarm, 6 full status read-back
};
// Decodes one bus reply or input event into the registry.
device_status_bak_t update_device_status(uint32_t channelAddr, uint8_t* pInValue, uint8_t standbyParm, uint16_t cmd);
