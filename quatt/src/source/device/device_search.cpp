// Bus search and commissioning: the per-channel search state machine over the MCU's search, the
// MCU address bitmaps, the staged and committed serial numbers, the duplicate-address list the
// search fills, and the search report messages.
#include "device/device_search.h"

#include <cJSON.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bacnet/bacnet.h"
#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/dali_search.h"
#include "dali/rf.h"
#include "device/deviceDb.h"
#include "device/device_recover.h"
#include "mqtt/mqtt_reply.h"
#include "mqttServer/mqtt_server.h"
#include "mqttServer/mqtts_server.h"
#include "panel/panel.h"

// Searches a bus channel one step at a time: each call of get_device_all runs the state held in
// cycleStatus, control gear (kind 1) before input devices (kind 2), until GET_END or
// GET_SEARCH_FAILED comes back. During a scan, serials are staged, then committed once a full
// address bitmap has arrived and no conflict is listed, then copied into the device registry and
// the database. After a scan, recovery_decision picks between reporting, scanning again and moving
// devices back to stored addresses. The lists, bitmaps and serials have their own mutexes, but
// cycleStatus and the retry counters have none, so the search must be driven by one thread at a
// time.
mqtt_search_bus_cmd_t bus_cmd_t{};
std::atomic<uint8_t> mqttSearchBusFlag{0};
std::atomic<uint8_t> conflictSecondFlag{0};
std::atomic<uint8_t> recoverSecondFlag{0};
std::atomic<uint8_t> recoverSecondCount{0};
std::atomic<uint32_t> recover_runtime_generation{0};
std::atomic<uint8_t> pubulic_set_out_addr{0};

namespace {

// ---- duplicate-address and recovery lists ------------------------------------------------

std::mutex g_dup_mutex;
// Both lists are guarded by g_dup_mutex. It is not recursive, so a function that holds it must not
// call another list function.
std::vector<duplicate_addr_t> g_duplicates;  // the conflicts a search reported
std::vector<duplicate_addr_t> g_recover;     // addresses to recover from stored serials

// Null and every text other than "dali2" count as type 1.
uint16_t kind_type(const char* kind) { return kind && std::strcmp(kind, "dali2") == 0 ? 2 : 1; }

// ---- MCU address bitmaps ---------------------------------------------------------------

struct mcu_address_bitmap_t {
    // low holds addresses 0 to 31 and high holds 32 to 63, one bit each. valid stays 0 until a
    // complete bitmap has been stored, which keeps "no answer yet" apart from "no address in use".
    uint32_t low, high;
    uint8_t valid;
};
std::mutex mcu_address_bitmap_mutex;
// Indexed by channel 0 to 3 and by type minus 1. Static storage starts zeroed, so no entry is
// valid at start-up.
mcu_address_bitmap_t mcu_address_bitmaps[4][2];

// ---- serial numbers --------------------------------------------------------------------

std::mutex public_device_sn_mutex;
// Serials of the scan in progress wait here and reach pubulic_device_sn only through
// commit_staged_search_sn, so a scan that fails halfway does not touch the committed ones.
std::vector<device_sn_t> staged_search_device_sn;
std::vector<device_sn_t> pubulic_device_sn;

// The serial itself is not part of the key: of two serials seen for one address, the first is kept
// and the second dropped.
bool same_sn_key(const device_sn_t& a, const device_sn_t& b) {
    return a.type == b.type && a.addr == b.addr && a.channel == b.channel;
}

// The 14 bytes of sn are logged in two parts, 0 to 5 as GTN and 6 to 13 as sn.
// update_all_gear_deice_sn joins all 14 into one hex string.
void log_sn(const device_sn_t& s) {
    LOG_DEBUG("[%s].....GTN:%02X%02X%02X%02X%02X%02X", "add_gear_devcie_sn", s.sn[0], s.sn[1], s.sn[2], s.sn[3],
              s.sn[4], s.sn[5]);
    LOG_DEBUG("[%s].....sn:%02X%02X%02X%02X%02X%02X%02X%02X", "add_gear_devcie_sn", s.sn[6], s.sn[7], s.sn[8],
              s.sn[9], s.sn[10], s.sn[11], s.sn[12], s.sn[13]);
}

// ---- search state ----------------------------------------------------------------------

uint8_t cycleStatus = GET_GEAR;
// Together with recoveryMsgId this names the request the retry counters belong to. get_device_all
// resets the counters when either one changes.
uint16_t recoveryChannel = 0xFFFF;
char recoveryMsgId[64] = {};
// Tested with "> 2" before being raised, so values 0, 1 and 2 each allow another round and the
// fourth attempt is refused. Conflicts, deletions and scans that must be repeated without serials
// all draw on the same budget.
uint8_t conflictRetries[2] = {0, 0};  // [0] gear, [1] input devices
uint8_t recoveryPasses[2] = {0, 0};
// Counts failed temporary-address preparations across calls. It has to outlive a single step
// because each failure leads to a new scan before the next try.
uint8_t gearTempPrepareRetry = 0;
uint8_t deviceTempPrepareRetry = 0;

auto& flags() { return gDaliCmdFlagObj; }

// ---- reports ---------------------------------------------------------------------------

void publish(const mqtt_search_bus_cmd_t& cmd, const char* text) {
    // A descriptor of zero or less means there is no client to answer, so the message is dropped
    // silently.
    if (cmd.ClientFd <= 0 || !text) return;
    int len = static_cast<int>(std::strlen(text));
    // The encrypted path needs both a request marked for it and the service switched on. Otherwise
    // the plain publisher is used.
    if (cmd.mqtt_type && function_infor.enable_mqtts_flag.load())
        mqtts_publish_with_qos(cmd.ClientFd, mqtt_server_public.clientSubTopic, text, len, 0, 0, 1);
    else
        mqtt_publish_with_qos(cmd.ClientFd, mqtt_server_public.clientSubTopic, text, len);
}

// root stays with the caller, who must delete it. If printing fails, nothing is sent and the
// caller is not told.
void publish_json(const mqtt_search_bus_cmd_t& cmd, cJSON* root) {
    char* text = cJSON_Print(root);
    if (text) {
        std::printf("mqtt send clientFd:%d,len:%d\n", cmd.ClientFd, static_cast<int>(std::strlen(text)));
        publish(cmd, text);
        cJSON_free(text);
    }
}

// The caller owns the returned tree. A negative status leaves searchStatus out, so that a caller
// can append it after the data or decide not to send at all.
cJSON* search_message(const mqtt_search_bus_cmd_t& cmd, const char* searchFlag, bool with_channel, int status) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "cmd", "searchDevRes");
    cJSON_AddStringToObject(root, "msgId", cmd.msgid);
    cJSON_AddStringToObject(root, "searchFlag", searchFlag);
    if (with_channel) cJSON_AddNumberToObject(root, "channel", cmd.channel);
    cJSON_AddStringToObject(root, "gwSn", board_common_infor.boardSn);
    if (status >= 0) cJSON_AddNumberToObject(root, "searchStatus", status);
    return root;
}

