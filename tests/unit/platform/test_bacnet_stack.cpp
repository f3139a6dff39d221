// The stack layer driven through its callbacks: datagrams in, replies decoded with the codec.
#include "platform/bacnet_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/bacnet_codec.h"

using namespace bacnet;

namespace {

// An IPv4 address followed by the port, high byte first: 0xBAC0 is 47808. The receive callback
// gives this as the sender, so unicast replies are expected to go here.
const uint8_t kPeer[6] = {192, 0, 2, 50, 0xBA, 0xC0};

// One call of the send callback, with the bytes copied because the pointers belong to the caller.
struct Sent {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> conn;
    bool broadcast;
};

// The callbacks are plain function pointers without a context argument, so what they share with
// the tests has to be global. The fixture clears these queues before each test.
std::deque<std::vector<uint8_t>> inbox;
std::vector<Sent> sent;
std::string reinit_password;
// The instance number that set_chars gives the device when it is handed the text "renumber". A
// test sets it before sending that write.
uint32_t renumber_to = 0;

// Plays the network's receiving side: each call hands over the oldest waiting datagram, and 0
// means that there is none.
uint16_t receive(uint8_t* msg, uint16_t max, uint8_t* conn, uint8_t, uint8_t* conn_len, uint8_t* type) {
    if (inbox.empty()) return 0;
    auto d = inbox.front();
    inbox.pop_front();
    // The datagram has already left the queue, so one that is too large is dropped and cannot
    // block those behind it.
    if (d.size() > max) return 0;
    memcpy(msg, d.data(), d.size());
    memcpy(conn, kPeer, 6);
    *conn_len = 6;
    *type = 0;
    return static_cast<uint16_t>(d.size());
}

// Records what would have gone out and reports the full length as sent, so the stack sees no send
// errors in these tests.
uint16_t send(const uint8_t* msg, uint16_t len, const uint8_t* conn, uint8_t conn_len, uint8_t, bool broadcast) {
    sent.push_back({std::vector<uint8_t>(msg, msg + len), std::vector<uint8_t>(conn, conn + conn_len), broadcast});
    return len;
}

// Serves Object_Name (77) and nothing else; false leaves the stack to answer with an error. The
// name carries the device number, as in "dev-101", so a test can tell which device replied. Other
// object types are named "port".
bool get_chars(uint32_t dev, uint16_t type, uint32_t, uint32_t prop, char* value, uint32_t* n, uint32_t max, uint8_t* enc,
               bool, uint32_t) {
    if (prop != 77) return false;
    const std::string name = type == 8 ? "dev-" + std::to_string(dev) : "port";
    if (name.size() > max) return false;
    // The text is copied without a terminating zero; its length goes out through n.
    memcpy(value, name.data(), name.size());
    *n = static_cast<uint32_t>(name.size());
    *enc = 0;
    return true;
}

std::vector<std::string> chars_written;  // each text the set callback was given

// Stands for a program that accepts or refuses texts: fewer than two characters are refused with
// code 37, so "x" fails and "hall" passes.
bool set_chars(uint32_t dev, uint16_t, uint32_t, uint32_t, const char* value, uint32_t len, uint8_t, bool, uint32_t,
               uint8_t, uint32_t* code) {
    // The text is recorded before it is judged, so an empty list proves that the stack refused a
    // write without calling back.
    chars_written.emplace_back(value, len);
    if (len < 2) {
        *code = 37;
        return false;
    }
    // This changes the device's instance while the stack is still inside the write request, so the
    // stack must be able to finish and acknowledge after the change.
    if (std::string(value, len) == "renumber") return BACnetStack_UpdateDeviceInstance(dev, renumber_to);
    return true;
}

// Judges the password alone and ignores the requested state. Code 26 is password-failure; the
// stack adds the error class.
bool reinit(uint32_t, uint32_t, const char* pw, uint8_t len, uint32_t* code) {
    if (std::string(pw, len) != reinit_password) {
        *code = 26;
        return false;
    }
    return true;
}

// A decoded reply: NPDU and APDU of one sent datagram.
struct Reply {
    Bvll bvll;
    Npdu npdu;
    Apdu apdu;
    std::vector<uint8_t> body;  // after the APDU header
    std::vector<uint8_t> nl;    // network-message payload
};

// Takes a sent datagram apart layer by layer. It uses EXPECT and not ASSERT because the fatal form
// returns without a value and so does not compile in a function that returns one.
Reply decode(const Sent& s) {
    Reply r;
    EXPECT_TRUE(decode_bvll(s.bytes.data(), s.bytes.size(), r.bvll));
    // The Reader ends at the BVLC length, not at the end of the vector, so body and nl hold what
    // the header declares.
    Reader rd(s.bytes.data() + r.bvll.npdu_offset, r.bvll.length - r.bvll.npdu_offset);
    EXPECT_TRUE(decode_npdu(rd, r.npdu));
    // A network-layer message has no APDU. Its payload goes to nl, and apdu and body keep their
    // initial state.
    if (r.npdu.network_message) {
        r.nl.assign(rd.data + rd.pos, rd.data + rd.size);
        return r;
    }
    EXPECT_TRUE(decode_apdu(rd, r.apdu));
    r.body.assign(rd.data + rd.pos, rd.data + rd.size);
    return r;
}

std::vector<uint8_t> datagram(uint8_t function, const std::vector<uint8_t>& npdu_apdu) {
    Writer w;
    encode_bvll(w, function, npdu_apdu);
    return w.out;
}

// A confirmed request to the main device, or routed to (net, mac) when net != 0.
std::vector<uint8_t> request(uint8_t service, const std::vector<uint8_t>& body, uint8_t max_code = 5,
                             uint16_t net = 0, uint32_t mac_instance = 0) {
    // The header octets are a confirmed, unsegmented request, the maximum reply size code, an
    // invoke id and the service. Size code 5 stands for 1476 bytes and 0 for 50.
    Writer w;
    Address dest;
    if (net) {
        dest.net = net;
        // A virtual device's MAC is its instance number in three bytes, high byte first: 101
        // becomes 00 00 65. Instance numbers have 22 bits, so three bytes hold them.
        dest.len = 3;
        dest.mac[0] = static_cast<uint8_t>(mac_instance >> 16);
        dest.mac[1] = static_cast<uint8_t>(mac_instance >> 8);
        dest.mac[2] = static_cast<uint8_t>(mac_instance);
    }
    // Without a network number the destination is left out and the request is for the main device.
    // The expecting-reply bit is set in both cases.
    encode_npdu(w, net ? &dest : nullptr, nullptr, true);
    w.put(0x00);
    w.put(max_code);
    w.put(0x11);  // invoke id
    w.put(service);
    w.put_n(body.data(), body.size());
    return datagram(BVLC_ORIGINAL_UNICAST_NPDU, w.out);
}

std::vector<uint8_t> rp_body(uint16_t type, uint32_t inst, uint32_t prop, int index = -1) {
    Writer w;
    encode_context_object_id(w, 0, type, inst);
    encode_context_unsigned(w, 1, prop);
    // -1 leaves the index out and asks for the whole property. 0 is a real index, the number of
    // elements, so it must be sent.
    if (index >= 0) encode_context_unsigned(w, 2, static_cast<uint32_t>(index));
    return w.out;
}

// Runs one datagram through one pass of the stack. The result is a copy, so later sends do not
// change it, and the global list is emptied first so that replies from earlier steps do not count.
std::vector<Sent> exchange(const std::vector<uint8_t>& d) {
    sent.clear();
    inbox.push_back(d);
    BACnetStack_Loop();
    return sent;
}

// Application values inside the first opening/closing tag n of the body.
std::vector<Value> values_in(const std::vector<uint8_t>& body, uint8_t n) {
    Reader r(body.data(), body.size());
    std::vector<Value> out;
    // A failed decode_opening leaves the Reader in place, so skip_element can step over the whole
    // element, nested ones included. If tag n is not found, the data runs out here and the result
    // is empty.
    while (r.left() && !decode_opening(r, n)) {
        if (!skip_element(r)) return out;
    }
    while (r.left() && !decode_closing(r, n)) {
        Value v;
        // A value that cannot be decoded ends the walk with what was read so far, so bad contents
        // show up as too few values.
        if (!decode_app_value(r, v)) return out;
        out.push_back(v);
    }
    return out;
}

// Builds the same small site for each test: main device 100, which also acts as the router to
// virtual network 1, and the devices 101 and 102 on that network.
class BacnetStack : public ::testing::Test {
protected:
    void SetUp() override {
        // The stack keeps its devices and settings in global state, so without this a test would
        // inherit those of the one before it.
        BACnetStack_Reset();
        inbox.clear();
        sent.clear();
        chars_written.clear();
        reinit_password = "secret";
        BACnetStack_RegisterCallbackReceiveMessage(receive);
        BACnetStack_RegisterCallbackSendMessage(send);
        BACnetStack_RegisterCallbackGetPropertyCharacterString(get_chars);
        BACnetStack_RegisterCallbackSetPropertyCharacterString(set_chars);
        BACnetStack_RegisterCallbackReinitializeDevice(reinit);
        ASSERT_TRUE(BACnetStack_AddDevice(100));
        // These numbers are positions in the services-supported bit string: 14
        // ReadPropertyMultiple, 15 WriteProperty, 16 WritePropertyMultiple, 20 ReinitializeDevice,
        // 26 I-Am. ReadProperty (12) and Who-Is (34) are not switched on here and yet are served.
        for (uint8_t s : {14, 16, 15, 20, 26}) ASSERT_TRUE(BACnetStack_SetServiceEnabled(100, s, true));
        ASSERT_TRUE(BACnetStack_AddNetworkPortObject(100, 1, 5, 2, 4194303));
        // Property 28 is the device's Description. Object_Name (77) stays read-only, which the
        // write tests rely on.
        ASSERT_TRUE(BACnetStack_SetPropertyWritable(100, 8, 100, 28, true));
        // Network number 1, represented by network-port object 20000, which then appears in the
        // object list of device 100.
        ASSERT_TRUE(BACnetStack_AddVirtualNetwork(100, 1, 20000));
        ASSERT_TRUE(BACnetStack_AddDeviceToVirtualNetwork(101, 1));
        ASSERT_TRUE(BACnetStack_AddDeviceToVirtualNetwork(102, 1));
        // The virtual devices serve what the program enables on each (no ReinitializeDevice).
        for (uint32_t d : {101u, 102u})
            for (uint8_t s : {14, 16, 15, 26}) ASSERT_TRUE(BACnetStack_SetServiceEnabled(d, s, true));
        // Analog value 0 of device 101 is the object that the subscription tests watch.
        ASSERT_TRUE(BACnetStack_AddObject(101, 2, 0));
    }
};

TEST_F(BacnetStack, WhoIsFindsTheMainDeviceAndTheVirtualDevicesBehindIt) {
    const auto out = exchange(datagram(BVLC_ORIGINAL_BROADCAST_NPDU, {0x01, 0x00, 0x10, 0x08}));
    // One request brings three I-Am messages: the main device answers for itself and for the two
    // behind it.
    ASSERT_EQ(out.size(), 3u);
    std::vector<uint32_t> found;
    for (const auto& s : out) {
        EXPECT_TRUE(s.broadcast);
        const Reply r = decode(s);
        EXPECT_EQ(r.bvll.function, BVLC_ORIGINAL_BROADCAST_NPDU);
        ASSERT_EQ(r.apdu.type, PDU_UNCONFIRMED_REQUEST);
        ASSERT_EQ(r.apdu.service, 0);  // I-Am
        // The device's object identifier is the first parameter of an I-Am, so one decoded value
        // is enough to tell who it is.
        Reader rd(r.body.data(), r.body.size());
        Value id;
        ASSERT_TRUE(decode_app_value(rd, id));
        const uint32_t inst = object_id_instance(id.u);
        found.push_back(inst);
        if (inst == 100) {
            EXPECT_FALSE(r.npdu.has_src);
        } else {
            ASSERT_TRUE(r.npdu.has_src);  // SNET/SADR of the virtual device
            EXPECT_EQ(r.npdu.src.net, 1);
            EXPECT_EQ(r.npdu.src.len, 3);
            // mac[2] is the low byte of the instance, and comparing it alone is enough because
            // these numbers are below 256.
            EXPECT_EQ(r.npdu.src.mac[2], inst);
        }
    }
    EXPECT_EQ(found, (std::vector<uint32_t>{100, 101, 102}));
    // Ranged, and routed to the virtual network only.
    auto ranged = exchange(datagram(BVLC_ORIGINAL_BROADCAST_NPDU, {0x01, 0x00, 0x10, 0x08, 0x09, 102, 0x19, 102}));
    // Both limits are 102, tag 0 for the low one and tag 1 for the high one, so 100 and 101 stay
    // silent.
    ASSERT_EQ(ranged.size(), 1u);
    EXPECT_EQ(decode(ranged[0]).npdu.src.mac[2], 102);
    auto routed = exchange(datagram(BVLC_ORIGINAL_BROADCAST_NPDU, {0x01, 0x20, 0x00, 0x01, 0x00, 0xFF, 0x10, 0x08}));
    // Control 0x20 with DNET 1 and DLEN 0 is a broadcast on network 1. The main device is not on
    // that network, so the two virtual devices answer alone.
    EXPECT_EQ(routed.size(), 2u);
    // A range with one limit is no Who-Is at all.
    EXPECT_TRUE(exchange(datagram(BVLC_ORIGINAL_BROADCAST_NPDU, {0x01, 0x00, 0x10, 0x08, 0x09, 102})).empty());
}

TEST_F(BacnetStack, ReadPropertyServesTheLayerPropertiesAndTheCallbacks) {
    auto out = exchange(request(12, rp_body(8, 100, 76)));
    ASSERT_EQ(out.size(), 1u);
    Reply r = decode(out[0]);
    ASSERT_EQ(r.apdu.type, PDU_COMPLEX_ACK);
    EXPECT_EQ(r.apdu.invoke_id, 0x11);
    // Tag 3 encloses the value in a ReadProperty acknowledgement; the object and property before
    // it are skipped.
    auto list = values_in(r.body, 3);
    ASSERT_EQ(list.size(), 3u);  // device, network port 1, virtual port 20000
    EXPECT_EQ(list[0].u, object_id(8, 100));
    EXPECT_EQ(list[1].u, object_id(56, 1));
    EXPECT_EQ(list[2].u, object_id(56, 20000));
    // By index: the count, then one element; past the end an error.
    out = exchange(request(12, rp_body(8, 100, 76, 0)));
    EXPECT_EQ(values_in(decode(out[0]).body, 3)[0].u, 3u);
    out = exchange(request(12, rp_body(8, 100, 76, 2)));
    EXPECT_EQ(values_in(decode(out[0]).body, 3)[0].u, object_id(56, 1));
    out = exchange(request(12, rp_body(8, 100, 76, 4)));
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_ERROR);
    // The list has three elements, so index 4 is past its end: class 2 is property and code 42 is
    // invalid-array-index.
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x02, 0x91, 42}));
    // Object_Name through the callback, the wildcard device instance addressing the receiver.
    out = exchange(request(12, rp_body(8, 4194303, 77)));
    r = decode(out[0]);
    ASSERT_EQ(r.apdu.type, PDU_COMPLEX_ACK);
    // Instance 4194303 was asked for, but the callback was given the device's real number, as the
    // name shows.
    EXPECT_EQ(values_in(r.body, 3)[0].bytes, "dev-100");
    // Errors: unknown object (class object), unknown property (class property).
    out = exchange(request(12, rp_body(2, 9, 85)));
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x01, 0x91, 31}));
    out = exchange(request(12, rp_body(8, 100, 85)));
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x02, 0x91, 32}));
    // Services supported: ReadProperty, ReadPropertyMultiple, WriteProperty, ReinitializeDevice, Who-Is.
    out = exchange(request(12, rp_body(8, 100, 97)));
    auto bits = values_in(decode(out[0]).body, 3)[0];
    ASSERT_EQ(bits.bit_count, 41u);
    // Bit 0 is the highest bit of the first byte. For k = 12 that is byte 1 and mask 0x80 >> 4 =
    // 0x08. The cast is needed because char may be signed.
    auto bit = [&](int k) { return (static_cast<uint8_t>(bits.bytes[k / 8]) & (0x80 >> (k % 8))) != 0; };
    for (int k : {12, 14, 15, 16, 20, 26, 34}) EXPECT_TRUE(bit(k)) << k;
    // 5 is SubscribeCOV and 38 SubscribeCOVProperty, which the fixture does not enable.
    for (int k : {5, 38}) EXPECT_FALSE(bit(k)) << k;
}

