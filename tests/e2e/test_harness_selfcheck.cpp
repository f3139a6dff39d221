// The harness itself: the namespace, the root and the command stubs behave as tests rely on.
#include <gtest/gtest.h>

#include "harness.h"

TEST(Harness, RunsInsidePrivateNamespaceWithEth0) {
    const std::string out = e2e::run("ip -4 -o addr show dev eth0").out;
    EXPECT_NE(out.find("192.0.2.10/24"), std::string::npos) << out;
}

TEST(Harness, StubsRecordCommandsUnderPrivateRoot) {
    e2e::Root root;
    root.write_file("/bin/runme", "#!/bin/sh\nreboot now\nhwclock -w\n/etc/init.d/rsyslog restart\n");
    std::system(("chmod +x " + root.path("/bin/runme")).c_str());
    e2e::Process proc;
    ASSERT_TRUE(proc.start(root, root.path("/bin/runme")));
    ASSERT_TRUE(e2e::wait_until([&] { return !proc.running(); }));
    auto cmds = root.commands();
    ASSERT_EQ(cmds.size(), 2u);  // the absolute init script is not on PATH from a plain shell
    EXPECT_EQ(cmds[0], "reboot now");
    EXPECT_EQ(cmds[1], "hwclock -w");
}
