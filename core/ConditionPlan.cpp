/*
 * Picks the setup file for a login from the plan in a data folder and keeps the record of
 * conditions handed out in turn. ChooseSetup checks the whole plan, then looks for the login among
 * the listed names, then in the turn record, and only then takes the next condition in turn. It
 * writes nothing: a choice with newTurn set has to go to RecordTurn, or the next new name is
 * counted to the same place. No state is held between calls.
 */
#include "core/ConditionPlan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "core/EscapedText.h"
#include "core/SetupFile.h"

namespace wendrick {

namespace {

// Plans and turn records are a few lines per participant; a file far beyond
// that is not one.
constexpr std::size_t kMaxPlanBytes = 4 * 1024 * 1024;

std::string Quote(std::string_view s) { return "\"" + EscapeControlCharacters(s, 200) + "\""; }

// Takes off blanks and tabs only, as Lines has already removed the line ends; a text of nothing
// else gives the empty string.
std::string Trim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// The whole of a small text file; false when it does not exist. Throws
// ConfigurationError naming the file when it cannot be read or is no
// regular file (a FIFO would block the login for ever).
bool ReadSmallFile(const std::string& path, const std::string& name, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw ConfigurationError(name + " could not be opened: " + path + ": " + std::strerror(errno));
    }
    // The type is asked of the open descriptor, not the path, so the file checked is the one read
    // below. O_NONBLOCK keeps the open from waiting for a FIFO's writer.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ConfigurationError(name + " is not a regular file: " + path);
    }
    text.clear();
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so the cause is kept first.
            const int error = errno;
            ::close(fd);
            throw ConfigurationError(name + " could not be read: " + path + ": " + std::strerror(error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxPlanBytes) {
            ::close(fd);
            throw ConfigurationError(name + " is larger than " + std::to_string(kMaxPlanBytes) +
                                     " bytes, too large for a plan: " + path);
        }
    }
    ::close(fd);
    // Left in, the mark would become part of the first login name or hide the apostrophe of a
    // first comment line.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // a UTF-8 byte-order mark
    return true;
}

// The lines of a text, cut at CR LF, CR or LF.
std::vector<std::string_view> Lines(std::string_view text) {
    // The views point into `text`, which must outlive them. Blank lines are kept as empty views,
    // so index plus one is the line number in messages.
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        // CR LF counts as one line end: in "a\r\nb" the end is found at 1 and the next line starts
        // at 3; a lone CR or LF moves on by one.
        at = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

bool IsComment(std::string_view line) {
    const std::size_t b = line.find_first_not_of(" \t");
    return b == std::string_view::npos || line[b] == '\'';
}

std::string ConditionPath(const std::string& dataDir, const std::string& condition) {
    return dataDir + "/" + kConditionsFolderName + "/" + condition + ".txt";
}

// A condition named at `where` must be plain and have its setup file.
void CheckCondition(const std::string& dataDir, const std::string& where, const std::string& condition) {
    if (!IsPlainConditionName(condition))
        throw ConfigurationError(where + ": the condition " + Quote(condition) +
                                 " is not a plain name: a condition is named with letters, digits, _ and -, at most " +
                                 std::to_string(kMaxConditionNameLength) +
                                 " of them, as it names its setup file Conditions/NAME.txt");
    // Built only after the name check, so the name holds no slash or dot that could lead to
    // another folder.
    const std::string path = ConditionPath(dataDir, condition);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw ConfigurationError(where + ": the condition " + Quote(condition) + " has no setup file " + path);
    if (!S_ISREG(st.st_mode))
        throw ConfigurationError(where + ": the setup file of the condition " + Quote(condition) +
                                 " is not a regular file: " + path);
}

struct Plan {
    std::map<std::string, std::pair<std::string, std::size_t>, std::less<>> listed;  // login: condition, line
    std::vector<std::string> turn;                                                   // the "*" line's conditions
    // Zero means no "*" line, since lines count from 1.
    std::size_t turnLine = 0;
};

Plan ReadPlan(const std::string& dataDir, const std::string& path, const std::string& text) {
    Plan plan;
    const std::vector<std::string_view> lines = Lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (IsComment(line)) continue;
        const std::string where = std::string(kPlanFileName) + " line " + std::to_string(i + 1);
        // Conditions hold no "=", login names may: the last "=" divides them.
        const std::size_t eq = line.rfind('=');
        // "a=b = slow" gives the login "a=b". A line without "=" gets an empty login and is
        // refused below, so `eq` is a real position when the value is cut out.
        const std::string login = eq == std::string_view::npos ? std::string() : Trim(line.substr(0, eq));
        if (login.empty())
            throw ConfigurationError(where + ", " + Quote(line) +
                                     ", is not in the form \"login = condition\" or \"* = condition, condition, "
                                     "...\" (" +
                                     path + ")");
        const std::string value = Trim(line.substr(eq + 1));
        if (login == "*") {
            if (plan.turnLine != 0)
                throw ConfigurationError(where + ": a second \"*\" line; line " + std::to_string(plan.turnLine) +
                                         " gives the conditions in turn already (" + path + ")");
            plan.turnLine = i + 1;
            std::size_t at = 0;
            for (;;) {
                const std::size_t comma = value.find(',', at);
                const std::string condition = Trim(
                    std::string_view(value).substr(at, comma == std::string::npos ? std::string::npos : comma - at));
                // For "slow, fast" the comma at 4 moves the start to 5. A trailing or doubled
                // comma yields an empty name, which is refused here, so a "*" line that is
                // accepted leaves at least one condition in `turn`.
                CheckCondition(dataDir, where, condition);
                plan.turn.push_back(condition);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            continue;
        }
        CheckCondition(dataDir, where, value);
        // try_emplace leaves an earlier entry untouched, so on a duplicate `it` still holds the
        // line that named the login first.
        const auto [it, added] = plan.listed.try_emplace(login, value, i + 1);
        if (!added)
            throw ConfigurationError(where + ": " + Quote(login) + " is given a condition on line " +
                                     std::to_string(it->second.second) + " already (" + path + ")");
    }
    return plan;
}

}  // namespace

