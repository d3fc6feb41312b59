// The period log reader, the run plot, and the plotrun program on a small log.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <sstream>

#include "recording/RunLedger.h"
#include "testsupport/TestFiles.h"
#include "tools/plotrun/RunPlot.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

// The 22 column names without a line ending, so each test adds its own.
const std::string kHeader =
    "Subject\tVersion\tTrial\tDate\tStartTime\tEndTime\tCurrentBonus\tTotalBonus\tUserInflow\tUserOutflow\t"
    "EnvInflow\tEnvOutflow\tAmount\tBackOrder\tTotalBackOrder\tForwardDischarge\tTotalForwardDischarge\t"
    "GoalAmount\tDelayUI\tDelayUO\tGoalUpperBound\tGoalLowerBound";

// One data line; the band columns carry `below` (column 21) and `above` (22).
std::string Line(const std::string& subject, const std::string& version, int trial, double amount, double bonus = 0,
                 double total = 5, double goal = 4, double below = 0.1, double above = 0.1) {
    // Fills all 22 columns in the header's order. Columns without a parameter hold fixed values,
    // and the column test below relies on some of them: inflow 1, outflow 0.5 and environment
    // outflow 0.25.
    std::ostringstream s;
    s << subject << '\t' << version << '\t' << trial << "\t2024-05-01\t10:00:00\t10:00:01\t" << bonus << '\t' << total
      << "\t1\t0.5\t0\t0.25\t" << amount << "\t0\t1\t0\t0.5\t" << goal << "\t2\t2\t" << below << '\t' << above
      << "\r\n";
    return s.str();
}

// Parses text from memory; the name passed here is the one that the expected warnings and errors
// begin with.
PeriodLogRuns Read(const std::string& text) {
    std::istringstream in(text);
    return ReadPeriodLogRuns(in, "Data.txt");
}

// Creates the application on the first call and returns the same one afterwards. Qt keeps
// references to argc and argv for the application's whole life, so they are static too.
QGuiApplication& App() {
    static int argc = 1;
    static char name[] = "plotrun_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    return app;
}

// Subject m01: amounts 2 (out), 3.9 (edge, in), 4.05 (in), 5 (out), 4.1 (edge, in).
LoggedRun FixtureRun() {
    // The defaults for goal and widths give a band from 3.9 to 4.1. With amounts from 2 to 5 the
    // plot's range becomes 1.85 to 5.15, which places the pixels probed in the drawing test.
    const std::string text = kHeader + "\r\n" + Line("m01", "BATCH", 1, 2) + Line("m01", "BATCH", 2, 3.9, 0.05, 5.05) +
                             Line("m01", "BATCH", 3, 4.05, 0.05, 5.1) + Line("m01", "BATCH", 4, 5, 0, 5.1) +
                             Line("m01", "BATCH", 5, 4.1, 0.05, 5.15);
    // at(0) throws when the reader returns no run, so a reader failure shows up as such and not as
    // a bad picture.
    return Read(text).runs.at(0);
}

