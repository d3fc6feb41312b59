// Placeholder bodies; the period cycle is filled in by its own change.
#include "PeriodCycle.h"

#include <cmath>

namespace wendrick {

double RoundHalfUp(double x, double b) { return std::floor(x * b + 0.5) / b; }

void PlaceYMarksState(ExperimentState& s, double tankHeight) {
    s.UnitsPerMark = s.TankCapacity / s.NumberOfMarks;
    s.UnitScale = tankHeight / s.NumberOfMarks;
    s.GoalAmount *= s.UnitScale;
    s.InitialAmountInTank *= s.UnitScale;
    s.AmountInTank *= s.UnitScale;
}

PeriodCycle::PeriodCycle(ExperimentState& s, DecisionEntry& entry, StepScheduler& scheduler, CycleDisplay& display,
                         CycleHooks hooks)
    : s_(s), entry_(entry), scheduler_(scheduler), display_(display), hooks_(std::move(hooks)) {}
void PeriodCycle::Load() {}
void PeriodCycle::Submit() {}
void PeriodCycle::SubmitDecision(const ModelDecision&) {}
void PeriodCycle::Fire(StepTimer) {}
void PeriodCycle::EnvironmentDecision() {}
void PeriodCycle::processDecision() {}
void PeriodCycle::ApplyDueUserFlows() {}
void PeriodCycle::CalCost(double&) {}

void BackToBackScheduler::Arm(StepTimer timer, int ms) {
    armed.emplace_back(timer, ms);
    if (ms > 0) pending_.push_back(timer);
}
void BackToBackScheduler::Disarm(StepTimer timer) { std::erase(pending_, timer); }
void BackToBackScheduler::RunAll() {
    while (!pending_.empty() && cycle_) {
        StepTimer t = pending_.front();
        pending_.pop_front();
        cycle_->Fire(t);
    }
}

}  // namespace wendrick
