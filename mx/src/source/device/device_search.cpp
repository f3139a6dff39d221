// Bus search and addressing of the single-bus program (see device_search.h).
#include "device/device_search.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "board/board.h"
#include "board/key_led.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "device/devParamerDb.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_bus_read.h"
#include "device/device_duplicate.h"
#include "group/group.h"
#include "mqttClient/mqtt_client.h"
#include "mqtt/mqtt_reply.h"
#include "mqttServer/mqtt_server.h"
#include "dali/mcu_frame.h"
#include "platform/owners.h"

// The request being served: get_all_bus_device hands it to get_device_all on each step, and the
// report helpers take msgid, channel and ClientFd from it for their replies. The group and scene
// routes pass on the same object. Since it is reread on every call, a change to its flag or
// searchFlag during a search affects the very next step.
mqtt_search_bus_cmd_t bus_cmd_t;
// SEARCH_STOP here makes the next get_device_all call drop the search, and ends a full assignment
// that is waiting in state 10 of get_all_bus_device. It is atomic because it is read without a
// lock.
std::atomic<uint8_t> mqttSearchBusFlag{0};

namespace {

// ---- serial-number staging list ----
std::mutex g_sn_mutex;
// Singly linked and guarded by g_sn_mutex. The list owns its nodes: they are allocated in
// add_public_gear_devcie_sn and freed by the two delete functions.
device_sn_t* g_sn_head = nullptr;

// ---- search state ----
int g_state = GET_GEAR;
int g_repeat[2] = {0, 0};  // searches again of the gear and the input-device phase
std::vector<uint8_t> g_lost;  // addresses the MCU released because several devices answered

// Decides which records can appear in a report. An input device that is neither 0x0201, 0x0202 nor
// a panel type is left out of both the registered list and the search result.
bool has_properties(uint16_t t) { return is_gear_type(t) || t == 0x0201 || t == 0x0202 || is_panel_type(t); }

// Appends the property numbers and value types that belong to a device type. The order of the
// calls is the order in the JSON array, so 0x0105 yields 20, 22, 24, 21. Panel types are no case
// of the switch and are handled after it; an unknown type leaves the array empty.
void fill_properties(cJSON* arr, uint16_t t, bool listing) {
    switch (t) {
        case 0x0100: mqtt_reply_property(arr, 20, "bool"); return;
        case 0x0101: mqtt_reply_property(arr, 20, "bool"); mqtt_reply_property(arr, 22, "uint16"); return;
        case 0x0102:
            mqtt_reply_property(arr, 20, "bool"); mqtt_reply_property(arr, 22, "uint16"); mqtt_reply_property(arr, 23, "uint16");
            return;
        case 0x0103:
        case 0x0104:
            mqtt_reply_property(arr, 20, "bool"); mqtt_reply_property(arr, 22, "uint16"); mqtt_reply_property(arr, 24, "string");
            return;
        case 0x0105:
            mqtt_reply_property(arr, 20, "bool"); mqtt_reply_property(arr, 22, "uint16"); mqtt_reply_property(arr, 24, "string");
            mqtt_reply_property(arr, 21, "uint8");
            return;
        case 0x0106:
            mqtt_reply_property(arr, 20, "bool"); mqtt_reply_property(arr, 22, "uint16"); mqtt_reply_property(arr, 24, "string");
            mqtt_reply_property(arr, 27, "uint8"); mqtt_reply_property(arr, 21, "uint8");
            return;
        case 0x0201: mqtt_reply_property(arr, 20, "bool"); return;
        case 0x0202: mqtt_reply_property(arr, 22, "uint16"); return;
        default: break;
    }
    if (!is_panel_type(t)) return;
    mqtt_reply_property(arr, 1, "bool");
    mqtt_reply_property(arr, 2, "bool");
    // A panel shows its third property in search results but not in the listing of registered
    // devices.
    if (!listing) mqtt_reply_property(arr, 3, "bool");
}

// One element of "data"; the record's name is first refreshed from the name table.
cJSON* device_element(public_device_t* r, bool listing) {
    // A reference on purpose: the refreshed name and the terminators below are written into the
    // record itself, so the caller must hold the device lock.
    device_infor_class& d = r->mDeviceInfor;
    char name[128] = {0};
    if (find_device_name_sql(d, name, 0) > 0) {
        LOG_DEBUG("nameBuff:%s", name);
        std::snprintf(d.devName, sizeof d.devName, "%s", name);
    }
    cJSON* e = cJSON_CreateObject();
    char type[16];
    // An input device with a non-zero high address byte is one instance of a larger device, and
    // its instance value is appended to the type: mDevType 0x0201 with instanceValue 3 gives
    // "020103". Gear, and input devices with a zero high byte, keep the four digits.
    if (d.dt != GEAR_TYPE_E && (d.mDevAddr >> 8) != 0)
        std::snprintf(type, sizeof type, "%04X%02X", d.mDevType, d.instanceValue);
    else
        std::snprintf(type, sizeof type, "%04X", d.mDevType);
    cJSON_AddStringToObject(e, "devType", type);
    cJSON_AddNumberToObject(e, "channel", d.channel);
    // The low byte is the bus address of an input device, so mDevAddr 0x0105 is reported as
    // address 5. Instances of one device therefore share an address and differ by devType.
    cJSON_AddNumberToObject(e, "address", d.dt == GEAR_TYPE_E ? d.mDevAddr : (d.mDevAddr & 0xFF));
    cJSON_AddStringToObject(e, "status", r->onoffline ? "online" : "offline");
    // Both arrays are cut off at their last byte, because cJSON reads them as C strings and would
    // run past an array that was filled completely.
    d.devName[sizeof d.devName - 1] = 0;
    d.uniqueSn[sizeof d.uniqueSn - 1] = 0;
    cJSON_AddStringToObject(e, "name", d.devName);
    cJSON_AddStringToObject(e, "devSn", d.uniqueSn);
    cJSON* props = cJSON_AddArrayToObject(e, "property");
    fill_properties(props, d.mDevType, listing);
    return e;
}

// An input device whose serial number is not in its record yet takes the stored one.
void input_sn_from_db(public_device_t* r) {
    device_infor_class& d = r->mDeviceInfor;
    // A serial number already taken from the bus wins over the stored one.
    if (d.isUniqueId) return;
    char sn[64] = {0};
    if (get_gear_sn_from_db(d.mDevAddr & 0xFF, sn, 1) == 1 && sn[0]) {
        std::snprintf(d.uniqueSn, sizeof d.uniqueSn, "%s", sn);
        d.isUniqueId = 1;
    }
}

// Starts every "searchDevRes" message with its common fields. The caller owns the object until it
// passes it to publish_report, and adds searchStatus and data itself. Returns null when no memory
// is left.
cJSON* report_head(const mqtt_search_bus_cmd_t& cmd, const char* searchFlag, bool withChannel) {
    cJSON* o = cJSON_CreateObject();
    if (!o) return nullptr;
    cJSON_AddStringToObject(o, "cmd", "searchDevRes");
    cJSON_AddStringToObject(o, "msgId", cmd.msgid);
    cJSON_AddStringToObject(o, "searchFlag", searchFlag);
    if (withChannel) cJSON_AddNumberToObject(o, "channel", cmd.channel.load());
    cJSON_AddStringToObject(o, "gwSn", board_common_infor.boardSn);
    return o;
}

// Prints a sent message to the console in colour. Without always it depends on the
// enable_mqtt_infor switch; the closing messages of a search set always and are printed
// regardless.
void trace(const char* fn, int line, const char* text, bool always) {
    if (!always && !function_infor.enable_mqtt_infor) return;
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    printf("\033[33m[%02d-%02d %02d:%02d:%02d %s %d]\033[0m \"mqtt send data:%s\"\r\n", t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, fn, line, text);
}

// Takes ownership of o and frees it on every path, so a caller must not touch or delete the object
// afterwards. A null o is accepted and sends nothing.
void publish_report(const mqtt_search_bus_cmd_t& cmd, cJSON* o, const char* fn, int line, bool alwaysTrace = false) {
    if (!o) return;
    cjson_ptr owner(o);
    char* text = cJSON_Print(o);
    if (!text) return;
    search_publish(cmd.ClientFd.load(), text);
    trace(fn, line, text, alwaysTrace);
    cJSON_free(text);
}

// "AddrConflicts" to the requester: every entry of the duplicate list.
void send_conflicts(const mqtt_search_bus_cmd_t& cmd) {
    // Unlike the search reports, this message goes to the local client alone: with ClientFd 0 or
    // below it is built but not sent.
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", "AddrConflicts");
    cJSON_AddStringToObject(o.get(), "msgId", cmd.msgid);
    cJSON_AddNumberToObject(o.get(), "channel", cmd.channel.load());
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    cJSON* data = cJSON_AddArrayToObject(o.get(), "data");
    {
        // Held while the entries are copied into JSON and released before publishing, so a slow
        // send does not block users of the duplicate list.
        std::lock_guard<std::mutex> lock(public_duplicate_addr.mutex);
        for (duplicate_addr_t* p = public_duplicate_addr.duplicate_addr; p; p = p->next) {
            cJSON* e = cJSON_CreateObject();
            cJSON_AddStringToObject(e, "devType", p->devType);
            cJSON_AddNumberToObject(e, "address", p->address);
            cJSON_AddItemToArray(data, e);
        }
    }
    char* text = cJSON_Print(o.get());
    if (!text) return;
    const int fd = cmd.ClientFd.load();
    if (fd > 0) mqtt_publish_with_qos(fd, mqtt_server_public.clientSubTopic, text, static_cast<int>(std::strlen(text)), 0, 0);
    cJSON_free(text);
}

// Visits the records of the circular list. The head is just an anchor without a device: the walk
// starts behind it and stops on reaching it again. Callers hold the device lock, and f must not
// unlink the record it gets, because the next pointer is read after f returns.
template <typename F>
void for_each_record(F&& f) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return;
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) f(device_of(n));
}

