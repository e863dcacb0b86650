#include "engine/dns/resolver.h"

#include <asio/experimental/as_tuple.hpp>

#include "base/quote.h"

namespace orv::engine {

asio::ip::address ToAsio(const IpAddress& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
    return asio::ip::address_v6(b);
  }
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
}

IpAddress FromAsio(const asio::ip::address& addr) {
  IpAddress a;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.bytes.begin());
  } else {
    a.v6 = true;
    auto b = addr.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), a.bytes.begin());
  }
  return a;
}

Resolver::Resolver(const std::optional<DnsConfig>& dns) {
  if (!dns) return;
  hosts_ = dns->hosts;
  allowed_.v4 = dns->queryStrategy != QueryStrategy::UseIPv6;
  allowed_.v6 = dns->queryStrategy != QueryStrategy::UseIPv4;
}

asio::awaitable<Result<std::vector<IpAddress>>> Resolver::Resolve(std::string host, Families want) const {
  Families f{want.v4 && allowed_.v4, want.v6 && allowed_.v6};
  std::vector<IpAddress> out;
  auto keep = [&](const IpAddress& a) {
    if ((a.v6 ? f.v6 : f.v4) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  if (auto ip = IpAddress::Parse(host)) {
    keep(*ip);
  } else {
    // A hosts entry maps to addresses or to another name (one level).
    if (auto it = hosts_.find(host); it != hosts_.end()) {
      for (const auto& v : it->second) {
        if (auto ip = IpAddress::Parse(v)) keep(*ip);
        else host = v;
      }
    }
    if (out.empty()) {
      asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
      auto [ec, results] = co_await resolver.async_resolve(host, "", asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return Error::New("lookup " + host + ": " + ec.message());
      for (const auto& entry : results) {
        keep(FromAsio(entry.endpoint().address()));
      }
    }
  }
  if (out.empty()) co_return Error::New("lookup " + host + ": no address in the allowed families");
  co_return out;
}

Error Resolver::Pin(const std::string& host) {
  if (IpAddress::Parse(host) || hosts_.contains(host)) return {};
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  std::error_code ec;
  auto results = resolver.resolve(host, "", ec);
  if (ec) return Error::New("lookup " + host + ": " + ec.message());
  std::vector<std::string> addresses;
  for (const auto& entry : results) {
    std::string a = FromAsio(entry.endpoint().address()).ToString();
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
  }
  if (addresses.empty()) return Error::New("lookup " + host + ": no address");
  hosts_[host] = std::move(addresses);
  return {};
}

}  // namespace orv::engine
