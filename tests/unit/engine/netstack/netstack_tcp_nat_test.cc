#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/netstack/tcp_nat.h"
#include "unit/engine/netstack_craft.h"

namespace orv::engine::netstack {
namespace {

using craft::Craft;
using craft::Crafted;
using craft::Ep;
using craft::Ip;
using craft::Spec;
using namespace std::chrono_literals;

struct Family {
  const char* name;
  const char* adapter;
  const char* peer;
  const char* client;
  const char* remote;
};
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }
const Family kFamilies[] = {
    {"v4", "172.19.0.1", "172.19.0.2", "172.19.0.1", "203.0.113.34"},
    {"v6", "fdfe:dcba:9876::1", "fdfe:dcba:9876::2", "fdfe:dcba:9876::1", "2001:db8::34"},
};
constexpr std::uint16_t kListen = 7000;

TcpNatConfig configFor(const Family& f) {
  TcpNatConfig c;
  c.adapter = Ip(f.adapter);
  c.peer = Ip(f.peer);
  c.listen_port = kListen;
  c.first_port = 20000;
  c.last_port = 20002;
  c.max_sessions = 3;
  c.idle_timeout = 60s;
  c.closing_timeout = 5s;
  return c;
}

// A TCP segment as it would cross the adapter.
Crafted segment(const Endpoint& from, const Endpoint& to, std::uint8_t flags) {
  Spec s;
  s.src = craft::Text(from.address);
  s.dst = craft::Text(to.address);
  s.sport = from.port;
  s.dport = to.port;
  s.flags = flags;
  return Craft(s);
}

class TcpNatTest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    auto made = TcpNat::Create(configFor(GetParam()));
    ASSERT_TRUE(made) << made.error().message();
    nat_.emplace(std::move(*made));
  }

  Endpoint client(std::uint16_t port = 40000) const { return Ep(GetParam().client, port); }
  Endpoint remote(std::uint16_t port = 443) const { return Ep(GetParam().remote, port); }
  Endpoint listener() const { return Ep(GetParam().adapter, kListen); }

  // Sends one segment through the table; on success `seen` is the rewritten packet's view.
  TcpNatVerdict pass(Crafted& c, Endpoint* seenFrom = nullptr, Endpoint* seenTo = nullptr) {
    auto p = Packet::Parse(c.bytes);
    EXPECT_TRUE(p);
    TcpNatVerdict v = nat_->Translate(*p, now_);
    if (v == TcpNatVerdict::kRewritten) {
      EXPECT_EQ(craft::Stored(c.bytes, c.layout), craft::Recompute(c.bytes, c.layout));
      EXPECT_TRUE(p->ChecksumsValid());
    }
    if (seenFrom) *seenFrom = p->source_endpoint();
    if (seenTo) *seenTo = p->destination_endpoint();
    return v;
  }

  // Opens a session for client port `port` and returns the peer the listener sees.
  Endpoint open(std::uint16_t port) {
    Crafted syn = segment(client(port), remote(), kTcpSyn);
    Endpoint from, to;
    EXPECT_EQ(pass(syn, &from, &to), TcpNatVerdict::kRewritten);
    return from;
  }

  std::optional<TcpNat> nat_;
  TcpNat::Clock::time_point now_{};
};

TEST_P(TcpNatTest, RoundTripRestoresTheAppsEndpoints) {
  // The app's SYN reaches the listener from B:natport.
  Crafted syn = segment(client(), remote(), kTcpSyn);
  Endpoint from, to;
  ASSERT_EQ(pass(syn, &from, &to), TcpNatVerdict::kRewritten);
  EXPECT_EQ(from.address, Ip(GetParam().peer));
  EXPECT_GE(from.port, 20000);
  EXPECT_LE(from.port, 20002);
  EXPECT_EQ(to, listener());
  auto flow = nat_->Lookup(from);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->client, client());
  EXPECT_EQ(flow->destination, remote());

  // The listener's SYN-ACK reaches the app from where it meant to connect.
  Crafted synAck = segment(listener(), from, kTcpSyn | kTcpAck);
  Endpoint backFrom, backTo;
  ASSERT_EQ(pass(synAck, &backFrom, &backTo), TcpNatVerdict::kRewritten);
  EXPECT_EQ(backFrom, remote());
  EXPECT_EQ(backTo, client());

  // The rest of the connection keeps its port; a SYN retransmitted too.
  for (std::uint8_t flags : {std::uint8_t{kTcpAck}, std::uint8_t{kTcpSyn}}) {
    Crafted more = segment(client(), remote(), flags);
    Endpoint again;
    ASSERT_EQ(pass(more, &again), TcpNatVerdict::kRewritten);
    EXPECT_EQ(again, from);
  }
  EXPECT_EQ(nat_->size(), 1u);
}

