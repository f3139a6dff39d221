// The bus-search route: runs the search machine channel by channel from the main loop every
// 100 ms, under the 20-minute request and 8-minute channel limits, and answers commands that
// arrive while a search or read runs.
#include "app/mqtt_search.h"

#include <cJSON.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/uart2.h"
#include "device/device.h"
#include "device/device_poll.h"
#include "device/device_search.h"
#include "group/group.h"
#include "key_oled/key_led.h"
#include "mqttServer/mqtt_report.h"
#include "mqttServer/mqtt_server.h"
#include "mqttServer/mqtts_server.h"
#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"

namespace {

// A "busDevice" command fills the shared record bus_cmd_t and then raises mqttSearchBusFlag;
// get_all_bus_device works through that record, one step per call, and keeps its place in g_route
// between calls. It returns 0 while work remains, 1 at the end and -1 through abort_search; both
// endings put g_route back to its defaults, so the next call starts a new search. While the flag
// is up, every command except "stop" is answered by sendSearchBusData and leaves the record alone.
// A "stop" sends its frames and also empties the channel list that the running machine reads.
enum get_bus_device_cycle_e : uint8_t {
    GET_BUS_CYCLE_IDLE = 0,
    GET_BUS_CYCLE_CUR_CHANNEL,
    GET_BUS_CYCLE_CUR_CHANNEL_INIT,
    GET_BUS_CYCLE_CUR_CHANNEL_WAIT_SHORT,
    GET_BUS_CYCLE_CUR_CHANNEL_WAIT_LONG,
    GET_BUS_CYCLE_CUR_CHANNEL_END,
    GET_BUS_CYCLE_END_WAIT,
    GET_BUS_CYCLE_END,
};

// The limits are tested only on entry to get_all_bus_device, so a step already running is not
// interrupted; the abort comes with the first call at or past the limit.
constexpr uint64_t kTotalLimitMs = 1200000;
constexpr uint64_t kChannelLimitMs = 480000;

// A steady clock is needed because the limits are differences of two readings; setting the system
// time must not lengthen or shorten a search.
uint64_t steady_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
uint64_t (*g_clock)() = steady_ms;

// The default values are the reset state: assigning route_t{} is how both the normal end and the
// abort restart the machine.
struct route_t {
    uint8_t step = GET_BUS_CYCLE_IDLE;
    // Calls counted by the current waiting step. The steps share this counter, so each one sets it
    // to 0 before it hands over.
    int passes = 0;
    // Position in bus_cmd_t.channelBuf, not a channel number.
    int index = 0;
    // Zero means not started, here and in channelStart.
    uint64_t requestStart = 0;
    uint64_t channelStart = 0;
};
route_t g_route;

// TLS is used only when the request came that way and the TLS server is enabled; otherwise the
// text goes to the plain broker. The null test covers abort_search, which passes on the result of
// cJSON_Print unchecked.
void send_to_requester(const mqtt_search_bus_cmd_t& cmd, const char* text) {
    if (!text) return;
    int len = static_cast<int>(std::strlen(text));
    if (cmd.mqtt_type && function_infor.enable_mqtts_flag.load())
        mqtts_publish_with_qos(cmd.ClientFd, mqtt_server_public.clientSubTopic, text, len, 0, 0, 1);
    else
        mqtt_publish_with_qos(cmd.ClientFd, mqtt_server_public.clientSubTopic, text, len);
}

// Ends the search early and reports it to the client that asked. ABORT_BUS is set in a copy, so
// the shared record keeps its busFlag, and get_device_all gets the abort before the exclusive bus
// use is given up. Returns -1 so that get_all_bus_device can return it directly.
int abort_search(const char* reason) {
    mqtt_search_bus_cmd_t copy = bus_cmd_t;
    copy.busFlag = ABORT_BUS;
    get_device_all(copy);
    dali_search_bus_exclusive_set(0);
    g_route = route_t{};
    gDaliCmdFlagObj.onlineSearchDevice.store(0);
    gDaliCmdFlagObj.deleteGearFlag.store(0);
    LOG_INFO("search aborted channel:%d,reason:%s; recovery database retained", bus_cmd_t.channel, reason);
    FLOG(HISTORY_TYPE_INFO, "search aborted channel:%d,reason:%s; recovery database retained", bus_cmd_t.channel,
         reason);
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "cmd", "searchDevRes");
    cJSON_AddStringToObject(root, "msgId", bus_cmd_t.msgid);
    cJSON_AddStringToObject(root, "gwSn", board_common_infor.boardSn);
    cJSON_AddStringToObject(root, "searchFlag", "busDevice");
    cJSON_AddNumberToObject(root, "channel", bus_cmd_t.channel);
    // The same searchStatus as a finished request in reply_at_once; here the false "ack" and the
    // "reason" mark the failure.
    cJSON_AddNumberToObject(root, "searchStatus", 1);
    cJSON_AddFalseToObject(root, "ack");
    cJSON_AddStringToObject(root, "reason", reason);
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    send_to_requester(bus_cmd_t, text);
    cJSON_free(text);
    return -1;
}

}  // namespace

