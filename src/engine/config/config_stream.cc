// A VLESS node's "streamSettings": transport, TLS and the socket options that
// node documents carry. Members that change nothing we send are accepted;
// members that would change the bytes on the wire in a way we do not speak are
// refused with a message naming the member and its value, written to be read
// after "连接失败：".
#include <algorithm>
#include <cctype>

#include "base/quote.h"
#include "engine/config/config_parts.h"

namespace orv::engine::detail {
namespace {

using jsonf::json;

using Names = std::initializer_list<std::string_view>;

template <class List>
bool among(const List& names, std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Settings of transports and security layers: each says nothing unless its
// transport or layer is the one in use, so the others pass unread.
constexpr std::string_view kTransportSettings[] = {"tcpSettings", "rawSettings", "wsSettings", "httpSettings", "kcpSettings",
                                      "quicSettings", "grpcSettings", "dsSettings", "httpupgradeSettings",
                                      "splithttpSettings", "xhttpSettings"};
constexpr std::string_view kSecuritySettings[] = {"tlsSettings", "realitySettings", "xtlsSettings"};

Error tcpSettings(const json* tcp, const std::string& path) {
  if (!tcp) return {};
  if (Error e = jsonf::ExpectObject(*tcp, path)) return e;
  if (Error e = OnlyNodeMembers(*tcp, {"header", "acceptProxyProtocol"}, path)) return e;
  const json* h = jsonf::Member(*tcp, "header");
  if (!h) return {};
  if (Error e = jsonf::ExpectObject(*h, jsonf::Path(path, "header"))) return e;
  auto type = jsonf::String(*h, "type", jsonf::Path(path, "header"), "none");
  if (!type) return type.error();
  if (*type != "none") return NodeRefusal(jsonf::Path(path, "header.type"), "伪装头", GoQuote(*type));
  return {};
}

bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Text that may stand in a request line or header value: visible ASCII and
// spaces (tabs too for values), no line breaks.
bool headerText(std::string_view s, bool spaces) {
  return std::all_of(s.begin(), s.end(), [spaces](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u > 0x20 && u != 0x7f) || (spaces && (c == ' ' || c == '\t')) || u >= 0x80;
  });
}

// A request path: a leading "/" added when missing; the "ed" (early data)
// query taken out, since we send no early data and the server needs none.
Result<std::string> requestPath(const json& obj, const std::string& path) {
  auto raw = jsonf::String(obj, "path", path, "/");
  if (!raw) return raw.error();
  std::string p = raw->empty() || (*raw)[0] != '/' ? "/" + *raw : *raw;
  if (!headerText(p, false)) return Error::New(jsonf::Path(path, "path") + ": " + GoQuote(*raw) + " is not a usable request path");
  auto q = p.find('?');
  if (q == std::string::npos) return p;
  std::string kept;
  for (std::size_t at = q + 1; at <= p.size();) {
    std::size_t amp = std::min(p.find('&', at), p.size());
    std::string param = p.substr(at, amp - at);
    if (!param.empty() && param.substr(0, param.find('=')) != "ed") kept += (kept.empty() ? "" : "&") + param;
    at = amp + 1;
  }
  return p.substr(0, q) + (kept.empty() ? "" : "?" + kept);
}

// Header names and values; `reserved` (lower case) are the transport's own.
Result<HeaderList> headerList(const json& obj, const std::string& path, Names reserved) {
  HeaderList out;
  const json* h = jsonf::Member(obj, "headers");
  if (!h) return out;
  const std::string hp = jsonf::Path(path, "headers");
  if (Error e = jsonf::ExpectObject(*h, hp)) return e;
  for (auto it = h->begin(); it != h->end(); ++it) {
    const std::string vp = jsonf::Path(hp, it.key());
    if (!it->is_string()) return jsonf::TypeError(vp, "a string");
    std::string value = it->get<std::string>();
    if (it.key().empty() || !std::all_of(it.key().begin(), it.key().end(), tokenChar)) {
      return Error::New(vp + ": not a usable header name");
    }
    if (!headerText(value, true)) return Error::New(vp + ": not a usable header value");
    if (among(reserved, lower(it.key()))) return Error::New(vp + ": the transport sets this header itself");
    out.emplace_back(it.key(), std::move(value));
  }
  return out;
}

Result<WsSettings> wsSettings(const json* ws, const std::string& path) {
  WsSettings out;
  if (!ws) return out;
  if (Error e = jsonf::ExpectObject(*ws, path)) return e;
  // Early data ("maxEarlyData", "ed" in the path) is a saving the server
  // does without: the upgrade then simply takes its round trip.
  if (Error e = OnlyNodeMembers(*ws, {"path", "headers", "host", "maxEarlyData", "earlyDataHeaderName",
                                      "acceptProxyProtocol", "heartbeatPeriod"},
                                path)) {
    return e;
  }
  auto p = requestPath(*ws, path);
  if (!p) return p.error();
  out.path = std::move(*p);
  auto headers = headerList(*ws, path, {"upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                                        "sec-websocket-extensions", "content-length", "transfer-encoding"});
  if (!headers) return headers.error();
  for (auto& [name, value] : *headers) {
    if (lower(name) == "host") out.host = value;
    else out.headers.emplace_back(name, value);
  }
  auto host = jsonf::String(*ws, "host", path);
  if (!host) return host.error();
  if (!headerText(*host, false)) return Error::New(jsonf::Path(path, "host") + ": not a usable host");
  if (!host->empty()) out.host = *host;
  return out;
}

Result<HttpSettings> httpSettings(const json* h, const std::string& path) {
  HttpSettings out;
  if (!h) return out;
  if (Error e = jsonf::ExpectObject(*h, path)) return e;
  if (Error e = OnlyNodeMembers(*h, {"host", "path", "headers", "method", "read_idle_timeout",
                                     "health_check_timeout", "acceptProxyProtocol"},
                                path)) {
    return e;
  }
  auto hosts = jsonf::StringList(*h, "host", path);
  if (!hosts) return hosts.error();
  for (const auto& host : *hosts) {
    if (host.empty() || !headerText(host, false)) return Error::New(jsonf::Path(path, "host") + ": " + GoQuote(host) + " is not a usable host");
  }
  out.hosts = std::move(*hosts);
  auto method = jsonf::String(*h, "method", path, "PUT");
  if (!method) return method.error();
  if (*method != "PUT") return NodeRefusal(jsonf::Path(path, "method"), "请求方法", GoQuote(*method));
  auto p = requestPath(*h, path);
  if (!p) return p.error();
  out.path = std::move(*p);
  auto headers = headerList(*h, path, {"host", "connection", "upgrade", "keep-alive", "proxy-connection",
                                       "transfer-encoding", "te", "content-length"});
  if (!headers) return headers.error();
  // HTTP/2 field names are lower case.
  for (auto& [name, value] : *headers) out.headers.emplace_back(lower(name), std::move(value));
  return out;
}

// Inline certificates the node pins as its CA. A file named here would be
// read by the privileged service on the user's word, and a client
// certificate would change the handshake: both refused.
Result<std::vector<std::string>> caCertificates(const json& t, const std::string& path) {
  std::vector<std::string> out;
  const json* certs = jsonf::Member(t, "certificates");
  if (!certs) return out;
  const std::string cp = jsonf::Path(path, "certificates");
  if (!certs->is_array()) return jsonf::TypeError(cp, "an array");
  for (std::size_t i = 0; i < certs->size(); ++i) {
    const std::string ip = jsonf::Path(cp, i);
    const json& c = (*certs)[i];
    if (Error e = jsonf::ExpectObject(c, ip)) return e;
    if (Error e = OnlyNodeMembers(c, {"usage", "certificate", "certificateFile", "ocspStapling", "oneTimeLoading"}, ip)) return e;
    auto usage = jsonf::String(c, "usage", ip, "encipherment");
    if (!usage) return usage.error();
    if (*usage != "verify") return NodeRefusal(jsonf::Path(ip, "usage"), "证书用途", GoQuote(*usage));
    auto file = jsonf::String(c, "certificateFile", ip);
    if (!file) return file.error();
    if (!file->empty()) return NodeRefusal(jsonf::Path(ip, "certificateFile"), "证书文件", GoQuote(*file));
    auto lines = jsonf::StringList(c, "certificate", ip);
    if (!lines) return lines.error();
    std::string pem;
    for (const auto& l : *lines) pem += l + "\n";
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return Error::New(jsonf::Path(ip, "certificate") + ": expected a PEM certificate");
    }
    out.push_back(std::move(pem));
  }
  return out;
}

Result<TlsSettings> tlsSettings(const json* t, const std::string& path) {
  TlsSettings out;
  if (!t) return out;
  if (Error e = jsonf::ExpectObject(*t, path)) return e;
  if (Error e = OnlyNodeMembers(*t, {"serverName", "alpn", "allowInsecure", "fingerprint", "disableSystemRoot",
                                     "certificates", "enableSessionResumption", "show"},
                                path)) {
    return e;
  }
  auto name = jsonf::String(*t, "serverName", path);
  auto alpn = jsonf::StringList(*t, "alpn", path);
  auto insecure = jsonf::Bool(*t, "allowInsecure", path, false);
  auto fingerprint = jsonf::String(*t, "fingerprint", path);
  auto noRoot = jsonf::Bool(*t, "disableSystemRoot", path, false);
  auto cas = caCertificates(*t, path);
  if (!name) return name.error();
  if (!alpn) return alpn.error();
  if (!insecure) return insecure.error();
  if (!fingerprint) return fingerprint.error();
  if (!noRoot) return noRoot.error();
  if (!cas) return cas.error();
  for (const auto& a : *alpn) {
    if (a.empty() || a.size() > 255) return Error::New(jsonf::Path(path, "alpn") + ": bad protocol name " + GoQuote(a));
  }
  out.serverName = *name;
  out.alpn = std::move(*alpn);
  out.allowInsecure = *insecure;
  out.fingerprint = *fingerprint;
  out.disableSystemRoot = *noRoot;
  out.caCertificates = std::move(*cas);
  return out;
}

// Socket options of the dialer: none changes the bytes we send. A proxy
// chain ("dialerProxy") or a bound interface would change where they go.
Error sockopt(const json* so, const std::string& path) {
  if (!so) return {};
  if (Error e = jsonf::ExpectObject(*so, path)) return e;
  return OnlyNodeMembers(*so, {"mark", "tcpFastOpen", "tcpFastOpenQueueLength", "tproxy", "domainStrategy",
                               "tcpKeepAliveInterval", "tcpKeepAliveIdle", "tcpcongestion", "tcpNoDelay",
                               "acceptProxyProtocol"},
                         path);
}

}  // namespace

Error NodeRefusal(const std::string& path, std::string_view what, const std::string& value) {
  return Error::New("节点的" + std::string(what) + " " + value + "（" + path + "）不受支持");
}

Error OnlyNodeMembers(const json& obj, std::initializer_list<std::string_view> allowed, const std::string& path) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!among(allowed, it.key())) return NodeRefusal(jsonf::Path(path, it.key()), "设置", GoQuote(it.key()));
  }
  return {};
}

