// The task window frmLorvane: period counter, readouts, tank, pipes and flow
// boxes, decision entry and bonus lines. It owns the period cycle of the run
// and its step timers, so unloading the window cancels pending steps.
//
// Every control carries its name as objectName. Members of a control array
// (markY, lblMarkY, PipeBorder, Water0, lblUser, lblEnvironment, lblDecision,
// lblDollar, Tank, TankFill, lblInFlow) share the name and carry their index
// in the dynamic property "Index".
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Prompter.h"
#include "simulation/PeriodCycle.h"

class QLineEdit;
class QKeyEvent;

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

    // Tank drawing: lays out the scale (the state part, UnitScale and the
    // conversion of the stock values, is the cycle's load), places the goal
    // line `top` design units above the tank bottom.
    void PlaceYMarks(int numberOfMarks, const std::vector<std::string>& labels);
    void PlaceGoalLine(double top);
    // Current height of the fill in design units (3615 before the first fill).
    long long fillHeight() const { return fillHeight_; }

protected:
    void closeEvent(QCloseEvent* e) override;
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void buildUi();
    // The exit key: the question, then the exit dialog.
    enum class ExitOutcome { Declined, Confirmed, NotConfirmed, WindowGone };
    ExitOutcome askExit();
    // Enter: the default button Submit, while it is enabled.
    void pressDefault();
    bool filterBoxKey(QLineEdit* box, QKeyEvent* k);
    void stopSteps();
    // A BATCH run plays out in a hidden window. Its flow boxes, pipes, fill
    // and entry are then only recorded, and drawn when the window is shown:
    // restyling hidden widgets five times a period would cost a batch run
    // most of its time. The readouts, counter and bonus lines stay current.
    bool Deferred() const;
    void ApplyFill();
    void ApplyDeferredView();
    bool viewStale_ = false;
    bool pipeWater_[4] = {false, false, false, false};
    struct FlowBoxState {
        bool active = false;
        double value = 0;
    } flowBoxes_[4];
    long long fillHeight_ = 3615;
    bool boxesWereEnabled_ = true;
    ExperimentState& s_;
    Services services_;
    DecisionEntry entry_;
    QtStepScheduler* scheduler_ = nullptr;
    std::unique_ptr<PeriodCycle> cycle_;
    struct Ui;
    std::unique_ptr<Ui> ui_;
};

}  // namespace wendrick
