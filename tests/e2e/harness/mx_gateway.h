// Fixture of the single-bus end-to-end command tests: the real ORVANTIK-MX in its br-lan
// namespace against the simulator in single-bus mode, with gear stored in the device parameter
// database, and a Paho client on the reply topic. A fixture may add files to the root and
// variables to the program's environment before the start; restart() stops and starts the
// program on the same root.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "db_util.h"
#include "harness.h"
#include "paho_client.h"
#include "sim/sim_mcu.h"

namespace e2e {

// br-lan 02:11:22:33:44:5c gives this serial number.
inline constexpr const char* kMxSn = "02112233445C";

class MxGateway : public ::testing::Test {
protected:
    // Dimmer 0, colour-temperature lamp 1, dimmer 2.
    static constexpr const char* kBus = R"({"buses":[{"channel":0,"gear":[
        {"short":0,"type":6,"level":0},
        {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
        {"short":2,"type":6,"level":0}]}]})";

    void SetUp() override {
        ASSERT_FALSE(mx_binary().empty());
        ASSERT_TRUE(brlan_setup("02:11:22:33:44:5c", true));
        root.add_stub("/etc/init.d/brisvelScript");
        for (const char* d : {"/tmp", "/usr", "/dev", "/etc/config"}) root.mkdir(d);
        root.write_file("/usr/enableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        db_exec(root.path("/devParamer.db"),
                "create table devParamerTable (channel int,deviceType int,address int,fadeTime int,fadeRate int,"
                "powerStatus int,systemFailStatus int,maxBrightness int,minBrightness int,powerCCT int,"
                "systemFailCCT int,coolCCT int,warmCCT int,phyCoolCCT int,phyWarmCCT int,standbyPower float,"
                "maxPower float,powerHSV text,systemFailHSV text,runningTime int,tempMax int,sn text);"
                "insert into devParamerTable values(0,257,0,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');"
                "insert into devParamerTable values(0,258,1,0,7,254,254,1000,1,0,0,6500,2500,0,0,0,0,'','',0,0,'');"
                "insert into devParamerTable values(0,257,2,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');");
        prepare_root();
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS1");
        o.variant = orvsim::variant_mx();
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim->load_json(kBus, &err)) << err;
        ASSERT_TRUE(sim->start(&err)) << err;
        start_gateway();
    }
    void TearDown() override {
        EXPECT_TRUE(gw.running());
        if (HasFailure()) {
            const std::string out = gw.output();
            std::cerr << out.substr(out.size() > 6000 ? out.size() - 6000 : 0) << "\n";
        }
        client.reset();
        gw.stop();
        if (sim) sim->stop();
        sh("ip link del br-lan");
    }

    virtual void prepare_root() {}

    void start_gateway() {
        std::map<std::string, std::string> env = {{"ORVANTIK_TEST_LOOP_SLEEP_US", "1000"},
                                                  {"ORVANTIK_TEST_UART_INIT_WAIT_US", "0"},
                                                  {"ORVANTIK_TEST_STARTUP_WAIT_US", "1000"}};
        for (const auto& kv : gw_env) env[kv.first] = kv.second;
        ASSERT_TRUE(gw.start(root, mx_binary(), {}, env));
        ASSERT_TRUE(wait_until([] { return tcp_listening(1883); }, std::chrono::seconds(30)))
            << gw.output().substr(0, 4000);
        ASSERT_TRUE(wait_until([&] { return gw.output().find("entry main loop") != std::string::npos; },
                               std::chrono::seconds(30)));
        client = std::make_unique<PahoClient>("e2e-mx-cmds", kMxSn);
        ASSERT_TRUE(client->connect());
    }
    void restart_gateway() {
        client.reset();
        gw.stop();
        start_gateway();
    }

    // Publishes the request and returns the first formatted reply that holds want ("" for none).
    std::string reply_to(const std::string& request, const std::string& want = "Res\"") {
        return client->request(request, want, 15000);
    }
    // True when the request gets no reply: a "getVersion" sent after it is the first answer.
    bool unanswered(const std::string& request) {
        static int n = 0;
        const std::string marker = "quiet" + std::to_string(++n);
        if (!client->publish(request) ||
            !client->publish("{\"cmd\":\"getVersion\",\"msgId\":\"" + marker + "\"}"))
            return false;
        for (int i = 0; i < 50; ++i) {
            const std::string m = client->receive(300);
            if (m.empty() || !is_reply(m)) continue;
            return m.find("\"msgId\":\t\"" + marker + "\"") != std::string::npos;
        }
        return false;
    }

    Root root;
    Process gw;
    std::map<std::string, std::string> gw_env;
    std::unique_ptr<orvsim::Simulator> sim;
    std::unique_ptr<PahoClient> client;
};

}  // namespace e2e
