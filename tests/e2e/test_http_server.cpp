// HTTP database and log server of ORVANTIK-QUATT end to end, with curl, GNU tar and md5sum: the
// URLs come from the MQTT export, import and log commands; a backup is listed and checked, a
// renamed device gets its name back from the restore (the process ends and starts again on the
// restored databases), the log archive unpacks. Every refusal (no or a used token, another
// gateway type, a wrong digest, hostile member names and kinds, a huge or short body, a client
// that drips its request) leaves each database file as it was, and MQTT answers meanwhile.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http_tools.h"
#include "lighting_fixture.h"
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

class HttpServer : public LightingE2E {
protected:
    std::string url_of(const std::string& cmd) {
        const std::string r = reply_to(R"({"cmd":")" + cmd + R"(","msgId":"h"})");
        return json_str(r, "url");
    }
    // curl's body and status line: "<code> <body>".
    std::string curl(const std::string& args) {
        return e2e::run("curl -sS -w ' %{http_code}' " + args + " 2>&1").out;
    }
    std::string upload(const std::string& file) {
        return curl("-H 'Content-Type: application/x-tar' --data-binary @'" + file + "' '" +
                    url_of("importGatewayData") + "'");
    }
    std::string dali() { return root.path("/DALI"); }
    std::string tmp(const std::string& name) { return root.path("/tmp/" + name); }
    void write_host(const std::string& path, const std::string& data) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
};

