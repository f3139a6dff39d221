// Circadian-schedule commands over MQTT (addBiorhythm .. writeBiorhythmNode), each in the id form
// ("id", "outputObj", "node") and the device form ("deviceObj", "nodeObj"): the request is read
// into the schedule model's records and handed to its operations (biorhythm/biorhythm.h).
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/mqtt_handle.h"
#include "biorhythm/biorhythm.h"
#include "board/board.h"
#include "common/log.h"
#include "device/device.h"
#include "device/device_search.h"
#include "platform/owners.h"
#include "platform/text.h"

namespace {

// The codes this handler serves. E_GET_BIORHYTHM is the only one that opens no stored change.
enum : int {
    E_ADD_BIORHYTHM = 42,
    E_DELETE_BIORHYTHM = 43,
    E_UPDATE_BIORHYTHM = 44,
    E_GET_BIORHYTHM = 45,
    E_WRITE_BIORHYTHM = 46,
    E_WRITE_BIORHYTHM_NODE = 47,
};

// What the helpers need to answer one request. The pointers are borrowed from the caller of
// mqtt_handle_biorhythm_cmd, so a bio_req_t must not outlive that call.
struct bio_req_t {
    int client;
    cJSON* root;
    cJSON* msgIdJson;
    const char* msgid;
    uint8_t type;
    biorhythm_change* change = nullptr;  // the command's stored change, committed by its reply
};

// Commits the command's change before its reply is built: true when it is stored.
bool stored(const bio_req_t& rq) { return !rq.change || rq.change->commit(); }

// Accepts a null object, so lookups can be nested without a check at each step: a missing member
// simply comes out as null.
const cJSON* item(const cJSON* o, const char* k) { return o ? cJSON_GetObjectItem(o, k) : nullptr; }
const char* text_of(const cJSON* it) { return cJSON_IsString(it) && it->valuestring ? it->valuestring : nullptr; }
bool is_true(const cJSON* it) { return cJSON_IsTrue(it); }

// A JSON number as an integer of its low bits (the fraction dropped, non-finite as 0).
long long whole(const cJSON* it) {
    const double v = it->valuedouble;
    // Bounded before the cast, because converting a double that long long cannot hold is
    // undefined. Callers narrow the result further: a nodeId of 300 becomes 44 in eight bits.
    if (!std::isfinite(v) || std::fabs(v) > 9e15) return 0;
    return static_cast<long long>(std::trunc(v));
}

std::string sn() {
    return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, sizeof board_common_infor.boardSn));
}

// The printed text is allocated by cJSON and freed here; the reply tree stays with its owner.
void send(const bio_req_t& rq, cJSON* reply) {
    char* out = cJSON_Print(reply);
    if (!out) return;
    sendMQTTdata(rq.client, out, static_cast<int>(strlen(out)), rq.type);
    cJSON_free(out);
}

// {"cmd", "msgId" when the request has one, "gwSn", "ack": true unless a write failed}.
void plain_ack(const bio_req_t& rq, const char* name, bool ok = true) {
    cjson_ptr r(cJSON_CreateObject());
    // Without a reply object nothing is committed here; the commit at the end of
    // mqtt_handle_biorhythm_cmd takes care of the change.
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "cmd", name);
    if (rq.msgIdJson) cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
    cJSON_AddStringToObject(r.get(), "gwSn", sn().c_str());
    // Committed even when ok is false, and before "ack" is added, so that a failed commit can
    // still turn the answer to false.
    const bool kept = stored(rq);
    cJSON_AddBoolToObject(r.get(), "ack", ok && kept ? 1 : 0);
    send(rq, r.get());
}

