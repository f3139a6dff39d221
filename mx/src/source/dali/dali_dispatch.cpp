// MCU reply dispatcher (single-bus).
#include "dali_dispatch.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/log.h"
#include "dali_cmd.h"
#include "uart.h"
#include "platform/text.h"
#include "dali/mcu_cmd.h"
#include "ota/ota_core.h"

namespace {

// The pointer is stored, not the table, so an installed table must stay alive and unchanged for as
// long as replies can arrive.
std::atomic<const dali_dispatch_sinks_t*> g_sinks{nullptr};
std::mutex g_found_mutex;
dali_search_found_t g_found{};

// Callers always get a table, an all-null one when nothing is installed, so they need to test only
// the entry they call. Each call loads the pointer again; a function that tests and then calls
// through one reference stays on the same table.
const dali_dispatch_sinks_t& sinks() {
    static const dali_dispatch_sinks_t none{};
    const dali_dispatch_sinks_t* s = g_sinks.load();
    return s ? *s : none;
}

// Returns a snapshot by value, so a handler that keeps it decides the whole reply on the same
// flags. Without a state entry everything is zero, which means start-up not finished: input events
// and 0x4103 frames are then ignored.
dali_dispatch_state_t state() {
    const auto& s = sinks();
    return s.state ? s.state() : dali_dispatch_state_t{};
}

device_status_bak_t update(uint32_t ca, const uint8_t* data, uint16_t parm, uint16_t cmd) {
    const auto& s = sinks();
    if (!s.update_status) return device_status_bak_t{};
    return s.update_status(ca, data, parm, cmd);
}

void report(const device_status_bak_t& bak, uint8_t len) {
    const auto& s = sinks();
    if (s.report) s.report(bak.mDeviceInfor, bak.dpid, bak.value, len);
}

// Found devices are published only while a search requested over MQTT runs; other searches
// register them silently.
void search_report(const device_infor_class& dev) {
    const auto& s = sinks();
    if (state().mqttSearchBusFlag && s.search_report) s.search_report(dev);
}

// The payload begins at f + 4, after two command bytes and two length bytes. All frame indexes in
// the handlers count from the command byte, so payload byte n is f[n + 4].
void print_payload(const char* what, const uint8_t* f, uint16_t L) {
    LOG_DEBUG("%s %s", what, hex_text(f + 4, L).c_str());
}

// Minimum payload length each code reads; shorter frames are dropped with a log line.
uint16_t min_length(uint16_t cmd) {
    switch (cmd) {
        // The minimum is the highest index the handler reads, less 3. The input event reads up to
        // f[11], so it needs 8 payload bytes.
        case MCU_CMD_INPUT_EVENT: return 8;
        case MCU_CMD_STATUS: return 7;
        case 0x4103: case MCU_CMD_LAMP_STATE: return 4;
        case MCU_CMD_DEVICE_PARAMS: case MCU_CMD_SCENE_DATA: return 4;
        case MCU_CMD_GROUP_DATA: return 6;
        case MCU_CMD_BANK_REPLY: return 6;
        case MCU_CMD_SEARCH_GEAR: return 7;
        // The serial number is the eight bytes f[14] to f[21], which makes 18 payload bytes.
        case MCU_CMD_GEAR_SERIAL: case MCU_CMD_DEVICE_SERIAL: return 18;
        case 0x50B2: return 7;
        // One leading byte, eight bytes of presence map (f[5] to f[12]) and eight bytes of
        // conflict map (f[13] to f[20]).
        case MCU_CMD_GEAR_MAPS: case MCU_CMD_DEVICE_MAPS: return 17;
        // One leading byte and then one type byte for each of the 64 short addresses, f[5] to
        // f[68].
        case MCU_CMD_GEAR_TYPES: return 65;
        case MCU_CMD_OTA_BEGIN: case MCU_CMD_OTA_DATA: case MCU_CMD_OTA_END: case MCU_CMD_OTA_APPLY: case MCU_CMD_OTA_CAPACITY: case MCU_CMD_OTA_RESULT: return 7;
        case MCU_CMD_VERSION: return 9;
        // Codes without an entry pass with any length. Handlers for variable layouts, such as
        // 0x6062 and the emergency answers, check the length themselves.
        default: return 0;
    }
}

// OTA_ACK_FLAG is raised here too, so address-map replies set it as well as firmware answers. Code
// that waits on it must clear it before sending its own command.
void set_search_flags3() {
    gDaliCmdFlagObj.searchDaliFlag = 1;
    gDaliCmdFlagObj.OTA_ACK_FLAG = 1;
    gDaliCmdFlagObj.recoverModitfyFlag = 1;
}

// The address is stored before the count grows, so a reader that sees the new count also finds the
// entry. Load and store of the count are separate steps, which requires that nothing else changes
// it meanwhile. Once 64 addresses are listed, further ones are dropped.
void delete_addr_add(uint8_t addr) {
    const uint8_t n = DeleteAddrValue.load();
    if (n >= DALI_DELETE_ADDR_MAX) return;
    DeleteAddr[n] = addr;
    DeleteAddrValue = static_cast<uint8_t>(n + 1);
}

// A null serial number leaves sn empty and isSnFlag 0, which tells an address-only conflict from
// one with a known serial. Texts too long for their fields are cut and still terminated.
duplicate_addr_t dup_entry(uint8_t addr, const char* type, const char* sn) {
    duplicate_addr_t e{};
    e.address = addr;
    snprintf(e.devType, sizeof e.devType, "%s", type);
    if (sn) {
        snprintf(e.sn, sizeof e.sn, "%s", sn);
        e.isSnFlag = 1;
    }
    return e;
}

// During a recovery search: a conflicting address whose serial number is stored joins the
// recover list (unless a recovery pass already ran).
void recover_candidate(const dali_dispatch_state_t& st, uint8_t addr, uint8_t snType, size_t minSnLen,
                       const char* devType) {
    const auto& s = sinks();
    char sn[64] = {0};
    const int ret = s.get_sn ? s.get_sn(addr, sn, snType) : -1;
    // Terminates the text whatever the consumer wrote, because strlen and the log read it next.
    sn[sizeof sn - 1] = 0;
    LOG_DEBUG("[get_gear_sn_from_db] sn:%s,ret:%d", sn, ret);
    // Gear passes a minimum of 0, so the stored record alone is enough; input devices need at
    // least 16 characters. After a recovery pass conflictSecondFlag keeps the same address from
    // joining the list again.
    if (ret == 1 && std::strlen(sn) >= minSnLen && !st.conflictSecondFlag && s.duplicate_add)
        s.duplicate_add(dup_entry(addr, devType, sn), 1, 1);
}

// Conflict map of 0x6041 / 0x6061 (bytes 13-20).
void conflict_map(const uint8_t* f, const dali_dispatch_state_t& st, bool gear) {
    // Byte i, bit j stands for short address 8 * i + j, so bit 2 of f[14] is address 10. In a
    // recovery search each conflicting address goes on the delete list and may become a recover
    // candidate; in other searches it is only recorded as a duplicate, and nothing is deleted.
    const auto& s = sinks();
    bool listed = false;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            if (!(f[13 + i] & (1u << j))) continue;
            const uint8_t addr = static_cast<uint8_t>(8 * i + j);
            if (st.searchFlag == 2) {
                delete_addr_add(addr);
                listed = true;
                LOG_DEBUG(gear ? "  DeleGearAddr[%d]--->%d\n" : " delete deviceAddr[%d]--->%d\n",
                          DeleteAddrValue.load() - 1, addr);
                recover_candidate(st, addr, gear ? 0 : 1, gear ? 0 : 16, gear ? "dali" : "dali2");
            } else if (s.duplicate_add) {
                s.duplicate_add(dup_entry(addr, gear ? "dali" : "dali2", nullptr), 0, 0);
            }
        }
    // Raised only after the whole map is walked, so the search step finds a complete delete list.
    // While it is set, later map and type replies leave that list alone.
    if (st.searchFlag == 2 && listed) gDaliCmdFlagObj.deleteGearFlag = 1;
}

