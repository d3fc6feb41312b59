#include "recording/ResultsDatabase.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/Random.h"

namespace wendrick {

namespace {

constexpr const char* kCrLf = "\r\n";

// A table or column name as an SQL identifier. The names are the program's
// own constants, never outside input; quoting keeps any of them literal.
std::string QuoteIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

DatabaseError ErrorOf(sqlite3* db, int rc) {
    DatabaseError e;
    e.number = rc & 0xff;  // the primary result code
    e.description = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return e;
}

// Runs one statement without parameters.
int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

bool IsLockError(int number) { return number == SQLITE_BUSY || number == SQLITE_LOCKED; }

}  // namespace

std::string LockRetryQuestionTitle(const DatabaseError& e, const std::string& status) {
    return "Error " + std::to_string(e.number) + ": " + status;
}

std::string LockRetryQuestionText(const DatabaseError& e, const std::string& tableName) {
    return e.description + kCrLf + tableName + kCrLf + "Retry? (No to quit)";
}

std::string RetryQuestionText(const DatabaseError& e, const std::string& status) {
    return "Error " + std::to_string(e.number) + ": " + e.description + kCrLf + "Status was " + status + kCrLf +
           "Retry?";
}

std::int64_t BackOffMicroseconds(double r, int retryCount) {
    const auto base = static_cast<std::int64_t>(std::floor(r * 3000.0 + 1000.0));
    return base * static_cast<std::int64_t>(retryCount) * retryCount;
}

// --- ResultsDatabase ---

ResultsDatabase::ResultsDatabase(std::string path, Prompter& prompter, Hooks hooks)
    : path_(std::move(path)), prompter_(prompter), hooks_(std::move(hooks)) {}

ResultsDatabase::~ResultsDatabase() = default;

void ResultsDatabase::CloseDatabase() {
    if (connection_) sqlite3_close_v2(connection_);  // rolls back what was not committed
    connection_ = nullptr;
    openPath_.clear();
}

bool ResultsDatabase::OpenDatabaseStep(DatabaseError& error) {
    if (connection_) {
        sqlite3_close_v2(connection_);
        connection_ = nullptr;
    }
    // Never SQLITE_OPEN_CREATE: a missing file is an error, not a new database.
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK && sqlite3_db_readonly(db, "main") == 1) rc = SQLITE_READONLY;
    if (rc != SQLITE_OK) {
        error = ErrorOf(nullptr, rc);
        if (db && rc != SQLITE_READONLY) error.description = sqlite3_errmsg(db);
        error.description += ": " + path_;
        sqlite3_close_v2(db);
        return false;
    }
    // Lock errors come back at once; the retry scheme does the waiting.
    sqlite3_busy_timeout(db, 0);
    connection_ = db;
    return true;
}

bool ResultsDatabase::OpenTableStep(const std::string& tableName, DatabaseError& error) {
    sqlite3* db = connection_;
    // Take the write lock now so that every lock error meets the retry scheme
    // here. EXCLUSIVE rather than IMMEDIATE: it also waits out readers, so the
    // COMMIT of the row cannot run into a busy error later.
    int rc = Exec(db, "BEGIN EXCLUSIVE");
    if (rc != SQLITE_OK) {
        error = ErrorOf(db, rc);
        return false;
    }
    // The whole table, without rows: tells whether it exists.
    const std::string sql = "SELECT * FROM " + QuoteIdentifier(tableName) + " LIMIT 0";
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) error = ErrorOf(db, rc);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) {
        Exec(db, "ROLLBACK");
        return false;
    }
    return true;
}

bool ResultsDatabase::InsertRow(const std::string& tableName,
                                const std::vector<std::pair<std::string, FieldValue>>& fields, DatabaseError& error) {
    sqlite3* db = connection_;
    if (!db) {
        error = {SQLITE_MISUSE, "the database was closed before the row was stored"};
        return false;
    }
    // A column given twice takes its last value, at the place of its first.
    std::vector<std::pair<std::string, FieldValue>> row;
    for (const auto& [column, value] : fields) {
        auto same = std::find_if(row.begin(), row.end(), [&](const auto& f) { return f.first == column; });
        if (same != row.end())
            same->second = value;
        else
            row.emplace_back(column, value);
    }

    std::string sql = "INSERT INTO " + QuoteIdentifier(tableName);
    if (row.empty()) {
        sql += " DEFAULT VALUES";
    } else {
        std::string names, values;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) {
                names += ", ";
                values += ", ";
            }
            names += QuoteIdentifier(row[i].first);
            values += "?" + std::to_string(i + 1);
        }
        sql += " (" + names + ") VALUES (" + values + ")";
    }

    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    for (std::size_t i = 0; rc == SQLITE_OK && i < row.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        const FieldValue& v = row[i].second;
        if (const auto* text = std::get_if<std::string>(&v)) {
            rc = sqlite3_bind_text(stmt, index, text->c_str(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        } else if (const auto* real = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt, index, *real);
        } else {
            rc = sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(v));
        }
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) error = ErrorOf(db, rc);
    sqlite3_finalize(stmt);

    if (rc == SQLITE_OK) {
        rc = Exec(db, "COMMIT");
        if (rc != SQLITE_OK) error = ErrorOf(db, rc);
    }
    // Nothing of a row that failed is kept.
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(db)) Exec(db, "ROLLBACK");
    return rc == SQLITE_OK;
}