// {"cmd", "msgId" when given, "gwSn", "id", "ack"}.
void mqtt_send_biorhythm_ack(const bio_req_t& rq, const char* name, const char* id, uint8_t ack) {
    cjson_ptr r(cJSON_CreateObject());
    if (!r) return;
    cJSON_AddStringToObject(r.get(), "cmd", name);
    if (rq.msgIdJson) cJSON_AddStringToObject(r.get(), "msgId", rq.msgid);
    cJSON_AddStringToObject(r.get(), "gwSn", sn().c_str());
    cJSON_AddStringToObject(r.get(), "id", id);
    // The commit does not depend on ack: when delete_cmd meets one bad node, the deletions it did
    // make are still kept.
    const bool kept = stored(rq);
    cJSON_AddBoolToObject(r.get(), "ack", ack && kept ? 1 : 0);
    send(rq, r.get());
}

// Day d sets bit d, so [1,3] gives 2 | 8 = 10. Entries that are not numbers or lie outside 0 to 6
// are skipped, repeated days change nothing, and a missing list gives 0.
uint8_t week_of(const cJSON* o) {
    uint8_t w = 0;
    const cJSON* a = item(o, "week");
    if (!cJSON_IsArray(a)) return 0;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, a) {
        if (!cJSON_IsNumber(e)) continue;
        const long long d = whole(e);
        if (d < 0 || d > 6) continue;
        w = static_cast<uint8_t>(w | (1u << d));
    }
    return w;
}

// "devType", "channel", "address" of one target object into the record.
void read_target(const cJSON* o, device_blg_infor_t* t) {
    // The type arrives as hexadecimal text, while channel and address are JSON numbers. A missing
    // member leaves its field untouched, so callers must pass a record already set to zero or to
    // the values they want kept.
    if (const char* s = text_of(item(o, "devType"))) t->devType = static_cast<uint16_t>(hexStrToInt(s, 4));
    const cJSON* c = item(o, "channel");
    if (cJSON_IsNumber(c)) t->channel = static_cast<uint16_t>(whole(c));
    const cJSON* a = item(o, "address");
    if (cJSON_IsNumber(a)) t->address = static_cast<uint16_t>(whole(a));
}

bool hex_digits(const char* s, int n) {
    // The test for the terminating zero must come first: strchr would find that zero in the digit
    // list and accept it, and the loop would read past the end of a short text.
    for (int i = 0; i < n; ++i)
        if (!s[i] || !strchr("0123456789abcdefABCDEF", s[i])) return false;
    return true;
}

// Four hexadecimal digits, hour then minute ("081E" is 08:30); false (nothing taken) for a text
// that is shorter or names no time of day.
bool hex_time(const char* s, uint8_t* hour, uint8_t* minute) {
    if (!s || !hex_digits(s, 4)) return false;
    // Two digits can give up to 255, hence the range check before anything is written. "1730" is
    // hour 0x17 = 23 and minute 0x30 = 48, so 23:48.
    const int h = hexStrToInt(s, 2), m = hexStrToInt(s + 2, 2);
    if (h > 23 || m > 59) return false;
    *hour = static_cast<uint8_t>(h);
    *minute = static_cast<uint8_t>(m);
    return true;
}

// Id form: "H:MM" in decimal, or four hexadecimal digits.
void id_time(const char* s, blg_rhm_node_t* n) {
    if (!s) return;
    // The colon alone decides the format. "8:30" is decimal; a bad time such as "25:00" is dropped
    // and not tried as hexadecimal, so the node keeps the time it had.
    if (strchr(s, ':')) {
        int h = -1, m = -1;
        if (sscanf(s, "%d:%d", &h, &m) == 2 && h >= 0 && h < 24 && m >= 0 && m < 60) {
            n->hour_m = static_cast<uint8_t>(h);
            n->minute_m = static_cast<uint8_t>(m);
        }
        return;
    }
    // Without a colon the digits are hexadecimal even when they look decimal: "0830" is 08:48, as
    // 0x30 is 48.
    hex_time(s, &n->hour_m, &n->minute_m);
}

