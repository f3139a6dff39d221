// RS-485 relays and the short control format (see rs485.h).
#include "board/rs485.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "board/channel.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/serial_port.h"
#include "device/device_control.h"
#include "mqttServer/mqtt_server.h"
#include "platform/owners.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

// Runs one detached reader thread per serial port, turns received bytes into light control,
// reports them over MQTT and writes frames out for callers. RS485InitGloable opens each port and
// stores its descriptor in the atomic fd, which the reader and rs485_write share; -1 there means
// closed. A reader polls, reads, passes the bytes to relay_control_apply, which splits them with
// relay_control_parse, and then publishes the same bytes. After a fault the reader itself closes
// and reopens the port, and writes fail until a new descriptor is stored.
struct rs485_port_t {
    const char* path;
    const char* name;  // "RS485A" / "RS485B"
    std::atomic<int> fd{-1};
};
rs485_port_t Rs485A{"/dev/ttyS3", "RS485A"};
rs485_port_t Rs485B{"/dev/ttyS4", "RS485B"};

// Data-point mask and the bytes of the control block the property uses.
bool property_of(uint8_t code, uint32_t* mask, size_t* used) {
    // The used count is the index of the property's last byte plus one, since the block is always
    // sent from its start: colour ends at byte 24, so it needs 25 bytes, and the whole message 7 +
    // 25 = 32.
    switch (code) {
    case 20: *mask = 0x01; *used = 1; return true;     // on/off [0]
    case 21: *mask = 0x20; *used = 6; return true;     // white [5]
    case 22: *mask = 0x02; *used = 3; return true;     // level [1..2]
    case 23: *mask = 0x08; *used = 5; return true;     // kelvin [3..4]
    case 24: *mask = 0x2000; *used = 25; return true;  // colour [13..24]
    case 27: *mask = 0x40; *used = 7; return true;     // amber [6]
    default: return false;                             // 25, 26 and others control nothing
    }
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so a signal doesn't shorten or restart the
    // wait. 1500 ms starts as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int open_port(const char* path) {
    // O_NONBLOCK keeps the open from waiting for a carrier; it is cleared below so that later
    // writes block until the bytes are accepted. O_NOCTTY keeps the line from becoming the
    // controlling terminal.
    int fd = open(plat_path(path).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        printf("Can't Open Serial Port\n");
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        printf("fcntl failed!\n");
        close(fd);
        return -1;
    }
    return fd;
}

bool set_port(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // With VMIN and VTIME at 0 a read returns at once with what is there. The waiting is done by
    // poll, so 0 bytes after POLLIN means a closed line.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, B9600) != 0 || cfsetospeed(&t, B9600) != 0) return false;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

void publish_report(const char* cmd, const char* type, const uint8_t* bytes, size_t n) {
    cjson_ptr root(cJSON_CreateObject());
    if (!root) return;
    char msgid[64] = {};
    make_msgid(msgid);
    cJSON_AddStringToObject(root.get(), "cmd", cmd);
    // A null type leaves the field out of the report.
    if (type) cJSON_AddStringToObject(root.get(), "type", type);
    cJSON_AddStringToObject(root.get(), "msgId", msgid);
    cJSON_AddStringToObject(root.get(), "data", hex_digits(bytes, n).c_str());
    cJSON_AddBoolToObject(root.get(), "ack", 1);
    // cJSON_Print allocates the text, so it is released with cJSON_free after publishing; the tree
    // is freed by root.
    char* out = cJSON_Print(root.get());
    if (!out) return;
    mqtt_publish(mqtt_server_public.clientSubTopic, out, static_cast<int>(strlen(out)), 0, 0);
    cJSON_free(out);
}

// One reader per port. A hang-up or a closed line is not "nothing read": the port is reopened
// with the MCU link's back-off (1 s, 2 s, 4 s, then every 5 s) instead of spinning.
void rs485_handle(rs485_port_t* port) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    // Blocked for this thread alone, so alarms of the process don't interrupt its poll and read.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    uint8_t buf[600];
    uint32_t attempts = 0;
    for (;;) {
        int fd = port->fd.load();
        if (fd < 0) {
            // The wait comes before the attempt, so a faulty port is first retried after 1 s.
            // attempts returns to 0 only once the port is both open and configured.
            sleep_ms(static_cast<int>(serial_backoff_ms(attempts)));
            ++attempts;
            fd = open_port(port->path);
            if (fd >= 0 && !set_port(fd)) {
                close(fd);
                fd = -1;
            }
            if (fd < 0) continue;
            attempts = 0;
            port->fd.store(fd);
            FLOG(HISTORY_TYPE_INFO, "%s port reopened", port->name);
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 5000);
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        // Stays -1 when poll fails or reports a hang-up without data, so these cases reach the
        // fault path as well.
        ssize_t n = -1;
        if (r > 0 && (p.revents & POLLIN)) {
            std::memset(buf, 0, sizeof buf);
            n = read(fd, buf, 512);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            FLOG(HISTORY_TYPE_INFO, "%s port fault errno:%d; reopening", port->name, n < 0 ? errno : EIO);
            // Cleared before the close, so a write that loads fd from here on returns -1 instead
            // of using a number the kernel may give to another file.
            port->fd.store(-1);
            close(fd);
            continue;
        }
        printf("%s receive data len ....%d\n", port == &Rs485A ? "Rs485AFd" : "Rs485BFd", static_cast<int>(n));
        printf("%s\n", hex_text(buf, static_cast<size_t>(n)).c_str());
        // The lights are controlled first; the report follows whether or not the bytes held a
        // control message.
        relay_control_apply(buf, static_cast<size_t>(n));
        publish_report("RS485Report", port->name, buf, static_cast<size_t>(n));
    }
}

