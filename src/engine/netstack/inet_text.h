// The system's strict text forms of IP addresses (inet_pton / inet_ntop):
// dotted quads only for IPv4, no scope suffix for IPv6.
#pragma once

#include <string>

namespace orv::engine {

// Fills 4 (`v6` false) or 16 bytes; false when `text` is not that form.
bool ParseInetText(bool v6, const char* text, unsigned char* bytes);
std::string FormatInetText(bool v6, const unsigned char* bytes);

}  // namespace orv::engine
