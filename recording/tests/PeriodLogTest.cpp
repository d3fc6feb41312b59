/*
 * Checks the text of a period log twice: first as strings built from a fixed experiment state,
 * then as bytes on disk. The formatting tests compare a data line, its field list, the header and
 * the date and time texts with literal values. The file tests write through a log in a temporary
 * folder and read the file back, building the expected bytes from the same line functions plus CR
 * LF. They therefore rely on the formatting tests for the content of a line and themselves judge
 * when the header appears and what a failed write returns.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "recording/PeriodLog.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using wendrick::testing::ReadFile;
using wendrick::testing::TempDir;
using wendrick::testing::WriteFile;

namespace {

// The current trial is 3, so the per-trial lists are read at index 3: user inflow gives 0.5, where
// its neighbours 3 and 0 would expose an index that is off by one. Amounts are logged divided by
// the unit scale: 1434 / 358.5 = 4.
ExperimentState PeriodThree() {
    ExperimentState s;
    s.SubjectId = "m01";
    s.Version = "BATCH";
    s.MaxTrial = 5;
    s.CurrentTrial = 3;
    s.StartTime = {14 * 3600 + 5 * 60 + 9};
    s.EndTime = {14 * 3600 + 5 * 60 + 10};
    s.CurrentBonus = 0.05;
    s.TotalBonus = 5.05;
    s.UserInflow = {0, 1, 3, 0.5, 0, 0, 0};
    s.UserOutflow = {0, 0, 1, 2, 0, 0, 0};
    s.EnvInflow = {0, 0, 0, 1.5, 0};
    s.EnvOutflow = {0, 0, 0, -1, 0};
    s.UnitScale = 358.5;
    s.AmountInTank = 1434;
    s.GoalAmount = 1434;
    s.BackOrder = {0, 2, 2, 0, 0, 0, 0};
    s.ForwardDischarge = {0, 2, 0, 0.25, 0, 0, 0};
    s.TotalBackOrder = 3;
    s.TotalForwardDischarge = 2;
    s.inFlowTPAfter = 3;
    s.outFlowTPAfter = 2;
    s.GoalLowerBound = 0.1;
    s.GoalUpperBound = 0.1;
    return s;
}

TEST(PeriodLog, DataLineColumnByColumn) {
    const std::string line = PeriodLogDataLine(PeriodThree(), {2026, 3, 7});
    std::vector<std::string> cols;
    std::size_t start = 0;
    // Splits by hand so that empty columns survive; the last column has no tab after it and ends
    // the loop.
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    const std::vector<std::string> expected = {
        "m01", "BATCH", "3", "2026-03-07", "14:05:09", "14:05:10", "0.05", "5.05", "0.5", "2",   "1.5",
        "-1",  "4",     "0", "3",          "0.25",     "2",        "4",    "3",    "2",   "0.1", "0.1"};
    EXPECT_EQ(cols, expected);
    // The line carries no line end of its own; the log adds it when writing.
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(PeriodLogFields(PeriodThree(), {2026, 3, 7}), expected);
}

// Years are padded to four digits but never cut: 987 gives 0987, and 12345 keeps all five. Times
// count seconds from midnight, so 50710 is 14 h (50400) + 5 min (300) + 10 s.
TEST(PeriodLog, DatesAndTimesKeepTheirWidth) {
    const struct {
        CalendarDate date;
        const char* text;
    } dates[] = {{{2026, 3, 7}, "2026-03-07"},
                 {{1999, 12, 31}, "1999-12-31"},
                 {{2000, 1, 1}, "2000-01-01"},
                 {{987, 10, 5}, "0987-10-05"},
                 {{12345, 6, 7}, "12345-06-07"}};
    for (const auto& d : dates) EXPECT_EQ(FormatDate(d.date), d.text);
    const struct {
        int seconds;
        const char* text;
    } times[] = {{0, "00:00:00"}, {9 * 3600 + 5 * 60 + 7, "09:05:07"}, {86399, "23:59:59"}, {50710, "14:05:10"}};
    for (const auto& t : times) EXPECT_EQ(FormatTime(TimeOfDay{t.seconds}), t.text);
}

TEST(PeriodLog, HeaderHasTheTwentyTwoColumns) {
    const std::string h = PeriodLogHeaderLine();
    // Tabs separate the columns, so 22 columns have 21.
    EXPECT_EQ(std::count(h.begin(), h.end(), '\t'), 21);
    EXPECT_EQ(h.rfind("Subject\tVersion\tTrial\tDate\t", 0), 0u);
    EXPECT_NE(h.find("\tDelayUI\tDelayUO\tGoalUpperBound\tGoalLowerBound"), std::string::npos);
}

// An empty field keeps its place; dropping it would shift every later column one to the left.
TEST(PeriodLog, EmptyVersionLeavesTwoTabsInARow) {
    ExperimentState s = PeriodThree();
    s.Version.clear();
    EXPECT_EQ(PeriodLogDataLine(s, {2026, 1, 1}).rfind("m01\t\t3\t", 0), 0u);
}

// The period log's own bytes; how the file meets deletion, replacement and
// failures is the line appender's table (LineAppenderTest).
TEST(PeriodLog, HeaderOnceAcrossRunsAndAgainWhenTheFileIsGone) {
    TempDir dir;
    PeriodLog log(dir.file("Data.txt"));
    const ExperimentState s = PeriodThree();
    const std::string header = PeriodLogHeaderLine() + "\r\n";
    const std::string line = PeriodLogDataLine(s, {2026, 3, 7}) + "\r\n";

    // Two runs in a row: one header, then the lines of both runs.
    EXPECT_EQ(log.WritePeriodLogHeader(), "");
    EXPECT_EQ(log.WritePeriodLogLine(s, {2026, 3, 7}), "");
    // The file already holds lines, so this call succeeds without adding anything.
    EXPECT_EQ(log.WritePeriodLogHeader(), "");
    EXPECT_EQ(log.WritePeriodLogLine(PeriodLogDataLine(s, {2026, 3, 7})), "");
    EXPECT_EQ(ReadFile(log.path()), header + line + line);

    // Deleted during a run: the next line starts a new file, header first.
    std::remove(log.path().c_str());
    EXPECT_EQ(log.WritePeriodLogLine(s, {2026, 3, 7}), "");
    EXPECT_EQ(ReadFile(log.path()), header + line);

    // Deleted between runs: the next start writes a new header.
    std::remove(log.path().c_str());
    EXPECT_EQ(log.WritePeriodLogHeader(), "");
    EXPECT_EQ(ReadFile(log.path()), header);

    // An empty file found at the start of a run gets the header too.
    WriteFile(log.path(), "");
    // A fresh log object decides from the file's content, having no earlier writes to remember.
    EXPECT_EQ(PeriodLog(log.path()).WritePeriodLogHeader(), "");
    EXPECT_EQ(ReadFile(log.path()), header);
}

TEST(PeriodLog, FailuresNameThePeriodLogAndItsPath) {
    TempDir dir;
    const std::string path = dir.file("no-such-folder/Data.txt");
    PeriodLog log(path);
    // Only the start is compared, because the system's reason follows the path.
    EXPECT_EQ(
        log.WritePeriodLogLine(PeriodThree(), {2026, 3, 7}).rfind("The period log could not be opened: " + path, 0),
        0u);
    EXPECT_EQ(log.WritePeriodLogHeader().rfind("The period log could not be opened: " + path, 0), 0u);
}

}  // namespace