// Items of "data"/"property": dpid 22 the level, 23 the colour temperature. strict: both members
// must be numbers (id form); else the dpid counts without a numeric value (device form).
void read_dpids(const cJSON* arr, blg_rhm_node_t* n, bool strict) {
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, arr) {
        const cJSON* d = item(e, "dpid");
        const cJSON* v = item(e, "value");
        if (!cJSON_IsNumber(d)) continue;
        if (strict && !cJSON_IsNumber(v)) continue;
        // Other dpids are ignored. dpidDimmer and dpidCct double as markers that a level or a
        // colour temperature was given, which mqtt_save_biorhythm_v1349 tests afterwards.
        const long long dpid = whole(d);
        if (dpid == BLG_DPID_DIMMER) {
            n->dpidDimmer = BLG_DPID_DIMMER;
            if (cJSON_IsNumber(v)) n->brightness = static_cast<uint16_t>(whole(v));
        } else if (dpid == BLG_DPID_CCT) {
            n->dpidCct = BLG_DPID_CCT;
            if (cJSON_IsNumber(v)) n->cctvalue = static_cast<uint16_t>(whole(v));
        }
    }
}

// Takes at most 64 bytes of the id. The item must be a string already checked with text_of, since
// valuestring is read without a test.
std::string id_text(const cJSON* id) { return std::string(id->valuestring, strnlen(id->valuestring, 64)); }

// Stores an id-form schedule; true when at least one target was stored.
bool mqtt_save_biorhythm_v1349(const cJSON* root) {
    const cJSON* idj = item(root, "id");
    const cJSON* nodes = item(root, "node");
    // Checked before anything is deleted, so a request without an id or a node list leaves the
    // stored schedule alone.
    if (!text_of(idj) || !cJSON_IsArray(nodes)) return false;
    const std::string id = id_text(idj);
    const uint8_t week = week_of(root);
    const cJSON* topEnable = item(root, "enable");
    // A missing "enable" counts as on here, and likewise for each node below; when present, only
    // JSON true switches on.
    const uint8_t on = !topEnable || is_true(topEnable) ? 1 : 0;
    const cJSON* topOut = item(root, "outputObj");
    bool stored = false;
    const cJSON* ne = nullptr;
    cJSON_ArrayForEach(ne, nodes) {
        if (!cJSON_IsObject(ne)) continue;
        blg_rhm_node_t n{};
        const cJSON* en = item(ne, "enable");
        n.nodeOnoff = !en || is_true(en) ? 1 : 0;
        const cJSON* prop = item(ne, "property");
        if (cJSON_IsArray(prop)) read_dpids(prop, &n, true);
        // A node that sets neither a level nor a colour temperature has nothing to store and is
        // left out.
        if (n.dpidDimmer != BLG_DPID_DIMMER && n.dpidCct != BLG_DPID_CCT) continue;
        // n.nodeName points into this string, so it has to live until all targets of the node are
        // inserted. Without a usable name the pointer stays null.
        std::string name;
        if (const char* s = text_of(item(ne, "name")); s && s[0]) {
            name = s;
            n.nodeName = name.data();
        }
        const cJSON* nid = item(ne, "nodeId");
        if (cJSON_IsNumber(nid)) n.nodeId = static_cast<uint8_t>(whole(nid));
        id_time(text_of(item(ne, "time")), &n);
        // A target list at the top level applies to every node and wins over the node's own
        // "outputObj", which is read only when the top one is no array.
        const cJSON* outs = cJSON_IsArray(topOut) ? topOut : item(ne, "outputObj");
        if (!cJSON_IsArray(outs)) continue;
        const cJSON* oe = nullptr;
        cJSON_ArrayForEach(oe, outs) {
            if (!cJSON_IsObject(oe)) continue;
            device_blg_infor_t t{};
            snprintf(t.rhythmId, sizeof t.rhythmId, "%s", id.c_str());
            t.week = week;
            t.on_off = on;
            read_target(oe, &t);
            if (t.devType == 0) continue;
            // The old schedule goes only when the first usable target turns up, so a request with
            // none leaves it in place. It must happen once: a second delete would also hit the
            // rows just inserted. Two nodes with three targets each make one delete and six
            // inserts.
            if (!stored) delete_biorhythm_by_id(id.c_str(), 0);
            insert_device_blg_rhm_db(t, n, BLG_COMMAND);
            stored = true;
        }
    }
    return stored;
}

