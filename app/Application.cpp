#include "app/Application.h"

#include <QApplication>
#include <QDate>
#include <QLineEdit>
#include <chrono>

#include "core/Random.h"
#include "core/SetupFile.h"
#include "link/LinkServer.h"
#include "qtsupport/QtPrompter.h"
#include "qtsupport/Toolkit.h"
#include "recording/PeriodLog.h"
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

CalendarDate Today() {
    const QDate d = QDate::currentDate();
    return {d.year(), d.month(), d.day()};
}
}  // namespace

Application::Application(Edition edition, ExperimentState& s, Prompter& prompter)
    : edition_(edition), s_(s), prompter_(prompter) {}

Application::~Application() {
    delete task_.data();
    delete login_.data();
}

bool Application::Linked() const { return link_ && link_->Linked(); }
std::string Application::Login() const { return link_ ? link_->Login() : std::string(); }

std::string Application::SetupPath() const { return (DataDir() + "/Setup.txt").toStdString(); }
std::string Application::PeriodLogPath() const { return (DataDir() + "/Data.txt").toStdString(); }
std::string Application::DatabasePath() const { return (DataDir() + "/Lorvane.mdb").toStdString(); }

void Application::Main() {
    restartPending_ = false;
    // 1. Seed the random generator from the millisecond tick counter.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    SeedRandom(static_cast<std::uint32_t>(ms.count()));
    // 2.
    s_.RestartRequested = kFalse;
    // 3. The model link is loaded once per process, before any client spoke.
    if (s_.PreLoginMessage.empty() && !link_) {
        LinkServer::Hooks hooks;
        hooks.handleMessage = [this](std::string& m) { protocol_->HandleClientMessage(m); };
        hooks.quit = [this] {
            CompletePendingPeriod();
            EndRun();
            EndProgram();
        };
        link_ = std::make_unique<LinkServer>(prompter_, std::move(hooks));
        protocol_ = std::make_unique<ModelProtocol>(edition_, s_, link_->state(), *link_, *this);
    }
    // 4.
    if (edition_ == Edition::Wendrick4) s_.WrapReplies = kFalse;
    // 5. The login screen; the rest of start-up follows its Start action.
    if (!login_ || IsUnloaded(login_)) {
        login_ = new LoginScreen(edition_);
        connect(login_, &LoginScreen::startClicked, this, &Application::LoginStart);
        connect(login_, &LoginScreen::quitClicked, this, &Application::Quit);
    }
    login_->setModal(true);
    login_->show();
    if (edition_ == Edition::Wendrick3) login_->txtName->setFocus();
}

