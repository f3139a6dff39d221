// The four-channel program's automation: the shared rule engine wired to this gateway's devices,
// groups, scenes, one-click runs, brokers and clock.
#pragma once
#include "automation/automation.h"

// Start-up: loads /DALI/automate.db with this program's callbacks.
void automation_init();
