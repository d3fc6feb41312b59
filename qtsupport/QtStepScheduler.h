#pragma once

#include <QObject>
#include <QTimer>
#include <array>
#include <functional>
#include <optional>

#include "simulation/PeriodCycle.h"

namespace wendrick {

// The period cycle's steps on the Qt event loop, one single-shot timer per
// step, named as the task window's timers are (Timer1, tmrEnvDelay,
// tmrEnvMv, tmrUserDelay, tmrUserMv). The timers are children of `owner`
// (the run), so discarding the run cancels its pending steps. An interval
// of 1 ms only yields to the event loop: the step's timer is started with
// 0 ms and fires once the loop has handled what it is handling now (on Qt's
// own dispatcher in the same pass, with no wake-up of the loop and no poll).
// Longer intervals are real timers; 0 or less never fires.
//
// A period yields once, when it opens: the later 1 ms steps of the same
// period, armed while a step runs, run on in the same turn. What arrives
// meanwhile would only be held until the cycle is Idle again, so the order
// of events is the same; a BATCH period then costs one loop turn, not five.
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
    void Yield(Step step);
    // Runs a due step, then the steps it chained.
    void Run(Step step);

    std::array<QTimer*, std::size(kAllSteps)> timers_{};
    // A step chained to run on in the current turn; Disarm clears it.
    std::array<bool, std::size(kAllSteps)> yielding_{};
    bool running_ = false;
    std::optional<Step> chained_;
    std::function<void(Step)> fire_;
};

}  // namespace wendrick