bool IsPlainConditionName(std::string_view name) {
    if (name.empty() || name.size() > kMaxConditionNameLength) return false;
    for (const char c : name) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

ConditionChoice ChooseSetup(const std::string& dataDir, const std::string& login) {
    ConditionChoice choice;
    choice.setupPath = dataDir + "/Setup.txt";
    const std::string planPath = dataDir + "/" + kPlanFileName;
    std::string text;
    if (!ReadSmallFile(planPath, kPlanFileName, text)) return choice;
    const Plan plan = ReadPlan(dataDir, planPath, text);

    // A listed name takes no turn, even if the record holds it from an earlier plan.
    if (const auto it = plan.listed.find(login); it != plan.listed.end()) {
        choice.condition = it->second.first;
        choice.source = std::string(kPlanFileName) + " line " + std::to_string(it->second.second);
    } else if (!plan.turn.empty()) {
        // The names given a condition in turn so far: a name that comes back
        // keeps its condition, a new one takes the next.
        const std::string turnsPath = dataDir + "/" + kPlanTurnsFileName;
        std::string turns;
        // A missing record leaves `turns` empty, so the count stays 0 and the first condition is
        // next.
        ReadSmallFile(turnsPath, kPlanTurnsFileName, turns);
        // Escaped as RecordTurn writes it: a TAB inside a login name becomes a backslash and a t,
        // so the first real TAB in a record ends the condition.
        const std::string key = EscapeControlCharacters(login);
        std::size_t taken = 0;
        const std::vector<std::string_view> lines = Lines(turns);
        for (std::size_t i = 0; i < lines.size() && choice.condition.empty(); ++i) {
            if (IsComment(lines[i])) continue;
            const std::size_t tab = lines[i].find('\t');
            const std::string where = std::string(kPlanTurnsFileName) + " line " + std::to_string(i + 1);
            if (tab == std::string_view::npos)
                throw ConfigurationError(where + ", " + Quote(lines[i]) +
                                         ", is not a condition, a TAB and a login name as the program writes it (" +
                                         turnsPath + "; delete the file to begin the turn again)");
            ++taken;
            if (lines[i].substr(tab + 1) != key) continue;
            choice.condition = std::string(lines[i].substr(0, tab));
            choice.source = where;
            // Checked again, as the record can name a condition that the present plan no longer
            // does. An empty one is refused here too, so the loop ends at the first match.
            CheckCondition(dataDir, where, choice.condition);
        }
        if (choice.condition.empty()) {
            // Three records and two conditions give 3 % 2 = 1, the second condition; comment lines
            // were not counted.
            choice.condition = plan.turn[taken % plan.turn.size()];
            choice.newTurn = true;
            choice.source = std::string(kPlanFileName) + " line " + std::to_string(plan.turnLine) + ", in turn";
        }
    }
    if (!choice.condition.empty()) choice.setupPath = ConditionPath(dataDir, choice.condition);
    return choice;
}

// Adds the line without looking whether the login has one already, and ChooseSetup counts each
// line, so a call for a choice without newTurn would use up an extra turn.
std::string RecordTurn(const std::string& dataDir, const std::string& login, const ConditionChoice& choice) {
    const std::string path = dataDir + "/" + kPlanTurnsFileName;
    const auto failed = [&](const std::string& why) {
        return "The turn of the conditions could not be recorded in " + path + ": " + why +
               "\nThe next name may get the same condition.";
    };
    // The file is replaced as a whole (a new file, then a rename over the
    // old one), so a full disk or a power cut leaves the old turns or the
    // new ones, never half a line.
    std::string text;
    try {
        ReadSmallFile(path, kPlanTurnsFileName, text);
    } catch (const ConfigurationError& e) {
        return failed(e.detail);
    }
    // True for a missing file too. The heading starts with an apostrophe, so ChooseSetup passes
    // over it and does not count it as a turn.
    if (text.empty())
        text =
            "' The names Plan.txt's \"*\" line gave a condition, in turn: condition, TAB, login name. Delete this "
            "file to begin the turn again with the first condition.\r\n";
    else if (text.back() != '\n' && text.back() != '\r')
        text += "\r\n";
    text += choice.condition + "\t" + EscapeControlCharacters(login) + "\r\n";

    const std::string temporary = path + ".new";
    // O_TRUNC clears what an interrupted run left under this name, and O_NOFOLLOW makes the open
    // fail if the name is a symbolic link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return failed(std::strerror(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    int error = written == text.size() ? 0 : (errno != 0 ? errno : ENOSPC);
    // Flushed before the rename, so the record's name does not come to stand for contents that are
    // not on the disk yet. The first error is kept; close runs regardless, to give up the
    // descriptor.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return failed(std::strerror(error));
    }
    return {};
}

}  // namespace wendrick
