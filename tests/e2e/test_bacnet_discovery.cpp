// A full four-channel gateway (4 x 64 dimmers, each one virtual BACnet device) discovered by a
// real BACnet client in a namespace of its own: one global Who-Is must find every device, and a
// write sent while the 257 answers are under way must still be served.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/bacnet_peer.h"
#include "harness/lighting_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr int kBuses = 4, kPerBus = 64, kDevices = kBuses * kPerBus;

class BacnetFullE2E : public lighting::LightingE2E {
protected:
    const char* buses() const override {
        static const std::string json = [] {
            std::string s = R"({"buses":[)";
            for (int ch = 0; ch < kBuses; ++ch) {
                s += std::string(ch ? "," : "") + R"({"channel":)" + std::to_string(ch) + R"(,"gear":[)";
                for (int a = 0; a < kPerBus; ++a)
                    s += std::string(a ? "," : "") + R"({"short":)" + std::to_string(a) + R"(,"type":6,"level":0})";
                s += "]}";
            }
            return s + "]}";
        }();
        return json.c_str();
    }
    void prepare_root() override {
        root.write_file("/DALI/gwBus.json", "{\"busNumber\": 4}");
        std::string sql = "delete from devParamerTable;";
        for (int ch = 0; ch < kBuses; ++ch)
            for (int a = 0; a < kPerBus; ++a)
                sql += "insert into devParamerTable values (" + std::to_string(ch) + ",257," + std::to_string(a) +
                       ",0,7,254,254,1000,1,0,0,0,0,0,0,0,0.1,10,'','',0,0,0,'',0);";
        lighting::exec(root.path("/DALI/devParamer.db"), sql);
    }
    void SetUp() override {
        if (!e2e::BacnetPeer::installed()) GTEST_SKIP() << "the BACnet test client is not installed (scripts/setup)";
        LightingE2E::SetUp();
        ASSERT_TRUE(peer.start());
    }
    e2e::BacnetPeer peer;
};

TEST_F(BacnetFullE2E, OneWhoIsFindsEveryDeviceAndAWriteDuringTheAnswersIsServed) {
    // The start-up I-Am batches (the client hears them) are over before the discovery.
    cJSON* q = peer.ask(R"({"op":"quiet","ms":3000,"wait":120000})", 130000);
    ASSERT_TRUE(q && cJSON_IsTrue(cJSON_GetObjectItem(q, "ok"))) << gw.output();
    cJSON_Delete(q);

    // CurrentLevel 500 of the dimmer at channel 0, address 0 (the first virtual device, instance
    // 2, on network 1), 20 ms after the Who-Is. The gateway answers one global Who-Is in 5 s:
    // tried again until one is answered.
    const std::string write = R"({"op":"write","address":"192.0.2.10","net":1,"adr":[0,0,2],"type":2,"instance":1,)"
                              R"("property":85,"valueType":4,"value":500})";
    int found = 0;
    std::string outcome;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (found == 0 && std::chrono::steady_clock::now() < end) {
        cJSON* r = peer.ask(R"({"op":"whois","want":)" + std::to_string(kDevices + 1) +
                                R"(,"quiet":2000,"wait":10000,"writeAfter":20,"write":)" + write + "}",
                            20000);
        ASSERT_TRUE(r);
        char* text = cJSON_PrintUnformatted(cJSON_GetObjectItem(r, "write"));
        outcome = text ? text : "";
        cJSON_free(text);
        found = static_cast<int>(cJSON_GetObjectItem(r, "count")->valuedouble);
        cJSON_Delete(r);
        if (found == 0) std::this_thread::sleep_for(5200ms);
    }
    EXPECT_EQ(found, kDevices + 1);
    EXPECT_NE(outcome.find("\"ok\":true"), std::string::npos) << outcome;
    EXPECT_TRUE(e2e::wait_until([&] { return level(0, 0) == 229; }, 10s)) << int(level(0, 0));
}

// The start-up announcements (three batches of 257 I-Am, 10 ms apart) go out from the service
// thread between the requests it serves: a read sent while they are under way is answered
// within a few I-Am, not after the rest of the batch.
TEST_F(BacnetFullE2E, AReadDuringTheStartUpAnnouncementsIsAnsweredBetweenTwoIAm) {
    // Reads one after another until no I-Am has come for 3 s; each with the count of I-Am the
    // client had heard when it sent the read and when the answer came.
    std::vector<std::pair<int, int>> reads;
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < end) {
        cJSON* r = peer.ask(R"({"op":"read","address":"192.0.2.10","instance":1})", 15000);
        ASSERT_TRUE(r) << gw.output();
        char* text = cJSON_PrintUnformatted(r);
        const std::string outcome = text ? text : "";
        cJSON_free(text);
        ASSERT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(r, "ok"))) << outcome;
        auto num = [&](const char* k) { return cJSON_GetObjectItem(r, k)->valuedouble; };
        reads.emplace_back(static_cast<int>(num("heardBefore")), static_cast<int>(num("heardAfter")));
        const bool quiet = num("lastIAm") > 0 && num("done") - num("lastIAm") > 3e6;
        cJSON_Delete(r);
        if (quiet) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(reads.empty());
    // A read fell into the announcements when I-Am came before it and after its answer.
    const int total = reads.back().second;
    int during = 0, worst = 0;
    for (const auto& [before, after] : reads)
        if (before > 0 && after < total) {
            ++during;
            worst = std::max(worst, after - before);
        }
    EXPECT_GE(during, 3) << "reads: " << reads.size() << ", I-Am heard: " << total;
    EXPECT_LE(worst, 32) << "I-Am sent between a read and its answer";
}

}  // namespace