void search_route_clock_set(uint64_t (*now_ms)()) { g_clock = now_ms ? now_ms : steady_ms; }

// Sets onlineSearchDevice again on each call; it stays 1 until the END step or abort_search clears
// it, and cmd_set_argv refuses parameter writes meanwhile.
int get_all_bus_device() {
    gDaliCmdFlagObj.onlineSearchDevice.store(1);
    uint64_t now = g_clock();
    auto& r = g_route;
    if (r.requestStart == 0) r.requestStart = now ? now : 1;
    if (now - r.requestStart >= kTotalLimitMs) return abort_search("searchTotalTimeout");
    // channelStart is 0 during the idle wait and between channels, so only the total limit counts
    // there.
    if (r.channelStart != 0 && now - r.channelStart >= kChannelLimitMs) return abort_search("searchChannelTimeout");

    int count = bus_cmd_t.channelSum;
    if (count > 32) count = 32;
    switch (r.step) {
        case GET_BUS_CYCLE_IDLE:
            // The 20th call leaves this step, about 2 s at 100 ms a call; the first channel begins
            // with the call after that.
            if (++r.passes >= 20) {
                r.passes = 0;
                r.step = GET_BUS_CYCLE_CUR_CHANNEL;
            }
            return 0;
        case GET_BUS_CYCLE_CUR_CHANNEL: {
            contrl_led_status(0);
            // With channelSum 0, as after a "stop" in mid-search, no index is below count and
            // channel 0 is used; the next END_WAIT then finds index >= 0 and ends the route.
            bus_cmd_t.channel = r.index < count ? bus_cmd_t.channelBuf[r.index] : 0;
            if (r.channelStart == 0) r.channelStart = now ? now : 1;
            dali_search_bus_exclusive_set(1);
            // Called once per pass. Any result other than the three tested below keeps the machine
            // in this step, and the next call goes on with the same channel.
            int ret = get_device_all(bus_cmd_t);
            LOG_DEBUG("[%s]---cur channel:%d,ret:%d", "get_all_bus_device", bus_cmd_t.channel, ret);
            if (ret == GET_SEARCH_FAILED) return abort_search("conflictRetryLimit");
            if (ret == GET_END) {
                dali_search_bus_exclusive_set(0);
                r.step = GET_BUS_CYCLE_CUR_CHANNEL_INIT;
            } else if (ret == GET_EXIT) {
                dali_search_bus_exclusive_set(0);
                contrl_led_status(1);
                r.step = GET_BUS_CYCLE_END_WAIT;
            }
            return 0;
        }
        case GET_BUS_CYCLE_CUR_CHANNEL_INIT: {
            uint16_t ch = bus_cmd_t.channel;
            dali2_device_paramer_sync(ch);
            // The short wait is the default; it is replaced below only when gear was gained and
            // the broadcast worked.
            r.step = GET_BUS_CYCLE_CUR_CHANNEL_WAIT_SHORT;
            bool gained = false;
            {
                // The lock covers just the lookup and the comparison, since the pointer belongs to
                // the shared registry; it is released before broadcast2Group runs.
                std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
                bus_channel_t* bc = find_bus_channel(ch);
                gained = bc && bc->gearSumOld < bc->gearSum;
            }
            // The broadcast is repeated once after a first result of 0, and the second result is
            // not used. The long wait that follows takes 50 calls, about 5 s, against 10 calls,
            // about 1 s, for the short one.
            if (gained && broadcast2Group(ch) == 0) {
                broadcast2Group(ch);
                r.step = GET_BUS_CYCLE_CUR_CHANNEL_WAIT_LONG;
            }
            return 0;
        }
        case GET_BUS_CYCLE_CUR_CHANNEL_WAIT_SHORT:
            if (++r.passes >= 10) {
                r.passes = 0;
                r.step = GET_BUS_CYCLE_CUR_CHANNEL_END;
            }
            return 0;
        case GET_BUS_CYCLE_CUR_CHANNEL_WAIT_LONG:
            if (++r.passes >= 50) {
                r.passes = 0;
                r.step = GET_BUS_CYCLE_CUR_CHANNEL_END;
            }
            return 0;
        case GET_BUS_CYCLE_CUR_CHANNEL_END:
            enable_dali2_event(255);
            modify_dali2_event_source(2, 255, 255, 103, 0);
            modify_dali2_event_source(127, 255, 255, 104, 0);
            r.step = GET_BUS_CYCLE_END_WAIT;
            return 0;
        case GET_BUS_CYCLE_END_WAIT:
            if (++r.passes >= 10) {
                r.passes = 0;
                // Example with channels 2 and 5 (count 2): after channel 2 the index becomes 1 and
                // channel 5 is searched; after channel 5 it becomes 2, which is not below count,
                // and the route ends.
                ++r.index;
                // Gives the next channel its own eight minutes; requestStart runs on across all
                // channels.
                r.channelStart = 0;
                LOG_DEBUG("[%s]+++++++++++++++curChannel:%d", "get_all_bus_device", r.index);
                if (r.index >= count) {
                    r.index = 0;
                    r.step = GET_BUS_CYCLE_END;
                } else {
                    r.step = GET_BUS_CYCLE_CUR_CHANNEL;
                }
            }
            return 0;
        case GET_BUS_CYCLE_END:
        // An unknown step value is treated as the end, so the bus and the flag are released then
        // too.
        default:
            dali_search_bus_exclusive_set(0);
            g_route = route_t{};
            gDaliCmdFlagObj.onlineSearchDevice.store(0);
            return 1;
    }
}