// "exited": the registered devices, then the end of the list.
void report_registered(const mqtt_search_bus_cmd_t& cmd) {
    // Answers from the registry without touching the bus. The list goes out with searchStatus 3,
    // and a second message with searchStatus 1 and empty data marks its end.
    LOG_DEBUG("[%s]...gearSum:%d,deviceNum:%d", "get_device_all", device_public.gearSum, device_public.deviceNum);
    cJSON* o = report_head(cmd, "exited", true);
    if (!o) return;
    cJSON_AddNumberToObject(o, "searchStatus", 3);
    cJSON* data = cJSON_AddArrayToObject(o, "data");
    if (device_public.allNumber == 0) {
        g_state = GET_GEAR;
        publish_report(cmd, o, "get_device_all", __LINE__);
        return;
    }
    device_lock_entry();
    LOG_DEBUG("[%s]...exited devices!", "get_device_all");
    for_each_record([&](public_device_t* r) {
        const uint16_t t = r->mDeviceInfor.mDevType;
        if (is_gear_type(t)) {
            LOG_DEBUG("devtype:%04X", t);
            cJSON_AddItemToArray(data, device_element(r, true));
        } else if (has_properties(t)) {
            // Done before the element is built, so that devSn already carries the stored number.
            input_sn_from_db(r);
            cJSON_AddItemToArray(data, device_element(r, true));
        }
    });
    LOG_DEBUG("[%s]...exited devices end!", "get_device_all");
    device_unlock_entry();
    publish_report(cmd, o, "get_device_all", __LINE__);
    cJSON* end = report_head(cmd, "exited", false);
    if (!end) return;
    cJSON_AddNumberToObject(end, "searchStatus", 1);
    cJSON_AddArrayToObject(end, "data");
    publish_report(cmd, end, "get_device_all", __LINE__);
}

