#include "engine/tun/tun_tcp.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>

#include "engine/transport/datagram_stream.h"
#include "engine/tun/adapter_listener.h"
#include "engine/netstack/packet_build.h"
#include "engine/dns/resolver.h"
#include "engine/sniff/sniff.h"

namespace orv::engine {
namespace {

using namespace asio::experimental::awaitable_operators;
using netstack::Endpoint;
using netstack::Packet;
using netstack::TcpNatFlow;
using netstack::TcpNatVerdict;

// Connections opened outbound (or let through to be sniffed) and not yet
// accepted; past this a new one takes the place of the oldest rather than
// holding more sockets for apps that may never come back for them.
constexpr std::size_t kMaxPending = 4096;
// An opened connection the listener has not accepted by then was given up
// by its app (or its SYN and three retransmissions of the answer were lost).
constexpr auto kPendingTime = std::chrono::seconds(5);
// How long a DNS client over TCP may stay silent between queries.
constexpr auto kDnsIdle = std::chrono::seconds(30);
// How long the first bytes of a sniffed connection are waited for, and how
// many are kept at most: a ClientHello with large key shares spans a few
// KiB, an HTTP request head rarely more.
constexpr auto kSniffWait = std::chrono::milliseconds(300);
constexpr std::size_t kMaxSniffBytes = 16 * 1024;
constexpr int kBacklog = 4096;
// How long a translated session stays after a reset or both ends' FIN:
// nothing follows a reset, and the last ACK's retransmissions come within a
// second on the host's own path. Short, so connections opened and dropped
// in a hurry free their place in the table soon.
constexpr auto kClosingTime = std::chrono::seconds(3);
// A full translation table sweeps itself (a walk through every session) for
// each new connection; SYNs arriving faster than this apart find it full and
// are reset instead, so a flood of them costs a check each.
constexpr auto kFullSweepEvery = std::chrono::milliseconds(200);

// Ends an accepted connection with a reset, so the app learns at once.
void abortConnection(asio::ip::tcp::socket& s) {
  std::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

// Answers DNS over TCP (RFC 7766 framing) until the client ends or idles.
asio::awaitable<void> serveDns(asio::ip::tcp::socket client, TunHost& host, FlowOrigin origin) {
  SocketStream<asio::ip::tcp::socket> stream(std::move(client));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::array<std::uint8_t, 2> length;
  std::string query;
  for (;;) {
    timer.expires_after(kDnsIdle);
    auto raced = co_await (ReadExactly(stream, asio::buffer(length)) || timer.async_wait(kNoThrow));
    if (raced.index() == 1 || std::get<0>(raced)) break;
    query.resize(std::size_t{length[0]} << 8 | length[1]);
    if (query.empty() || co_await ReadExactly(stream, asio::buffer(query))) break;
    auto answer = co_await host.ExchangeDns(query, origin);
    if (!answer || answer->size() > 0xffff) break;
    std::string framed;
    framed.reserve(2 + answer->size());
    framed.push_back(static_cast<char>(answer->size() >> 8));
    framed.push_back(static_cast<char>(answer->size() & 0xff));
    framed += *answer;
    if (co_await stream.Write(asio::buffer(framed))) break;
  }
  stream.Close();
}

}  // namespace

Result<std::shared_ptr<TunTcp>> TunTcp::Create(const asio::any_io_executor& ex, const TunConfig& config,
                                               PacketPort& port, TunHost& host, std::vector<IpAddress> dnsServers) {
  std::shared_ptr<TunTcp> self(new TunTcp(port, host, std::move(dnsServers), config.sniffing));
  for (const auto& gateway : config.gateway) {
    std::unique_ptr<Family>& slot = gateway.address.v6 ? self->v6_ : self->v4_;
    if (slot) continue;  // the first prefix of a family serves it
    auto peer = netstack::NatPeerAddress(gateway.address, gateway.bits);
    if (!peer) return Error::New("tun: gateway " + gateway.ToString() + " has no room for a second address");
    asio::ip::tcp::acceptor acceptor(ex);
    asio::ip::tcp::endpoint at(ToAsio(gateway.address), 0);
    std::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) ec = BindToAdapter(acceptor, config.name);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(kBacklog, ec);
    if (ec) return Error::New("tun: listen on " + gateway.address.ToString() + ": " + ec.message());
    netstack::TcpNatConfig nc;
    nc.adapter = gateway.address;
    nc.peer = *peer;
    nc.listen_port = acceptor.local_endpoint(ec).port();
    nc.closing_timeout = kClosingTime;
    if (ec) return Error::New("tun: listener address: " + ec.message());
    auto nat = netstack::TcpNat::Create(nc);
    if (!nat) return nat.error();
    slot = std::make_unique<Family>(Family{std::move(*nat), std::move(acceptor), {}});
  }
  return self;
}

void TunTcp::Start() {
  for (Family* f : {v4_.get(), v6_.get()}) {
    if (!f) continue;
    asio::co_spawn(f->acceptor.get_executor(), [self = shared_from_this(), f] { return self->acceptLoop(*f); },
                   asio::detached);
  }
}

bool TunTcp::hijacked(const Endpoint& destination) const {
  return AnsweredAsDns(host_, dnsServers_, destination.address, destination.port);
}

bool TunTcp::roomFor(Family& family, Clock::time_point now) {
  if (family.nat.size() < family.nat.config().max_sessions) return true;
  if (now - family.expired < kFullSweepEvery) return false;
  family.expired = now;
  family.nat.Expire(now);
  return family.nat.size() < family.nat.config().max_sessions;
}

void TunTcp::reset(const Packet& packet) {
  if (!netstack::BuildTcpReset(packet, out_)) port_.Write(out_);
}

void TunTcp::letThrough(Family& family, std::span<std::uint8_t> syn, Clock::time_point now) {
  auto packet = Packet::Parse(syn);
  if (!packet) return;
  TcpNatFlow flow{packet->source_endpoint(), packet->destination_endpoint()};
  if (family.nat.RewriteFromClient(*packet, now) == TcpNatVerdict::kRewritten) {
    port_.Write(packet->bytes());
    return;
  }
  // No free port: the app is told at once; the packet still holds its own
  // endpoints, as a refused rewrite leaves it unchanged.
  reset(*packet);
  if (auto it = pending_.find(flow); it != pending_.end()) forget(it);
}

void TunTcp::forget(PendingMap::iterator it) {
  if (it->second.openDeadline) it->second.openDeadline->cancel();
  if (it->second.remote) {
    it->second.remote->Close();
    ++ended_;
  }
  byAge_.erase(it->second.place);
  pending_.erase(it);
}

void TunTcp::evictOldest() {
  auto it = pending_.find(byAge_.front());
  ++evicted_;
  // One let through already is refused by the listener's accept; one still
  // opening would otherwise wait for an answer that never comes.
  if (it->second.opening) {
    if (auto syn = Packet::Parse(it->second.syn)) reset(*syn);
  }
  forget(it);
}

void TunTcp::Handle(Packet& packet, const PacketOffload& offload, Clock::time_point now) {
  Family* family = familyOf(packet.v6());
  if (!family) return;
  const auto& nc = family->nat.config();
  Endpoint source = packet.source_endpoint();
  if (source.address == nc.adapter && source.port == nc.listen_port) {
    if (family->nat.RewriteFromListener(packet, now) == TcpNatVerdict::kRewritten) port_.Write(packet.bytes(), offload);
    return;
  }
  std::uint8_t flags = packet.tcp_flags();
  TcpNatFlow flow{source, packet.destination_endpoint()};
  bool opening = (flags & (netstack::kTcpSyn | netstack::kTcpAck | netstack::kTcpRst)) == netstack::kTcpSyn;
  if (opening && !family->nat.Holds(flow, now)) {
    auto it = pending_.find(flow);
    if (it != pending_.end()) {
      if (it->second.opening) return;  // a retransmission while the outbound opens
    } else {
      if (closed_ || !roomFor(*family, now) || !newConnections_.Take(now)) {
        reset(packet);
        return;
      }
      if (pending_.size() >= kMaxPending) evictOldest();
      // Kept to be written later on its own, without the offload it came with.
      packet.CompleteChecksum();
      auto bytes = packet.bytes();
      Pending p{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), nullptr, true, now,
                byAge_.insert(byAge_.end(), flow), nullptr, ++lastPendingId_};
      if (hijacked(flow.destination) || sniffHttp_ || sniffTls_) {
        // Answered here, or opened once its first bytes are read: nothing
        // to open before the app's connection is accepted.
        p.opening = false;
        it = pending_.emplace(flow, std::move(p)).first;
        letThrough(*family, it->second.syn, now);
        return;
      }
      pending_.emplace(flow, std::move(p));
      asio::co_spawn(family->acceptor.get_executor(), open(flow, packet.v6(), lastPendingId_), asio::detached);
      return;
    }
  }
  // The app gave up on a connection not yet accepted (a connect and close
  // answers the listener's SYN-ACK so): nothing will come for it.
  if (flags & netstack::kTcpRst) {
    if (auto it = pending_.find(flow); it != pending_.end()) forget(it);
  }
  switch (family->nat.RewriteFromClient(packet, now)) {
    case TcpNatVerdict::kRewritten:
      port_.Write(packet.bytes(), offload);
      break;
    case TcpNatVerdict::kNoSession:
    case TcpNatVerdict::kTableFull:
      reset(packet);
      break;
    case TcpNatVerdict::kNotHandled:
      break;
  }
}