// Inserts one row for each pairing of a device with a node that has a "data" list. Unlike the id
// form it deletes nothing beforehand.
void add_device_form(const bio_req_t& rq) {
    device_blg_infor_t t{};
    const cJSON* w = item(rq.root, "week");
    if (cJSON_IsArray(w)) {
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, w) {
            if (!cJSON_IsNumber(e)) continue;
            const long long d = whole(e);
            if (d < 0 || d > 6) continue;
            t.week = static_cast<uint8_t>(t.week | (1u << d));
            LOG_DEBUG("week:%d", t.week);
        }
    }
    const cJSON* devs = item(rq.root, "deviceObj");
    const cJSON* nodes = item(rq.root, "nodeObj");
    if (cJSON_IsArray(devs)) {
        const cJSON* de = nullptr;
        cJSON_ArrayForEach(de, devs) {
            // t is shared by all devices because it carries the week, so the fields of the
            // previous device are cleared. Otherwise a device without "channel" would take over
            // its neighbour's.
            t.devType = t.channel = t.address = 0;
            // An element that names no device (not an object, no type) would make a target of
            // nothing: skipped, as the id form skips it.
            if (!cJSON_IsObject(de)) continue;
            read_target(de, &t);
            t.on_off = 1;
            if (t.devType == 0 || !cJSON_IsArray(nodes)) continue;
            LOG_DEBUG("sizeNode:%d", cJSON_GetArraySize(nodes));
            blg_rhm_node_t n{};
            const cJSON* ne = nullptr;
            cJSON_ArrayForEach(ne, nodes) {
                std::string name;
                const char* s = text_of(item(ne, "name"));
                if (s) name = s;
                n.nodeName = s ? name.data() : nullptr;
                const cJSON* nid = item(ne, "nodeId");
                if (cJSON_IsNumber(nid)) n.nodeId = static_cast<uint8_t>(whole(nid));
                hex_time(text_of(item(ne, "time")), &n.hour_m, &n.minute_m);
                // In the device form the node's switch is "value", and a missing one means off,
                // whereas a missing "enable" in the id form means on.
                n.nodeOnoff = is_true(item(ne, "value")) ? 1 : 0;
                const cJSON* data = item(ne, "data");
                if (!cJSON_IsArray(data)) continue;
                // n is reused from node to node. Without this reset, a node that gives only a
                // level would be stored with the colour temperature of the node before it.
                n.dpidDimmer = n.dpidCct = 0;
                n.brightness = n.cctvalue = 0;
                read_dpids(data, &n, false);
                insert_device_blg_rhm_db(t, n, BLG_COMMAND);
                // name ends with this pass of the loop, so the pointer into it is dropped. The
                // next pass sets it again before the insert.
                n.nodeName = nullptr;
            }
        }
    }
    show_device_blg_rhm_list();
}

