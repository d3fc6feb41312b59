// Minimal task window: readouts, decision boxes and Submit wired to the
// period cycle. The full layout and drawing replace it in their own change.
#include "TaskWindow.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "NumberText.h"
#include "QtStepScheduler.h"

namespace wendrick {

// Widget pointers stay null until buildUi creates them. The window is their Qt parent and deletes
// them, so this struct never does.
struct TaskWindow::Ui {
    QLabel* lblCurrTimePeriod = nullptr;
    QLabel* readouts = nullptr;
    QLineEdit* txtUsrInflowVal = nullptr;
    QLineEdit* txtUsrOutflowVal = nullptr;
    QPushButton* cmdNextTrial = nullptr;
};

// The order matters here. The widgets come first because the cycle receives this window as its
// display and the Show and Refresh overrides dereference ui_. The scheduler comes next because the
// cycle takes a reference to it. Its callback looks up cycle_ only when a step fires, so it can be
// created while cycle_ is still null. The closing EntryChanged copies the entry's texts and
// enabled flags over the initial "0" of the boxes.
TaskWindow::TaskWindow(ExperimentState& s, Services services, QWidget* parent)
    : QWidget(parent), s_(s), services_(std::move(services)), ui_(std::make_unique<Ui>()) {
    setObjectName(QStringLiteral("frmLorvane"));
    setWindowTitle(QStringLiteral("Wendrick"));
    buildUi();
    scheduler_ = new QtStepScheduler(this, [this](StepTimer t) { cycle_->Fire(t); });
    cycle_ = std::make_unique<PeriodCycle>(s_, entry_, *scheduler_, *this, services_.hooks);
    cycle_->Load();
    EntryChanged();
}

// Defined here, where Ui is complete, since unique_ptr cannot delete the type that the header only
// declares. Members go before the QWidget base, so the cycle is destroyed while the scheduler, a
// child of the window, still exists.
TaskWindow::~TaskWindow() = default;

void TaskWindow::buildUi() {
    auto* layout = new QVBoxLayout(this);
    ui_->lblCurrTimePeriod = new QLabel(QStringLiteral("0"), this);
    ui_->lblCurrTimePeriod->setObjectName(QStringLiteral("lblCurrTimePeriod"));
    ui_->readouts = new QLabel(this);
    ui_->txtUsrInflowVal = new QLineEdit(QStringLiteral("0"), this);
    ui_->txtUsrInflowVal->setObjectName(QStringLiteral("txtUsrInflowVal"));
    ui_->txtUsrOutflowVal = new QLineEdit(QStringLiteral("0"), this);
    ui_->txtUsrOutflowVal->setObjectName(QStringLiteral("txtUsrOutflowVal"));
    ui_->cmdNextTrial = new QPushButton(QStringLiteral("Submit"), this);
    ui_->cmdNextTrial->setObjectName(QStringLiteral("cmdNextTrial"));
    for (QWidget* w : std::initializer_list<QWidget*>{ui_->lblCurrTimePeriod, ui_->readouts, ui_->txtUsrInflowVal,
                                                      ui_->txtUsrOutflowVal, ui_->cmdNextTrial})
        layout->addWidget(w);
    // textEdited fires for typing but not for setText, so the texts EntryChanged writes into the
    // boxes do not come back into entry_ as user input.
    connect(ui_->txtUsrInflowVal, &QLineEdit::textEdited, this,
            [this](const QString& t) { entry_.inflowText = t.toStdString(); });
    connect(ui_->txtUsrOutflowVal, &QLineEdit::textEdited, this,
            [this](const QString& t) { entry_.outflowText = t.toStdString(); });
    connect(ui_->cmdNextTrial, &QPushButton::clicked, this, [this] { cycle_->Submit(); });
}

void TaskWindow::FillTank(double) {}
void TaskWindow::PipeWater(int, bool) {}
void TaskWindow::ShowFlowBox(FlowBox, double) {}
void TaskWindow::ClearFlowBox(FlowBox) {}
void TaskWindow::ShowPeriod(int t) { ui_->lblCurrTimePeriod->setText(QString::number(t)); }
// Joins the six texts with single spaces in a fixed order, environment flows, user flows, goal,
// amount: "1", "2", "0", "0", "4", "3" shows as "1 2 0 0 4 3".
void TaskWindow::RefreshReadouts(const Readouts& r) {
    ui_->readouts->setText(QString::fromStdString(r.envInflow + " " + r.envOutflow + " " + r.userInflow + " " +
                                                  r.userOutflow + " " + r.goal + " " + r.amount));
}
void TaskWindow::RefreshBonusLines(double, double) {}
void TaskWindow::EntryChanged() {
    ui_->txtUsrInflowVal->setText(QString::fromStdString(entry_.inflowText));
    ui_->txtUsrOutflowVal->setText(QString::fromStdString(entry_.outflowText));
    ui_->txtUsrInflowVal->setEnabled(entry_.boxesEnabled);
    ui_->txtUsrOutflowVal->setEnabled(entry_.boxesEnabled);
    ui_->cmdNextTrial->setEnabled(entry_.submitEnabled);
}

void TaskWindow::closeEvent(QCloseEvent* e) {
    // A requested restart closes without asking, after disarming the steps so that none fires into
    // a closed window.
    if (s_.RestartRequested == kTrue) {
        scheduler_->Disarm(StepTimer::Timer1);
        for (StepTimer t : {StepTimer::Timer1, StepTimer::tmrEnvDelay, StepTimer::tmrEnvMv, StepTimer::tmrUserDelay,
                            StepTimer::tmrUserMv})
            scheduler_->Disarm(t);
        e->accept();
        return;
    }
    // The flag is read straight after the call, so the dialog must have set it before returning.
    // With no dialog supplied, the value already in the state decides.
    if (services_.showExitDialog) services_.showExitDialog();
    if (s_.ExitConfirmed == kTrue) e->accept();
    else e->ignore();
}

bool TaskWindow::event(QEvent* e) {
    // In a BATCH run the window hides whenever it is activated. The event still goes on to
    // QWidget, which needs it for its own handling.
    if (e->type() == QEvent::WindowActivate && s_.Version == "BATCH") hide();
    return QWidget::event(e);
}

}  // namespace wendrick
