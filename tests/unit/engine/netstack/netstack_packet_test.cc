#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/netstack/packet.h"
#include "engine/netstack/packet_build.h"
#include "unit/engine/netstack_craft.h"

namespace orv::engine::netstack {
namespace {

using craft::Be16;
using craft::Craft;
using craft::Crafted;
using craft::Ep;
using craft::Ip;
using craft::Spec;

constexpr std::uint8_t kDstOpts = 60, kRouting = 43, kHopByHop = 0;

struct Named {
  const char* name;
  Spec spec;
};

// Every family and transport we carry, with IPv4 options and IPv6 extension
// headers in the way of the transport header.
std::vector<Named> carriedPackets() {
  std::vector<Named> v;
  for (std::uint8_t proto : {kProtoTcp, kProtoUdp}) {
    Spec s4;
    s4.protocol = proto;
    v.push_back({proto == kProtoTcp ? "tcp4" : "udp4", s4});
    Spec o4 = s4;
    o4.ipv4_options = 8;
    o4.payload = {1, 2, 3, 4, 5, 6, 7};
    v.push_back({proto == kProtoTcp ? "tcp4-options" : "udp4-options", o4});
    Spec s6 = s4;
    s6.src = "fd00::1";
    s6.dst = "2001:db8::7";
    v.push_back({proto == kProtoTcp ? "tcp6" : "udp6", s6});
    Spec e6 = s6;
    e6.ipv6_headers = {kHopByHop, kRouting, kDstOpts};
    e6.payload = {};
    v.push_back({proto == kProtoTcp ? "tcp6-extensions" : "udp6-extensions", e6});
  }
  return v;
}

TEST(NetstackPacket, ParsesWhatWasCrafted) {
  for (const auto& [name, spec] : carriedPackets()) {
    SCOPED_TRACE(name);
    Crafted c = Craft(spec);
    c.bytes.insert(c.bytes.end(), {0xde, 0xad});  // past the IP length: not part of the packet
    auto p = Packet::Parse(c.bytes);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->bytes().size(), c.layout.end);
    EXPECT_EQ(p->protocol(), spec.protocol);
    EXPECT_EQ(p->source_endpoint(), Ep(spec.src, spec.sport));
    EXPECT_EQ(p->destination_endpoint(), Ep(spec.dst, spec.dport));
    EXPECT_EQ(std::vector<std::uint8_t>(p->payload().begin(), p->payload().end()), spec.payload);
    EXPECT_EQ(p->tcp_flags(), spec.protocol == kProtoTcp ? spec.flags : 0);
    EXPECT_TRUE(p->ChecksumsValid());
  }
}

TEST(NetstackPacket, ChecksumsCatchDamage) {
  for (const auto& [name, spec] : carriedPackets()) {
    SCOPED_TRACE(name);
    Crafted c = Craft(spec);
    c.bytes.back() ^= 0x40;
    auto p = Packet::Parse(c.bytes);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->ChecksumsValid());
  }
  // IPv4 UDP may go without a checksum; IPv6 UDP may not.
  Spec none;
  none.protocol = kProtoUdp;
  none.udp_without_checksum = true;
  Crafted c = Craft(none);
  EXPECT_TRUE(Packet::Parse(c.bytes)->ChecksumsValid());
  Spec none6 = none;
  none6.src = "fd00::1";
  none6.dst = "fd00::2";
  Crafted c6 = Craft(none6);
  craft::PutBe16(&c6.bytes[c6.layout.transport + 6], 0);
  EXPECT_FALSE(Packet::Parse(c6.bytes)->ChecksumsValid());
}