TEST_F(HttpServer, BackupListsChecksAndRestoresTheDatabases) {
    const std::string device_db = dali() + "/device.db";
    ASSERT_NE(reply_to(R"({"cmd":"setDevName","msgId":"n","data":[{"devType":"0101","channel":0,"address":0,"name":"hall"}]})")
                  .find("setDevNameRes"),
              std::string::npos);
    ASSERT_EQ(e2e::db_text(device_db, "select name from devicetable where address=0 and channel=0"), "hall");

    const std::string url = url_of("exportGatewayData");
    ASSERT_EQ(url.rfind("http://" + e2e::eth0_address() + ":8080/GatewayDb/download/", 0), 0u) << url;
    ASSERT_NE(url.find("_001A2B3C4D5E_"), std::string::npos) << url;
    ASSERT_NE(url.find(".tar?token="), std::string::npos) << url;
    root.mkdir("/tmp");
    const std::string backup = tmp("backup.tar");
    const auto headers = e2e::run("curl -sS -D - -o '" + backup + "' '" + url + "'").out;
    EXPECT_NE(headers.find("HTTP/1.1 200 OK"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Type: application/x-tar"), std::string::npos) << headers;
    // The one-bus board stores its type "DEDIRE": the archive is named after it.
    const size_t at = url.find("/download/") + 10;
    const std::string name = url.substr(at, url.find('?') - at);
    EXPECT_EQ(name.rfind("DEDIRE_001A2B3C4D5E_001A2B3C4D5E_", 0), 0u) << name;
    EXPECT_NE(headers.find("Content-Disposition: attachment; filename=\"" + name + "\"\r\n"), std::string::npos)
        << headers;
    EXPECT_NE(headers.find("Cache-Control: no-store"), std::string::npos) << headers;

    // GNU tar lists every database of /DALI and then md5.txt, all 0644 and owned by root.
    const std::string list = e2e::run("tar -tvf '" + backup + "'").out;
    for (const char* db : {"device.db", "devParamer.db", "gateway.db", "group.db", "scene.db"})
        EXPECT_NE(list.find(std::string(" ") + db + "\n"), std::string::npos) << db << "\n" << list;
    const std::string last = list.substr(list.rfind('\n', list.size() - 2) + 1);
    EXPECT_EQ(last.rfind("-rw-r--r-- root/root ", 0), 0u) << list;
    EXPECT_NE(last.find(" 33 "), std::string::npos) << list;
    EXPECT_EQ(last.substr(last.rfind(' ') + 1), "md5.txt\n") << list;
    EXPECT_EQ(e2e::count_of(list, "-rw-r--r-- root/root "), e2e::count_of(list, "\n")) << list;
    // md5.txt is the MD5 of the archive without it: the members and two zero blocks.
    const std::string check = e2e::run("cd '" + tmp("") + "' && tar -xOf backup.tar md5.txt && s=$(stat -c %s backup.tar)"
                                       " && { head -c $((s-2048)) backup.tar; head -c 1024 /dev/zero; } | md5sum")
                                  .out;
    ASSERT_EQ(check.size(), 33u + 32u + 4u) << check;
    EXPECT_EQ(check.substr(0, 32), check.substr(33, 32)) << check;

    // The token was used up.
    EXPECT_EQ(curl("'" + url + "'"), "{\"ack\":false,\"error\":\"forbidden\"} 403");

    // Rename the lamp, restore the backup: the process ends with status 0 ...
    ASSERT_NE(reply_to(R"({"cmd":"setDevName","msgId":"n2","data":[{"devType":"0101","channel":0,"address":0,"name":"kitchen"}]})")
                  .find("setDevNameRes"),
              std::string::npos);
    ASSERT_EQ(e2e::db_text(device_db, "select name from devicetable where address=0 and channel=0"), "kitchen");
    const std::string answer = upload(backup);
    EXPECT_NE(answer.find("{\"ack\":true,\"restoreCount\":"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 4), " 200") << answer;
    ASSERT_TRUE(e2e::wait_until([&] { return !gw.running(); }, 20s));
    const int status = gw.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The reason it ended reached the log before it did.
    const std::string log = root.read_file("/DALI/log/gateway.log");
    EXPECT_NE(log.find("restore db count:"), std::string::npos);
    EXPECT_NE(log.find("restore db success, exit for service restart"), std::string::npos);
    EXPECT_EQ(e2e::db_text(device_db, "select name from devicetable where address=0 and channel=0"), "hall");
    // ... and, started again as the service manager does, runs on the restored data.
    client.disconnect();
    start_gateway();
    const std::string read = reply_to(R"({"cmd":"readDev","msgId":"r","data":[{"devType":"0101","channel":0,"address":0}]})");
    EXPECT_EQ(e2e::db_text(device_db, "select name from devicetable where address=0 and channel=0"), "hall");
    for (const char* left : {"dali_db_tar_", "dali_db_upload"})
        EXPECT_EQ(e2e::run("ls '" + tmp("") + "' | grep -c " + left).out, "0\n") << left;
    EXPECT_EQ(e2e::run("ls '" + dali() + "' | grep -c '\\.tmp_\\|\\.old_'").out, "0\n");
}

TEST_F(HttpServer, ARestoreFromAnotherGatewayOfThisTypeKeepsThisGatewaysSerial) {
    root.mkdir("/tmp");
    e2e::run("sqlite3 '" + tmp("gw.db") + "' \"create table tb_gw_infor(id int, gwSn text, gatewayType text);"
             "insert into tb_gw_infor values(0,'0A0B0C0D0E0F','DEDIRE');\"");
    const std::string archive = e2e::tar_archive({{"gateway.db", e2e::run("cat '" + tmp("gw.db") + "'").out}});
    FILE* f = std::fopen(tmp("other.tar").c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(archive.data(), 1, archive.size(), f);
    std::fclose(f);
    EXPECT_EQ(upload(tmp("other.tar")), "{\"ack\":true,\"restoreCount\":1} 200");
    ASSERT_TRUE(e2e::wait_until([&] { return !gw.running(); }, 20s));
    gw.stop();
    EXPECT_EQ(e2e::db_text(dali() + "/gateway.db", "select gwSn from tb_gw_infor where id=0"), "001A2B3C4D5E");
    client.disconnect();
    start_gateway();
    EXPECT_NE(reply_to(R"({"cmd":"getVersion","msgId":"v"})").find("\"gwSn\":\t\"001A2B3C4D5E\""), std::string::npos);
}

TEST_F(HttpServer, ARestoreKilledBetweenAnyTwoStepsLeavesOneWholeSet) {
    root.mkdir("/tmp");
    gw.stop();
    const e2e::RestoreCrash crash{
        root, "/DALI", {"gateway.db", "device.db", "group.db"}, gw,
        [&](const std::string& at) {
            client.disconnect();
            sim->clear_transcript();
            if (at.empty()) gw_env.erase("ORVANTIK_TEST_PAUSE_AT");
            else gw_env["ORVANTIK_TEST_PAUSE_AT"] = at;
            root.write_file("/DALI/log/gateway.log", "");
            start_gateway();
        },
        [&](const std::string& cmd) { return url_of(cmd); }};
    crash.run_rounds();
}

TEST_F(HttpServer, ExportImportAndLogRepliesCarryTheirKeysInOrder) {
    auto keys = [](const std::string& text) {
        std::string k;
        cJSON* j = cJSON_Parse(text.c_str());
        for (const cJSON* it = j ? j->child : nullptr; it; it = it->next) k += std::string(it->string) + ",";
        cJSON_Delete(j);
        return k;
    };
    std::string r = reply_to(R"({"cmd":"exportGatewayData","msgId":"e"})");
    EXPECT_EQ(keys(r), "cmd,gwSn,url,msgId,ack,") << r;
    EXPECT_EQ(json_str(r, "cmd"), "exportGatewayDataRes");
    r = reply_to(R"({"cmd":"importGatewayData","msgId":"i"})");
    EXPECT_EQ(keys(r), "cmd,gwSn,url,msgId,ack,") << r;
    EXPECT_EQ(json_str(r, "cmd"), "exportGatewayDataRes") << "the import reply keeps the export's name";
    EXPECT_EQ(json_str(r, "url"), "http://" + e2e::eth0_address() + ":8080/GatewayDb/upload/?token=" +
                                      json_str(r, "url").substr(json_str(r, "url").size() - 32));
    r = reply_to(R"({"cmd":"downGatewayLog"})");
    EXPECT_EQ(keys(r), "cmd,gwSn,url,") << r;
    EXPECT_EQ(json_str(r, "cmd"), "downGatewayLogRes");
    // Each reply's token is new.
    EXPECT_NE(url_of("exportGatewayData"), url_of("exportGatewayData"));
}

TEST_F(HttpServer, RoutesNamesAndSingleFiles) {
    root.mkdir("/tmp");
    auto token = [&](const char* cmd) {
        const std::string u = url_of(cmd);
        return u.substr(u.find("?token="));
    };
    auto disposition = [&](const std::string& path) {
        const std::string h =
            e2e::run("curl -sS --path-as-is -D - -o /dev/null 'http://127.0.0.1:8080" + path + "'").out;
        const size_t at = h.find("Content-Disposition: ");
        return at == std::string::npos ? h : h.substr(at + 21, h.find("\r\n", at) - at - 21);
    };
    const std::string def = "attachment; filename=\"DEDIRE_001A2B3C4D5E_001A2B3C4D5E_";
    // A name that is no plain ".tar" name, or one that could break the header, gives the default.
    EXPECT_EQ(disposition("/GatewayDb/download/mine%20copy.tar" + token("exportGatewayData")),
              "attachment; filename=\"mine copy.tar\"");
    for (const char* bad : {"/GatewayDb/download/x.zip", "/GatewayDb/download/a%22b.tar",
                            "/GatewayDb/download/a%0D%0AX-Evil:%201.tar", "/GatewayDb/download/..%2Fx.tar",
                            "/GatewayDb/download/.x.tar"})
        EXPECT_EQ(disposition(bad + token("exportGatewayData")).rfind(def, 0), 0u) << bad;
    // Single files of /DALI: a database as it is, a CSV that is not there, names that climb or hide.
    EXPECT_EQ(curl("--path-as-is -o '" + tmp("g.db") + "' 'http://127.0.0.1:8080/GatewayDb/group.db" +
                   token("exportGatewayData") + "'"),
              " 200");
    EXPECT_EQ(e2e::run("cmp '" + tmp("g.db") + "' '" + dali() + "/group.db' && echo same").out, "same\n");
    EXPECT_EQ(curl("'http://127.0.0.1:8080/GatewayDb/192_0_2_10_bacnet.csv" + token("exportGatewayData") + "'"),
              "{\"ack\":false,\"error\":\"file not found\"} 500");
    // A file name is taken as it stands: escapes are not decoded into a path.
    EXPECT_EQ(curl("'http://127.0.0.1:8080/GatewayDb/%2E%2E%2Fgroup.db" + token("exportGatewayData") + "'"),
              "{\"ack\":false,\"error\":\"file not found\"} 500");
    for (const char* bad : {"/GatewayDb/../x.db", "/GatewayDb/.x.csv", "/GatewayDb/x.txt"})
        EXPECT_EQ(curl("--path-as-is 'http://127.0.0.1:8080" + std::string(bad) + token("exportGatewayData") + "'"),
                  "{\"ack\":false,\"error\":\"forbidden\"} 403")
            << bad;
    // A token opens only its own kind of request.
    EXPECT_EQ(curl("'http://127.0.0.1:8080/log" + token("exportGatewayData") + "'"),
              "{\"ack\":false,\"error\":\"forbidden\"} 403");
}

TEST_F(HttpServer, LogArchiveUnpacksWithTar) {
    // A nested folder with a long name is kept (its path split for ustar); a symbolic link is not.
    const std::string deep = "/DALI/log/" + std::string(70, 'd') + "/" + std::string(40, 'e');
    root.mkdir(deep);
    root.write_file(deep + "/old.log", "kept");
    root.symlink("/etc/passwd", "/DALI/log/passwd.log");
    const std::string url = url_of("downGatewayLog");
    // No scheme in front of the address.
    ASSERT_EQ(url.rfind(e2e::eth0_address() + ":8080/log/001A2B3C4D5E_log_", 0), 0u) << url;
    root.mkdir("/tmp/unpacked");
    const std::string file = tmp("log.tar");
    ASSERT_EQ(curl("-o '" + file + "' 'http://" + url + "'"), " 200");
    const auto x = e2e::run("tar -xvf '" + file + "' -C '" + tmp("unpacked") + "'");
    EXPECT_EQ(x.status, 0) << x.out;
    EXPECT_NE(x.out.find("log/gateway.log"), std::string::npos) << x.out;
    EXPECT_NE(e2e::run("cat '" + tmp("unpacked") + "/log/gateway.log'").out.find("entry system....!"),
              std::string::npos);
    EXPECT_EQ(e2e::run("cat '" + tmp("unpacked") + deep.substr(5) + "/old.log'").out, "kept");
    EXPECT_EQ(x.out.find("passwd"), std::string::npos) << x.out;
    // A log name that is not this gateway's with 14 digits is refused, token or not.
    const std::string u2 = url_of("downGatewayLog");
    const std::string token = u2.substr(u2.find("?token="));
    EXPECT_EQ(curl("'http://127.0.0.1:8080/log/001A2B3C4D5E_log_2024010112000.tar" + token + "'"),
              "{\"ack\":false,\"error\":\"forbidden\"} 403");
    EXPECT_EQ(curl("'http://127.0.0.1:8080/'"),
              "{\"ack\":true,\"download\":\"GET /GatewayDb/download\",\"upload\":\"POST /GatewayDb/upload\","
              "\"log\":\"GET /log\"} 200");
    EXPECT_EQ(curl("'http://127.0.0.1:8080/nothing'"), "{\"ack\":false,\"error\":\"not found\"} 404");
}

TEST_F(HttpServer, RefusedUploadsAndRequestsLeaveTheDatabasesAlone) {
    root.mkdir("/tmp");
    const auto before = e2e::db_inodes(dali());
    ASSERT_GE(before.size(), 5u);
    // The test's board has one bus and stores "DEDIRE"; a four-bus gateway's archive is refused.
    const std::string own_gw = e2e::gateway_db_bytes(tmp(""), "DEDIRE");
    const std::string other_gw = e2e::gateway_db_bytes(tmp(""), "ZEDUVI4VO");
    const std::string good = e2e::tar_archive({{"gateway.db", own_gw}});
    std::string wrong_md5 = good;
    char& digit = wrong_md5[512 + own_gw.size() + (512 - own_gw.size() % 512) % 512 + 512];  // md5.txt's first
    digit = digit == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string archive;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"another gateway type", e2e::tar_archive({{"gateway.db", other_gw}}),
         "{\"ack\":false,\"error\":\"gateway type mismatch\",\"currentGatewayType\":\"DEDIRE\","
         "\"uploadGatewayType\":\"ZEDUVI4VO\"} 400"},
        {"a wrong digest", wrong_md5, "{\"ack\":false,\"error\":\"send file invalid: md5 check failed\"} 400"},
        {"a climbing name", e2e::tar_archive({{"gateway.db", own_gw}, {"../../etc/passwd", "root::0:0::/:/bin/sh\n"}}),
         "{\"ack\":false,\"error\":\"send file invalid: unsupported file in tar\"} 400"},
        {"a symbolic link", e2e::tar_archive({{"gateway.db", own_gw}, {"device.db", "", '2', "/etc/shadow"}}),
         "{\"ack\":false,\"error\":\"send file invalid: unsupported file in tar\"} 400"},
        {"a prefix", e2e::tar_archive({{"gateway.db", own_gw, '0', "", "etc"}}),
         "{\"ack\":false,\"error\":\"send file invalid: unsupported path in tar\"} 400"},
        {"a truncated archive", good.substr(0, 512 + 700),
         "{\"ack\":false,\"error\":\"send file invalid: read db failed\"} 400"},
        {"no gateway.db", e2e::tar_archive({{"group.db", own_gw}}),
         "{\"ack\":false,\"error\":\"send file invalid: gateway type missing\"} 400"},
    };
    for (const Case& c : cases) {
        write_host(tmp("bad.tar"), c.archive);
        EXPECT_EQ(upload(tmp("bad.tar")), c.answer) << c.what;
        EXPECT_EQ(e2e::db_inodes(dali()), before) << c.what;
        EXPECT_TRUE(gw.running()) << c.what;
    }
    // Every member must be a whole database before anything is replaced.
    for (const auto& [what, archive] : e2e::unsound_member_archives(tmp(""), "DEDIRE")) {
        write_host(tmp("bad.tar"), archive);
        EXPECT_EQ(upload(tmp("bad.tar")), "{\"ack\":false,\"error\":\"send file invalid: read db failed\"} 400")
            << what;
        EXPECT_EQ(e2e::db_inodes(dali()), before) << what;
        EXPECT_TRUE(gw.running()) << what;
    }
    // A swap that fails (a folder stands where a database goes) is answered as failed, puts
    // nothing in place and leaves the gateway running.
    {
        const std::string moved = dali() + "/quickRun.db";
        ASSERT_EQ(::rename(moved.c_str(), (moved + ".aside").c_str()), 0);
        root.mkdir("/DALI/quickRun.db");
        write_host(tmp("folder.tar"), e2e::tar_archive({{"gateway.db", own_gw}, {"quickRun.db", own_gw}}));
        EXPECT_EQ(upload(tmp("folder.tar")), "{\"ack\":false,\"error\":\"restore db failed\"} 400");
        EXPECT_EQ(e2e::run("ls -A '" + dali() + "' | grep '\\.tmp_\\|\\.old_\\|dali_db_restore'").out, "");
        ::rmdir(moved.c_str());
        ::rename((moved + ".aside").c_str(), moved.c_str());
        EXPECT_EQ(e2e::db_inodes(dali()), before);
        EXPECT_TRUE(gw.running());
    }

    // Without a token, or with one used up or of another kind: 403, the body never read.
    write_host(tmp("good.tar"), good);
    const std::string forbidden = "{\"ack\":false,\"error\":\"forbidden\"} 403";
    EXPECT_EQ(curl("--data-binary @'" + tmp("good.tar") + "' http://127.0.0.1:8080/GatewayDb/upload"), forbidden);
    const std::string used = url_of("importGatewayData");
    EXPECT_NE(curl("--data-binary @'" + tmp("bad.tar") + "' '" + used + "'").find(" 400"), std::string::npos);
    EXPECT_EQ(curl("--data-binary @'" + tmp("good.tar") + "' '" + used + "'"), forbidden);
    const std::string log_url = url_of("downGatewayLog");
    EXPECT_EQ(curl("--data-binary @'" + tmp("good.tar") + "' 'http://127.0.0.1:8080/GatewayDb/upload/" +
                   log_url.substr(log_url.find('?')) + "'"),
              forbidden);
    EXPECT_EQ(curl("http://127.0.0.1:8080/GatewayDb/download"), forbidden);
    EXPECT_EQ(curl("http://127.0.0.1:8080/GatewayDb/udpPrivatePwd.db"), forbidden);
    EXPECT_EQ(curl("http://127.0.0.1:8080/log"), forbidden);
    EXPECT_EQ(curl("-H 'Content-Length: 0' -X POST '" + url_of("importGatewayData") + "'"),
              "{\"ack\":false,\"error\":\"empty body\"} 400");

    // A body announced as 2 GB is refused at its header; the client's first megabyte goes nowhere.
    {
        const std::string u = url_of("importGatewayData");
        const std::string path = u.substr(u.find("/GatewayDb/"));
        int s = e2e::http_connect(8080);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(e2e::send_all(s, "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2147483648\r\n\r\n"));
        e2e::send_all(s, std::string(1 << 20, 'x'));
        const std::string got = e2e::read_until_closed(s, 30);
        ::close(s);
        EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 200);
        EXPECT_NE(got.find("{\"ack\":false,\"error\":\"payload too large\"}"), std::string::npos) << got;
    }
    EXPECT_EQ(e2e::db_inodes(dali()), before);
    EXPECT_EQ(e2e::run("ls '" + tmp("") + "' | grep -c dali_db_").out, "0\n");

    // The server goes on serving.
    EXPECT_NE(curl("-o /dev/null '" + url_of("exportGatewayData") + "'"), "");
    EXPECT_EQ(curl("-o /dev/null '" + url_of("exportGatewayData") + "'"), " 200");
}

