#include "engine/netstack/tcp_nat.h"

#include <string>
#include <vector>

namespace orv::engine::netstack {
namespace {

std::uint64_t mix(std::uint64_t h, const Endpoint& e) {
  constexpr std::uint64_t kPrime = 1099511628211ull;  // FNV-1a
  for (auto b : e.address.bytes) h = (h ^ b) * kPrime;
  h = (h ^ (e.port >> 8)) * kPrime;
  return (h ^ (e.port & 0xff)) * kPrime;
}

}  // namespace

std::size_t TcpNatFlowHash::operator()(const TcpNatFlow& f) const {
  return static_cast<std::size_t>(mix(mix(14695981039346656037ull, f.client), f.destination));
}

std::optional<IpAddress> NatPeerAddress(const IpAddress& adapter, int prefixBits) {
  const int width = adapter.v6 ? 128 : 32;
  if (prefixBits < 0 || prefixBits > width) return std::nullopt;
  const std::size_t size = adapter.v6 ? 16 : 4;
  // The host part of an address, as one number (a prefix of /0 keeps it all).
  auto hostBits = [&](const IpAddress& a) {
    unsigned __int128 v = 0;
    for (std::size_t i = 0; i < size; ++i) v = v << 8 | a.bytes[i];
    int keep = width - prefixBits;
    return keep >= 128 ? v : v & ((static_cast<unsigned __int128>(1) << keep) - 1);
  };
  auto step = [&](IpAddress a, bool up) -> std::optional<IpAddress> {
    for (std::size_t i = size; i-- > 0;) {
      if (up ? a.bytes[i]++ != 0xff : a.bytes[i]-- != 0) return a;
    }
    return std::nullopt;  // wrapped round the whole address space
  };
  const unsigned __int128 all = width - prefixBits >= 128 ? ~static_cast<unsigned __int128>(0)
                                                          : (static_cast<unsigned __int128>(1) << (width - prefixBits)) - 1;
  for (bool up : {true, false}) {
    auto b = step(adapter, up);
    if (!b) continue;
    unsigned __int128 host = hostBits(*b);
    bool crossed = up ? host == 0 : host == all;  // left the prefix
    if (crossed) continue;
    // The network address (IPv6: the subnet-router anycast) and IPv4's
    // broadcast are no hosts, except in a point-to-point /31 or /127.
    bool pointToPoint = prefixBits >= width - 1;
    if (!pointToPoint && (host == 0 || (!adapter.v6 && host == all))) continue;
    return b;
  }
  return std::nullopt;
}

Result<TcpNat> TcpNat::Create(const TcpNatConfig& config) {
  if (config.adapter.v6 != config.peer.v6) return Error::New("tcp nat: adapter and peer addresses of different families");
  if (config.adapter == config.peer) return Error::New("tcp nat: the peer address must differ from the adapter's");
  if (config.listen_port == 0) return Error::New("tcp nat: no listener port");
  if (config.first_port == 0 || config.first_port > config.last_port) {
    return Error::New("tcp nat: port range " + std::to_string(config.first_port) + "-" +
                      std::to_string(config.last_port) + " is empty");
  }
  if (config.max_sessions == 0) return Error::New("tcp nat: no room for sessions");
  if (config.idle_timeout.count() <= 0 || config.closing_timeout.count() <= 0) {
    return Error::New("tcp nat: timeouts must be positive");
  }
  TcpNatConfig c = config;
  std::size_t rangeSize = std::size_t{c.last_port} - c.first_port + 1;
  if (c.max_sessions > rangeSize) c.max_sessions = rangeSize;
  return TcpNat(c);
}

bool TcpNat::expired(const Session& s, Clock::time_point now) const {
  return now - s.last_seen >= (s.closing() ? config_.closing_timeout : config_.idle_timeout);
}

void TcpNat::forget(std::uint16_t port) {
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return;
  by_flow_.erase(it->second.flow);
  by_port_.erase(it);
}

std::optional<std::uint16_t> TcpNat::open(const TcpNatFlow& flow, Clock::time_point now) {
  if (by_port_.size() >= config_.max_sessions) Expire(now);
  if (by_port_.size() >= config_.max_sessions) return std::nullopt;
  // max_sessions is at most the range's size, so a free port exists.
  std::uint16_t port = next_port_;
  while (by_port_.count(port)) port = port == config_.last_port ? config_.first_port : port + 1;
  next_port_ = port == config_.last_port ? config_.first_port : port + 1;
  by_port_.emplace(port, Session{flow, now});
  by_flow_.emplace(flow, port);
  return port;
}

void TcpNat::Expire(Clock::time_point now) {
  std::vector<std::uint16_t> gone;
  for (const auto& [port, session] : by_port_) {
    if (expired(session, now)) gone.push_back(port);
  }
  for (auto port : gone) forget(port);
}

TcpNatVerdict TcpNat::Translate(Packet& packet, Clock::time_point now) {
  if (packet.protocol() != kProtoTcp || packet.v6() != config_.adapter.v6) return TcpNatVerdict::kNotHandled;
  if (packet.source_endpoint() == Endpoint{config_.adapter, config_.listen_port}) {
    return RewriteFromListener(packet, now);
  }
  return RewriteFromClient(packet, now);
}

TcpNatVerdict TcpNat::RewriteFromClient(Packet& packet, Clock::time_point now) {
  if (packet.protocol() != kProtoTcp || packet.v6() != config_.adapter.v6) return TcpNatVerdict::kNotHandled;
  TcpNatFlow flow{packet.source_endpoint(), packet.destination_endpoint()};
  std::uint8_t flags = packet.tcp_flags();
  bool opening = (flags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;

  std::optional<std::uint16_t> port;
  if (auto it = by_flow_.find(flow); it != by_flow_.end()) {
    // A new SYN on a closing session is the app reusing its port: give it a
    // fresh one on our side too, away from the listener's old socket.
    if (opening ? !Holds(flow, now) : expired(by_port_.at(it->second), now)) {
      forget(it->second);
    } else {
      port = it->second;
    }
  }
  if (!port) {
    if (!opening) return TcpNatVerdict::kNoSession;
    port = open(flow, now);
    if (!port) return TcpNatVerdict::kTableFull;
  }

  Session& s = by_port_.at(*port);
  s.last_seen = now;
  if (flags & kTcpFin) s.client_fin = true;
  if (flags & kTcpRst) s.reset = true;
  packet.SetSource({config_.peer, *port});
  packet.SetDestination({config_.adapter, config_.listen_port});
  return TcpNatVerdict::kRewritten;
}

TcpNatVerdict TcpNat::RewriteFromListener(Packet& packet, Clock::time_point now) {
  if (packet.protocol() != kProtoTcp || packet.v6() != config_.adapter.v6) return TcpNatVerdict::kNotHandled;
  if (packet.source_endpoint() != Endpoint{config_.adapter, config_.listen_port} ||
      packet.destination() != config_.peer) {
    return TcpNatVerdict::kNoSession;
  }
  std::uint16_t port = packet.destination_port();
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return TcpNatVerdict::kNoSession;
  if (expired(it->second, now)) {
    forget(port);
    return TcpNatVerdict::kNoSession;
  }
  Session& s = it->second;
  s.last_seen = now;
  std::uint8_t flags = packet.tcp_flags();
  if (flags & kTcpFin) s.listener_fin = true;
  if (flags & kTcpRst) s.reset = true;
  packet.SetSource(s.flow.destination);
  packet.SetDestination(s.flow.client);
  return TcpNatVerdict::kRewritten;
}

bool TcpNat::Holds(const TcpNatFlow& flow, Clock::time_point now) const {
  auto it = by_flow_.find(flow);
  if (it == by_flow_.end()) return false;
  const Session& s = by_port_.at(it->second);
  return !expired(s, now) && !s.closing();
}

std::optional<TcpNatFlow> TcpNat::Lookup(const Endpoint& peer) const {
  if (peer.address != config_.peer) return std::nullopt;
  auto it = by_port_.find(peer.port);
  if (it == by_port_.end()) return std::nullopt;
  return it->second.flow;
}

}  // namespace orv::engine::netstack
