// Network readiness checks on given values: one table of cases from link state to default route.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>

#include <string>

#include "board/network.h"

namespace {

// Returns the address in host byte order, the form the evaluation input takes. The parse result is
// not checked, so text that does not parse yields 0.
uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

// The rows made by route() must keep this order of eleven columns, because Metric and Mask stand
// after two counters that the tests always fill with 0.
const char* kRouteHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// One /proc/net/route line; addresses as the kernel prints them (raw network-order word).
std::string route(const char* iface, const char* dest, const char* gw, unsigned flags, int metric, const char* mask) {
    auto raw = [](const char* t) {
        in_addr a{};
        inet_pton(AF_INET, t, &a);
        char buf[16];
        snprintf(buf, sizeof buf, "%08X", a.s_addr);
        return std::string(buf);
    };
    char line[256];
    snprintf(line, sizeof line, "%s\t%s\t%s\t%04X\t0\t0\t%d\t%s\t0\t0\t0\n", iface, raw(dest).c_str(), raw(gw).c_str(),
             flags, metric, raw(mask).c_str());
    return line;
}

// Destination and mask of zero make this a default route; flags 0x0003 mean that it is up and goes
// through a gateway.
std::string default_via(const char* gw, const char* iface = "eth0", int metric = 0) {
    return route(iface, "0.0.0.0", gw, 0x0003, metric, "0.0.0.0");
}

// This route is up but has no gateway flag and a non-zero destination, so it must not be chosen as
// the default route.
std::string subnet_route(const char* net, const char* mask, const char* iface = "eth0") {
    return route(iface, net, "0.0.0.0", 0x0001, 0, mask);
}

// One row holds the inputs and the expected outcome. When reason is null the row expects
// readiness, and then addr, gateway and broadcast must all be set, since the loop compares each of
// them as text.
struct Case {
    const char* name;
    const char* mode;
    uint32_t flags;
    const char* addr;  // nullptr: no address on eth0
    const char* mask;
    const char* cfg_ip;
    const char* cfg_mask;
    network_gw_state_e gw_state;
    const char* cfg_gw;
    const char* routes;  // nullptr: the route file cannot be read
    const char* reason;  // nullptr: ready
    const char* gateway = nullptr;  // expected snapshot gateway when ready
    const char* broadcast = nullptr;
};

// Readiness needs both bits; the "link down" and "not running" rows each leave one out and expect
// the same reason.
constexpr uint32_t UP = IFF_UP | IFF_RUNNING;

// Turns a row into the evaluator's input. The full route text is built in the caller's storage,
// which should live as long as the returned input is in use.
network_eval_input_t input_of(const Case& c, std::string* storage) {
    network_eval_input_t in;
    in.dhcpType = c.mode;
    // A null column becomes empty text, because a string must not be built from a null pointer.
    in.ipAddr = c.cfg_ip ? c.cfg_ip : "";
    in.netmask = c.cfg_mask ? c.cfg_mask : "";
    in.socket_ok = true;
    in.if_flags = c.flags;
    in.have_ip = c.addr != nullptr;
    in.ip = c.addr ? ip(c.addr) : 0;
    in.have_mask = c.mask != nullptr;
    in.mask = c.mask ? ip(c.mask) : 0;
    in.gateway_state = c.gw_state;
    in.configured_gateway = c.cfg_gw ? ip(c.cfg_gw) : 0;
    in.route_ok = c.routes != nullptr;
    if (c.routes) *storage = std::string(kRouteHeader) + c.routes;
    in.route_text = *storage;
    return in;
}

}  // namespace

