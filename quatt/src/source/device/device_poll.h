// Presence and online polling of the devices on each bus, and the poll request that the poll
// route keeps in flight.
#pragma once

// Ends the poll request in flight: clears routeStatusFlag and cancels the pending status query
// and bank read. Called when a poll frame could not be written and before others take the bus.
void gateway_poll_request_abort();
