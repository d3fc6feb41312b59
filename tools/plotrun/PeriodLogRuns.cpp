#include "tools/plotrun/PeriodLogRuns.h"

#include <charconv>
#include <cmath>
#include <map>

#include "recording/PeriodLog.h"

namespace wendrick {

namespace {

std::string_view Header(PeriodLogColumn c) { return kPeriodLogColumnNames[ColumnIndex(c)]; }

bool ReadNumber(const std::string& text, double& out) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last && std::isfinite(out);
}

bool ReadWhole(const std::string& text, long& out) {
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last;
}

bool IsHeader(const std::vector<std::string>& f) { return !f.empty() && f[0] == Header(PeriodLogColumn::Subject); }

}  // namespace

PeriodLogRuns ReadPeriodLogRuns(std::istream& in, const std::string& name) {
    PeriodLogRuns result;
    std::map<std::string, int> runsOfSubject;
    bool runOpen = false;
    std::string line;
    long lineNumber = 0;
    std::uint64_t nextOffset = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        const std::uint64_t offset = nextOffset;
        nextOffset += line.size() + 1;  // the LF that getline took
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::vector<std::string> f = SplitTabs(line);
        const std::string where = name + " line " + std::to_string(lineNumber) + ": ";
        if (IsHeader(f)) {
            bool same = f.size() == std::size_t(kPeriodLogColumns);
            for (int i = 0; same && i < kPeriodLogColumns; ++i)
                same = f[std::size_t(i)] == kPeriodLogColumnNames[std::size_t(i)];
            if (!same) {
                result.error = where +
                               "the header is not that of a period log (22 columns from Subject to "
                               "GoalLowerBound, separated by TABs)";
                return result;
            }
            runOpen = false;
            continue;
        }
        if (f.size() != std::size_t(kPeriodLogColumns)) {
            result.warnings.push_back(where + std::to_string(f.size()) + " columns, expected " +
                                      std::to_string(kPeriodLogColumns) + "; line skipped");
            continue;
        }
        LoggedPeriod p;
        p.lineNumber = lineNumber;
        p.offset = offset;
        struct Field {
            PeriodLogColumn column;
            double* target;
        };
        using C = PeriodLogColumn;
        const Field numbers[] = {{C::CurrentBonus, &p.currentBonus},
                                 {C::TotalBonus, &p.totalBonus},
                                 {C::UserInflow, &p.userInflow},
                                 {C::UserOutflow, &p.userOutflow},
                                 {C::EnvInflow, &p.envInflow},
                                 {C::EnvOutflow, &p.envOutflow},
                                 {C::Amount, &p.amount},
                                 {C::GoalAmount, &p.goal},
                                 {C::GoalUpperBound, &p.bandBelow},
                                 {C::GoalLowerBound, &p.bandAbove}};
        const std::string& trial = f[ColumnIndex(C::Trial)];
        std::string bad;
        if (!ReadWhole(trial, p.trial)) bad = "Trial \"" + trial + "\" is not a whole number";
        for (const Field& n : numbers) {
            if (!bad.empty()) break;
            const std::string& text = f[ColumnIndex(n.column)];
            if (!ReadNumber(text, *n.target)) bad = std::string(Header(n.column)) + " \"" + text + "\" is not a number";
        }
        if (!bad.empty()) {
            result.warnings.push_back(where + bad + "; line skipped");
            continue;
        }
        const LoggedRun* last = runOpen ? &result.runs.back() : nullptr;
        if (!last || last->subject != f[ColumnIndex(C::Subject)] || last->version != f[ColumnIndex(C::Version)] ||
            p.trial <= last->periods.back().trial) {
            LoggedRun run;
            run.subject = f[ColumnIndex(C::Subject)];
            run.version = f[ColumnIndex(C::Version)];
            run.number = ++runsOfSubject[run.subject];
            result.runs.push_back(std::move(run));
            runOpen = true;
        }
        p.fields = f;
        result.runs.back().periods.push_back(std::move(p));
    }
    return result;
}

std::string PlotFileName(const LoggedRun& run) {
    std::string safe;
    for (char c : run.subject) {
        if (safe.size() == 64) break;
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        safe += keep ? c : '_';
    }
    if (safe.empty()) safe = "subject";
    return safe + "_run" + std::to_string(run.number) + ".png";
}

}  // namespace wendrick
