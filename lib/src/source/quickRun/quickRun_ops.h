// Shared between the run list and its database inside the one-click module only.
#pragma once
#include "quickRun/quickRun.h"

// The program's callbacks, kept by quickRun_gloable_init.
quick_run_ops_t& quick_run_ops();
// One debug line through the program's log.
void quick_run_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Deletes the run's rows and writes them again as one stored change; true when it is on disk.
bool quick_run_rewrite_Db(const quick_run_t& run);