// Only panel types differ between the lists: FOUND gives properties 1, 2, REPORT gives 1, 2, 3 and
// LISTING gives 1, 3, 2.
enum property_list_e { PROPS_FOUND, PROPS_REPORT, PROPS_LISTING };

// false for a type without a property list.
bool fill_properties(cJSON* arr, uint16_t t, property_list_e list) {
    switch (t) {
        case DEV_TYPE_SWITCH: mqtt_reply_property(arr, 20, "bool"); return true;
        case DEV_TYPE_DIMMER: mqtt_reply_property(arr, 20, "bool"); mqtt_reply_property(arr, 22, "uint16"); return true;
        case DEV_TYPE_CCT:
            mqtt_reply_property(arr, 20, "bool"); mqtt_reply_property(arr, 22, "uint16"); mqtt_reply_property(arr, 23, "uint16");
            return true;
        case DEV_TYPE_RGB:
        case DEV_TYPE_XY:
            mqtt_reply_property(arr, 20, "bool"); mqtt_reply_property(arr, 22, "uint16"); mqtt_reply_property(arr, 24, "string");
            return true;
        case DEV_TYPE_RGBW:
            mqtt_reply_property(arr, 20, "bool"); mqtt_reply_property(arr, 22, "uint16"); mqtt_reply_property(arr, 24, "string");
            mqtt_reply_property(arr, 21, "uint8");
            return true;
        case DEV_TYPE_RGBWA:
            mqtt_reply_property(arr, 20, "bool"); mqtt_reply_property(arr, 22, "uint16"); mqtt_reply_property(arr, 24, "string");
            mqtt_reply_property(arr, 27, "uint8"); mqtt_reply_property(arr, 21, "uint8");
            return true;
        case DEV_TYPE_MOTION: mqtt_reply_property(arr, 20, "bool"); return true;
        case DEV_TYPE_ILLUMINANCE: mqtt_reply_property(arr, 22, "uint16"); return true;
        default: break;
    }
    // Types handled by the switch have returned by now. What is neither in the switch nor a panel
    // leaves arr empty and yields false.
    if (!is_panel_type(t)) return false;
    mqtt_reply_property(arr, 1, "bool");
    if (list == PROPS_FOUND) {
        mqtt_reply_property(arr, 2, "bool");
    } else if (list == PROPS_REPORT) {
        mqtt_reply_property(arr, 2, "bool");
        mqtt_reply_property(arr, 3, "bool");
    } else {
        mqtt_reply_property(arr, 3, "bool");
        mqtt_reply_property(arr, 2, "bool");
    }
    return true;
}

// One item; nullptr when the type has no property list and skip_empty is set.
cJSON* device_item(const device_infor_class& d, bool online, property_list_e list, bool skip_empty) {
    // props belongs to this function until it is attached to item, so the early return has to
    // delete it.
    cJSON* props = cJSON_CreateArray();
    bool known = fill_properties(props, d.mDevType, list);
    if (!known && skip_empty) {
        cJSON_Delete(props);
        return nullptr;
    }
    cJSON* item = cJSON_CreateObject();
    char type[16];
    // Input devices with an instance value of 2 or more get the instance as a suffix, counted from
    // one: instanceNo 0 adds "01". The mask keeps the suffix at two digits, so 255 wraps to "00".
    if (d.dt == 2 && d.instanceValue >= 2)
        std::snprintf(type, sizeof type, "%04X%02X", d.mDevType, static_cast<unsigned>(d.instanceNo + 1) & 0xFF);
    else
        std::snprintf(type, sizeof type, "%04X", d.mDevType);
    cJSON_AddStringToObject(item, "devType", type);
    cJSON_AddNumberToObject(item, "channel", d.channel);
    cJSON_AddNumberToObject(item, "address", d.mDevAddr);
    cJSON_AddStringToObject(item, "status", online ? "online" : "offline");
    cJSON_AddStringToObject(item, "name", d.devName);
    cJSON_AddStringToObject(item, "devSn", d.devSn);
    cJSON_AddItemToObject(item, "property", props);
    return item;
}

void publish_conflicts(const mqtt_search_bus_cmd_t& cmd) {
    std::vector<duplicate_addr_t> copy;
    {
        // The list is copied so that building and sending the message does not hold up a search
        // that is adding conflicts.
        std::lock_guard<std::mutex> lock(g_dup_mutex);
        copy = g_duplicates;
    }
    if (copy.empty()) return;
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "cmd", "AddrConflicts");
    cJSON_AddStringToObject(root, "msgId", cmd.msgid);
    cJSON_AddNumberToObject(root, "channel", cmd.channel);
    cJSON_AddStringToObject(root, "gwIp", board_common_infor.ipAddr);
    cJSON_AddStringToObject(root, "gwSn", board_common_infor.boardSn);
    cJSON* data = cJSON_AddArrayToObject(root, "data");
    for (const auto& d : copy) {
        cJSON* e = cJSON_CreateObject();
        cJSON_AddStringToObject(e, "devType", d.type == 2 ? "dali2" : "dali");
        cJSON_AddNumberToObject(e, "address", d.address);
        cJSON_AddItemToArray(data, e);
    }
    publish_json(cmd, root);
    cJSON_Delete(root);
}

