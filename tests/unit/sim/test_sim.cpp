// The simulator: its frame format, the DALI gear model, the bus description and the MCU
// protocol on a real pty (baud answer, version answer, acknowledgements, queries, injections).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "sim/sim_mcu.h"
#include "testutil/temp_root.h"

using namespace orvsim;

TEST(SimFrame, CrcPackAndHex) {
    const uint8_t d[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16_modbus(d, 9), 0x4B37);
    EXPECT_EQ(crc16_modbus(d, 0), 0xFFFF);
    EXPECT_EQ(hex(pack_frame(0xA7, 0x7A, 0xFE82, {0, 0, 0, 0, 0, 0x80, 0x02})),
              "A7 7A FE 82 00 07 00 00 00 00 00 80 02 CA 36 0D 13");
    Bytes b;
    EXPECT_TRUE(parse_hex("a3 3A,1f:02", &b));
    EXPECT_EQ(b, (Bytes{0xA3, 0x3A, 0x1F, 0x02}));
    EXPECT_FALSE(parse_hex("A3 3", &b));
    EXPECT_FALSE(parse_hex("zz", &b));
}

TEST(SimFrame, DecoderSeparatesFramesFromJunk) {
    FrameDecoder dec(variant_quatt());
    Bytes good = pack_frame(0xA3, 0x3A, 0x1F02, {0, 1, 0xFE, 0x80});
    Bytes badcrc = good;
    badcrc[8] ^= 1;
    Bytes wire{0x11, 0x22};
    wire.insert(wire.end(), good.begin(), good.end());
    wire.insert(wire.end(), badcrc.begin(), badcrc.end());
    wire.push_back(0xA3);  // an A3 not followed by 3A is junk
    wire.push_back(0x00);
    Bytes probe = pack_frame(0xA7, 0x7A, 0xFE82, {0, 0, 0, 0, 0, 0x80, 0x02});
    wire.insert(wire.end(), probe.begin(), probe.end());
    std::vector<std::string> seen;
    auto onf = [&](const Frame& f) { seen.push_back("F " + hex(f.raw)); };
    auto onb = [&](const Bytes& b, const char* why) { seen.push_back(std::string("B ") + why + " " + hex(b)); };
    // Fed one byte at a time, as a slow line would deliver it.
    for (uint8_t x : wire) dec.feed(&x, 1, onf, onb);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], "B garbage 11 22");
    EXPECT_EQ(seen[1], "F " + hex(good));
    EXPECT_EQ(seen[2], "B bad CRC " + hex(badcrc));
    EXPECT_EQ(seen[3], "B garbage A3 00");
    EXPECT_EQ(seen[4], "F " + hex(probe));
}

namespace {
ControlGear gear(uint8_t sa, uint8_t type = 6) {
    ControlGear g;
    g.short_addr = sa;
    g.device_type = type;
    return g;
}
uint8_t A(uint8_t sa) { return static_cast<uint8_t>(sa << 1 | 1); }  // command address
uint8_t D(uint8_t sa) { return static_cast<uint8_t>(sa << 1); }      // direct arc power
}  // namespace

