// The engine's configuration model: the typed form of a loaded document. Only
// syntax and references are checked here; data files named by routing rules
// are read when an instance is created.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/netstack/netaddr.h"

namespace orv::engine {

enum class LogLevel { Debug, Info, Warning, Error, None };

struct LogConfig {
  std::string accessPath;  // "" or "none": no access log (we write none yet)
  std::string errorPath;   // "": standard error
  LogLevel level = LogLevel::Warning;
};

struct PolicyConfig {
  bool statsOutboundUplink = false;
  bool statsOutboundDownlink = false;
  bool statsInboundUplink = false;
  bool statsInboundDownlink = false;
  // Level 0 time limits, in seconds.
  int handshake = 4;
  int connIdle = 300;
  int uplinkOnly = 2;
  int downlinkOnly = 5;
};

// How a host name becomes addresses: which families to keep.
enum class QueryStrategy { UseIP, UseIPv4, UseIPv6 };

struct DnsServerConfig {
  std::string address;  // an IP, "localhost", or a URL-ish text kept as given
  std::uint16_t port = 53;
  std::vector<std::string> domains;
};

struct DnsConfig {
  std::vector<DnsServerConfig> servers;
  std::map<std::string, std::vector<std::string>> hosts;  // lower-case name -> addresses or a name
  QueryStrategy queryStrategy = QueryStrategy::UseIP;
  std::string tag;
  bool disableCache = false;
};

struct SniffingConfig {
  bool enabled = false;
  std::vector<std::string> destOverride;  // "http", "tls", "quic"
  // Route by the sniffed name but connect to the address the app chose.
  bool routeOnly = false;
  bool Sniffs(std::string_view protocol) const {
    return enabled && std::find(destOverride.begin(), destOverride.end(), protocol) != destOverride.end();
  }
};

struct TunConfig {
  std::string tag;
  std::string name = "Orvanta";
  int mtu = 1500;
  std::vector<IpPrefix> gateway;  // the adapter's own addresses
  std::vector<IpAddress> dns;     // DNS servers announced on the adapter
  std::vector<IpPrefix> routes;   // autoSystemRoutingTable
  bool blockLeak = false;         // autoSystemWfpBlockLeak (Windows only)
  SniffingConfig sniffing;
};

// Address families a direct connection may use.
enum class DomainStrategy { AsIs, UseIP, UseIPv4, UseIPv6 };

struct FreedomSettings {
  DomainStrategy domainStrategy = DomainStrategy::AsIs;
  std::string redirectHost;  // empty: no redirect
  std::uint16_t redirectPort = 0;
};

struct BlackholeSettings {
  bool httpResponse = false;
};

struct TlsSettings {
  std::string serverName;  // empty: the server's address
  std::vector<std::string> alpn;
  bool allowInsecure = false;    // no certificate verification (logged at start)
  std::string fingerprint;       // accepted only: our own ClientHello is sent (logged at start)
  bool disableSystemRoot = false;
  std::vector<std::string> caCertificates;  // PEM texts trusted beside (or instead of) the system's
};

// How VLESS bytes travel to the server: as the stream itself, inside
// WebSocket binary messages, or as the body of an HTTP/2 PUT and its answer.
enum class Transport { Tcp, Ws, Http };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct WsSettings {
  std::string path = "/";  // as requested ("ed" query taken out)
  std::string host;        // Host header; empty: the server's address and port
  HeaderList headers;      // further request headers, by name
};

struct HttpSettings {
  std::vector<std::string> hosts;  // :authority, one picked per connection; empty: "www.example.com"
  std::string path = "/";
  HeaderList headers;
};

struct VlessSettings {
  std::string address;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 16> id{};
  std::optional<TlsSettings> tls;  // absent: security "none"
  Transport transport = Transport::Tcp;
  WsSettings ws;      // for Transport::Ws
  HttpSettings http;  // for Transport::Http
  std::size_t unusedServers = 0;  // "vnext" entries after the first (logged at start)
};

struct DnsOutboundSettings {
  std::string network;  // "", "tcp" or "udp"
  std::string address;
  std::uint16_t port = 0;
};

struct OutboundConfig {
  std::string tag;
  std::string protocol;
  std::variant<FreedomSettings, BlackholeSettings, VlessSettings, DnsOutboundSettings> settings;
};

enum Network : unsigned { kNetTcp = 1, kNetUdp = 2 };

struct PortRange {
  std::uint16_t from = 0;
  std::uint16_t to = 0;
};

// One "field" rule. Entries keep their text ("domain:x", "geoip:cn", CIDRs);
// the router compiles them. Empty lists do not constrain.
struct RoutingRule {
  std::string outboundTag;
  std::vector<std::string> domain;
  std::vector<std::string> ip;
  std::vector<PortRange> port;
  unsigned network = 0;  // Network bits; 0: any
  std::vector<std::string> source;
  std::vector<PortRange> sourcePort;
  std::vector<std::string> inboundTag;
  std::vector<std::string> protocol;
};

enum class RoutingStrategy { AsIs, IPIfNonMatch, IPOnDemand };

struct RoutingConfig {
  RoutingStrategy domainStrategy = RoutingStrategy::AsIs;
  std::vector<RoutingRule> rules;
  // Every "geosite:" and "geoip:" entry of the document, the dns servers'
  // included, once each: so each list file is read once for all of them.
  std::vector<std::string> namedLists;
};

struct Config {
  LogConfig log;
  bool stats = false;  // the document has a "stats" member
  PolicyConfig policy;
  std::optional<DnsConfig> dns;
  std::optional<TunConfig> tun;
  std::vector<OutboundConfig> outbounds;  // at least one; the first is the default
  RoutingConfig routing;
};

}  // namespace orv::engine
