// The questionnaire Tasks1: its load, the Submit checks in their order and the
// three rows it stores in a real results database.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "qtsupport/Toolkit.h"
#include "screens/Questionnaire.h"
#include "testsupport/FindWidget.h"
#include "testsupport/ResultsDbTestSupport.h"
#include "testsupport/ScriptedPrompter.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

using namespace wendrick::ui::questionnaire;

// Drives a questionnaire window through simulated key presses and clicks, then compares what it
// shows, asks and stores with fixed expectations. A fixture supplies the experiment state, a
// scripted prompter and a database file, and hands the window a callback that writes one answer
// per call. Pressing Submit runs the checks, then the hand-over of the answers, then the callback
// for each row, all before the click returns, so the tests read the results straight afterwards.
// The last two tests go through RunQuestionnaire instead, to cover the cases where it opens no
// window.
QComboBox* RatingBox(QWidget& w) { return Child<QComboBox>(w, kRatingBox); }
QPlainTextEdit* Reasons(QWidget& w) { return Child<QPlainTextEdit>(w, kReasonsBox); }
QPlainTextEdit* Strategy(QWidget& w) { return Child<QPlainTextEdit>(w, kStrategyBox); }
QPlainTextEdit* StrategyChange(QWidget& w) { return Child<QPlainTextEdit>(w, kStrategyChangeBox); }
QPushButton* SubmitButton(QWidget& w) { return Child<QPushButton>(w, kSubmitButton); }

// State, prompter and database path live here because the recorder's lambda reaches them through
// `this`; windows are locals of the test bodies, so they are gone before these members are.
struct Questionnaire : ::testing::Test {
    void SetUp() override {
        CreateResultsDb(path);
        state.SubjectId = "p17";
        state.Version = "";
        state.UnitScale = 358.5;
        // The goal is held in scaled units: 1434 / 358.5 gives 4 gallons, and the bounds of 0.1 on
        // either side give the 3.9 and 4.1 expected in the text of question 1.
        state.GoalAmount = 4 * 358.5;
        state.GoalLowerBound = 0.1;
        state.GoalUpperBound = 0.1;
    }
    // Each answer recorded as the program records it: one row in the real
    // results database, through its retry scheme; `endRun` is what a refused
    // retry calls.
    QuestionnaireWindow::Record Recorder(std::function<void()> endRun) {
        // `endRun` is captured by value because the window keeps this callback after Recorder has
        // returned. The database object is made anew for each answer, so a failure to open the
        // file is met separately by every row.
        return [this, endRun](const QuestionnaireAnswer& a) {
            ResultsDatabase::Hooks hooks;
            hooks.endRun = endRun;
            // With empty hooks for event processing and pausing, the retry scheme runs straight
            // through without real delays.
            hooks.processEvents = [] {};
            hooks.pause = [](std::int64_t) {};
            ResultsDatabase db(path, prompter, std::move(hooks));
            return WriteQuestionnaireRow(db, a);
        };
    }
    std::unique_ptr<QuestionnaireWindow> MakeWindow() {
        // `onEndRun` is looked up when a retry is refused, not when the window is built, so a test
        // may set it at any time before Submit. The count goes up first, even when no handler is
        // set.
        auto w = std::make_unique<QuestionnaireWindow>(state, prompter, Recorder([this] {
                                                           ++endRuns;
                                                           if (onEndRun) onEndRun();
                                                       }));
        w->show();
        return w;
    }
    // Selecting everything first makes the typed rating replace the prompt or an earlier rating
    // instead of being added to it.
    static void Rate(QuestionnaireWindow& w, const QString& rating) {
        RatingBox(w)->lineEdit()->selectAll();
        QTest::keyClicks(RatingBox(w)->lineEdit(), rating);
    }

    TempDir dir;
    // Initialised from `dir`, so it must stay declared after it.
    std::string path = dir.file("Lorvane.mdb");
    ExperimentState state;
    ScriptedPrompter prompter;
    int endRuns = 0;
    std::function<void()> onEndRun;
};