// Addresses the search step is about to release on the bus because several devices answered.
void note_released_addresses() {
    // Must run before search_gear_dali_task in the same step, while DeleteAddr still holds the
    // addresses to be released.
    if (!gDaliCmdFlagObj.deleteGearFlag) return;
    const uint8_t n = DeleteAddrValue.load();
    // Bounded by the array size as well as by the count, so a count that is too large cannot read
    // past DeleteAddr.
    for (uint8_t i = 0; i < n && i < DALI_DELETE_ADDR_MAX; ++i) {
        bool known = false;
        // Each address is kept once, however many steps report it: with 5 already in g_lost, a
        // list of 5 and 9 adds just 9.
        for (uint8_t a : g_lost) known = known || a == DeleteAddr[i];
        if (!known) g_lost.push_back(DeleteAddr[i]);
    }
}

// After the last allowed search again: the conflicts stay and are listed as duplicates, so the
// requester hears of them.
void keep_conflicts(const char* devType) {
    // devType is the bus kind, "dali" for gear or "dali2" for input devices, and not a device type
    // code. g_lost is emptied afterwards so that the next phase does not list these addresses
    // under its own kind.
    for (uint8_t a : g_lost) {
        duplicate_addr_t e{};
        e.address = a;
        std::snprintf(e.devType, sizeof e.devType, "%s", devType);
        public_duplicate_addr_add(e, 0, 0);
    }
    g_lost.clear();
}

// True when the phase may be searched again; false once it was searched SEARCH_REPEAT_MAX times.
bool may_search_again(int phase, const char* devType) {
    // phase is 0 for gear and 1 for input devices. Every reason to repeat a phase draws on the
    // same counter, which is reset when the whole search ends; this bounds a search on a bus whose
    // conflicts do not go away. The addresses noted so far are dropped, since the new pass notes
    // them afresh.
    if (g_repeat[phase] < SEARCH_REPEAT_MAX) {
        ++g_repeat[phase];
        g_lost.clear();
        return true;
    }
    // A refusal also changes state: the lost addresses move to the duplicate list and
    // deleteGearFlag is cleared. The caller then has to go on with the result it has.
    FLOG(HISTORY_TYPE_DEVICE, "search conflicts persist after %d searches, reported", SEARCH_REPEAT_MAX);
    keep_conflicts(devType);
    gDaliCmdFlagObj.deleteGearFlag = 0;
    return false;
}

// Puts the state machine back to its first state with fresh repeat counters. Every way out of
// get_device_all that returns GET_END or GET_EXIT passes here; otherwise the next search would
// resume in a late state.
void end_search_state() {
    g_state = GET_GEAR;
    g_repeat[0] = g_repeat[1] = 0;
    g_lost.clear();
    recoverFlag = 0;
}

int report_gear(const mqtt_search_bus_cmd_t& cmd) {
    // Address recovery comes before the report. When judge_source_recover_addr finds work to do,
    // the temporary address list is requested, 200 ms are left before the next step, and
    // SET_RECOVER_GEAR_ADDR takes over without a gear list being sent from here.
    if (!recover_list_empty()) {
        const int r = judge_source_recover_addr();
        FLOG(HISTORY_TYPE_DEVICE, "judge_source_recover_addr gear ret:%d", r);
        if (r) {
            get_tmp_addr_device_list(0x50, 1);
            usleep(200000);
            g_state = SET_RECOVER_GEAR_ADDR;
            return 2;
        }
    }
    // Set before the report is built, so the search moves on even when there is no memory for the
    // message or no gear to list.
    g_state = SET_RECOVER_GEAR_END;
    if (!duplicate_list_empty()) send_conflicts(cmd);
    cJSON* o = report_head(cmd, "busDevice", true);
    if (!o) return 2;
    cJSON* data = cJSON_AddArrayToObject(o, "data");
    int added = 0;
    const bool autoMode = cmd.searchFlag == SEARCH_AUTO;
    const auto& m = device_model_ops();
    device_lock_entry();
    for_each_record([&](public_device_t* r) {
        device_infor_class& d = r->mDeviceInfor;
        // Limited to the channel being searched; gear on another channel stays out of this report
        // and keeps its source state.
        if (!is_gear_type(d.mDevType) || d.channel != cmd.channel.load()) return;
        // The stored parameters were restored (or the lamp marked new) when its serial number
        // was copied; a lamp that got none is looked up here.
        if (r->_dev_source_state_ != FROM_NEW_INSERT) {
            // A record already marked FROM_NEW_INSERT keeps that mark. For the others an automatic
            // search does no lookup here, while the other modes read the stored parameters and
            // mark the lamp as new when there is no row.
            r->_dev_source_state_ = FROM_BUS_DALI;
            if (!autoMode && get_device_paramer_from_db(d, &r->device_paramer) != 1)
                r->_dev_source_state_ = FROM_NEW_INSERT;
        }
        if (m.device_energy_init) m.device_energy_init(&r->mDeviceIotData, d);
        LOG_DEBUG("devtype:%04X\n", d.mDevType);
        cJSON_AddItemToArray(data, device_element(r, false));
        ++added;
    });
    device_unlock_entry();
    cJSON_AddNumberToObject(o, "searchStatus", added ? 3 : 0);
    if (added)
        publish_report(cmd, o, "get_device_all", __LINE__);
    else
        cJSON_Delete(o);
    // publish_report has not taken the object on this path, so it is deleted here. A search
    // without gear sends no gear message at all.
    return 2;
}

