// A full disk under the databases of the real ORVANTIK-QUATT: every command that changes stored
// state answers "ack" false, sends nothing on the bus and changes neither what the gateway
// answers to reads nor (after a restart with the space back) any database; once there is room
// again the same requests answer true.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "full_disk_table.h"
#include "lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

// Lamp 2 of channel 0 switched on: the first frame after the changes.
const char* const kMarker = "A3 3A 1F 02 00 04 00 00 04";

class FullDiskE2E : public LightingE2E {
public:
    std::string answer(const std::string& request, const std::string& cmd) {
        return e2e::full_disk_answer(client, request, cmd);
    }
    std::string model() { return e2e::full_disk_model(client, kSn); }
    // A restart with no one-touch sequence on. A single sequence switches itself off, and stores
    // that, once its last step's pause is over; its frames may still be queued behind others then.
    // So the restart waits for the sequences the setup started to end first: the restarted gateway
    // then starts none, and no frame of one can reach the bus while the changes run.
    void restart() {
        runs_ended();
        if (HasFatalFailure()) return;
        restart_gateway();
        runs_ended();
    }
    void runs_ended() {
        ASSERT_TRUE(e2e::wait_until(
            [&] {
                const std::string runs = answer(R"({"cmd":"getOneClickExe","msgId":"w"})", "getOneClickExeRes");
                return !runs.empty() && runs.find("\"status\":\ttrue") == std::string::npos;
            },
            30s));
    }
    void bus_begin() {
        groups_before_[0] = gear(0, 0).groups;
        groups_before_[1] = gear(0, 2).groups;
        sim->clear_transcript();
    }
    // A lamp switched after the changes is the first frame out; the gear's groups stand.
    void bus_untouched() {
        ASSERT_NE(answer(R"({"cmd":"writeDev","msgId":"m","data":[{"devType":"0101","channel":0,"address":2,
            "property":[{"dpid":20,"value":true}]}]})", "writeDevRes"), "");
        ASSERT_TRUE(sent_all({kMarker})) << transcript();
        EXPECT_EQ(sent().front().rfind(kMarker, 0), 0u) << transcript();
        EXPECT_EQ(gear(0, 0).groups, groups_before_[0]);
        EXPECT_EQ(gear(0, 2).groups, groups_before_[1]);
    }

    e2e::FullDisk disk;  // goes before the root is removed

protected:
    void SetUp() override {
        root.mkdir("/DALI");
        ASSERT_EQ(disk.mount_on(root.path("/DALI"), 8u << 20), "");
        ASSERT_EQ(disk.keep_out("/log"), "");  // the logs, which rotate
        LightingE2E::SetUp();
    }

private:
    int groups_before_[2] = {};
};

// The forms of this program, with the changes only it has: lamp 0 (a member of group 1 and of
// scene 1) leaves every DALI group, then every DALI scene.
e2e::FullDiskForms forms() {
    return {"addoneClickExeRes", false, true,
            {{"clearDaliGroupAndSceneRes", R"({"cmd":"clearDaliGroupAndScene","msgId":"q1","clearType":"group",
                "data":{"devType":"0101","channel":0,"address":0}})"},
             {"clearDaliGroupAndSceneRes", R"({"cmd":"clearDaliGroupAndScene","msgId":"q2","clearType":"scene",
                "data":{"devType":"0101","channel":0,"address":0}})"}}};
}

TEST_F(FullDiskE2E, EveryChangeAnswersFalseAndChangesNothing) {
    e2e::expect_full_disk_changes_nothing(*this, kSn, forms(), root.path("/DALI"));
}

TEST_F(FullDiskE2E, OnAlmostFullDiskEveryChangeAnswersFalseAndChangesNothing) {
    e2e::expect_full_disk_changes_nothing(*this, kSn, forms(), root.path("/DALI"), e2e::kFullDiskTwoPages);
}

}  // namespace
