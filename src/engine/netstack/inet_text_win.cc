/*
 * Converts IP addresses between text and bytes through Winsock; text that does not parse gives
 * false, a failed format an empty string.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "engine/netstack/inet_text.h"

namespace orv::engine {

bool ParseInetText(bool v6, const char* text, unsigned char* bytes) {
  return inet_pton(v6 ? AF_INET6 : AF_INET, text, bytes) == 1;
}

std::string FormatInetText(bool v6, const unsigned char* bytes) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf)) return {};
  return buf;
}

}  // namespace orv::engine
