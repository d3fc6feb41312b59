#include "core/SetupFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/EscapedText.h"
#include "core/NumberText.h"

namespace wendrick {

namespace {

// The file a message names first: the last part of its path, with its
// folder for a condition's setup ("Conditions/slow.txt").
std::string SetupFileName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return path;
    const std::size_t folder = slash == 0 ? std::string::npos : path.find_last_of('/', slash - 1);
    const std::size_t from = folder == std::string::npos ? 0 : folder + 1;
    if (path.compare(from, slash - from, "Conditions") == 0) return path.substr(from);
    return path.substr(slash + 1);
}

// A value as the messages show it: quoted, control characters escaped.
std::string Quote(const std::string& s) { return "\"" + EscapeControlCharacters(s) + "\""; }

// Cuts a line into key and value around its first '=' at position p
// (1-based): the key is characters 1..p-2, the value p+2..end. The character
// in front of and the one behind the '=' are dropped unexamined.
bool CutEntry(const std::string& line, std::string& key, std::string& value) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return false;  // no '=' or nothing before it
    key = line.substr(0, eq - 1);
    value = eq + 2 <= line.size() ? line.substr(eq + 2) : std::string();
    return true;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The key a person meant a line to give: the text before its first '=' (the
// whole line when it has none) without the blanks around it, in lower case.
std::string MeantKey(const std::string& line) {
    std::string key = line.substr(0, line.find('='));
    const std::size_t b = key.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const std::size_t e = key.find_last_not_of(" \t");
    return Lower(key.substr(b, e - b + 1));
}

using NearMisses = std::map<std::string, std::pair<std::size_t, std::string>, std::less<>>;

// Collects the entries of the file's lines; the first line of a key wins.
// The lines are kept by the key they seem to mean, for the messages.
class EntryCollector {
public:
    EntryCollector(const std::string& path, std::map<std::string, std::string, std::less<>>& entries,
                   NearMisses& nearMisses)
        : path_(path), entries_(entries), nearMisses_(nearMisses) {}

    // Lines end at CR LF, a bare CR or a bare LF.
    void Feed(const char* data, std::size_t size) {
        if (first_ && size > 0) {
            first_ = false;
            const auto byte = [&](std::size_t i) { return i < size ? static_cast<unsigned char>(data[i]) : 0x100u; };
            // UTF-16, with or without its byte-order mark: every other byte of
            // the ASCII keys is 0, so no key would ever match.
            if ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF) ||
                (size >= 2 && (byte(0) == 0) != (byte(1) == 0)))
                throw ConfigurationError(SetupFileName(path_) + " is not 8-bit text (it looks like UTF-16): " + path_);
            // A UTF-8 byte-order mark, as some editors write it, is skipped.
            if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
                data += 3;
                size -= 3;
            }
        }
        for (std::size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (afterCr_ && c == '\n') {
                afterCr_ = false;
                continue;
            }
            afterCr_ = c == '\r';
            if (c == '\r' || c == '\n') {
                EndLine();
            } else {
                if (line_.size() >= kMaxSetupLineBytes)
                    throw ConfigurationError(SetupFileName(path_) + ": line " + std::to_string(lineNumber_) +
                                             " is longer than " + std::to_string(kMaxSetupLineBytes) + " bytes (" +
                                             path_ + ")");
                line_ += c;
            }
        }
    }
    void Finish() {
        if (!line_.empty()) EndLine();
    }

private:
    void EndLine() {
        std::string key, value;
        if (line_.empty() || line_[0] != '\'') {
            const bool entry = CutEntry(line_, key, value);
            // Every line by the key it seems to mean: when that key turns out
            // to be missing, this line is why.
            if (std::string meant = MeantKey(line_); !meant.empty())
                nearMisses_.try_emplace(std::move(meant), lineNumber_, line_);
            if (entry) entries_.try_emplace(std::move(key), std::move(value));
        }
        line_.clear();
        ++lineNumber_;
    }

    const std::string& path_;
    std::map<std::string, std::string, std::less<>>& entries_;
    NearMisses& nearMisses_;
    std::string line_;
    std::size_t lineNumber_ = 1;
    bool afterCr_ = false;
    bool first_ = true;
};

// Reads the whole file once. Never blocks: a FIFO or device is refused
// before anything is read from it.
void ReadEntries(const std::string& path, std::map<std::string, std::string, std::less<>>& entries,
                 NearMisses& nearMisses) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) throw ConfigurationError(SetupFileName(path) + " was not found: " + path);
        throw ConfigurationError(SetupFileName(path) + " could not be opened: " + path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw ConfigurationError(SetupFileName(path) + " is not a regular file: " + path);

    EntryCollector collector(path, entries, nearMisses);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw ConfigurationError(SetupFileName(path) + " could not be read: " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        collector.Feed(buffer.data(), static_cast<std::size_t>(n));
    }
    collector.Finish();
}

}  // namespace

