// What a command costs, what idle costs, and how both grow: the release binaries against the
// simulated MCU in this process, driven by real MQTT and BACnet clients, inside the network namespace
// scripts/bench gives us. Each figure is taken several times and printed as min / median / max;
// figures with a peer are measured in the same run and their ratio printed. Results go to the
// console and to a JSON file, and two files compare with --compare.
//
//   orv-bench [--quick] [--idle-seconds N] [--out FILE] [--only NAME,...]   (in its own network namespace)
//   orv-bench --compare A.json B.json
// ORV_BENCH_QUATT and ORV_BENCH_MX name other binaries to measure (a baseline of another commit).
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db_util.h"
#include "bacnet_peer.h"
#include "harness.h"
#include "paho_client.h"
#include "sim/sim_mcu.h"
#include "testutil/mqtt_packets.h"
#include "testutil/tls_client.h"

using namespace std::chrono_literals;

namespace {

const std::string kSn = e2e::kTestSn;
bool g_quick = false;
long g_idle_seconds = 60;  // each idle measurement's window

// The binaries under measurement: the build's own, or others (a baseline build of another
// commit) named by ORV_BENCH_QUATT and ORV_BENCH_MX.
std::string bench_binary(const char* env, const std::string& built) {
    const char* v = getenv(env);
    return v && *v ? v : built;
}

uint64_t steady_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// ---- figures ----

struct Figure {
    std::string name, unit, note;
    std::vector<double> v;
};

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(std::floor(pos));
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

struct Results {
    std::vector<Figure> figures;
    std::vector<std::pair<std::string, double>> values;  // single derived numbers (ratios, limits)

    void add(Figure f) {
        print(f);
        figures.push_back(std::move(f));
    }
    void value(const std::string& name, double x, const char* fmt = "%.3f") {
        char b[64];
        snprintf(b, sizeof b, fmt, x);
        printf("  %-58s %s\n", name.c_str(), b);
        values.emplace_back(name, x);
    }
    static void print(const Figure& f) {
        if (f.v.empty()) {
            printf("  %-58s (no samples) %s\n", f.name.c_str(), f.note.c_str());
            return;
        }
        printf("  %-58s min %9.3f  median %9.3f  max %9.3f %s", f.name.c_str(), quantile(f.v, 0), quantile(f.v, 0.5),
               quantile(f.v, 1), f.unit.c_str());
        if (f.v.size() >= 20)
            printf("  (p90 %.3f, p99 %.3f, n %zu)", quantile(f.v, 0.9), quantile(f.v, 0.99), f.v.size());
        printf("%s%s\n", f.note.empty() ? "" : "  ", f.note.c_str());
        fflush(stdout);
    }
    std::string json() const {
        cJSON* root = cJSON_CreateObject();
        cJSON* figs = cJSON_AddObjectToObject(root, "figures");
        for (const auto& f : figures) {
            cJSON* o = cJSON_AddObjectToObject(figs, f.name.c_str());
            cJSON_AddStringToObject(o, "unit", f.unit.c_str());
            cJSON_AddNumberToObject(o, "n", static_cast<double>(f.v.size()));
            if (f.v.empty()) continue;
            cJSON_AddNumberToObject(o, "min", quantile(f.v, 0));
            cJSON_AddNumberToObject(o, "median", quantile(f.v, 0.5));
            cJSON_AddNumberToObject(o, "p90", quantile(f.v, 0.9));
            cJSON_AddNumberToObject(o, "p99", quantile(f.v, 0.99));
            cJSON_AddNumberToObject(o, "max", quantile(f.v, 1));
        }
        cJSON* vals = cJSON_AddObjectToObject(root, "values");
        for (const auto& [k, x] : values) cJSON_AddNumberToObject(vals, k.c_str(), x);
        char* t = cJSON_Print(root);
        std::string s = t ? t : "";
        cJSON_free(t);
        cJSON_Delete(root);
        return s;
    }
};

// ---- the process under measurement ----

struct ProcStat {
    double cpu_s = 0;           // user + system time
    long rss_kb = 0, hwm_kb = 0;
    long anon_kb = 0;           // private memory: RSS less the shared library and file pages
    std::map<long, long long> wakeups;  // voluntary context switches of each thread
};

// Voluntary context switches of every thread of pid, by thread: each is one sleep ended by a
// wake-up.
std::map<long, long long> thread_wakeups(pid_t pid) {
    std::map<long, long long> by_thread;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return by_thread;
    while (dirent* e = readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        std::ifstream st(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(st, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                by_thread[std::atol(e->d_name)] = std::atoll(line.c_str() + 24);
    }
    return by_thread;
}

// Wake-ups between two samples: threads that ended in between take their count with them, so
// only the threads alive at the end are summed (a new one with all of its count).
long long wakeups_between(const std::map<long, long long>& a, const std::map<long, long long>& b) {
    long long sum = 0;
    for (const auto& [tid, n] : b) {
        auto it = a.find(tid);
        sum += n - (it == a.end() ? 0 : it->second);
    }
    return sum;
}

ProcStat proc_stat(pid_t pid) {
    ProcStat s;
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream in(text.substr(close + 2));
        std::string f;
        unsigned long long ut = 0, stt = 0;
        for (int i = 3; i <= 15 && in >> f; ++i) {
            if (i == 14) ut = std::stoull(f);
            if (i == 15) stt = std::stoull(f);
        }
        s.cpu_s = static_cast<double>(ut + stt) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) s.hwm_kb = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) s.anon_kb = std::atol(line.c_str() + 8);
    }
    s.wakeups = thread_wakeups(pid);
    return s;
}

// CPU of pid in % of one core over window, in slices; fills the figure with one value per slice,
// and wake with the process's wake-ups per second when given.
void sample_cpu(pid_t pid, std::chrono::seconds window, int slices, Figure* f,
                const std::function<void()>& during = nullptr, Figure* wake = nullptr,
                std::vector<long>* anon_kb = nullptr) {
    const auto slice = std::chrono::duration_cast<std::chrono::microseconds>(window) / slices;
    for (int i = 0; i < slices; ++i) {
        const ProcStat a = proc_stat(pid);
        const uint64_t t0 = steady_us();
        if (during) {
            const auto end = std::chrono::steady_clock::now() + slice;
            while (std::chrono::steady_clock::now() < end) during();
        } else {
            std::this_thread::sleep_for(slice);
        }
        const ProcStat b = proc_stat(pid);
        const double wall = static_cast<double>(steady_us() - t0) / 1e6;
        f->v.push_back(100.0 * (b.cpu_s - a.cpu_s) / wall);
        if (wake) wake->v.push_back(static_cast<double>(wakeups_between(a.wakeups, b.wakeups)) / wall);
        if (anon_kb) anon_kb->push_back(b.anon_kb);
    }
}

