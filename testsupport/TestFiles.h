// Temporary folders and files for tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace wendrick::testing {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ =
            std::filesystem::temp_directory_path() / ("wendrick-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A setup file with every required key; `extra` lines go first, so they win.
inline std::string SetupText(const std::string& extra = "") {
    return extra +
           "' test setup\r\n"
           "MaxTrial = 5\r\nInitialAmountInTank = 2\r\nGoalLinePoisition = 4\r\nInitialBackOrder = 0\r\n"
           "InitialForwardDischarge = 0\r\nMaxNumberOfAScenarioType = 100\r\ninFlowDelayValue = 2\r\n"
           "inFlowDelayLength = 0\r\noutFlowDelayValue = 2\r\noutFlowDelayLength = 0\r\n";
}

}  // namespace wendrick::testing
