#include "app/Application.h"

#include <QApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/BuildVersion.h"
#include "core/ConditionPlan.h"
#include "core/EscapedText.h"
#include "core/Random.h"
#include "core/SetupFile.h"
#include "qtsupport/QtPrompter.h"
#include "qtsupport/StopSignals.h"
#include "qtsupport/Toolkit.h"
#include "recording/DataFolderLock.h"
#include "recording/PeriodLog.h"
#include "recording/ResultsDatabase.h"
#include "recording/ResultsRows.h"
#include "recording/UnstoredAnswers.h"
#include "screens/DemographicsScreen.h"
#include "screens/ExitLockDialog.h"
#include "screens/LoginScreen.h"
#include "screens/Questionnaire.h"
#include "screens/TaskWindow.h"

namespace wendrick {

namespace {
std::string TrimBlanks(const std::string& text) {
    const std::size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    const std::size_t e = text.find_last_not_of(' ');
    return text.substr(b, e - b + 1);
}
}  // namespace

Application::Application(Edition edition, ExperimentState& s, Prompter& prompter)
    : edition_(edition), s_(s), prompter_(prompter), record_(edition, prompter, [this] { return Linked(); }) {}

Application::~Application() {
    delete run_.data();
    delete login_.data();
}

bool Application::Linked() const { return link_ && link_->linked(); }
std::string Application::Login() const { return link_ ? link_->login() : std::string(); }

std::string Application::SetupPath() const { return (DataDir() + "/Setup.txt").toStdString(); }
std::string Application::PeriodLogPath() const { return (DataDir() + "/Data.txt").toStdString(); }
std::string Application::DatabasePath() const { return (DataDir() + "/Lorvane.mdb").toStdString(); }
std::string Application::RunLedgerPath() const { return (DataDir() + "/Runs.txt").toStdString(); }

void Application::Main() {
    if (BeginStartup()) ShowLoginScreen();
}

bool Application::BeginStartup() {
    // wendrick3 stores a participant's answers in the results database: a
    // database it cannot use is reported before anyone starts, not after.
    if (edition_ == Edition::Wendrick3 && !startedOnce_) {
        const std::string problem = CheckResultsDatabase(DatabasePath());
        if (!problem.empty()) {
            // A missing database is made, empty, by one command that keeps
            // every file already in the folder (the folder quoted for a
            // shell when it needs to be).
            QString folder = DataDir();
            if (folder.contains(QRegularExpression(QStringLiteral("[^A-Za-z0-9/._+,:@-]"))))
                folder =
                    QLatin1Char('\'') + folder.replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
            const std::string remedy = QFileInfo::exists(QString::fromStdString(DatabasePath()))
                                           ? std::string()
                                           : "\nTo make an empty one: wendrick-export --init " + folder.toStdString();
            prompter_.ask(problem + "\nNo participant can start until it is in place." + remedy, "ERROR", Buttons::Ok,
                          Icon::Critical);
            EndProgram(kExitConfiguration);
            return false;
        }
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    SeedRandom(static_cast<std::uint32_t>(ms.count()));
    session_.BeginStartup();
    // The model link is loaded once per process; it replies plain until a
    // login asks otherwise.
    // With the link switched off no port is opened: nobody but the person
    // at the keyboard can start or take over a run.
    if (!startedOnce_ && linkOff_) {
        std::fprintf(stderr, "The model link is off: no port is opened.\n");
        std::fflush(stderr);
    }
    startedOnce_ = true;
    if (!link_ && !linkOff_)
        link_ = std::make_unique<ModelLink>(edition_, static_cast<LinkHost&>(*this), prompter_, listenAddress_);
    return true;
}

void Application::ShowLoginScreen() {
    // The login screen; the rest of start-up follows its Start action.
    if (!login_ || IsUnloaded(login_)) {
        login_ = new LoginScreen(edition_);
        connect(login_, &LoginScreen::startClicked, this, &Application::LoginStart);
        connect(login_, &LoginScreen::quitClicked, this, &Application::Quit);
    }
    login_->setModal(true);
    login_->show();
    if (edition_ == Edition::Wendrick3) login_->selectName(true);
}

void Application::LoginStart() {
    if (LoginScreenLoaded()) Start(login_->name());
}

void Application::Start(const std::string& name) {
    // Message boxes and the demographics run nested event loops, in which a
    // reset or another login may come: this login goes on only while it is
    // the latest step of the course (and its screen, if it has one, stands).
    session_.BeginLogin();
    const std::uint64_t step = session_.step();
    const bool fromScreen = LoginScreenLoaded();
    const auto overtaken = [this, step, fromScreen] {
        return session_.step() != step || (fromScreen && !LoginScreenLoaded());
    };
    // The name without blanks around it; the whole text selected.
    s_.SubjectId = TrimBlanks(name);
    // A new login: no answers given yet, and a run id of its own.
    answersStored_.clear();
    record_.ForgetUpcomingRunId();
    if (fromScreen) login_->selectName(edition_ == Edition::Wendrick3);
    // The setup file's settings for this run: Setup.txt, or the setup of
    // the condition the folder's plan gives the name.
    try {
        condition_ = ChooseSetup(DataDir().toStdString(), s_.SubjectId);
        const SetupFile setup(condition_.setupPath);
        ReadLoginSettings(s_, setup);
        // Initial orders too large to deliver would leave no period playable.
        if (SetupCheckPasses(s_)) CheckSetupPlayable(s_, setup.name());
    } catch (const ConfigurationError& e) {
        prompter_.ask(e.messageText(), "ERROR", Buttons::Ok);
        EndProgram(kExitConfiguration);
        return;
    }
    // The setup check; with a model client linked the run goes on.
    if (!SetupCheckPasses(s_)) {
        prompter_.tell(kSetupCheckMessage);
        if (!Linked()) record_.Refused(s_, PeriodLogPath(), RunLedgerPath(), condition_.condition);
        EndRun(kExitConfiguration);
        if (overtaken()) return;
    }
    RecreateOrderHistories(s_);
    if (fromScreen) login_->hide();
    // A participant of wendrick3 answers the demographics before the run.
    if (edition_ == Edition::Wendrick3 && Login().empty() && fromScreen) {
        session_.EnterDemographics();
        const bool cleared = ShowDemographics(
            s_, [this](const DemographicAnswers& a) { return RecordDemographics(a); }, login_);
        if (overtaken()) return;
        if (!cleared) {
            // Back to the login screen, name still in the box and selected.
            session_.BackToLogin();
            login_->show();
            login_->selectName(true);
            return;
        }
    }
    UnloadLogin();
    StartRun();
}

void Application::UnloadLogin() {
    if (login_) MarkUnloaded(login_);
    login_ = nullptr;
}

void Application::StartRun() {
    const bool modelLogin = !Login().empty();
    // An exit authorized in an earlier run does not carry over to this one.
    session_.BeginRun(modelLogin ? Driver::Model : Driver::Participant);
    PrepareRun(s_);
    // The period log stays open from run to run; a period's line costs one
    // write while nobody touches the file.
    if (periodLog_.path() != PeriodLogPath()) {
        periodLog_ = PeriodLog(PeriodLogPath());
        periodLog_.WatchForChanges();
    }
    periodLogFailureReported_ = false;
    const std::string err = periodLog_.WritePeriodLogHeader();
    if (!err.empty()) ReportPeriodLogFailure(err);
    record_.Begin(s_, PeriodLogPath(), RunLedgerPath(), modelLogin, condition_.condition);
    // A name the plan's "*" line gave a condition takes its turn now that
    // its run starts; a login that went no further leaves it to the next.
    if (condition_.newTurn) {
        condition_.newTurn = false;
        if (const std::string turnError = RecordTurn(DataDir().toStdString(), s_.SubjectId, condition_);
            !turnError.empty()) {
            if (modelLogin) {
                std::fprintf(stderr, "%s\n", turnError.c_str());
                std::fflush(stderr);
            } else {
                prompter_.tell(turnError, kPlanTurnsFileName, Icon::Warning);
            }
        }
    }

    Run::Options options;
    // Only a model's BATCH login hides the window; a participant's run is
    // always shown, whatever run mode an earlier model login left behind.
    options.hidden = modelLogin && s_.Version == "BATCH";
    options.modelDriven = modelLogin;
    options.prompter = &prompter_;
    options.hooks.loggedIn = [this] { return !Login().empty(); };
    options.hooks.reportPeriod = [this](const PeriodReport& r) {
        if (link_) link_->ReportState(r);
    };
    options.hooks.reportRunOver = [this] {
        if (link_) link_->ReportRunOver();
    };
    options.hooks.refuseHeldDecision = [this](const ModelDecision& d) {
        if (link_) link_->RefuseDecision(d.received);
    };
    options.hooks.writePeriodLogLine = [this](const Outcome&) { WritePeriodLogLine(LocalNow().date); };
    options.hooks.endRun = [this] { EndRun(); };
    options.hooks.now = [] { return LocalNow().time; };
    options.showExitDialog = [this](ExitRoute route) { return ShowExitDialog(route); };
    DiscardRun();
    run_ = new Run(s_, std::move(options));
    run_->Show();
    if (modelLogin) link_->ReportState(StartReportOf(s_));
    emit runStarted();
}

void Application::DiscardRun() {
    if (!run_) return;
    Run* run = run_;
    run_ = nullptr;
    run->Stop();
    // Deleted once the current event is handled: the run may be discarded
    // from inside one of its own steps (a reset in a nested event loop).
    if (TaskWindow* w = run->window()) MarkUnloaded(w);
    run->deleteLater();
}

void Application::WritePeriodLogLine(const CalendarDate& today) {
    // Every period tries again; only the first failure of a run is reported.
    const std::string err = periodLog_.WritePeriodLogLine(s_, today);
    record_.PeriodPlayed(err.empty());
    if (!err.empty()) ReportPeriodLogFailure(err);
    // Without a client EndRun follows at once and writes the end line after
    // the questionnaire, so that it can say whether the answers were stored.
    if (s_.CurrentTrial >= s_.MaxTrial && Linked()) record_.End(s_, RunEnding::Completed);
}

void Application::ReportPeriodLogFailure(const std::string& error) {
    if (periodLogFailureReported_) return;
    periodLogFailureReported_ = true;
    const std::string text = error + "\nThe run goes on; its periods are not recorded while this lasts.";
    if (!Login().empty()) {
        std::fprintf(stderr, "Data.txt: %s\n", text.c_str());
        std::fflush(stderr);
        return;
    }
    prompter_.tell(text, "Data.txt", Icon::Warning);
}

ResultsDatabase::Hooks Application::DatabaseHooks() {
    ResultsDatabase::Hooks hooks;
    // A write the participant will not retry ends the run.
    hooks.endRun = [this] { EndRun(kExitDatabase); };
    hooks.processEvents = [] { QCoreApplication::processEvents(); };
    return hooks;
}

bool Application::RecordDemographics(const DemographicAnswers& given) {
    // A run whose condition comes from the plan records it with the answers.
    DemographicAnswers a = given;
    if (!condition_.condition.empty()) a.condition = condition_.condition;
    pendingDemographics_ = a;
    ResultsDatabase db(DatabasePath(), prompter_, DatabaseHooks());
    DatabaseError failure;
    const bool stored = WriteDemographicsRow(db, a, &failure);
    // Kept already when the program ended the run meanwhile (a refused retry).
    if (!pendingDemographics_) return stored;
    pendingDemographics_.reset();
    if (stored) {
        if (answersStored_.empty()) answersStored_ = "yes";
    } else {
        KeepUnstoredAnswers("datSubject", record_.UpcomingRunId(), DemographicsFields(a), failure);
    }
    return stored;
}

bool Application::RecordAnswer(const QuestionnaireAnswer& a) {
    ResultsDatabase db(DatabasePath(), prompter_, DatabaseHooks());
    DatabaseError failure;
    const bool stored = WriteQuestionnaireRow(db, a, &failure);
    const auto index = static_cast<std::size_t>(a.questionNumber - 1);
    if (stored && index < questionStored_.size()) questionStored_[index] = true;
    if (!stored && failure.number != 0) questionnaireFailure_ = failure;
    return stored;
}

std::string Application::UnstoredAnswersPath() const {
    return (DataDir() + "/" + QLatin1String(kUnstoredAnswersFileName)).toStdString();
}

void Application::KeepUnstoredAnswers(const std::string& table, const std::string& runId,
                                      const std::vector<std::pair<std::string, std::string>>& fields,
                                      const DatabaseError& error) {
    answersStored_ = "no";
    const LocalTime now = LocalNow();
    const std::string path = UnstoredAnswersPath();
    const std::string err = AppendUnstoredAnswers(path, UnstoredAnswersLine(now.date, now.time, runId, table, fields));
    std::string text = "The answers of " + s_.SubjectId + " could not be stored in " + table +
                       " of the results database " + DatabasePath();
    if (error.number != 0) text += " (Error " + std::to_string(error.number) + ": " + error.description + ")";
    text += err.empty() ? ".\nThey are kept in " + path + "." : ".\nThey could not be kept either: " + err;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (!Linked()) prompter_.tell(text, "Results database", Icon::Warning);
}

void Application::KeepPendingAnswers() {
    if (pendingDemographics_) {
        const DemographicAnswers a = *pendingDemographics_;
        pendingDemographics_.reset();
        KeepUnstoredAnswers("datSubject", record_.UpcomingRunId(), DemographicsFields(a), {});
    }
    if (questionnaire_.empty()) return;
    std::vector<std::pair<std::string, std::string>> fields = {{"Subject", questionnaire_[0].subject},
                                                               {"Version", questionnaire_[0].version}};
    for (std::size_t i = 0; i < questionnaire_.size(); ++i)
        if (i >= questionStored_.size() || !questionStored_[i])
            fields.emplace_back("Question" + std::to_string(questionnaire_[i].questionNumber),
                                questionnaire_[i].answer);
    const DatabaseError failure = questionnaireFailure_;
    questionnaire_.clear();
    questionnaireFailure_ = {};
    if (fields.size() == 2) {
        if (answersStored_.empty()) answersStored_ = "yes";
        return;
    }
    KeepUnstoredAnswers("datQuestionnaire", record_.UpcomingRunId(), fields, failure);
}

bool Application::ShowExitDialog(ExitRoute route) {
    const RunEnding how = route == ExitRoute::CloseRequest ? RunEnding::WindowClosed : RunEnding::ExitLock;
    return ShowExitLock(
        s_, prompter_,
        [this, how] {
            session_.AuthorizeExit(how);
            EndRun();
        },
        taskWindow());
}

void Application::EndRun(int exitStatus) {
    // A run the participant left through the exit lock has no questionnaire.
    const std::optional<RunEnding> exit = session_.exitAuthorized();
    if (!exit && !Linked()) {
        session_.BeginEnding();
        RunQuestionnaire(
            s_, prompter_, [this](const QuestionnaireAnswer& a) { return RecordAnswer(a); },
            [this](const std::vector<QuestionnaireAnswer>& answers) {
                questionnaire_ = answers;
                questionStored_.assign(answers.size(), false);
                questionnaireFailure_ = {};
            });
    }
    if (!Linked()) {
        session_.BeginEnding();
        KeepPendingAnswers();
        record_.End(s_, exit ? *exit : RunEnding::Completed, answersStored_);
        // Answers that are not in the database end the program with the
        // database's failure status, never as a plain success.
        if (answersStored_ == "no" && exitStatus == kExitNormal) exitStatus = kExitDatabase;
        EndProgram(exitStatus);
    }
}

void Application::Quit() {
    // Quit on the login screen ends the program, without the questionnaire.
    session_.BeginEnding();
    record_.End(s_, RunEnding::Quit);
    if (link_) {
        link_->ReportRunOver();
        link_->Unload();
    }
    EndProgram(kExitNormal);
}

bool Application::LoginScreenLoaded() const { return login_ && !IsUnloaded(login_); }

void Application::UnloadRun(RunEnding how) {
    if (!run_) return;
    record_.End(s_, how);
    // The program lets the window go: no exit lock.
    if (TaskWindow* w = run_->window()) w->Unload();
    DiscardRun();
}

// --- What the model link asks of the program ---

void Application::OnLogin(const ClientRequest& login) {
    ApplyRunMode(login.mode, s_);
    // The name stands in the login screen's name box before the login is
    // checked, so a refused login leaves it there too. The box keeps the
    // name's bytes: a name in 8-bit text is logged as it came.
    const std::string_view name = login.name;
    if (LoginScreenLoaded()) login_->setName(name);
    if (login.kind != ClientRequest::Kind::Login) return;
    if (run_) {
        // A client that connected again while a run is on screen: that run is
        // discarded and start-up begins again with this login.
        UnloadRun(RunEnding::Relogin);
        BeginStartup();
    } else if (!LoginScreenLoaded()) {
        BeginStartup();
    }
    // The Start action: on the login screen when it stands; without one
    // when none is shown (after a reset or over a run), as no one would see
    // a screen that the login closes at once.
    if (LoginScreenLoaded()) {
        login_->setName(name);
        LoginStart();
    } else {
        Start(std::string(login.name));
    }
}

DecisionVerdict Application::OnDecision(const Decision& decision, std::string_view received) {
    if (!run_) return DecisionVerdict::Started;  // no run to play it: nothing happens
    if (PeriodCycle* cycle = run_->cycle()) return cycle->SubmitDecision({decision, std::string(received)});
    return PlayBatchPeriod(decision);
}

DecisionVerdict Application::PlayBatchPeriod(const Decision& d) {
    if (s_.CurrentTrial >= s_.MaxTrial) {
        // A decision after the last period: only the client hears of it.
        link_->ReportRunOver();
        return DecisionVerdict::Started;
    }
    // A BATCH period takes microseconds: one reading of the clock serves its
    // start, its end and the date of its line.
    const LocalTime now = LocalNow();
    if (PlayPeriod(s_, d, batchPeriod_) != Verdict::Played) return DecisionVerdict::Refused;
    s_.StartTime = s_.EndTime = now.time;
    // The line is written before the report goes out, so a program killed
    // right after a reply never loses the reported period.
    WritePeriodLogLine(now.date);
    if (link_->loggedIn()) {
        link_->ReportState(ReportOf(batchPeriod_));
        link_->ExpectAnswerSoon();  // a BATCH client sends its next message at once
    }
    if (s_.CurrentTrial == s_.MaxTrial) EndRun();
    return DecisionVerdict::Started;
}

void Application::OnReset() {
    // Whatever stage the course is at, it begins again at the login screen.
    if (LoginScreenLoaded()) UnloadLogin();
    UnloadRun(RunEnding::Reset);
    session_.BeginStartup();
    // The login screen follows a moment after the reply, unless a login
    // comes first: a model client's login (within a millisecond, as a rule)
    // then starts at once, without a screen built, shown, painted and
    // dropped in between; a person sees no delay.
    const std::uint64_t step = session_.step();
    QTimer::singleShot(kLoginScreenAfterResetMs, this, [this, step] {
        if (session_.step() == step && !LoginScreenLoaded()) Main();
    });
}

void Application::OnQuit() {
    record_.End(s_, RunEnding::Quit);
    link_->Unload();
    EndProgram();
}

void Application::OnClientLost() {
    // Not inside the step that noticed it: the period cycle may be mid-step.
    // The run is the one of this moment: a login that comes first ends it.
    const std::uint64_t step = session_.step();
    QMetaObject::invokeMethod(
        this, [this, step] { RecordClientLost(step); }, Qt::QueuedConnection);
}

void Application::OnCannotListen(const std::string& message) {
    prompter_.tell(message, "ERROR", Icon::Critical);
    EndProgram(kExitCannotListen);
}

void Application::StopBySignal() {
    // A period's line is written before it is reported, so nothing of a
    // finished period is pending here. A run whose last period was played
    // (stopped at its questionnaire) completed.
    KeepPendingAnswers();
    const bool played = s_.MaxTrial > 0 && s_.CurrentTrial >= s_.MaxTrial;
    record_.End(s_, played ? RunEnding::Completed : RunEnding::Signal, answersStored_);
    if (link_) link_->Unload();
    EndProgram(0);
}

void Application::RecordClientLost(std::uint64_t step) {
    if (session_.step() != step || !record_.open() || session_.driver() != Driver::Model) return;
    // The period under way is played out first, so that its line lies
    // inside the run and counts among its periods; its last period
    // completes the run instead. The window stays, its entry the model's.
    if (run_ && run_->cycle()) {
        run_->cycle()->FinishPeriod();
        if (session_.step() != step) return;
    }
    record_.End(s_, RunEnding::ClientLost);
}

namespace {
// The setting ModelLink of the folder's Setup.txt: "off" (true in `off`),
// "on", or no such key (the link is on). Returns a message naming the file,
// the key and the value when the value is neither, or when wendrick4, which
// has no other way to be played, is told to switch its link off. A missing
// or unreadable Setup.txt is left to the login, which names it.
std::string ReadModelLinkSetting(Edition edition, bool& off) {
    off = false;
    const std::string path = (DataDir() + "/Setup.txt").toStdString();
    std::optional<std::string> value;
    try {
        value = SetupFile(path).FindSetupValue(kModelLinkKey);
    } catch (const ConfigurationError&) {
        return {};
    }
    if (!value) {
        // A line meant for the key but written otherwise ("ModelLink=off",
        // another case) would leave the port open unnoticed: it is refused.
        std::ifstream in(path, std::ios::binary);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t eq = line.find('=');
            if (line.empty() || line[0] == '\'' || eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            key.erase(0, key.find_first_not_of(" \t"));
            key.erase(key.find_last_not_of(" \t") + 1);
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key == "modellink")
                return "Setup.txt: the line " + std::to_string(number) + ", \"" + EscapeControlCharacters(line, 200) +
                       "\", is not in the form \"" + kModelLinkKey + " = value\" (" + path + ")";
        }
        return {};
    }
    std::string word = TrimBlanks(*value);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "on") return {};
    const std::string where = "Setup.txt: the key " + std::string(kModelLinkKey) + " has the value \"" +
                              EscapeControlCharacters(*value, 200) + "\"";
    if (word != "off") return where + "; it is on or off (" + path + ")";
    if (edition != Edition::Wendrick3)
        return where + ", but wendrick4 is played by a model client over the link only (" + path + ")";
    off = true;
    return {};
}

// The failures before start-up: a message box (or a line on standard error
// without a display), then the exit status.
int RefuseToStart(Prompter& prompter, const std::string& message, int exitStatus) {
    prompter.tell(message, "ERROR", Icon::Critical);
    return exitStatus;
}
}  // namespace

