#include "recording/LineAppender.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace wendrick {

namespace {

// Counts the signals the watches send: every change to a watched file or
// folder adds one, so an appender that sees the count unchanged knows that
// nothing happened since it last looked.
std::atomic<unsigned> gFileEvents{0};

extern "C" void NoteFileEvent(int) { gFileEvents.fetch_add(1); }

bool CountFileEvents() {
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_handler = NoteFileEvent;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        return ::sigaction(SIGIO, &sa, nullptr) == 0;
    }();
    return installed;
}

// What a change to the file looks like: someone removes, renames or replaces
// it (its link count changes), opens it (to empty it, or to read it), or
// closes it after writing. The program's own writes make no event.
constexpr std::uint32_t kFileEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_OPEN | IN_CLOSE_WRITE;
// And in its folder: a name comes, goes or moves.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

LineAppender::LineAppender(std::string path, std::string header, std::string name)
    : path_(std::move(path)), header_(std::move(header) + "\r\n"), name_(std::move(name)) {}

LineAppender::LineAppender(LineAppender&& other) noexcept
    : path_(std::move(other.path_)),
      header_(std::move(other.header_)),
      name_(std::move(other.name_)),
      buffer_(std::move(other.buffer_)),
      fd_(std::exchange(other.fd_, -1)),
      dev_(other.dev_),
      ino_(other.ino_),
      watch_(std::exchange(other.watch_, -1)),
      fileWatch_(std::exchange(other.fileWatch_, -1)),
      inPlace_(std::exchange(other.inPlace_, false)),
      eventsSeen_(other.eventsSeen_),
      size_(other.size_) {}

LineAppender& LineAppender::operator=(LineAppender&& other) noexcept {
    if (this != &other) {
        Close();
        StopWatching();
        path_ = std::move(other.path_);
        header_ = std::move(other.header_);
        name_ = std::move(other.name_);
        buffer_ = std::move(other.buffer_);
        fd_ = std::exchange(other.fd_, -1);
        dev_ = other.dev_;
        ino_ = other.ino_;
        watch_ = std::exchange(other.watch_, -1);
        fileWatch_ = std::exchange(other.fileWatch_, -1);
        inPlace_ = std::exchange(other.inPlace_, false);
        eventsSeen_ = other.eventsSeen_;
        size_ = other.size_;
    }
    return *this;
}

LineAppender::~LineAppender() {
    Close();
    StopWatching();
}

void LineAppender::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    inPlace_ = false;
}

bool LineAppender::WatchForChanges() {
    if (watch_ >= 0) return true;
    if (!CountFileEvents()) return false;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    // The events arrive as a signal, so that seeing none costs no system call.
    const std::size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    if (::fcntl(fd, F_SETOWN, ::getpid()) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_ASYNC) != 0 ||
        ::inotify_add_watch(fd, folder.c_str(), kFolderEvents) < 0) {
        ::close(fd);
        return false;
    }
    watch_ = fd;
    fileWatch_ = -1;
    inPlace_ = false;  // the next line looks the file up and watches it
    return true;
}

void LineAppender::StopWatching() {
    if (watch_ >= 0) ::close(watch_);
    watch_ = -1;
    fileWatch_ = -1;
    inPlace_ = false;
}

void LineAppender::WatchOpenFile() {
    const int wd = ::inotify_add_watch(watch_, path_.c_str(), kFileEvents);
    if (fileWatch_ >= 0 && wd != fileWatch_) ::inotify_rm_watch(watch_, fileWatch_);
    fileWatch_ = wd;
    // The watch holds whatever the path names now: only when that is the
    // open file is its silence worth anything.
    struct stat st {};
    inPlace_ = wd >= 0 && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

// "<name> could not be written: <path>: <reason>", the reason from errno.
std::string LineAppender::Failure(const char* what) const {
    return name_ + " " + what + " " + path_ + ": " + std::strerror(errno);
}

std::string LineAppender::NotRegular() const { return name_ + " is not a regular file: " + path_; }

// Opens the file at path_ for appending, creating it when it is missing.
// Anything but a regular file is refused before a byte is written; O_NONBLOCK
// keeps a FIFO from blocking the open (without a reader the open fails, with
// one it succeeds and the FIFO is refused by its type).
std::string LineAppender::Reopen(off_t& sizeBefore) {
    Close();
    inPlace_ = false;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return Failure("could not be opened:");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return NotRegular();
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    sizeBefore = st.st_size;
    return {};
}

// Writes all of buffer_ at the end of the file. When the write fails part-way
// the file is cut back to the size it had before, so that the next line does
// not join the fragment.
std::string LineAppender::WriteWhole(off_t sizeBefore) {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int saved = n == 0 ? EIO : errno;
            if (done > 0 && ::ftruncate(fd_, sizeBefore) != 0) {
                errno = saved;
                return Failure("could not be written, and a partial line remains in");
            }
            errno = saved;
            return Failure("could not be written:");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The path is looked up, and the file opened again only when it is new,
// deleted or replaced.
std::string LineAppender::LookUp(off_t& sizeBefore) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            Close();
            return NotRegular();
        }
        if (fd_ >= 0 && st.st_dev == dev_ && st.st_ino == ino_) {
            sizeBefore = st.st_size;
            return {};
        }
        return Reopen(sizeBefore);
    }
    if (errno == ENOENT) return Reopen(sizeBefore);
    Close();
    return Failure("could not be opened:");
}

std::string LineAppender::SizeBefore(off_t& sizeBefore) {
    if (watch_ < 0) return LookUp(sizeBefore);
    const unsigned events = gFileEvents.load();
    if (inPlace_ && fd_ >= 0 && events == eventsSeen_) {
        sizeBefore = size_;
        return {};
    }
    // Something changed (or nothing is known yet): the events so far are
    // read away and the file looked up; later ones change the count again.
    char drain[4096];
    while (::read(watch_, drain, sizeof drain) > 0) {
    }
    std::string err = LookUp(sizeBefore);
    if (!err.empty()) return err;
    WatchOpenFile();
    eventsSeen_ = events;
    return {};
}

// One write while the same file stays in place: one lookup of the path
// before it, or none while watching finds nothing changed.
std::string LineAppender::Append(std::string_view line, bool headerOnly) {
    off_t sizeBefore = 0;
    if (std::string err = SizeBefore(sizeBefore); !err.empty()) return err;
    buffer_.clear();
    if (sizeBefore == 0) buffer_ += header_;
    if (!headerOnly) {
        buffer_ += line;
        buffer_ += "\r\n";
    }
    size_ = sizeBefore;
    if (buffer_.empty()) return {};
    std::string err = WriteWhole(sizeBefore);
    if (err.empty())
        size_ = sizeBefore + static_cast<off_t>(buffer_.size());
    else
        inPlace_ = false;  // what the file holds now is looked up again
    return err;
}

std::string LineAppender::AppendLine(std::string_view line) { return Append(line, false); }

std::string LineAppender::WriteHeaderIfEmpty() { return Append({}, true); }

}  // namespace wendrick
