// Reassembly of fragments as an app's kernel (or a hostile sender) cuts
// them, and the cutting of packets made here. The pieces are cut by hand
// here, independently of FragmentPacket.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/netstack/fragments.h"
#include "engine/netstack/packet.h"
#include "unit/engine/netstack_craft.h"

namespace orv::engine::netstack {
namespace {

using craft::Be16;
using craft::Craft;
using craft::PutBe16;
using craft::Spec;
using Clock = Reassembler::Clock;
using Verdict = Reassembler::Verdict;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kDstOpts = 60;

Bytes datagram(bool v6, std::size_t payload, std::vector<std::uint8_t> ipv6Headers = {}) {
  Spec s;
  s.protocol = kProtoUdp;
  if (v6) {
    s.src = "fd00::1";
    s.dst = "2001:db8::7";
    s.ipv6_headers = std::move(ipv6Headers);
  }
  s.payload.resize(payload);
  for (std::size_t i = 0; i < payload; ++i) s.payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return Craft(s).bytes;
}

// Where `whole`'s fragmentable part begins: past the IPv4 header, or past
// the IPv6 header and the extension headers in front of the UDP header.
std::size_t headSize(const Bytes& whole) {
  if (whole[0] >> 4 == 4) return std::size_t{whole[0] & 0x0fu} * 4;
  std::size_t at = 40;
  for (std::uint8_t next = whole[6]; next != kProtoUdp; at += 8) next = whole[at];
  return at;
}

struct Cut {
  std::size_t offset;
  std::size_t size;
  bool more;
};

// One fragment of `whole`, carrying `size` bytes from `offset` of the
// fragmentable part, numbered `id`.
Bytes piece(const Bytes& whole, const Cut& c, std::uint32_t id = 0x1234) {
  std::size_t head = headSize(whole);
  Bytes p(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(head));
  auto from = whole.begin() + static_cast<std::ptrdiff_t>(head + c.offset);
  if (whole[0] >> 4 == 4) {
    p.insert(p.end(), from, from + static_cast<std::ptrdiff_t>(c.size));
    PutBe16(&p[2], static_cast<std::uint32_t>(p.size()));
    PutBe16(&p[4], id & 0xffff);
    PutBe16(&p[6], static_cast<std::uint32_t>(c.offset / 8 | (c.more ? 0x2000 : 0)));
    PutBe16(&p[10], 0);
    PutBe16(&p[10], craft::Complement(craft::Sum(p.data(), head)));
    return p;
  }
  // The fragment header goes last among the headers, naming what followed.
  std::size_t nextAt = head == 40 ? 6 : head - 8;
  std::uint8_t following = p[nextAt];
  p[nextAt] = 44;
  Bytes fh = {following, 0, 0, 0, static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
              static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  PutBe16(&fh[2], static_cast<std::uint32_t>(c.offset | (c.more ? 1 : 0)));
  p.insert(p.end(), fh.begin(), fh.end());
  p.insert(p.end(), from, from + static_cast<std::ptrdiff_t>(c.size));
  PutBe16(&p[4], static_cast<std::uint32_t>(p.size() - 40));
  return p;
}

// `whole` cut into pieces of `step` bytes (a multiple of 8).
std::vector<Bytes> cutEvenly(const Bytes& whole, std::size_t step, std::uint32_t id = 0x1234) {
  std::size_t body = whole.size() - headSize(whole);
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < body; at += step) {
    std::size_t n = std::min(step, body - at);
    out.push_back(piece(whole, {at, n, at + n < body}, id));
  }
  return out;
}

// The reassembled packet is the original, bar the IPv4 flags (and so the
// header checksum), and parses with valid checksums.
std::string sameDatagram(Bytes got, const Bytes& whole) {
  auto p = Packet::Parse(got);
  if (!p) return "does not parse: " + p.error().message();
  if (!p->ChecksumsValid()) return "checksums do not verify";
  Bytes want = whole;
  if (want[0] >> 4 == 4) {
    for (int i : {4, 5, 6, 7, 10, 11}) want[i] = got[i] = 0;  // identification, flags, checksum
  }
  return got == want ? "" : "bytes differ";
}

Verdict offerAll(Reassembler& r, const std::vector<Bytes>& pieces, Bytes& out, Clock::time_point now = {}) {
  Verdict last = Verdict::kDropped;
  for (const auto& p : pieces) last = r.Offer(p, now, out);
  return last;
}

TEST(NetstackFragments, PiecesInAnyOrderMakeTheDatagramAgain) {
  struct Case {
    const char* name;
    Bytes whole;
    std::size_t step;
  } cases[] = {
      {"ipv4", datagram(false, 4000), 1480},
      {"ipv6", datagram(true, 4000), 1232},
      {"ipv6 behind destination options", datagram(true, 3000, {kDstOpts}), 1224},
      {"ipv4 in small pieces", datagram(false, 65507), 552},
  };
  for (const auto& c : cases) {
    auto pieces = cutEvenly(c.whole, c.step);
    std::mt19937 rng(5);
    auto shuffled = pieces;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    auto reversed = pieces;
    std::reverse(reversed.begin(), reversed.end());
    for (const auto* order : {&pieces, &reversed, &shuffled}) {
      Reassembler r;
      Bytes out;
      for (std::size_t i = 0; i + 1 < order->size(); ++i) {
        ASSERT_EQ(r.Offer((*order)[i], {}, out), Verdict::kHeld) << c.name << " piece " << i;
      }
      ASSERT_EQ(r.Offer(order->back(), {}, out), Verdict::kComplete) << c.name;
      EXPECT_EQ(sameDatagram(out, c.whole), "") << c.name;
      EXPECT_EQ(r.pending(), 0u);
      EXPECT_EQ(r.memory(), 0u) << c.name;
    }
  }
}

TEST(NetstackFragments, WholePacketsPassAndAnAtomicFragmentIsWholeAtOnce) {
  Reassembler r;
  Bytes out;
  for (bool v6 : {false, true}) EXPECT_EQ(r.Offer(datagram(v6, 100), {}, out), Verdict::kNotFragment);
  Bytes whole = datagram(true, 100);
  ASSERT_EQ(r.Offer(piece(whole, {0, whole.size() - 40, false}), {}, out), Verdict::kComplete);
  EXPECT_EQ(sameDatagram(out, whole), "");
  EXPECT_EQ(r.pending(), 0u);
}

// Overlaps drop the datagram and what of it comes later, including the
// piece that would have completed it; an exact copy of a piece does not.
TEST(NetstackFragments, OverlapsDropTheDatagramDuplicatesDoNot) {
  for (bool v6 : {false, true}) {
    Bytes whole = datagram(v6, 3000);
    std::size_t body = whole.size() - headSize(whole);
    struct Case {
      const char* name;
      std::vector<Cut> first;  // offered before the overlap
      Cut overlapping;
    } cases[] = {
        {"into the next piece", {{1024, 1024, true}}, {0, 1032, true}},
        {"into the previous piece", {{0, 1024, true}}, {1016, 1008, true}},
        {"inside a piece", {{0, 2048, true}}, {1024, 512, true}},
        {"same offset, other length", {{0, 1024, true}}, {0, 1032, true}},
        {"same piece, other bytes", {{0, 1024, true}}, {0, 1024, true}},
        {"a second end", {{2048, body - 2048, false}}, {2048, 512, false}},
        {"past the end", {{1024, 1024, false}}, {2048, 512, true}},
    };
    for (const auto& c : cases) {
      Reassembler r;
      Bytes out;
      for (const auto& cut : c.first) ASSERT_EQ(r.Offer(piece(whole, cut), {}, out), Verdict::kHeld) << c.name;
      Bytes bad = piece(whole, c.overlapping);
      if (std::string(c.name) == "same piece, other bytes") bad.back() ^= 0xff;
      EXPECT_EQ(r.Offer(bad, {}, out), Verdict::kDropped) << c.name << (v6 ? " v6" : " v4");
      // Every piece, right ones included, is dropped from now on.
      for (const auto& p : cutEvenly(whole, 1024)) EXPECT_EQ(r.Offer(p, {}, out), Verdict::kDropped) << c.name;
    }
    Reassembler r;
    Bytes out;
    auto pieces = cutEvenly(whole, 1024);
    ASSERT_EQ(r.Offer(pieces[0], {}, out), Verdict::kHeld);
    EXPECT_EQ(r.Offer(pieces[0], {}, out), Verdict::kHeld) << "an exact duplicate";
    pieces.erase(pieces.begin());
    ASSERT_EQ(offerAll(r, pieces, out), Verdict::kComplete);
    EXPECT_EQ(sameDatagram(out, whole), "");
  }
}

TEST(NetstackFragments, AMissingPieceTimesOut) {
  for (bool v6 : {false, true}) {
    Bytes whole = datagram(v6, 3000);
    auto pieces = cutEvenly(whole, 1024);
    Clock::time_point t0{};
    Reassembler::Limits limits;
    for (auto late : {limits.timeout - std::chrono::seconds(1), limits.timeout}) {
      Reassembler r(limits);
      Bytes out;
      ASSERT_EQ(r.Offer(pieces[0], t0, out), Verdict::kHeld);
      ASSERT_EQ(r.Offer(pieces[1], t0, out), Verdict::kHeld);
      Verdict v = r.Offer(pieces[2], t0 + late, out);
      if (late < limits.timeout) {
        EXPECT_EQ(v, Verdict::kComplete);
      } else {
        // The first two went with their deadline; the last starts anew.
        EXPECT_EQ(v, Verdict::kHeld);
        EXPECT_EQ(r.pending(), 1u);
      }
    }
  }
}

TEST(NetstackFragments, LimitsOnMemoryPiecesAndSize) {
  Bytes whole = datagram(false, 3000);
  Bytes out;
  {
    // Room for about one datagram: a new one pushes out the oldest pending.
    Reassembler r({std::chrono::seconds(30), 4096, 128});
    auto a = cutEvenly(whole, 1024, 1);
    auto b = cutEvenly(whole, 1024, 2);
    ASSERT_EQ(r.Offer(a[0], {}, out), Verdict::kHeld);
    ASSERT_EQ(offerAll(r, b, out), Verdict::kComplete) << "the newer datagram is served";
    EXPECT_EQ(r.Offer(a[1], {}, out), Verdict::kHeld);
    EXPECT_EQ(r.Offer(a[2], {}, out), Verdict::kHeld) << "the older one's first piece went";
    EXPECT_LE(r.memory(), 4096u);
  }
  {
    // A datagram that alone needs more than the limit.
    Reassembler r({std::chrono::seconds(30), 2048, 128});
    EXPECT_EQ(offerAll(r, cutEvenly(whole, 1024), out), Verdict::kDropped);
    EXPECT_LE(r.memory(), 2048u);
  }
  {
    Reassembler r({std::chrono::seconds(30), 1 << 20, 4});
    EXPECT_EQ(offerAll(r, cutEvenly(whole, 512), out), Verdict::kDropped) << "six pieces, four allowed";
  }
  for (bool v6 : {false, true}) {
    Reassembler r;
    Bytes small = datagram(v6, 64);
    // A piece ending past what the length field can say ("ping of death").
    Bytes big = piece(small, {0, 16, true});
    Bytes tail = piece(small, {0, 16, false});
    if (v6) {
      PutBe16(&tail[tail.size() - 16 - 8 + 2], 65528);  // the fragment header's offset
    } else {
      PutBe16(&tail[6], 65528 / 8);
      PutBe16(&tail[10], 0);
      PutBe16(&tail[10], craft::Complement(craft::Sum(tail.data(), 20)));
    }
    ASSERT_EQ(r.Offer(big, {}, out), Verdict::kHeld);
    EXPECT_EQ(r.Offer(tail, {}, out), Verdict::kDropped) << (v6 ? "v6" : "v4");
    // A piece not on an 8-byte boundary that is not the last, and an empty one.
    EXPECT_EQ(r.Offer(piece(small, {16, 12, true}, 9), {}, out), Verdict::kDropped);
    EXPECT_EQ(r.Offer(piece(small, {16, 0, true}, 9), {}, out), Verdict::kDropped);
  }
}

TEST(NetstackFragments, PacketsMadeHereAreCutToTheMtu) {
  struct Case {
    bool v6;
    std::size_t payload, mtu;
  } cases[] = {{false, 4000, 1500}, {true, 4000, 1280}, {false, 65507, 576}, {true, 65527, 9000}};
  for (const auto& c : cases) {
    Bytes whole = datagram(c.v6, c.payload);
    std::vector<Bytes> pieces;
    ASSERT_FALSE(FragmentPacket(whole, c.mtu, 0xabcd1234, pieces));
    Reassembler r;
    Bytes out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].size(), c.mtu);
      auto p = Packet::Parse(pieces[i]);
      EXPECT_TRUE(!p && p.error().Is(ErrUnsupportedPacket)) << "pieces are fragments";
      Verdict v = r.Offer(pieces[i], {}, out);
      EXPECT_EQ(v, i + 1 < pieces.size() ? Verdict::kHeld : Verdict::kComplete) << "piece " << i;
    }
    EXPECT_EQ(sameDatagram(out, whole), "") << c.payload << " at MTU " << c.mtu;
    if (!c.v6) {
      EXPECT_EQ(Be16(&pieces[0][4]), 0x1234);
    }
  }
  std::vector<Bytes> pieces;
  EXPECT_TRUE(FragmentPacket(datagram(true, 100), 40, 1, pieces)) << "no room for any data";
  Spec withOptions;
  withOptions.ipv4_options = 4;
  EXPECT_TRUE(FragmentPacket(Craft(withOptions).bytes, 576, 1, pieces));
}

}  // namespace
}  // namespace orv::engine::netstack
