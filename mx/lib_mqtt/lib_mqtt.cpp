// Wrapper over the synchronous Paho MQTT client and the client's own log "/mqttClient.log".
#include "lib_mqtt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <MQTTClient.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/paths.h"
#include "platform/text.h"

namespace {

// Keeps a single cloud connection in one static record and hands its address out as the handle.
// mqtt_init creates the client, sets the callbacks and connects; mqtt_reconnect uses the same
// stored options again, and mqtt_lib_destroy ends the client. Incoming messages arrive on a
// library thread through msgarrvd, which marks that thread so that mqtt_lib_publish does not wait
// there for a delivery. The functions report through printf_mqtt_client_log, whose mutex keeps
// lines from several threads apart.
struct client_info_t {
    MQTTClient client = nullptr;
    MQTTClient_connectOptions conn_opts = MQTTClient_connectOptions_initializer;
    char username[100] = {};
    char password[100] = {};
    mqtt_recv_cb recv = nullptr;
    mqtt_lost_cb lost = nullptr;
};

// There is one record, so a second mqtt_init overwrites the first connection's state. The earlier
// handle has to be destroyed before that.
client_info_t g_info;
// One flag per thread: a publish on another thread still waits for its delivery while a message
// callback is running.
thread_local bool t_in_callback = false;
std::mutex g_log_mu;
constexpr off_t kLogLimit = 102400;

int msgarrvd(void* ctx, char* topic, int, MQTTClient_message* m) {
    auto* info = static_cast<client_info_t*>(ctx);
    // An MQTT payload has a length but no closing zero byte. The copy adds one, so the callback
    // may treat the payload as a C string, while payloadlen still tells the true length if zero
    // bytes occur inside.
    std::string text(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    // Must be set before recv runs, because recv may publish a reply from this very thread.
    t_in_callback = true;
    if (info->recv) info->recv(topic, text.c_str(), m->payloadlen);
    t_in_callback = false;
    // The library leaves both the message and the topic to the callback once it returns 1, so both
    // are freed here. recv must copy what it wants to keep.
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic);
    return 1;
}

// Nothing to do on delivery: mqtt_lib_publish waits for its own token instead.
void delivered(void*, MQTTClient_deliveryToken) {}

// Reports the loss and passes it on without connecting again; that is left to a call of
// mqtt_reconnect. The library may give no cause, and mqtt_init accepts a null lost.
void connlost(void* ctx, char* cause) {
    MQTT_LOG(MQTT_LOG_URGENT, "mqtt connection lost:%s", cause ? cause : "");
    auto* info = static_cast<client_info_t*>(ctx);
    if (info->lost) info->lost();
}

const char* level_name(int level) {
    static const char* const names[] = {"DEBUG", "INFO", "URGENT"};
    // There is no range check here: the caller must have limited level to 0..2, as
    // printf_mqtt_client_log does.
    return names[level];
}

}  // namespace

bool mqtt_on_receive_thread() { return t_in_callback; }

void printf_mqtt_client_log(const char* file, int line, int level, const char* format, ...) {
    // Keeps level_name inside its three names; a message with another level is dropped.
    if (level < 0 || level > 2) return;
    char msg[1024];
    va_list ap;
    va_start(ap, format);
    // A longer message is cut to 1023 characters.
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    const char* base = std::strrchr(file, '/');
    base = base ? base + 1 : file;
    time_t now = time(nullptr);
    struct tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    // Held from the console line to the close, so the size check, the deletion and the append of
    // one thread are not mixed with those of another.
    std::lock_guard<std::mutex> lk(g_log_mu);
    printf("[%-6s][%s][%s][%d]:%s\n", level_name(level), stamp, base, line, msg);
    const std::string path = plat_path("/mqttClient.log");
    struct stat st{};
    // The log is not rotated: once it is larger than 102400 bytes it is deleted, and the open
    // below starts a new one. The check comes before the write, so the file can pass the limit by
    // the last line written.
    if (stat(path.c_str(), &st) == 0 && st.st_size > kLogLimit) unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char out[1200];
    int n = snprintf(out, sizeof out, "[%s][%-6s][%s][%d] :%s\n", stamp, level_name(level), base, line, msg);
    if (n > 0) {
        // snprintf returns the length the line would have had. If that were 1300, only 1199
        // characters are in the buffer, and writing 1300 would read past its end.
        size_t len = std::min(static_cast<size_t>(n), sizeof out - 1);
        if (write(fd, out, len) < 0) {
        }
        // Forces the line to storage, so that it can outlive a power cut right afterwards.
        fsync(fd);
    }
    close(fd);
}

