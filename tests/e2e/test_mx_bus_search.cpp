// ORVANTIK-MX bus search as a user runs it: a Paho client sends "searchDev" to the real program,
// which searches the simulated single-bus MCU's bus of new gear, a shared short address, devices
// without serial numbers and an input device with two occupancy instances. The replies and the
// conflict report reach the client, the simulated gear end up on the addresses reported, the
// databases hold what was found, a restart lists the installation again and reads it from the
// bus, and an automatic search puts a lamp back on its address by its serial number.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "harness.h"
#include "mx_rig.h"
#include "paho_client.h"
#include "sim/sim_mcu.h"

using namespace std::chrono_literals;

namespace {

const std::string kSn = "02112233447D";

// Passes run five times as fast as on a board; the search's waits for the MCU (counted in
// passes) stay long enough for a loaded machine.
const std::map<std::string, std::string> kQuick = e2e::mx_env({{"ORVANTIK_TEST_LOOP_SLEEP_US", "2000"}});

std::string query(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                if (!out.empty()) out += "|";
                const unsigned char* t = sqlite3_column_text(st, 0);
                out += t ? reinterpret_cast<const char*>(t) : "";
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

std::string search(const std::string& msgId, const std::string& extra = "") {
    return R"({"cmd":"searchDev","gwSn":")" + kSn + R"(","msgId":")" + msgId +
           R"(","searchFlag":"busDevice","channel":[0])" + extra + "}";
}
std::string listing(const std::string& msgId) {
    return R"({"cmd":"searchDev","gwSn":")" + kSn + R"(","msgId":")" + msgId + R"(","searchFlag":"exited"})";
}
// The end of a search: the route's last reply carries no channel.
std::string finished(const std::string& msgId) {
    return "\"msgId\":\t\"" + msgId + "\",\n\t\"searchFlag\":\t\"busDevice\",\n\t\"gwSn\":\t\"" + kSn +
           "\",\n\t\"searchStatus\":\t1";
}

class MxBusSearch : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::mx_root_up(root, "02:11:22:33:44:7d", {"/tmp", "/usr", "/dev"});
        if (HasFatalFailure()) return;
        // No addressing search at start-up: the bus is commissioned by the app's request.
        root.write_file("/usr/enableDebug.json",
                        R"([{"debugType":"debugDaliGear","deugValue":0},{"debugType":"debugDaliDev","deugValue":0},)"
                        R"({"debugType":"devStatusInit","deugValue":1}])");
    }
    void TearDown() override {
        app.reset();
        proc.stop();
        if (sim) sim->stop();
        e2e::sh("ip link del br-lan");
    }
    void start_sim(const std::string& bus) {
        e2e::mx_sim_up(root, bus, &sim);
    }
    void start_gateway(e2e::Process& p) {
        ASSERT_TRUE(p.start(root, e2e::mx_binary(), {}, kQuick));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 30s)) << p.output().substr(0, 3000);
        // The start-up bus reads come first; a search asked for meanwhile would share the bus.
        ASSERT_TRUE(e2e::wait_until([&] { return p.output().find("entry main loop") != std::string::npos; }, 60s))
            << p.output().substr(0, 3000);
        app = std::make_unique<e2e::CollectingClient>("e2e-mx-app", kSn);
        ASSERT_TRUE(app->connect(0));
    }
    // Short addresses of the gear on the simulated bus, in bus order.
    std::vector<int> gear_addresses() {
        std::vector<int> out;
        sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t) {
            for (const auto& g : b.gear) out.push_back(g.short_addr == orvsim::DALI_MASK ? -1 : g.short_addr);
        });
        return out;
    }
    std::vector<int> input_addresses() {
        std::vector<int> out;
        sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t) {
            for (const auto& d : b.inputs) out.push_back(d.short_addr == orvsim::DALI_MASK ? -1 : d.short_addr);
        });
        return out;
    }

    e2e::Root root;
    e2e::Process proc;
    std::unique_ptr<orvsim::Simulator> sim;
    std::unique_ptr<e2e::CollectingClient> app;  // an app that sends commands and keeps every reply
};

