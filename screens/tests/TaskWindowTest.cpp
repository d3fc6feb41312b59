// The task window on the offscreen platform: layout and captions, the tank
// drawing and flow display read back from a rendered image, the decision key
// rule, Enter and Ctrl+X, the close request, and whole periods played through
// the real period cycle.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "app/Run.h"
#include "core/SetupFile.h"
#include "screens/DecisionKeys.h"
#include "screens/Shape.h"
#include "screens/TaskWindow.h"
#include "testsupport/Eventually.h"
#include "testsupport/LoggedInRun.h"
#include "testsupport/ScriptedPrompter.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

// Pixel rows and columns of the drawing (15 design units to a pixel).
constexpr int kTankBottom = 6345;
constexpr int kInsideTankX = 500;  // a column inside the tank, clear of marks and labels
// Points inside the four pipes' water, between their walls.
const QPoint kWaterPoint[4] = {{204, 150}, {850, 412}, {308, 150}, {850, 380}};

struct TaskWindowTest : ::testing::Test {
    // The state as a login leaves it: the real setup reader on a real file.
    void Login(const std::string& extraSetup = "", const std::string& version = "NONBATCH") {
        WriteFile(dir.file("Setup.txt"), SetupText(extraSetup));
        LogInAndStartRun(s, dir.file("Setup.txt"), {.version = version, .stepIntervalMs = 1});
    }

    // A run as the application starts it: its window, cycle and step timers.
    TaskWindow& Open() {
        wendrick::Run::Options options;
        options.hidden = s.Version == "BATCH";
        options.prompter = &prompter;
        options.hooks.loggedIn = [] { return false; };
        options.hooks.writePeriodLogLine = [this](const Outcome&) { ++logLines; };
        options.hooks.endRun = [this] { ++endRuns; };
        options.hooks.now = [] { return TimeOfDay{36000}; };
        options.showExitDialog = [this](ExitRoute route) {
            ++exitDialogs;
            routes.push_back(route);
            return dialogConfirms;
        };
        run = std::make_unique<wendrick::Run>(s, std::move(options));
        w = run->window();
        run->Show();
        return *w;
    }
    // A BATCH run: no window at all.
    void OpenHidden() {
        wendrick::Run::Options options;
        options.hidden = true;
        options.prompter = &prompter;
        options.hooks.loggedIn = [] { return false; };
        options.hooks.writePeriodLogLine = [this](const Outcome&) { ++logLines; };
        options.hooks.endRun = [this] { ++endRuns; };
        run = std::make_unique<wendrick::Run>(s, std::move(options));
    }
    PeriodCycle& Cycle() { return *run->cycle(); }