TEST(NetstackPacket, RewritesKeepChecksumsEqualToRecomputation) {
  for (const auto& [name, spec] : carriedPackets()) {
    SCOPED_TRACE(name);
    bool v6 = Ip(spec.src).v6;
    Endpoint from = v6 ? Ep("fd00::2", 10001) : Ep("172.19.0.2", 10001);
    Endpoint to = v6 ? Ep("fd00::1", 7000) : Ep("172.19.0.1", 7000);
    Crafted c = Craft(spec);
    auto p = Packet::Parse(c.bytes);
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->SetSource(from));
    ASSERT_FALSE(p->SetDestination(to));
    EXPECT_EQ(p->source_endpoint(), from);
    EXPECT_EQ(p->destination_endpoint(), to);
    EXPECT_EQ(craft::Stored(c.bytes, c.layout), craft::Recompute(c.bytes, c.layout));
    EXPECT_TRUE(p->ChecksumsValid());
    // And back: every byte as it was.
    ASSERT_FALSE(p->SetSource(Ep(spec.src, spec.sport)));
    ASSERT_FALSE(p->SetDestination(Ep(spec.dst, spec.dport)));
    EXPECT_EQ(c.bytes, Craft(spec).bytes);
  }
}

// A packet from an adapter that offloads checksums carries only the
// pseudo-header's sum: a rewrite keeps it that sum (ports are not in it),
// and completing it gives the checksum computed from scratch.
TEST(NetstackPacket, OffloadedChecksumsFollowRewritesAndComplete) {
  for (const auto& [name, spec] : carriedPackets()) {
    SCOPED_TRACE(name);
    bool v6 = Ip(spec.src).v6;
    Crafted c = Craft(spec);
    std::size_t field = c.layout.transport + (spec.protocol == kProtoTcp ? 16 : 6);
    craft::PutBe16(&c.bytes[field], craft::PseudoHeaderField(c.bytes, c.layout));
    auto p = Packet::Parse(c.bytes, TransportChecksum::kPseudoHeaderOnly);
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->SetSource(v6 ? Ep("fd00::2", 10001) : Ep("172.19.0.2", 10001)));
    ASSERT_FALSE(p->SetDestination(v6 ? Ep("fd00::1", 7000) : Ep("172.19.0.1", 7000)));
    EXPECT_EQ(Be16(&c.bytes[field]), craft::PseudoHeaderField(c.bytes, c.layout));
    EXPECT_EQ(craft::Stored(c.bytes, c.layout).first, craft::Recompute(c.bytes, c.layout).first);
    p->CompleteChecksum();
    EXPECT_EQ(craft::Stored(c.bytes, c.layout), craft::Recompute(c.bytes, c.layout));
    EXPECT_TRUE(p->ChecksumsValid());
  }
}

TEST(NetstackPacket, UdpChecksumNeverBecomesNone) {
  // A payload word chosen so the rewritten datagram's checksum computes to 0,
  // which UDP must send as 0xffff (0 is "none", and IPv6 drops it).
  for (const char* family : {"4", "6"}) {
    SCOPED_TRACE(family);
    bool v6 = family[0] == '6';
    Spec s;
    s.protocol = kProtoUdp;
    if (v6) s.src = "fd00::1", s.dst = "fd00::9";
    s.payload = {0, 0};
    Endpoint to = v6 ? Ep("fd00::5", 53) : Ep("10.9.9.9", 53);

    Crafted probe = Craft(s);
    auto p = Packet::Parse(probe.bytes);
    ASSERT_FALSE(p->SetDestination(to));
    std::uint16_t sumWithZeroWord = static_cast<std::uint16_t>(~Be16(&probe.bytes[probe.layout.transport + 6]));
    std::uint16_t word = static_cast<std::uint16_t>(~sumWithZeroWord);
    s.payload = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};

    Crafted c = Craft(s);
    auto q = Packet::Parse(c.bytes);
    ASSERT_FALSE(q->SetDestination(to));
    EXPECT_EQ(Be16(&c.bytes[c.layout.transport + 6]), 0xffff);
    EXPECT_TRUE(q->ChecksumsValid());
  }
  // And one sent without a checksum stays without.
  Spec none;
  none.protocol = kProtoUdp;
  none.udp_without_checksum = true;
  Crafted c = Craft(none);
  auto p = Packet::Parse(c.bytes);
  ASSERT_FALSE(p->SetSource(Ep("192.0.2.1", 9)));
  EXPECT_EQ(Be16(&c.bytes[c.layout.transport + 6]), 0);
  EXPECT_TRUE(p->ChecksumsValid());
}

