// The task window. All geometry is absolute, in design units converted to
// pixels (15 units to a pixel), so the contents keep their places and sizes
// when the window is resized. Shapes (tank, fill, marks, goal line, pipes)
// are small self-painting widgets stacked in creation order: the fill lies
// below the tank outline, the pipe water above it (it reaches into the tank),
// the pipe walls above the water, the goal line above the fill.
#include "screens/TaskWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <array>
#include <cmath>

#include "core/NumberText.h"
#include "qtsupport/ScreenFont.h"
#include "screens/DecisionKeys.h"
#include "screens/Shape.h"
#include "screens/TaskWindowLayout.h"
#include "screens/TypedEntryOnly.h"

namespace wendrick {

namespace {

using namespace task_layout;

const QColor kRed(255, 0, 0);
const QColor kGreen(0, 192, 0);
const QColor kBlue(0, 0, 255);
const QColor kYellow(255, 255, 0);
const QColor kBlack(0, 0, 0);

QFont UiFont(double points, bool bold) { return ScreenFont(kMsSansSerif, points, bold); }

QRect DesignRect(const Rect& r) { return wendrick::DesignRect(r.left, r.top, r.width, r.height); }

void SetIndex(QObject* o, int index) { o->setProperty("Index", index); }

void SetColours(QLabel* l, const QColor& text, const QColor* background) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Text, text);
    if (background) {
        p.setColor(QPalette::Window, *background);
        l->setAutoFillBackground(true);
    }
    l->setPalette(p);
}

QString Text(const std::string& s) { return QString::fromStdString(s); }

// The character code a key press types into a box, as the decision key rule
// sees it: Ctrl+letter gives 1..26 (Ctrl+X is 24), Backspace 8, a printable
// key its character. 0 means the key types no character (arrows, Home, End,
// Delete, Tab, function keys) and keeps its ordinary editing meaning.
int CharCode(const QKeyEvent* k) {
    const int key = k->key();
    const Qt::KeyboardModifiers mods = k->modifiers();
    if (key == Qt::Key_Backspace) return kBackspaceCode;
    if (key == Qt::Key_Delete || key == Qt::Key_Tab || key == Qt::Key_Backtab) return 0;
    if ((mods & Qt::ControlModifier) && !(mods & (Qt::AltModifier | Qt::MetaModifier)) && key >= Qt::Key_A &&
        key <= Qt::Key_Z)
        return key - Qt::Key_A + 1;
    const QString t = k->text();
    if (t.isEmpty()) return 0;
    if (t.size() != 1) return 0xFFFF;  // several characters at once: none of them a digit alone
    const int c = t.at(0).unicode();
    return c == 127 ? 0 : c;
}

}  // namespace

struct TaskWindow::Ui {
    QLabel *lblTimePeriod, *lblCurrTimePeriod, *lblOf, *lblTotTimePeriod;
    QLabel *lblInFlowStatusEnv, *lblInFlowStatusEnvVal, *lblOutFlowStatusEnv, *lblOutFlowStatusEnvVal;
    QLabel *lblInFlowStatus, *lblInFlowStatusVal, *lblOutFlowStatus, *lblOutFlowStatusVal;
    QLabel *lblGoalStatus, *lblGoalStatusVal, *lblAmountStatus, *lblAmountStatusVal;
    QLabel* lblUnits;
    std::array<QLabel*, 2> lblDecision;
    QLabel *lblInFlow, *lblOutflow;
    QLineEdit *txtUsrInflowVal, *txtUsrOutflowVal;
    QPushButton* cmdNextTrial;
    QLabel *lblCurrBonus, *lblCurrBonusVal, *lblAccuBonus, *lblAccuBonusVal;
    std::array<QLabel*, 2> lblDollar;

    Shape *TankFill, *Tank;
    std::vector<Shape*> markY;
    std::vector<QLabel*> lblMarkY;
    Shape* lineGoal;
    QLabel* lblGoal;
    std::array<Shape*, 4> Water0;
    std::array<Shape*, 8> PipeBorder;
    std::array<QLabel*, 2> lblUser, lblEnvironment;
    // Value boxes in the order of FlowBox (user in, user out, environment in, environment out).
    std::array<QLabel*, 4> flowBox;
};