TEST(SimDali, ArcPowerLimitsAndFades) {
    DaliBus bus;
    bus.gear = {gear(0), gear(1)};
    bus.gear[0].min_level = 40;
    bus.forward(D(0), 10, 0);  // below min: min and limit error
    EXPECT_EQ(bus.gear[0].level_at(0), 40);
    EXPECT_EQ(bus.forward(A(0), 0x94, 0).value, DALI_YES);
    bus.forward(0xFE, 0, 0);  // broadcast off
    EXPECT_EQ(bus.forward(A(1), 0xA0, 0).value, 0);
    // Fade time 4: 0.5 * sqrt(16) = 2 s.
    bus.forward(0xA3, 4, 0);
    bus.forward(A(1), 0x2E, 0);
    bus.forward(A(1), 0x2E, 0);
    EXPECT_EQ(bus.gear[1].fade_time, 4);
    bus.forward(D(1), 201, 1000);
    EXPECT_NEAR(bus.forward(A(1), 0xA0, 2000).value, 101, 2);  // half way from min 1
    EXPECT_EQ(bus.forward(A(1), 0x90, 2000).value & 0x10, 0x10);  // fade running
    EXPECT_EQ(bus.forward(A(1), 0xA0, 3000).value, 201);
    EXPECT_EQ(bus.forward(A(1), 0x90, 3000).value & 0x10, 0);
    bus.forward(A(1), 0x05, 3000);  // RECALL MAX
    EXPECT_EQ(bus.forward(A(1), 0xA0, 3000).value, 254);
    bus.forward(A(1), 0x04, 3000);  // STEP DOWN
    EXPECT_EQ(bus.forward(A(1), 0xA0, 3000).value, 253);
    EXPECT_FALSE(bus.forward(A(5), 0xA0, 3000).answered);  // nobody at 5
}

TEST(SimDali, ConfigurationNeedsTwoFramesInARow) {
    DaliBus bus;
    bus.gear = {gear(3)};
    bus.forward(0xA3, 0x20, 0);      // DTR0 = 32
    bus.forward(A(3), 0x60 + 2, 0);  // ADD TO GROUP 2, once: ignored
    EXPECT_EQ(bus.gear[0].groups, 0);
    bus.forward(A(3), 0x60 + 2, 10);
    EXPECT_EQ(bus.gear[0].groups, 1 << 2);
    bus.forward(A(3), 0x40 + 5, 20);  // SET SCENE 5 = DTR0, then something else between
    bus.forward(A(3), 0xA0, 25);
    bus.forward(A(3), 0x40 + 5, 30);
    EXPECT_EQ(bus.gear[0].scenes[5], DALI_MASK);
    bus.forward(A(3), 0x40 + 5, 40);
    EXPECT_EQ(bus.gear[0].scenes[5], 0x20);
    bus.forward(0x80 + 2 * 2 + 1, 0x15, 50);  // group 2: GO TO SCENE 5
    EXPECT_EQ(bus.gear[0].level_at(50), 0x20);
    EXPECT_EQ(bus.forward(A(3), 0xB5, 50).value, 0x20);
    EXPECT_EQ(bus.forward(A(3), 0xC0, 50).value, 0x04);
    // Two copies more than 100 ms apart do not count.
    bus.forward(A(3), 0x70 + 2, 100);
    bus.forward(A(3), 0x70 + 2, 300);
    EXPECT_EQ(bus.gear[0].groups, 1 << 2);
    bus.forward(A(3), 0x20, 400);  // RESET
    bus.forward(A(3), 0x20, 410);
    EXPECT_EQ(bus.gear[0].groups, 0);
    EXPECT_EQ(bus.forward(A(3), 0x95, 410).value, DALI_YES);
}

TEST(SimDali, ColourTemperatureNeedsDeviceType8) {
    DaliBus bus;
    bus.gear = {gear(0, 8), gear(1, 6)};
    bus.forward(0xA3, 0x2C, 0);  // DTR0 = 300 low
    bus.forward(0xC3, 0x01, 0);  // DTR1 = 300 high
    bus.forward(0xC1, 8, 0);     // ENABLE DEVICE TYPE 8
    bus.forward(0xFF, 0xE7, 0);  // SET TEMPORARY COLOUR TEMPERATURE
    bus.forward(0xC1, 8, 0);
    bus.forward(0xFF, 0xE2, 0);  // ACTIVATE
    EXPECT_EQ(bus.gear[0].tc, 300);
    bus.forward(0xA3, 2, 0);  // colour temperature selector
    bus.forward(0xC1, 8, 0);
    auto hi = bus.forward(A(0), 0xFA, 0);
    ASSERT_TRUE(hi.answered);
    EXPECT_EQ(hi.value, 0x01);
    EXPECT_EQ(bus.forward(A(0), 0x98, 0).value, 0x2C);  // low byte came back in DTR0
    // Without ENABLE DEVICE TYPE the extended command does nothing.
    EXPECT_FALSE(bus.forward(A(0), 0xFA, 0).answered);
    bus.forward(0xC1, 6, 0);
    EXPECT_EQ(bus.forward(A(1), 0xFF, 0).value, 1);  // DT6 extended version
    EXPECT_EQ(bus.forward(A(0), 0x99, 0).value, 8);
    // Broadcast QUERY DEVICE TYPE: two different answers collide.
    auto both = bus.forward(0xFF, 0x99, 0);
    EXPECT_TRUE(both.collision);
    EXPECT_FALSE(both.answered);
}

