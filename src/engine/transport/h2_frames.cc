#include "engine/transport/h2_frames.h"

namespace orv::engine::h2 {
namespace {

// HPACK static table entries we write or read (RFC 7541, appendix A).
enum StaticIndex : unsigned { kAuthority = 1, kMethodGet = 2, kPath = 4, kSchemeHttp = 6, kSchemeHttps = 7,
                              kStatus = 8, kAcceptEncoding = 16 };

void appendInt(std::string& out, std::uint8_t firstBits, unsigned prefixBits, std::uint64_t v) {
  const std::uint64_t max = (1u << prefixBits) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(firstBits | v));
    return;
  }
  out.push_back(static_cast<char>(firstBits | max));
  for (v -= max; v >= 128; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
  out.push_back(static_cast<char>(v));
}

void appendString(std::string& out, std::string_view s) {
  appendInt(out, 0, 7, s.size());  // never Huffman-coded
  out.append(s);
}

// Literal without indexing: an indexed name, or (index 0) a literal one.
void appendLiteral(std::string& out, unsigned nameIndex, std::string_view name, std::string_view value) {
  appendInt(out, 0, 4, nameIndex);
  if (nameIndex == 0) appendString(out, name);
  appendString(out, value);
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return at_ >= s_.size(); }
  std::uint8_t peek() const { return static_cast<std::uint8_t>(s_[at_]); }
  std::optional<std::uint64_t> integer(unsigned prefixBits) {
    if (done()) return std::nullopt;
    const std::uint64_t max = (1u << prefixBits) - 1;
    std::uint64_t v = peek() & max;
    ++at_;
    if (v < max) return v;
    for (unsigned shift = 0; shift < 35; shift += 7) {
      if (done()) return std::nullopt;
      std::uint8_t b = peek();
      ++at_;
      v += std::uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }
  // A string literal: its bytes and whether they are Huffman-coded.
  std::optional<std::pair<std::string_view, bool>> string() {
    if (done()) return std::nullopt;
    bool huffman = peek() & 0x80;
    auto len = integer(7);
    if (!len || *len > s_.size() - at_) return std::nullopt;
    std::string_view v = s_.substr(at_, *len);
    at_ += *len;
    return std::make_pair(v, huffman);
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

// Digits of a Huffman-coded status: '0'-'2' have 5-bit codes 0-2, '3'-'9'
// 6-bit codes 0x19-0x1f; the end is padded with ones. Anything else: nullopt.
std::optional<std::string> huffmanDigits(std::string_view in) {
  std::string out;
  const std::size_t bits = in.size() * 8;
  auto bit = [&](std::size_t i) { return (static_cast<std::uint8_t>(in[i / 8]) >> (7 - i % 8)) & 1; };
  std::size_t i = 0;
  while (i < bits) {
    if (bits - i < 8) {
      bool padding = true;
      for (std::size_t j = i; j < bits; ++j) padding = padding && bit(j);
      if (padding) break;
    }
    if (bits - i < 5) return std::nullopt;
    unsigned code = 0;
    for (int k = 0; k < 5; ++k) code = code << 1 | bit(i++);
    if (code <= 2) {
      out.push_back(static_cast<char>('0' + code));
      continue;
    }
    if (i >= bits) return std::nullopt;
    code = code << 1 | bit(i++);
    if (code < 0x19 || code > 0x1f) return std::nullopt;
    out.push_back(static_cast<char>('3' + (code - 0x19)));
  }
  return out;
}

}  // namespace

FrameHeader ParseFrameHeader(const char* p) {
  auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[i])); };
  FrameHeader h;
  h.length = b(0) << 16 | b(1) << 8 | b(2);
  h.type = static_cast<std::uint8_t>(b(3));
  h.flags = static_cast<std::uint8_t>(b(4));
  h.stream = (b(5) << 24 | b(6) << 16 | b(7) << 8 | b(8)) & 0x7fffffff;
  return h;
}

void AppendFrameHeader(std::string& out, std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                       std::uint32_t stream) {
  const char h[kFrameHeaderSize] = {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                                    static_cast<char>(length), static_cast<char>(type),
                                    static_cast<char>(flags), static_cast<char>(stream >> 24),
                                    static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                                    static_cast<char>(stream)};
  out.append(h, sizeof h);
}

void AppendSettings(std::string& out, const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings) {
  AppendFrameHeader(out, static_cast<std::uint32_t>(settings.size() * 6), kSettings, 0, 0);
  for (auto [id, value] : settings) {
    const char s[6] = {static_cast<char>(id >> 8), static_cast<char>(id), static_cast<char>(value >> 24),
                       static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(s, sizeof s);
  }
}

void AppendWindowUpdate(std::string& out, std::uint32_t stream, std::uint32_t increment) {
  AppendFrameHeader(out, 4, kWindowUpdate, 0, stream);
  const char v[4] = {static_cast<char>(increment >> 24), static_cast<char>(increment >> 16),
                     static_cast<char>(increment >> 8), static_cast<char>(increment)};
  out.append(v, sizeof v);
}

std::optional<std::string_view> Unpadded(const FrameHeader& h, std::string_view payload) {
  std::size_t pad = 0;
  if (h.flags & kPadded) {
    if (payload.empty()) return std::nullopt;
    pad = static_cast<std::uint8_t>(payload[0]);
    payload.remove_prefix(1);
  }
  if (h.type == kHeaders && (h.flags & kPriorityFlag)) {
    if (payload.size() < 5) return std::nullopt;
    payload.remove_prefix(5);
  }
  if (pad > payload.size()) return std::nullopt;
  payload.remove_suffix(pad);
  return payload;
}

std::string RequestHeaderBlock(const Request& r) {
  std::string out;
  appendLiteral(out, kMethodGet, {}, r.method);
  appendInt(out, 0x80, 7, r.scheme == "https" ? kSchemeHttps : kSchemeHttp);
  appendLiteral(out, kAuthority, {}, r.authority);
  appendLiteral(out, kPath, {}, r.path);
  appendLiteral(out, kAcceptEncoding, {}, "identity");  // the body is our stream, never to be compressed
  for (const auto& [name, value] : r.headers) appendLiteral(out, 0, name, value);
  return out;
}

std::optional<int> ResponseStatus(std::string_view block) {
  Reader in(block);
  while (!in.done() && (in.peek() & 0xe0) == 0x20) {  // dynamic table size updates
    if (!in.integer(5)) return std::nullopt;
  }
  if (in.done()) return std::nullopt;
  std::uint8_t first = in.peek();
  if (first & 0x80) {
    auto index = in.integer(7);
    static constexpr int kStatic[] = {200, 204, 206, 304, 400, 404, 500};
    if (!index || *index < kStatus || *index > kStatus + 6) return std::nullopt;
    return kStatic[*index - kStatus];
  }
  auto nameIndex = in.integer((first & 0xc0) == 0x40 ? 6 : 4);
  if (!nameIndex) return std::nullopt;
  if (*nameIndex == 0) {
    auto name = in.string();
    if (!name || name->second || name->first != ":status") return std::nullopt;
  } else if (*nameIndex != kStatus) {
    return std::nullopt;
  }
  auto value = in.string();
  if (!value) return std::nullopt;
  std::string digits = value->second ? huffmanDigits(value->first).value_or("") : std::string(value->first);
  if (digits.size() != 3 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(digits);
}

}  // namespace orv::engine::h2