std::string SetupFile::name() const { return text_ ? path_ : SetupFileName(path_); }

SetupFile SetupFile::FromText(std::string text, std::string name) {
    SetupFile f(std::move(name));
    f.text_ = std::move(text);
    return f;
}

SetupFile::Contents SetupFile::Read() const {
    Contents c;
    if (!text_) {
        ReadEntries(path_, c.entries, c.nearMisses);
        return c;
    }
    EntryCollector collector(path_, c.entries, c.nearMisses);
    collector.Feed(text_->data(), text_->size());
    collector.Finish();
    return c;
}

std::shared_ptr<const SetupFile::Contents> SetupFile::Current() const {
    // Without a snapshot every read opens the file and reads it from the top.
    return contents_ ? contents_ : std::make_shared<const Contents>(Read());
}

SetupFile SetupFile::Snapshot() const {
    SetupFile copy(path_);
    copy.contents_ = Current();
    return copy;
}

std::optional<std::string> SetupFile::FindSetupValue(const std::string& key) const {
    const auto contents = Current();
    const auto it = contents->entries.find(key);
    if (it == contents->entries.end()) return std::nullopt;
    return it->second;
}

std::string SetupFile::ReadSetupValue(const std::string& key) const {
    return FindSetupValue(key).value_or(std::string());
}

double SetupFile::ReadReal(const std::string& key) const {
    const auto v = FindSetupValue(key);
    if (!v) {
        // A line that names the key in another form is what the person wrote:
        // say what is wrong with it rather than that the key is not there.
        const auto contents = Current();
        const auto near = contents->nearMisses.find(Lower(key));
        if (near != contents->nearMisses.end())
            throw ConfigurationError(name() + ": the line " + std::to_string(near->second.first) + ", " +
                                     Quote(near->second.second) + ", is not in the form \"" + key +
                                     " = value\" (the key as written here, one blank on each side of =), so the key " +
                                     key + " is missing (" + path_ + ")");
        throw ConfigurationError(name() + ": the key " + key + " is missing (" + path_ + ")");
    }
    double d = 0;
    if (!ParseWholeNumber(*v, d))
        throw ConfigurationError(name() + ": the key " + key + " has the value " + Quote(*v) +
                                 ", which is not a number");
    return d;
}

double RoundHalfEven(double v) {
    // The default floating-point rounding mode is to nearest, ties to even.
    return std::nearbyint(v);
}

namespace {
template <typename Int>
Int ReadInteger(const SetupFile& f, const std::string& key) {
    const double d = RoundHalfEven(f.ReadReal(key));
    if (d < std::numeric_limits<Int>::min() || d > std::numeric_limits<Int>::max())
        throw ConfigurationError(f.name() + ": the key " + key + " has the value " + Quote(f.ReadSetupValue(key)) +
                                 ", which lies outside " + std::to_string(std::numeric_limits<Int>::min()) + " .. " +
                                 std::to_string(std::numeric_limits<Int>::max()));
    return static_cast<Int>(d);
}
}  // namespace

namespace {
// The task window holds the amount and the goal in drawing units: gallons
// times 358.5 (tank height 3585 over 10 marks). A value that overflows there
// would be reported and logged as Inf.
constexpr double kDrawingUnitsPerGallon = 3585.0 / 10;

double ReadTankAmount(const SetupFile& f, const std::string& key) {
    const double v = f.ReadReal(key);
    if (!std::isfinite(v * kDrawingUnitsPerGallon))
        throw ConfigurationError(f.name() + ": the key " + key + " has the value " + Quote(f.ReadSetupValue(key)) +
                                 ", which is too large for the tank's drawing units");
    return v;
}
}  // namespace

std::int32_t SetupFile::ReadInt32(const std::string& key) const { return ReadInteger<std::int32_t>(*this, key); }
std::int16_t SetupFile::ReadInt16(const std::string& key) const { return ReadInteger<std::int16_t>(*this, key); }

void LoadSettings(ExperimentState& s, const SetupFile& f) {
    s.MaxTrial = f.ReadInt32("MaxTrial");
    if (s.MaxTrial < 1)
        throw ConfigurationError(f.name() + ": the key MaxTrial has the value " + Quote(f.ReadSetupValue("MaxTrial")) +
                                 "; a run needs at least 1 period");
    if (s.MaxTrial > kMaxTrialLimit)
        throw ConfigurationError(f.name() + ": the key MaxTrial has the value " + Quote(f.ReadSetupValue("MaxTrial")) +
                                 "; a run has at most " + std::to_string(kMaxTrialLimit) + " periods");
    s.StandardPayment = 5.0;
    s.NumberOfMarks = 10;
    s.InitialAmountInTank = ReadTankAmount(f, "InitialAmountInTank");
    s.GoalAmount = ReadTankAmount(f, "GoalLinePoisition");
    s.InitialBackOrder = f.ReadReal("InitialBackOrder");
    s.InitialForwardDischarge = f.ReadReal("InitialForwardDischarge");
    s.PeriodBonus = 0.05;
    s.UnitName = "Gallons";
    s.GoalUpperBound = 0.1;
    s.GoalLowerBound = 0.1;
    s.MaxNumberOfAScenarioType = f.ReadInt16("MaxNumberOfAScenarioType");
    s.UserMvInterval = 1;
    s.EnvMvInterval = 1;
    s.CurrentTrial = 0;
}

