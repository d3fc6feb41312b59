/*
 * Makes a data folder ready for use: creates the folder when it is missing, then goes through a
 * small table that pairs each file's path with the function that writes it. A path that already
 * holds something is left alone; otherwise the writer builds the file in full under a temporary
 * name and LinkIntoPlace() gives it its final one. Each file ends up in the report as made, kept
 * or a problem, and a failure with one does not stop the other. The database, if there is one by
 * then, is checked last.
 */
#include "tools/export/InitFolder.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "recording/ResultsDatabase.h"

namespace fs = std::filesystem;

namespace wendrick {

namespace {

bool Exists(const std::string& path) {
    // lstat() does not follow links, so a symbolic link whose target is gone still counts as
    // something in the way and is kept.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The temporary name beside `path` under which it is built.
std::string TempBeside(const std::string& path) { return path + ".new-" + std::to_string(::getpid()); }

// Puts the finished `temp` in place under `path` unless a file of that name
// appeared meanwhile: a hard link fails rather than replace. Returns an
// error text, empty when it is in place; `appeared` when someone else's
// file stands there now (it is kept).
std::string LinkIntoPlace(const std::string& temp, const std::string& path, bool& appeared) {
    appeared = false;
    std::string error;
    if (::link(temp.c_str(), path.c_str()) != 0) {
        // errno is looked at before the unlink below can change it. The temporary name goes in
        // either case: after a successful link the data lives on under `path`.
        if (errno == EEXIST)
            appeared = true;
        else
            error = path + ": cannot be made: " + std::strerror(errno);
    }
    ::unlink(temp.c_str());
    return error;
}

std::string WriteSetup(const std::string& path, bool& appeared) {
    const std::string temp = TempBeside(path);
    ::unlink(temp.c_str());
    // The unlink above clears what an earlier process with the same number may have left. O_EXCL
    // still fails if the name is taken again in between, so a file made by someone else is not
    // written into.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return path + ": cannot be made: " + std::strerror(errno);
    const std::string& text = DefaultSetupText();
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Saved before close(), which may set errno itself and so hide why the write stopped short.
    const int writeErrno = errno;
    if (::close(fd) != 0 || done < text.size()) {
        ::unlink(temp.c_str());
        return path + ": cannot be written: " + std::strerror(done < text.size() ? writeErrno : errno);
    }
    return LinkIntoPlace(temp, path, appeared);
}

std::string WriteDatabase(const std::string& path, bool& appeared) {
    const std::string temp = TempBeside(path);
    ::unlink(temp.c_str());
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char* err = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, ("BEGIN;\n" + ResultsDatabaseSchema() + "\nCOMMIT;").c_str(), nullptr, nullptr, &err);
    // Copied into a string now, because `err` is freed on the next line and the text of
    // sqlite3_errmsg() belongs to the handle closed after it. A failed open can leave a handle
    // too, so the close is not skipped then.
    const std::string why = err ? err : (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_free(err);
    if (sqlite3_close(db) != SQLITE_OK && rc == SQLITE_OK) rc = SQLITE_ERROR;
    if (rc != SQLITE_OK) {
        ::unlink(temp.c_str());
        ::unlink((temp + "-journal").c_str());
        return path + ": cannot be made: " + why;
    }
    return LinkIntoPlace(temp, path, appeared);
}

}  // namespace

InitReport InitDataFolder(const std::string& folder) {
    InitReport report;
    struct stat st {};
    // stat() follows links, unlike Exists(), so a link to a folder is accepted as the folder.
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            report.problems.push_back(folder + ": is not a folder");
            return report;
        }
    } else {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            report.problems.push_back(folder + ": cannot be made: " + ec.message());
            return report;
        }
        report.made.push_back(folder);
    }
    const std::string setup = (fs::path(folder) / "Setup.txt").string();
    const std::string database = (fs::path(folder) / "Lorvane.mdb").string();
    const struct {
        const std::string& path;
        std::string (*write)(const std::string&, bool&);
    } files[] = {{setup, WriteSetup}, {database, WriteDatabase}};
    for (const auto& f : files) {
        if (Exists(f.path)) {
            report.kept.push_back(f.path);
            continue;
        }
        bool appeared = false;
        const std::string error = f.write(f.path, appeared);
        if (!error.empty())
            report.problems.push_back(error);
        else if (appeared)
            report.kept.push_back(f.path);
        else
            report.made.push_back(f.path);
    }
    // A kept database is one the programs must be able to write to.
    if (Exists(database)) {
        // Runs for a database made just now as well as for one that was kept.
        const std::string problem = CheckResultsDatabase(database);
        if (!problem.empty())
            report.problems.push_back(problem + " It is kept as it is; move it aside to make a new one.");
    }
    return report;
}

}  // namespace wendrick
