// Process-level test harness: runs a real gateway binary under its own temporary file-system
// root, with recording command stubs first on PATH, inside the test's own network namespace
// (set up by e2e_main.cc), and collects its console output, files and recorded commands.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testutil/mqtt_topics.h"
#include "testutil/shell.h"

namespace e2e {

// Paths of the built programs.
std::string quatt_binary();
std::string mx_binary();
std::string sim_binary();
std::string source_dir();

// Commands every gateway test stubs by default (each records "name arg ..." and exits 0).
const std::vector<std::string>& default_stubs();

class Root {
public:
    Root();
    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& abs) const { return dir_ + abs; }  // host path of a root path
    const std::string& stub_dir() const { return stub_dir_; }

    void write_file(const std::string& abs, const std::string& text) const;
    std::string read_file(const std::string& abs) const;  // "" when missing
    bool exists(const std::string& abs) const;
    void mkdir(const std::string& abs) const;
    void symlink(const std::string& target, const std::string& abs) const;

    // A recording stub on PATH (bare name) or at an absolute root path ("/etc/init.d/x").
    // Its exit status and standard output can be set.
    void add_stub(const std::string& name, int exit_status = 0, const std::string& output = "") const;
    // Recorded commands, one "name arg arg" line each, in order.
    std::vector<std::string> commands() const;

private:
    std::string dir_;
    std::string stub_dir_;
};

// The installer's key (pin 11, released) and the status LED (pin 44, off) as GPIO files under
// the root, as a board has them in sysfs, both still inputs.
inline void mx_gpio_files(const Root& root) {
    for (const char* pin : {"/sys/class/gpio/gpio44", "/sys/class/gpio/gpio11"}) {
        root.mkdir(pin);
        root.write_file(std::string(pin) + "/direction", "in");
    }
    root.write_file("/sys/class/gpio/export", "");
    root.write_file("/sys/class/gpio/gpio11/value", "1");
    root.write_file("/sys/class/gpio/gpio44/value", "0");
}

class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts binary with args; env entries are added to (or replace) the harness defaults:
    // ORVANTIK_ROOT, PATH with the stubs first, ORVANTIK_CMD_LOG and quick test knobs.
    bool start(const Root& root, const std::string& binary, const std::vector<std::string>& args = {},
               const std::map<std::string, std::string>& env = {});
    bool running();
    // SIGTERM, then SIGKILL after the grace time; returns the wait status.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    pid_t pid() const { return pid_; }
    std::string output() const;  // everything it wrote on stdout and stderr so far

private:
    pid_t pid_ = -1;
    std::string out_path_;
    bool reaped_ = false;
    int status_ = 0;
};

// Polls cond every 20 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Network of the test's namespace: eth0 is a veth whose peer is eth0-peer.
bool eth0_set_address(const std::string& cidr);  // e.g. "192.0.2.10/24"
bool eth0_flush_addresses();
std::string eth0_address();  // "192.0.2.10" by default

