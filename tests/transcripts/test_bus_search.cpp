// Bus search against the simulated MCU: the search route of the main loop drives the search
// machine over the real link; the simulator assigns short addresses, reports gear and serial
// numbers, and deletes shared addresses when asked. The registry, the stored serial numbers and
// the simulated bus are checked afterwards.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "board/board.h"
#include "dali/dali_cmd.h"
#include "dali/dali_search.h"
#include "device/deviceDb.h"
#include "device/device_search.h"
#include "app/mqtt_search.h"
#include "common/shared_setup.h"
#include "transcript.h"

namespace {

class BusSearch : public transcript::LinkFixture {
protected:
    void start(const std::string& buses) {
        root_.mkdir("/DALI");
        board_common_infor.boardBusType = 4;
        // A fresh gateway for every test, also when several run in one process.
        if (devSql) sqlite3_close(devSql);
        if (paramerSql) sqlite3_close(paramerSql);
        devSql = paramerSql = nullptr;
        clear_all_duplicate_addr("dali");
        clear_all_duplicate_addr("dali2");
        public_bus_device_init();
        device_sql_init();
        dev_paramer_db_init();
        start_sim(115200, buses);
        uart2_dali_init();
        ASSERT_TRUE(wait_lines("<< ", 1, 4000));  // version answer: link confirmed
        usleep(100000);
        sim().clear_transcript();
    }
    // One request on channel 1, driven as the main loop does (one route call per pass).
    int run_search(uint8_t searchFlag, uint8_t searchType, const std::function<void()>& each_pass = {}) {
        bus_cmd_t = mqtt_search_bus_cmd_t{};
        bus_cmd_t.busFlag = DEVICE_BUS;
        bus_cmd_t.searchFlag = searchFlag;
        bus_cmd_t.searchType = searchType;
        bus_cmd_t.channelSum = 1;
        bus_cmd_t.channelBuf[0] = 1;
        std::snprintf(bus_cmd_t.msgid, sizeof bus_cmd_t.msgid, "m-%d", ++requests);
        mqttSearchBusFlag.store(1);
        for (int pass = 0; pass < 6000; ++pass) {
            if (each_pass) each_pass();
            int r = get_all_bus_device();
            if (r != 0) {
                mqttSearchBusFlag.store(0);
                return r;
            }
            usleep(10000);  // a main-loop pass (100 ms on the board), long enough for the MCU's answers
        }
        return 0;
    }
    struct Found {
        uint16_t type;
        uint16_t addr;
        std::string sn;
    };
    std::vector<Found> registry(uint16_t channel) {
        std::vector<Found> v;
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        bus_channel_t* bc = find_bus_channel(channel);
        for (channel_device_t* d = bc ? bc->channel_device : nullptr; d; d = d->next)
            v.push_back({d->mDeviceInfor.mDevType, d->mDeviceInfor.mDevAddr, d->mDeviceInfor.devSn});
        std::sort(v.begin(), v.end(), [](const Found& a, const Found& b) { return a.addr < b.addr; });
        return v;
    }
    std::vector<uint8_t> sim_addresses() {
        std::vector<uint8_t> v;
        sim().with_bus(1, [&](orvsim::DaliBus& b, uint64_t) {
            for (auto& g : b.gear) v.push_back(g.short_addr);
        });
        std::sort(v.begin(), v.end());
        return v;
    }
    size_t sent(const std::string& prefix) { return sim().count(">> " + prefix); }
    int requests = 0;
};

const char* kClean = R"({"buses":[{"channel":1,"gear":[
  {"short":3,"type":6,"serial":"0102030405060708090A0B0C0D0E"},
  {"type":8},
  {"type":6}]}]})";