TEST_P(TcpNatTest, PacketsOfNoSessionAreReported) {
  Endpoint peer = open(40000);
  struct Case {
    const char* name;
    Endpoint from, to;
    std::uint8_t flags;
  };
  Endpoint unknownPeer{peer.address, static_cast<std::uint16_t>(peer.port == 20000 ? 20001 : 20000)};
  const std::vector<Case> cases = {
      {"ACK of an unknown flow", client(40001), remote(), kTcpAck},
      {"SYN-ACK of an unknown flow", client(40001), remote(), kTcpSyn | kTcpAck},
      {"SYN with RST", client(40001), remote(), kTcpSyn | kTcpRst},
      {"listener to a port with no session", listener(), unknownPeer, kTcpAck},
      {"listener to another address", listener(), Endpoint{Ip(GetParam().remote), peer.port}, kTcpAck},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Crafted c = segment(k.from, k.to, k.flags);
    std::vector<std::uint8_t> before = c.bytes;
    EXPECT_EQ(pass(c), TcpNatVerdict::kNoSession);
    EXPECT_EQ(c.bytes, before);
  }
  EXPECT_FALSE(nat_->Lookup(unknownPeer));
  EXPECT_FALSE(nat_->Lookup(Endpoint{Ip(GetParam().adapter), peer.port}));
  EXPECT_EQ(nat_->size(), 1u);

  // Not TCP, or the other family: not this table's business.
  Spec udp;
  udp.protocol = kProtoUdp;
  udp.src = GetParam().client;
  udp.dst = GetParam().remote;
  Crafted u = Craft(udp);
  EXPECT_EQ(pass(u), TcpNatVerdict::kNotHandled);
  bool v6 = Ip(GetParam().adapter).v6;
  Crafted other = segment(Ep(v6 ? "10.0.0.1" : "fd00::1", 1), Ep(v6 ? "10.0.0.2" : "fd00::2", 2), kTcpSyn);
  EXPECT_EQ(pass(other), TcpNatVerdict::kNotHandled);
}

TEST_P(TcpNatTest, TableIsBoundedAndPortsComeBackLate) {
  std::set<std::uint16_t> ports;
  for (std::uint16_t p = 40000; p < 40003; ++p) ports.insert(open(p).port);
  EXPECT_EQ(ports, (std::set<std::uint16_t>{20000, 20001, 20002}));
  Crafted fourth = segment(client(40003), remote(), kTcpSyn);
  EXPECT_EQ(pass(fourth), TcpNatVerdict::kTableFull);

  // The first session resets; once its short linger passes, a new
  // connection finds room, and the one after takes the next port in turn.
  Crafted rst = segment(client(40000), remote(), kTcpRst | kTcpAck);
  ASSERT_EQ(pass(rst), TcpNatVerdict::kRewritten);
  now_ += 5s;
  EXPECT_EQ(open(40003).port, 20000);
  EXPECT_EQ(nat_->size(), 3u);
}

TEST_P(TcpNatTest, IdleSessionsExpire) {
  Endpoint peer = open(40000);
  now_ += 59s;
  Crafted ack = segment(client(), remote(), kTcpAck);
  ASSERT_EQ(pass(ack), TcpNatVerdict::kRewritten);  // traffic keeps it
  now_ += 59s;
  nat_->Expire(now_);
  EXPECT_TRUE(nat_->Lookup(peer));
  now_ += 1s;
  Crafted late = segment(listener(), peer, kTcpAck);
  EXPECT_EQ(pass(late), TcpNatVerdict::kNoSession);
  EXPECT_FALSE(nat_->Lookup(peer));
  EXPECT_EQ(nat_->size(), 0u);

  // Expire alone clears sessions nobody touches again.
  open(40001);
  now_ += 60s;
  nat_->Expire(now_);
  EXPECT_EQ(nat_->size(), 0u);
}

