// What the two programs' fuzz targets of the UDP peer handlers share: the gateway's identity,
// the profile with encryption off and datagrams captured, and the way one input becomes a
// datagram (first byte: 0 a group frame sealing the rest, 1 the rest as a plain datagram).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "udp/udp_multicast.h"

inline constexpr const char kFuzzPeerSn[] = "001A2B3C4D5E";

// True on the first call only, which gives the program's board settings this identity and
// takes the panel module's deletion pause away.
template <class Board>
bool fuzz_udp_peer_first_call(Board& board) {
    static bool done = false;
    if (done) return false;
    done = true;
    setenv("ORVANTIK_TEST_PANEL_DEL_WAIT_US", "0", 1);
    snprintf(board.boardSn, sizeof board.boardSn, "%s", kFuzzPeerSn);
    return true;
}

// Hands the program's profile to the protocol with this identity, no encryption, nothing sent.
inline void fuzz_udp_peer_configure(udp_program_t p) {
    p.gateway_view = [](udp_gateway_view_t* v) {
        v->ip = "192.0.2.10";
        v->sn = kFuzzPeerSn;
    };
    p.encryption_on = [] { return false; };
    p.transmit = [](const uint8_t*, size_t, const char*, int) {};
    udp_protocol_configure(p);
}

// One fuzz input as a datagram from another gateway; frame_size: the program's datagram size.
inline void fuzz_udp_peer_input(const uint8_t* data, size_t size, size_t frame_size) {
    if (size < 1) return;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        std::vector<uint8_t> frame(frame_size);
        int n = udp_build_group_frame(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()),
                                      frame.data(), frame.size());
        if (n > 0) udp_handle_datagram(frame.data(), static_cast<size_t>(n), "192.0.2.20");
    } else {
        udp_handle_datagram(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "192.0.2.20");
    }
}