void gear_maps_6041(const uint8_t* f) {
    auto& fl = gDaliCmdFlagObj;
    // A deletion is still being worked off: the reply only raises the flags, because continuing
    // would reset DeleteAddrValue and lose the remaining addresses.
    if (fl.deleteGearFlag) {
        set_search_flags3();
        return;
    }
    const dali_dispatch_state_t st = state();
    {
        std::lock_guard<std::mutex> lock(g_found_mutex);
        // Only the count is reset. Old entries stay in gearAddr, so readers must stop at gearNum;
        // gearType keeps its values until a 0x6042 reply overwrites them.
        g_found.gearNum = 0;
    }
    DeleteAddrValue = 0;
    fl.deleteGearFlag = 0;
    set_search_flags3();
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            if (!(f[5 + i] & (1u << j))) continue;
            const uint8_t addr = static_cast<uint8_t>(8 * i + j);
            {
                std::lock_guard<std::mutex> lock(g_found_mutex);
                // The count starts at 0 and the map has 64 bits, so the index cannot pass the 64
                // entries.
                g_found.gearAddr[g_found.gearNum++] = addr;
            }
            LOG_DEBUG(" GearAddr[%d]--->%d", g_found.gearNum - 1, addr);
            // The address being moved has shown up in the presence map, which the recovery code
            // learns through this call.
            if (addr == st.g_modify_address && sinks().set_recover_target) sinks().set_recover_target();
        }
    LOG_DEBUG("[%s]----bus_cmd_t searchFlag:%d,deleteGearFlag:%d", __func__, st.searchFlag, fl.deleteGearFlag.load());
    FLOG(HISTORY_TYPE_DEVICE, "search gear address  conflictSecondFlag:%d", st.conflictSecondFlag);
    conflict_map(f, st, true);
}

