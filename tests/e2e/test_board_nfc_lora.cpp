// The NFC tag and the LoRa self-test of the real ORVANTIK-QUATT, through the chips' stand-in
// files under its root and a reset script in its working directory: the tag is provisioned at
// start-up and its user memory read and written with nfcRead and nfcWrite; the concentrator is
// tested at start-up and with LoraWanReadReg. Each reply is compared whole, keys in order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "paho_client.h"
#include "quatt_board_test.h"
#include "sim/sim_mcu.h"
#include "testutil/board_chips.h"

using namespace std::chrono_literals;

namespace {

const std::string kSn = "001A2B3C4D5E";
constexpr const char* kTag = "/dev/i2c-2";
constexpr const char* kChip = "/dev/spidev2.0";
constexpr const char* kReset = "/dev/spidev2.0.reset";
constexpr const char* kOwn = "A1A2A3A4B1B2B3B4";

class NfcLora : public e2e::QuattBoardTest {
protected:
    void SetUp() override {
        prepare_root();
        ask_ms = 10000;
        root.write_file("/DALI/nfcKey.json", std::string("{\"i2cPassword\":\"") + kOwn + "\"}");
        // The board's script resets the concentrator: its registers take their reset values.
        root.write_file("/resetLora.sh",
                        "#!/bin/sh\nprintf 'resetLora.sh %s\\n' \"$1\" >> \"$ORVANTIK_CMD_LOG\"\n"
                        "if [ \"$1\" = start ] && [ -f \"$ORVANTIK_ROOT/dev/spidev2.0.reset\" ]; then\n"
                        "  cp \"$ORVANTIK_ROOT/dev/spidev2.0.reset\" \"$ORVANTIK_ROOT/dev/spidev2.0\"\nfi\n");
        chmod(root.path("/resetLora.sh").c_str(), 0755);
        orvsim::SimOptions o;
        o.link = root.path("/dev/ttyS2");
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        ASSERT_TRUE(sim->load_json(R"({"buses":[{"channel":0,"gear":[]}]})", &err)) << err;
        ASSERT_TRUE(sim->start(&err)) << err;
    }
    void start_gateway() { start_quatt("e2e-nfc-lora", {{"ORVANTIK_TEST_LOOP_SLEEP_US", "200"}}); }
    std::string tag() const { return root.read_file(kTag); }
    std::vector<std::string> script_runs() const {
        std::vector<std::string> runs;
        for (const auto& c : root.commands())
            if (c.rfind("resetLora.sh", 0) == 0) runs.push_back(c);
        return runs;
    }
};

// {"cmd", "msgId", then members}, as the gateway prints it.
std::string answer(const std::string& cmd, const std::string& msgId, const std::string& members) {
    return "{\n\t\"cmd\":\t\"" + cmd + "\",\n\t\"msgId\":\t\"" + msgId + "\"," + members + "\n}";
}
const std::string kTrue = "\n\t\"ack\":\ttrue", kFalse = "\n\t\"ack\":\tfalse";

std::string lora_answer(bool ok) {
    return std::string("{\n\t\"ack\":\t") + (ok ? "true" : "false") +
           ",\n\t\"cmd\":\t\"LoraWanReadRegRes\",\n\t\"msgId\":\t\"l\"\n}";
}

}  // namespace

