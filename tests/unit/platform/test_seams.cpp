// The path root and the command runner: the two seams that keep tests off the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/command.h"
#include "platform/paths.h"
#include "testutil/temp_root.h"

TEST(PathRoot, PrefixesAbsolutePathsOnly) {
    plat_set_root("/tmp/r/");
    EXPECT_EQ(plat_path("/DALI/gateway.db"), "/tmp/r/DALI/gateway.db");
    EXPECT_EQ(plat_path("relative/x"), "relative/x");
    EXPECT_EQ(plat_path("/tmp/r/DALI/x"), "/tmp/r/DALI/x");  // never prefixed twice
    EXPECT_EQ(plat_path("/tmp/rx"), "/tmp/r/tmp/rx");
    plat_set_root("");
    EXPECT_EQ(plat_path("/DALI/gateway.db"), "/DALI/gateway.db");
}

TEST(CommandRunner, PassesArgumentsVerbatimWithoutShell) {
    TempRoot root;
    std::string out;
    // Shell metacharacters stay plain text: no expansion, no second command.
    int rc = plat_run_capture({"printf", "%s|", "a b", "$(id)", "; rm -rf /"}, &out);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "a b|$(id)|; rm -rf /|");
}

TEST(CommandRunner, ReportsExitStatusAndMissingProgram) {
    EXPECT_EQ(plat_run({"sh", "-c", "exit 7"}), 7);
    EXPECT_EQ(plat_run({"no-such-program-orvantik"}), -1);
    EXPECT_EQ(plat_run({}), -1);
}

TEST(CommandRunner, AbsoluteProgramsLiveUnderTheRoot) {
    TempRoot root;
    root.write("/etc/init.d/svc", "#!/bin/sh\necho under-root \"$1\"\n");
    std::filesystem::permissions(root.path("/etc/init.d/svc"), std::filesystem::perms::owner_all);
    std::string out;
    EXPECT_EQ(plat_run_capture({"/etc/init.d/svc", "restart"}, &out), 0);
    EXPECT_EQ(out, "under-root restart\n");
}

TEST(CommandRunner, LoggedRunAppendsBothStreamsToTheLogUnderTheRoot) {
    TempRoot root;
    root.mkdir("/tmp");
    EXPECT_EQ(plat_run_logged({"sh", "-c", "echo out; echo err >&2"}, "/tmp/x.log"), 0);
    EXPECT_EQ(plat_run_logged({"sh", "-c", "echo again; exit 3"}, "/tmp/x.log"), 3);
    EXPECT_EQ(root.read("/tmp/x.log"), "out\nerr\nagain\n");
    // A log folder that is missing does not stop the command.
    EXPECT_EQ(plat_run_logged({"sh", "-c", "exit 0"}, "/nowhere/x.log"), 0);
}
