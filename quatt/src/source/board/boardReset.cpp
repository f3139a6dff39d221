// Factory reset of the stored data: the domain databases, the DHCP client, the gateway rows and
// the fixed static address the gateway comes back with after the reboot.
#include <cstdio>
#include <filesystem>
#include <string>

#include "board/board.h"
#include "board/boardDb.h"
#include "common/common.h"
#include "common/log.h"
#include "platform/command.h"
#include "platform/paths.h"

namespace {

const char* const kFactoryIp = "10.10.10.100";
const char* const kFactoryMask = "255.255.255.0";
const char* const kFactoryGw = "10.10.10.1";

void remove_files(std::initializer_list<const char*> files) {
    for (const char* f : files) {
        std::error_code ec;
        std::filesystem::remove(plat_path(f), ec);
    }
}

}  // namespace

int reset_gw_clear_db() {
    int result = 0;
    remove_files({"/DALI/automate.db", "/DALI/energySql.db", "/DALI/group.db", "/DALI/scene.db",
                  "/DALI/quickRun.db", "/DALI/biorhythm.db"});

    plat_run({"systemctl", "disable", "dhcpcd"});
    board_move_file("/usr/sbin/dhcpcd", "/DALI/");

    remove_files({"/DALI/devParamer.db", "/DALI/device.db", "/DALI/panel.db", "/DALI/sensor.db"});

    if (gateway_db_factory_rows() != 0) result = -1;

    char staticBuf[256];
    std::snprintf(staticBuf, sizeof staticBuf, "auto eth0\niface eth0 inet static\naddress %s\nnetmask %s\ngateway %s\n",
                  kFactoryIp, kFactoryMask, kFactoryGw);
    LOG_DEBUG("staticBuf:%s", staticBuf);
    std::error_code ec;
    std::filesystem::create_directories(plat_path("/etc/network/interfaces.d"), ec);
    if (board_write_file("/etc/network/interfaces.d/eth0", staticBuf) != 0) {
        LOG_DEBUG("write %s failed", "/etc/network/interfaces.d/eth0");
        result = -1;
    }
    if (board_write_file("/DALI/netDefaultGw.txt", std::string(kFactoryGw) + "\n") != 0) result = -1;

    if (write_ipv4_resolv_conf(kFactoryGw) != 0) {
        // Reported, not hidden: the caller reboots either way, but the resolver file is missing.
        LOG_DEBUG("write %s failed", "/resolv.conf");
        result = -1;
    }
    return result;
}
