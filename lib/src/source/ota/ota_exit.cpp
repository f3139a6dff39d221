// How the process ends itself, and the device reboot.
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "ota/ota_core.h"
#include "platform/command.h"

namespace {

std::atomic<void (*)(int)> exit_fn{nullptr};
std::atomic<void (*)()> flush_fn{nullptr};

// The last lines (why it ends) are still queued for the log writer.
void write_out() {
    if (auto flush = flush_fn.load()) flush();
    fflush(nullptr);
}

}  // namespace

void ota_exit_set(void (*fn)(int)) { exit_fn.store(fn); }

void ota_exit_flush_set(void (*flush)()) { flush_fn.store(flush); }

void ota_end_process(int status) {
    write_out();
    if (auto f = exit_fn.load()) {
        f(status);
        return;
    }
    // Other threads keep running: no static destructors under them, and exit() would abort on
    // a joinable std::thread still owned by a global.
    _exit(status);
}

int ota_reboot() {
    write_out();
    return plat_run({"reboot"});
}