TEST(NetworkEval, TableOfReadinessCases) {
    const std::string lan = subnet_route("192.0.2.0", "255.255.255.0") + default_via("192.0.2.1");
    const std::string two_defaults = default_via("192.0.2.1", "eth0", 100) + default_via("198.51.100.1", "wlan0", 50);
    // The first route carries the reject flag 0x0200 and the second lacks the up flag 0x0001. Both
    // have metric 0, so they would beat the usable route with metric 10 if they were not skipped.
    const std::string reject_then_eth0 = route("eth0", "0.0.0.0", "192.0.2.9", 0x0201, 0, "0.0.0.0") +
                                         route("eth0", "0.0.0.0", "192.0.2.8", 0x0002, 0, "0.0.0.0") +
                                         default_via("192.0.2.1", "eth0", 10);
    // Equal metrics on one interface: a later route must have a strictly lower metric to replace
    // the one already held.
    const std::string tie = default_via("192.0.2.1", "eth0", 5) + default_via("192.0.2.2", "eth0", 5);
    const std::string off_subnet = default_via("198.51.100.1");
    const Case cases[] = {
        {"bad mode", "auto", UP, "192.0.2.10", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), "invalid-ip-mode"},
        {"link down", "dhcp", IFF_UP, "192.0.2.10", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), "link-down"},
        {"not running", "dhcp", IFF_RUNNING, "192.0.2.10", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), "link-down"},
        {"no address", "dhcp", UP, nullptr, "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), "no-ip"},
        {"no netmask", "dhcp", UP, "192.0.2.10", nullptr, nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), "no-netmask"},
        {"zero address", "dhcp", UP, "0.0.0.0", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), "invalid-ip"},
        {"first byte 0", "dhcp", UP, "0.1.2.3", "255.0.0.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), "invalid-ip"},
        {"loopback", "dhcp", UP, "127.0.0.5", "255.0.0.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), "invalid-ip"},
        {"multicast", "dhcp", UP, "224.0.0.5", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), "invalid-ip"},
        {"non-contiguous mask", "dhcp", UP, "10.1.2.3", "255.0.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), "invalid-netmask"},
        {"zero mask", "dhcp", UP, "10.1.2.3", "0.0.0.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), "invalid-netmask"},
        {"network address", "dhcp", UP, "10.0.0.0", "255.0.0.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, "", "network-or-broadcast-ip"},
        {"broadcast address", "dhcp", UP, "192.0.2.255", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, "", "network-or-broadcast-ip"},
        {"/31 host part zero passes", "dhcp", UP, "10.0.0.0", "255.255.255.254", nullptr, nullptr, NETWORK_GW_NONE, nullptr, "", nullptr, "0.0.0.0", "10.0.0.1"},
        {"/31 passes", "dhcp", UP, "10.0.0.1", "255.255.255.254", nullptr, nullptr, NETWORK_GW_NONE, nullptr, "", nullptr, "0.0.0.0", "10.0.0.1"},
        {"/32 passes", "dhcp", UP, "10.0.0.7", "255.255.255.255", nullptr, nullptr, NETWORK_GW_NONE, nullptr, "", nullptr, "0.0.0.0", "10.0.0.7"},
        {"dhcp link-local", "dhcp", UP, "169.254.3.4", "255.255.0.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), "dhcp-link-local-address"},
        {"dhcp ready", "dhcp", UP, "192.0.2.10", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), nullptr, "192.0.2.1", "192.0.2.255"},
        {"dhcp without route", "dhcp", UP, "192.0.2.10", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, "", nullptr, "0.0.0.0", "192.0.2.255"},
        {"dhcp best route on wlan0", "dhcp", UP, "192.0.2.10", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, two_defaults.c_str(), nullptr, "0.0.0.0", "192.0.2.255"},
        {"dhcp gateway off subnet", "dhcp", UP, "192.0.2.10", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, off_subnet.c_str(), "dhcp-gateway-outside-subnet"},
        {"dhcp gateway is own address", "dhcp", UP, "192.0.2.1", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, lan.c_str(), "dhcp-gateway-outside-subnet"},
        {"rejected and down routes skipped", "dhcp", UP, "192.0.2.10", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, reject_then_eth0.c_str(), nullptr, "192.0.2.1", "192.0.2.255"},
        {"first route wins a metric tie", "dhcp", UP, "192.0.2.10", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, tie.c_str(), nullptr, "192.0.2.1", "192.0.2.255"},
        {"route file unreadable", "dhcp", UP, "192.0.2.10", "255.255.255.0", nullptr, nullptr, NETWORK_GW_NONE, nullptr, nullptr, "route-read-failed"},
        {"static ready", "static", UP, "192.0.2.10", "255.255.255.0", "192.0.2.10", "255.255.255.0", NETWORK_GW_SET, "192.0.2.1", lan.c_str(), nullptr, "192.0.2.1", "192.0.2.255"},
        {"static ip mismatch", "static", UP, "192.0.2.10", "255.255.255.0", "192.0.2.11", "255.255.255.0", NETWORK_GW_SET, "192.0.2.1", lan.c_str(), "static-ip-mismatch"},
        {"static ip unparsable", "static", UP, "192.0.2.10", "255.255.255.0", "", "255.255.255.0", NETWORK_GW_SET, "192.0.2.1", lan.c_str(), "static-ip-mismatch"},
        {"static mask mismatch", "static", UP, "192.0.2.10", "255.255.255.0", "192.0.2.10", "255.255.0.0", NETWORK_GW_SET, "192.0.2.1", lan.c_str(), "static-netmask-mismatch"},
        {"configured gateway unparsable", "static", UP, "192.0.2.10", "255.255.255.0", "192.0.2.10", "255.255.255.0", NETWORK_GW_INVALID, nullptr, lan.c_str(), "invalid-configured-gateway"},
        {"configured gateway on another subnet", "static", UP, "192.0.2.10", "255.255.255.0", "192.0.2.10", "255.255.255.0", NETWORK_GW_SET, "198.51.100.1", lan.c_str(), "configured-gateway-outside-subnet"},
        {"configured gateway is own address", "static", UP, "192.0.2.10", "255.255.255.0", "192.0.2.10", "255.255.255.0", NETWORK_GW_SET, "192.0.2.10", lan.c_str(), "configured-gateway-outside-subnet"},
        {"configured gateway is subnet broadcast", "static", UP, "192.0.2.10", "255.255.255.0", "192.0.2.10", "255.255.255.0", NETWORK_GW_SET, "192.0.2.255", lan.c_str(), "configured-gateway-outside-subnet"},
        {"configured gateway loopback", "static", UP, "192.0.2.10", "255.255.255.0", "192.0.2.10", "255.255.255.0", NETWORK_GW_SET, "127.0.0.1", lan.c_str(), "configured-gateway-outside-subnet"},
        {"static route missing", "static", UP, "192.0.2.10", "255.255.255.0", "192.0.2.10", "255.255.255.0", NETWORK_GW_SET, "192.0.2.1", "", "default-route-mismatch"},
        {"static best route on wlan0", "static", UP, "192.0.2.10", "255.255.255.0", "192.0.2.10", "255.255.255.0", NETWORK_GW_SET, "192.0.2.1", two_defaults.c_str(), "default-route-mismatch"},
        {"static route to another gateway", "static", UP, "192.0.2.10", "255.255.255.0", "192.0.2.10", "255.255.255.0", NETWORK_GW_SET, "192.0.2.254", lan.c_str(), "default-route-mismatch"},
        {"static without configured gateway takes eth0 route", "static", UP, "192.0.2.10", "255.255.255.0", "192.0.2.10", "255.255.255.0", NETWORK_GW_NONE, nullptr, lan.c_str(), nullptr, "192.0.2.1", "192.0.2.255"},
        {"static without gateway ignores wlan0 route", "static", UP, "192.0.2.10", "255.255.255.0", "192.0.2.10", "255.255.255.0", NETWORK_GW_NONE, nullptr, two_defaults.c_str(), nullptr, "0.0.0.0", "192.0.2.255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh string for each row keeps the route text of the previous row from leaking into
        // one whose route file is unreadable.
        std::string storage;
        network_eval_input_t in = input_of(c, &storage);
        gateway_network_snapshot_t snap{};
        const char* reason = gateway_network_evaluate(in, &snap);
        if (c.reason) {
            // The fatal check comes first so that a null reason is reported as such; it also ends
            // the whole table, not just this row.
            ASSERT_NE(reason, nullptr);
            EXPECT_STREQ(reason, c.reason);
            // A refused row says nothing about the snapshot's contents, so none of its fields are
            // compared.
            continue;
        }
        // The reason is streamed only when the assertion fails, and at that point it is not null.
        ASSERT_EQ(reason, nullptr) << reason;
        // Sixteen bytes hold the longest dotted address, fifteen characters, and its terminator.
        char buf[16];
        // inet_ntop expects network byte order, so this also checks that the snapshot stores its
        // addresses that way although the input was in host order.
        inet_ntop(AF_INET, snap.gateway, buf, sizeof buf);
        EXPECT_STREQ(buf, c.gateway);
        inet_ntop(AF_INET, snap.broadcast, buf, sizeof buf);
        EXPECT_STREQ(buf, c.broadcast);
        inet_ntop(AF_INET, snap.ip, buf, sizeof buf);
        EXPECT_STREQ(buf, c.addr);
    }
}

TEST(NetworkEval, NoSocketIsReported) {
    // Only the mode is set, so the test depends on a default-constructed input having socket_ok
    // false. The null snapshot shows that this failure is reported without needing anywhere to
    // write a result.
    network_eval_input_t in;
    in.dhcpType = "dhcp";
    EXPECT_STREQ(gateway_network_evaluate(in, nullptr), "socket-failed");
}

TEST(NetworkEval, GarbageRouteLinesAreSkipped) {
    network_route_t best{};
    EXPECT_FALSE(network_best_default_route("", &best));
    // A row cut short after a bad destination, a blank line and a line of tabs must all yield no
    // route.
    EXPECT_FALSE(network_best_default_route(std::string(kRouteHeader) + "eth0\tzz\n\n\t\t\n", &best));
    // A malformed line is passed over and does not end the scan, so the valid route after it is
    // still found.
    EXPECT_TRUE(network_best_default_route(std::string(kRouteHeader) + "junk\n" + default_via("192.0.2.1"), &best));
    // The parsed gateway is in host byte order, the same form that ip() returns.
    EXPECT_EQ(best.gateway, ip("192.0.2.1"));
    EXPECT_TRUE(best.on_eth0);
}
