/*
 * Checks a candidate host name and lower-cases it in one pass, counting the current label's
 * characters and restarting at each dot.
 */
#include "engine/sniff/host_name.h"

#include <cstddef>
#include <string>

namespace orv::engine::sniff {

namespace {

constexpr std::size_t kMaxLabel = 63;

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Sniffed FoundHost(std::string_view text) {
  // Only one dot goes: "a.com.." keeps a final dot and fails the label check after the loop.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxHostName) return NotThis();
  std::string name;
  name.reserve(text.size());
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      // Catches a leading dot and two in a row.
      if (label == 0) return NotThis();
      label = 0;
    } else if (!HostChar(c) || ++label > kMaxLabel) {
      return NotThis();
    }
    name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (label == 0) return NotThis();
  return {Verdict::kFound, std::move(name)};
}

}  // namespace orv::engine::sniff
