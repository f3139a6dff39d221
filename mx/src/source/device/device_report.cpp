// Read-back publication, device reads and record helpers (single-bus).
#include "device/device_report.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board/board.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/mcu_frame.h"
#include "device/device.h"
#include "mqttServer/mqtt_server.h"
#include "platform/owners.h"
#include "udp/multicast.h"

namespace {

// Narrower than the bus check of the poll route: device control, radio control and a running
// parameter read do not hold a read-back.
bool bus_busy_for_readback() {
    const auto& f = gDaliCmdFlagObj;
    return f.upgradeMcuFlag || f.mqttContrlFlag || f.uartFrameFlag || f.onlineSearchDevice || f.keyResetFlag ||
           f.panelContrlFlag || f.sensorContrlFlag;
}

// Colour request bytes of the status read by type.
bool status_kind(uint16_t type, uint8_t* k1, uint8_t* k2) {
    // Indexed by type minus 0x0100, so is_gear_type must accept nothing outside 0x0100 to 0x0106.
    // Type 0x0102 takes the third row, 0x08 and 0x02.
    static const uint8_t table[7][2] = {{0x07, 0x00}, {0x06, 0x00}, {0x08, 0x02}, {0x08, 0x60},
                                        {0x08, 0x01}, {0x08, 0x80}, {0x08, 0xA0}};
    if (!is_gear_type(type)) return false;
    *k1 = table[type - 0x0100][0];
    *k2 = table[type - 0x0100][1];
    return true;
}

// Returns the frame length, or 0 for a type without a status request or a frame that does not fit.
// The caller drops the entry on 0.
size_t status_request(const iot_device_t& e, uint8_t* out, size_t cap) {
    uint8_t k1 = 0, k2 = 0;
    if (!status_kind(e.devType, &k1, &k2)) return 0;
    const uint8_t p[7] = {0x00, 0x00, static_cast<uint8_t>(e.address * 2 + 1), k1, k2, 0xA0, 0x00};
    return mcu_frame_pack(0xA1, 0x1A, MCU_CMD_STATUS, p, sizeof p, out, cap);
}

// A null dataType or value leaves that key out. The value then belongs to the array's tree and
// must not be freed by the caller. dataTypeFirst changes only the order of the keys in the printed
// text.
void add_prop(cJSON* arr, int dpid, const char* dataType, cJSON* value, bool dataTypeFirst = false) {
    cJSON* o = cJSON_CreateObject();
    if (dataTypeFirst) {
        cJSON_AddStringToObject(o, "dataType", dataType);
        cJSON_AddNumberToObject(o, "dpid", dpid);
    } else {
        cJSON_AddNumberToObject(o, "dpid", dpid);
        if (dataType) cJSON_AddStringToObject(o, "dataType", dataType);
    }
    if (value) cJSON_AddItemToObject(o, "value", value);
    cJSON_AddItemToArray(arr, o);
}

// Four hex digits for each value: 120, 1000, 1000 gives 007803E803E8. Twelve digits and the
// terminator fit the buffer for all 16-bit values.
std::string hsv_text(uint16_t h, uint16_t s, uint16_t v) {
    char t[16];
    snprintf(t, sizeof t, "%04X%04X%04X", h, s, v);
    return t;
}

// The read-back under way, kept between calls of get_device_data_bus. Status 0 means the request
// is still to be sent, 1 that its answer is awaited; timeOut counts calls, not time. pnext is
// tested only for null and never read through, since the entry is taken from the list head on each
// call.
struct publish_state_t {
    iot_device_t* pnext = nullptr;  // the entry being read (the list head while one is)
    uint8_t Status = 0;
    int timeOut = 0;
    uint8_t sendCount = 0;
    // Kept after sending, so that the one repeat uses the same bytes.
    uint8_t statusBuf[128] = {0};
    // The length of the frame in statusBuf, not a position in it.
    uint8_t index = 0;
};
publish_state_t g_pub;

// The caller must hold the registry lock and may use the result only while holding it. Type,
// channel and address must all match.
public_device_t* find_locked(const device_infor_class& d) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return nullptr;
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        public_device_t* r = device_of(n);
        if (r->mDeviceInfor.mDevType == d.mDevType && r->mDeviceInfor.channel == d.channel &&
            r->mDeviceInfor.mDevAddr == d.mDevAddr)
            return r;
    }
    return nullptr;
}

