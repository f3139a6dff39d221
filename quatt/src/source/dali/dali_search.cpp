// Bus-search and address-maintenance exchange with the MCU.
#include "dali/dali_search.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/uart2.h"
#include "device/deviceDb.h"
#include "device/device_search.h"
#include "emergency/emergency.h"
#include "dali/mcu_frame.h"
#include "dali/mcu_cmd.h"

// Describes the search the MCU is running. search_step writes these values and the answer handlers
// read them to drop frames of another channel or kind. Channel, command and flag are stored before
// active becomes 1, so a handler that sees active also sees the matching values.
std::atomic<uint8_t> search_transaction_active{0};
std::atomic<uint8_t> search_transaction_channel{0};
std::atomic<uint16_t> search_transaction_cmd{0};
std::atomic<uint16_t> search_transaction_flag{0};
// Shared addresses still to be deleted. handle_bitmap appends to the list and SEARCH_DELETE_NEXT
// takes from its end, with DeleteAddrValue as the number of entries.
uint8_t DeleteAddr[64];
std::atomic<uint8_t> DeleteAddrValue{0};
// The one address change waiting for confirmation. It is set before the frame goes out and
// confirmed by a later bitmap.
modify_addr_ack_context_t modify_addr_ack_context{};
// The one deletion waiting for confirmation. active is 0 for none, 1 for pending and 2 for
// confirmed but not yet fetched.
delete_addr_ack_context_t delete_addr_ack_context{};
std::mutex modify_addr_ack_mutex;
std::mutex delete_addr_ack_mutex;

