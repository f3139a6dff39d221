// Settings file of the cloud MQTT client (see mqtt_client.h).
#include "mqttClient/mqtt_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "platform/owners.h"
#include "platform/paths.h"

namespace {

template <size_t N>
std::string field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

}  // namespace

int mqtt_infor_write(mqtt_client_public_t infor) {
    cjson_ptr o(cJSON_CreateObject());
    if (!o) return -1;
    cJSON_AddStringToObject(o.get(), "username", field(infor.username).c_str());
    cJSON_AddStringToObject(o.get(), "passwd", field(infor.passwd).c_str());
    cJSON_AddStringToObject(o.get(), "serverAddr", field(infor.serverAddr).c_str());
    cJSON_AddStringToObject(o.get(), "port", field(infor.port).c_str());
    cJSON_AddStringToObject(o.get(), "clientId", field(infor.clientId).c_str());
    char* text = cJSON_Print(o.get());
    if (!text) return -1;
    // The login is in the file: only the program's user may read it.
    unique_fd fd(open(plat_path("/ClientMqttInfor.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() >= 0) {
        fchmod(fd.get(), 0600);
        const size_t n = std::strlen(text);
        size_t done = 0;
        while (done < n) {
            const ssize_t w = write(fd.get(), text + done, n - done);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
    }
    cJSON_free(text);
    return 0;
}