TEST_F(BusSearch, CleanBusIsAddressedRegisteredWithSerialsAndEnded) {
    start(kClean);
    EXPECT_EQ(run_search(0, 1), 1);
    // The addressed gear keeps 3; the two new ones get the lowest free addresses.
    EXPECT_EQ(sim_addresses(), (std::vector<uint8_t>{0, 1, 3}));
    auto found = registry(1);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].addr, 0);
    EXPECT_EQ(found[0].type, DEV_TYPE_CCT);  // the device type 8 gear
    EXPECT_EQ(found[1].type, DEV_TYPE_DIMMER);
    EXPECT_EQ(found[2].addr, 3);
    EXPECT_EQ(found[2].sn, "0102030405060708090A0B0C0D0E");
    // Stored: a restart finds the serial number again.
    char sn[32] = {};
    EXPECT_GT(get_sn_from_db(1, 3, 1, sn, sizeof sn), 0);
    EXPECT_STREQ(sn, "0102030405060708090A0B0C0D0E");
    // One search frame with serial numbers asked for, and the end of the search.
    EXPECT_EQ(sent("A7 7A 50 01 00 05 00 01 01 FF 18"), 1u);
    EXPECT_EQ(gDaliCmdFlagObj.onlineSearchDevice.load(), 0);
    EXPECT_EQ(dali_search_transaction_is_active(), 0);
}

TEST_F(BusSearch, SharedAddressesAreDeletedAndReassignedInAutoMode) {
    start(R"({"buses":[{"channel":1,"duplicates":true,"gear":[
      {"short":5,"type":6},{"short":5,"type":6},{"short":7,"type":6}]}]})");
    EXPECT_EQ(run_search(1, 1), 1);
    auto addrs = sim_addresses();
    EXPECT_EQ(std::set<uint8_t>(addrs.begin(), addrs.end()).size(), 3u)
        << "addresses still shared:\n" << transcript::join(transcript::exchange(sim()));
    EXPECT_EQ(sent("A7 7A 50 01 00 05 00 01 02 0B 00"), 1u);  // delete short address 5
    auto found = registry(1);
    ASSERT_EQ(found.size(), 3u) << transcript::join(transcript::exchange(sim()));
    std::set<uint16_t> reg;
    for (auto& f : found) reg.insert(f.addr);
    EXPECT_EQ(reg, std::set<uint16_t>(addrs.begin(), addrs.end()));
    EXPECT_EQ(duplicate_addr_count(), 0);
}

TEST_F(BusSearch, ManualSearchListsSharedAddressesWithoutDeleting) {
    start(R"({"buses":[{"channel":1,"duplicates":true,"gear":[
      {"short":5,"type":6},{"short":5,"type":6},{"short":7,"type":6}]}]})");
    EXPECT_EQ(run_search(0, 1), 1);
    EXPECT_EQ(sent("A7 7A 50 01 00 05 00 01 02"), 0u);  // nothing deleted
    EXPECT_EQ(sim_addresses(), (std::vector<uint8_t>{5, 5, 7}));
    auto found = registry(1);
    ASSERT_EQ(found.size(), 1u);  // only the gear with an address of its own
    EXPECT_EQ(found[0].addr, 7);
}

TEST_F(BusSearch, SecondSearchFindsTheSameInstallationAndCanRunAgain) {
    start(kClean);
    ASSERT_EQ(run_search(0, 1), 1);
    auto first = registry(1);
    ASSERT_EQ(run_search(0, 0), 1);  // gear and input devices
    auto second = registry(1);
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].addr, second[i].addr);
}

