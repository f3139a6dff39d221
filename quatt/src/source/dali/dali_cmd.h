// DALI command layer of the four-channel program: the command flag record and the frame builders.
#pragma once
#include <atomic>
#include <cstdint>

// Process-wide command flags; each its own atomic, as several threads write them.
struct dali_cmd_flag_class {
    std::atomic<uint8_t> onlineSearchDevice{0};
    std::atomic<uint8_t> deleteGearFlag{0};
};
extern dali_cmd_flag_class gDaliCmdFlagObj;
