#include "PeriodLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "NumberText.h"

namespace wendrick {

std::string PeriodLogHeaderLine() {
    return "Subject\tVersion\tTrial\tDate\tStartTime\tEndTime\tCurrentBonus\tTotalBonus\tUserInflow\t"
           "UserOutflow\tEnvInflow\tEnvOutflow\tAmount\tBackOrder\tTotalBackOrder\tForwardDischarge\t"
           "TotalForwardDischarge\tGoalAmount\tDelayUI\tDelayUO\tGoalUpperBound\tGoalLowerBound";
}

std::string FormatDate(const CalendarDate& d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

std::string FormatTime(TimeOfDay t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.seconds / 3600 % 100, t.seconds / 60 % 60, t.seconds % 60);
    return buf;
}

namespace {
double At(const std::vector<double>& v, std::int64_t i) {
    return i >= 0 && static_cast<std::size_t>(i) < v.size() ? v[static_cast<std::size_t>(i)] : 0.0;
}
}  // namespace

std::string PeriodLogDataLine(const ExperimentState& s, const CalendarDate& today) {
    const std::int64_t t = s.CurrentTrial;
    const std::string cols[] = {
        s.SubjectId,
        s.Version,
        std::to_string(s.CurrentTrial),
        FormatDate(today),
        FormatTime(s.StartTime),
        FormatTime(s.EndTime),
        FormatGeneral(s.CurrentBonus),
        FormatGeneral(s.TotalBonus),
        FormatGeneral(At(s.UserInflow, t)),
        FormatGeneral(At(s.UserOutflow, t)),
        FormatGeneral(At(s.EnvInflow, t)),
        FormatGeneral(At(s.EnvOutflow, t)),
        FormatGeneral(s.AmountInTank / s.UnitScale),
        FormatGeneral(At(s.BackOrder, t)),
        FormatGeneral(s.TotalBackOrder),
        FormatGeneral(At(s.ForwardDischarge, t)),
        FormatGeneral(s.TotalForwardDischarge),
        FormatGeneral(s.GoalAmount / s.UnitScale),
        std::to_string(s.inFlowTPAfter),
        std::to_string(s.outFlowTPAfter),
        // The column headed GoalUpperBound carries the band below the goal and
        // the one headed GoalLowerBound the band above it, as the file always has.
        FormatGeneral(s.GoalLowerBound),
        FormatGeneral(s.GoalUpperBound),
    };
    std::string line;
    line.reserve(256);
    for (std::size_t i = 0; i < std::size(cols); ++i) {
        if (i) line += '\t';
        line += cols[i];
    }
    return line;
}

namespace {
std::string ErrorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// One open, one write, one close. A short write or a failed close is an error.
std::string WriteAll(const std::string& path, const char* mode, const std::string& data) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (!f) return ErrorText("The period log could not be opened:", path);
    const std::size_t n = std::fwrite(data.data(), 1, data.size(), f);
    const int flushErr = std::fflush(f);
    const int savedErrno = errno;
    const int closeErr = std::fclose(f);
    if (n != data.size() || flushErr != 0 || closeErr != 0) {
        errno = savedErrno ? savedErrno : errno;
        return ErrorText("The period log could not be written:", path);
    }
    return {};
}
}  // namespace

std::string PeriodLog::WritePeriodLogHeader() const {
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) return {};
    // "x": create only, never truncate a file that appeared meanwhile.
    std::FILE* probe = std::fopen(path_.c_str(), "wbx");
    if (!probe) {
        if (errno == EEXIST) return {};
        return ErrorText("The period log could not be created:", path_);
    }
    std::fclose(probe);
    return WriteAll(path_, "ab", PeriodLogHeaderLine() + "\r\n");
}

std::string PeriodLog::WritePeriodLogLine(const ExperimentState& s, const CalendarDate& today) const {
    return WriteAll(path_, "ab", PeriodLogDataLine(s, today) + "\r\n");
}

}  // namespace wendrick
