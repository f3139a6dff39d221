// The key's state machine (see key_machine.h).
#include "key/key_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "platform/text_format.h"
#include "platform/test_knobs.h"
#include "udp/udp_multicast.h"

namespace {

// Turns a polled key level into gateway actions. The key thread calls its step function in a loop,
// and key_machine_step runs the branch of the current state, reading the key and acting through
// the callbacks in prof. Time is counted in steps of nominally 10 ms; KeyTimeOut and timeCount
// mean something different in each state, so whoever changes the state must leave the counters the
// next one uses at zero. The machine and the profile are shared without a lock, so
// key_machine_configure has to run before the thread starts.
struct machine_t {
    int state = KEY_IDLE;
    // Differs from state on the first step after a change; -1 matches no state, so the very first
    // step counts as an entry too.
    int entered = -1;  // the state the last step ran in
    uint16_t KeyTimeOut = 0;
    uint16_t timeCount = 0;
    uint8_t shortKeyCount = 0;
    // Set when the key goes down again soon after a release. It outlives the second press's way
    // through idle and debounce, so that the next release starts the ramp.
    uint8_t doublePressFlag = 0;
    // Chooses what the next short press sends: level 0 when set, 254 when clear. It is kept here
    // and not read back from the lights.
    uint8_t contrlDeviceFlag = 0;
    // Chooses where the fifth short press leads: KEY_SET_DHCP when set, KEY_COUNT_FIVE when clear.
    uint8_t netwrok_dhcp_flag = 0;
    uint16_t dimmerValue = 0;
    uint8_t ledTime = 0;
    int resetId = 0;
    int resetPass = 0;
};

machine_t k;
key_profile_t prof{};

constexpr int kTraceDebug = 0;
constexpr int kTraceInfo = 1;
constexpr int kHistory = -1;  // the system log file

void say(int kind, const std::string& line) {
    // Either writer may be null, and the line is then dropped. Below, the line is passed through
    // "%s" so that a percent sign in it is not taken as a format.
    if (kind == kHistory ? !prof.history : !prof.trace) return;
    if (kind == kHistory)
        prof.history(__FILE__, __LINE__, prof.history_type, "%s", line.c_str());
    else
        prof.trace(prof.trace_file ? prof.trace_file : __FILE__, __LINE__, kind, "%s", line.c_str());
}

bool pressed() { return prof.pressed(); }
void led(uint8_t on) { prof.led(on); }
void level(uint8_t v) { prof.send_level(v); }

// Runs once the key has been up for 50 steps in KEY_RELEASED, when a second press can no longer
// make it a double press.
void short_press() {
    k.timeCount = 0;
    k.doublePressFlag = 0;
    led(0);
    // Only the default: the fifth press overrides it below.
    k.state = KEY_IDLE;
    if (!k.contrlDeviceFlag) {
        level(254);
        k.contrlDeviceFlag = 1;
    } else {
        k.contrlDeviceFlag = 0;
        level(0);
    }
    // A home-automation system waiting for the installer's press gets its login now.
    if (g_discover_udp_flag.exchange(0) == 1) makeHASystemUdpFrame();
    ++k.shortKeyCount;
    say(kTraceInfo, text_printf("KEY_SHORT_PRESS,shortKeyCount:%d", k.shortKeyCount));
    // The fifth press has switched the lights like the others by now: starting from off, the five
    // send 254, 0, 254, 0, 254.
    if (k.shortKeyCount >= 5) {
        k.shortKeyCount = 0;
        if (k.netwrok_dhcp_flag) {
            k.netwrok_dhcp_flag = 0;
            k.state = KEY_SET_DHCP;
            say(kTraceInfo, "entry KEY_SET_NETWORK");
        } else {
            k.state = KEY_COUNT_FIVE;
            say(kTraceInfo, "entry KEY_COUNT_FIVE");
        }
    }
}

// Held long enough in state 5: the reset is armed.
bool count_five_hold() {
    // Both callers zero timeCount on a released step, so the 30 steps, about 300 ms, must be
    // unbroken.
    if (++k.timeCount < 30) return false;
    k.timeCount = 0;
    k.netwrok_dhcp_flag = 0;
    level(0);
    led(1);
    k.state = KEY_RESET_ARMED;
    say(kTraceInfo, "entry KEY RESET GW COUNT!");
    return true;
}

// KeyTimeOut counts the steps since the key was last down. A press of under 30 steps sets the
// flag, and after 31 released steps the machine goes idle with a count of 1, so four more short
// presses reach five and set DHCP. Without any press the flag stays clear and the state ends at
// step 201.
void count_five_after_hold() {
    ++k.KeyTimeOut;
    if (pressed()) {
        k.KeyTimeOut = 0;
        k.netwrok_dhcp_flag = 1;
        count_five_hold();
        return;
    }
    k.timeCount = 0;
    if (k.KeyTimeOut >= 201) {
        k.KeyTimeOut = 0;
        k.state = KEY_IDLE;
    } else if (k.KeyTimeOut >= 31 && k.netwrok_dhcp_flag) {
        // The sixth press opens the DHCP sequence and counts as its first.
        led(0);
        k.shortKeyCount = 1;
        k.KeyTimeOut = 0;
        k.state = KEY_IDLE;
    } else if (k.KeyTimeOut >= 10) {
        led(1);
    }
}

// A press here only restarts the pause. After 100 released steps in a row the machine goes idle
// with the flag set and shortKeyCount still 0 from short_press, so five whole presses must follow.
void count_five_after_pause() {
    ++k.KeyTimeOut;
    if (pressed()) {
        k.KeyTimeOut = 0;
        count_five_hold();
        return;
    }
    k.timeCount = 0;
    if (k.KeyTimeOut >= 100) {
        led(1);
        k.KeyTimeOut = k.timeCount = 0;
        k.state = KEY_IDLE;
        k.netwrok_dhcp_flag = 1;
    }
}

}  // namespace

