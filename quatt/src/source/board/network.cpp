// Network readiness of eth0: the checks run on every refresh, the last good snapshot with its
// generation, and the copy of the good values into board_common_infor.
#include "board/network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "board/board.h"
#include "board/boardDb.h"
#include "common/common.h"
#include "common/log.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/owners.h"

namespace {

// Guards the three variables below, which have to change together.
std::mutex networkReadyMutex;
// Keeps the last good values and their generation while networkReadyValid is 0, so the count goes
// on after an outage instead of starting again.
gateway_network_snapshot_t networkReadySnapshot{};
int networkReadyValid = 0;
// Empty while the network is ready; otherwise the reason last passed to network_wait.
std::string networkReadyReason;

const char* const kIfName = "eth0";

void to_bytes(uint8_t (&dst)[4], uint32_t host_order) {
    // Network order puts the first octet at index 0 on any host: 0x0A0A0A64 is stored as 10, 10,
    // 10, 100.
    uint32_t v = htonl(host_order);
    std::memcpy(dst, &v, 4);
}

bool parse_ipv4(const char* text, uint32_t* host_order) {
    in_addr a;
    // inet_pton accepts only the full four-part decimal form. On failure *host_order is left
    // unchanged.
    if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
    *host_order = ntohl(a.s_addr);
    return true;
}

bool first_byte_bad(uint32_t a) {
    uint32_t first = a >> 24;
    return first == 0 || first == 127 || a >= 0xE0000000u;
}

std::string dotted(const uint8_t (&b)[4]) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

bool if_ipv4(int sock, unsigned long request, uint32_t* host_order) {
    in_addr a;
    if (!board_eth0_ipv4(sock, request, &a)) return false;
    *host_order = ntohl(a.s_addr);
    return true;
}

// The "gateway" entry of the interface file, read as two words a line (values up to 63 characters;
// a trailing CR of a file written on the front panel ends the word like a blank).
void read_configured_gateway(network_eval_input_t* in) {
    std::string path = plat_path("/etc/network/interfaces.d/eth0");
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        // Only a file that does not exist falls back to the stored default gateway. One that
        // exists but cannot be opened counts as invalid, so that a configured gateway is not
        // mistaken for none.
        if (errno != ENOENT) {
            in->gateway_state = NETWORK_GW_INVALID;
        } else if (board_common_infor.defaultGwAddr[0]) {
            in->gateway_state = parse_ipv4(board_common_infor.defaultGwAddr, &in->configured_gateway)
                                    ? NETWORK_GW_SET
                                    : NETWORK_GW_INVALID;
        }
        return;
    }
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        char key[32] = {0};
        char value[64] = {0};
        // Lines with fewer than two words are skipped. Further words are ignored: "iface eth0 inet
        // static" gives iface and eth0, and the key test below drops it.
        if (std::sscanf(line, "%31s %63s", key, value) != 2) continue;
        if (std::strcmp(key, "gateway") != 0) continue;
        char* cr = std::strchr(value, '\r');
        if (cr) *cr = '\0';
        in->gateway_state = parse_ipv4(value, &in->configured_gateway) ? NETWORK_GW_SET : NETWORK_GW_INVALID;
        // The first gateway line decides, even when its address is invalid.
        break;
    }
    // A read error overrides a gateway already found, since the file was not read as a whole.
    if (std::ferror(f)) in->gateway_state = NETWORK_GW_INVALID;
    std::fclose(f);
}

// The kernel's own table, never under the file-system root: the network namespace is what makes
// it private, and a table from anywhere else would hide a missing route.
constexpr const char* kRouteFile = "/proc/net/route";

void read_route_file(network_eval_input_t* in) {
    std::ifstream file(kRouteFile, std::ios::binary);
    if (!file) return;
    std::stringstream ss;
    ss << file.rdbuf();
    if (file.bad()) return;
    // Set only after the whole table has been read, so the evaluation can tell a failed read from
    // a table without a default route.
    in->route_ok = true;
    in->route_text = ss.str();
}

}  // namespace

// ---- the pure evaluation ----

bool network_best_default_route(const std::string& route_text, network_route_t* best) {
    // Picks the usable default route with the lowest metric over all interfaces, not just eth0.
    // *best is written only when one is found.
    std::istringstream lines(route_text);
    std::string line;
    bool found = false;
    int best_metric = 0;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        char iface[32] = {0};
        unsigned dest = 0, gw = 0, flags = 0, mask = 0;
        int refcnt = 0, use = 0, metric = 0;
        // The first eight columns must all parse, which also skips blank and cut-off lines; later
        // columns are not read.
        if (std::sscanf(line.c_str(), "%31s %x %x %x %d %d %d %x", iface, &dest, &gw, &flags, &refcnt, &use, &metric,
                        &mask) != 8)
            continue;
        if (dest != 0 || mask != 0) continue;
        // 0x0001 is the route's up flag and 0x0200 marks a reject route, which carries no traffic.
        if (!(flags & 0x0001u) || (flags & 0x0200u)) continue;
        // On equal metrics the earlier line stays.
        if (found && metric >= best_metric) continue;
        found = true;
        best_metric = metric;
        // The file prints the address as the raw network-order word.
        uint32_t raw = gw;
        uint8_t b[4];
        std::memcpy(b, &raw, 4);
        best->gateway = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
        // A better default route on another interface gives false here, so the evaluation does not
        // take that gateway for eth0's.
        best->on_eth0 = std::strcmp(iface, kIfName) == 0;
    }
    return found;
}