// The payload buffer has room for 14 bytes of frames after its two lead bytes; the callers pass 4
// or 6. A frame that cannot be packed is dropped without a sign to the caller.
void queue_identify(uint16_t cmd, const uint8_t* frames, uint16_t len) {
    uint8_t p[16] = {0x00, 0x02};
    std::memcpy(p + 2, frames, len);
    uint8_t f[40];
    const size_t n = mcu_frame_pack(0xA1, 0x1A, cmd, p, static_cast<uint16_t>(2 + len), f, sizeof f);
    if (n) dali_send_queued(f, static_cast<uint16_t>(n), 2);
}

// The one outstanding remote status question and its answer.
struct udp_question_t {
    // Separate from mu because device_udp_status_answer takes only mu, and so can deliver while
    // the asker still holds this one. Where both are needed, this one is taken first.
    std::mutex question;  // held for a whole question: one runs at a time
    std::mutex mu;
    std::condition_variable cv;
    // True from the moment a question is set until its answer or timeout. A late or second answer
    // finds it false and is ignored.
    bool open = false;
    device_infor_class asked{};
    device_iot_data_class answer{};
};
udp_question_t g_udp;
// In steps of 10 ms, so 200 is two seconds.
std::atomic<int> g_udp_wait_steps{200};

}  // namespace

// The registry's record of the remote answer (filled under g_udp.mu).
device_iot_data_class device_iot_data_udp_g{};

// Turns a finished read-back entry into the text to publish. The result may be null and must be
// released with cJSON_free. The type decides the properties: 0x0105, for example, gets brightness
// (22), white (21) and colour (24), but neither colour temperature (23) nor amber (27).
char* device_status_report_text(const iot_device_t& e) {
    cjson_ptr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "cmd", "devStatus");
    cJSON_AddStringToObject(root.get(), "gwSn", board_common_infor.boardSn);
    cJSON* data = cJSON_AddObjectToObject(root.get(), "data");
    char type[8];
    snprintf(type, sizeof type, "%04X", e.devType);
    cJSON_AddStringToObject(data, "devType", type);
    cJSON_AddNumberToObject(data, "address", e.address);
    cJSON_AddNumberToObject(data, "channel", e.channel);
    cJSON* prop = cJSON_AddArrayToObject(data, "property");
    const uint16_t t = e.devType;
    if (is_gear_type(t)) add_prop(prop, 20, "bool", cJSON_CreateBool(e.status != 0));
    if (t >= 0x0101 && t <= 0x0106) add_prop(prop, 22, "uint16", cJSON_CreateNumber(e.bright_value));
    if (t == 0x0102) add_prop(prop, 23, "uint16", cJSON_CreateNumber(e.cct_value));
    if (t >= 0x0103 && t <= 0x0106 && t != 0x0102) {
        // White and amber only for the lamps that have them.
        if (t == 0x0105 || t == 0x0106) add_prop(prop, 21, "uint8", cJSON_CreateNumber(e.white));
        if (t == 0x0106) add_prop(prop, 27, "uint8", cJSON_CreateNumber(e.amber));
        // The third part of the colour is fixed at 1000 because the brightness goes out by itself
        // as property 22. mqttReadDevice puts the brightness into the colour text as well.
        add_prop(prop, 24, "string", cJSON_CreateString(hsv_text(e.h_value, e.s_value, 1000).c_str()), true);
    }
    return cJSON_Print(root.get());
}