// With an id, deletes the listed nodes or, without a list, the id as a whole; otherwise deletes
// every listed node on every listed device.
void delete_cmd(const bio_req_t& rq, const cJSON* idj) {
    if (idj) {
        const std::string id = id_text(idj);
        const cJSON* nodes = item(rq.root, "node");
        uint8_t ack = 1;
        if (cJSON_IsArray(nodes) && cJSON_GetArraySize(nodes) > 0) {
            const cJSON* e = nullptr;
            cJSON_ArrayForEach(e, nodes) {
                const cJSON* nid = item(e, "nodeId");
                if (!cJSON_IsNumber(nid)) {
                    // One entry without a numeric nodeId makes the answer false but does not stop
                    // the rest: with 3, "x" and 5, nodes 3 and 5 are still deleted.
                    ack = 0;
                    continue;
                }
                delete_biorhythm_by_id(id.c_str(), static_cast<uint8_t>(whole(nid)));
            }
        } else {
            // Taken for a missing list and for an empty one. Node id 0 stands for no particular
            // node, as in mqtt_save_biorhythm_v1349 before it stores the new rows.
            delete_biorhythm_by_id(id.c_str(), 0);
        }
        mqtt_send_biorhythm_ack(rq, "deleteBiorhythmRes", idj->valuestring, ack);
        return;
    }
    const cJSON* devs = item(rq.root, "deviceObj");
    const cJSON* nodes = item(rq.root, "nodeObj");
    if (cJSON_IsArray(devs)) {
        const cJSON* de = nullptr;
        cJSON_ArrayForEach(de, devs) {
            device_blg_infor_t t{};
            read_target(de, &t);
            if (!cJSON_IsArray(nodes)) continue;
            const cJSON* ne = nullptr;
            cJSON_ArrayForEach(ne, nodes) {
                const cJSON* nid = item(ne, "nodeId");
                if (cJSON_IsNumber(nid)) delete_biorhythm_device(t, static_cast<uint8_t>(whole(nid)));
            }
        }
    }
    plain_ack(rq, "deleteBiorhythmRes");
}

// Here "deviceObj" is a single object and not a list as in the add and delete commands. The stored
// tables are updated alongside the running schedule: each update_blgrhm call on a table has its
// updateBlgRhDevice counterpart, except for the closing device update.
void update_device_form(const bio_req_t& rq) {
    device_blg_infor_t t{};
    t.week = week_of(rq.root);
    const cJSON* dev = item(rq.root, "deviceObj");
    if (cJSON_IsObject(dev)) {
        read_target(dev, &t);
        t.on_off = is_true(item(dev, "value")) ? 1 : 0;
        const cJSON* nodes = item(rq.root, "nodeObj");
        if (!cJSON_IsArray(nodes)) {
            // Without a node list only the week and the switch change, so the second call gets an
            // empty node and 0 in place of a dpid.
            update_blgrhm_deviceInfoTable(t);
            updateBlgRhDevice(t, blg_rhm_node_t{}, 0);
        } else {
            blg_rhm_node_t n{};
            // Declared outside the loop because n.nodeName keeps pointing into it across nodes.
            // Each assignment may move the text, so the pointer is taken again right after it.
            std::string name;
            const cJSON* ne = nullptr;
            cJSON_ArrayForEach(ne, nodes) {
                if (const char* s = text_of(item(ne, "name"))) {
                    name = s;
                    n.nodeName = name.data();
                }
                const cJSON* nid = item(ne, "nodeId");
                if (cJSON_IsNumber(nid)) n.nodeId = static_cast<uint8_t>(whole(nid));
                hex_time(text_of(item(ne, "time")), &n.hour_m, &n.minute_m);
                n.nodeOnoff = is_true(item(ne, "value")) ? 1 : 0;
                const cJSON* data = item(ne, "data");
                if (!cJSON_IsArray(data)) continue;
                n.dpidDimmer = n.dpidCct = 0;
                const cJSON* de = nullptr;
                cJSON_ArrayForEach(de, data) {
                    const cJSON* d = item(de, "dpid");
                    if (!cJSON_IsNumber(d)) continue;
                    const long long dpid = whole(d);
                    const bool level = dpid == BLG_DPID_DIMMER;
                    // Colour temperature counts only for DEV_TYPE_CCT, a level for DEV_TYPE_DIMMER
                    // as well. Items for any other device type are skipped.
                    const bool cct = dpid == BLG_DPID_CCT && t.devType == DEV_TYPE_CCT;
                    if (!(t.devType == DEV_TYPE_DIMMER || t.devType == DEV_TYPE_CCT) || !(level || cct)) continue;
                    const cJSON* v = item(de, "value");
                    if (level) {
                        n.dpidDimmer = BLG_DPID_DIMMER;
                        if (cJSON_IsNumber(v)) n.brightness = static_cast<uint16_t>(whole(v));
                    } else {
                        n.dpidCct = BLG_DPID_CCT;
                        if (cJSON_IsNumber(v)) n.cctvalue = static_cast<uint16_t>(whole(v));
                    }
                    // Every accepted item is written on its own, with which naming the value that
                    // changed. A node with both a level and a colour temperature is therefore
                    // updated twice.
                    const uint8_t which = level ? BLG_DPID_DIMMER : BLG_DPID_CCT;
                    update_blgrhm_nodeInfoTable(t, n, which);
                    updateBlgRhDevice(t, n, which);
                }
            }
            // The device's own week and switch are stored after the nodes, even when no node had a
            // usable item.
            update_blgrhm_deviceInfoTable(t);
        }
    }
    plain_ack(rq, "updateBiorhythmRes");
}