// Gear rows as the four-channel devParamer.db keeps them.
void store_quatt_gear(const e2e::Root& root, int buses, int per_bus) {
    root.mkdir("/DALI");
    root.write_file("/DALI/gwBus.json", "{\"busNumber\": 4}");
    // Plain broker without generated logins, so the client needs none.
    root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0}]");
    std::string sql = std::string(e2e::dev_paramer_table()) + "begin;";
    for (int ch = 0; ch < buses; ++ch)
        for (int a = 0; a < per_bus; ++a)
            sql += "insert into devParamerTable values (" + std::to_string(ch) + ",257," + std::to_string(a) +
                   ",0,7,254,254,1000,1,0,0,0,0,0,0,0,0.1,10,'','',0,0,0,'',0);";
    sql += "commit;";
    sqlite3* db = nullptr;
    if (sqlite3_open(root.path("/DALI/devParamer.db").c_str(), &db) == SQLITE_OK)
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Gear rows as the single-bus devParamer.db keeps them.
void store_mx_gear(const e2e::Root& root, int n) {
    std::string sql = std::string(e2e::mx_dev_paramer_table()) + "begin;";
    for (int a = 0; a < n; ++a)
        sql += "insert into devParamerTable values(0,257," + std::to_string(a) +
               ",0,7,254,254,1000,1,0,0,0,0,0,0,0,0,'','',0,0,'');";
    sql += "commit;";
    sqlite3* db = nullptr;
    if (sqlite3_open(root.path("/devParamer.db").c_str(), &db) == SQLITE_OK)
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

std::string bus_json(int buses, int per_bus) {
    std::string s = "{\"buses\":[";
    for (int ch = 0; ch < std::max(buses, 1); ++ch) {
        if (ch) s += ",";
        s += "{\"channel\":" + std::to_string(ch) + ",\"gear\":[";
        for (int a = 0; a < per_bus; ++a) s += (a ? ",{\"short\":" : "{\"short\":") + std::to_string(a) + ",\"type\":6,\"level\":0}";
        s += "]}";
    }
    return s + "]}";
}

// The board's cadences: no quickening knob but the start-up light sequence's wait (which only
// shortens the start) unless board_start is set.
std::map<std::string, std::string> board_env(bool board_start) {
    std::map<std::string, std::string> env = {{"ORVANTIK_TEST_LOOP_SLEEP_US", ""}};
    env["ORVANTIK_TEST_STARTUP_WAIT_US"] = board_start ? "" : "1000";
    return env;
}

struct Gateway {
    e2e::Root root;
    e2e::Process proc;
    std::unique_ptr<orvsim::Simulator> sim;
    bool mx = false;
    bool tls = false;  // the TLS broker switched on (a certificate must be under the root)
    uint64_t exec_us = 0;

    ~Gateway() {
        proc.stop();
        if (sim) sim->stop();
    }
    bool start_quatt(int buses, int per_bus, const std::map<std::string, std::string>& env) {
        e2e::sh("ip link set eth0 address 00:1a:2b:3c:4d:5e");
        store_quatt_gear(root, buses, per_bus);
        if (tls)
            root.write_file("/DALI/EableDebug.json", "[{\"debugType\":\"enableUdpEncrypt\",\"deugValue\":0},"
                                                     "{\"debugType\":\"enableMqtts\",\"deugValue\":1}]");
        return start_sim(orvsim::variant_quatt(), "/dev/ttyS2", bus_json(buses, per_bus)) &&
               run(bench_binary("ORV_BENCH_QUATT", e2e::quatt_binary()), env);
    }
    bool start_mx(int n, const std::map<std::string, std::string>& env) {
        mx = true;
        root.add_stub("/etc/init.d/brisvelScript");
        root.mkdir("/tmp");
        root.mkdir("/usr");
        root.mkdir("/dev");
        e2e::mx_gpio_files(root);  // else every 10 ms key poll is a failed open
        store_mx_gear(root, n);
        std::map<std::string, std::string> e = env;
        e["ORVANTIK_TEST_UART_INIT_WAIT_US"] = "0";
        return start_sim(orvsim::variant_mx(), "/dev/ttyS1", bus_json(1, n)) && run(bench_binary("ORV_BENCH_MX", e2e::mx_binary()), e);
    }
    bool start_sim(const orvsim::Variant& v, const char* dev, const std::string& buses) {
        root.mkdir("/dev");
        orvsim::SimOptions o;
        o.link = root.path(dev);
        o.variant = v;
        sim = std::make_unique<orvsim::Simulator>(o);
        std::string err;
        if (!sim->load_json(buses, &err) || !sim->start(&err)) {
            fprintf(stderr, "simulator: %s\n", err.c_str());
            return false;
        }
        return true;
    }
    bool run(const std::string& bin, const std::map<std::string, std::string>& env) {
        exec_us = steady_us();
        return proc.start(root, bin, {}, env);
    }
    // Microseconds from exec until the broker accepts a connection; 0 on timeout.
    uint64_t wait_broker(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (e2e::tcp_listening(1883)) return steady_us() - exec_us;
            if (!proc.running()) return 0;
            std::this_thread::sleep_for(1ms);
        }
        return 0;
    }
    bool wait_ready() {
        if (!wait_broker(120s)) return false;
        if (mx) return true;
        return e2e::wait_until([&] { return e2e::quatt_entered(root); }, 120s);
    }
    size_t lines() const { return sim->transcript().size(); }
};

std::string write_dev(int i, int address) {
    return R"({"cmd":"writeDev","msgId":"b)" + std::to_string(i) +
           R"(","data":[{"devType":"0101","channel":0,"address":)" + std::to_string(address) +
           R"(,"property":[{"dpid":20,"value":)" + (i % 2 ? "true" : "false") + "}]}]}";
}

// ---- the measurements ----

// When the simulator read the first switching frame since its transcript was cleared (its
// steady clock in microseconds), 0 when none came within 3 s.
uint64_t first_switch_frame(orvsim::Simulator& sim) {
    uint64_t at = 0;
    sim.wait_for(
        [&](const std::vector<orvsim::TranscriptLine>& lines) {
            for (const auto& l : lines)
                if (l.text.rfind(">> A3 3A 1F 02", 0) == 0) {
                    at = l.steady_us;
                    return true;
                }
            return false;
        },
        3000);
    return at;
}

void command_latency(Results& res) {
    Gateway g;
    if (!g.start_quatt(1, 4, board_env(false)) || !g.wait_ready()) {
        fprintf(stderr, "gateway did not start\n");
        return;
    }
    e2e::PahoClient c("bench-latency", kSn);
    if (!c.connect()) return;
    std::this_thread::sleep_for(2s);  // start-up reads settle
    const int n = g_quick ? 30 : 200;
    Figure f{"writeDev PUBLISH to its first frame at the MCU", "ms", "", {}};
    for (int i = 0; i < n; ++i) {
        g.sim->clear_transcript();
        const uint64_t t0 = steady_us();
        c.publish(write_dev(i, 0), 0);
        const uint64_t at = first_switch_frame(*g.sim);
        if (at > t0) f.v.push_back(static_cast<double>(at - t0) / 1000.0);
        while (!c.receive(50).empty()) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 7) % 13));  // no phase lock with the pass
    }
    res.add(f);
    if (f.v.empty()) return;
    // The worker writes the frame itself: the fastest commands show the path's floor, and the
    // median's distance from it is scheduling (wake-ups of the threads and of the simulator).
    const double floor = quantile(f.v, 0.02), median = quantile(f.v, 0.5);
    res.value("latency: floor (2nd percentile), ms", floor);
    res.value("latency: median - floor, ms", median - floor);
    res.value("latency: p99 - median, ms", quantile(f.v, 0.99) - median);
}

