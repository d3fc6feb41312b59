// The start-up sequence, the login's Start action, EndRun and the restart,
// with real windows on the offscreen platform and a real loopback client.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include "app/Application.h"
#include "link/ModelLink.h"
#include "qtsupport/Toolkit.h"
#include "screens/DemographicsScreen.h"
#include "screens/ExitLockDialog.h"
#include "screens/LoginScreen.h"
#include "screens/TaskWindow.h"
#include "testsupport/Eventually.h"
#include "testsupport/FindWidget.h"
#include "testsupport/FreePort.h"
#include "testsupport/ResultsDbTestSupport.h"
#include "testsupport/ScriptedPrompter.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

using namespace wendrick::ui::login;

QLineEdit* NameBox(QWidget& w) { return Child<QLineEdit>(w, kNameBox); }
QPushButton* StartButton(QWidget& w) { return Child<QPushButton>(w, kStartButton); }
QPushButton* QuitButton(QWidget& w) { return Child<QPushButton>(w, kQuitButton); }

struct Startup : ::testing::Test {
    void SetUp() override {
        qputenv("WENDRICK_LINK_PORT", QByteArray::number(FreePort()));
        WriteFile(dir.file("Setup.txt"), SetupText());
        SetDataDir(QString::fromStdString(dir.path().string()));
        SetEndProgramHandler([this](int status) {
            ++ended;
            exitStatuses.push_back(status);
        });
    }
    void TearDown() override {
        SetEndProgramHandler(nullptr);
        SetDataDir(QString());
    }
    Application& Start(Edition e) {
        app = std::make_unique<Application>(e, state, prompter);
        app->Main();
        return *app;
    }
    // A client connected to the program's link.
    void Connect() {
        client.connectToHost(QHostAddress::LocalHost, LinkPort());
        ASSERT_TRUE(client.waitForConnected(5000));
        ASSERT_TRUE(Eventually([&] { return app->Linked(); }));
    }
    std::string Exchange(const std::string& message) {
        client.write(message.data(), static_cast<qint64>(message.size()));
        client.flush();
        for (int i = 0; i < 500 && !client.canReadLine(); ++i) QTest::qWait(10);
        if (!client.canReadLine()) return "<no reply>";
        return client.readLine().trimmed().toStdString();
    }

    TempDir dir;
    ExperimentState state;
    ScriptedPrompter prompter;
    std::unique_ptr<Application> app;
    QTcpSocket client;
    int ended = 0;
    std::vector<int> exitStatuses;  // of every end of the program
};

TEST_F(Startup, ShowsTheLoginScreenAndLoadsTheLinkOnce) {
    Start(Edition::Wendrick4);
    EXPECT_EQ(CountOpenForms(ui::login::kForm), 1);
    EXPECT_EQ(CountOpenForms("FRMLOGIN"), 1);
    EXPECT_EQ(CountOpenForms(ui::task::kForm), 0);
    ModelLink* link = app->link();
    ASSERT_NE(link, nullptr);
    // wendrick4's login screen offers no input.
    EXPECT_FALSE(NameBox(*app->loginScreen())->isVisibleTo(app->loginScreen()));
    EXPECT_FALSE(StartButton(*app->loginScreen())->isVisibleTo(app->loginScreen()));

    Connect();
    EXPECT_EQ(Exchange("ENTRY-ID m01 VERSION BATCH KELO\n"),
              "(STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1)");
    EXPECT_EQ(state.SubjectId, "m01");
    EXPECT_TRUE(link->wrapsReplies());
    ASSERT_TRUE(Eventually([&] { return CountOpenForms(ui::login::kForm) == 0; }));
    // A BATCH run has no window; its run is under way all the same.
    EXPECT_EQ(CountOpenForms(ui::task::kForm), 0);
    EXPECT_NE(app->run(), nullptr);

    EXPECT_EQ(Exchange("SIMULATION RESET\n"), "(SIMULATION_RESETED)");
    ASSERT_TRUE(Eventually([&] { return CountOpenForms(ui::login::kForm) == 1; }));
    EXPECT_EQ(CountOpenForms(ui::task::kForm), 0);
    EXPECT_EQ(app->link(), link);            // not loaded again
    EXPECT_FALSE(link->wrapsReplies());      // plain again at every start-up
    EXPECT_TRUE(prompter.messages.empty());  // no exit lock on the way out
    EXPECT_EQ(ended, 0);
}