// Serves one list entry over several calls: it sends the status request, waits for flag to become
// 1 on the entry, publishes the values and deletes the entry. Returns 1 after a step, and 0 when
// the list is empty, the bus is busy or the list is locked.
int get_device_data_bus() {
    publish_state_t& s = g_pub;
    if (!s.pnext) {
        std::lock_guard<std::mutex> lock(public_get_device.mutex);
        s.pnext = public_get_device.rDeviceData;
        if (!s.pnext) return 0;
    }
    if (bus_busy_for_readback()) {
        // Try again at the next slot: the control that filled the list keeps the bus busy for
        // a moment, and a long pause here would make every read-back late.
        s.Status = 0;
        // With Status back at 0, the request is sent anew and gets its full wait once the bus is
        // free.
        s.timeOut = 0;
        s.sendCount = 0;
        return 0;
    }
    // A list held elsewhere costs only this call: the state is unchanged and the wait is not
    // counted.
    std::unique_lock<std::mutex> lock(public_get_device.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        LOG_DEBUG("[%s]----trylock:%d", "get_device_data_bus", 1);
        return 0;
    }
    // Read again under the lock, because the list may have changed since the last call.
    iot_device_t* e = public_get_device.rDeviceData;  // served from the head
    if (!e) {
        s.pnext = nullptr;
        return 0;
    }
    s.pnext = e;
    LOG_DEBUG("[%s]---Status:%d", "get_device_data_bus", s.Status);
    // The key is a copy, so it does not lie inside the entry being deleted. After this e must not
    // be used; the next call picks up the new head.
    auto drop = [&]() {
        iot_device_t key = *e;
        iot_device_delete(&public_get_device.rDeviceData, key);
        s.pnext = nullptr;
        s.Status = 0;
        s.timeOut = 0;
        s.sendCount = 0;
    };
    if (s.Status == 0) {
        // Cleared before the request goes out, so that a flag left from earlier is not taken for
        // its answer.
        e->flag = 0;
        s.index = static_cast<uint8_t>(status_request(*e, s.statusBuf, sizeof s.statusBuf));
        // An entry that cannot be asked is removed at once; it would otherwise stay at the head
        // and block those behind it.
        if (!s.index) {
            drop();
            return 1;
        }
        dali_send_direct(s.statusBuf, s.index);
        s.Status = 1;
        s.sendCount = 0;
        s.timeOut = 0;
        return 1;
    }
    LOG_DEBUG("addr:%d,flag:%d,timeOut:%d", e->address, e->flag, s.timeOut);
    if (e->flag == 1) {
        e->flag = 0;
        char* text = device_status_report_text(*e);
        // If the text could not be built, nothing is published and the entry is still dropped.
        if (text) {
            mqtt_publish(mqtt_server_public.clientSubTopic, text, static_cast<int>(std::strlen(text)), 0, 0);
            LOG_DEBUG("out:%s", text);
            cJSON_free(text);
        }
        drop();
        return 1;
    }
    // The tenth call without an answer sends the same frame once more. Ten further calls without
    // one drop the entry, and nothing is published for it.
    if (++s.timeOut >= 10) {
        s.timeOut = 0;
        if (s.sendCount == 0) {
            s.sendCount = 1;
            dali_send_direct(s.statusBuf, s.index);
        } else {
            drop();
        }
    }
    return 1;
}

