// Address recovery end to end: the simulated bus moves its gear (two trade addresses, one loses
// its own), an automatic search over MQTT finds them at the wrong places, and the real
// ORVANTIK-QUATT puts each one back at the address stored for its serial number, with the exact
// address changes at the MCU; a bus that refuses the changes leaves the stored records in place
// and the client is told what stays pending.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db_util.h"
#include "harness.h"
#include "paho_client.h"
#include "sim/sim_mcu.h"

using namespace std::chrono_literals;

namespace {

const std::string& kSn = e2e::kTestSn;
using e2e::kCmdTopic;
using e2e::kReplyTopic;
const std::string kA = "A1000000000000000000000000A1", kB = "B2000000000000000000000000B2",
                  kC = "C3000000000000000000000000C3";

using e2e::sh;

// Channel 0 as commissioned: A at 5, B at 1, C at 2.
std::string bus_json() {
    return R"({"buses":[{"channel":0,"gear":[{"short":5,"type":6,"serial":")" + kA +
           R"("},{"short":1,"type":6,"serial":")" + kB + R"("},{"short":2,"type":6,"serial":")" + kC + R"("}]}]})";
}

class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        root.write_file("/DALI/gwBus.json", "{\"busNumber\":4}");
        root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
        // The addresses recorded for the serials at commissioning.
        std::string sql = "create table tb_recover_sn (channel int,address int,sn text,deviceType int);";
        for (auto [a, sn] : std::vector<std::pair<int, std::string>>{{5, kA}, {1, kB}, {2, kC}})
            sql += "insert into tb_recover_sn values (0," + std::to_string(a) + ",'" + sn + "',1);";
        e2e::db_exec(root.path("/DALI/devParamer.db"), sql);
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS2");
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim->load_json(bus_json(), &err)) << err;
        ASSERT_TRUE(sim->start(&err)) << err;
        ASSERT_TRUE(gw.start(root, e2e::quatt_binary(), {},
                             {{"ORVANTIK_TEST_LOG_ROUND_US", "200"}, {"ORVANTIK_TEST_NET_RETRY_US", "1000"}}));
        ASSERT_TRUE(e2e::wait_until([] { return e2e::tcp_listening(1883); }, 20s)) << gw.output();
        ASSERT_TRUE(e2e::wait_until([&] { return sim->count("<< A8 8A FE 82") >= 1; }, 20s));
        ASSERT_TRUE(client.connect());
        // The bus moves by itself: B and C trade places, A forgets its address.
        sim->with_bus(0, [](orvsim::DaliBus& b, uint64_t) {
            ASSERT_TRUE(b.swap_short_addresses(1, 2));
            ASSERT_TRUE(b.lose_short_address(5));
        });
    }
    void TearDown() override {
        EXPECT_TRUE(gw.running()) << gw.output();
        gw.stop();
        sim->stop();
    }
    // Runs an automatic search of channel 0 and returns everything the client heard until the
    // final answer.
    std::string search() {
        EXPECT_TRUE(client.publish(
            R"({"cmd":"searchDev","msgId":"r","searchFlag":"busDevice","AddrAssignment":"auto","searchType":"gear","channel":[0]})"));
        std::string all;
        for (const std::string& m : client.until("\"searchStatus\":\t1", 120000)) all += m + "\n";
        return all;
    }
    int at(const std::string& serial) {
        int sa = -1;
        sim->with_bus(0, [&](orvsim::DaliBus& b, uint64_t) {
            for (auto& g : b.gear) {
                std::string s;
                char h[3];
                for (uint8_t v : g.serial) {
                    snprintf(h, sizeof h, "%02X", v);
                    s += h;
                }
                if (s == serial) sa = g.short_addr;
            }
        });
        return sa;
    }
    std::vector<std::string> changes() {
        std::vector<std::string> out;
        for (const auto& l : sim->transcript_text())
            if (l.find(">> A7 7A 50 01 00 05 00 00 03") != std::string::npos) out.push_back(l.substr(l.find(">> ")));
        return out;
    }

    e2e::Root root;
    e2e::Process gw;
    std::unique_ptr<orvsim::Simulator> sim;
    e2e::PahoClient client{"e2e-recover", kCmdTopic, kReplyTopic};
};

TEST_F(Recovery, MovedGearIsPutBackBySerialNumber) {
    const std::string replies = search();
    ASSERT_NE(replies.find("\"searchStatus\":\t1"), std::string::npos) << replies << gw.output();
    EXPECT_EQ(at(kA), 5);
    EXPECT_EQ(at(kB), 1);
    EXPECT_EQ(at(kC), 2);
    // A direct move of A (found at 0) to 5; then B and C swap through the address A left:
    // C 1 -> 0, B 2 -> 1, C 0 -> 2. Each address byte is 2a + 1.
    std::vector<std::string> want = {
        "03 01 0B", "03 03 01", "03 05 03", "03 01 05"};
    std::vector<std::string> got = changes();
    ASSERT_EQ(got.size(), want.size()) << [&] { std::string t; for (auto& l : sim->transcript_text()) t += l + "\n"; return t; }();
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NE(got[i].find(">> A7 7A 50 01 00 05 00 00 " + want[i]), std::string::npos) << got[i];
    // Verified: the records are done with.
    EXPECT_TRUE(e2e::wait_until(
        [&] { return e2e::db_int(root.path("/DALI/devParamer.db"), "select count(*) from tb_recover_sn") == 0; }, 10s));
}

TEST_F(Recovery, RefusedChangesAreDroppedAndTheRecordsKept) {
    sim->with_bus(0, [](orvsim::DaliBus& b, uint64_t) { b.refuse_address_changes = true; });
    const std::string replies = search();
    // Each change is sent twice and then given up; the client hears what stays pending.
    EXPECT_NE(replies.find("\"addressRecovery\":\t{\n\t\t\"type\":\t\"gear\",\n\t\t\"status\":\t\"incomplete\""),
              std::string::npos)
        << replies;
    EXPECT_NE(replies.find("\"devSn\":\t\"" + kA + "\""), std::string::npos) << replies;
    EXPECT_EQ(at(kA), 0);
    EXPECT_EQ(e2e::db_int(root.path("/DALI/devParamer.db"), "select count(*) from tb_recover_sn"), 3);
    std::vector<std::string> got = changes();
    ASSERT_GE(got.size(), 2u);
    EXPECT_NE(got[0].find("03 01 0B"), std::string::npos);
    EXPECT_NE(got[1].find("03 01 0B"), std::string::npos);  // the one resend
    // Three recovery passes, each the first change and its resend, then the report, once; no
    // further change follows it.
    EXPECT_EQ(got.size(), 6u) << [&] { std::string t; for (auto& l : got) t += l + "\n"; return t; }();
    for (const auto& l : got) EXPECT_NE(l.find("03 01 0B"), std::string::npos) << l;
    size_t reports = 0;
    for (size_t at = replies.find("\"addressRecovery\""); at != std::string::npos;
         at = replies.find("\"addressRecovery\"", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << replies;
}

}  // namespace