TaskWindow::TaskWindow(ExperimentState& s, DecisionEntry& entry, Services services, QWidget* parent)
    : QWidget(parent), s_(s), entry_(entry), services_(std::move(services)) {
    setObjectName(QLatin1String(ui::task::kForm));
    setWindowTitle(QStringLiteral("Wendrick"));
    resize(kClientWidthPx, kClientHeightPx);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QPoint centre = screen->availableGeometry().center();
        move(centre.x() - kOuterWidthPx / 2, centre.y() - kOuterHeightPx / 2);
    }
    // A hidden run's window builds its controls only if it is shown after
    // all: fonts and some seventy widgets would cost a model's run most of
    // its start.
    if (!services_.hiddenRun) buildUi();
}

void TaskWindow::PlaceScale() {
    scalePlaced_ = true;
    if (!ui_) return;
    PlaceYMarks(s_.NumberOfMarks, s_.MarkLabels);
    PlaceGoalLine(s_.UnitsPerMark != 0 ? s_.GoalAmount / s_.UnitsPerMark : s_.GoalAmount);
    EntryChanged();
    ui_->txtUsrInflowVal->setFocus();
}

TaskWindow::~TaskWindow() = default;

void TaskWindow::buildUi() {
    ui_ = std::make_unique<Ui>();
    Ui& u = *ui_;
    const QFont bold12 = UiFont(12, true);
    const QFont bold825 = UiFont(8.25, true);
    const QFont regular8 = UiFont(8, false);
    setFont(bold12);
    const QString unit = Text(s_.UnitName);

    auto label = [this](const char* name, const QString& text, const QRect& r, Qt::Alignment align, const QFont& f) {
        auto* l = new QLabel(text, this);
        l->setObjectName(QLatin1String(name));
        l->setGeometry(r);
        l->setAlignment(align);
        l->setFont(f);
        return l;
    };
    const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
    const Qt::Alignment left = Qt::AlignLeft | Qt::AlignVCenter;
    const Qt::Alignment centre = Qt::AlignCenter;

    // --- Shapes, bottom of the stack first. ---
    u.TankFill = new Shape(Shape::Kind::FilledRect, kBlue, 1, this);
    u.TankFill->setObjectName(QLatin1String(ui::task::kTankFill));
    SetIndex(u.TankFill, 0);
    u.TankFill->SetRect(kTankLeft, kTankBottom - kInitialFillHeight, kFillWidth, kInitialFillHeight);
    u.TankFill->hide();

    u.Tank = new Shape(Shape::Kind::OutlineRect, kBlack, 3, this);
    u.Tank->setObjectName(QLatin1String(ui::task::kTank));
    SetIndex(u.Tank, 0);
    u.Tank->SetRect(kTankLeft, kTankTop, kTankWidth, kTankHeight);

    // Pipe water: user inflow, user outflow, environment inflow, environment outflow.
    for (int i = 0; i < 4; ++i) {
        u.Water0[i] = new Shape(Shape::Kind::FilledRect, kBlue, 1, this);
        u.Water0[i]->setObjectName(QLatin1String(ui::task::kPipeWater));
        SetIndex(u.Water0[i], i);
        u.Water0[i]->SetRect(kPipeWater[i].left, kPipeWater[i].top, kPipeWater[i].width, kPipeWater[i].height);
        u.Water0[i]->hide();
    }
    // Pipe walls: two per pipe, vertical for the inflows, horizontal for the outflows.
    for (int i = 0; i < 8; ++i) {
        const Wall& wall = kPipeWalls[i];
        u.PipeBorder[i] = new Shape(wall.vertical ? Shape::Kind::VLine : Shape::Kind::HLine, kBlack, 1, this);
        u.PipeBorder[i]->setObjectName(QLatin1String(ui::task::kPipeWall));
        SetIndex(u.PipeBorder[i], i);
    }
    for (int i = 0; i < 8; ++i) {
        const Wall& wall = kPipeWalls[i];
        if (wall.vertical)
            u.PipeBorder[i]->SetVLine(wall.at, wall.from, wall.to);
        else
            u.PipeBorder[i]->SetHLine(wall.from, wall.to, wall.at);
    }

    // Scale marks and their labels; placed by PlaceYMarks.
    const int marks = std::clamp<int>(s_.NumberOfMarks, 0, kMaxMarks);
    for (int i = 0; i < marks; ++i) {
        auto* m = new Shape(Shape::Kind::HLine, kBlack, 1, this);
        m->setObjectName(QLatin1String(ui::task::kScaleMark));
        SetIndex(m, i);
        m->hide();
        u.markY.push_back(m);
        auto* l = label(ui::task::kScaleLabel, QString(), QRect(), right, regular8);
        SetIndex(l, i);
        l->hide();
        u.lblMarkY.push_back(l);
    }
    u.lineGoal = new Shape(Shape::Kind::HLine, kRed, 3, this);
    u.lineGoal->setObjectName(QLatin1String(ui::task::kGoalLine));
    u.lblGoal = label(ui::task::kGoalLineLabel, QStringLiteral("Goal"), QRect(), left, bold825);

    // --- Period counter, top left. ---
    u.lblTimePeriod =
        label(ui::task::kPeriodCaption, QStringLiteral("Time Period"), DesignRect(kTimePeriod), centre, bold12);
    u.lblCurrTimePeriod =
        label(ui::task::kCurrentPeriod, QString::number(s_.CurrentTrial), DesignRect(kCurrentPeriod), centre, bold12);
    u.lblOf = label(ui::task::kPeriodOf, QStringLiteral("of"), DesignRect(kOf), centre, bold12);
    u.lblTotTimePeriod =
        label(ui::task::kTotalPeriods, QString::number(s_.MaxTrial), DesignRect(kTotalPeriods), centre, bold12);
    for (QLabel* l : {u.lblCurrTimePeriod, u.lblTotTimePeriod}) SetColours(l, kYellow, &kBlack);

    // --- Information display: three rows, inflow (goal) pair left, outflow (amount) pair right. ---
    struct Pair {
        QLabel** caption;
        QLabel** value;
        const char* captionName;
        const char* valueName;
        QString text;
        QColor colour;
    };
    const Pair pairs[6] = {
        {&u.lblInFlowStatusEnv, &u.lblInFlowStatusEnvVal, ui::task::kEnvInflowCaption, ui::task::kEnvInflowValue,
         "Env InFlow(" + unit + "/Hour):", kRed},
        {&u.lblOutFlowStatusEnv, &u.lblOutFlowStatusEnvVal, ui::task::kEnvOutflowCaption, ui::task::kEnvOutflowValue,
         "Env OutFlow(" + unit + "/Hour):", kGreen},
        {&u.lblInFlowStatus, &u.lblInFlowStatusVal, ui::task::kUserInflowCaption, ui::task::kUserInflowValue,
         "UserInFlow(" + unit + "/Hour):", kRed},
        {&u.lblOutFlowStatus, &u.lblOutFlowStatusVal, ui::task::kUserOutflowCaption, ui::task::kUserOutflowValue,
         "UserOutFlow(" + unit + "/Hour):", kGreen},
        {&u.lblGoalStatus, &u.lblGoalStatusVal, ui::task::kGoalCaption, ui::task::kGoalValue,
         "Goal(" + unit + "):", kRed},
        {&u.lblAmountStatus, &u.lblAmountStatusVal, ui::task::kAmountCaption, ui::task::kAmountValue,
         "Amount in Tank(" + unit + "):", kBlue},
    };
    for (int i = 0; i < 6; ++i) {
        const double top = kReadoutTop + (i / 2) * kReadoutRowStep;
        const bool rightPair = i % 2 == 1;
        const double captionLeft = rightPair ? kReadoutRightCaption : kReadoutLeftCaption;
        const double captionWidth = rightPair ? kReadoutRightCaptionWidth : kReadoutLeftCaptionWidth;
        const Pair& p = pairs[i];
        *p.caption =
            label(p.captionName, p.text, DesignRect(captionLeft, top, captionWidth, kReadoutHeight), right, bold12);
        *p.value = label(p.valueName, QString(),
                         DesignRect(captionLeft + captionWidth, top, kReadoutValueWidth, kReadoutHeight), left, bold12);
        SetColours(*p.value, p.colour, nullptr);
    }

    u.lblUnits = label(ui::task::kUnitsLabel, unit, DesignRect(kUnits), left, bold12);

    // --- Pipe names. ---
    auto pipeName = [&](const char* name, int index, const QString& text, Point at) {
        QLabel* l = label(name, text, QRect(), left, bold825);
        SetIndex(l, index);
        l->adjustSize();
        l->move(DesignToPixel(at.x), DesignToPixel(at.y));
        return l;
    };
    u.lblUser[0] = pipeName(ui::task::kUserPipeName, 0, QStringLiteral("User Inflow"), kUserInflowName);
    u.lblUser[1] = pipeName(ui::task::kUserPipeName, 1, QStringLiteral("User Outflow"), kUserOutflowName);
    u.lblEnvironment[0] =
        pipeName(ui::task::kEnvironmentPipeName, 0, QStringLiteral("Environment Inflow"), kEnvironmentInflowName);
    u.lblEnvironment[1] =
        pipeName(ui::task::kEnvironmentPipeName, 1, QStringLiteral("Environment Outflow"), kEnvironmentOutflowName);

    // --- Value boxes of the four flows, idle: black and empty. ---
    for (int i = 0; i < 4; ++i) {
        const NamedPlace& place = kFlowBoxes[i];
        u.flowBox[i] =
            label(place.name, QString(), DesignRect(place.topLeft.x, place.topLeft.y, kFlowBoxWidth, kFlowBoxHeight),
                  centre, bold12);
        SetColours(u.flowBox[i], kBlack, &kBlack);
    }
    // The goal label reaches into the environment-outflow box at the default
    // goal. It lies above the box, on its own background: the idle box is
    // black like the letters, so the word reads whole only on the window's
    // colour.
    u.lblGoal->raise();
    u.lblGoal->setAutoFillBackground(true);

    // --- Decision rows. ---
    u.lblDecision[0] =
        label(ui::task::kDecisionLabel, QStringLiteral("Make Decision->"), DesignRect(kInflowDecision), left, bold12);
    SetIndex(u.lblDecision[0], 0);
    u.lblInFlow = label(ui::task::kInflowEntryCaption,
                        "Enter the Inflow(" + unit + "/Hour):", DesignRect(kInflowCaption), right, bold12);
    SetIndex(u.lblInFlow, 1);
    u.lblDecision[1] =
        label(ui::task::kDecisionLabel, QStringLiteral("Make Decision->"), DesignRect(kOutflowDecision), left, bold12);
    SetIndex(u.lblDecision[1], 1);
    u.lblOutflow = label(ui::task::kOutflowEntryCaption,
                         "Enter the Outflow(" + unit + "/Hour):", DesignRect(kOutflowCaption), right, bold12);

    auto box = [&](const char* name, const Rect& place) {
        auto* b = new QLineEdit(QStringLiteral("0"), this);
        b->setObjectName(QLatin1String(name));
        b->setGeometry(DesignRect(place));
        b->setFont(bold12);
        b->installEventFilter(this);
        // Only the key rule puts text into a box.
        AcceptTypedKeysOnly(b);
        return b;
    };
    u.txtUsrInflowVal = box(ui::task::kInflowBox, kInflowBox);
    u.txtUsrOutflowVal = box(ui::task::kOutflowBox, kOutflowBox);
    u.cmdNextTrial = new QPushButton(QStringLiteral("Submit"), this);
    u.cmdNextTrial->setObjectName(QLatin1String(ui::task::kSubmitButton));
    u.cmdNextTrial->setGeometry(DesignRect(kSubmit));
    u.cmdNextTrial->setFont(bold12);
    u.cmdNextTrial->setDefault(true);
    u.cmdNextTrial->installEventFilter(this);

    // --- Bonus lines. ---
    u.lblCurrBonus = label(ui::task::kCurrentBonusCaption, QStringLiteral("Current bonus for the time period is:"),
                           DesignRect(kCurrentBonusCaption), right, bold12);
    u.lblCurrBonusVal = label(ui::task::kCurrentBonusValue, QString(), DesignRect(kCurrentBonus), right, bold12);
    u.lblDollar[0] = label(ui::task::kDollarSign, QStringLiteral("$"), DesignRect(kCurrentBonusDollar), left, bold12);
    SetIndex(u.lblDollar[0], 0);
    u.lblAccuBonus = label(ui::task::kTotalBonusCaption, QStringLiteral("Total money to be paid at the end:"),
                           DesignRect(kTotalBonusCaption), right, bold12);
    u.lblAccuBonusVal = label(ui::task::kTotalBonusValue, QString(), DesignRect(kTotalBonus), right, bold12);
    u.lblDollar[1] = label(ui::task::kDollarSign, QStringLiteral("$"), DesignRect(kTotalBonusDollar), left, bold12);
    SetIndex(u.lblDollar[1], 1);
    RefreshBonusLines(s_.CurrentBonus, s_.TotalBonus);

    // The window's own texts follow what is typed or cut.
    connect(u.txtUsrInflowVal, &QLineEdit::textChanged, this,
            [this](const QString& t) { entry_.TypeInflow(t.toStdString()); });
    connect(u.txtUsrOutflowVal, &QLineEdit::textChanged, this,
            [this](const QString& t) { entry_.TypeOutflow(t.toStdString()); });
    connect(u.cmdNextTrial, &QPushButton::clicked, this, [this] {
        if (services_.submit) services_.submit();
    });
}

