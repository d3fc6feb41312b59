// Fuzzes the setup file reader: the input is written as Setup.txt to a
// temporary file, and the login's three readers run over it (LoadSettings,
// ReadDelaySchedules, BuildDelayChangeTrials). A file they cannot use must
// end in ConfigurationError and nothing else; a file they accept must leave a
// run that the period cycle can address. Each key's value is also compared
// with a plain reading of the line rules (lines end at CR LF, CR or LF; an
// apostrophe in column 1 makes a comment; key and value are cut around the
// first '=' with one character dropped on each side; the first match wins;
// a UTF-8 byte-order mark is skipped; UTF-16 and over-long lines are refused).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/ExperimentState.h"
#include "core/SetupFile.h"
#include "fuzz/FuzzCheck.h"

using namespace wendrick;

namespace {

const char* const kKeys[] = {"MaxTrial",          "InitialAmountInTank",     "GoalLinePoisition",
                             "InitialBackOrder",  "InitialForwardDischarge", "MaxNumberOfAScenarioType",
                             "inFlowDelayValue",  "inFlowDelayLength",       "outFlowDelayValue",
                             "outFlowDelayLength"};

std::optional<std::string> PlainReading(std::string_view file, const std::string& key) {
    std::size_t start = 0;
    while (start < file.size()) {
        std::size_t end = file.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = file.size();
        const std::string_view line = file.substr(start, end - start);
        start = end + 1;
        if (end < file.size() && file[end] == '\r' && end + 1 < file.size() && file[end + 1] == '\n') ++start;
        if (!line.empty() && line[0] == '\'') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        if (line.substr(0, eq - 1) != key) continue;
        return std::string(eq + 2 <= line.size() ? line.substr(eq + 2) : std::string_view());
    }
    return std::nullopt;
}

const std::string& TempPath() {
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string p = std::string(dir) + "/wendrick-fuzz-setup-" + std::to_string(getpid()) + ".txt";
        std::atexit([] { std::remove(TempPath().c_str()); });
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = TempPath();
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        FUZZ_CHECK(f != nullptr);
        if (size > 0) FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
        std::fclose(f);
    }
    std::string_view file(reinterpret_cast<const char*>(data), size);
    const SetupFile setup(path);

    // A file that is not 8-bit text (UTF-16: a zero in one of the first two
    // bytes but not both) or holds a line longer than kMaxSetupLineBytes is
    // refused whole; a UTF-8 byte-order mark is skipped.
    const bool utf16 = size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF) ||
                                     ((data[0] == 0) != (data[1] == 0)));
    if (!utf16 && file.substr(0, 3) == "\xEF\xBB\xBF") file.remove_prefix(3);
    bool longLine = false;
    for (std::size_t start = 0; start < file.size() && !longLine;) {
        std::size_t end = file.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = file.size();
        longLine = end - start > kMaxSetupLineBytes;
        start = end + 1;
    }
    if (utf16 || longLine) {
        for (const char* key : kKeys) {
            try {
                setup.FindSetupValue(key);
                FUZZ_CHECK(false);
            } catch (const ConfigurationError& e) {
                FUZZ_CHECK(!e.detail.empty());
            }
        }
        return 0;
    }

    for (const char* key : kKeys) {
        const auto value = setup.FindSetupValue(key);
        FUZZ_CHECK(value == PlainReading(file, key));
        FUZZ_CHECK(setup.ReadSetupValue(key) == value.value_or(std::string()));
    }

    ExperimentState s;
    try {
        LoadSettings(s, setup);
        ReadDelaySchedules(s, setup);
        BuildDelayChangeTrials(s);
    } catch (const ConfigurationError& e) {
        FUZZ_CHECK(!e.detail.empty());
        return 0;
    }
    // An accepted setup: a run of at least one period whose delays lie within
    // the period histories, and one delay stage per direction.
    FUZZ_CHECK(s.MaxTrial >= 1);
    FUZZ_CHECK(s.inFlowTPAfter >= 0 && s.inFlowTPAfter <= std::int64_t{s.MaxTrial} + 2);
    FUZZ_CHECK(s.outFlowTPAfter >= 0 && s.outFlowTPAfter <= std::int64_t{s.MaxTrial} + 2);
    FUZZ_CHECK(s.inFlowTPAfter == s.inFlowDelayValue.at(0) && s.outFlowTPAfter == s.outFlowDelayValue.at(0));
    FUZZ_CHECK(s.InDelayChangeTrial.size() == s.OutDelayChangeTrial.size() && !s.InDelayChangeTrial.empty());
    FUZZ_CHECK(s.InDelayChangeTrial[0] == s.inFlowDelayLength.at(0));
    FUZZ_CHECK(s.OutDelayChangeTrial[0] == s.outFlowDelayLength.at(0));
    FUZZ_CHECK(s.CurrentTrial == 0);
    return 0;
}
