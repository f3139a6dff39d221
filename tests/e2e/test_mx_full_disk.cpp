// A full disk under the root of the real ORVANTIK-MX (its databases lie in the root): every
// command that changes stored state answers "ack" false, sends nothing on the bus and changes
// neither what the gateway answers to reads nor (after a restart with the space back) any
// database; once there is room again the same requests answer true.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "full_disk_table.h"
#include "mx_lighting_fixture.h"

using namespace std::chrono_literals;
using namespace lighting;

namespace {

// Lamp 2 switched on: the first DALI frame after the changes.
const char* const kMarker = "A1 1A 06 03 00 04 00 01 05";

class MxFullDiskE2E : public MxLightingE2E {
public:
    std::string answer(const std::string& request, const std::string& cmd) {
        return e2e::full_disk_answer(client, request, cmd);
    }
    std::string model() { return e2e::full_disk_model(client, kSn); }
    void restart() {
        sim->clear_transcript();
        client.disconnect();
        gw.stop();
        start_gateway();
    }
    void bus_begin() {
        groups_before_[0] = gear(0).groups;
        groups_before_[1] = gear(2).groups;
        files_before_ = e2e::full_disk_files(root, kPlainFiles);
        commands_before_ = root.commands();
        sim->clear_transcript();
    }
    // A lamp switched after the changes is the first frame out; the gear's groups stand.
    void bus_untouched() {
        ASSERT_NE(answer(R"({"cmd":"writeDev","msgId":"m","data":[{"devType":"0101","channel":0,"address":2,
            "property":[{"dpid":20,"value":true}]}]})", "writeDevRes"), "");
        ASSERT_TRUE(sent_all({kMarker})) << ::testing::PrintToString(sim->transcript_text());
        EXPECT_EQ(sent().front().rfind(kMarker, 0), 0u) << ::testing::PrintToString(sim->transcript_text());
        EXPECT_EQ(gear(0).groups, groups_before_[0]);
        EXPECT_EQ(gear(2).groups, groups_before_[1]);
        // The network and zone files stay, and no command ran (DHCP service, route, clock).
        EXPECT_EQ(e2e::full_disk_files(root, kPlainFiles), files_before_);
        EXPECT_EQ(root.commands(), commands_before_);
        e2e::expect_full_disk_tcp_port_kept(kSn);
    }

    e2e::FullDisk disk;  // goes before the root is removed

protected:
    void SetUp() override {
        ASSERT_EQ(disk.mount_on(root.dir(), 16u << 20), "");
        ASSERT_EQ(disk.keep_out("/tmp"), "");  // the logs, which rotate
        root.add_stub("/etc/init.d/rsyslog");  // the root's own one is under the mount
        root.add_stub("/etc/init.d/dnsmasq");
        root.write_file("/etc/config/network", "config interface 'lan'\n\toption proto 'dhcp'\n\toption device 'br-lan'\n");
        root.write_file("/etc/config/DHCPNetwork", "config interface 'lan'\n\toption device 'br-lan'\n\toption proto 'dhcp'\n");
        root.write_file("/etc/TZ", "UTC-8\n");
        MxLightingE2E::SetUp();
    }

private:
    const std::vector<std::string> kPlainFiles = {"/etc", "/etc/config", "/etc/config/network", "/etc/config/system",
                                                  "/etc/TZ", "/tzConfig", "/resolv.conf", "/etc/resolv.conf"};
    int groups_before_[2] = {};
    std::string files_before_;
    std::vector<std::string> commands_before_;
};

TEST_F(MxFullDiskE2E, EveryChangeAnswersFalseAndChangesNothing) {
    e2e::expect_full_disk_changes_nothing(*this, kSn, {"addOneClickExeRes", true, false}, root.dir());
}

TEST_F(MxFullDiskE2E, OnAlmostFullDiskEveryChangeAnswersFalseAndChangesNothing) {
    e2e::expect_full_disk_changes_nothing(*this, kSn, {"addOneClickExeRes", true, false}, root.dir(), e2e::kFullDiskTwoPages);
}

}  // namespace
