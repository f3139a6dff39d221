// Updates end to end on the real ORVANTIK-MX: an MCU image downloaded from a URL or pushed in
// pieces is checked, sent to the simulated single-bus MCU in 512-byte blocks, and the MCU runs
// its version afterwards; a program or BACnet-variant image is installed and the process ends
// for the service manager; and the refusals that leave everything as it was.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "mx_lighting_fixture.h"
#include "ota_support.h"
#include "testutil/shell.h"

using namespace std::chrono_literals;
using namespace lighting;
using e2e::HttpServer;
using e2e::piece_text;
using e2e::sha256;

namespace {

// An MCU image: the single-bus MCU takes bytes 0-1 as its version.
std::string mcu_payload(size_t size, int major, int minor) {
    // Size must be at least 2, since both version bytes are written without a check. From index 2
    // on the bytes follow i * 7 + 3, cut to 8 bits: index 2 holds 17, index 3 holds 24. The
    // pattern repeats after 256 bytes, so block order is judged by the indexes that blocks()
    // returns, not by the content.
    std::string p(size, '\0');
    p[0] = static_cast<char>(major);
    p[1] = static_cast<char>(minor);
    for (size_t i = 2; i < size; ++i) p[i] = static_cast<char>(i * 7 + 3);
    return p;
}

// Filler that is compared byte for byte and not run: 1, 14, 27 and so on. Equal sizes give equal
// bytes, so a test that installs two images in a row needs another size or a suffix to tell them
// apart.
std::string program_payload(size_t size) {
    std::string p(size, '\0');
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<char>(i * 13 + 1);
    return p;
}

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. "version"
// stays 2.7 and "fileSize" stays 0 whatever the image is; the tests read the resulting version
// back with fw_version() instead.
std::string upgrade(const std::string& name, const std::string& url, const std::string& msgid = "u1") {
    return R"({"cmd":"otaUpgrade","msgId":")" + msgid + R"(","otaFileName":")" + name + R"(","linkAddress":")" + url +
           R"(","version":"2.7","fileSize":0})";
}

// Pieces count from 1, and the message id follows the index: piece 2 is sent as "p2". file_size is
// the size of the whole image with its digest, not of this piece; "dataSize" is sent as 0.
std::string local_piece(const char* type, int index, int total, const std::string& bytes, size_t file_size) {
    return std::string(R"({"cmd":"otaLocalUpgrade","msgId":"p)") + std::to_string(index) + R"(","otaFileType":")" +
           type + R"(","indexCurNo":)" + std::to_string(index) + R"(,"indexSum":)" + std::to_string(total) +
           R"(,"fileSize":)" + std::to_string(file_size) + R"(,"dataSize":0,"data":")" + piece_text(bytes) + "\"}";
}

// Matches the formatted JSON of the replies, with a tab after the colon. The opening quote is part
// of the pattern, so progress("FAILED") does not match a message whose ack is "DOWNLOAD_FAILED".
std::string progress(const char* ack) { return std::string("\"ack\":\t\"") + ack + "\""; }

