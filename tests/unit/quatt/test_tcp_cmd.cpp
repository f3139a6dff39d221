// The four-channel TCP command handler in process: the sensor event record a "writeDevices"
// item of a sensor type writes on the sensor ring (short address, instance, data point, value
// and the request's serial), with members an item leaves out taken from the item before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dali/frame_ring.h"
#include "device_fixture.h"
#include "tcp/tcp_server.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes take() {
    uint8_t buf[512];
    uint16_t n = 0;
    if (sensorFrameRead(buf, &n) != FRAME_RING_OK) return {};
    return Bytes(buf, buf + n);
}

class TcpCmd : public devtest::DeviceSide {
protected:
    void SetUp() override {
        DeviceSide::SetUp();
        devtest::start_device_side();
        sensor_frame_init();
        while (!take().empty()) {
        }
    }
};

TEST_F(TcpCmd, SensorEventsOfWriteDevices) {
    tcp_handle_frame(R"({"cmd":"writeDevices","gwSn":"GW1","devices":[
        {"devType":"0201","channel":1,"address":5,"property":[{"dpid":1,"value":300}]},
        {"devType":"020103","property":[{"dpid":2}]}]})");
    EXPECT_EQ(take(), (Bytes{0x02, 0x01, 0, 1, 5, 0, 1, 0x01, 0x2C, 0, 'G', 'W', '1'}));
    // Channel and address carried over; the instance from the type text; no value gives 0.
    EXPECT_EQ(take(), (Bytes{0x02, 0x01, 0, 1, 5, 3, 2, 0, 0, 0, 'G', 'W', '1'}));
    EXPECT_TRUE(take().empty());
}

}  // namespace
