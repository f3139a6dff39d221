// Crash safety of acknowledged writes: the real ORVANTIK-QUATT (and ORVANTIK-MX), with gear
// commissioned on the simulated bus, is killed with SIGKILL at a random moment during a burst of setDevName,
// setGatewayName, addScene and addGroup requests, round after round. After every restart each
// database passes PRAGMA integrity_check, every name whose reply said "ack" true (or a later name
// for the same device or gateway) is stored, and so is every acknowledged scene and group.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db_util.h"
#include "mx_rig.h"
#include "harness.h"
#include "sim/sim_mcu.h"
#include "testutil/mqtt_packets.h"

using namespace std::chrono_literals;

namespace {

const std::string& kSn = e2e::kTestSn;
using e2e::kCmdTopic;
const int kRounds = 20;
const int kBurst = 150;
const char* kTypes[3] = {"0101", "0102", "0103"};

const char* kBuses = R"({"buses":[{"channel":0,"gear":[
    {"short":0,"type":6,"level":0},
    {"short":1,"type":8,"level":0,"tc":250,"tc_coolest":153,"tc_warmest":400},
    {"short":2,"type":8,"colour":"rgb","level":0}]}]})";

using e2e::sh;

// Three gear on channel 0, stored as a search leaves them, so the gateway lists them at start.
void commission(const e2e::Root& root) {
    root.mkdir("/DALI");
    std::string sql = e2e::dev_paramer_table();
    for (int a = 0; a < 3; ++a)
        sql += "insert into devParamerTable values (0," + std::to_string(257 + a) + "," + std::to_string(a) +
               ",0,7,254,254,1000,1,0,0,0,0,0,0,0,0.1,10,'','',0,0,0,'',0);";
    e2e::db_exec(root.path("/DALI/devParamer.db"), sql);
}

// "ok" from PRAGMA integrity_check, else what it said.
std::string integrity(const std::string& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open";
    }
    sqlite3_busy_timeout(db, 5000);
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out += t ? reinterpret_cast<const char*>(t) : "";
        }
    else
        out = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// The first column of the first row of sql on file ("" when none).
std::string stored_text(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            text = t ? reinterpret_cast<const char*>(t) : "";
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return text;
}

// The stored name of the gear at address a ("" when none).
std::string stored_name(const std::string& file, int a) {
    return stored_text(file, "select name from devicetable where channel=0 and address=" + std::to_string(a) + ";");
}

// What a burst sends, request by request: the three renames, the gateway's name, a scene kept by
// the gateway (no DALI scene, answered at once) and a one-member group (no DALI group, likewise).
enum Kind { kRename0, kRename1, kRename2, kGatewayName, kScene, kGroup, kKinds };
const int kIds = 40;  // scene and group numbers in use

std::vector<std::string> databases(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0) out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    return out;
}

// What differs between the programs: where their databases lie, the gateway name's row, and how
// a round starts the simulator and the program and knows it is up.
struct Program {
    std::string db_dir;  // a root path
    int name_row;        // the gateway name's row of projectTable
    int kill_within_ms;  // the kill lands this long after a burst starts, at most
    std::function<std::unique_ptr<orvsim::Simulator>()> simulator;
    std::function<bool(e2e::Process&)> start;
};

// One MQTT connection to the gateway that pipelines QoS 1 commands and reads what comes back.
class Connection {
public:
    bool open() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1883);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        Bytes p = connect_packet("", "", false, "crash-test");
        return ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size());
    }
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    void publish(const std::string& text, uint16_t id) {
        Bytes p = publish_packet(kCmdTopic, text, 1, id);
        ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
    }
    // Payloads of the PUBLISH packets received until the connection closes or t passes.
    std::vector<std::string> read_until_closed(std::chrono::milliseconds t) {
        std::vector<std::string> out;
        Bytes buf;
        auto deadline = std::chrono::steady_clock::now() + t;
        for (;;) {
            // Whole packets first.
            for (;;) {
                if (buf.size() < 2) break;
                size_t len = 0, mult = 1, i = 1;
                bool done = false;
                for (; i < buf.size() && i <= 4; ++i) {
                    len += (buf[i] & 0x7F) * mult;
                    mult *= 128;
                    if (!(buf[i] & 0x80)) {
                        done = true;
                        break;
                    }
                }
                if (!done || buf.size() < i + 1 + len) break;
                if ((buf[0] >> 4) == 3) {
                    size_t tl = (static_cast<size_t>(buf[i + 1]) << 8) | buf[i + 2];
                    size_t skip = 2 + tl + (((buf[0] >> 1) & 3) ? 2 : 0);
                    if (skip <= len) out.emplace_back(reinterpret_cast<const char*>(&buf[i + 1 + skip]), len - skip);
                }
                buf.erase(buf.begin(), buf.begin() + static_cast<long>(i + 1 + len));
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
            uint8_t tmp[8192];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return out;
            buf.insert(buf.end(), tmp, tmp + n);
        }
    }

private:
    int fd_ = -1;
};

}  // namespace