TEST_F(BacnetStack, RoutedRequestsReachTheVirtualDeviceAndUnknownNetworksAreRejected) {
    auto out = exchange(request(12, rp_body(8, 101, 77), 5, 1, 101));
    ASSERT_EQ(out.size(), 1u);
    Reply r = decode(out[0]);
    EXPECT_EQ(r.bvll.function, BVLC_ORIGINAL_UNICAST_NPDU);
    // The reply goes to the sender's own address as a unicast, while the NPDU source tells the
    // client which virtual device spoke.
    EXPECT_EQ(out[0].conn, std::vector<uint8_t>(kPeer, kPeer + 6));
    ASSERT_TRUE(r.npdu.has_src);
    EXPECT_EQ(r.npdu.src.net, 1);
    EXPECT_EQ(r.npdu.src.mac[2], 101);
    EXPECT_EQ(values_in(r.body, 3)[0].bytes, "dev-101");
    out = exchange(request(12, rp_body(8, 101, 76), 5, 1, 101));
    EXPECT_EQ(values_in(decode(out[0]).body, 3).size(), 2u);  // the device and its analog value
    // A MAC that nobody has on network 1: silence; an unknown network: Reject-Message-To-Network.
    EXPECT_TRUE(exchange(request(12, rp_body(8, 101, 77), 5, 1, 999)).empty());
    out = exchange(request(12, rp_body(8, 101, 77), 5, 7, 101));
    ASSERT_EQ(out.size(), 1u);
    r = decode(out[0]);
    ASSERT_TRUE(r.npdu.network_message);
    EXPECT_EQ(r.npdu.message_type, NL_REJECT_MESSAGE_TO_NETWORK);
    // Reason 1 says that there is no route to the network, and the two bytes after it repeat the
    // number that was asked for, 7.
    EXPECT_EQ(r.nl, (std::vector<uint8_t>{1, 0x00, 0x07}));
    // Who-Is-Router-To-Network: the router names its virtual network.
    out = exchange(datagram(BVLC_ORIGINAL_BROADCAST_NPDU, {0x01, 0x80, 0x00}));
    ASSERT_EQ(out.size(), 1u);
    r = decode(out[0]);
    EXPECT_EQ(r.npdu.message_type, NL_I_AM_ROUTER_TO_NETWORK);
    // The payload is a list of two-byte network numbers, here the single network 1.
    EXPECT_EQ(r.nl, (std::vector<uint8_t>{0x00, 0x01}));
    // This asks for the router to network 9. The device does not route there, so it keeps quiet
    // and leaves the answer to another router.
    EXPECT_TRUE(exchange(datagram(BVLC_ORIGINAL_BROADCAST_NPDU, {0x01, 0x80, 0x00, 0x00, 0x09})).empty());
}

