// Shared set-up of the reply-decoding and report tests: a registry in a private root, a fixed
// wall clock and monotonic clock, and recorders for everything the decoder and the report
// module send out.
#pragma once
#include <atomic>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "board/board.h"
#include "common/common.h"
#include "dali/frame_ring.h"
#include "group/group.h"
#include "device/device_decode.h"
#include "device/device_report.h"
#include "device_fixture.h"
#include "mqttServer/mqtt_server.h"
#include "panel/panel.h"
#include "scene/scene.h"
#include "testutil/hex.h"
#include "testutil/mqtt_topics.h"

namespace rpt {

// One outgoing message as a recorder saw it. Texts are built from pointer and length, so a zero
// byte inside a message survives. The -1 qos stays for "tcp", which has none, and client differs
// from 0 only for "one".
struct sent_t {
    std::string kind;  // "mqtt", "tls", "tcp", "one"
    std::string topic;
    std::string text;
    int qos = -1;
    int client = 0;
};

// Filled by panel_action() from three sources: the panel's type, channel and address, the key's
// number, and the dpid and value of the entry. The initialiser there is positional, so the field
// order matters.
struct panel_call_t {
    uint16_t devType, channel;
    uint8_t address, keyNo, dpid, value;
};

// Same order as the arguments of remove_scene(), which fills it by position.
struct scene_call_t {
    uint8_t n, channel, address, type;
};

// Emptied by SetUp() and again by every report() call, so after two reports only the second one's
// messages are left.
inline std::vector<sent_t> g_sent;
inline std::vector<panel_call_t> g_panel;
inline std::vector<scene_call_t> g_scene_removed;
inline std::vector<std::string> g_multicast;
// SetUp() does not reset this count, so a waiting thread compares it with a value read beforehand,
// not with 0.
inline std::atomic<int> g_multicast_sent{0};  // for a thread that waits for a datagram
inline std::vector<std::string> g_members;  // "group G type/ch/addr" or "scene S type/ch/addr props"
inline std::vector<std::vector<uint8_t>> g_rf;
// The time mono() answers. It moves only when a test writes it, so time-outs can be stepped over
// without sleeping.
inline uint64_t g_mono = 1000000;
inline int g_presence = 0;
inline int g_dali_scene = -1;  // findDaliScene answer
inline int g_member = 0;       // find_device_from_scene answer

// 2026-12-21 10:20:30.045 UTC.
inline void fixed_now(timeval* tv) {
    tv->tv_sec = 1797848430;
    // 45 ms and 123 us: a text in milliseconds needs the leading zero (045) and has a remainder to
    // drop.
    tv->tv_usec = 45123;
}
// The recorders return different values: 1 here, 0 from rec_tls() and rec_tcp(), the message
// length from rec_one().
inline int rec_publish(const char* topic, const char* msg, int msgl, int, int qos) {
    g_sent.push_back({"mqtt", topic, std::string(msg, static_cast<size_t>(msgl)), qos, 0});
    return 1;
}
inline int rec_tls(const char* topic, const char* msg, uint32_t msgl, uint8_t, uint8_t qos) {
    g_sent.push_back({"tls", topic, std::string(msg, msgl), qos, 0});
    return 0;
}
inline int rec_tcp(const char* data, int length) {
    g_sent.push_back({"tcp", "", std::string(data, static_cast<size_t>(length)), -1, 0});
    return 0;
}
inline int rec_one(int client, const char* topic, const char* msg, int msgl) {
    g_sent.push_back({"one", topic, std::string(msg, static_cast<size_t>(msgl)), 0, client});
    return msgl;
}
inline int rec_rf(_rf_frame_t f, uint8_t* v, uint8_t len) {
    // Flattens the frame to channel (low byte), address, command high byte, command low byte, then
    // the payload. Channel 6, address 3, command 0x0102 and payload FF become 06 03 01 02 FF.
    std::vector<uint8_t> b = {static_cast<uint8_t>(f.channel), f.addr, static_cast<uint8_t>(f.cmd >> 8),
                              static_cast<uint8_t>(f.cmd)};
    b.insert(b.end(), v, v + len);
    g_rf.push_back(b);
    return 0;
}
inline void rec_multicast(const uint8_t* data, int length, int port, int type) {
    // Port 5000, type 1 and the data {} are kept as "5000/1:{}".
    g_multicast.push_back(std::to_string(port) + "/" + std::to_string(type) + ":" +
                          std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
    // Counted after the text is stored, so a thread that sees the new count also finds the entry.
    ++g_multicast_sent;
}
inline uint64_t mono() { return g_mono; }
inline int presence(uint8_t) { return g_presence; }
inline int dali_scene(int, int) { return g_dali_scene; }
inline int member(uint16_t, int, const scene_device_t&) { return g_member; }
inline void remove_scene(uint8_t n, uint8_t ch, uint8_t a, uint8_t t) { g_scene_removed.push_back({n, ch, a, t}); }
inline int panel_action(const panel_t& p, const panelKey_t& k, const pane_dpid_t& e, uint16_t, uint8_t) {
    g_panel.push_back({p.devType, p.channel, p.address, k.keyNo, e.dpid, e.value});
    return 0;
}

// Only 2 and 9 have a local group, 102 and 109; any other number answers -1. The output pointer is
// never written.
inline int local_group(uint16_t, uint8_t dali, uint8_t*) { return dali == 2 || dali == 9 ? 100 + dali : -1; }
inline int add_group_member(const channel_group_t& c, const group_t& g, const g_device_t& m, uint8_t type) {
    // Numbers are decimal: type 0x0101 on channel 0, address 5, in group 102 with type 1 gives
    // "group 102 257/0/5 t1".
    g_members.push_back("group " + std::to_string(g.group_id) + " " + std::to_string(m.deviceType) + "/" +
                        std::to_string(c.channel) + "/" + std::to_string(m.address) + " t" + std::to_string(type));
    return 0;
}
inline int add_scene_member(uint16_t channel, const scene_t& s, const scene_device_t& m, const scene_property& p,
                            uint8_t) {
    g_members.push_back("scene " + std::to_string(s.scene_id) + " " + std::to_string(m.devType) + "/" +
                        std::to_string(channel) + "/" + std::to_string(m.address) + " mask " +
                        std::to_string(m.propType) + " on " + std::to_string(p.status) + " value " +
                        std::to_string(p.value) + " cct " + std::to_string(p.cctValue) + " hsv " + p.hsv);
    return 0;
}

// Filled by position, so the order must follow the members of device_report_ops_t.
inline const device_report_ops_t report_ops = {fixed_now, rec_publish, rec_tls,      rec_tcp,
                                               rec_one,   rec_rf,      rec_multicast};
inline const device_decode_ops_t decode_ops = {mono,         presence,    dali_scene,       member,          remove_scene,
                                               panel_action, local_group, add_group_member, add_scene_member};

inline std::string hex(const uint8_t* p, size_t n) { return hex_spaced(p, n); }

inline std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    // Needs two characters left, so a lone last digit is dropped: "01 A" gives just 01.
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        // Text that is not hex makes stoi throw, which fails the test at once.
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The report record as the report ring carries it: type, channel, address, dpid, value bytes.
inline std::vector<uint8_t> record_of(const device_infor_class& d, uint8_t dpid, const uint8_t* v, size_t n) {
    // Type and channel go high byte first, the address as one byte. Type 0x0101, channel 6,
    // address 3, dpid 2 and value 28 give 01 01 00 06 03 02 28.
    std::vector<uint8_t> r = {static_cast<uint8_t>(d.mDevType >> 8), static_cast<uint8_t>(d.mDevType),
                              static_cast<uint8_t>(d.channel >> 8),  static_cast<uint8_t>(d.channel),
                              static_cast<uint8_t>(d.mDevAddr),      dpid};
    r.insert(r.end(), v, v + n);
    return r;
}

// Texts sent to the plain broker for one record.
inline std::vector<std::string> report(std::vector<uint8_t> rec, int* result = nullptr) {
    g_sent.clear();
    // The length is passed as one byte, so a record may have at most 255 bytes: 6 of header and
    // 249 of value.
    int ret = report_device_status_iot(rec.data(), static_cast<uint8_t>(rec.size()));
    if (result) *result = ret;
    std::vector<std::string> out;
    for (auto& s : g_sent)
        if (s.kind == "mqtt") out.push_back(s.text);
    // The other kinds are left out here but remain in g_sent for a test to check.
    return out;
}

class ReportSide : public devtest::DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        // Local time then equals the UTC time of fixed_now() on any machine; tzset() makes the C
        // library take up the new zone.
        setenv("TZ", "UTC", 1);
        tzset();
        board_common_infor.boardBusType = 4;
        snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "GW0001");
        devtest::start_device_side();
        // The recorders and answers are globals shared by all tests in the process, so each test
        // starts by putting them back.
        g_sent.clear();
        g_panel.clear();
        g_scene_removed.clear();
        g_multicast.clear();
        g_members.clear();
        g_rf.clear();
        g_mono = 1000000;
        g_presence = 0;
        g_dali_scene = -1;
        g_member = 0;
        get_status_from_bus_flag = 0;
        function_infor.enable_mqtts_flag = 0;
        function_infor.enable_report_flag = 0;
        // Built from the same serial number as boardSn above; change both together.
        snprintf(mqtt_server_public.clientSubTopic, sizeof mqtt_server_public.clientSubTopic, "%s",
                 reply_topic("GW0001").c_str());
        frame_init();
        sensor_frame_init();
        device_report_ops_set(&report_ops);
        device_decode_ops_set(&decode_ops);
    }
    void TearDown() override {
        // Detached before the base class tears down, so the order is the reverse of SetUp().
        device_report_ops_set(nullptr);
        device_decode_ops_set(nullptr);
        DeviceSide::TearDown();
    }
    // Puts a device in the registry with default data, and default parameters unless the test
    // gives some.
    static void add(device_infor_class d, device_parame_t p = {}) {
        insert_bus_device_public(d, p, device_data_class{}, 2);
    }
};

}  // namespace rpt
