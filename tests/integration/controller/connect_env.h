// A controller wired to the stand-in backend over real HTTPS, with the nodes
// the tests use, and helpers for what a connect leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/controller/controller.h"
#include "support/devbackend_process.h"
#include "unit/app/controller/controller_env.h"

namespace orv::test {

// hk1 carries IPv4 only, jp1 IPv6 as well; their outbounds (which the real
// engine must accept) differ in their user level.
inline nlohmann::json StandInNodes() {
  return nlohmann::json::array(
      {{{"id", "hk1"}, {"name", "香港 01"}, {"region", "HK"}, {"ipv6", false},
        {"outbound", {{"protocol", "freedom"}, {"tag", "proxy"}, {"settings", {{"userLevel", 1}}}}}},
       {{"id", "jp1"}, {"name", "日本 01"}, {"region", "JP"}, {"ipv6", true},
        {"outbound", {{"protocol", "freedom"}, {"tag", "proxy"}, {"settings", {{"userLevel", 2}}}}}}});
}

class BackendEnv {
 public:
  BackendEnv() {
    auto started = testsupport::DevbackendProcess::Start();
    if (!started) throw std::runtime_error(started.error().message());
    backend_ = std::move(*started);
    if (Error e = backend_->SetNodes(StandInNodes())) throw std::runtime_error(e.message());
    app_ = std::make_unique<ControllerEnv>(backend_->base_url(), backend_->ca_file());
  }

  testsupport::DevbackendProcess& backend() { return *backend_; }
  ControllerEnv& app() { return *app_; }

  // The node as the backend lists it (outbound text included), from the cache
  // the controller wrote.
  app::Node listed(const std::string& id) {
    auto text = app_->store()->ReadCacheRaw(app::kNodesCache);
    if (text) {
      if (auto nodes = app::DecodeNodeList(*text)) {
        for (const app::Node& n : *nodes) {
          if (n.id == id) return n;
        }
      }
    }
    ADD_FAILURE() << "node " << id << " is not in nodes.json";
    return {};
  }

  std::string session() { return ReadAll(app_->cacheFile(app::kSessionCache)); }
  std::string cachedConfig(const std::string& mode) { return ReadAll(app_->cacheFile("config-" + mode + ".json")); }

  // The request targets (path and query) the backend saw for `path`.
  std::vector<std::string> targets(const std::string& path) {
    std::vector<std::string> out;
    auto log = backend_->Requests();
    if (!log) return out;
    for (const auto& r : (*log)["requests"]) {
      if (r.value("path", "") == path) out.push_back(r.value("target", ""));
    }
    return out;
  }

 private:
  static std::string ReadAll(const std::string& path) { return app::testing::ReadAll(path); }

  std::unique_ptr<testsupport::DevbackendProcess> backend_;
  std::unique_ptr<ControllerEnv> app_;
};

// Waits for the state `want` in the view; true when it came.
inline bool WaitState(app::Controller& c, const std::string& want,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return Eventually([&] { return c.View().state == want; }, limit);
}

}  // namespace orv::test
