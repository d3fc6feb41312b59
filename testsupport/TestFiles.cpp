#include "testsupport/TestFiles.h"

#include <fstream>
#include <iterator>
#include <random>

namespace wendrick::testing {

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("wendrick-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string SetupText(const std::string& extra) {
    return extra +
           "' test setup\r\n"
           "MaxTrial = 5\r\nInitialAmountInTank = 2\r\nGoalLinePoisition = 4\r\nInitialBackOrder = 0\r\n"
           "InitialForwardDischarge = 0\r\nMaxNumberOfAScenarioType = 100\r\ninFlowDelayValue = 2\r\n"
           "inFlowDelayLength = 0\r\noutFlowDelayValue = 2\r\noutFlowDelayLength = 0\r\n";
}

}  // namespace wendrick::testing