// Compares channel by channel. The default of 12 suits flat areas; smoothed dots need a wider
// tolerance.
bool Near(QColor a, QColor b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace

TEST(PeriodLogRuns, ReadsTheColumnsAPlotNeeds) {
    // The widths 0.1 and 0.2 differ on purpose: with equal ones, swapped band columns would go
    // unnoticed.
    const PeriodLogRuns log = Read(kHeader + "\r\n" + Line("m01", "BATCH", 1, 3.95, 0.05, 5.05, 4, 0.1, 0.2));
    ASSERT_TRUE(log.error.empty());
    ASSERT_EQ(log.runs.size(), 1u);
    const LoggedPeriod& p = log.runs[0].periods.at(0);
    EXPECT_EQ(p.trial, 1);
    EXPECT_DOUBLE_EQ(p.currentBonus, 0.05);
    EXPECT_DOUBLE_EQ(p.totalBonus, 5.05);
    EXPECT_DOUBLE_EQ(p.userInflow, 1);
    EXPECT_DOUBLE_EQ(p.userOutflow, 0.5);
    EXPECT_DOUBLE_EQ(p.envOutflow, 0.25);
    EXPECT_DOUBLE_EQ(p.amount, 3.95);
    EXPECT_DOUBLE_EQ(p.goal, 4);
    // Column 21 (headed GoalUpperBound) is the band below the goal.
    EXPECT_DOUBLE_EQ(p.bandBelow, 0.1);
    EXPECT_DOUBLE_EQ(p.bandAbove, 0.2);
}

TEST(PeriodLogRuns, CutsRunsWhereTrialFallsOrSubjectOrVersionChanges) {
    // One log text with the expected size and number of each run, in file order; `what` names the
    // case in a failure message.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::size_t> periodsPerRun;
        std::vector<int> numbers;
    };
    // Numbers count the runs of one subject, so a, b, a gives 1, 1, 2, while a new version of the
    // same subject counts on to 2. A repeated trial cuts just as a falling one does. Most texts
    // have no header, which shows that it is optional.
    const std::vector<Case> cases = {
        {"one run", kHeader + "\r\n" + Line("a", "BATCH", 1, 1) + Line("a", "BATCH", 2, 1), {2}, {1}},
        {"trial starts again",
         Line("a", "BATCH", 1, 1) + Line("a", "BATCH", 2, 1) + Line("a", "BATCH", 1, 1),
         {2, 1},
         {1, 2}},
        {"trial repeats", Line("a", "BATCH", 1, 1) + Line("a", "BATCH", 1, 1), {1, 1}, {1, 2}},
        {"subject changes",
         Line("a", "BATCH", 1, 1) + Line("b", "BATCH", 2, 1) + Line("a", "BATCH", 3, 1),
         {1, 1, 1},
         {1, 1, 2}},
        {"version changes", Line("a", "BATCH", 1, 1) + Line("a", "NONBATCH", 2, 1), {1, 1}, {1, 2}},
        {"a header in the middle", Line("a", "", 1, 1) + kHeader + "\n" + Line("a", "", 2, 1), {1, 1}, {1, 2}},
        {"a run reset in its middle",
         Line("a", "BATCH", 1, 1) + Line("a", "BATCH", 2, 1) + Line("a", "BATCH", 1, 1) + Line("a", "BATCH", 2, 1) +
             Line("a", "BATCH", 3, 1),
         {2, 3},
         {1, 2}},
        {"empty file", "", {}, {}},
    };
    for (const Case& c : cases) {
        const PeriodLogRuns log = Read(c.text);
        EXPECT_TRUE(log.error.empty()) << c.what;
        EXPECT_TRUE(log.warnings.empty()) << c.what;
        // Sizes and numbers are collected first, so a missing or extra run fails the comparison
        // without indexing past the end.
        std::vector<std::size_t> sizes;
        std::vector<int> numbers;
        for (const LoggedRun& r : log.runs) {
            sizes.push_back(r.periods.size());
            numbers.push_back(r.number);
        }
        EXPECT_EQ(sizes, c.periodsPerRun) << c.what;
        EXPECT_EQ(numbers, c.numbers) << c.what;
    }
}

