// UTF-8 (our strings) to UTF-16 (the Windows API's) and back, at the edge of
// every Windows call. Invalid sequences become U+FFFD rather than failing.
#pragma once

#include <string>
#include <string_view>

namespace orv {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace orv