// Answers from the registry record without asking the bus. Returns null when the device is not
// registered or the text cannot be printed; otherwise the caller must release the text with
// cJSON_free.
char* mqttReadDevice(uint16_t devType, uint16_t addr, uint16_t channel, const char* msgid) {
    device_infor_class key{};
    key.mDevType = devType;
    key.mDevAddr = addr;
    key.channel = channel;
    device_lock_entry();
    public_device_t* r = find_locked(key);
    if (!r) {
        device_unlock_entry();
        return nullptr;
    }
    cjson_ptr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "cmd", "readDevRes");
    cJSON_AddStringToObject(root.get(), "msgId", msgid ? msgid : "");
    cJSON_AddStringToObject(root.get(), "gwSn", board_common_infor.boardSn);
    cJSON* data = cJSON_AddObjectToObject(root.get(), "data");
    char type[8];
    snprintf(type, sizeof type, "%02X%02X", devType >> 8, devType & 0xFF);
    cJSON_AddStringToObject(data, "devType", type);
    cJSON_AddNumberToObject(data, "address", addr);
    cJSON_AddNumberToObject(data, "channel", channel);
    cJSON_AddStringToObject(data, "devSn", r->mDeviceInfor.uniqueSn);
    cJSON_AddBoolToObject(data, "onlineStatus", r->onoffline != 0);
    cJSON* prop = cJSON_AddArrayToObject(data, "property");
    // The on/off state comes from mDeviceData, while levels and colours come from mDeviceIotData.
    const device_data_class& cd = r->mDeviceData;
    const device_iot_data_class& io = r->mDeviceIotData;
    if (is_gear_type(devType)) add_prop(prop, 20, nullptr, cJSON_CreateBool(cd.status != 0));
    if (devType >= 0x0101 && devType <= 0x0106) add_prop(prop, 22, nullptr, cJSON_CreateNumber(io.bright_value));
    if (devType == 0x0102) add_prop(prop, 23, nullptr, cJSON_CreateNumber(io.cct_value));
    if (devType >= 0x0103 && devType <= 0x0106) {
        if (devType == 0x0105 || devType == 0x0106) add_prop(prop, 21, nullptr, cJSON_CreateNumber(io.white));
        if (devType == 0x0106) add_prop(prop, 27, nullptr, cJSON_CreateNumber(io.amber));
        add_prop(prop, 24, nullptr,
                 cJSON_CreateString(hsv_text(io.h_value, io.s_value, io.bright_value).c_str()));
    }
    // Here the status is itself the property number, and the property carries no value.
    if (devType == 0x0201) add_prop(prop, cd.status, nullptr, nullptr);
    if (devType == 0x0202) add_prop(prop, 4, nullptr, cJSON_CreateNumber(io.bright_value));
    // The tree holds its own copies by now, so printing needs no lock. The record must not be read
    // after this.
    device_unlock_entry();
    return cJSON_Print(root.get());
}

// Type 0 lists the whole registry. Any other type shows just the records whose serial equals sn,
// and also writes them to the history; a null sn matches none.
void device_list_show(int type, const char* sn) {
    printf("[%s]------------------------------\n", "device_list_show");
    device_lock_entry();
    public_device_t* head = public_device_mutex.public_device;
    if (head)
        for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
            public_device_t* r = device_of(n);
            const device_infor_class& d = r->mDeviceInfor;
            if (type != 0) {
                if (!sn || std::strcmp(d.uniqueSn, sn) != 0) continue;
                if (is_gear_type(d.mDevType)) {
                    LOG_DEBUG("moditfy after gear mDevAddr:%d,sn:%s", d.mDevAddr, d.uniqueSn);
                    FLOG(HISTORY_TYPE_DEVICE, "moditfy after gear mDevAddr:%d,sn:%s", d.mDevAddr, d.uniqueSn);
                } else {
                    LOG_DEBUG("moditfy after device mDevAddr:%d,sn:%s", d.mDevAddr, d.uniqueSn);
                    FLOG(HISTORY_TYPE_DEVICE, "moditfy after device mDevAddr:%d,sn:%s", d.mDevAddr, d.uniqueSn);
                }
                continue;
            }
            if (d.mDevType == 0x0201 || d.mDevType == 0x0202) {
                LOG_DEBUG("mDevType:%04X,channel:%d,addr:%d, status:%d,instanceNo:%d", d.mDevType, d.channel,
                          d.mDevAddr, r->mDeviceIotData.status, d.instanceNo);
                continue;
            }
            if (r->bind_automate) {
                LOG_DEBUG("mDevType:%04X,channel:%d,addr:%d", d.mDevType, d.channel, d.mDevAddr);
                for (bind_automate_t* b = r->bind_automate; b; b = b->next)
                    LOG_DEBUG("bind automate devType:%04X,address:%d", b->devType, b->address);
            }
            LOG_DEBUG("mDevType:%04X,channel:%d,addr:%d,instanceNo:%d,daliGrpAndSceneFlag:%d", d.mDevType, d.channel,
                      d.mDevAddr, d.instanceNo, r->daliGrpAndSceneFlag);
        }
    device_unlock_entry();
    printf("\n");
}