struct key_dhcp_rule_t {
    void (*count_five)();
    bool forget_with_short_presses;  // the short-press time-out clears the armed DHCP sequence
};
const key_dhcp_rule_t key_dhcp_after_hold{count_five_after_hold, true};
const key_dhcp_rule_t key_dhcp_after_pause{count_five_after_pause, false};

void key_machine_configure(const key_profile_t& profile) {
    prof = profile;
    // Drops any half-finished sequence and makes the next step set the idle LED again.
    k = machine_t{};
}

int key_machine_state() { return k.state; }

// Short presses must not be pending because their time-out is counted in steps and would run slow
// while the thread waits for an edge. A profile that sets the LED on every idle step is never at
// rest.
bool key_machine_at_rest() {
    // Idle, entered (its LED set) and no short presses counting down: only a press changes it.
    return prof.pressed && k.state == KEY_IDLE && k.entered == KEY_IDLE && k.shortKeyCount == 0 &&
           !prof.led_every_idle_step;
}

void key_machine_step() {
    // Taken before the switch, so a state set during this step is seen as fresh on the next one.
    const bool fresh = k.entered != k.state;
    k.entered = k.state;
    switch (k.state) {
        case KEY_IDLE:
            // Where only entering sets it, other indications (identify, search) own the LED meanwhile.
            if (fresh || prof.led_every_idle_step) led(1);
            if (pressed()) {
                k.KeyTimeOut = k.timeCount = 0;
                k.state = KEY_DEBOUNCE;
            } else if (k.shortKeyCount > 0 && ++k.KeyTimeOut >= 200) {
                // The 200 steps, about two seconds, start again with each press, since seeing the
                // key down clears KeyTimeOut.
                k.shortKeyCount = 0;
                k.KeyTimeOut = 0;
                if (prof.dhcp_rule->forget_with_short_presses) k.netwrok_dhcp_flag = 0;
            }
            break;
        case KEY_DEBOUNCE:
            // The level is read on the tenth step only: bounces before it do not matter, and a
            // glitch that is over by then leads back to idle.
            if (++k.KeyTimeOut >= 10) {
                led(1);
                k.KeyTimeOut = k.timeCount = 0;
                k.state = pressed() ? KEY_PRESSED : KEY_IDLE;
            }
            break;
        case KEY_PRESSED: {
            ++k.timeCount;
            const bool down = pressed();
            say(kTraceDebug, text_printf("timeCount:%d,ret:%d", k.timeCount, down ? 0 : 1));
            if (!down) {
                k.timeCount = 0;
                k.state = KEY_RELEASED;
            } else if (k.timeCount >= 20) {
                k.timeCount = k.KeyTimeOut = 0;
                // A hold breaks the row, so four short presses and a hold do not count as five.
                k.shortKeyCount = 0;
                k.state = KEY_LONG_PRESS;
                say(kTraceInfo, "entry KEY LONG COUNT !");
            }
            break;
        }
        case KEY_RELEASED:
            if (k.doublePressFlag) {
                k.doublePressFlag = 0;
                k.state = KEY_RAMP;
                // The ramp ends at full level, so the next short press has to switch off.
                k.contrlDeviceFlag = 1;
                say(kTraceInfo, "entry KEY_DOUBLE_PRESS !");
                k.timeCount = 0;
            } else if (pressed()) {
                k.doublePressFlag = 1;
                k.timeCount = 0;
                k.state = KEY_IDLE;
            } else if (++k.timeCount >= 50) {
                short_press();
            }
            break;
        case KEY_RAMP:
            if (++k.timeCount >= 20) {
                k.timeCount = 0;
                // The level goes 5, 10 and so on to 250; the next sum, 255, is over the limit, so
                // 254 is sent and the value returns to 0 for the next ramp. These 51 rounds of 20
                // steps take about 10 seconds, during which the key is not read.
                k.dimmerValue = static_cast<uint16_t>(k.dimmerValue + 5);
                if (k.dimmerValue > 254) {
                    level(254);
                    k.dimmerValue = 0;
                    k.state = KEY_IDLE;
                } else {
                    level(static_cast<uint8_t>(k.dimmerValue));
                }
            }
            break;
        case KEY_COUNT_FIVE:
            prof.dhcp_rule->count_five();
            break;
        case KEY_SET_DHCP:
            level(0);
            led(0);
            k.KeyTimeOut = k.timeCount = 0;
            prof.set_dhcp();
            k.state = KEY_REBOOT_LED_OFF;
            say(kTraceInfo, "entry KEY_LED_NETWORK");
            break;
        case KEY_SET_STATIC:
            led(0);
            k.KeyTimeOut = k.timeCount = 0;
            prof.set_static();
            k.state = KEY_REBOOT_LED_OFF;
            say(kTraceInfo, "entry KEY_LED_NETWORK");
            break;
        case KEY_RESET_ARMED:
            // 500 pressed steps in a row, about five seconds, start the reset. A release sets that
            // count back to 0, and 300 released steps in a row give up.
            if (pressed()) {
                k.KeyTimeOut = 0;
                ++k.timeCount;
                say(kTraceDebug, text_printf("reset gw cont:%d", k.timeCount));
                if (k.timeCount >= 500) {
                    k.timeCount = 0;
                    led(0);
                    level(0);
                    k.state = KEY_RESET_GROUPS;
                    k.KeyTimeOut = 0;
                    k.resetId = k.resetPass = 0;
                    if (prof.reset_begin) prof.reset_begin();
                    say(kTraceInfo, "entry KEY RESET GW !");
                }
            } else {
                k.timeCount = 0;
                if (++k.KeyTimeOut >= 300) {
                    k.KeyTimeOut = 0;
                    k.state = KEY_IDLE;
                }
            }
            break;
        case KEY_RESET_GROUPS:
            if (++k.KeyTimeOut >= 50) {
                k.KeyTimeOut = 0;
                led(0);
                const int removed = k.resetId;
                prof.reset_clear(removed);
                k.state = KEY_RESET_BLINK;
                // Numbers 0 to 15 are gone through twice, so reset_clear runs 32 times before the
                // erase state replaces the blink state set above. With 50 steps here and 10 in the
                // blink state this takes about 19 seconds.
                if (++k.resetId > 15) {
                    k.resetId = 0;
                    if (++k.resetPass >= 2) k.state = KEY_RESET_ERASE;
                }
                // After number 15 resetId has already wrapped, so the advanced form logs 0 where
                // the other logs 15.
                const int shown = prof.reset_log_after_advance ? k.resetId : removed;
                say(kHistory, text_printf("reset gw delete grp id:%d,scene id:%d", shown, shown));
            }
            break;
        case KEY_LONG_PRESS:
            // With debounce and KEY_PRESSED before it, the whole hold comes to about 4.3 seconds.
            // A release restarts the 400 steps, and 20 released steps in a row return to idle.
            if (pressed()) {
                ++k.timeCount;
                k.KeyTimeOut = 0;
                say(kTraceDebug, text_printf("key long count:%d", k.timeCount));
                if (k.timeCount >= 400) {
                    k.timeCount = 0;
                    k.state = KEY_SET_STATIC;
                    led(1);
                    say(kTraceInfo, "entry KEY RESET NETWORK!");
                }
            } else {
                k.timeCount = 0;
                if (++k.KeyTimeOut >= 20) {
                    k.KeyTimeOut = 0;
                    k.state = KEY_IDLE;
                }
            }
            break;
        case KEY_RESET_BLINK:
            if (++k.KeyTimeOut >= 10) {
                k.KeyTimeOut = 0;
                k.state = KEY_RESET_GROUPS;
                led(1);
            }
            break;
        case KEY_RESET_ERASE:
            // One busy step restarts the wait, so the bus must stay quiet for 1000 steps in a row,
            // about ten seconds.
            if (prof.bus_busy()) {
                k.KeyTimeOut = 0;
            } else if (++k.KeyTimeOut >= 1000) {
                k.KeyTimeOut = 0;
                k.state = KEY_IDLE;
                say(kTraceInfo, "key is pressed end!\n");
                prof.reset_finish();
            }
            break;
        case KEY_REBOOT_LED_OFF:
            led(0);
            // KeyTimeOut advances only in the dark half of the blink: 300 dark steps and the five
            // lit phases of 50 between them make about 5.5 seconds. Should reboot return, the
            // blinking goes on and it is called again after another 300 dark steps.
            if (++k.KeyTimeOut >= 300) {
                led(1);
                k.KeyTimeOut = 0;
                prof.reboot();
            }
            if (++k.ledTime >= 50) {
                k.ledTime = 0;
                k.state = KEY_REBOOT_LED_ON;
                led(1);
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

namespace {
// At rest on a line that gives edges the key is still read this often: a line whose edges never
// come (a board that claims them and fails) then costs a slower reaction, never the key.
constexpr int kRestLookMs = 100;
}  // namespace

void key_thread_start(void (*put_key_line)(int level), void (*step)(), bool (*wait_edge)(int timeout_ms)) {
    // Captured by value, because the detached thread outlives this call.
    auto run = [put_key_line, step, wait_edge] {
        const std::string script = plat_key_script_path();
        int fd = script.empty() ? -1 : open(plat_path(script).c_str(), O_RDWR | O_CLOEXEC);
        for (;;) {
            if (fd >= 0) {
                char c = 0;
                ssize_t n = read(fd, &c, 1);
                if (n < 0 && errno == EINTR) continue;
                // End of the script or a read error ends the thread, and with it the stepping.
                if (n != 1) break;
                // Other bytes, such as line ends, are skipped without a step, so only '0' and '1'
                // advance the machine's time.
                if (c != '0' && c != '1') continue;
                put_key_line(c - '0');
            } else if (!(wait_edge && key_machine_at_rest() && wait_edge(kRestLookMs))) {
                // Skipped after a true answer from wait_edge, so the step follows the edge at
                // once; no counter runs at rest, so the uneven step length changes no timing.
                usleep(10 * 1000);
            }
            step();
        }
        if (fd >= 0) close(fd);
    };
    try {
        std::thread(run).detach();
        printf("%s--->Create pthread key_hand_route Success!\n", "key_led_init");
    } catch (const std::system_error&) {
        printf("%s --->Create pthread key_hand_route Error\n", "key_led_init");
    }
}
