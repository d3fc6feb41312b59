#include "engine/InProcessRun.h"

#include "core/NumberText.h"
#include "protocol/ModelProtocol.h"
#include "recording/PeriodLog.h"
#include "recording/PeriodLogColumns.h"

namespace wendrick {

namespace {

// Columns of a Data.txt line that the engine leaves out: Date, StartTime and
// EndTime, which stand side by side.
constexpr std::size_t kFirstClockColumn = ColumnIndex(PeriodLogColumn::Date);
constexpr std::size_t kClockColumns = ColumnIndex(PeriodLogColumn::EndTime) + 1 - kFirstClockColumn;

std::vector<std::string> WithoutClockColumns(std::vector<std::string> fields) {
    if (fields.size() >= kFirstClockColumn + kClockColumns)
        fields.erase(fields.begin() + kFirstClockColumn, fields.begin() + kFirstClockColumn + kClockColumns);
    return fields;
}

// The login words the program accepts: one word (the login line is split at
// blanks) without control characters, which would split the log's columns.
void CheckLoginWord(const std::string& word, const char* what) {
    bool usable = !word.empty();
    for (unsigned char c : word)
        if (c <= ' ' || c == 127) usable = false;
    if (!usable)
        throw ConfigurationError(std::string("the ") + what + " \"" + word +
                                 "\" is not one word of printable characters without blanks");
}

}  // namespace

const std::vector<std::string>& EngineLogColumns() {
    static const std::vector<std::string> columns =
        WithoutClockColumns({kPeriodLogColumnNames.begin(), kPeriodLogColumnNames.end()});
    return columns;
}

namespace {

// The program's model protocol, used for the texts of its replies (plain:
// the state it is given has no wrapped replies). Nothing is sent.
class ReplyTexts : private ProtocolHost {
public:
    explicit ReplyTexts(ExperimentState& s) : protocol_(Edition::Wendrick4, s, link_, *this) {}
    const ModelProtocol& protocol() const { return protocol_; }

private:
    bool LoginScreenLoaded() override { return false; }
    bool TaskWindowLoaded() override { return true; }
    void PerformLoginStart(const std::string&) override {}
    bool PerformDecision(const ModelDecision&) override { return true; }
    void UnloadLoginScreen() override {}
    void UnloadTaskWindow() override {}
    void RestartStartup() override {}
    void QuitProgram() override {}

