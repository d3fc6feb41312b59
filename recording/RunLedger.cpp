/*
 * Builds the start and end lines of a run and reads ledgers back. Both directions rest on one
 * column order, kLeadColumns, kSetupKeys, then kTailColumns: RunLedgerText writes the fields in it
 * and ParseLedgerFields picks them out by position. RunLedgerReader::Next splits each line, tells
 * a header from a run's line, parses it and notes its offsets; a refused line becomes a warning,
 * but a refused first line stops the reading through error_. Field and RunLedgerField look columns
 * up by name instead.
 */
#include "recording/RunLedger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>

#include "core/NumberText.h"
#include "recording/LineAppender.h"
#include "recording/PeriodLog.h"
#include "recording/TextLines.h"

namespace wendrick {

namespace {

// One table serves both directions. An ending without an entry would be written as "unknown",
// which RunEndingFromText does not find, and the reader would then skip that end line.
struct EndingName {
    RunEnding ending;
    const char* text;
};
constexpr EndingName kEndings[] = {
    {RunEnding::Completed, "completed"},
    {RunEnding::Reset, "reset"},
    {RunEnding::Relogin, "relogin"},
    {RunEnding::Quit, "quit"},
    {RunEnding::WindowClosed, "window-closed"},
    {RunEnding::ExitLock, "exit-lock"},
    {RunEnding::ClientLost, "client-lost"},
    {RunEnding::SetupCheckFailed, "setup-check-failed"},
    {RunEnding::Signal, "signal"},
};

// The columns before the setup values, and after them. A new column goes at
// the end of kTailColumns.
constexpr const char* kLeadColumns[] = {"RunId",   "Event", "Program", "Host",     "Subject",
                                        "Version", "Date",  "Time",    "DataBytes"};
// RunLedgerText and ParseLedgerFields rely on these positions: 0 is Periods, 2 Ending, 3 Build, 7
// kAnswersStoredColumn. A column inserted in the middle would make lines already on disk read
// wrongly.
constexpr std::string_view kTailColumns[] = {
    "Periods",           "TotalBonus", "Ending", "Build", kConditionColumn, kPeriodsPlayedColumn, kPeriodsLoggedColumn,
    kAnswersStoredColumn};
constexpr std::size_t kColumns = std::size(kLeadColumns) + kSetupKeys.size() + std::size(kTailColumns);

// A TAB left in a field would push every later field one column to the right, and a CR or LF would
// break the line in two.
std::string Clean(const std::string& field) {
    std::string out = field;
    for (char& c : out)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return out;
}

template <typename T>
bool ReadInteger(const std::string& text, T& out) {
    // The parse must use up the whole text, so "12x" fails although from_chars reads 12 from it;
    // empty text and a value too large for T fail as well.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

bool ReadDate(const std::string& text, CalendarDate& d) {
    return text.size() == 10 && std::sscanf(text.c_str(), "%4d-%2d-%2d", &d.year, &d.month, &d.day) == 3;
}

bool ReadTime(const std::string& text, TimeOfDay& t) {
    int h = 0, m = 0, sec = 0;
    if (text.size() != 8 || std::sscanf(text.c_str(), "%2d:%2d:%2d", &h, &m, &sec) != 3) return false;
    // Seconds since midnight: 13:05:09 gives 46800 + 300 + 9 = 47109.
    t.seconds = h * 3600 + m * 60 + sec;
    return true;
}

}  // namespace

const char* RunEndingText(RunEnding e) {
    for (const EndingName& n : kEndings)
        if (n.ending == e) return n.text;
    return "unknown";
}

std::optional<RunEnding> RunEndingFromText(const std::string& text) {
    for (const EndingName& n : kEndings)
        if (text == n.text) return n.ending;
    return std::nullopt;
}

// The positions must follow kSetupKeys: GoalAmount stands third, under "GoalLinePoisition". Of
// each delay list only the first element is recorded, and an empty list gives 0.
std::array<std::string, 10> SetupValuesInForce(const ExperimentState& s) {
    const auto first = [](const std::vector<double>& v) { return FormatGeneral(v.empty() ? 0.0 : v[0]); };
    return {std::to_string(s.MaxTrial),
            FormatGeneral(s.InitialAmountInTank),
            FormatGeneral(s.GoalAmount),
            FormatGeneral(s.InitialBackOrder),
            FormatGeneral(s.InitialForwardDischarge),
            std::to_string(s.MaxNumberOfAScenarioType),
            first(s.inFlowDelayValue),
            first(s.inFlowDelayLength),
            first(s.outFlowDelayValue),
            first(s.outFlowDelayLength)};
}

std::string RunLedgerHeaderLine() {
    std::string line;
    for (const char* c : kLeadColumns) line += std::string(line.empty() ? "" : "\t") + c;
    for (const char* c : kSetupKeys) line += std::string("\t") + c;
    for (const std::string_view c : kTailColumns) (line += '\t') += c;
    return line;
}

// Start and end lines both get 9 + 10 + 8 = 27 fields. What belongs to the other event is pushed
// as empty text rather than left out, which keeps each later value under its column.
std::string RunLedgerText(const RunLedgerLine& l) {
    std::vector<std::string> f = {l.id.runId,
                                  l.isStart ? "start" : "end",
                                  l.id.program,
                                  l.id.host,
                                  l.id.subject,
                                  l.id.version,
                                  FormatDate(l.date),
                                  FormatTime(l.time),
                                  std::to_string(l.dataBytes)};
    for (const std::string& v : l.setup) f.push_back(l.isStart ? v : std::string());
    f.push_back(l.isStart ? std::string() : std::to_string(l.periods));
    f.push_back(l.isStart ? std::string() : l.totalBonus);
    f.push_back(l.isStart ? std::string() : RunEndingText(l.ending));
    f.push_back(l.isStart ? l.build : std::string());
    f.push_back(l.isStart ? l.condition : std::string());
    // An unknown count is kept apart from zero: it gives an empty field, which ParseLedgerFields
    // reads back as none, while 0 is written as "0".
    f.push_back(l.isStart || !l.periodsPlayed ? std::string() : std::to_string(*l.periodsPlayed));
    f.push_back(l.isStart ? std::string() : std::to_string(l.periods));
    f.push_back(l.isStart ? std::string() : l.answersStored);
    std::string line;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (i) line += '\t';
        line += Clean(f[i]);
    }
    return line;
}

std::string RunLedger::Append(const RunLedgerLine& line) const {
    // Opened for this line and let go after it: a run writes two lines.
    return LineAppender(path_, RunLedgerHeaderLine(), "The run ledger").AppendLine(RunLedgerText(line));
}

std::string NewRunId() {
    unsigned char bytes[16] = {};
    bool filled = false;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A short read counts as a failure too; the generator below then replaces all sixteen
        // bytes.
        filled = ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
        ::close(fd);
    }
    if (!filled) {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), static_cast<unsigned>(::getpid()),
                          static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count())};
        std::mt19937_64 gen(seq);
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(gen());
    }
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 gives "a" and then "7", so sixteen bytes make 32 digits.
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

