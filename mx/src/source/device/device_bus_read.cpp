// Lamp walks, start-up bus sequence, DALI-2 input-device set-up and membership reads (see
// device_bus_read.h).
#include "device/device_bus_read.h"

#include <atomic>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/mqtt_group_cmd.h"
#include "board/key_led.h"
#include "board/board.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/mcu_frame.h"
#include "dali/uart.h"
#include "device/device.h"
#include "device/device_duplicate.h"
#include "group/group.h"
#include "mqttClient/mqtt_client.h"
#include "mqttServer/mqtt_server.h"
#include "platform/test_knobs.h"
#include "scene/scene.h"
#include "sensor/sensor.h"
#include "panel/panel.h"

namespace {

// Queries the devices on the bus one at a time and waits for their replies without blocking. A
// walk does one small step per call: it clears a flag in a lamp's record and sends the query, and
// later calls either find the flag set or count up to a timeout, then go on to the next record.
// Callers repeat the call until it returns nonzero. Positions live in static variables between
// calls while the registry lock is released. The start-up sequence chains searches and walks, and
// the group and scene reads finish by publishing a text.
int pack(uint16_t cmd, const uint8_t* payload, uint16_t len, uint8_t* out, int size) {
    return static_cast<int>(mcu_frame_pack(0xA1, 0x1A, cmd, payload, len, out, static_cast<size_t>(size)));
}

// Turns a short address into the DALI address byte with the command bit set: 5 gives 11 (0x0B),
// and 255 gives 0xFF, the broadcast, after the cut to eight bits.
uint8_t ab(uint16_t addr) { return static_cast<uint8_t>((addr & 0xFF) * 2 + 1); }

// Where a walk stands: nothing done yet, or the identity of the record it finished last.
struct walk_pos_t {
    // While this is false the walk is at the first record, even if that record's query is already
    // out.
    bool set = false;
    uint16_t type = 0, channel = 0, addr = 0;
    // 0 means the current record has not been asked yet; any other value means its answer is
    // awaited. The parameter walk stores the batch kind here.
    uint8_t step = 0;
    // Counts calls without an answer, not time, so the real wait depends on how often the caller
    // comes back.
    int timeOut = 0;
};

// Remembers an identity instead of a pointer, because a record may be freed between two calls.
// With records A, B, C the first call yields A, passing A makes B the next one, and passing C
// clears the position.
struct walk_t {
    walk_pos_t pos;
    // The record after the position; the head when the list is done. Restarts from the head when
    // the remembered record has gone.
    public_device_t* next(public_device_t* head) {
        list_device_head* n = head->node_device.next;
        if (pos.set) {
            list_device_head* at = nullptr;
            for (list_device_head* p = head->node_device.next; p != &head->node_device; p = p->next) {
                const device_infor_class& d = device_of(p)->mDeviceInfor;
                if (d.mDevType == pos.type && d.channel == pos.channel && d.mDevAddr == pos.addr) {
                    at = p;
                    break;
                }
            }
            if (at) {
                // The stored step and timeOut belong to this following record, not to the
                // remembered one.
                n = at->next;
            } else {
                // The step and count must go too, otherwise the walk would wait for an answer from
                // the first record without having asked it.
                pos.set = false;
                pos.step = 0;
                pos.timeOut = 0;
            }
        }
        return n == &head->node_device ? head : device_of(n);
    }
    // Passes the record; true when that ended the list.
    bool pass(public_device_t* head, public_device_t* r) {
        pos.set = true;
        pos.type = r->mDeviceInfor.mDevType;
        pos.channel = r->mDeviceInfor.channel;
        pos.addr = r->mDeviceInfor.mDevAddr;
        pos.step = 0;
        pos.timeOut = 0;
        // Clearing the position at the last record lets the next call begin a new round.
        if (r->node_device.next == &head->node_device) {
            reset();
            return true;
        }
        return false;
    }
    void reset() { pos = walk_pos_t{}; }
};

// Each walk has its own position, so resetting or finishing one leaves the others where they are.
walk_t g_onoff, g_status, g_level, g_param, g_group, g_scene;
// Scene number of the current round; the scene read goes through the whole list once per scene, 0
// to 15.
uint8_t g_sceneId = 0;

enum query_kind_e { QUERY_STATUS_ONLY, QUERY_STATUS_AND_LEVEL, QUERY_LEVEL };

// An offline lamp would only cost a timeout, and lamps sharing one address would answer on top of
// each other.
bool qualifies_online_gear(const public_device_t* r) {
    return r->onoffline && is_gear_type(r->mDeviceInfor.mDevType) &&
           !judge_all_duplicate_addr(r->mDeviceInfor.mDevAddr);
}

void send_queries(const public_device_t* r, query_kind_e kind) {
    if (r->mDeviceInfor.channel >= 5) return;  // radio nodes get nothing; the walk times out
    uint8_t f[32];
    const uint8_t a = static_cast<uint8_t>(r->mDeviceInfor.mDevAddr & 0xFF);
    // With QUERY_STATUS_AND_LEVEL both frames go out back to back, status first, and the walk then
    // waits on the single gearInitFlag.
    if (kind != QUERY_LEVEL) dali_send_direct(f, static_cast<uint16_t>(build_status_query(a, f)));
    if (kind != QUERY_STATUS_ONLY) {
        const int n = build_level_query(r->mDeviceInfor.mDevType, a, f);
        if (n > 0) dali_send_direct(f, static_cast<uint16_t>(n));
    }
}

// One step of a status walk (the three that differ only in what qualifies and what is sent).
uint8_t status_walk(walk_t& w, const char* name, bool (*qualifies)(const public_device_t*), query_kind_e kind) {
    // 1 means finished or nothing to walk, 0 means call again.
    if (device_public.gearSum == 0) return 1;
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return 1;
    device_lock_entry();
    if (!w.pos.set) LOG_DEBUG("[%s]....", name);
    if (head->node_device.next == &head->node_device) {
        device_unlock_entry();
        return 0;
    }
    public_device_t* r = w.next(head);
    uint8_t result = 0;
    // Happens when the records behind the position were removed since the last call, so nothing is
    // left to ask.
    if (r == head) {
        w.reset();
        result = 1;
    } else if (w.pos.step == 0) {
        if (qualifies(r)) {
            // Cleared before the query goes out, so a flag left by an earlier reply is not taken
            // for this answer.
            r->gearInitFlag = 0;
            send_queries(r, kind);
            w.pos.step = 1;
            LOG_DEBUG("mDevAddr:%d", r->mDeviceInfor.mDevAddr);
        } else if (w.pass(head, r)) {
            LOG_DEBUG("%s end...!\n", name);
            result = 1;
        }
    } else if (r->gearInitFlag) {
        r->gearInitFlag = 0;
        if (w.pass(head, r)) {
            LOG_DEBUG("%s end...!\n", name);
            result = 1;
        }
    } else if (++w.pos.timeOut >= 10) {
        if (w.pass(head, r)) {
            LOG_DEBUG("%s end...!\n", name);
            result = 1;
        }
    }
    device_unlock_entry();
    return result;
}

// Parameter batches by type: kind, DT, colour byte, then the DALI frames (A = the address byte).
struct batch_t {
    // Kind 0 means the type has no batch. It must stay nonzero for real batches, because the
    // parameter walk uses it as its waiting step.
    uint8_t kind, dt, colour;
    std::vector<uint8_t> frames;  // pairs; 0xAA stands for the address byte
};

batch_t batch_of(uint16_t type) {
    // The marker is replaced by the address byte when the payload is built, so no literal 0xAA may
    // be used as data in these lists.
    const uint8_t A = 0xAA;
    std::vector<uint8_t> common = {A, 0xA1, A, 0xA2, A, 0xA5, A, 0xA3};
    auto add = [](std::vector<uint8_t>& v, std::initializer_list<uint8_t> l) { v.insert(v.end(), l); };
    batch_t b{};
    switch (type) {
        case 0x0100:
        case 0x0101:
            // Both types send the same 12 pairs and differ in the dt byte alone.
            b = {1, static_cast<uint8_t>(type == 0x0100 ? 0x07 : 0x06), 0x00, common};
            add(b.frames, {A, 0xA4, A, 0xA8, 0xC1, 0x06, A, 0xFD, 0xC1, 0x06, A, 0xEE, 0xC1, 0x06, A, 0xF1});
            return b;
        case 0x0102: {
            b = {2, 0x08, 0x02, common};
            // Adds four pairs per selector. It runs six times, which with the four common pairs
            // and two single ones makes 30 pairs.
            auto tc = [&](uint8_t sel) { add(b.frames, {0xA3, sel, 0xC1, 0x08, A, 0xFA, A, 0x98}); };
            tc(0xE2);
            add(b.frames, {A, 0xA4});
            for (uint8_t sel : {0xE2, 0x81, 0x83, 0x80, 0x82}) tc(sel);
            add(b.frames, {A, 0xA8});
            return b;
        }
        case 0x0103:
        case 0x0105:
        case 0x0106: {
            b = {3, 0x08, 0x80, common};
            // Adds twelve pairs and is used twice, before and after the 0xA4 pair, so this batch
            // also has 30 pairs.
            auto rgb = [&] {
                for (uint8_t sel : {0xE9, 0xEA, 0xEB, 0xEC}) add(b.frames, {0xA3, sel, 0xC1, 0x08, A, 0xFA});
            };
            rgb();
            add(b.frames, {A, 0xA4});
            rgb();
            add(b.frames, {A, 0xA8});
            return b;
        }
        case 0x0104: {
            b = {4, 0x08, 0x01, common};
            // Adds eight pairs and is used twice; the batch comes to 4 + 8 + 1 + 8 + 1 = 22 pairs.
            auto xy = [&] {
                for (uint8_t sel : {0xE0, 0xE1}) add(b.frames, {0xA3, sel, 0xC1, 0x08, A, 0xFA, A, 0x98});
            };
            xy();
            add(b.frames, {A, 0xA4});
            xy();
            add(b.frames, {A, 0xA8});
            return b;
        }
        default:
            return batch_t{};
    }
}

// The text to answer a group or scene read with: cloud first, then the requester.
void publish_answer(const mqtt_search_bus_cmd_t& cmd, char* text) {
    // Takes over the text and frees it at the end, so it must come from malloc and the caller must
    // not use it afterwards. Null publishes nothing.
    if (!text) return;
    const int len = static_cast<int>(std::strlen(text));
    if (mqtt_client_public.handle) mqtt_client_publish(mqtt_client_public.handle, mqtt_client_public.pushTopic, text, len, 0);
    // Loaded once, so the test and the publish use the same descriptor even if the field changes
    // meanwhile.
    const int fd = cmd.ClientFd.load();
    if (fd > 0) mqtt_publish_with_qos(fd, mqtt_server_public.clientSubTopic, text, len, 0, 0);
    LOG_DEBUG("mqtt send data:%s", text);
    LOG_DEBUG("mqtt send clientFd:%d,len:%d", fd, len);
    free(text);
}

// The payload is six header bytes, the last being the number of two-byte pairs, followed by those
// pairs; a changed list needs a matching count. Type 0x0102 has 5 pairs, so 6 + 10 = 16 bytes. The
// scene must be 0 to 15, giving 0xB0 to 0xBF; 16 would become 0xC0, which the group query uses.
// Types without a query give 0.
int build_scene_query(uint16_t type, uint8_t addr, uint8_t vendorLow, uint8_t scene, uint8_t* out, int size) {
    const uint8_t A = ab(addr), q = static_cast<uint8_t>(0xB0 + scene);
    std::vector<uint8_t> p;
    switch (type) {
        case 0x0100:
        case 0x0101: p = {addr, 0x01, vendorLow, 0x00, 0x00, 0x01, A, q}; break;
        case 0x0102: p = {addr, 0x02, 0x08, 0x02, 0x00, 0x05, A, q, 0xA3, 0xE2, 0xC1, 0x08, A, 0xFA, A, 0x98}; break;
        case 0x0103:
        case 0x0105:
        case 0x0106:
            p = {addr, 0x03, 0x08, 0x80, 0x00, 0x10, A, q};
            for (uint8_t sel : {0xE9, 0xEA, 0xEB, 0xEC, 0xED}) p.insert(p.end(), {0xA3, sel, 0xC1, 0x08, A, 0xFA});
            break;
        case 0x0104:
            p = {addr, 0x04, 0x08, 0x01, 0x00, 0x09, A, q, 0xA3, 0xE0, 0xC1, 0x08, A, 0xFA, A, 0x98,
                 0xA3, 0xE1, 0xC1, 0x08, A, 0xFA, A, 0x98};
            break;
        default: return 0;
    }
    return pack(MCU_CMD_SCENE_QUERY, p.data(), static_cast<uint16_t>(p.size()), out, size);
}

// A zero or negative wait skips the sleep altogether.
void pause_us(long us) {
    if (us > 0) usleep(static_cast<useconds_t>(us));
}

// Plain values without a pointer into the list, so they stay usable after the lock is released and
// even when the record is deleted.
struct dali2_copy_t {
    uint16_t type, channel, addr;
    uint8_t instanceNo;
};

// Copies under the lock and returns, so that the bus commands and model calls made for each device
// run without holding up the registry.
std::vector<dali2_copy_t> copy_input_devices(bool sensorsOnly) {
    std::vector<dali2_copy_t> out;
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return out;
    device_lock_entry();
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        const device_infor_class& d = device_of(n)->mDeviceInfor;
        const bool sensor = d.mDevType == 0x0201 || d.mDevType == 0x0202;
        const bool panel = is_panel_type(d.mDevType);
        if (sensor || (panel && !sensorsOnly)) out.push_back({d.mDevType, d.channel, d.mDevAddr, d.instanceNo});
    }
    device_unlock_entry();
    return out;
}