int get_device_end(const mqtt_search_bus_cmd_t& cmd) {
    LOG_DEBUG("++++++++++++++GET_DEVICE_END");
    // The default next state, overridden below when the phase is repeated. It also covers each
    // early return that follows.
    g_state = SET_RECOVER_DEVICE_ADDR;
    // Several devices had answered on one address and it was released, so the input devices are
    // searched again before anything is reported, as long as repeats are left.
    if (gDaliCmdFlagObj.deleteGearFlag && may_search_again(1, "dali2")) {
        g_state = GET_DEVICE;
        return 8;
    }
    if (!recover_list_empty()) {
        const int r = judge_source_recover_addr();
        LOG_DEBUG("judge_source_recover_addr device Res:%d", r);
        if (r) {
            get_tmp_addr_device_list(0x50, 2);
            usleep(200000);
            return 8;
        }
    }
    if (!duplicate_list_empty()) {
        send_conflicts(cmd);
        usleep(20000);
    }
    cJSON* o = report_head(cmd, "busDevice", true);
    if (!o) return 8;
    public_device_t* head = public_device_mutex.public_device;
    // Without a registry the requester still gets an answer, with searchStatus 0 and no data
    // array.
    if (!head) {
        cJSON_AddNumberToObject(o, "searchStatus", 0);
        publish_report(cmd, o, "get_device_all", __LINE__);
        return 8;
    }
    cJSON* data = cJSON_AddArrayToObject(o, "data");
    int added = 0;
    device_lock_entry();
    for_each_record([&](public_device_t* r) {
        const uint16_t t = r->mDeviceInfor.mDevType;
        if (is_gear_type(t) || !has_properties(t)) return;
        input_sn_from_db(r);
        cJSON_AddItemToArray(data, device_element(r, false));
        ++added;
    });
    device_unlock_entry();
    cJSON_AddNumberToObject(o, "searchStatus", added ? 3 : 0);
    if (added)
        publish_report(cmd, o, "get_device_all", __LINE__);
    else
        cJSON_Delete(o);
    return 8;
}

}  // namespace

// Sends one text to both possible listeners: the MQTT broker connection if it exists, and the
// local client that asked if clientFd is above 0. The text stays the caller's to free.
void search_publish(int clientFd, const char* text) {
    if (!text) return;
    const int len = static_cast<int>(std::strlen(text));
    if (mqtt_client_public.handle) mqtt_client_publish(mqtt_client_public.handle, mqtt_client_public.pushTopic, text, len, 0);
    if (clientFd > 0) mqtt_publish_with_qos(clientFd, mqtt_server_public.clientSubTopic, text, len, 0, 0);
}

// ---- staging list ----

void add_public_gear_devcie_sn(const device_sn_t& sn) {
    // Keeps one entry per type and address. The first serial number wins and a later one for the
    // same pair is dropped. New entries go to the tail, so the list stays in order of arrival.
    std::lock_guard<std::mutex> lock(g_sn_mutex);
    device_sn_t** tail = &g_sn_head;
    for (device_sn_t* p = g_sn_head; p; p = p->next) {
        if (p->type == sn.type && p->addr == sn.addr) return;
        tail = &p->next;
    }
    auto* n = static_cast<device_sn_t*>(calloc(1, sizeof(device_sn_t)));
    if (!n) return;
    *n = sn;
    // The copy above also brought the caller's next pointer, which must not end up in this list.
    n->next = nullptr;
    *tail = n;
}

// Returns 1 when the entry was removed, and -1 when the list is empty or holds no such type and
// address.
int delete_gear_devcie_sn(uint8_t type, uint8_t addr) {
    std::lock_guard<std::mutex> lock(g_sn_mutex);
    if (!g_sn_head) {
        LOG_DEBUG("[%s]-->local  list is null\n", "delete_gear_devcie_sn");
        return -1;
    }
    // pp points at the link that leads to the entry, so removing the first entry needs no special
    // case.
    for (device_sn_t** pp = &g_sn_head; *pp; pp = &(*pp)->next) {
        if ((*pp)->type != type || (*pp)->addr != addr) continue;
        device_sn_t* gone = *pp;
        *pp = gone->next;
        free(gone);
        return 1;
    }
    return -1;
}

