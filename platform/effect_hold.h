// Holds back what a change does outside its files until the files have it. While a hold is open
// on a thread, the writers that reach the bus, the radio and the clients (the MCU and radio
// transmit rings, the report ring) hand their work to it instead of doing it; release() does it
// in the order it was asked for, and a hold that ends without release() drops it. Holds nest: an
// inner hold passes what it releases to the outer one, so nothing leaves before the outermost
// hold is released.
#pragma once
#include <functional>
#include <vector>

class effect_hold {
public:
    effect_hold();
    ~effect_hold();  // drops what was not released
    effect_hold(const effect_hold&) = delete;
    effect_hold& operator=(const effect_hold&) = delete;

    // Does (or passes to the outer hold) what was held, in order, and ends the hold.
    void release();
    // Forgets what was held and ends the hold.
    void drop();

private:
    effect_hold* outer_;
    bool open_ = true;
    std::vector<std::function<void()>> held_;
};

// True when a hold is open on this thread and took the effect; false: do it now.
bool effect_hold_defer(std::function<void()> effect);
// True when a hold is open on this thread.
bool effect_hold_active();