// The reported status of a sensor record the sensor model does not know (nothing when it has gone).
void set_sensor_record_status(const dali2_copy_t& c, uint8_t status) {
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return;
    device_lock_entry();
    for (list_device_head* n = head->node_device.next; n != &head->node_device; n = n->next) {
        public_device_t* r = device_of(n);
        const device_infor_class& d = r->mDeviceInfor;
        // The record is looked up again by identity, because it may have been removed since the
        // copy was made.
        if (d.mDevType == c.type && d.channel == c.channel && d.mDevAddr == c.addr) {
            r->mDeviceIotData.status = status;
            break;
        }
    }
    device_unlock_entry();
}

// Event set-up of one sensor unknown to the sensor model: motion sensors report, light sensors not.
void set_up_unknown_sensor(const dali2_copy_t& c) {
    const uint8_t a = ab(c.addr);
    const bool motion = c.type == 0x0201;
    // A motion sensor gets 0x62, source value 31 and status 1; a light sensor gets 0x63, 0 and 0.
    // The status is stored last, so the record shows what was just sent.
    set_onoff_dali2_event(static_cast<uint8_t>(c.addr & 0xFF), c.instanceNo, motion ? 0x62 : 0x63, 1);
    modify_dali2_event_source(motion ? 31 : 0, a, c.instanceNo, 0x68, 1);
    set_sensor_record_status(c, motion ? 1 : 0);
}

}  // namespace

