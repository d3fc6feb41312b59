#pragma once

#include <QObject>
#include <QTimer>
#include <array>
#include <functional>

#include "simulation/PeriodCycle.h"

namespace wendrick {

// The period cycle's step timers on the Qt event loop. The timers are
// children of `owner` (the task window), so unloading it cancels pending
// steps. An interval of 1 ms only yields to the event loop (a zero-time
// timer); longer intervals are real timers; 0 or less never fires.
class QtStepScheduler : public QObject, public StepScheduler {
    Q_OBJECT
public:
    QtStepScheduler(QObject* owner, std::function<void(StepTimer)> fire);
    void Arm(StepTimer timer, int ms) override;
    void Disarm(StepTimer timer) override;
    bool IsArmed(StepTimer timer) const;

private:
    std::array<QTimer*, 5> timers_{};
    std::function<void(StepTimer)> fire_;
};

}  // namespace wendrick
