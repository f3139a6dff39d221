// RF radio module on its own serial port: radio-linked DALI nodes (channels above 4).
#pragma once

// Opens and configures the port and starts the module's threads.
int rfInit(const char* uartName);

// One step of the search of a radio channel (above 4); positive when it has finished.
int search_rf_device(uint16_t channel);