TEST_F(BacnetStack, ReadPropertyMultipleAndTheSegmentationLimit) {
    Writer w;
    encode_context_object_id(w, 0, 8, 100);
    encode_opening(w, 1);
    encode_context_unsigned(w, 0, 77);
    // Present_Value (85) is asked of a device to force an error between good results.
    encode_context_unsigned(w, 0, 85);  // not a device property
    encode_closing(w, 1);
    encode_context_object_id(w, 0, 5, 3);  // no such object
    encode_opening(w, 1);
    encode_context_unsigned(w, 0, 85);
    encode_closing(w, 1);
    auto out = exchange(request(14, w.out));
    ASSERT_EQ(out.size(), 1u);
    Reply r = decode(out[0]);
    ASSERT_EQ(r.apdu.type, PDU_COMPLEX_ACK);
    // For each object there is its identifier and a list between 0x1E and 0x1F. In it 0x29
    // introduces a property, then 0x4E to 0x4F enclose a value or 0x5E to 0x5F an error. A failed
    // property or object does not stop the rest. The name's length 8 is the charset byte plus
    // seven letters.
    const std::vector<uint8_t> want = {
        0x0C, 0x02, 0x00, 0x00, 0x64, 0x1E,                                         // device 100
        0x29, 0x4D, 0x4E, 0x75, 0x08, 0x00, 'd', 'e', 'v', '-', '1', '0', '0', 0x4F,       // Object_Name
        0x29, 0x55, 0x5E, 0x91, 0x02, 0x91, 32, 0x5F,                               // unknown-property
        0x1F,
        0x0C, 0x01, 0x40, 0x00, 0x03, 0x1E, 0x29, 0x55, 0x5E, 0x91, 0x01, 0x91, 31, 0x5F, 0x1F};
    EXPECT_EQ(r.body, want);
    // ALL on the device answers within 1476 bytes, but not within 50: Abort, no segmentation.
    Writer all;
    encode_context_object_id(all, 0, 8, 100);
    encode_opening(all, 1);
    // Property 8 means ALL, so a short request produces a long reply.
    encode_context_unsigned(all, 0, 8);
    encode_closing(all, 1);
    out = exchange(request(14, all.out));
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_COMPLEX_ACK);
    // More than 100 bytes here guarantees that the next request, limited to 50, cannot be answered
    // in one piece.
    EXPECT_GT(out[0].bytes.size(), 100u);
    out = exchange(request(14, all.out, 0));
    r = decode(out[0]);
    EXPECT_EQ(r.apdu.type, PDU_ABORT);
    // Abort reason 4 is segmentation-not-supported.
    EXPECT_EQ(r.apdu.reason, 4);
    EXPECT_EQ(r.apdu.flags, 1);  // from the server
}

