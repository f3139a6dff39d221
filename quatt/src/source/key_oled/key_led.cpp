// Single key and status LED (see key_led.h).
#include "key_oled/key_led.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board/board.h"
#include "board/boardDb.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/uart2.h"
#include "group/group.h"
#include "key/key_machine.h"
#include "platform/command.h"
#include "platform/gpio.h"
#include "platform/paths.h"
#include "platform/test_knobs.h"
#include "scene/scene.h"
#include "ota/ota_core.h"

namespace {

constexpr int kLedPin = 122;
constexpr int kKeyPin = 123;
// These three values go into the project records and the interfaces file, and the gateway also
// into the resolver file and the route. The gateway must stay inside the network given by address
// and mask.
constexpr const char* kStaticIp = "10.10.10.100";
constexpr const char* kStaticMask = "255.255.255.0";
constexpr const char* kStaticGw = "10.10.10.1";

// An unreadable key counts as released; its error is printed once until it reads again.
std::atomic<bool> key_error_reported{false};
bool key_pressed() {
    int err = 0;
    int v = plat_gpio_read(kKeyPin, &err);
    if (v < 0) {
        // exchange returns the former value, so only the first failure in a row prints. A
        // successful read sets the flag back.
        if (!key_error_reported.exchange(true))
            printf("[%s][%d]open %s error:%s\n", "read_key_value_raw", __LINE__,
                   plat_gpio_path(kKeyPin, "value").c_str(), strerror(err));
        return false;
    }
    key_error_reported.store(false);
    return v == 0;
}

// DIRECT ARC POWER to broadcast on channel 0, written at once.
void send_level(uint8_t level) {
    DaliWriteFrame_t f{};
    f.cmdFlag = 0;
    f.cmdHeader1 = 0xA3;
    f.cmdHeader2 = 0x3A;
    f.cmd = 0x1F02;
    // Counts the payload below: two channel bytes and one address and data pair. It must change
    // together with the array.
    f.dataLength = 4;
    const uint8_t payload[4] = {0x00, 0x00, 0xFE, level};
    memcpy(f.dataBuf, payload, sizeof payload);
    dali_bus_cmd_send(f);
}

void reboot() { ota_reboot(); }

// The steps do not depend on each other's success: a failed copy is logged and the rest still
// runs. The program file is moved into place before its service is enabled.
void set_dhcp_network() {
    if (board_copy_file("/etc/network/interfaces.d/DHCPNetwork", "/etc/network/interfaces.d/eth0") != 0)
        LOG_DEBUG("copy DHCPNetwork failed");
    delete_project_infor(4);
    add_project_infor(4, "dhcp", "");
    FLOG(HISTORY_TYPE_SYSTEM, "set network to dhcp!");
    board_move_file("/DALI/dhcpcd", "/usr/sbin/");
    plat_run({"systemctl", "enable", "dhcpcd"});
}

void set_static_network() {
    delete_project_infor(4);
    delete_project_infor(5);
    delete_project_infor(6);
    add_project_infor(4, "static", kStaticIp);
    add_project_infor(5, "netmask", kStaticMask);
    add_project_infor(6, "gw", kStaticGw);
    LOG_INFO("entry set static network!");
    FLOG(HISTORY_TYPE_SYSTEM, "set network to static!");
    char text[256];
    snprintf(text, sizeof text, "auto eth0\niface eth0 inet static\naddress %s\nnetmask %s\ngateway %s\n", kStaticIp,
             kStaticMask, kStaticGw);
    if (board_write_file("/etc/network/interfaces.d/eth0", text) != 0) perror("fwrite");
    // The resolver file, copied to /etc/ as well.
    if (write_ipv4_resolv_conf(kStaticGw) != 0)
        LOG_DEBUG("write resolv.conf failed");
    else if (board_copy_file("/resolv.conf", "/etc/resolv.conf") != 0)
        LOG_DEBUG("copy resolv.conf failed");
    plat_run({"route", "add", "default", "gw", kStaticGw});
}

void reset_clear(int number) {
    delete_group_frame(static_cast<uint8_t>(number), 0, 0xFF);
    delete_gear_scene(static_cast<uint8_t>(number), 0, 0xFF, 1);
}

bool bus_busy() { return gDaliCmdFlagObj.uartFrameFlag.load() != 0; }

// The database is cleared before the history entry and the network message, and the reboot comes
// last because nothing after it can be relied on to run.
void reset_finish() {
    reset_gw_clear_db();
    FLOG(HISTORY_TYPE_SYSTEM, "key Reset gateway !");
    makeFrameGwResetUdp();
    reboot();
}

// Gives the key machine its hardware and network actions as callbacks, so that it needs no
// knowledge of pins or files. Designated initialisers must stay in the order in which the
// structure declares its fields.
key_profile_t key_profile() {
    return {.pressed = key_pressed, .led = contrl_led_status, .send_level = send_level,
            .set_dhcp = set_dhcp_network, .set_static = set_static_network, .reset_clear = reset_clear,
            .bus_busy = bus_busy, .reset_finish = reset_finish, .reboot = reboot, .trace = append_history,
            .trace_file = __FILE__, .history = printf_log, .history_type = HISTORY_TYPE_SYSTEM,
            .dhcp_rule = &key_dhcp_after_hold};
}

void put_key_line(int level) { plat_gpio_write(kKeyPin, level); }

// A key step acts as the panel, as the front panel's keys do.
void panel_step() {
    // The former source is put back after the step, so that work outside it is not attributed to
    // the panel.
    const uint8_t previous = dali_control_source_set(DALI_CONTROL_SOURCE_PANEL);
    key_led_handl();
    dali_control_source_set(previous);
}

// Covers the comparison, the write and the update of led_written as one unit. Otherwise two
// threads could leave the remembered value different from the line.
std::mutex led_mutex;
int led_written = -1;  // the value last written, -1 unknown
std::atomic<int> led_calls{0};

}  // namespace

