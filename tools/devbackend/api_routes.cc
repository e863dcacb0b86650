#include "api_routes.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <vector>

#include "base/logger.h"

namespace orv::devbackend {
namespace {

using Request = httplib::Request;
using Response = httplib::Response;

enum class Auth { kNone, kAccess };

// Request-body members whose values never reach the request log.
constexpr const char* kSecretMembers[] = {"secret", "refreshToken"};

void Send(Response& res, const Reply& r) {
  res.status = r.status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(r.body.dump(), "application/json");
}

Json LogEntry(const Request& req, int base) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Tokens stay out of the log; tests see only whether one was sent.
    if (lower == "authorization") continue;
    headers[name] = value;
  }
  std::string auth = req.get_header_value("Authorization");
  Json entry{{"base", base},
             {"method", req.method},
             {"path", req.path},
             {"target", req.target},
             {"headers", headers},
             {"auth", auth.empty() ? "none" : (auth.rfind("Bearer ", 0) == 0 ? "bearer" : "other")}};
  if (!req.body.empty()) {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      entry["bodyText"] = req.body.substr(0, 4096);
    } else {
      if (body.is_object()) {
        for (const char* key : kSecretMembers) {
          if (body.contains(key)) body[key] = "<redacted>";
        }
      }
      entry["body"] = body;
    }
  }
  return entry;
}

class Router {
 public:
  Router(httplib::Server& server, Services& sv, int base) : server_(server), sv_(sv), base_(base) {}

  // Handlers get the caller (empty for Auth::kNone), the parsed body and the
  // request; they run after logging, faults and the version gate.
  using Handler = std::function<Reply(const Caller&, const Json&, const Request&)>;

  void Get(const std::string& pattern, Auth auth, Handler h) { server_.Get(pattern, Wrap(auth, std::move(h))); }
  void Post(const std::string& pattern, Auth auth, Handler h) { server_.Post(pattern, Wrap(auth, std::move(h))); }

  // Logs the request and applies a matching fault; true when the fault answered.
  bool Intercept(const Request& req, Response& res) {
    sv_.requests.Add(LogEntry(req, base_));
    std::optional<Fault> f = sv_.faults.Take(req.method, req.path, base_);
    if (!f) return false;
    if (f->delay_ms > 0 && !sv_.sleeper.SleepFor(std::chrono::milliseconds(f->delay_ms))) {
      res.status = 503;
      return true;
    }
    if (f->status == 0) return false;
    res.status = f->status;
    for (const auto& [name, value] : f->headers) res.set_header(name.c_str(), value);
    if (f->body) {
      res.set_content(*f->body, f->content_type.c_str());
    } else if (!f->error.empty()) {
      res.set_content(Json{{"error", f->error}}.dump(), "application/json");
    }
    return true;
  }

 private:
  httplib::Server::Handler Wrap(Auth auth, Handler h) {
    return [this, auth, h = std::move(h)](const Request& req, Response& res) {
      if (Intercept(req, res)) return;
      if (std::optional<Reply> gate = VersionGate(req)) return Send(res, *gate);
      Json body = Json::object();
      if (!req.body.empty()) {
        body = Json::parse(req.body, nullptr, false);
        if (body.is_discarded()) return Send(res, Reply::Refuse(400, "bad_request"));
      }
      Caller caller;
      if (auth == Auth::kAccess) {
        auto who = sv_.backend.Authenticate(req.get_header_value("Authorization"));
        if (auto* refusal = std::get_if<Reply>(&who)) return Send(res, *refusal);
        caller = std::get<Caller>(who);
      }
      Send(res, h(caller, body, req));
    };
  }

