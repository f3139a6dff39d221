// RF radio module on its own serial port: radio-linked DALI nodes (channels above 4).
#pragma once

// Opens and configures the port and starts the module's threads.
int rfInit(const char* uartName);