// out needs 14 bytes: 4 of payload and 10 for what the frame packing adds.
int build_status_query(uint8_t addr, uint8_t* out) {
    const uint8_t p[] = {0x66, 0x90, ab(addr), 0x90};
    return pack(MCU_CMD_LAMP_STATE, p, sizeof p, out, 14);
}

int build_level_query(uint16_t type, uint8_t addr, uint8_t* out) {
    static const uint8_t tk[7][2] = {{0x07, 0x00}, {0x06, 0x00}, {0x08, 0x02}, {0x08, 0x60},
                                     {0x08, 0x01}, {0x08, 0x80}, {0x08, 0xA0}};
    // This test guards the table index below. The table has seven rows, for 0x0100 to 0x0106, so a
    // further gear type needs a row of its own first.
    if (!is_gear_type(type)) return 0;
    const uint8_t* t = tk[type - 0x0100];
    // Type 0x0102 at address 5 gives 00 00 0B 08 02 A0 00.
    const uint8_t p[] = {0x00, 0x00, ab(addr), t[0], t[1], 0xA0, 0x00};
    return pack(MCU_CMD_STATUS, p, sizeof p, out, 17);
}

// The count byte is the number of pairs, not bytes. The longest batches have 30 pairs, so 6 + 60 =
// 66 payload bytes before framing. A type without a batch returns 0 and writes nothing.
int build_parameter_batch(uint16_t type, uint8_t addr, uint8_t* out, int size) {
    batch_t b = batch_of(type);
    if (b.kind == 0) return 0;
    std::vector<uint8_t> p = {addr, b.kind, b.dt, b.colour, 0x00, static_cast<uint8_t>(b.frames.size() / 2)};
    for (uint8_t v : b.frames) p.push_back(v == 0xAA ? ab(addr) : v);
    return pack(MCU_CMD_PARAM_BATCH, p.data(), static_cast<uint16_t>(p.size()), out, size);
}

