#include "engine/config/destination.h"

#include <cctype>
#include <charconv>

#include "base/quote.h"

namespace orv::engine {

Result<Destination> Destination::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) { return Error::New("destination " + GoQuote(text) + ": " + std::string(why)); };
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return bad("expected network:host:port");
  Destination d;
  std::string_view network = text.substr(0, colon);
  if (network == "tcp") d.network = kNetTcp;
  else if (network == "udp") d.network = kNetUdp;
  else return bad("unknown network");
  std::string_view rest = text.substr(colon + 1);
  auto portColon = rest.rfind(':');
  if (portColon == std::string_view::npos) return bad("missing port");
  std::string_view host = rest.substr(0, portColon);
  std::string_view portText = rest.substr(portColon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!IpAddress::Parse(host) || !IpAddress::Parse(host)->v6) return bad("bad IPv6 address");
  } else if (host.find(':') != std::string_view::npos) {
    return bad("an IPv6 address must be in brackets");
  }
  if (host.empty()) return bad("missing host");
  unsigned port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535) {
    return bad("bad port");
  }
  d.port = static_cast<std::uint16_t>(port);
  d.ip = IpAddress::Parse(host);
  if (d.ip) {
    d.host = d.ip->ToString();
  } else {
    d.host = std::string(host);
    for (auto& c : d.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (d.host.size() > 253) return bad("host name too long");
  }
  return d;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::string Destination::Address() const { return JoinHostPort(host, port); }

}  // namespace orv::engine
