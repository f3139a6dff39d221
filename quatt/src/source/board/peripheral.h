// Board peripherals of the four-channel program: NFC tag, LoRa self-test.
#pragma once
#include <cstdint>

int nfc_init();
// 0 when the LoRa concentrator's register self-test passes, -1 otherwise.
int lorawan_read_reg();
