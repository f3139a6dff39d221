// "searchDev" (see mqtt_search_cmd.h).
#include "app/mqtt_search_cmd.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/mcu_frame.h"
#include "device/devParamerDb.h"
#include "device/device.h"
#include "device/device_duplicate.h"
#include "device/device_search.h"
#include "platform/owners.h"

namespace {

// Starts, stops and reports bus searches for "searchDev", with mqttSearchBusFlag deciding what is
// allowed. A start is refused with a status message while that flag is not INVILD, and with a busy
// message while certain commands are pending. Otherwise the request is written to the shared
// bus_cmd_t, known addresses are copied to the database, the caches are cleared, and the flag is
// raised last. A stop sends end frames, answers, and then sets the flag to SEARCH_STOP. The known
// devices can be listed without a search, but not while one is running.
const char* text_of(cJSON* root, const char* key) {
    const cJSON* it = cJSON_GetObjectItem(root, key);
    return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr;
}

// Clears the old selection first, so a missing or shorter list leaves no channel of an earlier
// request. At most five entries are taken: [1,2,3,4,5,6] gives 1 to 5 and channelNum 5. A plain
// number instead of an array counts as no selection.
void take_channels(cJSON* root) {
    bus_cmd_t.channelNum = 0;
    bus_cmd_t.channel = 0;
    std::memset(bus_cmd_t.channelBuf, 0, sizeof bus_cmd_t.channelBuf);
    const cJSON* arr = cJSON_GetObjectItem(root, "channel");
    if (!cJSON_IsArray(arr)) return;
    uint8_t n = 0;
    const cJSON* c = nullptr;
    cJSON_ArrayForEach(c, arr) {
        if (n >= 5) break;
        bus_cmd_t.channelBuf[n++] = static_cast<uint16_t>(mqtt_json_number_value(c, 0));
    }
    // Written after the entries, so the count covers only filled places.
    bus_cmd_t.channelNum = n;
}

void set_msgid(const cJSON* msgIdItem, const char* msgid) {
    if (msgIdItem) std::snprintf(bus_cmd_t.msgid, sizeof bus_cmd_t.msgid, "%s", msgid);
}

void send_stop_frame() {
    const uint8_t p[] = {0x00, 0x00, 0x00, 0x00, 0x00};
    uint8_t f[16];
    const size_t n = mcu_frame_pack(0xA7, 0x7A, MCU_CMD_SEARCH_END, p, sizeof p, f, sizeof f);
    // A length of 0 means the frame could not be packed, and then nothing is sent.
    if (n) dali_send_direct(f, static_cast<uint16_t>(n));
}

void print_sent(const char* text) {
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    printf("[%02d-%02d %02d:%02d:%02d] %s\n", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, text);
}

// The text is logged after sending and must be released last, as both steps use it.
void send_obj(int fd, cJSON* o) {
    char* text = cJSON_Print(o);
    if (!text) return;
    sendMQTTdata(fd, text, static_cast<int>(std::strlen(text)));
    print_sent(text);
    cJSON_free(text);
}

void start_search(int fd, cJSON* root, const cJSON* msgIdItem, const char* msgid) {
    set_msgid(msgIdItem, msgid);
    // Manual is used unless AddrAssignment is exactly "auto" or "fullAssign".
    uint8_t mode = SEARCH_MANUAL;
    const char* assign = text_of(root, "AddrAssignment");
    device_t& dp = device_public;
    if (assign && std::strcmp(assign, "auto") == 0) {
        mode = SEARCH_AUTO;
        dp.gearSumOld = dp.gearSum;
        device_infor_class all{};
        all.mDevAddr = 0xFF;
        all.mDevType = 0xFFFF;
        delete_recover_sn_db(all);
    } else if (assign && std::strcmp(assign, "fullAssign") == 0) {
        mode = SEARCH_FLULL;
    }
    bus_cmd_t.searchFlag = mode;
    // An absent or unknown searchType searches for both kinds.
    uint8_t type = SEARCH_ALL;
    const char* st = text_of(root, "searchType");
    if (st && std::strcmp(st, "gear") == 0) {
        type = SEARCH_GERA;
        dp.gearSumOld = dp.gearSum;
    } else if (st && std::strcmp(st, "device") == 0) {
        type = SEARCH_DEVICE;
    }
    bus_cmd_t.searchType = type;
    take_channels(root);
    LOG_DEBUG("[%s]--------searchType:%d", "mqtt_handle_device_cmd", type);
    dp.gearSumOld = dp.gearSum;
    // The copy to the database must come before the clearing, or the addresses and serial numbers
    // would already be gone from the cache. Gear uses 1 and devices 2 in both calls; for both
    // kinds the copy runs twice and the clearing takes 3.
    if (type == SEARCH_GERA) {
        coyp_addr_sn_to_db(1);
        clear_device_all_cache(1);
    } else if (type == SEARCH_DEVICE) {
        coyp_addr_sn_to_db(2);
        clear_device_all_cache(2);
    } else {
        coyp_addr_sn_to_db(1);
        coyp_addr_sn_to_db(2);
        clear_device_all_cache(3);
    }
    LOG_DEBUG("+++++++++++++++++++++searchType:%d", type);
    clear_all_duplicat_device();
    bus_cmd_t.flag = DEVICE_BUS;
    bus_cmd_t.ClientFd = fd;
    // Deletion marks of an earlier run are dropped so that they do not carry over into this
    // search.
    std::memset(DeleteAddr, 0, sizeof DeleteAddr);
    DeleteAddrValue = 0;
    gDaliCmdFlagObj.deleteGearFlag = 0;
    // Last on purpose: from here on the search counts as running, and everything it reads must
    // already be set.
    mqttSearchBusFlag = SEARCH_BUS;
}

void stop_search(int fd, cJSON* root, const cJSON* msgIdItem, const char* msgid) {
    bus_cmd_t.channel = 0;
    bus_cmd_t.channelNum = 0;
    bus_cmd_t.searchType = 0;
    take_channels(root);
    const uint8_t n = bus_cmd_t.channelNum;
    // Without a selection one end frame is sent; otherwise one for each listed channel below 5, so
    // [1,7] sends one and [7] sends none.
    if (n == 0) {
        send_stop_frame();
    } else {
        for (uint8_t i = 0; i < n; ++i)
            if (bus_cmd_t.channelBuf[i] < 5) send_stop_frame();
    }
    cjson_ptr o(cJSON_CreateObject());
    if (o) {
        cJSON_AddStringToObject(o.get(), "cmd", "searchDevRes");
        if (msgIdItem) cJSON_AddStringToObject(o.get(), "msgId", msgid);
        cJSON_AddStringToObject(o.get(), "searchFlag", "stop");
        cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
        cJSON_AddNumberToObject(o.get(), "searchStatus", 1);
        send_obj(fd, o.get());
    }
    // Set even when no answer could be built, so a lack of memory does not keep the search going.
    bus_cmd_t.flag = STOP_BUS;
    mqttSearchBusFlag = SEARCH_STOP;
}

}  // namespace