    LinkState link_;
    ModelProtocol protocol_;
};

// A state to make a recorded period's texts from: only the fields the text
// builders read are set. One per thread, its histories only ever grown.
ExperimentState& ScratchState() {
    thread_local ExperimentState scratch;
    return scratch;
}

void PutAt(std::vector<double>& v, std::size_t t, double value) {
    if (v.size() <= t) v.resize(t + 1, 0.0);
    v[t] = value;
}

// The reply builder over this thread's scratch state, made once per thread.
const ModelProtocol& ScratchReplies() {
    thread_local ReplyTexts texts(ScratchState());
    ScratchState().WrapReplies = kFalse;
    return texts.protocol();
}

}  // namespace

std::string PeriodRecord::StateText() const { return ScratchReplies().StateReply(report); }

std::vector<std::string> PeriodRecord::LogFields() const {
    ExperimentState& s = ScratchState();
    const int trial = report.trial;
    const auto t = static_cast<std::size_t>(trial < 0 ? 0 : trial);
    s.SubjectId = subject;
    s.Version = version;
    s.CurrentTrial = trial;
    s.CurrentBonus = currentBonus;
    s.TotalBonus = totalBonus;
    PutAt(s.UserInflow, t, userInflow);
    PutAt(s.UserOutflow, t, userOutflow);
    PutAt(s.EnvInflow, t, envInflow);
    PutAt(s.EnvOutflow, t, envOutflow);
    PutAt(s.BackOrder, t, backOrder);
    PutAt(s.ForwardDischarge, t, forwardDischarge);
    s.AmountInTank = amountInTank;
    s.UnitScale = unitScale;
    s.TotalBackOrder = totalBackOrder;
    s.TotalForwardDischarge = totalForwardDischarge;
    s.GoalAmount = goalAmount;
    s.inFlowTPAfter = inFlowTPAfter;
    s.outFlowTPAfter = outFlowTPAfter;
    s.GoalLowerBound = goalLowerBound;
    s.GoalUpperBound = goalUpperBound;
    return WithoutClockColumns(PeriodLogFields(s, CalendarDate{}));
}

EngineSetup::EngineSetup(const SetupFile& setup, std::string subject, std::string version) {
    CheckLoginWord(subject, "login name");
    // The run mode of a model login: its word and its two display waits
    // (recorded by the back-to-back scheduler, never waited).
    if (version == "BATCH") {
        login_.EnvDelayInterval = login_.UserDelayInterval = 1;
    } else if (version == "NONBATCH") {
        login_.EnvDelayInterval = login_.UserDelayInterval = 2000;
    } else {
        throw ConfigurationError("the run mode \"" + version + "\" is neither BATCH nor NONBATCH");
    }
    login_.Version = std::move(version);
    login_.SubjectId = std::move(subject);
    // The login's readers and its check.
    ReadLoginSettings(login_, setup);
    if (!SetupCheckPasses(login_)) throw SetupRefused(std::string(kSetupCheckMessage) + " (" + setup.path() + ")");
}

InProcessRun::InProcessRun(const EngineSetup& setup, bool keepRecords) : s_(setup.login_), keepRecords_(keepRecords) {
    // The rest of the login and the start of the run, then the load of its
    // (absent) task window.
    RecreateOrderHistories(s_);
    PrepareRun(s_);

    CycleHooks hooks;
    // Logged in: the cycle reports each period, and the report is recorded.
    hooks.loggedIn = [this] { return keepRecords_; };
    hooks.reportPeriod = [this](const PeriodReport& report) { record_.report = report; };
    hooks.writePeriodLogLine = [this] { OnLogLine(); };
    hooks.now = [] { return TimeOfDay{}; };
    cycle_ = std::make_unique<PeriodCycle>(s_, entry_, scheduler_, display_, std::move(hooks));
    scheduler_.Attach(cycle_.get());
    cycle_->Load();
    initialState_ = ScratchReplies().StateReply(cycle_->StartReport());
    record_.subject = s_.SubjectId;
    record_.version = s_.Version;

    decision_.assignments = {{"UI", 0.0}, {"UO", 0.0}, {"EI", 0.0}, {"EO", 0.0}};
}

InProcessRun::~InProcessRun() = default;

const Readouts& InProcessRun::readouts() const { return cycle_->readouts(); }

InProcessRun::Outcome InProcessRun::Step(double ui, double uo, double ei, double eo) {
    const bool ended = done();
    decision_.assignments[0].second = ui;
    decision_.assignments[1].second = uo;
    decision_.assignments[2].second = ei;
    decision_.assignments[3].second = eo;
    // The cycle is Idle between steps, so a decision is started or refused,
    // never held.
    const DecisionVerdict verdict = cycle_->SubmitDecision(decision_);
    scheduler_.RunAll();
    // The scheduler records every wait it was given; a run needs none of them.
    scheduler_.armed.clear();
    last_ = verdict == DecisionVerdict::Refused ? Outcome::Refused : ended ? Outcome::AfterEnd : Outcome::Played;
    return last_;
}

std::string InProcessRun::reply() const {
    if (last_ == Outcome::AfterEnd) return "END_PROGRAM";
    if (last_ == Outcome::Refused) return BadDecisionReply(Edition::Wendrick4, DecisionText());
    if (s_.CurrentTrial == 0 || !keepRecords_) return initialState_;
    return record_.StateText();
}

std::string InProcessRun::DecisionText() const {
    std::string text = "DECISION";
    for (const auto& [key, value] : decision_.assignments) text += " " + key + " " + FormatShortest(value);
    return text;
}

std::vector<std::string> InProcessRun::logFields() const {
    if (s_.CurrentTrial == 0 || !keepRecords_) return {};
    return record_.LogFields();
}

void InProcessRun::OnLogLine() {
    if (!keepRecords_) return;
    const std::size_t t = static_cast<std::size_t>(s_.CurrentTrial);
    auto at = [t](const std::vector<double>& v) { return t < v.size() ? v[t] : 0.0; };
    PeriodRecord& r = record_;
    r.report.trial = s_.CurrentTrial;
    r.currentBonus = s_.CurrentBonus;
    r.totalBonus = s_.TotalBonus;
    r.userInflow = at(s_.UserInflow);
    r.userOutflow = at(s_.UserOutflow);
    r.envInflow = at(s_.EnvInflow);
    r.envOutflow = at(s_.EnvOutflow);
    r.amountInTank = s_.AmountInTank;
    r.unitScale = s_.UnitScale;
    r.backOrder = at(s_.BackOrder);
    r.totalBackOrder = s_.TotalBackOrder;
    r.forwardDischarge = at(s_.ForwardDischarge);
    r.totalForwardDischarge = s_.TotalForwardDischarge;
    r.goalAmount = s_.GoalAmount;
    r.inFlowTPAfter = s_.inFlowTPAfter;
    r.outFlowTPAfter = s_.outFlowTPAfter;
    r.goalLowerBound = s_.GoalLowerBound;
    r.goalUpperBound = s_.GoalUpperBound;
}

}  // namespace wendrick