// Sixteen URLs at most are out at once: sixteen log requests do not kill a backup URL handed out
// before them; the sixteenth is answered with the reason, and a URL used frees its place.
TEST_F(HttpServer, AUrlHandedOutStaysGoodWhileTheTableIsFull) {
    root.mkdir("/tmp");
    const std::string backup = url_of("exportGatewayData");
    ASSERT_NE(backup.find("?token="), std::string::npos) << backup;
    for (int i = 0; i < 15; ++i) ASSERT_NE(url_of("downGatewayLog").find("?token="), std::string::npos) << i;
    const std::string full = reply_to(R"({"cmd":"downGatewayLog","msgId":"f"})");
    EXPECT_NE(full.find("\"ack\":\t\"failed\""), std::string::npos) << full;
    EXPECT_NE(full.find("\"error\":\t\"too many urls handed out, try again later\""), std::string::npos) << full;
    EXPECT_EQ(full.find("\"url\""), std::string::npos) << full;
    for (const char* cmd : {"importGatewayData", "exportBacnetData"}) {
        const std::string r = reply_to(std::string(R"({"cmd":")") + cmd + R"(","msgId":"x"})");
        EXPECT_NE(r.find("\"ack\":\tfalse"), std::string::npos) << r;
        EXPECT_NE(r.find("too many urls handed out"), std::string::npos) << r;
    }
    EXPECT_EQ(curl("-o '" + tmp("b.tar") + "' '" + backup + "'"), " 200");
    EXPECT_NE(url_of("exportGatewayData").find("?token="), std::string::npos);
}

// One peer drips requests a byte a second on more connections than it may hold, and opens a new
// one as soon as one is dropped: its connections are dropped within a few seconds, and another
// client's index requests and a download are served all the while; MQTT answers meanwhile.
TEST_F(HttpServer, ADrippingPeerThatReconnectsHoldsNobody) {
    root.mkdir("/tmp");
    const std::string request = "GET / HTTP/1.1\r\nHost: gateway\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
    constexpr int kDrips = 6;
    struct drip_t {
        int fd = -1;
        size_t at = 0;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<drip_t> drips(kDrips);
    int dropped = 0;
    std::chrono::steady_clock::duration longest{};
    auto open_drip = [&](drip_t& d) {
        d.fd = e2e::http_connect_from(8080, "127.0.0.2");
        d.at = 0;
        d.since = std::chrono::steady_clock::now();
    };
    for (auto& d : drips) open_drip(d);
    int served = 0;
    bool saw_busy = false;
    std::string download;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 15s) {
        for (auto& d : drips) {
            const bool gone = d.fd < 0 || e2e::http_ended(d.fd) || !e2e::send_all(d.fd, request.substr(d.at++, 1));
            if (!gone) continue;
            if (d.fd >= 0) {
                ++dropped;
                longest = std::max(longest, std::chrono::steady_clock::now() - d.since);
                ::close(d.fd);
            }
            open_drip(d);
        }
        EXPECT_EQ(curl("--max-time 5 'http://127.0.0.1:8080/'").substr(0, 11), "{\"ack\":true") << "round " << served;
        ++served;
        if (download.empty())
            download = e2e::http_get_until_served(url_of("exportGatewayData"), tmp("dl.tar"), 10, &saw_busy);
        std::this_thread::sleep_for(1s);
    }
    for (auto& d : drips) {
        if (d.fd < 0) continue;
        longest = std::max(longest, std::chrono::steady_clock::now() - d.since);
        ::close(d.fd);
    }
    EXPECT_EQ(download, "200");
    EXPECT_GE(served, 5);
    EXPECT_GE(dropped, kDrips);
    // Dropped when the header was late, not after a long wait.
    EXPECT_LT(longest, 12s);
    EXPECT_NE(reply_to(R"({"cmd":"getVersion","msgId":"v"})", 5000).find("getVersionRes"), std::string::npos);
}

// A log download that nobody reads holds the transfer place only until the client is found too
// slow; a download asked for meanwhile is told to come back (503 and "Retry-After") and is
// served then.
TEST_F(HttpServer, ALogDownloadNobodyReadsIsDroppedAndTheNextTransferServed) {
    root.mkdir("/tmp");
    // A log of 6 MB: more than the sockets on the way hold.
    std::string big;
    for (int i = 0; big.size() < 6000000; ++i) big += "entry " + std::to_string(i * 7919u) + " of a long log\n";
    root.write_file("/DALI/log/big.log", big);
    const std::string log = url_of("downGatewayLog");
    const std::string path = log.substr(log.find("/log/"));
    int s = e2e::http_connect_from(8080, "127.0.0.1", 4096);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(e2e::send_all(s, "GET " + path + " HTTP/1.1\r\nHost: gateway\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    // Its answer has begun: the transfer place is taken.
    ASSERT_TRUE(e2e::wait_until([&] { int n = 0; return ::ioctl(s, FIONREAD, &n) == 0 && n > 0; }, 10s));
    bool saw_busy = false;
    EXPECT_EQ(e2e::http_get_until_served(url_of("exportGatewayData"), tmp("dl.tar"), 25, &saw_busy), "200");
    EXPECT_TRUE(saw_busy);
    EXPECT_TRUE(e2e::wait_until([&] { return e2e::http_ended(s); }, 25s));
    ::close(s);
    // Within seconds of its stall, far from the 30 s an idle client may take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(e2e::run("tar -tf '" + tmp("dl.tar") + "' | tail -1").out, "md5.txt\n");
}

// An upload that declares 64 MiB and sends a byte a second is dropped within seconds, not after
// the hours its declared length would allow; meanwhile another transfer is told to come back.
TEST_F(HttpServer, ASlowUploadIsBoundByWhatItSendsNotWhatItDeclares) {
    root.mkdir("/tmp");
    const auto before = e2e::db_inodes(dali());
    const std::string up = url_of("importGatewayData");
    int s = e2e::http_connect(8080);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(e2e::send_all(s, "POST " + up.substr(up.find("/GatewayDb/")) +
                                     " HTTP/1.1\r\nHost: gateway\r\nContent-Length: 67108864\r\n"
                                     "Expect: 100-continue\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    // Taken: the server asks for the body.
    char cont[25] = {};
    ASSERT_EQ(::recv(s, cont, sizeof cont, MSG_WAITALL), 25);
    ASSERT_EQ(std::string(cont, 12), "HTTP/1.1 100");
    std::atomic<bool> ended{false};
    std::thread dripper([&] {
        while (!ended.load() && std::chrono::steady_clock::now() - start < 60s) {
            if (e2e::http_ended(s) || !e2e::send_all(s, "x")) ended.store(true);
            else std::this_thread::sleep_for(1s);
        }
    });
    bool saw_busy = false;
    EXPECT_EQ(e2e::http_get_until_served(url_of("exportGatewayData"), tmp("dl.tar"), 25, &saw_busy), "200");
    EXPECT_TRUE(saw_busy);
    dripper.join();
    ::close(s);
    EXPECT_TRUE(ended.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(e2e::db_inodes(dali()), before);
    EXPECT_EQ(e2e::run("ls '" + tmp("") + "' | grep -c dali_db_").out, "0\n");
}

}  // namespace