// A lamp at 0, a new colour-temperature lamp, two lamps sharing address 5, a new lamp without a
// serial number; a new sensor with two occupancy instances and a new light sensor without one.
const char* kInstallation = R"({"buses":[{"channel":0,"duplicates":true,
  "gear":[{"short":0,"type":6,"serial":"0000000000001122334455667788"},
          {"type":8,"serial":"00000000000011223344556677AA"},
          {"short":5,"type":6},{"short":5,"type":6},
          {"type":6,"serial":false}],
  "inputs":[{"instances":[3,3]},{"instances":[4],"serial":false}]}]})";

TEST_F(MxBusSearch, SearchAddressesReportsConflictsStoresAndARestartReadsItBack) {
    start_sim(kInstallation);
    start_gateway(proc);

    ASSERT_TRUE(app->publish(search("s1")));
    ASSERT_TRUE(app->wait_for(finished("s1"), 120s)) << app->all() << proc.output().substr(0, 4000);
    const std::string r = app->all();

    // The new gear took the lowest free addresses; the two lamps on 5 still share it and the
    // requester was told.
    EXPECT_EQ(gear_addresses(), (std::vector<int>{0, 1, 5, 5, 2}));
    EXPECT_EQ(input_addresses(), (std::vector<int>{0, 1}));
    EXPECT_NE(r.find("\"cmd\":\t\"AddrConflicts\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"devType\":\t\"dali\",\n\t\t\t\"address\":\t5"), std::string::npos) << r;

    // Each device was reported as found, and the gear list after the gear phase names all three
    // lamps with their serial numbers (the one without a serial number with an empty text).
    EXPECT_NE(r.find("\"devSn\":\t\"1122334455667788\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"devSn\":\t\"11223344556677AA\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"devType\":\t\"0102\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t1"), std::string::npos) << r;
    EXPECT_EQ(r.find("\"address\":\t5,\n\t\t\t\"status\""), std::string::npos) << "a shared address was registered";
    // The sensor's two occupancy instances are two entries at address 0; the light sensor at 1.
    EXPECT_NE(r.find("\"devType\":\t\"020101\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t0"), std::string::npos) << r;
    EXPECT_NE(r.find("\"devType\":\t\"020102\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t0"), std::string::npos) << r;
    EXPECT_NE(r.find("\"devType\":\t\"0202\",\n\t\t\t\"channel\":\t0,\n\t\t\t\"address\":\t1"), std::string::npos) << r;

    // Stored: the lamps with their serial numbers, the sensor with its own.
    const std::string file = root.path("/devParamer.db");
    EXPECT_TRUE(e2e::wait_until(
        [&] { return query(file, "select count(*) from devParamerTable") == "3"; }, 10s))
        << query(file, "select address||':'||sn from devParamerTable");
    EXPECT_EQ(query(file, "select address||':'||sn from devParamerTable where sn<>'' order by address"),
              "0:1122334455667788|1:11223344556677AA");
    EXPECT_NE(query(file, "select count(*) from tb_dali2_sn where sn='0000000000D20001'"), "0");
    // New lamps had their parameters read from the bus, each lamp its status.
    EXPECT_GE(sim->count(">> A1 1A 70 83"), 3u);
    EXPECT_GE(sim->count(">> A1 1A 70 91 00 04 66 90 01 90"), 1u);

    // The listing names every device.
    app->forget();
    ASSERT_TRUE(app->publish(listing("l1")));
    ASSERT_TRUE(app->wait_for("\"searchStatus\":\t1,\n\t\"data\":\t[]", 20s)) << app->all();
    const std::string listed = app->all();
    for (const char* t : {"\"0101\"", "\"0102\"", "\"020101\"", "\"020102\"", "\"0202\""})
        EXPECT_NE(listed.find(t), std::string::npos) << t << listed;

    // A restart lists the same installation and reads the lamps from the bus.
    app.reset();
    proc.stop();
    sim->clear_transcript();
    e2e::Process again;
    start_gateway(again);
    ASSERT_TRUE(sim->wait_for(
        [](const std::vector<orvsim::TranscriptLine>& lines) {
            int n = 0;
            for (const auto& l : lines) n += l.text.rfind(">> A1 1A 70 91", 0) == 0;
            return n >= 3;
        },
        30000))
        << again.output().substr(0, 3000);
    ASSERT_TRUE(app->publish(listing("l2")));
    ASSERT_TRUE(app->wait_for("\"searchStatus\":\t1,\n\t\"data\":\t[]", 20s)) << app->all();
    EXPECT_NE(app->all().find("\"devSn\":\t\"11223344556677AA\""), std::string::npos) << app->all();
    EXPECT_NE(app->all().find("\"020102\""), std::string::npos) << app->all();
    again.stop();
}

