// NFC tag driver over the program's bus I/O (see nfc_tag.h).
#include "platform/nfc_tag.h"

namespace {

// Drives the tag through the function table handed to NFCTAG_Init, which must succeed before the
// other calls do anything. That table and the ready flag are the shared state, and usable() checks
// them at the start of each later call. Memory and dynamic registers go to the user address,
// configuration and passwords to the system address. Writes that start a write cycle go through
// write_then_wait, so the next access finds the tag answering again.
const nfctag_bus_io_t* g_io = nullptr;
bool g_ready = false;

constexpr uint32_t kReadyWaitMs = 100;  // a write cycle of the tag lasts a few milliseconds

// Both address helpers read g_io unchecked, so they may run only after usable() has passed or
// NFCTAG_Init has stored the table.
uint16_t user_addr() { return g_io->DevAddr; }
uint16_t system_addr() { return static_cast<uint16_t>(g_io->DevAddr | nfctag::kSystemAddrBits); }

bool usable(uint32_t instance) { return instance == 0 && g_ready && g_io; }

// After a write the tag does not acknowledge until its write cycle is over.
int32_t wait_ready() {
    // Ticks are compared as unsigned differences, so the wait stays right when the millisecond
    // counter wraps.
    const uint32_t start = static_cast<uint32_t>(g_io->GetTick());
    for (;;) {
        // The tag is asked before the clock is checked, so even a late start gets one try. The
        // user address is polled after system writes too, as both addresses belong to the same
        // chip.
        if (g_io->IsReady(user_addr(), 1) == 0) return NFCTAG_OK;
        if (static_cast<uint32_t>(g_io->GetTick()) - start > kReadyWaitMs) return NFCTAG_TIMEOUT;
    }
}

// A failed write returns the port's status unchanged and skips the wait, so a refusal such as
// NFCTAG_NACK reaches the caller.
int32_t write_then_wait(uint16_t dev, uint16_t reg, const uint8_t* data, uint16_t length) {
    const int32_t r = g_io->WriteReg(dev, reg, data, length);
    return r != 0 ? r : wait_ready();
}

int32_t read_byte(uint16_t dev, uint16_t reg, uint8_t* out) { return g_io->ReadReg(dev, reg, out, 1); }

// Most significant byte first: msb 0x01020304 fills out[0] to out[3] with 01 02 03 04, and lsb
// follows in out[4] to out[7].
void password_bytes(uint32_t msb, uint32_t lsb, uint8_t out[8]) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(msb >> (24 - 8 * i));
        out[4 + i] = static_cast<uint8_t>(lsb >> (24 - 8 * i));
    }
}

// Address 8191 with length 1 is the last range that passes; length 2 there is refused, as is a
// length of 0 anywhere.
bool in_user_memory(uint16_t addr, uint16_t length) {
    return length > 0 && static_cast<uint32_t>(addr) + length <= nfctag::kUserMemorySize;
}

}  // namespace

int32_t NFCTAG_Init(uint32_t Instance, const nfctag_bus_io_t* io) {
    // Cleared first, so that a failed second initialisation also blocks the other calls.
    g_ready = false;
    if (Instance != 0 || !io || !io->Init || !io->DeInit || !io->IsReady || !io->WriteReg || !io->ReadReg ||
        !io->GetTick)
        return NFCTAG_ERROR;
    // Stored before the checks because the address helpers need it; g_ready stays false until the
    // tag has identified itself.
    g_io = io;
    if (g_io->Init() != 0) return NFCTAG_ERROR;
    uint8_t ref = 0;
    // The order matters: the tag must acknowledge before its reference register is read, and ref
    // counts only if that read succeeded. After a failure here the bus is closed again.
    if (g_io->IsReady(user_addr(), 1) != 0 || read_byte(system_addr(), nfctag::kIcRefReg, &ref) != 0 ||
        ref != nfctag::kIcRef) {
        g_io->DeInit();
        return NFCTAG_ERROR;
    }
    g_ready = true;
    return NFCTAG_OK;
}

int32_t NFCTAG_GetMBEN_Dyn(uint32_t Instance, uint8_t* enabled) {
    if (!usable(Instance) || !enabled) return NFCTAG_ERROR;
    uint8_t b = 0;
    const int32_t r = read_byte(user_addr(), nfctag::kMailboxDynReg, &b);
    if (r != 0) return r;
    *enabled = (b & 1) ? ST25DV64KC_ENABLE : ST25DV64KC_DISABLE;
    return NFCTAG_OK;
}

int32_t NFCTAG_ResetMBEN_Dyn(uint32_t Instance) {
    if (!usable(Instance)) return NFCTAG_ERROR;
    const uint8_t off = 0;
    return g_io->WriteReg(user_addr(), nfctag::kMailboxDynReg, &off, 1);
}

int32_t NFCTAG_ReadI2CSecuritySession_Dyn(uint32_t Instance, uint8_t* session) {
    if (!usable(Instance) || !session) return NFCTAG_ERROR;
    uint8_t b = 0;
    const int32_t r = read_byte(user_addr(), nfctag::kSessionDynReg, &b);
    if (r != 0) return r;
    *session = (b & 1) ? ST25DV64KC_SESSION_OPEN : ST25DV64KC_SESSION_CLOSED;
    return NFCTAG_OK;
}

