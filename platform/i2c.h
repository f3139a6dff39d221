// The board's I2C buses. On a board the path names an I2C adapter's character device and a
// transfer is one combined transfer of the kernel (I2C_RDWR). A regular file at that path stands
// in for a bus carrying the NFC tag of platform/nfc_tag.h, at the 7-bit addresses of its user
// (0x53) and system (0x57) devices. The file holds the chip's memory and registers as
// "key=value" lines, each optional (a missing line has the factory value, so an empty file is a
// factory-fresh tag):
//   "user"     the user memory as hex digits (8192 bytes; short text: the rest is 00)
//   "system"   the system area registers 0x00-0x1F as hex digits
//   "password" the I2C password, 16 hex digits (factory: zero)
//   "session"  1 while the I2C security session is open (it stays open until the tag loses power)
//   "mailbox"  1 while the mailbox is enabled
// The stand-in acknowledges as the chip does: a write to the system area while the session is
// closed, a zone end before an earlier zone's, or a read-only register is not acknowledged
// (ENXIO); a read message must start again (a repeated start), as the tag needs its address
// with the read bit: one flagged I2C_M_NOSTART fails with EOPNOTSUPP, as on an adapter that
// cannot leave the start out.
#pragma once
#include <linux/i2c.h>

// Opens the bus at path (through plat_path) read-write; the descriptor or -1 with errno.
int plat_i2c_open(const char* path);
// One combined transfer of count messages; 0 or -1 with errno.
int plat_i2c_transfer(int fd, struct i2c_msg* msgs, int count);
// Closes a descriptor from plat_i2c_open; close's result.
int plat_i2c_close(int fd);
