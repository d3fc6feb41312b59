// A run a model client drives is the model's alone: the task window's entry
// shows its decisions and plays nothing typed, during the run and after its
// client is lost; a client lost in the middle of a shown period ends the run
// at once, with that period played out and logged inside the run. The
// program in process on the offscreen platform, with a real loopback client.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpSocket>
#include <QTest>
#include <fstream>

#include "app/Application.h"
#include "link/ModelLink.h"
#include "qtsupport/Toolkit.h"
#include "recording/RunLedger.h"
#include "screens/TaskWindow.h"
#include "testsupport/Eventually.h"
#include "testsupport/FindWidget.h"
#include "testsupport/FreePort.h"
#include "testsupport/ScriptedPrompter.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

const char* kInitial = "STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1";

// wendrick4 in this process on its own data folder (MaxTrial 2) and link
// port, with a loopback client connected.
struct ModelRun {
    ModelRun() {
        qputenv("WENDRICK_LINK_PORT", QByteArray::number(FreePort()));
        WriteFile(dir.file("Setup.txt"), SetupText("MaxTrial = 2\r\n"));
        SetDataDir(QString::fromStdString(dir.path().string()));
        SetEndProgramHandler([this](int) { ++ended; });
        app = std::make_unique<Application>(Edition::Wendrick4, state, prompter);
        app->Main();
        client.connectToHost(QHostAddress::LocalHost, LinkPort());
        EXPECT_TRUE(client.waitForConnected(5000));
        EXPECT_TRUE(Eventually([&] { return app->Linked(); }));
    }
    ~ModelRun() {
        client.abort();
        app.reset();
        SetEndProgramHandler(nullptr);
        SetDataDir(QString());
    }
    // A NONBATCH login; its display waits then set to `envMs` and `userMs`.
    void LogIn(int envMs, int userMs) {
        ASSERT_EQ(Exchange("ENTRY-ID m01 VERSION NONBATCH\n"), kInitial);
        ASSERT_NE(app->taskWindow(), nullptr);
        state.EnvDelayInterval = envMs;
        state.UserDelayInterval = userMs;
    }
    void Send(const std::string& message) {
        client.write(message.data(), static_cast<qint64>(message.size()));
        client.flush();
    }
    std::string Exchange(const std::string& message) {
        Send(message);
        if (!Eventually([&] { return client.canReadLine(); }, 20000)) return "<no reply>";
        // wendrick4 wraps a NONBATCH run's replies in parentheses.
        std::string line = client.readLine().trimmed().toStdString();
        if (line.size() >= 2 && line.front() == '(' && line.back() == ')') line = line.substr(1, line.size() - 2);
        return line;
    }
    QLineEdit* Inflow() { return Child<QLineEdit>(*app->taskWindow(), ui::task::kInflowBox); }
    QPushButton* Submit() { return Child<QPushButton>(*app->taskWindow(), ui::task::kSubmitButton); }
    PeriodCycle& Cycle() { return *app->run()->cycle(); }

    // Everything a person at the keyboard could do to play a period: type a
    // decision, press Enter in the box, click Submit. None of it opens one.
    void TryToPlayByHand() {
        QTest::keyClicks(Inflow(), "7");
        QTest::keyClick(Inflow(), Qt::Key_Return);
        Submit()->click();
        QTest::keyClick(Submit(), Qt::Key_Return);
        Cycle().Submit();  // the window's Submit, by whatever road it comes
        EXPECT_EQ(Cycle().state(), CycleState::Idle);
        EXPECT_EQ(Cycle().heldSubmits(), 0u);
        EXPECT_EQ(Inflow()->text().toStdString(), "0");
    }

    LedgerContents Ledger() {
        std::ifstream in(dir.file("Runs.txt"), std::ios::binary);
        return ReadRunLedger(in, "Runs.txt");
    }
    bool RunEnded() { return Ledger().entries.size() == 2; }
    // Where each period line of Data.txt begins (the header left out).
    std::vector<std::uint64_t> PeriodLineStarts() {
        const std::string text = ReadFile(dir.file("Data.txt"));
        std::vector<std::uint64_t> starts;
        for (std::size_t at = 0; at < text.size();) {
            if (text.compare(at, 8, "Subject\t") != 0) starts.push_back(at);
            const std::size_t end = text.find("\r\n", at);
            if (end == std::string::npos) break;
            at = end + 2;
        }
        return starts;
    }

    TempDir dir;
    ExperimentState state;
    ScriptedPrompter prompter;
    std::unique_ptr<Application> app;
    QTcpSocket client;
    int ended = 0;
};