// Tells a client that a search or read is already running. "cmd" names the job in progress, taken
// from bus_cmd_t.busFlag, while the msgId and the receiver are those of the new request.
void sendSearchBusData(int clientFd, const char* msgId, uint8_t mqttType) {
    cJSON* root = cJSON_CreateObject();
    switch (bus_cmd_t.busFlag) {
        case DEVICE_BUS: cJSON_AddStringToObject(root, "cmd", "searchDevRes"); break;
        case GROUP_BUS: cJSON_AddStringToObject(root, "cmd", "getGroupRes"); break;
        case SCENE_BUS: cJSON_AddStringToObject(root, "cmd", "getSceneRes"); break;
        default: break;
    }
    cJSON_AddStringToObject(root, "msgId", msgId ? msgId : "");
    cJSON_AddStringToObject(root, "searchFlag", "busDevice");
    cJSON_AddStringToObject(root, "gwSn", board_common_infor.boardSn);
    cJSON_AddNumberToObject(root, "searchStatus", 2);
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    if (!text) return;
    std::printf("mqtt send data:%s\n", text);
    // A temporary record with just the two fields send_to_requester reads; writing them to
    // bus_cmd_t would redirect the running search's replies.
    mqtt_search_bus_cmd_t to{};
    to.ClientFd = clientFd;
    to.mqtt_type = mqttType;
    send_to_requester(to, text);
    cJSON_free(text);
}

namespace {

// cJSON_GetObjectItem compares keys without regard to case.
cJSON* item_ci(cJSON* root, const char* key) { return cJSON_GetObjectItem(root, key); }

// Accepts a null item. The text belongs to the JSON tree and is gone once the tree is deleted.
const char* text_of(cJSON* item) { return cJSON_IsString(item) && item->valuestring ? item->valuestring : nullptr; }

void take_msgid(cJSON* msgIdJson) {
    if (const char* m = text_of(msgIdJson)) {
        std::snprintf(bus_cmd_t.msgid, sizeof bus_cmd_t.msgid, "%s", m);  // cut to the record's 63 characters
    }
}

// The stop-search frame of one channel: the end of the MCU's search.
void send_stop_frame(uint8_t channel) {
    uint8_t payload[5] = {0, channel, 0, 0, 0};
    uint8_t frame[32];
    size_t n = mcu_frame_pack(0xA7, 0x7A, 0x50F3, payload, sizeof payload, frame, sizeof frame);
    // A length of 0 means that no frame was packed, and nothing is written.
    if (n) uart_dali_write(frame, static_cast<uint16_t>(n));
}

// The immediate "searchDevRes": "searchStatus" 1 for a done request, "ack" false for a refused one.
void reply_at_once(int ClientFd, uint8_t type, const char* msgid, const char* searchFlag, bool done) {
    cJSON* reply = cJSON_CreateObject();
    cJSON_AddStringToObject(reply, "cmd", "searchDevRes");
    // Without a msgId the key is left out here, whereas sendSearchBusData sends it empty.
    if (msgid) cJSON_AddStringToObject(reply, "msgId", msgid);
    cJSON_AddStringToObject(reply, "searchFlag", searchFlag);
    cJSON_AddStringToObject(reply, "gwSn", board_common_infor.boardSn);
    if (done)
        cJSON_AddNumberToObject(reply, "searchStatus", 1);
    else
        cJSON_AddBoolToObject(reply, "ack", 0);
    char* text = cJSON_Print(reply);
    cJSON_Delete(reply);
    if (!text) return;
    sendMQTTdata(ClientFd, text, static_cast<int>(std::strlen(text)), type);
    cJSON_free(text);
}

}  // namespace