TEST_F(BacnetStack, WritesAreRefusedUnlessWritableAndMayRenumberTheDevice) {
    // Builds a write without array index or priority; the value stands between opening and closing
    // tag 3.
    auto wp = [](uint16_t type, uint32_t inst, uint32_t prop, const Value& v) {
        Writer w;
        encode_context_object_id(w, 0, type, inst);
        encode_context_unsigned(w, 1, prop);
        encode_opening(w, 3);
        encode_app_value(w, v);
        encode_closing(w, 3);
        return w.out;
    };
    auto out = exchange(request(15, wp(8, 100, 77, make_char_string("x"))));  // Object_Name: read-only here
    // Code 40 is write-access-denied. The callback would have refused "x" with 37, so 40 shows
    // that the stack stopped the write before asking it.
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x02, 0x91, 40}));
    out = exchange(request(15, wp(8, 100, 121, make_char_string("x"))));  // Vendor_Name
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x02, 0x91, 40}));
    out = exchange(request(15, wp(8, 100, 28, make_unsigned(3))));  // wrong datatype
    // Code 9 is invalid-data-type: Description takes a text and was sent an unsigned 3.
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x02, 0x91, 9}));
    out = exchange(request(15, wp(8, 100, 28, make_char_string("x"))));  // refused with a code
    // Here the property is writable and the type fits, so the callback decides, and its code 37
    // reaches the client under class property.
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x02, 0x91, 37}));
    out = exchange(request(15, wp(8, 100, 28, make_char_string("hall"))));
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_SIMPLE_ACK);
    renumber_to = 200;
    out = exchange(request(15, wp(8, 100, 28, make_char_string("renumber"))));
    // The acknowledgement still goes out although the device changed its number while the write
    // was being handled.
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_SIMPLE_ACK);
    out = exchange(request(12, rp_body(8, 4194303, 75)));
    // Property 75 is the object's own identifier. It is read through the wildcard instance, which
    // works whatever the device's current number is.
    EXPECT_EQ(values_in(decode(out[0]).body, 3)[0].u, object_id(8, 200));
    // WritePropertyMultiple names the first failed write.
    Writer m;
    // The object is addressed by its new number. The write to Description must pass for the
    // failure to be at Object_Name, so the writable setting has to survive the renumbering.
    encode_context_object_id(m, 0, 8, 200);
    encode_opening(m, 1);
    encode_context_unsigned(m, 0, 28);
    encode_opening(m, 2);
    encode_app_value(m, make_char_string("ok"));
    encode_closing(m, 2);
    encode_context_unsigned(m, 0, 77);
    encode_opening(m, 2);
    encode_app_value(m, make_char_string("no"));
    encode_closing(m, 2);
    encode_closing(m, 1);
    out = exchange(request(16, m.out));
    // The error between 0x0E and 0x0F is write-access-denied. The part between 0x1E and 0x1F names
    // the failed write: device 200 (0xC8) and property 77.
    EXPECT_EQ(decode(out[0]).body,
              (std::vector<uint8_t>{0x0E, 0x91, 0x02, 0x91, 40, 0x0F, 0x1E, 0x0C, 0x02, 0x00, 0x00, 0xC8, 0x19, 77, 0x1F}));
}

TEST_F(BacnetStack, ChangeOfValueSubscriptionsNotifyTheSubscriber) {
    BACnetStack_RegisterCallbackGetPropertyReal(
        [](uint32_t, uint16_t, uint32_t, uint32_t prop, float* v, bool, uint32_t) { return prop == 85 && (*v = 1.0f, true); });
    auto out = exchange(request(5, {0x09, 0x01}, 5, 1, 101));  // not enabled yet
    // The service is checked before its parameters; this body is incomplete as well, but device
    // 101 does not serve SubscribeCOV yet.
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_REJECT);
    ASSERT_TRUE(BACnetStack_SetServiceEnabled(101, 5, true));
    // One subscription and a longest lifetime of 86400 seconds. The checks below go past both
    // limits.
    ASSERT_TRUE(BACnetStack_SetCOVSettings(101, 1, 86400));
    // The defaults leave a normal subscription for process 7. With confirmed below 0 and lifetime
    // 0 both parameters are left out, which is how the protocol expresses a cancellation.
    auto sub = [](uint32_t lifetime, int confirmed, uint32_t pid = 7) {
        Writer w;
        encode_context_unsigned(w, 0, pid);
        encode_context_object_id(w, 1, 2, 0);
        if (confirmed >= 0) {
            // A boolean under a context tag has its value in a content byte, unlike the
            // application form, where it sits in the length bits. So the tag is written with
            // length 1 and the value follows.
            encode_tag(w, 2, true, 1);
            w.put(static_cast<uint8_t>(confirmed));
        }
        if (lifetime) encode_context_unsigned(w, 3, lifetime);
        return w.out;
    };
    // Present_Value is not subscribable yet.
    out = exchange(request(5, sub(60, 0), 5, 1, 101));
    // Class 1 is object and code 45 optional-functionality-not-supported. The service is enabled
    // now, but the property has not been opened to subscriptions.
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x01, 0x91, 45}));
    ASSERT_TRUE(BACnetStack_SetPropertySubscribable(101, 2, 0, 85, true));
    out = exchange(request(5, sub(90000, 0), 5, 1, 101));  // above the maximum lifetime
    // 90000 seconds exceeds the limit of 86400: class 5 is services and code 37
    // value-out-of-range.
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x05, 0x91, 37}));
    out = exchange(request(5, sub(60, 0), 5, 1, 101));
    ASSERT_EQ(out.size(), 2u);  // the acknowledgement, then the initial notification
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_SIMPLE_ACK);
    Reply n = decode(out[1]);
    EXPECT_EQ(n.apdu.type, PDU_UNCONFIRMED_REQUEST);
    // The subscriber asked for unconfirmed notifications, so service 2 of the unconfirmed services
    // is used and no reply is awaited.
    EXPECT_EQ(n.apdu.service, 2);
    ASSERT_TRUE(n.npdu.has_src);
    EXPECT_EQ(n.npdu.src.mac[2], 101);
    EXPECT_EQ(out[1].conn, std::vector<uint8_t>(kPeer, kPeer + 6));
    // process 7, device 101, analog-value 0, ... Present_Value 0.0 and Status_Flags.
    const std::vector<uint8_t> head = {0x09, 0x07, 0x1C, 0x02, 0x00, 0x00, 0x65, 0x2C, 0x00, 0x80, 0x00, 0x00};
    ASSERT_GE(n.body.size(), head.size());
    // The comparison stops after these 12 bytes because the remaining time follows, which depends
    // on the clock.
    EXPECT_EQ(std::vector<uint8_t>(n.body.begin(), n.body.begin() + 12), head);
    const std::vector<uint8_t> pv = {0x09, 0x55, 0x2E, 0x44, 0x3F, 0x80, 0x00, 0x00, 0x2F};  // Present_Value 1.0
    const std::vector<uint8_t> flags = {0x09, 0x6F, 0x2E, 0x82, 0x04, 0x00, 0x2F};           // Status_Flags
    // The two entries are searched for by their bytes, so the test does not depend on their order
    // in the list.
    EXPECT_NE(std::search(n.body.begin(), n.body.end(), pv.begin(), pv.end()), n.body.end());
    EXPECT_NE(std::search(n.body.begin(), n.body.end(), flags.begin(), flags.end()), n.body.end());
    // One subscription per device here: a second subscriber is refused.
    out = exchange(request(5, sub(60, 0, 8), 5, 1, 101));
    // Process 8 at the same address counts as another subscriber, and the single place is taken:
    // class 3 is resources, code 19 no space to add a list element.
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x03, 0x91, 19}));
    sent.clear();
    EXPECT_TRUE(BACnetStack_ValueUpdated(101, 2, 0, 85));
    // The notification goes out during the ValueUpdated call itself; the loop is not run in
    // between.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(decode(sent[0]).apdu.service, 2);
    sent.clear();
    EXPECT_TRUE(BACnetStack_ValueUpdated(101, 2, 0, 77));  // not a watched property
    // The call returned true although nobody watches this property, so its result does not tell
    // whether a notification was sent.
    EXPECT_TRUE(sent.empty());
    // Cancelled: no more notifications.
    out = exchange(request(5, sub(0, -1), 5, 1, 101));
    // The cancellation names the same process and object as the subscription, which is how the
    // stack finds the entry to remove.
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_SIMPLE_ACK);
    sent.clear();
    EXPECT_TRUE(BACnetStack_ValueUpdated(101, 2, 0, 85));
    EXPECT_TRUE(sent.empty());
}