// The same hops with nothing of the gateway between them: a relay on 1883 that answers CONNECT
// and SUBSCRIBE and, for each PUBLISH, writes one stored frame to the MCU link the simulator
// reads. The same client, the same loopback hop, the same pseudo-terminal and simulator: what
// writeDev takes beyond this is the gateway's own.
void relay_floor(Results& res) {
    e2e::Root root;
    root.mkdir("/dev");
    orvsim::SimOptions o;
    o.link = root.path("/dev/ttyS2");
    o.variant = orvsim::variant_quatt();
    orvsim::Simulator sim(o);
    std::string err;
    if (!sim.load_json(bus_json(1, 4), &err) || !sim.start(&err)) {
        fprintf(stderr, "simulator: %s\n", err.c_str());
        return;
    }
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1883);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0) {
        close(ls);
        return;
    }
    // A frame the gateway writes for writeDev switching lamp 0 (valid CRC).
    static const uint8_t frame[] = {0xA3, 0x3A, 0x1F, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0xE5, 0xCC, 0x12, 0x0D, 0x13};
    std::atomic<bool> stop{false};
    std::thread relay([&] {
        int link = open(o.link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (link >= 0 && tcgetattr(link, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(link, TCSANOW, &t);
        }
        int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || link < 0) return;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<uint8_t> in;
        uint8_t buf[4096];
        pollfd p{c, POLLIN, 0};
        while (!stop.load()) {
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
            for (;;) {  // whole packets: type, remaining length, body
                if (in.size() < 2) break;
                size_t len = 0, i = 1;
                int shift = 0;
                bool whole_length = false;
                while (i < in.size() && i < 5) {
                    const uint8_t b = in[i++];
                    len |= static_cast<size_t>(b & 0x7F) << shift;
                    shift += 7;
                    if (!(b & 0x80)) {
                        whole_length = true;
                        break;
                    }
                }
                if (!whole_length || in.size() < i + len) break;
                const uint8_t type = in[0] >> 4;
                if (type == 3) {
                    if (write(link, frame, sizeof frame) < 0) {
                    }
                } else if (type == 1) {
                    static const uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
                    send(c, connack, sizeof connack, 0);
                } else if (type == 8 && len >= 2) {
                    const uint8_t suback[] = {0x90, 0x03, in[i], in[i + 1], 0x00};
                    send(c, suback, sizeof suback, 0);
                } else if (type == 12) {
                    static const uint8_t pingresp[] = {0xD0, 0x00};
                    send(c, pingresp, sizeof pingresp, 0);
                }
                in.erase(in.begin(), in.begin() + static_cast<long>(i + len));
            }
        }
        close(c);
        close(link);
    });
    {
        e2e::PahoClient c("bench-relay", kSn);
        if (c.connect()) {
            const int n = g_quick ? 30 : 200;
            Figure f{"the same hops with a relay in place of the gateway", "ms", "", {}};
            for (int i = 0; i < n; ++i) {
                sim.clear_transcript();
                const uint64_t t0 = steady_us();
                c.publish(write_dev(i, 0), 0);
                const uint64_t at = first_switch_frame(sim);
                if (at > t0) f.v.push_back(static_cast<double>(at - t0) / 1000.0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 7) % 13));
            }
            res.add(f);
        }
        c.disconnect();
    }
    stop.store(true);
    shutdown(ls, SHUT_RDWR);
    relay.join();
    close(ls);
    const Figure* gw = nullptr;
    const Figure* floor = nullptr;
    for (const auto& x : res.figures) {
        if (x.name == "writeDev PUBLISH to its first frame at the MCU") gw = &x;
        if (x.name == "the same hops with a relay in place of the gateway") floor = &x;
    }
    if (gw && floor && !gw->v.empty() && !floor->v.empty())
        res.value("latency: the gateway's own share (median - relay median), ms",
                  quantile(gw->v, 0.5) - quantile(floor->v, 0.5));
}

// Publishes at QoS 0 (the synchronous client's QoS 1 completion wait polls in 100 ms steps,
// which would hide both brokers) and waits for the first message holding want.
bool ask(e2e::PahoClient& c, const std::string& text, const std::string& want) {
    if (!c.publish(text, 0)) return false;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end)
        if (c.receive(50).find(want) != std::string::npos) return true;
    return false;
}

// A free TCP port on loopback, 0 when none.
int free_port() {
    int port = 0;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// The gateway's and mosquitto's round trips in turns, one of each per step (which goes first
// alternates), so both series see the same machine: taken one series after the other, their
// ratio moved with whatever else the machine did meanwhile.
void round_trip(Results& res) {
    Figure gw{"getVersion PUBLISH to its reply (gateway broker)", "ms", "", {}};
    Figure mq{"PUBLISH to delivery through mosquitto (same client)", "ms", "", {}};
    Figure ratio{"round trip: gateway / mosquitto, step by step", "", "", {}};
    const int n = g_quick ? 30 : 200;
    Gateway g;
    if (!g.start_quatt(1, 1, board_env(false)) || !g.wait_ready()) return;
    e2e::PahoClient gc("bench-rt", kSn);
    if (!gc.connect()) return;
    const int port = free_port();
    e2e::Root root;
    root.write_file("/mosquitto.conf", "user root\nlistener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n");
    e2e::Process broker;
    std::unique_ptr<e2e::PahoClient> mc;
    if (port && broker.start(root, "/usr/sbin/mosquitto", {"-c", root.path("/mosquitto.conf")}) &&
        e2e::wait_until([&] { return e2e::tcp_listening(port); }, 10s)) {
        mc = std::make_unique<e2e::PahoClient>("bench-mosq", "bench/rt", "bench/rt", "tcp://127.0.0.1:" + std::to_string(port));
        if (!mc->connect()) mc.reset();
    }
    if (!mc) mq.note = "(mosquitto not available)";
    auto gateway_once = [&](int i) -> double {
        const uint64_t t0 = steady_us();
        if (!ask(gc, R"({"cmd":"getVersion","msgId":"v)" + std::to_string(i) + "\"}", "\"v" + std::to_string(i) + "\""))
            return -1;
        return static_cast<double>(steady_us() - t0) / 1000.0;
    };
    auto mosquitto_once = [&](int i) -> double {
        const std::string want = "rt" + std::to_string(i);
        const uint64_t t0 = steady_us();
        if (!ask(*mc, want, want)) return -1;
        return static_cast<double>(steady_us() - t0) / 1000.0;
    };
    for (int i = 0; i < n; ++i) {
        double a = -1, b = -1;
        if (i % 2 == 0) {
            a = gateway_once(i);
            if (mc) b = mosquitto_once(i);
        } else {
            if (mc) b = mosquitto_once(i);
            a = gateway_once(i);
        }
        if (a >= 0) gw.v.push_back(a);
        if (b >= 0) mq.v.push_back(b);
        if (a > 0 && b > 0) ratio.v.push_back(a / b);
    }
    mc.reset();
    broker.stop();
    res.add(gw);
    res.add(mq);
    res.add(ratio);
    if (!gw.v.empty() && !mq.v.empty())
        res.value("round trip: gateway / mosquitto (medians)", quantile(gw.v, 0.5) / quantile(mq.v, 0.5));
}

int tcp_connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until want is in what arrived; false after 3 s.
bool tls_wait_for(TlsTestClient& c, const std::string& want) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end && !c.closed()) {
        Bytes b = c.read(1, 50);
        got.append(b.begin(), b.end());
    }
    return got.find(want) != std::string::npos;
}

