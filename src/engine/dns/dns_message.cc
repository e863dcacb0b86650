#include "engine/dns/dns_message.h"

#include <algorithm>
#include <cctype>

namespace orv::engine::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;

std::uint16_t u16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(m[at]) << 8 | static_cast<std::uint8_t>(m[at + 1]));
}

}  // namespace

std::optional<Question> ParseQuery(std::string_view m) {
  if (m.size() < kHeaderSize) return std::nullopt;
  bool response = static_cast<std::uint8_t>(m[2]) & 0x80;
  if (response || u16(m, 4) == 0) return std::nullopt;
  Question q;
  q.id = u16(m, 0);
  std::size_t at = kHeaderSize;
  // Queries carry their name uncompressed.
  for (;;) {
    if (at >= m.size()) return std::nullopt;
    std::size_t len = static_cast<std::uint8_t>(m[at++]);
    if (len == 0) break;
    if (len > 63 || at + len > m.size()) return std::nullopt;
    if (!q.name.empty()) q.name.push_back('.');
    for (std::size_t i = 0; i < len; ++i) q.name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(m[at + i]))));
    if (q.name.size() > 253) return std::nullopt;
    at += len;
  }
  if (at + 4 > m.size()) return std::nullopt;
  q.type = u16(m, at);
  q.end = at + 4;
  return q;
}

bool IsResponseTo(std::string_view m, std::uint16_t id) {
  return m.size() >= kHeaderSize && u16(m, 0) == id && (static_cast<std::uint8_t>(m[2]) & 0x80);
}

bool Truncated(std::string_view m) { return m.size() >= kHeaderSize && (static_cast<std::uint8_t>(m[2]) & 0x02); }

std::string Reply(std::string_view query, const Question& q, std::uint8_t rcode) {
  std::string r(query.substr(0, q.end));
  r[2] = static_cast<char>(0x80 | (r[2] & 0x79));  // response; opcode and RD kept; AA, TC cleared
  r[3] = static_cast<char>(0x80 | (rcode & 0x0f));  // recursion available
  r[4] = 0;
  r[5] = 1;  // the one question
  for (std::size_t i = 6; i < kHeaderSize; ++i) r[i] = 0;
  return r;
}

std::string Query(std::uint16_t id, std::string_view name, std::uint16_t type) {
  if (name.size() > 253) return {};
  std::string m = {static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  while (!name.empty()) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return {};
    m.push_back(static_cast<char>(label.size()));
    m.append(label);
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  m.push_back(0);
  m += {static_cast<char>(type >> 8), static_cast<char>(type & 0xff), 0, 1};  // class IN
  return m;
}

namespace {

// Past a name at `at` (labels or a compression pointer); nullopt when it
// runs off the message.
std::optional<std::size_t> skipName(std::string_view m, std::size_t at) {
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= m.size()) return std::nullopt;
    auto len = static_cast<std::uint8_t>(m[at]);
    if (len == 0) return at + 1;
    if ((len & 0xc0) == 0xc0) return at + 2 <= m.size() ? std::optional(at + 2) : std::nullopt;
    if (len > 63) return std::nullopt;
    at += 1 + len;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Addresses> ParseAddresses(std::string_view m, std::uint16_t type) {
  if (m.size() < kHeaderSize || !(static_cast<std::uint8_t>(m[2]) & 0x80)) return std::nullopt;
  if ((static_cast<std::uint8_t>(m[3]) & 0x0f) != kRcodeNoError) return std::nullopt;
  std::size_t at = kHeaderSize;
  for (std::uint16_t q = u16(m, 4); q > 0; --q) {
    auto next = skipName(m, at);
    if (!next || *next + 4 > m.size()) return std::nullopt;
    at = *next + 4;
  }
  Addresses out;
  bool anyTtl = false;
  std::size_t size = type == kTypeAAAA ? 16 : 4;
  for (std::uint16_t a = u16(m, 6); a > 0; --a) {
    auto next = skipName(m, at);
    if (!next || *next + 10 > m.size()) return std::nullopt;
    at = *next;
    std::uint16_t rtype = u16(m, at);
    std::uint32_t ttl = std::uint32_t{u16(m, at + 4)} << 16 | u16(m, at + 6);
    std::size_t len = u16(m, at + 8);
    at += 10;
    if (at + len > m.size()) return std::nullopt;
    // CNAMEs and other records on the way are passed over.
    if (rtype == type && len == size) {
      IpAddress ip;
      ip.v6 = type == kTypeAAAA;
      for (std::size_t i = 0; i < size; ++i) ip.bytes[i] = static_cast<std::uint8_t>(m[at + i]);
      out.addresses.push_back(ip);
      out.ttl = anyTtl ? std::min(out.ttl, ttl) : ttl;
      anyTtl = true;
    }
    at += len;
  }
  return out;
}

}  // namespace orv::engine::dns
