// Scene commands of the single-bus program.
#include "app/mqtt_scene_cmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/app.h"
#include "app/mqtt_device_cmd.h"
#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "device/device_control.h"
#include "device/device_search.h"
#include "platform/db.h"
#include "platform/owners.h"
#include "platform/text.h"
#include "scene/scene.h"
#include "scene/sceneDb.h"

namespace {

// Handles the six scene commands: each is picked by its text, carried out on the stored scenes and
// the gear, and answered as JSON on the client's descriptor. All but "setSceneName" first pass a
// busy check whose mask decides which other commands hold them back. Adding, deleting and renaming
// run inside a scene_change that is opened, filled and committed, and the outcome of the commit
// goes into the answer. A scene stored in the gear and a stored deletion get no answer here; they
// are recorded with mqtt_cmd_status_store instead. A scene search only fills the shared bus_cmd_t
// and raises mqttSearchBusFlag.
constexpr uint16_t kBusyAll = MQTT_CMD_BUS_BUSY_MASK;
// Reading scenes is held back only by the three commands that change them, so "getScene" and
// "readScene" can run beside other bus work that kBusyAll would refuse.
constexpr uint16_t kBusyRead = mqttCmdAddScene | mqttCmdDelScene | mqttCmdDelSceneDevice;
constexpr uint16_t kBatchFlush = 384;

// True means the command must not run; the caller then still reports it as handled.
bool guard(int fd, const char* msgid, uint16_t mask) { return mqtt_cmd_refused_busy(fd, msgid, mask); }

// A missing key gives a null item, which is passed on together with def as the fallback.
int number(const cJSON* root, const char* key, int def) {
    return mqtt_json_number_value(cJSON_GetObjectItem(root, key), def);
}

// The scene id of every command but "getScene": the whole number, so that an id above 255 names
// its own scene in every command and never another one's.
int scene_id_of(const cJSON* root, int def) {
    const cJSON* s = cJSON_GetObjectItem(root, "sceneId");
    // An id sent as text, such as "12", counts as missing and gives def. Callers choose def: -1
    // makes "addScene" refuse, 0 is used for deleting, running and renaming.
    return cJSON_IsNumber(s) ? mqtt_json_number_value(s, def) : def;
}

// The caller keeps the object; only the printed text is released here, with cJSON's own free
// because cJSON allocated it.
void send_obj(int fd, cJSON* o) {
    char* text = cJSON_Print(o);
    if (!text) return;
    sendMQTTdata(fd, text, static_cast<int>(std::strlen(text)));
    cJSON_free(text);
}

// Takes over text and releases it with free, so it must come from malloc and not be used
// afterwards. Null sends nothing.
void send_text(int fd, char* text) {
    if (!text) return;
    sendMQTTdata(fd, text, static_cast<int>(std::strlen(text)));
    free(text);
}

// The debug flag is tested before the lock is taken, so normal operation never waits here. The
// lock is held over both lists so that they show the same state, and the caller must not hold it
// already.
void show_lists() {
    if (!function_infor.scene_debug_flag.load()) return;
    entry_lock_scene();
    show_dali_scene_list();
    show_virtual_scene_list();
    entry_unlock_scene();
}

// One member's stored target from its "property" array.
void parse_properties(const cJSON* props, scene_device_t& m) {
    // Without an array the member keeps the property it came with.
    if (!cJSON_IsArray(props)) return;
    // Only the property is reset. The propType bits are added one by one below, so several entries
    // combine: dpid 20 with true and then dpid 23 with 500 give status 1, dimmer 254, cctValue 500
    // and the bits 0x1 and 0x8, while p.dpid ends as 23, the last one seen.
    m.property = scene_property{};
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, props) {
        const cJSON* dp = cJSON_GetObjectItem(e, "dpid");
        const cJSON* v = cJSON_GetObjectItem(e, "value");
        // 0 matches no case, so an entry without a numeric dpid is skipped.
        const int dpid = cJSON_IsNumber(dp) ? mqtt_json_number_value(dp, 0) : 0;
        scene_property& p = m.property;
        switch (dpid) {
            case 20:
            case 22:
                p.dpid = static_cast<uint8_t>(dpid);
                // The type of the value decides here, not the dpid: a number is a level and sets
                // bit 0x2, anything else is read as on or off and sets bit 0x1.
                if (cJSON_IsNumber(v)) {
                    p.value = static_cast<uint16_t>(mqtt_json_number_value(v, 0));
                    p.status = 0;
                    // The level is kept as sent and also converted to an arc value, so both forms
                    // are at hand for the same member.
                    p.dimmer = scene_arc_of_level(p.value);
                    m.propType |= 0x2;
                } else {
                    p.status = cJSON_IsTrue(v) ? 1 : 0;
                    // On becomes 254, the highest DALI arc level, since 255 is the MASK value and
                    // not a level; off becomes 0.
                    p.dimmer = p.status ? 254 : 0;
                    m.propType |= 0x1;
                }
                break;
            case 21:
                p.dpid = 21;
                if (cJSON_IsNumber(v)) p.white = static_cast<uint16_t>(mqtt_json_number_value(v, 0));
                m.propType |= 0x20;
                break;
            case 23:
                p.dpid = 23;
                if (cJSON_IsNumber(v)) p.cctValue = static_cast<uint16_t>(mqtt_json_number_value(v, 0));
                m.propType |= 0x8;
                break;
            case 24:
                p.dpid = 24;
                // The bit is set only when there is text to copy, so a member never claims a
                // colour it did not receive.
                if (cJSON_IsString(v) && v->valuestring) {
                    safe_str_copy(p.hsv, sizeof p.hsv, v->valuestring);
                    m.propType |= 0x2000;
                }
                break;
            case 27:
                p.dpid = 27;
                if (cJSON_IsNumber(v)) p.amber = static_cast<uint16_t>(mqtt_json_number_value(v, 0));
                m.propType |= 0x40;
                break;
            default:
                break;
        }
    }
}

