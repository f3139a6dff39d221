// Settings file of the cloud MQTT client (see mqtt_client.h).
#include "mqttClient/mqtt_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "app/mqtt_handle.h"
#include "board/board.h"
#include "common/log.h"
#include "dali/frame_ring.h"
#include "lib_mqtt.h"
#include "udp/multicast.h"

#include "platform/owners.h"
#include "platform/paths.h"
#include "platform/text.h"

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

// ---- the connection ----


mqtt_client_public_t mqtt_client_public{};

namespace {

// g_pub guards the client in use by publishers; g_life serialises creating, reconnecting and
// destroying it. A destroy first takes the client away from publishers, then tears it down
// without g_pub, so a receive callback waiting to publish never holds up the library's stop.
std::mutex g_pub;
void* g_current = nullptr;
std::mutex g_life;

// Work for the client thread: a replacement asked for from the receive thread (the library
// cannot stop a client from inside its own callback) and reconnection after a lost link.
std::mutex g_work_mu;
std::condition_variable g_work_cv;
void* g_pending_destroy = nullptr;
bool g_pending_init = false;
bool g_lost = false;
bool g_thread_started = false;

std::string sn_text() { return field(board_common_infor.boardSn); }

void recive_msg_callback(const char* topic, const char* payload, int length) {
    printf("get topic:%s\n msg:%s\n msglen:%d\n", topic, payload, length);
    frame_ring_kick_hold hold;  // what the command logs and reports wakes its readers at the end
    MqttMessageHandle(0, payload);
}

void connection_lost() {
    std::lock_guard<std::mutex> lk(g_work_mu);
    g_lost = true;
    g_work_cv.notify_all();
}

void announce() {
    const auto& b = board_common_infor;
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return;
    cJSON_AddStringToObject(root.get(), "cmd", "discoverRes");
    cJSON* data = cJSON_AddObjectToObject(root.get(), "data");
    if (!data) return;
    cJSON_AddStringToObject(data, "gwIp", field(b.ipAddr).c_str());
    cJSON_AddNumberToObject(data, "port", 1875);
    cJSON_AddStringToObject(data, "gwSn", field(b.boardSn).c_str());
    cJSON_AddStringToObject(data, "gwType", "FFFF");
    cJSON_AddStringToObject(data, "name", field(b.gwName).c_str());
    cJSON_AddStringToObject(data, "EmqLinkStatus", "success");
    cJSON_AddStringToObject(data, "gwIpMode", field(b.dhcpType) == "static" ? "static" : "dhcp");
    char* text = cJSON_Print(root.get());
    if (!text) return;
    send_frame_mulicast(reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)), 50569, 0);
    cJSON_free(text);
}

int subscribe(void* h) {
    char topic[128];
    snprintf(topic, sizeof topic, "/%s/server/publish/", sn_text().c_str());
    MQTT_LOG(MQTT_LOG_DEBUG, "client subscribe topic:%s", topic);
    LOG_INFO("client subscribe topic:%s", topic);
    if (mqtt_client_subscribe(h, topic, 0) != 0) return -1;
    MQTT_LOG(MQTT_LOG_DEBUG, "client subscribe successed!");
    LOG_INFO("client subscribe successed!");
    return 0;
}

void destroy_now(void* h) {
    std::lock_guard<std::mutex> life(g_life);
    {
        std::lock_guard<std::mutex> lk(g_pub);
        if (g_current == h) g_current = nullptr;
    }
    mqtt_lib_destroy(h);
}

void init_now() {
    std::lock_guard<std::mutex> life(g_life);
    {
        std::lock_guard<std::mutex> lk(g_work_mu);
        g_lost = false;
    }
    void* old;
    {
        std::lock_guard<std::mutex> lk(g_pub);
        old = g_current;
        g_current = nullptr;
    }
    if (old) mqtt_lib_destroy(old);
    auto& c = mqtt_client_public;
    c.handle = nullptr;
    LOG_INFO("cloud client connecting to %s as %s", field(c.serverAddr).c_str(), field(c.clientId).c_str());
    void* h = mqtt_init(field(c.clientId).c_str(), field(c.serverAddr).c_str(), field(c.username).c_str(),
                        field(c.passwd).c_str(), recive_msg_callback, connection_lost);
    if (!h) {
        LOG_INFO("init error");
        printf("init error\n");
        return;
    }
    {
        std::lock_guard<std::mutex> lk(g_pub);
        g_current = h;
    }
    c.handle = h;
    if (subscribe(h) != 0) {
        LOG_INFO("subscribe error");
        printf("subscribe error\n");
        return;
    }
    snprintf(c.pushTopic, sizeof c.pushTopic, "/%s/client/reciver/", sn_text().c_str());
    announce();
}

