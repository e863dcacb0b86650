// The app's model of the tunnel: the connection state machine, the service
// driven over the control channel (started through the service manager when its
// channel is missing), the once-a-second poll with rates and drop detection, the
// node list with its cached engine configurations, latency measurement with the
// automatic node choice, the watch over the connected node that heals a dead one,
// and the view the page shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/account.h"
#include "app/controller/controller_clock.h"
#include "app/controller/controller_node.h"
#include "app/controller/controller_tasks.h"
#include "app/controller/controller_view.h"
#include "app/store/store.h"
#include "base/context.h"
#include "ipc/client.h"

namespace orv::app {

// Connection states.
inline constexpr const char* kStateIdle = "idle";
inline constexpr const char* kStateConnecting = "connecting";
inline constexpr const char* kStateConnected = "connected";
inline constexpr const char* kStateDisconnecting = "disconnecting";
inline constexpr const char* kStateFailed = "failed";

// Outcomes of the last status request.
inline constexpr const char* kServiceOk = "ok";
inline constexpr const char* kServiceMissing = "missing";
inline constexpr const char* kServiceError = "error";

// At most this many latency measurements run at once.
inline constexpr int kMeasureInFlight = 4;
inline constexpr std::int32_t kMeasureTimeoutMs = 5000;
// After starting the service, the channel is tried this many times, this far apart.
inline constexpr int kStartRetries = 20;
inline constexpr auto kStartRetryEvery = std::chrono::milliseconds(250);
inline constexpr auto kPollEvery = std::chrono::seconds(1);
// The account summary is refreshed when the last refresh ended longer ago.
inline constexpr auto kMeRefreshAfter = std::chrono::seconds(300);

// The node watch: the connected node is measured this often; after a failed
// check the next follows sooner (the service's status tells nothing of failing
// dials, so a failure is the only early sign); this many failures in a row make
// a heal.
inline constexpr auto kCheckEvery = std::chrono::seconds(30);
inline constexpr auto kRecheckEvery = std::chrono::seconds(5);
inline constexpr int kFailedChecksToHeal = 3;
// A heal's pauses between retries: doubling from the first, up to the last.
inline constexpr auto kRetryFirst = std::chrono::seconds(5);
inline constexpr auto kRetryMax = std::chrono::seconds(120);
// A node that stopped answering is left out of the automatic choice this long.
inline constexpr auto kSetAsideFor = std::chrono::minutes(10);

// Called with the new state and the tray's text.
using ChangeCallback = std::function<void(const std::string& state, const std::string& tray)>;
// Starts the installed service; "already running" is success.
using ServiceStarter = std::function<Error()>;

struct ControllerOptions {
  // Default: the service manager's start of the service named settings::kServiceName.
  ServiceStarter start_service;
  // Default: settings::kProbeUrl (dev builds: ORVANTA_DEV_PROBE_URL).
  std::string probe_url;
  // The node watch's clock and waits. Default: SteadyWatchClock().
  std::shared_ptr<WatchClock> watch_clock;
};

// What prepare hands to a connect.
struct Prepared {
  Node node;
  std::string config;  // the engine configuration document to start
};

// The tray's text for a state; `current` names the node of a connected tunnel.
std::string TrayText(std::string_view state, const std::optional<Node>& current);

class Controller;
// Starts "idle" with the node list of nodes.json (empty when it cannot be read).
std::shared_ptr<Controller> NewController(std::shared_ptr<Store> store, std::shared_ptr<Account> account,
                                          ControllerOptions options = {});

class Controller {
 public:
  // Cancels the controller's own tasks' context and waits for every task it
  // started. Callers end their own contexts (Run's, Toggle's) first.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Set before Run starts; none by default.
  void SetOnChange(ChangeCallback fn);

  // The poll loop, until `ctx` ends.
  void Run(const Context& ctx);
  app::View View();
  // The node list as held, outbounds included (for problem reports).
  std::vector<Node> Nodes();
  const std::string& ProbeUrl() const { return probeUrl_; }

  // Connect or Disconnect on a new task, by the state; returns at once.
  void Toggle(const Context& ctx);
  // Report only through the state; return when the operation is over. Both
  // are the user's: they end a heal under way at once.
  void Connect(const Context& ctx);
  void Disconnect(const Context& ctx);
  // Reconnects (on a new task) with the current settings while connected.
  void Reload(const Context& ctx);
  Error SetMode(const Context& ctx, const std::string& mode);
  Error SetNode(const Context& ctx, const std::string& id);
  void RefreshMe(const Context& ctx) { refreshMe(ctx); }

  // Measures every node; returns at once when a pass is already under way.
  void MeasureAll(const Context& ctx);
  // MeasureAll in two halves, for a caller that runs the pass on another task yet
  // wants the view it answers with to show the pass as under way: BeginMeasure
  // marks a pass (false when one already runs); only after true, RunMeasure
  // performs it and clears the mark.
  bool BeginMeasure();
  void RunMeasure(const Context& ctx);

  // Internal steps, open to tests and to the local HTTP API.
  //
  // The one door to the service: starts it when the channel is missing, then
  // retries. Holds no lock of the controller.
  ipc::CallResult callService(const Context& ctx, std::string_view op, std::string_view config,
                              std::string_view outbound, std::string_view url, std::int32_t timeoutMs);
  Error startService();
  // One status exchange and what follows from it. Never starts the service.
  void poll(const Context& ctx);
  // The node watch, until `ctx` ends (Run starts it on a task of its own): while
  // connected, checks the node and heals it after kFailedChecksToHeal failures.
  void watch(const Context& ctx);
  void setState(std::string state, std::string message);
  void refreshMe(const Context& ctx);

