// Bus-search and address-maintenance exchange with the MCU.
#pragma once
#include <cstdint>

#include "dali/dali_dispatch.h"

// 1 while a search or address-maintenance transaction holds the link.
int dali_search_transaction_is_active();

// Address bitmaps, search answers and serial numbers from the MCU (codes 0x1201, 0x1301,
// 0x1207, 0x5001, 0x5002, 0x5101, 0x5102); length is the received frame length.
void dali_search_answer_handle(const dali_frame_t* frame, uint16_t length);
