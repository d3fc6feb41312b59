// Every way a run can end leaves its end line in the run ledger, and every
// period line of Data.txt lies between the log sizes of exactly one run's
// start and end. Model-client endings use the real programs over loopback;
// the participant's endings (closing the window, the exit key, a refused
// setup, a new login over a participant run) use the program in process on
// the offscreen platform.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <fstream>
#include <functional>

#include "app/Application.h"
#include "link/ModelLink.h"
#include "qtsupport/Toolkit.h"
#include "recording/RunLedger.h"
#include "screens/DemographicsScreen.h"
#include "screens/ExitLockDialog.h"
#include "screens/LoginScreen.h"
#include "screens/TaskWindow.h"
#include "testsupport/Eventually.h"
#include "testsupport/FindWidget.h"
#include "testsupport/ProgramUnderTest.h"
#include "testsupport/ResultsDbTestSupport.h"
#include "testsupport/ScriptedPrompter.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

// The program in this process, on its own data folder and link port. The
// end of the program is recorded, and closes an exit dialog that waits for it.
struct InProcess {
    InProcess(const std::string& dir, Edition edition) {
        qputenv("WENDRICK_LINK_PORT", QByteArray::number(FreePort()));
        SetDataDir(QString::fromStdString(dir));
        SetEndProgramHandler([this](int code) {
            ++ended;
            endCode = code;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == ui::exitlock::kForm && w->isVisible()) w->close();
        });
        // Participant periods without the two-second display waits.
        state.EnvDelayInterval = state.UserDelayInterval = 1;
        app = std::make_unique<Application>(edition, state, prompter);
        app->Main();
    }
    ~InProcess() {
        app.reset();
        SetEndProgramHandler(nullptr);
        SetDataDir(QString());
    }
    // A wendrick3 participant logs in and passes the demographics.
    void StartParticipant(const QString& name) {
        QTimer::singleShot(0, [] { AnswerDemographics(true); });
        QTest::keyClicks(Child<QLineEdit>(*app->loginScreen(), ui::login::kNameBox), name);
        Child<QPushButton>(*app->loginScreen(), ui::login::kStartButton)->click();
    }
    // Begin with answers, or Cancel, as soon as the demographics are shown.
    static void AnswerDemographics(bool begin) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<DemographicsScreen*>(w); d && d->isVisible()) {
                namespace names = ui::demographics;
                if (!begin) {
                    Child<QPushButton>(*d, names::kCancelButton)->click();
                    return;
                }
                QTest::keyClicks(Child<QLineEdit>(*d, names::kAgeBox), "25");
                Child<QRadioButton>(*d, names::kMaleOption)->click();
                auto* major = Child<QComboBox>(*d, names::kMajorBox);
                major->setCurrentIndex(major->findText("Psychology"));
                Child<QPushButton>(*d, names::kBeginButton)->click();
                return;
            }
        QTimer::singleShot(5, [begin] { AnswerDemographics(begin); });  // not shown yet
    }
    QPushButton* Submit() { return app->taskWindow()->findChild<QPushButton*>(QLatin1String(ui::task::kSubmitButton)); }
    bool PlayPeriod() {
        QPushButton* submit = Submit();
        const int before = state.CurrentTrial;
        submit->click();
        return Eventually([&] { return state.CurrentTrial == before + 1 && submit->isEnabled(); }, 10000);
    }

    ExperimentState state;
    ScriptedPrompter prompter;
    std::unique_ptr<Application> app;
    int ended = 0;
    int endCode = -1;
};

struct Ending {
    const char* name;
    RunEnding ending;
    long periods;
    const char* subject;
    const char* program;
    std::function<void(const std::string& dir)> drive;
};

// The line starts of Data.txt with their Subject, the header left out.
std::vector<std::pair<std::uint64_t, std::string>> PeriodLines(const std::string& path) {
    const std::string text = ReadFile(path);
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        const std::string line = text.substr(at, end - at);
        if (line.rfind("Subject\t", 0) != 0) lines.emplace_back(at, line.substr(0, line.find('\t')));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return lines;
}

