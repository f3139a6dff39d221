// Capture of the frames the DALI command layer writes (direct) or queues, as "ch: pairs" texts
// of their 0x1F02 payloads, for the group and scene tests.
#pragma once
#include <string>
#include <vector>

// Routes the command layer's writes into the capture (or back to the link with false).
void dali_capture(bool on);
// The frames since the last call; with lanes each text starts "D " (direct) or "Q " (queued).
std::vector<std::string> dali_captured(bool with_lane = false);