TEST_F(MxBusSearch, AutomaticSearchPutsALampBackOnItsAddressBySerialNumber) {
    // Lamp A was commissioned at address 1; lamp B, brought in from elsewhere, also answers at 1.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root.path("/devParamer.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "create table devParamerTable (channel int,deviceType int,address int,fadeTime int,"
                           "fadeRate int,powerStatus int,systemFailStatus int,maxBrightness int,minBrightness int,"
                           "powerCCT int,systemFailCCT int,coolCCT int,warmCCT int,phyCoolCCT int,phyWarmCCT int,"
                           "standbyPower float,maxPower float,powerHSV text,systemFailHSV text,runningTime int,"
                           "tempMax int,sn text);"
                           "insert into devParamerTable values(0,257,0,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,"
                           "'00000000000000C0');"
                           "insert into devParamerTable values(0,257,1,3,7,254,254,800,1,0,0,0,0,0,0,0,0,'','',0,0,"
                           "'00000000000000A1');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    start_sim(R"({"buses":[{"channel":0,"duplicates":true,"gear":[
        {"name":"B","short":1,"type":6,"serial":"00000000000000000000000000B1"},
        {"name":"A","short":1,"type":6,"serial":"00000000000000000000000000A1"},
        {"name":"C","short":0,"type":6,"serial":"00000000000000000000000000C0"}]}]})");
    start_gateway(proc);

    ASSERT_TRUE(app->publish(search("r1", R"(,"AddrAssignment":"auto")")));
    ASSERT_TRUE(app->wait_for(finished("r1"), 180s)) << app->all() << proc.output().substr(0, 4000);
    // The MCU released the shared address and gave both lamps new ones; the move by serial
    // number brought A back to 1 and B to the address A had been given.
    EXPECT_EQ(gear_addresses(), (std::vector<int>{2, 1, 0}));
    const std::string r = app->all();
    EXPECT_NE(r.find("\"address\":\t1,\n\t\t\t\"status\":\t\"online\",\n\t\t\t\"name\":\t\"\",\n\t\t\t\"devSn\":\t"
                     "\"00000000000000A1\""),
              std::string::npos)
        << r;
    EXPECT_EQ(r.find("AddrConflicts"), std::string::npos) << r;
    // A kept what was stored for it; B is stored as found.
    const std::string file = root.path("/devParamer.db");
    EXPECT_EQ(query(file, "select address||':'||fadeTime||':'||maxBrightness from devParamerTable where "
                          "sn='00000000000000A1'"),
              "1:3:800");
    EXPECT_EQ(query(file, "select address from devParamerTable where sn='00000000000000B1'"), "2");
}

