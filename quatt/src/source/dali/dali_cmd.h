// DALI command layer: the one entry point through which the rest of the gateway submits MCU
// command frames (direct, queued or as background polling), the ready-made DALI-2 input-device
// builders, the process-wide command flags and the colour-space conversions.
#pragma once
#include <atomic>
#include <cstdint>

#include "dali/mcu_cmd.h"


// cmdFlag values of DaliWriteFrame_t.
constexpr uint8_t DALI_SEND_DIRECT = 0;
constexpr uint8_t DALI_SEND_QUEUED = 1;      // ordinary queued command
constexpr uint8_t DALI_SEND_SCENE_DATA = 2;  // queued scene-data package
constexpr uint8_t DALI_SEND_BACKGROUND = 0xFE;

// A frame is header (2), code (2), length (2), payload, CRC (2), end pair (2).
constexpr uint16_t DALI_FRAME_BUFFER = 128;
constexpr uint16_t DALI_FRAME_MAX_PAYLOAD = DALI_FRAME_BUFFER - 10;

// Request passed by value to dali_bus_cmd_send.
struct DaliWriteFrame_t {
    uint8_t type;         // not used for sending
    uint8_t cmdFlag;      // 0 direct, 0xFE background poll, else queued with this cmdType
    uint8_t cmdHeader1;   // A3
    uint8_t cmdHeader2;   // 3A
    uint16_t dataLength;  // payload length; also the cmdSum of a queued frame
    uint16_t cmd;
    uint8_t dataBuf[512];  // [0] 0, [1] bus channel, then per code
};

// Process-wide command flags. Each flag has its own atomic so that writers of neighbouring
// flags never lose each other's updates; values are 0 or 1.
struct dali_cmd_flag_class {
    std::atomic<uint8_t> searchDaliFlag{0};
    std::atomic<uint8_t> onlineSearchDevice{0};
    std::atomic<uint8_t> resetGetStatusFlag{0};
    std::atomic<uint8_t> time_wait_100ms_flag{0};
    std::atomic<uint8_t> time_wait_200ms_flag{0};
    std::atomic<uint8_t> time_wait_300ms_flag{0};
    std::atomic<uint8_t> time_wait_500ms_flag{0};
    std::atomic<uint8_t> time_wait_600ms_flag{0};
    std::atomic<uint8_t> time_wait_800ms_flag{0};
    std::atomic<uint8_t> time_wait_1s_flag{0};
    std::atomic<uint8_t> time_wait_2s_flag{0};
    std::atomic<uint8_t> time_wait_3s_flag{0};
    std::atomic<uint8_t> time_wait_5s_flag{0};
    std::atomic<uint8_t> deviceStatusFlag{0};
    std::atomic<uint8_t> searchAddrFinish{0};
    std::atomic<uint8_t> searchGroupFlag{0};
    std::atomic<uint8_t> deleteGearFlag{0};
    std::atomic<uint8_t> upgradeMcuFlag{0};
    std::atomic<uint8_t> deviceContrlFlag{0};
    std::atomic<uint8_t> deviceRfContrlFlag{0};
    std::atomic<uint8_t> ontimeSearchFlag{0};
    std::atomic<uint8_t> hearbeatFlag{0};
    std::atomic<uint8_t> OTA_ACK_FLAG{0};
    std::atomic<uint8_t> mqttContrlFlag{0};
    std::atomic<uint8_t> uartFrameFlag{0};
    std::atomic<uint8_t> keyResetFlag{0};
    std::atomic<uint8_t> routeStatusFlag{0};
    std::atomic<uint8_t> panelContrlFlag{0};
    std::atomic<uint8_t> sensorContrlFlag{0};
    std::atomic<uint8_t> recoverModitfyFlag{0};
    std::atomic<uint8_t> getDeviceParamerFlag{0};
    std::atomic<uint8_t> deleteHandleFlag{0};
};
extern dali_cmd_flag_class gDaliCmdFlagObj;

// Builds and sends one frame. Direct: the write result (frame length, 0 not sent by rule, -1).
// Queued: 1 queued, 255 refused by the ring. Background bank read (0x2201, 7 bytes): 1 accepted
// by the polling runtime, 0 refused. Other background frames: the write result.
// A payload longer than DALI_FRAME_MAX_PAYLOAD is refused with -1.
int dali_bus_cmd_send(DaliWriteFrame_t frame);
// The same for a command of DALI forward pairs on a bus channel (00, channel, pairs), started
// A3 3A; -1 for pairs that do not fit a frame.
int dali_pairs_send(uint16_t cmd, uint16_t channel, const uint8_t* pairs, uint16_t len, uint8_t cmdFlag);

// DALI-2 input-device configuration, each one queued 0x1F03 frame (1 queued, 255 refused).
// Instance parameter through DTR0: C1 30 value, then addr instanceNo cmd twice.
int setSenosrPanelParamer(uint8_t cmd, uint8_t addr, uint8_t channel, uint8_t instanceNo, uint8_t value);
int modify_dali2_event_source(uint8_t value, uint8_t addr, uint8_t instanceNo, uint8_t cmd, uint8_t channel);
// addr instanceNo value twice; value 0x62 enables, 0x63 disables the instance's events.
int set_onoff_dali2_event(uint8_t addr, uint8_t channel, uint8_t instanceNo, uint8_t value);
// Sets the event priority the device type needs first, then set_onoff_dali2_event.
int set_onoff_dali2_event_with_priority(uint16_t devType, uint8_t addr, uint8_t channel, uint8_t instanceNo,
                                        uint8_t value);
// Device-level timer of a panel: C1 30 value, then (2 addr + 1) FF cmd twice.
int setDali2PanelTime(uint8_t cmd, uint8_t channel, uint8_t addr, uint8_t value);
// ENABLE INSTANCE for all instances of all devices on the channel.
int enable_dali2_event(uint8_t channel);

// Colour conversions. Hue in degrees, saturation and value in thousandths; RGB 0..255;
// x, y chromaticity 0..1.
void rgb_to_hsv(float* h, float* s, float* v, int R, int G, int B);
void hsv_to_rgb(float h, float s, float v, float* R, float* G, float* B);
void rgb_to_xyz(float* x, float* y, float* z, int r, int g, int b);  // z may be null
void xyz_to_rgb(float* R, float* G, float* B, float x, float y);

// Test seam: the calls dali_bus_cmd_send and the builders make into the link, the transmit
// ring and the polling runtime. A null table or entry uses the real function.
struct dali_cmd_ops_t {
    int (*write)(const uint8_t* frame, uint16_t size);
    int (*write_with_source)(const uint8_t* frame, uint16_t size, uint8_t source);
    int (*tx_write)(const uint8_t* frame, uint16_t size, uint16_t cmdSum, uint8_t cmdType);
    int (*bank_start)(uint8_t channel, uint8_t addr, uint8_t bank, uint8_t offset, uint8_t length);
    void (*status_begin)(uint8_t channel, uint8_t addr, uint64_t now);
    void (*input_status_begin)(uint8_t channel, uint8_t addr, uint64_t now);
    void (*bank_send_failed)();
    void (*poll_request_abort)();
};
void dali_cmd_ops_set(const dali_cmd_ops_t* ops);
