// The demographics screen frmNewSubject: its age filter, the rules that
// enable Begin, and the row it records in a real results database.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "screens/DemographicsScreen.h"
#include "screens/LoginScreen.h"
#include "testsupport/FindWidget.h"
#include "testsupport/ResultsDbTestSupport.h"
#include "testsupport/ScriptedPrompter.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

using namespace wendrick::ui::demographics;

QLineEdit* AgeBox(QWidget& d) { return Child<QLineEdit>(d, kAgeBox); }
QRadioButton* MaleOption(QWidget& d) { return Child<QRadioButton>(d, kMaleOption); }
QRadioButton* FemaleOption(QWidget& d) { return Child<QRadioButton>(d, kFemaleOption); }
QComboBox* MajorBox(QWidget& d) { return Child<QComboBox>(d, kMajorBox); }
QPushButton* BeginButton(QWidget& d) { return Child<QPushButton>(d, kBeginButton); }
QPushButton* CancelButton(QWidget& d) { return Child<QPushButton>(d, kCancelButton); }

// GoogleTest builds a new fixture for each test, so each one starts with its own results database
// and an empty prompter log. The screens are locals of the tests and go before the login screen,
// state and prompter they are built on.
struct Demographics : ::testing::Test {
    void SetUp() override {
        CreateResultsDb(path);
        state.SubjectId = "p17";
    }
    // The answers recorded as the program records them: one row in the
    // real results database, through its retry scheme.
    DemographicsScreen::Record Recorder() {
        // The returned function opens the database anew for each recording, so a test can lock or
        // remove the file after the screen has been made. It holds the fixture by pointer and must
        // not outlive it.
        return [this](const DemographicAnswers& a) {
            ResultsDatabase::Hooks hooks;
            hooks.endRun = [this] { ++endRuns; };
            // onEvents is looked up when the retry scheme calls, not when the recorder is made, so
            // a test may set it after MakeScreen. While it is empty the hook does nothing.
            hooks.processEvents = [this] {
                if (onEvents) onEvents();
            };
            // A pause asked for between attempts returns at once, so retries cost the tests no
            // time.
            hooks.pause = [](std::int64_t) {};
            ResultsDatabase db(path, prompter, std::move(hooks));
            return WriteDemographicsRow(db, a);
        };
    }
    std::unique_ptr<DemographicsScreen> MakeScreen() {
        auto screen = std::make_unique<DemographicsScreen>(state, Recorder(), &login);
        screen->show();
        return screen;
    }
    // Age 25, Male, "Psychology" picked from the list.
    static void AnswerAll(DemographicsScreen& d) {
        QTest::keyClicks(AgeBox(d), "25");
        QTest::mouseClick(MaleOption(d), Qt::LeftButton);
        MajorBox(d)->setCurrentIndex(MajorList().indexOf(QStringLiteral("Psychology")));
        // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the
        // pick from the list is completed by hand.
        emit MajorBox(d)->activated(MajorBox(d)->currentIndex());
    }

    TempDir dir;
    std::string path = dir.file("Lorvane.mdb");
    ExperimentState state;
    ScriptedPrompter prompter;
    LoginScreen login{Edition::Wendrick3};
    int endRuns = 0;
    std::function<void()> onEvents;
};