void gear_types_6042(const uint8_t* f) {
    auto& fl = gDaliCmdFlagObj;
    fl.searchDaliFlag = 1;
    if (fl.deleteGearFlag) return;
    const dali_dispatch_state_t st = state();
    // The delete list starts afresh for this reply. Reaching this point means no deletion is
    // pending, so no outstanding work is discarded.
    DeleteAddrValue = 0;
    bool listed = false;
    for (uint8_t addr = 0; addr < 64; ++addr) {
        const uint8_t t = f[5 + addr];
        {
            std::lock_guard<std::mutex> lock(g_found_mutex);
            g_found.gearType[addr] = t;
        }
        // 0xFF means several device types answered on one address, which is treated as a conflict
        // even if the address map did not show one. Any other value is just stored.
        if (t != 0xFF) continue;
        if (st.searchFlag == 2) recover_candidate(st, addr, 0, 0, "dali");
        delete_addr_add(addr);
        listed = true;
        LOG_DEBUG("  DeleGearAddr[%d]--->%d\n", DeleteAddrValue.load() - 1, addr);
    }
    // Outside a recovery search the addresses are listed but the flag stays clear, so the list
    // alone does not start a deletion.
    if (st.searchFlag == 2 && listed) fl.deleteGearFlag = 1;
}

void gear_report_6043(const uint8_t* f, uint16_t L) {
    auto& fl = gDaliCmdFlagObj;
    fl.searchDaliFlag = 1;
    // With a deletion pending the search is not over, so searchAddrFinish must not be raised yet.
    if (fl.deleteGearFlag) return;
    print_payload("6043:", f, L);
    // Works on a copy, so the lock is not held while the lines are logged.
    const dali_search_found_t found = dali_search_found();
    for (uint8_t i = 0; i < found.gearNum && i < 64; ++i) {
        const uint8_t a = found.gearAddr[i];
        LOG_DEBUG(" gearType:%d,devType:%02X,addr:%d", 1, found.gearType[a & 63], a);
    }
    fl.searchAddrFinish = 1;
}

void device_maps_6061(const uint8_t* f) {
    auto& fl = gDaliCmdFlagObj;
    const dali_dispatch_state_t st = state();
    // During an address move in a recovery search, or with deletions pending, the map is not taken
    // over. The flags are still raised, since the waiting sequence would otherwise not see that
    // the reply arrived.
    if ((st.searchFlag == 2 && st.recoverFlag == 1) || fl.deleteGearFlag) {
        set_search_flags3();
        fl.searchDevice_6061 = 1;
        return;
    }
    set_search_flags3();
    LOG_DEBUG("searchDaliFlag:%d,bus_cmd_t.searchFlag:%d,conflictSecondFlag:%d", 1, st.searchFlag,
              st.conflictSecondFlag);
    FLOG(HISTORY_TYPE_DEVICE, "searchDaliFlag:%d,bus_cmd_t.searchFlag:%d,conflictSecondFlag:%d", 1, st.searchFlag,
         st.conflictSecondFlag);
    {
        std::lock_guard<std::mutex> lock(g_found_mutex);
        g_found.deviceNum = 0;
    }
    DeleteAddrValue = 0;
    fl.deleteGearFlag = 0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            if (!(f[5 + i] & (1u << j))) continue;
            const uint8_t addr = static_cast<uint8_t>(8 * i + j);
            std::lock_guard<std::mutex> lock(g_found_mutex);
            g_found.deviceAddr[g_found.deviceNum++] = addr;
            LOG_DEBUG(" DeviceAddr[%d]--->%d\n", g_found.deviceNum - 1, addr);
        }
    conflict_map(f, st, false);
    // Comes last, so whoever waits for this flag finds the device list and the conflict list
    // filled.
    fl.searchDevice_6061 = 1;
}

// While an address is being moved in a recovery search, found devices must not be written to the
// registry. Both conditions are needed; a recovery search without a move registers as usual.
bool recovery_blocks_registration(const dali_dispatch_state_t& st) {
    if (st.searchFlag == 2 && st.recoverFlag == 1) {
        LOG_DEBUG("++++++++++++++++++++++recoverFlag:%d", st.recoverFlag);
        return true;
    }
    return false;
}

// The block covers only the registry. The search report is still offered, and goes out if an MQTT
// search is running.
void register_found(const device_infor_class& dev, const dali_dispatch_state_t& st) {
    if (!recovery_blocks_registration(st)) insert_dalidata_to_device(dev);
    search_report(dev);
}

void gear_found_5001(const uint8_t* f, uint16_t L) {
    print_payload("5001:", f, L);
    // Raised before the address check, so a reply without a usable short address still releases
    // the waiting search step.
    gDaliCmdFlagObj.searchDaliFlag = 1;
    const uint8_t addr = f[7];
    if (addr == 0xFF || addr > 63) return;
    device_infor_class dev{};
    dev.dt = 1;
    dev.mDevAddr = addr;
    // f[8] is both the high byte of the vendor code and the device-type byte. With f[8] = 7, f[9]
    // = 0 and f[10] = 0 the vendor code is 0x0700 and the type 0x0100.
    dev.mVendorCode = static_cast<uint16_t>(f[8] << 8 | f[9]);
    dev.mDevType = dali_gear_type_from_report(f[10], f[8]);
    LOG_DEBUG("mCode:%04X,channel:%d,devAddr:%d", dev.mDevType, dev.channel, dev.mDevAddr);
    register_found(dev, state());
}

