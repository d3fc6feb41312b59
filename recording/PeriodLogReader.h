// Reading the period log Data.txt line by line, as every reader of the log
// does (the export, the plot tool): each line is the header, a period, an
// empty line or a line that cannot be read (told with its file and line and
// passed over). A line is the header only when it is the whole header: a
// subject who logged in as "Subject" is a period like any other.
//
// The 22 fields of a period are views into the line, kept as written; the
// numbers a plot needs are read as well, and a line whose Trial or one of
// those numbers does not read is no period.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recording/PeriodLogColumns.h"
#include "recording/TextLines.h"

namespace wendrick {

enum class PeriodLineKind { Period, Header, Empty, Unreadable };

struct PeriodLine {
    PeriodLineKind kind = PeriodLineKind::Empty;
    TextLine line;                                           // its text, number and offsets
    std::array<std::string_view, kPeriodLogColumns> fields;  // a period's fields, as written
    std::string_view field(PeriodLogColumn c) const { return fields[ColumnIndex(c)]; }
    // A period's numbers (left at 0 when the reader checks them without
    // keeping them).
    long trial = 0;
    double currentBonus = 0, totalBonus = 0;
    double userInflow = 0, userOutflow = 0, envInflow = 0, envOutflow = 0;
    double amount = 0, goal = 0;
    // The band widths below and above the goal. The log carries them
    // crosswise: the column headed GoalUpperBound holds the band below the
    // goal, the one headed GoalLowerBound the band above it.
    double bandBelow = 0, bandAbove = 0;
    // An unreadable line: the warning, "Data.txt line 7: ...; line skipped".
    std::string warning;
};

class PeriodLogReader {
public:
    // Reads `source`; `name` names the log in warnings and errors. Reading
    // from the file's start (`offset` 0) checks that it is a period log: its
    // first line that is not empty must be the header or a period.
    PeriodLogReader(ByteSource& source, std::string name, std::uint64_t offset = 0, long firstLine = 1);

    // Whether the numbers are wanted (a plot) or only checked (an export that
    // writes them as they stand, which is quicker). Wanted unless told.
    void KeepNumbers(bool keep) { keepNumbers_ = keep; }

    // The next line; false at the end, on a read error, or when the file is
    // not a period log (error() says which, naming the file).
    bool Next(PeriodLine& out);
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    const LineReader& lines() const { return lines_; }

private:
    void Classify(PeriodLine& out);

    LineReader lines_;
    std::string name_;
    std::string header_;
    bool checkFirst_;
    bool keepNumbers_ = true;
    std::string error_;
};

// Reads a number of the log: a decimal number as the programs write it
// (an optional sign, '.' as decimal point, an exponent), finite.
bool ReadLogNumber(std::string_view text, double& out);
// Whether ReadLogNumber would read `text`, found out more quickly.
bool IsLogNumber(std::string_view text);
bool ReadLogWhole(std::string_view text, long& out);

// Whether `line` is the period log's header line (all 22 column names).
bool IsPeriodLogHeader(std::string_view line);

}  // namespace wendrick
