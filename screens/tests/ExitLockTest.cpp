// The exit dialog frmPasswordAuth on the offscreen platform: automatic
// confirmation with the configured credentials, the manual path and its
// messages, Cancel, and the task window's close request through the dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "core/SetupFile.h"
#include "screens/ExitLockDialog.h"
#include "screens/TaskWindow.h"
#include "testsupport/FindWidget.h"
#include "testsupport/LoggedInRun.h"
#include "testsupport/ScriptedPrompter.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

using namespace wendrick::ui::exitlock;

QLabel* UserNameLabel(QWidget& d) { return Child<QLabel>(d, kUserNameLabel); }
QLabel* PasswordLabel(QWidget& d) { return Child<QLabel>(d, kPasswordLabel); }
QLineEdit* UserNameBox(QWidget& d) { return Child<QLineEdit>(d, kUserNameBox); }
QLineEdit* PasswordBox(QWidget& d) { return Child<QLineEdit>(d, kPasswordBox); }
QPushButton* ExitButton(QWidget& d) { return Child<QPushButton>(d, kExitButton); }
QPushButton* CancelButton(QWidget& d) { return Child<QPushButton>(d, kCancelButton); }

// ShowExitLock makes its dialog itself, so the tests look it up by name among the visible
// top-level windows. Null while none is open.
ExitLockDialog* VisibleDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == ui::exitlock::kForm && w->isVisible()) return qobject_cast<ExitLockDialog*>(w);
    return nullptr;
}

struct ExitLockTest : ::testing::Test {
    void SetUp() override {
        s.ExitUserName = "experimenter";
        s.ExitPassword = "Pelm";
    }

    // Runs `step` from the event loop while the modal dialog is open, until
    // it returns true. A watchdog closes a dialog that would otherwise stay
    // open for good, so a fault fails the test instead of hanging it.
    void WhileOpen(std::function<bool(ExitLockDialog&)> step) {
        // Has to be set up before the dialog is opened, because opening it blocks the test. step
        // is tried about every 5 ms and may capture the test's locals by reference, since they
        // live on while the modal call runs.
        auto* timer = new QTimer(qApp);
        auto ticks = std::make_shared<int>(0);
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, ticks, step] {
            ExitLockDialog* d = VisibleDialog();
            if (d && step(*d)) {
                timer->deleteLater();
                timer->stop();
                return;
            }
            // Counts the ticks on which no dialog was open or step was not done yet. At 5 ms each,
            // the 2001st comes after about 10 seconds.
            if (++*ticks > 2000) {
                watchdogFired = true;
                if (d) d->close();
                timer->stop();
                timer->deleteLater();
            }
        });
        timer->start(5);
    }

    // The end of the run as the program does it without a model client: the
    // process ends, which here closes the dialog.
    std::function<void()> EndingRun() {
        return [this] {
            ++endRuns;
            // The boxes are read before the dialog is closed, as the tests cannot reach them once
            // ShowExitLock has returned.
            userAtEnd = VisibleDialog() ? UserNameBox(*VisibleDialog())->text() : QString();
            passwordAtEnd = VisibleDialog() ? PasswordBox(*VisibleDialog())->text() : QString();
            if (ExitLockDialog* d = VisibleDialog()) d->close();
        };
    }
    // EndRun with a model client linked: it returns, the dialog stays.
    std::function<void()> LinkedRun() {
        return [this] { ++endRuns; };
    }

    ExperimentState s;
    ScriptedPrompter prompter;
    int endRuns = 0;
    QString userAtEnd, passwordAtEnd;
    bool watchdogFired = false;
};

