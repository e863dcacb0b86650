// A TLS client session over an outgoing TCP connection (OpenSSL through Asio),
// with SNI, ALPN and certificate verification against the system store (dev
// builds also trust ORVANTA_DEV_CA_FILE).
#pragma once

#include <string>
#include <vector>

#include <asio/ssl.hpp>

#include "base/error.h"
#include "engine/transport/stream.h"

namespace orv::engine {

// The shared client context (tls_roots.h) wrapped for Asio.
Result<std::unique_ptr<asio::ssl::context>> MakeTlsClientContext();

// ALPN protocol names in their wire form; error for an unusable name.
Result<std::string> AlpnWire(const std::vector<std::string>& alpn);

// A context trusting the PEM certificates given, and the system's roots
// unless `systemRoots` is false (a node that pins its own CA).
Result<std::unique_ptr<asio::ssl::context>> MakePinnedTlsClientContext(bool systemRoots,
                                                                      const std::vector<std::string>& pems);

// Runs the handshake, verifying the certificate for `serverName` (a name or
// an IP literal) unless `verify` is false, and offering `alpnWire` (may be
// empty).
asio::awaitable<Result<StreamPtr>> TlsConnect(asio::ssl::context& ctx, asio::ip::tcp::socket socket,
                                              const std::string& serverName, const std::string& alpnWire,
                                              bool verify = true);

}  // namespace orv::engine
