// MCU frame dispatcher: length checks, firmware-update answers and the MCU version, queue
// acknowledgements, and the routing of every answer code to its consumer.
#include "dali/dali_dispatch.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/dali_search.h"
#include "dali/uart2.h"
#include "device/device_search.h"
#include "group/group.h"
#include "mqttServer/mqtt_report.h"
#include "ota/ota.h"
#include "platform/text.h"
#include "dali/mcu_cmd.h"

namespace {

// Takes one MCU frame at a time, checks its declared length against the received one and routes it
// by command code. Firmware-update and version codes branch off first to handle_ota_frame; the
// rest is copied into a zero-filled dali_frame_t and passed to a handler. Most handlers turn bus
// channel and address into one key, call update_status, and send an MQTT report when the kind of
// the result asks for it. Emergency answers instead write straight into the shared device table
// under its lock. The consumers are reached through op(), so a test table can stand in for any of
// them.
device_status_bak_t real_update_status(uint32_t channelAddr, uint8_t* in, uint8_t standbyParm, uint16_t cmd) {
    return update_device_status(channelAddr, in, standbyParm, cmd);
}
int real_report(device_infor_class device, uint8_t dpid, uint8_t* data, uint8_t length) {
    return mqttReportData(device, dpid, data, length);
}
int real_find_group(uint16_t channel, uint8_t daliGrpId, uint8_t* gearSum) {
    return findLocalGrpByDaliGrp(channel, daliGrpId, gearSum);
}
dali_emergency_device_t* real_find_emergency(public_emergency_t* emg, uint8_t channel, uint8_t shortAddr) {
    return dali_emergency_online_device_find_locked(emg, channel, shortAddr);
}
void real_search_answer(const dali_frame_t* frame, uint16_t length) { dali_search_answer_handle(frame, length); }
void real_ota_receive(const uint8_t* frame, uint16_t length) { mcu_ota_receive(frame, length); }

// Positional, in the member order of dali_dispatch_ops_t. The six signatures all differ, so a
// misplaced entry does not compile.
const dali_dispatch_ops_t real_ops = {real_update_status,  real_report,        real_find_group,
                                      real_find_emergency, real_search_answer, real_ota_receive};

std::atomic<const dali_dispatch_ops_t*> test_ops{nullptr};

template <typename F>
F op(F dali_dispatch_ops_t::*member) {
    // One load serves both the checks and the fetch. The fallback works per entry, so a table may
    // fill in only the consumers it wants to replace.
    const dali_dispatch_ops_t* t = test_ops.load();
    if (t && t->*member) return t->*member;
    return real_ops.*member;
}

// Reads two bytes, high byte first, so callers check the frame length beforehand.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Both entry points use this list, so a code added here leaves the normal routing in
// dali_cmd_handle and goes to ota_receive instead.
bool is_ota_code(uint16_t cmd) {
    switch (cmd) {
        case MCU_CMD_OTA_HANDSHAKE:
        case MCU_CMD_OTA_BEGIN:
        case MCU_CMD_OTA_DATA:
        case MCU_CMD_OTA_END:
        case MCU_CMD_OTA_APPLY:
        case MCU_CMD_OTA_CAPACITY:
        case MCU_CMD_OTA_RESULT:
        case MCU_CMD_VERSION:
            return true;
        default:
            return false;
    }
}

// Firmware-update answers, from either start pair. A frame whose length disagrees with its
// declared payload is dropped.
void handle_ota_frame(const uint8_t* frame, uint16_t length) {
    uint16_t cmd = be16(frame);
    uint16_t n = be16(frame + 2);
    // The length must match exactly here, while dali_cmd_handle accepts extra bytes after the
    // payload. n is widened first so that the sum cannot wrap at 16 bits.
    if (static_cast<uint32_t>(n) + 4 != length) return;
    const uint8_t* p = frame + 4;
    // Only a version answer with this fixed pattern updates the stored version; either accepted
    // length covers p[8]. Bytes 2 and 7 in p[7] and p[8] are stored as "2.7".
    if (cmd == MCU_CMD_VERSION && (n == 9 || n == 11) && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0xF1 &&
        p[6] == 0xF1) {
        snprintf(board_common_infor.mcu_s_ver, sizeof board_common_infor.mcu_s_ver, "%u.%u",
                 static_cast<unsigned>(p[7]), static_cast<unsigned>(p[8]));
        // exchange sets the flag and returns its old value in one step, so the log line appears
        // only on the change from 0 to 1 and not for each later answer.
        if (initUartBaudFlag.exchange(1) == 0) {
            FLOG(HISTORY_TYPE_INFO, "UART2 valid MCU version response:%s", board_common_infor.mcu_s_ver);
        }
    }
    // Version answers are passed on as well, whether or not they matched the pattern above.
    op(&dali_dispatch_ops_t::ota_receive)(frame, length);
}

// Console dump of an answer with its time of arrival.
void dump_frame(const char* what, const uint8_t* frame, uint16_t length) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm lt{};
    localtime_r(&tv.tv_sec, &lt);
    // The dump stops at 64 bytes, so a long frame is shown only in part.
    const std::string bytes = hex_text(frame, length < 64 ? length : 64);
    LOG_DEBUG("%02d:%02d:%02d:%ld %s %s", lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<long>(tv.tv_usec / 1000), what,
              bytes.c_str());
}