TEST_P(TcpNatTest, ClosedSessionsLingerBriefly) {
  Endpoint peer = open(40000);
  // One FIN is a half-close: the idle timeout still holds.
  Crafted fin = segment(client(), remote(), kTcpFin | kTcpAck);
  ASSERT_EQ(pass(fin), TcpNatVerdict::kRewritten);
  now_ += 30s;
  nat_->Expire(now_);
  ASSERT_TRUE(nat_->Lookup(peer));
  // The listener's FIN too: only the last ACK remains.
  Crafted finBack = segment(listener(), peer, kTcpFin | kTcpAck);
  ASSERT_EQ(pass(finBack), TcpNatVerdict::kRewritten);
  now_ += 4s;
  nat_->Expire(now_);
  EXPECT_TRUE(nat_->Lookup(peer));
  EXPECT_FALSE(nat_->Holds({client(), remote()}, now_)) << "a SYN now starts a new connection";

  // A SYN now is the app reusing its port: a fresh port on our side.
  Endpoint reopened = open(40000);
  EXPECT_NE(reopened.port, peer.port);
  EXPECT_FALSE(nat_->Lookup(peer));
  EXPECT_EQ(nat_->size(), 1u);
  EXPECT_TRUE(nat_->Holds({client(), remote()}, now_));
}

INSTANTIATE_TEST_SUITE_P(Families, TcpNatTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpNat, RefusesConfigsThatCannotWork) {
  struct Case {
    const char* name;
    void (*change)(TcpNatConfig&);
  };
  const Case cases[] = {
      {"families differ", [](TcpNatConfig& c) { c.peer = Ip("fd00::2"); }},
      {"peer is the adapter", [](TcpNatConfig& c) { c.peer = c.adapter; }},
      {"no listener port", [](TcpNatConfig& c) { c.listen_port = 0; }},
      {"empty range", [](TcpNatConfig& c) { c.first_port = 30000, c.last_port = 29999; }},
      {"port 0 in range", [](TcpNatConfig& c) { c.first_port = 0; }},
      {"no sessions", [](TcpNatConfig& c) { c.max_sessions = 0; }},
      {"no idle timeout", [](TcpNatConfig& c) { c.idle_timeout = 0s; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TcpNatConfig c = configFor(kFamilies[0]);
    k.change(c);
    EXPECT_FALSE(TcpNat::Create(c));
  }
  // More sessions than ports is capped to the ports, and the whole range works.
  TcpNatConfig c = configFor(kFamilies[0]);
  c.max_sessions = 100;
  c.first_port = 65534;
  c.last_port = 65535;
  auto nat = TcpNat::Create(c);
  ASSERT_TRUE(nat);
  EXPECT_EQ(nat->config().max_sessions, 2u);
  TcpNat::Clock::time_point now{};
  for (std::uint16_t p : {40000, 40001, 40002}) {
    Crafted syn = segment(Ep("172.19.0.1", p), Ep("192.0.2.1", 80), kTcpSyn);
    auto packet = Packet::Parse(syn.bytes);
    EXPECT_EQ(nat->Translate(*packet, now), p < 40002 ? TcpNatVerdict::kRewritten : TcpNatVerdict::kTableFull);
  }
}

TEST(NetstackTcpNat, PeerAddressIsAHostOfTheAdaptersPrefix) {
  struct Case {
    const char* adapter;
    int bits;
    const char* peer;  // "" when there is no room
  } cases[] = {
      {"172.19.0.1", 30, "172.19.0.2"},
      {"172.19.0.2", 30, "172.19.0.1"},  // .3 is the broadcast address
      {"10.0.0.254", 24, "10.0.0.253"},
      {"10.0.0.0", 31, "10.0.0.1"},      // point to point: both are hosts
      {"10.0.0.1", 31, "10.0.0.0"},
      {"10.0.0.1", 32, ""},
      {"255.255.255.254", 32, ""},
      {"fdfe:dcba:9876::1", 126, "fdfe:dcba:9876::2"},
      {"fdfe:dcba:9876::3", 126, "fdfe:dcba:9876::2"},
      {"fdfe:dcba:9876::1", 127, "fdfe:dcba:9876::"},  // point to point
      {"fdfe:dcba:9876::1", 128, ""},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 64, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
  };
  for (const auto& c : cases) {
    auto peer = NatPeerAddress(Ip(c.adapter), c.bits);
    EXPECT_EQ(peer ? craft::Text(*peer) : "", c.peer) << c.adapter << "/" << c.bits;
  }
}

}  // namespace
}  // namespace orv::engine::netstack