void contrl_led_status(uint8_t value) {
    if (board_common_infor.boardBusType != ONE_BUS) return;
    const int v = value ? 1 : 0;
    std::lock_guard<std::mutex> lk(led_mutex);
    if (led_written == v) return;
    int err = plat_gpio_write(kLedPin, v);
    if (err == 0) {
        led_written = v;
        return;
    }
    // After a failed write the state of the line is unknown, so the next call writes again even if
    // it asks for the same value.
    led_written = -1;
    printf(err == ENOENT || err == EACCES ? "Failed to open gpio value for writing!\n" : "Failed to write value!\n");
}

int entry_system_led() {
    // 0 off, 5 on, 10 one cycle done: 11 calls a cycle.
    int c = led_calls.fetch_add(1);
    // Call numbers run from 0. The blink ends at call 329: 329 % 11 is 10 and 330 / 11 is 30. The
    // counter then returns to 0, so the blink can be run again.
    int phase = c % 11;
    if (phase == 0) contrl_led_status(0);
    if (phase == 5) contrl_led_status(1);
    if (phase == 10 && (c + 1) / 11 >= 30) {
        led_calls.store(0);
        return 1;
    }
    return 0;
}

void key_led_init() {
    LOG_INFO("gpio_init....");
    // A failed export is reported and otherwise ignored, because a pin exported earlier fails here
    // as well and can still be used.
    if (plat_gpio_export(kLedPin) != 0) printf("gpio%d is existed!\n", kLedPin);
    if (int e = plat_gpio_direction(kLedPin, "out")) printf("gpio%d direction: %s\n", kLedPin, strerror(e));
    if (board_common_infor.boardBusType == ONE_BUS) {
        // Writes the line directly and leaves led_written alone; contrl_led_status(1) below is
        // what records the value.
        if (int e = plat_gpio_write(kLedPin, 1)) printf("gpio%d value: %s\n", kLedPin, strerror(e));
    }
    if (plat_gpio_export(kKeyPin) != 0) printf("gpio%d is existed!\n", kKeyPin);
    if (int e = plat_gpio_direction(kKeyPin, "in")) printf("gpio%d direction: %s\n", kKeyPin, strerror(e));
    contrl_led_status(1);
    // Started last, once both pins have been set up, since the thread reads the key from then on.
    key_thread_start(put_key_line, panel_step);
}

void key_led_handl() {
    // A static local is initialised once, even with several threads, so the machine is configured
    // before its first step and not again. The comma expression merely supplies a value to store.
    static const int configured = (key_machine_configure(key_profile()), 0);
    (void)configured;
    key_machine_step();
}
