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
    QLabel *periodCaption, *currentPeriod, *periodOf, *totalPeriods;
    QLabel *envInflowCaption, *envInflowValue, *envOutflowCaption, *envOutflowValue;
    QLabel *userInflowCaption, *userInflowValue, *userOutflowCaption, *userOutflowValue;
    QLabel *goalCaption, *goalValue, *amountCaption, *amountValue;
    QLabel* unitsLabel;
    std::array<QLabel*, 2> decisionLabels;
    QLabel *inflowEntryCaption, *outflowEntryCaption;
    QLineEdit *inflowBox, *outflowBox;
    QPushButton* submitButton;
    QLabel *currentBonusCaption, *currentBonusValue, *totalBonusCaption, *totalBonusValue;
    std::array<QLabel*, 2> dollarSigns;

    Shape *tankFill, *tank;
    std::vector<Shape*> scaleMarks;
    std::vector<QLabel*> scaleLabels;
    Shape* goalLine;
    QLabel* goalLineLabel;
    std::array<Shape*, 4> pipeWater;
    std::array<Shape*, 8> pipeWalls;
    std::array<QLabel*, 2> userPipeNames, environmentPipeNames;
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
    buildUi();
}

void TaskWindow::PlaceScale() {
    PlaceYMarks(s_.NumberOfMarks, s_.MarkLabels);
    PlaceGoalLine(s_.UnitsPerMark != 0 ? s_.GoalAmount / s_.UnitsPerMark : s_.GoalAmount);
    EntryChanged();
    ui_->inflowBox->setFocus();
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
    u.tankFill = new Shape(Shape::Kind::FilledRect, kBlue, 1, this);
    u.tankFill->setObjectName(QLatin1String(ui::task::kTankFill));
    SetIndex(u.tankFill, 0);
    u.tankFill->SetRect(kTankLeft, kTankBottom - kInitialFillHeight, kFillWidth, kInitialFillHeight);
    u.tankFill->hide();

    u.tank = new Shape(Shape::Kind::OutlineRect, kBlack, 3, this);
    u.tank->setObjectName(QLatin1String(ui::task::kTank));
    SetIndex(u.tank, 0);
    u.tank->SetRect(kTankLeft, kTankTop, kTankWidth, kTankHeight);

    // Pipe water: user inflow, user outflow, environment inflow, environment outflow.
    for (int i = 0; i < 4; ++i) {
        u.pipeWater[i] = new Shape(Shape::Kind::FilledRect, kBlue, 1, this);
        u.pipeWater[i]->setObjectName(QLatin1String(ui::task::kPipeWater));
        SetIndex(u.pipeWater[i], i);
        u.pipeWater[i]->SetRect(kPipeWater[i].left, kPipeWater[i].top, kPipeWater[i].width, kPipeWater[i].height);
        u.pipeWater[i]->hide();
    }
    // Pipe walls: two per pipe, vertical for the inflows, horizontal for the outflows.
    for (int i = 0; i < 8; ++i) {
        const Wall& wall = kPipeWalls[i];
        u.pipeWalls[i] = new Shape(wall.vertical ? Shape::Kind::VLine : Shape::Kind::HLine, kBlack, 1, this);
        u.pipeWalls[i]->setObjectName(QLatin1String(ui::task::kPipeWall));
        SetIndex(u.pipeWalls[i], i);
    }
    for (int i = 0; i < 8; ++i) {
        const Wall& wall = kPipeWalls[i];
        if (wall.vertical)
            u.pipeWalls[i]->SetVLine(wall.at, wall.from, wall.to);
        else
            u.pipeWalls[i]->SetHLine(wall.from, wall.to, wall.at);
    }

    // Scale marks and their labels; placed by PlaceYMarks.
    const int marks = std::clamp<int>(s_.NumberOfMarks, 0, kMaxMarks);
    for (int i = 0; i < marks; ++i) {
        auto* m = new Shape(Shape::Kind::HLine, kBlack, 1, this);
        m->setObjectName(QLatin1String(ui::task::kScaleMark));
        SetIndex(m, i);
        m->hide();
        u.scaleMarks.push_back(m);
        auto* l = label(ui::task::kScaleLabel, QString(), QRect(), right, regular8);
        SetIndex(l, i);
        l->hide();
        u.scaleLabels.push_back(l);
    }
    u.goalLine = new Shape(Shape::Kind::HLine, kRed, 3, this);
    u.goalLine->setObjectName(QLatin1String(ui::task::kGoalLine));
    u.goalLineLabel = label(ui::task::kGoalLineLabel, QStringLiteral("Goal"), QRect(), left, bold825);

    // --- Period counter, top left. ---
    u.periodCaption =
        label(ui::task::kPeriodCaption, QStringLiteral("Time Period"), DesignRect(kTimePeriod), centre, bold12);
    u.currentPeriod =
        label(ui::task::kCurrentPeriod, QString::number(s_.CurrentTrial), DesignRect(kCurrentPeriod), centre, bold12);
    u.periodOf = label(ui::task::kPeriodOf, QStringLiteral("of"), DesignRect(kOf), centre, bold12);
    u.totalPeriods =
        label(ui::task::kTotalPeriods, QString::number(s_.MaxTrial), DesignRect(kTotalPeriods), centre, bold12);
    for (QLabel* l : {u.currentPeriod, u.totalPeriods}) SetColours(l, kYellow, &kBlack);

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
        {&u.envInflowCaption, &u.envInflowValue, ui::task::kEnvInflowCaption, ui::task::kEnvInflowValue,
         "Env InFlow(" + unit + "/Hour):", kRed},
        {&u.envOutflowCaption, &u.envOutflowValue, ui::task::kEnvOutflowCaption, ui::task::kEnvOutflowValue,
         "Env OutFlow(" + unit + "/Hour):", kGreen},
        {&u.userInflowCaption, &u.userInflowValue, ui::task::kUserInflowCaption, ui::task::kUserInflowValue,
         "UserInFlow(" + unit + "/Hour):", kRed},
        {&u.userOutflowCaption, &u.userOutflowValue, ui::task::kUserOutflowCaption, ui::task::kUserOutflowValue,
         "UserOutFlow(" + unit + "/Hour):", kGreen},
        {&u.goalCaption, &u.goalValue, ui::task::kGoalCaption, ui::task::kGoalValue, "Goal(" + unit + "):", kRed},
        {&u.amountCaption, &u.amountValue, ui::task::kAmountCaption, ui::task::kAmountValue,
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

    u.unitsLabel = label(ui::task::kUnitsLabel, unit, DesignRect(kUnits), left, bold12);

    // --- Pipe names. ---
    auto pipeName = [&](const char* name, int index, const QString& text, Point at) {
        QLabel* l = label(name, text, QRect(), left, bold825);
        SetIndex(l, index);
        l->adjustSize();
        l->move(DesignToPixel(at.x), DesignToPixel(at.y));
        return l;
    };
    u.userPipeNames[0] = pipeName(ui::task::kUserPipeName, 0, QStringLiteral("User Inflow"), kUserInflowName);
    u.userPipeNames[1] = pipeName(ui::task::kUserPipeName, 1, QStringLiteral("User Outflow"), kUserOutflowName);
    u.environmentPipeNames[0] =
        pipeName(ui::task::kEnvironmentPipeName, 0, QStringLiteral("Environment Inflow"), kEnvironmentInflowName);
    u.environmentPipeNames[1] =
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
    u.goalLineLabel->raise();
    u.goalLineLabel->setAutoFillBackground(true);

    // --- Decision rows. ---
    u.decisionLabels[0] =
        label(ui::task::kDecisionLabel, QStringLiteral("Make Decision->"), DesignRect(kInflowDecision), left, bold12);
    SetIndex(u.decisionLabels[0], 0);
    u.inflowEntryCaption = label(ui::task::kInflowEntryCaption,
                                 "Enter the Inflow(" + unit + "/Hour):", DesignRect(kInflowCaption), right, bold12);
    SetIndex(u.inflowEntryCaption, 1);
    u.decisionLabels[1] =
        label(ui::task::kDecisionLabel, QStringLiteral("Make Decision->"), DesignRect(kOutflowDecision), left, bold12);
    SetIndex(u.decisionLabels[1], 1);
    u.outflowEntryCaption = label(ui::task::kOutflowEntryCaption,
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
    u.inflowBox = box(ui::task::kInflowBox, kInflowBox);
    u.outflowBox = box(ui::task::kOutflowBox, kOutflowBox);
    u.submitButton = new QPushButton(QStringLiteral("Submit"), this);
    u.submitButton->setObjectName(QLatin1String(ui::task::kSubmitButton));
    u.submitButton->setGeometry(DesignRect(kSubmit));
    u.submitButton->setFont(bold12);
    u.submitButton->setDefault(true);
    u.submitButton->installEventFilter(this);

    // --- Bonus lines. ---
    u.currentBonusCaption =
        label(ui::task::kCurrentBonusCaption, QStringLiteral("Current bonus for the time period is:"),
              DesignRect(kCurrentBonusCaption), right, bold12);
    u.currentBonusValue = label(ui::task::kCurrentBonusValue, QString(), DesignRect(kCurrentBonus), right, bold12);
    u.dollarSigns[0] = label(ui::task::kDollarSign, QStringLiteral("$"), DesignRect(kCurrentBonusDollar), left, bold12);
    SetIndex(u.dollarSigns[0], 0);
    u.totalBonusCaption = label(ui::task::kTotalBonusCaption, QStringLiteral("Total money to be paid at the end:"),
                                DesignRect(kTotalBonusCaption), right, bold12);
    u.totalBonusValue = label(ui::task::kTotalBonusValue, QString(), DesignRect(kTotalBonus), right, bold12);
    u.dollarSigns[1] = label(ui::task::kDollarSign, QStringLiteral("$"), DesignRect(kTotalBonusDollar), left, bold12);
    SetIndex(u.dollarSigns[1], 1);
    RefreshBonusLines(s_.CurrentBonus, s_.TotalBonus);

    // The window's own texts follow what is typed or cut.
    connect(u.inflowBox, &QLineEdit::textChanged, this,
            [this](const QString& t) { entry_.TypeInflow(t.toStdString()); });
    connect(u.outflowBox, &QLineEdit::textChanged, this,
            [this](const QString& t) { entry_.TypeOutflow(t.toStdString()); });
    connect(u.submitButton, &QPushButton::clicked, this, [this] {
        if (services_.submit) services_.submit();
    });
}

// --- Tank drawing ---

void TaskWindow::PlaceYMarks(int numberOfMarks, const std::vector<std::string>& labels) {
    const int n = std::min<int>(numberOfMarks, static_cast<int>(ui_->scaleMarks.size()));
    for (int i = 0; i < n; ++i) {
        const double y = kTankBottom - (i + 1) * s_.UnitScale;
        ui_->scaleMarks[i]->SetHLine(kMarkLeft, kTankLeft, y);
        ui_->scaleMarks[i]->show();
        QLabel* l = ui_->scaleLabels[i];
        l->setGeometry(DesignRect(kMarkLabelLeft, y - kMarkLabelHeight / 2, kMarkLabelWidth, kMarkLabelHeight));
        l->setText(static_cast<std::size_t>(i) < labels.size() ? Text(labels[i]) : QString());
        l->show();
    }
}

void TaskWindow::PlaceGoalLine(double top) {
    const double y = kTankBottom - top;
    ui_->goalLine->SetHLine(kGoalLineLeft, kGoalLineRight, y);
    ui_->goalLineLabel->adjustSize();
    ui_->goalLineLabel->move(DesignToPixel(kGoalLabelLeft), DesignToPixel(y));
}

void TaskWindow::FillTank(double amount) {
    // Amount is in drawing units; Num is the tank's only fill (TankIndex 0).
    const double a = amount / s_.UnitsPerMark;
    if (a >= 0) {
        const long long n = a >= static_cast<double>(kLargestFill) ? kLargestFill : static_cast<long long>(a);
        const long long d = n - fillHeight_;
        // A fill of exactly one pixel does not shrink.
        if (fillHeight_ == 15 && d < 0) {
            ui_->tankFill->show();
            return;
        }
        fillHeight_ = n;
    } else {
        fillHeight_ = 0;
    }
    ApplyFill();
}

void TaskWindow::ApplyFill() {
    ui_->tankFill->show();
    // The bottom edge stays on the tank bottom; the fill is not clipped to the tank.
    const double top = std::max(kTankBottom - static_cast<double>(fillHeight_), kHighestFillTop);
    ui_->tankFill->SetRect(kTankLeft, top, kFillWidth, kTankBottom - top);
}

// --- Flow display ---

void TaskWindow::PipeWater(int region, bool visible) {
    if (region < 0 || region > 3) return;
    ui_->pipeWater[region]->setVisible(visible);
}

void TaskWindow::ShowFlowBox(FlowBox box, double value) {
    QLabel* l = ui_->flowBox[static_cast<int>(box)];
    const bool inflow = box == FlowBox::UserInflow || box == FlowBox::EnvironmentInflow;
    SetColours(l, kBlack, inflow ? &kRed : &kGreen);
    l->setText(Text(Format00_000(value)));
}

void TaskWindow::ClearFlowBox(FlowBox box) {
    QLabel* l = ui_->flowBox[static_cast<int>(box)];
    SetColours(l, kBlack, &kBlack);
    l->clear();
}

// --- Readouts ---

void TaskWindow::ShowPeriod(int t) { ui_->currentPeriod->setText(QString::number(t)); }

void TaskWindow::RefreshReadouts(const Readouts& r) {
    ui_->envInflowValue->setText(Text(r.envInflow));
    ui_->envOutflowValue->setText(Text(r.envOutflow));
    ui_->userInflowValue->setText(Text(r.userInflow));
    ui_->userOutflowValue->setText(Text(r.userOutflow));
    ui_->goalValue->setText(Text(r.goal));
    ui_->amountValue->setText(Text(r.amount));
}

void TaskWindow::RefreshBonusLines(double currentBonus, double totalBonus) {
    ui_->currentBonusValue->setText(Text(Format00_000(currentBonus)));
    ui_->totalBonusValue->setText(Text(Format00_000(totalBonus)));
}

// --- Decision entry ---

void TaskWindow::EntryChanged() {
    Ui& u = *ui_;
    const QString in = Text(entry_.inflowText);
    const QString out = Text(entry_.outflowText);
    if (u.inflowBox->text() != in) u.inflowBox->setText(in);
    if (u.outflowBox->text() != out) u.outflowBox->setText(out);
    u.inflowBox->setEnabled(entry_.boxesEnabled);
    u.outflowBox->setEnabled(entry_.boxesEnabled);
    // In a model's run the boxes show its decisions, legibly, and take no
    // typing or pasting; Submit stays off.
    u.inflowBox->setReadOnly(entry_.modelDriven);
    u.outflowBox->setReadOnly(entry_.modelDriven);
    u.submitButton->setEnabled(entry_.submitEnabled && !entry_.modelDriven);
    // When a period closes, the keyboard goes back to the inflow box, so a
    // whole run can be played from the keyboard.
    if (entry_.boxesEnabled && !boxesWereEnabled_) {
        u.inflowBox->setFocus();
        u.inflowBox->end(false);
    }
    boxesWereEnabled_ = entry_.boxesEnabled;
}

void TaskWindow::pressDefault() {
    if (ui_->submitButton->isEnabled()) ui_->submitButton->click();
}

TaskWindow::ExitOutcome TaskWindow::askExit() {
    if (!services_.prompter) return ExitOutcome::Declined;
    QPointer<TaskWindow> self(this);
    const Answer a =
        services_.prompter->ask("Are you sure you want to exit?", "Exit Application", Buttons::YesNo, Icon::Question);
    if (!self) return ExitOutcome::WindowGone;
    if (a == Answer::No) return ExitOutcome::Declined;
    const bool confirmed = services_.showExitDialog && services_.showExitDialog(ExitRoute::ExitKey);
    if (!self) return ExitOutcome::WindowGone;
    return confirmed ? ExitOutcome::Confirmed : ExitOutcome::NotConfirmed;
}

bool TaskWindow::filterBoxKey(QLineEdit* box, QKeyEvent* k) {
    if (!box->isEnabled()) return false;  // a disabled box takes no keys
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
        pressDefault();
        return true;
    }
    const int code = CharCode(k);
    if (code == 0) return false;  // an editing key without a character
    const KeyVerdict verdict = DecisionKeyRule(box->text().toStdString(), code);
    // A model's run takes no typed decisions; the exit key still asks.
    if (entry_.modelDriven && verdict != KeyVerdict::AskExit) return true;
    switch (verdict) {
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
    Ui& u = *ui_;
    if (watched == u.inflowBox || watched == u.outflowBox) {
        if (e->type() == QEvent::KeyPress)
            return filterBoxKey(static_cast<QLineEdit*>(watched), static_cast<QKeyEvent*>(e));
    } else if (watched == u.submitButton && e->type() == QEvent::KeyPress) {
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

void TaskWindow::Unload() {
    unloading_ = true;
    close();
}

void TaskWindow::closeEvent(QCloseEvent* e) {
    // The program lets the window go without asking.
    if (unloading_) {
        if (services_.closed) services_.closed();
        e->accept();
        return;
    }
    QPointer<TaskWindow> self(this);
    const bool confirmed = services_.showExitDialog && services_.showExitDialog(ExitRoute::CloseRequest);
    if (!self) return;
    if (confirmed) {
        if (services_.closed) services_.closed();
        e->accept();
    } else {
        e->ignore();
    }
}

}  // namespace wendrick