TEST_F(Questionnaire, LoadsTheGoalBandAndTheRatingList) {
    auto w = MakeWindow();
    EXPECT_EQ(w->objectName(), "Tasks1");
    EXPECT_EQ(w->windowTitle(), "Department Store Task Questionnaire");
    EXPECT_EQ(Child<QLabel>(*w, kQuestion1Text)->text().toStdString(),
              "How difficult was the present task of keeping the water level in the tank between 3.9 Gallons and 4.1 "
              "Gallons? (Please rate on a 1 to 10 scale with 10 as most difficult and 1 as least difficult and "
              "provide any extra information on reasons for your rating)");
    EXPECT_EQ(Child<QLabel>(*w, kReasonsCaption)->text(), "Resons for your rating (Write in space below):");
    EXPECT_EQ(SubmitButton(*w)->text(), "Submit");
    EXPECT_EQ(RatingBox(*w)->currentText(), "Select");
    QStringList items;
    for (int i = 0; i < RatingBox(*w)->count(); ++i) items << RatingBox(*w)->itemText(i);
    // "Select" is only the text in the edit field, not an entry: the list holds the ten ratings
    // alone, so index 0 is "1" and index 9 is "10".
    EXPECT_EQ(items, QStringList({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
    for (const char* name : {"Label1", "Label2", "Label3", "Label4", "Label5", "Label6", "Label7", "Label8",
                             "Combo1(0)", "Text1", "Text2", "Text3", "Command1"})
        EXPECT_NE(w->findChild<QWidget*>(QLatin1String(name)), nullptr) << name;
}

// A pick from the list moves the typing on to the reasons; so do Enter and
// Tab after a typed rating (the table of typed inputs is in
// ParticipantHabitsTest).
TEST_F(Questionnaire, ChoosingARatingMovesTheTypingToTheReasons) {
    auto w = MakeWindow();
    RatingBox(*w)->setFocus();
    Rate(*w, "7");
    QTest::keyClick(RatingBox(*w)->lineEdit(), Qt::Key_Return);
    // The window's own focus widget is checked, not the application's, so the test does not depend
    // on the window having been activated.
    EXPECT_EQ(w->focusWidget(), Reasons(*w));
    QTest::keyClicks(w->focusWidget(), "too slow");
    EXPECT_EQ(Reasons(*w)->toPlainText(), "too slow");
    // Focus goes back to the rating box first; otherwise the last check would pass on the move
    // already made by Enter.
    RatingBox(*w)->setFocus();
    RatingBox(*w)->setCurrentIndex(9);
    // Setting the index from code does not emit `activated`, which Qt keeps for a user's choice,
    // so the pick is completed by hand.
    emit RatingBox(*w)->activated(9);
    EXPECT_EQ(RatingBox(*w)->currentText(), "10");
    EXPECT_EQ(w->focusWidget(), Reasons(*w));
}

// Each check stops Submit with its message; the window stays open with what
// was typed, and nothing is written.
TEST_F(Questionnaire, SubmitChecksInTheirOrder) {
    // Rows with several gaps prove the order: with everything empty the rating is asked for first,
    // and with only "7" given question 2 is named before question 3.
    struct Case {
        const char* rating;  // nullptr: left at "Select"
        const char* q2;
        const char* q3;
        const char* message;
    } cases[] = {
        {nullptr, "", "", "Please give rating in Question 1"},
        {nullptr, "plan", "no", "Please give rating in Question 1"},
        {"7", "", "", "Please answer Question 2"},
        {"7", "", "no", "Please answer Question 2"},
        {"7", "plan", "", "Please answer Question 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The prompter is shared by all cases, so old messages must go for the count of one to
        // hold. The database is shared too: a row written by any case would show up in the later
        // ones.
        prompter.messages.clear();
        auto w = MakeWindow();
        if (c.rating) Rate(*w, c.rating);
        QTest::keyClicks(Strategy(*w), c.q2);
        QTest::keyClicks(StrategyChange(*w), c.q3);
        QTest::mouseClick(SubmitButton(*w), Qt::LeftButton);
        ASSERT_EQ(prompter.messages.size(), 1u);
        EXPECT_EQ(prompter.messages[0].text, c.message);
        EXPECT_EQ(prompter.messages[0].title, "Questionnaire");
        EXPECT_EQ(prompter.messages[0].buttons, Buttons::Ok);
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(Strategy(*w)->toPlainText(), c.q2);
        EXPECT_EQ(StrategyChange(*w)->toPlainText(), c.q3);
        EXPECT_TRUE(ReadRows(path, "datQuestionnaire").empty());
    }
}

TEST_F(Questionnaire, SubmitStoresThreeRowsWithLineBreaksKept) {
    // Replaces the fixture's empty version so that the second column has a value to check.
    state.Version = "NONBATCH";
    auto w = MakeWindow();
    Rate(*w, "7");  // no reasons given
    QTest::keyClicks(Strategy(*w), "first line");
    QTest::keyClick(Strategy(*w), Qt::Key_Return);
    QTest::keyClicks(Strategy(*w), "second line");
    // Only an empty answer is refused; the three blanks are also stored untrimmed, as the third
    // expected answer shows.
    QTest::keyClicks(StrategyChange(*w), "   ");  // blanks pass the check
    QTest::mouseClick(SubmitButton(*w), Qt::LeftButton);
    EXPECT_TRUE(prompter.messages.empty());
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->result(), QDialog::Accepted);

    const auto rows = ReadRows(path, "datQuestionnaire");
    ASSERT_EQ(rows.size(), 3u);
    // The first answer is the rating, a comma and a space, then the reasons; without reasons "7"
    // becomes "7, " with the separator kept. Return in the strategy box is stored as a single
    // "\n".
    const char* answers[] = {"7, ", "first line\nsecond line", "   "};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i][0].text, "p17");
        EXPECT_EQ(rows[i][1].text, "NONBATCH");
        // The type is checked apart from the value, so a question number stored as text would
        // fail. Numbers start at 1, hence `i + 1`.
        EXPECT_EQ(rows[i][2].type, SQLITE_INTEGER);
        EXPECT_EQ(rows[i][2].number, i + 1);
        EXPECT_EQ(rows[i][3].text, answers[i]);
    }
}