TEST(PeriodLogRuns, SkipsUnreadableLinesWithAWarningAndRefusesAForeignFile) {
    std::string shortLine = Line("a", "BATCH", 2, 1);
    // Cutting at the last tab removes column 22 together with the line ending, which is why the
    // ending is put back.
    shortLine.erase(shortLine.rfind('\t'));
    shortLine += "\r\n";
    const std::string text = kHeader + "\r\n" + Line("a", "BATCH", 1, 1) + shortLine + Line("a", "BATCH", 3, 1);
    PeriodLogRuns log = Read(text);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0], "Data.txt line 3: 21 columns, expected 22; line skipped");
    ASSERT_EQ(log.runs.size(), 1u);
    // Trials 1 and 3 stay in one run: the gap left by a skipped line does not cut it.
    EXPECT_EQ(log.runs[0].periods.size(), 2u);

    std::string badAmount = Line("a", "BATCH", 2, 1);
    // The pattern is the amount followed by the two columns after it. The inflow is also 1 but is
    // followed by 0.5, so the search first matches at the amount, and only that value turns into
    // x.
    badAmount.replace(badAmount.find("\t1\t0\t1\t"), 3, "\tx\t");
    log = Read(Line("a", "BATCH", 1, 1) + badAmount);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0], "Data.txt line 2: Amount \"x\" is not a number; line skipped");

    // A wrong header is an error for the whole log, unlike a bad line: the good line after it
    // yields no run.
    log = Read("Subject\tTrial\tAmount\r\n" + Line("a", "BATCH", 1, 1));
    EXPECT_NE(log.error.find("Data.txt line 1: not a period log"), std::string::npos) << log.error;
    EXPECT_TRUE(log.runs.empty());

    // A subject who logged in as "Subject" is no header.
    log = Read(kHeader + "\r\n" + Line("Subject", "BATCH", 1, 1) + Line("Subject", "BATCH", 2, 1));
    EXPECT_EQ(log.error, "");
    ASSERT_EQ(log.runs.size(), 1u);
    EXPECT_EQ(log.runs[0].subject, "Subject");
    // A header in the middle would cut the run, so two periods in one run show that both lines
    // were read as data.
    EXPECT_EQ(log.runs[0].periods.size(), 2u);
}

// With the ledger beside the log the runs are the ledger's: a run reset
// while its trials still rose is two runs, and a line of no run is drawn in none.
TEST(PeriodLogRuns, TakesTheRunsOfTheLedger) {
    TempDir dir;
    // Log and ledger grow side by side, because each ledger line records how long the log is at
    // that moment.
    std::string log = kHeader + "\r\n";
    std::string ledger = RunLedgerHeaderLine() + "\r\n";
    // Has to be called before a run's lines are added for its start, and after them for its end;
    // the length of the log then brackets exactly those lines.
    const auto mark = [&](const std::string& id, const std::string& subject, bool start, long periods = 0) {
        RunLedgerLine l;
        l.id = {id, "wendrick4", "pc1", subject, "BATCH"};
        l.isStart = start;
        l.dataBytes = log.size();
        l.periods = periods;
        ledger += RunLedgerText(l) + "\r\n";
    };
    mark("r1", "m01", true);
    log += Line("m01", "BATCH", 1, 2) + Line("m01", "BATCH", 2, 3);
    // The end mark carries the number of periods just written, here 2.
    mark("r1", "m01", false, 2);
    mark("r2", "m01", true);
    log += Line("m01", "BATCH", 3, 4);  // trials rise on, but this is a new run
    mark("r2", "m01", false, 1);
    log += Line("m01", "BATCH", 4, 4);  // of no run
    WriteFile(dir.file("Data.txt"), log);
    WriteFile(dir.file("Runs.txt"), ledger);
    std::vector<std::string> warnings;
    std::vector<std::pair<int, std::size_t>> runs;  // number, periods
    // The last callback is the signal to discard the runs reported so far. It does nothing here,
    // so runs reported twice would stay in the vector and fail the comparison.
    const std::string error = ForEachLoggedRun(
        dir.file("Data.txt"), dir.file("Runs.txt"), [&](const std::string& w) { warnings.push_back(w); },
        [&](const LoggedRun& run) { runs.emplace_back(run.number, run.periods.size()); }, [] {});
    EXPECT_EQ(error, "");
    EXPECT_EQ(runs, (std::vector<std::pair<int, std::size_t>>{{1, 2}, {2, 1}}));
    EXPECT_EQ(warnings, std::vector<std::string>{dir.file("Data.txt") + " line 5: belongs to no recorded run"});

    // Without the ledger the lines alone make one run of four periods.
    runs.clear();
    // An empty ledger path makes the reader cut by the lines alone, even though Runs.txt lies in
    // the same folder.
    EXPECT_EQ(ForEachLoggedRun(
                  dir.file("Data.txt"), "", [](const std::string&) {},
                  [&](const LoggedRun& run) { runs.emplace_back(run.number, run.periods.size()); }, [] {}),
              "");
    EXPECT_EQ(runs, (std::vector<std::pair<int, std::size_t>>{{1, 4}}));
}

