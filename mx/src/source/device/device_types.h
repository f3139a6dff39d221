// Records of the single-bus device registry that other modules build and pass around: the
// device identity, the reply decoder's result, a staged serial number and a duplicate entry.
#pragma once
#include <cstdint>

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
