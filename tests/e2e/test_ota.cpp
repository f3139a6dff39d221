// Updates end to end on the real ORVANTIK-QUATT: an MCU image sent in pieces over MQTT (or
// downloaded from a URL) is verified, published under /DALI and transferred to the simulated
// MCU, which runs it afterwards; a program image (in pieces or from a URL) is installed and the
// process ends for the service manager to start the new program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lighting_fixture.h"
#include "ota_support.h"
#include "testutil/shell.h"

using namespace std::chrono_literals;
using namespace lighting;
using e2e::HttpServer;
using e2e::piece_text;
using e2e::sha256;

namespace {

// A four-channel MCU image of the given size and version: head, identity text, filler.
std::string mcu_payload(size_t size, int major, int minor) {
    std::string p(size, '\0');
    p[0] = static_cast<char>(major);
    p[1] = static_cast<char>(minor);
    const std::string id = "ZQ-7931-NET-DALI-4Ch_(UserApp)";
    p.replace(10, id.size(), id);
    for (size_t i = 40; i < size; ++i) p[i] = static_cast<char>(i * 7 + 3);
    return p;
}

std::string local_piece(const char* type, int index, int total, const std::string& bytes, size_t file_size) {
    return std::string(R"({"cmd":"otaLocalUpgrade","msgId":"p)") + std::to_string(index) + R"(","otaFileType":")" +
           type + R"(","indexCurNo":)" + std::to_string(index) + R"(,"indexSum":)" + std::to_string(total) +
           R"(,"fileSize":)" + std::to_string(file_size) + R"(,"data":")" + piece_text(bytes) + "\"}";
}

class Ota : public LightingE2E {
protected:
    // A four-bus board (the four-channel image is for it), with the /usr the update thread needs.
    void prepare_root() override {
        root.write_file("/DALI/gwBus.json", "{\"busNumber\": 4}");
        root.mkdir("/usr");
    }
    // Publishes and collects every message until one holds want (or the time is up).
    std::vector<std::string> until(const std::string& request, const std::string& want,
                                   std::chrono::milliseconds limit = 60s) {
        if (!request.empty()) {
            EXPECT_TRUE(client.publish(request));
        }
        return client.until(want, static_cast<int>(limit.count()));
    }
    static std::string joined(const std::vector<std::string>& v) {
        std::string s;
        for (auto& m : v) s += m + "\n";
        return s;
    }
    std::string file(const std::string& path) { return root.read_file(path); }
};

