#include "recording/LineAppender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace wendrick {

LineAppender::LineAppender(std::string path, std::string header, std::string name)
    : path_(std::move(path)), header_(std::move(header) + "\r\n"), name_(std::move(name)) {}

LineAppender::LineAppender(LineAppender&& other) noexcept
    : path_(std::move(other.path_)),
      header_(std::move(other.header_)),
      name_(std::move(other.name_)),
      buffer_(std::move(other.buffer_)),
      fd_(std::exchange(other.fd_, -1)),
      dev_(other.dev_),
      ino_(other.ino_) {}

LineAppender& LineAppender::operator=(LineAppender&& other) noexcept {
    if (this != &other) {
        Close();
        path_ = std::move(other.path_);
        header_ = std::move(other.header_);
        name_ = std::move(other.name_);
        buffer_ = std::move(other.buffer_);
        fd_ = std::exchange(other.fd_, -1);
        dev_ = other.dev_;
        ino_ = other.ino_;
    }
    return *this;
}

LineAppender::~LineAppender() { Close(); }

void LineAppender::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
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

// One lookup of the path and one write while the same file stays in place;
// an open only when the file is new, deleted or replaced.
std::string LineAppender::Append(std::string_view line, bool headerOnly) {
    struct stat st {};
    off_t sizeBefore = 0;
    if (::stat(path_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            Close();
            return NotRegular();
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
        return Failure("could not be opened:");
    }
    buffer_.clear();
    if (sizeBefore == 0) buffer_ += header_;
    if (!headerOnly) {
        buffer_ += line;
        buffer_ += "\r\n";
    }
    if (buffer_.empty()) return {};
    return WriteWhole(sizeBefore);
}

std::string LineAppender::AppendLine(std::string_view line) { return Append(line, false); }

std::string LineAppender::WriteHeaderIfEmpty() { return Append({}, true); }

}  // namespace wendrick
