// Cutting received text into messages. Only the end of the buffer counts: a
// message is complete when the last character received has a code from 0 to
// 13; that one character is removed and the rest is the message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendrick {

struct Frame {
    enum class Kind {
        Partial,   // no terminator at the end yet: wait for more
        Overflow,  // the buffer grew past its limit without a terminator
        Message,   // `message` is complete; the buffer is left for the caller to clear
    };
    Kind kind = Kind::Partial;
    std::string message;
};

// Appends `data` to `buffer` (the link's DataRecv) and frames it.
Frame AppendAndFrame(std::string& buffer, std::string_view data, std::size_t maxPending);

}  // namespace wendrick