  // Paths an outdated app still needs, to learn about the update.
  std::optional<Reply> VersionGate(const Request& req) {
    if (sv_.min_version_code <= 0) return std::nullopt;
    if (req.path == "/v1/ping" || req.path == "/v1/app/config" || req.path == "/v1/app/windows/latest") {
      return std::nullopt;
    }
    const std::string v = req.get_header_value("X-App-Version");
    int code = 0;
    try {
      code = v.empty() ? 0 : std::stoi(v);
    } catch (const std::exception&) {
      code = 0;
    }
    if (code < sv_.min_version_code) return Reply::Refuse(426, "upgrade_required");
    return std::nullopt;
  }

  httplib::Server& server_;
  Services& sv_;
  const int base_;
};

void ServeInstaller(Services& sv, const Request& req, Response& res) {
  // The last path element may carry a query ("download?id=3"): match on the raw target.
  const std::string prefix = "/download/";
  const std::string name = req.target.substr(std::min(req.target.size(), prefix.size()));
  std::optional<Installer> inst = sv.publications.FindInstaller(name);
  if (!inst) {
    res.status = 404;
    res.set_content("no such installer\n", "text/plain");
    return;
  }
  const std::uint64_t seed = inst->seed;
  const std::int64_t size = inst->size;
  Sleeper* sleeper = &sv.sleeper;  // a shutdown cuts long downloads short
  if (inst->send_length) {
    res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                             [seed, sleeper](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (sleeper->stopped()) return false;
                               std::vector<char> buf(std::min<size_t>(length, 1 << 16));
                               InstallerBytes(seed, offset, buf.data(), buf.size());
                               return sink.write(buf.data(), buf.size());
                             });
    return;
  }
  auto sent = std::make_shared<std::int64_t>(0);
  res.set_chunked_content_provider("application/octet-stream", [seed, size, sent, sleeper](size_t, httplib::DataSink& sink) {
    if (sleeper->stopped()) return false;
    if (*sent >= size) {
      sink.done();
      return true;
    }
    std::vector<char> buf(static_cast<size_t>(std::min<std::int64_t>(1 << 16, size - *sent)));
    InstallerBytes(seed, static_cast<std::uint64_t>(*sent), buf.data(), buf.size());
    *sent += static_cast<std::int64_t>(buf.size());
    return sink.write(buf.data(), buf.size());
  });
}

}  // namespace

