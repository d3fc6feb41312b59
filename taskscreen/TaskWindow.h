// The task window frmLorvane: period counter, readouts, tank, pipes and flow
// boxes, decision entry and bonus lines. It owns the period cycle of the run
// and its step timers, so unloading the window cancels pending steps.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "PeriodCycle.h"
#include "Prompter.h"

namespace wendrick {

class QtStepScheduler;

class TaskWindow : public QWidget, public CycleDisplay {
    Q_OBJECT
public:
    struct Services {
        Prompter* prompter = nullptr;
        CycleHooks hooks;
        // Shows the exit dialog frmPasswordAuth modally; it leaves
        // ExitConfirmed set when the participant may leave.
        std::function<void()> showExitDialog;
    };

    // Loads the window: captions, the tank laid out for the run (which
    // converts the stock values to drawing units), readouts, entry "0".
    TaskWindow(ExperimentState& s, Services services, QWidget* parent = nullptr);
    ~TaskWindow() override;

    PeriodCycle& cycle() { return *cycle_; }
    DecisionEntry& entry() { return entry_; }

    // CycleDisplay
    void FillTank(double amount) override;
    void PipeWater(int region, bool visible) override;
    void ShowFlowBox(FlowBox box, double value) override;
    void ClearFlowBox(FlowBox box) override;
    void ShowPeriod(int currentTrial) override;
    void RefreshReadouts(const Readouts& r) override;
    void RefreshBonusLines(double currentBonus, double totalBonus) override;
    void EntryChanged() override;

protected:
    void closeEvent(QCloseEvent* e) override;
    bool event(QEvent* e) override;

private:
    void buildUi();
    ExperimentState& s_;
    Services services_;
    DecisionEntry entry_;
    QtStepScheduler* scheduler_ = nullptr;
    std::unique_ptr<PeriodCycle> cycle_;
    struct Ui;
    std::unique_ptr<Ui> ui_;
};

}  // namespace wendrick