TEST(PeriodLogRuns, PlotFileNamesAreSafe) {
    // Each unsuitable character becomes one underscore, so the six characters of "../../" give
    // six. An empty subject gets a fixed word, and a long one is cut to 64 characters before the
    // run number is added, so the number survives.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"m01", "m01_run3.png"},
        {"../../etc/x y", "______etc_x_y_run3.png"},
        {"", "subject_run3.png"},
        {std::string(100, 'a'), std::string(64, 'a') + "_run3.png"},
    };
    for (const auto& [subject, name] : cases) {
        LoggedRun r;
        r.subject = subject;
        r.number = 3;
        EXPECT_EQ(PlotFileName(r), name) << subject;
    }
}

TEST(RunPlot, DrawsTheGoalBandTheGoalLineAndTheAmounts) {
    // The application has to exist before DrawRunPlot sets up its fonts.
    App();
    const LoggedRun run = FixtureRun();
    const QImage image = DrawRunPlot(run);
    ASSERT_EQ(image.size(), QSize(kPlotWidth, kPlotHeight));
    // The layout depends on the run alone, so computing it again gives the coordinates the picture
    // was drawn with.
    const PlotGeometry g = LayoutRunPlot(run);
    // Every amount and the whole band lie inside the plotting area.
    for (double v : {2.0, 5.0, 3.9, 4.1}) {
        EXPECT_GT(g.yOf(v), g.area.top()) << v;
        EXPECT_LT(g.yOf(v), g.area.bottom()) << v;
    }
    // Coordinates are cut to whole pixels, so the probes must lie inside a shape and not on its
    // edge.
    auto at = [&](double x, double y) { return image.pixelColor(int(x), int(y)); };
    EXPECT_TRUE(Near(at(3, 3), kPlotBackground));
    // Period 1 (amount 2, far below): the goal line and the band beside it.
    EXPECT_TRUE(Near(at(g.xOf(1) + 15, g.yOf(4)), kPlotGoal)) << at(g.xOf(1) + 15, g.yOf(4)).name().toStdString();
    // Halfway between the goal at y 223.8 and the band's top at 209.5, less one pixel: about
    // 215.7, clear of the goal line. The shift of 15 in x stays in period 1's slot and away from
    // its dot.
    const double bandY = (g.yOf(4) + g.yOf(4.1)) / 2 - 1;
    EXPECT_TRUE(Near(at(g.xOf(1) + 15, bandY), kPlotBand)) << at(g.xOf(1) + 15, bandY).name().toStdString();
    // Above the band: background.
    EXPECT_TRUE(Near(at(g.xOf(1) + 15, g.yOf(4.6)), kPlotBackground));
    // Amount dots: without bonus in period 1, with bonus in period 3.
    EXPECT_TRUE(Near(at(g.xOf(1), g.yOf(2)), kPlotAmount, 40)) << at(g.xOf(1), g.yOf(2)).name().toStdString();
    EXPECT_TRUE(Near(at(g.xOf(3), g.yOf(4.05)), kPlotBonusPoint, 40)) << at(g.xOf(3), g.yOf(4.05)).name().toStdString();
}