// The key has the address in the low byte and the channel from bit 16 up: address 5 on channel 2
// gives 0x00020005.
uint32_t channel_addr(uint8_t addr, uint8_t channel) {
    return static_cast<uint32_t>(addr) + (static_cast<uint32_t>(channel) << 16);
}

// N - 2 data bytes must cover what a code reads; shorter answers are dropped.
bool has_data(const dali_frame_t& f, uint16_t count) {
    // dali_cmd_handle has already refused dataLen below 2, so the subtraction cannot go negative.
    if (f.dataLen - 2 >= count) return true;
    LOG_INFO("discard short frame cmd:%04X dataLen:%u", f.cmd, static_cast<unsigned>(f.dataLen));
    return false;
}

void handle_input_event(const dali_frame_t& f) {
    // Events are dropped until device initialisation has finished and while a bus search is
    // running.
    if (!gloable_device_init_finish.load() || mqttSearchBusFlag.load() == 1) return;
    const uint8_t* d = f.dataBuf;
    // More than 7 declared bytes means at least 6 data bytes, which covers d[5], the last one read
    // below. The limits on d[0] and d[1] keep each part of the key within its own byte.
    if (f.dataLen <= 7 || f.channel > 4 || d[0] >= 64 || d[1] >= 32) {
        LOG_INFO("discard invalid input event channel:%u,length:%u", static_cast<unsigned>(f.channel),
                 static_cast<unsigned>(f.dataLen));
        return;
    }
    uint8_t values[32] = {d[1], d[4], d[5]};
    // Unlike channel_addr, the second byte carries d[1] + 1, so an event key is never equal to the
    // plain device key, where that byte is 0. d[0] = 5 and d[1] = 2 on channel 1 give 0x00010305.
    uint32_t word = d[0] + (static_cast<uint32_t>(d[1] + 1) << 8) + (static_cast<uint32_t>(f.channel) << 16);
    device_status_bak_t r = op(&dali_dispatch_ops_t::update_status)(word, values, d[2], 0x0103);
    if (r.bakType == 2) op(&dali_dispatch_ops_t::report)(r.mDeviceInfor, r.dpid, r.value, 2);
}

void handle_group_answer(const dali_frame_t& f) {
    if (!has_data(f, 2)) return;
    uint8_t grp = f.dataBuf[1];
    uint8_t gearSum = 0;
    op(&dali_dispatch_ops_t::find_group)(f.channel, grp, &gearSum);
    // DALI groups run from 0 to 15, so the answer for 15 is the last one and raises the flag for
    // the group search.
    if (grp >= 15) gDaliCmdFlagObj.searchGroupFlag = 1;
}