void device_instances_6062(const uint8_t* f, uint16_t L) {
    const uint8_t addr = f[4], n = f[5];
    // The payload is the address, the instance count n and n pairs of type and value, so its
    // length must be exactly 2 * (n + 1): three instances need 8 bytes. The check also keeps the
    // pair loops within the frame.
    if (L < 2 || addr >= 64 || n > 32 || L != 2 * (n + 1)) {
        FLOG(HISTORY_TYPE_DEVICE, "[UART][RX_DROP] reason:invalid_6062 len:%u", L);
        return;
    }
    auto& fl = gDaliCmdFlagObj;
    fl.searchDaliFlag = 1;
    if (fl.deleteGearFlag) return;
    const dali_dispatch_state_t st = state();
    device_infor_class base{};
    base.dt = 2;
    base.mVendorCode = 0x0100;
    base.mDevAddr = addr;
    const uint8_t* pairs = f + 6;
    // The leading pairs (1, 1) and (2, 8) mark a device that is registered once as a whole.
    // Instance number 0xFF stands for no single instance, and the remaining pairs are not looked
    // at.
    if (n >= 2 && pairs[0] == 1 && pairs[1] == 1 && pairs[2] == 2 && pairs[3] == 8) {
        device_infor_class dev = base;
        dev.mDevType = 0x0300;
        dev.instanceNo = 0xFF;
        register_found(dev, st);
    } else {
        int push = 0, occ = 0, light = 0;
        for (int i = 0; i < n; ++i) {
            // The totals are needed before anything is registered, because the panel type depends
            // on the number of push instances and the sensor addresses on whether a type occurs
            // more than once.
            push += pairs[2 * i] == 1;
            occ += pairs[2 * i] == 3;
            light += pairs[2 * i] == 4;
        }
        LOG_DEBUG("numDev:%d", push + occ + light);
        bool pushDone = false;
        int kOcc = 0, kLight = 0;
        for (int i = 0; i < n; ++i) {
            const uint8_t type = pairs[2 * i];
            LOG_DEBUG("MinstanceValue:%d,i:%d", pairs[2 * i + 1], i);
            LOG_DEBUG("Instance_Type:%d", type);
            device_infor_class dev = base;
            dev.instanceNo = static_cast<uint8_t>(i);
            switch (type) {
                case 1:
                    // All push instances together make one panel, registered at the first of them;
                    // the later ones skip to the next pair.
                    if (pushDone) continue;
                    pushDone = true;
                    // Four push instances give 0x0304; a count without its own code, such as 3,
                    // gives 0x0301. Only a single push instance keeps its instance number, several
                    // share 0xFF.
                    dev.mDevType = push == 2 ? 0x0302 : push == 4 ? 0x0304 : push == 6 ? 0x0306
                                   : push == 8 ? 0x0308 : 0x0301;
                    dev.instanceNo = push == 1 ? static_cast<uint8_t>(i) : 0xFF;
                    LOG_DEBUG("Instance_Type:%d,instanceNo:%04x,keyNum:%d", type, dev.instanceNo, push);
                    break;
                case 2:
                    dev.mDevType = 0x0300;
                    break;
                case 3:
                case 4: {
                    const bool isOcc = type == 3;
                    dev.mDevType = isOcc ? 0x0201 : 0x0202;
                    // Several sensors of one type share a short address, so their ordinal, from 1,
                    // goes into the high address byte to keep the records apart. Two type 3
                    // instances at address 5 become 0x0105 and 0x0205; a lone one stays 0x0005.
                    if ((isOcc ? occ : light) >= 2) {
                        const int k = isOcc ? ++kOcc : ++kLight;
                        dev.instanceValue = static_cast<uint8_t>(k);
                        dev.mDevAddr = static_cast<uint16_t>(addr | (k << 8));
                    }
                    LOG_DEBUG(isOcc ? "MInstanceNum:%d,instanceNo:%d" : "LinstanceValue:%d,instanceNo:%d",
                              dev.instanceValue, dev.instanceNo);
                    break;
                }
                default:
                    // Continues the pair loop, so an unknown instance type is skipped without
                    // registering anything.
                    continue;
            }
            register_found(dev, st);
        }
    }
    // Also raised when the device reports no instances, so the search does not wait for a
    // registration that never comes.
    fl.searchAddrFinish = 1;
}