// A BATCH run plays each decision at once: the period is in the state and
// in Data.txt when its report arrives, and no window or timer is involved.
TEST_F(Startup, BatchDecisionPlaysItsPeriodAtOnce) {
    Start(Edition::Wendrick4);
    Connect();
    EXPECT_EQ(Exchange("ENTRY-ID m01 VERSION BATCH\n"), "STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1");
    ASSERT_NE(app->run(), nullptr);
    EXPECT_EQ(app->run()->window(), nullptr);
    EXPECT_TRUE(app->run()->findChildren<QTimer*>().isEmpty());
    const std::string reply = Exchange("DECISION EI 2 UI 2\n");
    EXPECT_EQ(reply.rfind("STATE TIME 1 GOAL 04.00 AMOUNT 04.00 ", 0), 0u) << reply;
    EXPECT_EQ(state.CurrentTrial, 1);
    EXPECT_DOUBLE_EQ(state.AmountInTank / state.UnitScale, 4);  // 2 + 2 gallons
    EXPECT_DOUBLE_EQ(state.TotalBonus, 5.05);
    const std::string log = ReadFile(dir.file("Data.txt"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(Startup, ResetAtTheLoginScreenReadsTheSetupAtTheNextLogin) {
    Start(Edition::Wendrick4);
    Connect();
    EXPECT_EQ(Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
    ASSERT_TRUE(Eventually([&] { return CountOpenForms(ui::login::kForm) == 1; }));
    WriteFile(dir.file("Setup.txt"), SetupText("GoalLinePoisition = 6\r\n"));
    EXPECT_EQ(Exchange("ENTRY-ID m01 VERSION BATCH\n"), "STATE TIME 0 GOAL 06.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1");
}

TEST_F(Startup, MissingSetupFileEndsWithConfigurationFailed) {
    Start(Edition::Wendrick4);
    std::remove(dir.file("Setup.txt").c_str());
    Connect();
    client.write("ENTRY-ID m01 VERSION BATCH\n");
    ASSERT_TRUE(Eventually([&] { return ended == 1; }));
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0].title, "ERROR");
    EXPECT_EQ(prompter.messages[0].text.rfind("Configuration failed", 0), 0u);
    EXPECT_EQ(exitStatuses, std::vector<int>{kExitConfiguration});
}

TEST_F(Startup, UnusableSetupNamesTheKey) {
    WriteFile(dir.file("Setup.txt"), SetupText("MaxTrial = many\r\n"));
    Start(Edition::Wendrick4);
    Connect();
    client.write("ENTRY-ID m01 VERSION BATCH\n");
    ASSERT_TRUE(Eventually([&] { return ended == 1; }));
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0].text.rfind("Configuration failed\n", 0), 0u);
    EXPECT_NE(prompter.messages[0].text.find("MaxTrial"), std::string::npos);
    EXPECT_NE(prompter.messages[0].text.find("many"), std::string::npos);
    EXPECT_EQ(exitStatuses, std::vector<int>{kExitConfiguration});
}

TEST_F(Startup, FailedSetupCheckWithAClientLetsTheRunStart) {
    WriteFile(dir.file("Setup.txt"), SetupText("InitialBackOrder = 10\r\ninFlowDelayValue = 1\r\n"));
    Start(Edition::Wendrick4);
    Connect();
    EXPECT_EQ(Exchange("ENTRY-ID m01 VERSION BATCH\n"), "STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1");
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0].text,
              "Value of inFlowTPAfter or outFlowTPAfter is 1 and your initial Back or Forward orders are not set to 0");
    EXPECT_EQ(ended, 0);
}