namespace {

// Steps of the bus search run on the MCU.
enum search_step_e {
    SEARCH_SEND = 0,         // reset the channel's search records and send the search frame
    SEARCH_WAIT_FIRST = 1,   // wait for the first answer (200 passes; the second silence gives up)
    SEARCH_COLLECT = 2,      // collect answers until the MCU ends the step (300 passes)
    SEARCH_DELETE_NEXT = 3,  // delete the next shared short address
    SEARCH_DELETE_WAIT = 4,  // wait for its answer (2 passes)
    SEARCH_STEP_DONE = 5,    // the MCU ended the step: settle (10 passes), then report 1
    SEARCH_RETRY_PAUSE = 6,  // no first answer or no end: pause (10 passes), then send again
};

// Progress of the one search that can run at a time. passes counts calls of search_step in the
// current state, so the time limits depend on how often the caller runs it. timeouts counts silent
// first waits in a row.
struct search_machine_t {
    int state = SEARCH_SEND;
    int passes = 0;
    int timeouts = 0;
};
search_machine_t g_machine;
int g_duplicate_rounds = 0;  // bitmap rounds in a row that listed duplicates (auto search)

auto& flags() { return gDaliCmdFlagObj; }

// Sends one maintenance frame. op is 0 to end a search, 1 to start one, 2 to delete an address and
// 3 to change one; addresses are passed in the 2a+1 form. Returns -1 if the frame could not be
// packed, else the result of the write.
int write_maintenance(uint16_t code, uint8_t channel, uint8_t op, uint8_t arg1, uint8_t arg2) {
    uint8_t payload[5] = {0, channel, op, arg1, arg2};
    uint8_t frame[32];
    size_t n = mcu_frame_pack(0xA7, 0x7A, code, payload, sizeof payload, frame, sizeof frame);
    if (n == 0) return -1;
    return uart_dali_write(frame, static_cast<uint16_t>(n));
}

// Clearing the flag as well makes handle_serial reject serial frames that arrive late.
void end_transaction() {
    search_transaction_active.store(0);
    search_transaction_flag.store(0);
}

// Addresses run from the lowest bit of the first byte upwards: address 13 is bit 5 of byte 1.
bool bit_set(const uint8_t* map, int addr) { return (map[addr / 8] >> (addr % 8)) & 1; }

// Confirms a pending address change or deletion from one bitmap answer of kind type.
void check_acknowledgements(uint8_t channel, uint8_t type, const uint8_t* data, int avail) {
    if (avail < 8) return;
    const uint8_t* answering = data;
    // The second 8 bytes mark addresses where more than one unit answers. Without them neither
    // check below confirms anything, as a shared address could not be ruled out.
    const uint8_t* multiple = avail >= 16 ? data + 8 : nullptr;
    auto in_multiple = [&](int a) { return multiple && bit_set(multiple, a); };
    {
        std::lock_guard<std::mutex> lock(modify_addr_ack_mutex);
        auto& m = modify_addr_ack_context;
        if (m.active && m.channel == channel && m.type == type && multiple) {
            // The change counts as done when the source is silent and exactly one unit answers at
            // the target. Anything else leaves it pending for the next bitmap.
            if (!bit_set(answering, m.sourceAddr) && bit_set(answering, m.targetAddr) && !in_multiple(m.targetAddr)) {
                FLOG(HISTORY_TYPE_DEVCIE, "modify address ack channel:%d,type:%d,source:%d,target:%d", m.channel,
                     m.type, m.sourceAddr, m.targetAddr);
                // Set while the mutex is held, so reset_modify_addr_ack cannot clear the context
                // and then find the flag raised again for the old request.
                flags().recoverModitfyFlag.store(1);
                m.active = 0;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(delete_addr_ack_mutex);
        auto& d = delete_addr_ack_context;
        if (d.active == 1 && d.channel == channel && d.type == type && multiple) {
            // The address must be missing from both maps, so a unit still sharing it keeps the
            // deletion pending.
            if (!bit_set(answering, d.address) && !in_multiple(d.address)) {
                d.active = 2;
                FLOG(HISTORY_TYPE_DEVCIE, "delete address ack channel:%d,type:%d,address:%d", d.channel, d.type,
                     d.address);
            }
        }
    }
}

// Works in two stages: confirmations and the stored address map are updated from any bitmap, while
// the rest applies only to the running search of the same channel and kind. There it either lists
// shared addresses or marks the step as finished.
void handle_bitmap(const dali_frame_t& f, uint16_t length) {
    uint8_t type = f.cmd == MCU_CMD_GEAR_BITMAP ? 1 : 2;
    // dataLen counts two bytes more than the bitmap holds, so 18 means both 8-byte maps are
    // present.
    int avail = f.dataLen >= 2 ? f.dataLen - 2 : 0;
    check_acknowledgements(f.channel, type, f.dataBuf, avail);
    if (length > 13 && avail >= 8) update_mcu_address_bitmap(f.channel, type, f.dataBuf, 8);

    if (!search_transaction_active.load() || search_transaction_channel.load() != f.channel) return;
    uint16_t tcmd = search_transaction_cmd.load();
    if (!((tcmd == MCU_CMD_SEARCH_GEAR && type == 1) || (tcmd == MCU_CMD_SEARCH_DEVICE && type == 2))) return;
    // With searchFlag 3 a bitmap is all that is wanted, so it finishes the step without looking at
    // duplicates.
    if (bus_cmd_t.searchFlag == 3) {
        flags().searchAddrFinish.store(1);
        return;
    }
    flags().searchDaliFlag.store(1);
    // During a deletion round the state machine is emptying DeleteAddr, so a further bitmap must
    // not add to it.
    if (flags().deleteGearFlag.load()) return;
    if (avail < 8) return;
    int count = 0;
    for (int a = 0; a < 64; ++a)
        if (bit_set(f.dataBuf, a)) std::printf("Addr[%d]--->%d\n", count++, a);
    bool found = false;
    // Kept so that the round limit below can drop exactly what this bitmap adds.
    const uint8_t listed_before = DeleteAddrValue.load();
    if (avail >= 16) {
        const uint8_t* multiple = f.dataBuf + 8;
        for (int a = 0; a < 64; ++a) {
            if (!bit_set(multiple, a)) continue;
            found = true;
            duplicate_addr_t dup{};
            dup.address = static_cast<uint16_t>(a);
            dup.channel = f.channel;
            dup.type = type;
            std::snprintf(dup.devType, sizeof dup.devType, "%s", type == 1 ? "dali" : "dali2");
            if (bus_cmd_t.searchFlag == 1) {
                uint8_t n = DeleteAddrValue.load();
                // Keeps the index inside the 64 entries if several bitmaps of one step list
                // addresses.
                if (n < 64) {
                    DeleteAddr[n] = static_cast<uint8_t>(a);
                    DeleteAddrValue.store(static_cast<uint8_t>(n + 1));
                    std::printf("  DeleGearAddr[%d]--->%d\n", n, a);
                }
                char sn[32] = {};
                int ret = get_sn_from_db(f.channel, static_cast<uint16_t>(a), type, sn, sizeof sn);
                LOG_DEBUG("[get_sn_from_db]  type:%d, sn:%s,ret:%d", type, sn, ret);
                // The conflict is recorded together with the serial number only if the database
                // knows one and conflictSecondFlag is not set.
                if (ret > 0 && !conflictSecondFlag.load()) {
                    std::snprintf(dup.sn, sizeof dup.sn, "%s", sn);
                    dup.isSnFlag = 1;
                    public_duplicate_addr_add(dup, 1, 1);
                }
            } else {
                public_duplicate_addr_add(dup, 0, 0);
            }
        }
    }
    // An automatic search resolves duplicates itself: a bitmap with shared addresses starts a
    // deletion round, and one without them ends the step. The other modes only record duplicates
    // and then wait for the MCU to end the step.
    if (bus_cmd_t.searchFlag == 1) {
        if (found) {
            flags().deleteGearFlag.store(1);
            // Rounds one to four each delete and search again; the fifth in a row only searches
            // on. This bounds the loop when units keep ending up on a shared address.
            if (++g_duplicate_rounds >= 5) {
                // Five rounds in a row: stop deleting. What this round listed is not deleted, now
                // or with the next round's own list.
                g_duplicate_rounds = 0;
                flags().deleteGearFlag.store(0);
                DeleteAddrValue.store(listed_before);
            }
        } else {
            g_duplicate_rounds = 0;
            flags().searchAddrFinish.store(1);
        }
    } else if (!found) {
        flags().searchAddrFinish.store(1);
    }
}

// dtype matters only when colour is 0. Otherwise the colour byte decides: read as a number, its
// top three bits give RGB for 1 to 3, RGBW for 4 and RGBWA for 5 to 7, so 0xA0 (5) is RGBWA. Mixed
// values such as 0x03 fall back to a dimmer.
uint16_t gear_type_by_colour(uint8_t dtype, uint8_t colour) {
    switch (colour) {
        case 0x02: return DEV_TYPE_CCT;
        case 0x01: return DEV_TYPE_XY;
        case 0x20: case 0x40: case 0x60: return DEV_TYPE_RGB;
        case 0x80: return DEV_TYPE_RGBW;
        case 0xA0: case 0xC0: case 0xE0: return DEV_TYPE_RGBWA;
        case 0x00:
            if (dtype == 7) return DEV_TYPE_SWITCH;
            if (dtype == 1) return DEV_TYPE_EMERGENCY;
            return DEV_TYPE_DIMMER;
        default: return DEV_TYPE_DIMMER;
    }
}

void handle_gear_found(const dali_frame_t& f) {
    // Set before the checks, because even an unusable answer shows that the MCU is still searching
    // and restarts the silence count.
    flags().searchDaliFlag.store(1);
    const uint8_t* d = f.dataBuf;
    if (d[1] > 63 || bus_cmd_t.searchFlag == 3) return;
    device_infor_class dev{};
    dev.dt = 1;
    // Both bytes are kept in one code: 0x08 in d[2] and 0x02 in d[4] give 0x0802, registered as
    // DEV_TYPE_CCT.
    dev.mCode = static_cast<uint16_t>((d[2] << 8) + d[4]);
    dev.channel = f.channel;
    dev.mDevAddr = d[1];
    dev.mDevType = gear_type_by_colour(d[2], d[4]);
    LOG_DEBUG("mCode:%04X\n,channel:%d,devAddr:%d", dev.mCode, dev.channel, dev.mDevAddr);
    insert_dalidata_to_device(dev);
}

// Registers with empty parameters and data, then reports the device. An automatic search registers
// without this report.
void register_input(device_infor_class dev) {
    device_parame_t par{};
    device_data_class data{};
    insert_bus_device_public(dev, par, data, DEVICE_DATA_INSERT);
    if (bus_cmd_t.searchFlag != 1) report_search_gear_device(bus_cmd_t, dev);
}

// Turns the instance list of one input unit into registry entries. d[10] holds the number of
// instances, followed by two bytes for each, the first of which is the type. Depending on the
// types, one unit becomes one or several devices.
void handle_input_found(const dali_frame_t& f) {
    int n = f.dataLen;
    // Shorter frames do not reach the instance count in d[10] with the two extra bytes that
    // dataLen includes.
    if (n < 13) return;
    const uint8_t* d = f.dataBuf;
    std::printf("[input device]");
    for (int i = 0; i + 2 < n; ++i) std::printf(" %02X", d[i]);
    std::printf("\n");
    if (bus_cmd_t.searchFlag == 3) return;
    flags().searchDaliFlag.store(1);
    if (d[1] == 0xFF) return;
    int count = d[10];
    // The list needs 11 bytes before it, two for each instance and the two extra ones in dataLen:
    // 4 instances need at least 21. A cut-off list is dropped whole, since a partial one would
    // give wrong key and sensor totals.
    if (count < 1 || count > 32 || n < 2 * count + 13) {
        LOG_INFO("discard incomplete input instance list channel:%u,address:%u,count:%u,length:%u",
                 static_cast<unsigned>(f.channel), static_cast<unsigned>(d[1] & 0x7F), static_cast<unsigned>(count),
                 static_cast<unsigned>(n));
        return;
    }
    device_infor_class dev{};
    dev.dt = 2;
    // The 0x100 keeps the number from d[2] in the range 0x100 to 0x1FF.
    dev.mCode = static_cast<uint16_t>(d[2] + 0x100);
    dev.channel = f.channel;
    dev.mDevAddr = d[1] & 0x7F;
    LOG_DEBUG("numDev:%d,channel:%d,devAddr:%d", count, dev.channel, dev.mDevAddr);
    LOG_INFO("gDaliCmdFlagObj deleteGearFlag :%d\n", flags().deleteGearFlag.load());
    // While shared addresses are being deleted, units found may still lose their address, so
    // nothing is registered until the next search round.
    if (flags().deleteGearFlag.load()) return;
    static const uint8_t rotary[5] = {0x02, 0x01, 0x01, 0x02, 0x08};
    // The comparison starts at the instance count, so it matches only a list of two instances.
    // Such a unit is registered once as a rotary panel and not again for its key.
    if (std::memcmp(d + 10, rotary, sizeof rotary) == 0) {
        dev.mDevType = DEV_TYPE_PANEL_ROTARY;
        register_input(dev);
        return;
    }
    // The totals are needed before the first entry is registered, because a panel's type and a
    // sensor's instanceValue depend on the whole list.
    int buttons = 0, occupancy = 0, light = 0;
    for (int i = 0; i < count; ++i) {
        uint8_t t = d[11 + 2 * i];
        buttons += t == 1;
        occupancy += t == 3;
        light += t == 4;
    }
    bool keys_done = false;
    for (int i = 0; i < count; ++i) {
        uint8_t t = d[11 + 2 * i];
        device_infor_class inst = dev;
        inst.instanceNo = static_cast<uint8_t>(i);
        LOG_DEBUG("Instance_Type:%d,instanceNo:%d", t, i);
        if (t == 1) {
            if (buttons == 1) {
                inst.mDevType = DEV_TYPE_PANEL_1;
                register_input(inst);
            } else if (!keys_done && (buttons == 2 || buttons == 4 || buttons == 6 || buttons == 8)) {
                keys_done = true;
                LOG_DEBUG("keyNum:%d", buttons);
                inst.mDevType = static_cast<uint16_t>(0x0300 + buttons);
                inst.instanceNo = 0xFF;
                LOG_DEBUG("Instance_Type:%d,multiTypeFlag:%04x,keyNum:%d,instanceNo:%d", t, inst.mDevType, buttons,
                          inst.instanceNo);
                register_input(inst);
            }
        } else if (t == 4) {
            inst.mDevType = DEV_TYPE_ILLUMINANCE;
            // instanceValue carries how many sensors of this kind the unit has, while instanceNo
            // tells them apart.
            inst.instanceValue = static_cast<uint8_t>(light);
            LOG_DEBUG("instanceValue:%d,instanceNo:%d", inst.instanceValue, i);
            register_input(inst);
        } else if (t == 3) {
            inst.mDevType = DEV_TYPE_MOTION;
            inst.instanceValue = static_cast<uint8_t>(occupancy);
            LOG_DEBUG("instanceValue:%d,instanceNo:%d,mDevAddr:%d", inst.instanceValue, i, inst.mDevAddr);
            register_input(inst);
        } else if (t == 2) {
            inst.mDevType = DEV_TYPE_PANEL_ROTARY;
            register_input(inst);
        }
    }
}

// Stages a serial number for the device at d[1]. It is accepted only if the running search is of
// the same kind and its flag has bit 3 or 4 set.
void handle_serial(const dali_frame_t& f, uint16_t length) {
    bool gear = f.cmd == MCU_CMD_GEAR_SERIAL;
    uint16_t want = gear ? MCU_CMD_SEARCH_GEAR : MCU_CMD_SEARCH_DEVICE;
    if (search_transaction_cmd.load() != want || !(search_transaction_flag.load() & 0x18)) return;
    const uint8_t* d = f.dataBuf;
    // Two leading bytes, 14 serial bytes and the two extra ones make the 18 required of dataLen;
    // the frame length has to be at least 4 more.
    if (length < 22 || f.dataLen < 18 || d[1] > 63) {
        FLOG(HISTORY_TYPE_DALI, gear ? "discard invalid gear SN frame channel:%d,length:%d,dataLen:%d"
                                     : "discard invalid device SN frame channel:%d,length:%d,dataLen:%d",
             f.channel, length, f.dataLen);
        return;
    }
    if (gear) flags().searchDaliFlag.store(1);
    device_sn_t sn{};
    sn.type = gear ? 1 : 2;
    sn.addr = d[1];
    sn.channel = f.channel;
    std::memcpy(sn.sn, d + 2, 14);
    stage_search_device_sn(sn);
    std::string text = std::to_string(f.channel) + " ";
    char hex[4];
    // Logs the address and the serial number: a dataLen of 18 prints 15 bytes, d[1] to d[15]. The
    // second condition stops at the end of the buffer if dataLen claims more.
    for (int i = 0; i < f.dataLen - 3 && 1 + i < static_cast<int>(sizeof f.dataBuf); ++i) {
        std::snprintf(hex, sizeof hex, "%02X ", d[1 + i]);
        text += hex;
    }
    FLOG(HISTORY_TYPE_DALI, "GTN_SN:%s", text.c_str());
}

}  // namespace

int dali_search_transaction_is_active() { return search_transaction_active.load(); }

namespace {

// Runs one pass of the search and never waits. The result is 0 while the search goes on, 1 when it
// has ended and 2 when a deletion round is done and the search starts over. The handlers drive it
// through three flags: searchDaliFlag for a sign of life, deleteGearFlag for duplicates to remove
// and searchAddrFinish for the end of the step.
int search_step(uint16_t cmd, uint16_t channel, uint16_t flag) {
    auto& m = g_machine;
    auto& fl = flags();
    uint8_t ch = static_cast<uint8_t>(channel);
    // The caller ends a search with flag 0 and either the end command or 0. The transaction is
    // closed first, so answers still coming in are ignored whatever state the machine was in.
    if ((cmd == MCU_CMD_SEARCH_END || cmd == 0) && flag == 0) {
        end_transaction();
        m = search_machine_t{};
        fl.searchDaliFlag.store(0);
        fl.searchAddrFinish.store(0);
        fl.deleteGearFlag.store(0);
        write_maintenance(cmd ? cmd : static_cast<uint16_t>(MCU_CMD_SEARCH_END), ch, 0, 0, 0);
        return 1;
    }
    switch (m.state) {
        case SEARCH_SEND: {
            uint8_t type = cmd == MCU_CMD_SEARCH_DEVICE ? 2 : 1;
            // A low flag byte of 0 leaves the devices' online state untouched; the same byte is
            // also passed to the MCU.
            if (flag & 0xFF) set_device_all_offline(cmd, channel);
            reset_mcu_address_bitmap(channel, type);
            discard_staged_search_sn(channel, type);
            // Flags and list are emptied before the transaction opens, so nothing left from an
            // earlier round can steer this one.
            fl.searchAddrFinish.store(0);
            fl.deleteGearFlag.store(0);
            fl.searchDaliFlag.store(0);
            DeleteAddrValue.store(0);
            search_transaction_channel.store(ch);
            search_transaction_cmd.store(cmd);
            search_transaction_flag.store(flag);
            // Opened before the frame is written, otherwise a fast first answer would be dropped.
            // If the write fails, the next state sees it as silence.
            search_transaction_active.store(1);
            write_maintenance(cmd, ch, 1, 0xFF, static_cast<uint8_t>(flag & 0xFF));
            m.state = SEARCH_WAIT_FIRST;
            m.passes = 0;
            return 0;
        }
        case SEARCH_WAIT_FIRST:
            // exchange reads and clears the flag in one step, so an answer arriving at the same
            // moment is not lost.
            if (fl.searchDaliFlag.exchange(0)) {
                m.passes = 0;
                m.timeouts = 0;
                m.state = SEARCH_COLLECT;
            } else if (++m.passes >= 200) {
                // Answers that arrive during the pause belong to the failed attempt and must not
                // count for the next one.
                search_transaction_active.store(0);
                ++m.timeouts;
                LOG_DEBUG("time_out_num:%d", m.timeouts);
                m.passes = 0;
                m.state = SEARCH_RETRY_PAUSE;
                // The first silence leads to a pause and a second attempt; silence there ends the
                // search. Any first answer sets timeouts back to 0.
                if (m.timeouts >= 2) {
                    m = search_machine_t{};
                    return 1;
                }
            }
            return 0;
        case SEARCH_COLLECT:
            // A fresh answer goes first and puts off the checks below by one pass, so the end of
            // the step is handled only once answers stop coming. Each answer also restarts the
            // count to 300.
            if (fl.searchDaliFlag.exchange(0)) {
                m.passes = 0;
            } else if (fl.deleteGearFlag.load()) {
                m.state = SEARCH_DELETE_NEXT;
            } else if (fl.searchAddrFinish.load()) {
                LOG_DEBUG("time_count:%d", m.passes);
                search_transaction_active.store(0);
                fl.searchAddrFinish.store(0);
                m.passes = 0;
                m.state = SEARCH_STEP_DONE;
            } else if (++m.passes >= 300) {
                search_transaction_active.store(0);
                m.passes = 0;
                m.state = SEARCH_RETRY_PAUSE;
                return 1;
            }
            return 0;
        case SEARCH_DELETE_NEXT: {
            uint8_t n = DeleteAddrValue.load();
            if (n != 0) {
                // Takes the list from its end: with three entries, DeleteAddr[2] goes first.
                uint8_t a = DeleteAddr[n - 1];
                LOG_DEBUG("DeleGear number:%d,cmd:%04X", n, cmd);
                LOG_DEBUG("delete gear addr:%d", a);
                write_maintenance(cmd, ch, 2, static_cast<uint8_t>(2 * a + 1), 0);
                DeleteAddrValue.store(static_cast<uint8_t>(n - 1));
                // Cleared so that an earlier answer is not taken for the one to this deletion.
                fl.searchDaliFlag.store(0);
                m.passes = 0;
                m.state = SEARCH_DELETE_WAIT;
                return 0;
            }
            // The list is empty, so the search starts over to see which addresses are used now.
            // deleteGearFlag is cleared only here, which keeps the handlers from listing or
            // registering anything during the whole round.
            m.state = SEARCH_SEND;
            bool deleted = fl.deleteGearFlag.exchange(0) != 0;
            return deleted ? 2 : 0;
        }
        case SEARCH_DELETE_WAIT:
            // A missing answer does not stop the round. An address that is still shared shows up
            // again in the bitmap of the next search.
            if (fl.searchDaliFlag.exchange(0) || ++m.passes >= 2) {
                m.passes = 0;
                m.state = SEARCH_DELETE_NEXT;
            }
            return 0;
        case SEARCH_STEP_DONE:
            // The transaction is already closed here, so late answers no longer change anything
            // while the bus settles.
            if (++m.passes >= 10) {
                m = search_machine_t{};
                return 1;
            }
            return 0;
        case SEARCH_RETRY_PAUSE:
            // Cleared on each pass of the pause, so leftovers of the failed attempt do not reach
            // the next one.
            fl.searchDaliFlag.store(0);
            fl.searchAddrFinish.store(0);
            if (++m.passes >= 10) {
                m.passes = 0;
                m.state = SEARCH_SEND;
            }
            return 0;
        default:
            m = search_machine_t{};
            return 1;
    }
}

}  // namespace

int search_gear_dali_task(uint16_t cmd, uint16_t channel, uint16_t flag) {
    int r = search_step(cmd, channel, flag);
    // A search that ended (finished, given up or ended by the caller) leaves no rounds behind for
    // the next one.
    if (r == 1) g_duplicate_rounds = 0;
    return r;
}

// Asks the MCU to move a unit to another short address. Success shows only later, when a bitmap
// confirms it and consume_modify_addr_ack returns 1.
void modify_addr_to_new_addr(uint8_t sourceAddr, uint8_t targetAddr, uint16_t channel, uint8_t cmd, uint8_t type) {
    LOG_DEBUG("[%s]---sourceAddr:%d,targetAddr:%d", "modify_addr_to_new_addr", sourceAddr, targetAddr);
    FLOG(HISTORY_TYPE_DEVCIE, "[%s]---sourceAddr:%d,targetAddr:%d", "modify_addr_to_new_addr", sourceAddr, targetAddr);
    // Both contexts are cleared before the checks, so a rejected request cannot be confirmed by
    // what an earlier one left behind.
    reset_modify_addr_ack();
    reset_delete_addr_ack();
    if (sourceAddr == targetAddr || sourceAddr >= 64 || targetAddr >= 64 || (type != 1 && type != 2)) {
        FLOG(HISTORY_TYPE_DEVCIE, "[%s] reject invalid short address source:%d,target:%d,channel:%d,type:%d",
             "modify_addr_to_new_addr", sourceAddr, targetAddr, channel, type);
        return;
    }
    {
        // Set before the frame is written, so a bitmap that arrives quickly already finds the
        // request.
        std::lock_guard<std::mutex> lock(modify_addr_ack_mutex);
        modify_addr_ack_context = {1, static_cast<uint8_t>(channel), type, sourceAddr, targetAddr};
    }
    // The frame code has cmd in the high byte and type in the low byte: cmd 0x12 with type 2 would
    // give 0x1202. Addresses go out as 2a+1, so 5 is sent as 11.
    write_maintenance(static_cast<uint16_t>((cmd << 8) + type), static_cast<uint8_t>(channel), 3,
                      static_cast<uint8_t>(2 * sourceAddr + 1), static_cast<uint8_t>(2 * targetAddr + 1));
}

void reset_modify_addr_ack() {
    // Context and flag are reset under the lock that check_acknowledgements holds when it
    // confirms, so the two always match.
    std::lock_guard<std::mutex> lock(modify_addr_ack_mutex);
    modify_addr_ack_context = {};
    flags().recoverModitfyFlag.store(0);
}

// Returns 1 once for each confirmed change; reading it clears the flag.
int consume_modify_addr_ack() { return flags().recoverModitfyFlag.exchange(0) ? 1 : 0; }

// Deletes one address and tracks the confirmation, which consume_delete_addr_ack hands over. An
// invalid address or type sends nothing and leaves no request pending.
void delete_dali_addr_for_restore(uint8_t addr, uint16_t channel, uint8_t type) {
    reset_delete_addr_ack();
    if (addr >= 64 || (type != 1 && type != 2)) {
        FLOG(HISTORY_TYPE_DEVCIE, "reject restore delete channel:%d,type:%d,address:%d", channel, type, addr);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(delete_addr_ack_mutex);
        delete_addr_ack_context = {1, static_cast<uint8_t>(channel), type, addr};
    }
    LOG_DEBUG("delete gear addr:%d", addr);
    write_maintenance(type == 1 ? MCU_CMD_SEARCH_GEAR : MCU_CMD_SEARCH_DEVICE, static_cast<uint8_t>(channel), 2, static_cast<uint8_t>(2 * addr + 1),
                      0);
}

void reset_delete_addr_ack() {
    std::lock_guard<std::mutex> lock(delete_addr_ack_mutex);
    delete_addr_ack_context = {};
}

int consume_delete_addr_ack() {
    std::lock_guard<std::mutex> lock(delete_addr_ack_mutex);
    // A pending deletion is left in place, so the caller can keep asking until the bitmap confirms
    // it.
    if (delete_addr_ack_context.active != 2) return 0;
    delete_addr_ack_context = {};
    return 1;
}

// Sends the deletion without tracking a confirmation; the result only tells whether the frame was
// written. addr is the plain short address, so 63 goes out as 127.
int delete_dali_gear_addr(uint8_t addr, uint16_t channel, uint16_t cmd) {
    LOG_DEBUG("delete gear addr:%d", addr);
    return write_maintenance(cmd, static_cast<uint8_t>(channel), 2, static_cast<uint8_t>(2 * addr + 1), 0);
}

void insert_dalidata_to_device(device_infor_class deviceInfor) {
    device_parame_t par{};
    device_data_class data{};
    insert_bus_device_public(deviceInfor, par, data, DEVICE_DATA_INSERT);
    // Emergency gear is entered in the emergency list too, in addition to the device registry.
    if (deviceInfor.mDevType == DEV_TYPE_EMERGENCY)
        dali_emergency_online_device_add(public_emergency, static_cast<uint8_t>(deviceInfor.channel),
                                         static_cast<uint8_t>(deviceInfor.mDevAddr));
    if (bus_cmd_t.searchFlag != 1) report_search_gear_device(bus_cmd_t, deviceInfor);
}

// Entry point for search answers from the MCU. Apart from bitmaps, frames are dropped unless a
// search is active on their channel.
void dali_search_answer_handle(const dali_frame_t* frame, uint16_t length) {
    if (!frame) return;
    const dali_frame_t& f = *frame;
    // Handled before the transaction check, because address changes and deletions are confirmed by
    // bitmaps even when no search is running.
    if (f.cmd == MCU_CMD_GEAR_BITMAP || f.cmd == MCU_CMD_DEVICE_BITMAP) {
        handle_bitmap(f, length);
        return;
    }
    if (!search_transaction_active.load() || search_transaction_channel.load() != f.channel) return;
    uint16_t tcmd = search_transaction_cmd.load();
    switch (f.cmd) {
        case MCU_CMD_SEARCH_STEP_DONE:
            // Only marks the end; search_step acts on it after pending answers and deletions.
            if (tcmd == MCU_CMD_SEARCH_GEAR || tcmd == MCU_CMD_SEARCH_DEVICE) flags().searchAddrFinish.store(1);
            break;
        case MCU_CMD_SEARCH_GEAR:
            if (tcmd == MCU_CMD_SEARCH_GEAR) handle_gear_found(f);
            break;
        case MCU_CMD_SEARCH_DEVICE:
            if (tcmd == MCU_CMD_SEARCH_DEVICE) handle_input_found(f);
            break;
        case MCU_CMD_GEAR_SERIAL:
        case MCU_CMD_DEVICE_SERIAL:
            handle_serial(f, length);
            break;
        default:
            break;
    }
}
