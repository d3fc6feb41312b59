// The results database Lorvane.mdb (SQLite 3): the demographics go into
// datSubject, the questionnaire answers into datQuestionnaire. Every row is
// written on its own: open the database and the table, append the row, close
// everything. The program never creates the file, a table or a column; it
// only appends rows, always through bound parameters.
//
// Opening is guarded by a retry scheme, because the file may be open in other
// programs at the same time: SQLite's busy and locked errors are retried with
// a growing random pause and then offered to the participant as Yes/No
// questions; every other error (a missing or unreadable file, a missing
// table) is offered at once. The numbers the messages show are SQLite's
// primary result codes (5 busy, 6 locked, 14 cannot open, 1 missing table...).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/Prompter.h"

struct sqlite3;

namespace wendrick {

// What SQLite reported: its primary result code and its description.
struct DatabaseError {
    int number = 0;
    std::string description;
};

// A value assigned to a column of a new row.
using FieldValue = std::variant<std::string, double, std::int64_t>;

class ResultsDatabase {
public:
    struct Hooks {
        // Ends the run (EndRun) when the participant refuses a retry.
        std::function<void()> endRun;
        // Lets pending window events be handled once before a back-off pause.
        std::function<void()> processEvents;
        // The back-off pause of the given number of microseconds, during which
        // no events are handled. Empty: the thread sleeps that long.
        std::function<void(std::int64_t)> pause;
    };

    // `path` is the database file. The connection is open only while a row
    // is being written.
    ResultsDatabase(std::string path, Prompter& prompter, Hooks hooks);
    ~ResultsDatabase();
    ResultsDatabase(const ResultsDatabase&) = delete;
    ResultsDatabase& operator=(const ResultsDatabase&) = delete;

    // Appends one row to `tableName`: opens the database and takes its write
    // lock (through the retry scheme), inserts the fields in their order,
    // commits and closes. `status` names the work in the messages. Returns
    // false when the participant refused to retry (EndRun has run) or when
    // the row could not be stored after the table was opened; the latter is
    // reported with a message naming the table and the error, and nothing of
    // the row is kept. Returns true when the row is stored. With `failure`
    // given, a row that could not be stored is not reported but described
    // there, for the caller to report once for a set of rows.
    bool WriteRow(const std::string& tableName, const std::string& status,
                  const std::vector<std::pair<std::string, FieldValue>>& fields, DatabaseError* failure = nullptr);

    // The file whose connection is open, empty while none is.
    const std::string& openPath() const { return openPath_; }
    bool isOpen() const { return connection_ != nullptr; }

private:
    enum class Step { OpenDatabase, OpenTable };

    // Opens the database with its write lock taken and checks that the table
    // exists, retrying as the scheme says; false when the participant refused.
    bool OpenForWriting(const std::string& tableName, const std::string& status);
    bool OpenDatabaseStep(DatabaseError& error);
    bool OpenTableStep(const std::string& tableName, DatabaseError& error);
    // Inserts and commits the row; on failure nothing of it is kept.
    bool InsertRow(const std::string& tableName, const std::vector<std::pair<std::string, FieldValue>>& fields,
                   DatabaseError& error);
    // Closes the open database (a transaction not committed is rolled back)
    // and empties both handles.
    void CloseDatabase();
    bool AskRetryQuestion(const DatabaseError& error, const std::string& status);
    void BackOffPause(int retryCount);

    std::string path_;
    std::string openPath_;
    sqlite3* connection_ = nullptr;
    Prompter& prompter_;
    Hooks hooks_;
};

// Message texts of the retry scheme (CR LF between the lines): the question
// after ten failed retries of a lock, and the question whether to retry at all
// (any other error, or a No to the lock question).
std::string LockRetryQuestionTitle(const DatabaseError& e, const std::string& status);
std::string LockRetryQuestionText(const DatabaseError& e, const std::string& tableName);
inline constexpr const char* kRetryQuestionTitle = "Problems opening table";
std::string RetryQuestionText(const DatabaseError& e, const std::string& status);

// The back-off pause in microseconds: the integer part of (r * 3000 + 1000)
// times the square of the retry count, for r in [0, 1).
std::int64_t BackOffMicroseconds(double r, int retryCount);

}  // namespace wendrick

namespace wendrick {

// Checks, read-only, that `path` is a results database with both tables and
// all their columns. Returns a message naming the path and what is wrong, or
// the empty text when the database can be used. A database that another
// program holds locked counts as usable: the writes retry around the lock.
std::string CheckResultsDatabase(const std::string& path);

}  // namespace wendrick
