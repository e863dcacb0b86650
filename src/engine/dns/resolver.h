// Turns host names into addresses for the outbounds: the document's "dns"
// hosts first, then the system's resolver, keeping the families allowed.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/error.h"
#include "engine/config/config.h"
#include "engine/netstack/netaddr.h"

namespace orv::engine {

struct Families {
  bool v4 = true;
  bool v6 = true;
};

// Conversions between our addresses and Asio's.
asio::ip::address ToAsio(const IpAddress& a);
IpAddress FromAsio(const asio::ip::address& a);

class Resolver {
 public:
  explicit Resolver(const std::optional<DnsConfig>& dns);
  // The families the document's query strategy allows.
  Families Allowed() const { return allowed_; }
  // Addresses of `host` (an IP literal stands for itself) in the families
  // allowed by both `want` and the document.
  asio::awaitable<Result<std::vector<IpAddress>>> Resolve(std::string host, Families want) const;
  // Looks `host` up with the system's resolver now, blocking, and answers
  // it from that lookup from then on. For names that must stay reachable
  // once the host's traffic goes through the adapter (the nodes'): the
  // system resolver's own queries cannot bypass it. Before any Resolve.
  Error Pin(const std::string& host);

 private:
  std::map<std::string, std::vector<std::string>> hosts_;
  Families allowed_;
};

}  // namespace orv::engine
