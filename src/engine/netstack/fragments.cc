/*
 * Puts IP fragments back together and cuts packets into fragments. Offer classifies a packet with
 * read, expires old datagrams, finds or starts the entry for its key and hands the piece to add,
 * which stores it by offset and calls join once nothing is missing; a contradiction found there
 * sends the entry to poison. entries_ holds the pending datagrams, index_ points into that list,
 * and between calls charged_ equals the sum of the entries' charges, so entries leave only through
 * erase. FragmentPacket works the other way and keeps no state.
 */
#include "engine/netstack/fragments.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/netstack/checksum.h"
#include "engine/netstack/packet.h"

namespace orv::engine::netstack {
namespace {

constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragmentHeader = 44;
constexpr std::uint8_t kDestinationOptions = 60;
constexpr std::size_t kFragmentHeaderSize = 8;
constexpr int kMaxExtensionHeaders = 8;  // as the parser allows
// A bit of IPv4's flags-and-offset word, whose low 13 bits hold the offset in units of 8 bytes.
constexpr std::uint16_t kMoreFragments = 0x2000;
// What bookkeeping costs beside the bytes held, so a flood of tiny pieces
// is bounded by the memory limit too.
constexpr std::size_t kEntryCost = 256;
constexpr std::size_t kPieceCost = 64;
// The most the length fields let a datagram hold past its fixed header:
// the IPv4 total length and the IPv6 payload length are 16 bits.
constexpr std::size_t kMaxLength = 65535;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t{be16(p)} << 16 | be16(p + 2); }
void putBe16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// For IPv4 the last 12 bytes stay zero, so keys built from equal addresses compare and hash alike.
IpAddress addressAt(const std::uint8_t* p, bool v6) {
  IpAddress a;
  a.v6 = v6;
  std::memcpy(a.bytes.data(), p, v6 ? 16 : 4);
  return a;
}

// The sum covers the checksum field itself, so that is zeroed first. Call this after the last
// change to the header.
void finishIpv4Header(std::uint8_t* header, std::size_t size) {
  putBe16(header + 10, 0);
  putBe16(header + 10, Finish(SumWords(std::span<const std::uint8_t>(header, size))));
}

}  // namespace

Reassembler::Reassembler() : Reassembler(Limits{}) {}