// Drives one gateway process over MQTT, with a private directory tree as its root and the
// simulator as its MCU. The tests judge an update by three things: the messages collected, the
// files under root, and what the simulator received. Tests that need another disk layout or
// environment stop the gateway, change it and start again.
class MxOta : public MxLightingE2E {
protected:
    // The disk the update sees: 1 GiB free of 2 GiB, whatever the host's disk holds.
    void SetUp() override {
        // Set before the base SetUp so that a process started there inherits both values; the last
        // argument 1 replaces a value already present in the environment.
        setenv("ORVANTIK_TEST_OTA_FREE_BYTES", "1073741824", 1);
        setenv("ORVANTIK_TEST_OTA_TOTAL_BYTES", "2147483648", 1);
        MxLightingE2E::SetUp();
    }
    void TearDown() override {
        MxLightingE2E::TearDown();
        // The variables belong to the test process itself and would otherwise carry over into the
        // next test.
        unsetenv("ORVANTIK_TEST_OTA_FREE_BYTES");
        unsetenv("ORVANTIK_TEST_OTA_TOTAL_BYTES");
    }
    void prepare_root() override {
        // The text "old program" is a marker: finding it unchanged at /bin/ORVANTIK-MX later shows
        // that no install took place.
        root.mkdir("/bin");
        root.mkdir("/etc");
        root.mkdir("/etc/init.d");
        root.write_file("/bin/ORVANTIK-MX", "old program");
    }
    // Publishes and collects every message until one holds want (or the time is up).
    std::string until(const std::string& request, const std::string& want, std::chrono::milliseconds limit = 60s) {
        // An empty request publishes nothing and just goes on listening, which lets a test wait
        // for a later stage of an update it has already started.
        if (!request.empty()) {
            EXPECT_TRUE(client.publish(request));
        }
        std::string got;
        // A time-out is not reported here: the text gathered so far is returned, so callers must
        // search it for want themselves.
        for (const std::string& m : client.until(want, static_cast<int>(limit.count()))) got += m + "\n";
        return got;
    }
    std::string fw_version() {
        const std::string v = reply_to(R"({"cmd":"getVersion","msgId":"v"})");
        // The pattern is 14 characters long, quotes, colon and tab included, hence the offset. A
        // reply without the field is returned whole, so a failed comparison shows what came
        // instead of a version.
        const size_t at = v.find("\"fwVersion\":\t\"");
        return at == std::string::npos ? v : v.substr(at + 14, v.find('"', at + 14) - at - 14);
    }
    // The data frames the MCU saw: {block index, image bytes}.
    std::vector<std::pair<int, int>> blocks() {
        // Covers the transcript since the last clear_transcript(), so tests clear it just before
        // the transfer they measure. A block sent twice appears twice, which lets a comparison
        // with the expected list catch repeats as well as gaps.
        std::vector<std::pair<int, int>> out;
        orvsim::Bytes b;
        for (const auto& l : sim->transcript_text()) {
            // substr(3) drops the ">> " in front of the hex text. The size test comes last because
            // parse_hex fills b first, and it guards the index bytes read below.
            if (l.rfind(">> A7 7A FE 13", 0) != 0 || !orvsim::parse_hex(l.substr(3), &b) || b.size() < 13) continue;
            EXPECT_EQ(b[6], 0) << l;  // device byte 0
            // The index is big-endian: bytes 00 17 give block 23. A frame of 527 bytes carries 512
            // image bytes.
            out.push_back({b[9] << 8 | b[10], static_cast<int>(b.size()) - 15});  // less head, index, CRC, end
        }
        return out;
    }
    // After a program install: the process ended with status 0 (its last log line, when given,
    // written out before); start it again.
    void expect_exit_and_restart(const char* last_line = nullptr) {
        // Waiting for the process to end by itself comes first; calling stop() at once could not
        // tell an exit after the install from one caused by the test. A failed ASSERT leaves just
        // this helper, and the calling test goes on.
        ASSERT_TRUE(e2e::wait_until([&] { return !gw.running(); }, 30s));
        const int status = gw.stop();
        // Death by a signal fails here too, because WIFEXITED is true for a normal exit alone.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (last_line) {
            // Read before the restart, so the line has to come from the process that ended.
            EXPECT_NE(root.read_file("/tmp/gateway.log").find(last_line), std::string::npos) << last_line;
        }
        client.disconnect();
        start_gateway();
    }
    // The card: /dev/sda1 mounted on /mnt/card, which may lie on another file system (host).
    void mount_card(const std::string& host = "") {
        // Call it while the gateway is stopped and once per test. The device is a plain file of
        // 4096 zero bytes and the mount is just a line in root's own /proc/mounts, so nothing is
        // really mounted. With host given, /mnt/card is a symbolic link to that directory.
        root.mkdir("/mnt");
        if (host.empty())
            root.mkdir("/mnt/card");
        else
            root.symlink(host, "/mnt/card");
        root.mkdir("/proc");
        root.write_file("/dev/sda1", std::string(4096, '\0'));
        root.write_file("/proc/mounts", "/dev/sda1 /mnt/card ext4 rw,relatime 0 0\n");
    }
    // The messages until one holds want; the first that holds every one of parts ("" when none).
    std::string message_with(const std::string& request, const std::string& want, const std::vector<std::string>& parts,
                             std::chrono::milliseconds limit = 30s) {
        // Unlike until(), which joins all messages, this requires the parts to stand together in a
        // single message. That matters when replies to several requests arrive mixed. The message
        // returned may be an earlier one than the one holding want.
        if (!request.empty()) {
            EXPECT_TRUE(client.publish(request));
        }
        for (const std::string& m : client.until(want, static_cast<int>(limit.count()))) {
            bool all = true;
            for (const auto& p : parts) all = all && m.find(p) != std::string::npos;
            if (all) return m;
        }
        return "";
    }
    static int mode_of(const std::string& path) {
        struct stat st {};
        // The mask drops the file type and keeps the permission bits, so the result compares
        // directly with 0755. A path that cannot be read gives -1, which equals no mode.
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
};