TunTcp::PendingMap::iterator TunTcp::pendingEntry(const TcpNatFlow& flow, std::uint64_t id) {
  auto it = pending_.find(flow);
  return it != pending_.end() && it->second.id == id ? it : pending_.end();
}

asio::awaitable<void> TunTcp::open(TcpNatFlow flow, bool v6, std::uint64_t id) {
  auto self = shared_from_this();
  Destination dest = DestinationOf(kNetTcp, flow.destination.address, flow.destination.port);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(host_.HandshakeTime());
  if (auto it = pendingEntry(flow, id); it != pending_.end()) it->second.openDeadline = &timer;
  auto raced = co_await (host_.Open(dest, originOf(flow)) || timer.async_wait(kNoThrow));
  Result<StreamPtr> opened =
      raced.index() == 0 ? std::move(std::get<0>(raced)) : Result<StreamPtr>(Error::New("timed out"));
  auto it = pendingEntry(flow, id);
  if (it != pending_.end()) it->second.openDeadline = nullptr;
  if (closed_ || it == pending_.end()) {
    if (opened) (*opened)->Close();
    co_return;
  }
  if (!opened) {
    host_.Log().Info("tun: tcp " + dest.Address() + ": " + opened.error().message());
    if (auto syn = Packet::Parse(it->second.syn)) reset(*syn);
    forget(it);
    co_return;
  }
  it->second.remote = std::move(*opened);
  it->second.opening = false;
  it->second.since = Clock::now();
  if (Family* family = familyOf(v6)) letThrough(*family, it->second.syn, Clock::now());
}