// The header carries the plain address while the two pairs carry the address byte; for address 5
// these are 0x05 and 0x0B.
int build_group_query(uint8_t addr, uint8_t* out) {
    const uint8_t A = ab(addr);
    const uint8_t p[] = {addr, 0x01, 0x00, 0x00, 0x00, 0x02, A, 0xC0, A, 0xC1};
    return pack(MCU_CMD_GROUP_QUERY, p, sizeof p, out, 20);
}

uint8_t device_onoff_init() { return status_walk(g_onoff, "device_onoff_init", qualifies_online_gear, QUERY_STATUS_ONLY); }

uint8_t device_status_init() {
    return status_walk(g_status, "device_status_init", qualifies_online_gear, QUERY_STATUS_AND_LEVEL);
}

int get_all_gear_cur_status_init() {
    // Only postpones the step: the position and a pending reset request are kept for the next
    // call.
    if (uart_dali_bank_query_busy()) return 0;
    // Reading and clearing in one atomic exchange keeps a request that arrives at the same moment
    // from being lost.
    if (gDaliCmdFlagObj.resetGetGearStatusFlag.exchange(0)) g_level.reset();
    // Takes offline lamps and shared addresses as well, unlike the two walks above, so each silent
    // lamp costs the full timeout.
    return status_walk(
        g_level, "get_all_gear_cur_status_init",
        [](const public_device_t* r) { return is_gear_type(r->mDeviceInfor.mDevType); }, QUERY_LEVEL);
}