void emergency_2002(const uint8_t* f, uint16_t L) {
    // Two layouts are told apart by length. Five bytes carry address, query and answer from f[6]
    // on; six bytes with 0xF2 in f[8] have the selector in front of the address, which shifts the
    // rest by one.
    dali_emergency_answer_t a{};
    a.channel = f[5];
    uint8_t ab;
    if (L == 5) {
        ab = f[6];
        a.query = f[7];
        a.answer = f[8];
    } else if (L == 6 && f[8] == 0xF2) {
        a.selector = f[6];
        ab = f[7];
        a.query = 0xF2;
        a.answer = f[9];
    } else {
        return;
    }
    // The address byte must be odd and holds 2 * short address + 1: 0x0B is address 5 and 0x7F is
    // 63. Even bytes and 0x81 upwards name no single unit and are dropped.
    if (!(ab & 1) || (ab - 1) / 2 > 63) return;
    a.shortAddr = static_cast<uint8_t>((ab - 1) / 2);
    const auto& s = sinks();
    if (s.emergency_answer) s.emergency_answer(a);
}

void bank_7092(const uint8_t* f, uint16_t L) {
    const uint8_t addr = f[4], type = f[5], bank = f[6], offset = f[7];
    const uint8_t* data = f + 8;
    // Needs five data bytes after the four header bytes. Bank and offset travel in one word, so
    // bank 2, offset 4 becomes 0x0204. Only a result marked ENERGY_VALUE is published.
    if (type == 0x34) {
        if (L < 9) return;
        const device_status_bak_t bak = update(addr, data, static_cast<uint16_t>(bank << 8 | offset), 0x7092);
        if (bak.bakType == ENERGY_VALUE) report(bak, 8);
    } else if (type == 0x66) {
        // This one location goes to its own consumer and may be shorter than the other 0x66
        // replies; the common minimum of 6 guarantees just two data bytes here.
        if (bank == 0x80 && offset == 0xF0) {
            if (sinks().driving_current) sinks().driving_current(addr, data);
        } else if (L >= 9) {
            update(addr, data, 0, 0x70FF);
        }
    } else if (type == 0x35) {
        // The parameter is the number of data bytes, not a location: a payload of 12 passes 8.
        // 0x35FF replaces the reply code so that the decoder can tell this kind of bank data
        // apart.
        device_status_bak_t bak = update(addr, data, static_cast<uint16_t>(L - 4), 0x35FF);
        if (bak.bakType == WARING_VALUE) {
            LOG_DEBUG("waringType:%08X", bak.waringType);
            // The low 24 bits are written high byte first over the start of the value, so
            // 0x00123456 is reported as 12 34 56 followed by what the decoder left there.
            bak.value[0] = static_cast<uint8_t>(bak.waringType >> 16);
            bak.value[1] = static_cast<uint8_t>(bak.waringType >> 8);
            bak.value[2] = static_cast<uint8_t>(bak.waringType);
            report(bak, 32);
        }
    }
}

}  // namespace

void dali_dispatch_set_sinks(const dali_dispatch_sinks_t* s) { g_sinks.store(s); }

// The exchange succeeds only while the pointer is null, in one atomic step, so a table installed
// at the same moment by another thread is not overwritten.
void dali_dispatch_set_default_sinks(const dali_dispatch_sinks_t* s) {
    const dali_dispatch_sinks_t* none = nullptr;
    g_sinks.compare_exchange_strong(none, s);
}

// Values 0, 1 and 2 are matched exactly, and only then does the high nibble decide: 0x45 counts as
// 0x40 and gives 0x0103. The device type matters only for colour type 0. Values that fit nowhere,
// such as 0x10, fall back to 0x0101.
uint16_t dali_gear_type_from_report(uint8_t colourType, uint8_t deviceType) {
    if (colourType == 0x00) return deviceType == 7 ? 0x0100 : deviceType == 1 ? 0x0107 : 0x0101;
    if (colourType == 0x01) return 0x0104;
    if (colourType == 0x02) return 0x0102;
    switch (colourType & 0xF0) {
        case 0x20: case 0x40: case 0x60: return 0x0103;
        case 0x80: return 0x0105;
        case 0xA0: case 0xC0: case 0xE0: return 0x0106;
        default: return 0x0101;
    }
}

int insert_dalidata_to_device(const device_infor_class& dev) {
    const auto& s = sinks();
    if (s.insert_device) s.insert_device(dev);
    // Only the low address byte is passed on, since the high byte can hold a sensor ordinal. The
    // result of the insert is not consulted, so the unit joins the online list either way.
    if (dev.mDevType == 0x0107 && s.emergency_online_add)
        s.emergency_online_add(static_cast<uint8_t>(dev.channel), static_cast<uint8_t>(dev.mDevAddr & 0xFF));
    return 0;
}