void survive_kills(const e2e::Root& root, const Program& program) {
    const std::string dir = root.path(program.db_dir);
    std::mt19937 rng(std::random_device{}());
    // The index (request number) of the last acknowledged name per address (and of the gateway's
    // name, at 3), every name sent, and the scenes and groups acknowledged.
    int last_acked[4] = {-1, -1, -1, -1};
    std::map<std::string, int> sent_index;  // name -> request number
    std::set<int> acked_scenes, acked_groups;
    int request = 0;
    int killed_mid_burst = 0;
    int total_acked = 0;
    for (int round = 0; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto sim = program.simulator();
        ASSERT_TRUE(sim);
        e2e::Process gw;
        ASSERT_TRUE(program.start(gw)) << gw.output();

        // After the restart: every database whole, every acknowledged name (or a later one) stored.
        for (const std::string& db : databases(dir)) EXPECT_EQ(integrity(db), "ok") << db;
        for (int a = 0; a < 4; ++a) {
            if (last_acked[a] < 0) continue;
            std::string name = a < 3 ? stored_name(dir + "/device.db", a)
                                     : stored_text(dir + "/gateway.db", "select infor from projectTable where id=" +
                                                                            std::to_string(program.name_row));
            auto it = sent_index.find(name);
            ASSERT_TRUE(it != sent_index.end()) << "name " << a << " is \"" << name << "\"";
            EXPECT_GE(it->second, last_acked[a]) << "name " << a << " lost an acknowledged name";
        }
        for (int id : acked_scenes)
            EXPECT_NE(stored_text(dir + "/scene.db", "select id from sceneTable where id=" + std::to_string(id)), "")
                << "acknowledged scene " << id << " lost";
        for (int id : acked_groups)
            EXPECT_NE(stored_text(dir + "/group.db", "select gid from grouptable where gid=" + std::to_string(id)), "")
                << "acknowledged group " << id << " lost";
        if (round == kRounds) {
            EXPECT_TRUE(gw.running()) << gw.output();
            gw.stop();
            sim->stop();
            break;
        }

        Connection c;
        ASSERT_TRUE(c.open());
        // msgId -> (kind, request number); the gateway's name replies carry no msgId and come in order.
        std::map<std::string, std::pair<int, int>> pending;
        std::vector<int> name_requests;
        const int kill_after_ms = static_cast<int>(rng() % static_cast<unsigned>(program.kill_within_ms));
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
            kill(gw.pid(), SIGKILL);
        });
        for (int i = 0; i < kBurst; ++i) {
            const int kind = i % kKinds;
            const std::string name = "r" + std::to_string(round) + "n" + std::to_string(i);
            const std::string id = "m" + std::to_string(request);
            const std::string num = std::to_string(1 + request % kIds);
            pending[id] = {kind, request};
            std::string text;
            if (kind <= kRename2) {
                sent_index[name] = request;
                text = std::string(R"({"cmd":"setDevName","msgId":")") + id + R"(","data":[{"devType":")" + kTypes[kind] +
                       R"(","channel":0,"address":)" + std::to_string(kind) + R"(,"name":")" + name + "\"}]}";
            } else if (kind == kGatewayName) {
                sent_index[name] = request;
                name_requests.push_back(request);
                text = R"({"cmd":"setGatewayName","msgId":")" + id + R"(","name":")" + name + "\"}";
            } else if (kind == kScene) {
                text = R"({"cmd":"addScene","msgId":")" + id + R"(","channel":0,"sceneId":)" + num +
                       R"(,"name":"s","data":{"device":[{"devType":"0101","address":0,"property":[{"dpid":22,"value":300}]}]}})";
            } else {
                text = R"({"cmd":"addGroup","msgId":")" + id + R"(","channel":0,"groupId":)" + num +
                       R"(,"name":"g","data":[{"devType":"0101","address":0}]})";
            }
            ++request;
            c.publish(text, static_cast<uint16_t>(i + 1));
        }
        int acked = 0;
        size_t names_answered = 0;
        for (const std::string& reply : c.read_until_closed(30s)) {
            const bool yes = reply.find("\"ack\":\ttrue") != std::string::npos;
            if (reply.find("setGatewayNameRes") != std::string::npos) {
                if (names_answered >= name_requests.size()) continue;
                const int req = name_requests[names_answered++];
                if (!yes) continue;
                ++acked;
                last_acked[kGatewayName] = std::max(last_acked[kGatewayName], req);
                continue;
            }
            size_t at = reply.find("\"msgId\":\t\"");
            if (at == std::string::npos) continue;
            at += 10;
            std::string id = reply.substr(at, reply.find('"', at) - at);
            auto it = pending.find(id);
            if (it == pending.end() || !yes) continue;
            const int kind = it->second.first, req = it->second.second;
            if (kind <= kRename2 && reply.find("setDevNameRes") != std::string::npos) {
                last_acked[kind] = std::max(last_acked[kind], req);
            } else if (kind == kScene && reply.find("addSceneRes") != std::string::npos) {
                acked_scenes.insert(1 + req % kIds);
            } else if (kind == kGroup && reply.find("addGroupRes") != std::string::npos) {
                acked_groups.insert(1 + req % kIds);
            } else {
                continue;
            }
            ++acked;
        }
        killer.join();
        if (acked < kBurst) ++killed_mid_burst;
        total_acked += acked;
        printf("round %d: killed after %d ms, %d of %d changes acknowledged\n", round, kill_after_ms, acked, kBurst);
        gw.stop(0ms);
        sim->stop();
    }
    // The kills landed inside bursts, not only after them, and renames were acknowledged.
    EXPECT_GT(killed_mid_burst, 0);
    EXPECT_GT(total_acked, 0);
}

