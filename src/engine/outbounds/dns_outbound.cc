#include "engine/outbounds/dns_outbound.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "base/context.h"
#include "base/quote.h"
#include "engine/transport/datagram_stream.h"
#include "engine/dns/dns_message.h"

namespace orv::engine {
namespace {

using namespace asio::experimental::awaitable_operators;

Destination serverDestination(Network network, const std::string& address, std::uint16_t port) {
  Destination d;
  d.network = network;
  d.ip = IpAddress::Parse(address);  // the loader accepts IP addresses only
  d.host = d.ip ? d.ip->ToString() : address;
  d.port = port;
  return d;
}

Error ioError(const Destination& to, std::error_code ec) {
  return Error::New("dns: " + to.Address() + ": " + ec.message());
}

}  // namespace

DnsOutbound::DnsOutbound(const DnsOutboundSettings& s, OutboundEnv env) : env_(std::move(env)) {
  auto add = [this](const std::string& address, std::uint16_t port) -> Server& {
    return servers_.emplace_back(Server{serverDestination(kNetUdp, address, port),
                                        serverDestination(kNetTcp, address, port), {}});
  };
  if (!s.address.empty()) {
    add(s.address, s.port ? s.port : 53);
    tcpOnly_ = s.network == "tcp";
  } else if (env_.dns) {
    for (const auto& sc : env_.dns->servers) {
      Server& server = add(sc.address, sc.port);
      for (const auto& d : sc.domains) {
        if (AddDomainEntry(env_.loading, server.domains, d, *env_.lists, "dns")) break;
      }
      server.domains.Seal();
    }
  }
  if (env_.dns && env_.dns->queryStrategy == QueryStrategy::UseIPv4) filteredType_ = dns::kTypeAAAA;
  if (env_.dns && env_.dns->queryStrategy == QueryStrategy::UseIPv6) filteredType_ = dns::kTypeA;
}

asio::awaitable<Result<std::string>> DnsOutbound::Exchange(std::string query) {
  auto q = dns::ParseQuery(query);
  if (!q) co_return Error::New("dns: not a DNS query");
  if (q->type != 0 && q->type == filteredType_) co_return dns::Reply(query, *q, dns::kRcodeNoError);
  // Servers whose "domains" cover the name first, then the rest in order.
  std::vector<const Server*> order;
  for (const auto& s : servers_) {
    if (!s.domains.Empty() && s.domains.Match(q->name)) order.push_back(&s);
  }
  for (const auto& s : servers_) {
    if (std::find(order.begin(), order.end(), &s) == order.end()) order.push_back(&s);
  }
  auto executor = co_await asio::this_coro::executor;
  auto until = Clock::now() + kExchangeTime;
  Error last = Error::New("dns: no servers");
  for (const Server* s : order) {
    auto now = Clock::now();
    if (now >= until) break;
    asio::steady_timer timer(executor);
    timer.expires_at(std::min(until, now + kServerTime));
    auto raced = co_await (ask(*s, query, q->id) || timer.async_wait(kNoThrow));
    if (raced.index() == 1) {
      last = Error::New("dns: " + s->udp.host + ": no answer in time");
      continue;
    }
    auto& answer = std::get<0>(raced);
    if (answer) co_return std::move(*answer);
    last = answer.error();
  }
  co_return last;
}

asio::awaitable<Result<std::string>> DnsOutbound::Answer(std::string query, std::string source) {
  auto q = dns::ParseQuery(query);
  if (!q) co_return Error::New("dns: not a DNS query");
  // Set in the past when evicted, so a wait begun later ends at once too.
  asio::steady_timer evicted(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto ticket = gate_.Admit(source, [&evicted] { evicted.expires_at(asio::steady_timer::time_point::min()); });
  if (ticket) {
    auto raced = co_await (Exchange(query) || evicted.async_wait(kNoThrow));
    if (raced.index() == 0 && std::get<0>(raced)) co_return std::move(*std::get<0>(raced));
  }
  co_return dns::Reply(query, *q, dns::kRcodeServFail);
}

asio::awaitable<Result<std::string>> DnsOutbound::ask(const Server& server, const std::string& query, std::uint16_t id) {
  if (tcpOnly_) co_return co_await askTcp(server.tcp, query, id);
  auto answer = co_await askUdp(server.udp, query, id);
  if (answer && dns::Truncated(*answer)) co_return co_await askTcp(server.tcp, query, id);
  co_return answer;
}

asio::awaitable<Result<std::string>> DnsOutbound::askUdp(const Destination& to, const std::string& query,
                                                         std::uint16_t id) {
  auto stream = co_await env_.routed(to);
  if (!stream) co_return stream.error();
  if (auto ec = co_await (*stream)->Write(asio::buffer(query))) co_return ioError(to, ec);
  std::string buf(kMaxDatagram, '\0');
  for (;;) {
    IoResult r = co_await (*stream)->ReadSome(asio::buffer(buf));
    if (r.ec) co_return ioError(to, r.ec);
    // Strays (late answers to other queries, spoofs with another id) are skipped.
    if (dns::IsResponseTo(std::string_view(buf.data(), r.n), id)) {
      buf.resize(r.n);
      co_return buf;
    }
  }
}

asio::awaitable<Result<std::string>> DnsOutbound::askTcp(const Destination& to, const std::string& query,
                                                         std::uint16_t id) {
  auto stream = co_await env_.routed(to);
  if (!stream) co_return stream.error();
  std::string framed;
  framed.push_back(static_cast<char>(query.size() >> 8));
  framed.push_back(static_cast<char>(query.size() & 0xff));
  framed += query;
  if (auto ec = co_await (*stream)->Write(asio::buffer(framed))) co_return ioError(to, ec);
  for (;;) {
    std::uint8_t len[2];
    if (auto ec = co_await ReadExactly(**stream, asio::buffer(len))) co_return ioError(to, ec);
    std::string answer(std::size_t(len[0]) << 8 | len[1], '\0');
    if (auto ec = co_await ReadExactly(**stream, asio::buffer(answer))) co_return ioError(to, ec);
    if (dns::IsResponseTo(answer, id)) co_return answer;
  }
}

asio::awaitable<Result<StreamPtr>> DnsOutbound::Dial(const Destination& dest) {
  co_return MakeDnsSession(*this, dest.network == kNetTcp, co_await asio::this_coro::executor);
}

std::unique_ptr<Outbound> MakeDnsOutbound(const DnsOutboundSettings& s, OutboundEnv env) {
  return std::make_unique<DnsOutbound>(s, std::move(env));
}

}  // namespace orv::engine