void Application::LoginStart() {
    if (!login_ || IsUnloaded(login_)) return;
    // 1-2. The name without blanks around it; the whole text selected.
    s_.SubjectId = TrimBlanks(login_->txtName->text().toStdString());
    login_->txtName->selectAll();
    if (edition_ == Edition::Wendrick3) login_->txtName->setFocus();
    // 3. Read the setup file, one key at a time.
    try {
        ReadLoginSettings(s_, SetupFile(SetupPath()));
    } catch (const ConfigurationError& e) {
        prompter_.ask(e.messageText(), "ERROR", Buttons::Ok);
        EndProgram();
        return;
    }
    // 4. The setup check; with a model client linked the run goes on.
    if (!SetupCheckPasses(s_)) {
        prompter_.tell(kSetupCheckMessage);
        EndRun();
        if (!login_ || IsUnloaded(login_)) return;
    }
    // 5-6.
    RecreateOrderHistories(s_);
    login_->hide();
    // 7.
    if (edition_ == Edition::Wendrick3 && Login().empty()) {
        const bool cleared = ShowDemographics(
            s_, prompter_, DatabasePath(), [this] { EndRun(); }, login_);
        if (!login_ || IsUnloaded(login_)) return;
        if (!cleared) {
            // Back to the login screen, name still in the box and selected.
            login_->show();
            login_->txtName->selectAll();
            login_->txtName->setFocus();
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
    // 6. A reset that came while the login was under way begins again.
    if (s_.RestartRequested == kTrue) {
        RestartStartup();
        return;
    }
    // 7-8.
    PrepareRun(s_);
    // 9. The period log's header, when the file is new.
    periodLog_ = PeriodLog(PeriodLogPath());
    const std::string err = periodLog_.WritePeriodLogHeader();
    if (!err.empty()) prompter_.tell(err, "Data.txt", Icon::Warning);
    // 10. The task window, modeless.
    TaskWindow::Services services;
    services.prompter = &prompter_;
    services.hooks.loggedIn = [this] { return !Login().empty(); };
    services.hooks.sendToClient = [this](const std::string& r) {
        if (protocol_) protocol_->SendToClient(r);
    };
    services.hooks.writePeriodLogLine = [this] { WritePeriodLogLine(); };
    services.hooks.endRun = [this] { EndRun(); };
    services.hooks.now = [] { return TimeOfDay{SecondsSinceMidnight()}; };
    services.showExitDialog = [this] { ShowExitDialog(); };
    if (task_) MarkUnloaded(task_);
    task_ = new TaskWindow(s_, std::move(services));
    task_->show();
    // 11. A model client gets the state of the run at period 0.
    if (!Login().empty() && protocol_) protocol_->SendToClient("VERSION");
    emit runStarted();
}

void Application::WritePeriodLogLine() {
    const std::string err = periodLog_.WritePeriodLogLine(s_, Today());
    if (!err.empty()) prompter_.tell(err, "Data.txt", Icon::Warning);
}

void Application::ShowExitDialog() {
    ShowExitLock(
        s_, prompter_, [this] { EndRun(); }, task_);
}

void Application::EndRun() {
    if (s_.ExitAuthorized == kFalse) {
        if (s_.QuitRequested == kTrue) {
            if (protocol_) protocol_->SendToClient("END_PROGRAM");
            if (link_) link_->Unload();
            EndProgram();
            return;
        }
        if (!Linked()) RunQuestionnaire(s_, prompter_, DatabasePath(), [this] { EndRun(); });
    }
    if (!Linked()) {
        EndProgram();
        return;
    }
}

void Application::Quit() {
    s_.QuitRequested = kTrue;
    EndRun();
}

// --- What the model protocol asks of the program ---

bool Application::LoginScreenLoaded() { return login_ && !IsUnloaded(login_); }
bool Application::TaskWindowLoaded() { return task_ && !IsUnloaded(task_); }

void Application::PerformLoginStart(const std::string& name) {
    if (TaskWindowLoaded()) {
        // A client that connected again while a run is on screen: that run is
        // discarded and start-up begins again with this login.
        const Flag wrap = s_.WrapReplies;
        s_.RestartRequested = kTrue;
        UnloadTaskWindow();
        Main();
        s_.WrapReplies = wrap;
    } else if (!LoginScreenLoaded()) {
        const Flag wrap = s_.WrapReplies;
        Main();
        s_.WrapReplies = wrap;
    }
    login_->txtName->setText(QString::fromStdString(name));
    LoginStart();
}

void Application::PerformDecision(const ModelDecision& d) {
    if (TaskWindowLoaded()) task_->cycle().SubmitDecision(d);
}

Readouts Application::CurrentReadouts() { return TaskWindowLoaded() ? task_->cycle().readouts() : Readouts{}; }

void Application::UnloadLoginScreen() { UnloadLogin(); }

void Application::CompletePendingPeriod() {
    if (TaskWindowLoaded()) task_->cycle().CompletePendingClose();
}

void Application::UnloadTaskWindow() {
    if (!task_) return;
    // A period already reported to the client keeps its log line.
    task_->cycle().CompletePendingClose();
    if (!task_) return;
    TaskWindow* w = task_;
    task_ = nullptr;
    w->close();  // the close request lets it go: RestartRequested is set
    MarkUnloaded(w);
}

void Application::RestartStartup() {
    if (restartPending_) return;
    restartPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (restartPending_) Main();
        },
        Qt::QueuedConnection);
}

void Application::QuitProgram() {
    CompletePendingPeriod();
    if (link_) link_->Unload();
    EndProgram();
}

int RunProgram(Edition edition, const char* name, int argc, char** argv) {
    ChooseHeadlessPlatformIfNoDisplay();
    QApplication app(argc, argv);
    app.setApplicationName(QString::fromLatin1(name));
    app.setQuitOnLastWindowClosed(false);
    ExperimentState state;
    QtPrompter prompter;
    Application program(edition, state, prompter);
    program.Main();
    return app.exec();
}

}  // namespace wendrick