TEST(PlotRunProgram, WritesOnePngPerSubjectAndRun) {
    TempDir dir;
    // Trial falls from 2 to 1, so m01 has two runs. "a/b" and "a_b" are different subjects that
    // share one safe file name.
    const std::string log = kHeader + "\r\n" + Line("m01", "BATCH", 1, 2) + Line("m01", "BATCH", 2, 3.9, 0.05, 5.05) +
                            Line("m01", "BATCH", 1, 3) + Line("a/b", "BATCH", 1, 4) + Line("a_b", "BATCH", 1, 4);
    WriteFile(dir.file("Data.txt"), log);
    QProcess plot;
    plot.start(QString(WENDRICK_BIN_DIR) + "/plotrun",
               {QString::fromStdString(dir.file("Data.txt")), QString::fromStdString(dir.file("plots"))});
    // The checks after this need a finished process, so a timeout ends the test.
    ASSERT_TRUE(plot.waitForFinished(60000));
    EXPECT_EQ(plot.exitCode(), 0) << plot.readAllStandardError().toStdString();
    // The second a_b plot is the fourth run drawn, hence the suffix _4.
    for (const char* name : {"m01_run1.png", "m01_run2.png", "a_b_run1.png", "a_b_run1_4.png"}) {
        QImage image;
        EXPECT_TRUE(image.load(QString::fromStdString(dir.file(std::string("plots/") + name)))) << name;
        EXPECT_EQ(image.size(), QSize(kPlotWidth, kPlotHeight)) << name;
    }
    // The program prints one path for each plot it writes.
    EXPECT_EQ(QString(plot.readAllStandardOutput()).count('\n'), 4);

    // With the ledger beside Data.txt the program draws the ledger's runs: a
    // run reset while its trials still rose is two runs, a line of no run is
    // drawn in none and named on standard error.
    TempDir folder;
    std::string ledgerLog = kHeader + "\r\n", ledger = RunLedgerHeaderLine() + "\r\n";
    // Same rule as in the ledger test above: mark the start before adding lines and the end after
    // them.
    const auto mark = [&](const std::string& id, bool start, long periods) {
        RunLedgerLine l;
        l.id = {id, "wendrick4", "pc1", "m01", "BATCH"};
        l.isStart = start;
        l.dataBytes = ledgerLog.size();
        l.periods = periods;
        ledger += RunLedgerText(l) + "\r\n";
    };
    mark("r1", true, 0);
    ledgerLog += Line("m01", "BATCH", 1, 2) + Line("m01", "BATCH", 2, 3);
    mark("r1", false, 2);
    mark("r2", true, 0);
    ledgerLog += Line("m01", "BATCH", 3, 4);
    mark("r2", false, 1);
    ledgerLog += Line("m01", "BATCH", 4, 4);
    WriteFile(folder.file("Data.txt"), ledgerLog);
    WriteFile(folder.file("Runs.txt"), ledger);
    QProcess withLedger;
    withLedger.start(QString(WENDRICK_BIN_DIR) + "/plotrun",
                     {QString::fromStdString(folder.file("Data.txt")), QString::fromStdString(folder.file("plots"))});
    ASSERT_TRUE(withLedger.waitForFinished(60000));
    EXPECT_EQ(withLedger.exitCode(), 0);
    EXPECT_NE(withLedger.readAllStandardError().toStdString().find(folder.file("Data.txt") +
                                                                   " line 5: belongs to no recorded run"),
              std::string::npos);
    // Comparing the whole output also proves the order of the runs and that the line of no run
    // produced no plot.
    EXPECT_EQ(withLedger.readAllStandardOutput().toStdString(),
              folder.file("plots/m01_run1.png") + "\n" + folder.file("plots/m01_run2.png") + "\n");

    // A missing log: an error naming it, no output folder.
    QProcess missing;
    missing.start(QString(WENDRICK_BIN_DIR) + "/plotrun",
                  {QString::fromStdString(dir.file("none.txt")), QString::fromStdString(dir.file("out2"))});
    ASSERT_TRUE(missing.waitForFinished(60000));
    // 1 means the work failed; the program keeps 2 for a wrong number of arguments.
    EXPECT_EQ(missing.exitCode(), 1);
    EXPECT_NE(missing.readAllStandardError().toStdString().find("cannot read the period log " + dir.file("none.txt")),
              std::string::npos);
}
