// "getVersion" of the gateway family (see mqtt_version_cmd.h).
#include "app/mqtt_version_cmd.h"

#include <cstring>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/log.h"
#include "platform/owners.h"

// Answers "getVersion" with the two version strings held in board_common_infor, and returns 0 for
// a null or any other command name. The reply is built as a tree, printed, sent and freed; 1 is
// returned even when it could not be built, because the command was recognised.
uint8_t mqtt_handle_version_cmd(int ClientFd, cJSON*, cJSON* msgIdJson, const char*, const char*, const char* cmd) {
    if (!cmd || std::strcmp(cmd, "getVersion") != 0) return 0;
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return 1;
    cJSON_AddStringToObject(o.get(), "cmd", "getVersionRes");
    // Echoed only when it is text; a numeric id is left out.
    if (cJSON_IsString(msgIdJson)) cJSON_AddStringToObject(o.get(), "msgId", msgIdJson->valuestring);
    cJSON_AddStringToObject(o.get(), "gwSn", board_common_infor.boardSn);
    cJSON* data = cJSON_AddObjectToObject(o.get(), "data");
    if (data) {
        cJSON_AddStringToObject(data, "swVersion", board_common_infor.cpu_s_ver);
        cJSON_AddStringToObject(data, "fwVersion", board_common_infor.mcu_s_ver);
    }
    LOG_DEBUG("cpuVersion:%s", board_common_infor.cpu_s_ver);
    LOG_DEBUG("mcu_s_ver:%s", board_common_infor.mcu_s_ver);
    char* text = cJSON_Print(o.get());
    if (text) {
        sendMQTTdata(ClientFd, text, static_cast<int>(std::strlen(text)));
        cJSON_free(text);
    }
    return 1;
}
