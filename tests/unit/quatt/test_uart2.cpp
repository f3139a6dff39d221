// MCU link: frame packing and CRC, the receive state machine against a table of good and broken
// inputs, the control-source stamp, and port configuration with read-back on a real pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dali/dali_cmd.h"
#include "common/shared_setup.h"
#include "dali/frame_ring.h"
#include "dali/mcu_frame.h"
#include "dali/uart2.h"
#include "testutil/mcu_frames.h"
#include "testutil/temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the form in which a received frame is handed inward: command and payload length, both
// high byte first, then the payload, without lead bytes, CRC or end bytes. Command 0x2000 with
// five bytes starts 20 00 00 05.
Bytes inward(uint16_t cmd, const Bytes& payload) {
    Bytes b{static_cast<uint8_t>(cmd >> 8), static_cast<uint8_t>(cmd), static_cast<uint8_t>(payload.size() >> 8),
            static_cast<uint8_t>(payload.size())};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Empties the ring and resets the state machine first, so a half-read frame of one case cannot
// spill into the next. The whole input is fed before the ring is drained, and the frames come back
// in order of arrival.
std::vector<Bytes> receive(const Bytes& wire) {
    frame_init();
    uart_receive_reset();
    for (uint8_t b : wire) uart_receive_byte(b);
    std::vector<Bytes> got;
    uint8_t buf[FRAME_UART_PAYLOAD];
    uint16_t len = 0;
    while (uartRxFrameRead(buf, &len) == FRAME_RING_OK) got.emplace_back(buf, buf + len);
    return got;
}

}  // namespace

TEST(Uart2Framing, CrcAndVersionProbeAreByteExact) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0x4B37 is the standard Modbus check value for the digits 1 to 9. Over no bytes the start
    // value 0xFFFF comes back unchanged.
    EXPECT_EQ(Modbus_CRC16(digits, sizeof digits), 0x4B37);
    EXPECT_EQ(Modbus_CRC16(digits, 0), 0xFFFF);
    // A frame adds ten bytes to its payload: two lead bytes, two of command, two of length, two of
    // CRC and the end bytes 0D 13. Seven payload bytes therefore give 17.
    Bytes probe = mcu_frame(0xA7, 0x7A, 0xFE82, {0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x02});
    EXPECT_EQ(probe, (Bytes{0xA7, 0x7A, 0xFE, 0x82, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x02, 0xCA,
                            0x36, 0x0D, 0x13}));
    uint8_t small[12];
    const uint8_t three[3] = {1, 2, 3};
    // The buffer is one byte short, and the packer reports that with 0 instead of writing a cut
    // frame length.
    EXPECT_EQ(mcu_frame_pack(0xA3, 0x3A, 0x1F02, three, 3, small, sizeof small), 0u);  // needs 13 bytes
}

