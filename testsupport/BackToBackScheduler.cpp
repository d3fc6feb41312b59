/*
 * Keeps armed steps in a first-in, first-out queue and fires them on the attached cycle, including
 * those armed while another step fires.
 */
#include "testsupport/BackToBackScheduler.h"

#include <algorithm>

namespace wendrick {

void BackToBackScheduler::Arm(Step step, int ms) {
    armed.emplace_back(step, ms);
    // Re-arming moves a step to the back, so it waits at most once; an ms of 0 or less only
    // removes it.
    std::erase(pending_, step);
    if (ms > 0) pending_.push_back(step);
}
void BackToBackScheduler::Disarm(Step step) { std::erase(pending_, step); }
void BackToBackScheduler::RunAll() {
    while (RunOne()) {
    }
}
bool BackToBackScheduler::RunOne() {
    if (pending_.empty() || !cycle_) return false;
    const Step t = pending_.front();
    pending_.pop_front();
    cycle_->Fire(t);
    return true;
}

}  // namespace wendrick
