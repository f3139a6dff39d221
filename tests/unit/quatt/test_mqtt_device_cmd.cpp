// Device commands in process: the records they hand to other threads (the parameter-read request
// on the device-bus ring, the simulated sensor event on the sensor ring), and delDev's release
// of duplicate addresses and its refusal of devices it cannot name exactly; and the parameter
// answer built from a device's record.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/mqtt_device_cmd.h"
#include "app/mqtt_handle.h"
#include "dali/dali_cmd.h"
#include "dali/frame_ring.h"
#include "device/device.h"
#include "device/deviceDb.h"
#include "device/device_paramer.h"
#include "device/device_search.h"
#include "device_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes take(uint8_t (*read)(uint8_t*, uint16_t*)) {
    uint8_t buf[512];
    uint16_t n = 0;
    if (read(buf, &n) != FRAME_RING_OK) return {};
    return Bytes(buf, buf + n);
}

// Runs one command the way the dispatcher hands it over.
void run(int code, const std::string& json, const std::string& msgid = "m1") {
    cJSON* root = cJSON_Parse(json.c_str());
    ASSERT_NE(root, nullptr) << json;
    cJSON* m = cJSON_GetObjectItem(root, "msgId");
    mqtt_handle_device_cmd(7, root, cJSON_IsString(m) ? m : nullptr, msgid.c_str(), "GW1", 0, code);
    cJSON_Delete(root);
}

class DeviceCmd : public devtest::DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        devtest::start_device_side();
        deviceBusFrameInit();
        sensor_frame_init();
        while (!take(deviceBusFrameRead).empty()) {
        }
        while (!take(sensorFrameRead).empty()) {
        }
    }
};

TEST_F(DeviceCmd, ParameterReadRecordCutsALongMsgId) {
    uint8_t rec[MQTT_PARAM_READ_RECORD_MAX + 8];
    memset(rec, 0xEE, sizeof rec);
    ASSERT_EQ(mqtt_param_read_record(rec, 0x01020304, 0x0102, 2, 5, "ab"), 11u);
    EXPECT_EQ(Bytes(rec, rec + 12), (Bytes{1, 2, 3, 4, 0x01, 0x02, 0, 2, 5, 'a', 'b', 0xEE}));
    std::string longId(200, 'x');
    ASSERT_EQ(mqtt_param_read_record(rec, 7, 0x0101, 0, 1, longId.c_str()), MQTT_PARAM_READ_RECORD_MAX);
    EXPECT_EQ(rec[MQTT_PARAM_READ_RECORD_MAX], 0xEE);  // nothing written past the record
}

TEST_F(DeviceCmd, GetDevParamFromTheBusQueuesOneRecord) {
    run(5, R"({"cmd":"getDevParam","devType":"0101","channel":1,"address":9,"fromBus":true})", "ab");
    EXPECT_EQ(take(deviceBusFrameRead), (Bytes{0, 0, 0, 7, 0x01, 0x01, 0, 1, 9, 'a', 'b'}));
    // The dispatcher's 127-character msgId is cut to what the record holds.
    run(5, R"({"devType":"0101","channel":1,"address":9,"fromBus":1})", std::string(127, 'q'));
    Bytes r = take(deviceBusFrameRead);
    ASSERT_EQ(r.size(), MQTT_PARAM_READ_RECORD_MAX);
    EXPECT_EQ(std::string(r.begin() + 9, r.end()), std::string(MQTT_PARAM_READ_MSGID_MAX, 'q'));
    // Without "fromBus", or with an address the bus cannot have, nothing is queued.
    run(5, R"({"devType":"0101","channel":1,"address":9})");
    run(5, R"({"devType":"0101","channel":1,"address":300,"fromBus":true})");
    run(5, R"({"devType":"0101","channel":5,"address":1,"fromBus":true})");
    EXPECT_TRUE(take(deviceBusFrameRead).empty());
}

TEST_F(DeviceCmd, WriteDevSimulatesASensorEventOfOneInstance) {
    run(4, R"({"data":[{"devType":"020103","channel":1,"address":4,"property":[{"dpid":1,"value":300}]}]})");
    EXPECT_EQ(take(sensorFrameRead), (Bytes{0x02, 0x01, 0, 1, 4, 3, 1, 0x01, 0x2C, 0, 'G', 'W', '1'}));
    // A value that does not fit the record is refused, not wrapped.
    run(4, R"({"data":[{"devType":"0201","channel":1,"address":4,"property":[{"dpid":1,"value":70000}]}]})");
    EXPECT_TRUE(take(sensorFrameRead).empty());
}

