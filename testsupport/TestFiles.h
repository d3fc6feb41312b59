// Temporary folders and files for tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace wendrick::testing {

// A new empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
// What is at `path` and what it holds, to compare before and after: "missing",
// "directory", "link", "fifo:" and the bytes waiting in it, or "file:" and
// the file's bytes. A symbolic link is not followed.
std::string FileSnapshot(const std::string& path);

// A setup file with every required key; `extra` lines go first, so they win.
std::string SetupText(const std::string& extra = "");

// A CSV file's rows and fields.
using Table = std::vector<std::vector<std::string>>;
// RFC 4180 as the export writes it: quoted fields may hold commas, quotes
// (doubled) and line breaks; rows end in CR LF.
Table ParseCsv(const std::string& text);

}  // namespace wendrick::testing