    template <class T = QWidget>
    T* Find(const char* name) {
        T* c = w->findChild<T*>(QLatin1String(name));
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
    template <class T = QWidget>
    T* FindIndexed(const char* name, int index) {
        for (T* c : w->findChildren<T*>(QLatin1String(name)))
            if (c->property("Index").toInt() == index) return c;
        ADD_FAILURE() << name << "(" << index << ") not found";
        return nullptr;
    }
    QString TextOf(const char* label) { return Find<QLabel>(label)->text(); }
    QLineEdit* Inflow() { return Find<QLineEdit>(ui::task::kInflowBox); }
    QLineEdit* Outflow() { return Find<QLineEdit>(ui::task::kOutflowBox); }
    QPushButton* Submit() { return Find<QPushButton>(ui::task::kSubmitButton); }

    QImage Shot() { return w->grab().toImage(); }
    QColor Background() { return w->palette().color(QPalette::Window); }
    static bool IsBlue(const QImage& img, QPoint p) { return img.pixelColor(p) == QColor(0, 0, 255); }

    // Types a decision into both boxes and presses Enter; waits for the
    // period to close.
    void PlayPeriod(const QString& in, const QString& out, double envIn, double envOut) {
        const int next = s.CurrentTrial + 1;
        s.EnvInflow[next] = envIn;
        s.EnvOutflow[next] = envOut;
        QTest::keyClicks(Inflow(), in);
        QTest::keyClicks(Outflow(), out);
        QTest::keyClick(Outflow(), Qt::Key_Return);
        ASSERT_TRUE(Eventually([&] { return s.CurrentTrial == next && Cycle().state() == CycleState::Idle; }));
    }

    // Lets a held display step go at once instead of after its long wait.
    void Release(const char* timerName, CycleState after) {
        auto* t = run->findChild<QTimer*>(QLatin1String(timerName));
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(t->isActive()) << timerName;
        t->start(0);
        ASSERT_TRUE(Eventually([&] { return Cycle().state() == after; }));
    }

    TempDir dir;
    ExperimentState s;
    ScriptedPrompter prompter;
    std::unique_ptr<wendrick::Run> run;
    TaskWindow* w = nullptr;
    int logLines = 0;
    int endRuns = 0;
    int exitDialogs = 0;
    bool dialogConfirms = false;
    std::vector<ExitRoute> routes;  // of each exit dialog shown
};

// --- Layout and load ---

TEST_F(TaskWindowTest, LoadsWithCaptionsCounterReadoutsAndEntry) {
    Login();
    Open();
    EXPECT_EQ(w->objectName(), ui::task::kForm);
    EXPECT_EQ(w->windowTitle(), "Wendrick");
    EXPECT_EQ(w->width(), 1064);
    EXPECT_EQ(w->height(), 652);

    const std::pair<const char*, const char*> captions[] = {
        {ui::task::kPeriodCaption, "Time Period"},
        {ui::task::kPeriodOf, "of"},
        {ui::task::kEnvInflowCaption, "Env InFlow(Gallons/Hour):"},
        {ui::task::kEnvOutflowCaption, "Env OutFlow(Gallons/Hour):"},
        {ui::task::kUserInflowCaption, "UserInFlow(Gallons/Hour):"},
        {ui::task::kUserOutflowCaption, "UserOutFlow(Gallons/Hour):"},
        {ui::task::kGoalCaption, "Goal(Gallons):"},
        {ui::task::kAmountCaption, "Amount in Tank(Gallons):"},
        {ui::task::kUnitsLabel, "Gallons"},
        {ui::task::kInflowEntryCaption, "Enter the Inflow(Gallons/Hour):"},
        {ui::task::kOutflowEntryCaption, "Enter the Outflow(Gallons/Hour):"},
        {ui::task::kCurrentBonusCaption, "Current bonus for the time period is:"},
        {ui::task::kTotalBonusCaption, "Total money to be paid at the end:"},
        {ui::task::kGoalLineLabel, "Goal"},
        // Before the first Submit: 0 of MaxTrial, goal and amount filled,
        // the four flow readouts empty, the bonus lines written.
        {ui::task::kCurrentPeriod, "0"},
        {ui::task::kTotalPeriods, "5"},
        {ui::task::kGoalValue, "04.000"},
        {ui::task::kAmountValue, "02.000"},
        {ui::task::kEnvInflowValue, ""},
        {ui::task::kEnvOutflowValue, ""},
        {ui::task::kUserInflowValue, ""},
        {ui::task::kUserOutflowValue, ""},
        {ui::task::kCurrentBonusValue, "00.000"},
        {ui::task::kTotalBonusValue, "05.000"},
    };
    for (const auto& [name, text] : captions) EXPECT_EQ(TextOf(name), QString::fromLatin1(text)) << name;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(FindIndexed<QLabel>(ui::task::kDecisionLabel, i)->text(), "Make Decision->");
        EXPECT_EQ(FindIndexed<QLabel>(ui::task::kDollarSign, i)->text(), "$");
        EXPECT_EQ(FindIndexed<QLabel>(ui::task::kUserPipeName, i)->text(), i == 0 ? "User Inflow" : "User Outflow");
        EXPECT_EQ(FindIndexed<QLabel>(ui::task::kEnvironmentPipeName, i)->text(),
                  i == 0 ? "Environment Inflow" : "Environment Outflow");
    }

    // Colours: counter yellow on black, readout values in their colours.
    for (const char* counter : {ui::task::kCurrentPeriod, ui::task::kTotalPeriods}) {
        const QPalette p = Find<QLabel>(counter)->palette();
        EXPECT_EQ(p.color(QPalette::WindowText), QColor(255, 255, 0)) << counter;
        EXPECT_EQ(p.color(QPalette::Window), QColor(0, 0, 0)) << counter;
    }
    const std::pair<const char*, QColor> colours[] = {
        {ui::task::kEnvInflowValue, QColor(255, 0, 0)},  {ui::task::kEnvOutflowValue, QColor(0, 192, 0)},
        {ui::task::kUserInflowValue, QColor(255, 0, 0)}, {ui::task::kUserOutflowValue, QColor(0, 192, 0)},
        {ui::task::kGoalValue, QColor(255, 0, 0)},       {ui::task::kAmountValue, QColor(0, 0, 255)}};
    for (const auto& [name, colour] : colours)
        EXPECT_EQ(Find<QLabel>(name)->palette().color(QPalette::WindowText), colour) << name;