// The same raw TLS client against the gateway's TLS broker and a mosquitto with a TLS listener
// on the same certificate: handshakes (TCP connect to the end of the TLS handshake) and
// PUBLISH-to-delivery round trips (getVersion and its reply; a message to the client's own topic).
void tls_round_trip(Results& res) {
    Figure gw_hs{"TLS handshake (gateway broker)", "ms", "", {}};
    Figure mq_hs{"TLS handshake (mosquitto)", "ms", "", {}};
    Figure gw{"getVersion PUBLISH to its reply over TLS (gateway broker)", "ms", "", {}};
    Figure mq{"PUBLISH to delivery over TLS through mosquitto (same client)", "ms", "", {}};
    const int n = g_quick ? 30 : 200;
    // One session: handshakes counted n times, then n round trips on the last session.
    auto measure = [&](int port, const std::string& sub_topic, const std::string& pub_topic, Figure& hs, Figure& rt,
                       const std::function<std::string(int)>& payload, const std::function<std::string(int)>& want) {
        std::unique_ptr<TlsTestClient> c;
        for (int i = 0; i < n; ++i) {
            c = std::make_unique<TlsTestClient>();
            const uint64_t t0 = steady_us();
            if (!c->handshake(tcp_connect_loopback(port))) return;
            hs.v.push_back(static_cast<double>(steady_us() - t0) / 1000.0);
        }
        if (!c->write(connect_packet("", "", false, "bench-tls")) || c->read(4, 3000).size() != 4) return;
        if (!c->write(subscribe_packet(1, {{sub_topic, 0}})) || c->read(5, 3000).size() != 5) return;
        for (int i = 0; i < n; ++i) {
            const uint64_t t0 = steady_us();
            if (c->write(publish_packet(pub_topic, payload(i))) && tls_wait_for(*c, want(i)))
                rt.v.push_back(static_cast<double>(steady_us() - t0) / 1000.0);
        }
    };
    {
        Gateway g;
        g.root.mkdir("/DALI");
        if (!tls_make_self_signed(g.root.path("/DALI/server.crt"), g.root.path("/DALI/server.key"))) return;
        g.tls = true;
        if (!g.start_quatt(1, 1, board_env(false)) || !g.wait_ready()) return;
        if (!e2e::wait_until([] { return e2e::tcp_listening(8883); }, 10s)) {
            gw.note = "(TLS broker not listening)";
        } else {
            measure(8883, "/" + kSn + "/client/reciver/", "/" + kSn + "/server/publish/", gw_hs, gw,
                    [](int i) { return R"({"cmd":"getVersion","msgId":"v)" + std::to_string(i) + "\"}"; },
                    [](int i) { return "\"v" + std::to_string(i) + "\""; });
        }
        const int port = free_port();
        e2e::Root& root = g.root;  // the same certificate
        root.write_file("/mosquitto.conf", "user root\nlistener " + std::to_string(port) +
                                               " 127.0.0.1\nallow_anonymous true\ncertfile " +
                                               root.path("/DALI/server.crt") + "\nkeyfile " +
                                               root.path("/DALI/server.key") + "\n");
        e2e::Process broker;
        if (port && broker.start(root, "/usr/sbin/mosquitto", {"-c", root.path("/mosquitto.conf")}) &&
            e2e::wait_until([&] { return e2e::tcp_listening(port); }, 10s))
            measure(port, "bench/tls", "bench/tls", mq_hs, mq, [](int i) { return "tls" + std::to_string(i) + ";"; },
                    [](int i) { return "tls" + std::to_string(i) + ";"; });
        else
            mq.note = "(mosquitto not available)";
        broker.stop();
    }
    for (Figure* f : {&gw_hs, &mq_hs, &gw, &mq}) res.add(*f);
    if (!gw.v.empty() && !mq.v.empty())
        res.value("TLS round trip: gateway / mosquitto (medians)", quantile(gw.v, 0.5) / quantile(mq.v, 0.5));
    if (!gw_hs.v.empty() && !mq_hs.v.empty())
        res.value("TLS handshake: gateway / mosquitto (medians)", quantile(gw_hs.v, 0.5) / quantile(mq_hs.v, 0.5));
}

// ---- QoS 1 requests, plain and over TLS ----

// A raw MQTT 3.1.1 session over a byte transport: QoS 1 PUBLISH is acknowledged as it comes.
struct MqttLink {
    std::function<bool(const Bytes&)> send;
    std::function<Bytes(int ms)> recv;  // what arrives within ms; empty when nothing did
    Bytes buf;
    int seen[16] = {};  // packets received, by type

    // Reads packets until a PUBLISH holding each of wants and a PUBACK of each of ids came;
    // false after timeout_ms.
    bool wait_for(std::vector<std::string> wants, std::set<uint16_t> ids, int timeout_ms, int type = 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            parse(wants, ids);
            if (wants.empty() && ids.empty() && (!type || seen[type])) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            Bytes b = recv(50);
            buf.insert(buf.end(), b.begin(), b.end());
        }
    }
    void parse(std::vector<std::string>& wants, std::set<uint16_t>& ids) {
        for (;;) {
            size_t len = 0, at = 1;
            int shift = 0;
            for (;; ++at, shift += 7) {
                if (at >= buf.size()) return;
                len |= static_cast<size_t>(buf[at] & 0x7F) << shift;
                if (!(buf[at] & 0x80)) break;
            }
            ++at;
            if (buf.size() < at + len) return;
            const uint8_t first = buf[0];
            const Bytes body(buf.begin() + static_cast<long>(at), buf.begin() + static_cast<long>(at + len));
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(at + len));
            ++seen[first >> 4];
            if ((first >> 4) == 4 && body.size() >= 2) {
                ids.erase(static_cast<uint16_t>(body[0] << 8 | body[1]));
            } else if ((first >> 4) == 3 && body.size() >= 2) {
                const int qos = (first >> 1) & 3;
                size_t p = 2 + static_cast<size_t>(body[0] << 8 | body[1]);
                if (qos && p + 2 <= body.size()) {
                    send(Bytes{0x40, 0x02, body[p], body[p + 1]});
                    p += 2;
                }
                const std::string payload(body.begin() + static_cast<long>(std::min(p, body.size())), body.end());
                for (auto it = wants.begin(); it != wants.end();)
                    it = payload.find(*it) != std::string::npos ? wants.erase(it) : it + 1;
            }
        }
    }
};

MqttLink plain_link(int fd) {
    MqttLink l;
    l.send = [fd](const Bytes& b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); };
    l.recv = [fd](int ms) {
        pollfd p{fd, POLLIN, 0};
        Bytes out;
        if (poll(&p, 1, ms) <= 0) return out;
        uint8_t b[4096];
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n > 0) out.assign(b, b + n);
        return out;
    };
    return l;
}

MqttLink tls_link(TlsTestClient& c) {
    MqttLink l;
    l.send = [&c](const Bytes& b) { return c.write(b); };
    l.recv = [&c](int ms) { return c.read(1, ms); };
    return l;
}

// n QoS 1 requests one after the other (each to its answer and PUBACK), then n / 2 pairs sent
// back to back (the first to the second answer).
void qos1_requests(MqttLink& l, const std::string& sub_topic, const std::string& pub_topic,
                   const std::function<std::string(int)>& payload, const std::function<std::string(int)>& want,
                   Figure& one, Figure& pair) {
    const int n = g_quick ? 30 : 200;
    if (!l.send(connect_packet("", "", false, "bench-qos1")) || !l.wait_for({}, {}, 3000, 2)) return;
    if (!l.send(subscribe_packet(1, {{sub_topic, 1}})) || !l.wait_for({}, {}, 3000, 9)) return;
    uint16_t id = 10;
    for (int i = 0; i < n; ++i) {
        const uint64_t t0 = steady_us();
        ++id;
        if (l.send(publish_packet(pub_topic, payload(i), 1, id)) && l.wait_for({want(i)}, {id}, 3000))
            one.v.push_back(static_cast<double>(steady_us() - t0) / 1000.0);
    }
    for (int i = n; i < n + n / 2 * 2; i += 2) {
        const uint64_t t0 = steady_us();
        const uint16_t a = ++id, b = ++id;
        if (l.send(publish_packet(pub_topic, payload(i), 1, a)) && l.send(publish_packet(pub_topic, payload(i + 1), 1, b)) &&
            l.wait_for({want(i), want(i + 1)}, {a, b}, 3000))
            pair.v.push_back(static_cast<double>(steady_us() - t0) / 1000.0);
    }
}