TEST(CrashRename, AcknowledgedNamesSurviveSigkill) {
    sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
    e2e::Root root;
    root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
    commission(root);
    size_t entries = 0;
    Program quatt{"/DALI", 7, 250,
                  [&] {
                      orvsim::SimOptions o;
                      o.link = root.path("/dev/ttyS2");
                      auto sim = std::make_unique<orvsim::Simulator>(o);
                      std::string err;
                      if (!sim->load_json(kBuses, &err) || !sim->start(&err)) sim.reset();
                      return sim;
                  },
                  [&](e2e::Process& gw) {
                      if (!gw.start(root, e2e::quatt_binary(), {},
                                    {{"ORVANTIK_TEST_LOG_ROUND_US", "200"},
                                     {"ORVANTIK_TEST_NET_RETRY_US", "1000"},
                                     {"ORVANTIK_TEST_POLL_WAIT_CALLS", "1000000"}}) ||
                          !e2e::wait_until([] { return e2e::tcp_listening(1883); }, 30s))
                          return false;
                      const auto count = [&] {
                          return e2e::count_of(root.read_file("/DALI/log/gateway.log"), "entry system....!");
                      };
                      if (!e2e::wait_until([&] { return count() > entries; }, 60s)) return false;
                      entries = count();
                      return true;
                  }};
    survive_kills(root, quatt);
}

TEST(CrashRename, SingleBusAcknowledgedNamesSurviveSigkill) {
    e2e::Root root;
    e2e::mx_root_up(root, "00:1a:2b:3c:4d:5e", {"/tmp", "/usr", "/dev"});
    ASSERT_FALSE(HasFatalFailure());
    root.write_file("/usr/enableDebug.json", e2e::kMxPlainLogins);
    std::string sql = e2e::mx_dev_paramer_table();
    for (int a = 0; a < 3; ++a)
        sql += "insert into devParamerTable values(0," + std::to_string(257 + a) + "," + std::to_string(a) +
               ",0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');";
    e2e::db_exec(root.path("/devParamer.db"), sql);
    std::unique_ptr<orvsim::Simulator> held;
    // The single-bus program takes its requests more slowly: the kills spread wider.
    Program mx{"", 5, 1500,
               [&] {
                   e2e::mx_sim_up(root, kBuses, &held);
                   return std::move(held);
               },
               [&](e2e::Process& gw) {
                   return gw.start(root, e2e::mx_binary(), {}, e2e::mx_env()) &&
                          e2e::wait_until([] { return e2e::tcp_listening(1883); }, 30s) &&
                          e2e::wait_until([&] { return gw.output().find("entry main loop") != std::string::npos; }, 30s);
               }};
    survive_kills(root, mx);
}
