// Stand-ins for the SD card, the network state and the key and LED until their modules land.
// The network ones read br-lan just enough for the serial number and the address.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/key_led.h"
#include "board/network.h"
#include "board/sda.h"
#include "common/log.h"

int sda_init() { return SDA_NONE; }  // placeholder

int get_sda_device_path(char*, size_t) { return 0; }  // placeholder

int get_sda_mount_path(char*, size_t) { return 0; }  // placeholder

// placeholder: MAC, serial number and IPv4 settings of br-lan, without the static mode.
int get_local_network() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    auto& b = board_common_infor;
    struct ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", "br-lan");
    if (ioctl(s, SIOCGIFHWADDR, &ifr) == 0) {
        std::memcpy(b.mac, ifr.ifr_hwaddr.sa_data, 6);
        std::snprintf(b.boardMacStr, sizeof b.boardMacStr, "%02X:%02X:%02X:%02X:%02X:%02X", b.mac[0], b.mac[1],
                      b.mac[2], b.mac[3], b.mac[4], b.mac[5]);
        std::snprintf(b.boardSn, sizeof b.boardSn, "%02X%02X%02X%02X%02X%02X", b.mac[0], b.mac[1], b.mac[2], b.mac[3],
                      b.mac[4], b.mac[5]);
        LOG_INFO("boardMacStr :%s", b.boardMacStr);
        LOG_INFO("board id :%s", b.boardSn);
    }
    if (ioctl(s, SIOCGIFADDR, &ifr) != 0) {
        b.ipAddr[0] = 0;
        close(s);
        return -1;
    }
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr);
    b.local_ip = sin->sin_addr.s_addr;
    inet_ntop(AF_INET, &sin->sin_addr, b.ipAddr, sizeof b.ipAddr);
    LOG_INFO("local ip:%s", b.ipAddr);
    uint32_t host = ntohl(b.local_ip);
    uint8_t first = static_cast<uint8_t>(host >> 24);
    if (first == 0 || first == 127 || (host >> 16) == 0xA9FE || (first >= 224 && first <= 239) || host == 0xFFFFFFFF) {
        close(s);
        return -1;
    }
    if (ioctl(s, SIOCGIFNETMASK, &ifr) == 0)
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_netmask)->sin_addr, b.netmask,
                  sizeof b.netmask);
    if (ioctl(s, SIOCGIFBRDADDR, &ifr) == 0)
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_broadaddr)->sin_addr, b.broadcastAddr,
                  sizeof b.broadcastAddr);
    close(s);
    return 0;
}

// placeholder
int board_network_refresh() {
    int r = get_local_network();
    if (r == 0) load_gateway_sn_from_db();
    return r;
}

// placeholder: one look at br-lan and the stored serial number.
void board_comm_init() {
    get_local_network();
    load_gateway_sn_from_db();
}

int get_system_timezone() { return 1; }  // placeholder

void Sync_rtc_time_system() {}  // placeholder

void key_led_init() {}  // placeholder

int entry_system_led() { return 1; }  // placeholder

void contrl_led_status(uint8_t) {}  // placeholder