// --- Tank drawing ---

void TaskWindow::PlaceYMarks(int numberOfMarks, const std::vector<std::string>& labels) {
    const int n = std::min<int>(numberOfMarks, static_cast<int>(ui_->markY.size()));
    for (int i = 0; i < n; ++i) {
        const double y = kTankBottom - (i + 1) * s_.UnitScale;
        ui_->markY[i]->SetHLine(kMarkLeft, kTankLeft, y);
        ui_->markY[i]->show();
        QLabel* l = ui_->lblMarkY[i];
        l->setGeometry(DesignRect(kMarkLabelLeft, y - kMarkLabelHeight / 2, kMarkLabelWidth, kMarkLabelHeight));
        l->setText(static_cast<std::size_t>(i) < labels.size() ? Text(labels[i]) : QString());
        l->show();
    }
}

void TaskWindow::PlaceGoalLine(double top) {
    const double y = kTankBottom - top;
    ui_->lineGoal->SetHLine(kGoalLineLeft, kGoalLineRight, y);
    ui_->lblGoal->adjustSize();
    ui_->lblGoal->move(DesignToPixel(kGoalLabelLeft), DesignToPixel(y));
}

void TaskWindow::FillTank(double amount) {
    // Amount is in drawing units; Num is the tank's only fill (TankIndex 0).
    const double a = amount / s_.UnitsPerMark;
    if (a >= 0) {
        const long long n = a >= static_cast<double>(kLargestFill) ? kLargestFill : static_cast<long long>(a);
        const long long d = n - fillHeight_;
        // A fill of exactly one pixel does not shrink.
        if (fillHeight_ == 15 && d < 0) {
            if (!Deferred()) ui_->TankFill->show();
            fillShown_ = true;
            return;
        }
        fillHeight_ = n;
    } else {
        fillHeight_ = 0;
    }
    if (Deferred()) {
        viewStale_ = true;
        return;
    }
    ApplyFill();
}

