// Our own register access to the board's LoRa concentrator over SPI, with the calls and the
// register table the start-up self-test uses.
//
// On a board the path names the SPI device (spidev, mode 0, 8 bits): a register byte is read with
// [address high & 0x7F, address low, dummy, dummy] (the byte comes back in the last position)
// and written with [0x80 | address high, address low, value]. A regular file at that path stands
// in for the chip: byte n of the file is the register byte at address n (the stand-in has no
// pulse or clear-on-write behaviour; a byte past the end of the file cannot be read or written).
//
// The register table is ours, not a vendor's. Each descriptor is a field of at most 8 bits
// inside one register byte:
//   index 0     VERSION at 0x0000, 8 bits, read-only; lgw_connect refuses a chip that does not
//               answer kLgwChipVersion there
//   index 1     SOFT_RESET at 0x0001 bit 0, a pulse (chck 0; writing 1 restarts the chip)
//   index 2-1043, in blocks of 8 descriptors over 4 bytes from 0x0100 (block b at 0x0100 + 4b;
//               the last block holds its first two descriptors only):
//     +0 bits 0-7  unsigned, default 0x00      +1 bit 0    default 1
//     +1 bit 1     default 0                   +1 bits 2-3 signed, default 0
//     +1 bits 4-6  unsigned, default 5         +1 bit 7    clear-on-write (chck 0), default 0
//     +2 bits 0-7  signed, default -3          +3 bits 0-7 status, read-only, default 0
//   index 1044  the closing entry: no register (leng 0)
// So a chip fresh from reset holds 0x10 at 0x0000, and per block the bytes 00 51 FD 00.
#pragma once
#include <array>
#include <cstdint>

constexpr int LGW_COM_SPI = 0;
constexpr int LGW_REG_SUCCESS = 0;
constexpr int LGW_REG_ERROR = -1;
constexpr uint8_t kLgwChipVersion = 0x10;

struct lgw_reg_s {
    int8_t page;    // not used by this chip's flat address space (-1)
    uint16_t addr;  // register byte address
    uint8_t offs;   // first bit of the field in that byte
    bool sign;      // two's complement field
    uint8_t leng;   // field width in bits (1-8)
    bool rdon;      // read-only
    bool chck;      // reads back what was written (false for pulse and clear-on-write fields)
    int32_t dflt;   // value after reset
};

// Registers of the table (the closing entry not counted) and the table with that entry.
constexpr uint16_t LGW_TOTAL_REGS = 1044;
extern const std::array<lgw_reg_s, LGW_TOTAL_REGS + 1> loregs;

// Connects to the chip at com_path (through plat_path); one connection at a time.
int lgw_connect(int com_type, const char* com_path);
int lgw_disconnect();
// Reads or writes the field register_id (an index of loregs); writing a read-only one fails.
int lgw_reg_r(uint16_t register_id, int32_t* reg_value);
int lgw_reg_w(uint16_t register_id, int32_t reg_value);
