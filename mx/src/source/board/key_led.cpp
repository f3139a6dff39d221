// Key and status LED (see key_led.h).
#include "board/key_led.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/network.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/mcu_frame.h"
#include "dali/uart.h"
#include "group/group.h"
#include "key/key_machine.h"
#include "platform/command.h"
#include "platform/paths.h"
#include "platform/test_knobs.h"
#include "scene/scene.h"
#include "ota/ota_core.h"

namespace {

constexpr int kLedPin = 44;
constexpr int kKeyPin = 11;
// Two resolvers written after the fixed gateway into the static-mode resolver file; a setting
// of this build.
const char* const kStaticNameServers[] = {"8.8.8.8", "114.114.114.114"};
constexpr const char* kStaticIp = "10.10.10.100";
constexpr const char* kStaticMask = "255.255.255.0";
constexpr const char* kStaticGw = "10.10.10.1";

std::string gpio_path(int pin, const char* leaf) {
    return plat_path("/sys/class/gpio/gpio" + std::to_string(pin) + "/" + leaf);
}

// A line that keeps failing reports once until it works again, not every 10 ms.
std::atomic<bool> read_error_reported{false};
std::atomic<bool> write_error_reported{false};

bool write_text(const std::string& path, const char* text, const char* open_err, const char* write_err) {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        if (!write_error_reported.exchange(true)) perror(open_err);
        return false;
    }
    size_t n = strlen(text);
    bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
    if (!ok && !write_error_reported.exchange(true)) perror(write_err);
    if (ok) write_error_reported.store(false);
    close(fd);
    return ok;
}

bool key_pressed() { return gpio_read(kKeyPin) == 0; }


// Sets proto, ipaddr and netmask inside the lan interface section, by option name, so a file
// laid out otherwise keeps its other lines. False when there is no lan section.
bool set_static_lan(std::string* text) {
    std::istringstream in(*text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    auto is_config = [](const std::string& l) {
        size_t p = l.find_first_not_of(" \t");
        return p != std::string::npos && l.compare(p, 7, "config ") == 0;
    };
    size_t start = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::istringstream ls(lines[i]);
        std::string a, b, c;
        ls >> a >> b >> c;
        if (a == "config" && b == "interface" && (c == "'lan'" || c == "\"lan\"" || c == "lan")) start = i;
    }
    if (start == lines.size()) return false;
    size_t end = start + 1;
    while (end < lines.size() && !is_config(lines[end])) ++end;
    const std::pair<const char*, std::string> want[] = {
        {"proto", "static"}, {"ipaddr", kStaticIp}, {"netmask", kStaticMask}};
    for (const auto& w : want) {
        std::string line = std::string("        option ") + w.first + " " + w.second;
        bool done = false;
        for (size_t i = start + 1; i < end; ++i) {
            std::istringstream ls(lines[i]);
            std::string a, b;
            ls >> a >> b;
            if (a == "option" && b == w.first) {
                lines[i] = line;
                done = true;
                break;
            }
        }
        if (!done) {
            size_t at = end;
            while (at > start + 1 && lines[at - 1].find_first_not_of(" \t") == std::string::npos) --at;
            lines.insert(lines.begin() + static_cast<long>(at), line);
            ++end;
        }
        if (std::strcmp(w.first, "ipaddr") == 0) LOG_INFO("set ip cmd :%s", line.c_str());
        if (std::strcmp(w.first, "netmask") == 0) LOG_INFO("set netmask cmd :%s", line.c_str());
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    *text = out;
    return true;
}

bool read_file_text(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

bool write_file_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    return static_cast<bool>(out);
}

void set_static_network() {
    delete_project_infor(4);
    add_project_infor(4, "static", "");
    LOG_INFO("entry set static network!");
    FLOG(HISTORY_TYPE_SYSTEM, "set network to static!");
    const std::string stat = plat_path("/etc/config/StaticNetwork");
    const std::string net = plat_path("/etc/config/network");
    if (access(stat.c_str(), F_OK) == 0) {
        copy_file(stat, net);
    } else {
        std::string text;
        if (read_file_text(plat_path("/etc/config/DHCPNetwork"), &text) && set_static_lan(&text) &&
            write_file_text(stat, text)) {
            plat_run({"route", "add", "default", "gw", kStaticGw});
            copy_file(stat, net);
        } else {
            LOG_INFO("set static network failed, configuration kept");
        }
    }
    std::string resolv = std::string("search lan\nnameserver ") + kStaticGw + "\n";
    for (const char* ns : kStaticNameServers) resolv += std::string("nameserver ") + ns + "\n";
    if (write_file_text(plat_path("/resolv.conf"), resolv)) copy_file(plat_path("/resolv.conf"), plat_path("/etc/resolv.conf"));
    plat_run({"route", "add", "default", "gw", kStaticGw});
}

void set_dhcp_network() {
    copy_file(plat_path("/etc/config/DHCPNetwork"), plat_path("/etc/config/network"));
    delete_project_infor(4);
    add_project_infor(4, "dhcp", "");
    FLOG(HISTORY_TYPE_SYSTEM, "set network to dhcp!");
}

std::atomic<int> led_count{0};

void put_key_line(int level) {
    write_text(gpio_path(kKeyPin, "value"), level ? "1" : "0", "key script", "key script");
}

}  // namespace

