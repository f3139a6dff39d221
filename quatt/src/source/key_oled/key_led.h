// Single key and status LED of the one-bus board, on sysfs GPIO under the path root: the key on
// 123 ("0" pressed), the LED on 122 ("1" on; written only with one bus). The key thread runs the
// key's state machine every 10 ms: a short press switches channel 0's lights on or off (and
// answers a waiting home-automation pairing), a double press ramps them up, a long hold sets the
// factory static address, and longer press sequences return to DHCP or reset the gateway.
#pragma once
#include <cstdint>

// Status LED on (nonzero) or off; only with one bus, and only when the line changes.
void contrl_led_status(uint8_t value);
// Sets up both lines and starts the key thread.
void key_led_init();
// The start-up blink, one call per 100 ms; 1 when it has finished (330 calls).
int entry_system_led();
// One step of the key state machine (the key thread calls it every 10 ms).
void key_led_handl();