  // The backend's list, or the held one with the error.
  std::pair<std::vector<Node>, Error> refreshNodes(const Context& ctx);
  // `chosen`: the node to connect through (a heal's choice), instead of the
  // settings' choice.
  Result<Prepared> prepare(const Context& ctx, const std::optional<Node>& chosen = std::nullopt);
  Result<std::string> config(const Context& ctx, const Node& node, const std::string& mode, bool online);
  // The node with the lowest recorded latency; the first when none has one.
  // `list` must not be empty.
  Node best(const std::vector<Node>& list);

 private:
  // What the home line says of a heal (healTextLocked gives the text).
  enum class HealLine { kNone, kSearching, kMoving, kMoved, kWaiting, kRetrying, kBack };

  friend std::shared_ptr<Controller> NewController(std::shared_ptr<Store>, std::shared_ptr<Account>,
                                                   ControllerOptions);
  Controller(std::shared_ptr<Store> store, std::shared_ptr<Account> account, ControllerOptions options);

  // mu_ held.
  void setStateLocked(std::string state, std::string message);
  void notifyLocked();
  void resumeLocked(std::int64_t since);
  void countLocked(std::string_view stats);
  NodeView nodeViewLocked(const Node& node) const;

  void measureOne(const Context& ctx, const Node& node);

  // Connect's steps after its lock: ops_ held. The error is already shown
  // unless `quietOnCancel` and `ctx` ended (the operation that ended it follows).
  Error connectHeld(const Context& ctx, const std::optional<Node>& chosen, bool quietOnCancel);
  // Heals `dead`, the node of tunnel `tunnel`, on the watch's task.
  void heal(const Context& ctx, const Node& dead, std::uint64_t tunnel);
  // `ctx`: the watch's context; `hc`: the heal's.
  std::optional<Node> findOther(const Context& ctx, const Context& hc, const Node& dead);
  std::optional<Node> retrySame(const Context& ctx, const Node& dead);
  void healConnect(const Context& ctx, const Node& target, bool moved);
  // The service's measurement of `node` through ipc::Call (a check never starts
  // the service), recorded in latency_; none when the exchange failed.
  std::optional<std::int64_t> checkNode(const Context& ctx, const Node& node);
  // Ends a heal under way (its waits and exchanges at once) and clears its
  // line; true when one was under way. mu_ held.
  bool endHealLocked();
  // Sets the heal's line unless the heal was ended (false then). Takes mu_.
  bool healLine(const Context& ctx, HealLine line, std::string node = "",
                Clock::duration retryIn = Clock::duration::zero());
  bool endHeal();
  // After a change of mode or node: Reload, or a connect when it ended a heal.
  void reloadChoice(const Context& ctx);
  // Of `list`, the nodes not set aside; all of them when every one is. mu_ held.
  std::vector<Node> eligibleLocked(const std::vector<Node>& list);
  std::string healTextLocked();

  const std::shared_ptr<Store> store_;
  const std::shared_ptr<Account> account_;
  const ServiceStarter startService_;
  const std::string probeUrl_;
  const std::shared_ptr<WatchClock> clock_;

  // Held for the whole of a connect or a disconnect, across its channel and
  // backend waits. Lock order: ops_, then mu_, then the store's lock.
  std::mutex ops_;

  // Guards every field below. Held only briefly, never across a channel or a
  // backend exchange; cache files may be read or written, the store's lock
  // taken and the watch clock read (its lock is a leaf) while it is held.
  std::mutex mu_;
  ChangeCallback onChange_;
  std::string state_ = kStateIdle;
  std::string message_;
  std::int64_t since_ = 0;  // ms since the Unix epoch
  std::optional<Node> current_;
  std::vector<Node> nodes_;
  std::map<std::string, std::int64_t> latency_;  // ms, -1 for a failed measurement
  bool measuring_ = false;
  std::optional<Me> me_;
  std::string meError_;
  std::optional<Clock::time_point> meAt_;  // end of the last summary refresh
  std::string service_ = kServiceOk;
  std::int64_t lastUp_ = 0;
  std::int64_t lastDown_ = 0;
  std::optional<Clock::time_point> lastAt_;  // none: no reading to compare with
  std::int64_t upRate_ = 0;
  std::int64_t downRate_ = 0;
  std::int64_t total_ = 0;
  bool stopping_ = false;
  // Counts the tunnels: a new one at every connect, resume, drop and
  // disconnect, so a check of an earlier tunnel's node counts for nothing.
  std::uint64_t tunnel_ = 0;
  // Node id -> until when it is left out of the automatic choice (watch clock).
  std::map<std::string, Clock::time_point> setAside_;
  // The heal under way: its context (cancelled to end it) and its home line
  // (kMoved stays after the heal, while the tunnel it made runs).
  std::optional<Context> healCtx_;
  HealLine healLine_ = HealLine::kNone;
  std::string healNode_;                // the node name the line names
  Clock::time_point healRetryAt_{};     // kWaiting: when the next retry comes (watch clock)

  // Ends when the controller goes; the context of the tasks the controller
  // starts on its own behalf (a summary refresh after a connect).
  const Context life_;
  // Declared last: destroyed (waited for) first.
  taskGroup tasks_;
};

}  // namespace orv::app
