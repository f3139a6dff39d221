// The single key's state machine with a scripted key and a recording program side: the press
// patterns and what each sets off, and the rules the two programs pass in (how the DHCP
// sequence is armed and forgotten, when the idle state sets the LED, which number the reset's
// clean-up log names).
#include "key/key_machine.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace {

bool down = false;
bool busy = false;
std::vector<int> levels;
std::vector<std::string> events;
std::vector<std::string> history;
int led_writes = 0;
int led_now = -1;

int record_history(const char*, int, int type, const char* format, ...) {
    EXPECT_EQ(type, 7);
    EXPECT_STREQ(format, "%s");
    va_list ap;
    va_start(ap, format);
    history.push_back(va_arg(ap, const char*));
    va_end(ap);
    return 1;
}

key_profile_t profile(const key_dhcp_rule_t* rule, bool led_every_step = false, bool log_next = false) {
    key_profile_t p{};
    p.pressed = [] { return down; };
    p.led = [](uint8_t on) {
        ++led_writes;
        led_now = on;
    };
    p.send_level = [](uint8_t v) { levels.push_back(v); };
    p.set_dhcp = [] { events.push_back("dhcp"); };
    p.set_static = [] { events.push_back("static"); };
    p.reset_begin = [] { events.push_back("reset"); };
    p.reset_clear = [](int n) { events.push_back("clear " + std::to_string(n)); };
    p.bus_busy = [] { return busy; };
    p.reset_finish = [] { events.push_back("finish"); };
    p.reboot = [] { events.push_back("reboot"); };
    p.history = record_history;
    p.history_type = 7;
    p.dhcp_rule = rule;
    p.led_every_idle_step = led_every_step;
    p.reset_log_after_advance = log_next;
    return p;
}

class KeyMachine : public ::testing::Test {
protected:
    void start(const key_dhcp_rule_t* rule, bool led_every_step = false, bool log_next = false) {
        key_machine_configure(profile(rule, led_every_step, log_next));
        down = busy = false;
        levels.clear();
        events.clear();
        history.clear();
        led_writes = 0;
        led_now = -1;
    }
    void SetUp() override { start(&key_dhcp_after_pause); }
    static void steps(int n) {
        for (int i = 0; i < n; ++i) key_machine_step();
    }
    // Held for n steps, then released for rest steps.
    static void press(int n, int rest) {
        down = true;
        steps(n);
        down = false;
        steps(rest);
    }
    static void short_presses(int n) {
        for (int i = 0; i < n; ++i) press(20, 60);
    }
};

TEST_F(KeyMachine, AShortPressTogglesTheLightsAndADoublePressRampsThemUp) {
    press(20, 60);
    press(20, 60);
    EXPECT_EQ(levels, (std::vector<int>{254, 0}));
    steps(300);  // the short-press count runs out
    levels.clear();
    press(20, 10);
    press(20, 0);
    steps(20 * 52);
    ASSERT_EQ(levels.size(), 51u);
    EXPECT_EQ(levels.front(), 5);
    EXPECT_EQ(levels[49], 250);
    EXPECT_EQ(levels.back(), 254);
    EXPECT_EQ(key_machine_state(), KEY_IDLE);
    EXPECT_TRUE(events.empty());
}

TEST_F(KeyMachine, ALongHoldSetsTheFixedAddressThenBlinksAndReboots) {
    const int kToStatic = 1 + 10 + 20 + 400;  // idle, debounce, press, hold
    press(kToStatic - 1, 0);
    EXPECT_EQ(key_machine_state(), KEY_LONG_PRESS);
    start(&key_dhcp_after_pause);
    press(kToStatic, 0);
    EXPECT_EQ(key_machine_state(), KEY_SET_STATIC);
    steps(1);
    EXPECT_EQ(events, (std::vector<std::string>{"static"}));
    EXPECT_EQ(key_machine_state(), KEY_REBOOT_LED_OFF);
    steps(600);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1], "reboot");
}

