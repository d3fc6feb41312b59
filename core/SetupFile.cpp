#include "core/SetupFile.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "core/NumberText.h"

namespace wendrick {

namespace {

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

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

}  // namespace

SetupFile SetupFile::FromText(std::string text, std::string name) {
    SetupFile f(std::move(name));
    f.text_ = std::move(text);
    return f;
}

std::optional<std::string> SetupFile::FindSetupValue(const std::string& key) const {
    std::ifstream file;
    std::istringstream held;
    if (text_) {
        held.str(*text_);
    } else {
        file.open(path_, std::ios::binary);
        if (!file) throw ConfigurationError("Setup.txt was not found: " + path_);
    }
    std::istream& in = text_ ? static_cast<std::istream&>(held) : file;
    // Lines end at CR LF, a bare CR or a bare LF.
    std::string line;
    char c;
    auto examine = [&](const std::string& l) -> std::optional<std::string> {
        if (!l.empty() && l[0] == '\'') return std::nullopt;  // comment
        std::string k, v;
        if (CutEntry(l, k, v) && k == key) return v;
        return std::nullopt;
    };
    while (in.get(c)) {
        if (c == '\r' || c == '\n') {
            if (c == '\r' && in.peek() == '\n') in.get(c);
            if (auto v = examine(line)) return v;
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        if (auto v = examine(line)) return v;
    return std::nullopt;
}

std::string SetupFile::ReadSetupValue(const std::string& key) const {
    return FindSetupValue(key).value_or(std::string());
}

double SetupFile::ReadReal(const std::string& key) const {
    const auto v = FindSetupValue(key);
    if (!v) throw ConfigurationError("Setup.txt: the key " + key + " is missing (" + path_ + ")");
    double d = 0;
    if (!ParseWholeNumber(*v, d))
        throw ConfigurationError("Setup.txt: the key " + key + " has the value " + Quote(*v) +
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
        throw ConfigurationError("Setup.txt: the key " + key + " has the value " + Quote(f.ReadSetupValue(key)) +
                                 ", which lies outside " + std::to_string(std::numeric_limits<Int>::min()) + " .. " +
                                 std::to_string(std::numeric_limits<Int>::max()));
    return static_cast<Int>(d);
}
}  // namespace

std::int32_t SetupFile::ReadInt32(const std::string& key) const { return ReadInteger<std::int32_t>(*this, key); }
std::int16_t SetupFile::ReadInt16(const std::string& key) const { return ReadInteger<std::int16_t>(*this, key); }

void LoadSettings(ExperimentState& s, const SetupFile& f) {
    s.MaxTrial = f.ReadInt32("MaxTrial");
    if (s.MaxTrial < 1)
        throw ConfigurationError("Setup.txt: the key MaxTrial has the value " + Quote(f.ReadSetupValue("MaxTrial")) +
                                 "; a run needs at least 1 period");
    s.StandardPayment = 5.0;
    s.NumberOfMarks = 10;
    s.InitialAmountInTank = f.ReadReal("InitialAmountInTank");
    s.GoalAmount = f.ReadReal("GoalLinePoisition");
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
            throw ConfigurationError(std::string("Setup.txt: the key ") + key + " has the value " +
                                     Quote(f.ReadSetupValue(key)) + "; a delay must lie in 0 .. " +
                                     std::to_string(maxDelay) + " (MaxTrial + 2)");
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

void ReadLoginSettings(ExperimentState& s, const SetupFile& f) {
    LoadSettings(s, f);
    ReadDelaySchedules(s, f);
    BuildDelayChangeTrials(s);
    ReadExitSettings(s, f);
}

bool SetupCheckPasses(const ExperimentState& s) {
    return !((s.InitialBackOrder != 0 && s.inFlowTPAfter == 1) ||
             (s.InitialForwardDischarge != 0 && s.outFlowTPAfter == 1));
}

}  // namespace wendrick
