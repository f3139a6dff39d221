// Fuzz target of the BACnet stack layer: one datagram in, the replies out. A main device with a
// virtual network of two devices answers; every reply must be a whole BVLL datagram no longer
// than the largest APDU plus its headers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/bacnet_codec.h"
#include "platform/bacnet_stack.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;

uint16_t receive(uint8_t* msg, uint16_t max, uint8_t* conn, uint8_t, uint8_t* conn_len, uint8_t* type) {
    if (!g_data || g_size == 0 || g_size > max) return 0;
    memcpy(msg, g_data, g_size);
    const uint8_t peer[6] = {192, 0, 2, 50, 0xBA, 0xC0};
    memcpy(conn, peer, 6);
    *conn_len = 6;
    *type = 0;
    g_data = nullptr;
    return static_cast<uint16_t>(g_size);
}

uint16_t send(const uint8_t* msg, uint16_t len, const uint8_t*, uint8_t conn_len, uint8_t, bool) {
    bacnet::Bvll b;
    if (conn_len != 6 || !bacnet::decode_bvll(msg, len, b) || b.length != len || len > 1476 + 64) abort();
    return len;
}

bool get_chars(uint32_t, uint16_t, uint32_t, uint32_t prop, char* value, uint32_t* n, uint32_t max, uint8_t* enc, bool,
               uint32_t) {
    if (prop != 77 || max < 4) return false;
    memcpy(value, "name", 4);
    *n = 4;
    *enc = 0;
    return true;
}

bool set_chars(uint32_t dev, uint16_t, uint32_t, uint32_t, const char*, uint32_t len, uint8_t, bool, uint32_t, uint8_t,
               uint32_t*) {
    // A write may renumber the device it was sent to, as a base change does.
    if (len == 7) return BACnetStack_UpdateDeviceInstance(dev, dev ^ 1);
    return len > 1;
}

bool reinit(uint32_t, uint32_t, const char* pw, uint8_t len, uint32_t* code) {
    *code = 26;
    return len == 2 && pw[0] == 'o';
}

void set_up() {
    BACnetStack_Reset();
    BACnetStack_RegisterCallbackReceiveMessage(receive);
    BACnetStack_RegisterCallbackSendMessage(send);
    BACnetStack_RegisterCallbackGetPropertyCharacterString(get_chars);
    BACnetStack_RegisterCallbackSetPropertyCharacterString(set_chars);
    BACnetStack_RegisterCallbackReinitializeDevice(reinit);
    BACnetStack_AddDevice(100);
    for (uint8_t s : {5, 14, 15, 16, 20, 26, 38}) BACnetStack_SetServiceEnabled(100, s, true);
    BACnetStack_SetCOVSettings(101, 4, 86400);
    BACnetStack_AddNetworkPortObject(100, 1, 5, 2, 4194303);
    BACnetStack_SetPropertyWritable(100, 8, 100, 28, true);
    BACnetStack_AddVirtualNetwork(100, 1, 20000);
    BACnetStack_AddDeviceToVirtualNetwork(101, 1);
    BACnetStack_AddDeviceToVirtualNetwork(102, 1);
    BACnetStack_AddObject(101, 2, 0);
    BACnetStack_SetPropertyWritable(101, 8, 101, 77, true);
    BACnetStack_SetPropertySubscribable(101, 2, 0, 85, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up();
    g_data = data;
    g_size = size;
    BACnetStack_Loop();
    BACnetStack_ValueUpdated(101, 2, 0, 85);  // notifies whatever the datagram subscribed
    return 0;
}
