// Text of the data folders put into web pages and JSON (the monitor's page,
// the session report). Names come from participants and model clients, so
// every one is escaped; text that is not UTF-8 (8-bit text of the lab PC's
// code page) is taken as Latin-1 and converted, as the export does.
#pragma once

#include <string>
#include <string_view>

#include "core/LoginName.h"  // AsUtf8: text of the data folders as UTF-8

namespace wendrick {

// `text` for HTML text and attribute values (quoted with "): & < > " '
// escaped, control characters other than TAB, CR and LF shown as U+FFFD.
std::string HtmlEscaped(std::string_view text);

// `text` as a JSON string with its quotes; < > & are escaped too, so the
// text can stand inside a page's script.
std::string JsonString(std::string_view text);

}  // namespace wendrick
