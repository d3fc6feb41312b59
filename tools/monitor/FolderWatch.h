// What a data folder shows of the session at this moment, for the monitor:
// the program and host of its runs, the last run's subject, condition,
// period and state, when the last line was written, and what is wrong.
//
// A watch reads the folder again and again, each time only what was added
// since the last reading, through the readers of recording/ (the same as the
// export's). The first reading takes only the tails of the files: the
// ledger's last lines (its run's start line names where the run's lines
// begin in Data.txt) and Data.txt from there, so a folder of 500 MB costs
// what its last run costs. A file replaced or cut shorter is read afresh.
// Nothing in the folder is written, and its lock is never taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recording/DataFolderReader.h"
#include "recording/TextLines.h"

namespace wendrick {

enum class FolderState {
    Unreadable,  // the folder or a file in it cannot be read (`error`)
    NoRuns,      // no run has begun yet
    InRun,       // a run has begun and not ended, and a program holds the folder (or that cannot be seen)
    Idle,        // the last run ended and the program is still running, waiting for the next
    Ended,       // the last run ended and no program holds the folder
    CutOff,      // the last run has no end line and no program holds the folder
};

// Whether the folder's lock can be seen from here, and what it says.
enum class LockSeen { Held, Free, Unknown };

struct FolderStatus {
    std::string folder;  // as given on the command line
    FolderState state = FolderState::NoRuns;
    std::string error;
    std::string program, host, subject, version, condition;
    bool withLedger = false;
    long period = 0;         // the last period logged of the last run (0: none yet)
    long maxTrial = 0;       // of the last run's setup (0: unknown, a folder without a ledger)
    std::string ending;      // how the last run ended, as the ledger says ("completed", ...)
    long lostPeriods = 0;    // periods of the last run played and not in Data.txt
    long earlierCutOff = 0;  // runs seen to begin and never end before the last one
    long orphanLines = 0;    // period lines after the last run's end, of no run
    LockSeen lock = LockSeen::Unknown;
    // When the newer of Data.txt and Runs.txt was last written, in seconds
    // since 1970 (the file system's clock); none when neither is there.
    std::optional<double> lastWrite;
    // What the watch read from the files in its last reading, and in all.
    std::uint64_t bytesRead = 0, totalBytesRead = 0;
};

class FolderWatch {
public:
    explicit FolderWatch(std::string folder);

    // Reads what was added since the last reading and gives the folder's status.
    const FolderStatus& Refresh();
    const FolderStatus& status() const { return status_; }

    // How much of a file's end the first reading takes before it looks further back.
    static constexpr std::uint64_t kTailBytes = 64 * 1024;

private:
    struct FileMark {
        std::uint64_t device = 0, inode = 0, read = 0;  // `read`: where the next unread line begins
        bool seen = false;
    };
    struct LastRun {
        bool present = false;
        std::string id;
        std::uint64_t startBytes = 0, endBytes = 0;
        bool ended = false;
        long maxTrial = 0, endPeriods = 0;
        std::optional<long> periodsPlayed;
    };

    void ReadLedger(InputFile& ledger);
    bool HasStartLine(InputFile& ledger, std::uint64_t from);
    void ReadLog(InputFile& log);
    void ResetLog(std::uint64_t from, bool tail);
    void CountPeriod(long trial);
    void Settle();

    std::string folder_;
    FolderStatus status_;
    FileMark logMark_, ledgerMark_;
    LastRun run_;
    bool runChanged_ = false;
    // The last run's lines read so far.
    long linesOfRun_ = 0, lastTrial_ = 0, gaps_ = 0;
    // A reading that began inside the log (a folder without a ledger): the
    // first line may be cut, and the periods before it were never seen.
    bool skipFirstLine_ = false, sawRunStart_ = true;
    RunCutter cutter_;  // a folder without a ledger: its runs cut from the lines
};

// Whether the lock of `folder` can be seen, and whether a program holds it.
// On a network drive the lock of a program on another computer does not show
// here: Unknown.
LockSeen SeeFolderLock(const std::string& folder);

}  // namespace wendrick
