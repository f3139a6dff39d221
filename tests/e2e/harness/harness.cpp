// Process-level test harness; see harness.h.
#include "harness.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace e2e {

std::string quatt_binary() { return ORV_QUATT_BIN; }
std::string mx_binary() { return ORV_MX_BIN; }
std::string sim_binary() { return ORV_SIM_BIN; }
std::string source_dir() { return ORV_SOURCE_DIR; }

const std::vector<std::string>& default_stubs() {
    static const std::vector<std::string> stubs = {
        "reboot", "ifconfig", "route", "date", "hwclock", "systemctl", "mount", "umount", "mkfs.ext4",
        "mkfs.vfat", "fsck", "fsck.ext4", "e2fsck", "kill", "killall", "pkill", "udhcpc", "dhcpcd",
        "ntpdate", "timedatectl", "ip", "sync", "uci", "fuser", "blkid", "ubus", "service"};
    return stubs;
}

Root::Root() {
    char tmpl[] = "/tmp/orv-e2e-XXXXXX";
    // mkdtemp writes the generated name over the X's, so tmpl has to be a writable array and not a
    // pointer to a literal.
    char* d = mkdtemp(tmpl);
    if (d) dir_ = d;
    // The stubs sit beside the root, not in it: a root /tmp/orv-e2e-ab12CD gets
    // /tmp/orv-e2e-ab12CD-stubs. Command log and console files go there too, so the program's own
    // tree stays free of harness files.
    stub_dir_ = dir_ + "-stubs";
    fs::create_directories(stub_dir_);
    for (const auto& s : default_stubs()) add_stub(s);
    add_stub("/etc/init.d/rsyslog");
}

Root::~Root() {
    // The variable's presence is what counts; even an empty value keeps both folders for
    // inspection.
    if (std::getenv("ORV_E2E_KEEP")) return;
    std::error_code ec;
    // The error_code overloads keep a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
    fs::remove_all(stub_dir_, ec);
}

void Root::write_file(const std::string& abs, const std::string& text) const {
    fs::create_directories(fs::path(path(abs)).parent_path());
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // program started next can read the file.
    std::ofstream(path(abs), std::ios::binary | std::ios::trunc) << text;
}

