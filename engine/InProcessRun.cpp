#include "engine/InProcessRun.h"

#include "protocol/ModelProtocol.h"
#include "recording/PeriodLog.h"

namespace wendrick {

namespace {

// Columns of a Data.txt line that the engine leaves out: Date, StartTime and
// EndTime, the fourth to sixth.
constexpr std::size_t kFirstClockColumn = 3;
constexpr std::size_t kClockColumns = 3;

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
    static const std::vector<std::string> columns = WithoutClockColumns(SplitTabs(PeriodLogHeaderLine()));
    return columns;
}

// The program's model protocol, used for the texts of its state reports: the
// readouts it reports are those of this run's cycle. Nothing is sent.
class InProcessRun::Protocol : private ProtocolHost, private LinkSender {
public:
    Protocol(ExperimentState& s, const InProcessRun& run)
        : run_(run), protocol_(Edition::Wendrick4, s, link_, *this, *this) {}
    std::string InitialStateText() const { return protocol_.InitialStateText(); }
    std::string PeriodStateText() const { return protocol_.PeriodStateText(); }

private:
    bool LoginScreenLoaded() override { return false; }
    bool TaskWindowLoaded() override { return true; }
    void PerformLoginStart(const std::string&) override {}
    void PerformDecision(const ModelDecision&) override {}
    Readouts CurrentReadouts() override { return run_.readouts(); }
    void UnloadLoginScreen() override {}
    void UnloadTaskWindow() override {}
    void RestartStartup() override {}
    void QuitProgram() override {}
    void SendLine(const std::string&) override {}

    const InProcessRun& run_;
    LinkState link_;
    ModelProtocol protocol_;
};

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

InProcessRun::InProcessRun(const EngineSetup& setup, EngineCapture capture) : s_(setup.login_), capture_(capture) {
    // The rest of the login and the start of the run, then the load of its
    // (absent) task window.
    RecreateOrderHistories(s_);
    PrepareRun(s_);

    CycleHooks hooks;
    hooks.loggedIn = [this] { return capture_.stateText; };
    hooks.sendToClient = [this](const std::string& request) { OnSend(request); };
    hooks.writePeriodLogLine = [this] { OnLogLine(); };
    hooks.now = [] { return TimeOfDay{}; };
    protocol_ = std::make_unique<Protocol>(s_, *this);
    cycle_ = std::make_unique<PeriodCycle>(s_, entry_, scheduler_, display_, std::move(hooks));
    scheduler_.Attach(cycle_.get());
    cycle_->Load();
    if (capture_.stateText) reply_ = protocol_->InitialStateText();

    decision_.assignments = {{"UI", 0.0}, {"UO", 0.0}, {"EI", 0.0}, {"EO", 0.0}};
}

InProcessRun::~InProcessRun() = default;

const Readouts& InProcessRun::readouts() const { return cycle_->readouts(); }

bool InProcessRun::Step(double ui, double uo, double ei, double eo) {
    const bool ended = done();
    decision_.assignments[0].second = ui;
    decision_.assignments[1].second = uo;
    decision_.assignments[2].second = ei;
    decision_.assignments[3].second = eo;
    cycle_->SubmitDecision(decision_);
    scheduler_.RunAll();
    // The scheduler records every wait it was given; a run needs none of them.
    scheduler_.armed.clear();
    return !ended;
}

void InProcessRun::OnSend(const std::string& request) {
    if (!capture_.stateText && request == "BETWEEN") return;
    reply_ = request == "BETWEEN" ? protocol_->PeriodStateText() : request;
}

void InProcessRun::OnLogLine() {
    if (!capture_.logFields) return;
    logFields_ = WithoutClockColumns(SplitTabs(PeriodLogDataLine(s_, CalendarDate{})));
}

}  // namespace wendrick