TEST_F(Demographics, LoadsWithCaptionMajorListAndNothingAnswered) {
    auto d = MakeScreen();
    EXPECT_EQ(d->objectName(), "frmNewSubject");
    EXPECT_EQ(d->windowTitle(), "Subject Info: p17");
    EXPECT_EQ(MajorBox(*d)->currentText(), "Major");
    const QStringList expected = {"Architecture",
                                  "Art",
                                  "Biological Sciences",
                                  "Business",
                                  "Chemical Engineering",
                                  "Chemistry",
                                  "Civil & Environmental Engineering",
                                  "Computer Science",
                                  "Design",
                                  "Drama",
                                  "Economics",
                                  "Electrical & Computer Engineering",
                                  "Engineering & Public Policy",
                                  "English",
                                  "History",
                                  "Industrial Management",
                                  "Materials Science & Engineering",
                                  "Mathematical Sciences",
                                  "Mechanical Engineering",
                                  "Music",
                                  "Modern Languages",
                                  "Philosophy",
                                  "Physics",
                                  "Psychology",
                                  "Social & Decision Sciences",
                                  "Statistics",
                                  "Other"};
    QStringList items;
    for (int i = 0; i < MajorBox(*d)->count(); ++i) items << MajorBox(*d)->itemText(i);
    EXPECT_EQ(items, expected);
    EXPECT_FALSE(MaleOption(*d)->isChecked());
    EXPECT_FALSE(FemaleOption(*d)->isChecked());
    EXPECT_FALSE(BeginButton(*d)->isEnabled());
    for (Flag a : d->Answered) EXPECT_EQ(a, kFalse);
    EXPECT_EQ(d->Cleared, kFalse);
    // Every control can be found by its name.
    for (const char* name :
         {"tagAge", "txtAge", "fraGender", "optFemale", "optMale", "cboMajor", "btnBegin", "btnCancel"})
        EXPECT_NE(d->findChild<QWidget*>(QLatin1String(name)), nullptr) << name;
}

TEST_F(Demographics, AgeBoxTakesAtMostTwoDigitsWithoutLeadingZero) {
    struct Case {
        const char* before;  // text already in the box
        const char* typed;
        const char* after;
    } cases[] = {
        {"", "0", ""},   {"", "25", "25"},  {"", "257", "25"}, {"", "a", ""},  {"", "2a5", "25"},
        {"", "05", "5"}, {"", " -3.", "3"}, {"0", "7", "7"},   {"", "00", ""},
    };
    auto d = MakeScreen();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " + " + c.typed);
        // setText does not pass the key filter, which is how a leading zero gets into the box for
        // the case "0" + "7". The 7 then replaces it. Typed keys go through one by one: of "2a5"
        // the 2 stays, the a is dropped and the 5 makes 25, and of "257" the 7 finds two digits
        // already there.
        AgeBox(*d)->setText(QString::fromLatin1(c.before));
        QTest::keyClicks(AgeBox(*d), QString::fromLatin1(c.typed));
        EXPECT_EQ(AgeBox(*d)->text(), QString::fromLatin1(c.after));
    }
    // Backspace goes through.
    AgeBox(*d)->setText("25");
    // Puts the cursor behind the 5 with nothing selected, so that Backspace takes one digit and
    // not the whole text.
    AgeBox(*d)->end(false);
    QTest::keyClick(AgeBox(*d), Qt::Key_Backspace);
    EXPECT_EQ(AgeBox(*d)->text(), "2");
}

// The answers come in one at a time and Begin is checked after each, then two of them are taken
// back in turn. Begin must follow the present content of the boxes, not the fact that they were
// once filled.
TEST_F(Demographics, BeginIsEnabledExactlyWhenAllThreeAnswersAreGiven) {
    auto d = MakeScreen();
    QTest::mouseClick(MaleOption(*d), Qt::LeftButton);
    EXPECT_FALSE(BeginButton(*d)->isEnabled());
    QTest::keyClicks(AgeBox(*d), "20");
    // The initial text "Major" does not count as an answer.
    EXPECT_FALSE(BeginButton(*d)->isEnabled());
    MajorBox(*d)->setCurrentIndex(MajorList().indexOf(QStringLiteral("Psychology")));
    emit MajorBox(*d)->activated(MajorBox(*d)->currentIndex());
    EXPECT_TRUE(BeginButton(*d)->isEnabled());
    // Clearing the age disables Begin again.
    AgeBox(*d)->selectAll();
    QTest::keyClick(AgeBox(*d), Qt::Key_Backspace);
    EXPECT_EQ(AgeBox(*d)->text(), "");
    EXPECT_FALSE(BeginButton(*d)->isEnabled());
    QTest::keyClicks(AgeBox(*d), "3");
    EXPECT_TRUE(BeginButton(*d)->isEnabled());
    // A major of blanks is no answer; typed text is.
    MajorBox(*d)->lineEdit()->selectAll();
    QTest::keyClicks(MajorBox(*d)->lineEdit(), "  ");
    EXPECT_FALSE(BeginButton(*d)->isEnabled());
    // The blanks are still in the box and the new text lands behind them. The check for an answer
    // looks past blanks, but the text itself is not trimmed.
    QTest::keyClicks(MajorBox(*d)->lineEdit(), "Geology");
    EXPECT_TRUE(BeginButton(*d)->isEnabled());
    EXPECT_EQ(MajorBox(*d)->currentText(), "  Geology");
}

