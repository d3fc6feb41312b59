// One run of the task: the period cycle, its step timers and the task
// window that displays it. The application owns the run; the window only
// displays the cycle, hands Submit to it and reports a close it let through,
// which stops the pending steps.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "core/ExperimentState.h"
#include "core/Prompter.h"
#include "qtsupport/QtStepScheduler.h"
#include "screens/TaskWindow.h"
#include "simulation/PeriodCycle.h"

namespace wendrick {

class Run : public QObject {
    Q_OBJECT
public:
    struct Options {
        // A model's BATCH run: the window hides itself and only draws when
        // it is shown after all.
        bool hidden = false;
        Prompter* prompter = nullptr;
        CycleHooks hooks;
        std::function<void()> showExitDialog;
    };

    // Loads the run: the window, the cycle's load (scale and unit
    // conversion, first fill, readouts, entry "0") and the scale drawing.
    Run(ExperimentState& s, Options options, QObject* parent = nullptr);
    ~Run() override;

    PeriodCycle& cycle() { return *cycle_; }
    DecisionEntry& entry() { return entry_; }
    QtStepScheduler& scheduler() { return *scheduler_; }
    // The run's window; null once it was unloaded.
    TaskWindow* window() const { return window_; }

    // Shows the window of a run that is not hidden.
    void Show();
    // Stops the pending steps and forgets held Submits.
    void Stop();

private:
    ExperimentState& s_;
    bool hidden_ = false;
    DecisionEntry entry_;
    QtStepScheduler* scheduler_ = nullptr;
    std::unique_ptr<PeriodCycle> cycle_;
    QPointer<TaskWindow> window_;
};

}  // namespace wendrick