void delete_gear_device_sn_all() {
    std::lock_guard<std::mutex> lock(g_sn_mutex);
    while (g_sn_head) {
        device_sn_t* n = g_sn_head->next;
        free(g_sn_head);
        g_sn_head = n;
    }
}

int staged_sn_count() {
    std::lock_guard<std::mutex> lock(g_sn_mutex);
    int n = 0;
    for (device_sn_t* p = g_sn_head; p; p = p->next) ++n;
    return n;
}

// Gives the staged serial numbers of one type to the records at the same addresses, restores what
// is stored for them and writes the rows. It must run after the search has staged its numbers and
// before the report, which shows devSn and relies on the source state set here.
void update_all_gear_deice_sn(uint8_t type) {
    std::vector<device_sn_t> staged;
    {
        // A copy is taken so that g_sn_mutex is released before the device lock is taken. The two
        // are not held together, and delete_gear_devcie_sn can lock the mutex again at the end.
        std::lock_guard<std::mutex> lock(g_sn_mutex);
        for (device_sn_t* p = g_sn_head; p; p = p->next)
            if (p->type == type) staged.push_back(*p);
    }
    std::vector<uint8_t> used;
    std::vector<public_device_t*> store;
    device_lock_entry();
    // First every record takes its serial number and what is stored for it, then the rows are
    // written: a device that moved onto another's old address must not have that one's row
    // replaced before it was read.
    for_each_record([&](public_device_t* r) {
        device_infor_class& d = r->mDeviceInfor;
        if (d.dt != type) return;
        // Every instance record of an input device shares the device's one serial number.
        const uint8_t addr = static_cast<uint8_t>(d.mDevAddr & 0xFF);
        // Several devices share this address, so a serial number read there cannot be assigned to
        // one of them. The record is neither changed nor stored.
        if (judge_all_duplicate_addr(addr)) return;
        const device_sn_t* sn = nullptr;
        for (const device_sn_t& s : staged)
            if (s.addr == addr) {
                sn = &s;
                break;
            }
        if (!sn) {
            // A device without a serial number is stored all the same (a restart rebuilds it);
            // being unknown, a lamp has its parameters read from the bus.
            if (d.isUniqueId) return;
            if (type == GEAR_TYPE_E) r->_dev_source_state_ = FROM_NEW_INSERT;
            store.push_back(r);
            return;
        }
        d.isUniqueId = 1;
        // Eight bytes become 16 hex digits, two per byte, so 0x0A is written as "0A". Each call
        // also writes a terminator, which the next one overwrites; the last stays at index 16.
        for (int i = 0; i < 8; ++i) std::snprintf(d.uniqueSn + 2 * i, 3, "%02X", sn->sn[i]);
        // Stored parameters come back with the serial number; a lamp without a row is new and
        // has its parameters read from the bus.
        if (type == GEAR_TYPE_E) {
            // The parameter row holds no alarm thresholds: they come from their own table, read
            // before any row is rewritten (else the record's defaults stay).
            device_paramer_t stored = r->device_paramer;
            if (get_device_paramer_from_db(d, &stored) == 1) {
                get_device_threshold_from_db(d, &stored);
                // The address comes from the bus and not from the stored row: a lamp stored at 4
                // and now found at 7 must keep 7, or the row written below would name its old
                // place.
                stored.address = static_cast<uint8_t>(d.mDevAddr);
                r->device_paramer = stored;
                r->_dev_source_state_ = FROM_BUS_DALI;
            } else {
                r->_dev_source_state_ = FROM_NEW_INSERT;
            }
        }
        store.push_back(r);
        used.push_back(addr);
    });
    // Still under the device lock, which keeps the collected record pointers valid.
    for (public_device_t* r : store) insert_dev_paramer_db(r->mDeviceInfor, r->device_paramer);
    device_unlock_entry();
    // Only numbers that found their record are removed. The rest stay staged until a later update
    // or delete_gear_device_sn_all.
    for (uint8_t a : used) delete_gear_devcie_sn(type, a);
}

// ---- the search ----