// getVersion at QoS 1 against the gateway's brokers beside the same client's QoS 1 message to its
// own topic through mosquitto, plain (1883) and over TLS (8883) on the same certificate.
void qos1_round_trip(Results& res) {
    auto gw_payload = [](int i) { return R"({"cmd":"getVersion","msgId":"q)" + std::to_string(i) + "\"}"; };
    auto gw_want = [](int i) { return "\"q" + std::to_string(i) + "\""; };
    auto mq_payload = [](int i) { return "q1-" + std::to_string(i) + ";"; };
    const std::string gw_sub = "/" + kSn + "/client/reciver/", gw_pub = "/" + kSn + "/server/publish/";
    for (bool tls : {false, true}) {
        const std::string kind = tls ? " over TLS" : "";
        Figure gw{"QoS 1 getVersion to its reply" + kind + " (gateway broker)", "ms", "", {}};
        Figure gw2{"QoS 1 two requests back to back, to the second reply" + kind + " (gateway broker)", "ms", "", {}};
        Figure mq{"QoS 1 PUBLISH to its delivery" + kind + " through mosquitto (same client)", "ms", "", {}};
        Figure mq2{"QoS 1 two back to back, to the second delivery" + kind + " through mosquitto", "ms", "", {}};
        Gateway g;
        g.root.mkdir("/DALI");
        if (tls && !tls_make_self_signed(g.root.path("/DALI/server.crt"), g.root.path("/DALI/server.key"))) return;
        g.tls = tls;
        if (!g.start_quatt(1, 1, board_env(false)) || !g.wait_ready()) return;
        auto run = [&](int port, const std::string& sub, const std::string& pub,
                       const std::function<std::string(int)>& payload, const std::function<std::string(int)>& want,
                       Figure& one, Figure& two) {
            const int fd = tcp_connect_loopback(port);
            if (fd < 0) return;
            // As the common client libraries do: no Nagle of our own in the figures.
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (tls) {
                TlsTestClient c;
                if (!c.handshake(fd)) return;
                MqttLink l = tls_link(c);
                qos1_requests(l, sub, pub, payload, want, one, two);
            } else {
                MqttLink l = plain_link(fd);
                qos1_requests(l, sub, pub, payload, want, one, two);
                close(fd);
            }
        };
        const int gw_port = tls ? 8883 : 1883;
        if (e2e::wait_until([&] { return e2e::tcp_listening(gw_port); }, 10s))
            run(gw_port, gw_sub, gw_pub, gw_payload, gw_want, gw, gw2);
        const int port = free_port();
        // mosquitto at its fastest: without Nagle on its client sockets (off by default), it
        // does not hold the second of two deliveries for our delayed ACK.
        std::string conf = "user root\nlistener " + std::to_string(port) +
                           " 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n";
        if (tls)
            conf += "certfile " + g.root.path("/DALI/server.crt") + "\nkeyfile " + g.root.path("/DALI/server.key") + "\n";
        g.root.write_file("/mosquitto.conf", conf);
        e2e::Process broker;
        if (port && broker.start(g.root, "/usr/sbin/mosquitto", {"-c", g.root.path("/mosquitto.conf")}) &&
            e2e::wait_until([&] { return e2e::tcp_listening(port); }, 10s))
            run(port, "bench/q1", "bench/q1", mq_payload, mq_payload, mq, mq2);
        else
            mq.note = "(mosquitto not available)";
        broker.stop();
        for (Figure* f : {&gw, &gw2, &mq, &mq2}) res.add(*f);
        if (!gw.v.empty() && !mq.v.empty())
            res.value("QoS 1 round trip" + kind + ": gateway / mosquitto (medians)", quantile(gw.v, 0.5) / quantile(mq.v, 0.5));
        if (!gw2.v.empty() && !mq2.v.empty())
            res.value("QoS 1 back to back" + kind + ": gateway / mosquitto (medians)",
                      quantile(gw2.v, 0.5) / quantile(mq2.v, 0.5));
    }
}

void throughput(Results& res) {
    Gateway g;
    if (!g.start_quatt(1, 64, board_env(false)) || !g.wait_ready()) return;
    e2e::PahoClient c("bench-tp", kSn);
    if (!c.connect()) return;
    std::this_thread::sleep_for(2s);
    Figure rate{"writeDev commands turned into frames per second (burst)", "1/s", "", {}};
    const int burst = g_quick ? 100 : 500;
    for (int round = 0; round < 3; ++round) {
        g.sim->clear_transcript();
        const uint64_t t0 = steady_us();
        for (int i = 0; i < burst; ++i) c.publish(write_dev(i, i % 64), 0);
        uint64_t last = 0;
        g.sim->wait_for(
            [&](const std::vector<orvsim::TranscriptLine>& lines) {
                size_t n = 0;
                for (const auto& l : lines)
                    if (l.text.rfind(">> A3 3A 1F 02", 0) == 0 && ++n == static_cast<size_t>(burst)) {
                        last = l.steady_us;
                        return true;
                    }
                return false;
            },
            60000);
        if (last > t0) rate.v.push_back(burst / (static_cast<double>(last - t0) / 1e6));
        while (!c.receive(200).empty()) {
        }
    }
    if (rate.v.size() < 3) rate.note = "(some bursts were not all turned into frames within 60 s)";
    res.add(rate);
    res.value("DALI line limit, forward frames per second per bus (about)", 40, "%.0f");

    Figure cpu{"CPU at 100 writeDev per second", "% of one core", "", {}};
    int i = 0;
    uint64_t next = steady_us();
    sample_cpu(g.proc.pid(), g_quick ? 6s : 30s, 5, &cpu, [&] {
        if (steady_us() >= next) {
            c.publish(write_dev(i, i % 64), 0);
            ++i;
            next += 10000;
        }
        while (!c.receive(1).empty()) {
        }
    });
    res.add(cpu);
}

// ---- BACnet/IP ----

double json_number(const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItem(o, key);
    return cJSON_IsNumber(v) ? v->valuedouble : 0;
}

// Steady time of the first forward frame of channel ch at the MCU after t0_us; 0 when none came.
uint64_t first_forward_after(const orvsim::Simulator& sim, uint64_t t0_us, int timeout_ms) {
    uint64_t at = 0;
    sim.wait_for(
        [&](const std::vector<orvsim::TranscriptLine>& lines) {
            for (const auto& l : lines)
                if (l.steady_us >= t0_us && l.text.rfind(">> A3 3A 1F 02", 0) == 0) {
                    at = l.steady_us;
                    return true;
                }
            return false;
        },
        timeout_ms);
    return at;
}