void dali_emergency_apply(dali_emergency_fields_t& u, const dali_emergency_answer_t& a) {
    const uint32_t v = a.answer;
    if (a.query == 0xF2) {
        // Test-timing bytes: the delays are kept as the two-byte value x 15; one byte of the
        // underlying value changes at a time.
        auto set_byte = [&](uint32_t& field, bool high) {
            // Dividing by 15 recovers the two-byte value, so the bytes may arrive in either order.
            // A field of 3870 is 0x0102; a new low byte 0x10 makes it 0x0110, stored as 4080.
            uint32_t raw = field / 15;
            raw = high ? ((raw & 0x00FF) | (v << 8)) : ((raw & 0xFF00) | v);
            field = raw * 15;
        };
        switch (a.selector) {
            case 0: set_byte(u.functionTestDelay, true); break;
            case 1: set_byte(u.functionTestDelay, false); break;
            case 2: set_byte(u.durationTestDelay, true); break;
            case 3: set_byte(u.durationTestDelay, false); break;
            case 4: u.functionTestInterval = v; break;
            case 5: u.durationTestInterval = v; break;
            // Zero is a special case that stands for 15; other answers scale by 1440, so 2 gives
            // 2880.
            case 6: u.TestExecutionTimeout = v == 0 ? 15 : v * 1440; break;
            // Integer division drops a half: 5 gives 2.
            case 7: u.prolongTime = v / 2; break;
            default: break;
        }
        return;
    }
    // Each answer is widened to 32 bits before scaling, so the products cannot overflow; the
    // largest ratedDuration, 510, fits its 16 bits. Codes not listed leave the unit unchanged.
    switch (a.query) {
        case 0xF1: u.batteryLevel = a.answer; break;
        case 0xF3: u.durationTestResualt = v * 2; break;
        case 0xF4: u.emergencyWorkTime = v * 60; break;
        case 0xF5: u.sumWorkTime = v * 240; break;
        case 0xF6: u.emergencyLevel = a.answer; break;
        case 0xF7: u.emergencyPhyMinLevel = a.answer; break;
        case 0xF8: u.emergencyPhyMaxLevel = a.answer; break;
        case 0xF9: u.ratedDuration = static_cast<uint16_t>(v * 2); break;
        case 0xFA: u.mode = a.answer; break;
        case 0xFC: u.failureStatus = a.answer; break;
        default: break;
    }
}

// Readers get their own copy and need no lock afterwards. The map handlers lock per address, so a
// copy taken while a reply is being decoded can hold only part of the list.
dali_search_found_t dali_search_found() {
    std::lock_guard<std::mutex> lock(g_found_mutex);
    return g_found;
}

// Clears the stored gear types as well, which a new 0x6041 reply does not do.
void dali_search_found_clear() {
    std::lock_guard<std::mutex> lock(g_found_mutex);
    g_found = dali_search_found_t{};
}

