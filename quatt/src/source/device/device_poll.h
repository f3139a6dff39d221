// Presence and online polling of the devices on each bus, the poll request that the poll route
// keeps in flight, read-backs after relative controls and the device parameter reads.
#pragma once

// Ends the poll request in flight: clears routeStatusFlag and cancels the pending status query
// and bank read. Called when a poll frame could not be written and before others take the bus.
void gateway_poll_request_abort();
// One read-back step (main loop, every tenth pass).
void get_device_data_from_bus();
// Start-up configuration of the DALI-2 input devices.
void dali2_device_paramer_init();

// Writes the stored DALI-2 input-device settings of a channel back into the devices.
void dali2_device_paramer_sync(uint16_t channel);