// The four-channel gateway with 4 x 64 dimmers, each one virtual BACnet device: Who-Is to the
// last I-Am, a Present_Value write to its first frame at the MCU beside the same command as an
// MQTT writeDev on the same gateway, and the memory that holds.
void bacnet(Results& res) {
    constexpr int kBuses = 4, kPerBus = 64, kDevices = kBuses * kPerBus;
    Figure who{"Who-Is to the last I-Am, 256 virtual devices", "ms", "", {}};
    Figure who_first{"Who-Is to the first I-Am", "ms", "", {}};
    Figure lost{"I-Am missing at the client per Who-Is", "", "", {}};
    Figure after{"BACnet CurrentLevel write 20 ms after a Who-Is, to its first frame", "ms", "", {}};
    Figure lvl{"BACnet CurrentLevel write to its first frame at the MCU", "ms", "", {}};
    Figure onoff{"BACnet OnOff write to its first frame at the MCU", "ms", "", {}};
    Figure ack{"BACnet WriteProperty to its SimpleACK", "ms", "", {}};
    Figure mqtt{"writeDev PUBLISH to its first frame at the MCU, 4 x 64 gear", "ms", "", {}};
    Gateway g;
    e2e::BacnetPeer peer;
    if (!g.start_quatt(kBuses, kPerBus, board_env(false)) || !g.wait_ready() || !peer.start()) {
        res.add(Figure{who.name, "ms", "(gateway or client did not start)", {}});
        return;
    }
    // The start-up announcements (three I-Am batches, 10 ms apart within each) would mix with the
    // answers measured here: measured once the client has heard none for a while.
    if (cJSON* q = peer.ask(R"({"op":"quiet","ms":3000,"wait":90000})", 100000)) {
        if (!cJSON_IsTrue(cJSON_GetObjectItem(q, "ok"))) fprintf(stderr, "BACnet: no start-up I-Am heard\n");
        cJSON_Delete(q);
    }
    const ProcStat before = proc_stat(g.proc.pid());
    // The client's clock is ours (both CLOCK_MONOTONIC): less than a pipe's latency apart.
    res.value("BACnet client clock less ours at its start, ms", peer.clock_skew_us / 1000.0);

    // A write through the routed address of a virtual device on network 1 (channel 0); instances
    // follow the load order from the base: the main device 1, then channel 0's lamps. kind 0:
    // CurrentLevel of lamp 0, 1: OnOff of lamp 1.
    auto write_request = [](int kind, int i) {
        const std::string at = R"("address":"192.0.2.10","net":1,"adr":[0,0,)" + std::to_string(kind + 2) + "]";
        return kind == 0 ? R"({"op":"write",)" + at + R"(,"type":2,"instance":1,"property":85,"valueType":4,"value":)" +
                               (i % 2 ? "300" : "700") + "}"
                         : R"({"op":"write",)" + at + R"(,"type":5,"instance":0,"property":85,"valueType":9,"value":)" +
                               (i % 2 ? "0" : "1") + "}";
    };
    // The send time of a write's outcome r, 0 when it was refused; its acknowledgement counted.
    auto written = [&](const cJSON* r) -> uint64_t {
        if (r && cJSON_IsTrue(cJSON_GetObjectItem(r, "ok"))) {
            ack.v.push_back((json_number(r, "ack") - json_number(r, "t0")) / 1000.0);
            return static_cast<uint64_t>(json_number(r, "t0"));
        }
        char* t = r ? cJSON_PrintUnformatted(r) : nullptr;
        fprintf(stderr, "BACnet write refused: %s\n", t ? t : "(no reply)");
        cJSON_free(t);
        return 0;
    };
    auto write = [&](int kind, int i) -> uint64_t {
        cJSON* r = peer.ask(write_request(kind, i), 10000);
        const uint64_t t0 = written(r);
        cJSON_Delete(r);
        return t0;
    };
    auto to_frame = [&](uint64_t t0, Figure& f) {
        const uint64_t at = t0 ? first_forward_after(*g.sim, t0, 3000) : 0;
        if (at > t0) f.v.push_back(static_cast<double>(at - t0) / 1000.0);
    };

    // Global Who-Is, as a BMS's discovery sends it (the gateway answers one global Who-Is in 5 s),
    // and 20 ms after it a write, as from a second operator while the answers are under way.
    const int rounds = g_quick ? 3 : 8;
    for (int i = 0; i < rounds; ++i) {
        if (i) std::this_thread::sleep_for(5200ms);
        g.sim->clear_transcript();
        cJSON* r = peer.ask(R"({"op":"whois","want":)" + std::to_string(kDevices + 1) +
                                R"(,"quiet":300,"wait":8000,"writeAfter":20,"write":)" + write_request(0, i) + "}",
                            15000);
        if (!r) continue;
        const int count = static_cast<int>(json_number(r, "count"));
        const double t0 = json_number(r, "t0"), first = json_number(r, "first"), last = json_number(r, "last");
        to_frame(written(cJSON_GetObjectItem(r, "write")), after);
        cJSON_Delete(r);
        if (count > 0) who.v.push_back((last - t0) / 1000.0);
        if (count > 0) who_first.v.push_back((first - t0) / 1000.0);
        lost.v.push_back(kDevices + 1 - count);
    }
    if (!lost.v.empty() && quantile(lost.v, 1) > 0) who.note = "(of the I-Am heard: some were lost)";
    res.add(who);
    res.add(who_first);
    res.add(lost);
    res.add(after);
    std::this_thread::sleep_for(2s);

    // Writes beside writeDev to lamp 2 of the same channel, interleaved.
    e2e::PahoClient c("bench-bacnet", kSn);
    if (!c.connect()) return;
    const int n = g_quick ? 30 : 150;
    for (int i = 0; i < n; ++i) {
        for (int kind = 0; kind < 3; ++kind) {
            g.sim->clear_transcript();
            if (kind < 2) {
                to_frame(write(kind, i), kind == 0 ? lvl : onoff);
            } else {
                const uint64_t t0 = steady_us();
                c.publish(write_dev(i, 2), 0);
                to_frame(t0, mqtt);
            }
            while (!c.receive(20).empty()) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 7) % 13));  // no phase lock
        }
    }
    for (Figure* f : {&lvl, &onoff, &ack, &mqtt}) res.add(*f);
    if (!lvl.v.empty() && !mqtt.v.empty())
        res.value("BACnet CurrentLevel write / writeDev, to the first frame (medians)",
                  quantile(lvl.v, 0.5) / quantile(mqtt.v, 0.5));

    const ProcStat s = proc_stat(g.proc.pid());
    const std::string label = "ORVANTIK-QUATT, 4 x 64 virtual BACnet devices";
    res.value(label + ": RSS, KiB", static_cast<double>(s.rss_kb), "%.0f");
    res.value(label + ": peak RSS, KiB", static_cast<double>(s.hwm_kb), "%.0f");
    res.value(label + ": private memory (RssAnon), KiB", static_cast<double>(s.anon_kb), "%.0f");
    res.value(label + ": private memory growth over the Who-Is and writes, KiB",
              static_cast<double>(s.anon_kb - before.anon_kb), "%.0f");
    res.value(label + ": private memory once the start-up I-Am were sent, KiB", static_cast<double>(before.anon_kb),
              "%.0f");
}

// The same gateway with the devices hidden from BACnet (visibility mask: groups and scenes) from
// the start: none of them registered with the stack. Beside the figure above, what the virtual
// devices cost.
void bacnet_hidden(Results& res) {
    Gateway g;
    g.root.mkdir("/DALI");
    e2e::db_exec(g.root.path("/DALI/bacnet.db"),
                 "create table tb_bacnet_data_back (id integer primary key, mask integer not null);"
                 "insert into tb_bacnet_data_back values (0, 6);");
    const std::string label = "ORVANTIK-QUATT, 4 x 64 gear, devices hidden from BACnet";
    if (!g.start_quatt(4, 64, board_env(false)) || !g.wait_ready()) {
        res.value(label + ": did not start", 0);
        return;
    }
    std::this_thread::sleep_for(g_quick ? 5s : 15s);  // as long as the start-up I-Am take above
    const ProcStat s = proc_stat(g.proc.pid());
    res.value(label + ": RSS, KiB", static_cast<double>(s.rss_kb), "%.0f");
    res.value(label + ": private memory (RssAnon), KiB", static_cast<double>(s.anon_kb), "%.0f");
}

void idle(Results& res, bool mx, int buses, int per_bus) {
    Gateway g;
    const bool ok = mx ? g.start_mx(per_bus, board_env(false))
                       : g.start_quatt(buses, per_bus, board_env(false));
    const std::string label = std::string(mx ? "ORVANTIK-MX" : "ORVANTIK-QUATT") + " idle, " +
                              std::to_string(buses * per_bus) + " gear";
    if (!ok || !g.wait_ready()) {
        res.add(Figure{label + ": CPU", "%", "(did not start)", {}});
        return;
    }
    std::this_thread::sleep_for(g_quick ? 2s : 10s);
    Figure cpu{label + ": CPU", "% of one core", "", {}};
    Figure wake{label + ": wake-ups", "1/s", "", {}};
    const size_t before = g.lines();
    const ProcStat first = proc_stat(g.proc.pid());
    const uint64_t t0 = steady_us();
    std::vector<long> anon;  // private memory at the end of each slice
    sample_cpu(g.proc.pid(), std::chrono::seconds(g_idle_seconds), 6, &cpu, nullptr, &wake, &anon);
    const double secs = static_cast<double>(steady_us() - t0) / 1e6;
    cpu.note = "(" + std::to_string(static_cast<long>((g.lines() - before) / secs)) + " MCU frames/s)";
    res.add(cpu);
    res.add(wake);
    const ProcStat s = proc_stat(g.proc.pid());
    res.value(label + ": RSS, KiB", static_cast<double>(s.rss_kb), "%.0f");
    res.value(label + ": peak RSS, KiB", static_cast<double>(s.hwm_kb), "%.0f");
    res.value(label + ": private memory (RssAnon), KiB", static_cast<double>(s.anon_kb), "%.0f");
    // Growth over the idle window: a leak shows here long before it shows in RSS. The first part
    // of the window still holds the start's warming up (caches, arenas); a leak goes on growing
    // in the second half too.
    res.value(label + ": private memory growth over the window, KiB", static_cast<double>(s.anon_kb - first.anon_kb),
              "%.0f");
    if (anon.size() >= 6)
        res.value(label + ": private memory growth over its second half, KiB",
                  static_cast<double>(anon.back() - anon[anon.size() / 2 - 1]), "%.0f");
}