void add_scene(int fd, cJSON* root, const cJSON* msgIdJson, const char* msgid) {
    // Kept to 16 bits, the width used for every channel below: 65537 becomes 1.
    const int channel = number(root, "channel", 0) & 0xFFFF;
    const int id = scene_id_of(root, -1);
    // A missing id arrives as -1 and is refused here, as is 65536 or more; 300 passes and stays
    // 300. The refusal echoes the id with ack false, before anything is opened or stored.
    if (id < 0 || id >= 65536) {
        cjson_ptr o(cJSON_CreateObject());
        if (!o) return;
        cJSON_AddStringToObject(o.get(), "cmd", "addSceneRes");
        if (msgIdJson) cJSON_AddStringToObject(o.get(), "msgId", msgid);
        cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
        cJSON_AddNumberToObject(o.get(), "channel", channel);
        cJSON_AddNumberToObject(o.get(), "sceneId", id);
        cJSON_AddBoolToObject(o.get(), "ack", false);
        send_obj(fd, o.get());
        return;
    }
    // Holds what send_mqtt_bak_data needs for the answers given at once; the deferred path passes
    // the same values to mqtt_cmd_status_store.
    mqtt_cmd_status_t who{};
    who.ClientFd = fd;
    who.channel = static_cast<uint16_t>(channel);
    who.grp_scene_value = id;
    mqtt_copy_text(who.msgid, sizeof who.msgid, msgid);
    scene_t scene;
    const cJSON* name = cJSON_GetObjectItem(root, "name");
    safe_str_copy(scene.sceneName, sizeof scene.sceneName, cJSON_IsString(name) && name->valuestring ? name->valuestring : "");
    const cJSON* data = cJSON_GetObjectItem(root, "data");
    const cJSON* devices = cJSON_IsObject(data) ? cJSON_GetObjectItem(data, "device") : nullptr;
    if (!cJSON_IsArray(devices)) return;
    const int n = cJSON_GetArraySize(devices);
    // A scene without members stores nothing: no number is taken and the answer comes at once.
    if (n == 0) {
        send_mqtt_bak_data(who, "addSceneRes", 2);
        return;
    }
    DaliVirtualScene_t result;
    result.handleType = 0;
    // 0xFF is outside the DALI scene numbers 0 to 15, so unless insert_local_scene fills the
    // result the scene is not stored in the gear.
    result.daliSceneId = 0xFF;
    result.scene_id = -1;
    scene.deviceSum = static_cast<uint8_t>(n);
    scene.scene_id = id;
    bool dali = false, stored = false;
    {
        // The scene's number, its rows and the frames that store it in the gear are one change:
        // a file that cannot take the rows leaves the gear and the model as they are.
        scene_change change;
        // If the change cannot be opened, stored stays false, no member is touched and the answer
        // below reports the failure.
        if (change.open()) {
            const cJSON* objType = cJSON_GetObjectItem(data, "objType");
            if (cJSON_IsString(objType) && objType->valuestring && std::strcmp(objType->valuestring, "device") == 0)
                insert_local_scene(static_cast<uint16_t>(channel), id, static_cast<uint8_t>(n), &result);
            LOG_DEBUG("handelType:%d,dali scene id:%d", result.handleType, result.daliSceneId);
            // Both conditions are needed: the handling type must be 1 and the number one that DALI
            // gear has. Otherwise the members are only inserted as rows.
            dali = result.handleType == 1 && result.daliSceneId < 16;
            scene_batch_t batch;
            const cJSON* e = nullptr;
            cJSON_ArrayForEach(e, devices) {
                scene_device_t m;
                // The type is hexadecimal text: "0104" becomes 0x0104. A value that is not text
                // leaves the default of the member.
                const cJSON* t = cJSON_GetObjectItem(e, "devType");
                if (cJSON_IsString(t) && t->valuestring)
                    m.devType = static_cast<uint16_t>(std::strtoul(t->valuestring, nullptr, 16));
                m.address = static_cast<uint16_t>(number(e, "address", 0));
                m.channel = static_cast<uint16_t>(number(e, "channel", 0));
                parse_properties(cJSON_GetObjectItem(e, "property"), m);
                // Follows the current member, so each insert below sees its own type. xyFlag, in
                // contrast, stays set for all later members once a 0x0104 member has appeared.
                scene.devType = m.devType;
                if (m.devType == 0x0104) scene.xyFlag = 1;
                if (dali) {
                    // Members on channels 0 to 4 are collected into shared batches with the DALI
                    // scene number; higher channels go through scene_store_rf one by one, with the
                    // full scene id.
                    if (m.channel <= 4) {
                        scene_store_sequence(batch, m, result.daliSceneId, 1000);
                        // Hands the batch over once it holds 384 or more, so a long member list
                        // does not pile up in one package. The check comes after the append, so
                        // the length can pass 384 by one member's sequence.
                        if (batch.len >= kBatchFlush) add_scene_data_package(batch, nullptr, 0, 3, 0, 0);
                    } else {
                        scene_store_rf(m, id);
                    }
                }
                // Runs for every member, whether or not it was also sent to the gear.
                insert_scene_device(static_cast<uint16_t>(channel), scene, m, m.property, 1);
            }
            // Whatever the last flush left over goes out here; a short scene that never reached
            // the limit is sent only by this call.
            if (dali) add_scene_data_package(batch, nullptr, 0, 3, 0, 0);
            stored = change.commit();
        }
    }
    // The change has gone out of scope by now. A stored scene with gear frames is recorded as
    // running and not answered here; every other case, a failed commit included, is answered at
    // once with stored as the result.
    if (stored && dali)
        mqtt_cmd_status_store(mqttCmdAddScene, fd, msgid, static_cast<uint16_t>(channel), id);
    else
        send_mqtt_bak_data(who, "addSceneRes", 2, stored);
    show_lists();
}

