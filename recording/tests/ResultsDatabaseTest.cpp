#include <gtest/gtest.h>

#include <filesystem>

#include "core/Random.h"
#include "recording/ResultsDatabase.h"
#include "testsupport/ResultsDbTestSupport.h"
#include "testsupport/ScriptedPrompter.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using wendrick::testing::CreateResultsDb;
using wendrick::testing::OtherConnection;
using wendrick::testing::ReadFile;
using wendrick::testing::ReadRows;
using wendrick::testing::TempDir;
using wendrick::testing::WriteFile;

namespace {

using Fields = std::vector<std::pair<std::string, FieldValue>>;

Fields SubjectRow(const std::string& subject) {
    return {{"Subject", subject},
            {"Version", std::string()},
            {"Condition", std::string("continuous")},
            {"Major", std::string("Art")},
            {"Gender", std::string("Male")},
            {"Age", 20.0},
            {"Date", std::string("2024-03-01")},
            {"Time", std::string("14:05:09")}};
}

// A database in a temporary data folder and a ResultsDatabase on it whose
// hooks record what the retry scheme does.
struct Fixture {
    TempDir dir;
    std::string path = dir.file("Lorvane.mdb");
    ScriptedPrompter prompter;
    int eventRounds = 0;
    int endRuns = 0;
    std::vector<std::int64_t> pauses;
    std::function<void()> onEvents;  // runs at every event round
    std::function<void()> onEndRun;
    bool realPause = false;

    ResultsDatabase Db() {
        ResultsDatabase::Hooks hooks;
        hooks.endRun = [this] {
            ++endRuns;
            if (onEndRun) onEndRun();
        };
        hooks.processEvents = [this] {
            ++eventRounds;
            if (onEvents) onEvents();
        };
        if (!realPause) hooks.pause = [this](std::int64_t d) { pauses.push_back(d); };
        return ResultsDatabase(path, prompter, std::move(hooks));
    }
};

TEST(ResultsDatabase, BackOffPauseFollowsTheFormula) {
    struct Case {
        double r;
        int count;
        std::int64_t micros;
    } cases[] = {{0.0, 1, 1000}, {0.99999999, 1, 3999}, {0.5, 1, 2500}, {0.5, 3, 22500}, {0.0, 11, 121000}};
    for (const auto& c : cases) EXPECT_EQ(BackOffMicroseconds(c.r, c.count), c.micros) << c.r << " " << c.count;
}

TEST(ResultsDatabase, WritesRowsWithTheirKinds) {
    Fixture f;
    CreateResultsDb(f.path);
    ResultsDatabase db = f.Db();
    ASSERT_TRUE(db.WriteRow("datSubject", "Recording demographics", SubjectRow("m01")));
    // Texts go in through bound parameters, exactly as given.
    const std::string tricky = "7, it's \"hard\";\r\nsecond line\nthird'); DROP TABLE datSubject;--";
    ASSERT_TRUE(db.WriteRow("datQuestionnaire", "Recording Questionnaire",
                            {{"Subject", std::string("m01")},
                             {"Version", std::string()},
                             {"QuestionNumber", std::int64_t{1}},
                             {"QuestionAnswer", tricky}}));
    EXPECT_TRUE(f.prompter.messages.empty());
    EXPECT_FALSE(db.isOpen());
    EXPECT_TRUE(db.openPath().empty());

    const auto subjects = ReadRows(f.path, "datSubject");
    ASSERT_EQ(subjects.size(), 1u);
    const char* texts[] = {"m01", "", "continuous", "Art", "Male", nullptr, "2024-03-01", "14:05:09"};
    for (int i = 0; i < 8; ++i) {
        if (!texts[i]) continue;
        EXPECT_EQ(subjects[0][i].type, SQLITE_TEXT) << i;
        EXPECT_EQ(subjects[0][i].text, texts[i]) << i;
    }
    EXPECT_EQ(subjects[0][5].type, SQLITE_FLOAT);
    EXPECT_EQ(subjects[0][5].number, 20.0);

    const auto answers = ReadRows(f.path, "datQuestionnaire");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][2].type, SQLITE_INTEGER);
    EXPECT_EQ(answers[0][2].number, 1);
    EXPECT_EQ(answers[0][3].text, tricky);
}

// A column given twice keeps its last value; the lock is given back after
// the row is stored.
TEST(ResultsDatabase, LaterValueOfAColumnWinsAndTheLockIsGivenBack) {
    Fixture f;
    CreateResultsDb(f.path);
    OtherConnection other(f.path);
    ResultsDatabase db = f.Db();
    Fields row = SubjectRow("m02");
    row.emplace_back("Age", 31.0);
    ASSERT_TRUE(db.WriteRow("datSubject", "Recording demographics", row));
    EXPECT_TRUE(other.CanWrite());
    const auto rows = ReadRows(f.path, "datSubject");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][5].number, 31.0);
    EXPECT_EQ(rows[0][0].text, "m02");
}