TEST(SimConfig, BusDescriptionIsChecked) {
    SimOptions o;
    Simulator sim(o);
    std::string err;
    EXPECT_TRUE(sim.load_json(R"({"baud":1500000,"version":"2.5","buses":[{"channel":1,"gear":[
        {"short":0,"type":8,"level":100,"groups":[1,3],"scenes":{"2":120}},{"short":1}]}]})",
                              &err))
        << err;
    EXPECT_EQ(sim.channels(), std::vector<uint8_t>{1});
    EXPECT_TRUE(sim.with_bus(1, [](DaliBus& b, uint64_t) {
        ASSERT_EQ(b.gear.size(), 2u);
        EXPECT_EQ(b.gear[0].groups, (1 << 1) | (1 << 3));
        EXPECT_EQ(b.gear[0].scenes[2], 120);
        EXPECT_EQ(b.gear[0].actual, 100);
    }));
    const char* bad[] = {
        "[]",
        R"({"baud":9600})",
        R"({"version":"x"})",
        R"({"buses":[{"gear":[]}]})",
        R"({"buses":[{"channel":1},{"channel":1}]})",
        R"({"buses":[{"channel":1,"gear":[{"short":64}]}]})",
        R"({"buses":[{"channel":1,"gear":[{"short":2},{"short":2}]}]})",
        R"({"buses":[{"channel":1,"gear":[{"type":7}]}]})",
        R"({"buses":[{"channel":1,"gear":[{"min":200,"max":100}]}]})",
        R"({"buses":[{"channel":1,"gear":[{"groups":[16]}]}]})",
        R"({"ack":{"mode":"sometimes"}})",
    };
    for (const char* b : bad) {
        err.clear();
        EXPECT_FALSE(sim.load_json(b, &err)) << b;
        EXPECT_FALSE(err.empty()) << b;
    }
    std::string demo = std::string(ORV_SOURCE_DIR) + "/sim/buses/demo.json";
    EXPECT_TRUE(sim.load_file(demo, &err)) << err;
}

namespace {

// The gateway's side of the line, written by hand.
struct Line {
    int fd = -1;
    explicit Line(const std::string& path, speed_t speed) {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        tcsetattr(fd, TCSANOW, &t);
    }
    ~Line() {
        if (fd >= 0) close(fd);
    }
    void send(const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    Bytes read_for(int ms) {
        Bytes out;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                uint8_t b[256];
                ssize_t n = read(fd, b, sizeof b);
                if (n > 0) out.insert(out.end(), b, b + n);
            }
        }
        return out;
    }
};

const Bytes kProbe = pack_frame(0xA7, 0x7A, 0xFE82, {0, 0, 0, 0, 0, 0x80, 0x02});

}  // namespace