void get_scene(int fd, cJSON* root, const cJSON* msgIdJson, const char* msgid) {
    // Without a text in getFlag nothing is sent, yet the command still counts as handled.
    const cJSON* flag = cJSON_GetObjectItem(root, "getFlag");
    if (!cJSON_IsString(flag) || !flag->valuestring) return;
    if (std::strcmp(flag->valuestring, "busDevice") == 0) {
        // The request is filled in before mqttSearchBusFlag is raised, so whoever acts on that
        // flag finds the client, channel and message id in place. Nothing is answered on this
        // path.
        bus_cmd_t.ClientFd = fd;
        bus_cmd_t.channel = static_cast<uint16_t>(number(root, "channel", 0));
        if (msgIdJson) mqtt_copy_text(bus_cmd_t.msgid, sizeof bus_cmd_t.msgid, msgid);
        bus_cmd_t.flag.store(SCENE_BUS);
        mqttSearchBusFlag.store(1);
        return;
    }
    if (std::strcmp(flag->valuestring, "stop") == 0) {
        cjson_ptr o(cJSON_CreateObject());
        if (!o) return;
        cJSON_AddStringToObject(o.get(), "cmd", "getSceneRes");
        if (msgIdJson) cJSON_AddStringToObject(o.get(), "msgId", msgid);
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
        mqttSearchBusFlag.store(0);
        return;
    }
    // Any other getFlag text asks for the stored list. The message id is passed as null when the
    // request had none, and send_text releases the result.
    char* text = getSceneList(msgIdJson ? msgid : nullptr);
    if (text) printf("[%s][%d]out:%s\n", "mqtt_handle_scene_cmd", __LINE__, text);
    send_text(fd, text);
}

