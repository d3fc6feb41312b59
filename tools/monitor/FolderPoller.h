// Reads the watched folders again and again on a thread of its own, so that
// a folder on a network drive that does not answer holds up its own row and
// never the page. The page takes the latest statuses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/monitor/FolderWatch.h"

namespace wendrick {

class FolderPoller {
public:
    FolderPoller(const std::vector<std::string>& folders, std::chrono::milliseconds every);
    ~FolderPoller();
    FolderPoller(const FolderPoller&) = delete;
    FolderPoller& operator=(const FolderPoller&) = delete;

    struct Snapshot {
        std::vector<FolderStatus> folders;
        std::chrono::system_clock::time_point readAt;
    };
    Snapshot Latest() const;

private:
    void Loop();

    std::vector<FolderWatch> watches_;
    std::chrono::milliseconds every_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    Snapshot latest_;
    std::thread thread_;
};

}  // namespace wendrick
