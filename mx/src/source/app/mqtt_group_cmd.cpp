// Group commands of the single-bus program.
#include "app/mqtt_group_cmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/app.h"
#include "app/mqtt_device_cmd.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/log.h"
#include "device/device.h"
#include "device/device_control.h"
#include "device/device_search.h"
#include "group/group.h"
#include "group/groupDb.h"
#include "platform/db.h"
#include "platform/owners.h"
#include "platform/text.h"

namespace {

// addGroup, delGroup and writeGroup are refused on the wide mask, MQTT_CMD_BUS_BUSY_MASK. getGroup
// and readGroup are refused only on the three statuses that change a group's membership, so a list
// is not read in the middle of such a change.
constexpr uint16_t kBusyAll = MQTT_CMD_BUS_BUSY_MASK;
constexpr uint16_t kBusyRead = mqttCmdAddGroup | mqttCmdDelGroup | mqttCmdDelGroupDevice;

// True means the request is refused: the caller skips the command, adds no answer of its own, and
// the dispatcher still reports the command as handled.
bool guard(int fd, const char* msgid, uint16_t mask) { return mqtt_cmd_refused_busy(fd, msgid, mask); }

// A number member, or def when missing or not a number.
int number(const cJSON* root, const char* key, int def) {
    return mqtt_json_number_value(cJSON_GetObjectItem(root, key), def);
}

// The default handed to the helper, 65536, is itself outside the range, so a value the helper
// answers with its default fails the same test as an id that is too large: 65535 passes, 65536
// does not. A non-number leaves *id untouched; a refused number has still overwritten it, so
// callers must go by the result.
bool group_id_of(const cJSON* root, int* id) {
    const cJSON* g = cJSON_GetObjectItem(root, "groupId");
    if (!cJSON_IsNumber(g)) return false;
    *id = mqtt_json_number_value(g, 65536);
    return *id < 65536;
}

// The caller keeps ownership of o; only the printed text is freed here. -1 when the object cannot
// be printed, otherwise the result of the send.
int send_obj(int fd, cJSON* o) {
    char* text = cJSON_Print(o);
    if (!text) return -1;
    const int r = sendMQTTdata(fd, text, static_cast<int>(std::strlen(text)));
    cJSON_free(text);
    return r;
}

// {"cmd", "msgId" (when the request has one), "gwSn", extra keys, "ack"}.
void reply(int fd, const char* cmd, const cJSON* msgIdJson, const char* msgid, const int* channel, const int* groupId,
           bool ack) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", cmd);
    // msgIdJson only decides whether the key appears; its text comes from msgid. An id sent as ""
    // is therefore echoed, while an absent one leaves no key.
    if (msgIdJson) cJSON_AddStringToObject(o.get(), "msgId", msgid);
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    // Null pointers, not special values, leave these keys out, so a channel of 0 or a group id of
    // -1 can still be shown.
    if (channel) cJSON_AddNumberToObject(o.get(), "channel", *channel);
    if (groupId) cJSON_AddNumberToObject(o.get(), "groupId", *groupId);
    cJSON_AddBoolToObject(o.get(), "ack", ack);
    send_obj(fd, o.get());
}

// Packs the request in the form send_mqtt_bak_data takes, for answers given straight away without
// a stored command status. Fields not set here stay zero, and the channel is cut to 16 bits.
mqtt_cmd_status_t requester(int fd, int channel, int groupId, const char* msgid) {
    mqtt_cmd_status_t r{};
    r.ClientFd = fd;
    r.channel = static_cast<uint16_t>(channel);
    r.grp_scene_value = groupId;
    mqtt_copy_text(r.msgid, sizeof r.msgid, msgid);
    return r;
}