// The two mqttGet calls are handed the client, the message id and the type to answer with, so no
// acknowledgement is built here. A null msg tells them that the request had no msgId. Without an
// id or a device object nothing is sent.
void get_cmd(const bio_req_t& rq, const cJSON* idj) {
    const char* msg = rq.msgIdJson ? rq.msgid : nullptr;
    if (idj) {
        mqttGetBlgRhmDataById(id_text(idj).c_str(), rq.client, msg, rq.type);
        return;
    }
    const cJSON* dev = item(rq.root, "deviceObj");
    if (!cJSON_IsObject(dev)) return;
    device_blg_infor_t t{};
    read_target(dev, &t);
    mqttGetBlgRhmData(t, rq.client, msg, rq.type);
}

// Switches whole schedules on or off, by "enable" in the id form and by "value" in the device
// form. Anything but JSON true, a missing member included, switches off.
void write_cmd(const bio_req_t& rq, const cJSON* idj) {
    if (idj) {
        writeBlgRhDeviceById(id_text(idj).c_str(), is_true(item(rq.root, "enable")) ? 1 : 0);
        mqtt_send_biorhythm_ack(rq, "writeBiorhythmRes", idj->valuestring, 1);
        return;
    }
    const uint8_t on = is_true(item(rq.root, "value")) ? 1 : 0;
    const cJSON* devs = item(rq.root, "deviceObj");
    if (cJSON_IsArray(devs)) {
        const cJSON* de = nullptr;
        cJSON_ArrayForEach(de, devs) {
            // A fresh record for each device, so members missing from one are 0 and not left over
            // from the one before.
            device_blg_infor_t t{};
            t.on_off = on;
            read_target(de, &t);
            writeBlgRhDevice(t);
        }
    }
    plain_ack(rq, "writeBiorhythmRes");
}

void write_node_cmd(const bio_req_t& rq, const cJSON* idj) {
    if (idj) {
        const std::string id = id_text(idj);
        const cJSON* nodes = item(rq.root, "node");
        // Starts as refused, and one entry with a numeric nodeId is enough for true. An empty or
        // missing list is thus answered with false, while delete_cmd takes it as the whole
        // schedule.
        uint8_t ack = 0;
        if (cJSON_IsArray(nodes)) {
            const cJSON* e = nullptr;
            cJSON_ArrayForEach(e, nodes) {
                blg_rhm_node_t n{};
                const cJSON* nid = item(e, "nodeId");
                if (!cJSON_IsNumber(nid)) continue;
                n.nodeId = static_cast<uint8_t>(whole(nid));
                n.nodeOnoff = is_true(item(e, "enable")) ? 1 : 0;
                writeBlgRhNodeById(id.c_str(), n);
                ack = 1;
            }
        }
        mqtt_send_biorhythm_ack(rq, "writeBiorhythmNodeRes", idj->valuestring, ack);
        return;
    }
    const cJSON* dev = item(rq.root, "deviceObj");
    if (cJSON_IsObject(dev)) {
        device_blg_infor_t t{};
        read_target(dev, &t);
        const cJSON* nodes = item(rq.root, "nodeObj");
        blg_rhm_node_t n{};
        const cJSON* e = nullptr;
        // The macro is a for loop, so this test guards all of it; n is passed on after each entry.
        if (cJSON_IsArray(nodes)) cJSON_ArrayForEach(e, nodes) {
                const cJSON* nid = item(e, "nodeId");
                if (cJSON_IsNumber(nid)) n.nodeId = static_cast<uint8_t>(whole(nid));
                n.nodeOnoff = is_true(item(e, "value")) ? 1 : 0;
                writeBlgRhNode(t, n);
            }
    }
    plain_ack(rq, "writeBiorhythmNodeRes");
}

}  // namespace

