// The real ORVANTIK-QUATT with a stored installation against orvantik-sim: energy-bank and
// diagnostics answers from the simulated bus reach a real MQTT subscriber as the exact
// "reportEnergy" and "alarmCodeReport" texts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"

using namespace std::chrono_literals;

namespace {

// The gateway serial number a report carries.
std::string sn_of(const std::string& text) {
    const std::string key = "\"gwSn\":\"";
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return text.substr(at, text.find('"', at) - at);
}

// One stored colour-temperature gear on channel 1, short address 3, as devParamer.db keeps it.
void store_installation(const e2e::Root& root) {
    root.mkdir("/DALI");
    root.write_file("/DALI/gwBus.json", "{\"busNumber\": 4}");
    // Plain broker without generated logins, so the test's subscriber needs none.
    root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root.path("/DALI/devParamer.db").c_str(), &db), SQLITE_OK);
    const char* sql =
        "create table if not exists devParamerTable (channel int,deviceType int,address int,"
        "fadeTime int,fadeRate int,powerStatus int,systemFailStatus int,maxBrightness int,"
        "minBrightness int,powerCCT int,systemFailCCT int,coolCCT int,warmCCT int,"
        "phyCoolCCT int,phyWarmCCT int,cctStep int,standbyPower float,maxPower float,"
        "powerHSV text,systemFailHSV text,runningTime int,runningTimeThreshold int,"
        "tempMax int,sn text,drivingCurrent int default 0);"
        "insert into devParamerTable values (1,258,3,0,7,254,254,1000,10,0,0,6500,2700,6500,2700,0,0.1,60,"
        "'','',15552000,15552000,50,'0000000000000000000000000003',0);";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

struct Bench {
    e2e::Root root;
    e2e::Process sim, gw, sub;

    bool start() {
        std::vector<std::string> args = {"--root",  root.dir(), "--log", root.path("/sim.log"), "--quiet",
                                         "--control", root.path("/sim.ctl"),
                                         "--bus",   e2e::source_dir() + "/sim/buses/demo.json"};
        if (!sim.start(root, e2e::sim_binary(), args)) return false;
        if (!e2e::wait_until([&] { return root.exists("/dev/ttyS2") && root.exists("/sim.ctl"); }, 5s)) return false;
        return gw.start(root, e2e::quatt_binary(), {},
                        {{"ORVANTIK_TEST_LOG_ROUND_US", "200"}, {"ORVANTIK_TEST_NET_RETRY_US", "1000"}});
    }
    std::string gw_log() const { return root.read_file("/DALI/log/gateway.log"); }
    void control(const std::string& line) { std::ofstream(root.path("/sim.ctl")) << line << "\n"; }
    ~Bench() {
        sub.stop();
        gw.stop();
        sim.stop();
    }
};

// The text with the values of "msgId" and "time" (local clock) replaced by T.
std::string without_times(std::string s) {
    for (const char* key : {"\"msgId\":\"", "\"time\":\""}) {
        size_t at = s.find(key);
        if (at == std::string::npos) continue;
        at += strlen(key);
        size_t end = s.find('"', at);
        if (end != std::string::npos) s.replace(at, end - at, "T");
    }
    return s;
}

}  // namespace

TEST(DeviceReports, EnergyAndAlarmAnswersReachAnMqttSubscriber) {
    Bench b;
    store_installation(b.root);
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(e2e::wait_until([&] { return b.gw_log().find("UART2 MCU communication ready") != std::string::npos; },
                                30s))
        << b.gw_log() << b.gw.output();
    // The reply topic without the serial number: every subscriber receives the reports.
    const std::string topic = "/client/reciver/";
    ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 30s)) << b.gw_log();
    // Subscribe and keep every message.
    ASSERT_TRUE(b.sub.start(b.root, "/usr/bin/mosquitto_sub",
                            {"-h", "127.0.0.1", "-p", "1883", "-t", topic, "-q", "0", "-i", "decode-e2e"}));
    // The subscriber is in once a published report reaches it; the first energy reading only
    // sets the baseline, so the baseline frame is repeated until a later one is reported.
    auto reading = [&](int tenths) {
        char hex[16];
        snprintf(hex, sizeof hex, "%02X %02X %02X", (tenths >> 16) & 0xFF, (tenths >> 8) & 0xFF, tenths & 0xFF);
        b.control(std::string("frame 2201 00 01 07 34 CB 04 FF 00 00 00 ") + hex);
    };
    reading(50000);  // 5000.0 Wh (exponent -1)
    std::string energy;
    for (int i = 1; i <= 60 && energy.empty(); ++i) {
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(b.sub.running()) << b.sub.output();
        reading(50000 + i);  // each step 0.1 Wh more

        std::string out = b.sub.output();
        auto at = out.find("reportEnergy");
        if (at != std::string::npos) energy = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
    }
    ASSERT_FALSE(energy.empty()) << b.sub.output() << b.gw_log() << b.root.read_file("/sim.log");
    const std::string sn = sn_of(energy);
    EXPECT_EQ(sn.size(), 12u) << energy;
    EXPECT_EQ(without_times(energy), "{\"msgId\":\"T\",\"gwSn\":\"" + sn +
                                         "\",\"cmd\":\"reportEnergy\",\"data\":{\"devType\":\"0102\",\"channel\":1,"
                                         "\"address\":3,\"property\":[{\"dpid\":30,\"value\":\"0.100\",\"time\":\"T\"}]}}");

    // Gear diagnostics: failure condition and count; 180 days and a temperature of 75 C.
    b.control("frame 2201 00 01 07 35 CD 03 00 ED 4E 00 00 00 00 00 00 32 00 01 03 00 00 00 00 00 00 00 00 00 00 87 "
              "00 00");
    std::string alarm;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            std::string out = b.sub.output();
            auto at = out.find("alarmCodeReport");
            if (at == std::string::npos) return false;
            alarm = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
            return true;
        },
        10s))
        << b.sub.output();
    EXPECT_EQ(without_times(alarm),
              "{\"msgId\":\"T\",\"gwSn\":\"" + sn +
                  "\",\"cmd\":\"alarmCodeReport\",\"time\":\"T\",\"data\":{\"devType\":\"0102\",\"channel\":1,"
                  "\"address\":3,\"alarmCode\":[{\"code\":\"gearFailure\"},{\"code\":\"gearFailureNumber\"},{\"code\":"
                  "\"gearRunningTime\",\"value\":15552000},{\"code\":\"overTemperature\",\"value\":75}]}}");
    EXPECT_TRUE(b.gw.running());
}
