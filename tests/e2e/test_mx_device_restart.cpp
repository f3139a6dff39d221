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
#include "mx_rig.h"
#include "sim/sim_mcu.h"

namespace {

using e2e::sh;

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
        e2e::mx_root_up(root, "02:11:22:33:44:7c", {"/tmp", "/usr", "/dev"});
        if (HasFatalFailure()) return;
        e2e::db_exec(root.path("/devParamer.db"), kOldFile);
        if (HasFatalFailure()) return;
        e2e::mx_sim_up(root, R"({"buses":[{"channel":0,"gear":[{"short":1,"type":8,"level":0}]}]})", &sim);
    }
    void TearDown() override {
        proc.stop();
        if (sim) sim->stop();
        sh("ip link del br-lan");
    }
    bool start() {
        return proc.start(root, e2e::mx_binary(), {},
                          e2e::mx_env());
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
    EXPECT_EQ(e2e::db_text(file, "pragma integrity_check"), "ok");
    EXPECT_EQ(e2e::db_text(root.path("/device.db"), "pragma integrity_check"), "ok");
    EXPECT_EQ(e2e::db_text(file, "select count(*) from devParamerTable"), "3");
    EXPECT_EQ(e2e::db_text(file, "select count(*) from tb_dali2_sn"), "2");
    EXPECT_EQ(e2e::db_text(file, "select count(*) from devParamerTable where drivingCurrent = 0"), "3");
    EXPECT_EQ(e2e::db_text(file, "select count(*) from pragma_table_info('tb_threshold')"), "5");

    // A new start finds every device again.
    e2e::Process again;
    ASSERT_TRUE(again.start(root, e2e::mx_binary(), {},
                            e2e::mx_env()));
    const bool back = e2e::wait_until(
        [&] {
            const std::string out = again.output();
            return e2e::count_of(out, "###############new channel:0") == 6 &&
                   out.find("paramer sn:0011223344556600,isUniqueId:1") != std::string::npos;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(back) << again.output().substr(0, 4000);
    again.stop();
    EXPECT_EQ(e2e::db_text(file, "pragma integrity_check"), "ok");
    EXPECT_EQ(e2e::db_text(file, "select count(*) from devParamerTable"), "3");
}

}  // namespace