int32_t NFCTAG_PresentI2CPassword(uint32_t Instance, uint32_t msb, uint32_t lsb) {
    if (!usable(Instance)) return NFCTAG_ERROR;
    uint8_t b[8];
    password_bytes(msb, lsb, b);
    // The status covers the transfer and the wait only. Whether the session is now open has to be
    // read with NFCTAG_ReadI2CSecuritySession_Dyn.
    return write_then_wait(system_addr(), nfctag::kPwdPresentReg, b, sizeof b);
}

int32_t NFCTAG_WriteI2CPassword(uint32_t Instance, uint32_t msb, uint32_t lsb) {
    if (!usable(Instance)) return NFCTAG_ERROR;
    uint8_t b[8];
    password_bytes(msb, lsb, b);
    return write_then_wait(system_addr(), nfctag::kPwdChangeReg, b, sizeof b);
}

int32_t NFCTAG_CreateUserZone(uint32_t Instance, uint16_t zone1, uint16_t zone2, uint16_t zone3, uint16_t zone4) {
    if (!usable(Instance)) return NFCTAG_ERROR;
    // Widened to 32 bits so that the total of four 16-bit lengths cannot wrap round to the
    // expected size.
    const uint32_t lengths[4] = {zone1, zone2, zone3, zone4};
    uint32_t total = 0;
    for (uint32_t l : lengths) {
        if (l % nfctag::kBlockSize != 0) return NFCTAG_ERROR;
        total += l;
    }
    // An empty zone 1 would make its end 0 - 1, which a block number cannot hold. Later zones may
    // be empty and then repeat the end before them.
    if (zone1 == 0 || total != nfctag::kUserMemorySize) return NFCTAG_ERROR;
    uint8_t ends[3];
    uint32_t sum = 0;
    for (int z = 0; z < 3; ++z) {
        sum += lengths[z];
        // An end is the number of the zone's last block: lengths 4096, 2048, 1024, 1024 give 127,
        // 191, 223. Zone 4 needs no register, as it takes the rest.
        ends[z] = static_cast<uint8_t>(sum / nfctag::kBlockSize - 1);
    }
    // The tag refuses an end that would come before the one of an earlier zone: open every zone
    // to the end of memory from the last down, then set the new ends from the first up.
    const uint8_t last = nfctag::kUserMemorySize / nfctag::kBlockSize - 1;
    for (int z = 2; z >= 0; --z) {
        const int32_t r = write_then_wait(system_addr(), nfctag::zone_end_reg(z), &last, 1);
        if (r != 0) return r;
    }
    for (int z = 0; z < 3; ++z) {
        const int32_t r = write_then_wait(system_addr(), nfctag::zone_end_reg(z), &ends[z], 1);
        // A failure stops here without undoing anything: the ends written so far stay in the tag.
        if (r != 0) return r;
    }
    return NFCTAG_OK;
}

int32_t NFCTAG_WriteRFZxSS(uint32_t Instance, uint8_t zone, nfctag_rf_zone_t setting) {
    if (!usable(Instance) || zone > ST25DV64KC_PROT_ZONE4 || setting.PasswdCtrl > ST25DV64KC_PROT_PASSWD3 ||
        setting.RWprotection > ST25DV64KC_READWRITE_PROT)
        return NFCTAG_ERROR;
    // Protection 3 with password 1 gives 3 << 2 | 1 = 0x0D; the upper four bits are written as
    // zero.
    const uint8_t b = static_cast<uint8_t>(setting.RWprotection << nfctag::kRfProtShift | setting.PasswdCtrl);
    return write_then_wait(system_addr(), nfctag::rf_zone_reg(zone), &b, 1);
}

int32_t NFCTAG_ReadRFZxSS(uint32_t Instance, uint8_t zone, nfctag_rf_zone_t* setting) {
    if (!usable(Instance) || zone > ST25DV64KC_PROT_ZONE4 || !setting) return NFCTAG_ERROR;
    uint8_t b = 0;
    const int32_t r = read_byte(system_addr(), nfctag::rf_zone_reg(zone), &b);
    if (r != 0) return r;
    setting->PasswdCtrl = b & nfctag::kRfPwdMask;
    setting->RWprotection = (b >> nfctag::kRfProtShift) & 0x03;
    return NFCTAG_OK;
}

int32_t NFCTAG_ReadData(uint32_t Instance, uint8_t* data, uint16_t addr, uint16_t length) {
    if (!usable(Instance) || !data || !in_user_memory(addr, length)) return NFCTAG_ERROR;
    return g_io->ReadReg(user_addr(), addr, data, length);
}

int32_t NFCTAG_WriteData(uint32_t Instance, const uint8_t* data, uint16_t addr, uint16_t length) {
    if (!usable(Instance) || !data || !in_user_memory(addr, length)) return NFCTAG_ERROR;
    constexpr uint16_t kPiece = 256;
    for (uint16_t done = 0; done < length;) {
        // A length of 600 goes out as 256, 256 and 88 bytes. If a piece fails, those before it
        // remain written.
        const uint16_t n = static_cast<uint16_t>(length - done < kPiece ? length - done : kPiece);
        const int32_t r = write_then_wait(user_addr(), static_cast<uint16_t>(addr + done), data + done, n);
        if (r != 0) return r;
        done = static_cast<uint16_t>(done + n);
    }
    return NFCTAG_OK;
}