TEST(SimProtocol, AnswersOnlyAtItsBaudAndAcknowledgesQueuedFrames) {
    TempRoot root;
    SimOptions o;
    o.link = root.path("/dev/ttyS2");
    o.baud = 1500000;
    Simulator sim(o);
    std::string err;
    ASSERT_TRUE(sim.load_json(R"({"baud":1500000,"buses":[{"channel":1,"gear":[{"short":3,"level":0},
        {"short":4,"type":8,"tc":300,"tc_warmest":370}]}]})", &err));
    ASSERT_TRUE(sim.start(&err)) << err;
    {
        Line slow(o.link, B115200);
        slow.send(kProbe);
        EXPECT_TRUE(slow.read_for(150).empty());
    }
    Line line(o.link, B1500000);
    line.send(kProbe);
    EXPECT_EQ(line.read_for(150), pack_frame(0xA8, 0x8A, 0xFE82, {0, 0, 0, 0, 0, 0xF1, 0xF1, 1, 27}));

    // DAPC 200 to short address 3, then the gear query answers with the new level.
    line.send(pack_frame(0xA3, 0x3A, 0x1F02, {0x00, 0x01, 0x06, 200}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA2, 0x2A, 0x1F02, {0x00, 0x02, 0x00}));
    line.send(pack_frame(0xA3, 0x3A, 0x2000, {0x00, 0x01, 0x07, 0xA0}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA2, 0x2A, 0x2000, {0x00, 0x01, 0x07, 0xA0, 200}));
    // Status read and colour read, as the gateway's registry sends them.
    line.send(pack_frame(0xA3, 0x3A, 0x2101, {0x00, 0x01, 0x07, 0x01, 0x01, 0xA0, 0x00}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA2, 0x2A, 0x2101, {0x00, 0x01, 0x07, 0x01, 0x01, 0xA0, 200}));
    line.send(pack_frame(0xA3, 0x3A, 0x2101, {0x00, 0x01, 0x09, 0x01, 0x02, 0xA0, 0x00}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA2, 0x2A, 0x2101, {0x00, 0x01, 0x09, 0x01, 0x02, 0xA0, 254, 0x01, 0x2C}));
    line.send(pack_frame(0xA3, 0x3A, 0x2009, {0x00, 0x01, 0xA3, 130, 0xC1, 0x08, 0x09, 0xFA, 0x09, 0x98}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA2, 0x2A, 0x2009, {0x00, 0x01, 130, 0x09, 0x00, 0x01, 0x72}));
    // A query nobody answers gets no frame.
    line.send(pack_frame(0xA3, 0x3A, 0x2000, {0x00, 0x01, 0x0B, 0xA0}));
    EXPECT_TRUE(line.read_for(100).empty());

    AckConfig a;
    a.mode = AckMode::Short;
    a.short_free = 4;
    a.short_count = 1;
    sim.set_ack(a);
    Bytes fwd = pack_frame(0xA3, 0x3A, 0x1F02, {0x00, 0x01, 0xFF, 0x05});
    line.send(fwd);
    EXPECT_EQ(line.read_for(100), pack_frame(0xA2, 0x2A, 0x1F02, {0x00, 0x00, 0x04}));
    line.send(fwd);
    EXPECT_EQ(line.read_for(100), pack_frame(0xA2, 0x2A, 0x1F02, {0x00, 0x02, 0x00}));
    a.mode = AckMode::Late;
    a.delay_ms = 300;
    sim.set_ack(a);
    line.send(fwd);
    EXPECT_TRUE(line.read_for(150).empty());
    EXPECT_EQ(line.read_for(400), pack_frame(0xA2, 0x2A, 0x1F02, {0x00, 0x02, 0x00}));
    a.mode = AckMode::None;
    sim.set_ack(a);
    line.send(fwd);
    EXPECT_TRUE(line.read_for(150).empty());
    EXPECT_TRUE(sim.with_bus(1, [](DaliBus& b, uint64_t now) { EXPECT_EQ(b.find(3)->level_at(now), 254); }));

    sim.set_silent(true);
    line.send(kProbe);
    EXPECT_TRUE(line.read_for(100).empty());
    // Everything the gateway sent is in the transcript, answered or not.
    EXPECT_EQ(sim.count(">> "), 13u);
    EXPECT_EQ(sim.count("-- not understood"), 1u);
}