// Builds the group inside one group_change: find or ask for a DALI group, insert each member,
// gather the member blocks for the gear, commit. The outcome picks the answer: with member blocks
// sent and the change stored, a command status is left and nothing is answered here; in the other
// cases addGroupRes goes out at once with the commit's result.
void add_group(int fd, cJSON* root, const cJSON* msgIdJson, const char* msgid) {
    int channel = number(root, "channel", 0);
    int gid = 0;
    if (!group_id_of(root, &gid)) {
        const cJSON* g = cJSON_GetObjectItem(root, "groupId");
        // The refusal echoes the number that was sent, for example 70000, or -1 when groupId was
        // missing or not a number.
        int shown = cJSON_IsNumber(g) ? mqtt_json_number_value(g, -1) : -1;
        reply(fd, "addGroupRes", msgIdJson, msgid, &channel, &shown, false);
        return;
    }
    const mqtt_cmd_status_t who = requester(fd, channel, gid, msgid);
    mqtt_cmd_status_take(mqttCmdAddGroup, nullptr);
    group_t g;
    g.group_id = gid;
    const cJSON* name = cJSON_GetObjectItem(root, "name");
    safe_str_copy(g.groupName, sizeof g.groupName, cJSON_IsString(name) ? name->valuestring : "");
    LOG_DEBUG("channel:%d,group_id:%d", channel, gid);
    const cJSON* data = cJSON_GetObjectItem(root, "data");
    const int n = cJSON_IsArray(data) ? cJSON_GetArraySize(data) : 0;
    localGroup_t req;
    // Bytes waiting in batch. After the loop it also tells whether any member block was made: a
    // flush sets it to 0, but the block that caused the flush is added right after, so it ends at
    // 0 only when there was no block.
    uint16_t len = 0;
    bool stored = false;
    {
        // The members' rows and the DALI group's row are one change, written before anything
        // leaves: a file that cannot take them leaves the gear and the model as they are.
        group_change change;
        if (change.open()) {
            // A group that owns a DALI group already keeps it, so its new members join it too.
            const int owned = group_dali_slot(static_cast<uint16_t>(channel), gid);
            if (owned >= 0) {
                req.handleType = ADD_DALI_GRP;
                req.daliGroupId = static_cast<uint8_t>(owned);
                req.group_id = gid;
            } else if (n >= 2) {
                // Reached with at least two members and no DALI group owned yet; a smaller group
                // asks for none, and req keeps the type it was constructed with. The call fills
                // req, whose handleType steers the rest. The member count is capped, so 300 is
                // passed as 255 and does not wrap to 44.
                insertLocalGroup(static_cast<uint16_t>(channel), gid, static_cast<uint8_t>(n > 255 ? 255 : n), &req);
            }
            uint8_t batch[1500];
            uint16_t count = 0;
            // Declared outside the loop, so an element without "devType" or "address" takes the
            // value of the element before it; the first one starts from 0.
            uint16_t type = 0, addr = 0;
            const cJSON* e = nullptr;
            cJSON_ArrayForEach(e, data) {
                const cJSON* t = cJSON_GetObjectItem(e, "devType");
                const cJSON* a = cJSON_GetObjectItem(e, "address");
                if (cJSON_IsString(t) && t->valuestring) type = static_cast<uint16_t>(hexStrToInt(t->valuestring, 4));
                if (cJSON_IsNumber(a)) addr = static_cast<uint16_t>(mqtt_json_number_value(a, 0));
                // g is shared by the whole loop: once set, the flag goes along with this member
                // and those after it, while members inserted earlier were passed without it.
                if (type == 0x0104) g.xyFlag = 1;
                LOG_DEBUG("channel:%d,address:%d", 0, addr);
                channel_group_t ch{};
                ch.channel = static_cast<uint16_t>(channel);
                insert_group_device(ch, g, g_device_t{type, addr, 0}, 1);
                if (req.handleType == ADD_DALI_GRP) {
                    // Twelve bytes of the buffer stay free, which leaves 1488 for blocks of 8, or
                    // 186 members. Member 187 finds len at 1488, so the full batch goes out with a
                    // count of 744 and the new block starts at offset 0.
                    if (static_cast<size_t>(len) + 8 > sizeof batch - 12) {
                        group_send_pairs(0x0903, batch, len, count, count);
                        len = count = 0;
                    }
                    // Each member takes 8 bytes and adds 4 to the count. Both steps must match
                    // what group_member_block writes, or the next block lands in the wrong place
                    // and the count sent is wrong.
                    group_member_block(static_cast<uint8_t>(addr), req.daliGroupId, batch + len);
                    len = static_cast<uint16_t>(len + 8);
                    count = static_cast<uint16_t>(count + 4);
                }
            }
            if (req.handleType == ADD_DELETE_DALI_GRP) {
                // The loop gathers blocks only for ADD_DALI_GRP, so there is no batch in this
                // case. The delete frame for the DALI group comes first and the members are added
                // after it; the other way round, the delete would follow the new members.
                delete_group_frame(req.daliGroupId, 1, 0xFF);
                add_daliGrp_by_group_id(0, gid, req.daliGroupId);
                send_group_dali_group(static_cast<uint16_t>(gid), req.daliGroupId, 0);
            } else if (req.handleType == ADD_DALI_GRP && len) {
                send_group_dali_group(static_cast<uint16_t>(gid), req.daliGroupId, 0);
                LOG_DEBUG("[%s]---------flag:%d,len:%d", "group_package", 0, len);
                LOG_DEBUG("cmdNumber:%d", count);
                // Sends what the loop left over: three members give len 24 and count 12. Full
                // batches have already been handed over inside the loop.
                group_send_pairs(0x0903, batch, len, count, count);
            }
            // stored becomes true only here, so a change that did not open ends in the same
            // negative answer as a failed commit.
            stored = change.commit();
        }
    }
    // A non-zero len means member blocks went to the gear. The client and message id are then kept
    // in the status instead of being answered here.
    if (stored && req.handleType == ADD_DALI_GRP && len)
        mqtt_cmd_status_store(mqttCmdAddGroup, fd, msgid, static_cast<uint16_t>(channel), gid);
    else
        send_mqtt_bak_data(who, "addGroupRes", 1, stored);
    show_local_group_list();
}

