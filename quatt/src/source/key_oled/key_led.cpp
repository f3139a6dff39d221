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
#include <system_error>
#include <thread>

#include "board/board.h"
#include "board/boardDb.h"
#include "common/common.h"
#include "common/log.h"
#include "dali/dali_cmd.h"
#include "dali/uart2.h"
#include "group/group.h"
#include "platform/command.h"
#include "platform/gpio.h"
#include "platform/paths.h"
#include "platform/test_knobs.h"
#include "scene/scene.h"
#include "udp/udp_multicast.h"

namespace {

constexpr int kLedPin = 122;
constexpr int kKeyPin = 123;
constexpr const char* kStaticIp = "10.10.10.100";
constexpr const char* kStaticMask = "255.255.255.0";
constexpr const char* kStaticGw = "10.10.10.1";

enum key_state_e {
    KEY_IDLE = 0,
    KEY_DEBOUNCE = 1,
    KEY_PRESS = 2,
    KEY_RELEASED = 3,
    KEY_RAMP = 4,
    KEY_COUNT_FIVE = 5,
    KEY_SET_DHCP = 6,
    KEY_SET_STATIC = 7,
    KEY_RESET_HOLD = 8,
    KEY_RESET_CLEAN = 9,
    KEY_LONG_PRESS = 10,
    KEY_RESET_PAUSE = 12,
    KEY_RESET_FINISH = 13,
    KEY_REBOOT_LED_OFF = 14,
    KEY_REBOOT_LED_ON = 15,
};

struct key_statics_t {
    int state = KEY_IDLE;
    int entered = -1;  // the state the last step ran in
    uint16_t KeyTimeOut = 0;
    uint16_t timeCount = 0;
    uint8_t shortKeyCount = 0;
    uint8_t doublePressFlag = 0;
    uint8_t contrlDeviceFlag = 0;
    uint8_t netwrok_dhcp_flag = 0;
    uint16_t dimmerValue = 0;
    uint8_t ledTime = 0;
    uint8_t resetId = 0;
    uint8_t resetPass = 0;
};
key_statics_t k;

// An unreadable key counts as released; its error is printed once until it reads again.
std::atomic<bool> key_error_reported{false};
bool key_pressed() {
    int err = 0;
    int v = plat_gpio_read(kKeyPin, &err);
    if (v < 0) {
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
    f.dataLength = 4;
    const uint8_t payload[4] = {0x00, 0x00, 0xFE, level};
    memcpy(f.dataBuf, payload, sizeof payload);
    dali_bus_cmd_send(f);
}

void reboot() { plat_run({"reboot"}); }

void set_dhcp_network() {
    if (board_copy_file("/etc/network/interfaces.d/DHCPNetwork", "/etc/network/interfaces.d/eth0") != 0)
        LOG_DEBUG("copy DHCPNetwork failed");
    delete_project_infor(4);
    add_project_infor(4, "dhcp", "");
    FLOG(HISTORY_TYPE_SYSTEM, "set network to dhcp!");
    LOG_INFO("entry KEY_LED_NETWORK");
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
    if (write_ipv4_resolv_conf(kStaticGw) != 0) LOG_DEBUG("write resolv.conf failed");
    plat_run({"route", "add", "default", "gw", kStaticGw});
    LOG_INFO("entry KEY_LED_NETWORK");
}

void short_press() {
    k.doublePressFlag = 0;
    contrl_led_status(0);
    if (!k.contrlDeviceFlag) {
        send_level(254);
        k.contrlDeviceFlag = 1;
    } else {
        send_level(0);
        k.contrlDeviceFlag = 0;
    }
    // A home-automation system waiting for the installer's press gets its login now.
    if (g_discover_udp_flag.exchange(0) == 1) makeHASystemUdpFrame();
    ++k.shortKeyCount;
    LOG_INFO("KEY_SHORT_PRESS,shortKeyCount:%d", k.shortKeyCount);
    k.state = KEY_IDLE;
    if (k.shortKeyCount >= 5) {
        k.shortKeyCount = 0;
        if (k.netwrok_dhcp_flag) {
            k.netwrok_dhcp_flag = 0;
            k.state = KEY_SET_DHCP;
            LOG_INFO("entry KEY_SET_NETWORK");
        } else {
            k.state = KEY_COUNT_FIVE;
            LOG_INFO("entry KEY_COUNT_FIVE");
        }
    }
}

void key_hand_route() {
    // Test knob: each step waits for one byte ('0' pressed, '1' released) and puts it on the line.
    const std::string script = plat_key_script_path();
    int fd = script.empty() ? -1 : open(plat_path(script).c_str(), O_RDWR | O_CLOEXEC);
    for (;;) {
        if (fd >= 0) {
            char c = 0;
            ssize_t n = read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1) break;
            if (c != '0' && c != '1') continue;
            plat_gpio_write(kKeyPin, c - '0');
        }
        uint8_t previous = dali_control_source_set(DALI_CONTROL_SOURCE_PANEL);
        key_led_handl();
        dali_control_source_set(previous);
        if (fd < 0) usleep(10 * 1000);
    }
    if (fd >= 0) close(fd);
}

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
    led_written = -1;
    printf(err == ENOENT || err == EACCES ? "Failed to open gpio value for writing!\n" : "Failed to write value!\n");
}

