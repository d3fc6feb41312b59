// The build step that makes the results database from its schema.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testsupport/ResultsDbTestSupport.h"
#include "testsupport/TestFiles.h"

using wendrick::testing::ReadFile;
using wendrick::testing::ReadRows;
using wendrick::testing::TempDir;
using wendrick::testing::WriteFile;

namespace {

// The result is the raw status of std::system, so the tests compare it only with 0. The single
// quotes keep a path with blanks in one argument; a path must not hold a single quote itself.
int RunTool(const std::string& schema, const std::string& target) {
    const std::string cmd = std::string("'") + CREATE_DB_TOOL + "' '" + schema + "' '" + target + "' >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

const std::string kSchema = std::string(WENDRICK_SOURCE_DIR) + "/data/Lorvane.sql";

TEST(CreateResultsDatabase, MakesBothTablesWhenTheFileIsMissing) {
    TempDir dir;
    const std::string db = dir.file("Lorvane.mdb");
    ASSERT_EQ(RunTool(kSchema, db), 0);
    ASSERT_TRUE(std::filesystem::exists(db));
    EXPECT_TRUE(ReadRows(db, "datSubject").empty());
    EXPECT_TRUE(ReadRows(db, "datQuestionnaire").empty());
    // Nothing but the database is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(CreateResultsDatabase, NeverTouchesAnExistingFile) {
    TempDir dir;
    const std::string db = dir.file("Lorvane.mdb");
    // Text that no database would have as its whole content, so a replaced file shows in the
    // comparison below.
    WriteFile(db, "someone's own file");
    ASSERT_EQ(RunTool(kSchema, db), 0);
    EXPECT_EQ(ReadFile(db), "someone's own file");
}

TEST(CreateResultsDatabase, FailsWithoutSchemaAndCreatesNothing) {
    TempDir dir;
    const std::string db = dir.file("Lorvane.mdb");
    EXPECT_NE(RunTool(dir.file("missing.sql"), db), 0);
    WriteFile(dir.file("bad.sql"), "CREATE TABLE (;");
    // Unlike the missing schema, which stops the tool before it opens a database, this one fails
    // in the SQL, after the temporary file was opened. The count below therefore also checks that
    // the temporary file is removed.
    EXPECT_NE(RunTool(dir.file("bad.sql"), db), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // bad.sql only
}

}  // namespace
