// LoadConfig: the top level, "log", "policy" and "stats".
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/quote.h"
#include "engine/config/config_parts.h"
#include "engine/engine.h"

namespace orv::engine {
namespace {

using jsonf::json;

Result<LogConfig> loadLog(const json& log) {
  if (Error e = jsonf::ExpectObject(log, "log")) return e;
  if (Error e = jsonf::OnlyMembers(log, {"access", "error", "loglevel", "dnsLog"}, "log")) return e;
  LogConfig out;
  auto access = jsonf::String(log, "access", "log");
  auto error = jsonf::String(log, "error", "log");
  auto level = jsonf::String(log, "loglevel", "log", "warning");
  if (!access) return access.error();
  if (!error) return error.error();
  if (!level) return level.error();
  out.accessPath = *access;
  out.errorPath = *error;
  static const std::pair<const char*, LogLevel> levels[] = {{"debug", LogLevel::Debug},
                                                            {"info", LogLevel::Info},
                                                            {"warning", LogLevel::Warning},
                                                            {"error", LogLevel::Error},
                                                            {"none", LogLevel::None}};
  for (auto& [name, value] : levels) {
    if (*level == name) {
      out.level = value;
      return out;
    }
  }
  return Error::New("log.loglevel: unknown level " + GoQuote(*level));
}

Result<PolicyConfig> loadPolicy(const json& policy) {
  PolicyConfig out;
  if (Error e = jsonf::ExpectObject(policy, "policy")) return e;
  if (Error e = jsonf::OnlyMembers(policy, {"levels", "system"}, "policy")) return e;
  if (const json* system = jsonf::Member(policy, "system")) {
    if (Error e = jsonf::ExpectObject(*system, "policy.system")) return e;
    struct Flag {
      const char* name;
      bool* target;
    } flags[] = {{"statsOutboundUplink", &out.statsOutboundUplink},
                 {"statsOutboundDownlink", &out.statsOutboundDownlink},
                 {"statsInboundUplink", &out.statsInboundUplink},
                 {"statsInboundDownlink", &out.statsInboundDownlink}};
    for (auto& f : flags) {
      auto v = jsonf::Bool(*system, f.name, "policy.system", false);
      if (!v) return v.error();
      *f.target = *v;
    }
  }
  if (const json* levels = jsonf::Member(policy, "levels")) {
    if (Error e = jsonf::ExpectObject(*levels, "policy.levels")) return e;
    // Every connection runs at level 0; other levels are accepted and unused.
    if (const json* level0 = jsonf::Member(*levels, "0")) {
      if (Error e = jsonf::ExpectObject(*level0, "policy.levels.0")) return e;
      struct Limit {
        const char* name;
        int* target;
      } limits[] = {{"handshake", &out.handshake},
                    {"connIdle", &out.connIdle},
                    {"uplinkOnly", &out.uplinkOnly},
                    {"downlinkOnly", &out.downlinkOnly}};
      for (auto& l : limits) {
        auto v = jsonf::Int(*level0, l.name, "policy.levels.0", *l.target, 0, 86400);
        if (!v) return v.error();
        *l.target = static_cast<int>(*v);
      }
    }
  }
  return out;
}

Result<Config> load(const json& doc, const Context& ctx) {
  Config cfg;
  RegexpBudget regexps;
  if (!doc.is_object()) return Error::New("config: expected a JSON object");
  if (Error e = jsonf::OnlyMembers(doc, {"log", "stats", "policy", "dns", "inbounds", "outbounds", "routing"}, "")) {
    return e;
  }
  if (const json* log = jsonf::Member(doc, "log")) {
    auto v = loadLog(*log);
    if (!v) return v.error();
    cfg.log = *v;
  }
  if (const json* stats = jsonf::Member(doc, "stats")) {
    if (Error e = jsonf::ExpectObject(*stats, "stats")) return e;
    cfg.stats = true;
  }
  if (const json* policy = jsonf::Member(doc, "policy")) {
    auto v = loadPolicy(*policy);
    if (!v) return v.error();
    cfg.policy = *v;
  }
  if (const json* dns = jsonf::Member(doc, "dns")) {
    auto v = detail::LoadDns(ctx, *dns, regexps);
    if (!v) return v.error();
    cfg.dns = std::move(*v);
  }
  if (const json* inbounds = jsonf::Member(doc, "inbounds")) {
    if (!inbounds->is_array()) return jsonf::TypeError("inbounds", "an array");
    if (inbounds->size() > 1) return Error::New("inbounds: only one inbound (tun) is supported");
    for (std::size_t i = 0; i < inbounds->size(); ++i) {
      auto v = detail::LoadTunInbound((*inbounds)[i], jsonf::Path("inbounds", i));
      if (!v) return v.error();
      cfg.tun = std::move(*v);
    }
  }
  const json* outbounds = jsonf::Member(doc, "outbounds");
  if (!outbounds || !outbounds->is_array() || outbounds->empty()) {
    return Error::New("outbounds: expected an array of at least one outbound");
  }
  std::unordered_set<std::string> tags;
  for (std::size_t i = 0; i < outbounds->size(); ++i) {
    if (Error e = ctx.Err()) return e;
    auto v = detail::LoadOutbound((*outbounds)[i], jsonf::Path("outbounds", i));
    if (!v) return v.error();
    if (!v->tag.empty() && !tags.insert(v->tag).second) {
      return Error::New(jsonf::Path("outbounds", i) + ": duplicate tag " + GoQuote(v->tag));
    }
    cfg.outbounds.push_back(std::move(*v));
  }
  for (std::size_t i = 0; i < cfg.outbounds.size(); ++i) {
    auto* d = std::get_if<DnsOutboundSettings>(&cfg.outbounds[i].settings);
    if (d && d->address.empty() && (!cfg.dns || cfg.dns->servers.empty())) {
      return Error::New(jsonf::Path("outbounds", i) + ": a dns outbound needs dns.servers or its own settings.address");
    }
  }
  if (const json* routing = jsonf::Member(doc, "routing")) {
    auto v = detail::LoadRouting(ctx, *routing, cfg.outbounds, regexps);
    if (!v) return v.error();
    cfg.routing = std::move(*v);
  }
  std::unordered_set<std::string> named;
  auto name = [&](const std::string& entry) {
    if ((entry.rfind("geosite:", 0) == 0 || entry.rfind("geoip:", 0) == 0) && named.insert(entry).second) {
      cfg.routing.namedLists.push_back(entry);
    }
  };
  for (const auto& rule : cfg.routing.rules) {
    for (const auto& e : rule.domain) name(e);
    for (const auto& e : rule.ip) name(e);
  }
  if (cfg.dns) {
    for (const auto& server : cfg.dns->servers) {
      for (const auto& e : server.domains) name(e);
    }
  }
  return cfg;
}

}  // namespace

Result<std::shared_ptr<const Config>> LoadConfig(std::string_view text, const Context& ctx) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception& e) {
    return Error::New(std::string("config: invalid JSON: ") + e.what());
  }
  auto cfg = load(doc, ctx);
  if (!cfg) return cfg.error();
  return std::shared_ptr<const Config>(std::make_shared<Config>(std::move(*cfg)));
}

}  // namespace orv::engine