std::string Root::read_file(const std::string& abs) const {
    std::ifstream in(path(abs), std::ios::binary);
    // An empty file gives the same result as a missing one; exists() tells them apart.
    if (!in) return "";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Root::exists(const std::string& abs) const { return fs::exists(path(abs)); }

void Root::mkdir(const std::string& abs) const { fs::create_directories(path(abs)); }

void Root::symlink(const std::string& target, const std::string& abs) const {
    fs::create_directories(fs::path(path(abs)).parent_path());
    std::error_code ec;
    // create_symlink fails when the name is taken, so an earlier entry goes first; remove deletes
    // a link itself, not its target. The target text is stored as given, without the root in
    // front.
    fs::remove(path(abs), ec);
    fs::create_symlink(target, path(abs));
}

void Root::add_stub(const std::string& name, int exit_status, const std::string& output) const {
    std::string file = name[0] == '/' ? path(name) : stub_dir_ + "/" + name;
    fs::create_directories(fs::path(file).parent_path());
    // The output goes to a side file that the script prints with cat, so quotes, percent signs and
    // newlines in it need no shell escaping.
    std::string out_file = file + ".stdout";
    {
        std::ofstream(out_file, std::ios::trunc) << output;
    }
    std::ofstream s(file, std::ios::trunc);
    // The log path is expanded when the stub runs, from the environment Process::start sets.
    // "route add x" is logged as that one line; an argument containing a space looks like two. The
    // script calls cat through PATH, so a stub named cat would call itself.
    s << "#!/bin/sh\n"
      << "printf '%s' '" << name << "' >> \"$ORVANTIK_CMD_LOG\"\n"
      << "for a in \"$@\"; do printf ' %s' \"$a\" >> \"$ORVANTIK_CMD_LOG\"; done\n"
      << "printf '\\n' >> \"$ORVANTIK_CMD_LOG\"\n"
      << "cat '" << out_file << "'\n"
      << "exit " << exit_status << "\n";
    s.close();
    chmod(file.c_str(), 0755);
}

std::vector<std::string> Root::commands() const {
    std::vector<std::string> lines;
    // This is the path Process::start puts in ORVANTIK_CMD_LOG. Until a stub has run there is no
    // file, and the result is empty.
    std::ifstream in(dir_ + "-stubs/commands.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Process::~Process() {
    if (pid_ > 0 && !reaped_) stop(std::chrono::milliseconds(500));
}

bool Process::start(const Root& root, const std::string& binary, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
    // Later assignments win: the inherited environment first, then the harness values, then the
    // caller's env. A caller that sets PATH therefore replaces the stub folder as well.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["ORVANTIK_ROOT"] = root.dir();
    vars["ORVANTIK_CMD_LOG"] = root.stub_dir() + "/commands.log";
    vars["PATH"] = root.stub_dir() + ":" + (vars.count("PATH") ? vars["PATH"] : "/usr/bin:/bin");
    vars["ORVANTIK_TEST_LOOP_SLEEP_US"] = "2000";
    vars["ORVANTIK_TEST_STARTUP_WAIT_US"] = "1000";
    for (const auto& [k, v] : env) vars[k] = v;

    // The process id and object address keep two Process objects on one root from sharing a
    // console file. Starting the same object again truncates its earlier output.
    out_path_ = root.stub_dir() + "/console-" + std::to_string(getpid()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt";
    std::vector<std::string> envs;
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);

    // Taken before the fork so that the child can compare it with getppid().
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // A gateway left behind by a test program that died would go on reopening its serial
        // link, whose pty number another test may have by then.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent id reveals that case.
        if (getppid() != parent) _exit(125);
        int fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            // Both streams share one open file and so one offset, which makes their output
            // interleave instead of overwriting each other.
            dup2(fd, 1);
            dup2(fd, 2);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        // A process group of its own lets stop() signal the program together with the children it
        // spawned.
        setpgid(0, 0);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Relative paths the program opens now land in the root. A relative binary path would be
        // looked up there too, so pass an absolute one.
        if (chdir(root.dir().c_str()) != 0) _exit(126);
        execve(binary.c_str(), argv.data(), envp.data());
        // A failed exec shows up only later: start() has already returned true, running() turns
        // false and stop() gives a wait status with exit code 127.
        _exit(127);
    }
    // Makes the object usable again after an earlier run. Stop that run first, because its pid has
    // been overwritten by now.
    reaped_ = false;
    return true;
}

bool Process::running() {
    if (pid_ <= 0 || reaped_) return false;
    // WNOHANG gives 0 while the child runs. Once it has ended, this call reaps it and keeps its
    // status for stop(); reaped_ then prevents further waits or signals on a pid the system may
    // reuse.
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

// Returns the raw wait status, to be read with WIFEXITED and its kin: exit code 1 is 256, death by
// SIGKILL is 9. It is -1 when nothing was started, and a repeated call returns the stored status.
int Process::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
        kill(-pid_, SIGTERM);
        // The negative pid above addresses the group, which does not exist until the child has
        // reached setpgid; this direct signal covers that moment.
        kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + grace;
        // running() reaps the child as a side effect, so a program that ends within the grace time
        // leaves reaped_ set and skips the SIGKILL.
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!reaped_) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
    }
    return status_;
}