TEST_F(Ota, UploadedMcuImageIsVerifiedPublishedAndRunByTheMcu) {
    const std::string payload = mcu_payload(1300, 1, 5);
    const std::string image = payload + sha256(payload);
    const std::string parts[] = {image.substr(0, 600), image.substr(600, 600), image.substr(1200)};
    auto ack = [](int index, bool ok) {
        return R"("cmd":"otaLocalUpgradeRes")" + std::string(R"(,"gwSn":")") + kSn + R"(","msgId":"p)" +
               std::to_string(index) + R"(","indexCurNo":)" + std::to_string(index) + R"(,"ack":)" + (ok ? "true" : "false");
    };
    // Out of order: refused, and the job stays idle.
    auto r = until(local_piece("GwMcu", 2, 3, parts[1], image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(joined(r).find(ack(2, false)), std::string::npos) << joined(r);
    r = until(local_piece("GwMcu", 1, 3, parts[0], image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(joined(r).find(ack(1, true)), std::string::npos) << joined(r);
    r = until(local_piece("GwMcu", 2, 3, parts[1], image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(joined(r).find(ack(2, true)), std::string::npos) << joined(r);
    // The same piece again (its answer was lost): accepted, written once.
    r = until(local_piece("GwMcu", 2, 3, parts[1], image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(joined(r).find(ack(2, true)), std::string::npos) << joined(r);
    r = until(local_piece("GwMcu", 3, 3, parts[2], image.size()), "\"SUCCESS\"", 120s);
    const std::string all = joined(r);
    EXPECT_NE(all.find(ack(3, true)), std::string::npos) << all;
    EXPECT_NE(all.find(R"("ack":"UPDATING","progress":0})"), std::string::npos) << all;
    ASSERT_NE(all.find(R"({"cmd":"otaUpgradeRes","gwSn":")" + kSn +
                       R"(","msgId":"p3","otaFileName":"TASKOVINERA-Q4","ack":"SUCCESS","progress":100})"),
              std::string::npos)
        << all << file("/DALI/log/mcuota.log");

    EXPECT_EQ(sim->flashed_image(), orvsim::Bytes(payload.begin(), payload.end()));
    EXPECT_EQ(file("/DALI/TASKOVINERA-Q4"), payload);
    EXPECT_EQ(file("/DALI/TASKOVINERA-Q4.sha256"), sha256(payload));
    EXPECT_FALSE(root.exists("/DALI/.mcu-download.ota"));
    // 1,300 bytes: pieces of 512, 512 and 276 with sequences 0, 1, 2.
    EXPECT_EQ(sim->count(">> A7 7A FE 13 02 05 01 00 00 00 00"), 1u);
    EXPECT_EQ(sim->count(">> A7 7A FE 13 02 05 01 00 00 00 01"), 1u);
    EXPECT_EQ(sim->count(">> A7 7A FE 13 01 19 01 00 00 00 02"), 1u);
    const std::string trace = file("/DALI/log/mcuota.log");
    EXPECT_NE(trace.find("BEGIN UART2 baud="), std::string::npos) << trace;
    EXPECT_NE(trace.find("EVENT success cmd="), std::string::npos) << trace;
    EXPECT_NE(trace.find("END UART exclusive released"), std::string::npos) << trace;
    // The MCU runs the new version, and the link carries commands again.
    const std::string v = reply_to(R"({"cmd":"getVersion","msgId":"v"})");
    EXPECT_NE(v.find("\"fwVersion\":\t\"1.5\""), std::string::npos) << v;
}

// "udpOtaSend" from an app flashes the stored, verified image again; without one it is refused.
TEST_F(Ota, UdpOtaSendFlashesTheStoredImage) {
    const std::string app = "192.0.2.20";
    sh("ip addr add " + app + "/24 dev eth0");
    const std::string send = std::string(ORV_UDP_CLIENT_BIN) + " -b " + app + " -w 200 -send '{\"cmd\":\"udpOtaSend\"}'";
    std::system(send.c_str());
    EXPECT_TRUE(e2e::wait_until(
        [&] { return file("/DALI/log/gateway.log").find("udpOtaSend rejected: busy or no verified cached image") != std::string::npos; },
        10s))
        << file("/DALI/log/gateway.log");

    const std::string payload = mcu_payload(1300, 1, 6);
    const std::string image = payload + sha256(payload);
    auto r = until(local_piece("GwMcu", 1, 1, image, image.size()), "\"SUCCESS\"", 120s);
    ASSERT_NE(joined(r).find("\"SUCCESS\""), std::string::npos) << joined(r);
    ASSERT_EQ(sim->count(">> A7 7A FE 13 02 05 01 00 00 00 00"), 1u);
    sim->clear_transcript();
    std::system(send.c_str());
    // The same three pieces again, and the MCU runs the image.
    EXPECT_TRUE(e2e::wait_until([&] { return sim->count(">> A7 7A FE 13 01 19 01 00 00 00 02") == 1; }, 120s))
        << file("/DALI/log/mcuota.log");
    EXPECT_EQ(sim->count(">> A7 7A FE 13 02 05 01 00 00 00 00"), 1u);
    EXPECT_TRUE(e2e::wait_until([&] { return reply_to(R"({"cmd":"getVersion","msgId":"v"})").find("\"fwVersion\":\t\"1.6\"") != std::string::npos; }, 60s));
    EXPECT_EQ(sim->flashed_image(), orvsim::Bytes(payload.begin(), payload.end()));
    sh("ip addr del " + app + "/24 dev eth0");
}

TEST_F(Ota, RefusedImagesChangeNothing) {
    const std::string payload = mcu_payload(1300, 1, 5);
    std::string bad = payload + sha256(payload);
    bad.back() = static_cast<char>(bad.back() ^ 1);  // the trailer's last byte
    auto r = until(local_piece("GwMcu", 1, 1, bad, bad.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(joined(r).find(R"("indexCurNo":1,"ack":false,"reason")"), std::string::npos) << joined(r);
    EXPECT_FALSE(root.exists("/DALI/TASKOVINERA-Q4"));
    // An announced size of 1,000 takes 1,000 or 1,032 bytes, not 1,016.
    const std::string odd = payload.substr(0, 984) + sha256(payload.substr(0, 984));
    r = until(local_piece("GwMcu", 1, 1, odd, 1000), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(joined(r).find(R"("ack":false)"), std::string::npos) << joined(r);
    // An MCU too small for the image: the transfer is refused with its reason.
    sim->set_flash(1, 7, 0);
    const std::string good = payload + sha256(payload);
    r = until(local_piece("GwMcu", 1, 1, good, good.size()), "\"FAILED\"", 120s);
    EXPECT_NE(joined(r).find(R"("reason":"image exceeds MCU application capacity")"), std::string::npos) << joined(r);
    EXPECT_TRUE(sim->flashed_image().empty());
    // Unknown types get the local refusal.
    r = until(R"({"cmd":"otaLocalUpgrade","msgId":"x","otaFileType":"Other"})", "otaLocalUpgradeRes", 10s);
    EXPECT_NE(joined(r).find(R"("indexCurNo":0,"ack":false)"), std::string::npos) << joined(r);
    const std::string v = reply_to(R"({"cmd":"getVersion","msgId":"v"})");
    EXPECT_NE(v.find("\"fwVersion\":\t\"1.27\""), std::string::npos) << v;
}

TEST_F(Ota, McuImageFromAUrl) {
    const std::string payload = mcu_payload(12000, 1, 27);
    HttpServer http(payload + sha256(payload));
    const auto r = until(R"({"cmd":"otaUpgrade","msgId":"u1","otaFileName":"TASKOVINERA-Q4","linkAddress":")" +
                             http.url("/mcu.bin") + R"(","version":"1.27"})",
                         "\"SUCCESS\"", 240s);
    const std::string all = joined(r);
    for (const char* stage : {"\"DOWNLOADING\"", "\"DOWNLOAD_OK\"", "\"UPDATING\"", "\"SUCCESS\""})
        EXPECT_NE(all.find(stage), std::string::npos) << stage << "\n" << all;
    EXPECT_NE(all.find(R"("version":"1.27")"), std::string::npos) << all;
    EXPECT_EQ(sim->flashed_image(), orvsim::Bytes(payload.begin(), payload.end()));
}

// The program image: whatever bytes, with their SHA-256 after them.
std::string program_image(size_t size) {
    std::string p(size, '\0');
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<char>(i * 13 + 1);
    return p + sha256(p);
}

TEST_F(Ota, ProgramImagesAreInstalledAndTheProcessEnds) {
    struct Case {
        const char* name;
        bool from_url;
    };
    for (const Case& c : {Case{"pieces", false}, Case{"url", true}}) {
        SCOPED_TRACE(c.name);
        const std::string image = program_image(c.from_url ? 20000 : 3000);
        const std::string payload = image.substr(0, image.size() - 32);
        root.mkdir("/usr");
        root.write_file("/DALI/ORVANTIK-QUATT", "old program");
        std::unique_ptr<HttpServer> http;
        std::vector<std::string> r;
        if (c.from_url) {
            http = std::make_unique<HttpServer>(image);
            r = until(R"({"cmd":"otaUpgrade","msgId":"g1","otaFileName":"ORVANTIK-QUATT","linkAddress":")" +
                          http->url("/gw") + R"(","version":"2.0"})",
                      "\"SUCCESS\"", 120s);
            const std::string all = joined(r);
            for (const char* stage : {"DOWNLOADING", "DOWNLOAD_OK", "UPDATING", "SUCCESS"})
                EXPECT_NE(all.find(std::string("\"ack\":\t\"") + stage + "\""), std::string::npos) << stage << all;
            EXPECT_NE(all.find("\"progress\":\t90"), std::string::npos) << all;
        } else {
            const std::string a = image.substr(0, 1500), b = image.substr(1500);
            r = until(local_piece("GwSw", 1, 2, a, image.size()), "otaLocalUpgradeRes", 10s);
            EXPECT_NE(joined(r).find("\"indexCurNo\":\t1"), std::string::npos) << joined(r);
            r = until(local_piece("GwSw", 2, 2, b, image.size()), "\"SUCCESS\"", 30s);
            EXPECT_NE(joined(r).find("\"progress\":\t100"), std::string::npos) << joined(r);
        }
        ASSERT_TRUE(e2e::wait_until([&] { return !gw.running(); }, 30s));
        const int status = gw.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The last line before the end reached the log.
        if (!c.from_url) {
            EXPECT_NE(file("/DALI/log/gateway.log").find("GW OTA finished!"), std::string::npos);
        }
        EXPECT_EQ(file("/DALI/ORVANTIK-QUATT"), payload);
        struct stat st {};
        ASSERT_EQ(stat(root.path("/DALI/ORVANTIK-QUATT").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(file("/usr/checkOTA.txt"), "Yes\n");
        // Pieces keep the old program in /usr/.
        if (!c.from_url) {
            EXPECT_EQ(file("/usr/ORVANTIK-QUATT"), "old program");
        }
        restart_gateway();
    }
    // A trailer that does not match: "FAILED", the program stays, the gateway keeps running.
    root.write_file("/DALI/ORVANTIK-QUATT", "old program");
    std::string bad = program_image(3000);
    bad[5] = static_cast<char>(bad[5] ^ 1);
    auto r = until(local_piece("GwSw", 1, 1, bad, bad.size()), "\"FAILED\"", 30s);
    EXPECT_NE(joined(r).find("\"ack\":\t\"FAILED\""), std::string::npos) << joined(r);
    EXPECT_EQ(file("/DALI/ORVANTIK-QUATT"), "old program");
    // A host nobody answers on: "DOWNLOAD_FAILED", and the update rights are given back.
    r = until(R"({"cmd":"otaUpgrade","msgId":"g2","otaFileName":"ORVANTIK-QUATT","linkAddress":"http://127.0.0.1:1/x","version":"2.0"})",
              "DOWNLOAD_FAILED", 30s);
    EXPECT_NE(joined(r).find("DOWNLOAD_FAILED"), std::string::npos) << joined(r);
    r = until(local_piece("GwSw", 1, 2, bad.substr(0, 100), bad.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(joined(r).find("\"ack\":\ttrue"), std::string::npos) << joined(r);
    EXPECT_TRUE(gw.running());
}

TEST_F(Ota, AProgramPieceThatCannotBeWrittenIsNotAcknowledged) {
    const std::string image = program_image(3000);
    auto r = until(local_piece("GwSw", 1, 3, image.substr(0, 1000), image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(joined(r).find("\"ack\":\ttrue"), std::string::npos) << joined(r);
    // The disk is full now.
    ASSERT_EQ(unlink(root.path("/DALI/localGwSwFile").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", root.path("/DALI/localGwSwFile").c_str()), 0);
    r = until(local_piece("GwSw", 2, 3, image.substr(1000, 1000), image.size()), "otaLocalUpgradeRes", 10s);
    const std::string all = joined(r);
    EXPECT_NE(all.find(R"("indexCurNo":2,"ack":false)"), std::string::npos) << all;
    EXPECT_EQ(all.find("\"ack\":\ttrue"), std::string::npos) << all;
    EXPECT_TRUE(gw.running());
}

// The program swap, killed at each of its points, from a URL and from pieces (which keep a
// backup): what lies at /DALI/ORVANTIK-QUATT runs, the old program until the new one has
// replaced it in one step.
TEST_F(Ota, AProgramSwapKilledAtAnyPointLeavesARunnableProgram) {
    const std::string image = e2e::kNewScript + sha256(e2e::kNewScript);
    HttpServer http(image);
    struct Step {
        bool pieces;
        int step;
        const char* runs;
    };
    for (const Step& s : {Step{false, 1, "old"}, Step{false, 3, "new"}, Step{true, 1, "old"}, Step{true, 3, "new"}}) {
        SCOPED_TRACE(std::string(s.pieces ? "pieces, step " : "url, step ") + std::to_string(s.step));
        client.disconnect();
        gw.stop();
        root.write_file("/DALI/ORVANTIK-QUATT", e2e::kOldScript);
        chmod(root.path("/DALI/ORVANTIK-QUATT").c_str(), 0755);
        unlink(root.path("/usr/ORVANTIK-QUATT").c_str());
        gw_env["ORVANTIK_TEST_PAUSE_AT"] = "ota swap:" + std::to_string(s.step);
        sim->clear_transcript();
        start_gateway();
        if (HasFatalFailure()) break;
        if (s.pieces)
            client.publish(local_piece("GwSw", 1, 1, image, image.size()));
        else
            client.publish(R"({"cmd":"otaUpgrade","msgId":"g1","otaFileName":"ORVANTIK-QUATT","linkAddress":")" +
                           http.url("/gw") + R"(","version":"2.0"})");
        EXPECT_EQ(e2e::kill_at_swap_step_and_run(gw, s.step, root.path("/DALI/ORVANTIK-QUATT")),
                  std::string(s.runs) + "\n");
        if (s.pieces) {
            EXPECT_EQ(shell_run(root.path("/usr/ORVANTIK-QUATT")).out, "old\n");
        }
    }
    gw_env.erase("ORVANTIK_TEST_PAUSE_AT");
    client.disconnect();
    gw.stop();
    root.write_file("/DALI/ORVANTIK-QUATT", "old program");
    sim->clear_transcript();
    start_gateway();
}

}  // namespace