// Another program holds a lock for a while and then lets go: the row is
// written after the back-off retries, without any message.
TEST(ResultsDatabase, LockThatClearsIsRetriedWithoutMessage) {
    struct Case {
        const char* what;
        const char* holderSql;
        int releaseAfterRounds;
        bool realPause;
    } cases[] = {
        {"writer", "BEGIN IMMEDIATE", 3, false},
        {"exclusive writer", "BEGIN EXCLUSIVE", 2, false},
        {"reader", "BEGIN; SELECT count(*) FROM datSubject", 3, false},
        {"writer, real pauses", "BEGIN IMMEDIATE", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.realPause = c.realPause;
        CreateResultsDb(f.path);
        OtherConnection other(f.path);
        ASSERT_EQ(other.Run(c.holderSql), SQLITE_OK);
        ResultsDatabase* writing = nullptr;
        f.onEvents = [&] {
            // The file being written is named while its row is on its way.
            ASSERT_NE(writing, nullptr);
            EXPECT_EQ(writing->openPath(), f.path);
            if (f.eventRounds == c.releaseAfterRounds) other.Release();
        };
        SeedRandom(7);
        ResultsDatabase db = f.Db();
        writing = &db;
        ASSERT_TRUE(db.WriteRow("datSubject", "Recording demographics", SubjectRow("m03")));
        EXPECT_TRUE(f.prompter.messages.empty());
        EXPECT_EQ(f.eventRounds, c.releaseAfterRounds);
        EXPECT_EQ(f.endRuns, 0);
        if (!c.realPause) {
            // One pause per failure, D between 1000 and 3999 times the square of the count.
            ASSERT_EQ(f.pauses.size(), static_cast<std::size_t>(c.releaseAfterRounds));
            for (std::size_t i = 0; i < f.pauses.size(); ++i) {
                const std::int64_t n2 = static_cast<std::int64_t>((i + 1) * (i + 1));
                EXPECT_GE(f.pauses[i], 1000 * n2) << i;
                EXPECT_LE(f.pauses[i], 3999 * n2) << i;
            }
        }
        const auto rows = ReadRows(f.path, "datSubject");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].text, "m03");
    }
}

// A lock held past eleven attempts: the lock question; Yes starts the count again at
// 1; No leads to the retry question, whose Yes repeats at once and whose No ends the run.
TEST(ResultsDatabase, PersistentLockAsksTheLockQuestionThenTheRetryQuestion) {
    Fixture f;
    CreateResultsDb(f.path);
    OtherConnection other(f.path);
    ASSERT_EQ(other.Run("BEGIN IMMEDIATE"), SQLITE_OK);
    // A: Yes; A: No, B: Yes; A: No, B: No -> EndRun (which here lets go of the lock).
    f.prompter.answers = {Answer::Yes, Answer::No, Answer::Yes, Answer::No, Answer::No};
    f.onEndRun = [&] { other.Release(); };
    ResultsDatabase db = f.Db();
    ASSERT_TRUE(db.WriteRow("datSubject", "Recording demographics", SubjectRow("m04")));

    const std::string titleA = "Error 5: Recording demographics";
    const std::string textA = "database is locked: " + f.path + "\r\ndatSubject\r\nRetry? (No to quit)";
    const std::string textB =
        "Error 5: database is locked: " + f.path + "\r\nStatus was Recording demographics\r\nRetry?";
    struct Expected {
        std::string title, text;
        Icon icon;
    } expected[] = {{titleA, textA, Icon::Question},
                    {titleA, textA, Icon::Question},
                    {"Problems opening table", textB, Icon::None},
                    {titleA, textA, Icon::Question},
                    {"Problems opening table", textB, Icon::None}};
    ASSERT_EQ(f.prompter.messages.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(f.prompter.messages[i].title, expected[i].title) << i;
        EXPECT_EQ(f.prompter.messages[i].text, expected[i].text) << i;
        EXPECT_EQ(f.prompter.messages[i].icon, expected[i].icon) << i;
        EXPECT_EQ(f.prompter.messages[i].buttons, Buttons::YesNo) << i;
    }
    EXPECT_EQ(f.endRuns, 1);
    // Failures 1-10 pause; the 11th asks (Yes: count 1) and pauses; failures
    // 12-20 pause with counts 2-10; the 21st asks, B Yes repeats at once; the
    // 22nd (count 12) asks, B No ends the run, which returned: one more pause.
    ASSERT_EQ(f.pauses.size(), 21u);
    EXPECT_EQ(f.eventRounds, 21);
    EXPECT_GE(f.pauses[10], 1000);
    EXPECT_LE(f.pauses[10], 3999);
    EXPECT_GE(f.pauses[20], 1000 * 144);
    EXPECT_LE(f.pauses[20], 3999 * 144);
    EXPECT_EQ(ReadRows(f.path, "datSubject").size(), 1u);
}

