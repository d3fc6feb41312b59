/*
 * Fires the period cycle's steps through Qt timers and, from within a running step, by direct
 * call. Arm hands a wait to the step's timer or, for 1 ms inside a step, leaves the step in
 * chained_; Run fires the due step and then works off chained_ until no step has left another. A
 * step can thus be pending in two ways, and Disarm and IsArmed deal with both.
 */
#include "qtsupport/QtStepScheduler.h"

#include <QPointer>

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
        connect(t, &QTimer::timeout, this, [this, step] { Run(step); });
        timers_[static_cast<std::size_t>(step)] = t;
    }
}

void QtStepScheduler::Arm(Step step, int ms) {
    Disarm(step);
    if (ms <= 0) return;
    if (ms == 1) {
        // OpenPeriod goes through its timer even when a running step arms it, so the loop gets a
        // turn between two periods. ClosePeriod armed with 1 inside another step is only noted
        // here, and Run fires it.
        if (running_ && step != Step::OpenPeriod) {
            yielding_[static_cast<std::size_t>(step)] = true;
            chained_ = step;
            return;
        }
        Yield(step);
        return;
    }
    timers_[static_cast<std::size_t>(step)]->start(ms);
}

void QtStepScheduler::Yield(Step step) { timers_[static_cast<std::size_t>(step)]->start(0); }

void QtStepScheduler::Run(Step step) {
    // The scheduler goes with its run, which is only ever deleted later, but
    // a step may end the program's event loop; the guard costs nothing.
    QPointer<QtStepScheduler> self(this);
    // Put back at the end: after a nested Run the outer step is still running, and its 1 ms steps
    // must go on being chained.
    const bool nested = running_;  // a step's nested event loop ran this one
    running_ = true;
    fire_(step);
    while (self && chained_) {
        const Step next = *chained_;
        // Emptied before the call, because the step may chain the next one.
        chained_.reset();
        const auto i = static_cast<std::size_t>(next);
        if (!yielding_[i]) continue;  // disarmed meanwhile
        yielding_[i] = false;
        fire_(next);
    }
    if (self) running_ = nested;
}

void QtStepScheduler::Disarm(Step step) {
    const auto i = static_cast<std::size_t>(step);
    timers_[i]->stop();
    yielding_[i] = false;
}

bool QtStepScheduler::IsArmed(Step step) const {
    const auto i = static_cast<std::size_t>(step);
    return timers_[i]->isActive() || yielding_[i];
}

}  // namespace wendrick
