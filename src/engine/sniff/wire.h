// Bounds-checked reading of the big-endian integers, QUIC varints and
// length-prefixed fields of TLS and QUIC. A read past the end fails the reader
// for good and yields zero or an empty span, so a parser checks ok() once after
// a run of reads instead of after each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orv::engine::sniff {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool empty() const { return remaining() == 0; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }

  // `n` (at most 8) bytes as a big-endian number.
  std::uint64_t Uint(std::size_t n) {
    auto b = Bytes(n);
    std::uint64_t v = 0;
    for (std::uint8_t x : b) v = (v << 8) | x;
    return v;
  }
  std::uint8_t U8() { return static_cast<std::uint8_t>(Uint(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Uint(2)); }

  // RFC 9000 section 16: the top two bits of the first byte give the size.
  std::uint64_t Varint() {
    if (empty()) return Fail();
    std::size_t n = std::size_t{1} << (bytes_[pos_] >> 6);
    return Uint(n) & ((std::uint64_t{1} << (8 * n - 2)) - 1);
  }

  std::span<const std::uint8_t> Bytes(std::uint64_t n) {
    if (!ok_ || n > remaining()) {
      Fail();
      return {};
    }
    auto b = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += b.size();
    return b;
  }
  // A field after its length, which takes `prefix` bytes.
  std::span<const std::uint8_t> Prefixed(std::size_t prefix) { return Bytes(Uint(prefix)); }

 private:
  std::uint64_t Fail() {
    ok_ = false;
    pos_ = bytes_.size();
    return 0;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace orv::engine::sniff
