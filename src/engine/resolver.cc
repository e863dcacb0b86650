#include "engine/resolver.h"

#include "base/quote.h"

namespace orv::engine {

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
      auto [ec, results] = co_await resolver.async_resolve(host, "", kNoThrow);
      if (ec) co_return Error::New("lookup " + host + ": " + ec.message());
      for (const auto& entry : results) {
        auto addr = entry.endpoint().address();
        if (addr.is_v4()) {
          IpAddress a;
          auto b = addr.to_v4().to_bytes();
          std::copy(b.begin(), b.end(), a.bytes.begin());
          keep(a);
        } else {
          IpAddress a;
          a.v6 = true;
          auto b = addr.to_v6().to_bytes();
          std::copy(b.begin(), b.end(), a.bytes.begin());
          keep(a);
        }
      }
    }
  }
  if (out.empty()) co_return Error::New("lookup " + host + ": no address in the allowed families");
  co_return out;
}

}  // namespace orv::engine