// Returns null when the network is usable, otherwise a string literal naming the first check that
// failed, so the order of the checks decides which reason is reported. *out is written only on
// success.
const char* gateway_network_evaluate(const network_eval_input_t& in, gateway_network_snapshot_t* out) {
    bool is_static = std::strcmp(in.dhcpType, "static") == 0;
    if (!is_static && std::strcmp(in.dhcpType, "dhcp") != 0) return "invalid-ip-mode";
    if (!in.socket_ok) return "socket-failed";
    // IFF_UP is the administrative state and IFF_RUNNING the operational one; an interface that is
    // enabled but has no cable lacks the second.
    if (!(in.if_flags & IFF_UP) || !(in.if_flags & IFF_RUNNING)) return "link-down";
    if (!in.have_ip) return "no-ip";
    if (!in.have_mask) return "no-netmask";

    uint32_t ip = in.ip, mask = in.mask;
    if (ip == 0 || first_byte_bad(ip)) return "invalid-ip";
    uint32_t inv = ~mask;
    if (mask == 0 || ((inv + 1) & inv) != 0) return "invalid-netmask";
    // A /31 or /32 has no separate network and broadcast addresses, so the host-part checks are
    // skipped for them.
    bool tiny = mask == 0xFFFFFFFFu || mask == 0xFFFFFFFEu;
    if (!tiny && ((ip & inv) == 0 || (ip & inv) == inv)) return "network-or-broadcast-ip";

    uint32_t gateway = 0;
    bool have_configured = false;
    if (!is_static) {
        // 169.254.x.x is the range a host assigns itself when no DHCP server answers.
        if ((ip >> 16) == 0xA9FEu) return "dhcp-link-local-address";
    } else {
        uint32_t cfg_ip = 0, cfg_mask = 0;
        // The configured address must be the one the kernel really uses, so a static setting not
        // yet applied counts as not ready.
        if (!parse_ipv4(in.ipAddr, &cfg_ip) || cfg_ip != ip) return "static-ip-mismatch";
        if (!parse_ipv4(in.netmask, &cfg_mask) || cfg_mask != mask) return "static-netmask-mismatch";
        if (in.gateway_state == NETWORK_GW_INVALID) return "invalid-configured-gateway";
        if (in.gateway_state == NETWORK_GW_SET) {
            uint32_t g = in.configured_gateway;
            bool bad = first_byte_bad(g) || g == ip || (g & mask) != (ip & mask);
            if (!tiny && ((g & inv) == 0 || (g & inv) == inv)) bad = true;
            if (bad) return "configured-gateway-outside-subnet";
            have_configured = true;
            gateway = g;
        }
    }

    if (!in.route_ok) return "route-read-failed";
    network_route_t best{};
    bool have_route = network_best_default_route(in.route_text, &best);

    if (is_static) {
        if (have_configured) {
            // A configured gateway counts only when the kernel's best default route goes to it
            // through eth0.
            if (!have_route || !best.on_eth0 || best.gateway != gateway) return "default-route-mismatch";
        } else if (have_route && best.on_eth0) {
            gateway = best.gateway;
        }
    } else if (have_route && best.on_eth0) {
        gateway = best.gateway;
        // Gateway 0 is let through: a default route may name the interface without a next hop.
        if (gateway != 0 && (first_byte_bad(gateway) || gateway == ip || (gateway & mask) != (ip & mask)))
            return "dhcp-gateway-outside-subnet";
    }

    if (out) {
        to_bytes(out->ip, ip);
        to_bytes(out->mask, mask);
        to_bytes(out->gateway, gateway);
        to_bytes(out->broadcast, ip | inv);
    }
    return nullptr;
}

// ---- state ----

int network_wait(const char* reason) {
    if (!reason) reason = "";
    bool log = false;
    {
        std::lock_guard<std::mutex> lock(networkReadyMutex);
        // Logs the loss of readiness and each change of reason, but not repeats, so a refresh that
        // keeps failing the same way does not fill the history.
        if (networkReadyValid || networkReadyReason != reason) {
            log = true;
            networkReadyValid = 0;
        }
        networkReadyReason = reason;
    }
    if (log) FLOG(HISTORY_TYPE_INFO, "Network not ready interface:%s reason:%s", kIfName, reason);
    // Fixed at -1 so that a caller can return this call directly.
    return -1;
}