namespace {

// One handler per answer code; f is the zero-filled copy, L its payload length.

// Completions that hold the next command back for a while.
void on_wait_200(const uint8_t*, uint16_t) { gDaliCmdFlagObj.time_wait_200ms_flag = 1; }
// Raises both flags, so a sequence that waits on the 200 ms flag is also released by this
// completion.
void on_wait_100(const uint8_t*, uint16_t) {
    gDaliCmdFlagObj.time_wait_100ms_flag = 1;
    gDaliCmdFlagObj.time_wait_200ms_flag = 1;
}
void on_wait_300(const uint8_t*, uint16_t) { gDaliCmdFlagObj.time_wait_300ms_flag = 1; }
void on_wait_600(const uint8_t*, uint16_t) { gDaliCmdFlagObj.time_wait_600ms_flag = 1; }

void on_input_event(const uint8_t* f, uint16_t) {
    const dali_dispatch_state_t st = state();
    // Events are ignored until start-up has finished and while an MQTT search runs.
    if (!st.gloable_device_init_finish || st.mqttSearchBusFlag) return;
    const uint8_t addr = f[6], instNo = f[7], instType = f[8];
    const uint16_t value = static_cast<uint16_t>(f[10] << 8 | f[11]);
    LOG_DEBUG("addr:%d,instanceNo:%d,instanceType:%d,value:%d", addr, instNo, instType, value);
    if (instType == 1 || instType == 2 || instType == 3 || instType == 4 || instType == 31) {
        const uint8_t data[3] = {instNo, f[10], f[11]};
        // The instance number plus one forms the high address byte, so instance 0 differs from the
        // plain short address: instance 2 at address 5 becomes 0x0305. The two event bytes follow
        // the instance number in the data.
        const device_status_bak_t bak = update(static_cast<uint32_t>((instNo + 1) << 8 | addr), data, instType, 0x103);
        if (bak.bakType == STATUS_BAK) report(bak, 2);
    }
}

void on_emergency(const uint8_t* f, uint16_t L) { emergency_2002(f, L); }

void on_status(const uint8_t* f, uint16_t L) {
    print_payload("2101:", f, L);
    // f[5] goes above the low 16 bits, so 3 and address 5 give 0x030005. The data starts at f[10],
    // with f[9] passed as its parameter.
    update(static_cast<uint32_t>(f[5] << 16 | f[6]), f + 10, f[9], MCU_CMD_STATUS);
}

void on_4103(const uint8_t* f, uint16_t L) {
    if ((L & 0xFF) == 4 && state().gloable_device_init_finish) {
        const uint8_t v = f[4] == 1 ? 1 : 0;
        // The address is counted from 1 here, so 0 in f[6] is passed as 1. The data byte is a
        // local variable, valid only during the call.
        update(static_cast<uint32_t>(f[6] + 1), &v, 0, 0x4103);
    }
}

void on_params(const uint8_t* f, uint16_t L) {
    LOG_DEBUG("device paramer data:");
    // The last argument is the count of data bytes after the four header bytes. The minimum length
    // of 4 keeps the subtraction from wrapping; a payload of exactly 4 passes 0.
    update(f[4], f + 8, static_cast<uint16_t>(L - 4), MCU_CMD_DEVICE_PARAMS);
}

void on_scene_data(const uint8_t* f, uint16_t L) {
    LOG_DEBUG("device paramer data:");
    update(f[4], f + 8, static_cast<uint16_t>(L - 4), MCU_CMD_SCENE_DATA);
}

void on_group_data(const uint8_t* f, uint16_t) { update(f[4], f + 8, 2, MCU_CMD_GROUP_DATA); }

void on_7006(const uint8_t* f, uint16_t L) { print_payload("7006:", f, L); }

void on_lamp_state(const uint8_t* f, uint16_t L) {
    if ((L & 0xFF) != 4) return;
    // Only bit 2 of the status byte counts: 0x04 or 0x06 gives 1, 0x03 gives 0.
    const uint8_t v = (f[7] & 0x04) ? 1 : 0;
    update(f[6], &v, 0, MCU_CMD_LAMP_STATE);
}

void on_bank_reply(const uint8_t* f, uint16_t L) {
    if ((L & 0xFF) >= 6) bank_7092(f, L);
}

void on_gear_found(const uint8_t* f, uint16_t L) { gear_found_5001(f, L); }

// Type 1 marks control gear and type 2 an input device. The serial is copied as eight raw bytes,
// not as text.
void serial_found(const uint8_t* f, uint8_t type) {
    device_sn_t sn{};
    sn.type = type;
    sn.addr = f[7];
    std::memcpy(sn.sn, f + 14, 8);
    if (sinks().add_sn) sinks().add_sn(sn);
}
void on_gear_serial(const uint8_t* f, uint16_t) {
    serial_found(f, 1);
    gDaliCmdFlagObj.searchDaliFlag = 1;
}
void on_device_serial(const uint8_t* f, uint16_t) { serial_found(f, 2); }

// The content of these answers is only logged; what matters to the search is that one arrived.
void on_search_answer(const uint8_t* f, uint16_t L) {
    print_payload("search:", f, L);
    gDaliCmdFlagObj.searchDaliFlag = 1;
}

void on_59b1(const uint8_t* f, uint16_t) {
    gDaliCmdFlagObj.searchDaliFlag = 1;
    LOG_DEBUG("len_h: %d,len_l:%d\n", f[2], f[3]);
}

void on_50b2(const uint8_t* f, uint16_t) {
    LOG_DEBUG("%d,%d,%d,%d,%d,%d\n", f[5], f[6], f[7], f[8], f[9], f[10]);
}

void on_gear_maps(const uint8_t* f, uint16_t) { gear_maps_6041(f); }
void on_gear_types(const uint8_t* f, uint16_t) { gear_types_6042(f); }
void on_gear_type_report(const uint8_t* f, uint16_t L) { gear_report_6043(f, L); }
void on_device_maps(const uint8_t* f, uint16_t) { device_maps_6061(f); }
void on_device_instances(const uint8_t* f, uint16_t L) { device_instances_6062(f, L); }

void ota_ack(const uint8_t* f, uint16_t L, bool capacity) {
    if (capacity) LOG_DEBUG("ota_ack--->%02X,%02X", f[9], f[10]);
    // The running transfer takes the whole answer; the flag stays for whoever waits on it.
    mcu_ota_receive(f, static_cast<uint16_t>(L + 4));
    // Both bytes must be 0xF1 for success. With anything else the flag stays as it was, and a
    // waiter has to rely on its own timeout.
    if (f[9] == 0xF1 && f[10] == 0xF1) {
        gDaliCmdFlagObj.OTA_ACK_FLAG = 1;
        if (capacity) LOG_DEBUG("cmd: %04X-->", MCU_CMD_OTA_CAPACITY);
    }
}
void on_ota_ack(const uint8_t* f, uint16_t L) { ota_ack(f, L, false); }
void on_ota_capacity(const uint8_t* f, uint16_t L) { ota_ack(f, L, true); }

void on_version(const uint8_t* f, uint16_t L) {
    mcu_ota_receive(f, static_cast<uint16_t>(L + 4));
    if (f[9] != 0xF1 || f[10] != 0xF1) return;
    gDaliCmdFlagObj.OTA_ACK_FLAG = 1;
    // The longest text, 255.255, needs 8 bytes with its terminator. The buffer is local, so the
    // consumer has to copy the text.
    char ver[10];
    snprintf(ver, sizeof ver, "%d.%d", f[11], f[12]);
    LOG_DEBUG("######### board_common_infor mcu_s_ver:%s", ver);
    if (sinks().set_mcu_version) sinks().set_mcu_version(ver);
}

using answer_handler = void (*)(const uint8_t* f, uint16_t L);

// The handler of a code; null for codes that are ignored.
answer_handler handler_of(uint16_t cmd) {
    // Several codes share a handler when only the arrival matters. A new code that reads payload
    // bytes also needs its length in min_length.
    switch (cmd) {
        case 0x0002: case 0x0602: case 0x0603: case 0x0702: case 0x0801: case 0x0903: return on_wait_200;
        case 0x0601: return on_wait_100;
        case 0x0703: case 0x3102: case 0x3103: return on_wait_300;
        case 0x3203: case 0x3302: return on_wait_600;
        case MCU_CMD_INPUT_EVENT: return on_input_event;
        case MCU_CMD_EMERGENCY_QUERY: return on_emergency;
        case MCU_CMD_STATUS: return on_status;
        case 0x4103: return on_4103;
        case MCU_CMD_DEVICE_PARAMS: return on_params;
        case MCU_CMD_SCENE_DATA: return on_scene_data;
        case MCU_CMD_GROUP_DATA: return on_group_data;
        case 0x7006: return on_7006;
        case MCU_CMD_LAMP_STATE: return on_lamp_state;
        case MCU_CMD_BANK_REPLY: return on_bank_reply;
        case MCU_CMD_SEARCH_GEAR: return on_gear_found;
        case MCU_CMD_GEAR_SERIAL: return on_gear_serial;
        case MCU_CMD_DEVICE_SERIAL: return on_device_serial;
        case MCU_CMD_SEARCH_DEVICE: case 0x5901: case 0x50B1: case 0x50B4: case 0x50B5: case 0x59B4: case 0x59B5:
            return on_search_answer;
        case 0x59B1: return on_59b1;
        case 0x50B2: return on_50b2;
        case MCU_CMD_GEAR_MAPS: return on_gear_maps;
        case MCU_CMD_GEAR_TYPES: return on_gear_types;
        case MCU_CMD_GEAR_TYPE_REPORT: return on_gear_type_report;
        case MCU_CMD_DEVICE_MAPS: return on_device_maps;
        case MCU_CMD_DEVICE_INSTANCES: return on_device_instances;
        case MCU_CMD_OTA_BEGIN: case MCU_CMD_OTA_DATA: case MCU_CMD_OTA_END: case MCU_CMD_OTA_APPLY:
        case MCU_CMD_OTA_RESULT:
            return on_ota_ack;
        case MCU_CMD_OTA_CAPACITY: return on_ota_capacity;
        case MCU_CMD_VERSION: return on_version;
        default: return nullptr;
    }
}

}  // namespace

