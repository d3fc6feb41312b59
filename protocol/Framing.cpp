#include "protocol/Framing.h"

namespace wendrick {

Frame AppendAndFrame(std::string& buffer, std::string_view data, std::size_t maxPending) {
    buffer.append(data);
    Frame f;
    if (buffer.empty()) return f;
    const unsigned char last = static_cast<unsigned char>(buffer.back());
    if (last > 13) {
        if (buffer.size() > maxPending) f.kind = Frame::Kind::Overflow;
        return f;
    }
    f.kind = Frame::Kind::Message;
    f.message.assign(buffer, 0, buffer.size() - 1);
    return f;
}

}  // namespace wendrick
