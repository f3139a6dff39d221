// Energy end to end: counter readings of a simulated gear on both sides of an hour or a day
// boundary of the gateway's (shifted) clock are stored per hour, day, month and year; getEnergy
// over MQTT reads them back after a kill -9 and a restart, and nothing is counted twice. Rows are
// written once per 15-minute slot (and once in minutes 57-59), so each step below feeds its slot's
// first total.
#include <cjson/cJSON.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

struct Boundary {
    const char* name;
    const char* start;    // the gateway's clock at its first start
    const char* restart;  // and at the start after the kill, a minute before a slot begins
    int before_day, before_hour, after_day, after_hour;
};

void PrintTo(const Boundary& b, std::ostream* os) { *os << b.name; }

const Boundary kBoundaries[] = {
    {"hour", "2026-03-02 10:58:00", "2026-03-02 11:14:00", 2, 10, 2, 11},
    {"day", "2026-03-02 23:58:00", "2026-03-03 00:14:00", 2, 23, 3, 0},
};

class EnergyStore : public LightingE2E, public ::testing::WithParamInterface<Boundary> {
protected:
    void prepare_root() override {
        started_ = std::chrono::steady_clock::now();
        // No standby or dimming estimate: what is stored is what the counter said.
        exec(root.path("/DALI/devParamer.db"), "update devParamerTable set standbyPower=0, maxPower=0;");
        if (access(e2e::kFaketimeLib, R_OK) != 0) return;
        gw_env = e2e::faketime_env(GetParam().start);
        gw_env["ORVANTIK_TEST_POLL_WAIT_CALLS"] = "5";
    }
    // The gateway's clock, in seconds after its start time (it starts a little after started_).
    double gateway_seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }
    // An energy-bank answer of gear 0 on channel 0: the counter in tenths of a Wh.
    void reading(int tenths) {
        sim->send_frame(0x2201, {0x00, 0x00, 0x01, 0x34, 0xCB, 0x04, 0xFF, 0x00, 0x00, 0x00,
                                 static_cast<uint8_t>(tenths >> 16), static_cast<uint8_t>(tenths >> 8),
                                 static_cast<uint8_t>(tenths)});
    }
    // Feeds the counter from..to in small steps (each within what a gear can use meanwhile).
    void feed(int from, int to) {
        for (int t = from; t <= to; t += 5) {
            reading(t);
            std::this_thread::sleep_for(300ms);
        }
    }

    struct Read {
        std::string year, month, day;
        std::string hour[24];
    };
    Read read(int day) {
        Read out;
        const std::string r = reply_to(
            R"({"cmd":"getEnergy","msgId":"e","data":[{"devType":"0101","channel":0,"address":0,"condition":{"year":2026,"month":3,"day":)" +
            std::to_string(day) + R"(,"hour":[]}}]})");
        cJSON* j = cJSON_Parse(r.c_str());
        cJSON* o = cJSON_GetArrayItem(cJSON_GetObjectItem(j, "data"), 0);
        auto value = [&](const char* key) {
            cJSON* v = cJSON_GetObjectItem(cJSON_GetObjectItem(o, key), "value");
            return std::string(cJSON_IsString(v) ? v->valuestring : "");
        };
        out.year = value("yearEnergy");
        out.month = value("monthEnergy");
        out.day = value("dayEnergy");
        cJSON* h = nullptr;
        cJSON_ArrayForEach(h, cJSON_GetObjectItem(o, "hourEnergy")) {
            cJSON* t = cJSON_GetObjectItem(h, "time");
            cJSON* v = cJSON_GetObjectItem(h, "value");
            if (cJSON_IsNumber(t) && t->valueint >= 0 && t->valueint < 24 && cJSON_IsString(v))
                out.hour[t->valueint] = v->valuestring;
        }
        cJSON_Delete(j);
        return out;
    }

    std::chrono::steady_clock::time_point started_;
};

TEST_P(EnergyStore, TotalsAcrossTheBoundarySurviveKillAndRestart) {
    if (gw_env.empty()) GTEST_SKIP() << "libfaketime missing";
    const Boundary& b = GetParam();
    // Before the boundary: 1 Wh after the baseline reading, in one step (minutes 58-59 are one slot).
    feed(50000, 50000);
    feed(50010, 50010);
    ASSERT_TRUE(e2e::wait_until([&] { return read(b.before_day).hour[b.before_hour] == "1.00"; }, 60s))
        << root.read_file("/DALI/log/gateway.log");
    ASSERT_LT(gateway_seconds(), 115) << "the boundary came before the first readings were stored";
    // After it: the new period's first pass inserts its rows at once; then 2 Wh in one reading,
    // the first total of the new slot.
    ASSERT_TRUE(e2e::wait_until([&] { return gateway_seconds() > 120; }, 150s));
    ASSERT_TRUE(e2e::wait_until([&] { return read(b.after_day).hour[b.after_hour] == "0.00"; }, 60s))
        << root.read_file("/DALI/log/gateway.log");
    reading(50030);
    ASSERT_TRUE(e2e::wait_until([&] { return read(b.after_day).year == "3.00"; }, 60s))
        << root.read_file("/DALI/log/gateway.log");
    // Killed at once: the reading's pass has stored the totals (the year row comes last).
    ASSERT_EQ(kill(gw.pid(), SIGKILL), 0);
    gw_env["FAKETIME"] = std::string("@") + b.restart;
    const auto restart_began = std::chrono::steady_clock::now();
    restart_gateway();

    Read before = read(b.before_day), after = read(b.after_day);
    EXPECT_EQ(before.hour[b.before_hour], "1.00");
    EXPECT_EQ(after.hour[b.after_hour], "2.00");
    EXPECT_EQ(before.day, b.before_day == b.after_day ? "3.00" : "1.00");
    EXPECT_EQ(after.day, b.before_day == b.after_day ? "3.00" : "2.00");
    EXPECT_EQ(after.month, "3.00");
    EXPECT_EQ(after.year, "3.00");

    // After the restart the first reading is only a baseline: 0.5 Wh more is counted once, stored
    // by the first pass of the next slot at the latest.
    feed(50030, 50030);
    feed(50035, 50035);
    ASSERT_LT(std::chrono::steady_clock::now() - restart_began, 50s) << "the restart took most of the slot";
    auto wh = [](const std::string& v) { return v.empty() ? 0.0 : std::stod(v); };
    ASSERT_TRUE(e2e::wait_until([&] { return wh(read(b.after_day).year) >= 3.5; }, 150s))
        << root.read_file("/DALI/log/gateway.log");
    // Once, not twice (a standby estimate of the waiting time may add a hundredth or so).
    after = read(b.after_day);
    auto once = [&](const std::string& v, double want) { return wh(v) >= want && wh(v) < want + 0.5; };
    EXPECT_TRUE(once(after.year, 3.5)) << after.year;
    EXPECT_TRUE(once(after.month, 3.5)) << after.month;
    EXPECT_TRUE(once(after.day, b.before_day == b.after_day ? 3.5 : 2.5)) << after.day;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, EnergyStore, ::testing::ValuesIn(kBoundaries),
                         [](const ::testing::TestParamInfo<Boundary>& i) { return std::string(i.param.name); });

}  // namespace
