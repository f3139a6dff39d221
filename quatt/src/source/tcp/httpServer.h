// HTTP database and log server of the four-channel program: the shared server (http/http_server.h)
// with /DALI, its type words and /DALI/log, and the names the MQTT export commands hand out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Starts the server on port 8080 once; later calls do nothing.
void http_server_init();
// At start-up, before any database is opened: a restore that the process ended inside is
// finished or undone, and what interrupted restores left is removed.
void http_server_recover();
// "<type>_<name>_<serial>_<YYYYMMDD>.tar" into buf.
void http_make_gateway_tar_name(char* buf, size_t size);
// The current log archive name "<serial>_log_<YYYYMMDDhhmmss>.tar" into buf; 0, or -1 when it is
// not a valid log archive name.
int http_prepare_gateway_log_download(char* buf, size_t size);
// True for exactly the serial prefix, "_log_", 14 digits and ".tar".
bool http_is_gateway_log_name(const std::string& name);
// The type an uploaded archive's gateway.db must carry.
std::string http_gateway_own_type();