bool ResultsDatabase::AskRetryQuestion(const DatabaseError& error, const std::string& status) {
    return prompter_.ask(RetryQuestionText(error, status), kRetryQuestionTitle, Buttons::YesNo, Icon::None) ==
           Answer::Yes;
}

void ResultsDatabase::BackOffPause(int retryCount) {
    const std::int64_t d = BackOffMicroseconds(NextRandom(), retryCount);
    if (hooks_.pause) {
        hooks_.pause(d);
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(d));
    }
}

bool ResultsDatabase::OpenForWriting(const std::string& tableName, const std::string& status) {
    // A connection left over from an earlier write is closed first.
    CloseDatabase();
    openPath_ = path_;
    int retryCount = 0;
    Step step = Step::OpenDatabase;
    for (;;) {
        DatabaseError error;
        if (step == Step::OpenDatabase) {
            if (OpenDatabaseStep(error)) {
                step = Step::OpenTable;
                continue;
            }
        } else {
            // The connection went away while events were handled: begin again.
            if (!connection_) {
                step = Step::OpenDatabase;
                openPath_ = path_;
                continue;
            }
            if (OpenTableStep(tableName, error)) return true;
        }
        // Every message names the database file.
        if (error.description.find(path_) == std::string::npos) error.description += ": " + path_;

        if (!IsLockError(error.number)) {
            // Any other error: ask at once, without a pause.
            if (AskRetryQuestion(error, status)) continue;
            if (hooks_.endRun) hooks_.endRun();
            CloseDatabase();
            return false;
        }

        // Back-off retry of a lock error.
        ++retryCount;
        if (retryCount > 10) {
            const Answer a = prompter_.ask(LockRetryQuestionText(error, tableName),
                                           LockRetryQuestionTitle(error, status), Buttons::YesNo, Icon::Question);
            if (a == Answer::Yes) {
                retryCount = 1;
            } else {
                if (AskRetryQuestion(error, status)) continue;  // repeat at once, the count stays
                if (hooks_.endRun) hooks_.endRun();
                // EndRun returned (a model client is linked): the back-off goes on.
            }
        }
        if (hooks_.processEvents) hooks_.processEvents();
        BackOffPause(retryCount);
    }
}

bool ResultsDatabase::WriteRow(const std::string& tableName, const std::string& status,
                               const std::vector<std::pair<std::string, FieldValue>>& fields, DatabaseError* failure) {
    if (!OpenForWriting(tableName, status)) {
        CloseDatabase();
        return false;
    }
    DatabaseError error;
    const bool stored = InsertRow(tableName, fields, error);
    CloseDatabase();
    if (!stored && failure) {
        *failure = error;
    } else if (!stored) {
        prompter_.tell("The row could not be stored in table " + tableName + " of " + path_ + "." + kCrLf + "Error " +
                           std::to_string(error.number) + ": " + error.description,
                       status, Icon::Warning);
    }
    return stored;
}

}  // namespace wendrick

namespace wendrick {

std::string CheckResultsDatabase(const std::string& path) {
    const std::string intro = "The results database " + path;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return intro + " is missing.";
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::string problem;
    if (rc != SQLITE_OK) problem = intro + " cannot be opened: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if (problem.empty()) sqlite3_busy_timeout(db, 2000);
    // Preparing a query of every column checks the file, the tables and the
    // columns at once without reading or changing a row.
    const char* const queries[][2] = {
        {"datSubject", "SELECT Subject, Version, Condition, Major, Gender, Age, Date, Time FROM datSubject"},
        {"datQuestionnaire", "SELECT Subject, Version, QuestionNumber, QuestionAnswer FROM datQuestionnaire"}};
    for (const auto& [table, sql] : queries) {
        if (!problem.empty()) break;
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        sqlite3_finalize(stmt);
        if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) continue;
        if (rc == SQLITE_NOTADB)
            problem = intro + " is not a database.";
        else
            problem = intro + " lacks table " + table + " or one of its columns: " + sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return problem;
}

}  // namespace wendrick
