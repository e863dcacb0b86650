// The headless listener's door. A loopback port is open to every local user and to
// any web page the user visits, so only a browser that presented this run's secret
// is served: the printed URL carries a one-time token; visiting it sets an HttpOnly,
// SameSite=Strict cookie holding a second secret and redirects to "/". Every request
// must name the listener itself in Host (no DNS rebinding).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::shell {

enum class GateDecision {
  kServe,      // pass the request to the router
  kLogin,      // redirect to "/" with LoginCookie()
  kForbidden,  // 403
};

class HeadlessGate {
 public:
  // Fresh secrets from the system's random source.
  static Result<HeadlessGate> Make(std::uint16_t port);
  HeadlessGate(std::uint16_t port, std::string token, std::string session);
  HeadlessGate(HeadlessGate&& o) noexcept
      : port_(o.port_), token_(std::move(o.token_)), session_(std::move(o.session_)), used_(o.used_) {}

  // "http://127.0.0.1:PORT/?token=..."; good for one visit.
  std::string LoginURL() const;
  // The Set-Cookie value that a successful login answers with.
  std::string LoginCookie() const;

  // Decides one request from its Host header, path, raw query and Cookie header.
  // A correct token is used up by the call that returns kLogin.
  GateDecision Check(std::string_view host, std::string_view path, std::string_view query,
                     std::string_view cookie_header);

 private:
  std::string cookieName() const;

  const std::uint16_t port_;
  const std::string token_;
  const std::string session_;
  std::mutex mu_;  // guards used_; a leaf lock
  bool used_ = false;
};

}  // namespace orv::shell
