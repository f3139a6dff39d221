// The bus-search route of the main loop (channel by channel, with its time limits and abort)
// and the search-in-progress answer.
#pragma once
#include <cstdint>

// Replaces the monotonic millisecond clock of the search limits (nullptr restores it); tests
// use it to pass minutes in a few calls.
void search_route_clock_set(uint64_t (*now_ms)());