TEST_F(MxOta, McuImageFromAUrlGoesToTheMcuIn512ByteBlocks) {
    const std::string payload = mcu_payload(12000, 2, 7);
    // The image is the payload followed by its 32-byte digest. The digest is for the gateway's
    // check: the MCU must receive the 12,000 payload bytes alone, as the comparison with
    // flashed_image() shows.
    HttpServer http(payload + sha256(payload));
    sim->clear_transcript();
    const std::string all = until(upgrade("TASKOVINERA", http.url("/mcu.bin")), progress("SUCCESS"), 240s);
    for (const char* stage : {"DOWNLOADING", "DOWNLOAD_OK", "UPDATING", "SUCCESS"})
        EXPECT_NE(all.find(progress(stage)), std::string::npos) << stage << "\n" << all;
    EXPECT_EQ(sim->flashed_image(), orvsim::Bytes(payload.begin(), payload.end()));
    // 23 full blocks and one of 224 bytes, each sent once, in order.
    std::vector<std::pair<int, int>> want;
    // 23 * 512 is 11,776, which leaves 224 of the 12,000 bytes for block 23.
    for (int i = 0; i < 23; ++i) want.push_back({i, 512});
    want.push_back({23, 224});
    EXPECT_EQ(blocks(), want);
    EXPECT_FALSE(root.exists("/TASKOVINERA"));
    EXPECT_FALSE(root.exists("/TASKOVINERA.download"));
    EXPECT_EQ(fw_version(), "2.7");
}