// The whole set of answers is handed over before the first row is written,
// so a program that ends on a refused retry at question 1 still holds the
// answers to questions 2 and 3.
TEST_F(Questionnaire, HandsOverAllAnswersBeforeTheFirstRow) {
    auto w = MakeWindow();
    std::vector<std::string> events;
    // The table is read inside the callback, at the moment of hand-over. That gives "rows so far
    // 0" after the three sets, while the count after the click is 3.
    w->setSubmitted([&](const std::vector<QuestionnaireAnswer>& answers) {
        for (const QuestionnaireAnswer& a : answers)
            events.push_back("set " + std::to_string(a.questionNumber) + ": " + a.answer);
        events.push_back("rows so far " + std::to_string(ReadRows(path, "datQuestionnaire").size()));
    });
    Rate(*w, "3");
    QTest::keyClicks(Strategy(*w), "steady");
    QTest::keyClicks(StrategyChange(*w), "no");
    QTest::mouseClick(SubmitButton(*w), Qt::LeftButton);
    EXPECT_EQ(events, (std::vector<std::string>{"set 1: 3, ", "set 2: steady", "set 3: no", "rows so far 0"}));
    EXPECT_EQ(ReadRows(path, "datQuestionnaire").size(), 3u);
}

TEST_F(Questionnaire, RatingAndReasonsFormTheFirstAnswer) {
    auto w = MakeWindow();
    Rate(*w, "3");
    QTest::keyClicks(Reasons(*w), "easy");
    QTest::keyClick(Reasons(*w), Qt::Key_Return);
    QTest::keyClicks(Reasons(*w), "mostly");
    QTest::keyClicks(Strategy(*w), "a");
    QTest::keyClicks(StrategyChange(*w), "b");
    QTest::mouseClick(SubmitButton(*w), Qt::LeftButton);
    const auto rows = ReadRows(path, "datQuestionnaire");
    ASSERT_EQ(rows.size(), 3u);
    // The line break typed between the reasons survives behind the "3, " prefix.
    EXPECT_EQ(rows[0][3].text, "3, easy\nmostly");
}

// A refused retry calls EndRun, which (with no model client) shows the
// questionnaire: while one is open, that call returns at once instead of
// opening a second one. With EndRun returning, each row is skipped.
TEST_F(Questionnaire, RefusalInsideTheQuestionnaireDoesNotOpenItAgain) {
    // With the file gone, each of the three rows fails to open the database and asks about a
    // retry; one scripted No is needed for each.
    std::filesystem::remove(path);
    prompter.answers = {Answer::No, Answer::No, Answer::No};
    // Stays at -1 if EndRun is never called, which the final check can tell apart from a count of
    // 0 or 1.
    int windowsDuringEndRun = -1;
    // Runs inside the Submit click, once per refused row, while the outer window is still open.
    // Each capture of stderr is ended before the next call starts one, as GoogleTest allows only
    // one at a time.
    onEndRun = [&] {
        ::testing::internal::CaptureStderr();
        RunQuestionnaire(state, prompter, Recorder([&] { ++endRuns; }));
        // Empty output shows that the call returned because a window is open: the skip for a
        // missing display writes a note to stderr, as the last test checks.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        windowsDuringEndRun = CountOpenForms(ui::questionnaire::kForm);
    };
    auto w = MakeWindow();
    Rate(*w, "5");
    QTest::keyClicks(Strategy(*w), "a");
    QTest::keyClicks(StrategyChange(*w), "b");
    QTest::mouseClick(SubmitButton(*w), Qt::LeftButton);
    EXPECT_EQ(windowsDuringEndRun, 1);
    // One call per refused row of the outer window. The inner recorder raises the same counter, so
    // a total of 3 also proves that the inner call recorded nothing.
    EXPECT_EQ(endRuns, 3);
    ASSERT_EQ(prompter.messages.size(), 3u);
    for (const auto& m : prompter.messages) {
        EXPECT_EQ(m.title, "Problems opening table");
        EXPECT_NE(m.text.find("Status was Recording Questionnaire"), std::string::npos);
    }
    // The failed attempts must not leave a newly created, empty database behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Questionnaire, WithoutADisplayItIsSkipped) {
    // The expectations below hold only without a display, so the test stops here if one is
    // present.
    ASSERT_TRUE(IsHeadless());
    ::testing::internal::CaptureStderr();
    RunQuestionnaire(state, prompter, Recorder([&] { ++endRuns; }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The skip is reported on stderr and not through the prompter, whose message list must stay
    // empty.
    EXPECT_NE(err.find("questionnaire"), std::string::npos) << err;
    EXPECT_EQ(CountOpenForms(ui::questionnaire::kForm), 0);
    EXPECT_TRUE(prompter.messages.empty());
    EXPECT_TRUE(ReadRows(path, "datQuestionnaire").empty());
}

}  // namespace