// Only refusals and failures are answered here. After a successful commit the function leaves a
// mqttCmdDelGroup status with the client and message id and sends no delGroupRes itself.
void del_group(int fd, cJSON* root, const cJSON* msgIdJson, const char* msgid) {
    const int channel = number(root, "channel", 0);
    int gid = 0;
    if (!group_id_of(root, &gid)) {
        const cJSON* g = cJSON_GetObjectItem(root, "groupId");
        int shown = cJSON_IsNumber(g) ? mqtt_json_number_value(g, -1) : -1;
        reply(fd, "delGroupRes", msgIdJson, msgid, nullptr, &shown, false);
        return;
    }
    // Stored first (the hand-over's row too): a file that cannot take the change keeps the group
    // everywhere, and the gear hears of it only once it is stored.
    bool stored = false;
    {
        group_change change;
        if (change.open()) {
            localGroup_t req;
            delete_channel_group(static_cast<uint16_t>(channel), gid, &req);
            stored = change.commit();
        }
    }
    if (!stored) {
        send_mqtt_bak_data(requester(fd, channel, gid, msgid), "delGroupRes", 1, false);
        return;
    }
    mqtt_cmd_status_store(mqttCmdDelGroup, fd, msgid, static_cast<uint16_t>(channel), gid);
}