TEST(ModelRun, TypedEntryPlaysNothingDuringTheRunNorAfterItsClientIsLost) {
    ModelRun p;
    p.LogIn(1, 1);
    EXPECT_TRUE(p.Inflow()->isReadOnly());
    EXPECT_FALSE(p.Submit()->isEnabled());
    p.TryToPlayByHand();
    EXPECT_EQ(p.state.CurrentTrial, 0);
    EXPECT_TRUE(p.PeriodLineStarts().empty());

    // The model's next reply is its own period, from its own decision.
    EXPECT_EQ(p.Exchange("DECISION UI 2 UO 1\n").rfind("STATE TIME 1 ", 0), 0u);
    ASSERT_TRUE(Eventually([&] { return p.Cycle().state() == CycleState::Idle; }));
    EXPECT_DOUBLE_EQ(p.state.UserInflow[1], 2);
    EXPECT_DOUBLE_EQ(p.state.UserOutflow[1], 1);
    EXPECT_EQ(p.PeriodLineStarts().size(), 1u);
    EXPECT_FALSE(p.Submit()->isEnabled());
    p.TryToPlayByHand();
    EXPECT_EQ(p.state.CurrentTrial, 1);

    // The client goes: its run ends, and typing does not carry it on.
    p.client.disconnectFromHost();
    ASSERT_TRUE(Eventually([&] { return p.RunEnded(); }));
    EXPECT_STREQ(RunEndingText(p.Ledger().entries[1].line.ending), "client-lost");
    ASSERT_NE(p.app->taskWindow(), nullptr);
    p.TryToPlayByHand();
    EXPECT_EQ(p.state.CurrentTrial, 1);
    EXPECT_EQ(p.PeriodLineStarts().size(), 1u);
    EXPECT_EQ(p.ended, 0);
}

// The client goes while a period's flows are still on show: the period is
// played out at once, its line written before the run's end line.
TEST(ModelRun, AClientLostMidPeriodLeavesThePeriodInsideItsRun) {
    constexpr int kLong = 600000;  // a display wait that does not end within the test
    struct Case {
        const char* name;
        int envMs, userMs;
        bool lastPeriod;  // lost during period 2 of 2, after period 1 was played
        CycleState lostIn;
        const char* ending;
    };
    const Case cases[] = {
        {"environment display", kLong, 1, false, CycleState::EnvironmentShown, "client-lost"},
        {"user-flow display", 1, kLong, false, CycleState::UserFlowsShown, "client-lost"},
        {"last period", 1, kLong, true, CycleState::UserFlowsShown, "completed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelRun p;
        p.LogIn(1, 1);
        if (c.lastPeriod) {
            ASSERT_EQ(p.Exchange("DECISION UI 1\n").rfind("STATE TIME 1 ", 0), 0u);
        }
        ASSERT_TRUE(Eventually([&] { return p.Cycle().state() == CycleState::Idle; }));
        p.state.EnvDelayInterval = c.envMs;
        p.state.UserDelayInterval = c.userMs;
        const int trial = p.state.CurrentTrial + 1;
        p.Send("DECISION UI 3 UO 1\n");
        ASSERT_TRUE(Eventually([&] { return p.Cycle().state() == c.lostIn; }));
        EXPECT_EQ(p.Inflow()->text().toStdString(), "3");  // the box shows the model's decision

        p.client.disconnectFromHost();
        ASSERT_TRUE(Eventually([&] { return p.RunEnded(); }));
        EXPECT_EQ(p.Cycle().state(), CycleState::Idle);
        EXPECT_EQ(p.state.CurrentTrial, trial);
        EXPECT_DOUBLE_EQ(p.state.UserInflow[trial], 3);

        const LedgerContents ledger = p.Ledger();
        ASSERT_EQ(ledger.entries.size(), 2u);
        const RunLedgerLine& start = ledger.entries[0].line;
        const RunLedgerLine& end = ledger.entries[1].line;
        EXPECT_STREQ(RunEndingText(end.ending), c.ending);
        EXPECT_EQ(end.periods, trial);
        const std::vector<std::uint64_t> lines = p.PeriodLineStarts();
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(trial));
        for (std::uint64_t at : lines) {
            EXPECT_GE(at, start.dataBytes);
            EXPECT_LT(at, end.dataBytes);
        }
        // A completed run without a client goes on to the program's end (no
        // questionnaire without a display); a cut one leaves its window.
        EXPECT_EQ(p.ended, c.lastPeriod ? 1 : 0);
    }
}

}  // namespace