std::string Process::output() const {
    std::ifstream in(out_path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tested before the clock, so it is tried at least once even with a zero
        // timeout, and once more after the last sleep.
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Uses the test's own PATH and so not the ip stub, which comes first only in the environment of
// started programs. The arguments pass through the shell unquoted.
static bool ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

bool eth0_set_address(const std::string& cidr) { return ip("addr add " + cidr + " dev eth0"); }
bool eth0_flush_addresses() { return ip("-4 addr flush dev eth0"); }
std::string eth0_address() { return "192.0.2.10"; }

// "replace" works whether or not a default route already exists, where "add" would fail on a
// second call.
bool set_default_route(const std::string& gw) { return ip("route replace default via " + gw + " dev eth0 onlink"); }
bool del_default_route() { return ip("route del default"); }

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::map<int, std::vector<bool>> tcp_nodelay_by_local_port(pid_t pid) {
    std::map<int, std::vector<bool>> out;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<int> fds;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
        closedir(d);
    }
    // Numeric order, so fd 10 follows fd 9; sockets sharing a port are then listed in a stable
    // order.
    std::sort(fds.begin(), fds.end());
    for (int target : fds) {
        char link[64] = {};
        // Socket links read like "socket:[12345]". readlink adds no terminator, so one byte of the
        // zeroed buffer is held back for it.
        if (readlink((dir + "/" + std::to_string(target)).c_str(), link, sizeof link - 1) <= 0 ||
            std::string(link).rfind("socket:", 0) != 0)
            continue;
        // The duplicate refers to the same socket, so the option read is the one the process set,
        // and closing the copy leaves the original open. An fd closed since the listing is
        // skipped.
        const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
        if (fd < 0) continue;
        int type = 0, on = 0;
        socklen_t len = sizeof type;
        sockaddr_in local{}, peer{};
        socklen_t llen = sizeof local, plen = sizeof peer;
        // getpeername fails on a listening socket, which leaves connected ones. IPv6 sockets are
        // passed over, even those carrying IPv4 traffic.
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0 && local.sin_family == AF_INET &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
            len = sizeof on;
            if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0) out[ntohs(local.sin_port)].push_back(on != 0);
        }
        close(fd);
    }
    close(pidfd);
    return out;
}

std::string tcp_delay_faults(pid_t pid, const std::vector<int>& ports, std::chrono::milliseconds timeout) {
    std::map<int, std::vector<bool>> seen;
    // The return value is not needed, since the last snapshot in seen is judged below. With ports
    // 80 and 8080, one undelayed socket on 80 and none on 8080, the result is "no accepted socket
    // on 8080; ".
    wait_until(
        [&] {
            seen = tcp_nodelay_by_local_port(pid);
            for (int port : ports)
                if (seen[port].empty()) return false;
            return true;
        },
        timeout);
    std::string faults;
    for (int port : ports) {
        if (seen[port].empty()) faults += "no accepted socket on " + std::to_string(port) + "; ";
        for (bool on : seen[port])
            if (!on) faults += "Nagle on at " + std::to_string(port) + "; ";
    }
    return faults;
}

bool tcp_listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This makes a real connection and drops it at once, so the server sees a short-lived client
    // for each successful probe.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

int multicast_listener(int port, const std::string& group) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    int on = 1;
    // Must precede bind; it lets several listeners that set it share the port.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    ip_mreq m{};
    // The interface is chosen by address, so eth0_address() has to be assigned when this is
    // called. After brlan_setup that address is on br-lan, and the group is joined there.
    if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr) != 1 ||
        inet_pton(AF_INET, eth0_address().c_str(), &m.imr_interface) != 1 ||
        setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool brlan_setup(const std::string& mac, bool with_address) {
    // Clears a bridge left by an earlier setup; failure is the normal case when there is none.
    ip("link del br-lan");
    if (!ip("link add br-lan type bridge") || !ip("link set br-lan address " + mac) ||
        !ip("link set eth0 master br-lan") || !ip("link set br-lan up") || !ip("-4 addr flush dev eth0"))
        return false;
    // eth0 is now a bridge port without an IPv4 address. Without with_address the bridge has none
    // either, until brlan_set_address is called.
    return !with_address || brlan_set_address(eth0_address() + "/24");
}

bool brlan_set_address(const std::string& cidr) {
    return ip("addr add " + cidr + " dev br-lan") && ip("route replace 224.0.0.0/4 dev br-lan");
}

bool brlan_flush_addresses() { return ip("-4 addr flush dev br-lan"); }

bool peer_bridge_up(const std::string& cidr) {
    ip("link del br-peers");
    // With snooping off the bridge floods multicast to its ports instead of forwarding by the
    // group memberships it has learned.
    return ip("link add br-peers type bridge mcast_snooping 0") && ip("addr add " + cidr + " dev br-peers") &&
           ip("link set br-peers up");
}

PeerNamespace::~PeerNamespace() {
    if (holder_ > 0) {
        // A program still running inside holds the namespace open after the holder is gone, so
        // stop the gateways first.
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
    }
    // Deleting one end of a veth pair removes the other too, wherever it is, which frees the names
    // for the next test.
    if (!name_.empty()) ip("link del veth-" + name_ + "-br");
}

