#include "engine/dns_message.h"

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

}  // namespace orv::engine::dns