TEST(NetstackPacket, IcmpAddressRewrites) {
  Spec v4;
  v4.protocol = kProtoIcmp;
  Spec v6 = v4;
  v6.protocol = kProtoIcmpV6;
  v6.icmp_type = 128;
  v6.src = "fd00::1";
  v6.dst = "fd00::2";
  for (const Spec& s : {v4, v6}) {
    Crafted c = Craft(s);
    auto p = Packet::Parse(c.bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->icmp_type(), s.icmp_type);
    ASSERT_FALSE(p->SetDestinationAddress(s.protocol == kProtoIcmp ? Ip("10.1.1.1") : Ip("fd00::77")));
    EXPECT_EQ(craft::Stored(c.bytes, c.layout), craft::Recompute(c.bytes, c.layout));
    EXPECT_TRUE(p->ChecksumsValid());
    EXPECT_TRUE(p->SetSourcePort(1));  // no ports to set
  }
  Crafted c = Craft(Spec{});
  auto p = Packet::Parse(c.bytes);
  EXPECT_TRUE(p->SetSourceAddress(Ip("fd00::1")));  // other family
  EXPECT_EQ(c.bytes, Craft(Spec{}).bytes);
}

TEST(NetstackPacket, RefusesHostileBytes) {
  struct Case {
    const char* name;
    Spec spec;
    void (*damage)(Crafted&);
    bool unsupported;  // else malformed
  };
  Spec tcp4;
  Spec udp4 = tcp4;
  udp4.protocol = kProtoUdp;
  Spec icmp4 = tcp4;
  icmp4.protocol = kProtoIcmp;
  icmp4.payload = {};
  Spec tcp6 = tcp4;
  tcp6.src = "fd00::1";
  tcp6.dst = "fd00::2";
  Spec ext6 = tcp6;
  ext6.ipv6_headers = {kDstOpts};
  Spec hbh6 = tcp6;
  hbh6.ipv6_headers = {kDstOpts, kHopByHop};
  Spec routing6 = tcp6;
  routing6.ipv6_headers = {kRouting};
  Spec many6 = tcp6;
  many6.ipv6_headers = std::vector<std::uint8_t>(9, kDstOpts);
  const std::vector<Case> cases = {
      {"version 5", tcp4, [](Crafted& c) { c.bytes[0] = 0x55; }, false},
      {"IHL below 5", tcp4, [](Crafted& c) { c.bytes[0] = 0x44; }, false},
      {"IHL past total length", tcp4, [](Crafted& c) { c.bytes[0] = 0x4f; craft::PutBe16(&c.bytes[2], 40); }, false},
      {"total length past buffer", tcp4, [](Crafted& c) { craft::PutBe16(&c.bytes[2], c.bytes.size() + 1); }, false},
      {"total length below header", tcp4, [](Crafted& c) { craft::PutBe16(&c.bytes[2], 19); }, false},
      {"more fragments", tcp4, [](Crafted& c) { c.bytes[6] = 0x20; }, true},
      {"fragment offset", tcp4, [](Crafted& c) { c.bytes[7] = 0x01; }, true},
      {"TCP data offset 4", tcp4, [](Crafted& c) { c.bytes[20 + 12] = 4 << 4; }, false},
      {"TCP data offset past segment", tcp4, [](Crafted& c) { c.bytes[20 + 12] = 15 << 4; }, false},
      {"TCP header cut by total length", tcp4, [](Crafted& c) { craft::PutBe16(&c.bytes[2], 39); }, false},
      {"UDP length 7", udp4, [](Crafted& c) { craft::PutBe16(&c.bytes[20 + 4], 7); }, false},
      {"UDP length past IP", udp4, [](Crafted& c) { craft::PutBe16(&c.bytes[20 + 4], 14); }, false},
      {"ICMP shorter than 8", icmp4, [](Crafted& c) { craft::PutBe16(&c.bytes[2], 27); }, false},
      {"IPv6 payload past buffer", tcp6, [](Crafted& c) { craft::PutBe16(&c.bytes[4], c.bytes.size()); }, false},
      {"IPv6 fragment header", tcp6, [](Crafted& c) { c.bytes[6] = 44; }, true},
      {"IPv6 ESP", tcp6, [](Crafted& c) { c.bytes[6] = 50; }, true},
      {"IPv6 AH after options", ext6, [](Crafted& c) { c.bytes[40] = 51; }, true},
      {"IPv6 extension past payload", ext6, [](Crafted& c) { c.bytes[41] = 200; }, false},
      {"IPv6 hop-by-hop not first", hbh6, [](Crafted&) {}, false},
      {"IPv6 routing with segments left", routing6, [](Crafted& c) { c.bytes[43] = 1; }, true},
      {"IPv6 nine extension headers", many6, [](Crafted&) {}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Crafted c = Craft(k.spec);
    k.damage(c);
    auto p = Packet::Parse(c.bytes);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(k.unsupported ? ErrUnsupportedPacket : ErrMalformedPacket)) << p.error().message();
  }
}

