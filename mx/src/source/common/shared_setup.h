// What the single-bus program passes to the shared modules: its ring sizes and trace texts, its
// log sinks.
#pragma once
#include <cstdint>

#include "dali/frame_ring.h"

// Slot payload sizes of this program (read buffers must hold one slot's payload).
constexpr uint16_t FRAME_UART_PAYLOAD = 1500;
constexpr uint16_t FRAME_RF_PAYLOAD = 1500;
constexpr uint16_t FRAME_LOG_PAYLOAD = 320;

frame_ring_profile mx_ring_profile();

// Passes this program's differences to the shared modules (ring profile, log sinks); the first
// thing main does.
void mx_shared_setup();
