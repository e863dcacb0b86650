// HTTP/1.x requests (RFC 9112): the request line and header block, up to 8 KiB.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "engine/sniff/host_name.h"
#include "engine/sniff/sniff.h"

namespace orv::engine::sniff {

namespace {

constexpr std::size_t kHeaderCap = 8 * 1024;
constexpr std::size_t kMaxPortDigits = 5;

// Methods of RFC 9110 and PATCH; anything else is not a request we recognise,
// which lets a TLS or binary stream be told apart from its first byte.
constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                      "CONNECT", "OPTIONS", "TRACE", "PATCH"};

bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool VisibleChar(char c) { return c > ' ' && c < 0x7f; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view TrimWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether `start` (no line end yet) can still begin a request line: a known
// method, then a space.
bool CanStartRequest(std::string_view start) {
  return std::any_of(kMethods.begin(), kMethods.end(), [&](std::string_view m) {
    if (start.size() > m.size()) return start.substr(0, m.size()) == m && start[m.size()] == ' ';
    return m.substr(0, start.size()) == start;
  });
}

// host[:port] of a Host header or an authority, as the host alone.
std::optional<std::string_view> AuthorityHost(std::string_view authority) {
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return authority;
  std::string_view port = authority.substr(colon + 1);
  if (port.size() > kMaxPortDigits ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return authority.substr(0, colon);
}

struct RequestLine {
  std::string_view method;
  std::string_view target;
};

std::optional<RequestLine> ParseRequestLine(std::string_view line) {
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return std::nullopt;
  RequestLine r{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1)};
  std::string_view version = line.substr(sp2 + 1);
  if (std::find(kMethods.begin(), kMethods.end(), r.method) == kMethods.end() || r.target.empty() ||
      !std::all_of(r.target.begin(), r.target.end(), VisibleChar) || version.size() != 8 ||
      version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9') {
    return std::nullopt;
  }
  return r;
}

// The host a target names by itself (RFC 9112 section 3.2): an absolute-form
// http(s) URI, or CONNECT's authority. Such a host wins over Host (3.2.2).
std::optional<std::string_view> TargetAuthority(const RequestLine& r) {
  if (r.method == "CONNECT") return r.target;
  std::size_t scheme_end = r.target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view scheme = r.target.substr(0, scheme_end);
  if (!EqualsIgnoringCase(scheme, "http") && !EqualsIgnoringCase(scheme, "https")) return std::nullopt;
  std::string_view rest = r.target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

Sniffed FoundAuthority(std::string_view authority) {
  auto host = AuthorityHost(authority);
  return host ? FoundHost(*host) : NotThis();
}

}  // namespace

Sniffed SniffHttp(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kHeaderCap));
  std::optional<RequestLine> request;
  std::optional<std::string_view> host;
  bool many_hosts = false;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      if (!request && !CanStartRequest(text)) return NotThis();
      return bytes.size() >= kHeaderCap ? NotThis() : NeedMore();
    }
    // A bare LF ends a line too (RFC 9112 section 2.2).
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (!request) {
      request = ParseRequestLine(line);
      if (!request) return NotThis();
      continue;
    }
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), TokenChar)) {
      return NotThis();  // also a folded line (RFC 9112 section 5.2)
    }
    if (EqualsIgnoringCase(name, "host")) {
      if (host) many_hosts = true;
      host = TrimWhitespace(line.substr(colon + 1));
    }
  }
  if (auto authority = TargetAuthority(*request)) return FoundAuthority(*authority);
  // Two Host fields are refused by servers (RFC 9112 section 3.2).
  if (!host || many_hosts) return NotThis();
  return FoundAuthority(*host);
}

}  // namespace orv::engine::sniff