// Reports of a full status read-back, by device type.
void report_readback(device_status_bak_t& r) {
    auto report = op(&dali_dispatch_ops_t::report);
    uint16_t type = r.mDeviceInfor.mDevType;
    // Each type adds reports to the ones before it, and the early returns end the list: 0x0100
    // sends 20; 0x0101 adds 22; 0x0102 adds 23. 0x0103 and 0x0104 send 20, 22 and 24, without 23;
    // 0x0105 adds 21 and 0x0106 also 27. The order of the checks therefore matters.
    if (type < 0x0100 || type > 0x0106) return;
    report(r.mDeviceInfor, 20, r.value + STATUS_READBACK_ONOFF, 1);
    if (type == 0x0100) return;
    report(r.mDeviceInfor, 22, r.value + STATUS_READBACK_LEVEL, 2);
    if (type == 0x0101) return;
    if (type == 0x0102) {
        report(r.mDeviceInfor, 23, r.value + STATUS_READBACK_CCT, 2);
        return;
    }
    report(r.mDeviceInfor, 24, r.value + STATUS_READBACK_HSV, 6);
    if (type <= 0x0104) return;
    report(r.mDeviceInfor, 21, r.value + STATUS_READBACK_WHITE, 1);
    if (type == 0x0106) report(r.mDeviceInfor, 27, r.value + STATUS_READBACK_AMBER, 1);
}

void handle_bank_answer(dali_frame_t& f, const uint8_t* frame, uint16_t length) {
    dump_frame("bank", frame, length);
    auto update = op(&dali_dispatch_ops_t::update_status);
    uint8_t* d = f.dataBuf;
    // On this channel value the master identifier takes the place of the device key, and no tag or
    // bank is examined.
    if (f.channel == 0x66) {
        // Frame offset 8 is data[2].
        update(f.masterId, d + 2, 0, 0x70FF);
        return;
    }
    if (!has_data(f, 5)) return;
    uint8_t tag = d[1], bank = d[2];
    if (tag == 0x34 && bank == 0xCB) {
        // 13 declared bytes leave 11 data bytes: four leading ones and the seven that start at d +
        // 4.
        if (f.dataLen != 13) {
            LOG_INFO("discard energy frame length:%u", static_cast<unsigned>(f.dataLen));
            return;
        }
        device_status_bak_t r = update(channel_addr(d[0], f.channel), d + 4, 0, MCU_CMD_BANK_READ);
        if (r.bakType == 3) op(&dali_dispatch_ops_t::report)(r.mDeviceInfor, r.dpid, r.value, 10);
    } else if (tag == 0x35 && bank == 0xCD) {
        device_status_bak_t r = update(channel_addr(d[0], f.channel), d + 4, 0, 0x35FF);
        if (r.bakType == 5) {
            LOG_DEBUG("waringType:%08X", r.waringType);
            // The low 24 bits of the warning word overwrite the first three value bytes, high byte
            // first, so 0x00012345 becomes 01 23 45. The remaining bytes of the 32-byte report
            // stay as update_status returned them.
            r.value[0] = static_cast<uint8_t>(r.waringType >> 16);
            r.value[1] = static_cast<uint8_t>(r.waringType >> 8);
            r.value[2] = static_cast<uint8_t>(r.waringType);
            op(&dali_dispatch_ops_t::report)(r.mDeviceInfor, r.dpid, r.value, 32);
        }
    } else if (tag == 0x35 && bank == 0xCE) {
        // This bank updates the device state and writes a log line, but sends no report.
        device_status_bak_t r = update(channel_addr(d[0], f.channel), d + 4, 0, 0x35FE);
        if (r.bakType == 5) LOG_DEBUG("waringType:%08X", r.waringType);
    }
}

// Replaces the high (0) or low (1) byte of a delay kept in minutes but counted in 15-minute units.
uint32_t set_delay_byte(uint32_t minutes, int low, uint8_t answer) {
    // The two halves arrive in separate answers, so the stored minutes are turned back into units,
    // one byte is replaced and the other kept. 3870 minutes are 258 units or 0x0102; a low byte of
    // 05 makes 0x0105, which is 261 units or 3915 minutes.
    uint32_t units = minutes / 15;
    units = low ? ((units & 0xFF00u) | answer) : ((units & 0x00FFu) | (static_cast<uint32_t>(answer) << 8));
    return units * 15;
}

