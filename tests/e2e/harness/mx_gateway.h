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
#include "mx_rig.h"
#include "paho_client.h"
#include "sim/sim_mcu.h"

namespace e2e {

// br-lan 02:11:22:33:44:5c gives this serial number.
inline constexpr const char* kMxSn = "02112233445C";

class MxGateway : public MxRig {
protected:
    // Dimmer 0, colour-temperature lamp 1, dimmer 2.
    static constexpr const char* kBus = R"({"buses":[{"channel":0,"gear":[
        {"short":0,"type":6,"level":0},
        {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
        {"short":2,"type":6,"level":0}]}]})";

    void SetUp() override {
        rig_up({.mac = "02:11:22:33:44:5c",
                .dirs = {"/tmp", "/usr", "/dev", "/etc/config"},
                .seeds = {{"/devParamer.db",
                           std::string(mx_dev_paramer_table()) +
                               "insert into devParamerTable values(0,257,0,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');"
                               "insert into devParamerTable values(0,258,1,0,7,254,254,1000,1,0,0,6500,2500,0,0,0,0,'','',0,0,'');"
                               "insert into devParamerTable values(0,257,2,0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');"}},
                .bus = kBus});
        if (HasFatalFailure()) return;
        start_gateway();
    }
    void disconnect_client() override { client.reset(); }

    void start_gateway() {
        launch(gw_env);
        if (HasFatalFailure()) return;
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
        return client->next_matching(is_reply, 15000).find("\"msgId\":\t\"" + marker + "\"") != std::string::npos;
    }

    std::map<std::string, std::string> gw_env;
    std::unique_ptr<PahoClient> client;
};

}  // namespace e2e