void CheckLedger(const std::string& dir, const Ending& want) {
    std::ifstream in(dir + "/Runs.txt", std::ios::binary);
    ASSERT_TRUE(in) << "no Runs.txt";
    const LedgerContents ledger = ReadRunLedger(in, "Runs.txt");
    ASSERT_EQ(ledger.error, "");
    EXPECT_TRUE(ledger.warnings.empty());
    ASSERT_GE(ledger.entries.size(), 2u);
    EXPECT_EQ(ReadFile(dir + "/Runs.txt").rfind(RunLedgerHeaderLine() + "\r\n", 0), 0u);

    // The last line ends the run in question.
    const RunLedgerLine& end = ledger.entries.back().line;
    EXPECT_FALSE(end.isStart);
    EXPECT_STREQ(RunEndingText(end.ending), RunEndingText(want.ending));
    EXPECT_EQ(end.periods, want.periods);
    EXPECT_EQ(end.id.subject, want.subject);
    EXPECT_EQ(end.id.program, want.program);
    EXPECT_EQ(end.id.runId.size(), 32u);

    // Each start has one end; the period lines between their log sizes are
    // the run's lines, and no period line is left over.
    const auto lines = PeriodLines(dir + "/Data.txt");
    std::vector<bool> mapped(lines.size(), false);
    for (const LedgerEntry& s : ledger.entries) {
        if (!s.line.isStart) continue;
        EXPECT_EQ(s.line.setup[0], "2") << "MaxTrial in force";
        const RunLedgerLine* e = nullptr;
        for (const LedgerEntry& x : ledger.entries)
            if (!x.line.isStart && x.line.id.runId == s.line.id.runId) {
                EXPECT_EQ(e, nullptr) << "two ends for one run";
                e = &x.line;
            }
        ASSERT_NE(e, nullptr) << "run without an end";
        long inRange = 0;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].first >= s.line.dataBytes && lines[i].first < e->dataBytes) {
                EXPECT_FALSE(mapped[i]);
                EXPECT_EQ(lines[i].second, s.line.id.subject);
                mapped[i] = true;
                ++inRange;
            }
        EXPECT_EQ(inRange, e->periods);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(mapped[i]) << "Data.txt line of no run at " << i;
}

const std::string kMaxTrial2 = "MaxTrial = 2\r\n";

// A wendrick4 run of one BATCH period, driven over loopback; `finish` ends it.
std::function<void(const std::string&)> ModelRun(std::function<void(ProgramUnderTest&, Client&)> finish) {
    return [finish](const std::string& dir) {
        ProgramUnderTest program("wendrick4", dir);
        Client c = program.Connect();
        const std::string login = c.Exchange("ENTRY-ID m01 VERSION BATCH\n");
        ASSERT_EQ(login.rfind("STATE TIME 0", 0), 0u) << login;
        const std::string first = c.Exchange("DECISION UI 1 UO 0\n");
        ASSERT_EQ(first.rfind("STATE TIME 1", 0), 0u) << first;
        finish(program, c);
    };
}