TEST(SimProtocol, InjectsBrokenFramesAndHangsUp) {
    TempRoot root;
    SimOptions o;
    o.link = root.path("/dev/ttyS2");
    Simulator sim(o);
    std::string err;
    ASSERT_TRUE(sim.start(&err)) << err;
    Line line(o.link, B115200);
    Bytes p{0x00, 0x01, 0x02};
    Bytes good = pack_frame(0xA2, 0x2A, 0x0103, p);
    ASSERT_TRUE(sim.send_malformed("crc", 0x0103, p));
    Bytes got = line.read_for(50);
    ASSERT_EQ(got.size(), good.size());
    EXPECT_NE(got, good);
    ASSERT_TRUE(sim.send_malformed("split", 0x0103, p));
    EXPECT_EQ(line.read_for(100), good);
    EXPECT_FALSE(sim.send_malformed("nonsense", 0x0103, p));
    sim.send_input_event(1, 5, 2, 3, 0x01, 0x80);
    EXPECT_EQ(line.read_for(50), pack_frame(0xA2, 0x2A, 0x0103, {0, 1, 5, 2, 3, 0, 0x01, 0x80}));

    sim.hangup();
    pollfd pf{line.fd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 200), 1);
    EXPECT_TRUE(pf.revents & POLLHUP);
    // While unplugged every open of the device path is seen, and none gives a terminal.
    int fd = open(o.link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    EXPECT_NE(tcgetattr(fd, &t), 0);
    close(fd);
    EXPECT_TRUE(sim.wait_for([](const std::vector<TranscriptLine>& l) {
        for (auto& x : l)
            if (x.text == "-- open attempt while unplugged") return true;
        return false;
    }, 1000));
    sim.replug();
    Line again(o.link, B115200);
    again.send(kProbe);
    EXPECT_FALSE(again.read_for(150).empty());
}