int get_device_all(const mqtt_search_bus_cmd_t& cmd) {
    // Runs one step of the search per call and must be called again until it returns GET_END or
    // GET_EXIT; other values just mean that it is still going. The usual path is gear search, gear
    // report, address recovery, input-device search, report and recovery, then reading parameters,
    // on/off states and status. A stop is checked first, so it takes effect in any state and
    // discards the staged serial numbers.
    if (mqttSearchBusFlag == SEARCH_STOP || cmd.flag == STOP_BUS) {
        search_gear_dali_task(0, 0, 0, 0);
        device_parameter_init(0xFF);
        recover_reset_machines();
        delete_gear_device_sn_all();
        end_search_state();
        return GET_EXIT;
    }
    if (cmd.flag != DEVICE_BUS) {
        report_registered(cmd);
        return 2;
    }
    auto& fl = gDaliCmdFlagObj;
    switch (g_state) {
        case GET_GEAR: {
            // A search for input devices alone skips the gear, but still goes through
            // SET_RECOVER_GEAR_END, where old duplicate and recover entries are cleared.
            if (cmd.searchType == SEARCH_DEVICE) {
                g_state = SET_RECOVER_GEAR_END;
                return 0;
            }
            note_released_addresses();
            // 0 means the bus search is still running and the state is kept. 2 asks for a pass
            // through GET_GEAR_NO_SN, and any other value ends the gear search.
            const uint8_t r = search_gear_dali_task(0x50, 1, 0x10, 1);
            if (r == 2 && may_search_again(0, "dali")) {
                // Numbers staged in the abandoned pass may belong to addresses that change in the
                // next one.
                delete_gear_device_sn_all();
                g_state = GET_GEAR_NO_SN;
            } else if (r != 0) {
                // Also reached with result 2 once the repeats are used up: what was found is then
                // accepted as it is.
                update_all_gear_deice_sn(1);
                g_state = GET_GEAR_END;
            }
            return 0;
        }
        case GET_GEAR_NO_SN:
            // The same search with 0x00 in place of 0x10 as third argument. When it finishes, the
            // normal gear search runs again.
            if (search_gear_dali_task(0x50, 1, 0x00, 1) > 0) g_state = GET_GEAR;
            return 1;
        case GET_GEAR_END: {
            // The default next state; a branch below may send the search back to GET_GEAR.
            g_state = REPORT_GEAR;
            if (fl.deleteGearFlag) {
                fl.deleteGearFlag = 0;
                if (may_search_again(0, "dali")) g_state = GET_GEAR;
            }
            if (cmd.searchFlag == SEARCH_AUTO) {
                if (duplicate_list_empty()) return 2;
                if (!may_search_again(0, "dali")) return 2;
                // An automatic search has nobody to settle a conflict, so it starts over while
                // repeats are left. Cached devices, duplicates and staged numbers are dropped
                // first, or the old conflict would be found again in the lists.
                clear_device_all_cache(1);
                clear_all_duplicat_device();
                delete_gear_device_sn_all();
                device_list_show(0, nullptr);
                g_state = GET_GEAR;
                return 11;
            }
            if (cmd.searchFlag == SEARCH_MANUAL && (!duplicate_list_empty() || !recover_list_empty())) {
                disply_dulicate_recover_addr("recover", 0);
                disply_dulicate_recover_addr("duplicate", 0);
                LOG_DEBUG("[%s] devcie have conflict retrun!!!!!", "get_device_all");
                g_state = REPORT_GEAR;
            }
            return 2;
        }
        case SET_RECOVER_GEAR_ADDR: {
            // Any result other than these two keeps the state, so the recovery continues with the
            // next call.
            const int r = recover_addr_step(1);
            if (r == RECOVER_SEARCH_AGAIN) g_state = GET_GEAR;
            if (r == RECOVER_DONE) g_state = SET_RECOVER_GEAR_END;
            return 3;
        }
        case SET_RECOVER_GEAR_END:
            // A gear-only search goes straight to reading parameters and skips the input devices.
            g_state = cmd.searchType == SEARCH_GERA ? GET_GEAR_PAR_END : GET_DEVICE;
            recoverSecondCount = recoverSecondFlag = 0;
            conflictSecondFlag = 0;
            // Both lists: what is left of the gear's recover list names no input device.
            clear_all_duplicat_device();
            clear_recover_addr_all();
            return 4;
        case REPORT_GEAR:
            return report_gear(cmd);
        case GET_DEVICE: {
            note_released_addresses();
            const uint8_t r = search_gear_dali_task(0x50, 2, 0x10, 1);
            // Mirrors the gear phase, with type 2 and its own repeat counter. When the repeats are
            // used up, result 2 ends the phase with what was found.
            if (r == 2 && may_search_again(1, "dali2")) {
                delete_gear_device_sn_all();
                g_state = GET_DEVICE_NO_SN;
            } else if (r != 0) {
                update_all_gear_deice_sn(2);
                LOG_DEBUG("++++++++++++++get device ret:%d", r);
                g_state = GET_DEVICE_END;
            } else {
                return 0;
            }
            return 6;
        }
        case GET_DEVICE_NO_SN:
            if (search_gear_dali_task(0x50, 2, 0x00, 1) > 0) g_state = GET_DEVICE;
            return 7;
        case GET_DEVICE_END:
            return get_device_end(cmd);
        case SET_RECOVER_DEVICE_ADDR: {
            // After an input-device conflict is settled by a new search, just this phase is
            // repeated and the gear result stays.
            const int r = recover_addr_step(2);
            if (r == RECOVER_SEARCH_AGAIN) g_state = GET_DEVICE;
            if (r == RECOVER_DONE) g_state = SET_RECOVER_DEVICE_END;
            return r == RECOVER_RUNNING ? 3 : 9;
        }
        case SET_RECOVER_DEVICE_END: {
            clear_all_duplicat_device();
            clear_recover_addr_all();
            device_infor_class all{};
            all.mDevAddr = 255;
            delete_copy_addr_sn_db(all, 1);
            delete_copy_addr_sn_db(all, 2);
            recoverSecondFlag = recoverSecondCount = 0;
            conflictSecondFlag = 0;
            g_state = GET_GEAR_PAR_END;
            return 10;
        }
        case GET_GEAR_PAR_END:
            // With the status read switched off the search ends here, so no parameters, on/off
            // states or status are read from the bus.
            if (!function_infor.dali_status_init_flag) {
                end_search_state();
                return GET_END;
            }
            // This and the two following states work alike: 0 means the read is still in progress,
            // and the same state is entered again on the next call.
            if (device_parameter_init(1) == 0) return 0;
            g_state = GET_GEAR_ONOFF_END;
            return 11;
        case GET_GEAR_ONOFF_END:
            if (device_onoff_init() == 0) return 0;
            g_state = GET_GEAR_STATUS_END;
            return 12;
        case GET_GEAR_STATUS_END: {
            if (device_status_init() == 0) return 0;
            end_search_state();
            // The end marker, searchStatus 1 without data, sent after the last status has been
            // read.
            cJSON* o = report_head(cmd, "busDevice", true);
            if (o) {
                cJSON_AddNumberToObject(o, "searchStatus", 1);
                publish_report(cmd, o, "get_device_all", __LINE__, true);
            }
            return GET_END;
        }
        default:
            end_search_state();
            return GET_END;
    }
}

