/*
 * Checks login names and turns text into UTF-8. AsUtf8 passes its work to AppendAsUtf8, which asks
 * IsUtf8 about the whole text first, so a single malformed byte makes all of it read as Latin-1.
 * UsableLoginName stands apart and does not require UTF-8.
 */
#include "core/LoginName.h"

namespace wendrick {

bool UsableLoginName(std::string_view name) {
    if (name.empty() || name.size() > kMaxLoginNameBytes) return false;
    for (const unsigned char c : name)
        if (c < 32 || c == ' ') return false;
    return true;
}

bool IsUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t more = 0;
        unsigned long code = 0;
        if ((c >> 5) == 6) {
            more = 1;
            code = c & 0x1F;
        } else if ((c >> 4) == 14) {
            more = 2;
            code = c & 0x0F;
        } else if ((c >> 3) == 30) {
            more = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text fails here, before s[i + k] could read past
        // it.
        if (i + more >= s.size()) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return false;
            code = (code << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and codes past U+10FFFF are not UTF-8.
        static constexpr unsigned long kLeast[] = {0, 0x80, 0x800, 0x10000};
        // The bytes C0 80 decode to 0, below the 0x80 a two-byte form must reach.
        if (code < kLeast[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

void AppendAsUtf8(std::string& out, std::string_view text) {
    if (IsUtf8(text)) {
        out.append(text);
        return;
    }
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // The top two bits go into the lead byte, the low six into the next: 0xE9 becomes C3
            // A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

std::string AsUtf8(std::string_view text) {
    std::string out;
    AppendAsUtf8(out, text);
    return out;
}

}  // namespace wendrick