asio::awaitable<void> TunTcp::acceptLoop(Family& family) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  for (;;) {
    auto [ec, client] = co_await family.acceptor.async_accept(kNoThrow);
    if (closed_ || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or memory: let what runs finish before the next.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    std::error_code peerError;
    auto peer = client.remote_endpoint(peerError);
    auto flow = peerError ? std::nullopt : family.nat.Lookup({FromAsio(peer.address()), peer.port()});
    auto it = flow ? pending_.find(*flow) : pending_.end();
    if (it == pending_.end() || it->second.opening) {
      abortConnection(client);
      continue;
    }
    StreamPtr remote = std::move(it->second.remote);
    forget(it);
    asio::co_spawn(ex, serve(std::move(client), *flow, std::move(remote)), asio::detached);
  }
}

asio::awaitable<void> TunTcp::serve(asio::ip::tcp::socket client, TcpNatFlow flow, StreamPtr remote) {
  auto self = shared_from_this();
  struct Ended {
    std::size_t& count;
    ~Ended() { ++count; }
  } ended{ended_};
  if (!remote) {
    if (hijacked(flow.destination)) co_await serveDns(std::move(client), host_, originOf(flow));
    else co_await sniffAndServe(std::move(client), flow);
    co_return;
  }
  SocketStream<asio::ip::tcp::socket> local(std::move(client));
  co_await Relay(local, *remote, host_.Limits());
  local.Close();
  remote->Close();
}