    // Decision entry and the design geometry of boxes and button.
    EXPECT_EQ(Inflow()->text(), "0");
    EXPECT_EQ(Outflow()->text(), "0");
    EXPECT_EQ(Inflow()->geometry(), QRect(584, 464, 65, 28));
    EXPECT_EQ(Outflow()->geometry(), QRect(584, 512, 65, 28));
    EXPECT_EQ(Submit()->text(), "Submit");
    EXPECT_EQ(Submit()->geometry(), QRect(680, 512, 97, 33));
    EXPECT_TRUE(Submit()->isDefault());
    EXPECT_TRUE(Submit()->isEnabled());

    // The four value boxes: idle, black and empty, at their places.
    const std::pair<const char*, QPoint> boxes[] = {{ui::task::kFlowBoxUserInflow, {104, 128}},
                                                    {ui::task::kFlowBoxEnvironmentInflow, {320, 128}},
                                                    {ui::task::kFlowBoxEnvironmentOutflow, {832, 328}},
                                                    {ui::task::kFlowBoxUserOutflow, {832, 424}}};
    for (const auto& [name, topLeft] : boxes) {
        QLabel* b = Find<QLabel>(name);
        EXPECT_EQ(b->geometry(), QRect(topLeft, QSize(81, 41))) << name;
        EXPECT_EQ(b->text(), "") << name;
        EXPECT_EQ(b->palette().color(QPalette::Window), QColor(0, 0, 0)) << name;
    }

    // Contents keep their places when the window is resized.
    const QRect tank = Find(ui::task::kTank)->geometry();
    w->resize(700, 400);
    QApplication::processEvents();
    EXPECT_EQ(Find(ui::task::kTank)->geometry(), tank);
    EXPECT_EQ(Inflow()->geometry(), QRect(584, 464, 65, 28));
}

TEST_F(TaskWindowTest, ScaleMarksAndGoalLineFollowTheDrawingUnits) {
    Login();
    Open();
    // The load converted the stock values once.
    EXPECT_DOUBLE_EQ(s.UnitScale, 358.5);
    EXPECT_DOUBLE_EQ(s.GoalAmount, 1434.0);
    EXPECT_DOUBLE_EQ(s.AmountInTank, 717.0);
    EXPECT_EQ(w->fillHeight(), 717);
    for (int i = 0; i < 10; ++i) {
        const double y = kTankBottom - (i + 1) * 358.5;
        QWidget* mark = FindIndexed(ui::task::kScaleMark, i);
        EXPECT_EQ(mark->geometry(), QRect(168, DesignToPixel(y), 24, 1)) << i;
        QLabel* label = FindIndexed<QLabel>(ui::task::kScaleLabel, i);
        EXPECT_EQ(label->text(), QString::number(i + 1));
        EXPECT_EQ(label->geometry().top(), DesignToPixel(y - 127.5)) << i;
    }
    // The highest mark lies on the tank's top edge.
    EXPECT_EQ(FindIndexed(ui::task::kScaleMark, 9)->y(), 2760 / 15);
    // Goal line across and beyond the tank, level with the mark labelled 4.
    QWidget* line = Find(ui::task::kGoalLine);
    EXPECT_EQ(line->geometry(), QRect(120, DesignToPixel(4911) - 1, 776, 3));
    EXPECT_EQ(Find(ui::task::kGoalLineLabel)->pos(), QPoint(904, DesignToPixel(4911)));
}

