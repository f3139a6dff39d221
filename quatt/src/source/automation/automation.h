// Automation rules, their database and their evaluation.
#pragma once
#include <cstdint>

void automation_init();
