// The latency probe's HTTP client: one GET over a connection opened through an
// engine instance, reading the status line and headers only. http:// and
// https:// (OpenSSL, verified against the system store; dev builds also trust
// the CA file named by ORVANTA_DEV_CA_FILE). Never reuses a connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "engine/engine.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orv::bridge {

struct ProbeUrl {
  bool tls = false;
  std::string host;    // without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
  // "host:port", an IPv6 host in brackets.
  std::string Address() const;
  // The Host header's value (the port only when it is not the scheme's).
  std::string HostHeader() const;
};

Result<ProbeUrl> ParseProbeUrl(std::string_view url);

// Opens a connection to "host:port" within the context's deadline.
using DialFunc = std::function<Result<engine::Connection>(const Context&, const std::string&)>;

class ProbeClient {
 public:
  // Takes the shared TLS settings (before any timing starts).
  static Result<std::unique_ptr<ProbeClient>> Make(ProbeUrl url);
  ~ProbeClient();
  // Dials, sends the GET and returns the response's status code. Every step
  // ends by the context's deadline.
  Result<int> Get(const Context& ctx, const DialFunc& dial);

 private:
  ProbeClient(ProbeUrl url, SSL_CTX* tls) : url_(std::move(url)), tls_(tls) {}
  ProbeUrl url_;
  SSL_CTX* tls_;  // one reference held; nullptr for http://
};

}  // namespace orv::bridge