TEST_F(TaskWindowTest, RenderedTankShowsGoalLineFillAndBackground) {
    Login();
    Open();
    const QImage img = Shot();
    const int goalRow = DesignToPixel(kTankBottom - 1434);  // 327
    const int fillTop = DesignToPixel(kTankBottom - 717);   // 375
    EXPECT_EQ(img.pixelColor(kInsideTankX, goalRow), QColor(255, 0, 0));
    // The goal line reaches beyond the tank on both sides.
    EXPECT_EQ(img.pixelColor(150, goalRow), QColor(255, 0, 0));
    EXPECT_EQ(img.pixelColor(880, goalRow), QColor(255, 0, 0));
    EXPECT_EQ(img.pixelColor(kInsideTankX, goalRow + 3), Background());
    // Blue from the row of the amount down, background above it.
    EXPECT_TRUE(IsBlue(img, {kInsideTankX, fillTop}));
    EXPECT_TRUE(IsBlue(img, {kInsideTankX, 410}));
    EXPECT_EQ(img.pixelColor(kInsideTankX, fillTop - 1), Background());
    EXPECT_EQ(img.pixelColor(kInsideTankX, 250), Background());
    // The tank outline, black and three pixels wide.
    for (int row : {184, 185, 186}) EXPECT_EQ(img.pixelColor(kInsideTankX, row), QColor(0, 0, 0)) << row;
    EXPECT_EQ(img.pixelColor(kInsideTankX, 187), Background());
    // No pipe holds water while the window waits for Submit.
    for (QPoint p : kWaterPoint) EXPECT_FALSE(IsBlue(img, p)) << p.x() << "," << p.y();

    // An amount above the capacity fills beyond the tank's top edge.
    w->FillTank(12 * s.UnitScale);
    EXPECT_TRUE(IsBlue(Shot(), {kInsideTankX, 150}));
    // A negative amount leaves no water.
    w->FillTank(-1 * s.UnitScale);
    const QImage empty = Shot();
    EXPECT_EQ(empty.pixelColor(kInsideTankX, 410), Background());
    EXPECT_EQ(empty.pixelColor(kInsideTankX, 415), Background());
}

