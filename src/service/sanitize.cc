#include "service/sanitize.h"

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "base/quote.h"
#include "base/rawjson.h"

namespace orv::service {
namespace {

// Members by name, last duplicate winning; std::map keeps them sorted byte-wise,
// the order the output is written in.
using Members = std::map<std::string, std::string>;

constexpr std::array kTopLevel = {"log", "stats", "policy", "dns", "inbounds", "outbounds", "routing"};
constexpr std::array kInbound = {"tag", "port", "protocol", "settings", "sniffing"};
constexpr std::array kTunSettings = {"name", "mtu", "gateway", "dns", "autoSystemRoutingTable",
                                     "autoSystemWfpBlockLeak"};
constexpr std::array kOutboundProtocols = {"vless", "freedom", "blackhole", "dns"};
constexpr std::array kProxyProtocols = {"vless"};

template <std::size_t N>
bool among(const std::array<const char*, N>& names, std::string_view name) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

Members toMap(const std::vector<rawjson::Member>& members) {
  Members out;
  for (const auto& m : members) out[m.name] = std::string(m.raw);
  return out;
}

// First member (in source order) whose name is not allowed.
template <std::size_t N>
std::optional<std::string> firstDisallowed(const std::vector<rawjson::Member>& members,
                                           const std::array<const char*, N>& allowed) {
  for (const auto& m : members) {
    if (!among(allowed, m.name)) return m.name;
  }
  return std::nullopt;
}

std::string writeObject(const Members& members) {
  std::string out = "{";
  for (const auto& [name, raw] : members) {
    if (out.size() > 1) out += ',';
    out += rawjson::EncodeString(name);
    out += ':';
    out += raw;
  }
  out += '}';
  return out;
}

// An array whose elements are objects or null (null reads as an empty object),
// as a decoder into a list of maps sees it. nullopt when it is not one.
std::optional<std::vector<std::vector<rawjson::Member>>> objectArray(const Members& doc,
                                                                      const char* name) {
  auto it = doc.find(name);
  if (it == doc.end()) return std::nullopt;
  auto elems = rawjson::ScanArray(it->second);
  if (!elems) return std::nullopt;
  std::vector<std::vector<rawjson::Member>> out;
  for (std::string_view e : *elems) {
    if (rawjson::KindOf(e) == rawjson::Kind::Null) {
      out.emplace_back();
      continue;
    }
    auto members = rawjson::ScanObject(e);
    if (!members) return std::nullopt;
    out.push_back(std::move(*members));
  }
  return out;
}

std::string replacementLog(const std::string& engineLogPath) {
  return writeObject({{"access", rawjson::EncodeString("none")},
                      {"error", rawjson::EncodeString(engineLogPath)},
                      {"loglevel", rawjson::EncodeString("warning")}});
}

// The raw text of a member, empty when it is missing.
std::string_view get(const Members& m, const char* name) {
  auto it = m.find(name);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

Error refuse(std::string text) { return Error::New(std::move(text)); }

}  // namespace

std::string str(std::string_view raw) {
  if (raw.empty() || rawjson::KindOf(raw) != rawjson::Kind::String) return {};
  auto s = rawjson::DecodeString(raw);
  return s ? *s : std::string();
}

Result<std::string> sanitize(std::string_view document, const std::string& engineLogPath) {
  auto top = rawjson::ScanObject(document);
  if (!top) return Error::Wrap("配置格式错误：" + top.error().message(), top.error());
  if (auto bad = firstDisallowed(*top, kTopLevel)) {
    return refuse("配置含不允许的字段 " + GoQuote(*bad));
  }
  Members doc = toMap(*top);
  doc["log"] = replacementLog(engineLogPath);

  auto inbounds = objectArray(doc, "inbounds");
  if (!inbounds || inbounds->size() != 1) return refuse("配置必须恰好有一个入站");
  const auto& inboundMembers = inbounds->front();
  if (auto bad = firstDisallowed(inboundMembers, kInbound)) {
    return refuse("入站含不允许的字段 " + GoQuote(*bad));
  }
  Members inbound = toMap(inboundMembers);
  if (str(get(inbound, "protocol")) != "tun") return refuse("入站必须是 tun");
  std::string_view port = get(inbound, "port");
  if (!port.empty() && port != "0") return refuse("tun 入站不能监听端口");
  auto settingsMembers = rawjson::ScanObject(get(inbound, "settings"));
  if (!settingsMembers) return refuse("tun 入站缺少 settings");
  if (auto bad = firstDisallowed(*settingsMembers, kTunSettings)) {
    return refuse("tun 入站含不允许的设置 " + GoQuote(*bad));
  }
  Members tunSettings = toMap(*settingsMembers);
  tunSettings["name"] = rawjson::EncodeString(kAdapter);
  inbound["settings"] = writeObject(tunSettings);
  doc["inbounds"] = "[" + writeObject(inbound) + "]";

  auto outbounds = objectArray(doc, "outbounds");
  if (!outbounds || outbounds->empty()) return refuse("配置缺少出站");
  for (const auto& outbound : *outbounds) {
    const rawjson::Member* protocol = rawjson::Find(outbound, "protocol");
    std::string name = protocol ? str(protocol->raw) : std::string();
    if (!among(kOutboundProtocols, name)) return refuse("不允许的出站协议 " + GoQuote(name));
  }
  return writeObject(doc);
}

Error checkProbeOutbound(std::string_view outbound) {
  auto members = rawjson::ScanObject(outbound);
  if (!members) return {};
  const rawjson::Member* protocol = rawjson::Find(*members, "protocol");
  std::string name = protocol ? str(protocol->raw) : std::string();
  if (!among(kProxyProtocols, name)) return Error::New("测速只接受节点的代理出站，不接受出站协议 " + GoQuote(name));
  return {};
}

}  // namespace orv::service
