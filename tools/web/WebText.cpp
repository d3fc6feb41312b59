/*
 * Makes text fit for HTML or JSON by converting it to UTF-8 and then replacing single bytes; this
 * cannot split a character, because the bytes of multi-byte characters are all 0x80 or above and
 * match none of the ASCII tests.
 */
#include "tools/web/WebText.h"

#include <cstdio>

namespace wendrick {

std::string HtmlEscaped(std::string_view text) {
    const std::string utf8 = AsUtf8(text);
    std::string out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // Where char is signed, bytes from 0x80 up are negative; without the cast they
                // would count as control characters.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n')
                    out += "\xEF\xBF\xBD";
                else
                    out += c;
        }
    }
    return out;
}

std::string JsonString(std::string_view text) {
    const std::string utf8 = AsUtf8(text);
    std::string out = "\"";
    for (const char c : utf8) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace wendrick
