// Where a connection goes: "tcp:example.com:80", "tcp:[2001:db8::1]:443".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/config/config.h"
#include "engine/netstack/netaddr.h"

namespace orv::engine {

struct Destination {
  Network network = kNetTcp;
  std::string host;               // a domain (lower case) or an IP literal's text
  std::optional<IpAddress> ip;    // set when host is an IP literal
  std::uint16_t port = 0;

  static Result<Destination> Parse(std::string_view text);
  // "host:port" with an IPv6 literal in brackets.
  std::string Address() const;
};

// Joins a host and port the way Destination::Address prints them.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace orv::engine
