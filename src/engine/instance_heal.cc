// Instance: healing after the host's network changed or the machine woke.
// The watcher (host/host_watch.h) decides when; this does it: sockets kept on
// the new path, the nodes' names looked up again, the node connections ended
// so apps reconnect through the new path at once. The kill switch's block is
// left exactly as it is: a heal neither removes nor reinstalls it.
#include <future>
#include <shared_mutex>

#include "base/quote.h"
#include "engine/instance_impl.h"

namespace orv::engine {

namespace {

std::shared_mutex hooksMu;  // guards the two hooks below
HealObserver healObserver;
SleepClock sleepClock;

// The lookups of a heal give up sooner than a start's: the connections wait
// for them.
constexpr std::chrono::seconds kHealPinTime{3};

}  // namespace

void SetHealObserver(HealObserver observer) {
  std::unique_lock lock(hooksMu);
  healObserver = std::move(observer);
}

void SetSleepClock(SleepClock clock) {
  std::unique_lock lock(hooksMu);
  sleepClock = std::move(clock);
}

std::vector<Resolver::NamedHost> NodeNames(const Config& config) {
  std::vector<Resolver::NamedHost> nodes;
  for (const auto& oc : config.outbounds) {
    if (const auto* v = std::get_if<VlessSettings>(&oc.settings)) nodes.push_back({v->address, "outbound " + GoQuote(oc.tag)});
  }
  return nodes;
}

void Instance::Impl::startWatch() {
  if (!hostRoutes && !killSwitch) return;
  HostWatch::Options options;
  options.adapter = tun->name();
  {
    std::shared_lock lock(hooksMu);
    options.sleepClock = sleepClock;
  }
  auto started = HostWatch::Start(std::move(options), [this](const HealCause& cause) { heal(cause); });
  if (!started) {
    log.Warning("tun: the tunnel will not heal by itself: " + started.error().message());
    return;
  }
  watch = std::move(*started);
}

void Instance::Impl::heal(const HealCause& cause) {
  HealReport report;
  report.resumed = cause.resumed;
  report.path = DescribePath(cause.after);
  std::vector<std::string> problems;
  if (!cause.problem.empty()) problems.push_back(cause.problem);
  if (Error e = RebindBypass()) problems.push_back(e.message());
  // Looked up on a resolver of its own, then put in place on the worker,
  // which alone reads the resolver. A failed lookup keeps the addresses
  // found before.
  std::optional<Resolver> repinned;
  if (auto nodes = NodeNames(*config); !nodes.empty() && config->tun && !config->tun->routes.empty()) {
    Resolver fresh(config->dns);
    if (Error e = fresh.Pin(nodes, life.WithTimeout(kHealPinTime))) problems.push_back(e.message());
    else repinned = std::move(fresh);
  }
  {
    std::lock_guard lock(lifeMu);
    if (closed || !io) return;
    std::promise<std::size_t> ended;
    asio::post(*io, [&] {
      if (repinned) resolver = std::move(*repinned);
      ended.set_value(nodeStreams.AbortAll());
    });
    // The worker runs until shutdown, which waits for lifeMu.
    report.closed = ended.get_future().get();
  }
  for (std::size_t i = 0; i < problems.size(); ++i) report.problem += (i ? "; " : "") + problems[i];
  log.Info("tun: healed (" + std::string(cause.resumed ? "resume" : "path changed") + ", " + report.path + "), " +
           std::to_string(report.closed) + " node connections ended");
  HealObserver observer;
  {
    std::shared_lock lock(hooksMu);
    observer = healObserver;
  }
  if (observer) observer(report);
}

void Instance::NoteResume() {
  std::lock_guard lock(impl_->lifeMu);
  if (impl_->watch) impl_->watch->NoteResume();
}

}  // namespace orv::engine
