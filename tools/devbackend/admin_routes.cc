#include "admin_routes.h"

#include <httplib.h>

namespace orv::devbackend {
namespace {

using Request = httplib::Request;
using Response = httplib::Response;

void Send(Response& res, const Reply& r) {
  res.status = r.status;
  res.set_content(r.body.dump(), "application/json");
}

Reply Fail(int status, const std::string& message) { return Reply{status, Json{{"error", message}}}; }

// The body as JSON; an empty body reads as {}.
std::optional<Json> Body(const Request& req) {
  if (req.body.empty()) return Json::object();
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

using Handler = std::function<Reply(const Json& body, const Request& req)>;

httplib::Server::Handler Wrap(Handler h) {
  return [h = std::move(h)](const Request& req, Response& res) {
    std::optional<Json> body = Body(req);
    if (!body) return Send(res, Fail(400, "body is not JSON"));
    Send(res, h(*body, req));
  };
}

Reply Ok() { return Reply::Ok(Json{{"ok", true}}); }

Reply SetDead(std::vector<HttpsListener*>& bases, const Json& body) {
  Result<DeadMode> mode = ParseDeadMode(body.value("mode", std::string("refuse")));
  if (!mode) return Fail(400, mode.error().message());
  int base = body.value("base", -1);
  if (base >= static_cast<int>(bases.size())) return Fail(400, "no such base");
  for (int i = 0; i < static_cast<int>(bases.size()); ++i) {
    if (base >= 0 && i != base) continue;
    if (Error e = bases[i]->SetDead(*mode)) return Fail(500, e.message());
  }
  return Ok();
}

Json DeadState(std::vector<HttpsListener*>& bases) {
  Json list = Json::array();
  for (HttpsListener* l : bases) list.push_back({{"url", l->url()}, {"dead", DeadModeName(l->dead())}});
  return Json{{"bases", list}};
}

}  // namespace

void RegisterAdminRoutes(httplib::Server& server, Services& sv, std::vector<HttpsListener*> bases) {
  server.Get("/admin/health", Wrap([](const Json&, const Request&) { return Ok(); }));

  // Faults.
  server.Get("/admin/faults", Wrap([&sv](const Json&, const Request&) { return Reply::Ok(sv.faults.List()); }));
  server.Post("/admin/faults", Wrap([&sv](const Json& body, const Request&) {
    Json list = body.contains("faults") ? body["faults"] : Json::array({body});
    if (!list.is_array()) return Fail(400, "faults must be a list");
    std::vector<Fault> parsed;
    for (const Json& j : list) {
      Result<Fault> f = ParseFault(j);
      if (!f) return Fail(400, f.error().message());
      parsed.push_back(*f);
    }
    for (Fault& f : parsed) sv.faults.Add(std::move(f));
    return Ok();
  }));
  server.Delete("/admin/faults", Wrap([&sv](const Json&, const Request&) {
    sv.faults.Clear();
    return Ok();
  }));

  // Dead bases.
  server.Get("/admin/dead", Wrap([bases](const Json&, const Request&) mutable {
    return Reply::Ok(DeadState(bases));
  }));
  server.Post("/admin/dead", Wrap([bases](const Json& body, const Request&) mutable { return SetDead(bases, body); }));

  // Back to the state at start, except accounts and orders, which tests make
  // afresh with new device ids anyway.
  server.Post("/admin/reset", Wrap([&sv, bases](const Json&, const Request&) mutable {
    sv.faults.Clear();
    sv.requests.Clear();
    sv.clock.Reset();
    sv.nodes.Set(sv.initial_nodes);
    sv.publications.UnpublishRelease();
    sv.publications.UnpublishValues();
    if (sv.initial_remote_values) {
      if (Error e = sv.publications.PublishValues(Json{{"values", DefaultRemoteValues()}})) return Fail(500, e.message());
    }
    return SetDead(bases, Json{{"mode", "off"}});
  }));

  // Request log.
  server.Get("/admin/requests", Wrap([&sv](const Json&, const Request& req) {
    std::int64_t since = 0;
    try {
      if (req.has_param("since")) since = std::stoll(req.get_param_value("since"));
    } catch (const std::exception&) {
      return Fail(400, "since must be a number");
    }
    return Reply::Ok(sv.requests.Since(since));
  }));
  server.Delete("/admin/requests", Wrap([&sv](const Json&, const Request&) {
    sv.requests.Clear();
    return Ok();
  }));

  // Accounts.
  server.Get("/admin/email-code", Wrap([&sv](const Json&, const Request& req) {
    const std::string email = req.get_param_value("email");
    std::optional<std::string> code = sv.backend.LastEmailCode(email);
    if (!code) return Fail(404, "no code for that address");
    return Reply::Ok(Json{{"email", email}, {"code", *code}});
  }));
  server.Post("/admin/users", Wrap([&sv](const Json& body, const Request&) {
    return sv.backend.AdminCreateUser(body);
  }));
  server.Get(R"(/admin/users/([^/]+))", Wrap([&sv](const Json&, const Request& req) {
    return sv.backend.AdminUser(req.matches[1]);
  }));
  server.Post(R"(/admin/users/([^/]+))", Wrap([&sv](const Json& body, const Request& req) {
    return sv.backend.AdminPatchUser(req.matches[1], body);
  }));
  server.Get(R"(/admin/devices/([^/]+))", Wrap([&sv](const Json&, const Request& req) {
    return sv.backend.AdminDevice(req.matches[1]);
  }));
  server.Post("/admin/tokens/expire", Wrap([&sv](const Json& body, const Request&) {
    sv.backend.AdminExpireTokens(body.value("refresh", false));
    return Ok();
  }));
  server.Post("/admin/clock", Wrap([&sv](const Json& body, const Request&) {
    sv.clock.Advance(body.value("advanceSeconds", std::int64_t{0}) * kSecondMs);
    return Reply::Ok(Json{{"offsetMs", sv.clock.offset_ms()}});
  }));

  // Orders.
  server.Get(R"(/admin/orders/([^/]+))", Wrap([&sv](const Json&, const Request& req) {
    return sv.backend.AdminOrder(req.matches[1]);
  }));
  server.Post(R"(/admin/orders/([^/]+)/pay)", Wrap([&sv](const Json&, const Request& req) {
    return sv.backend.AdminPayOrder(req.matches[1]);
  }));
  server.Post(R"(/admin/orders/([^/]+)/expire)", Wrap([&sv](const Json&, const Request& req) {
    return sv.backend.AdminExpireOrder(req.matches[1]);
  }));

  // Nodes.
  server.Get("/admin/nodes", Wrap([&sv](const Json&, const Request&) { return Reply::Ok(sv.nodes.ListJson()); }));
  server.Post("/admin/nodes", Wrap([&sv](const Json& body, const Request&) {
    if (!body.contains("nodes") || !body["nodes"].is_array()) return Fail(400, "want {\"nodes\": [...]}");
    std::vector<Node> nodes;
    for (const Json& j : body["nodes"]) {
      Result<Node> n = ParseNode(j);
      if (!n) return Fail(400, n.error().message());
      nodes.push_back(*n);
    }
    sv.nodes.Set(std::move(nodes));
    return Reply::Ok(sv.nodes.ListJson());
  }));

  // Publications.
  server.Post("/admin/remote-values", Wrap([&sv](const Json& body, const Request&) {
    if (Error e = sv.publications.PublishValues(body)) return Fail(400, e.message());
    std::optional<Json> published = sv.publications.SignedConfig();
    return published ? Reply::Ok(*published) : Ok();
  }));
  server.Delete("/admin/remote-values", Wrap([&sv](const Json&, const Request&) {
    sv.publications.UnpublishValues();
    return Ok();
  }));
  server.Post("/admin/release", Wrap([&sv, bases](const Json& body, const Request&) {
    if (Error e = sv.publications.PublishRelease(body)) return Fail(400, e.message());
    std::optional<Json> latest = sv.publications.Latest(bases.front()->url());
    return latest ? Reply::Ok(*latest) : Ok();
  }));
  server.Delete("/admin/release", Wrap([&sv](const Json&, const Request&) {
    sv.publications.UnpublishRelease();
    return Ok();
  }));

  server.set_error_handler([](const Request&, Response& res) {
    if (res.body.empty()) res.set_content(Json{{"error", "no such admin call"}}.dump(), "application/json");
  });
}

}  // namespace orv::devbackend