uint8_t device_parameter_init(uint8_t flag) {
    walk_t& w = g_param;
    // 0xFF only drops the position, so the next ordinary call starts at the first record.
    if (flag == 0xFF) {
        w.reset();
        return 1;
    }
    if (device_public.gearSum == 0) return 1;
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return 1;
    // Does not wait for the lock, unlike the status walks; when it is taken the call returns 0 and
    // the walk resumes later from the same place.
    const int rc = device_trylock_entry();
    if (rc != 0) {
        LOG_DEBUG("err:%d", rc);
        return 0;
    }
    if (head->node_device.next == &head->node_device) {
        device_unlock_entry();
        return 0;
    }
    public_device_t* r = w.next(head);
    uint8_t result = 0;
    auto passOn = [&] {
        if (w.pass(head, r)) {
            LOG_DEBUG("[%s] end...!\n", "device_parameter_init");
            result = 1;
        }
    };
    if (r == head) {
        w.reset();
        result = 1;
    } else if (w.pos.step == 0) {
        const device_infor_class& d = r->mDeviceInfor;
        const batch_t b = batch_of(d.mDevType);
        // Only lamps newly added to the registry are asked. The others are passed without a query,
        // one per call.
        if (r->_dev_source_state_ == FROM_NEW_INSERT && r->onoffline && !judge_all_duplicate_addr(d.mDevAddr) &&
            d.channel < 5 && b.kind != 0) {
            // Enough for the longest batch: 66 payload bytes plus about ten of framing.
            uint8_t f[96];
            r->paramerInit = 0;
            const int n = build_parameter_batch(d.mDevType, static_cast<uint8_t>(d.mDevAddr & 0xFF), f, sizeof f);
            dali_send_direct(f, static_cast<uint16_t>(n));
            w.pos.step = b.kind;
            printf("\n");
            LOG_DEBUG("mDevAddr:%d", d.mDevAddr);
        } else {
            passOn();
        }
    } else if (r->paramerInit) {
        r->paramerInit = 0;
        passOn();
    } else if (++w.pos.timeOut >= (w.pos.step == 1 ? 10 : 20)) {
        passOn();
    }
    device_unlock_entry();
    return result;
}

void dali2_device_paramer_sync() {
    for (const dali2_copy_t& c : copy_input_devices(false)) {
        if (c.type == 0x0201 || c.type == 0x0202) {
            modify_dali2_event_source(2, ab(c.addr), c.instanceNo, 0x67, 1);
            // A negative status means the sensor model does not know this sensor, so it gets
            // default event settings before its arguments are judged.
            if (get_sensor_status(c.type, c.channel, c.addr, board_common_infor.boardSn) < 0) set_up_unknown_sensor(c);
            judge_sensor_argv(c.type, c.channel, c.addr, c.instanceNo);
        } else {
            judge_panel_argv({static_cast<uint8_t>(c.channel), static_cast<uint8_t>(c.addr), c.type, 0, 0, 0, nullptr});
        }
    }
}

