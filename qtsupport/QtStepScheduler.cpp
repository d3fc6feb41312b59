#include "qtsupport/QtStepScheduler.h"

namespace wendrick {

const char* QtStepScheduler::TimerName(Step step) {
    switch (step) {
        case Step::OpenPeriod:
            return "Timer1";
        case Step::EndEnvironmentDisplay:
            return "tmrEnvDelay";
        case Step::BookUserFlows:
            return "tmrEnvMv";
        case Step::ApplyUserFlows:
            return "tmrUserDelay";
        case Step::ClosePeriod:
            return "tmrUserMv";
    }
    return "";
}

QtStepScheduler::QtStepScheduler(QObject* owner, std::function<void(Step)> fire)
    : QObject(owner), fire_(std::move(fire)) {
    for (Step step : kAllSteps) {
        auto* t = new QTimer(this);
        t->setObjectName(QString::fromLatin1(TimerName(step)));
        t->setSingleShot(true);
        t->setTimerType(Qt::PreciseTimer);
        connect(t, &QTimer::timeout, this, [this, step] { fire_(step); });
        timers_[static_cast<std::size_t>(step)] = t;
    }
}

void QtStepScheduler::Arm(Step step, int ms) {
    QTimer* t = timers_[static_cast<std::size_t>(step)];
    if (ms <= 0) {
        t->stop();
        return;
    }
    t->start(ms <= 1 ? 0 : ms);
}

void QtStepScheduler::Disarm(Step step) { timers_[static_cast<std::size_t>(step)]->stop(); }

bool QtStepScheduler::IsArmed(Step step) const { return timers_[static_cast<std::size_t>(step)]->isActive(); }

}  // namespace wendrick
