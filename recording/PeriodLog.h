// The period log Data.txt: a header line when the file is created, then one
// TAB-separated line per finished period, CR LF at each line's end. The file
// is opened for one line and closed at once, so other programs can read it
// while a run goes on.
#pragma once

#include <string>
#include <vector>

#include "core/ExperimentState.h"

namespace wendrick {

struct CalendarDate {
    int year = 1970, month = 1, day = 1;
};

// The 22 column names in their order.
std::string PeriodLogHeaderLine();
// The data line of the period just finished (without CR LF).
std::string PeriodLogDataLine(const ExperimentState& s, const CalendarDate& today);

// The fields of a TAB-separated line, in order; an empty line is one empty field.
std::vector<std::string> SplitTabs(const std::string& line);

std::string FormatDate(const CalendarDate& d);  // yyyy-MM-dd
std::string FormatTime(TimeOfDay t);            // HH:mm:ss

class PeriodLog {
public:
    explicit PeriodLog(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Creates the file with its header line when no file exists; an existing
    // file (even an empty one) is left alone. Returns an error text naming the
    // file on failure, empty on success.
    std::string WritePeriodLogHeader() const;
    // Appends the line of the period just finished, built in full first and
    // written in one write (the file is created without a header if missing).
    // Returns an error text naming the file on failure, empty on success.
    std::string WritePeriodLogLine(const ExperimentState& s, const CalendarDate& today) const;

private:
    std::string path_;
};

}  // namespace wendrick