void dali2_device_sync_init() {
    for (const dali2_copy_t& c : copy_input_devices(true)) {
        modify_dali2_event_source(2, ab(c.addr), c.instanceNo, 0x67, 1);
        const int st = get_sensor_status(c.type, c.channel, c.addr, board_common_infor.boardSn);
        // Below 0 the sensor is unknown and gets the defaults, at 0 its events are set as for a
        // light sensor, and above 0 nothing more is sent.
        if (st < 0) {
            set_up_unknown_sensor(c);
            judge_sensor_argv(c.type, c.channel, c.addr, c.instanceNo);
        } else if (st == 0) {
            set_onoff_dali2_event(static_cast<uint8_t>(c.addr & 0xFF), c.instanceNo, 0x63, 1);
            modify_dali2_event_source(0, ab(c.addr), c.instanceNo, 0x68, 1);
        }
    }
}

std::atomic<bool> device_startup_reads_running{false};

void device_startup_bus_sequence() {
    // Other bus reads wait meanwhile: two walks over the same gear would take each other's answers.
    device_startup_reads_running.store(true);
    // The destructor clears the flag however the function is left, so other bus reads cannot stay
    // blocked.
    struct done_t {
        ~done_t() { device_startup_reads_running.store(false); }
    } done;
    const long w = plat_startup_wait_us();  // 100 ms on a board
    set_onoff_dali2_event(255, 255, 0x62, 1);
    // Twice the wait, 200 ms on a board, separates the set-up commands.
    pause_us(2 * w);
    modify_dali2_event_source(2, 0xFF, 0xFF, 0x67, 0);
    pause_us(2 * w);
    modify_dali2_event_source(124, 0xFF, 0xFF, 0x68, 0);
    pause_us(2 * w);
    read_mcu_sw_ver();
    pause_us(2 * w);
    // The searches run as switched; after them the lamps are read when status reads are switched
    // on, and new lamps' parameters when input devices are (both would be unreachable otherwise).
    int state = GET_GEAR;
    // A reference, so a switch changed during the sequence takes effect on the next pass.
    const auto& fi = function_infor;
    for (;;) {
        bool end = false;
        switch (state) {
            case GET_GEAR:
                if (fi.dali_gear_flag) {
                    // The search also works in steps: until it returns more than 0 the state stays
                    // and the next pass calls it again.
                    if (search_gear_dali_task(0x50, 1, 0x10, 1) > 0) {
                        update_all_gear_deice_sn(1);
                        state = GET_DEVICE;
                    }
                } else {
                    state = GET_DEVICE;
                }
                break;
            case GET_DEVICE:
                if (fi.dali_device_flag) {
                    if (search_gear_dali_task(0x50, 2, 0x10, 1) > 0) {
                        update_all_gear_deice_sn(2);
                        state = GET_GEAR_ONOFF_END;
                    }
                } else {
                    state = GET_GEAR_ONOFF_END;
                }
                break;
            case GET_GEAR_ONOFF_END:
                // The lamp count is looked at only here, after the searches have had their chance
                // to fill it.
                if (fi.dali_status_init_flag && device_public.gearSum != 0) {
                    if (device_onoff_init() > 0) state = GET_GEAR_STATUS_END;
                } else {
                    end = true;
                }
                break;
            case GET_GEAR_STATUS_END:
                if (device_public.gearSum == 0) {
                    end = true;
                } else if (device_status_init() > 0) {
                    state = GET_GEAR_PAR_END;
                }
                break;
            case GET_GEAR_PAR_END:
                if (!fi.dali_device_flag || device_parameter_init(1) > 0) end = true;
                break;
            default:
                end = true;
                break;
        }
        if (end) break;
        contrl_led_status(0);
        // The two half waits also pace the walks: one pass takes about 100 ms on a board, so ten
        // unanswered calls are about one second and twenty about two.
        pause_us(w / 2);
        contrl_led_status(1);
        pause_us(w / 2);
    }
}