void write_scene(int fd, cJSON* root, const char* msgid) {
    const int channel = number(root, "channel", 0) & 0xFFFF;
    const int id = scene_id_of(root, 0);
    // The scene runs before the answer is built, so it has taken effect even if no memory is left
    // for the answer. A negative result gives ack false.
    const int ret = scene_device_control(static_cast<uint16_t>(channel), id, CONTRL_BY_OBJCT_IDLE);
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", "writeSceneRes");
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    cJSON_AddStringToObject(o.get(), "msgId", msgid);
    cJSON_AddNumberToObject(o.get(), "channel", channel);
    cJSON_AddNumberToObject(o.get(), "sceneId", id);
    cJSON_AddBoolToObject(o.get(), "ack", ret >= 0);
    send_obj(fd, o.get());
}

void set_scene_name(int fd, cJSON* root, const cJSON* msgIdJson, const char* msgid, const char* gwSn) {
    const int channel = number(root, "channel", 0) & 0xFFFF;
    const int id = scene_id_of(root, 0);
    const cJSON* name = cJSON_GetObjectItem(root, "name");
    // Without a text in name nothing is changed and the answer is still ack true.
    bool ok = true;
    if (cJSON_IsString(name) && name->valuestring) {
        char cut[64];
        safe_str_copy(cut, sizeof cut, name->valuestring);
        scene_change change;
        // The order matters: the row is written only in an open change, the model follows only if
        // the row was accepted, and the commit is tried only after both. Any failing step turns
        // ack to false.
        ok = change.open() && update_sceneDb(static_cast<uint16_t>(channel), id, cut) == 0;
        if (ok) update_scene_name(static_cast<uint16_t>(channel), id, name->valuestring);
        ok = ok && change.commit();
    }
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", "setSceneNameRes");
    if (msgIdJson) cJSON_AddStringToObject(o.get(), "msgId", msgid);
    cJSON_AddStringToObject(o.get(), "gwSn", gwSn ? gwSn : "");
    cJSON_AddNumberToObject(o.get(), "sceneId", id);
    cJSON_AddBoolToObject(o.get(), "ack", ok);
    send_obj(fd, o.get());
}

}  // namespace

// Returning 0 tells the caller that the command is not a scene command, also for a null cmd or
// root. A null message id becomes an empty text so that it can be copied and printed; whether the
// request carried one is told by msgIdJson.
uint8_t mqtt_handle_scene_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* gwSn,
                              const char* cmd) {
    if (!cmd || !root) return 0;
    const char* msgid = msgid_g ? msgid_g : "";
    if (std::strcmp(cmd, "addScene") == 0) {
        if (!guard(ClientFd, msgid, kBusyAll)) add_scene(ClientFd, root, msgIdJson, msgid);
    } else if (std::strcmp(cmd, "delScene") == 0) {
        if (guard(ClientFd, msgid, kBusyAll)) return 1;
        const int channel = number(root, "channel", 0) & 0xFFFF;
        const int id = scene_id_of(root, 0);
        // Stored first (the hand-over's rows too): a file that cannot take the change keeps the
        // scene everywhere, and the gear hears of it only once it is stored.
        bool stored = false;
        {
            scene_change change;
            if (change.open()) {
                remove_scene_by_channel(static_cast<uint16_t>(channel), id);
                stored = change.commit();
            }
        }
        if (!stored) {
            // Nothing was recorded as running, so the failure has to be answered here.
            mqtt_cmd_status_t who{};
            who.ClientFd = ClientFd;
            who.channel = static_cast<uint16_t>(channel);
            who.grp_scene_value = id;
            mqtt_copy_text(who.msgid, sizeof who.msgid, msgid);
            send_mqtt_bak_data(who, "delSceneRes", 2, false);
            return 1;
        }
        mqtt_cmd_status_store(mqttCmdDelScene, ClientFd, msgid, static_cast<uint16_t>(channel), id);
        show_lists();
    } else if (std::strcmp(cmd, "getScene") == 0) {
        if (!guard(ClientFd, msgid, kBusyRead)) get_scene(ClientFd, root, msgIdJson, msgid);
    } else if (std::strcmp(cmd, "readScene") == 0) {
        if (guard(ClientFd, msgid, kBusyRead)) return 1;
        const int channel = number(root, "channel", 0) & 0xFFFF;
        // A missing id is passed as -1, which keeps it apart from scene 0.
        send_text(ClientFd, getSceneDevice(static_cast<uint16_t>(channel), scene_id_of(root, -1),
                                           msgIdJson ? msgid : nullptr));
    } else if (std::strcmp(cmd, "writeScene") == 0) {
        if (!guard(ClientFd, msgid, kBusyAll)) write_scene(ClientFd, root, msgid);
    } else if (std::strcmp(cmd, "setSceneName") == 0) {
        // Runs without the busy check, as it only changes the stored name and sends nothing to the
        // bus.
        set_scene_name(ClientFd, root, msgIdJson, msgid, gwSn);
    } else {
        return 0;
    }
    return 1;
}
