// Build step: creates the results database from its schema when the file is
// missing. An existing database is never touched: the new file is built under
// a temporary name and then linked into place, which fails if a file of that
// name appeared meanwhile.
//
// Usage: CreateResultsDatabase SCHEMA.sql TARGET.mdb
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

int Fail(const std::string& message) {
    std::fprintf(stderr, "CreateResultsDatabase: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage: CreateResultsDatabase SCHEMA.sql TARGET.mdb");
    const fs::path schemaPath = argv[1];
    const fs::path target = argv[2];
    std::error_code ec;
    if (fs::exists(target, ec)) return 0;

    std::ifstream in(schemaPath, std::ios::binary);
    if (!in) return Fail("cannot read the schema " + schemaPath.string());
    const std::string schema((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const fs::path temp = target.string() + ".new-" + std::to_string(::getpid());
    fs::remove(temp, ec);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char* err = nullptr;
    if (rc == SQLITE_OK) {
        const std::string sql = "BEGIN;\n" + schema + "\nCOMMIT;";
        rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    }
    const std::string why = err ? err : (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) {
        fs::remove(temp, ec);
        return Fail("cannot create " + target.string() + " from " + schemaPath.string() + ": " + why);
    }

    fs::create_hard_link(temp, target, ec);
    const bool linked = !ec;
    const bool appeared = !linked && fs::exists(target);
    std::error_code ignored;
    fs::remove(temp, ignored);
    if (!linked && !appeared) return Fail("cannot create " + target.string() + ": " + ec.message());
    if (linked) std::printf("Created %s\n", target.c_str());
    return 0;
}
