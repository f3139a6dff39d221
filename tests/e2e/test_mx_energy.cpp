// ORVANTIK-MX end to end with the simulated single-bus MCU and a real MQTT client: the poll
// route's schedule at the simulator (each cycle reads the lamps' levels before it polls them),
// and a lamp whose energy meter rises: the rise is reported as "reportEnergy", its four period
// values land in the real energy database, "getEnergy" reads them back, also after a restart,
// and a poll step that measured no energy reports and stores nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "db_util.h"
#include "harness.h"
#include "paho_client.h"
#include "mx_rig.h"
#include "sim/sim_mcu.h"

namespace {

using e2e::sh;

const char* kSn = "02112233447E";

// A dimmer at address 1, as a search stored it.
const std::string kDevices =
    std::string(e2e::mx_dev_paramer_table()) +
    "insert into devParamerTable values(0,257,1,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'0000000000000001');";

// Frames of the poll at the lamp (short address 1): its level read, its status query and the
// alarm read that ends its energy step.
const std::string kLevelRead = ">> A1 1A 21 01 00 07 00 00 03 06 00 A0 00";
const std::string kStatusQuery = ">> A1 1A 70 91 00 04 66 90 03 90";
const std::string kAlarmRead = ">> A1 1A 70 92 00 05 35 CD 04 19 03";

class MxEnergy : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::mx_root_up(root, "02:11:22:33:44:7e", {"/tmp", "/usr", "/dev", "/mnt"});
        if (HasFatalFailure()) return;
        e2e::db_exec(root.path("/devParamer.db"), kDevices);
        e2e::db_exec(root.path("/udpPrivatePwd.db"),
                     "create table tb_ha_pwd_time(mqttfd int, username text, passwd text, privatePwd text, sTime int);"
                     "insert into tb_ha_pwd_time values(0, 'ha-user', 'ha-pass', '', 0);");
        e2e::mx_sim_up(root, R"({"buses":[{"channel":0,"gear":[{"short":1,"type":6,"level":254}]}]})", &sim,
                       [&] { set_meter(1000); });
    }
    void TearDown() override {
        proc.stop();
        if (sim) sim->stop();
        sh("ip link del br-lan");
    }
    void set_meter(uint64_t wh) {
        sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t) {
            b.find(1)->energy_scale = 0;
            b.find(1)->energy_counter = wh;
        });
    }
    void start_gateway(e2e::PahoClient& client) {
        ASSERT_TRUE(proc.start(root, e2e::mx_binary(), {},
                               e2e::mx_env({{"ORVANTIK_TEST_MX_POLL_WARMUP_CALLS", "5"}})));
        ASSERT_TRUE(e2e::wait_until([&] { return proc.output().find("entry main loop") != std::string::npos; },
                                    std::chrono::seconds(30)))
            << proc.output().substr(0, 4000);
        ASSERT_TRUE(e2e::wait_until([&] { return client.connect_with("ha-user", "ha-pass") == 0; },
                                    std::chrono::seconds(20)));
        ASSERT_EQ(client.subscribe_replies(1), 0);
    }
    // Waits until the poll has sent `frame` n more times from now on.
    bool frames_after_now(const std::string& frame, size_t n) {
        const size_t start = sim->count(frame);
        return e2e::wait_until([&] { return sim->count(frame) >= start + n; }, std::chrono::seconds(60));
    }
    // The next "reportEnergy" that arrives, "" when none came in time; other messages are skipped.
    std::string next_report(e2e::PahoClient& client, int seconds = 60) {
        return client.next_matching(e2e::holding("\"reportEnergy\""), seconds * 1000);
    }
    // The "getEnergyRes" reply; *reports counts the "reportEnergy" messages that came before it.
    std::string get_energy(e2e::PahoClient& client, const std::string& condition, int* reports = nullptr) {
        const std::string req = std::string(R"({"cmd":"getEnergy","gwSn":")") + kSn +
                                R"(","msgId":"e1","data":[{"devType":"0101","channel":0,"address":1,"condition":)" +
                                condition + "}]}";
        if (!client.publish(req)) return "";
        auto answer = [&](const std::string& m) {
            if (reports && m.find("\"reportEnergy\"") != std::string::npos) ++*reports;
            return m.find("\"getEnergyRes\"") != std::string::npos;
        };
        return client.next_matching(answer, 10000);
    }
    std::string rows(const std::string& table) {
        std::string out;
        sqlite3* db = nullptr;
        if (sqlite3_open(root.path("/mnt/energySql.db").c_str(), &db) != SQLITE_OK) return out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, ("select year,month,day,hour,value from \"" + table + "\" order by rowid").c_str(),
                               -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                out += std::to_string(sqlite3_column_int(st, 0)) + "," + std::to_string(sqlite3_column_int(st, 1)) +
                       "," + std::to_string(sqlite3_column_int(st, 2)) + "," +
                       std::to_string(sqlite3_column_int(st, 3)) + "=" +
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 4)) + ";";
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    // The end of the gateway's output and of the simulator's transcript, for a failure message.
    std::string tail() {
        const std::string out = proc.output();
        std::string t;
        const auto lines = sim->transcript_text();
        for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) t += lines[i] + "\n";
        return out.substr(out.size() > 4000 ? out.size() - 4000 : 0) + "\n--- simulator:\n" + t;
    }

    e2e::Root root;
    e2e::Process proc;
    std::unique_ptr<orvsim::Simulator> sim;
};