void startup(Results& res) {
    for (bool board : {true, false}) {
        Figure f{std::string("exec to broker accepting, ") + (board ? "board waits" : "test knobs"), "ms", "", {}};
        for (int i = 0; i < (g_quick ? 1 : 3); ++i) {
            Gateway g;
            std::map<std::string, std::string> env = board_env(board);
            if (!board) {
                env["ORVANTIK_TEST_LOOP_SLEEP_US"] = "1000";
                env["ORVANTIK_TEST_NET_RETRY_US"] = "1000";
            } else {
                env["ORVANTIK_TEST_NET_RETRY_US"] = "";
            }
            if (!g.start_quatt(1, 4, env)) continue;
            const uint64_t us = g.wait_broker(180s);
            if (us) f.v.push_back(static_cast<double>(us) / 1000.0);
        }
        res.add(f);
    }
}

// The four-channel gateway with 4 x 64 gear: exec to the broker accepting on its first boot (the
// databases made) and on the next boot of the same root, and BACnet reads of the main device
// while the start-up I-Am batches go out (three batches of 257, 10 ms between two I-Am).
void startup_full(Results& res) {
    Figure first{"exec to broker accepting, 4 x 64 gear, first boot", "ms", "", {}};
    Figure later{"exec to broker accepting, 4 x 64 gear, later boot", "ms", "", {}};
    Figure read{"BACnet read during the start-up I-Am batches, 4 x 64 gear", "ms", "", {}};
    int refused = 0;
    std::map<std::string, std::string> env = board_env(true);
    env["ORVANTIK_TEST_NET_RETRY_US"] = "";
    for (int i = 0; i < (g_quick ? 1 : 3); ++i) {
        Gateway g;
        if (!g.start_quatt(4, 64, env)) continue;
        uint64_t us = g.wait_broker(180s);
        if (!us) continue;
        first.v.push_back(static_cast<double>(us) / 1000.0);
        // Reads from the broker's start until the batches are over (about 9 s with 256 devices).
        e2e::BacnetPeer peer;
        if (peer.start()) {
            const auto end = std::chrono::steady_clock::now() + 8s;
            while (std::chrono::steady_clock::now() < end) {
                cJSON* r = peer.ask(R"({"op":"read","address":"192.0.2.10","instance":1})", 10000);
                if (r && cJSON_IsTrue(cJSON_GetObjectItem(r, "ok")))
                    read.v.push_back((json_number(r, "done") - json_number(r, "t0")) / 1000.0);
                else
                    ++refused;
                cJSON_Delete(r);
                std::this_thread::sleep_for(20ms);
            }
        }
        g.wait_ready();
        g.proc.stop();
        if (!g.run(bench_binary("ORV_BENCH_QUATT", e2e::quatt_binary()), env)) continue;
        us = g.wait_broker(180s);
        if (us) later.v.push_back(static_cast<double>(us) / 1000.0);
    }
    if (refused) read.note = "(" + std::to_string(refused) + " reads unanswered or refused)";
    for (Figure* f : {&first, &later, &read}) res.add(*f);
}

bool netns_setup() {
    return e2e::sh("ip link set lo up && ip link add eth0 type veth peer name eth0-peer && "
                   "ip link set eth0-peer up && ip link set eth0 up && "
                   "ip addr add 192.0.2.10/24 dev eth0 && ip route add 224.0.0.0/4 dev eth0 && "
                   "ip route add default via 192.0.2.1 dev eth0");
}

// ---- the goals of idle cost and command speed ----

const Figure* find_figure(const Results& r, const std::string& name) {
    for (const auto& f : r.figures)
        if (f.name == name) return f.v.empty() ? nullptr : &f;
    return nullptr;
}

const double* find_value(const Results& r, const std::string& name) {
    for (const auto& [k, x] : r.values)
        if (k == name) return &x;
    return nullptr;
}

void summary(const Results& r) {
    printf("== summary (medians)\n");
    printf("  %-34s %9s %11s %9s %9s\n", "idle", "CPU %", "wake-ups/s", "RSS KiB", "anon KiB");
    struct Goal {
        const char* label;
        double cpu, wake, anon;  // limits; 0: none
    };
    const Goal goals[] = {{"ORVANTIK-QUATT idle, 0 gear", 0.5, 300, 0},
                          {"ORVANTIK-QUATT idle, 64 gear", 0, 0, 0},
                          {"ORVANTIK-QUATT idle, 256 gear", 1.0, 0, 12 * 1024},
                          {"ORVANTIK-MX idle, 64 gear", 0.5, 0, 0}};
    std::vector<std::string> verdicts;
    for (const Goal& g : goals) {
        const Figure* cpu = find_figure(r, std::string(g.label) + ": CPU");
        const Figure* wake = find_figure(r, std::string(g.label) + ": wake-ups");
        const double* rss = find_value(r, std::string(g.label) + ": RSS, KiB");
        const double* anon = find_value(r, std::string(g.label) + ": private memory (RssAnon), KiB");
        if (!cpu) continue;
        const double c = quantile(cpu->v, 0.5), w = wake ? quantile(wake->v, 0.5) : NAN;
        printf("  %-34s %9.3f %11.0f %9.0f %9.0f\n", g.label, c, w, rss ? *rss : NAN, anon ? *anon : NAN);
        auto verdict = [&](const char* what, double x, double limit) {
            char b[160];
            snprintf(b, sizeof b, "%s: %s %.3f, goal under %.3f: %s", g.label, what, x, limit,
                     x < limit ? "met" : "NOT met");
            verdicts.emplace_back(b);
        };
        if (g.cpu > 0) verdict("CPU %", c, g.cpu);
        if (g.wake > 0 && wake) verdict("wake-ups/s", w, g.wake);
        if (g.anon > 0 && anon) verdict("private KiB", *anon, g.anon);
    }
    for (const auto& v : verdicts) printf("  %s\n", v.c_str());
    if (const double* ratio = find_value(r, "TLS handshake: gateway / mosquitto (medians)"))
        printf("  TLS handshake / mosquitto: %.3f\n", *ratio);

    // Command speed, start-up and BACnet: each goal beside what this run measured.
    printf("== goals\n");
    printf("  %-66s %10s %10s  %s\n", "figure", "measured", "goal", "");
    auto goal = [](const std::string& what, const double* x, const char* cmp, double limit) {
        if (!x || std::isnan(*x)) {
            printf("  %-66s %10s %s %8.3f  (not measured)\n", what.c_str(), "-", cmp, limit);
            return;
        }
        const bool met = cmp[0] == '<' ? (cmp[1] == '=' ? *x <= limit : *x < limit) : *x > limit;
        printf("  %-66s %10.3f %s %8.3f  %s\n", what.c_str(), *x, cmp, limit, met ? "met" : "NOT met");
    };
    auto fig = [&](const char* name, double q) -> std::unique_ptr<double> {
        const Figure* f = find_figure(r, name);
        return f ? std::make_unique<double>(quantile(f->v, q)) : nullptr;
    };
    auto val = [&](const std::string& name) -> std::unique_ptr<double> {
        const double* v = find_value(r, name);
        return v ? std::make_unique<double>(*v) : nullptr;
    };
    goal("QoS 1 getVersion round trip / mosquitto's (medians), plain", val("QoS 1 round trip: gateway / mosquitto (medians)").get(), "<=", 1.5);
    goal("QoS 1 getVersion round trip / mosquitto's (medians), TLS",
         val("QoS 1 round trip over TLS: gateway / mosquitto (medians)").get(), "<=", 1.5);
    goal("QoS 1 two back to back / mosquitto's (medians), plain", val("QoS 1 back to back: gateway / mosquitto (medians)").get(), "<=", 1.5);
    goal("QoS 1 two back to back / mosquitto's (medians), TLS",
         val("QoS 1 back to back over TLS: gateway / mosquitto (medians)").get(), "<=", 1.5);
    goal("writeDev PUBLISH to its first frame, median, ms", fig("writeDev PUBLISH to its first frame at the MCU", 0.5).get(), "<", 0.25);
    goal("writeDev PUBLISH to its first frame, p99, ms", fig("writeDev PUBLISH to its first frame at the MCU", 0.99).get(), "<", 0.5);
    goal("getVersion round trip / mosquitto's, QoS 0 (medians)", val("round trip: gateway / mosquitto (medians)").get(), "<=", 1.0);
    goal("getVersion round trip over TLS / mosquitto's, QoS 0 (medians)", val("TLS round trip: gateway / mosquitto (medians)").get(), "<=", 1.5);
    goal("exec to broker accepting, 4 gear, board waits, median ms", fig("exec to broker accepting, board waits", 0.5).get(), "<", 350);
    goal("exec to broker accepting, 4 x 64 gear, first boot, median ms", fig("exec to broker accepting, 4 x 64 gear, first boot", 0.5).get(), "<", 500);
    goal("exec to broker accepting, 4 x 64 gear, later boot, median ms", fig("exec to broker accepting, 4 x 64 gear, later boot", 0.5).get(), "<", 500);
    goal("BACnet read during the start-up I-Am batches, 4 x 64, max ms",
         fig("BACnet read during the start-up I-Am batches, 4 x 64 gear", 1).get(), "<", 100);
    goal("writeDev burst, commands per second (median)", fig("writeDev commands turned into frames per second (burst)", 0.5).get(), ">", 6000);
    goal("Who-Is to the last of 257 I-Am, median ms", fig("Who-Is to the last I-Am, 256 virtual devices", 0.5).get(), "<", 50);
    goal("private memory, 4 x 64 virtual BACnet devices, KiB",
         val("ORVANTIK-QUATT, 4 x 64 virtual BACnet devices: private memory (RssAnon), KiB").get(), "<", 12 * 1024);
}

