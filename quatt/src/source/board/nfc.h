// The board's NFC tag on I2C bus 2: the port of the tag driver (platform/nfc_tag.h) to the
// Linux I2C device, start-up provisioning of the tag and raw reads and writes of its user
// memory for the remote commands. Calls come one at a time (start-up, then the command
// handlers), serialised here.
#pragma once
#include <cstdint>

// Port of the tag driver: device addresses in 8-bit form; each returns 0 on success.
int32_t NFC_IO_Init();
int32_t NFC_IO_DeInit();
// 0 when the device acknowledges, 1 when it is busy or absent (trials are not used).
int32_t NFC_IO_IsDeviceReady(uint16_t DevAddr, uint32_t Trials);
// A failed transfer returns the negated system error number narrowed to a signed byte.
int32_t NFC_IO_ReadReg16(uint16_t DevAddr, uint16_t Reg, uint8_t* pData, uint16_t Length);
// At most 256 data bytes. A zone-end register the tag refuses gives -102 without a message.
int32_t NFC_IO_WriteReg16(uint16_t DevAddr, uint16_t Reg, const uint8_t* pData, uint16_t Length);
// Milliseconds of the monotonic clock.
int32_t NFC_IO_Tick();

// Provisions the tag at start-up: 0, or -1 when the driver cannot start or the tag accepts
// neither the factory nor the gateway's I2C password (a 64-bit setting: the factory value of
// the build, or "i2cPassword" of 16 hex digits in /DALI/nfcKey.json).
int nfc_init();
// length bytes of user memory at targAddr into pbuff: 0, -1 for a range outside the memory or a
// length not 1-256, or the driver's negative status.
int nfc_read_data(uint32_t targAddr, uint8_t* pbuff, int length);
// Writes length bytes at targAddr: 0, or -1 (range as above, or the driver failed).
int nfc_write_data(uint32_t targAddr, const uint8_t* pbuff, int length);
