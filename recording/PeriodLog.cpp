#include "recording/PeriodLog.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "core/NumberText.h"
#include "recording/PeriodLogColumns.h"

namespace wendrick {

std::string PeriodLogHeaderLine() {
    std::string line;
    for (const std::string_view name : kPeriodLogColumnNames) {
        if (!line.empty()) line += '\t';
        line += name;
    }
    return line;
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

namespace {
// Writes value as `width` decimal digits (leading zeros; the lowest digits
// when it has more) and returns the position after them.
char* PutDigits(char* out, int value, int width) {
    unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return out + width;
}
}  // namespace

std::string FormatDate(const CalendarDate& d) {
    if (d.year < 0 || d.year > 9999) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
        return buf;
    }
    char buf[10];
    char* p = PutDigits(buf, d.year, 4);
    *p++ = '-';
    p = PutDigits(p, d.month, 2);
    *p++ = '-';
    PutDigits(p, d.day, 2);
    return std::string(buf, sizeof buf);
}

std::string FormatTime(TimeOfDay t) {
    char buf[8];
    char* p = PutDigits(buf, t.seconds / 3600 % 100, 2);
    *p++ = ':';
    p = PutDigits(p, t.seconds / 60 % 60, 2);
    *p++ = ':';
    PutDigits(p, t.seconds % 60, 2);
    return std::string(buf, sizeof buf);
}

namespace {
double At(const std::vector<double>& v, std::int64_t i) {
    return i >= 0 && static_cast<std::size_t>(i) < v.size() ? v[static_cast<std::size_t>(i)] : 0.0;
}
}  // namespace

std::vector<std::string> PeriodLogFields(const ExperimentState& s, const CalendarDate& today) {
    const std::int64_t t = s.CurrentTrial;
    std::string cols[] = {
        s.SubjectId,
        s.Version,
        std::to_string(s.CurrentTrial),
        FormatDate(today),
        FormatTime(s.StartTime),
        FormatTime(s.EndTime),
        FormatGeneral(s.CurrentBonus),
        FormatGeneral(s.TotalBonus),
        FormatGeneral(At(s.UserInflow, t)),
        FormatGeneral(At(s.UserOutflow, t)),
        FormatGeneral(At(s.EnvInflow, t)),
        FormatGeneral(At(s.EnvOutflow, t)),
        FormatGeneral(s.AmountInTank / s.UnitScale),
        FormatGeneral(At(s.BackOrder, t)),
        FormatGeneral(s.TotalBackOrder),
        FormatGeneral(At(s.ForwardDischarge, t)),
        FormatGeneral(s.TotalForwardDischarge),
        FormatGeneral(s.GoalAmount / s.UnitScale),
        std::to_string(s.inFlowTPAfter),
        std::to_string(s.outFlowTPAfter),
        // The column headed GoalUpperBound carries the band below the goal and
        // the one headed GoalLowerBound the band above it, as the file always has.
        FormatGeneral(s.GoalLowerBound),
        FormatGeneral(s.GoalUpperBound),
    };
    static_assert(std::size(cols) == kPeriodLogColumns, "one text per column of the period log");
    return {std::make_move_iterator(std::begin(cols)), std::make_move_iterator(std::end(cols))};
}

std::string PeriodLogDataLine(const ExperimentState& s, const CalendarDate& today) {
    const std::vector<std::string> cols = PeriodLogFields(s, today);
    std::string line;
    line.reserve(256);
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i) line += '\t';
        line += cols[i];
    }
    return line;
}

PeriodLog::PeriodLog(std::string path) : file_(std::move(path), PeriodLogHeaderLine(), "The period log") {}

std::string PeriodLog::WritePeriodLogHeader() { return file_.WriteHeaderIfEmpty(); }

std::string PeriodLog::WritePeriodLogLine(const ExperimentState& s, const CalendarDate& today) {
    return file_.AppendLine(PeriodLogDataLine(s, today));
}

std::string PeriodLog::WritePeriodLogLine(std::string_view line) { return file_.AppendLine(line); }

}  // namespace wendrick