// Errors outside the lock rows: the retry question at once, no pause; No ends the run
// and no row is written. Nothing is created or changed.
TEST(ResultsDatabase, OtherErrorsAskTheRetryQuestionAtOnce) {
    struct Case {
        const char* what;
        int setup;  // 0 no file, 1 file without the tables, 2 file that is no database
        int number;
        std::string description;  // start of the description
    } cases[] = {
        {"missing file", 0, 14, "unable to open database file: "},
        {"missing table", 1, 1, "no such table: datQuestionnaire"},
        {"not a database", 2, 26, "file is not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        if (c.setup == 1) {
            sqlite3* raw = nullptr;
            sqlite3_open(f.path.c_str(), &raw);
            sqlite3_exec(raw, "CREATE TABLE other (x TEXT)", nullptr, nullptr, nullptr);
            sqlite3_close(raw);
        }
        if (c.setup == 2) WriteFile(f.path, std::string(4096, 'x'));
        const std::string before = c.setup == 0 ? "" : ReadFile(f.path);
        f.prompter.answers = {Answer::Yes, Answer::No};  // retry once, then give up
        ResultsDatabase db = f.Db();
        EXPECT_FALSE(db.WriteRow("datQuestionnaire", "Recording Questionnaire", {}));
        EXPECT_EQ(f.endRuns, 1);
        EXPECT_TRUE(f.pauses.empty());
        EXPECT_EQ(f.eventRounds, 0);
        ASSERT_EQ(f.prompter.messages.size(), 2u);
        for (const auto& m : f.prompter.messages) {
            EXPECT_EQ(m.title, "Problems opening table");
            EXPECT_EQ(m.icon, Icon::None);
            const std::string head = "Error " + std::to_string(c.number) + ": " + c.description;
            EXPECT_EQ(m.text.substr(0, head.size()), head) << m.text;
            EXPECT_NE(m.text.find("\r\nStatus was Recording Questionnaire\r\nRetry?"), std::string::npos) << m.text;
        }
        // Every message names the database file, whatever the error.
        for (const auto& m : f.prompter.messages) EXPECT_NE(m.text.find(f.path), std::string::npos) << m.text;
        EXPECT_FALSE(db.isOpen());
        EXPECT_TRUE(db.openPath().empty());
        if (c.setup == 0) {
            EXPECT_FALSE(std::filesystem::exists(f.path));
        } else {
            EXPECT_EQ(ReadFile(f.path), before);
        }
        // WriteRow with the same trouble stores nothing and reports no further error.
        f.prompter.messages.clear();
        f.prompter.answers = {Answer::No};
        EXPECT_FALSE(db.WriteRow("datQuestionnaire", "Recording Questionnaire", {}));
        EXPECT_EQ(f.prompter.messages.size(), 1u);
        if (c.setup == 0) {
            EXPECT_FALSE(std::filesystem::exists(f.path));
        }
    }
}

// A row that fails after the table was opened: a message naming the table
// and the error; rows stored before stay, and the lock is given back.
TEST(ResultsDatabase, RowThatFailsAfterOpeningIsReported) {
    Fixture f;
    CreateResultsDb(f.path);
    ResultsDatabase db = f.Db();
    auto question = [](std::int64_t number) {
        return Fields{{"Subject", std::string("m05")},
                      {"Version", std::string()},
                      {"QuestionNumber", number},
                      {"QuestionAnswer", std::string("answer")}};
    };
    ASSERT_TRUE(db.WriteRow("datQuestionnaire", "Recording Questionnaire", question(1)));
    struct Case {
        const char* what;
        Fields fields;
        std::string error;
    } cases[] = {
        {"out of 16-bit range", question(40000), "Error 19: CHECK constraint failed"},
        {"unknown column",
         {{"Answer", std::string("x")}},
         "Error 1: table datQuestionnaire has no column named Answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.prompter.messages.clear();
        EXPECT_FALSE(db.WriteRow("datQuestionnaire", "Recording Questionnaire", c.fields));
        ASSERT_EQ(f.prompter.messages.size(), 1u);
        const auto& m = f.prompter.messages[0];
        EXPECT_EQ(m.title, "Recording Questionnaire");
        EXPECT_EQ(m.buttons, Buttons::Ok);
        EXPECT_NE(m.text.find("table datQuestionnaire"), std::string::npos) << m.text;
        EXPECT_NE(m.text.find(c.error), std::string::npos) << m.text;
        EXPECT_EQ(f.endRuns, 0);
        EXPECT_FALSE(db.isOpen());
        OtherConnection other(f.path);
        EXPECT_TRUE(other.CanWrite());
    }
    ASSERT_TRUE(db.WriteRow("datQuestionnaire", "Recording Questionnaire", question(2)));
    const auto rows = ReadRows(f.path, "datQuestionnaire");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][2].number, 1);
    EXPECT_EQ(rows[1][2].number, 2);
}

}  // namespace