// Gathers the inputs, evaluates them and publishes the result: 0 when ready, -1 through
// network_wait. On failure board_common_infor keeps its earlier address values, so readiness has
// to be asked of gateway_network_snapshot.
int gateway_network_refresh() {
    network_eval_input_t in;
    in.dhcpType = board_common_infor.dhcpType;
    in.ipAddr = board_common_infor.ipAddr;
    in.netmask = board_common_infor.netmask;
    {
        // Serves only as a handle for the interface requests; nothing is sent through it, and it
        // is closed at the end of this block.
        unique_fd sock(socket(AF_INET, SOCK_DGRAM, 0));
        in.socket_ok = static_cast<bool>(sock);
        if (in.socket_ok) {
            struct ifreq ifr;
            // ifr_flags is a signed short; the cast keeps a set top bit from spreading into the
            // wider field.
            if (board_eth0_request(sock.get(), SIOCGIFFLAGS, &ifr)) in.if_flags = static_cast<uint16_t>(ifr.ifr_flags);
            in.have_ip = if_ipv4(sock.get(), SIOCGIFADDR, &in.ip);
            in.have_mask = if_ipv4(sock.get(), SIOCGIFNETMASK, &in.mask);
        }
    }
    if (std::strcmp(in.dhcpType, "static") == 0) read_configured_gateway(&in);
    read_route_file(&in);

    gateway_network_snapshot_t snap{};
    const char* reason = gateway_network_evaluate(in, &snap);
    if (reason) return network_wait(reason);

    bool changed = false;
    uint32_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(networkReadyMutex);
        // Coming back from not ready counts as a change even with the same address. At generation
        // 3, a lost link that returns unaltered gives 4, and further equal refreshes stay at 4.
        changed = !networkReadyValid || std::memcmp(snap.ip, networkReadySnapshot.ip, 4) != 0 ||
                  std::memcmp(snap.mask, networkReadySnapshot.mask, 4) != 0 ||
                  std::memcmp(snap.gateway, networkReadySnapshot.gateway, 4) != 0 ||
                  std::memcmp(snap.broadcast, networkReadySnapshot.broadcast, 4) != 0;
        snap.generation = networkReadySnapshot.generation + (changed ? 1 : 0);
        networkReadySnapshot = snap;
        networkReadyValid = 1;
        networkReadyReason.clear();
        generation = snap.generation;
    }

    board_common_t& b = board_common_infor;
    std::memcpy(&b.local_ip, snap.ip, 4);
    std::memcpy(b.IPAddress, snap.ip, 4);
    std::memcpy(b.IPSubnetMask, snap.mask, 4);
    std::memcpy(b.IPDefaultGateway, snap.gateway, 4);
    std::memcpy(b.BroadcastIPAddress, snap.broadcast, 4);
    b.IPAddressLength = b.IPSubnetMaskLength = b.IPDefaultGatewayLength = 4;
    std::string ip = dotted(snap.ip), mask = dotted(snap.mask), brd = dotted(snap.broadcast);
    // Under DHCP this puts the leased address in the text fields. defaultGwAddr is not updated
    // here: read_configured_gateway reads it as configuration, and a gateway learned from the
    // route table would then pass for a configured one.
    safe_str_copy(b.ipAddr, sizeof b.ipAddr, ip.c_str());
    safe_str_copy(b.netmask, sizeof b.netmask, mask.c_str());
    safe_str_copy(b.broadcastAddr, sizeof b.broadcastAddr, brd.c_str());
    if (changed)
        FLOG(HISTORY_TYPE_INFO, "Network ready interface:%s ip:%s mask:%s gateway:%u.%u.%u.%u broadcast:%s generation:%u",
             kIfName, ip.c_str(), mask.c_str(), snap.gateway[0], snap.gateway[1], snap.gateway[2], snap.gateway[3],
             brd.c_str(), generation);
    return 0;
}

// A null snapshot only asks whether the network is ready. When it is not, -1 is returned and
// *snapshot is left unchanged.
int gateway_network_snapshot(gateway_network_snapshot_t* snapshot) {
    std::lock_guard<std::mutex> lock(networkReadyMutex);
    if (!networkReadyValid) return -1;
    if (snapshot) *snapshot = networkReadySnapshot;
    return 0;
}

const char* gateway_network_reason() {
    // The next call from the same thread overwrites the text, so a caller that needs it longer has
    // to copy it.
    static thread_local std::string copy;  // stable for the calling thread
    std::lock_guard<std::mutex> lock(networkReadyMutex);
    copy = networkReadyReason;
    return copy.c_str();
}

// ---- eth0 interface requests, shared with the address paths ----

bool board_eth0_request(int sock, unsigned long request, struct ifreq* ifr) {
    // Clears the whole structure first, so anything a caller put in *ifr is lost; this suits
    // requests that need only the interface name.
    std::memset(ifr, 0, sizeof *ifr);
    std::snprintf(ifr->ifr_name, IFNAMSIZ, "%s", kIfName);
    return ioctl(sock, request, ifr) == 0;
}

// The result stays in network order, and *out is untouched when the request fails.
bool board_eth0_ipv4(int sock, unsigned long request, in_addr* out) {
    struct ifreq ifr;
    if (!board_eth0_request(sock, request, &ifr)) return false;
    // The address, netmask and broadcast requests all answer in the same sockaddr slot.
    sockaddr_in sin;
    // Copied as bytes, because ifr_addr is declared as a plain sockaddr and not as the IPv4 type.
    std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    *out = sin.sin_addr;
    return true;
}