TEST_F(BacnetStack, ReinitializeDeviceChecksThePassword) {
    // A null pw leaves the password out altogether, which is different from sending an empty one.
    auto body = [](uint32_t state, const char* pw) {
        Writer w;
        encode_context_enum(w, 0, state);
        if (pw) {
            // The length counts the charset byte, written as 0 on the next line, so "secret" is
            // announced as 7.
            encode_tag(w, 1, true, static_cast<uint32_t>(strlen(pw) + 1));
            w.put(0);
            w.put_n(reinterpret_cast<const uint8_t*>(pw), strlen(pw));
        }
        return w.out;
    };
    auto out = exchange(request(20, body(1, "wrong")));
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x04, 0x91, 26}));  // security, password-failure
    out = exchange(request(20, body(1, nullptr)));
    // A missing password gets the same answer as a wrong one.
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x04, 0x91, 26}));
    out = exchange(request(20, body(1, "secret")));
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_SIMPLE_ACK);
    out = exchange(request(20, body(9, "secret")));
    // The password is right this time, so the Reject is due to the state: 9 is not a defined one.
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_REJECT);
}

// Bad input is answered with Reject, Abort or a BVLC NAK, or dropped.
TEST_F(BacnetStack, BadRequestsAreRejectedOrDropped) {
    // A reason is the code of the expected Reject or Abort. For a Reject 4 is invalid-tag, 5
    // missing-required-parameter, 7 too-many-arguments and 9 unrecognized-service. For an Abort 4
    // means that segmentation is not supported. Where no invoke id could be read there is nothing
    // to address a reply to, so silence is expected.
    struct Case {
        std::vector<uint8_t> datagram;
        int pdu;        // -1: nothing sent
        int reason;
    } cases[] = {
        {request(12, {}), PDU_REJECT, 5},                           // no parameters
        {request(12, {0x0C, 0x02, 0x00}), PDU_REJECT, 4},           // object id cut
        {request(12, {0x0C, 0x02, 0x00, 0x00, 0x64}), PDU_REJECT, 5},
        {request(12, {0x0C, 0x02, 0x00, 0x00, 0x64, 0x19, 0x4D, 0x21, 0x01}), PDU_REJECT, 7},
        {request(12, {0x0C, 0x02, 0x00, 0x00, 0x64, 0x1D, 0xFF}), PDU_REJECT, 4},  // lying length
        {request(5, {0x09, 0x01}), PDU_REJECT, 9},                  // SubscribeCOV is not enabled here
        {request(99, {}), PDU_REJECT, 9},
        {datagram(BVLC_ORIGINAL_UNICAST_NPDU, {0x01, 0x04, 0x08, 0x05, 0x11, 0x00, 0x01, 0x0C}), PDU_ABORT, 4},  // segmented
        {datagram(BVLC_ORIGINAL_UNICAST_NPDU, {0x01, 0x04, 0x00, 0x05}), -1, 0},          // header cut
        {datagram(BVLC_ORIGINAL_BROADCAST_NPDU, {0x01, 0x04, 0x00, 0x05, 0x11, 0x0C}), -1, 0},  // broadcast request
        {{0x81, 0x0A, 0x00, 0x20, 0x01, 0x00}, -1, 0},             // BVLL length lies
        {{0x81, 0x0A, 0x00, 0x06, 0x01, 0x20}, -1, 0},             // NPDU cut
    };
    for (const auto& c : cases) {
        // c refers into the array, so the pointer difference is the index of the case, which the
        // trace prints on failure.
        SCOPED_TRACE(&c - cases);
        auto out = exchange(c.datagram);
        if (c.pdu < 0) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        Reply r = decode(out[0]);
        EXPECT_EQ(r.apdu.type, c.pdu);
        EXPECT_EQ(r.apdu.reason, c.reason);
    }
    auto out = exchange({0x81, 0x05, 0x00, 0x06, 0x0E, 0x10});  // Register-Foreign-Device: not a BBMD
    ASSERT_EQ(out.size(), 1u);
    // Result code 0x0030 is the refusal of a foreign device registration.
    EXPECT_EQ(out[0].bytes, bvlc_result(0x0030));
    std::vector<uint8_t> garbage(1500);
    // The first byte comes out as 7 and not 0x81, so this is no BACnet/IP datagram.
    for (size_t k = 0; k < garbage.size(); ++k) garbage[k] = static_cast<uint8_t>(k * 131 + 7);
    EXPECT_TRUE(exchange(garbage).empty());
}

TEST_F(BacnetStack, ForeignDeviceBroadcastsGoToTheBbmd) {
    const uint8_t bbmd[6] = {198, 51, 100, 1, 0xBA, 0xC0};
    const uint8_t bcast[6] = {192, 0, 2, 255, 0xBA, 0xC0};
    sent.clear();
    // The registration is sent at once, without running the loop, and from then on the stack acts
    // as a foreign device of this address.
    ASSERT_TRUE(BACnetStack_SendRegisterForeignDevice(600, bbmd, 6));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, register_foreign_device(600));
    sent.clear();
    ASSERT_TRUE(BACnetStack_SendIAm(100, bcast, 6, 0, true, 65535, nullptr, 0));
    ASSERT_EQ(sent.size(), 1u);
    // The call asked for a broadcast to bcast, but a foreign device cannot reach the others that
    // way. The message goes as a unicast to the BBMD, which distributes it.
    EXPECT_FALSE(sent[0].broadcast);
    EXPECT_EQ(sent[0].conn, std::vector<uint8_t>(bbmd, bbmd + 6));
    Reply r = decode(sent[0]);
    EXPECT_EQ(r.bvll.function, BVLC_DISTRIBUTE_BROADCAST_TO_NETWORK);
    // Network 0xFFFF is the 65535 passed above, the global broadcast.
    EXPECT_EQ(r.npdu.dest.net, 0xFFFF);
}

// A WriteProperty body whose value is given encoded.
std::vector<uint8_t> wp_body(uint16_t type, uint32_t inst, uint32_t prop, const std::vector<uint8_t>& value,
                             int index = -1) {
    // Unlike the wp helper inside the earlier test, this one takes an array index and a value that
    // is already bytes, so it can also carry values that are incomplete or consist of several
    // tagged parts.
    Writer w;
    encode_context_object_id(w, 0, type, inst);
    encode_context_unsigned(w, 1, prop);
    if (index >= 0) encode_context_unsigned(w, 2, static_cast<uint32_t>(index));
    encode_opening(w, 3);
    w.put_n(value.data(), value.size());
    encode_closing(w, 3);
    return w.out;
}

std::vector<uint8_t> encoded(const Value& v) {
    Writer w;
    encode_app_value(w, v);
    return w.out;
}