TEST(RunEndings, EachEndingIsRecordedAndEveryPeriodMapsToItsRun) {
    const Ending endings[] = {
        {"completed", RunEnding::Completed, 2, "m01", "wendrick4", ModelRun([](ProgramUnderTest& p, Client& c) {
             EXPECT_EQ(c.Exchange("DECISION UI 0 UO 0\n").rfind("STATE TIME 2", 0), 0u);
             EXPECT_EQ(c.Exchange("DECISION UI 0 UO 0\n"), "END_PROGRAM");
             c.Send("QUIT\n");
             EXPECT_EQ(p.WaitForExit(), 0);
         })},
        {"reset by the client", RunEnding::Reset, 1, "m01", "wendrick4", ModelRun([](ProgramUnderTest& p, Client& c) {
             EXPECT_EQ(c.Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
             c.Send("QUIT\n");
             EXPECT_EQ(p.WaitForExit(), 0);
         })},
        {"QUIT", RunEnding::Quit, 1, "m01", "wendrick4", ModelRun([](ProgramUnderTest& p, Client& c) {
             c.Send("QUIT\n");
             EXPECT_EQ(p.WaitForExit(), 0);
         })},
        {"client lost", RunEnding::ClientLost, 1, "m01", "wendrick4", ModelRun([](ProgramUnderTest& p, Client& c) {
             c.Close();
             Client again = p.Connect();
             again.Send("QUIT\n");
             EXPECT_EQ(p.WaitForExit(), 0);
         })},
        {"client lost in the middle of a NONBATCH period", RunEnding::ClientLost, 1, "m01", "wendrick4",
         [](const std::string& dir) {
             ProgramUnderTest program("wendrick4", dir);
             Client c = program.Connect();
             ASSERT_EQ(c.Exchange("ENTRY-ID m01 VERSION NONBATCH\n").rfind("(STATE TIME 0", 0), 0u);
             c.Send("DECISION UI 1 UO 0\n");  // its flows are shown for seconds
             ASSERT_TRUE(c.TakenIn());
             c.Close();
             // The period is played out and the run's end follows its line.
             const auto ledgerLines = [&] {
                 const std::string t = ReadFile(dir + "/Runs.txt");
                 return std::count(t.begin(), t.end(), '\n');
             };
             for (int i = 0; i < 400 && ledgerLines() < 3; ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(25));
             Client again = program.Connect();
             again.Send("QUIT\n");
             EXPECT_EQ(program.WaitForExit(), 0);
         }},
        {"SIGTERM", RunEnding::Signal, 1, "m01", "wendrick4", ModelRun([](ProgramUnderTest& p, Client&) {
             p.Signal(SIGTERM);
             EXPECT_EQ(p.WaitForExit(), 0);  // a clean stop is a normal end
         })},
        {"SIGINT", RunEnding::Signal, 1, "m01", "wendrick4", ModelRun([](ProgramUnderTest& p, Client&) {
             p.Signal(SIGINT);  // Ctrl+C in a terminal
             EXPECT_EQ(p.WaitForExit(), 0);
         })},
        {"window closed", RunEnding::WindowClosed, 1, "p01", "wendrick3",
         [](const std::string& dir) {
             InProcess program(dir, Edition::Wendrick3);
             program.StartParticipant("p01");
             ASSERT_TRUE(Eventually([&] { return CountOpenForms(ui::task::kForm) == 1; }));
             ASSERT_TRUE(program.PlayPeriod());
             program.app->taskWindow()->close();
             EXPECT_EQ(program.ended, 1);
         }},
        {"exit lock", RunEnding::ExitLock, 1, "p01", "wendrick3",
         [](const std::string& dir) {
             InProcess program(dir, Edition::Wendrick3);
             program.StartParticipant("p01");
             ASSERT_TRUE(Eventually([&] { return CountOpenForms(ui::task::kForm) == 1; }));
             ASSERT_TRUE(program.PlayPeriod());
             program.prompter.answers.push_back(Answer::Yes);  // "Are you sure you want to exit?"
             QKeyEvent ctrlX(QEvent::KeyPress, Qt::Key_X, Qt::ControlModifier, QString(QChar(24)));
             QApplication::sendEvent(program.Submit(), &ctrlX);
             EXPECT_EQ(program.ended, 1);
         }},
        {"setup check failed", RunEnding::SetupCheckFailed, 0, "p01", "wendrick3",
         [](const std::string& dir) {
             WriteFile(dir + "/Setup.txt", SetupText(kMaxTrial2 + "InitialBackOrder = 10\r\ninFlowDelayValue = 1\r\n"));
             InProcess program(dir, Edition::Wendrick3);
             // The program ends here; in this process the login goes on to the
             // demographics, which are cancelled.
             QTimer::singleShot(0, [] { InProcess::AnswerDemographics(false); });
             QTest::keyClicks(Child<QLineEdit>(*program.app->loginScreen(), ui::login::kNameBox), "p01");
             Child<QPushButton>(*program.app->loginScreen(), ui::login::kStartButton)->click();
             EXPECT_EQ(program.ended, 1);
         }},
        {"replaced by a new login", RunEnding::Relogin, 1, "p01", "wendrick3",
         [](const std::string& dir) {
             InProcess program(dir, Edition::Wendrick3);
             program.StartParticipant("p01");
             ASSERT_TRUE(Eventually([&] { return CountOpenForms(ui::task::kForm) == 1; }));
             ASSERT_TRUE(program.PlayPeriod());
             QTcpSocket client;
             client.connectToHost(QHostAddress::LocalHost, LinkPort());
             ASSERT_TRUE(client.waitForConnected(5000));
             client.write("ENTRY-ID m02 VERSION BATCH\n");
             ASSERT_TRUE(Eventually([&] { return program.state.SubjectId == "m02"; }));
             // The model's run is left open; the participant's end line
             // comes just before its start line (checked below).
         }},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        TempDir dir;
        WriteFile(dir.file("Setup.txt"), SetupText(kMaxTrial2));
        CreateResultsDb(dir.file("Lorvane.mdb"));
        e.drive(dir.path().string());
        if (e.ending == RunEnding::Relogin) {
            // The model's run that replaced it is still open: check the
            // participant's run, the one before it.
            std::ifstream in(dir.file("Runs.txt"), std::ios::binary);
            const LedgerContents ledger = ReadRunLedger(in, "Runs.txt");
            ASSERT_EQ(ledger.entries.size(), 3u);
            const RunLedgerLine& end = ledger.entries[1].line;
            EXPECT_FALSE(end.isStart);
            EXPECT_STREQ(RunEndingText(end.ending), "relogin");
            EXPECT_EQ(end.periods, 1);
            EXPECT_EQ(end.id.subject, "p01");
            EXPECT_TRUE(ledger.entries[2].line.isStart);
            EXPECT_EQ(ledger.entries[2].line.id.subject, "m02");
            EXPECT_EQ(ledger.entries[2].line.dataBytes, end.dataBytes);
            continue;
        }
        CheckLedger(dir.path().string(), e);
    }
}

// A run ledger that cannot be written is shown in a box for a participant's
// run, but never while a model client is linked: neither the end line of the
// participant's run a model login replaces nor the lines of the model's run
// hold up the login with a box.
TEST(RunEndings, AnUnwritableLedgerHoldsUpNoModelLogin) {
    TempDir dir;
    WriteFile(dir.file("Setup.txt"), SetupText(kMaxTrial2));
    CreateResultsDb(dir.file("Lorvane.mdb"));
    ::mkdir(dir.file("Runs.txt").c_str(), 0755);
    InProcess program(dir.path().string(), Edition::Wendrick3);
    const auto ledgerBoxes = [&] {
        return std::count_if(program.prompter.messages.begin(), program.prompter.messages.end(),
                             [](const ScriptedPrompter::Message& m) { return m.title == "Runs.txt"; });
    };
    program.StartParticipant("p01");
    ASSERT_TRUE(Eventually([&] { return CountOpenForms(ui::task::kForm) == 1; }));
    ASSERT_EQ(ledgerBoxes(), 1);  // the participant's start line
    EXPECT_NE(program.prompter.messages.back().text.find(dir.file("Runs.txt")), std::string::npos);
    ASSERT_TRUE(program.PlayPeriod());

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, LinkPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write("ENTRY-ID m02 VERSION BATCH\n");
    ASSERT_TRUE(Eventually([&] { return client.canReadLine(); }));
    EXPECT_EQ(client.readLine().trimmed().toStdString(),
              "STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1");
    client.write("DECISION UI 1\n");
    ASSERT_TRUE(Eventually([&] { return client.canReadLine(); }));
    EXPECT_EQ(client.readLine().left(13).toStdString(), "STATE TIME 1 ");
    client.write("SIMULATION RESET\n");
    ASSERT_TRUE(Eventually([&] { return client.canReadLine(); }));
    EXPECT_EQ(ledgerBoxes(), 1);
}

TEST(RunEndings, Wendrick3WithoutItsDatabaseStopsBeforeTheLoginScreen) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* says;
        bool namesInit;  // the message names the command that makes a database
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, "is missing", true},
        {"not a database", [](const std::string& p) { WriteFile(p, "Microsoft Jet DB... not SQLite at all, sorry"); },
         "is not a database", false},
        {"without its tables", [](const std::string& p) { WriteFile(p, ""); }, "lacks table datSubject", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir.file("Setup.txt"), SetupText());
        const std::string db = dir.file("Lorvane.mdb");
        c.make(db);
        InProcess program(dir.path().string(), Edition::Wendrick3);
        EXPECT_EQ(program.ended, 1);
        EXPECT_NE(program.endCode, 0);
        ASSERT_EQ(program.prompter.messages.size(), 1u);
        EXPECT_EQ(program.prompter.messages[0].title, "ERROR");
        EXPECT_NE(program.prompter.messages[0].text.find("The results database " + db + " " + c.says),
                  std::string::npos)
            << program.prompter.messages[0].text;
        // Only a missing database is one that init would make (it keeps a file that is there).
        EXPECT_EQ(program.prompter.messages[0].text.find("wendrick-export --init " + dir.path().string()) !=
                      std::string::npos,
                  c.namesInit)
            << program.prompter.messages[0].text;
        // No login screen, so no participant reaches the demographics.
        EXPECT_EQ(CountOpenForms(ui::login::kForm), 0);
        EXPECT_EQ(CountOpenForms(ui::demographics::kForm), 0);
        EXPECT_EQ(program.app->link(), nullptr);
    }
}

}  // namespace
