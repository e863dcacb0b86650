// The headless listener's door. A loopback port is open to every local user and to
// any web page the user visits, so only the page that presented this run's secret
// is served. Browsers send a cookie to every port of a host, so no secret is ever a
// cookie: the printed URL carries a one-time token, which the page trades (POST
// kLoginPath, the token in kTokenHeader) for a second secret that it keeps in the
// tab and sends in kSessionHeader with every request. The page's own files hold no
// secret and load without it (a <script> or <link> cannot send a header); every
// request must name the listener itself in Host (no DNS rebinding), and every one
// that can change something must come from this listener's own origin (Origin, and
// Sec-Fetch-Site where the browser sends it).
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
  std::string_view token;    // kTokenHeader
  std::string_view session;  // kSessionHeader
  std::string_view origin;
  std::string_view fetch_site;  // Sec-Fetch-Site
};

inline constexpr const char* kLoginPath = "/api/session";
inline constexpr const char* kTokenHeader = "X-Orvanta-Token";
inline constexpr const char* kSessionHeader = "X-Orvanta-Session";

enum class GateDecision {
  kServe,        // pass the request to the router: it carried the session
  kServePublic,  // pass it too: one of the page's own files, which hold no secret
  kLogin,      // answer 200 with LoginAnswer()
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
  // The JSON body that a successful login answers with: {"session":"..."}.
  std::string LoginAnswer() const;
  // What a refused request is answered with (403): a short page in the
  // product's language saying to open the address printed at start-up from
  // this computer, as printed (not "localhost"). It names the port, never a
  // secret: a page of another site that reaches the listener may read it.
  std::string RefusalPage() const;

  // Decides one request. A correct token is used up by the call that returns kLogin.
  GateDecision Check(const GateRequest& req);

 private:
  bool fromOwnOrigin(const GateRequest& req) const;

  const std::uint16_t port_;
  const std::string token_;
  const std::string session_;
  std::mutex mu_;  // guards used_; a leaf lock
  bool used_ = false;
};

}  // namespace orv::shell