// Chooses the id or the device form, opens a stored change for the commands that need one and runs
// the command, whose reply commits that change.
uint8_t mqtt_handle_biorhythm_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, const char* msgid_g, uint8_t type,
                                  int cmdType) {
    if (!root) return 0;
    // A null message id becomes an empty text, so the reply builders can pass it to cJSON as it
    // is. change starts out null, which stored() takes as nothing to commit.
    bio_req_t rq{ClientFd, root, msgIdJson, msgid_g ? msgid_g : "", type};
    const cJSON* idItem = item(root, "id");
    // Only a string id selects the id form; a numeric one is treated as absent and the request is
    // read in the device form.
    const cJSON* idj = text_of(idItem) ? idItem : nullptr;
    // While the flag is 1, the two write commands are answered by sendSearchBusData and end here,
    // before a change is opened. The other commands go on as usual.
    if ((cmdType == E_WRITE_BIORHYTHM || cmdType == E_WRITE_BIORHYTHM_NODE) && mqttSearchBusFlag.load() == 1) {
        sendSearchBusData(ClientFd, msgid_g, type);
        return 1;
    }
    // A change is written first: the schedules change in memory only when its rows are stored
    // (the reply commits it), and are put back when they are not.
    const bool change = cmdType == E_ADD_BIORHYTHM || cmdType == E_DELETE_BIORHYTHM || cmdType == E_UPDATE_BIORHYTHM ||
                        cmdType == E_WRITE_BIORHYTHM || cmdType == E_WRITE_BIORHYTHM_NODE;
    std::optional<biorhythm_change> held;
    // The change lives in held, in this function's frame, so the pointer in rq stays good for the
    // whole command. It must be set before the switch, since the replies are sent from inside it.
    if (change) rq.change = &held.emplace();
    switch (cmdType) {
    case E_ADD_BIORHYTHM:
        if (idj)
            mqtt_send_biorhythm_ack(rq, "addBiorhythmRes", idj->valuestring, mqtt_save_biorhythm_v1349(root) ? 1 : 0);
        else {
            add_device_form(rq);
            plain_ack(rq, "addBiorhythmRes");
        }
        break;
    case E_DELETE_BIORHYTHM:
        delete_cmd(rq, idj);
        break;
    case E_UPDATE_BIORHYTHM:
        if (idj)
            mqtt_send_biorhythm_ack(rq, "updateBiorhythmRes", idj->valuestring,
                                    mqtt_save_biorhythm_v1349(root) ? 1 : 0);
        else
            update_device_form(rq);
        break;
    case E_GET_BIORHYTHM:
        get_cmd(rq, idj);
        break;
    case E_WRITE_BIORHYTHM:
        write_cmd(rq, idj);
        break;
    case E_WRITE_BIORHYTHM_NODE:
        write_node_cmd(rq, idj);
        break;
    default:
        break;
    }
    if (held) held->commit();  // what a change without a reply wrote
    // Also returned when the reply said ack false; only the bus search case above returns 1.
    return 0;
}
