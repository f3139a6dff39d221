// System and maintenance commands of the single-bus program: project binding, the radio channel
// list, identify, restart and reset, clearing a device's DALI groups or scenes, and the URLs of
// the log and database services.
#pragma once
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

// A command family (see mqtt_handle.h): "addGwToProject" and the system tail.
uint8_t mqtt_handle_system_cmd(int fd, cJSON* root, cJSON* msgIdItem, const char* msgid, const char* gwSn,
                               const char* cmd);

// Letters, digits and "-._~" stay, every other byte becomes "%XX"; the output stops where the
// next piece would not fit.
void mqtt_url_encode_path_segment(const char* text, char* out, size_t size);
// "http://<address>:8080/GatewayDb/download/<archive name>?token=<a new download token>"; false
// (buf empty, *why the reason when given) when no token could be issued.
bool mqtt_make_gateway_db_download_url(char* buf, size_t size, const char** why = nullptr);
// "http://<address>:8080/GatewayDb/upload/?token=<a new upload token>"; false as above.
bool mqtt_make_gateway_db_upload_url(char* buf, size_t size, const char** why = nullptr);
// Sends {"cmd": replyName, "gwSn", "msgId", "url"} with the log archive URL (and a new log
// token), or "ack" false with "gateway ip is invalid" when the gateway has no usable address, or
// with the reason when no token could be issued.
void mqtt_reply_gateway_log_url(int fd, const char* gwSn, const cJSON* msgIdItem, const char* replyName);
