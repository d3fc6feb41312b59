// Fuzzes the framing of received data: the input is cut into a sequence of
// chunks, each framed through FrameReceived against the receive buffer as
// the link does on every arrival of data (a complete message clears the buffer,
// an overflow drops the client and so clears it too). Checked against a
// model of the rule: a message is complete when the last character received
// has a code from 0 to 13; that one character goes, the rest is the message.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "protocol/Framing.h"

using namespace wendrick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Small limits make the overflow path reachable with small inputs.
    const std::size_t maxPending = in.ConsumeIntegralInRange<std::size_t>(1, 512);
    std::string buffer;  // the link's DataRecv
    std::string model;   // everything received since the buffer was last cleared
    while (in.remaining_bytes() > 0) {
        const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 64);
        const std::string chunk = in.ConsumeBytesAsString(length);
        model += chunk;
        const Frame f = FrameReceived(buffer, chunk, maxPending);
        // The buffer holds what is pending, unless a message came whole in one piece.
        FUZZ_CHECK(buffer == model || (buffer.empty() && f.kind == Frame::Kind::Message && chunk == model));
        const bool ends = !model.empty() && static_cast<unsigned char>(model.back()) <= 13;
        switch (f.kind) {
            case Frame::Kind::Message:
                FUZZ_CHECK(ends);
                FUZZ_CHECK(f.message == model.substr(0, model.size() - 1));
                buffer.clear();
                model.clear();
                break;
            case Frame::Kind::Overflow:
                FUZZ_CHECK(!ends && model.size() > maxPending);
                buffer.clear();
                model.clear();
                break;
            case Frame::Kind::Partial:
                FUZZ_CHECK(!ends && model.size() <= maxPending);
                FUZZ_CHECK(f.message.empty());
                break;
        }
    }
    return 0;
}