void TaskWindow::ApplyFill() {
    fillShown_ = true;
    ui_->TankFill->show();
    // The bottom edge stays on the tank bottom; the fill is not clipped to the tank.
    const double top = std::max(kTankBottom - static_cast<double>(fillHeight_), kHighestFillTop);
    ui_->TankFill->SetRect(kTankLeft, top, kFillWidth, kTankBottom - top);
}

bool TaskWindow::Deferred() const { return !ui_ || (services_.hiddenRun && !isVisible()); }

void TaskWindow::ApplyDeferredView() {
    viewStale_ = false;
    if (scalePlaced_) PlaceScale();
    if (fillShown_) ApplyFill();
    ShowPeriod(period_);
    if (hasReadouts_) RefreshReadouts(readouts_);
    RefreshBonusLines(bonus_[0], bonus_[1]);
    for (int region = 0; region < 4; ++region) PipeWater(region, pipeWater_[region]);
    for (int box = 0; box < 4; ++box) {
        if (flowBoxes_[box].active)
            ShowFlowBox(static_cast<FlowBox>(box), flowBoxes_[box].value);
        else
            ClearFlowBox(static_cast<FlowBox>(box));
    }
    EntryChanged();
}

// --- Flow display ---

void TaskWindow::PipeWater(int region, bool visible) {
    if (region < 0 || region > 3) return;
    pipeWater_[region] = visible;
    if (Deferred()) {
        viewStale_ = true;
        return;
    }
    ui_->Water0[region]->setVisible(visible);
}

