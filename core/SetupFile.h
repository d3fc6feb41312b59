// The setup file Setup.txt: one "key = value" entry per line, read one key at
// a time (open, search from the top, close) at every login.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/ExperimentState.h"

namespace wendrick {

// A setup that cannot be used. The program shows "Configuration failed" /
// "ERROR" with `detail` as a second line naming the file or key at fault, and ends.
class ConfigurationError : public std::runtime_error {
public:
    explicit ConfigurationError(std::string detailText)
        : std::runtime_error("Configuration failed"), detail(std::move(detailText)) {}
    std::string detail;
    std::string messageText() const {
        return detail.empty() ? "Configuration failed" : "Configuration failed\n" + detail;
    }
};

inline constexpr const char* kSetupCheckMessage =
    "Value of inFlowTPAfter or outFlowTPAfter is 1 and your initial Back or Forward orders are not set to 0";

// A setup line longer than this is refused: no real entry comes near it, and
// a file of one endless line would otherwise take all memory.
inline constexpr std::size_t kMaxSetupLineBytes = 64 * 1024;
// MaxTrial sizes the per-period histories; like the file's 16-bit keys it
// stays within 32767.
inline constexpr std::int32_t kMaxTrialLimit = 32767;

class SetupFile {
public:
    explicit SetupFile(std::string path) : path_(std::move(path)) {}
    // A setup held in memory (the in-process engine): the same reading rules
    // as the file; `name` stands for the file in error messages.
    static SetupFile FromText(std::string text, std::string name = "Setup.txt");
    const std::string& path() const { return path_; }
    // What the messages call it: the file's name ("Setup.txt", "A.txt"), or
    // the name a setup held in memory was given.
    std::string name() const;

    // The file read once: later reads look the keys up in what was read then.
    // Throws ConfigurationError like the reads below.
    SetupFile Snapshot() const;

    // The value text of the first entry whose key equals `key` (exact, case
    // sensitive), or the empty string. Throws ConfigurationError when the file
    // does not exist, is not a regular file, is not 8-bit text or holds a line
    // longer than kMaxSetupLineBytes.
    std::string ReadSetupValue(const std::string& key) const;
    // Like ReadSetupValue, but tells a missing key apart from an empty value.
    std::optional<std::string> FindSetupValue(const std::string& key) const;

    // Converted reads; a missing key or a value that is not a number (or lies
    // outside the integer type) throws ConfigurationError naming key and value.
    // A key that is missing because its line is not in the form "key = value"
    // (other blanks around '=', another case) is reported with that line.
    double ReadReal(const std::string& key) const;
    std::int32_t ReadInt32(const std::string& key) const;
    std::int16_t ReadInt16(const std::string& key) const;

private:
    using Entries = std::map<std::string, std::string, std::less<>>;
    // What a reading of the file found: its entries by key, and the number
    // and text of the first line that seems to mean each key (by the key in
    // lower case, without the blanks around it).
    struct Contents {
        Entries entries;
        std::map<std::string, std::pair<std::size_t, std::string>, std::less<>> nearMisses;
    };
    Contents Read() const;
    // The contents of a snapshot, or of a reading now.
    std::shared_ptr<const Contents> Current() const;
    std::string path_;
    std::optional<std::string> text_;           // set for a setup held in memory
    std::shared_ptr<const Contents> contents_;  // set in a snapshot
};

// The login's readers, in the order the login calls them.
void LoadSettings(ExperimentState& s, const SetupFile& f);
void ReadDelaySchedules(ExperimentState& s, const SetupFile& f);
void BuildDelayChangeTrials(ExperimentState& s);
// Optional keys ExitUserName (default "experimenter") and ExitPassword
// (default "Pelm").
void ReadExitSettings(ExperimentState& s, const SetupFile& f);

// All readers of a login, in their order: LoadSettings, ReadDelaySchedules,
// BuildDelayChangeTrials, ReadExitSettings, on one reading of the file.
void ReadLoginSettings(ExperimentState& s, const SetupFile& f);

// False when an initial back order (forward discharge) is set while the
// matching delay is 1: the combination the login refuses.
bool SetupCheckPasses(const ExperimentState& s);

// An initial order so large that delivering it would carry the tank's stock
// past the range of a number: the setup is refused, naming the setup's file
// (SetupFile::name), key and value.
ConfigurationError UnplayableSetupError(const ExperimentState& s, const std::string& key,
                                        const std::string& setupName = "Setup.txt");

// Integer conversion of the setup file: nearest whole number, halves to even.
double RoundHalfEven(double v);

}  // namespace wendrick