// The order of the tests matters: "stop" comes first so that it works during a search, and the
// running test comes before all other flags, so "exited" and unknown flags get the search-running
// reply as well.
uint8_t mqtt_search_dev_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, uint8_t type) {
    const char* flag = text_of(item_ci(root, "searchFlag"));
    if (!flag) return 0;
    const char* msgid = text_of(msgIdJson);
    if (std::strcmp(flag, "stop") == 0) {
        bus_cmd_t.channel = 0;
        bus_cmd_t.channelSum = 0;
        cJSON* ch = item_ci(root, "channel");
        cJSON* e = nullptr;
        int sent = 0;
        cJSON_ArrayForEach(e, (cJSON_IsArray(ch) ? ch : nullptr)) {
            // The range is tested on the double before valueint is used, so the cast to uint8_t
            // cannot wrap.
            if (!cJSON_IsNumber(e) || e->valuedouble < 0 || e->valuedouble > 4) continue;
            if (++sent > 5) break;  // at most one frame per channel 0..4
            send_stop_frame(static_cast<uint8_t>(e->valueint));
            // Spaces the frames by 100 ms; the caller is held for up to half a second with five
            // channels.
            usleep(100000);
        }
        reply_at_once(ClientFd, type, msgid, "stop", true);
        return 1;
    }
    if (mqttSearchBusFlag.load() == 1) {
        sendSearchBusData(ClientFd, msgid ? msgid : "", type);
        return 1;
    }
    if (std::strcmp(flag, "busDevice") == 0) {
        // Tested before the record or any cache is touched, so a refused request changes nothing.
        if (mqtt_cmd_status_busy()) {
            sendBusBusyData(ClientFd, msgid ? msgid : "", type);
            return 1;
        }
        clear_all_duplicate_addr("dali");
        clear_all_duplicate_addr("dali2");
        take_msgid(msgIdJson);
        if (const char* a = text_of(item_ci(root, "AddrAssignment")))
            bus_cmd_t.searchFlag = std::strcmp(a, "auto") == 0 ? 1 : std::strcmp(a, "fullAssign") == 0 ? 2 : 0;
        // Reset first, because a missing "searchType" must mean 0 and not the choice of the
        // previous search.
        bus_cmd_t.searchType = 0;
        if (const char* t = text_of(item_ci(root, "searchType")))
            bus_cmd_t.searchType = std::strcmp(t, "gear") == 0 ? 1 : std::strcmp(t, "device") == 0 ? 2 : 0;
        bus_cmd_t.mqtt_type = type;
        bus_cmd_t.channelSum = 0;
        std::memset(bus_cmd_t.channelBuf, 0, sizeof bus_cmd_t.channelBuf);
        cJSON* ch = item_ci(root, "channel");
        int n = 0;
        cJSON* e = nullptr;
        cJSON_ArrayForEach(e, (cJSON_IsArray(ch) ? ch : nullptr)) {
            // Only real channels are searched; the list is bounded by the record.
            if (n >= 32) break;
            if (!cJSON_IsNumber(e) || e->valuedouble < 0 || e->valuedouble > 255) continue;
            bus_cmd_t.channelBuf[n++] = static_cast<uint16_t>(e->valueint);
            // Needs searchType, which is why that field is set before the channel list is read.
            clear_device_all_cache(static_cast<uint16_t>(e->valueint), bus_cmd_t.searchType);
        }
        if (n == 0) {
            // Nothing to search: say so, instead of leaving the client waiting for a reply.
            reply_at_once(ClientFd, type, msgid, "busDevice", false);
            return 1;
        }
        bus_cmd_t.channelSum = static_cast<uint8_t>(n);
        bus_cmd_t.ClientFd = ClientFd;
        bus_cmd_t.busFlag = DEVICE_BUS;
        // Raised last, when the record is complete, since the flag announces a search that will
        // read it.
        mqttSearchBusFlag.store(1);
        return 0;
    }
    if (std::strcmp(flag, "exited") == 0) {
        take_msgid(msgIdJson);
        bus_cmd_t.ClientFd = ClientFd;
        bus_cmd_t.mqtt_type = type;
        bus_cmd_t.channelSum = 0;
        bus_cmd_t.busFlag = EXITED;
        std::memset(bus_cmd_t.channelBuf, 0, sizeof bus_cmd_t.channelBuf);
        // "exited" needs a single call and does not raise mqttSearchBusFlag, so no channel steps
        // follow.
        get_device_all(bus_cmd_t);
        return 0;
    }
    return 0;
}
