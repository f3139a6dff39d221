// Network readiness of the wired interface eth0: link, address, netmask, configured gateway
// and default route checked on every refresh; the last good state is kept as a snapshot with a
// generation number that readers compare to notice address changes.
#pragma once
#include <cstdint>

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