void TaskWindow::ShowFlowBox(FlowBox box, double value) {
    flowBoxes_[static_cast<int>(box)] = {true, value};
    if (Deferred()) {
        viewStale_ = true;
        return;
    }
    QLabel* l = ui_->flowBox[static_cast<int>(box)];
    const bool inflow = box == FlowBox::UserInflow || box == FlowBox::EnvironmentInflow;
    SetColours(l, kBlack, inflow ? &kRed : &kGreen);
    l->setText(Text(Format00_000(value)));
}

void TaskWindow::ClearFlowBox(FlowBox box) {
    flowBoxes_[static_cast<int>(box)] = {false, 0};
    if (Deferred()) {
        viewStale_ = true;
        return;
    }
    QLabel* l = ui_->flowBox[static_cast<int>(box)];
    SetColours(l, kBlack, &kBlack);
    l->clear();
}

// --- Readouts ---

void TaskWindow::ShowPeriod(int t) {
    period_ = t;
    if (Deferred()) {
        viewStale_ = true;
        return;
    }
    ui_->lblCurrTimePeriod->setText(QString::number(t));
}

void TaskWindow::RefreshReadouts(const Readouts& r) {
    readouts_ = r;
    hasReadouts_ = true;
    if (Deferred()) {
        viewStale_ = true;
        return;
    }
    ui_->lblInFlowStatusEnvVal->setText(Text(r.envInflow));
    ui_->lblOutFlowStatusEnvVal->setText(Text(r.envOutflow));
    ui_->lblInFlowStatusVal->setText(Text(r.userInflow));
    ui_->lblOutFlowStatusVal->setText(Text(r.userOutflow));
    ui_->lblGoalStatusVal->setText(Text(r.goal));
    ui_->lblAmountStatusVal->setText(Text(r.amount));
}

