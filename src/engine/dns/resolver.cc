/*
 * Answers a name from three sources in turn: the name itself when it is an IP literal, the hosts_
 * map, then the system's resolver. Pin runs beforehand and writes looked-up addresses into that
 * same map as text, so a later Resolve finds them there and parses them without a system query.
 * Pin's blocking lookups run on detached threads that share a PinWork instead of touching the
 * Resolver. Since hosts_ has no lock, Pin has to finish before a Resolve starts.
 */
#include "engine/dns/resolver.h"

#include <asio/experimental/as_tuple.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/quote.h"

namespace orv::engine {

asio::ip::address ToAsio(const IpAddress& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
    return asio::ip::address_v6(b);
  }
  // An IPv4 address occupies the first four bytes of the array; FromAsio fills it the same way.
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
  // Each strategy switches off the opposite family: UseIPv6 clears v4 and leaves v6 set. Other
  // values leave both on.
  allowed_.v4 = dns->queryStrategy != QueryStrategy::UseIPv6;
  allowed_.v6 = dns->queryStrategy != QueryStrategy::UseIPv4;
}

asio::awaitable<Result<std::vector<IpAddress>>> Resolver::Resolve(std::string host, Families want) const {
  // Both sides must agree: want {v4, v6} under UseIPv4 gives {v4} alone.
  Families f{want.v4 && allowed_.v4, want.v6 && allowed_.v6};
  std::vector<IpAddress> out;
  // Filters by family and drops duplicates while keeping the order of arrival. A literal passes
  // through here too, so an IPv6 literal under an IPv4-only strategy ends in the error below.
  auto keep = [&](const IpAddress& a) {
    if ((a.v6 ? f.v6 : f.v4) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  if (auto ip = IpAddress::Parse(host)) {
    keep(*ip);
  } else {
    // A hosts entry maps to addresses or to another name (one level).
    if (auto it = hosts_.find(host); it != hosts_.end()) {
      // Addresses take precedence: once one has been kept, a name in the same entry is not looked
      // up. With several names the last one replaces host.
      for (const auto& v : it->second) {
        if (auto ip = IpAddress::Parse(v)) keep(*ip);
        else host = v;
      }
    }
    if (out.empty()) {
      asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
      // as_tuple delivers a failure as ec instead of throwing, so it can be returned as an Error.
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

namespace {

// The lookups of one Pin call. Shared with its workers, which may outlive
// the call when it gave up on them.
struct PinWork {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> names;                               // guarded by mu
  std::size_t next = 0;                                         // guarded by mu: the first name not taken
  std::size_t left = 0;                                         // guarded by mu: names without an answer
  bool abandoned = false;                                       // guarded by mu: take no more names
  std::map<std::string, Result<std::vector<std::string>>> got;  // guarded by mu
};

Result<std::vector<std::string>> lookUp(const std::string& host) {
  // Nothing runs this context: the synchronous resolve blocks the calling thread and needs it just
  // for construction.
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
  return addresses;
}

// Holds mu except during lookUp, so that slow lookups overlap. The shared_ptr taken by value keeps
// the work alive after Pin returns. A worker that was abandoned in mid-lookup still stores that
// answer, then leaves the loop.
void pinWorker(std::shared_ptr<PinWork> work) {
  std::unique_lock lock(work->mu);
  while (!work->abandoned && work->next < work->names.size()) {
    std::string name = work->names[work->next++];
    lock.unlock();
    auto answer = lookUp(name);
    lock.lock();
    work->got.insert_or_assign(name, std::move(answer));
    // Lowered under the same lock that stored the answer, so left == 0 means got has an entry for
    // every name.
    --work->left;
    work->changed.notify_all();
  }
}

// Lookups at once: enough for a document's nodes, few enough that a
// document naming thousands cannot take the service's threads.
constexpr std::size_t kPinWorkers = 8;

}  // namespace

Error Resolver::Pin(const std::vector<NamedHost>& hosts, const Context& ctx) {
  auto work = std::make_shared<PinWork>();
  for (const auto& h : hosts) {
    if (IpAddress::Parse(h.host) || hosts_.contains(h.host)) continue;
    if (std::find(work->names.begin(), work->names.end(), h.host) == work->names.end()) work->names.push_back(h.host);
  }
  if (work->names.empty()) return {};
  // Set before the first thread starts, because workers count it down. Names were deduplicated
  // above, so one answer accounts for one count.
  work->left = work->names.size();
  for (std::size_t i = 0; i < std::min(kPinWorkers, work->names.size()); ++i) {
    std::thread(pinWorker, work).detach();
  }
  Context limited = ctx.WithTimeout(kPinTime);
  // Taking mu keeps the notification from falling between the waiter's check of limited.Done() and
  // its going to sleep, where it would be lost.
  auto wake = limited.OnCancel([work] {
    std::lock_guard lock(work->mu);
    work->changed.notify_all();
  });
  std::unique_lock lock(work->mu);
  work->changed.wait_until(lock, *limited.Deadline(), [&] { return work->left == 0 || limited.Done(); });
  work->abandoned = work->left != 0;
  // The lock stays held here, since abandoned workers may still write to got. A host listed twice
  // is skipped the second time because its first turn put it in hosts_. Names pinned before an
  // error return stay pinned.
  for (const auto& h : hosts) {
    if (IpAddress::Parse(h.host) || hosts_.contains(h.host)) continue;
    auto it = work->got.find(h.host);
    if (it == work->got.end()) {
      // Tells the caller's own cancellation apart from the kPinTime limit, which ends just the
      // derived context.
      if (Error e = ctx.Err()) return e;
      return Error::New(h.owner + ": lookup " + h.host + ": no answer within " + std::to_string(kPinTime.count()) + "s");
    }
    if (!it->second) return Error::Wrap(h.owner + ": " + it->second.error().message(), it->second.error());
    hosts_[h.host] = *it->second;
  }
  return {};
}

}  // namespace orv::engine
