// HTTP database and log server of ORVANTIK-MX end to end, with curl, GNU tar and md5sum: a backup
// taken through the URL of "exportGatewayData" holds the root's databases and a matching
// "md5.txt"; a renamed lamp gets its name back from the restore (the program ends and, started
// again, runs on the restored files); the log archive of "downGatewayLog" unpacks. An archive of
// another gateway type, or a request without a token, changes nothing.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "http_tools.h"
#include "mx_lighting_fixture.h"
#include "restore_crash.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

std::string json_str(const std::string& text, const char* key) {
    cJSON* j = cJSON_Parse(text.c_str());
    const cJSON* it = j ? cJSON_GetObjectItem(j, key) : nullptr;
    std::string v = cJSON_IsString(it) ? it->valuestring : "<none>";
    cJSON_Delete(j);
    return v;
}

class MxHttpServer : public MxLightingE2E {
protected:
    std::string url_of(const std::string& cmd) {
        return json_str(reply_to(R"({"cmd":")" + cmd + R"(","msgId":"h","gwSn":")" + kSn + R"("})"), "url");
    }
    std::string curl(const std::string& args) { return e2e::run("curl -sS -w ' %{http_code}' " + args + " 2>&1").out; }
    std::string rename(const std::string& name) {
        return reply_to(R"({"cmd":"setDevName","msgId":"n","gwSn":")" + kSn +
                        R"(","data":[{"devType":"0102","address":1,"channel":0,"name":")" + name + R"("}]})");
    }
    std::string lamp_name() {
        return e2e::db_text(root.path("/device.db"), "select name from devicetable where deviceType=258 and address=1");
    }
};

TEST_F(MxHttpServer, BackupAndRestoreThroughTheHandedOutUrls) {
    ASSERT_NE(rename("Desk lamp").find("setDevNameRes"), std::string::npos);
    ASSERT_EQ(lamp_name(), "Desk lamp");
    const std::string url = url_of("exportGatewayData");
    ASSERT_EQ(url.rfind("http://192.0.2.10:8080/GatewayDb/download/ZEL_001A2B3C4D5E_001A2B3C4D5E_", 0), 0u) << url;
    const std::string backup = root.path("/tmp/backup.tar");
    EXPECT_EQ(curl("-o '" + backup + "' '" + url + "'"), " 200");
    const std::string list = e2e::run("tar -tf '" + backup + "'").out;
    for (const char* db : {"device.db\n", "devParamer.db\n", "gateway.db\n", "group.db\n", "scene.db\n"})
        EXPECT_NE(list.find(db), std::string::npos) << db << list;
    EXPECT_EQ(list.substr(list.size() - 8), "md5.txt\n") << list;
    const std::string check =
        e2e::run("cd '" + root.path("/tmp") + "' && tar -xOf backup.tar md5.txt && s=$(stat -c %s backup.tar)"
                 " && { head -c $((s-2048)) backup.tar; head -c 1024 /dev/zero; } | md5sum")
            .out;
    ASSERT_EQ(check.size(), 33u + 32u + 4u) << check;
    EXPECT_EQ(check.substr(0, 32), check.substr(33, 32)) << check;

    ASSERT_NE(rename("Reading lamp").find("setDevNameRes"), std::string::npos);
    ASSERT_EQ(lamp_name(), "Reading lamp");
    const std::string up = url_of("importGatewayData");
    ASSERT_EQ(up.rfind("http://192.0.2.10:8080/GatewayDb/upload/?token=", 0), 0u) << up;
    const std::string answer = curl("--data-binary @'" + backup + "' '" + up + "'");
    EXPECT_NE(answer.find("{\"ack\":true,\"restoreCount\":"), std::string::npos) << answer;
    ASSERT_TRUE(e2e::wait_until([&] { return !gw.running(); }, 20s));
    const int status = gw.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The reason it ended reached the log (on /tmp without a card) before it did.
    const std::string log = root.read_file("/tmp/gateway.log");
    EXPECT_NE(log.find("restore db success, exit for service restart"), std::string::npos)
        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_EQ(lamp_name(), "Desk lamp");
    client.disconnect();
    start_gateway();
    if (HasFatalFailure()) return;
    EXPECT_EQ(lamp_name(), "Desk lamp");
    // The restarted program answers from the restored registry.
    const std::string read = reply_to(R"({"cmd":"readDev","msgId":"r","gwSn":")" + kSn +
                                      R"(","data":[{"devType":"0102","address":1,"channel":0}]})");
    EXPECT_NE(read.find("readDevRes"), std::string::npos) << read;
}

