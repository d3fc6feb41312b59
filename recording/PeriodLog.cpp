#include "recording/PeriodLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/NumberText.h"
#include "recording/PeriodLogColumns.h"

namespace wendrick {

std::string PeriodLogHeaderLine() {
    std::string line;
    for (const std::string_view name : kPeriodLogColumnNames) {
        if (!line.empty()) line += '\t';
        line += name;
    }
    return line;
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

namespace {
// Writes value as `width` decimal digits (leading zeros; the lowest digits
// when it has more) and returns the position after them.
char* PutDigits(char* out, int value, int width) {
    unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return out + width;
}
}  // namespace

std::string FormatDate(const CalendarDate& d) {
    if (d.year < 0 || d.year > 9999) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
        return buf;
    }
    char buf[10];
    char* p = PutDigits(buf, d.year, 4);
    *p++ = '-';
    p = PutDigits(p, d.month, 2);
    *p++ = '-';
    PutDigits(p, d.day, 2);
    return std::string(buf, sizeof buf);
}

std::string FormatTime(TimeOfDay t) {
    char buf[8];
    char* p = PutDigits(buf, t.seconds / 3600 % 100, 2);
    *p++ = ':';
    p = PutDigits(p, t.seconds / 60 % 60, 2);
    *p++ = ':';
    PutDigits(p, t.seconds % 60, 2);
    return std::string(buf, sizeof buf);
}

namespace {
double At(const std::vector<double>& v, std::int64_t i) {
    return i >= 0 && static_cast<std::size_t>(i) < v.size() ? v[static_cast<std::size_t>(i)] : 0.0;
}
}  // namespace

PeriodLogValues LogValuesOf(const ExperimentState& s, const CalendarDate& today) {
    const std::int64_t t = s.CurrentTrial;
    PeriodLogValues v;
    v.subject = s.SubjectId;
    v.version = s.Version;
    v.trial = s.CurrentTrial;
    v.date = today;
    v.start = s.StartTime;
    v.end = s.EndTime;
    v.currentBonus = s.CurrentBonus;
    v.totalBonus = s.TotalBonus;
    v.userInflow = At(s.UserInflow, t);
    v.userOutflow = At(s.UserOutflow, t);
    v.envInflow = At(s.EnvInflow, t);
    v.envOutflow = At(s.EnvOutflow, t);
    v.amount = s.AmountInTank / s.UnitScale;
    v.backOrder = At(s.BackOrder, t);
    v.totalBackOrder = s.TotalBackOrder;
    v.forwardDischarge = At(s.ForwardDischarge, t);
    v.totalForwardDischarge = s.TotalForwardDischarge;
    v.goal = s.GoalAmount / s.UnitScale;
    v.inFlowTPAfter = s.inFlowTPAfter;
    v.outFlowTPAfter = s.outFlowTPAfter;
    v.goalLowerBound = s.GoalLowerBound;
    v.goalUpperBound = s.GoalUpperBound;
    return v;
}

PeriodLogValues LogValuesOf(const Outcome& o, const PeriodLogRun& run, const CalendarDate& today, TimeOfDay start,
                            TimeOfDay end) {
    PeriodLogValues v;
    v.subject = run.subject;
    v.version = run.version;
    v.trial = o.trial;
    v.date = today;
    v.start = start;
    v.end = end;
    v.currentBonus = o.currentBonus;
    v.totalBonus = o.totalBonus;
    v.userInflow = o.userInflow;
    v.userOutflow = o.userOutflow;
    v.envInflow = o.envInflow;
    v.envOutflow = o.envOutflow;
    v.amount = o.amount();
    v.backOrder = o.backOrder;
    v.totalBackOrder = o.totalBackOrder;
    v.forwardDischarge = o.forwardDischarge;
    v.totalForwardDischarge = o.totalForwardDischarge;
    v.goal = o.goal();
    v.inFlowTPAfter = o.inFlowTPAfter;
    v.outFlowTPAfter = o.outFlowTPAfter;
    v.goalLowerBound = run.goalLowerBound;
    v.goalUpperBound = run.goalUpperBound;
    return v;
}

std::vector<std::string> PeriodLogFields(const PeriodLogValues& v) {
    std::string cols[] = {
        std::string(v.subject),
        std::string(v.version),
        std::to_string(v.trial),
        FormatDate(v.date),
        FormatTime(v.start),
        FormatTime(v.end),
        FormatGeneral(v.currentBonus),
        FormatGeneral(v.totalBonus),
        FormatGeneral(v.userInflow),
        FormatGeneral(v.userOutflow),
        FormatGeneral(v.envInflow),
        FormatGeneral(v.envOutflow),
        FormatGeneral(v.amount),
        FormatGeneral(v.backOrder),
        FormatGeneral(v.totalBackOrder),
        FormatGeneral(v.forwardDischarge),
        FormatGeneral(v.totalForwardDischarge),
        FormatGeneral(v.goal),
        std::to_string(v.inFlowTPAfter),
        std::to_string(v.outFlowTPAfter),
        // The column headed GoalUpperBound carries the band below the goal and
        // the one headed GoalLowerBound the band above it, as the file always has.
        FormatGeneral(v.goalLowerBound),
        FormatGeneral(v.goalUpperBound),
    };
    static_assert(std::size(cols) == kPeriodLogColumns, "one text per column of the period log");
    return {std::make_move_iterator(std::begin(cols)), std::make_move_iterator(std::end(cols))};
}

std::string PeriodLogDataLine(const PeriodLogValues& v) {
    const std::vector<std::string> cols = PeriodLogFields(v);
    std::string line;
    line.reserve(256);
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i) line += '\t';
        line += cols[i];
    }
    return line;
}