TEST(NetstackPacket, RefusesEveryTruncation) {
  for (const auto& [name, spec] : carriedPackets()) {
    SCOPED_TRACE(name);
    Crafted c = Craft(spec);
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      std::vector<std::uint8_t> cut(c.bytes.begin(), c.bytes.begin() + n);
      EXPECT_FALSE(Packet::Parse(cut)) << n;
    }
  }
}

TEST(NetstackBuild, UdpPacketsParseBackWithRecomputedChecksums) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> payload = {'a', 'n', 's', 'w', 'e', 'r'};
  for (auto [from, to] : {std::pair{Ep("203.0.113.34", 53), Ep("172.19.0.1", 5353)},
                          std::pair{Ep("2001:db8::53", 53), Ep("fd00::1", 5353)}}) {
    ASSERT_FALSE(BuildUdpPacket(from, to, payload, out));
    auto p = Packet::Parse(out);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->bytes().size(), out.size());
    EXPECT_EQ(p->source_endpoint(), from);
    EXPECT_EQ(p->destination_endpoint(), to);
    EXPECT_EQ(std::vector<std::uint8_t>(p->payload().begin(), p->payload().end()), payload);
    craft::Layout l{from.address.v6, from.address.v6 ? 40u : 20u, from.address.v6 ? 40u : 20u, out.size(), kProtoUdp};
    EXPECT_EQ(craft::Stored(out, l), craft::Recompute(out, l));
    EXPECT_TRUE(p->ChecksumsValid());

    // The reply to it goes the other way.
    std::vector<std::uint8_t> reply;
    ASSERT_FALSE(BuildUdpReply(*p, std::vector<std::uint8_t>{1}, reply));
    auto r = Packet::Parse(reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source_endpoint(), to);
    EXPECT_EQ(r->destination_endpoint(), from);
  }
  // Limits: the largest payload fits, one more byte and mixed families do not.
  EXPECT_FALSE(BuildUdpPacket(Ep("10.0.0.1", 1), Ep("10.0.0.2", 2), std::vector<std::uint8_t>(kMaxUdpPayloadV4), out));
  EXPECT_EQ(out.size(), 65535u);
  EXPECT_TRUE(Packet::Parse(out));
  EXPECT_TRUE(BuildUdpPacket(Ep("10.0.0.1", 1), Ep("10.0.0.2", 2), std::vector<std::uint8_t>(kMaxUdpPayloadV4 + 1), out));
  EXPECT_FALSE(BuildUdpPacket(Ep("fd00::1", 1), Ep("fd00::2", 2), std::vector<std::uint8_t>(kMaxUdpPayloadV6), out));
  EXPECT_TRUE(Packet::Parse(out));
  EXPECT_TRUE(BuildUdpPacket(Ep("10.0.0.1", 1), Ep("fd00::2", 2), payload, out));
}