// Error class 2, property, and code 50, property-is-not-an-array.
const std::vector<uint8_t> kNotAnArray = {0x91, 0x02, 0x91, 50};

TEST_F(BacnetStack, AnArrayIndexOnAPropertyThatIsNoArrayIsAnError) {
    // Index 0 is included because it would mean the element count, which a property that is no
    // array does not have either.
    for (uint32_t index : {0u, 1u, 7u}) {
        SCOPED_TRACE(index);
        auto out = exchange(request(12, rp_body(8, 100, 77, static_cast<int>(index))));  // Object_Name
        EXPECT_EQ(decode(out[0]).body, kNotAnArray);
        out = exchange(request(12, rp_body(8, 100, 112, static_cast<int>(index))));  // System_Status (layer)
        // Object_Name comes from the callback and System_Status from the stack itself, so both
        // ways of reading are covered.
        EXPECT_EQ(decode(out[0]).body, kNotAnArray);
        out = exchange(request(15, wp_body(8, 100, 28, encoded(make_char_string("hall")), static_cast<int>(index))));
        // "hall" without an index would be accepted, so the index is the reason for this error.
        EXPECT_EQ(decode(out[0]).body, kNotAnArray);
    }
    EXPECT_TRUE(chars_written.empty());
    // In ReadPropertyMultiple the error is the property's own.
    Writer w;
    encode_context_object_id(w, 0, 8, 100);
    encode_opening(w, 1);
    encode_context_unsigned(w, 0, 77);
    // Within a property reference tag 1 is the array index, here 1.
    encode_context_unsigned(w, 1, 1);
    encode_closing(w, 1);
    auto out = exchange(request(14, w.out));
    const std::vector<uint8_t> error = {0x5E, 0x91, 0x02, 0x91, 50, 0x5F};
    // Binding the reference to a member of the returned Reply keeps the whole temporary alive
    // until the end of the test.
    const auto& body = decode(out[0]).body;
    EXPECT_NE(std::search(body.begin(), body.end(), error.begin(), error.end()), body.end());
    // The arrays still answer by index.
    out = exchange(request(12, rp_body(8, 100, 371, 0)));  // Property_List
    // Index 0 of a real array is its element count, so this must succeed.
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_COMPLEX_ACK);
}

TEST_F(BacnetStack, DatabaseRevisionCountsObjectsAndNamesNotValues) {
    // Reads Database_Revision (155) from the main device. If no value came back it returns ~0u
    // instead of indexing an empty vector.
    auto revision = [&] {
        auto out = exchange(request(12, rp_body(8, 100, 155)));
        auto v = values_in(decode(out[0]).body, 3);
        return v.empty() ? ~0u : v[0].u;
    };
    // The fixture has already added objects, so the later checks count from this value and not
    // from a fixed number.
    const uint32_t start = revision();
    // The write must really succeed; an unchanged revision after a refused one would prove
    // nothing.
    ASSERT_EQ(decode(exchange(request(15, wp_body(8, 100, 28, encoded(make_char_string("hall")))))[0]).apdu.type,
              PDU_SIMPLE_ACK);
    EXPECT_EQ(revision(), start);  // a description is a value
    // Making the name writable is a setting and does not count: the revision is one higher after
    // the rename that follows, not two.
    ASSERT_TRUE(BACnetStack_SetPropertyWritable(100, 8, 100, 77, true));
    ASSERT_EQ(decode(exchange(request(15, wp_body(8, 100, 77, encoded(make_char_string("hall")))))[0]).apdu.type,
              PDU_SIMPLE_ACK);
    EXPECT_EQ(revision(), start + 1);  // renamed
    ASSERT_TRUE(BACnetStack_AddObject(100, 2, 900000));
    EXPECT_EQ(revision(), start + 2);
    ASSERT_TRUE(BACnetStack_RemoveObject(100, 2, 900000));
    // A removal raises the number again; it does not go back to the value before the object was
    // added.
    EXPECT_EQ(revision(), start + 3);
    ASSERT_TRUE(BACnetStack_AddDeviceToVirtualNetwork(103, 1));
    // A new virtual device counts for the main device too, since this revision is read from device
    // 100.
    EXPECT_EQ(revision(), start + 4);
    // A refused rename changes nothing.
    exchange(request(15, wp_body(8, 100, 77, encoded(make_char_string("x")))));
    // set_chars refuses the one-letter name, and the revision may move only after the program has
    // accepted.
    EXPECT_EQ(revision(), start + 4);
}

TEST_F(BacnetStack, AnEmptyObjectNameIsRefusedBeforeTheProgramSeesIt) {
    ASSERT_TRUE(BACnetStack_SetPropertyWritable(100, 8, 100, 77, true));
    auto out = exchange(request(15, wp_body(8, 100, 77, encoded(make_char_string("")))));
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x02, 0x91, 37}));
    // The callback would also have refused an empty text with code 37, so the error alone cannot
    // tell who refused. The empty list shows that it was the stack.
    EXPECT_TRUE(chars_written.empty());
    out = exchange(request(15, wp_body(8, 100, 77, encoded(make_char_string("hall")))));
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_SIMPLE_ACK);
    EXPECT_EQ(chars_written, std::vector<std::string>{"hall"});
}

// NPDU bytes with a destination, its hop count and a body.
std::vector<uint8_t> routed(uint16_t net, const std::vector<uint8_t>& mac, uint8_t hops, bool network_message,
                            const std::vector<uint8_t>& body, bool expecting_reply = true) {
    // 0x20 announces the destination and 0x80 a network-layer message. An empty mac gives DLEN 0,
    // a broadcast on that network.
    std::vector<uint8_t> n = {0x01, static_cast<uint8_t>(0x20 | (network_message ? 0x80 : 0) | (expecting_reply ? 0x04 : 0)),
                              static_cast<uint8_t>(net >> 8), static_cast<uint8_t>(net), static_cast<uint8_t>(mac.size())};
    n.insert(n.end(), mac.begin(), mac.end());
    // There is no source address in these messages, so the hop count comes directly after the MAC.
    n.push_back(hops);
    n.insert(n.end(), body.begin(), body.end());
    return n;
}