void TaskWindow::RefreshBonusLines(double currentBonus, double totalBonus) {
    bonus_[0] = currentBonus;
    bonus_[1] = totalBonus;
    if (Deferred()) {
        viewStale_ = true;
        return;
    }
    ui_->lblCurrBonusVal->setText(Text(Format00_000(currentBonus)));
    ui_->lblAccuBonusVal->setText(Text(Format00_000(totalBonus)));
}

// --- Decision entry ---

void TaskWindow::EntryChanged() {
    if (Deferred()) {
        viewStale_ = true;
        return;
    }
    Ui& u = *ui_;
    const QString in = Text(entry_.inflowText);
    const QString out = Text(entry_.outflowText);
    if (u.txtUsrInflowVal->text() != in) u.txtUsrInflowVal->setText(in);
    if (u.txtUsrOutflowVal->text() != out) u.txtUsrOutflowVal->setText(out);
    u.txtUsrInflowVal->setEnabled(entry_.boxesEnabled);
    u.txtUsrOutflowVal->setEnabled(entry_.boxesEnabled);
    u.cmdNextTrial->setEnabled(entry_.submitEnabled);
    // When a period closes, the keyboard goes back to the inflow box, so a
    // whole run can be played from the keyboard.
    if (entry_.boxesEnabled && !boxesWereEnabled_) {
        u.txtUsrInflowVal->setFocus();
        u.txtUsrInflowVal->end(false);
    }
    boxesWereEnabled_ = entry_.boxesEnabled;
}