TEST_F(MxEnergy, EachPollCycleReadsTheLevelsBeforeItPolls) {
    e2e::PahoClient client{"mx-energy-poll", kSn};
    start_gateway(client);
    ASSERT_TRUE(frames_after_now(kStatusQuery, 3)) << tail();
    // Between two status queries of the lamp lies the next cycle's warm-up and initial level read.
    std::vector<std::string> frames;
    for (const auto& l : sim->transcript_text())
        if (l.find(kLevelRead) != std::string::npos) frames.push_back("level");
        else if (l.find(kStatusQuery) != std::string::npos) frames.push_back("status");
    size_t last = frames.size();
    while (last > 0 && frames[last - 1] != "status") --last;
    size_t before = last - 1;
    while (before > 0 && frames[before - 1] != "status") --before;
    ASSERT_GT(before, 0u);
    std::string between;
    for (size_t i = before; i + 1 < last; ++i) between += frames[i] + " ";
    EXPECT_EQ(between, "level ") << "one level read of the one lamp between two polls of it";
}

TEST_F(MxEnergy, MeterRiseIsReportedStoredAndReadBackAlsoAfterARestart) {
    e2e::PahoClient client{"mx-energy", kSn};
    start_gateway(client);
    // The first meter reading only sets the baseline: an energy step with nothing measured and no
    // period begun reports nothing and stores nothing. Its alarm read follows the step; the
    // getEnergy reply comes after anything the step would have published.
    ASSERT_TRUE(frames_after_now(kAlarmRead, 2)) << tail();
    int reports = 0;
    ASSERT_FALSE(get_energy(client, R"({"year":2000})", &reports).empty());
    EXPECT_EQ(reports, 0);
    // Only the zero rows the start-up read-back created for today are there.
    const time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    char today[32];
    snprintf(today, sizeof today, "%04d01010001", lt.tm_year + 1900);
    const std::string before = rows(today);
    EXPECT_EQ(e2e::count_of(before, ";"), 4u) << before;
    EXPECT_EQ(e2e::count_of(before, "=0.0;"), 4u) << before;

    set_meter(1005);
    const std::string report = next_report(client);
    ASSERT_FALSE(report.empty()) << tail();
    const std::string head = std::string(R"({"cmd":"reportEnergy","gwSn":")") + kSn +
                             R"(","data":{"devType":"0101","channel":0,"address":1,"property":[{"dpid":30,"value":"5.00","time":")";
    ASSERT_EQ(report.rfind(head, 0), 0u) << report;
    // "time":"YYYY-MM-DD hh:mm:ss"
    const std::string when = report.substr(head.size(), 19);
    const int year = std::stoi(when.substr(0, 4)), month = std::stoi(when.substr(5, 2)),
              day = std::stoi(when.substr(8, 2)), hour = std::stoi(when.substr(11, 2));
    char table[32];
    snprintf(table, sizeof table, "%04d01010001", year);
    const std::string ymd = std::to_string(year) + "," + std::to_string(month) + "," + std::to_string(day);
    // The four period values are stored right after the report goes out.
    const std::vector<std::string> want{ymd + "," + std::to_string(hour) + "=5.0;", ymd + ",24=5.0;",
                                        std::to_string(year) + "," + std::to_string(month) + ",0,0=5.0;",
                                        std::to_string(year) + ",0,0,0=5.0;"};
    std::string stored;
    EXPECT_TRUE(e2e::wait_until(
        [&] {
            stored = rows(table);
            for (const auto& w : want)
                if (stored.find(w) == std::string::npos) return false;
            return e2e::count_of(stored, ";") == 4;
        },
        std::chrono::seconds(20)))
        << stored;

    const std::string condition = "{\"year\":" + std::to_string(year) + ",\"month\":" + std::to_string(month) +
                                  ",\"day\":" + std::to_string(day) + ",\"hour\":[" + std::to_string(hour) + "]}";
    // The reply without its layout blanks (no value here holds a blank).
    auto compact = [](std::string t) {
        std::string out;
        for (char c : t)
            if (c != ' ' && c != '\t' && c != '\n') out += c;
        return out;
    };
    auto check = [&](const std::string& reply) {
        const std::string r = compact(reply);
        auto period = [](const char* key, int time) {
            return std::string("\"") + key + "\":{\"time\":" + std::to_string(time) + ",\"value\":\"5.00\"}";
        };
        EXPECT_NE(r.find(R"("devType":"0101","channel":0,"address":1,)" + period("yearEnergy", year) + "," +
                         period("monthEnergy", month) + "," + period("dayEnergy", day) +
                         ",\"hourEnergy\":[{\"time\":" + std::to_string(hour) + ",\"value\":\"5.00\"}]"),
                  std::string::npos)
            << reply;
    };
    check(get_energy(client, condition));

    // A new start reads the stored values back into the lamp's record: the next rise adds to them.
    proc.stop();
    e2e::PahoClient again{"mx-energy-2", kSn};
    start_gateway(again);
    check(get_energy(again, condition));
    ASSERT_TRUE(frames_after_now(kAlarmRead, 1));
    set_meter(1007);
    std::string later;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            later = next_report(again, 5);
            return later.find(R"("value":"7.00")") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << later;
}

}  // namespace