int RunProgram(Edition edition, const char* name, int argc, char** argv) {
    // --version answers before anything starts: no display, no data folder.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") != 0) continue;
        std::printf("%s\n", VersionLine(name).c_str());
        return kExitNormal;
    }
    // Under a file size limit a write past it fails (and Data.txt or Runs.txt
    // is cut back to its last whole line) instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    ChooseHeadlessPlatformIfNoDisplay();
    PreferQtEventDispatcher();
    QApplication app(argc, argv);
    app.setApplicationName(QString::fromLatin1(name));
    app.setQuitOnLastWindowClosed(false);
    ExperimentState state;
    QtPrompter prompter;

    // --listen ADDRESS opens the model link to another interface than loopback;
    // --no-link opens no port at all.
    QHostAddress listenAddress(QHostAddress::LocalHost);
    bool linkOff = false;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--no-link")) {
            if (edition != Edition::Wendrick3)
                return RefuseToStart(
                    prompter,
                    std::string(name) + " is played by a model client over the link only; --no-link is for wendrick3",
                    kExitUsage);
            linkOff = true;
            continue;
        }
        if (args[i] != QLatin1String("--listen")) continue;  // Qt's own options pass through
        if (i + 1 >= args.size() || !listenAddress.setAddress(args[i + 1]))
            return RefuseToStart(prompter,
                                 "--listen needs an IP address, for example --listen 0.0.0.0; got \"" +
                                     (i + 1 < args.size() ? args[i + 1].left(200).toStdString() : std::string()) + "\"",
                                 kExitUsage);
        ++i;
    }
    if (const std::string problem = LinkPortProblem(); !problem.empty())
        return RefuseToStart(prompter, problem, kExitUsage);

    // One program per data folder. A folder that cannot hold the lock file
    // (missing, read-only) is reported when the period log fails.
    DataFolderLock folderLock;
    std::string lockMessage;
    if (folderLock.Acquire(DataDir().toStdString(), lockMessage) == DataFolderLock::Result::HeldByOther)
        return RefuseToStart(prompter, lockMessage, kExitDataFolderInUse);

    // The folder's Setup.txt may switch the link off for good (a participant PC).
    bool setupSaysOff = false;
    if (const std::string problem = ReadModelLinkSetting(edition, setupSaysOff); !problem.empty())
        return RefuseToStart(prompter, problem, kExitConfiguration);

    Application program(edition, state, prompter);
    program.setListenAddress(listenAddress);
    program.setLinkOff(linkOff || setupSaysOff);
    StopSignals stopSignals([&program](int) { program.StopBySignal(); });
    program.Main();
    return app.exec();
}

}  // namespace wendrick