// Queues the identify command for a group (0x0401), for all lamps (0xFFFF) or for one registered
// device. Each command is placed twice in the frame, since DALI carries out such commands only
// when they arrive twice in a row. Groups and the broadcast are sent without a look at the
// registry.
void identifyDevice(device_infor_class d) {
    if (d.mDevType == 0x0401) {
        // A DALI group is 0..15; anything else would address another command.
        if (d.mDevAddr > 15) return;
        // The DALI group address byte: group 3 gives 0x87, and group 15 gives 0x9F.
        const uint8_t g = static_cast<uint8_t>(0x81 + 2 * d.mDevAddr);
        const uint8_t fr[4] = {g, 0x25, g, 0x25};
        queue_identify(0x0702, fr, 4);
        return;
    }
    if (d.mDevType == 0xFFFF) {
        const uint8_t fr[4] = {0xFF, 0x25, 0xFF, 0x25};
        queue_identify(0x0701, fr, 4);
        return;
    }
    device_lock_entry();
    if (!public_device_mutex.public_device) {
        device_unlock_entry();
        LOG_DEBUG("no find device");
        return;
    }
    public_device_t* r = find_locked(d);
    // What is needed of the record is reduced to two flags while the lock is held, because the
    // record may be gone after the unlock.
    const bool gear = r && is_gear_type(d.mDevType);
    const bool found = r != nullptr;
    device_unlock_entry();
    // An input device's record address carries its instance in the high byte.
    const uint16_t shortAddr = d.mDevAddr & 0xFF;
    // DALI short addresses end at 63, which gives the address byte 127. Address 64 would give
    // 0x81, which is group 0.
    if (!found || shortAddr > 63) return;
    const uint8_t a = static_cast<uint8_t>(shortAddr * 2 + 1);
    if (gear) {
        // Channels from 5 up are radio nodes; a wired command would reach whichever lamp has the
        // same address on the bus.
        if (d.channel >= 5) return;
        const uint8_t fr[4] = {a, 0x25, a, 0x25};
        queue_identify(0x0703, fr, 4);
    } else {
        // Input devices take commands of three bytes instead of two, so the pair fills six.
        const uint8_t fr[6] = {a, 0xFE, 0x00, a, 0xFE, 0x00};
        queue_identify(0xC001, fr, 6);
    }
}

// Changes only the record in memory and sends nothing to the lamp. Returns 1 whenever the device
// is found, even for a type other than 1 or 2, which clears nothing.
int clear_device_group_scene(device_infor_class d, uint8_t type) {
    if (device_public.gearSum == 0) return 0;
    device_lock_entry();
    if (!public_device_mutex.public_device) {
        device_unlock_entry();
        LOG_DEBUG("no find device");
        return 0;
    }
    public_device_t* r = find_locked(d);
    if (r) {
        if (type == 1) r->device_paramer.groupId = 0;
        if (type == 2) r->device_paramer.sceneId = 0;
    }
    device_unlock_entry();
    return r ? 1 : 0;
}

// Appends a binding to the device's list unless one with the same type, address, channel and
// serial is already there. An unknown device or a failed allocation leaves everything as it was.
void set_device_beyond_automate(device_infor_class d, bind_automate_t b) {
    // b is the function's own copy, so it can be terminated here, before strcmp reads it.
    b.sn[sizeof b.sn - 1] = 0;
    device_lock_entry();
    if (public_device_t* r = find_locked(d)) {
        bool have = false;
        for (bind_automate_t* p = r->bind_automate; p; p = p->next)
            have = have || (p->devType == b.devType && p->address == b.address && p->channel == b.channel &&
                             std::strcmp(p->sn, b.sn) == 0);
        if (!have) {
            auto* n = static_cast<bind_automate_t*>(calloc(1, sizeof(bind_automate_t)));
            if (n) {
                *n = b;
                // The copied link may point into the caller's list; left in place, it would join
                // the two lists.
                n->next = nullptr;
                // Walks the links rather than the nodes, so an empty list needs no case of its
                // own.
                bind_automate_t** tail = &r->bind_automate;
                while (*tail) tail = &(*tail)->next;
                *tail = n;
            }
        }
    }
    device_unlock_entry();
}

