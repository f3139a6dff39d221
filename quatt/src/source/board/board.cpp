// Gateway identity and settings: the process-wide record, the eth0 address in DHCP and static
// mode, the serial number and the start-up of the board settings.
#include "board/board.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "board/boardDb.h"
#include "board/network.h"
#include "common/common.h"
#include "common/log.h"
#include "platform/command.h"
#include "platform/paths.h"
#include "platform/test_knobs.h"
#include "platform/text.h"
#include "platform/owners.h"

// Start-up runs gateway_db_init first: it clears this record and loads the stored settings, so a
// later call would wipe what board_comm_init has filled in. board_comm_init then settles the IP
// mode and retries get_local_network. That function branches on dhcpType: DHCP mode accepts the
// address eth0 already has, while static mode picks one, applies it and reads it back. Both paths
// end in finish_local_network, which derives the remaining network and identity fields over the
// same socket. Failures are returned as -1, with the fields stored up to that point left in the
// record.
board_common_t board_common_infor{};

// The same two resolvers write_ipv4_resolv_conf appends to /resolv.conf.
const char* const DNS_RESOLVER_1 = "8.8.8.8";
const char* const DNS_RESOLVER_2 = "114.114.114.114";

namespace {

const char* const kEth0File = "/etc/network/interfaces.d/eth0";
const char* const kEth0Copy = "/etc/network/new_eth0";

// The array reference lets the compiler deduce N, so the size passed on is the size of the field
// itself. A null source is stored as empty text.
template <size_t N>
void set_text(char (&dst)[N], const char* src) {
    safe_str_copy(dst, N, src ? src : "");
}

// For log lines only: arguments are joined without quoting, while plat_run receives the vector
// itself.
std::string join_command(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

// An exact match, so every other text, the empty one included, is handled as DHCP.
bool is_static_mode() { return std::strcmp(board_common_infor.dhcpType, "static") == 0; }


std::string ipv4_text(in_addr a) {
    // INET_ADDRSTRLEN covers the 15 characters of the longest dotted address plus the terminator.
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

void store_bytes(uint8_t (&dst)[4], in_addr a) { std::memcpy(dst, &a.s_addr, 4); }

bool usable_dhcp_address(const std::string& ip) {
    if (!is_valid_ipv4_string(ip.c_str())) return false;
    if (ip == "0.0.0.0") return false;
    // rfind with position 0 tests for a prefix. Loopback and link-local addresses are refused,
    // because a host can give itself the latter when no DHCP server answers.
    if (ip.rfind("127.", 0) == 0 || ip.rfind("169.254.", 0) == 0) return false;
    return true;
}

// The value of the "address" entry in the interface file: the word after it, digits and dots.
std::string static_address_from_file() {
    std::ifstream in(plat_path(kEth0File), std::ios::binary);
    if (!in) return "";
    char buf[1024] = {0};
    // Only the first 1023 bytes are searched. A shorter file makes read() set the fail bit, but
    // gcount() still tells how much arrived.
    in.read(buf, sizeof buf - 1);
    std::string data(buf, static_cast<size_t>(in.gcount()));
    size_t pos = 0;
    while ((pos = data.find("address", pos)) != std::string::npos) {
        // Only a whole word: "hwaddress" does not count.
        bool word_start = pos == 0 || data[pos - 1] == ' ' || data[pos - 1] == '\t' || data[pos - 1] == '\n';
        size_t p = pos + 7;
        // Moved past this match before it is judged; otherwise a rejected match would be found
        // again forever.
        pos = p;
        if (!word_start || p >= data.size() || (data[p] != ' ' && data[p] != '\t')) continue;
        while (p < data.size() && (data[p] == ' ' || data[p] == '\t')) ++p;
        std::string value;
        while (p < data.size() && value.size() < 16 && ((data[p] >= '0' && data[p] <= '9') || data[p] == '.'))
            value += data[p++];
        LOG_DEBUG("strData:%s", value.c_str());
        LOG_DEBUG("local ip:%s", value.c_str());
        // The first whole-word entry decides, even when no digits follow it and the value is
        // empty. Callers must validate the text.
        return value;
    }
    return "";
}

// CRC-32 with the reflected polynomial, initial value all ones and no final inversion.
uint32_t crc32_jam(const uint8_t* data, size_t len) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        // Handles one bit per turn, lowest first. For the nine ASCII digits "123456789" the
        // function gives 0x340BC6D9, which is handy for checking a change.
        for (int b = 0; b < 8; ++b) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

void store_dns_servers() {
    in_addr a;
    // These bytes come from the two fixed resolvers, not from the record's dns1 and dns2 texts.
    std::memset(board_common_infor.IPDNSServers, 0, sizeof board_common_infor.IPDNSServers);
    if (inet_pton(AF_INET, DNS_RESOLVER_2, &a) == 1) store_bytes(board_common_infor.IPDNSServers[0], a);
    if (inet_pton(AF_INET, DNS_RESOLVER_1, &a) == 1) store_bytes(board_common_infor.IPDNSServers[1], a);
    board_common_infor.IPDNSServerLength = 2;
}

// The rest of reading the network once the address is known: netmask, broadcast, MAC and serial
// number.
int finish_local_network(int sock, in_addr ip) {
    store_bytes(board_common_infor.IPAddress, ip);
    board_common_infor.IPAddressLength = 4;

    in_addr mask;
    if (!board_eth0_ipv4(sock, SIOCGIFNETMASK, &mask)) return -1;
    std::string mask_text = ipv4_text(mask);
    LOG_DEBUG("netmask: %s \n", mask_text.c_str());
    // When the interface and the record disagree, a valid configured mask wins in static mode and
    // is pushed to eth0. In all other cases the record takes over the interface's mask.
    if (mask_text != board_common_infor.netmask) {
        if (!is_static_mode() || !is_valid_ipv4_string(board_common_infor.netmask)) {
            set_text(board_common_infor.netmask, mask_text.c_str());
        } else {
            std::vector<std::string> cmd = {"ifconfig", "eth0", "netmask", board_common_infor.netmask};
            LOG_DEBUG("cmd:%s", join_command(cmd).c_str());
            plat_run(cmd);
            // Read again because the exit status of ifconfig is not looked at: the numeric mask
            // and the computed broadcast below must follow what eth0 really uses.
            if (!board_eth0_ipv4(sock, SIOCGIFNETMASK, &mask)) return -1;
        }
    }
    store_bytes(board_common_infor.IPSubnetMask, mask);
    board_common_infor.IPSubnetMaskLength = 4;

    in_addr brd;
    if (!board_eth0_ipv4(sock, SIOCGIFBRDADDR, &brd)) return -1;
    std::string brd_text = ipv4_text(brd);
    LOG_DEBUG("broadcastAddr: %s \n", brd_text.c_str());
    set_text(board_common_infor.broadcastAddr, brd_text.c_str());
    in_addr calc;
    calc.s_addr = ip.s_addr | ~mask.s_addr;
    store_bytes(board_common_infor.BroadcastIPAddress, calc);
    store_dns_servers();

    struct ifreq ifr;
    if (!board_eth0_request(sock, SIOCGIFHWADDR, &ifr)) return -1;
    std::memcpy(board_common_infor.mac, ifr.ifr_hwaddr.sa_data, 6);
    const uint8_t* m = board_common_infor.mac;
    std::snprintf(board_common_infor.boardMacStr, sizeof board_common_infor.boardMacStr,
                  "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    LOG_DEBUG("boardMacStr :%s", board_common_infor.boardMacStr);
    // The MAC as 12 hex digits is the fallback serial number. It has to be written before the
    // database lookup below, which overwrites it only when a usable stored number exists.
    std::snprintf(board_common_infor.boardSn, sizeof board_common_infor.boardSn, "%02X%02X%02X%02X%02X%02X", m[0],
                  m[1], m[2], m[3], m[4], m[5]);
    load_gateway_sn_from_db();
    LOG_DEBUG("board id :%s", board_common_infor.boardSn);
    LOG_DEBUG("ipAddr:%s", board_common_infor.ipAddr);
    // Computed from the six MAC bytes alone, so the same board gets the same number at every
    // start, whatever its serial number.
    board_common_infor.bacnetMainInstance = crc32_jam(m, 6);
    LOG_DEBUG("bacnetMainInstance:%d", static_cast<int>(board_common_infor.bacnetMainInstance));
    return gateway_network_refresh();
}

// Static mode: choose the address, apply it with ifconfig and check that it took.
int static_local_network(int sock, bool have_ip, in_addr current) {
    // Later sources override earlier ones: the stored address is taken first, then a valid one
    // from the interface file replaces it. The address eth0 has now is used only when both are
    // unusable.
    std::string candidate;
    if (is_valid_ipv4_string(board_common_infor.ipAddr)) candidate = board_common_infor.ipAddr;
    std::string from_file = static_address_from_file();
    if (is_valid_ipv4_string(from_file.c_str())) candidate = from_file;
    if (candidate.empty() && have_ip) {
        std::string cur = ipv4_text(current);
        if (is_valid_ipv4_string(cur.c_str())) candidate = cur;
    }
    if (candidate.empty()) {
        FLOG(HISTORY_TYPE_INFO, "invalid static ip:%s", board_common_infor.ipAddr);
        return -1;
    }
    std::vector<std::string> cmd = {"ifconfig", "eth0", candidate};
    if (is_valid_ipv4_string(board_common_infor.netmask)) {
        cmd.push_back("netmask");
        cmd.push_back(board_common_infor.netmask);
    }
    // Brings the interface up in the same command, so eth0 need not have had an address before.
    cmd.push_back("up");
    if (plat_run(cmd) != 0) {
        FLOG(HISTORY_TYPE_INFO, "set static ip failed, cmd:%s", join_command(cmd).c_str());
        return -1;
    }
    in_addr now;
    // A zero exit status is not taken as proof; the address is read back and compared as text. The
    // record is updated only after they agree, so a failed attempt leaves ipAddr as it was.
    if (!board_eth0_ipv4(sock, SIOCGIFADDR, &now)) return -1;
    std::string actual = ipv4_text(now);
    if (actual != candidate) {
        FLOG(HISTORY_TYPE_INFO, "static ip verify failed, expect:%s, actual:%s", candidate.c_str(), actual.c_str());
        return -1;
    }
    set_text(board_common_infor.ipAddr, candidate.c_str());
    board_common_infor.local_ip = now.s_addr;
    LOG_DEBUG("local ip:%s", board_common_infor.ipAddr);
    return finish_local_network(sock, now);
}

}  // namespace

int get_local_network() {
    // The socket serves only as a handle for the interface requests. unique_fd closes it on every
    // return path, and the helpers merely borrow the descriptor.
    unique_fd sock(socket(AF_INET, SOCK_STREAM, 0));
    if (!sock) return -1;
    in_addr ip{};
    bool have_ip = board_eth0_ipv4(sock.get(), SIOCGIFADDR, &ip);
    // Tested before have_ip, since static mode can give an address to an interface that has none
    // yet.
    if (is_static_mode()) return static_local_network(sock.get(), have_ip, ip);
    if (!have_ip) return -1;
    std::string text = ipv4_text(ip);
    set_text(board_common_infor.ipAddr, text.c_str());
    board_common_infor.local_ip = ip.s_addr;
    LOG_DEBUG("local ip:%s", board_common_infor.ipAddr);
    FLOG(HISTORY_TYPE_INFO, "local ip:%s", board_common_infor.ipAddr);
    // The record already holds the address here, so an unusable one stays visible in ipAddr even
    // though the call reports failure.
    if (!usable_dhcp_address(text)) {
        FLOG(HISTORY_TYPE_INFO, "get invalid ip!!!");
        return -1;
    }
    return finish_local_network(sock.get(), ip);
}

void get_ip_mode() {
    std::string src = plat_path(kEth0File);
    std::string dst = plat_path(kEth0Copy);
    bool found = false;
    {
        std::ifstream in(src, std::ios::binary);
        std::ofstream out;
        // Opened only once the source is open, so a missing interface file does not truncate an
        // earlier copy. The mode then falls to "dhcp".
        if (in) out.open(dst, std::ios::binary | std::ios::trunc);
        for (std::string line; in && std::getline(in, line);) {
            // The carriage return is in the set so that blank lines of a file with CRLF endings
            // are dropped too.
            size_t p = line.find_first_not_of(" \t\r");
            if (p == std::string::npos || line[p] == '#') continue;
            out << line << '\n';
            // Matches anywhere in a kept line, as in "iface eth0 inet static"; commented lines
            // were skipped above and cannot switch the mode.
            if (line.find("static") != std::string::npos) found = true;
        }
    }
    if (found) {
        set_text(board_common_infor.dhcpType, "static");
    } else {
        set_text(board_common_infor.dhcpType, "dhcp");
        std::printf("String '%s' not found in file '%s'.\n", "static", kEth0Copy);
    }
    LOG_DEBUG("dhcpType:%s", board_common_infor.dhcpType);
}

int board_comm_init() {
    set_text(board_common_infor.cpu_s_ver, GATEWAY_CPU_SW_VERSION);
    // Static mode loaded from the database stands. The file is consulted only otherwise, so it can
    // turn DHCP into static but not the reverse.
    if (!is_static_mode()) get_ip_mode();
    board_common_infor.gwGetIpFlag = 1;
    bool got = false;
    for (int i = 0; i < 10; ++i) {
        // Any non-negative value counts, because a successful read passes on the readiness result.
        // The pause follows each failed try, the tenth included.
        if (get_local_network() >= 0) {
            got = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(plat_net_retry_sleep_us()));
    }
    if (!got) {
        LOG_INFO("Network startup pending; continue local services and retry readiness");
        board_common_infor.gwGetIpFlag = 0;
    } else {
        clear_gateway_ip_retry_count();
    }
    // Only the time-zone result is returned. Whether an address was obtained has to be read from
    // gwGetIpFlag.
    return get_system_timezone();
}

void gateway_db_init() {
    board_common_infor = board_common_t{};
    // Set before loading, so a database without an IP mode row leaves the gateway in DHCP mode.
    set_text(board_common_infor.dhcpType, "dhcp");
    if (gateway_db_open_and_load() != 0) return;
    if (!is_static_mode()) return;
    if (board_common_infor.defaultGwAddr[0] != '\0') {
        // The stored value is digits and dots only; it still has to be an address to reach route.
        if (is_valid_ipv4_string(board_common_infor.defaultGwAddr)) {
            std::vector<std::string> cmd = {"route", "add", "default", "gw", board_common_infor.defaultGwAddr};
            LOG_DEBUG("cmd:%s", join_command(cmd).c_str());
            plat_run(cmd);
        } else {
            LOG_DEBUG("invalid default gateway:%s", board_common_infor.defaultGwAddr);
        }
    }
    // Reached in static mode only, with or without a stored default gateway.
    board_copy_file("/resolv.conf", "/etc/resolv.conf");
}