Error LoadStreamSettings(const json* ss, const std::string& path, VlessSettings& out) {
  if (!ss) return {};
  if (Error e = jsonf::ExpectObject(*ss, path)) return e;
  for (auto it = ss->begin(); it != ss->end(); ++it) {
    const std::string& k = it.key();
    if (k != "network" && k != "security" && k != "sockopt" && !among(kTransportSettings, k) &&
        !among(kSecuritySettings, k)) {
      return NodeRefusal(jsonf::Path(path, k), "设置", GoQuote(k));
    }
  }
  if (Error e = sockopt(jsonf::Member(*ss, "sockopt"), jsonf::Path(path, "sockopt"))) return e;
  auto network = jsonf::String(*ss, "network", path, "tcp");
  if (!network) return network.error();
  if (*network == "tcp" || *network == "raw") {
    out.transport = Transport::Tcp;
    const char* name = *network == "raw" ? "rawSettings" : "tcpSettings";
    if (Error e = tcpSettings(jsonf::Member(*ss, name), jsonf::Path(path, name))) return e;
  } else if (*network == "ws") {
    out.transport = Transport::Ws;
    auto ws = wsSettings(jsonf::Member(*ss, "wsSettings"), jsonf::Path(path, "wsSettings"));
    if (!ws) return ws.error();
    out.ws = std::move(*ws);
  } else if (*network == "http" || *network == "h2") {
    out.transport = Transport::Http;
    auto h = httpSettings(jsonf::Member(*ss, "httpSettings"), jsonf::Path(path, "httpSettings"));
    if (!h) return h.error();
    out.http = std::move(*h);
  } else {
    return NodeRefusal(jsonf::Path(path, "network"), "传输方式", GoQuote(*network));
  }
  auto security = jsonf::String(*ss, "security", path, "none");
  if (!security) return security.error();
  if (*security == "none" || security->empty()) return {};
  if (*security != "tls") return NodeRefusal(jsonf::Path(path, "security"), "安全层", GoQuote(*security));
  auto tls = tlsSettings(jsonf::Member(*ss, "tlsSettings"), jsonf::Path(path, "tlsSettings"));
  if (!tls) return tls.error();
  out.tls = std::move(*tls);
  return {};
}

}  // namespace orv::engine::detail