// Reports a single device as soon as it is known, in the form of a search result with searchStatus
// 3. It uses the current request in bus_cmd_t, so it makes sense only while one is being served.
// For a device that is not gear the data array stays empty.
void search_bus_report_device(const device_infor_class& dev) {
    const mqtt_search_bus_cmd_t& cmd = bus_cmd_t;
    cJSON* o = report_head(cmd, "busDevice", true);
    if (!o) return;
    cJSON* data = cJSON_AddArrayToObject(o, "data");
    if (is_gear_type(dev.mDevType)) {
        cJSON* e = cJSON_CreateObject();
        char type[8];
        std::snprintf(type, sizeof type, "%04X", dev.mDevType);
        cJSON_AddStringToObject(e, "devType", type);
        cJSON_AddNumberToObject(e, "channel", dev.channel);
        cJSON_AddNumberToObject(e, "address", dev.mDevAddr);
        cJSON_AddStringToObject(e, "status", "online");
        char name[64], sn[17];
        // The device is const and cannot be terminated in place as device_element does, so the
        // precision limits the read to the array even when it has no terminator.
        std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof dev.devName), dev.devName);
        std::snprintf(sn, sizeof sn, "%.*s", static_cast<int>(sizeof dev.uniqueSn), dev.uniqueSn);
        cJSON_AddStringToObject(e, "name", name);
        cJSON_AddStringToObject(e, "devSn", sn);
        fill_properties(cJSON_AddArrayToObject(e, "property"), dev.mDevType, false);
        cJSON_AddItemToArray(data, e);
    }
    cJSON_AddNumberToObject(o, "searchStatus", 3);
    publish_report(cmd, o, "search_bus_report_device", __LINE__);
}

// ---- main-loop routes ----

namespace {

// Progress of get_all_bus_device between calls. count is shared by its waiting states, so each of
// them sets it back to 0 on leaving. Assigning a fresh route_t starts the next request at state 0.
struct route_t {
    int state = 0;
    int count = 0;
    bool phase = false;  // full assignment: the input-device step was sent
};
route_t g_route;

// Tells the requester that the route is over: 1 for a normal end or a stop, 0 when a full
// assignment made no progress. The message carries no channel and no data.
void final_reply(int status) {
    cJSON* o = report_head(bus_cmd_t, "busDevice", false);
    if (!o) return;
    cJSON_AddNumberToObject(o, "searchStatus", status);
    publish_report(bus_cmd_t, o, "get_all_bus_device", __LINE__, true);
}

void write_frame(const uint8_t* start, uint16_t cmd, const uint8_t* payload, uint16_t len) {
    uint8_t f[32];
    // A result of 0 means no frame was built, and nothing is sent.
    const size_t n = mcu_frame_pack(start[0], start[1], cmd, payload, len, f, sizeof f);
    if (n) dali_send_direct(f, static_cast<uint16_t>(n));
}

// The waiting states use this to count just those calls in which no UART frame is pending.
bool queue_idle() { return !gDaliCmdFlagObj.uartFrameFlag; }

}  // namespace

