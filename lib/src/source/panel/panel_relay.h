// What both programs' panel engines compute alike: the knob position as a level and a colour
// temperature, and the "devStatus" text a panel event is relayed to the peer gateways with.
#pragma once
#include <cstdint>
#include <string>

// Knob position 0..255 to level 0..1000 and kelvin 1000..10000.
uint16_t panel_knob_level(uint8_t position);
uint16_t panel_knob_cct(uint8_t position);

// The event kind of a knob turn, the one relayed with its position.
constexpr uint8_t PANEL_RELAY_KNOB_DPID = 4;

struct panel_relay_event_t {
    uint16_t devType;
    uint16_t channel;
    uint16_t address;
    uint16_t udpDpid;
    uint8_t type;  // the relayed control kind
    bool withMode;  // the text carries "mode" (the four-channel gateway's)
    int16_t mode;
    uint8_t keyNo;
    uint8_t dpid;
    uint8_t value;  // knob position, written for a knob turn only
};

// {"gwSn", "cmd":"devStatus", "data":[{"devType" (4 hex digits), "channel", "address", "udpDpid",
// "type", ["mode",] "property":{"keyNo", "dpid"[, "value"]}}]}, printed formatted; empty when
// it cannot be built.
std::string panel_relay_json(const char* gwSn, const panel_relay_event_t& event);