// A message box that a login puts up runs a nested event loop. What the
// client sends meanwhile is read at once and handled once the login is done;
// a client that leaves meanwhile is noticed at once, and the refused setup
// then ends the program as it does without a client.
TEST_F(Startup, WhileALoginsMessageIsUpTheLinkStillListens) {
    WriteFile(dir.file("Setup.txt"), SetupText("InitialBackOrder = 10\r\ninFlowDelayValue = 1\r\n"));
    Start(Edition::Wendrick4);
    Connect();
    prompter.onAsk = [&](const ScriptedPrompter::Message&) {
        client.write("DECISION UI 1\n");
        client.flush();
        QTest::qWait(200);  // the message is up
    };
    EXPECT_EQ(Exchange("ENTRY-ID m01 VERSION BATCH\n"), "STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1");
    for (int i = 0; i < 500 && !client.canReadLine(); ++i) QTest::qWait(10);
    ASSERT_TRUE(client.canReadLine());
    EXPECT_EQ(client.readLine().left(13).toStdString(), "STATE TIME 1 ");
    EXPECT_EQ(state.CurrentTrial, 1);

    // A reset, a new login whose message is up when the client leaves.
    EXPECT_EQ(Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
    bool linkedAfterLeaving = true;
    prompter.onAsk = [&](const ScriptedPrompter::Message&) {
        client.disconnectFromHost();
        linkedAfterLeaving = !Eventually([&] { return !app->Linked(); });
    };
    client.write("ENTRY-ID m02 VERSION BATCH\n");
    client.flush();
    ASSERT_TRUE(Eventually([&] { return ended == 1; }));
    EXPECT_FALSE(linkedAfterLeaving);
    EXPECT_EQ(exitStatuses, std::vector<int>{kExitConfiguration});
}

TEST_F(Startup, Wendrick3ParticipantLoginAndQuit) {
    CreateResultsDb(dir.file("Lorvane.mdb"));
    Start(Edition::Wendrick3);
    LoginScreen* login = app->loginScreen();
    // A name of blanks leaves Start disabled; Enter then does nothing.
    QTest::keyClicks(NameBox(*login), "   ");
    EXPECT_FALSE(StartButton(*login)->isEnabled());
    QTest::keyClick(NameBox(*login), Qt::Key_Return);
    EXPECT_EQ(CountOpenForms(ui::task::kForm), 0);
    // Quit ends the program without the questionnaire.
    QuitButton(*login)->click();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(exitStatuses, std::vector<int>{kExitNormal});
    EXPECT_TRUE(prompter.messages.empty());
}

// Answers the demographics screen as soon as it is shown: Begin with the
// answers, or Cancel.
void AnswerDemographics(bool begin) {
    QTimer::singleShot(0, [begin] {
        DemographicsScreen* screen = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == ui::demographics::kForm && w->isVisible())
                screen = qobject_cast<DemographicsScreen*>(w);
        if (!screen) {
            AnswerDemographics(begin);  // not shown yet: look again
            return;
        }
        namespace names = wendrick::ui::demographics;
        if (!begin) {
            Child<QPushButton>(*screen, names::kCancelButton)->click();
            return;
        }
        QTest::keyClicks(Child<QLineEdit>(*screen, names::kAgeBox), "25");
        Child<QRadioButton>(*screen, names::kMaleOption)->click();
        auto* major = Child<QComboBox>(*screen, names::kMajorBox);
        major->setCurrentIndex(major->findText("Psychology"));
        Child<QPushButton>(*screen, names::kBeginButton)->click();
    });
}

