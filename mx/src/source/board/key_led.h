// Key and status LED of the single-bus program. Both sit on sysfs GPIO lines under the path
// root: the LED on 44 ("1" on), the key on 11 (0 pressed). A key thread runs the key's state
// machine every 10 ms: short press toggles every lamp, double press ramps them up, five presses
// and holds reset the gateway or return the network to DHCP, a long hold sets the fixed address.
#pragma once
#include <cstdint>

int gpio_export(int pin);
int gpio_direction(int pin, int dir);
int gpio_write(int pin, int value);
int gpio_read(int pin);

void key_led_init();
// One step of the start-up LED sequence; 1 when it has finished.
int entry_system_led();
void contrl_led_status(uint8_t on);
// Broadcast direct arc power straight to the MCU.
void sendBusData(uint8_t level);
// One step of the key state machine (the key thread calls it every 10 ms).
void key_step();
// Runs "reboot" through the command runner.
void reboot_device();
// Removes every "*.db" file directly in dir (a root path).
void remove_db_files(const char* dir);
// The key reset's erase: the databases in "/", "/gwProjUuid.json" and the energy database.
void erase_gateway_files();
