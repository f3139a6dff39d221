// A database restore killed between every two of its steps, for either program: the real
// gateway stops at a named step (ORVANTIK_TEST_PAUSE_AT) while it takes an archive over HTTP, is
// killed there with SIGKILL and started again; then every database the archive carries is the
// old one (killed before the swap was recorded as finished) or every one the new one (after), and
// nothing the restore made is left in the database folder or in /tmp.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "db_util.h"
#include "harness.h"
#include "http_tools.h"

namespace e2e {

// The steps a restore of n databases goes through, in order.
inline std::vector<std::string> restore_steps(size_t n) {
    std::vector<std::string> s = {"body", "extracted"};
    for (size_t i = 0; i < n; ++i) s.push_back("stage:" + std::to_string(i));
    s.push_back("marked");
    for (size_t i = 0; i < n; ++i) {
        s.push_back("link:" + std::to_string(i));
        s.push_back("rename:" + std::to_string(i));
    }
    for (const char* last : {"swapped", "done", "ending"}) s.push_back(last);
    return s;
}

struct RestoreCrash {
    const Root& root;
    std::string db_dir;                // root path of the database folder ("" for the root itself)
    std::vector<std::string> members;  // the databases the archive carries, gateway.db among them
    Process& gw;
    // Starts the gateway, stopping at that step ("": nowhere), and waits until it serves.
    std::function<void(const std::string& pause_at)> start;
    // The URL an MQTT command ("exportGatewayData", "importGatewayData") hands out.
    std::function<std::string(const std::string& cmd)> url_of;

    std::string db(const std::string& name) const { return root.path(db_dir + "/" + name); }

    // The round each database was restored in (-1: never), in member order.
    std::vector<int> rounds() const {
        std::vector<int> out;
        for (const std::string& m : members) out.push_back(db_int(db(m), "select k from restore_round"));
        return out;
    }

    // What a restore leaves: staged and kept copies, the swap's record, work folders.
    std::string leftovers() const {
        const std::string db_files = "ls -A '" + root.path(db_dir + "/") +
                                     "' | grep -e '\\.db\\.tmp_' -e '\\.db\\.old_' -e '^\\.dali_db_restore';";
        return run(db_files + " ls -A '" + root.path("/tmp") + "' | grep '^dali_db_'").out;
    }

    void run_rounds() const {
        const std::string work = root.path("/restore-crash");
        ASSERT_TRUE(sh("mkdir -p '" + work + "'"));
        start("");
        if (::testing::Test::HasFatalFailure()) return;
        // The archive's databases: the gateway's own, from its backup.
        ASSERT_TRUE(sh("curl -sS -o '" + work + "/backup.tar' '" + url_of("exportGatewayData") + "'"));
        for (const std::string& m : members)
            ASSERT_TRUE(sh("tar -xf '" + work + "/backup.tar' -C '" + work + "' " + m)) << m;
        int old = -1;
        const std::vector<std::string> steps = restore_steps(members.size());
        for (size_t round = 0; round < steps.size(); ++round) {
            const std::string& step = steps[round];
            std::vector<TarMember> tm;
            for (const std::string& m : members) {
                db_exec(work + "/" + m, "create table if not exists restore_round(k int); delete from restore_round;"
                                        "insert into restore_round values(" + std::to_string(round) + ");");
                tm.push_back({m, run("cat '" + work + "/" + m + "'").out});
            }
            const std::string archive = tar_archive(tm);
            gw.stop();
            start(step);
            if (::testing::Test::HasFatalFailure()) return;
            // The start put the last round's kill right: one whole set, nothing beside it.
            const std::string killed_at = steps[round ? round - 1 : 0];
            EXPECT_EQ(rounds(), std::vector<int>(members.size(), old)) << "after a kill at " << killed_at;
            EXPECT_EQ(leftovers(), "") << "after a kill at " << killed_at;
            const int s = http_connect(8080);
            ASSERT_GE(s, 0);
            const std::string url = url_of("importGatewayData");
            const std::string request = "POST " + url.substr(url.find("/GatewayDb/")) +
                                        " HTTP/1.1\r\nHost: gateway\r\nContent-Length: " +
                                        std::to_string(archive.size()) + "\r\n\r\n";
            ASSERT_TRUE(send_all(s, request + archive)) << step;
            const std::string paused = "test pause at " + step + "\n";
            ASSERT_TRUE(
                wait_until([&] { return gw.output().find(paused) != std::string::npos; }, std::chrono::seconds(60)))
                << step << ", answered: " << read_until_closed(s, 1);
            if (step == "ending") {
                // Answered only now, after the swap, with its outcome.
                std::string got;
                char buf[1024];
                timeval tv{20, 0};
                ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                for (ssize_t n; got.find("}") == std::string::npos && (n = ::recv(s, buf, sizeof buf, 0)) > 0;)
                    got.append(buf, static_cast<size_t>(n));
                EXPECT_NE(got.find("{\"ack\":true,\"restoreCount\":" + std::to_string(members.size()) + "}"),
                          std::string::npos)
                    << got;
            }
            ::kill(gw.pid(), SIGKILL);
            gw.stop();
            ::close(s);
            if (step == "done" || step == "ending") old = static_cast<int>(round);
        }
        start("");
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(rounds(), std::vector<int>(members.size(), old));
        EXPECT_EQ(leftovers(), "");
    }
};

}  // namespace e2e