TEST_F(ExitLockTest, DialogLayout) {
    ExitLockDialog d(s, prompter, LinkedRun());
    EXPECT_EQ(d.objectName(), "frmPasswordAuth");
    EXPECT_EQ(d.windowTitle(), "Authentication");
    EXPECT_EQ(d.size(), QSize(312, 206));
    EXPECT_FALSE(d.windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(d.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(UserNameLabel(d)->text(), "Username");
    EXPECT_EQ(PasswordLabel(d)->text(), "Password");
    EXPECT_EQ(ExitButton(d)->text(), "Exit Application");
    EXPECT_EQ(CancelButton(d)->text(), "Cancel");
    EXPECT_EQ(UserNameBox(d)->geometry(), QRect(152, 40, 129, 33));
    EXPECT_EQ(PasswordBox(d)->geometry(), QRect(152, 104, 129, 33));
    // Load: both boxes empty; the password shows a "*" per character.
    EXPECT_EQ(UserNameBox(d)->text(), "");
    EXPECT_EQ(PasswordBox(d)->text(), "");
    PasswordBox(d)->setText("Pelm");
    EXPECT_EQ(PasswordBox(d)->displayText(), "****");
}

TEST_F(ExitLockTest, ConfirmsItselfAndEndsTheRun) {
    // Nothing clicks here: the dialog has to fill in the credentials, confirm itself and call the
    // end of the run, which closes it. A dialog closed while confirmed makes ShowExitLock return
    // true.
    EXPECT_TRUE(ShowExitLock(s, prompter, EndingRun(), nullptr));
    EXPECT_FALSE(watchdogFired);
    EXPECT_EQ(endRuns, 1);
    EXPECT_EQ(userAtEnd, "experimenter");
    EXPECT_EQ(passwordAtEnd, "Pelm");
    EXPECT_EQ(s.ExitPasswordOk, kTrue);
    EXPECT_TRUE(prompter.messages.empty());
    EXPECT_EQ(VisibleDialog(), nullptr);
}

TEST_F(ExitLockTest, UsesTheCredentialsOfTheSetupFile) {
    TempDir dir;
    WriteFile(dir.file("Setup.txt"), SetupText("ExitUserName = lab\r\nExitPassword = Secret\r\n"));
    // Replaces the user name and password that SetUp put into the state; the dialog reads them
    // from there.
    ReadExitSettings(s, SetupFile(dir.file("Setup.txt")));
    EXPECT_TRUE(ShowExitLock(s, prompter, EndingRun(), nullptr));
    EXPECT_EQ(userAtEnd, "lab");
    EXPECT_EQ(passwordAtEnd, "Secret");
}

TEST_F(ExitLockTest, WithALinkTheDialogStaysOpenUntilCancel) {
    bool stillOpenAfterEndRun = false;
    bool escapeKeptItOpen = false;
    // The step returns false until the automatic confirmation has called the end of the run once.
    // Exit Application then brings endRuns to 2, and Cancel is what lets ShowExitLock return.
    WhileOpen([&](ExitLockDialog& d) {
        if (endRuns == 0) return false;
        // Read before Cancel, which takes the confirmation back.
        stillOpenAfterEndRun = d.isVisible() && d.confirmed();
        QTest::keyClick(&d, Qt::Key_Escape);
        escapeKeptItOpen = d.isVisible();
        // Exit Application again does the same again.
        ExitButton(d)->click();
        CancelButton(d)->click();
        return true;
    });
    EXPECT_FALSE(ShowExitLock(s, prompter, LinkedRun(), nullptr));  // Cancel
    EXPECT_FALSE(watchdogFired);
    EXPECT_TRUE(stillOpenAfterEndRun);
    EXPECT_TRUE(escapeKeptItOpen);
    EXPECT_EQ(endRuns, 2);
    EXPECT_TRUE(prompter.messages.empty());
}

TEST_F(ExitLockTest, WithoutConfiguredCredentialsNothingIsConfirmed) {
    // The password stays configured, so one missing credential is enough to keep the dialog from
    // confirming itself.
    s.ExitUserName.clear();
    WhileOpen([&](ExitLockDialog& d) {
        CancelButton(d)->click();
        return true;
    });
    EXPECT_FALSE(ShowExitLock(s, prompter, LinkedRun(), nullptr));
    EXPECT_FALSE(watchdogFired);
    EXPECT_EQ(endRuns, 0);
    EXPECT_TRUE(prompter.messages.empty());
}

// Goes through the checks in their order: a missing user name is reported before a missing
// password, and the comparison comes last. It is exact, so pelm, PELM, Experimenter and a trailing
// blank all fail against experimenter and Pelm.
TEST_F(ExitLockTest, ManualPathMessagesAndChecks) {
    const struct {
        const char *user, *password;
        const char* message;  // "" for none
        Flag ok;
        int endRuns;
        bool emptied;
    } cases[] = {
        {"", "Pelm", "Please enter Username", kFalse, 0, false},
        {"", "", "Please enter Username", kFalse, 0, false},
        {"experimenter", "", "Please enter Password", kFalse, 0, false},
        {"experimenter", "pelm", "Username or Password is incorrect. Please try again", kFalse, 0, true},
        {"experimenter", "PELM", "Username or Password is incorrect. Please try again", kFalse, 0, true},
        {"Experimenter", "Pelm", "Username or Password is incorrect. Please try again", kFalse, 0, true},
        {"experimenter ", "Pelm", "Username or Password is incorrect. Please try again", kFalse, 0, true},
        {"experimenter", "Pelm", "", kTrue, 1, false},
    };
    for (const auto& c : cases) {
        // New state, prompter and dialog for each case, so that no flag, message or count carries
        // over from the one before.
        ExperimentState st;
        st.ExitUserName = "experimenter";
        st.ExitPassword = "Pelm";
        ScriptedPrompter p;
        int ends = 0;
        ExitLockDialog d(st, p, [&] { ++ends; });
        UserNameBox(d)->setText(c.user);
        PasswordBox(d)->setText(c.password);
        // The dialog is not shown and no event loop runs, so this click alone makes the check.
        ExitButton(d)->click();
        const std::string label = std::string(c.user) + "/" + c.password;
        if (*c.message) {
            ASSERT_EQ(p.messages.size(), 1u) << label;
            EXPECT_EQ(p.messages[0].text, c.message) << label;
            EXPECT_EQ(p.messages[0].buttons, Buttons::Ok);
            if (c.emptied) {
                EXPECT_EQ(p.messages[0].title, "Password Incorrect");
                EXPECT_EQ(p.messages[0].icon, Icon::Warning);
            }
        } else {
            EXPECT_TRUE(p.messages.empty()) << label;
        }
        EXPECT_EQ(st.ExitPasswordOk, c.ok) << label;
        EXPECT_EQ(d.confirmed(), c.ok == kTrue) << label;
        EXPECT_EQ(ends, c.endRuns) << label;
        // Only a failed comparison empties both boxes. After a missing entry the user name stays
        // as typed, so the participant can go on from there.
        if (c.emptied) {
            EXPECT_EQ(UserNameBox(d)->text(), "");
            EXPECT_EQ(PasswordBox(d)->text(), "");
        } else {
            EXPECT_EQ(UserNameBox(d)->text(), c.user);
        }
    }
}

TEST_F(ExitLockTest, CancelClearsTheConfirmation) {
    ExitLockDialog d(s, prompter, LinkedRun());
    UserNameBox(d)->setText("experimenter");
    PasswordBox(d)->setText("Pelm");
    ExitButton(d)->click();
    EXPECT_TRUE(d.confirmed());
    // Cancel after a confirmation still counts as a refusal: confirmation and result are taken
    // back, but the end of the run already called stays at one call.
    CancelButton(d)->click();
    EXPECT_FALSE(d.confirmed());
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_EQ(endRuns, 1);
}

// --- The task window's close request and exit key through the real dialog ---

struct TaskWindowExit : ExitLockTest {
    void Open(std::function<void()> endRun) {
        WriteFile(dir.file("Setup.txt"), SetupText());
        // Logging in and starting the run come before the window, which is built on the state they
        // prepare.
        LogInAndStartRun(s, dir.file("Setup.txt"), {.version = "NONBATCH"});
        TaskWindow::Services services;
        services.prompter = &prompter;
        services.showExitDialog = [this, endRun](ExitRoute) {
            // w is read when the dialog is asked for, by which time the window made below is in
            // it.
            confirmed = ShowExitLock(s, prompter, endRun, w.get());
            return confirmed;
        };
        w = std::make_unique<TaskWindow>(s, entry, std::move(services));
        w->show();
    }
    TempDir dir;
    DecisionEntry entry;
    // Declared after entry and so destroyed before it, as the window keeps a reference to it.
    std::unique_ptr<TaskWindow> w;
    bool confirmed = false;  // the last exit dialog's answer
};

TEST_F(TaskWindowExit, CloseRequestEndsTheRunWithoutALink) {
    Open(EndingRun());
    // QWidget::close returns true when the close event was accepted; here the dialog confirms
    // itself and the window is let go without a click.
    EXPECT_TRUE(w->close());
    EXPECT_EQ(endRuns, 1);
    EXPECT_TRUE(confirmed);
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(prompter.messages.empty());  // no message at all
}

TEST_F(TaskWindowExit, WithALinkCancelKeepsTheWindow) {
    Open(LinkedRun());
    // Waits for the automatic confirmation first. Cancel then takes it back, showExitDialog
    // answers false and close() below returns false with the window still up.
    WhileOpen([&](ExitLockDialog& d) {
        if (endRuns == 0) return false;
        CancelButton(d)->click();
        return true;
    });
    EXPECT_FALSE(w->close());
    EXPECT_FALSE(watchdogFired);
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(confirmed);
}

TEST_F(TaskWindowExit, UnloadClosesWithoutTheDialog) {
    Open(LinkedRun());
    w->Unload();
    EXPECT_FALSE(w->isVisible());
    // A dialog would have confirmed itself and raised this to 1, so 0 shows that none was opened.
    EXPECT_EQ(endRuns, 0);
}

TEST_F(TaskWindowExit, ExitKeyOnSubmitOpensTheDialogUnlessAnsweredNo) {
    Open(EndingRun());
    auto* submit = w->findChild<QPushButton*>(QLatin1String(ui::task::kSubmitButton));
    prompter.answers = {Answer::No};
    // The key goes to the Submit button, not to an entry box, and must still be caught. With No
    // the exit dialog is not opened.
    QTest::keyClick(submit, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(endRuns, 0);
    prompter.answers = {Answer::Yes};
    QTest::keyClick(submit, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(endRuns, 1);
    EXPECT_TRUE(confirmed);
    // The log keeps both questions; the second is the one answered Yes.
    ASSERT_EQ(prompter.messages.size(), 2u);
    EXPECT_EQ(prompter.messages[1].text, "Are you sure you want to exit?");
}

}  // namespace