// A model's refused login leaves its name in wendrick3's name box, shown as
// the 8-bit text it is; a participant who starts with it unchanged runs under
// the name's own bytes, one who types on under the text as shown, in UTF-8.
TEST_F(Startup, Wendrick3NameBoxKeepsAn8BitNameAsItCame) {
    struct Case {
        const char* name;
        const char* typed;
        std::string subject;
    } cases[] = {
        {"unchanged", "", "Jos\xe9"},
        {"typed on", "x", "Jos\xc3\xa9x"},
    };
    CreateResultsDb(dir.file("Lorvane.mdb"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(Edition::Wendrick3);
        Connect();
        EXPECT_EQ(Exchange("ENTRY-ID Jos\xe9 VERSION batch\n").rfind("Bad login. Format: ", 0), 0u);
        LoginScreen* login = app->loginScreen();
        EXPECT_EQ(NameBox(*login)->text(), QStringLiteral("Jos\u00e9"));
        client.disconnectFromHost();
        ASSERT_TRUE(Eventually([&] { return !app->Linked(); }));
        NameBox(*login)->end(false);
        QTest::keyClicks(NameBox(*login), c.typed);
        AnswerDemographics(false);
        StartButton(*login)->click();
        EXPECT_EQ(state.SubjectId, c.subject);
        app.reset();
    }
}

TEST_F(Startup, Wendrick3ParticipantRunThroughTheDemographics) {
    CreateResultsDb(dir.file("Lorvane.mdb"));
    Start(Edition::Wendrick3);
    LoginScreen* login = app->loginScreen();
    QTest::keyClicks(NameBox(*login), "  p17 ");
    EXPECT_TRUE(StartButton(*login)->isEnabled());

    // Cancel brings back the login screen with the name still there, selected.
    AnswerDemographics(false);
    QTest::keyClick(NameBox(*login), Qt::Key_Return);
    EXPECT_EQ(state.SubjectId, "p17");
    EXPECT_EQ(CountOpenForms(ui::task::kForm), 0);
    ASSERT_EQ(app->loginScreen(), login);
    EXPECT_TRUE(login->isVisible());
    EXPECT_EQ(NameBox(*login)->selectedText(), "  p17 ");

    // Start again reads the setup file again; Begin records and starts the run.
    WriteFile(dir.file("Setup.txt"), SetupText("MaxTrial = 2\r\n"));
    AnswerDemographics(true);
    StartButton(*login)->click();
    EXPECT_EQ(state.MaxTrial, 2);
    ASSERT_TRUE(Eventually([&] { return CountOpenForms(ui::task::kForm) == 1; }));
    EXPECT_EQ(CountOpenForms(ui::login::kForm), 0);
    EXPECT_EQ(state.Version, "");
    const auto rows = ReadRows(dir.file("Lorvane.mdb"), "datSubject");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].text, "p17");

    // Two periods on Submit; after the last the run ends: without a display
    // the questionnaire is skipped and the program ends.
    auto* submit = app->taskWindow()->findChild<QPushButton*>(QLatin1String(ui::task::kSubmitButton));
    ASSERT_NE(submit, nullptr);
    submit->click();
    ASSERT_TRUE(Eventually([&] { return submit->isEnabled(); }, 10000));
    EXPECT_EQ(ended, 0);
    submit->click();
    ASSERT_TRUE(Eventually([&] { return ended == 1; }, 10000));
    EXPECT_EQ(state.CurrentTrial, 2);
    EXPECT_EQ(exitStatuses, std::vector<int>{kExitNormal});
    const std::string log = ReadFile(dir.file("Data.txt"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
}

// The failure ends of a participant's run end the program with a status that
// is not 0: a setup refused by the setup check, a database write the
// participant will not retry.
TEST_F(Startup, Wendrick3FailureEndsHaveTheirExitStatus) {
    struct Case {
        const char* name;
        std::string setup;
        bool database;
        int status;
    } cases[] = {
        {"setup check", SetupText("InitialBackOrder = 10\r\ninFlowDelayValue = 1\r\n"), true, kExitConfiguration},
        {"database refused", SetupText(), false, kExitDatabase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exitStatuses.clear();
        prompter.messages.clear();
        WriteFile(dir.file("Setup.txt"), c.setup);
        std::remove(dir.file("Lorvane.mdb").c_str());
        CreateResultsDb(dir.file("Lorvane.mdb"));
        prompter.answers = {Answer::No};  // no retry of the database write
        Start(Edition::Wendrick3);
        if (!c.database) std::remove(dir.file("Lorvane.mdb").c_str());  // gone after the start-up check
        QTest::keyClicks(NameBox(*app->loginScreen()), "p17");
        AnswerDemographics(true);
        StartButton(*app->loginScreen())->click();
        ASSERT_TRUE(Eventually([&] { return !exitStatuses.empty(); }, 10000));
        EXPECT_EQ(exitStatuses.front(), c.status);
        app.reset();
    }
}

TEST_F(Startup, EndRunWithoutAClientEndsTheProgram) {
    Start(Edition::Wendrick4);
    app->EndRun();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(exitStatuses, std::vector<int>{kExitNormal});
}

TEST_F(Startup, EndRunWithAClientChangesNothing) {
    Start(Edition::Wendrick4);
    Connect();
    app->EndRun();
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(CountOpenForms(ui::login::kForm), 1);
}

// A model's BATCH run has no window; a participant's run that follows it in
// the same wendrick3 process is shown all the same, and the log keeps the run
// mode the last login set.
TEST_F(Startup, Wendrick3ParticipantRunAfterAModelBatchRunIsShown) {
    CreateResultsDb(dir.file("Lorvane.mdb"));
    Start(Edition::Wendrick3);
    Connect();
    EXPECT_EQ(Exchange("ENTRY-ID m01 VERSION BATCH\n"), "STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1");
    ASSERT_NE(app->run(), nullptr);
    EXPECT_EQ(app->taskWindow(), nullptr);
    EXPECT_EQ(Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
    ASSERT_TRUE(Eventually([&] { return CountOpenForms(ui::login::kForm) == 1; }));
    client.disconnectFromHost();
    ASSERT_TRUE(Eventually([&] { return !app->Linked(); }));

    LoginScreen* login = app->loginScreen();
    QTest::keyClicks(NameBox(*login), "p18");
    AnswerDemographics(true);
    StartButton(*login)->click();
    ASSERT_TRUE(Eventually([&] { return CountOpenForms(ui::task::kForm) == 1; }));
    QTest::qWait(50);  // a hidden run's window would hide itself by now
    ASSERT_NE(app->taskWindow(), nullptr);
    EXPECT_TRUE(app->taskWindow()->isVisible());
    EXPECT_EQ(state.Version, "BATCH");
}

// An exit authorized while a client was linked belongs to that run: a later
// run's end without a client still goes to the questionnaire (skipped only
// for want of a display here, which it says).
TEST_F(Startup, AnExitAuthorizedInAnEarlierRunDoesNotSkipTheQuestionnaire) {
    Start(Edition::Wendrick4);
    Connect();
    EXPECT_EQ(Exchange("ENTRY-ID m01 VERSION NONBATCH\n"),
              "(STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1)");
    ASSERT_NE(app->taskWindow(), nullptr);
    // The window's close request: the exit lock confirms itself, EndRun
    // returns (a client is linked) and the dialog stays; Cancel closes it.
    bool confirmedWhileLinked = false;
    QTimer cancel;
    QObject::connect(&cancel, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<ExitLockDialog*>(w); d && d->isVisible() && d->confirmed()) {
                confirmedWhileLinked = true;
                Child<QPushButton>(*d, ui::exitlock::kCancelButton)->click();
            }
    });
    cancel.start(5);
    EXPECT_FALSE(app->taskWindow()->close());
    cancel.stop();
    ASSERT_TRUE(confirmedWhileLinked);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(Exchange("SIMULATION RESET\n"), "(SIMULATION_RESETED)");
    ASSERT_TRUE(Eventually([&] { return CountOpenForms(ui::login::kForm) == 1; }));
    EXPECT_EQ(Exchange("ENTRY-ID m02 VERSION BATCH\n"), "STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1");
    client.disconnectFromHost();
    ASSERT_TRUE(Eventually([&] { return !app->Linked(); }));
    ::testing::internal::CaptureStderr();
    app->EndRun();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the questionnaire cannot be answered"), std::string::npos) << err;
    EXPECT_EQ(ended, 1);
}

// A model client's login puts its name into the login screen's name box
// before the login is checked: a refused login leaves it there too.
struct ClientName : Startup, ::testing::WithParamInterface<Edition> {};

TEST_P(ClientName, StandsInTheNameBoxEvenWhenTheLoginIsRefused) {
    CreateResultsDb(dir.file("Lorvane.mdb"));  // wendrick3 checks it at start
    Start(GetParam());
    Connect();
    EXPECT_EQ(Exchange("ENTRY-ID m01 VERSION SOMETIMES\n").rfind("Bad login. Format: ", 0), 0u);
    ASSERT_EQ(CountOpenForms(ui::login::kForm), 1);
    EXPECT_EQ(NameBox(*app->loginScreen())->text(), "m01");
    EXPECT_EQ(app->Login(), "");
}
INSTANTIATE_TEST_SUITE_P(BothEditions, ClientName, ::testing::Values(Edition::Wendrick4, Edition::Wendrick3));

// A link that fails (here a message left unfinished past its time limit)
// shows its message while the client is still linked; the client is dropped
// after the message, and the link listens again.
TEST_F(Startup, LinkFailureIsShownBeforeTheClientIsDropped) {
    Start(Edition::Wendrick4);
    Connect();
    bool linkedWhileShown = false;
    prompter.onAsk = [&](const ScriptedPrompter::Message&) { linkedWhileShown = app->Linked(); };
    client.write("ENTRY-ID m0");
    client.flush();
    auto* timer = Child<QTimer>(*app->link(), "tmrMsg");
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(Eventually([&] { return timer->isActive(); }));
    timer->start(0);  // the time limit, without waiting for it
    ASSERT_TRUE(Eventually([&] { return !prompter.messages.empty(); }));
    EXPECT_EQ(prompter.messages[0].text, "Got *ENTRY-ID m0* with end character ascii value 48");
    EXPECT_TRUE(linkedWhileShown);
    EXPECT_FALSE(app->Linked());
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, LinkPort());
    ASSERT_TRUE(second.waitForConnected(5000));
    EXPECT_TRUE(Eventually([&] { return app->Linked(); }));
}

}  // namespace
