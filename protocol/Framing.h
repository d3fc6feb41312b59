// Cutting received text into messages. Only the end of the text received so
// far counts: a message is complete when the last character received has a
// code from 0 to 13; that one character is removed and the rest is the
// message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendrick {

struct Frame {
    enum class Kind {
        Partial,   // no terminator at the end yet: wait for more
        Overflow,  // the pending text grew past its limit without a terminator
        Message,   // `message` is complete; the pending text is left for the caller to clear
    };
    Kind kind = Kind::Partial;
    // A complete message: a view into `data` when nothing was pending before
    // it (nothing is copied), otherwise into the buffer, which then holds the
    // whole text received. Valid until either changes.
    std::string_view message;
};

// Frames `data`, just received, after the text pending in `buffer` (the
// link's DataRecv). Text that does not complete a message is appended to the
// buffer; a buffer past `maxPending` bytes without a terminator overflows.
Frame FrameReceived(std::string& buffer, std::string_view data, std::size_t maxPending);

}  // namespace wendrick
