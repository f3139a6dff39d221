// Foreign-device mode with the BBMD given by host name, against a resolver that never answers:
// the gateway must go on serving BACnet as a local device, and register once the name resolves.
// The test's process gets a mount namespace of its own in which /etc/resolv.conf, /etc/hosts and
// /etc/nsswitch.conf are files of the test root; the resolver it names is a socket of the test on
// 127.0.0.1:53 that reads nothing, so no query leaves the test's network namespace.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "harness/bacnet_fixture.h"

namespace {

using namespace std::chrono_literals;

using bacnet_e2e::BacnetE2E;
using bacnet_e2e::kMain;

class BacnetBbmdNameE2E : public BacnetE2E {
protected:
    void prepare_root() override {
        BacnetE2E::prepare_root();
        store_foreign_mode(2, "", "bbmd.test", 47809, 60);
        // The resolver: bound, never read.
        dns = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(dns, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
        root.write_file("/etc-test/resolv.conf", "nameserver 127.0.0.1\n");
        root.write_file("/etc-test/hosts", "127.0.0.1 localhost\n");
        root.write_file("/etc-test/nsswitch.conf", "hosts: files dns\n");
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << errno;
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << errno;
        for (const char* f : {"resolv.conf", "hosts", "nsswitch.conf"})
            ASSERT_EQ(mount(root.path(std::string("/etc-test/") + f).c_str(), (std::string("/etc/") + f).c_str(),
                            nullptr, MS_BIND, nullptr),
                      0)
                << f << " " << errno;
    }
    void TearDown() override {
        BacnetE2E::TearDown();
        if (dns >= 0) close(dns);
    }
    int dns = -1;
};

TEST_F(BacnetBbmdNameE2E, UnresolvedNameLeavesTheGatewayServingLocallyUntilItResolves) {
    // Found by a local Who-Is, and every read answered within the client's APDU timeout while the
    // name's lookups hang.
    ASSERT_EQ(who_is(1, 7).size(), 7u) << last_output << gw.output();
    for (int k = 0; k < 6; ++k) {
        cJSON* r = client_request("read", "{" + kMain + R"(,"type":8,"instance":1,"property":77})");
        ASSERT_TRUE(r) << last_output;
        keep.push_back(r);
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(r, "ok"))) << k << " " << last_output;
    }
    // The name appears in the hosts file: a later lookup finds it and the gateway registers with
    // the BBMD there.
    root.write_file("/etc-test/hosts", "127.0.0.1 localhost\n192.0.2.20 bbmd.test\n");
    bool registered = false;
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!registered && std::chrono::steady_clock::now() < end) {
        cJSON* r = client_request("bbmd", R"({"port":47809,"wait":3000})");
        ASSERT_TRUE(r) << last_output;
        keep.push_back(r);
        cJSON* d;
        cJSON_ArrayForEach(d, cJSON_GetObjectItem(r, "datagrams")) registered |= std::string(d->valuestring) == "81050006003c";
    }
    EXPECT_TRUE(registered) << last_output << gw.output();
}

}  // namespace
