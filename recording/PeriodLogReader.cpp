#include "recording/PeriodLogReader.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "recording/PeriodLog.h"

namespace wendrick {

namespace {
// A field as a warning quotes it: at most 60 bytes.
std::string Quoted(std::string_view field) {
    if (field.size() <= 60) return "\"" + std::string(field) + "\"";
    return "\"" + std::string(field.substr(0, 60)) + "...\"";
}
}  // namespace

bool ReadLogNumber(std::string_view text, double& out) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, last, out);
    return first != last && ec == std::errc() && ptr == last && std::isfinite(out);
}

bool ReadLogWhole(std::string_view text, long& out) {
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, out);
    return first != last && ec == std::errc() && ptr == last;
}

bool IsPeriodLogHeader(std::string_view line) {
    static const std::string header = PeriodLogHeaderLine();
    return line == header;
}

PeriodLogReader::PeriodLogReader(ByteSource& source, std::string name, std::uint64_t offset, long firstLine)
    : lines_(source, offset, firstLine), name_(std::move(name)), checkFirst_(offset == 0) {}

bool PeriodLogReader::Next(PeriodLine& out) {
    if (!error_.empty()) return false;
    if (!lines_.Next(out.line)) {
        if (!lines_.error().empty()) error_ = lines_.error();
        return false;
    }
    Classify(out);
    if (checkFirst_ && out.kind != PeriodLineKind::Empty) {
        checkFirst_ = false;
        if (out.kind == PeriodLineKind::Unreadable) {
            error_ = name_ + " line " + std::to_string(out.line.number) +
                     ": not a period log: its first line is neither the header nor a period (22 columns from "
                     "Subject to GoalLowerBound, separated by TABs)";
            return false;
        }
    }
    return true;
}

void PeriodLogReader::Classify(PeriodLine& out) {
    out.warning.clear();
    const TextLine& l = out.line;
    const auto where = [&] { return name_ + " line " + std::to_string(l.number) + ": "; };
    if (l.tooLong) {
        out.kind = PeriodLineKind::Unreadable;
        out.warning = where() + "longer than " + std::to_string(LineReader::kMaxLine) + " bytes; line skipped";
        return;
    }
    if (l.text.empty()) {
        out.kind = PeriodLineKind::Empty;
        return;
    }
    if (IsPeriodLogHeader(l.text)) {
        out.kind = PeriodLineKind::Header;
        return;
    }
    // The 22 fields, as views; more or fewer is no period.
    std::size_t n = 0, start = 0;
    const std::string_view text = l.text;
    for (;;) {
        const void* tab = std::memchr(text.data() + start, '\t', text.size() - start);
        const std::size_t stop = tab ? static_cast<std::size_t>(static_cast<const char*>(tab) - text.data()) : text.size();
        if (n < out.fields.size()) out.fields[n] = text.substr(start, stop - start);
        ++n;
        if (!tab) break;
        start = stop + 1;
    }
    out.kind = PeriodLineKind::Unreadable;
    if (n != out.fields.size()) {
        out.warning = where() + std::to_string(n) + " columns, expected " + std::to_string(kPeriodLogColumns) +
                      "; line skipped";
        return;
    }
    using C = PeriodLogColumn;
    if (!ReadLogWhole(out.field(C::Trial), out.trial)) {
        out.warning = where() + "Trial " + Quoted(out.field(C::Trial)) + " is not a whole number; line skipped";
        return;
    }
    struct Number {
        C column;
        double* target;
    };
    const Number numbers[] = {{C::CurrentBonus, &out.currentBonus}, {C::TotalBonus, &out.totalBonus},
                              {C::UserInflow, &out.userInflow},     {C::UserOutflow, &out.userOutflow},
                              {C::EnvInflow, &out.envInflow},       {C::EnvOutflow, &out.envOutflow},
                              {C::Amount, &out.amount},             {C::GoalAmount, &out.goal},
                              {C::GoalUpperBound, &out.bandBelow},  {C::GoalLowerBound, &out.bandAbove}};
    for (const Number& num : numbers) {
        if (!ReadLogNumber(out.field(num.column), *num.target)) {
            out.warning = where() + std::string(kPeriodLogColumnNames[ColumnIndex(num.column)]) + " " +
                          Quoted(out.field(num.column)) + " is not a number; line skipped";
            return;
        }
    }
    out.kind = PeriodLineKind::Period;
}

}  // namespace wendrick