// A lamp commissioned with its own alarm thresholds (55 C, 100 h) is found again by a search: its
// thresholds stay stored and in its record, so its running time of 50 h raises no alarm.
TEST_F(MxBusSearch, ASearchKeepsTheStoredAlarmThresholds) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root.path("/devParamer.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           (std::string(e2e::mx_dev_paramer_table()) +
                            "insert into devParamerTable values(0,257,0,3,7,254,254,800,1,0,0,0,0,0,0,0,0,'','',0,0,"
                            "'00000000000000A1');"
                            "create table tb_threshold (deviceType int,channel int,address int,tempThreshold int,"
                            "runtimeThreshold int);"
                            "insert into tb_threshold values(257,0,0,55,100);")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    start_sim(R"({"buses":[{"channel":0,"gear":[
        {"name":"A","short":0,"type":6,"serial":"00000000000000000000000000A1"}]}]})");
    start_gateway(proc);

    ASSERT_TRUE(app->publish(search("t1", R"(,"searchType":"gear")")));
    ASSERT_TRUE(app->wait_for(finished("t1"), 120s)) << app->all() << proc.output().substr(0, 4000);
    const std::string file = root.path("/devParamer.db");
    EXPECT_EQ(query(file, "select address||':'||tempThreshold||':'||runtimeThreshold from tb_threshold"), "0:55:100");
    app->forget();
    ASSERT_TRUE(app->publish(R"({"cmd":"getDevParam","gwSn":")" + kSn +
                          R"(","msgId":"p1","devType":"0101","channel":0,"address":0,"fromBus":false})"));
    ASSERT_TRUE(app->wait_for("\"getDevParamRes\"", 20s)) << app->all();
    EXPECT_NE(app->all().find("\"runtimeThresholds\":\t100"), std::string::npos) << app->all();
    EXPECT_NE(app->all().find("\"tempThresholds\":\t55"), std::string::npos) << app->all();
}

// Two lamps whose search answers are one (equal random addresses): however often the MCU
// releases their shared address, they take one address again. The automatic search gives up
// searching again, ends, and reports the conflict; a stop in the middle of another search ends
// that one at once with its replies, and the next search runs.
TEST_F(MxBusSearch, UnresolvableConflictEndsTheSearchReportedAndAStopAnswersAndClears) {
    start_sim(R"({"buses":[{"channel":0,"duplicates":true,"gear":[
        {"short":0,"type":6},
        {"short":3,"type":6,"random":4660},{"short":3,"type":6,"random":4660}]}]})");
    start_gateway(proc);

    ASSERT_TRUE(app->publish(search("c1", R"(,"AddrAssignment":"auto","searchType":"gear")")));
    ASSERT_TRUE(app->wait_for(finished("c1"), 240s)) << app->all() << proc.output().substr(0, 4000);
    const std::string r = app->all();
    EXPECT_NE(r.find("\"cmd\":\t\"AddrConflicts\""), std::string::npos) << r;
    const std::vector<int> addrs = gear_addresses();
    ASSERT_EQ(addrs.size(), 3u);
    // The two still answer as one (on one address, or on none after its last release), and the
    // requester has the address they were found on.
    EXPECT_EQ(addrs[1], addrs[2]);
    EXPECT_NE(r.find("\"devType\":\t\"dali\",\n\t\t\t\"address\":\t"), std::string::npos) << r;
    if (addrs[1] >= 0) {
        EXPECT_NE(r.find("\"devType\":\t\"dali\",\n\t\t\t\"address\":\t" + std::to_string(addrs[1])),
                  std::string::npos)
            << r;
    }

    // A stop while a search runs: the stop reply, the search's last reply, and the gateway is
    // free for the next search.
    app->forget();
    ASSERT_TRUE(app->publish(search("c2")));
    ASSERT_TRUE(sim->wait_for(
        [](const std::vector<orvsim::TranscriptLine>& lines) {
            for (const auto& l : lines)
                if (l.text.rfind(">> A7 7A 50 01 00 05 00 00 01 FF 10", 0) == 0) return true;
            return false;
        },
        30000));
    ASSERT_TRUE(app->publish(R"({"cmd":"searchDev","gwSn":")" + kSn + R"(","msgId":"c3","searchFlag":"stop"})"));
    ASSERT_TRUE(app->wait_for("\"searchFlag\":\t\"stop\"", 20s)) << app->all();
    ASSERT_TRUE(app->wait_for(finished("c2"), 60s)) << app->all();
    EXPECT_GE(sim->count(">> A7 7A 50 F3 00 05 00 00 00 00 00"), 1u);
    app->forget();
    ASSERT_TRUE(app->publish(search("c4", R"(,"searchType":"gear")")));
    ASSERT_TRUE(app->wait_for(finished("c4"), 120s)) << app->all();
    EXPECT_EQ(app->all().find("\"searchStatus\":\t2"), std::string::npos) << "refused as busy: " << app->all();
}

}  // namespace
