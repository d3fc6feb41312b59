// One run of the task. A shown run (a participant's, a model's NONBATCH run)
// has its task window and the period cycle that paces each period on it,
// with its step timers; a model's BATCH run has neither: the application
// plays each of its decisions at once (simulation/Period.h). The application
// owns the run; the window only displays the cycle, hands Submit to it and
// reports a close it let through, which stops the pending steps.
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
        // A model's BATCH run: no window and no pacing.
        bool hidden = false;
        // A model client drives the run: its window's entry only shows the
        // model's decisions.
        bool modelDriven = false;
        Prompter* prompter = nullptr;
        CycleHooks hooks;
        std::function<bool(ExitRoute)> showExitDialog;
    };

    // Loads the run: its numbers (scale and unit conversion), then for a
    // shown run the window, the cycle's load (first fill, readouts, entry
    // "0") and the scale drawing.
    Run(ExperimentState& s, Options options, QObject* parent = nullptr);
    ~Run() override;

    // The run's window; null for a BATCH run and once it was unloaded.
    TaskWindow* window() const { return window_; }
    // The period cycle of a shown run; null for a BATCH run.
    PeriodCycle* cycle() { return cycle_.get(); }

    // Shows the window of a shown run.
    void Show();
    // Stops the pending steps and forgets held Submits.
    void Stop();

private:
    ExperimentState& s_;
    DecisionEntry entry_;
    QtStepScheduler* scheduler_ = nullptr;
    std::unique_ptr<PeriodCycle> cycle_;
    QPointer<TaskWindow> window_;
};

}  // namespace wendrick
