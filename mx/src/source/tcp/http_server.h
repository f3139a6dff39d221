// HTTP database and log server of the single-bus program: the shared server (http/http_server.h)
// with the root folder's databases, its type word and the log files, and the archive names the
// MQTT system commands hand out. http_server_init itself is declared in tcp/tcp_server.h.
#pragma once
#include <string>

// "<type>_<name>_<serial>_<YYYYMMDD>.tar".
std::string http_db_archive_name();
// "<serial>_log_<YYYYMMDDhhmmss>.tar".
std::string http_log_archive_name();
// The type an uploaded archive's gateway.db must carry: the stored type, or "ZEL".
std::string http_gateway_own_type();
