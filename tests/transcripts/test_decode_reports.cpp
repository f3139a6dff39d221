// Reports at the simulator: a status read-back, an energy bank read and input events travel
// from the simulated bus over the real link, dispatcher and decoder into the registry, onto the
// report ring and out as the exact JSON texts a client receives.
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "common/common.h"
#include "dali/dali_cmd.h"
#include "dali/dali_dispatch.h"
#include "device/deviceDb.h"
#include "device/device_decode.h"
#include "device/device_report.h"
#include "mqttServer/mqtt_server.h"
#include "transcript.h"
#include "testutil/dali_request.h"

namespace {

using orvsim::Bytes;

// The adjacent literals join into one JSON text. The three gear get short addresses 0, 1 and 2,
// which must match the registry entries made in SetUp. The tc of 250 is in mirek and comes back as
// 1,000,000 / 250 = 4000 K.
const char* kBuses =
    R"({"buses":[{"channel":1,"gear":[{"short":0,"type":8,"level":0,"tc":250},{"short":1,"level":0},)"
    R"({"short":2,"type":8,"colour":"rgbwa","level":254}]}]})";
// The start shared by the expected texts. Its time is fixed_now's value in UTC and ends in
// milliseconds, so 45123 µs gives "45". The serial number is the one SetUp puts in boardSn.
const std::string kHead = "{\"msgId\":\"2026-12-21 10:20:30:45\",\"gwSn\":\"GW0001\"";

// Held while rec_publish adds a text and while reports() counts, copies and clears them.
std::mutex mu;
std::vector<std::string> texts;
// Milliseconds of the decoder's fake clock. It stands still unless the test adds to it, so the
// interval between two energy reads does not depend on how fast the test runs.
uint64_t mono = 5000000;

// The report record as mqttReportData queues it.
int ring_report(device_infor_class d, uint8_t dpid, uint8_t* data, uint8_t len) {
    // Six header bytes, high byte first: type, channel, the low byte of the address, then the data
    // point. The values follow from byte 6, so len may be at most FRAME_MQTT_PAYLOAD - 6. Data
    // point 20 of address 0 on channel 1 ends its header with 00 01 00 14.
    uint8_t r[FRAME_MQTT_PAYLOAD] = {static_cast<uint8_t>(d.mDevType >> 8), static_cast<uint8_t>(d.mDevType),
                                     static_cast<uint8_t>(d.channel >> 8),  static_cast<uint8_t>(d.channel),
                                     static_cast<uint8_t>(d.mDevAddr),      dpid};
    memcpy(r + 6, data, len);
    mqttTxFrameWrite(r, static_cast<uint16_t>(6 + len), 0);
    return 0;
}
// These tables are filled by position, so each function has to stay in the slot of its member when
// the struct changes. Here ring_report takes the decoder's reports and puts them on the ring that
// reports() empties.
const dali_dispatch_ops_t kDispatch = {nullptr, ring_report, nullptr, nullptr, nullptr, nullptr};

void fixed_now(timeval* tv) {
    tv->tv_sec = 1797848430;
    tv->tv_usec = 45123;
}
// The text is taken by its length, so msg needs no terminating zero, and it is copied because the
// test compares it after this call has returned.
int rec_publish(const char*, const char* msg, int msgl, int, int) {
    std::lock_guard<std::mutex> lk(mu);
    texts.emplace_back(msg, static_cast<size_t>(msgl));
    return 1;
}
int rec_tcp(const char*, int) { return 0; }
const device_report_ops_t kReport = {fixed_now, rec_publish, nullptr, rec_tcp, nullptr, nullptr, nullptr};
uint64_t fake_mono() { return mono; }
const device_decode_ops_t kDecode = {fake_mono, nullptr, nullptr, nullptr, nullptr,
                                     nullptr,   nullptr, nullptr, nullptr};

DaliWriteFrame_t direct(uint16_t cmd, const Bytes& payload) { return dali_request(DALI_SEND_DIRECT, cmd, payload); }

// Only the fields set here differ from zero. Gear (dt 1) derives its code from the type, while
// other devices get the input device code whatever their type.
device_infor_class identity(uint8_t dt, uint16_t type, uint16_t channel, uint16_t addr, uint8_t inst = 0) {
    device_infor_class d{};
    d.dt = dt;
    d.mDevType = type;
    d.mCode = dt == 1 ? device_mcode_by_type(type) : static_cast<uint16_t>(DT_INPUT_E);
    d.channel = channel;
    d.mDevAddr = addr;
    d.instanceNo = inst;
    d.instanceValue = 1;
    return d;
}

class DecodeAtSim : public transcript::LinkFixture {
protected:
    // The order matters: registry and databases exist before devices are inserted, and rings,
    // recorders and the init flag are ready before start_link, since frames can arrive from then
    // on.
    void SetUp() override {
        texts.clear();
        mono = 5000000;
        root_.mkdir("/DALI");
        board_common_infor.boardBusType = 4;
        snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "GW0001");
        // tzset makes the C library read TZ again. Without UTC the expected 10:20:30 would shift
        // with the time zone of the machine.
        setenv("TZ", "UTC", 1);
        tzset();
        public_bus_device_init();
        device_sql_init();
        dev_paramer_db_init();
        insert_bus_device_public(identity(1, DEV_TYPE_CCT, 1, 0), device_parame_t{}, device_data_class{}, 2);
        insert_bus_device_public(identity(1, DEV_TYPE_DIMMER, 1, 1), device_parame_t{}, device_data_class{}, 2);
        insert_bus_device_public(identity(1, DEV_TYPE_RGBWA, 1, 2), device_parame_t{}, device_data_class{}, 2);
        insert_bus_device_public(identity(2, DEV_TYPE_MOTION, 1, 5), device_parame_t{}, device_data_class{}, 2);
        // The panel is entered once, with instance 255, rather than once per key. The key is
        // therefore told by the instance in the event, not by the registry entry.
        insert_bus_device_public(identity(2, DEV_TYPE_PANEL_2, 1, 6, 255), device_parame_t{}, device_data_class{}, 2);
        gloable_device_init_finish = 1;
        mqtt_frame_init();
        sensor_frame_init();
        dali_dispatch_ops_set(&kDispatch);
        device_report_ops_set(&kReport);
        device_decode_ops_set(&kDecode);
        start_link(115200, kBuses);
    }
    // The link goes down while the recorders are still installed, so a late frame still meets
    // them. The two flags are globals and would otherwise carry over into the next test of the
    // process.
    void TearDown() override {
        transcript::LinkFixture::TearDown();
        dali_dispatch_ops_set(nullptr);
        device_report_ops_set(nullptr);
        device_decode_ops_set(nullptr);
        gloable_device_init_finish = 0;
        get_status_from_bus_flag = 0;
    }
    // The main loop's report step: every queued record until n texts went out.
    std::vector<std::string> reports(size_t n, int timeout_ms = 2000) {
        // The ring is emptied before the count is checked, so surplus texts are returned too and
        // fail the caller's size check. On timeout the texts seen so far come back, again for that
        // check to catch. A timeout of 0 still makes one pass.
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            uint8_t rec[FRAME_MQTT_PAYLOAD] = {};
            uint16_t size = 0;
            uint8_t flag = 0;
            while (mqttTxFrameRead(rec, &size, &flag) == FRAME_RING_OK)
                report_device_status_iot(rec, static_cast<uint8_t>(size));
            {
                std::lock_guard<std::mutex> lk(mu);
                if (texts.size() >= n) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> lk(mu);
        // Copying and clearing under one lock means no text is lost between the two, and the next
        // step starts from an empty list.
        std::vector<std::string> out = texts;
        texts.clear();
        return out;
    }
    // Looks on channel 1 only and gives nullptr if nothing matches. The pointer is used after the
    // lock is released, so it holds only while the device stays registered.
    static channel_device_t* dev(uint16_t type, uint16_t addr) {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        for (channel_device_t* d = find_bus_channel(1)->channel_device; d; d = d->next)
            if (d->mDeviceInfor.mDevType == type && d->mDeviceInfor.mDevAddr == addr) return d;
        return nullptr;
    }
    static std::string status(const char* type, int addr, const std::string& prop) {
        return kHead + ",\"cmd\":\"devStatus\",\"data\":{\"devType\":\"" + type + "\",\"channel\":1,\"address\":" +
               std::to_string(addr) + ",\"property\":[" + prop + "]}}";
    }
};

}  // namespace

