// The node list and the engine configuration a connect needs. A refusal by the
// backend is final; any other failure counts as the backend being unreachable,
// and the connect goes on with the cached list and the mode's cached document.
#include "app/backend/api_error.h"
#include "app/controller/controller.h"
#include "app/controller/controller_config.h"
#include "base/logger.h"
#include "base/rawjson.h"

namespace orv::app {
namespace {

std::string configCacheName(const std::string& mode) { return "config-" + mode + ".json"; }

// The engine configuration document of a /v1/client/config answer, as received.
Decoder intoConfigDocument(std::string& out) {
  return [&out](std::string_view body) -> Error {
    auto members = rawjson::ScanObject(body);
    if (!members) return members.error();
    const rawjson::Member* doc = rawjson::Find(*members, "config");
    // Without a document there is nothing the service could run; the answer
    // counts as undecodable, like any other malformed answer.
    if (doc == nullptr || rawjson::KindOf(doc->raw) != rawjson::Kind::Object) {
      return Error::New("json: the answer carries no configuration document");
    }
    out = std::string(doc->raw);
    return {};
  };
}

}  // namespace

std::pair<std::vector<Node>, Error> Controller::refreshNodes(const Context& ctx) {
  std::vector<Node> received;
  Error err = account_->Request(ctx, "GET", "/v1/nodes", std::nullopt, [&received](std::string_view body) {
    auto nodes = DecodeNodeList(body);
    if (!nodes) return nodes.error();
    received = std::move(*nodes);
    return Error();
  });

  // The list and its cache file change together.
  std::lock_guard lk(mu_);
  if (err) return {nodes_, err};
  nodes_ = std::move(received);
  (void)store_->WriteCacheRaw(kNodesCache, EncodeNodeList(nodes_));
  return {nodes_, Error()};
}

Result<Prepared> Controller::prepare(const Context& ctx, const std::optional<Node>& chosen) {
  auto [nodes, listErr] = refreshNodes(ctx);
  if (listErr && ApiError::From(listErr)) return listErr;
  if (nodes.empty()) return listErr ? listErr : Error::New("暂无可用节点");

  const Settings prefs = store_->Settings();
  Node node;
  if (chosen) {
    node = *chosen;
  } else if (prefs.node_id == kNodeAuto) {
    MeasureAll(ctx);
    std::vector<Node> candidates;
    {
      std::lock_guard lk(mu_);
      candidates = eligibleLocked(nodes);
    }
    node = best(candidates);
  } else {
    node = nodes.front();
    for (const Node& n : nodes) {
      if (n.id == prefs.node_id) {
        node = n;
        break;
      }
    }
  }

  auto doc = config(ctx, node, prefs.mode, !listErr);
  if (!doc) return doc.error();
  return Prepared{std::move(node), std::move(*doc)};
}

Result<std::string> Controller::config(const Context& ctx, const Node& node, const std::string& mode,
                                       bool online) {
  const std::string cacheName = configCacheName(mode);
  if (online) {
    const std::string query =
        EncodeQuery({{"mode", mode}, {"node", node.id}, {"platform", kConfigPlatform}});
    std::string doc;
    Error err = account_->Request(ctx, "GET", "/v1/client/config?" + query, std::nullopt, intoConfigDocument(doc));
    if (!err) {
      // Built by the backend for this very node: used unchanged.
      (void)store_->WriteCacheRaw(cacheName, doc);
      return doc;
    }
    if (ApiError::From(err)) return err;
    log::Print("拉配置失败，用缓存：" + err.message());
  }

  const Error noCache = Error::New("无法连接服务器，且没有可用的缓存配置");
  auto cached = store_->ReadCacheRaw(cacheName);
  if (!cached) return noCache;
  auto document = ParseJson(*cached);
  if (!document || !document->is_object()) return noCache;
  return withNode(std::move(*document), node);
}

}  // namespace orv::app
