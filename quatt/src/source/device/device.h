// Device registry of the four-channel program (only what other modules call so far).
#pragma once

void public_bus_device_init();
