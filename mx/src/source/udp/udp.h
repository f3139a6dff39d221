// UDP services of the single-bus program: its profile for the shared multicast protocol
// (udp/udp_multicast.h: settings in /multicastInfor.json, keys in /udpKeys.json, 16,384-byte
// datagrams, the single-bus discovery rules), the unicast listener on port 8586 and the
// discovery reply to clients of the built-in broker.
#pragma once
#include <atomic>
#include <cstdint>

#include "udp/udp_multicast.h"

struct mqtt_user_passwd_t;

// The profile this program hands to the protocol module.
udp_program_t mx_udp_program();
// Reads the key settings over the build's factory values and configures the protocol module
// with this program's profile. Start-up, before anything sends.
void udp_program_init();

// Opens the unicast listener (UDP port 8586, any address) and starts udp_thread_handle; on a
// socket or bind failure nothing is started.
void netip_udp_init();
// Body of the listener thread: takes each datagram, logs its sender and discards it, until
// udp_thread_flag is cleared.
void* udp_thread_handle(void* arg);
extern std::atomic<uint8_t> udp_thread_flag;

// Publishes a "discoverRes" carrying that login to one client of the built-in broker, on
// "/client/reciver/".
void send_gateway_infor_to_client(int client, const mqtt_user_passwd_t& login);
