// The state machine of a gateway's single key, stepped every 10 ms: a short press switches the
// lights on or off (and answers a waiting home-automation pairing), a double press ramps them
// up, a long hold sets the fixed address, five presses and a hold reset the gateway, and a
// further press sequence returns the network to DHCP. The lines, the bus, the network and reset
// work and the rules that differ between the programs come in once, at start-up, as a
// key_profile_t.
#pragma once
#include <cstdint>

// The states and their fixed numbers (11 is not used).
enum key_state_e {
    KEY_IDLE = 0,
    KEY_DEBOUNCE = 1,
    KEY_PRESSED = 2,
    KEY_RELEASED = 3,
    KEY_RAMP = 4,
    KEY_COUNT_FIVE = 5,
    KEY_SET_DHCP = 6,
    KEY_SET_STATIC = 7,
    KEY_RESET_ARMED = 8,
    KEY_RESET_GROUPS = 9,
    KEY_LONG_PRESS = 10,
    KEY_RESET_BLINK = 12,
    KEY_RESET_ERASE = 13,
    KEY_REBOOT_LED_OFF = 14,
    KEY_REBOOT_LED_ON = 15,
};

// The program's console trace (append_history: type 0 debug, 1 info) and log file writer
// (printf_log), as frame_ring and encrypt take them.
using key_trace_fn = void (*)(const char* file, int lineno, int type, const char* format, ...);
using key_history_fn = int (*)(const char* file, int lineno, int type, const char* format, ...);

// How the presses after five short ones lead to DHCP (state 5 and the short-press time-out).
struct key_dhcp_rule_t;
// Holding the key after the fifth press arms it; a press soon after the hold opens the DHCP
// sequence as its first press, and the sequence is forgotten with the other short presses.
extern const key_dhcp_rule_t key_dhcp_after_hold;
// Letting go for a second after the fifth press arms it: the next five short presses set DHCP.
extern const key_dhcp_rule_t key_dhcp_after_pause;

struct key_profile_t {
    bool (*pressed)() = nullptr;  // the key is down (an unreadable key is up)
    void (*led)(uint8_t on) = nullptr;  // status LED
    void (*send_level)(uint8_t level) = nullptr;  // broadcast level to the lights the key switches
    void (*set_dhcp)() = nullptr;  // the network back to DHCP (then the reboot blink)
    void (*set_static)() = nullptr;  // the fixed address (then the reboot blink)
    void (*reset_begin)() = nullptr;  // the reset starts its group and scene clean-up; may be null
    void (*reset_clear)(int number) = nullptr;  // removes group number and scene number (0..15)
    bool (*bus_busy)() = nullptr;  // frames still go to the bus: the reset's erase waits
    void (*reset_finish)() = nullptr;  // erases, announces and reboots
    void (*reboot)() = nullptr;
    key_trace_fn trace = nullptr;  // may be null
    const char* trace_file = nullptr;  // the source path the traces are filtered under (null: this module's)
    key_history_fn history = nullptr;  // may be null
    int history_type = 0;  // the system log's type number
    const key_dhcp_rule_t* dhcp_rule = nullptr;
    bool led_every_idle_step = false;  // else the LED is set on entering the idle state only
    bool reset_log_after_advance = false;  // the clean-up log names the next number, not the one removed
};

// Takes the profile and starts from the idle state; call before the first step.
void key_machine_configure(const key_profile_t& profile);
// One step (every 10 ms, on the key thread).
void key_machine_step();
// The current state (tests).
int key_machine_state();
// True while only a press can change anything (idle, no presses counting down, the LED set on
// entering): the key thread may wait for an edge of the key line instead of stepping.
bool key_machine_at_rest();

// Starts the key thread: one step every 10 ms; with the test knob's key script
// (platform/test_knobs.h) each step first waits for one byte of it ('0' pressed, '1' released)
// and puts that level on the key line. While the machine is at rest, wait_edge (when given) waits
// up to timeout_ms for an edge of the key line in place of the 10 ms sleep; it answers false
// when the line gives no edges, and the thread then sleeps the 10 ms. Prints whether the thread
// started.
void key_thread_start(void (*put_key_line)(int level), void (*step)(), bool (*wait_edge)(int timeout_ms) = nullptr);