// What the background poll and the parameter reads ask: status queries answered with the poll
// start pair, presence reports, input-device queries and configuration, background bank steps,
// devices taken off the bus and put back, and late answers.
TEST(SimProtocol, PollQueriesPresenceAndUnpluggedDevices) {
    TempRoot root;
    SimOptions o;
    o.link = root.path("/dev/ttyS2");
    Simulator sim(o);
    std::string err;
    ASSERT_TRUE(sim.load_json(R"({"buses":[{"channel":0,"gear":[{"short":3,"level":0}],
        "inputs":[{"short":5,"instances":[3,4]}]},{"channel":1,"presence":true,"gear":[{"short":2}]}]})", &err))
        << err;
    ASSERT_TRUE(sim.start(&err)) << err;
    Line line(o.link, B115200);
    sim.with_bus(0, [](DaliBus& b, uint64_t) {
        ControlGear& g = *b.find(3);
        g.energy_scale = -1;
        g.energy_counter = 0x0102030405;
        g.bank205[0] = 0xAA;
    });
    // QUERY STATUS as a background poll sends it: answered with A4 4A (power cycle seen, reset
    // state, lamp off).
    line.send(pack_frame(0xA3, 0x3A, 0x2000, {0x00, 0x00, 0x07, 0x90}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA4, 0x4A, 0x2000, {0x00, 0x00, 0x07, 0x90, 0xA0}));
    // Background bank steps of at most two bytes, and the direct read of the same bank.
    line.send(pack_frame(0xA3, 0x3A, 0x2281, {0x00, 0x00, 0x07, 0xC5, 203, 4, 2}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA4, 0x4A, 0x2281, {0x00, 0x00, 0x07, 0xC5, 203, 4, 2, 0xFF, 0x00}));
    line.send(pack_frame(0xA3, 0x3A, 0x2281, {0x00, 0x00, 0x07, 0xC5, 205, 3, 1}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA4, 0x4A, 0x2281, {0x00, 0x00, 0x07, 0xC5, 205, 3, 1, 0xAA}));
    line.send(pack_frame(0xA3, 0x3A, 0x2201, {0x00, 0x00, 0x07, 0x34, 203, 4, 7}));
    EXPECT_EQ(line.read_for(100),
              pack_frame(0xA2, 0x2A, 0x2201, {0x00, 0x00, 0x07, 0x34, 203, 4, 0xFF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05}));
    // Input device: status, instance queries, and configuration through DTR0.
    line.send(pack_frame(0xA3, 0x3A, 0x3000, {0x00, 0x00, 0x0B, 0xFE, 0x30}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA4, 0x4A, 0x3000, {0x00, 0x00, 0x0B, 0xFE, 0x30, 0x00}));
    line.send(pack_frame(0xA3, 0x3A, 0x1F03, {0x00, 0x00, 0xC1, 0x30, 31, 0x0B, 0x00, 0x68, 0x0B, 0x00, 0x68}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA2, 0x2A, 0x1F03, {0x00, 0x02, 0x00}));
    line.send(pack_frame(0xA3, 0x3A, 0x3000, {0x00, 0x00, 0x0B, 0x00, 0x90}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA2, 0x2A, 0x3000, {0x00, 0x00, 0x0B, 0x00, 0x90, 31}));
    line.send(pack_frame(0xA3, 0x3A, 0x3000, {0x00, 0x00, 0x0B, 0x01, 0x90}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA2, 0x2A, 0x3000, {0x00, 0x00, 0x0B, 0x01, 0x90, 0xFF}));
    // Unplugged: silent to every query; plugged back: answering again.
    ASSERT_TRUE(sim.set_plugged(0, false, 3, false));
    ASSERT_TRUE(sim.set_plugged(0, true, 5, false));
    EXPECT_FALSE(sim.set_plugged(0, false, 9, false));
    line.send(pack_frame(0xA3, 0x3A, 0x2000, {0x00, 0x00, 0x07, 0x90}));
    line.send(pack_frame(0xA3, 0x3A, 0x2281, {0x00, 0x00, 0x07, 0xC5, 203, 4, 2}));
    line.send(pack_frame(0xA3, 0x3A, 0x3000, {0x00, 0x00, 0x0B, 0xFE, 0x30}));
    EXPECT_TRUE(line.read_for(150).empty());
    sim.set_plugged(0, false, 3, true);
    line.send(pack_frame(0xA3, 0x3A, 0x2000, {0x00, 0x00, 0x07, 0x90}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA4, 0x4A, 0x2000, {0x00, 0x00, 0x07, 0x90, 0xA0}));
    // On a bus whose MCU reports presence: a report after each status query and at each change.
    line.send(pack_frame(0xA3, 0x3A, 0x2000, {0x00, 0x01, 0x05, 0x90}));
    Bytes both = pack_frame(0xA4, 0x4A, 0x2000, {0x00, 0x01, 0x05, 0x90, 0xA4});
    const Bytes report = pack_frame(0xA4, 0x4A, 0x1401, {0x00, 0x01, 0x02, 0x02, 0x02});
    both.insert(both.end(), report.begin(), report.end());
    EXPECT_EQ(line.read_for(100), both);
    sim.set_plugged(1, false, 2, false);
    EXPECT_EQ(line.read_for(100), pack_frame(0xA4, 0x4A, 0x1401, {0x00, 0x01, 0x02, 0x02, 0x01}));
    line.send(pack_frame(0xA3, 0x3A, 0x2000, {0x00, 0x01, 0x05, 0x90}));
    EXPECT_EQ(line.read_for(100), pack_frame(0xA4, 0x4A, 0x1401, {0x00, 0x01, 0x02, 0x02, 0x01}));
    // Late answers on request.
    sim.set_answer_delay(300);
    line.send(pack_frame(0xA3, 0x3A, 0x2000, {0x00, 0x00, 0x07, 0xA0}));
    EXPECT_TRUE(line.read_for(150).empty());
    EXPECT_EQ(line.read_for(400), pack_frame(0xA2, 0x2A, 0x2000, {0x00, 0x00, 0x07, 0xA0, 0x00}));
}
