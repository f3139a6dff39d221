// ORVANTIK-MX end to end with its device databases: a parameter file of an older layout is
// upgraded at start-up without losing a row, every stored lamp and input device is rebuilt,
// the default colour-temperature step reaches the simulated MCU, and after kill -9 and a new
// start the files are sound and every device is back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "db_util.h"
#include "harness.h"
#include "sim/sim_mcu.h"

namespace {

using e2e::sh;

std::string query(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
            sqlite3_column_text(st, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// Three lamps and two input devices as an older program version stored them.
const std::string kOldFile = std::string(e2e::mx_dev_paramer_table()) +
    "insert into devParamerTable values(0,257,0,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'0011223344556600');"
    "insert into devParamerTable values(0,258,1,0,7,254,254,1000,1,0,0,6500,2700,0,0,0,0,'','',0,0,'0011223344556601');"
    "insert into devParamerTable values(0,262,2,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');"
    "create table tb_dali2_sn (channel int,deviceType int,address int,sn text);"
    "insert into tb_dali2_sn values(0,513,5,'A1B2C3D4E5F60718');"
    "insert into tb_dali2_sn values(0,769,6,'FFEEDDCCBBAA9988');";

class MxDeviceRestart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(e2e::mx_binary().empty());
        ASSERT_TRUE(e2e::brlan_setup("02:11:22:33:44:7c", true));
        root.add_stub("/etc/init.d/brisvelScript");
        root.mkdir("/tmp");
        root.mkdir("/usr");
        root.mkdir("/dev");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(root.path("/devParamer.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kOldFile.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS1");
        o.variant = orvsim::variant_mx();
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim->load_json(R"({"buses":[{"channel":0,"gear":[{"short":1,"type":8,"level":0}]}]})", &err))
            << err;
        ASSERT_TRUE(sim->start(&err)) << err;
    }
    void TearDown() override {
        proc.stop();
        if (sim) sim->stop();
        sh("ip link del br-lan");
    }
    bool start() {
        return proc.start(root, e2e::mx_binary(), {},
                          {{"ORVANTIK_TEST_LOOP_SLEEP_US", "1000"}, {"ORVANTIK_TEST_UART_INIT_WAIT_US", "0"},
                           {"ORVANTIK_TEST_STARTUP_WAIT_US", "1000"}});
    }
    // Every stored device was rebuilt (one start-up line per record).
    bool all_back() {
        const std::string out = proc.output();
        return e2e::count_of(out, "###############new channel:0") == 6 &&
               out.find("paramer sn:0011223344556601,isUniqueId:1") != std::string::npos &&
               out.find("paramer sn:A1B2C3D4E5F60718,isUniqueId:1") != std::string::npos &&
               out.find("paramer sn:FFEEDDCCBBAA9988,isUniqueId:1") != std::string::npos;
    }

    e2e::Root root;
    e2e::Process proc;
    std::unique_ptr<orvsim::Simulator> sim;
};

TEST_F(MxDeviceRestart, OlderFileUpgradesAndEveryDeviceSurvivesKillAndRestart) {
    ASSERT_TRUE(start());
    // Three lamps, the motion sensor with its light instance, the panel.
    ASSERT_TRUE(e2e::wait_until([&] { return all_back(); }, std::chrono::seconds(30))) << proc.output().substr(0, 4000);
    // No stored step: the default step goes to every lamp over the link.
    ASSERT_TRUE(sim->wait_for(
        [](const std::vector<orvsim::TranscriptLine>& lines) {
            for (const auto& l : lines)
                if (l.text.rfind(">> A1 1A 1F 02 00 0A 00 00 A3 08 C1 08 FF EF FF EF", 0) == 0) return true;
            return false;
        },
        20000));
    EXPECT_TRUE(root.exists("/device.db"));

    kill(proc.pid(), SIGKILL);
    e2e::wait_until([&] { return !proc.running(); });
    const std::string file = root.path("/devParamer.db");
    EXPECT_EQ(query(file, "pragma integrity_check"), "ok");
    EXPECT_EQ(query(root.path("/device.db"), "pragma integrity_check"), "ok");
    EXPECT_EQ(query(file, "select count(*) from devParamerTable"), "3");
    EXPECT_EQ(query(file, "select count(*) from tb_dali2_sn"), "2");
    EXPECT_EQ(query(file, "select count(*) from devParamerTable where drivingCurrent = 0"), "3");
    EXPECT_EQ(query(file, "select count(*) from pragma_table_info('tb_threshold')"), "5");

    // A new start finds every device again.
    e2e::Process again;
    ASSERT_TRUE(again.start(root, e2e::mx_binary(), {},
                            {{"ORVANTIK_TEST_LOOP_SLEEP_US", "1000"}, {"ORVANTIK_TEST_UART_INIT_WAIT_US", "0"},
                             {"ORVANTIK_TEST_STARTUP_WAIT_US", "1000"}}));
    const bool back = e2e::wait_until(
        [&] {
            const std::string out = again.output();
            return e2e::count_of(out, "###############new channel:0") == 6 &&
                   out.find("paramer sn:0011223344556600,isUniqueId:1") != std::string::npos;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(back) << again.output().substr(0, 4000);
    again.stop();
    EXPECT_EQ(query(file, "pragma integrity_check"), "ok");
    EXPECT_EQ(query(file, "select count(*) from devParamerTable"), "3");
}

}  // namespace