void ReadDelaySchedules(ExperimentState& s, const SetupFile& f) {
    s.InDelayStageCount = 1;
    s.OutDelayStageCount = 1;
    s.inFlowDelayValue.assign(2, 0.0);
    s.inFlowDelayLength.assign(2, 0.0);
    s.outFlowDelayValue.assign(2, 0.0);
    s.outFlowDelayLength.assign(2, 0.0);
    s.inFlowDelayValue[0] = f.ReadInt16("inFlowDelayValue");
    s.inFlowDelayLength[0] = f.ReadInt16("inFlowDelayLength");
    s.outFlowDelayValue[0] = f.ReadInt16("outFlowDelayValue");
    s.outFlowDelayLength[0] = f.ReadInt16("outFlowDelayLength");
    // A delay outside 0 .. MaxTrial+2 would address the period histories
    // outside their range.
    const std::int64_t maxDelay = std::int64_t{s.MaxTrial} + 2;
    for (const char* key : {"inFlowDelayValue", "outFlowDelayValue"}) {
        const double d = key[0] == 'i' ? s.inFlowDelayValue[0] : s.outFlowDelayValue[0];
        if (d < 0 || d > maxDelay)
            throw ConfigurationError(f.name() + ": the key " + key + " has the value " + Quote(f.ReadSetupValue(key)) +
                                     "; a delay must lie in 0 .. " + std::to_string(maxDelay) + " (MaxTrial + 2)");
    }
    s.inFlowTPAfter = static_cast<std::int16_t>(s.inFlowDelayValue[0]);
    s.outFlowTPAfter = static_cast<std::int16_t>(s.outFlowDelayValue[0]);
}

void BuildDelayChangeTrials(ExperimentState& s) {
    const std::size_t n = s.MaxNumberOfAScenarioType < 0 ? 1 : std::size_t(s.MaxNumberOfAScenarioType) + 1;
    s.InDelayChangeTrial.assign(n, 0);
    s.OutDelayChangeTrial.assign(n, 0);
    s.InDelayChangeTrial[0] = static_cast<std::int16_t>(s.inFlowDelayLength.at(0));
    s.OutDelayChangeTrial[0] = static_cast<std::int16_t>(s.outFlowDelayLength.at(0));
    for (int i = 1; i < s.InDelayStageCount && std::size_t(i) < n && std::size_t(i) < s.inFlowDelayLength.size(); ++i)
        s.InDelayChangeTrial[i] = static_cast<std::int16_t>(s.InDelayChangeTrial[i - 1] + s.inFlowDelayLength[i]);
    for (int i = 1; i < s.OutDelayStageCount && std::size_t(i) < n && std::size_t(i) < s.outFlowDelayLength.size(); ++i)
        s.OutDelayChangeTrial[i] = static_cast<std::int16_t>(s.OutDelayChangeTrial[i - 1] + s.outFlowDelayLength[i]);
}

void ReadExitSettings(ExperimentState& s, const SetupFile& f) {
    auto user = f.FindSetupValue("ExitUserName");
    auto pass = f.FindSetupValue("ExitPassword");
    s.ExitUserName = user && !user->empty() ? *user : "experimenter";
    s.ExitPassword = pass && !pass->empty() ? *pass : "Pelm";
}

void ReadLoginSettings(ExperimentState& s, const SetupFile& file) {
    const SetupFile f = file.Snapshot();
    LoadSettings(s, f);
    ReadDelaySchedules(s, f);
    BuildDelayChangeTrials(s);
    ReadExitSettings(s, f);
}

ConfigurationError UnplayableSetupError(const ExperimentState& s, const std::string& key,
                                        const std::string& setupName) {
    const double value = key == "InitialForwardDischarge" ? s.InitialForwardDischarge : s.InitialBackOrder;
    return ConfigurationError(setupName + ": the key " + key + " has the value " + Quote(FormatShortest(value)) +
                              ", which is too large: delivering it would carry the tank's stock beyond the range "
                              "of a number");
}

bool SetupCheckPasses(const ExperimentState& s) {
    return !((s.InitialBackOrder != 0 && s.inFlowTPAfter == 1) ||
             (s.InitialForwardDischarge != 0 && s.outFlowTPAfter == 1));
}

}  // namespace wendrick