void TaskWindow::pressDefault() {
    if (ui_ && ui_->cmdNextTrial->isEnabled()) ui_->cmdNextTrial->click();
}

TaskWindow::ExitOutcome TaskWindow::askExit() {
    if (!services_.prompter) return ExitOutcome::Declined;
    QPointer<TaskWindow> self(this);
    const Answer a =
        services_.prompter->ask("Are you sure you want to exit?", "Exit Application", Buttons::YesNo, Icon::Question);
    if (!self) return ExitOutcome::WindowGone;
    if (a == Answer::No) return ExitOutcome::Declined;
    if (services_.showExitDialog) services_.showExitDialog();
    if (!self) return ExitOutcome::WindowGone;
    return s_.ExitConfirmed == kTrue ? ExitOutcome::Confirmed : ExitOutcome::NotConfirmed;
}

bool TaskWindow::filterBoxKey(QLineEdit* box, QKeyEvent* k) {
    if (!box->isEnabled()) return false;  // a disabled box takes no keys
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
        pressDefault();
        return true;
    }
    const int code = CharCode(k);
    if (code == 0) return false;  // an editing key without a character
    switch (DecisionKeyRule(box->text().toStdString(), code)) {
        case KeyVerdict::Discard:
            return true;
        case KeyVerdict::Pass:
            return false;
        case KeyVerdict::Insert:
            box->insert(QString(QChar(code)));
            return true;
        case KeyVerdict::ReplaceLoneZero:
            box->clear();
            box->insert(QString(QChar(code)));
            return true;
        case KeyVerdict::AskExit: {
            QPointer<QLineEdit> guard(box);
            const ExitOutcome o = askExit();
            // Not confirmed: the key goes on to the box with its ordinary
            // editing meaning (Ctrl+X cuts the selection).
            return o != ExitOutcome::NotConfirmed || !guard;
        }
    }
    return true;
}

bool TaskWindow::eventFilter(QObject* watched, QEvent* e) {
    if (!ui_) return QWidget::eventFilter(watched, e);
    Ui& u = *ui_;
    if (watched == u.txtUsrInflowVal || watched == u.txtUsrOutflowVal) {
        if (e->type() == QEvent::KeyPress)
            return filterBoxKey(static_cast<QLineEdit*>(watched), static_cast<QKeyEvent*>(e));
    } else if (watched == u.cmdNextTrial && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            pressDefault();
            return true;
        }
        if (CharCode(k) == kExitKeyCode) {
            askExit();
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

void TaskWindow::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        pressDefault();
        return;
    }
    QWidget::keyPressEvent(e);
}

// --- Window events ---

void TaskWindow::closeEvent(QCloseEvent* e) {
    // A restart lets the window go without asking.
    if (s_.RestartRequested == kTrue) {
        if (services_.closed) services_.closed();
        e->accept();
        return;
    }
    QPointer<TaskWindow> self(this);
    if (services_.showExitDialog) services_.showExitDialog();
    if (!self) return;
    if (s_.ExitConfirmed == kTrue) {
        if (services_.closed) services_.closed();
        e->accept();
    } else {
        e->ignore();
    }
}

bool TaskWindow::event(QEvent* e) {
    // Shown (a BATCH run's window shown by hand, or a later run): draw what
    // was only recorded while it was hidden.
    if (e->type() == QEvent::Show) {
        if (!ui_) {
            buildUi();
            viewStale_ = true;
        }
        if (viewStale_) ApplyDeferredView();
    }
    if (services_.hiddenRun) {
        // A batch run plays out in a hidden window. Activation hides it; so
        // does showing it, for platforms that never activate a window.
        if (e->type() == QEvent::WindowActivate) {
            hide();
        } else if (e->type() == QEvent::Show) {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (services_.hiddenRun) hide();
                },
                Qt::QueuedConnection);
        }
    }
    return QWidget::event(e);
}

}  // namespace wendrick
