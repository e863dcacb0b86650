// What a controller needs for a test: a private data folder with its store, a
// channel path of its own (ORVANTA_PIPE), an account whose backend does not
// answer, nodes seeded into nodes.json, and a record of the tray's texts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/controller/controller.h"
#include "ipc/records.h"
#include "support/sync.h"
#include "unit/app/app_test_env.h"
#include "unit/ipc/temp_dir.h"

namespace orv::test {

// A node whose outbound names it, so a fake service can tell the nodes apart.
inline app::Node TestNode(const std::string& id, bool ipv6 = false) {
  return app::Node{id, "节点 " + id, "R" + id, ipv6,
                   R"({"tag":"proxy","protocol":"freedom","settings":{"node":")" + id + R"("}})"};
}

// The node id a TestNode outbound carries, found in any text holding one (a
// measure's outbound, a start's configuration); empty when there is none.
inline std::string NodeOf(const std::string& text) {
  auto at = text.find(R"("node":")");
  if (at == std::string::npos) return "";
  at += 8;
  return text.substr(at, text.find('"', at) - at);
}

// A status answer of the service: the tunnel's state, its start time, the
// counters and the last start's error.
inline ipc::Response StatusAnswer(bool running, std::int64_t since, std::int64_t up = 0, std::int64_t down = 0,
                                  std::string error = "") {
  ipc::Status s;
  s.running = running;
  s.since = since;
  s.stats = R"({"downlink":)" + std::to_string(down) + R"(,"uplink":)" + std::to_string(up) + "}";
  s.error = std::move(error);
  s.version = "0.1.4";
  return ipc::Response{"", s, 0};
}

// The (state, tray text) pairs handed to OnChange, in arrival order.
class TrayLog {
 public:
  app::ChangeCallback callback() {
    return [this](const std::string& state, const std::string& tray) {
      std::lock_guard lk(mu_);
      entries_.emplace_back(state, tray);
    };
  }
  std::vector<std::pair<std::string, std::string>> entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }
  bool has(const std::string& tray) {
    for (const auto& e : entries()) {
      if (e.second == tray) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;  // guards entries_
  std::vector<std::pair<std::string, std::string>> entries_;
};

class ControllerEnv {
 public:
  // `bases`: the backend the account talks to; by default one that refuses
  // connections at once. `caFile`: a CA to trust for it.
  explicit ControllerEnv(const std::string& bases = "https://127.0.0.1:9", const std::string& caFile = "") {
    ::setenv("ORVANTA_PIPE", pipe_.c_str(), 1);
    auto store = app::OpenStore();
    if (!store) throw std::runtime_error("store: " + store.error().message());
    store_ = *store;
    app::ApiOptions options = app::DefaultApiOptions();
    options.bases = bases;
    options.extra_ca_file = caFile;
    account_ = app::NewAccount(app::NewApi(store_, options), store_);
  }
  ~ControllerEnv() { ::unsetenv("ORVANTA_PIPE"); }

  const std::string& pipe() const { return pipe_; }
  // Talks to the service at `path` instead (a real service's own socket).
  void usePipe(const std::string& path) {
    pipe_ = path;
    ::setenv("ORVANTA_PIPE", pipe_.c_str(), 1);
  }
  std::string cacheFile(const std::string& name) const { return dirs_.dataDir() + "/cache/" + name; }
  const std::shared_ptr<app::Store>& store() const { return store_; }
  const std::shared_ptr<app::Account>& account() const { return account_; }

  void seedNodes(const std::vector<app::Node>& nodes) {
    ASSERT_FALSE(store_->WriteCacheRaw(app::kNodesCache, app::EncodeNodeList(nodes)));
  }

  // A controller whose service start counts its calls and runs `starter`
  // (default: fails as when the service is not installed).
  std::shared_ptr<app::Controller> make(std::function<Error()> starter = nullptr,
                                        const std::string& probeUrl = "https://probe.test/generate_204") {
    if (!starter) starter = [] { return Error::New("unit orvanta.service does not exist"); };
    app::ControllerOptions options;
    options.start_service = [this, starter] {
      ++startAttempts;
      return starter();
    };
    options.probe_url = probeUrl;
    options.watch_clock = watchClock;
    auto c = app::NewController(store_, account_, options);
    c->SetOnChange(tray.callback());
    return c;
  }

  std::atomic<int> startAttempts{0};
  // The node watch's clock for the controllers made next; none: the real one.
  std::shared_ptr<app::WatchClock> watchClock;
  TrayLog tray;

 private:
  app::testing::AppDirs dirs_;
  TempDir sockets_;
  std::string pipe_ = sockets_ / "control.sock";
  std::shared_ptr<app::Store> store_;
  std::shared_ptr<app::Account> account_;
};

}  // namespace orv::test
