// How the process ends after a program update.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "ota/ota_core.h"

namespace {
std::atomic<void (*)(int)> exit_fn{nullptr};
}  // namespace

void ota_exit_set(void (*fn)(int)) { exit_fn.store(fn); }

void ota_end_process(int status) {
    if (auto f = exit_fn.load()) {
        f(status);
        return;
    }
    // Other threads keep running: no static destructors under them, only what stdio holds.
    fflush(nullptr);
    _exit(status);
}
