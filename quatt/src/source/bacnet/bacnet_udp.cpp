// BACnet/IP transport: the UDP socket on 47808, the stack's send, receive and clock callbacks,
// the Who-Is flood filter and the rate-limited packet log.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "bacnet/bacnet.h"
#include "board/network.h"
#include "common/common.h"
#include "common/log.h"
#include "platform/bacnet_codec.h"
#include "platform/bacnet_stack.h"
#include "platform/text.h"

// Moves BACnet/IP datagrams between a UDP socket and the stack. bacnetInit() fills the table of
// stack functions, opens the socket and registers the callbacks; after that the stack asks for
// input through CallbackReceiveMessage and hands over output through CallbackSendMessage, both of
// which use the function pointers in bacnet_udp. A received Who-Is first passes the repeat filter,
// and traffic in both directions goes through the rate-limited log. The send path also repairs the
// transport: it reopens a lost socket and attaches the filter against our own echoes.
bacnet_stack_api_t bacnetStack{};

namespace {

// Declared ahead because bacnet_udp is initialised with these functions while their bodies use
// bacnet_udp.
int udp_connect(int port);
int udp_reconnect();
void udp_disconnect();
bool udp_send(const char* address, int port, const uint8_t* buffer, size_t length);
int udp_get(uint8_t* buffer, size_t maxLength, char* address, uint16_t* port);

}  // namespace

bacnet_udp_t bacnet_udp{false, -1, 47808, udp_connect, udp_reconnect, udp_disconnect, udp_send, udp_get};

namespace {

// Returns the descriptor, or 0 on failure, so m_connected is what tells whether there is a socket.
// The flag is set after bind has succeeded, and each failure path closes the descriptor first. The
// caller stores the result in sockFd.
int udp_connect(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        return 0;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        perror("setsockopt SO_REUSEADDR");
        close(fd);
        return 0;
    }
    // A receive gives up after one second, so the thread that runs the stack is not held in
    // recvfrom on a quiet network.
    timeval tv{1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        perror("setsockopt SO_RCVTIMEO");
        close(fd);
        return 0;
    }
    // Without this option Linux refuses a send to a broadcast address, and an I-Am could not go
    // out as a broadcast.
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        perror("setsockopt SO_BROADCAST");
        close(fd);
        return 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        perror("bind");
        close(fd);
        return 0;
    }
    bacnet_udp.m_connected = true;
    return fd;
}

// Linux hands our own broadcasts back to this socket. A Who-Is to 256 virtual devices is
// answered by a burst of 257 broadcast I-Am during which the service thread reads nothing: their
// echoes filled the receive buffer, and a client's request arriving meanwhile was dropped. A
// socket filter drops datagrams from our own address and port before they are queued.
uint32_t echoFilterAddress = 0;  // network order; 0: no filter on the socket

// Called before each send and returns at once while the address is unchanged. A new address
// attaches a new filter, which takes the place of the old one on the socket.
void drop_own_echoes(uint32_t address) {
    if (!bacnet_udp.m_connected || address == 0 || address == echoFilterAddress) return;
    // On a UDP socket offset 0 is the UDP header, so the IP source is reached through SKF_NET_OFF.
    // A wrong address skips three instructions and a wrong port skips one, and both land on the
    // last return, which accepts the whole datagram. When both match, execution falls into the
    // return of 0. The loads yield host order, hence ntohl on the address and the plain port
    // number.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 12),  // IPv4 source
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(address), 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),  // UDP source port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(bacnet_udp.port), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),           // our own: dropped
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // The address is remembered on success alone, so a failed attach is tried again at the next
    // send.
    if (setsockopt(bacnet_udp.sockFd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0)
        echoFilterAddress = address;
}

void udp_disconnect() {
    // The filter goes away with the socket. Without this reset the next socket would be taken as
    // already filtered.
    echoFilterAddress = 0;
    if (bacnet_udp.m_connected && bacnet_udp.sockFd > 0) close(bacnet_udp.sockFd);
    bacnet_udp.m_connected = false;
    bacnet_udp.sockFd = -1;
}

