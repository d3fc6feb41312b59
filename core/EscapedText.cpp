/*
 * Rewrites a text so that it stays on one line: control characters become backslash escapes, and a
 * text over the limit is cut and marked with dots.
 */
#include "core/EscapedText.h"

#include <cstdio>

namespace wendrick {

std::string EscapeControlCharacters(std::string_view text, std::size_t maxChars) {
    // The limit counts input bytes before escaping, so the result may be longer; 0 means no limit.
    const bool cut = maxChars > 0 && text.size() > maxChars;
    if (cut) text = text.substr(0, maxChars);
    std::string out;
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 32 || c == 127) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    if (cut) out += "...";
    return out;
}

}  // namespace wendrick