TEST_F(BacnetStack, UnknownNetworkLayerMessagesAreRejectedAsRoutersDo) {
    // A request for a virtual device is served whatever its hop count (clients in use send 0).
    std::vector<uint8_t> rp = {0x00, 0x05, 0x11, 12};
    const auto b = rp_body(8, 101, 77);
    rp.insert(rp.end(), b.begin(), b.end());
    auto out = exchange(datagram(BVLC_ORIGINAL_UNICAST_NPDU, routed(1, {0, 0, 101}, 0, false, rp)));
    ASSERT_EQ(out.size(), 1u);
    // An ordinary router would drop a message whose hop count is used up. Here the destination is
    // inside the device itself and nothing is forwarded.
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_COMPLEX_ACK);
    // Network-layer messages: an unknown type is rejected with reason 3, a known one is heard.
    struct Case {
        std::vector<uint8_t> npdu;
        // The number also serves as the low byte of the network in the expected Reject; 0 stands
        // for a message that had no destination.
        int reply;  // -1: none; else the Reject's DNET
    } cases[] = {
        {{0x01, 0x80, 0x14}, 0},                               // a reserved type
        {{0x01, 0x80, 0x80, 0x01, 0x02}, 0},                   // a vendor's type
        {routed(1, {}, 5, true, {0x09}), 1},                   // Disconnect-Connection-To-Network, to network 1
        {{0x01, 0x80, 0x06, 0x00}, 0},                         // Initialize-Routing-Table: not served
        {{0x01, 0x80, 0x13, 0x00, 0x05, 0x01}, -1},            // Network-Number-Is
        {{0x01, 0x80, 0x12}, -1},                              // What-Is-Network-Number
        {{0x01, 0x80, 0x01, 0x00, 0x09}, -1},                  // I-Am-Router-To-Network of another router
        {{0x01, 0x80, 0x03, 0x01, 0x00, 0x09}, -1},            // a Reject is never rejected
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(&c - cases);
        out = exchange(datagram(BVLC_ORIGINAL_UNICAST_NPDU, c.npdu));
        // These messages are heard or ignored without an answer. Staying silent on a Reject also
        // keeps two routers from rejecting each other's messages without end.
        if (c.reply < 0) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        const Reply r = decode(out[0]);
        ASSERT_TRUE(r.npdu.network_message);
        EXPECT_EQ(r.npdu.message_type, NL_REJECT_MESSAGE_TO_NETWORK);
        // Reason 3 is an unknown message type. The network after it is the destination of the
        // rejected message, 1 in the routed case and 0 in the others.
        EXPECT_EQ(r.nl, (std::vector<uint8_t>{3, 0x00, static_cast<uint8_t>(c.reply)}));
        EXPECT_EQ(out[0].conn, std::vector<uint8_t>(kPeer, kPeer + 6));
    }
}

TEST_F(BacnetStack, ServicesSupportedAndProtocolRevisionSayWhatIsServed) {
    // With net 0 the request helper ignores the MAC, so the same call reaches the main device and
    // the routed ones.
    auto services = [&](uint32_t dev, uint16_t net) {
        auto out = exchange(request(12, rp_body(8, dev, 97), 5, net, dev));
        // at(0) throws if the reply held no value, which fails the test, where [0] would be
        // undefined.
        return values_in(decode(out[0]).body, 3).at(0);
    };
    auto bit = [](const Value& bits, int k) { return (static_cast<uint8_t>(bits.bytes[k / 8]) & (0x80 >> (k % 8))) != 0; };
    const Value main = services(100, 0), virt = services(101, 1);
    EXPECT_TRUE(bit(main, 20));
    EXPECT_FALSE(bit(virt, 20));  // ReinitializeDevice: the main device only
    for (int k : {12, 14, 15, 16, 26, 34}) EXPECT_TRUE(bit(virt, k)) << k;
    // What is not listed is not served.
    auto out = exchange(request(20, {0x09, 0x01}, 5, 1, 101));
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_REJECT);
    // Reason 9 is unrecognized-service, so the service list of device 101 agrees with what it
    // really answers.
    EXPECT_EQ(decode(out[0]).apdu.reason, 9);
    // The network-port object came with revision 17.
    out = exchange(request(12, rp_body(8, 100, 139)));
    EXPECT_GE(values_in(decode(out[0]).body, 3).at(0).u, 17u);
}

// Plays the program's stored BBMD address for the test below. The callbacks read and change this
// one global object, and writes keeps the order in which the stack called them.
struct BbmdSetting {
    std::string host;  // 4 octets, or a name when name is set
    bool name = false;
    uint32_t port = 47808;
    std::vector<std::string> writes;  // "host:<hex or name>", "port:<n>"
} bbmd;

// Property 418 is one value on the wire, but the program serves it as two elements: index 1 the
// host and index 2 the port. This getter declines when the host is a name, and the one for texts
// declines when it is an address, so exactly one of them supplies the host.
bool bbmd_octets(uint32_t, uint16_t type, uint32_t, uint32_t prop, uint8_t* v, uint32_t* n, uint32_t max, bool use,
                 uint32_t index) {
    if (type != 56 || prop != 418 || !use || index != 1 || bbmd.name || max < 4) return false;
    memcpy(v, bbmd.host.data(), 4);
    *n = 4;
    return true;
}
bool bbmd_chars(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, char* v, uint32_t* n, uint32_t max,
                uint8_t* enc, bool use, uint32_t index) {
    if (type == 56 && prop == 418) {
        if (!use || index != 1 || !bbmd.name || bbmd.host.size() > max) return false;
        memcpy(v, bbmd.host.data(), bbmd.host.size());
        *n = static_cast<uint32_t>(bbmd.host.size());
        *enc = 0;
        return true;
    }
    // This callback takes the place of get_chars, so other properties are passed on to it and
    // object names keep working.
    return get_chars(dev, type, obj, prop, v, n, max, enc, use, index);
}
// Element 2 is the port, served as an unsigned number.
bool bbmd_port(uint32_t, uint16_t type, uint32_t, uint32_t prop, uint32_t* v, bool use, uint32_t index) {
    if (type != 56 || prop != 418 || !use || index != 2) return false;
    *v = bbmd.port;
    return true;
}
bool bbmd_set_octets(uint32_t, uint16_t, uint32_t, uint32_t prop, const uint8_t* v, uint32_t n, bool use, uint32_t index,
                     uint8_t, uint32_t* code) {
    if (prop != 418 || !use || index != 1) return false;
    if (n != 4) {
        *code = 37;
        return false;
    }
    bbmd.host.assign(reinterpret_cast<const char*>(v), 4);
    bbmd.name = false;
    bbmd.writes.push_back("host:" + std::to_string(v[0]) + "." + std::to_string(v[3]));
    return true;
}
bool bbmd_set_chars(uint32_t dev, uint16_t type, uint32_t obj, uint32_t prop, const char* v, uint32_t n, uint8_t enc,
                    bool use, uint32_t index, uint8_t pri, uint32_t* code) {
    // Writes to other properties go on to set_chars, as on the reading side.
    if (prop != 418) return set_chars(dev, type, obj, prop, v, n, enc, use, index, pri, code);
    if (!use || index != 1) return false;
    bbmd.host.assign(v, n);
    // Setting the flag together with the host keeps the two in step; the stored bytes mean nothing
    // without knowing which form they have.
    bbmd.name = true;
    bbmd.writes.push_back("host:" + bbmd.host);
    return true;
}
// Stores any port it is given, so the refusal of port 0 in the test has to come from the stack.
bool bbmd_set_port(uint32_t, uint16_t, uint32_t, uint32_t prop, uint32_t v, bool use, uint32_t index, uint8_t,
                   uint32_t*) {
    if (prop != 418 || !use || index != 2) return false;
    bbmd.port = v;
    bbmd.writes.push_back("port:" + std::to_string(v));
    return true;
}

