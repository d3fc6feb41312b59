// Reads a period log (Data.txt: a header line, then one TAB-separated line of
// 22 columns per finished period, over all runs) and cuts it into runs.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "recording/PeriodLogColumns.h"

namespace wendrick {

// The columns of one period that a plot needs.
struct LoggedPeriod {
    long trial = 0;
    double currentBonus = 0;
    double totalBonus = 0;
    double userInflow = 0, userOutflow = 0, envInflow = 0, envOutflow = 0;
    double amount = 0;
    double goal = 0;
    // The band widths below and above the goal. The log carries them
    // crosswise: the column headed GoalUpperBound holds the band below the
    // goal, the one headed GoalLowerBound the band above it.
    double bandBelow = 0, bandAbove = 0;
    // Where the line stands: its number, the byte offset of its start in the
    // file, and its 22 fields as written.
    long lineNumber = 0;
    std::uint64_t offset = 0;
    std::vector<std::string> fields;
};

struct LoggedRun {
    std::string subject;
    std::string version;
    int number = 0;  // 1, 2, ... for the runs of the same subject, in file order
    std::vector<LoggedPeriod> periods;
};

struct PeriodLogRuns {
    std::vector<LoggedRun> runs;
    // Lines that could not be read ("Data.txt line 7: ..."); they are skipped.
    std::vector<std::string> warnings;
    // Set when the text is not a period log at all (a foreign header).
    std::string error;
};

// Cuts the log into runs: a new run starts where Trial does not increase or
// Subject or Version changes. A header line is optional (a log deleted during
// a run goes on without one); a header line in the middle also ends a run.
// `name` names the log in warnings and errors.
PeriodLogRuns ReadPeriodLogRuns(std::istream& in, const std::string& name);

// A file name for the plot of `run` that is safe on any file system: the
// subject's letters, digits, '-' and '_' (others become '_', at most 64),
// then "_run" and the run's number, then ".png".
std::string PlotFileName(const LoggedRun& run);

}  // namespace wendrick