int entry_system_led() {
    // 0 off, 5 on, 10 one cycle done: 11 calls a cycle.
    int c = led_calls.fetch_add(1);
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
    if (plat_gpio_export(kLedPin) != 0) printf("gpio%d is existed!\n", kLedPin);
    if (int e = plat_gpio_direction(kLedPin, "out")) printf("gpio%d direction: %s\n", kLedPin, strerror(e));
    if (board_common_infor.boardBusType == ONE_BUS) {
        if (int e = plat_gpio_write(kLedPin, 1)) printf("gpio%d value: %s\n", kLedPin, strerror(e));
    }
    if (plat_gpio_export(kKeyPin) != 0) printf("gpio%d is existed!\n", kKeyPin);
    if (int e = plat_gpio_direction(kKeyPin, "in")) printf("gpio%d direction: %s\n", kKeyPin, strerror(e));
    contrl_led_status(1);
    try {
        std::thread(key_hand_route).detach();
        printf("%s--->Create pthread key_hand_route Success!\n", "key_led_init");
    } catch (const std::system_error&) {
        printf("%s --->Create pthread key_hand_route Error\n", "key_led_init");
    }
}

void key_led_handl() {
    const bool fresh = k.entered != k.state;
    k.entered = k.state;
    switch (k.state) {
        case KEY_IDLE:
            // On entering only: other indications (identify, search, reset) own the LED meanwhile.
            if (fresh) contrl_led_status(1);
            if (key_pressed()) {
                k.KeyTimeOut = k.timeCount = 0;
                k.state = KEY_DEBOUNCE;
            } else if (k.shortKeyCount > 0 && ++k.KeyTimeOut >= 200) {
                k.shortKeyCount = 0;
                k.KeyTimeOut = 0;
                k.netwrok_dhcp_flag = 0;
            }
            break;
        case KEY_DEBOUNCE:
            if (++k.KeyTimeOut >= 10) {
                contrl_led_status(1);
                k.KeyTimeOut = k.timeCount = 0;
                k.state = key_pressed() ? KEY_PRESS : KEY_IDLE;
            }
            break;
        case KEY_PRESS:
            if (!key_pressed()) {
                k.timeCount = 0;
                k.state = KEY_RELEASED;
            } else if (++k.timeCount >= 20) {
                LOG_INFO("entry KEY LONG COUNT !");
                k.timeCount = k.KeyTimeOut = 0;
                k.shortKeyCount = 0;
                k.state = KEY_LONG_PRESS;
            }
            break;
        case KEY_RELEASED:
            if (k.doublePressFlag) {
                k.contrlDeviceFlag = 1;
                k.doublePressFlag = 0;
                LOG_INFO("entry KEY_DOUBLE_PRESS !");
                k.timeCount = 0;
                k.state = KEY_RAMP;
            } else if (key_pressed()) {
                k.doublePressFlag = 1;
                k.timeCount = 0;
                k.state = KEY_IDLE;
            } else if (++k.timeCount >= 50) {
                k.timeCount = 0;
                short_press();
            }
            break;
        case KEY_RAMP:
            if (++k.timeCount >= 20) {
                k.timeCount = 0;
                k.dimmerValue = static_cast<uint16_t>(k.dimmerValue + 5);
                if (k.dimmerValue > 254) {
                    send_level(254);
                    k.dimmerValue = 0;
                    k.state = KEY_IDLE;
                } else {
                    send_level(static_cast<uint8_t>(k.dimmerValue));
                }
            }
            break;
        case KEY_COUNT_FIVE:
            ++k.KeyTimeOut;
            if (key_pressed()) {
                k.KeyTimeOut = 0;
                k.netwrok_dhcp_flag = 1;
                if (++k.timeCount >= 30) {
                    k.timeCount = 0;
                    k.netwrok_dhcp_flag = 0;
                    send_level(0);
                    contrl_led_status(1);
                    LOG_INFO("entry KEY RESET GW COUNT!");
                    k.state = KEY_RESET_HOLD;
                }
            } else {
                k.timeCount = 0;
                if (k.KeyTimeOut >= 201) {
                    k.KeyTimeOut = 0;
                    k.state = KEY_IDLE;
                } else if (k.KeyTimeOut >= 31 && k.netwrok_dhcp_flag) {
                    // The sixth press opens the DHCP sequence and counts as its first.
                    contrl_led_status(0);
                    k.shortKeyCount = 1;
                    k.KeyTimeOut = 0;
                    k.state = KEY_IDLE;
                } else if (k.KeyTimeOut >= 10) {
                    contrl_led_status(1);
                }
            }
            break;
        case KEY_SET_DHCP:
            send_level(0);
            contrl_led_status(0);
            k.KeyTimeOut = k.timeCount = 0;
            set_dhcp_network();
            k.state = KEY_REBOOT_LED_OFF;
            break;
        case KEY_SET_STATIC:
            contrl_led_status(0);
            k.KeyTimeOut = k.timeCount = 0;
            set_static_network();
            k.state = KEY_REBOOT_LED_OFF;
            break;
        case KEY_RESET_HOLD:
            if (key_pressed()) {
                k.KeyTimeOut = 0;
                ++k.timeCount;
                LOG_DEBUG("reset gw cont:%d", k.timeCount);
                if (k.timeCount >= 500) {
                    k.timeCount = 0;
                    contrl_led_status(0);
                    send_level(0);
                    LOG_INFO("entry KEY RESET GW !");
                    k.resetId = k.resetPass = 0;
                    k.KeyTimeOut = 0;
                    k.state = KEY_RESET_CLEAN;
                }
            } else {
                k.timeCount = 0;
                if (++k.KeyTimeOut >= 300) {
                    k.KeyTimeOut = 0;
                    k.state = KEY_IDLE;
                }
            }
            break;
        case KEY_RESET_CLEAN:
            if (++k.KeyTimeOut >= 50) {
                k.KeyTimeOut = 0;
                contrl_led_status(0);
                delete_group_frame(k.resetId, 0, 0xFF);
                delete_gear_scene(k.resetId, 0, 0xFF, 1);
                FLOG(HISTORY_TYPE_SYSTEM, "reset gw delete grp id:%d,scene id:%d", k.resetId, k.resetId);
                k.state = KEY_RESET_PAUSE;
                if (++k.resetId > 15) {
                    k.resetId = 0;
                    if (++k.resetPass >= 2) k.state = KEY_RESET_FINISH;
                }
            }
            break;
        case KEY_LONG_PRESS:
            if (key_pressed()) {
                ++k.timeCount;
                k.KeyTimeOut = 0;
                LOG_DEBUG("key long count:%d", k.timeCount);
                if (k.timeCount >= 400) {
                    k.timeCount = 0;
                    contrl_led_status(1);
                    LOG_INFO("entry KEY RESET NETWORK!");
                    k.state = KEY_SET_STATIC;
                }
            } else {
                k.timeCount = 0;
                if (++k.KeyTimeOut >= 20) {
                    k.KeyTimeOut = 0;
                    k.state = KEY_IDLE;
                }
            }
            break;
        case KEY_RESET_PAUSE:
            if (++k.KeyTimeOut >= 10) {
                k.KeyTimeOut = 0;
                contrl_led_status(1);
                k.state = KEY_RESET_CLEAN;
            }
            break;
        case KEY_RESET_FINISH:
            if (gDaliCmdFlagObj.uartFrameFlag.load()) {
                k.KeyTimeOut = 0;
            } else if (++k.KeyTimeOut >= 1000) {
                k.KeyTimeOut = 0;
                reset_gw_clear_db();
                LOG_INFO("key is pressed end!\n");
                FLOG(HISTORY_TYPE_SYSTEM, "key Reset gateway !");
                k.state = KEY_IDLE;
                makeFrameGwResetUdp();
                reboot();
            }
            break;
        case KEY_REBOOT_LED_OFF:
            contrl_led_status(0);
            if (++k.KeyTimeOut >= 300) {
                k.KeyTimeOut = 0;
                contrl_led_status(1);
                reboot();
            }
            if (++k.ledTime >= 50) {
                k.ledTime = 0;
                contrl_led_status(1);
                k.state = KEY_REBOOT_LED_ON;
            }
            break;
        case KEY_REBOOT_LED_ON:
            if (++k.ledTime >= 50) {
                k.ledTime = 0;
                k.state = KEY_REBOOT_LED_OFF;
            }
            break;
        default:
            k.state = KEY_IDLE;
            break;
    }
}
