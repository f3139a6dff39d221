// Bus search and address recovery of the four-channel program: the search request byte.
#pragma once
#include <atomic>
#include <cstdint>

// 1 while a bus search requested by a client runs; device control does nothing meanwhile.
extern std::atomic<uint8_t> mqttSearchBusFlag;