MQTT_HANDLE mqtt_init(const char* clientId, const char* addr, const char* username, const char* password,
                      mqtt_recv_cb recv, mqtt_lost_cb lost) {
    // lost, username and password may be missing; the client id, the address and recv may not.
    if (!clientId || !addr || !recv || !clientId[0] || !addr[0]) {
        MQTT_LOG(MQTT_LOG_URGENT, "mqtt init faile parameter invalid");
        return nullptr;
    }
    client_info_t& info = g_info;
    // Clears everything from an earlier connection, so an old user name or password cannot be used
    // when this call brings none.
    info = client_info_t{};
    int rc = MQTTClient_create(&info.client, addr, clientId, MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTCLIENT_SUCCESS) {
        MQTT_LOG(MQTT_LOG_URGENT, "Failed to create client, return code %d", rc);
        info.client = nullptr;
        return nullptr;
    }
    info.recv = recv;
    info.lost = lost;
    // The callbacks have to be set while the client is still unconnected, and setting them makes
    // the library run its own receive thread. &info comes back as ctx, which is fine because
    // g_info is static.
    rc = MQTTClient_setCallbacks(info.client, &info, connlost, msgarrvd, delivered);
    if (rc != MQTTCLIENT_SUCCESS) {
        MQTT_LOG(MQTT_LOG_URGENT, "Failed to set callbacks, return code %d", rc);
        MQTTClient_destroy(&info.client);
        return nullptr;
    }
    info.conn_opts.keepAliveInterval = 60;
    // A clean session makes the broker forget the subscriptions when the connection ends, so
    // topics must be subscribed again after mqtt_reconnect.
    info.conn_opts.cleansession = 1;
    if (username && username[0]) {
        // The options hold only a pointer, so the text is copied into the record first. That lets
        // mqtt_reconnect use it long after the caller's string is gone. The copy is limited to the
        // 100-byte field.
        safe_str_copy(info.username, sizeof info.username, username);
        info.conn_opts.username = info.username;
    }
    if (password && password[0]) {
        safe_str_copy(info.password, sizeof info.password, password);
        info.conn_opts.password = info.password;
    }
    rc = MQTTClient_connect(info.client, &info.conn_opts);
    if (rc != MQTTCLIENT_SUCCESS) {
        MQTT_LOG(MQTT_LOG_URGENT, "mqtt Failed to connect, return code %d", rc);
        // Destroying the client also sets info.client to null, so a failed start leaves nothing
        // that could be used as connected.
        MQTTClient_destroy(&info.client);
        return nullptr;
    }
    return &info;
}

// Makes one attempt with the stored options and does not retry. A null handle or a destroyed
// client gives -1 before the library is called.
int mqtt_reconnect(MQTT_HANDLE h) {
    auto* info = static_cast<client_info_t*>(h);
    if (!info || !info->client) return -1;
    int rc = MQTTClient_connect(info->client, &info->conn_opts);
    if (rc != MQTTCLIENT_SUCCESS) {
        MQTT_LOG(MQTT_LOG_INFO, "mqtt Failed to connect, return code %d", rc);
        return -1;
    }
    return 0;
}

int mqtt_client_subscribe(MQTT_HANDLE h, const char* topic, int qos) {
    auto* info = static_cast<client_info_t*>(h);
    if (!info || !topic) {
        MQTT_LOG(MQTT_LOG_URGENT, "mqtt subscribe faile, parameter invalid");
        return -1;
    }
    int rc = MQTTClient_subscribe(info->client, topic, qos);
    if (rc != MQTTCLIENT_SUCCESS) {
        MQTT_LOG(MQTT_LOG_URGENT, "mqtt Failed to subscribe, return code %d", rc);
        return -1;
    }
    return 0;
}

int mqtt_lib_publish(MQTT_HANDLE h, const char* topic, const char* message, int length, int qos) {
    auto* info = static_cast<client_info_t*>(h);
    if (!info || !info->client || !topic || !message) return -1;
    MQTT_LOG(MQTT_LOG_INFO, "send topic:%s\n", topic);
    MQTTClient_message m = MQTTClient_message_initializer;
    m.payload = const_cast<char*>(message);
    m.payloadlen = length;
    m.qos = qos;
    m.retained = 0;
    MQTTClient_deliveryToken token = 0;
    int rc = MQTTClient_publishMessage(info->client, topic, &m, &token);
    if (rc != MQTTCLIENT_SUCCESS) {
        MQTT_LOG(MQTT_LOG_INFO, "mqtt Failed to publish message, return code %d\n", rc);
        return -1;
    }
    // The acknowledgement is read by the receive thread: waiting on it from there would only
    // ever end in the time-out, so a reply from a cloud command is left to the library.
    if (t_in_callback || qos == 0) return 0;
    // A time-out gives -1 although the library already has the message, so it may still arrive; a
    // caller that sends again may cause a duplicate.
    rc = MQTTClient_waitForCompletion(info->client, token, 2000);
    if (rc != MQTTCLIENT_SUCCESS) {
        MQTT_LOG(MQTT_LOG_INFO, "mqtt Failed to publish message, return code %d\n", rc);
        return -1;
    }
    return 0;
}

void mqtt_lib_destroy(MQTT_HANDLE h) {
    auto* info = static_cast<client_info_t*>(h);
    if (!info || !info->client) {
        MQTT_LOG(MQTT_LOG_URGENT, "mqtt destroy faile, parameter invalid");
        return;
    }
    // Gives messages in flight up to 2 seconds. A failed disconnect is only logged, and the client
    // is destroyed all the same.
    int rc = MQTTClient_disconnect(info->client, 2000);
    if (rc != MQTTCLIENT_SUCCESS) MQTT_LOG(MQTT_LOG_INFO, "mqtt Failed to disconnect, return code %d", rc);
    MQTTClient_destroy(&info->client);
    // With a null client, later calls of mqtt_reconnect and mqtt_lib_publish return -1, and a
    // second destroy only logs.
    info->client = nullptr;
    // explicit_bzero is used because a plain memset of memory not read again may be dropped by the
    // compiler.
    explicit_bzero(info->password, sizeof info->password);
}