std::uint64_t FileBytes(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// The columns every ledger line has: those of the first ledgers.
constexpr std::size_t kFirstColumns = 22;

const std::vector<std::string>& ColumnNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n(std::begin(kLeadColumns), std::end(kLeadColumns));
        n.insert(n.end(), kSetupKeys.begin(), kSetupKeys.end());
        n.insert(n.end(), std::begin(kTailColumns), std::end(kTailColumns));
        return n;
    }();
    return names;
}

// The header of this build or of an earlier one (fewer columns at the end),
// or of a later one (more): every column this build knows has its name.
bool IsLedgerHeader(const std::vector<std::string_view>& f) {
    const std::vector<std::string>& names = ColumnNames();
    // The least is 22 names, up to Ending. The loop compares as far as both lists reach: of 30
    // names the first 27 are checked, of 24 all 24.
    if (f.size() < kFirstColumns) return false;
    for (std::size_t i = 0; i < f.size() && i < names.size(); ++i)
        if (f[i] != names[i]) return false;
    return true;
}

// The column names a header line gives: its own, or, for an earlier build's
// header (a part of this build's), this build's, so that the columns this
// build adds to the lines it appends under that header are found by name.
void ColumnsOfHeader(const std::vector<std::string_view>& f, std::vector<std::string>& columns) {
    if (f.size() < ColumnNames().size())
        columns = ColumnNames();
    else
        columns.assign(f.begin(), f.end());
}

std::string Quoted(std::string_view field) {
    return "\"" + std::string(field.substr(0, 60)) + (field.size() > 60 ? "...\"" : "\"");
}