TEST_F(Demographics, TypingIntoTheMajorBoxAloneCountsAsAnAnswer) {
    auto d = MakeScreen();
    QTest::mouseClick(FemaleOption(*d), Qt::LeftButton);
    QTest::keyClicks(AgeBox(*d), "41");
    MajorBox(*d)->lineEdit()->selectAll();
    // No activated signal is sent here: the edited text alone has to bring the answer in.
    QTest::keyClicks(MajorBox(*d)->lineEdit(), "Law");
    EXPECT_TRUE(BeginButton(*d)->isEnabled());
}

TEST_F(Demographics, EnterInTheAgeBoxRecordsTheAnswersWhenBeginIsEnabled) {
    auto d = MakeScreen();
    QTest::keyClicks(AgeBox(*d), "25");
    QTest::keyClick(AgeBox(*d), Qt::Key_Return);  // Begin still disabled: nothing happens
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(ReadRows(path, "datSubject").empty());

    QTest::mouseClick(MaleOption(*d), Qt::LeftButton);
    MajorBox(*d)->setCurrentIndex(MajorList().indexOf(QStringLiteral("Psychology")));
    emit MajorBox(*d)->activated(MajorBox(*d)->currentIndex());
    QTest::keyClick(AgeBox(*d), Qt::Key_Return);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->Cleared, kTrue);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(state.Condition, "continuous");
    EXPECT_TRUE(prompter.messages.empty());

    const auto rows = ReadRows(path, "datSubject");
    ASSERT_EQ(rows.size(), 1u);
    const Row& r = rows[0];
    EXPECT_EQ(r[0].text, "p17");
    // The type is checked along with the text: an empty version is stored as empty text, not as
    // NULL.
    EXPECT_EQ(r[1].type, SQLITE_TEXT);
    EXPECT_EQ(r[1].text, "");  // the login screen's empty version box
    EXPECT_EQ(r[2].text, "continuous");
    EXPECT_EQ(r[3].text, "Psychology");
    EXPECT_EQ(r[4].text, "Male");
    EXPECT_EQ(r[5].type, SQLITE_FLOAT);
    EXPECT_EQ(r[5].number, 25.0);
    // Date and time differ from run to run, so only their form can be checked: year, month and day
    // joined by dashes, and a 24-hour time from 00:00:00 to 23:59:59.
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d{2}-\\d{2}$").match(QString::fromStdString(r[6].text)).hasMatch())
        << r[6].text;
    EXPECT_TRUE(
        QRegularExpression("^([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d$").match(QString::fromStdString(r[7].text)).hasMatch())
        << r[7].text;
}

TEST_F(Demographics, FemaleAndTypedMajorAreRecordedAsShown) {
    auto d = MakeScreen();
    QTest::keyClicks(AgeBox(*d), "19");
    QTest::mouseClick(FemaleOption(*d), Qt::LeftButton);
    MajorBox(*d)->lineEdit()->selectAll();
    QTest::keyClicks(MajorBox(*d)->lineEdit(), "Law & Order");
    QTest::mouseClick(BeginButton(*d), Qt::LeftButton);
    const auto rows = ReadRows(path, "datSubject");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][3].text, "Law & Order");
    EXPECT_EQ(rows[0][4].text, "Female");
    EXPECT_EQ(rows[0][5].number, 19.0);
}