TEST_F(BusSearch, InputDevicesAreRegisteredPerInstanceWithTheirSerial) {
    start(R"({"buses":[{"channel":1,"gear":[{"type":6}],"inputs":[
      {"instances":[3,4]},{"instances":[1,1,1,1]},{"short":9,"instances":[1,1,1]}]}]})");
    EXPECT_EQ(run_search(0, 0), 1);
    std::vector<std::pair<uint16_t, uint16_t>> got;
    std::string motion_sn, light_sn;
    {
        std::lock_guard<std::recursive_mutex> lock(public_bus_device.mutex);
        for (channel_device_t* d = find_bus_channel(1)->channel_device; d; d = d->next) {
            got.emplace_back(d->mDeviceInfor.mDevType, d->mDeviceInfor.mDevAddr);
            if (d->mDeviceInfor.mDevType == DEV_TYPE_MOTION) motion_sn = d->mDeviceInfor.devSn;
            if (d->mDeviceInfor.mDevType == DEV_TYPE_ILLUMINANCE) light_sn = d->mDeviceInfor.devSn;
        }
    }
    std::sort(got.begin(), got.end());
    // The gear, both instances of the sensor at address 0, the four-key panel at 1; the
    // three-button device at 9 gives no record.
    EXPECT_EQ(got, (std::vector<std::pair<uint16_t, uint16_t>>{
                       {DEV_TYPE_DIMMER, 0}, {DEV_TYPE_MOTION, 0}, {DEV_TYPE_ILLUMINANCE, 0}, {DEV_TYPE_PANEL_4, 1}}));
    // One serial number for every instance at the address.
    EXPECT_EQ(motion_sn, "0000000000000000000000D20101");
    EXPECT_EQ(light_sn, motion_sn);
    // The defaults of the new sensor and panel reach the bus once the search has let go of it.
    auto seen = [&](const std::string& part) {
        return sim().wait_for(
            [&](const std::vector<orvsim::TranscriptLine>& lines) {
                for (auto& l : lines)
                    if (l.text.rfind(">> ", 0) == 0 && l.text.find(part) != std::string::npos) return true;
                return false;
            },
            3000);
    };
    EXPECT_TRUE(seen("00 01 01 00 62 01 00 62")) << transcript::join(transcript::exchange(sim()));  // motion events on
    EXPECT_TRUE(seen("00 01 C1 30 14 03 FF 00"));  // panel short-press time
    EXPECT_TRUE(seen("00 01 C1 30 05 03 FF 02"));  // panel long-press time
}

uint64_t g_fake_ms = 0;
uint64_t fake_clock() { return g_fake_ms += 30000; }  // 30 s per route call

TEST_F(BusSearch, ChannelTimeLimitAbortsTheSearchWhichCanThenRunAgain) {
    start(kClean);
    search_route_clock_set(fake_clock);
    EXPECT_EQ(run_search(0, 1), -1);
    search_route_clock_set(nullptr);
    // The abort ended the MCU's search and released everything it held.
    EXPECT_TRUE(wait_lines(">> A7 7A 50 F3 00 05 00 01 00 00 00", 1, 2000))
        << transcript::join(transcript::exchange(sim()));
    EXPECT_EQ(gDaliCmdFlagObj.onlineSearchDevice.load(), 0);
    EXPECT_EQ(dali_search_transaction_is_active(), 0);
    EXPECT_EQ(dali_search_bus_exclusive_is_active(), 0);
    EXPECT_EQ(run_search(0, 1), 1);
    EXPECT_EQ(registry(1).size(), 3u);
}

// A shared address that every automatic round reports again is redistributed three times; the
// next report ends the request with "conflictRetryLimit", and the search lets go of everything.
TEST_F(BusSearch, ConflictThatKeepsComingBackEndsWithTheRetryLimit) {
    start(kClean);
    int rounds_seen = 0;
    auto conflict = [&] {
        if (duplicate_addr_count() != 0) return;
        ++rounds_seen;
        duplicate_addr_t d{};
        d.address = 1;
        d.channel = 1;
        d.type = 1;
        std::snprintf(d.devType, sizeof d.devType, "%s", "dali");
        public_duplicate_addr_add(d, 0, 0);
    };
    logFrameInit();
    EXPECT_EQ(run_search(1, 1, conflict), -1);
    EXPECT_GE(rounds_seen, 4);  // the first report and three redistributions
    std::string logged;
    uint8_t line[FRAME_LOG_PAYLOAD + 1];
    uint16_t n = 0;
    uint8_t type = 0;
    while (logFrameRead(line, &n, &type) == FRAME_RING_OK) logged.append(reinterpret_cast<char*>(line), n);
    EXPECT_NE(logged.find("search aborted channel:1,reason:conflictRetryLimit"), std::string::npos) << logged;
    EXPECT_EQ(dali_search_transaction_is_active(), 0);
    EXPECT_EQ(dali_search_bus_exclusive_is_active(), 0);
    EXPECT_EQ(gDaliCmdFlagObj.onlineSearchDevice.load(), 0);
    EXPECT_TRUE(wait_lines(">> A7 7A 50 F3 00 05 00 01 00 00 00", 1, 2000));
    // A new request starts with fresh counters and ends normally.
    clear_all_duplicate_addr("dali");
    EXPECT_EQ(run_search(0, 1), 1);
}

}  // namespace