// The channel report of one kind (1 gear, 2 input devices) after its search.
void channel_report(const mqtt_search_bus_cmd_t& cmd, uint8_t kind) {
    publish_conflicts(cmd);
    uint16_t ch = cmd.channel;
    cJSON* root = search_message(cmd, "busDevice", true, -1);
    cJSON* data = cJSON_AddArrayToObject(root, "data");
    int items = 0;
    struct pending_default_t {
        device_infor_class infor;
        device_parame_t par;
        bool panel;
    };
    std::vector<pending_default_t> defaults;
    {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        bus_channel_t* bc = find_bus_channel(ch);
        for (channel_device_t* d = bc ? bc->channel_device : nullptr; d; d = d->next) {
            device_infor_class& inf = d->mDeviceInfor;
            // A device at a conflicted address is marked so that insert_copy_addr_sn_db below is
            // skipped for it: with several devices answering there, its pairing of address and
            // serial cannot be relied on.
            if (judge_all_duplicate_addr(ch, kind, inf.mDevAddr)) d->isRecoverFlag = 1;
            bool gear = is_gear_type(inf.mDevType);
            if (kind == 1 && !gear) continue;
            if (kind == 2 && !(inf.mDevType == DEV_TYPE_MOTION || inf.mDevType == DEV_TYPE_ILLUMINANCE ||
                               is_panel_type(inf.mDevType)))
                continue;
            // Only entries inserted as new receive defaults, so devices that were already known
            // keep their settings. The key times are set before the copy is taken, which lets the
            // copy carry them to the database write further down.
            if (kind == 2 && d->device_source_state_e == FROM_NEW_INSERT) {
                bool panel = is_panel_type(inf.mDevType);
                if (panel) {
                    d->device_paramer.keyShortTime = 20;
                    d->device_paramer.keyDoubleTime = 20;
                    d->device_paramer.keyLongTime = 10;
                }
                if (panel || inf.mDevType == DEV_TYPE_MOTION) defaults.push_back({inf, d->device_paramer, panel});
            }
            if (!d->isRecoverFlag) insert_copy_addr_sn_db(inf, kind);
            if (kind == 1)
                LOG_DEBUG("devtype:%04X,device_source_state_e:%d", inf.mDevType, d->device_source_state_e);
            else
                std::printf("mDevType:%04X,addr:%d\n", inf.mDevType, inf.mDevAddr);
            // Types without a property list give nullptr and are left out of both the message and
            // the item count.
            cJSON* item = device_item(inf, d->onoffline != 0, kind == 1 ? PROPS_LISTING : PROPS_REPORT, true);
            if (item) {
                cJSON_AddItemToArray(data, item);
                ++items;
            }
        }
    }
    // Defaults of new input devices are written once the search has released the link.
    for (const auto& p : defaults) {
        // p holds copies, so the registry may change or drop the device meanwhile without making
        // this reference dangle.
        const device_infor_class& inf = p.infor;
        uint8_t ch8 = static_cast<uint8_t>(inf.channel), a = static_cast<uint8_t>(inf.mDevAddr);
        if (p.panel) {
            setDali2PanelTime(0, ch8, a, 20);
            setDali2PanelTime(1, ch8, a, 20);
            setDali2PanelTime(2, ch8, a, 5);
            panel_paramer_insert_db(inf, p.par);
        } else {
            // The short address moves up one bit and the lowest bit is set, as a DALI address byte
            // requires: address 5 becomes 11.
            set_onoff_dali2_event(static_cast<uint8_t>(a * 2 + 1), ch8, inf.instanceNo, 98);
        }
    }
    // With no items nothing is sent here, so an empty channel produces no busDevice message with
    // searchStatus 3 from this function. Conflicts, if there were any, have already gone out.
    if (items > 0) {
        cJSON_AddNumberToObject(root, "searchStatus", 3);
        publish_json(cmd, root);
    }
    cJSON_Delete(root);
}

// ---- listing ("exited") -----------------------------------------------------------------

struct listed_t {
    device_infor_class infor;
    uint8_t online;
};

