// Test support for the results database: a real database file made from the
// schema in data/, rows read back through a connection of their own, and a
// second connection that holds a lock on the file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace wendrick::testing {

inline std::string SchemaText() {
    std::ifstream in(std::string(WENDRICK_SOURCE_DIR) + "/data/Lorvane.sql", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the results database at `path` from the schema, as the build does.
inline void CreateResultsDb(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    const std::string schema = SchemaText();
    ASSERT_FALSE(schema.empty());
    char* err = nullptr;
    const int rc = sqlite3_exec(db, schema.c_str(), nullptr, nullptr, &err);
    const std::string why = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << why;
}

// One stored value with its storage class (SQLITE_TEXT, SQLITE_FLOAT, ...).
struct Cell {
    int type = SQLITE_NULL;
    std::string text;
    double number = 0;
};
using Row = std::vector<Cell>;

// Every row of `table` in the order stored, the columns in table order.
inline std::vector<Row> ReadRows(const std::string& path, const std::string& table) {
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << path;
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT * FROM " + table + " ORDER BY rowid";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                Cell c;
                c.type = sqlite3_column_type(stmt, i);
                if (c.type != SQLITE_NULL) {
                    c.number = sqlite3_column_double(stmt, i);
                    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                    c.text.assign(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
                }
                row.push_back(c);
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// A second connection to the file (another program using the database).
class OtherConnection {
public:
    explicit OtherConnection(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    ~OtherConnection() { sqlite3_close_v2(db_); }
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;

    // Runs `sql` (e.g. "BEGIN IMMEDIATE") and keeps what it locked.
    int Run(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = sql.c_str();
        int rc = SQLITE_OK;
        while (rc == SQLITE_OK && tail && *tail) {
            rc = sqlite3_prepare_v2(db_, tail, -1, &stmt, &tail);
            if (rc != SQLITE_OK || !stmt) break;
            // Step once only: a read statement left unfinished keeps its lock
            // until the transaction ends.
            const int step = sqlite3_step(stmt);
            if (step != SQLITE_ROW && step != SQLITE_DONE) rc = step;
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
        return rc;
    }
    // Ends the transaction and with it every lock.
    void Release() {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // True when this connection can take the write lock now (and gives it back).
    bool CanWrite() {
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return true;
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace wendrick::testing
