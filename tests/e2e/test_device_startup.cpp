// The real ORVANTIK-QUATT loading its stored gear from devParamer.db and device.db at start-up:
// with the simulated MCU answering it asks every stored gear for its level, and with no MCU it
// goes on at once instead of waiting for each gear.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "harness.h"
#include "db_util.h"
#include "sim/sim_mcu.h"

using namespace std::chrono_literals;

namespace {

// devParamer.db with `count` gear on channel 0: a dimmer at even and a colour-temperature gear
// at odd short addresses.
void store_gear(const e2e::Root& root, int count) {
    root.mkdir("/DALI");
    std::string sql = e2e::dev_paramer_table();
    for (int a = 0; a < count; ++a)
        sql += "insert into devParamerTable values (0," + std::to_string(a % 2 ? 258 : 257) + "," +
               std::to_string(a) + ",0,7,254,254,1000,1,0,0,0,0,0,0,0,0.1,10,'','',0,0,0,'',0);";
    e2e::db_exec(root.path("/DALI/devParamer.db"), sql);
}

TEST(DeviceStartup, StoredGearIsAskedForItsLevelWhenTheMcuAnswers) {
    e2e::Root root;
    store_gear(root, 2);
    orvsim::SimOptions o;
    o.link = root.path("/dev/ttyS2");
    orvsim::Simulator sim(o);
    std::string err;
    ASSERT_TRUE(sim.load_json(R"({"buses":[{"channel":0,"gear":[{"short":0},{"short":1,"type":8}]}]})", &err))
        << err;
    ASSERT_TRUE(sim.start(&err)) << err;
    e2e::Process gw;
    ASSERT_TRUE(gw.start(root, e2e::quatt_binary()));
    // QUERY ACTUAL LEVEL through the status read, with each gear's type code.
    const std::string q0 = ">> A3 3A 21 01 00 07 00 00 01 06 00 A0 00";
    const std::string q1 = ">> A3 3A 21 01 00 07 00 00 03 08 02 A0 00";
    ASSERT_TRUE(sim.wait_for(
        [&](const std::vector<orvsim::TranscriptLine>& lines) {
            bool a = false, b = false;
            for (auto& l : lines) {
                a = a || l.text.compare(0, q0.size(), q0) == 0;
                b = b || l.text.compare(0, q1.size(), q1) == 0;
            }
            return a && b;
        },
        20000))
        << gw.output();
    EXPECT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); }, 20s)) << gw.output();
    // The simulated gear answer at once, so the second query follows the first's answer
    // instead of its 2 s time-out.
    uint64_t t0 = 0, t1 = 0;
    for (auto& l : sim.transcript()) {
        if (l.text.compare(0, q0.size(), q0) == 0 && !t0) t0 = l.ms;
        if (l.text.compare(0, q1.size(), q1) == 0 && !t1) t1 = l.ms;
    }
    EXPECT_GT(t1, t0);
    EXPECT_LT(t1 - t0, 1000u);
    EXPECT_GE(sim.count("<< A2 2A 21 01"), 2u);
    gw.stop();
    sim.stop();
}

TEST(DeviceStartup, NoMcuDoesNotHoldTheStartUpForEachStoredGear) {
    e2e::Root root;
    store_gear(root, 40);  // about 80 s of waiting if each gear were asked in turn
    e2e::Process gw;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(gw.start(root, e2e::quatt_binary()));
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::quatt_entered(root); }, 40s)) << gw.output();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 40s);
    gw.stop();
}

}  // namespace

// Stored gear that does not answer costs about 2 s each; the network services must not wait for
// them. 20 silent gear are 40 s of queries: the broker listens while they are still being asked.
TEST(DeviceStartup, SilentStoredGearDoNotHoldBackTheNetworkServices) {
    e2e::Root root;
    store_gear(root, 20);
    orvsim::SimOptions o;
    o.link = root.path("/dev/ttyS2");
    orvsim::Simulator sim(o);
    std::string err;
    ASSERT_TRUE(sim.load_json(R"({"buses":[{"channel":0,"gear":[]}]})", &err)) << err;
    ASSERT_TRUE(sim.start(&err)) << err;
    e2e::Process gw;
    ASSERT_TRUE(gw.start(root, e2e::quatt_binary()));
    ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 30s)) << gw.output();
    // Level queries of the stored gear ("A3 3A 21 01 ... A0 00") sent so far: not all of them.
    size_t queries = 0;
    for (auto& l : sim.transcript())
        if (l.text.rfind(">> A3 3A 21 01 00 07 00 00 ", 0) == 0) ++queries;
    EXPECT_LT(queries, 20u);
    gw.stop();
    sim.stop();
}