// Packs the fields into 1 + 1 + 4 + 16 + 16 = 38 bytes rather than hashing the struct's memory,
// whose padding could differ between equal keys.
std::size_t Reassembler::KeyHash::operator()(const Key& k) const {
  std::uint8_t bytes[38];
  bytes[0] = k.v6;
  bytes[1] = k.protocol;
  std::memcpy(bytes + 2, &k.id, 4);
  std::memcpy(bytes + 6, k.source.bytes.data(), 16);
  std::memcpy(bytes + 22, k.destination.bytes.data(), 16);
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Fills `f` only for kFragment; its spans point into `p`, so they must be used while the packet's
// buffer lives. Headers whose lengths do not add up come back as kWhole, which leaves the verdict
// to the packet parser.
Reassembler::Read Reassembler::read(std::span<const std::uint8_t> p, Fragment& f) {
  if (p.empty()) return Read::kWhole;  // the parser refuses it
  if (p[0] >> 4 == 4) {
    if (p.size() < kIpv4HeaderSize) return Read::kWhole;
    std::size_t headerSize = std::size_t{p[0] & 0x0fu} * 4;
    std::size_t total = be16(&p[2]);
    if (headerSize < kIpv4HeaderSize || headerSize > total || total > p.size()) return Read::kWhole;
    std::uint16_t field = be16(&p[6]);
    // The mask takes in "more fragments" and the offset but not "don't fragment"; both zero means
    // a whole packet.
    if ((field & 0x3fff) == 0) return Read::kWhole;
    f.key = Key{false, p[9], be16(&p[4]), addressAt(&p[12], false), addressAt(&p[16], false)};
    f.head = p.first(headerSize);
    f.offset = std::size_t{field & 0x1fffu} * 8;
    f.more = (field & kMoreFragments) != 0;
    f.data = p.subspan(headerSize, total - headerSize);
    return Read::kFragment;
  }
  if (p[0] >> 4 != 6 || p.size() < kIpv6HeaderSize) return Read::kWhole;
  std::size_t end = kIpv6HeaderSize + be16(&p[4]);
  if (end > p.size()) return Read::kWhole;
  std::size_t offset = kIpv6HeaderSize;
  // Position of the byte that names the next header: first the one in the fixed header, then the
  // first byte of each extension header passed.
  std::size_t nextAt = 6;
  for (int seen = 0;; ++seen) {
    std::uint8_t next = p[nextAt];
    if (next == kFragmentHeader) break;
    if (next != kHopByHop && next != kRouting && next != kDestinationOptions) return Read::kWhole;
    // The length byte read next needs a header of at least 8 bytes. `offset` never passes `end`,
    // so the subtraction cannot wrap.
    if (seen == kMaxExtensionHeaders || end - offset < 8) return Read::kWhole;
    std::size_t size = (std::size_t{p[offset + 1]} + 1) * 8;
    if (size > end - offset) return Read::kWhole;
    nextAt = offset;
    offset += size;
  }
  if (end - offset < kFragmentHeaderSize) return Read::kBad;
  const std::uint8_t* h = &p[offset];
  std::uint16_t field = be16(h + 2);
  // The protocol stays 0, since pieces of one datagram may name different next headers and only
  // the first piece's counts.
  f.key = Key{true, 0, be32(h + 4), addressAt(&p[8], true), addressAt(&p[24], true)};
  f.head = p.first(offset);
  f.nextHeaderAt = nextAt;
  f.nextHeader = h[0];
  // The offset sits above three low bits, so masking them gives bytes directly: 0x05a9 is offset
  // 1448 with more to come.
  f.offset = field & 0xfff8u;
  f.more = (field & 1) != 0;
  f.data = p.subspan(offset + kFragmentHeaderSize, end - offset - kFragmentHeaderSize);
  return Read::kFragment;
}

Reassembler::Verdict Reassembler::Offer(std::span<const std::uint8_t> packet, Clock::time_point now,
                                        std::vector<std::uint8_t>& out) {
  Fragment f;
  switch (read(packet, f)) {
    case Read::kWhole:
      return Verdict::kNotFragment;
    case Read::kBad:
      return Verdict::kDropped;
    case Read::kFragment:
      break;
  }
  expire(now);
  // Every piece but the last ends on an 8-byte boundary, or the next one's
  // offset could not follow it; an empty piece carries nothing.
  if (f.data.empty() || (f.more && f.data.size() % 8 != 0)) return Verdict::kDropped;
  bool v6 = f.key.v6;
  // Complete without touching the pending entries, so a pending datagram with the same key is
  // neither joined nor disturbed. IPv4 cannot get here this way: read calls such a packet whole.
  if (v6 && f.offset == 0 && !f.more) {
    Entry alone;
    alone.key = f.key;
    alone.head.assign(f.head.begin(), f.head.end());
    alone.nextHeaderAt = f.nextHeaderAt;
    alone.nextHeader = f.nextHeader;
    alone.total = f.data.size();
    alone.pieces.push_back(Piece{0, std::vector<std::uint8_t>(f.data.begin(), f.data.end())});
    join(alone, out);
    return Verdict::kComplete;
  }
  auto found = index_.find(f.key);
  Entries::iterator it;
  if (found != index_.end()) {
    it = found->second;
  } else {
    // Appending with one fixed timeout keeps the list ordered by deadline as long as `now` does
    // not go back; later pieces do not extend the deadline.
    it = entries_.emplace(entries_.end());
    it->key = f.key;
    it->deadline = now + limits_.timeout;
    index_.emplace(f.key, it);
    // The new entry's own charge is still 0 here, so erasing it on failure takes nothing off
    // charged_.
    if (!charge(it, kEntryCost)) {
      erase(it);
      return Verdict::kDropped;
    }
    it->charged = kEntryCost;
  }
  if (it->poisoned) return Verdict::kDropped;
  return add(it, f, out);
}

Reassembler::Verdict Reassembler::add(Entries::iterator it, const Fragment& f, std::vector<std::uint8_t>& out) {
  Entry& e = *it;
  // IPv4's total length counts the whole header, while IPv6's payload length counts only what
  // follows the fixed 40 bytes.
  std::size_t headerLength = f.head.size() - (f.key.v6 ? kIpv6HeaderSize : 0);
  std::size_t end = f.offset + f.data.size();
  if (headerLength + end > kMaxLength) return poison(it);  // would wrap the length field
  if (!f.more && ((e.lastSeen && e.total != end) || (!e.pieces.empty() && e.pieces.back().offset +
                                                                               e.pieces.back().data.size() > end))) {
    return poison(it);  // a second, different end, or data past the end
  }
  if (f.more && e.lastSeen && end > e.total) return poison(it);
  // The first stored piece at or after this offset; with the one before it, it is the only
  // neighbour that needs checking, as stored pieces never overlap.
  auto at = std::lower_bound(e.pieces.begin(), e.pieces.end(), f.offset,
                             [](const Piece& p, std::size_t offset) { return p.offset < offset; });
  // Tested before the overlap checks, which would otherwise poison the datagram for a plain
  // retransmission.
  if (at != e.pieces.end() && at->offset == f.offset && at->data.size() == f.data.size() &&
      std::equal(f.data.begin(), f.data.end(), at->data.begin())) {
    return Verdict::kHeld;  // the same piece again
  }
  if (at != e.pieces.end() && at->offset < end) return poison(it);
  if (at != e.pieces.begin() && std::prev(at)->offset + std::prev(at)->data.size() > f.offset) return poison(it);
  if (e.pieces.size() >= limits_.fragments) return poison(it);
  std::size_t cost = kPieceCost + f.data.size() + (f.offset == 0 ? f.head.size() : 0);
  // Making room erases only other entries, so `e` and `at` stay valid for the insert below.
  if (!charge(it, cost)) return poison(it);
  e.charged += cost;
  e.pieces.insert(at, Piece{f.offset, std::vector<std::uint8_t>(f.data.begin(), f.data.end())});
  e.covered += f.data.size();
  if (f.offset == 0) {
    e.head.assign(f.head.begin(), f.head.end());
    e.nextHeaderAt = f.nextHeaderAt;
    e.nextHeader = f.nextHeader;
  }
  if (!f.more) {
    e.lastSeen = true;
    e.total = end;
  }
  // No overlaps: the pieces cover the whole when their sizes add up to it.
  if (!e.lastSeen || e.head.empty() || e.covered != e.total) return Verdict::kHeld;
  // Checked again because the header kept is the first piece's, which may be longer than the one a
  // later piece was checked with: a last piece ending at 65500 passes with 20 header bytes, but 60
  // + 65500 is too long.
  if (e.head.size() - (e.key.v6 ? kIpv6HeaderSize : 0) + e.total > kMaxLength) return poison(it);
  join(e, out);
  erase(it);
  return Verdict::kComplete;
}

// Expects a complete entry: `head` filled and `pieces` in offset order without gaps, so plain
// appending rebuilds the payload.
void Reassembler::join(const Entry& e, std::vector<std::uint8_t>& out) {
  out.assign(e.head.begin(), e.head.end());
  out.reserve(e.head.size() + e.total);
  for (const Piece& p : e.pieces) out.insert(out.end(), p.data.begin(), p.data.end());
  if (e.key.v6) {
    // The byte that named the fragment header now names what followed it, which closes the chain
    // over the removed header.
    out[e.nextHeaderAt] = e.nextHeader;
    putBe16(&out[4], out.size() - kIpv6HeaderSize);
    return;
  }
  putBe16(&out[2], out.size());
  // Clears the offset and all flags, "don't fragment" included.
  putBe16(&out[6], 0);
  finishIpv4Header(out.data(), e.head.size());
}

// Callers come through add, after Offer has charged kEntryCost, so the subtraction cannot wrap.
Reassembler::Verdict Reassembler::poison(Entries::iterator it) {
  // Kept (without its pieces) until its deadline, so what of it comes later
  // is dropped as well.
  charged_ -= it->charged - kEntryCost;
  it->charged = kEntryCost;
  it->poisoned = true;
  it->pieces = {};
  it->head = {};
  return Verdict::kDropped;
}

// Adds to charged_ only; the caller records the same amount in the entry. Datagrams dropped on the
// way stay dropped even when the result is false.
bool Reassembler::charge(Entries::iterator keep, std::size_t bytes) {
  while (charged_ + bytes > limits_.memory) {
    auto oldest = entries_.begin();
    if (oldest == keep) ++oldest;
    if (oldest == entries_.end()) return false;
    erase(oldest);
  }
  charged_ += bytes;
  return true;
}

// The index goes first, because its key is read from the list entry.
void Reassembler::erase(Entries::iterator it) {
  charged_ -= it->charged;
  index_.erase(it->key);
  entries_.erase(it);
}

// Stopping at the first live entry is enough, as deadlines rise along the list.
void Reassembler::expire(Clock::time_point now) {
  while (!entries_.empty() && entries_.front().deadline <= now) erase(entries_.begin());
}

Error FragmentPacket(std::span<const std::uint8_t> packet, std::size_t mtu, std::uint32_t id,
                     std::vector<std::vector<std::uint8_t>>& out) {
  out.clear();
  if (packet.empty()) return Error::New("fragment: empty packet");
  bool v6 = packet[0] >> 4 == 6;
  std::size_t headSize = kIpv4HeaderSize;
  std::size_t nextAt = 6;
  if (v6) {
    if (packet.size() < kIpv6HeaderSize) return Error::New("fragment: short IPv6 header");
    if (kIpv6HeaderSize + be16(&packet[4]) > packet.size()) return Error::New("fragment: IPv6 length past the packet");
    // Drops bytes past the IP length, which would otherwise be sent as payload.
    packet = packet.first(kIpv6HeaderSize + be16(&packet[4]));
    headSize = kIpv6HeaderSize;
    // Hop-by-hop options stay in every piece (RFC 8200 4.5); the rest is
    // cut with the payload.
    if (packet[6] == kHopByHop && packet.size() >= headSize + 8) {
      // The fragment header then goes after the hop-by-hop options, so it is their next-header
      // byte that gets rewritten.
      nextAt = headSize;
      headSize += (std::size_t{packet[headSize + 1]} + 1) * 8;
    }
    if (headSize > packet.size()) return Error::New("fragment: IPv6 extension header past the packet");
  } else if (packet[0] != 0x45 || packet.size() < kIpv4HeaderSize || be16(&packet[2]) > packet.size() ||
             be16(&packet[2]) < kIpv4HeaderSize) {
    return Error::New("fragment: not an IPv4 packet without options");
  } else {
    packet = packet.first(be16(&packet[2]));
  }
  std::size_t extra = v6 ? kFragmentHeaderSize : 0;
  if (mtu <= headSize + extra + 8) return Error::New("fragment: MTU too small");
  // Rounded down to a multiple of 8, the unit of offsets: an MTU of 1500 gives 1480 for IPv4 and
  // 1452, cut to 1448, for plain IPv6. The check above keeps it at 8 or more, so the loop
  // advances.
  std::size_t step = (mtu - headSize - extra) & ~std::size_t{7};
  auto head = packet.first(headSize);
  auto body = packet.subspan(headSize);
  std::uint8_t following = packet[nextAt];
  for (std::size_t offset = 0; offset < body.size(); offset += step) {
    std::size_t n = std::min(step, body.size() - offset);
    bool more = offset + n < body.size();
    auto& piece = out.emplace_back(head.begin(), head.end());
    if (v6) {
      piece[nextAt] = kFragmentHeader;
      std::uint8_t fh[kFragmentHeaderSize] = {following, 0, 0, 0, static_cast<std::uint8_t>(id >> 24),
                                              static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
                                              static_cast<std::uint8_t>(id)};
      // Offsets are multiples of 8, so the low bit is free for the "more" flag.
      putBe16(fh + 2, offset | (more ? 1 : 0));
      piece.insert(piece.end(), fh, fh + kFragmentHeaderSize);
    }
    piece.insert(piece.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                 body.begin() + static_cast<std::ptrdiff_t>(offset + n));
    if (v6) {
      putBe16(&piece[4], piece.size() - kIpv6HeaderSize);
      continue;
    }
    putBe16(&piece[2], piece.size());
    putBe16(&piece[4], id & 0xffff);
    // Offset 1480 with more to come is stored as 185 | 0x2000 = 0x20b9.
    putBe16(&piece[6], offset / 8 | (more ? kMoreFragments : 0));
    finishIpv4Header(piece.data(), kIpv4HeaderSize);
  }
  return {};
}

}  // namespace orv::engine::netstack
