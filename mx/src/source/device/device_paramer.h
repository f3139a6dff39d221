// Parameter reads of the single-bus registry: the "getDevParamRes" text of one lamp, from its
// record at once (type 0) or, one step per call, after reading its power, parameters, groups,
// sixteen scene levels and driving current from the bus (any other type).
#pragma once
#include <cstddef>
#include <cstdint>

#include "device/device_types.h"

constexpr size_t DEVICE_PARAM_REPLY_MAX = 2048;

// -1 no registry; 0 no such device (or not a lamp for a bus read), or (type 0) the reply is in
// outData; 1 the registry was busy or the bus read still runs (call again); 2 the bus read has
// finished and the reply is in outData. outData gets the text without a terminator, at most
// cap bytes (a longer text is not written and len is 0).
int get_dali_device_param(device_infor_class device_infor, const char* msgid, char* outData, int* len, uint8_t type,
                          size_t cap = DEVICE_PARAM_REPLY_MAX);
// Forgets a bus read the caller gave up (the next read starts at its first step).
void get_dali_device_param_abandon();
