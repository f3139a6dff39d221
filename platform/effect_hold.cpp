/*
 * Keeps a stack of open holds for each thread, linked through outer_, with one pointer to the
 * innermost hold and one to its queue. Deferring appends to that queue; releasing runs it or moves
 * it to the outer queue. Holds must end in reverse order of opening, on the thread that opened
 * them.
 */
#include "platform/effect_hold.h"

#include <utility>

namespace {
thread_local effect_hold* innermost = nullptr;
thread_local std::vector<std::function<void()>>* innermost_held = nullptr;
}  // namespace

effect_hold::effect_hold() : outer_(innermost) {
    innermost = this;
    innermost_held = &held_;
}

effect_hold::~effect_hold() {
    if (open_) drop();
}

void effect_hold::release() {
    if (!open_) return;
    open_ = false;
    std::vector<std::function<void()>> held;
    // Emptied first, so held_ keeps nothing while the effects run.
    held.swap(held_);
    // Ended before the effects run: a writer they call acts at once (or reaches the outer hold).
    innermost = outer_;
    innermost_held = outer_ ? &outer_->held_ : nullptr;
    for (auto& effect : held) {
        if (innermost_held)
            innermost_held->push_back(std::move(effect));
        else
            effect();
    }
}

void effect_hold::drop() {
    if (!open_) return;
    open_ = false;
    held_.clear();
    innermost = outer_;
    innermost_held = outer_ ? &outer_->held_ : nullptr;
}

bool effect_hold_defer(std::function<void()> effect) {
    if (!innermost_held) return false;
    innermost_held->push_back(std::move(effect));
    return true;
}

bool effect_hold_active() { return innermost_held != nullptr; }