TEST_F(DecodeAtSim, StatusReadBackEnergyReadAndInputEvents) {
    // DAPC 160 to the colour-temperature gear, then the read-back the poll route sends.
    step("level 160 to the colour-temperature gear, then its status read-back");
    // The payload is channel 1 (00 01), address byte 2 * 0 = 00 and level A0 = 160. The 14 bytes
    // sent are these 4 plus 10 of framing: head, command, length, CRC and tail, two each.
    EXPECT_EQ(dali_bus_cmd_send(direct(0x1F02, {0x00, 0x01, 0x00, 0xA0})), 14);
    ASSERT_TRUE(wait_lines("<< ", 1, 1000));
    // Set before the query goes out, so the answer cannot arrive ahead of it. Decoding the answer
    // moves it from 1 to 2, which is why each read-back sets it again.
    get_status_from_bus_flag = 1;
    EXPECT_EQ(dali_bus_cmd_send(direct(0x2101, {0x00, 0x01, 0x01, 0x08, 0x02, 0xA0, 0x00})), 17);
    auto got = reports(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], status("0102", 0, "{\"dpid\":20,\"dataType\":\"bool\",\"value\":true}"));
    // Brightness is reported on a scale where level 254 gives 1000. It is not proportional: level
    // 160 gives 110, kept in the registry as dimmer 11 and brightValue 110.
    EXPECT_EQ(got[1], status("0102", 0, "{\"dpid\":22,\"dataType\":\"uint16\",\"value\":110}"));
    EXPECT_EQ(got[2], status("0102", 0, "{\"dpid\":23,\"dataType\":\"uint16\",\"value\":4000}"));
    EXPECT_EQ(get_status_from_bus_flag.load(), 2);
    EXPECT_EQ(dev(DEV_TYPE_CCT, 0)->mDeviceData.dimmer, 11);
    EXPECT_EQ(dev(DEV_TYPE_CCT, 0)->mDeviceIotData.brightValue, 110);

    // The dimmer is off: its read-back says so (the address byte is not the lamp state).
    step("status read-back of the dimmer, which is off");
    get_status_from_bus_flag = 1;
    // Queries use address byte 2 * address + 1, so address 1 is 03. It is nonzero although the
    // lamp is off, and taking it for the level would report true here.
    EXPECT_EQ(dali_bus_cmd_send(direct(0x2101, {0x00, 0x01, 0x03, 0x06, 0x00, 0xA0, 0x00})), 17);
    got = reports(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], status("0101", 1, "{\"dpid\":20,\"dataType\":\"bool\",\"value\":false}"));
    EXPECT_EQ(got[1], status("0101", 1, "{\"dpid\":22,\"dataType\":\"uint16\",\"value\":0}"));

    // RGBWA gear: colour, white and amber each in their own place.
    step("status read-back of the RGBWA gear");
    // Pure blue with white 64 and amber 32. The colour string holds three 16-bit hex values: 00F0
    // is hue 240, and 03E8 twice is 1000 for saturation and value. White and amber arrive unscaled
    // as data points 21 and 27.
    sim().with_bus(1, [](orvsim::DaliBus& bus, uint64_t) { bus.find(2)->rgbwaf = {0, 0, 255, 64, 32, 0}; });
    get_status_from_bus_flag = 1;
    EXPECT_EQ(dali_bus_cmd_send(direct(0x2101, {0x00, 0x01, 0x05, 0x08, 0xA0, 0xA0, 0x00})), 17);
    got = reports(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], status("0106", 2, "{\"dpid\":20,\"dataType\":\"bool\",\"value\":true}"));
    EXPECT_EQ(got[1], status("0106", 2, "{\"dpid\":22,\"dataType\":\"uint16\",\"value\":1000}"));
    EXPECT_EQ(got[2], status("0106", 2, "{\"dpid\":24,\"dataType\":\"string\",\"value\":\"00F003E803E8\"}"));
    EXPECT_EQ(got[3], status("0106", 2, "{\"dpid\":21,\"dataType\":\"uint8\",\"value\":64}"));
    EXPECT_EQ(got[4], status("0106", 2, "{\"dpid\":27,\"dataType\":\"uint8\",\"value\":32}"));

    // Energy: a baseline of 5000 Wh, then 5000.5 Wh ten seconds later.
    step("two energy bank reads, ten seconds apart");
    // The scale is a power of ten: 5000 * 10^0 = 5000 Wh now, and 50005 * 10^-1 = 5000.5 Wh at the
    // second read. The first read only sets the baseline, so the one report carries the
    // difference, "0.500".
    sim().with_bus(1, [](orvsim::DaliBus& bus, uint64_t) {
        bus.find(0)->energy_scale = 0;
        bus.find(0)->energy_counter = 5000;
    });
    const Bytes energy_read = {0x00, 0x01, 0x01, 0x34, 0xCB, 0x04, 0x07};
    EXPECT_EQ(dali_bus_cmd_send(direct(0x2201, energy_read)), 17);
    ASSERT_TRUE(wait_lines("<< A2 2A 22 01", 1, 1000));
    // The transcript can show the answer before the gateway has decoded it, and with no report to
    // wait for, the baseline gets this short time to settle.
    usleep(50000);
    EXPECT_DOUBLE_EQ(dev(DEV_TYPE_CCT, 0)->energyCounterGuard.baseline, 5000.0);
    sim().with_bus(1, [](orvsim::DaliBus& bus, uint64_t) {
        bus.find(0)->energy_scale = -1;
        bus.find(0)->energy_counter = 50005;
    });
    // Moved before the second query, so its answer is decoded at the later time. The "time" in the
    // report stays 10:20:30 because it comes from fixed_now.
    mono += 10000;
    EXPECT_EQ(dali_bus_cmd_send(direct(0x2201, energy_read)), 17);
    got = reports(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], kHead + ",\"cmd\":\"reportEnergy\",\"data\":{\"devType\":\"0102\",\"channel\":1,\"address\":0,"
                              "\"property\":[{\"dpid\":30,\"value\":\"0.500\",\"time\":\"2026-12-21 10:20:30\"}]}}");

    // Input events: occupancy, and a long press of key 2 of a two-key panel.
    step("input events: occupancy, then a long press of key 2");
    // The arguments are channel, address, instance, instance type and two data bytes. Instances
    // count from 0 and keys from 1, so instance 1 of the panel is reported as keyNo 2.
    sim().send_input_event(1, 5, 0, 3, 0x00, 0x03);
    sim().send_input_event(1, 6, 1, 1, 0x00, 0x09);
    got = reports(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], status("0201", 5, "{\"dpid\":2}"));
    EXPECT_EQ(got[1], status("0302", 6, "{\"dpid\":2,\"keyNo\":2}"));
    EXPECT_EQ(dev(DEV_TYPE_MOTION, 5)->mDeviceData.status, 2);
    uint8_t frame[FRAME_SENSOR_PAYLOAD];
    uint16_t n = 0;
    // Besides the report texts, the events leave a 16-byte frame on the sensor ring, whose byte 6
    // equals the status 2 stored for the motion sensor.
    ASSERT_EQ(sensorFrameRead(frame, &n), FRAME_RING_OK);
    EXPECT_EQ(n, 16);
    EXPECT_EQ(frame[6], 2);

    // Compared last, so the golden file covers the bus traffic of all the steps above, in order.
    transcript::expect_golden(transcript::exchange(sim()));
}