void RegisterApiRoutes(httplib::Server& server, Services& sv, int base_index, const std::string& base_url) {
  auto router = std::make_shared<Router>(server, sv, base_index);
  Router& r = *router;
  Backend& b = sv.backend;
  // The server's handlers keep the router alive.
  server.set_error_handler([router](const Request&, Response& res) {
    if (res.body.empty() && res.status == 404) res.set_content(Json{{"error", "not_found"}}.dump(), "application/json");
  });

  r.Get("/v1/ping", Auth::kNone, [&sv](const Caller&, const Json&, const Request&) {
    return Reply::Ok(Json{{"service", sv.service_id}});
  });
  r.Post("/v1/auth/device", Auth::kNone, [&b](const Caller&, const Json& body, const Request&) {
    return b.RegisterDevice(body);
  });
  r.Post("/v1/auth/refresh", Auth::kNone, [&b](const Caller&, const Json& body, const Request&) {
    return b.Refresh(body);
  });
  r.Post("/v1/auth/email/code", Auth::kAccess, [&b](const Caller& c, const Json& body, const Request&) {
    return b.SendEmailCode(c, body);
  });
  r.Post("/v1/auth/email/verify", Auth::kAccess, [&b](const Caller& c, const Json& body, const Request&) {
    return b.VerifyEmail(c, body);
  });
  r.Get("/v1/me", Auth::kAccess, [&b](const Caller& c, const Json&, const Request&) { return b.Me(c); });

  r.Get("/v1/nodes", Auth::kAccess, [&sv](const Caller&, const Json&, const Request&) {
    return Reply::Ok(sv.nodes.ListJson());
  });
  r.Get("/v1/client/config", Auth::kAccess, [&sv](const Caller& c, const Json&, const Request& req) {
    const std::string mode = req.get_param_value("mode");
    const std::string platform = req.get_param_value("platform");
    if (!sv.config_template.HasMode(mode) || platform != "windows") return Reply::Refuse(400, "bad_request");
    std::optional<Node> node = sv.nodes.Find(req.get_param_value("node"));
    if (!node) return Reply::Refuse(404, "node_not_found");
    if (std::optional<Reply> refusal = sv.backend.RequireActive(c)) return *refusal;
    return Reply::Ok(Json{{"config", sv.config_template.Build(*node, mode)}});
  });

  r.Get("/v1/app/config", Auth::kNone, [&sv](const Caller&, const Json&, const Request&) {
    std::optional<Json> signed_config = sv.publications.SignedConfig();
    return signed_config ? Reply::Ok(*signed_config) : Reply::Refuse(404, "not_published");
  });
  r.Get("/v1/app/windows/latest", Auth::kNone, [&sv, base_url](const Caller&, const Json&, const Request&) {
    std::optional<Json> latest = sv.publications.Latest(base_url);
    return latest ? Reply::Ok(*latest) : Reply::Refuse(404, "not_published");
  });

  r.Get("/v1/plans", Auth::kNone, [](const Caller&, const Json&, const Request&) { return Backend::Plans(); });
  r.Get("/v1/pay/options", Auth::kAccess, [](const Caller&, const Json&, const Request&) {
    return Backend::PayOptions();
  });
  r.Post("/v1/orders", Auth::kAccess, [&b](const Caller& c, const Json& body, const Request&) {
    return b.CreateOrder(c, body);
  });
  r.Get(R"(/v1/orders/([^/]+))", Auth::kAccess, [&b](const Caller& c, const Json&, const Request& req) {
    return b.GetOrder(c, req.matches[1]);
  });
  r.Post(R"(/v1/orders/([^/]+)/claim)", Auth::kAccess, [&b](const Caller& c, const Json& body, const Request& req) {
    return b.ClaimOrder(c, req.matches[1], body);
  });
  r.Get("/v1/invite", Auth::kAccess, [&b](const Caller& c, const Json&, const Request&) { return b.GetInvite(c); });
  r.Post("/v1/invite/redeem", Auth::kAccess, [&b](const Caller& c, const Json& body, const Request&) {
    return b.RedeemInvite(c, body);
  });
  r.Get("/v1/sub", Auth::kAccess, [&b, base_url](const Caller& c, const Json&, const Request&) {
    return b.GetSubLink(c, base_url);
  });
  r.Post("/v1/sub/reset", Auth::kAccess, [&b, base_url](const Caller& c, const Json&, const Request&) {
    return b.ResetSubLink(c, base_url);
  });

  server.Get("/generate_204", [router](const Request& req, Response& res) {
    if (router->Intercept(req, res)) return;
    res.status = 204;
  });
  server.Get(R"(/download/(.+))", [router, &sv](const Request& req, Response& res) {
    if (router->Intercept(req, res)) return;
    ServeInstaller(sv, req, res);
  });
  server.Get(R"(/sub/([A-Za-z0-9_-]+))", [router, &sv](const Request& req, Response& res) {
    if (router->Intercept(req, res)) return;
    if (!sv.backend.SubTokenValid(req.matches[1])) {
      res.status = 404;
      return;
    }
    // Enough of a profile for a client to import; the nodes are the stand-in's.
    std::string text = "# Orvanta subscription (development stand-in)\nproxies:\n";
    for (const Json& n : sv.nodes.ListJson()["nodes"]) {
      text += "  - name: " + n["name"].get<std::string>() + "\n";
    }
    res.set_content(text, "text/yaml; charset=utf-8");
  });
  server.set_logger([](const Request& req, const Response& res) {
    log::Print(req.method + " " + req.path + " " + std::to_string(res.status));
  });
}

}  // namespace orv::devbackend
