// The single-bus TCP command handler in process, against the real registry: what "writeDevices"
// puts on the bus (the broadcast only as the last entry, each entry from a fresh buffer) and on
// the sensor ring (an input event with its instance and the request's serial).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dali/frame_ring.h"
#include "device_support.h"
#include "tcp/tcp_server.h"

namespace {

using devtest::sent;

// The text goes to the handler with its length, not counting the terminator, and no socket is
// involved.
void handle(const std::string& json) { tcp_handle_frame(1, json.c_str(), json.size()); }

class TcpCmd : public devtest::Fixture {
protected:
    void SetUp() override {
        // This override hides the base set-up, so it has to be called by name. It runs first so
        // that the draining below also removes whatever it queued.
        devtest::Fixture::SetUp();
        uint8_t b[256];
        uint16_t n = 0;
        // Frames left in the sensor ring would be read before the test's own, and the event test
        // compares the first frame it gets.
        while (sensorFrameRead(b, &n) == FRAME_RING_OK && n) {
        }
        devtest::clear_sent();
    }
};

TEST_F(TcpCmd, WriteDevicesBroadcastsOnlyAsTheLastEntry) {
    add(0x0102, 5);
    // The frames leave in the opposite order to the entries. A DALI level command for a short
    // address starts with twice the address, so 0A is address 5, while FE addresses every device:
    // the broadcast goes out first.
    handle(R"({"cmd":"writeDevices","devices":[{"devType":"0102","channel":0,"address":5,"property":[{"dpid":20,"value":false}]},
              {"devType":"FFFF","channel":0,"address":255,"property":[{"dpid":20,"value":false}]}]})");
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].pairs(), "FE 00");
    EXPECT_EQ(s[1].pairs(), "0A 00");
    devtest::clear_sent();
    // The same two entries are swapped. The broadcast is no longer last and is left out, so one
    // frame remains where there were two.
    handle(R"({"cmd":"writeDevices","devices":[{"devType":"FFFF","channel":0,"address":255,"property":[{"dpid":20,"value":false}]},
              {"devType":"0102","channel":0,"address":5,"property":[{"dpid":20,"value":true}]}]})");
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].cmd(), 0x0603);
}

TEST_F(TcpCmd, AColourThatIsNoColourControlsNothing) {
    add(0x0103, 6);
    handle(R"({"cmd":"writeDevices","devices":[{"devType":"0103","channel":0,"address":6,"property":[{"dpid":24,"value":"not a colour!"}]}]})");
    EXPECT_TRUE(sent().empty());
    // This request differs from the one above only in its value, 12 hex digits, which shows that
    // the text caused the silence and not the device or the dpid.
    handle(R"({"cmd":"writeDevices","devices":[{"devType":"0103","channel":0,"address":6,"property":[{"dpid":24,"value":"007803E803E8"}]}]})");
    EXPECT_FALSE(sent().empty());
}

TEST_F(TcpCmd, AnInputEventGoesToTheSensorRingWithItsInstance) {
    // The six-digit type 020103 carries type 0201 and instance 03, while the four-digit 0202 has
    // no instance. The second event also lacks a value.
    handle(R"({"cmd":"writeDevices","gwSn":"0123456789ABCDEFGH","devices":[
              {"devType":"020103","channel":0,"address":3,"property":[{"dpid":2,"value":1}]},
              {"devType":"0202","channel":0,"address":4,"property":[{"dpid":1}]}]})");
    uint8_t b[256];
    uint16_t n = 0;
    ASSERT_EQ(sensorFrameRead(b, &n), FRAME_RING_OK);
    const std::string sn = "0123456789ABCDEF";  // the request's serial, cut to 16 characters
    // Bytes 0 and 1 are the type, byte 4 the instance, byte 5 the address, byte 6 the dpid and
    // byte 8 the value; the serial follows from byte 10.
    std::vector<uint8_t> want = {0x02, 0x01, 0, 0, 0x03, 0x03, 2, 0, 1, 0};
    want.insert(want.end(), sn.begin(), sn.end());
    EXPECT_EQ(std::vector<uint8_t>(b, b + n), want);
    ASSERT_EQ(sensorFrameRead(b, &n), FRAME_RING_OK);
    // The missing instance and the missing value both arrive as 0.
    want = {0x02, 0x02, 0, 0, 0, 4, 1, 0, 0, 0};
    want.insert(want.end(), sn.begin(), sn.end());
    EXPECT_EQ(std::vector<uint8_t>(b, b + n), want);
    // Input events go to the ring alone and put nothing on the bus.
    EXPECT_TRUE(sent().empty());
}

}  // namespace
