// The life of the program: the start-up sequence Main, the login's Start
// action, the end-of-run procedure EndRun and the restart a model client can
// ask for. It is the hub of the program: it owns the screens, the run, the
// period log, the run ledger and the model link, and wires them together. The
// link reaches it through a few typed calls (LinkHost); a run through the
// cycle's hooks.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/Run.h"
#include "app/RunRecord.h"
#include "app/Session.h"
#include "core/ConditionPlan.h"
#include "core/Edition.h"
#include "core/ExitStatus.h"
#include "core/ExperimentState.h"
#include "core/Prompter.h"
#include "link/ModelLink.h"
#include "recording/PeriodLog.h"
#include "recording/ResultsRows.h"
#include "screens/LoginScreen.h"
#include "screens/TaskWindow.h"

namespace wendrick {

// The Setup.txt key that switches the model link off on a participant PC.
inline constexpr char kModelLinkKey[] = "ModelLink";

// How long after a reset the login screen appears, unless a login came.
inline constexpr int kLoginScreenAfterResetMs = 50;

class Application : public QObject, private LinkHost {
    Q_OBJECT
public:
    Application(Edition edition, ExperimentState& s, Prompter& prompter);
    ~Application() override;

    // Start-up: shows the login screen and returns; the rest follows the login.
    void Main();
    // End of a run: quit notice, questionnaire, end of the program, or nothing
    // while a model client is linked. A program that ends here ends with
    // `exitStatus` (kExitNormal, or the failure that ended the run).
    void EndRun(int exitStatus = kExitNormal);
    // The login screen's Start action (a participant's click or a model login).
    void LoginStart();

    // The address the model link listens on; loopback unless the
    // experimenter asked for another (--listen). Set before Main.
    void setListenAddress(const QHostAddress& address) { listenAddress_ = address; }
    // No model link at all: no port is opened (--no-link, or the folder's
    // Setup.txt says ModelLink = off). Set before Main.
    void setLinkOff(bool off) { linkOff_ = off; }

    Edition edition() const { return edition_; }
    ExperimentState& state() { return s_; }
    ModelLink* link() { return link_.get(); }
    LoginScreen* loginScreen() { return login_; }
    TaskWindow* taskWindow() { return run_ ? run_->window() : nullptr; }
    Run* run() { return run_; }
    const Session& session() const { return session_; }
    bool Linked() const;
    std::string Login() const;

    // Paths inside the data folder.
    std::string SetupPath() const;
    std::string PeriodLogPath() const;
    std::string DatabasePath() const;
    std::string RunLedgerPath() const;

    // SIGINT or SIGTERM: the run's end is recorded as on QUIT, and the
    // program ends normally (status 0).
    void StopBySignal();

signals:
    // The task window of a new run is shown (tests wait for it).
    void runStarted();

private:
    // Start-up without its screen: the random seed, the session at the
    // login, the model link loaded once. False when the program ends here.
    bool BeginStartup();
    void ShowLoginScreen();
    // The Start action for a login name: the setup file, the setup check,
    // the demographics of a wendrick3 participant, the run.
    void Start(const std::string& name);
    // A new run once the login screen has closed: its state, the period
    // log's header, the task window, and the initial state for a client.
    void StartRun();
    // The one place where a run is let go: its steps stop and it is deleted
    // once the current event is handled.
    void DiscardRun();
    void WritePeriodLogLine(const CalendarDate& today);
    // A BATCH run's decision: the period is played at once, its line
    // written, its state reported, and the run ended after its last period.
    DecisionVerdict PlayBatchPeriod(const Decision& d);
    // A period log that cannot be written is reported once per run; for a
    // logged-in model client on standard error only, so that no message box
    // stalls an unattended run.
    void ReportPeriodLogFailure(const std::string& error);
    // The rows of a participant's answers in the results database; true
    // when stored. A write the participant will not retry ends the run.
    bool RecordDemographics(const DemographicAnswers& a);
    bool RecordAnswer(const QuestionnaireAnswer& a);
    // A set of answers the database did not take goes to the file of
    // unstored answers beside it, and the person at the screen (standard
    // error as well) is told where; the run's end line then says "no".
    void KeepUnstoredAnswers(const std::string& table, const std::string& runId,
                             const std::vector<std::pair<std::string, std::string>>& fields,
                             const DatabaseError& error);
    // The answers still pending when the run ends (the questionnaire's not
    // stored, demographics whose write was given up) are kept so.
    void KeepPendingAnswers();
    std::string UnstoredAnswersPath() const;
    ResultsDatabase::Hooks DatabaseHooks();
    // The exit lock over the task window: true when the participant may leave.
    bool ShowExitDialog(ExitRoute route);
    void Quit();
    void UnloadLogin();
    bool LoginScreenLoaded() const;
    // The program lets the run go (a reset, a login that replaces it): its
    // end is recorded as `how` and its window unloaded without the exit lock.
    void UnloadRun(RunEnding how);
    // The model client driving the run went away: its pending period is
    // played out and the run's end recorded, unless the course moved past
    // `step` (the session's step when the client was lost) meanwhile.
    void RecordClientLost(std::uint64_t step);

    // LinkHost
    void OnLogin(const ClientRequest& login) override;
    DecisionVerdict OnDecision(const Decision& decision, std::string_view received) override;
    void OnReset() override;
    void OnQuit() override;
    void OnClientLost() override;
    void OnCannotListen(const std::string& message) override;

    Edition edition_;
    ExperimentState& s_;
    Prompter& prompter_;
    std::unique_ptr<ModelLink> link_;
    QPointer<LoginScreen> login_;
    QPointer<Run> run_;
    PeriodLog periodLog_{std::string()};  // the period log, opened when the first run starts
    Outcome batchPeriod_;                 // the last period a BATCH decision played
    RunRecord record_;
    // The setup of the current login: its condition (none without a plan)
    // and whether the plan's turn is still to be taken.
    ConditionChoice condition_;
    // The participant's answers in this run: "yes" all stored, "no" some
    // kept in the file of unstored answers, empty while none were given.
    std::string answersStored_;
    // Answers handed over and not yet stored: the demographics while their
    // row is written, the questionnaire's set until the run ends.
    std::optional<DemographicAnswers> pendingDemographics_;
    std::vector<QuestionnaireAnswer> questionnaire_;
    std::vector<bool> questionStored_;
    DatabaseError questionnaireFailure_;
    Session session_;
    bool periodLogFailureReported_ = false;  // in this run
    QHostAddress listenAddress_{QHostAddress::LocalHost};
    bool linkOff_ = false;
    bool startedOnce_ = false;  // the first start-up has been made
    unsigned rngSeed_ = 0;
};

// The whole program of one edition: Qt on a display or offscreen, the
// experiment state, message boxes, the start-up sequence, the event loop.
int RunProgram(Edition edition, const char* name, int argc, char** argv);

}  // namespace wendrick
