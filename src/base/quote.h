// Text formatting shared by both programs' messages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orv {

// Go's %q for a string: double quotes, backslash escapes, invalid UTF-8 bytes as
// \xNN, non-printable runes as \uNNNN or \UNNNNNNNN; printable runes stay as
// they are (so Chinese text is not escaped).
std::string GoQuote(std::string_view s);

// Go's time.Duration text: "0s", "850ms", "1.204s", "1m2.5s", "1.5µs".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orv
