// Thin wrapper over the synchronous Paho MQTT client: one cloud connection, its log file.
#pragma once

using MQTT_HANDLE = void*;
using mqtt_recv_cb = void (*)(const char* topic, const char* payload, int length);
using mqtt_lost_cb = void (*)();

// Creates, configures and connects the client; nullptr on any failure (already logged).
MQTT_HANDLE mqtt_init(const char* clientId, const char* addr, const char* username, const char* password,
                      mqtt_recv_cb recv, mqtt_lost_cb lost);
// Connects an existing client again after its connection was lost; 0 or -1.
int mqtt_reconnect(MQTT_HANDLE h);
int mqtt_client_subscribe(MQTT_HANDLE h, const char* topic, int qos);
// Publishes and, off the receive thread, waits up to 2 s for delivery; 0 or -1.
int mqtt_lib_publish(MQTT_HANDLE h, const char* topic, const char* message, int length, int qos);
void mqtt_lib_destroy(MQTT_HANDLE h);
// True on the library's receive thread (inside the message callback).
bool mqtt_on_receive_thread();

enum { MQTT_LOG_DEBUG = 0, MQTT_LOG_INFO = 1, MQTT_LOG_URGENT = 2 };
void printf_mqtt_client_log(const char* file, int line, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
#define MQTT_LOG(level, ...) printf_mqtt_client_log(__FILE__, __LINE__, level, __VA_ARGS__)