void reboot_device() { ota_reboot(); }

namespace {
bool ends_with_db(const char* name) {
    size_t n = strlen(name);
    return n > 3 && strcmp(name + n - 3, ".db") == 0;
}
}  // namespace

void remove_db_files(const char* dir) {
    const std::string d = plat_path(dir);
    if (DIR* h = opendir(d.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(h))
            if (ends_with_db(e->d_name)) names.push_back(e->d_name);
        closedir(h);
        const std::string base = std::string(dir) == "/" ? std::string("/") : std::string(dir) + "/";
        for (const auto& n : names) unlink(plat_path(base + n).c_str());
    }
}

void erase_gateway_files() {
    remove_db_files("/");
    unlink(plat_path("/gwProjUuid.json").c_str());
    unlink(plat_path("/mnt/energySql.db").c_str());
}

int gpio_export(int pin) {
    int fd = open(plat_path("/sys/class/gpio/export").c_str(), O_WRONLY);
    if (fd < 0) {
        LOG_INFO("Failed to open export for writing!");
        perror("Failed to open export for writing!");
        return -1;
    }
    std::string text = std::to_string(pin);
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) printf("gpio%d is existed!\n", pin);
    close(fd);
    return static_cast<int>(n < 0 ? 0 : n);
}

int gpio_direction(int pin, int dir) {
    return write_text(gpio_path(pin, "direction"), dir ? "out" : "in", "Failed to open gpio direction for writing!\n",
                      "Failed to set direction!\n")
               ? 0
               : -1;
}

int gpio_write(int pin, int value) {
    return write_text(gpio_path(pin, "value"), value ? "1" : "0", "Failed to open gpio value for writing!\n",
                      "Failed to write value!\n")
               ? 0
               : -1;
}