void dali_cmd_deal(const uint8_t* frame, uint16_t size, uint8_t) {
    if (!frame || size < 4) return;
    const uint16_t cmd = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
    const uint16_t L = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
    // The limit of 1496 plus the 4 header bytes fills the 1500-byte copy exactly. Bytes beyond the
    // stated length are allowed and ignored.
    if (static_cast<size_t>(L) + 4 > size || L > 1496) {
        FLOG(HISTORY_TYPE_DEVICE, "[UART][RX_DROP] reason:short_frame cmd:%04X len:%u size:%u", cmd, L, size);
        return;
    }
    // Work on a zero-filled copy: consumers that read a fixed count never see bytes of an
    // earlier frame or memory past this one.
    uint8_t f[1500] = {0};
    std::memcpy(f, frame, static_cast<size_t>(L) + 4);

    auto& fl = gDaliCmdFlagObj;
    // Raised before the minimum-length check, so a frame dropped there, or one with an unhandled
    // code, still counts as a sign of life. The two excluded codes do not.
    if (cmd != 0x50B4 && cmd != MCU_CMD_LAMP_STATE) fl.deviceStatusFlag = 1;
    LOG_DEBUG("[%s] cmd --->%04X", __func__, cmd);
    // Any three-byte answer carries the MCU's cache length in its last two bytes, high byte first:
    // 0x02 0x00 is 512. The length is stored before mcuResFlag is set, and the frame then goes on
    // to its handler as usual.
    if (L == 3) {
        mcuCacheLength = static_cast<uint16_t>(f[5] << 8 | f[6]);
        mcuResFlag = 1;
        LOG_DEBUG("[%s] mcuCacheLength:%d", __func__, mcuCacheLength.load());
    }
    if (L < min_length(cmd)) {
        FLOG(HISTORY_TYPE_DEVICE, "[UART][RX_DROP] reason:short_frame cmd:%04X len:%u", cmd, L);
        return;
    }
    if (answer_handler h = handler_of(cmd)) h(f, L);
}