TEST_F(Demographics, CancelRecordsNothing) {
    auto d = MakeScreen();
    // All answers are given first, so it is Cancel and not a missing answer that keeps the row
    // out.
    AnswerAll(*d);
    QTest::mouseClick(CancelButton(*d), Qt::LeftButton);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->Cleared, kFalse);
    EXPECT_TRUE(ReadRows(path, "datSubject").empty());
}

// A second Begin while the write waits for a locked database writes no second row.
TEST_F(Demographics, BeginDuringALockedWriteWritesOneRow) {
    auto d = MakeScreen();
    AnswerAll(*d);
    OtherConnection other(path);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so the screen's insert finds the database
    // locked and goes into its retries until Release.
    ASSERT_EQ(other.Run("BEGIN IMMEDIATE"), SQLITE_OK);
    int rounds = 0;
    // Runs inside the waiting write. Round 1 clicks Begin and leaves the lock, round 2 clicks
    // again and frees it, and the first write then goes through. A click that started a write of
    // its own would meet the lock and come back in here before rounds was counted, so the 2
    // expected below also shows that the clicks were ignored.
    onEvents = [&] {
        QTest::mouseClick(BeginButton(*d), Qt::LeftButton);
        if (++rounds == 2) other.Release();
    };
    QTest::mouseClick(BeginButton(*d), Qt::LeftButton);
    EXPECT_EQ(rounds, 2);
    EXPECT_EQ(d->Cleared, kTrue);
    EXPECT_TRUE(prompter.messages.empty());
    EXPECT_EQ(ReadRows(path, "datSubject").size(), 1u);
}

// The modal screen as the login's Start action shows it.
struct ShownModally : Demographics {
    // ShowDemographics makes the screen itself and hands out no pointer, so it is looked up among
    // the visible top-level windows.
    static QWidget* Screen() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == ui::demographics::kForm && w->isVisible()) return w;
        return nullptr;
    }
    // Runs `act` on the screen once it is shown, then ShowDemographics returns.
    bool Show(std::function<void(DemographicsScreen&)> act) {
        // Has to be queued before ShowDemographics, which does not return while the screen is
        // open; the timer fires from the modal event loop.
        QTimer::singleShot(0, [act] {
            auto* d = qobject_cast<DemographicsScreen*>(Screen());
            ASSERT_NE(d, nullptr);
            act(*d);
        });
        return ShowDemographics(state, Recorder(), &login);
    }
};

TEST_F(ShownModally, BeginReturnsClearedAndCancelDoesNot) {
    EXPECT_TRUE(Show([](DemographicsScreen& d) {
        AnswerAll(d);
        BeginButton(d)->click();
    }));
    EXPECT_EQ(ReadRows(path, "datSubject").size(), 1u);
    // The second screen runs on the same database, so the count of 1 is the row from the first,
    // with none added.
    EXPECT_FALSE(Show([](DemographicsScreen& d) { CancelButton(d)->click(); }));
    EXPECT_EQ(ReadRows(path, "datSubject").size(), 1u);
    EXPECT_EQ(Screen(), nullptr);
}

// A missing database: the retry question; No ends the run, and when EndRun returns
// (a model client linked) the screen goes on as after a recorded row.
TEST_F(ShownModally, MissingDatabaseAsksAndEndsTheRunOnNo) {
    // SetUp has created the file; its directory stays, so SQLite could create a new one here. The
    // last check makes sure that opening does not.
    std::filesystem::remove(path);
    prompter.answers = {Answer::No};
    EXPECT_TRUE(Show([](DemographicsScreen& d) {
        AnswerAll(d);
        BeginButton(d)->click();
    }));
    EXPECT_EQ(endRuns, 1);
    ASSERT_EQ(prompter.messages.size(), 1u);
    EXPECT_EQ(prompter.messages[0].title, "Problems opening table");
    // rfind with position 0 tests for a prefix, since the message goes on with more text. 14 is
    // SQLite's SQLITE_CANTOPEN.
    EXPECT_EQ(prompter.messages[0].text.rfind("Error 14: unable to open database file: ", 0), 0u);
    EXPECT_NE(prompter.messages[0].text.find("\r\nStatus was Recording demographics\r\nRetry?"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
