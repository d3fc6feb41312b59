// The task window frmLorvane: period counter, readouts, tank, pipes and flow
// boxes, decision entry and bonus lines. It is the display of a run's period
// cycle; the run owns the cycle and its step timers. The window hands Submit
// to the run and tells it when a close was let through.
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

// The given names of the window and its controls, as their objectNames. The
// controls of a control array share one name.
namespace ui::task {
inline constexpr char kForm[] = "frmLorvane";
// Period counter.
inline constexpr char kPeriodCaption[] = "lblTimePeriod";
inline constexpr char kCurrentPeriod[] = "lblCurrTimePeriod";
inline constexpr char kPeriodOf[] = "lblOf";
inline constexpr char kTotalPeriods[] = "lblTotTimePeriod";
// Readouts: a caption and its value each.
inline constexpr char kEnvInflowCaption[] = "lblInFlowStatusEnv";
inline constexpr char kEnvInflowValue[] = "lblInFlowStatusEnvVal";
inline constexpr char kEnvOutflowCaption[] = "lblOutFlowStatusEnv";
inline constexpr char kEnvOutflowValue[] = "lblOutFlowStatusEnvVal";
inline constexpr char kUserInflowCaption[] = "lblInFlowStatus";
inline constexpr char kUserInflowValue[] = "lblInFlowStatusVal";
inline constexpr char kUserOutflowCaption[] = "lblOutFlowStatus";
inline constexpr char kUserOutflowValue[] = "lblOutFlowStatusVal";
inline constexpr char kGoalCaption[] = "lblGoalStatus";
inline constexpr char kGoalValue[] = "lblGoalStatusVal";
inline constexpr char kAmountCaption[] = "lblAmountStatus";
inline constexpr char kAmountValue[] = "lblAmountStatusVal";
inline constexpr char kUnitsLabel[] = "lblUnits";
// Tank drawing: tank, fill, scale, goal line, pipes.
inline constexpr char kTank[] = "Tank";
inline constexpr char kTankFill[] = "TankFill";
inline constexpr char kScaleMark[] = "markY";
inline constexpr char kScaleLabel[] = "lblMarkY";
inline constexpr char kGoalLine[] = "lineGoal";
inline constexpr char kGoalLineLabel[] = "lblGoal";
inline constexpr char kPipeWater[] = "Water0";
inline constexpr char kPipeWall[] = "PipeBorder";
inline constexpr char kUserPipeName[] = "lblUser";
inline constexpr char kEnvironmentPipeName[] = "lblEnvironment";
// The value boxes of the four flows.
inline constexpr char kFlowBoxUserInflow[] = "lblUsrInCon";
inline constexpr char kFlowBoxUserOutflow[] = "lblUsrOutCon";
inline constexpr char kFlowBoxEnvironmentInflow[] = "lblEnvInCon";
inline constexpr char kFlowBoxEnvironmentOutflow[] = "lblEnvOutCon";
// Decision entry.
inline constexpr char kDecisionLabel[] = "lblDecision";
inline constexpr char kInflowEntryCaption[] = "lblInFlow";
inline constexpr char kOutflowEntryCaption[] = "lblOutflow";
inline constexpr char kInflowBox[] = "txtUsrInflowVal";
inline constexpr char kOutflowBox[] = "txtUsrOutflowVal";
inline constexpr char kSubmitButton[] = "cmdNextTrial";
// Bonus lines.
inline constexpr char kCurrentBonusCaption[] = "lblCurrBonus";
inline constexpr char kCurrentBonusValue[] = "lblCurrBonusVal";
inline constexpr char kTotalBonusCaption[] = "lblAccuBonus";
inline constexpr char kTotalBonusValue[] = "lblAccuBonusVal";
inline constexpr char kDollarSign[] = "lblDollar";
}  // namespace ui::task

// How a participant asks to leave the task window.
enum class ExitRoute {
    CloseRequest,  // the window's close box, Alt+F4
    ExitKey,       // Ctrl+X on the entry
};

class TaskWindow : public QWidget, public CycleDisplay {
    Q_OBJECT
public:
    struct Services {
        Prompter* prompter = nullptr;
        // Submit from the button (or Enter).
        std::function<void()> submit;
        // Shows the exit dialog frmPasswordAuth modally; true when the
        // participant may leave.
        std::function<bool(ExitRoute)> showExitDialog;
        // A close request was let through: the run's steps stop.
        std::function<void()> closed;
    };

    // Builds the window with its captions; the run's load then fills in the
    // tank, readouts and entry through the display, and PlaceScale draws the
    // scale for the drawing units the load put in place.
    TaskWindow(ExperimentState& s, DecisionEntry& entry, Services services, QWidget* parent = nullptr);
    ~TaskWindow() override;

    // The scale marks and the goal line for the run's drawing units; the
    // keyboard goes to the inflow box.
    void PlaceScale();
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

    // The program lets the window go (a reset, a new login over the run):
    // it closes without the exit lock, and its run's steps stop.
    void Unload();

protected:
    void closeEvent(QCloseEvent* e) override;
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
    void ApplyFill();
    long long fillHeight_ = 3615;
    bool boxesWereEnabled_ = true;
    bool unloading_ = false;
    ExperimentState& s_;
    DecisionEntry& entry_;
    Services services_;
    struct Ui;
    std::unique_ptr<Ui> ui_;
};

}  // namespace wendrick
