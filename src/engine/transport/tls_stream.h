// A TLS client session over an outgoing TCP connection (OpenSSL through Asio),
// with SNI, ALPN and certificate verification against the system store (dev
// builds also trust ORVANTA_DEV_CA_FILE).
#pragma once

#include <string>
#include <vector>

#include <asio/ssl.hpp>

#include "base/error.h"
#include "engine/transport/stream.h"
#include "engine/transport/tls_session_cache.h"

namespace orv::engine {

// The shared client context (tls_roots.h) wrapped for Asio.
Result<std::unique_ptr<asio::ssl::context>> MakeTlsClientContext();

// ALPN protocol names in their wire form; error for an unusable name.
Result<std::string> AlpnWire(const std::vector<std::string>& alpn);

// A context trusting the PEM certificates given, and the system's roots
// unless `systemRoots` is false (a node that pins its own CA).
Result<std::unique_ptr<asio::ssl::context>> MakePinnedTlsClientContext(bool systemRoots,
                                                                      const std::vector<std::string>& pems);

// What a handshake that failed on the server's certificate saw.
struct TlsCertificateFailure {
  long verify = 0;                 // X509_V_OK: it did not fail there
  std::vector<std::string> chain;  // as the server sent it (DER, its own first)
};

// Runs the handshake, verifying the certificate for `serverName` (a name or
// an IP literal) unless `verify` is false, and offering `alpnWire` (may be
// empty). A failure on the certificate is described in `failed` when given.
// With `resume`, the node's last session is offered and the new one kept
// there (the slot must be used with this context, name and verify setting only).
asio::awaitable<Result<StreamPtr>> TlsConnect(asio::ssl::context& ctx, asio::ip::tcp::socket socket,
                                              const std::string& serverName, const std::string& alpnWire,
                                              bool verify = true, TlsCertificateFailure* failed = nullptr,
                                              std::shared_ptr<TlsSessionSlot> resume = nullptr);

// Whether the stream (from TlsConnect) resumed a session; false for others.
bool TlsSessionReused(Stream& stream);

// After TlsConnect failed as `failed` says, on a context that trusts the
// system's roots: whether to connect once more, the system having supplied a
// missing root (platform/root_refresh.h). The caller asks once per connection.
// Blocks the calling thread while Windows fetches (once per server
// certificate within platform::kAskAgainAfter; at once elsewhere).
bool RefreshSystemRootsAfter(asio::ssl::context& ctx, const TlsCertificateFailure& failed);

}  // namespace orv::engine
