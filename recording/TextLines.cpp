/*
 * Bytes travel from a ByteSource into LineReader's buffer and leave it as lines, which
 * SplitTabFields can cut into fields. Next looks for a line end in the unread bytes and calls Fill
 * for another block when it finds none. The views it hands out point into that buffer, so a later
 * call may move or overwrite them. An InputFile must be opened before it gives bytes, and Seek and
 * LimitTo set the range its Read covers.
 */
#include "recording/TextLines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wendrick {

namespace {
constexpr std::size_t kBlock = 1 << 20;

std::string WhatItIs(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}
}  // namespace

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

InputFile::Opened InputFile::Open(const std::string& path, std::string& why) {
    path_ = path;
    // O_NONBLOCK: opening a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // errno is saved first because building the message may change it. A missing file leaves
        // why untouched.
        const int err = errno;
        if (err == ENOENT) return Opened::Missing;
        why = path + ": cannot be read: " + std::strerror(err);
        return Opened::Refused;
    }
    struct stat st {};
    // Asked of the open descriptor and not of the path, so the type checked is that of the very
    // file read later.
    if (::fstat(fd, &st) != 0) {
        why = path + ": cannot be read: " + std::strerror(errno);
        ::close(fd);
        return Opened::Refused;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + ": is " + WhatItIs(st.st_mode) + ", not a regular file; refused";
        ::close(fd);
        return Opened::Refused;
    }
    // A regular file never blocks; reads go on as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    limit_ = size_;
    position_ = 0;
    dev_ = static_cast<std::uint64_t>(st.st_dev);
    ino_ = static_cast<std::uint64_t>(st.st_ino);
    return Opened::Yes;
}

bool InputFile::Seek(std::uint64_t offset) {
    if (fd_ < 0 || offset > size_) return false;
    position_ = offset;
    return true;
}

std::ptrdiff_t InputFile::Read(char* buf, std::size_t n) {
    if (fd_ < 0) {
        error_ = path_ + ": not open";
        return -1;
    }
    if (position_ >= limit_) return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, limit_ - position_));
    for (;;) {
        // pread takes its offset from position_, so a ReadAt in between does not disturb this
        // sequence.
        const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(position_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error_ = path_ + ": read failed: " + std::strerror(errno);
            return -1;
        }
        // A file cut shorter meanwhile simply ends early.
        position_ += static_cast<std::uint64_t>(got);
        return got;
    }
}

bool InputFile::ReadAt(std::uint64_t offset, std::size_t n, std::string& out) const {
    out.resize(n);
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on until n are there; the end of
    // the file or an error leaves done short and the result false.
    while (fd_ >= 0 && done < n) {
        const ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done == n;
}

std::ptrdiff_t TextSource::Read(char* buf, std::size_t n) {
    n = std::min(n, text_.size() - at_);
    std::memcpy(buf, text_.data() + at_, n);
    at_ += n;
    return static_cast<std::ptrdiff_t>(n);
}

std::ptrdiff_t StreamSource::Read(char* buf, std::size_t n) {
    in_.read(buf, static_cast<std::streamsize>(n));
    // A short last read sets eofbit and failbit but not badbit, so gcount() still gives the bytes
    // that came.
    if (in_.bad()) return -1;
    return static_cast<std::ptrdiff_t>(in_.gcount());
}

LineReader::LineReader(ByteSource& source, std::uint64_t offset, long firstLine)
    : source_(source), buffer_(kMaxLine + kBlock), offset_(offset), writtenOffset_(offset), number_(firstLine) {}

// Keeps the unread bytes and reads another block behind them.
bool LineReader::Fill() {
    if (eof_) return false;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Next calls this with fewer than kMaxLine unread bytes, so at least a block is free after the
    // move. A request for 0 bytes would return 0 and pass for the end of the file.
    const std::ptrdiff_t got = source_.Read(buffer_.data() + end_, std::min(kBlock, buffer_.size() - end_));
    if (got < 0) {
        error_ = source_.error();
        if (error_.empty()) error_ = "read failed";
        eof_ = true;
        return false;
    }
    if (got == 0) eof_ = true;
    end_ += static_cast<std::size_t>(got);
    return got > 0;
}

bool LineReader::Next(TextLine& line) {
    if (!error_.empty()) return false;
    std::uint64_t longBytes = 0;  // bytes of a line too long, passed over so far
    bool skipping = false;
    for (;;) {
        const char* b = buffer_.data() + begin_;
        const std::size_t avail = end_ - begin_;
        if (pendingLf_ && avail > 0) {
            // The CR that ended a line too long had its LF in the next block.
            pendingLf_ = false;
            if (*b == '\n') {
                ++begin_, ++offset_;
                --cr_, ++crLf_;
                continue;
            }
        }
        const char* lf = static_cast<const char*>(std::memchr(b, '\n', avail));
        const std::size_t upTo = lf ? static_cast<std::size_t>(lf - b) : avail;
        // The CR is searched only before the LF, so the earlier end wins. In "ab\r\ncde" lf is at
        // 3 and cr at 2: len is 2, b[3] is the LF, and the line ends as CrLf.
        const char* cr = static_cast<const char*>(std::memchr(b, '\r', upTo));
        std::size_t len = 0, endBytes = 0;
        LineEnd end = LineEnd::None;
        if (cr) {
            len = static_cast<std::size_t>(cr - b);
            // Without a byte after the CR, an LF may still come with the next block, so end stays
            // None unless the file has ended. While skipping, the line is closed at once and
            // pendingLf_ settles the LF later.
            if (len + 1 < avail) {
                end = b[len + 1] == '\n' ? LineEnd::CrLf : LineEnd::Cr;
            } else if (eof_ || skipping) {
                end = LineEnd::Cr;
                pendingLf_ = skipping && !eof_;
            }
        } else if (lf) {
            len = upTo;
            end = LineEnd::Lf;
        } else if (eof_) {
            // After a final line end nothing is left, so no extra empty line appears; a skipped
            // line that ran to the end of the file is still reported.
            if (avail == 0 && !skipping) return false;
            len = avail;
            end = LineEnd::None;
        }
        const bool found = end != LineEnd::None || eof_;
        if (!found) {
            if (avail >= kMaxLine || skipping) {
                // No line end within the limit: pass over what is there.
                skipping = true;
                longBytes += avail;
                offset_ += avail;
                begin_ = end_;
            }
            // Fill is also false at the end of the file; without an error the loop runs once more,
            // and eof_ lets it take the last line.
            if (!Fill() && !error_.empty()) return false;
            continue;
        }
        endBytes = end == LineEnd::CrLf ? 2 : end == LineEnd::None ? 0 : 1;
        if (end == LineEnd::CrLf) ++crLf_;
        if (end == LineEnd::Lf) ++lf_;
        if (end == LineEnd::Cr) ++cr_;
        line.end = end;
        line.number = number_;
        line.tooLong = skipping || len > kMaxLine;
        line.longBytes = line.tooLong ? longBytes + len : 0;
        line.offset = offset_ - longBytes;
        line.writtenOffset = writtenOffset_;
        line.text = line.tooLong ? std::string_view() : std::string_view(b, len);
        begin_ += len + endBytes;
        offset_ += len + endBytes;
        // For "ab\n" this moves on by 4 and offset_ by 3.
        writtenOffset_ = line.writtenEnd();
        if (number_ > 0) ++number_;
        return true;
    }
}

// There is one field more than there are tabs: "a\t\tb" gives "a", "" and "b", and an empty line
// gives one empty field.
void SplitTabFields(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

}  // namespace wendrick