namespace {
// The key line is read every 10 ms: its value file stays open and is read from its start with
// pread, and once a second the path is checked to still name that file (a line unexported and
// exported again is a new file). At rest the key thread waits for an edge of the line where it
// gives them (see key_wait_edge); a plain value file is polled as its cadence says.
struct open_line {
    int pin = -1;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::chrono::steady_clock::time_point checked{};
};
std::mutex lines_mutex;
open_line open_lines[4];

void close_line(open_line& l) {
    if (l.fd >= 0) close(l.fd);
    l = open_line{};
}

// The open value file of pin (lines_mutex held), -1 when it cannot be opened.
int line_fd(int pin) {
    const auto now = std::chrono::steady_clock::now();
    open_line* slot = nullptr;
    for (auto& l : open_lines)
        if (l.pin == pin) slot = &l;
    const std::string path = slot && now - slot->checked < std::chrono::seconds(1) ? std::string() : gpio_path(pin, "value");
    if (slot && !path.empty()) {
        struct stat st{};
        if (stat(path.c_str(), &st) != 0 || st.st_dev != slot->dev || st.st_ino != slot->ino) close_line(*slot);
        else slot->checked = now;
    }
    if (slot && slot->fd >= 0) return slot->fd;
    if (!slot) {
        slot = &open_lines[0];
        for (auto& l : open_lines)
            if (l.pin < 0) {
                slot = &l;
                break;
            }
        close_line(*slot);
    }
    const int fd = open(path.empty() ? gpio_path(pin, "value").c_str() : path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    slot->pin = pin;
    slot->fd = fd;
    slot->dev = st.st_dev;
    slot->ino = st.st_ino;
    slot->checked = now;
    return fd;
}
}  // namespace

namespace {
// Edges of the key line, once known: -1 not yet asked, 0 none (a plain value file, or a line
// whose edge cannot be set), 1 both edges set on the sysfs value file named by dev and inode. A line
// exported again is a new file with its edge unset: it is set again.
int key_edges = -1;
dev_t key_edges_dev = 0;
ino_t key_edges_ino = 0;

// The key thread only: waits up to timeout_ms for an edge of the key line; false when the line
// gives none. A change since the last read of the value wakes it at once, so a press between
// the last step and this wait is not lost.
bool key_wait_edge(int timeout_ms) {
    int fd;
    {
        std::lock_guard<std::mutex> lk(lines_mutex);
        fd = line_fd(kKeyPin);
    }
    if (fd < 0) return false;
    if (key_edges == 0) return false;
    struct stat st{};
    if (fstat(fd, &st) != 0) return false;
    if (key_edges > 0 && (st.st_dev != key_edges_dev || st.st_ino != key_edges_ino)) key_edges = -1;
    if (key_edges < 0) {
        struct statfs fs{};
        const bool sysfs = fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == SYSFS_MAGIC;
        key_edges = sysfs && write_text(gpio_path(kKeyPin, "edge"), "both", "key edge", "key edge") ? 1 : 0;
        key_edges_dev = st.st_dev;
        key_edges_ino = st.st_ino;
        LOG_INFO("key line %s", key_edges ? "waits for edges" : "is polled");
        if (!key_edges) return false;
    }
    pollfd p{fd, POLLPRI | POLLERR, 0};
    if (poll(&p, 1, timeout_ms) < 0 && errno != EINTR) usleep(10 * 1000);
    return true;
}
}  // namespace

int gpio_read(int pin) {
    std::lock_guard<std::mutex> lk(lines_mutex);
    const int fd = line_fd(pin);
    if (fd < 0) {
        if (!read_error_reported.exchange(true)) perror("Failed to open gpio value for reading!\n");
        return -1;
    }
    char buf[4] = {};
    ssize_t n = pread(fd, buf, 3, 0);
    if (n <= 0) {
        for (auto& l : open_lines)
            if (l.fd == fd) close_line(l);  // opened again at the next read
        if (!read_error_reported.exchange(true)) perror("Failed to read value!\n");
        return -1;
    }
    read_error_reported.store(false);
    return atoi(buf);
}

namespace {
// The key thread asks for the LED on at every idle step, every 10 ms: a value the line already
// holds from the last write through here is not written again.
std::mutex led_mutex;
int led_written = -1;
}  // namespace

void contrl_led_status(uint8_t on) {
    const int v = on ? 1 : 0;
    std::lock_guard<std::mutex> lk(led_mutex);
    if (led_written == v) return;
    led_written = gpio_write(kLedPin, v) == 0 ? v : -1;
}

void sendBusData(uint8_t level) {
    const uint8_t payload[4] = {0x00, 0x01, 0xFE, level};
    uint8_t frame[16];
    size_t n = mcu_frame_pack(0xA1, 0x1A, 0x0601, payload, sizeof payload, frame, sizeof frame);
    if (n) uart_dali_write(frame, n);
}

int entry_system_led() {
    int c = led_count.fetch_add(1) + 1;
    if (c >= 50) {
        contrl_led_status(1);
        led_count.store(0);
        return 1;
    }
    contrl_led_status(c % 2 == 0 ? 1 : 0);
    return 0;
}

void key_led_init() {
    LOG_INFO("gpio_init....");
    gpio_export(kLedPin);
    gpio_direction(kLedPin, 1);
    gpio_write(kLedPin, 1);
    gpio_export(kKeyPin);
    gpio_direction(kKeyPin, 0);
    contrl_led_status(1);
    key_thread_start(put_key_line, key_step, key_wait_edge);
}

namespace {

void reset_begin() { gDaliCmdFlagObj.keyResetFlag.store(1); }

void reset_clear(int number) {
    delete_group_all_channel(number);
    delete_scene_all_channel(number);
}

bool bus_busy() { return gDaliCmdFlagObj.uartFrameFlag.load() != 0; }

void reset_finish() {
    erase_gateway_files();
    FLOG(HISTORY_TYPE_SYSTEM, "Reset gateway !");
    gDaliCmdFlagObj.keyResetFlag.store(0);
    copy_file(plat_path("/etc/config/DHCPNetwork"), plat_path("/etc/config/network"));
    makeFrameGwResetUdp();
    reboot_device();
}

key_profile_t key_profile() {
    return {.pressed = key_pressed, .led = contrl_led_status, .send_level = sendBusData, .set_dhcp = set_dhcp_network,
            .set_static = set_static_network, .reset_begin = reset_begin, .reset_clear = reset_clear,
            .bus_busy = bus_busy, .reset_finish = reset_finish, .reboot = reboot_device, .trace = append_history,
            .history = printf_log, .history_type = HISTORY_TYPE_SYSTEM, .dhcp_rule = &key_dhcp_after_pause,
            .reset_log_after_advance = true};
}

}  // namespace

void key_step() {
    static const int configured = (key_machine_configure(key_profile()), 0);
    (void)configured;
    key_machine_step();
}