// Neither this function nor udp_connect() stores the new descriptor, and the disconnect has set
// sockFd to -1, so the caller must assign the result.
int udp_reconnect() {
    udp_disconnect();
    if (bacnet_udp.port < 1) return 0;
    return udp_connect(bacnet_udp.port);
}

bool udp_send(const char* address, int port, const uint8_t* buffer, size_t length) {
    if (!bacnet_udp.m_connected) {
        bacnet_udp.sockFd = udp_reconnect();
        if (!bacnet_udp.m_connected) return false;
    }
    if (!buffer || length == 0 || !address || !*address) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Takes dotted IPv4 text; inet_pton resolves no host names.
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1) return false;
    const ssize_t n = sendto(bacnet_udp.sockFd, buffer, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The socket is replaced after an error, but this datagram is not sent again: the caller sees
    // a failure, and the new socket serves the next send.
    if (n < 0) {
        bacnet_udp.sockFd = udp_reconnect();
        return false;
    }
    return static_cast<size_t>(n) == length;
}

// A positive result is the datagram's length; 0 or a negative one means there is nothing to use,
// and then address and port are not written. The address buffer needs INET_ADDRSTRLEN bytes, and
// the port is left in network order.
int udp_get(uint8_t* buffer, size_t maxLength, char* address, uint16_t* port) {
    if (!bacnet_udp.m_connected) {
        // No socket (the first send reconnects): keep the pass paced as a receive would.
        usleep(100000);
        return 0;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(bacnet_udp.sockFd, buffer, maxLength, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return static_cast<int>(n);
    inet_ntop(AF_INET, &from.sin_addr, address, INET_ADDRSTRLEN);
    *port = from.sin_port;
    return static_cast<int>(n);
}

// ---- Who-Is filter ----

struct bacnet_who_is_source_t {
    uint32_t address;
    // Zero marks a slot that has not been used, which also makes it the first choice when the
    // oldest slot is sought.
    uint64_t lastWhoIsMs;
};
bacnet_who_is_source_t whoIsSources[16];
uint64_t lastGlobalWhoIsMs = 0;
uint32_t droppedWhoIsCount = 0;

// ---- packet log ----

struct bacnet_packet_log_slot_t {
    char peer[32];
    uint16_t port;
    int pdu;
    int service;
    int result;
    uint64_t lastMs;
    bool used;
};
// Guards the log's slots, counters and time marks below. The Who-Is filter's state above is not
// covered by it.
std::mutex bacnetPacketLogMutex;
bacnet_packet_log_slot_t bacnetPacketLogSlots[32];
uint64_t bacnetPacketLogWindowMs = 0;
uint32_t bacnetPacketLogWindowCount = 0;
uint64_t bacnetPacketLogSummaryMs = 0;
uint64_t bacnetPacketLogCounts[4] = {0, 0, 0, 0};
uint64_t bacnetPacketLogSuppressed = 0;
bool bacnetPacketLogStarted = false;

// The values index bacnetPacketLogCounts, and the log line prints those up to 1 as RX and the
// others as TX, so their order matters.
enum { RESULT_STACK = 0, RESULT_FILTERED = 1, RESULT_SENT = 2, RESULT_NOT_SENT = 3 };

// The defaults are what the log prints for a datagram that cannot be read so far: type 255,
// service and invoke -1, range "n/a".
struct packet_view {
    uint8_t bvlc = 0;
    int pdu = 255;
    int service = -1;
    int invoke = -1;
    std::string range = "n/a";
};

// What the log shows of a datagram, read through the stack's own codec.
packet_view bacnet_packet_describe(const uint8_t* d, size_t n) {
    packet_view v;
    if (n >= 2) v.bvlc = d[1];
    bacnet::Datagram dg;
    // A network-layer message has no APDU, so nothing beyond the BVLC function is reported for it.
    if (!bacnet::decode_datagram(d, n, dg) || !dg.has_npdu || dg.npdu.network_message) return v;
    if (dg.apdu_offset >= dg.end) return v;
    // The PDU type is the upper half of the first APDU byte: 0x10 gives 1, an unconfirmed request.
    const int pdu = d[dg.apdu_offset] >> 4;
    if (!dg.has_apdu) {
        // Types 8 and above carry nothing the log reads; a cut header of a known type is undecodable.
        if (pdu >= 8) v.pdu = pdu;
        return v;
    }
    const bacnet::Apdu& a = dg.apdu;
    v.pdu = pdu;
    switch (pdu) {
        case bacnet::PDU_CONFIRMED_REQUEST:
        case bacnet::PDU_SIMPLE_ACK:
        case bacnet::PDU_COMPLEX_ACK:
        case bacnet::PDU_ERROR:
            v.invoke = a.invoke_id;
            v.service = a.service;
            break;
        case bacnet::PDU_UNCONFIRMED_REQUEST:
            v.service = a.service;
            if (a.service == 8) {
                // The body offset counts from the start of the APDU, so both offsets are added to
                // reach the service data in the datagram.
                const size_t body = dg.apdu_offset + a.body_offset;
                bacnet::Reader r(d + body, dg.end - body);
                bacnet::WhoIs w;
                if (!bacnet::decode_who_is(r, w)) v.range = "invalid";
                else if (!w.ranged) v.range = "all";
                else v.range = std::to_string(w.low) + "-" + std::to_string(w.high);
            }
            break;
        default:
            v.invoke = a.invoke_id;
            break;
    }
    return v;
}

// Confirmed and unconfirmed services are numbered separately, so the PDU type has to be looked at
// first: service 8 is Who-Is under type 1 and "Other" elsewhere. Acknowledgements and errors use
// the confirmed numbers.
const char* bacnet_packet_service(int pdu, int service) {
    if (pdu == 1) {
        switch (service) {
            case 0: return "I-Am";
            case 2: return "UnconfirmedCOVNotification";
            case 7: return "Who-Has";
            case 8: return "Who-Is";
            default: return "UnconfirmedService";
        }
    }
    switch (service) {
        case 1: return "ConfirmedCOVNotification";
        case 5: return "SubscribeCOV";
        case 12: return "ReadProperty";
        case 14: return "ReadPropertyMultiple";
        case 15: return "WriteProperty";
        case 16: return "WritePropertyMultiple";
        case 28: return "SubscribeCOVProperty";
        default: return "Other";
    }
}

// Counts each packet and decides under the mutex whether it earns a line. The formatting and the
// LOG_INFO calls come after the lock is released, from local copies, so slow logging does not hold
// up other threads.
void bacnet_packet_log(const uint8_t* d, size_t n, const char* peer, uint16_t port, int result, const char* outcome) {
    const packet_view v = bacnet_packet_describe(d, n);
    const uint64_t now = bacnet_monotonic_ms();
    bool summary = false;
    uint64_t counts[4] = {0, 0, 0, 0}, suppressed = 0;
    bool write = false;
    {
        std::lock_guard<std::mutex> lock(bacnetPacketLogMutex);
        if (result >= 0 && result < 4) ++bacnetPacketLogCounts[result];
        if (!bacnetPacketLogStarted) {
            bacnetPacketLogStarted = true;
            bacnetPacketLogWindowMs = now;
            bacnetPacketLogSummaryMs = now;
        }
        // No timer drives the summary: the first packet at least five seconds after the last one
        // triggers it. Counters are copied and cleared under the same lock, so no packet is lost
        // between two summaries.
        if (now - bacnetPacketLogSummaryMs >= 5000) {
            summary = true;
            memcpy(counts, bacnetPacketLogCounts, sizeof counts);
            suppressed = bacnetPacketLogSuppressed;
            memset(bacnetPacketLogCounts, 0, sizeof bacnetPacketLogCounts);
            bacnetPacketLogSuppressed = 0;
            bacnetPacketLogSummaryMs = now;
        }
        if (now - bacnetPacketLogWindowMs >= 1000) {
            bacnetPacketLogWindowMs = now;
            bacnetPacketLogWindowCount = 0;
        }
        bacnet_packet_log_slot_t* match = nullptr;
        for (auto& s : bacnetPacketLogSlots)
            if (s.used && strcmp(s.peer, peer) == 0 && s.port == port && s.pdu == v.pdu && s.service == v.service &&
                s.result == result) {
                match = &s;
                break;
            }
        // A packet of the same peer, port, type, service and result is held back for five seconds:
        // written at 10000 ms, it is suppressed at 14999 and written again at 15000. Suppression
        // leaves lastMs alone, so steady traffic still shows up. Apart from that, a window of one
        // second takes at most eight lines.
        if ((match && now - match->lastMs < 5000) || bacnetPacketLogWindowCount >= 8) {
            ++bacnetPacketLogSuppressed;
        } else {
            bacnet_packet_log_slot_t* slot = match;
            if (!slot)
                for (auto& s : bacnetPacketLogSlots)
                    if (!s.used) {
                        slot = &s;
                        break;
                    }
            // With all slots in use, the one written longest ago is given up. That peer's next
            // packet then counts as new and may be logged early.
            if (!slot) {
                slot = &bacnetPacketLogSlots[0];
                for (auto& s : bacnetPacketLogSlots)
                    if (s.lastMs < slot->lastMs) slot = &s;
            }
            safe_str_copy(slot->peer, sizeof slot->peer, peer);
            slot->port = port;
            slot->pdu = v.pdu;
            slot->service = v.service;
            slot->result = result;
            slot->lastMs = now;
            slot->used = true;
            ++bacnetPacketLogWindowCount;
            write = true;
        }
    }
    if (summary)
        LOG_INFO("BACnet traffic rx_stack:%llu rx_filtered:%llu tx_ok:%llu tx_failed:%llu log_suppressed:%llu",
                 static_cast<unsigned long long>(counts[0]), static_cast<unsigned long long>(counts[1]),
                 static_cast<unsigned long long>(counts[2]), static_cast<unsigned long long>(counts[3]),
                 static_cast<unsigned long long>(suppressed));
    if (!write) return;
    // The hex text is built when the debug flag is set, and then from at most the first 24 bytes.
    const std::string prefix = function_infor.bacnet_debug_flag.load() ? hex_digits(d, n < 24 ? n : 24) : "";
    LOG_INFO("BACnet %s peer:%s:%u bytes:%zu bvlc:%02X pdu:%d service:%s(%d) invoke:%d range:%s result:%s prefix:%s",
             result <= 1 ? "RX" : "TX", peer, port, n, v.bvlc, v.pdu, bacnet_packet_service(v.pdu, v.service), v.service,
             v.invoke, v.range.c_str(), outcome, prefix.c_str());
}

uint16_t CallbackReceiveMessage(uint8_t* message, uint16_t maxMessageLength, uint8_t* connection,
                                uint8_t maxConnectionLength, uint8_t* connectionLength, uint8_t* networkType) {
    if (!message) {
        LOG_INFO("Invalid input buffer");
        return 0;
    }
    if (!connection) {
        LOG_INFO("Invalid connection string buffer");
        return 0;
    }
    // The connection string takes six bytes, four of address and two of port, so a limit of five
    // or less cannot hold it.
    if (maxConnectionLength <= 5) {
        LOG_INFO("Not enough space for a UDP connection string");
        return 0;
    }
    char address[INET_ADDRSTRLEN] = {0};
    uint16_t port = 0;  // network order
    const int n = bacnet_udp.GetMessage(message, maxMessageLength, address, &port);
    // Zero tells the stack that nothing arrived, which covers the receive timeout and a socket
    // error alike.
    if (n <= 0) return 0;
    const uint16_t host_port = ntohs(port);
    const int who = bacnet_who_is_type(message, static_cast<size_t>(n));
    if (who) {
        in_addr a{};
        inet_pton(AF_INET, address, &a);
        const char* why = nullptr;
        // Kind 1 is a Who-Is without a range, which is also held to the limit shared by all
        // sources. A dropped one returns 0 below, so the stack sees an empty pass.
        if (bacnet_drop_repeated_who_is(a.s_addr, who == 1, bacnet_monotonic_ms(), &why)) {
            bacnet_packet_log(message, static_cast<size_t>(n), address, host_port, RESULT_FILTERED, why);
            return 0;
        }
    }
    bacnet_packet_log(message, static_cast<size_t>(n), address, host_port, RESULT_STACK, "pass-to-stack");
    in_addr a{};
    inet_pton(AF_INET, address, &a);
    memcpy(connection, &a.s_addr, 4);
    // The port goes high byte first: 47808 is 0xBAC0, stored as 0xBA and 0xC0. CallbackSendMessage
    // puts it together the same way.
    connection[4] = static_cast<uint8_t>(host_port >> 8);
    connection[5] = static_cast<uint8_t>(host_port);
    *connectionLength = 6;
    *networkType = 0;
    return static_cast<uint16_t>(n);
}

uint16_t CallbackSendMessage(const uint8_t* message, uint16_t messageLength, const uint8_t* connection,
                             uint8_t connectionLength, uint8_t networkType, bool broadcast) {
    if (!message || messageLength == 0) {
        LOG_INFO("Nothing to send");
        return 0;
    }
    if (!connection || connectionLength < 6) {
        LOG_INFO("No connection string");
        return 0;
    }
    if (networkType != 0) {
        LOG_INFO("Message for different network");
        return 0;
    }
    // Read anew for each send, so a changed address or broadcast address is used from the next
    // datagram on.
    gateway_network_snapshot_t snap{};
    if (gateway_network_snapshot(&snap) != 0) {
        bacnet_packet_log(message, messageLength, "network-not-ready", 0, RESULT_NOT_SENT, "network-not-ready");
        return 0;
    }
    char address[32];
    // A broadcast takes its address from the current network settings and ignores the four address
    // bytes in the connection string; the port still comes from there.
    if (broadcast)
        snprintf(address, sizeof address, "%hhu.%hhu.%hhu.%hhu", snap.broadcast[0], snap.broadcast[1], snap.broadcast[2],
                 snap.broadcast[3]);
    else
        snprintf(address, sizeof address, "%u.%u.%u.%u", connection[0], connection[1], connection[2], connection[3]);
    const int port = (connection[4] << 8) | connection[5];
    uint32_t own;
    memcpy(&own, snap.ip, 4);
    // Must come before the send, so that the echo of this very datagram already meets the filter.
    drop_own_echoes(own);
    if (bacnet_udp.SendMessage(address, port, message, messageLength)) {
        bacnet_packet_log(message, messageLength, address, static_cast<uint16_t>(port), RESULT_SENT, "udp-send-ok");
        return messageLength;
    }
    bacnet_packet_log(message, messageLength, address, static_cast<uint16_t>(port), RESULT_NOT_SENT, "udp-send-failed");
    LOG_INFO("Failed to send message");
    return 0;
}

time_t CallbackGetSystemTime() { return time(nullptr); }

}  // namespace

// The stack's own reading, so a datagram the filter lets through as ranged is never a global
// Who-Is to the stack, and a Forwarded-NPDU is read at its NPDU.
int bacnet_who_is_type(const uint8_t* d, size_t n) { return d ? bacnet::who_is_kind(d, n) : 0; }

// Returns true when the Who-Is is to be dropped and sets *why in that case only. A request that is
// let through records its time; a dropped one changes nothing but the counter.
bool bacnet_drop_repeated_who_is(uint32_t address, bool global, uint64_t now, const char** why) {
    bacnet_who_is_source_t* slot = nullptr;
    for (auto& s : whoIsSources)
        if (s.lastWhoIsMs != 0 && s.address == address) {
            slot = &s;
            break;
        }
    if (slot) {
        // Since a drop does not restart the interval, a source repeating every 300 ms from time 0
        // is dropped at 300, 600 and 900 and heard again at 1200.
        if (now - slot->lastWhoIsMs < 1000) {
            ++droppedWhoIsCount;
            *why = "drop-who-is-source-interval";
            return true;
        }
    } else {
        // Picks an unused slot or else the one with the oldest time. It is not filled until the
        // global test below has passed, so a request dropped there takes no slot from another
        // source.
        slot = &whoIsSources[0];
        for (auto& s : whoIsSources)
            if (s.lastWhoIsMs < slot->lastWhoIsMs) slot = &s;
    }
    if (global) {
        // One interval shared by all sources, because an unranged Who-Is asks every device to
        // answer. Ranged requests skip it.
        if (lastGlobalWhoIsMs != 0 && now - lastGlobalWhoIsMs < 5000) {
            ++droppedWhoIsCount;
            *why = "drop-who-is-global-interval";
            return true;
        }
        lastGlobalWhoIsMs = now;
    }
    slot->address = address;
    slot->lastWhoIsMs = now;
    return false;
}

void bacnet_who_is_filter_reset() {
    memset(whoIsSources, 0, sizeof whoIsSources);
    lastGlobalWhoIsMs = 0;
    droppedWhoIsCount = 0;
}

// Call this before anything uses the bacnetStack table, since its pointers are null until then.
// The version functions are called through the table right after it is filled.
void bacnetInit() {
    bacnetStack.GetAPIMajorVersion = BACnetStack_GetAPIMajorVersion;
    bacnetStack.GetAPIMinorVersion = BACnetStack_GetAPIMinorVersion;
    bacnetStack.GetAPIPatchVersion = BACnetStack_GetAPIPatchVersion;
    bacnetStack.GetAPIBuildVersion = BACnetStack_GetAPIBuildVersion;
    bacnetStack.Loop = BACnetStack_Loop;
    bacnetStack.AddDevice = BACnetStack_AddDevice;
    bacnetStack.RemoveDevice = BACnetStack_RemoveDevice;
    bacnetStack.SetServiceEnabled = BACnetStack_SetServiceEnabled;
    bacnetStack.SetCOVSettings = BACnetStack_SetCOVSettings;
    bacnetStack.AddNetworkPortObject = BACnetStack_AddNetworkPortObject;
    bacnetStack.AddVirtualNetwork = BACnetStack_AddVirtualNetwork;
    bacnetStack.AddDeviceToVirtualNetwork = BACnetStack_AddDeviceToVirtualNetwork;
    bacnetStack.UpdateVirtualNetworkNumber = BACnetStack_UpdateVirtualNetworkNumber;
    bacnetStack.UpdateDeviceInstance = BACnetStack_UpdateDeviceInstance;
    bacnetStack.AddObject = BACnetStack_AddObject;
    bacnetStack.RemoveObject = BACnetStack_RemoveObject;
    bacnetStack.SetPropertyEnabled = BACnetStack_SetPropertyEnabled;
    bacnetStack.SetPropertyWritable = BACnetStack_SetPropertyWritable;
    bacnetStack.SetPropertySubscribable = BACnetStack_SetPropertySubscribable;
    bacnetStack.ValueUpdated = BACnetStack_ValueUpdated;
    bacnetStack.SendIAm = BACnetStack_SendIAm;
    bacnetStack.SendIAmRouterToNetwork = BACnetStack_SendIAmRouterToNetwork;
    bacnetStack.SendRegisterForeignDevice = BACnetStack_SendRegisterForeignDevice;
    printf("bacnet version:%d.%d.%d.%d\n", static_cast<int>(bacnetStack.GetAPIMajorVersion()),
           static_cast<int>(bacnetStack.GetAPIMinorVersion()), static_cast<int>(bacnetStack.GetAPIPatchVersion()),
           static_cast<int>(bacnetStack.GetAPIBuildVersion()));
    // Connect gives 0 on failure and startup goes on regardless: the callbacks are still
    // registered, and the first send tries to open the socket again.
    bacnet_udp.sockFd = bacnet_udp.Connect(bacnet_udp.port);
    LOG_INFO("+++++++++++Bacnet udp sockFd:%d,port:%d ok", bacnet_udp.sockFd, bacnet_udp.port);
    LOG_INFO("BACnet transport %s udp:%u socket:%d", bacnet_udp.m_connected ? "ready" : "failed",
             static_cast<unsigned>(bacnet_udp.port), bacnet_udp.sockFd);
    BACnetStack_RegisterCallbackReceiveMessage(CallbackReceiveMessage);
    BACnetStack_RegisterCallbackSendMessage(CallbackSendMessage);
    BACnetStack_RegisterCallbackGetSystemTime(CallbackGetSystemTime);
}
