// TLS over TCP: the handshake stream out of its records (RFC 8446 section 5.1).
#include <algorithm>
#include <vector>

#include "engine/sniff/client_hello.h"
#include "engine/sniff/host_name.h"
#include "engine/sniff/sniff.h"

namespace orv::engine::sniff {

namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxFragment = 16 * 1024;  // a plaintext record's limit
constexpr std::size_t kHandshakeCap = 16 * 1024;

// Whether the bytes of a record header seen so far can begin a handshake
// record: type 22, a 3.x version, a fragment of 1 to 2^14 bytes (handshake
// fragments are never empty).
bool HandshakeRecordStart(std::span<const std::uint8_t> h) {
  if (!h.empty() && h[0] != kHandshakeRecord) return false;
  if (h.size() > 1 && h[1] != 3) return false;
  if (h.size() > 2 && h[2] > 4) return false;
  if (h.size() < kRecordHeader) return true;
  std::size_t length = (std::size_t{h[3]} << 8) | h[4];
  return length > 0 && length <= kMaxFragment;
}

}  // namespace

Sniffed SniffTls(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> handshake;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto rest = bytes.subspan(pos);
    auto header = rest.first(std::min(rest.size(), kRecordHeader));
    if (!HandshakeRecordStart(header)) return NotThis();
    if (header.size() < kRecordHeader) break;
    std::size_t length = (std::size_t{header[3]} << 8) | header[4];
    auto fragment = rest.subspan(kRecordHeader, std::min(length, rest.size() - kRecordHeader));
    handshake.insert(handshake.end(), fragment.begin(), fragment.end());
    // Judged after each record, so the stream held never passes the cap by
    // more than one record.
    Sniffed s = SniffClientHello(handshake, kHandshakeCap);
    if (s.verdict != Verdict::kNeedMore) return s;
    pos += kRecordHeader + fragment.size();
  }
  return NeedMore();
}

}  // namespace orv::engine::sniff
