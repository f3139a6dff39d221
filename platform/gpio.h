// Sysfs GPIO lines under the path root ("/sys/class/gpio/..."): export, direction, value. On a
// board these are the kernel's files; tests and the demo lay plain files in their root.
#pragma once
#include <string>

// "/sys/class/gpio/gpio<pin>/<leaf>" through the path root.
std::string plat_gpio_path(int pin, const char* leaf);
// True when "/sys/class/gpio/gpio<pin>" exists.
bool plat_gpio_exported(int pin);
// Writes the number to "/sys/class/gpio/export"; 0, or the errno of the failed open or write.
int plat_gpio_export(int pin);
// Writes "in" or "out" to the line's direction file; 0, or the errno.
int plat_gpio_direction(int pin, const char* dir);
// Writes "1" or "0" to the line's value file; 0, or the errno.
int plat_gpio_write(int pin, int value);
// The line's value (0 or 1), or -1 with *err (when given) set to the errno when it cannot be read.
int plat_gpio_read(int pin, int* err = nullptr);
