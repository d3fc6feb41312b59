/*
 * Takes a folder's lock with flock, and finds out from the system's lock table whether such a lock
 * is held. Acquire keeps the descriptor in fd_, since the lock lasts only while it is open, and
 * writes the process id that a refused second program and DataFolderInUse read back.
 */
#include "recording/DataFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace wendrick {

DataFolderLock::~DataFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

// The lock belongs to the opened file, not to the process: while it is held, another Acquire on
// the same folder gets HeldByOther even within this program.
DataFolderLock::Result DataFolderLock::Acquire(const std::string& folder, std::string& message) {
    const std::string path = folder + "/" + kDataFolderLockName;
    // O_CLOEXEC keeps the descriptor, and the lock with it, from passing to a program started from
    // here; O_NOFOLLOW refuses a symbolic link in the file's place.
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
        // Only the leading digits count: "4711\n" gives 4711. An empty file, as when the holder
        // has locked it but not yet written, gives "unknown".
        pid = pid.substr(0, pid.find_first_not_of("0123456789"));
        message = "The data folder " + folder + " is in use by another Wendrick program (process id " +
                  (pid.empty() ? std::string("unknown") : pid) + ").";
        return Result::HeldByOther;
    }
    // The holder's process id, for the message of a second program.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, or "678\n" written over "12345\n" would leave "678\n5\n".
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; only the message of a second program lacks the id.
    }
    fd_ = fd;
    return Result::Locked;
}

bool DataFolderInUse(const std::string& folder) {
    const std::string path = folder + "/" + kDataFolderLockName;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream lockFile(path);
    // The id may be left over from a program that has ended; the table then lists no such lock and
    // the answer is false.
    long holder = 0;
    if (!(lockFile >> holder) || holder <= 0) return false;
    // "1: FLOCK  ADVISORY  WRITE 4711 fd:01:123456 0 EOF": the kind, the
    // holder's process id, and the file as major:minor:inode.
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        std::string number, kind, mode, access, file;
        long pid = 0;
        if (!(in >> number >> kind) || kind == "->") continue;  // "->": a request still waiting
        if (!(in >> mode >> access >> pid >> file) || kind != "FLOCK" || pid != holder) continue;
        const std::size_t colon = file.rfind(':');
        if (colon == std::string::npos) continue;
        // The inode is what follows the last colon: 123456 in the example above.
        if (std::strtoull(file.c_str() + colon + 1, nullptr, 10) == static_cast<unsigned long long>(st.st_ino))
            return true;
    }
    return false;
}

}  // namespace wendrick
