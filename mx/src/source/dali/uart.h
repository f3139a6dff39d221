// MCU serial link of the single-bus program (what the start-up calls).
#pragma once
#include <cstddef>
#include <cstdint>

// Writes a complete frame straight to the MCU; the number of bytes written.
int uart_dali_write(const uint8_t* frame, size_t size);
