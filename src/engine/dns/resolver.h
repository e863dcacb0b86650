// Turns host names into addresses for the outbounds: the document's "dns"
// hosts first, then the system's resolver, keeping the families allowed.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/context.h"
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
  // A name to pin and what to call it in an error ("outbound \"proxy\"").
  struct NamedHost {
    std::string host;
    std::string owner;
  };
  // Looks every name up with the system's resolver now, several at once,
  // and answers each from that lookup from then on. For names that must stay
  // reachable once the host's traffic goes through the adapter (the nodes'):
  // the system resolver's own queries cannot bypass it. Gives up after
  // kPinTime or once `ctx` ends, leaving the lookups still under way to end
  // on their own. Before any Resolve.
  Error Pin(const std::vector<NamedHost>& hosts, const Context& ctx);
  static constexpr std::chrono::seconds kPinTime{10};

 private:
  std::map<std::string, std::vector<std::string>> hosts_;
  Families allowed_;
};

}  // namespace orv::engine