bool start_port(rs485_port_t& port, const char* uartName, const char* setError) {
    int fd = open_port(port.path);
    if (fd < 0) {
        printf("%s--->open %s error\n", "RS485InitGloable", uartName);
        return false;
    }
    if (!set_port(fd)) {
        printf("%s %s\n", "RS485InitGloable", setError);
        close(fd);
        return false;
    }
    // Stored before the thread starts, otherwise the reader would find -1 and begin with a
    // back-off and a second open.
    port.fd.store(fd);
    try {
        // The detached thread keeps a pointer to the port, which works because both ports are
        // globals.
        std::thread(rs485_handle, &port).detach();
    } catch (const std::system_error&) {
        return false;
    }
    printf("%s--->Create pthread %s Success!\n", "RS485InitGloable", &port == &Rs485A ? "rs485A_handle" : "rs485B_handle");
    return true;
}

}  // namespace

void relay_publish_report(const char* cmd, const char* type, const uint8_t* bytes, size_t n) {
    publish_report(cmd, type, bytes, n);
}

size_t relay_control_parse(const uint8_t* bytes, size_t len, relay_control_t* out) {
    // The shortest message is 7 header bytes plus one data byte. On a return of 0 nothing has been
    // written to out.
    if (!bytes || !out || len < 8) return 0;
    uint32_t mask = 0;
    size_t used = 0;
    if (!property_of(bytes[6], &mask, &used) || len < 7 + used) return 0;
    *out = relay_control_t{};
    // Two-byte fields come high byte first. 00 01 00 02 05 00 14 01 gives channel 1, type 2,
    // address 5, code 20 (on/off) with data 01, and returns 8.
    out->device.channel = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    out->device.mDevType = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    out->device.mDevAddr = bytes[4];
    out->dpid = mask;
    out->flag = out->device.mDevType == 0xFFFF ? CONTRL_CMD_BROADCAST : CONTRL_CMD_APP;
    std::memcpy(out->data, bytes + 7, used);
    return 7 + used;
}

void relay_control_apply(const uint8_t* bytes, size_t len) {
    relay_control_t c;
    for (size_t at = 0, n = 0; at < len; at += n) {
        n = relay_control_parse(bytes + at, len - at, &c);
        // Parsing stops at the first bytes that form no message, with no search for a later start.
        // A parsed message is at least 8 bytes long, so the loop always moves on: two on/off
        // messages are taken at 0 and 8.
        if (n == 0) return;
        uint16_t channels[BOARD_CHANNEL_MAX];
        const int count = get_board_channel_all(channels);
        bool listed = false;
        for (int i = 0; i < count; ++i) listed = listed || channels[i] == c.device.channel;
        // A message for an unlisted channel is skipped, but its length still counts, so the next
        // one is handled.
        if (listed) device_frame_deal(c.device, c.data, c.dpid, c.flag, CONTRL_BY_OBJCT_IDLE);
    }
}

int RS485InitGloable() {
    // The result for port A is not used: port B is started even when A fails.
    start_port(Rs485A, "UART3", "--->Set Port Error");
    return start_port(Rs485B, "UART4", "--->Set Port uart4 Error") ? 0 : -1;
}

int rs485_write(const uint8_t* frame, uint16_t size, int type) {
    // Size 0 returns before the port and frame are checked, so it gives 0 even for an unknown
    // type.
    if (size == 0) return 0;
    rs485_port_t* port = type == RS485A ? &Rs485A : type == RS485B ? &Rs485B : nullptr;
    if (!port || !frame) return -1;
    time_t now = time(nullptr);
    struct tm l{};
    localtime_r(&now, &l);
    printf("%02d-%02d %02d:%02d:%02d[%s][%s] :%s\n", l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec,
           "rs485_write", port->name, hex_text(frame, size).c_str());
    const int fd = port->fd.load();
    // A partial write counts as a failure. The flush below then drops output not yet sent, so that
    // the rest of a broken frame doesn't go out ahead of the next one.
    if (fd >= 0 && write(fd, frame, size) == static_cast<ssize_t>(size)) {
        printf("[%s][%s]--->size:%d\n", "rs485_write", port->name, size);
        return size;
    }
    printf("uart write overflow!\n");
    if (fd >= 0) tcflush(fd, TCOFLUSH);
    return -1;
}
