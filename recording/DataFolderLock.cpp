#include "recording/DataFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wendrick {

DataFolderLock::~DataFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

DataFolderLock::Result DataFolderLock::Acquire(const std::string& folder, std::string& message) {
    const std::string path = folder + "/" + kDataFolderLockName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        message = "The data folder " + folder + " cannot be locked: " + path + ": " + std::strerror(errno);
        return Result::Unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        if (saved != EWOULDBLOCK) {
            ::close(fd);
            message = "The data folder " + folder + " cannot be locked: " + path + ": " + std::strerror(saved);
            return Result::Unavailable;
        }
        char buf[32] = {};
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        ::close(fd);
        std::string pid = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        pid = pid.substr(0, pid.find_first_not_of("0123456789"));
        message = "The data folder " + folder + " is in use by another Wendrick program (process id " +
                  (pid.empty() ? std::string("unknown") : pid) + ").";
        return Result::HeldByOther;
    }
    // The holder's process id, for the message of a second program.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; only the message of a second program lacks the id.
    }
    fd_ = fd;
    return Result::Locked;
}

}  // namespace wendrick