TEST_F(TaskWindowTest, FillFollowsTheWholeUnitRule) {
    Login();
    Open();
    struct Step {
        double amount;  // drawing units (UnitsPerMark is 1)
        long long height;
    };
    const Step steps[] = {
        {717.9, 717},    // whole design units, rounded down
        {717.2, 717},    // less than one unit apart: the same fill
        {15.0, 15},      // one pixel
        {0.0, 15},       // a fill of exactly 15 does not shrink
        {3.7, 15},       //
        {20.0, 20},      // it grows
        {0.0, 0},        // and, no longer 15, shrinks to nothing
        {15.5, 15},      //
        {-0.5, 0},       // a negative amount: height 0 even from 15
        {0.0, 0},        //
        {2000.0, 2000},  // grows again from the tank bottom
    };
    for (const Step& st : steps) {
        w->FillTank(st.amount);
        EXPECT_EQ(w->fillHeight(), st.height) << st.amount;
        QWidget* fill = FindIndexed(ui::task::kTankFill, 0);
        EXPECT_TRUE(fill->isVisible());
        EXPECT_EQ(fill->geometry().bottom() + 1, 423) << st.amount;  // bottom edge on the tank bottom
    }
    // Non-numbers and huge amounts draw without overflow.
    w->FillTank(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(w->fillHeight(), 0);
    w->FillTank(1e300);
    EXPECT_TRUE(IsBlue(Shot(), {kInsideTankX, 5}));
}

// --- Flow display through the real cycle ---

TEST_F(TaskWindowTest, PipesHoldWaterOnlyWhileTheirFlowActs) {
    // Delays of 1: a decision acts in its own period.
    Login("inFlowDelayValue = 1\r\noutFlowDelayValue = 1\r\n");
    s.EnvDelayInterval = 600000;
    s.UserDelayInterval = 600000;
    Open();
    s.EnvInflow[1] = 2;
    s.EnvOutflow[1] = 0;
    QTest::keyClicks(Inflow(), "3");
    QTest::keyClick(Inflow(), Qt::Key_Return);

    // Environment phase: both environment pipes and boxes, even with an
    // outflow of 0; the user pipes stay empty.
    ASSERT_TRUE(Eventually([&] { return Cycle().state() == CycleState::EnvironmentShown; }));
    QImage img = Shot();
    EXPECT_FALSE(IsBlue(img, kWaterPoint[0]));
    EXPECT_FALSE(IsBlue(img, kWaterPoint[1]));
    EXPECT_TRUE(IsBlue(img, kWaterPoint[2]));
    EXPECT_TRUE(IsBlue(img, kWaterPoint[3]));
    EXPECT_EQ(TextOf(ui::task::kFlowBoxEnvironmentInflow), "02.000");
    EXPECT_EQ(TextOf(ui::task::kFlowBoxEnvironmentOutflow), "00.000");
    EXPECT_EQ(Find<QLabel>(ui::task::kFlowBoxEnvironmentInflow)->palette().color(QPalette::Window), QColor(255, 0, 0));
    EXPECT_EQ(Find<QLabel>(ui::task::kFlowBoxEnvironmentOutflow)->palette().color(QPalette::Window), QColor(0, 192, 0));
    EXPECT_EQ(img.pixelColor(104 + 2, 128 + 2), QColor(0, 0, 0));  // idle user inflow box: black
    EXPECT_EQ(TextOf(ui::task::kFlowBoxUserInflow), "");
    // The fill already shows the environment's change (2 + 2 = 4 gallons).
    EXPECT_EQ(w->fillHeight(), 1434);
    // Entry is closed while the period plays out; Enter does nothing.
    EXPECT_FALSE(Submit()->isEnabled());
    EXPECT_FALSE(Inflow()->isEnabled());
    QTest::keyClick(w, Qt::Key_Return);
    EXPECT_EQ(Cycle().heldSubmits(), 0u);

    // User phase: only the user inflow acts (the outflow decision is 0).
    Release("tmrEnvDelay", CycleState::UserFlowsShown);
    img = Shot();
    EXPECT_TRUE(IsBlue(img, kWaterPoint[0]));
    EXPECT_FALSE(IsBlue(img, kWaterPoint[1]));
    EXPECT_FALSE(IsBlue(img, kWaterPoint[2]));
    EXPECT_FALSE(IsBlue(img, kWaterPoint[3]));
    EXPECT_EQ(TextOf(ui::task::kFlowBoxUserInflow), "03.000");
    EXPECT_EQ(TextOf(ui::task::kFlowBoxUserOutflow), "");
    EXPECT_EQ(TextOf(ui::task::kFlowBoxEnvironmentInflow), "");

    // Period closed: no water, all boxes idle, entry open again and reset.
    Release("tmrUserDelay", CycleState::Idle);
    img = Shot();
    for (QPoint p : kWaterPoint) EXPECT_FALSE(IsBlue(img, p));
    for (const char* b : {ui::task::kFlowBoxUserInflow, ui::task::kFlowBoxUserOutflow,
                          ui::task::kFlowBoxEnvironmentInflow, ui::task::kFlowBoxEnvironmentOutflow}) {
        EXPECT_EQ(TextOf(b), "") << b;
        EXPECT_EQ(Find<QLabel>(b)->palette().color(QPalette::Window), QColor(0, 0, 0)) << b;
    }
    EXPECT_EQ(w->fillHeight(), static_cast<long long>(7 * 358.5));
    EXPECT_EQ(TextOf(ui::task::kAmountValue), "07.000");
    EXPECT_TRUE(Submit()->isEnabled());
    EXPECT_EQ(Inflow()->text(), "0");
    EXPECT_EQ(logLines, 1);
}

TEST_F(TaskWindowTest, ReadoutsAfterSeveralPeriods) {
    Login("MaxTrial = 3\r\ninFlowDelayValue = 1\r\noutFlowDelayValue = 1\r\n");
    Open();
    struct Period {
        const char *in, *out;
        double envIn, envOut;
        const char *envInText, *envOutText, *userInText, *userOutText, *amountText;
    };
    const Period periods[] = {
        {"3", "1", 2, 1, "02.000", "01.000", "03.000", "01.000", "05.000"},
        {"", ".5", 0, 8, "00.000", "08.000", "00.000", "00.500", "-03.500"},
        {"104", "", 0.25, 0, "00.250", "00.000", "104.000", "00.000", "100.750"},
    };
    int t = 0;
    for (const Period& p : periods) {
        // The boxes start each period from "0": empty them for the cases
        // that submit an empty box.
        if (std::string(p.in).empty()) QTest::keyClick(Inflow(), Qt::Key_Backspace);
        if (std::string(p.out).empty()) QTest::keyClick(Outflow(), Qt::Key_Backspace);
        PlayPeriod(p.in, p.out, p.envIn, p.envOut);
        ++t;
        EXPECT_EQ(TextOf(ui::task::kCurrentPeriod), QString::number(t));
        EXPECT_EQ(TextOf(ui::task::kEnvInflowValue), p.envInText) << t;
        EXPECT_EQ(TextOf(ui::task::kEnvOutflowValue), p.envOutText) << t;
        EXPECT_EQ(TextOf(ui::task::kUserInflowValue), p.userInText) << t;
        EXPECT_EQ(TextOf(ui::task::kUserOutflowValue), p.userOutText) << t;
        EXPECT_EQ(TextOf(ui::task::kGoalValue), "04.000") << t;
        EXPECT_EQ(TextOf(ui::task::kAmountValue), p.amountText) << t;
        EXPECT_EQ(TextOf(ui::task::kCurrentBonusValue), "00.000") << t;
        EXPECT_EQ(TextOf(ui::task::kTotalBonusValue), "05.000") << t;
        EXPECT_EQ(Inflow()->text(), "0");
        EXPECT_EQ(Outflow()->text(), "0");
    }
    EXPECT_EQ(s.UserInflow[3], 104);
    EXPECT_EQ(s.UserOutflow[2], 0.5);
    // The run ended after its last period; the negative amount drew no water.
    EXPECT_EQ(endRuns, 1);
    EXPECT_EQ(logLines, 3);
}

TEST_F(TaskWindowTest, UserInflowReadoutShowsTheDecisionThatArrives) {
    Login();  // delays of 2: period 1 shows 0, period 2 shows period 1's decision
    Open();
    PlayPeriod("4", "0", 0, 0);
    EXPECT_EQ(TextOf(ui::task::kUserInflowValue), "00.000");
    PlayPeriod("1", "0", 0, 0);
    EXPECT_EQ(TextOf(ui::task::kUserInflowValue), "04.000");
}

// --- Decision entry ---

struct KeyStroke {
    int key;
    Qt::KeyboardModifiers mods = Qt::NoModifier;
    char ch = 0;  // the character the key types, 0 for none
};
KeyStroke Char(char c) { return {0, Qt::NoModifier, c}; }
const KeyStroke kLeft{Qt::Key_Left};
const KeyStroke kHome{Qt::Key_Home};
const KeyStroke kUp{Qt::Key_Up};
const KeyStroke kBackspace{Qt::Key_Backspace};
const KeyStroke kDelete{Qt::Key_Delete};
const KeyStroke kCtrlC{Qt::Key_C, Qt::ControlModifier};
const KeyStroke kCtrlV{Qt::Key_V, Qt::ControlModifier};

struct KeyCase {
    const char* before;
    std::vector<KeyStroke> keys;
    const char* after;
};

TEST_F(TaskWindowTest, KeyRuleIsTheSameForBothBoxes) {
    Login();
    Open();
    const KeyCase cases[] = {
        {"0", {Char('5')}, "5"},              // a digit replaces the lone zero
        {"5", {Char('0')}, "50"},             // a zero after a digit
        {"", {Char('0')}, ""},                // no leading zero in an empty box
        {"", {Char('.'), Char('5')}, ".5"},   // below 1: start with the point
        {"0", {Char('.')}, "."},              // the point replaces the lone zero too
        {"0", {Char('0')}, "0"},              // a zero replaces the lone zero
        {"12", {Char('-')}, "12"},            // minus sign
        {"12", {Char('a')}, "12"},            // letter
        {"12", {Char('E')}, "12"},            //
        {"12", {Char(' ')}, "12"},            // blank
        {"12", {Char('+')}, "12"},            //
        {"1.5", {Char('.')}, "1.5."},         // no check of the number's form
        {"12", {kBackspace}, "1"},            // Backspace passes
        {"0", {kBackspace, Char('0')}, ""},   // then a zero into the empty box
        {"12", {kLeft, Char('3')}, "132"},    // arrows move the caret, digits insert there
        {"12", {kHome, Char('0')}, "012"},    // a zero at the front of a number
        {"12", {kUp}, "12"},                  // arrows never change the number
        {"12", {kHome, kDelete}, "2"},        // Delete keeps its editing meaning
        {"7", {kCtrlC, kCtrlV}, "7"},         // control characters are dropped
        {"0", {Char('9'), Char('9')}, "99"},  //
    };
    for (QLineEdit* box : {Inflow(), Outflow()}) {
        for (const KeyCase& c : cases) {
            box->setText(QString::fromLatin1(c.before));
            for (const KeyStroke& k : c.keys) {
                if (k.ch)
                    QTest::keyClick(box, k.ch);
                else
                    QTest::keyClick(box, static_cast<Qt::Key>(k.key), k.mods);
            }
            EXPECT_EQ(box->text(), QString::fromLatin1(c.after))
                << box->objectName().toStdString() << " '" << c.before << "'";
        }
    }
    // The window's decision texts follow the boxes.
    Inflow()->setText("0");
    QTest::keyClicks(Inflow(), "2.5");
    EXPECT_EQ(w->entry().inflowText, "2.5");
}

TEST(DecisionKeyRule, VerdictsByCharacter) {
    const struct {
        const char* text;
        int code;
        KeyVerdict verdict;
    } cases[] = {
        {"", '0', KeyVerdict::Discard},          {"", '1', KeyVerdict::Insert},
        {"", '.', KeyVerdict::Insert},           {"0", '7', KeyVerdict::ReplaceLoneZero},
        {"0", '.', KeyVerdict::ReplaceLoneZero}, {"00", '1', KeyVerdict::Insert},
        {"0.", '0', KeyVerdict::Insert},         {"3", 8, KeyVerdict::Pass},
        {"3", 24, KeyVerdict::AskExit},          {"3", '-', KeyVerdict::Discard},
        {"3", 'x', KeyVerdict::Discard},         {"3", 13, KeyVerdict::Discard},
        {"3", 3, KeyVerdict::Discard},           {"3", 0xFFFF, KeyVerdict::Discard},
    };
    for (const auto& c : cases) EXPECT_EQ(DecisionKeyRule(c.text, c.code), c.verdict) << c.text << " " << c.code;
}

TEST_F(TaskWindowTest, EnterSubmitsTheTypedDecisionAndEmptyBoxesReadAsZero) {
    Login();
    Open();
    QTest::keyClicks(Inflow(), "3.5");
    QTest::keyClick(Outflow(), Qt::Key_Backspace);
    EXPECT_EQ(Outflow()->text(), "");
    QTest::keyClick(Inflow(), Qt::Key_Enter);
    ASSERT_TRUE(Eventually([&] { return s.CurrentTrial == 1 && Cycle().state() == CycleState::Idle; }));
    EXPECT_EQ(s.UserInflow[1], 3.5);
    EXPECT_EQ(s.UserOutflow[1], 0.0);
    EXPECT_EQ(Inflow()->text(), "0");
    EXPECT_EQ(Outflow()->text(), "0");
    EXPECT_TRUE(Inflow()->isEnabled());
    // Enter on the Submit button itself, and on the window.
    QTest::keyClick(Submit(), Qt::Key_Return);
    ASSERT_TRUE(Eventually([&] { return s.CurrentTrial == 2 && Cycle().state() == CycleState::Idle; }));
    QTest::keyClick(w, Qt::Key_Return);
    ASSERT_TRUE(Eventually([&] { return s.CurrentTrial == 3 && Cycle().state() == CycleState::Idle; }));
    EXPECT_TRUE(prompter.messages.empty());
}

struct ExitKeyCase {
    const char* name;
    bool onSubmit;
    Answer answer;
    Flag confirms;
    int dialogs;
    const char* textAfter;  // the inflow box, "123" selected before the key
};

TEST_F(TaskWindowTest, CtrlXAsksThenOpensTheExitDialog) {
    Login();
    Open();
    const ExitKeyCase cases[] = {
        {"box, No", false, Answer::No, kFalse, 0, "123"},
        {"box, Yes, exit confirmed", false, Answer::Yes, kTrue, 1, "123"},
        // Not confirmed: the key goes on with its editing meaning (cut).
        {"box, Yes, not confirmed", false, Answer::Yes, kFalse, 1, ""},
        {"Submit, No", true, Answer::No, kFalse, 0, "123"},
        {"Submit, Yes", true, Answer::Yes, kTrue, 1, "123"},
        {"Submit, Yes, not confirmed", true, Answer::Yes, kFalse, 1, "123"},
    };
    for (const ExitKeyCase& c : cases) {
        Inflow()->setText("123");
        Inflow()->selectAll();
        prompter.messages.clear();
        prompter.answers = {c.answer};
        exitDialogs = 0;
        dialogConfirms = c.confirms == kTrue;
        routes.clear();
        QTest::keyClick(c.onSubmit ? static_cast<QWidget*>(Submit()) : Inflow(), Qt::Key_X, Qt::ControlModifier);
        ASSERT_EQ(prompter.messages.size(), 1u) << c.name;
        EXPECT_EQ(prompter.messages[0].text, "Are you sure you want to exit?");
        EXPECT_EQ(prompter.messages[0].title, "Exit Application");
        EXPECT_EQ(prompter.messages[0].buttons, Buttons::YesNo);
        EXPECT_EQ(exitDialogs, c.dialogs) << c.name;
        if (c.dialogs == 1) {
            EXPECT_EQ(routes, std::vector<ExitRoute>{ExitRoute::ExitKey}) << c.name;
        }
        EXPECT_EQ(Inflow()->text(), QString::fromLatin1(c.textAfter)) << c.name;
        EXPECT_EQ(s.CurrentTrial, 0) << c.name;  // the key never submits
    }
    // Ctrl+X on the outflow box takes the same road.
    prompter.messages.clear();
    prompter.answers = {Answer::No};
    QTest::keyClick(Outflow(), Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(Outflow()->text(), "0");
}

// --- Close request and activation ---

TEST_F(TaskWindowTest, CloseRequestGoesThroughTheExitDialogUnlessUnloaded) {
    Login();
    s.EnvDelayInterval = 600000;
    Open();
    QTest::keyClick(Inflow(), Qt::Key_Return);
    ASSERT_TRUE(Eventually([&] { return Cycle().state() == CycleState::EnvironmentShown; }));

    // Not confirmed: the window stays and the period goes on.
    dialogConfirms = false;
    EXPECT_FALSE(w->close());
    EXPECT_EQ(exitDialogs, 1);
    EXPECT_EQ(routes, std::vector<ExitRoute>{ExitRoute::CloseRequest});
    EXPECT_TRUE(w->isVisible());
    auto* envDelay = run->findChild<QTimer*>("tmrEnvDelay");
    EXPECT_TRUE(envDelay->isActive());

    // The program lets it go (a reset) without the dialog, and its steps stop.
    w->Unload();
    EXPECT_EQ(exitDialogs, 1);
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(envDelay->isActive());

    // Confirmed: the window closes.
    Login();
    Open();
    dialogConfirms = true;
    EXPECT_TRUE(w->close());
    EXPECT_EQ(exitDialogs, 2);
    EXPECT_FALSE(w->isVisible());
}

// A model's BATCH run builds no window, no cycle and no step timer: the
// application plays each of its decisions at once (app/tests/StartupTest).
TEST_F(TaskWindowTest, BatchRunHasNoWindow) {
    Login("", "BATCH");
    OpenHidden();
    EXPECT_EQ(run->window(), nullptr);
    EXPECT_EQ(run->cycle(), nullptr);
    EXPECT_TRUE(run->findChildren<QTimer*>().isEmpty());
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty() ||
                std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                             [](QWidget* t) { return t->objectName() == QLatin1String(ui::task::kForm); }));
}

