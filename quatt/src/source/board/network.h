// Network readiness of the wired interface eth0: link, address, netmask, configured gateway
// and default route checked on every refresh; the last good state is kept as a snapshot with a
// generation number that readers compare to notice address changes.
#pragma once
#include <cstdint>
#include <string>

struct gateway_network_snapshot_t {
    uint8_t ip[4];  // network byte order, each
    uint8_t mask[4];
    uint8_t gateway[4];
    uint8_t broadcast[4];
    uint32_t generation;
};

// Checks eth0 and stores the snapshot; 0 when ready, -1 otherwise (reason recorded).
int gateway_network_refresh();
// Copies the last good snapshot (when snapshot is given); 0, or -1 while not ready.
int gateway_network_snapshot(gateway_network_snapshot_t* snapshot);
// Records "not ready" with the reason; returns -1.
int network_wait(const char* reason);
// Reason of the last "not ready" result, "" after a ready one (for logs and tests).
const char* gateway_network_reason();

// The checks themselves, on values already read (the refresh reads eth0, the interface file
// and the kernel's /proc/net/route, then calls this). Addresses in host byte order.
enum network_gw_state_e { NETWORK_GW_NONE = 0, NETWORK_GW_SET = 1, NETWORK_GW_INVALID = 2 };
struct network_eval_input_t {
    const char* dhcpType = "";
    const char* ipAddr = "";   // configured address (static mode)
    const char* netmask = "";  // configured netmask (static mode)
    bool socket_ok = false;
    uint32_t if_flags = 0;
    bool have_ip = false;
    uint32_t ip = 0;
    bool have_mask = false;
    uint32_t mask = 0;
    network_gw_state_e gateway_state = NETWORK_GW_NONE;  // the configured gateway (static mode)
    uint32_t configured_gateway = 0;
    bool route_ok = false;
    std::string route_text;  // contents of /proc/net/route
};
struct network_route_t {
    uint32_t gateway;
    bool on_eth0;
};
// nullptr when ready (out filled, generation untouched), else the reason text.
const char* gateway_network_evaluate(const network_eval_input_t& in, gateway_network_snapshot_t* out);
// The up, not rejected default route with the lowest metric (first on ties); false when none.
bool network_best_default_route(const std::string& route_text, network_route_t* best);