std::vector<std::string> PeriodLogFields(const ExperimentState& s, const CalendarDate& today) {
    return PeriodLogFields(LogValuesOf(s, today));
}

std::string PeriodLogDataLine(const ExperimentState& s, const CalendarDate& today) {
    return PeriodLogDataLine(LogValuesOf(s, today));
}

namespace {
std::string ErrorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Writes all of data at the end of fd. The file only ever holds whole lines:
// when the write fails part-way (a full disk, a file size limit) the file is
// cut back to the size it had before.
std::string WriteWhole(int fd, off_t sizeBefore, const std::string& path, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int saved = n == 0 ? EIO : errno;
            // Cut off the fragment, so that the next line does not join it.
            if (done > 0 && ::ftruncate(fd, sizeBefore) != 0) {
                errno = saved;
                return ErrorText("The period log could not be written, and a partial line remains in", path);
            }
            errno = saved;
            return ErrorText("The period log could not be written:", path);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}
}  // namespace

PeriodLog::PeriodLog(PeriodLog&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_) {}

PeriodLog& PeriodLog::operator=(PeriodLog&& other) noexcept {
    if (this != &other) {
        Close();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        dev_ = other.dev_;
        ino_ = other.ino_;
    }
    return *this;
}

PeriodLog::~PeriodLog() { Close(); }

void PeriodLog::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Opens the file at path_ for appending, creating it (without a header) when
// it is missing. Anything but a regular file is refused before a byte is
// written; O_NONBLOCK keeps a FIFO that appeared meanwhile from blocking the
// open.
std::string PeriodLog::Reopen(off_t& sizeBefore) {
    Close();
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return ErrorText("The period log could not be opened:", path_);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return "The period log is not a regular file: " + path_;
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    sizeBefore = st.st_size;
    return {};
}

// One lookup of the path and one write while the same file stays in place;
// an open only when the file is new, deleted or replaced.
std::string PeriodLog::Append(const std::string& data) {
    struct stat st {};
    off_t sizeBefore = 0;
    if (::stat(path_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            Close();
            return "The period log is not a regular file: " + path_;
        }
        if (fd_ >= 0 && st.st_dev == dev_ && st.st_ino == ino_) {
            sizeBefore = st.st_size;
        } else if (std::string err = Reopen(sizeBefore); !err.empty()) {
            return err;
        }
    } else if (errno == ENOENT) {
        if (std::string err = Reopen(sizeBefore); !err.empty()) return err;
    } else {
        Close();
        return ErrorText("The period log could not be opened:", path_);
    }
    return WriteWhole(fd_, sizeBefore, path_, data);
}

std::string PeriodLog::WritePeriodLogHeader() {
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) return {};
    // "x": create only, never truncate a file that appeared meanwhile.
    std::FILE* probe = std::fopen(path_.c_str(), "wbx");
    if (!probe) {
        if (errno == EEXIST) return {};
        return ErrorText("The period log could not be created:", path_);
    }
    std::fclose(probe);
    return Append(PeriodLogHeaderLine() + "\r\n");
}

std::string PeriodLog::WritePeriodLogLine(const ExperimentState& s, const CalendarDate& today) {
    return Append(PeriodLogDataLine(s, today) + "\r\n");
}

}  // namespace wendrick
