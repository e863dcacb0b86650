// Clean-up of what the page types in.
#include <array>

#include "app/localapi/routes_parts.h"

namespace orv::app {

namespace {

// Unicode's White_Space characters beyond ASCII, as UTF-8: people paste codes and
// addresses from chats and mail that carry no-break and full-width spaces.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space character at the start (or, with `at_end`, the
// end) of `s`; 0 when there is none.
size_t spaceLength(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  if (asciiSpace(at_end ? s.back() : s.front())) return 1;
  auto matches = [&](std::string_view w) { return at_end ? s.ends_with(w) : s.starts_with(w); };
  for (std::string_view w : kWideSpaces) {
    if (matches(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  while (size_t n = spaceLength(text, false)) text.remove_prefix(n);
  while (size_t n = spaceLength(text, true)) text.remove_suffix(n);
  return std::string(text);
}

}  // namespace orv::app