// "getFlag" picks one of three jobs: "busDevice" starts a search on the bus, "stop" ends it, and
// any other text returns the stored group list. A request without a text flag gets no answer.
void get_group(int fd, cJSON* root, const cJSON* msgIdJson, const char* msgid) {
    const int channel = number(root, "channel", 0);
    const cJSON* flag = cJSON_GetObjectItem(root, "getFlag");
    if (!cJSON_IsString(flag) || !flag->valuestring) return;
    if (std::strcmp(flag->valuestring, "busDevice") == 0) {
        // One search runs at a time. A second request gets sendSearchBusData and leaves bus_cmd_t
        // alone, so the running search keeps its own client and channel.
        if (mqttSearchBusFlag.load() == 1) {
            sendSearchBusData(fd, msgid);
            return;
        }
        std::memset(device_public.grpInitBuf, 0, sizeof device_public.grpInitBuf);
        bus_cmd_t.channel = static_cast<uint16_t>(channel);
        bus_cmd_t.ClientFd = fd;
        if (msgIdJson) mqtt_copy_text(bus_cmd_t.msgid, sizeof bus_cmd_t.msgid, msgid);
        bus_cmd_t.flag.store(GROUP_BUS);
        // Raised last: whoever sees the flag at 1 must find the buffer cleared and the channel,
        // client and message id already filled in.
        mqttSearchBusFlag.store(1);
        return;
    }
    if (std::strcmp(flag->valuestring, "stop") == 0) {
        cjson_ptr o(cJSON_CreateObject());
        if (!o) return;
        cJSON_AddStringToObject(o.get(), "cmd", "getGroupRes");
        cJSON_AddStringToObject(o.get(), "msgId", msgid);
        cJSON_AddStringToObject(o.get(), "searchFlag", "stop");
        cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
        cJSON_AddNumberToObject(o.get(), "searchStatus", 1);
        char* text = cJSON_Print(o.get());
        if (text) {
            const time_t now = time(nullptr);
            struct tm t {};
            localtime_r(&now, &t);
            printf("%02d-%02d %02d:%02d:%02d mqtt send data:%s\n", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                   t.tm_sec, text);
            sendMQTTdata(fd, text, static_cast<int>(std::strlen(text)));
            cJSON_free(text);
        }
        // Cleared even when the answer could not be printed, and also when no search was running.
        mqttSearchBusFlag.store(0);
        return;
    }
    // The list covers all channels, so "channel" has no effect here. The text belongs to this
    // caller and is released with cJSON_free.
    if (char* text = getGroupDeviceList(msgIdJson ? msgid : nullptr)) {
        sendMQTTdata(fd, text, static_cast<int>(std::strlen(text)));
        cJSON_free(text);
    }
}

// Collects the requested data points into one buffer and one mask, then makes a single
// group_device_control call, so several values travel as one command. If a dpid is repeated, the
// last value wins.
void write_group(int fd, cJSON* root, const cJSON* msgIdJson, const char* msgid) {
    int channel = number(root, "channel", 0);
    const cJSON* g = cJSON_GetObjectItem(root, "groupId");
    int gid = cJSON_IsNumber(g) ? mqtt_json_number_value(g, -1) : -1;
    // The default of -1 serves both the range test and the echoed id when groupId is not a number.
    // A request that passes this test but has no "data" array is dropped without an answer.
    if (!cJSON_IsNumber(g) || gid < 0 || gid >= 65536) {
        reply(fd, "writeGroupRes", msgIdJson, msgid, nullptr, &gid, false);
        return;
    }
    const cJSON* data = cJSON_GetObjectItem(root, "data");
    if (!cJSON_IsArray(data)) return;
    // Fixed places: 0 on/off, 1-2 dimmer, 3-4 CCT, 5 W, 6 amber, 13-24 RGB text. Two-byte values
    // are stored high byte first.
    uint8_t buf[32] = {};
    // Tells which places in buf were really requested; a zero byte alone cannot, since 0 is also a
    // valid value.
    uint32_t mask = 0;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, data) {
        const cJSON* dp = cJSON_GetObjectItem(e, "dpid");
        const cJSON* v = cJSON_GetObjectItem(e, "value");
        const int dpid = cJSON_IsNumber(dp) ? mqtt_json_number_value(dp, 0) : 0;
        const int num = cJSON_IsNumber(v) ? mqtt_json_number_value(v, 0) : 0;
        switch (dpid) {
            case 20:
                // Tests the JSON item itself and not num, because num is 0 for a JSON true.
                buf[0] = mqtt_json_is_true(v) ? 1 : 0;
                mask |= 1u << BIT_DPID_ONOFF;
                break;
            case 21:
                buf[5] = static_cast<uint8_t>(num);
                mask |= 1u << BIT_DPID_W;
                break;
            case 22:
                // 1000 is 0x03E8, so buf[1] gets 0x03 and buf[2] gets 0xE8.
                buf[1] = static_cast<uint8_t>(num >> 8);
                buf[2] = static_cast<uint8_t>(num);
                mask |= 1u << BIT_DPID_DIMMER;
                break;
            case 23:
                LOG_DEBUG("VALUE:%d", num);
                buf[3] = static_cast<uint8_t>(num >> 8);
                buf[4] = static_cast<uint8_t>(num);
                LOG_DEBUG("BIT_DPID_CCT H:%02X", buf[3]);
                LOG_DEBUG("BIT_DPID_CCT L:%02X", buf[4]);
                mask |= 1u << BIT_DPID_CCT;
                break;
            case 24:
                // The text takes at most 12 characters and has no terminator. Clearing the place
                // first pads a short text with zeros and removes what an earlier dpid 24 in the
                // same request left.
                std::memset(buf + 13, 0, 12);
                if (cJSON_IsString(v) && v->valuestring) std::memcpy(buf + 13, v->valuestring, strnlen(v->valuestring, 12));
                mask |= 1u << BIT_DPID_RGB;
                break;
            case 27:
                buf[6] = static_cast<uint8_t>(num);
                mask |= 1u << BIT_DPID_AMBER;
                break;
            default:
                break;
        }
    }
    const int ret = group_device_control(static_cast<uint16_t>(channel), static_cast<uint16_t>(gid), mask, buf,
                                         CONTRL_BY_OBJCT_IDLE);
    LOG_DEBUG("[%s]--ret:%d", "mqttWriteGroup", ret);
    // The ack reports only that group_device_control returned no negative value.
    reply(fd, "writeGroupRes", msgIdJson ? msgIdJson : nullptr, msgid, &channel, &gid, ret >= 0);
}

