// Reading the data folder's text files line by line: the period log Data.txt
// and the run ledger Runs.txt. Files are taken only when they are regular
// files (a FIFO would block, a device like /dev/zero never ends), read in
// large blocks, and cut into lines at CR LF as the programs write them, or at
// LF or CR alone as a converted copy has them. Every line knows where it
// began, both in the file at hand and in the file as the programs wrote it
// (every line ended by CR LF), so that the ledger's byte counts still find
// their lines in a copy whose line ends were converted.
//
// Nothing here holds more than one block and one line: a reader of a huge
// file, or of only its tail (seek to a byte count of the ledger and read
// from there), needs the same small memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace wendrick {

// At most this many warnings are listed for one file; the rest are counted.
inline constexpr long kWarningsPerFile = 1000;

// Where the bytes come from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `n` bytes into `buf`: the number read, 0 at the end, -1 on an
    // error (error() says which).
    virtual std::ptrdiff_t Read(char* buf, std::size_t n) = 0;
    virtual std::string error() const { return {}; }
};

// A file opened for reading. Open() refuses anything but a regular file.
class InputFile : public ByteSource {
public:
    InputFile() = default;
    ~InputFile() override;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    enum class Opened { Yes, Missing, Refused };
    // Opens `path` without blocking (a FIFO never holds the reader up) and
    // takes it only when it is a regular file. Missing: there is no such file.
    // Refused: `why` names the file and says what it is instead, or why it
    // cannot be read.
    Opened Open(const std::string& path, std::string& why);
    // The size when it was opened: the reader reads no further than that,
    // so a file that grows meanwhile gives one consistent snapshot.
    std::uint64_t size() const { return size_; }
    // Reading from now on starts at `offset` and stops at `limit` (at most
    // the size when opened).
    bool Seek(std::uint64_t offset);
    void LimitTo(std::uint64_t limit) { limit_ = limit < size_ ? limit : size_; }
    // Device and inode: which file this is.
    std::uint64_t device() const { return dev_; }
    std::uint64_t inode() const { return ino_; }

    std::ptrdiff_t Read(char* buf, std::size_t n) override;
    std::string error() const override { return error_; }
    // `n` bytes from `offset` into `out`, apart from the reading above (a
    // line read before, fetched again); false when they cannot all be read.
    bool ReadAt(std::uint64_t offset, std::size_t n, std::string& out) const;

private:
    int fd_ = -1;
    std::string path_;
    std::uint64_t size_ = 0, position_ = 0, limit_ = 0;
    std::uint64_t dev_ = 0, ino_ = 0;
    std::string error_;
};

// Text already in memory, or a stream (tests, small files).
class TextSource : public ByteSource {
public:
    explicit TextSource(std::string_view text) : text_(text) {}
    std::ptrdiff_t Read(char* buf, std::size_t n) override;

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

class StreamSource : public ByteSource {
public:
    explicit StreamSource(std::istream& in) : in_(in) {}
    std::ptrdiff_t Read(char* buf, std::size_t n) override;

private:
    std::istream& in_;
};

enum class LineEnd { CrLf, Lf, Cr, None };

struct TextLine {
    std::string_view text;            // without its line end; valid until the next line is read
    long number = 0;                  // 1 for the file's first line (0 when reading began in the middle)
    std::uint64_t offset = 0;         // where it begins in the file at hand
    std::uint64_t writtenOffset = 0;  // where it began as written, every line ended by CR LF
    LineEnd end = LineEnd::None;      // None: the last line, without a line end
    bool tooLong = false;             // longer than the reader takes: `text` is empty
    // Where the next line begins as written (after this one and its CR LF).
    std::uint64_t writtenEnd() const { return writtenOffset + (tooLong ? longBytes : text.size()) + 2; }
    std::uint64_t longBytes = 0;  // the length of a line too long to take
};

class LineReader {
public:
    // Lines longer than this are passed over (reported as tooLong): a file
    // without line ends cannot fill the memory.
    static constexpr std::size_t kMaxLine = 1 << 20;

    // Reads `source` from `offset` (the offset in the file the source begins
    // at; also taken as its offset as written) with `firstLine` as the
    // number of its first line (0: unknown).
    explicit LineReader(ByteSource& source, std::uint64_t offset = 0, long firstLine = 1);

    // The next line; false at the end or on a read error (error()).
    bool Next(TextLine& line);
    const std::string& error() const { return error_; }

    // How the lines read so far ended.
    long crLfLines() const { return crLf_; }
    long lfLines() const { return lf_; }
    long crLines() const { return cr_; }

private:
    bool Fill();

    ByteSource& source_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;  // the unread bytes in buffer_
    bool eof_ = false;
    bool pendingLf_ = false;  // a CR ended the last block: an LF may follow
    std::uint64_t offset_, writtenOffset_;
    long number_;
    long crLf_ = 0, lf_ = 0, cr_ = 0;
    std::string error_;
};

// The fields of a TAB-separated line, in order, as views into it.
void SplitTabFields(std::string_view line, std::vector<std::string_view>& fields);

}  // namespace wendrick
