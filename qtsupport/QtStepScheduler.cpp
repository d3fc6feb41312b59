#include "qtsupport/QtStepScheduler.h"

namespace wendrick {

QtStepScheduler::QtStepScheduler(QObject* owner, std::function<void(StepTimer)> fire)
    : QObject(owner), fire_(std::move(fire)) {
    static const char* names[] = {"Timer1", "tmrEnvDelay", "tmrEnvMv", "tmrUserDelay", "tmrUserMv"};
    for (int i = 0; i < 5; ++i) {
        auto* t = new QTimer(this);
        t->setObjectName(QString::fromLatin1(names[i]));
        t->setSingleShot(true);
        t->setTimerType(Qt::PreciseTimer);
        const auto which = static_cast<StepTimer>(i);
        connect(t, &QTimer::timeout, this, [this, which] { fire_(which); });
        timers_[i] = t;
    }
}

void QtStepScheduler::Arm(StepTimer timer, int ms) {
    QTimer* t = timers_[static_cast<int>(timer)];
    if (ms <= 0) {
        t->stop();
        return;
    }
    t->start(ms <= 1 ? 0 : ms);
}

void QtStepScheduler::Disarm(StepTimer timer) { timers_[static_cast<int>(timer)]->stop(); }

bool QtStepScheduler::IsArmed(StepTimer timer) const { return timers_[static_cast<int>(timer)]->isActive(); }

}  // namespace wendrick
