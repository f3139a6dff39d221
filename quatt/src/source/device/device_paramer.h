// Device parameter reads of the four-channel program: the "getDevParamRes" answer built from a
// device's record, or from what the bus reports.
#pragma once
#include <cstdint>

#include "device/device.h"

// Room the "getDevParamRes" text needs.
constexpr int DEV_PARAMER_TEXT_MAX = 2048;

// With flag 0 writes the complete answer built from the record of the device of that type,
// channel and address ("getDevParamRes" for gear, "getSensorArgvRes" for sensors,
// "getPanelArgRes" for panels) into out (at least DEV_PARAMER_TEXT_MAX bytes) and its length
// into *len (0 when nothing was written). -1 no such channel, 0 not found or written (flag 0)
// or failed (flag 1), 1 while a read from the bus runs, 2 when it has finished and the answer is
// written. With flag 1 each call makes one step of the read (one query, or a wait for its answer);
// one read runs at a time for the whole gateway. Input devices read from the bus answer with the
// values read: "shortTime", "doubleTime", "longTime" for panels, the timers without "enable" for
// sensors, and "devType" without the instance.
int get_dali_device_paramer(device_infor_class device_infor, const char* msgid, char* out, int* len, uint8_t flag);
// The bus read in progress is given up: the next read starts at its first query.
void get_dali_device_paramer_abandon();
