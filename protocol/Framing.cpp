/*
 * Finds at most one message per call, viewing the new data directly when nothing is pending and
 * otherwise gathering it in the caller's buffer.
 */
#include "protocol/Framing.h"

namespace wendrick {

namespace {
// Without the cast, bytes from 128 up would be negative where char is signed and count as
// terminators.
bool EndsAMessage(char c) { return static_cast<unsigned char>(c) <= 13; }
}  // namespace

Frame FrameReceived(std::string& buffer, std::string_view data, std::size_t maxPending) {
    Frame f;
    // The usual case: a whole message in one piece, nothing pending.
    if (buffer.empty() && !data.empty() && EndsAMessage(data.back())) {
        f.kind = Frame::Kind::Message;
        f.message = data.substr(0, data.size() - 1);
        return f;
    }
    buffer.append(data);
    if (buffer.empty()) return f;
    if (!EndsAMessage(buffer.back())) {
        if (buffer.size() > maxPending) f.kind = Frame::Kind::Overflow;
        return f;
    }
    f.kind = Frame::Kind::Message;
    f.message = std::string_view(buffer).substr(0, buffer.size() - 1);
    return f;
}

}  // namespace wendrick
