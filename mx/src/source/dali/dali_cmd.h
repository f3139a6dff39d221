// DALI command layer of the single-bus program: the process-wide command flags, the small
// builders that wrap one DALI operation into an MCU frame (queued or written at once), the
// bus-search step run on the MCU, and the colour conversions.
#pragma once
#include <atomic>
#include <cstdint>

#include "dali/mcu_cmd.h"


// Process-wide command flags, each its own atomic (several threads set and clear them).
struct dali_cmd_flag_class {
    std::atomic<uint8_t> searchDaliFlag{0};
    std::atomic<uint8_t> onlineSearchDevice{0};
    std::atomic<uint8_t> resetGetStatusFlag{0};
    std::atomic<uint8_t> resetGetGearStatusFlag{0};
    std::atomic<uint8_t> time_wait_100ms_flag{0};
    std::atomic<uint8_t> time_wait_200ms_flag{0};
    std::atomic<uint8_t> time_wait_300ms_flag{0};
    std::atomic<uint8_t> time_wait_600ms_flag{0};
    std::atomic<uint8_t> deviceStatusFlag{0};
    std::atomic<uint8_t> searchAddrFinish{0};
    std::atomic<uint8_t> searchDevice_6061{0};
    std::atomic<uint8_t> searchDali6062{0};
    std::atomic<uint8_t> deleteGearFlag{0};
    std::atomic<uint8_t> upgradeMcuFlag{0};
    std::atomic<uint8_t> deviceContrlFlag{0};
    std::atomic<uint8_t> deviceRfContrlFlag{0};  // the RF send thread is writing to the radio
    std::atomic<uint8_t> panelContrlFlag{0};     // a panel event is being carried out
    std::atomic<uint8_t> OTA_ACK_FLAG{0};
    std::atomic<uint8_t> mqttContrlFlag{0};
    std::atomic<uint8_t> uartFrameFlag{0};
    std::atomic<uint8_t> keyResetFlag{0};
    std::atomic<uint8_t> routeStatusFlag{0};
    std::atomic<uint8_t> sensorContrlFlag{0};
    std::atomic<uint8_t> recoverModitfyFlag{0};
    std::atomic<uint8_t> getDeviceParamerFlag{0};
};
extern dali_cmd_flag_class gDaliCmdFlagObj;
void dali_cmd_flags_clear();  // every bit to 0

// Short addresses to delete after a search reported duplicates (filled by the reply dispatcher,
// worked off from the end by the search step).
constexpr int DALI_DELETE_ADDR_MAX = 64;
extern uint8_t DeleteAddr[DALI_DELETE_ADDR_MAX];
extern std::atomic<uint8_t> DeleteAddrValue;

// Builders. Queued frames go to the transmit ring (frame type 1, the stated command count);
// direct frames are written at once. Each returns the ring's or the writer's result.
int setDali2SenosrMovParamer(uint8_t opcode, uint8_t addr, uint8_t value, uint8_t instanceNo);
int setDali2SenosrILLUMParamer(uint8_t opcode, uint8_t addr, uint8_t value, uint8_t instanceNo);
int setDali2PanelTime(uint8_t opcode, uint8_t addr, uint8_t value, uint8_t instanceNo);  // addr 255: all
int modify_dali2_event_source(uint8_t value, uint8_t addrByte, uint8_t instanceByte, uint8_t opcode,
                              uint8_t queueFlag);
int set_onoff_dali2_event(uint8_t addr, uint8_t instanceByte, uint8_t opcode, uint8_t queueFlag);
int enable_dali2_event(uint8_t addrByte, uint8_t instanceByte);
int control_cct_up_down(uint8_t addrByte, uint8_t opcode);
int modify_addr_to_new_addr(uint8_t sourceAddr, uint8_t targetAddr, uint8_t cmdH, uint8_t cmdL);
int delete_dali_gear_addr(uint8_t addr, uint8_t cmdH, uint8_t cmdL);
int read_mcu_sw_ver();

// One step of a search on the MCU: 0 running, 1 finished, 2 finished after deleting duplicate
// addresses. cmd 0 with flag 0 resets it (result 1).
uint8_t search_gear_dali_task(uint8_t cmd, uint8_t type, uint8_t searchFlag, uint8_t flag);

// Colour conversions: hue in degrees, saturation and value 0..1000, RGB 0..255.
void rgb_to_hsv(float* h, float* s, float* v, float R, float G, float B);
void hsv_to_rgb(int h, int s, int v, float* R, float* G, float* B);
void rgb_to_xyz(double r, double g, double b, double* x, double* y, double* z);  // x, y only
void xyz_to_rgb(double* R, double* G, double* B, double x, double y);

// Test seam: where the builders send. A null table or entry uses the link and the ring.
struct dali_cmd_ops_t {
    int (*write)(const uint8_t* frame, uint16_t size);
    uint8_t (*tx_write)(const uint8_t* frame, uint16_t size, uint16_t cmdSum, uint8_t cmdType);
};
void dali_cmd_ops_set(const dali_cmd_ops_t* ops);
// A complete frame written at once, or queued on the transmit ring (frame type 1, pacing
// cmdSum), through the same seam as the builders.
int dali_send_direct(const uint8_t* frame, uint16_t size);
int dali_send_queued(const uint8_t* frame, uint16_t size, uint16_t cmdSum);
