// Automation rules, their database and their evaluation.
#pragma once
#include <cstdint>

void automation_init();
// Evaluates the rules of one kind (0x601 to 0x604) at the current time.
void automation_run(uint16_t kind);
