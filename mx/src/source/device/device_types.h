// Records of the single-bus device registry that other modules build and pass around: the
// device identity, the reply decoder's result, a staged serial number and a duplicate entry.
#pragma once
#include <cstdint>

#include "device/device_kind.h"

struct device_infor_class {
    uint8_t dt;  // 1 control gear, 2 input device, 0 unset
    uint8_t isUniqueId;
    uint8_t rfSnFlag;
    uint8_t areaFlag;
    uint8_t instanceValue;
    uint8_t instanceNo;
    uint16_t mDevAddr;
    uint16_t mVendorCode;
    uint16_t mDevType;
    uint16_t channel;
    int owneDaliGroup;
    int owneDaliScene;
    char uniqueSn[17];
    char devSn[17];
    char devName[64];
};

// Device classes (dt); the gear and panel tests come from the shared module.
enum device_type_g_e : uint8_t { GEAR_TYPE_E = 1, DEVICE_TYPE_E = 2, ALL_TYPE_E = 3 };

// Commanded state.
struct device_data_class {
    uint8_t status;
    uint8_t rValue, gValue, bValue;
    uint16_t xH, xS, xValue, yValue;
    uint8_t mode_switch, wValue, amber;
    uint16_t ctValue;  // kelvin
    uint8_t dimmer;    // percent
    uint8_t dimmerOnOff;
    uint16_t cTimedown;
    uint32_t triggerNum;
    uint16_t timeOpen, timeBrightness;
    uint8_t reportOnoffFlag;
    uint8_t recordHour, recordDay, recordMon;
    uint16_t recordYear;
};

// Reported state and energy.
struct device_iot_data_class {
    char flag;
    uint8_t status;
    uint16_t h_value, s_value, v_value, bright_value;  // brightness in 0.1 %
    uint8_t white, amber;
    uint16_t cct_value;
    uint8_t statusOld;
    uint16_t h_valueOld, s_valueOld, v_valueOld, bright_valueOld;
    uint8_t whiteOld, amberOld;
    uint16_t cct_valueOld;
    double energyOld, energyNew, energyWrite, yearEnergy, monthEnergy, dayEnergy;
};

// Gear parameters (one row of devParamerTable).
struct device_paramer_t {
    uint8_t address, fadeTime, fadeRate, powerStatus, systemFailStatus, cctStep;
    uint16_t maxBrightness, minBrightness, powerCCT, systemFailCCT, coolCCT, warmCCT, phyWarmCCT, phyCoolCCT,
        groupId, sceneId;
    float standbyPower, maxPower;
    char powerHSV[13], systemFailHSV[13];
    uint16_t tempMax, tempThreshold;
    uint32_t runningTimeMax, runningTimeThreshold;
    uint16_t drivingCurrent;
    char sn[17];
};

// A local group the device belongs to.
struct beyond_group_t {
    uint8_t status;
    uint16_t groupId;
    beyond_group_t* next;
};

// An automation or sensor binding that targets the device.
struct bind_automate_t {
    uint16_t address, channel, devType, brightness;
    char sn[17];
    bind_automate_t* next;
};

// One entry of the read-back list.
struct iot_device_t {
    uint8_t flag;  // 1 when the device's answer arrived
    uint8_t status, white, amber, address, daliDT;
    uint16_t devType, channel, bright_value, cct_value, h_value, s_value, v_value;
    iot_device_t* next;
};

enum devStatusType_e : uint16_t {
    IDLE_STATUS = 0,
    ONOFFLINE = 1,
    STATUS_BAK = 2,
    ENERGY_VALUE = 3,
    FINISH_STATUS = 4,
    WARING_VALUE = 5,
};

struct device_status_bak_t {
    uint8_t dpid;
    uint8_t clearEnergyFlag;
    uint32_t waringType;
    double hourEnergy, yearEnergy, monthEnergy, dayEnergy;
    uint16_t bakType;
    uint8_t value[32];
    device_infor_class mDeviceInfor;
};

struct device_sn_t {
    uint8_t type;  // 1 gear, 2 input device
    uint8_t addr;
    uint8_t sn[8];
    device_sn_t* next;
};

struct duplicate_addr_t {
    uint8_t isSnFlag;
    uint16_t address;
    uint16_t channel;
    char devType[8];  // "dali" or "dali2"
    char sn[17];
    char deviceName[64];
    duplicate_addr_t* next;
};
