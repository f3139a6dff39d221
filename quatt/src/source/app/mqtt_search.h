// The bus-search route of the main loop (channel by channel, with its time limits and abort)
// and the search-in-progress answer.
#pragma once
#include <cstdint>

// Replaces the monotonic millisecond clock of the search limits (nullptr restores it); tests
// use it to pass minutes in a few calls.
void search_route_clock_set(uint64_t (*now_ms)());

#include <cJSON.h>

// The searchDev command ("busDevice" starts a search, "exited" lists the registry, "stop"
// ends the MCU's search on the listed channels). type 0 plain broker, 1 TLS. 1 when it ended
// with the search-running or bus-busy reply or a "stop", else 0.
uint8_t mqtt_search_dev_cmd(int ClientFd, cJSON* root, cJSON* msgIdJson, uint8_t type);