asio::awaitable<void> TunTcp::sniffAndServe(asio::ip::tcp::socket client, TcpNatFlow flow) {
  SocketStream<asio::ip::tcp::socket> local(std::move(client));
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(kSniffWait);
  std::vector<std::uint8_t> first;
  FlowOrigin origin = originOf(flow);
  std::uint8_t buf[4096];
  bool clientEnded = false;
  for (bool more = true; more && first.size() < kMaxSniffBytes;) {
    auto raced = co_await (local.ReadSome(asio::buffer(buf)) || timer.async_wait(kNoThrow));
    if (raced.index() == 1) break;  // the client waits for the server: route by address
    IoResult r = std::get<0>(raced);
    first.insert(first.end(), buf, buf + r.n);
    if (r.ec) {
      clientEnded = r.ec == asio::error::eof;
      if (!clientEnded) co_return local.Abort();
      more = false;
    }
    more = more && sniffFirstBytes(first, origin);
  }
  Destination dest = DestinationOf(kNetTcp, flow.destination.address, flow.destination.port);
  timer.expires_after(host_.HandshakeTime());
  auto raced = co_await (host_.Open(dest, origin) || timer.async_wait(kNoThrow));
  if (raced.index() == 1 || !std::get<0>(raced)) {
    if (raced.index() == 0) {
      host_.Log().Info("tun: tcp " + dest.Address() + ": " + std::get<0>(raced).error().message());
    }
    co_return local.Abort();  // accepted already: the app learns by a reset
  }
  StreamPtr remote = std::move(*std::get<0>(raced));
  if (!first.empty() && co_await remote->Write(asio::buffer(first))) {
    remote->Abort();
    co_return local.Abort();
  }
  if (clientEnded) co_await remote->ShutdownWrite();
  co_await Relay(local, *remote, host_.Limits());
  local.Close();
  remote->Close();
}

bool TunTcp::sniffFirstBytes(std::span<const std::uint8_t> first, FlowOrigin& origin) const {
  bool undecided = false;
  for (auto [on, protocol, sniff] : {std::tuple{sniffTls_, "tls", &sniff::SniffTls},
                                     std::tuple{sniffHttp_, "http", &sniff::SniffHttp}}) {
    if (!on) continue;
    sniff::Sniffed got = sniff(first);
    if (got.verdict == sniff::Verdict::kFound) {
      origin.protocol = protocol;
      origin.name = std::move(got.name);
      return false;
    }
    undecided = undecided || got.verdict == sniff::Verdict::kNeedMore;
  }
  return undecided;
}

FlowOrigin TunTcp::originOf(const TcpNatFlow& flow) {
  FlowOrigin o;
  o.source = flow.client.address;
  o.sourcePort = flow.client.port;
  return o;
}

void TunTcp::Sweep(Clock::time_point now) {
  for (Family* f : {v4_.get(), v6_.get()}) {
    if (f) f->nat.Expire(now);
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& p = it->second;
    Family* family = familyOf(it->first.client.address.v6);
    // Given up on: not accepted in time, or its translated session ended
    // (reset, or closed without an accept).
    bool gone = !p.opening && (now - p.since >= kPendingTime || !family || !family->nat.Holds(it->first, now));
    auto next = std::next(it);
    if (gone) forget(it);
    it = next;
  }
  if (evicted_) {
    host_.Log().Info("tun: tcp: " + std::to_string(evicted_) + " connections not yet accepted dropped for newer ones");
    evicted_ = 0;
  }
}

void TunTcp::Close() {
  closed_ = true;
  for (Family* f : {v4_.get(), v6_.get()}) {
    if (!f) continue;
    std::error_code ignored;
    f->acceptor.close(ignored);
  }
  while (!pending_.empty()) forget(pending_.begin());
}

}  // namespace orv::engine