TEST_F(TaskWindowTest, NonBatchWindowStaysVisible) {
    Login("", "NONBATCH");
    Open();
    QApplication::processEvents();
    w->activateWindow();
    QApplication::processEvents();
    EXPECT_TRUE(w->isVisible());
}

// With the default goal the goal label reaches into the environment-outflow
// box. The label lies above the box on its own background, so its "G" shows
// both on the idle (black) box and on the lit (green) one.
TEST_F(TaskWindowTest, GoalLabelReadsWholeOverTheOutflowBox) {
    Login();
    Open();
    auto* label = Find<QLabel>(ui::task::kGoalLineLabel);
    auto* box = Find<QLabel>(ui::task::kFlowBoxEnvironmentOutflow);
    const QRect overlap = label->geometry() & box->geometry();
    ASSERT_FALSE(overlap.isEmpty());
    // The box's own text stands centred, left of the overlap: there, only the
    // label can differ from the box's colour.
    auto labelPixels = [&](const QColor& boxColour) {
        const QImage img = Shot();
        int n = 0;
        for (int y = overlap.top(); y <= overlap.bottom(); ++y)
            for (int x = overlap.left(); x <= overlap.right(); ++x)
                if (img.pixelColor(x, y) != boxColour) ++n;
        return n;
    };
    EXPECT_GT(labelPixels(QColor(0, 0, 0)), 0);
    w->ShowFlowBox(FlowBox::EnvironmentOutflow, 1.0);
    EXPECT_GT(labelPixels(QColor(0, 192, 0)), 0);
}

}  // namespace