bool emergency_short_addr(uint8_t addrByte, uint8_t* shortAddr) {
    // A DALI command to a short address has the form 2a + 1, so 0x0B yields 5. Even bytes are
    // refused, and so is anything from 0x81 up, which would yield 64 or more.
    if (!(addrByte & 1)) return false;
    uint8_t a = static_cast<uint8_t>((addrByte - 1) / 2);
    if (a > 63) return false;
    *shortAddr = a;
    return true;
}

void handle_emergency_answer(const dali_frame_t& f) {
    const uint8_t* d = f.dataBuf;
    uint8_t addr = 0;
    // Two layouts arrive under one code. Three data bytes are address, query opcode and answer;
    // four are a selector, the address, F2 and the answer.
    if (f.dataLen == 5) {
        if (!emergency_short_addr(d[0], &addr)) return;
        // The lock stays held until the field is written, because the lookup returns a pointer
        // into the shared table.
        std::lock_guard<std::mutex> lock(public_emergency->lock);
        dali_emergency_device_t* e = op(&dali_dispatch_ops_t::find_emergency)(public_emergency, f.channel, addr);
        if (!e) return;
        uint8_t answer = d[2];
        switch (d[1]) {
            case 0xF1: e->batteryLevel = answer; break;
            // These answers count in steps and are scaled before storing: by 2 here, by 60 for F4
            // and by 240 for F5, so an F5 answer of 3 is stored as 720.
            case 0xF3: e->durationTestResualt = 2u * answer; break;
            case 0xF4: e->emergencyWorkTime = 60u * answer; break;
            case 0xF5: e->sumWorkTime = 240u * answer; break;
            case 0xF6: e->emergencyLevel = answer; break;
            case 0xF7: e->emergencyPhyMinLevel = answer; break;
            case 0xF8: e->emergencyPhyMaxLevel = answer; break;
            case 0xF9: e->ratedDuration = static_cast<uint16_t>(2u * answer); break;
            case 0xFA: e->mode = answer; break;
            case 0xFC: e->failureStatus = answer; break;
            default: break;
        }
    } else if (f.dataLen == 6 && d[2] == 0xF2) {
        if (!emergency_short_addr(d[1], &addr)) return;
        std::lock_guard<std::mutex> lock(public_emergency->lock);
        dali_emergency_device_t* e = op(&dali_dispatch_ops_t::find_emergency)(public_emergency, f.channel, addr);
        if (!e) return;
        uint8_t answer = d[3];
        switch (d[0]) {
            case 0: e->functionTestDelay = set_delay_byte(e->functionTestDelay, 0, answer); break;
            case 1: e->functionTestDelay = set_delay_byte(e->functionTestDelay, 1, answer); break;
            case 2: e->durationTestDelay = set_delay_byte(e->durationTestDelay, 0, answer); break;
            case 3: e->durationTestDelay = set_delay_byte(e->durationTestDelay, 1, answer); break;
            case 4: e->functionTestInterval = answer; break;
            case 5: e->durationTestInterval = answer; break;
            // 0 stands for 15 minutes rather than no timeout; other values count days, so 2 gives
            // 2880 minutes.
            case 6: e->TestExecutionTimeout = answer ? 1440u * answer : 15u; break;
            // Integer division drops the half step, so an answer of 5 is stored as 2.
            case 7: e->prolongTime = answer / 2u; break;
            default: break;
        }
    }
}

}  // namespace

void dali_dispatch_ops_set(const dali_dispatch_ops_t* ops) { test_ops.store(ops); }

int dali_mcu_ota_receive_frame(const uint8_t* frame, uint16_t length) {
    // With 0 the frame is left to the caller. 1 means only that the code belongs to this group;
    // handle_ota_frame may still drop the frame over its length.
    if (!frame || length < 4 || !is_ota_code(be16(frame))) return 0;
    handle_ota_frame(frame, length);
    return 1;
}

