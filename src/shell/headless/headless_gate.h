// The headless listener's door. A loopback port is open to every local user and to
// any web page the user visits, so only a browser that presented this run's secret
// is served: the printed URL carries a one-time token; visiting it sets an HttpOnly,
// SameSite=Strict cookie holding a second secret and redirects to "/". Every request
// must name the listener itself in Host (no DNS rebinding). Browsers do not tell
// cookies apart by port, so a page from another loopback port is same-site and sends
// the cookie too: every request that can change something must also come from this
// listener's own origin (Origin, and Sec-Fetch-Site where the browser sends it).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::shell {

// What the gate looks at in one request; header values empty when absent.
struct GateRequest {
  std::string_view method;
  std::string_view host;
  std::string_view path;
  std::string_view query;  // raw, without '?'
  std::string_view cookie;
  std::string_view origin;
  std::string_view fetch_site;  // Sec-Fetch-Site
};

enum class GateDecision {
  kServe,      // pass the request to the router
  kLogin,      // redirect to "/" with LoginCookie()
  kForbidden,  // 403 with RefusalPage()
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
  // What a refused request is answered with (403): a short page in the
  // product's language saying to open the address printed at start-up from
  // this computer, as printed (not "localhost"). It names the port, never a
  // secret: a page of another site that reaches the listener may read it.
  std::string RefusalPage() const;

  // Decides one request. A correct token is used up by the call that returns kLogin.
  GateDecision Check(const GateRequest& req);

 private:
  std::string cookieName() const;
  bool fromOwnOrigin(const GateRequest& req) const;

  const std::uint16_t port_;
  const std::string token_;
  const std::string session_;
  std::mutex mu_;  // guards used_; a leaf lock
  bool used_ = false;
};

}  // namespace orv::shell
