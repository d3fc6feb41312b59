#pragma once

#include <QObject>
#include <QTimer>
#include <array>
#include <functional>

#include "simulation/PeriodCycle.h"

namespace wendrick {

// The period cycle's steps on the Qt event loop, one single-shot timer per
// step, named as the task window's timers are (Timer1, tmrEnvDelay,
// tmrEnvMv, tmrUserDelay, tmrUserMv). The timers are children of `owner`
// (the run), so discarding the run cancels its pending steps. An interval
// of 1 ms only yields to the event loop (a zero-time timer); longer
// intervals are real timers; 0 or less never fires.
class QtStepScheduler : public QObject, public StepScheduler {
    Q_OBJECT
public:
    QtStepScheduler(QObject* owner, std::function<void(Step)> fire);
    void Arm(Step step, int ms) override;
    void Disarm(Step step) override;
    bool IsArmed(Step step) const;

    // The timer name of a step.
    static const char* TimerName(Step step);

private:
    std::array<QTimer*, std::size(kAllSteps)> timers_{};
    std::function<void(Step)> fire_;
};

}  // namespace wendrick