TEST(Uart2Receive, TableOfGoodAndBrokenInput) {
    const Bytes p2{0x00, 0x01};
    const Bytes good = mcu_frame(0xA2, 0x2A, 0x2000, {0x00, 0x01, 0x03, 0xA0, 0xFE});
    const Bytes good_in = inward(0x2000, {0x00, 0x01, 0x03, 0xA0, 0xFE});
    Bytes bad_crc = good;
    // Counted from the end, a frame holds 0x13 at 1, 0x0D at 2 and the CRC at 4 and 3. Each broken
    // copy changes one of these bytes and leaves the rest valid, so a drop can have just one
    // cause.
    bad_crc[good.size() - 4] ^= 0x01;
    Bytes no_cr = good;
    no_cr[good.size() - 2] = 0x0A;
    Bytes double_cr = good;
    double_cr[good.size() - 1] = 0x0D;
    Bytes big(592, 0x55);
    // Packed like the other frames, so it is the length that rules it out: 592 is the largest
    // payload taken and 2 the smallest.
    Bytes len593 = mcu_frame(0xA2, 0x2A, 0x1234, Bytes(593, 0x11));
    Bytes len0 = mcu_frame(0xA2, 0x2A, 0x1234, {});
    Bytes len1 = mcu_frame(0xA2, 0x2A, 0x1234, {0x42});
    struct Case {
        const char* name;
        Bytes wire;
        std::vector<Bytes> expect;
    };
    // Most broken inputs are followed by a good frame, which shows that the machine not only drops
    // the bad one but finds the next start. The mixed pair shows that the two lead bytes need not
    // belong together, and FF A2 00 that a lone first lead byte does not hold the machine up.
    const std::vector<Case> cases = {
        {"plain A2 2A", good, {good_in}},
        {"A4 4A", mcu_frame(0xA4, 0x4A, 0x1401, {0, 1, 2, 3, 4}), {inward(0x1401, {0, 1, 2, 3, 4})}},
        {"A8 8A", mcu_frame(0xA8, 0x8A, 0x2101, p2), {inward(0x2101, p2)}},
        {"A8 8A update answer taken by the update road", mcu_frame(0xA8, 0x8A, 0xFE82, p2), {}},
        {"mixed pair A2 4A", mcu_frame(0xA2, 0x4A, 0x0103, p2), {inward(0x0103, p2)}},
        {"gateway pair A3 3A ignored", mcu_frame(0xA3, 0x3A, 0x1F02, p2), {}},
        {"length 0 dropped", cat({len0, good}), {good_in}},
        {"length 1 dropped", cat({len1, good}), {good_in}},
        {"length 2 accepted", mcu_frame(0xA2, 0x2A, 0x0001, p2), {inward(0x0001, p2)}},
        {"length 592 accepted", mcu_frame(0xA2, 0x2A, 0x0002, big), {inward(0x0002, big)}},
        {"length 593 dropped", cat({len593, good}), {good_in}},
        {"bad CRC dropped, next frame kept", cat({bad_crc, good}), {good_in}},
        {"missing 0D dropped", cat({no_cr, good}), {good_in}},
        {"0D 0D dropped", cat({double_cr, good}), {good_in}},
        {"garbage before and between", cat({Bytes{0x00, 0x13, 0x0D, 0x2A}, good, Bytes{0xFF, 0xA2, 0x00}, good}),
         {good_in, good_in}},
        {"truncated frame then a new one", cat({Bytes(good.begin(), good.begin() + 7), good}), {}},
        {"two frames back to back", cat({good, mcu_frame(0xA2, 0x2A, 0x1F02, {0, 2, 0}), good}),
         {good_in, inward(0x1F02, {0, 2, 0}), good_in}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(receive(c.wire), c.expect) << c.name;
    }
}

TEST(Uart2Receive, TruncatedFrameSwallowsTheNextOneOnlyUntilItsLength) {
    // A cut frame waits for its declared length: the bytes of the following frame complete it
    // with a wrong CRC, both are lost, and the machine hunts again for the third.
    const Bytes good = mcu_frame(0xA2, 0x2A, 0x2000, {0x00, 0x01, 0x03, 0xA0, 0xFE});
    // Seven bytes hold the header, length 5 and one payload byte. The next frame's A2 2A 20 00
    // fill the payload, and its 00 05 stand where the CRC belongs. The test asks for at least one
    // of the two later frames and allows the other to be lost while the machine finds its place
    // again.
    auto got = receive(cat({Bytes(good.begin(), good.begin() + 7), good, good, good}));
    EXPECT_GE(got.size(), 1u);
    EXPECT_LE(got.size(), 2u);
}

TEST(Uart2ControlSource, StampResolvesBeforeFlagFallbacks) {
    // The setter returns the stamp that was there before, so each of these calls also checks what
    // the previous one stored.
    EXPECT_EQ(dali_control_source_set(DALI_CONTROL_SOURCE_PANEL), DALI_CONTROL_SOURCE_UNKNOWN);
    EXPECT_EQ(dali_control_source_set(9), DALI_CONTROL_SOURCE_PANEL);  // 9 stores 0
    EXPECT_EQ(dali_control_source_set(DALI_CONTROL_SOURCE_UNKNOWN), DALI_CONTROL_SOURCE_UNKNOWN);

    EXPECT_EQ(dali_control_source_resolve(0), DALI_CONTROL_SOURCE_UNKNOWN);
    // The flags are raised one after another and left up, so each step shows the new one
    // outranking those before it: sensor over panel over MQTT. A stamp beats the flags, and a
    // valid argument beats the stamp; the argument 8 is out of range and falls back to the stamp.
    gDaliCmdFlagObj.mqttContrlFlag = 1;
    EXPECT_EQ(dali_control_source_resolve(0), DALI_CONTROL_SOURCE_MQTT);
    gDaliCmdFlagObj.panelContrlFlag = 1;
    EXPECT_EQ(dali_control_source_resolve(0), DALI_CONTROL_SOURCE_PANEL);
    gDaliCmdFlagObj.sensorContrlFlag = 1;
    EXPECT_EQ(dali_control_source_resolve(0), DALI_CONTROL_SOURCE_SENSOR);
    dali_control_source_set(DALI_CONTROL_SOURCE_AUTOMATION);
    EXPECT_EQ(dali_control_source_resolve(0), DALI_CONTROL_SOURCE_AUTOMATION);
    EXPECT_EQ(dali_control_source_resolve(DALI_CONTROL_SOURCE_POLL), DALI_CONTROL_SOURCE_POLL);
    EXPECT_EQ(dali_control_source_resolve(8), DALI_CONTROL_SOURCE_AUTOMATION);
    // Stamp and flags are global and are put back to zero for the tests that follow.
    dali_control_source_set(0);
    gDaliCmdFlagObj.mqttContrlFlag = 0;
    gDaliCmdFlagObj.panelContrlFlag = 0;
    gDaliCmdFlagObj.sensorContrlFlag = 0;

    const char* names[] = {"DEFAULT", "MQTT", "SENSOR", "PANEL", "AUTOMATION", "BIORHYTHM", "BACNET", "POLL", "DEFAULT"};
    for (uint8_t s = 0; s <= 8; ++s) EXPECT_STREQ(dali_control_source_name(s), names[s]);
}

TEST(Uart2Port, ConfigureReadsBackOnAPty) {
    int m = -1, s = -1;
    ASSERT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    // The order matters: 9600 comes last and is the speed the line must still have after the
    // refused request further down.
    for (int baud : {115200, 1500000, 9600}) {
        dali_serial_settings req{baud, 0, 8, 1, 'N'}, got{};
        ASSERT_EQ(dali_serial_configure(s, &req, &got), 0) << baud << " " << strerror(errno);
        EXPECT_EQ(got.baud, baud);
        EXPECT_EQ(got.data_bits, 8);
        EXPECT_EQ(got.stop_bits, 1);
        EXPECT_EQ(got.parity, 'N');
        EXPECT_EQ(got.flow, 0);
    }
    // A pty keeps 8 data bits and no parity whatever is asked: the read-back sees it, the call
    // fails with EPROTO and the line keeps its earlier settings.
    dali_serial_settings even{38400, 2, 7, 2, 'e'}, got{};
    errno = 0;
    EXPECT_EQ(dali_serial_configure(s, &even, &got), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(got.data_bits, 8);
    EXPECT_EQ(got.parity, 'N');
    termios now{};
    ASSERT_EQ(tcgetattr(s, &now), 0);
    EXPECT_EQ(cfgetospeed(&now), B9600);
    // Flow 2 and two stop bits do hold on a pty, so the read-back matches and the call succeeds.
    dali_serial_settings xon{115200, 2, 8, 2, 'N'};
    ASSERT_EQ(dali_serial_configure(s, &xon, &got), 0) << strerror(errno);
    EXPECT_EQ(got.flow, 2);
    EXPECT_EQ(got.stop_bits, 2);

    struct Bad {
        dali_serial_settings s;
        const char* why;
    };
    // Each row differs from a valid request in one field. Such values are refused with EINVAL,
    // unlike a setting the line does not take over, which gives EPROTO.
    const Bad bad[] = {
        {{57600, 0, 8, 1, 'N'}, "rate not in the table"}, {{115200, 3, 8, 1, 'N'}, "flow 3"},
        {{115200, 0, 8, 3, 'N'}, "stop bits 3"},          {{115200, 0, 9, 1, 'N'}, "data bits 9"},
        {{115200, 0, 4, 1, 'N'}, "data bits 4"},          {{115200, 0, 8, 1, 'X'}, "parity X"},
    };
    for (const auto& b : bad) {
        errno = 0;
        EXPECT_EQ(dali_serial_configure(s, &b.s, nullptr), -1) << b.why;
        EXPECT_EQ(errno, EINVAL) << b.why;
    }
    // The settings are valid here, so the bad descriptor is what causes EINVAL.
    dali_serial_settings ok{115200, 0, 8, 1, 'N'};
    errno = 0;
    EXPECT_EQ(dali_serial_configure(-1, &ok, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dali_serial_configure(s, nullptr, nullptr), -1);
    close(m);
    close(s);
}

TEST(Uart2Port, OpenAndSetFailOnThingsThatAreNoPort) {
    TempRoot root;
    root.write("/dev/plain", "");
    errno = 0;
    EXPECT_EQ(dali_serial_open(""), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dali_serial_open(root.path("/dev/missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // Opening does not test for a terminal: a plain file opens, and the settings call is the one
    // that fails with ENOTTY.
    int fd = dali_serial_open(root.path("/dev/plain").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // non-blocking only for the open itself
    EXPECT_EQ(UART_Set(fd, 115200, 0, 8, 1, 'N'), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
}

TEST(Uart2Write, ClosedLinkRefusesEveryWrite) {
    const Bytes f = mcu_frame(0xA3, 0x3A, 0x1F02, {0x00, 0x01, 0xFE, 0x80});
    // Cleared before a call whose error is checked, so a value left by an earlier failure cannot
    // satisfy the check.
    errno = 0;
    EXPECT_EQ(uart_dali_write(f.data(), static_cast<uint16_t>(f.size())), -1);
    EXPECT_EQ(errno, ENODEV);
    errno = 0;
    EXPECT_EQ(uart_mcu_ota_exclusive(1), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(uart_mcu_ota_is_active(), 0);
    // The update path checks its frames before anything else.
    const Bytes a3 = mcu_frame(0xA3, 0x3A, 0xFE10, {0, 0, 0, 0, 0, 0});
    const Bytes shortota = mcu_frame(0xA7, 0x7A, 0xFE10, {0, 0});
    errno = 0;
    EXPECT_EQ(uart_mcu_ota_write(a3.data(), static_cast<uint16_t>(a3.size())), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(uart_mcu_ota_write(shortota.data(), static_cast<uint16_t>(shortota.size())), -1);
    EXPECT_EQ(errno, EINVAL);
    // Any nonzero value switches the state on: 7 goes in and 1 is read back.
    dali_search_bus_exclusive_set(7);
    EXPECT_EQ(dali_search_bus_exclusive_is_active(), 1);
    dali_search_bus_exclusive_set(0);
    EXPECT_EQ(dali_search_bus_exclusive_is_active(), 0);
}