int dali_cmd_handle(const uint8_t* frame, uint16_t length) {
    if (!frame) return -1;
    // Tested before the general checks because update answers may have payloads too short or too
    // long for dali_frame_t. The result is 0 even if the handler drops the frame.
    if (length >= 4 && is_ota_code(be16(frame))) {
        handle_ota_frame(frame, length);
        return 0;
    }
    uint16_t n = length >= 4 ? be16(frame + 2) : 0;
    // n counts master identifier and channel, hence the minimum of 2, and n - 2 may not exceed the
    // 512 bytes of dataBuf. A declared 5 needs at least 9 received bytes; anything after them is
    // ignored.
    if (length < 6 || n < 2 || static_cast<uint32_t>(n) + 4 > length || n - 2 > 512) {
        LOG_INFO("[%s] invalid frame length,recv:%u,declared:%u", "dali_cmd_handle", static_cast<unsigned>(length),
                 static_cast<unsigned>(n));
        return -1;
    }
    const uint8_t* p = frame + 4;
    if (n == 3) {
        // A payload of three bytes is a queue acknowledgement whatever its code: 01 2C after the
        // first byte gives 300. The length is stored before the flag is raised, so the flag does
        // not announce an old value. Processing then goes on to the switch.
        mcuCacheLength = static_cast<uint16_t>((p[1] << 8) | p[2]);
        mcuResFlag = 1;
        LOG_INFO("[%s] mcuCacheLength:%d", "dali_cmd_handle", static_cast<int>(mcuCacheLength.load()));
    }

    // Zero-initialised so that data bytes beyond the declared payload read as 0 and not as stack
    // contents.
    dali_frame_t f{};
    f.cmd = be16(frame);
    f.dataLen = n;
    f.masterId = p[0];
    f.channel = p[1];
    memcpy(f.dataBuf, p + 2, n - 2u);
    uint8_t* d = f.dataBuf;
    auto update = op(&dali_dispatch_ops_t::update_status);

    switch (f.cmd) {
        case MCU_CMD_INPUT_EVENT:
            handle_input_event(f);
            break;
        case MCU_CMD_GEAR_BITMAP:
        case MCU_CMD_DEVICE_BITMAP:
        case MCU_CMD_SEARCH_STEP_DONE:
        case MCU_CMD_SEARCH_GEAR:
        case MCU_CMD_SEARCH_DEVICE:
        case MCU_CMD_GEAR_SERIAL:
        case MCU_CMD_DEVICE_SERIAL:
            op(&dali_dispatch_ops_t::search_answer)(&f, length);
            break;
        case MCU_CMD_GROUP_ANSWER:
            handle_group_answer(f);
            break;
        case MCU_CMD_GEAR_QUERY:
            // Exactly three data bytes are expected: address, query opcode and answer. The opcode
            // travels as standbyParm, so update_status can tell which query the value belongs to.
            if (n != 5) break;
            dump_frame("gear query", frame, length);
            update(channel_addr(d[0], f.channel), d + 2, d[1], MCU_CMD_GEAR_QUERY);
            break;
        case MCU_CMD_EMERGENCY_QUERY:
            handle_emergency_answer(f);
            break;
        case MCU_CMD_GEAR_QUERY_PARAM:
            // Here the parameter comes first and the address second, the reverse of the plain gear
            // query, and the value starts at d[3].
            if (!has_data(f, 4)) break;
            dump_frame("colour query", frame, length);
            update(channel_addr(d[1], f.channel), d + 3, d[0], 0x2009);
            break;
        case MCU_CMD_STATUS: {
            if (!has_data(f, 1)) break;
            dump_frame("status", frame, length);
            device_status_bak_t r = update(channel_addr(d[0], f.channel), d, 0, MCU_CMD_STATUS);
            // Only result kind 6 carries the full read-back layout that report_readback slices by
            // offset.
            if (r.bakType == 6) report_readback(r);
            break;
        }
        case MCU_CMD_BANK_READ:
            handle_bank_answer(f, frame, length);
            break;
        case MCU_CMD_DEVICE_QUERY:
        case 0x3001:
        case 0x3002:
        case 0x3003:
        case 0x3004:
            // These codes share one layout, and the whole data block is passed on, address
            // included, together with the frame's own code.
            if (!has_data(f, 3)) break;
            dump_frame("device query", frame, length);
            update(channel_addr(d[0], f.channel), d, d[2], f.cmd);
            break;
        default:
            break;
    }
    // Also returned for unknown codes and for answers a handler dropped; -1 is kept for frames
    // that fail the checks at the top.
    return 0;
}
