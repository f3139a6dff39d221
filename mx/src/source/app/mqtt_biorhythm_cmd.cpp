// Circadian schedule commands of the single-bus program.
#include "app/mqtt_biorhythm_cmd.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/mqtt_device_cmd.h"
#include "app/mqtt_handle.h"
#include "biorhythm/biorhythm.h"
#include "board/board.h"
#include "common/log.h"
#include "device/device_search.h"
#include "platform/owners.h"
#include "platform/text.h"

namespace {

// Accepts a null parent, so a missing member can be passed on as the parent of the next lookup.
const cJSON* item(const cJSON* obj, const char* name) { return obj ? cJSON_GetObjectItem(obj, name) : nullptr; }

// A number member (def when absent or not a number).
int number(const cJSON* obj, const char* name, int def = 0) { return mqtt_json_number_value(item(obj, name), def); }

// Lets callers tell an absent number from a real 0, which number() alone cannot do.
bool is_number(const cJSON* obj, const char* name) { return cJSON_IsNumber(item(obj, name)); }

// A switch: JSON true or false; absent or of another type gives def.
uint8_t switch_of(const cJSON* obj, const char* name, uint8_t def) {
    const cJSON* b = item(obj, name);
    // The numbers 0 and 1 are not taken as a switch; they give def like any other type.
    if (!cJSON_IsBool(b)) return def;
    return cJSON_IsTrue(b) ? 1 : 0;
}

// Week mask from the "week" array of day numbers (0 Sunday .. 6 Saturday); others are ignored.
uint8_t week_of(const cJSON* root) {
    uint8_t mask = 0;
    const cJSON* w = item(root, "week");
    if (!cJSON_IsArray(w)) return 0;
    const cJSON* d = nullptr;
    cJSON_ArrayForEach(d, w) {
        if (!cJSON_IsNumber(d)) continue;
        const int v = mqtt_json_number_value(d, -1);
        // Days 1 and 3 give binary 1010, that is 10; a repeated day changes nothing.
        if (v >= 0 && v <= 6) mask = static_cast<uint8_t>(mask | (1u << v));
    }
    return mask;
}

// Type, channel and address of a device object; members of the wrong type stay 0.
void device_of(const cJSON* obj, device_blg_infor_t* d) {
    const cJSON* t = item(obj, "devType");
    // Type 0 therefore marks a device without a readable type, which mqtt_save_biorhythm_v1349
    // uses to skip it.
    d->devType = cJSON_IsString(t) && t->valuestring ? static_cast<uint16_t>(hexStrToInt(t->valuestring, 4)) : 0;
    d->channel = static_cast<uint16_t>(number(obj, "channel"));
    d->address = static_cast<uint16_t>(number(obj, "address"));
}

// Value-initialised, so members a form does not fill hold defined values. The device form never
// sets rhythmId; the schedule form copies its id there.
device_blg_infor_t empty_identity() {
    device_blg_infor_t d{};
    return d;
}

// Without a text name the node keeps the name it had.
void name_of(const cJSON* obj, blg_rhm_node_t* n) {
    const cJSON* name = item(obj, "name");
    if (cJSON_IsString(name) && name->valuestring) n->nodeName = std::string(name->valuestring);
}

void hex_time_of(const cJSON* obj, blg_rhm_node_t* n) {
    const cJSON* t = item(obj, "time");
    if (!cJSON_IsString(t) || !t->valuestring) return;
    const int v = hexStrToInt(t->valuestring, 4);
    // "081E" is 2078: divided by 256 it gives hour 8, and the remainder is minute 30.
    n->hour_m = static_cast<uint8_t>(v / 256);
    n->minute_m = static_cast<uint8_t>(v % 256);
}

// Name, node id, time and switch of a device-form node item.
blg_rhm_node_t device_node_of(const cJSON* obj) {
    blg_rhm_node_t n;
    name_of(obj, &n);
    n.nodeId = static_cast<uint8_t>(number(obj, "nodeId"));
    hex_time_of(obj, &n);
    // A node sent without "value" is switched off here, whereas the schedule form takes a missing
    // "enable" as on.
    n.nodeOnoff = switch_of(obj, "value", 0);
    return n;
}

// The property of a data item with a numeric "dpid": 22 marks the level, 23 (when cct) the colour
// temperature, each taking the numeric "value"; the dpid taken, or 0.
int take_property(const cJSON* p, blg_rhm_node_t* n, bool cct) {
    if (!is_number(p, "dpid")) return 0;
    const int dpid = number(p, "dpid");
    const bool hasValue = is_number(p, "value");
    if (dpid == BLG_DPID_DIMMER) {
        n->dpidDimmer = BLG_DPID_DIMMER;
        // Without a numeric value the node is still marked as having a level, but brightness keeps
        // what it held.
        if (hasValue) n->brightness = static_cast<uint16_t>(number(p, "value"));
        return dpid;
    }
    // With cct false a colour temperature falls through to 0, so the caller sees it as no property
    // at all.
    if (dpid == BLG_DPID_CCT && cct) {
        n->dpidCct = BLG_DPID_CCT;
        if (hasValue) n->cctvalue = static_cast<uint16_t>(number(p, "value"));
        return dpid;
    }
    return 0;
}

// The change being answered: its reply commits it first and says true only when it is stored.
thread_local biorhythm_change* change_now = nullptr;

// With no change open on this thread there is nothing to commit, and the answer is true.
bool stored() { return !change_now || change_now->commit(); }

void ack_device(int fd, const char* cmd, const cJSON* msgIdJson, const char* msgid, bool ok = true) {
    // Commits before the reply is built and whatever ok says, so work done before a partial
    // failure is still stored.
    const bool kept = stored();
    mqtt_send_simple_ack(fd, cmd, msgIdJson ? msgid : nullptr, ok && kept ? 1 : 0);
}

// A result other than null selects the schedule form in handle; an empty text still counts as an
// id.
const char* id_text(const cJSON* root) {
    const cJSON* id = item(root, "id");
    return cJSON_IsString(id) && id->valuestring ? id->valuestring : nullptr;
}

void add_device_form(cJSON* root) {
    const uint8_t week = week_of(root);
    const cJSON* devices = item(root, "deviceObj");
    const cJSON* nodes = item(root, "nodeObj");
    if (cJSON_IsArray(devices)) {
        const cJSON* dev = nullptr;
        // Every device is paired with each node that has a "data" array: two devices and three
        // such nodes make six inserts.
        cJSON_ArrayForEach(dev, devices) {
            device_blg_infor_t d = empty_identity();
            d.week = week;
            LOG_DEBUG("week:%d", week);
            device_of(dev, &d);
            // The device form of an add always starts switched on; the request has no say in it.
            d.on_off = 1;
            if (!cJSON_IsArray(nodes)) continue;
            LOG_DEBUG("sizeNode:%d", cJSON_GetArraySize(nodes));
            const cJSON* x = nullptr;
            cJSON_ArrayForEach(x, nodes) {
                blg_rhm_node_t n = device_node_of(x);
                const cJSON* data = item(x, "data");
                if (!cJSON_IsArray(data)) continue;
                const cJSON* p = nullptr;
                // Both properties are gathered into n before the single insert, unlike the update,
                // which makes its calls once per property.
                cJSON_ArrayForEach(p, data) take_property(p, &n, true);
                insert_device_blg_rhm_db(d, n, BLG_COMMAND);
            }
        }
    }
    show_device_blg_rhm_list();
}

void update_device_form(cJSON* root) {
    const cJSON* dev = item(root, "deviceObj");
    if (!cJSON_IsObject(dev)) return;
    device_blg_infor_t d = empty_identity();
    d.week = week_of(root);
    device_of(dev, &d);
    d.on_off = switch_of(dev, "value", 0);
    const cJSON* nodes = item(root, "nodeObj");
    // Without a node list only the device's own data is updated, with dpid 0 and an empty node.
    if (!cJSON_IsArray(nodes)) {
        update_blgrhm_deviceInfoTable(d, 0);
        updateBlgRhDevice(d, blg_rhm_node_t{}, 0);
        return;
    }
    const cJSON* x = nullptr;
    cJSON_ArrayForEach(x, nodes) {
        blg_rhm_node_t n = device_node_of(x);
        const cJSON* data = item(x, "data");
        if (!cJSON_IsArray(data)) continue;
        const cJSON* p = nullptr;
        // A dimmer takes only the level, a colour-temperature gear both, other types nothing; a
        // dpid that is neither carries no property and is ignored.
        if (d.devType != 0x0101 && d.devType != 0x0102) continue;
        cJSON_ArrayForEach(p, data) {
            const int dpid = take_property(p, &n, d.devType == 0x0102);
            if (!dpid) continue;
            // n keeps what earlier properties put in it. For a 0x0102 device with a level of 500
            // and then 4000 kelvin, the first round passes 500 with dpid 22, and the second passes
            // both values with dpid 23.
            update_blgrhm_nodeInfoTable(d, n, static_cast<uint8_t>(dpid));
            updateBlgRhDevice(d, n, static_cast<uint8_t>(dpid));
        }
    }
    // Done once after the nodes, and also when none of them had a usable property, so week and
    // switch are updated either way.
    update_blgrhm_deviceInfoTable(d, 0);
}

void delete_device_form(cJSON* root) {
    const cJSON* devices = item(root, "deviceObj");
    const cJSON* nodes = item(root, "nodeObj");
    if (!cJSON_IsArray(devices)) return;
    const cJSON* dev = nullptr;
    cJSON_ArrayForEach(dev, devices) {
        device_blg_infor_t d = empty_identity();
        device_of(dev, &d);
        // Without a node list nothing is deleted for the device; the schedule form, in contrast,
        // then deletes by id alone.
        if (!cJSON_IsArray(nodes)) continue;
        const cJSON* x = nullptr;
        cJSON_ArrayForEach(x, nodes) delete_biorhythm_device(d, static_cast<uint8_t>(number(x, "nodeId")));
    }
}

bool delete_schedule_form(cJSON* root, const char* id) {
    const cJSON* nodes = item(root, "node");
    if (!cJSON_IsArray(nodes) || cJSON_GetArraySize(nodes) == 0) {
        // Node id 0 addresses the schedule as a whole, the same call that clears an old schedule
        // before it is replaced.
        delete_biorhythm_by_id(id, 0);
        return true;
    }
    bool ack = true;
    const cJSON* x = nullptr;
    cJSON_ArrayForEach(x, nodes) {
        // An entry without a number must be skipped: number() would read it as 0, and that would
        // delete by id alone. The other entries are still deleted, but the answer becomes false.
        if (!is_number(x, "nodeId")) {
            ack = false;
            continue;
        }
        delete_biorhythm_by_id(id, static_cast<uint8_t>(number(x, "nodeId")));
    }
    return ack;
}

void write_device_form(cJSON* root) {
    // One switch from the top of the request applies to all listed devices; when missing, it means
    // off.
    const uint8_t on = switch_of(root, "value", 0);
    const cJSON* devices = item(root, "deviceObj");
    if (!cJSON_IsArray(devices)) return;
    const cJSON* dev = nullptr;
    cJSON_ArrayForEach(dev, devices) {
        device_blg_infor_t d = empty_identity();
        device_of(dev, &d);
        d.on_off = on;
        writeBlgRhDevice(d);
    }
}

bool write_node_schedule_form(cJSON* root, const char* id) {
    const cJSON* nodes = item(root, "node");
    if (!cJSON_IsArray(nodes)) return false;
    // Becomes true with the first entry that has a numeric node id, so the answer is false only
    // when nothing was written.
    bool any = false;
    const cJSON* x = nullptr;
    cJSON_ArrayForEach(x, nodes) {
        if (!is_number(x, "nodeId")) continue;
        blg_rhm_node_t n;
        n.nodeId = static_cast<uint8_t>(number(x, "nodeId"));
        n.nodeOnoff = switch_of(x, "enable", 0);
        writeBlgRhNodeById(id, n);
        any = true;
    }
    return any;
}

void write_node_device_form(cJSON* root) {
    const cJSON* dev = item(root, "deviceObj");
    if (!cJSON_IsObject(dev)) return;
    device_blg_infor_t d = empty_identity();
    device_of(dev, &d);
    const cJSON* nodes = item(root, "nodeObj");
    if (!cJSON_IsArray(nodes)) return;
    const cJSON* x = nullptr;
    cJSON_ArrayForEach(x, nodes) {
        blg_rhm_node_t n;
        n.nodeId = static_cast<uint8_t>(number(x, "nodeId"));
        // The device form reads the node switch from "value", the schedule form from "enable".
        n.nodeOnoff = switch_of(x, "value", 0);
        writeBlgRhNode(d, n);
    }
}

bool all_digits(const char* b, const char* e) {
    // An empty part is refused, so neither ":30" nor "8:" passes as a time.
    if (b == e) return false;
    for (const char* p = b; p != e; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

}  // namespace

void biorhythm_parse_node_time(const char* text, uint8_t* hour, uint8_t* minute) {
    *hour = 0;
    *minute = 0;
    // The outputs are already zero at this point, so any text refused here or below leaves 00:00.
    if (!text) return;
    const char* colon = std::strchr(text, ':');
    if (!colon) {
        // Without a colon the text is the hexadecimal form: "081E" is 2078, hour 8 and minute 30.
        const int v = hexStrToInt(text, 4);
        *hour = static_cast<uint8_t>(v / 256);
        *minute = static_cast<uint8_t>(v % 256);
        return;
    }
    const char* end = text + std::strlen(text);
    // One or two digits are allowed on each side, so "8:5" is 08:05 and "008:30" is refused. The
    // check also keeps the numbers small enough for atoi.
    if (!all_digits(text, colon) || !all_digits(colon + 1, end) || colon - text > 2 || end - colon - 1 > 2) return;
    // atoi stops at the colon, so the hour needs no copy of its own.
    const int h = std::atoi(text), m = std::atoi(colon + 1);
    // "24:00" is refused here and leaves 00:00.
    if (h < 0 || h > 23 || m < 0 || m > 59) return;
    *hour = static_cast<uint8_t>(h);
    *minute = static_cast<uint8_t>(m);
}

uint8_t mqtt_save_biorhythm_v1349(cJSON* root, uint8_t replaceOld) {
    const char* id = id_text(root);
    const cJSON* nodes = item(root, "node");
    if (!id || !cJSON_IsArray(nodes)) return 0;
    const uint8_t week = week_of(root);
    // A schedule sent without "enable" is stored as on, and so are its nodes.
    const uint8_t enable = switch_of(root, "enable", 1);
    uint8_t result = 0;
    bool replaced = false;
    const cJSON* x = nullptr;
    cJSON_ArrayForEach(x, nodes) {
        if (!cJSON_IsObject(x)) continue;
        blg_rhm_node_t n;
        n.nodeOnoff = switch_of(x, "enable", 1);
        const cJSON* prop = item(x, "property");
        // A null array makes the loop below run zero times, and the node is then skipped for
        // having no property.
        if (!cJSON_IsArray(prop)) prop = nullptr;
        const cJSON* p = nullptr;
        cJSON_ArrayForEach(p, prop) {
            // A property without a numeric value is ignored here, whereas the device form would
            // still mark its dpid.
            if (is_number(p, "value")) take_property(p, &n, true);
        }
        if (!n.dpidDimmer && !n.dpidCct) continue;
        name_of(x, &n);
        n.nodeId = static_cast<uint8_t>(number(x, "nodeId"));
        const cJSON* t = item(x, "time");
        if (cJSON_IsString(t)) biorhythm_parse_node_time(t->valuestring, &n.hour_m, &n.minute_m);
        const cJSON* outputs = item(x, "outputObj");
        if (!cJSON_IsArray(outputs)) continue;
        const cJSON* out = nullptr;
        cJSON_ArrayForEach(out, outputs) {
            if (!cJSON_IsObject(out)) continue;
            device_blg_infor_t d = empty_identity();
            // The id is cut to the field size; the deletion below uses this copy, so it looks for
            // the id in the form in which it is inserted.
            safe_str_copy(d.rhythmId, sizeof d.rhythmId, id);
            d.week = week;
            d.on_off = enable;
            device_of(out, &d);
            if (d.devType == 0) continue;
            // The old schedule is deleted only when the first usable target turns up, and only
            // once. A request without any such target leaves it in place, and later inserts are
            // not wiped out. Two nodes with three targets each give one deletion and six inserts.
            if (replaceOld && !replaced) {
                delete_biorhythm_by_id(d.rhythmId, 0);
                replaced = true;
            }
            insert_device_blg_rhm_db(d, n, BLG_COMMAND);
            result = 1;
        }
    }
    return result;
}

void mqtt_send_biorhythm_ack(int ClientFd, const char* cmd, const cJSON* msgIdJson, const cJSON* idJson, bool ack) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    cJSON_AddStringToObject(o.get(), "cmd", cmd);
    if (cJSON_IsString(msgIdJson)) cJSON_AddStringToObject(o.get(), "msgId", msgIdJson->valuestring);
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    if (cJSON_IsString(idJson)) cJSON_AddStringToObject(o.get(), "id", idJson->valuestring);
    // The commit comes before "ack" is added, so the client reads true only if the command
    // succeeded and its rows were stored.
    const bool kept = stored();
    cJSON_AddBoolToObject(o.get(), "ack", ack && kept);
    char* text = cJSON_Print(o.get());
    if (!text) return;
    sendMQTTdata(ClientFd, text, static_cast<int>(std::strlen(text)));
    cJSON_free(text);
}

namespace {

// Returns 0 for a command it does not know. For the others the form depends on whether "id" is a
// text; in the changing commands the work comes first and the reply, which commits it, last.
uint8_t handle(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* cmd) {
    const char* id = id_text(root);
    const cJSON* idJson = item(root, "id");
    const char* msgId = msgIdJson ? msgid_g : nullptr;
    const bool add = std::strcmp(cmd, "addBiorhythm") == 0;
    const bool update = std::strcmp(cmd, "updateBiorhythm") == 0;
    if (add || update) {
        const char* res = add ? "addBiorhythmRes" : "updateBiorhythmRes";
        if (id) {
            // The argument is evaluated before the call, so the schedule is already saved in the
            // open change when the reply commits it.
            mqtt_send_biorhythm_ack(ClientFd, res, msgIdJson, idJson, mqtt_save_biorhythm_v1349(root, 1) != 0);
            return 1;
        }
        if (add) add_device_form(root);
        else update_device_form(root);
        ack_device(ClientFd, res, msgIdJson, msgid_g);
        return 1;
    }
    if (std::strcmp(cmd, "deleteBiorhythm") == 0) {
        if (id) {
            mqtt_send_biorhythm_ack(ClientFd, "deleteBiorhythmRes", msgIdJson, idJson, delete_schedule_form(root, id));
            return 1;
        }
        delete_device_form(root);
        ack_device(ClientFd, "deleteBiorhythmRes", msgIdJson, msgid_g);
        return 1;
    }
    if (std::strcmp(cmd, "getBiorhythm") == 0) {
        if (id) {
            mqttGetBlgRhmDataById(id, ClientFd, msgId);
            return 1;
        }
        const cJSON* dev = item(root, "deviceObj");
        if (!cJSON_IsObject(dev)) return 1;
        device_blg_infor_t d = empty_identity();
        device_of(dev, &d);
        mqttGetBlgRhmData(d, ClientFd, msgId);
        return 1;
    }
    const bool write = std::strcmp(cmd, "writeBiorhythm") == 0;
    const bool writeNode = std::strcmp(cmd, "writeBiorhythmNode") == 0;
    if (!write && !writeNode) return 0;
    // Only the two write commands are held back by a running bus search, and this is tested before
    // either touches a schedule. Adding, updating, deleting and reading go on during a search.
    if (mqttSearchBusFlag.load() == 1) {
        sendSearchBusData(ClientFd, msgid_g);
        return 1;
    }
    if (write) {
        if (id) {
            writeBlgRhDeviceById(id, switch_of(root, "enable", 0));
            mqtt_send_biorhythm_ack(ClientFd, "writeBiorhythmRes", msgIdJson, idJson, true);
            return 1;
        }
        write_device_form(root);
        ack_device(ClientFd, "writeBiorhythmRes", msgIdJson, msgid_g);
        return 1;
    }
    if (id) {
        // As with the other schedule replies, the nodes are written while the arguments are
        // evaluated, ahead of the commit.
        mqtt_send_biorhythm_ack(ClientFd, "writeBiorhythmNodeRes", msgIdJson, idJson,
                                write_node_schedule_form(root, id));
        return 1;
    }
    write_node_device_form(root);
    ack_device(ClientFd, "writeBiorhythmNodeRes", msgIdJson, msgid_g);
    return 1;
}

}  // namespace

uint8_t mqtt_handle_biorhythm_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char* cmd) {
    if (!cmd || !root) return 0;
    bool changes = false;
    for (const char* c : {"addBiorhythm", "updateBiorhythm", "deleteBiorhythm", "writeBiorhythm", "writeBiorhythmNode"})
        changes = changes || std::strcmp(cmd, c) == 0;
    // Reading and unknown commands run without a change, so stored() has nothing to commit for
    // them.
    if (!changes) return handle(ClientFd, root, msgIdJson, msgid_g, cmd);
    // Written first: the schedules change in memory only when the rows are stored (the reply
    // commits the change), and are put back when they are not.
    biorhythm_change change;
    // Lets the reply functions deep inside handle reach the change without passing it through each
    // call; being thread-local, it is not seen by other threads.
    change_now = &change;
    const uint8_t r = handle(ClientFd, root, msgIdJson, msgid_g, cmd);
    // Cleared while change still exists, so a later reply on this thread cannot reach a destroyed
    // object.
    change_now = nullptr;
    change.commit();  // a command answered without a stored change (a busy bus) lets its reply out
    return r;
}

uint8_t mqtt_biorhythm_family(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, const char*,
                              const char* cmd) {
    return mqtt_handle_biorhythm_cmd(ClientFd, root, msgIdJson, msgid_g, cmd);
}