void sendSearchBusData(int clientFd, const char* msgid) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    // Read once, so that all comparisons below judge the same value even if another thread changes
    // the flag.
    const uint8_t f = bus_cmd_t.flag;
    const char* name = f == DEVICE_BUS ? "searchDevRes" : f == GROUP_BUS ? "getGroupRes" : f == SCENE_BUS ? "getSceneRes" : nullptr;
    if (name) cJSON_AddStringToObject(o.get(), "cmd", name);
    cJSON_AddStringToObject(o.get(), "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(o.get(), "searchFlag", "busDevice");
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    // 2 is reported for a search that is under way, where the answer to a stop carries 1.
    cJSON_AddNumberToObject(o.get(), "searchStatus", 2);
    send_obj(clientFd, o.get());
}

uint8_t mqtt_search_dev_cmd(int fd, cJSON* root, cJSON* msgIdItem, const char* msgid, const char*, const char*) {
    const char* flag = text_of(root, "searchFlag");
    // A request without searchFlag is dropped without an answer but still counts as handled.
    if (!flag) return 1;
    if (std::strcmp(flag, "exited") == 0) {
        // During a search the caches are cleared and being refilled, so the client gets the search
        // status instead of a partial list.
        if (mqttSearchBusFlag == SEARCH_BUS) {
            sendSearchBusData(fd, msgid);
            return 1;
        }
        set_msgid(msgIdItem, msgid);
        bus_cmd_t.flag = EXITED;
        bus_cmd_t.ClientFd = fd;
        get_device_all(bus_cmd_t);
    } else if (std::strcmp(flag, "busDevice") == 0) {
        // Stricter than for "exited": any state but INVILD refuses, so a new search also has to
        // wait while a stop is still being worked off.
        if (mqttSearchBusFlag != INVILD) {
            sendSearchBusData(fd, msgid);
            return 1;
        }
        // Only the seven low bits block a search; a pending value of 0x80 alone lets it start.
        if (mqtt_cmd_status.pending & 0x7F) {
            sendBusBusyData(fd, msgid);
            return 1;
        }
        start_search(fd, root, msgIdItem, msgid);
    } else if (std::strcmp(flag, "stop") == 0) {
        stop_search(fd, root, msgIdItem, msgid);
    }
    printf_log(__FILE__, __LINE__, HISTORY_TYPE_DEBUG, "mqttSearchBusFlag:%d,bus cmd flag:%d", mqttSearchBusFlag.load(),
               bus_cmd_t.flag.load());
    return 1;
}