// The namespace's default route: through eth0 via gw (on-link, so it holds whatever address
// eth0 has), or none. e2e_main sets one via 192.0.2.1; removing an address removes it too.
bool set_default_route(const std::string& gw = "192.0.2.1");
bool del_default_route();
// True once something accepts TCP connections on 127.0.0.1:port.
bool tcp_listening(int port);
// The TCP_NODELAY setting of each connected TCP socket process pid holds, by the socket's local
// port (several on one port in their fd order). The sockets are fetched with pidfd_getfd, which
// a test may do to the process it started.
std::map<int, std::vector<bool>> tcp_nodelay_by_local_port(pid_t pid);
// Waits (up to timeout) until pid holds an accepted socket on each of ports; "" when it does and
// every one of them has TCP_NODELAY on, else what is missing or delayed.
std::string tcp_delay_faults(pid_t pid, const std::vector<int>& ports,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
// A UDP socket that receives the group's datagrams to port on eth0 (-1 on failure; close it).
int multicast_listener(int port, const std::string& group = "239.255.255.250");

// Runs a shell command line with its output discarded; true when it exits 0.
bool sh(const std::string& cmd);
// Runs a shell command line; its exit status and standard output (testutil/shell.h).
using ::ShellResult;
using ::lines_of;
inline ShellResult run(const std::string& cmd) { return shell_run(cmd); }

inline const char* const kFaketimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The gateway's environment for a clock that starts at local time start ("2026-03-02 10:00:05")
// and runs on at the real pace; the zone is UTC.
inline std::map<std::string, std::string> faketime_env(const std::string& start) {
    return {{"LD_PRELOAD", kFaketimeLib},
            {"FAKETIME", "@" + start},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            {"TZ", "UTC"},
            {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:verify_asan_link_order=0"}};
}

// AES-128-CTR of the field encryption (the same operation both ways).
std::string aes128_ctr(const std::string& in, const std::string& key, const std::string& iv);
// Upper-case hexadecimal text of bytes, and bytes of hexadecimal text.
std::string to_hex(const std::string& bytes);
std::string from_hex(const std::string& hex);
// The text of a gateway's group frame ("writeGroupMulicast", the 16-bit length, AES-128-ECB of
// the zero-padded text under key); "" when the datagram is not a whole one.
std::string group_frame_text(const std::string& datagram, const std::string& key);
// The plain text of hex, the hex of a cipher text under key and iv.
inline std::string ctr_decrypt_hex(const std::string& hex, const std::string& key, const std::string& iv) {
    return aes128_ctr(from_hex(hex), key, iv);
}

// A short log round and network retry, so that a test need not wait out the board's cadences.
inline const std::map<std::string, std::string> kQuick = {
    {"ORVANTIK_TEST_LOG_ROUND_US", "200"},
    {"ORVANTIK_TEST_NET_RETRY_US", "1000"},
};

// The gateway's MQTT topics (testutil/mqtt_topics.h).
using ::cmd_topic;
using ::reply_topic;

// The serial number the gateway tests give their gateway, and its MQTT topics.
inline const std::string kTestSn = "001A2B3C4D5E";
inline const std::string kCmdTopic = cmd_topic(kTestSn);
inline const std::string kReplyTopic = reply_topic(kTestSn);

// A reply is a formatted object whose "cmd" comes first; reports are compact.
inline bool is_reply(const std::string& m) { return m.rfind("{\n\t\"cmd\":", 0) == 0; }

// How often part occurs in text, overlapping occurrences included.
inline size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// True once the four-channel program has logged that it entered its main loop.
inline bool quatt_entered(const Root& root) {
    return root.read_file("/DALI/log/gateway.log").find("entry system....!") != std::string::npos;
}

// The single-bus gateway's LAN bridge: br-lan with the given MAC, eth0 as its port, and (when
// with_address) the namespace's address and multicast route moved from eth0 onto it.
bool brlan_setup(const std::string& mac, bool with_address = true);
bool brlan_set_address(const std::string& cidr);  // e.g. "192.0.2.10/24"
bool brlan_flush_addresses();

// Gateways side by side: the bridge br-peers in the test's namespace (with cidr, the test's own
// address on it), and for each gateway a network namespace of its own whose eth0 (mac, cidr,
// a multicast route) is a port of that bridge. The namespace lives as long as the object.
bool peer_bridge_up(const std::string& cidr);
class PeerNamespace {
public:
    PeerNamespace() = default;
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;
    // name: a short tag for the veth pair ("a", "b"). lan_bridge: the single-bus gateway's br-lan
    // (with mac and cidr) with eth0 as its port.
    bool up(const std::string& name, const std::string& mac, const std::string& cidr, bool lan_bridge = false);
    // Starts binary inside the namespace (through nsenter), as Process::start does.
    bool start(Process& p, const Root& root, const std::string& binary,
               const std::map<std::string, std::string>& env = {}) const;

private:
    pid_t holder_ = -1;
    std::string name_;
};

}  // namespace e2e