// ---- comparing two runs ----

cJSON* load(const char* path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cJSON_Parse(text.c_str());
}

int compare(const char* a_path, const char* b_path) {
    cJSON* a = load(a_path);
    cJSON* b = load(b_path);
    if (!a || !b) {
        fprintf(stderr, "cannot read %s or %s\n", a_path, b_path);
        return 2;
    }
    printf("%-60s %12s %12s %8s\n", "median (or value)", "A", "B", "B/A");
    auto row = [](const char* name, double x, double y) {
        printf("%-60s %12.3f %12.3f %8.3f\n", name, x, y, x != 0 ? y / x : NAN);
    };
    cJSON* fa = cJSON_GetObjectItem(a, "figures");
    cJSON* fb = cJSON_GetObjectItem(b, "figures");
    cJSON* it = nullptr;
    cJSON_ArrayForEach(it, fa) {
        cJSON* other = cJSON_GetObjectItem(fb, it->string);
        cJSON* ma = cJSON_GetObjectItem(it, "median");
        cJSON* mb = other ? cJSON_GetObjectItem(other, "median") : nullptr;
        if (cJSON_IsNumber(ma) && cJSON_IsNumber(mb)) row(it->string, ma->valuedouble, mb->valuedouble);
    }
    cJSON* va = cJSON_GetObjectItem(a, "values");
    cJSON* vb = cJSON_GetObjectItem(b, "values");
    cJSON_ArrayForEach(it, va) {
        cJSON* other = cJSON_GetObjectItem(vb, it->string);
        if (cJSON_IsNumber(it) && cJSON_IsNumber(other)) row(it->string, it->valuedouble, other->valuedouble);
    }
    cJSON_Delete(a);
    cJSON_Delete(b);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, only;
    bool idle_seconds_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--compare" && i + 2 < argc) return compare(argv[i + 1], argv[i + 2]);
        if (a == "--quick") g_quick = true;
        else if (a == "--idle-seconds" && i + 1 < argc) {
            g_idle_seconds = std::max(6L, std::atol(argv[++i]));
            idle_seconds_given = true;
        }
        else if (a == "--out" && i + 1 < argc) out = argv[++i];
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else {
            fprintf(stderr, "usage: orv-bench [--quick] [--idle-seconds N] [--out FILE]\n"
                            "                 [--only latency,roundtrip,tls,qos1,throughput,bacnet,idle,startup,idle-long]\n"
                            "       orv-bench --compare A.json B.json\n");
            return 2;
        }
    }
    if (g_quick && !idle_seconds_given) g_idle_seconds = 6;
    if (!netns_setup()) {
        fprintf(stderr, "orv-bench: run it in a fresh network namespace (scripts/bench does)\n");
        return 1;
    }
    auto wanted = [&](const char* name) { return only.empty() || ("," + only + ",").find(std::string(",") + name + ",") != std::string::npos; };
    Results res;
    if (wanted("latency")) {
        printf("== command latency\n");
        command_latency(res);
        relay_floor(res);
    }
    if (wanted("roundtrip")) {
        printf("== reply round trip\n");
        round_trip(res);
    }
    if (wanted("tls")) {
        printf("== TLS round trip and handshake\n");
        tls_round_trip(res);
    }
    if (wanted("qos1")) {
        printf("== QoS 1 requests, plain and TLS\n");
        qos1_round_trip(res);
    }
    if (wanted("throughput")) {
        printf("== throughput\n");
        throughput(res);
    }
    if (wanted("bacnet")) {
        printf("== BACnet/IP, 4 x 64 virtual devices\n");
        bacnet(res);
        bacnet_hidden(res);
    }
    if (wanted("startup")) {
        printf("== start-up\n");
        startup(res);
        startup_full(res);
    }
    if (wanted("idle")) {
        printf("== idle, background polling on\n");
        idle(res, false, 1, 0);
        idle(res, false, 1, 64);
        idle(res, false, 4, 64);
        // The single-bus gateway needs its bridge; eth0 becomes its port.
        if (e2e::brlan_setup("02:11:22:33:44:5e", true))
            idle(res, true, 1, 64);
        else
            fprintf(stderr, "br-lan set-up failed: single-bus idle skipped\n");
    }
    if (("," + only + ",").find(",idle-long,") != std::string::npos) {  // only when named
        // The fullest gateways over a long window: private memory must not grow.
        printf("== long idle, background polling on\n");
        if (!idle_seconds_given) g_idle_seconds = 600;
        idle(res, false, 4, 64);
        if (e2e::brlan_setup("02:11:22:33:44:5e", true))
            idle(res, true, 1, 64);
        else
            fprintf(stderr, "br-lan set-up failed: single-bus idle skipped\n");
    }
    summary(res);
    if (!out.empty()) {
        std::ofstream f(out);
        f << res.json() << "\n";
        printf("results: %s\n", out.c_str());
    }
    return 0;
}
