// Process-wide state flags of the single-bus MCU side.
#pragma once
#include <atomic>
#include <cstdint>

struct dali_cmd_flag_class {
    std::atomic<uint8_t> uartFrameFlag{0};   // MCU frames still wait to be sent
    std::atomic<uint8_t> upgradeMcuFlag{0};  // an MCU firmware update runs
};
extern dali_cmd_flag_class gDaliCmdFlagObj;