// Without a text "name" nothing is changed and the ack stays true. With one, the ack is true only
// if the change opened, the row was updated and the commit succeeded.
void set_group_name(int fd, cJSON* root, const cJSON* msgIdJson, const char* msgid) {
    int channel = number(root, "channel", 0);
    int gid = number(root, "groupId", -1);
    const cJSON* name = cJSON_GetObjectItem(root, "name");
    bool ok = true;
    if (cJSON_IsString(name) && name->valuestring) {
        group_change change;
        ok = change.open() && update_groupdb(static_cast<uint16_t>(channel), gid, name->valuestring) == 0;
        // The name in memory follows only after the row was updated, so a failed update leaves the
        // old name in place.
        if (ok) update_group_name(static_cast<uint16_t>(channel), gid, name->valuestring);
        ok = ok && change.commit();
    }
    reply(fd, "setGroupNameRes", msgIdJson, msgid, &channel, &gid, ok);
}

}  // namespace

// Builds the answer from the model in memory while holding the group lock, so channels and groups
// cannot change under the loops. Returns text the caller must release with cJSON_free, or null
// when memory runs out; a partial list is not returned.
char* getGroupDeviceList(const char* msgid) {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return nullptr;
    cJSON_AddStringToObject(o.get(), "cmd", "getGroupRes");
    if (msgid) cJSON_AddStringToObject(o.get(), "msgId", msgid);
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    cJSON* arr = cJSON_AddArrayToObject(o.get(), "group");
    if (!arr) return nullptr;
    for (const auto& c : group_public.channel_group) {
        LOG_DEBUG("channel:%d", c.channel);
        cJSON* ch = cJSON_CreateObject();
        if (!ch) return nullptr;
        // Attached before it is filled, so an early return releases it together with the root
        // object.
        cJSON_AddItemToArray(arr, ch);
        cJSON_AddNumberToObject(ch, "channel", c.channel);
        cJSON* list = cJSON_AddArrayToObject(ch, "data");
        for (const auto& g : c.group) {
            printf("%s--> group id :%d\n", "getGroupDeviceList", g.group_id);
            cJSON* x = cJSON_CreateObject();
            if (!x || !list) return nullptr;
            cJSON_AddItemToArray(list, x);
            cJSON_AddNumberToObject(x, "groupId", g.group_id);
            cJSON_AddStringToObject(x, "name", g.groupName);
            // A negative slot means the group owns no DALI group, and the client sees that as 255.
            // readGroupDevice uses the same value.
            const int dali = group_dali_slot(c.channel, g.group_id);
            cJSON_AddNumberToObject(x, "daliGroupId", dali >= 0 ? dali : 255);
        }
    }
    return cJSON_Print(o.get());
}

