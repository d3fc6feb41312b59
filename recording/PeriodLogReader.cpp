/*
 * Turns each line of the log into a classified record and stops early on a file that does not
 * begin like a period log. Next pulls a line from the LineReader, has Classify sort it, and for
 * reading from offset 0 judges the first line that is not empty. Classify rules out overlong,
 * empty and header lines first, then splits at TABs and checks Trial and ten decimal columns. A
 * bad line later on only carries a warning, while an error ends the reading for good.
 */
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

// from_chars takes no leading '+', so one is skipped here. The whole text must be used up: "12x"
// fails although 12 was parsed and stored, so `out` counts only when the result is true. The
// finite check comes last and turns away "inf" and "nan", which from_chars accepts.
bool ReadLogNumber(std::string_view text, double& out) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, last, out);
    return first != last && ec == std::errc() && ptr == last && std::isfinite(out);
}

bool IsLogNumber(std::string_view text) {
    // The plain forms the programs write ("-0.25", "5", "12.5") are checked
    // here; an exponent or a very long number goes to the full reader, which
    // knows about overflow.
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    // Digits on either side of the point count together, so "5." and ".5" pass but "." alone does
    // not.
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    // With at most 300 digits the value stays below 1e300, within a double's range, so no
    // conversion is needed to rule out overflow.
    if (i == n && digits > 0 && digits <= 300) return true;
    double v = 0;
    return ReadLogNumber(text, v);
}

// Unlike ReadLogNumber, this takes no leading '+'; "7.0" and values too large for a long fail as
// well.
bool ReadLogWhole(std::string_view text, long& out) {
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, out);
    return first != last && ec == std::errc() && ptr == last;
}

bool IsPeriodLogHeader(std::string_view line) {
    // Built once, on the first call, since every line that is neither empty nor too long is
    // compared with it.
    static const std::string header = PeriodLogHeaderLine();
    return line == header;
}

PeriodLogReader::PeriodLogReader(ByteSource& source, std::string name, std::uint64_t offset, long firstLine)
    : lines_(source, offset, firstLine), name_(std::move(name)), checkFirst_(offset == 0) {}

bool PeriodLogReader::Next(PeriodLine& out) {
    // An error is final: later calls return false without reading on.
    if (!error_.empty()) return false;
    if (!lines_.Next(out.line)) {
        if (!lines_.error().empty()) error_ = lines_.error();
        return false;
    }
    Classify(out);
    // Empty lines leave the check pending, so it falls on the first line with content.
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
    // The caller may pass the same PeriodLine again, so the old warning has to go. Fields and
    // numbers are not reset and mean something only when the kind is Period.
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
    const char* data = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (data[i] != '\t') continue;
        // Fields past the 22nd are counted but not stored, which keeps the write inside the array
        // and still gives the warning the true count.
        if (n < out.fields.size()) out.fields[n] = std::string_view(data + start, i - start);
        ++n;
        start = i + 1;
    }
    // The last field has no TAB after it: 21 TABs make 22 fields, and a line ending in a TAB ends
    // with an empty field.
    if (n < out.fields.size()) out.fields[n] = text.substr(start);
    ++n;
    // Set ahead of the checks so that each early return below leaves the line unreadable; only
    // passing them all makes it a period.
    out.kind = PeriodLineKind::Unreadable;
    if (n != out.fields.size()) {
        out.warning =
            where() + std::to_string(n) + " columns, expected " + std::to_string(kPeriodLogColumns) + "; line skipped";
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
    const Number numbers[] = {{C::CurrentBonus, &out.currentBonus},
                              {C::TotalBonus, &out.totalBonus},
                              {C::UserInflow, &out.userInflow},
                              {C::UserOutflow, &out.userOutflow},
                              {C::EnvInflow, &out.envInflow},
                              {C::EnvOutflow, &out.envOutflow},
                              {C::Amount, &out.amount},
                              {C::GoalAmount, &out.goal},
                              {C::GoalUpperBound, &out.bandBelow},
                              {C::GoalLowerBound, &out.bandAbove}};
    // The first column in this list that fails is the one the warning names.
    for (const Number& num : numbers) {
        // When numbers are only checked, the targets are not written.
        if (keepNumbers_ ? !ReadLogNumber(out.field(num.column), *num.target) : !IsLogNumber(out.field(num.column))) {
            out.warning = where() + std::string(kPeriodLogColumnNames[ColumnIndex(num.column)]) + " " +
                          Quoted(out.field(num.column)) + " is not a number; line skipped";
            return;
        }
    }
    out.kind = PeriodLineKind::Period;
}

}  // namespace wendrick
