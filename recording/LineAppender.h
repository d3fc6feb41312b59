// Appends whole lines to a text file that other programs may read, move aside
// or empty while a run goes on: the period log Data.txt and the run ledger
// Runs.txt. Each line, CR LF added, goes out in one write; a file that holds
// no bytes when a line comes (missing, emptied, or moved aside and replaced
// by an empty one) gets the header line first, in the same write.
//
// Only regular files are written: the file is opened with O_NONBLOCK and
// checked with S_ISREG before a byte goes out, so a directory, a FIFO (with or
// without a reader) or a device under the name is refused and never blocks.
// A write that fails part-way (a full disk, a file size limit) is cut back to
// the size before it, so the file only ever holds whole lines.
//
// The file stays open between lines. Before each line its path is looked up
// again (one stat); the file is opened again only when it is new, deleted or
// replaced, so a line costs one stat and one write. An appender that watches
// for changes (WatchForChanges) skips that lookup while nothing happened to
// the file or its folder: the kernel tells it (inotify, with a signal) when a
// program deletes, renames or replaces the file, opens it or closes it after
// writing, and a line then costs one write. A file emptied without being
// opened (truncate(2) on its path) is not noticed that way; its next line
// then goes out without the header.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace wendrick {

class LineAppender {
public:
    // `header`: the file's first line, without CR LF. `name`: how error texts
    // name the file's role, e.g. "The period log".
    LineAppender(std::string path, std::string header, std::string name);
    LineAppender(LineAppender&& other) noexcept;
    LineAppender& operator=(LineAppender&& other) noexcept;
    LineAppender(const LineAppender&) = delete;
    LineAppender& operator=(const LineAppender&) = delete;
    ~LineAppender();

    const std::string& path() const { return path_; }

    // Appends `line` (without CR LF) and CR LF in one write, the header first
    // when the file holds no bytes. Returns an error text naming the file on
    // failure (the file then holds the bytes it held before), empty on success.
    std::string AppendLine(std::string_view line);
    // Writes the header line alone when the file is missing or empty; a file
    // that holds anything is left alone. Error text as for AppendLine.
    std::string WriteHeaderIfEmpty();

    // Lets the file go; the next line looks it up afresh.
    void Close();

    // From now on the path is looked up only after a change to the file or
    // its folder (see above). False, and each line looks it up as before,
    // where the system cannot watch files.
    bool WatchForChanges();

private:
    // Writes `line` and CR LF, after the header when the file is empty;
    // `headerOnly`: the header when the file is empty, else nothing.
    std::string Append(std::string_view line, bool headerOnly);
    // The size of the file before this line: from the last line when nothing
    // changed since, otherwise from a lookup of the path (reopening it when
    // it is new, deleted or replaced).
    std::string SizeBefore(off_t& sizeBefore);
    std::string LookUp(off_t& sizeBefore);
    std::string Reopen(off_t& sizeBefore);
    // The open file watched in place of the one watched before.
    void WatchOpenFile();
    void StopWatching();
    std::string WriteWhole(off_t sizeBefore);
    std::string Failure(const char* what) const;
    std::string NotRegular() const;

    std::string path_;
    std::string header_;  // with CR LF
    std::string name_;
    std::string buffer_;  // the bytes of one write, kept for its capacity
    int fd_ = -1;         // the open file, or -1
    dev_t dev_ = 0;       // which file fd_ is, to notice a replaced one
    ino_t ino_ = 0;

    // Watching for changes: the inotify descriptor (-1 when not watching),
    // the file's watch, the count of file events when the file was last
    // found in place, and the file's size after the last line.
    int watch_ = -1;
    int fileWatch_ = -1;
    bool inPlace_ = false;
    unsigned eventsSeen_ = 0;
    off_t size_ = 0;
};

}  // namespace wendrick
