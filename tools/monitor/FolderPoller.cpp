/*
 * One thread refreshes the watches in turn without holding the mutex and takes it only to copy a
 * status into latest_, so Latest() waits for a copy and not for a file. The destructor sets stop_,
 * wakes the loop and joins it.
 */
#include "tools/monitor/FolderPoller.h"

namespace wendrick {

FolderPoller::FolderPoller(const std::vector<std::string>& folders, std::chrono::milliseconds every) : every_(every) {
    for (const std::string& f : folders) {
        watches_.emplace_back(f);
        latest_.folders.push_back(watches_.back().status());
    }
    latest_.readAt = std::chrono::system_clock::now();
    // Started last: Loop() writes latest_.folders[i] for watches_[i], so both must be filled
    // before it runs.
    thread_ = std::thread([this] { Loop(); });
}

FolderPoller::~FolderPoller() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

FolderPoller::Snapshot FolderPoller::Latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

void FolderPoller::Loop() {
    for (;;) {
        for (std::size_t i = 0; i < watches_.size(); ++i) {
            const FolderStatus& s = watches_[i].Refresh();
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            latest_.folders[i] = s;
            latest_.readAt = std::chrono::system_clock::now();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, every_, [this] { return stop_; })) return;
    }
}

}  // namespace wendrick