TEST(NetstackBuild, EchoReplies) {
  Spec v4;
  v4.protocol = kProtoIcmp;
  v4.ipv4_options = 4;  // not carried into the reply
  v4.payload = {'p', 'i', 'n', 'g', '!'};
  Spec v6 = v4;
  v6.protocol = kProtoIcmpV6;
  v6.icmp_type = 128;
  v6.src = "fd00::1";
  v6.dst = "fd00::2";
  v6.ipv6_headers = {kDstOpts};
  for (const Spec& s : {v4, v6}) {
    Crafted c = Craft(s);
    auto request = Packet::Parse(c.bytes);
    ASSERT_TRUE(request);
    std::vector<std::uint8_t> out;
    ASSERT_FALSE(BuildEchoReply(*request, out));
    auto reply = Packet::Parse(out);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->icmp_type(), s.protocol == kProtoIcmp ? 0 : 129);
    EXPECT_EQ(reply->source(), Ip(s.dst));
    EXPECT_EQ(reply->destination(), Ip(s.src));
    // Identifier, sequence and data as asked.
    EXPECT_TRUE(std::equal(reply->transport().begin() + 4, reply->transport().end(), request->transport().begin() + 4,
                           request->transport().end()));
    EXPECT_TRUE(reply->ChecksumsValid());

    // Not an echo request: nothing to answer.
    EXPECT_TRUE(BuildEchoReply(*reply, out));
  }
  Crafted tcp = Craft(Spec{});
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(BuildEchoReply(*Packet::Parse(tcp.bytes), out));
}

TEST(NetstackBuild, TcpResetsAreNumberedForTheSenderToTakeThem) {
  constexpr std::uint32_t kSeq = 0x12340000;  // what Craft writes
  constexpr std::uint32_t kAck = 0xabcd0001;
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::size_t payload;
    std::uint8_t resetFlags;
    std::uint32_t seq, ack;
  } cases[] = {
      {"SYN", kTcpSyn, 0, kTcpRst | kTcpAck, 0, kSeq + 1},
      {"data with ACK", kTcpAck, 5, kTcpRst, kAck, 0},
      {"FIN without ACK", kTcpFin, 5, kTcpRst | kTcpAck, 0, kSeq + 6},
  };
  auto be32 = [](std::span<const std::uint8_t> b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  };
  for (const char* dst : {"203.0.113.9", "2001:db8::9"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " to " + dst);
      Spec spec;
      spec.dst = dst;
      spec.src = std::string(dst).find(':') != std::string::npos ? "fd00::1" : "10.0.0.1";
      spec.flags = c.flags;
      spec.payload.assign(c.payload, 'x');
      Crafted crafted = Craft(spec);
      crafted.bytes[crafted.layout.transport + 8] = 0xab;
      crafted.bytes[crafted.layout.transport + 9] = 0xcd;
      crafted.bytes[crafted.layout.transport + 11] = 0x01;
      auto request = Packet::Parse(crafted.bytes);
      ASSERT_TRUE(request);
      std::vector<std::uint8_t> out;
      ASSERT_FALSE(BuildTcpReset(*request, out));
      auto reset = Packet::Parse(out);
      ASSERT_TRUE(reset) << reset.error().message();
      EXPECT_TRUE(reset->ChecksumsValid());
      EXPECT_EQ(reset->source_endpoint(), request->destination_endpoint());
      EXPECT_EQ(reset->destination_endpoint(), request->source_endpoint());
      EXPECT_EQ(reset->tcp_flags(), c.resetFlags);
      EXPECT_EQ(be32(reset->transport().subspan(4, 4)), c.seq);
      EXPECT_EQ(be32(reset->transport().subspan(8, 4)), c.ack);
      EXPECT_TRUE(reset->payload().empty());
      // A reset is never answered.
      EXPECT_TRUE(BuildTcpReset(*reset, out));
    }
  }
}

}  // namespace
}  // namespace orv::engine::netstack
