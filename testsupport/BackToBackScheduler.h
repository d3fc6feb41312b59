// A step scheduler for tests of the period cycle without an event loop: a
// whole period is played by running its steps in order.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

#include "simulation/PeriodCycle.h"

namespace wendrick {

// Runs armed steps back to back: Arm queues (arming a timer that is already
// armed restarts it, as a window timer does), RunAll fires in order until
// nothing is armed. Waits are recorded, not waited.
class BackToBackScheduler : public StepScheduler {
public:
    void Arm(Step step, int ms) override;
    void Disarm(Step step) override;
    void Attach(PeriodCycle* cycle) { cycle_ = cycle; }
    void RunAll();
    // Fires the first armed step only; false when nothing is armed.
    bool RunOne();
    std::size_t pending() const { return pending_.size(); }
    std::vector<std::pair<Step, int>> armed;  // every Arm, in order
private:
    PeriodCycle* cycle_ = nullptr;
    std::deque<Step> pending_;
};

}  // namespace wendrick
