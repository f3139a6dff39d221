// Entry point of every end-to-end test program. Each run re-executes itself in a fresh
// network namespace (unshare -rn) with loopback up and a veth named eth0 carrying a
// documentation-range address, a multicast route and a default route via 192.0.2.1, so
// nothing leaves this machine and parallel tests never share ports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static bool listing_only(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
    return false;
}

static int sh(const char* cmd) { return std::system(cmd); }

int main(int argc, char** argv) {
    if (!listing_only(argc, argv) && !std::getenv("ORV_E2E_IN_NETNS")) {
        setenv("ORV_E2E_IN_NETNS", "1", 1);
        std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("-rn"), const_cast<char*>("--")};
        std::string self = "/proc/self/exe";
        char path[4096];
        ssize_t n = readlink(self.c_str(), path, sizeof path - 1);
        if (n > 0) path[n] = 0;
        args.push_back(path);
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        perror("unshare");
        return 1;
    }
    if (std::getenv("ORV_E2E_IN_NETNS") && !listing_only(argc, argv)) {
        if (sh("ip link set lo up && ip link add eth0 type veth peer name eth0-peer && "
               "ip link set eth0-peer up && ip link set eth0 up && "
               "ip addr add 192.0.2.10/24 dev eth0 && ip route add 224.0.0.0/4 dev eth0 && "
               "ip route add default via 192.0.2.1 dev eth0") != 0) {
            fprintf(stderr, "e2e: network namespace set-up failed\n");
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
