// The key thread on a line that gives edges and on one that does not: at rest it waits for an
// edge in place of the 10 ms step, leaves the wait for the press, steps every 10 ms while the
// machine counts, and polls as before where the line has no edges. Its own program: the thread
// it starts runs to the end of the process.
#include "key/key_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

std::atomic<bool> down{false};
std::atomic<int> step_count{0};
std::atomic<int> state_seen{KEY_IDLE};

std::mutex mu;
std::condition_variable cv;
bool edges = true;         // the line gives edges
bool edge_pending = false;  // an edge since the last wait
int waiting = 0;           // threads inside the wait
int waits = 0;
int waits_not_at_rest = 0;
int last_timeout = 0;

bool wait_edge(int timeout_ms) {
    std::unique_lock<std::mutex> lk(mu);
    ++waits;
    if (!key_machine_at_rest()) ++waits_not_at_rest;
    last_timeout = timeout_ms;
    if (!edges) return false;
    ++waiting;
    cv.notify_all();
    // Blocks until an edge: a thread that stepped meanwhile would show in step_count.
    cv.wait(lk, [] { return edge_pending || !edges; });
    edge_pending = false;
    --waiting;
    return true;
}

void step() {
    key_machine_step();
    state_seen.store(key_machine_state());
    step_count.fetch_add(1);
}

bool until(const std::function<bool()>& f, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

bool in_wait() {
    std::lock_guard<std::mutex> lk(mu);
    return waiting > 0;
}

void edge() {
    std::lock_guard<std::mutex> lk(mu);
    edge_pending = true;
    cv.notify_all();
}

TEST(KeyThread, AtRestItWaitsForTheEdgeAndAPressStillRunsTheMachineOnLinesWithAndWithoutEdges) {
    key_profile_t p{};
    p.pressed = [] { return down.load(); };
    p.led = [](uint8_t) {};
    p.send_level = [](uint8_t) {};
    p.set_dhcp = [] {};
    p.set_static = [] {};
    p.reset_clear = [](int) {};
    p.bus_busy = [] { return false; };
    p.reset_finish = [] {};
    p.reboot = [] {};
    p.dhcp_rule = &key_dhcp_after_pause;
    key_machine_configure(p);
    key_thread_start([](int) {}, step, wait_edge);

    // At rest: the thread sits in the wait and does not step.
    ASSERT_TRUE(until(in_wait));
    const int resting = step_count.load();
    EXPECT_TRUE(in_wait());
    EXPECT_EQ(step_count.load(), resting);
    {
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(last_timeout, 100);
    }

    // The press's edge ends the wait; the machine debounces and takes the press in 10 ms steps.
    down = true;
    edge();
    ASSERT_TRUE(until([] { return state_seen.load() == KEY_PRESSED; }));
    down = false;
    edge();
    // A short press leaves presses counting down: the thread steps until they are forgotten (two
    // seconds of steps), then waits again.
    ASSERT_TRUE(until([] { return state_seen.load() == KEY_IDLE; }));
    const int idle_again = step_count.load();
    ASSERT_TRUE(until(in_wait));
    EXPECT_GE(step_count.load() - idle_again, 150);
    {
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(waits_not_at_rest, 0);
    }

    // A line without edges: the wait answers false and the key is polled every 10 ms.
    {
        std::lock_guard<std::mutex> lk(mu);
        edges = false;
        cv.notify_all();
    }
    const int before = step_count.load();
    ASSERT_TRUE(until([&] { return step_count.load() >= before + 20; }));
    down = true;
    ASSERT_TRUE(until([] { return state_seen.load() == KEY_PRESSED; }));
    down = false;
    ASSERT_TRUE(until([] { return state_seen.load() == KEY_RELEASED || state_seen.load() == KEY_IDLE; }));
}

}  // namespace
