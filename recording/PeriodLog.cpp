/*
 * Turns the numbers of one played period into a tab-separated line of text and appends it to a
 * file. Two sources, a live ExperimentState or an Outcome with its PeriodLogRun, are first copied
 * into the same PeriodLogValues, so everything after that step is shared. EachField then walks
 * those values in column order, and its callers either collect the fields in a vector or join them
 * into a line. PeriodLog hands the finished line to its LineAppender, which adds the line ending
 * and, when the file is empty, the header.
 */
#include "recording/PeriodLog.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "core/NumberText.h"
#include "recording/PeriodLogColumns.h"

namespace wendrick {

// The result has no CR LF, since LineAppender adds it. The test for an empty line stands for
// "first name", which holds as long as the first column name is not empty.
std::string PeriodLogHeaderLine() {
    std::string line;
    for (const std::string_view name : kPeriodLogColumnNames) {
        if (!line.empty()) line += '\t';
        line += name;
    }
    return line;
}

// Empty fields are kept, so n tabs give n + 1 fields: "a\t\tb" gives "a", "" and "b", and an empty
// line gives one empty field.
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
    // A negative value is written as zeros, so no minus sign can upset the fixed width.
    unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return out + width;
}
}  // namespace

std::string FormatDate(const CalendarDate& d) {
    // The ten-byte buffer below has room for a four-digit year only; any other year takes this
    // slower way and gives a longer text.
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
    // The buffer has no terminating zero, so its length must be passed.
    return std::string(buf, sizeof buf);
}

// Hours wrap at 100, not at 24, so a time past midnight stays readable: 90061 seconds give
// 25:01:01.
std::string FormatTime(TimeOfDay t) {
    char buf[8];
    char* p = PutDigits(buf, t.seconds / 3600 % 100, 2);
    *p++ = ':';
    p = PutDigits(p, t.seconds / 60 % 60, 2);
    *p++ = ':';
    PutDigits(p, t.seconds % 60, 2);
    return std::string(buf, sizeof buf);
}

// Fills only what the run's numbers hold; subject, version, date and times are left for the
// caller. Amount and goal are divided by UnitScale here, the other values are taken over as they
// stand.
PeriodLogValues LogValuesOfRun(const RunNumbers& s) {
    const auto at = [&](const std::vector<double>& v) { return HistoryAt(v, s.CurrentTrial); };
    PeriodLogValues v;
    v.trial = s.CurrentTrial;
    v.currentBonus = s.CurrentBonus;
    v.totalBonus = s.TotalBonus;
    v.userInflow = at(s.UserInflow);
    v.userOutflow = at(s.UserOutflow);
    v.envInflow = at(s.EnvInflow);
    v.envOutflow = at(s.EnvOutflow);
    v.amount = s.AmountInTank / s.UnitScale;
    v.backOrder = at(s.BackOrder);
    v.totalBackOrder = s.TotalBackOrder;
    v.forwardDischarge = at(s.ForwardDischarge);
    v.totalForwardDischarge = s.TotalForwardDischarge;
    v.goal = s.GoalAmount / s.UnitScale;
    v.inFlowTPAfter = s.inFlowTPAfter;
    v.outFlowTPAfter = s.outFlowTPAfter;
    v.goalLowerBound = s.GoalLowerBound;
    v.goalUpperBound = s.GoalUpperBound;
    return v;
}

PeriodLogValues LogValuesOf(const ExperimentState& s, const CalendarDate& today) {
    PeriodLogValues v = LogValuesOfRun(s);
    v.subject = s.SubjectId;
    v.version = s.Version;
    v.date = today;
    v.start = s.StartTime;
    v.end = s.EndTime;
    return v;
}

// The goal bounds come from the run, not from the outcome, and amount and goal from the outcome's
// own methods.
PeriodLogValues LogValuesOf(const Outcome& o, const PeriodLogRun& run, const CalendarDate& today, TimeOfDay start,
                            TimeOfDay end) {
    PeriodLogValues v;
    v.subject = run.subject;
    v.version = run.version;
    v.trial = o.trial;
    v.date = today;
    v.start = start;
    v.end = end;
    v.currentBonus = o.currentBonus;
    v.totalBonus = o.totalBonus;
    v.userInflow = o.userInflow;
    v.userOutflow = o.userOutflow;
    v.envInflow = o.envInflow;
    v.envOutflow = o.envOutflow;
    v.amount = o.amount();
    v.backOrder = o.backOrder;
    v.totalBackOrder = o.totalBackOrder;
    v.forwardDischarge = o.forwardDischarge;
    v.totalForwardDischarge = o.totalForwardDischarge;
    v.goal = o.goal();
    v.inFlowTPAfter = o.inFlowTPAfter;
    v.outFlowTPAfter = o.outFlowTPAfter;
    v.goalLowerBound = run.goalLowerBound;
    v.goalUpperBound = run.goalUpperBound;
    return v;
}