// Reads one line's fields into `l`; empty on success, else what is wrong.
std::string ParseLedgerFields(const std::vector<std::string_view>& f, RunLedgerLine& l) {
    // This check must come first, because the messages below index f directly, up to f[tail + 2],
    // which is f[21], the last of the 22 columns. Later columns go through at(), which tolerates a
    // short line.
    if (f.size() < kFirstColumns)
        return std::to_string(f.size()) + " columns, expected at least " + std::to_string(kFirstColumns);
    // Columns of an earlier build are missing at the end: empty.
    const auto at = [&](std::size_t i) { return i < f.size() ? std::string(f[i]) : std::string(); };
    l.id = {at(0), at(2), at(3), at(4), at(5)};
    if (f[1] != "start" && f[1] != "end") return "Event " + Quoted(f[1]) + " is neither start nor end";
    l.isStart = f[1] == "start";
    if (f[0].empty()) return "no RunId";
    if (!ReadDate(at(6), l.date)) return "Date " + Quoted(f[6]) + " is not yyyy-MM-dd";
    if (!ReadTime(at(7), l.time)) return "Time " + Quoted(f[7]) + " is not HH:mm:ss";
    if (!ReadInteger(at(8), l.dataBytes)) return "DataBytes " + Quoted(f[8]) + " is not a size";
    const std::size_t lead = std::size(kLeadColumns);
    for (std::size_t i = 0; i < kSetupKeys.size(); ++i) l.setup[i] = at(lead + i);
    const std::size_t tail = lead + kSetupKeys.size();
    if (l.isStart) {
        l.build = at(tail + 3);
        l.condition = at(tail + 4);
        return {};
    }
    l.totalBonus = at(tail + 1);
    if (!ReadInteger(at(tail), l.periods)) return "Periods " + Quoted(f[tail]) + " is not a whole number";
    const std::optional<RunEnding> ending = RunEndingFromText(at(tail + 2));
    if (!ending) return "Ending " + Quoted(f[tail + 2]) + " is unknown";
    l.ending = *ending;
    // Columns of later builds: empty on an earlier build's line.
    if (const std::string played = at(tail + 5); !played.empty()) {
        long n = 0;
        if (!ReadInteger(played, n)) return "PeriodsPlayed " + Quoted(played) + " is not a whole number";
        l.periodsPlayed = n;
    }
    // Offset 6 is not read: RunLedgerText writes the same count there as under Periods.
    l.answersStored = at(tail + 7);
    return {};
}

}  // namespace

const std::vector<std::string>& RunLedgerColumnNames() { return ColumnNames(); }

// Counts TABs up to the wanted column instead of splitting the line. A line too short for the
// column gives none, whereas an empty field gives an empty view.
std::optional<std::string_view> RunLedgerField(std::string_view text, const std::vector<std::string>& columns,
                                               std::string_view column) {
    const auto at = std::find(columns.begin(), columns.end(), column);
    if (at == columns.end()) return std::nullopt;
    std::size_t index = static_cast<std::size_t>(at - columns.begin());
    std::size_t start = 0;
    for (; index > 0; --index) {
        const std::size_t tab = text.find('\t', start);
        if (tab == std::string_view::npos) return std::nullopt;
        start = tab + 1;
    }
    // With the fields a, b, c and column 1, start is 2 and the next TAB is at 3, so one character
    // is taken. In the last column find gives npos, and substr stops at the end of the text.
    return text.substr(start, text.find('\t', start) - start);
}

RunLedgerReader::RunLedgerReader(ByteSource& source, std::string name)
    : lines_(source), name_(std::move(name)), columns_(ColumnNames()) {}

RunLedgerReader::RunLedgerReader(InputFile& file, std::string name, std::uint64_t from)
    : lines_(file, from > 0 ? from - 1 : 0, from > 0 ? 0 : 1), name_(std::move(name)), columns_(ColumnNames()) {
    // The header line, for the names of the columns.
    std::string head;
    // Tries 4 KB, then 64 KB if no line end was found and the file is longer. If reading fails,
    // head is empty, IsLedgerHeader refuses it and this build's names stay.
    for (const std::uint64_t most : {std::uint64_t{4096}, std::uint64_t{64 * 1024}}) {
        const std::size_t n = static_cast<std::size_t>(std::min(file.size(), most));
        if (!file.ReadAt(0, n, head)) head.clear();
        if (head.find_first_of("\r\n") != std::string::npos || n == file.size()) break;
    }
    {
        head.resize(std::min(head.find_first_of("\r\n"), head.size()));
        std::vector<std::string_view> fields;
        SplitTabFields(head, fields);
        if (IsLedgerHeader(fields)) ColumnsOfHeader(fields, columns_);
    }
    if (from > 0) {
        // From the byte before: a line that begins at `from` is whole, and
        // only what comes before its start is passed over.
        file.Seek(from - 1);
        // For a line starting at 100, reading starts at 99, on the LF of the line before; the
        // piece thrown away is then empty and the line at 100 comes out whole.
        skipFirst_ = true;
        first_ = false;
    }
}