TEST_F(MxOta, McuImageInPiecesOneOutOfOrderOneRepeated) {
    const std::string payload = mcu_payload(1300, 3, 1);
    const std::string image = payload + sha256(payload);
    // 1,300 payload bytes and the 32-byte digest make 1,332: pieces of 600, 600 and 132. The cuts
    // differ from the 512-byte block limits on purpose of the check below, where the MCU gets 512,
    // 512 and 276 bytes from the joined payload.
    const std::string parts[] = {image.substr(0, 600), image.substr(600, 600), image.substr(1200)};
    auto ack = [](int index, bool ok) {
        // Index and ack are matched as neighbouring fields, so an ack for another piece cannot
        // satisfy the check.
        return "\"indexCurNo\":\t" + std::to_string(index) + ",\n\t\"ack\":\t" + (ok ? "true" : "false");
    };
    // Piece 2 comes before any upload has begun and is refused; the same bytes are accepted once
    // piece 1 has been taken.
    std::string r = until(local_piece("GwMcu", 2, 3, parts[1], image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(r.find(ack(2, false)), std::string::npos) << r;
    r = until(local_piece("GwMcu", 1, 3, parts[0], image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(r.find(ack(1, true)), std::string::npos) << r;
    r = until(local_piece("GwMcu", 2, 3, parts[1], image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(r.find(ack(2, true)), std::string::npos) << r;
    // Its answer was lost: the same piece again is answered and not written twice.
    r = until(local_piece("GwMcu", 2, 3, parts[1], image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(r.find(ack(2, true)), std::string::npos) << r;
    // The last piece starts the transfer to the MCU, so the transcript is cleared before it is
    // sent. The wait below then runs to SUCCESS and collects both the piece's ack and the progress
    // messages.
    sim->clear_transcript();
    r = until(local_piece("GwMcu", 3, 3, parts[2], image.size()), progress("SUCCESS"), 120s);
    EXPECT_NE(r.find(ack(3, true)), std::string::npos) << r;
    EXPECT_NE(r.find(progress("SUCCESS")), std::string::npos) << r;
    EXPECT_EQ(sim->flashed_image(), orvsim::Bytes(payload.begin(), payload.end()));
    EXPECT_EQ(blocks(), (std::vector<std::pair<int, int>>{{0, 512}, {1, 512}, {2, 276}}));
    EXPECT_EQ(fw_version(), "3.1");
}

TEST_F(MxOta, ProgramImageIsInstalledWithMode0755AndTheProcessEnds) {
    const std::string payload = program_payload(20000);
    HttpServer http(payload + sha256(payload));
    const std::string all = until(upgrade("ORVANTIK-MX", http.url("/gw")), progress("SUCCESS"), 120s);
    for (const char* stage : {"DOWNLOADING", "DOWNLOAD_OK", "UPDATING", "SUCCESS"})
        EXPECT_NE(all.find(progress(stage)), std::string::npos) << stage << "\n" << all;
    EXPECT_NE(all.find("\"progress\":\t90"), std::string::npos) << all;
    // SUCCESS is reported before the process ends, so the files are examined after the exit and a
    // fresh start. The replaced program is then found under /usr and the received image is gone
    // from the root directory.
    expect_exit_and_restart();
    EXPECT_EQ(root.read_file("/bin/ORVANTIK-MX"), payload);
    EXPECT_EQ(mode_of(root.path("/bin/ORVANTIK-MX")), 0755);
    EXPECT_EQ(root.read_file("/usr/ORVANTIK-MX"), "old program");
    EXPECT_EQ(root.read_file("/usr/checkOTA.txt"), "Yes\n");
    EXPECT_FALSE(root.exists("/ORVANTIK-MX"));

    // The same in pieces.
    const std::string next = program_payload(3000) + "v3";
    const std::string image = next + sha256(next);
    std::string r = until(local_piece("GwSw", 1, 2, image.substr(0, 1500), image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    r = until(local_piece("GwSw", 2, 2, image.substr(1500), image.size()), progress("SUCCESS"), 30s);
    EXPECT_NE(r.find("\"progress\":\t100"), std::string::npos) << r;
    expect_exit_and_restart("GW OTA finished!");
    EXPECT_EQ(root.read_file("/bin/ORVANTIK-MX"), next);
    EXPECT_EQ(mode_of(root.path("/bin/ORVANTIK-MX")), 0755);
}

TEST_F(MxOta, BacnetImageGoesToTheCardWithItsMarkerAndStartScript) {
    // SetUp has already started a gateway without a card. It is stopped so that the device, the
    // mount line and the directory exist before the next start.
    client.disconnect();
    gw.stop();
    root.mkdir("/mnt");
    root.mkdir("/mnt/card");
    root.mkdir("/proc");
    root.write_file("/dev/sda1", std::string(4096, '\0'));  // a card image standing in for the card
    root.write_file("/proc/mounts", "/dev/sda1 /mnt/card ext4 rw,relatime 0 0\n");
    start_gateway();
    const std::string payload = program_payload(30000);
    HttpServer http(payload + sha256(payload));
    const std::string all = until(upgrade("ORVANTIK-BACNET-MX", http.url("/bacnet")), progress("SUCCESS"), 120s);
    EXPECT_NE(all.find(progress("SUCCESS")), std::string::npos) << all << gw.output().substr(0, 3000);
    expect_exit_and_restart();
    // The image arrives under the BACnet name but is installed on the card as ORVANTIK-MX; the
    // marker file beside it records which variant it is.
    EXPECT_EQ(root.read_file("/mnt/card/ORVANTIK-MX"), payload);
    EXPECT_EQ(mode_of(root.path("/mnt/card/ORVANTIK-MX")), 0755);
    EXPECT_EQ(root.read_file("/mnt/card/BACNET"), "ORVANTIK-BACNET-MX\n");
    EXPECT_EQ(mode_of(root.path("/mnt/card/BACNET")), 0644);
    const std::string script = root.read_file("/etc/init.d/orvantikScript");
    EXPECT_EQ(mode_of(root.path("/etc/init.d/orvantikScript")), 0755);
    // $GW_EXEC is literal text here: the shell expands it when the script runs.
    EXPECT_NE(script.find("BACNET marker found, starting $GW_EXEC"), std::string::npos) << script;
    EXPECT_NE(script.find("START=85"), std::string::npos) << script;
    // sh -n parses the script without running it, so a syntax error is found with no effect on the
    // host.
    EXPECT_TRUE(e2e::sh("sh -n " + root.path("/etc/init.d/orvantikScript")));
    EXPECT_FALSE(root.exists("/etc/init.d/orvantikScript.ota"));
    EXPECT_FALSE(root.exists("/mnt/card/ORVANTIK-BACNET-MX"));
    // The program itself again: the marker goes, so the script starts /bin/ORVANTIK-MX.
    const std::string plain = program_payload(12000);
    HttpServer again(plain + sha256(plain));
    // The messages are not checked here; the exit status, the removed marker and the bytes in /bin
    // show the result.
    until(upgrade("ORVANTIK-MX", again.url("/gw")), progress("SUCCESS"), 120s);
    expect_exit_and_restart();
    EXPECT_FALSE(root.exists("/mnt/card/BACNET"));
    EXPECT_EQ(root.read_file("/bin/ORVANTIK-MX"), plain);
}

TEST_F(MxOta, RefusedUpdatesChangeNothing) {
    const std::string payload = mcu_payload(12000, 4, 4);
    const std::string good = payload + sha256(payload);
    std::string changed = good;
    changed.back() = static_cast<char>(changed.back() ^ 1);  // the trailer's last byte
    // Cutting 100 bytes removes the digest and 68 payload bytes. The 11,932 left are more than the
    // refused size of 10,239 bytes below, and the status expected is FAILED after the check, not
    // DOWNLOAD_FAILED.
    const std::string truncated = good.substr(0, good.size() - 100);
    struct Case {
        const char* what;
        std::string name, url, status;
    };
    // 10,207 payload bytes and 32 of digest make 10,239. The digest is correct, so the size alone
    // is the reason for the refusal.
    const std::string tiny = mcu_payload(10239 - 32, 4, 4);
    HttpServer bad_digest(changed), cut(truncated), program(program_payload(20000)), short_one(tiny + sha256(tiny));
    const std::string program_image = program_payload(20000) + sha256(program_payload(20000));
    // The second argument is how many bytes are announced but held back, so the client sees a
    // transfer that ends short.
    HttpServer short_mcu(good, 5000), short_program(program_image, 5000);
    const std::string file = root.path("/mcu-local.bin");
    // The file exists and holds a valid image, which leaves the file scheme of its URL as the
    // reason for the refusal.
    root.write_file("/mcu-local.bin", good);
    const Case cases[] = {
        {"changed digest", "TASKOVINERA", bad_digest.url("/m"), "FAILED"},
        {"truncated image", "TASKOVINERA", cut.url("/m"), "FAILED"},
        {"10,239 bytes", "TASKOVINERA", short_one.url("/m"), "DOWNLOAD_FAILED"},
        {"unreachable", "TASKOVINERA", "http://127.0.0.1:1/m", "DOWNLOAD_FAILED"},
        {"file url", "TASKOVINERA", "file://" + file, "DOWNLOAD_FAILED"},
        {"unknown name", "gateway.db", program.url("/g"), "DOWNLOAD_FAILED"},
        {"BACnet variant without a card", "ORVANTIK-BACNET-MX", program.url("/b"), "FAILED"},
        {"5,000 bytes announced and never sent", "TASKOVINERA", short_mcu.url("/m"), "DOWNLOAD_FAILED"},
        {"a program cut short", "ORVANTIK-MX", short_program.url("/g"), "DOWNLOAD_FAILED"},
    };
    // Cleared once for the whole table: the checks after the loop then show that none of the cases
    // sent a block to the MCU.
    sim->clear_transcript();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string r = until(upgrade(c.name, c.url), progress(c.status.c_str()), 60s);
        EXPECT_NE(r.find(progress(c.status.c_str())), std::string::npos) << r;
        EXPECT_EQ(r.find(progress("SUCCESS")), std::string::npos) << r;
        if (c.name == "ORVANTIK-BACNET-MX") {
            // Without a card the BACnet variant reports LowDiskSpace before FAILED, although the
            // free space set in SetUp is 1 GiB.
            EXPECT_NE(r.find(progress("LowDiskSpace")), std::string::npos) << r;
        }
        EXPECT_FALSE(root.exists("/TASKOVINERA"));
        // What the failed attempt wrote is gone.
        EXPECT_FALSE(root.exists("/TASKOVINERA.download"));
        EXPECT_FALSE(root.exists("/ORVANTIK-MX"));
        EXPECT_EQ(root.read_file("/bin/ORVANTIK-MX"), "old program");
    }
    // The unknown name in the table is that of the gateway's database; its first bytes show that
    // the served image was not written over it.
    EXPECT_NE(root.read_file("/gateway.db").substr(0, 6), program_payload(6));
    EXPECT_EQ(blocks().size(), 0u);
    EXPECT_TRUE(sim->flashed_image().empty());
    EXPECT_EQ(fw_version(), "1.27");

    // A program image with a changed digest: the old program stays; the process still ends (its
    // last message may be cut off by that) and starts again.
    client.publish(upgrade("ORVANTIK-MX", bad_digest.url("/g")));  // its acknowledgement may be cut off too
    expect_exit_and_restart();
    EXPECT_EQ(root.read_file("/bin/ORVANTIK-MX"), "old program");
    EXPECT_EQ(root.read_file("/usr/checkOTA.txt"), "NO\n");
    EXPECT_FALSE(root.exists("/ORVANTIK-MX"));

    // Too little storage: nothing is downloaded.
    client.disconnect();
    gw.stop();
    // launch() is called directly to replace the free space for this start, so the client has to
    // be connected by hand afterwards.
    launch({{"ORVANTIK_TEST_OTA_FREE_BYTES", "1000"}});
    ASSERT_TRUE(client.connect());
    // Comparing with the count taken here keeps the check independent of requests made in the
    // cases above.
    const int served = program.served();
    const std::string r = until(upgrade("ORVANTIK-MX", program.url("/g")), progress("FAILED"), 30s);
    EXPECT_NE(r.find(progress("LowDiskSpace")), std::string::npos) << r;
    EXPECT_EQ(r.find(progress("DOWNLOADING")), std::string::npos) << r;
    EXPECT_EQ(program.served(), served);
    EXPECT_EQ(root.read_file("/bin/ORVANTIK-MX"), "old program");
}

TEST_F(MxOta, BusSearchAndRunningTransferKeepUpdatesAndCommandsOut) {
    // While a bus search runs, an update gets the search-busy answer.
    sim->set_answer_delay(3000);
    ASSERT_TRUE(client.publish(R"({"cmd":"searchDev","gwSn":")" + kSn +
                               R"(","msgId":"s1","searchFlag":"busDevice","channel":[0]})"));
    const std::string payload = mcu_payload(12000, 5, 5);
    HttpServer http(payload + sha256(payload));
    std::string r = until(upgrade("TASKOVINERA", http.url("/m"), "during-search"), "\"searchStatus\":\t2", 20s);
    EXPECT_NE(r.find("\"msgId\":\t\"during-search\""), std::string::npos) << r;
    EXPECT_EQ(http.served(), 0);
    // The search can now finish quickly. The wait below matches its message id together with
    // status 1, so the busy answer, which has status 2, cannot end it. The update that follows
    // needs the bus free.
    sim->set_answer_delay(0);
    r = until("", "\"msgId\":\t\"s1\",\n\t\"searchFlag\":\t\"busDevice\",\n\t\"gwSn\":\t\"" + kSn +
                      "\",\n\t\"searchStatus\":\t1", 180s);
    ASSERT_NE(r.find("\"searchStatus\":\t1"), std::string::npos) << r;

    // While the transfer runs (the MCU leaves the blocks unanswered), every command gets
    // "UPDATING"; then the transfer fails and commands are answered again.
    sim->set_flash(256, 7, 0, 0xFE13);
    r = until(upgrade("TASKOVINERA", http.url("/m"), "m2"), progress("DOWNLOAD_OK"), 60s);
    ASSERT_NE(r.find(progress("DOWNLOAD_OK")), std::string::npos) << r;
    // DOWNLOAD_OK comes before the transfer, so the test waits for the first data frame on the
    // line. A command sent earlier might not meet a running transfer.
    ASSERT_TRUE(sim->wait_for(
        [](const std::vector<orvsim::TranscriptLine>& t) {
            for (const auto& l : t)
                if (l.text.rfind(">> A7 7A FE 13", 0) == 0) return true;
            return false;
        },
        30000));
    // The reply waited for is otaUpgradeRes, not getVersionRes: during the transfer the version
    // query is answered with the state of the update.
    r = until(R"({"cmd":"getVersion","msgId":"busy"})", "otaUpgradeRes", 10s);
    EXPECT_NE(r.find(progress("UPDATING")), std::string::npos) << r;
    EXPECT_EQ(r.find("getVersionRes"), std::string::npos) << r;
    r = until("", progress("FAILED"), 60s);
    EXPECT_NE(r.find(progress("FAILED")), std::string::npos) << r;
    EXPECT_EQ(fw_version(), "1.27");
}

TEST_F(MxOta, AnMcuThatNeverConfirmsIsAFailureAndTheImageStays) {
    // The MCU takes the blocks and "apply" but leaves the result query unanswered and goes on
    // running 1.27: the image says 9.9.
    sim->set_flash(256, 7, 0, 0xFE81);
    sim->set_flash_keeps_old(true);
    const std::string payload = mcu_payload(12000, 9, 9);
    HttpServer http(payload + sha256(payload));
    sim->clear_transcript();
    const std::string all = until(upgrade("TASKOVINERA", http.url("/mcu.bin")), progress("FAILED"), 240s);
    EXPECT_NE(all.find(progress("FAILED")), std::string::npos) << all;
    EXPECT_EQ(all.find(progress("SUCCESS")), std::string::npos) << all;
    // The result query is sent 30 times before the update is given up as failed.
    EXPECT_EQ(sim->count(">> A7 7A FE 81"), 30u);
    // The stored file is the payload without its digest. Comparing inside EXPECT_TRUE keeps 12,000
    // binary bytes out of the failure message.
    EXPECT_TRUE(root.read_file("/TASKOVINERA") == payload);
    EXPECT_EQ(fw_version(), "1.27");
}

TEST_F(MxOta, ASecondRequestWhileOneRunsIsRefused) {
    const std::string payload = mcu_payload(12000, 2, 7), other = mcu_payload(12000, 3, 3);
    const std::string program = program_payload(20000);
    HttpServer first(payload + sha256(payload)), second(other + sha256(other)), gw_image(program + sha256(program));
    first.hold();  // the first download stays half done until the others were asked
    std::string r = until(upgrade("TASKOVINERA", first.url("/m"), "m1"), progress("DOWNLOADING"), 10s);
    ASSERT_NE(r.find(progress("DOWNLOADING")), std::string::npos) << r;
    // DOWNLOADING may be reported before the connection exists. Waiting for the accepted
    // connection makes sure the first update is really held in its download when the others are
    // asked.
    ASSERT_TRUE(e2e::wait_until([&] { return first.accepted() == 1; }, 30s));
    const std::string busy = "\"reason\":\t\"OTA busy, invalid request or image verification failed\"";
    for (const auto& [name, url, id] : {std::tuple{"TASKOVINERA", second.url("/m"), "m2"},
                                        std::tuple{"ORVANTIK-MX", gw_image.url("/g"), "m3"}}) {
        SCOPED_TRACE(id);
        // Progress of m1 may arrive in between, so the refusal is picked out by its own message id
        // and must carry FAILED in that same message.
        const std::string m = message_with(upgrade(name, url, id), busy, {"\"msgId\":\t\"" + std::string(id) + "\""});
        EXPECT_NE(m.find(progress("FAILED")), std::string::npos) << m;
    }
    // A piece pushed meanwhile is refused as well.
    const std::string image = program + sha256(program);
    // This is a complete, valid upload in a single piece, so the running update is the reason it
    // is refused.
    r = until(local_piece("GwSw", 1, 1, image, image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(r.find("\"ack\":\tfalse"), std::string::npos) << r;
    first.release();
    r = until("", progress("SUCCESS"), 240s);
    EXPECT_NE(r.find("\"msgId\":\t\"m1\""), std::string::npos) << r;
    EXPECT_EQ(r.find("\"msgId\":\t\"m2\""), std::string::npos) << r;
    EXPECT_EQ(r.find("\"msgId\":\t\"m3\""), std::string::npos) << r;
    EXPECT_EQ(sim->flashed_image(), orvsim::Bytes(payload.begin(), payload.end()));
    // accepted() counts connections, so zero shows that the refused requests did not even reach
    // their servers.
    EXPECT_EQ(second.accepted(), 0);
    EXPECT_EQ(gw_image.accepted(), 0);
    EXPECT_EQ(root.read_file("/bin/ORVANTIK-MX"), "old program");
    EXPECT_EQ(fw_version(), "2.7");
    // Once it is over, a request is taken again.
    r = until(upgrade("TASKOVINERA", second.url("/m"), "m4"), progress("SUCCESS"), 240s);
    EXPECT_NE(r.find(progress("SUCCESS")), std::string::npos) << r;
    EXPECT_EQ(fw_version(), "3.3");
}

TEST_F(MxOta, AFailedProgramDownloadLeavesTheCardsBacnetProgram) {
    client.disconnect();
    gw.stop();
    mount_card();
    // The card starts with a BACnet program and its marker in place. An update to the plain
    // program must leave both alone until its image has been received and checked.
    root.write_file("/mnt/card/ORVANTIK-MX", "bacnet program");
    chmod(root.path("/mnt/card/ORVANTIK-MX").c_str(), 0755);
    root.write_file("/mnt/card/BACNET", "ORVANTIK-BACNET-MX\n");
    start_gateway();
    const std::string payload = program_payload(30000);
    std::string changed = payload + sha256(payload);
    changed.back() = static_cast<char>(changed.back() ^ 1);
    HttpServer cut(payload + sha256(payload), 5000), bad(changed);
    // 5,000 announced bytes are held back, so this fails in the download and the process keeps
    // running. The wrong digest further down fails after a full download, and there the process
    // ends.
    const std::string r = until(upgrade("ORVANTIK-MX", cut.url("/g")), progress("DOWNLOAD_FAILED"), 60s);
    EXPECT_NE(r.find(progress("DOWNLOAD_FAILED")), std::string::npos) << r;
    EXPECT_EQ(root.read_file("/mnt/card/ORVANTIK-MX"), "bacnet program");
    EXPECT_EQ(mode_of(root.path("/mnt/card/ORVANTIK-MX")), 0755);
    EXPECT_TRUE(root.exists("/mnt/card/BACNET"));
    EXPECT_FALSE(root.exists("/mnt/card/ORVANTIK-MX.download"));
    // A wrong digest: the process ends, and the card's program is still the one it was.
    client.publish(upgrade("ORVANTIK-MX", bad.url("/g")));
    expect_exit_and_restart();
    EXPECT_EQ(root.read_file("/mnt/card/ORVANTIK-MX"), "bacnet program");
    EXPECT_TRUE(root.exists("/mnt/card/BACNET"));
    EXPECT_FALSE(root.exists("/mnt/card/ORVANTIK-MX.download"));
    EXPECT_EQ(root.read_file("/bin/ORVANTIK-MX"), "old program");
}

TEST_F(MxOta, AFailedProgramPieceEndsTheUpload) {
    const std::string next = program_payload(3000);
    // 3,000 payload bytes and the digest make 3,032, cut into 1,000, 1,000 and 1,032.
    const std::string image = next + sha256(next);
    std::string r = until(local_piece("GwSw", 1, 3, image.substr(0, 1000), image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(r.find("\"ack\":\ttrue"), std::string::npos) << r;
    // Piece 2 is more than a piece may be: FAILED, and the upload is over.
    const std::string oversized = R"({"cmd":"otaLocalUpgrade","msgId":"p2","otaFileType":"GwSw","indexCurNo":2,"indexSum":3,"fileSize":)" +
                                  std::to_string(image.size()) + R"(,"dataSize":0,"data":")" + std::string(220000, 'A') + "\"}";
    r = until(oversized, progress("FAILED"), 10s);
    EXPECT_NE(r.find(progress("FAILED")), std::string::npos) << r;
    EXPECT_FALSE(root.exists("/localGwSwFile"));
    // Pieces 2 and 3 are well formed and would follow on piece 1, but the failure has discarded
    // the upload, so both are refused.
    r = until(local_piece("GwSw", 2, 3, image.substr(1000, 1000), image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(r.find("\"ack\":\tfalse"), std::string::npos) << r;
    r = until(local_piece("GwSw", 3, 3, image.substr(2000), image.size()), "otaLocalUpgradeRes", 10s);
    EXPECT_NE(r.find("\"ack\":\tfalse"), std::string::npos) << r;
    // Proving that no SUCCESS arrives takes the full 3 seconds when the test passes.
    EXPECT_EQ(until("", progress("SUCCESS"), 3s).find(progress("SUCCESS")), std::string::npos);
    EXPECT_TRUE(gw.running());
    EXPECT_EQ(root.read_file("/bin/ORVANTIK-MX"), "old program");
}

// The program swap, killed at each of its points: what lies at /bin/ORVANTIK-MX runs, the old
// program until the new one has replaced it in one step. From the card on another file system
// the new one is first copied whole beside it.
TEST_F(MxOta, AProgramSwapKilledAtAnyPointLeavesARunnableProgram) {
    HttpServer http(e2e::kNewScript + sha256(e2e::kNewScript));
    // A writable array, because mkdtemp replaces the X characters in place. The directory lies in
    // /dev/shm, normally a memory file system, so a file there cannot simply be renamed into /bin.
    char shm[] = "/dev/shm/orv-card-XXXXXX";
    ASSERT_NE(mkdtemp(shm), nullptr);
    bool card = false;
    struct Step {
        bool card;
        int step;
        const char* runs;
    };
    // Step 2 is tried with the card alone. The cases without a card come first, because the card
    // stays in place once it is mounted.
    for (const Step& s : {Step{false, 1, "old"}, Step{false, 3, "new"}, Step{true, 1, "old"}, Step{true, 2, "old"},
                          Step{true, 3, "new"}}) {
        SCOPED_TRACE(std::string(s.card ? "from the card, step " : "step ") + std::to_string(s.step));
        client.disconnect();
        gw.stop();
        if (s.card && !card) {
            mount_card(shm);
            card = true;
        }
        // The case before may have left the new program here, so the old one is put back,
        // executable, while the gateway is stopped.
        root.write_file("/bin/ORVANTIK-MX", e2e::kOldScript);
        chmod(root.path("/bin/ORVANTIK-MX").c_str(), 0755);
        // Read by the process at its start, so it is set before start_gateway(); the third case,
        // for example, gets "ota swap:1".
        gw_env["ORVANTIK_TEST_PAUSE_AT"] = "ota swap:" + std::to_string(s.step);
        start_gateway();
        // A failed ASSERT inside start_gateway() returns from that function alone. Leaving by
        // break still reaches the clean-up below, which removes the shared-memory directory.
        if (HasFatalFailure()) break;
        // What the last killed swap left beside the programs went at the start.
        EXPECT_FALSE(root.exists("/bin/ORVANTIK-MX.part"));
        EXPECT_FALSE(root.exists("/usr/ORVANTIK-MX.new"));
        client.publish(upgrade("ORVANTIK-MX", http.url("/gw")));
        EXPECT_EQ(e2e::kill_at_swap_step_and_run(gw, s.step, root.path("/bin/ORVANTIK-MX")), std::string(s.runs) + "\n");
        // At each of the tested steps the backup under /usr already runs and prints "old", even
        // where /bin still holds the old program.
        EXPECT_EQ(shell_run(root.path("/usr/ORVANTIK-MX")).out, "old\n");
    }
    // Without this the last start would run with the pause point still set.
    gw_env.erase("ORVANTIK_TEST_PAUSE_AT");
    client.disconnect();
    gw.stop();
    root.write_file("/bin/ORVANTIK-MX", "old program");
    start_gateway();
    e2e::sh(std::string("rm -rf ") + shm);
}

}  // namespace