// An unknown channel or group is not an error: the answer then carries the ids that were asked for
// but no "daliGroupId", "name" or "data". The caller releases the text with cJSON_free.
char* readGroupDevice(uint16_t channel, int groupId, const char* msgid) {
    std::lock_guard<std::recursive_mutex> lock(group_public.mutex);
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return nullptr;
    cJSON_AddStringToObject(o.get(), "cmd", "readGroupRes");
    cJSON_AddStringToObject(o.get(), "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    cJSON_AddNumberToObject(o.get(), "channel", channel);
    cJSON_AddNumberToObject(o.get(), "groupId", groupId);
    for (const auto& c : group_public.channel_group) {
        if (c.channel != channel) continue;
        for (const auto& g : c.group) {
            if (g.group_id != groupId) continue;
            const int dali = group_dali_slot(channel, groupId);
            LOG_DEBUG("group_id:%d,daliGroupId:%d", groupId, dali);
            cJSON_AddNumberToObject(o.get(), "daliGroupId", dali >= 0 ? dali : 255);
            cJSON_AddStringToObject(o.get(), "name", g.groupName);
            cJSON* arr = cJSON_AddArrayToObject(o.get(), "data");
            for (const auto& m : g.g_device) {
                cJSON* x = cJSON_CreateObject();
                if (!x || !arr) return nullptr;
                cJSON_AddItemToArray(arr, x);
                char t[8];
                // Four upper-case hex digits, so 0x0104 becomes "0104", the same form addGroup
                // reads from "devType".
                snprintf(t, sizeof t, "%04X", m.deviceType);
                cJSON_AddStringToObject(x, "devType", t);
                cJSON_AddNumberToObject(x, "channel", m.channel);
                cJSON_AddNumberToObject(x, "address", m.address);
            }
            break;
        }
        break;
    }
    return cJSON_Print(o.get());
}

// Returns 1 for a group command even when it was refused or sent no answer, and 0 when cmd is not
// one of these, so the caller can tell that it was not taken here.
uint8_t mqtt_handle_group_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char*,
                              const char* cmd) {
    if (!cmd || !root) return 0;
    const char* msgid = msgid_g ? msgid_g : "";
    if (std::strcmp(cmd, "addGroup") == 0) {
        if (!guard(ClientFd, msgid, kBusyAll)) add_group(ClientFd, root, msgIdJson, msgid);
    } else if (std::strcmp(cmd, "delGroup") == 0) {
        if (!guard(ClientFd, msgid, kBusyAll)) del_group(ClientFd, root, msgIdJson, msgid);
    } else if (std::strcmp(cmd, "writeGroup") == 0) {
        if (!guard(ClientFd, msgid, kBusyAll)) write_group(ClientFd, root, msgIdJson, msgid);
    } else if (std::strcmp(cmd, "getGroup") == 0) {
        if (!guard(ClientFd, msgid, kBusyRead)) get_group(ClientFd, root, msgIdJson, msgid);
    } else if (std::strcmp(cmd, "readGroup") == 0) {
        if (guard(ClientFd, msgid, kBusyRead)) return 1;
        const int channel = number(root, "channel", 0);
        const int gid = number(root, "groupId", 0);
        if (char* text = readGroupDevice(static_cast<uint16_t>(channel), gid, msgid)) {
            sendMQTTdata(ClientFd, text, static_cast<int>(std::strlen(text)));
            cJSON_free(text);
        }
    } else if (std::strcmp(cmd, "setGroupName") == 0) {
        // The one command here that runs without guard, so a rename is accepted while other
        // commands are still open.
        set_group_name(ClientFd, root, msgIdJson, msgid);
    } else {
        return 0;
    }
    return 1;
}