namespace {
// A field that holds a number in the general form.
struct General {
    // A type of its own lets overload resolution tell numbers from texts in the visitors given to
    // EachField.
    double value;
};

// Hands each of the 22 fields of a line to `put`, in column order: a text,
// or a number in the general form.
template <class Put>
void EachField(const PeriodLogValues& v, Put&& put) {
    // The order of these calls must match kPeriodLogColumnNames. Several texts are temporaries
    // that end with their call, so `put` has to copy what it keeps.
    put(v.subject);
    put(v.version);
    put(std::to_string(v.trial));
    put(FormatDate(v.date));
    put(FormatTime(v.start));
    put(FormatTime(v.end));
    put(General{v.currentBonus});
    put(General{v.totalBonus});
    put(General{v.userInflow});
    put(General{v.userOutflow});
    put(General{v.envInflow});
    put(General{v.envOutflow});
    put(General{v.amount});
    put(General{v.backOrder});
    put(General{v.totalBackOrder});
    put(General{v.forwardDischarge});
    put(General{v.totalForwardDischarge});
    put(General{v.goal});
    put(std::to_string(v.inFlowTPAfter));
    put(std::to_string(v.outFlowTPAfter));
    // The column headed GoalUpperBound carries the band below the goal and
    // the one headed GoalLowerBound the band above it, as the file always has.
    put(General{v.goalLowerBound});
    put(General{v.goalUpperBound});
}

// Joins several lambdas into one object whose call operators overload each other, one for texts
// and one for General.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{a, b} deduce its lambda types from the initializers.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::vector<std::string> PeriodLogFields(const PeriodLogValues& v) {
    std::vector<std::string> fields;
    fields.reserve(kPeriodLogColumns);
    EachField(v, Overloaded{[&](std::string_view text) { fields.emplace_back(text); },
                            [&](General number) { fields.push_back(FormatGeneral(number.value)); }});
    return fields;
}

void AppendPeriodLogLine(std::string& out, const PeriodLogValues& v) {
    bool first = true;
    // A flag is used rather than out.empty(), because `out` may already hold text and the first
    // field may be empty.
    const auto tab = [&] {
        if (!first) out += '\t';
        first = false;
    };
    EachField(v, Overloaded{[&](std::string_view text) {
                                tab();
                                out += text;
                            },
                            [&](General number) {
                                tab();
                                AppendGeneral(out, number.value);
                            }});
}

std::string PeriodLogDataLine(const PeriodLogValues& v) {
    std::string line;
    line.reserve(256);
    AppendPeriodLogLine(line, v);
    return line;
}

std::vector<std::string> PeriodLogFields(const ExperimentState& s, const CalendarDate& today) {
    return PeriodLogFields(LogValuesOf(s, today));
}

std::string PeriodLogDataLine(const ExperimentState& s, const CalendarDate& today) {
    return PeriodLogDataLine(LogValuesOf(s, today));
}

PeriodLog::PeriodLog(std::string path) : file_(std::move(path), PeriodLogHeaderLine(), "The period log") {}

std::string PeriodLog::WritePeriodLogHeader() { return file_.WriteHeaderIfEmpty(); }

// The header need not be written beforehand, as AppendLine puts it first in an empty file. Returns
// an error text, empty on success.
std::string PeriodLog::WritePeriodLogLine(const ExperimentState& s, const CalendarDate& today) {
    // Built in a buffer kept from line to line.
    line_.clear();
    AppendPeriodLogLine(line_, LogValuesOf(s, today));
    return file_.AppendLine(line_);
}

// For a line already built, as by PeriodLogDataLine: it goes out unchecked and must come without
// CR LF.
std::string PeriodLog::WritePeriodLogLine(std::string_view line) { return file_.AppendLine(line); }

}  // namespace wendrick