// One reconnection attempt of the current client; true once it is connected and subscribed.
bool reconnect_now() {
    std::lock_guard<std::mutex> life(g_life);
    void* h;
    {
        std::lock_guard<std::mutex> lk(g_pub);
        h = g_current;
    }
    if (!h) return true;  // replaced or gone: nothing to restore
    if (mqtt_reconnect(h) != 0) return false;
    subscribe(h);
    LOG_INFO("cloud client reconnected");
    return true;
}

void client_thread() {
    int backoff_s = 1;
    std::unique_lock<std::mutex> lk(g_work_mu);
    for (;;) {
        g_work_cv.wait(lk, [] { return g_pending_destroy || g_pending_init || g_lost; });
        void* old = g_pending_destroy;
        bool init = g_pending_init;
        g_pending_destroy = nullptr;
        g_pending_init = false;
        if (old || init) {
            lk.unlock();
            if (old) destroy_now(old);
            if (init) init_now();
            lk.lock();
            backoff_s = 1;
            continue;
        }
        lk.unlock();
        bool ok = reconnect_now();
        lk.lock();
        if (ok) {
            g_lost = false;
            backoff_s = 1;
            continue;
        }
        // Try again later, unless a replacement comes first.
        g_work_cv.wait_for(lk, std::chrono::seconds(backoff_s), [] { return g_pending_destroy || g_pending_init; });
        if (backoff_s < 30) backoff_s *= 2;
    }
}

void ensure_thread() {
    // Caller holds g_work_mu.
    if (g_thread_started) return;
    g_thread_started = true;
    std::thread(client_thread).detach();
}

void post(void* destroy, bool init) {
    std::lock_guard<std::mutex> lk(g_work_mu);
    ensure_thread();
    if (destroy) g_pending_destroy = destroy;
    if (init) g_pending_init = true;
    g_work_cv.notify_all();
}

}  // namespace

// The connection opens on the client thread: a broker that does not answer holds up neither
// the command that set it nor the other commands behind it, and a command that came over the
// cloud link itself may replace that link.
int mqtt_client_init() {
    post(nullptr, true);
    return 0;
}

void mqtt_destroy(void* handle) {
    if (!handle) {
        MQTT_LOG(MQTT_LOG_URGENT, "mqtt destroy faile, parameter invalid");
        return;
    }
    if (mqtt_on_receive_thread()) {
        // Stop publishing through it now; the teardown runs once the callback has returned.
        {
            std::lock_guard<std::mutex> lk(g_pub);
            if (g_current == handle) g_current = nullptr;
        }
        post(handle, false);
        return;
    }
    destroy_now(handle);
}

int mqtt_client_publish(void* handle, const char* topic, const char* message, int length, int qos) {
    std::lock_guard<std::mutex> lk(g_pub);
    if (!handle || handle != g_current) return -1;
    return mqtt_lib_publish(handle, topic, message, length, qos);
}

void mqtt_infor_init() {
    const std::string path = plat_path("/ClientMqttInfor.json");
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return;  // no cloud settings yet: nothing to open
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    cjson_ptr o(cJSON_Parse(text.c_str()));
    if (!o) return;
    auto take = [&](const char* key, char* dst, size_t size) {
        const cJSON* v = cJSON_GetObjectItem(o.get(), key);
        if (cJSON_IsString(v) && v->valuestring) safe_str_copy(dst, size, v->valuestring);
    };
    auto& c = mqtt_client_public;
    take("username", c.username, sizeof c.username);
    take("passwd", c.passwd, sizeof c.passwd);
    take("serverAddr", c.serverAddr, sizeof c.serverAddr);
    take("port", c.port, sizeof c.port);
    take("clientId", c.clientId, sizeof c.clientId);
    if (std::strlen(c.clientId) < 2) safe_str_copy(c.clientId, sizeof c.clientId, sn_text().c_str());
    if (std::strlen(c.serverAddr) < 2) return;  // no broker known
    c.flag = 1;
    post(nullptr, true);
}
