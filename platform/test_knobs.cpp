// Reads the ORVANTIK_TEST_* knobs; see test_knobs.h for the list.
#include "platform/test_knobs.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

long plat_test_knob(const char* name, long fallback) {
    std::string var = std::string("ORVANTIK_TEST_") + name;
    const char* v = std::getenv(var.c_str());
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long value = std::strtol(v, &end, 10);
    // The whole text must be a number of 0 or more: "12x" and "-5" give the fallback. A fallback
    // of -1 therefore cannot be confused with a value that was set.
    if (end == v || *end != '\0' || value < 0) return fallback;
    return value;
}

long plat_loop_sleep_us() { return plat_test_knob("LOOP_SLEEP_US", 10000); }
long plat_startup_wait_us() { return plat_test_knob("STARTUP_WAIT_US", 100000); }
long plat_max_passes() { return plat_test_knob("MAX_PASSES", 0); }
long plat_net_retry_sleep_us() { return plat_test_knob("NET_RETRY_US", 1000000); }
long plat_uart_init_wait_us() { return plat_test_knob("UART_INIT_WAIT_US", 1000000); }
// 0 is a valid setting and means a full disk, which is why "ask the file system" is -1.
long plat_root_free_bytes() { return plat_test_knob("ROOT_FREE_BYTES", -1); }
long plat_log_round_us() { return plat_test_knob("LOG_ROUND_US", 20000); }
long plat_timer_pass_us() { return plat_test_knob("TIMER_PASS_US", 10000); }
long plat_poll_wait_calls() { return plat_test_knob("POLL_WAIT_CALLS", 200); }
long plat_mx_poll_warmup_calls() { return plat_test_knob("MX_POLL_WARMUP_CALLS", 100); }
long plat_emergency_round_calls() { return plat_test_knob("EMERGENCY_ROUND_CALLS", 3000); }
long plat_mx_watchdog_passes() { return plat_test_knob("MX_WATCHDOG_PASSES", 2400); }
long plat_ota_free_bytes() { return plat_test_knob("OTA_FREE_BYTES", -1); }
long plat_ota_total_bytes() { return plat_test_knob("OTA_TOTAL_BYTES", -1); }
long plat_mx_tick_us() { return plat_test_knob("MX_TICK_US", 100000); }

std::string plat_key_script_path() {
    // Returned as set, without going through plat_path.
    const char* v = std::getenv("ORVANTIK_TEST_KEY_SCRIPT");
    return v ? std::string(v) : std::string();
}

void plat_test_pause_at(const char* step) {
    const char* v = std::getenv("ORVANTIK_TEST_PAUSE_AT");
    if (!v || !step || std::strcmp(v, step) != 0) return;
    std::printf("test pause at %s\n", step);
    // When stdout is a pipe it is fully buffered, and a test waiting for this line would not see
    // it before killing the program.
    std::fflush(stdout);
    // pause returns after a handled signal, so it is called again. Only the calling thread stops;
    // others run on.
    for (;;) ::pause();
}
