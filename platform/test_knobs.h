// The test-only knobs. Each is an environment variable named ORVANTIK_TEST_*, read here and
// nowhere else; unset, each leaves the program exactly as it runs on a board.
//
//   ORVANTIK_TEST_LOOP_SLEEP_US   microseconds slept per main-loop pass (board: 10000)
//   ORVANTIK_TEST_STARTUP_WAIT_US microseconds slept per poll of the start-up light sequence
//                                 and of the single-bus quiet-link wait, which first pauses ten
//                                 polls, and per pass of the single-bus start-up bus sequence
//                                 (its pauses are two polls) (board: 100000)
//   ORVANTIK_TEST_MAX_PASSES      stop the main loop after this many passes (board: never)
//   ORVANTIK_TEST_ROOT_FREE_BYTES free space the log writer's disk watch sees on the root file
//                                 system, in bytes (board: what statvfs reports)
//   ORVANTIK_TEST_LOG_ROUND_US    microseconds the log writer sleeps after each round of up to
//                                 32 lines; 50 rounds make one pass of its watch (board: 20000)
//   ORVANTIK_TEST_LOG_FREE_BYTES  free space the single-bus log writer sees on its log folder
//                                 (board: the file system's own)
//   ORVANTIK_TEST_NET_RETRY_US    microseconds between the start-up address attempts
//                                 (board: 1000000)
//   ORVANTIK_TEST_TIMER_PASS_US   microseconds per pass of the four-channel system timer thread and
//                                 of its sensor run-route thread (board: 10000)
//   ORVANTIK_TEST_POLL_WAIT_CALLS calls of the four-channel poll route between two rounds through
//                                 the registry, one call per 100 ms (board: 200)
//   ORVANTIK_TEST_MX_POLL_WARMUP_CALLS calls of the single-bus poll route it waits before each
//                                 cycle through the registry, one call per 100 ms (board: 100)
//   ORVANTIK_TEST_EMERGENCY_ROUND_CALLS counted idle calls of the poll route before an emergency
//                                 query round starts (board: 3000)
//   ORVANTIK_TEST_PANEL_DEL_WAIT_US microseconds delPanelObj waits before it removes targets
//                                 (board: 200000)
//   ORVANTIK_TEST_UART_INIT_WAIT_US microseconds the single-bus MCU link waits after starting its
//                                 threads (board: 1000000)
//   ORVANTIK_TEST_KEY_SCRIPT      root path of a FIFO that drives the single key (of the single-bus
//                                 program, and of a one-bus four-channel board): each step of
//                                 the key thread waits for one byte, '0' (pressed) or '1'
//                                 (released), puts it on the key line and runs (board: a step
//                                 every 10 ms)
//   ORVANTIK_TEST_MX_WATCHDOG_PASSES passes of the single-bus 20 ms thread between two energy
//                                 database checks and resource watchdog checks (board: 2400)
//   ORVANTIK_TEST_OTA_FREE_BYTES  free space the single-bus update's storage check sees, in bytes
//                                 (board: what statvfs reports)
//   ORVANTIK_TEST_OTA_TOTAL_BYTES size of the disk that check sees, in bytes (board: statvfs)
//   ORVANTIK_TEST_MX_TICK_US      microseconds of the single-bus interval timer tick; ten ticks
//                                 make the second of its sensor run route and automation
//                                 (board: 100000)
//   ORVANTIK_TEST_PAUSE_AT        name of a step where the program stops for good (after printing
//                                 "test pause at <step>" on stdout), so that a test can kill it
//                                 right there; the steps of a database restore: "body" (the first
//                                 piece of the upload stored), "extracted", "stage:N" (N+1 copies
//                                 staged), "marked" (the swap recorded), "link:N" (database N kept
//                                 aside), "rename:N" (database N in place), "swapped", "done" (the
//                                 swap recorded as finished), "ending" (answered, before the end);
//                                 of a program swap: "ota swap:1" (the old program kept as the
//                                 backup), "ota swap:2" (the new one complete beside it, only when
//                                 it comes from another file system), "ota swap:3" (the new one
//                                 in place) (board: never)
#pragma once
#include <string>

// Value of ORVANTIK_TEST_<name>, or fallback when unset or not a number.
long plat_test_knob(const char* name, long fallback);

long plat_loop_sleep_us();
long plat_startup_wait_us();
long plat_max_passes();  // 0 = run for ever
long plat_net_retry_sleep_us();
long plat_uart_init_wait_us();
long plat_root_free_bytes();  // -1 = ask the file system
long plat_log_round_us();
long plat_timer_pass_us();
long plat_poll_wait_calls();
long plat_mx_poll_warmup_calls();
long plat_emergency_round_calls();
// Root path of the key script FIFO; empty when unset.
std::string plat_key_script_path();
long plat_mx_watchdog_passes();
long plat_mx_tick_us();
long plat_ota_free_bytes();   // -1 = ask the file system
long plat_ota_total_bytes();  // -1 = ask the file system
// Stops the calling thread for good when ORVANTIK_TEST_PAUSE_AT names step; else nothing.
void plat_test_pause_at(const char* step);