// Main-loop route for a bus search: call it until it returns 1. States 0 to 8 run the stepwise
// search and the setup after it; 9 to 11 run the full assignment, which the MCU carries out
// itself.
int get_all_bus_device() {
    auto& fl = gDaliCmdFlagObj;
    // Set again on every call, so each path that returns 1 has to clear onlineSearchDevice first.
    fl.onlineSearchDevice = 1;
    fl.resetGetStatusFlag = 1;
    fl.resetGetGearStatusFlag = 1;
    route_t& r = g_route;
    switch (r.state) {
        case 0:
            if (r.count == 0) LOG_DEBUG("[%s]---searchType:%d,searchFlag:%d", "get_all_bus_device",
                                        bus_cmd_t.searchType.load(), bus_cmd_t.searchFlag.load());
            // A short delay before the search: the first 19 calls just count and the 20th moves
            // on.
            if (++r.count >= 20) {
                r.count = 0;
                r.state = 1;
            }
            return 0;
        case 1: {
            // A full assignment that was already stopped takes the other way, where get_device_all
            // sees the stop and leaves with GET_EXIT.
            if (bus_cmd_t.searchFlag == SEARCH_FLULL && mqttSearchBusFlag != SEARCH_STOP) {
                r.phase = false;
                static const uint8_t start[2] = {0xA1, 0x1A};
                const uint8_t p[] = {0x01, 0x00, 0x00};
                write_frame(start, MCU_CMD_SEARCH_GEAR, p, sizeof p);
                // Left-over flags of an earlier run are cleared; otherwise state 10 would take
                // them for progress or the end of this step.
                fl.searchDaliFlag = 0;
                fl.searchAddrFinish = 0;
                contrl_led_status(0);
                r.state = 10;
                r.count = 0;
                return 0;
            }
            contrl_led_status(0);
            bus_cmd_t.channel = bus_cmd_t.channelBuf[0];
            const int res = get_device_all(bus_cmd_t);
            // A finished search continues with the setup from state 2 on. A stopped one goes
            // straight to state 8, which skips the event setup and the group conversion.
            if (res == GET_END) {
                contrl_led_status(1);
                r.state = 2;
            } else if (res == GET_EXIT) {
                contrl_led_status(1);
                r.state = 8;
            }
            return 0;
        }
        case 2:
            if (++r.count >= 10) {
                r.count = 0;
                r.state = 3;
            }
            return 0;
        case 3:
            if (++r.count >= 10) {
                r.count = 0;
                enable_dali2_event(0xFF, 0xFF);
                modify_dali2_event_source(2, 0xFF, 0xFF, 0x67, 0);
                modify_dali2_event_source(0x7C, 0xFF, 0xFF, 0x68, 0);
                r.state = 4;
            }
            return 0;
        case 4:
            dali2_device_paramer_sync();
            r.state = 5;
            return 0;
        case 5:
            // count grows only while no frame is pending. A busy call pauses the count without
            // resetting it, so ten idle calls in total are needed, not ten in a row.
            if (queue_idle() && ++r.count >= 10) {
                r.count = 0;
                r.state = 6;
            }
            return 0;
        case 6: {
            LOG_DEBUG("gearSumOld:%d,gearSum:%d", device_public.gearSumOld, device_public.gearSum);
            // A group that held every lamp was driven by broadcast: with new gear it needs a DALI
            // group of its own, or the new lamps would follow it.
            if (device_public.gearSumOld < device_public.gearSum) {
                broadcast2Group();
                broadcast2Group();
                r.state = 7;
            } else {
                r.state = 8;
            }
            return 0;
        }
        case 7:
            // The group conversion queues frames; a hundred idle calls are waited for before the
            // end is reported.
            if (queue_idle() && ++r.count >= 100) {
                r.count = 0;
                r.state = 8;
            }
            return 0;
        case 8:
            fl.onlineSearchDevice = 0;
            contrl_led_status(1);
            final_reply(1);
            // Without this reset the next request would start in state 8 and report its end at
            // once.
            r = route_t{};
            return 1;
        case 9: {
            // Second half of the full assignment: the input devices, after the gear has finished.
            // phase tells state 10 that the next end signal is the last one.
            static const uint8_t start[2] = {0xA7, 0x7A};
            const uint8_t p[] = {0x00, 0x00, 0x01, 0x00, 0x00};
            write_frame(start, MCU_CMD_SEARCH_DEVICE, p, sizeof p);
            fl.searchDaliFlag = 0;
            fl.searchAddrFinish = 0;
            contrl_led_status(0);
            r.phase = true;
            r.state = 10;
            return 0;
        }
        case 10:
        case 11:
            // States 10 and 11 alternate to blink the LED. State 11 does nothing else, so the
            // flags are looked at on every second call while there is no progress.
            if (r.state == 11) {
                contrl_led_status(1);
                r.state = 10;
                return 0;
            }
            // exchange reads and clears the flag in one atomic step, so a signal set at that
            // moment is not lost. The end is checked before progress, which lets it win when both
            // are set.
            if (fl.searchAddrFinish.exchange(0)) {
                contrl_led_status(1);
                if (r.phase) {
                    // The full assignment has ended: the requester hears so.
                    fl.onlineSearchDevice = 0;
                    final_reply(1);
                    r = route_t{};
                    return 1;
                }
                r.state = 9;
                r.count = 0;
                return 0;
            }
            // Any sign of progress restarts the timeout.
            if (fl.searchDaliFlag.exchange(0)) {
                r.count = 0;
                return 0;
            }
            contrl_led_status(0);
            // count rises on every second call, so 200 counts without progress are about 400 calls
            // of this route.
            if (++r.count >= 200 || mqttSearchBusFlag == SEARCH_STOP) {
                // No progress (or a stop): the search ends, and its requester is told.
                fl.onlineSearchDevice = 0;
                final_reply(mqttSearchBusFlag == SEARCH_STOP ? 1 : 0);
                r = route_t{};
                return 1;
            }
            r.state = 11;
            return 0;
        default:
            r = route_t{};
            return 0;
    }
}

// Returns 0 until get_bus_all_group reports 1, and must be called again until then. The
// online-search flag stays set in between and is cleared on the final call.
int get_bus_group() {
    gDaliCmdFlagObj.onlineSearchDevice = 1;
    if (get_bus_all_group(bus_cmd_t) != 1) return 0;
    gDaliCmdFlagObj.onlineSearchDevice = 0;
    contrl_led_status(1);
    return 1;
}

// Same call pattern as get_bus_group, for the scenes.
int get_bus_scene() {
    gDaliCmdFlagObj.onlineSearchDevice = 1;
    if (get_bus_all_scene(bus_cmd_t) != 1) return 0;
    gDaliCmdFlagObj.onlineSearchDevice = 0;
    contrl_led_status(1);
    return 1;
}

void device_search_reset_for_test() {
    // Resets the search state, the route and the staged serial numbers. Device records, the
    // duplicate list and bus_cmd_t are left as they are, so a test has to reset those itself.
    end_search_state();
    g_route = route_t{};
    delete_gear_device_sn_all();
}