// The registry forgets a device only once every file has: when the parameter file (the one a
// start loads gear from) refuses the delete, the device stays in the registry and on the bus's
// list, and its parameter row stays.
TEST_F(DeviceCmd, DelDevThatAFileRefusesLeavesTheDevice) {
    const device_infor_class g = devtest::gear(0x0101, 1, 5);
    insert_dev_paramer_db(g, device_parame_t{});
    insert_bus_device_public(g, device_parame_t{}, device_data_class{}, DEVCIE_PARAMER_INIT);
    ASSERT_NE(devtest::find(1, 0x0101, 5), nullptr);
    const std::string rows = "select count(*) from devParamerTable where channel=1 and address=5";
    ASSERT_EQ(devtest::query_int(pardb(), rows), 1);
    clear_all_duplicate_addr("dali");
    duplicate_addr_t dup{};
    dup.channel = 1;
    dup.address = 5;
    dup.type = 1;
    ASSERT_EQ(public_duplicate_addr_add(dup, 0, 0), 1);
    ASSERT_EQ(sqlite3_exec(paramerSql, "pragma query_only = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    run(2, R"({"data":[{"devType":"0101","channel":1,"address":5}]})");
    EXPECT_NE(devtest::find(1, 0x0101, 5), nullptr);
    EXPECT_EQ(duplicate_addr_has(1, 1), 1);  // nor is its duplicate address released on the bus
    EXPECT_EQ(devtest::query_int(pardb(), rows), 1);
    ASSERT_EQ(sqlite3_exec(paramerSql, "pragma query_only = 0", nullptr, nullptr, nullptr), SQLITE_OK);
    run(2, R"({"data":[{"devType":"0101","channel":1,"address":5}]})");
    EXPECT_EQ(devtest::find(1, 0x0101, 5), nullptr);
    EXPECT_EQ(duplicate_addr_has(1, 1), 0);
    EXPECT_EQ(devtest::query_int(pardb(), rows), 0);
    clear_all_duplicate_addr("dali");
}

TEST_F(DeviceCmd, DelDevReleasesAListedDuplicateOnlyForAValidDevice) {
    clear_all_duplicate_addr("dali");
    duplicate_addr_t dup{};
    dup.channel = 1;
    dup.address = 5;
    dup.type = 1;
    ASSERT_EQ(public_duplicate_addr_add(dup, 0, 0), 1);
    dup.channel = 3;
    dup.address = 63;
    ASSERT_EQ(public_duplicate_addr_add(dup, 0, 0), 1);
    // Out of range, missing or widened: the entries stay.
    run(2, R"({"data":[{"devType":"0101","channel":4,"address":5},{"devType":"0101","channel":1},
               {"devType":"0101","channel":1,"address":255},{"devType":"FFFF","channel":1,"address":5}]})");
    EXPECT_EQ(duplicate_addr_count(), 2);
    run(2, R"({"data":{"devType":"0101","channel":1,"address":5}})");
    EXPECT_EQ(duplicate_addr_has(1, 1), 0);
    EXPECT_EQ(duplicate_addr_has(3, 1), 1);
    // An empty list deletes nothing; the deletion's mark ends with the command, so polling,
    // presence and an MCU update go on.
    gDaliCmdFlagObj.deleteHandleFlag.store(0);
    run(2, R"({"data":[]})");
    EXPECT_EQ(gDaliCmdFlagObj.deleteHandleFlag.load(), 0);
    EXPECT_EQ(duplicate_addr_count(), 1);
    clear_all_duplicate_addr("dali");
}

}  // namespace

namespace {

// The parameter answer from the record, by device kind.
TEST_F(DeviceCmd, ParameterAnswerFromTheRecord) {
    char out[DEV_PARAMER_TEXT_MAX];
    int len = -1;
    EXPECT_EQ(get_dali_device_paramer(devtest::gear(DEV_TYPE_DIMMER, 2, 1), "m", out, &len, 0), -1);  // no channel
    EXPECT_EQ(len, 0);
    device_parame_t p{};
    p.groupId = 0x8001;
    p.sceneId = 0x0004;
    p.maxBrightness = 900;
    insert_bus_device_public(devtest::gear(DEV_TYPE_DIMMER, 2, 1), p, device_data_class{}, 0);
    device_parame_t s{};
    s.occpyTime = 30;
    s.eventFilter = 31;
    insert_bus_device_public(devtest::input(DEV_TYPE_MOTION, 2, 4, 2, 3), s, device_data_class{}, 0);
    EXPECT_EQ(get_dali_device_paramer(devtest::gear(DEV_TYPE_DIMMER, 2, 9), "m", out, &len, 0), 0);
    EXPECT_EQ(len, 0);  // not registered

    ASSERT_EQ(get_dali_device_paramer(devtest::gear(DEV_TYPE_DIMMER, 2, 1), "m", out, &len, 0), 0);
    ASSERT_GT(len, 0);
    cJSON* r = cJSON_Parse(out);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(r, "cmd")->valuestring, "getDevParamRes");
    cJSON* par = cJSON_GetObjectItem(r, "paramer");
    EXPECT_EQ(cJSON_GetObjectItem(par, "maxBrightness")->valueint, 900);
    EXPECT_EQ(cJSON_GetObjectItem(par, "cctCool"), nullptr);  // colour limits for 0102 only
    char* g = cJSON_PrintUnformatted(cJSON_GetObjectItem(par, "daliGroup"));
    char* sc = cJSON_PrintUnformatted(cJSON_GetObjectItem(par, "daliScene"));
    EXPECT_STREQ(g, "[0,15]");
    EXPECT_STREQ(sc, "[2]");
    cJSON_free(g);
    cJSON_free(sc);
    cJSON_Delete(r);

    ASSERT_EQ(get_dali_device_paramer(devtest::input(DEV_TYPE_MOTION, 2, 4), "m", out, &len, 0), 0);
    r = cJSON_Parse(out);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(r, "cmd")->valuestring, "getSensorArgvRes");
    EXPECT_STREQ(cJSON_GetObjectItem(r, "devType")->valuestring, "020103");  // instance 2 of 3
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(r, "data"), "occpyTime")->valueint, 30);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(r, "data"), "eventFilter")->valueint, 31);
    cJSON_Delete(r);
}

}  // namespace