TEST_F(BacnetStack, FdBbmdAddressIsAHostAndPortAsStandardClientsReadAndWriteIt) {
    // The fixture does not reset this object, so the test starts by doing so.
    bbmd = BbmdSetting{};
    bbmd.host = std::string("\xC0\x00\x02\x1E", 4);
    // Differs from the default 47808, so a reply with 0xBAC1 must have come from this setting.
    bbmd.port = 47809;
    BACnetStack_RegisterCallbackGetPropertyOctetString(bbmd_octets);
    // Registering again replaces the fixture's text callback.
    BACnetStack_RegisterCallbackGetPropertyCharacterString(bbmd_chars);
    BACnetStack_RegisterCallbackGetPropertyUnsignedInteger(bbmd_port);
    BACnetStack_RegisterCallbackSetPropertyOctetString(bbmd_set_octets);
    BACnetStack_RegisterCallbackSetPropertyCharacterString(bbmd_set_chars);
    BACnetStack_RegisterCallbackSetPropertyUnsignedInteger(bbmd_set_port);
    ASSERT_TRUE(BACnetStack_SetPropertyWritable(100, 56, 1, 418, true));
    // Reads the property with or without an index and returns the bytes of its value, or the error
    // body, so both kinds of answer can be compared directly.
    auto read = [&](int index) {
        auto out = exchange(request(12, rp_body(56, 1, 418, index)));
        const Reply r = decode(out[0]);
        if (r.apdu.type != PDU_COMPLEX_ACK) return r.body;
        // The bytes between opening and closing tag 3.
        const std::vector<uint8_t> open = {0x3E};
        // The object and property in front contain no 0x3E (object 0x0E000001, property 0x01A2),
        // so the first match is opening tag 3. The closing tag is the last byte and is cut off.
        auto at = std::search(r.body.begin(), r.body.end(), open.begin(), open.end());
        return std::vector<uint8_t>(at + 1, r.body.end() - 1);
    };
    // host [0] { ip-address [1] 192.0.2.30 }, port [1] 47809.
    EXPECT_EQ(read(-1), (std::vector<uint8_t>{0x0E, 0x1C, 0xC0, 0x00, 0x02, 0x1E, 0x0F, 0x1A, 0xBA, 0xC1}));
    EXPECT_EQ(read(2), (std::vector<uint8_t>{0x22, 0xBA, 0xC1}));  // the element the program serves
    // The property is not an array by type, so past its two elements the answer is the
    // not-an-array error and not an invalid index.
    EXPECT_EQ(read(3), kNotAnArray);
    bbmd.name = true;
    bbmd.host = "bbmd.example";
    // 13 is the charset byte plus the twelve letters of the name. The port is the 47809 set
    // before.
    const std::vector<uint8_t> by_name = {0x0E, 0x2D, 13, 0x00, 'b', 'b', 'm', 'd', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                          0x0F, 0x1A, 0xBA, 0xC1};
    EXPECT_EQ(read(-1), by_name);

    // Written whole: the host, then the port.
    HostNPort h;
    h.host = HostNPort::IP_ADDRESS;
    h.address = std::string("\xC6\x33\x64\x07", 4);
    h.port = 47810;
    auto out = exchange(request(15, wp_body(56, 1, 418, encode_host_n_port(h))));
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_SIMPLE_ACK);
    // One write on the wire becomes two callbacks, and the host comes before the port.
    EXPECT_EQ(bbmd.writes, (std::vector<std::string>{"host:198.7", "port:47810"}));
    bbmd.writes.clear();
    out = exchange(request(15, wp_body(56, 1, 418, by_name)));
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_SIMPLE_ACK);
    // by_name carries 0xBAC1, so the port goes back from 47810 to 47809.
    EXPECT_EQ(bbmd.writes, (std::vector<std::string>{"host:bbmd.example", "port:47809"}));
    // Refused before anything is written: no host, a host of 3 octets, port 0 (value-out-of-range);
    // not a host and port at all (invalid-data-type).
    bbmd.writes.clear();
    HostNPort none;
    // The port is valid here, so the missing host alone must cause the refusal. The two copies of
    // h below also break one thing each.
    none.port = 47808;
    HostNPort short_address = h;
    short_address.address.resize(3);
    HostNPort port0 = h;
    port0.port = 0;
    for (const auto& bad : {encode_host_n_port(none), encode_host_n_port(short_address), encode_host_n_port(port0)}) {
        out = exchange(request(15, wp_body(56, 1, 418, bad)));
        // These decode as a host and port, so the type is right and the value is at fault: code
        // 37.
        EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x02, 0x91, 37}));
    }
    out = exchange(request(15, wp_body(56, 1, 418, encoded(make_unsigned(5)))));
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x02, 0x91, 9}));
    out = exchange(request(15, wp_body(56, 1, 418, {0x0E, 0x1C, 1, 2, 3, 4, 0x0F})));  // no port
    // Without a port the bytes do not form the type at all, hence code 9 instead of 37.
    EXPECT_EQ(decode(out[0]).body, (std::vector<uint8_t>{0x91, 0x02, 0x91, 9}));
    // The stack has to judge host and port before the first callback. Otherwise the host of the
    // port 0 case would be logged here.
    EXPECT_TRUE(bbmd.writes.empty());
    // The two elements by index, as before.
    out = exchange(request(15, wp_body(56, 1, 418, encoded(make_unsigned(47811)), 2)));
    EXPECT_EQ(decode(out[0]).apdu.type, PDU_SIMPLE_ACK);
    // A write by index reaches its own element and leaves the host alone.
    EXPECT_EQ(bbmd.writes, std::vector<std::string>{"port:47811"});
}

TEST_F(BacnetStack, ASubscriptionWithoutLifetimeLastsUntilCancelled) {
    // The variable is static so that the lambda can read it without a capture; a lambda with a
    // capture does not convert to a function pointer.
    static time_t now = 1000;
    BACnetStack_RegisterCallbackGetSystemTime([] { return now; });
    ASSERT_TRUE(BACnetStack_SetServiceEnabled(101, 5, true));
    // Up to four subscriptions, because the test holds three at the same time.
    ASSERT_TRUE(BACnetStack_SetCOVSettings(101, 4, 86400));
    ASSERT_TRUE(BACnetStack_SetPropertySubscribable(101, 2, 0, 85, true));
    // The confirmed flag is written in every case, so leaving out the lifetime does not turn the
    // request into a cancellation.
    auto sub = [](uint32_t pid, int lifetime) {  // lifetime -1: none given
        Writer w;
        encode_context_unsigned(w, 0, pid);
        encode_context_object_id(w, 1, 2, 0);
        encode_tag(w, 2, true, 1);
        w.put(0);
        if (lifetime >= 0) encode_context_unsigned(w, 3, static_cast<uint32_t>(lifetime));
        return w.out;
    };
    // Process 1 sends a lifetime of 0, process 2 sends none, and process 3 asks for 60 seconds.
    // The first two must mean the same.
    for (auto [pid, lifetime] : {std::pair{1u, 0}, std::pair{2u, -1}, std::pair{3u, 60}}) {
        auto out = exchange(request(5, sub(pid, lifetime), 5, 1, 101));
        ASSERT_EQ(out.size(), 2u) << pid;
        EXPECT_EQ(decode(out[0]).apdu.type, PDU_SIMPLE_ACK) << pid;
    }
    // A day later only the subscription with a lifetime has ended.
    now += 86400 * 2;
    sent.clear();
    // The clock has moved 172800 seconds, past the 60 and also past the maximum of 86400, so an
    // indefinite subscription is not cut to the maximum. The loop has not run since, so the expiry
    // must be noticed in this call.
    EXPECT_TRUE(BACnetStack_ValueUpdated(101, 2, 0, 85));
    std::vector<uint32_t> notified;
    for (const auto& x : sent) {
        const Reply r = decode(x);
        Reader rd(r.body.data(), r.body.size());
        uint32_t pid = 0;
        ASSERT_TRUE(decode_context_unsigned(rd, 0, pid));
        notified.push_back(pid);
        // Time remaining 0: indefinite.
        const std::vector<uint8_t> remaining = {0x39, 0x00};
        // 0x39 0x00 is context tag 3 with one byte, the time remaining.
        EXPECT_NE(std::search(r.body.begin(), r.body.end(), remaining.begin(), remaining.end()), r.body.end());
    }
    // Process 3 has expired, and the other two are notified in the order in which they subscribed.
    EXPECT_EQ(notified, (std::vector<uint32_t>{1, 2}));
}

}  // namespace
