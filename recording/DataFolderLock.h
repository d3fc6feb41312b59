// An exclusive lock on the data folder, so that two programs never append
// the runs of one subject to the same period log. The lock is the file
// .wendrick.lock in the folder, locked with flock and holding the process id
// of its holder; the system releases it when the process ends, however it ends.
#pragma once

#include <string>

namespace wendrick {

class DataFolderLock {
public:
    DataFolderLock() = default;
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    enum class Result { Locked, HeldByOther, Unavailable };
    // Takes the lock on `folder`. HeldByOther: `message` names the folder and
    // the holder's process id. Unavailable: the lock file cannot be made
    // (a missing or read-only folder); `message` says why.
    Result Acquire(const std::string& folder, std::string& message);
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

inline constexpr const char* kDataFolderLockName = ".wendrick.lock";

// Whether a running program holds the lock of `folder`, found out without
// touching the lock (taking it, even for a moment, could make a program
// starting just then refuse the folder): the system's table of locks
// (/proc/locks) lists a lock on the lock file by the process named in it.
// False when that cannot be known (no /proc, a folder on a network drive).
bool DataFolderInUse(const std::string& folder);

}  // namespace wendrick
