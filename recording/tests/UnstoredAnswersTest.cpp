// The file of answers the results database could not store: one line per
// set of answers, appended under its header, every answer on its line and
// readable back exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "recording/UnstoredAnswers.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using wendrick::testing::ReadFile;
using wendrick::testing::TempDir;

namespace {

TEST(UnstoredAnswers, OneLinePerSetOfAnswersUnderTheHeader) {
    struct Case {
        const char* table;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string line;  // after Date, Time and RunId
    };
    const Case cases[] = {
        {"datSubject",
         {{"Subject", "P017"}, {"Condition", "slow"}, {"Age", "25"}},
         "datSubject\tSubject=P017\tCondition=slow\tAge=25"},
        {"datQuestionnaire",
         {{"Subject", "P017"}, {"Question2", "kept it\tsteady\r\nthen \\ less"}, {"Question3", ""}},
         "datQuestionnaire\tSubject=P017\tQuestion2=kept it\\tsteady\\r\\nthen \\\\ less\tQuestion3="},
    };
    TempDir dir;
    const std::string path = dir.file(kUnstoredAnswersFileName);
    std::string expected = UnstoredAnswersHeaderLine() + "\r\n";
    for (const Case& c : cases) {
        const std::string line =
            UnstoredAnswersLine({2026, 12, 16}, {14 * 3600 + 5 * 60 + 9}, "abc", c.table, c.fields);
        EXPECT_EQ(line, "2026-12-16\t14:05:09\tabc\t" + c.line);
        ASSERT_EQ(AppendUnstoredAnswers(path, line), "");
        expected += line + "\r\n";
    }
    EXPECT_EQ(ReadFile(path), expected);
}

TEST(UnstoredAnswers, AFileThatCannotBeWrittenIsNamed) {
    TempDir dir;
    std::filesystem::create_directory(dir.file(kUnstoredAnswersFileName));  // a folder in its place
    const std::string err = AppendUnstoredAnswers(dir.file(kUnstoredAnswersFileName), "x");
    EXPECT_NE(err.find(dir.file(kUnstoredAnswersFileName)), std::string::npos) << err;
}

}  // namespace