TEST_F(KeyMachine, FivePressesAndHoldsResetTheGateway) {
    short_presses(5);
    EXPECT_EQ(key_machine_state(), KEY_COUNT_FIVE);
    press(30, 0);
    EXPECT_EQ(key_machine_state(), KEY_RESET_ARMED);
    press(500, 0);
    EXPECT_EQ(key_machine_state(), KEY_RESET_GROUPS);
    EXPECT_EQ(events, (std::vector<std::string>{"reset"}));
    busy = true;
    steps(32 * 60 + 2000);  // two passes over the numbers, then the erase waits for the bus
    EXPECT_EQ(key_machine_state(), KEY_RESET_ERASE);
    busy = false;
    steps(999);
    EXPECT_EQ(events.back(), "clear 15");
    steps(1);
    EXPECT_EQ(events.back(), "finish");
    ASSERT_EQ(events.size(), 1u + 32u + 1u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(events[1 + i], "clear " + std::to_string(i % 16));
}

TEST_F(KeyMachine, TheCleanUpLogNamesTheRemovedOrTheNextNumber) {
    for (bool next : {false, true}) {
        SCOPED_TRACE(next ? "next" : "removed");
        start(&key_dhcp_after_pause, false, next);
        short_presses(5);
        press(30, 0);
        press(500, 0);
        steps(17 * 60);
        ASSERT_GE(history.size(), 17u);
        const std::vector<int> want = next ? std::vector<int>{1, 2, 15, 0, 1} : std::vector<int>{0, 1, 14, 15, 0};
        const size_t at[] = {0, 1, 14, 15, 16};
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(history[at[i]], "reset gw delete grp id:" + std::to_string(want[i]) +
                                          ",scene id:" + std::to_string(want[i]));
    }
}

TEST_F(KeyMachine, AfterAPauseTheNextFivePressesSetDhcpAndAreNotForgotten) {
    short_presses(5);
    steps(100);
    EXPECT_EQ(key_machine_state(), KEY_IDLE);
    short_presses(2);
    steps(300);  // the short presses are forgotten, the armed sequence is not
    short_presses(5);  // the fifth sets DHCP, then the reboot blink
    EXPECT_EQ(events, (std::vector<std::string>{"dhcp"}));
    EXPECT_EQ(key_machine_state(), KEY_REBOOT_LED_OFF);
    EXPECT_EQ(levels.back(), 0);
}

TEST_F(KeyMachine, AfterAHoldTheSixthPressOpensTheDhcpSequenceUntilTheShortPressesAreForgotten) {
    start(&key_dhcp_after_hold);
    short_presses(5);
    press(10, 40);  // held, let go: the sixth press counts as the first of the sequence
    EXPECT_EQ(key_machine_state(), KEY_IDLE);
    short_presses(4);
    EXPECT_EQ(events, (std::vector<std::string>{"dhcp"}));

    start(&key_dhcp_after_hold);
    short_presses(5);
    press(10, 40);
    steps(300);  // forgotten with the short-press count
    short_presses(5);
    EXPECT_EQ(key_machine_state(), KEY_COUNT_FIVE);

    start(&key_dhcp_after_hold);
    short_presses(5);
    steps(250);  // no hold: back to idle, nothing armed
    EXPECT_EQ(key_machine_state(), KEY_IDLE);
    short_presses(5);
    EXPECT_EQ(key_machine_state(), KEY_COUNT_FIVE);
    EXPECT_TRUE(events.empty());
}

TEST_F(KeyMachine, TheIdleStateSetsTheLedEveryStepOrOnEnteringOnly) {
    for (bool every : {false, true}) {
        SCOPED_TRACE(every ? "every step" : "on entering");
        start(&key_dhcp_after_pause, every);
        steps(1);
        EXPECT_EQ(led_now, 1);
        led_writes = 0;
        steps(50);
        EXPECT_EQ(led_writes, every ? 50 : 0);
    }
}

}  // namespace
