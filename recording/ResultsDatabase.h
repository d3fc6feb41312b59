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
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/ExperimentState.h"
#include "core/Prompter.h"

namespace wendrick {

class ResultsDatabase;

// What SQLite reported: its primary result code and its description.
struct DatabaseError {
    int number = 0;
    std::string description;
};

// A value assigned to a column of a new row.
using FieldValue = std::variant<std::string, double, std::int64_t>;

// The open table of one OpenTable call: a new row is begun with AddNew,
// filled by column name with SetField and stored with Update. While it is
// open for writing it holds the database's write lock.
class Recordset {
public:
    ~Recordset();
    Recordset(const Recordset&) = delete;
    Recordset& operator=(const Recordset&) = delete;

    const std::string& tableName() const { return table_; }
    const std::vector<std::string>& columns() const { return columns_; }

    // Begins a new row: forgets the values of any row not yet stored.
    void AddNew();
    // Assigns a column of the new row; a later assignment of the same column wins.
    void SetField(const std::string& column, FieldValue value);
    // Stores the new row and commits it. Returns false and fills `error` when
    // the row could not be stored (nothing of it is then kept).
    bool Update(DatabaseError& error);
    // Closes the table; a row not yet stored is dropped.
    void Close();

private:
    friend class ResultsDatabase;
    Recordset(ResultsDatabase* owner, ::sqlite3* db, std::string table, std::vector<std::string> columns,
              bool readOnly);
    // The database is being closed under the recordset: forget the connection.
    void Detach();

    ResultsDatabase* owner_;
    ::sqlite3* db_;
    std::string table_;
    std::vector<std::string> columns_;
    bool readOnly_;
    bool inTransaction_;  // holds the write lock taken by OpenTable
    std::vector<std::pair<std::string, FieldValue>> row_;
};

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

    // `path` is the database file; the handles live in s.ResultsWorkspace
    // (the path of the open file) and s.ResultsDatabase (the connection).
    ResultsDatabase(ExperimentState& s, std::string path, Prompter& prompter, Hooks hooks);
    ~ResultsDatabase();
    ResultsDatabase(const ResultsDatabase&) = delete;
    ResultsDatabase& operator=(const ResultsDatabase&) = delete;

    // Opens the database and the whole table `tableName`; for writing
    // (readOnly 0) it also takes the database's write lock. Returns no
    // recordset when the participant refused to retry and EndRun returned.
    // The database stays open until CloseDatabase.
    std::unique_ptr<Recordset> OpenTable(const std::string& tableName, Flag readOnly, const std::string& status);
    // Closes the open database and empties both handles.
    void CloseDatabase();

    // One row as every caller writes it: OpenTable, AddNew, the fields in
    // their order, Update, Close, CloseDatabase. A row that cannot be stored
    // after the table was opened is reported with a message naming the table
    // and the error, and the program goes on. Returns true when the row is
    // stored.
    bool WriteRow(const std::string& tableName, const std::string& status,
                  const std::vector<std::pair<std::string, FieldValue>>& fields);

private:
    enum class Step { OpenDatabase, OpenRecordset };
    enum class Kind { Lock, Other };

    bool OpenDatabaseStep(Flag readOnly, DatabaseError& error);
    std::unique_ptr<Recordset> OpenRecordsetStep(const std::string& tableName, Flag readOnly, DatabaseError& error);
    bool AskMessageB(const DatabaseError& error, const std::string& status);
    void BackOffPause(int retryCount);

    friend class Recordset;

    ExperimentState& s_;
    std::string path_;
    Prompter& prompter_;
    Hooks hooks_;
    Recordset* open_ = nullptr;  // the recordset of the open database, if any
};

// Message texts of the retry scheme (CR LF between the lines).
std::string MessageATitle(const DatabaseError& e, const std::string& status);
std::string MessageAText(const DatabaseError& e, const std::string& tableName);
inline constexpr const char* kMessageBTitle = "Problems opening table";
std::string MessageBText(const DatabaseError& e, const std::string& status);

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
