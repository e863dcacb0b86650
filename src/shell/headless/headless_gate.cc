#include "shell/headless/headless_gate.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace orv::shell {
namespace {

constexpr size_t kSecretBytes = 32;

Result<std::string> secret() {
  unsigned char raw[kSecretBytes];
  if (RAND_bytes(raw, sizeof(raw)) != 1) return Error::New("no random bytes for the headless secret");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool sameSecret(std::string_view given, const std::string& want) {
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

}  // namespace

Result<HeadlessGate> HeadlessGate::Make(std::uint16_t port) {
  auto token = secret();
  if (!token) return token.error();
  auto session = secret();
  if (!session) return session.error();
  return HeadlessGate(port, std::move(*token), std::move(*session));
}

HeadlessGate::HeadlessGate(std::uint16_t port, std::string token, std::string session)
    : port_(port), token_(std::move(token)), session_(std::move(session)) {}

std::string HeadlessGate::LoginURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

std::string HeadlessGate::LoginAnswer() const { return R"({"session":")" + session_ + R"("})"; }

std::string HeadlessGate::RefusalPage() const {
  const std::string address = "http://127.0.0.1:" + std::to_string(port_) + "/?token=…";
  return R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark">
<title>Orvanta</title>
<style>
body { margin: 0; padding: 32px 24px; background: #0b1120; color: #e2e8f0;
  font: 14px/1.6 "Microsoft YaHei UI", "Segoe UI", system-ui, sans-serif; }
main { max-width: 420px; margin: 0 auto; }
h1 { font-size: 17px; font-weight: 600; margin: 0 0 12px; }
p { margin: 0 0 10px; }
code { font-family: Consolas, "DejaVu Sans Mono", ui-monospace, monospace; color: #94a3b8; overflow-wrap: anywhere; }
</style>
</head>
<body>
<main>
<h1>请打开启动时显示的地址</h1>
<p>Orvanta 的页面只能在这台电脑上用启动时显示的地址打开：</p>
<p><code>)" + address + R"(</code></p>
<p>地址要和显示的完全一样，把 127.0.0.1 换成 localhost 或其他名称都打不开。</p>
<p>这个地址只能用一次。已经打开过的话，请回到第一次打开它的浏览器窗口；否则请重新启动 Orvanta，打开新显示的地址。</p>
</main>
</body>
</html>
)";
}

// GET and HEAD only read; a page elsewhere cannot read the answers (no CORS
// headers are ever sent), so only the other methods need the origin check.
bool HeadlessGate::fromOwnOrigin(const GateRequest& req) const {
  if (req.method == "GET" || req.method == "HEAD") return true;
  if (!req.fetch_site.empty() && req.fetch_site != "same-origin") return false;
  return req.origin == "http://127.0.0.1:" + std::to_string(port_);
}

GateDecision HeadlessGate::Check(const GateRequest& req) {
  if (req.host != "127.0.0.1:" + std::to_string(port_)) return GateDecision::kForbidden;
  if (!fromOwnOrigin(req)) return GateDecision::kForbidden;
  if (req.method == "POST" && req.path == kLoginPath) {
    if (!sameSecret(req.token, token_)) return GateDecision::kForbidden;
    std::lock_guard lock(mu_);
    if (used_) return GateDecision::kForbidden;
    used_ = true;
    return GateDecision::kLogin;
  }
  if (sameSecret(req.session, session_)) return GateDecision::kServe;
  // The page's own files (and config.js, the build's public links) are the same for
  // everyone; whatever is the user's lies under /api/. The router decodes segments,
  // so an escaped path could name /api/ in disguise: a file's name needs no escape.
  const bool read = req.method == "GET" || req.method == "HEAD";
  const bool file = req.path.find('%') == std::string_view::npos && !req.path.starts_with("/api/");
  return read && file ? GateDecision::kServePublic : GateDecision::kForbidden;
}

}  // namespace orv::shell
