// The period log Data.txt: a header line when the file is created, then one
// TAB-separated line per finished period, CR LF at each line's end. Each line
// is appended in one write, so other programs can read the file while a run
// goes on and only ever see whole lines.
#pragma once

#include <sys/types.h>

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
// The same line's 22 fields, in column order.
std::vector<std::string> PeriodLogFields(const ExperimentState& s, const CalendarDate& today);

// The fields of a TAB-separated line, in order; an empty line is one empty field.
std::vector<std::string> SplitTabs(const std::string& line);

std::string FormatDate(const CalendarDate& d);  // yyyy-MM-dd
std::string FormatTime(TimeOfDay t);            // HH:mm:ss

class PeriodLog {
public:
    explicit PeriodLog(std::string path) : path_(std::move(path)) {}
    PeriodLog(PeriodLog&& other) noexcept;
    PeriodLog& operator=(PeriodLog&& other) noexcept;
    PeriodLog(const PeriodLog&) = delete;
    PeriodLog& operator=(const PeriodLog&) = delete;
    ~PeriodLog();

    const std::string& path() const { return path_; }

    // Creates the file with its header line when no file exists; an existing
    // file (even an empty one) is left alone. Returns an error text naming the
    // file on failure, empty on success.
    std::string WritePeriodLogHeader();
    // Appends the line of the period just finished, built in full first and
    // written in one write (the file is created without a header if missing).
    // Returns an error text naming the file on failure, empty on success.
    //
    // The file stays open between lines; before each line its path is looked
    // up again, so a file deleted or replaced meanwhile is noticed and the
    // line goes to the file that is there now (or to a new one).
    std::string WritePeriodLogLine(const ExperimentState& s, const CalendarDate& today);

private:
    std::string Append(const std::string& data);
    std::string Reopen(off_t& sizeBefore);
    void Close();

    std::string path_;
    int fd_ = -1;    // the open file, or -1
    dev_t dev_ = 0;  // which file fd_ is, to notice a replaced one
    ino_t ino_ = 0;
};

}  // namespace wendrick