// Takes a consistent copy of the registry, then sends it page by page without holding the lock.
// Returns 0 once everything is sent, or -1 when no stable copy could be made or a message could
// not be printed. In the latter case earlier pages may already be with the client.
int registry_listing(const mqtt_search_bus_cmd_t& cmd) {
    if (duplicate_addr_count() > 0) {
        publish_conflicts(cmd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::pair<uint16_t, std::vector<listed_t>>> snapshot;
    bool ok = false;
    for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
        // The generation is read before the devices are counted. If it differs when the lock is
        // taken again, the counts are stale and the attempt starts over.
        uint32_t gen = public_bus_device_generation.load();
        std::vector<std::pair<uint16_t, size_t>> counts;
        {
            std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
            for (bus_channel_t* bc = public_bus_device.bus_channel; bc; bc = bc->next) {
                size_t n = 0;
                for (channel_device_t* d = bc->channel_device; d; d = d->next) ++n;
                counts.emplace_back(bc->channel, n);
            }
        }
        snapshot.clear();
        // Memory is reserved between the two locked sections, so the copy below can fill the
        // vectors without reallocating while other threads wait for the registry.
        for (auto& [ch, n] : counts) {
            snapshot.emplace_back(ch, std::vector<listed_t>());
            snapshot.back().second.reserve(n);
        }
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        // continue releases the lock and uses up one of the four attempts.
        if (gen != public_bus_device_generation.load()) continue;
        size_t i = 0;
        bool changed = false;
        for (bus_channel_t* bc = public_bus_device.bus_channel; bc && !changed; bc = bc->next, ++i) {
            // Channels are matched by position as well as by number, since the counts were taken
            // in list order. A new or moved channel invalidates the copy.
            if (i >= snapshot.size() || snapshot[i].first != bc->channel) {
                changed = true;
                break;
            }
            for (channel_device_t* d = bc->channel_device; d; d = d->next)
                snapshot[i].second.push_back({d->mDeviceInfor, d->onoffline});
            if (snapshot[i].second.size() != counts[i].second) changed = true;
        }
        // The comparison of i catches channels missing from the end of the list. The loop simply
        // stops early then, and the leftover empty records would otherwise pass as channels
        // without devices.
        ok = !changed && i == snapshot.size();
    }
    if (!ok) {
        LOG_INFO("MQTT device list snapshot failed; retry request");
        return -1;
    }
    for (const auto& [ch, records] : snapshot) {
        size_t start = 0;
        // A do-while makes a channel without devices still produce one message with an empty data
        // array. 35 records go out as three pages: 0 to 15, 16 to 31 and 32 to 34. A page can hold
        // fewer than 16 items because types without a property list are skipped.
        do {
            cJSON* root = search_message(cmd, "exited", true, 3);
            cJSON* data = cJSON_AddArrayToObject(root, "data");
            size_t end = std::min(records.size(), start + 16);
            for (size_t k = start; k < end; ++k) {
                const auto& r = records[k];
                cJSON* item = device_item(r.infor, r.online != 0, PROPS_LISTING, true);
                if (item) cJSON_AddItemToArray(data, item);
            }
            char* text = cJSON_Print(root);
            cJSON_Delete(root);
            if (!text) return -1;
            publish(cmd, text);
            cJSON_free(text);
            start = end;
        } while (start < records.size());
    }
    // The closing message carries searchStatus 1, no channel and an empty data array, which sets
    // it apart from the pages with status 3.
    cJSON* root = search_message(cmd, "exited", false, 1);
    cJSON_AddArrayToObject(root, "data");
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    if (!text) return -1;
    publish(cmd, text);
    cJSON_free(text);
    // Reached only after the whole listing has been sent.
    bacnetRequestRefresh();
    return 0;
}

// ---- search steps ----------------------------------------------------------------------

void clear_findings(uint16_t ch, uint8_t kind) {
    // Everything the last scan found must go before a new one, or old registry entries and
    // conflicts would mix with fresh results. The recovery list is left alone, because it holds
    // the addresses the new scan is to be compared with.
    clear_device_all_cache(ch, kind);
    clear_all_duplicate_addr(kind == 1 ? "dali" : "dali2");
    delete_gear_device_sn_all();
}

// Sends the incomplete report and hands back the failure code. cycleStatus and the counters stay
// as they are.
int fail(const mqtt_search_bus_cmd_t& cmd, uint8_t kind) {
    report_recovery_incomplete(cmd, kind);
    return GET_SEARCH_FAILED;
}

void reset_recovery_counters() {
    recoveryPasses[0] = recoveryPasses[1] = 0;
    conflictRetries[0] = conflictRetries[1] = 0;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Conflict and recovery decision of one kind; returns true when the report is to be sent.
bool recovery_decision(const mqtt_search_bus_cmd_t& cmd, uint8_t kind, int* result) {
    // A false return tells the caller not to report: either cycleStatus already names the next
    // step, or the search has failed. *result is written only on failure, so the caller must give
    // it a value first. Conflicts are dealt with before recovery, since an address shared by two
    // devices cannot serve as the start or target of a move.
    uint16_t ch = cmd.channel;
    int k = kind - 1;
    const char* kname = kind == 1 ? "gear" : "device";
    uint8_t retry_state = kind == 1 ? GET_GEAR : GET_DEVICE;
    uint8_t end_state = kind == 1 ? SET_RECOVER_GEAR_END : SET_RECOVER_DEVICE_END;
    uint8_t recover_state = kind == 1 ? SET_RECOVER_GEAR_ADDR : SET_RECOVER_DEVICE_ADDR;
    // A reference, so that the count survives into the next call instead of being lost with this
    // step.
    uint8_t& temp_retry = kind == 1 ? gearTempPrepareRetry : deviceTempPrepareRetry;

    if (duplicate_addr_has(ch, kind)) {
        // Any other searchFlag just reports the conflict and leaves the bus as it is.
        if (cmd.searchFlag != 1) return true;
        if (conflictRetries[k] > 2) {
            FLOG(HISTORY_TYPE_DEVCIE, "%s conflict remains after %d redistribution rounds; stop search channel:%d",
                 kname, 3, ch);
            *result = fail(cmd, kind);
            return false;
        }
        // Rounds 1, 2 and 3 clear the findings and scan again. The next conflict finds the counter
        // at 3 and ends the search above.
        ++conflictRetries[k];
        FLOG(HISTORY_TYPE_DEVCIE, "%s conflict blocks address recovery; redistribute round:%d/%d channel:%d", kname,
             conflictRetries[k], 3, ch);
        clear_findings(ch, kind);
        cycleStatus = retry_state;
        return false;
    }
    // This has to come before has_recover_addr, which looks only at the list in memory.
    if (cmd.searchFlag == 1) copy_recover_sn_from_db(ch, kind);
    if (!has_recover_addr(ch, kind)) return true;
    if (kind == 1 && flags().deleteGearFlag.load()) {
        // The flag is consumed before scanning again. Left set, it would send the next pass round
        // once more.
        flags().deleteGearFlag.store(0);
        cycleStatus = GET_GEAR;
        return false;
    }
    disply_dulicate_recover_addr("recover");
    // Zero means nothing is left to move and the report can go out, a negative value means the
    // snapshot cannot be used and a new scan is needed, and a positive value leads on to temporary
    // addresses.
    int r = judge_source_recover_addr(ch, kind);
    LOG_DEBUG(kind == 1 ? "judge_source_recover_addr gear ret:%d" : "judge_source_recover_addr device Res:%d", r);
    if (r == 0) return true;
    if (recoveryPasses[k] > 2) {
        // The report reads the recovery list, so it must be sent before the list is cleared.
        // *result is not changed, so the search goes on with the end state of this kind instead of
        // failing.
        report_recovery_incomplete(cmd, kind);
        clear_recover_addr(ch, kind == 1 ? "dali" : "dali2");
        cycleStatus = end_state;
        return false;
    }
    // Counted for rescans and for real moves alike, so a channel that keeps giving bad snapshots
    // also runs out after three passes.
    ++recoveryPasses[k];
    if (r < 0) {
        clear_findings(ch, kind);
        cycleStatus = retry_state;
        LOG_DEBUG("invalid %s recovery snapshot; rescan channel:%d", kname, ch);
        return false;
    }
    if (get_tmp_addr_device_list(ch, kind) >= 0) {  // 1: a deletion the recovery steps wait for
        temp_retry = 0;
        pause_ms(200);
        cycleStatus = recover_state;
        return false;
    }
    // The first and second failure lead to a new scan. The third resets the counter and returns
    // true, so the search finishes without recovery instead of looping.
    ++temp_retry;
    LOG_DEBUG("%s temporary address preparation failed channel:%d,retry:%d", kname, ch, temp_retry);
    clear_findings(ch, kind);
    if (temp_retry > 2) {
        LOG_DEBUG("%s recovery deferred after temporary address retries channel:%d", kname, ch);
        temp_retry = 0;
        return true;
    }
    cycleStatus = retry_state;
    return false;
}

int gear_search_end(const mqtt_search_bus_cmd_t& cmd) {
    // The default next state. The branches below change it when another scan is needed.
    cycleStatus = REPORT_GEAR;
    // Keeps one scan from using up two retries. If the counter stands at 2 and a deletion raises
    // it to 3, the conflict check below would otherwise fail the search although this round has
    // just been granted.
    bool counted = false;
    if (flags().deleteGearFlag.load()) {
        if (conflictRetries[0] > 2) return GET_SEARCH_FAILED;
        ++conflictRetries[0];
        counted = true;
        flags().deleteGearFlag.store(0);
        cycleStatus = GET_GEAR;
    }
    if (cmd.searchFlag == 1) {
        // Counts conflicts of both kinds on all channels, unlike the check by channel and kind in
        // recovery_decision.
        if (duplicate_addr_count() > 0) {
            if (!counted && conflictRetries[0] > 2) return fail(cmd, 1);
            if (!counted) ++conflictRetries[0];
            clear_findings(cmd.channel, 1);
            cycleStatus = GET_GEAR;
            return GET_GEAR_PAR_END;
        }
        return GET_GEAR_END;
    }
    // This overrides a rescan requested by the deletion flag above: with searchFlag 0, existing
    // conflicts or recovery entries are reported rather than searched again.
    if (cmd.searchFlag == 0 && (duplicate_addr_count() > 0 || has_recover_addr(cmd.channel, 1))) {
        disply_dulicate_recover_addr("recover");
        LOG_DEBUG("[%s] devcie have conflict retrun!!!!!", "get_device_all");
        cycleStatus = REPORT_GEAR;
    }
    return GET_GEAR_END;
}

// Runs one state per call and leaves the next one in cycleStatus. The return value tells the
// caller about progress or the end, and it may differ from the state that will run next.
int search_step(const mqtt_search_bus_cmd_t& cmd) {
    uint16_t ch = cmd.channel;
    switch (cycleStatus) {
        case GET_GEAR: {
            // Type 2 searches input devices only. The gear stage is skipped together with its end
            // state, so the flags that state would reset are reset here.
            if (cmd.searchType == 2) {
                recoverSecondCount.store(0);
                recoverSecondFlag.store(0);
                conflictSecondFlag.store(0);
                ++recover_runtime_generation;
                cycleStatus = GET_DEVICE;
                return GET_GEAR;
            }
            // Radio channels have no serials to commit, so a finished search goes directly to the
            // report. Until the result is positive, the same state is polled again.
            if (ch > 4) {
                if (search_rf_device(ch) > 0) cycleStatus = REPORT_GEAR;
                return GET_GEAR;
            }
            int r = search_gear_dali_task(0x5001, ch, 24);
            // Zero means the scan is still running. The state is unchanged, so the next call
            // continues it.
            if (r == 0) return GET_GEAR;
            LOG_DEBUG("search_gear_dali_task ret:%d", r);
            // Result 2 asks for a pass without serials. Staged and committed serials and the
            // cached devices are dropped first, so nothing of the broken scan is left for the next
            // one.
            if (r == 2) {
                discard_staged_search_sn(ch, 1);
                delete_gear_device_sn_all();
                clear_device_all_cache(ch, 1);
                if (conflictRetries[0] > 2) return fail(cmd, 1);
                ++conflictRetries[0];
                cycleStatus = GET_GEAR_NO_SN;
            } else {
                pubulic_set_out_addr.store(0);
                // The registry is updated only after a successful commit. A negative result means
                // the bitmap was missing or a conflict exists, while 0 is a success with no
                // serials to move.
                if (commit_staged_search_sn(ch, 1) >= 0) update_all_gear_deice_sn(ch, 1);
                cycleStatus = GET_GEAR_END;
            }
            return GET_GEAR;
        }
        case GET_GEAR_NO_SN:
            // What this pass finds is not reported: the cache is cleared and the full search is
            // started again. The retry counted before entering this state is what bounds the loop.
            if (search_gear_dali_task(0x5001, ch, 0) > 0) {
                clear_device_all_cache(ch, 1);
                cycleStatus = GET_GEAR;
            }
            return GET_GEAR_NO_SN;
        case GET_GEAR_END:
            return gear_search_end(cmd);
        case SET_RECOVER_GEAR_ADDR:
            // Result 0 keeps the state, so the step is polled until it finishes. Results other
            // than 0 and 2 end recovery without another scan.
            switch (set_recover_addr_step(ch, 1)) {
                case 0: break;
                case 2: clear_findings(ch, 1); cycleStatus = GET_GEAR; break;  // verify by a new search
                default: cycleStatus = SET_RECOVER_GEAR_END; break;
            }
            return SET_RECOVER_GEAR_ADDR;
        case SET_RECOVER_GEAR_END: {
            gearTempPrepareRetry = 0;
            recoverSecondCount.store(0);
            recoverSecondFlag.store(0);
            conflictSecondFlag.store(0);
            cycleStatus = GET_DEVICE;
            // With searchFlag 0 the conflicts stay in the list after the search, so they can still
            // be looked up by address.
            if (cmd.searchFlag != 0) clear_all_duplicate_addr("dali");
            clear_recover_addr(ch, "dali");
            device_infor_class all{};
            all.channel = ch;
            all.mDevAddr = 255;
            delete_copy_addr_sn_db(all, 1);
            ++recover_runtime_generation;
            // Type 1 searches gear only, so this replaces the GET_DEVICE set above and goes
            // directly to the final state.
            if (cmd.searchType == 1) cycleStatus = GET_GEAR_STATUS_END;
            return SET_RECOVER_GEAR_END;
        }
        case REPORT_GEAR: {
            int result = REPORT_GEAR;
            // The end state is set only when the decision was to report. On false,
            // recovery_decision has chosen the next state itself and it must not be overwritten.
            if (recovery_decision(cmd, 1, &result)) {
                cycleStatus = SET_RECOVER_GEAR_END;
                channel_report(cmd, 1);
            }
            return result == GET_SEARCH_FAILED ? GET_SEARCH_FAILED : GET_GEAR_END;
        }
        case GET_DEVICE: {
            if (ch > 4) {
                // A radio node reports control gear only: its input-device stage is over at once.
                cycleStatus = SET_RECOVER_DEVICE_END;
                return GET_DEVICE;
            }
            int r = search_gear_dali_task(0x5002, ch, 24);
            // As in the gear stage, zero keeps the state and the scan is continued by the next
            // call.
            if (r == 0) return GET_GEAR;
            if (r == 2) {
                discard_staged_search_sn(ch, 2);
                delete_gear_device_sn_all();
                clear_device_all_cache(ch, 2);
                if (conflictRetries[1] > 2) return fail(cmd, 2);
                ++conflictRetries[1];
                cycleStatus = GET_DEVICE_NO_SN;
            } else {
                pubulic_set_out_addr.store(0);
                if (commit_staged_search_sn(ch, 2) >= 0) update_all_gear_deice_sn(ch, 2);
                LOG_DEBUG("++++++++++++++get device ret:%d", r);
                cycleStatus = GET_DEVICE_END;
            }
            return GET_DEVICE;
        }
        case GET_DEVICE_NO_SN:
            if (search_gear_dali_task(0x5002, ch, 0) > 0) {
                clear_device_all_cache(ch, 2);
                cycleStatus = GET_DEVICE;
            }
            return GET_DEVICE_NO_SN;
        case GET_DEVICE_END: {
            // Set before the deletion check and recovery_decision, because both may replace it.
            // Assigning it afterwards would cancel a rescan or a recovery they asked for.
            cycleStatus = SET_RECOVER_DEVICE_END;
            if (flags().deleteGearFlag.load()) {
                if (conflictRetries[1] > 2) return GET_SEARCH_FAILED;
                ++conflictRetries[1];
                flags().deleteGearFlag.store(0);
                cycleStatus = GET_DEVICE;
                return GET_DEVICE_END;
            }
            int result = GET_DEVICE_END;
            if (recovery_decision(cmd, 2, &result)) channel_report(cmd, 2);
            return result == GET_SEARCH_FAILED ? GET_SEARCH_FAILED : GET_DEVICE_END;
        }
        case SET_RECOVER_DEVICE_ADDR:
            switch (set_recover_addr_step(ch, 2)) {
                case 0: break;
                case 2: clear_findings(ch, 2); cycleStatus = GET_DEVICE; break;  // verify by a new search
                default: cycleStatus = SET_RECOVER_DEVICE_END; break;
            }
            return SET_RECOVER_DEVICE_ADDR;
        case SET_RECOVER_DEVICE_END: {
            deviceTempPrepareRetry = 0;
            // Input devices follow the same rule as gear: only a search with a non-zero searchFlag
            // forgets its conflicts.
            if (cmd.searchFlag != 0) clear_all_duplicate_addr("dali2");
            clear_recover_addr(ch, "dali2");
            recoverSecondFlag.store(0);
            recoverSecondCount.store(0);
            conflictSecondFlag.store(0);
            cycleStatus = GET_GEAR_STATUS_END;
            device_infor_class all{};
            all.channel = ch;
            all.mDevAddr = 255;
            delete_copy_addr_sn_db(all, 2);
            ++recover_runtime_generation;
            return SET_RECOVER_DEVICE_END;
        }
        case GET_GEAR_STATUS_END:
            cycleStatus = GET_GEAR;
            // Together with the return to GET_GEAR this lets a repeated request with the same
            // message id start with full retry budgets.
            reset_recovery_counters();
            return GET_END;
        default:
            return GET_END;
    }
}

}  // namespace

// ---- lists --------------------------------------------------------------------------------

int public_duplicate_addr_add(duplicate_addr_t dup, int type, int flag) {
    // Type 0 adds to the conflict list and type 1 to the recovery list. Returns 1 when the entry
    // was added and 0 when the type is unknown or the entry was refused.
    if (type != 0 && type != 1) return 0;
    // The vector owns the entries, so a pointer left over from a caller's linked list must not be
    // stored. The serial is terminated as well, since it is compared with strcmp from here on.
    dup.next = nullptr;
    dup.sn[sizeof dup.sn - 1] = 0;
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    auto& list = type == 1 ? g_recover : g_duplicates;
    if (type == 1) LOG_DEBUG("recoverAddr addr:%d", dup.address);
    LOG_DEBUG("[%s] devtype:%s,addr:%d\n", "duplicate_addr_add", dup.devType, dup.address);
    // An entry with a serial is blocked only by one at the same place without a serial or with
    // the same serial; two devices with different serials at one address are both kept.
    for (const auto& e : list) {
        if (e.channel != dup.channel || e.type != dup.type || e.address != dup.address) continue;
        // With address 5 listed under serial "AA", a second "AA" or an entry without a serial is
        // refused, while "BB" is added. Once an entry without a serial is in place, everything
        // else at that address is refused.
        if (!dup.sn[0] || !e.sn[0] || std::strcmp(e.sn, dup.sn) == 0) return 0;
    }
    list.push_back(dup);
    // The database write runs while g_dup_mutex is held, so insert_recover_sn_db must not call
    // back into the list functions, or the thread would block itself.
    if (type == 1 && flag) {
        device_infor_class d{};
        d.channel = dup.channel;
        d.mDevAddr = dup.address;
        d.dt = static_cast<uint8_t>(dup.type);
        std::snprintf(d.devSn, sizeof d.devSn, "%s", dup.sn);
        insert_recover_sn_db(d);
    }
    return 1;
}

// Returns copies, so the caller can loop over them, or delete the originals, without holding the
// lock.
std::vector<duplicate_addr_t> recover_addr_entries(uint16_t channel, uint16_t type) {
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    std::vector<duplicate_addr_t> out;
    for (const auto& e : g_recover)
        if (e.channel == channel && e.type == type) out.push_back(e);
    return out;
}

// Picks the oldest matching entry, as the list keeps insertion order. Returns 0 on success. On -1,
// *out is untouched.
int copy_first_recover_addr(uint16_t channel, uint16_t type, duplicate_addr_t* out) {
    if (!out) return -1;
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    for (const auto& e : g_recover)
        if (e.channel == channel && e.type == type) {
            *out = e;
            out->next = nullptr;
            return 0;
        }
    return -1;
}

// The serial must match too, because two entries with different serials may share an address and
// only the one dealt with may go. Returns 1 when removed, otherwise -1.
int delete_recover_addr_record(const duplicate_addr_t* entry) {
    if (!entry) return -1;
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    for (auto it = g_recover.begin(); it != g_recover.end(); ++it)
        if (it->channel == entry->channel && it->type == entry->type && it->address == entry->address &&
            std::strcmp(it->sn, entry->sn) == 0) {
            g_recover.erase(it);
            return 1;
        }
    return -1;
}

int recover_target_address_exists(uint16_t channel, uint16_t type, uint16_t address) {
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    for (const auto& e : g_recover)
        if (e.channel == channel && e.type == type && e.address == address) return 1;
    return 0;
}

int duplicate_address_exists(uint16_t channel, uint16_t type, uint16_t address) {
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    for (const auto& e : g_duplicates)
        if (e.channel == channel && e.type == type && e.address == address) return 1;
    return 0;
}

void disply_dulicate_recover_addr(const char* type) {
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    LOG_DEBUG("[%s]-----", "disply_dulicate_recover_addr");
    if (type && std::strcmp(type, "recover") == 0) {
        for (const auto& e : g_recover)
            LOG_DEBUG("[%s]=====recover addr:%d,sn:%s", "disply_dulicate_recover_addr", e.address, e.sn);
    } else {
        for (const auto& e : g_duplicates)
            LOG_DEBUG("[%s]=====duplicat addr:%d", "disply_dulicate_recover_addr", e.address);
    }
}

// Removes the conflicts of this kind on all channels, whereas clear_recover_addr is limited to one
// channel.
void clear_all_duplicate_addr(const char* kind) {
    uint16_t t = kind_type(kind);
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    std::erase_if(g_duplicates, [&](const duplicate_addr_t& d) { return d.type == t; });
}

int duplicate_addr_count() {
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    return static_cast<int>(g_duplicates.size());
}

int duplicate_addr_has(uint16_t channel, uint16_t type) {
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    for (const auto& d : g_duplicates)
        if (d.channel == channel && d.type == type) return 1;
    return 0;
}

// Returns how many entries were removed. That can be more than one, since devices with different
// serials at the same address are listed separately.
int take_duplicate_device_address(uint16_t channel, uint8_t kind, uint16_t address) {
    if (kind != 1 && kind != 2) return 0;
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    return static_cast<int>(std::erase_if(g_duplicates, [&](const duplicate_addr_t& d) {
        return d.channel == channel && d.type == kind && d.address == address;
    }));
}

int has_recover_addr(uint16_t channel, uint16_t type) {
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    for (const auto& d : g_recover)
        if (d.channel == channel && d.type == type) return 1;
    return 0;
}

void clear_recover_addr(uint16_t channel, const char* kind) {
    uint16_t t = kind_type(kind);
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    std::erase_if(g_recover, [&](const duplicate_addr_t& d) { return d.channel == channel && d.type == t; });
}

// Called while the registry lock, and in update_all_gear_deice_sn also the serial lock, is held.
// g_dup_mutex therefore comes last in the lock order, and neither of the others may be taken while
// holding it.
int judge_all_duplicate_addr(uint16_t channel, uint16_t type, uint16_t addr) {
    std::lock_guard<std::mutex> lock(g_dup_mutex);
    for (const auto& d : g_duplicates) {
        if (d.channel == channel && d.type == type && d.address == addr) {
            LOG_DEBUG("[%s]----------", "judge_all_duplicate_addr");
            return 1;
        }
    }
    return 0;
}

// ---- bitmaps --------------------------------------------------------------------------------

void reset_mcu_address_bitmap(uint16_t channel, uint8_t type) {
    if ((type != 1 && type != 2) || channel > 3) return;
    std::lock_guard<std::mutex> lock(mcu_address_bitmap_mutex);
    // This also clears valid, so serials of this channel and type cannot be committed until a new
    // bitmap arrives.
    mcu_address_bitmaps[channel][type - 1] = {};
}

int update_mcu_address_bitmap(uint16_t channel, uint8_t type, const uint8_t* bitmap, int length) {
    // All 8 bytes are needed for 64 addresses. A shorter answer is refused and the previous bitmap
    // stays.
    if ((type != 1 && type != 2) || channel > 3 || !bitmap || length < 8) return -1;
    uint32_t low = 0, high = 0;
    // Starting from the highest byte puts byte 0 in the lowest bits. A value of 0x05 in bitmap[0]
    // marks addresses 0 and 2, and 0x01 in bitmap[4] marks address 32.
    for (int i = 3; i >= 0; --i) {
        low = (low << 8) | bitmap[i];
        high = (high << 8) | bitmap[4 + i];
    }
    {
        std::lock_guard<std::mutex> lock(mcu_address_bitmap_mutex);
        mcu_address_bitmaps[channel][type - 1] = {low, high, 1};
    }
    FLOG(HISTORY_TYPE_DEVCIE, "MCU address bitmap channel:%d,type:%d,high:%08X,low:%08X", channel, type, high, low);
    return 0;
}

// Returns 1 for occupied, 0 for free and -1 for unknown or out of range. Callers must check for -1
// explicitly, since it would pass as true in a plain condition.
int mcu_address_occupied(uint16_t channel, uint8_t type, uint8_t address) {
    if (address >= 64 || channel > 3 || (type != 1 && type != 2)) return -1;
    std::lock_guard<std::mutex> lock(mcu_address_bitmap_mutex);
    const auto& b = mcu_address_bitmaps[channel][type - 1];
    if (!b.valid) return -1;
    uint32_t word = address < 32 ? b.low : b.high;
    // Address 35 is looked up in the high word at bit 3.
    return (word >> (address % 32)) & 1;
}

// ---- serial numbers --------------------------------------------------------------------------

int stage_search_device_sn(device_sn_t sn) {
    sn.next = nullptr;
    std::lock_guard<std::mutex> lock(public_device_sn_mutex);
    // The first serial staged for an address wins. A repeat is ignored and also returns 0, so the
    // caller cannot tell the two cases apart.
    for (const auto& e : staged_search_device_sn)
        if (same_sn_key(e, sn)) return 0;
    staged_search_device_sn.push_back(sn);
    log_sn(sn);
    return 0;
}

void discard_staged_search_sn(uint16_t channel, uint8_t type) {
    std::lock_guard<std::mutex> lock(public_device_sn_mutex);
    std::erase_if(staged_search_device_sn,
                  [&](const device_sn_t& s) { return s.channel == channel && s.type == type; });
}

// Replaces the committed serials of one channel and type with the staged ones. Returns the number
// moved, -2 when no complete bitmap exists and -1 when the channel has a conflict. Both failures
// discard the staged serials but leave the committed ones as they were.
int commit_staged_search_sn(uint16_t channel, uint8_t type) {
    bool valid = (type == 1 || type == 2) && channel <= 3;
    if (valid) {
        std::lock_guard<std::mutex> lock(mcu_address_bitmap_mutex);
        valid = mcu_address_bitmaps[channel][type - 1].valid != 0;
    }
    if (!valid) {
        // Leftovers would do harm in the next scan: staging refuses an address that is already
        // present, so an old serial would keep the new one out.
        discard_staged_search_sn(channel, type);
        FLOG(HISTORY_TYPE_DEVCIE, "discard staged SNs because complete address bitmap is missing channel:%d,type:%d",
             channel, type);
        return -2;
    }
    if (duplicate_addr_has(channel, type)) {
        discard_staged_search_sn(channel, type);
        FLOG(HISTORY_TYPE_DEVCIE, "discard staged SNs because address conflict exists channel:%d,type:%d", channel,
             type);
        return -1;
    }
    std::lock_guard<std::mutex> lock(public_device_sn_mutex);
    // The old set goes first, so devices that no longer answer do not keep a serial.
    std::erase_if(pubulic_device_sn, [&](const device_sn_t& s) { return s.channel == channel && s.type == type; });
    int moved = 0;
    for (auto it = staged_search_device_sn.begin(); it != staged_search_device_sn.end();) {
        if (it->channel == channel && it->type == type) {
            bool dup = false;
            for (const auto& e : pubulic_device_sn) dup = dup || same_sn_key(e, *it);
            if (!dup) {
                pubulic_device_sn.push_back(*it);
                log_sn(*it);
                ++moved;
            }
            // erase invalidates the iterator and returns the next position, so only the other
            // branch advances it.
            it = staged_search_device_sn.erase(it);
        } else {
            ++it;
        }
    }
    return moved;
}

void update_all_gear_deice_sn(uint16_t channel, uint8_t type) {
    // Checked again here because a conflict may have been added since the commit. The committed
    // serials are then removed, so they cannot be matched to the wrong device later.
    if (duplicate_addr_has(channel, type)) {
        std::lock_guard<std::mutex> lock(public_device_sn_mutex);
        std::erase_if(pubulic_device_sn, [&](const device_sn_t& s) { return s.channel == channel && s.type == type; });
        FLOG(HISTORY_TYPE_DEVCIE, "block SN memory/database update on conflicted scan channel:%d,type:%d", channel,
             type);
        return;
    }
    // Records are gathered under the locks and written to the database after both are released,
    // which keeps slow writes from blocking the registry.
    std::vector<std::pair<device_infor_class, device_parame_t>> to_store;
    {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        bus_channel_t* bc = find_bus_channel(channel);
        // The registry lock is always taken before the serial lock here. Code that needs both must
        // keep this order to avoid a deadlock.
        std::lock_guard<std::mutex> snlock(public_device_sn_mutex);
        for (channel_device_t* d = bc ? bc->channel_device : nullptr; d; d = d->next) {
            device_infor_class& inf = d->mDeviceInfor;
            if (inf.dt != type || judge_all_duplicate_addr(channel, type, inf.mDevAddr)) continue;
            for (auto it = pubulic_device_sn.begin(); it != pubulic_device_sn.end(); ++it) {
                if (it->channel != channel || it->type != type || it->addr != inf.mDevAddr) continue;
                inf.isDevSn = 1;
                // Each round writes two hex digits and a terminator, which the next round
                // overwrites. The 14 bytes give 28 digits, so devSn needs room for 29 characters.
                // The byte at index 1 lands at positions 2 and 3.
                for (int i = 0; i < 14; ++i) std::snprintf(inf.devSn + 2 * i, 3, "%02X", it->sn[i]);
                to_store.emplace_back(inf, d->device_paramer);
                // A gear serial is used once. For type 2 it is kept until the loop ends, because
                // several registry entries, such as the instances of one input device, may share
                // an address. The break must follow at once, since erase has invalidated the
                // iterator.
                if (type == 1) pubulic_device_sn.erase(it);
                break;
            }
        }
        if (type == 2)
            std::erase_if(pubulic_device_sn,
                          [&](const device_sn_t& s) { return s.channel == channel && s.type == type; });
    }
    for (const auto& [inf, par] : to_store) insert_dev_paramer_db(inf, par);
}

// Clears committed serials of all channels and both types. Staged ones are not affected.
int delete_gear_device_sn_all() {
    std::lock_guard<std::mutex> lock(public_device_sn_mutex);
    pubulic_device_sn.clear();
    return 0;
}

// Removes one committed serial. Returns 1 when it was found, and -1 when the list is empty or
// holds no match.
int delete_gear_devcie_sn(uint8_t addr, uint16_t channel, uint8_t type) {
    std::lock_guard<std::mutex> lock(public_device_sn_mutex);
    if (pubulic_device_sn.empty()) {
        std::printf("[%s]-->local  list is null\n", "delete_gear_devcie_sn");
        return -1;
    }
    for (auto it = pubulic_device_sn.begin(); it != pubulic_device_sn.end(); ++it) {
        if (it->addr == addr && it->channel == channel && it->type == type) {
            pubulic_device_sn.erase(it);
            return 1;
        }
    }
    return -1;
}

// ---- registry marks and reports ----------------------------------------------------------------

void set_device_all_offline(uint16_t cmd, uint16_t channel) {
    std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
    bus_channel_t* bc = find_bus_channel(channel);
    for (channel_device_t* d = bc ? bc->channel_device : nullptr; d; d = d->next) {
        // 0x5001 marks the whole channel, input devices included, while 0x5002 marks input devices
        // only. Other commands change nothing.
        if (cmd == 0x5001 || (cmd == 0x5002 && d->mDeviceInfor.mCode == DT_INPUT_E)) {
            d->onoffline = 0;
            d->cheakFlag = 1;
        }
    }
}

// Reports a single device as soon as it is known, always as online. A dt other than 1 or 2 still
// sends the message, with an empty data array.
void report_search_gear_device(mqtt_search_bus_cmd_t bus_cmd, device_infor_class deviceInfor) {
    cJSON* root = search_message(bus_cmd, "busDevice", true, -1);
    cJSON* data = cJSON_AddArrayToObject(root, "data");
    if (deviceInfor.dt == 1 || deviceInfor.dt == 2) {
        // skip_empty is false here, so the item is never nullptr, even for a type without
        // properties.
        cJSON* item = device_item(deviceInfor, true, PROPS_FOUND, false);
        cJSON_AddItemToArray(data, item);
    }
    cJSON_AddNumberToObject(root, "searchStatus", 3);
    LOG_DEBUG("device dt:%d", deviceInfor.dt);
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    if (!text) return;
    if (bus_cmd.ClientFd > 0)
        mqtt_publish_with_qos(bus_cmd.ClientFd, mqtt_server_public.clientSubTopic, text,
                              static_cast<int>(std::strlen(text)));
    cJSON_free(text);
}

int get_device_all(mqtt_search_bus_cmd_t bus_cmd) {
    uint16_t ch = bus_cmd.channel;
    // An abort resets what the state machine carries between calls: recovery lists, pending
    // acknowledgements, counters and the current state. Without this the next search would resume
    // in the middle of the old one.
    if (bus_cmd.busFlag == ABORT_BUS) {
        if (ch <= 4) search_gear_dali_task(0x50F3, ch, 0);
        clear_recover_addr(ch, "dali");
        clear_recover_addr(ch, "dali2");
        reset_modify_addr_ack();
        reset_delete_addr_ack();
        pubulic_set_out_addr.store(0);
        ++recover_runtime_generation;
        reset_recovery_counters();
        recoverSecondFlag.store(0);
        recoverSecondCount.store(0);
        gearTempPrepareRetry = deviceTempPrepareRetry = 0;
        conflictSecondFlag.store(0);
        cycleStatus = GET_GEAR;
        return GET_EXIT;
    }
    // A listing only reads the registry and does not move cycleStatus, so it can be requested
    // between two search steps.
    if (bus_cmd.busFlag == EXITED) return registry_listing(bus_cmd);
    // Repeated calls for one request keep their counters, which is what makes the retry limits
    // work across steps. A new channel or message id starts them at zero but does not restart the
    // state machine.
    if (ch != recoveryChannel || std::strncmp(bus_cmd.msgid, recoveryMsgId, sizeof recoveryMsgId) != 0) {
        reset_recovery_counters();
        recoveryChannel = ch;
        // Copies the full 64 bytes, so msgid must be at least that large. The last byte is then
        // forced to zero.
        std::memcpy(recoveryMsgId, bus_cmd.msgid, sizeof recoveryMsgId);
        recoveryMsgId[sizeof recoveryMsgId - 1] = '\0';
    }
    return search_step(bus_cmd);
}

void report_recovery_incomplete(mqtt_search_bus_cmd_t bus_cmd, uint8_t kind) {
    if (kind != 1 && kind != 2) return;
    // Stored serials are loaded again, because the list in memory may lack entries that are still
    // waiting in the database.
    copy_recover_sn_from_db(bus_cmd.channel, kind);
    std::vector<duplicate_addr_t> pending = recover_addr_entries(bus_cmd.channel, kind);
    // Caps the message at 128 entries. Entries beyond that are neither sent nor logged here.
    if (pending.size() > 128) pending.resize(128);
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "cmd", "searchDevRes");
    cJSON_AddStringToObject(root, "msgId", bus_cmd.msgid);
    cJSON_AddStringToObject(root, "gwSn", board_common_infor.boardSn);
    cJSON_AddStringToObject(root, "searchFlag", "busDevice");
    cJSON_AddNumberToObject(root, "channel", bus_cmd.channel);
    cJSON_AddNumberToObject(root, "searchStatus", 3);
    // data stays empty although searchStatus is 3. The unresolved addresses are listed separately
    // under addressRecovery.
    cJSON_AddArrayToObject(root, "data");
    cJSON* rec = cJSON_AddObjectToObject(root, "addressRecovery");
    cJSON_AddStringToObject(rec, "type", kind == 1 ? "gear" : "device");
    cJSON_AddStringToObject(rec, "status", "incomplete");
    cJSON* list = cJSON_AddArrayToObject(rec, "pending");
    for (const auto& e : pending) {
        FLOG(HISTORY_TYPE_DEVCIE, "recovery deferred channel:%d,type:%d,address:%d,sn:%s (database retained)",
             bus_cmd.channel, kind, e.address, e.sn);
        cJSON* o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "address", e.address);
        cJSON_AddStringToObject(o, "devSn", e.sn);
        cJSON_AddItemToArray(list, o);
    }
    publish_json(bus_cmd, root);
    cJSON_Delete(root);
}
