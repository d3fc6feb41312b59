// Outside text (setup values, a client's unfinished message) shown to a
// person: control characters are written as escapes so that a NUL cannot cut
// a message short and a CR or TAB cannot change its layout.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendrick {

// `text` with every control character (codes 0..31 and 127) written as \t,
// \r, \n or \xHH and a backslash as \\. With `maxChars` above 0 at most that
// many characters of `text` are kept, and "..." marks the cut.
std::string EscapeControlCharacters(std::string_view text, std::size_t maxChars = 0);

}  // namespace wendrick