bool PeerNamespace::up(const std::string& name, const std::string& mac, const std::string& cidr, bool lan_bridge) {
    // The child reports through this pipe whether its namespace exists; without the wait, the veth
    // could be moved before unshare had run.
    int ready[2];
    if (pipe(ready) != 0) return false;
    const pid_t parent = getpid();
    holder_ = fork();
    if (holder_ < 0) return false;
    if (holder_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(125);
        char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking forever.
    close(ready[1]);
    char ok = 0;
    const bool started = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    if (!started) return false;
    name_ = name;
    const std::string veth = "veth-" + name, pid = std::to_string(holder_);
    const std::string in = "nsenter -t " + pid + " -n ip ";
    const std::string dev = lan_bridge ? "br-lan" : "eth0";
    // Call peer_bridge_up first, as the "-br" end joins br-peers. The inner end is renamed eth0
    // while still down, as renaming needs, and the route comes last because its device must be up.
    // Interface names hold 15 characters and "veth-" plus "-br" take 8, so name may have at most
    // 7. The chain stops at the first failure, and the destructor cleans up.
    return ip("link add " + veth + " type veth peer name " + veth + "-br") &&
           ip("link set " + veth + "-br master br-peers up") && ip("link set " + veth + " netns " + pid) &&
           sh(in + "link set lo up") && sh(in + "link set " + veth + " name eth0") &&
           (!lan_bridge || (sh(in + "link add br-lan type bridge") && sh(in + "link set eth0 master br-lan"))) &&
           sh(in + "link set " + dev + " address " + mac) && sh(in + "addr add " + cidr + " dev " + dev) &&
           sh(in + "link set eth0 up") && sh(in + "link set " + dev + " up") &&
           sh(in + "route add 224.0.0.0/4 dev " + dev);
}

bool PeerNamespace::start(Process& p, const Root& root, const std::string& binary,
                          const std::map<std::string, std::string>& env) const {
    if (holder_ <= 0) return false;
    // nsenter replaces itself with binary here instead of forking, so p's pid, signals and wait
    // status are those of the gateway.
    return p.start(root, "/usr/bin/nsenter", {"-t", std::to_string(holder_), "-n", "--", binary}, env);
}

std::string aes128_ctr(const std::string& in, const std::string& key, const std::string& iv) {
    std::string out(in.size(), '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, f = 0;
    // key and iv must each hold 16 bytes, since OpenSSL reads that many without knowing the string
    // lengths. CTR needs no padding, so the output is as long as the input.
    EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &f);
    EVP_CIPHER_CTX_free(c);
    return out;
}

std::string group_frame_text(const std::string& d, const std::string& key) {
    const std::string head = "writeGroupMulicast";
    if (d.size() < head.size() + 2 || d.compare(0, head.size(), head) != 0) return "";
    // The name takes bytes 0 to 17, the length 18 and 19, high byte first: 0x01 0x20 is 288. The
    // casts to unsigned keep bytes above 0x7F from turning negative.
    const size_t len = static_cast<size_t>(static_cast<unsigned char>(d[18]) << 8 | static_cast<unsigned char>(d[19]));
    // ECB works on whole 16-byte blocks, and trailing bytes are refused: a length of 32 needs a
    // datagram of exactly 52 bytes.
    if (len % 16 != 0 || d.size() != 20 + len) return "";
    std::string plain(len, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int outl = 0;
    EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
    // The text is filled with zeros, not PKCS padding; with padding on, the last block would be
    // held back for a final call.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &outl,
                      reinterpret_cast<const unsigned char*>(d.data()) + 20, static_cast<int>(len));
    EVP_CIPHER_CTX_free(c);
    // Going through c_str() ends the text at its first zero byte, which drops the fill.
    return plain.c_str();
}

std::string to_hex(const std::string& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    // Unsigned bytes keep the table index within 0 to 15; 0x2F becomes "2F".
    for (unsigned char b : bytes) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    // An odd last digit is dropped, so "2F0" gives the single byte 0x2F. Writing i + 1 on the left
    // avoids the wraparound that size() - 1 would have on empty text.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

}  // namespace e2e
