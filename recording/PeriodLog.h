// The period log Data.txt: a header line when the file is created (or found
// empty), then one TAB-separated line per finished period, CR LF at each
// line's end. Each line is appended in one write (see LineAppender), so other
// programs can read the file while a run goes on and only ever see whole lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/ExperimentState.h"
#include "recording/LineAppender.h"
#include "simulation/Period.h"

namespace wendrick {

struct CalendarDate {
    int year = 1970, month = 1, day = 1;
};

// The 22 column names in their order.
std::string PeriodLogHeaderLine();

// What one line of the period log holds, as numbers.
struct PeriodLogValues {
    std::string_view subject, version;
    int trial = 0;
    CalendarDate date;
    TimeOfDay start, end;
    double currentBonus = 0, totalBonus = 0;
    double userInflow = 0, userOutflow = 0, envInflow = 0, envOutflow = 0;
    double amount = 0;  // gallons
    double backOrder = 0, totalBackOrder = 0, forwardDischarge = 0, totalForwardDischarge = 0;
    double goal = 0;  // gallons
    int inFlowTPAfter = 0, outFlowTPAfter = 0;
    double goalLowerBound = 0, goalUpperBound = 0;
};
// What a line takes from its run rather than from its period.
struct PeriodLogRun {
    std::string_view subject, version;
    double goalLowerBound = 0, goalUpperBound = 0;
};
// The numbers of the period a run's numbers last committed (subject,
// version, date and times left empty).
PeriodLogValues LogValuesOfRun(const RunNumbers& s);
// The line of the period just committed to a run's state.
PeriodLogValues LogValuesOf(const ExperimentState& s, const CalendarDate& today);
// The line of a played period.
PeriodLogValues LogValuesOf(const Outcome& o, const PeriodLogRun& run, const CalendarDate& today, TimeOfDay start,
                            TimeOfDay end);
// The 22 fields of a line, in column order, and the line (without CR LF).
std::vector<std::string> PeriodLogFields(const PeriodLogValues& v);
std::string PeriodLogDataLine(const PeriodLogValues& v);
// The line appended to `out` (without CR LF).
void AppendPeriodLogLine(std::string& out, const PeriodLogValues& v);
// The data line of the period just finished (without CR LF).
std::string PeriodLogDataLine(const ExperimentState& s, const CalendarDate& today);
// The same line's 22 fields, in column order.
std::vector<std::string> PeriodLogFields(const ExperimentState& s, const CalendarDate& today);

// The fields of a TAB-separated line, in order; an empty line is one empty field.
std::vector<std::string> SplitTabs(const std::string& line);

std::string FormatDate(const CalendarDate& d);  // yyyy-MM-dd
std::string FormatTime(TimeOfDay t);            // HH:mm:ss

class PeriodLog {
public:
    explicit PeriodLog(std::string path);

    const std::string& path() const { return file_.path(); }

    // Writes the header line when the file is missing or empty; a file that
    // holds anything is left alone. Returns an error text naming the file on
    // failure, empty on success.
    std::string WritePeriodLogHeader();
    // Appends the line of the period just finished, built in full first and
    // written in one write; a missing or empty file gets the header line
    // first, in the same write. Returns an error text naming the file on
    // failure (the file then holds what it held before), empty on success.
    //
    // The file stays open between lines; before each line its path is looked
    // up again, so a file deleted or replaced meanwhile is noticed and the
    // line goes to the file that is there now (or to a new one).
    std::string WritePeriodLogLine(const ExperimentState& s, const CalendarDate& today);
    // The same for a data line made elsewhere (without CR LF).
    std::string WritePeriodLogLine(std::string_view line);

    // The file's path is looked up again only after a change to the file or
    // its folder (LineAppender::WatchForChanges).
    bool WatchForChanges() { return file_.WatchForChanges(); }

private:
    LineAppender file_;
    std::string line_;
};

}  // namespace wendrick
