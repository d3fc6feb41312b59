#include "recording/RunLedger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/NumberText.h"
#include "recording/PeriodLog.h"

namespace wendrick {

namespace {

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
constexpr const char* kTailColumns[] = {"Periods", "TotalBonus", "Ending", "Build"};
constexpr std::size_t kColumns = std::size(kLeadColumns) + kSetupKeys.size() + std::size(kTailColumns);

std::string Clean(const std::string& field) {
    std::string out = field;
    for (char& c : out)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return out;
}

template <typename T>
bool ReadInteger(const std::string& text, T& out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

bool ReadDate(const std::string& text, CalendarDate& d) {
    return text.size() == 10 && std::sscanf(text.c_str(), "%4d-%2d-%2d", &d.year, &d.month, &d.day) == 3;
}

bool ReadTime(const std::string& text, TimeOfDay& t) {
    int h = 0, m = 0, sec = 0;
    if (text.size() != 8 || std::sscanf(text.c_str(), "%2d:%2d:%2d", &h, &m, &sec) != 3) return false;
    t.seconds = h * 3600 + m * 60 + sec;
    return true;
}

std::string ErrorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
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
    for (const char* c : kTailColumns) line += std::string("\t") + c;
    return line;
}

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
    std::string line;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (i) line += '\t';
        line += Clean(f[i]);
    }
    return line;
}

std::string RunLedger::Append(const RunLedgerLine& line) const {
    std::string data = RunLedgerText(line) + "\r\n";
    // A new file is created exclusively, so the header goes in exactly once
    // even when two programs share the folder.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0)
        data = RunLedgerHeaderLine() + "\r\n" + data;
    else if (errno == EEXIST)
        fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return ErrorText("The run ledger could not be opened:", path_);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int saved = errno;
            ::close(fd);
            errno = n == 0 ? EIO : saved;
            return ErrorText("The run ledger could not be written:", path_);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return ErrorText("The run ledger could not be written:", path_);
    return {};
}

std::string NewRunId() {
    unsigned char bytes[16] = {};
    bool filled = false;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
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

LedgerContents ReadRunLedger(std::istream& in, const std::string& name) {
    LedgerContents result;
    const std::string header = RunLedgerHeaderLine();
    std::string text;
    long lineNumber = 0;
    bool seenHeader = false;
    while (std::getline(in, text)) {
        ++lineNumber;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) continue;
        const std::string where = name + " line " + std::to_string(lineNumber) + ": ";
        // The ledger always begins with its header (a new file gets it in the
        // same write as its first line); anything else is another file.
        if (text.rfind("RunId\t", 0) == 0 || !seenHeader) {
            if (text != header) {
                result.error = where + "not the header of a run ledger (RunId, Event, Program, ...)";
                return result;
            }
            seenHeader = true;
            continue;
        }
        const std::vector<std::string> f = SplitTabs(text);
        if (f.size() != kColumns) {
            result.warnings.push_back(where + std::to_string(f.size()) + " columns, expected " +
                                      std::to_string(kColumns) + "; line skipped");
            continue;
        }
        LedgerEntry e;
        e.lineNumber = lineNumber;
        RunLedgerLine& l = e.line;
        l.id = {f[0], f[2], f[3], f[4], f[5]};
        std::string bad;
        if (f[1] != "start" && f[1] != "end") bad = "Event \"" + f[1] + "\" is neither start nor end";
        l.isStart = f[1] == "start";
        if (bad.empty() && f[0].empty()) bad = "no RunId";
        if (bad.empty() && !ReadDate(f[6], l.date)) bad = "Date \"" + f[6] + "\" is not yyyy-MM-dd";
        if (bad.empty() && !ReadTime(f[7], l.time)) bad = "Time \"" + f[7] + "\" is not HH:mm:ss";
        if (bad.empty() && !ReadInteger(f[8], l.dataBytes)) bad = "DataBytes \"" + f[8] + "\" is not a size";
        const std::size_t lead = std::size(kLeadColumns);
        for (std::size_t i = 0; i < kSetupKeys.size(); ++i) l.setup[i] = f[lead + i];
        const std::size_t tail = lead + kSetupKeys.size();
        if (l.isStart) l.build = f[tail + 3];
        if (bad.empty() && !l.isStart) {
            l.totalBonus = f[tail + 1];
            const std::optional<RunEnding> ending = RunEndingFromText(f[tail + 2]);
            if (!ReadInteger(f[tail], l.periods))
                bad = "Periods \"" + f[tail] + "\" is not a whole number";
            else if (!ending)
                bad = "Ending \"" + f[tail + 2] + "\" is unknown";
            else
                l.ending = *ending;
        }
        if (!bad.empty()) {
            result.warnings.push_back(where + bad + "; line skipped");
            continue;
        }
        result.entries.push_back(std::move(e));
    }
    return result;
}

}  // namespace wendrick