void deleteDeviceBeyondGroup(device_infor_class d, uint16_t groupId) {
    device_lock_entry();
    if (public_device_t* r = find_locked(d)) beyond_group_delete(&r->beyond_group, groupId);
    device_unlock_entry();
}

// Returns -1 without a registry and 0 for an unknown device, which a caller cannot tell from a
// device whose instanceNo is 0.
int getDevcieInstanceType(device_infor_class d) {
    device_lock_entry();
    if (!public_device_mutex.public_device) {
        device_unlock_entry();
        return -1;
    }
    public_device_t* r = find_locked(d);
    const int no = r ? r->mDeviceInfor.instanceNo : 0;
    device_unlock_entry();
    LOG_DEBUG("mdevType:%04x,addr:%d,instanceNo:%d", d.mDevType, d.mDevAddr, no);
    return no;
}

// One step is 10 ms, so 50 waits half a second. Zero or less restores the default.
void device_udp_status_set_wait_steps(int steps) { g_udp_wait_steps = steps > 0 ? steps : 200; }

// Accepts an answer only while a question is open and only if type, channel and address match it.
// The sender's serial is compared too, unless fromSn is null.
void device_udp_status_answer(const char* fromSn, uint16_t devType, uint16_t channel, uint16_t address,
                              const device_iot_data_class& data) {
    std::lock_guard<std::mutex> lock(g_udp.mu);
    const device_infor_class& q = g_udp.asked;
    if (!g_udp.open || (fromSn && std::strcmp(fromSn, q.devSn) != 0) || devType != q.mDevType ||
        channel != q.channel || address != q.mDevAddr)
        return;
    g_udp.answer = data;
    // Lets the asker tell a real answer from the blank one returned after a timeout.
    g_udp.answer.flag = 1;
    device_iot_data_udp_g = g_udp.answer;
    g_udp.open = false;
    g_udp.cv.notify_all();
}

// Blocks until the answer arrives or the wait runs out, and before that until earlier questions
// are done. On a timeout the blank answer set below is returned, so the caller should check flag.
device_iot_data_class get_device_status_byUdp(device_infor_class d) {
    std::lock_guard<std::mutex> one(g_udp.question);
    {
        std::lock_guard<std::mutex> lock(g_udp.mu);
        g_udp.asked = d;
        g_udp.asked.devSn[sizeof g_udp.asked.devSn - 1] = 0;
        g_udp.answer = device_iot_data_class{};
        device_iot_data_udp_g.flag = 0;
        // Opened before the frame is sent; an answer that comes back very quickly would otherwise
        // be refused.
        g_udp.open = true;
    }
    cjson_ptr root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "FromSn", board_common_infor.boardSn);
    // Read without mu, because asked is written only by the holder of the question lock, which is
    // this call.
    cJSON_AddStringToObject(root.get(), "gwSn", g_udp.asked.devSn);
    cJSON_AddStringToObject(root.get(), "cmd", "readDev");
    cJSON* data = cJSON_AddObjectToObject(root.get(), "data");
    cJSON_AddNumberToObject(data, "devType", d.mDevType);
    cJSON_AddNumberToObject(data, "channel", d.channel);
    cJSON_AddNumberToObject(data, "address", d.mDevAddr);
    if (char* text = cJSON_Print(root.get())) {
        send_frame_mulicast(reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)), 1900,
                            ENCRYPT_TYPE);
        cJSON_free(text);
    }
    std::unique_lock<std::mutex> lock(g_udp.mu);
    // The condition tests open, so an answer that came before the wait ends it at once, and a
    // spurious wake-up does not.
    g_udp.cv.wait_for(lock, std::chrono::milliseconds(10 * g_udp_wait_steps.load()), [] { return !g_udp.open; });
    // After a timeout this closes the question, so a late answer cannot be taken for the next
    // one's.
    g_udp.open = false;
    return g_udp.answer;
}
