/*
 * Pulls the server name out of a TLS ClientHello. SniffClientHello frames the message and chooses
 * between refusing, waiting for more bytes and parsing; ClientHelloBody then walks the fixed
 * fields to the extensions, and ServerName passes the host it finds to FoundHost, whose verdict is
 * returned unchanged. Values taken from a Reader count only once its ok() has been checked.
 */
#include "engine/sniff/client_hello.h"

#include <string_view>

#include "engine/sniff/host_name.h"
#include "engine/sniff/wire.h"

namespace orv::engine::sniff {

namespace {

constexpr std::uint8_t kClientHello = 1;
constexpr std::size_t kHandshakeHeader = 4;  // type and a 24-bit length
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostNameType = 0;
constexpr std::size_t kRandomSize = 32;
constexpr std::size_t kMaxSessionId = 32;

// RFC 6066 section 3: a list of names, at most one of each type.
Sniffed ServerName(std::span<const std::uint8_t> data) {
  Reader ext(data);
  Reader list(ext.Prefixed(2));
  if (!ext.ok() || !ext.empty() || list.empty()) return NotThis();
  std::span<const std::uint8_t> host;
  bool seen = false;
  while (list.ok() && !list.empty()) {
    std::uint8_t type = list.U8();
    auto name = list.Prefixed(2);
    // Prefixed has already consumed the entry, so names of other types are stepped over.
    if (type != kHostNameType) continue;
    if (seen) return NotThis();
    seen = true;
    host = name;
  }
  if (!list.ok() || !seen) return NotThis();
  return FoundHost({reinterpret_cast<const char*>(host.data()), host.size()});
}

// RFC 8446 section 4.1.2 (with RFC 5246's hellos, whose extensions are optional).
Sniffed ClientHelloBody(std::span<const std::uint8_t> body) {
  Reader r(body);
  std::uint16_t version = r.U16();
  r.Bytes(kRandomSize);
  auto session_id = r.Prefixed(1);
  auto suites = r.Prefixed(2);
  auto compression = r.Prefixed(1);
  // Only the major byte is compared, so 0x0301 and 0x0303 both pass. Suites take two bytes each,
  // hence the even size. A hello that ends after compression has no extensions, so it cannot name
  // a server.
  if (!r.ok() || (version >> 8) != 3 || session_id.size() > kMaxSessionId || suites.empty() || suites.size() % 2 != 0 ||
      compression.empty() || r.empty()) {
    return NotThis();
  }
  Reader extensions(r.Prefixed(2));
  if (!r.ok() || !r.empty()) return NotThis();
  Sniffed found = NotThis();
  bool seen = false;
  while (extensions.ok() && !extensions.empty()) {
    std::uint16_t type = extensions.U16();
    auto data = extensions.Prefixed(2);
    if (type != kServerNameExtension || !extensions.ok()) continue;
    // Two would leave it to the server which one counts: we do not guess.
    if (seen) return NotThis();
    seen = true;
    found = ServerName(data);
  }
  // A truncated later extension discards a name already found.
  return extensions.ok() ? found : NotThis();
}

}  // namespace

Sniffed SniffClientHello(std::span<const std::uint8_t> handshake, std::size_t cap) {
  if (!handshake.empty() && handshake[0] != kClientHello) return NotThis();
  if (handshake.size() < kHandshakeHeader) return NeedMore();
  std::size_t length = (std::size_t{handshake[1]} << 16) | (std::size_t{handshake[2]} << 8) | handshake[3];
  // Needs a cap of at least 4, or the subtraction wraps. Testing this before the size refuses an
  // oversized message at once instead of waiting for it.
  if (length > cap - kHandshakeHeader) return NotThis();
  if (handshake.size() - kHandshakeHeader < length) return NeedMore();
  return ClientHelloBody(handshake.subspan(kHandshakeHeader, length));
}

}  // namespace orv::engine::sniff