TEST_F(NfcLora, TheTagIsProvisionedAtStartAndItsUserMemoryReadAndWritten) {
    root.write_file(kTag, "mailbox=1\n");
    start_gateway();
    std::string t = tag();
    EXPECT_EQ(tag_field(t, "password"), kOwn);
    EXPECT_EQ(tag_field(t, "mailbox"), "0");
    EXPECT_EQ(tag_byte(t, "system", 5), 7);  // zone 1 ends after 256 bytes
    EXPECT_EQ(tag_byte(t, "system", 4), 0x05);  // RF zones 1 and 2: password 1, write-protected
    EXPECT_EQ(tag_byte(t, "system", 6), 0x05);

    EXPECT_EQ(ask(R"({"cmd":"nfcWrite","msgId":"w","nfcAddr":8190,"dataLength":2,"data":"a1B2"})", "nfcWriteRes"),
              answer("nfcWriteRes", "w", kTrue));
    EXPECT_EQ(tag_byte(tag(), "user", 8190), 0xA1);
    EXPECT_EQ(ask(R"({"cmd":"nfcRead","msgId":"r","nfcAddr":8190,"dataLength":2})", "nfcReadRes"),
              answer("nfcReadRes", "r", "\n\t\"data\":\t\"A1B2\"," + kTrue));
    // Without "nfcAddr" the read starts at 0; without "msgId" the reply carries it empty.
    EXPECT_EQ(ask(R"({"cmd":"nfcRead","dataLength":1})", "nfcReadRes"),
              answer("nfcReadRes", "", "\n\t\"data\":\t\"00\"," + kTrue));

    t = tag();
    for (const char* bad : {
             R"("nfcAddr":0,"dataLength":3,"data":"ABCD")",        // fewer digits than bytes
             R"("nfcAddr":0,"dataLength":2,"data":"ABC")",         // odd length
             R"("nfcAddr":0,"dataLength":1,"data":"ZZ")",          // not hex
             R"("nfcAddr":0,"dataLength":0,"data":"")",
             R"("nfcAddr":0,"dataLength":1,"data":1)",
             R"("dataLength":1,"data":"01")",                       // no address
             R"("nfcAddr":-1,"dataLength":1,"data":"01")",
             R"("nfcAddr":8192,"dataLength":1,"data":"01")",
             R"("nfcAddr":8191,"dataLength":2,"data":"0102")",      // runs past the memory
         }) {
        EXPECT_EQ(ask(std::string(R"({"cmd":"nfcWrite","msgId":"x",)") + bad + "}", "nfcWriteRes"),
                  answer("nfcWriteRes", "x", kFalse))
            << bad;
    }
    const std::string long_write = R"("nfcAddr":0,"dataLength":65,"data":")" + std::string(130, 'A') + "\"";
    EXPECT_EQ(ask(R"({"cmd":"nfcWrite","msgId":"x",)" + long_write + "}", "nfcWriteRes"),
              answer("nfcWriteRes", "x", kFalse));
    EXPECT_EQ(tag(), t);
    for (const char* bad : {R"("nfcAddr":0,"dataLength":300)", R"("nfcAddr":0,"dataLength":0)", R"("nfcAddr":0)",
                            R"("nfcAddr":8192,"dataLength":1)", R"("nfcAddr":"5","dataLength":1)",
                            R"("nfcAddr":8191,"dataLength":2)"}) {
        EXPECT_EQ(ask(std::string(R"({"cmd":"nfcRead","msgId":"x",)") + bad + "}", "nfcReadRes"),
                  answer("nfcReadRes", "x", kFalse))
            << bad;
    }
}

TEST_F(NfcLora, WithoutTheTagTheCommandsAnswerFalse) {
    start_gateway();
    EXPECT_NE(gw.output().find("Error : Can't open /dev/i2c-2"), std::string::npos);
    EXPECT_EQ(ask(R"({"cmd":"nfcRead","msgId":"r","nfcAddr":0,"dataLength":1})", "nfcReadRes"),
              answer("nfcReadRes", "r", kFalse));
    EXPECT_EQ(ask(R"({"cmd":"nfcWrite","msgId":"w","nfcAddr":0,"dataLength":1,"data":"01"})", "nfcWriteRes"),
              answer("nfcWriteRes", "w", kFalse));
    EXPECT_FALSE(root.exists(kTag));
}

TEST_F(NfcLora, TheConcentratorIsTestedAtStartAndOnCommand) {
    root.write_file(kReset, lora_reset_image());
    start_gateway();
    // The start-up test reset the chip, passed and stopped it.
    EXPECT_EQ(script_runs(), (std::vector<std::string>{"resetLora.sh start", "resetLora.sh stop"}));
    EXPECT_NE(gw.output().find(" TEST#2 PASSED"), std::string::npos) << gw.output();
    EXPECT_NE(root.read_file(kChip), lora_reset_image());  // test 2 left its values

    EXPECT_EQ(ask(R"({"cmd":"LoraWanReadReg","msgId":"l"})", "LoraWanReadRegRes"), lora_answer(true));
    // A register that does not come out of reset at its value, a foreign chip, no chip.
    std::string faulty = lora_reset_image();
    faulty[0x0100 + 4 * 20 + 2] = 0x00;
    root.write_file(kReset, faulty);
    EXPECT_EQ(ask(R"({"cmd":"LoraWanReadReg","msgId":"l"})", "LoraWanReadRegRes"), lora_answer(false));
    EXPECT_NE(gw.output().find("ERROR: default value for register at index 168 is 0, should be -3"),
              std::string::npos);
    EXPECT_EQ(root.read_file(kChip), faulty);  // test 2 wrote nothing
    std::string foreign = lora_reset_image();
    foreign[0] = 0x11;
    root.write_file(kReset, foreign);
    EXPECT_EQ(ask(R"({"cmd":"LoraWanReadReg","msgId":"l"})", "LoraWanReadRegRes"), lora_answer(false));
    std::remove(root.path(kReset).c_str());
    std::remove(root.path(kChip).c_str());
    EXPECT_EQ(ask(R"({"cmd":"LoraWanReadReg","msgId":"l"})", "LoraWanReadRegRes"), lora_answer(false));
    EXPECT_NE(gw.output().find("ERROR: failed to connect"), std::string::npos);
    // Repaired, the chip passes again: the failed tests left no connection behind.
    root.write_file(kReset, lora_reset_image());
    EXPECT_EQ(ask(R"({"cmd":"LoraWanReadReg","msgId":"l"})", "LoraWanReadRegRes"), lora_answer(true));
    EXPECT_EQ(script_runs().size(), 12u);  // every test started and stopped the chip
}
