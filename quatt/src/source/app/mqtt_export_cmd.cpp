// Database export and import and log download over MQTT (see mqtt_export_cmd.h).
#include "app/mqtt_export_cmd.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "http/http_server.h"
#include "mqttServer/mqtt_report.h"
#include "platform/owners.h"
#include "tcp/httpServer.h"

namespace {

constexpr int kHttpPort = 8080;

// The length is bounded by the field size, so an address that fills the whole array without a
// terminator is still read correctly. An empty field gives "unknown", and the URLs are then still
// built, with that word in the host's place.
std::string address() {
    const char* ip = board_common_infor.ipAddr;
    const size_t n = strnlen(ip, sizeof board_common_infor.ipAddr);
    return n ? std::string(ip, n) : std::string("unknown");
}

// The caller keeps ownership of the reply; only the printed text is freed here. When printing
// fails, nothing is sent.
void send_reply(int client, cJSON* reply, uint8_t type) {
    char* out = cJSON_Print(reply);
    if (!out) return;
    sendMQTTdata(client, out, static_cast<int>(std::strlen(out)), type);
    cJSON_free(out);
}

std::string serial() { return std::string(board_common_infor.boardSn, strnlen(board_common_infor.boardSn, 33)); }

}  // namespace

void mqtt_url_encode_path_segment(const char* text, char* out, size_t size) {
    http_url_encode_path_segment(text, out, size);
}

// The reply object is created first and filled as the steps succeed. Any failure goes through
// refuse, which sends that same object and ends the command, so one call sends at most one reply.
void mqtt_handle_export_cmd(int client, const cJSON* msgIdJson, const char* msgid, uint8_t type, int code) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return;
    // Every code other than 88 and 89 counts as a log request here, in the token choice and in the
    // final else branch.
    const bool log = code != E_CMD_EXPORT_GATEWAY_DATA && code != E_CMD_IMPORT_GATEWAY_DATA;
    const char* res = code == E_CMD_DOWN_GATEWAY_LOG ? "downGatewayLogRes" : "exportGatewayDataRes";
    cJSON_AddStringToObject(o.get(), "cmd", res);
    cJSON_AddStringToObject(o.get(), "gwSn", serial().c_str());
    // The log's failure answer carries "ack":"failed", the others "ack":false.
    auto refuse = [&](const char* why) {
        if (msgIdJson) cJSON_AddStringToObject(o.get(), "msgId", msgid);
        if (log) cJSON_AddStringToObject(o.get(), "ack", "failed");
        else cJSON_AddBoolToObject(o.get(), "ack", false);
        if (why) cJSON_AddStringToObject(o.get(), "error", why);
        send_reply(client, o.get(), type);
    };
    char name[512], enc[768];
    // The log is prepared before a token is issued, so a failed preparation uses up no token. It
    // also fills name, which the log URL needs below.
    if (log && http_prepare_gateway_log_download(name, sizeof name) != 0) return refuse(nullptr);
    const char* why = nullptr;
    const std::string token = http_issue_token(
        code == E_CMD_EXPORT_GATEWAY_DATA ? HTTP_TOKEN_DATABASE : code == E_CMD_IMPORT_GATEWAY_DATA ? HTTP_TOKEN_UPLOAD
                                                                                                   : HTTP_TOKEN_LOG,
        &why);
    if (token.empty()) return refuse(why);
    char url[1024];
    if (code == E_CMD_EXPORT_GATEWAY_DATA) {
        http_make_gateway_tar_name(name, sizeof name);
        mqtt_url_encode_path_segment(name, enc, sizeof enc);
        std::snprintf(url, sizeof url, "http://%s:%d/GatewayDb/download/%s?token=%s", address().c_str(), kHttpPort,
                      enc, token.c_str());
    } else if (code == E_CMD_IMPORT_GATEWAY_DATA) {
        std::snprintf(url, sizeof url, "http://%s:%d/GatewayDb/upload/?token=%s", address().c_str(), kHttpPort,
                      token.c_str());
    } else {
        mqtt_url_encode_path_segment(name, enc, sizeof enc);
        std::snprintf(url, sizeof url, "%s:%d/log/%s?token=%s", address().c_str(), kHttpPort, enc, token.c_str());
        if (msgIdJson) cJSON_AddStringToObject(o.get(), "msgId", msgid);
        cJSON_AddStringToObject(o.get(), "url", url);
        send_reply(client, o.get(), type);
        return;
    }
    cJSON_AddStringToObject(o.get(), "url", url);
    if (msgIdJson) cJSON_AddStringToObject(o.get(), "msgId", msgid);
    cJSON_AddBoolToObject(o.get(), "ack", true);
    send_reply(client, o.get(), type);
}
