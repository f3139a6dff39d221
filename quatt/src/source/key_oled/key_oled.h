// Front-panel menu and keys of the four-bus gateway: a 128 x 64 display (oled_api.h) and four
// keys on sysfs GPIO under the path root (200 ESC, 201 UP, 271 DOWN, 272 ENTER; "0" pressed).
// One thread runs a menu step every 100 ms: alerts, lights of one channel (flash, max, min, off),
// gateway information, DHCP or a static address edited digit by digit, restart, factory reset
// and the confirmation of a home-automation pairing.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

enum menu_E {
    MAIN_M = 0, MAIN_WAITE = 1, IDENTIFY_M = 2, GW_INFOR_M = 3,
    ALERTS_F = 4, ALERTS_F_FUNC = 5, ALERTS_2 = 6, ALERTS_2_FUNC = 7,
    ALERTS_3 = 8, ALERTS_3_FUNC = 9, ALERTS_4 = 10, ALERTS_4_FUNC = 11,
    IDENTIFY_F = 12, IDENTIFY_F_FUNC = 13, IDENTIFY_F_FUNC_MAX = 14, IDENTIFY_F_FUNC_MIN = 15, IDENTIFY_F_FUNC_OFF = 16,
    IDENTIFY_2 = 17, IDENTIFY_2_FUNC = 18, IDENTIFY_2_FUNC_MAX = 19, IDENTIFY_2_FUNC_MIN = 20, IDENTIFY_2_FUNC_OFF = 21,
    IDENTIFY_3 = 22, IDENTIFY_3_FUNC = 23, IDENTIFY_3_FUNC_MAX = 24, IDENTIFY_3_FUNC_MIN = 25, IDENTIFY_3_FUNC_OFF = 26,
    IDENTIFY_4 = 27, IDENTIFY_4_FUNC = 28, IDENTIFY_4_FUNC_MAX = 29, IDENTIFY_4_FUNC_MIN = 30, IDENTIFY_4_FUNC_OFF = 31,
    DEVICE_INFOR_FUNC = 32, SYSTEM_SETUP_MAIN = 33, SYSTEM_SETUP_MAIN_PAGE = 34, SYSTEM_SETUP_NETWROK = 35,
    SYSTEM_SETUP_DHCP = 36, SYSTEM_SETUP_DHCP_DISPLAY = 37, SYSTEM_SETUP_STATIC = 38, SYSTEM_SETUP_STATIC_PAGE = 39,
    SYSTEM_SETUP_STATIC_IP_PAGE = 40, SYSTEM_SETUP_IP_SAVE_PAGE = 41, SYSTEM_SETUP_NETMASK_PAGE = 42,
    SYSTEM_SETUP_NETMASK = 43, SYSTEM_SETUP_NETMASK_SAVE = 44, SYSTEM_SETUP_DEFAULT_GW_PAGE = 45,
    SYSTEM_SETUP_DEFAULT_GW = 46, SYSTEM_SETUP_DEFAULT_GW_SAVE = 47, SYSTEM_SETUP_GATEWAY_PAGE = 48,
    SYSTEM_SETUP_GATEWAY = 49, SYSTEM_RESTART_GATEWAY = 50, SYSTEM_RESET_GATEWAY = 51,
    SYSTEM_RESET_GATEWAY_PAGE = 52, SYSTEM_HA_MAIN = 53, SYSTEM_ENTRY_HA_PAGE = 54, KEY_DELAY = 55,
};

// Set by the identify-gateway command: the display blinks the main menu.
extern std::atomic<uint8_t> identifyGwFlag;
extern std::atomic<uint8_t> identifyGwCount;

// Edit fields and default gateway from the settings, the display's start sequence; 0.
int oled_init();
// Sets up the four key lines and starts the menu thread.
void key_oled_init();
// One menu step (the menu thread calls it every 100 ms).
void key_handle_route();
// The state the menu is in.
menu_E key_menu_state();
// The clock the editors time a double ESC by (tests; null: the steady clock).
void key_menu_clock_set(std::chrono::steady_clock::time_point (*now)());
// A key line: 0 pressed, 1 released, -1 unreadable.
int read_key_value(const char* gpio);
// ctrlType 2: IDENTIFY DEVICE to broadcast on the channel; 1: the whole channel to level
// 100 % (value 254), 1 % (1) or off (0).
void control_device_by_channel(uint8_t ctrlType, uint16_t channel, uint8_t value);
