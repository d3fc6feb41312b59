/*
 * Fires armed timers one by one in queue order, without waiting out their intervals.
 */
#include "simulation/BackToBackScheduler.h"

#include <algorithm>

namespace wendrick {

void BackToBackScheduler::Arm(StepTimer timer, int ms) {
    armed.emplace_back(timer, ms);
    // A re-armed timer moves to the back; with ms <= 0 it is only cancelled.
    std::erase(pending_, timer);
    if (ms > 0) pending_.push_back(timer);
}
void BackToBackScheduler::Disarm(StepTimer timer) { std::erase(pending_, timer); }
void BackToBackScheduler::RunAll() {
    while (RunOne()) {
    }
}
bool BackToBackScheduler::RunOne() {
    if (pending_.empty() || !cycle_) return false;
    const StepTimer t = pending_.front();
    // Popped before Fire, which can arm the next step; a later pop could drop that one.
    pending_.pop_front();
    cycle_->Fire(t);
    return true;
}

}  // namespace wendrick