TEST_F(MxHttpServer, LogArchiveUnpacksAndRefusalsChangeNothing) {
    const std::string url = url_of("downGatewayLog");
    ASSERT_EQ(url.rfind("http://192.0.2.10:8080/log/001A2B3C4D5E_log_", 0), 0u) << url;
    root.mkdir("/tmp/unpacked");
    const std::string file = root.path("/tmp/log.tar");
    ASSERT_EQ(curl("-o '" + file + "' '" + url + "'"), " 200");
    const auto x = e2e::run("tar -xvf '" + file + "' -C '" + root.path("/tmp/unpacked") + "'");
    EXPECT_EQ(x.status, 0) << x.out;
    EXPECT_NE(x.out.find("log/gateway.log"), std::string::npos) << x.out;

    // An export above 64 MiB is refused whole.
    ASSERT_TRUE(e2e::sh("truncate -s 65M '" + root.path("/tmp/automatic.log") + "'"));
    EXPECT_EQ(curl("'" + url_of("downGatewayLog") + "'"),
              "{\"ack\":false,\"error\":\"log export exceeds 64 MiB\"} 413");
    ::unlink(root.path("/tmp/automatic.log").c_str());

    const auto before = e2e::db_inodes(root.path(""));
    ASSERT_GE(before.size(), 4u);
    const std::string other = e2e::tar_archive({{"gateway.db", e2e::gateway_db_bytes(root.path("/tmp"), "ZEL4")}});
    FILE* f = std::fopen(root.path("/tmp/other.tar").c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(other.data(), 1, other.size(), f);
    std::fclose(f);
    EXPECT_EQ(curl("--data-binary @'" + root.path("/tmp/other.tar") + "' '" + url_of("importGatewayData") + "'"),
              "{\"ack\":false,\"error\":\"gateway type mismatch\",\"currentGatewayType\":\"ZEL\","
              "\"uploadGatewayType\":\"ZEL4\"} 400");
    EXPECT_EQ(curl("--data-binary @'" + root.path("/tmp/other.tar") + "' http://127.0.0.1:8080/GatewayDb/upload"),
              "{\"ack\":false,\"error\":\"forbidden\"} 403");
    EXPECT_EQ(curl("http://127.0.0.1:8080/GatewayDb/gateway.db"), "{\"ack\":false,\"error\":\"not found\"} 404");
    EXPECT_EQ(curl("'http://127.0.0.1:8080/log/bad%2Fname.tar'"),
              "{\"ack\":false,\"error\":\"invalid log filename\"} 400");
    EXPECT_EQ(e2e::db_inodes(root.path("")), before);
    EXPECT_TRUE(gw.running());

    // Every member must be a whole database before anything is replaced.
    auto upload = [&](const std::string& archive) {
        FILE* out = std::fopen(root.path("/tmp/bad.tar").c_str(), "wb");
        if (!out) return std::string("no file");
        std::fwrite(archive.data(), 1, archive.size(), out);
        std::fclose(out);
        return curl("--data-binary @'" + root.path("/tmp/bad.tar") + "' '" + url_of("importGatewayData") + "'");
    };
    for (const auto& [what, archive] : e2e::unsound_member_archives(root.path("/tmp"), "ZEL")) {
        EXPECT_EQ(upload(archive), "{\"ack\":false,\"error\":\"send file invalid: read db failed\"} 400") << what;
        EXPECT_EQ(e2e::db_inodes(root.path("")), before) << what;
        EXPECT_TRUE(gw.running()) << what;
    }
    // A swap that fails (a folder stands where a database goes) is answered as failed, puts
    // nothing in place and leaves the gateway running.
    const std::string moved = root.path("/quickRun.db");
    ASSERT_EQ(::rename(moved.c_str(), (moved + ".aside").c_str()), 0);
    root.mkdir("/quickRun.db");
    const std::string own = e2e::gateway_db_bytes(root.path("/tmp"), "ZEL");
    EXPECT_EQ(upload(e2e::tar_archive({{"gateway.db", own}, {"quickRun.db", own}})),
              "{\"ack\":false,\"error\":\"restore db failed\"} 400");
    EXPECT_EQ(e2e::run("ls -A '" + root.path("/") + "' | grep '\\.tmp_\\|\\.old_\\|dali_db_restore'").out, "");
    ::rmdir(moved.c_str());
    ::rename((moved + ".aside").c_str(), moved.c_str());
    EXPECT_EQ(e2e::db_inodes(root.path("")), before);
    EXPECT_TRUE(gw.running());
}

TEST_F(MxHttpServer, ARestoreKilledBetweenAnyTwoStepsLeavesOneWholeSet) {
    gw.stop();
    const e2e::RestoreCrash crash{
        root, "", {"gateway.db", "device.db", "group.db"}, gw,
        [&](const std::string& at) {
            client.disconnect();
            if (at.empty()) gw_env.erase("ORVANTIK_TEST_PAUSE_AT");
            else gw_env["ORVANTIK_TEST_PAUSE_AT"] = at;
            start_gateway();
        },
        [&](const std::string& cmd) { return url_of(cmd); }};
    crash.run_rounds();
}

// Sixteen URLs at most are out at once: a URL handed out is never dropped for a newer one; past
// the bound the command is answered false with the reason, and a used URL frees its place.
TEST_F(MxHttpServer, AUrlHandedOutStaysGoodWhileTheTableIsFull) {
    const std::string backup = url_of("exportGatewayData");
    ASSERT_NE(backup.find("?token="), std::string::npos) << backup;
    for (int i = 0; i < 15; ++i) ASSERT_NE(url_of("downGatewayLog").find("?token="), std::string::npos) << i;
    const std::string full = reply_to(R"({"cmd":"downGatewayLog","msgId":"f","gwSn":")" + kSn + R"("})");
    EXPECT_NE(full.find("\"ack\":\tfalse"), std::string::npos) << full;
    EXPECT_NE(full.find("\"error\":\t\"too many urls handed out, try again later\""), std::string::npos) << full;
    EXPECT_EQ(full.find("\"url\""), std::string::npos) << full;
    const std::string refused = reply_to(R"({"cmd":"importGatewayData","msgId":"i","gwSn":")" + kSn + R"("})");
    EXPECT_NE(refused.find("\"ack\":\tfalse"), std::string::npos) << refused;
    EXPECT_EQ(curl("-o '" + root.path("/tmp/b.tar") + "' '" + backup + "'"), " 200");
    EXPECT_NE(url_of("exportGatewayData").find("?token="), std::string::npos);
}

// A log download nobody reads is dropped once it is found too slow; a download asked for
// meanwhile is answered 503 with "Retry-After" and served afterwards.
TEST_F(MxHttpServer, ALogDownloadNobodyReadsHoldsTheServerOnlyForSeconds) {
    std::string big;
    for (int i = 0; big.size() < 6000000; ++i) big += "entry " + std::to_string(i * 7919u) + " of a long log\n";
    root.write_file("/tmp/automatic.log", big);
    const std::string log = url_of("downGatewayLog");
    int s = e2e::http_connect_from(8080, "127.0.0.1", 4096);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(e2e::send_all(s, "GET " + log.substr(log.find("/log/")) + " HTTP/1.1\r\nHost: gateway\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(e2e::wait_until([&] { int n = 0; return ::ioctl(s, FIONREAD, &n) == 0 && n > 0; }, 10s));
    bool saw_busy = false;
    EXPECT_EQ(e2e::http_get_until_served(url_of("exportGatewayData"), root.path("/tmp/b.tar"), 25, &saw_busy), "200");
    EXPECT_TRUE(saw_busy);
    EXPECT_TRUE(e2e::wait_until([&] { return e2e::http_ended(s); }, 25s));
    ::close(s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(gw.running());
}

}  // namespace
