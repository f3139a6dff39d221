// The rig the single-bus end-to-end tests stand on. Free helpers: br-lan and a root with the
// init-script stub and the usual directories, the simulated single-bus MCU on /dev/ttyS1, the
// quick knobs ORVANTIK-MX starts with, and the installer's key and LED pins with the key script
// FIFO. MxRig puts them together for a fixture: the root laid out with enableDebug.json and
// seeded databases, the simulator with the test's bus, and the program started and waited for;
// TearDown shows the tail of the program's output when the test failed and takes everything down
// again, and a fixture closes its own client in disconnect_client().
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db_util.h"
#include "harness.h"
#include "sim/sim_mcu.h"

namespace e2e {

// Plain broker logins: the test client connects without credentials.
inline constexpr const char* kMxPlainLogins = R"([{"debugType":"enableUdpEncrypt","deugValue":0}])";

// The quick knobs every single-bus test starts ORVANTIK-MX with, env on top.
inline std::map<std::string, std::string> mx_env(const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all = {{"ORVANTIK_TEST_LOOP_SLEEP_US", "1000"},
                                              {"ORVANTIK_TEST_UART_INIT_WAIT_US", "0"},
                                              {"ORVANTIK_TEST_STARTUP_WAIT_US", "1000"}};
    for (const auto& kv : env) all[kv.first] = kv.second;
    return all;
}

// br-lan with mac in the test's namespace (the namespace's address on it when with_address) and a
// root for ORVANTIK-MX: the init-script stub and dirs.
inline void mx_root_up(const Root& root, const std::string& mac, const std::vector<std::string>& dirs,
                       bool with_address = true) {
    ASSERT_FALSE(mx_binary().empty());
    ASSERT_TRUE(brlan_setup(mac, with_address));
    root.add_stub("/etc/init.d/brisvelScript");
    for (const std::string& d : dirs) root.mkdir(d);
}

// The simulated single-bus MCU on the root's /dev/ttyS1 with bus loaded, into *sim; loaded is
// run on it before it starts.
inline void mx_sim_up(const Root& root, const std::string& bus, std::unique_ptr<orvsim::Simulator>* sim,
                      const std::function<void()>& loaded = {}) {
    orvsim::SimOptions o;
    o.link = root.path("/dev/ttyS1");
    o.variant = orvsim::variant_mx();
    *sim = std::make_unique<orvsim::Simulator>(o);
    std::string err;
    ASSERT_TRUE((*sim)->load_json(bus, &err)) << err;
    if (loaded) loaded();
    ASSERT_TRUE((*sim)->start(&err)) << err;
}

struct MxRigLayout {
    std::string mac = "00:1a:2b:3c:4d:5e";
    std::vector<std::string> dirs = {"/tmp", "/usr", "/dev"};
    std::string debug = kMxPlainLogins;                      // /usr/enableDebug.json
    std::vector<std::pair<std::string, std::string>> seeds;  // {root path of a database, its SQL}
    std::string bus;                                         // the simulator's bus JSON
};

class MxRig : public ::testing::Test {
protected:
    // Lays the root out as layout says, calls prepare_root() and starts the simulator.
    void rig_up(const MxRigLayout& layout) {
        mx_root_up(root, layout.mac, layout.dirs);
        if (HasFatalFailure()) return;
        root.write_file("/usr/enableDebug.json", layout.debug);
        for (const auto& [file, sql] : layout.seeds) db_exec(root.path(file), sql);
        prepare_root();
        mx_sim_up(root, layout.bus, &sim);
        if (HasFatalFailure()) return;
        rigged_ = true;
    }
    void TearDown() override {
        if (rigged_) {
            EXPECT_TRUE(gw.running());
            if (HasFailure()) {
                const std::string out = gw.output();
                std::cerr << out.substr(out.size() > 6000 ? out.size() - 6000 : 0) << "\n";
            }
            disconnect_client();
            gw.stop();
        }
        if (sim) sim->stop();
        sh("ip link del br-lan");
    }

    // Files a fixture adds to the root before the simulator and the program start.
    virtual void prepare_root() {}
    virtual void disconnect_client() {}

    // Starts ORVANTIK-MX with the quick knobs (env on top) and waits until its broker listens and
    // it has entered its main loop.
    void launch(const std::map<std::string, std::string>& env = {},
                std::chrono::seconds deadline = std::chrono::seconds(30)) {
        ASSERT_TRUE(gw.start(root, mx_binary(), {}, mx_env(env)));
        ASSERT_TRUE(wait_until([] { return tcp_listening(1883); }, deadline)) << gw.output().substr(0, 4000);
        ASSERT_TRUE(wait_until([&] { return gw.output().find("entry main loop") != std::string::npos; }, deadline))
            << gw.output().substr(0, 4000);
    }

    Root root;
    Process gw;
    std::unique_ptr<orvsim::Simulator> sim;

private:
    bool rigged_ = false;
};

// The GPIO files of mx_gpio_files and the key script FIFO /tmp/key; the FIFO opened read-write, or -1 when
// it could not be made.
inline int mx_key_pins(const Root& root) {
    mx_gpio_files(root);
    root.mkdir("/tmp");
    if (mkfifo(root.path("/tmp/key").c_str(), 0600) != 0) return -1;
    return open(root.path("/tmp/key").c_str(), O_RDWR);
}

// True once the program's key thread has read everything written to the FIFO.
inline bool fifo_drained(int fd, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            int left = 0;
            return ioctl(fd, FIONREAD, &left) == 0 && left == 0;
        },
        timeout);
}

}  // namespace e2e
