// A VLESS node's streamSettings (and, past its end, any outbound member) on
// arbitrary bytes, as the backend hands them over and the configuration guard
// passes them unexamined. No crash, no hang, and what the loader accepts
// never lets a line break or a control byte into the requests the transports
// write (WebSocket upgrade, HTTP/2 headers), nor keeps the early-data query.
// The HTTP/2 status reader runs on the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/config/config.h"
#include "engine/engine.h"
#include "engine/transport/h2_frames.h"

namespace {

bool clean(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t') return false;
    if (u == 0x7f) return false;
  }
  return true;
}

bool cleanHeaders(const orv::engine::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !clean(name) || !clean(value) || name.find(':') != std::string::npos) return false;
  }
  return true;
}

bool cleanPath(const std::string& p) {
  return !p.empty() && p[0] == '/' && clean(p) && p.find(' ') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)orv::engine::h2::ResponseStatus(in);
  std::string doc = R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"n","port":1,)"
                    R"("users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":)" +
                    std::string(in) + "}]}";
  auto cfg = orv::engine::LoadConfig(doc);
  if (!cfg) return 0;
  for (const auto& o : (*cfg)->outbounds) {
    const auto* v = std::get_if<orv::engine::VlessSettings>(&o.settings);
    if (!v) continue;
    if (v->transport == orv::engine::Transport::Ws) {
      if (!cleanPath(v->ws.path) || !clean(v->ws.host) || v->ws.host.find(' ') != std::string::npos) std::abort();
      if (!cleanHeaders(v->ws.headers)) std::abort();
      auto q = v->ws.path.find('?');
      if (q != std::string::npos && ("&" + v->ws.path.substr(q + 1)).find("&ed=") != std::string::npos) std::abort();
    }
    if (v->transport == orv::engine::Transport::Http) {
      if (!cleanPath(v->http.path) || !cleanHeaders(v->http.headers)) std::abort();
      for (const auto& h : v->http.hosts) {
        if (h.empty() || !clean(h) || h.find(' ') != std::string::npos) std::abort();
      }
    }
    if (v->tls) {
      for (const auto& a : v->tls->alpn) {
        if (a.empty() || a.size() > 255) std::abort();
      }
    }
  }
  return 0;
}