// Works on the fields split by the last Next(), whose views point into that line's text, so use
// the result before the next call.
std::optional<std::string_view> RunLedgerReader::Field(std::string_view column) const {
    const auto at = std::find(columns_.begin(), columns_.end(), column);
    if (at == columns_.end()) return std::nullopt;
    const std::size_t index = static_cast<std::size_t>(at - columns_.begin());
    if (index >= fields_.size()) return std::nullopt;
    return fields_[index];
}

bool RunLedgerReader::Next(LedgerEntry& out, std::string_view& text) {
    if (!error_.empty()) return false;
    TextLine t;
    while (lines_.Next(t)) {
        // This must come before the test for blank lines: the piece to drop may itself be empty,
        // and if it were passed over as blank, the flag would throw away the first whole line.
        if (skipFirst_) {
            skipFirst_ = false;
            continue;
        }
        if (t.text.empty() && !t.tooLong) continue;
        const std::string where = name_ + " line " + std::to_string(t.number) + ": ";
        out.lineNumber = t.number;
        // ParseLedgerFields fills only the members of the line's own event, so values from the
        // line before would otherwise remain.
        out.line = RunLedgerLine();
        std::string bad;
        if (t.tooLong) {
            bad = "longer than " + std::to_string(LineReader::kMaxLine) + " bytes";
        } else {
            SplitTabFields(t.text, fields_);
            if (IsLedgerHeader(fields_)) {
                first_ = false;
                ColumnsOfHeader(fields_, columns_);
                continue;
            }
            bad = ParseLedgerFields(fields_, out.line);
        }
        if (first_) {
            // A ledger begins with its header; one emptied during a session
            // goes on without it, and its lines are still those of a ledger.
            first_ = false;
            if (!bad.empty()) {
                error_ = where +
                         "not a run ledger: its first line is neither the header (RunId, Event, Program, ...) nor "
                         "the line of a run";
                return false;
            }
            Warn(where + "the header line is missing (the file was emptied or cut?); the lines are read all the same");
        }
        if (!bad.empty()) {
            Warn(where + bad + "; line skipped");
            continue;
        }
        text = t.text;
        lineOffset_ = t.offset;
        // A text of 150 bytes at offset 1000 gives 1152 with CR LF, 1151 with a single end
        // character and 1150 without a line end.
        nextOffset_ = t.offset + t.text.size() + (t.end == LineEnd::CrLf ? 2 : t.end == LineEnd::None ? 0 : 1);
        lineEnded_ = t.end != LineEnd::None;
        return true;
    }
    if (!lines_.error().empty()) error_ = lines_.error();
    // Setting the count to 0 keeps a further call at the end from adding this entry again. The
    // list can hold one entry more than kWarningsPerFile.
    if (unlisted_ > 0) {
        warnings_.push_back(name_ + ": " + std::to_string(unlisted_) + " more warnings about this file not listed");
        unlisted_ = 0;
    }
    return false;
}

void RunLedgerReader::Warn(std::string text) {
    if (static_cast<long>(warnings_.size()) < kWarningsPerFile)
        warnings_.push_back(std::move(text));
    else
        ++unlisted_;
}

// A header line is refused too, since its second field is neither start nor end. Pass a fresh
// `line`: members of the other event are not touched, and a refusal may leave it partly filled.
bool ParseRunLedgerLine(std::string_view text, RunLedgerLine& line) {
    std::vector<std::string_view> fields;
    SplitTabFields(text, fields);
    return ParseLedgerFields(fields, line).empty();
}

LedgerContents ReadRunLedger(ByteSource& source, const std::string& name) {
    LedgerContents result;
    RunLedgerReader reader(source, name);
    LedgerEntry e;
    std::string_view text;
    while (reader.Next(e, text)) result.entries.push_back(e);
    // Taken after the loop, because the last call of Next() may add the count of unlisted
    // warnings.
    result.warnings = reader.warnings();
    result.error = reader.error();
    return result;
}

LedgerContents ReadRunLedger(std::istream& in, const std::string& name) {
    StreamSource source(in);
    return ReadRunLedger(source, name);
}

}  // namespace wendrick
