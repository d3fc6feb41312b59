// Login names and the text they are kept in. A name is taken as the bytes the
// client sent or the participant typed and is written to the period log and
// the run ledger unchanged: UTF-8 where those bytes are UTF-8, otherwise
// 8-bit text of the lab PC's code page, read as Latin-1. Whatever shows a
// name or turns it into UTF-8 (the screens, the export, plotrun, the
// monitor) reads it by that one rule, so two names that differ in one byte
// stay two names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendrick {

// The one rule for a login name, of the program's link and of the engine:
// one word (a login line is split at blanks) of 1 to 255 bytes without
// control characters, which would log the run under no name or split the
// period log's columns. Bytes of 128 and above are taken as they come.
inline constexpr std::size_t kMaxLoginNameBytes = 255;
bool UsableLoginName(std::string_view name);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool IsUtf8(std::string_view text);

// `text` as UTF-8: unchanged when it is UTF-8, else each byte read as
// Latin-1 (the byte's value is its code point).
std::string AsUtf8(std::string_view text);
// The same, appended to `out`.
void AppendAsUtf8(std::string& out, std::string_view text);

}  // namespace wendrick
