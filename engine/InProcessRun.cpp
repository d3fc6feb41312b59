/*
 * Turns a setup into a checked start state once, then plays runs from copies of it, one decision
 * at a time. EngineSetup reads and checks in its constructor; InProcessRun copies the resulting
 * state and hands it to PlayPeriod on each Step. Step keeps the verdict, the last played outcome
 * and a refused decision, and reply and logFields build their texts from these when asked.
 */
#include "engine/InProcessRun.h"

#include "core/EscapedText.h"
#include "core/LoginName.h"
#include "core/NumberText.h"
#include "protocol/ModelProtocol.h"
#include "recording/PeriodLog.h"
#include "recording/PeriodLogColumns.h"

namespace wendrick {

namespace {

// Columns of a Data.txt line that the engine leaves out: Date, StartTime and
// EndTime, which stand side by side.
constexpr std::size_t kFirstClockColumn = ColumnIndex(PeriodLogColumn::Date);
// The + 1 counts EndTime itself: Date to EndTime gives three columns. A column placed between them
// would be cut as well.
constexpr std::size_t kClockColumns = ColumnIndex(PeriodLogColumn::EndTime) + 1 - kFirstClockColumn;

// Serves both the column names and the field values, so that an index means the same column in
// both. A list too short to hold the clock columns comes back unchanged.
std::vector<std::string> WithoutClockColumns(std::vector<std::string> fields) {
    if (fields.size() >= kFirstClockColumn + kClockColumns)
        fields.erase(fields.begin() + kFirstClockColumn, fields.begin() + kFirstClockColumn + kClockColumns);
    return fields;
}

}  // namespace

const std::vector<std::string>& EngineLogColumns() {
    static const std::vector<std::string> columns =
        WithoutClockColumns({kPeriodLogColumnNames.begin(), kPeriodLogColumnNames.end()});
    return columns;
}

std::string StateTextOf(const Outcome& o) { return StateText(ReportOf(o)); }

std::vector<std::string> LogFieldsOf(const Outcome& o, const ExperimentState& run) {
    const PeriodLogRun identity{run.SubjectId, run.Version, run.GoalLowerBound, run.GoalUpperBound};
    // The default date and times are fillers: their columns are cut before the fields are
    // returned.
    return WithoutClockColumns(PeriodLogFields(LogValuesOf(o, identity, CalendarDate{}, TimeOfDay{}, TimeOfDay{})));
}

std::string RefusedDecisionText(const Decision& d) {
    std::string text = "DECISION";
    const std::pair<const char*, const std::optional<double>*> keys[] = {
        {"UI", &d.userInflow}, {"UO", &d.userOutflow}, {"EI", &d.envInflow}, {"EO", &d.envOutflow}};
    // A flow the decision leaves out gets no word in the text.
    for (const auto& [key, value] : keys)
        if (*value) text += std::string(" ") + key + " " + FormatShortest(**value);
    return BadDecisionReply(Edition::Wendrick4, text);
}

EngineSetup::EngineSetup(const SetupFile& setup, std::string subject, std::string version) {
    // The login words the program accepts.
    if (!UsableLoginName(subject))
        throw ConfigurationError("the login name \"" + AsUtf8(EscapeControlCharacters(subject, 300)) +
                                 "\" is not one word of 1 to " + std::to_string(kMaxLoginNameBytes) +
                                 " bytes without blanks or control characters, as a model's login needs");
    // The run mode of a model login: its word and its two display waits
    // (which a run in process never waits).
    if (version == "BATCH") {
        start_.EnvDelayInterval = start_.UserDelayInterval = 1;
    } else if (version == "NONBATCH") {
        start_.EnvDelayInterval = start_.UserDelayInterval = 2000;
    } else {
        throw ConfigurationError("the run mode \"" + AsUtf8(EscapeControlCharacters(version, 300)) +
                                 "\" is neither BATCH nor NONBATCH");
    }
    // Moved only now, because the checks and error messages above still read both strings.
    start_.Version = std::move(version);
    start_.SubjectId = std::move(subject);
    // The login's readers and its checks, then the start of the run and the
    // load of its (absent) task window.
    ReadLoginSettings(start_, setup);
    if (!SetupCheckPasses(start_)) throw SetupRefused(std::string(kSetupCheckMessage) + " (" + setup.path() + ")");
    CheckSetupPlayable(start_);
    RecreateOrderHistories(start_);
    PrepareRun(start_);
    LoadRunNumbers(start_);
}

InProcessRun::InProcessRun(const EngineSetup& setup) : s_(setup.start()) {}

Verdict InProcessRun::Step(double ui, double uo, double ei, double eo) {
    Decision d;
    d.userInflow = ui;
    d.userOutflow = uo;
    d.envInflow = ei;
    d.envOutflow = eo;
    return Step(d);
}

Verdict InProcessRun::Step(const Decision& d) {
    // The spare slot takes the outcome, so a step that plays nothing leaves last() as it was. The
    // first period goes to slot 1, the second to slot 0, and so on in turn.
    verdict_ = PlayPeriod(s_, d, periods_[1 - last_]);
    if (verdict_ == Verdict::Played) last_ = 1 - last_;
    if (verdict_ == Verdict::Refused) lastDecision_ = d;
    return verdict_;
}

std::string InProcessRun::reply() const {
    // The verdict is asked before the trial count: a refused first decision leaves CurrentTrial at
    // 0 and must still be answered with the refusal, not with the start state.
    if (verdict_ == Verdict::AfterEnd) return "END_PROGRAM";
    if (verdict_ == Verdict::Refused) return RefusedDecisionText(lastDecision_);
    if (s_.CurrentTrial == 0) return StateText(StartReportOf(s_));
    return StateTextOf(last());
}

std::vector<std::string> InProcessRun::logFields() const {
    if (s_.CurrentTrial == 0) return {};
    return LogFieldsOf(last(), s_);
}

}  // namespace wendrick