int get_bus_all_group(const mqtt_search_bus_cmd_t& cmd) {
    walk_t& w = g_group;
    // Every way to finish goes through here, so the requester gets a text even when there are no
    // lamps to ask. It is called with the lock released, which keeps publishing from blocking the
    // registry.
    auto answer = [&] {
        w.reset();
        publish_answer(cmd, getGroupDeviceList(cmd.msgid));
        return 1;
    };
    if (device_public.gearSum == 0) return answer();
    public_device_t* head = public_device_mutex.public_device;
    if (!head) return answer();
    const int rc = device_trylock_entry();
    if (rc != 0) {
        LOG_DEBUG("err:%d", rc);
        return 0;
    }
    // An empty list is treated like a finished walk and answered at once.
    public_device_t* r = head->node_device.next == &head->node_device ? head : w.next(head);
    if (r == head) {
        device_unlock_entry();
        LOG_DEBUG("%s end...!\n", "gear_group_status_init");
        return answer();
    }
    bool done = false;
    const device_infor_class& d = r->mDeviceInfor;
    if (w.pos.step == 0) {
        LOG_DEBUG("channel:%d,addr:%d,mDevType:%04x,onoffline:%d", d.channel, d.mDevAddr, d.mDevType, r->onoffline);
        // Every lamp type is asked, the RGB lamp included.
        if (is_gear_type(d.mDevType)) {
            // A lamp on channel 5 or above is sent nothing here, yet it still waits for its flag
            // or for twenty calls.
            if (d.channel < 5) {
                uint8_t f[20];
                dali_send_direct(f, static_cast<uint16_t>(build_group_query(static_cast<uint8_t>(d.mDevAddr), f)));
            }
            // The lock is held from the send to this clear, so a reply handler that takes it
            // cannot set the flag in between.
            r->groupInitFlag = 0;
            w.pos.step = 1;
        } else {
            done = w.pass(head, r);
        }
    } else if (r->groupInitFlag) {
        r->groupInitFlag = 0;
        done = w.pass(head, r);
    } else {
        LOG_DEBUG("addr:%d,timeout:%d", d.mDevAddr, w.pos.timeOut);
        if (++w.pos.timeOut >= 20) done = w.pass(head, r);
    }
    device_unlock_entry();
    if (done) {
        LOG_DEBUG("%s end...!\n", "gear_group_status_init");
        return answer();
    }
    return 0;
}

int get_bus_all_scene(const mqtt_search_bus_cmd_t& cmd) {
    walk_t& w = g_scene;
    // Means that the round for the current scene is over, not the whole read. Without lamps each
    // call ends one round, so the answer comes on the sixteenth call.
    bool sceneDone = device_public.gearSum == 0;
    public_device_t* head = public_device_mutex.public_device;
    if (!head) sceneDone = true;
    if (!sceneDone) {
        const int rc = device_trylock_entry();
        if (rc != 0) {
            LOG_DEBUG("get lock:%d", rc);
            return 0;
        }
        public_device_t* r = head->node_device.next == &head->node_device ? head : w.next(head);
        if (r == head) {
            w.reset();
            sceneDone = true;
        } else {
            const device_infor_class& d = r->mDeviceInfor;
            if (w.pos.step == 0) {
                LOG_DEBUG("devAddr:%d,sceneId:%d", d.mDevAddr, g_sceneId);
                uint8_t f[64];
                // Offline lamps, radio channels and types without a scene query give 0 and are
                // passed at once, without the wait the group read has.
                const int n = r->onoffline && d.channel < 5
                                  ? build_scene_query(d.mDevType, static_cast<uint8_t>(d.mDevAddr),
                                                      static_cast<uint8_t>(d.mVendorCode & 0xFF), g_sceneId, f, sizeof f)
                                  : 0;
                if (n > 0) {
                    r->sceneInitFlag = 0;
                    dali_send_direct(f, static_cast<uint16_t>(n));
                    w.pos.step = 1;
                } else {
                    sceneDone = w.pass(head, r);
                }
            } else if (r->sceneInitFlag) {
                r->sceneInitFlag = 0;
                sceneDone = w.pass(head, r);
            } else if (++w.pos.timeOut >= 20) {
                sceneDone = w.pass(head, r);
            }
        }
        device_unlock_entry();
    }
    if (!sceneDone) return 0;
    // Scenes 0 to 14 only move on to the next round; after scene 15 the counter reaches 16 and the
    // answer is published.
    if (++g_sceneId < 16) return 0;
    g_sceneId = 0;
    w.reset();
    publish_answer(cmd, getSceneList(cmd.msgid));
    return 1;
}

void device_bus_read_reset_for_test() {
    g_onoff.reset();
    g_status.reset();
    g_level.reset();
    g_param.reset();
    g_group.reset();
    g_scene.reset();
    // A read stopped halfway would otherwise leave the next one starting at a later scene.
    g_sceneId = 0;
}
